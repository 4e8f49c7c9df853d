/*
 * Reads typed values from a set of attributes, collecting problems in errors_ instead of stopping
 * at the first one. Text does the lookup and type check for strings, numbers and booleans, and the
 * time readers build on GetInt64. The getters that return a pair give a default value on failure,
 * so a caller can read several attributes in a row and then check Error() once.
 */
#include "client/binary/attr_utility.h"

#include "client/types/number.h"

namespace rw::client::binary {

// One matching entry is enough; an empty list matches nothing.
bool ErrorList::Matches(const rw::Error& target) const {
  for (const rw::Error& err : errors) {
    if (err.Is(target)) return true;
  }
  return false;
}

// The flag says whether the attribute is present, not whether it is usable: a value of the wrong
// type gives a null pointer with true. That case is recorded even when require is false, which
// silences only the missing-attribute error.
std::pair<const std::string*, bool> AttrUtility::Text(std::string_view key, bool require) {
  const AttrValue* value = attrs_->Find(key);
  if (value == nullptr) {
    if (require) errors_.push_back(Errorf("didn't find required attribute '{}'", key));
    return {nullptr, false};
  }
  const std::string* text = value->AsString();
  if (text == nullptr) {
    errors_.push_back(
        Errorf("expected attribute '{}' to be string, but was {}", key, value->TypeName()));
    return {nullptr, true};
  }
  return {text, true};
}

std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, bool require) {
  auto [text, found] = Text(key, require);
  if (text == nullptr) return {std::string(), found};
  return {*text, true};
}

std::pair<client::JID, bool> AttrUtility::GetJID(std::string_view key, bool require) {
  const AttrValue* value = attrs_->Find(key);
  if (value == nullptr) {
    if (require) errors_.push_back(Errorf("didn't find required JID attribute '{}'", key));
    return {client::JID{}, false};
  }
  const client::JID* jid = value->AsJID();
  if (jid == nullptr) {
    errors_.push_back(
        Errorf("expected attribute '{}' to be JID, but was {}", key, value->TypeName()));
    return {client::JID{}, true};
  }
  return {*jid, true};
}

// Only absence gives nullopt. An attribute that is present but not a JID yields an empty JID and
// adds an error.
std::optional<client::JID> AttrUtility::OptionalJID(std::string_view key) {
  auto [jid, found] = GetJID(key, false);
  if (!found) return std::nullopt;
  return jid;
}

std::pair<std::int64_t, bool> AttrUtility::GetInt64(std::string_view key, bool require) {
  auto [text, found] = Text(key, require);
  // Null covers both a missing and a wrongly typed attribute; Text has already recorded whatever
  // needs recording.
  if (text == nullptr) return {0, found};
  auto n = ParseInt64(*text);
  if (!n.has_value()) {
    errors_.push_back(Errorf("failed to parse int in attribute '{}': {}", key, n.error()));
    return {0, true};
  }
  return {*n, true};
}

std::pair<std::uint64_t, bool> AttrUtility::GetUint64(std::string_view key, bool require) {
  auto [text, found] = Text(key, require);
  if (text == nullptr) return {0, found};
  auto n = ParseUint64(*text);
  if (!n.has_value()) {
    errors_.push_back(Errorf("failed to parse uint in attribute '{}': {}", key, n.error()));
    return {0, true};
  }
  return {*n, true};
}

std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, bool require) {
  auto [text, found] = Text(key, require);
  if (text == nullptr) return {false, found};
  auto b = ParseBool(*text);
  // Unparsable text returns false with the flag true, so only errors_ tells it apart from a real
  // false.
  if (!b.has_value()) {
    errors_.push_back(Errorf("failed to parse bool in attribute '{}': {}", key, b.error()));
    return {false, true};
  }
  return {*b, true};
}

namespace {
// `n` units of `Unit` since 1970, saturating where the clock's tick count would
// overflow (the attribute text comes from the network).
template <class Unit>
Time FromUnix(std::int64_t n) {
  if (n == 0) return Time{};
  constexpr std::int64_t kTicksPerUnit =
      std::chrono::duration_cast<Time::duration>(Unit(1)).count();
  // Largest count that converts without overflow. For seconds on a 64-bit nanosecond clock this is
  // 9223372036, so 9223372037 returns Time::max(). The test must come before the cast, whose
  // multiplication is what would overflow.
  constexpr std::int64_t kMax = Time::duration::max().count() / kTicksPerUnit;
  if (n > kMax) return Time::max();
  if (n < -kMax) return Time::min();
  return Time{std::chrono::duration_cast<Time::duration>(Unit(n))};
}
}  // namespace

// A failed read leaves n at 0, which FromUnix maps to Time{}.
std::pair<Time, bool> AttrUtility::GetUnixTime(std::string_view key, bool require) {
  auto [n, found] = GetInt64(key, require);
  return {FromUnix<std::chrono::seconds>(n), found};
}

std::pair<Time, bool> AttrUtility::GetUnixMilli(std::string_view key, bool require) {
  auto [n, found] = GetInt64(key, require);
  return {FromUnix<std::chrono::milliseconds>(n), found};
}

rw::Error AttrUtility::Error() const {
  if (errors_.empty()) return {};
  std::string text = "[";
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text.append(errors_[i].Text());
  }
  text.push_back(']');
  // The list holds a copy of errors_, so later reads do not alter an error already returned. Its
  // text joins the entries with spaces, as in [a b].
  auto list = std::make_shared<ErrorList>();
  list->errors = errors_;
  return rw::Error::WithDetail(std::move(text), std::move(list));
}

}  // namespace rw::client::binary
