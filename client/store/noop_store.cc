/*
 * Answers store operations without keeping or looking up anything. Writes return the object's
 * error_, and reads outside the event buffer go through Zero, which turns the same error_ into a
 * failure or, when it is empty, into a default value. With an empty error_ the object acts as a
 * store that accepts data and finds none; with an error set it refuses. The event-buffer group
 * ignores error_, and SharedNoopStore hands out one error-free instance for the process.
 */
#include "client/store/noop_store.h"

namespace rw::client::store {

// An empty Error means success, so with no error set the identity is reported as saved although it
// is dropped.
Error NoopStore::PutIdentity(Ctx, std::string_view, const Key32&) { return error_; }
Error NoopStore::DeleteAllIdentities(Ctx, std::string_view) { return error_; }
Error NoopStore::DeleteIdentity(Ctx, std::string_view) { return error_; }
// Without an error the answer is false: no identity counts as trusted here.
Result<bool> NoopStore::IsTrustedIdentity(Ctx, std::string_view, const Key32&) { return Zero<bool>(); }

Result<std::optional<Bytes>> NoopStore::GetSession(Ctx, std::string_view) {
  return Zero<std::optional<Bytes>>();
}
Result<bool> NoopStore::HasSession(Ctx, std::string_view) { return Zero<bool>(); }
// The map comes back empty even when addresses were asked for, so a caller has to treat a missing
// entry as no stored session.
Result<std::map<std::string, std::optional<Bytes>>> NoopStore::GetManySessions(
    Ctx, std::span<const std::string>) {
  return Zero<std::map<std::string, std::optional<Bytes>>>();
}
Error NoopStore::PutSession(Ctx, std::string_view, ByteView) { return error_; }
Error NoopStore::PutManySessions(Ctx, const std::map<std::string, Bytes>&) { return error_; }
Error NoopStore::DeleteAllSessions(Ctx, std::string_view) { return error_; }
Error NoopStore::DeleteSession(Ctx, std::string_view) { return error_; }
Error NoopStore::MigratePNToLID(Ctx, const JID&, const JID&) { return error_; }

Result<std::vector<keys::PreKey>> NoopStore::UnuploadedPreKeys(Ctx, std::uint32_t) {
  return Zero<std::vector<keys::PreKey>>();
}
// On success the list is empty whatever the number of key pairs passed in, so its size cannot be
// matched to the input.
Result<std::vector<keys::PreKey>> NoopStore::StoreNewPreKeys(Ctx, std::span<const keys::KeyPair>) {
  return Zero<std::vector<keys::PreKey>>();
}
// A pair has room for both values, so a default key is returned even alongside an error; callers
// must look at the second member first.
std::pair<keys::PreKey, Error> NoopStore::GenOnePreKey(Ctx) { return {keys::PreKey{}, error_}; }
Result<std::optional<keys::PreKey>> NoopStore::GetPreKey(Ctx, std::uint32_t) {
  return Zero<std::optional<keys::PreKey>>();
}
Error NoopStore::RemovePreKey(Ctx, std::uint32_t) { return error_; }
Error NoopStore::MarkPreKeysAsUploaded(Ctx, std::uint32_t) { return error_; }
Result<int> NoopStore::UploadedPreKeyCount(Ctx) { return Zero<int>(); }

Error NoopStore::PutSenderKey(Ctx, std::string_view, std::string_view, ByteView) { return error_; }
Result<std::optional<Bytes>> NoopStore::GetSenderKey(Ctx, std::string_view, std::string_view) {
  return Zero<std::optional<Bytes>>();
}

Error NoopStore::PutAppStateSyncKey(Ctx, ByteView, const AppStateSyncKey&) { return error_; }
Result<std::optional<AppStateSyncKey>> NoopStore::GetAppStateSyncKey(Ctx, ByteView) {
  return Zero<std::optional<AppStateSyncKey>>();
}
Error NoopStore::PutAppStateVersion(Ctx, std::string_view, std::uint64_t, const AppStateHash&) {
  return error_;
}
// The pair is value-initialised, so with no error set the version reads 0.
Result<std::pair<std::uint64_t, AppStateHash>> NoopStore::GetAppStateVersion(Ctx, std::string_view) {
  return Zero<std::pair<std::uint64_t, AppStateHash>>();
}
Error NoopStore::DeleteAppStateVersion(Ctx, std::string_view) { return error_; }
Error NoopStore::PutAppStateMutationMACs(Ctx, std::string_view, std::uint64_t,
                                         std::span<const AppStateMutationMAC>) {
  return error_;
}
Error NoopStore::DeleteAppStateMutationMACs(Ctx, std::string_view, std::span<const Bytes>) {
  return error_;
}
Result<std::optional<Bytes>> NoopStore::GetAppStateMutationMAC(Ctx, std::string_view, ByteView) {
  return Zero<std::optional<Bytes>>();
}

Result<NameUpdate> NoopStore::PutPushName(Ctx, const JID&, std::string_view) {
  return Zero<NameUpdate>();
}
Result<NameUpdate> NoopStore::PutBusinessName(Ctx, const JID&, std::string_view) {
  return Zero<NameUpdate>();
}
Error NoopStore::PutContactName(Ctx, const JID&, std::string_view, std::string_view) { return error_; }
Error NoopStore::PutAllContactNames(Ctx, std::span<const ContactEntry>) { return error_; }
Error NoopStore::PutManyRedactedPhones(Ctx, std::span<const RedactedPhoneEntry>) { return error_; }
Result<ContactInfo> NoopStore::GetContact(Ctx, const JID&) { return Zero<ContactInfo>(); }
Result<std::unordered_map<JID, ContactInfo>> NoopStore::GetAllContacts(Ctx) {
  return Zero<std::unordered_map<JID, ContactInfo>>();
}
Error NoopStore::PutContactUsername(Ctx, const JID&, std::string_view) { return error_; }
Error NoopStore::PutManyContactUsernames(Ctx, std::span<const ContactUsernameEntry>) { return error_; }

Error NoopStore::PutMutedUntil(Ctx, const JID&, Time) { return error_; }
Error NoopStore::PutPinned(Ctx, const JID&, bool) { return error_; }
Error NoopStore::PutArchived(Ctx, const JID&, bool) { return error_; }

Error NoopStore::PutMessageSecrets(Ctx, std::span<const MessageSecretInsert>) { return error_; }
Error NoopStore::PutMessageSecret(Ctx, const JID&, const JID&, std::string_view, ByteView) {
  return error_;
}
Result<std::optional<MessageSecret>> NoopStore::GetMessageSecret(Ctx, const JID&, const JID&,
                                                                 std::string_view) {
  return Zero<std::optional<MessageSecret>>();
}

Error NoopStore::PutPrivacyTokens(Ctx, std::span<const PrivacyToken>) { return error_; }
Result<std::optional<PrivacyToken>> NoopStore::GetPrivacyToken(Ctx, const JID&) {
  return Zero<std::optional<PrivacyToken>>();
}
Result<std::int64_t> NoopStore::DeleteExpiredPrivacyTokens(Ctx, Time) {
  return Zero<std::int64_t>();
}

Error NoopStore::PutNCTSalt(Ctx, ByteView) { return error_; }
Result<std::optional<Bytes>> NoopStore::GetNCTSalt(Ctx) { return Zero<std::optional<Bytes>>(); }
Error NoopStore::DeleteNCTSalt(Ctx) { return error_; }

// The event and retry buffers only make message handling idempotent; without
// them it still works, so they never fail.
Result<std::optional<BufferedEvent>> NoopStore::GetBufferedEvent(Ctx, const Key32&) {
  return std::optional<BufferedEvent>();
}
// Reports success but keeps nothing, so a later GetBufferedEvent for the same key still finds no
// event.
Error NoopStore::PutBufferedEvent(Ctx, const Key32&, ByteView, Time) { return {}; }
// Runs fn exactly once, before returning, with the caller's own ctx, and passes its Error back
// unchanged. No transaction is opened, so if fn fails nothing it did is undone here.
Error NoopStore::DoDecryptionTxn(Ctx ctx, const std::function<Error(Ctx)>& fn) { return fn(ctx); }
Error NoopStore::ClearBufferedEventPlaintext(Ctx, const Key32&) { return {}; }
Error NoopStore::DeleteOldBufferedHashes(Ctx) { return {}; }
Error NoopStore::AddOutgoingEvent(Ctx, const JID&, std::string_view, std::string_view, ByteView) {
  return {};
}
Result<OutgoingEvent> NoopStore::GetOutgoingEvent(Ctx, const JID&, const JID&, std::string_view) {
  return OutgoingEvent{};
}
Error NoopStore::DeleteOldOutgoingEvents(Ctx) { return {}; }

Error NoopStore::PutManyLIDMappings(Ctx, std::span<const LIDMapping>) { return error_; }
Error NoopStore::PutLIDMapping(Ctx, const JID&, const JID&) { return error_; }
// With no error set, an unknown mapping is an empty JID in a successful result, so callers must
// test the JID as well.
Result<JID> NoopStore::GetPNForLID(Ctx, const JID&) { return Zero<JID>(); }
Result<JID> NoopStore::GetLIDForPN(Ctx, const JID&) { return Zero<JID>(); }
Result<std::unordered_map<JID, JID>> NoopStore::GetManyLIDsForPNs(Ctx, std::span<const JID>) {
  return Zero<std::unordered_map<JID, JID>>();
}

// Unlike the SQL container's PutDevice, this leaves the device's store handles and `initialized`
// as they were, even when it reports success.
Error NoopStore::PutDevice(Ctx, Device&) { return error_; }
Error NoopStore::DeleteDevice(Ctx, Device&) { return error_; }

const std::shared_ptr<NoopStore>& SharedNoopStore() {
  // The function-local static is set up once, even under concurrent first calls. The shared_ptr
  // itself is allocated and never freed, so the store is still there for static objects whose
  // destructors may use it at exit.
  static const auto* store = new std::shared_ptr<NoopStore>(std::make_shared<NoopStore>());
  return *store;
}

}  // namespace rw::client::store
