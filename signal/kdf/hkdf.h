#ifndef RW_SIGNAL_KDF_HKDF_H_
#define RW_SIGNAL_KDF_HKDF_H_

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "signal/ecc/djb_ec_key.h"

namespace rw::signal::kdf {

// HKDF with HMAC-SHA256 (RFC 5869), on OpenSSL's HMAC. An absent or empty salt stands for 32 zero
// bytes, as the RFC prescribes. Fails when `length` exceeds 255 * 32 bytes.
Result<Bytes> DeriveSecrets(ByteView input_key_material, ByteView salt, ByteView info,
                            std::size_t length);

// X25519 (RFC 7748) of our private scalar with their 32-byte public key. The
// result is used as it comes: a small-order peer key yields 32 zero bytes.
ecc::KeyBytes CalculateSharedSecret(const ecc::KeyBytes& their_public,
                                    const ecc::KeyBytes& our_private);
inline ecc::KeyBytes CalculateSharedSecret(const ecc::DjbECPublicKey& their_public,
                                           const ecc::DjbECPrivateKey& our_private) {
  return CalculateSharedSecret(their_public.PublicKey(), our_private.PrivateKey());
}

// HMAC-SHA256 of `data` under `key`.
std::array<std::uint8_t, 32> HmacSha256(ByteView key, ByteView data);

}  // namespace rw::signal::kdf

#endif  // RW_SIGNAL_KDF_HKDF_H_
