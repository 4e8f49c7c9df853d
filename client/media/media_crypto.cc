/*
 * Seals and opens media blobs, and holds the table that ties a MediaType to its HKDF info string
 * and URL segment. A media key passes CheckMediaKey, then ExpandMediaKey splits it into MediaKeys,
 * which feed the Mac and Cbc wrappers; Digest needs no key. EncryptMedia and DecryptMedia drive
 * these wrappers side by side over the same chunks, and both give the MAC the IV before any
 * ciphertext. OpenSSL failures leave as exceptions through Fault, while wrong lengths, hashes,
 * MACs or padding come back as an Error.
 */
#include "client/media/media_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

#include "client/media/cbcutil.h"
#include "client/media/hkdfutil.h"

namespace rw::client::media {

namespace {

struct KeyInfoRow {
  MediaType type;
  std::string_view info;
  std::string_view mms;
};
// The size is spelled out, so a removed row would not fail to compile: it would leave a
// value-initialised one with empty strings, which an empty info string would then match.
constexpr std::array<KeyInfoRow, 8> kTypes{{
    {MediaType::kImage, "WhatsApp Image Keys", "image"},
    {MediaType::kVideo, "WhatsApp Video Keys", "video"},
    {MediaType::kAudio, "WhatsApp Audio Keys", "audio"},
    {MediaType::kDocument, "WhatsApp Document Keys", "document"},
    {MediaType::kHistory, "WhatsApp History Keys", "md-msg-hist"},
    {MediaType::kAppState, "WhatsApp App State Keys", "md-app-state"},
    {MediaType::kStickerPack, "WhatsApp Sticker Pack Keys", "sticker-pack"},
    {MediaType::kLinkThumbnail, "WhatsApp Link Thumbnail Keys", "thumbnail-link"},
}};

// A linear scan is enough for eight rows. A MediaType value without a row ends in the throw, so a
// new enumerator needs its row here too.
const KeyInfoRow& Row(MediaType type) {
  for (const KeyInfoRow& row : kTypes) {
    if (row.type == type) return row;
  }
  throw std::logic_error("unknown media type value");
}

// Algorithms fetched once per process: an implicit fetch on every init costs
// a provider lookup, which is noticeable for small blobs.
const EVP_MD* Sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_CIPHER* Aes256Cbc() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}
EVP_MAC* Hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

[[noreturn]] void Fault(const char* what) { throw std::runtime_error(what); }

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, Sha256(), nullptr) != 1) Fault("sha-256 init failed");
  }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  void Update(const std::uint8_t* p, std::size_t n) {
    // An empty view may carry a null pointer, so zero-length updates never reach OpenSSL.
    // EncryptMedia relies on this when the plaintext has no tail.
    if (n != 0 && EVP_DigestUpdate(ctx_, p, n) != 1) Fault("sha-256 update failed");
  }
  std::array<std::uint8_t, 32> Final() {
    std::array<std::uint8_t, 32> out{};
    // OpenSSL wants somewhere to store the length, but SHA-256 fills exactly the 32 bytes of the
    // array, so it is not looked at.
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) Fault("sha-256 final failed");
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

class Mac {
 public:
  explicit Mac(ByteView key) : ctx_(EVP_MAC_CTX_new(Hmac())) {
    char digest[] = "SHA256";
    // Length 0 makes OpenSSL measure the name with strlen. HMAC has no digest of its own, so init
    // must be told which one to use.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx_ || EVP_MAC_init(ctx_, key.data(), key.size(), params) != 1) Fault("hmac init failed");
  }
  ~Mac() { EVP_MAC_CTX_free(ctx_); }
  void Update(const std::uint8_t* p, std::size_t n) {
    if (n != 0 && EVP_MAC_update(ctx_, p, n) != 1) Fault("hmac update failed");
  }
  std::array<std::uint8_t, 32> Final() {
    std::array<std::uint8_t, 32> out{};
    std::size_t len = 0;
    if (EVP_MAC_final(ctx_, out.data(), &len, out.size()) != 1) Fault("hmac final failed");
    return out;
  }

 private:
  EVP_MAC_CTX* ctx_;
};

