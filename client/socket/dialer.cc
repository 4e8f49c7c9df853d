/*
 * Opens a byte stream to a host, directly or through a proxy. A TCP connection goes to the first
 * hop; for an HTTPS proxy it is wrapped in TLS, then the proxy is asked for a tunnel by CONNECT or
 * SOCKS5, and TLS to the target itself comes last. Each layer is a Stream around the one below, so
 * the layers can be nested. A watchdog closes the socket when the context ends, which makes the
 * pending operation fail, so errors are reported with the context's own error first.
 */
#include "client/socket/dialer.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <map>
#include <mutex>

#include "client/socket/task.h"
#include "client/socket/url.h"
#include "common/bytes.h"

namespace rw::client::socket {

namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;

// The context's error when it ended (that is what aborted the operation),
// else the operation's own.
Error StepError(std::string_view step, const Ctx& ctx, const error_code& ec) {
  // Callers also come here with a clear `ec` when just the context has ended, so this test has to
  // come first.
  if (Error err = ctx.Err()) return Errorf("{}: {}", step, err);
  // Compared by value and told without the category's virtual message: with
  // no descriptor left, even a sanitizer's check of a virtual call fails.
  if (ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE)) {
    return Errorf("{}: {}: {}", step, kErrNoDescriptors, std::strerror(ec.value()));
  }
  return Errorf("{}: {}", step, ec.message());
}

class TcpImpl final : public Stream::Impl {
 public:
  explicit TcpImpl(tcp::socket socket) : socket_(std::move(socket)) {}
  Stream::executor_type Executor() override { return socket_.get_executor(); }
  void ReadSome(Stream::MutableBuffers buffers, Stream::ReadHandler handler) override {
    socket_.async_read_some(buffers, std::move(handler));
  }
  void WriteSome(Stream::ConstBuffers buffers, Stream::ReadHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }
  // Closing makes pending reads and writes complete with an error, which is how a watchdog ends
  // them. The error codes are ignored because the socket may be unconnected or closed already.
  void Close() override {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
};

// Works over any Stream, another TLS one included, as needed for a TLS target behind an HTTPS
// proxy.
class TlsImpl final : public Stream::Impl {
 public:
  // `context_` must stay declared before `tls_`: members are initialized in that order, and `tls_`
  // reads the member after the parameter has been moved into it.
  TlsImpl(std::shared_ptr<ssl::context> context, Stream inner)
      : context_(std::move(context)), tls_(std::move(inner), *context_) {}
  Stream::executor_type Executor() override { return tls_.get_executor(); }
  void ReadSome(Stream::MutableBuffers buffers, Stream::ReadHandler handler) override {
    tls_.async_read_some(buffers, std::move(handler));
  }
  void WriteSome(Stream::ConstBuffers buffers, Stream::ReadHandler handler) override {
    tls_.async_write_some(buffers, std::move(handler));
  }
  // No close_notify: closing the socket underneath is what every caller wants
  // (a WebSocket has already said goodbye in its own close frame).
  void Close() override { tls_.next_layer().Close(); }
  ssl::stream<Stream>& tls() { return tls_; }

