#ifndef RW_SIGNAL_PROTOCOL_MESSAGE_VERSION_H_
#define RW_SIGNAL_PROTOCOL_MESSAGE_VERSION_H_

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace rw::signal::protocol {

// The only message version this library writes.
inline constexpr int kCurrentVersion = 3;

// Wire types of the messages: the stanza's "msg", "pkmsg" and "skmsg".
inline constexpr int kWhisperType = 2;
inline constexpr int kPreKeyType = 3;
inline constexpr int kSenderKeyType = 4;

// The version byte written in front of a message: the version's decimal digit
// as text, which for version 3 is 0x33 = (3 << 4) | 3, the value peers expect.
// Readers take the version as the first byte shifted right by four, so the
// byte written for a parsed version (a MAC or signature input) is this one,
// not necessarily the byte that arrived.
inline std::uint8_t VersionByte(int version) {
  return static_cast<std::uint8_t>('0' + version);
}
inline int VersionOf(std::uint8_t first_byte) { return first_byte >> 4; }

// Versions 2 and 3 are read. Otherwise "too old message version <v> (<kind>)"
// for 0 and 1, "unknown message version <v> (<kind>)" from 4 on.
Error CheckVersion(int version, std::string_view kind);

// "incomplete message (<kind>)".
Error IncompleteMessage(std::string_view kind);

}  // namespace rw::signal::protocol

#endif  // RW_SIGNAL_PROTOCOL_MESSAGE_VERSION_H_
