#ifndef RW_CLIENT_APPSTATE_PROCESSOR_H_
#define RW_CLIENT_APPSTATE_PROCESSOR_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/appstate/hash.h"
#include "client/appstate/keys.h"
#include "client/appstate/patch_list.h"
#include "client/proto/syncd_snapshot_recovery.pb.h"
#include "client/store/device.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/log.h"
#include "common/result.h"

namespace WAWebProtobufsE2E {
class PeerDataOperationResult_SyncdSnapshotFatalRecoveryResponse;
}  // namespace WAWebProtobufsE2E

namespace rw::client::appstate {

namespace internal {
struct PreparedKeys;
}  // namespace internal

using SnapshotRecovery = WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery;

// What DecodePatches made of a patch list. On failure `err` is set and the
// mutations and state are those of the last fully processed patch (or snapshot):
// exactly what the store holds now.
struct DecodeResult {
  // The snapshot's first, then each patch's, in order.
  std::vector<Mutation> mutations;
  HashState state;
  // The first error; empty on success.
  Error err;
  // REMOVEs of fully processed patches whose index had no value MAC before
  // ("missing value MAC of previous SET operation for <index MAC hex>",
  // kErrMissingPreviousSetValueOperation). They do not stop decoding.
  std::vector<Error> warnings;
};

// Verifies and decrypts the server's app-state snapshots and patches of one
// device, keeps the collections' versions, LTHashes and record MACs in the
// device's AppStateStore, and caches expanded app-state keys (read from its
// AppStateSyncKeyStore).
//
// One per client, shared by all its app-state work: the key cache is guarded by
// a mutex, and everything else runs on the caller's thread, with the store
// calls that the device's stores allow there. Decoding is synchronous and
// waits for nothing but the store.
class Processor {
 public:
  // A null logger discards everything.
  // REQUIRES: the device's app_state_keys and app_state handles are set
  // whenever a method is called (they are read at each call, so SetStores may
  // replace them in between).
  Processor(std::shared_ptr<store::Device> device, std::shared_ptr<Logger> log);
  ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // The expanded keys of the sync key `key_id`, from the cache or the key store.
  // Errors: kErrKeyNotFound when the store has no such key; a store error as is.
  Result<ExpandedAppStateKeys> GetAppStateKey(Ctx ctx, ByteView key_id);

  // Decodes a snapshot (first, from `initial`: a snapshot replaces the content,
  // so pass the zero state when one is expected) and then each patch in order,
  // verifying every MAC and the LTHash when `validate_macs` is set. After each
  // snapshot or patch that passed, its version, hash and record MACs are
  // stored; a failure stops at once and leaves the store at the last fully
  // processed one.
  //
  // Errors (in `err`): "failed to update state hash: %w", "failed to verify
  // snapshot: failed to verify patch v%d: mismatching LTHash"
  // (kErrMismatchingLTHash), "failed to verify patch v%d: %w"
  // (kErrMismatchingLTHash, kErrMismatchingPatchMAC), "failed to decode snapshot
  // of v%d: %w", "failed to verify mutation #%d: %w" (kErrMismatchingContentMAC,
  // kErrMismatchingIndexMAC), "failed to decrypt mutation #%d: %w", "failed to
  // unmarshal mutation #%d: %w", "failed to unmarshal index of mutation #%d: %w",
  // "failed to get key %X to decode mutation: %w" and "failed to get key %X to
  // verify patch v%d MACs: %w" (kErrKeyNotFound when the key is missing), and the
  // store's errors wrapped as "failed to update app state version in the
  // database: %w", "failed to remove deleted mutation MACs from the database:
  // %w", "failed to insert added mutation MACs to the database: %w". A value
  // blob shorter than 32 bytes fails the hash update with kErrValueBlobTooShort;
  // an index MAC that is not 32 bytes fails as a mismatching one
  // (kErrMismatchingIndexMAC) even when MACs are not validated.
  DecodeResult DecodePatches(Ctx ctx, const PatchList& list, const HashState& initial,
                             bool validate_macs);

  // The key ids used by the list (the snapshot's, its records', each patch's)
  // that the key store does not have, each once, in that order. A store error is
  // logged and its id left out. Nothing missing: an empty list.
  std::vector<Bytes> GetMissingKeyIDs(Ctx ctx, const PatchList& list);

  // Stores a plaintext collection sent by the phone and returns its records as
  // SET mutations (not verified: the phone is trusted). The stored version of the
  // collection is replaced by the recovery's version, LTHash and record MACs.
  //
  // Errors: "invalid lthash length: %d" (kErrInvalidLTHashLength), "failed to get
  // key %x for mutation #%d: %w", "failed to unmarshal index for mutation #%d: %w",
  // "invalid value MAC length for mutation #%d: %d" (kErrInvalidValueMACLength;
  // checked before anything is stored), "failed to reset app state version in
  // database: %w", "failed to update app state version in the database: %w",
  // "failed to insert added mutation MACs to the database: %w".
  Result<std::vector<Mutation>> ProcessRecovery(Ctx ctx, const SnapshotRecovery& recovery);

 private:
  class Decoder;
  Result<std::shared_ptr<const internal::PreparedKeys>> GetPreparedKeys(Ctx ctx, ByteView key_id);

  std::shared_ptr<store::Device> device_;
  std::shared_ptr<Logger> log_;
  std::mutex key_cache_mutex_;
  // Unpadded standard Base64 of the key id -> its keys.
  std::map<std::string, std::shared_ptr<const internal::PreparedKeys>> key_cache_;
};

// The collection carried by the phone's fatal-snapshot recovery answer,
// gunzipped first when it says it is compressed.
//
// Errors: "failed to start decompressing: %w" (kErrInvalidGzipHeader), "failed to
// decompress: %w" (kErrUnexpectedEOF for a truncated stream), "failed to close
// decompress reader: %w", "failed to unmarshal recovery snapshot: %w"
// (kErrInvalidProtobuf).
Result<SnapshotRecovery> ParseRecovery(
    const WAWebProtobufsE2E::PeerDataOperationResult_SyncdSnapshotFatalRecoveryResponse& response);

}  // namespace rw::client::appstate

#endif  // RW_CLIENT_APPSTATE_PROCESSOR_H_
