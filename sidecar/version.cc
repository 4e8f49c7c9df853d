/*
 * Puts the build's versions, commit, compiler and protocol into one line of text.
 */
#include <fmt/format.h>

#include "sidecar/build_info.h"

namespace rw::sidecar {

// Clang also defines __GNUC__, so it has to be tested first or its builds would be reported as
// gcc.
std::string ToolchainField() {
#if defined(__clang__)
  return fmt::format("clang={}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc={}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "cxx=unknown";
#endif
}

std::string VersionLine() {
  return fmt::format("mossharbor-ravenwire {} ravenwire={} commit={} {} linux/amd64 protocol={}",
                     kSidecarVersion, kClientLibraryVersion, kCommit, ToolchainField(),
                     kProtocolVersion);
}

}  // namespace rw::sidecar
