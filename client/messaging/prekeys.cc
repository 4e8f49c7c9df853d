// Prekeys: the server's count, the upload and its refill triggers, and the
// bundle fetch with its parser.

#include "client/messaging/prekey_nodes.h"

#include "client/binary/attr_utility.h"
#include "client/client.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;
using namespace std::chrono_literals;

namespace {

// Uploads less than this apart first ask the server whether the earlier one
// already refilled it.
constexpr auto kUploadRaceWindow = 10min;

Bytes BigEndian(std::uint32_t v, int n) {
  Bytes out(n);
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v & 0xff);
  return out;
}

// The Go-style type name that error texts of content checks show.
std::string_view ContentTypeName(const binary::Content& c) {
  static constexpr std::string_view kNames[] = {"<nil>", "[]binary.Node", "[]uint8", "string",
                                                "types.JID"};
  return kNames[c.index()];
}

// The bytes of `parent`'s child `tag`: the three checks every prekey field has.
Result<ByteView> FieldBytes(const Node& parent, std::string_view tag, std::string_view what,
                            std::size_t size) {
  auto [child, ok] = parent.GetOptionalChildByTag(tag);
  if (!ok) return Unexpected(Error::New(fmt::format("prekey node doesn't contain {} tag", tag == "id" ? "ID" : tag)));
  const Bytes* bytes = child.ContentBytes();
  if (bytes == nullptr) {
    return Unexpected(Error::New(fmt::format("prekey {} has unexpected content ({})", what,
                                             ContentTypeName(child.content))));
  }
  if (bytes->size() != size) {
    return Unexpected(Error::New(fmt::format("prekey {} has unexpected number of bytes ({}, expected {})",
                                             what, bytes->size(), size)));
  }
  return ByteView(*bytes);
}

}  // namespace

// --- pure builders and parsers ---

Node PreKeyToNode(const keys::PreKey& key) {
  Nodes children{Node{"id", {}, BigEndian(key.key_id, 3)},
                 Node{"value", {}, Bytes(key.pub.begin(), key.pub.end())}};
  if (!key.signature) return Node{"key", {}, std::move(children)};
  children.push_back(Node{"signature", {}, Bytes(key.signature->begin(), key.signature->end())});
  return Node{"skey", {}, std::move(children)};
}

Nodes PreKeysToNodes(std::span<const keys::PreKey> keys) {
  Nodes out;
  out.reserve(keys.size());
  for (const keys::PreKey& key : keys) out.push_back(PreKeyToNode(key));
  return out;
}

Nodes PreKeyUploadContent(std::uint32_t registration_id, const keys::KeyBytes& identity,
                          std::span<const keys::PreKey> keys, const keys::PreKey& signed_pre_key) {
  return Nodes{Node{"registration", {}, BigEndian(registration_id, 4)},
               Node{"type", {}, Bytes{signal::ecc::kDjbType}},
               Node{"identity", {}, Bytes(identity.begin(), identity.end())},
               Node{"list", {}, PreKeysToNodes(keys)},
               PreKeyToNode(signed_pre_key)};
}

Result<keys::PreKey> NodeToPreKey(const Node& node) {
  keys::PreKey key;
  Result<ByteView> id = FieldBytes(node, "id", "ID", 3);
  if (!id) return Unexpected(id.error());
  key.key_id = (std::uint32_t{(*id)[0]} << 16) | (std::uint32_t{(*id)[1]} << 8) | (*id)[2];
  Result<ByteView> value = FieldBytes(node, "value", "value", 32);
  if (!value) return Unexpected(value.error());
  std::copy(value->begin(), value->end(), key.pub.begin());
  if (node.tag == "skey") {
    Result<ByteView> sig = FieldBytes(node, "signature", "signature", 64);
    if (!sig) return Unexpected(sig.error());
    key.signature.emplace();
    std::copy(sig->begin(), sig->end(), key.signature->begin());
  }
  return key;
}

