/*
 * Keeps companion devices as rows of the quillwork_device table and turns rows back into Device
 * objects. Upgrade has to succeed before the other queries can rely on the schema. NewDevice makes
 * fresh keys in memory only; the first successful PutDevice inserts the row and calls Initialize,
 * which gives the device its SQL stores. GetDevice and GetAllDevices both read through
 * LoadDevices, whose devices come back initialised. Initialised devices share the container's
 * database handle and its one LID map.
 */
#include "client/store/sqlstore/container.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <sqlite3.h>

#include "client/store/sqlstore/sql_store.h"
#include "client/store/sqlstore/upgrade.h"

namespace rw::client::store::sqlstore {

namespace {

using Uuid = std::array<std::uint8_t, 16>;

// 8-4-4-4-12 lower-case hex.
std::string UuidText(const Uuid& u) {
  // Sixteen bytes give 32 digits, cut at offsets 8, 12, 16 and 20. The bytes 00 to 0f become
  // 00010203-0405-0607-0809-0a0b0c0d0e0f: 36 characters, the length ParseUuid requires.
  std::string hex = HexEncode(u);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

Result<Uuid> ParseUuid(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex.push_back(c);
  }
  Result<Bytes> raw = HexDecode(hex);
  // The raw->size() test is reached only once !raw has been ruled out, so a failed decode is never
  // dereferenced.
  if (text.size() != 36 || !raw || raw->size() != 16) {
    return Unexpected(Error::New(fmt::format("invalid UUID {}", Quote(text))));
  }
  Uuid out;
  std::memcpy(out.data(), raw->data(), out.size());
  return out;
}

// Fills `out` from the kernel's random source. Keys cannot be made without it,
// so a failure ends the process.
void OSRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `done` until the span is full; an empty span makes no call.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "failed to read random bytes: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint32_t RandomRegistrationID() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>{}(gen);
}

template <std::size_t N>
Error CopyExact(ByteView from, std::array<std::uint8_t, N>& to) {
  if (from.size() != N) return kErrInvalidLength;
  std::memcpy(to.data(), from.data(), N);
  return {};
}

// The order matters: LoadDevices reads columns by position (jid is 0, companion_meta_nonce is 18)
// and PutDevice binds $1 to $19 in the same order, so a change has to be made in all three places.
// The account signature comes before its key, the reverse of SignedDeviceIdentity.
constexpr std::string_view kDeviceColumns =
    "jid, lid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, "
    "signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, "
    "adv_device_sig, platform, business_name, push_name, facebook_uuid, lid_migration_ts, "
    "companion_meta_nonce";

}  // namespace

Container::Container(std::shared_ptr<DB> db, std::shared_ptr<Logger> log)
    : db_(std::move(db)), log_(log ? std::move(log) : NoopLogger()) {
  lid_map_ = std::make_shared<CachedLIDMap>(db_, log_->Sub("LIDMap"));
}

std::shared_ptr<Container> Container::NewWithDB(std::shared_ptr<DB> db, std::string_view dialect,
                                                std::shared_ptr<Logger> log) {
  // An unknown dialect throws, whereas the database operations return an Error or Result. The
  // container must be owned by a shared_ptr, as NewDevice and Initialize call shared_from_this.
  if (dialect != "sqlite3" && dialect != "sqlite") {
    throw std::invalid_argument(fmt::format("unknown database dialect {}", Quote(dialect)));
  }
  return std::shared_ptr<Container>(new Container(std::move(db), std::move(log)));
}

Error Container::Upgrade(Ctx ctx) {
  {
    // SQLite keeps foreign-key enforcement per connection, so the setting is asked of the live
    // database. The enclosing block ends the statement's lifetime before the upgrades run.
    Result<Stmt> stmt = db_->Query("PRAGMA foreign_keys");
    if (!stmt) return Errorf("failed to check if foreign keys are enabled: {}", stmt.error());
    Result<bool> row = stmt->Step();
    if (!row) return Errorf("failed to check if foreign keys are enabled: {}", row.error());
    if (!*row || stmt->Int64(0) == 0) return kErrForeignKeysDisabled;
  }
  return StoreUpgrades().Upgrade(ctx, *db_, kVersionTable, *log_);
}

