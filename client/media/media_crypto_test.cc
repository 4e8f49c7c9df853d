/*
 * Checks the media encryption against OpenSSL's own HKDF, HMAC, CBC and SHA-256, so that a mistake
 * shared by EncryptMedia and DecryptMedia can't hide in a round trip. The tests share one fixed
 * media key and build their data with Pattern, which makes runs repeatable. To reach the checks
 * behind the MAC, RawEncrypt forges blocks with chosen padding and Reseal puts a valid MAC on
 * them. The last test covers the cbcutil helpers.
 */
#include "client/media/media_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <vector>

#include "client/media/cbcutil.h"
#include "client/media/hkdfutil.h"

namespace rw::client::media {
namespace {

// HKDF-SHA256 straight from OpenSSL, independent of the code under test.
Bytes OpenSSLHKDF(ByteView key, std::string_view info, std::size_t length) {
  Bytes out(length);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())), 1);
  // No salt is set, which for HKDF equals the empty salt that ExpandMediaKey passes.
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())),
            1);
  // length goes in as the buffer size and is passed by address because OpenSSL writes back the
  // number of bytes derived.
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &length), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// The leading :: below picks OpenSSL's function; a plain SHA256 here would find the one under test
// in the enclosing namespace.
Bytes Sha(ByteView data) {
  Bytes out(32);
  ::SHA256(data.data(), data.size(), out.data());
  return out;
}

// i * 31 alone repeats every 256 bytes once cut to a byte; adding i >> 8 shifts each such run by
// one, so swapped or repeated chunks show up. With seed 7 the bytes start 7, 38, 69, and byte 256
// is 8 rather than 7.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

const Bytes kMediaKey = Pattern(32, 7);

