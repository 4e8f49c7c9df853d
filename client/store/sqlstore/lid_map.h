#ifndef RW_CLIENT_STORE_SQLSTORE_LID_MAP_H_
#define RW_CLIENT_STORE_SQLSTORE_LID_MAP_H_

#include <memory>
#include <string>
#include <unordered_map>

#include "client/store/sqlstore/db.h"
#include "client/store/store.h"
#include "common/log.h"

namespace rw::client::store::sqlstore {

// Most entries each direction of the LID map's cache holds.
inline constexpr std::size_t kLIDCacheSize = 65536;

// The LID <-> phone-number map of one database (table quillwork_lid_map, user
// parts only), shared by every device of the container, with a cache in each
// direction in front of it. An empty cached value records that the database
// has no counterpart (used by the single look-ups only).
//
// Used on the thread that owns the DB, like every store of the container: the
// caches need no lock, and a fill or a write runs to completion before anything
// else can look.
class CachedLIDMap final : public LIDStore {
 public:
  CachedLIDMap(std::shared_ptr<DB> db, std::shared_ptr<Logger> log);

  // Fails, naming the JID, for a JID not on the phone server. The LID keeps `pn`'s device; the empty JID when unknown.
  Result<JID> GetLIDForPN(Ctx ctx, const JID& pn) override;
  // The reverse; fails for a JID not on the LID server.
  Result<JID> GetPNForLID(Ctx ctx, const JID& lid) override;
  // One query for every phone JID whose LID is not cached; other JIDs and
  // unknown users get no entry.
  Result<std::unordered_map<JID, JID>> GetManyLIDsForPNs(Ctx ctx, std::span<const JID> pns) override;
  // Fails, naming both JIDs, when they are not a LID and a phone number.
  Error PutLIDMapping(Ctx ctx, const JID& lid, const JID& pn) override;
  // Invalid and already-known pairs are skipped; the rest are stored in order in
  // one transaction.
  Error PutManyLIDMappings(Ctx ctx, std::span<const LIDMapping> mappings) override;

 private:
  void RecordPair(const std::string& lid, const std::string& pn);
  Error StorePair(const std::string& lid, const std::string& pn);
  void CachePut(std::unordered_map<std::string, std::string>& cache,
                std::unordered_map<std::string, std::string>& reverse, const std::string& key,
                const std::string& value);

  const std::shared_ptr<DB> db_;
  const std::shared_ptr<Logger> log_;
  std::unordered_map<std::string, std::string> pn_to_lid_;
  std::unordered_map<std::string, std::string> lid_to_pn_;
};

}  // namespace rw::client::store::sqlstore

#endif  // RW_CLIENT_STORE_SQLSTORE_LID_MAP_H_
