// Seeds of appstate_patches_fuzz: collections built by the simulated service's
// app-state builder under the target's fixed key, so that their MACs verify and
// mutation reaches every step of decoding: a snapshot with patches, a patch
// whose mutations are an external blob, a REMOVE of an index never set, records
// and patches under a key the store lacks, damaged MACs and padding, and
// snapshot recoveries, plain and gzipped.

#include <zlib.h>

#include <string>
#include <vector>

#include "client/binary/encoder.h"
#include "client/binary/node.h"
#include "fuzz/seed_writer.h"
#include "testing/fakeservice/appstate_builder.h"

namespace {

using namespace rw;
using client::binary::Node;
using client::binary::Nodes;
using fakeservice::AppStateBlobs;
using fakeservice::AppStateCollection;
using fakeservice::AppStateKey;
using fakeservice::AppStateRecordSpec;

constexpr std::uint8_t kValidate = 1;
constexpr std::uint8_t kRecovery = 2;
constexpr std::uint8_t kGzip = 4;

AppStateKey Key() { return {{0x00, 0x00, 0x00, 0x00, 0x12, 0x34}, Bytes(32, 0x5A)}; }

AppStateRecordSpec Record(std::string kind, int chat, bool remove = false) {
  AppStateRecordSpec r;
  r.remove = remove;
  r.index = {kind, std::to_string(chat) + "@s.whatsapp.net"};
  r.value.set_timestamp(1'700'000'000'000 + chat);
  if (kind == "mute") {
    r.value.mutable_muteaction()->set_muted(true);
    r.value.mutable_muteaction()->set_muteendtimestamp(-1);
  } else if (kind == "contact") {
    r.value.mutable_contactaction()->set_fullname("Ada Lovelace");
    r.value.mutable_contactaction()->set_firstname("Ada");
  } else {
    r.value.mutable_pinaction()->set_pinned(true);
  }
  return r;
}

// A collection node with the snapshot reference (if any) and the patches.
Bytes CollectionNode(const std::string& name,
                     const std::optional<WAWebProtobufsServerSync::ExternalBlobReference>& snapshot,
                     const std::vector<WAWebProtobufsServerSync::SyncdPatch>& patches) {
  Nodes children;
  if (snapshot) {
    std::string bytes = snapshot->SerializeAsString();
    children.push_back(Node{.tag = "snapshot", .content = Bytes(bytes.begin(), bytes.end())});
  }
  Nodes patch_nodes;
  for (const auto& p : patches) {
    std::string bytes = p.SerializeAsString();
    patch_nodes.push_back(Node{.tag = "patch", .content = Bytes(bytes.begin(), bytes.end())});
  }
  children.push_back(Node{.tag = "patches", .content = std::move(patch_nodes)});
  Node node{.tag = "collection",
            .attrs = {{"name", name}, {"has_more_patches", "false"}},
            .content = std::move(children)};
  Bytes out;
  client::binary::AppendNode(out, node);
  return out;
}

// flags, then each chunk with its 2-byte little-endian length.
Bytes Input(std::uint8_t flags, const std::vector<Bytes>& chunks) {
  Bytes out{flags};
  for (const Bytes& c : chunks) {
    out.push_back(static_cast<std::uint8_t>(c.size()));
    out.push_back(static_cast<std::uint8_t>(c.size() >> 8));
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

Bytes Serialized(const google::protobuf::MessageLite& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

Bytes Gzip(const Bytes& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, data.size()) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return fuzz::SeedMain(argc, argv, [](fuzz::SeedWriter& out) {
    const std::string name = "regular_high";
    {
      // A snapshot and two patches after it.
      AppStateCollection server(name, Key());
      server.Patch(std::vector{Record("mute", 1), Record("pin_v1", 2), Record("contact", 3)});
      AppStateBlobs blobs;
      auto snapshot = blobs.Put(Serialized(server.Snapshot()));
      auto p2 = server.Patch(std::vector{Record("pin_v1", 2, true), Record("mute", 4)});
      auto p3 = server.Patch(std::vector{Record("mute", 1), Record("mute", 1, true)});
      Bytes node = CollectionNode(name, snapshot, {p2, p3});
      Bytes blob = *blobs.Get(snapshot);
      out.Write("snapshot-and-patches", Input(kValidate, {node, blob}));
      out.Write("snapshot-and-patches-unverified", Input(0, {node, blob}));
    }
    {
      // Patches only, the second one's mutations as an external blob.
      AppStateCollection server(name, Key());
      auto p1 = server.Patch(std::vector{Record("contact", 5), Record("mute", 6)});
      auto p2 = server.Patch(std::vector{Record("contact", 5, true), Record("pin_v1", 7)});
      WAWebProtobufsServerSync::SyncdMutations mutations;
      *mutations.mutable_mutations() = p2.mutations();
      AppStateBlobs blobs;
      p2.clear_mutations();
      *p2.mutable_externalmutations() = blobs.Put(Serialized(mutations));
      out.Write(
          "external-mutations",
          Input(kValidate, {CollectionNode(name, std::nullopt, {p1, p2}), Serialized(mutations)}));
    }
    {
      // A REMOVE of an index never set (a warning), and a record under a key
      // the store lacks.
      AppStateCollection server(name, Key());
      AppStateRecordSpec foreign = Record("mute", 9);
      foreign.key = AppStateKey{{0x00, 0x00, 0x00, 0x00, 0x99, 0x99}, Bytes(32, 0x33)};
      auto p1 = server.Patch(std::vector{Record("pin_v1", 8, true), Record("mute", 8)});
      auto p2 = server.Patch(std::vector{foreign});
      out.Write("remove-unknown-and-missing-key",
                Input(kValidate, {CollectionNode(name, std::nullopt, {p1, p2})}));
    }
    {
      // Damage that each check must catch, one seed each.
      AppStateRecordSpec bad_padding = Record("mute", 10);
      bad_padding.pad_byte = 0;
      AppStateRecordSpec bad_index = Record("mute", 11);
      bad_index.raw_index = Bytes{'[', '1', ']'};
      fakeservice::AppStatePatchFaults wrong_mac;
      wrong_mac.wrong_patch_mac = true;
      struct Damage {
        const char* label;
        std::vector<AppStateRecordSpec> records;
        fakeservice::AppStatePatchFaults faults;
      };
      for (const Damage& d : {Damage{"bad-padding", {Record("pin_v1", 1), bad_padding}, {}},
                              Damage{"bad-index", {bad_index}, {}},
                              Damage{"wrong-patch-mac", {Record("mute", 12)}, wrong_mac}}) {
        AppStateCollection server(name, Key());
        auto patch = server.Patch(d.records, d.faults);
        out.Write(d.label, Input(kValidate, {CollectionNode(name, std::nullopt, {patch})}));
      }
    }
    {
      // Snapshot recoveries.
      AppStateCollection server(name, Key());
      server.Patch(std::vector{Record("mute", 1), Record("contact", 2), Record("pin_v1", 3)});
      server.Patch(std::vector{Record("pin_v1", 3, true)});
      Bytes recovery = Serialized(server.Recovery());
      out.Write("recovery", Input(kRecovery, {recovery}));
      out.Write("recovery-gzip", Input(kRecovery | kGzip, {Gzip(recovery)}));
    }
  });
}
