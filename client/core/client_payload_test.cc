/*
 * Checks the bytes and the field presence of the two payloads, then the setters. The templates are
 * shared by the whole process, so expectations are compared with the current version or template
 * where a setter could have changed them.
 */
#include "client/core/client_payload.h"

#include <gtest/gtest.h>

namespace rw::client {
namespace {

// The keys are filled with distinct bytes, 0x11, 0x22 and 0x33, so a swapped field would show.
TEST(PayloadTest, RegistrationLayout) {
  RegistrationKeys keys;
  keys.registration_id = 258;
  keys.signed_prekey_id = 1;
  keys.identity_public.fill(0x11);
  keys.signed_prekey_public.fill(0x22);
  keys.signed_prekey_signature.fill(0x33);
  auto p = RegistrationPayload(keys);
  const auto& d = p.devicepairingdata();
  // 258 is 1 * 256 + 2, hence the last two bytes 1 and 2. The explicit length is needed because
  // the text starts with a NUL, which would otherwise end it.
  EXPECT_EQ(d.eregid(), std::string("\0\0\1\2", 4));
  EXPECT_EQ(d.ekeytype(), "\x05");
  EXPECT_EQ(d.eskeyid(), std::string("\0\0\1", 3));
  EXPECT_EQ(d.eident(), std::string(32, '\x11'));
  EXPECT_EQ(d.eskeyval(), std::string(32, '\x22'));
  EXPECT_EQ(d.eskeysig(), std::string(64, '\x33'));
  EXPECT_EQ(d.buildhash(), AsString(GetWAVersion().Hash()));
  WACompanionReg::DeviceProps props;
  ASSERT_TRUE(props.ParseFromString(d.deviceprops()));
  EXPECT_EQ(props.historysyncconfig().storagequotamb(), 10240u);
  // A false value reads the same as an unset one, so presence is checked separately here and
  // below.
  EXPECT_TRUE(props.has_requirefullsync());
  EXPECT_TRUE(p.has_passive() && !p.passive());
  EXPECT_TRUE(p.has_pull() && !p.pull());
  EXPECT_FALSE(p.has_username());
}

TEST(PayloadTest, LoginKeepsTheTemplate) {
  auto p = LoginPayload(123, 7);
  EXPECT_EQ(p.username(), 123u);
  EXPECT_EQ(p.device(), 7u);
  EXPECT_TRUE(p.passive() && p.pull() && p.liddbmigrated());
  EXPECT_EQ(p.lc(), 1);
  // Pairing data belongs to registration alone.
  EXPECT_FALSE(p.has_devicepairingdata());
  EXPECT_EQ(p.useragent().SerializeAsString(), ClientPayloadTemplate().useragent().SerializeAsString());
  EXPECT_EQ(p.useragent().platform(), WAWebProtobufsWa6::ClientPayload::UserAgent::WEB);
  EXPECT_EQ(p.useragent().device(), "Desktop");
  EXPECT_TRUE(p.useragent().has_manufacturer());
  EXPECT_EQ(p.webinfo().websubplatform(), WAWebProtobufsWa6::ClientPayload::WebInfo::WEB_BROWSER);
  // Login set lc on its own copy, so the template must still lack it.
  EXPECT_FALSE(ClientPayloadTemplate().has_lc());
}

TEST(PayloadTest, VersionAndOSInfo) {
  EXPECT_EQ(kDefaultWAVersion.String(), "2.3000.1045305987");
  EXPECT_EQ(HexEncode(kDefaultWAVersion.Hash()), "72c3843fb69c4f792538a15999985d77");
  WAVersionContainer before = GetWAVersion();
  // The zero version has to be ignored, leaving the current one in place.
  SetWAVersion({});
  EXPECT_EQ(GetWAVersion().parts, before.parts);
  SetWAVersion({{2, 3000, 7}});
  EXPECT_EQ(ClientPayloadTemplate().useragent().appversion().tertiary(), 7u);
  EXPECT_EQ(ClientPayloadTemplate().useragent().appversion().has_quaternary(), false);
  // Puts the version back, since it would otherwise stay changed for whatever runs later in this
  // process.
  SetWAVersion(before);

  SetOSInfo("Ubuntu", {22, 4, 0});
  EXPECT_EQ(ClientPayloadTemplate().useragent().osversion(), "22.4.0");
  EXPECT_EQ(ClientPayloadTemplate().useragent().osbuildnumber(), "22.4.0");
  EXPECT_EQ(DevicePropsTemplate().os(), "Ubuntu");
  EXPECT_EQ(DevicePropsTemplate().version().primary(), 22u);
}

}  // namespace
}  // namespace rw::client
