#ifndef RW_CLIENT_ACCOUNT_APP_STATE_H_
#define RW_CLIENT_ACCOUNT_APP_STATE_H_

// App state: the account's settings that every device shares (contacts,
// mutes, pins, archives, the push name, the NCT salt, ...), kept in five
// collections on the server. This fetches a collection's snapshot and
// patches, has the processor (client/appstate) verify and decode them,
// applies each mutation to the stores and raises its event, asks our own
// devices for app-state keys it lacks, takes the phone's snapshot-recovery
// answers, and handles the "server_sync" notification row.
//
// One AppState belongs to one client, on the client's executor. Fetches are
// serialised by the app-state sync lock, held across a whole fetch (its
// queries and downloads); key requests are bounded by the request map.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/appstate/processor.h"
#include "client/binary/node.h"
#include "client/core/core.h"
#include "common/async.h"
#include "common/async_mutex.h"
#include "common/ctx.h"

namespace WAWebProtobufsE2E {
class PeerDataOperationRequestResponseMessage;
}

namespace rw::client {

class Sender;
class Tokens;
class Transfers;

// The five collections, in the order a fetch of all of them takes them.
inline constexpr std::array<std::string_view, 5> kAppStateCollections = {
    "critical_block", "critical_unblock_low", "regular_high", "regular", "regular_low"};

class AppState {
 public:
  // Registers the "server_sync" notification row (on a task of its own).
  AppState(Core& core, Tokens& tokens, Transfers& transfers, Sender& sender);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Fetches collection `name` and dispatches the events of what changed, in
  // order. `full_sync` starts from an empty collection (a snapshot);
  // `only_if_not_synced` does nothing for a collection that has a version.
  // Errors: "failed to reset app state %s version: %w", "failed to get app
  // state %s version: %w", "failed to fetch app state %s patches: %w",
  // "server unexpectedly returned snapshot for %s without asking",
  // "unexpected non-empty input state (v%d) for %s when applying snapshot",
  // "failed to decode app state %s patches: %w", "failed to update contact
  // store with data from snapshot: %v".
  // REQUIRES: not holding the sync lock (it takes it).
  awaitable<Error> FetchAppState(Ctx ctx, std::string name, bool full_sync, bool only_if_not_synced);

  // Fetches the five collections in their order (after our phone shared
  // keys), each only when it never synced if `only_if_not_synced`. A failure
  // is logged and the next collection follows.
  awaitable<void> FetchAll(Ctx ctx, bool only_if_not_synced);

  // A peer-data response from our phone that may carry a snapshot recovery;
  // true when it did (handled or ignored as documented).
  awaitable<bool> HandleRecovery(Ctx ctx, std::string requester,
                                 const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response);

  // When key `key_id` (lower-case hex) was last asked for; none when never.
  std::optional<std::chrono::steady_clock::time_point> KeyRequestedAt(const std::string& key_id) const;

  appstate::Processor& processor() { return processor_; }

 private:
  struct Fetched;
  // One round: the query for patches from `version` (with a snapshot when
  // `want_snapshot`), the collection node parsed and its blobs downloaded.
  awaitable<Result<appstate::PatchList>> FetchPatches(Ctx ctx, const std::string& name,
                                                      std::uint64_t version, bool want_snapshot);
  // Decodes an answer from `state`; on a missing key, requests the keys on a
  // task of its own. Errors: "failed to decode app state %s patches: %w".
  awaitable<Result<std::vector<appstate::Mutation>>> ApplyPatches(
      Ctx ctx, const std::string& name, const appstate::PatchList& list, appstate::HashState& state,
      bool full_sync);
  // The events of `mutations`, after applying each to the stores.
  Result<std::vector<std::shared_ptr<events::Event>>> CollectEvents(
      Ctx ctx, const std::string& name, std::vector<appstate::Mutation> mutations, bool full_sync,
      bool emit);
  std::shared_ptr<events::Event> ApplyMutation(Ctx ctx, const appstate::Mutation& mutation,
                                               bool full_sync);
  awaitable<void> RequestMissingKeys(appstate::PatchList list);
  awaitable<void> HandleServerSyncNotification(binary::Node node);

  Core& core_;
  Tokens& tokens_;
  Transfers& transfers_;
  Sender& sender_;
  Logger& log_;
  appstate::Processor processor_;
  AsyncMutex sync_lock_;
  // Key id (lower-case hex) -> when it was last asked of our devices.
  std::map<std::string, std::chrono::steady_clock::time_point> key_requests_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_ACCOUNT_APP_STATE_H_
