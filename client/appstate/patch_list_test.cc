/*
 * Runs the patch list parser on nodes built from a simulated server, with the blobs kept in
 * memory. The fixture prepares a snapshot reference, one patch with its mutations inline and one
 * whose mutations are only in a blob; CollectionNode wraps them as a server would send them. The
 * first test walks through the two-step form and then expects the one-step form to agree with it.
 * The other two are tables: BadInput holds nodes that must fail with a given text, and
 * OddNodesParseToWhatTheyHold holds nodes that must still parse.
 */
#include "client/appstate/patch_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "client/appstate/errors.h"
#include "testing/fakeservice/appstate_builder.h"

namespace rw::client::appstate {
namespace {

using fakeservice::AppStateBlobs;
using fakeservice::AppStateCollection;
using fakeservice::AppStateRecordSpec;
using ::testing::HasSubstr;
using WAWebProtobufsServerSync::SyncdMutations;
using WAWebProtobufsServerSync::SyncdPatch;

binary::Node Bytes_(std::string tag, const std::string& bytes) {
  // The content has to be Bytes. A std::string would make it a text node, which ParsePatchList
  // passes over, as the case "snapshot child holding text" shows.
  return binary::Node{.tag = std::move(tag), .content = ToBytes(bytes)};
}

binary::Node Collection(binary::Attrs attrs, binary::Nodes children) {
  return binary::Node{
      .tag = "collection", .attrs = std::move(attrs), .content = std::move(children)};
}

binary::Node Patches(binary::Nodes patches) {
  return binary::Node{.tag = "patches", .content = std::move(patches)};
}

std::string Drop(std::string bytes, std::size_t n) {
  // REQUIRES: n <= bytes.size(). A larger n would wrap the unsigned difference around to a huge
  // size, and resize would throw.
  bytes.resize(bytes.size() - n);
  return bytes;
}

// A server with two patches, the second one sent as external mutations, and a
// snapshot between them, with their blobs on a simulated media host.
class PatchListTest : public ::testing::Test {
 protected:
  PatchListTest() : server_("regular_low", {{0x01, 0x02}, Bytes(32, 7)}) {
    AppStateRecordSpec mute;
    mute.index = {"mute", "1@s.whatsapp.net"};
    mute.value.mutable_muteaction()->set_muted(true);
    AppStateRecordSpec pin;
    pin.index = {"pin_v1", "2@s.whatsapp.net"};
    // The order of the server calls matters: the snapshot is taken after this patch and before the
    // next two. This first patch is in none of the nodes the tests build.
    server_.Patch(std::vector{mute});
    snapshot_bytes_ = server_.Snapshot().SerializeAsString();
    snapshot_ = blobs_.Put(ToBytes(snapshot_bytes_));
    inline_patch_ = server_.Patch(std::vector{pin});
    SyncdPatch full = server_.Patch(std::vector{mute, pin});
    external_patch_ = full;
    // The external patch goes out with the reference alone, so mutations found in it after parsing
    // can only have come from the blob.
    external_patch_.clear_mutations();
    SyncdMutations mutations;
    *mutations.mutable_mutations() = full.mutations();
    *external_patch_.mutable_externalmutations() =
        blobs_.Put(ToBytes(mutations.SerializeAsString()));
    // Protobuf serialises messages, not bare repeated fields, so the mutations are wrapped in a
    // SyncdMutations to be compared as bytes, here and in the test.
    full_mutations_ = mutations.SerializeAsString();
  }

  binary::Node CollectionNode() const {
    return Collection({{"name", "regular_low"}, {"has_more_patches", "true"}},
                      {Bytes_("snapshot", snapshot_.SerializeAsString()),
                       Patches({Bytes_("patch", inline_patch_.SerializeAsString()),
                                Bytes_("patch", external_patch_.SerializeAsString())})});
  }

  DownloadFunc Download() const {
    // Captures the fixture, so the function must not be used after the test that made it.
    return [this](const ExternalBlobReference& ref) { return blobs_.Get(ref); };
  }

