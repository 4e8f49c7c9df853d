// Group queries, the group notification row and the metadata cache (see
// groups.h).

#include "client/groups/groups.h"

#include "client/binary/errors.h"
#include "client/core/errors.h"
#include "client/core/notifications.h"
#include "client/store/device.h"
#include "client/users/users.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;

namespace {

inline constexpr std::string_view kGroupsNamespace = "w:g2";

// The friendly error of a failed group query; others pass unchanged.
Error GroupQueryError(const Error& err, bool invite) {
  // As gives null when err carries no IQError, and such an error goes back as it came. The mapped
  // codes keep the IQ error wrapped inside the friendlier one.
  const IQError* iq = err.As<IQError>();
  if (iq == nullptr) return err;
  if (iq->code == 404) return WrapIQError(kErrGroupNotFound, err);
  if (iq->code == 403) return WrapIQError(kErrNotInGroup, err);
  // Only GetGroupInviteLink passes invite as true. For a metadata query a 401 therefore stays the
  // plain IQ error.
  if (invite && iq->code == 401) return WrapIQError(kErrInviteLinkUnauthorized, err);
  return err;
}

}  // namespace

Groups::Groups(Core& core) : core_(core), log_(core.logger()), cache_lock_(core.executor()) {
  // The handler captures this, so the object must stay at its address while the row can still
  // fire; the deleted copy operations help to keep it there.
  core.notifications().Register("w:gp2", NotificationRun::kAckOnSuccess,
                                [this](Node n) { return HandleNotification(std::move(n)); });
}

// Best effort: a failed write is logged and the next store is still tried, so a storage problem
// never costs the caller its query result or the event. The text in `what` ends the log sentence,
// as in "from joined groups".
void Groups::StoreFacts(Ctx ctx, const GroupFacts& facts, const std::string& what) {
  store::Device& device = core_.device();
  if (!facts.lid_mappings.empty()) {
    if (Error err = device.lids->PutManyLIDMappings(ctx, facts.lid_mappings)) {
      log_->Warnf("Failed to store LID mappings {}: {}", what, err);
    }
  }
  if (!facts.redacted_phones.empty()) {
    if (Error err = device.contacts->PutManyRedactedPhones(ctx, facts.redacted_phones)) {
      log_->Warnf("Failed to store redacted phones {}: {}", what, err);
    }
  }
  if (Error err = StoreContactUsernames(ctx, *device.contacts, facts.usernames)) {
    log_->Warnf("Failed to store usernames {}: {}", what, err);
  }
}

awaitable<Result<std::vector<GroupInfo>>> Groups::GetJoinedGroups(Ctx ctx) {
  InfoQuery query{.ns = std::string(kGroupsNamespace),
                  .type = "get",
                  .to = kGroupServerAddress,
                  .content = Nodes{BuildJoinedGroupsQuery()}};
  Result<Node> answer = co_await core_.SendIQ(ctx, std::move(query));
  if (!answer) co_return Unexpected(answer.error());
  Result<std::vector<GroupInfo>> groups = ParseJoinedGroups(*answer, *log_);
  if (!groups) co_return Unexpected(groups.error());
  GroupFacts facts;
  {
    // The block limits the lock to the cache writes and releases it before the stores are touched.
    // Nothing is erased here, so a group absent from the answer keeps whatever entry it had.
    auto lock = co_await cache_lock_.Lock(ctx);
    if (!lock) co_return Unexpected(lock.error());
    for (const GroupInfo& g : *groups) cache_.Put(g.jid, CacheEntryOf(g));
  }
  for (const GroupInfo& g : *groups) facts.Append(FactsOfGroup(g));
  StoreFacts(ctx, facts, "from joined groups");
  co_return std::move(*groups);
}

awaitable<Result<GroupInfo>> Groups::GetGroupInfo(Ctx ctx, JID group) {
  co_return co_await QueryGroupInfo(std::move(ctx), std::move(group), CacheLock::kTake);
}

