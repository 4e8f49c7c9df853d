#ifndef RW_SIGNAL_SERIALIZE_SENDER_KEY_JSON_H_
#define RW_SIGNAL_SERIALIZE_SENDER_KEY_JSON_H_

#include "common/bytes.h"
#include "signal/groups/sender_key_record.h"

// The stored form of sender-key records, written like session records (no
// white space, keys in the order below, byte strings in standard Base64 with
// padding, absent values null, lists as arrays):
//
//   record: {"SenderKeyStates":[<state>...]}                      most recent first
//   state:  {"Keys":[{"Iteration":n,"IV":<16>,"CipherKey":<32>,"Seed":<32>}...],
//            "KeyID":n,"SenderChainKey":{"Iteration":n,"ChainKey":<32>},
//            "SigningKeyPrivate":<32>|null,"SigningKeyPublic":<33>}
//
// A state read back always has a private signing key: the first up to 32
// bytes of SigningKeyPrivate, zero-filled (all zero when null).
namespace rw::signal::serialize {

Bytes SerializeSenderKeyRecord(const groups::SenderKeyRecord& record);

// Reads a stored record; unknown keys are ignored, a missing or null
// SenderKeyStates is an empty record. Fails, changing nothing, with:
// - invalid JSON or a value of the wrong JSON type (kErrJsonType);
// - a signing public key that does not decode (kErrBadKeyType, kErrEmptyKey);
// - kErrIncompleteRecord for a state without SenderChainKey;
// - kErrBadKeyLength for a chain key, IV, cipher key or seed of the wrong size.
Result<groups::SenderKeyRecord> DeserializeSenderKeyRecord(ByteView serialized);

}  // namespace rw::signal::serialize

#endif  // RW_SIGNAL_SERIALIZE_SENDER_KEY_JSON_H_
