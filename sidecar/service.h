#ifndef RW_SIDECAR_SERVICE_H_
#define RW_SIDECAR_SERVICE_H_

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/config.h"
#include "common/async.h"
#include "common/log.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/result.h"
#include "sidecar/auth_storage.h"
#include "sidecar/bot_session.h"
#include "sidecar/stats.h"

namespace rw::client::socket {
class HTTPTransport;
}

namespace rw::sidecar {

// What a method returns: a value (absent when the method has none) and an error.
// A failing method may still return a value (`get_group` returns an empty group).
struct MethodResult {
  std::optional<boost::json::value> result;
  Error err;
};

// The time limit of a method: 120 s for the long network operations, 60 s for
// starting, logging out and the storage-wide operations, 30 s for everything
// else, unknown names included.
std::chrono::seconds MethodTimeLimit(std::string_view method);

// What the request loop and the writer know about the host link now.
struct HostGauges {
  std::size_t requests_in_flight = 0;
  std::size_t host_frames_queued = 0;
};

// What the service is started with.
struct ServiceConfig {
  std::string database_path;
  // Every bot's client starts from this; its logger and proxy are per bot.
  client::ClientConfig client;
  // The sidecar's own logger; each bot's client logs through a child named
  // after the bot.
  std::shared_ptr<Logger> log = NoopLogger();
  // Read for the operator's view; zeros when unset.
  std::function<HostGauges()> host_gauges{};
};

// The sidecar's dispatcher: owns the auth storage, the table of running bot
// sessions and the event sink. Handle runs on up to 64 worker tasks at once,
// all on the io thread: the session table and the storage pointer are touched
// only there, so they need no lock, and no lock is held across a wait. Only
// the snapshot and the file validation run on the pool, each on a connection
// of its own.
class Service {
 public:
  // Derives the service context from `root` and opens the auth storage; the
  // storage error is returned unchanged.
  // Blocking storage work (snapshots, integrity checks) runs on `pool`.
  static Result<std::unique_ptr<Service>> Create(Ctx root, ServiceConfig config, EventSink emit,
                                                 asio::thread_pool& pool);

  ~Service();

  // Runs one method under its time limit.
  awaitable<MethodResult> Handle(std::string method, std::int64_t bot_id,
                                 std::optional<boost::json::value> params);

  // The operator's view: the process's figures, and those of every bot
  // started in this process (running or not), by bot id.
  ProcessStats ProcessFigures() const;
  std::vector<BotStats> BotFigures(Ctx ctx);
  // One bot's figures; an error when it was not started in this process.
  Result<BotStats> BotFigures(Ctx ctx, std::int64_t bot_id);
  // How many bots the database binds to a device; 0 when it cannot tell.
  std::uint64_t BoundBots();

  // Cancels every session, stops them and closes the storage. A second call
  // finds nothing to do and succeeds.
  awaitable<Error> Shutdown();

 private:
  Service(Ctx ctx, ServiceConfig config, EventSink emit, std::unique_ptr<AuthStorage> storage,
          asio::thread_pool& pool);
  struct Methods;
  friend std::chrono::seconds MethodTimeLimit(std::string_view method);

  Result<std::shared_ptr<BotSession>> Session(std::int64_t bot_id);
  Result<std::shared_ptr<BotSession>> ConnectedSession(std::int64_t bot_id);
  // Removes the bot's entry, if any, and returns it.
  std::shared_ptr<BotSession> TakeSession(std::int64_t bot_id);

  awaitable<Error> StartSession(Ctx ctx, std::int64_t bot_id, StartParams params);
  awaitable<void> StopSession(std::int64_t bot_id);
  awaitable<Error> LogoutSession(Ctx ctx, std::int64_t bot_id);
  awaitable<Error> ResetSession(Ctx ctx, std::int64_t bot_id);
  awaitable<Error> ResetAll(Ctx ctx);
  awaitable<void> StopAll();
  awaitable<Error> SnapshotTo(Ctx ctx, std::string path);


  Ctx ctx_;
  ServiceConfig config_;
  EventSink emit_;
  asio::thread_pool& pool_;
  // `reset_all_auth` replaces it; a request that still holds the old one
  // finds it closed.
  std::shared_ptr<AuthStorage> storage_;
  std::map<std::int64_t, std::shared_ptr<BotSession>> sessions_;
  // Every bot started in this process, kept until it ends.
  std::map<std::int64_t, std::shared_ptr<BotRecord>> records_;
  SystemTime started_at_ = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // For the sidecar's own requests (the latest version).
  std::unique_ptr<client::socket::HTTPTransport> http_;
};

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_SERVICE_H_
