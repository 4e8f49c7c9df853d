#ifndef RW_CLIENT_CORE_BOUNDED_COUNTER_H_
#define RW_CLIENT_CORE_BOUNDED_COUNTER_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace rw::client {

// Per-key counters that forget everything once an hour, with a bound on the
// number of keys.
struct BoundedCounter {
  std::map<std::string, int> counts;
  std::optional<std::chrono::steady_clock::time_point> last_reset;
};

// What one increment gives: the key's new count, or, for a new key beyond
// the limit, a refusal (count 0).
struct BoundedCount {
  int count = 0;
  bool accepted = false;
  friend bool operator==(const BoundedCount&, const BoundedCount&) = default;
};
BoundedCount IncrementBoundedCounter(BoundedCounter& counter, const std::string& key,
                                     std::size_t limit, std::chrono::steady_clock::time_point now);

}  // namespace rw::client

#endif  // RW_CLIENT_CORE_BOUNDED_COUNTER_H_
