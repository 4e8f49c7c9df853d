/*
 * Picks the registration or login payload by whether an id is present; the empty-id check uses
 * abort, so it also holds where assert is disabled.
 */
#include "client/core/get_client_payload.h"

#include <cstdio>
#include <cstdlib>

namespace rw::client {

WAWebProtobufsWa6::ClientPayload GetClientPayload(const std::optional<JID>& id,
                                                  const RegistrationKeys& keys) {
  if (!id) return RegistrationPayload(keys);
  if (*id == JID{}) {
    std::fputs("GetClientPayload called with empty JID\n", stderr);
    std::abort();
  }
  return LoginPayload(id->UserInt(), id->device);
}

}  // namespace rw::client
