#ifndef RW_CLIENT_PAIRING_PAIR_H_
#define RW_CLIENT_PAIRING_PAIR_H_

// Linking a new companion device by QR code: the QR strings, the QR channel
// the host drains, and the checks of the phone's signed device identity.
//
// The stanza handlers themselves are Client members (pair.cc); this header
// holds what the host and the tests use, plus the pure halves of the checks so
// that they can be tested with literal values.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/core/events.h"
#include "client/util/keys.h"
#include "common/async_queue.h"
#include "common/bytes.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/log.h"
#include "common/result.h"

namespace rw::client {

class Client;

// Two-byte prefixes of the data the account and the device sign.
inline constexpr std::uint8_t kAdvAccountSignaturePrefix[] = {0x06, 0x00};
inline constexpr std::uint8_t kAdvDeviceSignaturePrefix[] = {0x06, 0x01};
inline constexpr std::uint8_t kAdvHostedPrefix[] = {0x06, 0x05};

// The one-character companion kind: `configured` when non-empty, else from the
// device properties' platform type, else from the payload's user agent.
std::string PairClientType(std::string_view configured);

// "https://<host>/settings/linked_devices#<ref>,<noise>,<identity>,<adv>,<type>"
// with the three keys in standard Base64.
std::string MakeQRData(std::string_view host, ByteView ref, const keys::KeyBytes& noise_pub,
                       const keys::KeyBytes& identity_pub, ByteView adv_secret,
                       std::string_view client_type);

// The data each ADV check covers.
// HMAC input: [0x06 0x05 when hosted] details.
Bytes AdvHMACMessage(ByteView details, bool hosted_account);
// Account signature input: prefix (0x06 0x05 hosted, else 0x06 0x00), the signed
// identity's details, the companion's identity public key.
Bytes AdvAccountSignatureMessage(ByteView details, const keys::KeyBytes& device_identity,
                                 bool hosted_device);
// Device signature input: 0x06 0x01, details, the companion's identity public
// key, the account's signature key.
Bytes AdvDeviceSignatureMessage(ByteView details, const keys::KeyBytes& device_identity,
                                ByteView account_signature_key);

// --- the QR channel ---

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
// Lives on the client's executor, like the client; it keeps the client only
// weakly and removes its event handler once closed.
class QRChannel : public std::enable_shared_from_this<QRChannel> {
 public:
  static constexpr std::size_t kCapacity = 8;

  // The next item, waiting for one; nothing once the channel is closed and
  // empty, or when `ctx` ends.
  awaitable<std::optional<QRChannelItem>> Next(Ctx ctx);
  bool closed() const { return closed_; }

 private:
  friend Result<std::shared_ptr<QRChannel>> GetQRChannel(const std::shared_ptr<Client>& client, Ctx ctx);
  struct StopSignal;
  QRChannel(const std::shared_ptr<Client>& client, Ctx ctx);

  bool HandleEvent(const events::Event& event);
  // The item that ends the channel: sent by whichever ending comes first.
  awaitable<void> End(QRChannelItem item);
  static awaitable<void> EndTask(std::shared_ptr<QRChannel> self, QRChannelItem item);
  static awaitable<void> PushTask(std::shared_ptr<QRChannel> self, QRChannelItem item);
  static awaitable<void> Emitter(std::shared_ptr<QRChannel> self, std::shared_ptr<Client> client,
                                 std::vector<std::string> codes);
  // Marks the channel closed; false when it already was.
  bool MarkClosed();
  // Closes the queue, removes the handler and disconnects the client.
  void GiveUp(const std::shared_ptr<Client>& client);
  void RemoveHandlerLater(const std::shared_ptr<Client>& client);
  // The context of the channel's own waits: the client's task group's.
  Ctx TaskCtx() const;

  std::weak_ptr<Client> client_;
  std::shared_ptr<Logger> log_;
  Ctx ctx_;
  std::uint32_t handler_id_ = 0;
  bool closed_ = false;
  AsyncQueue<QRChannelItem> output_;
  std::shared_ptr<StopSignal> stop_;
};

// Opens the QR channel of a client that is not connected and has no device
// id; call before Connect and drain it until it closes. `ctx` bounds the
// whole pairing attempt. Errors, in this order: kErrClientIsNil,
// kErrQRChannelAfterConnect, kErrQRChannelWithUserID.
Result<std::shared_ptr<QRChannel>> GetQRChannel(const std::shared_ptr<Client>& client, Ctx ctx);

}  // namespace rw::client

#endif  // RW_CLIENT_PAIRING_PAIR_H_
