#ifndef RW_CLIENT_ACCOUNT_PROTOCOL_MESSAGES_H_
#define RW_CLIENT_ACCOUNT_PROTOCOL_MESSAGES_H_

// Protocol messages from our own devices, which the phone sends inside
// ordinary end-to-end messages: a history-sync notice (downloaded, stored and
// raised as HistorySync by one download task at a time), a share of
// app-state keys (stored, then the five collections fetched), the answer to
// a peer-data request (a placeholder resend raised as the message, or an
// app-state recovery), and the phone-number-LID pairs of a migrated account.
// The pure halves are in history_sync_nodes.h.
//
// One ProtocolMessages belongs to one client, on the client's executor. The
// receive path hands it every decrypted message before raising the Message
// event; history notices wait in a bounded queue of 32 for the download task.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/account/history_sync_nodes.h"
#include "client/core/core.h"
#include "client/proto/e2e.pb.h"
#include "client/types/message.h"
#include "common/async.h"
#include "common/async_queue.h"
#include "common/ctx.h"
#include "common/result.h"

namespace rw::client {

class AppState;
class Tokens;
class Transfers;
class Users;

// Notices waiting for the download task.
inline constexpr std::size_t kHistorySyncQueueSize = 32;

class ProtocolMessages {
 public:
  ProtocolMessages(Core& core, Users& users, Tokens& tokens, Transfers& transfers, AppState& app_state);
  ProtocolMessages(const ProtocolMessages&) = delete;
  ProtocolMessages& operator=(const ProtocolMessages&) = delete;

  // Acts on the protocol message of a decrypted message from our own
  // account (anything else is left alone). False only when a placeholder
  // resend or an app-state recovery it carried reported a failure: the
  // Message event is then not raised.
  awaitable<bool> HandleProtocolMessage(Ctx ctx, const MessageInfo& info,
                                        const WAWebProtobufsE2E::Message& message);

  // The record a history-sync notice announces: its inline payload or its
  // blob from the media host, inflated and decoded; what of it goes to the
  // stores is stored (in the background unless `synchronous`). Errors:
  // "failed to download: %w", those of DecodeHistorySyncBlob.
  awaitable<Result<std::shared_ptr<const HistorySyncRecord>>> DownloadHistorySync(
      Ctx ctx, const WAWebProtobufsE2E::HistorySyncNotification& notification, bool synchronous);

  // <receipt id type to=<our user>/>; nothing for an empty id.
  awaitable<Error> SendProtocolMessageReceipt(Ctx ctx, std::string id, std::string type);

 private:
  using Notice = std::pair<std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification>, std::string>;

  void SendReceiptInTask(std::string id, std::string type);
  awaitable<void> DownloadLoop();
  awaitable<void> Store(Ctx ctx, std::shared_ptr<const HistorySyncRecord> record, bool nonce_changed);
  void StoreLIDMigration(Ctx ctx, ByteView payload);
  void SaveLIDMigrationTimestamp(Ctx ctx, std::int64_t timestamp);
  // A newer companion meta nonce: kept in memory; true when it changed.
  bool UpdateCompanionMetaNonce(const std::string& nonce);
  void PersistCompanionMetaNonce(Ctx ctx);
  awaitable<void> HandleKeyShare(Ctx ctx, WAWebProtobufsE2E::AppStateSyncKeyShare share);
  awaitable<bool> HandlePlaceholderResend(
      const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response);

  Core& core_;
  Users& users_;
  Tokens& tokens_;
  Transfers& transfers_;
  AppState& app_state_;
  Logger& log_;
  AsyncQueue<Notice> history_queue_;
  bool download_running_ = false;
  std::optional<std::string> meta_nonce_;  // newer than the device record's, when set
};

}  // namespace rw::client

#endif  // RW_CLIENT_ACCOUNT_PROTOCOL_MESSAGES_H_
