// The pure halves of pairing (see pair_nodes.h).

#include "client/pairing/pair_nodes.h"

#include <openssl/crypto.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "client/binary/attr_utility.h"
#include "client/binary/errors.h"
#include "client/core/client_payload.h"
#include "client/core/errors.h"
#include "client/proto/adv.pb.h"
#include "client/proto/companion_pairing.pb.h"
#include "signal/ecc/curve.h"
#include "signal/kdf/hkdf.h"

namespace rw::client {

using binary::Node;

namespace {

// Builds the QR text, turns a pair-success stanza into a PairRequest, judges that request, and
// reads passkey options from a node or its JSON. ParsePairSuccess only collects fields and leaves
// gaps empty; VerifyPairSuccess then does the refusing, using the Adv message builders to rebuild
// the exact bytes that were authenticated or signed. Results and failures go back as return
// values, and the caller does the sending, storing and logging. The one outside input beyond the
// arguments is the pair of device and payload templates that PairClientType reads.
Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// --- pure halves ---

std::string PairClientType(std::string_view configured) {
  // A configured value wins and is returned unchecked, so "x" gives "x" although no case below
  // produces it.
  if (!configured.empty()) return std::string(configured);
  using DP = WACompanionReg::DeviceProps;
  // The device properties come before the user agent: a platform type of FIREFOX gives "3" even
  // when the payload's agent is WEB. Types without a case here fall through to the second switch.
  switch (DevicePropsTemplate().platformtype()) {
    case DP::CHROME: return "1";
    case DP::EDGE: return "2";
    case DP::FIREFOX: return "3";
    case DP::IE: return "4";
    case DP::OPERA: return "5";
    case DP::SAFARI: return "6";
    case DP::UWP: return "8";
    case DP::ANDROID_PHONE: return "e";
    default: break;
  }
  using UA = WAWebProtobufsWa6::ClientPayload::UserAgent;
  // Last resort, reached only when the platform type chose nothing. Agents other than WEB and
  // MACOS end as "0", so the function never returns an empty string.
  switch (ClientPayloadTemplate().useragent().platform()) {
    case UA::WEB: return "9";
    case UA::MACOS: return "c";
    default: return "0";
  }
}

// The reference goes in byte for byte, since it is already text from the server, while the two
// public keys and the secret are raw bytes and need Base64. A 32-byte key becomes 44 characters,
// the last one a padding sign. The field order is part of the format that the phone reads.
std::string MakeQRData(std::string_view host, ByteView ref, const keys::KeyBytes& noise_pub,
                       const keys::KeyBytes& identity_pub, ByteView adv_secret,
                       std::string_view client_type) {
  return fmt::format("https://{}/settings/linked_devices#{},{},{},{},{}", host,
                     std::string_view(reinterpret_cast<const char*>(ref.data()), ref.size()),
                     Base64Encode(noise_pub), Base64Encode(identity_pub), Base64Encode(adv_secret),
                     client_type);
}

// Unlike the two signature messages, the ordinary case has no prefix at all. For details d1 d2 the
// result is d1 d2, or 06 05 d1 d2 for a hosted account.
Bytes AdvHMACMessage(ByteView details, bool hosted_account) {
  return hosted_account ? Concat({kAdvHostedPrefix, details}) : Bytes(details.begin(), details.end());
}

// The prefix is always present here and hosting only changes its second byte. With two bytes of
// details the message is 2 + 2 + 32 = 36 bytes. Including the identity key ties the account's
// signature to this one companion.
Bytes AdvAccountSignatureMessage(ByteView details, const keys::KeyBytes& device_identity,
                                 bool hosted_device) {
  return Concat({hosted_device ? ByteView(kAdvHostedPrefix) : ByteView(kAdvAccountSignaturePrefix),
                 details, device_identity});
}

// Ends with the account's key, so our signature also commits to the account that signed us. Two
// bytes of details and a 32-byte account key give 2 + 2 + 32 + 32 = 68 bytes.
Bytes AdvDeviceSignatureMessage(ByteView details, const keys::KeyBytes& device_identity,
                                ByteView account_signature_key) {
  return Concat({kAdvDeviceSignaturePrefix, details, device_identity, account_signature_key});
}

// Never fails: an absent child or attribute leaves its field empty, and it is VerifyPairSuccess
// that refuses an unusable identity or JID. The warnings pointer may be null, in which case a
// props failure goes unreported.
PairRequest ParsePairSuccess(const Node& iq, std::vector<std::string>* warnings) {
  PairRequest request;
  request.id = iq.AttrGetter().OptionalString("id");
  const Node& success = iq.GetChildByTag("pair-success");
  // The bytes are copied undecoded, because the HMAC container inside them is opened only during
  // verification.
  if (const Bytes* identity = success.GetChildByTag("device-identity").ContentBytes()) {
    request.device_identity = *identity;
  }
  request.business_name = success.GetChildByTag("biz").AttrGetter().OptionalString("name");
  {
    auto device_ag = success.GetChildByTag("device").AttrGetter();
    request.jid = device_ag.OptionalJIDOrEmpty("jid");
    request.lid = device_ag.OptionalJIDOrEmpty("lid");
  }
  request.platform = success.GetChildByTag("platform").AttrGetter().OptionalString("name");
  // Absent props are normal and give no warning. Only a node that is present but has no byte
  // content, or bytes that do not parse, adds one, and pairing goes on with the default props
  // either way.
  if (auto [props_node, ok] = success.GetOptionalChildByTag("client-props"); ok) {
    WACompanionReg::ClientPairingProps props;
    const Bytes* raw = props_node.ContentBytes();
    // The null test has to come first, as the parse dereferences the pointer.
    if (raw == nullptr || !props.ParseFromArray(raw->data(), static_cast<int>(raw->size()))) {
      if (warnings) warnings->push_back("Failed to parse client pairing props: invalid protobuf");
    } else {
      request.props.is_chat_db_lid_migrated = props.ischatdblidmigrated();
      request.props.is_syncd_pure_lid_session = props.issyncdpurelidsession();
      request.props.is_syncd_snapshot_recovery_enabled = props.issyncdsnapshotrecoveryenabled();
      request.props.is_hs_thumbnail_sync_enabled = props.ishsthumbnailsyncenabled();
      const std::string& payload = props.subscriptionsyncpayload();
      request.props.subscription_sync_payload.assign(payload.begin(), payload.end());
    }
  }
  return request;
}

// Works on its arguments alone and does not suspend, so the secret and key pair cannot change
// halfway through the checks. The first failing check decides the refusal. The message is opened
// in three layers: the HMAC container, the signed identity inside its details, and the device
// identity inside that one's details.
PairVerdict VerifyPairSuccess(const PairRequest& r, ByteView adv_secret,
                              const keys::KeyPair& identity) {
  // A refusal leaves `verified` empty, and that is what the caller tests. The code and text are
  // meant for the server, the error for our own side.
  auto refuse = [](int code, std::string text, Error error) {
    return PairVerdict{std::nullopt, PairRefusal{code, std::move(text), std::move(error)}};
  };
  // The protobuf parse calls report only true or false, so a fixed cause stands in for the detail
  // they do not give.
  auto proto_error = [&](std::string message) {
    return refuse(500, "internal-error",
                  MakePairProtoError(std::move(message),
                                     Error::New("proto: cannot parse invalid wire-format data")));
  };

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  if (!container.ParseFromArray(r.device_identity.data(), static_cast<int>(r.device_identity.size()))) {
    return proto_error("failed to parse device identity container in pair success message");
  }
  // Keyed with the secret that was in the QR code: only the phone that
  // scanned it can make this.
  const std::string& details = container.details();
  // Taken from the outer container and used only for the HMAC prefix. The account signature below
  // chooses its prefix from the device type in the innermost message, so the two flags can differ.
  const bool hosted_account = container.accounttype() == WAAdv::HOSTED;
  // Computed over the details exactly as received. Parsing and serialising them again could change
  // the bytes and break the match, so the inner message is parsed only after this check.
  auto expected = signal::kdf::HmacSha256(adv_secret, AdvHMACMessage(AsBytes(details), hosted_account));
  const std::string& got = container.hmac();
  // The lengths are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides. It takes the same time wherever the first difference lies, so timing does not show how
  // much of the HMAC was right.
  if (got.size() != expected.size() || CRYPTO_memcmp(got.data(), expected.data(), expected.size()) != 0) {
    return refuse(401, "hmac-mismatch", kErrPairInvalidIdentityHMAC);
  }
  WAAdv::ADVSignedDeviceIdentity signed_identity;
  if (!signed_identity.ParseFromString(details)) {
    return proto_error("failed to parse signed device identity in pair success message");
  }
  WAAdv::ADVDeviceIdentity identity_details;
  if (!identity_details.ParseFromString(signed_identity.details())) {
    return proto_error("failed to parse device identity details in pair success message");
  }
  // The account's signature over this device's identity key.
  const std::string& account_key = signed_identity.accountsignaturekey();
  const std::string& account_sig = signed_identity.accountsignature();
  bool verified = false;
  keys::KeyBytes main_device_key{};
  // The key must be exactly 32 bytes to fit main_device_key, and the signature 64. Any other
  // length skips verification and ends as "signature-mismatch", the same as a wrong signature, not
  // as a parse error.
  if (account_key.size() == 32 && account_sig.size() == 64) {
    std::copy(account_key.begin(), account_key.end(), main_device_key.begin());
    Bytes message = AdvAccountSignatureMessage(AsBytes(signed_identity.details()), identity.pub,
                                               identity_details.devicetype() == WAAdv::HOSTED);
    verified = signal::ecc::VerifySignature(signal::ecc::DjbECPublicKey(main_device_key), message,
                                            AsBytes(account_sig));
  }
  if (!verified) return refuse(401, "signature-mismatch", kErrPairInvalidDeviceSignature);
  // Our own signature beside the account's.
  {
    // Signing waits until the account's signature has verified, so our identity key never signs
    // for an account that failed the check.
    Bytes message = AdvDeviceSignatureMessage(AsBytes(signed_identity.details()), identity.pub,
                                              AsBytes(account_key));
    signal::ecc::Signature sig =
        signal::ecc::CalculateSignature(signal::ecc::DjbECPrivateKey(identity.priv), message);
    // Set before both outputs are built, because the stored account and the serialised answer each
    // need the device signature.
    signed_identity.set_devicesignature(sig.data(), sig.size());
  }
  // An identity that verified but names no account device cannot be stored
  // (the device record is keyed by it).
  if (r.jid.server != kPhoneServer || r.jid.user.empty()) {
    return refuse(500, "internal-error", Error::New("missing device JID in pair success message"));
  }
  VerifiedPairing out;
  // Copies every part out of the message while the account key is still in it.
  out.account = store::SignedDeviceIdentity{
      .details = Bytes(signed_identity.details().begin(), signed_identity.details().end()),
      .account_signature_key = Bytes(account_key.begin(), account_key.end()),
      .account_signature = Bytes(account_sig.begin(), account_sig.end()),
      .device_signature = Bytes(signed_identity.devicesignature().begin(),
                                signed_identity.devicesignature().end()),
  };
  out.main_device_key = main_device_key;
  // Returned to the server as the key-index attribute of the confirmation.
  out.key_index = identity_details.keyindex();
  // Must stay below the copies above: account_key refers to this very field, and clearing it
  // earlier would store an empty key. The answer goes out without the key, while out.account keeps
  // it.
  signed_identity.clear_accountsignaturekey();
  std::string self_signed;
  if (!signed_identity.SerializeToString(&self_signed)) {
    return refuse(500, "internal-error",
                  MakePairProtoError("failed to marshal self-signed device identity",
                                     Error::New("proto: cannot marshal")));
  }
  out.self_signed.assign(self_signed.begin(), self_signed.end());
  // The refusal is left at its defaults and has no meaning when `verified` is set.
  return PairVerdict{std::move(out), {}};
}

namespace {

// Gives every JSON failure the same opening text, so a caller sees one kind of message whichever
// field was at fault.
Error OptionsError(Error cause) {
  return Errorf("failed to unmarshal <passkey_request_options> content: {}", cause);
}

// The content type a Go-like %T shows for a node's content.
std::string_view ContentTypeName(const binary::Content& c) {
  // The order must follow the alternatives of binary::Content, because the variant's index picks
  // the name. An index past the end is clamped to the last entry and does not read outside the
  // table.
  static constexpr std::string_view kNames[] = {"<nil>", "[]binary.Node", "[]uint8", "string", "types.JID"};
  return kNames[std::min<std::size_t>(c.index(), std::size(kNames) - 1)];
}

}  // namespace

// Strict about the top-level fields, where a wrong type fails the whole parse, and lenient inside
// a credential, where a wrong type just leaves that field empty. Unknown fields are ignored.
Result<events::WebAuthnPublicKey> ParsePasskeyOptionsJSON(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(json, ec);
  if (ec) return Unexpected(OptionsError(Error::New(ec.message())));
  // Points into `parsed`, as do the value pointers below, so `parsed` has to live until the
  // function returns.
  const boost::json::object* object = parsed.if_object();
  if (object == nullptr) return Unexpected(OptionsError(Error::New("not a JSON object")));
  events::WebAuthnPublicKey out;
  // Treats an absent field and an explicit null alike, as empty text. A number or an object under
  // the key is an error.
  auto text = [&](std::string_view key) -> Result<std::string> {
    const boost::json::value* v = object->if_contains(key);
    if (v == nullptr || v->is_null()) return std::string();
    if (!v->is_string()) return Unexpected(OptionsError(Errorf("\"{}\" is not a string", key)));
    return std::string(v->as_string());
  };
  Result<std::string> challenge = text("challenge");
  if (!challenge) return Unexpected(challenge.error());
  // WebAuthn JSON carries binary values in the URL form of Base64, unlike the standard form in the
  // QR code.
  Result<Bytes> decoded = Base64URLDecode(*challenge);
  if (!decoded) return Unexpected(OptionsError(Errorf("\"challenge\": {}", decoded.error())));
  out.challenge = std::move(*decoded);
  if (const boost::json::value* v = object->if_contains("timeout"); v != nullptr && !v->is_null()) {
    if (!v->is_number()) return Unexpected(OptionsError(Error::New("\"timeout\" is not a number")));
    // An integer is taken as it is, and a fraction is cut off towards zero: 1500.7 becomes 1500.
    out.timeout = v->is_int64() ? v->as_int64() : static_cast<std::int64_t>(v->to_number<double>());
  }
  Result<std::string> rp_id = text("rpId");
  if (!rp_id) return Unexpected(rp_id.error());
  out.rp_id = std::move(*rp_id);
  Result<std::string> verification = text("userVerification");
  if (!verification) return Unexpected(verification.error());
  out.user_verification = std::move(*verification);
  if (const boost::json::value* v = object->if_contains("allowCredentials"); v != nullptr && !v->is_null()) {
    const boost::json::array* list = v->if_array();
    if (list == nullptr) return Unexpected(OptionsError(Error::New("\"allowCredentials\" is not an array")));
    for (const boost::json::value& item : *list) {
      const boost::json::object* credential = item.if_object();
      // One entry that is not an object rejects the whole list.
      if (credential == nullptr) return Unexpected(OptionsError(Error::New("a credential is not an object")));
      events::WebAuthnPublicKey::Credential c;
      if (const auto* id = credential->if_contains("id"); id && id->is_string()) c.id = id->as_string();
      if (const auto* type = credential->if_contains("type"); type && type->is_string()) c.type = type->as_string();
      if (const auto* transports = credential->if_contains("transports"); transports && transports->is_array()) {
        for (const auto& t : transports->as_array()) {
          // Non-string transports are dropped one by one: ["usb", 5, "nfc"] gives usb and nfc.
          if (t.is_string()) c.transports.emplace_back(t.as_string());
        }
      }
      // Added even when the id or type was missing or had the wrong type, so either may be empty
      // in the result.
      out.allow_credentials.push_back(std::move(c));
    }
  }
  if (const boost::json::value* v = object->if_contains("extensions"); v != nullptr && !v->is_null()) {
    // Kept as JSON text and not interpreted, so whoever receives the options can read extensions
    // unknown to this parser.
    out.extensions = boost::json::serialize(*v);
  }
  return out;
}

// Separates three failures: no options child, a child whose content is not bytes, and bytes that
// are not valid options. `place` appears only in the first.
Result<events::WebAuthnPublicKey> ParsePasskeyOptions(const Node& node, std::string_view place) {
  auto [options, found] = node.GetOptionalChildByTag("passkey_request_options");
  if (!found) return Unexpected(binary::MakeElementMissingError("passkey_request_options", std::string(place)));
  const Bytes* content = options.ContentBytes();
  if (content == nullptr) {
    return Unexpected(Errorf("unexpected content type {} for <passkey_request_options> node",
                             ContentTypeName(options.content)));
  }
  // The view borrows the node's bytes. That is enough because the result owns copies of all it
  // keeps.
  return ParsePasskeyOptionsJSON(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
}

}  // namespace rw::client
