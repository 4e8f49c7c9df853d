#ifndef RW_CLIENT_BINARY_NODE_H_
#define RW_CLIENT_BINARY_NODE_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "client/types/jid.h"
#include "common/bytes.h"
#include "common/error.h"

namespace rw::client::binary {

struct Node;
using Nodes = std::vector<Node>;

// The value of one attribute. Values built by the client may be text, a JID,
// integers, a bool, bytes or (rarely) child nodes; the encoder writes integers
// and bools as their decimal text and "true"/"false". Decoded values are text,
// a JID, or (only in odd stanzas) nothing or a list of nodes.
class AttrValue {
  template <class T>
  using IntegralTarget =
      std::conditional_t<std::is_same_v<T, bool>, bool,
                         std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>;

 public:
  using Variant =
      std::variant<std::monostate, std::string, JID, std::int64_t, std::uint64_t, bool, Bytes, Nodes>;

  // The constructors are defined below Node: the variant holds a list of Node,
  // which must be complete where they are instantiated.
  AttrValue();
  AttrValue(std::string v);
  AttrValue(std::string_view v);
  AttrValue(const char* v);
  AttrValue(JID v);
  AttrValue(Bytes v);
  AttrValue(Nodes v);
  // Every integer width lands on one of the two 64-bit forms, bool stays bool.
  template <class T>
    requires std::is_integral_v<T>
  AttrValue(T v);

  const Variant& Get() const { return v_; }
  Variant& Get() { return v_; }
  bool IsNothing() const { return std::holds_alternative<std::monostate>(v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const JID* AsJID() const { return std::get_if<JID>(&v_); }

  // The default text form, as used by Node::String(): text as is, a JID in its
  // text form, numbers in decimal, bytes as "[1 2 3]".
  std::string ToString() const;
  // A short name of the held type for error texts ("string", "JID", "<nil>", ...).
  std::string_view TypeName() const;

  friend bool operator==(const AttrValue&, const AttrValue&);

 private:
  Variant v_;
};

// A node's attributes: a small vector of unique keys in insertion order. Set()
// replaces the value of an existing key, so the last write wins as in a map;
// comparison ignores order.
class Attrs {
 public:
  using Entry = std::pair<std::string, AttrValue>;

  Attrs() = default;
  Attrs(std::initializer_list<Entry> init);

  void Set(std::string key, AttrValue value);
  // nullptr when the key is absent.
  const AttrValue* Find(std::string_view key) const;
  bool Erase(std::string_view key);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  void reserve(std::size_t n);

  // Appends without the duplicate check; the decoder calls Dedupe() once all
  // pairs are in, which keeps the last value of a repeated key.
  void AppendUnchecked(std::string key, AttrValue value);
  // Appends an empty entry for the decoder to fill in place.
  Entry& AppendEmpty();
  void Dedupe();

  friend bool operator==(const Attrs& a, const Attrs& b);

 private:
  std::vector<Entry> entries_;
};

// Nothing, child nodes, bytes, or (decoded from a token, a packed string or an
// address) text or a JID.
using Content = std::variant<std::monostate, Nodes, Bytes, std::string, JID>;

class AttrUtility;

// One stanza: an element with a tag, attributes and content. A plain value; the
// debug text of String() is what logs and error texts show.
struct Node {
  std::string tag{};
  Attrs attrs{};
  Content content{};

  // The content if it is a list of nodes, otherwise an empty list.
  const Nodes& GetChildren() const;
  // Follows a path of tags, taking at each step the first child with that tag.
  // Where a step finds nothing the walk stops and returns the node reached so far
  // (for a one-step path, *this); compare the returned tag when it matters.
  const Node& GetChildByTag(std::initializer_list<std::string_view> tags) const;
  const Node& GetChildByTag(std::string_view tag) const { return GetChildByTag({tag}); }
  // The same walk: the node reached, and whether every step matched.
  struct ChildLookup {
    const Node& node;
    bool found;
  };
  ChildLookup GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const;
  ChildLookup GetOptionalChildByTag(std::string_view tag) const {
    return GetOptionalChildByTag({tag});
  }
  // All direct children with that tag, in order. The pointers live as long as
  // this node is unchanged.
  std::vector<const Node*> GetChildrenByTag(std::string_view tag) const;

  // The content as bytes; nullptr when it is anything else.
  const Bytes* ContentBytes() const { return std::get_if<Bytes>(&content); }

  // A reader of this node's attributes with an empty error list.
  // REQUIRES: the node outlives the reader.
  AttrUtility AttrGetter() const;

  // One line of XML-like text for logs; secrets ("auth", "pin", "token"
  // attributes and the content of a few tags) are shown as "[redacted]".
  std::string String() const;

  friend bool operator==(const Node& a, const Node& b);
};

inline AttrValue::AttrValue() = default;
inline AttrValue::AttrValue(std::string v) : v_(std::move(v)) {}
inline AttrValue::AttrValue(std::string_view v) : v_(std::string(v)) {}
inline AttrValue::AttrValue(const char* v) : v_(std::string(v)) {}
inline AttrValue::AttrValue(JID v) : v_(std::move(v)) {}
inline AttrValue::AttrValue(Bytes v) : v_(std::move(v)) {}
inline AttrValue::AttrValue(Nodes v) : v_(std::move(v)) {}
template <class T>
  requires std::is_integral_v<T>
AttrValue::AttrValue(T v)
    : v_(std::in_place_type<IntegralTarget<T>>, static_cast<IntegralTarget<T>>(v)) {}

inline void Attrs::AppendUnchecked(std::string key, AttrValue value) {
  entries_.emplace_back(std::move(key), std::move(value));
}
inline Attrs::Entry& Attrs::AppendEmpty() { return entries_.emplace_back(); }
inline void Attrs::reserve(std::size_t n) { entries_.reserve(n); }

// Test output (GoogleTest): the debug rendering.
void PrintTo(const Node& node, std::ostream* os);

}  // namespace rw::client::binary

template <>
struct fmt::formatter<rw::client::binary::Node> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const rw::client::binary::Node& node, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(node.String(), ctx);
  }
};

#endif  // RW_CLIENT_BINARY_NODE_H_
