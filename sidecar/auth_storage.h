#ifndef RW_SIDECAR_AUTH_STORAGE_H_
#define RW_SIDECAR_AUTH_STORAGE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "common/ctx.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client::store {
class Device;
}

namespace rw::sidecar {

// Returned by every storage operation of a build without the client store.
inline const Error kErrAuthStorageUnavailable =
    Error::New("auth storage is not available in this build");

// The auth database of all bots: the client store's tables plus the mapping from
// host bot ids to devices. Operations are serialised by the storage's own lock.
class AuthStorage {
 public:
  // Opens (creating if needed) the database at `path` and upgrades its schema.
  static Result<std::unique_ptr<AuthStorage>> Open(Ctx ctx, std::string path);

  // False in a build without the client store: then only Open and Close work.
  static bool Available();

  ~AuthStorage();

  // Closes the database; a second call succeeds without effect.
  Error Close();

  // The device bound to `bot_id`, or a new unpaired device when there is none.
  Result<std::shared_ptr<client::store::Device>> DeviceForBot(Ctx ctx, std::int64_t bot_id);
  // Records that `bot_id` runs as `device`.
  Error BindBot(Ctx ctx, std::int64_t bot_id, const client::store::Device& device);
  // Deletes the bot's device (the mapped one, else `device`) and its mapping.
  Error DeleteBot(Ctx ctx, std::int64_t bot_id, std::shared_ptr<client::store::Device> device);
  // Copies the database to `destination` and validates the copy.
  Error Snapshot(Ctx ctx, const std::string& destination);

 private:
  AuthStorage() = default;
  bool closed_ = false;
};

// Checks that the file at `path` is an intact auth database with every table.
Error ValidateAuthDatabase(Ctx ctx, const std::string& path);

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_AUTH_STORAGE_H_
