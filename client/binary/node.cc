/*
 * Implements comparison, attribute storage, child lookup and readable text for node trees.
 * Attributes sit in one flat list searched from the front; Set keeps keys unique, Dedupe restores
 * that for a list holding repeats, and lookup and comparison rely on it. String builds XML-like
 * text by calling itself for child nodes, and hides the values of certain attributes and the
 * content of certain tags on the way.
 */
#include "client/binary/node.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <unordered_map>

#include "client/binary/attr_utility.h"
#include "client/binary/errors.h"

namespace rw::client::binary {

Error MakeElementMissingError(std::string tag, std::string in) {
  std::string text = fmt::format("missing <{}> element in {}", tag, in);
  auto detail = std::make_shared<ElementMissingError>();
  detail->tag = std::move(tag);
  detail->in = std::move(in);
  return Error::WithDetail(std::move(text), std::move(detail));
}

// The held types must match as well: the signed integer 5, the unsigned 5 and the text "5" all
// differ.
bool operator==(const AttrValue& a, const AttrValue& b) { return a.v_ == b.v_; }

namespace {

std::string BytesAsList(const Bytes& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(std::to_string(b[i]));
  }
  out.push_back(']');
  return out;
}

std::string NodesAsList(const Nodes& nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(nodes[i].String());
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string AttrValue::ToString() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const JID& j) const { return j.String(); }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(std::uint64_t n) const { return std::to_string(n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Bytes& b) const { return BytesAsList(b); }
    std::string operator()(const Nodes& n) const { return NodesAsList(n); }
  };
  return std::visit(Visitor{}, v_);
}

std::string_view AttrValue::TypeName() const {
  // Indexed by the position of the held type in the variant, so the names must stay in the order
  // of its alternatives.
  static constexpr std::string_view kNames[] = {"<nil>", "string", "JID",    "int64",
                                                "uint64", "bool",  "[]byte", "[]Node"};
  return kNames[v_.index()];
}

// Set folds repeated keys: a=1, b=2, a=3 becomes a=3, b=2, with the first position and the last
// value.
Attrs::Attrs(std::initializer_list<Entry> init) {
  entries_.reserve(init.size());
  for (const Entry& e : init) Set(e.first, e.second);
}

void Attrs::Set(std::string key, AttrValue value) {
  for (Entry& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into the list, so it must not be used after a Set, Erase or Dedupe that moves
// entries.
const AttrValue* Attrs::Find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

bool Attrs::Erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// The last value of a repeated key wins and keeps its own place: a=1, b=2, a=3 becomes b=2, a=3,
// where Set would have kept a in front.
void Attrs::Dedupe() {
  const std::size_t n = entries_.size();
  if (n < 2) return;
  // Keep an entry only when no later entry has the same key. Small lists (the
  // normal case) are checked pairwise without allocating; long ones, which only
  // odd input produces, through a hash map so the cost stays linear.
  if (n <= 16) {
    // One bit per entry, which is why this branch stops at 16 entries.
    std::uint16_t drop = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (entries_[i].first == entries_[j].first) {
          drop |= static_cast<std::uint16_t>(1u << i);
          break;
        }
      }
    }
    if (drop == 0) return;
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if ((drop >> i) & 1u) continue;
      if (out != i) entries_[out] = std::move(entries_[i]);
      ++out;
    }
    entries_.resize(out);
    return;
  }
  std::vector<bool> keep(n, true);
  bool any = false;
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, inserted] = last.try_emplace(entries_[i].first, i);
    if (!inserted) {
      // The earlier holder of the key is dropped and i becomes the latest. With the same key at 1,
      // 4 and 9, first 1 and then 4 go, and 9 stays.
      keep[it->second] = false;
      it->second = i;
      any = true;
    }
  }
  if (!any) return;
  last.clear();  // its keys point into entries that are about to move
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    if (out != i) entries_[out] = std::move(entries_[i]);
    ++out;
  }
  entries_.resize(out);
}

// Order does not matter. With unique keys on both sides, equal sizes and a match in b for each
// entry of a prove the sets equal, so b needs no check of its own. Long lists use an index to
// avoid scanning b again for each entry.
bool operator==(const Attrs& a, const Attrs& b) {
  if (a.size() != b.size()) return false;
  if (a.size() <= 16) {
    for (const Attrs::Entry& e : a) {
      const AttrValue* other = b.Find(e.first);
      if (other == nullptr || !(*other == e.second)) return false;
    }
    return true;
  }
  std::unordered_map<std::string_view, const AttrValue*> index;
  index.reserve(b.size());
  for (const Attrs::Entry& e : b) index.emplace(e.first, &e.second);
  for (const Attrs::Entry& e : a) {
    auto it = index.find(e.first);
    if (it == index.end() || !(*it->second == e.second)) return false;
  }
  return true;
}

bool operator==(const Node& a, const Node& b) {
  return a.tag == b.tag && a.attrs == b.attrs && a.content == b.content;
}

const Nodes& Node::GetChildren() const {
  // A shared empty list lets callers loop over the children of a node that holds text, bytes or
  // nothing.
  static const Nodes kNone;
  if (const Nodes* children = std::get_if<Nodes>(&content)) return *children;
  return kNone;
}

