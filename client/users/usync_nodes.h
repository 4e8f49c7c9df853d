#ifndef RW_CLIENT_USERS_USYNC_NODES_H_
#define RW_CLIENT_USERS_USYNC_NODES_H_

// User and device queries: the pure halves. The `usync` query's stanzas, the
// parsers of its answer (device lists, user info, verified names), the
// messenger device query, the device-list hash and the bounded device cache.
// Nothing here waits or touches a store; client/usync.cc does both.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/binary/node.h"
#include "client/types/jid.h"
#include "client/types/message.h"
#include "common/bytes.h"
#include "common/log.h"
#include "common/result.h"

namespace rw::client {

inline const Error kErrUsyncTooManyExtras =
    Error::New("only one extra parameter may be provided to usync()");
inline const Error kErrUnknownUserServer = Error::New("unknown user server");
inline const Error kErrCannotResolveNonPN = Error::New("cannot resolve non-PN JID to LID");
inline const Error kErrLIDStoreUnavailable = Error::New("LID store is unavailable");
inline const Error kErrUsyncNoLID = Error::New("USync returned no LID");


// What GetUserInfo learns about one user.
struct UserInfo {
  std::optional<VerifiedName> verified_name;
  std::string status;
  std::string picture_id;
  std::vector<JID> devices;
  JID lid;  // empty when unknown
  std::string username;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// A bot and the persona to ask for it.
struct BotPersona {
  JID bot;
  std::string persona_id;
};

// Optional extras of one usync query (at most one per query).
struct UsyncExtras {
  std::vector<BotPersona> bot_personas;
  bool include_privacy_tokens = false;
  std::string username;  // set: the users are looked up by this username
  std::string pin;
};

// One cached device list and its hash.
struct DeviceCacheEntry {
  std::vector<JID> devices;
  std::string dhash;
  friend bool operator==(const DeviceCacheEntry&, const DeviceCacheEntry&) = default;
};

// Device lists by user (no device part), at most kLimit of them: a new key
// in a full cache first evicts one arbitrary entry. Owned by the client and
// used on its executor only.
class DeviceCache {
 public:
  static constexpr std::size_t kLimit = 2048;

  // nullptr when the user is not cached.
  const DeviceCacheEntry* Find(const JID& user) const;
  DeviceCacheEntry* FindMutable(const JID& user);
  void Put(const JID& user, DeviceCacheEntry entry);
  // True when there was an entry.
  bool Erase(const JID& user);
  std::size_t size() const { return entries_.size(); }
  void Clear() { entries_.clear(); }

 private:
  std::unordered_map<JID, DeviceCacheEntry, JIDHash> entries_;
};

// The device-list hash "2:" + unpadded standard Base64 of the first 6 bytes
// of SHA-256 over the sorted "user.agent:device@server" strings of `devices`,
// concatenated. Independent of the order; always 10 characters.
std::string ParticipantListHashV2(std::span<const JID> devices);

// The devices of `user` in a `devices` node:
//   <devices><device-list><device id="0"/><device id="3" is_hosted="true"/>...
// Children without an integer `id` are skipped; `is_hosted` moves the device
// to "hosted.lid" (a LID user) or "hosted". No `device-list`: empty.
std::vector<JID> ParseDeviceList(const JID& user, const binary::Node& devices);

// A `verified_name` node (or a node holding one), or nothing when there is
// none or it carries no bytes:
//   <verified_name verified_level v host_storage actual_actors privacy_mode_ts>cert</verified_name>
// Errors: "failed to unmarshal verified name certificate: ...", "failed to
// unmarshal verified name details: ...".
Result<std::optional<VerifiedName>> ParseVerifiedName(const binary::Node& business);

// The `user` children of a usync query, one per JID in order (agent and
// device dropped). `token_for` gives the privacy token to attach when the
// extras ask for them (empty: none). Errors: kErrUsyncTooManyExtras,
// kErrUnknownUserServer ("unknown user server '<server>'").
Result<binary::Nodes> BuildUsyncUserNodes(std::span<const JID> jids,
                                          std::span<const UsyncExtras> extras,
                                          const std::function<Bytes(const JID&)>& token_for);

// <usync sid mode last="true" index="0" context><query>query</query><list>users</list></usync>
binary::Node BuildUsyncNode(std::string sid, std::string_view mode, std::string_view context,
                            binary::Nodes query, binary::Nodes users);

// The `list` of a usync answer (<iq><usync><list>). Error: the element-missing
// error for "list" in "response to usync query".
Result<binary::Node> UsyncAnswerList(binary::Node answer);

// (user, devices) for each `user` child with a `jid` that holds a `devices`
// child, in order. Other children are skipped.
std::vector<std::pair<JID, std::vector<JID>>> ParseUsyncDevices(const binary::Node& list);

// What a full usync answer says about each user; verified-name failures are
// logged ("Failed to parse <user>'s verified name details: ...") and leave
// the name absent.
std::vector<std::pair<JID, UserInfo>> ParseUsyncUserInfo(const binary::Node& list, Logger& log);

// <users><user jid/>...</users> for the messenger device query.
binary::Node BuildFBIDDevicesNode(std::span<const JID> jids);
// (user, cached entry) for each `user` with a `jid` in
// <iq><users><user jid><devices dhash><device id/>...</devices></user></users></iq>.
// Error: the element-missing error for "users" in "response to fbid devices query".
Result<std::vector<std::pair<JID, DeviceCacheEntry>>> ParseFBIDDevices(const binary::Node& answer);

}  // namespace rw::client

#endif  // RW_CLIENT_USERS_USYNC_NODES_H_
