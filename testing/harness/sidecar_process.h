#ifndef RW_TESTING_HARNESS_SIDECAR_PROCESS_H_
#define RW_TESTING_HARNESS_SIDECAR_PROCESS_H_

// Runs the real sidecar executable as a child process connected by pipes, the
// way a host does: write request frames to its standard input, read response and
// event frames from its standard output, collect its standard error, and wait
// for its exit status. Every wait is bounded.
//
// When the environment variable RW_FRAME_LOG names a directory, every frame
// written with WritePayload (and so Request and Call) and every frame the child
// writes to standard output is appended to one file per child in it, one line
// per frame: "> " and the payload for a frame to the child, "< " and the
// payload for a frame from it. Bytes written with WriteRaw are not logged:
// they are framing tests, not frames.

#include <boost/json/value.hpp>

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace rw::testing {

namespace json = boost::json;

class SidecarProcess {
 public:
  using Duration = std::chrono::milliseconds;

  // The sidecar binary of this build (RW_BINARY_DIR/sidecar/mossharbor-ravenwire).
  static std::string BinaryPath();

  // Starts `binary` with `args` (without the program name).
  static Result<SidecarProcess> Start(std::vector<std::string> args, std::string binary = BinaryPath());

  SidecarProcess(SidecarProcess&& other) noexcept;
  SidecarProcess& operator=(SidecarProcess&&) = delete;
  // Kills the child if it still runs.
  ~SidecarProcess();

  // Writes raw bytes to the child's standard input.
  Error WriteRaw(std::string_view bytes);
  // Writes one frame with `payload` as its body.
  Error WritePayload(std::string_view payload);
  // Writes one request frame {"kind":"request","id":id,"method":method,...}.
  Error Request(std::string_view id, std::string_view method, std::int64_t bot_id = 0,
                std::optional<json::value> params = std::nullopt);
  // Closes the child's standard input.
  void CloseInput();

  // The next frame from standard output, decoded; an error on timeout, on end of
  // output, or on bytes that are not a frame of valid JSON.
  Result<json::value> ReadFrame(Duration timeout = Duration(10000));
  // Reads frames until the response with `id`; other frames are kept for later
  // reads (events and responses that completed first).
  Result<json::value> ReadResponse(std::string_view id, Duration timeout = Duration(10000));
  // Sends a request and waits for its response.
  Result<json::value> Call(std::string_view method, std::int64_t bot_id = 0,
                           std::optional<json::value> params = std::nullopt);

  // The next event object raised for `bot_id` (the "event" member of its
  // frame), in the order they were written; frames of other bots and
  // responses are kept for later reads.
  Result<json::object> NextEvent(std::int64_t bot_id, Duration timeout = Duration(10000));

  // Waits until the child's standard output pipe holds at least `bytes` that
  // were not read, as for a host that stopped reading; they stay in the pipe
  // for later reads. An error on timeout.
  Error WaitUnreadOutput(std::size_t bytes, Duration timeout = Duration(10000));

  // True when standard output is at its end with no bytes left (no partial frame).
  Result<bool> OutputAtCleanEnd(Duration timeout = Duration(10000));

  // Waits for the exit status (the code, or 128 + signal); an error on timeout.
  Result<int> Wait(Duration timeout = Duration(10000));
  // Sends a signal to the child.
  void Signal(int sig);

  // Everything the child wrote to standard error so far.
  std::string Stderr();

  pid_t pid() const { return pid_; }

 private:
  SidecarProcess() = default;
  // Reads more output into out_buf_; false on timeout or end of output.
  Result<bool> Fill(std::chrono::steady_clock::time_point deadline);
  void DrainStderr();
  // Appends one frame payload to the frame log, if there is one.
  void LogFrame(char direction, std::string_view payload);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  std::deque<json::value> pending_;
  std::optional<int> status_;
  int next_id_ = 1;
  int log_fd_ = -1;
  std::string log_buf_;  // output bytes not yet logged as whole frames
};

}  // namespace rw::testing

#endif  // RW_TESTING_HARNESS_SIDECAR_PROCESS_H_
