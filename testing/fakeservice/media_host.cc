/*
 * Runs a small HTTPS server on loopback that keeps its blobs in memory and fails on request. Start
 * makes a CA and a leaf certificate, opens the listeners and starts one thread, where an accept
 * coroutine per listener spawns a Serve coroutine per connection. Serve reads a request, logs it
 * and takes the listener's next fault, which may replace, damage or cut short what Answer makes
 * from the stored blobs. Callers on other threads share the blobs, faults, request log and
 * counters through one mutex, while the ports stay fixed once Start has returned.
 */
#include "testing/fakeservice/media_host.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/async.h"
#include "common/bytes.h"

namespace rw::fakeservice {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using BytesBody = http::vector_body<std::uint8_t>;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The context names both certificates because "hash" reads the subject's public key and "keyid"
// the issuer's key identifier. Both must already be set when the matching call is made.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) throw std::runtime_error("media host: bad certificate extension");
  // X509_add_ext stores a copy, so the extension made here is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (self-signed when issuer is null).
Cert MakeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              long serial) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past keeps the certificate valid for a client whose clock runs a
  // little behind. It expires after seven days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject name must be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // host() hands out an IP address, and verification by address needs the IP entry.
    AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    throw std::runtime_error("media host: signing failed");
  }
  return cert;
}

