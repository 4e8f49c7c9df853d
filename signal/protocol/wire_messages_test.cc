/*
 * Exercises the wire formats of the four message kinds: normal, prekey, sender key and sender key
 * distribution. Each kind has a round trip, which builds a message, checks chosen bytes of its
 * layout and parses it back to an equal value, and a table of malformed inputs run through
 * ExpectErrors. The malformed inputs are assembled by hand with the wire helpers, because the
 * builders would not produce them. Keys come from fixed seeds, so the inputs are the same on each
 * run.
 */
#include <gtest/gtest.h>

#include <functional>

#include "signal/errors.h"
#include "signal/protocol/prekey_signal_message.h"
#include "signal/protocol/proto_wire.h"
#include "signal/protocol/sender_key_message.h"
#include "signal/protocol/signal_message.h"
#include "signal/testing/parties.h"

namespace rw::signal::protocol {
namespace {

using signal::testing::PairFromSeed;

const ecc::ECKeyPair kRatchet = PairFromSeed(1);
const identity::Key kAlice(PairFromSeed(2).PublicKey());
const identity::Key kBob(PairFromSeed(3).PublicKey());
// Filled in a lambda because std::array has no constructor that repeats a value, and the constant
// must be complete when it is initialised.
const MacKey kMacKey = [] {
  MacKey k{};
  k.fill(0x4D);
  return k;
}();

// The defaults are nonzero and differ from each other, so that swapped counters would show.
// value() relies on version 3 being accepted.
SignalMessage Normal(std::uint32_t counter = 5, std::uint32_t previous = 2) {
  return NewSignalMessage(3, counter, previous, kMacKey, kRatchet.PublicKey(), Bytes(32, 0xC7),
                          kAlice, kBob)
      .value();
}

// Version byte, protobuf body and MAC of a normal message, for forging.
Bytes NormalWire(std::uint8_t version_byte, const std::function<void(Bytes&)>& body) {
  Bytes out{version_byte};
  body(out);
  out.insert(out.end(), 8, 0xAB);
  return out;
}

// Writes counter 1 and previous counter 0, with the ratchet key and ciphertext each optional, so a
// case can leave out exactly one required field and keep the rest valid.
void Fields(Bytes& out, bool ratchet_key = true, bool ciphertext = true) {
  if (ratchet_key) wire::PutBytesField(out, 1, kRatchet.PublicKey().Serialize());
  wire::PutVarintField(out, 2, 1);
  wire::PutVarintField(out, 3, 0);
  if (ciphertext) wire::PutBytesField(out, 4, Bytes(16, 1));
}

struct ErrorCase {
  const char* name;
  Bytes input;
  // Points at one of the shared error constants and is compared through Is, so an error that
  // carries extra text, such as a version number, still matches its kind.
  const Error* error;
  std::string text;  // empty: only the identity is checked
};

template <class Parse>
void ExpectErrors(const std::vector<ErrorCase>& cases, Parse parse) {
  for (const ErrorCase& k : cases) {
    SCOPED_TRACE(k.name);
    auto parsed = parse(k.input);
    // The assertion leaves the function, so an input that parses by mistake ends the whole table.
    // It also guards the error() calls below, which need a failed result.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().Is(*k.error)) << parsed.error().Text();
    if (!k.text.empty()) {
      EXPECT_EQ(parsed.error().Text(), k.text);
    }
  }
}

TEST(SignalMessageTest, RoundTripAndLayout) {
  SignalMessage m = Normal(0, 0);
  const Bytes& wire = m.Serialize();
  // Version byte, then 35 for the key (tag, length, 33 bytes), 2 for each zero counter, 34 for the
  // ciphertext (tag, length, 32 bytes) and 8 for the MAC: 82 bytes in total.
  ASSERT_EQ(wire.size(), 1u + 35 + 2 + 2 + 34 + 8);
  EXPECT_EQ(wire[0], 0x33);
  // Counters are written also when zero, in field order.
  EXPECT_EQ(HexEncode(ByteView(wire).subspan(36, 6)), "100018002220");

  auto back = NewSignalMessageFromBytes(wire);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->MessageVersion(), 3);
  EXPECT_EQ(back->SenderRatchetKey(), kRatchet.PublicKey());
  EXPECT_EQ(back->Ciphertext(), Bytes(32, 0xC7));
  EXPECT_EQ(back->Type(), kWhisperType);
  // VerifyMac returns an Error, which is false when there is none, so EXPECT_FALSE here means that
  // the MAC matched.
  EXPECT_FALSE(back->VerifyMac(kAlice, kBob, kMacKey));
}

TEST(SignalMessageTest, MacCoversTheCanonicalForm) {
  SignalMessage m = Normal();
  EXPECT_TRUE(m.VerifyMac(kBob, kAlice, kMacKey).Is(kErrMismatchingMac));  // identities swapped
  MacKey other = kMacKey;
  other[0] ^= 1;
  EXPECT_TRUE(m.VerifyMac(kAlice, kBob, other).Is(kErrMismatchingMac));

  // An unknown field inside the body and a first byte that only reads as version
  // 3 leave the canonical re-encoding, and so the MAC, as they were.
  Bytes wire = m.Serialize();
  // Takes the message without its MAC, alters it, and puts the original MAC back at the end, where
  // the parser looks for it.
  Bytes forged(wire.begin(), wire.end() - 8);
  forged[0] = 0x30;
  wire::PutVarintField(forged, 9, 77);
  forged.insert(forged.end(), wire.end() - 8, wire.end());
  auto parsed = NewSignalMessageFromBytes(forged);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->VerifyMac(kAlice, kBob, kMacKey));

