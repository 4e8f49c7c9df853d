#ifndef RW_SIGNAL_TESTING_PARTIES_H_
#define RW_SIGNAL_TESTING_PARTIES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "signal/ecc/curve.h"
#include "signal/ecc/djb_ec_key.h"
#include "signal/keys/identity.h"
#include "signal/keys/prekey/bundle.h"
#include "signal/protocol/signal_address.h"
#include "signal/state/record/prekey_record.h"
#include "signal/testing/memory_store.h"

// Test support, also for the benchmark and the fuzz targets: one party of a
// conversation with its keys and an in-memory store. Header-only, so that it
// stays out of the library.
namespace rw::signal::testing {

// A key pair from a fixed private key (clamped), for deterministic tests; the
// public key is the base-point multiple.
inline ecc::ECKeyPair PairFromSeed(std::uint8_t seed) {
  ecc::KeyBytes priv{};
  for (std::size_t i = 0; i < priv.size(); ++i) {
    priv[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  }
  ecc::Clamp(priv);
  return ecc::ECKeyPair(ecc::DjbECPublicKey(ecc::PublicFromPrivate(priv)),
                        ecc::DjbECPrivateKey(priv));
}

inline ecc::ECKeyPair RandomPair() { return ecc::GenerateKeyPair().value(); }

inline identity::KeyPair IdentityOf(const ecc::ECKeyPair& pair) {
  return identity::KeyPair(identity::Key(pair.PublicKey()), *pair.PrivateKey());
}

struct Party {
  // Keys from `seed` when given (deterministic), random otherwise. The party
  // has signed prekey 1 and one-time prekeys 100, 101 and kUnreported.
  explicit Party(std::string name, std::uint32_t registration_id,
                 std::optional<std::uint8_t> seed = std::nullopt, bool keep_objects = false)
      : address(std::move(name), 1),
        identity(seed ? PairFromSeed(*seed) : RandomPair()),
        signed_pre_key(seed ? PairFromSeed(*seed + 1) : RandomPair()),
        signed_pre_key_signature(
            ecc::CalculateSignature(*identity.PrivateKey(), signed_pre_key.PublicKey().Serialize())),
        store(std::make_unique<store::MemoryStore>(IdentityOf(identity), registration_id,
                                                   keep_objects)) {
    Ctx ctx = Ctx::Background();
    (void)store->StoreSignedPreKey(
        ctx, kSignedPreKeyID,
        record::SignedPreKey(kSignedPreKeyID, 0, signed_pre_key, signed_pre_key_signature));
    std::uint8_t n = 2;
    for (std::uint32_t id : {100u, 101u, 0xFFFFFFu}) {
      ecc::ECKeyPair pair = seed ? PairFromSeed(static_cast<std::uint8_t>(*seed + n++)) : RandomPair();
      (void)store->StorePreKey(ctx, id, record::PreKey(id, pair));
      one_time_pre_keys.emplace_back(id, pair);
    }
  }

  // The bundle the server would hand out, with the one-time prekey `id` (one of
  // ours) or none.
  prekey::Bundle BundleWith(std::optional<std::uint32_t> id) const {
    prekey::Bundle b;
    b.registration_id = store->GetLocalRegistrationID(Ctx::Background());
    b.device_id = address.DeviceID();
    b.signed_pre_key_id = kSignedPreKeyID;
    b.signed_pre_key_public = signed_pre_key.PublicKey();
    b.signed_pre_key_signature.assign(signed_pre_key_signature.begin(),
                                      signed_pre_key_signature.end());
    b.identity_key = identity::Key(identity.PublicKey());
    if (id) {
      b.pre_key_id = id;
      b.pre_key_public = OneTimePreKey(*id).PublicKey();
    }
    return b;
  }

  const ecc::ECKeyPair& OneTimePreKey(std::uint32_t id) const {
    for (const auto& [key_id, pair] : one_time_pre_keys) {
      if (key_id == id) return pair;
    }
    return identity;  // not reached in tests that ask for their own IDs
  }

  static constexpr std::uint32_t kSignedPreKeyID = 1;

  protocol::SignalAddress address;
  ecc::ECKeyPair identity;
  ecc::ECKeyPair signed_pre_key;
  ecc::Signature signed_pre_key_signature;
  std::vector<std::pair<std::uint32_t, ecc::ECKeyPair>> one_time_pre_keys;
  std::unique_ptr<store::MemoryStore> store;
};

}  // namespace rw::signal::testing

#endif  // RW_SIGNAL_TESTING_PARTIES_H_
