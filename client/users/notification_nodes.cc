// The pure halves of server notifications (see notification_nodes.h).

#include <algorithm>
#include <charconv>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "client/binary/attr_utility.h"
#include "client/users/notification_nodes.h"
#include "client/proto/e2e.pb.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;
using Time = std::chrono::system_clock::time_point;


namespace {

// Both names of a pair are added whichever of its two servers the address has: user 5 gives "5_1"
// and "5_129" on the LID or hosted LID server, "5" and "5_128" on the phone or hosted phone
// server.
void AppendSignalUsers(const JID& jid, std::vector<std::string>& out) {
  if (jid.server == kLidServer || jid.server == kHostedLidServer) {
    out.push_back(jid.user + "_1");
    out.push_back(jid.user + "_129");
  } else if (jid.server == kPhoneServer || jid.server == kHostedPhoneServer) {
    out.push_back(jid.user);
    out.push_back(jid.user + "_128");
  } else {
    out.push_back(jid.SignalAddressUser());
  }
}

}  // namespace

std::vector<std::string> IdentityChangeSignalUsers(const JID& person, const JID& counterpart) {
  std::vector<std::string> out;
  AppendSignalUsers(person, out);
  if (!counterpart.IsEmpty()) AppendSignalUsers(counterpart, out);
  // std::unique drops only equal neighbours, and the list is not sorted first, so the person's
  // names stay ahead of the counterpart's.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<events::Picture> ParsePictureNotification(const Node& node, Logger& log) {
  std::vector<events::Picture> out;
  // The time belongs to the notification, not to its children, so it is read once and copied into
  // each picture.
  Time t = node.AttrGetter().OptionalUnixTime("t");
  for (const Node& child : node.GetChildren()) {
    if (child.tag != "add" && child.tag != "set" && child.tag != "delete") continue;
    auto ag = child.AttrGetter();
    events::Picture picture;
    picture.timestamp = t;
    picture.jid = ag.JID("jid");
    picture.author = ag.OptionalJIDOrEmpty("author");
    // A deletion brings no new picture, so the id is required only for add and set; asking for it
    // here too would make a delete without one fail the check below.
    if (child.tag == "delete") {
      picture.remove = true;
    } else {
      picture.picture_id = ag.String("id");
    }
    if (!ag.OK()) {
      log.Debugf("Ignoring picture change notification with unexpected attributes: {}", ag.Error());
      continue;
    }
    out.push_back(std::move(picture));
  }
  return out;
}

Result<events::UserAbout> ParseStatusNotification(const Node& node) {
  auto [set, ok] = node.GetOptionalChildByTag("set");
  if (!ok) return Unexpected(Error::New("Status notifcation did not contain child with tag 'set'"));
  // Null means the content is not bytes; the variant is then examined only to name in the error
  // what was found instead.
  const Bytes* text = set.ContentBytes();
  if (text == nullptr) {
    std::string_view kind = std::holds_alternative<std::monostate>(set.content) ? "<nil>"
                            : std::holds_alternative<Nodes>(set.content)        ? "[]binary.Node"
                                                                                : "string";
    return Unexpected(Errorf("Set status notification has unexpected content ({})", kind));
  }
  auto ag = node.AttrGetter();
  events::UserAbout about;
  about.jid = ag.JID("from");
  about.timestamp = ag.OptionalUnixTime("t");
  if (!ag.OK()) return Unexpected(ag.Error());
  about.status.assign(text->begin(), text->end());
  return about;
}

Result<events::Blocklist> ParseBlocklist(const Node& node, Logger& log) {
  auto ag = node.AttrGetter();
  events::Blocklist event;
  event.action = ag.OptionalString("action");
  event.dhash = ag.String("dhash");
  event.prev_dhash = ag.OptionalString("prev_dhash");
  // A missing dhash fails the whole event before any child is read, whereas a child lacking its
  // jid or action costs only its own change.
  if (!ag.OK()) return Unexpected(ag.Error());
  for (const Node& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    events::BlocklistChange change;
    change.jid = cag.JID("jid");
    change.action = cag.String("action");
    if (!cag.OK()) {
      log.Warnf("Unexpected data in blocklist event child {}: {}", child.String(), cag.Error());
      continue;
    }
    event.changes.push_back(std::move(change));
  }
  return event;
}

