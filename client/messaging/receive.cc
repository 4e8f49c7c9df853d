// Message receive: from a `message` stanza to a Message event. The addressing
// is read by message_nodes.cc; here the ciphertexts go through the Signal
// layer against a staged store, so that nothing of a failed or forged message
// reaches the device store, and a good one commits its ratchet step (with the
// buffered plaintext, when the event buffer is on) in one transaction.

#include <exception>

#include "client/binary/attr_utility.h"
#include "client/core/connection.h"
#include "client/proto/web.pb.h"
#include "client/messaging/receive.h"
#include "client/messaging/signal_stage.h"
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

// A decrypted `enc` child: the padded plaintext and, with the event buffer
// on, the hash it is buffered under.
struct Decrypted {
  Bytes plaintext;
  std::optional<store::Key32> hash;
};

}  // namespace

// --- the handlers' wiring and small helpers ---

OwnAddresses Client::Receiver::Own(const Client& c) {
  return OwnAddresses{c.device_->GetJID(), c.device_->GetLID()};
}

Ctx Client::Receiver::HandlerCtx(const Client& c) {
  return c.conn_ ? c.conn_->tasks.ctx() : c.background_.ctx();
}

void Client::RegisterMessageHandlers() {
  receiver_ = std::make_shared<Receiver>(executor_);
  // Called from the constructor: the client is reached through `this` and
  // owned again for the duration of each stanza.
  SetNodeHandler("message", [this](Node node) {
    return Receiver::HandleEncryptedMessage(shared_from_this(), std::move(node));
  });
  SetNodeHandler("appdata", [this](Node node) {
    return Receiver::HandleEncryptedMessage(shared_from_this(), std::move(node));
  });
  SetNodeHandler("status", [this](Node node) {
    return Receiver::HandleUnencryptedMessage(shared_from_this(), std::move(node));
  });
  SetNodeHandler("receipt", [this](Node node) {
    return Receiver::HandleReceipt(shared_from_this(), std::move(node));
  });
}

JID Client::OwnPN() const { return device_->GetJID(); }
JID Client::OwnLID() const { return device_->GetLID(); }

awaitable<Result<std::shared_ptr<Client::SessionLock>>> Client::LockSignalSession(Ctx ctx,
                                                                                 std::string address) {
  auto& locks = receiver_->session_locks;
  if (locks.size() > 1024) std::erase_if(locks, [](const auto& e) { return e.second.expired(); });
  std::weak_ptr<AsyncMutex>& slot = locks[address];
  std::shared_ptr<AsyncMutex> mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<AsyncMutex>(executor_);
    slot = mu;
  }
  Result<AsyncMutex::Guard> guard = co_await mu->Lock(ctx);
  if (!guard) co_return Unexpected(guard.error());
  co_return std::make_shared<SessionLock>(mu, std::move(*guard));
}

// --- unwrapping ---

void events::Message::UnwrapRaw() {
  const E2E* m = raw_message.get();
  if (m->has_devicesentmessage() && m->devicesentmessage().has_message()) {
    info.device_sent_meta = DeviceSentMeta{m->devicesentmessage().destinationjid(),
                                           m->devicesentmessage().phash()};
    m = &m->devicesentmessage().message();
  }
  auto peel = [&m](bool has, const WAWebProtobufsE2E::FutureProofMessage& wrapper, bool& flag) {
    if (has && wrapper.has_message()) {
      m = &wrapper.message();
      flag = true;
      return true;
    }
    return false;
  };
  peel(m->has_botinvokemessage(), m->botinvokemessage(), is_bot_invoke);
  peel(m->has_ephemeralmessage(), m->ephemeralmessage(), is_ephemeral);
  peel(m->has_viewoncemessage(), m->viewoncemessage(), is_view_once);
  if (peel(m->has_viewoncemessagev2(), m->viewoncemessagev2(), is_view_once)) is_view_once_v2 = true;
  if (peel(m->has_viewoncemessagev2extension(), m->viewoncemessagev2extension(), is_view_once)) {
    is_view_once_v2 = true;
    is_view_once_v2_extension = true;
  }
  peel(m->has_lottiestickermessage(), m->lottiestickermessage(), is_lottie_sticker);
  peel(m->has_documentwithcaptionmessage(), m->documentwithcaptionmessage(), is_document_with_caption);
  peel(m->has_editedmessage(), m->editedmessage(), is_edit);
  if (m == raw_message.get()) {
    message = raw_message;
    return;
  }
  auto out = std::make_shared<E2E>(*m);
  if (!out->has_messagecontextinfo() && raw_message->has_messagecontextinfo()) {
    *out->mutable_messagecontextinfo() = raw_message->messagecontextinfo();
  }
  message = std::move(out);
}

