#include "client/socket/url.h"

#include <gtest/gtest.h>

namespace rw::client::socket {
namespace {

TEST(URL, Parse) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;  // 0 = absent
    const char* target;
    const char* user;  // nullptr = absent
    const char* pass;
  };
  const Case cases[] = {
      {"wss://web.example.net/ws/chat", "wss", "web.example.net", 0, "/ws/chat", nullptr, nullptr},
      {"ws://127.0.0.1:8080", "ws", "127.0.0.1", 8080, "/", nullptr, nullptr},
      {"WS://host?x=1", "ws", "host", 0, "/?x=1", nullptr, nullptr},
      {"http://[::1]:3128", "http", "::1", 3128, "/", nullptr, nullptr},
      {"socks5://user:p%40ss%3Aw@proxy:1080", "socks5", "proxy", 1080, "/", "user", "p@ss:w"},
      {"http://user@proxy", "http", "proxy", 0, "/", "user", nullptr},
      {"http://u:@proxy", "http", "proxy", 0, "/", "u", ""},
      {"wss://h/p#frag", "wss", "h", 0, "/p", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<URL> url = ParseURL(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port.value_or(0), c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->username.has_value(), c.user != nullptr);
    if (c.user) {
      EXPECT_EQ(*url->username, c.user);
    }
    EXPECT_EQ(url->password.has_value(), c.pass != nullptr);
    if (c.pass) {
      EXPECT_EQ(*url->password, c.pass);
    }
  }
}

TEST(URL, RejectsMalformedWithoutEchoingInput) {
  for (const char* text : {"", "no-scheme", "://host", "http://", "http://host:", "http://host:99999",
                           "http://host:0", "http://host:12a", "http://[::1", "http://[::1]x",
                           "http://us er:secret@host", "http://u:%zz@host", "1http://host",
                           "http://a]b"}) {
    SCOPED_TRACE(text);
    Result<URL> url = ParseURL(text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().Text().find("secret"), std::string::npos);
  }
}

TEST(URL, JoinHostPort) {
  EXPECT_EQ(URL::JoinHostPort("example.net", 443), "example.net:443");
  EXPECT_EQ(URL::JoinHostPort("::1", 80), "[::1]:80");
}

}  // namespace
}  // namespace rw::client::socket
