/*
 * Turns a method name, a bot id and raw JSON parameters into a result. Handle finds the name in a
 * static table, sets a deadline under the service context and awaits the handler, whose wrapper
 * decodes the parameters where it has any. Handlers for one bot look up its session and await the
 * work there, or report that the bot is not started. Requests interleave at each wait on the io
 * thread, so sessions are taken out of the table before their stop is awaited. Create opens the
 * storage first; Shutdown cancels the context, stops the sessions and closes the storage last.
 */
#include "sidecar/service.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "client/client.h"
#include "client/core/latest_version.h"
#include "client/socket/http_client.h"
#include "common/bytes.h"
#include "sidecar/build_info.h"
#include "sidecar/ipc_frame.h"
#include "sidecar/identity.h"
#include "sidecar/records.h"

namespace rw::sidecar {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

MethodResult Value(json::value v) { return MethodResult{std::move(v), {}}; }
// A method without a value: success when `err` is empty.
MethodResult NoValue(Error err) { return MethodResult{std::nullopt, std::move(err)}; }

json::value HandshakeResult() {
  // Map-shaped results are written with their keys in lexicographic order.
  return json::object{
      {"authSchemaVersion", kAuthSchemaVersion},
      {"capabilities", json::object{{"disappearingMessages", true},
                                    {"groupInviteCodes", true},
                                    {"nativeForward", true},
                                    {"phoneAndLidResolution", true}}},
      {"protocolVersion", kProtocolVersion},
      {"ravenwireVersion", kClientLibraryVersion},
      {"sidecarVersion", kSidecarVersion},
  };
}

// Removes a file; one that does not exist is not an error.
Error RemoveIfPresent(const std::string& path) {
  // errno is read straight after the failed call, before anything else can overwrite it.
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return {};
  return Errorf("remove {}: {}", path, std::strerror(errno));
}

}  // namespace

Result<std::unique_ptr<Service>> Service::Create(Ctx root, ServiceConfig config, EventSink emit,
                                                 asio::thread_pool& pool) {
  Ctx ctx = root.WithCancel();
  auto storage = AuthStorage::Open(ctx, config.database_path);
  if (!storage) {
    // Nothing will use the derived context once the storage has failed to open, so it is cancelled
    // here rather than left attached to the root.
    ctx.Cancel();
    return Unexpected(storage.error());
  }
  (*storage)->CheckpointInBackground();
  // The constructor is private, which rules out std::make_unique; the storage's unique pointer
  // becomes the shared storage_ there.
  return std::unique_ptr<Service>(
      new Service(ctx, std::move(config), std::move(emit), std::move(*storage), pool));
}

Service::Service(Ctx ctx, ServiceConfig config, EventSink emit, std::unique_ptr<AuthStorage> storage,
                 asio::thread_pool& pool)
    : ctx_(std::move(ctx)),
      config_(std::move(config)),
      emit_(std::move(emit)),
      pool_(pool),
      storage_(std::move(storage)) {
  // Set once here, so the copy of this configuration that StartSession makes for each bot carries
  // the same pool. The service holds the pool by reference, so the pool must outlive it.
  config_.client.blocking_pool = &pool_;
}

// The method table: each name with its time limit and its handler. A handler
// with a parameter record gets it decoded first (Decoded below); parameter
// errors therefore come before any session lookup.
struct Service::Methods {
  using Raw = std::optional<json::value>;
  using Handler = awaitable<MethodResult> (*)(Service&, Ctx, std::int64_t, const Raw&);
  // One row of the table. `run` is a plain function pointer, which lets the table be a
  // compile-time constant; the service is therefore passed as an argument instead of being
  // captured.
  struct Entry {
    std::string_view name;
    std::chrono::seconds limit;
    Handler run;
  };

