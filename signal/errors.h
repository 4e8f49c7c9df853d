#ifndef RW_SIGNAL_ERRORS_H_
#define RW_SIGNAL_ERRORS_H_

#include "common/error.h"

// The Signal library's own fixed errors. Callers match them with Error::Is, also
// through wrapping; the texts are fixed, capitals included, because logs and
// the host's error strings carry them.
namespace rw::signal {

// A serialised public key whose type byte is not 5; printed with the byte's
// decimal value after a blank ("bad key type 6").
inline const Error kErrBadKeyType = Error::New("bad key type");
// A public key to decode from no bytes at all.
inline const Error kErrEmptyKey = Error::New("no key bytes to decode");
// Bytes too short for what is asked of them; printed as "Input too small: "
// followed by the input taken as text.
inline const Error kErrInputTooSmall = Error::New("Input too small");

// A stored session record that lacks a part every written record has (the
// current state, a sending chain, a chain key).
inline const Error kErrIncompleteRecord = Error::New("incomplete session record");
// A stored secret or message key whose length is not the one its type fixes.
inline const Error kErrBadKeyLength = Error::New("bad key length");

// ---- session building ----

// The identity store does not trust the peer's identity key for its address.
inline const Error kErrUntrustedIdentity = Error::New("untrusted identity");
// A bundle without signed prekey, or (with " with ID <n>") a prekey message
// naming a signed prekey we do not have.
inline const Error kErrNoSignedPreKey = Error::New("no signed prekey found in bundle");
// The bundle's signed prekey is not signed by the bundle's identity key.
inline const Error kErrInvalidSignature = Error::New("invalid signature on device key");
// A prekey message naming a one-time prekey we do not have (" with ID <n>").
inline const Error kErrNoOneTimePreKey = Error::New("prekey store didn't return one-time key");

// ---- session cipher ----

// A state without sending chain.
inline const Error kErrUninitializedSession = Error::New("uninitialized session");
// The message's version differs from the state's session version.
inline const Error kErrWrongMessageVersion = Error::New("wrong message version");
// A replayed message, or one older than every held-back key. Printed with the
// chain's position and the message's counter after it.
inline const Error kErrOldCounter = Error::New("received message with old counter");
// A counter more than 2000 ahead of its chain.
inline const Error kErrTooFarIntoFuture =
    Error::New("message index is over 2000 messages into the future");
// The 8-byte MAC of a normal message does not match.
inline const Error kErrMismatchingMac = Error::New("mismatching MAC in signal message");
// Neither the current nor any archived state decrypted the message.
inline const Error kErrNoValidSessions = Error::New("no valid sessions");
// A normal message from an address we have no session with; the address text
// follows after a blank.
inline const Error kErrNoSessionForUser = Error::New("no session found for user");

// ---- wire messages ----

// Version 0 or 1; followed by the version and the message kind in brackets.
inline const Error kErrTooOldMessageVersion = Error::New("too old message version");
// Version 4 or above; followed by the version and the message kind.
inline const Error kErrUnknownMessageVersion = Error::New("unknown message version");
// A required field is missing; followed by the message kind.
inline const Error kErrIncompleteMessage = Error::New("incomplete message");
inline const Error kErrPreKeyMessageTooShort = Error::New("serialized prekey message is too short");
inline const Error kErrDistributionMessageTooShort =
    Error::New("serialized sender key distribution message is too short");
// The body of a wire message is not a well-formed protobuf message of its kind.
inline const Error kErrInvalidProtobuf = Error::New("invalid protobuf message");

// ---- AES-256-CBC ----

// Printed with the ciphertext length and 16 ("... size: 5 / 16").
inline const Error kErrCiphertextTooShort = Error::New("ciphertext is shorter then block size");
// Printed with the pad count and the plaintext length.
inline const Error kErrPaddingTooLarge = Error::New("padding is greater then the length");
// A ciphertext of at least one block whose length is not a multiple of 16.
inline const Error kErrCiphertextNotBlocks =
    Error::New("ciphertext is not a whole number of blocks");

// ---- group sender keys ----

inline const Error kErrNoSenderKeyStates = Error::New("no sender key states in record");
// No record for (group, sender); printed as "no sender key for <sender> in <group>".
inline const Error kErrNoSenderKey = Error::New("no sender key");
// Printed with the key ID after a blank.
inline const Error kErrNoSenderKeyStateForID = Error::New("no sender key state for key ID");
inline const Error kErrSenderKeyVerification =
    Error::New("sender key state failed verification with given public key");
// Our own state has no signing private key.
inline const Error kErrNilSignature =
    Error::New("Signature is nil. Unable to sign new senderkey message.");

}  // namespace rw::signal

#endif  // RW_SIGNAL_ERRORS_H_
