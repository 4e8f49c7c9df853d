// The frame socket against real peers: Python's websockets server (with
// per-message deflate), tinyproxy for HTTP CONNECT, microsocks for SOCKS5, and
// TLS with a test CA made by the openssl command.

#include "client/socket/frame_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <random>

#include "client/socket/peers.h"

namespace rw::client::socket {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::PeerProcess;
using testing::RunAsync;
using testing::TempDir;

#define CO_ASSERT_TRUE(cond)                          \
  if (!(cond)) {                                      \
    ADD_FAILURE() << "assertion failed: " << #cond;   \
    co_return;                                        \
  }

std::unique_ptr<PeerProcess> StartWsPeer(std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {testing::PythonPath(), testing::PeersDir() + "/ws_peer.py",
                                   "--lifetime", "60"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Result<std::unique_ptr<PeerProcess>> peer = PeerProcess::Start(argv, true);
  EXPECT_TRUE(peer.has_value()) << (peer ? "" : peer.error().Text());
  return peer ? std::move(*peer) : nullptr;
}

std::string WsURL(int port, std::string host = "127.0.0.1") {
  return "ws://" + host + ":" + std::to_string(port) + "/ws/chat";
}

awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUseAwaitable);
}

// Polls `cond` for up to 5 s.
awaitable<bool> Eventually(std::function<bool()> cond) {
  for (int i = 0; i < 500 && !cond(); ++i) co_await Sleep(10ms);
  co_return cond();
}

awaitable<Result<std::string>> Exchange(FrameSocket& fs, std::string command) {
  if (Error err = co_await fs.SendFrame(Ctx::Background(), ToBytes(command))) {
    co_return Unexpected(err);
  }
  Result<Bytes> frame = co_await fs.ReceiveFrame(Ctx::Background().WithTimeout(10s));
  if (!frame) co_return Unexpected(frame.error());
  co_return std::string(AsString(*frame));
}

awaitable<boost::json::object> Stats(FrameSocket& fs) {
  Result<std::string> text = co_await Exchange(fs, "stats");
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Text());
  if (!text) co_return boost::json::object();
  co_return boost::json::parse(*text).as_object();
}

std::shared_ptr<FrameSocket> NewSocket(asio::any_io_executor ex, std::string url,
                                       HTTPClient http = {}, HTTPHeaders headers = {},
                                       std::shared_ptr<Logger> log = nullptr) {
  FrameSocket::Options options;
  options.url = std::move(url);
  options.http_client = std::move(http);
  options.http_headers = std::move(headers);
  return FrameSocket::New(ex, std::move(options), std::move(log));
}

class FrameSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = StartWsPeer();
    ASSERT_NE(peer_, nullptr);
  }
  void TearDown() override { peer_.reset(); }
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(FrameSocketTest, SendsHeaderOnceLengthPrefixesRequestHeadersAndOffersDeflate) {
  RunAsync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto fs = NewSocket(ex, WsURL(peer_->port()), {},
                        {{"Origin", "https://web.example"}, {"X-Extra", "one"}});
    Error err = co_await fs->Connect(Ctx::Background());
    CO_ASSERT_TRUE(!err);
    EXPECT_TRUE(fs->IsConnected());
    EXPECT_EQ((co_await Exchange(*fs, "echo:hello")).value_or("?"), "hello");
    EXPECT_EQ((co_await Exchange(*fs, "echo:")).value_or("?"), "");
    boost::json::object stats = co_await Stats(*fs);
    // The header went in front of the first frame only: had it been repeated,
    // the peer would have read it as the start of a frame length.
    EXPECT_EQ(stats["header_ok"], true);
    EXPECT_EQ(boost::json::serialize(stats["frame_lengths"]), "[10,5,5]");
    EXPECT_EQ(stats["request_headers"].as_object()["Origin"], "https://web.example");
    EXPECT_EQ(stats["request_headers"].as_object()["X-Extra"], "one");
    auto& ext = stats["extensions"].as_array();
    CO_ASSERT_TRUE(ext.size() == 1);
    EXPECT_EQ(ext[0].as_object()["name"], "permessage-deflate");
    EXPECT_EQ(ext[0].as_object()["remote_no_context_takeover"], false);
    EXPECT_EQ(ext[0].as_object()["local_no_context_takeover"], false);
    fs->Close(1000);
  });
}

