// Message receive (see receive.h).

#include "client/messaging/receive.h"

#include <exception>

#include "client/binary/attr_utility.h"
#include "client/messaging/receipts.h"
#include "client/messaging/retry.h"
#include "client/messaging/session_locks.h"
#include "client/messaging/signal_stage.h"
#include "client/proto/e2e.pb.h"
#include "client/store/device.h"
#include "client/util/gcmutil.h"
#include "signal/errors.h"
#include "signal/groups/group_cipher.h"
#include "signal/groups/group_session_builder.h"
#include "signal/kdf/hkdf.h"
#include "signal/protocol/prekey_signal_message.h"
#include "signal/protocol/sender_key_message.h"
#include "signal/protocol/signal_message.h"
#include "signal/session/session_cipher.h"

namespace rw::client {

using binary::AttrUtility;
using binary::Node;
using binary::Nodes;
using E2E = WAWebProtobufsE2E::Message;

namespace {

// How often old buffered hashes are swept.
constexpr auto kBufferCleanupInterval = std::chrono::hours(12);

// Runs `decrypt` against a staged copy of the Signal state and commits what it
// changed only when it succeeded, in one transaction with the buffered
// plaintext. With the event buffer on, a ciphertext decrypted before is
// answered from the buffer (its plaintext not yet cleared) or refused as
// processed, without touching the Signal state.
template <class Fn>
Result<Receiver::Decrypted> StagedDecrypt(store::Device& device, bool use_buffer, Ctx ctx,
                                ByteView ciphertext, std::span<const std::string_view> labels,
                                Time server_time, Fn&& decrypt) {
  Receiver::Decrypted out;
  if (use_buffer) {
    // The labels are hashed with the ciphertext, so the kind of encryption and the addresses are
    // part of the key under which a message counts as seen.
    out.hash = BufferedEventHash(ciphertext, labels);
    Result<std::optional<store::BufferedEvent>> found =
        device.event_buffer->GetBufferedEvent(ctx, *out.hash);
    if (!found) return Unexpected(Errorf("failed to get buffered event: {}", found.error()));
    // An entry that still has its plaintext was decrypted and committed, but its handling did not
    // get as far as clearing it. Handing the plaintext out again lets the handlers have another
    // try, which the Signal state could not offer because its message key is used up.
    if (*found) {
      if ((*found)->plaintext) {
        out.plaintext = std::move(*(*found)->plaintext);
        return out;
      }
      auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
          (*found)->insert_time.time_since_epoch());
      // DecryptMessages looks for this error with Is and skips the child, so the error has to stay
      // recognisable inside the formatted text.
      return Unexpected(Errorf("{} at {} ms after the epoch", kErrEventAlreadyProcessed, at.count()));
    }
  }
  StagedSignalStore stage(device);
  Result<Bytes> plaintext = decrypt(stage);
  // The stage is dropped here with its changes, so a message that fails to decrypt leaves the
  // stored sessions as they were.
  if (!plaintext) return Unexpected(plaintext.error());
  out.plaintext = std::move(*plaintext);
  // The Signal changes and the buffered plaintext go in together. If the session moved on without
  // the plaintext being saved, a redelivered copy could be neither decrypted nor answered from the
  // buffer.
  auto commit = [&](Ctx tx) -> Error {
    if (Error err = stage.Commit(tx)) return err;
    if (out.hash) {
      if (Error err = device.event_buffer->PutBufferedEvent(tx, *out.hash, out.plaintext, server_time)) {
        return Errorf("failed to save decrypted event to buffer: {}", err);
      }
    }
    return Error();
  };
  // The transaction is used with the event buffer off as well; then there is no hash and only the
  // stage is written.
  Error err = device.event_buffer->DoDecryptionTxn(ctx, commit);
  if (err) return Unexpected(err);
  return out;
}

// Refuses a plaintext whose padding is wrong before anything is committed.
Result<Bytes> CheckPadding(Bytes plaintext, int version) {
  // The unpadded result serves as a test only and the padded plaintext is returned. The buffer
  // therefore holds padded bytes, and DecryptEnc removes the padding in one place for fresh and
  // buffered plaintexts alike.
  Result<Bytes> unpadded = UnpadMessage(plaintext, version);
  if (!unpadded) return Unexpected(Errorf("failed to unpad message: {}", unpadded.error()));
  return plaintext;
}

}  // namespace

