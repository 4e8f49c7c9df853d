#ifndef RW_CLIENT_CORE_CLIENT_PAYLOAD_H_
#define RW_CLIENT_CORE_CLIENT_PAYLOAD_H_

// The process-wide client payload template, device properties and client
// version, and the two payloads built from them: registration (a new companion
// device) and login (a paired one). Shared by every client of the process; the
// setters are meant for start-up or between connections.

#include <array>
#include <cstdint>
#include <string>

#include "client/proto/companion_reg.pb.h"
#include "client/proto/wa6.pb.h"
#include "common/bytes.h"

namespace rw::client {

// A client version: three numbers, its text "a.b.c" and the MD5 of that text.
struct WAVersionContainer {
  std::array<std::uint32_t, 3> parts{};

  bool IsZero() const { return parts == std::array<std::uint32_t, 3>{}; }
  std::string String() const;
  // MD5 of String(), 16 bytes.
  Bytes Hash() const;
};

inline constexpr WAVersionContainer kDefaultWAVersion{{2, 3000, 1045305987}};

// Platform types of the companion device properties (the wire enumeration).
using DevicePlatformType = WACompanionReg::DeviceProps::PlatformType;

// The current client version (kDefaultWAVersion until SetWAVersion).
WAVersionContainer GetWAVersion();
// Makes `version` current and puts it into the payload template; the zero
// version changes nothing.
void SetWAVersion(WAVersionContainer version);
// Sets the operating system announced in the device properties and in the
// template's user agent ("%d.%d.%d" of the version).
void SetOSInfo(std::string name, std::array<std::uint32_t, 3> version);
// Sets the platform type of the device properties.
void SetDevicePlatformType(DevicePlatformType platform);

// Deep copies of the current templates.
WAWebProtobufsWa6::ClientPayload ClientPayloadTemplate();
WACompanionReg::DeviceProps DevicePropsTemplate();

// What registration announces about the new device's keys.
struct RegistrationKeys {
  std::uint32_t registration_id = 0;
  std::array<std::uint8_t, 32> identity_public{};
  std::uint32_t signed_prekey_id = 0;
  std::array<std::uint8_t, 32> signed_prekey_public{};
  std::array<std::uint8_t, 64> signed_prekey_signature{};
};

// The payload of a device that has no id yet: it asks to register.
WAWebProtobufsWa6::ClientPayload RegistrationPayload(const RegistrationKeys& keys);
// The payload of a paired device logging in as `user` (the account's number)
// and `device`.
WAWebProtobufsWa6::ClientPayload LoginPayload(std::uint64_t user, std::uint32_t device);

}  // namespace rw::client

#endif  // RW_CLIENT_CORE_CLIENT_PAYLOAD_H_