 private:
  std::shared_ptr<ssl::context> context_;  // outlives the stream that uses it
  ssl::stream<Stream> tls_;
};

// Small writes go out at once whatever the period is; a period of zero or less leaves keep-alive
// as the system has it. With 30 seconds, probing starts after 30 idle seconds and repeats every
// 30. Failures are ignored, as the connection works without these options.
void SetKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (period.count() <= 0) return;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int secs = static_cast<int>(period.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
}

// The dial timeout covers name resolution and connecting together. The TLS and proxy steps that
// follow are bounded by the caller's context alone.
awaitable<Result<tcp::socket>> ConnectTCP(Ctx ctx, const HTTPClient& client, std::string host,
                                          std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  const std::string address = URL::JoinHostPort(host, port);
  const std::string step = "dial tcp " + address;
  Ctx dial_ctx = ctx.WithTimeout(client.dial_timeout);
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  Watchdog watchdog(executor, dial_ctx);
  // Both are stopped because either step may be the one waiting. The callback refers to locals
  // declared before the watchdog, which are therefore destroyed after it.
  watchdog.Arm([&resolver, &socket] {
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  });
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), kUseAwaitable);
  // The context is checked even when resolving succeeded: opening the socket below would otherwise
  // undo the watchdog's close and carry on after the deadline.
  if (resolve_ec || dial_ctx.Err()) co_return Unexpected(StepError(step, dial_ctx, resolve_ec));
  // Opened here so that running out of descriptors is told as such: asio's
  // connect over a list of endpoints reports a socket it could not open as
  // "operation canceled". It closes and reopens the socket per endpoint,
  // which gets the same descriptor back.
  if (!endpoints.empty()) {
    error_code open_ec;
    socket.open(endpoints.begin()->endpoint().protocol(), open_ec);
    if (open_ec) co_return Unexpected(StepError(step, dial_ctx, open_ec));
  }
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kUseAwaitable);
  watchdog.Disarm();
  // The context may have ended just as the connect succeeded, and the watchdog may then have
  // closed this socket.
  if (connect_ec || dial_ctx.Err()) co_return Unexpected(StepError(step, dial_ctx, connect_ec));
  SetKeepAlive(socket, client.keep_alive);
  co_return std::move(socket);
}

// Decides how a certificate is matched. An IPv6 address in brackets does not parse and counts as a
// name.
bool IsIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// A client TLS context that trusts the system's roots and those of `ca_file`.
Result<std::shared_ptr<ssl::context>> NewTLSContext(const std::string& ca_file) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return Unexpected(Errorf("load system roots: {}", ec.message()));
  if (!ca_file.empty()) {
    context->load_verify_file(ca_file, ec);
    if (ec) return Unexpected(Errorf("load CA file: {}", ec.message()));
  }
  // OpenSSL clients do not verify by default; with this, a chain that leads to no known root fails
  // the handshake. The next line also turns away servers that offer nothing newer than TLS 1.1.
  context->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  return context;
}

// One context per set of roots, shared by every connection of every client:
// the trust store is parsed once instead of per dial, and a connection costs
// only its own session state. A CA file is known by its path and its stat
// data, so a file replaced in place is read again; in practice there are one
// or two contexts for the life of the process.
Result<std::shared_ptr<ssl::context>> SharedTLSContext(const std::string& ca_file) {
  std::string key = ca_file;
  if (struct stat st {}; !ca_file.empty() && ::stat(ca_file.c_str(), &st) == 0) {
    // The modification time is put in nanoseconds, so 5 s and 7 ns give 5000000007, and two writes
    // within one second can still differ. When stat fails, the key is the bare path and loading
    // the file reports the error.
    key += fmt::format("\n{}:{}:{}:{}", st.st_dev, st.st_ino, st.st_size,
                       st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  }
  static std::mutex mu;  // dials may come from the pool as well as the io thread
  static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
  // Held while a new context is loaded too, so simultaneous first dials with the same roots parse
  // them once and the others wait.
  std::lock_guard lock(mu);
  if (auto it = contexts.find(key); it != contexts.end()) return it->second;
  Result<std::shared_ptr<ssl::context>> context = NewTLSContext(ca_file);
  // A failure is not kept, so the next dial tries the file again.
  if (context) contexts.emplace(std::move(key), *context);
  return context;
}

// Takes over `inner`, which is destroyed with the TLS layer on failure. `host` must name the peer
// of this very layer: the proxy for the outer one, the target for the inner one.
awaitable<Result<Stream>> StartTLS(Ctx ctx, Stream inner, std::string host,
                                   std::string ca_file) {
  auto executor = co_await asio::this_coro::executor;
  const std::string step = "tls handshake with " + host;
  Result<std::shared_ptr<ssl::context>> shared = SharedTLSContext(ca_file);
  if (!shared) co_return Unexpected(Errorf("{}: {}", step, shared.error()));
  std::shared_ptr<ssl::context> context = std::move(*shared);

  auto impl = std::make_unique<TlsImpl>(context, std::move(inner));
  // OpenSSL checks the name during chain verification, so a mismatch comes
  // back as "hostname mismatch" in the verify result.
  SSL* ssl_handle = impl->tls().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  // An address is compared with the IP entries of the certificate and sent without SNI, which
  // admits only host names. All of this must be set before the handshake, which does the checking.
  if (IsIPLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      co_return Unexpected(Errorf("{}: bad IP address", step));
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl_handle, host.c_str()) != 1) {
      co_return Unexpected(Errorf("{}: bad host name", step));
    }
  }

  Watchdog watchdog(executor, ctx);
  // The raw pointer is good only until `impl` is moved or freed, so Disarm has to come before the
  // return that hands `impl` on.
  watchdog.Arm([raw = impl.get()] { raw->Close(); });
  auto [handshake_ec] =
      co_await impl->tls().async_handshake(ssl::stream_base::client, kUseAwaitable);
  watchdog.Disarm();
  if (handshake_ec || ctx.Err()) {
    if (Error err = ctx.Err()) co_return Unexpected(Errorf("{}: {}", step, err));
    std::string text = handshake_ec.message();
    // The handshake's own message says little more than that verification failed; the verify
    // result adds the reason, such as an expired certificate.
    long verify = SSL_get_verify_result(impl->tls().native_handle());
    if (verify != X509_V_OK) {
      text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    }
    co_return Unexpected(Errorf("{}: {}", step, text));
  }
  co_return Stream(std::move(impl));
}

