/*
 * Exercises the AES-256-GCM helpers with fixed vectors, damaged messages, wrong key and nonce
 * sizes, and one prepared state used for many messages. The vector table feeds the first two
 * tests: its rows are sealed and opened as they stand, and the third is the intact message that
 * the damage cases alter. The last test compares the prepared state with the one-shot calls, which
 * the vectors have pinned to known answers.
 */
#include "client/util/gcmutil.h"

#include <gtest/gtest.h>

#include <string>

namespace rw::client::gcmutil {
namespace {

// Takes the decoded value without looking for an error first, so it suits only literals known to
// be valid hex.
Bytes Hex(std::string_view text) { return HexDecode(text).value(); }

// Known answers from the GCM submission (McGrew and Viega), AES-256 cases.
struct Vector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* ad;
  const char* sealed;  // ciphertext ‖ tag
};
// A sealed value is 16 bytes longer than its plaintext, for the tag: 0 bytes give 16, 16 give 32
// and 60 give 76. DamageIsRejected picks the third row by index, so add new rows at the end.
const Vector kVectors[] = {
    {"empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"with additional data",
     "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
     "b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
     "828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(GCMUtil, KnownAnswersSealAndOpen) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    Result<Bytes> sealed = Encrypt(Hex(v.key), Hex(v.nonce), Hex(v.plaintext), Hex(v.ad));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
    EXPECT_EQ(HexEncode(*sealed), v.sealed);
    // Opens the table's bytes and not the result just sealed, so a mistake shared by both
    // directions cannot cancel itself out.
    Result<Bytes> opened = Decrypt(Hex(v.key), Hex(v.nonce), Hex(v.sealed), Hex(v.ad));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(HexEncode(*opened), v.plaintext);
  }
}

TEST(GCMUtil, DamageIsRejected) {
  // This row has additional data. With a row that has none, the "additional data missing" case
  // would be the intact message and would open.
  const Vector& v = kVectors[2];
  const Bytes key = Hex(v.key), nonce = Hex(v.nonce), sealed = Hex(v.sealed), ad = Hex(v.ad);
  struct Case {
    const char* name;
    Bytes key, nonce, sealed, ad;
  };
  // Works on a copy, so the intact values stay usable for the other cases.
  auto flip = [](Bytes b, std::size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  // The sealed value has 76 bytes: index 0 lies in the ciphertext and index 75 in the tag. The
  // last case keeps 15 bytes, one fewer than a tag needs.
  const Case cases[] = {
      {"ciphertext bit", key, nonce, flip(sealed, 0), ad},
      {"tag bit", key, nonce, flip(sealed, sealed.size() - 1), ad},
      {"nonce bit", key, flip(nonce, 11), sealed, ad},
      {"key bit", flip(key, 31), nonce, sealed, ad},
      {"additional data bit", key, nonce, sealed, flip(ad, 0)},
      {"additional data missing", key, nonce, sealed, {}},
      {"truncated tag", key, nonce, Bytes(sealed.begin(), sealed.end() - 1), ad},
      {"shorter than a tag", key, nonce, Bytes(sealed.begin(), sealed.begin() + 15), ad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> opened = Decrypt(c.key, c.nonce, c.sealed, c.ad);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().Is(kErrOpenFailed)) << opened.error().Text();
  }
}

TEST(GCMUtil, BadKeyAndNonceSizes) {
  Result<AESGCM> bad_key = Prepare(Bytes(31));
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().Text(), "failed to initialize AES cipher: invalid key size 31");

  // 12 is the accepted size, so the list holds both its neighbours as well as an empty nonce.
  for (std::size_t size : {0, 8, 11, 13, 16}) {
    SCOPED_TRACE(size);
    Result<Bytes> sealed = Encrypt(Bytes(32), Bytes(size), AsBytes("x"), {});
    ASSERT_FALSE(sealed.has_value());
    EXPECT_TRUE(sealed.error().Is(kErrNonceSize));
    Result<Bytes> opened = Decrypt(Bytes(32), Bytes(size), Bytes(32), {});
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().Is(kErrNonceSize));
  }
}

// One state reused for many messages must not carry anything from one message
// into the next (the transport seals every frame with the same state).
TEST(GCMUtil, ReusedStateMatchesOneShot) {
  Bytes key(32, 7);
  Result<AESGCM> sealer = Prepare(key);
  Result<AESGCM> opener = Prepare(key);
  ASSERT_TRUE(sealer && opener);
  for (std::uint32_t i = 0; i < 20; ++i) {
    Bytes nonce(12);
    // The counter goes into the last nonce byte, so the 20 messages under this key have 20
    // different nonces.
    nonce[11] = static_cast<std::uint8_t>(i);
    Bytes plaintext(i * 37, static_cast<std::uint8_t>(i));
    Result<Bytes> sealed = sealer->Seal(nonce, plaintext, {});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, Encrypt(key, nonce, plaintext, {}).value());
    // A failed open in between must not disturb the state either.
    EXPECT_FALSE(opener->Open(nonce, Bytes(sealed->size()), {}).has_value());
    EXPECT_EQ(opener->Open(nonce, *sealed, {}).value(), plaintext);
  }
}

}  // namespace
}  // namespace rw::client::gcmutil
