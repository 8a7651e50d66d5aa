/*
 * Checks the day sources: the fixed table with its ids and labels, the parsing of a reply into
 * source ids, the day bounds in UTC, and the choice of a connection for a source. Table order
 * matters beyond the lookup, since parsed replies come back in it. The connection tests first give
 * choose_connection_for_source a list of servers, then go through a profile's connection file with
 * connection_for_day_source.
 */
#include "nomvel/app/work_lead/day_sources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_connections/store.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::app::work_lead {
namespace {

namespace conn = ipc::work::connections;
using work_connections::ConnectionStore;
using work_connections::WorkServerV1;

TEST(DaySources, TableRowsLookupAndLabels) {
  std::vector<std::string_view> ids;
  for (const DaySource& row : day_sources()) {
    ids.push_back(row.id);
    EXPECT_FALSE(row.web_host.empty()) << row.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string_view>{"calendar", "gmail", "slack", "linear", "notion", "github"}));
  ASSERT_TRUE(day_source_row("gmail"));
  EXPECT_EQ(day_source_row("gmail")->name, "Gmail");
  // Lookup goes by the exact id, so the display name finds no row.
  EXPECT_FALSE(day_source_row("Gmail"));

  struct Case {
    DaySourceChoice choice;
    std::string_view label;
  };
  // Without a source id the connection name is ignored. A connection called just what the source
  // is called is not named twice, and that comparison minds case: Gmail gives "your connection",
  // gmail gives "your gmail connection". An id outside the table stands in for its own name.
  for (const Case& c : {
           Case{{std::nullopt, std::nullopt}, "Nomvel tasks and notes"},
           Case{{std::nullopt, "Gmail"}, "Nomvel tasks and notes"},
           Case{{"gmail", "Gmail"}, "Gmail (your connection)"},
           Case{{"gmail", "Work mail"}, "Gmail (your Work mail connection)"},
           Case{{"gmail", "gmail"}, "Gmail (your gmail connection)"},
           Case{{"gmail", std::nullopt}, "Gmail"},
           Case{{"jira", std::nullopt}, "jira"},
           Case{{"jira", "jira"}, "jira (your connection)"},
       }) {
    EXPECT_EQ(day_source_label(c.choice), c.label) << c.label;
  }
}

TEST(DaySources, RepliesNameSourcesInTableOrder) {
  struct Case {
    std::string_view reply;
    std::vector<std::string> ids;
    bool read_tasks;
  };
  // Matching ignores case and accepts a name inside a longer word, so slacking yields slack, while
  // gcal yields nothing. In the first reply Slack is named first, but the table puts calendar
  // ahead of it.
  for (const Case& c : {
           Case{"Slack first, then the calendar, and my tasks", {"calendar", "slack"}, true},
           Case{"GOOGLE CALENDAR", {"calendar"}, false},
           Case{"gcal", {}, false},
           Case{"slacking", {"slack"}, false},
           Case{"My Nomvel list, GitHub and Notion", {"notion", "github"}, true},
           Case{"", {}, false},
       }) {
    const DaySourcesReply parsed = parse_day_sources_reply(c.reply);
    EXPECT_EQ(parsed.ids, c.ids) << c.reply;
    EXPECT_EQ(parsed.read_tasks, c.read_tasks) << c.reply;
  }
}

TEST(DaySources, JoinNames) {
  using Names = std::vector<std::string>;
  struct Case {
    Names names;
    std::string_view joined;
  };
  for (const Case& c : {Case{{}, ""}, Case{{"a"}, "a"}, Case{{"a", "b"}, "a and b"},
                        Case{{"a", "b", "c"}, "a, b and c"}, Case{{"a", "b", "c", "d"}, "a, b, c and d"}}) {
    EXPECT_EQ(join_names(c.names), c.joined) << c.joined;
  }
}