// Has no watchdog of its own: the caller must have one armed on `stream`, or the end of the
// context goes unnoticed until the write completes.
awaitable<Error> WriteAll(Ctx ctx, Stream& stream, std::string_view step, ByteView data) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data.data(), data.size()),
                                            kUseAwaitable);
  if (ec || ctx.Err()) co_return StepError(step, ctx, ec);
  co_return Error();
}

// Returns all `n` bytes or an error; a peer that closes early gives an error, not a short result.
// It relies on the caller's watchdog as WriteAll does.
awaitable<Result<Bytes>> ReadExactly(Ctx ctx, Stream& stream, std::string_view step,
                                     std::size_t n) {
  Bytes out(n);
  auto [ec, got] = co_await asio::async_read(stream, asio::buffer(out), kUseAwaitable);
  if (ec || ctx.Err()) co_return Unexpected(StepError(step, ctx, ec));
  co_return out;
}

// CONNECT host:port HTTP/1.1 → "HTTP/1.1 200 ...\r\n...\r\n\r\n". The answer is
// read a byte at a time so nothing of the tunnel behind it is consumed.
awaitable<Error> HTTPConnect(Ctx ctx, Stream& stream, const Proxy& proxy,
                             const std::string& target) {
  const std::string step = "proxy connect via " + proxy.Redacted();
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.username) {
    std::string credentials = *proxy.username + ":" + proxy.password.value_or("");
    std::string encoded = Base64Encode(AsBytes(credentials));
    request += "Proxy-Authorization: Basic " + encoded + "\r\n";
    SecureWipe(credentials.data(), credentials.size());
    SecureWipe(encoded.data(), encoded.size());
  }
  request += "\r\n";
  Error err = co_await WriteAll(ctx, stream, step, AsBytes(request));
  // The request holds the encoded credentials as well. It is wiped before `err` is looked at, so
  // this happens after a failed write too.
  SecureWipe(request.data(), request.size());
  if (err) co_return err;

  constexpr std::size_t kMaxHead = 16 * 1024;
  std::string head;
  // The size test comes first because `head.size() - 4` would wrap around on a shorter string.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    // Bounds the memory a proxy can make this loop use. An answer of exactly 16384 bytes that ends
    // in the blank line still passes, as the loop stops before this test.
    if (head.size() >= kMaxHead) co_return Errorf("{}: answer header too long", step);
    char c = 0;
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&c, 1), kUseAwaitable);
    if (ec || ctx.Err()) co_return StepError(step, ctx, ec);
    head.push_back(c);
  }
  Result<int> status = ParseConnectStatus(head);
  if (!status) co_return Errorf("{}: {}", step, status.error());
  if (*status != 200) co_return Errorf("{}: proxy answered with status {}", step, *status);
  co_return Error();
}