// The same incompressible block sent three times: with the compression state
// kept across messages, the second and third copies shrink to back-references,
// and the echoes only decode if our inflater kept its state too.
TEST_F(FrameSocketTest, DeflateKeepsContextAcrossMessagesBothWays) {
  RunAsync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto fs = NewSocket(ex, WsURL(peer_->port()));
    CO_ASSERT_TRUE(!(co_await fs->Connect(Ctx::Background())));
    std::mt19937 rng(7);
    std::string block(1500, '\0');
    for (char& c : block) c = static_cast<char>('a' + rng() % 26);
    std::vector<std::int64_t> sizes;
    std::int64_t before = (co_await Stats(*fs))["wire_bytes"].as_int64();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ((co_await Exchange(*fs, "echo:" + block)).value_or("?"), block);
      std::int64_t after = (co_await Stats(*fs))["wire_bytes"].as_int64();
      sizes.push_back(after - before);
      before = (co_await Stats(*fs))["wire_bytes"].as_int64();
    }
    EXPECT_GT(sizes[0], 900);  // 1500 letters compress to about 900 bytes at best
    EXPECT_LT(sizes[1], 200) << "second copy was not compressed against the first";
    EXPECT_LT(sizes[2], 200);
    fs->Close(1000);
  });
}

// Asked for a 1 KiB window, the peer compresses with it, and our inflate
// window, sized from its answer, reads messages many times that size and
// back-references across messages.
TEST_F(FrameSocketTest, ASmallerServerWindowIsAskedForAndFollowed) {
  RunAsync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FrameSocket::Options options;
    options.url = WsURL(peer_->port());
    options.server_window_bits = 10;
    auto fs = FrameSocket::New(ex, std::move(options));
    CO_ASSERT_TRUE(!(co_await fs->Connect(Ctx::Background())));
    boost::json::object stats = co_await Stats(*fs);
    auto& ext = stats["extensions"].as_array();
    CO_ASSERT_TRUE(ext.size() == 1);
    EXPECT_EQ(ext[0].as_object()["local_max_window_bits"], 10);
    std::mt19937 rng(11);
    std::string pattern(300, '\0');
    for (char& c : pattern) c = static_cast<char>('a' + rng() % 26);
    for (int i = 0; i < 3; ++i) {
      std::string message;
      for (int k = 0; k < 20; ++k) message += pattern + static_cast<char>('A' + (k + i) % 26);
      EXPECT_EQ((co_await Exchange(*fs, "echo:" + message)).value_or("?"), message);
    }
    fs->Close(1000);
  });
}

