// The pure halves of our own devices' protocol messages (see
// history_sync_nodes.h).

#include "client/account/history_sync_nodes.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace rw::client {

using binary::Node;

namespace {

// The most a history-sync blob may inflate to: our own phone sends it, but a
// bound keeps one broken or hostile blob from taking the process's memory.
constexpr std::size_t kMaxHistorySyncSize = std::size_t{256} << 20;

Result<Bytes> Inflate(ByteView data) {
  // The two header bytes: deflate method, a checksum over both, no preset
  // dictionary.
  if (data.size() < 2) return Unexpected(Errorf("failed to prepare to decompress: {}", Error::New("unexpected EOF")));
  const unsigned cmf = data[0];
  const unsigned flg = data[1];
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20)) {
    return Unexpected(Errorf("failed to prepare to decompress: {}", Error::New("zlib: invalid header")));
  }
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  if (inflateInit(&zs) != Z_OK) {
    return Unexpected(Errorf("failed to prepare to decompress: {}", Error::New("zlib: inflateInit failed")));
  }
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};
  Bytes out(std::clamp<std::size_t>(data.size() * 4, 1024, kMaxHistorySyncSize));
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= kMaxHistorySyncSize) {
        return Unexpected(Errorf("failed to decompress: {}",
                                 Errorf("history sync larger than {} bytes", kMaxHistorySyncSize)));
      }
      out.resize(std::min(out.size() * 2, kMaxHistorySyncSize));
    }
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_out == 0)) continue;
    const char* why = rc == Z_BUF_ERROR ? "unexpected EOF" : (zs.msg != nullptr ? zs.msg : "invalid data");
    return Unexpected(Errorf("failed to decompress: {}", Errorf("zlib: {}", why)));
  }
  out.resize(produced);
  return out;
}

// An address text, or the empty JID.
JID ParseOrEmpty(const std::string& text) {
  Result<JID> jid = ParseJID(text);
  return jid ? *jid : JID{};
}

std::chrono::system_clock::time_point Seconds(std::uint64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(s)));
}

}  // namespace

Result<HistorySyncRecord> DecodeHistorySyncBlob(ByteView blob) {
  Result<Bytes> plain = Inflate(blob);
  if (!plain) return Unexpected(plain.error());
  HistorySyncRecord record;
  if (!record.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    return Unexpected(Errorf("failed to unmarshal: {}", Error::New("invalid protobuf")));
  }
  return record;
}

std::vector<store::LIDMapping> HistoryLIDPairs(const HistorySyncRecord& record,
                                               std::vector<std::string>* skipped) {
  std::vector<store::LIDMapping> out;
  out.reserve(record.phonenumbertolidmappings_size());
  for (const auto& mapping : record.phonenumbertolidmappings()) {
    Result<JID> pn = ParseJID(mapping.pnjid());
    if (!pn) {
      if (skipped) {
        skipped->push_back(fmt::format("Failed to parse phone number from history sync pn_jid={} lid_jid={}",
                                       mapping.pnjid(), mapping.lidjid()));
      }
      continue;
    }
    if (pn->server == kLegacyPhoneServer) pn->server = std::string(kPhoneServer);
    Result<JID> lid = ParseJID(mapping.lidjid());
    if (!lid) {
      if (skipped) {
        skipped->push_back(fmt::format("Failed to parse LID from history sync pn_jid={} lid_jid={}",
                                       mapping.pnjid(), mapping.lidjid()));
      }
      continue;
    }
    out.push_back(store::LIDMapping{*lid, *pn});
  }
  return out;
}

InlineContacts ReadInlineContacts(const HistorySyncRecord& record) {
  InlineContacts out;
  for (const auto& contact : record.inlinecontacts()) {
    const JID pn = ParseOrEmpty(contact.pnjid()).ToNonAD();
    const JID lid = ParseOrEmpty(contact.lidjid()).ToNonAD();
    if (pn.server == kPhoneServer && lid.server == kLidServer) out.pairs.push_back(store::LIDMapping{lid, pn});
    const JID& who = lid.server == kLidServer ? lid : pn;
    if (who.server != kLidServer && who.server != kPhoneServer) continue;
    out.contacts.push_back(store::ContactEntry{.jid = who,
                                               .first_name = contact.firstname(),
                                               .full_name = contact.fullname(),
                                               .username = contact.username(),
                                               .username_set = true});
  }
  return out;
}

ConversationSecrets ReadConversationSecrets(const HistorySyncRecord& record, const JID& own,
                                            const std::function<JID(const JID&)>& lid_for_pn) {
  ConversationSecrets out;
  if (own.IsEmpty()) return out;
  for (const auto& conversation : record.conversations()) {
    Result<JID> parsed = ParseJID(conversation.id());
    if (!parsed || parsed->server.empty()) continue;
    const JID& chat = *parsed;
    JID owner;
    if (chat.server == kLidServer) {
      owner = chat;
    } else if (chat.server == kPhoneServer) {
      owner = lid_for_pn(chat);
      if (owner.IsEmpty()) owner = chat;
    }
    if (!owner.IsEmpty() && conversation.has_tctoken()) {
      out.tokens.push_back(store::PrivacyToken{.user = owner,
                                               .token = Bytes(conversation.tctoken().begin(),
                                                              conversation.tctoken().end()),
                                               .timestamp = Seconds(conversation.tctokentimestamp()),
                                               .sender_timestamp = Seconds(conversation.tctokensendertimestamp())});
    }
    for (const auto& item : conversation.messages()) {
      const auto& web = item.message();
      if (web.messagesecret().empty()) continue;
      const auto& key = web.key();
      JID sender;
      if (key.fromme()) {
        sender = own;
      } else if (chat.server == kPhoneServer || chat.server == kLidServer) {
        sender = chat;
      } else if (!key.participant().empty()) {
        sender = ParseOrEmpty(key.participant());
      } else if (!web.participant().empty()) {
        sender = ParseOrEmpty(web.participant());
      }
      if (sender.IsEmpty() || key.id().empty()) continue;
      out.secrets.push_back(store::MessageSecretInsert{
          .chat = chat, .sender = sender, .id = key.id(),
          .secret = Bytes(web.messagesecret().begin(), web.messagesecret().end())});
    }
  }
  return out;
}

Result<LIDMigration> ParseLIDMigration(ByteView payload) {
  WAWebProtobufsHistorySync::LIDMigrationMappingSyncPayload parsed;
  if (!parsed.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return Unexpected(Errorf("failed to unmarshal: {}", Error::New("invalid protobuf")));
  }
  LIDMigration out;
  out.chat_db_migration_timestamp = parsed.chatdbmigrationtimestamp();
  out.pairs.reserve(parsed.pntolidmappings_size());
  for (const auto& mapping : parsed.pntolidmappings()) {
    out.pairs.push_back(store::LIDMapping{NewJID(std::to_string(mapping.assignedlid()), kLidServer),
                                          NewJID(std::to_string(mapping.pn()), kPhoneServer)});
  }
  return out;
}

Node BuildProtocolReceipt(std::string_view id, std::string_view type, const JID& own_user) {
  return Node{"receipt", {{"id", std::string(id)}, {"type", std::string(type)}, {"to", own_user}}, {}};
}

}  // namespace rw::client
