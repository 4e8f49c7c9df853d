#ifndef RW_CLIENT_SOCKET_STREAM_H_
#define RW_CLIENT_SOCKET_STREAM_H_

// A type-erased byte stream (TCP, or TLS over another Stream) that Beast and
// Asio accept as an AsyncReadStream/AsyncWriteStream. One WebSocket type then
// serves direct, proxied, plain and TLS connections, and TLS can run inside a
// TLS tunnel (wss:// through an https:// proxy).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <memory>

namespace rw::client::socket {

namespace asio = boost::asio;

class Stream {
 public:
  using executor_type = asio::any_io_executor;
  using ReadHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  // Up to this many buffers of a sequence go into one operation; a read or
  // write_some may move fewer bytes than asked, so dropping the rest is correct.
  static constexpr std::size_t kMaxBuffers = 8;
  using MutableBuffers = std::array<asio::mutable_buffer, kMaxBuffers>;
  using ConstBuffers = std::array<asio::const_buffer, kMaxBuffers>;

  class Impl {
   public:
    virtual ~Impl() = default;
    virtual executor_type Executor() = 0;
    virtual void ReadSome(MutableBuffers buffers, ReadHandler handler) = 0;
    virtual void WriteSome(ConstBuffers buffers, ReadHandler handler) = 0;
    // Closes the TCP socket at the bottom at once: every pending operation ends.
    virtual void Close() = 0;
  };

  explicit Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;

  executor_type get_executor() { return impl_->Executor(); }

  // Asio's TLS stream names the lowest layer of whatever it wraps.
  using lowest_layer_type = Stream;
  lowest_layer_type& lowest_layer() { return *this; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Impl* impl, MutableBuffers bufs) {
          impl->ReadSome(bufs, ReadHandler(std::move(handler)));
        },
        token, impl_.get(), Collect<MutableBuffers>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Impl* impl, ConstBuffers bufs) {
          impl->WriteSome(bufs, ReadHandler(std::move(handler)));
        },
        token, impl_.get(), Collect<ConstBuffers>(buffers));
  }

  void Close() {
    if (impl_) impl_->Close();
  }

 private:
  template <class Out, class Sequence>
  static Out Collect(const Sequence& buffers) {
    Out out{};
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n < kMaxBuffers; ++it) {
      if (asio::buffer_size(*it) == 0) continue;
      out[n++] = *it;
    }
    return out;
  }

  std::unique_ptr<Impl> impl_;
};

}  // namespace rw::client::socket

#endif  // RW_CLIENT_SOCKET_STREAM_H_
