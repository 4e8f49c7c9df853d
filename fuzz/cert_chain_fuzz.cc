// Arbitrary bytes as the server's certificate chain (and as a handshake message):
// verification must fail cleanly, never crash or read out of bounds.

#include <chrono>
#include <cstdint>
#include <cstring>

#include "client/handshake.h"
#include "client/proto/wa6.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rw;
  client::NoiseRootKey root{};
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(9 + i);
  // The first 32 bytes, when there are that many, also serve as the server's
  // static key, so that a chain can name it.
  std::uint8_t server_static[32] = {};
  std::memcpy(server_static, data, std::min<std::size_t>(size, 32));
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  (void)client::VerifyCertChain(ByteView(data, size), ByteView(server_static, 32), root, now);

  WAWebProtobufsWa6::HandshakeMessage message;
  (void)message.ParseFromArray(data, static_cast<int>(size));
  return 0;
}
