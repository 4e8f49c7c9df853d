// The message operations of a bot session: send (with the host's content
// turned into a protobuf message), mark read and media download.

#include <algorithm>
#include <chrono>
#include <iterator>

#include "client/client.h"
#include "client/media/media.h"
#include "client/proto/e2e.pb.h"
#include "client/users/presence.h"
#include "common/bytes.h"
#include "sidecar/bot_session.h"
#include "sidecar/identity.h"
#include "sidecar/payload.h"

namespace rw::sidecar {

namespace media = client::media;

namespace {

const Error kErrMissingForwardPayload = Error::New("missing native forward payload");

// The reaction message for the message `target` names (as received, so its
// key is the one every device of the chat knows).
Result<E2EMessage> Reaction(const MessageRef& target, std::string emoji) {
  // DecodeNative yields a pair: the protobuf message first, then the record of chat, sender and id
  // that the key is built from.
  auto decoded = DecodeNative(target.native_payload);
  if (!decoded) return Unexpected(decoded.error());
  const NativeMessage& native = decoded->second;
  E2EMessage m;
  auto* reaction = m.mutable_reactionmessage();
  auto* key = reaction->mutable_key();
  key->set_remotejid(native.chat);
  key->set_fromme(native.from_me);
  key->set_id(native.message_id);
  if (native.is_group && !native.from_me) {
    Result<client::JID> sender = client::ParseJID(native.sender);
    if (!sender) return Unexpected(sender.error());
    key->set_participant(sender->ToNonAD().String());
  }
  reaction->set_text(std::move(emoji));
  reaction->set_sendertimestampms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  return m;
}

// The fields every uploaded media message has.
template <class M>
void SetUploadedFile(M& m, media::UploadResponse& up, std::string mimetype) {
  // The url and path are moved out of the response, so it can fill one message only. Key and
  // hashes are binary and are copied with an explicit length, since they may contain zero bytes.
  m.set_url(std::move(up.url));
  m.set_directpath(std::move(up.direct_path));
  m.set_mediakey(up.media_key.data(), up.media_key.size());
  m.set_fileencsha256(up.file_enc_sha256.data(), up.file_enc_sha256.size());
  m.set_filesha256(up.file_sha256.data(), up.file_sha256.size());
  m.set_filelength(up.file_length);
  m.set_mimetype(std::move(mimetype));
}

// Images and videos also carry the caption and the thumbnail.
template <class M>
void SetUploadedMedia(M& m, media::UploadResponse& up, OutboundContent& content, Bytes thumbnail) {
  // Takes the mimetype and caption out of the content; neither may be read from it afterwards.
  SetUploadedFile(m, up, std::move(content.mimetype));
  m.set_caption(std::move(content.caption));
  m.set_jpegthumbnail(thumbnail.data(), thumbnail.size());
}

// The protobuf message of the host's content; media (images, videos, audio,
// stickers) are uploaded here. Every check of the content's own fields comes before the upload, so a
// refused content leaves nothing behind on the media hosts.
awaitable<Result<E2EMessage>> BuildOutbound(Ctx ctx, client::Client& client, OutboundContent content) {
  // Text, forwards and reactions return before any upload. What falls through to the table below
  // is media, or a kind nobody knows.
  if (content.kind == "text") {
    E2EMessage m;
    m.set_conversation(std::move(content.text));
    co_return m;
  }
  if (content.kind == "native_forward") {
    // The payload is optional and is dereferenced on the next line, so its absence has to be an
    // error here.
    if (!content.payload) co_return Unexpected(kErrMissingForwardPayload);
    co_return ForwardedMessage(*content.payload);
  }
  if (content.kind == "reaction") {
    // Decoding the parameters refuses a reaction without a target already.
    if (!content.target) co_return Unexpected(Error::New("missing reaction target"));
    co_return Reaction(*content.target, std::move(content.emoji));
  }
  // Stickers are encrypted and stored as images.
  static constexpr struct {
    // Maps the host's kind to the type the client uploads it as. A kind that is not in the table
    // is refused before anything is decoded.
    std::string_view kind;
    media::MediaType type;
  } kUploaded[] = {{"image", media::MediaType::kImage},
                   {"video", media::MediaType::kVideo},
                   {"audio", media::MediaType::kAudio},
                   {"sticker", media::MediaType::kImage}};
  const auto* kind = std::find_if(std::begin(kUploaded), std::end(kUploaded),
                                  [&](const auto& k) { return k.kind == content.kind; });
  if (kind == std::end(kUploaded)) {
    co_return Unexpected(Errorf("unsupported outbound content kind {}", Quote(content.kind)));
  }
  Result<Bytes> data = Base64Decode(content.data_base64);
  if (!data) co_return Unexpected(Errorf("decode outbound media: {}", data.error()));
  content.data_base64 = std::string();  // the decoded copy is all that is needed now
  // The thumbnail is decoded for every media kind, so malformed base64 in it refuses an audio
  // message or a sticker too, although neither carries one.
  Result<Bytes> thumbnail = Base64Decode(content.jpeg_thumbnail);
  if (!thumbnail) co_return Unexpected(Errorf("decode outbound thumbnail: {}", thumbnail.error()));

  // The upload takes the decoded bytes with it. Nothing after it in this function can fail: the
  // rest only copies the response into the message.
  Result<media::UploadResponse> uploaded = co_await client.Upload(ctx, std::move(*data), kind->type);
  if (!uploaded) co_return Unexpected(uploaded.error());
  E2EMessage m;
  if (content.kind == "image") {
    SetUploadedMedia(*m.mutable_imagemessage(), *uploaded, content, std::move(*thumbnail));
  } else if (content.kind == "video") {
    SetUploadedMedia(*m.mutable_videomessage(), *uploaded, content, std::move(*thumbnail));
  } else if (content.kind == "audio") {
    // Audio and stickers go through the shorter helper, so a caption given with them is not sent.
    SetUploadedFile(*m.mutable_audiomessage(), *uploaded, std::move(content.mimetype));
    m.mutable_audiomessage()->set_ptt(content.ptt);
  } else {
    // The table lookup leaves only "sticker" for this branch. A kind added to the table without a
    // branch of its own would be sent as a sticker.
    SetUploadedFile(*m.mutable_stickermessage(), *uploaded, std::move(content.mimetype));
  }
  co_return m;
}

}  // namespace

// Sends the content to the target and returns the id of the sent message. The steps run from cheap
// to costly: connection, address, content with its upload, options, and then the send itself, so a
// bad address never causes an upload.
awaitable<Result<std::string>> BotSession::Send(Ctx ctx, SendParams params) {
  if (Error err = AssertConnected()) co_return Unexpected(err);
  Result<client::JID> to = ParseAddress(params.target);
  if (!to) co_return Unexpected(to.error());
  // The same client uploads and sends, even if the session lets go of client_ between the two
  // waits.
  std::shared_ptr<client::Client> client = client_;
  auto self = shared_from_this();
  Result<E2EMessage> message = co_await BuildOutbound(ctx, *client, std::move(params.content));
  if (!message) co_return Unexpected(message.error());
  // Options are applied to the finished message, whatever its kind. For media that is after the
  // upload, so a refusal here comes when the file has already been stored.
  if (Error err = ApplySendOptions(*message, params.options)) co_return Unexpected(err);
  auto sent = co_await client->SendMessage(ctx, std::move(*to), std::move(*message));
  if (!sent) co_return Unexpected(sent.error());
  co_return std::move(sent->id);
}

namespace {

// The common part of edits and revocations: a protocol message whose key names the message to act
// on. The key starts out as one of our own messages; RevokeMessage rewrites it for somebody
// else's.
E2EMessage ProtocolFor(const client::JID& chat, std::string id,
                       WAWebProtobufsE2E::ProtocolMessage::Type type) {
  E2EMessage m;
  auto* protocol = m.mutable_protocolmessage();
  protocol->set_type(type);
  protocol->mutable_key()->set_remotejid(chat.String());
  protocol->mutable_key()->set_fromme(true);
  protocol->mutable_key()->set_id(std::move(id));
  protocol->set_timestampms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  return m;
}

}  // namespace

// An edit is a new message that carries the replacement text and points at the old one through its
// key. The id returned is the one SendMessage reports; the id of the edited message went into the
// key.
awaitable<Result<std::string>> BotSession::EditMessage(Ctx ctx, EditParams params) {
  if (Error err = AssertConnected()) co_return Unexpected(err);
  Result<client::JID> chat = ParseAddress(params.chat);
  if (!chat) co_return Unexpected(chat.error());
  E2EMessage m = ProtocolFor(*chat, std::move(params.message_id),
                             WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  // The replacement is plain conversation text, as in BuildOutbound's "text" kind.
  m.mutable_protocolmessage()->mutable_editedmessage()->set_conversation(std::move(params.text));
  std::shared_ptr<client::Client> client = client_;
  auto sent = co_await client->SendMessage(ctx, *chat, std::move(m));
  if (!sent) co_return Unexpected(sent.error());
  co_return std::move(sent->id);
}

// Revokes one of our own messages, or with a sender given, that person's message in the chat.
awaitable<Result<std::string>> BotSession::RevokeMessage(Ctx ctx, RevokeParams params) {
  if (Error err = AssertConnected()) co_return Unexpected(err);
  Result<client::JID> chat = ParseAddress(params.chat);
  if (!chat) co_return Unexpected(chat.error());
  E2EMessage m = ProtocolFor(*chat, std::move(params.message_id),
                             WAWebProtobufsE2E::ProtocolMessage::REVOKE);
  // Both fields must change together: a key still marked as ours would not name the other person's
  // message. A sender that does not parse fails the call before anything is sent.
  if (params.sender) {
    Result<client::JID> sender = ParseAddress(*params.sender);
    if (!sender) co_return Unexpected(sender.error());
    auto* key = m.mutable_protocolmessage()->mutable_key();
    key->set_fromme(false);
    key->set_participant(sender->ToNonAD().String());
  }
  std::shared_ptr<client::Client> client = client_;
  auto sent = co_await client->SendMessage(ctx, *chat, std::move(m));
  if (!sent) co_return Unexpected(sent.error());
  co_return std::move(sent->id);
}

// An absent media value goes to the client as an empty string.
awaitable<Error> BotSession::SendChatPresence(Ctx ctx, ChatPresenceParams params) {
  if (Error err = AssertConnected()) co_return err;
  Result<client::JID> chat = ParseAddress(params.chat);
  if (!chat) co_return chat.error();
  std::shared_ptr<client::Client> client = client_;
  co_return co_await client->presence().SendChatPresence(ctx, *chat, std::move(params.state),
                                                         params.media.value_or(""));
}

awaitable<Error> BotSession::MarkRead(Ctx ctx, MessageRef ref) {
  if (Error err = AssertConnected()) co_return err;
  // The reference's own chat and id are not consulted: the payload names the
  // message exactly as it was received.
  auto decoded = DecodeNative(ref.native_payload);
  if (!decoded) co_return decoded.error();
  // A reference into decoded, which lives in the coroutine's frame and so outlasts the wait below.
  const NativeMessage& native = decoded->second;
  Result<client::JID> chat = client::ParseJID(native.chat);
  if (!chat) co_return chat.error();
  Result<client::JID> sender = client::ParseJID(native.sender);
  if (!sender) co_return sender.error();
  std::shared_ptr<client::Client> client = client_;
  auto self = shared_from_this();
  // The client takes lists; here there is one message and one receipt type.
  std::vector<std::string> ids{native.message_id};
  std::vector<client::ReceiptType> types{client::ReceiptType::Read()};
  // The payload's timestamp is in seconds. It is the time of the message being marked, not the
  // time of reading.
  const auto when = client::events::Time(std::chrono::seconds(native.timestamp));
  co_return co_await client->MarkRead(ctx, std::move(ids), when, std::move(*chat), std::move(*sender),
                                      std::move(types));
}

// Fetches the attachment of a message the host hands back. This uses the first half of the decoded
// pair, the protobuf message, where reactions and read marks use the second.
awaitable<Result<Bytes>> BotSession::DownloadMedia(Ctx ctx, NativeMessagePayload payload) {
  if (Error err = AssertConnected()) co_return Unexpected(err);
  auto decoded = DecodeNative(payload);
  if (!decoded) co_return Unexpected(decoded.error());
  // A message without an attachment fails here, before any request is made.
  Result<media::DownloadableMedia> what = media::FindAttachment(*decoded->first);
  if (!what) co_return Unexpected(what.error());
  std::shared_ptr<client::Client> client = client_;
  auto self = shared_from_this();
  co_return co_await client->Download(ctx, std::move(*what));
}

}  // namespace rw::sidecar
