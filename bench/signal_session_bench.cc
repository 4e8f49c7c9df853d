// The Signal session layer against the primitives it performs, measured in the
// same run so that the ratios survive a noisy machine:
//   - encrypt + decrypt of a 200-byte message on an established session
//     against its AES-256-CBC (both ways) and HMAC-SHA256 calls (chain steps,
//     HKDF of the message keys, the MAC);
//   - one session build from a prekey bundle against its X25519 operations
//     (two key pairs, five agreements) and its signature verification;
//   - a group encrypt (and decrypt) against its AES-256-CBC, HMAC-SHA256 calls
//     and its signature (verification).
// The stores keep records as objects: the stored form's cost is the session
// record round trip of signal_keys_bench.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "signal/ecc/curve.h"
#include "signal/groups/group_cipher.h"
#include "signal/groups/group_session_builder.h"
#include "signal/session/session_builder.h"
#include "signal/session/session_cipher.h"
#include "signal/testing/parties.h"

namespace rw::signal {
namespace {

using testing::Party;

const Bytes kPlaintext(200, 0x5A);

// ---- bare primitives ----

// HMAC-SHA256 and AES-256-CBC straight from OpenSSL, with the algorithm
// fetched once and the contexts reused: the cheapest way to call them.
class Raw {
 public:
  Raw() {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    hmac_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(hmac_, params);
    aes_ = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    cipher_ = EVP_CIPHER_CTX_new();
  }
  ~Raw() {
    EVP_MAC_CTX_free(hmac_);
    EVP_CIPHER_CTX_free(cipher_);
    EVP_CIPHER_free(aes_);
  }
  void Hmac(const std::uint8_t* key, const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
    std::size_t len = 0;
    EVP_MAC_init(hmac_, key, 32, nullptr);
    EVP_MAC_update(hmac_, data, size);
    EVP_MAC_final(hmac_, out, &len, 32);
  }
  // PKCS#7-padded encryption or decryption of `size` bytes.
  int Aes(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in,
          int size, std::uint8_t* out) {
    int len = 0, tail = 0;
    EVP_CipherInit_ex2(cipher_, aes_, key, iv, encrypt ? 1 : 0, nullptr);
    EVP_CipherUpdate(cipher_, out, &len, in, size);
    EVP_CipherFinal_ex(cipher_, out + len, &tail);
    return len + tail;
  }