std::shared_ptr<Device> Container::NewDevice() {
  auto device = std::make_shared<Device>();
  device->log = log_;
  device->noise_key = keys::NewKeyPair();
  device->identity_key = keys::NewKeyPair();
  device->registration_id = RandomRegistrationID();
  device->adv_secret_key.resize(32);
  OSRandom(device->adv_secret_key);
  // Made from identity_key, so that key has to exist first; the signed prekey gets ID 1.
  device->signed_pre_key = device->identity_key.CreateSignedPreKey(1);
  device->container = shared_from_this();
  return device;
}

// Requires device.id to be set, since it is dereferenced to key the SQLStore. The LID map is
// assigned apart from SetStores because it belongs to the container and not to one device.
void Container::Initialize(Device& device) {
  device.SetStores(std::make_shared<SQLStore>(db_, device.id->String(), log_));
  device.lids = lid_map_;
  device.container = shared_from_this();
  device.initialized = true;
}

// `where` is pasted straight after the table name, so it must be empty or start with a space, and
// must be fixed SQL; the value goes in as the bound `jid`. One bad row fails the whole call, and
// devices already read are dropped with it.
Result<std::vector<std::shared_ptr<Device>>> Container::LoadDevices(std::string_view where,
                                                                    const std::string* jid) {
  std::vector<std::shared_ptr<Device>> out;
  std::string sql = fmt::format("SELECT {} FROM quillwork_device{}", kDeviceColumns, where);
  Result<Stmt> stmt = jid ? db_->Query(sql, *jid) : db_->Query(sql);
  if (!stmt) return Unexpected(stmt.error());
  while (true) {
    Result<bool> row = stmt->Step();
    if (!row) return Unexpected(row.error());
    if (!*row) break;
    Stmt& s = *stmt;
    auto device = std::make_shared<Device>();
    device->log = log_;
    // Anything but the expected column types is a damaged row, not a device.
    Result<JID> id = ParseJID(s.Text(0));
    if (s.Type(0) != SQLITE_TEXT || !id || id->IsEmpty()) {
      return Unexpected(Errorf("failed to scan session: invalid device JID {}", Quote(s.Text(0))));
    }
    device->id = *id;
    if (!s.IsNull(1)) {
      Result<JID> lid = ParseJID(s.Text(1));
      if (!lid) return Unexpected(Errorf("failed to scan session: {}", lid.error()));
      device->lid = *lid;
    }
    // SQLite integers are signed 64-bit, so the range is checked before narrowing: 4294967295 is
    // accepted, 4294967296 and -1 are refused.
    if (s.Type(2) != SQLITE_INTEGER || s.Int64(2) < 0 || s.Int64(2) > 0xffffffffLL) {
      return Unexpected(Errorf("failed to scan session: invalid registration ID {}", Quote(s.Text(2))));
    }
    device->registration_id = static_cast<std::uint32_t>(s.Int64(2));
    keys::KeyBytes noise{}, identity{}, spk{};
    keys::Signature spk_sig{};
    if (Error err = CopyExact(s.Blob(3), noise)) return Unexpected(err);
    if (Error err = CopyExact(s.Blob(4), identity)) return Unexpected(err);
    if (Error err = CopyExact(s.Blob(5), spk)) return Unexpected(err);
    if (Error err = CopyExact(s.Blob(7), spk_sig)) return Unexpected(err);
    if (s.Type(6) != SQLITE_INTEGER || s.Int64(6) < 0 || s.Int64(6) > 0xffffffffLL) {
      return Unexpected(Errorf("failed to scan session: invalid signed prekey ID {}", Quote(s.Text(6))));
    }
    device->noise_key = keys::NewKeyPairFromPrivateKey(noise);
    device->identity_key = keys::NewKeyPairFromPrivateKey(identity);
    device->signed_pre_key = keys::PreKey(keys::NewKeyPairFromPrivateKey(spk),
                                          static_cast<std::uint32_t>(s.Int64(6)), spk_sig);
    SecureWipe(noise.data(), noise.size());
    SecureWipe(identity.data(), identity.size());
    SecureWipe(spk.data(), spk.size());
    ByteView adv_key = s.Blob(8);
    device->adv_secret_key.assign(adv_key.begin(), adv_key.end());
    SignedDeviceIdentity account;
    // These views refer to the current row, so their bytes are copied into `account` before the
    // next Step.
    ByteView details = s.Blob(9), account_sig = s.Blob(10), account_sig_key = s.Blob(11),
             device_sig = s.Blob(12);
    if (account_sig.size() != 64 || account_sig_key.size() != 32 || device_sig.size() != 64) {
      return Unexpected(kErrInvalidLength);
    }
    account.details.assign(details.begin(), details.end());
    account.account_signature.assign(account_sig.begin(), account_sig.end());
    account.account_signature_key.assign(account_sig_key.begin(), account_sig_key.end());
    account.device_signature.assign(device_sig.begin(), device_sig.end());
    device->account = std::move(account);
    device->platform = s.Text(13);
    device->business_name = s.Text(14);
    device->push_name = s.Text(15);
    if (!s.IsNull(16)) {
      Result<Uuid> uuid = ParseUuid(s.Text(16));
      if (!uuid) return Unexpected(Errorf("failed to scan session: {}", uuid.error()));
      device->facebook_uuid = *uuid;
    }
    device->lid_migration_timestamp = s.Int64(17);
    device->companion_meta_nonce = s.Text(18);
    Initialize(*device);
    out.push_back(std::move(device));
  }
  return out;
}