TEST_F(FrameSocketTest, ScriptedMessagesAreReassembled) {
  RunAsync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto log = std::make_shared<CaptureLogger>();
    auto fs = NewSocket(ex, WsURL(peer_->port()), {}, {}, log);
    CO_ASSERT_TRUE(!(co_await fs->Connect(Ctx::Background())));
    auto send = [&](std::string cmd) -> awaitable<void> {
      Error err = co_await fs->SendFrame(Ctx::Background(), ToBytes(cmd));
      EXPECT_FALSE(err) << err.Text();
    };
    auto next = [&]() -> awaitable<std::string> {
      Result<Bytes> f = co_await fs->ReceiveFrame(Ctx::Background().WithTimeout(10s));
      EXPECT_TRUE(f.has_value());
      if (!f) co_return std::string("<none>");
      co_return std::string(AsString(*f));
    };
    // Two frames in one message: "one", "two".
    const Bytes two_frames{0, 0, 3, 'o', 'n', 'e', 0, 0, 3, 't', 'w', 'o'};
    co_await send("raw:" + HexEncode(two_frames));
    {
      std::string frame1 = co_await next();
      EXPECT_EQ(frame1, "one");
    }
    {
      std::string frame2 = co_await next();
      EXPECT_EQ(frame2, "two");
    }
    // One frame "abcdef" over three messages, its length split 1 + 2.
    co_await send(std::string("raw:00"));
    const Bytes length_rest{0, 6, 'a', 'b'};
    co_await send("raw:" + HexEncode(length_rest));
    const std::string cdef = "raw:" + HexEncode(AsBytes("cdef"));
    co_await send(cdef);
    {
      std::string frame3 = co_await next();
      EXPECT_EQ(frame3, "abcdef");
    }
    // A zero-length frame, then a text message that is ignored.
    co_await send(std::string("raw:000000"));
    {
      std::string frame4 = co_await next();
      EXPECT_EQ(frame4, "");
    }
    co_await send(std::string("text:ignored"));
    EXPECT_EQ((co_await Exchange(*fs, "echo:still up")).value_or("?"), "still up");
    int partial = 0, unexpected = 0;
    for (const std::string& line : log->Lines()) {
      partial += line == "Received partial header (report if this happens often)";
      unexpected += line == "Got unexpected websocket message type 1";
    }
    EXPECT_EQ(partial, 1);
    EXPECT_EQ(unexpected, 1);
    fs->Close(1000);
  });
}

TEST_F(FrameSocketTest, FrameSizeLimit) {
  RunAsync(
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto fs = NewSocket(ex, WsURL(peer_->port()));
        CO_ASSERT_TRUE(!(co_await fs->Connect(Ctx::Background())));
        Error err = co_await fs->SendFrame(Ctx::Background(), Bytes(kFrameMaxSize));
        EXPECT_TRUE(err.Is(kErrFrameTooLarge));
        EXPECT_EQ(err.Text(), "frame too large (got 16777216 bytes, max 16777216 bytes)");
        Bytes largest(kFrameMaxSize - 1, 'z');
        err = co_await fs->SendFrame(Ctx::Background(), largest);
        EXPECT_FALSE(err) << err.Text();
        Result<Bytes> answer = co_await fs->ReceiveFrame(Ctx::Background().WithTimeout(30s));
        CO_ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(AsString(*answer), "unknown command");
        boost::json::object stats = co_await Stats(*fs);
        EXPECT_EQ(stats["frame_lengths"].as_array()[0], 16777215);
        fs->Close(1000);
      },
      60s);
}

TEST_F(FrameSocketTest, CloseReportsWhoClosedOnce) {
  struct Case {
    const char* name;
    std::string command;  // sent to the peer; empty = close locally
    int local_code;
    bool remote;
  };
  const Case cases[] = {
      {"peer closes with a code", "close:1000", 0, true},
      {"peer drops the connection", "drop", 0, true},
      {"peer sends a message over the read limit", "big:16777217", 0, true},
      {"local close with a code", "", 1000, false},
      {"local close at once", "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto fs = NewSocket(ex, WsURL(peer_->port()));
      int calls = 0;
      bool remote = false;
      fs->SetOnDisconnect([&](Ctx, bool r) {
        ++calls;
        remote = r;
      });
      CO_ASSERT_TRUE(!(co_await fs->Connect(Ctx::Background())));
      Ctx own = fs->Context();
      if (c.command.empty()) {
        fs->Close(c.local_code);
        fs->Close(c.local_code);
      } else {
        EXPECT_FALSE(co_await fs->SendFrame(Ctx::Background(), ToBytes(c.command)));
      }
      EXPECT_TRUE(co_await Eventually([&] { return calls > 0; }));
      co_await Sleep(50ms);
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(remote, c.remote);
      EXPECT_FALSE(fs->IsConnected());
      EXPECT_TRUE(own.Err());
      EXPECT_TRUE((co_await fs->SendFrame(Ctx::Background(), ToBytes("x"))).Is(kErrSocketClosed));
      Result<Bytes> frame = co_await fs->ReceiveFrame(Ctx::Background());
      EXPECT_TRUE(!frame && frame.error().Is(kErrSocketClosed));
    });
  }
}

