#ifndef RW_COMMON_ASYNC_QUEUE_H_
#define RW_COMMON_ASYNC_QUEUE_H_

#include <algorithm>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "common/async.h"
#include "common/result.h"

namespace rw {

inline const Error kErrQueueClosed = Error::New("queue is closed");

// A bounded first-in first-out queue between coroutines. A full queue makes
// Push wait (backpressure reaches the producer), an empty one makes Pop wait.
// Waiting producers enter in arrival order, and a value for a waiting consumer
// is handed over directly, so the order of values is the order of pushes.
//
// Lives on one single-threaded executor; the queue must outlive its waiters.
// Values and waiters sit in lists: an idle queue (every bot has a few) holds
// no memory, where an empty deque keeps its map and a 512-byte block.
template <class T>
class AsyncQueue {
 public:
  AsyncQueue(asio::any_io_executor executor, std::size_t capacity)
      : executor_(std::move(executor)), capacity_(std::max<std::size_t>(capacity, 1)) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // Adds `value` when there is room now. On success `value` is moved from.
  bool TryPush(T& value) {
    if (closed_) return false;
    if (!poppers_.empty()) {
      HandToPopper(std::move(value));
      return true;
    }
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    return true;
  }

  // Adds `value`, waiting for room. Errors: kErrQueueClosed, ctx.Err() (the
  // value is then dropped).
  awaitable<Error> Push(Ctx ctx, T value) {
    if (closed_) co_return kErrQueueClosed;
    if (TryPush(value)) co_return Error();
    if (Error err = ctx.Err()) co_return err;
    auto waiter = std::make_shared<Waiter>(executor_);
    waiter->value.emplace(std::move(value));
    pushers_.push_back(waiter);
    if (co_await Park(ctx, waiter)) {
      // Woken by a Pop that took the value, or by Close that left it.
      co_return waiter->value ? kErrQueueClosed : Error();
    }
    Erase(pushers_, waiter);
    Error err = ctx.Err();
    co_return err ? err : ErrCanceled();
  }

  // The oldest value, when there is one now.
  std::optional<T> TryPop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    AdmitPusher();
    return out;
  }

  // The oldest value, waiting for one. Errors: kErrQueueClosed once the queue
  // is closed and empty; ctx.Err().
  awaitable<Result<T>> Pop(Ctx ctx) {
    if (std::optional<T> value = TryPop()) co_return std::move(*value);
    if (closed_) co_return Unexpected(kErrQueueClosed);
    if (Error err = ctx.Err()) co_return Unexpected(err);
    auto waiter = std::make_shared<Waiter>(executor_);
    poppers_.push_back(waiter);
    if (co_await Park(ctx, waiter)) {
      if (waiter->value) co_return std::move(*waiter->value);
      co_return Unexpected(kErrQueueClosed);
    }
    Erase(poppers_, waiter);
    Error err = ctx.Err();
    co_return Unexpected(err ? err : ErrCanceled());
  }

  // Refuses further pushes and fails waiting ones; values already queued can
  // still be popped. A second call does nothing.
  void Close() {
    if (closed_) return;
    closed_ = true;
    for (auto& w : pushers_) w->Wake();
    for (auto& w : poppers_) w->Wake();
    pushers_.clear();
    poppers_.clear();
  }

  // Drops every queued value (waiting producers then fill the room).
  void Clear() {
    while (TryPop()) {
    }
  }

  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }
  bool closed() const { return closed_; }
  bool empty() const { return items_.empty(); }

 private:
  struct Waiter : ParkedWaiter {
    using ParkedWaiter::ParkedWaiter;
    std::optional<T> value;
  };
  using WaiterList = std::list<std::shared_ptr<Waiter>>;

  void HandToPopper(T&& value) {
    std::shared_ptr<Waiter> w = std::move(poppers_.front());
    poppers_.pop_front();
    w->value.emplace(std::move(value));
    w->Wake();
  }

  // A value left the queue: the first waiting producer's value takes its place.
  void AdmitPusher() {
    if (pushers_.empty() || items_.size() >= capacity_) return;
    std::shared_ptr<Waiter> w = std::move(pushers_.front());
    pushers_.pop_front();
    items_.push_back(std::move(*w->value));
    w->value.reset();
    w->Wake();
  }

  static void Erase(WaiterList& list, const std::shared_ptr<Waiter>& w) {
    auto it = std::find(list.begin(), list.end(), w);
    if (it != list.end()) list.erase(it);
  }

  asio::any_io_executor executor_;
  std::size_t capacity_;
  bool closed_ = false;
  std::list<T> items_;
  WaiterList pushers_;
  WaiterList poppers_;
};

}  // namespace rw

#endif  // RW_COMMON_ASYNC_QUEUE_H_
