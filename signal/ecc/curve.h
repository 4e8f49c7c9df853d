#ifndef RW_SIGNAL_ECC_CURVE_H_
#define RW_SIGNAL_ECC_CURVE_H_

#include <array>
#include <cstdint>

#include "common/bytes.h"
#include "signal/ecc/djb_ec_key.h"

namespace rw::signal::ecc {

inline constexpr std::size_t kSignatureSize = 64;

using Signature = std::array<std::uint8_t, kSignatureSize>;

// Signs `message` with a Curve25519 private key: XEdDSA, except that the sign bit
// of the signer's Edwards key is not forced to zero but travels in the top bit of
// the last signature byte (always zero in a reduced scalar). Peers produce and
// expect exactly this form. Draws 64 fresh random bytes per signature.
Signature CalculateSignature(const DjbECPrivateKey& signing_key, ByteView message);

// True when `signature` is a signature of `message` under the Montgomery key
// `signing_key`, as made by CalculateSignature. Every malformed input (a key not
// on the curve, a non-canonical scalar, a small-order point) gives false.
bool VerifySignature(const DjbECPublicKey& signing_key, ByteView message,
                     const Signature& signature);
// The same for a signature of unchecked length: anything but 64 bytes is false.
bool VerifySignature(const DjbECPublicKey& signing_key, ByteView message,
                     ByteView signature);

// The Edwards y-coordinate (u - 1) / (u + 1) of a Montgomery u-coordinate, in the
// 32-byte point encoding with the sign bit clear. The top bit of `u` is ignored.
KeyBytes MontgomeryToEdwards(const KeyBytes& u);

}  // namespace rw::signal::ecc

#endif  // RW_SIGNAL_ECC_CURVE_H_
