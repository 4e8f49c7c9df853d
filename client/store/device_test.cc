/*
 * Tests the sender-key operations of a Device over an in-memory store. NewDevice puts a
 * FakeSenderKeys behind an otherwise default Device, and each test keeps its own pointer to that
 * fake so that it can look at stored bytes, plant corrupt ones or switch on failures. One test
 * sends a group message from one device to another; the other checks that errors gain context and
 * keep their cause.
 */
#include "client/store/device.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "signal/errors.h"
#include "signal/groups/group_cipher.h"
#include "signal/groups/group_session_builder.h"
#include "signal/groups/sender_key_record.h"

namespace rw::client::store {
namespace {

// Sender-key bytes in memory; fails every call while `fail` is set.
class FakeSenderKeys : public SenderKeyStore {
 public:
  Error PutSenderKey(Ctx, std::string_view group, std::string_view user,
                     ByteView session) override {
    if (fail) return fail;
    records[std::string(group) + "|" + std::string(user)] = Bytes(session.begin(), session.end());
    return {};
  }
  Result<std::optional<Bytes>> GetSenderKey(Ctx, std::string_view group,
                                            std::string_view user) override {
    if (fail) return Unexpected(fail);
    auto it = records.find(std::string(group) + "|" + std::string(user));
    // A missing record is a successful result holding an empty optional, which LoadSenderKey turns
    // into an empty record; Unexpected is kept for failures.
    if (it == records.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }

  Error fail;
  std::map<std::string, Bytes> records;
};

std::unique_ptr<Device> NewDevice(std::shared_ptr<FakeSenderKeys> keys) {
  auto device = std::make_unique<Device>();
  device->sender_keys = std::move(keys);
  return device;
}

TEST(DeviceSenderKeyTest, GroupMessagesThroughTwoDevices) {
  Ctx ctx = Ctx::Background();
  auto alice_keys = std::make_shared<FakeSenderKeys>();
  auto bob_keys = std::make_shared<FakeSenderKeys>();
  auto alice = NewDevice(alice_keys), bob = NewDevice(bob_keys);
  signal::protocol::SenderKeyName name("123@g.us", signal::protocol::SignalAddress("456_1", 2));

  auto empty = alice->LoadSenderKey(ctx, name);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsEmpty());

  // Create has to run first: it stores Alice's sender key and yields the distribution message that
  // Bob must process before he can decrypt.
  auto dist = signal::groups::SessionBuilder(*alice).Create(ctx, name);
  ASSERT_TRUE(dist.has_value()) << dist.error().Text();
  ASSERT_EQ(alice_keys->records.count("123@g.us|456_1:2"), 1u);
  // An Error tests true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(signal::groups::SessionBuilder(*bob).Process(ctx, name, *dist));
  auto sent = signal::groups::GroupCipher(name, *alice).Encrypt(ctx, AsBytes("hello group"));
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  auto received = signal::groups::GroupCipher(name, *bob).Decrypt(ctx, *sent);
  ASSERT_TRUE(received.has_value()) << received.error().Text();
  EXPECT_EQ(AsString(*received), "hello group");
}

TEST(DeviceSenderKeyTest, Errors) {
  Ctx ctx = Ctx::Background();
  auto keys = std::make_shared<FakeSenderKeys>();
  auto device = NewDevice(keys);
  signal::protocol::SenderKeyName name("123@g.us", signal::protocol::SignalAddress("456", 0));

  keys->records["123@g.us|456:0"] = ToBytes("{\"SenderKeyStates\":[{\"SigningKeyPublic\":\"Bg==\"}]}");
  auto corrupt = device->LoadSenderKey(ctx, name);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(corrupt.error().Is(signal::kErrBadKeyType));
  EXPECT_EQ(corrupt.error().Text(),
            "failed to deserialize sender key from 456:0 for 123@g.us: bad key type 6");

  // The fake checks `fail` before it looks at `records`, so the corrupt bytes planted above play
  // no part in the calls that follow.
  keys->fail = Error::New("disk on fire");
  auto load = device->LoadSenderKey(ctx, name);
  ASSERT_FALSE(load.has_value());
  EXPECT_TRUE(load.error().Is(keys->fail));
  EXPECT_EQ(load.error().Text(), "failed to load sender key from 456:0 for 123@g.us: disk on fire");
  Error store = device->StoreSenderKey(ctx, name, signal::groups::SenderKeyRecord());
  EXPECT_TRUE(store.Is(keys->fail));
  EXPECT_EQ(store.Text(), "failed to store sender key from 456:0 for 123@g.us: disk on fire");
}

}  // namespace
}  // namespace rw::client::store
