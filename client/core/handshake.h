#ifndef RW_CLIENT_CORE_HANDSHAKE_H_
#define RW_CLIENT_CORE_HANDSHAKE_H_

// The login handshake: Noise XX over a freshly dialled frame socket, with the
// server's certificate chain checked against the root key, ending in the
// encrypted NoiseSocket that carries every later stanza.
//
//   client -> server  HandshakeMessage{clientHello{ephemeral}}
//   server -> client  HandshakeMessage{serverHello{ephemeral, enc(static), enc(CertChain)}}
//   client -> server  HandshakeMessage{clientFinish{enc(noise key), enc(ClientPayload)}}
//
// The certificate check is pure (bytes, root key and a time in, an error
// out); only DoHandshake and ConnectNoise wait.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "client/core/config.h"
#include "client/proto/wa6.pb.h"
#include "client/socket/frame_socket.h"
#include "client/socket/noise_handshake.h"
#include "client/socket/noise_socket.h"
#include "client/util/keys.h"
#include "common/async.h"
#include "common/bytes.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client {

// How long the client waits for the server hello. Tests inject a shorter wait;
// the product keeps this one.
inline constexpr std::chrono::seconds kHandshakeResponseTimeout{20};

inline const Error kErrHandshakeTimeout = Error::New("timed out waiting for handshake response");
inline const Error kErrMissingHandshakeParts = Error::New("missing parts of handshake response");
// What ConnectNoise wraps a handshake failure in ("noise handshake failed: ...").
inline const Error kErrNoiseHandshakeFailed = Error::New("noise handshake failed");

// Certificate chain errors. Those whose text carries numbers or times are
// built with the fixed value below as a cause, so Is() finds them.
inline const Error kErrMissingCertParts = Error::New("missing parts of noise certificate");
inline const Error kErrIntermediateCertSignature =
    Error::New("failed to verify intermediate cert signature");
inline const Error kErrLeafCertSignature = Error::New("failed to verify leaf cert signature");
inline const Error kErrCertKeyMismatch = Error::New("cert key doesn't match decrypted static");
inline const Error kErrCertSignatureLength = Error::New("unexpected length of cert signature");
inline const Error kErrCertKeyLength = Error::New("unexpected length of cert key");
inline const Error kErrCertIssuerSerial = Error::New("unexpected cert issuer serial");
inline const Error kErrCertNotValidYet = Error::New("certificate not valid yet");
inline const Error kErrCertExpired = Error::New("certificate expired");
inline const Error kErrServerStaticLength = Error::New("unexpected length of server static plaintext");

// Checks the server's certificate chain (a serialised WACert.CertChain):
// the root key signs the intermediate's details, the intermediate's key signs
// the leaf's, both are valid at `now`, the leaf names the intermediate as its
// issuer and carries `server_static` as its key. Returns the first failure,
// in the order of those checks: an undecodable chain or details,
// kErrMissingCertParts, kErrCertSignatureLength (with the length found),
// kErrIntermediateCertSignature, kErrCertIssuerSerial (with both serials),
// kErrCertKeyLength, kErrLeafCertSignature, kErrCertNotValidYet or
// kErrCertExpired (naming the certificate and both times), kErrCertKeyMismatch.
// An absent notBefore or notAfter counts as 0, and a time equal to a bound is
// inside the period.
Error VerifyCertChain(ByteView cert_chain, ByteView server_static, const NoiseRootKey& root_key,
                      std::chrono::system_clock::time_point now);

// A time as the validity errors print it: "2006-01-02 15:04:05.123 +0000 UTC"
// (fraction only when there is one, trailing zeros dropped). Exposed for tests.
std::string FormatCertTime(std::chrono::system_clock::time_point t);

// What the handshake needs besides the socket and the ephemeral key.
struct HandshakeConfig {
  // The device's long-term Noise key pair.
  keys::KeyPair noise_key;
  // The login or registration payload (GetClientPayload or the client's own).
  WAWebProtobufsWa6::ClientPayload payload;
  // Replaces the built-in root key when set (the client's
  // NoiseCertificateAuthority).
  std::optional<NoiseRootKey> noise_certificate_authority;
  // Wait for the server hello.
  std::chrono::steady_clock::duration response_timeout = kHandshakeResponseTimeout;
  // The time certificates are checked against; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Given to the NoiseSocket: called once when its connection closes.
  socket::DisconnectHandler on_disconnect;
};

// Runs the handshake over `fs` (connected, nothing sent yet) with a fresh
// `ephemeral` key pair and returns the NoiseSocket. Does not close `fs` on
// failure (the caller does). Every step that fails is named in the error
// ("failed to send handshake message: ...", "failed to verify server cert:
// ..." around VerifyCertChain's errors, and so on); the fixed values a caller
// can match are kErrHandshakeTimeout, ctx.Err() (the caller gave up),
// kErrMissingHandshakeParts and kErrServerStaticLength.
awaitable<Result<std::shared_ptr<socket::NoiseSocket>>> DoHandshake(
    Ctx ctx, std::shared_ptr<socket::FrameSocket> fs, keys::KeyPair ephemeral,
    HandshakeConfig config);

// The connect step's part for callers without a full client: dials `fs`, runs
// the handshake with a fresh ephemeral key and returns the NoiseSocket. A dial
// failure is returned as is; a handshake failure closes the frame socket and
// is "noise handshake failed: ..." (kErrNoiseHandshakeFailed).
awaitable<Result<std::shared_ptr<socket::NoiseSocket>>> ConnectNoise(
    Ctx ctx, std::shared_ptr<socket::FrameSocket> fs, HandshakeConfig config);

}  // namespace rw::client

#endif  // RW_CLIENT_CORE_HANDSHAKE_H_