// Covers failures only: the caller handles 0, success, before it asks for a text.
std::string_view SOCKSReplyText(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

// Agrees on a method, logs in if the proxy chooses that, then asks for the connection. On success
// the whole reply has been read, and the next byte on `stream` belongs to the tunnel.
awaitable<Error> SOCKS5Connect(Ctx ctx, Stream& stream, const Proxy& proxy,
                               const std::string& host, std::uint16_t port) {
  const std::string step = "socks5 connect via " + proxy.Redacted();
  const bool with_auth = proxy.username.has_value();
  // Version, number of methods, then the methods: 0 is no authentication, 2 is username and
  // password. The latter is offered only when there is a username.
  Bytes greeting = with_auth ? Bytes{5, 2, 0x00, 0x02} : Bytes{5, 1, 0x00};
  if (Error err = co_await WriteAll(ctx, stream, step, greeting)) co_return err;
  Result<Bytes> choice = co_await ReadExactly(ctx, stream, step, 2);
  if (!choice) co_return choice.error();
  if ((*choice)[0] != 5) co_return Errorf("{}: unexpected protocol version {}", step, (*choice)[0]);
  // A proxy that picks method 2 without having been offered it ends in the "no acceptable" branch,
  // as does its refusal 0xff.
  if ((*choice)[1] == 0x02 && with_auth) {
    // RFC 1929: VER=1 ULEN UNAME PLEN PASSWD → VER STATUS.
    const std::string& user = *proxy.username;
    std::string pass = proxy.password.value_or("");
    // Each length travels in one byte, and a cast would turn 256 into 0. An empty password is
    // allowed and is sent with length 0.
    if (user.empty() || user.size() > 255 || pass.size() > 255) {
      co_return Errorf("{}: username or password too long or empty", step);
    }
    // User "ab" with password "c" gives 01 02 61 62 01 63.
    Bytes auth{1, static_cast<std::uint8_t>(user.size())};
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<std::uint8_t>(pass.size()));
    auth.insert(auth.end(), pass.begin(), pass.end());
    Error err = co_await WriteAll(ctx, stream, step, auth);
    SecureWipe(auth.data(), auth.size());
    SecureWipe(pass.data(), pass.size());
    if (err) co_return err;
    Result<Bytes> status = co_await ReadExactly(ctx, stream, step, 2);
  if (!status) co_return status.error();
    if ((*status)[1] != 0) co_return Errorf("{}: username/password authentication failed", step);
  } else if ((*choice)[1] != 0x00) {
    co_return Errorf("{}: no acceptable authentication methods", step);
  }

  // VER CMD=CONNECT RSV ATYP DST.ADDR DST.PORT
  Bytes request{5, 1, 0};
  error_code ec;
  // Literal addresses are sent in binary as type 1 or 4. Anything else goes as a name, type 3, and
  // is left to the proxy to resolve.
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v4()) {
    request.push_back(1);
    auto b = ip.to_v4().to_bytes();
    request.insert(request.end(), b.begin(), b.end());
  } else if (!ec && ip.is_v6()) {
    request.push_back(4);
    auto b = ip.to_v6().to_bytes();
    request.insert(request.end(), b.begin(), b.end());
  } else {
    if (host.empty() || host.size() > 255) co_return Errorf("{}: host name too long", step);
    request.push_back(3);
    request.push_back(static_cast<std::uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  }
  // High byte first: port 443 goes out as 01 bb.
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port));
  if (Error err = co_await WriteAll(ctx, stream, step, request)) co_return err;

  // VER REP RSV ATYP BND.ADDR BND.PORT
  Result<Bytes> reply = co_await ReadExactly(ctx, stream, step, 4);
  if (!reply) co_return reply.error();
  if ((*reply)[0] != 5) co_return Errorf("{}: unexpected protocol version {}", step, (*reply)[0]);
  if ((*reply)[1] != 0) {
    co_return Errorf("{}: {} ({})", step, SOCKSReplyText((*reply)[1]), int{(*reply)[1]});
  }
  // The bound address is not used but must be read to its end, or its bytes would be taken for the
  // tunnel's first data. The 2 is the port; a 9-byte name, its length byte already read, leaves
  // 11.
  std::size_t rest = 0;
  switch ((*reply)[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
      Result<Bytes> len = co_await ReadExactly(ctx, stream, step, 1);
  if (!len) co_return len.error();
      rest = std::size_t{(*len)[0]} + 2;
      break;
    }
    default: co_return Errorf("{}: unknown address type {}", step, int{(*reply)[3]});
  }
  Result<Bytes> bound = co_await ReadExactly(ctx, stream, step, rest);
  if (!bound) co_return bound.error();
  co_return Error();
}

}  // namespace

