// Decoding and storing a history-sync record of 5 MB (decompressed) with
// 10,000 message secrets and 1,000 phone-number-LID pairs, through the
// client's DownloadHistorySync (inline payload, stored synchronously), against
// the work it cannot avoid, measured in the same run so that the ratio
// survives a noisy machine:
//   BM_DownloadHistorySync   inflate, parse, read the pairs and secrets out of
//                            the record, store them; counter `ratio` = its CPU
//                            time / the floor's, both timed in each iteration.
//   the floor                zlib inflate into a buffer of the known size,
//                            protobuf parse (and freeing the record), and the
//                            same store writes with the rows prepared beforehand.
// The store is opened as the sidecar opens it (WAL, synchronous NORMAL), and
// emptied of what an iteration wrote before the next (not timed).

#include <benchmark/benchmark.h>
#include <time.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/account/history_sync_nodes.h"
#include "client/account/protocol_messages.h"
#include "client/client.h"
#include "client/proto/e2e.pb.h"
#include "client/store/device.h"
#include "client/store/sqlstore/db.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

// CPU time of the calling thread, which runs the client here (no io thread).
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kConversations = 1'000;
constexpr int kMessagesEach = 10;
constexpr int kPairs = 1'000;

HistorySyncRecord MakeRecord() {
  HistorySyncRecord record;
  record.set_synctype(HistorySyncRecord::RECENT);
  for (int i = 0; i < kPairs; ++i) {
    auto* pair = record.add_phonenumbertolidmappings();
    pair->set_pnjid(std::to_string(5550000000 + i) + "@s.whatsapp.net");
    pair->set_lidjid(std::to_string(8880000000 + i) + "@lid");
  }
  for (int c = 0; c < kConversations; ++c) {
    auto* conversation = record.add_conversations();
    conversation->set_id(std::to_string(8880000000 + c) + "@lid");
    for (int m = 0; m < kMessagesEach; ++m) {
      auto* web = conversation->add_messages()->mutable_message();
      web->mutable_key()->set_remotejid(conversation->id());
      web->mutable_key()->set_id("H" + std::to_string(c) + "-" + std::to_string(m));
      web->set_messagetimestamp(1700000000 + m);
      // ~480 bytes of text per message: 10,000 of them make the 5 MB.
      web->mutable_message()->set_conversation(std::string(480, static_cast<char>('a' + m)));
      web->set_messagesecret(std::string(32, static_cast<char>(c + m)));
    }
  }
  return record;
}

std::string Compress(const std::string& plain) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 6) != Z_OK) {
    std::abort();
  }
  out.resize(size);
  return out;
}

void BM_DownloadHistorySync(benchmark::State& state) {
  testing::ClientRig rig{{.sidecar_database = true,
                          .lid = "777000:7@lid",
                          .client = {.connect = false},
                          .io_thread = false}};
  std::shared_ptr<Client> client = rig.client();
  store::Device& device = *rig.device();

  const HistorySyncRecord record = MakeRecord();
  const std::string plain = record.SerializeAsString();
  const std::string blob = Compress(plain);
  WAWebProtobufsE2E::HistorySyncNotification notice;
  notice.set_initialhistbootstrapinlinepayload(blob);
  // The rows the floor writes, read out of the record once.
  const std::vector<store::LIDMapping> pairs = HistoryLIDPairs(record, nullptr);
  const ConversationSecrets secrets =
      ReadConversationSecrets(record, device.id->ToNonAD(), [](const JID&) { return JID{}; });
  if (secrets.secrets.size() != kConversations * kMessagesEach) std::abort();

  auto empty_store = [&] {
    for (const char* sql : {"DELETE FROM quillwork_message_secrets", "DELETE FROM quillwork_lid_map"}) {
      if (rig.db()->Exec(sql)) std::abort();
    }
  };
  double client_s = 0, floor_s = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    empty_store();
    double start = ThreadSeconds();
    auto stored = rig.Await([&]() -> awaitable<bool> {
      auto result = co_await client->protocol_messages().DownloadHistorySync(Ctx::Background(),
                                                                             notice, true);
      co_return result.has_value();
    });
    double end = ThreadSeconds();
    if (!stored) std::abort();
    client_s += end - start;

    empty_store();
    start = ThreadSeconds();
    {
      std::string inflated(plain.size(), '\0');
      uLongf size = inflated.size();
      if (uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                     reinterpret_cast<const Bytef*>(blob.data()), blob.size()) != Z_OK) {
        std::abort();
      }
      // Parsed and freed: the client frees its record too.
      HistorySyncRecord parsed;
      if (!parsed.ParseFromArray(inflated.data(), static_cast<int>(size))) std::abort();
      benchmark::DoNotOptimize(parsed);
    }
    if (device.lids->PutManyLIDMappings(Ctx::Background(), pairs)) std::abort();
    if (device.msg_secrets->PutMessageSecrets(Ctx::Background(), secrets.secrets)) std::abort();
    end = ThreadSeconds();
    floor_s += end - start;
    ++n;
  }
  state.counters["ratio"] = client_s / floor_s;
  state.counters["client_ms"] = 1e3 * client_s / static_cast<double>(n);
  state.counters["floor_ms"] = 1e3 * floor_s / static_cast<double>(n);
  state.counters["plain_MB"] = static_cast<double>(plain.size()) / 1e6;
  rig.Close();
}
BENCHMARK(BM_DownloadHistorySync)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace rw::client

BENCHMARK_MAIN();
