/*
 * Sends HTTP/1.1 requests and passes each finished connection on to a later request for the same
 * scheme, host and port. Do() parses the URL, asks TakeIdle() for a kept connection or dials a new
 * one, writes the request, reads the whole answer, then gives the connection to PutIdle() or
 * closes it. The idle map and its count are shared between requests and must change together.
 * TakeIdle() and PutIdle() do not suspend, so on the single-threaded executor each finishes before
 * another request sees the map.
 */
#include "client/socket/http_client.h"

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

#include "client/socket/task.h"
#include "client/socket/url.h"
#include "common/bytes.h"

namespace rw::client::socket {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using BytesBody = http::vector_body<std::uint8_t>;

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads b for as long as a lasts. The casts
  // matter too: std::tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool Idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

// An error of the connection itself (worth a retry) as opposed to an answer
// that is not HTTP or is too large.
bool IsNetworkError(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return true;
  // What is left in Beast's HTTP category describes the bytes of the answer, such as a bad version
  // or too large a header, so Do() reports it as kErrHTTPProtocol.
  if (ec.category() == error_code(http::error::end_of_stream).category()) {
    return false;
  }
  return true;  // system, TLS and EOF errors
}

}  // namespace

struct HTTPTransport::Conn {
  explicit Conn(Stream s) : stream(std::move(s)) {}
  Stream stream;
  // Stays with the stream because a read may take in bytes beyond the end of one answer.
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};
};

