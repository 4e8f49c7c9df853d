#ifndef RW_CLIENT_STORE_STORE_H_
#define RW_CLIENT_STORE_STORE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/types/jid.h"
#include "client/util/keys.h"
#include "common/bytes.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/result.h"

// The per-account store interfaces behind a Device. Every operation takes the
// caller's cancellation token first. "address" is the Signal address text of a
// remote device ("123:0", "456_1:2"); "phone" is the Signal address user of an
// account ("123", "456_1"), whose devices are the addresses "phone:<n>".
//
// A lookup that finds nothing returns an empty optional without an error (the
// one exception is GetOutgoingEvent, which returns kErrOutgoingEventNotFound).

namespace rw::client::store {

using Time = std::chrono::system_clock::time_point;
using Key32 = std::array<std::uint8_t, 32>;
using AppStateHash = std::array<std::uint8_t, 128>;

// Muted forever (PutMutedUntil): the latest representable point in time.
inline constexpr Time kMutedForever = Time::max();

inline const Error kErrOutgoingEventNotFound = Error::New("no rows in result set");

struct AppStateSyncKey {
  Bytes data;
  Bytes fingerprint;  // serialised fingerprint message
  std::int64_t timestamp = 0;
  friend bool operator==(const AppStateSyncKey&, const AppStateSyncKey&) = default;
};

// One record MAC row to store: views of bytes that the caller keeps alive for
// the call (the decoder writes thousands of rows from the MACs it already
// holds, so they are not copied on the way).
struct AppStateMutationMAC {
  ByteView index_mac;  // 32 bytes
  ByteView value_mac;  // 32 bytes
};

struct ContactEntry {
  JID jid;
  std::string first_name;
  std::string full_name;
  std::string username;
  bool username_set = false;  // `username` carries a value to store even when empty
};

struct RedactedPhoneEntry {
  JID jid;
  std::string redacted_phone;
};

struct ContactUsernameEntry {
  JID jid;
  std::string username;
};

// What the store knows about one contact.
struct ContactInfo {
  bool found = false;
  std::string first_name;
  std::string full_name;
  std::string push_name;
  std::string business_name;
  std::string username;
  std::string redacted_phone;
  friend bool operator==(const ContactInfo&, const ContactInfo&) = default;
};

struct MessageSecretInsert {
  JID chat;
  JID sender;
  std::string id;
  Bytes secret;
};

// A stored message secret and the sender address it was stored under (which may
// be the LID or phone counterpart of the one asked for).
struct MessageSecret {
  Bytes secret;
  JID sender;
};

struct PrivacyToken {
  JID user;
  Bytes token;
  Time timestamp{};
  Time sender_timestamp{};  // Time{} when unknown
  friend bool operator==(const PrivacyToken&, const PrivacyToken&) = default;
};

struct BufferedEvent {
  std::optional<Bytes> plaintext;  // absent once cleared
  Time insert_time{};
  Time server_time{};
};

struct OutgoingEvent {
  std::string format;
  Bytes plaintext;
};

struct LIDMapping {
  JID lid;
  JID pn;
  friend bool operator==(const LIDMapping&, const LIDMapping&) = default;
};

class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  virtual Error PutIdentity(Ctx ctx, std::string_view address, const Key32& key) = 0;
  virtual Error DeleteAllIdentities(Ctx ctx, std::string_view phone) = 0;
  virtual Error DeleteIdentity(Ctx ctx, std::string_view address) = 0;
  // True when no identity is stored yet (trust on first use) or the stored one equals `key`.
  virtual Result<bool> IsTrustedIdentity(Ctx ctx, std::string_view address, const Key32& key) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual Result<std::optional<Bytes>> GetSession(Ctx ctx, std::string_view address) = 0;
  virtual Result<bool> HasSession(Ctx ctx, std::string_view address) = 0;
  // Every requested address is a key of the result; missing sessions map to nullopt.
  virtual Result<std::map<std::string, std::optional<Bytes>>> GetManySessions(
      Ctx ctx, std::span<const std::string> addresses) = 0;
  virtual Error PutSession(Ctx ctx, std::string_view address, ByteView session) = 0;
  virtual Error PutManySessions(Ctx ctx, const std::map<std::string, Bytes>& sessions) = 0;
  virtual Error DeleteAllSessions(Ctx ctx, std::string_view phone) = 0;
  virtual Error DeleteSession(Ctx ctx, std::string_view address) = 0;
  // Moves everything stored under the phone-number account `pn` to the LID account `lid`.
  virtual Error MigratePNToLID(Ctx ctx, const JID& pn, const JID& lid) = 0;
};

