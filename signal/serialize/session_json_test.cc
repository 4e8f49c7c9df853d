/*
 * Checks the stored JSON form of session records in both directions. States are built through
 * their setters from recognisable filler bytes, wrapped by Session::FromStored, written with
 * Serialize and read back with NewSessionFromBytes. One test pins the exact text, others compare
 * the record before and after a round trip, and the rest edit the written text to see what the
 * reader accepts, refuses or logs. The logger is process-wide, so a test that installs one must
 * take it out again before it ends.
 */
#include "signal/serialize/session_json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "signal/ecc/djb_ec_key.h"
#include "signal/errors.h"
#include "signal/logger/logger.h"
#include "signal/serialize/json_reader.h"

namespace rw::signal::serialize {
namespace {

using record::Chain;
using record::Session;
using record::State;

// Each field gets its own repeated byte where it matters, so two fields swapped by the writer or
// reader show up as a mismatch.
ecc::KeyBytes Filled(std::uint8_t b) {
  ecc::KeyBytes k{};
  k.fill(b);
  return k;
}

// The public bytes are not computed from a private key. That is enough here because the keys are
// stored and compared, never used in an agreement.
ecc::DjbECPublicKey Pub(std::uint8_t b) { return ecc::DjbECPublicKey(Filled(b)); }

std::string B64(ByteView b) { return Base64Encode(b); }
// Serialize puts the type byte in front, so this encodes 33 bytes to 44 characters without
// padding, while B64Fill(b, 32) encodes bare bytes and ends in one "=".
std::string B64Pub(std::uint8_t b) { return B64(Pub(b).Serialize()); }
std::string B64Fill(std::uint8_t b, std::size_t n) { return B64(Bytes(n, b)); }

// The key bytes are the same for each index, so the index alone tells which skipped keys a chain
// still holds.
keys::MessageKeys MessageKeysAt(std::uint32_t index) {
  keys::MessageKeys m;
  m.cipher_key.fill(0xC0);
  m.mac_key.fill(0xAC);
  m.iv.fill(0x1F);
  m.index = index;
  return m;
}

// A state as the session builder leaves it, with one receiver chain holding
// two skipped keys.
State FilledState(std::uint8_t tag) {
  State s;
  s.SetLocalIdentityPublic(identity::Key(Pub(1)));
  s.SetLocalRegistrationID(1234);
  s.SetPreviousCounter(7);
  s.SetRemoteIdentityPublic(identity::Key(Pub(2)));
  s.SetRemoteRegistrationID(4321);
  s.SetRootKey(keys::RootKey(Filled(3)));
  // The tag goes into this field and no other. It makes states differ from each other, and lets a
  // test find one particular state in the written text by its base key.
  s.SetSenderBaseKey(Pub(tag));
  s.SetSenderChain(ecc::ECKeyPair(Pub(5), ecc::DjbECPrivateKey(Filled(6))),
                   keys::ChainKey(Filled(7), 9));
  s.AddReceiverChain(Pub(8), keys::ChainKey(Filled(9), 3));
  s.SetMessageKeys(Pub(8), MessageKeysAt(0));
  s.SetMessageKeys(Pub(8), MessageKeysAt(2));
  s.SetSessionVersion(3);
  return s;
}

// Holds the no-op logger for one scope. The destructor also runs when a failed ASSERT returns
// early, so the next test does not inherit it.
class SilenceLogger {
 public:
  SilenceLogger() { logger::Install(NoopLogger()); }
  ~SilenceLogger() { logger::Install(nullptr); }
};

std::string Text(const Bytes& b) { return std::string(AsString(b)); }

// The expected text is written out by hand instead of coming from the writer, so a change of key
// order, spacing or null handling fails here even if reader and writer still agree with each
// other.
TEST(SessionJsonTest, StoredFormIsExact) {
  State s;
  s.SetLocalIdentityPublic(identity::Key(Pub(1)));
  s.SetLocalRegistrationID(1234);
  s.SetRemoteIdentityPublic(identity::Key(Pub(2)));
  // The largest 32-bit value, 2^32 - 1, must come out as a plain unsigned number, neither negative
  // nor in exponent form.
  s.SetRemoteRegistrationID(4294967295u);
  s.SetRootKey(keys::RootKey(Filled(3)));
  s.SetSenderBaseKey(Pub(4));
  s.SetSenderChain(ecc::ECKeyPair(Pub(5), ecc::DjbECPrivateKey(Filled(6))),
                   keys::ChainKey(Filled(7), 9));
  s.AddReceiverChain(Pub(8), keys::ChainKey(Filled(9), 3));
  s.SetMessageKeys(Pub(8), MessageKeysAt(2));
  s.SetUnacknowledgedPreKeyMessage(17, 1, Pub(4));
  s.SetSessionVersion(3);
  Session record = Session::FromStored(s, {});

  std::string chain_key = "{\"Key\":\"" + B64Fill(7, 32) + "\",\"Index\":9}";
  // PreviousCounter was not set and must appear as 0. The receiver chain was added with a public
  // key alone, so its private key is null, whereas the sending chain has a private key and an
  // empty MessageKeys list.
  std::string expected =
      "{\"SessionState\":{\"LocalIdentityPublic\":\"" + B64Pub(1) +
      "\",\"LocalRegistrationID\":1234,\"NeedsRefresh\":false,\"PendingKeyExchange\":null,"
      "\"PendingPreKey\":{\"PreKeyID\":{\"Value\":17,\"IsEmpty\":false},\"SignedPreKeyID\":1,"
      "\"BaseKey\":\"" + B64Pub(4) + "\"},\"PreviousCounter\":0,\"ReceiverChains\":[{"
      "\"SenderRatchetKeyPublic\":\"" + B64Pub(8) + "\",\"SenderRatchetKeyPrivate\":null,"
      "\"ChainKey\":{\"Key\":\"" + B64Fill(9, 32) + "\",\"Index\":3},\"MessageKeys\":[{"
      "\"CipherKey\":\"" + B64Fill(0xC0, 32) + "\",\"MacKey\":\"" + B64Fill(0xAC, 32) +
      "\",\"IV\":\"" + B64Fill(0x1F, 16) + "\",\"Index\":2}]}],\"RemoteIdentityPublic\":\"" +
      B64Pub(2) + "\",\"RemoteRegistrationID\":4294967295,\"RootKey\":\"" + B64Fill(3, 32) +
      "\",\"SenderBaseKey\":\"" + B64Pub(4) + "\",\"SenderChain\":{\"SenderRatchetKeyPublic\":\"" +
      B64Pub(5) + "\",\"SenderRatchetKeyPrivate\":\"" + B64Fill(6, 32) + "\",\"ChainKey\":" +
      chain_key + ",\"MessageKeys\":[]},\"SessionVersion\":3},\"PreviousStates\":[]}";
  EXPECT_EQ(Text(record.Serialize()), expected);

  auto back = record::NewSessionFromBytes(record.Serialize());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, record);
  EXPECT_FALSE(back->IsFresh());
}

TEST(SessionJsonTest, RoundTrips) {
  State with_exchange = FilledState(11);
  record::PendingKeyExchange exchange;
  exchange.sequence = 5;
  exchange.local_base_key = ecc::ECKeyPair(Pub(20), ecc::DjbECPrivateKey(Filled(21)));
  exchange.local_ratchet_key = ecc::ECKeyPair(Pub(22), ecc::DjbECPrivateKey(Filled(23)));
  exchange.local_identity_key = ecc::ECKeyPair(Pub(24), ecc::DjbECPrivateKey(Filled(25)));
  with_exchange.SetPendingKeyExchange(exchange);
  with_exchange.SetNeedsRefresh(true);
  // No one-time prekey here, which must stay distinct from the ID 0 of prekey_zero below.
  with_exchange.SetUnacknowledgedPreKeyMessage(std::nullopt, 2, Pub(11));

  State many_chains = FilledState(12);
  // Adds six chains, with keys and indexes 30 to 35, to the one FilledState made. The comparison
  // is with the state in memory, so whatever it keeps must come back unchanged.
  for (std::uint8_t i = 30; i < 36; ++i) many_chains.AddReceiverChain(Pub(i), keys::ChainKey(Filled(i), i));
  State prekey_zero = FilledState(13);
  prekey_zero.SetUnacknowledgedPreKeyMessage(0, 0, Pub(13));  // 0 is a value, not absence

  std::vector<Session> records = {
      Session::FromStored(FilledState(10), {}),
      Session::FromStored(with_exchange, {FilledState(14), many_chains, prekey_zero}),
  };
  std::vector<State> forty;
  // Tags 100 to 139 give forty different base keys next to 99 for the current state, so a lost or
  // reordered archived state breaks the equality.
  for (int i = 0; i < 40; ++i) forty.push_back(FilledState(static_cast<std::uint8_t>(100 + i)));
  records.push_back(Session::FromStored(FilledState(99), forty));

  for (const Session& record : records) {
    Bytes bytes = record.Serialize();
    auto back = record::NewSessionFromBytes(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, record);
    // Writing the loaded record again must give the same bytes, so loading and saving repeatedly
    // cannot drift.
    EXPECT_EQ(back->Serialize(), bytes);
  }
}

TEST(SessionJsonTest, FullSkippedKeyStoreRoundTrips) {
  State s = FilledState(10);
  // Adds indexes 0 to kMaxMessageKeys + 4 to a chain that already holds two keys. The newest
  // kMaxMessageKeys entries therefore begin at index 5, and the two older keys go as well.
  for (std::uint32_t i = 0; i < record::kMaxMessageKeys + 5; ++i) s.SetMessageKeys(Pub(8), MessageKeysAt(i));
  Session record = Session::FromStored(s, {});
  auto back = record::NewSessionFromBytes(record.Serialize());
  ASSERT_TRUE(back.has_value());
  const Chain& chain = back->SessionState().ReceiverChains()[0];
  EXPECT_EQ(chain.message_keys.size(), record::kMaxMessageKeys);
  EXPECT_EQ(chain.message_keys.front().index, 5u);  // 0, 0, 1, 2, 3, 4 were pushed out
  EXPECT_EQ(*back, record);
}

TEST(SessionJsonTest, ReadingToleratesWhatTheFormatAllows) {
  std::string base = Text(Session::FromStored(FilledState(10), {}).Serialize());
  // Edits a copy, so base stays usable for the next case, and changes the first match alone. When
  // the pattern is absent, the failure is recorded and string::replace then throws out_of_range,
  // which ends the test.
  auto replace = [&](std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };

  // Unknown keys are ignored; a missing scalar is zero; PreviousStates may be
  // missing or null.
  std::string extra = replace(base, "\"NeedsRefresh\":false,", "\"Extra\":[1,{\"x\":null}],");
  extra = replace(extra, ",\"PreviousStates\":[]", "");
  auto read = record::NewSessionFromBytes(AsBytes(extra));
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, Session::FromStored(FilledState(10), {}));

