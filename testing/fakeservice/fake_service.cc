/*
 * Runs a WebSocket server on one background thread and plays the responder's side of a Noise
 * handshake to each client that connects. AcceptLoop starts one Serve coroutine per connection;
 * Serve takes the HTTP upgrade, runs Handshake over raw frames, then publishes the session and
 * stays in ReadLoop. ReadLoop opens frames and passes them through a bounded channel to
 * ReceiveFrame, while SendFrame seals and writes under a lock. Connection state belongs to that
 * thread, so the blocking calls spawn or post work onto it. Fault settings, the ready queue and
 * the chain cache are guarded by mu_.
 */
#include "testing/fakeservice/fake_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <future>
#include <optional>

#include "client/proto/wa6.pb.h"
#include "client/socket/frame_reassembler.h"
#include "client/socket/frame_socket.h"
#include "client/socket/noise_handshake.h"
#include "client/util/gcmutil.h"

namespace rw::fakeservice {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using WAWebProtobufsWa6::HandshakeMessage;

using Channel = asio::experimental::channel<void(error_code)>;
using FrameChannel = asio::experimental::channel<void(error_code, Bytes)>;

// Decrypted client frames wait here for the test; generous, so a test that
// reads late does not stall the connection.
constexpr std::size_t kIncomingCapacity = 1024;

// Builds the completion handler for co_spawn. It holds the logger by shared_ptr, since the
// coroutine may end long after the caller's scope; a null exception pointer means a normal end.
auto LogFailure(std::shared_ptr<Logger> log, const char* what) {
  return [log, what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log->Errorf("fake service: {} failed: {}", what, ex.what());
    }
  };
}

}  // namespace

// One accepted WebSocket connection: the raw frame layer under a session.
struct Session::Conn {
  // `ws` must stay the first member: the channels and the timer take their executor from it during
  // construction. The capacity of 1 turns `write_lock` into a mutex that suspends instead of
  // blocking.
  explicit Conn(tcp::socket socket)
      : ws(std::move(socket)),
        write_lock(ws.get_executor(), 1),
        incoming(ws.get_executor(), kIncomingCapacity),
        incoming_signal(ws.get_executor()) {}