 private:
  EVP_MAC_CTX* hmac_;
  EVP_CIPHER* aes_;
  EVP_CIPHER_CTX* cipher_;
};

// One side's symmetric work for one message: the message-key seed, the HKDF
// of the message keys (extract and three expand blocks), the next chain key,
// the MAC over both identities and the ~250-byte message, and AES-CBC.
void OneSide(Raw& raw, bool encrypt, std::uint8_t* buffer) {
  std::uint8_t key[32] = {1}, out[32], scratch[400] = {2};
  raw.Hmac(key, scratch, 1, out);                                  // seed
  raw.Hmac(key, out, 32, out);                                     // HKDF extract
  for (int i = 0; i < 3; ++i) raw.Hmac(out, scratch, i ? 51 : 19, scratch + 64);  // expand
  raw.Hmac(key, scratch, 1, out);                                  // next chain key
  raw.Hmac(key, scratch, 66 + 1 + 35 + 4 + 3 + 208, out);          // MAC
  if (encrypt) {
    raw.Aes(true, key, key, kPlaintext.data(), 200, buffer);
  } else {
    raw.Aes(false, key, key, buffer, 208, scratch);
  }
}

void BM_PrimitivesEncryptDecrypt(benchmark::State& state) {
  Raw raw;
  std::uint8_t buffer[256];
  for (auto _ : state) {
    OneSide(raw, true, buffer);
    OneSide(raw, false, buffer);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_PrimitivesEncryptDecrypt);

// Only AES-CBC both ways and the two MACs, without the chain derivations.
void BM_PrimitivesCbcAndMac(benchmark::State& state) {
  Raw raw;
  std::uint8_t key[32] = {1}, out[32], buffer[256], scratch[400] = {2};
  for (auto _ : state) {
    raw.Aes(true, key, key, kPlaintext.data(), 200, buffer);
    raw.Hmac(key, scratch, 317, out);
    raw.Hmac(key, scratch, 317, out);
    raw.Aes(false, key, key, buffer, 208, scratch);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_PrimitivesCbcAndMac);

void BM_PrimitivesSessionBuild(benchmark::State& state) {
  std::uint8_t secret[32], pub[32], out[32], pk[32], sk[64], sig[64];
  randombytes_buf(secret, sizeof secret);
  crypto_scalarmult_base(pub, secret);
  crypto_sign_ed25519_keypair(pk, sk);
  crypto_sign_ed25519_detached(sig, nullptr, pub, 33, sk);
  for (auto _ : state) {
    int rc = crypto_sign_ed25519_verify_detached(sig, pub, 32, pk);
    for (int i = 0; i < 2; ++i) rc |= crypto_scalarmult_base(out, secret);  // two key pairs
    for (int i = 0; i < 5; ++i) rc |= crypto_scalarmult(out, secret, pub);  // X3DH + ratchet step
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PrimitivesSessionBuild)->Unit(benchmark::kMicrosecond);

// A group message's symmetric work: seed, HKDF of 48 bytes (extract and two
// expand blocks), next chain key, AES-CBC.
void GroupSymmetric(Raw& raw, bool encrypt, std::uint8_t* buffer) {
  std::uint8_t key[32] = {1}, out[32], scratch[256] = {2};
  raw.Hmac(key, scratch, 1, out);
  raw.Hmac(key, out, 32, out);
  raw.Hmac(out, scratch, 13, scratch + 64);
  raw.Hmac(out, scratch, 45, scratch + 64);
  raw.Hmac(key, scratch, 1, out);
  if (encrypt) {
    raw.Aes(true, key, key, kPlaintext.data(), 200, buffer);
  } else {
    raw.Aes(false, key, key, buffer, 208, scratch);
  }
}

void BM_PrimitivesGroupEncrypt(benchmark::State& state) {
  Raw raw;
  std::uint8_t buffer[256], pk[32], sk[64], sig[64];
  crypto_sign_ed25519_keypair(pk, sk);
  for (auto _ : state) {
    GroupSymmetric(raw, true, buffer);
    crypto_sign_ed25519_detached(sig, nullptr, buffer, 220, sk);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_PrimitivesGroupEncrypt)->Unit(benchmark::kMicrosecond);

void BM_PrimitivesGroupDecrypt(benchmark::State& state) {
  Raw raw;
  std::uint8_t buffer[256] = {}, pk[32], sk[64], sig[64];
  GroupSymmetric(raw, true, buffer);  // a ciphertext to decrypt, left in `buffer`
  crypto_sign_ed25519_keypair(pk, sk);
  crypto_sign_ed25519_detached(sig, nullptr, buffer, 220, sk);
  for (auto _ : state) {
    int rc = crypto_sign_ed25519_verify_detached(sig, buffer, 220, pk);
    GroupSymmetric(raw, false, buffer);
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_PrimitivesGroupDecrypt)->Unit(benchmark::kMicrosecond);

// ---- the session layer ----

struct Established {
  Party alice{"alice", 1, std::nullopt, true};
  Party bob{"bob", 2, std::nullopt, true};
  Ctx ctx = Ctx::Background();

  Established() {
    (void)session::Builder(*alice.store, bob.address).ProcessBundle(ctx, bob.BundleWith(100));
    // One message each way, so that neither side sends prekey messages.
    auto first = AliceCipher().Encrypt(ctx, kPlaintext);
    (void)BobCipher().DecryptMessageReturnKey(ctx, *first->AsPreKeySignalMessage());
    auto reply = BobCipher().Encrypt(ctx, kPlaintext);
    (void)AliceCipher().DecryptAndGetKey(ctx, *reply->AsSignalMessage());
  }
  session::Cipher AliceCipher() { return session::Cipher(session::Builder(*alice.store, bob.address)); }
  session::Cipher BobCipher() { return session::Cipher(session::Builder(*bob.store, alice.address)); }
};

void BM_SessionEncryptDecrypt(benchmark::State& state) {
  Established s;
  for (auto _ : state) {
    auto sent = s.AliceCipher().Encrypt(s.ctx, kPlaintext);
    auto wire = protocol::NewSignalMessageFromBytes(sent->Serialize());
    auto got = s.BobCipher().DecryptAndGetKey(s.ctx, *wire);
    if (!got) state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_SessionEncryptDecrypt);

void BM_SessionBuild(benchmark::State& state) {
  Party alice{"alice", 1, std::nullopt, true};
  Party bob{"bob", 2, std::nullopt, true};
  prekey::Bundle bundle = bob.BundleWith(100);
  Ctx ctx = Ctx::Background();
  for (auto _ : state) {
    // A fresh record each time: building over an archive would measure copies.
    state.PauseTiming();
    (void)alice.store->DeleteSession(ctx, bob.address);
    state.ResumeTiming();
    Error err = session::Builder(*alice.store, bob.address).ProcessBundle(ctx, bundle);
    if (err) state.SkipWithError(err.Text().c_str());
  }
}
BENCHMARK(BM_SessionBuild)->Unit(benchmark::kMicrosecond);

struct Group {
  Party alice{"alice", 1, std::nullopt, true};
  Party bob{"bob", 2, std::nullopt, true};
  protocol::SenderKeyName name{"120363@g.us", alice.address};
  Ctx ctx = Ctx::Background();
  Group() {
    auto dist = groups::SessionBuilder(*alice.store).Create(ctx, name);
    (void)groups::SessionBuilder(*bob.store).Process(ctx, name, *dist);
  }
};

void BM_GroupEncrypt(benchmark::State& state) {
  Group g;
  for (auto _ : state) {
    auto m = groups::GroupCipher(g.name, *g.alice.store).Encrypt(g.ctx, kPlaintext);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_GroupEncrypt)->Unit(benchmark::kMicrosecond);

void BM_GroupDecrypt(benchmark::State& state) {
  Group g;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = groups::GroupCipher(g.name, *g.alice.store).Encrypt(g.ctx, kPlaintext);
    Bytes wire = m->SignedSerialize();
    state.ResumeTiming();
    auto parsed = protocol::NewSenderKeyMessageFromBytes(wire);
    auto got = groups::GroupCipher(g.name, *g.bob.store).Decrypt(g.ctx, *parsed);
    if (!got) state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_GroupDecrypt)->Unit(benchmark::kMicrosecond);

// Prints each operation as a ratio to its primitives after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // CPU time: the machine is shared, and waiting for a core is not cost.
      if (!run.error_occurred) {
        seconds_[run.benchmark_name()] = run.GetAdjustedCPUTime() / UnitScale(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    Ratio("encrypt+decrypt, 200 bytes", "BM_SessionEncryptDecrypt", "BM_PrimitivesEncryptDecrypt");
    Ratio("  (against AES-CBC both ways + 2 MACs only)", "BM_SessionEncryptDecrypt",
          "BM_PrimitivesCbcAndMac");
    Ratio("session build from a bundle", "BM_SessionBuild", "BM_PrimitivesSessionBuild");
    Ratio("group encrypt, 200 bytes", "BM_GroupEncrypt", "BM_PrimitivesGroupEncrypt");
    Ratio("group decrypt, 200 bytes", "BM_GroupDecrypt", "BM_PrimitivesGroupDecrypt");
  }

 private:
  static double UnitScale(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e9;
      case benchmark::kMicrosecond: return 1e6;
      case benchmark::kMillisecond: return 1e3;
      default: return 1;
    }
  }
  void Ratio(const char* what, const std::string& ours, const std::string& bare) {
    if (!seconds_.count(ours) || !seconds_.count(bare)) return;
    std::printf("%-46s %8.1f us (primitives %8.1f us): %.2fx\n", what, seconds_[ours] * 1e6,
                seconds_[bare] * 1e6, seconds_[ours] / seconds_[bare]);
  }
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace rw::signal

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  rw::signal::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
