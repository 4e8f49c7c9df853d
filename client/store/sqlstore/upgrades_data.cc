#include "client/store/sqlstore/upgrade.h"

namespace rw::client::store::sqlstore {

const UpgradeTable& StoreUpgrades() {
  // The upgrade files of upgrades/, embedded at configure time.
  static const UpgradeTable table = UpgradeTable::FromFiles({
#include "client/store/sqlstore/upgrades.inc"
  });
  return table;
}

}  // namespace rw::client::store::sqlstore
