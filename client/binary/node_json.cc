/*
 * Converts a stanza tree to JSON text and back. Writing runs from NodeToJSON into ToObject, which
 * recurses into child nodes and passes attribute values to AttrToJSON. Reading parses the whole
 * text first; FromObject then checks the JSON type of each member it uses and recurses into the
 * content array, so one bad child fails the whole read. No state is kept between calls. A round
 * trip can change types: text content is written as Base64 and comes back as bytes.
 */
#include "client/binary/node_json.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/bytes.h"

namespace rw::client::binary {

namespace json = boost::json;

namespace {

// Declared ahead because it and ToObject call each other: an attribute value may itself hold
// nodes.
json::value AttrToJSON(const AttrValue& value);

json::object ToObject(const Node& node) {
  json::object obj;
  obj["Tag"] = node.tag;
  if (!node.attrs.empty()) {
    // A map-shaped object: written with sorted keys so the text is stable.
    std::vector<const Attrs::Entry*> sorted;
    sorted.reserve(node.attrs.size());
    for (const Attrs::Entry& e : node.attrs) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(),
              [](const Attrs::Entry* a, const Attrs::Entry* b) { return a->first < b->first; });
    // A Boost.JSON object keeps insertion order, so filling it from the sorted pointers is what
    // fixes the order in the text.
    json::object attrs;
    for (const Attrs::Entry* e : sorted) attrs[e->first] = AttrToJSON(e->second);
    obj["Attrs"] = std::move(attrs);
  }
  // With no content the visitor adds no "Content" key, while an empty list of nodes still writes
  // [], so the two stay distinct when read back.
  struct ContentVisitor {
    json::object& obj;
    void operator()(std::monostate) const {}
    void operator()(const Nodes& nodes) const {
      json::array arr;
      arr.reserve(nodes.size());
      for (const Node& child : nodes) arr.push_back(ToObject(child));
      obj["Content"] = std::move(arr);
    }
    void operator()(const Bytes& b) const { obj["Content"] = Base64Encode(b); }
    // Text has to be encoded too, since the reader decodes any string in "Content" as Base64: "hi"
    // is written as "aGk=".
    void operator()(const std::string& s) const { obj["Content"] = Base64Encode(AsBytes(s)); }
    void operator()(const JID& j) const { obj["Content"] = Base64Encode(AsBytes(j.String())); }
  };
  std::visit(ContentVisitor{obj}, node.content);
  return obj;
}

json::value AttrToJSON(const AttrValue& value) {
  struct Visitor {
    json::value operator()(std::monostate) const { return nullptr; }
    json::value operator()(const std::string& s) const { return json::string(s); }
    json::value operator()(const JID& j) const { return json::string(j.String()); }
    json::value operator()(std::int64_t n) const { return n; }
    // The unsigned type survives only for large values: 5 is parsed back as an int64, and only
    // numbers above the int64 maximum come back as uint64.
    json::value operator()(std::uint64_t n) const { return n; }
    json::value operator()(bool b) const { return b; }
    // The reader cannot tell this from ordinary text, so byte attributes do not come back as
    // bytes.
    json::value operator()(const Bytes& b) const { return json::string(Base64Encode(b)); }
    json::value operator()(const Nodes& nodes) const {
      json::array arr;
      for (const Node& child : nodes) arr.push_back(ToObject(child));
      return arr;
    }
  };
  return std::visit(Visitor{}, value.Get());
}

bool IsJIDAttrServer(std::string_view server) {
  return server == kPhoneServer || server == kChannelServer || server == kGroupChatServer ||
         server == kBroadcastListServer;
}

// Sets `out` from a JSON attribute value. (A Result<AttrValue> here trips a
// false -Wmaybe-uninitialized of GCC 12 around std::expected of a variant.)
Error AttrFromJSON(std::string_view key, const json::value& v, AttrValue& out) {
  switch (v.kind()) {
    case json::kind::null:
      out = AttrValue();
      return {};
    case json::kind::bool_:
      out = AttrValue(v.get_bool());
      return {};
    case json::kind::int64:
      out = AttrValue(v.get_int64());
      return {};
    case json::kind::uint64:
      out = AttrValue(v.get_uint64());
      return {};
    case json::kind::double_: {
      // Cuts toward zero, so 12.9 gives 12 and -0.5 gives 0. The upper bound below is exclusive
      // because 2^63 is a valid double but one more than the largest int64, and casting it would
      // be undefined.
      const double d = std::trunc(v.get_double());
      // Out-of-range numbers cannot be cut to an int64 meaningfully.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        return Error::New(fmt::format("attribute '{}' is out of range", key));
      }
      out = AttrValue(static_cast<std::int64_t>(d));
      return {};
    }
    case json::kind::string: {
      std::string_view text = v.get_string();
      auto jid = ParseJID(text);
      // Both conditions are needed: text on another server, such as "2@lid", stays a string.
      if (jid.has_value() && IsJIDAttrServer(jid->server)) {
        out = AttrValue(std::move(*jid));
      } else {
        out = AttrValue(text);
      }
      return {};
    }
    default:
      return Error::New(fmt::format("unsupported JSON value in attribute '{}'", key));
  }
}

// Absent members keep their defaults, so {} reads as a node with an empty tag, and members with
// other names are ignored.
Result<Node> FromObject(const json::value& v) {
  const json::object* obj = v.if_object();
  if (obj == nullptr) return Unexpected(Error::New("node must be a JSON object"));
  Node node;
  if (const json::value* tag = obj->if_contains("Tag")) {
    if (!tag->is_string()) return Unexpected(Error::New("node tag must be a string"));
    node.tag = tag->get_string();
  }
  // A null "Attrs" counts as absent, unlike a null "Content", which is an error.
  if (const json::value* attrs = obj->if_contains("Attrs"); attrs && !attrs->is_null()) {
    if (!attrs->is_object()) return Unexpected(Error::New("node attributes must be an object"));
    for (const auto& [key, value] : attrs->get_object()) {
      AttrValue attr;
      if (Error err = AttrFromJSON(key, value, attr)) return Unexpected(err.Wrap("read attribute"));
      node.attrs.Set(std::string(key), std::move(attr));
    }
  }
  if (const json::value* content = obj->if_contains("Content")) {
    if (const json::array* arr = content->if_array()) {
      Nodes children;
      children.reserve(arr->size());
      for (const json::value& child : *arr) {
        RW_TRY(Node n, FromObject(child), "read child node");
        children.push_back(std::move(n));
      }
      node.content = std::move(children);
    } else if (const json::string* s = content->if_string()) {
      RW_TRY(Bytes data, Base64Decode(*s), "read node content");
      node.content = std::move(data);
    } else {
      // A null lands here as well, because if_contains returns a pointer for a key that is present
      // whatever its value.
      return Unexpected(kErrNodeContent);
    }
  }
  return node;
}

}  // namespace

std::string NodeToJSON(const Node& node) { return json::serialize(ToObject(node)); }

Result<Node> NodeFromJSON(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports malformed text without throwing. The parser's default limit of
  // 32 nested arrays and objects also bounds the recursion in FromObject; each level of children
  // uses two of them.
  json::value v = json::parse(text, ec);
  if (ec) return Unexpected(Error::New(fmt::format("parse node JSON: {}", ec.message())));
  return FromObject(v);
}

}  // namespace rw::client::binary
