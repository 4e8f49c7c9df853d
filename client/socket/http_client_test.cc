// The HTTP transport against the simulated media host over real HTTPS.

#include "client/socket/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "testing/fakeservice/media_host.h"

namespace rw::client::socket {
namespace {

using fakeservice::MediaFault;
using fakeservice::MediaHost;

HTTPRequest Req(std::string url, std::string method = "GET", Bytes body = {},
                std::optional<std::size_t> max_body = std::nullopt) {
  HTTPRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.max_response_body = max_body;
  return r;
}

template <class T>
T RunIo(asio::io_context& ioc, awaitable<T> task) {
  // Stays empty if the task is still running after the 30 seconds; the caller then gets a default
  // T and a failed expectation.
  std::optional<T> out;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    // Rethrown out of run_for(), so an exception in the task fails the test that started it.
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  // An io_context that has run out of work is stopped. Without the restart, the second call in a
  // test would return from run_for() at once.
  ioc.restart();
  ioc.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(out) << "request did not finish";
  return out ? std::move(*out) : T{};
}

class HTTPTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<MediaHost>> host = MediaHost::Start();
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    // The size matters to other tests: 5000 is the expected Content-Length, and a limit of 4999 is
    // one byte too small.
    host_->Put("/blob", Bytes(5000, 0x5a));
  }
  HTTPClient Settings() {
    HTTPClient settings;
    // Without this file the host's certificate is not accepted, which the untrusted case in
    // Failures relies on.
    settings.ca_file = host_->ca_file();
    return settings;
  }
  std::string URL(const std::string& path) { return "https://" + host_->host() + path; }

  asio::io_context ioc_;
  std::unique_ptr<MediaHost> host_;
};

TEST_F(HTTPTransportTest, ReusesKeptAliveConnections) {
  HTTPTransport http(ioc_.get_executor(), Settings());
  for (int i = 0; i < 3; ++i) {
    Result<HTTPResponse> res = RunIo(ioc_, http.Do(Ctx::Background(), Req(URL("/blob?x=1"))));
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, Bytes(5000, 0x5a));
    // Looked up in two spellings to cover the comparison without case. The null check is an ASSERT
    // because the next line dereferences the result.
    ASSERT_NE(res->Header("content-length"), nullptr);
    EXPECT_EQ(*res->Header("Content-Length"), "5000");
  }
  // Counted at both ends: the transport dialled once and the host accepted once for three
  // requests.
  EXPECT_EQ(http.dials(), 1u);
  EXPECT_EQ(host_->connections(), 1);
  EXPECT_EQ(http.idle_connections(), 1u);
  EXPECT_EQ(host_->Requests().back().Header("Host"), host_->host());

  // A status answer keeps the connection too; the bound of zero idle
  // connections closes each one.
  host_->PushFault(0, MediaFault::Status(503, 7));
  // A 503 arrives as a response and not as an Error, and its connection goes back to the idle set,
  // so the dial count stays at 1.
  Result<HTTPResponse> busy = RunIo(ioc_, http.Do(Ctx::Background(), Req(URL("/blob"))));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(*busy->Header("retry-after"), "7");
  EXPECT_EQ(http.dials(), 1u);

  // With a total of zero PutIdle() closes every connection it is given, so two requests need two
  // dials.
  HTTPTransport no_idle(ioc_.get_executor(), Settings(), [] {
    HTTPTransport::Limits limits;
    limits.max_idle_total = 0;
    return limits;
  }());
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(RunIo(ioc_, no_idle.Do(Ctx::Background(), Req(URL("/blob")))));
  EXPECT_EQ(no_idle.dials(), 2u);
}

TEST_F(HTTPTransportTest, ReplacesAnIdleConnectionTheServerClosed) {
  HTTPTransport http(ioc_.get_executor(), Settings());
  host_->PushFault(0, MediaFault::CloseAfter());
  ASSERT_TRUE(RunIo(ioc_, http.Do(Ctx::Background(), Req(URL("/blob")))));
  // The transport does not watch idle connections, so the dead one is still counted until a
  // request takes it.
  EXPECT_EQ(http.idle_connections(), 1u);  // closed by the server meanwhile
  // Both methods pass the retry rule for a request that got no byte of an answer.
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    host_->PushFault(0, MediaFault::CloseAfter());
    Result<HTTPResponse> res = RunIo(ioc_, http.Do(Ctx::Background(), Req(URL("/blob"), method)));
    ASSERT_TRUE(res) << res.error().Text();
  }
  // The first request dials once; GET finds that connection dead and dials the second, which is
  // closed in turn, so DELETE dials the third.
  EXPECT_EQ(http.dials(), 3u);
  EXPECT_EQ(host_->connections(), 3);
}

