#include "client/client.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <exception>

#include "client/core/connection.h"
#include "client/types/number.h"
#include "client/groups/groups.h"
#include "client/users/users.h"

namespace rw::client {

namespace {

// Handler ids are unique in the process, across clients; the first is 1.
std::atomic<std::uint32_t> next_handler_id{0};

std::string RandomRequestPrefix() {
  std::uint8_t b[2];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fputs("fatal: failed to read random bytes for the request id prefix\n", stderr);
    std::abort();
  }
  return fmt::format("{}.{}-", b[0], b[1]);
}

}  // namespace

std::pair<int, bool> IncrementBoundedCounter(BoundedCounter& counter, const std::string& key,
                                             std::size_t limit,
                                             std::chrono::steady_clock::time_point now) {
  if (!counter.last_reset || now - *counter.last_reset >= std::chrono::hours(1)) {
    counter.counts.clear();
    counter.last_reset = now;
  }
  auto it = counter.counts.find(key);
  if (it == counter.counts.end()) {
    if (counter.counts.size() >= limit) return {0, false};
    it = counter.counts.emplace(key, 0).first;
  }
  return {++it->second, true};
}

Result<std::array<std::uint32_t, 3>> ParseLatestVersion(std::string_view page) {
  // The first "client_revision": followed by digits and a comma.
  constexpr std::string_view kKey = "\"client_revision\":";
  std::string digits;
  for (std::size_t at = page.find(kKey); at != std::string_view::npos; at = page.find(kKey, at + 1)) {
    std::size_t begin = at + kKey.size(), end = begin;
    while (end < page.size() && page[end] >= '0' && page[end] <= '9') ++end;
    if (end > begin && end < page.size() && page[end] == ',') {
      digits = page.substr(begin, end - begin);
      break;
    }
  }
  if (digits.empty()) return Unexpected(Error::New("version number not found"));
  Result<std::uint64_t> revision = ParseUint64(digits);
  if (!revision || *revision > UINT32_MAX) {
    Error cause = revision ? Errorf("parsing \"{}\": {}", digits, kErrNumberRange) : revision.error();
    return Unexpected(Errorf("failed to parse version number: {}", cause));
  }
  return std::array<std::uint32_t, 3>{2, 3000, static_cast<std::uint32_t>(*revision)};
}

bool Client::IsQueuedTag(std::string_view tag) {
  static constexpr std::string_view kTags[] = {
      "ib",       "iq",       "call",      "status",       "message",     "receipt",   "success",
      "appdata",  "failure",  "presence",  "chatstate",    "notification", "stream:error"};
  for (std::string_view t : kTags) {
    if (t == tag) return true;
  }
  return false;
}

void Client::SetNodeHandler(std::string tag, NodeHandler handler) {
  node_handlers_[std::move(tag)] = std::move(handler);
}

std::shared_ptr<Client> Client::New(asio::any_io_executor executor,
                                    std::shared_ptr<store::Device> device, ClientConfig config) {
  auto client = std::shared_ptr<Client>(new Client(std::move(executor), std::move(device), std::move(config)));
  client->users_ = std::make_shared<Users>(*client);
  client->InstallSender();
  client->users_->Install();
  client->groups_ = std::make_shared<Groups>(*client);
  // The send path reads group members from the group cache, and drops an
  // entry the server called stale.
  client->group_info_for_send = [raw = client.get()](Ctx ctx, JID group) -> awaitable<Result<GroupSendInfo>> {
    Result<GroupMetaCacheEntry> entry = co_await raw->groups().GroupParticipantsForSend(ctx, group);
    if (!entry) co_return Unexpected(entry.error());
    co_return GroupSendInfo{.participants = std::move(entry->members),
                            .addressing_mode = std::move(entry->addressing_mode),
                            .is_default_sub_group = entry->community_announcement_group};
  };
  client->forget_group_for_send = [raw = client.get()](const JID& group) {
    raw->Go("forget group", raw->groups().ForgetGroup(group));
  };
  client->users_->SetCheckedNotificationHook("w:gp2", [raw = client.get()](binary::Node node) {
    return raw->groups().HandleNotification(std::move(node));
  });
  client->users_->SetNotificationHook("mediaretry", [raw = client.get()](binary::Node node) {
    return raw->HandleMediaRetryNotification(std::move(node));
  });
  // A low prekey count reported by the server refills through the same
  // serialised upload as the check after login.
  client->users_->SetPreKeyUploadHook([raw = client.get()]() -> awaitable<void> {
    return raw->UploadPreKeys(raw->background_ctx(), false);
  });
  // Pairing stanzas arrive as server-initiated `iq`s. Not a coroutine lambda:
  // the handler lives in the client it calls.
  Client* raw = client.get();
  client->SetNodeHandler("iq", [raw](binary::Node node) { return raw->HandleIQ(std::move(node)); });
  return client;
}

Client::Client(asio::any_io_executor executor, std::shared_ptr<store::Device> device,
               ClientConfig config)
    : executor_(executor),
      device_(std::move(device)),
      config_(std::move(config)),
      log_(config_.log ? config_.log : NoopLogger()),
      recv_log_(log_->Sub("Recv")),
      send_log_(log_->Sub("Send")),
      background_(executor, Ctx::Background(), log_),
      connect_lock_(executor),
      expected_disconnect_waiters_(executor),
      socket_wait_(executor),
      handler_queue_(executor, kHandlerQueueSize),
      event_handlers_(std::make_shared<const std::vector<HandlerEntry>>()),
      unique_id_(RandomRequestPrefix()),
      upload_pre_keys_lock_(executor) {
  for (socket::HTTPClient* http : {&media_http_, &websocket_http_, &pre_login_http_}) {
    http->ca_file = config_.ca_file;
  }
  paired_ = device_->id.has_value();
  if (!config_.proxy.empty()) {
    if (Error err = SetProxyAddress(config_.proxy)) log_->Errorf("Invalid proxy: {}", err);
  }
  RegisterMessageHandlers();
}