  // A private key that is not exactly 32 bytes means none.
  std::string short_private = replace(base, "\"SenderRatchetKeyPrivate\":\"" + B64Fill(6, 32),
                                       "\"SenderRatchetKeyPrivate\":\"" + B64Fill(6, 31));
  read = record::NewSessionFromBytes(AsBytes(short_private));
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  // The record still loads; the sending key pair just reports no private key. This differs from
  // the pending exchange below, where a bad private key turns into zero bytes.
  EXPECT_FALSE(read->SessionState().SenderChain()->sender_ratchet_key_pair.PrivateKey());

  // A short identity key is zero-filled, as DecodePoint does.
  Bytes short_key = Pub(1).Serialize();
  short_key.resize(20);
  std::string short_identity = replace(base, B64Pub(1), B64(short_key));
  read = record::NewSessionFromBytes(AsBytes(short_identity));
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  ecc::KeyBytes padded{};
  // Of the 20 bytes kept, the first is the type byte. That leaves 19 key bytes, and the other 13
  // of the 32 are zero.
  std::fill_n(padded.begin(), 19, 1);
  EXPECT_EQ(read->SessionState().LocalIdentityPublic()->PublicKey().PublicKey(), padded);

  // A null pre-key ID reads as absent; an exchange's short values are zero-filled.
  std::string with_exchange = replace(
      base, "\"PendingKeyExchange\":null",
      "\"PendingKeyExchange\":{\"Sequence\":4,\"LocalBaseKeyPublic\":\"" + B64Fill(1, 5) +
          "\",\"LocalBaseKeyPrivate\":null}");
  with_exchange = replace(with_exchange, "\"PendingPreKey\":null",
                          "\"PendingPreKey\":{\"PreKeyID\":null,\"SignedPreKeyID\":6,\"BaseKey\":\"" +
                              B64Pub(3) + "\"}");
  read = record::NewSessionFromBytes(AsBytes(with_exchange));
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  const auto& exchange = *read->SessionState().PendingKeyExchange();
  EXPECT_EQ(exchange.sequence, 4u);
  ecc::KeyBytes five{};
  std::fill_n(five.begin(), 5, 1);
  EXPECT_EQ(exchange.local_base_key.PublicKey().PublicKey(), five);
  // The null private key reads as a present key of 32 zero bytes, not as an absent one. The
  // identity key, which the text does not name at all, ends up all zero in the same way.
  EXPECT_EQ(exchange.local_base_key.PrivateKey()->PrivateKey(), ecc::KeyBytes{});
  EXPECT_EQ(exchange.local_identity_key.PublicKey().PublicKey(), ecc::KeyBytes{});
  const auto& pending = *read->SessionState().PendingPreKey();
  EXPECT_FALSE(pending.pre_key_id.has_value());
  EXPECT_EQ(pending.signed_pre_key_id, 6u);
}

