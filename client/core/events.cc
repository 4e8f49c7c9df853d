/*
 * Turns connection-failure and ban codes into readable text and strips the wrappers from a
 * received message. The String() methods put the number before a description looked up in a fixed
 * table, so an unlisted code still shows its value. UnwrapRaw is separate from these: it reads
 * raw_message, which must be set first, and fills message, the flags and the device-sent details.
 */
#include "client/core/events.h"

#include <fmt/format.h>

#include "client/proto/e2e.pb.h"

namespace rw::client::events {

namespace {

// Codes without a case, such as 500, take the default, so the text reads "500: unknown error".
std::string_view FailureDescription(int code) {
  switch (code) {
    case 401: return "logged out from another device";
    case 402: return "account temporarily banned";
    case 403: return "primary device was logged out";
    case 405: return "client is out of date";
    case 406: return "logged out for unknown reason";
    case 409: return "client user agent was rejected";
    case 413: return "messenger crypto auth token has expired";
    case 414: return "messenger crypto auth token is invalid";
    default: return "unknown error";
  }
}

std::string_view BanDescription(int code) {
  switch (code) {
    case 101: return "you sent too many messages to people who don't have you in their address books";
    case 102: return "too many people blocked you";
    case 103:
      return "you created too many groups with people who don't have you in their address books";
    case 104: return "you sent the same message to too many people";
    case 106: return "you sent too many messages to a broadcast list";
    default: return "you may have violated the terms of service (unknown error)";
  }
}

}  // namespace

std::string ConnectFailureReason::String() const {
  return fmt::format("{}: {}", code, FailureDescription(code));
}

std::string TempBanReason::String() const {
  return fmt::format("{}: {}", code, BanDescription(code));
}

// Hours are not folded into days, and leading zero units are dropped: 3725 gives 1h2m5s, 125 gives
// 2m5s and -5 gives -5s.
std::string FormatDuration(std::chrono::seconds d) {
  auto total = d.count();
  std::string sign = total < 0 ? "-" : "";
  if (total < 0) total = -total;
  auto h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

std::string TemporaryBan::String() const {
  if (expire.count() == 0) return fmt::format("You've been temporarily banned: {}", code.String());
  return fmt::format("You've been temporarily banned: {}. The ban expires in {}", code.String(),
                     FormatDuration(expire));
}

void Message::UnwrapRaw() {
  const WAWebProtobufsE2E::Message* m = raw_message.get();
  if (m->has_devicesentmessage() && m->devicesentmessage().has_message()) {
    info.device_sent_meta = DeviceSentMeta{m->devicesentmessage().destinationjid(),
                                           m->devicesentmessage().phash()};
    m = &m->devicesentmessage().message();
  }
  // Moves m one level down when the wrapper has content; an empty wrapper leaves m and the flag
  // alone. m points into raw_message's tree, so nothing is copied yet.
  auto peel = [&m](bool has, const WAWebProtobufsE2E::FutureProofMessage& wrapper, bool& flag) {
    if (has && wrapper.has_message()) {
      m = &wrapper.message();
      flag = true;
      return true;
    }
    return false;
  };
  // Each call tests the message the previous one left in m, so order matters: an ephemeral message
  // holding a view-once one is peeled twice and sets both flags.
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
  // The copy gives message its own object, so context info held only by the outer message can be
  // added without changing raw_message.
  auto out = std::make_shared<WAWebProtobufsE2E::Message>(*m);
  if (!out->has_messagecontextinfo() && raw_message->has_messagecontextinfo()) {
    *out->mutable_messagecontextinfo() = raw_message->messagecontextinfo();
  }
  message = std::move(out);
}

}  // namespace rw::client::events
