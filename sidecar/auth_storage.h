#ifndef RW_SIDECAR_AUTH_STORAGE_H_
#define RW_SIDECAR_AUTH_STORAGE_H_

#include <cstdint>
#include <memory>
#include <string>

#include <atomic>

#include "common/ctx.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client::store {
class Device;
namespace sqlstore {
class DB;
class Container;
}  // namespace sqlstore
}  // namespace rw::client::store

namespace rw::sidecar {

class WalCheckpointer;

inline const Error kErrBindBeforePairing =
    Error::New("cannot bind bot before device pairing is persisted");

// The sidecar's own table: which device each host bot runs as.
inline constexpr std::string_view kMappingTable = "mossharbor_ravenwire_sessions";

// The auth database of all bots: the client store's tables plus the mapping from
// host bot ids to devices, on one SQLite connection shared with the client store.
// The database and its -wal and -shm companions hold private keys: a file this
// process creates is readable and writable by its owner only.
//
// Threads: the storage and the client store share one connection, which belongs
// to the io thread; every operation but Snapshot runs there. Snapshot runs on
// the pool and uses a read-only connection of its own (WAL lets it read while
// the bots write), so a long copy never holds the bots' connection.
class AuthStorage {
 public:
  // Opens (creating if needed) the database at `path`, applies the pragmas,
  // upgrades the client store's schema and creates the mapping table.
  static Result<std::unique_ptr<AuthStorage>> Open(Ctx ctx, std::string path);

  ~AuthStorage();

  // The client store on this database; null once closed.
  std::shared_ptr<client::store::sqlstore::Container> Store();

  // Closes the database; a second call succeeds without effect.
  Error Close();

  // The device bound to `bot_id`, or a new unpaired device when there is none.
  Result<std::shared_ptr<client::store::Device>> DeviceForBot(Ctx ctx, std::int64_t bot_id);
  // Records that `bot_id` runs as `device` (an upsert); kErrBindBeforePairing
  // when the device has no id yet.
  Error BindBot(Ctx ctx, std::int64_t bot_id, const client::store::Device& device);
  // Deletes the bot's device (the mapped one, else `device`) and its mapping.
  Error DeleteBot(Ctx ctx, std::int64_t bot_id, std::shared_ptr<client::store::Device> device);
  // How many bots are bound to a device.
  Result<std::int64_t> BoundBots();
  // Copies the database to `destination` and validates the copy. Blocking:
  // meant for the pool. Stops with the copy removed when `ctx` ends.
  Error Snapshot(Ctx ctx, const std::string& destination);

  // Moves WAL checkpoints off the committing thread to a thread of their own
  // (see WalCheckpointer); Close stops them first.
  void CheckpointInBackground();
  struct CheckpointCounts {
    std::uint64_t background = 0;
    std::uint64_t inline_ = 0;
  };
  CheckpointCounts checkpoint_counts() const;

 private:
  AuthStorage() = default;

  std::string path_;  // set once at Open; Snapshot reads it from the pool
  std::atomic<bool> closed_{false};
  std::shared_ptr<client::store::sqlstore::DB> db_;
  std::shared_ptr<WalCheckpointer> checkpointer_;
  std::shared_ptr<client::store::sqlstore::Container> container_;
};

// Checks that the file at `path` is an intact auth database with every table.
// Blocking: meant for the pool; stops early when `ctx` ends.
Error ValidateAuthDatabase(Ctx ctx, const std::string& path);

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_AUTH_STORAGE_H_
