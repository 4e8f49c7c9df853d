// Info queries: request ids, the table of requests waiting for an answer, the
// time limits and the one re-send after a reconnect.

#include "client/binary/attr_utility.h"
#include "client/binary/encoder.h"
#include "client/core/connection.h"
#include "client/core/iq.h"

namespace rw::client {

using binary::Node;

// One request waiting for its answer. Woken once: by the answer, or by the
// end of the connection (the stream-end node or the stream error).
struct Core::ResponseWaiter {
  explicit ResponseWaiter(asio::any_io_executor ex) : park(std::make_shared<ParkedWaiter>(ex)) {}
  std::shared_ptr<ParkedWaiter> park;
  std::optional<Node> answer;
};

const Node& StreamEndNode() {
  static const Node node{"xmlstreamend", {}, {}};
  return node;
}

bool IsDisconnectNode(const Node& node) {
  return node.tag == "xmlstreamend" || node.tag == "stream:error";
}

bool IsAuthErrorDisconnect(const Node& node) {
  if (node.tag != "stream:error") return false;
  auto ag = node.AttrGetter();
  if (ag.OptionalString("code") == "401") return true;
  auto [conflict, ok] = node.GetOptionalChildByTag("conflict");
  if (!ok) return false;
  std::string type = conflict.AttrGetter().OptionalString("type");
  return type == "replaced" || type == "device_removed";
}

Node BuildIQNode(const InfoQuery& q) {
  Node node{"iq", {{"id", q.id}, {"xmlns", q.ns}, {"type", q.type}}, q.content};
  if (!q.smax_id.empty()) node.attrs.Set("smax_id", q.smax_id);
  if (!q.to.IsEmpty()) node.attrs.Set("to", q.to);
  if (!q.target.IsEmpty()) node.attrs.Set("target", q.target);
  return node;
}

std::shared_ptr<Core::ResponseWaiter> Core::ExpectResponse(const std::string& id) {
  auto waiter = std::make_shared<ResponseWaiter>(executor_);
  response_waiters_[id] = waiter;  // replaces an earlier waiter of the same id
  return waiter;
}

namespace {
// Late answers worth recognising: requests rarely give up, and an answer
// later than this many others is not coming.
constexpr std::size_t kAbandonedIDs = 64;
}  // namespace

void Core::CancelResponse(const std::string& id, const std::shared_ptr<ResponseWaiter>& waiter) {
  // Only our own entry: a newer request may have taken the id since.
  auto it = response_waiters_.find(id);
  if (it == response_waiters_.end() || it->second != waiter) return;
  response_waiters_.erase(it);
  abandoned_ids_.push_back(id);
  if (abandoned_ids_.size() > kAbandonedIDs) abandoned_ids_.pop_front();
}

bool Core::ReceiveResponse(Node& node) {
  if (node.tag != "iq" && node.tag != "ack") return false;
  const binary::AttrValue* id_value = node.attrs.Find("id");
  const std::string* id = id_value ? id_value->AsString() : nullptr;
  if (id == nullptr) return false;
  auto it = response_waiters_.find(*id);
  if (it == response_waiters_.end()) {
    // The answer of a request that gave up: consumed here, silently.
    auto late = std::find(abandoned_ids_.begin(), abandoned_ids_.end(), *id);
    if (late == abandoned_ids_.end()) return false;
    abandoned_ids_.erase(late);
    return true;
  }
  std::shared_ptr<ResponseWaiter> waiter = std::move(it->second);
  response_waiters_.erase(it);
  // A waiter that already gave up (timed out, cancelled) is gone from the
  // table, so a late answer lands here only for a live one.
  // Handed over, not copied: an answer can hold thousands of nodes.
  waiter->answer = std::move(node);
  waiter->park->Wake();
  return true;
}

void Core::ClearResponseWaiters(const Node& node) {
  auto waiters = std::move(response_waiters_);
  response_waiters_.clear();
  for (auto& [id, waiter] : waiters) {
    if (!waiter->answer) waiter->answer = node;
    waiter->park->Wake();
  }
}

awaitable<Result<Node>> Core::AwaitResponse(Ctx ctx, std::string id,
                                              std::shared_ptr<ResponseWaiter> waiter,
                                              std::chrono::milliseconds timeout) {
  Ctx wait_ctx = timeout.count() > 0 ? ctx.WithTimeout(timeout) : ctx;
  if (co_await Park(wait_ctx, waiter->park)) co_return std::move(*waiter->answer);
  // Given up: the entry goes now, so a late answer is consumed silently.
  CancelResponse(id, waiter);
  if (Error err = ctx.Err()) co_return Unexpected(err);
  co_return Unexpected(kErrInfoQueryTimedOut);
}

awaitable<Result<std::pair<std::shared_ptr<Core::ResponseWaiter>, Bytes>>>
Core::SendIQAsyncAndGetData(Ctx ctx, InfoQuery& query) {
  if (query.id.empty()) query.id = GenerateRequestID();
  auto waiter = ExpectResponse(query.id);
  // The content is moved into the stanza, not copied (a query can list
  // thousands of users): after sending only the id and options are read.
  auto content = std::move(query.content);
  query.content = {};
  Node node = BuildIQNode(query);
  node.content = std::move(content);
  Result<Bytes> data = co_await SendNodeAndGetData(ctx, std::move(node));
  if (!data) {
    CancelResponse(query.id, waiter);
    co_return Unexpected(data.error());
  }
  co_return std::pair{std::move(waiter), std::move(*data)};
}

awaitable<Result<Node>> Core::SendIQ(Ctx ctx, InfoQuery query) {
  std::chrono::milliseconds timeout = query.timeout.count() == 0 ? timings_.iq_timeout : query.timeout;
  auto sent = co_await SendIQAsyncAndGetData(ctx, query);
  if (!sent) co_return Unexpected(sent.error());
  auto& [waiter, data] = *sent;
  Result<Node> answer = co_await AwaitResponse(ctx, query.id, waiter, timeout);
  if (!answer) co_return answer;
  if (IsDisconnectNode(*answer)) {
    if (query.no_retry) co_return Unexpected(MakeDisconnectedError("info query", std::move(*answer)));
    Node interrupted = std::move(*answer);
    answer = co_await ResendAfterReconnect(ctx, "info query", query.id, std::move(interrupted), timeout,
                                 std::move(data));
    if (!answer) co_return answer;
  }
  if (answer->tag == "iq") {
    std::string type = answer->AttrGetter().OptionalString("type");
    if (type == "result") co_return answer;
    if (type == "error") co_return Unexpected(MakeIQError(ParseIQError(*answer)));
  }
  IQError unexpected;
  unexpected.raw_node = std::move(*answer);
  co_return Unexpected(MakeIQError(std::move(unexpected)));
}

awaitable<Result<Node>> Core::ResendAfterReconnect(Ctx ctx, std::string label, std::string id,
                                           Node interrupted, std::chrono::milliseconds timeout,
                                           Bytes data) {
  if (IsAuthErrorDisconnect(interrupted)) {
    log_->Debugf("{} ({}) was interrupted by websocket disconnection ({}), not retrying as it looks "
                 "like an auth error",
                 id, label, interrupted.String());
    co_return Unexpected(MakeDisconnectedError(label, std::move(interrupted)));
  }
  log_->Debugf("{} ({}) was interrupted by websocket disconnection ({}), waiting for reconnect to "
               "retry...",
               id, label, interrupted.String());
  if (!co_await WaitForConnection(timings_.retry_reconnect_wait)) {
    log_->Debugf("Websocket didn't reconnect within 5 seconds of failed {} ({})", label, id);
    co_return Unexpected(MakeDisconnectedError(label, std::move(interrupted)));
  }
  if (!conn_) co_return Unexpected(kErrWebsocketNotConnected);
  std::shared_ptr<socket::NoiseSocket> ns = conn_->socket;
  auto waiter = ExpectResponse(id);
  if (Error err = co_await ns->SendFrame(ctx, std::move(data))) {
    CancelResponse(id, waiter);
    co_return Unexpected(err);
  }
  Result<Node> answer = co_await AwaitResponse(ctx, id, waiter, timeout);
  if (!answer) co_return answer;
  if (IsDisconnectNode(*answer)) {
    log_->Debugf("Retrying {} {} was interrupted by websocket disconnection ({}), not retrying anymore",
                 label, id, answer->String());
    co_return Unexpected(MakeDisconnectedError(label + " (retry)", std::move(*answer)));
  }
  co_return answer;
}

awaitable<Result<Bytes>> Core::SendNodeAndGetData(Ctx ctx, Node node) {
  if (!conn_) co_return Unexpected(kErrWebsocketNotConnected);
  std::shared_ptr<socket::NoiseSocket> ns = conn_->socket;
  Bytes data = binary::Marshal(node);
  // The text form of a large stanza costs more than its encoding: only when
  // a sink wants it.
  if (send_log_->Enabled(LogLevel::kDebug)) send_log_->Debugf("{}", node.String());
  Bytes copy = data;
  if (Error err = co_await ns->SendFrame(ctx, std::move(copy))) co_return Unexpected(err);
  co_return data;
}

awaitable<Error> Core::SendNode(Ctx ctx, Node node) {
  Result<Bytes> sent = co_await SendNodeAndGetData(std::move(ctx), std::move(node));
  co_return sent ? Error() : sent.error();
}

awaitable<Error> Core::SetPassive(Ctx ctx, bool passive) {
  InfoQuery q;
  q.ns = "passive";
  q.type = "set";
  q.to = kServerAddress;
  q.content = binary::Nodes{Node{passive ? "passive" : "active", {}, {}}};
  Result<Node> answer = co_await SendIQ(std::move(ctx), std::move(q));
  co_return answer ? Error() : answer.error();
}

}  // namespace rw::client
