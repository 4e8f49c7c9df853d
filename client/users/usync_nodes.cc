// The pure halves of user and device queries (see usync_nodes.h).

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <stdexcept>

#include "client/binary/attr_utility.h"
#include "client/core/errors.h"
#include "client/proto/verified_name.pb.h"
#include "client/users/usync_nodes.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;

// --- device cache ---

const DeviceCacheEntry* DeviceCache::Find(const JID& user) const {
  // The returned pointer aims into the map. Inserting other users leaves it valid, but it dangles
  // once this entry is erased, cleared, or evicted by a Put for a new user. The key is compared as
  // given, so look up with the same device-less form used for Put.
  auto it = entries_.find(user);
  return it == entries_.end() ? nullptr : &it->second;
}

DeviceCacheEntry* DeviceCache::FindMutable(const JID& user) {
  // Changes made through this pointer edit the cached entry itself; no second Put is needed.
  auto it = entries_.find(user);
  return it == entries_.end() ? nullptr : &it->second;
}

void DeviceCache::Put(const JID& user, DeviceCacheEntry entry) {
  auto it = entries_.find(user);
  // Replacing in place keeps the size the same, so refreshing a known user in a full cache evicts
  // nobody. Eviction is only for new keys: at 2048 entries one goes, leaving 2047, and the insert
  // brings it back to 2048.
  if (it != entries_.end()) {
    it->second = std::move(entry);
    return;
  }
  // Which entry goes does not matter: the evicted user is queried again on
  // its next use.
  if (entries_.size() >= kLimit) entries_.erase(entries_.begin());
  entries_.emplace(user, std::move(entry));
}

bool DeviceCache::Erase(const JID& user) { return entries_.erase(user) > 0; }

// --- device-list hash ---

