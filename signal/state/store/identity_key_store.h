#ifndef RW_SIGNAL_STATE_STORE_IDENTITY_KEY_STORE_H_
#define RW_SIGNAL_STATE_STORE_IDENTITY_KEY_STORE_H_

#include <cstdint>

#include "common/ctx.h"
#include "common/result.h"
#include "signal/keys/identity.h"
#include "signal/protocol/signal_address.h"

namespace rw::signal::store {

// Our identity and the identities we have seen. Implemented by the device store;
// synchronous, with the caller's token first.
class IdentityKey {
 public:
  virtual ~IdentityKey() = default;
  virtual identity::KeyPair GetIdentityKeyPair(Ctx ctx) = 0;
  virtual std::uint32_t GetLocalRegistrationID(Ctx ctx) = 0;
  // True when `key` may be used for `address` (first use is trusted).
  virtual Result<bool> IsTrustedIdentity(Ctx ctx, const protocol::SignalAddress& address,
                                         const identity::Key& key) = 0;
  virtual Error SaveIdentity(Ctx ctx, const protocol::SignalAddress& address,
                             const identity::Key& key) = 0;
};

}  // namespace rw::signal::store

#endif  // RW_SIGNAL_STATE_STORE_IDENTITY_KEY_STORE_H_
