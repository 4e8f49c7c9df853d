/*
 * Builds, parses and authenticates the pairwise message. Both directions meet in one encoder:
 * building encodes the body, computes the MAC over it and appends it, while parsing pulls the
 * fields out and keeps the received MAC beside them. Parsing does not check that MAC, since it has
 * neither the identities nor the MAC key, so a caller must run VerifyMac before relying on a
 * parsed message. VerifyMac encodes the parsed fields afresh instead of hashing the received
 * bytes.
 */
#include "signal/protocol/signal_message.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "signal/errors.h"
#include "signal/kdf/hkdf.h"
#include "signal/protocol/proto_wire.h"

namespace rw::signal::protocol {

namespace {

constexpr std::string_view kKind = "normal message";

// Version byte and protobuf body: the bytes the MAC covers. Every field is
// written, counters also when zero, in field-number order.
Bytes EncodeBody(int version, ByteView ratchet_key, std::uint32_t counter,
                 std::uint32_t previous_counter, ByteView ciphertext) {
  Bytes out;
  // Room for the tag and length of the key, two counters of up to 6 bytes each, and the
  // ciphertext's tag with a length of up to 3 bytes. The MAC is counted too because
  // NewSignalMessage appends it to this same buffer.
  out.reserve(1 + 2 + ratchet_key.size() + 12 + 4 + ciphertext.size() + kMacSize);
  out.push_back(VersionByte(version));
  wire::PutBytesField(out, 1, ratchet_key);
  wire::PutVarintField(out, 2, counter);
  wire::PutVarintField(out, 3, previous_counter);
  wire::PutBytesField(out, 4, ciphertext);
  return out;
}

// The first 8 bytes of HMAC-SHA256(mac key, sender || receiver || body); the
// identities take part from version 3 on.
std::array<std::uint8_t, kMacSize> ComputeMac(int version, const identity::Key& sender,
                                              const identity::Key& receiver,
                                              const MacKey& mac_key, ByteView body) {
  // Declared outside the branch because body may be pointed at it below and is still read by the
  // HMAC call.
  Bytes input;
  if (version > 2) {
    input.reserve(2 * 33 + body.size());
    Bytes s = sender.Serialize(), r = receiver.Serialize();
    input.insert(input.end(), s.begin(), s.end());
    input.insert(input.end(), r.begin(), r.end());
    input.insert(input.end(), body.begin(), body.end());
    body = input;
  }
  std::array<std::uint8_t, 32> full = kdf::HmacSha256(mac_key, body);
  std::array<std::uint8_t, kMacSize> mac{};
  std::copy_n(full.begin(), kMacSize, mac.begin());
  return mac;
}

}  // namespace

Error SignalMessage::VerifyMac(const identity::Key& sender_identity,
                               const identity::Key& receiver_identity,
                               const MacKey& mac_key) const {
  Bytes body = EncodeBody(version_, ratchet_key_field_, counter_, previous_counter_, ciphertext_);
  std::array<std::uint8_t, kMacSize> ours =
      ComputeMac(version_, sender_identity, receiver_identity, mac_key, body);
  if (CRYPTO_memcmp(ours.data(), mac_.data(), kMacSize) != 0) return kErrMismatchingMac;
  return {};
}

Result<SignalMessage> NewSignalMessageFromBytes(ByteView serialized) {
  // The split into version byte, body and MAC; the text is SplitThree's.
  if (serialized.size() < 1 + kMacSize) {
    // The smallest input let through is 9 bytes, which leaves an empty body and fails further down
    // for want of fields.
    return Unexpected(Errorf("{}: {}", kErrInputTooSmall, AsString(serialized)));
  }
  ByteView body = serialized.subspan(1, serialized.size() - 1 - kMacSize);

  std::optional<Bytes> ratchet_key, ciphertext;
  std::optional<std::uint32_t> counter, previous_counter;
  Error err = wire::ForEachField(body, [&](const wire::Field& f) {
    switch (f.number) {
      case 1: wire::ReadBytes(f, ratchet_key); break;
      case 2: wire::ReadUint32(f, counter); break;
      case 3: wire::ReadUint32(f, previous_counter); break;
      case 4: wire::ReadBytes(f, ciphertext); break;
      default: break;
    }
  });
  // Protobuf errors are reported ahead of version errors, because the version is checked only
  // after the whole body has been read.
  if (err) return Unexpected(err);

  SignalMessage m;
  m.version_ = VersionOf(serialized[0]);
  if (Error e = CheckVersion(m.version_, kKind)) return Unexpected(e);
  if (!ciphertext || !ratchet_key) return Unexpected(IncompleteMessage(kKind));
  // Decode before the move below, which empties ratchet_key.
  auto key = ecc::DecodePoint(*ratchet_key);
  if (!key) return Unexpected(key.error());
  m.ratchet_key_field_ = std::move(*ratchet_key);
  m.sender_ratchet_key_ = *key;
  // Counters may be missing and then read as 0. VerifyMac encodes them as explicit zeros, so the
  // sender's MAC has to cover them in that form.
  m.counter_ = counter.value_or(0);
  m.previous_counter_ = previous_counter.value_or(0);
  m.ciphertext_ = std::move(*ciphertext);
  std::copy_n(serialized.end() - kMacSize, kMacSize, m.mac_.begin());
  m.serialized_.assign(serialized.begin(), serialized.end());
  return m;
}

Result<SignalMessage> NewSignalMessage(int version, std::uint32_t counter,
                                       std::uint32_t previous_counter, const MacKey& mac_key,
                                       const ecc::DjbECPublicKey& sender_ratchet_key,
                                       ByteView ciphertext, const identity::Key& sender_identity,
                                       const identity::Key& receiver_identity) {
  if (Error e = CheckVersion(version, kKind)) return Unexpected(e);
  SignalMessage m;
  m.version_ = version;
  m.ratchet_key_field_ = sender_ratchet_key.Serialize();
  m.sender_ratchet_key_ = sender_ratchet_key;
  m.counter_ = counter;
  m.previous_counter_ = previous_counter;
  m.ciphertext_.assign(ciphertext.begin(), ciphertext.end());
  // The order matters: serialized_ first holds just the version byte and body, the MAC is taken
  // over exactly that, and only then is it appended.
  m.serialized_ = EncodeBody(version, m.ratchet_key_field_, counter, previous_counter, ciphertext);
  m.mac_ = ComputeMac(version, sender_identity, receiver_identity, mac_key, m.serialized_);
  m.serialized_.insert(m.serialized_.end(), m.mac_.begin(), m.mac_.end());
  return m;
}

}  // namespace rw::signal::protocol
