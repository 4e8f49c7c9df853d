// Prekeys: the server's count, the upload and its refill triggers, and the
// bundle fetch. The stanzas are built and read in prekey_nodes.cc.

#include "client/messaging/prekeys.h"

#include "client/binary/attr_utility.h"
#include "client/store/device.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;
using namespace std::chrono_literals;

namespace {

// Uploads less than this apart first ask the server whether the earlier one
// already refilled it.
constexpr auto kUploadRaceWindow = 10min;

}  // namespace

// The hook captures `this` and is not removed here, so the object has to stay in place for as long
// as core can run login hooks.
PreKeys::PreKeys(Core& core) : core_(core), log_(core.log()), upload_lock_(core.executor()) {
  core.AddLoginHook([this](Ctx ctx) { return CheckAfterLogin(std::move(ctx)); });
}

awaitable<Result<int>> PreKeys::GetServerPreKeyCount(Ctx ctx) {
  InfoQuery q;
  q.ns = "encrypt";
  q.type = "get";
  q.to = kServerAddress;
  q.content = Nodes{Node{"count", {}, {}}};
  Result<Node> answer = co_await core_.SendIQ(ctx, std::move(q));
  if (!answer) co_return Unexpected(Errorf("failed to get prekey count on server: {}", answer.error()));
  // A count that is missing or not a number is noticed only through OK() after the read, so the
  // value must not be used before that check.
  auto ag = answer->GetChildByTag("count").AttrGetter();
  std::int64_t value = ag.Int("value");
  if (!ag.OK()) co_return Unexpected(ag.Error());
  co_return static_cast<int>(value);
}

awaitable<void> PreKeys::UploadPreKeys(Ctx ctx, bool initial) {
  if (core_.options().disable_signal) {
    log_.Debugf("Prekey upload skipped (DisabledFeatures.Signal)");
    co_return;
  }
  // Taken before last_upload_ is read: a caller that waited behind another upload then sees the
  // time that upload set and can skip its own. If the lock is not obtained, the call ends without
  // a log line.
  auto lock = co_await upload_lock_.Lock(ctx);
  if (!lock) co_return;
  // The zero time_point means that no upload has succeeded in this object yet, so the first one
  // skips the extra query. Example: with an upload 3 minutes ago, a server count of 50 cancels
  // this one and a count of 49 lets it go on.
  if (last_upload_ != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() - last_upload_ < kUploadRaceWindow) {
    Result<int> count = co_await GetServerPreKeyCount(ctx);
    // A failed count query is read as 0, so the upload goes ahead: sending keys the server may not
    // need is preferred to leaving it short.
    if (count.value_or(0) >= kWantedPreKeyCount) {
      log_.Debugf("Canceling prekey upload request due to likely race condition");
      co_return;
    }
  }
  std::uint32_t want = initial ? kInitialPreKeyCount : kWantedPreKeyCount;
  store::Device& device = core_.device();
  Result<std::vector<keys::PreKey>> keys = co_await GetOrGenPreKeys(ctx, want);
  if (!keys) {
    log_.Errorf("Failed to get prekeys to upload: {}", keys.error());
    co_return;
  }
  // An empty batch must stop here, because keys->back() below needs at least one key.
  if (keys->empty()) co_return;
  log_.Infof("Uploading {} new prekeys to server", keys->size());
  InfoQuery q;
  q.ns = "encrypt";
  q.type = "set";
  q.to = kServerAddress;
  q.content = PreKeyUploadContent(device.registration_id, device.identity_key.pub, *keys,
                                  device.signed_pre_key);
  Result<Node> answer = co_await core_.SendIQ(ctx, std::move(q));
  if (!answer) {
    log_.Errorf("Failed to send request to upload prekeys: {}", answer.error());
    co_return;
  }
  log_.Debugf("Got response to uploading prekeys");
  // Only the last key's id is passed, so the order of the batch matters: GetOrGenPreKeys puts
  // stored keys first and new ones after them. Marking waits for the server's answer; after a
  // failed send the keys stay unuploaded and the next call picks them up again.
  if (Error err = device.pre_keys->MarkPreKeysAsUploaded(ctx, keys->back().key_id)) {
    log_.Warnf("Failed to mark prekeys as uploaded: {}", err);
    co_return;
  }
  // Set only when both the send and the marking succeeded, so a failed attempt does not open the
  // 10 minute window and can be repeated at once.
  last_upload_ = std::chrono::steady_clock::now();
}

