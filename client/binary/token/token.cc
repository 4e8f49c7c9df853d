/*
 * Finds the dictionary position of a string and reads double-byte tokens back by position. Lookups
 * share one hash table, filled from the token tables on first use and constant afterwards.
 * FindToken returns the full location, and the two IndexOf functions narrow it to one kind of
 * dictionary.
 */
#include "client/binary/token/token.h"

#include <cstring>
#include <vector>

namespace rw::client::binary::token {

namespace {

// An open-addressing table from token text to its location, built once. Every
// string the encoder writes (tags, keys, values, users, servers) is looked up
// here, so a probe is one hash over the text and usually one compare.
class ReverseIndex {
 public:
  ReverseIndex() {
    // Fresh slots have kind kNone, which marks them as free for both Insert and Find.
    slots_.resize(kCapacity);
    for (std::size_t i = 1; i < kSingleByteTokenCount; ++i) {
      Insert(kSingleByteTokens[i], {TokenLocation::Kind::kSingle, 0, static_cast<std::uint8_t>(i)});
    }
    for (std::size_t d = 0; d < kDoubleByteDictionaryCount; ++d) {
      for (std::size_t i = 0; i < kDoubleByteTokenCount; ++i) {
        Insert(kDoubleByteTokens[d][i], {TokenLocation::Kind::kDouble,
                                         static_cast<std::uint8_t>(d),
                                         static_cast<std::uint8_t>(i)});
      }
    }
  }

  TokenLocation Find(std::string_view text) const {
    // A text longer than the longest token cannot match, so it is turned away before hashing.
    if (text.empty() || text.size() > max_len_) return {};
    // The loop needs a free slot to end on a miss; 235 + 4 * 256 = 1259 entries in 4096 slots
    // leave plenty.
    for (std::size_t pos = Hash(text) & kMask;; pos = (pos + 1) & kMask) {
      const Slot& slot = slots_[pos];
      if (slot.loc.kind == TokenLocation::Kind::kNone) return {};
      if (slot.text.size() == text.size() &&
          std::memcmp(slot.text.data(), text.data(), text.size()) == 0) {
        return slot.loc;
      }
    }
  }

 private:
  // 1259 entries in 4096 slots keeps probe chains short.
  static constexpr std::size_t kCapacity = 4096;
  // Works as a remainder only while kCapacity is a power of two.
  static constexpr std::size_t kMask = kCapacity - 1;

  struct Slot {
    std::string_view text;
    TokenLocation loc;
  };

  // FNV-1a mixed with the length; the token texts are short.
  static std::size_t Hash(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ text.size();
    for (unsigned char c : text) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    // Only the low 12 bits choose the slot, so higher bits are folded into them.
    return static_cast<std::size_t>(h ^ (h >> 29));
  }

  // Does not look for duplicates: a repeated text would take a second slot, and Find would keep
  // returning the first.
  void Insert(std::string_view text, TokenLocation loc) {
    if (text.size() > max_len_) max_len_ = text.size();
    std::size_t pos = Hash(text) & kMask;
    while (slots_[pos].loc.kind != TokenLocation::Kind::kNone) pos = (pos + 1) & kMask;
    slots_[pos] = Slot{text, loc};
  }

  std::vector<Slot> slots_;
  std::size_t max_len_ = 0;
};

const ReverseIndex& Index() {
  // Built on the first call, and C++ makes that initialization thread-safe.
  static const ReverseIndex index;
  return index;
}

}  // namespace

TokenLocation FindToken(std::string_view text) { return Index().Find(text); }

std::optional<std::uint8_t> IndexOfSingleToken(std::string_view text) {
  TokenLocation loc = FindToken(text);
  if (loc.kind != TokenLocation::Kind::kSingle) return std::nullopt;
  return loc.index;
}

std::optional<DoubleByteTokenIndex> IndexOfDoubleByteToken(std::string_view text) {
  TokenLocation loc = FindToken(text);
  if (loc.kind != TokenLocation::Kind::kDouble) return std::nullopt;
  return DoubleByteTokenIndex{loc.dictionary, loc.index};
}

Result<std::string_view> GetDoubleToken(int dictionary, int index) {
  // The parameters are signed, so negative values are refused here as well. The dictionary is
  // checked before the index.
  if (dictionary < 0 || dictionary >= static_cast<int>(kDoubleByteDictionaryCount)) {
    return Unexpected(
        Error::New(fmt::format("index out of double byte token bounds {}-{}", dictionary, index)));
  }
  if (index < 0 || index >= static_cast<int>(kDoubleByteTokenCount)) {
    return Unexpected(Error::New(
        fmt::format("index out of double byte token index {} bounds {}", dictionary, index)));
  }
  return kDoubleByteTokens[dictionary][index];
}

}  // namespace rw::client::binary::token
