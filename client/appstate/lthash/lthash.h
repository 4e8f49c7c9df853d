#ifndef RW_CLIENT_APPSTATE_LTHASH_LTHASH_H_
#define RW_CLIENT_APPSTATE_LTHASH_LTHASH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace rw::client::appstate::lthash {

inline constexpr std::size_t kHashSize = 128;

// An LTHash state: 64 little-endian unsigned 16-bit words.
using Hash = std::array<std::uint8_t, kHashSize>;

// A lattice-based homomorphic hash of a set of items. Each item is expanded to
// 128 bytes by HKDF-SHA256 (no salt, the hash's info text) and added to the
// state word by word modulo 65536; removing an item subtracts the same words.
// The state therefore depends only on the multiset of items present, not on
// the order in which they came, so a collection's summary can be updated
// record by record.
//
// Stateless apart from the info text: const methods may be called from any
// thread. No method allocates.
class LTHash {
 public:
  explicit LTHash(std::string info) : info_(std::move(info)) {}

  // The 128-byte expansion of `item`.
  Hash Expand(ByteView item) const;

  void Add(Hash& state, ByteView item) const;
  void Subtract(Hash& state, ByteView item) const;

  // Subtracts every item of `subtract`, then adds every item of `add`. Items are
  // anything a ByteView can be made of (Bytes, std::array, spans).
  template <class SubtractRange, class AddRange>
  void SubtractThenAdd(Hash& state, const SubtractRange& subtract, const AddRange& add) const {
    for (const auto& item : subtract) Subtract(state, ByteView(item));
    for (const auto& item : add) Add(state, ByteView(item));
  }

  const std::string& Info() const { return info_; }

 private:
  std::string info_;
};

// The variant that summarises app-state collections ("WhatsApp Patch
// Integrity"); its items are the records' 32-byte value MACs.
const LTHash& WAPatchIntegrity();

}  // namespace rw::client::appstate::lthash

#endif  // RW_CLIENT_APPSTATE_LTHASH_LTHASH_H_
