// Upload, download and deletion over real HTTPS against the simulated media
// host. Waits between retries go through a recording sleep, so no test waits
// for real.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client/media/media.h"
#include "client/media/run_async_test_util.h"
#include "client/socket/http_client.h"
#include "testing/fakeservice/media_host.h"

namespace rw::client::media {
namespace {

using fakeservice::MediaFault;
using fakeservice::MediaHost;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RunAsync;

// Byte i is seed + 13i + i/1024, cut to 8 bits. The 13i term repeats after 256 bytes, so the last
// term makes each KiB differ from the one before: with seed 1, byte 0 is 1 and byte 1024 is 2. The
// same arguments give the same bytes, so a test can rebuild its input instead of keeping it.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 10));
  return b;
}

// Uses OpenSSL's one-shot function rather than the Sha256 class of this folder, so expected
// digests do not depend on the code that the media passes use. SHA256 writes 32 bytes, which out
// must already hold.
Bytes Sha(ByteView data) {
  Bytes out(32);
  ::SHA256(data.data(), data.size(), out.data());
  return out;
}

// A port that refuses connections: bound once, then closed.
std::string RefusingHost() {
  // Port 0 lets the system pick a free port. The number is read while the acceptor is still open;
  // the acceptor closes on return, after which nothing listens there.
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

// Each test gets two listeners, one transport and one crypto thread. Members are destroyed in
// reverse order, so the transport goes before the io_context whose executor it was built on. Tests
// drive that io_context themselves through RunAsync.
class MediaTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MediaHost::Options options;
    options.listeners = 2;
    Start(options);
  }

  // A test may call this again to get a host with other options. The transport is rebuilt with it
  // because its CA file comes from the new host. A failed ASSERT here leaves only this function,
  // not the calling test.
  void Start(MediaHost::Options options) {
    Result<std::unique_ptr<MediaHost>> host = MediaHost::Start(std::move(options));
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    socket::HTTPClient settings;
    settings.ca_file = host_->ca_file();
    http_ = std::make_unique<socket::HTTPTransport>(ioc_.get_executor(), settings);
  }

  // The order of hosts is kept and matters: Upload and DeleteMedia use only the first one, while
  // downloads move along the list. An empty list yields a connection without hosts, for the error
  // tests.
  MediaConn Conn(std::vector<std::string> hosts) {
    MediaConn conn;
    conn.auth = host_->auth();
    conn.ttl = seconds(300);
    conn.auth_ttl = seconds(300);
    conn.fetched_at = MediaClock::now();
    for (auto& h : hosts) conn.hosts.push_back({h});
    return conn;
  }
  MediaConn Conn() { return Conn({host_->host(0), host_->host(1)}); }

  // The client borrows the transport, the pool and, through the sleep lambda, the fixture, so it
  // must not be used after the test ends.
  MediaClient Client() {
    MediaClient client;
    client.http = http_.get();
    client.pool = &pool_;
    client.origin = "https://web.example";
    client.user_agent = "Ravenwire-Test/1.0";
    // Records the requested delay and returns at once. Returning ctx.Err() keeps a cancelled
    // context visible to the retry loop, as a real sleep would.
    client.sleep = [this](Ctx ctx, milliseconds delay) -> awaitable<Error> {
      waits_.push_back(delay);
      co_return ctx.Err();
    };
    return client;
  }

  // ASSERT macros need a void function, so a failed upload is recorded with EXPECT and an empty
  // response is returned; the test then carries on with empty fields.
  UploadResponse MustUpload(const Bytes& plain, MediaType type) {
    Result<UploadResponse> up =
        RunAsync(ioc_, Upload(Ctx::Background(), Conn(), plain, type, Client()));
    EXPECT_TRUE(up) << up.error().Text();
    return up ? *up : UploadResponse{};
  }

  // Turns an upload's result into the description a download needs. Tests take this valid
  // description and spoil one field at a time.
  DownloadableMedia What(const UploadResponse& up, MediaType type) {
    DownloadableMedia what;
    what.direct_path = up.direct_path;
    what.media_key = up.media_key;
    what.file_enc_sha256 = up.file_enc_sha256;
    what.file_sha256 = up.file_sha256;
    what.file_length = up.file_length;
    what.type = type;
    return what;
  }

  Result<Bytes> Get(DownloadableMedia what, MediaConn conn) {
    return RunAsync(ioc_, Download(Ctx::Background(), std::move(conn), std::move(what), Client()));
  }
  Result<Bytes> Get(DownloadableMedia what) { return Get(std::move(what), Conn()); }