std::string CertPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string PathOf(std::string_view target) {
  // "/m/1.enc?ccb=1" gives "/m/1.enc"; without a '?' the whole target is kept.
  return std::string(target.substr(0, target.find('?')));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%2Bb+c" becomes "a+b c". A '%' that two hex digits do not follow is kept as it stands.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits at '&' and at the first '=' before unescaping, so an escaped separator stays inside its
// value. "?a=1&b" gives a = "1" and b = ""; a repeated name keeps its last value.
std::map<std::string, std::string> Query(std::string_view target) {
  std::map<std::string, std::string> out;
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::size_t eq = pair.find('=');
    out[QueryUnescape(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// The 32 hash bytes become 44 characters, the last one '=' padding. '+' and '/' are swapped out
// because a query would read '+' as a space and '/' would split the path segment that holds the
// token.
std::string Token(ByteView blob) {
  std::uint8_t sum[SHA256_DIGEST_LENGTH];
  ::SHA256(blob.data(), blob.size(), sum);
  std::string b64 = Base64Encode(ByteView(sum, sizeof(sum)));
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b64;
}

}  // namespace

std::string MediaHost::Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

struct MediaHost::Impl {
  // Declared first and so destroyed last, after the acceptors that use it.
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  // The listener number indexes both `acceptors` and `ports`. They are filled before the thread
  // starts and not changed while it runs, so they need no lock.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<int> ports;
  std::thread thread;

  mutable std::mutex mu;               // guards the fields below
  std::map<std::string, Bytes> blobs;  // by path without query
  std::map<int, std::deque<MediaFault>> faults;
  std::vector<Request> requests;
  int connections = 0;
  int next_id = 0;

  // Points at the owning MediaHost's options_, which stays in place because the host can be
  // neither copied nor moved.
  const Options* options = nullptr;

  // Each fault is used up by one request, on whichever of the listener's connections it arrives.
  std::optional<MediaFault> NextFault(int listener) {
    std::lock_guard lock(mu);
    auto& queue = faults[listener];
    if (queue.empty()) return std::nullopt;
    MediaFault f = queue.front();
    queue.pop_front();
    return f;
  }

  awaitable<void> Accept(int listener) {
    for (;;) {
      auto [ec, socket] = co_await acceptors[listener]->async_accept(kUseAwaitable);
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        // Counted before the TLS handshake, so a connection whose handshake fails counts too.
        ++connections;
      }
      // The handler drops an exception, so it ends that one connection and does not leave
      // ioc.run() and terminate the process.
      asio::co_spawn(ioc, Serve(listener, std::move(socket)), [](std::exception_ptr) {});
    }
  }

  http::response<BytesBody> Answer(int listener, const http::request<BytesBody>& req,
                                   const std::string& host) {
    http::response<BytesBody> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    const std::string target(req.target());
    const std::string path = PathOf(target);
    auto query = Query(target);
    // Held until Answer returns. Answer is no coroutine, so the lock never spans a suspension.
    std::lock_guard lock(mu);
    if (req.method() == http::verb::post && path.rfind("/mms/", 0) == 0) {
      // A missing parameter reads as an empty string and is compared like any other value.
      if (query["auth"] != options->auth) {
        res.result(http::status::unauthorized);
        return res;
      }
      const std::string token = Token(req.body());
      // The token is checked twice against the body: the query value after unescaping, the last
      // path segment exactly as sent.
      if (query["token"] != token || path.substr(path.rfind('/') + 1) != token) {
        res.result(http::status::bad_request);
        return res;
      }
      // Every accepted upload gets a new id, so the same bytes sent twice make two blobs. The
      // first is stored as "/m/1.enc" and announced as "/m/1.enc?ccb=1"; a GET strips the query
      // again before the lookup.
      const int id = ++next_id;
      const std::string stored = fmt::format("/m/{}.enc", id);
      blobs[stored] = req.body();
      const std::string direct_path = stored + "?ccb=1";
      std::vector<std::string> fields;
      auto add = [&](const char* key, const std::string& value) {
        if (!options->omit_from_upload_answer.contains(key)) {
          fields.push_back(fmt::format("\"{}\":\"{}\"", key, value));
        }
      };
      add("url", "https://" + host + direct_path);
      add("direct_path", direct_path);
      add("handle", fmt::format("handle-{}", id));
      add("object_id", fmt::format("object-{}", id));
      std::string json = "{" + fmt::format("{}", fmt::join(fields, ",")) + "}";
      res.body().assign(json.begin(), json.end());
      return res;
    }
    if (req.method() == http::verb::delete_ && path.rfind("/mms/", 0) == 0) {
      const std::string token = path.substr(path.rfind('/') + 1);
      // Stored paths do not contain the hash, so blobs are hashed in turn until one matches. Only
      // that one goes; a second copy of the same bytes stays.
      for (auto it = blobs.begin(); it != blobs.end(); ++it) {
        if (Token(it->second) == token) {
          blobs.erase(it);
          return res;
        }
      }
      res.result(http::status::not_found);
      return res;
    }
    if (req.method() == http::verb::get) {
      auto it = blobs.find(path);
      if (it == blobs.end()) {
        res.result(http::status::not_found);
        return res;
      }
      res.set(http::field::content_type, "application/octet-stream");
      res.body() = it->second;
      return res;
    }
    res.result(http::status::method_not_allowed);
    (void)listener;
    return res;
  }

  awaitable<void> Serve(int listener, tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kUseAwaitable);
    if (hec) co_return;
    // The buffer outlives each pass because a read may already take in bytes of the next request.
    // The parser holds a single message and is made anew.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<BytesBody> parser;
      // Raises the limit to 2 GiB, as Beast's default for requests is 1 MiB. The shift is done in
      // 64 bits because the result does not fit a 32-bit int.
      parser.body_limit(std::uint64_t{1} << 31);
      auto [rec, n] = co_await http::async_read(stream, buffer, parser, kUseAwaitable);
      if (rec) co_return;
      http::request<BytesBody> req = parser.release();
      {
        // This scope must end before NextFault, which locks the same non-recursive mutex. Logging
        // comes first, so requests that meet a fault are listed too.
        std::lock_guard lock(mu);
        Request logged{listener,
                       std::string(req.method_string()),
                       std::string(req.target()),
                       {},
                       req.body().size()};
        for (const auto& field : req.base()) {
          logged.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        requests.push_back(std::move(logged));
      }
      std::optional<MediaFault> fault = NextFault(listener);
      const std::string host = fmt::format("127.0.0.1:{}", ports[listener]);
      if (fault && fault->kind == MediaFault::Kind::kStall) {
        // The timer never expires, so the coroutine stays parked with its socket open until the
        // io_context is destroyed. The client sees silence, not a closed connection.
        asio::steady_timer forever(ioc, asio::steady_timer::time_point::max());
        co_await forever.async_wait(kUseAwaitable);
        co_return;
      }
      http::response<BytesBody> res;
      // Answer is skipped here, so an upload that meets a status fault stores nothing.
      if (fault && fault->kind == MediaFault::Kind::kStatus) {
        res = http::response<BytesBody>{static_cast<http::status>(fault->status), 11};
        if (fault->retry_after >= 0)
          res.set(http::field::retry_after, std::to_string(fault->retry_after));
        std::string body = fmt::format("scripted status {}", fault->status);
        res.body().assign(body.begin(), body.end());
      } else {
        res = Answer(listener, req, host);
      }
      // Flips the lowest bit of the middle byte, index 2 in a body of 5. Only the response's copy
      // changes, so a repeated download gets the right bytes.
      if (fault && fault->kind == MediaFault::Kind::kCorruptBlob && !res.body().empty()) {
        res.body()[res.body().size() / 2] ^= 0x01;
      }
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it must follow every change to the body.
      res.prepare_payload();
      if (fault && fault->kind == MediaFault::Kind::kTruncatedBody) {
        // The head is written by hand to announce more than is sent: for a 10-byte body it
        // promises 10, then 5 follow and the TCP socket closes without a TLS shutdown.
        std::string head =
            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", res.body().size());
        co_await asio::async_write(stream, asio::buffer(head), kUseAwaitable);
        co_await asio::async_write(stream, asio::buffer(res.body().data(), res.body().size() / 2),
                                   kUseAwaitable);
        boost::system::error_code ignored;
        stream.next_layer().close(ignored);
        co_return;
      }
      auto [wec, written] = co_await http::async_write(stream, res, kUseAwaitable);
      if (wec || !res.keep_alive()) co_return;
      // Reached only when the response kept the connection alive, so the client learns of the
      // close when it next uses the connection.
      if (fault && fault->kind == MediaFault::Kind::kCloseAfter) {
        boost::system::error_code ignored;
        stream.next_layer().close(ignored);
        co_return;
      }
    }
  }
};

MediaHost::MediaHost(Options options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->options = &options_;
}

Result<std::unique_ptr<MediaHost>> MediaHost::Start(Options options) {
  // Any early return below destroys this host; the destructor copes with a thread that was never
  // started and with an empty ca_dir_.
  std::unique_ptr<MediaHost> host(new MediaHost(std::move(options)));
  Impl& impl = *host->impl_;

  PKey ca_key(EVP_EC_gen("P-256"));
  PKey leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) return Unexpected(Error::New("media host: key generation failed"));
  Cert ca = MakeCert(ca_key.get(), "Ravenwire media test CA", nullptr, ca_key.get(), true, 1);
  Cert leaf = MakeCert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), false, 2);

  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char dir_template[] = "/tmp/rw-media-host-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr)
    return Unexpected(Error::New("media host: mkdtemp failed"));
  host->ca_dir_ = dir_template;
  host->ca_file_ = host->ca_dir_ + "/ca.pem";
  std::ofstream(host->ca_file_) << CertPEM(ca.get());

  if (SSL_CTX_use_certificate(impl.tls.native_handle(), leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(impl.tls.native_handle(), leaf_key.get()) != 1) {
    return Unexpected(Error::New("media host: loading the certificate failed"));
  }

  // At least one listener is opened, even for 0. Port 0 lets the system pick a free port, which is
  // read back after the bind.
  for (int i = 0; i < std::max(1, host->options_.listeners); ++i) {
    auto acceptor = std::make_unique<tcp::acceptor>(impl.ioc);
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Unexpected(Errorf("media host: listen: {}", ec.message()));
    impl.ports.push_back(acceptor->local_endpoint().port());
    impl.acceptors.push_back(std::move(acceptor));
  }
  // The accept loops are queued before the thread starts; without them run() would find no work
  // and return at once.
  for (int i = 0; i < static_cast<int>(impl.acceptors.size()); ++i) {
    asio::co_spawn(impl.ioc, impl.Accept(i), [](std::exception_ptr) {});
  }
  // `impl` lives on the heap, so the reference stays valid when the owning pointer is returned.
  impl.thread = std::thread([&impl] { impl.ioc.run(); });
  return host;
}

