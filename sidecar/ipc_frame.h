#ifndef RW_SIDECAR_IPC_FRAME_H_
#define RW_SIDECAR_IPC_FRAME_H_

// The byte framing of the host channel. Every frame, in both directions:
//
//   offset 0, 4 bytes: payload length N, unsigned big-endian, 1 <= N <= 2^28
//   offset 4, N bytes: one JSON object, UTF-8
//
// No other header, no checksum, no separator.

#include <boost/asio/buffer.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/async_queue.h"
#include "common/error.h"
#include "common/result.h"
#include "sidecar/json_fields.h"

namespace rw::sidecar {

namespace json = boost::json;

inline constexpr std::uint32_t kMaxFrameSize = 268435456;

// End of input before a frame started, and inside one.
inline const Error kErrEOF = Error::New("EOF");
inline const Error kErrUnexpectedEOF = Error::New("unexpected EOF");
// A read on an input that this process has closed (the `shutdown` method).
inline const Error kErrInputClosed = Error::New("read /dev/stdin: file already closed");

// True when `err` is, or wraps, end of input, or a read of a closed input.
bool IsStreamClosed(const Error& err);

struct RequestFrame {
  std::string kind;
  std::string id;
  std::string method;
  std::int64_t bot_id = 0;
  std::optional<json::value> params;  // absent when the key is absent
};

// Decodes one payload into a request frame. Unknown keys are ignored; `null`
// gives the zero frame. Fails with "decode frame: ..." on malformed JSON or a
// key of the wrong type.
Result<RequestFrame> DecodeRequestFrame(std::string_view payload, json::parser& parser);

// Decodes the parameters of a request into a record: absent or null parameters
// give the zero record; otherwise "invalid request parameters: ..." together
// with whatever decoded.
template <class T>
Error DecodeParams(const std::optional<json::value>& raw, T& out);

// A readable byte stream: standard input, a pipe or a test buffer.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads at least one byte; kErrEOF at end of input, kErrInputClosed after Close.
  virtual awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) = 0;
  // Ends reading: a pending ReadSome completes with kErrInputClosed.
  virtual void Close() = 0;
};

// Reads request frames from one input. Small frames are decoded in place from a
// shared read buffer; a frame larger than that buffer gets one buffer of exactly
// its announced size. Not thread-safe: one reader.
class FrameReader {
 public:
  explicit FrameReader(InputStream& in);

  // The next request. Errors: kErrEOF or kErrUnexpectedEOF (unwrapped),
  // kErrInputClosed, "invalid frame size" with the announced size, "decode
  // frame: ..." around the JSON error.
  awaitable<Result<RequestFrame>> ReadFrame();

 private:
  // Makes at least `n` bytes available in buffer_[begin_, end_).
  awaitable<Error> Fill(std::size_t n, bool inside_frame);

  InputStream& in_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  json::parser parser_;
};

// A writable byte stream: standard output, a pipe or a test buffer.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes every byte of `buffers`, in order, gathering them into as few
  // system calls as it can. Returns how many bytes were written and, when not
  // all were, the error that stopped it ("write /dev/stdout: broken pipe").
  virtual awaitable<std::pair<std::size_t, Error>> WriteAll(
      std::span<const asio::const_buffer> buffers) = 0;
};

// The output stream over `fd`: through the reactor for pipes, sockets and
// terminals, so that a host that stops reading never blocks the thread; with
// plain writes for a regular file (which never waits for long).
std::unique_ptr<OutputStream> OpenOutput(asio::any_io_executor ex, int fd);

// What a frame is, for the line that reports a failed write.
enum class FrameKind { kResponse, kEvent };

// Frames waiting for the writer. Each holds at most 256 MiB, but most are a
// few hundred bytes; the bound is there so that a host that stops reading
// holds its producers back instead of growing memory.
inline constexpr std::size_t kOutputQueueFrames = 256;

// The only writer of the output stream: producers serialise their frame (on
// their own task, outside any lock) and queue it; one writer task takes every
// frame that is ready and writes them together. Frames never interleave, and
// frames of one producer leave in the order it queued them. A full queue makes
// Write wait, so a host that stops reading slows the producers down without
// blocking the thread.
//
// Lives on one single-threaded executor.
class FrameWriter {
 public:
  FrameWriter(asio::any_io_executor ex, std::unique_ptr<OutputStream> out,
              std::size_t capacity = kOutputQueueFrames);

  // Serialises `frame` and queues it, waiting for room. Errors: "marshal
  // frame: ...", "frame exceeds 268435456 bytes", kErrOutputClosed. A write
  // that fails later is reported by Run on standard error, with "failed to
  // write response frame:" or "failed to write event frame:" and the error
  // ("write frame header: ..." when none of the frame's header went out,
  // else "write frame payload: ...").
  awaitable<Error> Write(const json::value& frame, FrameKind kind);
  // As Write, and returns once the frame was written to the output (or its
  // write failed: the error, after the line on standard error).
  awaitable<Error> WriteFlushed(const json::value& frame, FrameKind kind);

  // The writer task: runs until Close() and the queue is empty.
  awaitable<void> Run();
  // Refuses further frames; Run ends once the queued ones are written.
  void Close() { queue_.Close(); }
  // Frames waiting to be written.
  std::size_t queued() const { return queue_.size(); }

 private:
  // Woken by the writer once the frame left (or failed to).
  struct Flushed {
    explicit Flushed(asio::any_io_executor ex) : waiter(std::make_shared<ParkedWaiter>(std::move(ex))) {}
    std::shared_ptr<ParkedWaiter> waiter;
    Error err;
  };
  struct Encoded {
    std::string bytes;  // header and payload
    FrameKind kind = FrameKind::kResponse;
    std::shared_ptr<Flushed> flushed{};
  };
  Result<Encoded> Encode(const json::value& frame, FrameKind kind);
  asio::any_io_executor executor_;
  std::unique_ptr<OutputStream> out_;
  AsyncQueue<Encoded> queue_;
};

inline const Error kErrOutputClosed = Error::New("output is closed");

// Encodes one frame (header and payload) into `out`; exposed for tests and tools.
std::string EncodeFrame(std::string_view payload);

// --- template definitions ---

template <class T>
Error DecodeParams(const std::optional<json::value>& raw, T& out) {
  out = T{};
  if (!raw || raw->is_null()) return {};
  if (Error err = DecodeRecord(*raw, "params", out)) {
    return Errorf("invalid request parameters: {}", err);
  }
  return {};
}

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_IPC_FRAME_H_
