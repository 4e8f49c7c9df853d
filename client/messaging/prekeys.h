#ifndef RW_CLIENT_MESSAGING_PREKEYS_H_
#define RW_CLIENT_MESSAGING_PREKEYS_H_

// Prekeys: keeping the server's stock of this device's one-time prekeys
// filled (after each login and when the server reports a low count) and
// fetching other devices' bundles. The stanzas are in prekey_nodes.h.
//
// One PreKeys belongs to one client and lives as long as it, on the client's
// executor. Uploads are serialised by an AsyncMutex held across the upload's
// queries.

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "client/core/core.h"
#include "client/messaging/prekey_nodes.h"
#include "client/types/jid.h"
#include "common/async.h"
#include "common/async_mutex.h"
#include "common/ctx.h"
#include "common/result.h"
#include "signal/keys/prekey/bundle.h"

namespace rw::client {

// One device's answer in a prekey fetch: its bundle, or why it has none.
struct PreKeyResp {
  std::optional<signal::prekey::Bundle> bundle;
  Error error;
};

class PreKeys {
 public:
  // Registers the check of the server's stock after each login.
  explicit PreKeys(Core& core);
  PreKeys(const PreKeys&) = delete;
  PreKeys& operator=(const PreKeys&) = delete;

  // The server's count of this device's one-time prekeys. Errors: "failed to
  // get prekey count on server: ...", the attribute parser's errors.
  awaitable<Result<int>> GetServerPreKeyCount(Ctx ctx);
  // Uploads 812 (initial) or 50 prekeys with the signed prekey and identity;
  // failures are logged. Serialised; skipped when an upload less than 10
  // minutes ago left the server 50 or more.
  // REQUIRES: not holding the upload lock (it takes it).
  awaitable<void> UploadPreKeys(Ctx ctx, bool initial);
  // The bundle (or the error) of each requested device the server answered
  // for. Errors: "failed to send prekey request: ...", "got empty response to
  // prekey request".
  awaitable<Result<std::map<JID, PreKeyResp>>> FetchPreKeys(Ctx ctx, std::vector<JID> devices);
  // The same for the send path: failures logged, failed devices left out.
  awaitable<std::map<JID, signal::prekey::Bundle>> FetchPreKeysNoError(Ctx ctx,
                                                                       std::vector<JID> devices);

 private:
  // `count` prekeys not yet uploaded: stored ones first, then new ones, whose
  // pairs are made on the blocking pool (inline without one) and then stored.
  // Errors: the store's. REQUIRES: holding the upload lock.
  awaitable<Result<std::vector<keys::PreKey>>> GetOrGenPreKeys(Ctx ctx, std::uint32_t count);
  // After a login: refills when the server or the database holds fewer than
  // kMinPreKeyCount keys.
  awaitable<void> CheckAfterLogin(Ctx ctx);

  Core& core_;
  Logger& log_;
  AsyncMutex upload_lock_;
  std::chrono::steady_clock::time_point last_upload_{};
};

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_PREKEYS_H_
