// The Noise transport over a real WebSocket peer that seals and opens frames
// with Python's AES-GCM (the cryptography package), independent of ours.

#include "client/socket/noise_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/socket/peers.h"

namespace rw::client::socket {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::PeerProcess;
using testing::RunAsync;

// The ASSERT macros of GoogleTest use a plain return, which a coroutine may not contain. This one
// records the failure and leaves only the coroutine it stands in.
#define CO_ASSERT_TRUE(cond)                        \
  if (!(cond)) {                                    \
    ADD_FAILURE() << "assertion failed: " << #cond; \
    co_return;                                      \
  }

// Suspends the coroutine rather than the thread, so the socket's own work on the same executor
// goes on meanwhile.
awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUseAwaitable);
}

// Polls up to 500 times with 10 ms between, so it gives up after roughly 5 s. The condition is
// evaluated once more at the end, and that value is the result.
awaitable<bool> Eventually(std::function<bool()> cond) {
  for (int i = 0; i < 500 && !cond(); ++i) co_await Sleep(10ms);
  co_return cond();
}

class NoiseSocketTest : public ::testing::Test {
 protected:
  // Derives the keys from fixed inputs, so that Open can repeat the same steps and arrive at the
  // keys the peer was given on its command line.
  void SetUp() override {
    NoiseHandshake hs;
    hs.Start(AsBytes(kNoiseStartPattern), Bytes{'W', 'A', 6, 3});
    ASSERT_FALSE(hs.MixIntoKey(AsBytes("a shared secret")));
    keys_ = hs.FinishKeys().value();
    // The peer writes with our read key and reads with our write key.
    auto peer = PeerProcess::Start(
        {testing::PythonPath(), testing::PeersDir() + "/ws_peer.py", "--lifetime", "60",
         "--noise", HexEncode(keys_.read_key), HexEncode(keys_.write_key)},
        true);
    ASSERT_TRUE(peer.has_value()) << peer.error().Text();
    peer_ = std::move(*peer);
  }
  // Dropping the peer runs its destructor, which ends the process and reaps it before the next
  // test starts its own.
  void TearDown() override { peer_.reset(); }

  // Connects and finishes a handshake state that derives keys_ again.
  awaitable<std::shared_ptr<NoiseSocket>> Open(DisconnectHandler on_disconnect,
                                               std::shared_ptr<Logger> log = nullptr) {
    auto ex = co_await asio::this_coro::executor;
    FrameSocket::Options options;
    options.url = "ws://127.0.0.1:" + std::to_string(peer_->port()) + "/ws/chat";
    auto fs = FrameSocket::New(ex, options, log);
    Error err = co_await fs->Connect(Ctx::Background());
    EXPECT_FALSE(err) << err.Text();
    // A failed connect is recorded above and reaches the test as a null socket, which callers
    // check before they go on.
    if (err) co_return nullptr;
    // Must repeat the inputs of SetUp exactly: another pattern, header or secret would give keys
    // that the peer does not have.
    NoiseHandshake hs;
    hs.Start(AsBytes(kNoiseStartPattern), Bytes{'W', 'A', 6, 3});
    EXPECT_FALSE(hs.MixIntoKey(AsBytes("a shared secret")));
    Result<std::shared_ptr<NoiseSocket>> ns =
        hs.Finish(fs, std::move(on_disconnect));
    EXPECT_TRUE(ns.has_value());
    co_return ns ? *ns : nullptr;
  }

  TransportKeys keys_;
  std::unique_ptr<PeerProcess> peer_;
};

// Pulls every frame into `got` until the socket closes.
awaitable<void> Drain(std::shared_ptr<NoiseSocket> ns, std::vector<std::string>& got) {
  for (;;) {
    Result<Bytes> frame = co_await ns->ReceiveFrame(Ctx::Background());
    // Any error ends the loop, including the one that follows Stop. A frame that does not open
    // never gets here, since ReceiveFrame skips it and goes on waiting.
    if (!frame) co_return;
    got.emplace_back(AsString(*frame));
  }
}

