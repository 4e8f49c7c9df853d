// The pure halves of user and device queries, presence, privacy, calls,
// tokens and notifications: builders and parsers, tables of stanzas in and
// values out. HMAC and hash values are computed here independently with
// OpenSSL's one-shot calls.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <algorithm>

#include "client/binary/attr_utility.h"
#include "client/core/ack_nodes.h"
#include "client/users/notification_nodes.h"
#include "client/users/presence_nodes.h"
#include "client/proto/verified_name.pb.h"
#include "client/users/tokens_nodes.h"
#include "client/users/usync_nodes.h"

namespace rw::client {
namespace {

using binary::Node;
using binary::Nodes;
using Time = std::chrono::system_clock::time_point;

// Feeds hand-built stanzas, addresses and byte strings to the builders and parsers, and compares
// what comes back with literal values or with results computed separately. J, B and Secs turn
// short literals into addresses, bytes and times; the Independent functions recompute hashes and
// keys by another route than the tested code. Stanzas are mostly compared through their String
// form, which shows the whole tree when a test fails. Tests share no state: each one builds its
// own caches and loggers. Table-driven tests print the case name or input, so a failing row can be
// found.
JID J(std::string_view text) {
  Result<JID> jid = ParseJID(text);
  EXPECT_TRUE(jid) << text;
  return jid ? *jid : JID{};
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Counts from the Unix epoch, so Secs(0) equals Time{}, the value that stands for an unknown time
// in these tests.
Time Secs(std::int64_t s) { return Time(std::chrono::seconds(s)); }

// Sorts and joins the parts, hashes them with SHA-256 and encodes the first 6 digest bytes as
// base64. Six bytes give 8 characters without padding, 10 with the "2:" prefix. The list is taken
// by value because it is sorted in place.
std::string IndependentListHash(std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (const auto& p : parts) joined += p;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // EVP_EncodeBlock writes 8 characters and a terminating NUL, so 16 bytes are enough and the
  // buffer can be read as a C string.
  unsigned char b64[16] = {};
  EVP_EncodeBlock(b64, digest, 6);
  return "2:" + std::string(reinterpret_cast<char*>(b64));
}

// --- device lists and the usync query ---

TEST(ParticipantListHash, MatchesIndependentComputationAndIgnoresOrder) {
  // The addresses cover a device without agent, neither of them, and both. The expected text below
  // spells out missing parts as zero, so "111" is hashed as "111.0:0".
  std::vector<JID> a{J("111:3@s.whatsapp.net"), J("111@s.whatsapp.net"), J("222.1:2@lid")};
  // The same three addresses in another order, which must give the same hash because the text
  // forms are sorted before hashing.
  std::vector<JID> b{a[2], a[0], a[1]};
  std::string expected = IndependentListHash(
      {"111.0:3@s.whatsapp.net", "111.0:0@s.whatsapp.net", "222.1:2@lid"});
  EXPECT_EQ(ParticipantListHashV2(a), expected);
  EXPECT_EQ(ParticipantListHashV2(b), expected);
  EXPECT_EQ(ParticipantListHashV2(a).size(), 10u);
  // An empty list is valid input: its hash is that of the empty string, with the same prefix.
  EXPECT_EQ(ParticipantListHashV2({}), IndependentListHash({}));
}

// Device 0 yields the plain user address. A hosted device moves to another server that depends on
// the user's: "lid" becomes "hosted.lid" and the phone server becomes "hosted". An id that is not
// a number, or is missing, costs only that device and not the list.
TEST(ParseDeviceList, Cases) {
  struct Case {
    const char* name;
    JID user;
    Node devices;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"plain", J("111@s.whatsapp.net"),
       Node{"devices", {}, Nodes{Node{"device-list", {}, Nodes{Node{"device", {{"id", "0"}}, {}},
                                                              Node{"device", {{"id", "5"}, {"key-index", "2"}}, {}}}}}},
       {"111@s.whatsapp.net", "111:5@s.whatsapp.net"}},
      {"hosted lid", J("222@lid"),
       Node{"devices", {}, Nodes{Node{"device-list", {}, Nodes{Node{"device", {{"id", "7"}, {"is_hosted", "true"}}, {}}}}}},
       {"222:7@hosted.lid"}},
      {"hosted phone", J("111@s.whatsapp.net"),
       Node{"devices", {}, Nodes{Node{"device-list", {}, Nodes{Node{"device", {{"id", "7"}, {"is_hosted", "true"}}, {}}}}}},
       {"111:7@hosted"}},
      {"bad ids skipped", J("111@s.whatsapp.net"),
       Node{"devices", {}, Nodes{Node{"device-list", {}, Nodes{Node{"device", {{"id", "x"}}, {}},
                                                              Node{"device", {}, {}},
                                                              Node{"device", {{"id", "2"}}, {}}}}}},
       {"111:2@s.whatsapp.net"}},
      {"no device-list", J("111@s.whatsapp.net"), Node{"devices", {}, {}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Compared as text, so that a wrong server or device number can be read directly in the
    // failure message.
    for (const JID& d : ParseDeviceList(c.user, c.devices)) got.push_back(d.String());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(DeviceCache, FullCacheEvictsExactlyOneForANewKey) {
  DeviceCache cache;
  // Fills the cache exactly to its limit with users numbered from 1000 upwards, so "99" below is
  // certain to be a new key.
  for (std::size_t i = 0; i < DeviceCache::kLimit; ++i) {
    cache.Put(NewJID(std::to_string(1000 + i), kPhoneServer), DeviceCacheEntry{});
  }
  EXPECT_EQ(cache.size(), DeviceCache::kLimit);
  cache.Put(NewJID("1000", kPhoneServer), DeviceCacheEntry{{}, "2:x"});  // present: no eviction
  EXPECT_EQ(cache.size(), DeviceCache::kLimit);
  cache.Put(NewJID("99", kPhoneServer), DeviceCacheEntry{});
  EXPECT_EQ(cache.size(), DeviceCache::kLimit);
  // The evicted entry may be any of the old ones, so the test checks just that the new one
  // survived.
  EXPECT_NE(cache.Find(NewJID("99", kPhoneServer)), nullptr);
}

// Covers the ways an address becomes a user element: by jid, by phone number as contact content,
// and by username. It also covers the two refusals, a wrong number of extras and an unsupported
// server.
TEST(BuildUsyncUserNodes, Cases) {
  std::vector<JID> jids{J("111:3@s.whatsapp.net"), J("222@lid"), J("333@c.us")};
  // Gives a token for user 111 alone, so 222 shows that an empty token leaves out the tctoken
  // child even when tokens are asked for.
  auto token_for = [](const JID& j) { return j.user == "111" ? B("tok") : Bytes{}; };
  // One extras entry is accepted for three addresses, whereas the two entries tried further down
  // are refused.
  std::vector<UsyncExtras> with_tokens(1);
  with_tokens[0].include_privacy_tokens = true;
  Result<Nodes> users = BuildUsyncUserNodes(jids, with_tokens, token_for);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 3u);
  // Device 3 is dropped from the jid attribute: the query is about the user, not one device.
  EXPECT_EQ((*users)[0].String(), Node({"user", {{"jid", J("111@s.whatsapp.net")}},
                                        Nodes{Node{"tctoken", {}, B("tok")}}}).String());
  EXPECT_EQ((*users)[1].String(), Node({"user", {{"jid", J("222@lid")}}, {}}).String());
  // A "c.us" address is sent as the content of a contact element, and the user element carries no
  // jid.
  EXPECT_EQ((*users)[2].String(), Node({"user", {}, Nodes{Node{"contact", {}, B("333@c.us")}}}).String());

  // With a username the query goes by name: the address passed in does not appear in the built
  // element at all.
  std::vector<UsyncExtras> by_name(1);
  by_name[0].username = "alice";
  by_name[0].pin = "1234";
  users = BuildUsyncUserNodes(std::vector<JID>{J("111@s.whatsapp.net")}, by_name, token_for);
  ASSERT_TRUE(users);
  EXPECT_EQ((*users)[0].String(),
            Node({"user", {}, Nodes{Node{"contact", {{"username", "alice"}, {"pin", "1234"}}, {}}}}).String());

  std::vector<UsyncExtras> two(2);
  EXPECT_TRUE(BuildUsyncUserNodes(jids, two, token_for).error().Is(kErrUsyncTooManyExtras));
  // No extras at all is allowed, so the error here comes from the group server and not from the
  // count.
  Result<Nodes> group = BuildUsyncUserNodes(std::vector<JID>{J("123-456@g.us")}, {}, token_for);
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().Text(), "unknown user server 'g.us'");
}

// The first three arguments come back as sid, mode and context, while last="true" and index="0"
// are set by the builder. The order of the children matters too: query first, then list.
TEST(BuildUsyncNode, Shape) {
  Node n = BuildUsyncNode("abc-1", "query", "message", Nodes{Node{"devices", {{"version", "2"}}, {}}},
                          Nodes{Node{"user", {{"jid", J("111@s.whatsapp.net")}}, {}}});
  auto ag = n.AttrGetter();
  EXPECT_EQ(ag.String("sid"), "abc-1");
  EXPECT_EQ(ag.String("mode"), "query");
  EXPECT_EQ(ag.String("last"), "true");
  EXPECT_EQ(ag.String("index"), "0");
  EXPECT_EQ(ag.String("context"), "message");
  ASSERT_EQ(n.GetChildren().size(), 2u);
  EXPECT_EQ(n.GetChildren()[0].tag, "query");
  EXPECT_EQ(n.GetChildren()[1].tag, "list");
}

TEST(ParseUsync, PartialAnswerKeepsTheValidUsers) {
  // One good user and four entries to skip: a jid that does not parse, no jid, another tag, and
  // bytes where children are expected. None of them may cost the good user its devices.
  Node list{"list", {}, Nodes{
      Node{"user", {{"jid", J("111@s.whatsapp.net")}},
           Nodes{Node{"devices", {}, Nodes{Node{"device-list", {}, Nodes{Node{"device", {{"id", "1"}}, {}}}}}}}},
      Node{"user", {{"jid", "not a jid@@"}}, {}},
      Node{"user", {}, {}},
      Node{"other", {}, {}},
      Node{"user", {{"jid", J("222@s.whatsapp.net")}}, B("bytes, not children")},
  }};
  auto devices = ParseUsyncDevices(list);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].first, J("111@s.whatsapp.net"));
  EXPECT_EQ(devices[0].second, std::vector<JID>{J("111:1@s.whatsapp.net")});
  // An answer without a list element is an error, unlike a list whose entries are all unusable.
  EXPECT_FALSE(UsyncAnswerList(Node{"iq", {}, {}}));
  EXPECT_EQ(UsyncAnswerList(Node{"iq", {}, {}}).error().Text(),
            "missing <list> element in response to usync query");
}

// Puts every kind of detail into one user element and checks that each reaches its own field of
// UserInfo.
TEST(ParseUsync, UserInfo) {
  WAVerifiedName::VerifiedNameCertificate::Details details;
  details.set_serial(9);
  details.set_verifiedname("Harbor Shop");
  WAVerifiedName::VerifiedNameCertificate cert;
  // The certificate holds its details as serialised bytes, not as a nested message, so they are
  // serialised twice: first alone, then inside the certificate.
  cert.set_details(details.SerializeAsString());
  Bytes raw = B(cert.SerializeAsString());
  Node list{"list", {}, Nodes{Node{
      "user", {{"jid", J("111@s.whatsapp.net")}},
      Nodes{Node{"business", {}, Nodes{Node{"verified_name", {{"verified_level", "high"}, {"v", "2"}}, raw}}},
            Node{"status", {}, B("hello")}, Node{"picture", {{"id", "77"}}, {}},
            Node{"lid", {{"val", J("999@lid")}}, {}}, Node{"contact", {{"username", "bob"}}, {}}}}}};
  // The shared pointer must outlive the reference taken from it, so it is kept in a local until
  // the test ends. The other tests that need a logger do the same.
  std::shared_ptr<Logger> log_owner = NoopLogger();
  Logger& log = *log_owner;
  auto infos = ParseUsyncUserInfo(list, log);
  ASSERT_EQ(infos.size(), 1u);
  const UserInfo& info = infos[0].second;
  // Asserted, not just expected, because the following lines dereference verified_name.
  ASSERT_TRUE(info.verified_name);
  EXPECT_EQ(info.verified_name->name, "Harbor Shop");
  EXPECT_EQ(info.verified_name->verified_level, "high");
  EXPECT_EQ(info.verified_name->version, 2);
  EXPECT_EQ(info.status, "hello");
  EXPECT_EQ(info.picture_id, "77");
  EXPECT_EQ(info.lid, J("999@lid"));
  EXPECT_EQ(info.username, "bob");
}

// --- tokens ---

TEST(TCToken, CutoffAndWeeks) {
  const std::int64_t week = kTCTokenBucketSeconds;
  // Five seconds into week 100. The cutoff must ignore the five seconds and land on the start of
  // week 97.
  Time now = Secs(100 * week + 5);
  Time cutoff = TCTokenCutoff(now);
  EXPECT_EQ(cutoff, Secs(97 * week));
  EXPECT_TRUE(IsTCTokenExpired(cutoff - std::chrono::seconds(1), now));
  // The cutoff itself is still valid; one second earlier, as in the line above, is expired.
  EXPECT_FALSE(IsTCTokenExpired(cutoff, now));
  EXPECT_FALSE(IsTCTokenExpired(cutoff + std::chrono::seconds(1), now));
  EXPECT_TRUE(IsTCTokenExpired(Time{}, now));
  EXPECT_TRUE(ShouldSendNewTCToken(Time{}, now));
  EXPECT_FALSE(ShouldSendNewTCToken(Secs(100 * week), now));
  // Week 99 ended one second after this time, so the token is due although only six seconds have
  // passed.
  EXPECT_TRUE(ShouldSendNewTCToken(Secs(100 * week - 1), now));
}

// Both user servers carry tokens. User "0", groups and bots do not, and the bot is recognised by
// its phone number although it is on the ordinary phone server.
TEST(TCToken, ChatsThatCarryTokens) {
  EXPECT_TRUE(ShouldSendTCTokenInChatAction(J("111@s.whatsapp.net")));
  EXPECT_TRUE(ShouldSendTCTokenInChatAction(J("222@lid")));
  EXPECT_FALSE(ShouldSendTCTokenInChatAction(J("0@s.whatsapp.net")));
  EXPECT_FALSE(ShouldSendTCTokenInChatAction(J("123-456@g.us")));
  EXPECT_FALSE(ShouldSendTCTokenInChatAction(J("13135550002@s.whatsapp.net")));  // a bot number
}

TEST(SenderTimestampCache, ValidateSetAndBound) {
  const std::int64_t week = kTCTokenBucketSeconds;
  Time now = Secs(100 * week);
  SenderTimestampCache cache;
  // Stored with device 4 and read back below without a device, which shows that the device is not
  // part of the key.
  JID a = J("111:4@s.whatsapp.net");
  EXPECT_FALSE(cache.ValidateAndSet(a, Time{}, now));
  // With now at week 100 the cutoff is week 97, so week 90 is refused and week 99 is accepted.
  EXPECT_FALSE(cache.ValidateAndSet(a, Secs(90 * week), now));
  EXPECT_TRUE(cache.ValidateAndSet(a, Secs(99 * week), now));
  EXPECT_EQ(cache.Get(J("111@s.whatsapp.net")), Secs(99 * week));
  EXPECT_TRUE(cache.ValidateAndSet(a, Secs(98 * week), now));  // present: unchanged
  EXPECT_EQ(cache.Get(a), Secs(99 * week));
  // Adds 2058 new keys beside the one present. Their times are current and nothing is old enough
  // to prune, so eviction alone holds the size at 2048.
  for (std::size_t i = 0; i < SenderTimestampCache::kLimit + 10; ++i) {
    cache.Set(NewJID(std::to_string(5000 + i), kLidServer), now, now);
  }
  EXPECT_EQ(cache.size(), SenderTimestampCache::kLimit);
}

// The address loses its device, and the time is written as decimal Unix seconds.
TEST(PrivacyToken, IssueNode) {
  Node n = BuildPrivacyTokenIssueNode(J("222:3@lid"), Secs(1700000000));
  EXPECT_EQ(n.String(), Node({"tokens", {}, Nodes{Node{"token", {{"jid", J("222@lid")}, {"t", "1700000000"},
                                                                   {"type", "trusted_contact"}}, {}}}}).String());
}

// Derives 32 bytes through OpenSSL's EVP_PKEY interface. No salt is set, to match the empty salt
// that ReportingTokenKey passes.
Bytes IndependentHKDF(ByteView key, std::string_view info) {
  Bytes out(32);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EXPECT_EQ(EVP_PKEY_derive_init(pctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(pctx, key.data(), static_cast<int>(key.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())), 1);
  // On input this is the room in the buffer, on return the number of bytes written; for HKDF it
  // also decides how much is derived.
  std::size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_derive(pctx, out.data(), &len), 1);
  // EXPECT does not leave the function, so the context is freed even after a failed step.
  EVP_PKEY_CTX_free(pctx);
  return out;
}

// Returns all 32 bytes; tests that compare with a reporting token cut the result to 16 themselves.
Bytes IndependentHMAC(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

TEST(ReportingToken, MatchesIndependentHMAC) {
  Bytes secret(32, 0x42);
  // conversation (1) "hi", an unknown field 2 (varint 5), extended text (6)
  // with text (1) and an unkept field 3.
  Bytes plaintext{0x0a, 0x02, 'h', 'i', 0x10, 0x05, 0x32, 0x06, 0x0a, 0x01, 'x', 0x1a, 0x01, 'y'};
  // Field 2 is not in the table and disappears. Inside field 6 the three bytes of field 3 go too,
  // so its length byte changes from 0x06 to 0x03.
  Bytes filtered{0x0a, 0x02, 'h', 'i', 0x32, 0x03, 0x0a, 0x01, 'x'};
  EXPECT_EQ(FilterReportingContent(plaintext, ReportingFieldTable()), filtered);
  JID own = J("111:2@s.whatsapp.net");
  JID chat = J("222@s.whatsapp.net");
  // The expected info is the message id, both addresses and the label with nothing in between; own
  // device 2 is absent from it.
  Bytes key = IndependentHKDF(secret, "MSGID111@s.whatsapp.net222@s.whatsapp.netReport Token");
  EXPECT_EQ(ReportingTokenKey(secret, "MSGID", own, chat), key);
  Result<Node> node = BuildReportingTokenNode(plaintext, secret, "MSGID", own, chat);
  ASSERT_TRUE(node);
  Bytes mac = IndependentHMAC(key, filtered);
  mac.resize(16);
  EXPECT_EQ(node->String(),
            Node({"reporting", {}, Nodes{Node{"reporting_token", {{"v", "2"}}, mac}}}).String());
}

TEST(ReportingToken, FilterCases) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes want;
  };
  // In the first row 0x10 is field 2, which is not kept. 0x1a is field 3, which is kept with
  // subfields, but its one byte 'z' (0x7a) reads as a tag of field 15 with no length after it, so
  // nothing remains and the field is dropped. In the group row 0x0b is field 1 with wire type 3,
  // which also discards the good field before it. In the wrapper row 0xaa 0x02 is 298, field 37
  // with wire type 2.
  std::vector<Case> cases = {
      {"only unknown fields: empty", {0x10, 0x01, 0x1a, 0x01, 'z'}, {}},
      {"sorted by field number", {0x32, 0x03, 0x0a, 0x01, 'x', 0x0a, 0x01, 'a'}, {0x0a, 0x01, 'a', 0x32, 0x03, 0x0a, 0x01, 'x'}},
      {"group wire type empties all", {0x0a, 0x01, 'a', 0x0b}, {}},
      {"truncated tag keeps what came before", {0x0a, 0x01, 'a', 0x80}, {0x0a, 0x01, 'a'}},
      {"nested message under a wrapper", {0xaa, 0x02, 0x05, 0x0a, 0x03, 0x0a, 0x01, 'q'},  // 37{1{1:"q"}}
       {0xaa, 0x02, 0x05, 0x0a, 0x03, 0x0a, 0x01, 'q'}},
      {"emptied submessage dropped", {0x32, 0x02, 0x18, 0x01}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterReportingContent(c.in, ReportingFieldTable()), c.want) << c.name;
  }
  // Only unknown fields: the HMAC of the empty string.
  Bytes secret(32, 1);
  // Field 2 alone filters to nothing, yet the node is still built and the call succeeds.
  Result<Node> node = BuildReportingTokenNode(Bytes{0x10, 0x01}, secret, "ID", J("1@s.whatsapp.net"),
                                              J("2@s.whatsapp.net"));
  ASSERT_TRUE(node);
  // The key comes from ReportingTokenKey itself, because MatchesIndependentHMAC already checks it;
  // here just the empty content matters.
  Bytes mac = IndependentHMAC(ReportingTokenKey(secret, "ID", J("1@s.whatsapp.net"), J("2@s.whatsapp.net")), {});
  mac.resize(16);
  EXPECT_EQ(*node->GetChildren()[0].ContentBytes(), mac);
}

TEST(CSToken, MatchesIndependentHMAC) {
  Bytes salt = B("salt-bytes");
  // Agent 1 and device 5 are removed before hashing, so the MAC covers "222@lid" and is the same
  // for all devices of that LID.
  EXPECT_EQ(ComputeCSToken(salt, J("222.1:5@lid")), IndependentHMAC(salt, B("222@lid")));
}

// --- presence, privacy and calls ---

TEST(Presence, Cases) {
  std::shared_ptr<Logger> log_owner = NoopLogger();
  Logger& log = *log_owner;
  struct Case {
    const char* name;
    Node node;
    bool ok;
    bool unavailable;
    Time last_seen;
  };
  std::vector<Case> cases = {
      {"available", Node{"presence", {{"from", J("111@s.whatsapp.net")}}, {}}, true, false, Time{}},
      {"unavailable with last", Node{"presence", {{"from", J("111@s.whatsapp.net")}, {"type", "unavailable"}, {"last", "1700000000"}}, {}},
       true, true, Secs(1700000000)},
      {"last deny", Node{"presence", {{"from", J("111@s.whatsapp.net")}, {"last", "deny"}}, {}}, true, false, Time{}},
      {"unknown type", Node{"presence", {{"from", J("111@s.whatsapp.net")}, {"type", "odd"}}, {}}, true, false, Time{}},
      {"no from", Node{"presence", {}, {}}, false, false, Time{}},
      {"bad last", Node{"presence", {{"from", J("111@s.whatsapp.net")}, {"last", "soon"}}, {}}, false, false, Time{}},
  };
  for (const Case& c : cases) {
    Result<events::Presence> p = ParsePresence(c.node, log);
    ASSERT_EQ(static_cast<bool>(p), c.ok) << c.name;
    // Rows that expect an error have no value to look at.
    if (!p) continue;
    EXPECT_EQ(p->unavailable, c.unavailable) << c.name;
    EXPECT_EQ(p->last_seen, c.last_seen) << c.name;
  }
  EXPECT_EQ(BuildPresenceNode("available", "Bot").String(),
            Node({"presence", {{"type", "available"}, {"name", "Bot"}}, {}}).String());
}

// A typing stanza must hold exactly one state: the child's tag becomes the state and its media
// attribute the kind, while two children are refused.
TEST(ChatState, Cases) {
  std::shared_ptr<Logger> log_owner = NoopLogger();
  Logger& log = *log_owner;
  JID own = J("999:1@s.whatsapp.net");
  Node typing{"chatstate", {{"from", J("111@s.whatsapp.net")}}, Nodes{Node{"composing", {{"media", "audio"}}, {}}}};
  Result<events::ChatPresence> p = ParseChatState(typing, own, JID{}, log);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state, "composing");
  EXPECT_EQ(p->media, "audio");
  EXPECT_EQ(p->source.chat, J("111@s.whatsapp.net"));
  Node two{"chatstate", {{"from", J("111@s.whatsapp.net")}}, Nodes{Node{"composing", {}, {}}, Node{"paused", {}, {}}}};
  EXPECT_FALSE(ParseChatState(two, own, JID{}, log));
  Node group{"chatstate", {{"from", J("123-456@g.us")}}, Nodes{Node{"paused", {}, {}}}};
  EXPECT_FALSE(ParseChatState(group, own, JID{}, log));  // participant required
}

