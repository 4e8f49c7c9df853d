/*
 * Tests the certificate check on chains signed with throwaway keys and then spoiled. Forge starts
 * as a valid chain and offers hooks at successive stages of building it; a table of cases edits
 * its fields, signers or hooks and compares the resulting error by identity and text. Separate
 * tests cover a foreign root key, expiry within a second, the printing of times and the parsing of
 * a root key from hex.
 */
#include "client/core/handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/proto/cert.pb.h"
#include "client/util/keys.h"
#include "signal/ecc/curve.h"

namespace rw::client {
namespace {

using Details = WACert::CertChain::NoiseCertificate::Details;
using Clock = std::chrono::system_clock;

constexpr std::uint64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

std::string Sign(const keys::KeyPair& signer, const std::string& message) {
  auto sig = signal::ecc::CalculateSignature(signal::ecc::DjbECPrivateKey(signer.priv),
                                             AsBytes(message));
  return std::string(AsString(sig));
}

// A chain as the server would send it, with every part open to forging before
// and after signing.
struct Forge {
  // By default root signs the intermediate and inter_key signs the leaf, while server_static is
  // the key the leaf must carry.
  keys::KeyPair root = keys::NewKeyPair();
  keys::KeyPair inter_key = keys::NewKeyPair();
  keys::KeyPair server_static = keys::NewKeyPair();
  Details inter, leaf;
  // Run on the serialised details before signing, and on the chain after.
  std::function<void(std::string& inter_details, std::string& leaf_details)> before_sign;
  // Changes made here are not covered by the signatures, so they act as tampering; those made in
  // before_sign are signed and get as far as parsing.
  std::function<void(WACert::CertChain&)> after_sign;
  std::function<void(std::string&)> on_bytes;  // on the serialised chain
  // Both point into this object, so a copied Forge would go on signing with the original's keys.
  // Cases swap them to sign with the wrong key.
  const keys::KeyPair* inter_signer = &root;
  const keys::KeyPair* leaf_signer = &inter_key;

  Forge() {
    inter.set_serial(7);
    inter.set_issuerserial(0);
    inter.set_key(std::string(AsString(inter_key.pub)));
    // The leaf's period of 100 seconds either way lies inside the intermediate's 1000, and a case
    // can move one bound past now without touching the other certificate.
    inter.set_notbefore(kNow - 1000);
    inter.set_notafter(kNow + 1000);
    leaf.set_serial(70);
    leaf.set_issuerserial(7);
    leaf.set_key(std::string(AsString(server_static.pub)));
    leaf.set_notbefore(kNow - 100);
    leaf.set_notafter(kNow + 100);
  }

  // Serialises afresh on each call, so edits to inter and leaf made after construction count. The
  // signatures cover the exact bytes before_sign leaves behind.
  std::string Bytes() const {
    std::string id = inter.SerializeAsString(), ld = leaf.SerializeAsString();
    if (before_sign) before_sign(id, ld);
    WACert::CertChain chain;
    chain.mutable_intermediate()->set_details(id);
    chain.mutable_intermediate()->set_signature(Sign(*inter_signer, id));
    chain.mutable_leaf()->set_details(ld);
    chain.mutable_leaf()->set_signature(Sign(*leaf_signer, ld));
    if (after_sign) after_sign(chain);
    std::string bytes = chain.SerializeAsString();
    if (on_bytes) on_bytes(bytes);
    return bytes;
  }

