// Media encryption against the primitives it performs, measured in the same
// run so that the ratios survive a noisy machine:
//   - encrypt (for upload) of a 10 MB blob: AES-256-CBC, HMAC-SHA256 over the
//     ciphertext, SHA-256 of the plaintext and of the blob;
//   - check and decrypt (after download): SHA-256 of the blob, HMAC-SHA256,
//     AES-256-CBC decryption, SHA-256 of the plaintext;
// each against bare AES-256-CBC + HMAC-SHA256 + SHA-256 over the same bytes
// (the bound named in the goal) and against that plus the second SHA-256 pass
// that the scheme needs (the true bound). Also a whole upload and download of
// 10 MB over HTTPS on loopback against the simulated media host.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "client/media/media.h"
#include "client/media/media_crypto.h"
#include "client/socket/http_client.h"
#include "testing/fakeservice/media_host.h"

namespace rw::client::media {
namespace {

// Measures media encryption, decryption and a full transfer on one fixed 10 MB buffer, next to the
// same buffer run through plain OpenSSL calls. The benchmarks share the plaintext and the key, and
// those for the bare primitives each own a Raw with reusable contexts. Recorder prints the usual
// console table and also keeps the seconds per iteration by benchmark name. After all runs, main
// reads those times back and turns them into speeds and ratios, leaving out a summary line if a
// time it needs is absent.
constexpr std::size_t kSize = 10'000'000;

// Filled once, on the first call. Each byte keeps the low 8 bits of the sum, so the 256-byte
// pattern shifts by one every 4096 bytes: index 0 gives 0 and index 4096 gives 1.
const Bytes& Plain() {
  static const Bytes plain = [] {
    Bytes b(kSize);
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    return b;
  }();
  return plain;
}
// AES-256 needs exactly 32 bytes. Raw uses this as cipher key and HMAC key, and its first 16 bytes
// as the IV; the media benchmarks pass it as the media key.
const Bytes kKey(32, 0x11);

// ---- bare primitives, one full pass each, algorithms fetched once ----

class Raw {
 public:
  Raw() {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    hmac_ = EVP_MAC_CTX_new(mac);
    // The context holds its own reference to the algorithm, so this one can be dropped at once.
    EVP_MAC_free(mac);
    aes_ = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    sha_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    cipher_ = EVP_CIPHER_CTX_new();
    md_ = EVP_MD_CTX_new();
  }
  ~Raw() {
    EVP_MAC_CTX_free(hmac_);
    EVP_CIPHER_CTX_free(cipher_);
    EVP_CIPHER_free(aes_);
    EVP_MD_CTX_free(md_);
    EVP_MD_free(sha_);
  }
  // n must be a multiple of 16 and fit in an int. With padding off, the update call writes all n
  // bytes, in both directions, and no final call is needed to flush a last block.
  void Cbc(bool encrypt, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    int len = 0;
    EVP_CipherInit_ex(cipher_, aes_, nullptr, kKey.data(), kKey.data(), encrypt ? 1 : 0);
    // Set after the init, since OpenSSL expects the context to be set up before padding is
    // changed.
    EVP_CIPHER_CTX_set_padding(cipher_, 0);
    EVP_CipherUpdate(cipher_, out, &len, in, static_cast<int>(n));
  }
  void Hmac(const std::uint8_t* data, std::size_t n, std::uint8_t* out) {
    // A writable array because the parameter constructor takes a non-const char pointer; the
    // length 0 passed below makes it measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    std::size_t len = 0;
    EVP_MAC_init(hmac_, kKey.data(), kKey.size(), params);
    EVP_MAC_update(hmac_, data, n);
    EVP_MAC_final(hmac_, out, &len, 32);
  }
  void Sha(const std::uint8_t* data, std::size_t n, std::uint8_t* out) {
    unsigned int len = 0;
    EVP_DigestInit_ex(md_, sha_, nullptr);
    EVP_DigestUpdate(md_, data, n);
    EVP_DigestFinal_ex(md_, out, &len);
  }

