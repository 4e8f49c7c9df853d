#ifndef RW_CLIENT_PAIRING_PAIR_NODES_H_
#define RW_CLIENT_PAIRING_PAIR_NODES_H_

// The pure halves of linking a new companion device by QR code: the QR
// strings, reading pair-success, and every check of the phone's signed device
// identity, so that they can be tested with literal values. The stanza
// handlers are in pairing.h.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/binary/node.h"
#include "client/core/events.h"
#include "client/store/device.h"
#include "client/types/jid.h"
#include "client/util/keys.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client {

// Two-byte prefixes of the data the account and the device sign.
inline constexpr std::uint8_t kAdvAccountSignaturePrefix[] = {0x06, 0x00};
inline constexpr std::uint8_t kAdvDeviceSignaturePrefix[] = {0x06, 0x01};
inline constexpr std::uint8_t kAdvHostedPrefix[] = {0x06, 0x05};

// The one-character companion kind: `configured` when non-empty, else from the
// device properties' platform type, else from the payload's user agent.
std::string PairClientType(std::string_view configured);

// "https://<host>/settings/linked_devices#<ref>,<noise>,<identity>,<adv>,<type>"
// with the three keys in standard Base64.
std::string MakeQRData(std::string_view host, ByteView ref, const keys::KeyBytes& noise_pub,
                       const keys::KeyBytes& identity_pub, ByteView adv_secret,
                       std::string_view client_type);

// The data each ADV check covers.
// HMAC input: [0x06 0x05 when hosted] details.
Bytes AdvHMACMessage(ByteView details, bool hosted_account);
// Account signature input: prefix (0x06 0x05 hosted, else 0x06 0x00), the signed
// identity's details, the companion's identity public key.
Bytes AdvAccountSignatureMessage(ByteView details, const keys::KeyBytes& device_identity,
                                 bool hosted_device);
// Device signature input: 0x06 0x01, details, the companion's identity public
// key, the account's signature key.
Bytes AdvDeviceSignatureMessage(ByteView details, const keys::KeyBytes& device_identity,
                                ByteView account_signature_key);

// What pair-success carries, read from the `iq` around it.
struct PairRequest {
  std::string id;
  Bytes device_identity;
  std::string business_name;
  std::string platform;
  JID jid;
  JID lid;
  events::ClientPairingProps props;
};

// Reads pair-success (missing parts stay empty). Client props that do not
// parse are left out with one warning in `warnings`.
PairRequest ParsePairSuccess(const binary::Node& iq, std::vector<std::string>* warnings);

// A pair-success that passed every check: what to store and what to send back.
struct VerifiedPairing {
  // The account's signed identity with our device signature added.
  store::SignedDeviceIdentity account;
  // The same without the account signature key, serialised: the answer's
  // device identity.
  Bytes self_signed;
  std::uint32_t key_index = 0;
  // The phone's identity key (the account signature key).
  keys::KeyBytes main_device_key{};
};

// Why a pair-success was refused: the error node sent to the server
// (`code`, `text`) and the error the pairing ends with.
struct PairRefusal {
  int code = 0;
  std::string text;
  Error error;
};

// The checks of pair-success in their order: the HMAC container parses; its
// HMAC, keyed with the QR code's `adv_secret`, matches (401 "hmac-mismatch",
// kErrPairInvalidIdentityHMAC); the signed identity and its details parse;
// the account's signature over our identity key verifies (401
// "signature-mismatch", kErrPairInvalidDeviceSignature); the request names a
// phone-number device. Then our own signature is added. A parse failure is
// 500 "internal-error" with the parse error.
struct PairVerdict {
  std::optional<VerifiedPairing> verified;
  PairRefusal refusal;  // when not verified
};
PairVerdict VerifyPairSuccess(const PairRequest& request, ByteView adv_secret,
                              const keys::KeyPair& identity);

// --- pairing notifications outside the QR flow ---

inline const Error kErrNoPendingCodePairing =
    Error::New("received code pair notification without a pending pairing");
inline const Error kErrNoPasskeyLinkingCache =
    Error::New("received passkey continuation notification without a linking cache");

// The WebAuthn options of a passkey prologue, from the `passkey_request_options`
// child of `node` (a notification, or the answer of the options query;
// `place` names it in the element-missing error). Errors: the
// element-missing error, "unexpected content type %T for
// <passkey_request_options> node", "failed to unmarshal
// <passkey_request_options> content: %w".
Result<events::WebAuthnPublicKey> ParsePasskeyOptions(const binary::Node& node, std::string_view place);

// The WebAuthn options from their JSON text. Error: "failed to unmarshal
// <passkey_request_options> content: %w".
Result<events::WebAuthnPublicKey> ParsePasskeyOptionsJSON(std::string_view json);

}  // namespace rw::client

#endif  // RW_CLIENT_PAIRING_PAIR_NODES_H_