Receiver::Receiver(Core& core, Receipts& receipts, Retries& retries, SessionLocks& locks)
    : core_(core), receipts_(receipts), retries_(retries), locks_(locks), log_(core.log()) {
  core.SetNodeHandler("message", [this](Node node) { return HandleEncryptedMessage(std::move(node)); });
  core.SetNodeHandler("appdata", [this](Node node) { return HandleEncryptedMessage(std::move(node)); });
  core.SetNodeHandler("status", [this](Node node) { return HandleUnencryptedMessage(std::move(node)); });
}

// --- entry points ---

awaitable<void> Receiver::HandleEncryptedMessage(Node node) {
  // Prepares what both kinds of message share (parsed info, address mapping, push name) and then
  // passes the stanza to one of three paths: plaintext for channels, the raw event with Signal
  // disabled, or decryption. Failing to save the push name does not stop the message.
  Ctx ctx = core_.connection_ctx();
  std::vector<std::string> warnings;
  Result<MessageInfo> parsed = ParseMessageInfo(node, OwnAddresses{core_.OwnPN(), core_.OwnLID()}, &warnings);
  // Logged before the result is checked, so warnings from a message that then failed to parse are
  // not lost.
  for (const std::string& line : warnings) log_.Warnf("{}", line);
  if (!parsed) {
    log_.Warnf("Failed to parse message: {}", parsed.error());
    co_await core_.SendAck(std::move(node), 487);
    co_return;
  }
  MessageInfo info = std::move(*parsed);
  // A reference into info, so it must not be read once info has been moved into one of the
  // branches below.
  const MessageSource& src = info.source;
  // The sender's pair is preferred; the recipient's alternative address belongs to the chat, not
  // to the sender, and is stored only when the sender has none.
  if (!src.sender_alt.IsEmpty()) {
    core_.StoreLIDPNMapping(ctx, src.sender_alt, src.sender);
  } else if (!src.recipient_alt.IsEmpty()) {
    core_.StoreLIDPNMapping(ctx, src.recipient_alt, src.chat);
  }
  // A push name of "-" is treated like an empty one and must not overwrite a stored name. The name
  // is saved under the address without its device part, so it is shared by the user's devices.
  if (!info.push_name.empty() && info.push_name != "-") {
    Result<store::NameUpdate> changed =
        core_.device().contacts->PutPushName(ctx, src.sender.ToNonAD(), info.push_name);
    if (!changed) {
      log_.Errorf("Failed to save push name of {} from {}: {}", src.sender, info.id,
                         changed.error());
    }
  }
  if (src.sender.server == kChannelServer) {
    co_await HandlePlaintext(ctx, std::move(info), std::move(node));
  } else if (core_.options().disable_signal) {
    // The application gets the stanza as it came, and no Signal session is read or changed.
    auto event = std::make_shared<events::UndecryptedMessage>();
    event->info = std::move(info);
    event->node = std::move(node);
    (void)co_await core_.DispatchEvent(*event);
  } else {
    co_await DecryptMessages(ctx, std::move(info), std::move(node));
  }
}

awaitable<void> Receiver::HandleUnencryptedMessage(Node node) {
  Ctx ctx = core_.connection_ctx();
  Result<MessageInfo> parsed = ParseMessageInfo(node, OwnAddresses{core_.OwnPN(), core_.OwnLID()});
  if (!parsed) {
    log_.Warnf("Failed to parse message: {}", parsed.error());
    co_await core_.SendAck(std::move(node), 487);
    co_return;
  }
  // Only channel statuses are raised as events, by the same path as channel messages but with the
  // flag set. Other unencrypted statuses are acknowledged and dropped.
  if (parsed->source.sender.server == kChannelServer) {
    parsed->is_newsletter_status = true;
    co_await HandlePlaintext(ctx, std::move(*parsed), std::move(node));
    co_return;
  }
  co_await core_.SendAck(std::move(node), 0);
}

