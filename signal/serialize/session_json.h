#ifndef RW_SIGNAL_SERIALIZE_SESSION_JSON_H_
#define RW_SIGNAL_SERIALIZE_SESSION_JSON_H_

#include "common/bytes.h"
#include "signal/state/record/session_record.h"
#include "signal/state/record/session_state.h"

// The stored form of session records: UTF-8 JSON without white space, keys in
// the order below, byte strings in standard Base64 with padding, absent values
// null, lists as arrays ([] when empty). Records written by any build of this
// library load in every later one.
//
//   record:  {"SessionState":<state>,"PreviousStates":[<state>...]}   most recent first
//   state:   {"LocalIdentityPublic":<33>,"LocalRegistrationID":n,"NeedsRefresh":b,
//             "PendingKeyExchange":<exchange>|null,"PendingPreKey":<pending>|null,
//             "PreviousCounter":n,"ReceiverChains":[<chain>...],"RemoteIdentityPublic":<33>,
//             "RemoteRegistrationID":n,"RootKey":<32>,"SenderBaseKey":<33>,
//             "SenderChain":<chain>,"SessionVersion":n}
//   chain:   {"SenderRatchetKeyPublic":<33>,"SenderRatchetKeyPrivate":<32>|null,
//             "ChainKey":{"Key":<32>,"Index":n},
//             "MessageKeys":[{"CipherKey":<32>,"MacKey":<32>,"IV":<16>,"Index":n}...]}
//   pending: {"PreKeyID":{"Value":n,"IsEmpty":b}|null,"SignedPreKeyID":n,"BaseKey":<33>}
//   exchange:{"Sequence":n,"LocalBaseKeyPublic":<32>,"LocalBaseKeyPrivate":<32>,
//             "LocalRatchetKeyPublic":<32>,"LocalRatchetKeyPrivate":<32>,
//             "LocalIdentityKeyPublic":<32>,"LocalIdentityKeyPrivate":<32>}
// <33> is a public key with its type byte, <32> bare key bytes.
namespace rw::signal::serialize {

Bytes SerializeSession(const record::Session& session);
Bytes SerializeState(const record::State& state);

// Reads a stored record; the result is not fresh. Unknown keys are ignored and
// a missing key leaves its field zero. Fails, changing nothing, with:
// - invalid JSON or a value of the wrong JSON type (kErrJsonType); logged as
//   "Error deserializing session: " and the error;
// - a public key that does not decode (kErrBadKeyType "bad key type <n>",
//   kErrEmptyKey), checked per state in the order local identity, remote
//   identity, sender base key, pending prekey base key, sending chain,
//   receiver chains;
// - kErrIncompleteRecord for a record without current state, a state without
//   sending chain or a chain without chain key;
// - kErrBadKeyLength for a root key, chain key or message key of the wrong size.
Result<record::Session> DeserializeSession(ByteView serialized);
Result<record::State> DeserializeState(ByteView serialized);

}  // namespace rw::signal::serialize

#endif  // RW_SIGNAL_SERIALIZE_SESSION_JSON_H_
