#ifndef RW_CLIENT_TYPES_NUMBER_H_
#define RW_CLIENT_TYPES_NUMBER_H_

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace rw::client {

inline const Error kErrNumberSyntax = Error::New("invalid syntax");
inline const Error kErrNumberRange = Error::New("value out of range");

// Strict decimal parsers for attribute and address text: an optional sign (the
// unsigned form takes none), digits only, no blanks. Failures wrap
// kErrNumberSyntax or kErrNumberRange as `parsing "<text>": <cause>`.
Result<std::int64_t> ParseInt64(std::string_view text);
Result<std::uint64_t> ParseUint64(std::string_view text);
// Accepts 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view text);

}  // namespace rw::client

#endif  // RW_CLIENT_TYPES_NUMBER_H_
