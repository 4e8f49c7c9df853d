// The login handshake of the client against the simulated service, over a real
// loopback WebSocket: the payload the service receives, one encrypted frame
// each way, and every documented way the server's answer can be refused.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>

#include "client/core/get_client_payload.h"
#include "client/core/handshake.h"
#include "client/core/client_payload.h"
#include "client/socket/frame_socket.h"
#include "testing/fakeservice/fake_service.h"

namespace rw::client {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using fakeservice::ChainFault;
using fakeservice::FakeService;
using fakeservice::HelloFault;
using FrameChannel = asio::experimental::channel<void(boost::system::error_code, Bytes)>;

// Runs `body` on a fresh io_context on this thread, for at most `limit`.
// Returns false when it did not finish in time.
bool RunClient(std::function<awaitable<void>()> body, std::chrono::seconds limit = 20s) {
  asio::io_context ioc;
  // Set after the body returns, so it stays false when the time limit ends the run first.
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        co_await body();
        done = true;
        ioc.stop();  // the client's own tasks need not run down
      },
      [](std::exception_ptr e) {
        // An exception thrown from a completion handler leaves through run_for, so one that
        // escapes the body reaches the test instead of being lost.
        if (e) std::rethrow_exception(e);
      });
  // Returns early once the body calls stop, otherwise at the limit. Coroutines still suspended are
  // destroyed with ioc on return, while the caller's locals that they refer to are still alive.
  ioc.run_for(limit);
  return done;
}

// The service's next session, waited for without blocking the client's
// thread: the client's last handshake frame leaves through its write task.
awaitable<Result<std::shared_ptr<fakeservice::Session>>> AwaitSession(FakeService& service) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 1000 rounds of 5 ms give the service at least 5 s to finish its side of the handshake.
  for (int i = 0; i < 1000; ++i) {
    // A zero wait only polls. Blocking here would stall the single thread that also has to write
    // the client's last frame, and the session would never appear.
    auto session = service.NextSession(0ms);
    if (session) co_return session;
    timer.expires_after(5ms);
    co_await timer.async_wait(kUseAwaitable);
  }
  co_return Unexpected(fakeservice::kErrTimedOut);
}

// The next frame the session received, waited for the same way.
// Up to about 15 s: generous, because a loaded machine (sanitizers, parallel
// tests) can hold a close back for seconds.
awaitable<Result<Bytes>> AwaitFrame(fakeservice::Session& session) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 3000 rounds of up to 1 ms in Receive plus 4 ms on the timer make the 15 s.
  for (int i = 0; i < 3000; ++i) {
    Result<Bytes> frame = session.Receive(1ms);
    // A timeout means that nothing has arrived yet and the loop goes on. Any other error, such as
    // a closed session, is final and returned at once.
    if (frame || !frame.error().Is(fakeservice::kErrTimedOut)) co_return frame;
    timer.expires_after(4ms);
    co_await timer.async_wait(kUseAwaitable);
  }
  co_return Unexpected(fakeservice::kErrTimedOut);
}

