#ifndef RW_SIGNAL_TESTING_REFERENCE_CRYPTO_H_
#define RW_SIGNAL_TESTING_REFERENCE_CRYPTO_H_

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <string>

#include "common/bytes.h"

// The primitives straight from OpenSSL and libsodium, without any code of this
// library, so that tests can compute expected values independently of the
// code under test. Header-only test support.
namespace rw::signal::testing {

inline Bytes RefHmacSha256(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  static const std::uint8_t kNothing = 0;
  HMAC(EVP_sha256(), key.empty() ? &kNothing : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kNothing : data.data(), data.size(), out.data(), &len);
  if (len != 32) std::abort();
  return out;
}

// RFC 5869 through OpenSSL's HKDF; no salt leaves the salt out, which the RFC
// defines as 32 zero bytes.
inline Bytes RefHkdfSha256(ByteView ikm, ByteView salt, std::string_view info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) std::abort();
  EVP_KDF_CTX_free(ctx);
  return out;
}

// X25519 of a private scalar and a public u-coordinate (libsodium).
inline Bytes RefX25519(ByteView our_private, ByteView their_public) {
  if (sodium_init() < 0) std::abort();
  Bytes out(32);
  if (crypto_scalarmult(out.data(), our_private.data(), their_public.data()) != 0) std::abort();
  return out;
}

// AES-256-CBC with PKCS#7 padding (OpenSSL's own).
inline Bytes RefAesCbcEncrypt(ByteView key, ByteView iv, ByteView plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plaintext.size() + 16);
  int len = 0, tail = 0;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + len, &tail) != 1) {
    std::abort();
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

// Concatenation, for building expected byte strings.
inline Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Slice(ByteView b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + from, b.begin() + to);
}

}  // namespace rw::signal::testing

#endif  // RW_SIGNAL_TESTING_REFERENCE_CRYPTO_H_
