#ifndef RW_CLIENT_GROUPS_GROUPS_H_
#define RW_CLIENT_GROUPS_GROUPS_H_

// Groups: the queries (joined groups, one group's metadata, its invite link),
// the `w:gp2` notification handler and the per-client metadata cache that the
// send path reads. Everything learnt about members goes to the LID map, the
// redacted-phone store and the username store. The stanza halves are in
// group_nodes.h.
//
// One Groups belongs to one client and lives as long as it, on the client's
// executor. The cache is guarded by an AsyncMutex that
// GetCachedGroupData holds across its query, so that concurrent sends to an
// uncached group cause a single query.

#include <memory>
#include <string>
#include <vector>

#include "client/binary/node.h"
#include "client/core/core.h"
#include "client/groups/group_nodes.h"
#include "client/types/group.h"
#include "client/types/jid.h"
#include "common/async.h"
#include "common/async_mutex.h"
#include "common/ctx.h"
#include "common/log.h"
#include "common/result.h"

namespace rw::client {

class Groups {
 public:
  // Registers the "w:gp2" notification row (acknowledged once handled).
  explicit Groups(Core& core);
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;

  // Every group the account is in; each is cached. A malformed group is
  // logged and returned as far as it parsed. Errors: the query's, the
  // element-missing error for "groups".
  awaitable<Result<std::vector<GroupInfo>>> GetJoinedGroups(Ctx ctx);
  // One group's metadata, cached. Errors: kErrGroupNotFound (404),
  // kErrNotInGroup (403), each wrapping the IQ error; the element-missing
  // error for "group"; the parse error.
  awaitable<Result<GroupInfo>> GetGroupInfo(Ctx ctx, JID group);
  // The group's invite link; `reset` revokes the old one first. Errors as
  // GetGroupInfo, plus kErrInviteLinkUnauthorized (401), kErrInviteCodeMissing.
  awaitable<Result<std::string>> GetGroupInviteLink(Ctx ctx, JID group, bool reset);

  // For the send path: the cached members and addressing mode of `group`,
  // else one query (the cache lock stays held across it). Errors: those of
  // GetGroupInfo.
  awaitable<Result<GroupMetaCacheEntry>> GetCachedGroupData(Ctx ctx, JID group);
  // The same under the name the send path uses.
  awaitable<Result<GroupMetaCacheEntry>> GroupParticipantsForSend(Ctx ctx, JID group) {
    return GetCachedGroupData(std::move(ctx), std::move(group));
  }
  // Drops the cached entry (the server reported another member list); the
  // next send queries again.
  awaitable<void> ForgetGroup(JID group);

  // The cache, for tests; use only on the client's executor.
  GroupCache& cache() { return cache_; }

 private:
  // The `w:gp2` notification row: parses, stores what it learnt and raises
  // the event. False when an event handler failed (the synchronous ack is
  // then withheld); one that does not parse is logged and acknowledged.
  awaitable<bool> HandleNotification(binary::Node node);
  // Whether the caller already holds the cache lock.
  enum class CacheLock { kTake, kHeld };
  // The group's metadata from the server, cached.
  // REQUIRES: with CacheLock::kHeld, the cache lock held.
  awaitable<Result<GroupInfo>> QueryGroupInfo(Ctx ctx, JID group, CacheLock cache_lock);
  void StoreFacts(Ctx ctx, const GroupFacts& facts, const std::string& what);

  Core& core_;
  std::shared_ptr<Logger> log_;
  GroupCache cache_;
  AsyncMutex cache_lock_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_GROUPS_GROUPS_H_
