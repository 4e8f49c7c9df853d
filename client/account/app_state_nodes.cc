// The pure halves of app-state fetch and apply (see app_state_nodes.h).

#include "client/account/app_state_nodes.h"

#include "client/binary/errors.h"
#include "client/proto/server_sync.pb.h"
#include "client/proto/sync_action.pb.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;
using Action = WAWebProtobufSyncAction::SyncActionValue;

Node BuildAppStateQuery(std::string_view name, std::uint64_t version, bool want_snapshot) {
  Node collection{"collection",
                  {{"name", std::string(name)}, {"return_snapshot", want_snapshot ? "true" : "false"}},
                  {}};
  // The version is sent only when asking for patches. For "regular" at version 40 the node has
  // return_snapshot "false" and version 40; a snapshot request has "true" and no version, since it
  // does not build on earlier state.
  if (!want_snapshot) collection.attrs.Set("version", static_cast<std::int64_t>(version));
  return Node{"sync", {}, Nodes{std::move(collection)}};
}

Result<const Node*> AppStateCollectionNode(const Node& answer) {
  auto [collection, found] = answer.GetOptionalChildByTag({"sync", "collection"});
  // An absent collection becomes an error instead of a null pointer, so a successful result can be
  // dereferenced without a further check.
  if (!found) {
    return Unexpected(binary::MakeElementMissingError("collection", "app state patch response"));
  }
  return &collection;
}

