/*
 * Renders figures gathered elsewhere as JSON and as Prometheus text. The table kCounterFields ties
 * each counter's member pointer to its names, and summing, the JSON counters and the Prometheus
 * counters all loop over it, so a counter without a row is missing from all three. Snapshots come
 * in by reference and are not changed; the renderers share only constant tables.
 * ResidentMemoryBytes stands apart: it reads the figure from the system, and a caller puts it into
 * ProcessStats before rendering.
 */
#include "sidecar/stats.h"

#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <iterator>

#include "sidecar/payload.h"

namespace rw::sidecar {

namespace json = boost::json;

namespace {

// Each counter once: its key in the JSON record and its Prometheus family.
struct CounterField {
  std::string_view key;
  std::string_view metric;
  std::string_view help;
  // A pointer to member rather than a value, so one row can read the same counter from the session
  // counts, the process counts or either side of a sum.
  std::uint64_t BotCounters::*field;
};

// Row order is output order, for the JSON keys as well as for the metric families.
constexpr CounterField kCounterFields[] = {
    {"messagesReceived", "ravenwire_bot_messages_received_total",
     "Messages the bot decrypted since the process started.", &BotCounters::messages_received},
    {"messagesDelivered", "ravenwire_bot_messages_delivered_total",
     "Messages written to the host as incoming_message.", &BotCounters::messages_delivered},
    {"messagesUndecryptable", "ravenwire_bot_messages_undecryptable_total",
     "Messages the bot could not decrypt.", &BotCounters::messages_undecryptable},
    {"messagesSent", "ravenwire_bot_messages_sent_total",
     "Messages sent for the host (send, edit_message, revoke_message).", &BotCounters::messages_sent},
    {"sendFailures", "ravenwire_bot_send_failures_total",
     "Sends for the host that failed.", &BotCounters::send_failures},
    {"retryReceiptsSent", "ravenwire_bot_retry_receipts_sent_total",
     "Retry receipts the bot sent to ask for a message again.", &BotCounters::retry_receipts_sent},
    {"retryReceiptsAnswered", "ravenwire_bot_retry_receipts_answered_total",
     "Messages the bot resent because a peer asked for them.", &BotCounters::retry_receipts_answered},
    {"reconnects", "ravenwire_bot_reconnects_total",
     "Logins after the first of a session.", &BotCounters::reconnects},
};

// An absent time becomes JSON null, so the key stays in the record and a reader need not test for
// it.
json::value OptTime(const std::optional<SystemTime>& t) {
  return t ? json::value(FormatRFC3339(*t)) : json::value(nullptr);
}

json::object Counters(const BotCounters& c) {
  json::object out;
  out.reserve(std::size(kCounterFields));
  for (const CounterField& f : kCounterFields) out.emplace(f.key, c.*(f.field));
  return out;
}

// The cast drops the fraction: 12.9 seconds after the epoch gives 12.
std::int64_t UnixSeconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A label value as the exposition format wants it: backslash, double quote
// and line feed escaped.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // Each input character is looked at once and the result goes to a separate string, so an added
  // backslash is not escaped again: the three characters a"b become the four a\"b.
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Writes the two header lines that come before a family's samples. The help text goes out
// unescaped, so it must hold no backslash or line feed; the callers here pass fixed texts.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

// Adds field by field through the table, in unsigned 64-bit arithmetic. It returns the left side,
// so additions can be chained.
BotCounters& BotCounters::operator+=(const BotCounters& o) {
  for (const CounterField& f : kCounterFields) this->*(f.field) += o.*(f.field);
  return *this;
}

json::value ToJson(const BotStats& bot) {
  json::object app_state;
  // emplace leaves an existing key alone, so if a collection were listed twice the first version
  // would stand.
  for (const auto& [name, version] : bot.app_state) app_state.emplace(name, version);
  json::value last_close = nullptr;
  if (bot.last_close) {
    last_close = json::object{{"at", FormatRFC3339(bot.last_close->at)},
                              {"kind", bot.last_close->kind},
                              {"reason", bot.last_close->reason}};
  }
  // An empty string means that there was no error, and is shown as null like the other absent
  // values.
  json::value last_error = bot.last_error.empty() ? json::value(nullptr) : json::value(bot.last_error);
  // Boost.JSON keeps insertion order, so the keys come out as listed here, alphabetically; a new
  // key belongs in its sorted place.
  return json::object{{"appState", std::move(app_state)},
                      {"botId", bot.bot_id},
                      {"connectedSince", OptTime(bot.connected_since)},
                      {"handlerQueueDepth", bot.handler_queue_depth},
                      {"handlerQueueHighest", bot.handler_queue_highest},
                      {"lastClose", std::move(last_close)},
                      {"lastError", std::move(last_error)},
                      {"process", Counters(bot.process)},
                      {"session", Counters(bot.session)},
                      {"state", bot.state}};
}

json::value ToJson(const ProcessStats& process) {
  json::object bots;
  // States are taken as the caller lists them; one with no bots appears only if the caller
  // included it with a zero.
  for (const auto& [state, n] : process.bots_by_state) bots.emplace(state, n);
  return json::object{{"bots", std::move(bots)},
                      {"hostFramesQueued", process.host_frames_queued},
                      {"requestsInFlight", process.requests_in_flight},
                      {"residentMemoryBytes", process.resident_memory_bytes},
                      {"startedAt", FormatRFC3339(process.started_at)},
                      {"uptimeSeconds", process.uptime.count()},
                      {"version", process.version}};
}

// Goes family by family with the bots in the inner loop, because the format wants all samples of a
// family in one group under its header. A loop over bots on the outside would scatter them.
std::string RenderPrometheus(const ProcessStats& process, std::span<const BotStats> bots) {
  std::string out;
  // Only an estimate to save reallocations, and the string still grows past it: 10 bots reserve
  // 1024 + 12000 = 13024 bytes.
  out.reserve(1024 + bots.size() * 1200);
  // Doubled braces print as one, so the labels land inside a literal pair: ravenwire_bots,
  // state="connected" and 1 give ravenwire_bots{state="connected"} 1. The labels must already be
  // escaped.
  auto line = [&out](std::string_view name, std::string_view labels, auto value) {
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
  };
  // Built once and reused by each per-bot family; bot_labels[i] belongs to bots[i]. The id is a
  // number, so it needs no escaping.
  std::vector<std::string> bot_labels;
  bot_labels.reserve(bots.size());
  for (const BotStats& b : bots) bot_labels.push_back(fmt::format("bot=\"{}\"", b.bot_id));

  for (const CounterField& f : kCounterFields) {
    Family(out, f.metric, "counter", f.help);
    // Takes the process counts, not the session's: those start again from zero with a new session,
    // while a Prometheus counter is expected only to rise.
    for (std::size_t i = 0; i < bots.size(); ++i) line(f.metric, bot_labels[i], bots[i].process.*(f.field));
  }
  Family(out, "ravenwire_bot_state", "gauge", "1 for the state the bot is in, 0 for the others.");
  for (std::size_t i = 0; i < bots.size(); ++i) {
    // One sample for each known state, so a change shows as one series falling to 0 and another
    // rising to 1. A state not in kBotStates would leave them all at 0.
    for (std::string_view state : kBotStates) {
      line("ravenwire_bot_state", fmt::format("{},state=\"{}\"", bot_labels[i], state),
           bots[i].state == state ? 1 : 0);
    }
  }
  Family(out, "ravenwire_bot_connected_since_seconds", "gauge",
         "Unix time of the bot's current login; absent while it is not connected.");
  for (std::size_t i = 0; i < bots.size(); ++i) {
    // A zero here would read as a login in 1970, so a bot without a login gets no sample.
    if (bots[i].connected_since) {
      line("ravenwire_bot_connected_since_seconds", bot_labels[i], UnixSeconds(*bots[i].connected_since));
    }
  }
  Family(out, "ravenwire_bot_last_close_timestamp_seconds", "gauge",
         "Unix time of the bot's last connection_close event.");
  for (std::size_t i = 0; i < bots.size(); ++i) {
    // Likewise no sample until the bot has had a close to report.
    if (bots[i].last_close) {
      line("ravenwire_bot_last_close_timestamp_seconds", bot_labels[i], UnixSeconds(bots[i].last_close->at));
    }
  }
  Family(out, "ravenwire_bot_handler_queue_depth", "gauge", "Stanzas waiting for their handler now.");
  for (std::size_t i = 0; i < bots.size(); ++i) {
    line("ravenwire_bot_handler_queue_depth", bot_labels[i], bots[i].handler_queue_depth);
  }
  Family(out, "ravenwire_bot_handler_queue_highest", "gauge",
         "Most stanzas waiting for their handler at once since the process started.");
  for (std::size_t i = 0; i < bots.size(); ++i) {
    line("ravenwire_bot_handler_queue_highest", bot_labels[i], bots[i].handler_queue_highest);
  }
  Family(out, "ravenwire_bot_app_state_version", "gauge", "Version of each app-state collection the bot holds.");
  for (std::size_t i = 0; i < bots.size(); ++i) {
    for (const auto& [name, version] : bots[i].app_state) {
      // The collection name is free text, unlike the bot id, so it is escaped before it goes
      // between quotes.
      line("ravenwire_bot_app_state_version",
           fmt::format("{},collection=\"{}\"", bot_labels[i], EscapeLabel(name)), version);
    }
  }

  Family(out, "ravenwire_bots", "gauge", "Bot sessions by state.");
  for (const auto& [state, n] : process.bots_by_state) {
    line("ravenwire_bots", fmt::format("state=\"{}\"", EscapeLabel(state)), n);
  }
  Family(out, "ravenwire_requests_in_flight", "gauge", "Host requests being handled now.");
  // The process gauges without labels are formatted directly, since line would print an empty pair
  // of braces after the name.
  fmt::format_to(std::back_inserter(out), "ravenwire_requests_in_flight {}\n", process.requests_in_flight);
  Family(out, "ravenwire_host_frames_queued", "gauge", "Frames waiting to be written to the host.");
  fmt::format_to(std::back_inserter(out), "ravenwire_host_frames_queued {}\n", process.host_frames_queued);
  Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  fmt::format_to(std::back_inserter(out), "process_resident_memory_bytes {}\n", process.resident_memory_bytes);
  Family(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
  fmt::format_to(std::back_inserter(out), "process_start_time_seconds {}\n", UnixSeconds(process.started_at));
  Family(out, "ravenwire_uptime_seconds", "gauge", "Seconds since the process started.");
  fmt::format_to(std::back_inserter(out), "ravenwire_uptime_seconds {}\n", process.uptime.count());
  Family(out, "ravenwire_build_info", "gauge", "Always 1; the sidecar's version as a label.");
  // The information is in the label; the value is a constant so that the series exists and can be
  // joined with others.
  line("ravenwire_build_info", fmt::format("version=\"{}\"", EscapeLabel(process.version)), 1);
  return out;
}

// The first two fields of statm are the total and the resident size, both in pages, hence the
// multiplication: 2560 resident pages of 4096 bytes are 10485760 bytes.
std::uint64_t ResidentMemoryBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  // The total size is read only to get to the second field. The file is closed before the count is
  // checked, so both outcomes release it.
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace rw::sidecar
