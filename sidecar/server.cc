#include "sidecar/server.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/read.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <latch>
#include <memory>

#include "sidecar/descriptors.h"
#include "sidecar/ipc_frame.h"
#include "sidecar/metrics_server.h"
#include "sidecar/service.h"
#include "sidecar/stats.h"

namespace rw::sidecar {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// How long the output may take to drain at exit.
constexpr auto kFlushLimit = 10s;

// Standard input as a pipe, socket or terminal: read through the reactor, so
// that closing it ends a pending read at once.
class ReactorInput final : public InputStream {
 public:
  ReactorInput(asio::any_io_executor ex, int fd) : stream_(ex, fd) {}
  ~ReactorInput() override {
    // The descriptor belongs to the process; hand it back instead of closing it.
    if (stream_.is_open()) (void)stream_.release();
  }

  awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    if (closed_) co_return Unexpected(kErrInputClosed);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseAwaitable);
    if (closed_ || ec == asio::error::operation_aborted) co_return Unexpected(kErrInputClosed);
    if (ec == asio::error::eof) co_return Unexpected(kErrEOF);
    if (ec) co_return Unexpected(Errorf("read /dev/stdin: {}", ec.message()));
    co_return n;
  }

  void Close() override {
    closed_ = true;
    boost::system::error_code ec;
    stream_.close(ec);
  }

 private:
  asio::posix::stream_descriptor stream_;
  bool closed_ = false;
};

// Standard input as a regular file (which the reactor cannot watch): plain
// reads, which never wait for long on a file.
class FileInput final : public InputStream {
 public:
  explicit FileInput(int fd) : fd_(fd) {}
  awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (closed_) co_return Unexpected(kErrInputClosed);
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) co_return static_cast<std::size_t>(n);
      if (n == 0) co_return Unexpected(kErrEOF);
      if (errno != EINTR) co_return Unexpected(Errorf("read /dev/stdin: {}", std::strerror(errno)));
    }
  }
  void Close() override {
    if (!closed_) ::close(fd_);
    closed_ = true;
  }

 private:
  int fd_;
  bool closed_ = false;
};

void PrintDiagnostic(std::string_view prefix, const Error& err) {
  std::string line = fmt::format("{} {}\n", prefix, err.Text());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

json::value ResponseFrame(const std::string& id, const MethodResult& r) {
  json::object frame;
  frame.reserve(5);
  frame.emplace("kind", "response");
  frame.emplace("id", id);
  frame.emplace("ok", !r.err);
  if (r.result) frame.emplace("result", *r.result);
  if (r.err) frame.emplace("error", r.err.Text());
  return frame;
}

awaitable<bool> WriteEvent(FrameWriter& writer, std::int64_t bot_id, json::value event, Delivery delivery) {
  json::object frame{{"kind", "event"}, {"botId", bot_id}, {"event", std::move(event)}};
  Error err;
  if (delivery == Delivery::kWritten) {
    // A failed write has its line on standard error from the writer already.
    err = co_await writer.WriteFlushed(frame, FrameKind::kEvent);
    if (err && !err.Is(kErrOutputClosed)) co_return false;
  } else {
    err = co_await writer.Write(frame, FrameKind::kEvent);
  }
  if (err) PrintDiagnostic("failed to write event frame:", err);
  co_return !err;
}

json::value Refusal(const std::string& id, std::string_view error) {
  return json::object{{"kind", "response"}, {"id", id}, {"ok", false}, {"error", error}};
}

// The state shared by the reader loop and its workers.
struct Server {
  asio::any_io_executor ex;
  Ctx root;
  FrameWriter& writer;
  InputStream& input;
  RequestHandler handler;
  std::size_t& in_flight;
  bool shutdown_requested = false;

  awaitable<void> Worker(RequestFrame frame) {
    MethodResult result;
    try {
      result = co_await handler(frame.method, frame.bot_id, std::move(frame.params));
    } catch (const std::exception& e) {
      // A fault in a method still gets its one answer.
      result = MethodResult{std::nullopt, Errorf("internal error in {}: {}", frame.method, e.what())};
    }
    if (Error err = co_await writer.Write(ResponseFrame(frame.id, result), FrameKind::kResponse)) {
      PrintDiagnostic("failed to write response frame:", err);
    }
    if (frame.method == "shutdown" && !shutdown_requested) {
      shutdown_requested = true;
      input.Close();
    }
  }

  awaitable<Error> Loop() {
    FrameReader reader(input);
    for (;;) {
      auto frame = co_await reader.ReadFrame();
      if (!frame) {
        if (IsStreamClosed(frame.error())) co_return Error();
        co_return frame.error();
      }
      if (frame->kind != "request" || frame->id.empty() || frame->method.empty()) {
        (void)co_await writer.Write(Refusal(frame->id, "invalid request frame"), FrameKind::kResponse);
        continue;
      }
      if (root.Err()) co_return Error();
      if (in_flight >= kMaxInFlight) {
        (void)co_await writer.Write(Refusal(frame->id, "sidecar backpressure limit reached"),
                                    FrameKind::kResponse);
        continue;
      }
      ++in_flight;
      asio::co_spawn(ex, Worker(std::move(*frame)), [this](std::exception_ptr e) {
        --in_flight;
        if (e) PrintDiagnostic("worker failed:", Error::New("unexpected exception"));
      });
      if (shutdown_requested) co_return Error();
    }
  }

  // Waits for running workers; the service shutdown has cancelled their
  // contexts, so this is short unless a method ignores cancellation.
  awaitable<void> Drain() {
    asio::steady_timer timer(ex);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         in_flight > 0 && std::chrono::steady_clock::now() < deadline;) {
      timer.expires_after(5ms);
      co_await timer.async_wait(kUseAwaitable);
    }
  }
};

