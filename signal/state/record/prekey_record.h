#ifndef RW_SIGNAL_STATE_RECORD_PREKEY_RECORD_H_
#define RW_SIGNAL_STATE_RECORD_PREKEY_RECORD_H_

#include <cstdint>

#include "signal/ecc/curve.h"
#include "signal/ecc/djb_ec_key.h"

namespace rw::signal::record {

// One of our one-time prekeys, as the store hands it to the session builder.
class PreKey {
 public:
  PreKey() = default;
  PreKey(std::uint32_t id, ecc::ECKeyPair key_pair) : id_(id), key_pair_(std::move(key_pair)) {}

  std::uint32_t ID() const { return id_; }
  const ecc::ECKeyPair& KeyPair() const { return key_pair_; }

 private:
  std::uint32_t id_ = 0;
  ecc::ECKeyPair key_pair_;
};

// Our signed prekey with its signature by the identity key.
class SignedPreKey {
 public:
  SignedPreKey() = default;
  SignedPreKey(std::uint32_t id, std::int64_t timestamp, ecc::ECKeyPair key_pair,
               const ecc::Signature& signature)
      : id_(id), timestamp_(timestamp), key_pair_(std::move(key_pair)), signature_(signature) {}

  std::uint32_t ID() const { return id_; }
  std::int64_t Timestamp() const { return timestamp_; }
  const ecc::ECKeyPair& KeyPair() const { return key_pair_; }
  const ecc::Signature& Signature() const { return signature_; }

 private:
  std::uint32_t id_ = 0;
  std::int64_t timestamp_ = 0;
  ecc::ECKeyPair key_pair_;
  ecc::Signature signature_{};
};

}  // namespace rw::signal::record

#endif  // RW_SIGNAL_STATE_RECORD_PREKEY_RECORD_H_
