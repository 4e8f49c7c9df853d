#include "client/socket/frame_socket.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>

#include "client/socket/frame_reassembler.h"
#include "client/socket/task.h"
#include "common/async_mutex.h"
#include "client/socket/url.h"

namespace rw::client::socket {

// Beast finds these by argument-dependent lookup on Stream: a timeout closes
// the socket, and the WebSocket's closing handshake ends by closing it too.
void beast_close_socket(Stream& stream) { stream.Close(); }

template <class Handler>
void async_teardown(boost::beast::role_type, Stream& stream, Handler&& handler) {
  stream.Close();
  asio::post(stream.get_executor(),
             boost::beast::bind_front_handler(std::forward<Handler>(handler),
                                              boost::system::error_code()));
}

void teardown(boost::beast::role_type, Stream& stream, boost::system::error_code& ec) {
  stream.Close();
  ec = {};
}

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

using FrameChannel = asio::experimental::channel<void(error_code, Bytes)>;
using ResultChannel = asio::experimental::channel<void(error_code, Error)>;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// True for the handshake errors Beast reports after it has parsed the server's
// answer, i.e. when there is a status code to report.
bool ServerAnswered(const error_code& ec) {
  using websocket::error;
  return ec == error::upgrade_declined || ec == error::bad_http_version ||
         ec == error::no_connection || ec == error::no_connection_upgrade ||
         ec == error::no_upgrade || ec == error::no_upgrade_websocket ||
         ec == error::no_sec_accept || ec == error::bad_sec_accept;
}

}  // namespace

Error MakeErrWithStatusCode(Error err, int status_code) {
  std::string text = err.Text();
  return Error::WithDetail(std::move(text),
                           std::make_shared<ErrWithStatusCode>(std::move(err), status_code));
}

struct FrameSocket::Conn {
  Conn(Stream stream, asio::any_io_executor executor)
      : ws(std::move(stream)), write_lock(executor) {}
  websocket::stream<Stream> ws;
  // Writes take it in call order; a WebSocket allows one write at a time.
  AsyncMutex write_lock;
};

struct FrameSocket::FrameQueue {
  explicit FrameQueue(asio::any_io_executor executor) : frames(executor, 0) {}
  // Unbuffered: the read task waits until a reader takes each frame, so a slow
  // reader holds back the socket instead of growing a queue.
  FrameChannel frames;
};

std::shared_ptr<FrameSocket> FrameSocket::New(asio::any_io_executor executor, Options options,
                                              std::shared_ptr<Logger> log) {
  return std::shared_ptr<FrameSocket>(
      new FrameSocket(std::move(executor), std::move(options), std::move(log)));
}

FrameSocket::FrameSocket(asio::any_io_executor executor, Options options,
                         std::shared_ptr<Logger> log)
    : executor_(executor),
      options_(std::move(options)),
      log_(log ? log : NoopLogger()),
      frames_(std::make_unique<FrameQueue>(executor)) {}

FrameSocket::~FrameSocket() = default;

bool FrameSocket::IsConnected() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

Ctx FrameSocket::Context() const {
  std::lock_guard lock(mu_);
  return ctx_.value_or(Ctx::Background());
}

void FrameSocket::SetOnDisconnect(DisconnectCallback callback) {
  std::lock_guard lock(mu_);
  on_disconnect_ = std::move(callback);
}

