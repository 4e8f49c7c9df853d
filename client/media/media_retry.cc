/*
 * Turns a media retry notification into a MediaRetry, reading the addressing first and then either
 * an error code or the encrypted answer. The first step that fails decides which error the caller
 * gets.
 */
#include "client/media/media_retry.h"

#include "client/binary/attr_utility.h"
#include "client/binary/errors.h"

namespace rw::client::media {

Result<MediaRetry> ParseMediaRetryNotification(const binary::Node& node) {
  MediaRetry evt;
  binary::AttrUtility ag = node.AttrGetter();
  evt.timestamp = ag.UnixTime("t");
  evt.message_id = ag.String("id");
  // The getters note failures in ag, so one check after the reads covers both attributes.
  if (!ag.OK()) return Unexpected(ag.Error());

  auto [rmr, has_rmr] = node.GetOptionalChildByTag({"rmr"});
  if (!has_rmr) return Unexpected(binary::MakeElementMissingError("rmr", "retry notification"));
  binary::AttrUtility rmr_ag = rmr.AttrGetter();
  evt.chat_id = rmr_ag.JID("jid");
  evt.from_me = rmr_ag.Bool("from_me");
  evt.sender_id = rmr_ag.OptionalJIDOrEmpty("participant");
  if (!rmr_ag.OK())
    return Unexpected(Errorf("missing attributes in <rmr> tag: {}", rmr_ag.Error()));

  // An error element wins over an encrypt element: the early return leaves ciphertext and iv
  // empty.
  if (auto [error_node, has_error] = node.GetOptionalChildByTag({"error"}); has_error) {
    binary::AttrUtility error_ag = error_node.AttrGetter();
    std::int64_t code = error_ag.Int("code");
    if (!error_ag.OK()) {
      return Unexpected(Errorf("missing attributes in <error> tag: {}", error_ag.Error()));
    }
    evt.error = MediaRetry::ErrorCode{code};
    return evt;
  }

  const std::string place = "retry notification " + evt.message_id;
  auto [enc_p, has_p] = node.GetOptionalChildByTag({"encrypt", "enc_p"});
  // An element that is there but holds no bytes counts as missing, so the dereferences below have
  // something to read.
  if (!has_p || enc_p.ContentBytes() == nullptr) {
    return Unexpected(binary::MakeElementMissingError("enc_p", place));
  }
  auto [enc_iv, has_iv] = node.GetOptionalChildByTag({"encrypt", "enc_iv"});
  if (!has_iv || enc_iv.ContentBytes() == nullptr) {
    return Unexpected(binary::MakeElementMissingError("enc_iv", place));
  }
  evt.ciphertext = *enc_p.ContentBytes();
  evt.iv = *enc_iv.ContentBytes();
  return evt;
}

}  // namespace rw::client::media
