/*
 * Builds and parses group messages and the distribution messages that carry a sender's chain key
 * and public signing key. A group message is signed over its version byte and protobuf body, and
 * signing and verification share one encoder for those bytes. Parsing stores the signature without
 * checking it, so a caller has to run VerifySignature with the sender's key before relying on the
 * content. Distribution messages carry no signature.
 */
#include "signal/protocol/sender_key_message.h"

#include <algorithm>

#include "signal/errors.h"
#include "signal/protocol/proto_wire.h"

namespace rw::signal::protocol {

namespace {

constexpr std::string_view kMessageKind = "sender key message";
constexpr std::string_view kDistributionKind = "sender key distribution";

// Version byte and protobuf: the bytes the signature covers.
Bytes EncodeSenderKeyBody(int version, std::uint32_t key_id, std::uint32_t iteration,
                          ByteView ciphertext) {
  Bytes out;
  // Leaves room for the signature, which NewSenderKeyMessage appends to this same buffer. The 12
  // covers two uint32 fields of at most 6 bytes each, the 4 a tag and a length of up to three
  // bytes.
  out.reserve(1 + 12 + 4 + ciphertext.size() + ecc::kSignatureSize);
  out.push_back(VersionByte(version));
  wire::PutVarintField(out, 1, key_id);
  wire::PutVarintField(out, 2, iteration);
  wire::PutBytesField(out, 3, ciphertext);
  return out;
}

}  // namespace

bool SenderKeyMessage::VerifySignature(const ecc::DjbECPublicKey& signing_key) const {
  // The signed bytes are rebuilt from the parsed fields, not cut from serialized_. An ID or
  // iteration that was absent on the wire is encoded here as an explicit 0.
  Bytes body = EncodeSenderKeyBody(version_, key_id_, iteration_, ciphertext_);
  return ecc::VerifySignature(signing_key, body, signature_);
}

Result<SenderKeyMessage> NewSenderKeyMessageFromBytes(ByteView serialized) {
  // The split into version byte, body and signature; the text is SplitThree's.
  if (serialized.size() < 1 + ecc::kSignatureSize) {
    return Unexpected(Errorf("{}: {}", kErrInputTooSmall, AsString(serialized)));
  }
  // For 100 input bytes the body is 100 - 1 - 64 = 35 bytes long. At the minimum of 65 it is
  // empty, which parses without error and then fails the ciphertext check below.
  ByteView body = serialized.subspan(1, serialized.size() - 1 - ecc::kSignatureSize);
  std::optional<std::uint32_t> key_id, iteration;
  std::optional<Bytes> ciphertext;
  Error err = wire::ForEachField(body, [&](const wire::Field& f) {
    switch (f.number) {
      case 1: wire::ReadUint32(f, key_id); break;
      case 2: wire::ReadUint32(f, iteration); break;
      case 3: wire::ReadBytes(f, ciphertext); break;
      default: break;
    }
  });
  if (err) return Unexpected(err);

  SenderKeyMessage m;
  m.version_ = VersionOf(serialized[0]);
  if (Error e = CheckVersion(m.version_, kMessageKind)) return Unexpected(e);
  // Only an absent ciphertext is refused; one that is present with length zero passes.
  if (!ciphertext) return Unexpected(IncompleteMessage(kMessageKind));
  m.key_id_ = key_id.value_or(0);
  m.iteration_ = iteration.value_or(0);
  m.ciphertext_ = std::move(*ciphertext);
  std::copy_n(serialized.end() - ecc::kSignatureSize, ecc::kSignatureSize, m.signature_.begin());
  m.serialized_.assign(serialized.begin(), serialized.end());
  return m;
}

SenderKeyMessage NewSenderKeyMessage(std::uint32_t key_id, std::uint32_t iteration,
                                     ByteView ciphertext, const ecc::DjbECPrivateKey& signing_key) {
  SenderKeyMessage m;
  m.version_ = kCurrentVersion;
  m.key_id_ = key_id;
  m.iteration_ = iteration;
  m.ciphertext_.assign(ciphertext.begin(), ciphertext.end());
  m.serialized_ = EncodeSenderKeyBody(kCurrentVersion, key_id, iteration, ciphertext);
  // Must run before the insert below: serialized_ now holds just the version byte and body,
  // exactly what the signature covers.
  m.signature_ = ecc::CalculateSignature(signing_key, m.serialized_);
  m.serialized_.insert(m.serialized_.end(), m.signature_.begin(), m.signature_.end());
  return m;
}

Result<SenderKeyDistributionMessage> NewSenderKeyDistributionMessageFromBytes(
    ByteView serialized) {
  if (serialized.size() < 2) return Unexpected(kErrDistributionMessageTooShort);
  std::optional<std::uint32_t> id, iteration;
  std::optional<Bytes> chain_key, signing_key;
  Error err = wire::ForEachField(serialized.subspan(1), [&](const wire::Field& f) {
    switch (f.number) {
      case 1: wire::ReadUint32(f, id); break;
      case 2: wire::ReadUint32(f, iteration); break;
      case 3: wire::ReadBytes(f, chain_key); break;
      case 4: wire::ReadBytes(f, signing_key); break;
      default: break;
    }
  });
  if (err) return Unexpected(err);

  SenderKeyDistributionMessage m;
  m.version_ = VersionOf(serialized[0]);
  if (Error e = CheckVersion(m.version_, kDistributionKind)) return Unexpected(e);
  if (!chain_key || !signing_key) return Unexpected(IncompleteMessage(kDistributionKind));
  // The target is a fixed-size array, so this check is what keeps the copy below within its
  // bounds.
  if (chain_key->size() != m.chain_key_.size()) {
    return Unexpected(Errorf("{}: chain key has {} bytes, want {} ({})", kErrBadKeyLength,
                             chain_key->size(), m.chain_key_.size(), kDistributionKind));
  }
  auto key = ecc::DecodePoint(*signing_key);
  if (!key) return Unexpected(key.error());
  m.id_ = id.value_or(0);
  m.iteration_ = iteration.value_or(0);
  std::copy(chain_key->begin(), chain_key->end(), m.chain_key_.begin());
  // Clears the temporary copy of the chain key. The returned message still holds the key, both in
  // chain_key_ and inside serialized_, so it has to be handled as a secret itself.
  SecureWipe(chain_key->data(), chain_key->size());
  m.signing_key_ = *key;
  m.serialized_.assign(serialized.begin(), serialized.end());
  return m;
}

// Returns no Result because there is nothing to reject: the version is fixed, and the parameter
// types already settle the chain key's length and the form of the signing key.
SenderKeyDistributionMessage NewSenderKeyDistributionMessage(
    std::uint32_t id, std::uint32_t iteration, const keys::ChainKey::KeyBytes& chain_key,
    const ecc::DjbECPublicKey& signing_key) {
  SenderKeyDistributionMessage m;
  m.version_ = kCurrentVersion;
  m.id_ = id;
  m.iteration_ = iteration;
  m.chain_key_ = chain_key;
  m.signing_key_ = signing_key;
  Bytes& out = m.serialized_;
  out.push_back(VersionByte(kCurrentVersion));
  wire::PutVarintField(out, 1, id);
  wire::PutVarintField(out, 2, iteration);
  wire::PutBytesField(out, 3, chain_key);
  wire::PutBytesField(out, 4, signing_key.Serialize());
  return m;
}

}  // namespace rw::signal::protocol