// What we send is what the parser of incoming typing reads back.
TEST(ChatState, BuiltStanzasReadBackAndBadStatesAreRefused) {
  std::shared_ptr<Logger> log_owner = NoopLogger();
  Logger& log = *log_owner;
  const JID own = J("999:1@s.whatsapp.net");
  // The error column holds the full message, which quotes the bad value and lists the accepted
  // ones. An unknown state and an unknown media have separate messages.
  struct Case {
    const char* state;
    const char* media;
    const char* error;  // empty: built
  } cases[] = {
      {"composing", "", ""},
      {"composing", "audio", ""},
      {"paused", "", ""},
      {"typing", "", "unknown chat state \"typing\" (want \"composing\" or \"paused\")"},
      {"composing", "video", "unknown chat state media \"video\" (want \"audio\" or none)"},
  };
  for (const Case& c : cases) {
    Result<Node> node = BuildChatStateNode(J("111@s.whatsapp.net"), c.state, c.media);
    if (*c.error != '\0') {
      ASSERT_FALSE(node) << c.state;
      EXPECT_EQ(node.error().Text(), c.error);
      // A refused state has no node to read back.
      continue;
    }
    ASSERT_TRUE(node) << c.state;
    EXPECT_EQ(node->AttrGetter().OptionalJIDOrEmpty("to"), J("111@s.whatsapp.net"));
    // The service turns `to` into `from` for the other side.
    Node incoming = *node;
    // Replaces all attributes, so the stanza carries just a sender, as the receiving side would
    // see it.
    incoming.attrs = binary::Attrs{{"from", J("111@s.whatsapp.net")}};
    Result<events::ChatPresence> read = ParseChatState(incoming, own, JID{}, log);
    ASSERT_TRUE(read) << c.state;
    EXPECT_EQ(read->state, c.state);
    // An empty media must come back empty, which covers the stanza that carries no media
    // attribute.
    EXPECT_EQ(read->media, c.media);
  }
}

