/*
 * Exercises Error values: identity through wraps, formatting and joins, details recovered by type,
 * and early return through RW_TRY. The tests compare against two fixed errors with different
 * identities, and CodeDetail ties a numeric code to the first of them. Parse and Twice give the
 * last test one succeeding and one failing path.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include "common/result.h"

namespace rw {
namespace {

const Error kErrA = Error::New("a failed");
const Error kErrB = Error::New("b failed");

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
  // A 401 counts as kErrA, the way a server error code maps onto a fixed value.
  bool Matches(const Error& target) const override { return code == 401 && target == kErrA; }
};

TEST(ErrorTest, WrapKeepsTextAndIdentity) {
  Error wrapped = Errorf("open auth database: {}", kErrA.Wrap("step"));
  EXPECT_EQ(wrapped.Text(), "open auth database: step: a failed");
  EXPECT_TRUE(wrapped.Is(kErrA));
  EXPECT_FALSE(wrapped.Is(kErrB));
  // Same text, different identity.
  EXPECT_FALSE(wrapped.Is(Error::New("a failed")));
  // An empty Error neither matches a real error nor counts as a target that a real error matches.
  EXPECT_FALSE(Error().Is(kErrA));
  EXPECT_FALSE(kErrA.Is(Error()));
}

TEST(ErrorTest, ErrorfWithSeveralCausesAndNonErrorArguments) {
  Error err = Errorf("{} then {} ({})", kErrA, kErrB, 7);
  EXPECT_EQ(err.Text(), "a failed then b failed (7)");
  EXPECT_TRUE(err.Is(kErrA));
  EXPECT_TRUE(err.Is(kErrB));
}

TEST(ErrorTest, JoinDropsEmptyAndKeepsMembersReachable) {
  EXPECT_FALSE(Join({Error(), Error()}));
  // With a single non-empty member left, the join compares equal to that member.
  EXPECT_EQ(Join({Error(), kErrA}), kErrA);
  Error joined = Join({kErrA, Error(), kErrB.Wrap("x")});
  EXPECT_EQ(joined.Text(), "a failed\nx: b failed");
  EXPECT_TRUE(joined.Wrap("outer").Is(kErrB));
}

TEST(ErrorTest, DetailsMatchAndAreReachableThroughWraps) {
  Error err = Error::WithDetail("server returned error 401", std::make_shared<CodeDetail>(401));
  Error outer = Errorf("send: {}", err);
  // kErrA was never wrapped here: the match comes from CodeDetail::Matches, which accepts 401 and,
  // further down, rejects 500.
  EXPECT_TRUE(outer.Is(kErrA));
  ASSERT_NE(outer.As<CodeDetail>(), nullptr);
  EXPECT_EQ(outer.As<CodeDetail>()->code, 401);
  Error other = Error::WithDetail("server returned error 500", std::make_shared<CodeDetail>(500));
  EXPECT_FALSE(other.Is(kErrA));
  EXPECT_EQ(kErrB.As<CodeDetail>(), nullptr);
}

Result<int> Parse(bool ok) {
  if (!ok) return Unexpected(kErrA);
  return 42;
}

Result<int> Twice(bool ok) {
  // On failure this returns before v exists, so the doubling only ever sees 42 and yields 84.
  RW_TRY(int v, Parse(ok), "parse");
  return v * 2;
}

TEST(ErrorTest, TryWrapsWithStep) {
  EXPECT_EQ(*Twice(true), 84);
  Result<int> failed = Twice(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "parse: a failed");
  EXPECT_TRUE(failed.error().Is(kErrA));
}

}  // namespace
}  // namespace rw
