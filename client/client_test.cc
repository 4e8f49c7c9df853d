// The facade's ids and its event-handler registry.

#include "client/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>

#include "client/store/device.h"
#include "client/store/noop_store.h"

namespace rw::client {
namespace {

// Builds clients on one io_context that no thread runs by itself: coroutines make progress only
// inside Dispatch, which keeps the order of handler calls deterministic.
class ClientUnitTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> NewClient() {
    auto device = std::make_shared<store::Device>();
    device->SetStores(std::make_shared<store::NoopStore>());
    return Client::New(io_.get_executor(), device, ClientConfig{});
  }
  // Returns what DispatchEvent reports: true when a handler failed, false otherwise. The event is
  // held by reference, which works because run() finishes the coroutine before this returns.
  bool Dispatch(Client& c, const events::Event& e) {
    auto done = asio::co_spawn(io_, c.core().DispatchEvent(e), asio::use_future);
    // An io_context that ran out of work stays stopped. Without restart() a second Dispatch would
    // run nothing, and done.get() would block forever.
    io_.restart();
    io_.run();
    return done.get();
  }
  asio::io_context io_;
};

TEST_F(ClientUnitTest, RequestIdsShareAPrefixAndCountUpFromOne) {
  auto c = NewClient();
  std::string a = c->core().GenerateRequestID(), b = c->core().GenerateRequestID();
  ASSERT_TRUE(a.ends_with("-1")) << a;
  // Dropping the last character of an id such as "12.200-1" leaves "12.200-", so the next id must
  // be "12.200-2".
  EXPECT_EQ(b, a.substr(0, a.size() - 1) + "2");
  // "<byte>.<byte>-"
  std::string prefix = a.substr(0, a.size() - 1);
  int x = -1, y = -1;
  ASSERT_EQ(std::sscanf(prefix.c_str(), "%d.%d-", &x, &y), 2) << prefix;
  EXPECT_TRUE(x >= 0 && x <= 255 && y >= 0 && y <= 255);
}

// Ids come from a counter that the clients share, so an id from one client cannot remove a handler
// of another.
TEST_F(ClientUnitTest, HandlerIdsAreUniqueAcrossClientsAndDispatchFollowsTheRules) {
  auto a = NewClient(), b = NewClient();
  std::vector<std::string> calls;
  std::uint32_t first = a->AddEventHandler([&](const events::Event&) { calls.push_back("a1"); });
  std::uint32_t second = b->AddEventHandler([&](const events::Event&) { calls.push_back("b1"); });
  EXPECT_NE(first, second);
  EXPECT_GE(first, 1u);
  EXPECT_FALSE(a->RemoveEventHandler(second));  // another client's id

  // A handler that says it failed stops the dispatch and reports it.
  a->AddEventHandlerWithSuccessStatus([&](const events::Event&) {
    calls.push_back("a2");
    return false;
  });
  a->AddEventHandler([&](const events::Event&) { calls.push_back("a3"); });
  // True means a failure was reported. "a2" returned false, so "a3", registered after it, is not
  // called.
  EXPECT_TRUE(Dispatch(*a, events::Connected{}));
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a2"}));

  // A handler that throws: logged, the others still get the event, and no
  // failure is reported.
  calls.clear();
  // Without this, "a2" would still be registered and would stop the dispatch before the new
  // handlers got their turn.
  a->RemoveEventHandlers();
  a->AddEventHandler([&](const events::Event&) { throw std::runtime_error("boom"); });
  a->AddEventHandler([&](const events::Event&) { calls.push_back("after"); });
  EXPECT_FALSE(Dispatch(*a, events::Connected{}));
  EXPECT_EQ(calls, (std::vector<std::string>{"after"}));
  // The inner call adds a handler and yields its id, which the outer call then removes.
  EXPECT_TRUE(a->RemoveEventHandler(a->AddEventHandler([](const events::Event&) {})));
}

}  // namespace
}  // namespace rw::client