// Settings are updated in place, and the returned event tells which ones the stanza touched. A
// category with an unknown name is ignored, and "online" without a value is not marked as changed.
TEST(PrivacySettings, ApplyMarksWhatChanged) {
  PrivacySettings settings;
  Node privacy{"privacy", {}, Nodes{Node{"category", {{"name", "readreceipts"}, {"value", "none"}}, {}},
                                    Node{"category", {{"name", "last"}, {"value", "contacts"}}, {}},
                                    Node{"category", {{"name", "unknown"}, {"value", "x"}}, {}},
                                    Node{"category", {{"name", "online"}}, {}}}};
  events::PrivacySettings changed = ApplyPrivacySettings(privacy, settings);
  EXPECT_EQ(settings.read_receipts, "none");
  EXPECT_EQ(settings.last_seen, "contacts");
  EXPECT_TRUE(changed.read_receipts_changed);
  EXPECT_TRUE(changed.last_seen_changed);
  EXPECT_FALSE(changed.online_changed);
  // The stanza has no category for this one, so its flag must stay false.
  EXPECT_FALSE(changed.group_add_changed);
}

TEST(StatusPrivacy, Cases) {
  // The default list is sent second on purpose: the result below must have it first, with the
  // blacklist after it.
  Node answer{"iq", {}, Nodes{Node{"privacy", {}, Nodes{
      Node{"list", {{"type", "blacklist"}}, Nodes{Node{"user", {{"jid", J("1@s.whatsapp.net")}}, {}}}},
      Node{"list", {{"type", "contacts"}, {"default", "true"}}, {}}}}}};
  Result<std::vector<StatusPrivacy>> got = ParseStatusPrivacy(answer);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].type, "contacts");
  EXPECT_TRUE((*got)[0].is_default);
  EXPECT_EQ((*got)[1].list, std::vector<JID>{J("1@s.whatsapp.net")});
  // A privacy element without lists is not an error; it gives the built-in default instead.
  Result<std::vector<StatusPrivacy>> empty = ParseStatusPrivacy(Node{"iq", {}, Nodes{Node{"privacy", {}, {}}}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DefaultStatusPrivacy());
  // A list without a type cannot be interpreted and fails the parse.
  EXPECT_FALSE(ParseStatusPrivacy(Node{"iq", {}, Nodes{Node{"privacy", {}, Nodes{Node{"list", {}, {}}}}}}));
}