TEST_F(FrameSocketTest, MisuseErrors) {
  RunAsync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto fs = NewSocket(ex, WsURL(peer_->port()));
    EXPECT_TRUE((co_await fs->SendFrame(Ctx::Background(), ToBytes("x"))).Is(kErrSocketClosed));
    fs->Close(1000);  // nothing to close: no effect
    CO_ASSERT_TRUE(!(co_await fs->Connect(Ctx::Background())));
    EXPECT_TRUE((co_await fs->Connect(Ctx::Background())).Is(kErrSocketAlreadyOpen));
    // A caller that gives up waiting gets its context's error.
    Ctx cancelled = Ctx::Background().WithCancel();
    cancelled.Cancel();
    EXPECT_TRUE((co_await fs->SendFrame(cancelled, ToBytes("echo:x"))).Is(ErrCanceled()));
    Result<Bytes> none = co_await fs->ReceiveFrame(Ctx::Background().WithTimeout(50ms));
    EXPECT_TRUE(!none && none.error().Is(ErrDeadlineExceeded()));
    fs->Close(0);
  });
}

TEST(FrameSocketDial, HTTPStatusIsCarried) {
  auto peer = StartWsPeer({"--status", "403"});
  ASSERT_NE(peer, nullptr);
  RunAsync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto fs = NewSocket(ex, WsURL(peer->port()));
    Error err = co_await fs->Connect(Ctx::Background());
    EXPECT_TRUE(err.Is(kErrDialWebSocket)) << err.Text();
    const ErrWithStatusCode* status = err.As<ErrWithStatusCode>();
    CO_ASSERT_TRUE(status != nullptr);
    EXPECT_EQ(status->status_code, 403);
    EXPECT_FALSE(fs->IsConnected());
    EXPECT_TRUE(fs->Context().Err());
  });
}

TEST(FrameSocketDial, UnansweredUpgradeEndsWithTheContext) {
  // A listening socket that never accepts: TCP connects, the upgrade never
  // gets an answer.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  RunAsync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto fs = NewSocket(ex, WsURL(ntohs(addr.sin_port)));
    Error err = co_await fs->Connect(Ctx::Background().WithTimeout(300ms));
    EXPECT_TRUE(err.Is(kErrDialWebSocket)) << err.Text();
    EXPECT_TRUE(err.Is(ErrDeadlineExceeded())) << err.Text();
    EXPECT_EQ(err.As<ErrWithStatusCode>(), nullptr);
  });
  ::close(fd);
}

TEST(FrameSocketDial, BadURLs) {
  RunAsync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const char* url : {"http://127.0.0.1:1/", "not a url", "ws://127.0.0.1:1/"}) {
      auto fs = NewSocket(ex, url);
      Error err = co_await fs->Connect(Ctx::Background());
      EXPECT_TRUE(err.Is(kErrDialWebSocket)) << url;
    }
  });
}

// --- TLS ---------------------------------------------------------------------

class FrameSocketTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<testing::TestPKI> pki = testing::MakeTestPKI(dir_);
    ASSERT_TRUE(pki.has_value()) << pki.error().Text();
    pki_ = *pki;
  }
  TempDir dir_;
  testing::TestPKI pki_;
};

