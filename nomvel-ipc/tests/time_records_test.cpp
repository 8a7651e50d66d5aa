// Time tracking, the focus timer and zoom as the chrome sends and receives them: calls that must carry their bounds,
// replies that write every key, the focus instants as JSON integers and the three failures with one body.

#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/time_focus.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/time.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/registry.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::time_records_test {

using refusal_text::expect_rows;
using refusal_text::read_argument_back;
using refusal_text::Row;

// The three bounds have no defaults and leaving one out is refused by name, whereas an absent
// `site` and a null one read alike and are both written as null. An hour below zero is a valid
// start.
TEST(TimeCalls, AReportNeedsItsSpanAndIsNarrowedOnlyByAGivenSite) {
  // A row holds a pointer to the reader, the text and the expected outcome. 2147483648 is 2^31,
  // one more than an i32 can hold, and it is refused rather than wrapped to a negative hour.
  static constexpr Row rows[] = {
      {&read_argument_back<time::TimeCall>, R"({"kind":"report","from_hour":-1,"bucket_hours":1,"buckets":3})",
       R"({"kind":"report","from_hour":-1,"bucket_hours":1,"buckets":3,"site":null})"},
      {&read_argument_back<time::TimeCall>,
       R"({"kind":"report","from_hour":5,"bucket_hours":24,"buckets":7,"site":null})",
       R"({"kind":"report","from_hour":5,"bucket_hours":24,"buckets":7,"site":null})"},
      {&read_argument_back<time::TimeCall>,
       R"({"kind":"report","from_hour":5,"bucket_hours":24,"buckets":7,"site":"a.example"})",
       R"({"kind":"report","from_hour":5,"bucket_hours":24,"buckets":7,"site":"a.example"})"},
      {&read_argument_back<time::TimeCall>, R"({"kind":"report","bucket_hours":1,"buckets":3})",
       "refused: missing field `from_hour`"},
      {&read_argument_back<time::TimeCall>, R"({"kind":"report","from_hour":0,"buckets":3})",
       "refused: missing field `bucket_hours`"},
      {&read_argument_back<time::TimeCall>, R"({"kind":"report","from_hour":0,"bucket_hours":1})",
       "refused: missing field `buckets`"},
      // Hours cross as i32: one beyond is no hour of this contract.
      {&read_argument_back<time::TimeCall>,
       R"({"kind":"report","from_hour":2147483648,"bucket_hours":1,"buckets":1})",
       "refused: invalid value: integer `2147483648`, expected i32"},
      {&read_argument_back<time::TimeCall>, R"({"kind":"week","from_day":0,"days":7})",
       "refused: unknown variant `week`, expected `report` or `focus_days`"},
  };
  expect_rows(rows);
}

