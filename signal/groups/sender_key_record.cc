/*
 * Searches and trims a newest-first list of sender-key states, and hands conversion to and from
 * the stored form to the serializer.
 */
#include "signal/groups/sender_key_record.h"

#include <algorithm>

#include "signal/serialize/sender_key_json.h"

namespace rw::signal::groups {

SenderKeyState* SenderKeyRecord::StateByID(std::uint32_t key_id) {
  auto it = std::find_if(states_.begin(), states_.end(),
                         [&](const SenderKeyState& s) { return s.KeyID() == key_id; });
  // The pointer aims into the vector, so a later AddState or SetState leaves it dangling.
  return it == states_.end() ? nullptr : &*it;
}

void SenderKeyRecord::AddState(SenderKeyState state) {
  states_.insert(states_.begin(), std::move(state));
  // The oldest state sits last, so cutting the tail of six drops it.
  if (states_.size() > kMaxSenderKeyStates) states_.resize(kMaxSenderKeyStates);
}

void SenderKeyRecord::SetState(SenderKeyState state) {
  states_.clear();
  states_.push_back(std::move(state));
}

Bytes SenderKeyRecord::Serialize() const { return serialize::SerializeSenderKeyRecord(*this); }

Result<SenderKeyRecord> NewSenderKeyRecordFromBytes(ByteView serialized) {
  return serialize::DeserializeSenderKeyRecord(serialized);
}

}  // namespace rw::signal::groups
