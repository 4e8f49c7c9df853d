// Complete login handshakes against the simulated service on loopback, and the
// same handshake's crypto alone, against the X25519 and signature operations
// it performs, all measured in one run. The summary at the end gives the
// ratios, which survive a noisy machine better than the raw figures.
//
// Per handshake the client makes one key pair (a base-point X25519), three
// X25519 agreements and two signature verifications (intermediate and leaf
// certificates); the service makes one key pair and three agreements (its
// certificate chain is signed once and reused).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "client/core/handshake.h"
#include "client/core/client_payload.h"
#include "client/proto/wa6.pb.h"
#include "client/socket/frame_socket.h"
#include "client/socket/noise_handshake.h"
#include "client/util/keys.h"
#include "signal/ecc/curve.h"
#include "testing/fakeservice/cert_chain.h"
#include "testing/fakeservice/fake_service.h"

namespace rw::client {
namespace {

fakeservice::FakeService& Service() {
  static std::unique_ptr<fakeservice::FakeService> service = [] {
    fakeservice::FakeService::Options options;
    // Sessions are not kept: each ends when its client closes.
    options.on_session = [](std::shared_ptr<fakeservice::Session>) -> awaitable<void> {
      co_return;
    };
    return std::move(fakeservice::FakeService::Start(std::move(options)).value());
  }();
  return *service;
}

void BM_HandshakeLoopback(benchmark::State& state) {
  fakeservice::FakeService& service = Service();
  HandshakeConfig config;
  config.noise_key = keys::NewKeyPair();
  config.payload = LoginPayload(123, 7);
  config.noise_certificate_authority = service.RootKey();
  asio::io_context ioc;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (auto _ : state) {
          socket::FrameSocket::Options options;
          options.url = service.URL();
          auto fs = socket::FrameSocket::New(ex, options);
          auto ns = co_await ConnectNoise(Ctx::Background(), fs, config);
          if (!ns) {
            state.SkipWithError(ns.error().Text().c_str());
            break;
          }
          (*ns)->Stop(true, false);
        }
        ioc.stop();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeLoopback)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Both sides of the handshake in memory: the same state machine, messages and
// certificate check as on the wire, without sockets or threads.
void BM_HandshakeCrypto(benchmark::State& state) {
  fakeservice::CertAuthority ca;
  keys::KeyPair server_static = keys::NewKeyPair();
  keys::KeyPair noise_key = keys::NewKeyPair();
  auto now = std::chrono::system_clock::now();
  Bytes chain = ca.Chain(server_static.pub, fakeservice::ChainFault::kNone,
                         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                        now.time_since_epoch())
                                                        .count()));
  std::string payload = LoginPayload(123, 7).SerializeAsString();
  for (auto _ : state) {
    socket::NoiseHandshake client, server;
    client.Start(AsBytes(socket::kNoiseStartPattern), socket::kWAConnHeader);
    server.Start(AsBytes(socket::kNoiseStartPattern), socket::kWAConnHeader);
    keys::KeyPair ce = keys::NewKeyPair();
    client.Authenticate(ce.pub);
    server.Authenticate(ce.pub);
    keys::KeyPair se = keys::NewKeyPair();
    server.Authenticate(se.pub);
    (void)server.MixSharedSecretIntoKey(se.priv, ce.pub);
    Bytes enc_static = server.Encrypt(server_static.pub).value();
    (void)server.MixSharedSecretIntoKey(server_static.priv, ce.pub);
    Bytes enc_chain = server.Encrypt(chain).value();

    client.Authenticate(se.pub);
    (void)client.MixSharedSecretIntoKey(ce.priv, se.pub);
    Bytes got_static = client.Decrypt(enc_static).value();
    (void)client.MixSharedSecretIntoKey(ce.priv, got_static);
    Bytes got_chain = client.Decrypt(enc_chain).value();
    if (Error err = VerifyCertChain(got_chain, got_static, ca.root.pub, now)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    Bytes enc_key = client.Encrypt(noise_key.pub).value();
    (void)client.MixSharedSecretIntoKey(noise_key.priv, se.pub);
    Bytes enc_payload = client.Encrypt(AsBytes(payload)).value();

    Bytes got_key = server.Decrypt(enc_key).value();
    (void)server.MixSharedSecretIntoKey(se.priv, got_key);
    benchmark::DoNotOptimize(server.Decrypt(enc_payload).value());
    benchmark::DoNotOptimize(client.FinishKeys().value());
    benchmark::DoNotOptimize(server.FinishKeys().value());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeCrypto)->Unit(benchmark::kMicrosecond);

// The primitives, as the handshake calls them.
void BM_KeyPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(keys::NewKeyPair());
}
BENCHMARK(BM_KeyPair)->Unit(benchmark::kMicrosecond);

void BM_X25519Mix(benchmark::State& state) {
  keys::KeyPair a = keys::NewKeyPair(), b = keys::NewKeyPair();
  socket::NoiseHandshake nh;
  nh.Start(AsBytes(socket::kNoiseStartPattern), socket::kWAConnHeader);
  for (auto _ : state) benchmark::DoNotOptimize(nh.MixSharedSecretIntoKey(a.priv, b.pub));
}
BENCHMARK(BM_X25519Mix)->Unit(benchmark::kMicrosecond);

// The bare agreement, without the EVP key objects and the HKDF that the
// handshake's mix adds around it.
void BM_X25519Bare(benchmark::State& state) {
  keys::KeyPair a = keys::NewKeyPair(), b = keys::NewKeyPair();
  unsigned char out[32];
  for (auto _ : state) {
    if (crypto_scalarmult(out, a.priv.data(), b.pub.data()) != 0) state.SkipWithError("x25519");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_X25519Bare)->Unit(benchmark::kMicrosecond);

void BM_VerifySignature(benchmark::State& state) {
  keys::KeyPair signer = keys::NewKeyPair();
  Bytes details(60, 0x42);  // about the size of a certificate's details
  auto sig = signal::ecc::CalculateSignature(signal::ecc::DjbECPrivateKey(signer.priv), details);
  signal::ecc::DjbECPublicKey pub(signer.pub);
  for (auto _ : state) benchmark::DoNotOptimize(signal::ecc::VerifySignature(pub, details, sig));
}
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration for the summary.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      std::string name = run.benchmark_name();
      times_[name.substr(0, name.find('/'))] = seconds * 1e6;
    }
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace rw::client

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rw::client::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const auto& t = recorder.times();
  auto get = [&](const char* name) {
    auto it = t.find(name);
    return it == t.end() ? 0.0 : it->second;
  };
  double loopback = get("BM_HandshakeLoopback"), crypto = get("BM_HandshakeCrypto");
  double keygen = get("BM_KeyPair"), mix = get("BM_X25519Mix"), verify = get("BM_VerifySignature");
  double bare = get("BM_X25519Bare");
  if (loopback > 0 && keygen > 0 && mix > 0 && verify > 0) {
    double client_ops = keygen + 3 * mix + 2 * verify;
    double all_ops = client_ops + keygen + 3 * mix;
    std::printf("\nhandshakes per second on loopback: %.0f\n", 1e6 / loopback);
    std::printf("client primitives (1 key pair + 3 X25519 + 2 verifications): %.1f us\n",
                client_ops);
    std::printf("both sides' primitives (+ 1 key pair + 3 X25519): %.1f us\n", all_ops);
    std::printf("loopback handshake / both sides' primitives: %.2f\n", loopback / all_ops);
    if (bare > 0) {
      // Key pairs counted as one bare agreement each (a base-point multiple).
      double bare_ops = 8 * bare + 2 * verify;
      std::printf("both sides' bare primitives (8 X25519 + 2 verifications): %.1f us\n", bare_ops);
      std::printf("loopback handshake / bare primitives: %.2f\n", loopback / bare_ops);
    }
    if (crypto > 0) {
      std::printf("in-memory handshake / both sides' primitives: %.2f\n", crypto / all_ops);
      std::printf("loopback handshake / in-memory handshake: %.2f\n", loopback / crypto);
    }
  }
  benchmark::Shutdown();
  return 0;
}
