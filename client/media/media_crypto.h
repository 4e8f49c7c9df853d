#ifndef RW_CLIENT_MEDIA_MEDIA_CRYPTO_H_
#define RW_CLIENT_MEDIA_MEDIA_CRYPTO_H_

// The media encryption scheme, pure and synchronous (no I/O, no executor).
//
// A blob on a media host is
//   AES-256-CBC(cipher key, IV, PKCS#7-padded plaintext) ‖ MAC
//   MAC = HMAC-SHA256(MAC key, IV ‖ ciphertext)[0:10]
// with IV, cipher key and MAC key expanded from the 32-byte media key by
// HKDF-SHA256 (no salt, info = the media type's key-info string, 112 bytes):
//   [0:16) IV  [16:48) cipher key  [48:80) MAC key  [80:112) reference key.
// The message carries SHA-256(plaintext) and SHA-256(ciphertext ‖ MAC).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client::media {

enum class MediaType {
  kImage,
  kVideo,
  kAudio,
  kDocument,
  kHistory,
  kAppState,
  kStickerPack,
  kLinkThumbnail,
};

// The HKDF info string of a media type ("WhatsApp Image Keys", ...), which is
// also its name in the service's documents.
std::string_view KeyInfo(MediaType type);
// The type's segment in media URLs ("image", "md-msg-hist", ...).
std::string_view MmsType(MediaType type);
// The media type whose key-info string is `info`; nothing when there is none.
std::optional<MediaType> MediaTypeFromKeyInfo(std::string_view info);

inline constexpr std::size_t kMediaKeySize = 32;
inline constexpr std::size_t kMACSize = 10;
inline constexpr std::size_t kSHA256Size = 32;

inline const Error kErrMediaFileTooShort = Error::New("file too short");
inline const Error kErrInvalidMediaHMAC = Error::New("invalid media hmac");
inline const Error kErrMediaCiphertextHashMismatch =
    Error::New("hash of media ciphertext doesn't match");
inline const Error kErrMediaPlaintextHashMismatch =
    Error::New("hash of media plaintext doesn't match");
inline const Error kErrUnencryptedMediaHashMismatch =
    Error::New("hash of unencrypted media doesn't match");
// Causes of "invalid checksum length: expected 32, got %d" and "invalid media
// key length: expected 32, got %d".
inline const Error kErrInvalidChecksumLength = Error::New("invalid checksum length");
inline const Error kErrInvalidMediaKeyLength = Error::New("invalid media key length");

struct MediaKeys {
  std::array<std::uint8_t, 16> iv{};
  std::array<std::uint8_t, 32> cipher_key{};
  std::array<std::uint8_t, 32> mac_key{};
  std::array<std::uint8_t, 32> ref_key{};
  ~MediaKeys();
};

// REQUIRES: media_key is 32 bytes (callers check with CheckMediaKey).
MediaKeys ExpandMediaKey(ByteView media_key, MediaType type);

// Success when `media_key` is 32 bytes, else "invalid media key length:
// expected 32, got %d".
Error CheckMediaKey(ByteView media_key);
// Success when `hash` is 32 bytes, else "invalid checksum length: expected 32,
// got %d".
Error CheckChecksumLength(ByteView hash);

// The padded length plus the MAC: what EncryptMedia produces for `plaintext_size`.
constexpr std::size_t EncryptedSize(std::size_t plaintext_size) {
  return plaintext_size + (16 - plaintext_size % 16) + kMACSize;
}

struct EncryptedMedia {
  Bytes blob;             // ciphertext ‖ MAC
  Bytes file_sha256;      // of the plaintext
  Bytes file_enc_sha256;  // of the blob
};

// Encrypts `plaintext` for upload in one pass over the bytes. Errors:
// kErrInvalidMediaKeyLength.
Result<EncryptedMedia> EncryptMedia(ByteView plaintext, ByteView media_key, MediaType type);

// Checks and decrypts a downloaded blob in place, in one pass over the bytes;
// on success `blob` holds the plaintext. Checks, in this order:
//   - more than 10 bytes, else kErrMediaFileTooShort;
//   - SHA-256(blob) == file_enc_sha256 (skipped when that is empty), else
//     kErrMediaCiphertextHashMismatch;
//   - the 10-byte MAC, compared in constant time, else kErrInvalidMediaHMAC;
//   - decryption, else "failed to decrypt file: %w" with a cbcutil error;
//   - SHA-256(plaintext) == file_sha256, which must be 32 bytes (an empty
//     hash never matches), else kErrMediaPlaintextHashMismatch.
// REQUIRES: media_key is 32 bytes; file_enc_sha256 is empty or 32 bytes.
// On error `blob` holds unspecified bytes.
Error DecryptMedia(Bytes& blob, ByteView media_key, MediaType type, ByteView file_enc_sha256,
                   ByteView file_sha256);

// The check of a download without encryption: with a plaintext hash (32
// bytes), SHA-256(data) must equal it, else kErrUnencryptedMediaHashMismatch;
// without one the data is not checked.
Error CheckUnencryptedMedia(ByteView data, ByteView file_sha256);

Bytes SHA256(ByteView data);

}  // namespace rw::client::media

#endif  // RW_CLIENT_MEDIA_MEDIA_CRYPTO_H_
