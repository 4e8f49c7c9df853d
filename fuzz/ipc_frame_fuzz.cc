// Feeds arbitrary bytes through the request-frame reader and every parameter
// decoder: nothing may crash, leak or read out of bounds.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>

#include "sidecar/ipc_frame.h"
#include "sidecar/records.h"

namespace {

using namespace rw;
using namespace rw::sidecar;

class BytesInput final : public InputStream {
 public:
  BytesInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    if (pos_ == size_) co_return Unexpected(kErrEOF);
    // Odd piece sizes exercise the reader's refills.
    std::size_t n = std::min({buf.size(), size_ - pos_, std::size_t{7} + pos_ % 13});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    co_return n;
  }
  void Close() override { pos_ = size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

template <class T>
void Decode(const std::optional<json::value>& params) {
  T record;
  (void)DecodeParams(params, record);
}

awaitable<void> ReadAll(InputStream& in) {
  FrameReader reader(in);
  for (;;) {
    auto frame = co_await reader.ReadFrame();
    if (!frame) co_return;
    Decode<StartParams>(frame->params);
    Decode<SendParams>(frame->params);
    Decode<MarkReadParams>(frame->params);
    Decode<NativePayloadParams>(frame->params);
    Decode<AddressParams>(frame->params);
  }
}

// True when a frame header in `data` announces far more bytes than follow it.
// The reader allocates a large frame's buffer at the announced size before
// reading into it; under AddressSanitizer a 256 MiB allocation takes tens of
// milliseconds, and random headers announce such sizes most of the time, which
// kept the target at a few dozen runs a second. A frame that ends early within
// 1 MiB still takes the large-frame path and its end-of-input error.
bool AnnouncesHugeFrame(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kSlack = 1 << 20;
  std::size_t pos = 0;
  while (size - pos >= 4) {
    const std::size_t n = std::size_t{data[pos]} << 24 | std::size_t{data[pos + 1]} << 16 |
                          std::size_t{data[pos + 2]} << 8 | data[pos + 3];
    if (n == 0 || n > kMaxFrameSize) return false;  // the reader stops here
    pos += 4;
    if (n > size - pos) return n - (size - pos) > kSlack;
    pos += n;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (AnnouncesHugeFrame(data, size)) return 0;
  BytesInput in(data, size);
  asio::io_context io;
  asio::co_spawn(io, ReadAll(in), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return 0;
}
