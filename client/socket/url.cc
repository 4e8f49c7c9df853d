#include "client/socket/url.h"

#include <algorithm>
#include <cctype>

namespace rw::client::socket {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> PercentDecode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    int hi = i + 1 < in.size() ? HexValue(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Unexpected(Error::New("parse url: invalid escape in user info"));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool ValidSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::string URL::JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) {
      return Unexpected(Error::New("parse url: invalid control character or space in URL"));
    }
  }
  URL url;
  std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    return Unexpected(Error::New("parse url: missing scheme"));
  }
  for (std::size_t i = 0; i < colon; ++i) {
    if (!ValidSchemeChar(text[i], i == 0)) {
      return Unexpected(Error::New("parse url: invalid character in scheme"));
    }
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
  }
  std::string_view rest = text.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (std::size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  url.target = tail.empty() || tail[0] == '?' ? "/" + std::string(tail) : std::string(tail);

  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t sep = userinfo.find(':');
    Result<std::string> user = PercentDecode(userinfo.substr(0, sep));
    if (!user) return Unexpected(user.error());
    url.username = std::move(*user);
    if (sep != std::string_view::npos) {
      Result<std::string> pass = PercentDecode(userinfo.substr(sep + 1));
      if (!pass) return Unexpected(pass.error());
      url.password = std::move(*pass);
    }
  }

  std::string_view port_text;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Unexpected(Error::New("parse url: missing ']' in host"));
    }
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Unexpected(Error::New("parse url: invalid host"));
      port_text = after.substr(1);
      if (port_text.empty()) return Unexpected(Error::New("parse url: empty port"));
    }
  } else {
    std::size_t sep = authority.rfind(':');
    url.host = std::string(authority.substr(0, sep));
    if (sep != std::string_view::npos) {
      port_text = authority.substr(sep + 1);
      if (port_text.empty()) return Unexpected(Error::New("parse url: empty port"));
    }
    if (url.host.find_first_of("[]") != std::string::npos) {
      return Unexpected(Error::New("parse url: invalid host"));
    }
  }
  if (url.host.empty()) return Unexpected(Error::New("parse url: missing host"));
  if (!port_text.empty()) {
    unsigned value = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return Unexpected(Error::New("parse url: invalid port"));
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return Unexpected(Error::New("parse url: invalid port"));
    }
    if (value == 0) return Unexpected(Error::New("parse url: invalid port"));
    url.port = static_cast<std::uint16_t>(value);
  }
  return url;
}

}  // namespace rw::client::socket