  // Counts over the host's whole request log, including the uploads that set up a test, so callers
  // that want one step's requests subtract an earlier count.
  std::size_t RequestsTo(int listener) {
    std::size_t n = 0;
    for (const auto& r : host_->Requests()) n += r.listener == listener;
    return n;
  }

  asio::io_context ioc_;
  asio::thread_pool pool_{1};
  std::unique_ptr<MediaHost> host_;
  std::unique_ptr<socket::HTTPTransport> http_;
  std::vector<milliseconds> waits_;
};

TEST_F(MediaTransferTest, UploadThenDownloadImageAndVideo) {
  struct Case {
    MediaType type;
    Bytes plain;
  };
  // The video passes the size from which crypto runs on the pool.
  const std::vector<Case> cases = {{MediaType::kImage, Pattern(70'001, 1)},
                                   {MediaType::kVideo, Pattern(3 * 1024 * 1024 + 5, 2)}};
  // The image has 70,001 bytes, under Upload's limit of 262,144, and is encrypted inline; the
  // video has 3,145,733 and goes through the pool. Both must give the same kind of result.
  for (const Case& c : cases) {
    SCOPED_TRACE(MmsType(c.type));
    UploadResponse up = MustUpload(c.plain, c.type);
    EXPECT_EQ(up.file_length, c.plain.size());
    EXPECT_EQ(up.file_sha256, Sha(c.plain));
    EXPECT_EQ(up.media_key.size(), 32u);
    std::optional<Bytes> stored = host_->Blob(up.direct_path);
    ASSERT_TRUE(stored);
    // The ciphertext hash must match what the host really stored, so it is computed from the
    // host's copy and not from anything the client reports.
    EXPECT_EQ(up.file_enc_sha256, Sha(*stored));
    EXPECT_EQ(up.url, "https://" + host_->host(0) + up.direct_path);
    EXPECT_FALSE(up.handle.empty());
    EXPECT_FALSE(up.object_id.empty());

    Result<Bytes> down = Get(What(up, c.type));
    ASSERT_TRUE(down) << down.error().Text();
    EXPECT_EQ(*down, c.plain);
  }
  // Headers: origin and referer on both, the user agent only on downloads;
  // the upload path and query carry the mms type, token and auth.
  for (const auto& r : host_->Requests()) {
    EXPECT_EQ(r.Header("Origin"), "https://web.example");
    EXPECT_EQ(r.Header("Referer"), "https://web.example/");
    // Upload sets only Origin and Referer, so a POST must show an empty User-Agent.
    EXPECT_EQ(r.Header("User-Agent"), r.method == "GET" ? "Ravenwire-Test/1.0" : "");
    // The hash parameter is recomputed from the blob that this target names. The image is uploaded
    // first, so a path starting with /m/1. must ask for the image type and the other one for
    // video.
    if (r.method == "GET") {
      EXPECT_TRUE(r.target.ends_with("?ccb=1&hash=" + Base64URLPadded(Sha(*host_->Blob(r.target))) +
                                     "&mms-type=" + (r.target.find("/m/1.") == 0 ? "image" : "video") +
                                     "&__wa-mms="))
          << r.target;
    } else {
      EXPECT_TRUE(r.target.starts_with("/mms/image/") || r.target.starts_with("/mms/video/"));
      EXPECT_NE(r.target.find("?auth=media-auth-token&token="), std::string::npos);
    }
  }
  EXPECT_EQ(host_->connections(), 1);  // one kept-alive connection did it all
}

TEST_F(MediaTransferTest, TenBytesUploadAsTwentySixAndBadStatusFails) {
  // The stored blob is 16 bytes longer than this plaintext: 10 bytes in, 26 stored.
  UploadResponse up = MustUpload(Pattern(10, 3), MediaType::kImage);
  EXPECT_EQ(host_->Blob(up.direct_path)->size(), 26u);

  // Upload accepts exactly 200, so even another success code such as 201 must fail. DeleteMedia,
  // by contrast, takes the whole 2xx range.
  host_->PushFault(0, MediaFault::Status(201));
  Result<UploadResponse> failed = RunAsync(
      ioc_, Upload(Ctx::Background(), Conn(), Pattern(10, 3), MediaType::kImage, Client()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "upload failed with status code 201");
}

TEST_F(MediaTransferTest, UploadAnswerWithoutURLOrDirectPathIsRefused) {
  // The omitted key is a start option of the host, so each round starts a new one. The error text
  // is built in two layers, and Is must still find the inner error beneath Upload's prefix.
  for (const char* key : {"url", "direct_path"}) {
    SCOPED_TRACE(key);
    MediaHost::Options options;
    options.omit_from_upload_answer = {key};
    Start(options);
    Result<UploadResponse> up =
        RunAsync(ioc_, Upload(Ctx::Background(), Conn({host_->host(0)}), Pattern(100, 4),
                              MediaType::kImage, Client()));
    ASSERT_FALSE(up);
    EXPECT_TRUE(up.error().Is(kErrIncompleteUploadResponse));
    EXPECT_EQ(up.error().Text(), fmt::format("failed to parse upload response: upload response is "
                                             "incomplete: no \"{}\"",
                                             key));
  }
  // The other two fields are optional: leaving them out keeps them empty and the upload still
  // succeeds.
  MediaHost::Options options;
  options.omit_from_upload_answer = {"handle", "object_id"};
  Start(options);
  Result<UploadResponse> up = RunAsync(ioc_, Upload(Ctx::Background(), Conn({host_->host(0)}),
                                                    Pattern(100, 4), MediaType::kImage, Client()));
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_TRUE(up->handle.empty());
}

TEST_F(MediaTransferTest, NoHostsIsAnError) {
  DownloadableMedia what = What(MustUpload(Pattern(100, 5), MediaType::kImage), MediaType::kImage);
  Result<Bytes> down = Get(what, Conn({}));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(kErrNoDownloadHosts));
  Result<UploadResponse> up = RunAsync(
      ioc_, Upload(Ctx::Background(), Conn({}), Pattern(1, 1), MediaType::kImage, Client()));
  EXPECT_TRUE(up.error().Is(kErrNoUploadHosts));
  DeleteMediaRequest del_req;
  // The path must not be empty here, because DeleteMedia reports success for an empty path before
  // it looks at the hosts.
  del_req.direct_path = "/x";
  del_req.file_enc_sha256 = Bytes(32);
  Error del = RunAsync(ioc_, DeleteMedia(Ctx::Background(), Conn({}), del_req, Client()));
  EXPECT_TRUE(del.Is(kErrNoDeleteHosts));

  // The fallback host counts as a host.
  MediaClient client = Client();
  // The blob went up through listener 0 but is served by listener 1, so the listeners share their
  // blobs. The count of one shows that no earlier step reached listener 1.
  client.fallback_host = host_->host(1);
  Result<Bytes> via_fallback = RunAsync(ioc_, Download(Ctx::Background(), Conn({}), what, client));
  ASSERT_TRUE(via_fallback) << via_fallback.error().Text();
  EXPECT_EQ(RequestsTo(1), 1u);
}

TEST_F(MediaTransferTest, HostFallbackAndRetries) {
  const Bytes plain = Pattern(5000, 6);
  const DownloadableMedia what = What(MustUpload(plain, MediaType::kImage), MediaType::kImage);
  const std::size_t uploads = host_->Requests().size();
  struct Case {
    const char* name;
    // Faults are queued on listener 0 and used up one per request. Every case makes at least as
    // many requests there as it queues faults, so none is left over for the next case.
    std::vector<MediaFault> host0_faults;
    bool refused_first = false;  // a refusing host before the two listeners
    bool want_ok;
    std::size_t want_host0_requests;
    std::size_t want_host1_requests;
    std::vector<milliseconds> want_waits;
    // An empty Error means there is no particular error to check; it is set only for the two cases
    // that fail.
    Error want_error;
  };
  // A host gets at most five attempts, with waits only between them. Three gateway errors
  // therefore give waits of 1, 2 and 3 seconds and success on the fourth request, while five 503s
  // give four waits and then the next host without a fifth wait. A plain 500 or a corrupted blob
  // skips the waits and moves on directly.
  const std::vector<Case> cases = {
      {"500 moves on to the next host at once",
       {MediaFault::Status(500)},
       false,
       true,
       1,
       1,
       {},
       {}},
      {"404 ends the download at once",
       {MediaFault::Status(404)},
       false,
       false,
       1,
       0,
       {},
       kErrDownloadHTTP404},
      {"410 ends the download at once",
       {MediaFault::Status(410)},
       false,
       false,
       1,
       0,
       {},
       kErrDownloadHTTP410},
      {"429 waits its Retry-After",
       {MediaFault::Status(429, 3)},
       false,
       true,
       2,
       0,
       {seconds(3)},
       {}},
      {"503 waits n seconds after the n-th failure",
       {MediaFault::Status(503), MediaFault::Status(502), MediaFault::Status(504)},
       false,
       true,
       4,
       0,
       {seconds(1), seconds(2), seconds(3)},
       {}},
      {"five 503s then the next host",
       std::vector<MediaFault>(5, MediaFault::Status(503)),
       false,
       true,
       5,
       1,
       {seconds(1), seconds(2), seconds(3), seconds(4)},
       {}},
      {"a truncated body is a network error and retried",
       {MediaFault::Truncate()},
       false,
       true,
       2,
       0,
       {seconds(1)},
       {}},
      {"a refused connection is retried, then the next host",
       {},
       true,
       true,
       1,
       0,
       {seconds(1), seconds(2), seconds(3), seconds(4)},
       {}},
      {"a corrupted blob moves on to the next host",
       {MediaFault::Corrupt()},
       false,
       true,
       1,
       1,
       {},
       {}},
  };
  std::size_t seen = uploads;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const MediaFault& f : c.host0_faults) host_->PushFault(0, f);
    waits_.clear();
    std::vector<std::string> hosts = {host_->host(0), host_->host(1)};
    // Attempts on the refusing port reach neither listener, so that case shows them only through
    // its four recorded waits, followed by one request to listener 0.
    if (c.refused_first) hosts.insert(hosts.begin(), RefusingHost());
    const std::size_t before0 = RequestsTo(0), before1 = RequestsTo(1);
    Result<Bytes> down = Get(what, Conn(hosts));
    EXPECT_EQ(down.has_value(), c.want_ok) << (down ? "" : down.error().Text());
    if (down) {
      EXPECT_EQ(*down, plain);
    } else if (c.want_error) {
      EXPECT_TRUE(down.error().Is(c.want_error)) << down.error().Text();
    }
    EXPECT_EQ(RequestsTo(0) - before0, c.want_host0_requests);
    EXPECT_EQ(RequestsTo(1) - before1, c.want_host1_requests);
    EXPECT_EQ(waits_, c.want_waits);
    seen = host_->Requests().size();
  }
  (void)seen;
}

