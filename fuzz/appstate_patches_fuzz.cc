// App-state collections from the server (and snapshot recoveries from the
// phone), decoded against an in-memory store that holds one fixed key.
//
// Input: one flag byte, then chunks of a 2-byte little-endian length and that
// many bytes (the last chunk takes what is left when the input is shorter).
//   flags & 1   verify MACs and LTHash
//   flags & 2   the first chunk is a snapshot recovery (flags & 4: gzipped);
//               otherwise it is a collection node in the stanza wire form
//               (without the frame's flag byte)
// The following chunks are the blobs that the downloads return, in order; a
// download past the last chunk fails.
//
// Checks: nothing crashes; a decoding leaves in the store exactly the state it
// returns (unless the store itself failed); and a verified decoding from the
// zero state leaves stored record MACs whose LTHash is the returned hash.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/appstate/lthash/lthash.h"
#include "client/appstate/patch_list.h"
#include "client/appstate/processor.h"
#include "client/binary/decoder.h"
#include "client/proto/e2e.pb.h"
#include "client/store/device.h"
#include "google/protobuf/stubs/logging.h"

namespace {

using namespace rw;
using namespace rw::client;

// The fixed key of the seeds (fuzz/appstate_patches_seeds.cc).
const Bytes& KeyID() {
  static const Bytes id{0x00, 0x00, 0x00, 0x00, 0x12, 0x34};
  return id;
}
const Bytes& KeyData() {
  static const Bytes data(32, 0x5A);
  return data;
}

// The two app-state stores in memory, with the SQL schema's constraints: a MAC
// row needs its collection's version row, (version, index MAC) is unique and
// both MACs are 32 bytes.
class MemoryStore final : public store::AppStateSyncKeyStore, public store::AppStateStore {
 public:
  Error PutAppStateSyncKey(Ctx, ByteView id, const store::AppStateSyncKey& key) override {
    keys_[Bytes(id.begin(), id.end())] = key;
    return {};
  }
  Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(Ctx, ByteView id) override {
    auto it = keys_.find(Bytes(id.begin(), id.end()));
    if (it == keys_.end()) return std::optional<store::AppStateSyncKey>();
    return std::optional<store::AppStateSyncKey>(it->second);
  }

  Error PutAppStateVersion(Ctx, std::string_view name, std::uint64_t version,
                           const store::AppStateHash& hash) override {
    versions_[std::string(name)] = {version, hash};
    return {};
  }
  Result<std::pair<std::uint64_t, store::AppStateHash>> GetAppStateVersion(
      Ctx, std::string_view name) override {
    auto it = versions_.find(std::string(name));
    if (it == versions_.end()) return std::pair<std::uint64_t, store::AppStateHash>{0, {}};
    return it->second;
  }
  Error DeleteAppStateVersion(Ctx, std::string_view name) override {
    versions_.erase(std::string(name));
    macs_.erase(std::string(name));
    return {};
  }
  Error PutAppStateMutationMACs(Ctx, std::string_view name, std::uint64_t version,
                                std::span<const store::AppStateMutationMAC> macs) override {
    if (macs.empty()) return {};
    if (!versions_.contains(std::string(name))) return Fail("FOREIGN KEY constraint failed");
    auto& rows = macs_[std::string(name)];
    for (const auto& mac : macs) {
      if (mac.index_mac.size() != 32 || mac.value_mac.size() != 32) {
        return Fail("CHECK constraint failed");
      }
      if (rows[Copy(mac.index_mac)].contains(version)) return Fail("UNIQUE constraint failed");
    }
    for (const auto& mac : macs) rows[Copy(mac.index_mac)][version] = Copy(mac.value_mac);
    return {};
  }
  Error DeleteAppStateMutationMACs(Ctx, std::string_view name,
                                   std::span<const Bytes> index_macs) override {
    auto& rows = macs_[std::string(name)];
    for (const Bytes& index_mac : index_macs) rows.erase(index_mac);
    return {};
  }
  Result<std::optional<Bytes>> GetAppStateMutationMAC(Ctx, std::string_view name,
                                                      ByteView index_mac) override {
    auto& rows = macs_[std::string(name)];
    auto it = rows.find(Copy(index_mac));
    if (it == rows.end() || it->second.empty()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second.rbegin()->second);
  }

