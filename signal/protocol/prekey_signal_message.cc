/*
 * Converts prekey messages between their wire form and a value object. Reading first walks the
 * whole protobuf body, then checks the version, the required fields, both public keys and the
 * inner message, and returns the first failure; a malformed body is therefore reported ahead of a
 * bad version. Both directions keep the complete wire bytes in the object for Serialize.
 */
#include "signal/protocol/prekey_signal_message.h"

#include "signal/errors.h"
#include "signal/protocol/proto_wire.h"

namespace rw::signal::protocol {

namespace {

constexpr std::string_view kKind = "prekey message";

}  // namespace

Result<PreKeySignalMessage> NewPreKeySignalMessageFromBytes(ByteView serialized) {
  if (serialized.size() < 2) return Unexpected(kErrPreKeyMessageTooShort);

  // Optionals tell an absent field from one that is present but zero or empty.
  std::optional<std::uint32_t> pre_key_id, registration_id, signed_pre_key_id;
  std::optional<Bytes> base_key, identity_key, message;
  Error err = wire::ForEachField(serialized.subspan(1), [&](const wire::Field& f) {
    switch (f.number) {
      case 1: wire::ReadUint32(f, pre_key_id); break;
      case 2: wire::ReadBytes(f, base_key); break;
      case 3: wire::ReadBytes(f, identity_key); break;
      case 4: wire::ReadBytes(f, message); break;
      case 5: wire::ReadUint32(f, registration_id); break;
      case 6: wire::ReadUint32(f, signed_pre_key_id); break;
      default: break;
    }
  });
  if (err) return Unexpected(err);

  PreKeySignalMessage m;
  m.version_ = VersionOf(serialized[0]);
  if (Error e = CheckVersion(m.version_, kKind)) return Unexpected(e);
  if (!base_key || !identity_key || !message) return Unexpected(IncompleteMessage(kKind));
  auto base = ecc::DecodePoint(*base_key);
  if (!base) return Unexpected(base.error());
  auto identity = ecc::DecodePoint(*identity_key);
  if (!identity) return Unexpected(identity.error());
  auto inner = NewSignalMessageFromBytes(*message);
  if (!inner) return Unexpected(inner.error());

  m.registration_id_ = registration_id.value_or(0);
  // Zero is folded into absent, so a parsed message never reports a prekey ID of 0.
  if (pre_key_id && *pre_key_id != 0) m.pre_key_id_ = pre_key_id;
  m.signed_pre_key_id_ = signed_pre_key_id.value_or(0);
  m.base_key_ = *base;
  m.identity_key_ = identity::Key(*identity);
  m.message_ = std::move(*inner);
  // Keeps the bytes as received, unknown fields included. The defaulted operator== compares them
  // too, so equal fields in different encodings make unequal messages.
  m.serialized_.assign(serialized.begin(), serialized.end());
  return m;
}

Result<PreKeySignalMessage> NewPreKeySignalMessage(int version, std::uint32_t registration_id,
                                                   std::optional<std::uint32_t> pre_key_id,
                                                   std::uint32_t signed_pre_key_id,
                                                   const ecc::DjbECPublicKey& base_key,
                                                   const identity::Key& identity_key,
                                                   const SignalMessage& message) {
  if (Error e = CheckVersion(version, kKind)) return Unexpected(e);
  PreKeySignalMessage m;
  m.version_ = version;
  m.registration_id_ = registration_id;
  m.pre_key_id_ = pre_key_id;
  m.signed_pre_key_id_ = signed_pre_key_id;
  m.base_key_ = base_key;
  m.identity_key_ = identity_key;
  m.message_ = message;

  Bytes& out = m.serialized_;
  const Bytes& inner = message.Serialize();
  // Sized to avoid regrowth: 6 bytes for a uint32 field (tag plus at most 5), 35 per key (tag,
  // length, 33 bytes), 12 for the two closing integers. The 3 covers a tag and a two-byte length,
  // enough for an inner message of 16383 bytes; a larger one merely lets the buffer grow.
  out.reserve(1 + 6 + 2 * 35 + 3 + inner.size() + 12);
  out.push_back(VersionByte(version));
  if (pre_key_id) wire::PutVarintField(out, 1, *pre_key_id);
  wire::PutBytesField(out, 2, base_key.Serialize());
  wire::PutBytesField(out, 3, identity_key.Serialize());
  wire::PutBytesField(out, 4, inner);
  wire::PutVarintField(out, 5, registration_id);
  wire::PutVarintField(out, 6, signed_pre_key_id);
  return m;
}

}  // namespace rw::signal::protocol
