/*
 * Keeps one identity for the whole process behind a mutex; the setters change parts of it and
 * readers get a copy.
 */
#include "client/settings.h"

#include <mutex>

namespace rw::client {

namespace {
std::mutex& IdentityMutex() {
  static std::mutex mu;
  return mu;
}
// Hold IdentityMutex() for as long as the returned reference is used.
CompanionIdentity& Identity() {
  static CompanionIdentity identity;
  return identity;
}
}  // namespace

void SetOSInfo(std::string name, std::array<std::uint32_t, 3> version) {
  std::lock_guard lock(IdentityMutex());
  Identity().os_name = std::move(name);
  Identity().os_version = version;
}

void SetDevicePlatformType(DevicePlatformType platform) {
  std::lock_guard lock(IdentityMutex());
  Identity().platform = platform;
}

CompanionIdentity GetCompanionIdentity() {
  std::lock_guard lock(IdentityMutex());
  return Identity();
}

}  // namespace rw::client