std::vector<ReceivedPrivacyToken> ParsePrivacyTokens(const Node& tokens, Logger& log) {
  std::vector<ReceivedPrivacyToken> out;
  for (const Node& child : tokens.GetChildren()) {
    if (child.tag != "token") {
      log.Warnf("privacy_token notification contained unexpected <{}> tag", child.tag);
      continue;
    }
    auto ag = child.AttrGetter();
    std::string type = ag.OptionalString("type");
    // An absent type reads as empty text and is skipped like any other unexpected type.
    if (type != "trusted_contact") {
      log.Warnf("privacy_token notification contained unexpected token type {}", type);
      continue;
    }
    const Bytes* token = child.ContentBytes();
    if (token == nullptr) {
      log.Warnf("privacy_token notification contained non-binary token");
      continue;
    }
    ReceivedPrivacyToken entry;
    entry.token = *token;
    entry.timestamp = ag.UnixTime("t");
    // A token without its time is still the contact's token; it is stored
    // (and, with a zero time, never attached: it counts as expired).
    if (!ag.OK()) log.Warnf("privacy_token notification is missing some fields: {}", ag.Error());
    out.push_back(std::move(entry));
  }
  return out;
}

events::NewsletterLiveUpdate ParseNewsletterLiveUpdate(const Node& node, Logger& log) {
  events::NewsletterLiveUpdate event;
  auto ag = node.AttrGetter();
  event.jid = ag.OptionalJIDOrEmpty("from");
  event.time = ag.OptionalUnixTime("t");
  auto [updates, has_updates] = node.GetOptionalChildByTag("live_updates");
  // The messages may sit inside live_updates or directly under the notification; when the wrapper
  // is present, only its children are read.
  const Node& holder = has_updates ? updates : node;
  for (const Node& message : holder.GetChildren()) {
    if (message.tag != "message") continue;
    auto mag = message.AttrGetter();
    events::NewsletterMessage m;
    // No check follows these optional reads, so a message with absent attributes is still added to
    // the event.
    m.message_server_id = mag.OptionalInt("server_id");
    m.message_id = mag.OptionalString("id");
    m.type = mag.OptionalString("type");
    m.timestamp = mag.OptionalUnixTime("t");
    for (const Node& child : message.GetChildren()) {
      if (child.tag == "plaintext") {
        const Bytes* b = child.ContentBytes();
        if (b == nullptr) continue;
        auto parsed = std::make_shared<WAWebProtobufsE2E::Message>();
        // The body is attached only when it parses. After bad bytes the message is still delivered
        // with its ids, reactions and view count, so a consumer has to allow for a message without
        // a body.
        if (parsed->ParseFromArray(b->data(), static_cast<int>(b->size()))) {
          m.message = std::move(parsed);
        } else {
          log.Warnf("Failed to unmarshal newsletter message: proto: bad wire data");
        }
      } else if (child.tag == "reactions") {
        for (const Node& reaction : child.GetChildren()) {
          auto rag = reaction.AttrGetter();
          std::string code = rag.OptionalString("code");
          std::int64_t count = rag.OptionalInt("count");
          // A repeated code overwrites the earlier count rather than adding to it, and a reaction
          // without a code is left out.
          if (!code.empty()) m.reaction_counts[code] = count;
        }
      } else if (child.tag == "views_count") {
        m.views_count = child.AttrGetter().OptionalInt("count");
      }
    }
    event.messages.push_back(std::move(m));
  }
  return event;
}

namespace {

namespace json = boost::json;

// The text at `path` (objects only), or empty.
std::string JSONText(const json::value& v, std::initializer_list<std::string_view> path) {
  // Descends one key at a time: for thread_metadata, name, text each step has to find an object
  // holding the next key. A missing key, a non-object on the way and a final value that is not a
  // string all give empty text, so callers cannot tell them from a field that is present but
  // empty.
  const json::value* at = &v;
  for (std::string_view key : path) {
    const json::object* o = at->if_object();
    if (o == nullptr) return {};
    at = o->if_contains(key);
    if (at == nullptr) return {};
  }
  const json::string* s = at->if_string();
  return s ? std::string(*s) : std::string();
}

// An absent address and one that does not parse both become the empty JID, so a bad id does not
// fail the event that carries it.
JID JSONJID(const json::value& v, std::string_view key) {
  std::string text = JSONText(v, {key});
  if (text.empty()) return {};
  Result<JID> jid = ParseJID(text);
  return jid ? *jid : JID{};
}

}  // namespace