  // Any change to a covered field or the MAC itself is caught.
  for (std::size_t i : {std::size_t{5}, std::size_t{37}, wire.size() - 20, wire.size() - 1}) {
    Bytes tampered = wire;
    tampered[i] ^= 0x02;
    auto t = NewSignalMessageFromBytes(tampered);
    if (!t) continue;  // the change broke the protobuf or the key
    EXPECT_TRUE(t->VerifyMac(kAlice, kBob, kMacKey).Is(kErrMismatchingMac)) << i;
  }
}

TEST(SignalMessageTest, ParseErrors) {
  Bytes short_input = ToBytes("12345678");
  // The version is the high half of the first byte: 0x13 reads as 1 and 0x43 as 4. An empty
  // ratchet key counts as present, so it gets past the completeness check and fails in key
  // decoding. Of the protobuf cases, 0x22 0x10 announces 16 bytes but has one, eleven 0xFF bytes
  // exceed the 10 a varint may take, 0x0B and 0x0C are group start and end tags, and 0x00 is a tag
  // with field number 0.
  std::vector<ErrorCase> cases = {
      {"8 bytes", short_input, &kErrInputTooSmall, "Input too small: 12345678"},
      {"empty", {}, &kErrInputTooSmall, "Input too small: "},
      {"version 1", NormalWire(0x13, [](Bytes& b) { Fields(b); }), &kErrTooOldMessageVersion,
       "too old message version 1 (normal message)"},
      {"version 4", NormalWire(0x43, [](Bytes& b) { Fields(b); }), &kErrUnknownMessageVersion,
       "unknown message version 4 (normal message)"},
      {"no ciphertext", NormalWire(0x33, [](Bytes& b) { Fields(b, true, false); }),
       &kErrIncompleteMessage, "incomplete message (normal message)"},
      {"no ratchet key", NormalWire(0x33, [](Bytes& b) { Fields(b, false, true); }),
       &kErrIncompleteMessage, ""},
      {"ratchet key type 6",
       NormalWire(0x33,
                  [](Bytes& b) {
                    Bytes key = kRatchet.PublicKey().Serialize();
                    // The first byte of a serialized key is its type. The length stays right, so
                    // the type alone causes the failure.
                    key[0] = 6;
                    wire::PutBytesField(b, 1, key);
                    wire::PutBytesField(b, 4, Bytes(16, 1));
                  }),
       &kErrBadKeyType, "bad key type 6"},
      {"empty ratchet key",
       NormalWire(0x33,
                  [](Bytes& b) {
                    wire::PutBytesField(b, 1, {});
                    wire::PutBytesField(b, 4, Bytes(16, 1));
                  }),
       &kErrEmptyKey, ""},
      {"truncated field", NormalWire(0x33, [](Bytes& b) { b.insert(b.end(), {0x22, 0x10, 1}); }),
       &kErrInvalidProtobuf, ""},
      {"endless varint", NormalWire(0x33, [](Bytes& b) { b.insert(b.end(), 11, 0xFF); }),
       &kErrInvalidProtobuf, ""},
      {"group wire type", NormalWire(0x33, [](Bytes& b) { b.insert(b.end(), {0x0B, 0x0C}); }),
       &kErrInvalidProtobuf, ""},
      {"field zero", NormalWire(0x33, [](Bytes& b) { b.insert(b.end(), {0x00, 0x01}); }),
       &kErrInvalidProtobuf, ""},
  };
  ExpectErrors(cases, [](const Bytes& b) { return NewSignalMessageFromBytes(b); });
}

