/*
 * Decodes the hex text of a root key into a fixed array and reports bad hex and a wrong length as
 * separate errors.
 */
#include "client/core/config.h"

#include <algorithm>

#include "common/bytes.h"

namespace rw::client {

Result<NoiseRootKey> ParseNoiseRootKey(std::string_view hex) {
  Result<Bytes> bytes = HexDecode(hex);
  if (!bytes) return Unexpected(Errorf("invalid noise root key: {}", bytes.error()));
  NoiseRootKey key;
  // The length counts decoded bytes: 62 digits give 31 and are refused.
  if (bytes->size() != key.size()) {
    return Unexpected(Errorf("invalid noise root key: got {} bytes, want {}", bytes->size(),
                             key.size()));
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace rw::client
