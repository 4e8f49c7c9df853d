#ifndef RW_TESTING_HARNESS_PAIRED_DEVICE_H_
#define RW_TESTING_HARNESS_PAIRED_DEVICE_H_

#include <memory>
#include <string_view>

#include "client/store/device.h"
#include "client/store/sqlstore/container.h"
#include "common/result.h"

namespace rw::testing {

// A device as pairing would leave it: fresh keys, the id `jid` (for example
// "123:4@s.whatsapp.net") and a signed identity of the right sizes, saved in
// `container`.
Result<std::shared_ptr<client::store::Device>> SavePairedDevice(client::store::sqlstore::Container& container,
                                                                std::string_view jid);

}  // namespace rw::testing

#endif  // RW_TESTING_HARNESS_PAIRED_DEVICE_H_
