/*
 * Checks the expansion against OpenSSL's own HKDF and the state arithmetic against a plain
 * word-by-word computation. Item makes reproducible inputs and OpenSSLHKDF the expected bytes for
 * the first two tests. The last two need no reference, since they rest on the algebra: adding and
 * then subtracting the same items must give back the start, and the order of the items must not
 * show in the state.
 */
#include "client/appstate/lthash/lthash.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <random>
#include <vector>

namespace rw::client::appstate::lthash {
namespace {

Bytes Item(std::uint32_t seed, std::size_t size = 32) {
  std::mt19937 rng(seed);
  Bytes out(size);
  // The sequence of mt19937 is fixed by the C++ standard, so a seed names the same bytes on any
  // platform; each byte is the low 8 bits of one draw.
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// HKDF-SHA256 through OpenSSL's own KDF (not the code under test).
Bytes OpenSSLHKDF(ByteView ikm, std::string_view info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the KDF, so this one can go before the derivation.
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  // A length of 0 makes OpenSSL measure the digest name itself. No salt is passed, which matches
  // the zero salt of the code under test.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  return out;
}

TEST(LTHash, OneUpdateMatchesHKDFAndWordArithmetic) {
  Hash state;
  for (std::size_t i = 0; i < kHashSize; ++i) state[i] = static_cast<std::uint8_t>(0xF0 + i * 7);
  const Bytes added = Item(1);
  const Bytes removed = Item(2);

  Bytes plus = OpenSSLHKDF(added, "WhatsApp Patch Integrity", 128);
  Bytes minus = OpenSSLHKDF(removed, "WhatsApp Patch Integrity", 128);
  Hash want;
  for (std::size_t w = 0; w < 64; ++w) {
    // Unsigned arithmetic may wrap below zero here: 1 - 2 gives 0xFFFFFFFF, whose low 16 bits,
    // 0xFFFF, are the right result modulo 65536.
    unsigned word = state[2 * w] | state[2 * w + 1] << 8;
    word += plus[2 * w] | plus[2 * w + 1] << 8;
    word -= minus[2 * w] | minus[2 * w + 1] << 8;
    want[2 * w] = static_cast<std::uint8_t>(word & 0xFF);
    want[2 * w + 1] = static_cast<std::uint8_t>((word >> 8) & 0xFF);
  }

  EXPECT_EQ(HexEncode(WAPatchIntegrity().Expand(added)), HexEncode(plus));
  WAPatchIntegrity().SubtractThenAdd(state, std::vector<Bytes>{removed}, std::vector<Bytes>{added});
  EXPECT_EQ(HexEncode(state), HexEncode(want));
}

TEST(LTHash, ExpansionOfOtherInfoAndItemSizes) {
  const LTHash other(
      "another info text that is longer than one SHA-256 block, so that the "
      "expansion feeds it in pieces");
  // 64 bytes fill one SHA-256 block exactly and 65 spill a byte into the next.
  for (std::size_t size : {1, 32, 64, 65, 200}) {
    SCOPED_TRACE(size);
    Bytes item = Item(static_cast<std::uint32_t>(size), size);
    EXPECT_EQ(HexEncode(other.Expand(item)), HexEncode(OpenSSLHKDF(item, other.Info(), 128)));
  }
}

TEST(LTHash, AddThenRemoveLeavesStateUnchanged) {
  Hash start;
  for (std::size_t i = 0; i < kHashSize; ++i) start[i] = static_cast<std::uint8_t>(i * 31);
  for (const Hash& initial : {Hash{}, start}) {
    Hash state = initial;
    std::vector<Bytes> items{Item(10), Item(11), Item(12)};
    for (const Bytes& item : items) WAPatchIntegrity().Add(state, item);
    EXPECT_NE(state, initial);
    WAPatchIntegrity().SubtractThenAdd(state, items, std::vector<Bytes>{});
    EXPECT_EQ(state, initial);
  }
}

TEST(LTHash, OrderOfItemsDoesNotMatter) {
  std::vector<Bytes> items;
  for (std::uint32_t i = 0; i < 20; ++i) items.push_back(Item(100 + i));
  Hash forward{};
  WAPatchIntegrity().SubtractThenAdd(forward, std::vector<Bytes>{}, items);

  std::vector<Bytes> shuffled = items;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  Hash mixed{};
  // Interleave a removal of an item that is added back later.
  WAPatchIntegrity().Subtract(mixed, shuffled[3]);
  // With s for shuffled[3], the sum is -s, plus all 20 items, plus s, which equals `forward`
  // although s was subtracted before it was first added.
  for (const Bytes& item : shuffled) WAPatchIntegrity().Add(mixed, item);
  WAPatchIntegrity().Add(mixed, shuffled[3]);
  EXPECT_EQ(mixed, forward);
}

}  // namespace
}  // namespace rw::client::appstate::lthash
