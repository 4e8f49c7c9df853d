#ifndef RW_SIDECAR_BOT_SESSION_H_
#define RW_SIDECAR_BOT_SESSION_H_

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/config.h"
#include "client/types/jid.h"
#include "common/async.h"
#include "common/bytes.h"
#include "common/async_mutex.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/result.h"
#include "common/task_group.h"
#include "sidecar/stats.h"

namespace rw::client {
class Client;
class QRChannel;
namespace store {
class Device;
}
namespace events {
struct Event;
struct Message;
struct GroupInfo;
struct Receipt;
struct ChatPresence;
}
}  // namespace rw::client

namespace rw::sidecar {

class AuthStorage;
struct GroupSnapshot;
struct MessageRef;
struct NativeMessagePayload;
struct SendParams;
struct StartParams;
struct ChatPresenceParams;
struct EditParams;
struct RevokeParams;

// How far an event frame must have gone when the sink returns.
enum class Delivery {
  kQueued,   // queued for the writer
  kWritten,  // written to the host's pipe (or failed to be)
};

// Sends one event frame (bot id, event object) to the host. Awaited: when
// the host is slow to read, the producer waits here instead of the queue
// growing. Events of one producer reach the host in the order it raised them.
// Returns false when the frame could not be written.
using EventSink = std::function<awaitable<bool>(std::int64_t, boost::json::value, Delivery)>;

inline const Error kErrNotConnected = Error::New("Ravenwire client is not connected");
inline const Error kErrAlreadyStarted = Error::New("Ravenwire bot session is already started");

// One running bot: its client, its event forwarding and its coarse state
// ("disconnected", "connecting", "connected", "logged_out").
//
// Lives on the io thread. Start, Stop and Logout take the session's own lock,
// which is held across their waits, so two of them for one bot never
// interleave. Events of the client are turned into event frames in the order
// the client raises them.
class BotSession : public std::enable_shared_from_this<BotSession> {
 public:
  // `config` is what every bot's client gets; the session adds its logger.
  static std::shared_ptr<BotSession> New(asio::any_io_executor executor, Ctx service_ctx,
                                         std::int64_t bot_id, std::shared_ptr<AuthStorage> storage,
                                         std::shared_ptr<client::store::Device> device, EventSink emit,
                                         client::ClientConfig config, std::shared_ptr<BotRecord> record);
  ~BotSession();

  // Creates the client, opens the QR channel for a new device, and connects.
  // Errors: kErrAlreadyStarted, "configure Ravenwire proxy: ...", "open
  // Ravenwire QR channel: ...", "connect Ravenwire client: ..." (a network
  // failure is not one: the client keeps trying in the background).
  // `params.events` turns on the optional event kinds (records.h).
  awaitable<Error> Start(StartParams params);
  // Ends the session; sends no event. Always succeeds.
  awaitable<void> Stop();
  // Tells the server (when connected and paired), disconnects and deletes the
  // bot's auth state. Both errors are kept, joined by a line break.
  awaitable<Error> Logout(Ctx ctx);

  // Success when the client exists, is connected and logged in;
  // kErrNotConnected otherwise.
  Error AssertConnected() const;
  // --- messages (bot_messages.cc); each needs a connected client ---
  // Builds the message of `params.content` (uploading media), applies the
  // options and sends it; the sent message's id. Errors: "unsupported
  // outbound content kind ...", "decode outbound media: ...", "decode
  // outbound thumbnail: ...", "missing native forward payload", those of
  // the address, the payloads, the upload and the send.
  awaitable<Result<std::string>> Send(Ctx ctx, SendParams params);
  // New text for one of the bot's own messages (a MESSAGE_EDIT protocol
  // message); the edit's message id. Errors: those of the address and the send.
  awaitable<Result<std::string>> EditMessage(Ctx ctx, EditParams params);
  // Deletes a message for everyone (a REVOKE protocol message): the bot's
  // own, or with `sender` someone else's in a group the bot administers.
  awaitable<Result<std::string>> RevokeMessage(Ctx ctx, RevokeParams params);
  // A read receipt for the message of `ref.native_payload`.
  awaitable<Error> MarkRead(Ctx ctx, MessageRef ref);
  // Our typing state in a chat (a `chatstate` stanza). Errors: those of the
  // address and the send.
  awaitable<Error> SendChatPresence(Ctx ctx, ChatPresenceParams params);
  // The plaintext of the media attached to the payload's message.
  awaitable<Result<Bytes>> DownloadMedia(Ctx ctx, NativeMessagePayload payload);