// A successful result may hold a null pointer, meaning there is nothing to report, so a caller has
// to test the pointer as well as the result. Only bytes that are not valid JSON give an error. The
// keys are tried in order and the first one found wins, so one update yields at most one event.
Result<std::shared_ptr<events::Event>> ParseMexUpdate(const Node& update, Time t) {
  const Bytes* raw = update.ContentBytes();
  if (raw == nullptr) return std::shared_ptr<events::Event>();
  events::MexNotification mex;
  mex.timestamp = t;
  mex.op_name = update.AttrGetter().OptionalString("op_name");
  boost::system::error_code ec;
  json::value doc = json::parse(AsString(*raw), ec);
  if (ec) return Unexpected(Errorf("failed to parse mex update JSON: {}", ec.message()));
  const json::object* root = doc.if_object();
  // Each lookup passes null on when the step before it failed, so one test below covers a root
  // that is not an object, a missing "data" and a "data" of another kind.
  const json::value* data_value = root ? root->if_contains("data") : nullptr;
  const json::object* data = data_value ? data_value->if_object() : nullptr;
  if (data == nullptr) return std::shared_ptr<events::Event>();

  if (const json::value* v = data->if_contains("xwa2_notify_newsletter_on_join")) {
    auto e = std::make_shared<events::NewsletterJoin>();
    e->mex = mex;
    events::NewsletterMetadata& m = e->metadata;
    m.id = JSONJID(*v, "id");
    m.name = JSONText(*v, {"thread_metadata", "name", "text"});
    m.description = JSONText(*v, {"thread_metadata", "description", "text"});
    m.state = NewsletterState::FromText(JSONText(*v, {"state", "type"}));
    m.verification =
        NewsletterVerificationState::FromText(JSONText(*v, {"thread_metadata", "verification"}));
    m.role = NewsletterRole::FromText(JSONText(*v, {"viewer_metadata", "role"}));
    m.mute = NewsletterMuteState::FromText(JSONText(*v, {"viewer_metadata", "mute"}));
    // Keeps the whole newsletter object, including fields not copied above. It is written again
    // from the parsed value, so its spacing can differ from the bytes received.
    m.raw_json = json::serialize(*v);
    return std::shared_ptr<events::Event>(std::move(e));
  }
  if (const json::value* v = data->if_contains("xwa2_notify_newsletter_on_leave")) {
    auto e = std::make_shared<events::NewsletterLeave>();
    e->mex = mex;
    e->id = JSONJID(*v, "id");
    e->role = NewsletterRole::FromText(JSONText(*v, {"role"}));
    return std::shared_ptr<events::Event>(std::move(e));
  }
  if (const json::value* v = data->if_contains("xwa2_notify_newsletter_on_mute_change")) {
    auto e = std::make_shared<events::NewsletterMuteChange>();
    e->mex = mex;
    e->id = JSONJID(*v, "id");
    e->mute = NewsletterMuteState::FromText(JSONText(*v, {"mute"}));
    return std::shared_ptr<events::Event>(std::move(e));
  }
  if (const json::value* v = data->if_contains("xwa2_notify_account_reachout_timelock")) {
    auto e = std::make_shared<events::NotifyAccountReachoutTimelock>();
    e->mex = mex;
    e->enforcement_type = JSONText(*v, {"enforcement_type"});
    if (const json::object* o = v->if_object()) {
      if (const json::value* active = o->if_contains("is_active")) {
        // Only a JSON boolean is taken; the text "true" leaves the field at its default.
        if (const bool* b = active->if_bool()) e->is_active = *b;
      }
    }
    std::string ends = JSONText(*v, {"time_enforcement_ends"});
    std::int64_t secs = 0;
    auto parsed = std::from_chars(ends.data(), ends.data() + ends.size(), secs);
    // The whole text has to be a positive count of seconds: "1700000000" is taken, while "", "0"
    // and "17x" leave the end time at its default. Comparing ptr with the end is what rejects
    // "17x", since from_chars stops at the x and still reports success.
    if (parsed.ec == std::errc() && parsed.ptr == ends.data() + ends.size() && secs > 0) {
      e->time_enforcement_ends = Time(std::chrono::seconds(secs));
    }
    return std::shared_ptr<events::Event>(std::move(e));
  }
  return std::shared_ptr<events::Event>();
}

// --- device lists ---

