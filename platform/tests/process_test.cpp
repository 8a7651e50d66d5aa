/*
 * Checks the parsing of Linux process stat text on made-up lines, then the reading, probing,
 * ending, holding and listing of processes on real sleeping children. A process is named by its
 * pid together with its start time, so the right pid with another start time stands for a process
 * already gone. The order of steps matters in the live cases: a child is ended, looked at while
 * nobody has reaped it, and only then reaped, because the kernel keeps an entry for the first
 * state and not for the second.
 */
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/process.hpp"

namespace process_test {

using namespace nomvel::platform;
using namespace std::chrono_literals;

// A stat line whose fields 3..52 are their own numbers except the start time (field 22).
std::string stat_line(const std::string& name, const std::string& start) {
  std::string line = "4242 (" + name + ")";
  // Each field holding its own number makes a miscount visible: with start "77" the line reads
  // "... 21 77 23 ...", so a parser one field off returns 21 or 23.
  for (int field = 3; field <= 52; ++field) line += " " + (field == 22 ? start : std::to_string(field));
  return line + "\n";
}

TEST(ProcessStat, StartTimeIsFieldTwentyTwoWhateverTheName) {
  EXPECT_EQ(parse_process_start_time(stat_line("sleep", "987654321")), 987654321u);
  // This name holds spaces and closing parentheses, so fields can only be counted from the last
  // ")" of the line.
  EXPECT_EQ(parse_process_start_time(stat_line("a) (b c) 9", "77")), 77u);
  // The largest 64-bit number still parses; the bad line with one more must be refused, not
  // wrapped round to 0.
  EXPECT_EQ(parse_process_start_time(stat_line("x", "18446744073709551615")), 18446744073709551615u);
  for (const std::string& bad : {stat_line("x", "7a"), stat_line("x", "18446744073709551616"), std::string("1 (x) S 1 2"),
                                std::string("no parenthesis")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_process_start_time(bad).error().kind, FsErrorKind::invalid_data);
  }
}

TEST(ProcessStat, ParentIsFieldFourBesideTheStartTime) {
  struct Case {
    std::string_view text;
    std::optional<ProcessStat> stat;
  };
  // The parent is a 32-bit number: 4294967295 passes, and 4294967296 and -1 do not. The second row
  // has letters in fields 5 to 21, which shows that fields not asked for need not be numbers.
  const Case cases[] = {
      {"12 (chromium) S 7 12 12 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 555 0 0\n", ProcessStat{7, 555}},
      {"12 (a) (b) S 1 x x x x x x x x x x x x x x x x x 9", ProcessStat{1, 9}},
      {"12 (x) S 4294967295 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 3", ProcessStat{4294967295u, 3}},
      {"12 (x) S 4294967296 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 3", std::nullopt},
      {"12 (x) S -1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 3", std::nullopt},
      {"12 (x) S 7", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto stat = parse_process_stat(c.text);
    if (c.stat) {
      EXPECT_EQ(stat, *c.stat);
    } else {
      EXPECT_EQ(stat.error().kind, FsErrorKind::invalid_data);
    }
  }
  // A child of ours names us as its parent.
  SleepingChild sleeper;
  const auto stat = read_process_stat(sleeper.identity().pid);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->parent, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(stat->start_time, sleeper.identity().start_time);
}

TEST(Process, ProbeAndEndOnlyTheProcessWithThatStartTime) {
  SleepingChild sleeper;
  const auto identity = read_process_identity(sleeper.identity().pid);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, sleeper.identity());
  EXPECT_EQ(probe_process(*identity), ProcessState::running);

  // Another start time names a process that is gone: it is neither reported running nor signalled.
  const ProcessIdentity reused{identity->pid, identity->start_time + 1};
  EXPECT_EQ(probe_process(reused), ProcessState::exited);
  // Success means that the named process is gone, not that a signal was sent; the probe below
  // shows the child with the same pid still running.
  EXPECT_TRUE(end_process(reused, 5s));
  EXPECT_EQ(probe_process(*identity), ProcessState::running);

  EXPECT_TRUE(end_process(*identity, 5s));
  // Ended but not reaped yet: no longer running.
  EXPECT_EQ(probe_process(*identity), ProcessState::exited);
  // Reaping frees the pid, so the last two checks ask about a process without even a /proc entry.
  sleeper.reap();
  EXPECT_EQ(probe_process(*identity), ProcessState::exited);
  EXPECT_TRUE(end_process(*identity, 5s));
}

TEST(Process, AHeldHandleIsSignalledOnceItsProcessEndsReapedOrNot) {
  SleepingChild sleeper;
  auto handle = ProcessHandle::open(sleeper.identity());
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->signalled());
  EXPECT_EQ(handle->start_time(), sleeper.identity().start_time);
  const auto image = handle->image_path();
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->empty());
  // Another start time names no live process: it cannot be held.
  EXPECT_FALSE(ProcessHandle::open(ProcessIdentity{sleeper.identity().pid, sleeper.identity().start_time + 1}));

  ASSERT_TRUE(handle->kill());
  EXPECT_TRUE(handle->signalled(5s));  // ended, not yet reaped
  // The unreaped child keeps its pid but no longer has an executable to name.
  EXPECT_FALSE(handle->image_path());
  sleeper.reap();
  EXPECT_TRUE(handle->signalled());
  EXPECT_TRUE(handle->kill());  // an ended process counts as done
  EXPECT_FALSE(ProcessHandle::open(sleeper.identity()));
}

}  // namespace

namespace process_test {

TEST(Process, ChildrenAreListedByTheirParentWithTheirStartTimes) {
  SleepingChild first, second;
  const auto listed = list_child_processes(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(listed);
  // Looks for single entries and not for an exact list, since the test program may have other
  // children.
  const auto has = [&listed](const ProcessIdentity& identity) {
    return std::find(listed->begin(), listed->end(), identity) != listed->end();
  };
  EXPECT_TRUE(has(first.identity()));
  EXPECT_TRUE(has(second.identity()));
  const auto of_child = list_child_processes(first.identity().pid);
  ASSERT_TRUE(of_child);
  EXPECT_TRUE(of_child->empty());
  second.exit_now();
  const auto after = list_child_processes(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(after);
  EXPECT_EQ(std::count(after->begin(), after->end(), second.identity()), 0);
}

}  // namespace process_test
