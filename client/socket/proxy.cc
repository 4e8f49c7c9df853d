#include "client/socket/proxy.h"

#include "client/socket/url.h"
#include "common/bytes.h"

namespace rw::client::socket {

std::string Proxy::Redacted() const {
  std::string_view scheme_text = scheme == Scheme::kHTTP    ? "http"
                                 : scheme == Scheme::kHTTPS ? "https"
                                                            : "socks5";
  return std::string(scheme_text) + "://" + URL::JoinHostPort(host, port);
}

Result<std::optional<Proxy>> ParseProxyAddress(std::string_view text) {
  if (text.empty()) return std::optional<Proxy>();
  Result<URL> url = ParseURL(text);
  if (!url) return Unexpected(url.error());
  Proxy proxy;
  if (url->scheme == "http") {
    proxy.scheme = Proxy::Scheme::kHTTP;
    proxy.port = url->port.value_or(80);
  } else if (url->scheme == "https") {
    proxy.scheme = Proxy::Scheme::kHTTPS;
    proxy.port = url->port.value_or(443);
  } else if (url->scheme == "socks5") {
    proxy.scheme = Proxy::Scheme::kSOCKS5;
    proxy.port = url->port.value_or(1080);
  } else {
    return Unexpected(Errorf("unsupported proxy scheme {}", Quote(url->scheme)));
  }
  proxy.host = std::move(url->host);
  proxy.username = std::move(url->username);
  proxy.password = std::move(url->password);
  return std::optional<Proxy>(std::move(proxy));
}

Error HTTPClient::SetProxyAddress(std::string_view text) {
  Result<std::optional<Proxy>> parsed = ParseProxyAddress(text);
  if (!parsed) return parsed.error();
  proxy = std::move(*parsed);
  return {};
}

}  // namespace rw::client::socket
