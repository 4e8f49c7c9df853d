// The pure parts of the client: error values and their matching, the request
// stanza, ids, the bounded counter, the version page, event texts and the
// event-handler registry.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>

#include "client/client.h"
#include "client/core/iq.h"
#include "client/store/noop_store.h"

namespace rw::client {
namespace {

using binary::Node;
using binary::Nodes;
using namespace std::chrono_literals;

Node ErrorAnswer(Node error) { return Node{"iq", {{"type", "error"}, {"id", "1"}}, Nodes{std::move(error)}}; }

TEST(IQErrorTest, MatchingByCodeOrByNormalisedNode) {
  struct Case {
    const char* name;
    Node answer;
    const Error* target;
    bool matches;
  };
  const Case cases[] = {
      {"same code and text", ErrorAnswer(Node{"error", {{"code", "404"}, {"text", "item-not-found"}}, {}}),
       &kErrIQItemNotFound, true},
      {"other code", ErrorAnswer(Node{"error", {{"code", "403"}, {"text", "forbidden"}}, {}}),
       &kErrIQItemNotFound, false},
      {"same code, other text", ErrorAnswer(Node{"error", {{"code", "404"}, {"text", "gone"}}, {}}),
       &kErrIQItemNotFound, false},
      // Without a code, only an equal error node matches, and the fixed
      // values carry none.
      {"no code", ErrorAnswer(Node{"error", {}, {}}), &kErrIQItemNotFound, false},
  };
  for (const Case& c : cases) {
    Error err = MakeIQError(ParseIQError(c.answer));
    EXPECT_EQ(err.Is(*c.target), c.matches) << c.name;
  }
  // Two code-less errors match when their nodes are equal once normalised:
  // integers and text of the same value, empty attributes and child lists.
  IQError a, b;
  a.error_node = Node{"error", {{"code", 0}, {"kind", 5}, {"empty", ""}}, Nodes{}};
  b.error_node = Node{"error", {{"kind", "5"}, {"code", "0"}}, {}};
  EXPECT_TRUE(MakeIQError(a).Is(MakeIQError(b)));
  b.error_node->attrs.Set("kind", "6");
  EXPECT_FALSE(MakeIQError(a).Is(MakeIQError(b)));
}

TEST(IQErrorTest, Texts) {
  EXPECT_EQ(MakeIQError(ParseIQError(ErrorAnswer(Node{"error", {{"code", "500"}, {"text", "internal"}}, {}})))
                .Text(),
            "info query returned status 500: internal");
  Node bare = Node{"error", {{"kind", "x"}}, {}};
  EXPECT_EQ(MakeIQError(ParseIQError(ErrorAnswer(bare))).Text(),
            "info query returned unknown error: " + bare.String());
  Node ack{"ack", {{"id", "1"}}, {}};
  IQError unexpected;
  unexpected.raw_node = ack;
  Error err = MakeIQError(unexpected);
  EXPECT_TRUE(err.Text().starts_with("info query returned unexpected response: ")) << err.Text();
  EXPECT_EQ(MakeIQError(IQError{}).Text(), "unknown info query error");
  // A friendly wrapper keeps the IQ error reachable.
  Error human = Error::New("that group does not exist");
  Error wrapped = WrapIQError(human, kErrIQItemNotFound);
  EXPECT_EQ(wrapped.Text(), "that group does not exist");
  EXPECT_TRUE(wrapped.Is(human));
  ASSERT_NE(wrapped.As<IQError>(), nullptr);
  EXPECT_EQ(wrapped.As<IQError>()->code, 404);
}

TEST(IQTest, RequestStanzaAndAuthDisconnects) {
  InfoQuery q{.ns = "w:g2", .type = "get", .to = kGroupServerAddress, .id = "1.2-3"};
  q.content = Nodes{Node{"participating", {}, {}}};
  Node iq = BuildIQNode(q);
  EXPECT_EQ(iq.String(), BuildIQNode(q).String());
  EXPECT_EQ(*iq.attrs.Find("id"), binary::AttrValue("1.2-3"));
  EXPECT_EQ(*iq.attrs.Find("to"), binary::AttrValue(kGroupServerAddress));
  EXPECT_EQ(iq.attrs.Find("target"), nullptr);
  EXPECT_EQ(iq.attrs.Find("smax_id"), nullptr);

  struct Case {
    Node node;
    bool auth;
  } cases[] = {
      {Node{"stream:error", {{"code", "401"}}, {}}, true},
      {Node{"stream:error", {}, Nodes{Node{"conflict", {{"type", "replaced"}}, {}}}}, true},
      {Node{"stream:error", {}, Nodes{Node{"conflict", {{"type", "device_removed"}}, {}}}}, true},
      {Node{"stream:error", {{"code", "503"}}, {}}, false},
      {Node{"xmlstreamend", {}, {}}, false},
      {Node{"iq", {{"code", "401"}}, {}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAuthErrorDisconnect(c.node), c.auth) << c.node.String();
}

TEST(BoundedCounterTest, CountsPerKeyRefusesNewKeysBeyondTheLimitAndForgetsHourly) {
  BoundedCounter counter;
  auto t0 = std::chrono::steady_clock::time_point{} + 10h;
  EXPECT_EQ(IncrementBoundedCounter(counter, "a", 2, t0), std::pair(1, true));
  EXPECT_EQ(IncrementBoundedCounter(counter, "a", 2, t0), std::pair(2, true));
  EXPECT_EQ(IncrementBoundedCounter(counter, "b", 2, t0), std::pair(1, true));
  EXPECT_EQ(IncrementBoundedCounter(counter, "c", 2, t0), std::pair(0, false));
  EXPECT_EQ(IncrementBoundedCounter(counter, "a", 2, t0 + 59min), std::pair(3, true));
  EXPECT_EQ(IncrementBoundedCounter(counter, "c", 2, t0 + 60min), std::pair(1, true));
}

TEST(LatestVersionTest, ReadsTheFirstRevision) {
  EXPECT_EQ(ParseLatestVersion(R"(x"client_revision":12,y"client_revision":13,)").value(),
            (std::array<std::uint32_t, 3>{2, 3000, 12}));
  // Digits without the comma do not count; the next match does.
  EXPECT_EQ(ParseLatestVersion(R"("client_revision":7;"client_revision":8,)").value()[2], 8u);
  EXPECT_EQ(ParseLatestVersion("<html></html>").error().Text(), "version number not found");
  EXPECT_TRUE(ParseLatestVersion(R"("client_revision":99999999999,)")
                  .error()
                  .Text()
                  .starts_with("failed to parse version number: "));
}

TEST(EventTextTest, ReasonsBansAndDurations) {
  EXPECT_EQ(events::ConnectFailureReason{409}.String(), "409: client user agent was rejected");
  EXPECT_EQ(events::ConnectFailureReason{418}.String(), "418: unknown error");
  EXPECT_TRUE(events::ConnectFailureReason{406}.IsLoggedOut());
  EXPECT_FALSE(events::ConnectFailureReason{405}.IsLoggedOut());
  events::TemporaryBan ban;
  ban.code = events::TempBanReason{999};
  EXPECT_EQ(ban.String(),
            "You've been temporarily banned: 999: you may have violated the terms of service (unknown error)");
  ban.expire = 3725s;
  EXPECT_TRUE(ban.String().ends_with(". The ban expires in 1h2m5s")) << ban.String();
  EXPECT_EQ(events::FormatDuration(0s), "0s");
  EXPECT_EQ(events::FormatDuration(90s), "1m30s");
}

class ClientUnitTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> NewClient() {
    auto device = std::make_shared<store::Device>();
    device->SetStores(std::make_shared<store::NoopStore>());
    return Client::New(io_.get_executor(), device, ClientConfig{});
  }
  bool Dispatch(Client& c, const events::Event& e) {
    auto done = asio::co_spawn(io_, c.DispatchEvent(e), asio::use_future);
    io_.restart();
    io_.run();
    return done.get();
  }
  asio::io_context io_;
};

TEST_F(ClientUnitTest, RequestIdsShareAPrefixAndCountUpFromOne) {
  auto c = NewClient();
  std::string a = c->GenerateRequestID(), b = c->GenerateRequestID();
  ASSERT_TRUE(a.ends_with("-1")) << a;
  EXPECT_EQ(b, a.substr(0, a.size() - 1) + "2");
  // "<byte>.<byte>-"
  std::string prefix = a.substr(0, a.size() - 1);
  int x = -1, y = -1;
  ASSERT_EQ(std::sscanf(prefix.c_str(), "%d.%d-", &x, &y), 2) << prefix;
  EXPECT_TRUE(x >= 0 && x <= 255 && y >= 0 && y <= 255);
}

TEST_F(ClientUnitTest, HandlerIdsAreUniqueAcrossClientsAndDispatchFollowsTheRules) {
  auto a = NewClient(), b = NewClient();
  std::vector<std::string> calls;
  std::uint32_t first = a->AddEventHandler([&](const events::Event&) { calls.push_back("a1"); });
  std::uint32_t second = b->AddEventHandler([&](const events::Event&) { calls.push_back("b1"); });
  EXPECT_NE(first, second);
  EXPECT_GE(first, 1u);
  EXPECT_FALSE(a->RemoveEventHandler(second));  // another client's id

  // A handler that says it failed stops the dispatch and reports it.
  a->AddEventHandlerWithSuccessStatus([&](const events::Event&) {
    calls.push_back("a2");
    return false;
  });
  a->AddEventHandler([&](const events::Event&) { calls.push_back("a3"); });
  EXPECT_TRUE(Dispatch(*a, events::Connected{}));
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a2"}));

  // A handler that throws: logged, the others still get the event, and no
  // failure is reported.
  calls.clear();
  a->RemoveEventHandlers();
  a->AddEventHandler([&](const events::Event&) { throw std::runtime_error("boom"); });
  a->AddEventHandler([&](const events::Event&) { calls.push_back("after"); });
  EXPECT_FALSE(Dispatch(*a, events::Connected{}));
  EXPECT_EQ(calls, (std::vector<std::string>{"after"}));
  EXPECT_TRUE(a->RemoveEventHandler(a->AddEventHandler([](const events::Event&) {})));
}

}  // namespace
}  // namespace rw::client
