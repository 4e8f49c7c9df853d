#ifndef RW_CLIENT_SOCKET_DIALER_H_
#define RW_CLIENT_SOCKET_DIALER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/socket/proxy.h"
#include "client/socket/stream.h"
#include "common/async.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client::socket {

// The process has no file descriptor left for a new socket (EMFILE or
// ENFILE): matched through every wrap, so that a connect can report it
// instead of retrying in the background.
inline const Error kErrNoDescriptors =
    Error::New("no file descriptor left for a connection (raise the open-file limit, RLIMIT_NOFILE)");

// Opens a byte stream to host:port, through the client's proxy when there is
// one, and with TLS to `host` when `tls` is set (the certificate must chain to
// a trusted root and name the host). The TCP connect (name lookup included)
// has the client's dial timeout; everything else ends with `ctx`. Errors name
// the step and never carry proxy credentials; kErrNoDescriptors when the
// process is out of descriptors.
awaitable<Result<Stream>> Dial(Ctx ctx, HTTPClient client, std::string host, std::uint16_t port,
                               bool tls);

// Succeeds when `path` is a PEM file with at least one certificate that TLS
// connections can trust; the error names the file and OpenSSL's reason.
Error CheckCAFile(const std::string& path);

// The status line of a CONNECT answer, e.g. "HTTP/1.1 200 Connection established":
// the status code, or an error for anything that is not an HTTP status line.
Result<int> ParseConnectStatus(std::string_view head);

}  // namespace rw::client::socket

#endif  // RW_CLIENT_SOCKET_DIALER_H_
