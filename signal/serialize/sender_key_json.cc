/*
 * Converts sender-key records to JSON bytes and back. Writing streams the record through one
 * JsonWriter, state by state. Reading parses the bytes into a tree, then walks it with
 * ObjectReader, passing each nested call the path so far so that a type error names the exact
 * element. The first error ends the read, and the record is built locally, so the caller gets a
 * whole record or none. On success, temporary key arrays are wiped once their values have been
 * handed on.
 */
#include "signal/serialize/sender_key_json.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "signal/serialize/json_reader.h"
#include "signal/serialize/json_writer.h"

namespace rw::signal::serialize {

namespace {

namespace json = boost::json;
using groups::SenderChainKey;
using groups::SenderKeyState;
using groups::SenderMessageKey;

void WriteState(JsonWriter& w, const SenderKeyState& state) {
  w.BeginObject();
  w.Key("Keys");
  w.BeginArray();
  for (const SenderMessageKey& k : state.MessageKeys()) {
    w.BeginObject();
    w.Key("Iteration");
    w.Uint(k.iteration);
    w.Key("IV");
    w.Bytes(k.iv);
    w.Key("CipherKey");
    w.Bytes(k.cipher_key);
    w.Key("Seed");
    w.Bytes(k.seed);
    w.EndObject();
  }
  w.EndArray();
  w.Key("KeyID");
  w.Uint(state.KeyID());
  w.Key("SenderChainKey");
  w.BeginObject();
  w.Key("Iteration");
  w.Uint(state.ChainKey().Iteration());
  w.Key("ChainKey");
  w.Bytes(state.ChainKey().ChainKey());
  w.EndObject();
  w.Key("SigningKeyPrivate");
  if (state.SigningKey().PrivateKey()) {
    w.Bytes(state.SigningKey().PrivateKey()->PrivateKey());
  } else {
    w.Null();
  }
  w.Key("SigningKeyPublic");
  w.Bytes(state.SigningKey().PublicKey().Serialize());
  w.EndObject();
}

Result<SenderMessageKey> ReadMessageKey(const json::object& object, const std::string& path) {
  ObjectReader r(object, path);
  SenderMessageKey k;
  // With several bad fields, the order of these reads decides which error is reported. A missing
  // Iteration reads as 0, but a missing IV, CipherKey or Seed counts as 0 bytes and fails the
  // length check.
  auto iteration = r.Uint32("Iteration");
  if (!iteration) return Unexpected(iteration.error());
  auto iv = FixedBytes<16>(r, "IV");
  if (!iv) return Unexpected(iv.error());
  auto cipher_key = FixedBytes<32>(r, "CipherKey");
  if (!cipher_key) return Unexpected(cipher_key.error());
  auto seed = FixedBytes<32>(r, "Seed");
  if (!seed) return Unexpected(seed.error());
  k.iteration = *iteration;
  k.iv = *iv;
  k.cipher_key = *cipher_key;
  k.seed = *seed;
  SecureWipe(cipher_key->data(), cipher_key->size());
  SecureWipe(seed->data(), seed->size());
  return k;
}

Result<SenderKeyState> ReadState(const json::object& object, const std::string& path) {
  ObjectReader r(object, path);
  auto signing_public = PublicKey33(r, "SigningKeyPublic");
  if (!signing_public) return Unexpected(signing_public.error());
  auto signing_private = PaddedKey(r, "SigningKeyPrivate");
  if (!signing_private) return Unexpected(signing_private.error());
  auto key_id = r.Uint32("KeyID");
  if (!key_id) return Unexpected(key_id.error());

  auto chain_object = r.Object("SenderChainKey");
  if (!chain_object) return Unexpected(chain_object.error());
  // Object gives a null pointer for a missing or null chain key, which must be caught before the
  // dereference below.
  if (!*chain_object) return Unexpected(Missing(r.Path("SenderChainKey")));
  ObjectReader ck(**chain_object, r.Path("SenderChainKey"));
  auto iteration = ck.Uint32("Iteration");
  if (!iteration) return Unexpected(iteration.error());
  auto chain_key = FixedBytes<32>(ck, "ChainKey");
  if (!chain_key) return Unexpected(chain_key.error());

  SenderKeyState state(*key_id, SenderChainKey(*iteration, *chain_key),
                       ecc::ECKeyPair(*signing_public, ecc::DjbECPrivateKey(*signing_private)));
  // These arrays are constructor arguments above, so wiping them any earlier would build the state
  // from wiped keys.
  SecureWipe(chain_key->data(), chain_key->size());
  SecureWipe(signing_private->data(), signing_private->size());

  // Message keys come last because AddMessageKey needs the finished state. They are added in
  // stored order, and a missing or null list adds none.
  auto keys = r.Array("Keys");
  if (!keys) return Unexpected(keys.error());
  if (*keys) {
    std::size_t i = 0;
    for (const json::value& element : **keys) {
      // The third key of the first state gets the path SenderKeyStates[0].Keys[2].
      std::string element_path = fmt::format("{}[{}]", r.Path("Keys"), i++);
      auto element_object = ArrayObject(element, element_path);
      if (!element_object) return Unexpected(element_object.error());
      auto k = ReadMessageKey(**element_object, element_path);
      if (!k) return Unexpected(k.error());
      state.AddMessageKey(*k);
    }
  }
  return state;
}

}  // namespace

Bytes SerializeSenderKeyRecord(const groups::SenderKeyRecord& record) {
  JsonWriter w;
  w.BeginObject();
  w.Key("SenderKeyStates");
  w.BeginArray();
  for (const SenderKeyState& state : record.States()) WriteState(w, state);
  w.EndArray();
  w.EndObject();
  std::string text = w.Take();
  // The text holds private keys in Base64, so it is wiped once copied into the result.
  Bytes out(text.begin(), text.end());
  SecureWipe(text.data(), text.size());
  return out;
}

Result<groups::SenderKeyRecord> DeserializeSenderKeyRecord(ByteView serialized) {
  // Declaration order matters: value is destroyed before the resource it allocates from, and the
  // resource before its buffer. The tree fills the 4096 stack bytes first; beyond that the
  // resource takes heap blocks.
  unsigned char buffer[4096];
  json::monotonic_resource resource(buffer, sizeof buffer);
  json::parse_options options;
  options.max_depth = 16;  // records nest 5 deep; keeps hostile input off the stack
  boost::system::error_code ec;
  json::value value = json::parse(AsString(serialized), ec, &resource, options);
  if (ec) return Unexpected(Errorf("{}: invalid JSON: {}", kErrJsonType, ec.message()));
  // A bare null parses but is refused here as a type error; DeserializeSession reports the same
  // text as a missing SessionState.
  if (!value.is_object()) {
    return Unexpected(Errorf("{}: a sender key record must be an object", kErrJsonType));
  }
  ObjectReader r(value.get_object(), "");
  auto states = r.Array("SenderKeyStates");
  if (!states) return Unexpected(states.error());

  groups::SenderKeyRecord record;
  if (*states) {
    std::size_t i = 0;
    for (const json::value& element : **states) {
      std::string path = fmt::format("SenderKeyStates[{}]", i++);
      auto object = ArrayObject(element, path);
      if (!object) return Unexpected(object.error());
      auto state = ReadState(**object, path);
      if (!state) return Unexpected(state.error());
      // Stored order is kept as it is, without the in-memory limit.
      record.States().push_back(std::move(*state));
    }
  }
  return record;
}

}  // namespace rw::signal::serialize
