/*
 * Encrypts and decrypts whole buffers with AES-256-CBC through OpenSSL, handling the padding
 * itself. Both directions check key and IV lengths, then run RunCBC in place over one buffer.
 * Decrypt is a copying wrapper around DecryptInPlace. Encrypt may put a random IV before its
 * output, but the decrypting side takes the IV separately, so a caller must split off those first
 * 16 bytes.
 */
#include "client/media/cbcutil.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "client/media/media_crypto.h"

namespace rw::client::cbcutil {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Runs AES-256-CBC without OpenSSL's padding over whole blocks, `in` to `out`
// (which may be the same address). REQUIRES: size is a multiple of 16.
bool RunCBC(bool encrypt, ByteView key, ByteView iv, const std::uint8_t* in, std::uint8_t* out,
            std::size_t size) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                                encrypt ? 1 : 0) != 1) {
    return false;
  }
  // With padding on, OpenSSL would hold back the last block when decrypting. With it off and whole
  // blocks as input, each update writes exactly n bytes, so `done` serves both pointers and no
  // final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // EVP lengths are ints: feed at most 1 GiB at a time.
  constexpr std::size_t kStep = std::size_t{1} << 30;
  // kStep is itself a multiple of 16, so no block is split between updates: 2.5 GiB goes in as 1,
  // 1 and 0.5 GiB.
  for (std::size_t done = 0; done < size;) {
    std::size_t n = std::min(kStep, size - done);
    int len = 0;
    if (EVP_CipherUpdate(ctx.get(), out + done, &len, in + done, static_cast<int>(n)) != 1) {
      return false;
    }
    done += n;
  }
  return true;
}

// RunCBC hands OpenSSL bare pointers without lengths, so a shorter key or IV would be read past
// its end.
bool ValidKey(ByteView key, ByteView iv) { return key.size() == 32 && iv.size() == kBlockSize; }

}  // namespace

Error DecryptInPlace(ByteView key, ByteView iv, Bytes& data) {
  if (!ValidKey(key, iv)) return kErrInvalidKey;
  if (data.empty() || data.size() % kBlockSize != 0) {
    return Errorf("{}: {} / {}", kErrNotBlockMultiple, data.size(), kBlockSize);
  }
  if (!RunCBC(false, key, iv, data.data(), data.data(), data.size())) {
    return Error::New("aes-cbc decryption failed");
  }
  std::size_t pad = data.back();
  // The order of the checks picks the error: a last byte of 200 is too long for 16 bytes of data,
  // but merely invalid for 256.
  if (pad > data.size()) return Errorf("{}: {} / {}", kErrPaddingTooLong, pad, data.size());
  // The media MAC is checked before anything is decrypted, so the padding
  // is authentic; a value outside 1..16 still means a broken encrypter.
  if (pad == 0 || pad > kBlockSize) return Errorf("{}: {}", kErrInvalidPadding, pad);
  // With 32 bytes ending in 5, 27 remain; 16 bytes ending in 16 leave an empty plaintext.
  data.resize(data.size() - pad);
  return {};
}

Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  Bytes data(ciphertext.begin(), ciphertext.end());
  if (Error err = DecryptInPlace(key, iv, data)) return Unexpected(err);
  return data;
}

Result<Bytes> Encrypt(ByteView key, std::optional<ByteView> iv, ByteView plaintext) {
  std::uint8_t random_iv[kBlockSize];
  if (!iv) {
    if (RAND_bytes(random_iv, sizeof(random_iv)) != 1) {
      throw std::runtime_error("random source failed");
    }
  }
  ByteView use_iv = iv ? *iv : ByteView(random_iv, kBlockSize);
  if (!ValidKey(key, use_iv)) return Unexpected(kErrInvalidKey);
  // Always 1 to 16: a 20-byte plaintext gets 12 and fills 32 bytes, while a 32-byte one gets a
  // full extra block and fills 48.
  const std::size_t pad = kBlockSize - plaintext.size() % kBlockSize;
  const std::size_t prefix = iv ? 0 : kBlockSize;
  const std::size_t size = plaintext.size() + pad;
  Bytes out;
  // Reserving room for the MAC lets the caller append it without reallocating the buffer.
  out.reserve(prefix + size + media::kMACSize);
  out.resize(prefix + size);
  if (!iv) std::copy(use_iv.begin(), use_iv.end(), out.begin());
  std::copy(plaintext.begin(), plaintext.end(), out.begin() + prefix);
  std::fill(out.begin() + prefix + plaintext.size(), out.end(), static_cast<std::uint8_t>(pad));
  if (!RunCBC(true, key, use_iv, out.data() + prefix, out.data() + prefix, size)) {
    return Unexpected(Error::New("aes-cbc encryption failed"));
  }
  return out;
}

}  // namespace rw::client::cbcutil
