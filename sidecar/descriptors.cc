/*
 * Compares a linear estimate of the descriptors needed with the soft limit, which should be raised
 * first so the warning reflects the final value.
 */
#include "sidecar/descriptors.h"

#include <sys/resource.h>

#include <fmt/format.h>

namespace rw::sidecar {

// Ten bots need 64 + 2 * 10 = 84.
std::uint64_t DescriptorsNeeded(std::uint64_t bots) {
  return kDescriptorsReserved + kDescriptorsPerBot * bots;
}

std::string DescriptorLimitWarning(std::uint64_t bots, std::uint64_t soft_limit) {
  const std::uint64_t needed = DescriptorsNeeded(bots);
  if (soft_limit >= needed) return {};
  return fmt::format(
      "warning: the open-file limit (RLIMIT_NOFILE) is {}, below the {} that {} bots need; "
      "bots started beyond it fail with \"no file descriptor left\": raise the hard limit "
      "(ulimit -Hn, LimitNOFILE= under systemd, --ulimit nofile= for a container)",
      soft_limit, needed, bots);
}

std::uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  // An unreadable limit is reported as 0, which is below any need.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, `limit` keeps the old soft value, so the result stays truthful.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // "Unlimited" becomes the largest integer, so it passes the `>=` test.
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace rw::sidecar
