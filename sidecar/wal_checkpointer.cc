#include "sidecar/wal_checkpointer.h"

#include <boost/asio/post.hpp>

namespace rw::sidecar {

std::shared_ptr<WalCheckpointer> WalCheckpointer::Attach(sqlite3* db, std::string path,
                                                         asio::thread_pool& pool) {
  std::shared_ptr<WalCheckpointer> c(new WalCheckpointer(db, std::move(path), pool));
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
    if (!self->running_ && !self->detached_) start = self->running_ = true;
  }
  if (start) {
    asio::post(self->pool_, [keep = self->shared_from_this()] { keep->RunOnPool(); });
  } else if (pages >= kHardLimitPages) {
    // The pool's checkpoints fall behind the commits: catch up here, where no
    // commit can land in between. BUSY (the pool's checkpoint holds the lock)
    // leaves it to the next commit.
    if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK) {
      ++self->inline_;
    }
  }
  return SQLITE_OK;
}

void WalCheckpointer::RunOnPool() {
  if (own_ == nullptr &&
      sqlite3_open_v2(path_.c_str(), &own_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(own_);
    own_ = nullptr;
  }
  if (own_ != nullptr &&
      sqlite3_wal_checkpoint_v2(own_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK) {
    ++background_;
  }
  std::lock_guard lock(mu_);
  running_ = false;
  idle_.notify_all();
}

void WalCheckpointer::Detach() {
  std::unique_lock lock(mu_);
  if (detached_) return;
  detached_ = true;
  sqlite3_wal_hook(db_, nullptr, nullptr);
  idle_.wait(lock, [this] { return !running_; });
  sqlite3_close_v2(own_);
  own_ = nullptr;
}

}  // namespace rw::sidecar