Result<std::shared_ptr<Device>> Container::GetDevice(Ctx, const JID& jid) {
  std::string text = jid.String();
  RW_TRY(auto devices, LoadDevices(" WHERE jid=$1", &text), "load device");
  // No matching row is a success with a null pointer, so callers must check for it. ON CONFLICT
  // (jid) in PutDevice needs jid to be unique, so at most one device is found.
  if (devices.empty()) return std::shared_ptr<Device>();
  return std::move(devices.front());
}

Result<std::vector<std::shared_ptr<Device>>> Container::GetAllDevices(Ctx) {
  return LoadDevices("", nullptr);
}

Error Container::PutDevice(Ctx, Device& device) {
  if (!device.id) return kErrDeviceJIDUnknown;
  const SignedDeviceIdentity account = device.account.value_or(SignedDeviceIdentity{});
  const std::string jid = device.id->String();
  // An empty LID or unset UUID is written as NULL; LoadDevices skips NULL for both, leaving the
  // defaults in place.
  std::optional<std::string> lid;
  if (!device.lid.IsEmpty()) lid = device.lid.String();
  std::optional<std::string> uuid;
  if (device.facebook_uuid != Uuid{}) uuid = UuidText(device.facebook_uuid);
  const keys::Signature sig = device.signed_pre_key.signature.value_or(keys::Signature{});
  // Saving an existing jid updates just the columns named after DO UPDATE. The keys, registration
  // ID, signed identity and facebook_uuid keep the values of the first insert, so changing them on
  // a Device and saving again does not change the row.
  Error err = db_->Exec(
      fmt::format("INSERT INTO quillwork_device ({}) VALUES "
                  "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19) "
                  "ON CONFLICT (jid) DO UPDATE SET lid=excluded.lid, platform=excluded.platform, "
                  "business_name=excluded.business_name, push_name=excluded.push_name, "
                  "lid_migration_ts=excluded.lid_migration_ts, "
                  "companion_meta_nonce=excluded.companion_meta_nonce",
                  kDeviceColumns),
      jid, lid, device.registration_id, ByteView(device.noise_key.priv),
      ByteView(device.identity_key.priv), ByteView(device.signed_pre_key.priv),
      device.signed_pre_key.key_id, ByteView(sig), device.adv_secret_key, account.details,
      account.account_signature, account.account_signature_key, account.device_signature,
      device.platform, device.business_name, device.push_name, uuid,
      device.lid_migration_timestamp, device.companion_meta_nonce);
  if (err) return err;
  // Only a stored device gets its store handles: a failed first save must
  // leave it uninitialised, so that the next save inserts it again.
  if (!device.initialized) Initialize(device);
  return {};
}

Error Container::DeleteDevice(Ctx, Device& device) {
  if (!device.id) return kErrDeviceJIDUnknown;
  return db_->Exec("DELETE FROM quillwork_device WHERE jid=$1", device.id->String());
}

// The DB is shared with the LID map and the stores of initialised devices, so closing it ends
// their access too.
void Container::Close() { db_->Close(); }

}  // namespace rw::client::store::sqlstore