// --- entry points ---

awaitable<void> Client::Receiver::HandleEncryptedMessage(std::shared_ptr<Client> self, Node node) {
  Ctx ctx = HandlerCtx(*self);
  std::vector<std::string> warnings;
  Result<MessageInfo> parsed = ParseMessageInfo(node, Own(*self), &warnings);
  for (const std::string& line : warnings) self->log_->Warnf("{}", line);
  if (!parsed) {
    self->log_->Warnf("Failed to parse message: {}", parsed.error());
    co_await SendAck(self, std::move(node), 487);
    co_return;
  }
  MessageInfo info = std::move(*parsed);
  const MessageSource& src = info.source;
  if (!src.sender_alt.IsEmpty()) {
    self->StoreLIDPNMapping(ctx, src.sender_alt, src.sender);
  } else if (!src.recipient_alt.IsEmpty()) {
    self->StoreLIDPNMapping(ctx, src.recipient_alt, src.chat);
  }
  if (!info.push_name.empty() && info.push_name != "-" && self->device_->contacts) {
    Result<std::pair<bool, std::string>> changed =
        self->device_->contacts->PutPushName(ctx, src.sender.ToNonAD(), info.push_name);
    if (!changed) {
      self->log_->Errorf("Failed to save push name of {} from {}: {}", src.sender, info.id,
                         changed.error());
    }
  }
  if (src.sender.server == kChannelServer) {
    co_await HandlePlaintext(self, ctx, std::move(info), std::move(node));
  } else if (self->options.disable_signal) {
    auto event = std::make_shared<events::UndecryptedMessage>();
    event->info = std::move(info);
    event->node = std::move(node);
    (void)co_await self->DispatchEvent(*event);
  } else {
    co_await DecryptMessages(self, ctx, std::move(info), std::move(node));
  }
}

awaitable<void> Client::Receiver::HandleUnencryptedMessage(std::shared_ptr<Client> self, Node node) {
  Ctx ctx = HandlerCtx(*self);
  Result<MessageInfo> parsed = ParseMessageInfo(node, Own(*self));
  if (!parsed) {
    self->log_->Warnf("Failed to parse message: {}", parsed.error());
    co_await SendAck(self, std::move(node), 487);
    co_return;
  }
  if (parsed->source.sender.server == kChannelServer) {
    parsed->is_newsletter_status = true;
    co_await HandlePlaintext(self, ctx, std::move(*parsed), std::move(node));
    co_return;
  }
  co_await SendAck(self, std::move(node), 0);
}