Client::~Client() = default;

// --- proxy ---

Error Client::SetProxyAddress(std::string_view address, ProxyScope scope) {
  Result<std::optional<socket::Proxy>> proxy = socket::ParseProxyAddress(address);
  if (!proxy) return proxy.error();
  SetProxy(std::move(*proxy), scope);
  return {};
}

void Client::SetProxy(std::optional<socket::Proxy> proxy, ProxyScope scope) {
  if (!scope.exclude_websocket) {
    pre_login_http_.proxy = proxy;
    if (!scope.pre_login_only) websocket_http_.proxy = proxy;
  }
  if (!scope.exclude_media) {
    media_http_.proxy = proxy;
    media_transport_.reset();  // keeps the settings it was made with
  }
}

// --- events ---

std::uint32_t Client::AddEventHandler(std::function<void(const events::Event&)> handler) {
  return AddEventHandlerWithSuccessStatus([handler = std::move(handler)](const events::Event& e) {
    handler(e);
    return true;
  });
}

std::uint32_t Client::AddEventHandlerWithSuccessStatus(
    std::function<bool(const events::Event&)> handler) {
  return AddAsyncEventHandler([handler = std::move(handler)](const events::Event& e) -> awaitable<bool> {
    co_return handler(e);
  });
}

std::uint32_t Client::AddAsyncEventHandler(EventHandler handler) {
  std::uint32_t id = ++next_handler_id;
  auto next = std::make_shared<std::vector<HandlerEntry>>(*event_handlers_);
  next->push_back(HandlerEntry{id, std::move(handler)});
  event_handlers_ = std::move(next);
  return id;
}

bool Client::RemoveEventHandler(std::uint32_t id) {
  auto next = std::make_shared<std::vector<HandlerEntry>>(*event_handlers_);
  auto it = std::find_if(next->begin(), next->end(), [id](const HandlerEntry& e) { return e.id == id; });
  if (it == next->end()) return false;
  next->erase(it);
  event_handlers_ = std::move(next);
  return true;
}

void Client::RemoveEventHandlers() {
  event_handlers_ = std::make_shared<const std::vector<HandlerEntry>>();
}

awaitable<bool> Client::DispatchEvent(const events::Event& event) {
  // The list as it is now: handlers added or removed while one waits take
  // effect from the next event on.
  std::shared_ptr<const std::vector<HandlerEntry>> handlers = event_handlers_;
  for (const HandlerEntry& entry : *handlers) {
    try {
      if (!co_await entry.handler(event)) co_return true;
    } catch (const std::exception& e) {
      // Logged, and the next handlers still get the event: one broken
      // handler must not make the others miss it.
      log_->Errorf("Event handler panicked while handling a {}: {}", event.TypeName(), e.what());
    } catch (...) {
      log_->Errorf("Event handler panicked while handling a {}: unknown exception", event.TypeName());
    }
  }
  co_return false;
}

namespace {
awaitable<void> DispatchOwned(std::shared_ptr<Client> self, std::shared_ptr<events::Event> event) {
  (void)co_await self->DispatchEvent(*event);
}
}  // namespace

void Client::RaiseEventInTask(std::shared_ptr<events::Event> event) {
  background_.Spawn("event dispatch", DispatchOwned(shared_from_this(), std::move(event)));
}

// --- ids and small helpers ---

std::string Client::GenerateRequestID() { return unique_id_ + std::to_string(++id_counter_); }

void Client::StoreLIDPNMapping(Ctx ctx, const JID& a, const JID& b) {
  const JID* lid = nullptr;
  const JID* pn = nullptr;
  if (a.server == kLidServer && b.server == kPhoneServer) {
    lid = &a;
    pn = &b;
  } else if (a.server == kPhoneServer && b.server == kLidServer) {
    lid = &b;
    pn = &a;
  } else {
    return;
  }
  if (!device_->lids) return;
  if (Error err = device_->lids->PutLIDMapping(ctx, *lid, *pn)) {
    log_->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", lid->String(), pn->String(), err);
  }
}

awaitable<void> Client::SendUnifiedSession() {
  using namespace std::chrono;
  constexpr std::int64_t kWeekMillis = 7 * 24 * 3600 * 1000LL;
  auto at = system_clock::now() + server_time_offset_ + hours(72);
  std::int64_t millis = duration_cast<milliseconds>(at.time_since_epoch()).count();
  binary::Node node{"ib", {}, binary::Nodes{binary::Node{
                                  "unified_session", {{"id", std::to_string(millis % kWeekMillis)}}, {}}}};
  if (Error err = co_await SendNode(background_.ctx(), std::move(node))) {
    log_->Debugf("Failed to send unified_session: {}", err);
  }
}

// --- state ---

bool Client::IsConnected() const { return conn_ && conn_->socket->IsConnected(); }

awaitable<bool> Client::WaitForConnection(std::chrono::milliseconds timeout) {
  Ctx ctx = Ctx::Background().WithTimeout(timeout);
  for (;;) {
    if (IsConnected() && is_logged_in_) co_return true;
    if (expected_disconnect_ || ctx.Err()) co_return false;
    // Woken by a login or by a wanted disconnect; either way look again.
    (void)co_await socket_wait_.Wait(ctx);
  }
}

awaitable<void> Client::Stop() {
  Disconnect();
  handler_queue_.Clear();
  background_.Cancel();
  (void)co_await background_.Wait();
}

}  // namespace rw::client
