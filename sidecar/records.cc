/*
 * Converts the IPC records to and from JSON. Decoders copy each key from JsonFields into a member
 * and report broken rules through Fail; encoders add keys in statement order, which is the order
 * the host sees. Records nest through one another: MessageRef holds a NativeMessagePayload, which
 * holds a NativeMessage. Those three and WaAddress go both ways and spell each key twice, so a
 * rename has to touch both methods.
 */
#include "sidecar/records.h"

#include <algorithm>
#include <cctype>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace rw::sidecar {

namespace {

// Absence becomes null and the key still goes out; a present but empty string stays "", so the
// host can tell them apart.
json::value OptString(const std::optional<std::string>& s) {
  return s ? json::value(*s) : json::value(nullptr);
}

// An empty list gives [], not null.
json::value Addresses(const std::vector<WaAddress>& list) {
  json::array out;
  out.reserve(list.size());
  for (const WaAddress& a : list) out.push_back(a.ToJson());
  return out;
}

}  // namespace

void WaAddress::DecodeJson(JsonFields& f) {
  f.String("kind", kind);
  f.String("value", value);
}

json::value WaAddress::ToJson() const { return json::object{{"kind", kind}, {"value", value}}; }

void NativeMessage::DecodeJson(JsonFields& f) {
  f.String("rawMessageBase64", raw_message_base64);
  f.String("chat", chat);
  f.String("sender", sender);
  f.String("messageId", message_id);
  f.Int64("timestamp", timestamp);
  f.Bool("fromMe", from_me);
  f.Bool("isGroup", is_group);
}

json::value NativeMessage::ToJson() const {
  return json::object{{"rawMessageBase64", raw_message_base64}, {"chat", chat}, {"sender", sender},
                      {"messageId", message_id}, {"timestamp", timestamp}, {"fromMe", from_me},
                      {"isGroup", is_group}};
}

void NativeMessagePayload::DecodeJson(JsonFields& f) {
  f.String("providerId", provider_id);
  f.Int64("codecVersion", codec_version);
  f.Record("payload", payload);
}

json::value NativeMessagePayload::ToJson() const {
  return json::object{{"providerId", provider_id}, {"codecVersion", codec_version},
                      {"payload", payload.ToJson()}};
}

// A missing messageId or participant is accepted, and ToJson then writes null for it, so the four
// keys are the same either way. The id does not go through CheckMessageID here.
void MessageRef::DecodeJson(JsonFields& f) {
  f.Record("chat", chat);
  f.OptString("messageId", message_id);
  f.OptRecord("participant", participant);
  f.Record("nativePayload", native_payload);
}

json::value MessageRef::ToJson() const {
  return json::object{{"chat", chat.ToJson()},
                      {"messageId", OptString(message_id)},
                      {"participant", participant ? participant->ToJson() : json::value(nullptr)},
                      {"nativePayload", native_payload.ToJson()}};
}

json::value IncomingEnvelope::ToJson() const {
  json::object out;
  // Room for the twelve keys below; raise it along with a new key.
  out.reserve(12);
  out.emplace("ref", ref.ToJson());
  out.emplace("chat", chat.ToJson());
  out.emplace("sender", sender.ToJson());
  out.emplace("senderIdentity", sender_identity.ToJson());
  out.emplace("source", source);
  out.emplace("origin", origin);
  out.emplace("occurredAt", OptString(occurred_at));
  out.emplace("fromMe", from_me);
  out.emplace("content", OptString(content));
  out.emplace("mediaKind", OptString(media_kind));
  // Tests presence, not value: a stored 0 goes out as 0.
  out.emplace("ephemeralExpiration",
              ephemeral_expiration ? json::value(*ephemeral_expiration) : json::value(nullptr));
  out.emplace("nativePayload", native_payload.ToJson());
  return out;
}

void OutboundContent::DecodeJson(JsonFields& f) {
  f.String("kind", kind);
  f.String("text", text);
  f.String("dataBase64", data_base64);
  f.String("caption", caption);
  f.String("mimetype", mimetype);
  f.String("jpegThumbnail", jpeg_thumbnail);
  f.OptRecord("payload", payload);
  f.OptRecord("target", target);
  f.String("emoji", emoji);
  f.Bool("ptt", ptt);
  // Needs both kind and target, so it follows the reads. An empty emoji passes.
  if (kind == "reaction" && !target) f.Fail(Error::New("missing reaction target"));
}

void SendOptions::DecodeJson(JsonFields& f) {
  f.Int64("ephemeralExpiration", ephemeral_expiration);
  f.OptRecord("quoted", quoted);
}