// The first part checks the fields of a full offer, the second that each child tag selects its
// event type. A tag that is not known, or no child at all, gives UnknownCallEvent and never a null
// event.
TEST(CallEvent, Cases) {
  Node offer{"call", {{"from", J("222@lid")}, {"t", "1700000000"}, {"platform", "android"}, {"version", "2.1"}},
             Nodes{Node{"offer", {{"call-creator", J("222@lid")}, {"call-id", "C1"}, {"caller_pn", J("111@s.whatsapp.net")}}, {}}}};
  auto e = ParseCallEvent(offer);
  // As gives a pointer to the wanted type, or null when the event is another one, so it is
  // asserted before use.
  const auto* o = events::As<events::CallOffer>(*e);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->meta.call_id, "C1");
  EXPECT_EQ(o->meta.call_creator_alt, J("111@s.whatsapp.net"));
  EXPECT_EQ(o->meta.timestamp, Secs(1700000000));
  EXPECT_EQ(o->remote.remote_platform, "android");
  EXPECT_EQ(o->data.tag, "offer");

  struct Case {
    const char* child;
    std::string_view type_name;
  };
  for (const Case& c : std::vector<Case>{{"offer_notice", "events.CallOfferNotice"},
                                         {"preaccept", "events.CallPreAccept"},
                                         {"accept", "events.CallAccept"},
                                         {"transport", "events.CallTransport"},
                                         {"relaylatency", "events.CallRelayLatency"},
                                         {"reject", "events.CallReject"},
                                         {"terminate", "events.CallTerminate"},
                                         {"mystery", "events.UnknownCallEvent"}}) {
    // Has a sender but no time, call id or creator: an event must come out of such a bare stanza
    // too.
    Node call{"call", {{"from", J("1@s.whatsapp.net")}}, Nodes{Node{c.child, {}, {}}}};
    EXPECT_EQ(ParseCallEvent(call)->TypeName(), c.type_name) << c.child;
  }
  Node empty{"call", {}, {}};
  EXPECT_EQ(ParseCallEvent(empty)->TypeName(), "events.UnknownCallEvent");
}

