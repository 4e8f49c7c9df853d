#ifndef RW_CLIENT_SOCKET_NOISE_HANDSHAKE_H_
#define RW_CLIENT_SOCKET_NOISE_HANDSHAKE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "client/util/gcmutil.h"
#include "common/bytes.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client::socket {

class FrameSocket;
class NoiseSocket;

// "Noise_XX_25519_AESGCM_SHA256" and four zero bytes: exactly 32 bytes, so the
// name itself is the initial hash.
inline constexpr std::string_view kNoiseStartPattern{"Noise_XX_25519_AESGCM_SHA256\0\0\0\0", 32};

// 12-byte AES-GCM nonce: 8 zero bytes, then the counter as 32-bit big-endian.
std::array<std::uint8_t, 12> NonceFromCounter(std::uint32_t counter);

// HKDF-SHA256 with `salt`, input key material `input`, no info; the 64 output
// bytes split into two 32-byte keys.
struct KeyPair32 {
  Bytes first;
  Bytes second;
};
Result<KeyPair32> ExtractAndExpand(ByteView salt, ByteView input);

// The two directions of a finished handshake. The initiator writes with
// `write_key`; a responder swaps them.
struct TransportKeys {
  Bytes write_key;
  Bytes read_key;
};

// Called once when the frame socket under a NoiseSocket closes.
using DisconnectHandler =
    std::function<void(Ctx ctx, std::shared_ptr<NoiseSocket> socket, bool remote)>;

// The symmetric state of a Noise handshake: the running hash, the chaining key
// ("salt") and the current cipher with its nonce counter. A pure state machine:
// bytes in, bytes out, no I/O. Used by one task at a time; both ends of a
// handshake drive the same state with the same calls.
//
// REQUIRES: Start() before any other call.
class NoiseHandshake {
 public:
  NoiseHandshake() = default;
  NoiseHandshake(const NoiseHandshake&) = delete;
  NoiseHandshake& operator=(const NoiseHandshake&) = delete;
  ~NoiseHandshake();

  // hash = the pattern if it is 32 bytes, else SHA-256(pattern); salt = hash;
  // key = hash; then Authenticate(header).
  void Start(ByteView pattern, ByteView header);

  // hash = SHA-256(hash ‖ data).
  void Authenticate(ByteView data);

  // Seals with the next nonce and the hash as additional data, then
  // authenticates the ciphertext.
  Result<Bytes> Encrypt(ByteView plaintext);
  // Opens with the next nonce (used up even on failure) and the hash as
  // additional data; on success authenticates the ciphertext. A failure leaves
  // the hash unchanged and is gcmutil::kErrOpenFailed.
  Result<Bytes> Decrypt(ByteView ciphertext);

  // X25519(private_key, public_key), then MixIntoKey of the shared secret.
  // Errors: "failed to do x25519 scalar multiplication: ..." (bad sizes, or a
  // low-order public key that yields the all-zero secret).
  Error MixSharedSecretIntoKey(ByteView private_key, ByteView public_key);

  // counter = 0; (salt, key) = ExtractAndExpand(salt, data).
  Error MixIntoKey(ByteView data);

  // Both transport keys: ExtractAndExpand(salt, empty).
  Result<TransportKeys> FinishKeys() const;

  // Ends the handshake: derives the transport keys and wraps `fs` in a
  // NoiseSocket that writes with the first key and reads with the second.
  // Defined with the transport (noise_socket.cc) so this file stays free of I/O.
  Result<std::shared_ptr<NoiseSocket>> Finish(std::shared_ptr<FrameSocket> fs,
                                              DisconnectHandler on_disconnect);

  ByteView hash() const { return hash_; }
  std::uint32_t counter() const { return counter_.load(); }

 private:
  Error SetKey(ByteView key);

  std::array<std::uint8_t, 32> hash_{};
  std::array<std::uint8_t, 32> salt_{};
  std::optional<gcmutil::AESGCM> key_;
  std::atomic<std::uint32_t> counter_{0};
};

}  // namespace rw::client::socket

#endif  // RW_CLIENT_SOCKET_NOISE_HANDSHAKE_H_