class Cbc {
 public:
  Cbc(const MediaKeys& keys, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ || EVP_CipherInit_ex(ctx_, Aes256Cbc(), nullptr, keys.cipher_key.data(),
                                   keys.iv.data(), encrypt ? 1 : 0) != 1) {
      Fault("aes-cbc init failed");
    }
    // With padding on, OpenSSL would hold back the last block when decrypting and add a block of
    // its own when encrypting. EncryptMedia writes the padding itself and DecryptMedia must see it
    // to report what is wrong with it.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~Cbc() { EVP_CIPHER_CTX_free(ctx_); }
  // Whole blocks, chunk sizes well below INT_MAX; in == out is allowed.
  void Update(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    // With whole blocks and no padding, n bytes in give n bytes out at once, so len needs no check
    // and no final call is needed to flush the context.
    int len = 0;
    if (n != 0 && EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1) {
      Fault("aes-cbc update failed");
    }
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Every pass over a blob works chunk by chunk, so that each chunk is hashed,
// MACed and en- or decrypted while it sits in the first-level caches, and the
// blob itself is read from memory once.
constexpr std::size_t kChunk = 16 * 1024;

// The size is compared first, so the fixed 32-byte compare never reads past a shorter view; an
// empty hash simply doesn't match.
bool Equal32(ByteView expected, const std::array<std::uint8_t, 32>& got) {
  return expected.size() == got.size() && CRYPTO_memcmp(expected.data(), got.data(), 32) == 0;
}

}  // namespace

// The members are plain byte arrays, so the whole object can be wiped in one go. A member that
// owns memory would break this.
MediaKeys::~MediaKeys() { SecureWipe(this, sizeof(*this)); }

std::string_view KeyInfo(MediaType type) { return Row(type).info; }
std::string_view MmsType(MediaType type) { return Row(type).mms; }

std::optional<MediaType> MediaTypeFromKeyInfo(std::string_view info) {
  for (const KeyInfoRow& row : kTypes) {
    if (row.info == info) return row.type;
  }
  return std::nullopt;
}

MediaKeys ExpandMediaKey(ByteView media_key, MediaType type) {
  // 112 = 16 + 32 + 32 + 32, the sizes of the four keys cut out below. The media type enters
  // through the info string, so the same media key gives unrelated keys for an image and a video.
  Bytes expanded = hkdfutil::SHA256(media_key, {}, AsBytes(KeyInfo(type)), 112);
  MediaKeys keys;
  auto at = expanded.begin();
  std::copy(at, at + 16, keys.iv.begin());
  std::copy(at + 16, at + 48, keys.cipher_key.begin());
  std::copy(at + 48, at + 80, keys.mac_key.begin());
  std::copy(at + 80, at + 112, keys.ref_key.begin());
  // The buffer holds a second copy of all four keys, which the destructor of MediaKeys doesn't
  // reach.
  SecureWipe(expanded.data(), expanded.size());
  return keys;
}

Error CheckMediaKey(ByteView media_key) {
  if (media_key.size() == kMediaKeySize) return {};
  return Errorf("{}: expected 32, got {}", kErrInvalidMediaKeyLength, media_key.size());
}

Error CheckChecksumLength(ByteView hash) {
  if (hash.size() == kSHA256Size) return {};
  return Errorf("{}: expected 32, got {}", kErrInvalidChecksumLength, hash.size());
}

Bytes SHA256(ByteView data) {
  Digest digest;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    digest.Update(data.data() + at, std::min(kChunk, data.size() - at));
  }
  auto sum = digest.Final();
  return Bytes(sum.begin(), sum.end());
}

Result<EncryptedMedia> EncryptMedia(ByteView plaintext, ByteView media_key, MediaType type) {
  if (Error err = CheckMediaKey(media_key)) return Unexpected(err);
  const MediaKeys keys = ExpandMediaKey(media_key, type);
  // For 10 bytes of plaintext EncryptedSize gives 10 + 6 + 10 = 26, so padded is 16; for 16 bytes
  // it gives 42 and padded is 32.
  const std::size_t padded = EncryptedSize(plaintext.size()) - kMACSize;
  EncryptedMedia out;
  out.blob.resize(padded + kMACSize);

  Digest plain_sum;
  Digest blob_sum;
  Mac mac(keys.mac_key);
  mac.Update(keys.iv.data(), keys.iv.size());
  Cbc cbc(keys, true);
  // Whole blocks straight from the input; the tail and its padding last.
  const std::size_t whole = plaintext.size() - plaintext.size() % 16;
  // The order matters: the MAC and the blob hash cover ciphertext, so the chunk must be encrypted
  // before either of them reads it.
  auto seal = [&](const std::uint8_t* in, std::uint8_t* ct, std::size_t n) {
    cbc.Update(in, ct, n);
    mac.Update(ct, n);
    blob_sum.Update(ct, n);
  };
  for (std::size_t at = 0; at < whole; at += kChunk) {
    std::size_t n = std::min(kChunk, whole - at);
    plain_sum.Update(plaintext.data() + at, n);
    seal(plaintext.data() + at, out.blob.data() + at, n);
  }
  std::array<std::uint8_t, 16> last{};
  const std::size_t tail = plaintext.size() - whole;
  std::copy(plaintext.begin() + whole, plaintext.end(), last.begin());
  // PKCS#7: each padding byte holds the padding length. A 10-byte tail gets six bytes of 6; an
  // empty tail gets a full block of sixteen 16s, so there is always padding to strip.
  std::fill(last.begin() + tail, last.end(), static_cast<std::uint8_t>(16 - tail));
  // The plaintext hash takes the tail alone, without the padding that shares its block.
  plain_sum.Update(last.data(), tail);
  seal(last.data(), out.blob.data() + whole, 16);
  SecureWipe(last.data(), last.size());

  auto full_mac = mac.Final();
  std::copy(full_mac.begin(), full_mac.begin() + kMACSize, out.blob.begin() + padded);
  // The uploaded blob ends with the truncated MAC, so its hash has to include those 10 bytes as
  // well.
  blob_sum.Update(out.blob.data() + padded, kMACSize);
  auto p = plain_sum.Final();
  auto e = blob_sum.Final();
  out.file_sha256.assign(p.begin(), p.end());
  out.file_enc_sha256.assign(e.begin(), e.end());
  return out;
}

