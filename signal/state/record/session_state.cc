/*
 * Implements the chain bookkeeping of one session state. Every receiver chain operation except
 * AddReceiverChain first finds its chain through ReceiverChain, a linear search by the peer's
 * ratchet key, and treats a missing chain as nothing to do. Receiver chains and held-back keys are
 * both appended at the end and trimmed at the front, so the oldest go first. The sending chain and
 * the pending prekey are optional, and their getters return default values when unset.
 */
#include "signal/state/record/session_state.h"

#include <algorithm>

namespace rw::signal::record {

namespace {

bool SameKey(const ecc::DjbECPublicKey& a, const ecc::DjbECPublicKey& b) {
  return a.PublicKey() == b.PublicKey();
}

}  // namespace

std::pair<const Chain*, int> State::ReceiverChain(
    const ecc::DjbECPublicKey& their_ratchet_key) const {
  for (std::size_t i = 0; i < receiver_chains_.size(); ++i) {
    if (SameKey(receiver_chains_[i].sender_ratchet_key_pair.PublicKey(), their_ratchet_key)) {
      // The pointer goes into the vector, so it must not be kept across a call that adds or
      // replaces receiver chains.
      return {&receiver_chains_[i], static_cast<int>(i)};
    }
  }
  return {nullptr, -1};
}

Chain* State::FindReceiverChain(const ecc::DjbECPublicKey& their_ratchet_key) {
  // Reuses the const search. Casting const away is valid because this method runs on a State that
  // is not const.
  return const_cast<Chain*>(std::as_const(*this).ReceiverChain(their_ratchet_key).first);
}

std::optional<keys::ChainKey> State::ReceiverChainKey(
    const ecc::DjbECPublicKey& their_ratchet_key) const {
  const Chain* chain = ReceiverChain(their_ratchet_key).first;
  if (!chain) return std::nullopt;
  return chain->chain_key;
}

void State::SetReceiverChainKey(const ecc::DjbECPublicKey& their_ratchet_key,
                                const keys::ChainKey& chain_key) {
  if (Chain* chain = FindReceiverChain(their_ratchet_key)) chain->chain_key = chain_key;
}

void State::AddReceiverChain(const ecc::DjbECPublicKey& their_ratchet_key,
                             const keys::ChainKey& chain_key) {
  // There is no check for an existing chain with this key. Lookups return the first match, so a
  // second one would stay hidden behind it.
  receiver_chains_.push_back(Chain{ecc::ECKeyPair(their_ratchet_key, std::nullopt), chain_key, {}});
  if (receiver_chains_.size() > kMaxReceiverChains) {
    // Keeps the last five however long the list was. SetReceiverChains can leave more than the
    // limit: with eight stored, adding one makes nine and the first four go.
    receiver_chains_.erase(receiver_chains_.begin(),
                           receiver_chains_.end() - kMaxReceiverChains);
  }
}

bool State::HasMessageKeys(const ecc::DjbECPublicKey& their_ratchet_key,
                           std::uint32_t counter) const {
  const Chain* chain = ReceiverChain(their_ratchet_key).first;
  if (!chain) return false;
  return std::any_of(chain->message_keys.begin(), chain->message_keys.end(),
                     [&](const keys::MessageKeys& k) { return k.index == counter; });
}

std::optional<keys::MessageKeys> State::RemoveMessageKeys(
    const ecc::DjbECPublicKey& their_ratchet_key, std::uint32_t counter) {
  Chain* chain = FindReceiverChain(their_ratchet_key);
  if (!chain) return std::nullopt;
  auto it = std::find_if(chain->message_keys.begin(), chain->message_keys.end(),
                         [&](const keys::MessageKeys& k) { return k.index == counter; });
  if (it == chain->message_keys.end()) return std::nullopt;
  // Copied before the erase, which destroys the element the iterator points to.
  keys::MessageKeys found = *it;
  chain->message_keys.erase(it);
  return found;
}

void State::SetMessageKeys(const ecc::DjbECPublicKey& their_ratchet_key,
                           const keys::MessageKeys& message_keys) {
  Chain* chain = FindReceiverChain(their_ratchet_key);
  if (!chain) return;
  // Trimming loops because a chain read from storage may already hold more keys than the limit.
  chain->message_keys.push_back(message_keys);
  while (chain->message_keys.size() > kMaxMessageKeys) chain->message_keys.pop_front();
}

ecc::DjbECPublicKey State::SenderRatchetKey() const {
  return sender_chain_ ? sender_chain_->sender_ratchet_key_pair.PublicKey()
                       : ecc::DjbECPublicKey();
}

ecc::ECKeyPair State::SenderRatchetKeyPair() const {
  return sender_chain_ ? sender_chain_->sender_ratchet_key_pair : ecc::ECKeyPair();
}

keys::ChainKey State::SenderChainKey() const {
  return sender_chain_ ? sender_chain_->chain_key : keys::ChainKey();
}

void State::SetSenderChain(const ecc::ECKeyPair& sender_ratchet_key_pair,
                           const keys::ChainKey& chain_key) {
  // Replaces the whole chain, so the old ratchet key and anything held back with it are gone.
  sender_chain_ = Chain{sender_ratchet_key_pair, chain_key, {}};
}

void State::SetSenderChainKey(const keys::ChainKey& chain_key) {
  if (sender_chain_) sender_chain_->chain_key = chain_key;
}

void State::SetUnacknowledgedPreKeyMessage(std::optional<std::uint32_t> pre_key_id,
                                           std::uint32_t signed_pre_key_id,
                                           const ecc::DjbECPublicKey& base_key) {
  // Inside State the plain name PendingPreKey means the getter, so the type needs its namespace.
  pending_pre_key_ = record::PendingPreKey{pre_key_id, signed_pre_key_id, base_key};
}

record::UnackPreKeyMessageItems State::UnackPreKeyMessageItems() const {
  return pending_pre_key_ ? *pending_pre_key_ : record::UnackPreKeyMessageItems{};
}

}  // namespace rw::signal::record
