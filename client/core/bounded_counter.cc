/*
 * Counts events per key in a window that starts over at the first call an hour or more after the
 * last reset.
 */
#include "client/core/bounded_counter.h"

namespace rw::client {

BoundedCount IncrementBoundedCounter(BoundedCounter& counter, const std::string& key,
                                     std::size_t limit, std::chrono::steady_clock::time_point now) {
  if (!counter.last_reset || now - *counter.last_reset >= std::chrono::hours(1)) {
    counter.counts.clear();
    counter.last_reset = now;
  }
  auto it = counter.counts.find(key);
  if (it == counter.counts.end()) {
    // Only new keys are refused; a key already present keeps counting when the map is full.
    if (counter.counts.size() >= limit) return {0, false};
    it = counter.counts.emplace(key, 0).first;
  }
  return {++it->second, true};
}

}  // namespace rw::client
