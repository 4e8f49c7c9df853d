#ifndef RW_TESTING_FAKESERVICE_APPSTATE_SERVER_H_
#define RW_TESTING_FAKESERVICE_APPSTATE_SERVER_H_

// The simulated service's app-state server. Installed on a ChatServer (and,
// for snapshots and external patches, a MediaHost), it keeps collections with
// their versions and patch history (built by appstate_builder.h, from the
// primitives) and answers:
//
//   <iq xmlns="w:sync:app:state" type="set"><sync>
//     <collection name return_snapshot="true"/>                  the snapshot at the current
//                                                                version, as an external blob
//     <collection name return_snapshot="false" version="v"/>     the patches after v, at most
//   </sync></iq>                                                  page_size of them; has_more_patches
//                                                                when more follow
//   -> <iq type="result"><sync><collection name version [has_more_patches="true"]>
//        [<snapshot>ExternalBlobReference</snapshot>] [<patches><patch>SyncdPatch</patch>...</patches>]
//      </collection></sync></iq>
//
// A patch marked external travels as a blob on the media host, referenced by
// its externalMutations. Blobs are encrypted as media of the app-state type.
//
// Threads: the answer runs on the service's thread; every public method may
// be called from the test's thread (one mutex).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fakeservice/appstate_builder.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/media_host.h"

namespace rw::fakeservice {

class AppStateServer {
 public:
  // `media` may be null: then snapshots and external patches cannot be sent.
  static std::shared_ptr<AppStateServer> Install(ChatServer& server, MediaHost* media,
                                                 AppStateKey key);

  // Applies `records` to collection `name` (made empty at version 0 when
  // new) as its next patch, kept for the fetches to come.
  void AddPatch(const std::string& name, std::vector<AppStateRecordSpec> records,
                AppStatePatchFaults faults = {}, bool external = false);
  // The snapshot answers carry a wrong MAC from now on.
  void SetWrongSnapshotMAC(const std::string& name, bool wrong);
  // Answers at most this many patches per collection and round.
  void SetPageSize(std::size_t patches);
  // The next answer for `name` carries a snapshot although none was asked.
  void SendUnaskedSnapshot(const std::string& name);
  std::uint64_t Version(const std::string& name);

  // Each collection query the client sent: "name:snapshot" or "name:v<version>".
  std::vector<std::string> Queries();

 private:
  struct Collection {
    explicit Collection(std::string name, AppStateKey key) : state(std::move(name), std::move(key)) {}
    AppStateCollection state;
    std::vector<WAWebProtobufsServerSync::SyncdPatch> patches;  // patches[v - 1] is version v
    bool wrong_snapshot_mac = false;
    bool unasked_snapshot = false;
  };
  AppStateServer(MediaHost* media, AppStateKey key) : media_(media), key_(std::move(key)) {}
  Collection& At(const std::string& name);
  client::binary::Node Answer(const client::binary::Node& collection);
  // Stores `plaintext` as an encrypted app-state blob on the media host.
  WAWebProtobufsServerSync::ExternalBlobReference PutBlob(const std::string& plaintext);

  MediaHost* media_;
  AppStateKey key_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Collection>> collections_;
  std::size_t page_size_ = 1000;
  std::uint64_t blob_counter_ = 0;
  std::vector<std::string> queries_;
};

}  // namespace rw::fakeservice

#endif  // RW_TESTING_FAKESERVICE_APPSTATE_SERVER_H_
