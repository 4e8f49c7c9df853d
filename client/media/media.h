#ifndef RW_CLIENT_MEDIA_MEDIA_H_
#define RW_CLIENT_MEDIA_MEDIA_H_

// Download, upload and deletion of media blobs over HTTPS. Each function takes
// the media connection to use (from MediaConnCache) and the MediaClient that
// says how to reach the hosts; the Client owns both.
//
// Large blobs are checked and decrypted (or encrypted) on the blocking pool,
// in place where possible: a download holds about one copy of the blob, an
// upload the plaintext and the blob.

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/media/media_conn.h"
#include "client/media/media_crypto.h"
#include "common/async.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/log.h"
#include "common/result.h"

namespace WAWebProtobufsE2E {
class Message;
class ImageMessage;
class VideoMessage;
class AudioMessage;
class DocumentMessage;
class StickerMessage;
class HistorySyncNotification;
}  // namespace WAWebProtobufsE2E

namespace rw::client::socket {
class HTTPTransport;
}

namespace rw::client::media {

inline const Error kErrNoMediaURL = Error::New("no url present");
inline const Error kErrUnknownMediaType = Error::New("unknown media type");
inline const Error kErrNoMediaAttachment = Error::New("didn't find any attachments in message");
// A media connection without hosts (and no fallback host) for a download.
inline const Error kErrNoDownloadHosts =
    Error::New("media connection response contained no download hosts");
inline const Error kErrNoUploadHosts =
    Error::New("media connection response contained no upload hosts");
inline const Error kErrNoDeleteHosts =
    Error::New("media connection response contained no delete hosts");
// The host accepted an upload but its answer lacks "url" or "direct_path".
inline const Error kErrIncompleteUploadResponse = Error::New("upload response is incomplete");

// A media host answered with a status other than 200: "download failed with
// status code %d". Matches (Is) any other DownloadHTTPError with the same
// status, so callers compare with kErrDownloadHTTP404 and friends.
struct DownloadHTTPError : ErrorDetail {
  int status = 0;
  std::optional<std::chrono::seconds> retry_after;  // the answer's Retry-After
  bool Matches(const Error& target) const override;
};
Error NewDownloadHTTPError(int status, std::optional<std::chrono::seconds> retry_after = {});
inline const Error kErrDownloadHTTP403 = NewDownloadHTTPError(403);
inline const Error kErrDownloadHTTP404 = NewDownloadHTTPError(404);
inline const Error kErrDownloadHTTP410 = NewDownloadHTTPError(410);

// Waits `delay`; returns ctx.Err() when ctx ends first.
using SleepFunc = std::function<awaitable<Error>(Ctx, std::chrono::milliseconds)>;
awaitable<Error> Sleep(Ctx ctx, std::chrono::milliseconds delay);

// How the media functions reach the hosts: one per Client.
struct MediaClient {
  socket::HTTPTransport* http = nullptr;  // the client's media transport; required
  asio::thread_pool* pool = nullptr;      // for crypto over large blobs; null: inline
  std::string origin;                     // sent as Origin, and as Referer with "/"
  std::string user_agent;                 // sent with downloads when not empty
  // Tried after the media connection's hosts when not empty ("host[:port]").
  std::string fallback_host;
  SleepFunc sleep;              // waits between retries; null: a real timer
  std::shared_ptr<Logger> log;  // null: discard
};

// What to download: the media fields of a message.
struct DownloadableMedia {
  std::string direct_path;
  Bytes media_key;
  Bytes file_enc_sha256;
  Bytes file_sha256;
  std::optional<MediaType> type;  // nothing: not a known kind of media
  std::string mms_type;           // empty: the type's own
  std::uint64_t file_length = 0;  // plaintext length; 0: unknown (no size bound)
  std::string type_name;          // names the source in "unknown media type %s"
};

DownloadableMedia Downloadable(const WAWebProtobufsE2E::ImageMessage& m);
DownloadableMedia Downloadable(const WAWebProtobufsE2E::VideoMessage& m);
DownloadableMedia Downloadable(const WAWebProtobufsE2E::AudioMessage& m);
DownloadableMedia Downloadable(const WAWebProtobufsE2E::DocumentMessage& m);
DownloadableMedia Downloadable(const WAWebProtobufsE2E::StickerMessage& m);
DownloadableMedia Downloadable(const WAWebProtobufsE2E::HistorySyncNotification& m);

// The first present of image, video, audio, document and sticker (what
// DownloadAny downloads). Error: kErrNoMediaAttachment.
Result<DownloadableMedia> FindAttachment(const WAWebProtobufsE2E::Message& message);

// Downloads, checks and decrypts `what`. Errors: "unknown media type %s",
// kErrNoMediaURL, then those of DownloadMediaWithPath.
awaitable<Result<Bytes>> Download(Ctx ctx, MediaConn conn, DownloadableMedia what,
                                  MediaClient client);

// Tries each host of `conn`, then the fallback host, with the URL
//   https://<host><direct path>&hash=<enc hash, URL-safe padded Base64>&mms-type=<mms>&__wa-mms=
// (with "?" instead of the first "&" when the path has no query). On each
// host a fetch is tried up to 5 times: network errors and statuses 429, 502,
// 503, 504 are retried after n seconds (n-th failure) or the answer's
// Retry-After (at most 60 s). A plaintext hash mismatch, status 403, 404 or
// 410 and ctx ending stop at once; other failures move on to the next host,
// and after the last one the result is "failed to download media from last
// host: %w".
//
// Errors before any request: "media download path does not start with slash:
// %s", "invalid checksum length: expected 32, got %d", "invalid media key
// length: expected 32, got %d", kErrNoDownloadHosts. Check errors: those of
// DecryptMedia and CheckUnencryptedMedia.
awaitable<Result<Bytes>> DownloadMediaWithPath(Ctx ctx, MediaConn conn, DownloadableMedia what,
                                               MediaClient client);

struct UploadResponse {
  std::string url;
  std::string direct_path;
  std::string handle;
  std::string object_id;
  Bytes media_key;        // 32 fresh random bytes
  Bytes file_enc_sha256;  // of the uploaded blob
  Bytes file_sha256;      // of the plaintext
  std::uint64_t file_length = 0;
};

// Encrypts `plaintext` with a fresh media key and uploads the blob to the
// first host of `conn`:
//   POST https://<host>/mms/<mms type>/<token>?auth=<auth>&token=<token>
// with token = URL-safe padded Base64 of the blob's SHA-256. Errors:
// kErrNoUploadHosts, "failed to execute request: %w", "upload failed with
// status code %d", "failed to parse upload response: %w" (also wrapping
// kErrIncompleteUploadResponse when "url" or "direct_path" is missing).
awaitable<Result<UploadResponse>> Upload(Ctx ctx, MediaConn conn, Bytes plaintext, MediaType type,
                                         MediaClient client);

struct DeleteMediaRequest {
  MediaType type = MediaType::kHistory;
  std::string direct_path;  // nothing is deleted when empty
  std::string enc_handle;   // optional
  Bytes file_enc_sha256;
  // Sent as Companion_User_Secret with an enc_handle: the current history
  // sync nonce, else the stored companion meta nonce; empty: not sent.
  std::string companion_nonce;
};

// DELETE https://<first host>/mms/<mms type>/<token>?auth=..&d_md=..[&e_handle=..]&token=..
// Errors: kErrNoDeleteHosts, "failed to execute request: %w", "media delete
// failed with status code %d".
awaitable<Error> DeleteMedia(Ctx ctx, MediaConn conn, DeleteMediaRequest request,
                             MediaClient client);

// Percent-encoding of a query key or value (space as "+"), as form encoding does.
std::string QueryEscape(std::string_view text);
// Standard Base64 with the URL-safe alphabet and with padding.
std::string Base64URLPadded(ByteView data);

}  // namespace rw::client::media

#endif  // RW_CLIENT_MEDIA_MEDIA_H_
