// Time calls through the production dispatch: the store side runs as a job on the store reader's command lane, which
// the test runs by hand against a scripted store port, and its result comes back through the shell's mailbox as a
// time answer message.

#include "nomvel/app/shell/time_calls.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_lane.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/time_report.hpp"
#include "nomvel/json/json.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace time_calls_test {

using ipc::time::TimeError;
using ipc::time::TimeResponse;
using test_support::kProfileA;
using test_support::kProfileB;
namespace call = ipc::time::time_call;
namespace response = ipc::time::time_response;

// Answers the time queries with what the test scripts and keeps what it was asked.
struct TimeStore : AppStorePort {
  // An empty report stands for a store that cannot answer. The question is recorded before the
  // return, so a failed read still counts as asked.
  std::optional<StoredTimeReport> read_time_report(core::ids::ProfileId profile,
                                                   const core::TimeReportRequest& request) override {
    asked_reports.emplace_back(profile, request);
    return report;
  }
  std::optional<std::vector<StoredFocusDay>> read_focus_days(std::int64_t start, std::uint32_t days) override {
    asked_days.emplace_back(start, days);
    return focus_days;
  }
  std::optional<StoredTimeReport> report;
  std::optional<std::vector<StoredFocusDay>> focus_days;
  std::vector<std::pair<core::ids::ProfileId, core::TimeReportRequest>> asked_reports;
  std::vector<std::pair<std::int64_t, std::uint32_t>> asked_days;
};

// Window 1 of profile A; the store reader's lanes have no reader thread: the test runs the jobs.
struct Shell : test_support::ShellAreasRig {
  // The lanes are created without a reader, so a queued job stays put until run_one_job takes it.
  // That lets a test look at the state between the call and its answer.
  Shell() {
    add_tab(1);
    state.read_lanes = std::make_shared<StoreReaderQueue>(clock);
  }
  void send(ShellMessage message) { dispatch->handle_shell_message(state, std::move(message)); }
  void time_call(ipc::time::TimeCall call, core::ids::ProfileId profile = kProfileA) {
    // The reply holds its own share of the answers list, since it travels inside a queued job and
    // may outlast this call. Responses are kept as JSON text, so tests compare what would be sent.
    TimeReply reply([answers = answers](TimeResponse r) { answers->push_back(json::write(r)); });
    // The profile is the one the caller claims to speak for; it can differ from the window's,
    // which the refusal cases use.
    send(data_call_message(shell_kind::kTimeCall, std::move(call), std::move(reply), profile));
  }
  std::size_t queued() { return test_support::queued_command_jobs(*state.read_lanes); }
  // As the reader does: the job's result is pushed into the shell's mailbox, and the shell takes it from there.
  void run_one_job() {
    // Runs the job on the test's own thread against the scripted store. A failed ASSERT here
    // leaves only this helper, not the test that called it.
    auto result = test_support::run_oldest_command_job(*state.read_lanes, store);
    ASSERT_TRUE(result);
    ASSERT_TRUE(shell_mailbox_push(*shared, std::move(*result)).has_value());
    // The push above has succeeded, so a message is waiting to be received.
    ShellMessage posted = recv_shell_message(*shared);
    EXPECT_EQ(posted.kind(), shell_kind::kTimeAnswer);
    send(std::move(posted));
  }

  std::shared_ptr<std::vector<std::string>> answers = std::make_shared<std::vector<std::string>>();
  TimeStore store;
  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};

std::string written(TimeResponse response) { return json::write(response); }
std::string refusal(TimeError error) { return written(response::Error{error}); }

