#ifndef RW_SIDECAR_STATS_H_
#define RW_SIDECAR_STATS_H_

// The operator's view: what the process counts about each bot and about
// itself, as the `stats` method's JSON and as Prometheus text. Pure: the
// figures are gathered elsewhere (Service, BotSession) and only rendered here.

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace rw::sidecar {

using SystemTime = std::chrono::system_clock::time_point;

// Counters of one bot. Only ever incremented while the process runs.
struct BotCounters {
  std::uint64_t messages_received = 0;        // decrypted and raised
  std::uint64_t messages_delivered = 0;       // written to the host as incoming_message
  std::uint64_t messages_undecryptable = 0;   // could not be decrypted
  std::uint64_t messages_sent = 0;            // send, edit_message, revoke_message that succeeded
  std::uint64_t send_failures = 0;            // ... that failed
  std::uint64_t retry_receipts_sent = 0;      // asked a sender to resend
  std::uint64_t retry_receipts_answered = 0;  // resent what a peer asked for
  std::uint64_t reconnects = 0;               // logins after the first of a session

  BotCounters& operator+=(const BotCounters& o);
};

// How the last connection_close of a bot read.
struct CloseNote {
  std::string kind;
  std::string reason;
  SystemTime at;
};

// What the process keeps about one bot across its sessions: created by the
// first `start` of the bot and kept until the process ends, so that the
// process-wide counters never go back. Owned by the service; the bot's
// current session writes to it.
struct BotRecord {
  BotCounters total;  // every session's counts, the current one's included
  std::size_t handler_queue_highest = 0;
  std::optional<SystemTime> connected_since;  // of the latest login
  std::optional<CloseNote> last_close;
  std::string last_error;  // a text the host has already seen; empty when none
};

// One bot's figures at one moment.
struct BotStats {
  std::int64_t bot_id = 0;
  std::string state;        // as get_state answers
  BotCounters session;      // since the current session started (zero when none runs)
  BotCounters process;      // since the process started
  std::optional<SystemTime> connected_since;
  std::optional<CloseNote> last_close;
  std::string last_error;
  std::size_t handler_queue_depth = 0;
  std::size_t handler_queue_highest = 0;  // since the process started
  // (collection, version) of the collections the bot has a version of.
  std::vector<std::pair<std::string, std::uint64_t>> app_state;
};

// The process's figures at one moment.
struct ProcessStats {
  // (state, number of bots in it) for every state, zeros included.
  std::vector<std::pair<std::string, std::size_t>> bots_by_state;
  std::size_t requests_in_flight = 0;
  std::size_t host_frames_queued = 0;
  std::uint64_t resident_memory_bytes = 0;
  SystemTime started_at;
  std::chrono::seconds uptime{0};
  std::string version;
};

// The coarse states a bot session can be in, in the order they are listed.
inline constexpr std::string_view kBotStates[] = {"connecting", "connected", "disconnected",
                                                  "logged_out"};

boost::json::value ToJson(const BotStats& bot);
boost::json::value ToJson(const ProcessStats& process);

// The Prometheus text exposition (format 0.0.4) of the process and its bots:
// process-wide counters per bot (labelled bot="<id>"), the gauges of the
// moment, and the process's own. Carries no message content, no address but
// the bot id, no key and no proxy setting.
std::string RenderPrometheus(const ProcessStats& process, std::span<const BotStats> bots);

// The resident set of this process in bytes (0 when it cannot be read).
std::uint64_t ResidentMemoryBytes();

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_STATS_H_