// Each test gets a service and a noise key of its own. Config builds settings that trust that
// service, and the two Connect helpers run one handshake on a fresh io_context, one expecting
// success and the other failure.
class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = FakeService::Start({});
    ASSERT_TRUE(service.has_value()) << service.error().Text();
    service_ = std::move(*service);
  }

  // The socket must be made inside the running coroutine's io_context, so the executor is passed
  // in.
  std::shared_ptr<socket::FrameSocket> NewSocket(asio::any_io_executor ex) {
    socket::FrameSocket::Options options;
    options.url = service_->URL();
    options.http_headers = {{"Origin", "https://web.example"}};
    return socket::FrameSocket::New(ex, options);
  }

  HandshakeConfig Config(WAWebProtobufsWa6::ClientPayload payload) {
    HandshakeConfig config;
    config.noise_key = noise_key_;
    config.payload = std::move(payload);
    // The service signs its certificate chain under its own root, so the client has to be told to
    // trust that key; with the built-in one the handshake is refused, as a later test checks.
    config.noise_certificate_authority = service_->RootKey();
    return config;
  }

  // Connects with `config`, then checks one frame each way through the
  // session, and returns what the service received as payload.
  WAWebProtobufsWa6::ClientPayload ConnectAndExchange(HandshakeConfig config) {
    // Filled in by the coroutine through a reference. If the handshake fails it stays an empty
    // message, and the caller's comparisons fail along with the failure recorded here.
    WAWebProtobufsWa6::ClientPayload received;
    bool ok = RunClient([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto fs = NewSocket(ex);
      Ctx ctx = Ctx::Background();
      auto ns = co_await ConnectNoise(ctx, fs, config);
      if (!ns) {
        // ASSERT macros use a plain return, which a coroutine may not contain, so failures are
        // recorded by hand and followed by co_return.
        ADD_FAILURE() << ns.error().Text();
        co_return;
      }
      auto session = co_await AwaitSession(*service_);
      if (!session) {
        ADD_FAILURE() << session.error().Text();
        co_return;
      }
      received = (*session)->payload();
      // The service learned this key from the handshake, so a match shows that the configured
      // noise key was the one used.
      EXPECT_EQ((*session)->client_static(), noise_key_.pub);
      EXPECT_EQ((*session)->target(), "/ws/chat");

      // Send returns an Error, false on success. The frame is sent before the client starts to
      // receive, so it may already be waiting when ReceiveFrame is called.
      EXPECT_FALSE((*session)->Send(ToBytes("server to client")));
      // The 5 s limit lies below RunClient's 20 s, so a lost frame is reported as such and not as
      // a client that did not finish.
      auto got = co_await (*ns)->ReceiveFrame(ctx.WithTimeout(5s));
      if (!got) {
        ADD_FAILURE() << "no frame from the service: " << got.error().Text();
      } else {
        EXPECT_EQ(AsString(*got), "server to client");
      }

      Error err = co_await (*ns)->SendFrame(ctx, ToBytes("client to server"));
      EXPECT_FALSE(err) << err.Text();
      Result<Bytes> frame = co_await AwaitFrame(**session);
      if (!frame) {
        ADD_FAILURE() << frame.error().Text();
      } else {
        EXPECT_EQ(AsString(*frame), "client to server");
      }
      // Both ends must agree on keys and on the position in the stream; a mismatch would show here
      // as a frame that the service could not decrypt.
      EXPECT_EQ((*session)->undecryptable_frames(), 0);
      (*ns)->Stop(true, false);
      // The arrow reaches the shared_ptr inside the Result, so this releases the test's hold on
      // the session and does not call into the session.
      session->reset();
    });
    EXPECT_TRUE(ok) << "client did not finish";
    return received;
  }

  // Runs one handshake that must fail (under `deadline` when set) and returns
  // its error.
  Error ConnectExpectingFailure(HandshakeConfig config,
                                std::optional<std::chrono::seconds> deadline = std::nullopt) {
    // A default Error is false, so after an unexpected success the caller's check for an error
    // fails too.
    Error result;
    bool ok = RunClient([&]() -> awaitable<void> {
      auto fs = NewSocket(co_await asio::this_coro::executor);
      // With a deadline the context itself expires, which is a different end from the handshake's
      // own response timeout.
      Ctx ctx = deadline ? Ctx::Background().WithTimeout(*deadline) : Ctx::Background();
      auto ns = co_await ConnectNoise(ctx, fs, config);
      if (ns) {
        ADD_FAILURE() << "handshake succeeded";
        (*ns)->Stop(true, false);
        co_return;
      }
      // The test keeps its own reference to the socket, so it can still look at it after
      // ConnectNoise has given up.
      EXPECT_FALSE(fs->IsConnected()) << "a failed handshake leaves the socket closed";
      result = ns.error();
    });
    EXPECT_TRUE(ok) << "client did not finish";
    return result;
  }

  // Shared by Config and the check of the key that the service saw, so both must use this one
  // pair.
  keys::KeyPair noise_key_ = keys::NewKeyPair();
  std::unique_ptr<FakeService> service_;
};

