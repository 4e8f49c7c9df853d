#ifndef RW_CLIENT_SOCKET_HTTP_CLIENT_H_
#define RW_CLIENT_SOCKET_HTTP_CLIENT_H_

// HTTP/1.1 requests over Dial(): proxies, the shared TLS context and the extra
// CA file of an HTTPClient apply to every request. Beast stays in the .cc.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/socket/dialer.h"
#include "common/async.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client::socket {

// Cause of every failure of the connection itself: name lookup, connect,
// proxy, TLS, a write, a read, a body cut short. Callers retry on it.
inline const Error kErrHTTPNetwork = Error::New("network error");
// The answer's body would pass the request's limit; the connection is dropped.
inline const Error kErrHTTPBodyTooLarge = Error::New("http response body too large");
// The answer is not HTTP/1.x (bad status line, header too large, ...).
inline const Error kErrHTTPProtocol = Error::New("malformed http response");

struct HTTPHeader {
  std::string name;
  std::string value;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  std::vector<HTTPHeader> headers;
  Bytes body;  // sent with its exact Content-Length when not empty
  // Largest body accepted in the answer; the transport's default when unset.
  std::optional<std::size_t> max_response_body;
};

struct HTTPResponse {
  int status = 0;
  std::vector<HTTPHeader> headers;
  Bytes body;
  // The first header of that name (compared without case); null when absent.
  const std::string* Header(std::string_view name) const;
};

// A client's HTTP transport: sends requests and keeps answered connections
// open for reuse, per scheme, host and port, within a bound. Settings (proxy,
// CA file, timeouts) are those of the HTTPClient it was made with.
//
// Lives on one single-threaded executor (the io thread): Do() must be awaited
// there, and the transport must outlive its requests. Not thread-safe.
class HTTPTransport {
 public:
  struct Limits {
    std::size_t max_idle_total = 128;
    std::size_t max_idle_per_host = 32;
    // An idle connection older than this is closed instead of reused.
    std::chrono::seconds idle_timeout{90};
    std::size_t max_response_body = 256 * 1024 * 1024;
    std::size_t max_response_header = 64 * 1024;
  };

  HTTPTransport(asio::any_io_executor executor, HTTPClient settings);
  HTTPTransport(asio::any_io_executor executor, HTTPClient settings, Limits limits);
  ~HTTPTransport();
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  // Sends `request` and reads the whole answer into memory. Any status is a
  // success here; redirects are not followed. A connection taken from the
  // idle set that fails before the first byte of the answer is replaced by a
  // fresh one once, for requests without a body or with an idempotent method.
  // Every wait ends with ctx. Errors (texts "<METHOD> <url without query>:
  // <step>: <reason>"): ctx.Err(), kErrHTTPNetwork, kErrHTTPBodyTooLarge,
  // kErrHTTPProtocol, "unsupported url scheme %q" and URL parse errors.
  awaitable<Result<HTTPResponse>> Do(Ctx ctx, HTTPRequest request);

  // Closes every idle connection.
  void CloseIdle();
  std::size_t idle_connections() const;
  // Connections opened so far (for tests of the reuse).
  std::size_t dials() const { return dials_; }
  const HTTPClient& settings() const { return settings_; }

 private:
  struct Conn;
  std::unique_ptr<Conn> TakeIdle(const std::string& key);
  void PutIdle(const std::string& key, std::unique_ptr<Conn> conn);

  asio::any_io_executor executor_;
  HTTPClient settings_;
  Limits limits_;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;  // newest last
  std::size_t idle_count_ = 0;
  std::size_t dials_ = 0;
};

}  // namespace rw::client::socket

#endif  // RW_CLIENT_SOCKET_HTTP_CLIENT_H_
