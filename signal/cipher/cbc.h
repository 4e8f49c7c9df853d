#ifndef RW_SIGNAL_CIPHER_CBC_H_
#define RW_SIGNAL_CIPHER_CBC_H_

#include <array>
#include <cstdint>

#include "common/bytes.h"

// AES-256-CBC with PKCS#7 padding to 16 bytes, as the session and group
// ciphers use it. Safe to call from any thread.
namespace rw::signal::cipher {

inline constexpr std::size_t kBlockSize = 16;

using CbcKey = std::array<std::uint8_t, 32>;
using CbcIV = std::array<std::uint8_t, kBlockSize>;

// Pads and encrypts. The result is a whole number of blocks, one more block
// when the plaintext already is.
Bytes EncryptCbc(const CbcIV& iv, const CbcKey& key, ByteView plaintext);
// Draws a random IV and puts it before the ciphertext.
Result<Bytes> EncryptCbc(const CbcKey& key, ByteView plaintext);

// Decrypts and unpads: the last byte n says how many bytes to drop (the pad
// bytes themselves are not examined; n = 0 drops nothing). Errors:
// kErrCiphertextTooShort ("... block size: <len> / 16") below one block,
// kErrCiphertextNotBlocks for a length that is not a multiple of 16,
// kErrPaddingTooLarge ("... length: <n> / <len>") when n exceeds the length.
Result<Bytes> DecryptCbc(const CbcIV& iv, const CbcKey& key, ByteView ciphertext);
// Takes the IV from the first 16 bytes (kErrCiphertextTooShort when there are
// fewer).
Result<Bytes> DecryptCbc(const CbcKey& key, ByteView iv_and_ciphertext);

}  // namespace rw::signal::cipher

#endif  // RW_SIGNAL_CIPHER_CBC_H_
