/*
 * Asks the server which hosts serve media and keeps the answer for reuse. MediaConnCache::Get
 * returns the stored record while Valid accepts it; otherwise it sends the built query, has the
 * answer parsed and stores the result. The lifetimes in the answer count from the moment it is
 * parsed.
 */
#include "client/media/media_conn.h"

#include "client/binary/attr_utility.h"
#include "client/types/jid.h"

namespace rw::client::media {

bool MediaConn::Valid(MediaClock::time_point now, bool need_auth) const {
  // The end is exclusive: with a ttl of 300 the record is good at 299 s and stale at 300 s, and a
  // ttl of 0 is never valid. This check comes first, so a longer auth_ttl cannot outlast the
  // record.
  if (now >= fetched_at + ttl) return false;
  return !need_auth || now < fetched_at + auth_ttl;
}

binary::Node BuildMediaConnQuery() {
  return binary::Node{
      "iq",
      binary::Attrs{{"xmlns", "w:m"}, {"type", "set"}, {"to", kServerAddress}},
      binary::Nodes{binary::Node{"media_conn", {}, {}}},
  };
}

Result<MediaConn> ParseMediaConn(const binary::Node& answer, MediaClock::time_point now,
                                 Logger* log) {
  const binary::Nodes& children = answer.GetChildren();
  if (children.empty() || children.front().tag != "media_conn") {
    return Unexpected(Error::New("failed to query media connections: unexpected child tag"));
  }
  const binary::Node& node = children.front();
  MediaConn conn;
  conn.fetched_at = now;
  // The getter gathers failures, so the single OK() check after the last read covers all four
  // attributes.
  binary::AttrUtility ag = node.AttrGetter();
  conn.auth = ag.String("auth");
  conn.ttl = std::chrono::seconds(ag.Int("ttl"));
  conn.auth_ttl = std::chrono::seconds(ag.Int("auth_ttl"));
  conn.max_buckets = ag.Int("max_buckets");
  if (!ag.OK()) return Unexpected(Errorf("failed to parse media connections: {}", ag.Error()));
  for (const binary::Node& child : node.GetChildren()) {
    if (child.tag != "host") {
      if (log) log->Warnf("Unexpected child in media_conn element: {}", child.String());
      continue;
    }
    binary::AttrUtility host_ag = child.AttrGetter();
    std::string hostname = host_ag.String("hostname");
    if (!host_ag.OK()) {
      return Unexpected(Errorf("failed to parse media connection host: {}", host_ag.Error()));
    }
    conn.hosts.push_back({std::move(hostname)});
  }
  return conn;
}

// A null `now` means the real steady clock; a test can pass its own to move time by hand.
MediaConnCache::MediaConnCache(asio::any_io_executor executor, SendIQFunc send_iq, Now now,
                               std::shared_ptr<Logger> log)
    : send_iq_(std::move(send_iq)),
      now_(now ? std::move(now) : Now([] { return MediaClock::now(); })),
      log_(log ? std::move(log) : NoopLogger()),
      mu_(std::move(executor)) {}

awaitable<Result<MediaConn>> MediaConnCache::Get(Ctx ctx, bool need_auth, bool force) {
  if (!force && cached_ && cached_->Valid(now_(), need_auth)) co_return *cached_;
  Result<AsyncMutex::Guard> guard = co_await mu_.Lock(ctx);
  if (!guard) co_return Unexpected(guard.error());
  // Another task may have stored a fresh record while this one waited.
  if (!force && cached_ && cached_->Valid(now_(), need_auth)) co_return *cached_;
  // Emptied before the wait below, so a failed query leaves nothing behind, and callers arriving
  // during a forced refresh queue on the mutex instead of taking the old record.
  cached_.reset();
  ++queries_;
  Result<binary::Node> answer = co_await send_iq_(ctx, BuildMediaConnQuery());
  if (!answer)
    co_return Unexpected(Errorf("failed to query media connections: {}", answer.error()));
  Result<MediaConn> conn = ParseMediaConn(*answer, now_(), log_.get());
  if (!conn) co_return Unexpected(conn.error());
  cached_ = *conn;
  co_return conn;
}

}  // namespace rw::client::media
