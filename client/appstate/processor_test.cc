/*
 * Checks the processor against collections produced by a fake server that computes its own hashes
 * and MACs, and compares both the returned result and the stored state with that server. The fake
 * server is stateful: a Patch call moves its version and hash forward, so patches have to be
 * decoded in the order in which they were built. The fixture places a counting wrapper between the
 * processor and a real SQL store, while the assertions read the SQL store directly. Decoding
 * starts from a state passed in by the caller, so a test that continues earlier work must hand
 * over the state reached so far. The failure tests damage one record, patch or blob and expect the
 * store to stay where it was before that input.
 */
#include "client/appstate/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <set>

#include "client/appstate/errors.h"
#include "client/proto/e2e.pb.h"
#include "client/store/sqlstore/sql_store.h"
#include "client/store/sqlstore/sql_test_util.h"
#include "client/store/sqlstore/upgrade.h"
#include "testing/fakeservice/appstate_builder.h"

namespace rw::client::appstate {
namespace {

using fakeservice::AppStateBlobs;
using fakeservice::AppStateCollection;
using fakeservice::AppStateKey;
using fakeservice::AppStatePatchFaults;
using fakeservice::AppStateRecordSpec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using WAWebProtobufsServerSync::SyncdMutations;
using WAWebProtobufsServerSync::SyncdPatch;
using WAWebProtobufsServerSync::SyncdSnapshot;

// Used for the inserted device row and for the SQL store, so that both refer to the same device.
constexpr const char* kOurJID = "1000:1@s.whatsapp.net";
// The collection name is an input of the snapshot and patch MACs, so the fake server and the
// decoded list must use the same one or verification fails.
constexpr const char* kName = "regular";

// SetUp stores this key, so a test can decode records under it without further preparation.
AppStateKey MainKey() { return {{0x00, 0x00, 0x00, 0x00, 0x12, 0x34}, Bytes(32, 0x5A)}; }
// Not in the store by default: a test that expects records under this key to decode must call
// PutKey first.
AppStateKey OtherKey() { return {{0x00, 0x00, 0x00, 0x00, 0x56, 0x78}, Bytes(32, 0xA5)}; }
// Must stay out of the store, because tests use it to provoke kErrKeyNotFound. Its id appears in
// the expected texts as 000000009999.
AppStateKey UnknownKey() { return {{0x00, 0x00, 0x00, 0x00, 0x99, 0x99}, Bytes(32, 0x33)}; }

std::string Chat(int n) { return std::to_string(n) + "@s.whatsapp.net"; }

// The index holds the action and the chat but not the flag, so Mute(1) and Mute(1, false) are the
// same record and the later one replaces the earlier. The chat number is added to the timestamp:
// Mute(1) carries 1'700'000'000'001, which lets a test recognise the value after decoding.
AppStateRecordSpec Mute(int chat, bool muted = true) {
  AppStateRecordSpec spec;
  spec.index = {"mute", Chat(chat)};
  spec.value.set_timestamp(1'700'000'000'000 + chat);
  spec.value.mutable_muteaction()->set_muted(muted);
  spec.value.mutable_muteaction()->set_muteendtimestamp(-1);
  return spec;
}

// Pin(2) and Mute(2) name the same chat but differ in the first index element, so they are
// separate records with separate index MACs.
AppStateRecordSpec Pin(int chat) {
  AppStateRecordSpec spec;
  spec.index = {"pin_v1", Chat(chat)};
  spec.value.set_timestamp(1'700'000'000'000);
  spec.value.mutable_pinaction()->set_pinned(true);
  return spec;
}

// The name is part of the value and not of the index, so two contacts of one chat with different
// names denote the same record.
AppStateRecordSpec Contact(int chat, std::string name) {
  AppStateRecordSpec spec;
  spec.index = {"contact", Chat(chat)};
  spec.value.mutable_contactaction()->set_fullname(std::move(name));
  return spec;
}

// Takes the spec by value, so the caller's own copy remains a SET. The index is left alone because
// it is what ties the removal to the record set before.
AppStateRecordSpec Remove(AppStateRecordSpec spec) {
  spec.remove = true;
  return spec;
}

// Computed by the builder and not by the code under test. The key matters as much as the index:
// the same index under another key has another MAC, so a look-up must name the key the record was
// written with.
Bytes IndexMAC(const AppStateKey& key, std::vector<std::string> index) {
  return fakeservice::AppStateIndexMAC(fakeservice::ExpandAppStateKey(key),
                                       AsBytes(fakeservice::AppStateIndexJSON(index)));
}

// Builds the node form of a server answer for ParsePatchList. The `more` flag travels as the text
// "true" or "false", since it is an attribute.
binary::Node CollectionNode(const std::string& name,
                            const std::optional<ExternalBlobReference>& snapshot,
                            const std::vector<SyncdPatch>& patches, bool more = false) {
  binary::Nodes children;
  if (snapshot) {
    // The child holds only the serialized reference; the snapshot's bytes have to be fetched
    // through the parser's download callback.
    children.push_back(
        binary::Node{.tag = "snapshot", .content = ToBytes(snapshot->SerializeAsString())});
  }
  binary::Nodes patch_nodes;
  for (const SyncdPatch& p : patches) {
    patch_nodes.push_back(binary::Node{.tag = "patch", .content = ToBytes(p.SerializeAsString())});
  }
  // Added even when there are no patches, in which case the node has an empty list of children.
  children.push_back(binary::Node{.tag = "patches", .content = std::move(patch_nodes)});
  return binary::Node{.tag = "collection",
                      .attrs = {{"name", name}, {"has_more_patches", more ? "true" : "false"}},
                      .content = std::move(children)};
}

// Builds the list directly, without the node parser. The snapshot stays unset; tests that need one
// assign it afterwards.
PatchList Patches(std::vector<SyncdPatch> patches) {
  PatchList list;
  list.name = kName;
  list.patches = std::move(patches);
  return list;
}

// The value MAC (last 32 bytes of the value blob) of mutation `i` of `patch`.
Bytes ValueMACOf(const SyncdPatch& patch, int i) {
  // The view points into `patch`, so the MAC is copied out before returning. `i` counts from zero,
  // unlike the mutation numbers in error texts, and the blob must have at least 32 bytes.
  ByteView blob = AsBytes(patch.mutations(i).record().value().blob());
  return Bytes(blob.end() - 32, blob.end());
}

std::string HashHex(const lthash::Hash& hash) { return HexEncode(hash); }

// Keeps the text of lines written directly to it and drops their level. Every level counts as
// enabled, so a caller that asks first is not turned away.
class RecordingLogger : public Logger {
 public:
  // Lines written through a sub-logger are discarded and do not show up in `lines`.
  std::shared_ptr<Logger> Sub(std::string_view) override { return NoopLogger(); }
  bool Enabled(LogLevel) const override { return true; }
  void Write(LogLevel, std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// The SQL store with a count of value-MAC look-ups and a switchable failure.
class CountingAppStateStore : public store::AppStateStore {
 public:
  explicit CountingAppStateStore(std::shared_ptr<store::AppStateStore> inner)
      : inner_(std::move(inner)) {}

  Error PutAppStateVersion(Ctx ctx, std::string_view name, std::uint64_t version,
                           const store::AppStateHash& hash) override {
    // Returns before the inner store is called, so the SQL store keeps the version and hash it
    // had.
    if (fail_put_version) return Error::New("disk I/O error");
    return inner_->PutAppStateVersion(ctx, name, version, hash);
  }
  Result<std::pair<std::uint64_t, store::AppStateHash>> GetAppStateVersion(
      Ctx ctx, std::string_view name) override {
    return inner_->GetAppStateVersion(ctx, name);
  }
  Error DeleteAppStateVersion(Ctx ctx, std::string_view name) override {
    return inner_->DeleteAppStateVersion(ctx, name);
  }
  Error PutAppStateMutationMACs(Ctx ctx, std::string_view name, std::uint64_t version,
                                std::span<const store::AppStateMutationMAC> macs) override {
    return inner_->PutAppStateMutationMACs(ctx, name, version, macs);
  }
  Error DeleteAppStateMutationMACs(Ctx ctx, std::string_view name,
                                   std::span<const Bytes> index_macs) override {
    return inner_->DeleteAppStateMutationMACs(ctx, name, index_macs);
  }
  Result<std::optional<Bytes>> GetAppStateMutationMAC(Ctx ctx, std::string_view name,
                                                      ByteView index_mac) override {
    // Recorded before the call is forwarded, so look-ups that find nothing count too. The MAC is
    // copied because the argument is only a view of the caller's bytes.
    looked_up.emplace_back(index_mac.begin(), index_mac.end());
    return inner_->GetAppStateMutationMAC(ctx, name, index_mac);
  }

  // One entry for each look-up, repeats included. Tests clear it to count from a chosen point.
  std::vector<Bytes> looked_up;
  // Affects version writes only and stays in force until it is reset; reads and MAC writes still
  // reach the inner store.
  bool fail_put_version = false;

 private:
  std::shared_ptr<store::AppStateStore> inner_;
};

// GoogleTest creates a new fixture object for each test, so each starts with its own database and
// an empty key cache. Cases looped over inside one test share both.
class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = store::sqlstore::testing::OpenTestDB(dir_.File("store.db"));
    // The tables have to exist before the device row can be inserted. An Error converts to true
    // when it is set, which is why success is asserted with ASSERT_FALSE here and below.
    ASSERT_FALSE(store::sqlstore::StoreUpgrades().Upgrade(
        ctx_, *db_, store::sqlstore::kVersionTable, *NoopLogger()));
    // The JID is what matters: it is the one the SQL store is opened with. No test here reads the
    // other columns.
    ASSERT_FALSE(db_->Exec(
        "INSERT INTO quillwork_device (jid, registration_id, noise_key, identity_key, "
        "signed_pre_key, signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, "
        "adv_account_sig, adv_account_sig_key, adv_device_sig) VALUES ($1, 1, zeroblob(32), "
        "zeroblob(32), zeroblob(32), 1, zeroblob(64), zeroblob(32), x'00', zeroblob(64), "
        "zeroblob(32), zeroblob(64))",
        kOurJID));
    sql_ = std::make_shared<store::sqlstore::SQLStore>(db_, kOurJID, NoopLogger());
    counting_ = std::make_shared<CountingAppStateStore>(sql_);
    device_ = std::make_shared<store::Device>();
    // Keys are read straight from the SQL store, while version and MAC traffic passes through the
    // counting wrapper. Both handles must be set before the first call on the processor.
    device_->app_state_keys = sql_;
    device_->app_state = counting_;
    log_ = std::make_shared<RecordingLogger>();
    processor_ = std::make_unique<Processor>(device_, log_);
    PutKey(MainKey());
  }

