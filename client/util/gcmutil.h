#ifndef RW_CLIENT_UTIL_GCMUTIL_H_
#define RW_CLIENT_UTIL_GCMUTIL_H_

#include <cstddef>
#include <memory>

#include "common/bytes.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client::gcmutil {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Opening failed: wrong key, nonce or additional data, or damaged ciphertext.
inline const Error kErrOpenFailed = Error::New("message authentication failed");
// The nonce is not 12 bytes long.
inline const Error kErrNonceSize = Error::New("incorrect nonce length given to GCM");

// An AES-GCM state (AES-128/192/256 by key size) with the standard 12-byte nonce
// and 16-byte tag. The key schedule is computed once, so one state seals or opens
// many messages cheaply. Not thread-safe: give each direction its own state.
class AESGCM {
 public:
  AESGCM(AESGCM&&) noexcept;
  AESGCM& operator=(AESGCM&&) noexcept;
  ~AESGCM();

  // ciphertext ‖ tag of `plaintext`. Fails only with kErrNonceSize (or an OpenSSL
  // failure, which does not happen with a valid state).
  Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView additional_data);
  // Appends ciphertext ‖ tag to `out`; lets a caller put a prefix in front
  // without copying.
  Error SealAppend(ByteView nonce, ByteView plaintext, ByteView additional_data, Bytes& out);
  // The plaintext of ciphertext ‖ tag; kErrOpenFailed when it does not verify.
  Result<Bytes> Open(ByteView nonce, ByteView ciphertext, ByteView additional_data);

 private:
  friend Result<AESGCM> Prepare(ByteView key);
  struct State;
  explicit AESGCM(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Builds an AES-GCM state. Errors: "failed to initialize AES cipher: ..." for a
// key that is not 16, 24 or 32 bytes; "failed to initialize GCM: ..." when
// OpenSSL refuses.
Result<AESGCM> Prepare(ByteView key);

// One-shot seal and open: Prepare(key), then Seal or Open.
Result<Bytes> Encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView additional_data);
Result<Bytes> Decrypt(ByteView key, ByteView nonce, ByteView ciphertext, ByteView additional_data);

}  // namespace rw::client::gcmutil

#endif  // RW_CLIENT_UTIL_GCMUTIL_H_
