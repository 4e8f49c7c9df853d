// Seeds of session_record_fuzz: stored session records as the store holds
// them, written by the record's own serialiser. Random bytes almost never get
// past the record's JSON shape and its key checks; these cover every optional
// part once (pending prekey with and without an ID, pending key exchange,
// receiver chains with held-back keys, archived states) so that mutations start
// from records that load.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/seed_writer.h"
#include "signal/ecc/djb_ec_key.h"
#include "signal/state/record/session_record.h"

namespace {

using namespace rw::signal;
using record::Session;
using record::State;

ecc::KeyBytes Filled(std::uint8_t b) {
  ecc::KeyBytes k{};
  k.fill(b);
  return k;
}

ecc::DjbECPublicKey Pub(std::uint8_t b) { return ecc::DjbECPublicKey(Filled(b)); }

keys::MessageKeys MessageKeysAt(std::uint32_t index) {
  keys::MessageKeys m;
  m.cipher_key.fill(0xC0);
  m.mac_key.fill(0xAC);
  m.iv.fill(0x1F);
  m.index = index;
  return m;
}

// The least a record needs to load: both identities, a root key, a sender base
// key and a sending chain (here without its private key).
State MinimalState(std::uint8_t tag) {
  State s;
  s.SetLocalIdentityPublic(identity::Key(Pub(1)));
  s.SetRemoteIdentityPublic(identity::Key(Pub(2)));
  s.SetRootKey(keys::RootKey(Filled(3)));
  s.SetSenderBaseKey(Pub(tag));
  s.SetSenderChain(ecc::ECKeyPair(Pub(5), std::nullopt), keys::ChainKey(Filled(7), 0));
  s.SetSessionVersion(record::kCurrentSessionVersion);
  return s;
}

// A state as a session builder and a few exchanged messages leave it.
State FilledState(std::uint8_t tag) {
  State s = MinimalState(tag);
  s.SetLocalRegistrationID(1234);
  s.SetRemoteRegistrationID(4321);
  s.SetPreviousCounter(7);
  s.SetSenderChain(ecc::ECKeyPair(Pub(5), ecc::DjbECPrivateKey(Filled(6))),
                   keys::ChainKey(Filled(7), 9));
  s.AddReceiverChain(Pub(8), keys::ChainKey(Filled(9), 3));
  s.SetMessageKeys(Pub(8), MessageKeysAt(0));
  s.SetMessageKeys(Pub(8), MessageKeysAt(2));
  return s;
}

void Write(rw::fuzz::SeedWriter& out, std::string_view name, const State& current,
           std::vector<State> previous = {}) {
  out.Write(name, Session::FromStored(current, std::move(previous)).Serialize());
}

void WriteSeeds(rw::fuzz::SeedWriter& out) {
  Write(out, "minimal", MinimalState(4));
  Write(out, "filled", FilledState(4));

  State initiator = FilledState(10);
  initiator.SetUnacknowledgedPreKeyMessage(17, 1, Pub(10));
  Write(out, "pending-prekey", initiator);

  State no_prekey_id = FilledState(11);
  no_prekey_id.SetUnacknowledgedPreKeyMessage(std::nullopt, 2, Pub(11));
  Write(out, "pending-signed-prekey-only", no_prekey_id);

  State exchange_state = FilledState(12);
  record::PendingKeyExchange exchange;
  exchange.sequence = 5;
  exchange.local_base_key = ecc::ECKeyPair(Pub(20), ecc::DjbECPrivateKey(Filled(21)));
  exchange.local_ratchet_key = ecc::ECKeyPair(Pub(22), ecc::DjbECPrivateKey(Filled(23)));
  exchange.local_identity_key = ecc::ECKeyPair(Pub(24), ecc::DjbECPrivateKey(Filled(25)));
  exchange_state.SetPendingKeyExchange(exchange);
  exchange_state.SetNeedsRefresh(true);
  Write(out, "pending-key-exchange", exchange_state);

  // As many receiver chains as a state keeps, several with held-back keys.
  State chains = FilledState(13);
  for (std::uint8_t i = 30; i < 30 + record::kMaxReceiverChains; ++i) {
    chains.AddReceiverChain(Pub(i), keys::ChainKey(Filled(i), i));
    if (i % 2 == 0) chains.SetMessageKeys(Pub(i), MessageKeysAt(i));
  }
  Write(out, "receiver-chains", chains);

  // Numbers at their limits.
  State limits = FilledState(14);
  limits.SetLocalRegistrationID(0xFFFFFFFF);
  limits.SetRemoteRegistrationID(0xFFFFFFFF);
  limits.SetPreviousCounter(0xFFFFFFFF);
  limits.SetSenderChainKey(keys::ChainKey(Filled(7), 0xFFFFFFFF));
  limits.SetSessionVersion(2);
  limits.SetUnacknowledgedPreKeyMessage(0, 0, Pub(14));  // 0 is a value, not absence
  Write(out, "limits", limits);

  // A current state with archived ones, most recent first.
  Write(out, "archived", FilledState(15), {FilledState(16), initiator, MinimalState(17)});
}

}  // namespace

int main(int argc, char** argv) { return rw::fuzz::SeedMain(argc, argv, WriteSeeds); }
