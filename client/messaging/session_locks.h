#ifndef RW_CLIENT_MESSAGING_SESSION_LOCKS_H_
#define RW_CLIENT_MESSAGING_SESSION_LOCKS_H_

// The locks of remote devices' Signal sessions: every read-modify-write of a
// session (a decryption, an encryption, a rebuild from a bundle, a sender-key
// distribution) holds its device's lock across all its suspensions, so that
// no message key is used twice and no update is lost between two of them.
// Receive, send and retries share one SessionLocks per client.
//
// Lives on the client's executor; the locks are AsyncMutexes, handed to
// waiters in arrival order. Whoever holds several takes them in address
// order (see Sender::EncryptForDevices).

#include <map>
#include <memory>
#include <string>

#include "common/async.h"
#include "common/async_mutex.h"
#include "common/ctx.h"
#include "common/result.h"

namespace rw::client {

class SessionLocks {
 public:
  // The held lock of one device's session; released when the last copy goes.
  class Held {
   public:
    Held(std::shared_ptr<AsyncMutex> mu, AsyncMutex::Guard guard)
        : mu_(std::move(mu)), guard_(std::move(guard)) {}

   private:
    std::shared_ptr<AsyncMutex> mu_;  // keeps the mutex alive while held
    AsyncMutex::Guard guard_;
  };

  explicit SessionLocks(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Waits for the lock of `address` (a Signal address text). Errors: ctx.Err().
  awaitable<Result<std::shared_ptr<Held>>> Lock(Ctx ctx, std::string address);

 private:
  asio::any_io_executor executor_;
  // One lock per address; an entry goes when unused.
  std::map<std::string, std::weak_ptr<AsyncMutex>> locks_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_SESSION_LOCKS_H_
