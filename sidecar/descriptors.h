#ifndef RW_SIDECAR_DESCRIPTORS_H_
#define RW_SIDECAR_DESCRIPTORS_H_

// The open-file limit against the number of bots a sidecar runs: every
// connected bot holds a socket, so a process whose limit is too low would
// fail to start bots once the descriptors run out.

#include <cstdint>
#include <string>

namespace rw::sidecar {

// Descriptors one bot needs: its chat connection's socket, and one more for a
// media transfer or an HTTP query while it runs.
inline constexpr std::uint64_t kDescriptorsPerBot = 2;
// What the process holds besides its bots: the standard streams, the
// database with its journal files, the reactor, the signal pipe, TLS roots
// being read, with room to spare.
inline constexpr std::uint64_t kDescriptorsReserved = 64;

// Descriptors a process running `bots` bots should be allowed.
std::uint64_t DescriptorsNeeded(std::uint64_t bots);

// The warning to print at start when `soft_limit` (RLIMIT_NOFILE, after any
// raise) is below what `bots` need; empty when it is enough.
std::string DescriptorLimitWarning(std::uint64_t bots, std::uint64_t soft_limit);

// Raises the soft RLIMIT_NOFILE of the process to its hard limit, which needs
// no privilege, and returns the soft limit in force afterwards.
std::uint64_t RaiseDescriptorLimit();

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_DESCRIPTORS_H_
