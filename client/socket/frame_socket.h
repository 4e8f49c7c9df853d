#ifndef RW_CLIENT_SOCKET_FRAME_SOCKET_H_
#define RW_CLIENT_SOCKET_FRAME_SOCKET_H_

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/socket/dialer.h"
#include "common/async.h"
#include "common/async_queue.h"
#include "common/bytes.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/log.h"
#include "common/result.h"

namespace rw::client::socket {

// Sent once, in front of the first frame: "WA", the protocol magic 6 and the
// token dictionary version 3.
inline constexpr std::array<std::uint8_t, 4> kWAConnHeader = {'W', 'A', 6, 3};
// A frame must be shorter than this; also the WebSocket read limit per message.
inline constexpr std::size_t kFrameMaxSize = std::size_t{1} << 24;

inline const Error kErrSocketClosed = Error::New("frame socket is closed");
inline const Error kErrSocketAlreadyOpen = Error::New("frame socket is already open");
inline const Error kErrFrameTooLarge = Error::New("frame too large");
inline const Error kErrDialWebSocket = Error::New("failed to dial whatsapp web websocket");

// Detail of a dial error where the server answered the upgrade request with an
// HTTP status. The error's text is that of the wrapped error; Is() looks
// through to it.
struct ErrWithStatusCode : ErrorDetail {
  ErrWithStatusCode(Error e, int code) : err(std::move(e)), status_code(code) {}
  bool Matches(const Error& target) const override { return err.Is(target); }
  Error err;
  int status_code;
};
Error MakeErrWithStatusCode(Error err, int status_code);

// Headers of the opening HTTP request, in order; a name may repeat.
using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// One WebSocket connection that carries length-prefixed frames (see
// FrameReassembler for the layout). Created per connection and never reused
// after closing.
//
// Runs on one executor: a read task cuts received messages into frames and
// hands them to ReceiveFrame one at a time; writes are queued in call order.
// Close, IsConnected and Context may be called from any thread.
class FrameSocket : public std::enable_shared_from_this<FrameSocket> {
 public:
  struct Options {
    std::string url;            // ws:// or wss://
    HTTPHeaders http_headers;   // e.g. Origin
    HTTPClient http_client;     // proxy and TLS roots
    Bytes header = Bytes(kWAConnHeader.begin(), kWAConnHeader.end());
    // Deflate outgoing messages when the server accepted the extension. Frames
    // after the handshake are ciphertext, so turning this off saves CPU at no
    // cost in bytes; incoming compressed messages are inflated either way.
    bool compress_outgoing = true;
    // server_max_window_bits of the deflate offer (9 to 15): the service
    // compresses with at most that window when it accepts, and the inflate
    // window is allocated to match what it answered.
    int server_window_bits = 15;
  };
  // Called once per close that found an open connection, on a task of its own,
  // with the token given to Connect; `remote` is true unless Close had a code.
  using DisconnectCallback = std::function<void(Ctx ctx, bool remote)>;

  static std::shared_ptr<FrameSocket> New(asio::any_io_executor executor, Options options,
                                          std::shared_ptr<Logger> log = nullptr);
  ~FrameSocket();

  // Dials the URL, offering per-message deflate with context takeover both
  // ways, and starts the read task. Errors: kErrSocketAlreadyOpen; kErrDialWebSocket
  // wrapping the cause (with an ErrWithStatusCode detail when the server
  // answered with an HTTP status).
  awaitable<Error> Connect(Ctx ctx);

  // Queues [header once][length:3][data] for the write pump, which sends the
  // frames that are ready together as one binary message. Waits only for
  // room in the queue. Errors: kErrSocketClosed; kErrFrameTooLarge (data of
  // kFrameMaxSize bytes or more); ctx.Err() when ctx ends first. A write that
  // fails later closes the socket, which reports it as a remote close.
  awaitable<Error> SendFrame(Ctx ctx, Bytes data);
  // The same for a message that already holds the frame: three bytes of
  // room for the length, then the data. Saves a copy of large frames.
  awaitable<Error> SendPrefixed(Ctx ctx, Bytes message);

  // The next complete received frame. Errors: ctx.Err(); kErrSocketClosed once
  // the socket has closed.
  awaitable<Result<Bytes>> ReceiveFrame(Ctx ctx);

  // code > 0: a close handshake with that code; otherwise the connection is
  // dropped at once. Does nothing when there is no connection.
  void Close(int code);

  bool IsConnected() const;
  // The socket's own token: a child of the one given to Connect, cancelled by Close.
  Ctx Context() const;
  void SetOnDisconnect(DisconnectCallback callback);
  const std::shared_ptr<Logger>& log() const { return log_; }
  asio::any_io_executor executor() const { return executor_; }

 private:
  struct Conn;
  FrameSocket(asio::any_io_executor executor, Options options, std::shared_ptr<Logger> log);
  awaitable<void> ReadPump(std::shared_ptr<Conn> conn);
  awaitable<void> WritePump(std::shared_ptr<Conn> conn);

  asio::any_io_executor executor_;
  Options options_;
  std::shared_ptr<Logger> log_;

  mutable std::mutex mu_;  // guards the fields below; never held across a wait
  std::shared_ptr<Conn> conn_;
  bool dialing_ = false;
  bool header_sent_ = false;
  std::optional<Ctx> parent_ctx_;
  std::optional<Ctx> ctx_;
  DisconnectCallback on_disconnect_;
  std::atomic<bool> closed_{false};

  struct FrameQueue;
  std::unique_ptr<FrameQueue> frames_;
};

}  // namespace rw::client::socket

#endif  // RW_CLIENT_SOCKET_FRAME_SOCKET_H_