// Listens on the configured address and serves the service's figures there.
Result<std::shared_ptr<MetricsServer>> StartMetrics(asio::any_io_executor ex, const Options& options,
                                                    Service& service) {
  auto address = ParseListenAddress(options.metrics_listen, options.metrics_listen_any);
  if (!address) return Unexpected(address.error());
  auto server = MetricsServer::Listen(ex, *address, [&service] {
    std::vector<BotStats> bots = service.BotFigures(Ctx::Background());
    return RenderPrometheus(service.ProcessFigures(), bots);
  });
  if (!server) return server;
  // The one line that says where, so that a port chosen by the system (0) can be found.
  std::string host = address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
  std::string line = fmt::format("metrics endpoint listening on http://{}:{}/metrics\n", host, (*server)->port());
  std::fwrite(line.data(), 1, line.size(), stderr);
  asio::co_spawn(ex, MetricsServer::Run(*server), asio::detached);
  return server;
}

}  // namespace

std::unique_ptr<InputStream> OpenInput(asio::any_io_executor ex, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return std::make_unique<FileInput>(fd);
  return std::make_unique<ReactorInput>(std::move(ex), fd);
}

awaitable<Error> ServeRequests(Ctx root, InputStream& input, FrameWriter& writer,
                               RequestHandler handler, std::function<awaitable<void>()> on_loop_end,
                               std::size_t* in_flight) {
  // GCC 12 miscompiles a co_await inside a braced initializer (it destroys the
  // other members' temporaries twice), so the executor is fetched first.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::size_t own_count = 0;
  Server server{ex, root, writer, input, std::move(handler), in_flight ? *in_flight : own_count};
  Error err = co_await server.Loop();
  if (on_loop_end) co_await on_loop_end();
  co_await server.Drain();
  co_return err;
}

