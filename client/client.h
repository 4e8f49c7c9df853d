#ifndef RW_CLIENT_CLIENT_H_
#define RW_CLIENT_CLIENT_H_

// The Client: one companion-device connection for one Device, as the sidecar
// and the tests use it. It is a facade: it owns the core (the connection,
// stanza routing, info queries, events) and one object per feature, wires
// them together once, and hands out each feature for the operations that
// feature owns (client.users().GetUserDevices(...), client.groups()...).
// The few operations every caller needs are here.
//
// Threads: a client lives on one single-threaded executor (the io thread that
// runs every bot); see core/core.h. Its tasks keep it alive; its owner ends
// them with Stop().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/config.h"
#include "client/core/core.h"
#include "client/core/events.h"
#include "client/messaging/send_request.h"
#include "client/types/jid.h"
#include "common/async.h"
#include "common/ctx.h"
#include "common/result.h"

namespace rw::client {

namespace media {
struct DownloadableMedia;
struct UploadResponse;
enum class MediaType;
}  // namespace media
namespace store {
class Device;
}

class AppState;
class Groups;
class IdentityChanges;
class Pairing;
class PreKeys;
class Presence;
class ProtocolMessages;
class QRChannel;
class Receipts;
class Receiver;
class Retries;
class Sender;
class SessionLocks;
class Tokens;
class Transfers;
class Users;

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Options = ClientOptions;
  using EventHandler = Core::EventHandler;

  // A client for `device`, logging through `config.log` (or nowhere), with
  // `config.proxy` applied to every connection.
  static std::shared_ptr<Client> New(asio::any_io_executor executor,
                                     std::shared_ptr<store::Device> device, ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- settings (set before connecting) ---
  Options& options() { return core_->options(); }
  ClientTimings& timings() { return core_->timings(); }
  store::Device& device() const { return core_->device(); }
  const std::shared_ptr<store::Device>& device_ptr() const { return core_->device_ptr(); }
  const ClientConfig& config() const { return core_->config(); }
  // An empty text removes the proxy; schemes http, https and socks5. Errors:
  // the URL's parse error, "unsupported proxy scheme" with the scheme.
  Error SetProxyAddress(std::string_view address, ProxyScope scope = {});
  void SetProxy(std::optional<socket::Proxy> proxy, ProxyScope scope = {});

  // --- connection (see Core) ---
  awaitable<Error> Connect(Ctx ctx) { return core_->Connect(std::move(ctx)); }
  void Disconnect() { core_->Disconnect(); }
  void ResetConnection() { core_->ResetConnection(); }
  bool IsConnected() const { return core_->IsConnected(); }
  bool IsLoggedIn() const { return core_->IsLoggedIn(); }
  awaitable<bool> WaitForConnection(std::chrono::milliseconds timeout) {
    return core_->WaitForConnection(timeout);
  }
  awaitable<Error> Logout(Ctx ctx) { return core_->Logout(std::move(ctx)); }
  // Disconnects, ends every task of the client and waits for them. The
  // client is unusable afterwards.
  awaitable<void> Stop() { return core_->Stop(); }
  int auto_reconnect_errors() const { return core_->auto_reconnect_errors(); }

  // --- events ---
  std::uint32_t AddEventHandler(std::function<void(const events::Event&)> handler);
  std::uint32_t AddEventHandlerWithSuccessStatus(std::function<bool(const events::Event&)> handler);
  // A handler that may wait (for the host, a store write): the dispatch waits
  // for it, so events of one raiser stay in order.
  std::uint32_t AddAsyncEventHandler(EventHandler handler) {
    return core_->AddEventHandler(std::move(handler));
  }
  bool RemoveEventHandler(std::uint32_t id) { return core_->RemoveEventHandler(id); }
  void RemoveEventHandlers() { core_->RemoveEventHandlers(); }

  // --- the most used operations ---
  // Sender::SendMessage.
  awaitable<Result<SendResponse>> SendMessage(Ctx ctx, JID to, WAWebProtobufsE2E::Message message,
                                              std::vector<SendRequestExtra> extra = {});
  // Receipts::MarkRead.
  awaitable<Error> MarkRead(Ctx ctx, std::vector<std::string> ids, events::Time timestamp,
                            JID chat, JID sender, std::vector<ReceiptType> receipt_types = {});
  // Transfers::Download and Upload.
  awaitable<Result<Bytes>> Download(Ctx ctx, media::DownloadableMedia what);
  awaitable<Result<media::UploadResponse>> Upload(Ctx ctx, Bytes plaintext, media::MediaType type);

  // --- the features ---
  Core& core() const { return *core_; }
  Users& users() const { return *users_; }
  Presence& presence() const { return *presence_; }
  Tokens& tokens() const { return *tokens_; }
  Groups& groups() const { return *groups_; }
  Transfers& transfers() const { return *transfers_; }
  PreKeys& prekeys() const { return *prekeys_; }
  Sender& sender() const { return *sender_; }
  Receipts& receipts() const { return *receipts_; }
  AppState& app_state() const { return *app_state_; }
  ProtocolMessages& protocol_messages() const { return *protocol_messages_; }

 private:
  Client(asio::any_io_executor executor, std::shared_ptr<store::Device> device, ClientConfig config);

  // Declared in the order they are built: each gets the ones before it.
  std::unique_ptr<Core> core_;
  std::unique_ptr<Presence> presence_;
  std::unique_ptr<Tokens> tokens_;
  std::unique_ptr<Users> users_;
  std::unique_ptr<Groups> groups_;
  std::unique_ptr<Transfers> transfers_;
  std::unique_ptr<Pairing> pairing_;
  std::unique_ptr<SessionLocks> session_locks_;
  std::unique_ptr<PreKeys> prekeys_;
  std::unique_ptr<IdentityChanges> identity_changes_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<Retries> retries_;
  std::unique_ptr<Receipts> receipts_;
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<AppState> app_state_;
  std::unique_ptr<ProtocolMessages> protocol_messages_;
};

// Opens the QR channel of a client that is not connected and has no device
// id; call before Connect and drain it until it closes. `ctx` bounds the
// whole pairing attempt. Errors, in this order: kErrClientIsNil,
// kErrQRChannelAfterConnect, kErrQRChannelWithUserID.
Result<std::shared_ptr<QRChannel>> GetQRChannel(const std::shared_ptr<Client>& client, Ctx ctx);

}  // namespace rw::client

#endif  // RW_CLIENT_CLIENT_H_
