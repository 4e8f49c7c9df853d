/*
 * Runs sqlite3 in a forked child whose output and errors share one pipe, and reads that pipe to
 * its end before reaping the child, so long output cannot block it. The exit status is not
 * reported.
 */
#include "testing/harness/sqlite_shell.h"

#include <sys/wait.h>
#include <unistd.h>

namespace rw::testing {

std::string RunSqliteShell(const std::string& db, const std::string& sql) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execlp("sqlite3", "sqlite3", db.c_str(), sql.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace rw::testing
