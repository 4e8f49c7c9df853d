#ifndef RW_COMMON_ASYNC_MUTEX_H_
#define RW_COMMON_ASYNC_MUTEX_H_

#include <list>
#include <memory>
#include <optional>

#include "common/async.h"
#include "common/result.h"

namespace rw {

// A lock that may be held across co_await (a socket's send order, a bot's
// start/stop). Waiters get it in arrival order; the unlock hands it straight
// to the first waiter, so a task that arrives later never overtakes.
//
// Lives on one single-threaded executor; the mutex must outlive its guards and
// its waiters.
class AsyncMutex {
 public:
  // Releases the lock when destroyed; movable, so it can travel with a result.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mu_(std::exchange(other.mu_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        Release();
        mu_ = std::exchange(other.mu_, nullptr);
      }
      return *this;
    }
    ~Guard() { Release(); }
    // Unlocks early; later calls do nothing.
    void Release() {
      if (mu_ != nullptr) std::exchange(mu_, nullptr)->Unlock();
    }
    bool owns_lock() const { return mu_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mu) : mu_(mu) {}
    AsyncMutex* mu_ = nullptr;
  };

  explicit AsyncMutex(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Errors: ctx.Err() when ctx ends first (the lock is
  // then not held; a hand-over that raced the end still counts as acquired).
  awaitable<Result<Guard>> Lock(Ctx ctx);
  // The lock when it is free now; nothing otherwise.
  std::optional<Guard> TryLock();

  bool locked() const { return locked_; }

 private:
  void Unlock();

  asio::any_io_executor executor_;
  bool locked_ = false;
  // A list, not a deque: an uncontended mutex (a bot has several) holds no memory.
  std::list<std::shared_ptr<ParkedWaiter>> waiters_;
};

}  // namespace rw

#endif  // RW_COMMON_ASYNC_MUTEX_H_