TEST(SignalMessageTest, ProtobufRulesOnReading) {
  // A later field replaces an earlier one; a known number with another wire
  // type is an unknown field; fixed-width unknown fields are skipped; a uint32
  // keeps the low 32 bits.
  Bytes wire = NormalWire(0x33, [](Bytes& b) {
    Fields(b);
    wire::PutVarintField(b, 2, 0x1'0000'0007);
    wire::PutBytesField(b, 3, Bytes{1, 2});
    b.insert(b.end(), {0x29, 1, 2, 3, 4, 5, 6, 7, 8, 0x35, 1, 2, 3, 4});
  });
  auto m = NewSignalMessageFromBytes(wire);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->Counter(), 7u);
  EXPECT_EQ(m->PreviousCounter(), 0u);
}

TEST(PreKeySignalMessageTest, RoundTripAndOptionalPreKeyID) {
  SignalMessage inner = Normal();
  ecc::DjbECPublicKey base = PairFromSeed(4).PublicKey();
  // 300 needs a two-byte varint, and the empty optional checks that an absent ID comes back as
  // absent and not as 0.
  for (std::optional<std::uint32_t> id : {std::optional<std::uint32_t>(300), std::optional<std::uint32_t>()}) {
    PreKeySignalMessage m = NewPreKeySignalMessage(3, 0x4142, id, 9, base, kAlice, inner).value();
    const Bytes& wire = m.Serialize();
    EXPECT_EQ(wire[0], 0x33);
    // 0x08 is the tag of field 1 as a varint. Without the ID the body starts with 0x12, field 2 as
    // bytes, which is the base key.
    EXPECT_EQ(wire[1], id ? 0x08 : 0x12);  // preKeyId only when there is one
    auto back = NewPreKeySignalMessageFromBytes(wire);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, m);
    EXPECT_EQ(back->PreKeyID(), id);
    EXPECT_EQ(back->RegistrationID(), 0x4142u);
    EXPECT_EQ(back->SignedPreKeyID(), 9u);
    EXPECT_EQ(back->BaseKey(), base);
    EXPECT_EQ(back->IdentityKey(), kAlice);
    EXPECT_EQ(back->WhisperMessage(), inner);
    EXPECT_EQ(back->Type(), kPreKeyType);
  }
}