TEST_F(NoiseSocketTest, FramesFlowInOrderAndABadFrameIsDropped) {
  RunAsync([&]() -> awaitable<void> {
    std::vector<std::string> got;
    auto log = std::make_shared<CaptureLogger>();
    auto ns = co_await Open(nullptr, log);
    CO_ASSERT_TRUE(ns != nullptr);
    // Runs beside the test body and writes to its local vector by reference. Its copy of the
    // shared pointer keeps the socket alive until the loop ends.
    asio::co_spawn(co_await asio::this_coro::executor, Drain(ns, got), [](std::exception_ptr) {});
    for (const char* text : {"echo:one", "echo:two", "echo:three"}) {
      Error err = co_await ns->SendFrame(Ctx::Background(), ToBytes(text));
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_TRUE(co_await Eventually([&] { return got.size() == 3; }));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));

    // The peer sends a frame that does not open, then a good one sealed with
    // the next nonce: only the good one arrives and the connection stays up.
    EXPECT_FALSE(co_await ns->SendFrame(Ctx::Background(), ToBytes("garbage")));
    // Only one more entry may appear for two frames sent by the peer. The good one was sealed with
    // the following nonce, so it opens only if the failed frame advanced the read counter.
    EXPECT_TRUE(co_await Eventually([&] { return got.size() == 4; }));
    EXPECT_EQ(got.back(), "after-garbage");
    EXPECT_FALSE(co_await ns->SendFrame(Ctx::Background(), ToBytes("echo:four")));
    EXPECT_TRUE(co_await Eventually([&] { return got.size() == 5; }));
    EXPECT_EQ(got.back(), "four");
    EXPECT_TRUE(ns->IsConnected());
    int failed = 0;
    for (const std::string& line : log->Lines()) {
      // The comparison adds 1 for a matching line and 0 otherwise, so the check below demands
      // exactly one failure in the log.
      failed += line == "Failed to decrypt frame: message authentication failed";
    }
    EXPECT_EQ(failed, 1);

    // A caller whose context has ended sends nothing.
    Ctx cancelled = Ctx::Background().WithCancel();
    cancelled.Cancel();
    EXPECT_TRUE((co_await ns->SendFrame(cancelled, ToBytes("echo:no"))).Is(ErrCanceled()));
    // SendFrame looks at the context before it takes a nonce. The cancelled call therefore left no
    // gap in the counter, and this frame still opens at the peer.
    EXPECT_FALSE(co_await ns->SendFrame(Ctx::Background(), ToBytes("echo:five")));
    EXPECT_TRUE(co_await Eventually([&] { return got.size() == 6; }));
    EXPECT_EQ(got.back(), "five");
    // After this, ReceiveFrame gives Drain an error instead of a frame, so the vector is not
    // touched once this body has returned.
    ns->Stop(true, false);
  });
}

// Many sends started at once still put nonces on the wire in order.
TEST_F(NoiseSocketTest, ConcurrentSendsKeepNoncesInOrder) {
  RunAsync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> got;
    auto ns = co_await Open(nullptr);
    CO_ASSERT_TRUE(ns != nullptr);
    asio::co_spawn(ex, Drain(ns, got), [](std::exception_ptr) {});
    // A plain int is enough, because RunAsync runs all these coroutines on one thread.
    int done = 0;
    for (int i = 0; i < 50; ++i) {
      asio::co_spawn(
          ex,
          [ns, i, &done]() -> awaitable<void> {
            // Payloads grow from 5 bytes for i = 0 to 4905 for i = 49, so frames of very different
            // sizes compete for the wire. One sent out of nonce order would not open at the other
            // end.
            Error err = co_await ns->SendFrame(Ctx::Background(),
                                               ToBytes("echo:" + std::string(i * 100, 'x')));
            EXPECT_FALSE(err) << err.Text();
            ++done;
          },
          [](std::exception_ptr) {});
    }
    EXPECT_TRUE(co_await Eventually([&] { return got.size() == 50; }));
    EXPECT_EQ(done, 50);
    ns->Stop(true, false);
  });
}

