/*
 * Plays the other end of a chat: it holds one device's Signal keys and sessions and builds the
 * stanzas that device would send. The constructor makes the keys, StartSession or an incoming
 * "pkmsg" sets up a pairwise session, and Encrypt and Decrypt then advance it in store_. Group
 * traffic uses sender keys kept in the same store, with the distribution message travelling inside
 * a pairwise payload. DirectMessage and GroupMessage wrap these ciphertexts in nodes, and the
 * retry methods drop, spoil or rebuild a session. Pairwise state is found by the peer's Signal
 * address, so the same device must be named in the same way throughout.
 */
#include "testing/fakeservice/user.h"

#include <openssl/rand.h>

#include "client/messaging/prekey_nodes.h"
#include "signal/ecc/curve.h"
#include "signal/groups/group_cipher.h"
#include "signal/groups/group_session_builder.h"
#include "signal/protocol/prekey_signal_message.h"
#include "signal/protocol/sender_key_message.h"
#include "signal/protocol/signal_message.h"
#include "signal/session/session_builder.h"
#include "signal/session/session_cipher.h"

namespace rw::fakeservice {

using client::JID;
using client::binary::Node;

namespace {

// The constructor stores the signed prekey under this id, and Bundle and Upload advertise it. They
// must agree, or a peer's first message would name a key that store_ does not have.
constexpr std::uint32_t kSignedPreKeyID = 1;

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Keeps the low four bits and maps 0 to 15, because a count of 0 could not be read back from the
// last byte: 0x27 gives 7, 0x40 gives 15.
std::uint8_t RandomPadCount() {
  std::uint8_t b = 0;
  (void)RAND_bytes(&b, 1);
  b &= 0x0f;
  return b == 0 ? 15 : b;
}

Bytes Serialized(const WAWebProtobufsE2E::Message& msg) {
  std::string s = msg.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

Node Enc(const Encrypted& e) {
  return Node{"enc", {{"v", std::string("2")}, {"type", e.type}}, e.ciphertext};
}

}  // namespace

// The count can be recovered from the last byte alone: 5 bytes padded with n = 3 become 8 bytes
// ending in 03 03 03.
Bytes Pad(ByteView plaintext, std::uint8_t n) {
  Bytes out(plaintext.begin(), plaintext.end());
  out.insert(out.end(), n, n);
  return out;
}

// Reads the client's own store, so the bundle matches the private keys the client holds. Asking
// for a one-time prekey goes through that store and can fail; without one, the pre_key fields keep
// their defaults.
Result<signal::prekey::Bundle> BundleOf(Ctx ctx, client::store::Device& device, bool with_one_time) {
  signal::prekey::Bundle b;
  b.registration_id = device.registration_id;
  // A device that has no id yet is given device number 0.
  b.device_id = device.id ? device.id->device : 0;
  b.identity_key = signal::identity::Key(signal::ecc::DjbECPublicKey(device.identity_key.pub));
  b.signed_pre_key_id = device.signed_pre_key.key_id;
  b.signed_pre_key_public = signal::ecc::DjbECPublicKey(device.signed_pre_key.pub);
  if (device.signed_pre_key.signature) {
    b.signed_pre_key_signature.assign(device.signed_pre_key.signature->begin(),
                                      device.signed_pre_key.signature->end());
  }
  if (with_one_time) {
    if (!device.pre_keys) return Unexpected(Error::New("device has no prekey store"));
    auto [key, err] = device.pre_keys->GenOnePreKey(ctx);
    if (err) return Unexpected(err);
    b.pre_key_id = key.key_id;
    b.pre_key_public = signal::ecc::DjbECPublicKey(key.pub);
  }
  return b;
}

// Each key goes to two places: store_ gets the full records that decryption needs, and the members
// keep copies from which Bundle and Upload are built.
UserDevice::UserDevice(JID lid, JID pn, std::uint32_t registration_id)
    : lid_(std::move(lid)), pn_(std::move(pn)) {
  signal::ecc::ECKeyPair identity = signal::ecc::GenerateKeyPair().value();
  store_ = std::make_unique<signal::store::MemoryStore>(
      signal::identity::KeyPair(signal::identity::Key(identity.PublicKey()), *identity.PrivateKey()),
      registration_id);
  signed_pre_key_ = signal::ecc::GenerateKeyPair().value();
  // The signature covers the serialised public key, with its leading type byte, not the bare 32
  // bytes. A peer verifies that same form when it processes the bundle.
  auto sig = signal::ecc::CalculateSignature(*identity.PrivateKey(), signed_pre_key_.PublicKey().Serialize());
  signed_pre_key_signature_.assign(sig.begin(), sig.end());
  Ctx ctx = Ctx::Background();
  // The store's record takes a fixed-size signature while a bundle takes Bytes, hence the two
  // copies.
  signal::ecc::Signature fixed{};
  std::copy(sig.begin(), sig.end(), fixed.begin());
  (void)store_->StoreSignedPreKey(
      ctx, kSignedPreKeyID, signal::record::SignedPreKey(kSignedPreKeyID, 0, signed_pre_key_, fixed));
  for (std::uint32_t id = 1; id <= 3; ++id) {
    signal::ecc::ECKeyPair pair = signal::ecc::GenerateKeyPair().value();
    (void)store_->StorePreKey(ctx, id, signal::record::PreKey(id, pair));
    // one_time_ is not trimmed later, so Bundle and Upload keep offering ids 1 to 3 even after a
    // peer has used one.
    one_time_.emplace_back(id, pair);
  }
}

signal::prekey::Bundle UserDevice::Bundle(std::optional<std::uint32_t> pre_key_id) const {
  signal::prekey::Bundle b;
  b.registration_id = store_->GetLocalRegistrationID(Ctx::Background());
  b.device_id = lid_.device;
  b.signed_pre_key_id = kSignedPreKeyID;
  b.signed_pre_key_public = signed_pre_key_.PublicKey();
  b.signed_pre_key_signature = signed_pre_key_signature_;
  b.identity_key = store_->GetIdentityKeyPair(Ctx::Background()).PublicKey();
  // An id that is not in one_time_ gives the same bundle as no id at all: the signed prekey only.
  if (pre_key_id) {
    for (const auto& entry : one_time_) {
      if (entry.first == *pre_key_id) {
        b.pre_key_id = entry.first;
        b.pre_key_public = entry.second.PublicKey();
      }
    }
  }
  return b;
}

PreKeyService::Directory UserDevice::Upload() const {
  PreKeyService::Directory d;
  d.registration_id = store_->GetLocalRegistrationID(Ctx::Background());
  // Unwraps in three steps: key pair to identity key, identity key to curve key, curve key to its
  // raw bytes.
  d.identity = store_->GetIdentityKeyPair(Ctx::Background()).PublicKey().PublicKey().PublicKey();
  client::keys::Signature sig{};
  std::copy(signed_pre_key_signature_.begin(), signed_pre_key_signature_.end(), sig.begin());
  d.signed_pre_key = client::keys::PreKey(
      client::keys::KeyPair(signed_pre_key_.PublicKey().PublicKey(), {}), kSignedPreKeyID, sig);
  for (const auto& [id, pair] : one_time_) {
    d.one_time.emplace_back(client::keys::KeyPair(pair.PublicKey().PublicKey(), {}), id);
  }
  return d;
}

// The session is saved under the peer's Signal address, where Encrypt and Decrypt look for it.
// Until this has run, or a "pkmsg" from the peer was decrypted, Encrypt has no session to use.
Error UserDevice::StartSession(const JID& peer, const signal::prekey::Bundle& bundle) {
  return signal::session::Builder(*store_, peer.SignalAddress()).ProcessBundle(Ctx::Background(), bundle);
}

Result<Encrypted> UserDevice::Encrypt(const JID& peer, ByteView plaintext, std::optional<std::uint8_t> pad) {
  Bytes padded = Pad(plaintext, pad ? *pad : RandomPadCount());
  signal::session::Cipher cipher(signal::session::Builder(*store_, peer.SignalAddress()));
  auto m = cipher.Encrypt(Ctx::Background(), padded);
  if (!m) return Unexpected(m.error());
  // The cipher picks the kind: while the session is still unacknowledged by the peer it wraps the
  // message with the key material the peer needs to build its side.
  return Encrypted{m->Type() == signal::protocol::kPreKeyType ? "pkmsg" : "msg", m->Serialize()};
}

Result<Bytes> UserDevice::Decrypt(const JID& peer, std::string_view type, ByteView ciphertext) {
  signal::session::Cipher cipher(signal::session::Builder(*store_, peer.SignalAddress()));
  // Starts out as an error, so a type that matches neither branch falls through to the check
  // below.
  Result<signal::session::Decrypted> out = Unexpected(Error::New("unknown type"));
  if (type == "pkmsg") {
    auto parsed = signal::protocol::NewPreKeySignalMessageFromBytes(ciphertext);
    if (!parsed) return Unexpected(parsed.error());
    // A prekey message carries enough to create the session, so no StartSession is needed before
    // the first one from a peer.
    out = cipher.DecryptMessageReturnKey(Ctx::Background(), *parsed);
  } else if (type == "msg") {
    auto parsed = signal::protocol::NewSignalMessageFromBytes(ciphertext);
    if (!parsed) return Unexpected(parsed.error());
    out = cipher.DecryptAndGetKey(Ctx::Background(), *parsed);
  }
  if (!out) return Unexpected(out.error());
  Bytes plain = std::move(out->plaintext);
  // The last byte is the pad count and must lie between 1 and the size, or the subtraction below
  // would wrap around. Of 8 bytes ending in 03, 5 remain; a last byte of 9 is refused. A count
  // equal to the size is valid and gives an empty plaintext.
  if (plain.empty() || plain.back() == 0 || plain.back() > plain.size()) {
    return Unexpected(Error::New("bad padding"));
  }
  plain.resize(plain.size() - plain.back());
  return plain;
}

// Only the session goes; our identity and prekeys stay, so the peer can reach us again with a new
// "pkmsg" built from our bundle.
Error UserDevice::DropSession(const JID& peer) {
  return store_->DeleteSession(Ctx::Background(), peer.SignalAddress());
}

Result<Node> UserDevice::UndecryptableMessage(const JID& to, std::string id) {
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation("lost");
  // Built as a real message first, so that Encrypt advances our sending chain and the attributes
  // are the usual ones. Only the content is then swapped, which also means a session with `to`
  // must exist.
  Result<Node> node = DirectMessage(to, std::move(id), msg);
  if (!node) return node;
  // A "msg" of the right version whose body is noise: it never decrypts,
  // and our own session has moved on as after a real send.
  Bytes noise(48);
  (void)RAND_bytes(noise.data(), static_cast<int>(noise.size()));
  noise[0] = 0x33;
  node->content = client::binary::Nodes{Enc(Encrypted{"msg", std::move(noise)})};
  return node;
}

Error UserDevice::StartSessionFromRetryReceipt(const JID& peer, const Node& receipt) {
  // The device number comes from `peer`, as the bundle needs one besides the receipt's keys. If
  // parsing fails, the existing session is left alone.
  Result<signal::prekey::Bundle> bundle = client::NodeToPreKeyBundle(peer.device, receipt);
  if (!bundle) return bundle.error();
  return StartSession(peer, *bundle);
}

Node UserDevice::RetryReceipt(const RetryReceiptOptions& o) const {
  const std::string t = std::to_string(UnixSeconds(now));
  Node receipt{"receipt", {{"id", o.id}, {"type", std::string("retry")}, {"t", t}}, {}};
  const JID& self = o.from_pn ? pn_ : lid_;
  // In a group the receipt comes from the group's address and our own moves to "participant".
  if (o.group.IsEmpty()) {
    receipt.attrs.Set("from", self);
  } else {
    receipt.attrs.Set("from", o.group);
    receipt.attrs.Set("participant", self);
  }
  const std::uint32_t reg = store_->GetLocalRegistrationID(Ctx::Background());
  client::binary::Nodes children{
      Node{"retry", {{"count", std::to_string(o.count)}, {"id", o.id}, {"t", t}, {"v", std::string("1")}}, {}},
      Node{"registration", {},
           Bytes{static_cast<std::uint8_t>(reg >> 24), static_cast<std::uint8_t>(reg >> 16),
                 static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg)}}};
  if (o.keys) {
    // Upload gives the public halves in the form PreKeyToNode takes. The default options pick key
    // 2 where Bundle defaults to key 1, so a retry offers a different one-time prekey from the
    // first session's.
    PreKeyService::Directory up = Upload();
    client::keys::PreKey one_time;
    for (const auto& k : up.one_time) {
      if (k.key_id == o.pre_key_id) one_time = k;
    }
    children.push_back(Node{"keys", {},
                            client::binary::Nodes{Node{"type", {}, Bytes{0x05}},
                                                  Node{"identity", {}, Bytes(up.identity.begin(), up.identity.end())},
                                                  client::PreKeyToNode(one_time),
                                                  client::PreKeyToNode(up.signed_pre_key),
                                                  Node{"device-identity", {}, Bytes{}}}});
  }
  receipt.content = std::move(children);
  return receipt;
}

Result<Bytes> UserDevice::SenderKeyDistribution(const JID& group) {
  // Our sender key is filed under our LID, also when a stanza shows our phone number. GroupEncrypt
  // builds the same name and so finds the key made here.
  signal::protocol::SenderKeyName name(group.String(), lid_.SignalAddress());
  auto dist = signal::groups::SessionBuilder(*store_).Create(Ctx::Background(), name);
  if (!dist) return Unexpected(dist.error());
  return dist->Serialize();
}

// Must run before GroupDecrypt, with the same group and sender, because the pair names the stored
// key. A distribution message only covers messages from its own chain position onwards.
Error UserDevice::ProcessDistribution(const JID& group, const JID& sender, ByteView skdm) {
  auto dist = signal::protocol::NewSenderKeyDistributionMessageFromBytes(skdm);
  if (!dist) return dist.error();
  signal::protocol::SenderKeyName name(group.String(), sender.SignalAddress());
  return signal::groups::SessionBuilder(*store_).Process(Ctx::Background(), name, *dist);
}

Result<Bytes> UserDevice::GroupDecrypt(const JID& group, const JID& sender, ByteView ciphertext) {
  auto msg = signal::protocol::NewSenderKeyMessageFromBytes(ciphertext);
  if (!msg) return Unexpected(msg.error());
  signal::protocol::SenderKeyName name(group.String(), sender.SignalAddress());
  auto plain = signal::groups::GroupCipher(name, *store_).Decrypt(Ctx::Background(), *msg);
  if (!plain) return Unexpected(plain.error());
  // Same rule as in Decrypt: the last byte must be a count from 1 to the size.
  if (plain->empty() || plain->back() == 0 || plain->back() > plain->size()) {
    return Unexpected(Error::New("bad padding"));
  }
  plain->resize(plain->size() - plain->back());
  return std::move(*plain);
}

Result<Encrypted> UserDevice::GroupEncrypt(const JID& group, ByteView plaintext) {
  // Our sender key exists once its distribution message was made.
  if (Result<Bytes> dist = SenderKeyDistribution(group); !dist) return Unexpected(dist.error());
  signal::protocol::SenderKeyName name(group.String(), lid_.SignalAddress());
  Bytes padded = Pad(plaintext, RandomPadCount());
  auto m = signal::groups::GroupCipher(name, *store_).Encrypt(Ctx::Background(), padded);
  if (!m) return Unexpected(m.error());
  return Encrypted{"skmsg", m->SignedSerialize()};
}

Result<Node> UserDevice::DirectMessage(const JID& to, std::string id,
                                       const WAWebProtobufsE2E::Message& msg, bool from_pn) {
  // `to` only selects the session and does not appear in the stanza. Encrypting comes first, so a
  // missing session returns an error instead of a half-built node.
  Result<Encrypted> e = Encrypt(to, Serialized(msg));
  if (!e) return Unexpected(e.error());
  Node node{"message",
            {{"from", from_pn ? pn_ : lid_},
             {"id", std::move(id)},
             {"t", std::to_string(UnixSeconds(now))},
             {"type", std::string("text")},
             {"notify", std::string("Sim User")}},
            client::binary::Nodes{Enc(*e)}};
  // The stanza names both of our addresses: whichever is not in "from" goes into the sender
  // attribute.
  if (from_pn) {
    node.attrs.Set("sender_lid", lid_);
  } else {
    node.attrs.Set("sender_pn", pn_);
  }
  return node;
}

Result<Node> UserDevice::GroupMessage(const JID& group, std::string id,
                                      const WAWebProtobufsE2E::Message& msg, const JID* skdm_to,
                                      bool from_pn) {
  client::binary::Nodes children;
  // The distribution message has to be made before GroupEncrypt moves the sender chain on. Taken
  // afterwards, it would start past this very message, and the receiver could not decrypt it.
  if (skdm_to != nullptr) {
    Result<Bytes> dist = SenderKeyDistribution(group);
    if (!dist) return Unexpected(dist.error());
    WAWebProtobufsE2E::Message carrier;
    auto* skdm = carrier.mutable_senderkeydistributionmessage();
    skdm->set_groupid(group.String());
    skdm->set_axolotlsenderkeydistributionmessage(std::string(dist->begin(), dist->end()));
    // Travels over the pairwise session with `skdm_to`, so that session must exist even though the
    // message itself is for the group.
    Result<Encrypted> e = Encrypt(*skdm_to, Serialized(carrier));
    if (!e) return Unexpected(e.error());
    children.push_back(Enc(*e));
  }
  Result<Encrypted> e = GroupEncrypt(group, Serialized(msg));
  if (!e) return Unexpected(e.error());
  // Goes behind the distribution payload, so a receiver working through the children in order has
  // the sender key by the time it gets here.
  children.push_back(Enc(*e));
  // `from_pn` flips three attributes together: the participant, the name and value of its
  // alternate address, and the addressing mode.
  return Node{"message",
              {{"from", group},
               {"participant", from_pn ? pn_ : lid_},
               {from_pn ? "participant_lid" : "participant_pn", from_pn ? lid_ : pn_},
               {"addressing_mode", std::string(from_pn ? "pn" : "lid")},
               {"id", std::move(id)},
               {"t", std::to_string(UnixSeconds(now))},
               {"type", std::string("text")}},
              std::move(children)};
}

}  // namespace rw::fakeservice