  // The next raw frame. The client's first message starts with the
  // connection header, which is checked and dropped:
  //   first message: "WA" 6 3 [len:3][frame] ...
  //   later ones:    [len:3][frame] ... (a frame may span messages)
  awaitable<Result<Bytes>> ReadRawFrame() {
    // One message may complete no frame or several, so reading goes on until at least one is
    // queued; surplus frames are served by later calls without touching the socket.
    while (pending.empty()) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kUseAwaitable);
      if (ec) co_return Unexpected(Errorf("read from client: {}", ec.message()));
      if (!ws.got_binary()) continue;
      ByteView data(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size());
      if (!header_seen) {
        const auto& header = client::socket::kWAConnHeader;
        // The header has to arrive whole within the first binary message; a shorter message is
        // refused, not joined with the next one.
        if (data.size() < header.size() || !std::equal(header.begin(), header.end(), data.begin())) {
          co_return Unexpected(Error::New("bad connection header"));
        }
        header_seen = true;
        data = data.subspan(header.size());
      }
      for (Bytes& frame : reassembler.Feed(data).frames) pending.push_back(std::move(frame));
    }
    Bytes frame = std::move(pending.front());
    pending.pop_front();
    co_return frame;
  }

  // Writes [len:3][frame], sealed with the next server nonce first when
  // `seal`. Writes are serialised, so nonces reach the wire in order.
  awaitable<Error> WriteFrame(Bytes data, bool seal) {
    // Putting a token into the one-slot channel takes the lock; a second writer suspends here
    // until the token is taken out again.
    auto [lock_ec] = co_await write_lock.async_send(error_code(), kUseAwaitable);
    if (lock_ec) co_return kErrSessionClosed;
    // Takes the token back on every way out of the coroutine, including the error returns, which
    // lets the next waiting writer in.
    struct Unlock {
      Channel& lock;
      ~Unlock() { lock.try_receive([](error_code) {}); }
    } unlock{write_lock};
    // Checked again after the wait, because the connection may have closed while this writer was
    // suspended.
    if (closed) co_return kErrSessionClosed;
    if (seal) {
      // The counter moves inside the lock, so nonce order equals write order. A nonce is spent
      // even when sealing or writing then fails, and is never used twice.
      auto iv = client::socket::NonceFromCounter(write_counter++);
      Result<Bytes> sealed = write_key->Seal(iv, data, {});
      if (!sealed) co_return sealed.error();
      data = std::move(*sealed);
    }
    Bytes message;
    message.reserve(client::socket::kFrameLengthSize + data.size());
    // The length goes out big-endian in three bytes: 300 is 0x00012C, sent as 00 01 2C. For a
    // sealed frame it is the length after sealing.
    message.push_back(static_cast<std::uint8_t>(data.size() >> 16));
    message.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    message.push_back(static_cast<std::uint8_t>(data.size()));
    message.insert(message.end(), data.begin(), data.end());
    auto [ec, n] = co_await ws.async_write(asio::buffer(message), kUseAwaitable);
    if (ec) co_return Errorf("write to client: {}", ec.message());
    co_return Error();
  }

  // On the executor only.
  void CloseNow() {
    // Set before anything is woken, so a writer that resumes sees it. Shutting the socket ends a
    // pending read, and cancelling the timer wakes a waiting reader, which then finds the channel
    // closed. Calling this twice does no harm, as socket errors are ignored.
    closed = true;
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
    incoming.close();
    incoming_signal.cancel();
  }

  websocket::stream<beast::tcp_stream> ws;
  Channel write_lock;
  FrameChannel incoming;
  // Cancelled after each frame or end marker put into `incoming`: a reader
  // waits on it rather than on the channel, so that a reader whose deadline
  // ends its wait can never have taken a frame that then goes missing.
  asio::steady_timer incoming_signal;
  client::socket::FrameReassembler reassembler;
  // Frames cut from a message but not yet returned. Handshake and ReadLoop both draw from here, so
  // a frame that arrives in the same message as the client finish is kept for ReadLoop.
  std::deque<Bytes> pending;
  bool header_seen = false;
  bool closed = false;
  // Empty until Handshake succeeds. SendFrame checks for that, but ReadLoop dereferences
  // `read_key` directly and so may only start afterwards.
  std::optional<client::gcmutil::AESGCM> write_key, read_key;
  // Each direction counts its own nonces from 0; handshake frames do not advance either counter.
  std::uint32_t write_counter = 0, read_counter = 0;
};

