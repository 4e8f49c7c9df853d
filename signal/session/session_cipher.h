#ifndef RW_SIGNAL_SESSION_SESSION_CIPHER_H_
#define RW_SIGNAL_SESSION_SESSION_CIPHER_H_

#include "common/bytes.h"
#include "common/ctx.h"
#include "common/result.h"
#include "signal/keys/message_keys.h"
#include "signal/protocol/ciphertext_message.h"
#include "signal/protocol/prekey_signal_message.h"
#include "signal/protocol/signal_message.h"
#include "signal/session/session_builder.h"
#include "signal/state/record/session_record.h"

namespace rw::signal::session {

// A decrypted message and the keys that decrypted it.
struct Decrypted {
  Bytes plaintext;
  keys::MessageKeys message_keys;
};

// Encrypts for and decrypts from one remote device under the pairwise session,
// through the builder's stores and for the builder's address. One per
// operation; not thread-safe.
//
// Every operation loads the record, works on that copy and stores it back only
// when it succeeded: after any error the stored record is byte for byte what it
// was, and after a successful decryption only the state that decrypted has
// moved (to the front, when it was an archived one).
class Cipher {
 public:
  explicit Cipher(Builder builder) : builder_(std::move(builder)) {}

  // Encrypts with the current state's sending chain and advances it: a prekey
  // message while the state waits for the peer's first answer, else a normal
  // message. Errors: kErrUninitializedSession without sending chain,
  // kErrUntrustedIdentity, the stores' errors.
  Result<protocol::CiphertextMessage> Encrypt(Ctx ctx, ByteView plaintext);

  // Decrypts a normal message. Errors: kErrNoSessionForUser ("... <address>")
  // when no session is stored; DecryptWithRecord's errors;
  // kErrUntrustedIdentity; the stores' errors.
  Result<Decrypted> DecryptAndGetKey(Ctx ctx, const protocol::SignalMessage& message);

  // Decrypts a prekey message, building the session first when the message
  // starts a new one (Builder::Process), and removes the one-time prekey it
  // consumed once the record is stored. Errors: those of Process and of
  // DecryptWithRecord, the stores' errors.
  Result<Decrypted> DecryptMessageReturnKey(Ctx ctx, const protocol::PreKeySignalMessage& message);

  // Tries the current state, then each archived one, most recent first; an
  // archived state that decrypts is promoted to current. A state that fails is
  // left as it was. Errors: kErrOldCounter at once, from whichever state;
  // kErrNoValidSessions when no state decrypts.
  static Result<Decrypted> DecryptWithRecord(record::Session& record,
                                             const protocol::SignalMessage& message);

  // Decrypts with one state and, only on success, moves it on: a new receiver
  // chain and sending chain when the message's ratchet key is new, held-back
  // keys for skipped counters, the pending prekey cleared. Errors (`state`
  // unchanged): kErrUninitializedSession, kErrWrongMessageVersion; wrapped as
  // "failed to get or create chain key: ..." or "failed to get or create
  // message keys: ..." kErrOldCounter and kErrTooFarIntoFuture; wrapped as
  // "failed to verify ciphertext MAC: ..." kErrMismatchingMac; DecryptCbc's
  // errors.
  static Result<Decrypted> DecryptWithState(record::State& state,
                                            const protocol::SignalMessage& message);

 private:
  // Trust check, identity save and store of `record`, the common tail of every
  // operation.
  Error TrustAndStore(Ctx& ctx, const record::Session& record);

  Builder builder_;
};

}  // namespace rw::signal::session

#endif  // RW_SIGNAL_SESSION_SESSION_CIPHER_H_
