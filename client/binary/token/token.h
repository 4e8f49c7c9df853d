#ifndef RW_CLIENT_BINARY_TOKEN_TOKEN_H_
#define RW_CLIENT_BINARY_TOKEN_TOKEN_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace rw::client::binary::token {

inline constexpr std::size_t kSingleByteTokenCount = 236;
inline constexpr std::size_t kDoubleByteDictionaryCount = 4;
inline constexpr std::size_t kDoubleByteTokenCount = 256;

// Index 0 is the empty string and never travels as a token: byte 0 means "no
// value" on the wire.
extern const std::array<std::string_view, kSingleByteTokenCount> kSingleByteTokens;
extern const std::array<std::array<std::string_view, kDoubleByteTokenCount>,
                        kDoubleByteDictionaryCount>
    kDoubleByteTokens;

// Position of a string in one of the double-byte dictionaries; travels as the
// two bytes (236 + dictionary, index).
struct DoubleByteTokenIndex {
  std::uint8_t dictionary = 0;
  std::uint8_t index = 0;
  friend bool operator==(const DoubleByteTokenIndex&, const DoubleByteTokenIndex&) = default;
};

// Where a string lives in the dictionaries, found with one hash probe. No string
// occurs twice across the five tables, so at most one of the two is set.
struct TokenLocation {
  enum class Kind : std::uint8_t { kNone, kSingle, kDouble };
  Kind kind = Kind::kNone;
  std::uint8_t dictionary = 0;  // kDouble only
  std::uint8_t index = 0;
};

// The single combined lookup the encoder uses on its hot path.
TokenLocation FindToken(std::string_view text);

// Index of `text` in the single-byte dictionary (1..235); nothing when absent.
// The empty string is never found.
std::optional<std::uint8_t> IndexOfSingleToken(std::string_view text);

// Position of `text` in the double-byte dictionaries; nothing when absent.
std::optional<DoubleByteTokenIndex> IndexOfDoubleByteToken(std::string_view text);

// Plain table read. REQUIRES: index < kSingleByteTokenCount.
inline std::string_view GetSingleToken(std::uint8_t index) { return kSingleByteTokens[index]; }

// The string at (dictionary, index). Fails with "index out of double byte token
// bounds %d-%d" when the dictionary is above 3 and with "index out of double byte
// token index %d bounds %d" when the index is outside the dictionary.
Result<std::string_view> GetDoubleToken(int dictionary, int index);

}  // namespace rw::client::binary::token

#endif  // RW_CLIENT_BINARY_TOKEN_TOKEN_H_
