#ifndef RW_CLIENT_BINARY_DECODER_H_
#define RW_CLIENT_BINARY_DECODER_H_

#include <cstddef>

#include "client/binary/errors.h"
#include "client/binary/node.h"
#include "common/bytes.h"
#include "common/result.h"

namespace rw::client::binary {

// Deepest nesting of nodes (and of address values) the decoder accepts. Real
// stanzas stay far below it; it bounds the decoder's recursion.
inline constexpr int kMaxNodeDepth = 128;
// Largest inflated size of a compressed frame.
inline constexpr std::size_t kMaxUnpackedSize = 64 << 20;

// Strips the flag byte of a received frame and inflates the rest when bit 0x02
// is set (a zlib stream); other flag bits are ignored. Fails with
// kErrUnexpectedEOF for an empty frame, "failed to create zlib reader: ..." for
// a bad zlib header, "zlib: ..." or kErrUnexpectedEOF for a damaged stream, and
// kErrFrameTooLarge past kMaxUnpackedSize.
Result<Bytes> Unpack(ByteView frame);

// Decodes exactly one node from unpacked data. Running out of input fails with
// kErrEOF; bytes left after the node fail with "%d leftover bytes after decoding"
// (matches kErrLeftoverBytes; err.As<LeftoverBytes>() holds the node). Other
// failures name the position in the data.
Result<Node> Unmarshal(ByteView data);

// Unpack and Unmarshal in one step, without copying an uncompressed frame.
Result<Node> UnmarshalFrame(ByteView frame);

}  // namespace rw::client::binary

#endif  // RW_CLIENT_BINARY_DECODER_H_