  AppStateCollection server_;
  AppStateBlobs blobs_;
  ExternalBlobReference snapshot_;
  std::string snapshot_bytes_;
  SyncdPatch inline_patch_;
  SyncdPatch external_patch_;
  std::string full_mutations_;
};

// Checks the list twice, before and after the blobs are added, so that a parser that filled in too
// much too early would fail as well as one that lost something.
TEST_F(PatchListTest, ReferencesFirstThenDownloadedBlobs) {
  auto parsed = ParsePatchList(CollectionNode());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_FALSE(parsed->attr_err);
  PatchList& list = parsed->list;
  EXPECT_EQ(list.name, "regular_low");
  EXPECT_TRUE(list.has_more_patches);
  EXPECT_EQ(list.snapshot, nullptr);
  ASSERT_TRUE(list.snapshot_reference.has_value());
  EXPECT_EQ(list.snapshot_reference->directpath(), snapshot_.directpath());
  ASSERT_EQ(list.patches.size(), 2u);
  // The external patch is listed but stays without mutations until its blob is added.
  EXPECT_EQ(list.patches[1].mutations_size(), 0);
  ASSERT_EQ(parsed->downloads.size(), 2u);
  EXPECT_EQ(parsed->downloads[0].patch, PendingDownload::kSnapshot);
  EXPECT_EQ(parsed->downloads[0].reference.directpath(), snapshot_.directpath());
  EXPECT_EQ(parsed->downloads[1].patch, 1u);

  for (const PendingDownload& d : parsed->downloads) {
    // An Error is true when something failed, hence ASSERT_FALSE. `list` refers into `parsed`, so
    // the loop changes the list checked below while it only reads `downloads`.
    ASSERT_FALSE(AddDownloadedBlob(list, d, blobs_.Get(d.reference)));
  }
  ASSERT_TRUE(list.snapshot != nullptr);
  EXPECT_EQ(list.snapshot->SerializeAsString(), snapshot_bytes_);
  EXPECT_FALSE(list.snapshot_reference.has_value());
  EXPECT_EQ(list.patches[0].SerializeAsString(), inline_patch_.SerializeAsString());
  SyncdMutations mutations;
  *mutations.mutable_mutations() = list.patches[1].mutations();
  EXPECT_EQ(mutations.SerializeAsString(), full_mutations_);

  // The one-step form gives the same list.
  auto whole = ParsePatchList(CollectionNode(), Download());
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  EXPECT_TRUE(whole->downloads.empty());
  EXPECT_EQ(whole->list.snapshot->SerializeAsString(), list.snapshot->SerializeAsString());
  EXPECT_EQ(whole->list.patches[1].SerializeAsString(), list.patches[1].SerializeAsString());
}

// Each case must fail as a whole, and the text tells which step refused: parsing the reference or
// patch, the download, parsing the blob, or the check that a patch's blob holds a mutation.
TEST_F(PatchListTest, BadInput) {
  AppStateBlobs bad_blobs;
  ExternalBlobReference garbage_ref = bad_blobs.Put(Bytes{0xFF, 0xFF});
  // A SyncdMutations without mutations is valid protobuf, so it gets past the parse and reaches
  // the mutations_size() == 0 check, unlike the garbage blob.
  ExternalBlobReference empty_ref = bad_blobs.Put(ToBytes(SyncdMutations().SerializeAsString()));
  SyncdPatch garbage_external = external_patch_;
  *garbage_external.mutable_externalmutations() = garbage_ref;
  SyncdPatch empty_external = external_patch_;
  *empty_external.mutable_externalmutations() = empty_ref;
  const std::string ok_patch = inline_patch_.SerializeAsString();
  const binary::Attrs name = {{"name", "regular_low"}};

  struct Case {
    const char* name;
    binary::Node node;
    // The sentinel that the wrapped error must still match. An empty Error skips that check, as
    // for the failed download, which is compared by text alone.
    Error is;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"garbage snapshot reference", Collection(name, {Bytes_("snapshot", "\xff\xff")}),
       kErrInvalidProtobuf,
       "failed to unmarshal snapshot: proto: cannot parse invalid wire-format data"},
      {"truncated snapshot reference",
       Collection(name, {Bytes_("snapshot", Drop(snapshot_.SerializeAsString(), 1))}),
       kErrInvalidProtobuf,
       "failed to unmarshal snapshot: proto: cannot parse invalid wire-format data"},
      {"garbage patch, numbered over all children",
       Collection(name, {Patches({Bytes_("patch", ok_patch), Bytes_("other", "x"),
                                  Bytes_("patch", "\x0a\x05\x08")})}),
       kErrInvalidProtobuf,
       "failed to unmarshal patch #3: proto: cannot parse invalid wire-format data"},
      {"truncated patch", Collection(name, {Patches({Bytes_("patch", Drop(ok_patch, 1))})}),
       kErrInvalidProtobuf,
       "failed to unmarshal patch #1: proto: cannot parse invalid wire-format data"},
      {"snapshot blob not found",
       Collection(name, {Bytes_("snapshot", bad_blobs.Put(Bytes{}).SerializeAsString())}), Error(),
       "failed to download external mutations: download failed with status code 404"},
      {"garbage snapshot blob",
       Collection(name, {Bytes_("snapshot", garbage_ref.SerializeAsString())}), kErrInvalidProtobuf,
       "failed to unmarshal mutation list: proto: cannot parse invalid wire-format data"},
      {"garbage external mutations",
       Collection(name, {Patches({Bytes_("patch", garbage_external.SerializeAsString())})}),
       kErrInvalidProtobuf,
       "failed to unmarshal mutation list: proto: cannot parse invalid wire-format data"},
      {"external mutations without any",
       Collection(name, {Patches({Bytes_("patch", empty_external.SerializeAsString())})}),
       kErrNoMutationsDownloaded, "didn't get any mutations from download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The blobs of the bad cases live on `bad_blobs`; the good host knows none
    // of them.
    auto parsed = ParsePatchList(c.node, [&](const ExternalBlobReference& ref) -> Result<Bytes> {
      // Routing by path lets one download function serve both hosts: the two bad references are
      // answered with their contents, and a reference from neither branch's host ends in the 404
      // that one case expects.
      if (ref.directpath() == garbage_ref.directpath() ||
          ref.directpath() == empty_ref.directpath()) {
        return bad_blobs.Get(ref);
      }
      return blobs_.Get(ref);
    });
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Text(), c.text);
    if (c.is) {
      EXPECT_TRUE(parsed.error().Is(c.is));
    }
  }
}

// None of these is a failed parse. Attribute problems end up in attr_err while the list is still
// filled, and children of the wrong kind are passed over without an error.
TEST_F(PatchListTest, OddNodesParseToWhatTheyHold) {
  const std::string ok_patch = inline_patch_.SerializeAsString();
  struct Case {
    const char* name;
    binary::Node node;
    std::string attr_err;  // empty: none
    bool has_more;
    // Patches expected in the list, not children sent: of the three children in one case, the
    // first has no content and the last another tag, which leaves 1.
    std::size_t patches;
  };
  const std::vector<Case> cases = {
      {"no name", Collection({}, {Patches({Bytes_("patch", ok_patch)})}),
       "didn't find required attribute 'name'", false, 1},
      {"has_more_patches not a bool",
       Collection({{"name", "regular"}, {"has_more_patches", "perhaps"}}, {}),
       "failed to parse bool in attribute 'has_more_patches'", false, 0},
      {"snapshot child holding nodes",
       Collection({{"name", "regular"}},
                  {binary::Node{.tag = "snapshot", .content = binary::Nodes{Bytes_("x", "y")}}}),
       "", false, 0},
      {"snapshot child holding text",
       Collection({{"name", "regular"}},
                  {binary::Node{.tag = "snapshot", .content = std::string("x")}}),
       "", false, 0},
      {"patches that are not bytes or not patches",
       Collection({{"name", "regular"}, {"has_more_patches", "false"}},
                  {Patches({binary::Node{.tag = "patch"}, Bytes_("patch", ok_patch),
                            Bytes_("snapshot", snapshot_.SerializeAsString())})}),
       "", false, 1},
      {"nothing at all", Collection({{"name", "regular"}, {"has_more_patches", "true"}}, {}), "",
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case holds a blob to fetch. The download function is passed all the same, so that a
    // reference picked up by mistake would be fetched and show in the checks below.
    auto parsed = ParsePatchList(c.node, Download());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    if (c.attr_err.empty()) {
      EXPECT_FALSE(parsed->attr_err) << parsed->attr_err.Text();
    } else {
      EXPECT_THAT(parsed->attr_err.Text(), HasSubstr(c.attr_err));
    }
    EXPECT_EQ(parsed->list.has_more_patches, c.has_more);
    EXPECT_FALSE(parsed->list.snapshot != nullptr);
    EXPECT_FALSE(parsed->list.snapshot_reference.has_value());
    EXPECT_EQ(parsed->list.patches.size(), c.patches);
  }
}

}  // namespace
}  // namespace rw::client::appstate
