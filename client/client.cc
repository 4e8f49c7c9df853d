// The facade: builds the core and the features in their order and wires
// them together (see client.h).

#include "client/client.h"

#include "client/account/app_state.h"
#include "client/account/protocol_messages.h"
#include "client/groups/groups.h"
#include "client/media/media.h"
#include "client/messaging/identity_changes.h"
#include "client/messaging/prekeys.h"
#include "client/messaging/receipts.h"
#include "client/messaging/receive.h"
#include "client/messaging/retry.h"
#include "client/messaging/send.h"
#include "client/messaging/session_locks.h"
#include "client/pairing/pairing.h"
#include "client/pairing/qr_channel.h"
#include "client/proto/e2e.pb.h"
#include "client/store/device.h"
#include "client/transfers/transfers.h"
#include "client/users/presence.h"
#include "client/users/tokens.h"
#include "client/users/users.h"

namespace rw::client {

// The constructor is private, so std::make_shared cannot reach it and the pointer is made from
// new. The core gets its owner only afterwards, because no shared_ptr to the client exists while
// its constructor runs.
std::shared_ptr<Client> Client::New(asio::any_io_executor executor,
                                    std::shared_ptr<store::Device> device, ClientConfig config) {
  auto client = std::shared_ptr<Client>(new Client(std::move(executor), std::move(device), std::move(config)));
  client->core_->SetOwner(client);
  return client;
}

// The core is built in the initializer list because the body uses it from its first line. Each
// feature's unique_ptr is dereferenced for later ones, so a line moved above one it uses would
// dereference a null pointer.
Client::Client(asio::any_io_executor executor, std::shared_ptr<store::Device> device,
               ClientConfig config)
    : core_(std::make_unique<Core>(std::move(executor), std::move(device), std::move(config))) {
  Core& core = *core_;
  // The order matters twice: each feature gets those built before it, and
  // login hooks run in the order they were registered (expired tokens are
  // pruned before the prekey check).
  presence_ = std::make_unique<Presence>(core);
  tokens_ = std::make_unique<Tokens>(core);
  users_ = std::make_unique<Users>(core, *presence_, *tokens_);
  groups_ = std::make_unique<Groups>(core);
  transfers_ = std::make_unique<Transfers>(core);
  pairing_ = std::make_unique<Pairing>(core);
  // Sender and Receiver are both given this one object, so they work with the same set of locks.
  session_locks_ = std::make_unique<SessionLocks>(core.executor());
  prekeys_ = std::make_unique<PreKeys>(core);
  identity_changes_ = std::make_unique<IdentityChanges>(core, *prekeys_, *tokens_);
  sender_ = std::make_unique<Sender>(core, *users_, *presence_, *tokens_, *groups_, *prekeys_,
                                     *session_locks_);
  retries_ = std::make_unique<Retries>(core, *sender_, *prekeys_, *groups_);
  receipts_ = std::make_unique<Receipts>(core, *presence_, *retries_);
  receiver_ = std::make_unique<Receiver>(core, *receipts_, *retries_, *session_locks_);
  app_state_ = std::make_unique<AppState>(core, *tokens_, *transfers_, *sender_);
  protocol_messages_ =
      std::make_unique<ProtocolMessages>(core, *users_, *tokens_, *transfers_, *app_state_);
  // Receiver is built before ProtocolMessages, so it gets its handler here and not through its
  // constructor. The lambda holds a raw pointer, valid only while this client owns
  // protocol_messages_.
  receiver_->SetProtocolMessageHandler(
      [pm = protocol_messages_.get()](Ctx ctx, const MessageInfo& info, const WAWebProtobufsE2E::Message& message) {
        return pm->HandleProtocolMessage(std::move(ctx), info, message);
      });
  const std::string& proxy = core.config().proxy;
  // SetProxy uses both the core and the transfers, so this has to come after they are built. A
  // text that does not parse is logged, SetProxy is not called, and the constructor still
  // finishes.
  if (!proxy.empty()) {
    if (Error err = SetProxyAddress(proxy)) core.log().Errorf("Invalid proxy: {}", err);
  }
}

// Defined here because the header only forward-declares the features, and unique_ptr needs the
// complete types to delete them. Members are destroyed in reverse order of declaration, so a
// feature goes before the ones it was given.
Client::~Client() = default;

Error Client::SetProxyAddress(std::string_view address, ProxyScope scope) {
  Result<std::optional<socket::Proxy>> proxy = socket::ParseProxyAddress(address);
  // A failed Result returns before any setting changes. A good Result may still hold an empty
  // optional, which goes on to SetProxy and stands for no proxy.
  if (!proxy) return proxy.error();
  SetProxy(std::move(*proxy), scope);
  return {};
}

// The WebSocket and the media transfers keep separate proxy settings, so both are told, with the
// same scope. The proxy is passed without std::move because the second call still needs it.
void Client::SetProxy(std::optional<socket::Proxy> proxy, ProxyScope scope) {
  core_->SetWebSocketProxy(proxy, scope);
  transfers_->SetProxy(proxy, scope);
}

// The wrapper reports success whatever the handler does, so a handler added this way cannot stop a
// dispatch by its result.
std::uint32_t Client::AddEventHandler(std::function<void(const events::Event&)> handler) {
  return AddEventHandlerWithSuccessStatus([handler = std::move(handler)](const events::Event& e) {
    handler(e);
    return true;
  });
}

// The core takes handlers that are coroutines, so the plain function is wrapped in one that
// finishes without waiting. The captured handler lives in the lambda and not in the coroutine
// frame, so the lambda must outlive every awaitable it returns.
std::uint32_t Client::AddEventHandlerWithSuccessStatus(
    std::function<bool(const events::Event&)> handler) {
  return core_->AddEventHandler(
      [handler = std::move(handler)](const events::Event& e) -> awaitable<bool> { co_return handler(e); });
}

awaitable<Result<SendResponse>> Client::SendMessage(Ctx ctx, JID to, WAWebProtobufsE2E::Message message,
                                                    std::vector<SendRequestExtra> extra) {
  return sender_->SendMessage(std::move(ctx), std::move(to), std::move(message), std::move(extra));
}

awaitable<Error> Client::MarkRead(Ctx ctx, std::vector<std::string> ids, events::Time timestamp,
                                  JID chat, JID sender, std::vector<ReceiptType> receipt_types) {
  return receipts_->MarkRead(std::move(ctx), std::move(ids), timestamp, std::move(chat),
                             std::move(sender), std::move(receipt_types));
}

awaitable<Result<Bytes>> Client::Download(Ctx ctx, media::DownloadableMedia what) {
  return transfers_->Download(std::move(ctx), std::move(what));
}

awaitable<Result<media::UploadResponse>> Client::Upload(Ctx ctx, Bytes plaintext,
                                                        media::MediaType type) {
  return transfers_->Upload(std::move(ctx), std::move(plaintext), type);
}

Result<std::shared_ptr<QRChannel>> GetQRChannel(const std::shared_ptr<Client>& client, Ctx ctx) {
  // This check has to come first, since client->core() dereferences the pointer. The remaining
  // errors come from OpenQRChannel.
  if (!client) return Unexpected(kErrClientIsNil);
  return OpenQRChannel(client->core(), std::move(ctx));
}

}  // namespace rw::client