// Channel messages come unencrypted in a <plaintext> child.
awaitable<void> Receiver::HandlePlaintext(Ctx ctx,
                                                  MessageInfo info, Node node) {
  const bool sync = core_.options().synchronous_ack;
  // The node is copied into this ack because its children are still read below. Acknowledging
  // first means that a failing handler cannot hold the ack back in this mode.
  if (!sync) co_await core_.SendAck(node, 0);
  bool failed = false;
  // A stanza without a plaintext child raises no event and leaves failed false, so it is still
  // acknowledged in synchronous mode. The same goes for content that is missing or does not parse.
  auto [plaintext, found] = node.GetOptionalChildByTag("plaintext");
  if (found) {
    const Bytes* content = plaintext.ContentBytes();
    auto msg = std::make_shared<E2E>();
    if (content == nullptr) {
      log_.Warnf("Plaintext message from {} doesn't have byte content", info.source.SourceString());
    } else if (!msg->ParseFromArray(content->data(), static_cast<int>(content->size()))) {
      log_.Warnf("Error unmarshaling plaintext message from {}: {}", info.source.SourceString(),
                        "invalid protobuf");
    } else {
      auto event = std::make_shared<events::Message>();
      // Stored before the event is dispatched, so the secret is already there when a handler runs,
      // and while info still holds the chat, sender and id it is filed under.
      if (msg->messagecontextinfo().messagesecret().size() > 0) {
        if (Error err = core_.device().msg_secrets->PutMessageSecret(
                ctx, info.source.chat, info.source.sender, info.id,
                AsBytes(msg->messagecontextinfo().messagesecret()))) {
          log_.Errorf("Failed to store message secret key for {}: {}", info.id, err);
        }
      }
      if (auto [meta, has_meta] = node.GetOptionalChildByTag("meta"); has_meta) {
        AttrUtility ag = meta.AttrGetter();
        events::NewsletterMessageMeta nm;
        nm.edit_ts = ag.GetUnixMilli("msg_edit_t", false).first;
        nm.original_ts = ag.OptionalUnixTime("original_msg_t");
        event->newsletter_meta = nm;
      }
      event->info = std::move(info);
      event->raw_message = std::move(msg);
      // Has to follow the assignment of raw_message, which it works on.
      event->UnwrapRaw();
      failed = co_await core_.DispatchEvent(*event);
    }
  }
  if (sync) {
    if (failed || ctx.Err()) {
      log_.Debugf("Not sending ack for node {}: {} (handler failed: {})", node.tag,
                         ctx.Err(), failed);
    } else {
      co_await core_.SendAckNow(std::move(node), 0);
    }
  }
}

// --- decryption ---

awaitable<std::optional<JID>> Receiver::SessionAddress(Ctx ctx, MessageInfo& info, const Node& node) {
  // Returns the address whose Signal session decrypts the message, or nullopt when it has already
  // answered the stanza itself. In that case info has been moved into the event, so the caller
  // must return without using it.
  JID sender = info.source.sender;
  if (sender.server != kPhoneServer || sender.IsBot()) co_return sender;
  // Sessions of phone-number senders live under their LID.
  store::Device& device = core_.device();
  JID lid;
  // An address given in the stanza saves the lookup in the store and wins over it.
  if (info.source.sender_alt.server == kLidServer) {
    lid = info.source.sender_alt;
  } else {
    Result<JID> resolved = device.lids->GetLIDForPN(ctx, sender);
    if (!resolved || resolved->IsEmpty()) {
      Error err = resolved ? Errorf("no LID found for {}", sender) : resolved.error();
      log_.Errorf("Failed to resolve LID for {}: {}", sender, err);
      // Without a LID no session can be chosen, so the message is treated as undecryptable: the
      // retry receipt and the ack go out first, while info is still intact, and then the event
      // takes it over.
      co_await retries_.SendRetryReceipt(info, node, false);
      co_await core_.SendAck(node, 0);
      auto event = std::make_shared<events::UndecryptableMessage>();
      event->info = std::move(info);
      (void)co_await core_.DispatchEvent(*event);
      co_return std::nullopt;
    }
    lid = *resolved;
    // Kept in info because StoreSenderKeyDistribution chooses its address from sender_alt. Without
    // it, a group key would be filed under the phone number while DecryptEnc looks under the LID.
    info.source.sender_alt = lid;
  }
  // A failed migration is not fatal: decryption goes on with the LID, and if no usable session is
  // there it fails in the ordinary way.
  if (Error err = device.sessions->MigratePNToLID(ctx, sender, lid)) {
    log_.Errorf("Failed to migrate signal store from {} to {}: {}", sender, lid, err);
  }
  co_return lid;
}

