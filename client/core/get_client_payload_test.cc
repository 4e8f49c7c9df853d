/*
 * Checks the two shapes the payload can take, registration when no JID is given and login when one
 * is, and that an empty JID ends the process instead of yielding a payload.
 */
#include "client/core/get_client_payload.h"

#include <gtest/gtest.h>

namespace rw::client {
namespace {

TEST(GetClientPayloadTest, NoIdRegisters) {
  RegistrationKeys keys;
  keys.registration_id = 258;
  keys.signed_prekey_id = 1;
  auto p = GetClientPayload(std::nullopt, keys);
  ASSERT_TRUE(p.has_devicepairingdata());
  // 258 is 0x00000102, so the expected big-endian bytes are 0, 0, 1, 2; the explicit length 4
  // stops the string from ending at its first zero byte.
  EXPECT_EQ(p.devicepairingdata().eregid(), std::string("\0\0\1\2", 4));
  EXPECT_FALSE(p.has_username());
  EXPECT_FALSE(p.has_device());
}

TEST(GetClientPayloadTest, IdLogsIn) {
  auto p = GetClientPayload(ParseJID("123:7@s.whatsapp.net").value(), RegistrationKeys{});
  EXPECT_EQ(p.username(), 123u);
  EXPECT_EQ(p.device(), 7u);
  EXPECT_FALSE(p.has_devicepairingdata());
  // A LID login sends the LID user number the same way.
  auto lid = GetClientPayload(ParseJID("987654321:12@lid").value(), RegistrationKeys{});
  EXPECT_EQ(lid.username(), 987654321u);
  EXPECT_EQ(lid.device(), 12u);
}

TEST(GetClientPayloadDeathTest, EmptyIdAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetClientPayload(JID{}, RegistrationKeys{}), "GetClientPayload called with empty JID");
}

}  // namespace
}  // namespace rw::client