TEST_F(HandshakeTest, Registration) {
  keys::KeyPair identity = keys::NewKeyPair();
  keys::PreKey signed_prekey = identity.CreateSignedPreKey(1);
  RegistrationKeys keys;
  keys.registration_id = 258;
  keys.identity_public = identity.pub;
  keys.signed_prekey_id = signed_prekey.key_id;
  keys.signed_prekey_public = signed_prekey.pub;
  keys.signed_prekey_signature = *signed_prekey.signature;
  // Without a JID the payload is built for registration, from the keys; with one, as in the Login
  // test, it is built for login.
  WAWebProtobufsWa6::ClientPayload sent = GetClientPayload(std::nullopt, keys);

  WAWebProtobufsWa6::ClientPayload got = ConnectAndExchange(Config(sent));
  // Comparing the serialised bytes covers every field at once. The checks that follow pin down the
  // values themselves, which this comparison could not do if the payload were built wrongly.
  EXPECT_EQ(got.SerializeAsString(), sent.SerializeAsString());
  const auto& d = got.devicepairingdata();
  // 258 is 0x0102, so as four big-endian bytes it is 0, 0, 1, 2. The length is given because the
  // string starts with zero bytes, at which a plain literal would end.
  EXPECT_EQ(d.eregid(), std::string("\0\0\1\2", 4));
  EXPECT_EQ(d.ekeytype(), "\x05");
  EXPECT_EQ(d.eident(), AsString(identity.pub));
  // The key id 1 takes three big-endian bytes here, not four.
  EXPECT_EQ(d.eskeyid(), std::string("\0\0\1", 3));
  EXPECT_EQ(d.eskeyval(), AsString(signed_prekey.pub));
  EXPECT_EQ(d.eskeysig(), AsString(*signed_prekey.signature));
  EXPECT_EQ(d.buildhash(), AsString(GetWAVersion().Hash()));
  WACompanionReg::DeviceProps props;
  ASSERT_TRUE(props.ParseFromString(d.deviceprops()));
  EXPECT_EQ(props.SerializeAsString(), DevicePropsTemplate().SerializeAsString());
  // An unset field also reads as false, so presence is checked as well: registration has to send
  // an explicit false for both flags.
  EXPECT_TRUE(got.has_passive() && !got.passive());
  EXPECT_TRUE(got.has_pull() && !got.pull());
  // The username and device identify an existing login, so a registration must leave them out
  // altogether.
  EXPECT_FALSE(got.has_username());
  EXPECT_FALSE(got.has_device());
  const auto& ua = got.useragent();
  EXPECT_EQ(ua.platform(), WAWebProtobufsWa6::ClientPayload::UserAgent::WEB);
  EXPECT_EQ(ua.appversion().primary(), GetWAVersion().parts[0]);
  EXPECT_EQ(ua.appversion().secondary(), GetWAVersion().parts[1]);
  EXPECT_EQ(ua.appversion().tertiary(), GetWAVersion().parts[2]);
  EXPECT_EQ(ua.mcc(), "000");
  EXPECT_EQ(ua.mnc(), "000");
  EXPECT_EQ(ua.device(), "Desktop");
  // Only presence is checked, so an empty value would pass.
  EXPECT_TRUE(ua.has_manufacturer());
  EXPECT_EQ(ua.localelanguageiso6391(), "en");
  EXPECT_EQ(ua.localecountryiso31661alpha2(), "US");
  EXPECT_EQ(ua.releasechannel(), WAWebProtobufsWa6::ClientPayload::UserAgent::RELEASE);
  EXPECT_EQ(got.webinfo().websubplatform(), WAWebProtobufsWa6::ClientPayload::WebInfo::WEB_BROWSER);
  EXPECT_EQ(got.connecttype(), WAWebProtobufsWa6::ClientPayload::WIFI_UNKNOWN);
  EXPECT_EQ(got.connectreason(), WAWebProtobufsWa6::ClientPayload::USER_ACTIVATED);
}

