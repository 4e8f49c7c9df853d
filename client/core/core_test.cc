// The pure parts of the core: error values and their matching, the request
// stanza, the bounded counter, the version page and event texts.

#include <gtest/gtest.h>

#include "client/core/bounded_counter.h"
#include "client/core/iq.h"
#include "client/core/latest_version.h"

namespace rw::client {
namespace {

using binary::Node;
using binary::Nodes;
using namespace std::chrono_literals;

// Wraps `error` in an iq answer shaped the way ParseIQError expects: it looks only for the `error`
// child, so the id is arbitrary.
Node ErrorAnswer(Node error) { return Node{"iq", {{"type", "error"}, {"id", "1"}}, Nodes{std::move(error)}}; }

// Each row runs the path a real answer takes: ParseIQError, then MakeIQError, then Is against a
// fixed value that has only a code and a text. A shared code is not enough, so 404 "gone" must not
// pass for 404 "item-not-found".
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
  // Both codes stay 0 because only the nodes are filled in, which forces the node comparison.
  // Normalised, each side is kind "5" and code "0": the integers become text, `empty` is dropped,
  // and the empty child list equals no content. The attributes are also listed in a different
  // order, which must not matter.
  a.error_node = Node{"error", {{"code", 0}, {"kind", 5}, {"empty", ""}}, Nodes{}};
  b.error_node = Node{"error", {{"kind", "5"}, {"code", "0"}}, {}};
  EXPECT_TRUE(MakeIQError(a).Is(MakeIQError(b)));
  // A single attribute that still differs after normalising, "6" against "5", is enough to break
  // the match.
  b.error_node->attrs.Set("kind", "6");
  EXPECT_FALSE(MakeIQError(a).Is(MakeIQError(b)));
}

TEST(IQErrorTest, Texts) {
  EXPECT_EQ(MakeIQError(ParseIQError(ErrorAnswer(Node{"error", {{"code", "500"}, {"text", "internal"}}, {}})))
                .Text(),
            "info query returned status 500: internal");
  // Without a code the text falls back to the error node. ParseIQError fills raw_node too, so this
  // also pins that the error node is preferred over the whole answer.
  Node bare = Node{"error", {{"kind", "x"}}, {}};
  EXPECT_EQ(MakeIQError(ParseIQError(ErrorAnswer(bare))).Text(),
            "info query returned unknown error: " + bare.String());
  Node ack{"ack", {{"id", "1"}}, {}};
  IQError unexpected;
  // With only raw_node set, as ParseIQError leaves it for an answer that has no `error` child, the
  // text reports an unexpected response.
  unexpected.raw_node = ack;
  Error err = MakeIQError(unexpected);
  EXPECT_TRUE(err.Text().starts_with("info query returned unexpected response: ")) << err.Text();
  EXPECT_EQ(MakeIQError(IQError{}).Text(), "unknown info query error");
  // A friendly wrapper keeps the IQ error reachable.
  Error human = Error::New("that group does not exist");
  // The wrapper shows only the friendly text, while Is still finds `human` and As still finds the
  // 404 behind it.
  Error wrapped = WrapIQError(human, kErrIQItemNotFound);
  EXPECT_EQ(wrapped.Text(), "that group does not exist");
  EXPECT_TRUE(wrapped.Is(human));
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(wrapped.As<IQError>(), nullptr);
  EXPECT_EQ(wrapped.As<IQError>()->code, 404);
}

TEST(IQTest, RequestStanzaAndAuthDisconnects) {
  // `target` and `smax_id` are left empty here, so the stanza must not carry those attributes at
  // all.
  InfoQuery q{.ns = "w:g2", .type = "get", .to = kGroupServerAddress, .id = "1.2-3"};
  q.content = Nodes{Node{"participating", {}, {}}};
  Node iq = BuildIQNode(q);
  // Building twice must print the same stanza; this would fail if the first build consumed the
  // query's content or replaced its id.
  EXPECT_EQ(iq.String(), BuildIQNode(q).String());
  EXPECT_EQ(*iq.attrs.Find("id"), binary::AttrValue("1.2-3"));
  EXPECT_EQ(*iq.attrs.Find("to"), binary::AttrValue(kGroupServerAddress));
  EXPECT_EQ(iq.attrs.Find("target"), nullptr);
  EXPECT_EQ(iq.attrs.Find("smax_id"), nullptr);

  // An auth disconnect is a `stream:error` with code 401 or with a `conflict` child of type
  // replaced or device_removed. The last row shows that the tag counts too: a 401 on an `iq` is
  // not one.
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

// The limit of 2 caps the number of distinct keys, not the counts: "a" goes on to 3, while "c", a
// third key, is refused with a count of 0.
TEST(BoundedCounterTest, CountsPerKeyRefusesNewKeysBeyondTheLimitAndForgetsHourly) {
  BoundedCounter counter;
  // The time is passed in, so the test can cross the hour exactly without waiting.
  auto t0 = std::chrono::steady_clock::time_point{} + 10h;
  EXPECT_EQ(IncrementBoundedCounter(counter, "a", 2, t0), (BoundedCount{1, true}));
  EXPECT_EQ(IncrementBoundedCounter(counter, "a", 2, t0), (BoundedCount{2, true}));
  EXPECT_EQ(IncrementBoundedCounter(counter, "b", 2, t0), (BoundedCount{1, true}));
  EXPECT_EQ(IncrementBoundedCounter(counter, "c", 2, t0), (BoundedCount{0, false}));
  EXPECT_EQ(IncrementBoundedCounter(counter, "a", 2, t0 + 59min), (BoundedCount{3, true}));
  // At exactly 60 minutes the old keys are gone, so "c" now fits and starts at 1; at 59 minutes
  // they still counted.
  EXPECT_EQ(IncrementBoundedCounter(counter, "c", 2, t0 + 60min), (BoundedCount{1, true}));
}

TEST(LatestVersionTest, ReadsTheFirstRevision) {
  // The result is 2, 3000 and the revision found; with two candidates the first, 12, wins over 13.
  EXPECT_EQ(ParseLatestVersion(R"(x"client_revision":12,y"client_revision":13,)").value(),
            (std::array<std::uint32_t, 3>{2, 3000, 12}));
  // Digits without the comma do not count; the next match does.
  EXPECT_EQ(ParseLatestVersion(R"("client_revision":7;"client_revision":8,)").value()[2], 8u);
  EXPECT_EQ(ParseLatestVersion("<html></html>").error().Text(), "version number not found");
  // These digits do match the pattern but exceed the 32-bit maximum of 4294967295, so the error is
  // a parse failure rather than "not found".
  EXPECT_TRUE(ParseLatestVersion(R"("client_revision":99999999999,)")
                  .error()
                  .Text()
                  .starts_with("failed to parse version number: "));
}

TEST(EventTextTest, ReasonsBansAndDurations) {
  EXPECT_EQ(events::ConnectFailureReason{409}.String(), "409: client user agent was rejected");
  // An unlisted code keeps its number and gets a generic text.
  EXPECT_EQ(events::ConnectFailureReason{418}.String(), "418: unknown error");
  EXPECT_TRUE(events::ConnectFailureReason{406}.IsLoggedOut());
  EXPECT_FALSE(events::ConnectFailureReason{405}.IsLoggedOut());
  events::TemporaryBan ban;
  ban.code = events::TempBanReason{999};
  EXPECT_EQ(ban.String(),
            "You've been temporarily banned: 999: you may have violated the terms of service (unknown error)");
  // 3725 s is 3600 + 2 × 60 + 5, hence 1h2m5s. Before `expire` is set, the text has no expiry
  // sentence.
  ban.expire = 3725s;
  EXPECT_TRUE(ban.String().ends_with(". The ban expires in 1h2m5s")) << ban.String();
  EXPECT_EQ(events::FormatDuration(0s), "0s");
  EXPECT_EQ(events::FormatDuration(90s), "1m30s");
}

}  // namespace
}  // namespace rw::client