  // Writes to the store and not to the processor's cache. ASSERT_FALSE returns only from this
  // helper, so a failed write is reported but the calling test goes on.
  void PutKey(const AppStateKey& key) {
    ASSERT_FALSE(sql_->PutAppStateSyncKey(ctx_, key.id, {key.data, {}, 1}));
  }

  // Reads the SQL store without the wrapper. For a collection that has nothing stored the result
  // equals HashState{}, which the failure tests rely on.
  HashState Stored(std::string_view name = kName) {
    auto stored = sql_->GetAppStateVersion(ctx_, name);
    EXPECT_TRUE(stored.has_value());
    return {stored->first, stored->second};
  }

  // There are two levels here: the outer result tells whether the read worked, the returned
  // optional whether the collection has a MAC for this index. Going round the wrapper keeps these
  // checks out of `looked_up`.
  std::optional<Bytes> StoredMAC(const Bytes& index_mac) {
    auto mac = sql_->GetAppStateMutationMAC(ctx_, kName, index_mac);
    EXPECT_TRUE(mac.has_value());
    return *mac;
  }

  // The default initial state is the zero state and not what the store holds, so a test that
  // decodes a later patch must pass its predecessor's state.
  DecodeResult Decode(const PatchList& list, const HashState& initial = {}, bool validate = true) {
    return processor_->DecodePatches(ctx_, list, initial, validate);
  }

