/*
 * Checks the media connection query, the parsing of its answer, and the cache's expiry, sharing
 * and failure behaviour. The cache tests run on a local io_context against a scripted server that
 * counts queries, so that count shows whether a call was served from the cache. Where expiry at a
 * given age matters, the test moves a clock variable instead of waiting.
 */
#include "client/media/media_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "client/media/run_async_test_util.h"
#include "client/types/jid.h"

namespace rw::client::media {
namespace {

using binary::Attrs;
using binary::Node;
using binary::Nodes;
using std::chrono::seconds;
using testing::RunAsync;

Node Answer(Attrs attrs, Nodes hosts) {
  return Node{"iq", Attrs{{"type", "result"}},
              Nodes{Node{"media_conn", std::move(attrs), std::move(hosts)}}};
}

// The lifetimes are strings, as on the wire, so a case can also pass text that is not a number.
Attrs GoodAttrs(std::string ttl = "300", std::string auth_ttl = "21600") {
  return Attrs{{"auth", "AUTH"}, {"ttl", ttl}, {"auth_ttl", auth_ttl}, {"max_buckets", "12"}};
}

// The download_buckets node sits between the hosts to show that an unexpected child is skipped
// without ending the loop or disturbing the host order.
Nodes TwoHosts() {
  return Nodes{Node{"host", Attrs{{"hostname", "media-a.example"}}, {}},
               Node{"download_buckets", {}, {}},
               Node{"host", Attrs{{"hostname", "media-b.example"}}, {}}};
}

TEST(MediaConnTest, QueryShape) {
  Node q = BuildMediaConnQuery();
  EXPECT_EQ(q.tag, "iq");
  EXPECT_EQ(*q.attrs.Find("xmlns")->AsString(), "w:m");
  EXPECT_EQ(*q.attrs.Find("type")->AsString(), "set");
  // The address is held as a JID rather than a string, hence AsJID here.
  EXPECT_EQ(*q.attrs.Find("to")->AsJID(), kServerAddress);
  ASSERT_EQ(q.GetChildren().size(), 1u);
  EXPECT_EQ(q.GetChildren()[0], (Node{"media_conn", {}, {}}));
}

TEST(MediaConnTest, ParsesAnswerInHostOrder) {
  const auto now = MediaClock::now();
  Result<MediaConn> conn = ParseMediaConn(Answer(GoodAttrs(), TwoHosts()), now);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(conn->auth, "AUTH");
  EXPECT_EQ(conn->ttl, seconds(300));
  EXPECT_EQ(conn->auth_ttl, seconds(21600));
  EXPECT_EQ(conn->max_buckets, 12);
  EXPECT_EQ(conn->fetched_at, now);
  ASSERT_EQ(conn->hosts.size(), 2u);
  EXPECT_EQ(conn->hosts[0].hostname, "media-a.example");
  EXPECT_EQ(conn->hosts[1].hostname, "media-b.example");
}

TEST(MediaConnTest, ParseErrors) {
  Attrs no_ttl = GoodAttrs();
  no_ttl.Erase("ttl");
  struct Case {
    const char* name;
    Node answer;
    // Only the start of the message is compared, since the rest is the attribute getter's own
    // wording.
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"other child", Node{"iq", {}, Nodes{Node{"error", {}, {}}}},
       "failed to query media connections: unexpected child tag"},
      {"no child", Node{"iq", {}, {}}, "failed to query media connections: unexpected child tag"},
      {"missing ttl", Answer(no_ttl, {}), "failed to parse media connections: ["},
      {"bad number", Answer(GoodAttrs("soon"), {}), "failed to parse media connections: ["},
      {"host without name", Answer(GoodAttrs(), Nodes{Node{"host", {}, {}}}),
       "failed to parse media connection host: ["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<MediaConn> conn = ParseMediaConn(c.answer, MediaClock::now());
    ASSERT_FALSE(conn);
    // rfind with position 0 can match only at the start, which makes this a "starts with" test.
    EXPECT_EQ(conn.error().Text().rfind(c.prefix, 0), 0u) << conn.error().Text();
  }
}

// A fake server: answers each media_conn query with the next scripted answer
// and counts the queries.
struct FakeServer {
  std::vector<Result<Node>> answers;
  int asked = 0;
  SendIQFunc Func() {
    // The lambda captures `this`, so the server must outlive the cache; the tests declare it
    // first.
    return [this](Ctx, Node query) -> awaitable<Result<Node>> {
      EXPECT_EQ(query.GetChildren().at(0).tag, "media_conn");
      // The last answer repeats once the script runs out: with one answer, queries 0, 1 and 2 all
      // get index 0. The choice and the count happen before the suspension below, so overlapping
      // queries would still take successive answers.
      Result<Node> answer = answers.at(std::min<std::size_t>(asked, answers.size() - 1));
      ++asked;
      // A real answer takes a turn of the event loop.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return answer;
    };
  }
};

TEST(MediaConnCacheTest, RefreshesAfterTTLAndAuthTTL) {
  asio::io_context ioc;
  FakeServer server;
  server.answers = {Answer(GoodAttrs("300", "100"), TwoHosts())};
  MediaClock::time_point now = MediaClock::now();
  // The clock lambda reads `now` by reference, so each += below is seen by the cache.
  MediaConnCache cache(ioc.get_executor(), server.Func(), [&] { return now; });
  auto get = [&](bool need_auth) { return RunAsync(ioc, cache.Get(Ctx::Background(), need_auth)); };

  ASSERT_TRUE(get(false));
  EXPECT_EQ(server.asked, 1);
  // Age 99 s, one second inside the auth_ttl of 100.
  now += seconds(99);
  ASSERT_TRUE(get(true));
  EXPECT_EQ(server.asked, 1);  // both still valid
  // Age exactly 100 s: the token has expired because its end is exclusive, while the record's 300
  // s still run.
  now += seconds(1);
  ASSERT_TRUE(get(false));
  EXPECT_EQ(server.asked, 1);  // a download does not need the token
  ASSERT_TRUE(get(true));
  EXPECT_EQ(server.asked, 2);  // an upload does: the token expired
  // Counts from the second query, made at 100 s, so the clock stands at 400 s and that record is
  // exactly 300 s old.
  now += seconds(300);
  ASSERT_TRUE(get(false));
  EXPECT_EQ(server.asked, 3);  // the record expired
  // The record was fetched at this very instant and is still valid, so only `force` can cause this
  // query.
  ASSERT_TRUE(RunAsync(ioc, cache.Get(Ctx::Background(), false, /*force=*/true)));
  EXPECT_EQ(server.asked, 4);
}

// A record with ttl 0 is stale as soon as it is stored, yet Get still succeeds, because it returns
// a freshly parsed record without testing its validity.
TEST(MediaConnCacheTest, ZeroTTLQueriesOnEveryUse) {
  asio::io_context ioc;
  FakeServer server;
  server.answers = {Answer(GoodAttrs("0"), TwoHosts())};
  MediaConnCache cache(ioc.get_executor(), server.Func());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunAsync(ioc, cache.Get(Ctx::Background(), false)));
  EXPECT_EQ(server.asked, 3);
}

TEST(MediaConnCacheTest, ConcurrentCallersShareOneQuery) {
  asio::io_context ioc;
  FakeServer server;
  server.answers = {Answer(GoodAttrs(), TwoHosts())};
  MediaConnCache cache(ioc.get_executor(), server.Func());
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    // Nothing runs until run_for below, so all three calls start against an empty cache. The first
    // takes the mutex and suspends in the fake server; the others wait, then find the stored
    // record in Get's second check.
    asio::co_spawn(ioc, cache.Get(Ctx::Background(), true),
                   [&](std::exception_ptr e, Result<MediaConn> conn) {
                     EXPECT_FALSE(e);
                     EXPECT_TRUE(conn);
                     ++done;
                   });
  }
  // Bounds the run, so a lost wake-up shows as a wrong `done` count instead of a hang.
  ioc.run_for(seconds(10));
  EXPECT_EQ(done, 3);
  EXPECT_EQ(server.asked, 1);
}