// Sets TZ for the test and restores it after, so the day bounds are seen to ignore the local zone.
class DaySourcesZone {
 public:
  explicit DaySourcesZone(const char* zone) {
    // Copied before setenv, which may invalidate the pointer getenv returned. It stays empty when
    // TZ was unset, so the destructor can unset it again rather than set an empty value.
    if (const char* was = std::getenv("TZ")) before_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A copy would restore TZ a second time.
  DaySourcesZone(const DaySourcesZone&) = delete;
  DaySourcesZone& operator=(const DaySourcesZone&) = delete;
  ~DaySourcesZone() {
    if (before_) {
      ::setenv("TZ", before_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> before_;
};

TEST(DaysAndConnections, DayStartsAndTodayAreUtcDays) {
  using namespace std::chrono;
  // This zone is 14 hours ahead of UTC, so its midnights differ from the expected ones.
  const DaySourcesZone zone("Pacific/Kiritimati");
  platform::ManualClock clock;
  const sys_seconds midnight = sys_days(year(2026) / 12 / 31);
  const std::int64_t midnight_s = midnight.time_since_epoch().count();
  clock.set_wall_now(midnight + 5s);
  EXPECT_EQ(day_start_seconds(0, clock), midnight_s);
  EXPECT_EQ(day_start_seconds(1, clock), midnight_s - 86'400);
  EXPECT_EQ(day_start_seconds(6, clock), midnight_s - 6 * 86'400);
  EXPECT_EQ(today_date_text(clock), "2026-12-31");
  // At 23:59:59.999 UTC on the 30th the local date is already the 31st, so the expected text shows
  // which of the two is used.
  clock.set_wall_now(midnight - 1ms);
  EXPECT_EQ(today_date_text(clock), "2026-12-30");
  EXPECT_EQ(day_start_seconds(0, clock), midnight_s - 86'400);

  // A clock before 1970 is held at the epoch, but counting days back from there still goes below
  // zero.
  clock.set_wall_now(system_clock::time_point(-days(400) + 5h));
  EXPECT_EQ(today_date_text(clock), "1970-01-01");
  EXPECT_EQ(day_start_seconds(0, clock), 0);
  EXPECT_EQ(day_start_seconds(1, clock), -86'400);
}

WorkServerV1 day_http_server(std::string name, std::string url, bool enabled = true) {
  // Braces evaluate left to right, so the length is read before the name is moved away.
  return WorkServerV1{"s" + std::to_string(name.size()), std::move(name), conn::transport::Http{std::move(url)},
                      enabled};
}

TEST(DaysAndConnections, TheConnectionChoice) {
  // The disabled Slack server comes first and is passed over; Team chat is found by its address
  // and Notes by its command, notion-mcp. Linearish does not serve linear: a source's name inside
  // a longer word is not enough here.
  const std::vector<WorkServerV1> servers{
      day_http_server("Old Slack", "https://old.example/slack", false),
      day_http_server("Team chat", "https://mcp.slack.com/sse"),
      day_http_server("Linearish", "https://linearish.example/mcp"),
      WorkServerV1{"n", "Notes", conn::transport::Stdio{"notion-mcp", {}, {}}, true},
      day_http_server("GitHub", "https://api.githubcopilot.example/mcp"),
  };
  struct Case {
    std::string_view id;
    bool command_line;
    std::optional<SourceConnection> chosen;
  };
  for (const Case& c : {
           Case{"slack", false, SourceConnection{"Team chat", "Use Team chat"}},
           Case{"linear", false, std::nullopt},
           Case{"notion", false, SourceConnection{"Notes", "Use Notes"}},
           Case{"github", false, SourceConnection{"GitHub", "Use GitHub"}},
           Case{"github", true, SourceConnection{"GitHub", "Use GitHub CLI (gh)"}},
           Case{"gmail", true, std::nullopt},
           Case{"", false, std::nullopt},
       }) {
    EXPECT_EQ(choose_connection_for_source(c.id, c.command_line, servers), c.chosen) << c.id;
  }
  // The command-line choice needs no server in the list.
  EXPECT_EQ(choose_connection_for_source("github", true, {}),
            (SourceConnection{"GitHub", "Use GitHub CLI (gh)"}));
  EXPECT_EQ(choose_connection_for_source("slack", false, {}), std::nullopt);
}

TEST(DaysAndConnections, TheProfilesConnectionFileServesTheSource) {
  platform::ScratchDirectory scratch;
  ConnectionStore store{scratch / "connections"};
  EXPECT_EQ(connection_for_day_source(nullptr, "p1", "slack"), std::nullopt);
  // No file yet: no connections.
  EXPECT_EQ(connection_for_day_source(&store, "p1", "slack"), std::nullopt);
  ASSERT_TRUE(write_connection_file(store, "p1", {day_http_server("Slack", "https://example.com/mcp")}));
  EXPECT_EQ(connection_for_day_source(&store, "p1", "slack"), (SourceConnection{"Slack", "Use Slack"}));
  EXPECT_EQ(connection_for_day_source(&store, "p2", "slack"), std::nullopt);
  // The command-line choice is off here, whatever the program could run.
  EXPECT_EQ(connection_for_day_source(&store, "p1", "github"), std::nullopt);
  // The temporary stream closes at the end of the statement, so the broken text is written out
  // before the next read, which treats it as no connections.
  std::ofstream(*work_connections::connection_file_path(store, "p1"), std::ios::trunc) << "{not json";
  EXPECT_EQ(connection_for_day_source(&store, "p1", "slack"), std::nullopt);
}

}  // namespace
}  // namespace nomvel::app::work_lead
