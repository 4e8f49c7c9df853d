// Noise transport throughput over a loopback WebSocket, against bare
// AES-256-GCM of the same bytes measured in the same run.
//
//   BM_GCMSeal / BM_GCMOpen      one seal or open of a frame-sized buffer
//   BM_NoiseSend                 NoiseSocket::SendFrame: seal, frame, deflate, write
//   BM_NoiseReceive              read, inflate, reassemble, open, hand to the handler
//
// The peer is an in-process Beast WebSocket server (per-message deflate on) on
// its own thread: it discards what it reads, and on request sends a batch of
// frames sealed with the client's read key.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <ctime>
#include <random>
#include <thread>

#include "client/socket/frame_socket.h"
#include "client/socket/noise_socket.h"
#include "client/util/gcmutil.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using rw::Bytes;
using rw::Ctx;
using namespace rw::client;

constexpr int kBatch = 64;

Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

const Bytes kWriteKey = RandomBytes(32, 1);  // client → server
const Bytes kReadKey = RandomBytes(32, 2);   // server → client

// The server: one connection; "go <size>" (a plain frame after decryption is
// not needed: the command travels sealed like everything else) makes it send
// kBatch sealed frames of that size.
class Peer {
 public:
  explicit Peer(bool compress) : compress_(compress), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      asio::co_spawn(io_, Serve(), [](std::exception_ptr) {});
      io_.run();
    });
  }
  ~Peer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Serve() {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(socket));
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    deflate.compLevel = 1;
    deflate.memLevel = 8;
    ws.set_option(deflate);
    ws.read_message_max(1 << 24);
    ws.binary(true);
    ws.auto_fragment(false);
    ws.compress(compress_);
    co_await ws.async_accept(asio::use_awaitable);
    auto read_key = gcmutil::Prepare(kWriteKey).value();
    auto write_key = gcmutil::Prepare(kReadKey).value();
    std::uint32_t read_counter = 0, write_counter = 0;
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, rw::kUseAwaitable);
      if (ec) co_return;
      auto data = buffer.data();
      rw::ByteView msg(static_cast<const std::uint8_t*>(data.data()), data.size());
      if (first) {
        msg = msg.subspan(4);
        first = false;
      }
      // Each client message is one frame; only the small ones are commands.
      rw::ByteView frame = msg.subspan(3);
      auto iv = socket::NonceFromCounter(read_counter++);
      if (frame.size() < 64) {
        auto plain = read_key.Open(iv, frame, {}).value();
        std::size_t size = std::stoul(std::string(rw::AsString(plain)));
        Bytes payload = RandomBytes(size, 3);
        for (int i = 0; i < kBatch; ++i) {
          Bytes out{static_cast<std::uint8_t>((size + 16) >> 16),
                    static_cast<std::uint8_t>((size + 16) >> 8),
                    static_cast<std::uint8_t>(size + 16)};
          auto wiv = socket::NonceFromCounter(write_counter++);
          (void)write_key.SealAppend(wiv, payload, {}, out);
          co_await ws.async_write(asio::buffer(out), asio::use_awaitable);
        }
      }
      buffer.consume(buffer.size());
    }
  }

  bool compress_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

struct Client {
  asio::io_context io;
  std::shared_ptr<socket::NoiseSocket> ns;
  std::atomic<int> received{0};

  Client(int port, bool compress) {
    socket::FrameSocket::Options options;
    options.url = "ws://127.0.0.1:" + std::to_string(port) + "/ws/chat";
    options.compress_outgoing = compress;
    auto fs = socket::FrameSocket::New(io.get_executor(), options);
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (rw::Error err = co_await fs->Connect(Ctx::Background())) {
            fprintf(stderr, "connect: %s\n", err.Text().c_str());
            std::abort();
          }
          ns = socket::NoiseSocket::New(fs, kWriteKey, kReadKey, nullptr).value();
          done = true;
        },
        [](std::exception_ptr) {});
    while (!done) io.run_one();
  }
  ~Client() { ns->Stop(true, false); io.run_for(std::chrono::milliseconds(50)); }

  void SendBatch(const Bytes& frame) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kBatch; ++i) {
            if (rw::Error err = co_await ns->SendFrame(Ctx::Background(), frame)) std::abort();
          }
          done = true;
        },
        [](std::exception_ptr) {});
    while (!done) io.run_one();
  }

  // Asks for a batch and pulls it, as the client's receive loop does.
  void ReceiveBatch(std::size_t size) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (rw::Error err = co_await ns->SendFrame(Ctx::Background(),
                                                     rw::ToBytes(std::to_string(size)))) {
            std::abort();
          }
          for (int i = 0; i < kBatch; ++i) {
            rw::Result<Bytes> frame = co_await ns->ReceiveFrame(Ctx::Background());
            if (!frame) std::abort();
            ++received;
          }
          done = true;
        },
        [](std::exception_ptr) {});
    while (!done) io.run_one();
  }
};

void BM_GCMSeal(benchmark::State& state) {
  auto gcm = gcmutil::Prepare(kWriteKey).value();
  Bytes plain = RandomBytes(state.range(0), 4);
  std::uint32_t counter = 0;
  for (auto _ : state) {
    auto sealed = gcm.Seal(socket::NonceFromCounter(counter++), plain, {});
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_GCMOpen(benchmark::State& state) {
  auto gcm = gcmutil::Prepare(kWriteKey).value();
  Bytes plain = RandomBytes(state.range(0), 4);
  auto iv = socket::NonceFromCounter(0);
  Bytes sealed = gcm.Seal(iv, plain, {}).value();
  for (auto _ : state) {
    auto opened = gcm.Open(iv, sealed, {});
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

double ThreadCPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// range(0): frame size; range(1): 1 = deflate on (both ends), 0 = off. The
// "client_cpu" counter is bytes per second of this thread's CPU time, which
// leaves out the in-process peer.
void BM_NoiseSend(benchmark::State& state) {
  Peer peer(state.range(1) != 0);
  Client client(peer.port(), state.range(1) != 0);
  Bytes frame = RandomBytes(state.range(0), 5);
  double cpu = 0;
  for (auto _ : state) {
    double start = ThreadCPUSeconds();
    client.SendBatch(frame);
    cpu += ThreadCPUSeconds() - start;
  }
  double bytes = static_cast<double>(state.iterations()) * kBatch * state.range(0);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["client_cpu"] = benchmark::Counter(bytes / cpu, benchmark::Counter::kDefaults,
                                                    benchmark::Counter::kIs1024);
}

void BM_NoiseReceive(benchmark::State& state) {
  Peer peer(state.range(1) != 0);
  Client client(peer.port(), state.range(1) != 0);
  double cpu = 0;
  for (auto _ : state) {
    double start = ThreadCPUSeconds();
    client.ReceiveBatch(state.range(0));
    cpu += ThreadCPUSeconds() - start;
  }
  double bytes = static_cast<double>(state.iterations()) * kBatch * state.range(0);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["client_cpu"] = benchmark::Counter(bytes / cpu, benchmark::Counter::kDefaults,
                                                    benchmark::Counter::kIs1024);
}

BENCHMARK(BM_GCMSeal)->Arg(1024)->Arg(65536);
BENCHMARK(BM_GCMOpen)->Arg(1024)->Arg(65536);
BENCHMARK(BM_NoiseSend)->ArgsProduct({{1024, 65536}, {1, 0}})->UseRealTime();
BENCHMARK(BM_NoiseReceive)->ArgsProduct({{1024, 65536}, {1, 0}})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
