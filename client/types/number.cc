/*
 * Parses whole strings as decimal integers or booleans and returns failures as values that quote
 * the input. The signed parser strips one sign, hands the rest to the unsigned one and then
 * applies the signed limits; it rebuilds a failure so that the message quotes the text with its
 * sign.
 */
#include "client/types/number.h"

#include <limits>

#include "common/bytes.h"

namespace rw::client {

namespace {
Error NumberError(std::string_view text, const Error& cause) {
  return Errorf("parsing {}: {}", Quote(text), cause);
}
}  // namespace

Result<std::uint64_t> ParseUint64(std::string_view text) {
  if (text.empty()) return Unexpected(NumberError(text, kErrNumberSyntax));
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Unexpected(NumberError(text, kErrNumberSyntax));
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, since unsigned overflow wraps silently: with v at
    // 1844674407370955161 a digit 5 still fits, while a 6 lowers the limit to 1844674407370955160
    // and is out of range.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return Unexpected(NumberError(text, kErrNumberRange));
    }
    v = v * 10 + digit;
  }
  return v;
}

Result<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone "-" or a second sign, as in "+-5", fails here as a syntax error.
  auto magnitude = ParseUint64(digits);
  if (!magnitude.has_value()) {
    return Unexpected(NumberError(
        text, magnitude.error().Is(kErrNumberRange) ? kErrNumberRange : kErrNumberSyntax));
  }
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return Unexpected(NumberError(text, kErrNumberRange));
    // Negating while unsigned lets 2^63 become the int64 minimum without signed overflow.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMaxPositive) return Unexpected(NumberError(text, kErrNumberRange));
  return static_cast<std::int64_t>(*magnitude);
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Unexpected(NumberError(text, kErrNumberSyntax));
}

}  // namespace rw::client
