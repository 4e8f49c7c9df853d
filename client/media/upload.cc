/*
 * Encrypts media under a fresh key and posts it to a media host, and asks a host to delete a
 * stored blob. Upload keeps key, hashes and the host's answer in one UploadResponse, which it
 * returns only once every step has succeeded. The hash of the encrypted blob serves as the token
 * that names it in both requests. Both calls use the first host of the connection and make a
 * single request, without retries of their own.
 */
#include <openssl/rand.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <stdexcept>

#include "client/media/media.h"
#include "client/socket/http_client.h"

namespace rw::client::media {

namespace {

// Plaintext of 262,144 bytes or more is encrypted on the pool, so that it does not hold up the
// thread running the coroutine.
constexpr std::size_t kBlockingThreshold = 256 * 1024;

std::vector<socket::HTTPHeader> OriginHeaders(const MediaClient& client) {
  return {{"Origin", client.origin}, {"Referer", client.origin + "/"}};
}

// The host's answer: {"url": ..., "direct_path": ..., "handle": ..., "object_id": ...}.
// url and direct_path are required: without them nobody could download the blob.
Error ParseUploadAnswer(ByteView body, UploadResponse& out) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(AsString(body), ec);
  if (ec) return Error::New(ec.message());
  const boost::json::object* obj = doc.if_object();
  if (obj == nullptr) return Error::New("not a JSON object");
  // A missing or null key leaves the field empty and is no error, which makes handle and object_id
  // optional. A value of another type is refused for all four keys.
  auto text = [obj](std::string_view key, std::string& field) -> Error {
    const boost::json::value* v = obj->if_contains(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return Errorf("{} is not a string", key);
    field = std::string(v->get_string());
    return {};
  };
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"url", &out.url},
                            {"direct_path", &out.direct_path},
                            {"handle", &out.handle},
                            {"object_id", &out.object_id}}) {
    if (Error err = text(key, *field)) return err;
  }
  // An empty string counts the same as a missing key.
  if (out.url.empty()) return Errorf("{}: no \"url\"", kErrIncompleteUploadResponse);
  if (out.direct_path.empty()) {
    return Errorf("{}: no \"direct_path\"", kErrIncompleteUploadResponse);
  }
  return {};
}

}  // namespace

// The arguments are taken by value so they live in the coroutine's frame across suspensions. The
// transport and pool are only pointed to and must outlive the call.
awaitable<Result<UploadResponse>> Upload(Ctx ctx, MediaConn conn, Bytes plaintext, MediaType type,
                                         MediaClient client) {
  if (conn.hosts.empty()) co_return Unexpected(kErrNoUploadHosts);
  UploadResponse out;
  out.file_length = plaintext.size();
  out.media_key.resize(kMediaKeySize);
  // A failing random source throws, so nothing is encrypted under a key that was not filled.
  if (RAND_bytes(out.media_key.data(), static_cast<int>(out.media_key.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
  // The plaintext and the result stay in this frame; the pool works on them
  // while this coroutine is suspended, and only an Error crosses threads
  // (g++ 12 mishandles a Result holding buffers handed back through co_spawn).
  Result<EncryptedMedia> sealed;
  auto encrypt = [&sealed, &out, &plaintext, type]() -> Error {
    sealed = EncryptMedia(plaintext, out.media_key, type);
    return sealed ? Error() : sealed.error();
  };
  Error err;
  // Without a pool, input of any size is encrypted inline.
  if (client.pool != nullptr && plaintext.size() >= kBlockingThreshold) {
    err = co_await RunBlocking(*client.pool, encrypt);
  } else {
    err = encrypt();
  }
  if (err) co_return Unexpected(Errorf("failed to encrypt file: {}", err));
  // The plaintext is no longer needed: free it before the blob goes out.
  Bytes().swap(plaintext);
  out.file_sha256 = std::move(sealed->file_sha256);
  out.file_enc_sha256 = std::move(sealed->file_enc_sha256);

  const std::string token = Base64URLPadded(out.file_enc_sha256);
  socket::HTTPRequest request;
  request.method = "POST";
  // The token goes raw into the path but escaped into the query, where its '=' padding would
  // otherwise stand as a separator.
  request.url = fmt::format("https://{}/mms/{}/{}?auth={}&token={}", conn.hosts.front().hostname,
                            MmsType(type), token, QueryEscape(conn.auth), QueryEscape(token));
  request.headers = OriginHeaders(client);
  request.body = std::move(sealed->blob);
  request.max_response_body = 64 * 1024;
  Result<socket::HTTPResponse> response = co_await client.http->Do(ctx, std::move(request));
  if (!response) co_return Unexpected(Errorf("failed to execute request: {}", response.error()));
  if (response->status != 200) {
    co_return Unexpected(Errorf("upload failed with status code {}", response->status));
  }
  // Fills the address fields of out beside the key and hashes set earlier; on failure the partly
  // filled out is dropped.
  if (Error err = ParseUploadAnswer(response->body, out)) {
    co_return Unexpected(Errorf("failed to parse upload response: {}", err));
  }
  co_return out;
}

awaitable<Error> DeleteMedia(Ctx ctx, MediaConn conn, DeleteMediaRequest request,
                             MediaClient client) {
  // Nothing to delete counts as success. This comes before the host check, so it holds without
  // hosts too.
  if (request.direct_path.empty()) co_return Error();
  if (conn.hosts.empty()) co_return kErrNoDeleteHosts;
  std::string path = request.direct_path;
  // Only the part before the query is sent: "/a/b?ccb=1" becomes "/a/b". A path that starts with
  // '?' is left whole rather than cut to nothing.
  if (std::size_t q = path.find('?'); q != std::string::npos && q > 0) path.resize(q);
  const std::string token = Base64URLPadded(request.file_enc_sha256);
  // Keys in sorted order, as form encoding writes them.
  std::string query = fmt::format("auth={}&d_md={}", QueryEscape(conn.auth),
                                  QueryEscape(Base64URLEncode(AsBytes(path))));
  // The optional key must be added here, between d_md and token, to keep the sorted order.
  if (!request.enc_handle.empty()) query += "&e_handle=" + QueryEscape(request.enc_handle);
  query += "&token=" + QueryEscape(token);

  socket::HTTPRequest http_request;
  http_request.method = "DELETE";
  http_request.url = fmt::format("https://{}/mms/{}/{}?{}", conn.hosts.front().hostname,
                                 MmsType(request.type), token, query);
  http_request.headers = OriginHeaders(client);
  // The nonce is sent only together with a handle; without one it is ignored.
  if (!request.enc_handle.empty() && !request.companion_nonce.empty()) {
    http_request.headers.push_back({"Companion_User_Secret", request.companion_nonce});
  }
  http_request.max_response_body = 64 * 1024;
  Result<socket::HTTPResponse> response = co_await client.http->Do(ctx, std::move(http_request));
  if (!response) co_return Errorf("failed to execute request: {}", response.error());
  if (response->status < 200 || response->status > 299) {
    co_return Errorf("media delete failed with status code {}", response->status);
  }
  co_return Error();
}

}  // namespace rw::client::media
