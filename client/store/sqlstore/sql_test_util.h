#ifndef RW_CLIENT_STORE_SQLSTORE_SQL_TEST_UTIL_H_
#define RW_CLIENT_STORE_SQLSTORE_SQL_TEST_UTIL_H_

#include <map>
#include <memory>
#include <set>
#include <string>

#include "client/store/sqlstore/db.h"

namespace rw::client::store::sqlstore::testing {

// A fresh directory under the system temp dir, removed with its content on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Opens `path` with foreign keys on, as the sidecar does (without fsync: tests
// do not survive power loss anyway).
std::shared_ptr<DB> OpenTestDB(const std::string& path);

// The sqlite3 shell's ".schema" dump of the file, normalised so that two
// schemas with the same tables compare equal: per object, the white space is
// collapsed and a table's column and constraint clauses are sorted (a column
// added by ALTER TABLE sits at another position than in a CREATE TABLE).
std::map<std::string, std::set<std::string>> NormalizedSchema(const std::string& path);

// Raw ".schema" output of the sqlite3 shell.
std::string SchemaDump(const std::string& path);

// Number of rows of `table` (whole table).
long long CountRows(DB& db, const std::string& table);

}  // namespace rw::client::store::sqlstore::testing

#endif  // RW_CLIENT_STORE_SQLSTORE_SQL_TEST_UTIL_H_