awaitable<Error> FrameSocket::Connect(Ctx ctx) {
  auto self = shared_from_this();
  Ctx own = ctx.WithCancel();
  {
    std::lock_guard lock(mu_);
    if (conn_ || dialing_) co_return kErrSocketAlreadyOpen;
    dialing_ = true;
    parent_ctx_ = ctx;
    ctx_ = own;
  }
  auto fail = [&](Error cause) {
    own.Cancel();
    std::lock_guard lock(mu_);
    dialing_ = false;
    return Errorf("{}: {}", kErrDialWebSocket, cause);
  };

  log_->Debugf("Dialing {}", options_.url);
  Result<URL> url = ParseURL(options_.url);
  if (!url) co_return fail(url.error());
  bool tls = url->scheme == "wss";
  if (!tls && url->scheme != "ws") {
    co_return fail(Errorf("unsupported websocket scheme {}", Quote(url->scheme)));
  }
  std::uint16_t port = url->port.value_or(tls ? 443 : 80);
  Result<Stream> stream = co_await Dial(own, options_.http_client, url->host, port, tls);
  if (!stream) co_return fail(stream.error());

  auto conn = std::make_shared<Conn>(std::move(*stream), executor_);
  websocket::permessage_deflate deflate;
  deflate.client_enable = true;  // with context takeover both ways (the default)
  // Frames are AES-GCM ciphertext after the handshake and do not compress:
  // the fastest level, and zlib's usual memory level (Beast's default of 4
  // ends a block, and builds its Huffman trees, every 1024 symbols).
  deflate.compLevel = 1;
  deflate.memLevel = 8;
  conn->ws.set_option(deflate);
  conn->ws.set_option(websocket::stream_base::timeout{
      std::chrono::seconds(30), websocket::stream_base::none(), false});
  conn->ws.set_option(websocket::stream_base::decorator(
      [headers = options_.http_headers](websocket::request_type& req) {
        std::vector<std::string> seen;
        for (const auto& [name, value] : headers) {
          std::string key = Lower(name);
          if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
            req.set(name, value);  // replaces a default such as User-Agent
            seen.push_back(std::move(key));
          } else {
            req.insert(name, value);
          }
        }
      }));
  conn->ws.read_message_max(kFrameMaxSize);
  conn->ws.binary(true);
  conn->ws.compress(options_.compress_outgoing);
  conn->ws.auto_fragment(false);
  conn->ws.write_buffer_bytes(16384);

  std::string host_header = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  if (url->port) host_header += ":" + std::to_string(*url->port);
  websocket::response_type res;
  Watchdog watchdog(executor_, own, log_);
  watchdog.Arm([conn] { conn->ws.next_layer().Close(); });
  auto [ec] = co_await conn->ws.async_handshake(res, host_header, url->target, kUseAwaitable);
  watchdog.Disarm();
  if (ec || own.Err()) {
    conn->ws.next_layer().Close();
    Error cause = own.Err() ? Errorf("websocket handshake: {}", own.Err())
                            : Errorf("websocket handshake: {}", ec.message());
    if (!own.Err() && ServerAnswered(ec)) {
      int status = res.result_int();
      if (status != 101) {
        cause = Errorf("websocket handshake: server answered with HTTP status {}", status);
      }
      cause = MakeErrWithStatusCode(cause, status);
    }
    co_return fail(cause);
  }
  {
    std::lock_guard lock(mu_);
    dialing_ = false;
    if (own.Err()) {
      // Close ran while we were dialing: the connection is not wanted.
      conn->ws.next_layer().Close();
      co_return Errorf("{}: {}", kErrDialWebSocket, own.Err());
    }
    conn_ = conn;
    closed_ = false;
  }
  // Through a lambda that owns `self`: the pump may start after the caller has
  // dropped its reference.
  asio::co_spawn(
      executor_, [self, conn]() { return self->ReadPump(conn); },
      LogTaskFailure(log_, "websocket read pump"));
  co_return Error();
}

awaitable<void> FrameSocket::ReadPump(std::shared_ptr<Conn> conn) {
  auto self = shared_from_this();
  Ctx own = Context();
  log_->Debugf("Frame websocket read pump starting {}", fmt::ptr(this));
  FrameReassembler reassembler;
  beast::flat_buffer buffer;
  bool stop = false;
  while (!stop) {
    auto [ec, n] = co_await conn->ws.async_read(buffer, kUseAwaitable);
    if (ec) {
      if (!closed_.load() && !own.Err()) log_->Errorf("Error reading from websocket: {}", ec.message());
      break;
    }
    if (!conn->ws.got_binary()) {
      log_->Warnf("Got unexpected websocket message type {}", 1);
      buffer.consume(buffer.size());
      continue;
    }
    auto data = buffer.data();
    FrameReassembler::Output out = reassembler.Feed(
        ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    buffer.consume(buffer.size());
    if (out.partial_header) log_->Warnf("Received partial header (report if this happens often)");
    for (Bytes& frame : out.frames) {
      auto sent = co_await (frames_->frames.async_send(error_code(), std::move(frame), kUseAwaitable) ||
                            Done(own));
      if (sent.index() == 1) {
        stop = true;
        break;
      }
    }
  }
  log_->Debugf("Frame websocket read pump exiting {}", fmt::ptr(this));
  // A connection lost under us closes without a code, so it reports remote = true.
  asio::post(executor_, [self] { self->Close(0); });
}

awaitable<Error> FrameSocket::WriteMessage(std::shared_ptr<Conn> conn, Bytes message) {
  auto self = shared_from_this();
  // Not bounded by a caller's context: a queued write either runs or finds
  // the connection closed, so that frames leave in call order.
  auto lock = co_await conn->write_lock.Lock(Ctx::Background());
  if (!lock || Context().Err()) co_return kErrSocketClosed;
  auto [ec, n] = co_await conn->ws.async_write(asio::buffer(message), kUseAwaitable);
  if (ec) co_return Errorf("failed to write to websocket: {}", ec.message());
  co_return Error();
}

awaitable<Error> FrameSocket::SendFrame(Ctx ctx, Bytes data) {
  std::shared_ptr<Conn> conn;
  Bytes message;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    if (!conn) co_return kErrSocketClosed;
    if (data.size() >= kFrameMaxSize) {
      co_return Errorf("{} (got {} bytes, max {} bytes)", kErrFrameTooLarge, data.size(),
                       kFrameMaxSize);
    }
    if (!header_sent_) {
      message = options_.header;
      header_sent_ = true;
    }
  }
  if (Error err = ctx.Err()) co_return err;
  message.reserve(message.size() + kFrameLengthSize + data.size());
  message.push_back(static_cast<std::uint8_t>(data.size() >> 16));
  message.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  message.push_back(static_cast<std::uint8_t>(data.size()));
  message.insert(message.end(), data.begin(), data.end());

  // The write runs as a task of its own, queued behind earlier ones, so that a
  // caller giving up (ctx) neither cancels a half-written message nor lets a
  // later frame overtake it.
  auto result = std::make_shared<ResultChannel>(executor_, 1);
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), conn, message = std::move(message),
       result]() mutable -> awaitable<void> {
        Error err = co_await self->WriteMessage(conn, std::move(message));
        result->try_send(error_code(), std::move(err));
      },
      LogTaskFailure(log_, "websocket write"));
  auto first = co_await (result->async_receive(kUseAwaitable) || Done(ctx));
  if (first.index() == 1) co_return ctx.Err();
  co_return std::get<1>(std::get<0>(first));
}