TEST(PreKeySignalMessageTest, ParseErrors) {
  Bytes inner = Normal().Serialize();
  // Builds a prekey message whose required parts can be left out one at a time. It writes no field
  // 1, as the prekey ID is optional, and adds no trailer, because the outer message has no MAC of
  // its own.
  auto wire = [&](std::uint8_t version, bool base, bool identity, bool message,
                  std::uint8_t key_type = 5) {
    Bytes out{version};
    Bytes key = PairFromSeed(4).PublicKey().Serialize();
    key[0] = key_type;
    if (base) wire::PutBytesField(out, 2, key);
    if (identity) wire::PutBytesField(out, 3, kAlice.Serialize());
    if (message) wire::PutBytesField(out, 4, inner);
    wire::PutVarintField(out, 5, 1);
    return out;
  };
  // The outer fields are all present and both keys decode, so the 5-byte inner message is what
  // fails. Its error must come through with the inner text, not one about the prekey message.
  Bytes bad_inner{0x33};
  wire::PutBytesField(bad_inner, 2, kAlice.Serialize());
  wire::PutBytesField(bad_inner, 3, kAlice.Serialize());
  wire::PutBytesField(bad_inner, 4, ToBytes("short"));
  // 0xF3 reads as version 15, the largest that half a byte can hold. In the last case 0x12 0x40
  // announces 64 bytes with nothing behind them.
  std::vector<ErrorCase> cases = {
      {"1 byte", {0x33}, &kErrPreKeyMessageTooShort, "serialized prekey message is too short"},
      {"version 1", wire(0x13, true, true, true), &kErrTooOldMessageVersion,
       "too old message version 1 (prekey message)"},
      {"version 15", wire(0xF3, true, true, true), &kErrUnknownMessageVersion,
       "unknown message version 15 (prekey message)"},
      {"no base key", wire(0x33, false, true, true), &kErrIncompleteMessage,
       "incomplete message (prekey message)"},
      {"no identity key", wire(0x33, true, false, true), &kErrIncompleteMessage, ""},
      {"no inner message", wire(0x33, true, true, false), &kErrIncompleteMessage, ""},
      {"base key type 6", wire(0x33, true, true, true, 6), &kErrBadKeyType, "bad key type 6"},
      {"inner message too small", bad_inner, &kErrInputTooSmall, "Input too small: short"},
      {"bad protobuf", {0x33, 0x12, 0x40}, &kErrInvalidProtobuf, ""},
  };
  ExpectErrors(cases, [](const Bytes& b) { return NewPreKeySignalMessageFromBytes(b); });
}

TEST(SenderKeyMessageTest, RoundTripAndSignature) {
  ecc::ECKeyPair signing = PairFromSeed(5);
  SenderKeyMessage m = NewSenderKeyMessage(0xDEADBEEF, 12, Bytes(48, 0x11), *signing.PrivateKey());
  const Bytes& wire = m.SignedSerialize();
  EXPECT_EQ(wire[0], 0x33);
  auto back = NewSenderKeyMessageFromBytes(wire);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->KeyID(), 0xDEADBEEFu);
  EXPECT_EQ(back->Iteration(), 12u);
  EXPECT_EQ(back->Type(), kSenderKeyType);
  // VerifySignature returns true for a good signature, the opposite sense to VerifyMac, whose
  // result is true on failure.
  EXPECT_TRUE(back->VerifySignature(signing.PublicKey()));
  EXPECT_FALSE(back->VerifySignature(PairFromSeed(6).PublicKey()));
  // Offset 3 falls in the key ID's varint, the second offset is 6 bytes ahead of the 64-byte
  // signature, and the last is the signature's final byte. Flipping the lowest bit leaves a
  // varint's continuation bit alone, so each copy still parses and only the signature check can
  // reject it.
  for (std::size_t i : {std::size_t{3}, wire.size() - 70, wire.size() - 1}) {
    Bytes tampered = wire;
    tampered[i] ^= 0x01;
    auto t = NewSenderKeyMessageFromBytes(tampered);
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(t->VerifySignature(signing.PublicKey())) << i;
  }
}

