// Signing, verification and agreement against the bare primitives they are built
// on, measured in the same run; the ratios survive a noisy machine. Also the
// stored-form round trip of a session record with a full skipped-key store.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "signal/ecc/curve.h"
#include "signal/ecc/djb_ec_key.h"
#include "signal/kdf/hkdf.h"
#include "signal/keys/chain_key.h"
#include "signal/state/record/session_record.h"

namespace rw::signal {
namespace {

// Times Curve25519 signing, verification, key agreement, ratchet steps and record storage, some of
// them beside the same primitive called directly. Each benchmark makes its keys before its timed
// loop, so key generation stays out of the figures. The library runs the registered functions and
// hands their results to RatioReporter, which keeps seconds per operation by benchmark name. Once
// all have run, its Finalize looks up pairs of names and prints how much time the wrapper adds
// over the primitive. main initialises libsodium before anything is run.
const Bytes kMessage(100, 0x5A);  // about the size of a signed prekey message

ecc::ECKeyPair Pair() { return ecc::GenerateKeyPair().value(); }

void BM_CalculateSignature(benchmark::State& state) {
  ecc::ECKeyPair pair = Pair();
  for (auto _ : state) benchmark::DoNotOptimize(ecc::CalculateSignature(*pair.PrivateKey(), kMessage));
}
BENCHMARK(BM_CalculateSignature);

void BM_SodiumSign(benchmark::State& state) {
  unsigned char pk[32], sk[64], sig[64];
  crypto_sign_ed25519_keypair(pk, sk);
  for (auto _ : state) {
    crypto_sign_ed25519_detached(sig, nullptr, kMessage.data(), kMessage.size(), sk);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_SodiumSign);

void BM_VerifySignature(benchmark::State& state) {
  ecc::ECKeyPair pair = Pair();
  ecc::Signature sig = ecc::CalculateSignature(*pair.PrivateKey(), kMessage);
  for (auto _ : state) {
    bool ok = ecc::VerifySignature(pair.PublicKey(), kMessage, sig);
    // SkipWithError ends the loop and marks the run as failed, so RatioReporter leaves it out and
    // prints no verify ratio, rather than one based on failed checks.
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifySignature);

void BM_SodiumVerify(benchmark::State& state) {
  unsigned char pk[32], sk[64], sig[64];
  crypto_sign_ed25519_keypair(pk, sk);
  crypto_sign_ed25519_detached(sig, nullptr, kMessage.data(), kMessage.size(), sk);
  for (auto _ : state) {
    int rc = crypto_sign_ed25519_verify_detached(sig, kMessage.data(), kMessage.size(), pk);
    if (rc != 0) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_SodiumVerify);

void BM_CalculateSharedSecret(benchmark::State& state) {
  ecc::ECKeyPair ours = Pair(), theirs = Pair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kdf::CalculateSharedSecret(theirs.PublicKey(), *ours.PrivateKey()));
  }
}
BENCHMARK(BM_CalculateSharedSecret);

// The bare OpenSSL X25519 derivation with both key objects made up front.
void BM_OpenSSLX25519(benchmark::State& state) {
  ecc::ECKeyPair ours = Pair(), theirs = Pair();
  // OpenSSL copies the 32 raw bytes into its own key object, so the buffers behind data() need to
  // last only for this call.
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                ours.PrivateKey()->PrivateKey().data(), 32);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                              theirs.PublicKey().PublicKey().data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  EVP_PKEY_derive_init(ctx);
  // The final 0 turns off validation of the peer key, which leaves the derivation alone to be
  // timed.
  EVP_PKEY_derive_set_peer_ex(ctx, pub, 0);
  unsigned char out[32];
  for (auto _ : state) {
    // len is both input and output: it gives the room in out and comes back as the bytes written,
    // so it is set again before each derivation.
    std::size_t len = sizeof out;
    EVP_PKEY_derive(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
}
BENCHMARK(BM_OpenSSLX25519);

// A second reference for the table only: the printed agreement ratio is taken against
// BM_OpenSSLX25519.
void BM_SodiumX25519(benchmark::State& state) {
  ecc::ECKeyPair ours = Pair(), theirs = Pair();
  unsigned char out[32];
  for (auto _ : state) {
    int rc = crypto_scalarmult_curve25519(out, ours.PrivateKey()->PrivateKey().data(),
                                          theirs.PublicKey().PublicKey().data());
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SodiumX25519);

// The share of verification spent outside the primitive.
void BM_MontgomeryToEdwards(benchmark::State& state) {
  ecc::ECKeyPair pair = Pair();
  for (auto _ : state) benchmark::DoNotOptimize(ecc::MontgomeryToEdwards(pair.PublicKey().PublicKey()));
}
BENCHMARK(BM_MontgomeryToEdwards);

// One symmetric ratchet step per message: message keys, then the next chain key.
void BM_ChainKeyStep(benchmark::State& state) {
  keys::ChainKey ck(keys::ChainKey::KeyBytes{4}, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ck.MessageKeys());
    // The message keys are taken from the current chain key before it is replaced. The chain moves
    // on in every iteration, so no two rounds work on the same chain key.
    ck = ck.NextKey();
  }
}
BENCHMARK(BM_ChainKeyStep);

void BM_HmacSha256(benchmark::State& state) {
  keys::ChainKey::KeyBytes key{4};
  const std::uint8_t seed = 1;
  for (auto _ : state) benchmark::DoNotOptimize(kdf::HmacSha256(key, ByteView(&seed, 1)));
}
BENCHMARK(BM_HmacSha256);

// Builds a session whose one receiver chain holds kMaxMessageKeys sets of message keys. They are
// filed under theirs.PublicKey(), the same key the receiver chain is added with.
record::Session FullRecord() {
  ecc::ECKeyPair ours = Pair(), theirs = Pair();
  record::State s;
  s.SetLocalIdentityPublic(identity::Key(ours.PublicKey()));
  s.SetRemoteIdentityPublic(identity::Key(theirs.PublicKey()));
  s.SetRootKey(keys::RootKey(keys::RootKey::KeyBytes{1}));
  s.SetSenderBaseKey(ours.PublicKey());
  s.SetSenderChain(ours, keys::ChainKey(keys::ChainKey::KeyBytes{2}, 0));
  s.AddReceiverChain(theirs.PublicKey(), keys::ChainKey(keys::ChainKey::KeyBytes{3}, 0));
  // A separate chain serves only to produce distinct message keys; the chain key stored in the
  // receiver chain stays at index 0.
  keys::ChainKey ck(keys::ChainKey::KeyBytes{4}, 0);
  for (std::size_t i = 0; i < record::kMaxMessageKeys; ++i) {
    s.SetMessageKeys(theirs.PublicKey(), ck.MessageKeys());
    ck = ck.NextKey();
  }
  s.SetSessionVersion(3);
  return record::Session::FromStored(s, {});
}

void BM_SessionRecordRoundTrip(benchmark::State& state) {
  record::Session session = FullRecord();
  // Declared outside the loop because the size of the last serialised record is needed afterwards,
  // for the counter and the bytes per second.
  std::size_t bytes = 0;
  for (auto _ : state) {
    Bytes stored = session.Serialize();
    bytes = stored.size();
    auto back = record::NewSessionFromBytes(stored);
    if (!back) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(back);
  }
  state.counters["record_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SessionRecordRoundTrip)->Unit(benchmark::kMicrosecond);

// Prints each operation per second and as a ratio to its primitive after the
// usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Called by the library as results come in. A repeated name overwrites its earlier entry, so the
  // last run counts.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // CPU time: the machine is shared, and waiting for a core is not cost.
      if (!run.error_occurred) {
        // The adjusted time is per iteration in the run's own unit. A round trip of 500
        // microseconds is stored as 500 / 1e6 = 0.0005 seconds, which Finalize prints as 2000 per
        // second.
        seconds_[run.benchmark_name()] = run.GetAdjustedCPUTime() / UnitScale(run.time_unit);
      }
    }
    // The base class still prints the usual table; without this call only the ratio lines would
    // appear.
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    Ratio("sign", "BM_CalculateSignature", "BM_SodiumSign");
    Ratio("verify", "BM_VerifySignature", "BM_SodiumVerify");
    Ratio("agreement", "BM_CalculateSharedSecret", "BM_OpenSSLX25519");
    // The lookup is guarded because operator[] would insert a zero for a missing name, and the
    // rate would become a division by zero.
    if (seconds_.count("BM_SessionRecordRoundTrip")) {
      std::printf("record serialise+parse (2000 skipped keys): %.0f per second\n",
                  1 / seconds_["BM_SessionRecordRoundTrip"]);
    }
  }

 private:
  // How many of the given unit make one second; the default covers runs already reported in
  // seconds.
  static double UnitScale(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e9;
      case benchmark::kMicrosecond: return 1e6;
      case benchmark::kMillisecond: return 1e3;
      default: return 1;
    }
  }
  void Ratio(const char* what, const std::string& ours, const std::string& bare) {
    // Either name can be absent, when a command-line filter left the benchmark out or its run
    // failed; the line is then dropped.
    if (!seconds_.count(ours) || !seconds_.count(bare)) return;
    // Rates are the inverse of the stored seconds, while the ratio divides the times themselves:
    // 60 microseconds against 50 prints 1.20x, and above 1 means slower than the primitive.
    std::printf("%-9s %9.0f/s (bare primitive %9.0f/s): %.2fx the primitive's time\n", what,
                1 / seconds_[ours], 1 / seconds_[bare], seconds_[ours] / seconds_[bare]);
  }
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace rw::signal

int main(int argc, char** argv) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  // A main of its own is needed to pass this reporter in; it must outlive the run, since the
  // seconds gathered there are read in Finalize.
  rw::signal::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