const std::string* HTTPResponse::Header(std::string_view name) const {
  for (const HTTPHeader& h : headers) {
    // The pointer refers into `headers`, so it is valid only while the response lives and its
    // headers are unchanged.
    if (EqualFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

HTTPTransport::HTTPTransport(asio::any_io_executor executor, HTTPClient settings)
    : HTTPTransport(std::move(executor), std::move(settings), Limits{}) {}

HTTPTransport::HTTPTransport(asio::any_io_executor executor, HTTPClient settings, Limits limits)
    : executor_(std::move(executor)), settings_(std::move(settings)), limits_(limits) {}

HTTPTransport::~HTTPTransport() { CloseIdle(); }

// Reaches only connections in the map. One that a running Do() has taken is owned by that
// coroutine and stays open.
void HTTPTransport::CloseIdle() {
  for (auto& [key, conns] : idle_) {
    for (auto& conn : conns) conn->stream.Close();
  }
  idle_.clear();
  idle_count_ = 0;
}

std::size_t HTTPTransport::idle_connections() const { return idle_count_; }

std::unique_ptr<HTTPTransport::Conn> HTTPTransport::TakeIdle(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  std::unique_ptr<Conn> found;
  const Clock::time_point now = Clock::now();
  // Takes from the back, the connection used last. The list is ordered by idle time, so if the
  // newest has passed the timeout the older ones have too, and the loop closes them all and
  // returns null.
  while (!it->second.empty() && !found) {
    std::unique_ptr<Conn> conn = std::move(it->second.back());
    it->second.pop_back();
    --idle_count_;
    if (now - conn->idle_since < limits_.idle_timeout) {
      found = std::move(conn);
    } else {
      conn->stream.Close();
    }
  }
  if (it->second.empty()) idle_.erase(it);
  return found;
}

void HTTPTransport::PutIdle(const std::string& key, std::unique_ptr<Conn> conn) {
  auto& conns = idle_[key];
  // The per-host bound comes first, so a full host drops its own connection and does not push out
  // another host's. This return can leave an empty list under the key.
  if (conns.size() >= limits_.max_idle_per_host || limits_.max_idle_total == 0) {
    conn->stream.Close();
    return;
  }
  if (idle_count_ >= limits_.max_idle_total) {
    // Make room by closing the oldest idle connection of any host.
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      // Empty lists remain after a refused or evicted connection; front() on one would be
      // undefined.
      if (it->second.empty()) continue;
      if (oldest == idle_.end() ||
          it->second.front()->idle_since < oldest->second.front()->idle_since) {
        oldest = it;
      }
    }
    if (oldest != idle_.end()) {
      oldest->second.front()->stream.Close();
      oldest->second.erase(oldest->second.begin());
      --idle_count_;
    }
  }
  conn->idle_since = Clock::now();
  conn->buffer.clear();
  // The eviction above may have shortened this same list, but the new connection still goes last,
  // which keeps each list sorted by idle_since.
  idle_[key].push_back(std::move(conn));
  ++idle_count_;
}

// The parameters are taken by value so that they live in the coroutine frame across every
// suspension.
awaitable<Result<HTTPResponse>> HTTPTransport::Do(Ctx ctx, HTTPRequest request) {
  Result<URL> url = ParseURL(request.url);
  if (!url) co_return Unexpected(Errorf("{}: {}", request.method, url.error()));
  const bool tls = url->scheme == "https";
  if (!tls && url->scheme != "http") {
    co_return Unexpected(
        Errorf("{}: unsupported url scheme {}", request.method, Quote(url->scheme)));
  }
  const std::uint16_t port = url->port.value_or(tls ? 443 : 80);
  // Host header and texts: the port only when the URL named one.
  const std::string authority = url->port ? URL::JoinHostPort(url->host, port)
                                : url->host.find(':') != std::string::npos ? "[" + url->host + "]"
                                                                           : url->host;
  const std::string key = url->scheme + "://" + URL::JoinHostPort(url->host, port);
  // The query may carry credentials (an upload's auth token): never in texts.
  const std::string path = url->target.substr(0, url->target.find('?'));
  const std::string name =
      fmt::format("{} {}://{}{}", request.method, url->scheme, authority, path);
  auto fail = [&](const Error& cause, std::string_view step, std::string_view reason) {
    return Unexpected(Error::WithCauses(fmt::format("{}: {}: {}", name, step, reason), {cause}));
  };

  http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) {
    co_return Unexpected(Errorf("{}: unknown method", name));
  }
  http::request<BytesBody> req{verb, url->target, 11};
  req.set(http::field::host, authority);
  for (const HTTPHeader& h : request.headers) req.insert(h.name, h.value);
  // Must be read before the move below empties the body.
  const bool has_body = !request.body.empty();
  req.body() = std::move(request.body);
  req.prepare_payload();
  req.keep_alive(true);
  const std::size_t body_limit = request.max_response_body.value_or(limits_.max_response_body);

  // Runs at most twice. Only the first pass may take an idle connection, and only a reused
  // connection leads to `continue`, so the second pass dials and returns its result whatever it
  // is.
  for (int attempt = 0;; ++attempt) {
    if (Error err = ctx.Err()) co_return Unexpected(Errorf("{}: {}", name, err));
    std::unique_ptr<Conn> conn = attempt == 0 ? TakeIdle(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      Result<Stream> stream = co_await Dial(ctx, settings_, url->host, port, tls);
      // Failed dials count as well.
      ++dials_;
      if (!stream) {
        // A dial cut short by ctx also returns an error; asking ctx first reports the cancellation
        // or deadline and not a network failure.
        if (Error err = ctx.Err()) co_return Unexpected(Errorf("{}: {}", name, err));
        co_return Unexpected(Error::WithCauses(fmt::format("{}: {}", name, stream.error().Text()),
                                               {stream.error(), kErrHTTPNetwork}));
      }
      conn = std::make_unique<Conn>(std::move(*stream));
    }

    Watchdog watchdog(executor_, ctx);
    // Closing the stream makes a pending write or read complete with an error, which is how a wait
    // ends with ctx. The raw pointer needs `conn` to stay in place until Disarm().
    watchdog.Arm([raw = conn.get()] { raw->stream.Close(); });
    auto [write_ec, written] = co_await http::async_write(conn->stream, req, kUseAwaitable);
    if (write_ec || ctx.Err()) {
      conn->stream.Close();
      if (Error err = ctx.Err()) co_return Unexpected(Errorf("{}: {}", name, err));
      if (reused) continue;  // the server closed it while idle; nothing was answered
      co_return fail(kErrHTTPNetwork, "write request", write_ec.message());
    }

    // A parser handles a single message, so each attempt gets its own.
    http::response_parser<BytesBody> parser;
    parser.body_limit(body_limit);
    parser.header_limit(static_cast<std::uint32_t>(limits_.max_response_header));
    // An answer to HEAD may carry a Content-Length with no body after it; without this the read
    // would wait for bytes that never come.
    if (verb == http::verb::head) parser.skip(true);
    auto [read_ec, read] =
        co_await http::async_read(conn->stream, conn->buffer, parser, kUseAwaitable);
    watchdog.Disarm();
    if (read_ec || ctx.Err()) {
      conn->stream.Close();
      if (Error err = ctx.Err()) co_return Unexpected(Errorf("{}: {}", name, err));
      if (read_ec == http::error::body_limit) {
        co_return fail(kErrHTTPBodyTooLarge, "read response",
                       fmt::format("more than {} bytes", body_limit));
      }
      // With no byte of the answer seen, the server probably dropped the idle connection. A POST
      // with a body is still not repeated here, since the server may have acted on it already.
      if (reused && !parser.got_some() && (!has_body || Idempotent(request.method))) continue;
      if (IsNetworkError(read_ec))
        co_return fail(kErrHTTPNetwork, "read response", read_ec.message());
      co_return fail(kErrHTTPProtocol, "read response", read_ec.message());
    }

    http::response<BytesBody> res = parser.release();
    HTTPResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& field : res.base()) {
      out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    // Bytes left in the buffer belong to no request, and the next one would take them for its own
    // answer.
    const bool reusable = res.keep_alive() && conn->buffer.size() == 0;
    out.body = std::move(res.body());
    if (reusable) {
      PutIdle(key, std::move(conn));
    } else {
      conn->stream.Close();
    }
    co_return out;
  }
}

}  // namespace rw::client::socket
