#ifndef RW_CLIENT_STORE_SQLSTORE_UPGRADE_H_
#define RW_CLIENT_STORE_SQLSTORE_UPGRADE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/store/sqlstore/db.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/log.h"
#include "common/result.h"

namespace rw::client::store::sqlstore {

inline const Error kErrUnsupportedDatabaseVersion = Error::New("unsupported database schema version");

// One schema upgrade: the SQL of one embedded upgrade file, run from version
// `from` to `to`. After it the database can be used by code of version `compat`
// or newer.
struct UpgradeStep {
  std::string file_name;
  int from = 0;
  int to = 0;
  int compat = 0;
  std::string description;
  std::string sql;  // whole file, header line included
};

// An ordered set of upgrade steps plus the version table that records where a
// database stands. A database holds one row (version, compat) in that table.
class UpgradeTable {
 public:
  // Parses embedded files (name, text). A file whose first line is not a valid
  // header is a programming fault and throws std::logic_error.
  static UpgradeTable FromFiles(const std::vector<std::pair<std::string, std::string>>& files);

  // The version the steps lead to.
  int LatestVersion() const { return latest_; }
  const std::vector<UpgradeStep>& Steps() const { return steps_; }

  // Brings `db` to LatestVersion(), recording each step in `version_table`.
  // Fails with kErrUnsupportedDatabaseVersion (wrapped, with the versions) when the
  // database needs newer code; a failing step fails with
  // "failed to run upgrade v%d->v%d: ..." and leaves the earlier steps applied.
  Error Upgrade(Ctx ctx, DB& db, std::string_view version_table, Logger& log) const;

 private:
  std::vector<UpgradeStep> steps_;  // sorted by `from`
  int latest_ = 0;
};

// Reads (version, compat) from `version_table`, creating the table when missing.
// A database without a row is at version 0.
Result<std::pair<int, int>> ReadSchemaVersion(DB& db, std::string_view version_table);

// The statements of an upgrade file that SQLite runs: statements preceded by a
// "-- only: postgres" line are dropped.
std::vector<std::string> SplitUpgradeStatements(std::string_view sql);

// The client store's own upgrades (the files in upgrades/), latest version 18.
const UpgradeTable& StoreUpgrades();

inline constexpr std::string_view kVersionTable = "quillwork_version";

}  // namespace rw::client::store::sqlstore

#endif  // RW_CLIENT_STORE_SQLSTORE_UPGRADE_H_