  template <class P>
  using Fn = awaitable<MethodResult> (*)(Service&, Ctx, std::int64_t, P);
  // Adapts a handler that takes a record P to the table's common signature: &Decoded<SendParams,
  // &Send> is an ordinary Handler. A decoding error is returned without calling F. `raw` refers to
  // Handle's own parameter, which stays alive because Handle awaits this call.
  template <class P, Fn<P> F>
  static awaitable<MethodResult> Decoded(Service& s, Ctx ctx, std::int64_t bot_id, const Raw& raw) {
    P params;
    if (Error err = DecodeParams(raw, params)) co_return NoValue(err);
    co_return co_await F(s, std::move(ctx), bot_id, std::move(params));
  }
  // Methods without parameters ignore whatever `params` holds.
  struct None {};
  template <Fn<None> F>
  static awaitable<MethodResult> Bare(Service& s, Ctx ctx, std::int64_t bot_id, const Raw&) {
    co_return co_await F(s, std::move(ctx), bot_id, None{});
  }

  static awaitable<MethodResult> Handshake(Service&, Ctx, std::int64_t, None) {
    co_return Value(HandshakeResult());
  }
  // Bot id 0 selects the view of the whole process with all its bots; any other id selects that
  // bot alone and fails if it has no figures.
  static awaitable<MethodResult> Stats(Service& s, Ctx ctx, std::int64_t bot_id, None) {
    if (bot_id != 0) {
      Result<BotStats> bot = s.BotFigures(ctx, bot_id);
      if (!bot) co_return NoValue(bot.error());
      co_return Value(ToJson(*bot));
    }
    json::array bots;
    for (const BotStats& b : s.BotFigures(ctx)) bots.push_back(ToJson(b));
    co_return Value(json::object{{"bots", std::move(bots)}, {"process", ToJson(s.ProcessFigures())}});
  }
  // Answers without touching the storage or the network. `sessions` counts the table's entries
  // whatever state they are in, so it is not a count of connected bots.
  static awaitable<MethodResult> Health(Service& s, Ctx, std::int64_t, None) {
    co_return Value(json::object{{"healthy", true}, {"sessions", s.sessions_.size()}});
  }
  // The check runs on the pool, so the io thread goes on serving other requests meanwhile. The
  // closure owns its copy of the context and the path, as it runs on another thread.
  static awaitable<MethodResult> ValidateFile(Service& s, Ctx ctx, std::int64_t, FileParams p) {
    // Named first: GCC 12 destroys a lambda temporary inside a co_await twice.
    auto validate = [ctx, path = std::move(p.path)] { return ValidateAuthDatabase(ctx, path); };
    co_return NoValue(co_await RunBlocking(s.pool_, std::move(validate)));
  }
  static awaitable<MethodResult> Start(Service& s, Ctx ctx, std::int64_t bot_id, StartParams p) {
    co_return NoValue(co_await s.StartSession(ctx, bot_id, std::move(p)));
  }
  // Succeeds for a bot that is not running as well, so a host may repeat it.
  static awaitable<MethodResult> Stop(Service& s, Ctx, std::int64_t bot_id, None) {
    co_await s.StopSession(bot_id);
    co_return NoValue({});
  }
  static awaitable<MethodResult> Logout(Service& s, Ctx ctx, std::int64_t bot_id, None) {
    co_return NoValue(co_await s.LogoutSession(ctx, bot_id));
  }
  static awaitable<MethodResult> ResetAuth(Service& s, Ctx ctx, std::int64_t bot_id, None) {
    co_return NoValue(co_await s.ResetSession(ctx, bot_id));
  }
  static awaitable<MethodResult> ResetAllAuth(Service& s, Ctx ctx, std::int64_t, None) {
    co_return NoValue(co_await s.ResetAll(ctx));
  }
  // Leaves its own context unused: Service::Shutdown cancels the service context, from which this
  // request's deadline derives.
  static awaitable<MethodResult> Shutdown(Service& s, Ctx, std::int64_t, None) {
    co_return NoValue(co_await s.Shutdown());
  }
  static awaitable<MethodResult> Snapshot(Service& s, Ctx ctx, std::int64_t, FileParams p) {
    co_return NoValue(co_await s.SnapshotTo(ctx, std::move(p.path)));
  }
  // A bot without a session yields the value "disconnected" and no error, unlike the methods that
  // need the session to do their work.
  static awaitable<MethodResult> GetState(Service& s, Ctx, std::int64_t bot_id, None) {
    auto session = s.Session(bot_id);
    co_return Value(session ? json::value((*session)->State()) : json::value("disconnected"));
  }
  static awaitable<MethodResult> GetCurrentUser(Service& s, Ctx ctx, std::int64_t bot_id, None) {
    auto session = s.Session(bot_id);
    if (!session) co_return NoValue(session.error());
    std::optional<UserIdentity> user = CurrentUser(ctx, *(*session)->Device());
    // A device without a known user gives JSON null and no error.
    co_return Value(user ? user->ToJson() : json::value(nullptr));
  }
  // The session is looked up before the address is parsed, so a bot that is not started is
  // reported ahead of a malformed address.
  static awaitable<MethodResult> ResolveIdentityOf(Service& s, Ctx ctx, std::int64_t bot_id,
                                                   AddressParams p) {
    auto session = s.Session(bot_id);
    if (!session) co_return NoValue(session.error());
    Result<client::JID> jid = ParseAddress(p.address);
    if (!jid) co_return NoValue(jid.error());
    co_return Value(ResolveIdentity(ctx, *(*session)->Device(), {}, *jid).ToJson());
  }
  // The local shared pointer keeps the session alive across the wait, even if another request
  // takes the bot out of the table meanwhile. The other session methods rely on this too.
  static awaitable<MethodResult> Send(Service& s, Ctx ctx, std::int64_t bot_id, SendParams p) {
    auto session = s.Session(bot_id);
    if (!session) co_return NoValue(session.error());
    co_return Counted(**session, co_await (*session)->Send(ctx, std::move(p)));
  }
  static awaitable<MethodResult> EditMessage(Service& s, Ctx ctx, std::int64_t bot_id, EditParams p) {
    auto session = s.Session(bot_id);
    if (!session) co_return NoValue(session.error());
    co_return Counted(**session, co_await (*session)->EditMessage(ctx, std::move(p)));
  }
  static awaitable<MethodResult> RevokeMessage(Service& s, Ctx ctx, std::int64_t bot_id,
                                               RevokeParams p) {
    auto session = s.Session(bot_id);
    if (!session) co_return NoValue(session.error());
    co_return Counted(**session, co_await (*session)->RevokeMessage(ctx, std::move(p)));
  }
  // Counts the outcome of sends, edits and revocations alike. Requests turned away earlier, for
  // bad parameters or a missing session, do not reach this and are not counted.
  static MethodResult Counted(BotSession& session, Result<std::string> id) {
    session.CountSend(id.has_value());
    return MessageID(std::move(id));
  }
  // An id of "ABC" gives {"messageId":"ABC"}. An empty id is still a success and gives
  // {"messageId":null}, so the host must accept null there.
  static MethodResult MessageID(Result<std::string> id) {
    if (!id) return NoValue(id.error());
    json::value message_id = id->empty() ? json::value(nullptr) : json::value(std::move(*id));
    return Value(json::object{{"messageId", std::move(message_id)}});
  }
  static awaitable<MethodResult> SendChatPresence(Service& s, Ctx ctx, std::int64_t bot_id,
                                                  ChatPresenceParams p) {
    auto session = s.Session(bot_id);
    if (!session) co_return NoValue(session.error());
    co_return NoValue(co_await (*session)->SendChatPresence(ctx, std::move(p)));
  }
  static awaitable<MethodResult> MarkRead(Service& s, Ctx ctx, std::int64_t bot_id, MarkReadParams p) {
    auto session = s.Session(bot_id);
    if (!session) co_return NoValue(session.error());
    co_return NoValue(co_await (*session)->MarkRead(ctx, std::move(p.ref)));
  }
  static awaitable<MethodResult> DownloadMedia(Service& s, Ctx ctx, std::int64_t bot_id,
                                               NativePayloadParams p) {
    auto session = s.Session(bot_id);
    if (!session) co_return NoValue(session.error());
    Result<Bytes> data = co_await (*session)->DownloadMedia(ctx, std::move(p.payload));
    if (!data) co_return NoValue(data.error());
    // The whole file travels in one response frame, and Base64 makes it a third larger: 3,000
    // bytes become 4,000 characters.
    co_return Value(json::object{{"dataBase64", Base64Encode(*data)}});
  }
  static awaitable<MethodResult> ListGroups(Service& s, Ctx ctx, std::int64_t bot_id, None) {
    // A list result beside an error is null.
    auto session = s.Session(bot_id);
    if (!session) co_return MethodResult{json::value(nullptr), session.error()};
    auto groups = co_await (*session)->ListGroups(ctx);
    if (!groups) co_return MethodResult{json::value(nullptr), groups.error()};
    json::array out;
    out.reserve(groups->size());
    for (const GroupSnapshot& g : *groups) out.push_back(g.ToJson());
    co_return Value(std::move(out));
  }
  static awaitable<MethodResult> GetGroup(Service& s, Ctx ctx, std::int64_t bot_id, GroupParams p) {
    // An all-empty group beside any failure.
    auto session = s.Session(bot_id);
    if (!session) co_return MethodResult{GroupSnapshot{}.ToJson(), session.error()};
    auto group = co_await (*session)->GetGroup(ctx, std::move(p.group_id));
    if (!group) co_return MethodResult{GroupSnapshot{}.ToJson(), group.error()};
    co_return Value(group->ToJson());
  }
  // Asks for a connected session, not merely a started one. The id is wrapped as a group address
  // so that ParseAddress checks it as one. Failures before the request carry no value, while a
  // failed request carries one beside its error.
  static awaitable<MethodResult> GetGroupInvite(Service& s, Ctx ctx, std::int64_t bot_id, GroupParams p) {
    auto session = s.ConnectedSession(bot_id);
    if (!session) co_return NoValue(session.error());
    Result<client::JID> jid = ParseAddress(WaAddress{.kind = "group", .value = p.group_id});
    if (!jid) co_return NoValue(jid.error());
    auto link = co_await (*session)->GetGroupInvite(ctx, std::move(*jid));
    if (!link) co_return MethodResult{json::value(""), link.error()};
    co_return Value(json::value(*link));
  }
  static awaitable<MethodResult> FetchDisappearingDuration(Service& s, Ctx ctx, std::int64_t bot_id,
                                                           AddressParams p) {
    // Decided before the session lookup, so an address that is not a group gets 0 even when the
    // bot is not started. A group without a duration also gives 0, through value_or below.
    if (p.address.kind != "group") co_return Value(json::value(0));
    auto session = s.Session(bot_id);
    if (!session) co_return NoValue(session.error());
    auto group = co_await (*session)->GetGroup(ctx, p.address.value);
    if (!group) co_return MethodResult{json::value(0), group.error()};
    co_return Value(json::value(group->ephemeral_duration.value_or(0)));
  }
  static awaitable<MethodResult> LatestVersion(Service& s, Ctx ctx, std::int64_t, None) {
    // Built on the first call, because the executor is obtained from inside a running coroutine,
    // and then reused. The method needs no session and ignores the bot id.
    if (!s.http_) {
      client::socket::HTTPClient settings;
      settings.ca_file = s.config_.client.ca_file;
      s.http_ = std::make_unique<client::socket::HTTPTransport>(co_await asio::this_coro::executor,
                                                                settings);
    }
    auto version = co_await client::GetLatestVersion(ctx, s.config_.client.web_page_url, *s.http_);
    if (!version) co_return NoValue(version.error());
    co_return Value(json::array{(*version)[0], (*version)[1], (*version)[2]});
  }

