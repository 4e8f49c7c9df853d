#ifndef RW_SIGNAL_KEYS_IDENTITY_H_
#define RW_SIGNAL_KEYS_IDENTITY_H_

#include "signal/ecc/djb_ec_key.h"

namespace rw::signal::identity {

// A long-term identity public key. A plain value.
class Key {
 public:
  Key() = default;
  explicit Key(ecc::DjbECPublicKey key) : public_key_(key) {}

  const ecc::DjbECPublicKey& PublicKey() const { return public_key_; }
  // The 33-byte form.
  Bytes Serialize() const { return public_key_.Serialize(); }

  friend bool operator==(const Key&, const Key&) = default;

 private:
  ecc::DjbECPublicKey public_key_;
};

// Our identity: its public key and its private key.
class KeyPair {
 public:
  KeyPair() = default;
  KeyPair(Key public_key, ecc::DjbECPrivateKey private_key)
      : public_key_(public_key), private_key_(std::move(private_key)) {}

  const Key& PublicKey() const { return public_key_; }
  const ecc::DjbECPrivateKey& PrivateKey() const { return private_key_; }

 private:
  Key public_key_;
  ecc::DjbECPrivateKey private_key_;
};

}  // namespace rw::signal::identity

#endif  // RW_SIGNAL_KEYS_IDENTITY_H_
