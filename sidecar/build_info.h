#ifndef RW_SIDECAR_BUILD_INFO_H_
#define RW_SIDECAR_BUILD_INFO_H_

#include <string>

namespace rw::sidecar {

inline constexpr const char* kSidecarVersion = "1.0.0";
inline constexpr int kProtocolVersion = 1;
inline constexpr int kAuthSchemaVersion = 1;

// "v0.0.0-<UTC commit time, 14 digits>-<12 hex digits of the revision>".
extern const char* const kClientLibraryVersion;
// First 12 hex digits of the source revision.
extern const char* const kCommit;

// "gcc=12.2.0" or "clang=14.0.6": the toolchain that built this binary.
std::string ToolchainField();

// The whole `--version` line, without its line feed.
std::string VersionLine();

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_BUILD_INFO_H_
