// Privacy and client-side tokens (see tokens.h).

#include "client/users/tokens.h"

#include "client/binary/attr_utility.h"
#include "client/core/errors.h"
#include "client/core/notifications.h"
#include "client/store/device.h"
#include "client/users/notification_nodes.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;

namespace {

JID NonAD(const JID& jid) { return jid.ToNonAD(); }

}  // namespace

// Tokens travel both ways. A contact's token arrives by notification, is stored, and is handed out
// by EnsureTCToken; this account's own is issued by AfterDirectSend or ReissueAfterIdentityChange.
// The time of the last issue is kept in memory and beside the contact's stored token. The
// callbacks capture this object, so it must outlive their use.
Tokens::Tokens(Core& core) : core_(core), log_(core.log()) {
  core.notifications().Register("privacy_token", NotificationRun::kInline, [this](Node n) {
    return HandlePrivacyTokenNotification(std::move(n));
  });
  // Expired privacy tokens go once a day, starting with a login.
  core.AddLoginHook([this](Ctx) -> awaitable<void> {
    DeleteExpiredPrivacyTokens();
    co_return;
  });
}

// Gives the key under which a contact's token is stored: the LID when a phone number maps to one,
// otherwise the address without its device part. A failed lookup is logged and falls back, so
// callers get a usable key. Storing and reading both go through here, or the same contact could
// end up under two keys.
awaitable<JID> Tokens::ResolveTCTokenStorageLID(Ctx ctx, JID jid) {
  JID user = NonAD(jid);
  store::Device& device = core_.device();
  if (user.server == kPhoneServer) {
    Result<JID> lid = device.lids->GetLIDForPN(ctx, user);
    if (!lid) {
      log_.Debugf("Failed to resolve LID for tctoken JID {}: {}", user.String(), lid.error());
    } else if (!lid->IsEmpty()) {
      co_return NonAD(*lid);
    }
  }
  co_return user;
}

// An empty result means there is no token to attach and is not an error; errors are kept for a
// missing device identity and a failing store.
awaitable<Result<Bytes>> Tokens::EnsureTCToken(Ctx ctx, JID jid) {
  store::Device& device = core_.device();
  if (!device.id) co_return Unexpected(kErrNoDeviceJID);
  // Starts a task at most and does not wait for it, so an expired row may still be read below.
  // That is why the expiry is tested again before the token is returned.
  DeleteExpiredPrivacyTokens();
  JID key = co_await ResolveTCTokenStorageLID(ctx, jid);
  auto stored = device.privacy_tokens->GetPrivacyToken(ctx, key);
  if (!stored) co_return Unexpected(Errorf("failed to get privacy token: {}", stored.error()));
  if (!*stored) co_return Bytes{};
  const store::PrivacyToken& token = **stored;
  TokenTime now_t = now();
  // An empty token still tells when this account last issued its own.
  tc_sender_ts_.ValidateAndSet(key, token.sender_timestamp, now_t);
  if (token.token.empty() || IsTCTokenExpired(token.timestamp, now_t)) co_return Bytes{};
  co_return token.token;
}

// Decides whether this account should issue a token to the contact after a message, and leaves the
// request to a task so that the send is not held up.
awaitable<void> Tokens::AfterDirectSend(Ctx ctx, JID jid) {
  if (!ShouldSendTCTokenInChatAction(jid)) co_return;
  JID key = co_await ResolveTCTokenStorageLID(ctx, jid);
  TokenTime now_t = now();
  if (!ShouldSendNewTCToken(tc_sender_ts_.Get(key), now_t)) co_return;
  // Recorded before the task runs, so that a second send in the same week
  // does not issue a second token while the first is on its way.
  tc_sender_ts_.Set(key, now_t, now_t);
  // The key and time are passed by value into the task's own frame, so it needs nothing from this
  // coroutine after it returns.
  core_.Go("issue privacy token", IssuePrivacyTokenAndSave(key, now_t));
}

