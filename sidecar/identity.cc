/*
 * Turns protocol JIDs into the records the host reads, and host addresses back into JIDs.
 * ResolveIdentity does the central work: it lists a person's addresses, widens the list through
 * the device's LID map, and derives the phone, LID, username and aliases from it. CurrentUser and
 * MapParticipant choose the alternates to feed it, and MapGroup runs MapParticipant over the
 * member list. No state is kept here between calls; what is known comes from the device passed in.
 */
#include "sidecar/identity.h"

#include <algorithm>
#include <cctype>

namespace rw::sidecar {

using client::JID;

namespace {

bool IsPhoneServer(std::string_view s) { return s == client::kPhoneServer || s == client::kLegacyPhoneServer; }
bool IsLidServer(std::string_view s) { return s == client::kLidServer || s == client::kHostedLidServer; }

JID WithoutDevice(const JID& jid) {
  JID out = jid;
  out.raw_agent = 0;
  out.device = 0;
  return out;
}

// The result is a view into `s`, so the text behind it must outlive the result.
std::string_view Trim(std::string_view s) {
  // Taking unsigned char matters: isspace is undefined for the negative values that bytes above
  // 127 give as plain char.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

WaAddress AddressFromJID(const JID& jid) {
  std::string_view s = jid.server;
  std::string kind = IsPhoneServer(s)                  ? "phone"
                     : s == client::kGroupChatServer   ? "group"
                     : IsLidServer(s)                  ? "lid"
                     : s == client::kChannelServer     ? "newsletter"
                                                       : "unknown";
  return WaAddress{std::move(kind), jid.String()};
}

Result<JID> ParseAddress(const WaAddress& address) {
  std::string value(Trim(address.value));
  if (value.empty()) return Unexpected(kErrEmptyAddress);
  if (value.find('@') == std::string::npos) {
    if (value.front() == '+') value.erase(0, 1);
    value += "@";
    value += client::kPhoneServer;
  }
  Result<JID> jid = client::ParseJID(value);
  if (!jid) return Unexpected(Errorf("parse WhatsApp address: {}", jid.error()));
  return WithoutDevice(*jid);
}

std::vector<WaAddress> UniqueAddresses(std::span<const JID> jids) {
  std::vector<WaAddress> out;
  for (const JID& jid : jids) {
    if (jid.server.empty()) continue;
    WaAddress a = AddressFromJID(jid);
    bool seen = std::any_of(out.begin(), out.end(), [&](const WaAddress& b) { return b.value == a.value; });
    if (!seen) out.push_back(std::move(a));
  }
  return out;
}

// Works on one list whose order is the priority: the primary, then the alternates, then what the
// LID map adds. Entries with no server are allowed and skipped.
ContactIdentity ResolveIdentity(Ctx ctx, client::store::Device& device, std::span<const JID> alternates,
                                const JID& primary) {
  std::vector<JID> list;
  // Room for each given address plus at most one mapped counterpart: with two alternates, 2 + 2 *
  // 2 = 6.
  list.reserve(2 + 2 * alternates.size());
  list.push_back(primary);
  list.insert(list.end(), alternates.begin(), alternates.end());
  JID phone, lid;
  for (const JID& entry : list) {
    JID bare = WithoutDevice(entry);
    // The last match wins, so a later alternate replaces the phone or LID of an earlier entry.
    if (IsPhoneServer(bare.server)) phone = bare;
    if (IsLidServer(bare.server)) lid = bare;
  }
  // The other address of each entry, from the LID map.
  const std::size_t given = list.size();
  // Stops at the original count because the body appends to `list`; mapped addresses are not
  // looked up in turn.
  for (std::size_t i = 0; i < given; ++i) {
    if (list[i].server.empty() || !device.lids) continue;
    Result<JID> alt = device.GetAltJID(ctx, list[i]);
    if (!alt || alt->IsEmpty()) continue;
    JID other = *alt;
    list.push_back(other);
    // A mapped address replaces the one taken from the given entries.
    if (other.server == client::kPhoneServer) phone = WithoutDevice(other);
    if (other.server == client::kLidServer) lid = WithoutDevice(other);
  }
  ContactIdentity out;
  if (device.contacts) {
    for (const JID& entry : list) {
      if (entry.server.empty()) continue;
      Result<client::store::ContactInfo> contact = device.contacts->GetContact(ctx, WithoutDevice(entry));
      // The first entry with a username ends the search, so the primary's own contact is
      // preferred.
      if (contact && !contact->username.empty()) {
        out.username = contact->username;
        break;
      }
    }
  }
  if (!lid.IsEmpty()) out.lid = lid.String();
  out.address = AddressFromJID(WithoutDevice(primary));
  std::vector<WaAddress> all = UniqueAddresses(list);
  // Aliases keep their device parts while the address has none, so a primary with a device appears
  // among its own aliases.
  std::erase_if(all, [&](const WaAddress& a) { return a.value == out.address.value; });
  out.aliases = std::move(all);
  // The emptiness check is needed because all_of is true for an empty range, which would give a
  // lone "+".
  if (IsPhoneServer(phone.server) && !phone.user.empty() &&
      std::all_of(phone.user.begin(), phone.user.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    out.canonical_phone_e164 = "+" + phone.user;
  }
  return out;
}

std::optional<UserIdentity> CurrentUser(Ctx ctx, client::store::Device& device) {
  if (!device.id) return std::nullopt;
  UserIdentity user;
  JID lid = device.lid;
  // An unset LID gives an empty span. The span points at the local `lid`, which outlives the call
  // below.
  std::span<const JID> alternates(&lid, lid.IsEmpty() ? 0 : 1);
  user.identity = ResolveIdentity(ctx, device, alternates, *device.id);
  if (!device.push_name.empty()) {
    user.display_name = device.push_name;
  } else if (!device.business_name.empty()) {
    user.display_name = device.business_name;
  }
  return user;
}

GroupParticipant MapParticipant(Ctx ctx, client::store::Device& device,
                                const client::GroupParticipant& participant) {
  const JID alternates[] = {participant.phone_number, participant.lid};
  GroupParticipant out;
  out.identity = ResolveIdentity(ctx, device, alternates, participant.jid);
  if (!participant.username.empty()) out.identity.username = participant.username;
  // Tested first because a member can carry both flags, and the higher level must win.
  if (participant.is_super_admin) {
    out.admin = "superadmin";
  } else if (participant.is_admin) {
    out.admin = "admin";
  }
  return out;
}

GroupSnapshot MapGroup(Ctx ctx, client::store::Device& device, const client::GroupInfo& group) {
  GroupSnapshot out;
  std::vector<GroupParticipant> people;
  people.reserve(group.participants.size());
  // Each member costs up to three LID map lookups and six contact lookups, one after another.
  for (const client::GroupParticipant& p : group.participants) people.push_back(MapParticipant(ctx, device, p));
  out.id = group.jid.String();
  out.subject = group.name.name;
  // A count of zero is taken as not reported, and the mapped members are counted instead.
  out.size = group.participant_count != 0 ? group.participant_count
                                          : static_cast<std::int64_t>(people.size());
  out.announce = group.announce.is_announce;
  if (group.ephemeral.is_ephemeral && group.ephemeral.disappearing_timer != 0) {
    out.ephemeral_duration = group.ephemeral.disappearing_timer;
  }
  out.participants = std::move(people);
  return out;
}

}  // namespace rw::sidecar
