#ifndef RW_CLIENT_PAIRING_QR_CHANNEL_H_
#define RW_CLIENT_PAIRING_QR_CHANNEL_H_

// The QR channel: the QR codes of one pairing attempt, one after another with
// their time limits, and the one item that ends the attempt.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/core.h"
#include "client/core/events.h"
#include "common/async_queue.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/log.h"
#include "common/result.h"

namespace rw::client {

// The kinds of items (QRChannelItem::event).
inline constexpr std::string_view kQREventCode = "code";
inline constexpr std::string_view kQREventSuccess = "success";
inline constexpr std::string_view kQREventTimeout = "timeout";
inline constexpr std::string_view kQREventError = "error";
inline constexpr std::string_view kQREventUnexpectedState = "err-unexpected-state";
inline constexpr std::string_view kQREventClientOutdated = "err-client-outdated";
inline constexpr std::string_view kQREventScannedWithoutMultidevice =
    "err-scanned-without-multidevice";
inline constexpr std::string_view kQREventPasskeyRequest = "passkey-request";

struct QRChannelItem {
  std::string event{};
  Error error{};                            // "error" items only
  std::string code{};                       // "code" items only
  std::chrono::milliseconds timeout{0};     // "code" items only
  std::shared_ptr<const events::PairPasskeyRequest> passkey_request{};  // "passkey-request" only
};

// The QR codes of one pairing attempt and how it ends, for the host to drain.
// The channel closes after its ending item (success, timeout, an error that
// ends it), when the caller's context ends, or when the host falls 8 items
// behind; the host needs no other end signal.
//
// Lives on the client's executor, like the client; it keeps the client's core
// only weakly and removes its event handler once closed.
class QRChannel : public std::enable_shared_from_this<QRChannel> {
 public:
  static constexpr std::size_t kCapacity = 8;

  // The next item, waiting for one; nothing once the channel is closed and
  // empty, or when `ctx` ends.
  awaitable<std::optional<QRChannelItem>> Next(Ctx ctx);
  bool closed() const { return closed_; }

 private:
  friend Result<std::shared_ptr<QRChannel>> OpenQRChannel(Core& core, Ctx ctx);
  struct StopSignal;
  QRChannel(Core& core, Ctx ctx);

  bool HandleEvent(const events::Event& event);
  // The item that ends the channel: sent by whichever ending comes first.
  awaitable<void> End(QRChannelItem item);
  static awaitable<void> EndTask(std::shared_ptr<QRChannel> self, QRChannelItem item);
  static awaitable<void> PushTask(std::shared_ptr<QRChannel> self, QRChannelItem item);
  static awaitable<void> Emitter(std::shared_ptr<QRChannel> self, std::shared_ptr<Core> core,
                                 std::vector<std::string> codes);
  // Marks the channel closed; false when it already was.
  bool MarkClosed();
  // Closes the queue, removes the handler and disconnects the client.
  void GiveUp(Core& core);
  void RemoveHandlerLater(Core& core);
  // The context of the channel's own waits: the client's task group's.
  Ctx TaskCtx() const;

  std::weak_ptr<Core> core_;
  std::shared_ptr<Logger> log_;
  Ctx ctx_;
  std::uint32_t handler_id_ = 0;
  bool closed_ = false;
  AsyncQueue<QRChannelItem> output_;
  std::shared_ptr<StopSignal> stop_;
};

// Opens the QR channel of a client that is not connected and has no device
// id; call before Connect and drain it until it closes. `ctx` bounds the
// whole pairing attempt. Errors, in this order: kErrQRChannelAfterConnect,
// kErrQRChannelWithUserID.
Result<std::shared_ptr<QRChannel>> OpenQRChannel(Core& core, Ctx ctx);

}  // namespace rw::client

#endif  // RW_CLIENT_PAIRING_QR_CHANNEL_H_
