#ifndef RW_CLIENT_SOCKET_PEERS_H_
#define RW_CLIENT_SOCKET_PEERS_H_

// Test support: real third-party peers (Python's websockets, tinyproxy,
// microsocks, openssl) started on loopback and stopped by the test. Every peer
// dies with the test process (PR_SET_PDEATHSIG) and is killed by its owner's
// destructor; the Python peers also exit on their own after a lifetime.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/log.h"
#include "common/result.h"

namespace rw::client::socket::testing {

class PeerProcess {
 public:
  // Starts argv[0] (a path) with argv. When `port_on_stdout`, waits up to 10 s
  // for a line "PORT <n>"; otherwise waits up to 5 s until `known_port`
  // accepts connections.
  static Result<std::unique_ptr<PeerProcess>> Start(std::vector<std::string> argv,
                                                   bool port_on_stdout, int known_port = 0);
  ~PeerProcess();  // SIGTERM, then SIGKILL after a second; always reaped
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Checked path of a needed program; an absent one fails the test with its name.
std::string RequireProgram(const std::string& path);
std::string PeersDir();     // testing/peers of the source tree
std::string PythonPath();   // the system Python that has python3-websockets
int FreePort();             // a port that was free a moment ago
bool WaitForPort(int port, std::chrono::milliseconds limit);

// A temporary directory removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A test CA and leaf certificates made with the openssl command.
struct TestPKI {
  std::string ca_cert;           // trusted by the tests through the extra CA file
  std::string localhost_cert, localhost_key;  // for "localhost" and 127.0.0.1
  std::string other_cert, other_key;          // same CA, for "other.example" only
  std::string rogue_cert, rogue_key;          // "localhost", signed by an unknown CA
};
Result<TestPKI> MakeTestPKI(const TempDir& dir);

// Runs `body` as a coroutine on a fresh io_context on this thread, for at
// most `limit`; returns false (and the test fails) if it did not finish.
// A logger that keeps every line, to check what was (and was not) logged.
class CaptureLogger : public Logger, public std::enable_shared_from_this<CaptureLogger> {
 public:
  std::shared_ptr<Logger> Sub(std::string_view) override { return shared_from_this(); }
  bool Enabled(LogLevel) const override { return true; }
  void Write(LogLevel level, std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

bool RunAsync(std::function<awaitable<void>()> body,
              std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace rw::client::socket::testing

#endif  // RW_CLIENT_SOCKET_PEERS_H_
