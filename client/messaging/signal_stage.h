#ifndef RW_CLIENT_MESSAGING_SIGNAL_STAGE_H_
#define RW_CLIENT_MESSAGING_SIGNAL_STAGE_H_

// A Signal store that reads through to a Device and keeps every write to
// itself until Commit. A decryption runs against one, so that nothing of it
// reaches the device store before the message has proved good: a failed or
// forged message leaves the stored sessions, identities, prekeys and sender
// keys exactly as they were, and a good one commits all its changes in one
// transaction together with the buffered plaintext.
//
// Lives on the client's thread for the span of one decryption; not
// thread-safe. The device must outlive it.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/store/device.h"
#include "signal/groups/sender_key_record.h"
#include "signal/state/store/signal_protocol_store.h"

namespace rw::client {

class StagedSignalStore final : public signal::store::SignalProtocol {
 public:
  explicit StagedSignalStore(store::Device& device) : device_(device) {}

  // From now on `address` reads as if neither an identity nor a session were
  // stored for it; Commit deletes both before writing what was staged. This
  // is how an untrusted identity is replaced: on a copy first.
  void ForgetAddress(const signal::protocol::SignalAddress& address);
  // Writes what was staged to the device: deletions of forgotten addresses,
  // then identities, sessions, prekey removals and sender keys. Call it inside
  // the device's decryption transaction so that it is all or nothing.
  Error Commit(Ctx ctx);
  // Something would be written by Commit.
  bool HasWrites() const;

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

  Result<std::optional<signal::record::SignedPreKey>> LoadSignedPreKey(Ctx ctx,
                                                                      std::uint32_t id) override;
  Result<std::vector<signal::record::SignedPreKey>> LoadSignedPreKeys(Ctx ctx) override;
  Result<bool> ContainsSignedPreKey(Ctx ctx, std::uint32_t id) override;
  Error StoreSignedPreKey(Ctx ctx, std::uint32_t id,
                          const signal::record::SignedPreKey& record) override;
  Error RemoveSignedPreKey(Ctx ctx, std::uint32_t id) override;

  Result<signal::record::Session> LoadSession(Ctx ctx,
                                              const signal::protocol::SignalAddress& address) override;
  Error StoreSession(Ctx ctx, const signal::protocol::SignalAddress& address,
                     const signal::record::Session& record) override;
  Result<bool> ContainsSession(Ctx ctx, const signal::protocol::SignalAddress& address) override;
  Result<std::vector<std::uint32_t>> GetSubDeviceSessions(Ctx ctx, const std::string& name) override;
  Error DeleteSession(Ctx ctx, const signal::protocol::SignalAddress& address) override;
  Error DeleteAllSessions(Ctx ctx) override;

  Result<signal::groups::SenderKeyRecord> LoadSenderKey(
      Ctx ctx, const signal::protocol::SenderKeyName& name) override;
  Error StoreSenderKey(Ctx ctx, const signal::protocol::SenderKeyName& name,
                       const signal::groups::SenderKeyRecord& record) override;

 private:
  static std::pair<std::string, std::string> Key(const signal::protocol::SenderKeyName& name);

  store::Device& device_;
  std::map<std::string, signal::protocol::SignalAddress> forgotten_;
  std::map<std::string, std::pair<signal::protocol::SignalAddress, signal::identity::Key>>
      identities_;
  std::map<std::string, std::pair<signal::protocol::SignalAddress, signal::record::Session>>
      sessions_;
  std::set<std::uint32_t> removed_pre_keys_;
  std::map<std::pair<std::string, std::string>,
           std::pair<signal::protocol::SenderKeyName, signal::groups::SenderKeyRecord>>
      sender_keys_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_SIGNAL_STAGE_H_
