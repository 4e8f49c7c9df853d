#ifndef RW_CLIENT_USERS_TOKENS_H_
#define RW_CLIENT_USERS_TOKENS_H_

// Privacy and client-side tokens: the tokens contacts gave us (attached to
// what we send them), the tokens this account issues, the NCT salt of the
// client-side token, and the "privacy_token" notification row. The token
// rules and stanzas are in tokens_nodes.h.
//
// One Tokens belongs to one client and lives as long as it, on the client's
// executor.

#include <functional>

#include "client/binary/node.h"
#include "client/core/core.h"
#include "client/types/jid.h"
#include "client/users/tokens_nodes.h"
#include "common/async.h"
#include "common/ctx.h"
#include "common/result.h"

namespace rw::client {

class Tokens {
 public:
  // Registers the "privacy_token" row and the pruning of expired tokens at
  // each login.
  explicit Tokens(Core& core);
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

  // The key under which privacy tokens of `jid` are stored: its LID when
  // known, else `jid`; agent and device dropped.
  awaitable<JID> ResolveTCTokenStorageLID(Ctx ctx, JID jid);
  // The privacy token to attach for `jid`; empty when none is stored or it
  // expired. Errors: kErrNoDeviceJID, "failed to get privacy token: ...".
  awaitable<Result<Bytes>> EnsureTCToken(Ctx ctx, JID jid);
  // After a successful direct send: issues this account's token on a task of
  // its own when one is due for `jid` this week.
  awaitable<void> AfterDirectSend(Ctx ctx, JID jid);
  // Issues this account's token to `jid` with time `t` and records the time;
  // failures are logged. Runs under the client's background context.
  awaitable<void> IssuePrivacyTokenAndSave(JID jid, TokenTime t);
  // A contact's identity changed: the token issued to it this period is
  // issued again, so that it stays valid for its new device.
  awaitable<void> ReissueAfterIdentityChange(Ctx ctx, JID person);
  // Starts deleting expired tokens from the store on a task of its own, at
  // most once a day and one at a time.
  void DeleteExpiredPrivacyTokens();
  // HMAC-SHA256 of `jid`'s LID under the NCT salt; empty when there is no
  // salt, no LID, or `jid` carries no tokens.
  awaitable<Bytes> GenerateCsToken(Ctx ctx, JID jid);
  awaitable<void> StoreNCTSalt(Ctx ctx, Bytes salt);
  awaitable<void> ClearNCTSalt(Ctx ctx);
  SenderTimestampCache& tc_sender_ts() { return tc_sender_ts_; }

  // The clock of the token rules; tests move it.
  std::function<TokenTime()> now = [] { return std::chrono::system_clock::now(); };

 private:
  awaitable<void> HandlePrivacyTokenNotification(binary::Node node);

  Core& core_;
  Logger& log_;
  SenderTimestampCache tc_sender_ts_;
  bool tc_prune_running_ = false;
  TokenTime tc_last_db_prune_{};
};

}  // namespace rw::client

#endif  // RW_CLIENT_USERS_TOKENS_H_
