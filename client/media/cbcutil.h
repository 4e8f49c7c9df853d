#ifndef RW_CLIENT_MEDIA_CBCUTIL_H_
#define RW_CLIENT_MEDIA_CBCUTIL_H_

#include <cstddef>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client::cbcutil {

inline constexpr std::size_t kBlockSize = 16;

// Causes of the texts below, for matching with Is.
inline const Error kErrNotBlockMultiple = Error::New("ciphertext isn't a multiple of block size");
inline const Error kErrPaddingTooLong = Error::New("padding is greater then the length");
inline const Error kErrInvalidPadding = Error::New("invalid padding");
inline const Error kErrInvalidKey = Error::New("invalid AES-256 key or IV length");

// AES-256-CBC decryption of `data` in place; on success `data` is resized to
// the plaintext. Padding: the last byte N (1..16) says how many bytes to drop.
// Errors: "ciphertext isn't a multiple of block size: %d / %d" (also for an
// empty input), "padding is greater then the length: %d / %d", "invalid
// padding: %d" for N = 0 or N > 16, kErrInvalidKey. On error `data` holds
// unspecified bytes.
Error DecryptInPlace(ByteView key, ByteView iv, Bytes& data);

// The same, copying: the plaintext of `ciphertext`.
Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext);

// AES-256-CBC of the PKCS#7-padded `plaintext` (1 to 16 bytes of value N).
// With an IV the result is the ciphertext, with spare capacity for the 10-byte
// media MAC; without one a random IV is drawn and the result is IV ‖ ciphertext.
// Errors: kErrInvalidKey.
Result<Bytes> Encrypt(ByteView key, std::optional<ByteView> iv, ByteView plaintext);

}  // namespace rw::client::cbcutil

#endif  // RW_CLIENT_MEDIA_CBCUTIL_H_