// Follows the tags one level at a time and takes the first child that matches, without going back:
// if only the second "a" child holds a "b", the path a, b fails. A failed lookup returns the
// deepest node reached with false; an empty path returns this node with true.
Node::ChildLookup Node::GetOptionalChildByTag(std::initializer_list<std::string_view> tags) const {
  const Node* at = this;
  for (std::string_view tag : tags) {
    const Node* next = nullptr;
    for (const Node& child : at->GetChildren()) {
      if (child.tag == tag) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) return {*at, false};
    at = next;
  }
  return {*at, true};
}

// On a miss this is the last node reached, perhaps this node itself, so the result alone does not
// show that the path was found.
const Node& Node::GetChildByTag(std::initializer_list<std::string_view> tags) const {
  return GetOptionalChildByTag(tags).node;
}

std::vector<const Node*> Node::GetChildrenByTag(std::string_view tag) const {
  std::vector<const Node*> out;
  for (const Node& child : GetChildren()) {
    if (child.tag == tag) out.push_back(&child);
  }
  return out;
}

void PrintTo(const Node& node, std::ostream* os) { *os << node.String(); }

AttrUtility Node::AttrGetter() const { return AttrUtility(attrs); }

namespace {

bool IsRedactedAttr(std::string_view key) {
  return key == "auth" || key == "pin" || key == "token";
}

bool IsRedactedContentTag(std::string_view tag) {
  static constexpr std::string_view kTags[] = {
      "code",        "email",        "token",           "address",         "website",
      "description", "access_token", "linked_accounts", "session_cookies", "wa_ad_account_nonce"};
  return std::find(std::begin(kTags), std::end(kTags), tag) != std::end(kTags);
}

// Whether a code point prints as itself: no control characters, no invisible
// format characters, no separators other than the plain blank.
bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // wide spaces, zero-width, marks
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Ignores the plane and the lowest bit, so 0xFFFE, 0xFFFF and 0x1FFFE all match.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  return true;
}

// True when `data` is valid UTF-8 made only of printable characters.
bool IsPrintableText(const Bytes& data) {
  // Empty data passes. Data with a line break does not, as that is a control character.
  std::size_t i = 0;
  const std::size_t n = data.size();
  while (i < n) {
    std::uint8_t c = data[i];
    char32_t r;
    std::size_t len;
    if (c < 0x80) {
      r = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      // The lead byte gives the length and the top bits: for 0xC3 0xA9, 3 shifted left by 6 is
      // 0xC0, and adding 0x29 gives 0xE9.
      r = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      r = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      r = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return false;
      r = (r << 6) | (data[i + k] & 0x3F);
    }
    static constexpr char32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses surrogates and overlong forms, such as 0xC0 0xAF, which decodes to 0x2F although
    // two-byte forms start at 0x80.
    if (r < kMinForLen[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    if (!IsPrintableRune(r)) return false;
    i += len;
  }
  return true;
}

std::string EscapeNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void AppendContent(const Node& node, std::string& out) {
  if (std::holds_alternative<std::monostate>(node.content)) return;
  // Tested ahead of the content types, so child nodes below such a tag are hidden too.
  if (IsRedactedContentTag(node.tag)) {
    out.append("[redacted]");
    return;
  }
  if (const Nodes* children = std::get_if<Nodes>(&node.content)) {
    for (const Node& child : *children) out.append(child.String());
  } else if (const Bytes* bytes = std::get_if<Bytes>(&node.content)) {
    if (IsPrintableText(*bytes)) {
      out.append(AsString(*bytes));
    } else if (bytes->size() > 128) {
      out.append(fmt::format("<!-- {} bytes -->", bytes->size()));
    } else {
      out.append(HexEncode(*bytes));
    }
  } else if (const std::string* text = std::get_if<std::string>(&node.content)) {
    out.append(EscapeNewlines(*text));
  } else if (const JID* jid = std::get_if<JID>(&node.content)) {
    out.append(EscapeNewlines(jid->String()));
  }
}

// Chooses between the self-closing and the paired form, and has to agree with AppendContent. An
// empty child list closes at once, while empty text or bytes still give a pair. A redacted tag
// gives a pair even for an empty list, because its marker is printed.
bool HasContentLines(const Node& node) {
  if (std::holds_alternative<std::monostate>(node.content)) return false;
  if (IsRedactedContentTag(node.tag)) return true;
  if (const Nodes* children = std::get_if<Nodes>(&node.content)) return !children->empty();
  return true;
}

}  // namespace

std::string Node::String() const {
  std::vector<std::string> pairs;
  pairs.reserve(attrs.size());
  for (const Attrs::Entry& e : attrs) {
    std::string value = IsRedactedAttr(e.first) ? "[redacted]" : e.second.ToString();
    pairs.push_back(fmt::format("{}=\"{}\"", e.first, value));
  }
  // Sorting makes the text independent of attribute order: to=x, id=1 prints id first.
  std::sort(pairs.begin(), pairs.end());
  std::string out = "<";
  out.append(tag);
  for (const std::string& p : pairs) {
    out.push_back(' ');
    out.append(p);
  }
  if (!HasContentLines(*this)) {
    out.append("/>");
    return out;
  }
  out.push_back('>');
  AppendContent(*this, out);
  out.append("</").append(tag).push_back('>');
  return out;
}

}  // namespace rw::client::binary
