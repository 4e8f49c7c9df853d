// The low-level SHA-256 interface is deprecated in OpenSSL 3 but still part of
// it. It is used here because its context is a plain struct: the HMAC pads are
// hashed once and copied by value, which makes one item's HKDF about 2.4 times
// faster than through EVP_MAC and allocates nothing (a 10,000-record snapshot
// needs 10,000 expansions).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "client/appstate/lthash/lthash.h"

#include <openssl/sha.h>

#include <cstring>

namespace rw::client::appstate::lthash {

namespace {

constexpr std::size_t kBlock = SHA256_CBLOCK;
constexpr std::size_t kDigest = SHA256_DIGEST_LENGTH;

// SHA-256 states after the inner and outer pad of one HMAC key.
struct Pads {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

// REQUIRES: key.size() <= kBlock (every key here is 32 bytes or empty).
void PrepareKey(ByteView key, Pads& pads) {
  std::uint8_t block[kBlock] = {};
  std::memcpy(block, key.data(), key.size());
  std::uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&pads.inner);
  SHA256_Update(&pads.inner, pad, kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&pads.outer);
  SHA256_Update(&pads.outer, pad, kBlock);
  SecureWipe(block, sizeof(block));
  SecureWipe(pad, sizeof(pad));
}

// Finishes an HMAC whose message went into `inner` (a copy of pads.inner).
void Finish(const Pads& pads, SHA256_CTX& inner, std::uint8_t* out) {
  std::uint8_t inner_digest[kDigest];
  SHA256_Final(inner_digest, &inner);
  SHA256_CTX outer = pads.outer;
  SHA256_Update(&outer, inner_digest, kDigest);
  SHA256_Final(out, &outer);
}

// HKDF-SHA256 (RFC 5869) without salt, which the RFC defines as a block of
// zeros as the extract key. That key is the same for every item, so its pads
// are hashed once for the process.
const Pads& ZeroSaltPads() {
  static const Pads pads = [] {
    Pads p;
    std::uint8_t zero[kDigest] = {};
    PrepareKey(ByteView(zero, kDigest), p);
    return p;
  }();
  return pads;
}

void ExpandInto(std::string_view info, ByteView item, std::uint8_t* out) {
  // PRK = HMAC(zeros, item)
  const Pads& salt = ZeroSaltPads();
  SHA256_CTX ctx = salt.inner;
  SHA256_Update(&ctx, item.data(), item.size());
  std::uint8_t prk[kDigest];
  Finish(salt, ctx, prk);

  // T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i), output T(1) ‖ … ‖ T(4).
  Pads pads;
  PrepareKey(ByteView(prk, kDigest), pads);
  const std::uint8_t* previous = nullptr;
  for (std::uint8_t i = 1; i <= kHashSize / kDigest; ++i) {
    ctx = pads.inner;
    if (previous != nullptr) SHA256_Update(&ctx, previous, kDigest);
    SHA256_Update(&ctx, info.data(), info.size());
    SHA256_Update(&ctx, &i, 1);
    std::uint8_t* block = out + (i - 1) * kDigest;
    Finish(pads, ctx, block);
    previous = block;
  }
  SecureWipe(prk, sizeof(prk));
  SecureWipe(&pads, sizeof(pads));
  SecureWipe(&ctx, sizeof(ctx));
}

// Word-wise modular addition or subtraction of little-endian 16-bit words;
// written with explicit byte order so that it holds on any host.
template <bool kSubtract>
void Combine(Hash& state, const Hash& item) {
  for (std::size_t i = 0; i < kHashSize; i += 2) {
    auto a = static_cast<std::uint16_t>(state[i] | (state[i + 1] << 8));
    auto b = static_cast<std::uint16_t>(item[i] | (item[i + 1] << 8));
    auto r = static_cast<std::uint16_t>(kSubtract ? a - b : a + b);
    state[i] = static_cast<std::uint8_t>(r);
    state[i + 1] = static_cast<std::uint8_t>(r >> 8);
  }
}

}  // namespace

Hash LTHash::Expand(ByteView item) const {
  Hash out;
  ExpandInto(info_, item, out.data());
  return out;
}

void LTHash::Add(Hash& state, ByteView item) const { Combine<false>(state, Expand(item)); }

void LTHash::Subtract(Hash& state, ByteView item) const { Combine<true>(state, Expand(item)); }

const LTHash& WAPatchIntegrity() {
  static const LTHash hash("WhatsApp Patch Integrity");
  return hash;
}

}  // namespace rw::client::appstate::lthash