namespace {

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// Describes an external blob in the general media form, so that FetchPatches can hand it to
// Transfers::Download. The reference keeps its binary fields as strings, hence the conversions.
media::DownloadableMedia AppStateBlob(const appstate::ExternalBlobReference& r) {
  media::DownloadableMedia what;
  what.direct_path = r.directpath();
  what.media_key = ToBytes(r.mediakey());
  what.file_enc_sha256 = ToBytes(r.fileencsha256());
  what.file_sha256 = ToBytes(r.filesha256());
  what.type = media::MediaType::kAppState;
  what.file_length = r.filesizebytes();
  what.type_name = "app state";
  return what;
}

namespace {

// The chat JID of an index (its second element); the empty JID when there is
// none or it does not parse.
JID IndexJID(const std::vector<std::string>& index, std::size_t at = 1) {
  // The bound is checked first, so short indexes are accepted: with two elements, position 1 is
  // parsed and position 2 gives the empty JID.
  if (index.size() <= at) return JID{};
  Result<JID> jid = ParseJID(index[at]);
  return jid ? *jid : JID{};
}

// The event gets its own copy of the action, because events are dispatched after the mutation list
// they came from is gone.
std::shared_ptr<const Action> Shared(const Action& action) { return std::make_shared<const Action>(action); }

template <class Event>
std::shared_ptr<Event> NewEvent(const appstate::Mutation& m, bool full_sync) {
  auto event = std::make_shared<Event>();
  // The action's timestamp is taken as milliseconds.
  event->timestamp = events::Time(std::chrono::milliseconds(m.action.timestamp()));
  event->action = Shared(m.action);
  event->from_full_sync = full_sync;
  return event;
}

template <class Event>
std::shared_ptr<Event> ChatEvent(const appstate::Mutation& m, bool full_sync) {
  auto event = NewEvent<Event>(m, full_sync);
  event->jid = IndexJID(m.index);
  return event;
}

// "star" and "deleteMessageForMe": chat, message id, from me, sender.
template <class Event>
std::shared_ptr<Event> MessageEvent(const appstate::Mutation& m, bool full_sync) {
  auto event = NewEvent<Event>(m, full_sync);
  event->chat_jid = IndexJID(m.index);
  // Elements 2 to 4 are read without a bounds check, so callers must first make sure the index has
  // at least five elements.
  event->message_id = m.index[2];
  event->is_from_me = m.index[3] == "1";
  // A "0" in the sender place stands for no sender and leaves the field unset. For example, star,
  // chat, "ABC", "1", "0" gives message ABC, from me, with no sender JID.
  if (m.index[4] != "0") event->sender_jid = IndexJID(m.index, 4);
  return event;
}

}  // namespace

std::vector<store::ContactEntry> TakeSnapshotContacts(std::vector<appstate::Mutation>& mutations) {
  std::vector<store::ContactEntry> out;
  // The predicate also collects the entries, which works because erase_if calls it exactly once
  // for each mutation. Returning true both removes the mutation and means its entry was stored in
  // `out`.
  std::erase_if(mutations, [&out](const appstate::Mutation& m) {
    if (m.index.size() < 2 || (m.index[0] != "contact" && m.index[0] != "lid_contact")) return false;
    Result<JID> jid = ParseJID(m.index[1]);
    // A contact whose JID does not parse stays in the list and goes through the ordinary path for
    // single mutations.
    if (!jid) return false;
    store::ContactEntry entry;
    entry.jid = *jid;
    if (m.index[0] == "contact") {
      const auto& action = m.action.contactaction();
      entry.first_name = action.firstname();
      entry.full_name = action.fullname();
      entry.username = action.username();
      // Records whether the field was present, so that an absent username can be told from an
      // empty one.
      entry.username_set = action.has_username();
    } else {
      const auto& action = m.action.lidcontactaction();
      entry.first_name = action.firstname();
      entry.full_name = action.fullname();
      entry.username = action.username();
      entry.username_set = action.has_username();
    }
    out.push_back(std::move(entry));
    return true;
  });
  return out;
}

AppStateChange ReadMutation(const appstate::Mutation& m, bool full_sync) {
  using Store = AppStateChange::Store;
  AppStateChange out;
  const bool set = m.operation == appstate::Operation::kSet;
  // Tested before the SET check below because a REMOVE matters for this kind: it leaves the salt
  // empty, which ApplyMutation turns into a delete.
  if (m.index.size() == 1 && m.index[0] == "nct_salt_sync") {
    out.store = Store::kNCTSalt;
    if (set) out.salt = ToBytes(m.action.nctsaltsyncaction().salt());
    return out;
  }
  // For the other kinds a REMOVE, like an empty index, changes no store and raises no event. Past
  // this line the index has at least one element and the operation is a SET.
  if (!set || m.index.empty()) return out;
  const std::string& kind = m.index[0];
  const Action& a = m.action;
  if (kind == "mute") {
    out.store = Store::kMute;
    out.jid = IndexJID(m.index);
    const auto& mute = a.muteaction();
    // The end time is read only while muted is set; otherwise muted_until keeps its default. An
    // end of -1 becomes kMutedForever, and 60000 becomes the time 60 seconds into the clock's
    // epoch.
    if (mute.muted()) {
      out.muted_until = mute.muteendtimestamp() < 0
                            ? store::kMutedForever
                            : store::Time(std::chrono::milliseconds(mute.muteendtimestamp()));
    }
    out.event = ChatEvent<events::Mute>(m, full_sync);
  } else if (kind == "star") {
    // Five elements are what MessageEvent reads unchecked; a shorter index yields no event.
    if (m.index.size() >= 5) out.event = MessageEvent<events::Star>(m, full_sync);
  } else if (kind == "pin_v1") {
    out.store = Store::kPin;
    out.jid = IndexJID(m.index);
    // Unpinning also arrives as a SET, with this flag false, so the flag is stored as it is;
    // archiving below works alike.
    out.flag = a.pinaction().pinned();
    out.event = ChatEvent<events::Pin>(m, full_sync);
  } else if (kind == "archive") {
    out.store = Store::kArchive;
    out.jid = IndexJID(m.index);
    out.flag = a.archivechataction().archived();
    out.event = ChatEvent<events::Archive>(m, full_sync);
  } else if (kind == "contact" || kind == "lid_contact") {
    // Both kinds write to the same contact store, but each has its own action message and its own
    // event type, so the fields must come from the matching one.
    out.store = Store::kContact;
    out.jid = IndexJID(m.index);
    if (kind == "contact") {
      out.full_name = a.contactaction().fullname();
      out.first_name = a.contactaction().firstname();
      out.username = a.contactaction().username();
      out.event = ChatEvent<events::Contact>(m, full_sync);
    } else {
      out.full_name = a.lidcontactaction().fullname();
      out.first_name = a.lidcontactaction().firstname();
      out.username = a.lidcontactaction().username();
      out.event = ChatEvent<events::LIDContact>(m, full_sync);
    }
  } else if (kind == "clearChat") {
    auto event = ChatEvent<events::ClearChat>(m, full_sync);
    // The media flag sits at position 3 here but at position 2 for "deleteChat". An index too
    // short to hold it means false.
    event->delete_media = m.index.size() > 3 && m.index[3] == "1";
    out.event = std::move(event);
  } else if (kind == "deleteChat") {
    auto event = ChatEvent<events::DeleteChat>(m, full_sync);
    event->delete_media = m.index.size() > 2 && m.index[2] == "1";
    out.event = std::move(event);
  } else if (kind == "markChatAsRead") {
    out.event = ChatEvent<events::MarkChatAsRead>(m, full_sync);
  } else if (kind == "userStatusMute") {
    out.event = ChatEvent<events::UserStatusMute>(m, full_sync);
  } else if (kind == "label_jid") {
    if (m.index.size() >= 3) {
      // Label indexes hold the label id at position 1 and the chat at position 2, so ChatEvent,
      // which reads the JID from position 1, would not fit.
      auto event = NewEvent<events::LabelAssociationChat>(m, full_sync);
      event->label_id = m.index[1];
      event->jid = IndexJID(m.index, 2);
      out.event = std::move(event);
    }
  } else if (kind == "label_message") {
    if (m.index.size() >= 6) {
      auto event = NewEvent<events::LabelAssociationMessage>(m, full_sync);
      event->label_id = m.index[1];
      event->jid = IndexJID(m.index, 2);
      event->message_id = m.index[3];
      out.event = std::move(event);
    }
  } else if (kind == "label_edit") {
    auto event = NewEvent<events::LabelEdit>(m, full_sync);
    // Unlike the label association kinds, a short index still raises this event, only without a
    // label id.
    if (m.index.size() >= 2) event->label_id = m.index[1];
    out.event = std::move(event);
  } else if (kind == "quick_reply") {
    if (m.index.size() >= 2) {
      auto event = NewEvent<events::QuickReply>(m, full_sync);
      event->id = m.index[1];
      out.event = std::move(event);
    }
  } else if (kind == "setting_pushName") {
    out.store = Store::kPushName;
    out.push_name = a.pushnamesetting().name();
    out.event = NewEvent<events::PushNameSetting>(m, full_sync);
  } else if (kind == "setting_unarchiveChats") {
    out.event = NewEvent<events::UnarchiveChatsSetting>(m, full_sync);
  } else if (kind == "deleteMessageForMe") {
    if (m.index.size() >= 5) out.event = MessageEvent<events::DeleteForMe>(m, full_sync);
  }
  // An unknown kind arrives here with no store change and no typed event; CollectEvents can still
  // raise the raw event for it.
  return out;
}

WAWebProtobufsE2E::Message BuildAppStateKeyRequest(const std::vector<Bytes>& key_ids) {
  WAWebProtobufsE2E::Message message;
  auto* protocol = message.mutable_protocolmessage();
  protocol->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  auto* request = protocol->mutable_appstatesynckeyrequest();
  for (const Bytes& id : key_ids) {
    // Ids travel as raw bytes, not in the hex form used for the request map and the log, and all
    // of them share one message.
    request->add_keyids()->set_keyid(std::string(id.begin(), id.end()));
  }
  return message;
}

}  // namespace rw::client
