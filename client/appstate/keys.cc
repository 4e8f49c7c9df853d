/*
 * Derives five 32-byte keys from one sync key by cutting a single HKDF output at fixed offsets,
 * and wipes the key bytes after use.
 */
#include "client/appstate/keys.h"

#include <cstring>

#include "signal/kdf/hkdf.h"

namespace rw::client::appstate {

ExpandedAppStateKeys::~ExpandedAppStateKeys() { SecureWipe(this, sizeof(*this)); }

ExpandedAppStateKeys ExpandAppStateKeys(ByteView key_data) {
  // Only a length above 255 * 32 bytes fails, and 160 is fixed.
  Bytes material =
      signal::kdf::DeriveSecrets(key_data, {}, AsBytes("WhatsApp Mutation Keys"), 160).value();
  ExpandedAppStateKeys keys;
  // The offsets are part of the derivation: swapping two still compiles but yields different MACs
  // or plaintext.
  std::memcpy(keys.index.data(), material.data(), 32);
  std::memcpy(keys.value_encryption.data(), material.data() + 32, 32);
  std::memcpy(keys.value_mac.data(), material.data() + 64, 32);
  std::memcpy(keys.snapshot_mac.data(), material.data() + 96, 32);
  std::memcpy(keys.patch_mac.data(), material.data() + 128, 32);
  // The destructor of `keys` wipes only its own copy, so this buffer is cleared separately.
  SecureWipe(material.data(), material.size());
  return keys;
}

}  // namespace rw::client::appstate