TEST(MediaCryptoTest, KeyExpansionMatchesOpenSSLHKDF) {
  struct Case {
    MediaType type;
    std::string_view info;
    std::string_view mms;
  };
  // The strings are written out again instead of being taken from KeyInfo, so a slip in the table
  // of the code under test fails here.
  const std::vector<Case> cases = {
      {MediaType::kImage, "WhatsApp Image Keys", "image"},
      {MediaType::kVideo, "WhatsApp Video Keys", "video"},
      {MediaType::kAudio, "WhatsApp Audio Keys", "audio"},
      {MediaType::kDocument, "WhatsApp Document Keys", "document"},
      {MediaType::kHistory, "WhatsApp History Keys", "md-msg-hist"},
      {MediaType::kAppState, "WhatsApp App State Keys", "md-app-state"},
      {MediaType::kStickerPack, "WhatsApp Sticker Pack Keys", "sticker-pack"},
      {MediaType::kLinkThumbnail, "WhatsApp Link Thumbnail Keys", "thumbnail-link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    Bytes expected = OpenSSLHKDF(kMediaKey, c.info, 112);
    MediaKeys keys = ExpandMediaKey(kMediaKey, c.type);
    EXPECT_EQ(Bytes(keys.iv.begin(), keys.iv.end()),
              Bytes(expected.begin(), expected.begin() + 16));
    EXPECT_EQ(Bytes(keys.cipher_key.begin(), keys.cipher_key.end()),
              Bytes(expected.begin() + 16, expected.begin() + 48));
    EXPECT_EQ(Bytes(keys.mac_key.begin(), keys.mac_key.end()),
              Bytes(expected.begin() + 48, expected.begin() + 80));
    EXPECT_EQ(Bytes(keys.ref_key.begin(), keys.ref_key.end()),
              Bytes(expected.begin() + 80, expected.end()));
    EXPECT_EQ(MmsType(c.type), c.mms);
    EXPECT_EQ(MediaTypeFromKeyInfo(c.info), c.type);
  }
  // One word away from a real key-info string: the lookup must match the whole string.
  EXPECT_EQ(MediaTypeFromKeyInfo("WhatsApp Imagine Keys"), std::nullopt);
}

TEST(MediaCryptoTest, HKDFHelperMatchesRFC5869CaseOne) {
  Bytes ikm(22, 0x0b);
  Bytes salt;
  // The salt is the 13 bytes 00 to 0c and the info below the 10 bytes f0 to f9, as the RFC's first
  // test case has them.
  for (int i = 0; i <= 0x0c; ++i) salt.push_back(static_cast<std::uint8_t>(i));
  Bytes info;
  for (int i = 0xf0; i <= 0xf9; ++i) info.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(HexEncode(hkdfutil::SHA256(ikm, salt, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // The helper refuses a request for 256 bytes by throwing, not by returning an error.
  EXPECT_THROW(hkdfutil::SHA256(ikm, salt, info, 256), std::logic_error);
}

// The blob layout checked with OpenSSL directly: CBC with PKCS#7 padding and
// the first 10 bytes of HMAC-SHA256 over IV ‖ ciphertext.
TEST(MediaCryptoTest, EncryptMatchesLayoutAndRoundTrips) {
  // Sizes around the edges of blocks and chunks. 0 and 16 need a full block of padding, 15 needs
  // one byte. 16 * 1024 fills one chunk, so its padding block lands alone in the second chunk of
  // DecryptMedia. 100'003 takes several chunks and leaves a tail of 3 bytes.
  for (std::size_t size :
       {0, 1, 10, 15, 16, 17, 160, 16 * 1024 - 1, 16 * 1024, 16 * 1024 + 16, 100'003}) {
    SCOPED_TRACE(size);
    const Bytes plain = Pattern(size, static_cast<std::uint8_t>(size));
    Result<EncryptedMedia> sealed = EncryptMedia(plain, kMediaKey, MediaType::kVideo);
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->blob.size(), EncryptedSize(size));
    EXPECT_EQ(sealed->file_sha256, Sha(plain));
    EXPECT_EQ(sealed->file_enc_sha256, Sha(sealed->blob));

    Bytes expanded = OpenSSLHKDF(kMediaKey, "WhatsApp Video Keys", 112);
    const std::uint8_t* iv = expanded.data();
    const std::uint8_t* cipher_key = expanded.data() + 16;
    const std::uint8_t* mac_key = expanded.data() + 48;
    const std::size_t ct_size = sealed->blob.size() - 10;
    // The IV isn't part of the blob, yet the MAC covers it, so it is put in front of the
    // ciphertext here.
    Bytes mac_input(iv, iv + 16);
    mac_input.insert(mac_input.end(), sealed->blob.begin(), sealed->blob.begin() + ct_size);
    unsigned char mac[32];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), mac_key, 32, mac_input.data(), mac_input.size(), mac, &mac_len);
    EXPECT_EQ(Bytes(mac, mac + 10), Bytes(sealed->blob.begin() + ct_size, sealed->blob.end()));
    // A decrypt update may write up to one block more than its input, hence the spare 16 bytes.
    Bytes opened(ct_size + 16);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, cipher_key, iv);
    EVP_DecryptUpdate(ctx, opened.data(), &n1, sealed->blob.data(), static_cast<int>(ct_size));
    // Padding is left on in this context, so the final call returns 1 only if the last block ends
    // in well-formed PKCS#7 padding.
    ASSERT_EQ(EVP_DecryptFinal_ex(ctx, opened.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    opened.resize(n1 + n2);
    EXPECT_EQ(opened, plain);

    // DecryptMedia works in place, so it gets a copy. An Error that tests false means success.
    Bytes blob = sealed->blob;
    ASSERT_FALSE(DecryptMedia(blob, kMediaKey, MediaType::kVideo, sealed->file_enc_sha256,
                              sealed->file_sha256));
    EXPECT_EQ(blob, plain);
  }
}

TEST(MediaCryptoTest, TenBytePlaintextMakesTwentySixByteBlob) {
  // 10 bytes plus 6 of padding plus the 10-byte MAC.
  EXPECT_EQ(EncryptMedia(Pattern(10, 1), kMediaKey, MediaType::kImage)->blob.size(), 26u);
}

// A blob whose MAC is recomputed over a forged ciphertext: the damage then
// reaches the checks behind the MAC.
Bytes Reseal(Bytes ct, MediaType type) {
  // The keys come from OpenSSLHKDF under the given type; bytes 0 to 15 are the IV and bytes 48 to
  // 79 the MAC key. The ciphertext may have any length, which the test of a broken block length
  // needs.
  Bytes expanded = OpenSSLHKDF(kMediaKey, KeyInfo(type), 112);
  Bytes mac_input(expanded.begin(), expanded.begin() + 16);
  mac_input.insert(mac_input.end(), ct.begin(), ct.end());
  unsigned char mac[32];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), expanded.data() + 48, 32, mac_input.data(), mac_input.size(), mac, &mac_len);
  ct.insert(ct.end(), mac, mac + 10);
  return ct;
}

// Raw CBC without padding under the video keys, to forge padding bytes.
Bytes RawEncrypt(const Bytes& blocks) {
  Bytes expanded = OpenSSLHKDF(kMediaKey, "WhatsApp Video Keys", 112);
  Bytes out(blocks.size());
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, expanded.data() + 16, expanded.data());
  // Without this OpenSSL would append a valid padding block and the forged bytes would no longer
  // be last. It also means that the input must be whole blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, blocks.data(), static_cast<int>(blocks.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(MediaCryptoTest, EachCheckFailsWithItsError) {
  const Bytes plain = Pattern(1000, 3);
  const EncryptedMedia good = *EncryptMedia(plain, kMediaKey, MediaType::kVideo);
  Bytes last_block(16, 5);
  // The last byte is the padding length, so this block claims a padding of zero.
  last_block[15] = 0;
  const Bytes zero_pad = Reseal(RawEncrypt(last_block), MediaType::kVideo);
  // Two blocks are needed: in a single one, 17 would exceed the data length and give the other
  // padding error.
  const Bytes pad_17 = Reseal(RawEncrypt(Bytes(32, 17)), MediaType::kVideo);
  // Every byte is 40, more than the 16 bytes of data, so the length check answers before the range
  // check.
  Bytes pad_too_long_block(16, 40);
  const Bytes pad_too_long = Reseal(RawEncrypt(pad_too_long_block), MediaType::kVideo);

  struct Case {
    const char* name;
    Bytes blob;
    Bytes enc_hash;  // empty: skip that check
    Bytes plain_hash;
    Error want;
    const char* want_text;
  };
  // Takes the bytes by value, so the good blob stays intact for the other cases.
  auto flip = [](Bytes b, std::size_t at) {
    b[at] ^= 0x80;
    return b;
  };
  const std::size_t n = good.blob.size();
  // Cases aimed at the MAC or the padding leave the ciphertext hash empty, since that check runs
  // earlier and would answer first. The wrong hashes are real 32-byte hashes of other data, so it
  // is their content that fails and not their length.
  const std::vector<Case> cases = {
      {"exactly ten bytes",
       Bytes(10, 1),
       {},
       good.file_sha256,
       kErrMediaFileTooShort,
       "file too short"},
      {"last MAC byte differs",
       flip(good.blob, n - 1),
       {},
       good.file_sha256,
       kErrInvalidMediaHMAC,
       "invalid media hmac"},
      {"ciphertext byte differs",
       flip(good.blob, 3),
       {},
       good.file_sha256,
       kErrInvalidMediaHMAC,
       "invalid media hmac"},
      {"wrong ciphertext hash", good.blob, Sha(plain), good.file_sha256,
       kErrMediaCiphertextHashMismatch, "hash of media ciphertext doesn't match"},
      {"wrong plaintext hash", good.blob, good.file_enc_sha256, good.file_enc_sha256,
       kErrMediaPlaintextHashMismatch, "hash of media plaintext doesn't match"},
      {"no plaintext hash",
       good.blob,
       good.file_enc_sha256,
       {},
       kErrMediaPlaintextHashMismatch,
       "hash of media plaintext doesn't match"},
      {"ciphertext not whole blocks",
       Reseal(Bytes(20, 1), MediaType::kVideo),
       {},
       good.file_sha256,
       cbcutil::kErrNotBlockMultiple,
       "failed to decrypt file: ciphertext isn't a multiple of block size: 20 / 16"},
      {"padding longer than the data",
       pad_too_long,
       {},
       good.file_sha256,
       cbcutil::kErrPaddingTooLong,
       "failed to decrypt file: padding is greater then the length: 40 / 16"},
      {"padding of zero",
       zero_pad,
       {},
       good.file_sha256,
       cbcutil::kErrInvalidPadding,
       "failed to decrypt file: invalid padding: 0"},
      {"padding of seventeen",
       pad_17,
       {},
       good.file_sha256,
       cbcutil::kErrInvalidPadding,
       "failed to decrypt file: invalid padding: 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes blob = c.blob;
    Error err = DecryptMedia(blob, kMediaKey, MediaType::kVideo, c.enc_hash, c.plain_hash);
    // Is finds the cause even under the "failed to decrypt file" wrapper; the text check then pins
    // the wrapper and the numbers.
    EXPECT_TRUE(err.Is(c.want)) << err.Text();
    EXPECT_EQ(err.Text(), c.want_text);
  }
}

TEST(MediaCryptoTest, LengthChecksAndUnencryptedCheck) {
  EXPECT_EQ(CheckChecksumLength(Bytes(31)).Text(), "invalid checksum length: expected 32, got 31");
  // An empty hash is a length error here, whereas DecryptMedia and CheckUnencryptedMedia take an
  // empty hash for their optional checks as a request to skip.
  EXPECT_TRUE(CheckChecksumLength(Bytes(0)).Is(kErrInvalidChecksumLength));
  EXPECT_FALSE(CheckChecksumLength(Bytes(32)));
  EXPECT_EQ(CheckMediaKey(Bytes(16)).Text(), "invalid media key length: expected 32, got 16");

  const Bytes data = Pattern(50, 9);
  EXPECT_FALSE(CheckUnencryptedMedia(data, {}));
  EXPECT_FALSE(CheckUnencryptedMedia(data, Sha(data)));
  EXPECT_TRUE(
      CheckUnencryptedMedia(data, Sha(Pattern(50, 10))).Is(kErrUnencryptedMediaHashMismatch));
  // A hash that is present but has 5 bytes must fail; only an empty one turns the check off.
  EXPECT_TRUE(CheckUnencryptedMedia(data, Bytes(5)).Is(kErrUnencryptedMediaHashMismatch));
}

TEST(CBCUtilTest, RoundTripsAndErrors) {
  const Bytes key = Pattern(32, 1);
  const Bytes iv = Pattern(16, 2);
  for (std::size_t size : {0, 1, 15, 16, 31, 32, 33}) {
    SCOPED_TRACE(size);
    const Bytes plain = Pattern(size, 4);
    Result<Bytes> ct = cbcutil::Encrypt(key, ByteView(iv), plain);
    ASSERT_TRUE(ct);
    // Size 16 gives 32 and size 15 gives 16: padding is added even to whole blocks.
    EXPECT_EQ(ct->size(), size + 16 - size % 16);
    // The output has room for a MAC to be appended without reallocating.
    EXPECT_GE(ct->capacity(), ct->size() + kMACSize);
    EXPECT_EQ(*cbcutil::Decrypt(key, iv, *ct), plain);
    // Without an IV a random one leads the output.
    Result<Bytes> with_iv = cbcutil::Encrypt(key, std::nullopt, plain);
    ASSERT_TRUE(with_iv);
    // The drawn IV is cut off the front and handed back to Decrypt, which expects the ciphertext
    // alone.
    Bytes drawn(with_iv->begin(), with_iv->begin() + 16);
    EXPECT_EQ(*cbcutil::Decrypt(key, drawn, ByteView(*with_iv).subspan(16)), plain);
  }
  struct Case {
    Bytes ct;
    const char* want;
  };
  // Empty input is refused as well, although 0 is a multiple of 16: padded data has at least one
  // block.
  const std::vector<Case> cases = {
      {Bytes{}, "ciphertext isn't a multiple of block size: 0 / 16"},
      {Bytes(15), "ciphertext isn't a multiple of block size: 15 / 16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cbcutil::Decrypt(key, iv, c.ct).error().Text(), c.want);
  }
  // The key is fine and the 8-byte IV is not, yet the error is the one for an invalid key.
  EXPECT_TRUE(cbcutil::Decrypt(key, Bytes(8), Bytes(16)).error().Is(cbcutil::kErrInvalidKey));
}

}  // namespace
}  // namespace rw::client::media