awaitable<void> Tokens::IssuePrivacyTokenAndSave(JID jid, TokenTime t) {
  // Runs detached from the send that caused it, so it uses the client's context and not one that
  // may end with that send.
  Ctx ctx = core_.background_ctx();
  InfoQuery q{.ns = "privacy", .type = "set", .to = kServerAddress,
              .content = Nodes{BuildPrivacyTokenIssueNode(jid, t)}};
  Result<Node> answer = co_await core_.SendIQ(ctx, std::move(q));
  if (!answer) {
    log_.Warnf("Failed to issue privacy token for {}: {}", jid.String(), answer.error());
    co_return;
  }
  // AfterDirectSend has already recorded this time, but on a re-issue this is where memory first
  // learns it, once the server has accepted the token.
  tc_sender_ts_.Set(jid, t, now());
  store::Device& device = core_.device();
  // Loaded after the round trip, so a token the contact sent in the meantime is written back and
  // not overwritten by an older copy.
  auto stored = device.privacy_tokens->GetPrivacyToken(ctx, NonAD(jid));
  if (!stored) {
    log_.Warnf("Failed to load tctoken while persisting sender timestamp for {}: {}",
                jid.String(), stored.error());
    co_return;
  }
  // The time is saved beside a contact's token. Without one there is no row to update, and the
  // time stays in memory.
  if (!*stored || (*stored)->token.empty()) co_return;
  // The whole row is copied and one field changed, so the write keeps the contact's token and its
  // timestamp.
  store::PrivacyToken token = **stored;
  token.sender_timestamp = t;
  std::vector<store::PrivacyToken> one{std::move(token)};
  if (Error err = device.privacy_tokens->PutPrivacyTokens(ctx, one)) {
    log_.Warnf("Failed to persist privacy token sender timestamp for {}: {}", jid.String(), err);
  }
}

void Tokens::DeleteExpiredPrivacyTokens() {
  TokenTime now_t = now();
  if (tc_prune_running_) return;
  // The zero time marks that no prune has run yet and lets the first call through. After that,
  // exactly 24 hours is still too early: a prune at 10:00 blocks a call at 10:00 the next day, but
  // not one a moment later.
  if (tc_last_db_prune_ != TokenTime{} && now_t - tc_last_db_prune_ <= std::chrono::hours(24)) return;
  // Set when the prune starts, not when it succeeds, so a failing store is tried again after a day
  // and not on each send.
  tc_last_db_prune_ = now_t;
  tc_prune_running_ = true;
  // The object and cutoff are parameters, not captures: parameters are copied into the coroutine
  // frame, while captures would live in the temporary lambda, which is gone before the task ends.
  core_.Go("prune privacy tokens", [](Tokens* self, TokenTime cutoff) -> awaitable<void> {
    auto done = [self] { self->tc_prune_running_ = false; };
    auto store = self->core_.device().privacy_tokens;
    Result<std::int64_t> removed =
        store->DeleteExpiredPrivacyTokens(self->core_.background_ctx(), cutoff);
    if (!removed) {
      self->log_.Warnf("Failed to remove expired tctokens from DB: {}", removed.error());
    } else if (*removed > 0) {
      self->log_.Infof("Removed {} expired tctokens from DB", *removed);
    }
    done();
    co_return;
  }(this, TCTokenCutoff(now_t)));
}

// Computes a token from the stored salt and the contact's LID. Whatever is missing gives an empty
// result, so a caller can go on without a token.
awaitable<Bytes> Tokens::GenerateCsToken(Ctx ctx, JID jid) {
  if (!ShouldSendTCTokenInChatAction(jid)) co_return Bytes{};
  store::Device& device = core_.device();
  auto salt = device.nct_salt->GetNCTSalt(ctx);
  if (!salt) {
    log_.Debugf("Failed to load NCT salt for cstoken: {}", salt.error());
    co_return Bytes{};
  }
  if (!*salt || (*salt)->empty()) co_return Bytes{};
  JID lid = NonAD(jid);
  if (lid.server == kPhoneServer) {
    Result<JID> found = device.lids->GetLIDForPN(ctx, lid);
    if (!found) {
      log_.Debugf("Failed to resolve LID for cstoken JID {}: {}", lid.String(), found.error());
      co_return Bytes{};
    }
    // Unlike ResolveTCTokenStorageLID there is no fallback to the phone number, because the LID is
    // an input of the computation.
    if (found->IsEmpty()) co_return Bytes{};
    lid = NonAD(*found);
  }
  co_return ComputeCSToken(**salt, lid);
}