// A bucket starts at from_hour plus its index times bucket_hours, so -3 with one-hour buckets puts
// bucket 5 at hour 2.
TEST(TimeCalls, BucketsFollowOneAnotherFromTheFirstHour) {
  const time::time_call::Report hourly{-3, 1, 24, std::nullopt};
  EXPECT_EQ(time::report_bucket_start_hour(hourly, 0), -3);
  EXPECT_EQ(time::report_bucket_start_hour(hourly, 5), 2);
  // The lowest i32, spelled as a subtraction because the minus sign is applied to a literal and
  // 2147483648 doesn't fit an int.
  const time::time_call::Report daily{-2'147'483'647 - 1, 24, 31, std::nullopt};
  // Bucket 30 of daily buckets lies 30 * 24 = 720 hours after the start.
  EXPECT_EQ(time::report_bucket_start_hour(daily, 30), -2'147'483'648LL + 720);
}

TEST(TimeReplies, EachVariantWritesOnlyItsOwnKeysAndEveryListIsAList) {
  using namespace time::time_response;
  // By position: day, seconds, sessions, completed. Days, like hours, may be negative.
  EXPECT_EQ(json::write(time::TimeResponse{FocusDays{{{-1, 1500, 2, 3}}}}),
            R"({"kind":"focus_days","days":[{"day":-1,"seconds":1500,"sessions":2,"completed":3}]})");
  // Members in order are the buckets, the previous totals and the sites. The second site has
  // neither an icon nor a series, to show that the one is written as null and the other as an
  // empty list.
  const Report report{
      {{60, 0}, {0, 120}},
      {5, 6},
      {{"a.example", IconRef{"https://a.example", "3"}, 60, 2, {60, 0}}, {"b.example", std::nullopt, 1, 1, {}}}};
  EXPECT_EQ(json::write(time::TimeResponse{report}),
            R"({"kind":"report","buckets":[{"browse":60,"work":0},{"browse":0,"work":120}],)"
            R"("previous":{"browse":5,"work":6},"sites":[{"site":"a.example","icon":{"origin":"https://a.example",)"
            R"("revision":"3"},"seconds":60,"opens":2,"series":[60,0]},{"site":"b.example","icon":null,"seconds":1,)"
            R"("opens":1,"series":[]}]})");
  // The time names come from the using directive above. Zoom has an Error of its own, so its types
  // are written out in full below.
  EXPECT_EQ(json::write(time::TimeResponse{Error{time::TimeError::Capacity}}), R"({"kind":"error","error":"capacity"})");
  EXPECT_EQ(json::write(zoom::ZoomResponse{zoom::zoom_response::Levels{{{"a.example", 125}}}}),
            R"({"kind":"levels","levels":[{"site":"a.example","percent":125}]})");
  EXPECT_EQ(json::write(zoom::ZoomResponse{zoom::zoom_response::Error{zoom::ZoomError::Unavailable}}),
            R"({"kind":"error","error":"unavailable"})");
  // A percentage with a fraction is refused, not rounded.
  EXPECT_EQ(refusal_text::read_back<zoom::ZoomLevelView>(R"({"site":"a","percent":12.5})"),
            "refused: invalid type: floating point `12.5`, expected u16");
}

// Compares what the registry holds about each enum, so editing the variants, docs or attributes of
// one without the other two fails here.
TEST(TimeReplies, TheThreeCallFailuresAreThreeNamesOfOneBody) {
  json::Registry registry;
  registry.add<time::TimeError>();
  registry.add<zoom::ZoomError>();
  registry.add<HistoryError>();
  // Looked up after the last add, so these pointers don't depend on whether adding a type moves
  // the entries already there.
  const auto* time_error = registry.find("nomvel_ipc::time::TimeError");
  const auto* zoom_error = registry.find("nomvel_ipc::zoom::ZoomError");
  const auto* history_error = registry.find("nomvel_ipc::HistoryError");
  ASSERT_TRUE(time_error && zoom_error && history_error);
  // Flattens an entry to one text and leaves out its name, the part that is meant to differ. An
  // attribute without a value counts as an empty one. Order matters: the same variants in another
  // sequence are a different body.
  const auto body = [](const json::TypeEntry& entry) {
    std::string out;
    for (const auto& attribute : entry.attributes) out += attribute.key + "=" + attribute.value.value_or("") + ";";
    for (const auto& variant : entry.variants) out += variant.name + ":" + variant.doc + ";";
    return out;
  };
  EXPECT_EQ(body(*time_error), body(*zoom_error));
  EXPECT_EQ(body(*time_error), body(*history_error));
  EXPECT_EQ(time_error->variants.size(), 3u);
  // Takes one variant from each enum, so the three spellings are checked across all three types.
  EXPECT_EQ(json::write(HistoryError::Invalid) + json::write(zoom::ZoomError::Unavailable) +
                json::write(time::TimeError::Capacity),
            R"("invalid""unavailable""capacity")");
  EXPECT_EQ(time::kTimeCallsInFlight, 4u);
  EXPECT_EQ(zoom::kZoomCallsInFlight, 2u);
}

// The list of shut sites doesn't hang on a session: with none running, `session` is null and the
// list is still filled.
TEST(Focus, NoSessionIsNullAndShutSitesStillList) {
  const time::FocusStatus idle{std::nullopt, {{"a.example", std::nullopt}}};
  EXPECT_EQ(json::write_checked(idle).value(), R"({"session":null,"shut":[{"site":"a.example","icon":null}]})");
}

TEST(Focus, AStartedSessionsInstantsAreJsonIntegers) {
  // Milliseconds, too large for 32 bits but below 2^53, so a reader that keeps numbers as doubles
  // still holds it exactly.
  constexpr std::int64_t kStart = 1'765'432'100'123;
  auto session = core::focus_session_start({25, true}, kStart);
  // 25 minutes are 1,500,000 ms, which puts the phase's end at 1765433600123. The view is taken
  // 90.5 seconds in, yet `focused` stays 0, because the running round isn't counted.
  const time::FocusStatus status{time::focus_view(session, kStart + 90'500), {}};
  const std::string text = json::write_checked(status).value();
  EXPECT_EQ(text, R"({"session":{"phase":"focus","started_at":1765432100123,"phase_started_at":1765432100123,)"
                  R"("phase_ends_at":1765433600123,"minutes":25,"breaks":true,"break_minutes":5,)"
                  R"("long_break_minutes":15,"rounds":0,"focused":0,"allowed":[]},"shut":[]})");
  EXPECT_EQ(json::read<time::FocusStatus>(text, json::front_end).value(), status);
  // Finished rounds count in whole seconds; the running round is the chrome's to add as it ticks.
  session.rounds = 2;
  // 3,000,999 ms gives 3,000 seconds: the remainder is cut off, not rounded up to 3,001.
  session.focused_ms = 3'000'999;
  EXPECT_EQ(time::focus_view(session, kStart + 90'500).focused, 3'000u);
}

// An allowance ends at its instant, not after it. At 1,000 the one that runs until 1,000 is
// already gone, while the one until 5,000 is shown. The view carries the site names without their
// ends.
TEST(Focus, OnlyLiveAllowancesAreShown) {
  auto session = core::focus_session_start({30, false}, 0);
  session.allowances = {{"gone.example", 1'000}, {"live.example", 5'000}};
  EXPECT_EQ(time::focus_view(session, 1'000).allowed, std::vector<std::string>{"live.example"});
}

}  // namespace nomvel::ipc::time_records_test
