/*
 * Starts the child with its standard streams on three pipes and exchanges frames with it, each a
 * 4-byte length followed by a JSON payload. Fill appends pipe output to out_buf_ and ReadFrame
 * cuts frames from it; ReadResponse and NextEvent park frames they were not asked for in pending_,
 * which later reads serve first. Timed reads turn their timeout into one deadline, so passing over
 * many frames does not extend the wait. The object owns the pid and the descriptors until it is
 * moved from.
 */
#include "testing/harness/sidecar_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace rw::testing {

using Clock = std::chrono::steady_clock;

namespace {

// Stops at 0 because poll takes a negative timeout as no limit at all; at 0 it still reports
// output that is already there.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string SidecarProcess::BinaryPath() {
  const char* dir = std::getenv("RW_BINARY_DIR");
  return std::string(dir ? dir : RW_DEFAULT_BINARY_DIR) + "/sidecar/mossharbor-ravenwire";
}

Result<SidecarProcess> SidecarProcess::Start(std::vector<std::string> args, std::string binary) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these six descriptors out of the child, apart from the copies that dup2 makes
  // below, which lose the flag. Without it the child would hold a write end of its own input and
  // never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return Unexpected(Errorf("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  argv.push_back(binary.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SidecarProcess p;
  int rc = ::posix_spawn(&p.pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Stored before rc is checked, so that the destructor closes them when the spawn failed. The
  // child's ends were closed just above: a write end left open here would keep the child's output
  // from ever reaching its end.
  p.in_fd_ = in[1];
  p.out_fd_ = out[0];
  p.err_fd_ = err[0];
  if (rc != 0) {
    p.pid_ = -1;
    return Unexpected(Errorf("spawn {}: {}", binary, std::strerror(rc)));
  }
  ::fcntl(p.err_fd_, F_SETFL, O_NONBLOCK);
  if (const char* dir = std::getenv("RW_FRAME_LOG"); dir != nullptr && *dir != '\0') {
    (void)::mkdir(dir, 0755);  // usually there already
    // This process, its count of children so far and the child's pid: a
    // name no other child of any test run shares.
    static std::atomic<int> started{0};
    std::string path = fmt::format("{}/{}-{}-{}.frames", dir, ::getpid(), ++started, p.pid_);
    p.log_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (p.log_fd_ < 0) return Unexpected(Errorf("open frame log {}: {}", path, std::strerror(errno)));
  }
  return p;
}

