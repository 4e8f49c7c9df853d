#ifndef RW_SIGNAL_STATE_STORE_SIGNAL_PROTOCOL_STORE_H_
#define RW_SIGNAL_STATE_STORE_SIGNAL_PROTOCOL_STORE_H_

#include "signal/state/store/identity_key_store.h"
#include "signal/state/store/prekey_store.h"
#include "signal/state/store/sender_key_store.h"
#include "signal/state/store/session_store.h"

namespace rw::signal::store {

// Everything the Signal library reads and writes; the device implements it.
class SignalProtocol : public IdentityKey,
                       public PreKey,
                       public SignedPreKey,
                       public Session,
                       public SenderKey {};

}  // namespace rw::signal::store

#endif  // RW_SIGNAL_STATE_STORE_SIGNAL_PROTOCOL_STORE_H_
