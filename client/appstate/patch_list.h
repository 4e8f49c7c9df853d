#ifndef RW_CLIENT_APPSTATE_PATCH_LIST_H_
#define RW_CLIENT_APPSTATE_PATCH_LIST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/appstate/hash.h"
#include "client/binary/node.h"
#include "client/proto/server_sync.pb.h"
#include "client/proto/sync_action.pb.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client::appstate {

using ExternalBlobReference = WAWebProtobufsServerSync::ExternalBlobReference;

// One decoded record of a snapshot, patch or recovery.
struct Mutation {
  Bytes key_id;
  Operation operation = Operation::kSet;
  WAWebProtobufSyncAction::SyncActionValue action;  // the decrypted action
  std::int32_t version = 0;                         // from the decrypted data
  std::vector<std::string> index;                   // the decoded JSON index
  MAC index_mac{};                                  // held inline: a snapshot has
  MAC value_mac{};                                  // tens of thousands of mutations
  std::uint64_t patch_version = 0;                  // of the patch or snapshot that carried it
};

// What the server sent for one collection: a snapshot (all records at one
// version) and/or patches in order.
struct PatchList {
  std::string name;
  bool has_more_patches = false;
  std::vector<WAWebProtobufsServerSync::SyncdPatch> patches;
  // Null when there is none. Shared and immutable: a downloaded snapshot is
  // parsed on a protobuf arena of its own (it can hold tens of thousands of
  // records, whose one-by-one allocation and release would cost more than their
  // MACs), which this pointer keeps alive.
  std::shared_ptr<const WAWebProtobufsServerSync::SyncdSnapshot> snapshot;
  // The snapshot's blob while it has not been downloaded (see ParsePatchList);
  // cleared once `snapshot` is set from it.
  std::optional<ExternalBlobReference> snapshot_reference;
};

// One external blob a collection node refers to: the snapshot, or the
// mutations of one patch.
struct PendingDownload {
  static constexpr std::size_t kSnapshot = std::numeric_limits<std::size_t>::max();
  // Position in PatchList::patches, or kSnapshot.
  std::size_t patch = kSnapshot;
  ExternalBlobReference reference;
};

// A parsed collection node.
struct ParsedPatchList {
  PatchList list;
  // The blobs still to download, in the order to fetch them (the snapshot
  // first, then the patches in order).
  std::vector<PendingDownload> downloads;
  // Problems with the node's attributes ("name" missing, "has_more_patches" not
  // a bool): one error carrying a binary::ErrorList. The list is complete
  // regardless; callers treat it as a failed parse. Empty when all was well.
  Error attr_err;
};

// Reads a collection node, without downloading anything:
//
//   <collection name="regular" has_more_patches="true">
//     <snapshot>ExternalBlobReference</snapshot>
//     <patches><patch>SyncdPatch</patch>…</patches>
//   </collection>
//
// "name" is required and "has_more_patches" optional. The snapshot counts only
// when the "snapshot" child holds bytes; it goes to `downloads` and
// `list.snapshot_reference`. Every "patch" child of "patches" holding bytes is
// parsed in order (children are numbered from 1 over all of them); a patch with
// externalMutations goes to `downloads`. A node with neither child gives an
// empty list.
//
// Errors: "failed to unmarshal snapshot: %w", "failed to unmarshal patch #%d: %w"
// (kErrInvalidProtobuf).
Result<ParsedPatchList> ParsePatchList(const binary::Node& collection);

// Puts one downloaded blob in place: the snapshot becomes `list.snapshot`, a
// patch's mutations are replaced by the blob's. `blob` is the download's
// outcome; a failed download is passed in as is.
//
// Errors: "failed to download external mutations: %w" (the download's error),
// "failed to unmarshal mutation list: %w" (kErrInvalidProtobuf), and for a patch
// kErrNoMutationsDownloaded when the blob holds no mutation.
// REQUIRES: `download` came from ParsePatchList for this list.
Error AddDownloadedBlob(PatchList& list, const PendingDownload& download,
                        const Result<Bytes>& blob);

// Fetches an external blob (app-state media type) and returns its decrypted
// bytes.
using DownloadFunc = std::function<Result<Bytes>(const ExternalBlobReference&)>;

// Both steps with a synchronous download: ParsePatchList, then each pending
// blob through `download` and AddDownloadedBlob, stopping at the first error.
// On success `downloads` is empty. With an empty `download` nothing is
// downloaded and the pending blobs stay in `downloads`.
Result<ParsedPatchList> ParsePatchList(const binary::Node& collection,
                                       const DownloadFunc& download);

}  // namespace rw::client::appstate

#endif  // RW_CLIENT_APPSTATE_PATCH_LIST_H_
