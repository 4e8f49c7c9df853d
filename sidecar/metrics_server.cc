/*
 * Parses a listen address and serves the metrics text over HTTP with Asio and Beast coroutines.
 * Listen builds a bound acceptor, Run accepts sockets and spawns a Serve coroutine for those it
 * admits, and Serve reads one request head, has Route build the answer, writes it and ends. Run
 * and Serve hold a shared_ptr to the server, which keeps their state alive. The connection count,
 * closed flag and renderer have no lock, so Run, Serve and Close must not run in parallel.
 */
#include "sidecar/metrics_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <charconv>

#include "common/bytes.h"

namespace rw::sidecar {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Splits the text into host and port, checks the port, then the host, and last whether the address
// is loopback. In "[x]:80" the "]:" is at index 2, giving "x" and "80". Without brackets the last
// colon splits, so a bare IPv6 address leaves colons in the host and gets its own error.
Result<ListenAddress> ParseListenAddress(std::string_view text, bool allow_any) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return Unexpected(Error::New("want [address]:port"));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Unexpected(Error::New("want host:port"));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Unexpected(Error::New("an IPv6 address goes in brackets: [address]:port"));
    }
  }
  unsigned value = 0;
  // from_chars stops quietly at the first non-digit, so "80x" is caught only by comparing `end`.
  // Port 0 passes; the system then picks a port, which port() reports.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Unexpected(Errorf("want a port number from 0 to 65535, not {}", Quote(port)));
  }
  ListenAddress out{.host = std::string(host), .port = static_cast<std::uint16_t>(value)};
  // make_address reads numeric addresses only and resolves no names, so this one name is replaced
  // first.
  if (host == "localhost") out.host = "127.0.0.1";
  boost::system::error_code parse_ec;
  asio::ip::address address = asio::ip::make_address(out.host, parse_ec);
  if (parse_ec) return Unexpected(Errorf("want an IP address or localhost, not {}", Quote(host)));
  out.loopback = address.is_loopback();
  if (!out.loopback && !allow_any) {
    return Unexpected(Error::New(
        "not a loopback address: the metrics would be open to the network; add --metrics-listen-any "
        "to allow it"));
  }
  return out;
}

struct MetricsServer::Impl {
  explicit Impl(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  Render render;
  // Sockets being handled, including those that only get a 503. Run adds one before spawning Serve
  // and the completion handler takes it off.
  int connections = 0;
  bool closed = false;

  static awaitable<void> Serve(std::shared_ptr<MetricsServer> self, tcp::socket socket);
};

namespace {

using Response = http::response<http::string_body>;

Response Answer(unsigned version, http::status status, std::string body) {
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  // Sets the content length from the body, so it has to follow the body's assignment.
  res.prepare_payload();
  return res;
}

// The answer to one request head.
Response Route(const http::request<http::empty_body>& req, const MetricsServer::Render& render) {
  std::string_view target(req.target().data(), req.target().size());
  // Without a '?' find gives npos and substr keeps the whole target; "/metrics?x=1" is cut to
  // "/metrics".
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics") return Answer(req.version(), http::status::not_found, "not found\n");
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Response res = Answer(req.version(), http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  // Close empties the renderer, so a request read after that ends here instead of calling an empty
  // function, which would throw.
  if (!render) return Answer(req.version(), http::status::service_unavailable, "shutting down\n");
  Response res = Answer(req.version(), http::status::ok, render());
  res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  // HEAD: the length of what GET would send, without the body.
  if (req.method() == http::verb::head) {
    // The length must be taken before the body is cleared, or HEAD would announce 0.
    res.content_length(res.body().size());
    res.body().clear();
  }
  return res;
}

// The status of a request that could not be read, or none when nothing
// should be answered (the peer left or the deadline passed).
std::optional<http::status> ReadFailure(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit || ec == http::error::unexpected_body) return http::status::payload_too_large;
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    return std::nullopt;
  }
  // What remains, such as a malformed request line, is the client's mistake.
  return http::status::bad_request;
}

}  // namespace

awaitable<void> MetricsServer::Impl::Serve(std::shared_ptr<MetricsServer> self, tcp::socket socket) {
  Impl& impl = *self->impl_;
  beast::tcp_stream stream(std::move(socket));
  Response res;
  // Run has already counted this connection: with the limit at 8, the ninth sees 9 and is refused
  // without its request being read.
  if (impl.connections > kMetricsMaxConnections) {
    res = Answer(11, http::status::service_unavailable, "too many connections\n");
  } else {
    beast::flat_buffer buffer(kMetricsHeadLimit);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMetricsHeadLimit);
    parser.body_limit(0);
    // One deadline covers the whole read, however slowly the bytes trickle in. The write sets a
    // fresh one below, replacing this.
    stream.expires_after(kMetricsReadLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseAwaitable);
    if (ec) {
      std::optional<http::status> status = ReadFailure(ec);
      if (!status) co_return;
      res = Answer(11, *status, std::string(http::obsolete_reason(*status)) + "\n");
    } else {
      res = Route(parser.get(), impl.render);
    }
  }
  stream.expires_after(kMetricsWriteLimit);
  (void)co_await http::async_write(stream, res, kUseAwaitable);
  boost::system::error_code ignored;
  // Tells the peer that the answer is complete; the socket itself closes when `stream` goes out of
  // scope.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MetricsServer::~MetricsServer() = default;

Result<std::shared_ptr<MetricsServer>> MetricsServer::Listen(asio::any_io_executor ex,
                                                             const ListenAddress& address, Render render) {
  auto impl = std::make_unique<Impl>(ex);
  impl->render = std::move(render);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(address.host, ec), address.port);
  // Reads `ec` at the time of the call, so it must be called before another step overwrites the
  // code.
  auto fail = [&](std::string_view what) {
    return Unexpected(Errorf("listen on {}:{}: {}: {}", address.host, address.port, what, ec.message()));
  };
  if (ec) return fail("address");
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("open");
  // A failure here does not stop the setup, as bind sets `ec` anew.
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  impl->acceptor.listen(kMetricsMaxConnections, ec);
  if (ec) return fail("listen");
  return std::shared_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

awaitable<void> MetricsServer::Run(std::shared_ptr<MetricsServer> self) {
  Impl& impl = *self->impl_;
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor.async_accept(kUseAwaitable);
    // Covers a socket accepted just as Close ran: it is dropped without being served.
    if (impl.closed) co_return;
    if (ec) {
      // Out of descriptors, for one: wait a moment instead of spinning.
      if (ec == asio::error::operation_aborted) co_return;
      asio::steady_timer pause(impl.acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kUseAwaitable);
      continue;
    }
    // Past twice the limit a connection is dropped unanswered; up to it the
    // extra ones get a quick 503.
    if (impl.connections >= 2 * kMetricsMaxConnections) continue;
    ++impl.connections;
    // The handler runs whether Serve returns or throws, so the count comes back down either way.
    // Its copy of `self` keeps the server alive until then.
    asio::co_spawn(impl.acceptor.get_executor(), Impl::Serve(self, std::move(socket)),
                   [self](std::exception_ptr) { --self->impl_->connections; });
  }
}

// Closing the acceptor ends a pending accept, which lets Run return. Serve coroutines under way
// are not cancelled; their own deadlines bound them.
void MetricsServer::Close() {
  impl_->closed = true;
  impl_->render = nullptr;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

// Gives the port really bound, which differs from the requested one when that was 0. Once the
// acceptor is closed the lookup fails and the result is 0.
std::uint16_t MetricsServer::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace rw::sidecar
