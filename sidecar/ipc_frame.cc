#include "sidecar/ipc_frame.h"

#include <errno.h>
#include <string.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serializer.hpp>

#include <cstdio>
#include <cstring>
#include <memory>

namespace rw::sidecar {

namespace {

constexpr std::size_t kReadBufferSize = 64 * 1024;

// The text of a failed system call the way the host sees it elsewhere:
// "write /dev/stdout: broken pipe".
Error SystemError(std::string_view op, int err) {
  std::string text = strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Errorf("{}: {}", op, text);
}

void DecodeFrameFields(JsonFields& f, RequestFrame& frame, json::object* obj) {
  f.String("kind", frame.kind);
  f.String("id", frame.id);
  f.String("method", frame.method);
  f.Int64("botId", frame.bot_id);
  if (obj != nullptr) {
    // Moved, not copied: the document is dropped right after.
    if (auto it = obj->find("params"); it != obj->end()) frame.params = std::move(it->value());
  }
}

}  // namespace

bool IsStreamClosed(const Error& err) {
  return err.Is(kErrEOF) || err.Is(kErrUnexpectedEOF) || err.Is(kErrInputClosed);
}

Result<RequestFrame> DecodeRequestFrame(std::string_view payload, json::parser& parser) {
  boost::system::error_code ec;
  parser.reset();
  parser.write(payload.data(), payload.size(), ec);
  if (ec) {
    parser.reset();
    return Unexpected(Errorf("decode frame: {}", ec.message()));
  }
  json::value doc = parser.release();
  RequestFrame frame;
  JsonFields f(doc, "requestFrame");
  DecodeFrameFields(f, frame, doc.if_object());
  if (f.err()) return Unexpected(Errorf("decode frame: {}", f.err()));
  return frame;
}

FrameReader::FrameReader(InputStream& in) : in_(in), buffer_(kReadBufferSize) {}

awaitable<Error> FrameReader::Fill(std::size_t n, bool inside_frame) {
  while (end_ - begin_ < n) {
    if (begin_ > 0 && buffer_.size() - begin_ < n) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    auto got = co_await in_.ReadSome(std::span(buffer_).subspan(end_));
    if (!got) {
      // EOF after some bytes of a frame is the unexpected kind.
      if (got.error().Is(kErrEOF) && (inside_frame || end_ > begin_)) co_return kErrUnexpectedEOF;
      co_return got.error();
    }
    end_ += *got;
  }
  co_return Error();
}

awaitable<Result<RequestFrame>> FrameReader::ReadFrame() {
  if (Error err = co_await Fill(4, false)) co_return Unexpected(err);
  const std::uint8_t* h = buffer_.data() + begin_;
  std::uint32_t size = static_cast<std::uint32_t>(h[0]) << 24 | static_cast<std::uint32_t>(h[1]) << 16 |
                       static_cast<std::uint32_t>(h[2]) << 8 | h[3];
  if (size == 0 || size > kMaxFrameSize) co_return Unexpected(Errorf("invalid frame size {}", size));
  begin_ += 4;

  if (size <= buffer_.size()) {
    if (Error err = co_await Fill(size, true)) co_return Unexpected(err);
    std::string_view payload(reinterpret_cast<const char*>(buffer_.data() + begin_), size);
    begin_ += size;
    if (begin_ == end_) begin_ = end_ = 0;
    co_return DecodeRequestFrame(payload, parser_);
  }

  // A large frame: one buffer of exactly its size, filled from what is buffered
  // and then straight from the input. It is left uninitialised so that a header
  // announcing a large frame costs no memory until the bytes arrive.
  auto payload = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  std::size_t have = std::min<std::size_t>(end_ - begin_, size);
  std::memcpy(payload.get(), buffer_.data() + begin_, have);
  begin_ = end_ = 0;
  while (have < size) {
    auto got = co_await in_.ReadSome(std::span(payload.get() + have, size - have));
    if (!got) co_return Unexpected(got.error().Is(kErrEOF) ? kErrUnexpectedEOF : got.error());
    have += *got;
  }
  co_return DecodeRequestFrame(std::string_view(reinterpret_cast<const char*>(payload.get()), size),
                               parser_);
}

std::string EncodeFrame(std::string_view payload) {
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(payload.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  out.append(payload);
  return out;
}

namespace {

// Pipes, sockets and terminals: written through the reactor, which waits for
// room without holding the thread.
class ReactorOutput final : public OutputStream {
 public:
  ReactorOutput(asio::any_io_executor ex, int fd) : stream_(std::move(ex), fd) {}
  ~ReactorOutput() override {
    // The descriptor belongs to the process; hand it back instead of closing it.
    if (stream_.is_open()) (void)stream_.release();
  }
  awaitable<std::pair<std::size_t, Error>> WriteAll(
      std::span<const asio::const_buffer> buffers) override {
    auto [ec, n] = co_await asio::async_write(stream_, buffers, kUseAwaitable);
    if (ec) co_return std::pair{n, SystemError("write /dev/stdout", ec.value())};
    co_return std::pair{n, Error()};
  }

 private:
  asio::posix::stream_descriptor stream_;
};

// A regular file, which the reactor cannot watch and which never waits long.
class FileOutput final : public OutputStream {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  awaitable<std::pair<std::size_t, Error>> WriteAll(
      std::span<const asio::const_buffer> buffers) override {
    std::vector<iovec> iov;
    iov.reserve(buffers.size());
    for (const auto& b : buffers) iov.push_back({const_cast<void*>(b.data()), b.size()});
    std::size_t total = 0, i = 0;
    while (i < iov.size()) {
      ssize_t n = ::writev(fd_, iov.data() + i, static_cast<int>(std::min<std::size_t>(iov.size() - i, IOV_MAX)));
      if (n < 0) {
        if (errno == EINTR) continue;
        co_return std::pair{total, SystemError("write /dev/stdout", errno)};
      }
      total += static_cast<std::size_t>(n);
      // Skip what went out, trimming a partly written buffer.
      for (auto left = static_cast<std::size_t>(n); left > 0 && i < iov.size();) {
        std::size_t take = std::min(left, iov[i].iov_len);
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + take;
        iov[i].iov_len -= take;
        left -= take;
        if (iov[i].iov_len == 0) ++i;
      }
      while (i < iov.size() && iov[i].iov_len == 0) ++i;
    }
    co_return std::pair{total, Error()};
  }

 private:
  int fd_;
};

constexpr std::size_t kMaxBatch = 64;

}  // namespace

std::unique_ptr<OutputStream> OpenOutput(asio::any_io_executor ex, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return std::make_unique<FileOutput>(fd);
  return std::make_unique<ReactorOutput>(std::move(ex), fd);
}

FrameWriter::FrameWriter(asio::any_io_executor ex, std::unique_ptr<OutputStream> out,
                         std::size_t capacity)
    : executor_(ex), out_(std::move(out)), queue_(std::move(ex), capacity) {}

Result<FrameWriter::Encoded> FrameWriter::Encode(const json::value& frame, FrameKind kind) {
  // Serialise behind a 4-byte gap for the header, so the frame is one buffer.
  // Most frames are a few hundred bytes: start small and double.
  std::string out(4, '\0');
  json::serializer sr;
  sr.reset(&frame);
  while (!sr.done()) {
    std::size_t used = out.size();
    out.resize(used + std::max<std::size_t>(252, used));
    std::size_t n = sr.read(out.data() + used, out.size() - used).size();
    out.resize(used + n);
    if (out.size() - 4 > kMaxFrameSize) return Unexpected(Errorf("frame exceeds {} bytes", kMaxFrameSize));
  }
  std::size_t size = out.size() - 4;
  out[0] = static_cast<char>(size >> 24);
  out[1] = static_cast<char>(size >> 16);
  out[2] = static_cast<char>(size >> 8);
  out[3] = static_cast<char>(size);
  return Encoded{std::move(out), kind};
}

awaitable<Error> FrameWriter::Write(const json::value& frame, FrameKind kind) {
  Result<Encoded> encoded = Encode(frame, kind);
  if (!encoded) co_return encoded.error();
  Error err = co_await queue_.Push(Ctx::Background(), std::move(*encoded));
  co_return err ? kErrOutputClosed : Error();
}

awaitable<Error> FrameWriter::WriteFlushed(const json::value& frame, FrameKind kind) {
  Result<Encoded> encoded = Encode(frame, kind);
  if (!encoded) co_return encoded.error();
  auto flushed = std::make_shared<Flushed>(executor_);
  encoded->flushed = flushed;
  if (co_await queue_.Push(Ctx::Background(), std::move(*encoded))) co_return kErrOutputClosed;
  // The writer drains the queue before it ends, so the wake always comes.
  co_await Park(Ctx::Background(), flushed->waiter);
  co_return flushed->err;
}

awaitable<void> FrameWriter::Run() {
  std::vector<Encoded> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    Result<Encoded> first = co_await queue_.Pop(Ctx::Background());
    if (!first) co_return;  // closed and drained
    batch.push_back(std::move(*first));
    while (batch.size() < kMaxBatch) {
      std::optional<Encoded> more = queue_.TryPop();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    buffers.clear();
    for (const Encoded& e : batch) buffers.push_back(asio::buffer(e.bytes));
    auto [written, err] = co_await out_->WriteAll(buffers);
    std::size_t end = 0;
    for (const Encoded& e : batch) {
      end += e.bytes.size();
      if (!e.flushed) continue;
      if (end > written) e.flushed->err = err ? err : kErrOutputClosed;
      e.flushed->waiter->Wake();
    }
    if (err) {
      // Every frame that did not go out whole is lost: one line each.
      std::size_t offset = 0;
      for (const Encoded& e : batch) {
        std::size_t start = offset;
        offset += e.bytes.size();
        if (offset <= written) continue;
        Error step = written < start + 4 ? Errorf("write frame header: {}", err)
                                         : Errorf("write frame payload: {}", err);
        std::string line = fmt::format("{} {}\n",
                                       e.kind == FrameKind::kEvent ? "failed to write event frame:"
                                                                   : "failed to write response frame:",
                                       step.Text());
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
    }
    batch.clear();
  }
}

}  // namespace rw::sidecar