  static constexpr auto k30 = std::chrono::seconds(30);
  static constexpr auto k60 = std::chrono::seconds(60);
  static constexpr auto k120 = std::chrono::seconds(120);
  // Adding a method takes a handler above and a row here. The table stands after the handlers
  // because the initializer of a static member sees just the names declared before it. Names must
  // be unique, as Find stops at the first match; the order of rows does not matter otherwise.
  static constexpr Entry kTable[] = {
      {"handshake", k30, &Bare<&Handshake>},
      {"health", k30, &Bare<&Health>},
      {"stats", k30, &Bare<&Stats>},
      {"validate_file", k60, &Decoded<FileParams, &ValidateFile>},
      {"start", k60, &Decoded<StartParams, &Start>},
      {"stop", k30, &Bare<&Stop>},
      {"logout", k60, &Bare<&Logout>},
      {"reset_auth", k30, &Bare<&ResetAuth>},
      {"reset_all_auth", k60, &Bare<&ResetAllAuth>},
      {"shutdown", k30, &Bare<&Shutdown>},
      {"snapshot", k60, &Decoded<FileParams, &Snapshot>},
      {"get_state", k30, &Bare<&GetState>},
      {"get_current_user", k30, &Bare<&GetCurrentUser>},
      {"resolve_identity", k30, &Decoded<AddressParams, &ResolveIdentityOf>},
      {"send", k120, &Decoded<SendParams, &Send>},
      {"mark_read", k30, &Decoded<MarkReadParams, &MarkRead>},
      {"send_chat_presence", k30, &Decoded<ChatPresenceParams, &SendChatPresence>},
      {"edit_message", k30, &Decoded<EditParams, &EditMessage>},
      {"revoke_message", k30, &Decoded<RevokeParams, &RevokeMessage>},
      {"download_media", k120, &Decoded<NativePayloadParams, &DownloadMedia>},
      {"list_groups", k120, &Bare<&ListGroups>},
      {"get_group", k120, &Decoded<GroupParams, &GetGroup>},
      {"get_group_invite", k30, &Decoded<GroupParams, &GetGroupInvite>},
      {"fetch_disappearing_duration", k30, &Decoded<AddressParams, &FetchDisappearingDuration>},
      {"latest_version", k30, &Bare<&LatestVersion>},
  };

