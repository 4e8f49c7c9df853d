/*
 * Answers `encrypt` IQ stanzas from a per-device map of prekeys. Attach hooks Handle into the
 * server as a stanza handler, and Handle sorts requests into a key count, a bundle fetch or an
 * upload. The map and the query counter are shared between that handler and the public methods a
 * test calls, so both are touched only under mu_. Fetches shrink a device's one-time list from the
 * front and uploads extend it at the back, which keeps it oldest first.
 */
#include "testing/fakeservice/prekeys_service.h"

#include "client/binary/attr_utility.h"
#include "client/binary/encoder.h"
#include "client/messaging/prekey_nodes.h"

namespace rw::fakeservice {

using client::JID;
using client::binary::Node;
using client::binary::Nodes;

namespace {

bool IsEncryptIQ(const Node& node, std::string_view type) {
  if (node.tag != "iq") return false;
  auto ag = node.AttrGetter();
  return ag.OptionalString("xmlns") == "encrypt" && ag.OptionalString("type") == type;
}

// Copies the request's id so the client can pair the reply with its query. With no children the
// content stays unset, which is the plain acknowledgement of an upload.
Node ResultFor(const Node& request, Nodes children) {
  Node answer{"iq", {{"type", "result"}, {"from", client::kServerAddress}}, {}};
  if (const auto* id = request.attrs.Find("id")) answer.attrs.Set("id", *id);
  if (!children.empty()) answer.content = std::move(children);
  return answer;
}

// Fills from the last byte backwards, dropping 8 bits of v each round: 4242 (0x1092) with n = 4
// gives 00 00 10 92.
Bytes BigEndian(std::uint32_t v, int n) {
  Bytes out(n);
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v & 0xff);
  return out;
}

}  // namespace

std::shared_ptr<PreKeyService> PreKeyService::Attach(ChatServer& server) {
  // The constructor is private, which rules out std::make_shared. The handler's copy of the
  // pointer keeps the service alive when the caller drops its own.
  std::shared_ptr<PreKeyService> service(new PreKeyService());
  server.AddStanzaHandler([service](std::shared_ptr<ChatConnection> conn, const Node& node) {
    return service->Handle(std::move(conn), node);
  });
  return service;
}

JID PreKeyService::DeviceOf(const ChatConnection& conn) {
  const auto& payload = conn.payload();
  // A payload without a username yields the empty JID, which Handle takes as a reason to refuse an
  // upload.
  if (!payload.has_username()) return JID{};
  return client::NewADJID(std::to_string(payload.username()), 0,
                          static_cast<std::uint16_t>(payload.device()));
}

// Replaces the whole entry, counters included, whereas an upload through Handle adds to the
// one-time list.
void PreKeyService::Put(const JID& device, Directory directory) {
  std::lock_guard lock(mu_);
  devices_[device] = std::move(directory);
}

int PreKeyService::Count(const JID& device) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device);
  return it == devices_.end() ? 0 : static_cast<int>(it->second.one_time.size());
}

void PreKeyService::Consume(const JID& device, int n) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return;
  auto& keys = it->second.one_time;
  // Clamped to the list's size: 809 of 812 leaves 3, and 900 of 812 empties it.
  keys.erase(keys.begin(), keys.begin() + std::min<std::size_t>(n, keys.size()));
}

std::optional<PreKeyService::Directory> PreKeyService::Get(const JID& device) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

int PreKeyService::count_queries() const {
  std::lock_guard lock(mu_);
  return count_queries_;
}

// The caller must hold mu_; locking here as well would deadlock, since std::mutex is not
// recursive. Each call for a known device uses up a one-time prekey, so this is not a plain
// lookup.
Node PreKeyService::Bundle(const JID& jid) {
  auto it = devices_.find(jid);
  if (it == devices_.end()) {
    return Node{"user", {{"jid", jid}},
                Nodes{Node{"error", {{"code", 404}, {"text", "item-not-found"}}, {}}}};
  }
  Directory& d = it->second;
  Nodes children{Node{"registration", {}, BigEndian(d.registration_id, 4)},
                 Node{"type", {}, Bytes{0x05}},
                 Node{"identity", {}, Bytes(d.identity.begin(), d.identity.end())}};
  // Once the list is empty the bundle goes out without a one-time prekey and still carries the
  // signed one.
  if (!d.one_time.empty()) {
    children.push_back(client::PreKeyToNode(d.one_time.front()));
    d.one_time.erase(d.one_time.begin());
  }
  children.push_back(client::PreKeyToNode(d.signed_pre_key));
  return Node{"user", {{"jid", jid}}, std::move(children)};
}

