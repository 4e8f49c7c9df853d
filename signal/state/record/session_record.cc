/*
 * Keeps the archived states behind the current one and finds a state by version and base key.
 * Replacing the current state goes through PushArchived, which puts the replaced state at the
 * front and holds the list to its limit. Reading and writing the stored form is left to the
 * serializer.
 */
#include "signal/state/record/session_record.h"

#include <algorithm>

#include "signal/serialize/session_json.h"

namespace rw::signal::record {

namespace {

bool Matches(const State& state, int version, ByteView base_key) {
  // An empty state has version 0 and no base key, so the key is checked before it is dereferenced.
  if (state.SessionVersion() != version || !state.SenderBaseKey()) return false;
  Bytes serialized = state.SenderBaseKey()->Serialize();
  return std::equal(serialized.begin(), serialized.end(), base_key.begin(), base_key.end());
}

}  // namespace

bool Session::HasSessionState(int version, ByteView base_key) const {
  if (Matches(session_state_, version, base_key)) return true;
  return std::any_of(previous_states_.begin(), previous_states_.end(),
                     [&](const State& s) { return Matches(s, version, base_key); });
}

void Session::PushArchived(State state) {
  previous_states_.insert(previous_states_.begin(), std::move(state));
  // Entries are added at the front, so shrinking cuts the oldest from the back.
  if (previous_states_.size() > kArchivedStatesMaxLength) {
    previous_states_.resize(kArchivedStatesMaxLength);
  }
}

void Session::ArchiveCurrentState() {
  if (fresh_) return;
  PushArchived(std::exchange(session_state_, State()));
}

void Session::PromoteState(State state) {
  // Only adds to the archive: a caller promoting an archived state erases it there first, or it
  // would be held twice.
  PushArchived(std::exchange(session_state_, std::move(state)));
}

Bytes Session::Serialize() const { return serialize::SerializeSession(*this); }

Session Session::FromStored(State current, std::vector<State> previous) {
  Session s;
  s.session_state_ = std::move(current);
  s.previous_states_ = std::move(previous);
  s.fresh_ = false;
  return s;
}

Result<Session> NewSessionFromBytes(ByteView serialized) {
  return serialize::DeserializeSession(serialized);
}

}  // namespace rw::signal::record
