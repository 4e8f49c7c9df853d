#ifndef RW_CLIENT_ACCOUNT_APP_STATE_NODES_H_
#define RW_CLIENT_ACCOUNT_APP_STATE_NODES_H_

// The pure halves of app-state fetch and apply: the query, reading its
// answer, what one decoded mutation does to the stores and which event it
// raises, the contacts of a first sync, and the key request to our devices.
// No I/O; app_state.cc does the fetching and the writes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/appstate/patch_list.h"
#include "client/binary/node.h"
#include "client/core/events.h"
#include "client/media/media.h"
#include "client/proto/e2e.pb.h"
#include "client/store/store.h"
#include "client/types/jid.h"
#include "common/bytes.h"
#include "common/result.h"

namespace rw::client {

// <collection name return_snapshot [version]/>: patches from `version`, or
// a snapshot when `want_snapshot` (then without a version).
binary::Node BuildAppStateQuery(std::string_view name, std::uint64_t version, bool want_snapshot);

// The `collection` of a fetch's answer (<sync><collection/></sync>). Error:
// the element-missing error for "collection" in "app state patch response".
Result<const binary::Node*> AppStateCollectionNode(const binary::Node& answer);

// An external blob of a collection as a download of the app-state media type.
media::DownloadableMedia AppStateBlob(const appstate::ExternalBlobReference& reference);

// The "contact" and "lid_contact" mutations of `mutations` (index of two
// elements or more, the second a JID that parses), taken out of the list as
// entries for one bulk write.
std::vector<store::ContactEntry> TakeSnapshotContacts(std::vector<appstate::Mutation>& mutations);

// What one decoded mutation does: its store write and its event.
struct AppStateChange {
  enum class Store { kNone, kNCTSalt, kMute, kPin, kArchive, kContact, kPushName } store = Store::kNone;
  JID jid;
  store::Time muted_until{};  // kMute
  bool flag = false;          // kPin, kArchive
  std::string full_name, first_name, username;  // kContact
  std::string push_name;                        // kPushName
  Bytes salt;  // kNCTSalt: the new salt; empty clears it
  // The event of the mutation (before the emit rules); null for none.
  std::shared_ptr<events::Event> event;
};
// Reads `mutation` by its index's first element. A REMOVE does nothing but
// clear the NCT salt; an index too short for its kind does nothing.
AppStateChange ReadMutation(const appstate::Mutation& mutation, bool full_sync);

// The protocol message that asks our own devices for app-state keys.
WAWebProtobufsE2E::Message BuildAppStateKeyRequest(const std::vector<Bytes>& key_ids);

}  // namespace rw::client

#endif  // RW_CLIENT_ACCOUNT_APP_STATE_NODES_H_
