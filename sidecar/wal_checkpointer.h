#ifndef RW_SIDECAR_WAL_CHECKPOINTER_H_
#define RW_SIDECAR_WAL_CHECKPOINTER_H_

// SQLite's WAL checkpoints, off the thread that commits.
//
// Left alone, SQLite checkpoints inside the commit that pushed the WAL past
// 1000 pages, on the committing connection: that commit then waits for two
// fsyncs (the WAL, then the database). The committing thread is the io
// thread, which carries every bot, so on a busy disk every bot stalls for as
// long as the disk takes. Attached to the bots' connection, the checkpointer
// replaces that with a WAL hook (it compares a page count) that wakes a
// thread of its own for a passive checkpoint, on a connection of its own.
// Not the shared pool: there the checkpoint would wait behind bulk work (a
// burst of first logins fills it with key generation) while the WAL grows. Passive: it
// neither waits for nor blocks the writer or the readers. Crash safety stays
// SQLite's own (the WAL is synced before frames are copied back, the database
// after), with synchronous = NORMAL as before.
//
// SQLite starts the WAL over only after a checkpoint that caught up with the
// last commit; one that ran beside commits leaves their frames behind. So a
// WAL that reached kHardLimitPages is caught up by one passive checkpoint
// inside the next commit (the old behaviour, now once per kHardLimitPages
// written under load instead of once per kCheckpointPages), and
// journal_size_limit shrinks the file when it starts over. The thread's
// checkpoint runs in rounds until it has nearly caught up, so that inline
// catch-up copies a few frames and costs about its two fsyncs.
//
// Threads: the hook runs on the committing thread, the checkpoints on the
// checkpointer's thread, one at a time; Detach waits for a running one.

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace rw::sidecar {

class WalCheckpointer {
 public:
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kHardLimitPages = 16000;  // 64 MiB of 4 KiB pages
  // A checkpoint goes on with another round while more frames than this
  // were committed during the last one, up to kMaxRounds rounds.
  static constexpr int kCaughtUpFrames = 64;
  static constexpr int kMaxRounds = 8;

  // Installs the hook on `db` (the bots' connection to the file at `path`)
  // and starts the thread. Detach before `db` closes.
  static std::shared_ptr<WalCheckpointer> Attach(sqlite3* db, std::string path);
  ~WalCheckpointer();

  // Removes the hook, waits for a running checkpoint, ends the thread and
  // closes its connection. A second call does nothing.
  void Detach();

  // Checkpoints run so far: on the thread, and inside a commit to bound the WAL.
  std::uint64_t background_checkpoints() const { return background_.load(); }
  std::uint64_t inline_checkpoints() const { return inline_.load(); }

 private:
  WalCheckpointer(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  static int OnCommit(void* self, sqlite3* db, const char* schema, int pages);
  void Run();
  void Checkpoint();

  sqlite3* db_;
  std::string path_;
  sqlite3* own_ = nullptr;  // the thread's connection, opened on first use
  std::mutex mu_;
  std::condition_variable wake_;
  bool wanted_ = false;   // a checkpoint is asked for or running (under mu_)
  bool detached_ = false;
  std::thread thread_;
  std::atomic<std::uint64_t> background_{0};
  std::atomic<std::uint64_t> inline_{0};
};

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_WAL_CHECKPOINTER_H_
