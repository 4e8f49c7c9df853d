// The pure halves of prekeys (see prekey_nodes.h).

#include "client/messaging/prekey_nodes.h"

#include "client/binary/attr_utility.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;

namespace {

// Converts prekeys to and from the nodes exchanged with the server. On the way out, ids become
// fixed-width numbers with the most significant byte first, filled here from the last byte
// backwards, and keys become child nodes. On the way in, the bundle parser checks the device's own
// fields and hands each key node to the single-key parser, which fetches its fields through one
// shared check. The first failed check ends the parse, and no state is kept between calls.
Bytes BigEndian(std::uint32_t v, int n) {
  Bytes out(n);
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v & 0xff);
  return out;
}

// The Go-style type name that error texts of content checks show.
std::string_view ContentTypeName(const binary::Content& c) {
  // Indexed by the active alternative of binary::Content, so the names must stay in the order of
  // its alternatives, and a new alternative needs a name here. Otherwise the lookup would give the
  // wrong name or run past the end.
  static constexpr std::string_view kNames[] = {"<nil>", "[]binary.Node", "[]uint8", "string",
                                                "types.JID"};
  return kNames[c.index()];
}

// The bytes of `parent`'s child `tag`: the three checks every prekey field has.
Result<ByteView> FieldBytes(const Node& parent, std::string_view tag, std::string_view what,
                            std::size_t size) {
  auto [child, ok] = parent.GetOptionalChildByTag(tag);
  // The id tag is spelled "ID" in the message only; the lookup uses the lower-case tag.
  if (!ok) return Unexpected(Error::New(fmt::format("prekey node doesn't contain {} tag", tag == "id" ? "ID" : tag)));
  const Bytes* bytes = child.ContentBytes();
  if (bytes == nullptr) {
    return Unexpected(Error::New(fmt::format("prekey {} has unexpected content ({})", what,
                                             ContentTypeName(child.content))));
  }
  // The match is exact, which lets callers index and copy the bytes without checking the length
  // again.
  if (bytes->size() != size) {
    return Unexpected(Error::New(fmt::format("prekey {} has unexpected number of bytes ({}, expected {})",
                                             what, bytes->size(), size)));
  }
  return ByteView(*bytes);
}

}  // namespace

// --- pure builders and parsers ---

Node PreKeyToNode(const keys::PreKey& key) {
  Nodes children{Node{"id", {}, BigEndian(key.key_id, 3)},
                 Node{"value", {}, Bytes(key.pub.begin(), key.pub.end())}};
  // The presence of a signature alone picks the tag, so a signed prekey passed without one would
  // go out as a plain key.
  if (!key.signature) return Node{"key", {}, std::move(children)};
  children.push_back(Node{"signature", {}, Bytes(key.signature->begin(), key.signature->end())});
  return Node{"skey", {}, std::move(children)};
}

Nodes PreKeysToNodes(std::span<const keys::PreKey> keys) {
  Nodes out;
  out.reserve(keys.size());
  for (const keys::PreKey& key : keys) out.push_back(PreKeyToNode(key));
  return out;
}

Nodes PreKeyUploadContent(std::uint32_t registration_id, const keys::KeyBytes& identity,
                          std::span<const keys::PreKey> keys, const keys::PreKey& signed_pre_key) {
  // The last child becomes a skey only if signed_pre_key carries its signature.
  return Nodes{Node{"registration", {}, BigEndian(registration_id, 4)},
               Node{"type", {}, Bytes{signal::ecc::kDjbType}},
               Node{"identity", {}, Bytes(identity.begin(), identity.end())},
               Node{"list", {}, PreKeysToNodes(keys)},
               PreKeyToNode(signed_pre_key)};
}

