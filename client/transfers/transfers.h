#ifndef RW_CLIENT_TRANSFERS_TRANSFERS_H_
#define RW_CLIENT_TRANSFERS_TRANSFERS_H_

// The client's side of media transfers: one keep-alive HTTPS transport and
// one cached media connection per client, with the client's proxy, trust
// roots, origin and blocking pool; and the "mediaretry" notification row.
//
// One Transfers belongs to one client and lives as long as it, on the
// client's executor.

#include <memory>
#include <optional>

#include "client/binary/node.h"
#include "client/core/core.h"
#include "client/media/media.h"
#include "client/media/media_conn.h"
#include "client/socket/http_client.h"
#include "common/async.h"
#include "common/ctx.h"
#include "common/result.h"

namespace rw::client {

class Transfers {
 public:
  // Registers the "mediaretry" notification row.
  explicit Transfers(Core& core);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // The cached media connection, or a fresh one (`force`: always fresh).
  // Uploads and deletions need its auth token (`need_auth`). Errors: those
  // of media::MediaConnCache::Get.
  awaitable<Result<media::MediaConn>> RefreshMediaConn(Ctx ctx, bool need_auth, bool force = false);
  // Downloads, checks and decrypts a blob from the media hosts, then the
  // configured fallback host. Errors: "failed to refresh media connections:
  // ...", those of media::Download.
  awaitable<Result<Bytes>> Download(Ctx ctx, media::DownloadableMedia what);
  // Encrypts `plaintext` under a fresh media key and uploads it.
  awaitable<Result<media::UploadResponse>> Upload(Ctx ctx, Bytes plaintext, media::MediaType type);
  awaitable<Error> DeleteMedia(Ctx ctx, media::DeleteMediaRequest request);

  // The proxy of media transfers.
  void SetProxy(const std::optional<socket::Proxy>& proxy, ProxyScope scope);

 private:
  // The settings of one transfer; `transport` keeps the HTTP transport alive
  // through it even when a proxy change replaces it.
  media::MediaClient MediaSettings(std::shared_ptr<socket::HTTPTransport>& transport);
  // A "mediaretry" notification: raised as a MediaRetry event; a malformed
  // one is logged.
  awaitable<void> HandleMediaRetryNotification(binary::Node node);

  Core& core_;
  socket::HTTPClient http_;
  // Made on first use, and again after a proxy change.
  std::shared_ptr<socket::HTTPTransport> transport_;
  std::unique_ptr<media::MediaConnCache> media_conn_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_TRANSFERS_TRANSFERS_H_
