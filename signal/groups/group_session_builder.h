#ifndef RW_SIGNAL_GROUPS_GROUP_SESSION_BUILDER_H_
#define RW_SIGNAL_GROUPS_GROUP_SESSION_BUILDER_H_

#include "common/ctx.h"
#include "common/result.h"
#include "signal/protocol/sender_key_message.h"
#include "signal/protocol/signal_address.h"
#include "signal/state/store/sender_key_store.h"

namespace rw::signal::groups {

// Creates our sender key for a group and takes in other senders' keys from
// their distribution messages. Holds a reference to the store, which must
// outlive it; not thread-safe.
class SessionBuilder {
 public:
  explicit SessionBuilder(store::SenderKey& store) : store_(store) {}

  // The distribution message of our current state for `name` (group, our own
  // address), first creating and storing a state when the record has none: a
  // random key ID and chain key at iteration 0 and a fresh signing key pair.
  // An existing state is returned as it is. Errors: the random source's and the
  // store's.
  Result<protocol::SenderKeyDistributionMessage> Create(Ctx ctx,
                                                        const protocol::SenderKeyName& name);

  // Puts a state made from a sender's distribution message in front of its
  // record (at most five states kept, the oldest dropped) and stores the
  // record. A message whose key ID and signing key are those of the state that
  // decrypts that key ID, and whose iteration that state has reached already,
  // is stale: the record is kept as it is, so that messages decrypted once
  // stay old and held-back keys stay reachable. Errors: the store's.
  Error Process(Ctx ctx, const protocol::SenderKeyName& name,
                const protocol::SenderKeyDistributionMessage& message);

 private:
  store::SenderKey& store_;
};

}  // namespace rw::signal::groups

#endif  // RW_SIGNAL_GROUPS_GROUP_SESSION_BUILDER_H_
