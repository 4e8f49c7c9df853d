#ifndef RW_CLIENT_MEDIA_SHA256_H_
#define RW_CLIENT_MEDIA_SHA256_H_

// SHA-256 and HMAC-SHA256 for the media passes (internal to this folder).
//
// Why not OpenSSL alone: a media blob needs three SHA-256 streams (the blob's
// hash, the MAC, the plaintext's hash), and two of them read the same bytes.
// With the CPU's SHA extensions one stream is bound by the latency of the
// round instruction, so two streams computed in lockstep cost about 0.7 of two
// separate passes. Where the extensions are missing, OpenSSL does the work.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/bytes.h"

namespace rw::client::media {

// True when this CPU has the SHA extensions (and SSE4.1) used by Sha256.
bool HaveSHAExtensions();

// A streaming SHA-256. Not thread-safe; cheap to create.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const std::uint8_t* data, std::size_t size);
  std::array<std::uint8_t, 32> Final();

  // Feeds the same bytes to two streams; with the SHA extensions the whole
  // blocks of both are compressed in lockstep.
  static void UpdateBoth(Sha256& a, Sha256& b, const std::uint8_t* data, std::size_t size);

 private:
  struct Native;
  struct Fallback;
  std::unique_ptr<Native> native_;      // with the SHA extensions
  std::unique_ptr<Fallback> fallback_;  // otherwise (OpenSSL)
};

// HMAC-SHA256 (RFC 2104) over the streaming SHA-256 above.
// REQUIRES: key is at most 64 bytes.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  void Update(const std::uint8_t* data, std::size_t size) { inner_.Update(data, size); }
  std::array<std::uint8_t, 32> Final();
  Sha256& inner() { return inner_; }

 private:
  Sha256 inner_;
  std::array<std::uint8_t, 64> opad_key_{};
};

}  // namespace rw::client::media

#endif  // RW_CLIENT_MEDIA_SHA256_H_