Session::Session(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
// Defined here because destroying the unique_ptr needs the complete Conn, which the header only
// declares.
Session::~Session() = default;

awaitable<Error> Session::SendFrame(Bytes plaintext) {
  // Keeps the session, and with it `conn_`, alive across the suspensions below even if the caller
  // lets go of it.
  auto self = shared_from_this();
  if (!conn_->write_key || conn_->closed) co_return kErrSessionClosed;
  co_return co_await conn_->WriteFrame(std::move(plaintext), true);
}

awaitable<Result<Bytes>> Session::ReceiveFrame(Ctx ctx) {
  auto self = shared_from_this();
  // try_receive and the wait run without a suspension between them on the
  // connection's executor, where frames are put in: no wake-up is lost.
  bool got = false;
  error_code ec;
  Bytes frame;
  for (;;) {
    // The handler runs inside try_receive when an item is waiting, so `got` is already up to date
    // on the next line.
    conn_->incoming.try_receive([&](error_code e, Bytes b) {
      got = true;
      ec = e;
      frame = std::move(b);
    });
    if (got) break;
    // After CloseNow there is no end marker to find, so the closed channel itself has to end the
    // loop.
    if (!conn_->incoming.is_open()) co_return Unexpected(kErrSessionClosed);
    // The timer never expires by itself; only a cancel ends the wait. Index 0 below therefore
    // means look in the channel again, and index 1 that the context ended first.
    conn_->incoming_signal.expires_at(asio::steady_timer::time_point::max());
    auto woken = co_await (conn_->incoming_signal.async_wait(kUseAwaitable) || Done(ctx));
    if (woken.index() == 1) co_return Unexpected(ctx.Err());
  }
  if (ec) {
    // Leave the end marker for the next reader.
    if (ec == asio::error::eof) conn_->incoming.try_send(asio::error::eof, Bytes());
    co_return Unexpected(kErrSessionClosed);
  }
  co_return std::move(frame);
}

awaitable<void> Session::ReadLoop() {
  auto self = shared_from_this();
  for (;;) {
    Result<Bytes> frame = co_await conn_->ReadRawFrame();
    if (!frame) break;
    // Advances for frames that fail to open as well, which keeps both sides in step: if frame 4 is
    // damaged, frame 5 is still opened with nonce 5.
    auto iv = client::socket::NonceFromCounter(conn_->read_counter++);
    Result<Bytes> plaintext = conn_->read_key->Open(iv, *frame, {});
    if (!plaintext) {
      ++undecryptable_;
      continue;
    }
    // Suspends while the channel is full, so a test that stops reading eventually stops reads from
    // the socket too. An error here means CloseNow closed the channel.
    auto [ec] = co_await conn_->incoming.async_send(error_code(), std::move(*plaintext),
                                                     kUseAwaitable);
    if (ec) break;
    // Must follow the put: a reader woken earlier would find nothing and go back to waiting.
    conn_->incoming_signal.cancel();
  }
  // Makes later sends fail with kErrSessionClosed, although frames already received can still be
  // read.
  conn_->closed = true;
  // An end marker behind the frames still queued: closing the channel would
  // drop them.
  (void)co_await conn_->incoming.async_send(asio::error::eof, Bytes(), kUseAwaitable);
  conn_->incoming_signal.cancel();
}

// Blocks the calling thread while the service's thread does the work; called on the service's
// thread it would hold up the very coroutine it waits for.
Error Session::Send(Bytes plaintext, std::chrono::milliseconds limit) {
  std::future<Error> done = asio::co_spawn(
      conn_->ws.get_executor(),
      [self = shared_from_this(), plaintext = std::move(plaintext)]() mutable -> awaitable<Error> {
        Error err = co_await self->SendFrame(std::move(plaintext));
        co_return err;
      },
      asio::use_future);
  // Giving up does not cancel the send: the frame may still go out after kErrTimedOut is returned.
  if (done.wait_for(limit) != std::future_status::ready) return kErrTimedOut;
  try {
    return done.get();
  } catch (const std::exception&) {
    return kErrSessionClosed;
  }
}

Result<Bytes> Session::Receive(std::chrono::milliseconds limit) {
  // The deadline starts before the hand-over, so time spent waiting for the service's thread
  // counts against `limit`.
  Ctx ctx = Ctx::Background().WithTimeout(limit);
  std::future<Result<Bytes>> done = asio::co_spawn(
      conn_->ws.get_executor(),
      [self = shared_from_this(), ctx]() -> awaitable<Result<Bytes>> {
        Result<Bytes> frame = co_await self->ReceiveFrame(ctx);
        co_return frame;
      },
      asio::use_future);
  // The receive ends by itself at the deadline; the margin covers the hand-over.
  if (done.wait_for(limit + std::chrono::seconds(1)) != std::future_status::ready) {
    return Unexpected(kErrTimedOut);
  }
  try {
    Result<Bytes> frame = done.get();
    // Translates the context's deadline error, so callers see one timeout error whichever of the
    // two waits ran out.
    if (!frame && frame.error().Is(ErrDeadlineExceeded())) return Unexpected(kErrTimedOut);
    return frame;
  } catch (const std::exception&) {
    return Unexpected(kErrSessionClosed);
  }
}

void Session::Close() {
  // Only queues the close and returns; the captured pointer keeps the session alive until it has
  // run.
  asio::post(conn_->ws.get_executor(), [self = shared_from_this()] { self->conn_->CloseNow(); });
}

struct FakeService::Listener {
  explicit Listener(asio::io_context& ioc) : acceptor(ioc) {}
  tcp::acceptor acceptor;
};

// The later initialisers read `options_`, not the moved-from parameter. That relies on `options_`
// being declared before them in the class.
FakeService::FakeService(Options options)
    : options_(std::move(options)),
      log_(options_.log ? options_.log : NoopLogger()),
      hello_fault_(options_.hello_fault),
      chain_fault_(options_.chain_fault) {}

Result<std::unique_ptr<FakeService>> FakeService::Start(Options options) {
  std::unique_ptr<FakeService> service(new FakeService(std::move(options)));
  service->listener_ = std::make_unique<Listener>(service->ioc_);
  tcp::acceptor& acceptor = service->listener_->acceptor;
  error_code ec;
  // Port 0 lets the system choose a free port, which is read back once the socket is bound. Each
  // step below runs only if the one before succeeded, so `ec` keeps the first error.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Unexpected(Errorf("fake service: listen: {}", ec.message()));
  service->port_ = acceptor.local_endpoint().port();
  // Spawned before the thread starts: run() returns at once when the io_context has no work, and
  // the pending accept is what keeps it going.
  asio::co_spawn(service->ioc_, service->AcceptLoop(), LogFailure(service->log_, "accept loop"));
  service->thread_ = std::thread([ioc = &service->ioc_] { ioc->run(); });
  return service;
}

FakeService::~FakeService() {
  std::promise<void> closed;
  // The acceptor and sockets are in use on the service's thread, so they are closed there.
  // Capturing the local `closed` by reference holds because the thread is joined before this
  // function returns.
  asio::post(ioc_, [this, &closed] {
    error_code ignored;
    listener_->acceptor.close(ignored);
    std::lock_guard lock(mu_);
    for (auto& weak : live_) {
      if (auto session = weak.lock()) session->conn_->CloseNow();
    }
    closed.set_value();
  });
  // Bounded, so that a handler blocking the service's thread cannot stall this wait forever.
  closed.get_future().wait_for(std::chrono::seconds(2));
  // Coroutines of on_session handlers may still wait on their own timers;
  // nothing here needs them to finish.
  ioc_.stop();
  thread_.join();
  std::lock_guard lock(mu_);
  ready_.clear();
  live_.clear();
}

Bytes FakeService::Chain(ChainFault fault) {
  // Signing costs more than the rest of the server's handshake, so a chain is
  // made once and reused for a minute, as a real server reuses its leaf.
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  auto it = chains_.find(fault);
  // A chain made at 12:00:00 is returned again at 12:00:45 and replaced at 12:01:01. Each fault
  // has its own entry, so switching faults never yields another fault's chain.
  if (it == chains_.end() || now - it->second.first > std::chrono::minutes(1)) {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    Bytes chain = ca_.Chain(static_key_.pub, fault, static_cast<std::uint64_t>(seconds));
    it = chains_.insert_or_assign(fault, std::make_pair(now, std::move(chain))).first;
  }
  return it->second.second;
}

std::string FakeService::URL() const { return fmt::format("ws://127.0.0.1:{}/ws/chat", port_); }

void FakeService::SetFaults(HelloFault hello, ChainFault chain) {
  // Both values change under one lock and Serve copies them under the same lock, so a connection
  // never sees a mixed pair. A connection past that copy keeps its old faults.
  std::lock_guard lock(mu_);
  hello_fault_ = hello;
  chain_fault_ = chain;
}

Result<std::shared_ptr<Session>> FakeService::NextSession(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate covers sessions queued before the call as well as spurious wake-ups. Sessions
  // come out in the order their handshakes completed.
  if (!cv_.wait_for(lock, limit, [this] { return !ready_.empty(); })) {
    return Unexpected(kErrTimedOut);
  }
  std::shared_ptr<Session> session = std::move(ready_.front());
  ready_.pop_front();
  return session;
}

awaitable<void> FakeService::AcceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await listener_->acceptor.async_accept(kUseAwaitable);
    // Closing the acceptor in the destructor lands here and ends the loop.
    if (ec) co_return;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Session> session(new Session(std::make_unique<Session::Conn>(std::move(socket))));
    {
      std::lock_guard lock(mu_);
      // Drops entries of finished sessions, so the list does not grow with every connection. The
      // pointers are weak so that the list keeps no session alive.
      std::erase_if(live_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
      live_.push_back(session);
    }
    asio::co_spawn(ioc_, Serve(session), LogFailure(log_, "connection"));
  }
}

