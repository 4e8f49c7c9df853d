#include "signal/ecc/curve.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "signal/ecc/field25519.h"
#include "signal/internal/openssl_util.h"

namespace rw::signal::ecc {

namespace {

using Hash512 = std::array<std::uint8_t, 64>;

// SHA-512 over the concatenation of `parts`. The digest is fetched once and
// each thread keeps its context: OpenSSL's by-name lookup on every fresh
// context costs about as much as hashing a short message.
Hash512 Sha512(std::initializer_list<ByteView> parts) {
  static EVP_MD* const sha512 = [] {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    if (!md) internal::FatalOpenSSL("fetch SHA-512");
    return md;
  }();
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                            &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha512, nullptr) != 1) {
    internal::FatalOpenSSL("start SHA-512");
  }
  for (ByteView part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
      internal::FatalOpenSSL("hash SHA-512");
    }
  }
  Hash512 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) internal::FatalOpenSSL("end SHA-512");
  return out;
}

// The nonce prefix: 0xFE then 31 bytes 0xFF, i.e. 2^256 - 2 little-endian,
// which keeps these hashes apart from every other use of SHA-512 on the key.
constexpr std::array<std::uint8_t, 32> kNoncePrefix = [] {
  std::array<std::uint8_t, 32> p{};
  p.fill(0xFF);
  p[0] = 0xFE;
  return p;
}();

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) std::abort();
  }
};

void EnsureSodium() { static SodiumInit init; }

// a = k clamped as an Ed25519 scalar and reduced, and A = aB, for the last key
// this thread signed with. A sender signs every group message with the same
// key, and A costs as much as the rest of a signature; the key is compared in
// constant time and the cached values are wiped when another key replaces
// them or the thread ends.
struct SigningScalar {
  KeyBytes key{};
  std::uint8_t a_reduced[32] = {};
  std::uint8_t edwards_public[32] = {};
  bool set = false;

  ~SigningScalar() { Wipe(); }
  void Wipe() {
    SecureWipe(key.data(), key.size());
    SecureWipe(a_reduced, sizeof a_reduced);
    set = false;
  }
};

const SigningScalar& ScalarOf(const KeyBytes& k) {
  thread_local SigningScalar cached;
  if (cached.set && CRYPTO_memcmp(cached.key.data(), k.data(), k.size()) == 0) return cached;
  cached.Wipe();
  KeyBytes a = k;
  Clamp(a);
  crypto_scalarmult_ed25519_base_noclamp(cached.edwards_public, a.data());
  std::uint8_t a_wide[64] = {};
  std::memcpy(a_wide, a.data(), a.size());
  crypto_core_ed25519_scalar_reduce(cached.a_reduced, a_wide);
  SecureWipe(a.data(), a.size());
  SecureWipe(a_wide, sizeof a_wide);
  cached.key = k;
  cached.set = true;
  return cached;
}

}  // namespace

Signature CalculateSignature(const DjbECPrivateKey& signing_key, ByteView message) {
  EnsureSodium();
  const KeyBytes& k = signing_key.PrivateKey();

  std::uint8_t random[64];
  // The random bytes hide the nonce. Signing on with an unfilled buffer would
  // reuse whatever the stack held; a random source that fails is fatal.
  if (RAND_bytes(random, sizeof random) != 1) {
    std::fputs("fatal: failed to read random bytes for a signature\n", stderr);
    std::abort();
  }

  // a = k clamped as an Ed25519 scalar, A = aB.
  const SigningScalar& scalar = ScalarOf(k);
  const std::uint8_t* edwards_public = scalar.edwards_public;
  const std::uint8_t* a_reduced = scalar.a_reduced;

  // r = SHA-512(prefix || k || M || Z) mod L, R = rB.
  Hash512 nonce_hash = Sha512({kNoncePrefix, k, message, ByteView(random, sizeof random)});
  std::uint8_t r[32];
  crypto_core_ed25519_scalar_reduce(r, nonce_hash.data());
  std::uint8_t big_r[32];
  crypto_scalarmult_ed25519_base_noclamp(big_r, r);

  // h = SHA-512(R || A || M) mod L, s = r + h*a mod L.
  Hash512 challenge = Sha512({ByteView(big_r), ByteView(edwards_public, 32), message});
  std::uint8_t h[32];
  crypto_core_ed25519_scalar_reduce(h, challenge.data());
  std::uint8_t ha[32];
  crypto_core_ed25519_scalar_mul(ha, h, a_reduced);
  std::uint8_t s[32];
  crypto_core_ed25519_scalar_add(s, r, ha);

  Signature sig{};
  std::memcpy(sig.data(), big_r, 32);
  std::memcpy(sig.data() + 32, s, 32);
  // s < L < 2^253, so its top bit is free to carry A's sign.
  sig[63] = static_cast<std::uint8_t>((sig[63] & 0x7F) | (edwards_public[31] & 0x80));

  SecureWipe(nonce_hash.data(), nonce_hash.size());
  SecureWipe(r, sizeof r);
  SecureWipe(ha, sizeof ha);
  SecureWipe(random, sizeof random);
  return sig;
}

KeyBytes MontgomeryToEdwards(const KeyBytes& u_bytes) {
  using namespace field;
  FieldElement u = FieldFromBytes(u_bytes);
  FieldElement one = FieldOne();
  FieldElement y = FieldMul(FieldSub(u, one), FieldInvert(FieldAdd(u, one)));
  return FieldToBytes(y);
}

bool VerifySignature(const DjbECPublicKey& signing_key, ByteView message,
                     const Signature& signature) {
  EnsureSodium();
  KeyBytes edwards = MontgomeryToEdwards(signing_key.PublicKey());
  edwards[31] = static_cast<std::uint8_t>((edwards[31] & 0x7F) | (signature[63] & 0x80));
  Signature cleared = signature;
  cleared[63] &= 0x7F;
  static const std::uint8_t kNothing = 0;
  const std::uint8_t* m = message.empty() ? &kNothing : message.data();
  return crypto_sign_ed25519_verify_detached(cleared.data(), m, message.size(), edwards.data()) ==
         0;
}

bool VerifySignature(const DjbECPublicKey& signing_key, ByteView message, ByteView signature) {
  if (signature.size() != kSignatureSize) return false;
  Signature sig;
  std::memcpy(sig.data(), signature.data(), sig.size());
  return VerifySignature(signing_key, message, sig);
}

}  // namespace rw::signal::ecc
