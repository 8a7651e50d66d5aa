/*
 * Holds the fixed table of sources a day can be built from and matches it against the person's
 * words and their configured servers. A reply is turned into source ids, an id into a usable
 * connection, and a choice into a label. Lookups that find nothing give an empty optional rather
 * than an error. The date helpers read the given clock and cut the time to whole days.
 */
#include "nomvel/app/work_lead/day_sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "nomvel/app/work_connections/store.hpp"
#include "nomvel/app/work_personal/personal_dispatch.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {

namespace {

namespace u8 = core::utf8;
using ipc::work::connections::WorkServerV1;

// The ids are lower case because they are compared with lowered replies, server names and
// addresses. The row order is also the order in which a parsed reply lists its ids.
constexpr std::array<DaySource, kDaySourceCount> kDaySourceRows{{
    {"calendar", "Google Calendar", "today's events with their times, from the day view", "calendar.google.com"},
    {"gmail", "Gmail", "unread and starred mail from the last two days that asks something of the person",
     "mail.google.com"},
    {"slack", "Slack", "unread direct messages, mentions and threads waiting on the person", "app.slack.com"},
    {"linear", "Linear", "issues assigned to the person that are due or in progress", "linear.app"},
    {"notion", "Notion", "pages and tasks assigned to the person or changed for them since yesterday",
     "www.notion.so"},
    {"github", "GitHub", "review requests, assigned issues and mentions", "github.com"},
}};

// What a server is reached at, as the person wrote it: the URL of a remote one, the command of a local one.
std::string_view day_source_server_address(const WorkServerV1& server) {
  if (const auto* http = std::get_if<ipc::work::connections::transport::Http>(&server.transport)) return http->url;
  return std::get<ipc::work::connections::transport::Stdio>(server.transport).command;
}

// Whether one maximal run of letters and digits of `text` is exactly `word`.
bool day_source_has_word_run(std::string_view text, std::string_view word) {
  std::size_t pos = 0;
  std::size_t run_start = 0;
  bool in_run = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = u8::next(text, pos);
    if (!c) break;
    const bool word_char = u8::is_alphanumeric(*c);
    if (word_char && !in_run) run_start = start;
    if (!word_char && in_run && text.substr(run_start, start - run_start) == word) return true;
    in_run = word_char;
  }
  // A run that reaches the end of the text has no character after it to close it, so it is
  // compared here.
  return in_run && text.substr(run_start) == word;
}

}  // namespace

const std::array<DaySource, kDaySourceCount>& day_sources() { return kDaySourceRows; }

std::optional<DaySource> day_source_row(std::string_view id) {
  const auto* row = std::ranges::find(kDaySourceRows, id, &DaySource::id);
  if (row == kDaySourceRows.end()) return std::nullopt;
  return *row;
}

// Source "gmail" gives "Gmail" without a connection, "Gmail (your connection)" with one named
// Gmail, and "Gmail (your Office connection)" with one named Office. An id that is not in the
// table stands as its own name.
std::string day_source_label(const DaySourceChoice& choice) {
  if (!choice.source) return std::string(kBuiltInDaySourceLabel);
  const auto row = day_source_row(*choice.source);
  const std::string_view name = row ? row->name : std::string_view(*choice.source);
  if (!choice.connection) return std::string(name);
  if (*choice.connection == name) return fmt::format("{} (your connection)", name);
  return fmt::format("{} (your {} connection)", name, *choice.connection);
}

DaySourcesReply parse_day_sources_reply(std::string_view reply) {
  const std::string lowered = u8::to_lower_full(reply);
  DaySourcesReply out;
  // Walks the table, not the reply, so "Slack and Gmail" gives gmail, then slack, and a source
  // named twice is listed once.
  for (const DaySource& row : kDaySourceRows) {
    if (lowered.find(u8::to_lower_full(row.name)) != std::string::npos ||
        lowered.find(row.id) != std::string::npos) {
      out.ids.emplace_back(row.id);
    }
  }
  out.read_tasks = lowered.find("nomvel") != std::string::npos || lowered.find("tasks") != std::string::npos;
  return out;
}

std::optional<SourceConnection> choose_connection_for_source(std::string_view source_id, bool command_line,
                                                             std::span<const WorkServerV1> servers) {
  // The command line tool goes before any configured server, even one named GitHub.
  if (command_line && source_id == "github") return SourceConnection{"GitHub", "Use GitHub CLI (gh)"};
  // Without this an empty id would equal the name of a server that has none.
  if (source_id.empty()) return std::nullopt;
  // The first enabled server that matches by name or address wins, so the order of the list
  // decides between two.
  for (const WorkServerV1& server : servers) {
    if (!server.enabled) continue;
    if (u8::to_lower_full(server.name) == source_id ||
        day_source_has_word_run(u8::to_lower_full(day_source_server_address(server)), source_id)) {
      return SourceConnection{server.name, fmt::format("Use {}", server.name)};
    }
  }
  return std::nullopt;
}

std::optional<SourceConnection> connection_for_day_source(const work_connections::ConnectionStore* store,
                                                          std::string_view profile, std::string_view source_id) {
  if (store == nullptr) return std::nullopt;
  const auto servers = work_connections::read_connection_file(*store, profile);
  if (!servers) return std::nullopt;
  // The command line choice is off here, so github too needs a configured server.
  return choose_connection_for_source(source_id, false, *servers);
}

std::optional<SourceConnection> connection_for_day_source(std::string_view profile, std::string_view source_id) {
  return connection_for_day_source(work_connections::connection_store(), profile, source_id);
}

// Days are counted from the Unix epoch with no time zone applied. With days of 86400 seconds, now
// 200000 and one day back: 200000 - 86400 - 27200 = 86400.
std::int64_t day_start_seconds(std::uint32_t days_back, platform::Clock& clock) {
  const std::int64_t now = platform::now_unix_seconds(clock);
  return now - static_cast<std::int64_t>(days_back) * kDaySeconds - now % kDaySeconds;
}

std::string today_date_text(platform::Clock& clock) {
  constexpr std::int64_t kDayMs = kDaySeconds * 1000;
  // A clock before 1970 is taken as 0, since the remainder of a negative time would be negative
  // and round the wrong way.
  const std::int64_t now_ms = std::max<std::int64_t>(clock.wall_now_ms(), 0);
  return work_personal::date_text(now_ms - now_ms % kDayMs);
}

// Gives "a", "a and b" or "a, b and c"; the last name is kept out of the loop because it is joined
// differently.
std::string join_names(std::span<const std::string> names) {
  if (names.empty()) return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > 1) out += " and ";
  out += names.back();
  return out;
}

}  // namespace nomvel::app::work_lead
