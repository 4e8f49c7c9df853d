/*
 * Supplies what the socket tests need around them: peer programs run as child processes, free
 * ports, temporary directories, certificates and a loop that runs a coroutine to its end.
 * PeerProcess::Start forks a program and returns once its port is known or accepts connections;
 * the returned object owns the child and ends it when destroyed. MakeTestPKI runs the openssl tool
 * step by step, with files in a TempDir that must outlive their use. RunAsync gives each body an
 * io_context of its own and bounds its run time.
 */
#include "client/socket/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace rw::client::socket::testing {

namespace {

// Falls back to the current directory, so without the variable the tests have to be started from
// the source root.
std::string SourceDir() {
  const char* dir = std::getenv("RW_SOURCE_DIR");
  return dir ? dir : ".";
}

// Reads one byte at a time, so nothing behind the newline is consumed. Returns false on timeout,
// end of file or a read error.
bool ReadLine(int fd, std::string& line, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  line.clear();
  for (;;) {
    // Worked out anew for each byte, so the limit covers the whole line and a slow trickle cannot
    // stretch it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, so a deadline already passed has to be
    // caught here.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char c;
    // A result of 0 is end of file. It comes as soon as the child exits, because Start has closed
    // its own write end of the pipe, so a crashed peer does not cost the full wait.
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

int RunCommand(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The command's exit code, 127 if it could not be executed, or -1 if a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<std::unique_ptr<PeerProcess>> PeerProcess::Start(std::vector<std::string> argv,
                                                        bool port_on_stdout, int known_port) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program. The copy that dup2 puts on
  // descriptor 1 does not inherit the flag and stays open as its stdout.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Unexpected(Error::New("pipe failed"));
  // Taken before the fork so that the child has a value to compare with.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Unexpected(Error::New("fork failed"));
  if (pid == 0) {
    // Dies with the test, even when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would follow. The child has then been
    // given a new parent, which this comparison detects.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(fds[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Owns the child from here on: each error return below destroys it, and so ends the process.
  auto peer = std::unique_ptr<PeerProcess>(new PeerProcess());
  peer->pid_ = pid;
  if (port_on_stdout) {
    std::string line;
    if (!ReadLine(fds[0], line, std::chrono::seconds(10)) || !line.starts_with("PORT ")) {
      ::close(fds[0]);
      return Unexpected(Errorf("{} did not report its port", argv[0]));
    }
    // Skips the five characters of the prefix: "PORT 8080" gives 8080.
    peer->port_ = std::stoi(line.substr(5));
  } else if (known_port != 0) {
    peer->port_ = known_port;
    if (!WaitForPort(known_port, std::chrono::seconds(5))) {
      ::close(fds[0]);
      return Unexpected(Errorf("{} did not start listening on port {}", argv[0], known_port));
    }
  }
  ::close(fds[0]);
  return peer;
}

PeerProcess::~PeerProcess() {
  // With 0 or -1, kill would signal a whole group of processes instead of one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows about 1 s (100 times 10 ms) for an orderly exit, reaping the child as soon as it ends.
  // After that comes SIGKILL, which a process cannot ignore, so the last waitpid can block.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string RequireProgram(const std::string& path) {
  if (::access(path.c_str(), X_OK) != 0) {
    // Marks the test as failed but does not stop it; the path is returned all the same.
    ADD_FAILURE() << "required peer program is missing: " << path
                  << " (install the packages listed in scripts/bootstrap.sh)";
  }
  return path;
}

std::string PeersDir() { return SourceDir() + "/testing/peers"; }
std::string PythonPath() { return RequireProgram("/usr/bin/python3"); }

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to choose a free one, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt uses a new socket, since one whose connect has failed cannot be portably
    // reused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
  // which afterwards holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "rw-socket-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code does not throw on a failed removal, as a destructor must not.
  std::filesystem::remove_all(path_, ignored);
}

// Creates two authorities and three server certificates: one valid for localhost, one from the
// same authority but for another name, and one with the right names from the other authority. A
// client that trusts only ca_cert should accept just the first.
Result<TestPKI> MakeTestPKI(const TempDir& dir) {
  const std::string openssl = RequireProgram("/usr/bin/openssl");
  TestPKI pki;
  auto run = [&](std::vector<std::string> args) -> Error {
    args.insert(args.begin(), openssl);
    // The program was inserted at index 0, so args[1] is the openssl subcommand.
    if (RunCommand(args) != 0) return Errorf("openssl {} failed", args[1]);
    return {};
  };
  auto make_ca = [&](const std::string& name) -> Error {
    // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
    return run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", dir.File(name + ".key"), "-out", dir.File(name + ".pem"), "-days", "2",
                "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  };
  auto make_leaf = [&](const std::string& name, const std::string& ca,
                       const std::string& san) -> Error {
    if (Error err = run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                         "-keyout", dir.File(name + ".key"), "-out", dir.File(name + ".csr"),
                         "-subj", "/CN=" + name})) {
      return err;
    }
    // Signs the request with the authority's key. Nothing is copied from the request, so the names
    // and usages come from these arguments alone.
    return run({"req", "-x509", "-in", dir.File(name + ".csr"), "-CA", dir.File(ca + ".pem"),
                "-CAkey", dir.File(ca + ".key"), "-out", dir.File(name + ".pem"), "-days", "2",
                "-copy_extensions", "none", "-addext", "subjectAltName=" + san, "-addext",
                "basicConstraints=CA:FALSE", "-addext", "extendedKeyUsage=serverAuth"});
  };
  if (Error err = make_ca("test-ca")) return Unexpected(err);
  if (Error err = make_ca("rogue-ca")) return Unexpected(err);
  if (Error err = make_leaf("localhost", "test-ca", "DNS:localhost,IP:127.0.0.1")) return Unexpected(err);
  if (Error err = make_leaf("other", "test-ca", "DNS:other.example")) return Unexpected(err);
  if (Error err = make_leaf("rogue", "rogue-ca", "DNS:localhost,IP:127.0.0.1")) return Unexpected(err);
  pki.ca_cert = dir.File("test-ca.pem");
  pki.localhost_cert = dir.File("localhost.pem");
  pki.localhost_key = dir.File("localhost.key");
  pki.other_cert = dir.File("other.pem");
  pki.other_key = dir.File("other.key");
  pki.rogue_cert = dir.File("rogue.pem");
  pki.rogue_key = dir.File("rogue.key");
  return pki;
}

bool RunAsync(std::function<awaitable<void>()> body, std::chrono::seconds limit) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr failure;
  // A lambda coroutine reads its captures from the lambda object. body is a parameter and outlives
  // io, so they stay valid even when the time runs out.
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    // Returns after one handler or 100 ms, so the deadline is looked at even while nothing is
    // ready to run.
    io.run_one_for(std::chrono::milliseconds(100));
  }
  // Let closes and the tasks they start run before the context goes away.
  io.run_for(std::chrono::milliseconds(100));
  // Rethrown on the calling thread, outside the event loop, where GoogleTest reports it as a
  // failure of the test.
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(finished) << "the test's coroutine did not finish within " << limit.count() << " s";
  return finished;
}

std::vector<std::string> CaptureLogger::Lines() const {
  // Returns a copy made under the lock, so the caller can walk through it while Write goes on
  // appending.
  std::lock_guard lock(mu_);
  return lines_;
}

void CaptureLogger::Write(LogLevel, std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

}  // namespace rw::client::socket::testing
