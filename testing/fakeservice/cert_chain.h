#ifndef RW_TESTING_FAKESERVICE_CERT_CHAIN_H_
#define RW_TESTING_FAKESERVICE_CERT_CHAIN_H_

// The simulated service's certificate authority: a test root key, an
// intermediate certificate signed by it and a leaf per server static key,
// optionally broken in one documented way for negative tests. Pure: no I/O.

#include <cstdint>

#include "client/util/keys.h"
#include "common/bytes.h"

namespace rw::fakeservice {

// One way to break the chain the server presents.
enum class ChainFault {
  kNone,
  kWrongLeafKey,               // leaf key differs from the server static in one byte
  kExpiredLeaf,                // leaf notAfter an hour in the past
  kIntermediateIssuerSerial1,  // intermediate claims issuer serial 1 (must be 0)
  kBadIntermediateSignature,   // one bit of the intermediate's signature flipped
  kBadLeafSignature,           // one bit of the leaf's signature flipped
};

struct CertAuthority {
  static constexpr std::uint32_t kIntermediateSerial = 1;
  static constexpr std::uint32_t kLeafSerial = 2;

  client::keys::KeyPair root = client::keys::NewKeyPair();
  client::keys::KeyPair intermediate = client::keys::NewKeyPair();

  // A serialised WACert.CertChain for `server_static`, valid around `now_unix`
  // (intermediate: a day before to a year after; leaf: an hour before to 30
  // days after) unless `fault` says otherwise.
  Bytes Chain(ByteView server_static, ChainFault fault, std::uint64_t now_unix) const;
};

}  // namespace rw::fakeservice

#endif  // RW_TESTING_FAKESERVICE_CERT_CHAIN_H_
