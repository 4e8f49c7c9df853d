#ifndef RW_CLIENT_SOCKET_TASK_H_
#define RW_CLIENT_SOCKET_TASK_H_

// Internal helper of the socket layer (not for other folders).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <memory>

#include "common/async.h"
#include "common/log.h"
#include "common/task_group.h"

namespace rw::client::socket {

// Ends a stage of an operation when a context ends, by calling the abort
// function armed for that stage (closing the socket, cancelling the lookup).
// Racing each operation against the context is not enough: a race waits for
// the loser to finish, and not every layer honours per-operation cancellation.
// Lives on the executor it was created with; the armed function runs there.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor executor, Ctx ctx, std::shared_ptr<Logger> log = nullptr)
      : state_(std::make_shared<State>(executor)) {
    using namespace asio::experimental::awaitable_operators;
    asio::co_spawn(
        executor,
        [ctx, state = state_]() -> awaitable<void> {
          auto first = co_await (Done(ctx) || state->stop.async_wait(kUseAwaitable));
          if (first.index() == 0 && state->abort) {
            auto abort = std::move(state->abort);
            state->abort = nullptr;
            abort();
          }
        },
        LogTaskFailure(log ? log : NoopLogger(), "watchdog"));
  }
  ~Watchdog() {
    state_->abort = nullptr;
    state_->stop.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Arm(std::function<void()> abort) { state_->abort = std::move(abort); }
  void Disarm() { state_->abort = nullptr; }

 private:
  struct State {
    explicit State(asio::any_io_executor executor)
        : stop(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer stop;
    std::function<void()> abort;
  };
  std::shared_ptr<State> state_;
};

}  // namespace rw::client::socket

#endif  // RW_CLIENT_SOCKET_TASK_H_