namespace {

// Recomputes the hash over the changed list and stores the list only if it equals the expected
// one. Otherwise the user's entry is erased, so that later changes are not built on a list that
// disagrees with the server. The list and hash are moved only after the comparison and the log
// line have read them.
void StoreOrDrop(DeviceCache& cache, const JID& user, std::vector<JID> devices,
                 const std::string& expected, const std::string& old_hash, std::string_view change,
                 Logger& log) {
  std::string hash = ParticipantListHashV2(devices);
  if (hash == expected) {
    log.Debugf("{}'s device list hash changed from {} to {} ({}). New hash matches", user.String(),
               old_hash, hash, change);
    cache.Put(user, DeviceCacheEntry{std::move(devices), std::move(hash)});
  } else {
    log.Warnf("{}'s device list hash changed from {} to {} ({}). New hash doesn't match ({})",
              user.String(), old_hash, hash, change, expected);
    cache.Erase(user);
  }
}

}  // namespace

std::optional<std::pair<JID, JID>> ApplyDeviceNotification(DeviceCache& cache, const Node& node,
                                                            Logger& log) {
  auto ag = node.AttrGetter();
  // Lists are cached per user, so both addresses are reduced to their ToNonAD form before any
  // lookup.
  JID from = ag.JID("from").ToNonAD();
  JID lid = ag.OptionalJIDOrEmpty("lid").ToNonAD();
  if (!ag.OK()) {
    log.Warnf("Failed to parse device list notification: {}", ag.Error());
    return std::nullopt;
  }
  std::pair<JID, JID> pair{from, lid};
  // Add and remove edit a known list, so with neither address cached there is nothing to apply
  // them to. The pair is still returned, as it holds without a list.
  if (cache.Find(from) == nullptr && (lid.IsEmpty() || cache.Find(lid) == nullptr)) {
    log.Debugf("No device list cached for {}, ignoring device list notification", from.String());
    return pair;
  }
  for (const Node& change : node.GetChildren()) {
    auto cag = change.AttrGetter();
    std::string device_hash = cag.String("device_hash");
    std::string device_lid_hash = cag.OptionalString("device_lid_hash");
    auto [device_node, has_device] = change.GetOptionalChildByTag("device");
    auto dag = device_node.AttrGetter();
    JID device = has_device ? dag.JID("jid") : JID{};
    JID device_lid = has_device ? dag.OptionalJIDOrEmpty("lid") : JID{};
    // Handled before the checks below because an update drops the lists whatever its attributes
    // hold; a missing device_hash makes no difference here.
    if (change.tag == "update") {
      log.Debugf("{}'s device list updated, dropping cached devices", from.String());
      cache.Erase(from);
      if (!lid.IsEmpty()) cache.Erase(lid);
      continue;
    }
    if (change.tag != "add" && change.tag != "remove") {
      log.Debugf("Unknown device list change tag {}", change.tag);
      continue;
    }
    if (!cag.OK() || !has_device || !dag.OK() || device.IsEmpty()) {
      // Without the device or the server's hash the cached lists cannot be
      // kept in step: they go, and the next send asks the server again.
      log.Warnf("Malformed device list change for {}, dropping cached devices", from.String());
      cache.Erase(from);
      if (!lid.IsEmpty()) cache.Erase(lid);
      continue;
    }
    const bool add = change.tag == "add";
    // Works on a copy, so the cached list stays as it is until StoreOrDrop has compared the
    // hashes. Adding a listed device or removing an absent one changes nothing: [A, B] plus B is
    // still [A, B].
    auto apply = [add](std::vector<JID> list, const JID& d) {
      if (add) {
        if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(d);
      } else {
        list.erase(std::remove(list.begin(), list.end(), d), list.end());
      }
      return list;
    };
    // Looked up afresh for each change, so two adds in one notification build on one another. Once
    // an entry has been erased, later changes find nothing and leave it absent.
    if (const DeviceCacheEntry* entry = cache.Find(from)) {
      // Copied first, because StoreOrDrop replaces or erases the entry that owns this string.
      std::string old_hash = entry->dhash;
      StoreOrDrop(cache, from, apply(entry->devices, device), device_hash, old_hash, change.tag, log);
    }
    if (!lid.IsEmpty()) {
      if (const DeviceCacheEntry* entry = cache.Find(lid)) {
        // The LID list needs its own device address and its own hash. Without both, the change
        // cannot be applied and checked, and keeping the old list would leave it a step behind, so
        // it is dropped.
        if (device_lid.IsEmpty() || device_lid_hash.empty()) {
          cache.Erase(lid);
        } else {
          std::string old_hash = entry->dhash;
          StoreOrDrop(cache, lid, apply(entry->devices, device_lid), device_lid_hash, old_hash,
                      change.tag, log);
        }
      }
    }
  }
  return pair;
}

