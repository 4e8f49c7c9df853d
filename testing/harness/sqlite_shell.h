#ifndef RW_TESTING_HARNESS_SQLITE_SHELL_H_
#define RW_TESTING_HARNESS_SQLITE_SHELL_H_

#include <string>

namespace rw::testing {

// Runs the `sqlite3` shell on `db` with one SQL argument and returns what it
// printed (standard output and error). Arguments go to the shell as they are,
// without a command interpreter, so any path works.
std::string RunSqliteShell(const std::string& db, const std::string& sql);

}  // namespace rw::testing

#endif  // RW_TESTING_HARNESS_SQLITE_SHELL_H_
