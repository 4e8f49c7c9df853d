/*
 * Tests the LID map on a database brought to the current schema. A trace hook counts the
 * statements SQLite starts, which shows whether an answer came from the cache or from the table. A
 * second map on the same database starts with empty caches, so what it returns must have been
 * stored.
 */
#include "client/store/sqlstore/lid_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "client/store/sqlstore/sql_test_util.h"
#include "client/store/sqlstore/upgrade.h"

namespace rw::client::store::sqlstore {
namespace {

using testing::CountRows;
using testing::OpenTestDB;
using testing::TempDir;

// Counts statements the map runs.
int statements = 0;
// Only statement starts are subscribed to, so the event type and the pointers can be ignored. The
// counter is a global because no context pointer is registered with the hook.
int CountStatement(unsigned, void*, void*, void*) {
  ++statements;
  return 0;
}

class RecordingLogger : public Logger {
 public:
  std::shared_ptr<Logger> Sub(std::string_view) override { return NoopLogger(); }
  // Every level counts as enabled, so that debug lines reach Write. Lines sent to a logger made by
  // Sub are not recorded.
  bool Enabled(LogLevel) const override { return true; }
  void Write(LogLevel, std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class LIDMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenTestDB(dir_.File("lid.db"));
    ASSERT_FALSE(StoreUpgrades().Upgrade(ctx_, *db_, kVersionTable, *NoopLogger()));
    log_ = std::make_shared<RecordingLogger>();
    map_ = std::make_unique<CachedLIDMap>(db_, log_);
    // Attached after the upgrade, so the schema's own statements are not counted.
    sqlite3_trace_v2(db_->Handle(), SQLITE_TRACE_STMT, &CountStatement, nullptr);
    statements = 0;
  }
  // An empty event mask and a null callback detach the hook before the connection goes.
  void TearDown() override { sqlite3_trace_v2(db_->Handle(), 0, nullptr, nullptr); }

  Ctx ctx_ = Ctx::Background();
  TempDir dir_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<RecordingLogger> log_;
  std::unique_ptr<CachedLIDMap> map_;
};

TEST_F(LIDMapTest, NegativeEntriesAndLaterMapping) {
  const JID pn = NewJID("111", kPhoneServer);
  EXPECT_EQ(*map_->GetLIDForPN(ctx_, pn), JID{});
  int after_first = statements;
  EXPECT_EQ(*map_->GetLIDForPN(ctx_, pn), JID{});
  EXPECT_EQ(statements, after_first) << "cached miss";
  // Must replace the cached empty answer; if that stayed, the next look-up would still say
  // unknown.
  ASSERT_FALSE(map_->PutLIDMapping(ctx_, NewJID("999", kLidServer), pn));
  EXPECT_EQ(*map_->GetLIDForPN(ctx_, NewADJID("111", 0, 7)), NewADJID("999", 1, 7));

  // A fresh map reads the row, keeping the asked device.
  CachedLIDMap fresh(db_, nullptr);
  EXPECT_EQ(*fresh.GetPNForLID(ctx_, NewADJID("999", 1, 3)), NewADJID("111", 0, 3));
  statements = 0;
  // The look-up by LID above filled both directions, so the write finds the pair by its phone
  // number.
  ASSERT_FALSE(fresh.PutLIDMapping(ctx_, NewJID("999", kLidServer), pn));
  EXPECT_EQ(statements, 0) << "pair already cached";
}

TEST_F(LIDMapTest, WrongServers) {
  auto lid = map_->GetLIDForPN(ctx_, NewJID("1", kLidServer));
  ASSERT_FALSE(lid);
  EXPECT_EQ(lid.error().Text(), "invalid GetLIDForPN call with non-PN JID 1@lid");
  auto pn = map_->GetPNForLID(ctx_, NewJID("1", kPhoneServer));
  ASSERT_FALSE(pn);
  EXPECT_EQ(pn.error().Text(), "invalid GetPNForLID call with non-LID JID 1@s.whatsapp.net");
  EXPECT_EQ(map_->PutLIDMapping(ctx_, NewJID("1", kPhoneServer), NewJID("2", kPhoneServer)).Text(),
            "invalid PutLIDMapping call 1@s.whatsapp.net/2@s.whatsapp.net");
}

TEST_F(LIDMapTest, NewLIDForAPhoneNumberReplacesTheOld) {
  const JID pn = NewJID("5", kPhoneServer);
  ASSERT_FALSE(map_->PutLIDMapping(ctx_, NewJID("L1", kLidServer), pn));
  ASSERT_FALSE(map_->PutLIDMapping(ctx_, NewJID("L2", kLidServer), pn));
  // One row is left, since the L1 row is deleted when L2 takes over number 5.
  EXPECT_EQ(CountRows(*db_, "quillwork_lid_map"), 1);
  EXPECT_EQ(*map_->GetLIDForPN(ctx_, pn), NewJID("L2", kLidServer));
  statements = 0;
  EXPECT_EQ(*map_->GetPNForLID(ctx_, NewJID("L1", kLidServer)), JID{});
  // A leftover cache entry for L1 would have answered 5 with no statement run.
  EXPECT_GT(statements, 0) << "the stale reverse entry was dropped";
}

// Of the four pairs, the group JID is logged and ignored and the repeated 10/1 is dropped, which
// leaves two rows.
TEST_F(LIDMapTest, PutManySkipsInvalidAndDuplicates) {
  std::vector<LIDMapping> mappings = {
      {NewJID("g", kGroupChatServer), NewJID("1", kPhoneServer)},
      {NewJID("10", kLidServer), NewJID("1", kPhoneServer)},
      {NewJID("10", kLidServer), NewJID("1", kPhoneServer)},
      {NewJID("20", kLidServer), NewJID("2", kPhoneServer)},
  };
  ASSERT_FALSE(map_->PutManyLIDMappings(ctx_, mappings));
  EXPECT_EQ(CountRows(*db_, "quillwork_lid_map"), 2);
  EXPECT_THAT(log_->lines, ::testing::Contains(::testing::HasSubstr(
                               "Ignoring invalid entry in PutManyLIDMappings")));

  CachedLIDMap fresh(db_, nullptr);
  std::vector<JID> pns = {NewADJID("1", 0, 1), NewADJID("1", 0, 2), NewJID("3", kPhoneServer),
                          NewJID("x", kGroupChatServer)};
  statements = 0;
  auto many = fresh.GetManyLIDsForPNs(ctx_, pns);
  ASSERT_TRUE(many);
  // Users 1 and 3 share one query. Both devices of user 1 get an entry; the unknown user 3 and the
  // group JID get none.
  EXPECT_EQ(statements, 1);
  EXPECT_EQ(many->size(), 2u);
  EXPECT_EQ(many->at(NewADJID("1", 0, 1)), NewADJID("10", 1, 1));
  EXPECT_EQ(many->at(NewADJID("1", 0, 2)), NewADJID("10", 1, 2));
}

}  // namespace
}  // namespace rw::client::store::sqlstore
