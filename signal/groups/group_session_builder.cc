/*
 * Sets up sender keys on both sides of a group. Create returns our current state as a distribution
 * message and makes a random state only if the record is empty, so repeated calls hand out the
 * same key. Process adds a state received from another sender unless it would rewind a chain
 * already known.
 */
#include "signal/groups/group_session_builder.h"

#include <openssl/rand.h>

#include "signal/groups/sender_key_record.h"
#include "signal/internal/openssl_util.h"

namespace rw::signal::groups {

namespace {

// RAND_bytes returns 1 only on success; after any other result the buffer must not be used as key
// material.
Error RandomBytes(std::uint8_t* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) {
    return Errorf("read random bytes: {}", internal::TakeOpenSSLError());
  }
  return {};
}

}  // namespace

Result<protocol::SenderKeyDistributionMessage> SessionBuilder::Create(
    Ctx ctx, const protocol::SenderKeyName& name) {
  Result<SenderKeyRecord> record = store_.LoadSenderKey(ctx, name);
  if (!record) return Unexpected(record.error());
  if (record->IsEmpty()) {
    // For example, the bytes 01 02 00 00 give 1 + 2 * 256 = 513 on any host.
    std::uint8_t id_bytes[4];
    if (Error err = RandomBytes(id_bytes, sizeof id_bytes)) return Unexpected(err);
    // The key ID is the four bytes read as a little-endian number.
    std::uint32_t key_id = std::uint32_t{id_bytes[0]} | std::uint32_t{id_bytes[1]} << 8 |
                           std::uint32_t{id_bytes[2]} << 16 | std::uint32_t{id_bytes[3]} << 24;
    KeyBytes chain_key{};
    if (Error err = RandomBytes(chain_key.data(), chain_key.size())) return Unexpected(err);
    Result<ecc::ECKeyPair> signing_key = ecc::GenerateKeyPair();
    if (!signing_key) return Unexpected(signing_key.error());
    record->SetState(SenderKeyState(key_id, SenderChainKey(0, chain_key), *signing_key));
    // The wipe has to follow the construction of the state, which reads these bytes.
    SecureWipe(chain_key.data(), chain_key.size());
    // Stored before the message is returned, so nobody receives a key that we failed to keep.
    if (Error err = store_.StoreSenderKey(ctx, name, *record)) return Unexpected(err);
  }
  // The record holds a state here: it was loaded with one or was given one above.
  const SenderKeyState& state = *record->CurrentState();
  return protocol::NewSenderKeyDistributionMessage(state.KeyID(), state.ChainKey().Iteration(),
                                                   state.ChainKey().ChainKey(),
                                                   state.SigningKey().PublicKey());
}

Error SessionBuilder::Process(Ctx ctx, const protocol::SenderKeyName& name,
                              const protocol::SenderKeyDistributionMessage& message) {
  Result<SenderKeyRecord> record = store_.LoadSenderKey(ctx, name);
  if (!record) return record.error();
  // Putting a rewound copy of a known chain in front would let every message
  // it already decrypted decrypt again, and would hide its held-back keys.
  if (const SenderKeyState* known = record->StateByID(message.ID())) {
    // A chain at 3 ignores a message at 0 or 3, but one at 5 goes on to be added in front.
    if (known->SigningKey().PublicKey() == message.SignatureKey() &&
        known->ChainKey().Iteration() >= message.Iteration()) {
      return {};
    }
  }
  record->AddState(SenderKeyState(
      message.ID(), SenderChainKey(message.Iteration(), message.ChainKey()), message.SignatureKey()));
  return store_.StoreSenderKey(ctx, name, *record);
}

}  // namespace rw::signal::groups