TEST(SenderKeyMessageTest, ParseErrors) {
  auto wire = [](std::uint8_t version, bool ciphertext) {
    Bytes out{version};
    wire::PutVarintField(out, 1, 1);
    wire::PutVarintField(out, 2, 1);
    if (ciphertext) wire::PutBytesField(out, 3, Bytes(16, 1));
    // Fills the place of the 64-byte signature. Parsing does not verify it, so a constant will do.
    out.insert(out.end(), 64, 0x5A);
    return out;
  };
  // 64 bytes would hold a signature but no version byte, so that input is one byte short of the
  // minimum.
  std::vector<ErrorCase> cases = {
      {"64 bytes", Bytes(64, 'x'), &kErrInputTooSmall, "Input too small: " + std::string(64, 'x')},
      {"version 1", wire(0x13, true), &kErrTooOldMessageVersion,
       "too old message version 1 (sender key message)"},
      {"version 4", wire(0x43, true), &kErrUnknownMessageVersion,
       "unknown message version 4 (sender key message)"},
      {"no ciphertext", wire(0x33, false), &kErrIncompleteMessage,
       "incomplete message (sender key message)"},
  };
  ExpectErrors(cases, [](const Bytes& b) { return NewSenderKeyMessageFromBytes(b); });
}

TEST(SenderKeyDistributionMessageTest, RoundTripAndErrors) {
  keys::ChainKey::KeyBytes chain{};
  chain.fill(0x3C);
  ecc::DjbECPublicKey signing = PairFromSeed(7).PublicKey();
  SenderKeyDistributionMessage m = NewSenderKeyDistributionMessage(0, 0, chain, signing);
  auto back = NewSenderKeyDistributionMessageFromBytes(m.Serialize());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, m);
  // 33 is the version byte, 08 00 the ID and 10 00 the iteration; both are written although they
  // are zero.
  EXPECT_EQ(HexEncode(ByteView(m.Serialize()).first(5)), "3308001000");  // id, iteration at 0

  // A chain_size of 0 leaves the chain key out altogether instead of writing an empty one. The
  // iteration is not written either, and the cases with a bad key still reach their key errors, so
  // its absence does not make a message incomplete.
  auto wire = [&](std::uint8_t version, std::size_t chain_size, bool signing_key,
                  std::uint8_t key_type = 5) {
    Bytes out{version};
    wire::PutVarintField(out, 1, 1);
    if (chain_size) wire::PutBytesField(out, 3, Bytes(chain_size, 0x3C));
    Bytes key = signing.Serialize();
    key[0] = key_type;
    if (signing_key) wire::PutBytesField(out, 4, key);
    return out;
  };
  // 0x03 reads as version 0. A chain key of 31 bytes is present but one byte short, so it gives a
  // length error and not an incomplete message.
  std::vector<ErrorCase> cases = {
      {"1 byte", {0x33}, &kErrDistributionMessageTooShort,
       "serialized sender key distribution message is too short"},
      {"version 0", wire(0x03, 32, true), &kErrTooOldMessageVersion,
       "too old message version 0 (sender key distribution)"},
      {"version 4", wire(0x43, 32, true), &kErrUnknownMessageVersion,
       "unknown message version 4 (sender key distribution)"},
      {"no chain key", wire(0x33, 0, true), &kErrIncompleteMessage,
       "incomplete message (sender key distribution)"},
      {"no signing key", wire(0x33, 32, false), &kErrIncompleteMessage, ""},
      {"short chain key", wire(0x33, 31, true), &kErrBadKeyLength, ""},
      {"signing key type 6", wire(0x33, 32, true, 6), &kErrBadKeyType, "bad key type 6"},
  };
  ExpectErrors(cases, [](const Bytes& b) { return NewSenderKeyDistributionMessageFromBytes(b); });
}

}  // namespace
}  // namespace rw::signal::protocol