// --- notifications ---

TEST(Notifications, IdentityChangeSignalUsers) {
  // Each address contributes two names, the first address's ahead of the second's. An empty second
  // address, as below, adds none.
  EXPECT_EQ(IdentityChangeSignalUsers(J("111@s.whatsapp.net"), J("222@lid")),
            (std::vector<std::string>{"111", "111_128", "222_1", "222_129"}));
  EXPECT_EQ(IdentityChangeSignalUsers(J("222@lid"), JID{}),
            (std::vector<std::string>{"222_1", "222_129"}));
}

TEST(Notifications, Pictures) {
  std::shared_ptr<Logger> log_owner = NoopLogger();
  Logger& log = *log_owner;
  // Of four children two survive. A deletion needs no picture id, whereas a "set" without one is
  // skipped, and so is an unknown tag.
  Node n{"notification", {{"type", "picture"}, {"t", "1700000000"}},
         Nodes{Node{"set", {{"jid", J("1@s.whatsapp.net")}, {"id", "55"}, {"author", J("2@s.whatsapp.net")}}, {}},
               Node{"delete", {{"jid", J("3@s.whatsapp.net")}}, {}},
               Node{"set", {{"jid", J("4@s.whatsapp.net")}}, {}},  // no id: skipped
               Node{"other", {{"jid", J("5@s.whatsapp.net")}}, {}}}};
  auto pics = ParsePictureNotification(n, log);
  ASSERT_EQ(pics.size(), 2u);
  EXPECT_EQ(pics[0].picture_id, "55");
  EXPECT_EQ(pics[0].author, J("2@s.whatsapp.net"));
  EXPECT_TRUE(pics[1].remove);
}

