#ifndef RW_SIGNAL_STATE_STORE_PREKEY_STORE_H_
#define RW_SIGNAL_STATE_STORE_PREKEY_STORE_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "common/ctx.h"
#include "common/result.h"
#include "signal/state/record/prekey_record.h"

namespace rw::signal::store {

// Our one-time prekeys. Only LoadPreKey and RemovePreKey are called by the
// session code; the rest exist for completeness of the interface.
class PreKey {
 public:
  virtual ~PreKey() = default;
  // Absent (not an error) when there is no prekey with that ID.
  virtual Result<std::optional<record::PreKey>> LoadPreKey(Ctx ctx, std::uint32_t id) = 0;
  virtual Error RemovePreKey(Ctx ctx, std::uint32_t id) = 0;
  virtual Result<bool> ContainsPreKey(Ctx ctx, std::uint32_t id) = 0;
  virtual Error StorePreKey(Ctx ctx, std::uint32_t id, const record::PreKey& record) = 0;
};

// Our signed prekeys. Only LoadSignedPreKey is called by the session code.
class SignedPreKey {
 public:
  virtual ~SignedPreKey() = default;
  // Absent (not an error) when there is no signed prekey with that ID.
  virtual Result<std::optional<record::SignedPreKey>> LoadSignedPreKey(Ctx ctx,
                                                                       std::uint32_t id) = 0;
  virtual Result<std::vector<record::SignedPreKey>> LoadSignedPreKeys(Ctx ctx) = 0;
  virtual Result<bool> ContainsSignedPreKey(Ctx ctx, std::uint32_t id) = 0;
  virtual Error StoreSignedPreKey(Ctx ctx, std::uint32_t id,
                                  const record::SignedPreKey& record) = 0;
  virtual Error RemoveSignedPreKey(Ctx ctx, std::uint32_t id) = 0;
};

}  // namespace rw::signal::store

#endif  // RW_SIGNAL_STATE_STORE_PREKEY_STORE_H_
