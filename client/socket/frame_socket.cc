#include "client/socket/frame_socket.h"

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

namespace {
// Frames queued for the write pump. Beyond this SendFrame waits for room.
constexpr std::size_t kOutboxFrames = 64;
// Frames that are ready together leave in one WebSocket message (the length
// prefixes keep them apart), up to about this many bytes.
constexpr std::size_t kCoalesceBytes = 64 * 1024;
}  // namespace

struct FrameSocket::Conn {
  Conn(Stream stream, asio::any_io_executor executor)
      : ws(std::move(stream)),
        outbox(executor, kOutboxFrames),
        pump_done(std::make_shared<ParkedWaiter>(executor)) {}
  websocket::stream<Stream> ws;
  // Length-prefixed frames in call order; the write pump is their only
  // writer, as a WebSocket allows one write at a time.
  AsyncQueue<Bytes> outbox;
  // Woken when the write pump ends: a closing handshake goes after the
  // frames queued before it.
  std::shared_ptr<ParkedWaiter> pump_done;
};

// Where the read pump hands frames to ReceiveFrame, one at a time: the pump
// waits until a reader takes each frame, so a slow reader holds back the
// socket instead of growing a queue. Parked waiters rather than a channel
// raced against the contexts: an idle bot always has a reader waiting here,
// and this keeps that wait to one timer.
struct FrameSocket::FrameQueue {
  struct Reader : ParkedWaiter {
    using ParkedWaiter::ParkedWaiter;
    std::optional<Bytes> frame;  // handed over directly by the pump
  };
  std::shared_ptr<Reader> reader;      // a ReceiveFrame waiting for a frame
  std::optional<Bytes> offered;        // a frame the pump waits to hand over
  std::shared_ptr<ParkedWaiter> pump;  // the pump, waiting for `offered` to be taken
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
      frames_(std::make_unique<FrameQueue>()) {}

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
  deflate.server_max_window_bits = options_.server_window_bits;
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
  // The masking buffer is allocated at the first write and kept for the
  // connection's life, once per bot: 4 KiB holds a usual stanza whole, and a
  // large frame only costs a few more write calls.
  conn->ws.write_buffer_bytes(4096);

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
  // Through lambdas that own `self`: the pumps may start after the caller has
  // dropped its reference.
  asio::co_spawn(
      executor_, [self, conn]() { return self->ReadPump(conn); },
      LogTaskFailure(log_, "websocket read pump"));
  asio::co_spawn(
      executor_, [self, conn]() { return self->WritePump(conn); },
      LogTaskFailure(log_, "websocket write pump"));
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
      FrameQueue& q = *frames_;
      if (q.reader) {
        // A reader already waiting takes the frame at once.
        q.reader->frame.emplace(std::move(frame));
        std::exchange(q.reader, nullptr)->Wake();
        continue;
      }
      q.offered.emplace(std::move(frame));
      q.pump = std::make_shared<ParkedWaiter>(executor_);
      if (!co_await Park(own, q.pump)) {
        q.offered.reset();
        q.pump.reset();
        stop = true;
        break;
      }
    }
  }
  log_->Debugf("Frame websocket read pump exiting {}", fmt::ptr(this));
  // A connection lost under us closes without a code, so it reports remote = true.
  asio::post(executor_, [self] { self->Close(0); });
}

awaitable<void> FrameSocket::WritePump(std::shared_ptr<Conn> conn) {
  auto self = shared_from_this();
  struct Done {
    std::shared_ptr<ParkedWaiter> waiter;
    ~Done() { waiter->Wake(); }
  } done{conn->pump_done};
  Ctx own = Context();
  std::vector<Bytes> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    // Ends once the outbox is closed and drained: Close closes it, and a
    // dropped connection makes the next write fail.
    Result<Bytes> first = co_await conn->outbox.Pop(Ctx::Background());
    if (!first) co_return;
    std::size_t total = first->size();
    batch.push_back(std::move(*first));
    while (total < kCoalesceBytes) {
      std::optional<Bytes> more = conn->outbox.TryPop();
      if (!more) break;
      total += more->size();
      batch.push_back(std::move(*more));
    }
    buffers.clear();
    for (const Bytes& b : batch) buffers.push_back(asio::buffer(b));
    auto [ec, n] = co_await conn->ws.async_write(buffers, kUseAwaitable);
    batch.clear();
    if (ec) {
      if (!closed_.load() && !own.Err()) log_->Errorf("Error writing to websocket: {}", ec.message());
      asio::post(executor_, [self] { self->Close(0); });
      co_return;
    }
  }
}

