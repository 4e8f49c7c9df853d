#ifndef RW_SIGNAL_ECC_FIELD25519_H_
#define RW_SIGNAL_ECC_FIELD25519_H_

#include <array>
#include <cstdint>

// Arithmetic in GF(2^255 - 19), just enough to map a Montgomery u-coordinate to
// the Edwards y-coordinate for signature verification; the cryptographic
// libraries at hand expose only the opposite direction.
namespace rw::signal::ecc::field {

// Five limbs of 51 bits, little-endian; limbs may exceed 51 bits between
// operations, the value is kept modulo p only.
struct FieldElement {
  std::array<std::uint64_t, 5> v{};
};

// Reads 32 little-endian bytes; the top bit is ignored.
FieldElement FieldFromBytes(const std::array<std::uint8_t, 32>& s);
// The canonical (fully reduced) 32-byte encoding.
std::array<std::uint8_t, 32> FieldToBytes(const FieldElement& f);

FieldElement FieldOne();
FieldElement FieldAdd(const FieldElement& a, const FieldElement& b);
FieldElement FieldSub(const FieldElement& a, const FieldElement& b);
FieldElement FieldMul(const FieldElement& a, const FieldElement& b);
FieldElement FieldSquare(const FieldElement& a);
// a^(p-2): the inverse of a, and 0 for 0.
FieldElement FieldInvert(const FieldElement& a);

}  // namespace rw::signal::ecc::field

#endif  // RW_SIGNAL_ECC_FIELD25519_H_