TEST_F(HTTPTransportTest, HalfABodyIsANetworkError) {
  HTTPTransport http(ioc_.get_executor(), Settings());
  host_->PushFault(0, MediaFault::Truncate());
  Result<HTTPResponse> cut = RunIo(ioc_, http.Do(Ctx::Background(), Req(URL("/blob"))));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(kErrHTTPNetwork)) << cut.error().Text();
  // A failed read closes the connection. Kept, it would hand the next request a stream that ended
  // in the middle of a body.
  EXPECT_EQ(http.idle_connections(), 0u);
}

TEST_F(HTTPTransportTest, Failures) {
  HTTPClient untrusting;  // without the test CA
  struct Case {
    const char* name;
    HTTPClient settings;
    HTTPRequest request;
    std::optional<MediaFault> fault;
    Ctx ctx;
    // Compared with Is(), which looks for this error among the causes, so the wording of the text
    // is free to change.
    Error want;
  };
  const std::vector<Case> cases = {
      {"body over the limit",
       Settings(),
       Req(URL("/blob"), "GET", {}, 4999),
       {},
       Ctx::Background(),
       kErrHTTPBodyTooLarge},
      {"untrusted certificate",
       untrusting,
       Req(URL("/blob")),
       {},
       Ctx::Background(),
       kErrHTTPNetwork},
      {"server never answers", Settings(), Req(URL("/blob")), MediaFault::Stall(),
       Ctx::Background().WithTimeout(std::chrono::milliseconds(300)), ErrDeadlineExceeded()},
      {"cancelled before the start",
       Settings(),
       Req(URL("/blob")),
       {},
       [] {
         // Cancelled before Do() is awaited, so the check at the top of the attempt loop returns
         // before anything is dialled.
         Ctx c = Ctx::Background().WithCancel();
         c.Cancel();
         return c;
       }(),
       ErrCanceled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) host_->PushFault(0, *c.fault);
    // A new transport for each case applies that case's settings and makes the idle count of zero
    // below speak for this request alone.
    HTTPTransport http(ioc_.get_executor(), c.settings);
    Result<HTTPResponse> res = RunIo(ioc_, http.Do(c.ctx, c.request));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(c.want)) << res.error().Text();
    EXPECT_EQ(http.idle_connections(), 0u);
  }
  HTTPTransport http(ioc_.get_executor(), Settings());
  // The scheme is refused before the request's name is built, so the text holds only the method
  // and the scheme.
  Result<HTTPResponse> bad = RunIo(ioc_, http.Do(Ctx::Background(), Req("ftp://host/x")));
  EXPECT_EQ(bad.error().Text(), "GET: unsupported url scheme \"ftp\"");
}

TEST_F(HTTPTransportTest, ErrorTextsLeaveOutTheQuery) {
  HTTPTransport http(ioc_.get_executor(), Settings());
  std::string refusing;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block,
    // leaving an address where nothing listens and the dial is refused.
    asio::ip::tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    refusing = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  Result<HTTPResponse> res = RunIo(
      ioc_, http.Do(Ctx::Background(),
                    Req("https://" + refusing + "/mms/image/t?auth=SECRET", "POST", Bytes(10, 1))));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(kErrHTTPNetwork));
  EXPECT_EQ(res.error().Text().find("SECRET"), std::string::npos) << res.error().Text();
  // rfind with position 0 tests for a prefix: the path must be there and be followed directly by
  // the dial error, with no query between them.
  EXPECT_EQ(res.error().Text().rfind("POST https://" + refusing + "/mms/image/t: dial tcp ", 0), 0u)
      << res.error().Text();
}

}  // namespace
}  // namespace rw::client::socket
