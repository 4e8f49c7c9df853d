#ifndef RW_CLIENT_BINARY_ERRORS_H_
#define RW_CLIENT_BINARY_ERRORS_H_

#include <cstddef>
#include <stdexcept>
#include <string>

#include "client/binary/node.h"
#include "common/error.h"

namespace rw::client::binary {

// Decoding errors. Every one of them aborts the whole frame.
inline const Error kErrEOF = Error::New("EOF");
inline const Error kErrUnexpectedEOF = Error::New("unexpected EOF");
inline const Error kErrInvalidNode = Error::New("invalid node");
inline const Error kErrInvalidJIDType = Error::New("invalid JID type");
inline const Error kErrInvalidToken = Error::New("invalid token with tag");
inline const Error kErrNonStringKey = Error::New("non-string key");
inline const Error kErrPackedOddWithoutData =
    Error::New("packed string has odd flag without data");
// Causes of errors whose text carries numbers ("readListSize with unknown tag 7
// at position 3", "unpackNibble with value 12"), for matching with Is.
inline const Error kErrInvalidListSize = Error::New("invalid list size tag");
inline const Error kErrInvalidPackedNibble = Error::New("invalid packed nibble");
// Nesting deeper than kMaxNodeDepth (nodes and nested address values).
inline const Error kErrTooDeep = Error::New("node nesting too deep");
// A compressed frame whose inflated size would pass kMaxUnpackedSize.
inline const Error kErrFrameTooLarge = Error::New("decompressed frame too large");
// Bytes left after the one node of a frame; the error carries a LeftoverBytes
// detail with the count and the decoded node.
inline const Error kErrLeftoverBytes = Error::New("leftover bytes after decoding");

struct LeftoverBytes : ErrorDetail {
  std::size_t count = 0;
  Node node;
  bool Matches(const Error& target) const override { return target == kErrLeftoverBytes; }
};

// "missing <tag> element in <in>": a required child of a stanza is absent.
// Matches nothing but itself.
struct ElementMissingError final : ErrorDetail {
  std::string tag;
  std::string in;
};
Error MakeElementMissingError(std::string tag, std::string in);

// Raised by the encoder for nodes that no code path may build (lengths that do
// not fit the wire form). A programming fault: never caused by network input.
class EncodeFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace rw::client::binary

#endif  // RW_CLIENT_BINARY_ERRORS_H_