// Fills the caller's object so that UserIdentity and GroupParticipant carry these five keys flat,
// ahead of their own. emplace leaves an existing key alone, so an embedding record that reused one
// of these names would lose its own value.
void ContactIdentity::AppendJson(json::object& out) const {
  out.emplace("address", address.ToJson());
  out.emplace("canonicalPhoneE164", OptString(canonical_phone_e164));
  out.emplace("lid", OptString(lid));
  out.emplace("username", OptString(username));
  out.emplace("aliases", Addresses(aliases));
}

json::value ContactIdentity::ToJson() const {
  json::object out;
  AppendJson(out);
  return out;
}

json::value UserIdentity::ToJson() const {
  json::object out;
  identity.AppendJson(out);
  out.emplace("displayName", OptString(display_name));
  return out;
}

json::value GroupParticipant::ToJson() const {
  json::object out;
  identity.AppendJson(out);
  out.emplace("admin", OptString(admin));
  return out;
}

json::value GroupSnapshot::ToJson() const {
  // Stays null when the list is absent, while a present but empty list becomes []. The size field
  // is sent as stored, not counted from this list.
  json::value people(nullptr);
  if (participants) {
    json::array list;
    list.reserve(participants->size());
    for (const GroupParticipant& p : *participants) list.push_back(p.ToJson());
    people = std::move(list);
  }
  // The optional flags are tested for presence, so an announce of false goes out as false, not
  // null.
  return json::object{{"id", id},
                      {"subject", subject},
                      {"size", size},
                      {"announce", announce ? json::value(*announce) : json::value(nullptr)},
                      {"ephemeralDuration",
                       ephemeral_duration ? json::value(*ephemeral_duration) : json::value(nullptr)},
                      {"participants", std::move(people)}};
}

void StartParams::DecodeJson(JsonFields& f) {
  f.OptString("proxy", proxy);
  f.Uint32Array3("version", version);
  f.StringArray("events", events);
  // An empty list passes. With ["message_receipt", "typing"] the first entry passes and the second
  // reaches Fail. A new kind has to be added to both the condition and the message.
  for (const std::string& kind : events) {
    if (kind != kEventMessageReceipt && kind != kEventChatPresence) {
      f.Fail(Errorf("unknown event kind \"{}\" in events (known: \"{}\", \"{}\")", kind,
                    kEventMessageReceipt, kEventChatPresence));
    }
  }
}

void FileParams::DecodeJson(JsonFields& f) { f.String("path", path); }
void GroupParams::DecodeJson(JsonFields& f) { f.String("groupId", group_id); }
void AddressParams::DecodeJson(JsonFields& f) { f.Record("address", address); }
void NativePayloadParams::DecodeJson(JsonFields& f) { f.Record("payload", payload); }
void MarkReadParams::DecodeJson(JsonFields& f) { f.Record("ref", ref); }

void ChatPresenceParams::DecodeJson(JsonFields& f) {
  f.Record("chat", chat);
  f.String("state", state);
  f.OptString("media", media);
  if (state != "composing" && state != "paused") {
    f.Fail(Errorf("unknown chat state \"{}\" (want \"composing\" or \"paused\")", state));
  }
  // Independent of state: absent media passes with either one, and "audio" passes even with
  // "paused".
  if (media && *media != "audio") {
    f.Fail(Errorf("unknown chat state media \"{}\" (want \"audio\" or null)", *media));
  }
}

namespace {

// A message id as the service hands them out: 1 to 128 letters, digits and
// "-", "_", ".", ":".
void CheckMessageID(JsonFields& f, const std::string& id) {
  // The emptiness test is needed because all_of is true for an empty range. An id of 129
  // characters fails before its characters are looked at.
  const bool ok = !id.empty() && id.size() <= 128 &&
                  std::all_of(id.begin(), id.end(), [](unsigned char c) {
                    // Taking the byte as unsigned char keeps isalnum defined above 127, where a
                    // plain char may be negative.
                    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ':';
                  });
  if (!ok) f.Fail(Errorf("\"{}\" is not a message id", id));
}

}  // namespace

void EditParams::DecodeJson(JsonFields& f) {
  f.Record("chat", chat);
  f.String("messageId", message_id);
  f.String("text", text);
  // Runs after the read, since message_id is empty until then.
  CheckMessageID(f, message_id);
}

void RevokeParams::DecodeJson(JsonFields& f) {
  f.Record("chat", chat);
  f.String("messageId", message_id);
  f.OptRecord("sender", sender);
  CheckMessageID(f, message_id);
}

// Adds no rule across the three parts; the one on reactions sits in OutboundContent's decoder.
void SendParams::DecodeJson(JsonFields& f) {
  f.Record("target", target);
  f.Record("content", content);
  f.Record("options", options);
}

}  // namespace rw::sidecar