  // --- groups (bot_groups.cc); each needs a connected client ---
  // Every group of the account, in the client's order.
  awaitable<Result<std::vector<GroupSnapshot>>> ListGroups(Ctx ctx);
  // One group by its address text (a JID, not completed like a host address).
  awaitable<Result<GroupSnapshot>> GetGroup(Ctx ctx, std::string group_id);
  // The current invite link of a group (not reset).
  awaitable<Result<std::string>> GetGroupInvite(Ctx ctx, client::JID group);

  // The bot's figures now; the app-state versions are read from the store on
  // the first call of a session and kept up to date by the client's events.
  BotStats Stats(Ctx ctx);
  // Counts a send, edit or revoke for the host.
  void CountSend(bool ok) { Count(ok ? &BotCounters::messages_sent : &BotCounters::send_failures); }

  const std::string& State() const { return state_; }
  std::int64_t bot_id() const { return bot_id_; }
  std::shared_ptr<client::store::Device> Device() const { return device_; }
  // The running client, or null.
  const std::shared_ptr<client::Client>& client() const { return client_; }
  Ctx ctx() const { return ctx_; }

 private:
  struct CloseEvent;
  BotSession(asio::any_io_executor executor, Ctx service_ctx, std::int64_t bot_id,
             std::shared_ptr<AuthStorage> storage, std::shared_ptr<client::store::Device> device,
             EventSink emit, client::ClientConfig config, std::shared_ptr<BotRecord> record);

  // One more of `field`, for this session and for the process.
  void Count(std::uint64_t BotCounters::*field) {
    ++(session_counters_.*field);
    ++(record_->total.*field);
  }
  // The running client's own counts, not yet added to the counters above.
  BotCounters ClientCounters() const;

  awaitable<bool> HandleEvent(const client::events::Event& event);
  // "message_receipt" for a receipt from someone else (not a retry receipt),
  // "chat_presence" for typing state; each only when the host asked for it.
  awaitable<void> ForwardReceipt(const client::events::Receipt& receipt);
  awaitable<void> ForwardChatPresence(const client::events::ChatPresence& presence);
  // Turns the items of a new device's QR channel into "qr" and
  // connection_close events until the channel closes.
  static awaitable<void> ForwardQR(std::shared_ptr<BotSession> self,
                                   std::shared_ptr<client::QRChannel> channel);
  awaitable<bool> Emit(boost::json::value event, Delivery delivery = Delivery::kQueued);
  // Forwards a received message as "incoming_message". Returns only once the
  // frame is written, so that the client marks the message processed (and
  // receipts it) only after the host could read it; false when it was not.
  awaitable<bool> HandleMessage(const client::events::Message& message);
  // A group change: the group's fresh snapshot, then one update per member
  // list (add, remove, promote, demote), then the disappearing timer; all
  // under one 20-second deadline.
  static awaitable<void> HandleGroupInfo(std::shared_ptr<BotSession> self,
                                         std::shared_ptr<const client::events::GroupInfo> change);
  awaitable<void> EmitClose(CloseEvent close);
  awaitable<void> EmitQRClear();
  awaitable<void> EmitConnectionOpen(bool paired_from_qr);
  // Drops the client after it has been told to stop.
  void ForgetClient();

  asio::any_io_executor executor_;
  Ctx ctx_;
  std::int64_t bot_id_;
  std::shared_ptr<AuthStorage> storage_;
  std::shared_ptr<client::store::Device> device_;
  EventSink emit_;
  client::ClientConfig config_;
  std::shared_ptr<client::Client> client_;
  AsyncMutex mu_;
  TaskGroup tasks_;
  std::string state_ = "disconnected";
  bool offline_sync_ = false;
  bool paired_from_qr_ = false;
  bool forward_receipts_ = false;       // "message_receipt" asked for in start
  bool forward_chat_presence_ = false;  // "chat_presence" asked for in start
  // The operator's view: this session's counts (a dropped client's own
  // included), the process-wide record, and the app-state versions.
  std::shared_ptr<BotRecord> record_;
  BotCounters session_counters_;
  std::size_t handler_queue_highest_ = 0;  // of the clients dropped so far
  bool logged_in_once_ = false;            // a later login is a reconnect
  std::optional<std::map<std::string, std::uint64_t, std::less<>>> app_state_versions_;
};

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_BOT_SESSION_H_
