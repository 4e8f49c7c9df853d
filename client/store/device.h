#ifndef RW_CLIENT_STORE_DEVICE_H_
#define RW_CLIENT_STORE_DEVICE_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "client/store/noop_store.h"
#include "client/store/store.h"
#include "client/types/jid.h"
#include "client/util/keys.h"
#include "common/ctx.h"
#include "common/log.h"
#include "signal/protocol/signal_address.h"
#include "signal/state/record/prekey_record.h"
#include "signal/state/record/session_record.h"
#include "signal/state/store/signal_protocol_store.h"

namespace rw::client::store {

inline const Error kErrInvalidDeletedDevice = Error::New("invalid use of deleted device");
// Signal store operations the session code never calls on a Device.
inline const Error kErrNotSupportedByDevice = Error::New("operation not supported by the device store");

// The account's signed device identity as received at pairing: the four byte
// fields of the ADVSignedDeviceIdentity message (details = 1,
// accountSignatureKey = 2, accountSignature = 3, deviceSignature = 4).
struct SignedDeviceIdentity {
  Bytes details;
  Bytes account_signature_key;  // 32 bytes
  Bytes account_signature;      // 64 bytes
  Bytes device_signature;       // 64 bytes
  friend bool operator==(const SignedDeviceIdentity&, const SignedDeviceIdentity&) = default;
};

// What pairing learns about the account this device belongs to.
struct PairedAccount {
  std::optional<JID> id;
  JID lid;
  std::optional<SignedDeviceIdentity> account;
  std::string platform;
  std::string business_name;
};

// Everything kept about one companion device: its long-term keys, its signed
// identity, profile values, and handles to its per-account stores. It is also
// the Signal protocol store of the session and group code (identity, prekey,
// signed prekey, session and sender-key operations), translating Signal
// addresses into the text keys of the stores.
//
// The record's fields are plain values set by the container and by pairing.
// Like the stores behind its handles, a device is used on the thread that owns
// the database; Save and Delete are short synchronous statements, so they
// cannot interleave.
class Device final : public signal::store::SignalProtocol {
 public:
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::shared_ptr<Logger> log = NoopLogger();

  keys::KeyPair noise_key;
  keys::KeyPair identity_key;
  keys::PreKey signed_pre_key;
  std::uint32_t registration_id = 0;
  Bytes adv_secret_key;  // 32 bytes

  std::optional<JID> id;  // phone-number device address; absent until paired
  JID lid;                // LID device address; empty until known
  std::optional<SignedDeviceIdentity> account;
  std::string platform;
  std::string business_name;
  std::string push_name;
  std::int64_t lid_migration_timestamp = 0;
  std::string companion_meta_nonce;
  std::array<std::uint8_t, 16> facebook_uuid{};

  bool initialized = false;
  bool deleted = false;

  // The store handles are never null: until the container sets them (and
  // after Delete) a NoopStore answers, so callers need no checks.
  std::shared_ptr<IdentityStore> identities = SharedNoopStore();
  std::shared_ptr<SessionStore> sessions = SharedNoopStore();
  std::shared_ptr<PreKeyStore> pre_keys = SharedNoopStore();
  std::shared_ptr<SenderKeyStore> sender_keys = SharedNoopStore();
  std::shared_ptr<AppStateSyncKeyStore> app_state_keys = SharedNoopStore();
  std::shared_ptr<AppStateStore> app_state = SharedNoopStore();
  std::shared_ptr<ContactStore> contacts = SharedNoopStore();
  std::shared_ptr<ChatSettingsStore> chat_settings = SharedNoopStore();
  std::shared_ptr<MsgSecretStore> msg_secrets = SharedNoopStore();
  std::shared_ptr<PrivacyTokenStore> privacy_tokens = SharedNoopStore();
  std::shared_ptr<NCTSaltStore> nct_salt = SharedNoopStore();
  std::shared_ptr<EventBuffer> event_buffer = SharedNoopStore();
  std::shared_ptr<LIDStore> lids = SharedNoopStore();  // shared by every device of the container
  std::shared_ptr<DeviceContainer> container;

  // Points every per-device handle at `stores`.
  void SetStores(const std::shared_ptr<AllSessionSpecificStores>& stores);

  // Stores the record through the container. Fails with kErrInvalidDeletedDevice
  // after Delete, or with ctx's error when it has ended.
  Error Save(Ctx ctx);
  // Takes `paired` into the record and saves it. When the save fails the
  // device keeps the values it had (an unpaired device stays unpaired).
  Error SavePairing(Ctx ctx, PairedAccount paired);
  // Deletes the record and all its data; afterwards every per-device store fails
  // with kErrInvalidDeletedDevice. Deleting twice does nothing.
  Error Delete(Ctx ctx);

