/*
 * Routes each notification stanza by its "type" to the handler registered for it and decides when
 * the acknowledgement goes out. Register fills the table; Handle looks up the row and runs it
 * inline or as a separate task. A handler's result matters only for kAckOnSuccess rows under
 * synchronous acks.
 */
#include "client/core/notifications.h"

#include <optional>

#include "client/binary/attr_utility.h"
#include "client/core/core.h"

namespace rw::client {

using binary::Node;

void NotificationRouter::Register(std::string type, NotificationRun run, Handler handler) {
  rows_.insert_or_assign(std::move(type), Row{run, std::move(handler)});
}

// The wrapper reports true once the handler returns, so kAckOnSuccess acts like kInline here.
void NotificationRouter::Register(std::string type, NotificationRun run,
                                  std::function<awaitable<void>(Node)> handler) {
  Register(std::move(type), run,
           Handler([handler = std::move(handler)](Node node) -> awaitable<bool> {
             co_await handler(std::move(node));
             co_return true;
           }));
}

awaitable<void> NotificationRouter::Handle(Node node) {
  // Without synchronous acks the acknowledgement leaves at once; with them
  // it waits for the row, and a failed kAckOnSuccess row withholds it.
  std::optional<Node> held;
  if (core_.options().synchronous_ack) {
    // A copy, because `node` is moved into the handler.
    held = node;
  } else {
    core_.SendAckInTask(node, 0);
  }
  bool handled = true;
  std::string type = node.AttrGetter().OptionalString("type");
  if (!type.empty()) {
    auto row = rows_.find(type);
    if (row == rows_.end()) {
      core_.log().Debugf("Unhandled notification with type {}", type);
    } else if (row->second.run == NotificationRun::kOwnTask) {
      // The handler is a parameter, not a capture: the closure is gone after this statement, while
      // its coroutine may still run.
      core_.Go("notification", [](Handler& handler, Node n) -> awaitable<void> {
        (void)co_await handler(std::move(n));
      }(row->second.handler, std::move(node)));
    } else {
      bool ok = co_await row->second.handler(std::move(node));
      handled = ok || row->second.run != NotificationRun::kAckOnSuccess;
    }
  }
  // kOwnTask leaves `handled` true, so its acknowledgement does not wait for the task.
  if (held && handled && !core_.background_ctx().Err()) core_.SendAckInTask(std::move(*held), 0);
}

}  // namespace rw::client