Result<signal::prekey::Bundle> NodeToPreKeyBundle(std::uint32_t device_id, const Node& node) {
  if (auto [err, has_err] = node.GetOptionalChildByTag("error"); has_err) {
    return Unexpected(Error::New(fmt::format("got error getting prekeys: {}", err.String())));
  }
  const Bytes* reg = node.GetChildByTag("registration").ContentBytes();
  if (reg == nullptr || reg->size() != 4) {
    return Unexpected(Error::New("invalid registration ID in prekey response"));
  }
  signal::prekey::Bundle bundle;
  bundle.registration_id = (std::uint32_t{(*reg)[0]} << 24) | (std::uint32_t{(*reg)[1]} << 16) |
                           (std::uint32_t{(*reg)[2]} << 8) | (*reg)[3];
  bundle.device_id = device_id;
  auto [keys_node, has_keys] = node.GetOptionalChildByTag("keys");
  const Node& source = has_keys ? keys_node : node;
  const Bytes* identity = source.GetChildByTag("identity").ContentBytes();
  if (identity == nullptr || identity->size() != 32) {
    return Unexpected(Error::New("invalid identity key in prekey response"));
  }
  signal::ecc::KeyBytes identity_key{};
  std::copy(identity->begin(), identity->end(), identity_key.begin());
  bundle.identity_key = signal::identity::Key(signal::ecc::DjbECPublicKey(identity_key));
  if (auto [key_node, has_key] = source.GetOptionalChildByTag("key"); has_key) {
    Result<keys::PreKey> key = NodeToPreKey(key_node);
    if (!key) return Unexpected(Errorf("invalid prekey in prekey response: {}", key.error()));
    bundle.pre_key_id = key->key_id;
    bundle.pre_key_public = signal::ecc::DjbECPublicKey(key->pub);
  }
  Result<keys::PreKey> skey = NodeToPreKey(source.GetChildByTag("skey"));
  if (!skey) return Unexpected(Errorf("invalid signed prekey in prekey response: {}", skey.error()));
  bundle.signed_pre_key_id = skey->key_id;
  bundle.signed_pre_key_public = signal::ecc::DjbECPublicKey(skey->pub);
  bundle.signed_pre_key_signature.assign(skey->signature->begin(), skey->signature->end());
  return bundle;
}

Node PreKeyFetchRequest(std::span<const JID> devices) {
  Nodes users;
  users.reserve(devices.size());
  for (const JID& jid : devices) users.push_back(Node{"user", {{"jid", jid}, {"reason", "identity"}}, {}});
  return Node{"key", {}, std::move(users)};
}

// --- the client's side ---

awaitable<Result<int>> Client::GetServerPreKeyCount(Ctx ctx) {
  InfoQuery q;
  q.ns = "encrypt";
  q.type = "get";
  q.to = kServerAddress;
  q.content = Nodes{Node{"count", {}, {}}};
  Result<Node> answer = co_await SendIQ(ctx, std::move(q));
  if (!answer) co_return Unexpected(Errorf("failed to get prekey count on server: {}", answer.error()));
  auto ag = answer->GetChildByTag("count").AttrGetter();
  std::int64_t value = ag.Int("value");
  if (!ag.OK()) co_return Unexpected(ag.Error());
  co_return static_cast<int>(value);
}

awaitable<void> Client::UploadPreKeys(Ctx ctx, bool initial) {
  if (options.disable_signal) {
    log_->Debugf("Prekey upload skipped (DisabledFeatures.Signal)");
    co_return;
  }
  auto lock = co_await upload_pre_keys_lock_.Lock(ctx);
  if (!lock) co_return;
  if (last_pre_key_upload_ != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() - last_pre_key_upload_ < kUploadRaceWindow) {
    Result<int> count = co_await GetServerPreKeyCount(ctx);
    if (count.value_or(0) >= kWantedPreKeyCount) {
      log_->Debugf("Canceling prekey upload request due to likely race condition");
      co_return;
    }
  }
  std::uint32_t want = initial ? kInitialPreKeyCount : kWantedPreKeyCount;
  Result<std::vector<keys::PreKey>> keys =
      device_->pre_keys ? device_->pre_keys->GetOrGenPreKeys(ctx, want)
                        : Result<std::vector<keys::PreKey>>(Unexpected(kErrNoDeviceJID));
  if (!keys) {
    log_->Errorf("Failed to get prekeys to upload: {}", keys.error());
    co_return;
  }
  if (keys->empty()) co_return;
  log_->Infof("Uploading {} new prekeys to server", keys->size());
  InfoQuery q;
  q.ns = "encrypt";
  q.type = "set";
  q.to = kServerAddress;
  q.content = PreKeyUploadContent(device_->registration_id, device_->identity_key.pub, *keys,
                                  device_->signed_pre_key);
  Result<Node> answer = co_await SendIQ(ctx, std::move(q));
  if (!answer) {
    log_->Errorf("Failed to send request to upload prekeys: {}", answer.error());
    co_return;
  }
  log_->Debugf("Got response to uploading prekeys");
  if (Error err = device_->pre_keys->MarkPreKeysAsUploaded(ctx, keys->back().key_id)) {
    log_->Warnf("Failed to mark prekeys as uploaded: {}", err);
    co_return;
  }
  last_pre_key_upload_ = std::chrono::steady_clock::now();
}