Result<int> ParseConnectStatus(std::string_view head) {
  // "HTTP/1.x SP 3DIGIT [SP reason] CRLF"
  if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || head[8] != ' ') {
    return Unexpected(Error::New("malformed answer to CONNECT"));
  }
  int code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return Unexpected(Error::New("malformed answer to CONNECT"));
    code = code * 10 + (head[i] - '0');
  }
  // Rejects a longer number such as "2000", while a line that ends right after the three digits is
  // accepted.
  if (head.size() > 12 && head[12] != ' ' && head[12] != '\r') {
    return Unexpected(Error::New("malformed answer to CONNECT"));
  }
  return code;
}

awaitable<Result<Stream>> Dial(Ctx ctx, HTTPClient client, std::string host, std::uint16_t port,
                               bool tls) {
  auto executor = co_await asio::this_coro::executor;
  if (Error err = ctx.Err()) co_return Unexpected(err);
  const std::string target = URL::JoinHostPort(host, port);
  // Refers into `client`, which the coroutine holds by value, so it stays valid across every
  // suspension.
  const std::optional<Proxy>& proxy = client.proxy;

  // With a proxy only the proxy's name is resolved here; the target's goes to the proxy as given.
  std::string first_host = proxy ? proxy->host : host;
  std::uint16_t first_port = proxy ? proxy->port : port;
  Result<tcp::socket> socket = co_await ConnectTCP(ctx, client, first_host, first_port);
  if (!socket) {
    if (proxy) co_return Unexpected(Errorf("connect to proxy {}: {}", proxy->Redacted(), socket.error()));
    co_return Unexpected(socket.error());
  }
  Stream stream(std::make_unique<TcpImpl>(std::move(*socket)));

  if (proxy) {
    if (proxy->scheme == Proxy::Scheme::kHTTPS) {
      Result<Stream> wrapped = co_await StartTLS(ctx, std::move(stream), proxy->host, client.ca_file);
      if (!wrapped) co_return Unexpected(Errorf("connect to proxy {}: {}", proxy->Redacted(), wrapped.error()));
      stream = std::move(*wrapped);
    }
    Watchdog watchdog(executor, ctx);
    // Guards the whole proxy exchange, whose helpers have no watchdog. It is armed only once
    // `stream` has its final layer for this stage, and disarmed before `stream` is moved into the
    // target's TLS.
    watchdog.Arm([&stream] { stream.Close(); });
    // No `?:` around co_await: g++ 12 destroys the result twice.
    Error err;
    if (proxy->scheme == Proxy::Scheme::kSOCKS5) {
      err = co_await SOCKS5Connect(ctx, stream, *proxy, host, port);
    } else {
      err = co_await HTTPConnect(ctx, stream, *proxy, target);
    }
    watchdog.Disarm();
    if (err) co_return Unexpected(err);
  }
  // Runs inside the tunnel, with the certificate checked against the target's name, so a proxy
  // passes on only encrypted data.
  if (tls) {
    Result<Stream> wrapped = co_await StartTLS(ctx, std::move(stream), host, client.ca_file);
    if (!wrapped) co_return Unexpected(wrapped.error());
    stream = std::move(*wrapped);
  }
  co_return std::move(stream);
}

// Loads the file into a context that is dropped at once; the shared ones stay untouched, and a
// later dial reads the file for itself. An empty path is not skipped here as it is in
// NewTLSContext.
Error CheckCAFile(const std::string& path) {
  error_code ec;
  ssl::context context(ssl::context::tls_client);
  context.load_verify_file(path, ec);
  if (ec) return Errorf("load CA file {}: {}", path, ec.message());
  return {};
}

}  // namespace rw::client::socket