awaitable<bool> PreKeyService::Handle(std::shared_ptr<ChatConnection> conn, const Node& node) {
  if (IsEncryptIQ(node, "get")) {
    auto [count, is_count] = node.GetOptionalChildByTag("count");
    auto [key, is_key] = node.GetOptionalChildByTag("key");
    if (is_count) {
      int n = 0;
      {
        // The block releases the mutex before co_await, so it is not held while the coroutine is
        // suspended.
        std::lock_guard lock(mu_);
        ++count_queries_;
        auto it = devices_.find(DeviceOf(*conn));
        if (it != devices_.end()) n = static_cast<int>(it->second.one_time.size());
      }
      Node answer = ResultFor(node, Nodes{Node{"count", {{"value", n}}, {}}});
      (void)co_await conn->SendAsync(answer);
      co_return true;
    }
    if (is_key) {
      Nodes users;
      {
        // One lock spans the whole list, so the bundles of one reply are taken without another
        // fetch in between. A jid listed twice gets two different one-time prekeys while enough
        // are left.
        std::lock_guard lock(mu_);
        for (const Node& user : key.GetChildren()) {
          auto ag = user.AttrGetter();
          JID jid = ag.JID("jid");
          // A user without a usable jid is skipped and gets no entry in the reply.
          if (!ag.OK()) continue;
          users.push_back(Bundle(jid));
        }
      }
      Node answer = ResultFor(node, Nodes{Node{"list", {}, std::move(users)}});
      (void)co_await conn->SendAsync(answer);
      co_return true;
    }
    co_return false;
  }
  if (IsEncryptIQ(node, "set") && node.GetOptionalChildByTag("list").found) {
    JID device = DeviceOf(*conn);
    bool ok = !device.IsEmpty();
    // Parsed into a local first, so a malformed upload leaves the stored directory untouched.
    Directory upload;
    const Bytes* reg = node.GetChildByTag("registration").ContentBytes();
    const Bytes* identity = node.GetChildByTag("identity").ContentBytes();
    ok = ok && reg && reg->size() == 4 && identity && identity->size() == 32;
    if (ok) {
      upload.registration_id = (std::uint32_t{(*reg)[0]} << 24) | (std::uint32_t{(*reg)[1]} << 16) |
                               (std::uint32_t{(*reg)[2]} << 8) | (*reg)[3];
      std::copy(identity->begin(), identity->end(), upload.identity.begin());
      auto skey = client::NodeToPreKey(node.GetChildByTag("skey"));
      ok = skey.has_value();
      if (ok) upload.signed_pre_key = *skey;
      for (const Node& k : node.GetChildByTag("list").GetChildren()) {
        auto key = client::NodeToPreKey(k);
        // One unreadable key rejects the whole upload, even if the keys before it parsed.
        if (!key) {
          ok = false;
          break;
        }
        upload.one_time.push_back(*key);
      }
    }
    if (!ok) {
      Node answer = ResultFor(node, Nodes{Node{"error", {{"code", 400}, {"text", "bad-request"}}, {}}});
      // ResultFor stamps "result", so the type has to be overwritten for an error.
      answer.attrs.Set("type", "error");
      (void)co_await conn->SendAsync(answer);
      co_return true;
    }
    {
      std::lock_guard lock(mu_);
      // Creates the entry on a first upload. Identity, registration id and signed prekey are
      // replaced, while new one-time prekeys go behind those left: 3 left plus 50 uploaded makes
      // 53, and the 3 old ones are handed out first.
      Directory& d = devices_[device];
      d.registration_id = upload.registration_id;
      d.identity = upload.identity;
      d.signed_pre_key = upload.signed_pre_key;
      d.upload_sizes.push_back(upload.one_time.size());
      d.one_time.insert(d.one_time.end(), upload.one_time.begin(), upload.one_time.end());
      ++d.uploads;
    }
    (void)co_await conn->SendAsync(ResultFor(node, {}));
    co_return true;
  }
  co_return false;
}

}  // namespace rw::fakeservice
