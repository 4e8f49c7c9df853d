#ifndef RW_SIDECAR_METRICS_SERVER_H_
#define RW_SIDECAR_METRICS_SERVER_H_

// The metrics endpoint: plain HTTP on the io thread, `GET /metrics` (and
// HEAD) answered with the Prometheus text of the moment, one request per
// connection. It is bounded so that scrapers and strangers cannot slow the
// bots: a few connections at once (more are answered 503 and closed), a
// deadline for reading the request and one for writing the answer, a small
// limit on the request head and no body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::sidecar {

inline constexpr int kMetricsMaxConnections = 8;
inline constexpr std::chrono::seconds kMetricsReadLimit{5};
inline constexpr std::chrono::seconds kMetricsWriteLimit{10};
inline constexpr std::size_t kMetricsHeadLimit = 8 * 1024;

// A listen address "host:port" ("[v6]:port" for IPv6): the host is an IP
// address or "localhost". Errors say what is wrong; a non-loopback address
// is one unless `allow_any`.
struct ListenAddress {
  std::string host;  // an IP address
  std::uint16_t port = 0;
  bool loopback = false;
};
Result<ListenAddress> ParseListenAddress(std::string_view text, bool allow_any);

class MetricsServer {
 public:
  // The exposition text of the moment.
  using Render = std::function<std::string()>;

  // Binds and listens. Errors: "listen on <address>: <reason>".
  static Result<std::shared_ptr<MetricsServer>> Listen(asio::any_io_executor ex, const ListenAddress& address,
                                                       Render render);
  ~MetricsServer();

  // Accepts connections until `self` is closed.
  static awaitable<void> Run(std::shared_ptr<MetricsServer> self);
  // Stops accepting and forgets the renderer (connections still open answer
  // 503); safe to call twice.
  void Close();
  std::uint16_t port() const;

 private:
  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_METRICS_SERVER_H_
