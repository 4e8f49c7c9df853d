#ifndef RW_SIDECAR_PAYLOAD_H_
#define RW_SIDECAR_PAYLOAD_H_

// Messages as the host carries them: the whole protobuf message in a native
// payload (so a host can hand it back unchanged to quote, forward or mark
// read), the envelope of an incoming message, and the text, media kind and
// context information read from or set on a message.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/core/events.h"
#include "client/proto/e2e.pb.h"
#include "client/store/device.h"
#include "common/ctx.h"
#include "common/result.h"
#include "sidecar/records.h"

namespace rw::sidecar {

using E2EMessage = WAWebProtobufsE2E::Message;

inline constexpr std::string_view kNativeProviderID = "ravenwire";
inline constexpr std::int64_t kNativeCodecVersion = 1;

inline const Error kErrIncompatibleNative = Error::New("incompatible Ravenwire native payload");
inline const Error kErrNoContextSupport =
    Error::New("message type does not support MossHarbor context metadata");

// The payload of a received message: its raw message (before any unwrapping)
// in base64, with the event's addresses, id and time. Errors: "marshal native
// message: ...".
Result<NativeMessagePayload> NativeFromEvent(const client::events::Message& event);

// The message inside a payload, unwrapped as a received one would be (an
// independent copy), with the payload's fields. Errors:
// kErrIncompatibleNative, "decode native message: ...", "unmarshal native
// message: ...".
Result<std::pair<std::unique_ptr<E2EMessage>, NativeMessage>> DecodeNative(
    const NativeMessagePayload& payload);

struct MessageContent {
  std::optional<std::string> content;
  std::optional<std::string> media_kind;  // "image" or "video"
};
// The text or caption of an unwrapped message and its media kind. `message`
// may be null (no content).
MessageContent ContentFromMessage(const E2EMessage* message);

// The context information of the first of the extended text, image, video and
// document parts that is present; null otherwise.
const WAWebProtobufsE2E::ContextInfo* MessageContext(const E2EMessage& message);
// Sets `context` on `message`; a plain conversation text becomes an extended
// text. Errors: kErrNoContextSupport.
Error SetMessageContext(E2EMessage& message, WAWebProtobufsE2E::ContextInfo context);
// The disappearing timer stated in the message's context, in seconds.
std::optional<std::int64_t> MessageExpiration(const E2EMessage& message);

// The message a forward of `payload` sends: the payload's message whose
// context holds only the forwarding score (one above the message's own, or 1)
// and the forwarded flag; the original's mentions and quote are not carried
// over. Errors: those of DecodeNative and SetMessageContext.
Result<E2EMessage> ForwardedMessage(const NativeMessagePayload& payload);

// Applies a send's options to the message built from its content: the quoted
// message goes into the context, then a positive disappearing timer goes into
// the context and the whole message into an ephemeral wrapper. Errors: those
// of DecodeNative (of the quoted payload) and SetMessageContext.
Error ApplySendOptions(E2EMessage& message, const SendOptions& options);

// `t` as RFC 3339 text in the local zone ("Z" when that is UTC), with
// fractional seconds only when they are not zero.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

// The envelope of a received message, or an error when its payload cannot be
// built (the message is then dropped). `origin` is "offline" or "live".
Result<IncomingEnvelope> BuildIncomingEnvelope(Ctx ctx, client::store::Device& device,
                                               const client::events::Message& event,
                                               std::string origin);

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_PAYLOAD_H_
