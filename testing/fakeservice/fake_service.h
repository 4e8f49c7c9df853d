#ifndef RW_TESTING_FAKESERVICE_FAKE_SERVICE_H_
#define RW_TESTING_FAKESERVICE_FAKE_SERVICE_H_

// The simulated service for tests and benchmarks: a WebSocket server on
// 127.0.0.1 (per-message deflate, an ephemeral port) that reads the
// connection header and the length-prefixed frames, plays the responder side
// of the Noise handshake with a certificate chain from its own test root key,
// decrypts the client payload, and then exchanges encrypted frames with the
// client.
//
// Threads: the service runs its own io_context on its own thread. Everything
// inside runs there; the blocking methods (NextSession, Session::Send,
// Session::Receive) are for the test's thread and hand over to it. Later work
// scripts more of the service (pairing, a simulated phone, peers) through
// Options::on_session, whose coroutine runs on the service's thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "client/core/handshake.h"
#include "client/proto/wa6.pb.h"
#include "client/util/keys.h"
#include "common/async.h"
#include "common/bytes.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/log.h"
#include "common/result.h"
#include "testing/fakeservice/cert_chain.h"

namespace rw::fakeservice {

// One way to break the server hello.
enum class HelloFault {
  kNone,
  kShortEphemeral,  // a 31-byte ephemeral key
  kMissingStatic,   // no static field
  kNoServerHello,   // never answer; wait until the client gives up
};

inline const Error kErrSessionClosed = Error::New("fake service session is closed");
inline const Error kErrTimedOut = Error::New("fake service: timed out");

// One client that completed the handshake. Shared by the service (while the
// connection lives) and the test.
class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();

  // What the client sent at the end of the handshake.
  const WAWebProtobufsWa6::ClientPayload& payload() const { return payload_; }
  // The client's long-term Noise public key.
  const client::keys::KeyBytes& client_static() const { return client_static_; }
  // The request path and the headers of the WebSocket upgrade.
  const std::string& target() const { return target_; }
  const std::vector<std::pair<std::string, std::string>>& request_headers() const {
    return request_headers_;
  }

  // On the service's executor: seals `plaintext` with the next server nonce
  // and writes it as one frame. Error: kErrSessionClosed, the write's error.
  awaitable<Error> SendFrame(Bytes plaintext);
  // On the service's executor: the next decrypted client frame, in order.
  // Errors: kErrSessionClosed once the connection is gone, ctx.Err().
  awaitable<Result<Bytes>> ReceiveFrame(Ctx ctx);

  // From any other thread: SendFrame and ReceiveFrame, waiting at most `limit`
  // (kErrTimedOut).
  Error Send(Bytes plaintext, std::chrono::milliseconds limit = std::chrono::seconds(5));
  Result<Bytes> Receive(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Drops the connection at once (no close handshake). Any thread.
  void Close();
  // Frames from the client that did not open (dropped, as the client does).
  int undecryptable_frames() const { return undecryptable_.load(); }

 private:
  friend class FakeService;
  struct Conn;
  explicit Session(std::unique_ptr<Conn> conn);
  awaitable<void> ReadLoop();

  std::unique_ptr<Conn> conn_;
  WAWebProtobufsWa6::ClientPayload payload_;
  client::keys::KeyBytes client_static_{};
  std::string target_;
  std::vector<std::pair<std::string, std::string>> request_headers_;
  std::atomic<int> undecryptable_{0};
};

class FakeService {
 public:
  struct Options {
    HelloFault hello_fault = HelloFault::kNone;
    ChainFault chain_fault = ChainFault::kNone;
    // Runs on the service's thread for every session that completed the
    // handshake. When empty, sessions queue up for NextSession.
    std::function<awaitable<void>(std::shared_ptr<Session>)> on_session;
    std::shared_ptr<Logger> log;
  };

  // Listens on 127.0.0.1 on a free port and starts the service's thread.
  static Result<std::unique_ptr<FakeService>> Start(Options options);
  // Closes every connection and stops the thread (within about a second).
  // Sessions the test still holds are closed and must not be used after.
  ~FakeService();

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "ws://127.0.0.1:<port>/ws/chat"
  std::string URL() const;
  int port() const { return port_; }
  // The test root key: hand it to the client as its NoiseCertificateAuthority.
  client::NoiseRootKey RootKey() const { return ca_.root.pub; }
  const client::keys::KeyPair& static_key() const { return static_key_; }

  // Faults for connections accepted from now on. Any thread.
  void SetFaults(HelloFault hello, ChainFault chain);

  // The next session that completed the handshake (only without on_session).
  // Error: kErrTimedOut.
  Result<std::shared_ptr<Session>> NextSession(
      std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Counts of connections: handshakes completed, and connections that ended
  // without one (a refused hello, a client that gave up).
  int handshakes_completed() const { return completed_.load(); }
  int handshakes_failed() const { return failed_.load(); }
  // The most connections that were between their accept and the end of their
  // handshake at one time.
  int peak_handshakes_in_progress() const { return peak_in_progress_.load(); }

  asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  struct Listener;
  explicit FakeService(Options options);
  awaitable<void> AcceptLoop();
  Bytes Chain(ChainFault fault);
  awaitable<void> Serve(std::shared_ptr<Session> session);
  awaitable<Error> Handshake(std::shared_ptr<Session> session, HelloFault hello_fault,
                             ChainFault chain_fault);

  Options options_;
  CertAuthority ca_;
  client::keys::KeyPair static_key_ = client::keys::NewKeyPair();
  asio::io_context ioc_;
  std::unique_ptr<Listener> listener_;
  int port_ = 0;
  std::thread thread_;
  std::shared_ptr<Logger> log_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  HelloFault hello_fault_;
  ChainFault chain_fault_;
  std::deque<std::shared_ptr<Session>> ready_;
  std::vector<std::weak_ptr<Session>> live_;
  std::map<ChainFault, std::pair<std::chrono::system_clock::time_point, Bytes>> chains_;

  std::atomic<int> completed_{0};
  std::atomic<int> failed_{0};
  int in_progress_ = 0;  // on the service's thread
  std::atomic<int> peak_in_progress_{0};
};

}  // namespace rw::fakeservice

#endif  // RW_TESTING_FAKESERVICE_FAKE_SERVICE_H_
