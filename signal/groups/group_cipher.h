#ifndef RW_SIGNAL_GROUPS_GROUP_CIPHER_H_
#define RW_SIGNAL_GROUPS_GROUP_CIPHER_H_

#include "common/bytes.h"
#include "common/ctx.h"
#include "common/result.h"
#include "signal/protocol/sender_key_message.h"
#include "signal/protocol/signal_address.h"
#include "signal/state/store/sender_key_store.h"

namespace rw::signal::groups {

// Encrypts our group messages with our sender key, and decrypts one sender's
// group messages with theirs, for the sender-key record of `name` (group,
// sender). Holds a reference to the store, which must outlive it. One per
// operation; not thread-safe.
//
// The record is loaded, changed as a copy and stored back only on success:
// after any error the stored record is unchanged.
class GroupCipher {
 public:
  GroupCipher(protocol::SenderKeyName name, store::SenderKey& store)
      : name_(std::move(name)), store_(store) {}

  // Encrypts with the current state's chain, signs, and advances the chain.
  // Errors: kErrNoSenderKeyStates for an empty record, kErrNilSignature when
  // the state has no signing private key, the store's errors.
  Result<protocol::SenderKeyMessage> Encrypt(Ctx ctx, ByteView plaintext);

  // Verifies and decrypts, holding back the keys of skipped iterations.
  // Errors: kErrNoSenderKey ("no sender key for <sender> in <group>") for an
  // empty record; kErrNoSenderKeyStateForID ("... <id>");
  // kErrSenderKeyVerification; kErrOldCounter ("... (current: <i>, received:
  // <j>)") for a replay or a key no longer held back; kErrTooFarIntoFuture
  // beyond 2000 iterations ahead; DecryptCbc's errors; the store's errors.
  Result<Bytes> Decrypt(Ctx ctx, const protocol::SenderKeyMessage& message);

 private:
  protocol::SenderKeyName name_;
  store::SenderKey& store_;
};

}  // namespace rw::signal::groups

#endif  // RW_SIGNAL_GROUPS_GROUP_CIPHER_H_
