/*
 * Serves app-state sync queries from collections held in memory. Install hooks a handler into a
 * ChatServer, and each collection element of a matching iq passes through Answer, which sends
 * either a snapshot or a page of patches. Tests fill the other side through AddPatch, which
 * advances the collection's state and appends the patch it yields, so version and history grow
 * together. Snapshots and external mutations go through PutBlob to the media host, and the stanza
 * carries only a reference. One mutex guards all of this; At and PutBlob expect the caller to hold
 * it.
 */
#include "testing/fakeservice/appstate_server.h"

#include <openssl/rand.h>

#include "client/binary/attr_utility.h"
#include "client/media/media_crypto.h"
#include "client/proto/server_sync.pb.h"

namespace rw::fakeservice {

using client::binary::Node;
using client::binary::Nodes;

namespace {

// The request's id is copied unchanged so the client can pair the answer with its query.
Node Result(const Node& request, Nodes children) {
  Node answer{"iq", {{"type", "result"}, {"from", client::kServerAddress}}, {}};
  if (const auto* id = request.attrs.Find("id")) answer.attrs.Set("id", *id);
  if (!children.empty()) answer.content = std::move(children);
  return answer;
}

Bytes Serialized(const google::protobuf::MessageLite& message) {
  std::string s = message.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

}  // namespace

std::shared_ptr<AppStateServer> AppStateServer::Install(ChatServer& server, MediaHost* media,
                                                        AppStateKey key) {
  std::shared_ptr<AppStateServer> self(new AppStateServer(media, std::move(key)));
  // The handler stays registered in the ChatServer, so it holds only a weak pointer. Once the
  // caller drops the returned pointer, these queries count as unhandled.
  std::weak_ptr<AppStateServer> weak = self;
  server.AddStanzaHandler([weak](std::shared_ptr<ChatConnection> conn, const Node& node) -> awaitable<bool> {
    auto server = weak.lock();
    if (!server || node.tag != "iq") co_return false;
    client::binary::AttrUtility ag = node.AttrGetter();
    if (ag.OptionalString("xmlns") != "w:sync:app:state" || ag.OptionalString("type") != "set") {
      co_return false;
    }
    Nodes answers;
    // Answer locks per collection, so a patch added meanwhile may show in a later collection of
    // the same reply. No lock is held across the send below.
    for (const Node& collection : node.GetChildByTag("sync").GetChildren()) {
      if (collection.tag == "collection") answers.push_back(server->Answer(collection));
    }
    Node answer = Result(node, Nodes{Node{"sync", {}, std::move(answers)}});
    (void)co_await conn->SendAsync(answer);
    co_return true;
  });
  return self;
}

// Creates the collection on first mention, even when that is a query or a Version call. The caller
// must hold mu_.
AppStateServer::Collection& AppStateServer::At(const std::string& name) {
  auto& slot = collections_[name];
  if (!slot) slot = std::make_unique<Collection>(name, key_);
  return *slot;
}

void AppStateServer::AddPatch(const std::string& name, std::vector<AppStateRecordSpec> records,
                              AppStatePatchFaults faults, bool external) {
  std::lock_guard lock(mu_);
  Collection& c = At(name);
  // The state moves to version v and the patch lands at patches[v - 1]: the first patch makes
  // version 1 and sits at index 0. Answer indexes by version, so both steps must stay under one
  // lock.
  WAWebProtobufsServerSync::SyncdPatch patch = c.state.Patch(records, faults);
  if (external) {
    WAWebProtobufsServerSync::SyncdMutations mutations;
    *mutations.mutable_mutations() = patch.mutations();
    // Only the mutations leave the patch, after they are copied; the MACs stay inline.
    patch.clear_mutations();
    *patch.mutable_externalmutations() = PutBlob(mutations.SerializeAsString());
  }
  c.patches.push_back(std::move(patch));
}

void AppStateServer::SetWrongSnapshotMAC(const std::string& name, bool wrong) {
  std::lock_guard lock(mu_);
  At(name).wrong_snapshot_mac = wrong;
}

void AppStateServer::SetPageSize(std::size_t patches) {
  std::lock_guard lock(mu_);
  page_size_ = patches;
}

void AppStateServer::SendUnaskedSnapshot(const std::string& name) {
  std::lock_guard lock(mu_);
  At(name).unasked_snapshot = true;
}

std::uint64_t AppStateServer::Version(const std::string& name) {
  std::lock_guard lock(mu_);
  return At(name).state.Version();
}

std::vector<std::string> AppStateServer::Queries() {
  std::lock_guard lock(mu_);
  return queries_;
}

WAWebProtobufsServerSync::ExternalBlobReference AppStateServer::PutBlob(const std::string& plaintext) {
  Bytes media_key(32);
  RAND_bytes(media_key.data(), static_cast<int>(media_key.size()));
  auto encrypted = client::media::EncryptMedia(AsBytes(plaintext), media_key,
                                               client::media::MediaType::kAppState);
  std::string path = "/appstate/" + std::to_string(++blob_counter_) + ".enc?ccb=1";
  // Without a media host the reference is still built, but nothing is stored under its path.
  if (media_ != nullptr) media_->Put(path, encrypted->blob);
  WAWebProtobufsServerSync::ExternalBlobReference reference;
  reference.set_mediakey(std::string(media_key.begin(), media_key.end()));
  reference.set_directpath(path);
  reference.set_filesizebytes(plaintext.size());
  reference.set_filesha256(std::string(encrypted->file_sha256.begin(), encrypted->file_sha256.end()));
  reference.set_fileencsha256(
      std::string(encrypted->file_enc_sha256.begin(), encrypted->file_enc_sha256.end()));
  return reference;
}

Node AppStateServer::Answer(const Node& query) {
  std::lock_guard lock(mu_);
  client::binary::AttrUtility ag = query.AttrGetter();
  const std::string name = ag.OptionalString("name");
  const bool want_snapshot = ag.OptionalBool("return_snapshot");
  const std::uint64_t from = static_cast<std::uint64_t>(ag.OptionalInt("version"));
  queries_.push_back(name + (want_snapshot ? ":snapshot" : ":v" + std::to_string(from)));
  Collection& c = At(name);
  Node collection{"collection", {{"name", name}}, {}};
  Nodes children;
  std::uint64_t version = from;
  // The one-shot flag is cleared only when it is consulted: a query that asks for a snapshot
  // itself short-circuits past it, leaving it for the next query that does not.
  if (want_snapshot || std::exchange(c.unasked_snapshot, false)) {
    WAWebProtobufsServerSync::SyncdSnapshot snapshot = c.state.Snapshot(c.wrong_snapshot_mac);
    Bytes reference = Serialized(PutBlob(snapshot.SerializeAsString()));
    children.push_back(Node{"snapshot", {}, std::move(reference)});
    version = c.state.Version();
  } else {
    Nodes patches;
    // patches[v] leads from v to v + 1. With five patches, a page size of 2 and a client at 2,
    // indexes 2 and 3 are sent, the version becomes 4, and has_more_patches is set since 4 < 5. A
    // client at 5 gets no content and its own version back.
    while (version < c.patches.size() && patches.size() < page_size_) {
      patches.push_back(Node{"patch", {}, Serialized(c.patches[version])});
      ++version;
    }
    if (!patches.empty()) children.push_back(Node{"patches", {}, std::move(patches)});
    if (version < c.patches.size()) collection.attrs.Set("has_more_patches", "true");
  }
  collection.attrs.Set("version", static_cast<std::int64_t>(version));
  if (!children.empty()) collection.content = std::move(children);
  return collection;
}

}  // namespace rw::fakeservice
