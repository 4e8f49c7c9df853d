/*
 * Computes SHA-256 and HMAC-SHA256 over data that arrives in pieces. Each stream picks its engine
 * once, at construction: the CPU's SHA instructions if present, otherwise OpenSSL. On the native
 * path whole blocks go straight from the input to Compress, and a remainder below 64 bytes waits
 * in the stream for the next call. UpdateBoth does the same for two streams at once, even when
 * their remainders differ. Final ends a stream, which must not be fed or finished again; an HMAC
 * finishes its inner stream and hashes that digest under the outer key.
 */
#include "client/media/sha256.h"

#include <immintrin.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace rw::client::media {

namespace {

// The alignment is required: Compress reads four constants at a time with an aligned load.
alignas(16) constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Compresses `blocks` 64-byte blocks into each of N states, in lockstep: the
// streams are independent, so the round instructions of one fill the
// latency of the other's. The state is kept as a..h in host order.
template <int N>
__attribute__((target("sha,sse4.1,ssse3"))) void Compress(std::uint32_t* const state[N],
                                                          const std::uint8_t* const data[N],
                                                          std::size_t blocks) {
  // SHA-256 reads words big-endian, so this reverses the bytes in each 32-bit lane: input bytes 00
  // 01 02 03 become the word 0x00010203.
  const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abef[N], cdgh[N];
  for (int s = 0; s < N; ++s) {
    // The round instruction wants a, b, e, f in one register and c, d, g, h in the other, so the
    // state is regrouped once here and put back after the last block.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[s][0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[s][4]));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    abef[s] = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh[s] = _mm_blend_epi16(efgh, cdab, 0xF0);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    __m128i saved_abef[N], saved_cdgh[N], w[N][4];
    for (int s = 0; s < N; ++s) {
      saved_abef[s] = abef[s];
      saved_cdgh[s] = cdgh[s];
      const std::uint8_t* p = data[s] + 64 * b;
      for (int i = 0; i < 4; ++i) {
        w[s][i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)),
                                   kByteSwap);
      }
    }
    // Round group r uses W[4r..4r+3], held in w[r % 4]; groups 0..11 then
    // replace it with W[4r+16..4r+19].
    for (int r = 0; r < 16; ++r) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kK[4 * r]));
      __m128i msg[N];
      for (int s = 0; s < N; ++s) {
        msg[s] = _mm_add_epi32(w[s][r & 3], k);
        // One instruction does two rounds with the low two words of msg and returns the new a, b,
        // e, f; the old ones become c, d, g, h. The registers thus swap roles here, and the second
        // call, fed the upper two words, swaps them back.
        cdgh[s] = _mm_sha256rnds2_epu32(cdgh[s], abef[s], msg[s]);
      }
      for (int s = 0; s < N; ++s) {
        abef[s] = _mm_sha256rnds2_epu32(abef[s], cdgh[s], _mm_shuffle_epi32(msg[s], 0x0E));
      }
      // Groups 0 to 11 produce the 48 words W[16] to W[63]; the last four groups only consume
      // them.
      if (r < 12) {
        for (int s = 0; s < N; ++s) {
          __m128i t = _mm_sha256msg1_epu32(w[s][r & 3], w[s][(r + 1) & 3]);
          // The shift picks the words seven places back. For r = 0 it adds W[9..12], so W[16]
          // becomes W[0] + s0(W[1]) + W[9] + s1(W[14]), the last term coming from msg2.
          t = _mm_add_epi32(t, _mm_alignr_epi8(w[s][(r + 3) & 3], w[s][(r + 2) & 3], 4));
          w[s][r & 3] = _mm_sha256msg2_epu32(t, w[s][(r + 3) & 3]);
        }
      }
    }
    for (int s = 0; s < N; ++s) {
      abef[s] = _mm_add_epi32(abef[s], saved_abef[s]);
      cdgh[s] = _mm_add_epi32(cdgh[s], saved_cdgh[s]);
    }
  }
  for (int s = 0; s < N; ++s) {
    __m128i feba = _mm_shuffle_epi32(abef[s], 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh[s], 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[s][0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[s][4]), _mm_alignr_epi8(dchg, feba, 8));
  }
}

// Compress is built for these three instruction sets, so all must be present or it would hit an
// illegal instruction.
bool DetectSHAExtensions() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1") &&
         __builtin_cpu_supports("ssse3");
}

}  // namespace

bool HaveSHAExtensions() {
  static const bool have = DetectSHAExtensions();
  return have;
}

// Between calls buffered stays below 64, and total counts every byte fed in, which the padding
// needs.
struct Sha256::Native {
  std::uint32_t state[8];
  std::uint8_t buffer[64];
  std::size_t buffered = 0;
  std::uint64_t total = 0;

  Native() { std::memcpy(state, kInit, sizeof(state)); }

