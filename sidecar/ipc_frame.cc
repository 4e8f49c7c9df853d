#include "sidecar/ipc_frame.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <boost/json/serializer.hpp>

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

Error FrameWriter::Write(const json::value& frame) {
  // Serialise behind a 4-byte gap for the header, so the frame leaves in one write.
  std::string out(4, '\0');
  json::serializer sr;
  sr.reset(&frame);
  while (!sr.done()) {
    std::size_t used = out.size();
    out.resize(used + std::max<std::size_t>(4096, used));
    std::size_t n = sr.read(out.data() + used, out.size() - used).size();
    out.resize(used + n);
    if (out.size() - 4 > kMaxFrameSize) return Errorf("frame exceeds {} bytes", kMaxFrameSize);
  }
  std::size_t size = out.size() - 4;
  out[0] = static_cast<char>(size >> 24);
  out[1] = static_cast<char>(size >> 16);
  out[2] = static_cast<char>(size >> 8);
  out[3] = static_cast<char>(size);

  std::lock_guard lock(mu_);
  std::size_t written = 0;
  while (written < out.size()) {
    ssize_t n = ::write(fd_, out.data() + written, out.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // A non-blocking output that is full: wait until it drains.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd_, &set);
        ::select(fd_ + 1, nullptr, &set, nullptr, nullptr);
        continue;
      }
      Error err = SystemError("write /dev/stdout", errno);
      return written < 4 ? Errorf("write frame header: {}", err) : Errorf("write frame payload: {}", err);
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace rw::sidecar
