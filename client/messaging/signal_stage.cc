/*
 * Stages the writes of one run in memory over a device store. Reads look at the staged entries
 * first, then at the forgotten addresses and removed prekeys, and go to the device last. Staged
 * writes stay in the maps until Commit replays them, deletions first. Operations that Commit has
 * no step for are refused with an error instead of being passed to the device.
 */
#include "client/messaging/signal_stage.h"

#include "client/store/store.h"

namespace rw::client {

using signal::protocol::SenderKeyName;
using signal::protocol::SignalAddress;

// Also drops what was staged for the address earlier. An identity or session staged after this
// call is kept and wins over the forgotten mark, in reads as in Commit.
void StagedSignalStore::ForgetAddress(const SignalAddress& address) {
  std::string key = address.String();
  identities_.erase(key);
  sessions_.erase(key);
  forgotten_.insert_or_assign(std::move(key), address);
}

// An address that was only forgotten counts too, because Commit has its deletions to make.
bool StagedSignalStore::HasWrites() const {
  return !forgotten_.empty() || !identities_.empty() || !sessions_.empty() ||
         !removed_pre_keys_.empty() || !sender_keys_.empty();
}

// Stops at the first error and undoes nothing itself, so the caller's transaction must roll back
// the earlier steps. The staged entries stay in the maps afterwards.
Error StagedSignalStore::Commit(Ctx ctx) {
  // Deletions come first: an address may have been forgotten and then given a new identity and
  // session, which a later deletion would wipe out.
  for (const auto& [text, address] : forgotten_) {
    if (!device_.identities || !device_.sessions) return store::kErrInvalidDeletedDevice;
    if (Error err = device_.identities->DeleteIdentity(ctx, text)) {
      return Errorf("failed to clear untrusted identity: {}",
                    Errorf("failed to delete identity: {}", err));
    }
    if (Error err = device_.sessions->DeleteSession(ctx, text)) {
      return Errorf("failed to clear untrusted identity: {}",
                    Errorf("failed to delete session: {}", err));
    }
  }
  for (const auto& [text, entry] : identities_) {
    if (Error err = device_.SaveIdentity(ctx, entry.first, entry.second)) return err;
  }
  for (const auto& [text, entry] : sessions_) {
    if (Error err = device_.StoreSession(ctx, entry.first, entry.second)) return err;
  }
  for (std::uint32_t id : removed_pre_keys_) {
    if (Error err = device_.RemovePreKey(ctx, id)) return err;
  }
  for (const auto& [key, entry] : sender_keys_) {
    if (Error err = device_.StoreSenderKey(ctx, entry.first, entry.second)) return err;
  }
  return {};
}

// --- identities ---

signal::identity::KeyPair StagedSignalStore::GetIdentityKeyPair(Ctx ctx) {
  return device_.GetIdentityKeyPair(ctx);
}

std::uint32_t StagedSignalStore::GetLocalRegistrationID(Ctx ctx) {
  return device_.GetLocalRegistrationID(ctx);
}

Result<bool> StagedSignalStore::IsTrustedIdentity(Ctx ctx, const SignalAddress& address,
                                                  const signal::identity::Key& key) {
  std::string text = address.String();
  // The staged identity is asked before the forgotten mark. After forgetting an address and saving
  // K1 for it, K1 is trusted and K2 is not; in the opposite order both would pass.
  if (auto it = identities_.find(text); it != identities_.end()) return it->second.second == key;
  // A forgotten address has no identity: the first one seen is trusted.
  if (forgotten_.contains(text)) return true;
  return device_.IsTrustedIdentity(ctx, address, key);
}

Error StagedSignalStore::SaveIdentity(Ctx, const SignalAddress& address,
                                      const signal::identity::Key& key) {
  identities_.insert_or_assign(address.String(), std::pair{address, key});
  return {};
}

// --- prekeys ---

Result<std::optional<signal::record::PreKey>> StagedSignalStore::LoadPreKey(Ctx ctx,
                                                                           std::uint32_t id) {
  // The device still holds the prekey until Commit, so the removal has to be hidden here; a second
  // load within the same stage finds nothing.
  if (removed_pre_keys_.contains(id)) return std::optional<signal::record::PreKey>();
  return device_.LoadPreKey(ctx, id);
}

Error StagedSignalStore::RemovePreKey(Ctx, std::uint32_t id) {
  removed_pre_keys_.insert(id);
  return {};
}

Result<bool> StagedSignalStore::ContainsPreKey(Ctx ctx, std::uint32_t id) {
  if (removed_pre_keys_.contains(id)) return false;
  return device_.ContainsPreKey(ctx, id);
}

Error StagedSignalStore::StorePreKey(Ctx, std::uint32_t, const signal::record::PreKey&) {
  return store::kErrNotSupportedByDevice;
}

Result<std::optional<signal::record::SignedPreKey>> StagedSignalStore::LoadSignedPreKey(
    Ctx ctx, std::uint32_t id) {
  // Signed prekeys are read straight from the device, as the stage refuses to change them.
  return device_.LoadSignedPreKey(ctx, id);
}

Result<std::vector<signal::record::SignedPreKey>> StagedSignalStore::LoadSignedPreKeys(Ctx ctx) {
  return device_.LoadSignedPreKeys(ctx);
}

Result<bool> StagedSignalStore::ContainsSignedPreKey(Ctx ctx, std::uint32_t id) {
  return device_.ContainsSignedPreKey(ctx, id);
}

Error StagedSignalStore::StoreSignedPreKey(Ctx, std::uint32_t, const signal::record::SignedPreKey&) {
  return store::kErrNotSupportedByDevice;
}

Error StagedSignalStore::RemoveSignedPreKey(Ctx, std::uint32_t) {
  return store::kErrNotSupportedByDevice;
}

// --- sessions ---

Result<signal::record::Session> StagedSignalStore::LoadSession(Ctx ctx,
                                                               const SignalAddress& address) {
  std::string text = address.String();
  // Staged before forgotten, so that a session rebuilt after ForgetAddress is found. The caller
  // gets a copy and must hand changes back through StoreSession.
  if (auto it = sessions_.find(text); it != sessions_.end()) return it->second.second;
  // An empty record, not an error, hides the session the device still has.
  if (forgotten_.contains(text)) return signal::record::Session();
  return device_.LoadSession(ctx, address);
}

Error StagedSignalStore::StoreSession(Ctx, const SignalAddress& address,
                                      const signal::record::Session& record) {
  sessions_.insert_or_assign(address.String(), std::pair{address, record});
  return {};
}

Result<bool> StagedSignalStore::ContainsSession(Ctx ctx, const SignalAddress& address) {
  std::string text = address.String();
  // Same order as LoadSession: forgotten alone gives false even if the device has a session,
  // forgotten and then stored gives true.
  if (sessions_.contains(text)) return true;
  if (forgotten_.contains(text)) return false;
  return device_.ContainsSession(ctx, address);
}

Result<std::vector<std::uint32_t>> StagedSignalStore::GetSubDeviceSessions(Ctx,
                                                                           const std::string&) {
  return Unexpected(store::kErrNotSupportedByDevice);
}

// Refused; ForgetAddress is the way to drop a session here, and it drops the identity with it.
Error StagedSignalStore::DeleteSession(Ctx, const SignalAddress&) {
  return store::kErrNotSupportedByDevice;
}

Error StagedSignalStore::DeleteAllSessions(Ctx) { return store::kErrNotSupportedByDevice; }

// --- sender keys ---

std::pair<std::string, std::string> StagedSignalStore::Key(const SenderKeyName& name) {
  // Kept as a pair because joined text could collide: "a" with "bc" and "ab" with "c" would both
  // read "abc".
  return {name.GroupID(), name.Sender().String()};
}

Result<signal::groups::SenderKeyRecord> StagedSignalStore::LoadSenderKey(Ctx ctx,
                                                                         const SenderKeyName& name) {
  // Forgotten addresses play no part here: ForgetAddress covers identities and sessions, not
  // sender keys.
  if (auto it = sender_keys_.find(Key(name)); it != sender_keys_.end()) return it->second.second;
  return device_.LoadSenderKey(ctx, name);
}

Error StagedSignalStore::StoreSenderKey(Ctx, const SenderKeyName& name,
                                        const signal::groups::SenderKeyRecord& record) {
  sender_keys_.insert_or_assign(Key(name), std::pair{name, record});
  return {};
}

}  // namespace rw::client
