/*
 * Brings a SQLite database to the newest known schema by running numbered SQL files in order.
 * FromFiles turns each file's header line into a step with a start, a target and a compatibility
 * version. Upgrade reads the stored version pair, refuses a database that needs newer code, then
 * repeatedly runs the step that starts at the current version. A step's statements run in one
 * transaction together with the new version row, so a later call continues after the last finished
 * step.
 */
#include "client/store/sqlstore/upgrade.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <sqlite3.h>

namespace rw::client::store::sqlstore {

namespace {

struct Header {
  std::optional<int> from;
  int to = 0;
  std::optional<int> compat;
  std::string description;
};

// Reads "v<digits>" at the front of `s`, consuming it.
std::optional<int> TakeVersion(std::string_view& s) {
  if (s.empty() || s.front() != 'v') return std::nullopt;
  int value = 0;
  auto [ptr, ec] = std::from_chars(s.data() + 1, s.data() + s.size(), value);
  if (ec != std::errc() || ptr == s.data() + 1) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(ptr - s.data()));
  return value;
}

// Leaves s untouched when the prefix is absent, which lets ParseHeader test for an optional part
// and carry on.
bool TakePrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The first line of every upgrade file, which reads as the pattern
// ^-- (?:v(\d+) -> )?v(\d+)(?: \(compatible with v(\d+)\+\))?: (.+)$
std::optional<Header> ParseHeader(std::string_view line) {
  Header h;
  if (!TakePrefix(line, "-- ")) return std::nullopt;
  std::optional<int> first = TakeVersion(line);
  if (!first) return std::nullopt;
  // Only the arrow shows that the first number was the start: "-- v2 -> v5: x" gives from 2 and to
  // 5, while "-- v5: x" sets only to.
  if (TakePrefix(line, " -> ")) {
    h.from = first;
    std::optional<int> to = TakeVersion(line);
    if (!to) return std::nullopt;
    h.to = *to;
  } else {
    h.to = *first;
  }
  if (TakePrefix(line, " (compatible with ")) {
    h.compat = TakeVersion(line);
    if (!h.compat || !TakePrefix(line, "+)")) return std::nullopt;
  }
  if (!TakePrefix(line, ": ") || line.empty() || line.find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  h.description = std::string(line);
  return h;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A semicolon counts as blank too, so empty statements and trailing comments are dropped by the
// splitter.
bool IsBlank(std::string_view statement) {
  // Only white space and comments left: nothing to run.
  std::size_t i = 0;
  while (i < statement.size()) {
    char c = statement[i];
    if (c == '-' && i + 1 < statement.size() && statement[i + 1] == '-') {
      std::size_t end = statement.find('\n', i);
      if (end == std::string_view::npos) return true;
      i = end + 1;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';') {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Copies text into current until a semicolon outside quotes and comments ends the statement. That
// semicolon and the comments passed on the way stay in the text.
std::vector<std::string> SplitUpgradeStatements(std::string_view sql) {
  std::vector<std::string> out;
  std::string current;
  bool skip = false;
  bool line_start = true;
  std::size_t i = 0;
  auto finish = [&] {
    if (!skip && !IsBlank(current)) out.push_back(current);
    current.clear();
    skip = false;
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (line_start) {
      std::size_t end = sql.find('\n', i);
      std::string_view line = sql.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      // The marker drops just the statement it belongs to, since finish clears the flag at the
      // next semicolon. A newline inside quotes does not set line_start, so the same words within
      // a string literal have no effect.
      if (Trim(line) == "-- only: postgres") skip = true;
    }
    line_start = false;
    if (c == '\'' || c == '"') {
      // A doubled quote needs no special case: 'it''s' is read as two adjacent literals, and both
      // are copied whole.
      std::size_t end = sql.find(c, i + 1);
      if (end == std::string_view::npos) end = sql.size() - 1;
      current.append(sql.substr(i, end - i + 1));
      i = end + 1;
      continue;
    }
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      std::size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size();
      current.append(sql.substr(i, end - i));
      // Stops on the newline, not past it, so that the code below copies it and sets line_start
      // for the next line.
      i = end;
      continue;
    }
    current.push_back(c);
    ++i;
    if (c == '\n') line_start = true;
    if (c == ';') finish();
  }
  finish();
  return out;
}

UpgradeTable UpgradeTable::FromFiles(
    const std::vector<std::pair<std::string, std::string>>& files) {
  UpgradeTable table;
  for (const auto& [name, text] : files) {
    std::optional<Header> header = ParseHeader(std::string_view(text).substr(0, text.find('\n')));
    if (!header) {
      throw std::logic_error(fmt::format("upgrade file {} has no valid header line", name));
    }
    UpgradeStep step;
    step.file_name = name;
    step.to = header->to;
    // Without an explicit start a file covers one version: "-- v4: x" gives from 3, to 4 and
    // compat 4.
    step.from = header->from.value_or(step.to - 1);
    step.compat = header->compat.value_or(step.to);
    step.description = std::move(header->description);
    step.sql = text;
    table.latest_ = std::max(table.latest_, step.to);
    table.steps_.push_back(std::move(step));
  }
  std::sort(table.steps_.begin(), table.steps_.end(),
            [](const UpgradeStep& a, const UpgradeStep& b) { return a.from < b.from; });
  return table;
}

Result<std::pair<int, int>> ReadSchemaVersion(DB& db, std::string_view version_table) {
  bool exists = false;
  bool has_compat = false;
  {
    RW_TRY(Stmt stmt, db.Query("SELECT name FROM pragma_table_info($1)", version_table),
           "read version table columns");
    while (true) {
      RW_TRY(bool row, stmt.Step(), "read version table columns");
      if (!row) break;
      exists = true;
      if (stmt.Text(0) == "compat") has_compat = true;
    }
  }
  if (!exists) {
    if (Error err = db.ExecScript(
            fmt::format("CREATE TABLE {} (version INTEGER, compat INTEGER)", version_table))) {
      return Unexpected(err);
    }
  } else if (!has_compat) {
    if (Error err = db.ExecScript(
            fmt::format("ALTER TABLE {} ADD COLUMN compat INTEGER", version_table))) {
      return Unexpected(err);
    }
  }
  RW_TRY(Stmt stmt, db.Query(fmt::format("SELECT version, compat FROM {} LIMIT 1", version_table)),
         "read schema version");
  RW_TRY(bool row, stmt.Step(), "read schema version");
  if (!row) return std::pair<int, int>{0, 0};
  // An SQLite column declared INTEGER can still hold other types, so they are checked before the
  // values are read. A NULL version is rejected, while a NULL compat is accepted.
  if (stmt.Type(0) != SQLITE_INTEGER || (!stmt.IsNull(1) && stmt.Type(1) != SQLITE_INTEGER)) {
    return Unexpected(Error::New(fmt::format("version table {} holds a non-integer value", version_table)));
  }
  int version = static_cast<int>(stmt.Int64(0));
  // Rows written before the compat column existed mean "needs this version".
  int compat = stmt.IsNull(1) ? version : static_cast<int>(stmt.Int64(1));
  return std::pair<int, int>{version, compat};
}

Error UpgradeTable::Upgrade(Ctx ctx, DB& db, std::string_view version_table, Logger& log) const {
  Result<std::pair<int, int>> current = ReadSchemaVersion(db, version_table);
  if (!current) return current.error();
  int version = current->first;
  const int compat = current->second;
  // compat decides here, not version: with latest_ at 6, a database at v7 with compat 5 is
  // accepted and left as it is, while compat 7 is refused.
  if (compat > latest_) {
    return Errorf("{}: currently on v{} (compatible down to v{}), latest known: v{}",
                  kErrUnsupportedDatabaseVersion, version, compat, latest_);
  }
  while (version < latest_) {
    if (Error err = ctx.Err()) return err;
    auto it = std::find_if(steps_.begin(), steps_.end(),
                           [&](const UpgradeStep& s) { return s.from == version; });
    if (it == steps_.end()) {
      // No file starts here: the schema did not change at this version.
      ++version;
      continue;
    }
    const UpgradeStep& step = *it;
    log.Infof("Upgrading database from v{} to v{}: {}", step.from, step.to, step.description);
    Error err = db.Transaction([&]() -> Error {
      for (const std::string& statement : SplitUpgradeStatements(step.sql)) {
        if (Error e = db.ExecScript(statement)) return e;
      }
      // Replacing the row inside the step's transaction ties the stored version to the schema
      // change, and leaves the single row that ReadSchemaVersion expects.
      if (Error e = db.Exec(fmt::format("DELETE FROM {}", version_table))) return e;
      return db.Exec(fmt::format("INSERT INTO {} (version, compat) VALUES ($1, $2)", version_table),
                     step.to, step.compat);
    });
    if (err) return Errorf("failed to run upgrade v{}->v{}: {}", step.from, step.to, err);
    version = step.to;
  }
  return {};
}

}  // namespace rw::client::store::sqlstore

