// The group operations of a bot session and the events of group changes.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "client/client.h"
#include "client/core/events.h"
#include "client/groups/groups.h"
#include "sidecar/bot_session.h"
#include "sidecar/identity.h"
#include "sidecar/records.h"

namespace rw::sidecar {

namespace json = boost::json;
namespace events = client::events;
using namespace std::chrono_literals;

namespace {

// Everything of one group change is emitted within this time.
constexpr auto kGroupInfoDeadline = 20s;

}  // namespace

// Lists the groups the account has joined, as GroupSnapshots. One failed query fails the whole
// call; there is no partial list.
awaitable<Result<std::vector<GroupSnapshot>>> BotSession::ListGroups(Ctx ctx) {
  if (Error err = AssertConnected()) co_return Unexpected(err);
  // The local copy keeps the client alive while the coroutine is suspended, since ForgetClient may
  // reset client_ in the meantime. self does the same for the session, whose device_ is read after
  // the wait.
  std::shared_ptr<client::Client> client = client_;
  auto self = shared_from_this();
  Result<std::vector<client::GroupInfo>> groups = co_await client->groups().GetJoinedGroups(ctx);
  if (!groups) co_return Unexpected(groups.error());
  std::vector<GroupSnapshot> out;
  out.reserve(groups->size());
  for (const client::GroupInfo& g : *groups) out.push_back(MapGroup(ctx, *device_, g));
  co_return out;
}

// The id is parsed before the query, so a malformed one costs no request.
awaitable<Result<GroupSnapshot>> BotSession::GetGroup(Ctx ctx, std::string group_id) {
  if (Error err = AssertConnected()) co_return Unexpected(err);
  Result<client::JID> jid = client::ParseJID(group_id);
  if (!jid) co_return Unexpected(jid.error());
  std::shared_ptr<client::Client> client = client_;
  auto self = shared_from_this();
  Result<client::GroupInfo> info = co_await client->groups().GetGroupInfo(ctx, *jid);
  if (!info) co_return Unexpected(info.error());
  co_return MapGroup(ctx, *device_, *info);
}

// The invite link is passed on as the client returns it, error included.
awaitable<Result<std::string>> BotSession::GetGroupInvite(Ctx ctx, client::JID group) {
  if (Error err = AssertConnected()) co_return Unexpected(err);
  std::shared_ptr<client::Client> client = client_;
  auto self = shared_from_this();
  co_return co_await client->groups().GetGroupInviteLink(ctx, std::move(group), false);
}

// Runs as a task of its own, after the handler that spawned it has returned, so it owns both the
// session and a copy of the change.
awaitable<void> BotSession::HandleGroupInfo(std::shared_ptr<BotSession> self,
                                            std::shared_ptr<const events::GroupInfo> change) {
  // One deadline covers the query and every event below; it also ends when the session's tasks are
  // cancelled.
  Ctx ctx = self->tasks_.ctx().WithTimeout(kGroupInfoDeadline);
  const std::string group_id = change->jid.String();

  // The full state of the group goes first. A missing client or a failed query drops only this
  // event: the ones below are built from the change itself.
  if (std::shared_ptr<client::Client> client = self->client_) {
    Result<client::GroupInfo> info = co_await client->groups().GetGroupInfo(ctx, change->jid);
    if (info) {
      json::array groups;
      groups.push_back(MapGroup(ctx, *self->device_, *info).ToJson());
      json::value event = json::object{{"groups", std::move(groups)}, {"type", "groups_update"}};
      co_await self->Emit(std::move(event));
    }
  }

  struct MemberList {
    const char* action;
    const std::vector<client::JID>* members;
  };
  // One event goes out per list that is not empty, in this order. A change with two joins and one
  // promotion gives an "add" with two participants, then a "promote" with one. The pointers reach
  // into the change, which the parameter keeps alive.
  const MemberList lists[] = {{"add", &change->join},
                              {"remove", &change->leave},
                              {"promote", &change->promote},
                              {"demote", &change->demote}};
  for (const MemberList& list : lists) {
    // Once the deadline has passed, the remaining lists are skipped.
    if (list.members->empty() || ctx.Err()) continue;
    json::array participants;
    for (const client::JID& jid : *list.members) {
      GroupParticipant p;
      p.identity = ResolveIdentity(ctx, *self->device_, {}, jid);
      // The string_view makes this a comparison of text; two const char pointers would compare
      // addresses.
      if (std::string_view(list.action) == "promote") p.admin = "admin";
      participants.push_back(p.ToJson());
    }
    json::value event = json::object{
        {"type", "group_participants_update"},
        {"update", json::object{{"action", list.action},
                                {"groupId", group_id},
                                {"participants", std::move(participants)}}}};
    co_await self->Emit(std::move(event));
  }

  if (change->ephemeral && !ctx.Err()) {
    json::value event = json::object{{"chat", AddressFromJID(change->jid).ToJson()},
                                     {"duration", change->ephemeral->disappearing_timer},
                                     {"type", "chat_ephemeral_update"}};
    co_await self->Emit(std::move(event));
  }
  ctx.Cancel();  // releases the deadline's registration
}

}  // namespace rw::sidecar
