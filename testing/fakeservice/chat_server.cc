/*
 * Plays the server side of chat connections on top of FakeService. Serve runs once per session: it
 * answers the login, awaits the hooks, then decodes frames and offers each stanza to the handlers,
 * then to the built-in ping and passive answers, and last to the connection's inbox. The test
 * takes connections with NextConnection and reads their inboxes with NextNode. The server's mutex
 * guards settings, handlers and counters, and each connection's own mutex guards its inbox and
 * closed flag.
 */
#include "testing/fakeservice/chat_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "client/binary/attr_utility.h"
#include "client/binary/decoder.h"
#include "client/binary/encoder.h"

namespace rw::fakeservice {

using client::binary::Node;
using client::binary::Nodes;
using namespace std::chrono_literals;

namespace {

// How long the server lets a client read a last stanza before it closes the
// connection behind it, as the real service does after a failure or a
// stream error.
constexpr auto kCloseDelay = 200ms;

bool IsIQ(const Node& node, std::string_view xmlns) {
  if (node.tag != "iq") return false;
  const client::binary::AttrValue* ns = node.attrs.Find("xmlns");
  return ns != nullptr && ns->AsString() != nullptr && *ns->AsString() == xmlns;
}

Node ResultFor(const Node& request, Nodes children) {
  Node answer{"iq", {{"type", "result"}, {"from", client::kServerAddress}}, {}};
  if (const auto* id = request.attrs.Find("id")) answer.attrs.Set("id", *id);
  if (!children.empty()) answer.content = std::move(children);
  return answer;
}

}  // namespace

// --- ChatConnection ---

Result<Node> ChatConnection::NextNode(Duration limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return !inbox_.empty() || closed_; })) {
    return Unexpected(kErrTimedOut);
  }
  // Stanzas queued before the close are still handed out; the closed error comes only once the
  // inbox is drained.
  if (inbox_.empty()) return Unexpected(kErrSessionClosed);
  Node node = std::move(inbox_.front());
  inbox_.pop_front();
  return node;
}

// Stanzas that do not match are discarded, so later calls cannot see them. A non-empty xmlns
// matches only iq stanzas, whatever the tag.
Result<Node> ChatConnection::NextNodeWith(std::string_view tag, std::string_view xmlns,
                                          Duration limit) {
  // A fixed deadline keeps skipped stanzas from extending the wait: with a limit of 1000 ms, a
  // mismatch after 400 ms leaves 600 ms.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Unexpected(kErrTimedOut);
    Result<Node> node = NextNode(left);
    if (!node) return node;
    if (node->tag != tag) continue;
    if (!xmlns.empty() && !IsIQ(*node, xmlns)) continue;
    return node;
  }
}

Error ChatConnection::Send(const Node& node) { return session_->Send(client::binary::Marshal(node)); }

awaitable<Error> ChatConnection::SendAsync(const Node& node) {
  co_return co_await session_->SendFrame(client::binary::Marshal(node));
}

Error ChatConnection::Reply(const Node& request, Nodes children) {
  return Send(ResultFor(request, std::move(children)));
}

awaitable<Error> ChatConnection::ReplyAsync(const Node& request, Nodes children) {
  // SendAsync takes its node by reference, so the answer lives in this coroutine's frame until the
  // send is done.
  Node answer = ResultFor(request, std::move(children));
  co_return co_await SendAsync(answer);
}

Error ChatConnection::ReplyError(const Node& request, int code, std::string text) {
  Node answer = ResultFor(request, {});
  answer.attrs.Set("type", "error");
  answer.content = Nodes{Node{"error", {{"code", code}, {"text", std::move(text)}}, {}}};
  return Send(answer);
}

// Blocks the calling thread for kCloseDelay, so coroutines should not call it; Serve waits on a
// timer instead. The connection is dropped even when the send fails, and the send's error is
// returned.
Error ChatConnection::StreamError(std::string code, std::string conflict_type) {
  Node node{"stream:error", {}, {}};
  if (!code.empty()) node.attrs.Set("code", std::move(code));
  if (!conflict_type.empty()) node.content = Nodes{Node{"conflict", {{"type", std::move(conflict_type)}}, {}}};
  Error err = Send(node);
  std::this_thread::sleep_for(kCloseDelay);
  Drop();
  return err;
}

void ChatConnection::Drop() { session_->Close(); }

// Set when Serve's receive loop ends, so it may lag behind a Drop.
bool ChatConnection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// --- ChatServer ---

Result<std::unique_ptr<ChatServer>> ChatServer::Start(Options options) {
  std::unique_ptr<ChatServer> server(new ChatServer(std::move(options)));
  FakeService::Options fs;
  fs.log = server->options_.log;
  // The raw pointer holds because the destructor resets the service before the server's members
  // go. A session may arrive before service_ is assigned below, so Serve must not use service_.
  fs.on_session = [raw = server.get()](std::shared_ptr<Session> session) {
    return raw->Serve(std::move(session));
  };
  auto service = FakeService::Start(std::move(fs));
  if (!service) return Unexpected(service.error());
  server->service_ = std::move(*service);
  return server;
}

