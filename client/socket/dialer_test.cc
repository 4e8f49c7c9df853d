#include "client/socket/dialer.h"

#include <gtest/gtest.h>

namespace rw::client::socket {
namespace {

TEST(ParseProxyAddress, Table) {
  struct Case {
    const char* text;
    const char* error;  // nullptr = parses
    Proxy::Scheme scheme;
    const char* host;
    int port;
    const char* user;
    const char* pass;
    const char* redacted;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", nullptr, Proxy::Scheme::kHTTP, "proxy.example", 3128, nullptr,
       nullptr, "http://proxy.example:3128"},
      {"https://u:p%40ss@proxy.example", nullptr, Proxy::Scheme::kHTTPS, "proxy.example", 443, "u",
       "p@ss", "https://proxy.example:443"},
      {"socks5://user:secret@10.0.0.1", nullptr, Proxy::Scheme::kSOCKS5, "10.0.0.1", 1080, "user",
       "secret", "socks5://10.0.0.1:1080"},
      {"SOCKS5://[::1]:9050", nullptr, Proxy::Scheme::kSOCKS5, "::1", 9050, nullptr, nullptr,
       "socks5://[::1]:9050"},
      {"http://h", nullptr, Proxy::Scheme::kHTTP, "h", 80, nullptr, nullptr, "http://h:80"},
      {"ftp://user:secret@host", "unsupported proxy scheme \"ftp\"", {}, "", 0, nullptr, nullptr, ""},
      {"socks4://host", "unsupported proxy scheme \"socks4\"", {}, "", 0, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::optional<Proxy>> parsed = ParseProxyAddress(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    ASSERT_TRUE(parsed->has_value());
    const Proxy& p = **parsed;
    EXPECT_EQ(p.scheme, c.scheme);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.username.has_value(), c.user != nullptr);
    if (c.user) {
      EXPECT_EQ(*p.username, c.user);
    }
    if (c.pass) {
      EXPECT_EQ(*p.password, c.pass);
    }
    EXPECT_EQ(p.Redacted(), c.redacted);
  }
}

TEST(ParseProxyAddress, EmptyRemovesAndErrorsKeep) {
  HTTPClient client;
  ASSERT_FALSE(client.SetProxyAddress("socks5://127.0.0.1:1080"));
  ASSERT_TRUE(client.proxy.has_value());
  // A bad address leaves the previous setting alone, and never echoes secrets.
  Error err = client.SetProxyAddress("http://user:secret@host:notaport");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
  EXPECT_TRUE(client.proxy.has_value());
  ASSERT_FALSE(client.SetProxyAddress(""));
  EXPECT_FALSE(client.proxy.has_value());
}

TEST(ParseConnectStatus, Table) {
  struct Case {
    const char* head;
    int status;  // -1 = malformed
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
      {"HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\n", 200},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 407},
      {"HTTP/1.1 200\r\n\r\n", 200},
      {"HTTP/2 200\r\n\r\n", -1},
      {"HTTP/1.1 20x OK\r\n\r\n", -1},
      {"HTTP/1.1 2000 OK\r\n\r\n", -1},
      {"SSH-2.0-OpenSSH\r\n\r\n", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Result<int> status = ParseConnectStatus(c.head);
    if (c.status < 0) {
      EXPECT_FALSE(status.has_value());
    } else {
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, c.status);
    }
  }
}

}  // namespace
}  // namespace rw::client::socket