Result<Receiver::Decrypted> Receiver::DecryptBotSecret(Ctx ctx, const MessageInfo& info,
                                                       ByteView content) {
  // The secret is that of our message the bot answers, which <meta target_id>
  // names. The key derived from it is bound to this answer's own id, or, for
  // an edit ("inner", "last"), to the id of the answer being edited: the two
  // ids differ on purpose.
  store::Device& device = core_.device();
  JID target_sender = info.msg_meta_info.target_sender;
  // With no target sender in the stanza, the answered message is taken to be our own. Our LID is
  // used when the bot's address is on kBotUserServer and our JID otherwise, since the secret is
  // looked up under that exact address.
  if (target_sender.IsEmpty()) {
    target_sender = info.source.sender.server == kBotUserServer ? device.GetLID() : device.GetJID();
  }
  // Example: an answer with id B2 and edit type "last" that edits A1 uses A1 here, while an answer
  // with no edit type uses its own id B2.
  std::string target_id = (info.msg_bot_info.edit_type == "inner" || info.msg_bot_info.edit_type == "last")
                              ? info.msg_bot_info.edit_target_id
                              : info.id;
  // The lookup uses the id from the meta info, not the local target_id above; that one only enters
  // the key derivation.
  auto stored = device.msg_secrets->GetMessageSecret(ctx, info.source.chat, target_sender,
                                                     info.msg_meta_info.target_id);
  if (!stored) {
    return Unexpected(Errorf("failed to get message secret for {}: {}", info.id, stored.error()));
  }
  // An absent secret is told apart from a failing store, as the two have different causes, but
  // both end as a decryption failure in DecryptMessages.
  if (!*stored) return Unexpected(Errorf("message secret for {} not found", info.id));
  WAWebProtobufsE2E::MessageSecretMessage msm;
  if (!msm.ParseFromArray(content.data(), static_cast<int>(content.size()))) {
    return Unexpected(Errorf("failed to unmarshal MessageSecretMessage protobuf: {}", "invalid protobuf"));
  }
  // These 32 bytes are not yet the cipher key. MessageSecretKey derives that from them together
  // with both addresses and the target id, so a wrong sender or id gives another key and the
  // authenticated decryption below fails.
  Result<Bytes> key0 = signal::kdf::DeriveSecrets((*stored)->secret, {}, AsBytes("Bot Message"), 32);
  if (!key0) return Unexpected(key0.error());
  MessageSecretKeys keys = MessageSecretKey("", target_sender, info.source.sender, target_id, *key0);
  Result<Bytes> plain = gcmutil::Decrypt(keys.key, AsBytes(msm.enciv()), AsBytes(msm.encpayload()),
                                         keys.additional_data);
  if (!plain) return Unexpected(Errorf("failed to decrypt secret message: {}", plain.error()));
  // The hash stays empty because bot answers bypass the event buffer, so there is no buffered
  // plaintext to clear afterwards.
  return Decrypted{std::move(*plain), std::nullopt};
}

