/*
 * Declares the SQL-backed store of one device together with the limits its bulk writes and caches
 * work under. The contact methods meet in LookupContact, which answers from contact_cache_ or
 * loads the row and caches it. The single-contact writers compare with that cached entry, run the
 * upsert and only then change the entry, so a failed statement leaves the cache as it was. Bulk
 * contact writers go straight to the database in chunks and afterwards clear, patch or evict the
 * cached entries they made stale. Time-based rules take the time from Now(), so a replaced clock
 * governs both stamping and expiry.
 */
#ifndef RW_CLIENT_STORE_SQLSTORE_SQL_STORE_H_
#define RW_CLIENT_STORE_SQLSTORE_SQL_STORE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "client/store/sqlstore/db.h"
#include "client/store/store.h"
#include "common/log.h"

namespace rw::client::store::sqlstore {

// GetAppStateVersion returns this before copying a stored hash whose size differs from
// AppStateHash, since the copy into the fixed-size array takes its length from the row.
inline const Error kErrInvalidLength = Error::New("database returned byte array with illegal length");

// Rows per statement of the chunked multi-row writes.
inline constexpr std::size_t kSessionChunk = 1000;
// Each row binds four values after the shared device JID, so a full chunk binds 500 * 4 + 1 = 2001
// parameters. A batch of up to this size is one statement and opens no transaction of its own.
inline constexpr std::size_t kMessageSecretChunk = 500;
// Two values per row after three shared ones: a full chunk binds 400 * 2 + 3 = 803 parameters.
inline constexpr std::size_t kMutationMACChunk = 400;
// The widest contact insert has four values per row, giving 300 * 4 + 1 = 1201 parameters; the
// single-column upsert needs 300 * 2 + 1 = 601.
inline constexpr std::size_t kContactChunk = 300;

// Cache bounds.
inline constexpr std::size_t kIdentityCacheSize = 2048;
// Counts remembered misses as well as contacts that exist, because LookupContact caches both.
inline constexpr std::size_t kContactCacheSize = 256;
// Bounds are entry counts, not bytes.
inline constexpr std::size_t kMigrationCacheSize = 1024;

// The per-device SQL implementation of all twelve per-account stores. Every row
// it writes carries the device's address text (`jid`) in its our_jid / jid
// column. Created by the Container for each paired device and used on the
// thread that owns the DB, so the caches need no lock.
class SQLStore final : public AllSessionSpecificStores,
                       public SessionIterator,
                       public ContactUsernameStore,
                       public ContactUsernameBatchStore {
 public:
  SQLStore(std::shared_ptr<DB> db, std::string jid, std::shared_ptr<Logger> log);

  // The reference points into the store and is valid only as long as the store lives; the text
  // itself is const.
  const std::string& JIDText() const { return jid_; }

  // Replaces the wall clock (tests of the time-based rules).
  void SetClockForTesting(std::function<Time()> now) { now_ = std::move(now); }

  // --- IdentityStore ---
  Error PutIdentity(Ctx ctx, std::string_view address, const Key32& key) override;
  Error DeleteAllIdentities(Ctx ctx, std::string_view phone) override;
  Error DeleteIdentity(Ctx ctx, std::string_view address) override;
  Result<bool> IsTrustedIdentity(Ctx ctx, std::string_view address, const Key32& key) override;

  // --- SessionStore, SessionIterator ---
  Result<std::optional<Bytes>> GetSession(Ctx ctx, std::string_view address) override;
  Result<bool> HasSession(Ctx ctx, std::string_view address) override;
  Result<std::map<std::string, std::optional<Bytes>>> GetManySessions(
      Ctx ctx, std::span<const std::string> addresses) override;
  Error PutSession(Ctx ctx, std::string_view address, ByteView session) override;
  // Sorted by address; one statement per 1000 sessions, all in one transaction.
  Error PutManySessions(Ctx ctx, const std::map<std::string, Bytes>& sessions) override;
  Error DeleteAllSessions(Ctx ctx, std::string_view phone) override;
  Error DeleteSession(Ctx ctx, std::string_view address) override;
  Error MigratePNToLID(Ctx ctx, const JID& pn, const JID& lid) override;
  Result<bool> IterateSession(Ctx ctx, std::string_view address,
                              const std::function<Error(ByteView)>& fn) override;
  Error IterateSessions(Ctx ctx, std::span<const std::string> addresses,
                        const std::function<Error(std::string_view, ByteView)>& fn) override;

  // --- PreKeyStore ---
  Result<std::vector<keys::PreKey>> UnuploadedPreKeys(Ctx ctx, std::uint32_t count) override;
  Result<std::vector<keys::PreKey>> StoreNewPreKeys(Ctx ctx, std::span<const keys::KeyPair> pairs) override;
  std::pair<keys::PreKey, Error> GenOnePreKey(Ctx ctx) override;
  Result<std::optional<keys::PreKey>> GetPreKey(Ctx ctx, std::uint32_t id) override;
  Error RemovePreKey(Ctx ctx, std::uint32_t id) override;
  Error MarkPreKeysAsUploaded(Ctx ctx, std::uint32_t up_to_id) override;
  Result<int> UploadedPreKeyCount(Ctx ctx) override;

  // --- SenderKeyStore ---
  Error PutSenderKey(Ctx ctx, std::string_view group, std::string_view user,
                     ByteView session) override;
  Result<std::optional<Bytes>> GetSenderKey(Ctx ctx, std::string_view group,
                                            std::string_view user) override;

  // --- AppStateSyncKeyStore, AppStateStore ---
  Error PutAppStateSyncKey(Ctx ctx, ByteView id, const AppStateSyncKey& key) override;
  // An empty optional means there is no such key; a failed query is reported as an error instead.
  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(Ctx ctx, ByteView id) override;
  Error PutAppStateVersion(Ctx ctx, std::string_view name, std::uint64_t version,
                           const AppStateHash& hash) override;
  // Gives version 0 and a zeroed hash when the collection has no row, so callers need no separate
  // test for a new collection.
  Result<std::pair<std::uint64_t, AppStateHash>> GetAppStateVersion(
      Ctx ctx, std::string_view name) override;
  Error DeleteAppStateVersion(Ctx ctx, std::string_view name) override;
  // The MACs may come in any order, and an empty span succeeds without touching the database.
  Error PutAppStateMutationMACs(Ctx ctx, std::string_view name, std::uint64_t version,
                                std::span<const AppStateMutationMAC> macs) override;
  // Removes the given index MACs under every version of the collection, not just the latest.
  Error DeleteAppStateMutationMACs(Ctx ctx, std::string_view name,
                                   std::span<const Bytes> index_macs) override;
  Result<std::optional<Bytes>> GetAppStateMutationMAC(Ctx ctx, std::string_view name,
                                                      ByteView index_mac) override;

  // --- ContactStore and its optional extras ---
  Result<NameUpdate> PutPushName(Ctx ctx, const JID& user,
                                                   std::string_view name) override;
  Result<NameUpdate> PutBusinessName(Ctx ctx, const JID& user,
                                                       std::string_view name) override;
  Error PutContactName(Ctx ctx, const JID& user, std::string_view full_name,
                       std::string_view first_name) override;
  // Entries that carry no username leave a stored username alone; the two name columns are
  // overwritten for each entry, even with empty text.
  Error PutAllContactNames(Ctx ctx, std::span<const ContactEntry> contacts) override;
  Error PutManyRedactedPhones(Ctx ctx, std::span<const RedactedPhoneEntry> entries) override;
  Result<ContactInfo> GetContact(Ctx ctx, const JID& user) override;
  // Reads the table rather than the cache. One stored JID that does not parse fails the whole
  // call.
  Result<std::unordered_map<JID, ContactInfo>> GetAllContacts(Ctx ctx) override;
  Error PutContactUsername(Ctx ctx, const JID& user, std::string_view username) override;
  Error PutManyContactUsernames(Ctx ctx, std::span<const ContactUsernameEntry> entries) override;

  // --- ChatSettingsStore ---
  Error PutMutedUntil(Ctx ctx, const JID& chat, Time until) override;
  Error PutPinned(Ctx ctx, const JID& chat, bool pinned) override;
  Error PutArchived(Ctx ctx, const JID& chat, bool archived) override;

  // --- MsgSecretStore ---
  Error PutMessageSecrets(Ctx ctx, std::span<const MessageSecretInsert> inserts) override;
  // The first secret stored for a message stays; a later one for the same key is ignored without
  // an error.
  Error PutMessageSecret(Ctx ctx, const JID& chat, const JID& sender, std::string_view id,
                         ByteView secret) override;
  // The sender in the result is the one stored with the secret, which can be the LID or phone
  // counterpart of the sender asked for.
  Result<std::optional<MessageSecret>> GetMessageSecret(Ctx ctx, const JID& chat,
                                                        const JID& sender,
                                                        std::string_view id) override;

  // --- PrivacyTokenStore ---
  Error PutPrivacyTokens(Ctx ctx, std::span<const PrivacyToken> tokens) override;
  Result<std::optional<PrivacyToken>> GetPrivacyToken(Ctx ctx, const JID& user) override;
  // Returns the number of rows deleted. A token stamped exactly at the cutoff second is kept.
  Result<std::int64_t> DeleteExpiredPrivacyTokens(Ctx ctx, Time before) override;

  // --- NCTSaltStore ---
  Error PutNCTSalt(Ctx ctx, ByteView salt) override;
  Result<std::optional<Bytes>> GetNCTSalt(Ctx ctx) override;
  Error DeleteNCTSalt(Ctx ctx) override;

  // --- EventBuffer ---
  Result<std::optional<BufferedEvent>> GetBufferedEvent(Ctx ctx, const Key32& hash) override;
  Error PutBufferedEvent(Ctx ctx, const Key32& hash, ByteView plaintext,
                         Time server_time) override;
  Error DoDecryptionTxn(Ctx ctx, const std::function<Error(Ctx)>& fn) override;
  // Keeps the row, so GetBufferedEvent still finds the hash after the plaintext is gone.
  Error ClearBufferedEventPlaintext(Ctx ctx, const Key32& hash) override;
  Error DeleteOldBufferedHashes(Ctx ctx) override;
  Error AddOutgoingEvent(Ctx ctx, const JID& chat, std::string_view id, std::string_view format,
                         ByteView plaintext) override;
  // Accepts a match under either chat JID. A missing event is the error kErrOutgoingEventNotFound,
  // not an empty value.
  Result<OutgoingEvent> GetOutgoingEvent(Ctx ctx, const JID& chat, const JID& alt_chat,
                                         std::string_view id) override;
  Error DeleteOldOutgoingEvents(Ctx ctx) override;

 private:
  // Test `present` before using `key`: a default-made entry has key bytes too, and they mean
  // nothing.
  struct CachedIdentity {
    Key32 key{};
    bool present = false;
  };
  using ContactPtr = std::shared_ptr<ContactInfo>;

  // An empty now_ means the system clock, which is the normal state outside tests.
  Time Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }
  Error PutSessionChunk(std::span<const std::pair<const std::string, Bytes>* const> chunk);
  // Stores `name` in `column` (the ContactInfo `field`) of the user's contact row
  // when it differs from the cached one: (changed, previous value).
  Result<NameUpdate> PutNameIfChanged(const JID& user, std::string_view name,
                                                        std::string_view column,
                                                        std::string ContactInfo::*field);
  // Upserts `column` of our contact rows for each (their JID text, value), in
  // chunks of kContactChunk rows inside one transaction.
  Error UpsertContactColumn(std::string_view column,
                            std::span<const std::pair<std::string, std::string>> rows);
  void CacheIdentity(const std::string& address, CachedIdentity value);
  // Hands out the cached object itself, not a copy. Changing it changes what later lookups see, so
  // write the database first and the object second.
  Result<ContactPtr> LookupContact(const JID& user);
  // Adds or replaces one entry and keeps the cache within kContactCacheSize.
  void CacheContact(const JID& user, ContactPtr info);
  Result<std::uint32_t> NextPreKeyID();

  const std::shared_ptr<DB> db_;
  const std::string jid_;
  const std::shared_ptr<Logger> log_;
  std::function<Time()> now_;

  std::unordered_map<std::string, CachedIdentity> identity_cache_;

  // Values are shared pointers, so a caller that still holds one can finish its work after the
  // entry is evicted.
  std::unordered_map<JID, ContactPtr> contact_cache_;

  std::unordered_set<std::string> migrated_pns_;
  std::unordered_map<std::string, Time> empty_pns_;  // phone user -> expiry
  std::unordered_set<std::string> migrating_pns_;
};

// "(" "$1" ",$n"... ")" tuples for a multi-row insert of `rows` rows of
// `values_per_row` values each after the shared $1: ($1,$2,$3),($1,$4,$5),...
std::string MultiRowPlaceholders(std::size_t rows, std::size_t values_per_row);

}  // namespace rw::client::store::sqlstore

#endif  // RW_CLIENT_STORE_SQLSTORE_SQL_STORE_H_
