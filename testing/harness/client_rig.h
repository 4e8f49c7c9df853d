#ifndef RW_TESTING_HARNESS_CLIENT_RIG_H_
#define RW_TESTING_HARNESS_CLIENT_RIG_H_

// A Client against the simulated service, as the cross-layer tests and the
// benchmarks need it: an io thread, the chat server and the services a test
// switches on, a SQLite store with its schema in a temporary directory, a
// paired device, and a connected client whose events are recorded.
//
//   testing::ClientRig rig({.relay = true, .lid = "777:7@lid"});  // connected
//   auto alice = rig.AddUserDevice(alice_lid, alice_pn);
//   auto sent = rig.Await([&]() -> awaitable<Result<SendResponse>> { ... });
//   rig.events().Wait("Connected");
//   rig.Close();  // in TearDown, so that a stop that runs out fails the test there
//
// Every wait is bounded. One that runs out throws WaitTimeout, whose text says
// what was awaited and for how long: GoogleTest reports a thrown exception as a
// failure of the test and still runs TearDown, and a benchmark ends with the
// message. Before a timed-out Await or OnIo throws, the rig stops running its
// io_context for good, so that no coroutine resumes into the caller's frames
// that the exception unwinds; Close then releases everything without stopping
// the clients gracefully. Set-up that fails (a server that does not start, a
// store that does not open, a refused connect) throws RigError.
//
// Free of GoogleTest, so that the benchmarks can use it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "client/client.h"
#include "client/types/jid.h"
#include "common/log.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/phone.h"

namespace rw::client::store {
class Device;
namespace sqlstore {
class Container;
class DB;
}  // namespace sqlstore
}  // namespace rw::client::store

namespace rw::fakeservice {
class GroupRegistry;
class MediaHost;
class MessageRelay;
class UserDevice;
class UserDirectory;
}  // namespace rw::fakeservice

namespace rw::testing {

// Set-up of the rig failed, or the rig was used after an earlier timeout.
class RigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A bounded wait of the rig ran out.
class WaitTimeout : public RigError {
 public:
  using RigError::RigError;
};

// "20 s", "150 ms": a limit as the timeout texts print it.
std::string FormatLimit(std::chrono::milliseconds limit);

// Every line a client logs, at every level, as "<module>: <text>", for tests
// that look for a log line or scan the logs for secrets. Shared by the logger
// and its sub-loggers; any thread.
class LogCapture final : public Logger {
 public:
  LogCapture();
  std::shared_ptr<Logger> Sub(std::string_view module) override;
  bool Enabled(LogLevel) const override { return true; }
  void Write(LogLevel level, std::string_view line) override;