  // `id`, or the empty JID.
  JID GetJID() const { return id.value_or(JID{}); }
  JID GetLID() const { return lid; }
  // The LID of a phone-number address and the reverse; the empty JID for other
  // servers or when no mapping is known.
  Result<JID> GetAltJID(Ctx ctx, const JID& jid);

  // --- Signal protocol store ---
  signal::identity::KeyPair GetIdentityKeyPair(Ctx ctx) override;
  std::uint32_t GetLocalRegistrationID(Ctx ctx) override;
  Result<bool> IsTrustedIdentity(Ctx ctx, const signal::protocol::SignalAddress& address,
                                 const signal::identity::Key& key) override;
  Error SaveIdentity(Ctx ctx, const signal::protocol::SignalAddress& address,
                     const signal::identity::Key& key) override;

  Result<std::optional<signal::record::PreKey>> LoadPreKey(Ctx ctx, std::uint32_t id) override;
  Error RemovePreKey(Ctx ctx, std::uint32_t id) override;
  Result<bool> ContainsPreKey(Ctx ctx, std::uint32_t id) override;
  Error StorePreKey(Ctx ctx, std::uint32_t id, const signal::record::PreKey& record) override;

  // Only the device's own signed prekey exists; another id is absent.
  Result<std::optional<signal::record::SignedPreKey>> LoadSignedPreKey(Ctx ctx,
                                                                      std::uint32_t id) override;
  Result<std::vector<signal::record::SignedPreKey>> LoadSignedPreKeys(Ctx ctx) override;
  Result<bool> ContainsSignedPreKey(Ctx ctx, std::uint32_t id) override;
  Error StoreSignedPreKey(Ctx ctx, std::uint32_t id,
                          const signal::record::SignedPreKey& record) override;
  Error RemoveSignedPreKey(Ctx ctx, std::uint32_t id) override;

  // A new empty record when nothing is stored. Inside a session batch (see
  // WithCachedSessions) the batch answers for its addresses.
  Result<signal::record::Session> LoadSession(Ctx ctx,
                                              const signal::protocol::SignalAddress& address) override;
  Error StoreSession(Ctx ctx, const signal::protocol::SignalAddress& address,
                     const signal::record::Session& record) override;
  Result<bool> ContainsSession(Ctx ctx, const signal::protocol::SignalAddress& address) override;
  Result<std::vector<std::uint32_t>> GetSubDeviceSessions(Ctx ctx, const std::string& name) override;
  Error DeleteSession(Ctx ctx, const signal::protocol::SignalAddress& address) override;
  Error DeleteAllSessions(Ctx ctx) override;

  // Sender-key records in their stored form, keyed by group and sender address
  // text; nullopt when none is stored.
  Error StoreSenderKeyBytes(Ctx ctx, const signal::protocol::SenderKeyName& name, ByteView record);
  Result<std::optional<Bytes>> LoadSenderKeyBytes(Ctx ctx,
                                                  const signal::protocol::SenderKeyName& name);
  // The same records as the group code sees them (include
  // signal/groups/sender_key_record.h to call these): an empty record when none
  // is stored; a stored one that cannot be read fails with "failed to
  // deserialize sender key from <sender> for <group>: ...".
  Result<signal::groups::SenderKeyRecord> LoadSenderKey(
      Ctx ctx, const signal::protocol::SenderKeyName& name) override;
  Error StoreSenderKey(Ctx ctx, const signal::protocol::SenderKeyName& name,
                       const signal::groups::SenderKeyRecord& record) override;

  // Starts a session batch for `addresses`: their stored sessions are read in
  // one round and kept in memory, and while the returned context is in use
  // StoreSession only updates the batch. Returns (address text -> a session is
  // stored, the context carrying the batch). An empty list returns an empty map
  // and `ctx` itself. A stored session that cannot be read is logged and left
  // out of the batch, so that LoadSession reports it from the store.
  Result<std::pair<std::map<std::string, bool>, Ctx>> WithCachedSessions(
      Ctx ctx, std::span<const signal::protocol::SignalAddress> addresses);
  // Writes the batch's changed sessions with one PutManySessions call and empties
  // the batch. Does nothing when `ctx` carries no batch of this device.
  Error PutCachedSessions(Ctx ctx);

 private:
  struct BatchEntry {
    signal::record::Session record;
    bool found = false;
    bool dirty = false;
  };
  struct SessionBatch {
    std::map<std::string, BatchEntry> entries;
  };
  std::shared_ptr<SessionBatch> BatchOf(const Ctx& ctx) const;
};

}  // namespace rw::client::store

#endif  // RW_CLIENT_STORE_DEVICE_H_
