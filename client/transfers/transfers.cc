// The client's side of media transfers: one keep-alive HTTPS transport and one
// cached media connection per client, with the client's proxy, trust roots,
// origin and blocking pool.

#include "client/transfers/transfers.h"

#include "client/binary/attr_utility.h"
#include "client/core/notifications.h"
#include "client/media/media_retry.h"

namespace rw::client {

namespace {

// The media connection query arrives as a whole stanza; the info-query sender
// wants its parts.
InfoQuery QueryFromNode(binary::Node node) {
  InfoQuery query;
  binary::AttrUtility ag = node.AttrGetter();
  query.ns = ag.OptionalString("xmlns");
  query.type = ag.OptionalString("type");
  query.to = ag.OptionalJIDOrEmpty("to");
  // The content is moved out last, after the attributes have been read through `ag`, which was
  // made from this same node.
  query.content = std::move(node.content);
  return query;
}

}  // namespace

// The handler captures a bare `this` and the destructor does not unregister it, so this object
// must live for as long as `core` can still deliver a "mediaretry" notification.
Transfers::Transfers(Core& core) : core_(core) {
  // Only the settings are filled in here. The transport is built from them by the first
  // MediaSettings call, so a proxy set before the first transfer applies without a rebuild.
  http_.ca_file = core.config().ca_file;
  core.notifications().Register("mediaretry", NotificationRun::kInline, [this](binary::Node n) {
    return HandleMediaRetryNotification(std::move(n));
  });
}

Transfers::~Transfers() = default;

void Transfers::SetProxy(const std::optional<socket::Proxy>& proxy, ProxyScope scope) {
  // A scope that excludes media leaves both the current proxy and the live transport untouched.
  if (scope.exclude_media) return;
  http_.proxy = proxy;
  // Drops only this object's reference. A transfer already running holds its own and finishes over
  // the old proxy; the next MediaSettings call builds a transport with the new one.
  transport_.reset();  // keeps the settings it was made with
}

// `settings.http` is a raw pointer, so ownership travels separately through `transport`. The
// caller must keep that variable alive until its transfer has been awaited to the end.
media::MediaClient Transfers::MediaSettings(std::shared_ptr<socket::HTTPTransport>& transport) {
  if (!transport_) transport_ = std::make_shared<socket::HTTPTransport>(core_.executor(), http_);
  transport = transport_;
  media::MediaClient settings;
  settings.http = transport.get();
  settings.pool = core_.config().blocking_pool;
  settings.origin = core_.config().origin;
  settings.user_agent = core_.options().user_agent;
  settings.fallback_host = core_.config().media_fallback_host;
  settings.log = core_.logger();
  return settings;
}

awaitable<Result<media::MediaConn>> Transfers::RefreshMediaConn(Ctx ctx, bool need_auth, bool force) {
  // The cache is made once and then kept, so downloads, uploads and deletions share what it holds.
  if (!media_conn_) {
    // This lambda has no co_await of its own: it returns the awaitable of SendIQ, so its capture
    // is read only during the call itself.
    media::SendIQFunc send = [this](Ctx query_ctx,
                                    binary::Node node) -> awaitable<Result<binary::Node>> {
      return core_.SendIQ(std::move(query_ctx), QueryFromNode(std::move(node)));
    };
    media_conn_ = std::make_unique<media::MediaConnCache>(core_.executor(), std::move(send), nullptr,
                                                          core_.logger());
  }
  co_return co_await media_conn_->Get(std::move(ctx), need_auth, force);
}

awaitable<Result<Bytes>> Transfers::Download(Ctx ctx, media::DownloadableMedia what) {
  // `ctx` is copied here because the transfer below still needs it, and is moved at its last use.
  // A download asks for no auth token.
  Result<media::MediaConn> conn = co_await RefreshMediaConn(ctx, false);
  if (!conn) co_return Unexpected(Errorf("failed to refresh media connections: {}", conn.error()));
  std::shared_ptr<socket::HTTPTransport> transport;
  // Taken after the refresh, so a proxy change made while that was awaited already applies to this
  // transfer.
  media::MediaClient settings = MediaSettings(transport);
  co_return co_await media::Download(std::move(ctx), std::move(*conn), std::move(what),
                                     std::move(settings));
}

awaitable<Result<media::UploadResponse>> Transfers::Upload(Ctx ctx, Bytes plaintext,
                                                        media::MediaType type) {
  Result<media::MediaConn> conn = co_await RefreshMediaConn(ctx, true);
  if (!conn) co_return Unexpected(Errorf("failed to refresh media connections: {}", conn.error()));
  // Lives in the coroutine frame, which is not torn down until the awaited upload has finished,
  // even if SetProxy replaces `transport_` meanwhile.
  std::shared_ptr<socket::HTTPTransport> transport;
  media::MediaClient settings = MediaSettings(transport);
  co_return co_await media::Upload(std::move(ctx), std::move(*conn), std::move(plaintext), type,
                                   std::move(settings));
}

awaitable<Error> Transfers::DeleteMedia(Ctx ctx, media::DeleteMediaRequest request) {
  Result<media::MediaConn> conn = co_await RefreshMediaConn(ctx, true);
  if (!conn) co_return Errorf("failed to refresh media connections: {}", conn.error());
  std::shared_ptr<socket::HTTPTransport> transport;
  media::MediaClient settings = MediaSettings(transport);
  co_return co_await media::DeleteMedia(std::move(ctx), std::move(*conn), std::move(request),
                                        std::move(settings));
}

awaitable<void> Transfers::HandleMediaRetryNotification(binary::Node node) {
  Result<media::MediaRetry> parsed = media::ParseMediaRetryNotification(node);
  if (!parsed) {
    core_.log().Warnf("Failed to parse media retry notification: {}", parsed.error());
    co_return;
  }
  auto event = std::make_shared<events::MediaRetry>();
  event->ciphertext = std::move(parsed->ciphertext);
  event->iv = std::move(parsed->iv);
  // Without an error in the notification, `error_code` keeps the event's own default.
  if (parsed->error) event->error_code = parsed->error->code;
  event->timestamp = parsed->timestamp;
  event->message_id = std::move(parsed->message_id);
  event->chat_id = std::move(parsed->chat_id);
  event->sender_id = std::move(parsed->sender_id);
  event->from_me = parsed->from_me;
  // The frame's shared pointer keeps the event alive until the dispatch has been awaited.
  co_await core_.DispatchEvent(*event);
}

}  // namespace rw::client