  Ctx ctx_ = Ctx::Background();
  // Declared before the database because members are destroyed in reverse order: the processor and
  // the store handles go first, then the directory with the file.
  store::sqlstore::testing::TempDir dir_;
  std::shared_ptr<store::sqlstore::DB> db_;
  std::shared_ptr<store::sqlstore::SQLStore> sql_;
  std::shared_ptr<CountingAppStateStore> counting_;
  std::shared_ptr<store::Device> device_;
  std::shared_ptr<RecordingLogger> log_;
  std::unique_ptr<Processor> processor_;
};

// Every key, MAC and hash against the builder, which computes them from
// OpenSSL's HKDF, HMAC and its own word arithmetic.
TEST(AppStateCrypto, KeysMACsAndHashMatchTheIndependentBuilder) {
  const AppStateKey key = MainKey();
  const fakeservice::AppStateKeyMaterial want = fakeservice::ExpandAppStateKey(key);
  const ExpandedAppStateKeys keys = ExpandAppStateKeys(key.data);
  EXPECT_EQ(HexEncode(keys.index), HexEncode(want.index));
  EXPECT_EQ(HexEncode(keys.value_encryption), HexEncode(want.value_encryption));
  EXPECT_EQ(HexEncode(keys.value_mac), HexEncode(want.value_mac));
  EXPECT_EQ(HexEncode(keys.snapshot_mac), HexEncode(want.snapshot_mac));
  EXPECT_EQ(HexEncode(keys.patch_mac), HexEncode(want.patch_mac));

  const Bytes index = ToBytes(R"(["mute","123@s.whatsapp.net"])");
  EXPECT_EQ(HexEncode(GenerateIndexMAC(keys, index)),
            HexEncode(fakeservice::AppStateIndexMAC(want, index)));

  // 64 bytes in a pattern that wraps at 256, for example byte 20 is 260 mod 256 = 4. A misplaced
  // or swapped byte would therefore change the MAC.
  Bytes content(16 + 48);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13);
  // The operation is an input of the MAC, so the same content is checked once as a SET and once as
  // a REMOVE.
  EXPECT_EQ(HexEncode(GenerateContentMAC(Operation::kSet, content, key.id, keys)),
            HexEncode(fakeservice::AppStateValueMAC(want, false, content)));
  EXPECT_EQ(HexEncode(GenerateContentMAC(Operation::kRemove, content, key.id, keys)),
            HexEncode(fakeservice::AppStateValueMAC(want, true, content)));