awaitable<Result<std::vector<keys::PreKey>>> PreKeys::GetOrGenPreKeys(Ctx ctx, std::uint32_t count) {
  store::PreKeyStore& store = *core_.device().pre_keys;
  Result<std::vector<keys::PreKey>> stored = store.UnuploadedPreKeys(ctx, count);
  // This return passes on a store error as well as a full batch. It also keeps the unsigned
  // subtraction below from wrapping. Example: count 50 with 12 stored leaves 38 to make.
  if (!stored || stored->size() >= count) co_return stored;
  const std::size_t missing = count - stored->size();
  // A first upload makes 812 pairs, tens of milliseconds of CPU: on the pool
  // they leave the io thread free for every other bot's sockets and timers.
  // Named first: GCC 12 destroys a lambda temporary inside a co_await twice.
  auto generate = [missing] { return keys::NewKeyPairs(missing); };
  std::vector<keys::KeyPair> pairs;
  if (asio::thread_pool* pool = core_.config().blocking_pool) {
    pairs = co_await RunBlocking(*pool, std::move(generate));
  } else {
    pairs = generate();
  }
  // Stored only now, on the io thread that owns the store; the upload lock
  // kept every other upload of this device out meanwhile.
  Result<std::vector<keys::PreKey>> fresh = store.StoreNewPreKeys(ctx, pairs);
  // The stored keys already read are dropped from the result but remain in the store as
  // unuploaded, so a later call finds them again.
  if (!fresh) co_return Unexpected(fresh.error());
  stored->insert(stored->end(), std::make_move_iterator(fresh->begin()),
                 std::make_move_iterator(fresh->end()));
  co_return stored;
}

// Compares the database's count of uploaded keys with the server's count and refills when either
// is low. If one of the two cannot be read, nothing is uploaded.
awaitable<void> PreKeys::CheckAfterLogin(Ctx ctx) {
  Result<int> db_count = core_.device().pre_keys->UploadedPreKeyCount(ctx);
  if (!db_count) {
    log_.Errorf("Failed to get number of prekeys in database: {}", db_count.error());
    co_return;
  }
  Result<int> server_count = co_await GetServerPreKeyCount(ctx);
  if (!server_count) {
    log_.Warnf("Failed to get number of prekeys on server: {}", server_count.error());
    co_return;
  }
  log_.Debugf("Database has {} prekeys, server says we have {}", *db_count, *server_count);
  if (*server_count >= kMinPreKeyCount && *db_count >= kMinPreKeyCount) co_return;
  // The large first batch is for a device with no keys on either side. With 0 on the server but 30
  // in the database, the normal batch of 50 is sent.
  co_await UploadPreKeys(ctx, *server_count == 0 && *db_count == 0);
  // Asked again for the log only; UploadPreKeys returns nothing that tells whether it succeeded or
  // skipped.
  Result<int> after = co_await GetServerPreKeyCount(ctx);
  if (after) log_.Debugf("Prekey count after upload: {}", *after);
}

awaitable<Result<std::map<JID, PreKeyResp>>> PreKeys::FetchPreKeys(Ctx ctx, std::vector<JID> devices) {
  InfoQuery q;
  q.ns = "encrypt";
  q.type = "get";
  q.to = kServerAddress;
  q.content = Nodes{PreKeyFetchRequest(devices)};
  Result<Node> answer = co_await core_.SendIQ(ctx, std::move(q));
  if (!answer) co_return Unexpected(Errorf("failed to send prekey request: {}", answer.error()));
  if (answer->GetChildren().empty()) co_return Unexpected(Error::New("got empty response to prekey request"));
  std::map<JID, PreKeyResp> out;
  for (const Node& user : answer->GetChildByTag("list").GetChildren()) {
    if (user.tag != "user") continue;
    auto ag = user.AttrGetter();
    JID jid = ag.JID("jid");
    if (!ag.OK()) {
      // One bad entry costs only that user; the others are still read.
      log_.Warnf("Prekey response user without a valid jid: {}", ag.Error());
      continue;
    }
    Result<signal::prekey::Bundle> bundle = NodeToPreKeyBundle(jid.device, user);
    // The entry is made for a failed bundle too, so a caller can tell a device with an error from
    // one the server left out, which has no entry at all.
    PreKeyResp& resp = out[jid];
    if (bundle) {
      resp.bundle = std::move(*bundle);
    } else {
      resp.error = bundle.error();
    }
  }
  co_return out;
}

awaitable<std::map<JID, signal::prekey::Bundle>> PreKeys::FetchPreKeysNoError(Ctx ctx,
                                                                              std::vector<JID> devices) {
  std::map<JID, signal::prekey::Bundle> out;
  // With nobody to ask for, no query is sent.
  if (devices.empty()) co_return out;
  std::string wanted;
  for (const JID& jid : devices) wanted += (wanted.empty() ? "" : " ") + jid.String();
  Result<std::map<JID, PreKeyResp>> resp = co_await FetchPreKeys(ctx, devices);
  if (!resp) {
    log_.Warnf("Failed to fetch prekeys for [{}] with no existing session: {}", wanted, resp.error());
    co_return out;
  }
  // Only devices present in the answer are visited, so a requested device the server left out is
  // missing from the result without a log line of its own.
  for (auto& entry : *resp) {
    if (entry.second.error || !entry.second.bundle) {
      log_.Warnf("Failed to fetch prekey for {}: {}", entry.first.String(), entry.second.error);
      continue;
    }
    out.emplace(entry.first, std::move(*entry.second.bundle));
  }
  co_return out;
}

}  // namespace rw::client