// The text of a status is the byte content of the "set" child. A missing child and a child holding
// elements instead of bytes are both errors.
TEST(Notifications, StatusAndBlocklist) {
  std::shared_ptr<Logger> log_owner = NoopLogger();
  Logger& log = *log_owner;
  Node status{"notification", {{"from", J("1@s.whatsapp.net")}, {"t", "5"}}, Nodes{Node{"set", {}, B("busy")}}};
  Result<events::UserAbout> about = ParseStatusNotification(status);
  ASSERT_TRUE(about);
  EXPECT_EQ(about->status, "busy");
  EXPECT_FALSE(ParseStatusNotification(Node{"notification", {{"from", J("1@s.whatsapp.net")}}, {}}));
  Node nested{"notification", {{"from", J("1@s.whatsapp.net")}}, Nodes{Node{"set", {}, Nodes{}}}};
  EXPECT_EQ(ParseStatusNotification(nested).error().Text(),
            "Set status notification has unexpected content ([]binary.Node)");

  // The second item has no action and is dropped, while the first is still reported.
  Node block{"blocklist", {{"dhash", "h1"}, {"action", "modify"}},
             Nodes{Node{"item", {{"jid", J("1@s.whatsapp.net")}, {"action", "block"}}, {}},
                   Node{"item", {{"jid", J("2@s.whatsapp.net")}}, {}}}};
  Result<events::Blocklist> list = ParseBlocklist(block, log);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->dhash, "h1");
  ASSERT_EQ(list->changes.size(), 1u);
  EXPECT_EQ(list->changes[0].action, "block");
  // A blocklist without items is valid: it carries the hash and an empty list of changes.
  Result<events::Blocklist> empty = ParseBlocklist(Node{"blocklist", {{"dhash", "h2"}}, {}}, log);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->changes.empty());
}