awaitable<Result<Bytes>> FrameSocket::ReceiveFrame(Ctx ctx) {
  std::optional<Ctx> own;
  {
    std::lock_guard lock(mu_);
    own = ctx_;
  }
  if (!own) co_return Unexpected(kErrSocketClosed);
  if (Error err = ctx.Err()) co_return Unexpected(err);
  // A frame the read pump is already offering is taken without a race.
  std::optional<Bytes> ready;
  frames_->frames.try_receive([&](error_code ec, Bytes frame) {
    if (!ec) ready.emplace(std::move(frame));
  });
  if (ready) co_return std::move(*ready);
  if (own->Err()) co_return Unexpected(kErrSocketClosed);
  auto first = co_await (frames_->frames.async_receive(kUseAwaitable) || Done(ctx) || Done(*own));
  switch (first.index()) {
    case 0: {
      auto [ec, frame] = std::get<0>(std::move(first));
      if (ec) co_return Unexpected(kErrSocketClosed);
      co_return std::move(frame);
    }
    case 1:
      co_return Unexpected(ctx.Err());
    default:
      co_return Unexpected(kErrSocketClosed);
  }
}

void FrameSocket::Close(int code) {
  std::shared_ptr<Conn> conn;
  DisconnectCallback callback;
  Ctx parent = Ctx::Background();
  std::optional<Ctx> own;
  {
    std::lock_guard lock(mu_);
    if (!conn_) {
      // Not connected yet: end a dial in progress so it does not connect behind
      // the caller's back.
      if (dialing_ && ctx_) ctx_->Cancel();
      return;
    }
    conn = std::move(conn_);
    conn_.reset();
    closed_ = true;
    callback = on_disconnect_;
    if (parent_ctx_) parent = *parent_ctx_;
    own = ctx_;
  }
  auto log = log_;
  if (code > 0) {
    auto reason = websocket::close_reason(static_cast<std::uint16_t>(std::min(code, 65535)));
    asio::co_spawn(
        executor_,
        [conn, reason, log]() -> awaitable<void> {
          auto [ec] = co_await conn->ws.async_close(reason, kUseAwaitable);
          if (ec) log->Warnf("Error sending close to websocket: {}", ec.message());
          conn->ws.next_layer().Close();
        },
        LogTaskFailure(log, "websocket close"));
  } else {
    // Dropping the TCP connection cannot fail in a way worth more than a note.
    asio::post(executor_, [conn] { conn->ws.next_layer().Close(); });
  }
  if (own) own->Cancel();
  if (callback) {
    asio::co_spawn(
        executor_,
        [callback, parent, remote = code == 0]() -> awaitable<void> {
          callback(parent, remote);
          co_return;
        },
        LogTaskFailure(log, "disconnect handler"));
  }
}

}  // namespace rw::client::socket
