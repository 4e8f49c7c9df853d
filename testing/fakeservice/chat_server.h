#ifndef RW_TESTING_FAKESERVICE_CHAT_SERVER_H_
#define RW_TESTING_FAKESERVICE_CHAT_SERVER_H_

// The simulated chat service at the stanza level: a FakeService whose every
// connection, once the Noise handshake is done, speaks stanzas. It logs the
// client in (or refuses it), answers pings and the `passive` query by itself,
// and hands everything else (the `passive` query too) to the test, which can answer, push stanzas, send
// stream errors and drop the connection.
//
//   auto server = ChatServer::Start({});             // answers with <success>
//   ... client connects to server->URL() with server->RootKey() ...
//   auto conn = server->NextConnection();             // the client's connection
//   auto iq = conn->NextNode();                       // what the client sent
//   conn->Reply(*iq, Node{...});                      // <iq type="result">
//   conn->StreamError("503");                         // and close
//
// Threads: the server runs on the FakeService's thread. The methods here are
// for the test's thread; each hands over to the server's and waits, bounded.
// Later features add their behaviour (the simulated phone, other users,
// groups) beside this class.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/binary/node.h"
#include "common/result.h"
#include "testing/fakeservice/fake_service.h"

namespace rw::fakeservice {


// How the server answers a login.
struct LoginAnswer {
  enum class Kind { kSuccess, kFailure, kNothing };
  Kind kind = Kind::kSuccess;
  // <failure reason=...> and any extra attributes (message, code, expire, ...).
  int failure_reason = 0;
  client::binary::Attrs failure_attrs{};
  // The `lid` attribute of <success>; none when empty.
  std::string lid{};
};

class ChatServer;

// One client connection after its handshake.
class ChatConnection : public std::enable_shared_from_this<ChatConnection> {
 public:
  using Node = client::binary::Node;
  using Duration = std::chrono::milliseconds;

  const WAWebProtobufsWa6::ClientPayload& payload() const { return session_->payload(); }

  // The next stanza the client sent that the server did not answer itself.
  // Error: kErrTimedOut, kErrSessionClosed once the connection is gone and
  // nothing is left.
  Result<Node> NextNode(Duration limit = std::chrono::seconds(5));
  // The next such stanza with `tag` (and `xmlns` when given); others before it
  // are dropped.
  Result<Node> NextNodeWith(std::string_view tag, std::string_view xmlns = {},
                            Duration limit = std::chrono::seconds(5));

  Error Send(const Node& node);
  // The same on the service's thread, for handlers and hooks.
  awaitable<Error> SendAsync(const Node& node);
  // <iq type="result" id=<request's id> from="s.whatsapp.net">children</iq>
  Error Reply(const Node& request, client::binary::Nodes children = {});
  // The same on the service's thread, for handlers and hooks.
  awaitable<Error> ReplyAsync(const Node& request, client::binary::Nodes children = {});
  // <iq type="error" id=...><error code text/></iq>
  Error ReplyError(const Node& request, int code, std::string text);
  // <stream:error code=...>[<conflict type=.../>]</stream:error>, then closes.
  Error StreamError(std::string code, std::string conflict_type = {});
  // Drops the TCP connection at once.
  void Drop();

  bool closed() const;
  // The encrypted frame layer, for raw bytes no stanza encoder would make.
  Session& session() { return *session_; }

 private:
  friend class ChatServer;
  explicit ChatConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  std::shared_ptr<Session> session_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Node> inbox_;
  bool closed_ = false;
};

class ChatServer {
 public:
  using Node = client::binary::Node;
  // Sees each stanza the client sends before the test does, on the service's
  // thread; true when it took the stanza (answered it), false to pass it on.
  // Features of the simulated service (the phone, users, groups) plug in here.
  using StanzaHandler = std::function<awaitable<bool>(std::shared_ptr<ChatConnection>, const Node&)>;
  // Runs for each new connection right after the login answer, on the
  // service's thread (the phone starts pairing here).
  using ConnectionHook = std::function<awaitable<void>(std::shared_ptr<ChatConnection>)>;

  struct Options {
    LoginAnswer login{};
    bool answer_pings = true;
    // Keeps every connection for NextConnection and every unanswered stanza
    // for NextNode. A service that runs on its own (nobody reads them) turns
    // this off, so that it holds nothing per closed connection.
    bool keep_for_test = true;
    std::shared_ptr<Logger> log{};
  };

  static Result<std::unique_ptr<ChatServer>> Start(Options options);
  // Stops the service. Connections the test still holds must be released
  // before: their sessions belong to the service's io_context.
  ~ChatServer();

  std::string URL() const { return service_->URL(); }
  client::NoiseRootKey RootKey() const { return service_->RootKey(); }
  FakeService& service() { return *service_; }

  // Applies to connections and stanzas from now on. Any thread.
  void SetLogin(LoginAnswer login);
  void SetAnswerPings(bool answer);
  // Handlers run in the order added; the first that takes a stanza ends it.
  void AddStanzaHandler(StanzaHandler handler);
  void AddConnectionHook(ConnectionHook hook);

  // The next connection that finished its handshake. Error: kErrTimedOut.
  Result<std::shared_ptr<ChatConnection>> NextConnection(
      std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Connections so far.
  int connections() const;
  // Pings answered so far.
  int pings_answered() const;

 private:
  explicit ChatServer(Options options) : options_(std::move(options)) {}
  awaitable<void> Serve(std::shared_ptr<Session> session);

  Options options_;
  std::unique_ptr<FakeService> service_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ChatConnection>> ready_;
  std::vector<StanzaHandler> handlers_;
  std::vector<ConnectionHook> hooks_;
  int connections_ = 0;
  int pings_answered_ = 0;
};

}  // namespace rw::fakeservice

#endif  // RW_TESTING_FAKESERVICE_CHAT_SERVER_H_