awaitable<void> Tokens::StoreNCTSalt(Ctx ctx, Bytes salt) {
  store::Device& device = core_.device();
  // An empty salt is ignored and the stored one stays; removing it is the job of ClearNCTSalt.
  if (salt.empty()) co_return;
  if (Error err = device.nct_salt->PutNCTSalt(ctx, salt)) {
    log_.Warnf("Failed to store NCT salt: {}", err);
    co_return;
  }
  log_.Debugf("Stored new NCT salt");
}

awaitable<void> Tokens::ClearNCTSalt(Ctx ctx) {
  store::Device& device = core_.device();
  log_.Debugf("Clearing NCT salt");
  if (Error err = device.nct_salt->DeleteNCTSalt(ctx)) log_.Warnf("Failed to clear NCT salt: {}", err);
  co_return;
}

awaitable<void> Tokens::ReissueAfterIdentityChange(Ctx ctx, JID person) {
  // The contact's new key does not change what we issued to it: a token
  // issued this period is issued again so that it stays valid for them.
  JID key = co_await ResolveTCTokenStorageLID(ctx, person);
  auto stored = core_.device().privacy_tokens->GetPrivacyToken(ctx, key);
  if (!stored) {
    log_.Warnf("Failed to load tctoken for identity change re-issue {}: {}", key.String(),
               stored.error());
    co_return;
  }
  if (!*stored) co_return;
  TokenTime now_t = now();
  TokenTime sent = (*stored)->sender_timestamp;
  // With no issue on record the time is zero and there is nothing to renew, so the identity change
  // passes without a request.
  if (tc_sender_ts_.ValidateAndSet(key, sent, now_t) && tc_sender_ts_.Get(key) != TokenTime{}) {
    log_.Debugf("Identity changed for {}, re-issuing tctoken", person.String());
    core_.Go("re-issue privacy token", IssuePrivacyTokenAndSave(key, now_t));
  }
}

awaitable<void> Tokens::HandlePrivacyTokenNotification(Node node) {
  store::Device& device = core_.device();
  // Without a device identity there is no account to keep the token for.
  if (!device.id) {
    log_.Debugf("Ignoring privacy token notification, session was deleted");
    co_return;
  }
  auto [tokens, has_tokens] = node.GetOptionalChildByTag("tokens");
  if (!has_tokens) {
    log_.Warnf("privacy_token notification didn't contain <tokens> tag");
    co_return;
  }
  auto ag = node.AttrGetter();
  JID sender = ag.JID("from");
  JID sender_lid = ag.OptionalJIDOrEmpty("sender_lid");
  if (!ag.OK()) {
    log_.Warnf("privacy_token notification didn't have a sender ({})", ag.Error());
    co_return;
  }
  Ctx ctx = core_.background_ctx();
  // Awaited into a local, not inside a conditional expression: GCC 12
  // destroys the temporaries of such an expression twice.
  JID key = NonAD(sender_lid);
  // The sender's LID from the stanza is preferred, as it needs no lookup; otherwise the stored
  // mapping for the sender decides the key.
  if (key.IsEmpty()) key = co_await ResolveTCTokenStorageLID(ctx, sender);
  // Tokens are saved one by one, so a failed write is logged and the rest are still tried. They
  // share one key, since they come from one sender.
  for (ReceivedPrivacyToken& received : ParsePrivacyTokens(tokens, log_)) {
    // A zero sender time leaves the stored one as it is: the time this
    // account issued its own token survives the contact's new token.
    store::PrivacyToken token{.user = key, .token = std::move(received.token),
                              .timestamp = received.timestamp, .sender_timestamp = {}};
    std::vector<store::PrivacyToken> one{std::move(token)};
    if (Error err = device.privacy_tokens->PutPrivacyTokens(ctx, one)) {
      log_.Errorf("Failed to save privacy token from {}: {}", sender.String(), err);
    } else {
      log_.Debugf("Received privacy token from {} (ts: {})", sender.String(),
                   std::chrono::duration_cast<std::chrono::seconds>(
                       received.timestamp.time_since_epoch()).count());
    }
  }
}

}  // namespace rw::client