ChatServer::~ChatServer() {
  // Connections nobody took hold sessions, which must go before the service's
  // io_context does.
  {
    std::lock_guard lock(mu_);
    ready_.clear();
  }
  // Done outside the lock, since a Serve still running may need mu_.
  service_.reset();
}

// Serve copies the login once per connection, so a change affects only later connections.
void ChatServer::SetLogin(LoginAnswer login) {
  std::lock_guard lock(mu_);
  options_.login = std::move(login);
}

void ChatServer::SetAnswerPings(bool answer) {
  std::lock_guard lock(mu_);
  options_.answer_pings = answer;
}

// Handlers are asked in the order added, and the list is read anew for each stanza, so open
// connections see a new handler too.
void ChatServer::AddStanzaHandler(StanzaHandler handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
}

// Hooks run once per connection, after the login answer; one added later than that misses the
// connection.
void ChatServer::AddConnectionHook(ConnectionHook hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

Result<std::shared_ptr<ChatConnection>> ChatServer::NextConnection(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return !ready_.empty(); })) return Unexpected(kErrTimedOut);
  auto conn = std::move(ready_.front());
  ready_.pop_front();
  return conn;
}

int ChatServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

int ChatServer::pings_answered() const {
  std::lock_guard lock(mu_);
  return pings_answered_;
}

awaitable<void> ChatServer::Serve(std::shared_ptr<Session> session) {
  auto conn = std::shared_ptr<ChatConnection>(new ChatConnection(session));
  LoginAnswer login;
  {
    std::lock_guard lock(mu_);
    ++connections_;
    // Queued before the login answer is sent, so the test can hold a connection whose login is
    // still under way.
    if (options_.keep_for_test) ready_.push_back(conn);
    login = options_.login;
  }
  cv_.notify_all();

  if (login.kind == LoginAnswer::Kind::kSuccess) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    Node success{"success", {{"t", now.count()}}, {}};
    if (!login.lid.empty()) {
      if (auto lid = client::ParseJID(login.lid)) success.attrs.Set("lid", *lid);
    }
    (void)co_await session->SendFrame(client::binary::Marshal(success));
  } else if (login.kind == LoginAnswer::Kind::kFailure) {
    Node failure{"failure", login.failure_attrs, {}};
    failure.attrs.Set("reason", login.failure_reason);
    (void)co_await session->SendFrame(client::binary::Marshal(failure));
    // A timer lets other work on the executor go on during the delay. There is no return after the
    // close: the hooks still run, and the receive loop below ends the connection.
    asio::steady_timer timer(co_await asio::this_coro::executor, kCloseDelay);
    co_await timer.async_wait(kUseAwaitable);
    session->Close();
  }
  std::vector<ConnectionHook> hooks;
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
  }
  for (auto& hook : hooks) co_await hook(conn);

  for (;;) {
    Result<Bytes> frame = co_await session->ReceiveFrame(Ctx::Background());
    if (!frame) break;
    Result<Node> node = client::binary::UnmarshalFrame(*frame);
    if (!node) continue;
    bool answer_pings;
    std::vector<StanzaHandler> handlers;
    {
      std::lock_guard lock(mu_);
      answer_pings = options_.answer_pings;
      // Copied because the mutex must not be held across co_await. The copies also keep the
      // handlers' captures alive while their coroutines are suspended.
      handlers = handlers_;
    }
    bool taken = false;
    // The first handler to return true ends the search, and the stanza then reaches neither the
    // built-in answers nor the inbox.
    for (auto& handler : handlers) {
      if ((taken = co_await handler(conn, *node))) break;
    }
    if (taken) continue;
    // Pings stay out of the inbox even when answering is switched off, in which case they are
    // silently swallowed.
    if (IsIQ(*node, "w:p")) {
      if (answer_pings) {
        (void)co_await session->SendFrame(client::binary::Marshal(ResultFor(*node, {})));
        std::lock_guard lock(mu_);
        ++pings_answered_;
      }
      continue;
    }
    if (IsIQ(*node, "passive")) {
      // Answered here, and still shown to the test, which may check it.
      (void)co_await session->SendFrame(client::binary::Marshal(ResultFor(*node, {})));
    }
    if (!options_.keep_for_test) continue;
    {
      std::lock_guard lock(conn->mu_);
      conn->inbox_.push_back(std::move(*node));
    }
    conn->cv_.notify_all();
  }
  {
    std::lock_guard lock(conn->mu_);
    // Changed under the lock so that a reader between checking its condition and going to sleep
    // cannot miss the wake-up.
    conn->closed_ = true;
  }
  conn->cv_.notify_all();
}

}  // namespace rw::fakeservice