  // Tops up a partial block from the input; returns the bytes taken.
  std::size_t Fill(const std::uint8_t* data, std::size_t size) {
    if (buffered == 0) return 0;
    // With 60 bytes held and 10 offered, it takes 4, compresses the block and leaves 6 to the
    // caller.
    std::size_t take = std::min(size, 64 - buffered);
    std::memcpy(buffer + buffered, data, take);
    buffered += take;
    if (buffered == 64) {
      std::uint32_t* st[1] = {state};
      const std::uint8_t* d[1] = {buffer};
      Compress<1>(st, d, 1);
      buffered = 0;
    }
    return take;
  }
  // The caller must leave less than a block in total. After Fill this holds: either the buffer is
  // empty, or the input is used up and size is 0.
  void Keep(const std::uint8_t* data, std::size_t size) {
    std::memcpy(buffer + buffered, data, size);
    buffered += size;
  }
  void Update(const std::uint8_t* data, std::size_t size) {
    total += size;
    std::size_t used = Fill(data, size);
    data += used;
    size -= used;
    if (std::size_t blocks = size / 64; blocks > 0) {
      std::uint32_t* st[1] = {state};
      const std::uint8_t* d[1] = {data};
      Compress<1>(st, d, blocks);
      data += 64 * blocks;
      size -= 64 * blocks;
    }
    Keep(data, size);
  }
  std::array<std::uint8_t, 32> Final() {
    // Must be read before the padding goes through Update, which raises total.
    const std::uint64_t bits = total * 8;
    std::uint8_t pad[72] = {0x80};
    // Padding must end on a block boundary with 8 bytes left for the length. With 3 bytes held, 53
    // + 8 fill one block; with 60 held, 60 + 8 run into a second. The longest case, 56 held, needs
    // exactly the 72 bytes of pad.
    std::size_t pad_len = (buffered < 56 ? 56 : 120) - buffered;
    for (int i = 0; i < 8; ++i) pad[pad_len + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    Update(pad, pad_len + 8);
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
    }
    return out;
  }
};

struct Sha256::Fallback {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Fallback() {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("sha-256 init failed");
    }
  }
  ~Fallback() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() {
  if (HaveSHAExtensions()) {
    native_ = std::make_unique<Native>();
  } else {
    fallback_ = std::make_unique<Fallback>();
  }
}

// Defined here because unique_ptr needs the complete Native and Fallback to delete them.
Sha256::~Sha256() = default;

void Sha256::Update(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  if (native_) {
    native_->Update(data, size);
  } else if (EVP_DigestUpdate(fallback_->ctx, data, size) != 1) {
    throw std::runtime_error("sha-256 update failed");
  }
}

std::array<std::uint8_t, 32> Sha256::Final() {
  if (native_) return native_->Final();
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(fallback_->ctx, out.data(), &len) != 1) {
    throw std::runtime_error("sha-256 final failed");
  }
  return out;
}

// The two streams must be different objects, since both states are advanced side by side.
void Sha256::UpdateBoth(Sha256& a, Sha256& b, const std::uint8_t* data, std::size_t size) {
  if (!a.native_ || !b.native_) {
    a.Update(data, size);
    b.Update(data, size);
    return;
  }
  Native& x = *a.native_;
  Native& y = *b.native_;
  // Fill and Keep do not count bytes, so the totals are raised here.
  x.total += size;
  y.total += size;
  // Each stream first completes its partial block on its own; then both read
  // whole blocks straight from `data`, each from its own offset.
  const std::uint8_t* px = data + x.Fill(data, size);
  const std::uint8_t* py = data + y.Fill(data, size);
  const std::uint8_t* end = data + size;
  // For 200 bytes with x empty and y holding 10, x has 3 blocks and y, after taking 54 bytes, has
  // 2. Two run in lockstep, x does its third alone, then x keeps 8 bytes and y 18.
  std::size_t bx = static_cast<std::size_t>(end - px) / 64;
  std::size_t by = static_cast<std::size_t>(end - py) / 64;
  std::size_t both = std::min(bx, by);
  if (both > 0) {
    std::uint32_t* st[2] = {x.state, y.state};
    const std::uint8_t* d[2] = {px, py};
    Compress<2>(st, d, both);
    px += 64 * both;
    py += 64 * both;
  }
  for (auto [n, stream, p] : {std::tuple{bx - both, &x, &px}, std::tuple{by - both, &y, &py}}) {
    if (n > 0) {
      std::uint32_t* st[1] = {stream->state};
      const std::uint8_t* d[1] = {*p};
      Compress<1>(st, d, n);
      *p += 64 * n;
    }
    stream->Keep(*p, static_cast<std::size_t>(end - *p));
  }
}

HmacSha256::HmacSha256(ByteView key) {
  if (key.size() > 64) throw std::logic_error("hmac key longer than a block");
  std::array<std::uint8_t, 64> ipad_key{};
  for (std::size_t i = 0; i < 64; ++i) {
    // Keys shorter than a block are extended with zeros.
    const std::uint8_t k = i < key.size() ? key[i] : 0;
    ipad_key[i] = k ^ 0x36;
    opad_key_[i] = k ^ 0x5c;
  }
  inner_.Update(ipad_key.data(), ipad_key.size());
  SecureWipe(ipad_key.data(), ipad_key.size());
}

HmacSha256::~HmacSha256() { SecureWipe(opad_key_.data(), opad_key_.size()); }

std::array<std::uint8_t, 32> HmacSha256::Final() {
  std::array<std::uint8_t, 32> inner = inner_.Final();
  Sha256 outer;
  outer.Update(opad_key_.data(), opad_key_.size());
  outer.Update(inner.data(), inner.size());
  return outer.Final();
}

}  // namespace rw::client::media