// The source is left with its pid and descriptors at -1, so its destructor neither kills the child
// nor closes a pipe that now belongs here. A new field must be added to this list, or a move loses
// it.
SidecarProcess::SidecarProcess(SidecarProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_fd_(std::exchange(o.in_fd_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      out_buf_(std::move(o.out_buf_)),
      err_buf_(std::move(o.err_buf_)),
      pending_(std::move(o.pending_)),
      status_(o.status_),
      next_id_(o.next_id_),
      log_fd_(std::exchange(o.log_fd_, -1)),
      log_buf_(std::move(o.log_buf_)) {}

// status_ is set once Wait has reaped the child; from then on the pid may belong to another
// process and must not be signalled. The waitpid after SIGKILL keeps the child from staying as a
// zombie.
SidecarProcess::~SidecarProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {in_fd_, out_fd_, err_fd_, log_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

Error SidecarProcess::WriteRaw(std::string_view bytes) {
  if (in_fd_ < 0) return Error::New("input already closed");
  while (!bytes.empty()) {
    ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write to sidecar: {}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error SidecarProcess::WritePayload(std::string_view payload) {
  std::string frame(4, '\0');
  auto n = static_cast<std::uint32_t>(payload.size());
  // Highest byte first: a payload of 258 bytes gets the prefix 0, 0, 1, 2, since the shifts are
  // 24, 16, 8 and 0.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (24 - 8 * i));
  frame.append(payload);
  LogFrame('>', payload);
  return WriteRaw(frame);
}

void SidecarProcess::LogFrame(char direction, std::string_view payload) {
  if (log_fd_ < 0) return;
  std::string line;
  line.reserve(payload.size() + 3);
  line += direction;
  line += ' ';
  line.append(payload);
  line += '\n';
  // One write per line: with O_APPEND a line is never split by another writer.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(log_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

Error SidecarProcess::Request(std::string_view id, std::string_view method, std::int64_t bot_id,
                              std::optional<json::value> params) {
  json::object req{{"kind", "request"}, {"id", id}, {"method", method}};
  if (bot_id != 0) req["botId"] = bot_id;
  if (params) req["params"] = std::move(*params);
  return WritePayload(json::serialize(req));
}

void SidecarProcess::CloseInput() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

// Does one poll and at most one read. False means only that the deadline passed; the end of output
// is an error, which OutputAtCleanEnd relies on. The bytes may stop inside a frame, so callers
// look at out_buf_ again after each true.
Result<bool> SidecarProcess::Fill(Clock::time_point deadline) {
  pollfd pfd{out_fd_, POLLIN, 0};
  int rc = ::poll(&pfd, 1, RemainingMs(deadline));
  if (rc == 0) return false;
  if (rc < 0 && errno != EINTR) return Unexpected(Errorf("poll: {}", std::strerror(errno)));
  char buf[65536];
  ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n < 0) return Unexpected(Errorf("read from sidecar: {}", std::strerror(errno)));
  if (n == 0) return Unexpected(Error::New("sidecar output ended"));
  out_buf_.append(buf, static_cast<std::size_t>(n));
  if (log_fd_ >= 0) {
    // Every whole frame as it arrives, whether a test reads it or not.
    log_buf_.append(buf, static_cast<std::size_t>(n));
    std::size_t at = 0;
    // Example: with 10 bytes held, a first length of 3 takes 7 of them and logs one frame; the 3
    // left are too few for a length and stay for the next read.
    while (log_buf_.size() - at >= 4) {
      std::uint32_t size = 0;
      for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(log_buf_[at + i]);
      if (log_buf_.size() - at - 4 < size) break;
      LogFrame('<', std::string_view(log_buf_).substr(at + 4, size));
      at += 4 + size;
    }
    log_buf_.erase(0, at);
  }
  return true;
}

Result<json::value> SidecarProcess::ReadFrame(Duration timeout) {
  if (!pending_.empty()) {
    json::value v = std::move(pending_.front());
    pending_.pop_front();
    return v;
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (out_buf_.size() >= 4) {
      std::uint32_t n = 0;
      for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(out_buf_[i]);
      if (out_buf_.size() >= 4 + static_cast<std::size_t>(n)) {
        std::string_view payload(out_buf_.data() + 4, n);
        boost::system::error_code ec;
        json::value v = json::parse(payload, ec);
        // The frame is removed before the parse result is checked, so a bad payload is reported
        // once and the next read starts at the following frame. payload points into out_buf_ and
        // is invalid from here on.
        out_buf_.erase(0, 4 + n);
        if (ec) return Unexpected(Errorf("frame is not JSON: {}", ec.message()));
        return v;
      }
    }
    auto more = Fill(deadline);
    if (!more) return Unexpected(more.error());
    if (!*more) return Unexpected(Error::New("timed out waiting for a frame"));
  }
}

Result<json::value> SidecarProcess::ReadResponse(std::string_view id, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  std::deque<json::value> skipped;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const json::object& o = pending_[i].as_object();
    if (o.contains("id") && o.at("id") == json::value(id) && o.at("kind") == "response") {
      json::value v = std::move(pending_[i]);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      return v;
    }
  }
  // pending_ must be empty while the loop runs: ReadFrame serves it first and would hand back the
  // frames just searched instead of reading the pipe. Both exits restore it as the earlier frames
  // followed by the skipped ones, so arrival order holds and a timeout loses none.
  std::deque<json::value> earlier;
  earlier.swap(pending_);
  for (;;) {
    auto frame = ReadFrame(Duration(RemainingMs(deadline)));
    if (!frame) {
      for (auto& v : skipped) earlier.push_back(std::move(v));
      pending_ = std::move(earlier);
      return frame;
    }
    const json::object* o = frame->if_object();
    if (o && o->contains("id") && o->at("id") == json::value(id)) {
      for (auto& v : skipped) earlier.push_back(std::move(v));
      pending_ = std::move(earlier);
      return frame;
    }
    skipped.push_back(std::move(*frame));
  }
}

Result<json::value> SidecarProcess::Call(std::string_view method, std::int64_t bot_id,
                                         std::optional<json::value> params) {
  // Ids run call-1, call-2 and so on, so a test that picks its own ids for Request should avoid
  // that form. A response with ok false is still returned as a value.
  std::string id = "call-" + std::to_string(next_id_++);
  if (Error err = Request(id, method, bot_id, std::move(params))) return Unexpected(err);
  return ReadResponse(id);
}

Result<json::object> SidecarProcess::NextEvent(std::int64_t bot_id, Duration timeout) {
  auto is_ours = [bot_id](const json::value& v) {
    const json::object* o = v.if_object();
    return o && o->contains("kind") && o->at("kind") == "event" && o->contains("botId") &&
           o->at("botId") == json::value(bot_id) && o->contains("event") &&
           o->at("event").is_object();
  };
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (is_ours(*it)) {
      json::object event = it->as_object().at("event").as_object();
      pending_.erase(it);
      return event;
    }
  }
  auto deadline = Clock::now() + timeout;
  std::deque<json::value> others;
  others.swap(pending_);
  for (;;) {
    auto frame = ReadFrame(Duration(RemainingMs(deadline)));
    if (!frame || is_ours(*frame)) {
      pending_ = std::move(others);
      if (!frame) return Unexpected(frame.error());
      return frame->as_object().at("event").as_object();
    }
    others.push_back(std::move(*frame));
  }
}

Error SidecarProcess::WaitUnreadOutput(std::size_t bytes, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // FIONREAD counts what is in the pipe without taking it, so the pipe stays as full as the test
    // wants it. Bytes already moved to out_buf_ do not count.
    int unread = 0;
    if (::ioctl(out_fd_, FIONREAD, &unread) != 0) {
      return Errorf("FIONREAD: {}", std::strerror(errno));
    }
    if (static_cast<std::size_t>(unread) >= bytes) return Error();
    if (Clock::now() >= deadline) {
      return Errorf("timed out with {} of {} bytes unread in the output pipe", unread, bytes);
    }
    // Keeps a child that writes much to standard error from blocking on that pipe while this loop
    // waits for its output.
    DrainStderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// False when bytes are left in out_buf_, for example 3 bytes of a cut-off length. Whole frames
// that were not read count as well, so read those first.
Result<bool> SidecarProcess::OutputAtCleanEnd(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto more = Fill(deadline);
    if (!more) return out_buf_.empty();  // output ended
    if (!*more) return Unexpected(Error::New("timed out waiting for the end of output"));
  }
}

Result<int> SidecarProcess::Wait(Duration timeout) {
  if (status_) return *status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Example: exit code 3 gives 3, and death by SIGKILL (9) gives 137. The status is kept because
    // a child can be reaped only once; later calls answer from it.
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      DrainStderr();
      return *status_;
    }
    if (Clock::now() >= deadline) return Unexpected(Error::New("timed out waiting for the sidecar to exit"));
    DrainStderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SidecarProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// The descriptor is non-blocking, so read fails at once on an empty pipe and the loop ends there
// instead of hanging on a live child.
void SidecarProcess::DrainStderr() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n <= 0) return;
    err_buf_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string SidecarProcess::Stderr() {
  DrainStderr();
  return err_buf_;
}

}  // namespace rw::testing
