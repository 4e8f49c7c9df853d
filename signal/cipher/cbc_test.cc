/*
 * Checks the CBC functions against a reference encryption, then feeds them forged final blocks and
 * bad lengths. A fixed key and IV make the expected bytes repeatable, and RawBlocks lets a test
 * choose the last plaintext byte, which EncryptCbc would always set itself.
 */
#include "signal/cipher/cbc.h"

#include <gtest/gtest.h>

#include "signal/errors.h"
#include "signal/testing/reference_crypto.h"

namespace rw::signal::cipher {
namespace {

const CbcKey kKey = [] {
  CbcKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3);
  return k;
}();
const CbcIV kIV = [] {
  CbcIV iv{};
  iv.fill(0x7E);
  return iv;
}();

// Whole blocks through AES-256-CBC without any padding, to forge plaintexts.
Bytes RawBlocks(ByteView blocks) {
  // Input must be whole blocks. 16 bytes come back as 32 and are cut to 16; in CBC a block does
  // not depend on later ones, so the rest still decrypts.
  Bytes padded = testing::RefAesCbcEncrypt(kKey, kIV, blocks);
  padded.resize(blocks.size());  // OpenSSL's padding block comes last; drop it
  return padded;
}

TEST(CbcTest, MatchesOpenSSLAndRoundTrips) {
  // Sizes around the block edge: 15 bytes encrypt to 16, but 16 and 17 both to 32.
  for (std::size_t size : {0, 1, 15, 16, 17, 200}) {
    Bytes plaintext(size, 0x61);
    Bytes ours = EncryptCbc(kIV, kKey, plaintext);
    EXPECT_EQ(ours, testing::RefAesCbcEncrypt(kKey, kIV, plaintext)) << size;
    auto back = DecryptCbc(kIV, kKey, ours);
    ASSERT_TRUE(back.has_value()) << size;
    EXPECT_EQ(*back, plaintext);

    // The IV is random, so only the size and the round trip can be compared, not the bytes.
    auto with_iv = EncryptCbc(kKey, plaintext);
    ASSERT_TRUE(with_iv.has_value());
    EXPECT_EQ(with_iv->size(), 16 + ours.size());
    auto back_with_iv = DecryptCbc(kKey, *with_iv);
    ASSERT_TRUE(back_with_iv.has_value());
    EXPECT_EQ(*back_with_iv, plaintext);
  }
}

TEST(CbcTest, Unpadding) {
  Bytes zero_last(16, 0x41);
  zero_last[15] = 0;
  auto whole = DecryptCbc(kIV, kKey, RawBlocks(zero_last));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, zero_last);  // a last byte of 0 removes nothing

  // The pad bytes themselves are not examined.
  Bytes loose(32, 0x41);
  // Valid PKCS#7 would end in three bytes of 3; here only the last one is, and 32 - 3 = 29 bytes
  // remain.
  loose[31] = 3;
  auto trimmed = DecryptCbc(kIV, kKey, RawBlocks(loose));
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(*trimmed, Bytes(29, 0x41));

  // A full block of padding, as an empty plaintext gets: 16 - 16 leaves nothing.
  Bytes exact(16, 16);
  auto empty = DecryptCbc(kIV, kKey, RawBlocks(exact));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(CbcTest, Errors) {
  Bytes too_much(16, 0x41);
  // 0x20 is 32, more than the 16 bytes there are.
  too_much[15] = 0x20;
  struct Case {
    const char* name;
    Bytes ciphertext;
    const Error* error;
    // Null skips the comparison of the message, leaving only the error's identity.
    const char* text;
  } cases[] = {
      {"empty", {}, &kErrCiphertextTooShort, "ciphertext is shorter then block size: 0 / 16"},
      {"15 bytes", Bytes(15, 1), &kErrCiphertextTooShort,
       "ciphertext is shorter then block size: 15 / 16"},
      {"17 bytes", Bytes(17, 1), &kErrCiphertextNotBlocks, nullptr},
      {"pad beyond length", RawBlocks(too_much), &kErrPaddingTooLarge,
       "padding is greater then the length: 32 / 16"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto out = DecryptCbc(kIV, kKey, k.ciphertext);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Is(*k.error)) << out.error().Text();
    if (k.text) {
      EXPECT_EQ(out.error().Text(), k.text);
    }
  }
  auto no_iv = DecryptCbc(kKey, Bytes(10, 1));
  ASSERT_FALSE(no_iv.has_value());
  EXPECT_TRUE(no_iv.error().Is(kErrCiphertextTooShort));
  // Enough for the IV but with nothing after it, so the refusal comes from the inner overload.
  auto iv_only = DecryptCbc(kKey, Bytes(16, 1));
  ASSERT_FALSE(iv_only.has_value());
  EXPECT_TRUE(iv_only.error().Is(kErrCiphertextTooShort));
}

}  // namespace
}  // namespace rw::signal::cipher
