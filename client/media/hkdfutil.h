#ifndef RW_CLIENT_MEDIA_HKDFUTIL_H_
#define RW_CLIENT_MEDIA_HKDFUTIL_H_

#include <cstddef>

#include "common/bytes.h"

namespace rw::client::hkdfutil {

// HKDF-SHA256 (RFC 5869, extract then expand) of `key` with `salt` and `info`,
// `length` bytes long. An empty salt is the RFC's string of zeros.
//
// REQUIRES: 1 <= length <= 255. A failure to derive is a programming fault and
// throws std::logic_error ("failed to expand key: ...", "didn't read enough
// bytes (got %d, wanted %d)").
Bytes SHA256(ByteView key, ByteView salt, ByteView info, std::size_t length);

}  // namespace rw::client::hkdfutil

#endif  // RW_CLIENT_MEDIA_HKDFUTIL_H_
