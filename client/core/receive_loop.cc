// From the socket to the stanza handlers: the receive loop decodes frames and
// matches answers; everything else goes through the bounded handler queue to
// one handler at a time.

#include "client/binary/decoder.h"
#include "client/core/connection.h"

#include <algorithm>

namespace rw::client {

using binary::Node;
using namespace std::chrono_literals;

namespace {

// "<tag id=...>" for logs about a stanza, without its content.
std::string Describe(const Node& node) {
  const binary::AttrValue* id = node.attrs.Find("id");
  return id ? fmt::format("<{} id=\"{}\">", node.tag, id->ToString()) : fmt::format("<{}>", node.tag);
}

// Wakes the waiter however the handler ends.
struct WakeOnExit {
  std::shared_ptr<ParkedWaiter> waiter;
  ~WakeOnExit() { waiter->Wake(); }
};

}  // namespace

awaitable<void> Core::ReceiveLoop(std::shared_ptr<socket::NoiseSocket> ns, Ctx ctx) {
  for (;;) {
    Result<Bytes> frame = co_await ns->ReceiveFrame(ctx);
    if (!frame) co_return;  // the socket closed or the connection was dropped
    // The server's first stanza answers the login (success, failure, or the
    // pairing of a new device): the connection's handshake slot is free.
    if (conn_ && conn_->socket == ns && conn_->handshake_slot.held()) {
      conn_->handshake_slot.Release();
      if (conn_->login_answered) std::exchange(conn_->login_answered, nullptr)->Wake();
    }
    HandleFrame(ctx, std::move(*frame));
  }
}

void Core::HandleFrame(Ctx ctx, Bytes frame) {
  Result<Bytes> plain = binary::Unpack(frame);
  if (!plain) {
    log_->Warnf("Failed to decompress frame: {}", plain.error());
    log_->Debugf("Errored frame hex: {}", HexEncode(frame));
    return;
  }
  Result<Node> decoded = binary::Unmarshal(*plain);
  if (!decoded) {
    log_->Warnf("Failed to decode node in frame: {}", decoded.error());
    log_->Debugf("Errored frame hex: {}", HexEncode(*plain));
    return;
  }
  Node node = std::move(*decoded);
  if (options_.raw_node_handler) {
    auto [replacement, drop] = options_.raw_node_handler(ctx, node);
    if (drop) {
      log_->Debugf("RawNodeHandler dropped node: {}", Describe(node));
      return;
    }
    if (replacement) node = std::move(*replacement);
  }
  if (recv_log_->Enabled(LogLevel::kDebug)) recv_log_->Debugf("{}", node.String());
  if (node.tag == "message" && options_.disable_signal) {
    auto event = std::make_shared<events::UndecryptedMessage>();
    event->node = std::move(node);
    RaiseEventInTask(std::move(event));
    return;
  }
  if (node.tag == "xmlstreamend") {
    if (!expected_disconnect_) log_->Infof("Received stream end frame");
    return;
  }
  if (ReceiveResponse(node)) return;
  // A tag is queued when a handler is registered for it.
  if (node_handlers_.find(node.tag) != node_handlers_.end()) {
    EnqueueNode(std::move(ctx), std::move(node));
  } else if (node.tag != "ack") {
    log_->Debugf("Didn't handle WhatsApp node {}", node.tag);
  }
}

void Core::EnqueueNode(Ctx ctx, Node node) {
  if (ctx.Err()) return;
  if (handler_queue_.TryPush(node)) {
    stats_.handler_queue_highest = std::max(stats_.handler_queue_highest, handler_queue_.size());
    return;
  }
  if (!force_auto_reconnect_) {
    force_auto_reconnect_ = true;
    log_->Warnf("Handler queue is full, resetting connection");
    ResetConnection();
  }
}

awaitable<void> Core::HandlerQueueLoop(Ctx ctx) {
  for (;;) {
    Result<Node> node = co_await handler_queue_.Pop(ctx);
    if (!node) co_return;
    std::string what = Describe(*node);
    auto done = std::make_shared<ParkedWaiter>(executor_);
    auto started = std::chrono::steady_clock::now();
    Go("node handler", HandleNodeTask(std::move(*node), done));
    for (int mark = 1;; ++mark) {
      if (co_await Park(ctx.WithTimeout(timings_.handler_mark), done)) break;
      // The connection ended: the next one's loop takes the queue over, and
      // this stanza finishes on its own.
      if (ctx.Err()) co_return;
      if (mark >= timings_.handler_marks) {
        log_->Warnf("Continuing handling of {} in background as it's taking too long", what);
        break;
      }
      auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
      log_->Warnf("Node handling is taking long for {} (started {} ago)", what,
                  events::FormatDuration(took));
    }
  }
}

awaitable<void> Core::HandleNodeTask(Node node, std::shared_ptr<ParkedWaiter> done) {
  WakeOnExit wake{std::move(done)};
  std::string what = Describe(node);
  auto started = std::chrono::steady_clock::now();
  co_await HandleNode(std::move(node));
  auto took = std::chrono::steady_clock::now() - started;
  if (took > 5s) {
    log_->Warnf("Node handling took {} for {}",
                events::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(took)), what);
  }
}

awaitable<void> Core::HandleNode(Node node) {
  auto it = node_handlers_.find(node.tag);
  if (it != node_handlers_.end()) co_return co_await it->second(std::move(node));
  log_->Debugf("No handler for {} stanzas", node.tag);
}

}  // namespace rw::client
