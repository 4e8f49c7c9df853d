// Stanza codec throughput against a plain copy of the same bytes, plus the heap
// allocations each encode or decode makes (counted by the replaced global
// operator new below).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/binary/decoder.h"
#include "client/binary/encoder.h"

namespace {
// Process-wide count that only goes up: each benchmark reads it before and after its loop and
// reports the difference. Relaxed increments are enough because no other data is ordered by it.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, so a zero-size request asks
  // for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// Every delete form must use free, since the replaced new takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using rw::Bytes;
using rw::client::JID;
using rw::client::binary::Node;
using rw::client::binary::Nodes;

JID DeviceJID(std::string user, std::uint16_t device) {
  JID jid = rw::client::NewJID(user, rw::client::kPhoneServer);
  jid.device = device;
  return jid;
}

// A group message fanned out to 200 devices, each with a 200-byte ciphertext.
Node LargeStanza() {
  Nodes participants;
  participants.reserve(200);
  for (int i = 0; i < 200; ++i) {
    Bytes ciphertext(200);
    for (std::size_t k = 0; k < ciphertext.size(); ++k) {
      // The cast keeps the low eight bits: k = 10 and i = 3 give 313, stored as 57.
      ciphertext[k] = static_cast<std::uint8_t>(k * 31 + i);
    }
    // Every third device, from i = 0, gets "pkmsg": 67 of the 200, the other 133 get "msg".
    Node enc{"enc", {{"v", "2"}, {"type", i % 3 == 0 ? "pkmsg" : "msg"}}, std::move(ciphertext)};
    // Each entry has its own user number, while device ids cycle from 1 to 4: i = 5 gives user
    // 491234560005, device 2.
    participants.push_back(Node{"to",
                                {{"jid", DeviceJID(std::to_string(491234560000 + i), 1 + i % 4)}},
                                Nodes{std::move(enc)}});
  }
  return Node{"message",
              {{"id", "3EB0A9F1C2D4E5F60718"},
               {"type", "text"},
               {"to", rw::client::NewJID("120363041234567890", rw::client::kGroupChatServer)}},
              Nodes{Node{"participants", {}, std::move(participants)}}};
}

Node SmallStanza() {
  return Node{"iq",
              {{"id", "48213.55017-12"}, {"type", "get"}, {"xmlns", "w:p"},
               {"to", rw::client::kServerAddress}},
              Nodes{Node{"ping", {}, {}}}};
}

void Report(benchmark::State& state, std::size_t bytes, std::uint64_t allocations) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // An average over the run: 3000 allocations in 1000 iterations show as 3.
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void Encode(benchmark::State& state, const Node& node) {
  // Marshalled once for its size before the counter is read, so this allocation stays out of the
  // result.
  const std::size_t size = rw::client::binary::Marshal(node).size();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    Bytes out = rw::client::binary::Marshal(node);
    benchmark::DoNotOptimize(out.data());
  }
  // The difference is taken before Report's body runs, so what Report allocates for its counters
  // is not included.
  Report(state, size, g_allocations.load() - before);
}

void Decode(benchmark::State& state, const Node& node) {
  const Bytes frame = rw::client::binary::Marshal(node);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    // The result is destroyed at the end of each iteration, so the time covers freeing the decoded
    // tree too.
    auto decoded = rw::client::binary::UnmarshalFrame(frame);
    if (!decoded.has_value()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  Report(state, frame.size(), g_allocations.load() - before);
}

// The reference: copying the encoded bytes into a fresh buffer.
void Copy(benchmark::State& state, const Node& node) {
  const Bytes frame = rw::client::binary::Marshal(node);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    // Allocated inside the loop so that the reference also pays for an output buffer per
    // operation.
    Bytes copy(frame.size());
    std::memcpy(copy.data(), frame.data(), frame.size());
    benchmark::DoNotOptimize(copy.data());
  }
  Report(state, frame.size(), g_allocations.load() - before);
}

// The temporary stanza lives until Encode returns and is built before the timed loop, so its
// construction is neither timed nor counted.
void BM_EncodeLarge(benchmark::State& state) { Encode(state, LargeStanza()); }
void BM_DecodeLarge(benchmark::State& state) { Decode(state, LargeStanza()); }
void BM_CopyLarge(benchmark::State& state) { Copy(state, LargeStanza()); }
void BM_EncodeSmallIQ(benchmark::State& state) { Encode(state, SmallStanza()); }
void BM_DecodeSmallIQ(benchmark::State& state) { Decode(state, SmallStanza()); }
void BM_CopySmallIQ(benchmark::State& state) { Copy(state, SmallStanza()); }

BENCHMARK(BM_EncodeLarge);
BENCHMARK(BM_DecodeLarge);
BENCHMARK(BM_CopyLarge);
BENCHMARK(BM_EncodeSmallIQ);
BENCHMARK(BM_DecodeSmallIQ);
BENCHMARK(BM_CopySmallIQ);

}  // namespace

BENCHMARK_MAIN();