// Optional capability of a SessionStore (found with dynamic_cast): hands stored
// sessions to a callback without copying them. The views are valid only during
// the call.
class SessionIterator {
 public:
  virtual ~SessionIterator() = default;
  // Returns false when nothing is stored; an error of `fn` is returned.
  virtual Result<bool> IterateSession(Ctx ctx, std::string_view address,
                                      const std::function<Error(ByteView)>& fn) = 0;
  // Calls `fn` for every stored session among `addresses`.
  virtual Error IterateSessions(Ctx ctx, std::span<const std::string> addresses,
                                const std::function<Error(std::string_view, ByteView)>& fn) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  // Up to `count` stored prekeys not yet uploaded, lowest ID first; none
  // stored: an empty list.
  virtual Result<std::vector<keys::PreKey>> UnuploadedPreKeys(Ctx ctx, std::uint32_t count) = 0;
  // Stores `pairs` as prekeys not yet uploaded, under consecutive IDs after the
  // highest stored one, all or none; the stored prekeys in the order of
  // `pairs`. The caller makes the pairs, so that a large batch can be
  // generated away from the thread that owns the store.
  virtual Result<std::vector<keys::PreKey>> StoreNewPreKeys(Ctx ctx,
                                                            std::span<const keys::KeyPair> pairs) = 0;
  // A new prekey stored as uploaded. On a failed insert the key comes back with
  // the error (the caller may use it anyway).
  virtual std::pair<keys::PreKey, Error> GenOnePreKey(Ctx ctx) = 0;
  virtual Result<std::optional<keys::PreKey>> GetPreKey(Ctx ctx, std::uint32_t id) = 0;
  virtual Error RemovePreKey(Ctx ctx, std::uint32_t id) = 0;
  virtual Error MarkPreKeysAsUploaded(Ctx ctx, std::uint32_t up_to_id) = 0;
  virtual Result<int> UploadedPreKeyCount(Ctx ctx) = 0;
};

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual Error PutSenderKey(Ctx ctx, std::string_view group, std::string_view user,
                             ByteView session) = 0;
  virtual Result<std::optional<Bytes>> GetSenderKey(Ctx ctx, std::string_view group,
                                                    std::string_view user) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  // Replaces a stored key of the same id only when `key` is strictly newer.
  virtual Error PutAppStateSyncKey(Ctx ctx, ByteView id, const AppStateSyncKey& key) = 0;
  virtual Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(Ctx ctx, ByteView id) = 0;
};

class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual Error PutAppStateVersion(Ctx ctx, std::string_view name, std::uint64_t version,
                                   const AppStateHash& hash) = 0;
  // Version 0 and an all-zero hash when nothing is stored.
  virtual Result<std::pair<std::uint64_t, AppStateHash>> GetAppStateVersion(
      Ctx ctx, std::string_view name) = 0;
  virtual Error DeleteAppStateVersion(Ctx ctx, std::string_view name) = 0;
  virtual Error PutAppStateMutationMACs(Ctx ctx, std::string_view name, std::uint64_t version,
                                        std::span<const AppStateMutationMAC> macs) = 0;
  virtual Error DeleteAppStateMutationMACs(Ctx ctx, std::string_view name,
                                           std::span<const Bytes> index_macs) = 0;
  // The value MAC of the highest version stored for `index_mac`.
  virtual Result<std::optional<Bytes>> GetAppStateMutationMAC(Ctx ctx, std::string_view name,
                                                              ByteView index_mac) = 0;
};

// What storing a contact's name did: whether it changed and the name before.
struct NameUpdate {
  bool changed = false;
  std::string old_name;
  friend bool operator==(const NameUpdate&, const NameUpdate&) = default;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  // No write when the name is unchanged.
  virtual Result<NameUpdate> PutPushName(Ctx ctx, const JID& user, std::string_view name) = 0;
  virtual Result<NameUpdate> PutBusinessName(Ctx ctx, const JID& user, std::string_view name) = 0;
  virtual Error PutContactName(Ctx ctx, const JID& user, std::string_view full_name,
                               std::string_view first_name) = 0;
  virtual Error PutAllContactNames(Ctx ctx, std::span<const ContactEntry> contacts) = 0;
  virtual Error PutManyRedactedPhones(Ctx ctx, std::span<const RedactedPhoneEntry> entries) = 0;
  virtual Result<ContactInfo> GetContact(Ctx ctx, const JID& user) = 0;
  virtual Result<std::unordered_map<JID, ContactInfo>> GetAllContacts(Ctx ctx) = 0;
};

// Optional capabilities of a ContactStore (found with dynamic_cast).
class ContactUsernameStore {
 public:
  virtual ~ContactUsernameStore() = default;
  virtual Error PutContactUsername(Ctx ctx, const JID& user, std::string_view username) = 0;
};
class ContactUsernameBatchStore {
 public:
  virtual ~ContactUsernameBatchStore() = default;
  virtual Error PutManyContactUsernames(Ctx ctx, std::span<const ContactUsernameEntry> entries) = 0;
};

