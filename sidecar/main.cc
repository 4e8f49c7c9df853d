// mossharbor-ravenwire: the sidecar process. Standard output carries IPC frames
// only; every diagnostic goes to standard error as one line.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_payload.h"
#include "sidecar/build_info.h"
#include "sidecar/options.h"
#include "sidecar/self_test.h"
#include "sidecar/server.h"

namespace {

void PrintErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The identity every bot of this process presents to the server.
void ConfigureCompanionIdentity() {
  rw::client::SetOSInfo("Ubuntu", {22, 4, 0});
  rw::client::SetDevicePlatformType(WACompanionReg::DeviceProps::CHROME);
}

}  // namespace

int main(int argc, char** argv) {
  ConfigureCompanionIdentity();
  // A host that goes away must show up as a write error, not kill the process.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args(argv + 1, argv + argc);
  rw::sidecar::ParsedOptions parsed = rw::sidecar::ParseOptions(args);
  if (parsed.outcome == rw::sidecar::ParseOutcome::kHelp) {
    PrintErr(rw::sidecar::UsageText());
    return 0;
  }
  if (parsed.outcome == rw::sidecar::ParseOutcome::kError) {
    PrintErr(parsed.error + "\n" + rw::sidecar::UsageText());
    return 2;
  }
  const rw::sidecar::Options& opts = parsed.options;

  if (opts.version) {
    std::string line = rw::sidecar::VersionLine() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  if (opts.self_test) {
    if (rw::Error err = rw::sidecar::RunSelfTest()) {
      PrintErr("self-test failed: " + err.Text() + "\n");
      return 1;
    }
    std::fputs("mossharbor-ravenwire self-test: ok\n", stdout);
    return 0;
  }
  if (!opts.serve || opts.database.empty()) {
    PrintErr("use --serve --database <path>, --self-test, or --version\n");
    return 2;
  }
  if (rw::Error err = rw::sidecar::RunServer(opts.database, opts.client, opts.log_level,
                                             opts.capacity, STDIN_FILENO, STDOUT_FILENO)) {
    PrintErr("sidecar stopped: " + err.Text() + "\n");
    return 1;
  }
  return 0;
}
