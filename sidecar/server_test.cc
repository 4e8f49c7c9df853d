/*
 * Runs the request loop of ServeRequests over two real pipes and checks the frames that come back.
 * The fixture's io_context runs on a thread of its own, while the test thread plays the host: Send
 * writes request frames, Next reads and parses response frames. A stub handler answers at once,
 * returns a large value, or parks a request on a timer until the test cancels it. Timers and their
 * queue belong to the io thread, so the test reaches them by posting. When the loop ends, the
 * writer is closed and the loop's error goes into a promise.
 */
#include "sidecar/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <deque>
#include <set>
#include <future>
#include <thread>

#include "sidecar/ipc_frame.h"
#include "sidecar/service.h"

namespace rw::sidecar {
namespace {

// A server loop on pipes, run on its own thread, with a handler whose "slow"
// method waits until the test releases it.
class ServerLoopTest : public ::testing::Test {
 protected:
  // The thread starts last, so the pipes, the writer and both spawned tasks are in place before
  // any of them runs, and the set-up needs no locking.
  void SetUp() override {
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_), 0);
    // A small queue, so that a host that stops reading is felt at once.
    writer_ = std::make_unique<FrameWriter>(io_.get_executor(), OpenOutput(io_.get_executor(), out_[1]),
                                            4);
    asio::co_spawn(io_, writer_->Run(), [](std::exception_ptr) {});
    input_ = OpenInput(io_.get_executor(), in_[0]);
    // Stands in for the service: "big" returns 65,536 characters, "slow" parks first, and the
    // remaining names come straight back as the result, so a test can tell which request was
    // answered.
    RequestHandler handler = [this](std::string method, std::int64_t,
                                    std::optional<json::value>) -> awaitable<MethodResult> {
      if (method == "big") co_return MethodResult{json::value(std::string(64 * 1024, 'x')), {}};
      if (method == "slow") {
        // The timer never expires by itself; cancelling it is what ends the wait. It is shared
        // because ReleaseOne drops the queue's pointer while the parked handler still uses the
        // timer.
        auto timer = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
        waiting_.push_back(timer);
        co_await timer->async_wait(kUseAwaitable);
      }
      co_return MethodResult{json::value(method), {}};
    };
    auto release_all = [this]() -> awaitable<void> {
      for (auto& t : waiting_) t->cancel();
      co_return;
    };
    asio::co_spawn(io_, ServeRequests(Ctx::Background(), *input_, *writer_, handler, release_all),
                   [this](std::exception_ptr, Error err) {
                     writer_->Close();
                     result_.set_value(err);
                   });
    thread_ = std::thread([this] { io_.run(); });
  }

  // Closing the host's end first gives the loop its end of input, which lets io_.run() return and
  // the join finish. The output pipe must stay open until then, since workers may still be
  // answering.
  void TearDown() override {
    ::close(in_[1]);
    thread_.join();
    ::close(out_[0]);
    ::close(out_[1]);
  }

  // Puts both strings into the JSON without escaping, so they must not contain quotes or
  // backslashes.
  void Send(std::string_view id, std::string_view method) {
    std::string frame = EncodeFrame(R"({"kind":"request","id":")" + std::string(id) +
                                    R"(","method":")" + std::string(method) + R"("})");
    ASSERT_EQ(::write(in_[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }

  json::object Next() {
    std::string header = ReadExactly(4);
    std::uint32_t n = 0;
    // The length prefix is big-endian: bytes 00 00 01 02 give 258. The cast keeps a byte of 0x80
    // or more from being sign-extended over the higher bits.
    for (char c : header) n = n << 8 | static_cast<unsigned char>(c);
    return json::parse(ReadExactly(n)).as_object();
  }

  // Loops because a pipe may hand over a frame in pieces. The five seconds apply to each wait, not
  // to the whole read.
  std::string ReadExactly(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t got = 0; got < n;) {
      pollfd pfd{out_[0], POLLIN, 0};
      if (::poll(&pfd, 1, 5000) != 1) throw std::runtime_error("no frame within 5 s");
      got += static_cast<std::size_t>(::read(out_[0], out.data() + got, n - got));
    }
    return out;
  }

  // Ends the longest-parked request. At least one must be parked when the posted task runs.
  void ReleaseOne() {
    asio::post(io_, [this] {
      waiting_.front()->cancel();
      waiting_.pop_front();
    });
  }

  int in_[2];
  int out_[2];
  // Declared before the writer, the input and the timers, so that it outlives them on destruction.
  asio::io_context io_;
  std::unique_ptr<FrameWriter> writer_;
  std::unique_ptr<InputStream> input_;
  std::deque<std::shared_ptr<asio::steady_timer>> waiting_;
  std::promise<Error> result_;
  std::thread thread_;
};