MediaHost::~MediaHost() {
  // The thread must be joined before Impl goes, since its coroutines use Impl's members.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_.reset();  // closes every socket before the files go
  std::error_code ignored;
  if (!ca_dir_.empty()) std::filesystem::remove_all(ca_dir_, ignored);
}

std::string MediaHost::host(int listener) const {
  // at() throws std::out_of_range for a listener that does not exist.
  return fmt::format("127.0.0.1:{}", impl_->ports.at(listener));
}

void MediaHost::PushFault(int listener, MediaFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[listener].push_back(fault);
}

void MediaHost::Put(const std::string& direct_path, Bytes blob) {
  std::lock_guard lock(impl_->mu);
  // Replaces a blob already at that path. Uploads number themselves without looking here, so a
  // blob put at "/m/1.enc" is overwritten by the first upload.
  impl_->blobs[PathOf(direct_path)] = std::move(blob);
}

std::optional<Bytes> MediaHost::Blob(const std::string& direct_path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->blobs.find(PathOf(direct_path));
  if (it == impl_->blobs.end()) return std::nullopt;
  return it->second;
}

std::size_t MediaHost::blob_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->blobs.size();
}

std::vector<MediaHost::Request> MediaHost::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, so later requests do not change what the caller holds.
  return impl_->requests;
}

int MediaHost::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace rw::fakeservice
