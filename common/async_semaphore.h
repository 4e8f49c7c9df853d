#ifndef RW_COMMON_ASYNC_SEMAPHORE_H_
#define RW_COMMON_ASYNC_SEMAPHORE_H_

#include <cstddef>
#include <list>
#include <memory>
#include <utility>

#include "common/async.h"
#include "common/result.h"

namespace rw {

// A bounded number of permits that coroutines hold across co_await (the
// connection handshakes of every bot in the process). Waiters get a permit in
// arrival order; a release hands it straight to the first waiter, so a task
// that arrives later never overtakes. Below the limit a permit is taken at
// once, without a suspension.
//
// Lives on one single-threaded executor; the semaphore must outlive its
// permits and its waiters.
class AsyncSemaphore {
 public:
  // Gives its permit back when destroyed; movable, so it can be kept by the
  // object whose work it bounds.
  class [[nodiscard]] Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        Release();
        sem_ = std::exchange(other.sem_, nullptr);
      }
      return *this;
    }
    ~Permit() { Release(); }
    // Gives the permit back early; later calls do nothing.
    void Release() {
      if (sem_ != nullptr) std::exchange(sem_, nullptr)->Release();
    }
    bool held() const { return sem_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* sem) : sem_(sem) {}
    AsyncSemaphore* sem_ = nullptr;
  };

  // `limit` permits; at least one.
  AsyncSemaphore(asio::any_io_executor executor, std::size_t limit)
      : executor_(std::move(executor)), limit_(limit < 1 ? 1 : limit) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit. Errors: ctx.Err() when ctx ends first (no permit is
  // then held; a hand-over that raced the end still counts as acquired).
  awaitable<Result<Permit>> Acquire(Ctx ctx);

  std::size_t limit() const { return limit_; }
  // Permits held now, and the most ever held at once.
  std::size_t in_use() const { return in_use_; }
  std::size_t peak() const { return peak_; }
  // Coroutines waiting now, and how many acquisitions had to wait so far.
  std::size_t waiting() const { return waiters_.size(); }
  std::size_t waited() const { return waited_; }

 private:
  void Release();
  void Take();

  asio::any_io_executor executor_;
  std::size_t limit_;
  std::size_t in_use_ = 0;
  std::size_t peak_ = 0;
  std::size_t waited_ = 0;
  std::list<std::shared_ptr<ParkedWaiter>> waiters_;
};

}  // namespace rw

#endif  // RW_COMMON_ASYNC_SEMAPHORE_H_