TEST_F(FrameSocketTLSTest, VerifiesChainAndHostName) {
  struct Case {
    const char* name;
    std::string cert, key;
    std::string host;
    bool with_ca;
    bool ok;
    const char* reason;  // part of the error text
  };
  const Case cases[] = {
      {"test CA, localhost", pki_.localhost_cert, pki_.localhost_key, "localhost", true, true, ""},
      {"test CA, IP address", pki_.localhost_cert, pki_.localhost_key, "127.0.0.1", true, true, ""},
      {"system roots only", pki_.localhost_cert, pki_.localhost_key, "localhost", false, false,
       "unable to get local issuer certificate"},
      {"certificate for another host", pki_.other_cert, pki_.other_key, "localhost", true, false,
       "hostname mismatch"},
      {"unknown CA", pki_.rogue_cert, pki_.rogue_key, "localhost", true, false,
       "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = StartWsPeer({"--tls", c.cert, c.key});
    ASSERT_NE(peer, nullptr);
    RunAsync([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      HTTPClient http;
      if (c.with_ca) http.ca_file = pki_.ca_cert;
      auto fs = NewSocket(ex, "wss://" + c.host + ":" + std::to_string(peer->port()) + "/ws/chat",
                          http);
      Error err = co_await fs->Connect(Ctx::Background());
      if (c.ok) {
        CO_ASSERT_TRUE(!err);
        EXPECT_EQ((co_await Exchange(*fs, "echo:over tls")).value_or("?"), "over tls");
        fs->Close(1000);
      } else {
        EXPECT_TRUE(err.Is(kErrDialWebSocket));
        EXPECT_NE(err.Text().find(c.reason), std::string::npos) << err.Text();
      }
    });
  }
}

// --- Proxies -------------------------------------------------------------------

class FrameSocketProxyTest : public FrameSocketTest {
 protected:
  void StartTinyproxy(const std::string& basic_auth = "") {
    int port = testing::FreePort();
    std::ofstream conf(dir_.File("tinyproxy.conf"));
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\n"
         << "Allow 127.0.0.1\nConnectPort " << peer_->port() << "\nLogLevel Critical\n";
    if (!basic_auth.empty()) conf << "BasicAuth " << basic_auth << "\n";
    conf.close();
    auto proxy = PeerProcess::Start(
        {testing::RequireProgram("/usr/bin/tinyproxy"), "-d", "-c", dir_.File("tinyproxy.conf")},
        false, port);
    ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
    http_proxy_ = std::move(*proxy);
  }
  void StartTLSRelay() {
    if (pki_.ca_cert.empty()) {
      Result<testing::TestPKI> pki = testing::MakeTestPKI(dir_);
      ASSERT_TRUE(pki.has_value()) << pki.error().Text();
      pki_ = *pki;
    }
    auto relay = PeerProcess::Start({testing::PythonPath(), testing::PeersDir() + "/tls_relay.py",
                                     "--cert", pki_.localhost_cert, "--key", pki_.localhost_key,
                                     "--to", std::to_string(http_proxy_->port()), "--lifetime",
                                     "60"},
                                    true);
    ASSERT_TRUE(relay.has_value()) << relay.error().Text();
    tls_relay_ = std::move(*relay);
  }
  void StartMicrosocks(bool with_auth) {
    int port = testing::FreePort();
    std::vector<std::string> argv = {testing::RequireProgram("/usr/bin/microsocks"), "-i",
                                     "127.0.0.1", "-p", std::to_string(port)};
    if (with_auth) argv.insert(argv.end(), {"-u", "sockuser", "-P", "s0cks-secret"});
    auto proxy = PeerProcess::Start(argv, false, port);
    ASSERT_TRUE(proxy.has_value()) << proxy.error().Text();
    socks_proxy_ = std::move(*proxy);
  }
  void TearDown() override {
    socks_proxy_.reset();
    tls_relay_.reset();
    http_proxy_.reset();
    FrameSocketTest::TearDown();
  }

  // Dials the peer through `proxy_url`; checks an echo on success and that no
  // error text or log line shows `secret`.
  void RunThrough(const std::string& proxy_url, bool want_ok, const std::string& secret,
                  const std::string& want_in_error = "", bool wss = false,
                  const std::string& host = "127.0.0.1") {
    RunAsync([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      HTTPClient http;
      http.ca_file = pki_.ca_cert;
      Error set = http.SetProxyAddress(proxy_url);
      CO_ASSERT_TRUE(!set);
      auto log = std::make_shared<CaptureLogger>();
      std::string url = WsURL(peer_->port(), host);
      if (wss) url = "wss://" + host + ":" + std::to_string(peer_->port()) + "/ws/chat";
      auto fs = NewSocket(ex, url, http, {}, log);
      Error err = co_await fs->Connect(Ctx::Background().WithTimeout(15s));
      if (want_ok) {
        CO_ASSERT_TRUE(!err);
        EXPECT_EQ((co_await Exchange(*fs, "echo:proxied")).value_or("?"), "proxied");
        fs->Close(1000);
      } else {
        EXPECT_TRUE(err.Is(kErrDialWebSocket));
        EXPECT_NE(err.Text().find(want_in_error), std::string::npos) << err.Text();
      }
      if (!secret.empty()) {
        EXPECT_EQ(err.Text().find(secret), std::string::npos) << err.Text();
        for (const std::string& line : log->Lines()) {
          EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
      }
    });
  }

  TempDir dir_;
  testing::TestPKI pki_;
  std::unique_ptr<PeerProcess> http_proxy_, tls_relay_, socks_proxy_;
};

TEST_F(FrameSocketProxyTest, HTTPConnect) {
  StartTinyproxy();
  std::string proxy = "http://127.0.0.1:" + std::to_string(http_proxy_->port());
  RunThrough(proxy, true, "");
  // The proxy really is in the path: it refuses ports it was not told to allow.
  RunAsync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    HTTPClient http;
    CO_ASSERT_TRUE(!http.SetProxyAddress(proxy));
    auto fs = NewSocket(ex, WsURL(peer_->port() == 1 ? 2 : 1), http);
    Error err = co_await fs->Connect(Ctx::Background().WithTimeout(15s));
    EXPECT_NE(err.Text().find("proxy answered with status 403"), std::string::npos) << err.Text();
  });
}