awaitable<Result<Receiver::Decrypted>> Receiver::DecryptEnc(Ctx ctx, const MessageInfo& info,
                                                            const Node& child, EncKind kind,
                                                            const JID& sender, bool& identity_changed) {
  const Bytes* content = child.ContentBytes();
  if (content == nullptr) co_return Unexpected(Error::New("message content is not a byte slice"));
  // Leaves before the lock, the stage and the unpadding below: a bot answer uses a stored message
  // secret instead of a session, and its plaintext is returned as decrypted.
  if (kind == EncKind::kBotSecret) co_return DecryptBotSecret(ctx, info, *content);

  store::Device& device = core_.device();
  const int version = static_cast<int>(child.AttrGetter().OptionalInt("v"));
  const bool use_buffer = core_.options().enable_decrypted_event_buffer;
  // Every read-modify-write of this device's Signal state holds its lock.
  const signal::protocol::SignalAddress address = sender.SignalAddress();
  // Held until this coroutine returns, so it covers the commit as well as the decryption. Two
  // messages from one address therefore cannot both start from the same session state and
  // overwrite each other's changes.
  Result<std::shared_ptr<SessionLocks::Held>> lock = co_await locks_.Lock(ctx, address.String());
  if (!lock) co_return Unexpected(lock.error());
  Result<Decrypted> result = Unexpected(Error());
  if (kind == EncKind::kPreKey || kind == EncKind::kPairwise) {
    const bool prekey = kind == EncKind::kPreKey;
    const std::string enc_text = sender.String();
    // The labels are views, so enc_text must stay alive until StagedDecrypt returns. Here the
    // resolved session address goes into the hash, while the group branch uses the chat and the
    // sender as the stanza gave them.
    const std::string_view labels[] = {prekey ? "prekey" : "normal", enc_text};
    const bool auto_trust = core_.options().auto_trust_identity;
    Logger& log = log_;
    result = StagedDecrypt(
        device, use_buffer, ctx, *content, labels, info.timestamp,
        [&](StagedSignalStore& stage) -> Result<Bytes> {
          signal::session::Cipher cipher(signal::session::Builder(stage, address));
          if (prekey) {
            auto msg = signal::protocol::NewPreKeySignalMessageFromBytes(*content);
            if (!msg) return Unexpected(Errorf("failed to parse prekey message: {}", msg.error()));
            auto plain = cipher.DecryptMessageReturnKey(ctx, *msg);
            // Tried again once at most, and only when the option allows it. Any other error, or a
            // second failure, is returned as it is.
            if (!plain && plain.error().Is(signal::kErrUntrustedIdentity) && auto_trust) {
              log.Warnf("Got {} error while trying to decrypt prekey message from {}, clearing "
                        "stored identity and retrying",
                        plain.error(), address.String());
              // On the stage only: the stored identity and session go when
              // the message has decrypted under the new identity.
              stage.ForgetAddress(address);
              // Set before the second attempt, so on its own it doesn't mean success;
              // DecryptMessages raises the event only when there is a result too.
              identity_changed = true;
              plain = cipher.DecryptMessageReturnKey(ctx, *msg);
            }
            if (!plain) return Unexpected(Errorf("failed to decrypt prekey message: {}", plain.error()));
            return CheckPadding(std::move(plain->plaintext), version);
          }
          auto msg = signal::protocol::NewSignalMessageFromBytes(*content);
          if (!msg) return Unexpected(Errorf("failed to parse normal message: {}", msg.error()));
          auto plain = cipher.DecryptAndGetKey(ctx, *msg);
          if (!plain) return Unexpected(Errorf("failed to decrypt normal message: {}", plain.error()));
          return CheckPadding(std::move(plain->plaintext), version);
        });
  } else {
    const std::string chat_text = info.source.chat.String();
    const std::string sender_text = info.source.sender.String();
    const std::string_view labels[] = {"senderkey", chat_text, sender_text};
    // The group key is found by chat and sender address together. StoreSenderKeyDistribution has
    // to build the same name, or the key it stores is not found here.
    signal::protocol::SenderKeyName name(chat_text, address);
    result = StagedDecrypt(
        device, use_buffer, ctx, *content, labels, info.timestamp,
        [&](StagedSignalStore& stage) -> Result<Bytes> {
          auto msg = signal::protocol::NewSenderKeyMessageFromBytes(*content);
          if (!msg) return Unexpected(Errorf("failed to parse group message: {}", msg.error()));
          auto plain = signal::groups::GroupCipher(name, stage).Decrypt(ctx, *msg);
          if (!plain) return Unexpected(Errorf("failed to decrypt group message: {}", plain.error()));
          return CheckPadding(std::move(*plain), version);
        });
  }
  // Returned unchanged, so that DecryptMessages can still recognise the already processed and old
  // counter errors.
  if (!result) co_return result;
  // Needed for a buffered plaintext too, which was saved with its padding and did not pass through
  // CheckPadding this time.
  Result<Bytes> unpadded = UnpadMessage(std::move(result->plaintext), version);
  if (!unpadded) co_return Unexpected(Errorf("failed to unpad message: {}", unpadded.error()));
  result->plaintext = std::move(*unpadded);
  co_return result;
}

