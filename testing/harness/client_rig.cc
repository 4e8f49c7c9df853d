/*
 * Brings up a client against a simulated chat server, or an external one, with a SQLite store in a
 * temporary directory, and tears it all down again. Construction goes service, store, client,
 * since the client needs the service's URL and root key and the store's device. Work on the store
 * and the clients is handed to one io_context through OnIo and Await, and WaitReady bounds the
 * wait for it. When that bound runs out, frozen_ is set: CheckRunning then refuses further work,
 * and Close releases the objects on the calling thread. LogCapture and EventRecord are
 * mutex-guarded lists of lines with their own waits, whose timeouts leave the rig running.
 */
#include "testing/harness/client_rig.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "client/binary/attr_utility.h"
#include "client/store/device.h"
#include "client/store/sqlstore/container.h"
#include "client/store/sqlstore/db.h"
#include "testing/fakeservice/directory.h"
#include "testing/fakeservice/groups.h"
#include "testing/fakeservice/media_conn.h"
#include "testing/fakeservice/media_host.h"
#include "testing/fakeservice/messages.h"
#include "testing/fakeservice/prekeys_service.h"
#include "testing/fakeservice/user.h"
#include "testing/harness/paired_device.h"

namespace rw::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::binary::Node;
using client::binary::Nodes;

namespace {

// How long a frozen io thread gets to leave the handler it is in.
constexpr std::chrono::seconds kFreezeGrace{10};
// How often WaitUntil looks again with an io thread.
constexpr std::chrono::milliseconds kPollEvery{2};
// Without an io thread: the longest a wait runs the io_context before it
// looks again (it also looks after every handler).
constexpr std::chrono::milliseconds kStepAtMost{50};

// {"a", "b"} becomes "[a, b]" and an empty list "[]".
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : ", ") + l;
  return "[" + out + "]";
}

std::string Where(const std::source_location& where) {
  std::string_view file = where.file_name();
  // The path from the source tree's top: tests/x.cc rather than /work/.../tests/x.cc.
  for (std::string_view top : {"/tests/", "/bench/", "/testing/", "/client/", "/sidecar/"}) {
    // The first name in the list that occurs wins, at its last occurrence, and at + 1 drops the
    // leading slash: "/client/a/tests/x.cc" gives "tests/x.cc". A path with none of the names is
    // printed whole.
    if (auto at = file.rfind(top); at != std::string_view::npos) {
      file.remove_prefix(at + 1);
      break;
    }
  }
  return fmt::format("{}:{}", file, where.line());
}

}  // namespace

