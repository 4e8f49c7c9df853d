/*
 * Builds the errors shared by the message types, ending each with the message kind so that a
 * failure names the format concerned.
 */
#include "signal/protocol/message_version.h"

#include "signal/errors.h"

namespace rw::signal::protocol {

Error CheckVersion(int version, std::string_view kind) {
  if (version <= 1) return Errorf("{} {} ({})", kErrTooOldMessageVersion, version, kind);
  if (version > kCurrentVersion) return Errorf("{} {} ({})", kErrUnknownMessageVersion, version, kind);
  return {};
}

Error IncompleteMessage(std::string_view kind) {
  return Errorf("{} ({})", kErrIncompleteMessage, kind);
}

}  // namespace rw::signal::protocol
