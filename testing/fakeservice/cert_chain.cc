/*
 * Builds a serialised two-certificate chain in which the root signs the intermediate and the
 * intermediate signs the leaf. Faults in the details go in before signing and signature faults
 * after it, so each fault leaves the other checks unaffected.
 */
#include "testing/fakeservice/cert_chain.h"

#include <string>

#include "client/proto/cert.pb.h"
#include "signal/ecc/curve.h"

namespace rw::fakeservice {

namespace {

std::string Sign(const client::keys::KeyPair& signer, const std::string& details) {
  auto sig = signal::ecc::CalculateSignature(signal::ecc::DjbECPrivateKey(signer.priv),
                                             AsBytes(details));
  return std::string(AsString(sig));
}

}  // namespace

Bytes CertAuthority::Chain(ByteView server_static, ChainFault fault,
                           std::uint64_t now_unix) const {
  using Details = WACert::CertChain::NoiseCertificate::Details;
  constexpr std::uint64_t kHour = 3600, kDay = 24 * kHour;

  Details inter;
  inter.set_serial(kIntermediateSerial);
  inter.set_issuerserial(fault == ChainFault::kIntermediateIssuerSerial1 ? 1 : 0);
  inter.set_key(std::string(AsString(intermediate.pub)));
  // The times are unsigned, so now_unix must be at least one day (86400) or this wraps to a huge
  // value.
  inter.set_notbefore(now_unix - kDay);
  inter.set_notafter(now_unix + 365 * kDay);

  Details leaf;
  leaf.set_serial(kLeafSerial);
  leaf.set_issuerserial(kIntermediateSerial);
  std::string key(AsString(server_static));
  // The altered key is signed like any other, so the signature still verifies and only a
  // comparison with the server static key fails.
  if (fault == ChainFault::kWrongLeafKey && !key.empty()) key[0] ^= 1;
  leaf.set_key(key);
  // With now_unix at 1000000 the expired leaf runs from 992800 to 996400.
  if (fault == ChainFault::kExpiredLeaf) {
    leaf.set_notbefore(now_unix - 2 * kHour);
    leaf.set_notafter(now_unix - kHour);
  } else {
    leaf.set_notbefore(now_unix - kHour);
    leaf.set_notafter(now_unix + 30 * kDay);
  }

  WACert::CertChain chain;
  // Each details message is serialised once, and the same bytes are both signed and sent, because
  // a signature covers exact bytes.
  std::string inter_details = inter.SerializeAsString();
  std::string leaf_details = leaf.SerializeAsString();
  chain.mutable_intermediate()->set_details(inter_details);
  chain.mutable_intermediate()->set_signature(Sign(root, inter_details));
  chain.mutable_leaf()->set_details(leaf_details);
  chain.mutable_leaf()->set_signature(Sign(intermediate, leaf_details));
  if (fault == ChainFault::kBadIntermediateSignature) {
    (*chain.mutable_intermediate()->mutable_signature())[5] ^= 0x10;
  }
  if (fault == ChainFault::kBadLeafSignature) {
    (*chain.mutable_leaf()->mutable_signature())[5] ^= 0x10;
  }
  return ToBytes(chain.SerializeAsString());
}

}  // namespace rw::fakeservice
