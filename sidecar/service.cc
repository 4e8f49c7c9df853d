#include "sidecar/service.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/bytes.h"
#include "sidecar/build_info.h"
#include "sidecar/ipc_frame.h"
#include "sidecar/records.h"

namespace rw::sidecar {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Operations that need parts of the client this build does not have yet.
const Error kErrBotsUnavailable = Error::New("bot sessions are not available in this build");
const Error kErrLatestVersionUnavailable =
    Error::New("latest version lookup is not available in this build");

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
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return {};
  return Errorf("remove {}: {}", path, std::strerror(errno));
}

}  // namespace

std::chrono::seconds MethodTimeLimit(std::string_view method) {
  if (method == "send" || method == "get_group" || method == "list_groups" ||
      method == "download_media") {
    return 120s;
  }
  if (method == "start" || method == "logout" || method == "snapshot" || method == "validate_file" ||
      method == "reset_all_auth") {
    return 60s;
  }
  return 30s;
}

Result<std::unique_ptr<Service>> Service::Create(Ctx root, std::string database_path, EventSink emit,
                                                 asio::thread_pool& pool) {
  Ctx ctx = root.WithCancel();
  auto storage = AuthStorage::Open(ctx, database_path);
  if (!storage) {
    ctx.Cancel();
    return Unexpected(storage.error());
  }
  return std::unique_ptr<Service>(
      new Service(ctx, std::move(database_path), std::move(emit), std::move(*storage), pool));
}

Service::Service(Ctx ctx, std::string path, EventSink emit, std::unique_ptr<AuthStorage> storage,
                 asio::thread_pool& pool)
    : ctx_(std::move(ctx)),
      database_path_(std::move(path)),
      emit_(std::move(emit)),
      pool_(pool),
      storage_(std::move(storage)) {}

std::shared_ptr<AuthStorage> Service::Storage() {
  std::lock_guard lock(storage_mu_);
  return storage_;
}

awaitable<MethodResult> Service::Handle(std::string method, std::int64_t bot_id,
                                        std::optional<json::value> params) {
  Ctx ctx = ctx_.WithTimeout(MethodTimeLimit(method));
  MethodResult out = co_await Dispatch(ctx, method, bot_id, params);
  ctx.Cancel();  // releases the deadline's registration in the service context
  co_return out;
}

awaitable<MethodResult> Service::Dispatch(Ctx ctx, const std::string& method, std::int64_t bot_id,
                                          const std::optional<json::value>& params) {
  if (method == "handshake") co_return Value(HandshakeResult());

  if (method == "health") {
    std::size_t count = 0;
    {
      std::shared_lock lock(mu_);
      count = sessions_.size();
    }
    co_return Value(json::object{{"healthy", true}, {"sessions", count}});
  }

  if (method == "validate_file") {
    FileParams p;
    if (Error err = DecodeParams(params, p)) co_return NoValue(err);
    // Named first: GCC 12 destroys a lambda temporary inside a co_await twice.
    auto validate = [ctx, path = p.path] { return ValidateAuthDatabase(ctx, path); };
    Error err = co_await RunBlocking(pool_, std::move(validate));
    co_return NoValue(err);
  }

  if (method == "start") {
    StartParams p;
    if (Error err = DecodeParams(params, p)) co_return NoValue(err);
    co_return NoValue(co_await StartSession(ctx, bot_id, std::move(p.proxy), p.version));
  }

  if (method == "stop") {
    co_await StopSession(bot_id);
    co_return NoValue({});
  }

  if (method == "logout") co_return NoValue(co_await LogoutSession(ctx, bot_id));
  if (method == "reset_auth") co_return NoValue(co_await ResetSession(ctx, bot_id));
  if (method == "reset_all_auth") co_return NoValue(co_await ResetAll(ctx));
  if (method == "shutdown") co_return NoValue(co_await Shutdown());

  if (method == "snapshot") {
    FileParams p;
    if (Error err = DecodeParams(params, p)) co_return NoValue(err);
    auto snapshot = [ctx, path = p.path, storage = Storage()] { return storage->Snapshot(ctx, path); };
    Error err = co_await RunBlocking(pool_, std::move(snapshot));
    co_return NoValue(err);
  }

  if (method == "get_state") {
    auto session = Session(bot_id);
    co_return Value(session ? json::value((*session)->State()) : json::value("disconnected"));
  }

  if (method == "get_current_user") {
    auto session = Session(bot_id);
    if (!session) co_return NoValue(session.error());
    co_return NoValue(kErrBotsUnavailable);
  }

  if (method == "resolve_identity") {
    AddressParams p;
    if (Error err = DecodeParams(params, p)) co_return NoValue(err);
    auto session = Session(bot_id);
    if (!session) co_return NoValue(session.error());
    co_return NoValue(kErrBotsUnavailable);
  }

  if (method == "send") {
    SendParams p;
    if (Error err = DecodeParams(params, p)) co_return NoValue(err);
    auto session = Session(bot_id);
    if (!session) co_return NoValue(session.error());
    co_return NoValue(kErrBotsUnavailable);
  }

  if (method == "mark_read") {
    MarkReadParams p;
    if (Error err = DecodeParams(params, p)) co_return NoValue(err);
    auto session = Session(bot_id);
    if (!session) co_return NoValue(session.error());
    co_return NoValue(kErrBotsUnavailable);
  }

  if (method == "download_media") {
    NativePayloadParams p;
    if (Error err = DecodeParams(params, p)) co_return NoValue(err);
    auto session = Session(bot_id);
    if (!session) co_return NoValue(session.error());
    co_return NoValue(kErrBotsUnavailable);
  }

  if (method == "list_groups") {
    auto session = Session(bot_id);
    if (!session) co_return NoValue(session.error());
    // A list result beside an error is null.
    co_return MethodResult{json::value(nullptr), kErrBotsUnavailable};
  }

  if (method == "get_group") {
    GroupParams p;
    if (Error err = DecodeParams(params, p)) co_return NoValue(err);
    auto session = Session(bot_id);
    if (!session) co_return NoValue(session.error());
    co_return MethodResult{GroupSnapshot{}.ToJson(), kErrBotsUnavailable};
  }

  if (method == "get_group_invite") {
    GroupParams p;
    if (Error err = DecodeParams(params, p)) co_return NoValue(err);
    auto session = ConnectedSession(bot_id);
    if (!session) co_return NoValue(session.error());
    co_return MethodResult{json::value(""), kErrBotsUnavailable};
  }

  if (method == "fetch_disappearing_duration") {
    AddressParams p;
    if (Error err = DecodeParams(params, p)) co_return NoValue(err);
    if (p.address.kind != "group") co_return Value(json::value(0));
    auto session = Session(bot_id);
    if (!session) co_return NoValue(session.error());
    co_return MethodResult{json::value(0), kErrBotsUnavailable};
  }

  if (method == "latest_version") co_return NoValue(kErrLatestVersionUnavailable);

  co_return NoValue(Errorf("unknown sidecar method {}", Quote(method)));
}