namespace {

// The pool's work is bulk work (first prekey batches, snapshots, checkpoints,
// media); the io thread answers the host and carries every bot. On a machine
// with few cores, busy pool threads would take the cores from it and every
// bot's stanzas and the host's requests would wait, so they run at a lower
// priority (Linux keeps a nice value per thread).
void LowerPoolPriority(asio::thread_pool& pool, int threads) {
  constexpr int kPoolNice = 10;
  // Every job waits for the others, so each thread takes exactly one. The
  // latch lives on the heap: a thread may still be inside its wait when this
  // function has returned.
  auto arrived = std::make_shared<std::latch>(threads + 1);
  for (int i = 0; i < threads; ++i) {
    asio::post(pool, [arrived] {
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kPoolNice);
      arrived->arrive_and_wait();
    });
  }
  arrived->arrive_and_wait();
}

}  // namespace

Error RunServer(const Options& options, int input_fd, int output_fd) {
  const std::uint64_t descriptor_limit = RaiseDescriptorLimit();
  asio::io_context io(1);
  constexpr int kPoolThreads = 2;
  asio::thread_pool pool(kPoolThreads);
  LowerPoolPriority(pool, kPoolThreads);
  Ctx root = Ctx::Background().WithCancel();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([root](const boost::system::error_code& ec, int) {
    if (!ec) root.Cancel();
  });

  FrameWriter writer(io.get_executor(), OpenOutput(io.get_executor(), output_fd));
  auto writer_done = std::make_shared<ParkedWaiter>(io.get_executor());
  asio::co_spawn(io, writer.Run(), [&](std::exception_ptr e) {
    writer_done->Wake();
    if (e) PrintDiagnostic("sidecar output failed:", Error::New("unexpected exception"));
  });
  EventSink emit = [&writer](std::int64_t bot_id, json::value event, Delivery delivery) {
    return WriteEvent(writer, bot_id, std::move(event), delivery);
  };

  std::unique_ptr<InputStream> input = OpenInput(io.get_executor(), input_fd);
  std::size_t in_flight = 0;

  Error result;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        ServiceConfig config{
            .database_path = options.database,
            .client = options.client,
            .log = options.log_level ? StderrLogger("sidecar", *options.log_level) : NoopLogger(),
            .host_gauges = [&] { return HostGauges{in_flight, writer.queued()}; }};
        config.client.handshake_slots =
            std::make_shared<AsyncSemaphore>(io.get_executor(), options.capacity.max_handshakes);
        auto created = Service::Create(root, std::move(config), emit, pool);
        if (!created) {
          result = created.error();
          co_return;
        }
        Service* service = created->get();
        const std::uint64_t bots = std::max(options.capacity.expected_bots, service->BoundBots());
        if (std::string warning = DescriptorLimitWarning(bots, descriptor_limit); !warning.empty()) {
          warning += '\n';
          std::fwrite(warning.data(), 1, warning.size(), stderr);
        }
        std::shared_ptr<MetricsServer> metrics;
        if (!options.metrics_listen.empty()) {
          auto listened = StartMetrics(io.get_executor(), options, *service);
          if (!listened) {
            (void)co_await service->Shutdown();
            result = Errorf("metrics endpoint: {}", listened.error());
            co_return;
          }
          metrics = std::move(*listened);
        }
        // Named first: GCC 12 destroys a lambda temporary inside a co_await
        // twice, which would drop a reference it does not own.
        RequestHandler handle = [service](std::string method, std::int64_t bot_id,
                                          std::optional<json::value> params) {
          return service->Handle(std::move(method), bot_id, std::move(params));
        };
        std::function<awaitable<void>()> stop = [service, metrics]() -> awaitable<void> {
          if (metrics) metrics->Close();
          (void)co_await service->Shutdown();
        };
        result = co_await ServeRequests(root, *input, writer, std::move(handle), std::move(stop), &in_flight);
      },
      [&](std::exception_ptr e) {
        if (e) result = Error::New("server loop failed with an unexpected exception");
        signals.cancel();
        // What is queued still goes out; a host that no longer reads gets
        // kFlushLimit before the process gives up on it.
        writer.Close();
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
              (void)co_await Park(Ctx::Background().WithTimeout(kFlushLimit), writer_done);
              io.stop();
            },
            [](std::exception_ptr) {});  // Park does not throw
      });
  io.run();
  pool.join();
  return result;
}

}  // namespace rw::sidecar
