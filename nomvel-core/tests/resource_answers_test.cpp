/*
 * Pins the JSON text of the rows that answer a query: resource summaries, task counts, task lists
 * and task metadata. A text and the value it stands for go together through expect_round_trip,
 * while separate json::read calls under work_conventions check the exact refusal message. The
 * expected values are brace-initialised by position, so reordering the fields of one of these
 * structs changes what the tests compare. The tests share no state and can run in any order.
 */
#include "nomvel/core/resource_answers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "work/json_rows.hpp"
#include "refusal_of.hpp"

namespace nomvel::core::resources {
namespace resource_answers_test {

using work::test_support::expect_round_trip;

// The nine empty initialisers after "t" line up with the keys from `completed` to `work`. An empty
// optional must come out as an explicit null here, not as an absent key.
TEST(ResourceRows, NoteSummaryWritesTaskColumnsAsNull) {
  expect_round_trip(std::string(R"({"id":"n1","revision":"3","title":"Ideas","pinned":true,"updated_at":"t",)"
                                R"("completed":null,"due_date":null,"due_time":null,"status":null,"assignee":null,)"
                                R"("origin":null,"context":null,"sort_key":null,"work":null})"),
                    ResourceSummary{"n1", "3", "Ideas", true, "t", {}, {}, {}, {}, {}, {}, {}, {}, {}});
  // With all fourteen fields filled, `completed` is false and not null, which keeps an open task
  // distinct from a note.
  expect_round_trip(
      std::string(R"({"id":"t1","revision":"4","title":"Call","pinned":false,"updated_at":"t","completed":false,)"
                  R"("due_date":"2024-05-02","due_time":"09:30","status":"blocked","assignee":"agent","origin":"user",)"
                  R"("context":{"url":"https://a.example/","title":"A"},"sort_key":"m","work":"w"})"),
      ResourceSummary{"t1", "4", "Call", false, "t", false, "2024-05-02", "09:30", TaskStatus::Blocked,
                      TaskActor::Agent, TaskActor::User, TaskContext{"https://a.example/", "A"}, "m", "w"});
  // The nullable keys are absent too, but the refusal names `updated_at`, the required one.
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(json::read<ResourceSummary>(
                R"({"id":"n1","revision":"3","title":"Ideas","pinned":true})", nomvel::json::work_conventions)),
            "missing field `updated_at`");
}

TEST(TaskRecords, CountsCarryEverySevenKeys) {
  expect_round_trip(
      std::string(R"({"inbox":0,"today":0,"overdue":0,"upcoming":0,"all":0,"completed":0,"trash":0})"), TaskCounts{});
  // The different values 1 to 6 expose two swapped counts, which the all-zero row above cannot.
  // 4294967295 is 2^32 - 1, the largest count a u32 holds.
  expect_round_trip(
      std::string(R"({"inbox":1,"today":2,"overdue":3,"upcoming":4,"all":5,"completed":6,"trash":4294967295})"),
      TaskCounts{1, 2, 3, 4, 5, 6, 4'294'967'295u});
  // Every count is required; unknown keys are ignored.
  EXPECT_EQ(
      nomvel::core::json_refusals::refusal_of(json::read<TaskCounts>(
          R"({"inbox":1,"today":2,"upcoming":4,"all":5,"completed":6,"trash":7})", nomvel::json::work_conventions)),
      "missing field `overdue`");
  // A negative count is refused for its range; it must not wrap round to a large unsigned number.
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(json::read<TaskCounts>(
                R"({"inbox":1,"today":2,"overdue":-1,"upcoming":4,"all":5,"completed":6,"trash":7})",
                nomvel::json::work_conventions)),
            "invalid value: integer `-1`, expected u32");
  EXPECT_TRUE(json::read<TaskCounts>(
      R"({"inbox":1,"today":2,"overdue":3,"upcoming":4,"all":5,"completed":6,"trash":7,"later":1})",
      nomvel::json::work_conventions));
}

TEST(TaskRecords, ListsAndRowsWriteEveryKeyInOrder) {
  expect_round_trip(std::string(R"({"id":"l1","title":"Home","revision":"7","count":3,"deleted":false})"),
                    TaskList{"l1", "Home", "7", 3, false});
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(json::read<TaskList>(
                R"({"id":"l1","title":"Home","revision":"7","count":3})", nomvel::json::work_conventions)),
            "missing field `deleted`");

  // A task in no list has `list` null and `inbox` true, and the three unset values at the end are
  // still written as null.
  expect_round_trip(std::string(R"({"id":"t1","list":null,"inbox":true,"priority":"none","steps":0,"steps_done":0,)"
                                R"("completed_at":null,"deadline":null,"duration":null})"),
                    TaskMetadata{"t1", std::nullopt, true, TaskPriority::None, 0, 0, std::nullopt, std::nullopt,
                                 std::nullopt});
  // Steps 4 and 1 differ, so exchanging the total with the done count would change the text.
  expect_round_trip(std::string(R"({"id":"t2","list":"l1","inbox":false,"priority":"high","steps":4,"steps_done":1,)"
                                R"("completed_at":"2024-05-01T10:00:00Z","deadline":"2024-05-03","duration":90})"),
                    TaskMetadata{"t2", "l1", false, TaskPriority::High, 4, 1, "2024-05-01T10:00:00Z", "2024-05-03",
                                 90u});
  // The trailing optional keys are left out as well, yet the refusal reported is the one for
  // `priority`.
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(json::read<TaskMetadata>(
                R"({"id":"t1","list":null,"inbox":true,"priority":"urgent","steps":0,"steps_done":0})",
                nomvel::json::work_conventions)),
            "unknown variant `urgent`, expected one of `none`, `low`, `medium`, `high`");
}

}  // namespace
}  // namespace nomvel::core::resources