namespace {

// One part of the hashed text: where it starts in the buffer and its length.
struct ListHashPart {
  std::uint32_t at;
  std::uint32_t len;
};

// SHA-256, fetched once: an implicit fetch on every digest costs more than
// hashing a short device list.
const EVP_MD* Sha256() {
  // The static initializer runs once, even with several threads calling, and the fetched digest is
  // kept for the life of the process, so it is not freed.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // A failed fetch falls back to the built-in SHA-256 object, so callers need no null check.
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::string ParticipantListHashV2(std::span<const JID> devices) {
  // The parts are formatted into one buffer and sorted as strings through
  // their offsets; lists of a few devices (the rule) allocate nothing here.
  fmt::basic_memory_buffer<char, 512> text;
  fmt::basic_memory_buffer<ListHashPart, 16> parts;
  for (const JID& d : devices) {
    // Parts are stored as offsets rather than pointers because the buffer moves its storage when
    // the text outgrows 512 bytes.
    std::size_t at = text.size();
    // User 123, agent 0, device 3 on server "s" becomes "123.0:3@s". This exact text is hashed, so
    // any change to the format changes the hash of every list.
    fmt::format_to(std::back_inserter(text), "{}.{}:{}@{}", d.user, d.raw_agent, d.device, d.server);
    parts.push_back(ListHashPart{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(text.size() - at)});
  }
  // Taken only after the last append: from here on `text` must not grow, or every view would
  // dangle.
  const char* base = text.data();
  auto view = [base](const ListHashPart& p) { return std::string_view(base + p.at, p.len); };
  // The order is by bytes, not by device number: "1.0:10@s" sorts before "1.0:2@s". Sorting makes
  // the hash independent of the input order; duplicates are kept and do change it.
  std::sort(parts.begin(), parts.end(),
            [&view](const ListHashPart& a, const ListHashPart& b) { return view(a) < view(b); });
  fmt::basic_memory_buffer<char, 512> joined;
  // The strings are joined with no separator between them.
  for (const ListHashPart& p : parts) joined.append(base + p.at, base + p.at + p.len);
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // A digest failure throws instead of returning an error, since the signature has no room for
  // one.
  if (EVP_Digest(joined.data(), joined.size(), digest, &digest_len, Sha256(), nullptr) != 1) {
    throw std::runtime_error("sha-256 of the device list failed");
  }
  // 6 bytes are 8 Base64 characters exactly, so there is no padding to strip.
  return "2:" + Base64Encode(ByteView(digest, 6));
}

// --- parsers ---

std::vector<JID> ParseDeviceList(const JID& user, const Node& devices) {
  std::vector<JID> out;
  auto [list, ok] = devices.GetOptionalChildByTag("device-list");
  if (!ok) return out;
  const Nodes& children = list.GetChildren();
  out.reserve(children.size());
  for (const Node& child : children) {
    if (child.tag != "device") continue;
    auto ag = child.AttrGetter();
    std::int64_t id = ag.Int("id");
    // The range check comes before the narrowing to 16 bits: an id of 65536 would otherwise wrap
    // to 0 and pass for a different device.
    if (!ag.OK() || id < 0 || id > 0xFFFF) continue;
    // Copying the user keeps its name, agent and server; only the device number, and the server of
    // a hosted device, are replaced.
    JID device = user;
    device.device = static_cast<std::uint16_t>(id);
    if (ag.OptionalBool("is_hosted")) {
      device.server = user.server == kLidServer ? std::string(kHostedLidServer)
                                                : std::string(kHostedPhoneServer);
    }
    out.push_back(std::move(device));
  }
  return out;
}

Result<std::optional<VerifiedName>> ParseVerifiedName(const Node& business) {
  const Node* node = &business;
  // Both shapes are accepted: the `verified_name` node itself, or a parent such as the `business`
  // child that ParseUsyncUserInfo passes in.
  if (node->tag != "verified_name") {
    auto [child, ok] = business.GetOptionalChildByTag("verified_name");
    if (!ok) return std::optional<VerifiedName>();
    node = &child;
  }
  const Bytes* raw = node->ContentBytes();
  // Absence is not an error: a missing node or missing bytes gives an empty optional, while
  // undecodable bytes give an Error.
  if (raw == nullptr) return std::optional<VerifiedName>();
  WAVerifiedName::VerifiedNameCertificate cert;
  if (!cert.ParseFromArray(raw->data(), static_cast<int>(raw->size()))) {
    return Unexpected(Error::New("failed to unmarshal verified name certificate: proto: bad wire data"));
  }
  WAVerifiedName::VerifiedNameCertificate::Details details;
  // The certificate carries its details as a second serialized message inside a bytes field, so
  // decoding takes two passes, each with its own error text.
  if (!details.ParseFromString(cert.details())) {
    return Unexpected(Error::New("failed to unmarshal verified name details: proto: bad wire data"));
  }
  VerifiedName vn;
  // The certificate and its details are kept as the bytes received, next to the decoded fields, so
  // nobody has to serialize them again.
  vn.certificate = *raw;
  vn.details = ToBytes(cert.details());
  vn.serial = details.serial();
  vn.issuer = details.issuer();
  vn.name = details.verifiedname();
  auto ag = node->AttrGetter();
  vn.verified_level = ag.OptionalString("verified_level");
  vn.version = ag.OptionalInt("v");
  vn.host_storage = ag.OptionalInt("host_storage");
  vn.actual_actors = ag.OptionalInt("actual_actors");
  vn.privacy_mode_ts = ag.OptionalUnixTime("privacy_mode_ts");
  // Attributes of the wrong shape read as zero: the name itself is what
  // counts, and a malformed extra must not hide it.
  return std::optional<VerifiedName>(std::move(vn));
}

// --- the query ---

Result<Nodes> BuildUsyncUserNodes(std::span<const JID> jids, std::span<const UsyncExtras> extras,
                                  const std::function<Bytes(const JID&)>& token_for) {
  if (extras.size() > 1) return Unexpected(kErrUsyncTooManyExtras);
  const UsyncExtras* extra = extras.empty() ? nullptr : &extras.front();
  Nodes users;
  users.reserve(jids.size());
  for (const JID& full : jids) {
    // The server checks, the bot match and the token lookup below all work on this device-less
    // form.
    JID jid = full.ToNonAD();
    // With a username set, the JIDs only decide how many nodes are built: their servers are not
    // checked, and bot personas and privacy tokens are not used. The pin counts only together with
    // a username.
    if (extra != nullptr && !extra->username.empty()) {
      binary::Attrs attrs{{"username", extra->username}};
      if (!extra->pin.empty()) attrs.Set("pin", extra->pin);
      users.push_back(Node{"user", {}, Nodes{Node{"contact", std::move(attrs), {}}}});
      continue;
    }
    // Legacy phone JIDs go as text inside a `contact` child, not as a `jid` attribute. This case
    // must stay ahead of the server check below, which would reject them.
    if (jid.server == kLegacyPhoneServer) {
      users.push_back(Node{"user", {}, Nodes{Node{"contact", {}, jid.String()}}});
      continue;
    }
    if (jid.server != kPhoneServer && jid.server != kLidServer) {
      // One unsupported JID fails the whole call, and the nodes already built are dropped.
      return Unexpected(Errorf("{} '{}'", kErrUnknownUserServer, jid.server));
    }
    Node user{"user", {{"jid", jid}}, {}};
    // A bot gets a `profile` child even when no persona matches; `persona_id` is then empty. Bots
    // never get a privacy token, as that is the other branch.
    if (jid.IsBot()) {
      std::string persona;
      if (extra != nullptr) {
        for (const BotPersona& p : extra->bot_personas) {
          if (p.bot.user == jid.user) persona = p.persona_id;  // the last match wins
        }
      }
      user.content = Nodes{Node{"bot", {}, Nodes{Node{"profile", {{"persona_id", persona}}, {}}}}};
    } else if (extra != nullptr && extra->include_privacy_tokens && token_for) {
      // Called in the middle of the loop, once per ordinary user, so the callback has to answer
      // without waiting.
      Bytes token = token_for(jid);
      // An empty token adds no child, and the user is asked about without one.
      if (!token.empty()) user.content = Nodes{Node{"tctoken", {}, std::move(token)}};
    }
    users.push_back(std::move(user));
  }
  return users;
}

Node BuildUsyncNode(std::string sid, std::string_view mode, std::string_view context, Nodes query,
                    Nodes users) {
  return Node{"usync",
              {{"sid", std::move(sid)},
               {"mode", mode},
               {"last", "true"},
               {"index", "0"},
               {"context", context}},
              Nodes{Node{"query", {}, std::move(query)}, Node{"list", {}, std::move(users)}}};
}

namespace {

// The first child of `node` tagged `tag`, for taking apart a node we own.
Node* FirstChildMutable(Node& node, std::string_view tag) {
  // Null when the node holds bytes or nothing instead of children.
  auto* children = std::get_if<Nodes>(&node.content);
  if (children == nullptr) return nullptr;
  for (Node& child : *children) {
    // Points into the children of `node`, so it is valid only while that node lives and its child
    // list is unchanged.
    if (child.tag == tag) return &child;
  }
  return nullptr;
}

}  // namespace

Result<Node> UsyncAnswerList(Node answer) {
  // Moved out of the answer: a list of a thousand users is not copied.
  Node* usync = FirstChildMutable(answer, "usync");
  // A missing `usync` is reported the same way as a missing `list`.
  Node* list = usync != nullptr ? FirstChildMutable(*usync, "list") : nullptr;
  if (list == nullptr) return Unexpected(MakeElementMissingError("list", "response to usync query"));
  return std::move(*list);
}

std::vector<std::pair<JID, std::vector<JID>>> ParseUsyncDevices(const Node& list) {
  std::vector<std::pair<JID, std::vector<JID>>> out;
  for (const Node& user : list.GetChildren()) {
    if (user.tag != "user") continue;
    auto ag = user.AttrGetter();
    JID jid = ag.JID("jid");
    // A user without a readable JID is skipped, so one bad entry does not cost the rest of the
    // answer.
    if (!ag.OK() || jid.IsEmpty()) continue;
    auto [devices, ok] = user.GetOptionalChildByTag("devices");
    // A user without a devices child says nothing about its devices: caching
    // an empty list for it would make every later send skip the user.
    if (!ok) continue;
    std::vector<JID> list_of = ParseDeviceList(jid, devices);
    // The key loses its agent and device so that it fits the device cache, which is keyed by plain
    // users.
    out.emplace_back(jid.ToNonAD(), std::move(list_of));
  }
  return out;
}

std::vector<std::pair<JID, UserInfo>> ParseUsyncUserInfo(const Node& list, Logger& log) {
  std::vector<std::pair<JID, UserInfo>> out;
  for (const Node& user : list.GetChildren()) {
    if (user.tag != "user") continue;
    auto ag = user.AttrGetter();
    JID jid = ag.JID("jid");
    if (!ag.OK() || jid.IsEmpty()) continue;
    UserInfo info;
    // Each child is optional and read on its own; a missing one leaves its field at the default.
    if (auto [business, ok] = user.GetOptionalChildByTag("business"); ok) {
      Result<std::optional<VerifiedName>> vn = ParseVerifiedName(business);
      if (!vn) {
        // A bad certificate costs only the name: the user's other fields are still filled in.
        log.Warnf("Failed to parse {}'s verified name details: {}", jid.String(), vn.error());
      } else {
        info.verified_name = std::move(*vn);
      }
    }
    if (auto [status, ok] = user.GetOptionalChildByTag("status"); ok) {
      if (const Bytes* b = status.ContentBytes()) info.status.assign(b->begin(), b->end());
    }
    if (auto [picture, ok] = user.GetOptionalChildByTag("picture"); ok) {
      info.picture_id = picture.AttrGetter().OptionalString("id");
    }
    if (auto [devices, ok] = user.GetOptionalChildByTag("devices"); ok) {
      info.devices = ParseDeviceList(jid, devices);
    }
    if (auto [lid, ok] = user.GetOptionalChildByTag("lid"); ok) {
      info.lid = lid.AttrGetter().OptionalJIDOrEmpty("val");
    }
    if (auto [username, ok] = user.GetOptionalChildByTag("username"); ok) {
      if (const Bytes* b = username.ContentBytes()) info.username.assign(b->begin(), b->end());
    }
    // The `username` element wins; the attribute on `contact` is read only when that element is
    // missing or empty.
    if (info.username.empty()) {
      if (auto [contact, ok] = user.GetOptionalChildByTag("contact"); ok) {
        info.username = contact.AttrGetter().OptionalString("username");
      }
    }
    // The JID is kept as received, unlike in ParseUsyncDevices, which strips it. It is moved only
    // here because the log line and the device parser above still need it.
    out.emplace_back(std::move(jid), std::move(info));
  }
  return out;
}

Node BuildFBIDDevicesNode(std::span<const JID> jids) {
  Nodes users;
  users.reserve(jids.size());
  // The JIDs are written unchanged, with no stripping and no server check, so callers must pass
  // plain users.
  for (const JID& jid : jids) users.push_back(Node{"user", {{"jid", jid}}, {}});
  return Node{"users", {}, std::move(users)};
}

Result<std::vector<std::pair<JID, DeviceCacheEntry>>> ParseFBIDDevices(const Node& answer) {
  auto [users, ok] = answer.GetOptionalChildByTag("users");
  // An answer without `users` is an error, whereas an empty `users` node gives an empty result.
  if (!ok) return Unexpected(MakeElementMissingError("users", "response to fbid devices query"));
  std::vector<std::pair<JID, DeviceCacheEntry>> out;
  for (const Node& user : users.GetChildren()) {
    if (user.tag != "user") continue;
    auto ag = user.AttrGetter();
    JID jid = ag.JID("jid");
    if (!ag.OK() || jid.IsEmpty()) continue;
    DeviceCacheEntry entry;
    auto [devices, has_devices] = user.GetOptionalChildByTag("devices");
    if (has_devices) {
      entry.dhash = devices.AttrGetter().OptionalString("dhash");
      // Here the devices sit directly under `devices`, with no `device-list` level, so
      // ParseDeviceList cannot read them. `is_hosted` is not looked at either.
      for (const Node& device : devices.GetChildren()) {
        if (device.tag != "device") continue;
        auto dag = device.AttrGetter();
        std::int64_t id = dag.Int("id");
        // The same 16-bit limit as in ParseDeviceList.
        if (!dag.OK() || id < 0 || id > 0xFFFF) continue;
        JID d = jid;
        d.device = static_cast<std::uint16_t>(id);
        entry.devices.push_back(std::move(d));
      }
    }
    out.emplace_back(std::move(jid), std::move(entry));
  }
  return out;
}

}  // namespace rw::client