awaitable<void> FakeService::Serve(std::shared_ptr<Session> session) {
  // Counts this connection as a handshake in progress until the scope or the
  // handshake ends, whichever comes first.
  struct InProgress {
    FakeService* service;
    explicit InProgress(FakeService* s) : service(s) {
      // A plain int is enough because only the service's thread changes it. With two handshakes
      // overlapping, the peak becomes 2 and stays 2 after both end.
      int now = ++service->in_progress_;
      if (now > service->peak_in_progress_.load()) service->peak_in_progress_.store(now);
    }
    void End() {
      // Clearing the pointer makes a second call do nothing, so an early End and the destructor
      // together subtract one only.
      if (service != nullptr) --std::exchange(service, nullptr)->in_progress_;
    }
    ~InProgress() { End(); }
  } in_progress(this);
  Session::Conn& conn = *session->conn_;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_ec, n] =
      co_await http::async_read(conn.ws.next_layer(), buffer, request, kUseAwaitable);
  if (read_ec || !websocket::is_upgrade(request)) {
    ++failed_;
    conn.CloseNow();
    co_return;
  }
  session->target_ = std::string(request.target());
  for (const auto& field : request) {
    session->request_headers_.emplace_back(std::string(field.name_string()),
                                           std::string(field.value()));
  }
  websocket::permessage_deflate deflate;
  deflate.server_enable = true;
  // The frames are Noise ciphertext, which does not compress: the fastest
  // level keeps the service's share of a large answer's time small.
  deflate.compLevel = 1;
  // Has to precede async_accept, since compression is negotiated in the upgrade response.
  conn.ws.set_option(deflate);
  conn.ws.read_message_max(client::socket::kFrameMaxSize);
  auto [accept_ec] = co_await conn.ws.async_accept(request, kUseAwaitable);
  if (accept_ec) {
    ++failed_;
    conn.CloseNow();
    co_return;
  }
  conn.ws.binary(true);

  HelloFault hello_fault;
  ChainFault chain_fault;
  {
    std::lock_guard lock(mu_);
    hello_fault = hello_fault_;
    chain_fault = chain_fault_;
  }
  Error err = co_await Handshake(session, hello_fault, chain_fault);
  // Ended here because this coroutine goes on for as long as the connection is read.
  in_progress.End();
  if (err) {
    log_->Debugf("fake service: handshake ended: {}", err);
    ++failed_;
    conn.CloseNow();
    co_return;
  }
  // Counted before the session is handed over, so a test holding the session already sees it in
  // the total.
  ++completed_;
  if (options_.on_session) {
    // Spawned, not awaited: ReadLoop has to run alongside, or the handler's ReceiveFrame would get
    // no frames.
    asio::co_spawn(ioc_, options_.on_session(session), LogFailure(log_, "session handler"));
  } else {
    std::lock_guard lock(mu_);
    ready_.push_back(session);
    cv_.notify_all();
  }
  co_await session->ReadLoop();
}