awaitable<Error> FrameSocket::SendFrame(Ctx ctx, Bytes data) {
  Bytes message;
  message.reserve(kFrameLengthSize + data.size());
  message.resize(kFrameLengthSize);
  message.insert(message.end(), data.begin(), data.end());
  co_return co_await SendPrefixed(std::move(ctx), std::move(message));
}

awaitable<Error> FrameSocket::SendPrefixed(Ctx ctx, Bytes message) {
  std::shared_ptr<Conn> conn;
  const std::size_t size = message.size() - kFrameLengthSize;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
    if (!conn) co_return kErrSocketClosed;
    if (size >= kFrameMaxSize) {
      co_return Errorf("{} (got {} bytes, max {} bytes)", kErrFrameTooLarge, size, kFrameMaxSize);
    }
    if (Error err = ctx.Err()) co_return err;
    message[0] = static_cast<std::uint8_t>(size >> 16);
    message[1] = static_cast<std::uint8_t>(size >> 8);
    message[2] = static_cast<std::uint8_t>(size);
    if (!header_sent_) {
      message.insert(message.begin(), options_.header.begin(), options_.header.end());
      header_sent_ = true;
    }
  }
  // Queued in call order: the push starts before this coroutine first waits,
  // so two senders can never swap places. The write itself is the pump's;
  // a failed write closes the connection, which is how callers learn of it.
  Error err = co_await conn->outbox.Push(ctx, std::move(message));
  if (err.Is(kErrQueueClosed)) co_return kErrSocketClosed;
  co_return err;
}

awaitable<Result<Bytes>> FrameSocket::ReceiveFrame(Ctx ctx) {
  std::optional<Ctx> own;
  {
    std::lock_guard lock(mu_);
    own = ctx_;
  }
  if (!own) co_return Unexpected(kErrSocketClosed);
  if (Error err = ctx.Err()) co_return Unexpected(err);
  FrameQueue& q = *frames_;
  // A frame the read pump is already offering is taken without a wait.
  if (q.offered) {
    Bytes frame = std::move(*q.offered);
    q.offered.reset();
    if (q.pump) std::exchange(q.pump, nullptr)->Wake();
    co_return frame;
  }
  if (own->Err()) co_return Unexpected(kErrSocketClosed);
  if (q.reader) co_return Unexpected(Error::New("frame socket: another receive is waiting"));
  auto reader = std::make_shared<FrameQueue::Reader>(executor_);
  q.reader = reader;
  // Woken by the pump with a frame, by `ctx` ending (Park watches it) or by
  // the socket's own context ending (it closed), which cancels the wait here.
  auto closed = own->OnCancel([executor = executor_, weak = std::weak_ptr<FrameQueue::Reader>(reader)] {
    asio::post(executor, [weak] {
      if (auto r = weak.lock()) r->timer.cancel();
    });
  });
  const bool woken = co_await Park(ctx, reader);
  own->RemoveOnCancel(closed);
  if (q.reader == reader) q.reader.reset();
  if (woken && reader->frame) co_return std::move(*reader->frame);
  if (Error err = ctx.Err()) co_return Unexpected(err);
  co_return Unexpected(kErrSocketClosed);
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
          // Frames queued before the close still go out, then the close frame.
          conn->outbox.Close();
          (void)co_await Park(Ctx::Background().WithTimeout(std::chrono::seconds(5)), conn->pump_done);
          auto [ec] = co_await conn->ws.async_close(reason, kUseAwaitable);
          if (ec) log->Warnf("Error sending close to websocket: {}", ec.message());
          conn->ws.next_layer().Close();
        },
        LogTaskFailure(log, "websocket close"));
  } else {
    // Dropping the TCP connection cannot fail in a way worth more than a note.
    // What is still queued goes nowhere; senders waiting for room learn that
    // the socket closed.
    asio::post(executor_, [conn] {
      conn->outbox.Close();
      conn->outbox.Clear();
      conn->ws.next_layer().Close();
    });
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
