#ifndef RW_TESTING_FAKESERVICE_APPSTATE_BUILDER_H_
#define RW_TESTING_FAKESERVICE_APPSTATE_BUILDER_H_

// The server side of app-state collections, built straight from OpenSSL's
// primitives (its HKDF, HMAC and AES-CBC) and written apart from the client's
// decoder, so that a misreading of the format cannot pass on both sides. The
// simulated service, the client's tests, the fuzz seeds and the benchmark make
// their snapshots, patches and recoveries here.
//
// Plain values; not thread-safe.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/proto/server_sync.pb.h"
#include "client/proto/sync_action.pb.h"
#include "client/proto/syncd_snapshot_recovery.pb.h"
#include "common/bytes.h"
#include "common/result.h"

namespace rw::fakeservice {

using AppStateHash = std::array<std::uint8_t, 128>;

// An app-state sync key as the phone shares it: its id and its key data.
struct AppStateKey {
  Bytes id;
  Bytes data;
};

// A key with the five keys HKDF-SHA256(data, no salt, "WhatsApp Mutation Keys",
// 160) is cut into.
struct AppStateKeyMaterial {
  Bytes id;
  Bytes index;
  Bytes value_encryption;
  Bytes value_mac;
  Bytes snapshot_mac;
  Bytes patch_mac;
};
AppStateKeyMaterial ExpandAppStateKey(const AppStateKey& key);

// HMAC-SHA256(index key, index bytes).
Bytes AppStateIndexMAC(const AppStateKeyMaterial& keys, ByteView index);
// HMAC-SHA512(value MAC key, operation + 1 ‖ key id ‖ IV ‖ ciphertext ‖
// BE64(key id length + 1)), first 32 bytes. `remove` selects operation 1.
Bytes AppStateValueMAC(const AppStateKeyMaterial& keys, bool remove, ByteView content);
// HMAC-SHA256(snapshot MAC key, hash ‖ BE64(version) ‖ name).
Bytes AppStateSnapshotMAC(const AppStateKeyMaterial& keys, ByteView hash, std::uint64_t version,
                          std::string_view name);
// HMAC-SHA256(patch MAC key, snapshot MAC ‖ value MACs ‖ BE64(version) ‖ name).
Bytes AppStatePatchMAC(const AppStateKeyMaterial& keys, ByteView snapshot_mac,
                       std::span<const Bytes> value_macs, std::uint64_t version,
                       std::string_view name);
// The LTHash ("WhatsApp Patch Integrity") update with one 32-byte item: its
// HKDF-SHA256 expansion to 128 bytes added to (or subtracted from) the state as
// 64 little-endian 16-bit words.
void AppStateLTHashAdd(AppStateHash& hash, ByteView item);
void AppStateLTHashSubtract(AppStateHash& hash, ByteView item);
// A JSON array of the strings.
std::string AppStateIndexJSON(std::span<const std::string> index);

// One record of a patch or of the collection's content, and the faults to put
// into it. A fault changes the bytes as sent, and the LTHash, snapshot MAC and
// patch MAC are computed over those bytes, so only the check aimed at fails.
struct AppStateRecordSpec {
  bool remove = false;
  std::vector<std::string> index;
  WAWebProtobufSyncAction::SyncActionValue value;
  std::int32_t version = 2;
  // Encrypted and MACed with this key instead of the collection's.
  std::optional<AppStateKey> key;

  // Faults.
  std::optional<Bytes> raw_index;        // index bytes instead of the JSON of `index`
  std::optional<Bytes> plaintext;        // encrypted instead of the SyncActionData
  std::optional<std::uint8_t> pad_byte;  // one padding block of this byte instead of PKCS#7
  bool wrong_value_mac = false;          // the value MAC has one bit flipped
  bool wrong_index_mac = false;          // the index blob has one bit flipped
  std::optional<Bytes> value_blob;       // the whole value blob as given
};

// Faults of a whole patch.
struct AppStatePatchFaults {
  bool wrong_snapshot_mac = false;  // the patch's snapshotMAC has one bit flipped
  bool wrong_patch_mac = false;     // the patchMAC has one bit flipped
  std::optional<AppStateKey> key;   // the patch's MACs under this key instead
};

// One collection as the server keeps it: its version, LTHash and records.
class AppStateCollection {
 public:
  AppStateCollection(std::string name, AppStateKey key);

  const std::string& Name() const { return name_; }
  std::uint64_t Version() const { return version_; }
  const AppStateHash& Hash() const { return hash_; }
  const AppStateKey& Key() const { return key_; }
  // The value MAC stored for an index (of the collection's key); nullopt when the
  // index holds nothing.
  std::optional<Bytes> ValueMAC(std::span<const std::string> index) const;

  // Applies `records` in order as the next patch (version + 1) and returns it.
  WAWebProtobufsServerSync::SyncdPatch Patch(std::span<const AppStateRecordSpec> records,
                                             const AppStatePatchFaults& faults = {});
  // The content at the current version. `wrong_mac` flips one bit of its MAC.
  WAWebProtobufsServerSync::SyncdSnapshot Snapshot(bool wrong_mac = false) const;
  // The content at the current version in plain text, as the phone sends it.
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery Recovery() const;

 private:
  struct Stored {
    WAWebProtobufsServerSync::SyncdRecord record;
    WAWebProtobufSyncAction::SyncActionData data;
    Bytes key_id;
    Bytes value_mac;
  };
  WAWebProtobufsServerSync::SyncdRecord Encrypt(const AppStateRecordSpec& spec,
                                                WAWebProtobufSyncAction::SyncActionData& data,
                                                Bytes& value_mac);

  std::string name_;
  AppStateKey key_;
  std::uint64_t version_ = 0;
  AppStateHash hash_{};
  std::map<Bytes, Stored> records_;  // by index MAC
  std::uint64_t iv_counter_ = 0;
};

// The media host's part: blobs kept under the references that point to them.
class AppStateBlobs {
 public:
  WAWebProtobufsServerSync::ExternalBlobReference Put(Bytes blob);
  // The blob of a reference made by Put; an error for any other.
  Result<Bytes> Get(const WAWebProtobufsServerSync::ExternalBlobReference& reference) const;

 private:
  std::map<std::string, Bytes> blobs_;  // by direct path
};

}  // namespace rw::fakeservice

#endif  // RW_TESTING_FAKESERVICE_APPSTATE_BUILDER_H_
