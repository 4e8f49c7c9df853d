/*
 * Feeds hand-built notification nodes to ParseMediaRetryNotification and checks the fields or the
 * error that comes out. Head, Rmr and Encrypt build valid parts, which Notification joins; each
 * failing case leaves out or spoils one of them.
 */
#include "client/media/media_retry.h"

#include <gtest/gtest.h>

#include "client/binary/errors.h"

namespace rw::client::media {
namespace {

using binary::Attrs;
using binary::Node;
using binary::Nodes;

Node Notification(Attrs attrs, Nodes children) {
  return Node{"notification", std::move(attrs), std::move(children)};
}
Attrs Head() { return Attrs{{"type", "mediaretry"}, {"id", "MSG1"}, {"t", "1700000000"}}; }
Node Rmr() {
  return Node{"rmr",
              Attrs{{"jid", NewJID("123", kPhoneServer)},
                    {"from_me", "true"},
                    {"participant", NewJID("456", kPhoneServer)}},
              {}};
}
// The flags drop one child at a time, so each missing-element error can be provoked alone.
Node Encrypt(bool with_p, bool with_iv) {
  Nodes parts;
  if (with_p) parts.push_back(Node{"enc_p", {}, Bytes{1, 2, 3}});
  if (with_iv) parts.push_back(Node{"enc_iv", {}, Bytes{4, 5}});
  return Node{"encrypt", {}, std::move(parts)};
}

TEST(MediaRetryTest, ParsesCiphertextOrError) {
  Result<MediaRetry> evt =
      ParseMediaRetryNotification(Notification(Head(), {Rmr(), Encrypt(true, true)}));
  ASSERT_TRUE(evt) << evt.error().Text();
  EXPECT_EQ(evt->message_id, "MSG1");
  EXPECT_EQ(evt->timestamp, std::chrono::system_clock::from_time_t(1700000000));
  EXPECT_EQ(evt->chat_id.String(), "123@s.whatsapp.net");
  EXPECT_EQ(evt->sender_id.String(), "456@s.whatsapp.net");
  EXPECT_TRUE(evt->from_me);
  EXPECT_EQ(evt->ciphertext, (Bytes{1, 2, 3}));
  EXPECT_EQ(evt->iv, (Bytes{4, 5}));
  EXPECT_FALSE(evt->error);

  // Both elements are present here, to show that the error takes precedence and the ciphertext
  // stays unread.
  evt = ParseMediaRetryNotification(
      Notification(Head(), {Rmr(), Node{"error", Attrs{{"code", "2"}}, {}}, Encrypt(true, true)}));
  ASSERT_TRUE(evt);
  ASSERT_TRUE(evt->error);
  EXPECT_EQ(evt->error->code, 2);
  EXPECT_TRUE(evt->ciphertext.empty());
}

TEST(MediaRetryTest, Errors) {
  // Copies of the valid parts lose one attribute each, so nothing else can cause the failure.
  Attrs no_t = Head();
  no_t.Erase("t");
  Node rmr_no_jid = Rmr();
  rmr_no_jid.attrs.Erase("jid");
  struct Case {
    const char* name;
    Node node;
    std::string want_prefix;
    const char* missing_tag;  // ElementMissingError tag, or null
  };
  // Attribute errors are matched only up to their opening bracket, which leaves the wording of the
  // list inside free. In the last case enc_p exists without byte content and must be reported as
  // missing.
  const std::vector<Case> cases = {
      {"no t", Notification(no_t, {Rmr(), Encrypt(true, true)}), "[", nullptr},
      {"no rmr", Notification(Head(), {Encrypt(true, true)}),
       "missing <rmr> element in retry notification", "rmr"},
      {"rmr without jid", Notification(Head(), {rmr_no_jid, Encrypt(true, true)}),
       "missing attributes in <rmr> tag: [", nullptr},
      {"error without code", Notification(Head(), {Rmr(), Node{"error", {}, {}}}),
       "missing attributes in <error> tag: [", nullptr},
      {"no enc_p", Notification(Head(), {Rmr(), Encrypt(false, true)}),
       "missing <enc_p> element in retry notification MSG1", "enc_p"},
      {"no enc_iv", Notification(Head(), {Rmr(), Encrypt(true, false)}),
       "missing <enc_iv> element in retry notification MSG1", "enc_iv"},
      {"enc_p not bytes",
       Notification(
           Head(),
           {Rmr(),
            Node{"encrypt", {}, Nodes{Node{"enc_p", {}, {}}, Node{"enc_iv", {}, Bytes{1}}}}}),
       "missing <enc_p> element in retry notification MSG1", "enc_p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<MediaRetry> evt = ParseMediaRetryNotification(c.node);
    ASSERT_FALSE(evt);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(evt.error().Text().rfind(c.want_prefix, 0), 0u) << evt.error().Text();
    const auto* missing = evt.error().As<binary::ElementMissingError>();
    if (c.missing_tag) {
      ASSERT_NE(missing, nullptr);
      EXPECT_EQ(missing->tag, c.missing_tag);
    } else {
      // A missing attribute must not pass for a missing element, since callers can tell the two
      // apart by the error type.
      EXPECT_EQ(missing, nullptr);
    }
  }
}

}  // namespace
}  // namespace rw::client::media
