// Decodes arbitrary frames. Where decoding succeeds, the node must encode, decode
// again to the same node (up to what the wire form cannot carry) and re-encode to
// the same bytes: decode(encode(decode(x))) is a fixed point.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "client/binary/decoder.h"
#include "client/binary/encoder.h"
#include "client/binary/token/token.h"
#include "client/types/jid.h"

namespace {

using rw::client::binary::Attrs;
using rw::client::binary::AttrValue;
using rw::client::binary::Node;
using rw::client::binary::Nodes;

using rw::client::JID;

// The address one encoding gives back: each address form carries only some fields.
JID CanonicalJID(const JID& j) {
  namespace c = rw::client;
  const bool ad = (j.server == c::kPhoneServer || j.server == c::kLidServer) && j.device != 0;
  if (ad || j.server == c::kHostedPhoneServer || j.server == c::kHostedLidServer) {
    std::uint8_t agent = c::kAgentPhone;
    if (j.server == c::kLidServer) agent = c::kAgentLid;
    if (j.server == c::kHostedPhoneServer) agent = c::kAgentHosted;
    if (j.server == c::kHostedLidServer) agent = c::kAgentHostedLid;
    return c::NewADJID(j.user, agent, static_cast<std::uint8_t>(j.device));
  }
  JID out = c::NewJID(j.user, j.server);
  if (j.server == c::kMessengerUserServer || j.server == c::kInteropUserServer) {
    out.device = j.device;
  }
  if (j.server == c::kInteropUserServer) out.integrator = j.integrator;
  return out;
}

// Text content that is neither a token nor packable travels as raw data, which
// decodes as bytes in content position.
bool TravelsAsText(const std::string& s) {
  if (rw::client::binary::token::FindToken(s).kind !=
      rw::client::binary::token::TokenLocation::Kind::kNone) {
    return true;
  }
  if (s.size() > 127) return false;
  bool nibble = true;
  bool hex = true;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    nibble = nibble && (digit || c == '-' || c == '.');
    hex = hex && (digit || (c >= 'A' && c <= 'F'));
  }
  return nibble || hex;
}

// The node up to what one encoding may change: attributes without a value or
// with the empty text are not sent, and an empty list decodes as no value (so
// all three are dropped here); an empty child list decodes as no content; text
// content may come back as bytes; addresses keep only their form's fields.
void Normalise(Node& node) {
  Attrs kept;
  for (const auto& [key, value] : node.attrs) {
    AttrValue v = value;
    if (v.IsNothing()) continue;
    if (const std::string* text = v.AsString(); text != nullptr && text->empty()) continue;
    if (auto* nodes = std::get_if<Nodes>(&v.Get())) {
      if (nodes->empty()) continue;
      for (Node& n : *nodes) Normalise(n);
    }
    if (const JID* jid = v.AsJID()) v = CanonicalJID(*jid);
    kept.AppendUnchecked(key, std::move(v));
  }
  node.attrs = std::move(kept);
  if (auto* children = std::get_if<Nodes>(&node.content)) {
    if (children->empty()) {
      node.content = std::monostate();
      return;
    }
    for (Node& child : *children) Normalise(child);
  } else if (const std::string* text = std::get_if<std::string>(&node.content)) {
    if (!TravelsAsText(*text)) node.content = rw::ToBytes(*text);
  } else if (const JID* jid = std::get_if<JID>(&node.content)) {
    node.content = CanonicalJID(*jid);
  }
}

// The placeholder tag "0" is written as a bare list header that does not decode;
// such trees are left out of the round trip.
bool HasPlaceholder(const Node& node) {
  if (node.tag == "0") return true;
  for (const auto& [key, value] : node.attrs) {
    if (const auto* nodes = std::get_if<Nodes>(&value.Get())) {
      for (const Node& n : *nodes) {
        if (HasPlaceholder(n)) return true;
      }
    }
  }
  for (const Node& child : node.GetChildren()) {
    if (HasPlaceholder(child)) return true;
  }
  return false;
}

[[noreturn]] void Fail(const char* what, const Node& a, const Node& b) {
  std::fprintf(stderr, "%s\nfirst:  %s\nsecond: %s\n", what, a.String().c_str(),
               b.String().c_str());
  std::abort();
}

Node Normalised(Node node) {
  Normalise(node);
  return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using rw::client::binary::Marshal;
  using rw::client::binary::UnmarshalFrame;
  auto first = UnmarshalFrame(rw::ByteView(data, size));
  if (!first.has_value()) return 0;
  if (HasPlaceholder(*first)) return 0;
  rw::Bytes encoded = Marshal(*first);
  auto second = UnmarshalFrame(encoded);
  if (!second.has_value()) {
    std::fprintf(stderr, "re-decode failed: %s\n", second.error().Text().c_str());
    std::abort();
  }
  const Node want = Normalised(*first);
  const Node got = Normalised(*second);
  if (!(got == want)) Fail("decode(encode(node)) lost or changed data", want, got);
  // From the second decoding on, the bytes are a fixed point of the codec.
  rw::Bytes again = Marshal(*second);
  auto third = UnmarshalFrame(again);
  if (!third.has_value()) Fail("third decode failed", *second, *second);
  if (!(Normalised(*third) == got)) Fail("third decoding differs", got, *third);
  if (Marshal(*third) != again) Fail("re-encoding differs", *second, *third);
  return 0;
}
