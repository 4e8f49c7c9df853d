#include "sidecar/wal_checkpointer.h"

namespace rw::sidecar {

std::shared_ptr<WalCheckpointer> WalCheckpointer::Attach(sqlite3* db, std::string path) {
  std::shared_ptr<WalCheckpointer> c(new WalCheckpointer(db, std::move(path)));
  c->thread_ = std::thread([raw = c.get()] { raw->Run(); });
  // The hook replaces SQLite's automatic checkpoint on this connection.
  sqlite3_wal_hook(db, &WalCheckpointer::OnCommit, c.get());
  return c;
}

WalCheckpointer::~WalCheckpointer() { Detach(); }

int WalCheckpointer::OnCommit(void* arg, sqlite3* db, const char* schema, int pages) {
  auto* self = static_cast<WalCheckpointer*>(arg);
  if (pages < kCheckpointPages) return SQLITE_OK;
  bool start = false;
  {
    std::lock_guard lock(self->mu_);
    if (!self->wanted_ && !self->detached_) start = self->wanted_ = true;
  }
  if (start) {
    self->wake_.notify_all();
  } else if (pages >= kHardLimitPages) {
    // The thread's checkpoints fall behind the commits: catch up here, where
    // no commit can land in between. BUSY (the thread's checkpoint holds the
    // lock) leaves it to the next commit.
    if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK) {
      ++self->inline_;
    }
  }
  return SQLITE_OK;
}

void WalCheckpointer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return wanted_ || detached_; });
    if (detached_) break;
    lock.unlock();
    Checkpoint();
    lock.lock();
    wanted_ = false;
    wake_.notify_all();
  }
  lock.unlock();
  sqlite3_close_v2(own_);
  own_ = nullptr;
}

void WalCheckpointer::Checkpoint() {
  if (own_ == nullptr) {
    // A connection opens the WAL only with its first read; until then a
    // checkpoint on it does nothing and reports -1 frames.
    if (sqlite3_open_v2(path_.c_str(), &own_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(own_, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(own_);
      own_ = nullptr;
      return;
    }
  }
  // Commits that land while a round copies and syncs are left for the next
  // round; a few rounds leave only a handful of frames, so the catch-up a
  // commit may have to do at the hard limit stays short.
  for (int round = 0; round < kMaxRounds; ++round) {
    int log_frames = 0, copied_frames = 0;
    if (sqlite3_wal_checkpoint_v2(own_, "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied_frames) != SQLITE_OK) {
      return;
    }
    ++background_;
    if (log_frames - copied_frames <= kCaughtUpFrames) return;
    std::lock_guard lock(mu_);
    if (detached_) return;
  }
}

void WalCheckpointer::Detach() {
  {
    std::lock_guard lock(mu_);
    if (detached_) return;
    detached_ = true;
    // After this no commit calls OnCommit; the thread ends after its round.
    sqlite3_wal_hook(db_, nullptr, nullptr);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace rw::sidecar
