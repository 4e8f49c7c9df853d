/*
 * Implements a tree of cancellation contexts whose handles share mutex-guarded state. Parents hold
 * weak links to children and children hold strong links to parents, so cancellation travels down
 * without keeping unused children alive, while value lookups walk up. Deadlines are copied down at
 * creation and compared with the clock when Err is called.
 */
#include "common/ctx.h"

#include <mutex>
#include <utility>
#include <vector>

namespace rw {

struct Ctx::State {
  std::mutex mu;
  Error err;  // set once, on cancellation
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t next_handle = 1;
  std::shared_ptr<State> parent;  // keeps the chain alive for deadline reads
  // Set once before the context is handed out, read without the lock.
  const void* value_key = nullptr;
  std::shared_ptr<void> value;

  // Cancels with `err` and every child after it; callbacks run outside the lock.
  static void CancelWith(const std::shared_ptr<State>& self, const Error& err) {
    std::vector<std::weak_ptr<State>> children;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    {
      // Emptying both lists under the lock hands them to the one call that set err. Running them
      // after unlocking lets a callback use this context without deadlocking on mu.
      std::lock_guard lock(self->mu);
      if (self->err) return;
      self->err = err;
      children.swap(self->children);
      callbacks.swap(self->callbacks);
    }
    for (auto& [handle, fn] : callbacks) fn();
    for (auto& weak : children) {
      if (auto child = weak.lock()) CancelWith(child, err);
    }
  }
};

Ctx Ctx::Background() { return Ctx(std::make_shared<State>()); }

// time_point::max() means no deadline of its own, so the child takes over this context's deadline,
// if there is one.
Ctx Ctx::WithCancel() const { return WithDeadline(Clock::time_point::max()); }

Ctx Ctx::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  Error parent_err;
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
    if (deadline != Clock::time_point::max() && (!child->deadline || deadline < *child->deadline)) {
      child->deadline = deadline;
    }
    // Reading err and linking the child happen under one lock, so a concurrent cancel either finds
    // the child in the list or is seen here and copied into it.
    parent_err = state_->err;
    if (!parent_err) {
      // Drop links to children that are gone, so a long-lived parent stays small.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (parent_err) child->err = parent_err;
  return Ctx(std::move(child));
}

void Ctx::Cancel() const { State::CancelWith(state_, ErrCanceled()); }

Error Ctx::Err() const {
  std::lock_guard lock(state_->mu);
  // A recorded cancellation wins over a passed deadline; expiry is worked out on each call and not
  // stored in err.
  if (state_->err) return state_->err;
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded();
  return {};
}

Ctx Ctx::WithValue(const void* key, std::shared_ptr<void> value) const {
  Ctx child = WithCancel();
  // Set after the child is linked to its parent, which works because CancelWith does not read
  // these fields and the handle has not been returned yet.
  child.state_->value_key = key;
  child.state_->value = std::move(value);
  return child;
}

std::shared_ptr<void> Ctx::Value(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->value_key == key) return s->value;
  }
  return nullptr;
}

std::optional<Ctx::Clock::time_point> Ctx::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::uint64_t Ctx::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      std::uint64_t handle = state_->next_handle++;
      state_->callbacks.emplace_back(handle, std::move(fn));
      return handle;
    }
  }
  // Called after the lock is released, so `fn` may use this context; handle 0 tells RemoveOnCancel
  // there is nothing to remove.
  fn();
  return 0;
}

void Ctx::RemoveOnCancel(std::uint64_t handle) const {
  if (handle == 0) return;
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->callbacks, [handle](const auto& cb) { return cb.first == handle; });
}

}  // namespace rw
