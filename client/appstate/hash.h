#ifndef RW_CLIENT_APPSTATE_HASH_H_
#define RW_CLIENT_APPSTATE_HASH_H_

#include <cstdint>
#include <string_view>

#include "client/appstate/keys.h"
#include "client/appstate/lthash/lthash.h"
#include "common/bytes.h"

namespace WAWebProtobufsServerSync {
class SyncdPatch;
}  // namespace WAWebProtobufsServerSync

namespace rw::client::appstate {

// SET = 0 and REMOVE = 1, as on the wire.
enum class Operation : std::uint8_t { kSet = 0, kRemove = 1 };

// One collection's version and the LTHash of its records. The state of a
// collection never synced is version 0 and 128 zero bytes (the default value).
struct HashState {
  std::uint64_t version = 0;
  lthash::Hash hash{};

  // HMAC-SHA256 with the snapshot MAC key over hash ‖ 8-byte big-endian version ‖
  // the collection name: what a snapshot's `mac` and a patch's `snapshotMAC`
  // must equal for this state.
  MAC GenerateSnapshotMAC(std::string_view name, const ExpandedAppStateKeys& keys) const;

  friend bool operator==(const HashState&, const HashState&) = default;
};

// HMAC-SHA256 with the index key over a record's plaintext index (its JSON
// bytes): what the record's index blob must equal.
MAC GenerateIndexMAC(const ExpandedAppStateKeys& keys, ByteView index);

// The value MAC of a record: the first 32 bytes of HMAC-SHA512 with the value
// MAC key over operation + 1 ‖ key id ‖ content ‖ 8-byte big-endian (key id
// length + 1), where content is the value blob without its last 32 bytes (IV ‖
// ciphertext).
MAC GenerateContentMAC(Operation operation, ByteView content, ByteView key_id,
                       const ExpandedAppStateKeys& keys);

// HMAC-SHA256 with the patch MAC key over the patch's snapshotMAC ‖ the value
// MAC (last 32 bytes of the value blob; the whole blob when shorter) of each
// mutation in order ‖ 8-byte big-endian `version` ‖ the collection name.
MAC GeneratePatchMAC(const WAWebProtobufsServerSync::SyncdPatch& patch, std::string_view name,
                     const ExpandedAppStateKeys& keys, std::uint64_t version);

}  // namespace rw::client::appstate

#endif  // RW_CLIENT_APPSTATE_HASH_H_
