#pragma once
// Where the person's day lives: the fixed table of day sources the personal tools know, how a source is named to
// the person, how their reply about their sources reads, which of their connections serves a source, and the UTC
// day bounds and date the day tools use. Everything but the connection lookup (which reads the connection file)
// and the two clock reads is pure.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/ipc/work_connections.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_connections {
class ConnectionStore;
}  // namespace nomvel::app::work_connections

namespace nomvel::app::work_lead {

// One known source of the person's day: its id, the service's name, what the day tools read there, and the host
// on which the person uses it in the browser.
struct DaySource {
  std::string_view id;
  std::string_view name;
  std::string_view reads;
  std::string_view web_host;
};

inline constexpr std::size_t kDaySourceCount = 6;
inline constexpr std::string_view kBuiltInDaySourceLabel = "Nomvel tasks and notes";
inline constexpr std::int64_t kDaySeconds = 86'400;

const std::array<DaySource, kDaySourceCount>& day_sources();
// The row whose id is `id` byte for byte.
std::optional<DaySource> day_source_row(std::string_view id);

// One source the person's day is read from: the built-in one (their own tasks and notes here) when `source` is
// absent, else a table id or another source id; `connection` names the person's connection that serves it.
struct DaySourceChoice {
  std::optional<std::string> source;
  std::optional<std::string> connection;
};

std::string day_source_label(const DaySourceChoice& choice);

struct DaySourcesReply {
  std::vector<std::string> ids;  // table ids, in table order
  bool read_tasks = false;
  friend bool operator==(const DaySourcesReply&, const DaySourcesReply&) = default;
};
// A plain substring search of the lower-cased reply: an id inside a longer word counts.
DaySourcesReply parse_day_sources_reply(std::string_view reply);

// A connection that serves a source: its display name as written and a short label for the person.
struct SourceConnection {
  std::string name;
  std::string label;
  friend bool operator==(const SourceConnection&, const SourceConnection&) = default;
};

// With `command_line` set, "github" is served by the GitHub command-line tool. Otherwise the first enabled server
// whose lower-cased name equals the id, or whose lower-cased address (a server's URL, or the command it starts)
// holds the id as one whole run of letters and digits.
std::optional<SourceConnection> choose_connection_for_source(
    std::string_view source_id, bool command_line, std::span<const ipc::work::connections::WorkServerV1> servers);

// The person's connection for a day source, from the profile's connection file; none before the connection store
// is set up or when the file cannot be read. The command-line choice is never offered here.
std::optional<SourceConnection> connection_for_day_source(const work_connections::ConnectionStore* store,
                                                          std::string_view profile, std::string_view source_id);
// The same over the process-wide connection store.
std::optional<SourceConnection> connection_for_day_source(std::string_view profile, std::string_view source_id);

// The UTC midnight `days_back` days before today's, in Unix seconds; a clock before 1970 counts as 1970-01-01.
std::int64_t day_start_seconds(std::uint32_t days_back, platform::Clock& clock = platform::real_clock());
// Today's UTC date, "YYYY-MM-DD"; "1970-01-01" while the clock is before 1970.
std::string today_date_text(platform::Clock& clock = platform::real_clock());

// "", "a", "a and b", "a, b and c".
std::string join_names(std::span<const std::string> names);

}  // namespace nomvel::app::work_lead
