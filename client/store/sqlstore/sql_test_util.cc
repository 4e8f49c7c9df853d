/*
 * Gives database tests throwaway directories, opened databases, row counts and schemas that can be
 * compared. Apart from directory removal, failures are thrown as std::runtime_error, so a broken
 * setup stops the test at once. NormalizedSchema builds on SchemaDump, which runs the sqlite3
 * shell as a separate process and so reads the database file, not an open DB handle.
 */
#include "client/store/sqlstore/sql_test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace rw::client::store::sqlstore::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rw-store-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer, and tmpl holds the real
  // path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload does not throw on a failed removal; an exception leaving a destructor
  // would end the program.
  std::filesystem::remove_all(path_, ec);
}

std::shared_ptr<DB> OpenTestDB(const std::string& path) {
  auto db = DB::Open(path);
  if (!db) throw std::runtime_error("open test database: " + db.error().Text());
  if (Error err = (*db)->ExecScript("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF")) {
    throw std::runtime_error("enable foreign keys: " + err.Text());
  }
  return *db;
}

std::string SchemaDump(const std::string& path) {
  std::string cmd = "sqlite3 '" + path + "' .schema";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen sqlite3");
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int status = pclose(pipe);
  // popen succeeds once the shell starts, so a missing sqlite3 binary shows up here, as a non-zero
  // status.
  if (status != 0) throw std::runtime_error("sqlite3 .schema failed");
  return out;
}

namespace {

// A run of white space becomes one pending blank, written only if a later character needs it: "a (
// b , c ) " becomes "a (b, c)".
std::string CollapseSpace(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty() && out.back() != '(' && c != ')' && c != ',') out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Splits at commas outside parentheses.
std::vector<std::string> SplitTopLevel(const std::string& s) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(CollapseSpace(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (!cur.empty()) out.push_back(CollapseSpace(cur));
  return out;
}

}  // namespace

std::map<std::string, std::set<std::string>> NormalizedSchema(const std::string& path) {
  std::string dump = SchemaDump(path);
  std::map<std::string, std::set<std::string>> out;
  std::size_t pos = 0;
  while (pos < dump.size()) {
    std::size_t end = dump.find(";\n", pos);
    if (end == std::string::npos) end = dump.size();
    std::string statement = dump.substr(pos, end - pos);
    pos = end + 2;
    std::string flat = CollapseSpace(statement);
    if (flat.empty()) continue;
    std::size_t open = statement.find('(');
    // "CREATE TABLE t (a INT, b TEXT)" gives the key "CREATE TABLE t" with the set {"a INT", "b
    // TEXT"}. Other objects, such as an index, are keyed by their whole collapsed text with an
    // empty set.
    if (flat.rfind("CREATE TABLE", 0) == 0 && open != std::string::npos) {
      std::string name = CollapseSpace(statement.substr(0, open));
      std::size_t close = statement.rfind(')');
      std::vector<std::string> items = SplitTopLevel(statement.substr(open + 1, close - open - 1));
      out[name] = std::set<std::string>(items.begin(), items.end());
    } else {
      out[flat] = {};
    }
  }
  return out;
}

long long CountRows(DB& db, const std::string& table) {
  auto stmt = db.Query("SELECT count(*) FROM " + table);
  if (!stmt) throw std::runtime_error(stmt.error().Text());
  auto row = stmt->Step();
  if (!row || !*row) throw std::runtime_error("count rows");
  return stmt->Int64(0);
}

}  // namespace rw::client::store::sqlstore::testing
