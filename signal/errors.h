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

}  // namespace rw::signal

#endif  // RW_SIGNAL_ERRORS_H_
