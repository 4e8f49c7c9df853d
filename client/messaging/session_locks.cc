/*
 * Hands out one shared mutex per address from a map of weak pointers, so the returned holds alone
 * keep a mutex alive.
 */
#include "client/messaging/session_locks.h"

namespace rw::client {

awaitable<Result<std::shared_ptr<SessionLocks::Held>>> SessionLocks::Lock(Ctx ctx,
                                                                          std::string address) {
  // Expired entries go before `slot` is taken, since erasing its entry afterwards would leave the
  // reference dangling.
  if (locks_.size() > 1024) std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
  std::weak_ptr<AsyncMutex>& slot = locks_[address];
  std::shared_ptr<AsyncMutex> mu = slot.lock();
  if (!mu) {
    mu = std::make_shared<AsyncMutex>(executor_);
    slot = mu;
  }
  Result<AsyncMutex::Guard> guard = co_await mu->Lock(ctx);
  if (!guard) co_return Unexpected(guard.error());
  co_return std::make_shared<Held>(mu, std::move(*guard));
}

}  // namespace rw::client
