// Seeds of cert_chain_fuzz: certificate chains signed by the simulated
// service's certificate authority with the keys the target checks against,
// one valid and one for each way the authority can break a chain, and the
// three handshake messages. Without them no input gets past the first
// signature check.

#include <string>

#include "client/proto/wa6.pb.h"
#include "fuzz/cert_chain_keys.h"
#include "fuzz/seed_writer.h"
#include "testing/fakeservice/cert_chain.h"

namespace {

using rw::fakeservice::ChainFault;

std::string Pattern(std::size_t n, unsigned salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + salt);
  return s;
}

void WriteSeeds(rw::fuzz::SeedWriter& out) {
  rw::fakeservice::CertAuthority ca;
  ca.root = rw::fuzz::CertRootKeyPair();
  ca.intermediate = rw::fuzz::CertIntermediateKeyPair();
  const auto server_static = rw::fuzz::CertServerStatic();
  const struct {
    const char* name;
    ChainFault fault;
  } chains[] = {
      {"chain", ChainFault::kNone},
      {"chain-wrong-leaf-key", ChainFault::kWrongLeafKey},
      {"chain-expired-leaf", ChainFault::kExpiredLeaf},
      {"chain-intermediate-issuer", ChainFault::kIntermediateIssuerSerial1},
      {"chain-bad-intermediate-signature", ChainFault::kBadIntermediateSignature},
      {"chain-bad-leaf-signature", ChainFault::kBadLeafSignature},
  };
  rw::Bytes valid;
  for (const auto& c : chains) {
    rw::Bytes chain = ca.Chain(server_static, c.fault, rw::fuzz::kCertCheckUnixTime);
    if (c.fault == ChainFault::kNone) valid = chain;
    out.Write(c.name, chain);
  }

  // The handshake messages, with ciphertexts of the right sizes (a 32-byte key
  // or the chain, each with its 16-byte tag).
  WAWebProtobufsWa6::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(Pattern(32, 1));
  out.Write("client-hello", hello.SerializeAsString());

  WAWebProtobufsWa6::HandshakeMessage server;
  server.mutable_serverhello()->set_ephemeral(Pattern(32, 2));
  server.mutable_serverhello()->set_static_(Pattern(48, 3));
  server.mutable_serverhello()->set_payload(Pattern(valid.size() + 16, 4));
  out.Write("server-hello", server.SerializeAsString());

  WAWebProtobufsWa6::HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(Pattern(48, 5));
  finish.mutable_clientfinish()->set_payload(Pattern(200, 6));
  out.Write("client-finish", finish.SerializeAsString());
}

}  // namespace

int main(int argc, char** argv) { return rw::fuzz::SeedMain(argc, argv, WriteSeeds); }