// Channel messages come unencrypted in a <plaintext> child.
awaitable<void> Client::Receiver::HandlePlaintext(std::shared_ptr<Client> self, Ctx ctx,
                                                  MessageInfo info, Node node) {
  const bool sync = self->options.synchronous_ack;
  if (!sync) co_await SendAck(self, node, 0);
  bool failed = false;
  auto [plaintext, found] = node.GetOptionalChildByTag("plaintext");
  if (found) {
    const Bytes* content = plaintext.ContentBytes();
    auto msg = std::make_shared<E2E>();
    if (content == nullptr) {
      self->log_->Warnf("Plaintext message from {} doesn't have byte content", info.source.SourceString());
    } else if (!msg->ParseFromArray(content->data(), static_cast<int>(content->size()))) {
      self->log_->Warnf("Error unmarshaling plaintext message from {}: {}", info.source.SourceString(),
                        "invalid protobuf");
    } else {
      auto event = std::make_shared<events::Message>();
      if (msg->messagecontextinfo().messagesecret().size() > 0 && self->device_->msg_secrets) {
        if (Error err = self->device_->msg_secrets->PutMessageSecret(
                ctx, info.source.chat, info.source.sender, info.id,
                AsBytes(msg->messagecontextinfo().messagesecret()))) {
          self->log_->Errorf("Failed to store message secret key for {}: {}", info.id, err);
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
      event->UnwrapRaw();
      failed = co_await self->DispatchEvent(*event);
    }
  }
  if (sync) {
    if (failed || ctx.Err()) {
      self->log_->Debugf("Not sending ack for node {}: {} (handler failed: {})", node.tag,
                         ctx.Err(), failed);
    } else {
      co_await SendAckNow(self, std::move(node), 0);
    }
  }
}

// --- decryption ---

namespace {

// Runs `decrypt` against a staged copy of the Signal state and commits what it
// changed only when it succeeded, in one transaction with the buffered
// plaintext. With the event buffer on, a ciphertext decrypted before is
// answered from the buffer (its plaintext not yet cleared) or refused as
// processed, without touching the Signal state.
template <class Fn>
Result<Decrypted> StagedDecrypt(store::Device& device, bool use_buffer, Ctx ctx,
                                ByteView ciphertext, std::span<const std::string_view> labels,
                                Time server_time, Fn&& decrypt) {
  Decrypted out;
  if (use_buffer && device.event_buffer) {
    out.hash = BufferedEventHash(ciphertext, labels);
    Result<std::optional<store::BufferedEvent>> found =
        device.event_buffer->GetBufferedEvent(ctx, *out.hash);
    if (!found) return Unexpected(Errorf("failed to get buffered event: {}", found.error()));
    if (*found) {
      if ((*found)->plaintext) {
        out.plaintext = std::move(*(*found)->plaintext);
        return out;
      }
      auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
          (*found)->insert_time.time_since_epoch());
      return Unexpected(Errorf("{} at {} ms after the epoch", kErrEventAlreadyProcessed, at.count()));
    }
  }
  StagedSignalStore stage(device);
  Result<Bytes> plaintext = decrypt(stage);
  if (!plaintext) return Unexpected(plaintext.error());
  out.plaintext = std::move(*plaintext);
  auto commit = [&](Ctx tx) -> Error {
    if (Error err = stage.Commit(tx)) return err;
    if (out.hash) {
      if (Error err = device.event_buffer->PutBufferedEvent(tx, *out.hash, out.plaintext, server_time)) {
        return Errorf("failed to save decrypted event to buffer: {}", err);
      }
    }
    return Error();
  };
  Error err = device.event_buffer ? device.event_buffer->DoDecryptionTxn(ctx, commit) : commit(ctx);
  if (err) return Unexpected(err);
  return out;
}

// Refuses a plaintext whose padding is wrong before anything is committed.
Result<Bytes> CheckPadding(Bytes plaintext, int version) {
  Result<Bytes> unpadded = UnpadMessage(plaintext, version);
  if (!unpadded) return Unexpected(Errorf("failed to unpad message: {}", unpadded.error()));
  return plaintext;
}

}  // namespace

// The pairwise and group decryptions share their frame: lock the sender's
// session, decrypt against a stage, commit.
awaitable<void> Client::Receiver::DecryptMessages(std::shared_ptr<Client> self, Ctx ctx,
                                                  MessageInfo info, Node node) {
  store::Device& device = *self->device_;
  Logger& log = *self->log_;
  const Nodes& children = node.GetChildren();
  bool has_enc = false;
  for (const Node& child : children) has_enc = has_enc || child.tag == "enc";

  if (auto [unavailable, found] = node.GetOptionalChildByTag("unavailable"); found && !has_enc) {
    std::string type = unavailable.AttrGetter().OptionalString("type");
    log.Warnf("Unavailable message {} from {} (type: \"{}\")", info.id, info.source.SourceString(), type);
    co_await SendAck(self, node, 0);
    auto event = std::make_shared<events::UndecryptableMessage>();
    event->info = std::move(info);
    event->is_unavailable = true;
    event->unavailable_type = std::move(type);
    (void)co_await self->DispatchEvent(*event);
    co_return;
  }

  // Sessions of phone-number senders live under their LID.
  JID enc = info.source.sender;
  if (enc.server == kPhoneServer && !enc.IsBot()) {
    JID lid;
    if (info.source.sender_alt.server == kLidServer) {
      lid = info.source.sender_alt;
    } else {
      Result<JID> resolved = device.lids ? device.lids->GetLIDForPN(ctx, enc) : Result<JID>(JID{});
      if (resolved && !resolved->IsEmpty()) {
        lid = *resolved;
      } else {
        Error err = resolved ? Errorf("no LID found for {}", enc) : resolved.error();
        log.Errorf("Failed to resolve LID for {}: {}", enc, err);
        co_await SendRetryReceipt(self, info, node, false);
        co_await SendAck(self, node, 0);
        auto event = std::make_shared<events::UndecryptableMessage>();
        event->info = std::move(info);
        (void)co_await self->DispatchEvent(*event);
        co_return;
      }
      info.source.sender_alt = lid;
    }
    if (device.sessions) {
      if (Error err = device.sessions->MigratePNToLID(ctx, enc, lid)) {
        log.Errorf("Failed to migrate signal store from {} to {}: {}", enc, lid, err);
      }
    }
    enc = lid;
  }

  const bool use_buffer = self->options.enable_decrypted_event_buffer;
  bool handler_failed = false;
  bool unparsable = false;
  bool pairwise_ok = false;
  std::optional<Error> failure;
  const Node* failed_child = nullptr;
  std::optional<std::string> panic;

  for (const Node& child : children) {
    if (child.tag != "enc") continue;
    AttrUtility ag = child.AttrGetter();
    const std::string type = ag.OptionalString("type");
    const int version = static_cast<int>(ag.OptionalInt("v"));
    const bool pairwise = type == "pkmsg" || type == "msg";
    const bool group = type == "skmsg" && info.source.is_group;
    const bool secret = type == "msmsg" && info.source.sender.IsBot();
    if (!pairwise && !group && !secret) {
      log.Warnf("Unhandled encrypted message (type {}) from {}", type, info.source.SourceString());
      continue;
    }

    Result<Decrypted> result = Unexpected(Error::New("not decrypted"));
    bool identity_changed = false;
    try {
      const Bytes* content = child.ContentBytes();
      if (content == nullptr) {
        result = Unexpected(Error::New("message content is not a byte slice"));
      } else if (secret) {
        result = [&]() -> Result<Decrypted> {
          // The secret of the message the bot answers, then the key derived
          // from it for this modification.
          JID target_sender = info.msg_meta_info.target_sender;
          if (target_sender.IsEmpty()) {
            target_sender = info.source.sender.server == kBotUserServer ? device.GetLID() : device.GetJID();
          }
          std::string target_id = (info.msg_bot_info.edit_type == "inner" ||
                                   info.msg_bot_info.edit_type == "last")
                                      ? info.msg_bot_info.edit_target_id
                                      : info.id;
          if (!device.msg_secrets) return Unexpected(store::kErrInvalidDeletedDevice);
          auto stored = device.msg_secrets->GetMessageSecret(ctx, info.source.chat, target_sender,
                                                             info.msg_meta_info.target_id);
          if (!stored) {
            return Unexpected(Errorf("failed to get message secret for {}: {}", info.id, stored.error()));
          }
          if (!*stored) return Unexpected(Errorf("message secret for {} not found", info.id));
          WAWebProtobufsE2E::MessageSecretMessage msm;
          if (!msm.ParseFromArray(content->data(), static_cast<int>(content->size()))) {
            return Unexpected(Errorf("failed to unmarshal MessageSecretMessage protobuf: {}",
                                     "invalid protobuf"));
          }
          Result<Bytes> key0 = signal::kdf::DeriveSecrets((*stored)->secret, {}, AsBytes("Bot Message"), 32);
          if (!key0) return Unexpected(key0.error());
          auto [key, additional] =
              MessageSecretKey("", target_sender, info.source.sender, target_id, *key0);
          Result<Bytes> plain = gcmutil::Decrypt(key, AsBytes(msm.enciv()), AsBytes(msm.encpayload()),
                                                 additional);
          if (!plain) return Unexpected(Errorf("failed to decrypt secret message: {}", plain.error()));
          return Decrypted{std::move(*plain), std::nullopt};
        }();
      } else {
        // Every read-modify-write of this device's Signal state holds its lock.
        const signal::protocol::SignalAddress address = enc.SignalAddress();
        Result<std::shared_ptr<SessionLock>> lock = co_await self->LockSignalSession(ctx, address.String());
        if (!lock) {
          result = Unexpected(lock.error());
        } else if (pairwise) {
          const bool prekey = type == "pkmsg";
          const std::string enc_text = enc.String();
          const std::string_view labels[] = {prekey ? "prekey" : "normal", enc_text};
          const bool auto_trust = self->options.auto_trust_identity;
          result = StagedDecrypt(
              device, use_buffer, ctx, *content, labels, info.timestamp,
              [&](StagedSignalStore& stage) -> Result<Bytes> {
                signal::session::Cipher cipher(signal::session::Builder(stage, address));
                if (prekey) {
                  auto msg = signal::protocol::NewPreKeySignalMessageFromBytes(*content);
                  if (!msg) return Unexpected(Errorf("failed to parse prekey message: {}", msg.error()));
                  auto plain = cipher.DecryptMessageReturnKey(ctx, *msg);
                  if (!plain && plain.error().Is(signal::kErrUntrustedIdentity) && auto_trust) {
                    log.Warnf("Got {} error while trying to decrypt prekey message from {}, clearing "
                              "stored identity and retrying",
                              plain.error(), address.String());
                    // On the stage only: the stored identity and session go
                    // when the message has decrypted under the new identity.
                    stage.ForgetAddress(address);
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
        if (result && !secret) {
          Result<Bytes> unpadded = UnpadMessage(std::move(result->plaintext), version);
          if (!unpadded) {
            result = Unexpected(Errorf("failed to unpad message: {}", unpadded.error()));
          } else {
            result->plaintext = std::move(*unpadded);
          }
        }
      }
    } catch (const std::exception& e) {
      panic = e.what();
    }
    if (panic) break;
    if (result && identity_changed) {
      auto event = std::make_shared<events::IdentityChange>();
      event->jid = enc;
      event->timestamp = std::chrono::system_clock::now();
      event->implicit = true;
      self->RaiseEventInTask(std::move(event));
    }
    if (result && self->on_decryption_committed) self->on_decryption_committed(info.id);

    if (!result) {
      const Error& err = result.error();
      if (err.Is(kErrEventAlreadyProcessed)) {
        log.Debugf("Ignoring message {} from {}: {}", info.id, info.source.SourceString(), err);
        continue;
      }
      if (err.Is(signal::kErrOldCounter)) {
        log.Warnf("Ignoring message {} from {}: {}", info.id, info.source.SourceString(), err);
        continue;
      }
      failure = err;
      failed_child = &child;
      break;
    }
    if (pairwise) pairwise_ok = true;

    const int count = static_cast<int>(ag.OptionalInt("count"));
    if (version == 2) {
      auto msg = std::make_shared<E2E>();
      if (!msg->ParseFromArray(result->plaintext.data(), static_cast<int>(result->plaintext.size()))) {
        log.Warnf("Error unmarshaling decrypted message from {}: {}", info.source.SourceString(),
                  "invalid protobuf");
        unparsable = true;
        continue;
      }
      unparsable = false;
      handler_failed = co_await HandleDecryptedMessage(self, ctx, info, std::move(msg), count);
    } else if (version == 3) {
      // The second message family: its schemas are not part of this client,
      // so the event carries the transport as it came.
      auto event = std::make_shared<events::FBMessage>();
      event->info = info;
      event->retry_count = count;
      event->transport = std::move(result->plaintext);
      unparsable = false;
      handler_failed = co_await self->DispatchEvent(*event);
    } else {
      log.Warnf("Unknown version {} in decrypted message from {}", version, info.source.SourceString());
    }
    if (handler_failed) {
      log.Warnf("Handler for {} failed", info.id);
      co_return;
    }
    if (result->hash && use_buffer && device.event_buffer) {
      if (Error err = device.event_buffer->ClearBufferedEventPlaintext(ctx, *result->hash)) {
        log.Errorf("Failed to clear buffered event plaintext: {}", err);
      }
      auto now = std::chrono::steady_clock::now();
      Receiver& r = *self->receiver_;
      if (now - r.last_buffer_cleanup > kBufferCleanupInterval) {
        r.last_buffer_cleanup = now;
        if (Error err = device.event_buffer->DeleteOldBufferedHashes(ctx)) {
          log.Errorf("Failed to delete old buffered hashes: {}", err);
        }
      }
    }
  }

  if (panic) {
    log.Errorf("Message decryption for {} panicked: {}\n{}", info.id, *panic, "(no stack trace)");
    co_await SendAck(self, std::move(node), 0);
    co_return;
  }
  if (!failure) {
    if (!has_enc) {
      co_await SendAck(self, std::move(node), 488);
    } else if (unparsable) {
      co_await SendAck(self, std::move(node), 491);
    } else {
      CancelDelayedRequestFromPhone(*self, info.id);
      co_await SendMessageReceipt(self, std::move(info), std::move(node));
    }
    co_return;
  }

  log.Warnf("Error decrypting message {} from {}: {}", info.id, info.source.SourceString(), *failure);
  if (ctx.Err() || failure->Is(ErrCanceled())) co_return;
  AttrUtility fag = failed_child->AttrGetter();
  const std::string failed_type = fag.OptionalString("type");
  const bool no_sender_key =
      failed_type == "skmsg" && !pairwise_ok && failure->Is(signal::kErrNoSenderKey);
  if (failed_type == "msmsg") {
    co_await SendAck(self, node, 495);
  } else {
    co_await SendRetryReceipt(self, info, node, no_sender_key);
    co_await SendAck(self, node, 0);
  }
  auto event = std::make_shared<events::UndecryptableMessage>();
  event->info = std::move(info);
  event->is_unavailable = no_sender_key;
  event->decrypt_fail_mode = fag.OptionalString("decrypt-fail");
  (void)co_await self->DispatchEvent(*event);
}

awaitable<bool> Client::Receiver::HandleDecryptedMessage(std::shared_ptr<Client> self, Ctx ctx,
                                                         MessageInfo info,
                                                         std::shared_ptr<const E2E> msg,
                                                         int retry_count) {
  store::Device& device = *self->device_;
  Logger& log = *self->log_;
  const MessageSource& src = info.source;
  if (const std::string& secret = msg->messagecontextinfo().messagesecret();
      !secret.empty() && device.msg_secrets) {
    if (Error err = device.msg_secrets->PutMessageSecret(ctx, src.chat, src.sender, info.id, AsBytes(secret))) {
      log.Errorf("Failed to store message secret key for {}: {}", info.id, err);
    }
  }

  const E2E* inner = msg.get();
  if (inner->has_devicesentmessage() && inner->devicesentmessage().has_message()) {
    inner = &inner->devicesentmessage().message();
  }
  if (inner->has_senderkeydistributionmessage()) {
    if (!src.is_group) {
      log.Warnf("Got sender key distribution message in non-group chat from {}", src.sender);
    } else {
      JID sender = src.sender;
      if (sender.server == kPhoneServer && src.sender_alt.server == kLidServer) sender = src.sender_alt;
      const std::string& raw = inner->senderkeydistributionmessage().axolotlsenderkeydistributionmessage();
      auto skdm = signal::protocol::NewSenderKeyDistributionMessageFromBytes(AsBytes(raw));
      if (!skdm) {
        log.Errorf("Failed to parse sender key distribution message from {} for {}: {}", sender,
                   src.chat, skdm.error());
      } else {
        // The sender's Signal state is written: under its session lock.
        const signal::protocol::SignalAddress address = sender.SignalAddress();
        Result<std::shared_ptr<SessionLock>> lock = co_await self->LockSignalSession(ctx, address.String());
        signal::protocol::SenderKeyName name(src.chat.String(), address);
        Error err = lock ? signal::groups::SessionBuilder(device).Process(ctx, name, *skdm) : lock.error();
        if (err) {
          log.Errorf("Failed to process sender key distribution message from {} for {}: {}", sender,
                     src.chat, err);
        }
      }
    }
  }
  // Protocol messages from our own devices are acted on elsewhere; here they
  // are raised like any message.

  auto event = std::make_shared<events::Message>();
  event->info = std::move(info);
  event->raw_message = std::move(msg);
  event->retry_count = retry_count;
  event->UnwrapRaw();
  co_return co_await self->DispatchEvent(*event);
}

// --- stored web messages ---

Result<std::shared_ptr<events::Message>> Client::ParseWebMessage(
    const JID& chat_in, const WAWebProtobufsWeb::WebMessageInfo& web_msg) {
  JID chat = chat_in;
  if (chat.IsEmpty()) {
    Result<JID> parsed = ParseJID(web_msg.key().remotejid());
    if (!parsed) {
      return Unexpected(Errorf("no chat JID provided and failed to parse remote JID: {}", parsed.error()));
    }
    chat = *parsed;
  }
  auto event = std::make_shared<events::Message>();
  MessageInfo& info = event->info;
  info.source.chat = chat;
  info.source.is_from_me = web_msg.key().fromme();
  info.source.is_group = chat.server == kGroupChatServer;
  info.id = web_msg.key().id();
  info.push_name = web_msg.pushname();
  info.timestamp = Time(std::chrono::seconds(static_cast<std::int64_t>(web_msg.messagetimestamp())));
  if (info.source.is_from_me) {
    if (!web_msg.originalselfauthoruserjidstring().empty()) {
      Result<JID> sender = ParseJID(web_msg.originalselfauthoruserjidstring());
      if (!sender) {
        return Unexpected(Errorf("failed to parse sender of message {}: {}", info.id, sender.error()));
      }
      info.source.sender = *sender;
    } else {
      if (!device_->id) return Unexpected(kErrNoDeviceJID);
      info.source.sender = device_->id->ToNonAD();
    }
  } else if (chat.server == kPhoneServer || chat.server == kLidServer || chat.server == kChannelServer) {
    info.source.sender = chat;
  } else {
    std::string text = !web_msg.participant().empty() ? web_msg.participant() : web_msg.key().participant();
    if (text.empty()) return Unexpected(Errorf("couldn't find sender of message {}", info.id));
    Result<JID> sender = ParseJID(text);
    if (!sender) {
      return Unexpected(Errorf("failed to parse sender of message {}: {}", info.id, sender.error()));
    }
    info.source.sender = *sender;
  }
  if (web_msg.has_commentmetadata()) {
    const WACommon::MessageKey& parent = web_msg.commentmetadata().commentparentkey();
    info.msg_meta_info.thread_message_id = parent.id();
    if (Result<JID> thread_sender = ParseJID(parent.participant()); thread_sender) {
      info.msg_meta_info.thread_message_sender_jid = *thread_sender;
    }
  }
  event->raw_message = std::make_shared<E2E>(web_msg.message());
  event->source_web_msg = std::make_shared<WAWebProtobufsWeb::WebMessageInfo>(web_msg);
  event->UnwrapRaw();
  const E2E& m = *event->message;
  if (m.has_protocolmessage() &&
      m.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT) {
    event->info.id = m.protocolmessage().key().id();
    event->message = std::make_shared<E2E>(m.protocolmessage().editedmessage());
  }
  return event;
}

}  // namespace rw::client
