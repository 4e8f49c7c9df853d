#ifndef RW_CLIENT_APPSTATE_KEYS_H_
#define RW_CLIENT_APPSTATE_KEYS_H_

#include <array>
#include <cstdint>

#include "common/bytes.h"

namespace rw::client::appstate {

using Key32 = std::array<std::uint8_t, 32>;
// A 32-byte record, snapshot or patch MAC.
using MAC = std::array<std::uint8_t, 32>;

// The five keys derived from one app-state sync key. The bytes are wiped when
// the value dies.
struct ExpandedAppStateKeys {
  Key32 index{};
  Key32 value_encryption{};
  Key32 value_mac{};
  Key32 snapshot_mac{};
  Key32 patch_mac{};

  ExpandedAppStateKeys() = default;
  ExpandedAppStateKeys(const ExpandedAppStateKeys&) = default;
  ExpandedAppStateKeys& operator=(const ExpandedAppStateKeys&) = default;
  ~ExpandedAppStateKeys();

  friend bool operator==(const ExpandedAppStateKeys&, const ExpandedAppStateKeys&) = default;
};

// HKDF-SHA256 of an app-state sync key's data (no salt, info "WhatsApp Mutation
// Keys") to 160 bytes, cut into index, value encryption, value MAC, snapshot MAC
// and patch MAC keys in that order. Any key data expands; it never fails.
ExpandedAppStateKeys ExpandAppStateKeys(ByteView key_data);

}  // namespace rw::client::appstate

#endif  // RW_CLIENT_APPSTATE_KEYS_H_
