// The pure halves of our own devices' protocol messages (see
// history_sync_nodes.h).

#include "client/account/history_sync_nodes.h"

#include <zlib.h>

#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace rw::client {

using binary::Node;

namespace {

// The most a history-sync blob may inflate to: our own phone sends it, but a
// bound keeps one broken or hostile blob from taking the process's memory.
constexpr std::size_t kMaxHistorySyncSize = std::size_t{256} << 20;

// The zlib stream's two header bytes: deflate method, a checksum over both,
// no preset dictionary.
Error CheckZlibHeader(ByteView data) {
  // Both header bytes must exist before they are read below; an empty or one-byte blob ends here
  // with the EOF text and never reaches inflate.
  if (data.size() < 2) {
    return Errorf("failed to prepare to decompress: {}", Error::New("unexpected EOF"));
  }
  const unsigned cmf = data[0];
  const unsigned flg = data[1];
  // The low nibble is the method (8 is deflate), the high nibble the window size, at most 7. Both
  // bytes read as one big-endian number must divide by 31: 0x78 0x9C is 30876, which is 31 * 996.
  // Plain text starting with 'p' (0x70) already fails on its low nibble, 0.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20)) {
    return Errorf("failed to prepare to decompress: {}", Error::New("zlib: invalid header"));
  }
  return {};
}

// A zlib stream inflated piece by piece for the protobuf parser, so that a
// record is parsed without its whole plaintext in memory (a history sync
// runs to many megabytes). Next() ends at the stream's end or at its first
// error, which error() then names; at most `limit` bytes come out.
class InflateStream final : public google::protobuf::io::ZeroCopyInputStream {
 public:
  InflateStream(ByteView data, std::size_t limit) : limit_(limit) {
    // Zeroing leaves zlib's allocator hooks null, which selects its default allocators;
    // inflateInit reads them, so this comes first.
    std::memset(&zs_, 0, sizeof(zs_));
    // The stream reads straight from `data` and keeps no copy, so the blob must outlive this
    // object. The whole input is given once and not refilled.
    zs_.next_in = const_cast<Bytef*>(data.data());
    zs_.avail_in = static_cast<uInt>(data.size());
    // A constructor has no return value, so a failure is kept in error_, and the first Next()
    // returns false because of it.
    if (inflateInit(&zs_) != Z_OK) {
      error_ = Error::New("zlib: inflateInit failed");
    } else {
      initialised_ = true;
    }
  }
  ~InflateStream() override {
    if (initialised_) inflateEnd(&zs_);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  bool Next(const void** data, int* size) override {
    // Bytes given back by BackUp() are still at the end of buffer_, so they are handed out again
    // without inflating. With filled_ 65536 and backed_up_ 100, the piece starts at offset 65436.
    if (backed_up_ > 0) {
      *data = buffer_.data() + (filled_ - backed_up_);
      *size = backed_up_;
      backed_up_ = 0;
      return true;
    }
    if (done_ || error_) return false;
    for (;;) {
      // Checked before inflating, so the output room computed below is at least one byte.
      if (produced_ >= limit_) {
        error_ = Errorf("history sync larger than {} bytes", limit_);
        return false;
      }
      zs_.next_out = buffer_.data();
      // The last piece is cut to what the limit still allows: with a limit of 100000, the first
      // piece holds up to 65536 bytes and the next at most 34464.
      zs_.avail_out = static_cast<uInt>(std::min(buffer_.size(), limit_ - produced_));
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      filled_ = static_cast<int>(zs_.next_out - buffer_.data());
      produced_ += static_cast<std::size_t>(filled_);
      if (rc == Z_STREAM_END) {
        // The final call may also have produced bytes. They are returned below, and the call after
        // that ends on done_.
        done_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs_.avail_out == 0)) {
        // Z_BUF_ERROR means that inflate could make no progress. With output room left, that is
        // for want of input: the blob stops before the stream's end.
        const char* why = rc == Z_BUF_ERROR ? "unexpected EOF"
                                            : (zs_.msg != nullptr ? zs_.msg : "invalid data");
        error_ = Errorf("zlib: {}", why);
        return false;
      }
      if (filled_ > 0) {
        *data = buffer_.data();
        *size = filled_;
        return true;
      }
      // Reached when the call gave no bytes: at the stream's end there is nothing more, otherwise
      // inflate is called again.
      if (done_) return false;
    }
  }
  // Plain assignment is enough, because a piece from Next() ends at filled_ even when it is handed
  // out a second time. `count` may not exceed the size of the last piece.
  void BackUp(int count) override { backed_up_ = count; }
  bool Skip(int count) override {
    const void* data;
    int size;
    // Skipping still inflates, since a zlib stream can't be jumped over. For 70000 bytes, a first
    // full piece leaves 4464 to go, and a second full piece gives back 61072. False means the
    // stream ended too early.
    while (count > 0 && Next(&data, &size)) {
      if (size > count) {
        BackUp(size - count);
        return true;
      }
      count -= size;
    }
    return count == 0;
  }
  std::int64_t ByteCount() const override {
    // Bytes given back have not been consumed by the reader, so they don't count yet.
    return static_cast<std::int64_t>(produced_) - backed_up_;
  }

