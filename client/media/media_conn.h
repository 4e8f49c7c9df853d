#ifndef RW_CLIENT_MEDIA_MEDIA_CONN_H_
#define RW_CLIENT_MEDIA_MEDIA_CONN_H_

// The media connection: which hosts serve media and the authorisation token
// for uploads and deletes, asked of the server with an info query and cached.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/binary/node.h"
#include "common/async.h"
#include "common/async_mutex.h"
#include "common/error.h"
#include "common/log.h"
#include "common/result.h"

namespace rw::client::media {

using MediaClock = std::chrono::steady_clock;

struct MediaConnHost {
  std::string hostname;  // may carry ":port"
};

struct MediaConn {
  std::string auth;  // upload/delete authorisation token
  std::chrono::seconds auth_ttl{0};
  std::chrono::seconds ttl{0};  // how long the whole record stays valid
  std::int64_t max_buckets = 0;
  MediaClock::time_point fetched_at{};
  std::vector<MediaConnHost> hosts;  // in the server's order

  // True while `now` is before fetched_at + ttl and, when `need_auth`, also
  // before fetched_at + auth_ttl.
  bool Valid(MediaClock::time_point now, bool need_auth) const;
};

// The query, without an id (the client's info-query sender assigns one):
//   <iq xmlns="w:m" type="set" to="s.whatsapp.net"><media_conn/></iq>
binary::Node BuildMediaConnQuery();

// The answer of that query:
//   <iq type="result" ...>
//     <media_conn auth="..." ttl="300" auth_ttl="21600" max_buckets="12">
//       <host hostname="..."/> ...
//     </media_conn>
//   </iq>
// Errors: "failed to query media connections: unexpected child tag" when the first child is not
// media_conn; "failed to parse media connections: [...]" with the attribute errors; "failed to
// parse media connection host: [...]". Other children are logged
// ("Unexpected child in media_conn element: %s") when `log` is set.
Result<MediaConn> ParseMediaConn(const binary::Node& answer, MediaClock::time_point now,
                                 Logger* log = nullptr);

// Sends an info query and waits for its answer: the client's SendIQ.
using SendIQFunc = std::function<awaitable<Result<binary::Node>>(Ctx, binary::Node)>;

// The cached media connection of one client. Reads of a valid record do not
// wait; only one task at a time queries a new record, and tasks that waited
// for it reuse the record it stored. A failed query empties the cache.
//
// Lives on the client's executor; not thread-safe. `send_iq` must stay usable
// for the cache's lifetime.
class MediaConnCache {
 public:
  using Now = std::function<MediaClock::time_point()>;
  MediaConnCache(asio::any_io_executor executor, SendIQFunc send_iq, Now now = nullptr,
                 std::shared_ptr<Logger> log = nullptr);

  // The cached record when it is valid (for downloads: `need_auth` false; for
  // uploads and deletes, which send the token: true), else a fresh one.
  // `force` always queries. Errors: "failed to query media connections: %w",
  // the parse errors above, ctx.Err().
  awaitable<Result<MediaConn>> Get(Ctx ctx, bool need_auth, bool force = false);

  // Queries sent so far.
  int queries() const { return queries_; }

 private:
  SendIQFunc send_iq_;
  Now now_;
  std::shared_ptr<Logger> log_;
  AsyncMutex mu_;
  std::optional<MediaConn> cached_;
  int queries_ = 0;
};

}  // namespace rw::client::media

#endif  // RW_CLIENT_MEDIA_MEDIA_CONN_H_
