#ifndef RW_SIGNAL_GROUPS_SENDER_KEY_RECORD_H_
#define RW_SIGNAL_GROUPS_SENDER_KEY_RECORD_H_

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "signal/groups/sender_key_state.h"

namespace rw::signal::groups {

// Sender-key states kept per (group, sender); beyond this the oldest go.
inline constexpr std::size_t kMaxSenderKeyStates = 5;

// The sender-key record of one sender in one group: its states, most recent
// first; the first is current. A default-made record is empty (none stored).
// A plain value; not thread-safe.
class SenderKeyRecord {
 public:
  SenderKeyRecord() = default;

  bool IsEmpty() const { return states_.empty(); }
  // Most recent first.
  const std::vector<SenderKeyState>& States() const { return states_; }
  std::vector<SenderKeyState>& States() { return states_; }

  // The current state; nullptr when the record is empty.
  SenderKeyState* CurrentState() { return states_.empty() ? nullptr : &states_.front(); }
  // The first state with that key ID; nullptr when none has it.
  SenderKeyState* StateByID(std::uint32_t key_id);

  // Puts a state in front; the oldest goes when there are then more than
  // kMaxSenderKeyStates.
  void AddState(SenderKeyState state);
  // Replaces every state with this one.
  void SetState(SenderKeyState state);

  // The stored form (JSON); see serialize/sender_key_json.h. Never fails.
  Bytes Serialize() const;

  friend bool operator==(const SenderKeyRecord&, const SenderKeyRecord&) = default;

 private:
  std::vector<SenderKeyState> states_;
};

// Reads a record from its stored form; see serialize/sender_key_json.h for the
// errors.
Result<SenderKeyRecord> NewSenderKeyRecordFromBytes(ByteView serialized);

}  // namespace rw::signal::groups

#endif  // RW_SIGNAL_GROUPS_SENDER_KEY_RECORD_H_
