#ifndef RW_SIGNAL_STATE_STORE_SESSION_STORE_H_
#define RW_SIGNAL_STATE_STORE_SESSION_STORE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/result.h"
#include "signal/protocol/signal_address.h"
#include "signal/state/record/session_record.h"

namespace rw::signal::store {

// Pairwise session records by remote address. Records travel by value: a caller
// changes its copy and stores it back only when the operation succeeded, so a
// failed decryption leaves the stored record as it was.
class Session {
 public:
  virtual ~Session() = default;
  // A fresh empty record when none is stored; an error when a stored one
  // cannot be read.
  virtual Result<record::Session> LoadSession(Ctx ctx, const protocol::SignalAddress& address) = 0;
  virtual Error StoreSession(Ctx ctx, const protocol::SignalAddress& address,
                             const record::Session& record) = 0;
  virtual Result<bool> ContainsSession(Ctx ctx, const protocol::SignalAddress& address) = 0;
  // Not called by the session code.
  virtual Result<std::vector<std::uint32_t>> GetSubDeviceSessions(Ctx ctx,
                                                                  const std::string& name) = 0;
  virtual Error DeleteSession(Ctx ctx, const protocol::SignalAddress& address) = 0;
  virtual Error DeleteAllSessions(Ctx ctx) = 0;
};

}  // namespace rw::signal::store

#endif  // RW_SIGNAL_STATE_STORE_SESSION_STORE_H_
