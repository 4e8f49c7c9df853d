#ifndef RW_SIDECAR_IDENTITY_H_
#define RW_SIDECAR_IDENTITY_H_

// Addresses and identities as the host sees them: the protocol's JIDs turned
// into `waAddress` records, and everything known about a person (phone
// number, LID, username) gathered into one `contactIdentity`.

#include <optional>
#include <span>
#include <vector>

#include "client/store/device.h"
#include "client/types/group.h"
#include "client/types/jid.h"
#include "common/ctx.h"
#include "common/result.h"
#include "sidecar/records.h"

namespace rw::sidecar {

inline const Error kErrEmptyAddress = Error::New("empty WhatsApp address");

// The record of `jid`: the kind follows its server, the value is its text.
WaAddress AddressFromJID(const client::JID& jid);

// The JID of a host address, without agent and device parts. A value without
// '@' is a phone number (one leading '+' allowed). Errors: kErrEmptyAddress,
// "parse WhatsApp address: ...". The kind is not consulted.
Result<client::JID> ParseAddress(const WaAddress& address);

// The records of `jids` in order, without those with no server and without
// repeated values.
std::vector<WaAddress> UniqueAddresses(std::span<const client::JID> jids);

// Everything `device` knows about the person at `primary`, helped by
// `alternates` (their other addresses). Lookup failures only leave fields
// empty; there is no error.
ContactIdentity ResolveIdentity(Ctx ctx, client::store::Device& device,
                                std::span<const client::JID> alternates, const client::JID& primary);

// The bot's own account, or nothing when the device is not paired.
std::optional<UserIdentity> CurrentUser(Ctx ctx, client::store::Device& device);

// A group member as the host sees it: its identity (helped by its phone
// number and LID), the username the group reported, and its admin level.
GroupParticipant MapParticipant(Ctx ctx, client::store::Device& device,
                                const client::GroupParticipant& participant);

// A group as the host sees it; every participant mapped, in order.
GroupSnapshot MapGroup(Ctx ctx, client::store::Device& device, const client::GroupInfo& group);

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_IDENTITY_H_
