/*
 * Provides one class that can stand behind each of Device's store handles, so that code holding a
 * handle can call it without a null check. The error given at construction decides its mode: an
 * empty one makes reads come back blank and writes report success, while a set one makes the same
 * calls fail with it. Zero applies that choice for methods returning a Result, and methods
 * returning a plain Error hand back error_ directly. The event-buffer methods stand outside this
 * rule. A Device starts with the shared error-free instance in its handles.
 */
#ifndef RW_CLIENT_STORE_NOOP_STORE_H_
#define RW_CLIENT_STORE_NOOP_STORE_H_

#include "client/store/store.h"

namespace rw::client::store {

// Implements every store interface and DeviceContainer by doing nothing: each
// operation returns its zero result together with `error` (which may be
// empty). The event-buffer operations succeed silently whatever `error` is, and
// DoDecryptionTxn just calls its function, so a deleted device drops its
// buffering without failing message handling.
class NoopStore final : public AllSessionSpecificStores,
                        public ContactUsernameStore,
                        public ContactUsernameBatchStore,
                        public LIDStore,
                        public DeviceContainer {
 public:
  // Explicit, so that an Error is not silently converted into a store. No method here sets error_
  // again, so the mode is fixed at construction.
  explicit NoopStore(Error error = {}) : error_(std::move(error)) {}

  Error PutIdentity(Ctx, std::string_view, const Key32&) override;
  Error DeleteAllIdentities(Ctx, std::string_view) override;
  Error DeleteIdentity(Ctx, std::string_view) override;
  Result<bool> IsTrustedIdentity(Ctx, std::string_view, const Key32&) override;

  // An absent session is a successful nullopt, which callers can tell apart from the failure
  // returned when an error is set.
  Result<std::optional<Bytes>> GetSession(Ctx, std::string_view) override;
  Result<bool> HasSession(Ctx, std::string_view) override;
  Result<std::map<std::string, std::optional<Bytes>>> GetManySessions(
      Ctx, std::span<const std::string>) override;
  Error PutSession(Ctx, std::string_view, ByteView) override;
  Error PutManySessions(Ctx, const std::map<std::string, Bytes>&) override;
  Error DeleteAllSessions(Ctx, std::string_view) override;
  Error DeleteSession(Ctx, std::string_view) override;
  Error MigratePNToLID(Ctx, const JID&, const JID&) override;

  Result<std::vector<keys::PreKey>> UnuploadedPreKeys(Ctx, std::uint32_t) override;
  Result<std::vector<keys::PreKey>> StoreNewPreKeys(Ctx, std::span<const keys::KeyPair>) override;
  std::pair<keys::PreKey, Error> GenOnePreKey(Ctx) override;
  Result<std::optional<keys::PreKey>> GetPreKey(Ctx, std::uint32_t) override;
  Error RemovePreKey(Ctx, std::uint32_t) override;
  Error MarkPreKeysAsUploaded(Ctx, std::uint32_t) override;
  // Reports 0 when no error is set, whatever MarkPreKeysAsUploaded was given before.
  Result<int> UploadedPreKeyCount(Ctx) override;

  Error PutSenderKey(Ctx, std::string_view, std::string_view, ByteView) override;
  Result<std::optional<Bytes>> GetSenderKey(Ctx, std::string_view, std::string_view) override;

  Error PutAppStateSyncKey(Ctx, ByteView, const AppStateSyncKey&) override;
  Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(Ctx, ByteView) override;
  Error PutAppStateVersion(Ctx, std::string_view, std::uint64_t, const AppStateHash&) override;
  Result<std::pair<std::uint64_t, AppStateHash>> GetAppStateVersion(Ctx, std::string_view) override;
  Error DeleteAppStateVersion(Ctx, std::string_view) override;
  Error PutAppStateMutationMACs(Ctx, std::string_view, std::uint64_t,
                                std::span<const AppStateMutationMAC>) override;
  Error DeleteAppStateMutationMACs(Ctx, std::string_view, std::span<const Bytes>) override;
  Result<std::optional<Bytes>> GetAppStateMutationMAC(Ctx, std::string_view, ByteView) override;

  Result<NameUpdate> PutPushName(Ctx, const JID&, std::string_view) override;
  Result<NameUpdate> PutBusinessName(Ctx, const JID&, std::string_view) override;
  Error PutContactName(Ctx, const JID&, std::string_view, std::string_view) override;
  Error PutAllContactNames(Ctx, std::span<const ContactEntry>) override;
  Error PutManyRedactedPhones(Ctx, std::span<const RedactedPhoneEntry>) override;
  Result<ContactInfo> GetContact(Ctx, const JID&) override;
  Result<std::unordered_map<JID, ContactInfo>> GetAllContacts(Ctx) override;
  Error PutContactUsername(Ctx, const JID&, std::string_view) override;
  Error PutManyContactUsernames(Ctx, std::span<const ContactUsernameEntry>) override;

  Error PutMutedUntil(Ctx, const JID&, Time) override;
  Error PutPinned(Ctx, const JID&, bool) override;
  Error PutArchived(Ctx, const JID&, bool) override;

  Error PutMessageSecrets(Ctx, std::span<const MessageSecretInsert>) override;
  Error PutMessageSecret(Ctx, const JID&, const JID&, std::string_view, ByteView) override;
  Result<std::optional<MessageSecret>> GetMessageSecret(Ctx, const JID&, const JID&,
                                                        std::string_view) override;

  Error PutPrivacyTokens(Ctx, std::span<const PrivacyToken>) override;
  Result<std::optional<PrivacyToken>> GetPrivacyToken(Ctx, const JID&) override;
  Result<std::int64_t> DeleteExpiredPrivacyTokens(Ctx, Time) override;

  Error PutNCTSalt(Ctx, ByteView) override;
  Result<std::optional<Bytes>> GetNCTSalt(Ctx) override;
  Error DeleteNCTSalt(Ctx) override;

  Result<std::optional<BufferedEvent>> GetBufferedEvent(Ctx, const Key32&) override;
  Error PutBufferedEvent(Ctx, const Key32&, ByteView, Time) override;
  // The parameters are named because this is the one operation that uses its arguments: fn
  // receives ctx as given.
  Error DoDecryptionTxn(Ctx ctx, const std::function<Error(Ctx)>& fn) override;
  Error ClearBufferedEventPlaintext(Ctx, const Key32&) override;
  Error DeleteOldBufferedHashes(Ctx) override;
  Error AddOutgoingEvent(Ctx, const JID&, std::string_view, std::string_view, ByteView) override;
  // Returns a blank OutgoingEvent and not a failure, so a blank event has to be read as nothing
  // found.
  Result<OutgoingEvent> GetOutgoingEvent(Ctx, const JID&, const JID&, std::string_view) override;
  Error DeleteOldOutgoingEvents(Ctx) override;

  Error PutManyLIDMappings(Ctx, std::span<const LIDMapping>) override;
  Error PutLIDMapping(Ctx, const JID&, const JID&) override;
  Result<JID> GetPNForLID(Ctx, const JID&) override;
  Result<JID> GetLIDForPN(Ctx, const JID&) override;
  // With no error set the map is empty for every input, so look entries up with find and do not
  // expect one per JID.
  Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(Ctx, std::span<const JID>) override;

  // Device is used only by reference, so this header needs no more than its declaration, and
  // device.h can include it without a cycle.
  Error PutDevice(Ctx, Device&) override;
  Error DeleteDevice(Ctx, Device&) override;

 private:
  // The zero value of T with error_, or the bare zero value when error_ is empty.
  template <class T>
  Result<T> Zero() const {
    // An Error converts to true when it holds a failure. T{} value-initialises, so Zero<int>()
    // gives 0, Zero<bool>() gives false and an optional comes back empty; T therefore has to be
    // default-constructible.
    if (error_) return Unexpected(error_);
    return T{};
  }
  // Set by the constructor and copied into each failing answer. It is the only data member, which
  // is why one instance can stand behind many devices.
  Error error_;
};

// One NoopStore without an error, shared by every store-less device of the
// process (it holds no state).
const std::shared_ptr<NoopStore>& SharedNoopStore();

}  // namespace rw::client::store

#endif  // RW_CLIENT_STORE_NOOP_STORE_H_
