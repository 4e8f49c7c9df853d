/*
 * Checks the text forms of message sources and receipt types, and the lower-casing of newsletter
 * values, against literal strings.
 */
#include "client/types/message.h"

#include <gtest/gtest.h>

namespace rw::client {
namespace {

// A sender equal to the chat prints alone; a different chat adds the second address.
TEST(MessageSourceTest, SourceString) {
  JID user = NewJID("1", kPhoneServer);
  JID group = NewJID("123", kGroupChatServer);
  EXPECT_EQ((MessageSource{.chat = user, .sender = user}).SourceString(), "1@s.whatsapp.net");
  EXPECT_EQ((MessageSource{.chat = group, .sender = user}).SourceString(),
            "1@s.whatsapp.net in 123@g.us");
}

TEST(ReceiptTypeTest, DebugString) {
  EXPECT_EQ(ReceiptType::Delivered().DebugString(), "types.ReceiptTypeDelivered");
  EXPECT_EQ(ReceiptType::Read().DebugString(), "types.ReceiptTypeRead");
  EXPECT_EQ(ReceiptType::Played().DebugString(), "types.ReceiptTypePlayed");
  EXPECT_EQ(ReceiptType::ReadSelf().DebugString(), "types.ReceiptTypeReadSelf");
  // A value without a name of its own falls through to the quoted form.
  EXPECT_EQ(ReceiptType{"sender"}.DebugString(), "types.ReceiptType(\"sender\")");
}

TEST(NewsletterTest, TextIsLowerCased) {
  EXPECT_EQ(NewsletterState::FromText("ACTIVE").value, "active");
  EXPECT_EQ(NewsletterRole::FromText("Admin").value, "admin");
  // Text already in lower case comes back unchanged.
  EXPECT_EQ(NewsletterMuteState::FromText("on").value, "on");
  EXPECT_EQ(NewsletterVerificationState::FromText("Verified").value, "verified");
}

}  // namespace
}  // namespace rw::client
