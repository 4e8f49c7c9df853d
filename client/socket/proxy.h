#ifndef RW_CLIENT_SOCKET_PROXY_H_
#define RW_CLIENT_SOCKET_PROXY_H_

// How a client reaches the outside: the proxy of its connections and the
// settings of its dials. Plain values, without Asio: the dial itself is in
// dialer.h.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace rw::client::socket {

// A proxy that outgoing connections go through. http and https proxies are
// asked for a tunnel with CONNECT; socks5 ones speak RFC 1928 (with RFC 1929
// username/password when the URL carries credentials).
struct Proxy {
  enum class Scheme { kHTTP, kHTTPS, kSOCKS5 };
  Scheme scheme = Scheme::kHTTP;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;

  // "scheme://host:port", never with the credentials; safe for logs and errors.
  std::string Redacted() const;
};

// Which of a client's connections a proxy applies to; all false = every one.
struct ProxyScope {
  bool exclude_websocket = false;  // neither the WebSocket nor the pre-login HTTP
  bool pre_login_only = false;     // the pre-login HTTP but not the WebSocket
  bool exclude_media = false;      // not the media HTTP
};

// Parses a proxy address. An empty text means no proxy (nullopt). Schemes
// "http" and "https" select an HTTP proxy (default ports 80 and 443), "socks5" a
// SOCKS5 proxy (default port 1080); any other scheme fails with
// "unsupported proxy scheme" and the scheme in quotes. Parse errors never
// repeat the text, which may hold credentials.
Result<std::optional<Proxy>> ParseProxyAddress(std::string_view text);

// How a client reaches the outside: the proxy (if any), the trust roots for TLS
// and the TCP settings. A plain value: a client keeps one copy per kind of
// connection (pre-login, WebSocket, media) and applies a proxy per ProxyScope.
struct HTTPClient {
  std::optional<Proxy> proxy;
  // PEM file of extra trusted roots, added to the system's. TLS always
  // verifies the chain and the host name.
  std::string ca_file;
  std::chrono::seconds dial_timeout{30};
  std::chrono::seconds keep_alive{30};

  // Applies ParseProxyAddress(text): an empty text removes the proxy. On error
  // nothing changes.
  Error SetProxyAddress(std::string_view text);
};

}  // namespace rw::client::socket

#endif  // RW_CLIENT_SOCKET_PROXY_H_
