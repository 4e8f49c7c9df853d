#ifndef RW_SIGNAL_UTIL_BYTE_HELPER_H_
#define RW_SIGNAL_UTIL_BYTE_HELPER_H_

#include <array>

#include "common/bytes.h"

namespace rw::signal::util {

// Splits the front of `input` into three fresh copies of the given lengths, in
// order; bytes after them are ignored. A negative length or an input shorter
// than the three lengths together fails with kErrInputTooSmall, printed as
// "Input too small: " followed by the input taken as text.
Result<std::array<Bytes, 3>> SplitThree(ByteView input, int first_length, int second_length,
                                        int third_length);

}  // namespace rw::signal::util

#endif  // RW_SIGNAL_UTIL_BYTE_HELPER_H_
