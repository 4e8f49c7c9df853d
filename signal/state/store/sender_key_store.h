#ifndef RW_SIGNAL_STATE_STORE_SENDER_KEY_STORE_H_
#define RW_SIGNAL_STATE_STORE_SENDER_KEY_STORE_H_

#include "common/ctx.h"
#include "common/result.h"
#include "signal/protocol/signal_address.h"

namespace rw::signal::groups {
// The sender-key record (group sender keys); defined with the group cipher.
class SenderKeyRecord;
}  // namespace rw::signal::groups

namespace rw::signal::store {

// Group sender-key records by (group, sender).
class SenderKey {
 public:
  virtual ~SenderKey() = default;
  // An empty record when none is stored.
  virtual Result<groups::SenderKeyRecord> LoadSenderKey(Ctx ctx,
                                                        const protocol::SenderKeyName& name) = 0;
  virtual Error StoreSenderKey(Ctx ctx, const protocol::SenderKeyName& name,
                               const groups::SenderKeyRecord& record) = 0;
};

}  // namespace rw::signal::store

#endif  // RW_SIGNAL_STATE_STORE_SENDER_KEY_STORE_H_