  // The LTHash of the newest value MAC of every index of a collection.
  client::appstate::lthash::Hash SumOfMACs(const std::string& name) {
    client::appstate::lthash::Hash hash{};
    for (const auto& [index_mac, versions] : macs_[name]) {
      if (!versions.empty()) {
        client::appstate::lthash::WAPatchIntegrity().Add(hash, versions.rbegin()->second);
      }
    }
    return hash;
  }

  bool failed = false;

 private:
  static Bytes Copy(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }
  Error Fail(const char* text) {
    failed = true;
    return Error::New(text);
  }

  std::map<Bytes, store::AppStateSyncKey> keys_;
  std::map<std::string, std::pair<std::uint64_t, store::AppStateHash>> versions_;
  std::map<std::string, std::map<Bytes, std::map<std::uint64_t, Bytes>>> macs_;
};

std::vector<ByteView> Chunks(ByteView data) {
  std::vector<ByteView> out;
  while (!data.empty()) {
    std::size_t n = data[0];
    if (data.size() > 1) n |= static_cast<std::size_t>(data[1]) << 8;
    data = data.subspan(std::min<std::size_t>(2, data.size()));
    n = std::min(n, data.size());
    out.push_back(data.first(n));
    data = data.subspan(n);
  }
  return out;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "appstate_patches_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

// libprotobuf writes an ERROR line for every string field that is not UTF-8
// (proto2 parses it anyway); mutated inputs are full of them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  std::vector<ByteView> chunks = Chunks(ByteView(data + 1, size - 1));
  if (chunks.empty()) return 0;

  auto memory = std::make_shared<MemoryStore>();
  if (memory->PutAppStateSyncKey(Ctx::Background(), KeyID(), {KeyData(), {}, 1})) return 0;
  auto device = std::make_shared<store::Device>();
  device->app_state_keys = memory;
  device->app_state = memory;
  appstate::Processor processor(device, nullptr);
  Ctx ctx = Ctx::Background();

  if (flags & 2) {
    WAWebProtobufsE2E::PeerDataOperationResult_SyncdSnapshotFatalRecoveryResponse response;
    response.set_collectionsnapshot(chunks[0].data(), chunks[0].size());
    response.set_iscompressed((flags & 4) != 0);
    auto recovery = appstate::ParseRecovery(response);
    if (!recovery.has_value()) return 0;
    auto mutations = processor.ProcessRecovery(ctx, *recovery);
    if (mutations.has_value() && !memory->failed) {
      auto stored = memory->GetAppStateVersion(ctx, recovery->collectionname());
      Check(stored->first == recovery->version().version(), "recovery version not stored");
    }
    return 0;
  }

  auto node = client::binary::Unmarshal(chunks[0]);
  if (!node.has_value()) return 0;
  std::size_t next = 1;
  auto parsed =
      appstate::ParsePatchList(*node, [&](const appstate::ExternalBlobReference&) -> Result<Bytes> {
        if (next >= chunks.size()) return Unexpected(Error::New("no more blobs"));
        ByteView blob = chunks[next++];
        return Bytes(blob.begin(), blob.end());
      });
  if (!parsed.has_value()) return 0;
  processor.GetMissingKeyIDs(ctx, parsed->list);

  const bool validate = (flags & 1) != 0;
  appstate::DecodeResult result = processor.DecodePatches(ctx, parsed->list, {}, validate);
  if (!memory->failed) {
    auto stored = memory->GetAppStateVersion(ctx, parsed->list.name);
    Check(stored.has_value(), "stored version unreadable");
    Check(stored->first == result.state.version && stored->second == result.state.hash,
          "stored state differs from the returned one");
    if (validate && result.state.version != 0) {
      Check(memory->SumOfMACs(parsed->list.name) == result.state.hash,
            "stored record MACs do not add up to the verified LTHash");
    }
  }
  return 0;
}
