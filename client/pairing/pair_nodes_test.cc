// The pure halves of pairing: QR strings, the companion kind, and the byte
// strings each ADV check covers.

#include "client/pairing/pair_nodes.h"

#include <gtest/gtest.h>

#include "client/core/config.h"

namespace rw::client {
namespace {

// Pins the exact text and bytes that the phone must agree on, using fixed keys and short details
// in place of a real pairing. Expected values are written out or built by hand, so a change of
// prefix, field order or Base64 alphabet shows up as a mismatch.
TEST(QRData, FiveFieldsBehindTheLinkedDevicesLink) {
  keys::KeyBytes noise{}, identity{};
  noise.fill(0xfb);
  identity.fill(0x01);
  Bytes adv(32, 0x00);
  std::string ref = "2@abc/def+==";
  std::string qr = MakeQRData(kDefaultQRLinkHost, AsBytes(ref), noise, identity, adv, "9");
  EXPECT_EQ(qr,
            "https://wa.me/settings/linked_devices#2@abc/def+==,"
            "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=,"
            "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=,"
            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=,9");
  EXPECT_TRUE(MakeQRData("link.example", AsBytes(ref), noise, identity, adv, "1")
                  .starts_with("https://link.example/settings/linked_devices#"));
}

TEST(QRData, ClientTypeConfiguredFirstThenPlatform) {
  // No switch case yields "x", so this result can only come from the argument.
  EXPECT_EQ(PairClientType("x"), "x");
  // The default properties name no browser and the payload's agent is WEB.
  EXPECT_EQ(PairClientType(""), "9");
}

TEST(AdvMessages, PrefixesAndOrder) {
  const Bytes details{0xd1, 0xd2};
  keys::KeyBytes device{};
  device.fill(0xee);
  const Bytes account(32, 0xaa);

  // The plain case must add nothing, not even a prefix.
  EXPECT_EQ(AdvHMACMessage(details, false), details);
  EXPECT_EQ(AdvHMACMessage(details, true), (Bytes{0x06, 0x05, 0xd1, 0xd2}));

  Bytes want{0x06, 0x00, 0xd1, 0xd2};
  want.insert(want.end(), device.begin(), device.end());
  EXPECT_EQ(AdvAccountSignatureMessage(details, device, false), want);
  // Only the second prefix byte differs for a hosted device; the details and key stay as they
  // were.
  want[1] = 0x05;
  EXPECT_EQ(AdvAccountSignatureMessage(details, device, true), want);

  Bytes dev{0x06, 0x01, 0xd1, 0xd2};
  dev.insert(dev.end(), device.begin(), device.end());
  // The device key (ee) and account key (aa) have different fill bytes, so swapping them would
  // fail the test.
  dev.insert(dev.end(), account.begin(), account.end());
  EXPECT_EQ(AdvDeviceSignatureMessage(details, device, account), dev);
}

}  // namespace
}  // namespace rw::client