TEST_F(FrameSocketProxyTest, HTTPConnectWithCredentials) {
  StartTinyproxy("proxyuser pr0xy-secret");
  std::string hostport = "127.0.0.1:" + std::to_string(http_proxy_->port());
  RunThrough("http://proxyuser:pr0xy-secret@" + hostport, true, "pr0xy-secret");
  RunThrough("http://proxyuser:wrong-secret@" + hostport, false, "wrong-secret",
             "proxy answered with status 40");
  RunThrough("http://" + hostport, false, "", "proxy answered with status 40");
}

TEST_F(FrameSocketProxyTest, HTTPSProxyCarriesWsAndWss) {
  StartTinyproxy("proxyuser pr0xy-secret");
  StartTLSRelay();
  std::string proxy = "https://proxyuser:pr0xy-secret@localhost:" + std::to_string(tls_relay_->port());
  RunThrough(proxy, true, "pr0xy-secret");
  // wss through an https proxy: TLS inside the proxy's TLS tunnel.
  peer_.reset();
  peer_ = StartWsPeer({"--tls", pki_.localhost_cert, pki_.localhost_key});
  ASSERT_NE(peer_, nullptr);
  // The proxy only allows the old peer's port; restart it for the new one.
  http_proxy_.reset();
  tls_relay_.reset();
  StartTinyproxy("proxyuser pr0xy-secret");
  StartTLSRelay();
  proxy = "https://proxyuser:pr0xy-secret@localhost:" + std::to_string(tls_relay_->port());
  RunThrough(proxy, true, "pr0xy-secret", "", /*wss=*/true);
}

TEST_F(FrameSocketProxyTest, SOCKS5) {
  StartMicrosocks(false);
  std::string proxy = "socks5://127.0.0.1:" + std::to_string(socks_proxy_->port());
  RunThrough(proxy, true, "");
  // A host name goes to the proxy unresolved (address type 3).
  RunThrough(proxy, true, "", "", false, "localhost");
}

TEST_F(FrameSocketProxyTest, SOCKS5WithCredentials) {
  StartMicrosocks(true);
  std::string hostport = "127.0.0.1:" + std::to_string(socks_proxy_->port());
  RunThrough("socks5://sockuser:s0cks-secret@" + hostport, true, "s0cks-secret");
  RunThrough("socks5://sockuser:wrong-secret@" + hostport, false, "wrong-secret",
             "username/password authentication failed");
  RunThrough("socks5://" + hostport, false, "", "no acceptable authentication methods");
}

}  // namespace
}  // namespace rw::client::socket