  // The eight bytes of the version all differ, so a wrong byte order or a truncated version would
  // give another snapshot MAC.
  HashState state{.version = 0x0102030405060708};
  for (std::size_t i = 0; i < state.hash.size(); ++i) state.hash[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(
      HexEncode(state.GenerateSnapshotMAC("regular_high", keys)),
      HexEncode(fakeservice::AppStateSnapshotMAC(want, state.hash, state.version, "regular_high")));

  // A new collection starts at version 0, so its first patch is version 1, the last argument given
  // to GeneratePatchMAC below.
  AppStateCollection server(kName, key);
  std::vector<AppStateRecordSpec> records{Mute(1), Remove(Pin(2))};
  SyncdPatch patch = server.Patch(records);
  EXPECT_EQ(HexEncode(GeneratePatchMAC(patch, kName, keys, 1)),
            HexEncode(AsBytes(patch.patchmac())));

  // Both sides start from the same non-zero hash and are changed in place, so carries and word
  // order are compared as well as the added item itself.
  lthash::Hash ours = state.hash;
  fakeservice::AppStateHash theirs = state.hash;
  lthash::WAPatchIntegrity().Add(ours, content);
  fakeservice::AppStateLTHashAdd(theirs, content);
  EXPECT_EQ(HexEncode(ours), HexEncode(theirs));
}

TEST_F(ProcessorTest, SnapshotAndPatchesRoundTripThroughTheStore) {
  AppStateCollection server(kName, MainKey());
  // These two patches are never decoded. They only bring the server to version 2 with 3 + 1 = 4
  // records, which the processor then receives as a snapshot.
  server.Patch(std::vector{Mute(1), Pin(2), Contact(3, "Ada")});
  server.Patch(std::vector{Mute(4, false)});
  const SyncdSnapshot snapshot = server.Snapshot();  // v2, four records
  // v3: a new record, a removal of a snapshot record, a replaced record.
  const SyncdPatch p3 = server.Patch(std::vector{Pin(5), Remove(Pin(2)), Mute(1, false)});
  // v4, sent as external mutations: the v3 record removed, one record under another key.
  PutKey(OtherKey());
  AppStateRecordSpec grace = Contact(6, "Grace");
  // Sets the key of this one record, while the removal in the same patch stays under the main key.
  // Decoding has to choose the key record by record.
  grace.key = OtherKey();
  const SyncdPatch p4 = server.Patch(std::vector{Remove(Pin(5)), grace});

  // Stands in for the media download: the parser's callback fetches both the snapshot and the
  // external mutations from here.
  AppStateBlobs blobs;
  ExternalBlobReference snapshot_ref = blobs.Put(ToBytes(snapshot.SerializeAsString()));
  SyncdMutations external;
  *external.mutable_mutations() = p4.mutations();
  // The copy keeps the MACs computed for the inline mutations. They can verify only if the parser
  // puts the fetched mutations back in the same order.
  SyncdPatch p4_sent = p4;
  p4_sent.clear_mutations();
  *p4_sent.mutable_externalmutations() = blobs.Put(ToBytes(external.SerializeAsString()));

  auto parsed = ParsePatchList(CollectionNode(kName, snapshot_ref, {p3, p4_sent}, true),
                               [&](const ExternalBlobReference& ref) { return blobs.Get(ref); });
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_FALSE(parsed->attr_err);
  EXPECT_TRUE(parsed->downloads.empty());
  EXPECT_TRUE(parsed->list.has_more_patches);
  EXPECT_EQ(parsed->list.name, kName);

  DecodeResult result = Decode(parsed->list);
  ASSERT_FALSE(result.err) << result.err.Text();
  EXPECT_TRUE(result.warnings.empty());
  // The snapshot brings the state from zero to version 2, and the two patches to 3 and 4.
  EXPECT_EQ(result.state.version, 4u);
  EXPECT_EQ(HashHex(result.state.hash), HashHex(server.Hash()));
  EXPECT_EQ(Stored(), result.state);

  // Four snapshot records, three mutations of v3 and two of v4. Removals are returned as mutations
  // too, so the count exceeds the number of records left in the collection.
  ASSERT_EQ(result.mutations.size(), 4u + 3u + 2u);
  // Collected into a set because the test does not depend on the order of the snapshot's records.
  // Mutations of patches do have a fixed order and are checked by position below.
  std::set<std::string> snapshot_chats;
  for (std::size_t i = 0; i < 4; ++i) {
    const Mutation& m = result.mutations[i];
    EXPECT_EQ(m.operation, Operation::kSet);
    EXPECT_EQ(m.patch_version, 2u);
    EXPECT_EQ(m.version, 2);
    ASSERT_EQ(m.index.size(), 2u);
    snapshot_chats.insert(m.index[0] + " " + m.index[1]);
  }
  EXPECT_EQ(snapshot_chats, (std::set<std::string>{"mute " + Chat(1), "pin_v1 " + Chat(2),
                                                   "contact " + Chat(3), "mute " + Chat(4)}));
  // Positions 4 to 6 are the mutations of v3 and positions 7 and 8 those of v4, in the order in
  // which they were passed to Patch.
  const Mutation& pin5 = result.mutations[4];
  EXPECT_THAT(pin5.index, ElementsAre("pin_v1", Chat(5)));
  EXPECT_TRUE(pin5.action.pinaction().pinned());
  EXPECT_EQ(pin5.patch_version, 3u);
  EXPECT_EQ(HexEncode(pin5.key_id), HexEncode(MainKey().id));
  EXPECT_EQ(HexEncode(pin5.index_mac), HexEncode(IndexMAC(MainKey(), pin5.index)));
  EXPECT_EQ(HexEncode(pin5.value_mac),
            HexEncode(AsBytes(p3.mutations(0).record().value().blob()).last(32)));
  EXPECT_EQ(result.mutations[5].operation, Operation::kRemove);
  EXPECT_THAT(result.mutations[5].index, ElementsAre("pin_v1", Chat(2)));
  // This is v3's replacement of the snapshot record: the flag is now false, and the timestamp
  // still ends in 001 because it depends on the chat alone.
  EXPECT_FALSE(result.mutations[6].action.muteaction().muted());
  EXPECT_EQ(result.mutations[6].action.timestamp(), 1'700'000'000'001);
  EXPECT_EQ(result.mutations[7].operation, Operation::kRemove);
  EXPECT_EQ(result.mutations[7].patch_version, 4u);
  const Mutation& contact = result.mutations[8];
  EXPECT_EQ(contact.action.contactaction().fullname(), "Grace");
  EXPECT_EQ(HexEncode(contact.key_id), HexEncode(OtherKey().id));

  // The store holds the server's value MAC of every record present, none of
  // those removed.
  for (const auto& spec : {Mute(1), Contact(3, ""), Mute(4)}) {
    // Only the index is used, so neither the empty contact name nor the flag that v3 changed for
    // chat 1 matters. The server's value MAC is that of the record as it stands now.
    EXPECT_EQ(StoredMAC(IndexMAC(MainKey(), spec.index)), server.ValueMAC(spec.index));
  }
  // Pin(2) came with the snapshot and was removed by v3; Pin(5) was added by v3 and removed by v4.
  // Both routes must leave no MAC behind.
  EXPECT_EQ(StoredMAC(IndexMAC(MainKey(), Pin(2).index)), std::nullopt);
  EXPECT_EQ(StoredMAC(IndexMAC(MainKey(), Pin(5).index)), std::nullopt);
  EXPECT_TRUE(StoredMAC(IndexMAC(OtherKey(), grace.index)).has_value());

  // The next answer decodes from what the store holds: its REMOVE finds the
  // snapshot record's MAC there.
  DecodeResult next = Decode(Patches({server.Patch(std::vector{Remove(Mute(4))})}), Stored());
  ASSERT_FALSE(next.err) << next.err.Text();
  EXPECT_EQ(HashHex(next.state.hash), HashHex(server.Hash()));
  EXPECT_EQ(Stored(), next.state);
  EXPECT_EQ(StoredMAC(IndexMAC(MainKey(), Mute(4).index)), std::nullopt);
}

// One damaged record or patch in the middle of three patches.
struct PatchFault {
  const char* name;
  // Called before v2 is built. It edits either the second record or the faults of the patch as a
  // whole and ignores the other argument.
  std::function<void(AppStateRecordSpec&, AppStatePatchFaults&)> damage;
  Error is;  // empty: no fixed error to match
  // The expected start of the error text; whatever follows it is not compared.
  std::string text;
};

TEST_F(ProcessorTest, FailedPatchLeavesStoreAtLastFullyProcessedPatch) {
  PutKey(OtherKey());
  // Record damage hits the second mutation, hence "mutation #2", counted from one; patch damage is
  // reported as "v2". Blob length decides how far a record gets: 20 bytes cannot hold the 32-byte
  // MAC and fail the hash update, while 40 bytes leave 8 in front of the MAC, pass the hash update
  // and fail at the content MAC.
  const std::vector<PatchFault> faults = {
      {"wrong patch MAC", [](auto&, auto& p) { p.wrong_patch_mac = true; }, kErrMismatchingPatchMAC,
       "failed to verify patch v2: mismatching patch MAC"},
      {"wrong LTHash", [](auto&, auto& p) { p.wrong_snapshot_mac = true; }, kErrMismatchingLTHash,
       "failed to verify patch v2: mismatching LTHash"},
      {"wrong value MAC", [](auto& r, auto&) { r.wrong_value_mac = true; },
       kErrMismatchingContentMAC, "failed to verify mutation #2: mismatching content MAC"},
      {"wrong index MAC", [](auto& r, auto&) { r.wrong_index_mac = true; }, kErrMismatchingIndexMAC,
       "failed to verify mutation #2: mismatching index MAC"},
      {"zero padding",
       [](auto& r, auto&) {
         // The replaced plaintext is not a valid message, but the padding is checked before it is
         // parsed, so the padding error is the one reported.
         r.plaintext = Bytes(10, 'x');
         r.pad_byte = 0;
       },
       kErrInvalidPadding, "failed to decrypt mutation #2: invalid padding: 0"},
      {"padding longer than the plaintext",
       [](auto& r, auto&) {
         r.plaintext = Bytes(10, 'x');
         // Ten bytes of plaintext are padded to one block of 16, so a pad byte of 48 claims more
         // than the whole length, which gives "48 / 16".
         r.pad_byte = 48;
       },
       kErrPaddingTooLong,
       "failed to decrypt mutation #2: padding is greater then the length: 48 / 16"},
      {"garbage plaintext",
       [](auto& r, auto&) {
         // Padded correctly, so decryption succeeds and the error comes from parsing the message.
         r.plaintext = Bytes{0xFF, 0xFF, 0xFF};
       },
       kErrInvalidProtobuf,
       "failed to unmarshal mutation #2: proto: cannot parse invalid wire-format data"},
      {"index is an object", [](auto& r, auto&) { r.raw_index = ToBytes(R"({"a":"b"})"); },
       kErrInvalidIndex,
       "failed to unmarshal index of mutation #2: index is not a JSON array of strings: got "
       "object"},
      {"index holds a number", [](auto& r, auto&) { r.raw_index = ToBytes(R"(["mute",1])"); },
       kErrInvalidIndex,
       "failed to unmarshal index of mutation #2: index is not a JSON array of strings: element 1 "
       "is int64"},
      {"index is not JSON", [](auto& r, auto&) { r.raw_index = ToBytes("[\"mute\""); },
       kErrInvalidIndex, "failed to unmarshal index of mutation #2: index is not a JSON array"},
      {"value blob shorter than its MAC", [](auto& r, auto&) { r.value_blob = Bytes(20, 1); },
       kErrValueBlobTooShort,
       "failed to update state hash: mutation #2: value blob is shorter than its MAC (20 bytes)"},
      {"value blob without IV", [](auto& r, auto&) { r.value_blob = Bytes(40, 1); },
       kErrMismatchingContentMAC, "failed to verify mutation #2: mismatching content MAC"},
      {"record under a missing key", [](auto& r, auto&) { r.key = UnknownKey(); }, kErrKeyNotFound,
       "failed to get key 000000009999 to decode mutation: didn't find app state key"},
      {"patch under a missing key", [](auto&, auto& p) { p.key = UnknownKey(); }, kErrKeyNotFound,
       "failed to get key 000000009999 to verify patch v2 MACs: didn't find app state key"},
  };
  for (const PatchFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // The cases share one database, so what the previous case stored is removed before this one
    // starts from the zero state.
    ASSERT_FALSE(sql_->DeleteAppStateVersion(ctx_, kName));
    AppStateCollection server(kName, MainKey());
    SyncdPatch p1 = server.Patch(std::vector{Mute(1), Pin(2)});
    // Must be taken before v2 is built, because the server's hash moves on with the next Patch
    // call.
    HashState after_p1{1, server.Hash()};
    AppStateRecordSpec damaged = Contact(3, "Ada");
    AppStatePatchFaults patch_faults;
    fault.damage(damaged, patch_faults);
    // The first mutation is a good replacement of a v1 record. It shares the patch with the
    // damaged one, so it must be neither returned nor stored.
    SyncdPatch p2 = server.Patch(std::vector{Mute(1, false), damaged}, patch_faults);
    // Undamaged, but it must not be reached, since decoding stops at the first failure.
    SyncdPatch p3 = server.Patch(std::vector{Pin(4)});

    DecodeResult result = Decode(Patches({p1, p2, p3}));
    EXPECT_THAT(result.err.Text(), StartsWith(fault.text));
    if (fault.is) {
      EXPECT_TRUE(result.err.Is(fault.is)) << result.err.Text();
    }
    EXPECT_EQ(result.state, after_p1);
    EXPECT_EQ(Stored(), after_p1);
    // Just the two mutations of v1: a patch counts as a whole, so the good first mutation of v2 is
    // left out.
    ASSERT_EQ(result.mutations.size(), 2u);
    EXPECT_EQ(result.mutations[1].patch_version, 1u);
    // Still the MAC from v1, although v2 carried a valid new value for the same index.
    EXPECT_EQ(StoredMAC(IndexMAC(MainKey(), Mute(1).index)), ValueMACOf(p1, 0));
  }
}

TEST_F(ProcessorTest, ValueMACAndLTHashAreNotCheckedWithoutValidation) {
  AppStateCollection server(kName, MainKey());
  AppStateRecordSpec altered = Mute(1);
  altered.wrong_value_mac = true;
  AppStatePatchFaults faults;
  faults.wrong_snapshot_mac = true;
  faults.wrong_patch_mac = true;
  SyncdPatch patch = server.Patch(std::vector{altered}, faults);

  DecodeResult checked = Decode(Patches({patch}));
  // The value MAC and the patch MAC are wrong as well, but the LTHash is checked first and decides
  // the error.
  EXPECT_TRUE(checked.err.Is(kErrMismatchingLTHash)) << checked.err.Text();

  // The same patch decodes from the zero state this time, with validation off.
  DecodeResult result = Decode(Patches({patch}), {}, false);
  ASSERT_FALSE(result.err) << result.err.Text();
  ASSERT_EQ(result.mutations.size(), 1u);
  EXPECT_TRUE(result.mutations[0].action.muteaction().muted());
  EXPECT_EQ(HexEncode(result.mutations[0].value_mac), HexEncode(ValueMACOf(patch, 0)));
  // The hash is computed and stored even without validation. It is built from the value MACs as
  // sent, so the altered one is counted on both sides and the results agree.
  EXPECT_EQ(HashHex(result.state.hash), HashHex(server.Hash()));
  EXPECT_EQ(Stored(), result.state);

  // An index MAC of another length cannot be one, validated or not; a REMOVE
  // (which would store nothing under it) fails too.
  SyncdPatch removal = server.Patch(std::vector{Remove(Mute(1))});
  // Shortens the index MAC from 32 to 31 bytes after the patch was built.
  removal.mutable_mutations(0)->mutable_record()->mutable_index()->mutable_blob()->pop_back();
  DecodeResult short_index = Decode(Patches({removal}), result.state, false);
  EXPECT_EQ(short_index.err.Text(), "failed to verify mutation #1: mismatching index MAC");
  EXPECT_EQ(Stored(), result.state);
}

TEST_F(ProcessorTest, RemoveOfIndexSetEarlierInThePatchUsesThatValueMACWithoutTheStore) {
  AppStateCollection server(kName, MainKey());
  SyncdPatch p1 = server.Patch(std::vector{Mute(1)});
  // The store holds v1's MAC of the index; v2 sets it anew and then removes it.
  // Only the SET may ask the store: the REMOVE must take the SET's value MAC,
  // or the v1 value would be subtracted twice and the LTHash would not match.
  SyncdPatch p2 = server.Patch(std::vector{Mute(1, false), Pin(2), Remove(Mute(1))});
  // Decoded in a call of its own so that the look-ups can be cleared, leaving only those of v2 to
  // count.
  ASSERT_FALSE(Decode(Patches({p1})).err);
  counting_->looked_up.clear();

  DecodeResult result = Decode(Patches({p2}), Stored());
  ASSERT_FALSE(result.err) << result.err.Text();
  EXPECT_TRUE(result.warnings.empty());
  const Bytes mute1 = IndexMAC(MainKey(), Mute(1).index);
  // Exactly one look-up, made by the SET at the start of v2. A second one would mean that the
  // REMOVE had asked the store as well.
  EXPECT_EQ(std::count(counting_->looked_up.begin(), counting_->looked_up.end(), mute1), 1);
  EXPECT_EQ(HashHex(result.state.hash), HashHex(server.Hash()));
  // The store had v1's MAC before this patch, so setting and removing the index within v2 must
  // still end in a deletion.
  EXPECT_EQ(StoredMAC(mute1), std::nullopt);
  EXPECT_EQ(StoredMAC(IndexMAC(MainKey(), Pin(2).index)), ValueMACOf(p2, 1));
}

TEST_F(ProcessorTest, SecondSetOfAnIndexInOnePatchReplacesTheFirst) {
  AppStateCollection server(kName, MainKey());
  // Both mutations have the same index, so the hash must end up counting only the second value
  // MAC; counting both would not match the server.
  SyncdPatch patch = server.Patch(std::vector{Mute(1), Mute(1, false)});

  DecodeResult result = Decode(Patches({patch}));
  ASSERT_FALSE(result.err) << result.err.Text();
  EXPECT_EQ(HashHex(result.state.hash), HashHex(server.Hash()));
  EXPECT_EQ(StoredMAC(IndexMAC(MainKey(), Mute(1).index)), ValueMACOf(patch, 1));
}

TEST_F(ProcessorTest, RemoveWithoutStoredValueIsAWarning) {
  AppStateCollection server(kName, MainKey());
  const Bytes never_set = IndexMAC(MainKey(), Pin(7).index);
  // The index MAC is printed in upper-case hex.
  const std::string warning =
      "missing value MAC of previous SET operation for " + HexEncodeUpper(never_set);

  // The removal has nothing to subtract from the hash, so the patch still verifies and becomes
  // version 1.
  DecodeResult result = Decode(Patches({server.Patch(std::vector{Mute(1), Remove(Pin(7))})}));
  ASSERT_FALSE(result.err) << result.err.Text();
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_TRUE(result.warnings[0].Is(kErrMissingPreviousSetValueOperation));
  EXPECT_EQ(result.warnings[0].Text(), warning);
  EXPECT_EQ(Stored().version, 1u);
  // Warnings of a patch that passed are handed to the caller and not logged.
  EXPECT_TRUE(log_->lines.empty());

  // When the patch then fails its checks, the warnings go to the log.
  AppStatePatchFaults faults;
  faults.wrong_patch_mac = true;
  DecodeResult failed = Decode(
      Patches({server.Patch(std::vector{Remove(Pin(7)), Remove(Pin(7))}, faults)}), Stored());
  // The result carries warnings of fully processed patches only, so those of this one are absent
  // from it. They are logged as one line instead, the two removals giving two entries separated by
  // a space.
  EXPECT_TRUE(failed.err.Is(kErrMismatchingPatchMAC));
  EXPECT_TRUE(failed.warnings.empty());
  EXPECT_THAT(log_->lines, ElementsAre("Warnings while updating hash for regular: [" + warning +
                                       " " + warning + "]"));
  EXPECT_EQ(Stored().version, 1u);
}

TEST_F(ProcessorTest, StoreFailureKeepsTheLastGoodState) {
  AppStateCollection server(kName, MainKey());
  SyncdPatch p1 = server.Patch(std::vector{Mute(1)});
  HashState after_p1{1, server.Hash()};
  SyncdPatch p2 = server.Patch(std::vector{Mute(2)});
  // Must come before the failure is switched on, so that version 1 is really stored.
  ASSERT_FALSE(Decode(Patches({p1})).err);
  counting_->fail_put_version = true;

  DecodeResult result = Decode(Patches({p2}), after_p1);
  EXPECT_EQ(result.err.Text(),
            "failed to update app state version in the database: disk I/O error");
  EXPECT_EQ(result.state, after_p1);
  // The mutation itself is valid, but it is not returned because its patch could not be stored.
  // The caller would otherwise act on a change that the store does not reflect.
  EXPECT_TRUE(result.mutations.empty());
  EXPECT_EQ(Stored(), after_p1);
}

TEST_F(ProcessorTest, SnapshotOfNoRecordsGivesItsVersionAndTheZeroHash) {
  AppStateCollection server(kName, MainKey());
  server.Patch(std::vector{Mute(1)});
  // Removing the sole record takes its value MAC out of the hash again, so the server is at
  // version 2 with a hash of zeros.
  server.Patch(std::vector{Remove(Mute(1))});
  PatchList list = Patches({});
  list.snapshot = std::make_shared<SyncdSnapshot>(server.Snapshot());
  ASSERT_EQ(list.snapshot->records_size(), 0);

  DecodeResult result = Decode(list);
  ASSERT_FALSE(result.err) << result.err.Text();
  EXPECT_TRUE(result.mutations.empty());
  // An empty snapshot still sets the version: it differs from having no snapshot, which would
  // leave the state at version 0.
  EXPECT_EQ(result.state, (HashState{2, {}}));
  EXPECT_EQ(Stored(), result.state);
}

TEST_F(ProcessorTest, FailedSnapshotStoresNothing) {
  struct Case {
    const char* name;
    bool wrong_mac;
    // When set, a third record added to the two good ones; when empty, only the snapshot MAC is at
    // fault.
    std::optional<AppStateRecordSpec> damaged;
    Error is;
    std::string text;
  };
  AppStateRecordSpec bad_value = Contact(3, "Ada");
  bad_value.wrong_value_mac = true;
  AppStateRecordSpec other_key = Contact(3, "Ada");
  other_key.key = UnknownKey();
  // The text for the wrong value MAC ends at "mutation #", because the test does not fix the
  // position of the damaged record within the snapshot.
  const std::vector<Case> cases = {
      {"wrong snapshot MAC", true, std::nullopt, kErrMismatchingLTHash,
       "failed to verify snapshot: failed to verify patch v1: mismatching LTHash"},
      {"wrong value MAC", false, bad_value, kErrMismatchingContentMAC,
       "failed to decode snapshot of v1: failed to verify mutation #"},
      {"record under a missing key", false, other_key, kErrKeyNotFound,
       "failed to decode snapshot of v1: failed to get key 000000009999 to decode mutation: didn't "
       "find app state key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppStateCollection server(kName, MainKey());
    std::vector<AppStateRecordSpec> records{Mute(1), Pin(2)};
    if (c.damaged) records.push_back(*c.damaged);
    // This patch is not sent to the processor; its records arrive through the snapshot taken from
    // the server below.
    server.Patch(records);
    PatchList list = Patches({});
    list.snapshot = std::make_shared<SyncdSnapshot>(server.Snapshot(c.wrong_mac));
    // A good patch behind the bad snapshot. It must not be applied, as the state it builds on was
    // not reached.
    list.patches.push_back(server.Patch(std::vector{Mute(5)}));

    DecodeResult result = Decode(list);
    EXPECT_THAT(result.err.Text(), StartsWith(c.text));
    EXPECT_TRUE(result.err.Is(c.is)) << result.err.Text();
    EXPECT_TRUE(result.mutations.empty());
    EXPECT_EQ(result.state, HashState{});
    EXPECT_EQ(Stored(), HashState{});
  }
}

TEST_F(ProcessorTest, MissingKeyIDsAreListedOnceInOrder) {
  // This key is stored, so the snapshot record that uses it must not appear among the missing
  // ones.
  PutKey(OtherKey());
  AppStateKey first{{0xA1}, Bytes(32, 1)};
  AppStateKey second{{0xA2}, Bytes(32, 2)};
  AppStateKey third{{0xA3}, Bytes(32, 3)};
  AppStateCollection server(kName, first);
  AppStateRecordSpec under_second = Mute(1);
  under_second.key = second;
  AppStateRecordSpec under_other = Mute(2);
  under_other.key = OtherKey();
  // The third record has no key of its own and falls under `first`, the key of the collection,
  // which is already listed for the snapshot.
  server.Patch(std::vector{under_second, under_other, Mute(3)});
  PatchList list = Patches({});
  list.snapshot = std::make_shared<SyncdSnapshot>(server.Snapshot());
  AppStatePatchFaults patch_key;
  patch_key.key = third;
  list.patches.push_back(server.Patch(std::vector{Mute(4)}, patch_key));
  // Already missing on account of a snapshot record, so naming it again for a patch must not add a
  // second entry.
  patch_key.key = second;
  list.patches.push_back(server.Patch(std::vector{Mute(4)}, patch_key));
  list.patches.push_back(SyncdPatch());  // no key id at all

  std::vector<Bytes> missing = processor_->GetMissingKeyIDs(ctx_, list);
  // The snapshot's key first, then its records' (in snapshot order), then the patches'.
  EXPECT_THAT(missing, ElementsAre(first.id, second.id, third.id));

  PutKey(first);
  PutKey(second);
  PutKey(third);
  // The same list is asked about again: an earlier miss must not be remembered once the keys have
  // arrived.
  EXPECT_TRUE(processor_->GetMissingKeyIDs(ctx_, list).empty());
}

TEST_F(ProcessorTest, KeysAreCachedAfterTheFirstLookUp) {
  auto keys = processor_->GetAppStateKey(ctx_, MainKey().id);
  ASSERT_TRUE(keys.has_value()) << keys.error().Text();
  EXPECT_EQ(*keys, ExpandAppStateKeys(MainKey().data));
  device_->app_state_keys = nullptr;  // a second look-up that reached the store would crash
  EXPECT_EQ(*processor_->GetAppStateKey(ctx_, MainKey().id), *keys);

  // Restored because the key looked up next is not cached, so this call has to reach the store.
  device_->app_state_keys = sql_;
  auto missing = processor_->GetAppStateKey(ctx_, UnknownKey().id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), kErrKeyNotFound);
}

// --- recovery ---

Bytes Gzip(const std::string& data) {
  // Zero-initialised because deflateInit2 reads the allocator fields; null there selects zlib's
  // default allocator.
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // Sized for the worst case so that a single deflate call with Z_FINISH can complete. With too
  // little room it would not return Z_STREAM_END.
  Bytes out(deflateBound(&z, data.size()) + 32);
  // zlib declares the input pointer as non-const but does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

using RecoveryResponse =
    WAWebProtobufsE2E::PeerDataOperationResult_SyncdSnapshotFatalRecoveryResponse;

// The flag is set independently of the bytes, which lets a test claim compression for data that is
// not gzip.
RecoveryResponse Response(ByteView snapshot, bool compressed) {
  RecoveryResponse response;
  response.set_collectionsnapshot(snapshot.data(), snapshot.size());
  response.set_iscompressed(compressed);
  return response;
}

TEST_F(ProcessorTest, RecoveryReplacesTheCollectionAndLaterPatchesApply) {
  AppStateCollection server(kName, MainKey());
  server.Patch(std::vector{Mute(1), Pin(2), Contact(3, "Ada")});
  // Leaves three records at version 2: three were set, one of them is removed here and one is
  // added.
  server.Patch(std::vector{Remove(Pin(2)), Mute(4)});
  const std::string serialized = server.Recovery().SerializeAsString();
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    // Something older is stored; recovery replaces it.
    ASSERT_FALSE(sql_->DeleteAppStateVersion(ctx_, kName));
    // A separate server supplies a record that the recovery does not contain, so it is possible to
    // see whether old content is really dropped.
    ASSERT_FALSE(
        Decode(Patches({AppStateCollection(kName, MainKey()).Patch(std::vector{Pin(9)})})).err);
    auto recovery =
        ParseRecovery(Response(compressed ? Gzip(serialized) : ToBytes(serialized), compressed));
    ASSERT_TRUE(recovery.has_value()) << recovery.error().Text();
    auto mutations = processor_->ProcessRecovery(ctx_, *recovery);
    ASSERT_TRUE(mutations.has_value()) << mutations.error().Text();
    ASSERT_EQ(mutations->size(), 3u);
    for (const Mutation& m : *mutations) {
      EXPECT_EQ(m.operation, Operation::kSet);
      // Recovery has no patches, so its mutations carry the version of the recovered collection.
      EXPECT_EQ(m.patch_version, 2u);
      EXPECT_EQ(HexEncode(m.index_mac), HexEncode(IndexMAC(MainKey(), m.index)));
      EXPECT_EQ(Bytes(m.value_mac.begin(), m.value_mac.end()), server.ValueMAC(m.index));
    }
    EXPECT_EQ(Stored(), (HashState{2, server.Hash()}));
    // Absent from the recovery, so its MAC must be gone and not merely left beside the new ones.
    EXPECT_EQ(StoredMAC(IndexMAC(MainKey(), Pin(9).index)), std::nullopt);
  }

  // The stored MACs are right: a patch that replaces and removes records applies.
  DecodeResult next =
      Decode(Patches({server.Patch(std::vector{Remove(Mute(1)), Mute(4, false)})}), Stored());
  ASSERT_FALSE(next.err) << next.err.Text();
  EXPECT_TRUE(next.warnings.empty());
  EXPECT_EQ(Stored(), (HashState{3, server.Hash()}));
}

TEST_F(ProcessorTest, BadRecoveries) {
  AppStateCollection server(kName, MainKey());
  server.Patch(std::vector{Mute(1), Pin(2)});
  const std::string good = server.Recovery().SerializeAsString();
  Bytes truncated_gzip = Gzip(good);
  // A gzip trailer takes 8 bytes, so cutting 12 also removes the last 4 bytes of compressed data.
  // The header stays whole, so decompression starts and fails only at the end.
  truncated_gzip.resize(truncated_gzip.size() - 12);
  // Each call changes a fresh copy and serializes it again. The bytes therefore still parse, and
  // the error has to come from ProcessRecovery.
  auto modified = [&](const std::function<void(SnapshotRecovery&)>& change) {
    SnapshotRecovery r = server.Recovery();
    change(r);
    return ToBytes(r.SerializeAsString());
  };
  struct Case {
    const char* name;
    Bytes snapshot;
    bool compressed;
    Error is;
    std::string text;
  };
  // The first three cases fail in ParseRecovery, the others in ProcessRecovery. Record indexes
  // count from zero and the texts from one, so a change to record 1 is reported as mutation #2.
  // Dropping one byte of the 128-byte LTHash gives 127, and one of the 32-byte value MAC gives 31.
  const std::vector<Case> cases = {
      {"not gzip", ToBytes(good), true, kErrInvalidGzipHeader,
       "failed to start decompressing: gzip: invalid header"},
      {"truncated gzip", truncated_gzip, true, kErrUnexpectedEOF,
       "failed to decompress: unexpected EOF"},
      {"garbage", Bytes{0x0A, 0xFF, 0x01}, false, kErrInvalidProtobuf,
       "failed to unmarshal recovery snapshot: proto: cannot parse invalid wire-format data"},
      {"127-byte lthash", modified([](auto& r) { r.mutable_collectionlthash()->pop_back(); }),
       false, kErrInvalidLTHashLength, "invalid lthash length: 127"},
      {"missing key",
       modified([](auto& r) { r.mutable_mutationrecords(1)->set_keyid("\x0a\x0b"); }), false,
       kErrKeyNotFound, "failed to get key 0a0b for mutation #2: didn't find app state key"},
      {"index not an array",
       modified([](auto& r) { r.mutable_mutationrecords(0)->mutable_value()->set_index("\"x\""); }),
       false, kErrInvalidIndex,
       "failed to unmarshal index for mutation #1: index is not a JSON array of strings: got "
       "string"},
      {"31-byte value MAC",
       modified([](auto& r) { r.mutable_mutationrecords(1)->mutable_mac()->pop_back(); }), false,
       kErrInvalidValueMACLength, "invalid value MAC length for mutation #2: 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recovery = ParseRecovery(Response(c.snapshot, c.compressed));
    // Stays empty if both steps succeed, in which case the text comparison below fails.
    Error err;
    if (!recovery.has_value()) {
      err = recovery.error();
    } else if (auto mutations = processor_->ProcessRecovery(ctx_, *recovery); !mutations) {
      err = mutations.error();
    }
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(err.Is(c.is));
    // Nothing is reset between the cases, so a write made by any of them would also show up in
    // those that follow.
    EXPECT_EQ(Stored(), HashState{});
  }
}

}  // namespace
}  // namespace rw::client::appstate