// The pairwise and group decryptions share their frame: lock the sender's
// session, decrypt against a stage, commit; then ChooseMessageAnswer decides
// how the stanza is answered.
awaitable<void> Receiver::DecryptMessages(Ctx ctx, MessageInfo info, Node node) {
  // This reference and failed_child both point into node, so node must not be moved while either
  // is still needed. The acks that come before a later use therefore pass a copy.
  const Nodes& children = node.GetChildren();
  DecryptSummary summary;
  // Counted before anything else because an unavailable child matters only when the stanza carries
  // no encrypted content. With both present, the content is decrypted as usual.
  for (const Node& child : children) summary.has_enc = summary.has_enc || child.tag == "enc";

  if (auto [unavailable, found] = node.GetOptionalChildByTag("unavailable"); found && !summary.has_enc) {
    std::string type = unavailable.AttrGetter().OptionalString("type");
    log_.Warnf("Unavailable message {} from {} (type: \"{}\")", info.id, info.source.SourceString(), type);
    co_await core_.SendAck(node, 0);
    auto event = std::make_shared<events::UndecryptableMessage>();
    event->info = std::move(info);
    event->is_unavailable = true;
    event->unavailable_type = std::move(type);
    (void)co_await core_.DispatchEvent(*event);
    co_return;
  }

  // Resolved once for all enc children. On nullopt the stanza is already answered and info is
  // gone.
  std::optional<JID> sender = co_await SessionAddress(ctx, info, node);
  if (!sender) co_return;

  const bool use_buffer = core_.options().enable_decrypted_event_buffer;
  const Node* failed_child = nullptr;
  std::optional<std::string> panic;
  for (const Node& child : children) {
    if (child.tag != "enc") continue;
    AttrUtility ag = child.AttrGetter();
    const std::string type = ag.OptionalString("type");
    const EncKind kind = ClassifyEnc(type, info.source);
    // An unknown type is passed over without being recorded as a failure, so the other children
    // still decide how the stanza is answered.
    if (kind == EncKind::kUnhandled) {
      log_.Warnf("Unhandled encrypted message (type {}) from {}", type, info.source.SourceString());
      continue;
    }

    Result<Decrypted> result = Unexpected(Error::New("not decrypted"));
    bool identity_changed = false;
    // An unexpected failure inside the Signal layer is a fault of ours, not
    // of the message: it is logged and the stanza acknowledged, so that one
    // such message cannot stall the handler queue with redeliveries.
    try {
      result = co_await DecryptEnc(ctx, info, child, kind, *sender, identity_changed);
    } catch (const std::exception& e) {
      // Only the text is kept here, because C++ does not allow co_await inside a catch handler.
      // The ack is sent after the loop.
      panic = e.what();
    }
    if (panic) break;
    // Both conditions are needed: the new identity is stored only if the message decrypted under
    // it and was committed. The event runs in its own task, so its handler does not delay this
    // message.
    if (result && identity_changed) {
      auto event = std::make_shared<events::IdentityChange>();
      event->jid = *sender;
      event->timestamp = std::chrono::system_clock::now();
      event->implicit = true;
      core_.RaiseEventInTask(std::move(event));
    }
    const ClientOptions& options = core_.options();
    // Runs for an enc child that yielded a plaintext, including one answered from the buffer, and
    // before the content is parsed or handed to a handler.
    if (result && options.on_decryption_committed) options.on_decryption_committed(info.id);

    if (!result) {
      const Error& err = result.error();
      // A duplicate whose handling was finished earlier. Continuing leaves summary.failure unset,
      // so the sender is not asked to send again something we already have.
      if (err.Is(kErrEventAlreadyProcessed)) {
        log_.Debugf("Ignoring message {} from {}: {}", info.id, info.source.SourceString(), err);
        continue;
      }
      // The session has already moved past this message's counter, so asking for a retry would be
      // pointless; it is skipped like a duplicate.
      if (err.Is(signal::kErrOldCounter)) {
        log_.Warnf("Ignoring message {} from {}: {}", info.id, info.source.SourceString(), err);
        continue;
      }
      // The first real failure ends the loop and decides the answer. Children before it may
      // already have reached their handlers, and those after it are not tried.
      summary.failure = err;
      summary.failed_type = type;
      failed_child = &child;
      break;
    }
    if (kind == EncKind::kPreKey || kind == EncKind::kPairwise) summary.pairwise_ok = true;

    const int version = static_cast<int>(ag.OptionalInt("v"));
    const int count = static_cast<int>(ag.OptionalInt("count"));
    bool handler_failed = false;
    if (version == 2) {
      auto msg = std::make_shared<E2E>();
      if (!msg->ParseFromArray(result->plaintext.data(), static_cast<int>(result->plaintext.size()))) {
        log_.Warnf("Error unmarshaling decrypted message from {}: {}", info.source.SourceString(),
                   "invalid protobuf");
        // Records the state of the last child that got this far: a later child that can be read
        // sets it back to false, and an unreadable one after a good one sets it to true.
        summary.unparsable = true;
        continue;
      }
      summary.unparsable = false;
      // A copy of info is passed because later children and the answer below still need it. The
      // children run in order, so a sender key carried by one child is stored before the next
      // child is decrypted.
      handler_failed = co_await HandleDecryptedMessage(ctx, info, std::move(msg), count);
    } else if (version == 3) {
      // The second message family: its schemas are not part of this client,
      // so the event carries the transport as it came.
      auto event = std::make_shared<events::FBMessage>();
      event->info = info;
      event->retry_count = count;
      event->transport = std::move(result->plaintext);
      summary.unparsable = false;
      handler_failed = co_await core_.DispatchEvent(*event);
    } else {
      log_.Warnf("Unknown version {} in decrypted message from {}", version, info.source.SourceString());
    }
    // Returns with neither ack nor receipt and leaves a buffered plaintext in place. If the stanza
    // is delivered again, StagedDecrypt answers it from the buffer and the handler gets another
    // chance.
    if (handler_failed) {
      log_.Warnf("Handler for {} failed", info.id);
      co_return;
    }
    // Cleared only once the handler has accepted the message. The hash remains, so a later copy is
    // refused as already processed.
    if (result->hash && use_buffer) ForgetBufferedPlaintext(ctx, *result->hash);
  }

  if (panic) {
    log_.Errorf("Message decryption for {} panicked: {}\n{}", info.id, *panic, "(no stack trace)");
    co_await core_.SendAck(std::move(node), 0);
    co_return;
  }
  if (summary.failure) {
    log_.Warnf("Error decrypting message {} from {}: {}", info.id, info.source.SourceString(),
               *summary.failure);
    // A decryption cut short by a disconnect is redelivered: no answer.
    if (ctx.Err() || summary.failure->Is(ErrCanceled())) co_return;
  }
  // From here the summary alone decides the answer; the loop itself has sent none.
  const MessageAnswer answer = ChooseMessageAnswer(summary);
  switch (answer.kind) {
    case MessageAnswer::Kind::kDeliveryReceipt:
      // Called while info still owns the id, since the next line moves info away.
      retries_.CancelDelayedRequestFromPhone(info.id);
      co_await receipts_.SendMessageReceipt(std::move(info), std::move(node));
      co_return;
    case MessageAnswer::Kind::kAck:
      // The node is copied, not moved, because failed_child points into it and may be read after
      // the switch.
      co_await core_.SendAck(node, answer.ack_code);
      break;
    case MessageAnswer::Kind::kRetryReceipt:
      // The request to send again goes out before the ack, so the stanza is not settled with the
      // server before the sender has been asked.
      co_await retries_.SendRetryReceipt(info, node, answer.missing_sender_key);
      co_await core_.SendAck(node, 0);
      break;
  }
  if (!answer.undecryptable) co_return;
  auto event = std::make_shared<events::UndecryptableMessage>();
  event->info = std::move(info);
  event->is_unavailable = answer.missing_sender_key;
  // Relies on an undecryptable answer coming only from a recorded failure, since failed_child is
  // set together with summary.failure and is null otherwise. Any change to ChooseMessageAnswer has
  // to keep that.
  event->decrypt_fail_mode = failed_child->AttrGetter().OptionalString("decrypt-fail");
  (void)co_await core_.DispatchEvent(*event);
}

