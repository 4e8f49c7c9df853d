#ifndef RW_SIDECAR_SERVER_H_
#define RW_SIDECAR_SERVER_H_

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/core/config.h"
#include "common/async.h"
#include "common/ctx.h"
#include "common/error.h"
#include "sidecar/options.h"

namespace rw::sidecar {

// Most requests that run at once; beyond this a request is refused at once.
inline constexpr int kMaxInFlight = 64;

// Serves the host protocol: reads request frames from `input_fd`, runs each on a
// worker task and writes one response frame per request, plus event frames, to
// `output_fd`. Returns success at end of input, after the `shutdown` method, or
// at the first request read after SIGINT/SIGTERM; an error for a malformed frame
// or when the auth database cannot be opened or the metrics endpoint cannot
// listen. Every bot's client gets `options.client` (with its own logger and
// proxy); logs go to standard error at `options.log_level` and above, or
// nowhere. `options.capacity` bounds the handshakes in flight across the bots
// and sizes the open-file check at start (a warning on standard error when
// the limit is too low; docs/many-bots.md). Blocks the calling thread.
Error RunServer(const Options& options, int input_fd, int output_fd);

class InputStream;
class FrameWriter;
struct MethodResult;

// The input stream over `fd`: read through the reactor (pipes, sockets,
// terminals), or plainly for a regular file.
std::unique_ptr<InputStream> OpenInput(asio::any_io_executor ex, int fd);

// Runs one request: (method, bot id, raw parameters).
using RequestHandler = std::function<awaitable<MethodResult>(std::string, std::int64_t,
                                                              std::optional<boost::json::value>)>;

// The reader loop behind RunServer, with the method handler given: reads frames
// until end of input, a fatal read error, `shutdown`, or a request read after
// `root` was cancelled; runs each valid request on a worker task of its own
// (at most kMaxInFlight at once) and writes its response. `on_loop_end` runs
// when the loop has ended and before running workers are waited for (the
// service shuts down there). `in_flight`, when given, always holds the number
// of requests running. Returns the loop's error.
awaitable<Error> ServeRequests(Ctx root, InputStream& input, FrameWriter& writer,
                               RequestHandler handler, std::function<awaitable<void>()> on_loop_end,
                               std::size_t* in_flight = nullptr);

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_SERVER_H_
