#ifndef RW_CLIENT_BINARY_ATTR_UTILITY_H_
#define RW_CLIENT_BINARY_ATTR_UTILITY_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/binary/node.h"
#include "client/types/jid.h"
#include "common/error.h"

namespace rw::client::binary {

using Time = std::chrono::system_clock::time_point;

// The errors an AttrUtility collected. Its text is the list form "[a b c]"; the
// error matches (Is) anything one of its members matches.
struct ErrorList : ErrorDetail {
  std::vector<rw::Error> errors;
  bool Matches(const rw::Error& target) const override;
};

// Reads typed attributes of one node and collects every problem instead of
// stopping at the first: read all attributes, then check OK() or Error() once.
// "Required" readers record an error when the key is missing, "optional" ones
// do not; a present value of the wrong type or with bad text always records one.
// After an error the reader returns the zero value of its type.
//
// Holds a pointer to the attributes: the node must outlive the reader. Not
// thread-safe.
class AttrUtility {
 public:
  explicit AttrUtility(const Attrs& attrs) : attrs_(&attrs) {}

  // Text values only; a JID attribute is not text.
  std::pair<std::string, bool> GetString(std::string_view key, bool require);
  std::string String(std::string_view key) { return GetString(key, true).first; }
  std::string OptionalString(std::string_view key) { return GetString(key, false).first; }

  std::pair<client::JID, bool> GetJID(std::string_view key, bool require);
  client::JID JID(std::string_view key) { return GetJID(key, true).first; }
  std::optional<client::JID> OptionalJID(std::string_view key);
  client::JID OptionalJIDOrEmpty(std::string_view key) { return GetJID(key, false).first; }

  std::pair<std::int64_t, bool> GetInt64(std::string_view key, bool require);
  std::int64_t Int(std::string_view key) { return GetInt64(key, true).first; }
  std::int64_t OptionalInt(std::string_view key) { return GetInt64(key, false).first; }

  std::pair<std::uint64_t, bool> GetUint64(std::string_view key, bool require);
  std::uint64_t Uint64(std::string_view key) { return GetUint64(key, true).first; }

  std::pair<bool, bool> GetBool(std::string_view key, bool require);
  bool Bool(std::string_view key) { return GetBool(key, true).first; }
  bool OptionalBool(std::string_view key) { return GetBool(key, false).first; }

  // Whole seconds since 1970. The number 0 gives the zero value Time{} (with the
  // found flag set), which callers treat as "no time". Numbers beyond the clock's
  // range saturate at Time::min() / Time::max().
  std::pair<Time, bool> GetUnixTime(std::string_view key, bool require);
  Time UnixTime(std::string_view key) { return GetUnixTime(key, true).first; }
  Time OptionalUnixTime(std::string_view key) { return GetUnixTime(key, false).first; }

  // Milliseconds since 1970; 0 gives Time{} as above.
  std::pair<Time, bool> GetUnixMilli(std::string_view key, bool require);
  Time UnixMilli(std::string_view key) { return GetUnixMilli(key, true).first; }

  bool OK() const { return errors_.empty(); }
  // Success when nothing was recorded, else one error carrying an ErrorList of
  // every recorded error in order.
  rw::Error Error() const;
  const std::vector<rw::Error>& Errors() const { return errors_; }

 private:
  // The text of `key`, recording the missing-key or wrong-type error.
  std::pair<const std::string*, bool> Text(std::string_view key, bool require);

  const Attrs* attrs_;
  std::vector<rw::Error> errors_;
};

}  // namespace rw::client::binary

#endif  // RW_CLIENT_BINARY_ATTR_UTILITY_H_
