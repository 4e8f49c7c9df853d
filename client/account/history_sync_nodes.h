#ifndef RW_CLIENT_ACCOUNT_HISTORY_SYNC_NODES_H_
#define RW_CLIENT_ACCOUNT_HISTORY_SYNC_NODES_H_

// The pure halves of the protocol messages our own devices send: decoding a
// history-sync blob and reading what of it goes to the stores, the
// LID-migration payload, and the protocol receipt. No I/O; the stores are
// written by protocol_messages.cc.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/binary/node.h"
#include "client/proto/history_sync.pb.h"
#include "client/store/store.h"
#include "client/types/jid.h"
#include "common/bytes.h"
#include "common/result.h"

namespace rw::client {

using HistorySyncRecord = WAWebProtobufsHistorySync::HistorySync;

// A history-sync blob: a zlib stream of one HistorySync record. Errors:
// "failed to prepare to decompress: %w" (an unreadable zlib header), "failed
// to decompress: %w", "failed to unmarshal: %w".
Result<HistorySyncRecord> DecodeHistorySyncBlob(ByteView blob);

// The phone-number-LID pairs of a record's phoneNumberToLidMappings. An entry
// whose address does not parse is left out, with one line in `skipped`
// ("Failed to parse phone number from history sync" or "... LID ...",
// followed by the two texts); legacy phone addresses become phone addresses.
std::vector<store::LIDMapping> HistoryLIDPairs(const HistorySyncRecord& record,
                                               std::vector<std::string>* skipped);

// The record's inline contacts: the pairs of those on a phone-number and a
// LID address, and one contact entry each (under its LID when it has one),
// with the username set even when empty.
struct InlineContacts {
  std::vector<store::LIDMapping> pairs;
  std::vector<store::ContactEntry> contacts;
};
InlineContacts ReadInlineContacts(const HistorySyncRecord& record);

// The message secrets and privacy tokens of the record's conversations, with
// `own` (our phone-number address) as the sender of our own messages.
// `lid_for_pn` gives a phone number's LID (the empty JID when unknown): a
// token of a phone-number chat is kept under it.
struct ConversationSecrets {
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
};
ConversationSecrets ReadConversationSecrets(const HistorySyncRecord& record, const JID& own,
                                            const std::function<JID(const JID&)>& lid_for_pn);

// A LID-migration payload: the pairs it maps and the chat database's
// migration time (0 when absent). Error: "failed to unmarshal: invalid protobuf".
struct LIDMigration {
  std::vector<store::LIDMapping> pairs;
  std::uint64_t chat_db_migration_timestamp = 0;
};
Result<LIDMigration> ParseLIDMigration(ByteView payload);

// <receipt id type to=<our user>/>: a protocol message was handled.
binary::Node BuildProtocolReceipt(std::string_view id, std::string_view type, const JID& own_user);

}  // namespace rw::client

#endif  // RW_CLIENT_ACCOUNT_HISTORY_SYNC_NODES_H_
