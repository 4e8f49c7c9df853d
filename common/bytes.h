#ifndef RW_COMMON_BYTES_H_
#define RW_COMMON_BYTES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace rw {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsString(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Lower-case hex, as %x prints bytes.
std::string HexEncode(ByteView data);
// Upper-case hex, as %X prints bytes.
std::string HexEncodeUpper(ByteView data);
// Accepts either case; an odd length or a non-hex digit is an error.
Result<Bytes> HexDecode(std::string_view text);

// Standard alphabet with '=' padding.
std::string Base64Encode(ByteView data);
// Strict: requires the padding and rejects any byte outside the alphabet.
Result<Bytes> Base64Decode(std::string_view text);
// URL-safe alphabet ('-', '_') without padding.
std::string Base64URLEncode(ByteView data);
Result<Bytes> Base64URLDecode(std::string_view text);

// Overwrites memory that held a secret in a way the optimiser keeps.
void SecureWipe(void* data, std::size_t size);

// Go-style %q: the text in double quotes, with backslash escapes for quotes,
// backslashes, control characters and bytes that are not valid UTF-8.
std::string Quote(std::string_view text);

}  // namespace rw

#endif  // RW_COMMON_BYTES_H_