// Drops the plaintext but keeps the hash that marks the message as seen. Errors are only logged,
// as the message has been handled by now.
void Receiver::ForgetBufferedPlaintext(Ctx ctx, const store::Key32& hash) {
  store::EventBuffer& buffer = *core_.device().event_buffer;
  if (Error err = buffer.ClearBufferedEventPlaintext(ctx, hash)) {
    log_.Errorf("Failed to clear buffered event plaintext: {}", err);
  }
  auto now = std::chrono::steady_clock::now();
  if (now - last_buffer_cleanup_ > kBufferCleanupInterval) {
    // Set before the sweep runs, so a failing one waits for the next 12 hour interval instead of
    // being repeated with each message.
    last_buffer_cleanup_ = now;
    if (Error err = buffer.DeleteOldBufferedHashes(ctx)) {
      log_.Errorf("Failed to delete old buffered hashes: {}", err);
    }
  }
}

// Returns true when handling failed, which makes DecryptMessages withhold its answer. It takes
// info by value, as it ends by moving it into the event.
awaitable<bool> Receiver::HandleDecryptedMessage(Ctx ctx, MessageInfo info,
                                                 std::shared_ptr<const E2E> msg, int retry_count) {
  store::Device& device = core_.device();
  const MessageSource& src = info.source;
  // Filed under chat, sender and message id, the same three values by which DecryptBotSecret later
  // looks up the secret of the message a bot answers.
  if (const std::string& secret = msg->messagecontextinfo().messagesecret(); !secret.empty()) {
    if (Error err = device.msg_secrets->PutMessageSecret(ctx, src.chat, src.sender, info.id, AsBytes(secret))) {
      log_.Errorf("Failed to store message secret key for {}: {}", info.id, err);
    }
  }
  // Points into msg and looks through one device-sent wrapper, so that a key or protocol message
  // inside it is found. It must not outlive msg; the event still carries the whole message,
  // wrapper included.
  const E2E* inner = msg.get();
  if (inner->has_devicesentmessage() && inner->devicesentmessage().has_message()) {
    inner = &inner->devicesentmessage().message();
  }
  // Done before the event, and without returning, because one message may carry both a group key
  // and content of its own.
  if (inner->has_senderkeydistributionmessage()) co_await StoreSenderKeyDistribution(ctx, info, *inner);
  if (inner->has_protocolmessage() && protocol_message_handler_) {
    const bool handled = co_await protocol_message_handler_(ctx, info, *inner);
    // The handler's result has the opposite sense to this method's: false from it becomes true,
    // meaning failed, and no Message event is raised. After a true the event follows as usual.
    if (!handled) co_return true;
  }
  auto event = std::make_shared<events::Message>();
  event->info = std::move(info);
  event->raw_message = std::move(msg);
  event->retry_count = retry_count;
  event->UnwrapRaw();
  co_return co_await core_.DispatchEvent(*event);
}

