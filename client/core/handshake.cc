/*
 * Runs the client's side of a Noise handshake and decides whether the server's certificate chain
 * is acceptable. ConnectNoise dials the socket, hands it to DoHandshake and closes it on failure.
 * DoHandshake passes keys and ciphertexts through one NoiseHandshake, whose running state fixes
 * the order of the calls. VerifyCertChain runs between decrypting the server's payload and
 * encrypting the client's noise key, so a server that fails it receives neither that key nor the
 * client payload.
 */
#include "client/core/handshake.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "client/proto/cert.pb.h"
#include "signal/ecc/curve.h"

namespace rw::client {

namespace {

using WACert::CertChain;
using WAWebProtobufsWa6::HandshakeMessage;
using Clock = std::chrono::system_clock;

// An error with its own text and a fixed value below it for Is().
template <class... Args>
Error Tagged(const Error& tag, fmt::format_string<const Args&...> format, const Args&... args) {
  return Error::WithCauses(fmt::format(format, args...), {tag});
}

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's
// civil_from_days). Works for any day a uint64 second count can reach.
struct Civil {
  std::int64_t year;
  unsigned month, day;
};
Civil CivilFromDays(std::int64_t z) {
  // Moves the origin to 0000-03-01, so that a leap day falls at the end of a counted year.
  z += 719468;
  // An era is 400 years or 146097 days. Subtracting 146096 first makes the division round down for
  // negative days: z = -1 gives era -1 and doe 146096, the last day of that era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  // Leap days are taken out before dividing by 365. For doe 146096 the sum is 146096 - 100 + 4 - 1
  // = 145999, which gives year 399 and not 400.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For 1970-01-01 doy is 306, so mp is 1532 / 153 = 10, which
  // becomes January and moves the year up by one.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

// "2006-01-02 15:04:05[.fraction] +0000 UTC" of a day count since 1970, the
// second of that day and a nanosecond fraction.
std::string FormatDayTime(std::int64_t days, std::int64_t second_of_day, std::int64_t nanos) {
  Civil c = CivilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (nanos > 0) {
    // Nine digits keep the leading zeros: 250000000 ends as .25 and 1 as .000000001. The trimming
    // loop stops because nanos above zero has a digit other than '0'.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

// A bound of a certificate: uint64 seconds, which may lie past what a signed
// clock holds; split into days first so nothing overflows.
std::string FormatCertSeconds(std::uint64_t seconds) {
  return FormatDayTime(static_cast<std::int64_t>(seconds / 86400),
                       static_cast<std::int64_t>(seconds % 86400), 0);
}

// `now` against [not_before, not_after], both inclusive, in whole seconds with
// `now`'s fraction taken into account.
Error CheckValidity(const CertChain::NoiseCertificate::Details& details, Clock::time_point now) {
  auto since_epoch = now.time_since_epoch();
  // floor rounds toward the past, so half a second before 1970 is second -1 plus 500000000 ns and
  // the fraction is never negative.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  std::int64_t now_sec = secs.count();
  std::int64_t now_nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  std::uint64_t not_before = details.notbefore();
  std::uint64_t not_after = details.notafter();
  // A negative time has to be caught before the cast, which would turn -1 into the largest uint64
  // and let it pass the lower bound.
  bool before = now_sec < 0 || static_cast<std::uint64_t>(now_sec) < not_before;
  if (before) {
    return Tagged(kErrCertNotValidYet, "certificate not valid yet (current time {} is before {})",
                  FormatCertTime(now), FormatCertSeconds(not_before));
  }
  // With not_after 1700000000, the time 1700000000 is still valid and 1700000000.25 is not. The
  // return above guarantees now_sec is not negative in these casts.
  bool after = static_cast<std::uint64_t>(now_sec) > not_after ||
               (static_cast<std::uint64_t>(now_sec) == not_after && now_nanos > 0);
  if (after) {
    return Tagged(kErrCertExpired, "certificate expired (current time {} is after {})",
                  FormatCertTime(now), FormatCertSeconds(not_after));
  }
  return Error();
}

}  // namespace

std::string FormatCertTime(Clock::time_point t) {
  auto since_epoch = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  std::int64_t s = secs.count();
  std::int64_t days = s / 86400;
  std::int64_t rem = s % 86400;
  // Division truncates toward zero, so times before 1970 borrow a day: s = -1 gives days 0 and rem
  // -1, corrected to day -1 and second 86399.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  return FormatDayTime(days, rem, nanos);
}

// Works down the chain so that details are parsed only after the signature over them has been
// verified, first with the root key, then with the key the intermediate carries. Comparing the
// leaf's key with server_static ties the chain to this connection.
Error VerifyCertChain(ByteView cert_chain, ByteView server_static, const NoiseRootKey& root_key,
                      Clock::time_point now) {
  CertChain chain;
  if (!chain.ParseFromArray(cert_chain.data(), static_cast<int>(cert_chain.size()))) {
    return Errorf("failed to unmarshal noise certificate: {}",
                  Error::New("cannot parse CertChain"));
  }
  const auto& intermediate = chain.intermediate();
  const auto& leaf = chain.leaf();
  // Only presence is tested here; a signature sent empty gets through and is refused by the length
  // check below.
  if (!intermediate.has_details() || !intermediate.has_signature() || !leaf.has_details() ||
      !leaf.has_signature()) {
    return kErrMissingCertParts;
  }
  if (intermediate.signature().size() != signal::ecc::kSignatureSize) {
    return Tagged(kErrCertSignatureLength,
                  "unexpected length of intermediate cert signature {} (expected {})",
                  intermediate.signature().size(), signal::ecc::kSignatureSize);
  }
  if (leaf.signature().size() != signal::ecc::kSignatureSize) {
    return Tagged(kErrCertSignatureLength,
                  "unexpected length of leaf cert signature {} (expected {})",
                  leaf.signature().size(), signal::ecc::kSignatureSize);
  }
  // Signatures cover the details exactly as received, not a re-serialisation.
  if (!signal::ecc::VerifySignature(signal::ecc::DjbECPublicKey(root_key),
                                    AsBytes(intermediate.details()),
                                    AsBytes(intermediate.signature()))) {
    return kErrIntermediateCertSignature;
  }
  CertChain::NoiseCertificate::Details inter;
  if (!inter.ParseFromString(intermediate.details())) {
    return Errorf("failed to unmarshal noise certificate details: {}",
                  Error::New("cannot parse Details"));
  }
  if (inter.issuerserial() != 0) {
    return Tagged(kErrCertIssuerSerial, "unexpected intermediate issuer serial {} (expected {})",
                  inter.issuerserial(), 0);
  }
  // The copy below is bounded only by the source's length, so that length must be settled first.
  if (inter.key().size() != signal::ecc::kKeySize) {
    return Tagged(kErrCertKeyLength, "unexpected length of intermediate cert key {} (expected {})",
                  inter.key().size(), signal::ecc::kKeySize);
  }
  signal::ecc::KeyBytes inter_key;
  std::copy(inter.key().begin(), inter.key().end(), inter_key.begin());
  if (!signal::ecc::VerifySignature(signal::ecc::DjbECPublicKey(inter_key),
                                    AsBytes(leaf.details()), AsBytes(leaf.signature()))) {
    return kErrLeafCertSignature;
  }
  // Comes after the leaf's signature check, so a forged leaf under an expired intermediate is
  // reported as a bad signature, not as expiry.
  if (Error err = CheckValidity(inter, now)) return Errorf("intermediate cert {}", err);
  CertChain::NoiseCertificate::Details leaf_details;
  if (!leaf_details.ParseFromString(leaf.details())) {
    return Errorf("failed to unmarshal noise certificate details: {}",
                  Error::New("cannot parse Details"));
  }
  if (leaf_details.issuerserial() != inter.serial()) {
    return Tagged(kErrCertIssuerSerial, "unexpected leaf issuer serial {} (expected {})",
                  leaf_details.issuerserial(), inter.serial());
  }
  const std::string& leaf_key = leaf_details.key();
  // The sizes are compared first because CRYPTO_memcmp reads server_static.size() bytes from both
  // buffers; a shorter leaf key would be read past its end.
  if (leaf_key.size() != server_static.size() ||
      CRYPTO_memcmp(leaf_key.data(), server_static.data(), server_static.size()) != 0) {
    return kErrCertKeyMismatch;
  }
  if (Error err = CheckValidity(leaf_details, now)) return Errorf("leaf cert cert {}", err);
  return Error();
}

awaitable<Result<std::shared_ptr<socket::NoiseSocket>>> DoHandshake(
    Ctx ctx, std::shared_ptr<socket::FrameSocket> fs, keys::KeyPair ephemeral,
    HandshakeConfig config) {
  // Every call on nh changes the state that later keys depend on, and the server makes the
  // matching changes. Moving or dropping one makes a later decryption fail on one side.
  socket::NoiseHandshake nh;
  nh.Start(AsBytes(socket::kNoiseStartPattern), socket::kWAConnHeader);
  nh.Authenticate(ephemeral.pub);

  HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(std::string(AsString(ephemeral.pub)));
  std::string hello_bytes;
  if (!hello.SerializeToString(&hello_bytes)) {
    co_return Unexpected(Errorf("failed to marshal handshake message: {}",
                                Error::New("cannot serialize HandshakeMessage")));
  }
  Error send_err = co_await fs->SendFrame(ctx, ToBytes(hello_bytes));
  if (send_err) co_return Unexpected(Errorf("failed to send handshake message: {}", send_err));

  // The time limit covers only this receive; both sends run under the caller's ctx.
  Ctx wait = ctx.WithTimeout(config.response_timeout);
  Result<Bytes> response = co_await fs->ReceiveFrame(wait);
  wait.Cancel();
  if (!response) {
    // The caller's ctx is asked first, so its own cancellation or deadline is returned as such.
    // Only while it is still live does an expired wait become kErrHandshakeTimeout.
    if (Error err = ctx.Err()) co_return Unexpected(err);
    if (response.error().Is(ErrDeadlineExceeded())) co_return Unexpected(kErrHandshakeTimeout);
    co_return Unexpected(Errorf("failed to receive handshake response: {}", response.error()));
  }
  HandshakeMessage answer;
  if (!answer.ParseFromArray(response->data(), static_cast<int>(response->size()))) {
    co_return Unexpected(Errorf("failed to unmarshal handshake response: {}",
                                Error::New("cannot parse HandshakeMessage")));
  }
  const auto& server_hello = answer.serverhello();
  // An answer without a serverHello ends here too, since protobuf then returns a default instance
  // whose ephemeral is empty. The other two fields are ciphertexts, so their content is left to
  // Decrypt.
  if (server_hello.ephemeral().size() != 32 || !server_hello.has_static_() ||
      !server_hello.has_payload()) {
    co_return Unexpected(kErrMissingHandshakeParts);
  }
  ByteView server_ephemeral = AsBytes(server_hello.ephemeral());

  nh.Authenticate(server_ephemeral);
  if (Error err = nh.MixSharedSecretIntoKey(ephemeral.priv, server_ephemeral)) {
    co_return Unexpected(Errorf("failed to mix server ephemeral key in: {}", err));
  }
  Result<Bytes> server_static = nh.Decrypt(AsBytes(server_hello.static_()));
  if (!server_static) {
    co_return Unexpected(
        Errorf("failed to decrypt server static ciphertext: {}", server_static.error()));
  }
  if (server_static->size() != 32) {
    co_return Unexpected(Tagged(kErrServerStaticLength,
                                "unexpected length of server static plaintext {} (expected 32)",
                                server_static->size()));
  }
  // Mixing in the server's static key means that only the holder of its private half can have
  // encrypted the payload opened next.
  if (Error err = nh.MixSharedSecretIntoKey(ephemeral.priv, *server_static)) {
    co_return Unexpected(Errorf("failed to mix server static key in: {}", err));
  }
  Result<Bytes> cert = nh.Decrypt(AsBytes(server_hello.payload()));
  if (!cert) {
    co_return Unexpected(Errorf("failed to decrypt noise certificate ciphertext: {}", cert.error()));
  }
  Clock::time_point now = config.clock ? config.clock() : Clock::now();
  if (Error err = VerifyCertChain(*cert, *server_static,
                                  config.noise_certificate_authority.value_or(kDefaultNoiseRootKey),
                                  now)) {
    co_return Unexpected(Errorf("failed to verify server cert: {}", err));
  }

  Result<Bytes> encrypted_key = nh.Encrypt(config.noise_key.pub);
  if (!encrypted_key) {
    co_return Unexpected(Errorf("failed to encrypt noise key: {}", encrypted_key.error()));
  }
  // This proves that the client holds the private half of the noise key just encrypted. It must
  // come before the payload's Encrypt, which uses the key derived here.
  if (Error err = nh.MixSharedSecretIntoKey(config.noise_key.priv, server_ephemeral)) {
    co_return Unexpected(Errorf("failed to mix noise private key in: {}", err));
  }
  std::string payload_bytes;
  if (!config.payload.SerializeToString(&payload_bytes)) {
    co_return Unexpected(Errorf("failed to marshal client finish payload: {}",
                                Error::New("cannot serialize ClientPayload")));
  }
  Result<Bytes> encrypted_payload = nh.Encrypt(AsBytes(payload_bytes));
  // Wiped before the result is checked, so that a failed encryption leaves no plaintext in this
  // string either.
  SecureWipe(payload_bytes.data(), payload_bytes.size());
  if (!encrypted_payload) {
    co_return Unexpected(
        Errorf("failed to encrypt client finish payload: {}", encrypted_payload.error()));
  }

  HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(std::string(AsString(*encrypted_key)));
  finish.mutable_clientfinish()->set_payload(std::string(AsString(*encrypted_payload)));
  std::string finish_bytes;
  if (!finish.SerializeToString(&finish_bytes)) {
    co_return Unexpected(Errorf("failed to marshal handshake finish message: {}",
                                Error::New("cannot serialize HandshakeMessage")));
  }
  send_err = co_await fs->SendFrame(ctx, ToBytes(finish_bytes));
  if (send_err) {
    co_return Unexpected(Errorf("failed to send handshake finish message: {}", send_err));
  }

  // Reached only once the finish message is sent; on_disconnect is moved out here, so a failure in
  // any earlier step never passes it to a NoiseSocket.
  Result<std::shared_ptr<socket::NoiseSocket>> ns =
      nh.Finish(fs, std::move(config.on_disconnect));
  if (!ns) co_return Unexpected(Errorf("failed to create noise socket: {}", ns.error()));
  co_return std::move(*ns);
}

awaitable<Result<std::shared_ptr<socket::NoiseSocket>>> ConnectNoise(
    Ctx ctx, std::shared_ptr<socket::FrameSocket> fs, HandshakeConfig config) {
  // The socket is closed after a failed dial as well as after a failed handshake, so the caller
  // need not do it on any error.
  if (Error err = co_await fs->Connect(ctx)) {
    fs->Close(0);
    co_return Unexpected(err);
  }
  keys::KeyPair ephemeral = keys::NewKeyPair();
  Result<std::shared_ptr<socket::NoiseSocket>> ns =
      co_await DoHandshake(ctx, fs, ephemeral, std::move(config));
  if (!ns) {
    fs->Close(0);
    co_return Unexpected(Errorf("{}: {}", kErrNoiseHandshakeFailed, ns.error()));
  }
  co_return std::move(*ns);
}

}  // namespace rw::client