std::string FormatLimit(std::chrono::milliseconds limit) {
  // 20000 ms prints as "20 s", but 1500 ms stays "1500 ms", so that no fraction is lost.
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// --- LogCapture ---

struct LogCapture::Shared {
  // Guards `lines`, which the root logger and its sub-loggers all append to.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : LogCapture("Client", std::make_shared<Shared>()) {}

LogCapture::LogCapture(std::string module, std::shared_ptr<Shared> shared)
    : module_(std::move(module)), shared_(std::move(shared)) {}

std::shared_ptr<Logger> LogCapture::Sub(std::string_view module) {
  // Plain new, because the constructor is private and make_shared could not reach it. Passing
  // shared_ on puts the sub-logger's lines into the same list and wakes the same waiters. Names
  // nest: Sub("A") of the root logs as "Client/A".
  return std::shared_ptr<LogCapture>(new LogCapture(module_ + "/" + std::string(module), shared_));
}

void LogCapture::Write(LogLevel, std::string_view line) {
  std::lock_guard lock(shared_->mu);
  shared_->lines.push_back(module_ + ": " + std::string(line));
  // Wakes all waiters, since each may be looking for a different text.
  shared_->cv.notify_all();
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(shared_->mu);
  return shared_->lines;
}

int LogCapture::Count(std::string_view needle) const {
  std::lock_guard lock(shared_->mu);
  return static_cast<int>(
      std::count_if(shared_->lines.begin(), shared_->lines.end(),
                    [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

std::string LogCapture::Matching(std::string_view needle) const {
  std::string out;
  // Lines() returns a copy made under the lock, so the search does not hold up threads that are
  // logging.
  for (const std::string& l : Lines()) {
    if (l.find(needle) != std::string::npos) out += l + "\n";
  }
  return out;
}

bool LogCapture::Wait(std::string_view needle, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mu);
  // The condition is tested before the first sleep, so a line logged earlier counts too. This
  // blocks the calling thread without running any io_context: on a rig without an io thread, lines
  // its clients would log from there cannot arrive meanwhile.
  bool found = shared_->cv.wait_for(lock, limit, [&] {
    return std::any_of(shared_->lines.begin(), shared_->lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  });
  if (!found) {
    throw WaitTimeout(
        fmt::format("client_rig: timed out after {} waiting for a log line with \"{}\"",
                    FormatLimit(limit), needle));
  }
  return true;
}

// --- EventRecord ---

void EventRecord::Add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  cv_.notify_all();
}

void EventRecord::Clear() {
  std::lock_guard lock(mu_);
  // No notify: the waits ask for at least some number of lines, which removing lines cannot bring
  // about. Later counts start from zero again.
  lines_.clear();
}

std::vector<std::string> EventRecord::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t EventRecord::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

int EventRecord::Count(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  return CountLocked(prefix);
}

// Call with mu_ held. Wait's condition runs under that lock and so cannot use Count, which would
// lock the non-recursive mutex again.
int EventRecord::CountLocked(std::string_view prefix) const {
  return static_cast<int>(std::count_if(
      lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

bool EventRecord::Wait(std::string_view prefix, int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return WaitLocked(lock, fmt::format("{} event(s) \"{}\"", count, prefix), limit,
                    [&] { return CountLocked(prefix) >= count; });
}

bool EventRecord::WaitSize(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return WaitLocked(lock, fmt::format("{} event(s)", count), limit,
                    [&] { return lines_.size() >= count; });
}

bool EventRecord::WaitLocked(std::unique_lock<std::mutex>& lock, std::string_view what,
                             std::chrono::milliseconds limit,
                             const std::function<bool()>& done) const {
  // wait_for returns with the lock held again, also on a timeout, so the text below can read
  // lines_.
  if (cv_.wait_for(lock, limit, done)) return true;
  throw WaitTimeout(fmt::format("client_rig: timed out after {} waiting for {}; events so far: {}",
                                FormatLimit(limit), what, Joined(lines_)));
}

// --- ClientRig ---

ClientRig::ClientRig(Options options) : options_(std::move(options)) {
  static std::atomic<int> rigs{0};
  // The process id separates test processes that run at once, the counter the rigs within one
  // process.
  dir_ = (fs::temp_directory_path() / fmt::format("rw-rig-{}-{}", ::getpid(), rigs++)).string();
  // An earlier process with the same id may have left its directory behind; its database must not
  // be picked up.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // Without this guard the io_context would count as out of work whenever nothing is pending and
  // stop: run() would end the io thread early, and StepIo would find a stopped context. Hence it
  // comes before the thread starts.
  work_.emplace(io_.get_executor());
  if (options_.io_thread) {
    // std::thread has no timed join. Freeze waits on this future instead, to bound how long it
    // waits for run() to return.
    std::promise<void> ended;
    thread_done_ = ended.get_future();
    thread_ = std::thread([this, ended = std::move(ended)]() mutable {
      io_.run();
      ended.set_value();
    });
  }
  if (options_.capture_log) log_ = std::make_shared<LogCapture>();
  if (!options_.summarize) {
    // "events.Connected" is recorded as "Connected"; 7 is the length of "events.".
    options_.summarize = [](const client::events::Event& e) {
      std::string_view name = e.TypeName();
      if (name.starts_with("events.")) name.remove_prefix(7);
      return std::string(name);
    };
  }
  // A constructor that throws runs no destructor: tear down what started.
  try {
    StartService();
    OpenStore();
    if (options_.start_client) StartClient(options_.client);
  } catch (...) {
    try {
      Close();
    } catch (const std::exception& e) {
      // Only printed, so that the rethrow below still reports why the start failed.
      std::fprintf(stderr, "client_rig: teardown after a failed start: %s\n", e.what());
    }
    StopService();
    throw;
  }
}

ClientRig::~ClientRig() {
  try {
    Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::abort();
  }
  // Comes after Close, so the rig's clients have been released before the server goes.
  StopService();
}

void ClientRig::StopService() {
  // The caller's connections are gone (they were declared after the rig);
  // the server goes before the media host its handler names.
  conn_.reset();
  phone_.reset();
  relay_.reset();
  directory_.reset();
  groups_.reset();
  server_.reset();
  media_.reset();
}

void ClientRig::StartService() {
  bool services = options_.directory || options_.relay || options_.groups || options_.phone ||
                  options_.media_listeners > 0;
  if (options_.external) {
    // Each service is installed on a ChatServer object in this process, which an external service
    // does not provide.
    if (services) throw RigError("client_rig: the services need the rig's own server");
    url_ = options_.external->url;
    root_key_ = options_.external->root_key;
    return;
  }
  auto server = fakeservice::ChatServer::Start(options_.server);
  if (!server) throw RigError("client_rig: start the chat server: " + server.error().Text());
  server_ = std::move(*server);
  url_ = server_->URL();
  root_key_ = server_->RootKey();
  if (options_.directory || options_.relay) {
    directory_ = fakeservice::UserDirectory::Install(*server_);
  }
  if (options_.relay) relay_ = fakeservice::MessageRelay::Install(*server_, directory_);
  if (options_.groups) groups_ = fakeservice::GroupRegistry::Install(*server_);
  if (options_.phone) phone_ = fakeservice::Phone::Attach(*server_, *options_.phone);
  if (options_.media_listeners > 0) {
    auto media = fakeservice::MediaHost::Start({.listeners = options_.media_listeners});
    if (!media) throw RigError("client_rig: start the media host: " + media.error().Text());
    media_ = std::move(*media);
    fakeservice::AnswerMediaConn(*server_, *media_, media_conn_queries_);
  }
}

void ClientRig::OpenStore() {
  // Opened on the thread that will use it: the database connection is tied to a thread, which is
  // why Close rebinds it before releasing it elsewhere.
  OnIo([this] {
    auto db = client::store::sqlstore::DB::Open(dir_ + "/auth.db");
    if (!db) throw RigError("client_rig: open the database: " + db.error().Text());
    db_ = *db;
    std::vector<const char*> pragmas;
    if (options_.sidecar_database) {
      pragmas = {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"};
    }
    pragmas.push_back("PRAGMA foreign_keys = ON");
    for (const char* pragma : pragmas) {
      // With an io thread, an exception thrown in here travels through the task's future and
      // reaches the caller of OnIo.
      if (Error err = db_->Exec(pragma))
        throw RigError(fmt::format("client_rig: {}: {}", pragma, err.Text()));
    }
    container_ = client::store::sqlstore::Container::NewWithDB(db_, "sqlite3", nullptr);
    if (Error err = container_->Upgrade(Ctx::Background())) {
      throw RigError("client_rig: upgrade the store: " + err.Text());
    }
    return 0;
  });
  // Outside the OnIo above, because both calls use OnIo themselves: nested, the io thread would
  // wait for work that only it can run.
  device_ =
      options_.paired ? SaveDevice(options_.pn, options_.lid, options_.push_name) : NewDevice();
}

std::shared_ptr<client::store::Device> ClientRig::SaveDevice(std::string_view pn,
                                                             std::string_view lid,
                                                             std::string_view push_name) {
  // Capturing the arguments by reference holds up because OnIo leaves only once the work is done
  // or the io_context has stopped for good.
  return OnIo([&] {
    auto device = SavePairedDevice(*container_, pn);
    if (!device) throw RigError("client_rig: save a paired device: " + device.error().Text());
    std::shared_ptr<client::store::Device> d = *device;
    if (!lid.empty()) {
      auto jid = client::ParseJID(lid);
      if (!jid) throw RigError("client_rig: the LID: " + jid.error().Text());
      d->lid = *jid;
      // The mapping is between users, so both JIDs go in without their device part, while d->lid
      // above keeps it.
      if (Error err = d->lids->PutLIDMapping(Ctx::Background(), jid->ToNonAD(), d->id->ToNonAD())) {
        throw RigError("client_rig: map the LID: " + err.Text());
      }
    }
    d->push_name = std::string(push_name);
    // Last, so that the LID and the push name set above are saved with the device.
    if (Error err = d->Save(Ctx::Background()))
      throw RigError("client_rig: save the device: " + err.Text());
    return d;
  });
}

std::shared_ptr<client::store::Device> ClientRig::NewDevice() {
  return OnIo([this] { return container_->NewDevice(); });
}

std::shared_ptr<fakeservice::UserDevice> ClientRig::AddUserDevice(const client::JID& lid,
                                                                  const client::JID& pn,
                                                                  std::uint32_t registration_id) {
  if (!relay_) throw RigError("client_rig: AddUserDevice needs the relay (Options::relay)");
  auto device = std::make_shared<fakeservice::UserDevice>(lid, pn, registration_id);
  // server_ is set whenever relay_ is, as the relay is installed only on the rig's own server.
  relay_->AddDevice(device, server_->prekeys().get());
  return device;
}

std::shared_ptr<client::Client> ClientRig::client() const {
  return clients_.empty() ? nullptr : clients_.back();
}

std::shared_ptr<client::Client> ClientRig::StartClient(ClientOptions options) {
  // Connected events of this client, for the wait below.
  auto connected = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<client::Client> client = OnIo([&] {
    client::ClientConfig config;
    config.chat_url = url_;
    config.origin = "https://web.example";
    config.noise_root_key = root_key_;
    if (media_) config.ca_file = media_->ca_file();
    if (log_) config.log = log_;
    // After the rig's own settings, so a test can override any of them.
    if (options.configure) options.configure(config);
    auto c =
        client::Client::New(io_.get_executor(), options.device ? options.device : device_, config);
    // The handler holds shared copies and no pointer to the rig, so it stays valid for a client
    // the caller keeps longer.
    c->AddEventHandler([events = events_, summarize = options_.summarize,
                        connected](const client::events::Event& e) {
      // Counted before the summary, so that a summarizer returning an empty line for this event
      // does not make the login wait run out.
      if (client::events::As<client::events::Connected>(e)) ++*connected;
      std::string line = summarize(e);
      if (!line.empty()) events->Add(std::move(line));
    });
    if (options.tune) options.tune(*c);
    return c;
  });
  // Registered before connecting, so that Close also stops a client whose connect or login fails.
  clients_.push_back(client);
  // It belonged to the previous client; conn() speaks for the latest one only.
  conn_.reset();
  if (!options.connect) return client;
  if (Error err = Connect()) throw RigError("client_rig: connect: " + err.Text());
  // The counter is this client's own, so an earlier client's Connected event cannot end the wait.
  WaitUntil("the client's Connected event", [&connected] { return connected->load() > 0; });
  if (server_) {
    auto conn = server_->NextConnection(Limit({}));
    if (!conn)
      throw WaitTimeout("client_rig: the server's side of the connection: " + conn.error().Text());
    conn_ = *conn;
  }
  return client;
}

Error ClientRig::Connect() {
  std::shared_ptr<client::Client> c = client();
  if (!c) throw RigError("client_rig: Connect without a client");
  // The coroutine holds its own reference to the client for as long as it runs.
  return Await([c]() -> awaitable<Error> { co_return co_await c->Connect(Ctx::Background()); });
}

void ClientRig::StopOne(const std::shared_ptr<client::Client>& client) {
  Await([client]() -> awaitable<int> {
    co_await client->Stop();
    co_return 0;
  });
}

void ClientRig::StopClient() {
  if (clients_.empty()) return;
  conn_.reset();
  // Taken off the list before the stop, so client() already names the previous client even if the
  // stop throws.
  std::shared_ptr<client::Client> c = std::move(clients_.back());
  clients_.pop_back();
  StopOne(c);
  // The last reference goes on the io thread, where the client lived.
  OnIo([&c] {
    c.reset();
    return 0;
  });
}

void ClientRig::Close() {
  if (closed_) return;
  // Users go before what they use: clients, device, container, then the database.
  auto release = [this] {
    clients_.clear();
    device_.reset();
    if (container_) container_->Close();
    container_.reset();
    db_.reset();
  };
  std::string failure;
  try {
    while (!frozen_ && !clients_.empty()) StopClient();
    conn_.reset();
    if (!frozen_) {
      // The list of clients is empty by now; this lets the store go on the thread it lived on.
      OnIo([&] {
        release();
        return 0;
      });
    }
  } catch (const RigError& e) {
    failure = e.what();  // a wait that ran out froze the rig
  }
  conn_.reset();
  if (!frozen_) {
    work_.reset();
    // Nothing is left to run, so the io thread returns from run() and can be joined without a time
    // limit.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  } else {
    // The io thread has ended: the connection is this thread's now.
    if (db_) db_->BindToCurrentThread();
    release();
  }
  // Not earlier: CheckRunning would then refuse the stops and the release above.
  closed_ = true;
  std::error_code ignored;
  // With an error_code, a directory that cannot be removed does not throw and hide a failed stop.
  fs::remove_all(dir_, ignored);
  // Thrown last, with everything released and closed_ set, so the destructor's own Close returns
  // at once.
  if (!failure.empty()) throw WaitTimeout(failure);
}

void ClientRig::CheckRunning() const {
  if (frozen_ || closed_) {
    throw RigError(
        "client_rig: the io_context no longer runs (closed, or an earlier wait ran out)");
  }
}

void ClientRig::StepIo(Duration most) {
  if (!options_.busy_poll) {
    io_.run_one_for(most);
  } else if (io_.poll_one() == 0) {
    std::this_thread::yield();
  }
}

void ClientRig::WaitReady(std::string_view what, const std::source_location& where, Duration limit,
                          const std::function<bool(Duration)>& ready) {
  limit = Limit(limit);
  bool done = false;
  if (options_.io_thread) {
    done = ready(limit);
  } else {
    auto until = std::chrono::steady_clock::now() + limit;
    // ready(0) only asks, since this thread has to run the handlers that produce the result. With
    // a limit of 120 ms and nothing to run, the steps last about 50, 50 and 20 ms. A handler is
    // never interrupted, so a long one can overrun the limit.
    while (!(done = ready(Duration::zero()))) {
      auto left = std::chrono::duration_cast<Duration>(until - std::chrono::steady_clock::now());
      if (left <= Duration::zero()) break;
      StepIo(std::min(left, kStepAtMost));
    }
  }
  if (done) return;
  Freeze();
  // `where` is a default argument of OnIo and Await, so it names the line that called them.
  throw WaitTimeout(fmt::format("client_rig: timed out after {} waiting for {} started at {} ({})",
                                FormatLimit(limit), what, Where(where), where.function_name()));
}

bool ClientRig::WaitUntil(std::string_view what, const std::function<bool()>& done,
                          Duration limit) {
  limit = Limit(limit);
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    auto left = std::chrono::duration_cast<Duration>(until - std::chrono::steady_clock::now());
    if (left <= Duration::zero()) {
      // No Freeze here: done() runs on this thread, so this wait leaves nothing in the io_context
      // that refers to the caller's frames.
      throw WaitTimeout(
          fmt::format("client_rig: timed out after {} waiting for {}", FormatLimit(limit), what));
    }
    if (options_.io_thread) {
      std::this_thread::sleep_for(std::min(left, kPollEvery));
    } else {
      // A stopped io_context runs no handlers, so without this check the loop would spin until the
      // limit. A condition that already holds returns true even on a closed rig.
      CheckRunning();
      StepIo(std::min(left, kStepAtMost));
    }
  }
  return true;
}

void ClientRig::Freeze() {
  if (frozen_) return;
  frozen_ = true;
  // stop() lets the handler in progress finish but starts no other; queued work stays unrun.
  io_.stop();
  if (!thread_.joinable()) return;
  if (thread_done_.wait_for(kFreezeGrace) != std::future_status::ready) {
    std::fprintf(stderr,
                 "client_rig: a wait ran out and the io thread is still inside a handler after %s; "
                 "ending the process\n",
                 FormatLimit(kFreezeGrace).c_str());
    // Throwing instead would unwind frames that the running handler may still refer to.
    std::abort();
  }
  // run() has already returned, so this join is short.
  thread_.join();
}

}  // namespace rw::testing