awaitable<void> Receiver::StoreSenderKeyDistribution(Ctx ctx, const MessageInfo& info, const E2E& inner) {
  const MessageSource& src = info.source;
  // The key is filed under a group and a sender, so outside a group there is nothing to file it
  // under. The message itself is still delivered.
  if (!src.is_group) {
    log_.Warnf("Got sender key distribution message in non-group chat from {}", src.sender);
    co_return;
  }
  JID sender = src.sender;
  // Repeats the choice made by SessionAddress, which has filled in sender_alt for phone-number
  // senders. Example: a sender known by phone number and LID gets its group key stored under the
  // LID, where DecryptEnc will look.
  if (sender.server == kPhoneServer && src.sender_alt.server == kLidServer) sender = src.sender_alt;
  const std::string& raw = inner.senderkeydistributionmessage().axolotlsenderkeydistributionmessage();
  auto skdm = signal::protocol::NewSenderKeyDistributionMessageFromBytes(AsBytes(raw));
  if (!skdm) {
    log_.Errorf("Failed to parse sender key distribution message from {} for {}: {}", sender, src.chat,
                skdm.error());
    co_return;
  }
  // The sender's Signal state is written: under its session lock.
  const signal::protocol::SignalAddress address = sender.SignalAddress();
  // DecryptEnc has released its own lock by the time this runs, so taking the lock of the same
  // address does not make the coroutine wait for itself.
  Result<std::shared_ptr<SessionLocks::Held>> lock = co_await locks_.Lock(ctx, address.String());
  signal::protocol::SenderKeyName name(src.chat.String(), address);
  // A lock that could not be taken is reported like a processing error. Neither one fails the
  // message; the group key is not stored, and group messages that need it will fail to decrypt.
  Error err = lock ? signal::groups::SessionBuilder(core_.device()).Process(ctx, name, *skdm) : lock.error();
  if (err) {
    log_.Errorf("Failed to process sender key distribution message from {} for {}: {}", sender, src.chat,
                err);
  }
}

}  // namespace rw::client
