// Arbitrary bytes as the server's certificate chain (and as a handshake message):
// verification must fail cleanly, never crash or read out of bounds. The root
// key, the server static key and the time are those of the seed generator
// (cert_chain_keys.h), so that its chains verify and mutations start from a
// chain that passes every check.

#include <chrono>
#include <cstdint>

#include "client/core/handshake.h"
#include "client/proto/wa6.pb.h"
#include "fuzz/cert_chain_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rw;
  static const client::NoiseRootKey root = fuzz::CertRootKeyPair().pub;
  static const client::keys::KeyBytes server_static = fuzz::CertServerStatic();
  const auto now = std::chrono::system_clock::time_point(
      std::chrono::seconds(fuzz::kCertCheckUnixTime));
  (void)client::VerifyCertChain(ByteView(data, size), server_static, root, now);

  WAWebProtobufsWa6::HandshakeMessage message;
  (void)message.ParseFromArray(data, static_cast<int>(size));
  return 0;
}