Result<std::shared_ptr<BotSession>> Service::Session(std::int64_t bot_id) {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(bot_id);
  if (it == sessions_.end()) return Unexpected(Errorf("Ravenwire bot session {} is not started", bot_id));
  return it->second;
}

Result<std::shared_ptr<BotSession>> Service::ConnectedSession(std::int64_t bot_id) {
  auto session = Session(bot_id);
  if (!session) return session;
  if (Error err = (*session)->AssertConnected()) return Unexpected(err);
  return session;
}

std::shared_ptr<BotSession> Service::TakeSession(std::int64_t bot_id) {
  std::unique_lock lock(mu_);
  auto node = sessions_.extract(bot_id);
  return node ? std::move(node.mapped()) : nullptr;
}

awaitable<Error> Service::StartSession(Ctx ctx, std::int64_t bot_id, std::optional<std::string> proxy,
                                       std::array<std::uint32_t, 3> version) {
  if (bot_id < 1) co_return Error::New("botId must be positive");
  co_await StopSession(bot_id);
  auto device = Storage()->DeviceForBot(ctx, bot_id);
  if (!device) co_return device.error();
  // Bot sessions arrive with the client; until then no session can be created.
  (void)proxy;
  (void)version;
  co_return kErrBotsUnavailable;
}

awaitable<void> Service::StopSession(std::int64_t bot_id) {
  if (auto session = TakeSession(bot_id)) co_await session->Stop();
}

awaitable<Error> Service::LogoutSession(Ctx ctx, std::int64_t bot_id) {
  if (auto session = TakeSession(bot_id)) co_return co_await session->Logout(ctx);
  // Not running: delete the local state only, without telling the server.
  std::shared_ptr<AuthStorage> storage = Storage();
  auto device = storage->DeviceForBot(ctx, bot_id);
  if (!device) co_return device.error();
  co_return storage->DeleteBot(ctx, bot_id, *device);
}

awaitable<Error> Service::ResetSession(Ctx ctx, std::int64_t bot_id) {
  std::shared_ptr<client::store::Device> device;
  if (auto session = TakeSession(bot_id)) {
    co_await session->Stop();
    device = session->Device();
  }
  co_return Storage()->DeleteBot(ctx, bot_id, std::move(device));
}

awaitable<Error> Service::ResetAll(Ctx ctx) {
  co_await StopAll();
  if (Error err = Storage()->Close()) co_return err;
  for (const std::string& path : {database_path_, database_path_ + "-wal", database_path_ + "-shm"}) {
    if (Error err = RemoveIfPresent(path)) co_return Errorf("remove Ravenwire auth storage: {}", err);
  }
  auto storage = AuthStorage::Open(ctx, database_path_);
  if (!storage) co_return storage.error();
  std::lock_guard lock(storage_mu_);
  storage_ = std::move(*storage);
  co_return Error();
}

awaitable<void> Service::StopAll() {
  std::map<std::int64_t, std::shared_ptr<BotSession>> old;
  {
    std::unique_lock lock(mu_);
    old.swap(sessions_);
  }
  for (auto& [id, session] : old) co_await session->Stop();
}

awaitable<Error> Service::Shutdown() {
  ctx_.Cancel();
  co_await StopAll();
  co_return Storage()->Close();
}

}  // namespace rw::sidecar