awaitable<void> Client::CheckPreKeysAfterLogin(std::shared_ptr<Client> self, Ctx ctx) {
  if (!self->device_->pre_keys) co_return;
  Result<int> db_count = self->device_->pre_keys->UploadedPreKeyCount(ctx);
  if (!db_count) {
    self->log_->Errorf("Failed to get number of prekeys in database: {}", db_count.error());
    co_return;
  }
  Result<int> server_count = co_await self->GetServerPreKeyCount(ctx);
  if (!server_count) {
    self->log_->Warnf("Failed to get number of prekeys on server: {}", server_count.error());
    co_return;
  }
  self->log_->Debugf("Database has {} prekeys, server says we have {}", *db_count, *server_count);
  if (*server_count >= kMinPreKeyCount && *db_count >= kMinPreKeyCount) co_return;
  co_await self->UploadPreKeys(ctx, *server_count == 0 && *db_count == 0);
  Result<int> after = co_await self->GetServerPreKeyCount(ctx);
  if (after) self->log_->Debugf("Prekey count after upload: {}", *after);
}

awaitable<void> Client::UploadPreKeysTask(std::shared_ptr<Client> self, bool initial) {
  co_await self->UploadPreKeys(self->background_.ctx(), initial);
}

awaitable<Result<std::map<JID, PreKeyResp>>> Client::FetchPreKeys(Ctx ctx, std::vector<JID> devices) {
  InfoQuery q;
  q.ns = "encrypt";
  q.type = "get";
  q.to = kServerAddress;
  q.content = Nodes{PreKeyFetchRequest(devices)};
  Result<Node> answer = co_await SendIQ(ctx, std::move(q));
  if (!answer) co_return Unexpected(Errorf("failed to send prekey request: {}", answer.error()));
  if (answer->GetChildren().empty()) co_return Unexpected(Error::New("got empty response to prekey request"));
  std::map<JID, PreKeyResp> out;
  for (const Node& user : answer->GetChildByTag("list").GetChildren()) {
    if (user.tag != "user") continue;
    auto ag = user.AttrGetter();
    JID jid = ag.JID("jid");
    if (!ag.OK()) {
      log_->Warnf("Prekey response user without a valid jid: {}", ag.Error());
      continue;
    }
    Result<signal::prekey::Bundle> bundle = NodeToPreKeyBundle(jid.device, user);
    PreKeyResp& resp = out[jid];
    if (bundle) {
      resp.bundle = std::move(*bundle);
    } else {
      resp.error = bundle.error();
    }
  }
  co_return out;
}

awaitable<std::map<JID, signal::prekey::Bundle>> Client::FetchPreKeysNoError(Ctx ctx,
                                                                              std::vector<JID> devices) {
  std::map<JID, signal::prekey::Bundle> out;
  if (devices.empty()) co_return out;
  std::string wanted;
  for (const JID& jid : devices) wanted += (wanted.empty() ? "" : " ") + jid.String();
  Result<std::map<JID, PreKeyResp>> resp = co_await FetchPreKeys(ctx, devices);
  if (!resp) {
    log_->Warnf("Failed to fetch prekeys for [{}] with no existing session: {}", wanted, resp.error());
    co_return out;
  }
  for (auto& entry : *resp) {
    if (entry.second.error || !entry.second.bundle) {
      log_->Warnf("Failed to fetch prekey for {}: {}", entry.first.String(), entry.second.error);
      continue;
    }
    out.emplace(entry.first, std::move(*entry.second.bundle));
  }
  co_return out;
}

}  // namespace rw::client