TEST(TimeCalls, AReportIsReadForTheFocusedProfileAndAnsweredInSeconds) {
  Shell shell;
  StoredTimeReport report;
  // Milliseconds picked for the edges of the conversion: 90'500 loses its fraction and becomes 90,
  // -4 becomes 0, and 4'294'967'296'000 is one second more than 32 bits can hold.
  report.buckets = {{90'500, 1'000}, {-4, 4'294'967'296'000}};
  report.previous = {3'600'000, 0};
  // The place with the empty name is left out of the sites although it has time, and the count of
  // -2 is raised to 0.
  report.places = {{"news.test", 61'999, 3, {60'000, 1'999}}, {"", 5'000, 1, {}}, {"mail.test", 1'000, -2, {}}};
  shell.store.report = report;
  // Two buckets of 24 hours starting at hour -48, limited to one site. The store must receive
  // these values unchanged.
  shell.time_call(call::Report{-48, 24, 2, std::string("news.test")});
  EXPECT_TRUE(shell.answers->empty());  // the store answers later
  ASSERT_EQ(shell.queued(), 1u);
  shell.run_one_job();
  ASSERT_EQ(shell.store.asked_reports.size(), 1u);
  const auto& [profile, request] = shell.store.asked_reports[0];
  EXPECT_EQ(profile, kProfileA);
  EXPECT_EQ(request.from_hour, -48);
  EXPECT_EQ(request.bucket_hours, 24u);
  EXPECT_EQ(request.buckets, 2u);
  EXPECT_EQ(request.site, std::optional<std::string>("news.test"));

  response::Report expected;
  expected.buckets = {{90, 1}, {0, std::numeric_limits<std::uint32_t>::max()}};
  expected.previous = {3'600, 0};
  // Work's own place is not a site; counts below zero read 0.
  expected.sites = {{"news.test", std::nullopt, 61, 3, {60, 1}}, {"mail.test", std::nullopt, 1, 0, {}}};
  EXPECT_EQ(*shell.answers, std::vector<std::string>{written(expected)});
}

TEST(TimeCalls, CallsAreRefusedAtOnceOrAnsweredUnavailableWhenTheStoreHasNothing) {
  struct Case {
    const char* name;
    ipc::time::TimeCall call;
    core::ids::ProfileId profile;
    bool store_answers;
    std::string answer;
    // Zero shows that a call was refused before any job reached the store; one shows that the
    // store was asked and its result decided the answer.
    std::size_t asked;  // store queries made
  };
  // The first four rows break a rule on profile, bucket length, bucket count or day count, so they
  // are Invalid even though the store could answer. The next two are well formed but meet an empty
  // store, which gives Unavailable.
  const Case cases[] = {
      {"another profile than the window's", call::Report{0, 1, 1, std::nullopt}, kProfileB, true,
       refusal(TimeError::Invalid), 0},
      {"twelve-hour buckets", call::Report{0, 12, 1, std::nullopt}, kProfileA, true, refusal(TimeError::Invalid), 0},
      {"thirty-two buckets", call::Report{0, 1, 32, std::nullopt}, kProfileA, true, refusal(TimeError::Invalid), 0},
      {"no focus days", call::FocusDays{0, 0}, kProfileA, true, refusal(TimeError::Invalid), 0},
      {"a report the store cannot give", call::Report{0, 1, 1, std::nullopt}, kProfileA, false,
       refusal(TimeError::Unavailable), 1},
      {"focus days the store cannot give", call::FocusDays{10, 7}, kProfileA, false, refusal(TimeError::Unavailable),
       1},
      {"focus days", call::FocusDays{10, 7}, kProfileA, true,
       written(response::FocusDays{{{12, 1'500, 2, 1}, {std::numeric_limits<std::int32_t>::max(), 0, 0, 0}}}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shell for each case keeps recorded questions and answers from adding up across rows.
    Shell shell;
    if (c.store_answers) {
      shell.store.report = StoredTimeReport{};
      // 1'500'999 ms becomes 1'500 seconds. Day 2^40 does not fit the 32-bit day and stops at the
      // largest value, and the counts of -1 become 0.
      shell.store.focus_days = std::vector<StoredFocusDay>{{12, 1'500'999, 2, 1}, {std::int64_t{1} << 40, -1, -1, 0}};
    }
    shell.time_call(c.call, c.profile);
    while (shell.queued() > 0) shell.run_one_job();
    EXPECT_EQ(*shell.answers, std::vector<std::string>{c.answer});
    // A case makes one kind of call, so the sum of both lists is the number of questions for that
    // call.
    EXPECT_EQ(shell.store.asked_reports.size() + shell.store.asked_days.size(), c.asked);
  }
}

TEST(TimeCalls, ACallTheStoreReaderCannotTakeIsUnavailableAtOnce) {
  Shell shell;
  // Fills the lane exactly to its limit. No job is run, so all of these calls are still waiting.
  for (std::size_t n = 0; n < kCommandLaneLimit; ++n) shell.time_call(call::FocusDays{0, 1});
  EXPECT_TRUE(shell.answers->empty());
  shell.time_call(call::Report{0, 1, 1, std::nullopt});
  // The call over the limit is answered straight away, and it is the only answer, so the waiting
  // calls were not disturbed.
  EXPECT_EQ(*shell.answers, std::vector<std::string>{refusal(TimeError::Unavailable)});
  // Without a store reader at all, the same.
  Shell bare;
  // Without lanes there is nowhere to queue the job, so the reply has to be given during the call
  // itself.
  bare.state.read_lanes.reset();
  bare.time_call(call::FocusDays{0, 1});
  EXPECT_EQ(*bare.answers, std::vector<std::string>{refusal(TimeError::Unavailable)});
}

TEST(TimeCalls, MillisecondsReachTheFrontEndAsSaturatedSeconds) {
  // The pair around 4'294'967'296'000 marks the limit: one millisecond less divides down to the
  // largest 32-bit value, while the full figure would be one too many and is held there instead of
  // wrapping to 0.
  const std::pair<std::int64_t, std::uint32_t> rows[] = {
      {-5, 0},
      {999, 0},
      {1'000, 1},
      {4'294'967'295'999, 4'294'967'295u},
      {4'294'967'296'000, 4'294'967'295u},
      {std::numeric_limits<std::int64_t>::max(), 4'294'967'295u},
  };
  for (const auto& [milliseconds, seconds] : rows) {
    SCOPED_TRACE(milliseconds);
    EXPECT_EQ(front_end_seconds(milliseconds), seconds);
  }
}

}  // namespace time_calls_test
}  // namespace nomvel::app