// Each case makes one edit to a good record and expects one particular error. The two states
// differ in their sender base key alone and the current one is written first, so an edit hits the
// current state unless it searches for the base key with tag 11.
TEST(SessionJsonTest, DamagedRecordsAreRejected) {
  SilenceLogger quiet;
  Session good = Session::FromStored(FilledState(10), {FilledState(11)});
  const std::string base = Text(good.Serialize());
  Bytes type6 = Pub(10).Serialize();
  type6[0] = 6;

  // The replacements keep the JSON well-formed where a later check is meant to fail. For example,
  // "SenderChain":null,"X":{ turns the old chain into the value of an unknown key X, so the reader
  // gets past parsing and then misses the chain. The counter 4294967296 is 2^32, one more than the
  // largest value that StoredFormIsExact writes.
  struct Case {
    std::string name;
    std::string from, to;  // first occurrence of `from` is replaced
    Error want;
    std::string want_text;  // checked when not empty
  } cases[] = {
      {"sender base key type 6", "\"SenderBaseKey\":\"" + B64Pub(10),
       "\"SenderBaseKey\":\"" + B64(type6), kErrBadKeyType, "bad key type 6"},
      {"archived state type 6", "\"SenderBaseKey\":\"" + B64Pub(11),
       "\"SenderBaseKey\":\"" + B64(type6), kErrBadKeyType, "bad key type 6"},
      {"empty identity", "\"LocalIdentityPublic\":\"" + B64Pub(1) + "\"",
       "\"LocalIdentityPublic\":\"\"", kErrEmptyKey, ""},
      {"null identity", "\"RemoteIdentityPublic\":\"" + B64Pub(2) + "\"",
       "\"RemoteIdentityPublic\":null", kErrEmptyKey, ""},
      {"receiver chain key type", "\"SenderRatchetKeyPublic\":\"" + B64Pub(8),
       "\"SenderRatchetKeyPublic\":\"" + B64(Bytes(33, 7)), kErrBadKeyType, "bad key type 7"},
      {"no current state", "{\"SessionState\":{", "{\"Other\":{", kErrIncompleteRecord, ""},
      {"null sender chain", "\"SenderChain\":{", "\"SenderChain\":null,\"X\":{",
       kErrIncompleteRecord, ""},
      {"chain without chain key", "\"ChainKey\":{", "\"Other\":{", kErrIncompleteRecord, ""},
      {"short root key", "\"RootKey\":\"" + B64Fill(3, 32), "\"RootKey\":\"" + B64Fill(3, 31),
       kErrBadKeyLength, ""},
      {"null root key", "\"RootKey\":\"" + B64Fill(3, 32) + "\"", "\"RootKey\":null",
       kErrBadKeyLength, ""},
      {"short IV", "\"IV\":\"" + B64Fill(0x1F, 16), "\"IV\":\"" + B64Fill(0x1F, 15),
       kErrBadKeyLength, ""},
      {"long chain key", "\"Key\":\"" + B64Fill(9, 32), "\"Key\":\"" + B64Fill(9, 33),
       kErrBadKeyLength, ""},
      {"string counter", "\"LocalRegistrationID\":1234", "\"LocalRegistrationID\":\"1234\"",
       kErrJsonType, ""},
      {"negative counter", "\"PreviousCounter\":7", "\"PreviousCounter\":-1", kErrJsonType, ""},
      {"counter over 32 bits", "\"PreviousCounter\":7", "\"PreviousCounter\":4294967296",
       kErrJsonType, ""},
      {"fractional counter", "\"PreviousCounter\":7", "\"PreviousCounter\":7.5", kErrJsonType, ""},
      {"bad base64", "\"RootKey\":\"", "\"RootKey\":\"*", kErrJsonType, ""},
      {"chains not a list", "\"ReceiverChains\":[", "\"ReceiverChains\":7,\"X\":[", kErrJsonType,
       ""},
      {"state not an object", "\"PreviousStates\":[", "\"PreviousStates\":[7,", kErrJsonType, ""},
      {"bool as number", "\"NeedsRefresh\":false", "\"NeedsRefresh\":0", kErrJsonType, ""},
  };
  for (const Case& c : cases) {
    std::string text = base;
    std::size_t at = text.find(c.from);
    // If the written form changes, a pattern may no longer occur. This stops with the name of the
    // case instead of an exception from replace.
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, c.from.size(), c.to);
    auto read = record::NewSessionFromBytes(AsBytes(text));
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_TRUE(read.error().Is(c.want)) << c.name << ": " << read.error().Text();
    // The text is given for the key type cases, where it must name the offending type byte.
    if (!c.want_text.empty()) {
      EXPECT_EQ(read.error().Text(), c.want_text) << c.name;
    }
  }

  // Besides broken syntax, these include valid JSON of the wrong shape, a state with no fields,
  // and 200 nested open brackets, which must end in an error too.
  for (std::string bad : std::vector<std::string>{"", "{", "[]", "null", "7", "{\"SessionState\":null}",
                          "{\"SessionState\":{}}", std::string(200, '[') }) {
    EXPECT_FALSE(record::NewSessionFromBytes(AsBytes(bad)).has_value()) << bad;
  }
  // Truncations of a good record never load.
  for (std::size_t n = 0; n < base.size(); n += 97) {
    EXPECT_FALSE(record::NewSessionFromBytes(AsBytes(base.substr(0, n))).has_value()) << n;
  }
}

TEST(SessionJsonTest, ParseErrorsAreLogged) {
  // Accepts every level, so no line is filtered out. Sub hands out a no-op logger, so the lines
  // collected are those written to the installed logger itself.
  struct Capture : Logger {
    std::vector<std::string> lines;
    std::shared_ptr<Logger> Sub(std::string_view) override { return NoopLogger(); }
    bool Enabled(LogLevel) const override { return true; }
    void Write(LogLevel, std::string_view line) override { lines.emplace_back(line); }
  };
  auto capture = std::make_shared<Capture>();
  logger::Install(capture);
  EXPECT_FALSE(record::NewSessionFromBytes(AsBytes("{oops")).has_value());
  // Taken out before the ASSERT below, which could return early and leave it installed. The local
  // shared_ptr keeps the captured lines readable.
  logger::Install(nullptr);
  ASSERT_EQ(capture->lines.size(), 1u);
  // rfind with position 0 tests for a prefix, which leaves the wording of the parser's own error
  // open.
  EXPECT_EQ(capture->lines[0].rfind("Error deserializing session: ", 0), 0u) << capture->lines[0];
}

}  // namespace
}  // namespace rw::signal::serialize