// A counter that has used up the 32-bit nonce space would repeat a nonce
// under the same key: the socket closes instead, in either direction.
TEST_F(NoiseSocketTest, AnExhaustedNonceCounterClosesTheConnection) {
  constexpr std::uint64_t kEnd = std::uint64_t{1} << 32;
  RunAsync([&]() -> awaitable<void> {
    auto ns = co_await Open(nullptr);
    CO_ASSERT_TRUE(ns != nullptr);
    // 2^32 is the first value SendFrame refuses. It does so before sealing, so nothing goes out
    // under a repeated nonce.
    ns->SetCountersForTest(kEnd, 0);
    EXPECT_TRUE((co_await ns->SendFrame(Ctx::Background(), ToBytes("echo:x"))).Is(kErrNonceExhausted));
    EXPECT_TRUE(co_await Eventually([&] { return !ns->IsConnected(); }));
  });
  RunAsync([&]() -> awaitable<void> {
    auto ns = co_await Open(nullptr);
    CO_ASSERT_TRUE(ns != nullptr);
    ns->SetCountersForTest(0, kEnd);
    // The read counter is checked only after a frame has arrived, so the peer is first made to
    // send one.
    EXPECT_FALSE(co_await ns->SendFrame(Ctx::Background(), ToBytes("echo:x")));
    // The timeout turns a missing reply into a failed check instead of a test that hangs.
    Result<Bytes> frame = co_await ns->ReceiveFrame(Ctx::Background().WithTimeout(5s));
    CO_ASSERT_TRUE(!frame.has_value());
    EXPECT_TRUE(frame.error().Is(kErrNonceExhausted)) << frame.error().Text();
    EXPECT_TRUE(co_await Eventually([&] { return !ns->IsConnected(); }));
  });
}

TEST_F(NoiseSocketTest, DisconnectAndStop) {
  struct Case {
    const char* name;
    bool peer_closes;
    bool close_socket, keep_handler;
    // How often the handler has to run. Stop without keep_handler detaches it before closing,
    // hence 0; with keep_handler the local close still reports once, with remote false.
    int want_calls;
  };
  const Case cases[] = {
      {"peer closes", true, false, false, 1},
      {"stop and close", false, true, false, 0},
      {"stop, close and keep the handler", false, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&]() -> awaitable<void> {
      int calls = 0;
      bool remote = false;
      std::shared_ptr<NoiseSocket> seen;
      auto ns = co_await Open([&](Ctx, std::shared_ptr<NoiseSocket> s, bool r) {
        ++calls;
        // True only when the other side closed; compared with peer_closes below.
        remote = r;
        seen = s;
      });
      CO_ASSERT_TRUE(ns != nullptr);
      if (c.peer_closes) {
        EXPECT_FALSE(co_await ns->SendFrame(Ctx::Background(), ToBytes("close:1000")));
      } else {
        ns->Stop(c.close_socket, c.keep_handler);
        ns->Stop(true, true);  // a second Stop does nothing
      }
      EXPECT_TRUE(co_await Eventually([&] { return !ns->IsConnected(); }));
      // The connection can already read as closed before the handler has run. The pause gives it
      // time, and would also let an unwanted extra call show up in the count.
      co_await Sleep(50ms);
      EXPECT_EQ(calls, c.want_calls);
      if (c.want_calls == 1) {
        EXPECT_EQ(seen, ns);
        EXPECT_EQ(remote, c.peer_closes);
      }
      seen.reset();
    });
  }
}

}  // namespace
}  // namespace rw::client::socket
