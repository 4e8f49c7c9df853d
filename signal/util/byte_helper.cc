/*
 * Cuts three owned pieces off the front of a byte view, checking all lengths before copying
 * anything.
 */
#include "signal/util/byte_helper.h"

#include "signal/errors.h"

namespace rw::signal::util {

Result<std::array<Bytes, 3>> SplitThree(ByteView input, int first_length, int second_length,
                                        int third_length) {
  // Signs are tested first: lengths 1, -1, 1 would add up to 1 in size_t and pass the size check.
  if (first_length < 0 || second_length < 0 || third_length < 0 ||
      input.size() < static_cast<std::size_t>(first_length) + second_length + third_length) {
    return Unexpected(Errorf("{}: {}", kErrInputTooSmall, AsString(input)));
  }
  auto at = input.begin();
  std::array<Bytes, 3> parts;
  for (auto [part, length] : {std::pair{0, first_length}, {1, second_length}, {2, third_length}}) {
    parts[part].assign(at, at + length);
    at += length;
  }
  return parts;
}

}  // namespace rw::signal::util
