#ifndef RW_CLIENT_STORE_SQLSTORE_CONTAINER_H_
#define RW_CLIENT_STORE_SQLSTORE_CONTAINER_H_

#include <memory>
#include <string_view>
#include <vector>

#include "client/store/device.h"
#include "client/store/sqlstore/db.h"
#include "client/store/sqlstore/lid_map.h"
#include "common/log.h"

namespace rw::client::store::sqlstore {

inline const Error kErrDeviceJIDUnknown =
    Error::New("device JID must be known before accessing database");
inline const Error kErrForeignKeysDisabled = Error::New("foreign keys are not enabled");

// Owns one SQL database holding any number of devices and all their data:
// creates and upgrades the schema, makes new unpaired devices, and loads, saves
// and deletes device rows. Every loaded device gets a per-device SQLStore and
// the container's shared LID map.
//
// Shared by all devices and tasks; statements run one at a time on the DB.
class Container final : public DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  // Wraps an open database. The dialect must be "sqlite3" (or "sqlite");
  // anything else is a programming error and throws std::invalid_argument. A
  // null logger discards everything.
  static std::shared_ptr<Container> NewWithDB(std::shared_ptr<DB> db, std::string_view dialect,
                                              std::shared_ptr<Logger> log);

  // Brings the schema to version 18. Requires foreign keys to be on (device
  // deletion relies on cascading deletes): kErrForeignKeysDisabled otherwise.
  // A database written by newer code fails with kErrUnsupportedDatabaseVersion.
  Error Upgrade(Ctx ctx);

  // A new unpaired device with fresh keys. Nothing is written until it is paired
  // and saved.
  std::shared_ptr<Device> NewDevice();

  // The device stored under `jid`; null (without an error) when there is none.
  // A row with keys of the wrong length fails with kErrInvalidLength.
  Result<std::shared_ptr<Device>> GetDevice(Ctx ctx, const JID& jid);
  // Every stored device.
  Result<std::vector<std::shared_ptr<Device>>> GetAllDevices(Ctx ctx);

  // Inserts the device, or for a stored one updates only its LID and profile
  // values (keys and signed identity never change). kErrDeviceJIDUnknown when
  // the device has no ID.
  Error PutDevice(Ctx ctx, Device& device) override;
  // Deletes the device row and, through the foreign keys, all its data (privacy
  // tokens and the LID map excepted).
  Error DeleteDevice(Ctx ctx, Device& device) override;

  void Close();

  const std::shared_ptr<DB>& Database() const { return db_; }
  const std::shared_ptr<CachedLIDMap>& LIDMap() const { return lid_map_; }

 private:
  Container(std::shared_ptr<DB> db, std::shared_ptr<Logger> log);
  void Initialize(Device& device);
  Result<std::vector<std::shared_ptr<Device>>> LoadDevices(std::string_view where,
                                                           const std::string* jid);

  std::shared_ptr<DB> db_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<CachedLIDMap> lid_map_;
};

}  // namespace rw::client::store::sqlstore

#endif  // RW_CLIENT_STORE_SQLSTORE_CONTAINER_H_