class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  // `until` may be kMutedForever, or Time{} for not muted.
  virtual Error PutMutedUntil(Ctx ctx, const JID& chat, Time until) = 0;
  virtual Error PutPinned(Ctx ctx, const JID& chat, bool pinned) = 0;
  virtual Error PutArchived(Ctx ctx, const JID& chat, bool archived) = 0;
};

class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  virtual Error PutMessageSecrets(Ctx ctx, std::span<const MessageSecretInsert> inserts) = 0;
  virtual Error PutMessageSecret(Ctx ctx, const JID& chat, const JID& sender, std::string_view id,
                                 ByteView secret) = 0;
  // Chat and sender also match their LID / phone-number counterparts.
  virtual Result<std::optional<MessageSecret>> GetMessageSecret(Ctx ctx, const JID& chat,
                                                                const JID& sender,
                                                                std::string_view id) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  // REQUIRES: at least one token.
  virtual Error PutPrivacyTokens(Ctx ctx, std::span<const PrivacyToken> tokens) = 0;
  virtual Result<std::optional<PrivacyToken>> GetPrivacyToken(Ctx ctx, const JID& user) = 0;
  // Number of tokens deleted.
  virtual Result<std::int64_t> DeleteExpiredPrivacyTokens(Ctx ctx, Time before) = 0;
};

class NCTSaltStore {
 public:
  virtual ~NCTSaltStore() = default;
  virtual Error PutNCTSalt(Ctx ctx, ByteView salt) = 0;
  virtual Result<std::optional<Bytes>> GetNCTSalt(Ctx ctx) = 0;
  virtual Error DeleteNCTSalt(Ctx ctx) = 0;
};

class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  virtual Result<std::optional<BufferedEvent>> GetBufferedEvent(Ctx ctx, const Key32& hash) = 0;
  // Fails when an event with this hash is buffered already.
  virtual Error PutBufferedEvent(Ctx ctx, const Key32& hash, ByteView plaintext,
                                 Time server_time) = 0;
  // Runs `fn` in one database transaction; every store call `fn` makes joins it,
  // and an error of `fn` rolls all of them back. `fn` must not wait (no co_await).
  virtual Error DoDecryptionTxn(Ctx ctx, const std::function<Error(Ctx)>& fn) = 0;
  virtual Error ClearBufferedEventPlaintext(Ctx ctx, const Key32& hash) = 0;
  // Drops events buffered more than 14 days ago, of every device of the database.
  virtual Error DeleteOldBufferedHashes(Ctx ctx) = 0;
  virtual Error AddOutgoingEvent(Ctx ctx, const JID& chat, std::string_view id,
                                 std::string_view format, ByteView plaintext) = 0;
  // The sent message `id` in `chat` or `alt_chat`; kErrOutgoingEventNotFound when none.
  virtual Result<OutgoingEvent> GetOutgoingEvent(Ctx ctx, const JID& chat, const JID& alt_chat,
                                                 std::string_view id) = 0;
  // Drops this device's sent messages older than 7 days.
  virtual Error DeleteOldOutgoingEvents(Ctx ctx) = 0;
};

class LIDStore {
 public:
  virtual ~LIDStore() = default;
  virtual Error PutManyLIDMappings(Ctx ctx, std::span<const LIDMapping> mappings) = 0;
  virtual Error PutLIDMapping(Ctx ctx, const JID& lid, const JID& pn) = 0;
  // The empty JID when no mapping is known.
  virtual Result<JID> GetPNForLID(Ctx ctx, const JID& lid) = 0;
  virtual Result<JID> GetLIDForPN(Ctx ctx, const JID& pn) = 0;
  virtual Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(Ctx ctx,
                                                                 std::span<const JID> pns) = 0;
};

class Device;

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  virtual Error PutDevice(Ctx ctx, Device& device) = 0;
  virtual Error DeleteDevice(Ctx ctx, Device& device) = 0;
};

// The twelve per-device stores, implemented by one object.
class AllSessionSpecificStores : public IdentityStore,
                                 public SessionStore,
                                 public PreKeyStore,
                                 public SenderKeyStore,
                                 public AppStateSyncKeyStore,
                                 public AppStateStore,
                                 public ContactStore,
                                 public ChatSettingsStore,
                                 public MsgSecretStore,
                                 public PrivacyTokenStore,
                                 public NCTSaltStore,
                                 public EventBuffer {};

}  // namespace rw::client::store

#endif  // RW_CLIENT_STORE_STORE_H_
