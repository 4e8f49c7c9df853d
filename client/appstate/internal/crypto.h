#ifndef RW_CLIENT_APPSTATE_INTERNAL_CRYPTO_H_
#define RW_CLIENT_APPSTATE_INTERNAL_CRYPTO_H_

// The primitives of app-state decoding in the form the decoder uses them: HMACs
// whose key pads are hashed once per key, and an AES-256-CBC decryptor that
// keeps its cipher context between records. Private to rw_client_appstate.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "client/appstate/keys.h"
#include "common/bytes.h"
#include "common/error.h"

namespace rw::client::appstate::internal {

// HMAC-SHA256 under one key. Const methods are thread-safe.
class HmacSha256 {
 public:
  // One MAC under way: fed in pieces, finished once.
  class Stream {
   public:
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();
    void Update(ByteView data);
    MAC Finish();

   private:
    friend class HmacSha256;
    explicit Stream(const HmacSha256& key) : key_(key), ctx_(key.inner_) {}
    const HmacSha256& key_;
    SHA256_CTX ctx_;
  };

  HmacSha256() = default;
  explicit HmacSha256(ByteView key);
  HmacSha256(const HmacSha256&) = default;
  HmacSha256& operator=(const HmacSha256&) = default;
  ~HmacSha256();

  // REQUIRES: *this outlives the stream.
  Stream Start() const { return Stream(*this); }
  // The MAC of the concatenation of `parts`.
  MAC Sum(std::initializer_list<ByteView> parts) const;

 private:
  SHA256_CTX inner_{};
  SHA256_CTX outer_{};
};

// HMAC-SHA512 under one key. Sum is const and thread-safe.
class HmacSha512 {
 public:
  HmacSha512() = default;
  explicit HmacSha512(ByteView key);
  HmacSha512(const HmacSha512&) = default;
  HmacSha512& operator=(const HmacSha512&) = default;
  ~HmacSha512();

  std::array<std::uint8_t, 64> Sum(std::initializer_list<ByteView> parts) const;

 private:
  SHA512_CTX inner_{};
  SHA512_CTX outer_{};
};

// The expanded keys of one sync key with their HMAC states, as the processor
// caches them. Immutable once made; shared between threads.
struct PreparedKeys {
  explicit PreparedKeys(const ExpandedAppStateKeys& expanded);

  ExpandedAppStateKeys keys;
  HmacSha256 index;
  HmacSha512 value_mac;
  HmacSha256 snapshot_mac;
  HmacSha256 patch_mac;
};

// 8-byte big-endian.
std::array<std::uint8_t, 8> BigEndian64(std::uint64_t v);

// HMAC-SHA256(Index, index bytes).
MAC IndexMAC(const PreparedKeys& keys, ByteView index);
// The first 32 bytes of HMAC-SHA512(ValueMAC, operation + 1 ‖ key id ‖ content ‖
// BE64(key id length + 1)), where content is IV ‖ ciphertext. `operation` is 0
// for SET, 1 for REMOVE.
MAC ContentMAC(const PreparedKeys& keys, int operation, ByteView key_id, ByteView content);
// HMAC-SHA256(SnapshotMAC, hash ‖ BE64(version) ‖ name).
MAC SnapshotMAC(const PreparedKeys& keys, ByteView hash, std::uint64_t version,
                std::string_view name);

// AES-256-CBC decryption with PKCS#7 padding removal, reusing one cipher context
// (re-keyed only when the key changes). Not thread-safe: one per decoding run.
class CbcDecryptor {
 public:
  CbcDecryptor();
  CbcDecryptor(const CbcDecryptor&) = delete;
  CbcDecryptor& operator=(const CbcDecryptor&) = delete;
  ~CbcDecryptor();

  // Decrypts `ciphertext` with `key` and `iv` into `out` (resized to the
  // plaintext). The padding is the last byte's value N, 1 to 16, of bytes that
  // are dropped. Errors: "ciphertext isn't a multiple of block size: %d / %d"
  // (kErrNotBlockMultiple, also for an empty ciphertext), "padding is greater
  // then the length: %d / %d" (kErrPaddingTooLong), "invalid padding: %d"
  // (kErrInvalidPadding, N = 0 or N > 16), kErrInvalidIV for an IV that is not 16
  // bytes.
  Error Decrypt(const Key32& key, ByteView iv, ByteView ciphertext, Bytes& out);

 private:
  EVP_CIPHER_CTX* ctx_;
  Key32 key_{};
  bool keyed_ = false;
};

}  // namespace rw::client::appstate::internal

#endif  // RW_CLIENT_APPSTATE_INTERNAL_CRYPTO_H_
