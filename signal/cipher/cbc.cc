/*
 * Encrypts and decrypts through a per-thread OpenSSL context that sees only whole blocks; padding
 * is added and removed here. The overloads that take an IV do the work, and the others put a
 * 16-byte IV before the ciphertext or take it off. Bad input and failed random generation come
 * back as errors, while a failing cipher call goes to FatalOpenSSL.
 */
#include "signal/cipher/cbc.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "signal/errors.h"
#include "signal/internal/openssl_util.h"

namespace rw::signal::cipher {

namespace {

// The cipher is fetched once and each thread keeps one context: OpenSSL's
// by-name lookup on a fresh context costs more than a short message. Padding
// is done here, so that unpadding follows the rule above rather than
// OpenSSL's stricter check.
EVP_CIPHER_CTX* ThreadCipher(const CbcIV& iv, const CbcKey& key, bool encrypt) {
  static EVP_CIPHER* const aes = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    if (!c) internal::FatalOpenSSL("fetch AES-256-CBC");
    return c;
  }();
  // The next call on the same thread restarts this context with its own key and IV, so a returned
  // pointer is good for one message at a time.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // With OpenSSL's padding on, decryption would hold back the last block until a final call, which
  // Blocks does not make.
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), aes, key.data(), iv.data(), encrypt ? 1 : 0,
                                 nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    internal::FatalOpenSSL("start AES-256-CBC");
  }
  return ctx.get();
}

// Runs whole blocks through the context in place.
void Blocks(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t size) {
  int out_len = 0;
  if (size > 0 && EVP_CipherUpdate(ctx, data, &out_len, data, static_cast<int>(size)) != 1) {
    internal::FatalOpenSSL("AES-256-CBC");
  }
}

}  // namespace

Bytes EncryptCbc(const CbcIV& iv, const CbcKey& key, ByteView plaintext) {
  // Always 1 to 16: 15 bytes get 1, while 0 or 16 bytes get a full 16. The buffer starts filled
  // with that value and the plaintext overwrites the front.
  std::size_t pad = kBlockSize - plaintext.size() % kBlockSize;
  Bytes out(plaintext.size() + pad, static_cast<std::uint8_t>(pad));
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  Blocks(ThreadCipher(iv, key, true), out.data(), out.size());
  return out;
}

Result<Bytes> EncryptCbc(const CbcKey& key, ByteView plaintext) {
  CbcIV iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return Unexpected(Errorf("read random bytes: {}", internal::TakeOpenSSLError()));
  }
  Bytes body = EncryptCbc(iv, key, plaintext);
  // A 20-byte plaintext gives 16 bytes of IV and 32 of ciphertext, 48 in all.
  Bytes out(iv.begin(), iv.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<Bytes> DecryptCbc(const CbcIV& iv, const CbcKey& key, ByteView ciphertext) {
  // Zero is a multiple of 16, so this check is what keeps empty input from reaching out.back()
  // below.
  if (ciphertext.size() < kBlockSize) {
    return Unexpected(Errorf("{}: {} / {}", kErrCiphertextTooShort, ciphertext.size(), kBlockSize));
  }
  if (ciphertext.size() % kBlockSize != 0) {
    return Unexpected(Errorf("{}: {} bytes", kErrCiphertextNotBlocks, ciphertext.size()));
  }
  Bytes out(ciphertext.begin(), ciphertext.end());
  Blocks(ThreadCipher(iv, key, false), out.data(), out.size());
  std::size_t pad = out.back();
  if (pad > out.size()) {
    std::size_t length = out.size();
    // The buffer already holds decrypted bytes, so they are wiped before it is given up.
    SecureWipe(out.data(), out.size());
    return Unexpected(Errorf("{}: {} / {}", kErrPaddingTooLarge, pad, length));
  }
  out.resize(out.size() - pad);
  return out;
}

Result<Bytes> DecryptCbc(const CbcKey& key, ByteView iv_and_ciphertext) {
  if (iv_and_ciphertext.size() < kBlockSize) {
    return Unexpected(
        Errorf("{}: {} / {}", kErrCiphertextTooShort, iv_and_ciphertext.size(), kBlockSize));
  }
  CbcIV iv{};
  std::copy_n(iv_and_ciphertext.begin(), kBlockSize, iv.begin());
  // Input of exactly 16 bytes leaves an empty ciphertext, which the other overload refuses as 0 /
  // 16.
  return DecryptCbc(iv, key, iv_and_ciphertext.subspan(kBlockSize));
}

}  // namespace rw::signal::cipher
