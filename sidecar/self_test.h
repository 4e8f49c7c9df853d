#ifndef RW_SIDECAR_SELF_TEST_H_
#define RW_SIDECAR_SELF_TEST_H_

#include "common/error.h"

namespace rw::sidecar {

// Offline check of the auth storage: creates a database in a fresh temporary
// directory, asks it for a device, snapshots and validates it. The directory is
// removed on every path.
Error RunSelfTest();

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_SELF_TEST_H_