// The responder's half of Noise XX, mirroring the client's calls on the same
// symmetric state:
//   <- e                       Authenticate(e_c)
//   -> e, ee, s, es, payload   Authenticate(e_s); Mix(e_s, e_c); Encrypt(s);
//                              Mix(s, e_c); Encrypt(cert chain)
//   <- s, se, payload          Decrypt(s_c); Mix(e_s, s_c); Decrypt(client payload)
awaitable<Error> FakeService::Handshake(std::shared_ptr<Session> session, HelloFault hello_fault,
                                        ChainFault chain_fault) {
  Session::Conn& conn = *session->conn_;
  Result<Bytes> hello_bytes_or = co_await conn.ReadRawFrame();
  if (!hello_bytes_or) co_return Errorf("read client hello: {}", hello_bytes_or.error());
  Bytes hello_bytes = std::move(*hello_bytes_or);
  HandshakeMessage hello;
  // An absent hello or key reads as an empty field, so the size test refuses that too.
  if (!hello.ParseFromArray(hello_bytes.data(), static_cast<int>(hello_bytes.size())) ||
      hello.clienthello().ephemeral().size() != 32) {
    co_return Error::New("bad client hello");
  }
  ByteView client_ephemeral = AsBytes(hello.clienthello().ephemeral());

  client::socket::NoiseHandshake nh;
  nh.Start(AsBytes(client::socket::kNoiseStartPattern), client::socket::kWAConnHeader);
  // From here each call on `nh` must come in the client's order; a step skipped or swapped gives
  // different keys, and decryption fails on one of the sides.
  nh.Authenticate(client_ephemeral);

  if (hello_fault == HelloFault::kNoServerHello) {
    // Stay silent until the client gives up and closes.
    for (;;) {
      Result<Bytes> ignored = co_await conn.ReadRawFrame();
      if (!ignored) co_return Error::New("no server hello, as asked");
    }
  }

  client::keys::KeyPair ephemeral = client::keys::NewKeyPair();
  nh.Authenticate(ephemeral.pub);
  if (Error err = nh.MixSharedSecretIntoKey(ephemeral.priv, client_ephemeral)) co_return err;
  Result<Bytes> encrypted_static_or = nh.Encrypt(static_key_.pub);
  if (!encrypted_static_or) co_return Errorf("encrypt static: {}", encrypted_static_or.error());
  Bytes encrypted_static = std::move(*encrypted_static_or);
  if (Error err = nh.MixSharedSecretIntoKey(static_key_.priv, client_ephemeral)) co_return err;
  Bytes chain = Chain(chain_fault);
  Result<Bytes> encrypted_chain_or = nh.Encrypt(chain);
  if (!encrypted_chain_or) co_return Errorf("encrypt certificate: {}", encrypted_chain_or.error());
  Bytes encrypted_chain = std::move(*encrypted_chain_or);

  HandshakeMessage answer;
  auto* server_hello = answer.mutable_serverhello();
  std::string ephemeral_field(AsString(ephemeral.pub));
  // Only the copy being sent is cut from 32 to 31 bytes; `nh` has already taken in the whole key.
  if (hello_fault == HelloFault::kShortEphemeral) ephemeral_field.pop_back();
  server_hello->set_ephemeral(ephemeral_field);
  if (hello_fault != HelloFault::kMissingStatic) {
    server_hello->set_static_(std::string(AsString(encrypted_static)));
  }
  server_hello->set_payload(std::string(AsString(encrypted_chain)));
  // Sent unsealed, as the transport keys exist only after FinishKeys; the static key and chain
  // inside are already encrypted by `nh`.
  if (Error err = co_await conn.WriteFrame(ToBytes(answer.SerializeAsString()), false)) {
    co_return err;
  }

  Result<Bytes> finish_bytes_or = co_await conn.ReadRawFrame();
  if (!finish_bytes_or) co_return Errorf("read client finish: {}", finish_bytes_or.error());
  Bytes finish_bytes = std::move(*finish_bytes_or);
  HandshakeMessage finish;
  if (!finish.ParseFromArray(finish_bytes.data(), static_cast<int>(finish_bytes.size())) ||
      !finish.has_clientfinish()) {
    co_return Error::New("bad client finish");
  }
  // The static key must be opened first, because the payload's key depends on mixing it in.
  Result<Bytes> client_static_or = nh.Decrypt(AsBytes(finish.clientfinish().static_()));
  if (!client_static_or) co_return Errorf("decrypt client static: {}", client_static_or.error());
  Bytes client_static = std::move(*client_static_or);
  if (client_static.size() != 32) co_return Error::New("client static is not 32 bytes");
  if (Error err = nh.MixSharedSecretIntoKey(ephemeral.priv, client_static)) co_return err;
  Result<Bytes> payload_or = nh.Decrypt(AsBytes(finish.clientfinish().payload()));
  if (!payload_or) co_return Errorf("decrypt client payload: {}", payload_or.error());
  Bytes payload = std::move(*payload_or);
  // Written before Serve publishes the session, which is why its getters need no lock.
  if (!session->payload_.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    co_return Error::New("bad client payload");
  }
  std::copy(client_static.begin(), client_static.end(), session->client_static_.begin());

  // The responder reads with the initiator's write key and writes with its
  // read key.
  Result<client::socket::TransportKeys> keys_or = nh.FinishKeys();
  if (!keys_or) co_return Errorf("finish keys: {}", keys_or.error());
  client::socket::TransportKeys keys = std::move(*keys_or);
  Result<client::gcmutil::AESGCM> write_key_or = client::gcmutil::Prepare(keys.read_key);
  if (!write_key_or) co_return Errorf("write key: {}", write_key_or.error());
  client::gcmutil::AESGCM write_key = std::move(*write_key_or);
  Result<client::gcmutil::AESGCM> read_key_or = client::gcmutil::Prepare(keys.write_key);
  if (!read_key_or) co_return Errorf("read key: {}", read_key_or.error());
  client::gcmutil::AESGCM read_key = std::move(*read_key_or);
  // Both keys are installed only after both were prepared, so a failure above leaves the session
  // without either.
  conn.write_key.emplace(std::move(write_key));
  conn.read_key.emplace(std::move(read_key));
  co_return Error();
}

}  // namespace rw::fakeservice
