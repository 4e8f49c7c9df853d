#ifndef RW_CLIENT_CORE_GET_CLIENT_PAYLOAD_H_
#define RW_CLIENT_CORE_GET_CLIENT_PAYLOAD_H_

#include <optional>

#include "client/core/client_payload.h"
#include "client/proto/wa6.pb.h"
#include "client/types/jid.h"

namespace rw::client {

// The payload a device sends at the end of the handshake: without an id it
// asks to register (RegistrationPayload of `keys`), with one it logs in as
// that id's user and device (LoginPayload). Takes the device's fields rather
// than the device, so the handshake does not depend on the store.
//
// REQUIRES: `id`, when present, is not the empty JID. An empty one is a
// programming error: the process aborts with "GetClientPayload called with
// empty JID".
WAWebProtobufsWa6::ClientPayload GetClientPayload(const std::optional<JID>& id,
                                                  const RegistrationKeys& keys);

}  // namespace rw::client

#endif  // RW_CLIENT_CORE_GET_CLIENT_PAYLOAD_H_
