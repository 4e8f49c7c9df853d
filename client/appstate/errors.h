#ifndef RW_CLIENT_APPSTATE_ERRORS_H_
#define RW_CLIENT_APPSTATE_ERRORS_H_

#include "common/error.h"

// The fixed errors of app-state decoding, matched with Error::Is through every
// wrap ("failed to verify patch v5: mismatching LTHash").
namespace rw::client::appstate {

// No app-state sync key with the id exists; the phone must be asked for it.
inline const Error kErrKeyNotFound = Error::New("didn't find app state key");
// A REMOVE whose index has no value MAC in the patch before it nor in the store;
// a warning only ("<this> for <index MAC hex>").
inline const Error kErrMissingPreviousSetValueOperation =
    Error::New("missing value MAC of previous SET operation");
inline const Error kErrMismatchingContentMAC = Error::New("mismatching content MAC");
inline const Error kErrMismatchingIndexMAC = Error::New("mismatching index MAC");
inline const Error kErrMismatchingLTHash = Error::New("mismatching LTHash");
inline const Error kErrMismatchingPatchMAC = Error::New("mismatching patch MAC");
// A patch's external mutations blob held no mutation.
inline const Error kErrNoMutationsDownloaded = Error::New("didn't get any mutations from download");
// A recovery whose collection LTHash is not 128 bytes ("invalid lthash length: 127").
inline const Error kErrInvalidLTHashLength = Error::New("invalid lthash length");
// A recovery record whose value MAC is not 32 bytes ("invalid value MAC length for
// mutation #2: 31").
inline const Error kErrInvalidValueMACLength = Error::New("invalid value MAC length");
// Bytes that do not parse as the expected protobuf message.
inline const Error kErrInvalidProtobuf = Error::New("proto: cannot parse invalid wire-format data");
// A value blob too short to hold its 32-byte value MAC ("mutation #3: value blob is
// shorter than its MAC (20 bytes)").
inline const Error kErrValueBlobTooShort = Error::New("value blob is shorter than its MAC");
// A record index that is not a JSON array of strings.
inline const Error kErrInvalidIndex = Error::New("index is not a JSON array of strings");

// Value decryption (AES-256-CBC, PKCS#7), with the texts of the client's other CBC
// helper.
inline const Error kErrNotBlockMultiple = Error::New("ciphertext isn't a multiple of block size");
inline const Error kErrPaddingTooLong = Error::New("padding is greater then the length");
inline const Error kErrInvalidPadding = Error::New("invalid padding");
inline const Error kErrInvalidIV = Error::New("invalid AES-256 key or IV length");

// Gzip of a snapshot recovery.
inline const Error kErrInvalidGzipHeader = Error::New("gzip: invalid header");
inline const Error kErrUnexpectedEOF = Error::New("unexpected EOF");

}  // namespace rw::client::appstate

#endif  // RW_CLIENT_APPSTATE_ERRORS_H_