TEST(Notifications, Mex) {
  // The end time arrives as a string of Unix seconds inside the JSON and must come out as a time
  // point.
  Node update{"update", {{"op_name", "NotificationAccountReachoutTimelock"}},
              B(R"({"data":{"xwa2_notify_account_reachout_timelock":{"is_active":true,"time_enforcement_ends":"1800000000","enforcement_type":"BIZ"}}})")};
  Result<std::shared_ptr<events::Event>> e = ParseMexUpdate(update, Secs(5));
  ASSERT_TRUE(e);
  // Dereferenced twice: once for the Result and once for the shared pointer inside it.
  const auto* lock = events::As<events::NotifyAccountReachoutTimelock>(**e);
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(lock->is_active);
  EXPECT_EQ(lock->enforcement_type, "BIZ");
  EXPECT_EQ(lock->time_enforcement_ends, Secs(1800000000));
  EXPECT_EQ(lock->mex.op_name, "NotificationAccountReachoutTimelock");
  Node bad{"update", {}, B("{not json")};
  EXPECT_FALSE(ParseMexUpdate(bad, Secs(5)));
  Node unknown{"update", {}, B(R"({"data":{"other":{}}})")};
  // Valid JSON with an unknown key succeeds with a null event, while broken JSON is an error.
  // Callers therefore have to check for both.
  Result<std::shared_ptr<events::Event>> none = ParseMexUpdate(unknown, Secs(5));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

// A cached device list is changed only when the result matches the hash sent along; otherwise the
// entry is dropped, so that no wrong list stays in the cache.
TEST(Notifications, DeviceListChanges) {
  std::shared_ptr<Logger> log_owner = NoopLogger();
  Logger& log = *log_owner;
  JID user = J("111@s.whatsapp.net");
  DeviceCache cache;
  std::vector<JID> start{J("111@s.whatsapp.net"), J("111:1@s.whatsapp.net")};
  cache.Put(user, DeviceCacheEntry{start, ParticipantListHashV2(start)});
  std::vector<JID> added = start;
  added.push_back(J("111:2@s.whatsapp.net"));
  // The hash covers the list after the addition, not before it, so it can be compared with what
  // the cache holds once the device is added.
  Node add{"notification", {{"from", user}, {"type", "devices"}},
           Nodes{Node{"add", {{"device_hash", ParticipantListHashV2(added)}},
                      Nodes{Node{"device", {{"jid", J("111:2@s.whatsapp.net")}}, {}}}}}};
  ApplyDeviceNotification(cache, add, log);
  ASSERT_NE(cache.Find(user), nullptr);
  EXPECT_EQ(cache.Find(user)->devices, added);

  // Removing device 1 cannot produce this hash, so the whole entry must go, not just the device.
  Node stale{"notification", {{"from", user}, {"type", "devices"}},
             Nodes{Node{"remove", {{"device_hash", "2:wrongwr"}},
                        Nodes{Node{"device", {{"jid", J("111:1@s.whatsapp.net")}}, {}}}}}};
  ApplyDeviceNotification(cache, stale, log);
  EXPECT_EQ(cache.Find(user), nullptr);

  // Not cached: nothing changes.
  ApplyDeviceNotification(cache, add, log);
  EXPECT_EQ(cache.size(), 0u);

  cache.Put(user, DeviceCacheEntry{start, "x"});
  // An "update" names no devices, so there is nothing to apply and the entry is removed.
  Node update{"notification", {{"from", user}}, Nodes{Node{"update", {{"device_hash", "y"}}, {}}}};
  ApplyDeviceNotification(cache, update, log);
  EXPECT_EQ(cache.Find(user), nullptr);
}

// One notification about the phone-number address fills two entries, one for the phone number and
// one for the LID. The LID list is made by carrying the device numbers over: 0 and 3 of user 999
// become 0 and 3 of user 888.
TEST(Notifications, OwnDeviceList) {
  std::shared_ptr<Logger> log_owner = NoopLogger();
  Logger& log = *log_owner;
  JID pn = J("999:3@s.whatsapp.net");
  JID lid = J("888:3@lid");
  std::vector<JID> list{J("999@s.whatsapp.net"), J("999:3@s.whatsapp.net")};
  Node devices{"devices", {{"dhash", ParticipantListHashV2(list)}},
               Nodes{Node{"device", {{"jid", list[0]}}, {}}, Node{"device", {{"jid", list[1]}}, {}}}};
  DeviceCache cache;
  ApplyOwnDeviceNotification(cache, J("999@s.whatsapp.net"), devices, pn, lid, log);
  ASSERT_NE(cache.Find(J("999@s.whatsapp.net")), nullptr);
  ASSERT_NE(cache.Find(J("888@lid")), nullptr);
  EXPECT_EQ(cache.Find(J("888@lid"))->devices, (std::vector<JID>{J("888@lid"), J("888:3@lid")}));
  // A stranger's notification changes nothing.
  DeviceCache other;
  ApplyOwnDeviceNotification(other, J("123@s.whatsapp.net"), devices, pn, lid, log);
  EXPECT_EQ(other.size(), 0u);
}

TEST(Notifications, PrivacyTokens) {
  std::shared_ptr<Logger> log_owner = NoopLogger();
  Logger& log = *log_owner;
  // T1 and T3 are kept. The others fall out for another type, for child elements in place of
  // bytes, and for another tag. T2 shows that the type is checked even when the content is usable.
  Node tokens{"tokens", {}, Nodes{Node{"token", {{"type", "trusted_contact"}, {"t", "1700000000"}}, B("T1")},
                                  Node{"token", {{"type", "other"}}, B("T2")},
                                  Node{"token", {{"type", "trusted_contact"}}, Nodes{}},
                                  Node{"thing", {}, {}},
                                  Node{"token", {{"type", "trusted_contact"}}, B("T3")}}};
  auto got = ParsePrivacyTokens(tokens, log);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].token, B("T1"));
  EXPECT_EQ(got[0].timestamp, Secs(1700000000));
  EXPECT_EQ(got[1].timestamp, Time{});  // kept without its time
}

TEST(Notifications, AckShape) {
  Node n{"notification", {{"id", "N1"}, {"from", J("1@s.whatsapp.net")}, {"type", "picture"}, {"participant", J("2@s.whatsapp.net")}}, {}};
  // The stanza's tag becomes the class and its sender becomes the recipient, while id, participant
  // and type are carried over. With code 0 the ack has no error attribute.
  EXPECT_EQ(BuildAck(n, 0).String(),
            Node({"ack", {{"class", "notification"}, {"id", "N1"}, {"to", J("1@s.whatsapp.net")},
                          {"participant", J("2@s.whatsapp.net")}, {"type", "picture"}}, {}}).String());
}

}  // namespace
}  // namespace rw::client
