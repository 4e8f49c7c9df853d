#ifndef RW_CLIENT_CORE_LATEST_VERSION_H_
#define RW_CLIENT_CORE_LATEST_VERSION_H_

// The current version of the web client, read from its main page.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/async.h"
#include "common/ctx.h"
#include "common/result.h"

namespace rw::client {

namespace socket {
class HTTPTransport;
}

// The three-part web client version in `page`: the first `"client_revision":N,`
// gives 2.3000.N. Errors: "version number not found", "failed to parse version
// number: ...".
Result<std::array<std::uint32_t, 3>> ParseLatestVersion(std::string_view page);

// Fetches the web client's page at `page_url` and reads the version from it.
// Errors: "failed to prepare request: ...", "failed to send request: ...",
// "failed to read response: ...", "unexpected response with status" with the
// status and the body, then ParseLatestVersion's.
awaitable<Result<std::array<std::uint32_t, 3>>> GetLatestVersion(Ctx ctx, std::string page_url,
                                                                 socket::HTTPTransport& http);

}  // namespace rw::client

#endif  // RW_CLIENT_CORE_LATEST_VERSION_H_
