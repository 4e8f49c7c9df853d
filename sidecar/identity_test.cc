/*
 * Checks the address conversions on plain values, then identity resolution against a real paired
 * device. The address tests are tables or short lists that need no storage. IdentityTest opens a
 * fresh AuthStorage for each test and saves a device in it, and the tests write LID mappings,
 * usernames or device fields before they resolve anything. Expected values are spelled out as JID
 * text, so they also pin down where device parts are kept and where they are dropped.
 */
#include "sidecar/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/store/device.h"
#include "sidecar/auth_storage.h"
#include "testing/harness/paired_device.h"

namespace rw::sidecar {
namespace {

namespace fs = std::filesystem;
using client::JID;

// Throws on text that does not parse, so a typing mistake in a test's data fails that test instead
// of passing on an empty JID.
JID J(std::string_view text) {
  auto jid = client::ParseJID(text);
  if (!jid) throw std::runtime_error(jid.error().Text());
  return *jid;
}

TEST(AddressTest, KindFollowsTheServer) {
  struct Case {
    const char* jid;
    const char* kind;
  } cases[] = {
      {"5511999@s.whatsapp.net", "phone"}, {"5511999@c.us", "phone"},
      {"5511999:3@s.whatsapp.net", "phone"}, {"120363001@g.us", "group"},
      {"8800@lid", "lid"},                   {"8800:2@hosted.lid", "lid"},
      {"123@newsletter", "newsletter"},      {"status@broadcast", "unknown"},
      {"s.whatsapp.net", "phone"},
  };
  for (const Case& c : cases) {
    WaAddress a = AddressFromJID(J(c.jid));
    EXPECT_EQ(a.kind, c.kind) << c.jid;
    EXPECT_EQ(a.value, c.jid);
  }
}

TEST(AddressTest, ParseAddressAcceptsPhoneNumbersAndDropsDevices) {
  struct Case {
    const char* value;
    const char* want;  // the JID text, or the error text
    bool ok;
  } cases[] = {
      {" +5511999 ", "5511999@s.whatsapp.net", true},
      {"5511999", "5511999@s.whatsapp.net", true},
      {"8800@lid", "8800@lid", true},
      {"5511999:12@s.whatsapp.net", "5511999@s.whatsapp.net", true},
      {"120363001@g.us", "120363001@g.us", true},
      {"", "empty WhatsApp address", false},
      {" \t", "empty WhatsApp address", false},
      {"1:99999999999@s.whatsapp.net", "parse WhatsApp address: ", false},
  };
  for (const Case& c : cases) {
    // The kind is not consulted: a wrong one changes nothing.
    Result<JID> jid = ParseAddress(WaAddress{"group", c.value});
    if (c.ok) {
      // A fatal assertion, since the next line dereferences the result.
      ASSERT_TRUE(jid) << c.value << ": " << jid.error().Text();
      EXPECT_EQ(jid->String(), c.want);
    } else {
      ASSERT_FALSE(jid) << c.value;
      // Only the start is compared, because the text after "parse WhatsApp address: " comes from
      // the JID parser.
      EXPECT_TRUE(jid.error().Text().starts_with(c.want)) << jid.error().Text();
    }
  }
}

// Five inputs give three records: the empty JID and the exact repeat go, while the form with
// device 2 counts as a different value.
TEST(AddressTest, UniqueAddressesKeepsTheFirstOfEachValue) {
  std::vector<JID> jids{J("5511999@s.whatsapp.net"), JID{}, J("8800@lid"), J("5511999@s.whatsapp.net"),
                        J("5511999:2@s.whatsapp.net")};
  std::vector<WaAddress> got = UniqueAddresses(jids);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].value, "5511999@s.whatsapp.net");
  EXPECT_EQ(got[1].value, "8800@lid");
  EXPECT_EQ(got[2].value, "5511999:2@s.whatsapp.net");
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs out of each other's directories.
    dir_ = fs::temp_directory_path() / ("rw-identity-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(dir_);
    auto storage = AuthStorage::Open(Ctx::Background(), (dir_ / "auth.db").string());
    ASSERT_TRUE(storage) << storage.error().Text();
    storage_ = std::move(*storage);
    auto device = testing::SavePairedDevice(*storage_->Store(), "5511000:4@s.whatsapp.net");
    ASSERT_TRUE(device) << device.error().Text();
    device_ = *device;
  }
  void TearDown() override {
    // The fixture lets go of its device before it closes the storage the device was saved in.
    device_.reset();
    // TearDown also runs after a failed assertion in SetUp, when `storage_` may still be null.
    if (storage_) {
      // Close returns an Error, which is true when it holds a failure, so EXPECT_FALSE means
      // success here. The Put calls below are checked the same way.
      EXPECT_FALSE(storage_->Close());
    }
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<AuthStorage> storage_;
  std::shared_ptr<client::store::Device> device_;
};

// The LID map is empty here, so the LID can come only from the alternate.
TEST_F(IdentityTest, ASenderWithDeviceAndAlternateLID) {
  JID sender = J("5511999:12@s.whatsapp.net");
  JID alt = J("8800@lid");
  ContactIdentity id = ResolveIdentity(Ctx::Background(), *device_, std::span(&alt, 1), sender);
  EXPECT_EQ(id.address.kind, "phone");
  EXPECT_EQ(id.address.value, "5511999@s.whatsapp.net");
  EXPECT_EQ(id.canonical_phone_e164, "+5511999");
  EXPECT_EQ(id.lid, "8800@lid");
  EXPECT_FALSE(id.username);
  std::vector<std::string> aliases;
  for (const WaAddress& a : id.aliases) aliases.push_back(a.value);
  // The primary stays an alias because its ":12" differs from the bare address; the order is that
  // of the lookup list.
  EXPECT_EQ(aliases, (std::vector<std::string>{"5511999:12@s.whatsapp.net", "8800@lid"}));
}

TEST_F(IdentityTest, TheLIDMapAndTheUsernameFillTheRest) {
  // This mapping is the only source of the phone number, as the primary below is a LID and there
  // are no alternates.
  ASSERT_FALSE(device_->lids->PutLIDMapping(Ctx::Background(), J("8800@lid"), J("5511999@s.whatsapp.net")));
  auto* usernames = dynamic_cast<client::store::ContactUsernameStore*>(device_->contacts.get());
  // The username writer is reached by a cast, so the test stops here if the contact store does not
  // implement it.
  ASSERT_NE(usernames, nullptr);
  // Stored under the phone number, so it is found only after the map has added that address to the
  // list.
  ASSERT_FALSE(usernames->PutContactUsername(Ctx::Background(), J("5511999@s.whatsapp.net"), "ana"));
  ContactIdentity id = ResolveIdentity(Ctx::Background(), *device_, {}, J("8800:3@lid"));
  EXPECT_EQ(id.address.kind, "lid");
  EXPECT_EQ(id.address.value, "8800@lid");
  EXPECT_EQ(id.canonical_phone_e164, "+5511999");
  EXPECT_EQ(id.lid, "8800@lid");
  EXPECT_EQ(id.username, "ana");
  auto json = id.ToJson().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : json) keys.emplace_back(kv.key());
  // Checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"address", "canonicalPhoneE164", "lid", "username", "aliases"}));

