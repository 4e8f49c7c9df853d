#ifndef RW_SIGNAL_STATE_RECORD_SESSION_RECORD_H_
#define RW_SIGNAL_STATE_RECORD_SESSION_RECORD_H_

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "signal/state/record/session_state.h"

namespace rw::signal::record {

// The pairwise session with one remote device: the current state and up to
// kArchivedStatesMaxLength archived ones, most recent first. A default-made
// record is fresh: an empty current state, nothing archived, made because the
// store had none. A plain value; not thread-safe.
class Session {
 public:
  Session() = default;

  State& SessionState() { return session_state_; }
  const State& SessionState() const { return session_state_; }
  // Most recent first.
  std::vector<State>& PreviousSessionStates() { return previous_states_; }
  const std::vector<State>& PreviousSessionStates() const { return previous_states_; }
  // True only for a record made empty because the store had none; a record
  // read from bytes is not fresh.
  bool IsFresh() const { return fresh_; }

  // True when the current or an archived state has this version and a sender
  // base key whose 33-byte form equals `base_key`.
  bool HasSessionState(int version, ByteView base_key) const;

  // Archives the current state behind a new empty one; the oldest archived state
  // goes beyond the limit. A fresh record is left as it is, so that its empty
  // state is filled in place.
  void ArchiveCurrentState();
  // Archives the current state and makes `state` current.
  void PromoteState(State state);

  // The stored form (JSON). Never fails; see serialize/session_json.h.
  Bytes Serialize() const;

  // Builds a record read from storage (not fresh).
  static Session FromStored(State current, std::vector<State> previous);

  friend bool operator==(const Session&, const Session&) = default;

 private:
  void PushArchived(State state);

  State session_state_;
  std::vector<State> previous_states_;
  bool fresh_ = true;
};

// Reads a record from its stored form; see serialize/session_json.h for the
// errors.
Result<Session> NewSessionFromBytes(ByteView serialized);

}  // namespace rw::signal::record

#endif  // RW_SIGNAL_STATE_RECORD_SESSION_RECORD_H_