Error DecryptMedia(Bytes& blob, ByteView media_key, MediaType type, ByteView file_enc_sha256,
                   ByteView file_sha256) {
  // This must come before the subtraction below, which would wrap around for a blob shorter than
  // the MAC.
  if (blob.size() <= kMACSize) return kErrMediaFileTooShort;
  if (Error err = CheckMediaKey(media_key)) return err;
  const MediaKeys keys = ExpandMediaKey(media_key, type);
  const std::size_t ct_size = blob.size() - kMACSize;
  // Decrypting in the same pass is only possible for whole blocks; a broken
  // length still gets its hash and MAC checked first, as the error order says.
  const bool decryptable = ct_size % 16 == 0 && ct_size != 0;

  Digest blob_sum;
  Mac mac(keys.mac_key);
  mac.Update(keys.iv.data(), keys.iv.size());
  std::optional<Cbc> cbc;
  if (decryptable) cbc.emplace(keys, false);
  // The plaintext hash runs one block behind: the last block holds the
  // padding, whose length is only known at the end.
  Digest plain_sum;
  for (std::size_t at = 0; at < ct_size; at += kChunk) {
    std::size_t n = std::min(kChunk, ct_size - at);
    std::uint8_t* p = blob.data() + at;
    // Hash and MAC must read the chunk before cbc overwrites it with plaintext in the same place.
    blob_sum.Update(p, n);
    mac.Update(p, n);
    if (cbc) {
      cbc->Update(p, p, n);
      // kChunk is a multiple of 16, so with whole blocks the final chunk has at least 16 bytes and
      // n - 16 can't wrap. For ct_size 16400 the chunks are 16384 and 16 bytes: the first is
      // hashed whole, the second not at all yet.
      std::size_t hash_n = at + n == ct_size ? n - 16 : n;
      plain_sum.Update(p, hash_n);
    }
  }
  blob_sum.Update(blob.data() + ct_size, kMACSize);

  if (!file_enc_sha256.empty() && !Equal32(file_enc_sha256, blob_sum.Final())) {
    return kErrMediaCiphertextHashMismatch;
  }
  auto full_mac = mac.Final();
  if (CRYPTO_memcmp(full_mac.data(), blob.data() + ct_size, kMACSize) != 0) {
    return kErrInvalidMediaHMAC;
  }
  if (!decryptable) {
    return Errorf("failed to decrypt file: {}",
                  Errorf("{}: {} / {}", cbcutil::kErrNotBlockMultiple, ct_size, 16));
  }
  // The ciphertext was overwritten in the loop, so this is the last plaintext byte, the padding
  // length.
  std::size_t pad = blob[ct_size - 1];
  // Tested before the general range check so that a length beyond the data gets its own error: 40
  // in 16 bytes ends here, while 17 in 32 bytes passes and fails below.
  if (pad > ct_size) {
    return Errorf("failed to decrypt file: {}",
                  Errorf("{}: {} / {}", cbcutil::kErrPaddingTooLong, pad, ct_size));
  }
  if (pad == 0 || pad > 16) {
    return Errorf("failed to decrypt file: {}", Errorf("{}: {}", cbcutil::kErrInvalidPadding, pad));
  }
  // Catches up on the block held back in the loop: with a padding of 6, its first 10 bytes are
  // plaintext.
  plain_sum.Update(blob.data() + ct_size - 16, 16 - pad);
  // Drops the padding and the MAC together, since ct_size already leaves out the MAC.
  blob.resize(ct_size - pad);
  if (!Equal32(file_sha256, plain_sum.Final())) return kErrMediaPlaintextHashMismatch;
  return {};
}

Error CheckUnencryptedMedia(ByteView data, ByteView file_sha256) {
  if (file_sha256.empty()) return {};
  Bytes sum = SHA256(data);
  // A hash of the wrong length counts as a mismatch, and testing it first keeps the compare within
  // the view.
  if (file_sha256.size() != kSHA256Size ||
      CRYPTO_memcmp(file_sha256.data(), sum.data(), kSHA256Size) != 0) {
    return kErrUnencryptedMediaHashMismatch;
  }
  return {};
}

}  // namespace rw::client::media