  // Matches the exact name, case included. The entry has static storage, so Handle can keep the
  // pointer across its waits.
  static const Entry* Find(std::string_view name) {
    for (const Entry& e : kTable) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
};

// Reads the same table as Handle, so the two cannot disagree: "send" gives 120 s, and a name that
// is not in the table gives 30 s.
std::chrono::seconds MethodTimeLimit(std::string_view method) {
  const Service::Methods::Entry* entry = Service::Methods::Find(method);
  return entry ? entry->limit : Service::Methods::k30;
}

awaitable<MethodResult> Service::Handle(std::string method, std::int64_t bot_id,
                                        std::optional<json::value> params) {
  const Methods::Entry* entry = Methods::Find(method);
  if (entry == nullptr) co_return NoValue(Errorf("unknown sidecar method {}", Quote(method)));
  // A child of the service context, so a request ends at its own limit or when Shutdown cancels
  // the service, whichever comes first.
  Ctx ctx = ctx_.WithTimeout(entry->limit);
  MethodResult out = co_await entry->run(*this, ctx, bot_id, params);
  ctx.Cancel();  // releases the deadline's registration in the service context
  // The latest error a host saw for a bot, kept for the operator's view of
  // bots this process knows (so that unknown ids cannot grow the table).
  if (out.err && bot_id != 0) {
    // Looked up after the handler has run, so the error of a first start is kept too, provided
    // StartSession got as far as adding the record.
    if (auto it = records_.find(bot_id); it != records_.end()) it->second->last_error = out.err.Text();
  }
  co_return out;
}

awaitable<Error> Service::SnapshotTo(Ctx ctx, std::string path) {
  // The closure holds its own reference to the storage. ResetAll may replace storage_ while the
  // pool thread is at work, and the old object must not be destroyed under it.
  auto snapshot = [ctx, path = std::move(path), storage = storage_] {
    return storage->Snapshot(ctx, path);
  };
  co_return co_await RunBlocking(pool_, std::move(snapshot));
}

Result<std::shared_ptr<BotSession>> Service::Session(std::int64_t bot_id) {
  auto it = sessions_.find(bot_id);
  if (it == sessions_.end()) return Unexpected(Errorf("Ravenwire bot session {} is not started", bot_id));
  return it->second;
}

// The connection is checked at the time of the call; it may still drop during a later wait, so
// callers must handle errors from the session as well.
Result<std::shared_ptr<BotSession>> Service::ConnectedSession(std::int64_t bot_id) {
  auto session = Session(bot_id);
  if (!session) return session;
  if (Error err = (*session)->AssertConnected()) return Unexpected(err);
  return session;
}

// Defined here because the header just forward-declares HTTPTransport, and destroying the unique
// pointer to it needs the full type.
Service::~Service() = default;

ProcessStats Service::ProcessFigures() const {
  ProcessStats out;
  // Every state gets an entry, even with a count of 0, in the order of kBotStates. Three sessions,
  // two in one state and one in another, give 2, 1 and zeros. Stopped bots have no session and are
  // not counted.
  for (std::string_view state : kBotStates) {
    std::size_t n = 0;
    for (const auto& [id, session] : sessions_) n += session->State() == state ? 1 : 0;
    out.bots_by_state.emplace_back(state, n);
  }
  // Calling an empty std::function would throw; without the callback the two figures keep their
  // defaults.
  if (config_.host_gauges) {
    HostGauges host = config_.host_gauges();
    out.requests_in_flight = host.requests_in_flight;
    out.host_frames_queued = host.host_frames_queued;
  }
  out.resident_memory_bytes = ResidentMemoryBytes();
  out.started_at = started_at_;
  // Measured on the steady clock, so a change of the system time does not affect it. The cast
  // drops fractions: 59.9 s is reported as 59.
  out.uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  out.version = kSidecarVersion;
  return out;
}

// A running session reports for itself; its record answers once the session is gone. The order
// matters, since a running bot has both.
Result<BotStats> Service::BotFigures(Ctx ctx, std::int64_t bot_id) {
  if (auto it = sessions_.find(bot_id); it != sessions_.end()) return it->second->Stats(ctx);
  auto it = records_.find(bot_id);
  if (it == records_.end()) {
    return Unexpected(Errorf("no statistics for bot {}: it was not started in this process", bot_id));
  }
  // Started earlier and stopped since: the process-wide figures only.
  const BotRecord& record = *it->second;
  BotStats out;
  out.bot_id = bot_id;
  out.state = "disconnected";
  out.process = record.total;
  out.last_close = record.last_close;
  out.last_error = record.last_error;
  out.handler_queue_highest = record.handler_queue_highest;
  return out;
}

std::vector<BotStats> Service::BotFigures(Ctx ctx) {
  std::vector<BotStats> out;
  out.reserve(records_.size());
  // Dereferenced without a check because the ids come from records_ itself, so the error for an
  // unknown bot cannot arise.
  for (const auto& [id, record] : records_) out.push_back(*BotFigures(ctx, id));
  return out;
}

// Removal happens without a wait, so of two requests that stop the same bot just one gets the
// session and the other gets null. From then on, new requests find the bot not started, even while
// the stop is still in progress.
std::shared_ptr<BotSession> Service::TakeSession(std::int64_t bot_id) {
  auto node = sessions_.extract(bot_id);
  return node ? std::move(node.mapped()) : nullptr;
}

awaitable<Error> Service::StartSession(Ctx ctx, std::int64_t bot_id, StartParams params) {
  if (bot_id < 1) co_return Error::New("botId must be positive");
  // Starting a running bot is a restart: the old session has fully stopped before the device is
  // loaded for the new one. If a later step fails, the bot stays stopped.
  co_await StopSession(bot_id);
  auto device = storage_->DeviceForBot(ctx, bot_id);
  if (!device) co_return device.error();
  client::ClientConfig config = config_.client;
  config.log = config_.log->Sub(fmt::format("bot {}", bot_id))->Sub("Client");
  auto executor = co_await asio::this_coro::executor;
  // The same record serves every session of the bot, so its totals carry over restarts. The
  // reference stays valid when other bots are added, because a std::map does not move its
  // elements.
  std::shared_ptr<BotRecord>& record = records_[bot_id];
  if (!record) record = std::make_shared<BotRecord>();
  // The session lives under the service's context, not the request's deadline.
  auto session = BotSession::New(executor, ctx_, bot_id, storage_, *device, emit_, std::move(config),
                                 record);
  // Entered before Start is awaited, so that a stop or a shutdown arriving meanwhile can find the
  // session.
  sessions_[bot_id] = session;
  if (Error err = co_await session->Start(std::move(params))) {
    // While Start was waiting, another request may have removed this session or put a newer one
    // under the same id. Comparing the pointers keeps this clean-up from dropping the newer one.
    if (auto it = sessions_.find(bot_id); it != sessions_.end() && it->second == session) {
      sessions_.erase(it);
    }
    co_await session->Stop();
    co_return err;
  }
  co_return Error();
}

awaitable<void> Service::StopSession(std::int64_t bot_id) {
  if (auto session = TakeSession(bot_id)) co_await session->Stop();
}

// A running session handles its own logout, after leaving the table.
awaitable<Error> Service::LogoutSession(Ctx ctx, std::int64_t bot_id) {
  if (auto session = TakeSession(bot_id)) co_return co_await session->Logout(ctx);
  // Not running: delete the local state only, without telling the server.
  std::shared_ptr<AuthStorage> storage = storage_;
  auto device = storage->DeviceForBot(ctx, bot_id);
  if (!device) co_return device.error();
  co_return storage->DeleteBot(ctx, bot_id, *device);
}

// Unlike a logout, this just stops the session and deletes the local state. The stop comes first
// so that the session is not at work on data being deleted. The device stays null if no session
// was running.
awaitable<Error> Service::ResetSession(Ctx ctx, std::int64_t bot_id) {
  std::shared_ptr<client::store::Device> device;
  if (auto session = TakeSession(bot_id)) {
    co_await session->Stop();
    device = session->Device();
  }
  co_return storage_->DeleteBot(ctx, bot_id, std::move(device));
}

// The order is fixed: sessions stop while their storage is still open, the storage closes before
// its files go, and storage_ is replaced once the new database is open. The records in records_
// are kept, so statistics survive the reset.
awaitable<Error> Service::ResetAll(Ctx ctx) {
  co_await StopAll();
  if (Error err = storage_->Close()) co_return err;
  // SQLite keeps its write-ahead log and shared-memory index beside the database under these
  // suffixes. A stale log must not be left for the new database, and either file may be absent
  // already, which RemoveIfPresent accepts.
  for (const std::string& path : {config_.database_path, config_.database_path + "-wal", config_.database_path + "-shm"}) {
    if (Error err = RemoveIfPresent(path)) co_return Errorf("remove Ravenwire auth storage: {}", err);
  }
  auto storage = AuthStorage::Open(ctx, config_.database_path);
  if (!storage) co_return storage.error();
  (*storage)->CheckpointInBackground();
  storage_ = std::move(*storage);
  co_return Error();
}

awaitable<void> Service::StopAll() {
  std::map<std::int64_t, std::shared_ptr<BotSession>> old;
  // The swap empties the table before the first wait. Looping over sessions_ itself would break if
  // another request added or removed an entry while a stop was awaited.
  old.swap(sessions_);
  for (auto& [id, session] : old) co_await session->Stop();
}

std::uint64_t Service::BoundBots() {
  Result<std::int64_t> n = storage_->BoundBots();
  // The sign is checked before the cast, as -1 would otherwise turn into a huge unsigned number. A
  // failed query also gives 0.
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

awaitable<Error> Service::Shutdown() {
  // Cancelling first tells running requests and sessions to finish, so the stops below need not
  // wait for their deadlines. The storage closes last because a session may still use it while
  // stopping.
  ctx_.Cancel();
  co_await StopAll();
  co_return storage_->Close();
}

}  // namespace rw::sidecar
