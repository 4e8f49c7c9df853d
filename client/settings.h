#ifndef RW_CLIENT_SETTINGS_H_
#define RW_CLIENT_SETTINGS_H_

#include <array>
#include <cstdint>
#include <string>

namespace rw::client {

// Platform types of the companion device properties; the values are the wire
// enumeration.
enum class DevicePlatformType : std::int32_t {
  kUnknown = 0,
  kChrome = 1,
  kFirefox = 2,
  kIE = 3,
  kOpera = 4,
  kSafari = 5,
  kEdge = 6,
  kDesktop = 7,
  kIPad = 8,
  kAndroidTablet = 9,
  kOhana = 10,
  kAluminium = 11,
  kCatalina = 12,
  kTclTv = 13,
  kIOSPhone = 14,
  kIOSCatalyst = 15,
  kAndroidPhone = 16,
  kAndroidAmbiguous = 17,
  kWearOS = 18,
  kARWrist = 19,
  kARDevice = 20,
  kUWP = 21,
  kVR = 22,
};

// The identity every connection of this process presents to the server: what
// the login payload and the pairing read. Process-wide; set once at start-up,
// before any client exists.
struct CompanionIdentity {
  std::string os_name;
  std::array<std::uint32_t, 3> os_version{};
  DevicePlatformType platform = DevicePlatformType::kUnknown;
};

// Sets the operating-system name and version announced to the server.
void SetOSInfo(std::string name, std::array<std::uint32_t, 3> version);
// Sets the platform type of the companion device properties.
void SetDevicePlatformType(DevicePlatformType platform);
// A copy of the current identity; safe from any thread.
CompanionIdentity GetCompanionIdentity();

}  // namespace rw::client

#endif  // RW_CLIENT_SETTINGS_H_
