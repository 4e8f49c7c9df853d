// The low-level SHA-2 interface is deprecated in OpenSSL 3 but still part of it.
// Its contexts are plain structs, so the HMAC key pads of a cached key are
// hashed once and copied by value per record: no allocation and no algorithm
// look-up per MAC, which EVP_MAC costs on every re-key (HMAC-SHA512 of a value
// goes from about 1.0 to 0.43 microseconds).
#define OPENSSL_SUPPRESS_DEPRECATED

#include "client/appstate/internal/crypto.h"

#include <cstring>
#include <stdexcept>

#include "client/appstate/errors.h"

namespace rw::client::appstate::internal {

namespace {

template <class Ctx, std::size_t kBlock, int (*Init)(Ctx*),
          int (*Update)(Ctx*, const void*, std::size_t)>
void PreparePads(ByteView key, Ctx& inner, Ctx& outer) {
  // Every key here is 32 bytes; a longer one would first be hashed (RFC 2104),
  // which no caller needs.
  if (key.size() > kBlock) throw std::logic_error("HMAC key longer than a block");
  std::uint8_t block[kBlock] = {};
  std::memcpy(block, key.data(), key.size());
  std::uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  Init(&inner);
  Update(&inner, pad, kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  Init(&outer);
  Update(&outer, pad, kBlock);
  SecureWipe(block, sizeof(block));
  SecureWipe(pad, sizeof(pad));
}

void FinishSha256(const SHA256_CTX& outer_pad, SHA256_CTX& inner, std::uint8_t* out) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &inner);
  SHA256_CTX outer = outer_pad;
  SHA256_Update(&outer, digest, sizeof(digest));
  SHA256_Final(out, &outer);
}

const EVP_CIPHER* Aes256Cbc() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (cipher == nullptr) throw std::runtime_error("AES-256-CBC is not available");
  return cipher;
}

}  // namespace

HmacSha256::HmacSha256(ByteView key) {
  PreparePads<SHA256_CTX, SHA256_CBLOCK, SHA256_Init, SHA256_Update>(key, inner_, outer_);
}

HmacSha256::~HmacSha256() {
  SecureWipe(&inner_, sizeof(inner_));
  SecureWipe(&outer_, sizeof(outer_));
}

MAC HmacSha256::Sum(std::initializer_list<ByteView> parts) const {
  Stream stream(*this);
  for (ByteView part : parts) stream.Update(part);
  return stream.Finish();
}

HmacSha256::Stream::~Stream() { SecureWipe(&ctx_, sizeof(ctx_)); }

void HmacSha256::Stream::Update(ByteView data) { SHA256_Update(&ctx_, data.data(), data.size()); }

MAC HmacSha256::Stream::Finish() {
  MAC out;
  FinishSha256(key_.outer_, ctx_, out.data());
  return out;
}

HmacSha512::HmacSha512(ByteView key) {
  PreparePads<SHA512_CTX, SHA512_CBLOCK, SHA512_Init, SHA512_Update>(key, inner_, outer_);
}

HmacSha512::~HmacSha512() {
  SecureWipe(&inner_, sizeof(inner_));
  SecureWipe(&outer_, sizeof(outer_));
}

std::array<std::uint8_t, 64> HmacSha512::Sum(std::initializer_list<ByteView> parts) const {
  SHA512_CTX ctx = inner_;
  for (ByteView part : parts) SHA512_Update(&ctx, part.data(), part.size());
  std::uint8_t digest[SHA512_DIGEST_LENGTH];
  SHA512_Final(digest, &ctx);
  SHA512_CTX outer = outer_;
  SHA512_Update(&outer, digest, sizeof(digest));
  std::array<std::uint8_t, 64> out;
  SHA512_Final(out.data(), &outer);
  return out;
}

PreparedKeys::PreparedKeys(const ExpandedAppStateKeys& expanded)
    : keys(expanded),
      index(expanded.index),
      value_mac(expanded.value_mac),
      snapshot_mac(expanded.snapshot_mac),
      patch_mac(expanded.patch_mac) {}

std::array<std::uint8_t, 8> BigEndian64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out;
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

MAC IndexMAC(const PreparedKeys& keys, ByteView index) { return keys.index.Sum({index}); }

MAC ContentMAC(const PreparedKeys& keys, int operation, ByteView key_id, ByteView content) {
  const std::uint8_t op = static_cast<std::uint8_t>(operation + 1);
  const auto length = BigEndian64(key_id.size() + 1);
  auto full = keys.value_mac.Sum({ByteView(&op, 1), key_id, content, length});
  MAC out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

MAC SnapshotMAC(const PreparedKeys& keys, ByteView hash, std::uint64_t version,
                std::string_view name) {
  return keys.snapshot_mac.Sum({hash, BigEndian64(version), AsBytes(name)});
}

CbcDecryptor::CbcDecryptor() : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
}

CbcDecryptor::~CbcDecryptor() {
  EVP_CIPHER_CTX_free(ctx_);
  SecureWipe(key_.data(), key_.size());
}

Error CbcDecryptor::Decrypt(const Key32& key, ByteView iv, ByteView ciphertext, Bytes& out) {
  constexpr std::size_t kBlock = 16;
  if (iv.size() != kBlock) return kErrInvalidIV;
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
    return Errorf("{}: {} / {}", kErrNotBlockMultiple, ciphertext.size(), kBlock);
  }
  // Records of one collection share a key: after the first, only the IV changes.
  bool same_key = keyed_ && key == key_;
  int ok = same_key ? EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, iv.data(), nullptr)
                    : EVP_DecryptInit_ex2(ctx_, Aes256Cbc(), key.data(), iv.data(), nullptr);
  if (ok != 1) {
    keyed_ = false;
    return Error::New("aes-cbc decryption failed");
  }
  if (!same_key) {
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    key_ = key;
    keyed_ = true;
  }
  out.resize(ciphertext.size());
  int len = 0;
  // A value blob is far below 2 GiB: the service's records are a few hundred bytes.
  if (ciphertext.size() > static_cast<std::size_t>(INT32_MAX) ||
      EVP_DecryptUpdate(ctx_, out.data(), &len, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1) {
    return Error::New("aes-cbc decryption failed");
  }
  std::size_t pad = out.back();
  if (pad > out.size()) return Errorf("{}: {} / {}", kErrPaddingTooLong, pad, out.size());
  if (pad == 0 || pad > kBlock) return Errorf("{}: {}", kErrInvalidPadding, pad);
  out.resize(out.size() - pad);
  return {};
}

}  // namespace rw::client::appstate::internal