TEST_F(MediaTransferTest, EachCheckFailsWithItsError) {
  const Bytes plain = Pattern(4000, 7);
  const UploadResponse up = MustUpload(plain, MediaType::kDocument);
  const Bytes blob = *host_->Blob(up.direct_path);
  // Stores altered bytes and sets the ciphertext hash to match them. Without that, the hash check
  // would fail first and the MAC and length checks would not be reached.
  auto stored = [&](const std::string& path, Bytes b) {
    host_->Put(path, std::move(b));
    DownloadableMedia what = What(up, MediaType::kDocument);
    what.direct_path = path + "?ccb=1";
    what.file_enc_sha256 = Sha(host_->Blob(path).value());
    return what;
  };
  // One flipped bit in the last byte is enough, since the blob ends with its MAC.
  Bytes bad_mac = blob;
  bad_mac.back() ^= 1;

  struct Case {
    const char* name;
    DownloadableMedia what;
    Error want;
    bool any_request;
    std::size_t hosts_tried;
  };
  // Both wrong hashes are real 32-byte digests of other data, so they pass the length check and
  // fail only on comparison.
  DownloadableMedia wrong_enc = What(up, MediaType::kDocument);
  wrong_enc.file_enc_sha256 = Sha(plain);
  DownloadableMedia wrong_plain = What(up, MediaType::kDocument);
  wrong_plain.file_sha256 = Sha(blob);
  DownloadableMedia short_hash = What(up, MediaType::kDocument);
  short_hash.file_enc_sha256.resize(20);
  DownloadableMedia no_type = What(up, MediaType::kDocument);
  no_type.type.reset();
  no_type.type_name = "ButtonsMessage";
  DownloadableMedia no_path = What(up, MediaType::kDocument);
  no_path.direct_path.clear();
  // The last column tells how far a download gets. Damage that another host's copy might not have
  // is tried on both hosts, giving 2. A wrong plaintext hash ends it after 1 request. Bad input,
  // such as a 20-byte checksum, is refused with 0 requests.
  const std::vector<Case> cases = {
      {"wrong MAC", stored("/forged/mac.enc", bad_mac), kErrInvalidMediaHMAC, true, 2},
      {"wrong ciphertext hash", wrong_enc, kErrMediaCiphertextHashMismatch, true, 2},
      {"wrong plaintext hash", wrong_plain, kErrMediaPlaintextHashMismatch, true, 1},
      {"file too short", stored("/forged/short.enc", Bytes(blob.begin(), blob.begin() + 10)),
       kErrMediaFileTooShort, true, 2},
      {"bad checksum length", short_hash, kErrInvalidChecksumLength, false, 0},
      {"unknown media type", no_type, kErrUnknownMediaType, false, 0},
      {"no direct path", no_path, kErrNoMediaURL, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = host_->Requests().size();
    Result<Bytes> down = Get(c.what);
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().Is(c.want)) << down.error().Text();
    EXPECT_EQ(host_->Requests().size() - before, c.hosts_tried);
  }
  EXPECT_EQ(Get(no_type).error().Text(), "unknown media type ButtonsMessage");
  EXPECT_EQ(Get(short_hash).error().Text(), "invalid checksum length: expected 32, got 20");
  // The prefix names the last host because this error comes out only after both hosts served bytes
  // that failed the check.
  EXPECT_EQ(Get(wrong_enc).error().Text(),
            "failed to download media from last host: hash of media ciphertext doesn't match");
}

