#ifndef RW_SIGNAL_STATE_RECORD_SESSION_STATE_H_
#define RW_SIGNAL_STATE_RECORD_SESSION_STATE_H_

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "signal/ecc/djb_ec_key.h"
#include "signal/keys/chain_key.h"
#include "signal/keys/identity.h"
#include "signal/keys/message_keys.h"
#include "signal/keys/root_key.h"
#include "signal/state/record/chain.h"

namespace rw::signal::record {

// The version of every session this library creates.
inline constexpr int kCurrentSessionVersion = 3;

// One state of a pairwise session: identities, root key, our sending chain and
// the peer's receiver chains with their held-back keys. A new State is empty
// (no keys, no sending chain). A plain value; not thread-safe.
class State {
 public:
  State() = default;

  // Fields, in stored order.
  const std::optional<identity::Key>& LocalIdentityPublic() const { return local_identity_public_; }
  void SetLocalIdentityPublic(identity::Key key) { local_identity_public_ = key; }
  std::uint32_t LocalRegistrationID() const { return local_registration_id_; }
  void SetLocalRegistrationID(std::uint32_t id) { local_registration_id_ = id; }
  bool NeedsRefresh() const { return needs_refresh_; }
  void SetNeedsRefresh(bool needs_refresh) { needs_refresh_ = needs_refresh; }
  const std::optional<record::PendingKeyExchange>& PendingKeyExchange() const {
    return pending_key_exchange_;
  }
  void SetPendingKeyExchange(std::optional<record::PendingKeyExchange> exchange) {
    pending_key_exchange_ = std::move(exchange);
  }
  const std::optional<record::PendingPreKey>& PendingPreKey() const { return pending_pre_key_; }
  void SetPendingPreKey(std::optional<record::PendingPreKey> pending) {
    pending_pre_key_ = std::move(pending);
  }
  std::uint32_t PreviousCounter() const { return previous_counter_; }
  void SetPreviousCounter(std::uint32_t counter) { previous_counter_ = counter; }
  // Oldest first.
  const std::vector<Chain>& ReceiverChains() const { return receiver_chains_; }
  // Replaces the chains as they are, without the limit of AddReceiverChain; for
  // reading stored records.
  void SetReceiverChains(std::vector<Chain> chains) { receiver_chains_ = std::move(chains); }
  const std::optional<identity::Key>& RemoteIdentityPublic() const {
    return remote_identity_public_;
  }
  void SetRemoteIdentityPublic(identity::Key key) { remote_identity_public_ = key; }
  std::uint32_t RemoteRegistrationID() const { return remote_registration_id_; }
  void SetRemoteRegistrationID(std::uint32_t id) { remote_registration_id_ = id; }
  const std::optional<keys::RootKey>& RootKey() const { return root_key_; }
  void SetRootKey(keys::RootKey key) { root_key_ = std::move(key); }
  const std::optional<ecc::DjbECPublicKey>& SenderBaseKey() const { return sender_base_key_; }
  void SetSenderBaseKey(ecc::DjbECPublicKey key) { sender_base_key_ = key; }
  const std::optional<Chain>& SenderChain() const { return sender_chain_; }
  // Replaces the sending chain as it is (held-back keys included); for reading
  // stored records.
  void SetSenderChain(std::optional<Chain> chain) { sender_chain_ = std::move(chain); }
  int SessionVersion() const { return session_version_; }
  void SetSessionVersion(int version) { session_version_ = version; }

  // Receiver chains. Chains are found by the peer's 32-byte ratchet key, oldest
  // first.

  // The first chain with that key and its position; (nullptr, -1) when none.
  std::pair<const Chain*, int> ReceiverChain(const ecc::DjbECPublicKey& their_ratchet_key) const;
  // A copy of that chain's chain key; absent when there is no such chain.
  std::optional<keys::ChainKey> ReceiverChainKey(
      const ecc::DjbECPublicKey& their_ratchet_key) const;
  // Replaces that chain's chain key; does nothing when there is no such chain.
  void SetReceiverChainKey(const ecc::DjbECPublicKey& their_ratchet_key,
                           const keys::ChainKey& chain_key);
  // Appends a chain with the peer's key only and no held-back keys; the oldest
  // chain goes when there are then more than kMaxReceiverChains.
  void AddReceiverChain(const ecc::DjbECPublicKey& their_ratchet_key,
                        const keys::ChainKey& chain_key);

  // Held-back keys of one receiver chain. Callers look the chain up first; for a
  // chain that does not exist these find nothing and change nothing.
  bool HasMessageKeys(const ecc::DjbECPublicKey& their_ratchet_key, std::uint32_t counter) const;
  // The held-back keys with that counter, removed from the chain.
  std::optional<keys::MessageKeys> RemoveMessageKeys(const ecc::DjbECPublicKey& their_ratchet_key,
                                                     std::uint32_t counter);
  // Appends; the oldest held-back key goes when there are then more than
  // kMaxMessageKeys.
  void SetMessageKeys(const ecc::DjbECPublicKey& their_ratchet_key,
                      const keys::MessageKeys& message_keys);

  // Our sending chain. The getters REQUIRE HasSenderChain() and give empty values
  // otherwise.
  bool HasSenderChain() const { return sender_chain_.has_value(); }
  ecc::DjbECPublicKey SenderRatchetKey() const;
  ecc::ECKeyPair SenderRatchetKeyPair() const;
  keys::ChainKey SenderChainKey() const;
  // A new sending chain with no held-back keys.
  void SetSenderChain(const ecc::ECKeyPair& sender_ratchet_key_pair,
                      const keys::ChainKey& chain_key);
  // Does nothing when there is no sending chain.
  void SetSenderChainKey(const keys::ChainKey& chain_key);

  // The pending prekey of an initiator.
  void SetUnacknowledgedPreKeyMessage(std::optional<std::uint32_t> pre_key_id,
                                      std::uint32_t signed_pre_key_id,
                                      const ecc::DjbECPublicKey& base_key);
  bool HasUnacknowledgedPreKeyMessage() const { return pending_pre_key_.has_value(); }
  // REQUIRES: HasUnacknowledgedPreKeyMessage(); empty values otherwise.
  record::UnackPreKeyMessageItems UnackPreKeyMessageItems() const;
  void ClearUnackPreKeyMessage() { pending_pre_key_.reset(); }

  friend bool operator==(const State&, const State&) = default;

 private:
  Chain* FindReceiverChain(const ecc::DjbECPublicKey& their_ratchet_key);

  std::optional<identity::Key> local_identity_public_;
  std::uint32_t local_registration_id_ = 0;
  bool needs_refresh_ = false;
  std::optional<record::PendingKeyExchange> pending_key_exchange_;
  std::optional<record::PendingPreKey> pending_pre_key_;
  std::uint32_t previous_counter_ = 0;
  std::vector<Chain> receiver_chains_;
  std::optional<identity::Key> remote_identity_public_;
  std::uint32_t remote_registration_id_ = 0;
  std::optional<keys::RootKey> root_key_;
  std::optional<ecc::DjbECPublicKey> sender_base_key_;
  std::optional<Chain> sender_chain_;
  int session_version_ = 0;
};

}  // namespace rw::signal::record

#endif  // RW_SIGNAL_STATE_RECORD_SESSION_STATE_H_
