/*
 * Turns message sources and receipt types into readable text, and builds the newsletter values
 * from outside text through one shared lower-casing helper, so that values differing only in ASCII
 * case compare equal.
 */
#include "client/types/message.h"

#include "common/bytes.h"

namespace rw::client {

namespace {
// Changes ASCII A to Z only, whatever the locale; other bytes, such as those of UTF-8 letters,
// pass through as they are.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
}  // namespace

std::string MessageSource::SourceString() const {
  if (sender == chat) return sender.String();
  return fmt::format("{} in {}", sender, chat);
}

std::string ReceiptType::DebugString() const {
  if (value.empty()) return "types.ReceiptTypeDelivered";
  if (value == "read") return "types.ReceiptTypeRead";
  if (value == "played") return "types.ReceiptTypePlayed";
  if (value == "read-self") return "types.ReceiptTypeReadSelf";
  return fmt::format("types.ReceiptType({})", Quote(value));
}

NewsletterVerificationState NewsletterVerificationState::FromText(std::string_view text) {
  return {Lower(text)};
}
NewsletterState NewsletterState::FromText(std::string_view text) { return {Lower(text)}; }
NewsletterMuteState NewsletterMuteState::FromText(std::string_view text) { return {Lower(text)}; }
NewsletterRole NewsletterRole::FromText(std::string_view text) { return {Lower(text)}; }

}  // namespace rw::client
