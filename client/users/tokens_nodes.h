#ifndef RW_CLIENT_USERS_TOKENS_NODES_H_
#define RW_CLIENT_USERS_TOKENS_NODES_H_

// Privacy, reporting and client-side tokens: the pure halves. Week buckets and
// the expiry rule of privacy tokens, the bounded cache of the times this
// account issued its own token, the reporting token over the filtered message
// and the client-side token. client/tokens.cc ties them to the stores and the
// connection.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/binary/node.h"
#include "client/types/jid.h"
#include "common/bytes.h"
#include "common/result.h"

namespace rw::client {

using TokenTime = std::chrono::system_clock::time_point;

inline const Error kErrNoMessageSecret =
    Error::New("message has no secret to derive a reporting token from");

// Tokens are bucketed by week of Unix time.
inline constexpr std::int64_t kTCTokenBucketSeconds = 604800;
// A token issued before the start of the bucket this many weeks back is expired.
inline constexpr std::int64_t kTCTokenBuckets = 3;

// floor(Unix seconds of t / one week).
std::int64_t TCTokenBucket(TokenTime t);
// The start of the current bucket minus three buckets.
TokenTime TCTokenCutoff(TokenTime now);
// A zero time or one before the cutoff.
bool IsTCTokenExpired(TokenTime issued, TokenTime now);
// This account's token is due again when it never issued one (zero time) or
// issued it in an earlier week than now.
bool ShouldSendNewTCToken(TokenTime last_sent, TokenTime now);
// Chats that carry privacy and client-side tokens: phone-number or LID users,
// not the user "0", not bots.
bool ShouldSendTCTokenInChatAction(const JID& jid);

// The times this account last issued its own privacy token, by contact (user,
// server and integrator). At most kLimit entries: a new key in a full cache
// first evicts one arbitrary entry. Entries before the cutoff are pruned on an
// insert, at most once every 7 days. Used on the client's executor only.
class SenderTimestampCache {
 public:
  static constexpr std::size_t kLimit = 2048;

  // Time{} when unknown.
  TokenTime Get(const JID& jid) const;
  // True when the key is present (unchanged) or `t` was inserted; false for a
  // zero time or one before the cutoff.
  bool ValidateAndSet(const JID& jid, TokenTime t, TokenTime now);
  // Inserts unconditionally.
  void Set(const JID& jid, TokenTime t, TokenTime now);
  std::size_t size() const { return entries_.size(); }

 private:
  void PruneIfDue(TokenTime now);
  void Insert(const JID& key, TokenTime t);

  std::unordered_map<JID, TokenTime, JIDHash> entries_;
  TokenTime last_prune_{};
};

// <tokens><token jid=<jid without agent and device> t=<unix seconds> type="trusted_contact"/></tokens>
binary::Node BuildPrivacyTokenIssueNode(const JID& jid, TokenTime t);

// One entry of the reporting field table: a field of the message kept in the
// reporting content, with the subfields kept of it. A field marked as a
// message holds a nested Message, filtered with the whole table.
struct ReportingField {
  int number = 0;
  bool is_message = false;
  std::vector<ReportingField> subfields;
};

// The fixed table, parsed once from its JSON form ("f", "m", "s").
const std::vector<ReportingField>& ReportingFieldTable();

// The fields of the serialised message `data` named by `fields` (recursively),
// re-encoded and sorted by field number. A malformed tag or a truncated value
// ends the scan; a group wire type empties the result.
Bytes FilterReportingContent(ByteView data, std::span<const ReportingField> fields);

// HKDF-SHA256 of `message_secret`, no salt, info = id ‖ own ‖ chat ‖ "Report
// Token" (both addresses without agent and device), 32 bytes.
Bytes ReportingTokenKey(ByteView message_secret, std::string_view message_id, const JID& own,
                        const JID& chat);

// <reporting><reporting_token v="2">16 bytes</reporting_token></reporting>: the
// first 16 bytes of HMAC-SHA256(key, filtered plaintext). Error:
// kErrNoMessageSecret for an empty secret.
Result<binary::Node> BuildReportingTokenNode(ByteView plaintext, ByteView message_secret,
                                             std::string_view message_id, const JID& own,
                                             const JID& chat);

// HMAC-SHA256(salt, the LID's text without agent and device): 32 bytes.
Bytes ComputeCSToken(ByteView salt, const JID& lid);

}  // namespace rw::client

#endif  // RW_CLIENT_USERS_TOKENS_NODES_H_