  // Nothing known: null fields and no aliases.
  ContactIdentity bare = ResolveIdentity(Ctx::Background(), *device_, {}, J("120363001@g.us"));
  EXPECT_EQ(bare.address.kind, "group");
  EXPECT_FALSE(bare.canonical_phone_e164);
  EXPECT_FALSE(bare.lid);
  EXPECT_TRUE(bare.aliases.empty());
}

// A group's record: the size falls back to the listed members, a timer shows
// only when the group is ephemeral and the timer is set, the group's username
// replaces the stored one, and admin levels map to their names.
TEST_F(IdentityTest, MapGroupAndItsParticipants) {
  auto* usernames = dynamic_cast<client::store::ContactUsernameStore*>(device_->contacts.get());
  ASSERT_NE(usernames, nullptr);
  // An older stored name, there to show that the username reported by the group replaces it.
  ASSERT_FALSE(usernames->PutContactUsername(Ctx::Background(), J("8800@lid"), "old"));
  client::GroupInfo g;
  g.jid = J("120363001@g.us");
  g.name.name = "Crew";
  // The timer is set but the flag is off, so no duration may appear yet.
  g.ephemeral = client::GroupEphemeral{.is_ephemeral = false, .disappearing_timer = 60};
  g.participants = {
      client::GroupParticipant{.jid = J("8800@lid"), .phone_number = J("5511999@s.whatsapp.net"),
                               .lid = J("8800@lid"), .username = "new", .is_admin = true,
                               .is_super_admin = true},
      client::GroupParticipant{.jid = J("5522@s.whatsapp.net"), .phone_number = J("5522@s.whatsapp.net"),
                               .is_admin = true},
      client::GroupParticipant{.jid = J("5533@s.whatsapp.net")}};
  GroupSnapshot snap = MapGroup(Ctx::Background(), *device_, g);
  EXPECT_EQ(snap.id, "120363001@g.us");
  EXPECT_EQ(snap.subject, "Crew");
  // `participant_count` is still zero, so the size is that of the three listed members.
  EXPECT_EQ(snap.size, 3);
  EXPECT_EQ(snap.announce, false);
  EXPECT_FALSE(snap.ephemeral_duration);
  ASSERT_TRUE(snap.participants);
  const auto& people = *snap.participants;
  // This member has both admin flags set; the higher level must be the one reported.
  EXPECT_EQ(people[0].admin, "superadmin");
  EXPECT_EQ(people[0].identity.username, "new");
  // The member's own JID is a LID, so the number comes from its `phone_number` alternate.
  EXPECT_EQ(people[0].identity.canonical_phone_e164, "+5511999");
  EXPECT_EQ(people[1].admin, "admin");
  EXPECT_FALSE(people[2].admin);

  // A reported count wins over the three listed members, as when the group lists only some of
  // them.
  g.participant_count = 40;
  g.ephemeral.is_ephemeral = true;
  snap = MapGroup(Ctx::Background(), *device_, g);
  EXPECT_EQ(snap.size, 40);
  EXPECT_EQ(snap.ephemeral_duration, 60);
  // The flag alone is not enough: a zero timer leaves the duration unset.
  g.ephemeral.disappearing_timer = 0;
  EXPECT_FALSE(MapGroup(Ctx::Background(), *device_, g).ephemeral_duration);
}

TEST_F(IdentityTest, CurrentUserIsTheDeviceAccountWithItsName) {
  // The LID is given with a device part to show that the identity's `lid` drops it: "7700:4@lid"
  // becomes "7700@lid".
  device_->lid = J("7700:4@lid");
  device_->push_name = "Bot";
  std::optional<UserIdentity> user = CurrentUser(Ctx::Background(), *device_);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->identity.address.value, "5511000@s.whatsapp.net");
  EXPECT_EQ(user->identity.lid, "7700@lid");
  EXPECT_EQ(user->display_name, "Bot");
  auto json = user->ToJson().as_object();
  EXPECT_EQ(json.at("displayName"), "Bot");

  // A new device has no id until it is paired, so there is no user to report.
  auto fresh = storage_->Store()->NewDevice();
  EXPECT_FALSE(CurrentUser(Ctx::Background(), *fresh));
}

}  // namespace
}  // namespace rw::sidecar
