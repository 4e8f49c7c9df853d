/*
 * Converts messages between the client library's protobuf form and the records the host sees. On
 * the way in, BuildIncomingEnvelope stores the raw message through NativeFromEvent and reads text,
 * media kind and timer from the unwrapped one. On the way out, ForwardedMessage and
 * ApplySendOptions turn such a payload back into a message with DecodeNative and write its context
 * information. Context writes go through MutableMessageContext, which may turn a plain
 * conversation into an extended text. The functions keep no state between calls.
 */
#include "sidecar/payload.h"

#include <fmt/format.h>

#include <ctime>

#include "common/bytes.h"
#include "sidecar/identity.h"

namespace rw::sidecar {

namespace {

using WAWebProtobufsE2E::ContextInfo;

// The cast drops the fraction, so 12.9 seconds after the epoch gives 12.
std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Result<NativeMessagePayload> NativeFromEvent(const client::events::Message& event) {
  // The raw message comes first so that wrappers stay in the payload; the unwrapped one is a
  // fallback. With neither present the bytes stay empty and the payload is still built.
  const E2EMessage* raw = event.raw_message ? event.raw_message.get() : event.message.get();
  std::string bytes;
  if (raw && !raw->SerializeToString(&bytes)) {
    return Unexpected(Errorf("marshal native message: {}", "message is not serialisable"));
  }
  NativeMessagePayload out;
  out.provider_id = kNativeProviderID;
  out.codec_version = kNativeCodecVersion;
  NativeMessage& m = out.payload;
  m.raw_message_base64 = Base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  m.chat = event.info.source.chat.String();
  m.sender = event.info.source.sender.String();
  m.message_id = event.info.id;
  m.timestamp = UnixSeconds(event.info.timestamp);
  m.from_me = event.info.source.is_from_me;
  m.is_group = event.info.source.is_group;
  return out;
}

Result<std::pair<std::unique_ptr<E2EMessage>, NativeMessage>> DecodeNative(
    const NativeMessagePayload& payload) {
  // Checked before any decoding, so a payload of another provider or codec version gets this error
  // even when its base64 is broken too.
  if (payload.provider_id != kNativeProviderID || payload.codec_version != kNativeCodecVersion) {
    return Unexpected(kErrIncompatibleNative);
  }
  Result<Bytes> bytes = Base64Decode(payload.payload.raw_message_base64);
  if (!bytes) return Unexpected(Errorf("decode native message: {}", bytes.error()));
  // Held by a shared pointer because the event below shares ownership of its raw message.
  auto raw = std::make_shared<E2EMessage>();
  if (!raw->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    return Unexpected(Errorf("unmarshal native message: {}", "invalid protobuf"));
  }
  // A throwaway event, used so that a stored message goes through the same unwrapping as a
  // received one.
  client::events::Message unwrap;
  unwrap.raw_message = raw;
  unwrap.UnwrapRaw();
  // The unwrapped message may share the parsed one; the caller gets its own.
  return std::pair{std::make_unique<E2EMessage>(*unwrap.message), payload.payload};
}

MessageContent ContentFromMessage(const E2EMessage* m) {
  if (!m) return {};
  // An empty conversation counts as absent and lets the later parts decide; so does an empty
  // extended text below.
  if (!m->conversation().empty()) return {m->conversation(), std::nullopt};
  if (m->has_extendedtextmessage() && !m->extendedtextmessage().text().empty()) {
    return {m->extendedtextmessage().text(), std::nullopt};
  }
  // A media part without a caption yields an empty string, not an absent content, so the host can
  // tell it from a message with no known part.
  if (m->has_imagemessage()) return {m->imagemessage().caption(), "image"};
  if (m->has_videomessage()) return {m->videomessage().caption(), "video"};
  if (m->has_documentmessage()) return {m->documentmessage().caption(), std::nullopt};
  return {};
}

// The first part present decides, even when it has no context: an extended text without one gives
// null although an image beside it may have one. The pointer refers into the message and is good
// only while that message lives and the part is not replaced.
const ContextInfo* MessageContext(const E2EMessage& m) {
  if (m.has_extendedtextmessage()) {
    return m.extendedtextmessage().has_contextinfo() ? &m.extendedtextmessage().contextinfo() : nullptr;
  }
  if (m.has_imagemessage()) {
    return m.imagemessage().has_contextinfo() ? &m.imagemessage().contextinfo() : nullptr;
  }
  if (m.has_videomessage()) {
    return m.videomessage().has_contextinfo() ? &m.videomessage().contextinfo() : nullptr;
  }
  if (m.has_documentmessage()) {
    return m.documentmessage().has_contextinfo() ? &m.documentmessage().contextinfo() : nullptr;
  }
  return nullptr;
}

namespace {

// The context of the first of the extended text, image, video and document
// parts, created when absent; a conversation text becomes an extended text
// first. Null when the message has none of these parts.
ContextInfo* MutableMessageContext(E2EMessage& m) {
  // Tests presence, not content, so an empty conversation is converted as well. The text is moved
  // out before the field is cleared, or it would be lost.
  if (m.has_conversation()) {
    std::string text = std::move(*m.mutable_conversation());
    m.clear_conversation();
    auto* ext = m.mutable_extendedtextmessage();
    ext->set_text(std::move(text));
    return ext->mutable_contextinfo();
  }
  if (m.has_extendedtextmessage()) return m.mutable_extendedtextmessage()->mutable_contextinfo();
  if (m.has_imagemessage()) return m.mutable_imagemessage()->mutable_contextinfo();
  if (m.has_videomessage()) return m.mutable_videomessage()->mutable_contextinfo();
  if (m.has_documentmessage()) return m.mutable_documentmessage()->mutable_contextinfo();
  return nullptr;
}

}  // namespace

// Replaces the whole context, so fields set earlier and missing from the new one are gone. When no
// part can hold a context, the message is left as it was.
Error SetMessageContext(E2EMessage& m, ContextInfo context) {
  ContextInfo* target = MutableMessageContext(m);
  if (!target) return kErrNoContextSupport;
  *target = std::move(context);
  return {};
}

std::optional<std::int64_t> MessageExpiration(const E2EMessage& m) {
  const ContextInfo* context = MessageContext(m);
  // An explicit timer of 0 is returned as 0; only an unset field gives no value.
  if (!context || !context->has_expiration()) return std::nullopt;
  return context->expiration();
}

Result<E2EMessage> ForwardedMessage(const NativeMessagePayload& payload) {
  auto decoded = DecodeNative(payload);
  if (!decoded) return Unexpected(decoded.error());
  E2EMessage& message = *decoded->first;
  // Points into the message itself, so the score has to be read before SetMessageContext
  // overwrites that context.
  const ContextInfo* old = MessageContext(message);
  ContextInfo context;
  // A score of 3 becomes 4; a missing context or a score of 0 gives 1.
  context.set_forwardingscore(old && old->forwardingscore() > 0 ? old->forwardingscore() + 1 : 1);
  context.set_isforwarded(true);
  if (Error err = SetMessageContext(message, std::move(context))) return Unexpected(err);
  return std::move(message);
}

// The quote has to go in before the timer, because wrapping moves the message inside the ephemeral
// part, where MutableMessageContext would no longer find a text or media part. A quote that fails
// to decode leaves the message untouched.
Error ApplySendOptions(E2EMessage& message, const SendOptions& options) {
  if (options.quoted) {
    auto quoted = DecodeNative(*options.quoted);
    if (!quoted) return quoted.error();
    ContextInfo* context = MutableMessageContext(message);
    if (!context) return kErrNoContextSupport;
    context->set_stanzaid(quoted->second.message_id);
    context->set_participant(quoted->second.sender);
    *context->mutable_quotedmessage() = std::move(*quoted->first);
  }
  if (options.ephemeral_expiration > 0) {
    // After a quote this returns the same context, since a conversation was already converted by
    // then, so the timer joins the quoted id instead of replacing it.
    ContextInfo* context = MutableMessageContext(message);
    if (!context) return kErrNoContextSupport;
    context->set_expiration(static_cast<std::uint32_t>(options.ephemeral_expiration));
    // Built in a separate object because the message is to become a part of its own replacement.
    E2EMessage wrapped;
    *wrapped.mutable_ephemeralmessage()->mutable_message() = std::move(message);
    message = std::move(wrapped);
  }
  return {};
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Both casts round toward zero, which leaves a negative remainder before 1970. At -0.25 s, secs
  // is 0 and nanos -250000000; the correction makes them -1 and 750000000, which is 23:59:59.75 in
  // UTC.
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 250 ms gives "250000000", trimmed to "25", and 5
    // ms gives "005". The trimming loop ends because nanos is not zero here.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // Seconds east of UTC for this very moment, so daylight saving is included. 19800 gives 19800 /
  // 3600 = 5 and 330 % 60 = 30, written "+05:30". The sign is taken off first so that the division
  // and remainder work on a positive number.
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long abs = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

Result<IncomingEnvelope> BuildIncomingEnvelope(Ctx ctx, client::store::Device& device,
                                               const client::events::Message& event, std::string origin) {
  Result<NativeMessagePayload> native = NativeFromEvent(event);
  if (!native) return Unexpected(native.error());
  const client::MessageSource& source = event.info.source;
  IncomingEnvelope out;
  out.chat = AddressFromJID(source.chat);
  out.sender = AddressFromJID(source.sender);
  // Stays empty or views the single alternate address inside the event, so nothing is copied.
  std::span<const client::JID> alternates;
  if (!source.sender_alt.IsEmpty()) alternates = std::span(&source.sender_alt, 1);
  out.sender_identity = ResolveIdentity(ctx, device, alternates, source.sender);
  out.ref.chat = out.chat;
  out.ref.message_id = event.info.id;
  if (source.is_group) out.ref.participant = out.sender;
  // Copied here and moved into the envelope's own field at the end; moving it here would leave
  // that one empty.
  out.ref.native_payload = *native;
  out.source = source.is_group ? "group" : "direct";
  out.origin = std::move(origin);
  // A timestamp equal to the epoch means none was set, and occurred_at is then left at its
  // default.
  if (event.info.timestamp != std::chrono::system_clock::time_point{}) {
    out.occurred_at = FormatRFC3339(event.info.timestamp);
  }
  out.from_me = source.is_from_me;
  MessageContent content = ContentFromMessage(event.message.get());
  out.content = std::move(content.content);
  out.media_kind = std::move(content.media_kind);
  if (event.message) out.ephemeral_expiration = MessageExpiration(*event.message);
  out.native_payload = std::move(*native);
  return out;
}

}  // namespace rw::sidecar