  std::vector<std::string> Lines() const;
  // The number of lines that contain `needle`.
  int Count(std::string_view needle) const;
  bool Has(std::string_view needle) const { return Count(needle) > 0; }
  // The lines that contain `needle`, one per line, for a failure message.
  std::string Matching(std::string_view needle) const;
  // True once a line contains `needle`; throws WaitTimeout after `limit`. (The
  // value lets a test keep its EXPECT_TRUE(log->Wait(...)).)
  bool Wait(std::string_view needle,
            std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct Shared;
  LogCapture(std::string module, std::shared_ptr<Shared> shared);
  std::string module_;
  std::shared_ptr<Shared> shared_;
};

// The events the rig's clients raised, one summary line each, in the order
// raised. Written on the io thread, read from any thread.
class EventRecord {
 public:
  void Add(std::string line);
  void Clear();
  std::vector<std::string> Lines() const;
  std::size_t size() const;
  // The number of lines that start with `prefix`.
  int Count(std::string_view prefix) const;
  // True once `count` lines start with `prefix`; throws WaitTimeout after
  // `limit`, with the lines recorded so far in its text.
  bool Wait(std::string_view prefix, int count = 1,
            std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // True once at least `count` lines were recorded; WaitTimeout as above.
  bool WaitSize(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  bool WaitLocked(std::unique_lock<std::mutex>& lock, std::string_view what,
                  std::chrono::milliseconds limit, const std::function<bool()>& done) const;
  int CountLocked(std::string_view prefix) const;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The rig. Owned by the test fixture or the benchmark that made it; its
// methods are for that one thread (the test's), never for the io thread.
// Declare it before any member that holds one of its objects (a client, a
// connection), so that those go first.
//
// Threads: with `io_thread` (the default) the clients and the store live on
// the rig's io thread, which OnIo and Await hand work to; without it the
// caller's thread runs the io_context inside each wait of the rig (the
// benchmarks, which time the client on their own thread). The simulated
// service runs on threads of its own either way.
class ClientRig {
 public:
  using Duration = std::chrono::milliseconds;
  using Summarize = std::function<std::string(const client::events::Event&)>;

  // How one client is made. The rig's settings come first: the service's
  // URL and root key, the origin "https://web.example", the media host's CA
  // file, the captured log.
  struct ClientOptions {
    std::shared_ptr<client::store::Device> device{};  // null: the rig's device
    // Runs on the configuration after the rig's settings.
    std::function<void(client::ClientConfig&)> configure{};
    // Runs on the new client (options, timings, handlers) before it connects,
    // on the io thread.
    std::function<void(client::Client&)> tune{};
    // Connect, wait for the Connected event (the login hooks have run) and
    // take the server's side of the connection (conn()). False: the client
    // is left unconnected for the test to Connect().
    bool connect = true;
  };

  // A service that runs elsewhere (in another process): the rig starts no
  // server and none of the services below.
  struct External {
    std::string url;
    client::NoiseRootKey root_key{};
  };

  struct Options {
    // --- the simulated service ---
    fakeservice::ChatServer::Options server{};
    std::optional<External> external{};
    bool directory = false;  // the user directory (directory.h)
    bool relay = false;      // the message relay (messages.h); brings the directory
    bool groups = false;     // the group registry (groups.h)
    // The simulated phone that pairs new devices (phone.h); it makes the
    // server answer logins with nothing.
    std::optional<fakeservice::Phone::Options> phone{};
    // The HTTPS media host with this many listeners (0: none). The server
    // answers the media connection query naming listener 0, and every
    // client trusts the host's test CA.
    int media_listeners = 0;

    // --- the store and the device ---
    // Opens the database as the sidecar does (WAL, synchronous NORMAL).
    bool sidecar_database = false;
    // False: the rig's device is a new one, as before pairing.
    bool paired = true;
    std::string pn = "5511999:7@s.whatsapp.net";
    // Stored with the device and mapped to the phone number's user; empty: none.
    std::string lid{};
    std::string push_name{};

    // --- the client ---
    // False: no client until StartClient.
    bool start_client = true;
    ClientOptions client{};
    // The line each event is recorded as in events(); an empty line is not
    // recorded. Default: the event's type name without "events.".
    Summarize summarize{};
    // Log every line of every client into log().
    bool capture_log = false;

    // --- threads and waits ---
    bool io_thread = true;
    // Without an io thread: poll the io_context without sleeping, for
    // benchmarks that time a single trip (costs a core while waiting).
    bool busy_poll = false;
    // The bound of each wait that is given none.
    Duration limit = std::chrono::seconds(20);
  };

  // Starts everything the options ask for. Throws RigError when a part
  // cannot start, WaitTimeout when the client does not log in in time.
  explicit ClientRig(Options options);
  ClientRig() : ClientRig(Options{}) {}
  // Close() when it was not called; a Close that fails here ends the process
  // with its message, as a destructor cannot report it.
  ~ClientRig();
  ClientRig(const ClientRig&) = delete;
  ClientRig& operator=(const ClientRig&) = delete;

  // Stops every client (each bounded by the rig's limit), closes the store,
  // stops the io thread and removes the temporary directory; the service is
  // kept until the rig is destroyed, for connections the caller still holds.
  // Throws WaitTimeout when a stop ran out, after releasing everything.
  void Close();

  // --- the parts ---
  boost::asio::io_context& io() { return io_; }
  // Null with an external service.
  fakeservice::ChatServer* server() const { return server_.get(); }
  // The server's side of the latest client's connection; null unless that
  // client was started with `connect`.
  const std::shared_ptr<fakeservice::ChatConnection>& conn() const { return conn_; }
  // Null unless switched on.
  const std::shared_ptr<fakeservice::UserDirectory>& directory() const { return directory_; }
  const std::shared_ptr<fakeservice::MessageRelay>& relay() const { return relay_; }
  const std::shared_ptr<fakeservice::GroupRegistry>& groups() const { return groups_; }
  const std::shared_ptr<fakeservice::Phone>& phone() const { return phone_; }
  fakeservice::MediaHost* media_host() const { return media_.get(); }
  // Media connection queries the server answered.
  int media_conn_queries() const { return media_conn_queries_->load(); }
  // The store: use it on the io thread (OnIo).
  const std::shared_ptr<client::store::sqlstore::DB>& db() const { return db_; }
  const std::shared_ptr<client::store::sqlstore::Container>& container() const {
    return container_;
  }
  // The rig's own device (Options::paired, pn, lid, push_name).
  const std::shared_ptr<client::store::Device>& device() const { return device_; }
  // The latest client started and not stopped; null when there is none.
  std::shared_ptr<client::Client> client() const;
  EventRecord& events() { return *events_; }
  // Null unless Options::capture_log.
  const std::shared_ptr<LogCapture>& log() const { return log_; }

  // --- clients and devices ---
  // Makes a client as `options` says; it becomes client(). The rig stops it at
  // Close unless StopClient did. Throws as the constructor does.
  std::shared_ptr<client::Client> StartClient(ClientOptions options);
  std::shared_ptr<client::Client> StartClient() { return StartClient(ClientOptions{}); }
  // Stops client() and releases it and its connection; the previous client, if
  // any, becomes client() again. Throws WaitTimeout when the stop runs out.
  void StopClient();
  // client()->Connect(); the connect's error, without waiting for the login.
  Error Connect();
  // A device as pairing leaves it, saved in the store: the id `pn` ("123:4@s.whatsapp.net"),
  // the LID `lid` (saved and mapped to the phone number's user) unless empty.
  std::shared_ptr<client::store::Device> SaveDevice(std::string_view pn, std::string_view lid = {},
                                                    std::string_view push_name = {});
  // A new device of the store, as before pairing (not saved).
  std::shared_ptr<client::store::Device> NewDevice();
  // A simulated user device known to the relay, whose keys are put into the
  // server's prekey directory. REQUIRES: Options::relay.
  std::shared_ptr<fakeservice::UserDevice> AddUserDevice(const client::JID& lid,
                                                         const client::JID& pn,
                                                         std::uint32_t registration_id = 4242);

  // --- waits ---
  // Runs f() on the io thread and returns its result. A zero `limit` is the
  // rig's limit.
  template <class F>
  auto OnIo(F f, Duration limit = {},
            std::source_location where = std::source_location::current()) {
    using T = std::invoke_result_t<F&>;
    CheckRunning();
    if (!options_.io_thread) return f();
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(f));
    std::future<T> done = task->get_future();
    boost::asio::post(io_, [task] { (*task)(); });
    WaitReady("work on the io thread", where, limit,
              [&done](Duration d) { return done.wait_for(d) == std::future_status::ready; });
    return done.get();
  }

  // Runs the coroutine make() returns on the io_context and returns its
  // result (rethrows what it threw). `make` is kept alive as long as the
  // coroutine runs, so a lambda's captures stay valid.
  template <class F>
  auto Await(F make, Duration limit = {},
             std::source_location where = std::source_location::current()) {
    using T = typename std::invoke_result_t<F&>::value_type;
    CheckRunning();
    auto holder = std::make_shared<F>(std::move(make));
    std::future<T> done = boost::asio::co_spawn(io_, Hold(holder), boost::asio::use_future);
    WaitReady("a coroutine", where, limit,
              [&done](Duration d) { return done.wait_for(d) == std::future_status::ready; });
    return done.get();
  }

  // True once done() holds, asked every few milliseconds on the calling
  // thread (so it must be safe there); throws WaitTimeout naming `what`.
  bool WaitUntil(std::string_view what, const std::function<bool()>& done, Duration limit = {});

 private:
  template <class F>
  static std::invoke_result_t<F&> Hold(std::shared_ptr<F> make) {
    if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type>) {
      co_await (*make)();
    } else {
      co_return co_await (*make)();
    }
  }

  void StartService();
  // Releases the service's parts, the server before the media host.
  void StopService();
  void OpenStore();
  // Throws RigError once the io_context no longer runs.
  void CheckRunning() const;
  // Waits until ready(d) says the result is there: ready(limit) once with an
  // io thread, else runs the io_context in between. On timeout freezes the
  // rig and throws WaitTimeout.
  void WaitReady(std::string_view what, const std::source_location& where, Duration limit,
                 const std::function<bool(Duration)>& ready);
  // Without an io thread: runs one handler of the io_context on this thread,
  // waiting up to `most` for one (with busy_poll: polls once, or yields).
  void StepIo(Duration most);
  // Stops running the io_context for good and joins the io thread; ends the
  // process when that thread is stuck inside a handler.
  void Freeze();
  void StopOne(const std::shared_ptr<client::Client>& client);
  Duration Limit(Duration limit) const { return limit.count() > 0 ? limit : options_.limit; }

  Options options_;
  std::string url_;
  client::NoiseRootKey root_key_{};
  std::string dir_;

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::future<void> thread_done_;
  bool frozen_ = false;
  bool closed_ = false;

  std::unique_ptr<fakeservice::ChatServer> server_;
  std::shared_ptr<fakeservice::UserDirectory> directory_;
  std::shared_ptr<fakeservice::MessageRelay> relay_;
  std::shared_ptr<fakeservice::GroupRegistry> groups_;
  std::shared_ptr<fakeservice::Phone> phone_;
  std::unique_ptr<fakeservice::MediaHost> media_;
  std::shared_ptr<std::atomic<int>> media_conn_queries_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<fakeservice::ChatConnection> conn_;

  std::shared_ptr<client::store::sqlstore::DB> db_;
  std::shared_ptr<client::store::sqlstore::Container> container_;
  std::shared_ptr<client::store::Device> device_;
  std::vector<std::shared_ptr<client::Client>> clients_;
  std::shared_ptr<EventRecord> events_ = std::make_shared<EventRecord>();
  std::shared_ptr<LogCapture> log_;
};

}  // namespace rw::testing

#endif  // RW_TESTING_HARNESS_CLIENT_RIG_H_