TEST_F(MediaTransferTest, PlainDownloadChecksItsHash) {
  const Bytes plain = Pattern(300, 8);
  host_->Put("/plain/a", plain);
  // With no media key set, the download returns the stored bytes as they are. An empty file_sha256
  // skips the check, a right one passes, and the hash of other data of the same length must fail.
  DownloadableMedia what;
  what.direct_path = "/plain/a";
  what.type = MediaType::kImage;
  Result<Bytes> unchecked = Get(what);
  ASSERT_TRUE(unchecked) << unchecked.error().Text();
  EXPECT_EQ(*unchecked, plain);
  what.file_sha256 = Sha(plain);
  EXPECT_TRUE(Get(what));
  what.file_sha256 = Sha(Pattern(300, 9));
  EXPECT_TRUE(Get(what).error().Is(kErrUnencryptedMediaHashMismatch));
}

TEST_F(MediaTransferTest, DeleteRemovesTheBlob) {
  const UploadResponse up = MustUpload(Pattern(700, 10), MediaType::kHistory);
  DeleteMediaRequest req{MediaType::kHistory, up.direct_path, "enc-handle+1", up.file_enc_sha256,
                         "nonce-1"};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the deletion
  // succeeded.
  ASSERT_FALSE(RunAsync(ioc_, DeleteMedia(Ctx::Background(), Conn(), req, Client())));
  EXPECT_FALSE(host_->Blob(up.direct_path));
  const MediaHost::Request r = host_->Requests().back();
  EXPECT_EQ(r.method, "DELETE");
  const std::string token = Base64URLPadded(up.file_enc_sha256);
  // The token stands raw in the path but escaped in the query. A 32-byte hash encodes to 44
  // characters with a trailing '=', so the two forms differ. The '+' in the handle becomes %2B,
  // and the path is cut at its '?' before encoding.
  EXPECT_EQ(r.target,
            "/mms/md-msg-hist/" + token + "?auth=media-auth-token&d_md=" +
                Base64URLEncode(AsBytes(up.direct_path.substr(0, up.direct_path.find('?')))) +
                "&e_handle=enc-handle%2B1&token=" + QueryEscape(token));
  EXPECT_EQ(r.Header("Companion_User_Secret"), "nonce-1");

  Error again = RunAsync(ioc_, DeleteMedia(Ctx::Background(), Conn(), req, Client()));
  EXPECT_EQ(again.Text(), "media delete failed with status code 404");
  // An empty path succeeds even without hosts, because DeleteMedia returns before it checks them.
  req.direct_path.clear();
  EXPECT_FALSE(RunAsync(ioc_, DeleteMedia(Ctx::Background(), Conn({}), req, Client())));
}

TEST_F(MediaTransferTest, CancellationStopsTheRetryWait) {
  const DownloadableMedia what =
      What(MustUpload(Pattern(100, 11), MediaType::kImage), MediaType::kImage);
  host_->PushFault(0, MediaFault::Status(503));
  MediaClient client = Client();
  client.sleep = nullptr;  // the real timer, cut short by the context
  Ctx ctx = Ctx::Background().WithCancel();
  // The first 503 causes a wait of one second, so cancelling after 50 ms lands inside it. The
  // timer fires only while RunAsync runs this io_context, and it is created after the upload so
  // that its time is not spent there.
  asio::steady_timer cancel(ioc_, milliseconds(50));
  cancel.async_wait([ctx](boost::system::error_code) { ctx.Cancel(); });
  Result<Bytes> down = RunAsync(ioc_, Download(ctx, Conn(), what, client));
  ASSERT_FALSE(down);
  // The result must be the cancellation, not the 503 that led to the wait.
  EXPECT_TRUE(down.error().Is(ErrCanceled())) << down.error().Text();
}

}  // namespace
}  // namespace rw::client::media
