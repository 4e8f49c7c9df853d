/*
 * Does arithmetic modulo p = 2^255 - 19 on numbers held as five 51-bit limbs, least significant
 * first. Each operation forms its limbs in 128 bits and passes them through Carry, which leaves
 * them small but not fully reduced, so one value can have several limb forms. Only FieldToBytes
 * settles on the single form below p, so compare encoded bytes, not limbs.
 */
#include "signal/ecc/field25519.h"

namespace rw::signal::ecc::field {

namespace {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

// Assembles the value byte by byte, so neither host byte order nor alignment matters. Reads eight
// bytes from p.
std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void Store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Brings every limb below 2^51 plus a small carry; 2^255 = 19 (mod p) folds the
// top carry back into limb 0.
FieldElement Carry(std::array<Wide, 5> r) {
  FieldElement out;
  Wide c = 0;
  for (int i = 0; i < 5; ++i) {
    r[i] += c;
    c = r[i] >> 51;
    out.v[i] = static_cast<std::uint64_t>(r[i]) & kMask51;
  }
  // A carry out of limb 4 has weight 2^255: input {0, 0, 0, 0, 2^51} gives c = 1 and comes out as
  // 19 in limb 0. The carry this step causes stops at limb 1, the only limb that may end at 2^51
  // or more.
  Wide t = Wide{out.v[0]} + c * 19;
  out.v[0] = static_cast<std::uint64_t>(t) & kMask51;
  out.v[1] += static_cast<std::uint64_t>(t >> 51);
  return out;
}

// Raises a to the power 2^n.
FieldElement SquareTimes(FieldElement a, int n) {
  for (int i = 0; i < n; ++i) a = FieldSquare(a);
  return a;
}

}  // namespace

FieldElement FieldFromBytes(const std::array<std::uint8_t, 32>& s) {
  // Limb i holds bits 51*i .. 51*i+50; each load starts at the byte holding the
  // limb's first bit. Bit 255 falls outside every limb.
  FieldElement f;
  f.v[0] = Load64(s.data()) & kMask51;
  f.v[1] = (Load64(s.data() + 6) >> 3) & kMask51;
  f.v[2] = (Load64(s.data() + 12) >> 6) & kMask51;
  f.v[3] = (Load64(s.data() + 19) >> 1) & kMask51;
  // Bit 204 lies in byte 25, but eight bytes from there would run past the end of the array.
  // Loading from byte 24 and shifting by 12 stays inside.
  f.v[4] = (Load64(s.data() + 24) >> 12) & kMask51;
  return f;
}

std::array<std::uint8_t, 32> FieldToBytes(const FieldElement& f) {
  FieldElement h = Carry({f.v[0], f.v[1], f.v[2], f.v[3], f.v[4]});
  // The second pass moves on the excess the first may have left in limb 1.
  h = Carry({h.v[0], h.v[1], h.v[2], h.v[3], h.v[4]});
  // Now h < 2^255 + small; q is 1 exactly when h >= p.
  std::uint64_t q = (h.v[0] + 19) >> 51;
  // Follows the carry of h + 19 through all limbs. For h = p, limb 0 becomes 2^51 and each carry
  // is 1, so q = 1 and the result is 0; for h = p - 1, limb 0 stops at 2^51 - 1 and q = 0.
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;  // drops the 2^255 that adding 19 made when h >= p

  std::array<std::uint8_t, 32> out{};
  // Packs 5 x 51 bits into four words: limb 1 gives its low 13 bits here and the other 38 to the
  // next word, and so on. The top bit of the last word stays 0.
  Store64(out.data(), h.v[0] | (h.v[1] << 51));
  Store64(out.data() + 8, (h.v[1] >> 13) | (h.v[2] << 38));
  Store64(out.data() + 16, (h.v[2] >> 26) | (h.v[3] << 25));
  Store64(out.data() + 24, (h.v[3] >> 39) | (h.v[4] << 12));
  return out;
}

FieldElement FieldOne() {
  FieldElement f;
  f.v[0] = 1;
  return f;
}

FieldElement FieldAdd(const FieldElement& a, const FieldElement& b) {
  return Carry({Wide{a.v[0]} + b.v[0], Wide{a.v[1]} + b.v[1], Wide{a.v[2]} + b.v[2],
                Wide{a.v[3]} + b.v[3], Wide{a.v[4]} + b.v[4]});
}

FieldElement FieldSub(const FieldElement& a, const FieldElement& b) {
  // Adds 4p first so that no limb goes negative for inputs below 2^53.
  constexpr std::uint64_t k4P0 = 0x1FFFFFFFFFFFB4;  // 4 * (2^51 - 19)
  constexpr std::uint64_t k4Pi = 0x1FFFFFFFFFFFFC;  // 4 * (2^51 - 1)
  // Wide is unsigned, so a negative limb would wrap. For 0 - 1, limb 0 is 2^53 - 77 and the final
  // carry of 3 adds 57, giving 2^51 - 20, the low limb of p - 1.
  return Carry({Wide{a.v[0]} + k4P0 - b.v[0], Wide{a.v[1]} + k4Pi - b.v[1],
                Wide{a.v[2]} + k4Pi - b.v[2], Wide{a.v[3]} + k4Pi - b.v[3],
                Wide{a.v[4]} + k4Pi - b.v[4]});
}

FieldElement FieldMul(const FieldElement& a, const FieldElement& b) {
  const auto& x = a.v;
  const auto& y = b.v;
  // Products whose limb indexes sum to 5 or more have weight 2^255 or above and fold back times
  // 19: x[4] * y[1] lands in r[0] as x[4] * y1. The limbs must be small enough for 19 * y[i] to
  // fit 64 bits.
  const std::uint64_t y1 = y[1] * 19, y2 = y[2] * 19, y3 = y[3] * 19, y4 = y[4] * 19;
  std::array<Wide, 5> r;
  r[0] = Wide{x[0]} * y[0] + Wide{x[1]} * y4 + Wide{x[2]} * y3 + Wide{x[3]} * y2 + Wide{x[4]} * y1;
  r[1] = Wide{x[0]} * y[1] + Wide{x[1]} * y[0] + Wide{x[2]} * y4 + Wide{x[3]} * y3 + Wide{x[4]} * y2;
  r[2] = Wide{x[0]} * y[2] + Wide{x[1]} * y[1] + Wide{x[2]} * y[0] + Wide{x[3]} * y4 + Wide{x[4]} * y3;
  r[3] = Wide{x[0]} * y[3] + Wide{x[1]} * y[2] + Wide{x[2]} * y[1] + Wide{x[3]} * y[0] + Wide{x[4]} * y4;
  r[4] = Wide{x[0]} * y[4] + Wide{x[1]} * y[3] + Wide{x[2]} * y[2] + Wide{x[3]} * y[1] + Wide{x[4]} * y[0];
  return Carry(r);
}

FieldElement FieldSquare(const FieldElement& a) {
  // The products of FieldMul with the symmetric terms merged: 15 instead of 25.
  const auto& x = a.v;
  const std::uint64_t d0 = x[0] * 2, d1 = x[1] * 2, d2 = x[2] * 2;
  const std::uint64_t x3_19 = x[3] * 19, x4_19 = x[4] * 19;
  std::array<Wide, 5> r;
  r[0] = Wide{x[0]} * x[0] + Wide{d1} * x4_19 + Wide{d2} * x3_19;
  // For example, x[0]*y[1] + x[1]*y[0] becomes d0 * x[1], while x[3] * x[3] has no twin and is not
  // doubled.
  r[1] = Wide{d0} * x[1] + Wide{d2} * x4_19 + Wide{x[3]} * x3_19;
  r[2] = Wide{d0} * x[2] + Wide{x[1]} * x[1] + Wide{x[3] * 2} * x4_19;
  r[3] = Wide{d0} * x[3] + Wide{d1} * x[2] + Wide{x[4]} * x4_19;
  r[4] = Wide{d0} * x[4] + Wide{d1} * x[3] + Wide{x[2]} * x[2];
  return Carry(r);
}

// By Fermat, z^(p-2) is the inverse of z. Zero gives zero, which MontgomeryToEdwards relies on for
// u = -1.
FieldElement FieldInvert(const FieldElement& z) {
  // z^(2^255 - 21) by the usual addition chain: 254 squarings, 11 products.
  FieldElement z2 = FieldSquare(z);
  FieldElement z9 = FieldMul(SquareTimes(z2, 2), z);
  FieldElement z11 = FieldMul(z9, z2);
  // 2 * 11 + 9 = 31 = 2^5 - 1. From here z2_n_0 holds z^(2^n - 1), and n squarings followed by a
  // product join two such runs of ones: 31 * 32 + 31 = 2^10 - 1.
  FieldElement z2_5_0 = FieldMul(FieldSquare(z11), z9);
  FieldElement z2_10_0 = FieldMul(SquareTimes(z2_5_0, 5), z2_5_0);
  FieldElement z2_20_0 = FieldMul(SquareTimes(z2_10_0, 10), z2_10_0);
  FieldElement z2_40_0 = FieldMul(SquareTimes(z2_20_0, 20), z2_20_0);
  FieldElement z2_50_0 = FieldMul(SquareTimes(z2_40_0, 10), z2_10_0);
  FieldElement z2_100_0 = FieldMul(SquareTimes(z2_50_0, 50), z2_50_0);
  FieldElement z2_200_0 = FieldMul(SquareTimes(z2_100_0, 100), z2_100_0);
  FieldElement z2_250_0 = FieldMul(SquareTimes(z2_200_0, 50), z2_50_0);
  // (2^250 - 1) * 32 + 11 = 2^255 - 21.
  return FieldMul(SquareTimes(z2_250_0, 5), z11);
}

}  // namespace rw::signal::ecc::field
