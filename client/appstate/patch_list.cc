/*
 * Parses a collection node into a PatchList and fills in the blobs that the node only refers to.
 * The first ParsePatchList does no input or output: it lists the blobs in `downloads`, and the
 * caller hands each result to AddDownloadedBlob, which finds its place by the entry's `patch`
 * position. The positions index list.patches, so patches must not be inserted, removed or
 * reordered in between. The second ParsePatchList runs the same two steps with a function that
 * downloads at once.
 */
#include "client/appstate/patch_list.h"

#include <google/protobuf/arena.h>

#include <utility>

#include "client/appstate/errors.h"
#include "client/binary/attr_utility.h"

namespace rw::client::appstate {

namespace {

template <class Message>
bool Parse(Message& message, ByteView bytes) {
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

Result<ParsedPatchList> ParsePatchList(const binary::Node& collection) {
  ParsedPatchList out;
  binary::AttrUtility ag = collection.AttrGetter();
  out.list.name = ag.String("name");
  out.list.has_more_patches = ag.OptionalBool("has_more_patches");

  // The child walk answers the node itself when there is no "snapshot" child.
  const binary::Node& snapshot = collection.GetChildByTag("snapshot");
  if (const Bytes* raw = snapshot.ContentBytes(); snapshot.tag == "snapshot" && raw != nullptr) {
    ExternalBlobReference reference;
    if (!Parse(reference, *raw)) {
      return Unexpected(Errorf("failed to unmarshal snapshot: {}", kErrInvalidProtobuf));
    }
    // Copied here and moved on the next line, because the list and the download entry each keep a
    // reference.
    out.list.snapshot_reference = reference;
    out.downloads.push_back({PendingDownload::kSnapshot, std::move(reference)});
  }

  const binary::Node& patches = collection.GetChildByTag("patches");
  if (patches.tag == "patches") {
    const binary::Nodes& children = patches.GetChildren();
    out.list.patches.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      const binary::Node& child = children[i];
      const Bytes* raw = child.ContentBytes();
      if (child.tag != "patch" || raw == nullptr) continue;
      WAWebProtobufsServerSync::SyncdPatch& patch = out.list.patches.emplace_back();
      if (!Parse(patch, *raw)) {
        return Unexpected(Errorf("failed to unmarshal patch #{}: {}", i + 1, kErrInvalidProtobuf));
      }
      if (patch.has_externalmutations()) {
        // The position counts parsed patches, not children: with the children patch, other, patch,
        // the third child becomes list.patches[1], while a parse error in it would say #3.
        out.downloads.push_back({out.list.patches.size() - 1, patch.externalmutations()});
      }
    }
  }
  out.attr_err = ag.Error();
  return out;
}

Error AddDownloadedBlob(PatchList& list, const PendingDownload& download,
                        const Result<Bytes>& blob) {
  if (!blob.has_value()) return Errorf("failed to download external mutations: {}", blob.error());
  if (download.patch == PendingDownload::kSnapshot) {
    google::protobuf::ArenaOptions options;
    options.start_block_size = 16 << 10;
    options.max_block_size = 1 << 20;
    auto arena = std::make_shared<google::protobuf::Arena>(options);
    auto* snapshot =
        google::protobuf::Arena::CreateMessage<WAWebProtobufsServerSync::SyncdSnapshot>(
            arena.get());
    if (!Parse(*snapshot, *blob)) {
      return Errorf("failed to unmarshal mutation list: {}", kErrInvalidProtobuf);
    }
    // The aliasing constructor shares ownership of the arena but points at the message inside it,
    // so the last copy of this pointer to go frees the arena and the snapshot with it.
    list.snapshot = std::shared_ptr<const WAWebProtobufsServerSync::SyncdSnapshot>(arena, snapshot);
    list.snapshot_reference.reset();
    return {};
  }
  WAWebProtobufsServerSync::SyncdMutations mutations;
  if (!Parse(mutations, *blob)) {
    return Errorf("failed to unmarshal mutation list: {}", kErrInvalidProtobuf);
  }
  if (mutations.mutations_size() == 0) return kErrNoMutationsDownloaded;
  // Neither message is on an arena, so Swap exchanges the lists without copying records; what the
  // patch held before goes away with the local message.
  list.patches.at(download.patch).mutable_mutations()->Swap(mutations.mutable_mutations());
  return {};
}

Result<ParsedPatchList> ParsePatchList(const binary::Node& collection,
                                       const DownloadFunc& download) {
  Result<ParsedPatchList> parsed = ParsePatchList(collection);
  if (!parsed.has_value() || !download) return parsed;
  for (const PendingDownload& pending : parsed->downloads) {
    if (Error err = AddDownloadedBlob(parsed->list, pending, download(pending.reference))) {
      return Unexpected(err);
    }
  }
  parsed->downloads.clear();
  return parsed;
}

}  // namespace rw::client::appstate
