#ifndef RW_CLIENT_CORE_ERRORS_H_
#define RW_CLIENT_CORE_ERRORS_H_

// The client's fixed error values and its error types. Callers test a fixed
// value with err.Is(kErrX) (through any wrapping) and read an error type's
// fields with err.As<T>().

#include <optional>
#include <string>

#include "client/binary/errors.h"
#include "client/binary/node.h"
#include "common/error.h"

namespace rw::client {

inline const Error kErrClientIsNil = Error::New("client is nil");
inline const Error kErrNoSignalSession =
    Error::New("can't encrypt message for device: no signal session established");
inline const Error kErrInfoQueryTimedOut = Error::New("info query timed out");
inline const Error kErrWebsocketNotConnected = Error::New("websocket not connected");
inline const Error kErrNoDeviceJID = Error::New("the store doesn't contain a device JID");
inline const Error kErrSendResponseTimedOut = Error::New("timed out waiting for message send response");
inline const Error kErrWebsocketAlreadyConnected = Error::New("websocket is already connected");
inline const Error kErrQRChannelAfterConnect =
    Error::New("GetQRChannel must be called before connecting");
inline const Error kErrQRChannelWithUserID =
    Error::New("GetQRChannel can only be called when there's no user ID in the client's Store");
inline const Error kErrPresenceWithoutPushName = Error::New("can't send presence without PushName set");
inline const Error kErrPairInvalidIdentityHMAC =
    Error::New("invalid device identity HMAC in pair success message");
inline const Error kErrPairInvalidDeviceSignature =
    Error::New("invalid device signature in pair success message");
inline const Error kErrPairRejectedLocally = Error::New("local PrePairCallback rejected pairing");
inline const Error kErrInviteLinkNotPermitted =
    Error::New("you don't have the permission to get the group's invite link");
inline const Error kErrNotGroupParticipant = Error::New("you're not participating in that group");
inline const Error kErrGroupDoesNotExist = Error::New("that group does not exist");
inline const Error kErrBroadcastListUnsupported =
    Error::New("sending to non-status broadcast lists is not yet supported");
inline const Error kErrUnknownRecipientServer = Error::New("can't send message to unknown server");
inline const Error kErrRecipientHasDevicePart =
    Error::New("message recipient must be a user JID with no device part");
inline const Error kErrServerReturnedError = Error::New("server returned error");
inline const Error kErrInvalidInlineBotID = Error::New("invalid inline bot ID");
inline const Error kErrNoMediaURL = Error::New("no url present");
inline const Error kErrMediaFileTooShort = Error::New("file too short");
inline const Error kErrInvalidMediaHMAC = Error::New("invalid media hmac");
inline const Error kErrMediaCiphertextHashMismatch = Error::New("hash of media ciphertext doesn't match");
inline const Error kErrMediaPlaintextHashMismatch = Error::New("hash of media plaintext doesn't match");
inline const Error kErrUnencryptedMediaHashMismatch = Error::New("hash of unencrypted media doesn't match");
inline const Error kErrUnknownMediaType = Error::New("unknown media type");
inline const Error kErrNoMediaAttachment = Error::New("didn't find any attachments in message");
inline const Error kErrEventAlreadyProcessed = Error::New("event was already processed");

// An info query answered with an error, or with something that is not an
// answer. Text: "info query returned status <code>: <text>" when there is a
// code, else "info query returned unknown error: <error node>", else "info
// query returned unexpected response: <raw node>", else "unknown info query
// error".
//
// Matching: two IQ errors match when both codes are non-zero and code and text
// are equal; when either code is 0, when both carry an error node and the two
// nodes are equal once normalised (NormalizeErrorNode).
struct IQError final : ErrorDetail {
  int code = 0;
  std::string text;
  std::optional<binary::Node> error_node;
  std::optional<binary::Node> raw_node;

  std::string Text() const;
  bool Matches(const Error& target) const override;
};
// An error carrying `iq`; its text is iq.Text().
Error MakeIQError(IQError iq);
// An error carrying an IQ error with only a code and a text.
Error MakeIQError(int code, std::string text);

// The answer's error: its `error` child gives the code and text.
IQError ParseIQError(const binary::Node& answer);

// The node with every attribute value as text (empty ones dropped), an empty
// attribute map or child list as nothing, recursively: how two error nodes
// are compared.
binary::Node NormalizeErrorNode(const binary::Node& node);

inline const Error kErrIQNotAuthorized = MakeIQError(401, "not-authorized");
inline const Error kErrIQForbidden = MakeIQError(403, "forbidden");
inline const Error kErrIQItemNotFound = MakeIQError(404, "item-not-found");

// A friendly error for an IQ error: the text is `human`'s; it matches what
// `human` matches and, through it, what the IQ error matches, and As<IQError>
// finds the IQ error.
Error WrapIQError(Error human, Error iq);

// A request that the connection's end interrupted. Text: "websocket
// disconnected before <action> returned response"; matches another
// DisconnectedError with the same action.
struct DisconnectedError final : ErrorDetail {
  std::string action;
  binary::Node node;
  bool Matches(const Error& target) const override;
};
Error MakeDisconnectedError(std::string action, binary::Node node);

using binary::ElementMissingError;
using binary::MakeElementMissingError;

// "<message>: <cause>", with the cause reachable (Is / As).
Error MakePairProtoError(std::string message, Error proto_err);
Error MakePairDatabaseError(std::string message, Error db_err);

}  // namespace rw::client

#endif  // RW_CLIENT_CORE_ERRORS_H_
