#ifndef RW_SIDECAR_BOT_SESSION_H_
#define RW_SIDECAR_BOT_SESSION_H_

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/async.h"
#include "common/ctx.h"
#include "common/error.h"

namespace rw::client::store {
class Device;
}

namespace rw::sidecar {

// Queues one event frame (bot id, event object) for the host. Awaited: when
// the host is slow to read, the producer waits here instead of the queue
// growing. Events of one producer reach the host in the order it raised them.
using EventSink = std::function<awaitable<void>(std::int64_t, boost::json::value)>;

// One running bot: its client, its event forwarding and its state. The
// session's own lock serialises Start, Stop and Logout.
class BotSession {
 public:
  virtual ~BotSession() = default;

  virtual awaitable<Error> Start(std::optional<std::string> proxy,
                                 std::array<std::uint32_t, 3> version) = 0;
  virtual awaitable<void> Stop() = 0;
  // Tells the server, disconnects and deletes the device.
  virtual awaitable<Error> Logout(Ctx ctx) = 0;
  // Succeeds when the client is connected and logged in; otherwise
  // "Ravenwire client is not connected".
  virtual Error AssertConnected() const = 0;
  // "disconnected", "connecting", "qr", "connected", ...
  virtual std::string State() const = 0;
  virtual std::shared_ptr<client::store::Device> Device() const = 0;
};

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_BOT_SESSION_H_