// GetGroupInfo passes kTake, which locks only around the Put once the answer has been parsed.
// GetCachedGroupData passes kHeld because it has owned the lock since before the query.
awaitable<Result<GroupInfo>> Groups::QueryGroupInfo(Ctx ctx, JID group, CacheLock cache_lock) {
  InfoQuery query{.ns = std::string(kGroupsNamespace),
                  .type = "get",
                  .to = group,
                  .content = Nodes{BuildGroupInfoQuery()}};
  Result<Node> answer = co_await core_.SendIQ(ctx, std::move(query));
  if (!answer) co_return Unexpected(GroupQueryError(answer.error(), false));
  auto [node, has_group] = answer->GetOptionalChildByTag("group");
  if (!has_group) {
    co_return Unexpected(binary::MakeElementMissingError("group", "response to group info query"));
  }
  ParsedGroup parsed = ParseGroupNode(node, *log_);
  // Leaving here on a parse error keeps the cache as it was, including an older entry for the
  // group.
  if (parsed.error) co_return Unexpected(parsed.error);
  GroupMetaCacheEntry entry = CacheEntryOf(parsed.info);
  if (cache_lock == CacheLock::kTake) {
    auto guard = co_await cache_lock_.Lock(ctx);
    // When the lock can't be had, the fetched metadata is dropped and the caller gets the lock's
    // error.
    if (!guard) co_return Unexpected(guard.error());
    cache_.Put(parsed.info.jid, std::move(entry));
  } else {
    cache_.Put(parsed.info.jid, std::move(entry));
  }
  // Has to run before the return below, which moves parsed.info away.
  StoreFacts(ctx, FactsOfGroup(parsed.info), "for members of " + parsed.info.jid.String());
  co_return std::move(parsed.info);
}

// Reading and resetting send the same content; only the IQ type differs, "get" or "set".
awaitable<Result<std::string>> Groups::GetGroupInviteLink(Ctx ctx, JID group, bool reset) {
  InfoQuery query{.ns = std::string(kGroupsNamespace),
                  .type = reset ? "set" : "get",
                  .to = group,
                  .content = Nodes{BuildInviteQuery()}};
  Result<Node> answer = co_await core_.SendIQ(ctx, std::move(query));
  if (!answer) co_return Unexpected(GroupQueryError(answer.error(), true));
  co_return ParseInviteLink(*answer);
}

awaitable<Result<GroupMetaCacheEntry>> Groups::GetCachedGroupData(Ctx ctx, JID group) {
  // Held across the query: concurrent sends to an uncached group wait for
  // this one's answer instead of asking again.
  auto lock = co_await cache_lock_.Lock(ctx);
  if (!lock) co_return Unexpected(lock.error());
  // The entry is copied into the result while the lock is held, since the pointer refers into
  // cache_, which others may change once the lock is released.
  if (const GroupMetaCacheEntry* entry = cache_.Find(group)) co_return *entry;
  Result<GroupInfo> info = co_await QueryGroupInfo(ctx, group, CacheLock::kHeld);
  if (!info) co_return Unexpected(info.error());
  // QueryGroupInfo stores under the JID found in the answer, which need not equal `group`, so the
  // lookup uses info->jid. If that finds nothing, the entry is built from the answer itself.
  if (const GroupMetaCacheEntry* entry = cache_.Find(info->jid)) co_return *entry;
  co_return CacheEntryOf(*info);
}

// Waits for a query that GetCachedGroupData has in flight, so the entry written by that query is
// erased too. If locking fails, the entry stays.
awaitable<void> Groups::ForgetGroup(JID group) {
  auto lock = co_await cache_lock_.Lock(core_.background_ctx());
  if (lock) cache_.Erase(group);
}

awaitable<bool> Groups::HandleNotification(Node node) {
  Result<ParsedGroupNotification> parsed = ParseGroupNotification(node, *log_);
  if (!parsed) {
    log_->Warnf("Failed to parse group notification: {}", parsed.error());
    co_return true;
  }
  Ctx ctx = core_.background_ctx();
  std::shared_ptr<events::Event> event;
  if (auto* joined = std::get_if<events::JoinedGroup>(&parsed->event)) {
    // Taken from group_info before the event is moved into the shared pointer below.
    GroupMetaCacheEntry entry = CacheEntryOf(joined->group_info);
    // The lock ends with this branch, before DispatchEvent runs, so an event handler may call
    // methods that take the cache lock.
    auto lock = co_await cache_lock_.Lock(ctx);
    if (lock) cache_.Put(joined->group_info.jid, std::move(entry));
    event = std::make_shared<events::JoinedGroup>(std::move(*joined));
  } else {
    auto& change = std::get<events::GroupInfo>(parsed->event);
    // Other changes, such as one with no joins or leaves, need no lock and leave the cached entry
    // alone.
    if (!change.join.empty() || !change.leave.empty()) {
      auto lock = co_await cache_lock_.Lock(ctx);
      if (lock) cache_.ApplyChange(change.jid, change.join, change.leave);
    }
    event = std::make_shared<events::GroupInfo>(std::move(change));
  }
  // Stored before the event is raised, so handlers can already look up what the notification
  // taught. The facts sit beside the event in parsed, so moving the event out has not touched
  // them.
  StoreFacts(ctx, parsed->facts, "from group notification");
  // DispatchEvent answers true for failure, the reverse of what the notification row expects,
  // hence the negation on return.
  const bool failed = co_await core_.DispatchEvent(*event);
  co_return !failed;
}

}  // namespace rw::client
