#ifndef RW_CLIENT_CORE_NOTIFICATIONS_H_
#define RW_CLIENT_CORE_NOTIFICATIONS_H_

// The router of `notification` stanzas: a table from the stanza's "type" to
// the handler a feature registered and how that handler runs. The router
// acknowledges every notification (a type without a row too): at once on a
// task of its own, or, with synchronous acks, once the row is done; a row
// that holds its acknowledgement back until it succeeded sends none when it
// fails, so that the server delivers the notification again.
//
// Owned by the core; runs on the client's executor.

#include <functional>
#include <map>
#include <string>

#include "client/binary/node.h"
#include "common/async.h"

namespace rw::client {

class Core;

enum class NotificationRun {
  kInline,        // on the handler task: the next stanza waits for it
  kOwnTask,       // on a task of its own: the handler task goes on at once
  kAckOnSuccess,  // on the handler task; no acknowledgement when it fails
};

class NotificationRouter {
 public:
  // Returns whether the notification was handled; only kAckOnSuccess rows
  // act on a false.
  using Handler = std::function<awaitable<bool>(binary::Node)>;

  explicit NotificationRouter(Core& core) : core_(core) {}
  NotificationRouter(const NotificationRouter&) = delete;
  NotificationRouter& operator=(const NotificationRouter&) = delete;

  // The row of `type`; replaces an earlier one.
  void Register(std::string type, NotificationRun run, Handler handler);
  // A row whose handler never fails.
  void Register(std::string type, NotificationRun run,
                std::function<awaitable<void>(binary::Node)> handler);
  bool Has(std::string_view type) const { return rows_.find(type) != rows_.end(); }

  // The `notification` stanza handler. A type without a row is logged as
  // "Unhandled notification with type %s" and acknowledged.
  awaitable<void> Handle(binary::Node node);

 private:
  struct Row {
    NotificationRun run;
    Handler handler;
  };

  Core& core_;
  std::map<std::string, Row, std::less<>> rows_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_CORE_NOTIFICATIONS_H_