  const Error& error() const { return error_; }

 private:
  z_stream zs_;
  bool initialised_ = false;
  bool done_ = false;
  Error error_;
  std::size_t limit_;
  std::size_t produced_ = 0;
  std::array<std::uint8_t, 64 * 1024> buffer_;
  int filled_ = 0;
  int backed_up_ = 0;
};

// An address text, or the empty JID.
JID ParseOrEmpty(const std::string& text) {
  // A failed parse becomes the empty JID, so callers check the server or IsEmpty() instead of an
  // error.
  Result<JID> jid = ParseJID(text);
  return jid ? *jid : JID{};
}

std::chrono::system_clock::time_point Seconds(std::uint64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(s)));
}

}  // namespace

Result<HistorySyncRecord> DecodeHistorySyncBlob(ByteView blob) {
  // Checking the header first gives it an error text of its own, apart from damage found later in
  // the stream.
  if (Error err = CheckZlibHeader(blob)) return Unexpected(std::move(err));
  // The buffer is 64 KiB: not on the stack of a coroutine's caller.
  auto stream = std::make_unique<InflateStream>(blob, kMaxHistorySyncSize);
  HistorySyncRecord record;
  // The parser sees a stream error as a plain end of input. If that falls between two fields,
  // parsing can succeed on half a record, so error() is examined below even when `parsed` is true.
  const bool parsed = record.ParseFromZeroCopyStream(stream.get());
  if (!parsed) {
    // A damaged stream inflates to garbage before zlib notices: the rest is
    // inflated, so that damage is reported as such rather than as a bad record.
    const void* data;
    int size;
    while (stream->Next(&data, &size)) {
    }
  }
  // The stream's error comes before the parser's, because a parse failure may be just the result
  // of damaged bytes.
  if (stream->error()) return Unexpected(Errorf("failed to decompress: {}", stream->error()));
  if (!parsed) return Unexpected(Errorf("failed to unmarshal: {}", Error::New("invalid protobuf")));
  return record;
}

std::vector<store::LIDMapping> HistoryLIDPairs(const HistorySyncRecord& record,
                                               std::vector<std::string>* skipped) {
  std::vector<store::LIDMapping> out;
  out.reserve(record.phonenumbertolidmappings_size());
  for (const auto& mapping : record.phonenumbertolidmappings()) {
    Result<JID> pn = ParseJID(mapping.pnjid());
    if (!pn) {
      // `skipped` may be null; the entry is then left out without a line.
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
    // A pair needs both addresses, but a contact with just one of them still gets its entry below.
    if (pn.server == kPhoneServer && lid.server == kLidServer) out.pairs.push_back(store::LIDMapping{lid, pn});
    // When neither address is usable, `who` is the phone-number side, and the server check that
    // follows drops the contact.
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
  // Without our own address nothing is read, tokens included.
  if (own.IsEmpty()) return out;
  for (const auto& conversation : record.conversations()) {
    Result<JID> parsed = ParseJID(conversation.id());
    if (!parsed || parsed->server.empty()) continue;
    const JID& chat = *parsed;
    // Stays empty for a chat on another server, such as a group, so no token is taken from it.
    JID owner;
    if (chat.server == kLidServer) {
      owner = chat;
    } else if (chat.server == kPhoneServer) {
      owner = lid_for_pn(chat);
      // With no known LID the token is kept under the phone number rather than lost.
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
      // The sender is found in order: ourselves, then the other side of a one-to-one chat, then
      // the participant named in the key, and last the one named on the message itself.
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
      // A secret is filed by chat, sender and message id, so without a sender or an id it is
      // dropped.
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
    // The payload carries bare numbers, which become the user part of each address: assignedlid
    // 67890 and pn 12345 give "67890" on the LID server and "12345" on the phone server.
    out.pairs.push_back(store::LIDMapping{NewJID(std::to_string(mapping.assignedlid()), kLidServer),
                                          NewJID(std::to_string(mapping.pn()), kPhoneServer)});
  }
  return out;
}

Node BuildProtocolReceipt(std::string_view id, std::string_view type, const JID& own_user) {
  return Node{"receipt", {{"id", std::string(id)}, {"type", std::string(type)}, {"to", own_user}}, {}};
}

}  // namespace rw::client