TEST_F(HandshakeTest, Login) {
  // The keys may stay empty because a login payload carries no pairing data, as checked below.
  WAWebProtobufsWa6::ClientPayload sent =
      GetClientPayload(ParseJID("123:7@s.whatsapp.net").value(), RegistrationKeys{});
  WAWebProtobufsWa6::ClientPayload got = ConnectAndExchange(Config(sent));
  EXPECT_EQ(got.SerializeAsString(), sent.SerializeAsString());
  // The JID 123:7 splits into the user 123, sent as a number, and the device 7.
  EXPECT_EQ(got.username(), 123u);
  EXPECT_EQ(got.device(), 7u);
  // Passive and pull are both true here, the opposite of registration.
  EXPECT_TRUE(got.passive());
  EXPECT_TRUE(got.pull());
  EXPECT_TRUE(got.liddbmigrated());
  EXPECT_EQ(got.lc(), 1);
  EXPECT_FALSE(got.has_devicepairingdata());
  // The user agent and web info come unchanged from the template, so their fields need no separate
  // checks here.
  EXPECT_EQ(got.useragent().SerializeAsString(), ClientPayloadTemplate().useragent().SerializeAsString());
  EXPECT_EQ(got.webinfo().SerializeAsString(), ClientPayloadTemplate().webinfo().SerializeAsString());
}

TEST_F(HandshakeTest, FramesSentJustBeforeACloseAllReachTheService) {
  HandshakeConfig config = Config(LoginPayload(5, 1));
  bool ok = RunClient([&]() -> awaitable<void> {
    auto fs = NewSocket(co_await asio::this_coro::executor);
    auto ns = co_await ConnectNoise(Ctx::Background(), fs, config);
    if (!ns) {
      ADD_FAILURE() << ns.error().Text();
      co_return;
    }
    // SendFrame may return before the bytes are on the wire, which is what makes the close that
    // follows worth testing.
    for (const char* text : {"one", "two", "three"}) {
      Error err = co_await (*ns)->SendFrame(Ctx::Background(), ToBytes(text));
      EXPECT_FALSE(err) << err.Text();
    }
    // Queued, not yet written: the close goes after them.
    (*ns)->Stop(true, false);
    // The session is fetched after the stop, so the handshake's last frame must also have got
    // through ahead of the close.
    auto session = co_await AwaitSession(*service_);
    if (!session) {
      ADD_FAILURE() << session.error().Text();
      co_return;
    }
    // The frames are matched one by one, which checks their order as well as their arrival.
    for (const char* text : {"one", "two", "three"}) {
      Result<Bytes> frame = co_await AwaitFrame(**session);
      EXPECT_TRUE(frame.has_value()) << frame.error().Text();
      if (frame) {
        EXPECT_EQ(AsString(*frame), text);
      }
    }
    // Asking twice checks that the closed state lasts: the second read must report it again and
    // not run into a timeout.
    for (int i = 0; i < 2; ++i) {
      Result<Bytes> end = co_await AwaitFrame(**session);
      EXPECT_FALSE(end.has_value());
      if (!end) {
        EXPECT_TRUE(end.error().Is(fakeservice::kErrSessionClosed)) << end.error().Text();
      }
    }
  });
  ASSERT_TRUE(ok);
}

