// One-time prekeys of one device.

#include <cstring>

#include "client/store/sqlstore/sql_store.h"

namespace rw::client::store::sqlstore {

namespace {

keys::PreKey NewPreKey(std::uint32_t id) { return keys::PreKey(keys::NewKeyPair(), id); }

// Only the private half is stored in the table, so a loaded key gets its public half by deriving
// it again from these 32 bytes.
keys::PreKey PreKeyFromPrivate(std::uint32_t id, const Key32& priv) {
  return keys::PreKey(keys::NewKeyPairFromPrivateKey(priv), id);
}

const Key32& PrivateKeyOf(const keys::PreKey& key) { return key.priv; }

}  // namespace

// MAX over no rows still yields one row holding NULL, so a device without prekeys starts at 1.
// With ids 1 to 60 stored the result is 61.
Result<std::uint32_t> SQLStore::NextPreKeyID() {
  Result<Stmt> stmt = db_->Query("SELECT MAX(key_id) FROM quillwork_pre_keys WHERE jid=$1", jid_);
  if (!stmt) return Unexpected(Errorf("failed to query next prekey ID: {}", stmt.error()));
  Result<bool> row = stmt->Step();
  if (!row) return Unexpected(Errorf("failed to query next prekey ID: {}", row.error()));
  if (!*row || stmt->IsNull(0)) return 1u;
  return static_cast<std::uint32_t>(stmt->Int64(0)) + 1;
}

// If the insert fails, the pair carries both the error and a filled-in key that is not in the
// table. Callers must check the error before using the key.
std::pair<keys::PreKey, Error> SQLStore::GenOnePreKey(Ctx) {
  Result<std::uint32_t> id = NextPreKeyID();
  if (!id) return {keys::PreKey{}, id.error()};
  keys::PreKey key = NewPreKey(*id);
  // The caller hands this key to the server itself, hence uploaded = true.
  Error err = db_->Exec("INSERT INTO quillwork_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4)",
                        jid_, key.key_id, ByteView(PrivateKeyOf(key)), true);
  return {std::move(key), err};
}

// Returns at most count keys, lowest ids first, and does not generate more to make up a shortfall:
// with 30 pending and count 40 it returns 30.
Result<std::vector<keys::PreKey>> SQLStore::UnuploadedPreKeys(Ctx, std::uint32_t count) {
  std::vector<keys::PreKey> out;
  Result<Stmt> stmt = db_->Query(
      "SELECT key_id, key FROM quillwork_pre_keys WHERE jid=$1 AND uploaded=false "
      "ORDER BY key_id LIMIT $2",
      jid_, static_cast<std::int64_t>(count));
  if (!stmt) return Unexpected(Errorf("failed to query existing prekeys: {}", stmt.error()));
  while (true) {
    Result<bool> row = stmt->Step();
    if (!row) return Unexpected(Errorf("failed to query existing prekeys: {}", row.error()));
    if (!*row) break;
    ByteView priv = stmt->Blob(1);
    // The copy below takes 32 bytes whatever the blob holds, so a shorter one must be refused
    // first or memcpy would read past its end. One bad row fails the whole call.
    if (priv.size() != 32) {
      return Unexpected(Errorf("failed to query existing prekeys: {}", kErrInvalidLength));
    }
    Key32 key{};
    std::memcpy(key.data(), priv.data(), key.size());
    out.push_back(PreKeyFromPrivate(static_cast<std::uint32_t>(stmt->Int64(0)), key));
  }
  return out;
}

// Ids are consecutive and follow the order of pairs: if the highest stored id is 30, pairs[0] gets
// 31 and pairs[29] gets 60. An empty span returns before the context or the database is touched.
Result<std::vector<keys::PreKey>> SQLStore::StoreNewPreKeys(Ctx ctx, std::span<const keys::KeyPair> pairs) {
  std::vector<keys::PreKey> out;
  if (pairs.empty()) return out;
  if (Error err = ctx.Err()) return Unexpected(err);
  Result<std::uint32_t> next = NextPreKeyID();
  if (!next) return Unexpected(next.error());
  out.reserve(pairs.size());
  // One transaction for the whole batch: a first upload writes 812 rows, and
  // a commit per row would cost more than generating the keys.
  Error err = db_->Transaction([&]() -> Error {
    std::uint32_t id = *next;
    for (const keys::KeyPair& pair : pairs) {
      keys::PreKey key(pair, id++);
      if (Error e = db_->Exec(
              "INSERT INTO quillwork_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4)",
              jid_, key.key_id, ByteView(PrivateKeyOf(key)), false)) {
        // Leaving the lambda with an error makes the whole call fail, so keys already placed in
        // out are not handed to the caller.
        return Errorf("failed to store prekey: {}", e);
      }
      out.push_back(std::move(key));
    }
    return {};
  });
  if (err) return Unexpected(err);
  return out;
}

// An id without a row is a success holding an empty optional. Errors are kept for failed queries
// and for a stored key of the wrong length.
Result<std::optional<keys::PreKey>> SQLStore::GetPreKey(Ctx, std::uint32_t id) {
  RW_TRY(Stmt stmt,
         db_->Query("SELECT key_id, key FROM quillwork_pre_keys WHERE jid=$1 AND key_id=$2", jid_, id),
         "query prekey");
  Result<bool> row = stmt.Step();
  if (!row) return Unexpected(row.error());
  if (!*row) return std::optional<keys::PreKey>();
  ByteView priv = stmt.Blob(1);
  if (priv.size() != 32) return Unexpected(kErrInvalidLength);
  Key32 key{};
  std::memcpy(key.data(), priv.data(), key.size());
  return std::optional<keys::PreKey>(PreKeyFromPrivate(static_cast<std::uint32_t>(stmt.Int64(0)), key));
}

Error SQLStore::RemovePreKey(Ctx, std::uint32_t id) {
  return db_->Exec("DELETE FROM quillwork_pre_keys WHERE jid=$1 AND key_id=$2", jid_, id);
}

// The bound is inclusive and covers lower ids too. This fits UnuploadedPreKeys, which hands out
// the lowest pending ids first: after a batch of 1 to 30, passing 30 marks that batch and leaves
// 31 onwards pending.
Error SQLStore::MarkPreKeysAsUploaded(Ctx, std::uint32_t up_to_id) {
  return db_->Exec("UPDATE quillwork_pre_keys SET uploaded=true WHERE jid=$1 AND key_id<=$2", jid_,
                   up_to_id);
}

// Counts rows still present, so a key deleted by RemovePreKey no longer counts, while one from
// GenOnePreKey counts at once.
Result<int> SQLStore::UploadedPreKeyCount(Ctx) {
  RW_TRY(Stmt stmt,
         db_->Query("SELECT COUNT(*) FROM quillwork_pre_keys WHERE jid=$1 AND uploaded=true", jid_),
         "query prekey count");
  Result<bool> row = stmt.Step();
  if (!row) return Unexpected(row.error());
  return *row ? static_cast<int>(stmt.Int64(0)) : 0;
}

}  // namespace rw::client::store::sqlstore
