#include "signal/kdf/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <initializer_list>
#include <memory>

#include "signal/internal/openssl_util.h"

namespace rw::signal::kdf {

namespace {

constexpr std::size_t kHashSize = 32;

// OpenSSL looks algorithms up by name on every fresh context (its one-shot HMAC
// and HKDF included), which costs more than hashing a few dozen bytes. Each
// thread keeps one HMAC context with the digest chosen once and re-keys it per
// call.
using MacCtx = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

char kSha256Name[] = "SHA256";

EVP_MAC_CTX* ThreadHmac() {
  thread_local MacCtx ctx = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) internal::FatalOpenSSL("fetch HMAC");
    MacCtx c(EVP_MAC_CTX_new(mac), &EVP_MAC_CTX_free);
    EVP_MAC_free(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, kSha256Name, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!c || EVP_MAC_CTX_set_params(c.get(), params) != 1) {
      internal::FatalOpenSSL("make HMAC context");
    }
    return c;
  }();
  return ctx.get();
}

// HMAC-SHA256 under `key` of the concatenation of `parts`.
std::array<std::uint8_t, 32> Hmac(ByteView key, std::initializer_list<ByteView> parts) {
  static const std::uint8_t kNothing = 0;
  EVP_MAC_CTX* ctx = ThreadHmac();
  if (EVP_MAC_init(ctx, key.empty() ? &kNothing : key.data(), key.size(), nullptr) != 1) {
    internal::FatalOpenSSL("HMAC-SHA256 key");
  }
  for (ByteView part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) {
      internal::FatalOpenSSL("HMAC-SHA256");
    }
  }
  std::array<std::uint8_t, 32> out{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
    internal::FatalOpenSSL("HMAC-SHA256 final");
  }
  return out;
}

}  // namespace

Result<Bytes> DeriveSecrets(ByteView input_key_material, ByteView salt, ByteView info,
                            std::size_t length) {
  if (length > 255 * kHashSize) {
    return Unexpected(Errorf("hkdf: requested {} bytes, at most {} can be derived", length,
                             255 * kHashSize));
  }
  static const std::uint8_t kZeroSalt[kHashSize] = {};
  if (salt.empty()) salt = ByteView(kZeroSalt, kHashSize);

  // RFC 5869: PRK = HMAC(salt, IKM); T(i) = HMAC(PRK, T(i-1) || info || i).
  std::array<std::uint8_t, kHashSize> prk = Hmac(salt, {input_key_material});
  Bytes out;
  out.reserve(length);
  std::array<std::uint8_t, kHashSize> block{};
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    ByteView previous = i == 1 ? ByteView() : ByteView(block);
    block = Hmac(prk, {previous, info, ByteView(&i, 1)});
    std::size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + take);
  }
  SecureWipe(prk.data(), prk.size());
  SecureWipe(block.data(), block.size());
  return out;
}

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Our key object for one derivation. Making it from the raw private key alone
// makes OpenSSL compute the public key, a second scalar multiplication that the
// derivation never reads (it uses our private and the peer's public key only);
// handing OpenSSL a placeholder public key skips that work.
PKey OurX25519Key(const ecc::KeyBytes& our_private) {
  thread_local std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> import_ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr), &EVP_PKEY_CTX_free);
  if (!import_ctx || EVP_PKEY_fromdata_init(import_ctx.get()) != 1) {
    internal::FatalOpenSSL("start X25519 key import");
  }
  ecc::KeyBytes placeholder{};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY,
                                        const_cast<std::uint8_t*>(our_private.data()),
                                        our_private.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, placeholder.data(),
                                        placeholder.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(import_ctx.get(), &key, EVP_PKEY_KEYPAIR, params) != 1) {
    internal::FatalOpenSSL("import X25519 key");
  }
  return PKey(key, &EVP_PKEY_free);
}

}  // namespace

ecc::KeyBytes CalculateSharedSecret(const ecc::KeyBytes& their_public,
                                    const ecc::KeyBytes& our_private) {
  PKey ours = OurX25519Key(our_private);
  PKey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, their_public.data(),
                                          their_public.size()),
              &EVP_PKEY_free);
  if (!theirs) internal::FatalOpenSSL("make X25519 key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(ours.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs.get(), 0) != 1) {
    internal::FatalOpenSSL("start X25519");
  }
  ecc::KeyBytes shared{};
  std::size_t len = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1) {
    // OpenSSL refuses the all-zero result of a small-order peer key. X25519
    // defines that result, and this library uses it as it comes.
    internal::TakeOpenSSLError();
    shared.fill(0);
  }
  return shared;
}

std::array<std::uint8_t, 32> HmacSha256(ByteView key, ByteView data) {
  return Hmac(key, {data});
}

}  // namespace rw::signal::kdf
