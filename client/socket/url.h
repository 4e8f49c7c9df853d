#ifndef RW_CLIENT_SOCKET_URL_H_
#define RW_CLIENT_SOCKET_URL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace rw::client::socket {

// The parts of an absolute URL that dialing needs:
//   scheme "://" [user [":" password] "@"] host [":" port] [path] ["?" query]
// The host may be a bracketed IPv6 literal. User and password are
// percent-decoded. Parse errors never quote the input, because a proxy URL
// carries credentials.
struct URL {
  std::string scheme;  // lower-cased
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string host;    // without brackets
  std::optional<std::uint16_t> port;
  std::string target;  // path and query, "/" when empty

  // host:port as it goes into a CONNECT line or a Host header: IPv6 in brackets.
  static std::string JoinHostPort(std::string_view host, std::uint16_t port);
};

Result<URL> ParseURL(std::string_view text);

}  // namespace rw::client::socket

#endif  // RW_CLIENT_SOCKET_URL_H_