TEST_F(ServerLoopTest, BackpressureBeyond64AndShutdownClosesInput) {
  // None of these 64 answers yet, so the first frame to arrive must be the refusal of the 65th
  // request.
  for (int i = 0; i < kMaxInFlight; ++i) Send("s" + std::to_string(i), "slow");
  Send("over", "fast");
  json::object refused = Next();
  EXPECT_EQ(refused.at("id"), "over");
  EXPECT_EQ(refused.at("ok"), false);
  EXPECT_EQ(refused.at("error"), "sidecar backpressure limit reached");

  ReleaseOne();
  EXPECT_EQ(Next().at("id"), "s0");
  Send("after", "fast");
  json::object accepted = Next();
  EXPECT_EQ(accepted.at("id"), "after");
  EXPECT_EQ(accepted.at("result"), "fast");

  // `shutdown` ends the loop without any further input from the host; the
  // loop-end hook then releases the rest, which still get their answers.
  Send("bye", "shutdown");
  EXPECT_EQ(Next().at("id"), "bye");
  auto done = result_.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  // s0 was answered earlier, which leaves s1 to s63: 63 successful answers, counted without
  // relying on their order.
  int answered = 0;
  for (int i = 1; i < kMaxInFlight; ++i) answered += Next().at("ok") == true;
  EXPECT_EQ(answered, kMaxInFlight - 1);
}

TEST_F(ServerLoopTest, InvalidFramesAreAnsweredAndTheLoopGoesOn) {
  // In turn: a wrong kind, an empty id, no method, and JSON that is not an object.
  for (const char* payload : {R"({"kind":"event","id":"e","method":"health"})",
                              R"({"kind":"request","id":"","method":"health"})",
                              R"({"kind":"request","id":"m"})", "null"}) {
    std::string frame = EncodeFrame(payload);
    ASSERT_EQ(::write(in_[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    json::object r = Next();
    EXPECT_EQ(r.at("error"), "invalid request frame") << payload;
    EXPECT_EQ(r.size(), 4u);  // kind, id, ok, error
  }
  Send("ok", "fast");
  EXPECT_EQ(Next().at("ok"), true);
}

// A host that stops reading fills the pipe and then the writer's queue; the
// workers wait for room, but the thread goes on running timers, and every
// frame arrives whole once the host reads again.
TEST_F(ServerLoopTest, AHostThatStopsReadingNeverStallsTheThread) {
  std::atomic<int> ticks{0};
  asio::co_spawn(
      io_,
      [&]() -> awaitable<void> {
        asio::steady_timer timer(io_);
        // 150 waits of 10 ms take at least 1.5 s, inside the 2 s pause below; asking for 100
        // leaves room for a slow machine.
        for (int i = 0; i < 150; ++i) {
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(kUseAwaitable);
          ++ticks;
        }
      },
      [](std::exception_ptr) {});
  constexpr int kBig = 20;  // 1.3 MB of answers against a 64 KiB pipe
  for (int i = 0; i < kBig; ++i) Send("big" + std::to_string(i), "big");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_GE(ticks.load(), 100) << "the io thread stalled while the host was not reading";
  // Answers may come in any order; the set shows that no id was repeated or lost.
  std::set<std::string> ids;
  for (int i = 0; i < kBig; ++i) {
    json::object frame = Next();
    EXPECT_EQ(frame.at("result").as_string().size(), 64u * 1024);
    ids.insert(std::string(frame.at("id").as_string()));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kBig));
}

}  // namespace
}  // namespace rw::sidecar