  // Checks against this object's own root and server_static, whichever keys signed the chain or
  // are carried in it.
  Error Verify(Clock::time_point now = Clock::time_point(std::chrono::seconds(kNow))) const {
    return VerifyCertChain(AsBytes(Bytes()), server_static.pub, root.pub, now);
  }
};

TEST(VerifyCertChainTest, ForgedChains) {
  const keys::KeyPair stranger = keys::NewKeyPair();
  struct Case {
    const char* name;
    std::function<void(Forge&)> forge;
    Error want;             // checked with Is(); empty = only the text
    std::string want_text;  // exact text, or a prefix ending in "..."
  };
  // Has to match kNow. Bounds in the cases are offsets from it: kNow - 1 prints as 22:13:19 and
  // kNow + 60 as 22:14:20.
  const std::string now_text = "2023-11-14 22:13:20 +0000 UTC";
  // VerifyCertChain returns only its first failure, so a row must leave all checks before the one
  // it aims at passing.
  const Case cases[] = {
      {"good chain", [](Forge&) {}, Error(), ""},
      {"not a chain",
       [](Forge& f) { f.on_bytes = [](std::string& b) { b.push_back('\xff'); }; },
       Error(), "failed to unmarshal noise certificate: ..."},
      {"no intermediate signature",
       [](Forge& f) {
         f.after_sign = [](WACert::CertChain& c) { c.mutable_intermediate()->clear_signature(); };
       },
       kErrMissingCertParts, "missing parts of noise certificate"},
      {"no leaf details",
       [](Forge& f) {
         f.after_sign = [](WACert::CertChain& c) { c.mutable_leaf()->clear_details(); };
       },
       kErrMissingCertParts, "missing parts of noise certificate"},
      {"short intermediate signature",
       [](Forge& f) {
         f.after_sign = [](WACert::CertChain& c) {
           c.mutable_intermediate()->mutable_signature()->pop_back();
         };
       },
       kErrCertSignatureLength, "unexpected length of intermediate cert signature 63 (expected 64)"},
      {"long leaf signature",
       [](Forge& f) {
         f.after_sign = [](WACert::CertChain& c) { c.mutable_leaf()->mutable_signature()->push_back('x'); };
       },
       kErrCertSignatureLength, "unexpected length of leaf cert signature 65 (expected 64)"},
      {"intermediate signed by a stranger",
       [&](Forge& f) { f.inter_signer = &stranger; }, kErrIntermediateCertSignature,
       "failed to verify intermediate cert signature"},
      {"intermediate details changed after signing",
       [](Forge& f) {
         // The signature is checked before the details are parsed, so this reports a bad signature
         // whether or not the changed bytes still parse.
         f.after_sign = [](WACert::CertChain& c) {
           (*c.mutable_intermediate()->mutable_details())[3] ^= 1;
         };
       },
       kErrIntermediateCertSignature, "failed to verify intermediate cert signature"},
      {"intermediate signature bit flipped",
       [](Forge& f) {
         f.after_sign = [](WACert::CertChain& c) {
           (*c.mutable_intermediate()->mutable_signature())[10] ^= 0x40;
         };
       },
       kErrIntermediateCertSignature, "failed to verify intermediate cert signature"},
      {"signed intermediate details that do not parse",
       [](Forge& f) {
         // The signature over these bytes is good, so parsing is what fails: both bytes have the
         // continuation bit set and the varint never ends.
         f.before_sign = [](std::string& id, std::string&) { id = "\xff\xff"; };
       },
       Error(), "failed to unmarshal noise certificate details: ..."},
      {"intermediate issuer serial 1", [](Forge& f) { f.inter.set_issuerserial(1); },
       kErrCertIssuerSerial, "unexpected intermediate issuer serial 1 (expected 0)"},
      {"intermediate key of 31 bytes",
       [](Forge& f) { f.inter.mutable_key()->pop_back(); }, kErrCertKeyLength,
       "unexpected length of intermediate cert key 31 (expected 32)"},
      {"leaf signed by the root", [](Forge& f) { f.leaf_signer = &f.root; },
       kErrLeafCertSignature, "failed to verify leaf cert signature"},
      {"leaf signature bit flipped",
       [](Forge& f) {
         f.after_sign = [](WACert::CertChain& c) { (*c.mutable_leaf()->mutable_signature())[0] ^= 1; };
       },
       kErrLeafCertSignature, "failed to verify leaf cert signature"},
      {"intermediate expired", [](Forge& f) { f.inter.set_notafter(kNow - 1); }, kErrCertExpired,
       "intermediate cert certificate expired (current time " + now_text +
           " is after 2023-11-14 22:13:19 +0000 UTC)"},
      {"intermediate not valid yet", [](Forge& f) { f.inter.set_notbefore(kNow + 60); },
       kErrCertNotValidYet,
       "intermediate cert certificate not valid yet (current time " + now_text +
           " is before 2023-11-14 22:14:20 +0000 UTC)"},
      {"signed leaf details that do not parse",
       [](Forge& f) {
         // A lone tag byte, field 1 with a length-delimited value, whose length never follows.
         f.before_sign = [](std::string&, std::string& ld) { ld = "\x0a"; };
       },
       Error(), "failed to unmarshal noise certificate details: ..."},
      {"leaf issued by another serial", [](Forge& f) { f.leaf.set_issuerserial(8); },
       kErrCertIssuerSerial, "unexpected leaf issuer serial 8 (expected 7)"},
      {"leaf key differs in one byte",
       [](Forge& f) { (*f.leaf.mutable_key())[31] ^= 1; }, kErrCertKeyMismatch,
       "cert key doesn't match decrypted static"},
      {"leaf key with an extra byte",
       [](Forge& f) { f.leaf.mutable_key()->push_back(0); }, kErrCertKeyMismatch,
       "cert key doesn't match decrypted static"},
      {"leaf expired", [](Forge& f) { f.leaf.set_notafter(kNow - 3600); }, kErrCertExpired,
       "leaf cert cert certificate expired (current time " + now_text +
           " is after 2023-11-14 21:13:20 +0000 UTC)"},
      {"leaf without notAfter is always expired", [](Forge& f) { f.leaf.clear_notafter(); },
       kErrCertExpired,
       "leaf cert cert certificate expired (current time " + now_text +
           " is after 1970-01-01 00:00:00 +0000 UTC)"},
      {"leaf valid from the far future",
       [](Forge& f) {
         // The last second of year 9999, beyond 32-bit seconds. The upper bound is the largest
         // uint64, which would read as -1 if it were treated as signed.
         f.leaf.set_notbefore(253402300799);
         f.leaf.set_notafter(~std::uint64_t{0});
       },
       kErrCertNotValidYet,
       "leaf cert cert certificate not valid yet (current time " + now_text +
           " is before 9999-12-31 23:59:59 +0000 UTC)"},
      {"bounds equal to now pass",
       [](Forge& f) {
         // Tests both inclusive ends at once, the lower one on the intermediate and the upper one
         // on the leaf.
         f.inter.set_notbefore(kNow);
         f.leaf.set_notafter(kNow);
       },
       Error(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Forge for each case, so no hook or edit carries over to the next.
    Forge f;
    c.forge(f);
    Error err = f.Verify();
    // An empty want_text means that the chain must be accepted.
    if (c.want_text.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    // The three dots are cut off before comparing, which leaves the inner parse error's wording
    // out of the test.
    if (c.want_text.ends_with("...")) {
      EXPECT_TRUE(err.Text().starts_with(c.want_text.substr(0, c.want_text.size() - 3)))
          << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want_text);
    }
    // An empty Error converts to false, so rows without a fixed value are judged by text alone.
    if (c.want) {
      EXPECT_TRUE(err.Is(c.want)) << err.Text();
    }
  }
}

TEST(VerifyCertChainTest, WrongRootKey) {
  Forge f;
  // The chain is sound in itself, so a different root key must stop it at the very first
  // signature.
  Error err = VerifyCertChain(AsBytes(f.Bytes()), f.server_static.pub, keys::NewKeyPair().pub,
                              Clock::time_point(std::chrono::seconds(kNow)));
  EXPECT_TRUE(err.Is(kErrIntermediateCertSignature));
  // The placeholder root accepts nothing.
  err = VerifyCertChain(AsBytes(f.Bytes()), f.server_static.pub, kDefaultNoiseRootKey,
                        Clock::time_point(std::chrono::seconds(kNow)));
  EXPECT_TRUE(err.Is(kErrIntermediateCertSignature));
}

TEST(VerifyCertChainTest, FractionOfASecondPastNotAfterIsExpired) {
  Forge f;
  f.leaf.set_notafter(kNow);
  // Without the 250 ms this leaf would pass, as the case with bounds equal to now shows. The
  // fraction prints as .25, its trailing zeros dropped.
  Error err = f.Verify(Clock::time_point(std::chrono::seconds(kNow)) + std::chrono::milliseconds(250));
  EXPECT_EQ(err.Text(),
            "leaf cert cert certificate expired (current time 2023-11-14 22:13:20.25 +0000 UTC "
            "is after 2023-11-14 22:13:20 +0000 UTC)");
}

TEST(VerifyCertChainTest, FormatCertTime) {
  EXPECT_EQ(FormatCertTime(Clock::time_point()), "1970-01-01 00:00:00 +0000 UTC");
  // Exactly 47482 days after the epoch, so the time of day must come out as zero.
  EXPECT_EQ(FormatCertTime(Clock::time_point(std::chrono::seconds(4102444800))),
            "2100-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(FormatCertTime(Clock::time_point(std::chrono::seconds(-1))),
            "1969-12-31 23:59:59 +0000 UTC");
  // Relies on system_clock counting in nanoseconds; with a coarser tick this duration would not
  // convert implicitly and the line would not compile.
  EXPECT_EQ(FormatCertTime(Clock::time_point(std::chrono::nanoseconds(1))),
            "1970-01-01 00:00:00.000000001 +0000 UTC");
}

TEST(ParseNoiseRootKeyTest, HexOf32Bytes) {
  keys::KeyPair root = keys::NewKeyPair();
  Result<NoiseRootKey> key = ParseNoiseRootKey(HexEncode(root.pub));
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(*key, root.pub);
  // A key is 64 hex digits. 62 and 66 digits make 31 and 33 bytes, 'g' is not a hex digit, and the
  // empty string has no bytes at all.
  for (std::string bad : {std::string(62, 'a'), std::string(66, 'a'), std::string(64, 'g'),
                          std::string()}) {
    SCOPED_TRACE(bad);
    Result<NoiseRootKey> parsed = ParseNoiseRootKey(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().Text().starts_with("invalid noise root key: "));
  }
}

}  // namespace
}  // namespace rw::client
