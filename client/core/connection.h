#ifndef RW_CLIENT_CORE_CONNECTION_H_
#define RW_CLIENT_CORE_CONNECTION_H_

// Internal to the core: one connection's socket and tasks.

#include <memory>

#include "client/core/core.h"
#include "client/socket/noise_socket.h"

namespace rw::client {

// The socket of one connection and the tasks bound to it (the receive loop,
// the handler-queue loop, the keepalive). Their context is the socket's own,
// which its close cancels; dropping the connection cancels them too.
struct Core::Connection {
  Connection(std::shared_ptr<socket::NoiseSocket> ns, Ctx connect, asio::any_io_executor ex,
             std::shared_ptr<Logger> log)
      : socket(std::move(ns)),
        connect_ctx(std::move(connect)),
        tasks(std::move(ex), socket->frame_socket()->Context(), std::move(log)) {}
  std::shared_ptr<socket::NoiseSocket> socket;
  Ctx connect_ctx;  // what Connect was given; reconnects run under it
  TaskGroup tasks;
  // Taken before the dial when the handshakes in flight are bounded; given
  // back once the server answered the login (a wake of `login_answered`).
  AsyncSemaphore::Permit handshake_slot;
  std::shared_ptr<ParkedWaiter> login_answered;
};

// The node released to waiting requests when a connection ends.
const binary::Node& StreamEndNode();

}  // namespace rw::client

#endif  // RW_CLIENT_CORE_CONNECTION_H_
