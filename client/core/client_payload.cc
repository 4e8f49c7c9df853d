/*
 * Keeps one set of payload templates for the whole process and builds the registration and login
 * payloads from copies of them. The setters change the templates under a mutex, so a change shows
 * up in payloads built later and not in those already handed out. Registration adds the device's
 * keys, the version hash and the serialized device properties; login adds the account's number and
 * the device.
 */
#include "client/core/client_payload.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <mutex>

namespace rw::client {

namespace {

using WAWebProtobufsWa6::ClientPayload;
using WACompanionReg::DeviceProps;

// The mutex guards all the other members. version, version_hash and the app version inside payload
// describe the same version and must change together.
struct Templates {
  std::mutex mu;
  WAVersionContainer version = kDefaultWAVersion;
  Bytes version_hash = kDefaultWAVersion.Hash();
  ClientPayload payload;
  DeviceProps props;

  Templates() {
    auto* ua = payload.mutable_useragent();
    ua->set_platform(ClientPayload::UserAgent::WEB);
    ua->set_releasechannel(ClientPayload::UserAgent::RELEASE);
    SetAppVersion(ua->mutable_appversion(), version);
    ua->set_mcc("000");
    ua->set_mnc("000");
    ua->set_osversion("0.1");
    ua->set_osbuildnumber("0.1");
    ua->set_manufacturer("");
    ua->set_device("Desktop");
    ua->set_localelanguageiso6391("en");
    ua->set_localecountryiso31661alpha2("US");
    payload.mutable_webinfo()->set_websubplatform(ClientPayload::WebInfo::WEB_BROWSER);
    payload.set_connecttype(ClientPayload::WIFI_UNKNOWN);
    payload.set_connectreason(ClientPayload::USER_ACTIVATED);

    props.set_os("quillwork");
    props.mutable_version()->set_primary(0);
    props.mutable_version()->set_secondary(1);
    props.mutable_version()->set_tertiary(0);
    props.set_platformtype(DeviceProps::UNKNOWN);
    props.set_requirefullsync(false);
    auto* h = props.mutable_historysyncconfig();
    h->set_storagequotamb(10240);
    h->set_thumbnailsyncdayslimit(60);
    h->set_inlineinitialpayloadine2eemsg(true);
    h->set_supportcallloghistory(true);
    h->set_supportbotuseragentchathistory(true);
    h->set_supportcagreactionsandpolls(true);
    h->set_supportbizhostedmsg(true);
    h->set_supportrecentsyncchunkmessagecounttuning(true);
    h->set_supporthostedgroupmsg(true);
    h->set_supportfbidbotchathistory(true);
    h->set_supportmessageassociation(true);
    h->set_supportgrouphistory(true);
    h->set_supportmanushistory(true);
    h->set_supporthatchhistory(true);
    h->set_supportinlinecontacts(true);
  }

  static void SetAppVersion(ClientPayload::UserAgent::AppVersion* v, const WAVersionContainer& c) {
    // Clearing first drops fields the three setters below do not touch, so nothing from an earlier
    // value remains.
    v->Clear();
    v->set_primary(c.parts[0]);
    v->set_secondary(c.parts[1]);
    v->set_tertiary(c.parts[2]);
  }
};

// The static is built on the first call, and the language makes that initialization happen once
// even when several threads arrive together.
Templates& Shared() {
  static Templates t;
  return t;
}

// Writes the low `bytes` bytes of v, highest first. For v = 258 and bytes = 4 the shifts 24, 16, 8
// and 0 give 00 00 01 02; with bytes = 3 the top byte of v is dropped.
std::string BigEndian(std::uint32_t v, int bytes) {
  std::string out;
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  return out;
}

}  // namespace

std::string WAVersionContainer::String() const {
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

Bytes WAVersionContainer::Hash() const {
  std::string text = String();
  // An MD5 digest is 16 bytes, and EVP_Digest writes into the buffer without growing it, so it
  // needs its full size beforehand.
  Bytes out(16);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

WAVersionContainer GetWAVersion() {
  std::lock_guard lock(Shared().mu);
  return Shared().version;
}

void SetWAVersion(WAVersionContainer version) {
  // The zero version returns before the lock is taken, so version, hash and template all stay as
  // they were.
  if (version.IsZero()) return;
  Templates& t = Shared();
  std::lock_guard lock(t.mu);
  t.version = version;
  // Updated under the same lock as the version, so RegistrationPayload cannot pair a new app
  // version with an old hash.
  t.version_hash = version.Hash();
  Templates::SetAppVersion(t.payload.mutable_useragent()->mutable_appversion(), version);
}

void SetOSInfo(std::string name, std::array<std::uint32_t, 3> version) {
  Templates& t = Shared();
  std::lock_guard lock(t.mu);
  t.props.set_os(std::move(name));
  t.props.mutable_version()->set_primary(version[0]);
  t.props.mutable_version()->set_secondary(version[1]);
  t.props.mutable_version()->set_tertiary(version[2]);
  // The same text goes into both user agent fields, while the device properties take the three
  // numbers separately: {22, 4, 0} becomes "22.4.0" and 22, 4, 0.
  std::string text = fmt::format("{}.{}.{}", version[0], version[1], version[2]);
  t.payload.mutable_useragent()->set_osversion(text);
  t.payload.mutable_useragent()->set_osbuildnumber(text);
}

void SetDevicePlatformType(DevicePlatformType platform) {
  std::lock_guard lock(Shared().mu);
  Shared().props.set_platformtype(platform);
}

ClientPayload ClientPayloadTemplate() {
  std::lock_guard lock(Shared().mu);
  return Shared().payload;
}

DeviceProps DevicePropsTemplate() {
  std::lock_guard lock(Shared().mu);
  return Shared().props;
}

// Holds the lock throughout because the payload, the version hash and the device properties have
// to come from one state. It copies t.payload directly: ClientPayloadTemplate would lock the same
// non-recursive mutex again.
ClientPayload RegistrationPayload(const RegistrationKeys& keys) {
  Templates& t = Shared();
  std::lock_guard lock(t.mu);
  ClientPayload payload = t.payload;
  auto* data = payload.mutable_devicepairingdata();
  data->set_eregid(BigEndian(keys.registration_id, 4));
  data->set_ekeytype(std::string(1, '\x05'));
  data->set_eident(std::string(AsString(keys.identity_public)));
  // The signed prekey id travels as the low three bytes of its big-endian form.
  data->set_eskeyid(BigEndian(keys.signed_prekey_id, 3));
  data->set_eskeyval(std::string(AsString(keys.signed_prekey_public)));
  data->set_eskeysig(std::string(AsString(keys.signed_prekey_signature)));
  data->set_buildhash(std::string(AsString(t.version_hash)));
  // The properties travel as serialized bytes inside the pairing data, so the receiver parses them
  // as a message of their own.
  data->set_deviceprops(t.props.SerializeAsString());
  // Set explicitly although false, so that both fields are present in the message.
  payload.set_passive(false);
  payload.set_pull(false);
  return payload;
}

// Needs the lock only for the copy that ClientPayloadTemplate makes; the fields set here go into
// that copy and never reach the template.
ClientPayload LoginPayload(std::uint64_t user, std::uint32_t device) {
  ClientPayload payload = ClientPayloadTemplate();
  payload.set_username(user);
  payload.set_device(device);
  payload.set_passive(true);
  payload.set_pull(true);
  payload.set_liddbmigrated(true);
  payload.set_lc(1);
  return payload;
}

}  // namespace rw::client
