/*
 * Computes the app-state MACs straight from expanded keys. Each call builds a PreparedKeys, which
 * hashes the pads of all four HMAC keys, and drops it on return. The index, content and snapshot
 * MACs then go to the internal functions, while the patch MAC is streamed here because its input
 * has one piece per mutation.
 */
#include "client/appstate/hash.h"

#include "client/appstate/internal/crypto.h"
#include "client/proto/server_sync.pb.h"

namespace rw::client::appstate {

MAC HashState::GenerateSnapshotMAC(std::string_view name, const ExpandedAppStateKeys& keys) const {
  return internal::SnapshotMAC(internal::PreparedKeys(keys), hash, version, name);
}

MAC GenerateIndexMAC(const ExpandedAppStateKeys& keys, ByteView index) {
  return internal::IndexMAC(internal::PreparedKeys(keys), index);
}

MAC GenerateContentMAC(Operation operation, ByteView content, ByteView key_id,
                       const ExpandedAppStateKeys& keys) {
  // The key id goes before the content here, the reverse of this signature; both are ByteView, so
  // a swap would still compile.
  return internal::ContentMAC(internal::PreparedKeys(keys), static_cast<int>(operation), key_id,
                              content);
}

MAC GeneratePatchMAC(const WAWebProtobufsServerSync::SyncdPatch& patch, std::string_view name,
                     const ExpandedAppStateKeys& keys, std::uint64_t version) {
  internal::PreparedKeys prepared(keys);
  // The stream refers to prepared.patch_mac until Finish, so `prepared` must stay a named local.
  internal::HmacSha256::Stream mac = prepared.patch_mac.Start();
  mac.Update(AsBytes(patch.snapshotmac()));
  for (const auto& mutation : patch.mutations()) {
    ByteView blob = AsBytes(mutation.record().value().blob());
    // A 100-byte blob gives bytes 68 to 99, a 20-byte blob all 20; the min keeps last() within the
    // blob.
    mac.Update(blob.last(std::min<std::size_t>(blob.size(), 32)));
  }
  mac.Update(internal::BigEndian64(version));
  mac.Update(AsBytes(name));
  return mac.Finish();
}

}  // namespace rw::client::appstate
