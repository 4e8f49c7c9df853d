#ifndef RW_SIGNAL_STATE_RECORD_CHAIN_H_
#define RW_SIGNAL_STATE_RECORD_CHAIN_H_

#include <cstdint>
#include <deque>
#include <optional>

#include "signal/ecc/djb_ec_key.h"
#include "signal/keys/chain_key.h"
#include "signal/keys/identity.h"
#include "signal/keys/message_keys.h"

namespace rw::signal::record {

// Held-back message keys per chain; beyond this the oldest are dropped.
inline constexpr std::size_t kMaxMessageKeys = 2000;
// Receiver chains per state; beyond this the oldest is dropped.
inline constexpr std::size_t kMaxReceiverChains = 5;
// Archived states per record; beyond this the oldest is dropped.
inline constexpr std::size_t kArchivedStatesMaxLength = 40;

// One ratchet chain. For a receiver chain the key pair holds only the peer's
// ratchet public key; for our sending chain it holds our private key too.
struct Chain {
  ecc::ECKeyPair sender_ratchet_key_pair;
  keys::ChainKey chain_key;
  // Keys of skipped messages, oldest first.
  std::deque<keys::MessageKeys> message_keys;

  friend bool operator==(const Chain&, const Chain&) = default;
};

// What an initiator repeats in every outgoing message until the peer answers.
struct PendingPreKey {
  // The peer's one-time prekey this session consumed; absent when none.
  std::optional<std::uint32_t> pre_key_id;
  std::uint32_t signed_pre_key_id = 0;
  // Our base public key.
  ecc::DjbECPublicKey base_key;

  friend bool operator==(const PendingPreKey&, const PendingPreKey&) = default;
};

// The three values a prekey message repeats; the same shape as PendingPreKey.
using UnackPreKeyMessageItems = PendingPreKey;

// A key exchange in progress. Nothing here creates one; a stored one is read and
// written back unchanged.
struct PendingKeyExchange {
  std::uint32_t sequence = 0;
  ecc::ECKeyPair local_base_key;
  ecc::ECKeyPair local_ratchet_key;
  ecc::ECKeyPair local_identity_key;

  friend bool operator==(const PendingKeyExchange&, const PendingKeyExchange&) = default;
};

}  // namespace rw::signal::record

#endif  // RW_SIGNAL_STATE_RECORD_CHAIN_H_
