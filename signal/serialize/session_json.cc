/*
 * Converts sessions, and single session states, to JSON bytes and back. The write functions stream
 * records through one JsonWriter; the read functions parse into a tree and descend with
 * ObjectReader, extending the path at each level. WriteState and ReadState do the main work and
 * are shared by the session and single-state entry points. Fields are found by name when read, so
 * the write order fixes only the text, while the read order fixes which error is reported first.
 * Only DeserializeSession logs failures.
 */
#include "signal/serialize/session_json.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include <algorithm>

#include "signal/errors.h"
#include "signal/logger/logger.h"
#include "signal/serialize/json_reader.h"
#include "signal/serialize/json_writer.h"

namespace rw::signal::serialize {

namespace {

namespace json = boost::json;
using record::Chain;
using record::PendingKeyExchange;
using record::PendingPreKey;
using record::State;

// ---- writing ----

void WritePublic33(JsonWriter& w, const std::optional<ecc::DjbECPublicKey>& key) {
  // The 33 bytes include the type byte, which PublicKey33 expects when the key is read back.
  if (key) {
    w.Bytes(key->Serialize());
  } else {
    w.Null();
  }
}

void WritePrivate(JsonWriter& w, const std::optional<ecc::DjbECPrivateKey>& key) {
  // What null turns into depends on the reader: ReadChain gives a pair without a private key,
  // while ReadPendingKeyExchange gives an all-zero one.
  if (key) {
    w.Bytes(key->PrivateKey());
  } else {
    w.Null();
  }
}

void WriteChain(JsonWriter& w, const Chain& chain) {
  w.BeginObject();
  w.Key("SenderRatchetKeyPublic");
  w.Bytes(chain.sender_ratchet_key_pair.PublicKey().Serialize());
  w.Key("SenderRatchetKeyPrivate");
  WritePrivate(w, chain.sender_ratchet_key_pair.PrivateKey());
  w.Key("ChainKey");
  w.BeginObject();
  w.Key("Key");
  w.Bytes(chain.chain_key.Key());
  w.Key("Index");
  w.Uint(chain.chain_key.Index());
  w.EndObject();
  w.Key("MessageKeys");
  w.BeginArray();
  for (const keys::MessageKeys& k : chain.message_keys) {
    w.BeginObject();
    w.Key("CipherKey");
    w.Bytes(k.cipher_key);
    w.Key("MacKey");
    w.Bytes(k.mac_key);
    w.Key("IV");
    w.Bytes(k.iv);
    w.Key("Index");
    w.Uint(k.index);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void WritePendingPreKey(JsonWriter& w, const PendingPreKey& pending) {
  w.BeginObject();
  w.Key("PreKeyID");
  w.BeginObject();
  w.Key("Value");
  // IsEmpty tells a missing id from a real id 0: no id is written as {"Value":0,"IsEmpty":true},
  // id 0 as {"Value":0,"IsEmpty":false}.
  w.Uint(pending.pre_key_id.value_or(0));
  w.Key("IsEmpty");
  w.Bool(!pending.pre_key_id.has_value());
  w.EndObject();
  w.Key("SignedPreKeyID");
  w.Uint(pending.signed_pre_key_id);
  w.Key("BaseKey");
  w.Bytes(pending.base_key.Serialize());
  w.EndObject();
}

void WritePendingKeyExchange(JsonWriter& w, const PendingKeyExchange& exchange) {
  // The three public keys of an exchange are stored bare, without type byte.
  w.BeginObject();
  w.Key("Sequence");
  w.Uint(exchange.sequence);
  w.Key("LocalBaseKeyPublic");
  // PublicKey() gives the bare 32 bytes where Serialize() would give 33. ReadPendingKeyExchange
  // reads this with PaddedKey, which keeps the first 32, so a stored type byte would shift the key
  // by one and drop its last byte.
  w.Bytes(exchange.local_base_key.PublicKey().PublicKey());
  w.Key("LocalBaseKeyPrivate");
  WritePrivate(w, exchange.local_base_key.PrivateKey());
  w.Key("LocalRatchetKeyPublic");
  w.Bytes(exchange.local_ratchet_key.PublicKey().PublicKey());
  w.Key("LocalRatchetKeyPrivate");
  WritePrivate(w, exchange.local_ratchet_key.PrivateKey());
  w.Key("LocalIdentityKeyPublic");
  w.Bytes(exchange.local_identity_key.PublicKey().PublicKey());
  w.Key("LocalIdentityKeyPrivate");
  WritePrivate(w, exchange.local_identity_key.PrivateKey());
  w.EndObject();
}

std::optional<ecc::DjbECPublicKey> IdentityPublic(const std::optional<identity::Key>& key) {
  if (!key) return std::nullopt;
  return key->PublicKey();
}

void WriteState(JsonWriter& w, const State& state) {
  w.BeginObject();
  w.Key("LocalIdentityPublic");
  WritePublic33(w, IdentityPublic(state.LocalIdentityPublic()));
  w.Key("LocalRegistrationID");
  w.Uint(state.LocalRegistrationID());
  w.Key("NeedsRefresh");
  w.Bool(state.NeedsRefresh());
  w.Key("PendingKeyExchange");
  // Optional parts are written as null, never left out, so each state has the same set of keys.
  if (state.PendingKeyExchange()) {
    WritePendingKeyExchange(w, *state.PendingKeyExchange());
  } else {
    w.Null();
  }
  w.Key("PendingPreKey");
  if (state.PendingPreKey()) {
    WritePendingPreKey(w, *state.PendingPreKey());
  } else {
    w.Null();
  }
  w.Key("PreviousCounter");
  w.Uint(state.PreviousCounter());
  w.Key("ReceiverChains");
  w.BeginArray();
  for (const Chain& chain : state.ReceiverChains()) WriteChain(w, chain);
  w.EndArray();
  w.Key("RemoteIdentityPublic");
  WritePublic33(w, IdentityPublic(state.RemoteIdentityPublic()));
  w.Key("RemoteRegistrationID");
  w.Uint(state.RemoteRegistrationID());
  w.Key("RootKey");
  if (state.RootKey()) {
    w.Bytes(state.RootKey()->Key());
  } else {
    w.Null();
  }
  w.Key("SenderBaseKey");
  WritePublic33(w, state.SenderBaseKey());
  w.Key("SenderChain");
  if (state.SenderChain()) {
    WriteChain(w, *state.SenderChain());
  } else {
    w.Null();
  }
  w.Key("SessionVersion");
  // The one signed number in a state; ReadState reads it with Int, the others with Uint32.
  w.Int(state.SessionVersion());
  w.EndObject();
}

// Takes the text by value so that callers move in the result of Take(): the buffer wiped here is
// then the writer's own, not a copy that leaves the original behind.
Bytes ToBytesWiping(std::string text) {
  Bytes out(text.begin(), text.end());
  SecureWipe(text.data(), text.size());
  return out;
}

// ---- reading ----

Result<Chain> ReadChain(const json::object& object, const std::string& path) {
  // Reads a sender or receiver chain. The private ratchet key and the message key list may be
  // absent, and a missing Index reads as 0; a missing chain key fails.
  ObjectReader r(object, path);
  auto pub = PublicKey33(r, "SenderRatchetKeyPublic");
  if (!pub) return Unexpected(pub.error());
  auto priv_raw = r.OptionalBytes("SenderRatchetKeyPrivate");
  if (!priv_raw) return Unexpected(priv_raw.error());
  std::optional<ecc::DjbECPrivateKey> priv;
  // Only an exact 32-byte value is a private key; anything else means none.
  if (*priv_raw && (*priv_raw)->size() == ecc::kKeySize) {
    ecc::KeyBytes k{};
    std::copy_n((*priv_raw)->begin(), k.size(), k.begin());
    priv = ecc::DjbECPrivateKey(k);
    SecureWipe(k.data(), k.size());
  }
  // This wipes values of a rejected length too, which is why it stands outside the block above.
  if (*priv_raw) SecureWipe((*priv_raw)->data(), (*priv_raw)->size());

  auto chain_key_object = r.Object("ChainKey");
  if (!chain_key_object) return Unexpected(chain_key_object.error());
  if (!*chain_key_object) return Unexpected(Missing(r.Path("ChainKey")));
  ObjectReader ck(**chain_key_object, r.Path("ChainKey"));
  auto ck_key = FixedBytes<keys::kChainKeySize>(ck, "Key");
  if (!ck_key) return Unexpected(ck_key.error());
  auto ck_index = ck.Uint32("Index");
  if (!ck_index) return Unexpected(ck_index.error());

  Chain chain{ecc::ECKeyPair(*pub, std::move(priv)), keys::ChainKey(*ck_key, *ck_index), {}};
  SecureWipe(ck_key->data(), ck_key->size());

  auto message_keys = r.Array("MessageKeys");
  if (!message_keys) return Unexpected(message_keys.error());
  if (*message_keys) {
    std::size_t i = 0;
    for (const json::value& element : **message_keys) {
      std::string element_path = fmt::format("{}[{}]", r.Path("MessageKeys"), i++);
      auto object_ptr = ArrayObject(element, element_path);
      if (!object_ptr) return Unexpected(object_ptr.error());
      ObjectReader mk(**object_ptr, element_path);
      // FixedBytes counts an absent field as 0 bytes, so a message key without CipherKey, MacKey
      // or IV fails, while one without Index gets 0.
      auto cipher_key = FixedBytes<keys::kCipherKeySize>(mk, "CipherKey");
      if (!cipher_key) return Unexpected(cipher_key.error());
      auto mac_key = FixedBytes<keys::kMacKeySize>(mk, "MacKey");
      if (!mac_key) return Unexpected(mac_key.error());
      auto iv = FixedBytes<keys::kIVSize>(mk, "IV");
      if (!iv) return Unexpected(iv.error());
      auto index = mk.Uint32("Index");
      if (!index) return Unexpected(index.error());
      // The entry is added only after all four fields have been read, so the list never holds a
      // half-filled one.
      keys::MessageKeys& k = chain.message_keys.emplace_back();
      k.cipher_key = *cipher_key;
      k.mac_key = *mac_key;
      k.iv = *iv;
      k.index = *index;
      SecureWipe(cipher_key->data(), cipher_key->size());
      SecureWipe(mac_key->data(), mac_key->size());
    }
  }
  return chain;
}

Result<PendingPreKey> ReadPendingPreKey(const json::object& object, const std::string& path) {
  ObjectReader r(object, path);
  PendingPreKey pending;
  auto id_object = r.Object("PreKeyID");
  if (!id_object) return Unexpected(id_object.error());
  if (*id_object) {
    ObjectReader id(**id_object, r.Path("PreKeyID"));
    auto value = id.Uint32("Value");
    if (!value) return Unexpected(value.error());
    auto is_empty = id.Bool("IsEmpty");
    if (!is_empty) return Unexpected(is_empty.error());
    // {"Value":7,"IsEmpty":false} gives id 7, and so does {"Value":7}, since a missing flag reads
    // as false. With IsEmpty true, Value is ignored but must still be a valid 32-bit number.
    if (!*is_empty) pending.pre_key_id = *value;
  }
  auto signed_id = r.Uint32("SignedPreKeyID");
  if (!signed_id) return Unexpected(signed_id.error());
  pending.signed_pre_key_id = *signed_id;
  auto base_key = PublicKey33(r, "BaseKey");
  if (!base_key) return Unexpected(base_key.error());
  pending.base_key = *base_key;
  return pending;
}

// Restores the three key pairs of an exchange. PaddedKey has no length check, so missing or short
// keys become zero-filled ones, and a key can fail only on a wrong JSON type or bad Base64.
Result<PendingKeyExchange> ReadPendingKeyExchange(const json::object& object,
                                                  const std::string& path) {
  ObjectReader r(object, path);
  PendingKeyExchange exchange;
  auto sequence = r.Uint32("Sequence");
  if (!sequence) return Unexpected(sequence.error());
  exchange.sequence = *sequence;
  // Each row ties a pair inside exchange to its two field names. The pointers stay valid because
  // exchange is local and does not move while the loop runs.
  struct Slot {
    ecc::ECKeyPair* pair;
    std::string_view public_key;
    std::string_view private_key;
  };
  const Slot slots[] = {
      {&exchange.local_base_key, "LocalBaseKeyPublic", "LocalBaseKeyPrivate"},
      {&exchange.local_ratchet_key, "LocalRatchetKeyPublic", "LocalRatchetKeyPrivate"},
      {&exchange.local_identity_key, "LocalIdentityKeyPublic", "LocalIdentityKeyPrivate"},
  };
  for (const Slot& slot : slots) {
    auto pub = PaddedKey(r, slot.public_key);
    if (!pub) return Unexpected(pub.error());
    auto priv = PaddedKey(r, slot.private_key);
    if (!priv) return Unexpected(priv.error());
    *slot.pair = ecc::ECKeyPair(ecc::DjbECPublicKey(*pub), ecc::DjbECPrivateKey(*priv));
    SecureWipe(priv->data(), priv->size());
  }
  return exchange;
}

Result<State> ReadState(const json::object& object, const std::string& path) {
  ObjectReader r(object, path);
  State state;

  // Keys first, in the order whose first failure names the record's error.
  auto local_identity = PublicKey33(r, "LocalIdentityPublic");
  if (!local_identity) return Unexpected(local_identity.error());
  auto remote_identity = PublicKey33(r, "RemoteIdentityPublic");
  if (!remote_identity) return Unexpected(remote_identity.error());
  auto sender_base_key = PublicKey33(r, "SenderBaseKey");
  if (!sender_base_key) return Unexpected(sender_base_key.error());
  // These setters wait until all three keys have decoded; state is local, so an early return drops
  // it whole.
  state.SetLocalIdentityPublic(identity::Key(*local_identity));
  state.SetRemoteIdentityPublic(identity::Key(*remote_identity));
  state.SetSenderBaseKey(*sender_base_key);

  auto pending = r.Object("PendingPreKey");
  if (!pending) return Unexpected(pending.error());
  if (*pending) {
    auto p = ReadPendingPreKey(**pending, r.Path("PendingPreKey"));
    if (!p) return Unexpected(p.error());
    state.SetPendingPreKey(*p);
  }

  auto sender_chain = r.Object("SenderChain");
  if (!sender_chain) return Unexpected(sender_chain.error());
  // Missing or null is an error here, unlike for PendingPreKey, ReceiverChains and
  // PendingKeyExchange.
  if (!*sender_chain) return Unexpected(Missing(r.Path("SenderChain")));
  auto chain = ReadChain(**sender_chain, r.Path("SenderChain"));
  if (!chain) return Unexpected(chain.error());
  state.SetSenderChain(std::move(*chain));

  auto receiver_chains = r.Array("ReceiverChains");
  if (!receiver_chains) return Unexpected(receiver_chains.error());
  std::vector<Chain> chains;
  if (*receiver_chains) {
    chains.reserve((*receiver_chains)->size());
    std::size_t i = 0;
    for (const json::value& element : **receiver_chains) {
      std::string element_path = fmt::format("{}[{}]", r.Path("ReceiverChains"), i++);
      auto element_object = ArrayObject(element, element_path);
      if (!element_object) return Unexpected(element_object.error());
      auto c = ReadChain(**element_object, element_path);
      if (!c) return Unexpected(c.error());
      chains.push_back(std::move(*c));
    }
  }
  state.SetReceiverChains(std::move(chains));

  // A null or missing RootKey counts as 0 bytes and fails with kErrBadKeyLength, so a state that
  // loads has a root key.
  auto root_key = FixedBytes<keys::kRootKeySize>(r, "RootKey");
  if (!root_key) return Unexpected(root_key.error());
  state.SetRootKey(keys::RootKey(*root_key));
  SecureWipe(root_key->data(), root_key->size());

  auto exchange = r.Object("PendingKeyExchange");
  if (!exchange) return Unexpected(exchange.error());
  if (*exchange) {
    auto e = ReadPendingKeyExchange(**exchange, r.Path("PendingKeyExchange"));
    if (!e) return Unexpected(e.error());
    state.SetPendingKeyExchange(std::move(*e));
  }

  // The plain fields come last and default to 0 or false when absent. In an unsigned one, -1 or
  // 4294967296 is a type error.
  auto local_registration_id = r.Uint32("LocalRegistrationID");
  if (!local_registration_id) return Unexpected(local_registration_id.error());
  state.SetLocalRegistrationID(*local_registration_id);
  auto needs_refresh = r.Bool("NeedsRefresh");
  if (!needs_refresh) return Unexpected(needs_refresh.error());
  state.SetNeedsRefresh(*needs_refresh);
  auto previous_counter = r.Uint32("PreviousCounter");
  if (!previous_counter) return Unexpected(previous_counter.error());
  state.SetPreviousCounter(*previous_counter);
  auto remote_registration_id = r.Uint32("RemoteRegistrationID");
  if (!remote_registration_id) return Unexpected(remote_registration_id.error());
  state.SetRemoteRegistrationID(*remote_registration_id);
  auto version = r.Int("SessionVersion");
  if (!version) return Unexpected(version.error());
  state.SetSessionVersion(*version);
  return state;
}

// Parses the text into a value tree whose memory lives in `resource`.
Result<json::value> Parse(ByteView serialized, json::monotonic_resource& resource) {
  json::parse_options options;
  options.max_depth = 16;  // records nest 7 deep; keeps hostile input off the stack
  boost::system::error_code ec;
  json::value value = json::parse(AsString(serialized), ec, &resource, options);
  // Unlike its sender-key counterpart, this error is not built from kErrJsonType.
  // DeserializeSession therefore logs it outright instead of asking IsJsonLevel.
  if (ec) return Unexpected(Errorf("invalid JSON: {}", ec.message()));
  return value;
}

// A record whose JSON does not parse or does not fit the shape is worth a log
// line: the store holds something this code never wrote.
Error LogDeserializeError(Error err) {
  logger::Error(fmt::format("Error deserializing session: {}", err));
  return err;
}

// True for wrong JSON types, out-of-range integers and Base64 that does not decode, all reported
// under kErrJsonType. Bad key lengths and missing parts are not, so DeserializeSession returns
// those without a log line.
bool IsJsonLevel(const Error& err) { return err.Is(kErrJsonType); }

}  // namespace

Bytes SerializeSession(const record::Session& session) {
  JsonWriter w;
  w.BeginObject();
  w.Key("SessionState");
  WriteState(w, session.SessionState());
  w.Key("PreviousStates");
  w.BeginArray();
  for (const State& state : session.PreviousSessionStates()) WriteState(w, state);
  w.EndArray();
  w.EndObject();
  return ToBytesWiping(w.Take());
}

// Writes the same form as one state within a session, but without the wrapping object.
// DeserializeState reads it back; DeserializeSession would report a missing SessionState.
Bytes SerializeState(const record::State& state) {
  JsonWriter w;
  WriteState(w, state);
  return ToBytesWiping(w.Take());
}

Result<record::Session> DeserializeSession(ByteView serialized) {
  unsigned char buffer[4096];
  // The parsed tree lives in this resource, so buffer and resource must be declared before value
  // and outlive it.
  json::monotonic_resource resource(buffer, sizeof buffer);
  auto value = Parse(serialized, resource);
  if (!value) return Unexpected(LogDeserializeError(value.error()));
  // A bare null counts as a session without its SessionState, and is returned without a log line.
  if (value->is_null()) return Unexpected(Missing("SessionState"));
  if (!value->is_object()) {
    return Unexpected(LogDeserializeError(
        Errorf("{}: a session record must be an object", kErrJsonType)));
  }
  ObjectReader r(value->get_object(), "");

  // Both outer fields have their type checked before any state is read, so a PreviousStates of the
  // wrong type is reported ahead of faults inside SessionState.
  auto current_object = r.Object("SessionState");
  if (!current_object) return Unexpected(LogDeserializeError(current_object.error()));
  auto previous_array = r.Array("PreviousStates");
  if (!previous_array) return Unexpected(LogDeserializeError(previous_array.error()));

  // Archived states first, then the current one; the first failure fails all.
  std::vector<State> previous;
  if (*previous_array) {
    previous.reserve((*previous_array)->size());
    std::size_t i = 0;
    for (const json::value& element : **previous_array) {
      std::string path = fmt::format("PreviousStates[{}]", i++);
      auto object = ArrayObject(element, path);
      if (!object) return Unexpected(LogDeserializeError(object.error()));
      auto state = ReadState(**object, path);
      if (!state) {
        return Unexpected(IsJsonLevel(state.error()) ? LogDeserializeError(state.error())
                                                     : state.error());
      }
      previous.push_back(std::move(*state));
    }
  }
  // Checked only now, so a broken archived state is reported ahead of a missing current one.
  if (!*current_object) return Unexpected(Missing("SessionState"));
  auto current = ReadState(**current_object, "SessionState");
  if (!current) {
    return Unexpected(IsJsonLevel(current.error()) ? LogDeserializeError(current.error())
                                                   : current.error());
  }
  return record::Session::FromStored(std::move(*current), std::move(previous));
}

Result<record::State> DeserializeState(ByteView serialized) {
  unsigned char buffer[4096];
  json::monotonic_resource resource(buffer, sizeof buffer);
  auto value = Parse(serialized, resource);
  if (!value) return Unexpected(value.error());
  // Nothing is logged here, and null is a type error like any other non-object.
  if (!value->is_object()) {
    return Unexpected(Errorf("{}: a session state must be an object", kErrJsonType));
  }
  // The empty path makes errors start at the field, as in RootKey, not SessionState.RootKey. The
  // result holds decoded values, with no pointers into the tree, which is gone after the return.
  return ReadState(value->get_object(), "");
}

}  // namespace rw::signal::serialize