// The notification carries a full list, so the entry is replaced rather than edited, whether or
// not one was cached. The dhash is stored as sent, or empty when the attribute is absent.
void ApplyFBIDDeviceNotification(DeviceCache& cache, const Node& node, Logger& log) {
  auto ag = node.AttrGetter();
  JID from = ag.JID("from").ToNonAD();
  if (!ag.OK()) {
    log.Warnf("Failed to parse messenger device notification: {}", ag.Error());
    return;
  }
  auto [devices, ok] = node.GetOptionalChildByTag("devices");
  if (!ok) {
    log.Warnf("Messenger device notification from {} has no <devices>", from.String());
    return;
  }
  DeviceCacheEntry entry;
  entry.dhash = devices.AttrGetter().OptionalString("dhash");
  for (const Node& device : devices.GetChildren()) {
    if (device.tag != "device") continue;
    auto dag = device.AttrGetter();
    std::int64_t id = dag.Int("id");
    // The number has to fit in 16 bits: without the upper limit the cast below would turn 65536
    // into device 0. A child that fails is skipped and the others are kept.
    if (!dag.OK() || id < 0 || id > 0xFFFF) continue;
    JID d = from;
    d.device = static_cast<std::uint16_t>(id);
    entry.devices.push_back(std::move(d));
  }
  cache.Put(from, std::move(entry));
}

// One list updates both of our addresses: devices 0 and 3 listed under the sender are also written
// as devices 0 and 3 of the counterpart. A sender that is neither address leaves the cache
// untouched, whereas a missing or differing hash erases the entries of both.
void ApplyOwnDeviceNotification(DeviceCache& cache, const JID& sender_full, const Node& devices,
                                const JID& own_pn_full, const JID& own_lid_full, Logger& log) {
  JID sender = sender_full.ToNonAD();
  JID own_pn = own_pn_full.ToNonAD();
  JID own_lid = own_lid_full.ToNonAD();
  // Stays empty when the phone-number address sent the list and our LID is not known; the second
  // list is then neither built nor stored.
  JID counterpart;
  if (sender == own_pn) {
    counterpart = own_lid;
  } else if (!own_lid.IsEmpty() && sender == own_lid) {
    counterpart = own_pn;
  } else {
    log.Warnf("Unexpected own device notification sender {}", sender.String());
    return;
  }
  auto ag = devices.AttrGetter();
  std::string dhash = ag.String("dhash");
  if (!ag.OK()) {
    log.Warnf("Own device list notification has no dhash: {}", ag.Error());
    cache.Erase(own_pn);
    if (!own_lid.IsEmpty()) cache.Erase(own_lid);
    return;
  }
  std::vector<JID> list;
  std::vector<JID> counterpart_list;
  for (const Node& device : devices.GetChildren()) {
    if (device.tag != "device") continue;
    JID jid = device.AttrGetter().OptionalJIDOrEmpty("jid");
    if (jid.IsEmpty()) continue;
    list.push_back(jid);
    if (!counterpart.IsEmpty()) {
      JID other = counterpart;
      other.device = jid.device;
      counterpart_list.push_back(std::move(other));
    }
  }
  std::string old_hash;
  // Used only in the log lines, but it has to be read before the entry is replaced or erased.
  if (const DeviceCacheEntry* entry = cache.Find(sender)) old_hash = entry->dhash;
  if (ParticipantListHashV2(list) == dhash) {
    log.Debugf("Received own device list change notification {} -> {} from {}", old_hash, dhash,
               sender.String());
    cache.Put(sender, DeviceCacheEntry{std::move(list), dhash});
    if (!counterpart.IsEmpty()) {
      // The received dhash was compared with the sender's list, and this list holds other
      // addresses, so it gets a hash of its own, computed before the list is moved away.
      std::string hash = ParticipantListHashV2(counterpart_list);
      cache.Put(counterpart, DeviceCacheEntry{std::move(counterpart_list), std::move(hash)});
    }
  } else {
    log.Warnf("Received own device list change notification {} -> {} from {}, but expected hash "
              "was {}",
              old_hash, ParticipantListHashV2(list), sender.String(), dhash);
    // The counterpart's entry goes too, since it is derived from the same device list and would
    // otherwise outlive the one it mirrors.
    cache.Erase(own_pn);
    if (!own_lid.IsEmpty()) cache.Erase(own_lid);
  }
}

}  // namespace rw::client