TEST_F(HandshakeTest, RefusedServerAnswers) {
  struct Case {
    const char* name;
    HelloFault hello;
    ChainFault chain;
    Error want;
    std::string want_text;  // exact, or a prefix ending in "..."
  };
  // Each layer puts its own text in front of the cause. Failures before the certificate check
  // carry just the first prefix, and certificate failures carry both.
  const std::string prefix = "noise handshake failed: ";
  const std::string cert = prefix + "failed to verify server cert: ";
  // Each row sets one fault, in the hello or in the chain, and leaves the other at kNone, so the
  // error can be traced to a single cause.
  const Case cases[] = {
      {"31-byte ephemeral", HelloFault::kShortEphemeral, ChainFault::kNone,
       kErrMissingHandshakeParts, prefix + "missing parts of handshake response"},
      {"no static", HelloFault::kMissingStatic, ChainFault::kNone, kErrMissingHandshakeParts,
       prefix + "missing parts of handshake response"},
      {"leaf key differs", HelloFault::kNone, ChainFault::kWrongLeafKey, kErrCertKeyMismatch,
       cert + "cert key doesn't match decrypted static"},
      {"expired leaf", HelloFault::kNone, ChainFault::kExpiredLeaf, kErrCertExpired,
       cert + "leaf cert cert certificate expired (current time ..."},
      {"intermediate issuer serial 1", HelloFault::kNone, ChainFault::kIntermediateIssuerSerial1,
       kErrCertIssuerSerial, cert + "unexpected intermediate issuer serial 1 (expected 0)"},
      {"bad intermediate signature", HelloFault::kNone, ChainFault::kBadIntermediateSignature,
       kErrIntermediateCertSignature, cert + "failed to verify intermediate cert signature"},
      {"bad leaf signature", HelloFault::kNone, ChainFault::kBadLeafSignature,
       kErrLeafCertSignature, cert + "failed to verify leaf cert signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One service handles all the cases, so both faults are set anew each time and nothing carries
    // over from the row before.
    service_->SetFaults(c.hello, c.chain);
    Error err = ConnectExpectingFailure(Config(LoginPayload(1, 1)));
    ASSERT_TRUE(err);
    // The same error must match the general handshake failure and the specific cause, so callers
    // can test for either.
    EXPECT_TRUE(err.Is(kErrNoiseHandshakeFailed));
    EXPECT_TRUE(err.Is(c.want)) << err.Text();
    // The expiry text contains the current time, so just its beginning can be compared; the last
    // three characters, the dots, are cut off first.
    if (c.want_text.ends_with("...")) {
      EXPECT_TRUE(err.Text().starts_with(c.want_text.substr(0, c.want_text.size() - 3)))
          << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want_text);
    }
  }
  // The counter covers the whole loop: the service must not have counted any of the refused
  // attempts as complete.
  EXPECT_EQ(service_->handshakes_completed(), 0);
}

TEST_F(HandshakeTest, NoServerHelloInTime) {
  service_->SetFaults(HelloFault::kNoServerHello, ChainFault::kNone);
  HandshakeConfig config = Config(LoginPayload(1, 1));
  // Shortened so that the test ends quickly and far below RunClient's 20 s, which would otherwise
  // cut the run off before the error came back.
  config.response_timeout = 300ms;
  Error err = ConnectExpectingFailure(config);
  EXPECT_TRUE(err.Is(kErrHandshakeTimeout)) << err.Text();
  EXPECT_EQ(err.Text(), "noise handshake failed: timed out waiting for handshake response");
}

TEST_F(HandshakeTest, ChainFromAnotherRootIsRefused) {
  HandshakeConfig config = Config(LoginPayload(1, 1));
  // Clearing the configured root makes the client fall back to its built-in one, while the service
  // goes on signing with its own. The intermediate certificate is the one checked against the
  // root, so its signature is what fails.
  config.noise_certificate_authority.reset();  // the built-in placeholder
  Error err = ConnectExpectingFailure(config);
  EXPECT_TRUE(err.Is(kErrIntermediateCertSignature)) << err.Text();
}

TEST_F(HandshakeTest, CallerDeadlineEndsTheWait) {
  // The caller's own deadline is reported as such, not as the handshake's
  // timeout.
  service_->SetFaults(HelloFault::kNoServerHello, ChainFault::kNone);
  // The response timeout keeps its default here, so the caller's 1 s has to run out first for its
  // error to be the one reported.
  Error err = ConnectExpectingFailure(Config(LoginPayload(1, 1)), 1s);
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded())) << err.Text();
  EXPECT_FALSE(err.Is(kErrHandshakeTimeout)) << err.Text();
}

}  // namespace
}  // namespace rw::client