Result<keys::PreKey> NodeToPreKey(const Node& node) {
  keys::PreKey key;
  Result<ByteView> id = FieldBytes(node, "id", "ID", 3);
  if (!id) return Unexpected(id.error());
  // For example, bytes 0, 1, 2 give 0x000102, which is 258.
  key.key_id = (std::uint32_t{(*id)[0]} << 16) | (std::uint32_t{(*id)[1]} << 8) | (*id)[2];
  Result<ByteView> value = FieldBytes(node, "value", "value", 32);
  if (!value) return Unexpected(value.error());
  std::copy(value->begin(), value->end(), key.pub.begin());
  // The tag decides whether a signature is required. On any other tag a signature child is ignored
  // and the field stays empty.
  if (node.tag == "skey") {
    Result<ByteView> sig = FieldBytes(node, "signature", "signature", 64);
    if (!sig) return Unexpected(sig.error());
    // The optional has to hold an array before the copy can write into it.
    key.signature.emplace();
    std::copy(sig->begin(), sig->end(), key.signature->begin());
  }
  return key;
}

Result<signal::prekey::Bundle> NodeToPreKeyBundle(std::uint32_t device_id, const Node& node) {
  // Checked first, so that the server's own error is reported rather than the fields missing
  // because of it.
  if (auto [err, has_err] = node.GetOptionalChildByTag("error"); has_err) {
    return Unexpected(Error::New(fmt::format("got error getting prekeys: {}", err.String())));
  }
  // A missing child, content that isn't bytes and a wrong length all end in the same error. This
  // field is read from the outer node in both layouts.
  const Bytes* reg = node.GetChildByTag("registration").ContentBytes();
  if (reg == nullptr || reg->size() != 4) {
    return Unexpected(Error::New("invalid registration ID in prekey response"));
  }
  signal::prekey::Bundle bundle;
  // Bytes 0, 0, 0x30, 0x39 give 0x3039, which is 12345.
  bundle.registration_id = (std::uint32_t{(*reg)[0]} << 24) | (std::uint32_t{(*reg)[1]} << 16) |
                           (std::uint32_t{(*reg)[2]} << 8) | (*reg)[3];
  bundle.device_id = device_id;
  auto [keys_node, has_keys] = node.GetOptionalChildByTag("keys");
  // The keys may sit in a keys child or directly in the device's node; from here on both are read
  // alike.
  const Node& source = has_keys ? keys_node : node;
  const Bytes* identity = source.GetChildByTag("identity").ContentBytes();
  if (identity == nullptr || identity->size() != 32) {
    return Unexpected(Error::New("invalid identity key in prekey response"));
  }
  signal::ecc::KeyBytes identity_key{};
  std::copy(identity->begin(), identity->end(), identity_key.begin());
  bundle.identity_key = signal::identity::Key(signal::ecc::DjbECPublicKey(identity_key));
  // The one-time key may be absent, which leaves both fields unset, but one that is present and
  // malformed fails the whole bundle.
  if (auto [key_node, has_key] = source.GetOptionalChildByTag("key"); has_key) {
    Result<keys::PreKey> key = NodeToPreKey(key_node);
    if (!key) return Unexpected(Errorf("invalid prekey in prekey response: {}", key.error()));
    bundle.pre_key_id = key->key_id;
    bundle.pre_key_public = signal::ecc::DjbECPublicKey(key->pub);
  }
  // A missing skey is not tested for separately: it fails in the parser with the missing ID tag
  // error.
  Result<keys::PreKey> skey = NodeToPreKey(source.GetChildByTag("skey"));
  if (!skey) return Unexpected(Errorf("invalid signed prekey in prekey response: {}", skey.error()));
  bundle.signed_pre_key_id = skey->key_id;
  bundle.signed_pre_key_public = signal::ecc::DjbECPublicKey(skey->pub);
  // The signature is set here, because the parser returns an skey only after reading its 64 bytes.
  bundle.signed_pre_key_signature.assign(skey->signature->begin(), skey->signature->end());
  return bundle;
}

Node PreKeyFetchRequest(std::span<const JID> devices) {
  Nodes users;
  users.reserve(devices.size());
  // The full address is sent, device included, as keys are requested per device.
  for (const JID& jid : devices) users.push_back(Node{"user", {{"jid", jid}, {"reason", "identity"}}, {}});
  return Node{"key", {}, std::move(users)};
}

}  // namespace rw::client
