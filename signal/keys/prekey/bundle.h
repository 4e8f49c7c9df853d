#ifndef RW_SIGNAL_KEYS_PREKEY_BUNDLE_H_
#define RW_SIGNAL_KEYS_PREKEY_BUNDLE_H_

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "signal/ecc/djb_ec_key.h"
#include "signal/keys/identity.h"

namespace rw::signal::prekey {

// A peer device's published keys, as the server hands them out for building a
// session with it. A plain value.
struct Bundle {
  std::uint32_t registration_id = 0;
  std::uint32_t device_id = 0;
  // The one-time prekey, when the server had one left.
  std::optional<std::uint32_t> pre_key_id;
  std::optional<ecc::DjbECPublicKey> pre_key_public;
  std::uint32_t signed_pre_key_id = 0;
  std::optional<ecc::DjbECPublicKey> signed_pre_key_public;
  // Over the signed prekey's 33-byte form, by the identity key. Any length is
  // carried; only 64 bytes can verify.
  Bytes signed_pre_key_signature;
  identity::Key identity_key;
};

}  // namespace rw::signal::prekey

#endif  // RW_SIGNAL_KEYS_PREKEY_BUNDLE_H_