TEST(MediaConnCacheTest, FailedQueryEmptiesTheCache) {
  asio::io_context ioc;
  FakeServer server;
  const Error kDown = Error::New("info query timed out");
  // The ttl of 0 in the first answer forces the second call to query, and that query meets the
  // scripted error.
  server.answers = {Answer(GoodAttrs("0"), TwoHosts()), Unexpected(kDown),
                    Answer(GoodAttrs(), TwoHosts())};
  MediaConnCache cache(ioc.get_executor(), server.Func());
  ASSERT_TRUE(RunAsync(ioc, cache.Get(Ctx::Background(), false)));
  Result<MediaConn> failed = RunAsync(ioc, cache.Get(Ctx::Background(), false));
  ASSERT_FALSE(failed);
  // The added prefix must wrap the cause rather than replace it, so callers can still match the
  // original error.
  EXPECT_TRUE(failed.error().Is(kDown));
  EXPECT_EQ(failed.error().Text(), "failed to query media connections: info query timed out");
  // Success here also shows that the failed call released the mutex; the third query proves that
  // the failure was not cached.
  ASSERT_TRUE(RunAsync(ioc, cache.Get(Ctx::Background(), false)));
  EXPECT_EQ(server.asked, 3);
}

}  // namespace
}  // namespace rw::client::media
