#ifndef RW_TESTING_FAKESERVICE_MEDIA_HOST_H_
#define RW_TESTING_FAKESERVICE_MEDIA_HOST_H_

// The simulated service's media host: HTTPS on 127.0.0.1 with a certificate
// from a test CA made at start (hand ca_file() to the client as its extra CA
// file). It stores uploads, serves downloads and deletes, and answers the next
// requests with scripted faults on demand.
//
//   POST   /mms/<mms type>/<token>?auth=<auth>&token=<token>
//          body = blob; token = URL-safe padded Base64 of SHA-256(blob). Wrong
//          auth: 401; token not matching the body: 400. Answer 200 with JSON
//          {"url", "direct_path", "handle", "object_id"}; the direct path is
//          "/m/<n>.enc?ccb=1".
//   GET    <direct path>&hash=...&mms-type=...&__wa-mms=   the stored blob, or 404
//   DELETE /mms/<mms type>/<token>?...                     200 when a blob had that hash, else 404
//
// Threads: the host runs its own io_context on its own thread; every public
// method may be called from any thread.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"

namespace rw::fakeservice {

// One scripted answer, used by the next request that reaches a listener.
struct MediaFault {
  enum class Kind {
    kStatus,         // answer `status` (with Retry-After when retry_after >= 0)
    kCorruptBlob,    // serve the stored blob with one byte flipped
    kTruncatedBody,  // announce the whole blob, send half of it, close
    kStall,          // read the request and never answer
    kCloseAfter,     // answer normally (announcing keep-alive), then close
  };
  Kind kind = Kind::kStatus;
  int status = 500;
  int retry_after = -1;  // seconds; -1: no Retry-After header

  static MediaFault Status(int status, int retry_after = -1) {
    return {Kind::kStatus, status, retry_after};
  }
  static MediaFault Corrupt() { return {Kind::kCorruptBlob, 200, -1}; }
  static MediaFault Truncate() { return {Kind::kTruncatedBody, 200, -1}; }
  static MediaFault Stall() { return {Kind::kStall, 0, -1}; }
  static MediaFault CloseAfter() { return {Kind::kCloseAfter, 200, -1}; }
};

class MediaHost {
 public:
  struct Options {
    int listeners = 1;  // ports, each one "host" sharing the storage
    std::string auth = "media-auth-token";
    // Keys left out of the upload answer ("url", "direct_path", ...).
    std::set<std::string> omit_from_upload_answer{};
  };

  struct Request {
    int listener = 0;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t body_size = 0;
    // The first header of that name (exact case as Beast normalises it); empty when absent.
    std::string Header(const std::string& name) const;
  };

  // Listens on 127.0.0.1 (one free port per listener) and starts the thread.
  static Result<std::unique_ptr<MediaHost>> Start(Options options);
  static Result<std::unique_ptr<MediaHost>> Start() { return Start(Options{}); }
  // Stops the thread, drops every connection, removes the CA file.
  ~MediaHost();
  MediaHost(const MediaHost&) = delete;
  MediaHost& operator=(const MediaHost&) = delete;

  // "127.0.0.1:<port>" of a listener: the host name for a media connection.
  std::string host(int listener = 0) const;
  // PEM file of the test CA that signed the host's certificate.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& auth() const { return options_.auth; }

  // Queues a fault for the next request to `listener`; faults apply in order.
  void PushFault(int listener, MediaFault fault);
  // Stores a blob under a direct path (its query part is ignored).
  void Put(const std::string& direct_path, Bytes blob);
  // The blob stored under a direct path, if any.
  std::optional<Bytes> Blob(const std::string& direct_path) const;
  std::size_t blob_count() const;

  std::vector<Request> Requests() const;
  // TCP connections accepted so far, over all listeners.
  int connections() const;

 private:
  struct Impl;
  explicit MediaHost(Options options);

  Options options_;
  std::string ca_dir_;
  std::string ca_file_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rw::fakeservice

#endif  // RW_TESTING_FAKESERVICE_MEDIA_HOST_H_