 private:
  EVP_MAC_CTX* hmac_;
  EVP_CIPHER* aes_;
  EVP_MD* sha_;
  EVP_CIPHER_CTX* cipher_;
  EVP_MD_CTX* md_;
};

// Rounds down to whole AES blocks for Cbc. 10,000,000 is 625,000 blocks of 16, so nothing is cut
// off now, but a size that is not a multiple of 16 would be.
constexpr std::size_t kBlocks = kSize - kSize % 16;

void BM_BareEncryptPrimitives(benchmark::State& state) {
  Raw raw;
  Bytes out(kBlocks);
  std::uint8_t tag[32];
  for (auto _ : state) {
    raw.Cbc(true, Plain().data(), out.data(), kBlocks);
    // The HMAC runs over the ciphertext just written, so it has to follow Cbc. The hash then
    // overwrites tag, as neither value is used.
    raw.Hmac(out.data(), kBlocks, tag);
    raw.Sha(Plain().data(), kBlocks, tag);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_BareEncryptPrimitives)->Unit(benchmark::kMillisecond);

void BM_BareDecryptPrimitives(benchmark::State& state) {
  Raw raw;
  Bytes ct(kBlocks);
  // The ciphertext is made once, outside the timed loop.
  raw.Cbc(true, Plain().data(), ct.data(), kBlocks);
  Bytes out(kBlocks);
  std::uint8_t tag[32];
  for (auto _ : state) {
    raw.Hmac(ct.data(), kBlocks, tag);
    raw.Cbc(false, ct.data(), out.data(), kBlocks);
    raw.Sha(out.data(), kBlocks, tag);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_BareDecryptPrimitives)->Unit(benchmark::kMillisecond);

// One extra hash pass, whose time main adds to the bare totals to get the second ratio.
void BM_BareSHA256(benchmark::State& state) {
  Raw raw;
  std::uint8_t tag[32];
  for (auto _ : state) raw.Sha(Plain().data(), kSize, tag);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_BareSHA256)->Unit(benchmark::kMillisecond);

// ---- the media code ----

void BM_MediaEncrypt(benchmark::State& state) {
  for (auto _ : state) {
    Result<EncryptedMedia> sealed = EncryptMedia(Plain(), kKey, MediaType::kVideo);
    benchmark::DoNotOptimize(sealed->blob.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_MediaEncrypt)->Unit(benchmark::kMillisecond);

void BM_MediaDecrypt(benchmark::State& state) {
  const EncryptedMedia sealed = *EncryptMedia(Plain(), kKey, MediaType::kVideo);
  Bytes blob(sealed.blob.size());
  for (auto _ : state) {
    state.PauseTiming();
    // Size and bytes are both restored with the clock stopped, so each call gets the full sealed
    // blob whatever the last one did to its buffer.
    blob.resize(sealed.blob.size());
    std::memcpy(blob.data(), sealed.blob.data(), blob.size());
    state.ResumeTiming();
    Error err =
        DecryptMedia(blob, kKey, MediaType::kVideo, sealed.file_enc_sha256, sealed.file_sha256);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_MediaDecrypt)->Unit(benchmark::kMillisecond);

// ---- a whole transfer on loopback ----

void BM_LoopbackUploadDownload(benchmark::State& state) {
  Result<std::unique_ptr<fakeservice::MediaHost>> host = fakeservice::MediaHost::Start();
  if (!host) {
    state.SkipWithError(host.error().Text().c_str());
    return;
  }
  asio::io_context ioc;
  asio::thread_pool pool(1);
  socket::HTTPClient settings;
  // Points the client at the host's own CA file for its HTTPS connections.
  settings.ca_file = (*host)->ca_file();
  socket::HTTPTransport http(ioc.get_executor(), settings);
  MediaConn conn;
  conn.auth = (*host)->auth();
  conn.hosts = {{(*host)->host()}};
  MediaClient client;
  client.http = &http;
  client.pool = &pool;
  client.origin = "https://web.example";
  for (auto _ : state) {
    // Stays false if the upload or download fails, or if the coroutine throws, because the
    // completion handler below drops the exception.
    bool ok = false;
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          Result<UploadResponse> up =
              co_await Upload(Ctx::Background(), conn, Plain(), MediaType::kVideo, client);
          if (!up) co_return;
          DownloadableMedia what;
          what.direct_path = up->direct_path;
          what.media_key = up->media_key;
          what.file_enc_sha256 = up->file_enc_sha256;
          what.file_sha256 = up->file_sha256;
          what.file_length = up->file_length;
          what.type = MediaType::kVideo;
          Result<Bytes> down = co_await Download(Ctx::Background(), conn, what, client);
          ok = down && down->size() == kSize;
        },
        [](std::exception_ptr) {});
    // run() leaves the context stopped when its work is done, and without a restart the next
    // iteration's run() would return at once. The coroutine captures locals by reference, which
    // holds because run() returns only after it has finished.
    ioc.restart();
    ioc.run();
    if (!ok) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_LoopbackUploadDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Skips aggregate rows such as mean or median, and avoids dividing by zero iterations.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      std::string name = run.benchmark_name();
      // Cuts option suffixes, so "BM_LoopbackUploadDownload/real_time" is stored as
      // "BM_LoopbackUploadDownload". A name without a slash is kept whole, and a repeated run
      // replaces the earlier time.
      times_[name.substr(0, name.find('/'))] =
          run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }
  // Returns 0 for a benchmark that has no recorded time, for instance one excluded by a filter;
  // main tests for that.
  double Get(const char* name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace rw::client::media

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rw::client::media::Recorder r;
  benchmark::RunSpecifiedBenchmarks(&r);
  // The 10.0 is kSize in megabytes and must change with it, as must the "10 MB" in the texts.
  auto mbps = [](double seconds) { return seconds > 0 ? 10.0 / seconds : 0.0; };
  const double enc = r.Get("BM_MediaEncrypt"), dec = r.Get("BM_MediaDecrypt");
  const double bare_enc = r.Get("BM_BareEncryptPrimitives"),
               bare_dec = r.Get("BM_BareDecryptPrimitives");
  const double sha = r.Get("BM_BareSHA256"), loop = r.Get("BM_LoopbackUploadDownload");
  // The ratios divide bare time by media time, so 1.00 means no overhead. With 25 ms for the media
  // code, 20 ms bare and 5 ms for the extra hash, they are 0.80 and 1.00.
  if (enc > 0 && bare_enc > 0 && sha > 0) {
    std::printf(
        "\nencrypt 10 MB: %.0f MB/s; bare AES-CBC+HMAC+SHA-256: %.0f MB/s; ratio %.2f;"
        " with the second SHA-256 the scheme needs: ratio %.2f\n",
        mbps(enc), mbps(bare_enc), bare_enc / enc, (bare_enc + sha) / enc);
  }
  if (dec > 0 && bare_dec > 0 && sha > 0) {
    std::printf(
        "decrypt+verify 10 MB: %.0f MB/s; bare AES-CBC+HMAC+SHA-256: %.0f MB/s; ratio %.2f;"
        " with the second SHA-256 the scheme needs: ratio %.2f\n",
        mbps(dec), mbps(bare_dec), bare_dec / dec, (bare_dec + sha) / dec);
  }
  if (loop > 0) {
    // One iteration moves the data twice, so the speed is doubled, as an average over both
    // directions: 0.1 s prints 100 ms and 200 MB/s.
    std::printf("loopback upload + download of 10 MB over HTTPS: %.0f ms (%.0f MB/s each way)\n",
                loop * 1e3, 2 * mbps(loop));
  }
  benchmark::Shutdown();
  return 0;
}
