/*
 * Both directions load the record for name_, pick a state, derive a message key from its chain,
 * run AES-CBC, and store the record as the last step. Encrypt takes the current state and the key
 * at the chain's own position. Decrypt finds the state by the message's key ID and either walks
 * the chain forward or uses a held-back key.
 */
#include "signal/groups/group_cipher.h"

#include <vector>

#include "signal/cipher/cbc.h"
#include "signal/errors.h"
#include "signal/groups/sender_key_record.h"

namespace rw::signal::groups {

Result<protocol::SenderKeyMessage> GroupCipher::Encrypt(Ctx ctx, ByteView plaintext) {
  Result<SenderKeyRecord> record = store_.LoadSenderKey(ctx, name_);
  if (!record) return Unexpected(record.error());
  SenderKeyState* state = record->CurrentState();
  if (!state) return Unexpected(kErrNoSenderKeyStates);
  if (!state->SigningKey().PrivateKey()) return Unexpected(kErrNilSignature);

  SenderMessageKey key = state->ChainKey().MessageKey();
  Bytes ciphertext = cipher::EncryptCbc(key.iv, key.cipher_key, plaintext);
  protocol::SenderKeyMessage message = protocol::NewSenderKeyMessage(
      state->KeyID(), key.iteration, ciphertext, *state->SigningKey().PrivateKey());
  // The new position is stored before the message is handed out; otherwise a later Encrypt would
  // load the old one and reuse this key and IV.
  state->SetChainKey(state->ChainKey().Next());
  if (Error err = store_.StoreSenderKey(ctx, name_, *record)) return Unexpected(err);
  return message;
}

Result<Bytes> GroupCipher::Decrypt(Ctx ctx, const protocol::SenderKeyMessage& message) {
  Result<SenderKeyRecord> record = store_.LoadSenderKey(ctx, name_);
  if (!record) return Unexpected(record.error());
  if (record->IsEmpty()) {
    return Unexpected(
        Errorf("{} for {} in {}", kErrNoSenderKey, name_.Sender().String(), name_.GroupID()));
  }
  SenderKeyState* state = record->StateByID(message.KeyID());
  if (!state) return Unexpected(Errorf("{} {}", kErrNoSenderKeyStateForID, message.KeyID()));
  // Checked before the iteration is used, so an unverified counter cannot start a walk along the
  // chain.
  if (!message.VerifySignature(state->SigningKey().PublicKey())) {
    return Unexpected(kErrSenderKeyVerification);
  }

  // The message key, worked out before anything in the state changes.
  const SenderChainKey& chain = state->ChainKey();
  const std::uint32_t j = message.Iteration();
  SenderMessageKey key;
  std::vector<SenderChainKey> skipped;
  std::optional<SenderChainKey> next;
  if (j < chain.Iteration()) {
    const SenderMessageKey* held = state->FindMessageKey(j);
    if (!held) {
      return Unexpected(Errorf("{} (current: {}, received: {})", kErrOldCounter, chain.Iteration(), j));
    }
    key = *held;
  } else {
    // j is not below the chain here, so the unsigned difference cannot wrap. The limit also bounds
    // the loop and the reservation below.
    if (j - chain.Iteration() > kMaxMessageKeys) return Unexpected(kErrTooFarIntoFuture);
    SenderChainKey at = chain;
    skipped.reserve(j - chain.Iteration());
    // With the chain at 6 and j = 9, this collects 6, 7 and 8, takes the key of 9 and leaves next
    // at 10.
    while (at.Iteration() < j) {
      skipped.push_back(at);
      at = at.Next();
    }
    key = at.MessageKey();
    next = at.Next();
  }

  Result<Bytes> plaintext = cipher::DecryptCbc(key.iv, key.cipher_key, message.Ciphertext());
  if (!plaintext) return Unexpected(plaintext.error());

  if (next) {
    for (const SenderChainKey& k : skipped) state->AddMessageKey(k.MessageKey());
    state->SetChainKey(*next);
  } else {
    // A held-back key serves once; with it gone, a replay of j ends in kErrOldCounter.
    state->RemoveMessageKey(j);
  }
  if (Error err = store_.StoreSenderKey(ctx, name_, *record)) return Unexpected(err);
  return plaintext;
}

}  // namespace rw::signal::groups
