/*
 * Downloads media blobs over HTTPS, checks them and, when they are encrypted, decrypts them.
 * Downloadable and FindAttachment turn a message into a DownloadableMedia, which Download passes
 * to DownloadMediaWithPath. That walks the hosts in order, and for each one DownloadAndDecrypt
 * fetches the blob with retries and then verifies it. Errors steer both loops: Retryable decides
 * whether the same host is asked again, EndsHostLoop whether the next host is worth trying. The
 * context is checked between attempts and hosts, so cancelling it ends the whole call.
 */
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <ctime>

#include "client/media/media.h"
#include "client/proto/e2e.pb.h"
#include "client/socket/http_client.h"

namespace rw::client::media {

namespace {

using namespace asio::experimental::awaitable_operators;
using std::chrono::seconds;

constexpr int kMaxAttempts = 5;
// A Retry-After beyond this is cut down to it: a hostile or broken header must
// not park a download for hours (the context still bounds the whole call).
constexpr seconds kMaxRetryAfter{60};
// Blobs from this size up are checked and decrypted on the pool.
constexpr std::size_t kBlockingThreshold = 256 * 1024;

Bytes ToBytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Works for any message type with these five accessors, which spares each Downloadable overload
// its own copying code.
template <class M>
DownloadableMedia FromMedia(const M& m, MediaType type, const char* name) {
  DownloadableMedia d;
  d.direct_path = m.directpath();
  d.media_key = ToBytesOf(m.mediakey());
  d.file_enc_sha256 = ToBytesOf(m.fileencsha256());
  d.file_sha256 = ToBytesOf(m.filesha256());
  d.file_length = m.filelength();
  d.type = type;
  d.type_name = name;
  return d;
}

// Retry-After: delay-seconds or an HTTP date (RFC 9110 section 10.2.3).
std::optional<seconds> ParseRetryAfter(const std::string* value) {
  if (value == nullptr || value->empty()) return std::nullopt;
  if (std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Longer digit strings are capped before std::stol sees them, as it throws on overflow. So "7"
    // gives 7 s, while "120" and "1234567" both give 60 s.
    if (value->size() > 6) return kMaxRetryAfter;
    return std::min(seconds(std::stol(*value)), kMaxRetryAfter);
  }
  std::tm tm{};
  const char* end = ::strptime(value->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after the date makes the header count as absent, and the caller falls back to
  // its own delay.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, which the GMT date requires; mktime would apply the local time
  // zone.
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  auto delay = std::chrono::duration_cast<seconds>(at - std::chrono::system_clock::now());
  // A date already past gives 0 s, an immediate retry; one 90 s ahead gives 60 s.
  return std::clamp(delay, seconds(0), kMaxRetryAfter);
}

// Covers failures that may pass with time: network errors, texts that begin with "stream error:",
// and the four statuses listed. Other statuses, 500 and 404 among them, are not repeated on the
// same host.
bool Retryable(const Error& err) {
  if (err.Is(socket::kErrHTTPNetwork)) return true;
  if (err.Text().rfind("stream error:", 0) == 0) return true;
  if (const auto* http = err.As<DownloadHTTPError>()) {
    return http->status == 429 || http->status == 502 || http->status == 503 || http->status == 504;
  }
  return false;
}

// True when asking another host is pointless: the context has ended, the plaintext hash is wrong,
// or the answer was 403, 404 or 410. Other errors, including a status whose retries ran out, move
// on to the next host.
bool EndsHostLoop(const Error& err, const Ctx& ctx) {
  return ctx.Err() || err.Is(kErrMediaPlaintextHashMismatch) || err.Is(kErrDownloadHTTP403) ||
         err.Is(kErrDownloadHTTP404) || err.Is(kErrDownloadHTTP410);
}

std::vector<socket::HTTPHeader> BrowserHeaders(const MediaClient& client, bool user_agent) {
  std::vector<socket::HTTPHeader> headers{{"Origin", client.origin},
                                          {"Referer", client.origin + "/"}};
  if (user_agent && !client.user_agent.empty())
    headers.push_back({"User-Agent", client.user_agent});
  return headers;
}

// One GET with the retry rule. The body of a 200 answer, or the last error.
awaitable<Result<Bytes>> FetchWithRetries(Ctx ctx, const MediaClient& client, std::string url,
                                          std::optional<std::size_t> max_body) {
  Error last;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    socket::HTTPRequest request;
    request.method = "GET";
    // Copied, not moved, because each attempt builds a fresh request that Do consumes.
    request.url = url;
    request.headers = BrowserHeaders(client, true);
    request.max_response_body = max_body;
    Result<socket::HTTPResponse> response = co_await client.http->Do(ctx, std::move(request));
    std::optional<seconds> retry_after;
    // Only 200 counts as success; any other status, even another 2xx, becomes a DownloadHTTPError.
    if (response && response->status == 200) co_return std::move(response->body);
    if (response) {
      retry_after = ParseRetryAfter(response->Header("Retry-After"));
      last = NewDownloadHTTPError(response->status, retry_after);
    } else {
      last = response.error();
    }
    // Checked before the retry rule, so a cancelled call reports the context's error and not the
    // network error it caused.
    if (Error err = ctx.Err()) co_return Unexpected(err);
    // No wait after the last attempt: it would only delay the error.
    if (!Retryable(last) || attempt == kMaxAttempts) break;
    // Without a Retry-After the wait grows with the attempt number: 1, 2, 3 and 4 s, or 10 s over
    // five attempts. A parsed value of 0 is used as it is.
    const seconds wait = retry_after.value_or(seconds(attempt));
    client.log->Warnf("Failed to download media due to network error: {}, retrying in {}s...", last,
                      wait.count());
    // No `?:` around co_await: g++ 12 destroys the result twice.
    Error slept;
    // A sleep function set on the client replaces the real timer; either way a returned error ends
    // the retries.
    if (client.sleep) {
      slept = co_await client.sleep(ctx, wait);
    } else {
      slept = co_await Sleep(ctx, wait);
    }
    if (slept) co_return Unexpected(slept);
  }
  co_return Unexpected(last);
}

std::string DownloadURL(const std::string& host, const std::string& direct_path, ByteView enc_hash,
                        std::string_view mms_type) {
  // A direct path may already have a query: "/a" continues with "?hash=", "/a?x=1" with "&hash=".
  const char* sep = direct_path.find('?') == std::string::npos ? "?" : "&";
  // The URL-safe alphabet and "=" need no escaping in a query: the hash goes
  // on the wire as it is, like the rest of the documented format.
  return fmt::format("https://{}{}{}hash={}&mms-type={}&__wa-mms=", host, direct_path, sep,
                     Base64URLPadded(enc_hash), mms_type);
}

awaitable<Result<Bytes>> DownloadAndDecrypt(Ctx ctx, const MediaClient& client,
                                            const DownloadableMedia& what, std::string url,
                                            bool encrypted) {
  std::optional<std::size_t> max_body;
  // A length of 0 is taken as unknown and leaves the body unlimited. The stated length is that of
  // the plaintext, so an encrypted blob gets the larger limit from EncryptedSize.
  if (what.file_length > 0) {
    max_body = encrypted ? EncryptedSize(what.file_length) : what.file_length;
  }
  Result<Bytes> fetched = co_await FetchWithRetries(ctx, client, std::move(url), max_body);
  if (!fetched) co_return Unexpected(fetched.error());
  Bytes data = std::move(*fetched);
  // Checked and decrypted in place: on the pool the coroutine frame keeps
  // `data` alive while it waits, so the blob is never copied.
  auto check = [encrypted, &what, &data]() -> Error {
    if (encrypted) {
      // Dereferencing type relies on DownloadMediaWithPath having refused media without one.
      return DecryptMedia(data, what.media_key, *what.type, what.file_enc_sha256, what.file_sha256);
    }
    return CheckUnencryptedMedia(data, what.file_sha256);
  };
  Error err;
  // Smaller blobs, or a client without a pool, are processed right here on the coroutine's
  // executor; exactly 262144 bytes already goes to the pool.
  if (client.pool != nullptr && data.size() >= kBlockingThreshold) {
    // Only an Error crosses threads: g++ 12 mishandles a Result<Bytes> handed
    // back through co_spawn (the caller ends up sharing a freed buffer).
    err = co_await RunBlocking(*client.pool, check);
  } else {
    err = check();
  }
  if (err) co_return Unexpected(err);
  co_return Result<Bytes>(std::move(data));
}

}  // namespace

// Compares the status alone and ignores retry_after, so a 503 carrying a Retry-After still matches
// a 503 without one.
bool DownloadHTTPError::Matches(const Error& target) const {
  const auto* other = target.As<DownloadHTTPError>();
  return other != nullptr && other->status == status;
}

Error NewDownloadHTTPError(int status, std::optional<std::chrono::seconds> retry_after) {
  auto detail = std::make_shared<DownloadHTTPError>();
  detail->status = status;
  detail->retry_after = retry_after;
  return Error::WithDetail(fmt::format("download failed with status code {}", status),
                           std::move(detail));
}

// The timer races the context's end, and whichever finishes first cancels the other. Reading
// ctx.Err() afterwards tells them apart: empty after a full wait, set when the context ended. A
// context that has already ended returns at once.
awaitable<Error> Sleep(Ctx ctx, std::chrono::milliseconds delay) {
  if (Error err = ctx.Err()) co_return err;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await (timer.async_wait(kUseAwaitable) || Done(ctx));
  co_return ctx.Err();
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // std::isalnum is undefined for negative values, and the shift below must give an index of 0
    // to 15, so bytes above 127 need the unsigned form.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      // Form-style encoding: a space becomes "+", so a literal plus has to become "%2B".
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string Base64URLPadded(ByteView data) {
  std::string text = Base64Encode(data);
  // Swapping just these two characters keeps the length and any trailing "=" unchanged.
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

DownloadableMedia Downloadable(const WAWebProtobufsE2E::ImageMessage& m) {
  return FromMedia(m, MediaType::kImage, "ImageMessage");
}
DownloadableMedia Downloadable(const WAWebProtobufsE2E::VideoMessage& m) {
  return FromMedia(m, MediaType::kVideo, "VideoMessage");
}
DownloadableMedia Downloadable(const WAWebProtobufsE2E::AudioMessage& m) {
  return FromMedia(m, MediaType::kAudio, "AudioMessage");
}
DownloadableMedia Downloadable(const WAWebProtobufsE2E::DocumentMessage& m) {
  return FromMedia(m, MediaType::kDocument, "DocumentMessage");
}
// Stickers use kImage, so both decryption and the default mms-type treat them as images; only
// type_name sets them apart.
DownloadableMedia Downloadable(const WAWebProtobufsE2E::StickerMessage& m) {
  return FromMedia(m, MediaType::kImage, "StickerMessage");
}
DownloadableMedia Downloadable(const WAWebProtobufsE2E::HistorySyncNotification& m) {
  return FromMedia(m, MediaType::kHistory, "HistorySyncNotification");
}

// The first attachment present wins, in this order. A HistorySyncNotification is not looked for
// here; its caller uses the Downloadable overload directly.
Result<DownloadableMedia> FindAttachment(const WAWebProtobufsE2E::Message& message) {
  if (message.has_imagemessage()) return Downloadable(message.imagemessage());
  if (message.has_videomessage()) return Downloadable(message.videomessage());
  if (message.has_audiomessage()) return Downloadable(message.audiomessage());
  if (message.has_documentmessage()) return Downloadable(message.documentmessage());
  if (message.has_stickermessage()) return Downloadable(message.stickermessage());
  return Unexpected(kErrNoMediaAttachment);
}

awaitable<Result<Bytes>> Download(Ctx ctx, MediaConn conn, DownloadableMedia what,
                                  MediaClient client) {
  if (!what.type) co_return Unexpected(Errorf("{} {}", kErrUnknownMediaType, what.type_name));
  // Caught here so that a missing path yields kErrNoMediaURL; DownloadMediaWithPath would report
  // it as a path without a leading slash.
  if (what.direct_path.empty()) co_return Unexpected(kErrNoMediaURL);
  Result<Bytes> data = co_await DownloadMediaWithPath(std::move(ctx), std::move(conn),
                                                      std::move(what), std::move(client));
  co_return data;
}

// Parameters are taken by value so that they live in this coroutine's frame; the helpers below
// hold references to them across suspensions.
awaitable<Result<Bytes>> DownloadMediaWithPath(Ctx ctx, MediaConn conn, DownloadableMedia what,
                                               MediaClient client) {
  if (!client.log) client.log = NoopLogger();
  if (!what.type) co_return Unexpected(Errorf("{} {}", kErrUnknownMediaType, what.type_name));
  if (what.direct_path.empty() || what.direct_path.front() != '/') {
    co_return Unexpected(
        Errorf("media download path does not start with slash: {}", what.direct_path));
  }
  // A broken hash or key length is the message's fault: no host can do
  // better, so it fails before any request.
  const bool encrypted = !what.media_key.empty() || !what.file_enc_sha256.empty();
  if (encrypted) {
    if (Error err = CheckChecksumLength(what.file_enc_sha256)) co_return Unexpected(err);
    if (Error err = CheckMediaKey(what.media_key)) co_return Unexpected(err);
  }
  std::vector<std::string> hosts;
  for (const MediaConnHost& host : conn.hosts) hosts.push_back(host.hostname);
  // Added last, so the fallback is asked only after the connection's own hosts, and it also serves
  // when that list is empty.
  if (!client.fallback_host.empty()) hosts.push_back(client.fallback_host);
  if (hosts.empty()) co_return Unexpected(kErrNoDownloadHosts);
  const std::string mms_type =
      what.mms_type.empty() ? std::string(MmsType(*what.type)) : what.mms_type;

  // Every host gets its own full set of attempts, so three hosts can mean up to 15 requests.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    std::string url = DownloadURL(hosts[i], what.direct_path, what.file_enc_sha256, mms_type);
    Result<Bytes> data = co_await DownloadAndDecrypt(ctx, client, what, std::move(url), encrypted);
    if (data) co_return data;
    // Returned without the "last host" text, since the remaining hosts were skipped on purpose.
    if (EndsHostLoop(data.error(), ctx)) co_return data;
    if (i + 1 == hosts.size()) {
      co_return Unexpected(Errorf("failed to download media from last host: {}", data.error()));
    }
    client.log->Warnf("Failed to download media: {}, trying with next host...", data.error());
  }
  co_return Unexpected(kErrNoDownloadHosts);  // not reached: the loop returns
}

}  // namespace rw::client::media
