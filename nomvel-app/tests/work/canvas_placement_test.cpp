/*
 * Drives the placing of a canvas object from its input to the step request that reaches the store.
 * A fake store refuses sends from a list and records each request with its manual time. The
 * fixture polls the io_context by hand, so a step moves only when start() or run_until_done() lets
 * it, and conflict waits pass without real delay. Some tests call prepare_canvas_object directly
 * to look at the object and its step without a store.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/manual_asio_timer.hpp"
#include "nomvel/app/work/canvas_placement.hpp"
#include "nomvel/core/work/canvas.hpp"
#include "nomvel/platform/fakes.hpp"

namespace canvas_placement_test {

using namespace nomvel::app::work;
using namespace nomvel::app::work_lead;
using namespace std::chrono_literals;
namespace ids = cw::ids;
using cw::WorkRefusal;
using nomvel::platform::ManualClock;

using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;

// Answers each send with the next refusal of its list, then accepts; may hold a send open until the test drops it.
class FakeStore final : public WorkStepStore {
 public:
  // Entry n answers send n; once the list is used up, sends are accepted.
  std::vector<WorkRefusal> refusals;
  std::vector<StepRequest> sent;
  std::vector<std::chrono::steady_clock::duration> sent_at;
  // Must be set before the first send, which reads it without a check; the fixture does so.
  ManualClock* clock = nullptr;
  bool hold = false;
  int in_flight = 0;

  asio::awaitable<std::expected<ids::WorkStepId, WorkRefusal>> send(StepRequest request) override {
    // Counts a send for as long as its coroutine frame lives. The destructor runs on a normal
    // return and also when a suspended frame is destroyed, which is how a dropped commit becomes
    // visible.
    struct Live {
      int& n;
      explicit Live(int& count) : n(count) { ++n; }
      ~Live() { --n; }
    } live(in_flight);
    // Recorded before the answer is chosen, so refused sends are listed as well.
    sent.push_back(request);
    sent_at.push_back(clock->now().time_since_epoch());
    if (hold) {
      // This timer runs on real time and is set to the latest instant there is, so the send stays
      // suspended until its frame is destroyed.
      asio::steady_timer never(co_await asio::this_coro::executor);
      never.expires_at(asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    // This send is already in the list, hence the minus one: with two refusals, sends 1 and 2 are
    // refused and send 3 is accepted.
    if (sent.size() <= refusals.size()) co_return std::unexpected(refusals[sent.size() - 1]);
    co_return request.step.id;
  }
};

cw::WorkPlotData plot() {
  cw::WorkPlotData p;
  p.style = cw::WorkPlotStyleV1::Line;
  p.x = {"Year", cw::WorkPlotAxisKindV1::Time};
  p.y = {"Revenue", "M", cw::WorkPlotFormatV1::Money, "USD"};
  p.series = {cw::WorkPlotSeriesV1{"Alpha", {{"2021", "1.5", std::nullopt}, {"2022", "2.25", std::nullopt}}}};
  p.basis = "Annual reports";
  return p;
}

cw::WorkSheetData sheet() {
  cw::WorkSheetData s;
  s.columns = {{.label = "Name", .kind = cw::WorkSheetColumnKindV1::Text, .unit = std::nullopt,
                .currency = std::nullopt, .best = std::nullopt}};
  s.rows = {{{"Alpha"}, std::nullopt, std::nullopt}};
  return s;
}

cw::WorkComparisonData comparison() { return {{"Price"}, {{"Alpha", {"12"}}, {"Beta", {"15"}}}}; }

std::vector<cw::WorkEvidenceLink> links(std::size_t n) {
  std::vector<cw::WorkEvidenceLink> out;
  const auto extraction = ids::WorkArtifactId::generate();
  // All links point into the same artifact and differ by a number that starts at 1.
  for (std::size_t i = 0; i < n; ++i) out.push_back({extraction, static_cast<std::uint16_t>(i + 1)});
  return out;
}

struct Placement : ::testing::Test {
  Placement() {
    // The timer clock reads its time through a static pointer, so it is set before any step starts
    // and cleared in the destructor, before the clock it points to is gone.
    ManualAsioClock::source = &clock;
    store->clock = &clock;
    // Three turns give the run a turn number that the placed step must repeat.
    for (int turn = 0; turn < 3; ++turn) next_run_turn(*run);
  }
  ~Placement() override { ManualAsioClock::source = nullptr; }

  CanvasPlacement input(cw::WorkArtifactDataV1 data, std::size_t evidence = 0,
                        std::optional<ids::WorkArtifactId> revises = std::nullopt) {
    CanvasPlacement in;
    in.run = run;
    in.title = "Revenue by year";
    in.data = std::move(data);
    in.evidence = links(evidence);
    in.revises = revises;
    return in;
  }

  // Starts the step and runs it as far as it goes without time moving.
  void start(CanvasPlacement in) {
    io->restart();  // a context that ran out of work stays stopped until restarted
    // The step waits on ManualTimer, so one that has to wait leaves result empty after the poll,
    // until run_until_done moves the clock.
    asio::co_spawn(*io, place_canvas_object<ManualTimer>(std::move(in), clock),
                   [this](std::exception_ptr failure, std::expected<ids::WorkArtifactId, WorkRefusal> answer) {
                     EXPECT_FALSE(failure);
                     result = answer;
                   });
    io->poll();
  }
  // The limit is manual time. Twelve refused sends need 5 ms times 1 + 2 + ... + 11, or 330 ms,
  // well within the default second. If the limit is reached, result stays empty and the caller's
  // assertion fails.
  void run_until_done(std::chrono::milliseconds limit = 1s) {
    for (auto moved = 0ms; !result && moved < limit; moved += 1ms) {
      // The clock moves a millisecond at a time, with a poll after each, so a retry is sent at its
      // exact instant and not at the end of a larger jump.
      clock.advance(1ms);
      io->restart();
      io->poll();
    }
  }

  ManualClock clock;
  // Store and run are declared before the context, so suspended steps are destroyed while the
  // store they count in still exists.
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<WorkRunHandle> run = std::make_shared<WorkRunHandle>(
      ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(), ids::WorkPlanNodeId::generate(), "chart",
      cw::WorkOutputReview::Mechanical, store);
  // Optional so that a test can destroy the context early, together with the steps suspended on
  // it.
  std::optional<asio::io_context> io{std::in_place};
  std::optional<std::expected<ids::WorkArtifactId, WorkRefusal>> result;
};

// The input is the data's tag, not the word shown to the user: "plot" gives "chart", but "chart"
// itself is no tag and falls to "object", as does the empty tag.
TEST(ArtifactKindWord, EachTagAndTheRest) {
  struct Row {
    std::string_view tag, word;
  };
  constexpr Row kRows[] = {{"plot", "chart"},      {"sheet", "table"},   {"diff", "change"},   {"reply", "answer"},
                           {"subject", "summary"}, {"plan", "plan"},     {"media", "media"},   {"comparison", "object"},
                           {"answer", "object"},   {"chart", "object"},  {"table", "object"},  {"", "object"}};
  for (const auto& row : kRows) EXPECT_EQ(artifact_kind_word(row.tag), row.word) << row.tag;
}

TEST_F(Placement, ANewChartWithEvidenceIsPlacedWithItsActivity) {
  start(input(plot(), 2));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << static_cast<int>(result->error());
  ASSERT_EQ(store->sent.size(), 1u);
  const StepRequest& request = store->sent[0];
  ASSERT_EQ(request.objects.size(), 1u);
  const auto& object = request.objects[0];
  // The caller is answered with the identifier of the object that was sent to the store.
  EXPECT_EQ(object.id, **result);
  EXPECT_EQ(object.version, 1);
  EXPECT_EQ(object.execution, run->execution);
  EXPECT_EQ(object.attempt, run->attempt);
  EXPECT_EQ(object.node, run->node);
  EXPECT_EQ(object.output, "chart");
  // Evidence and general knowledge exclude each other here: two links turn the flag off.
  EXPECT_FALSE(object.general_knowledge);
  EXPECT_EQ(object.presentation, cw::artifact::WorkArtifactPresentationV1::Automatic);
  EXPECT_EQ(object.evidence.size(), 2u);
  EXPECT_EQ(request.execution, run->execution);
  EXPECT_EQ(request.attempt, run->attempt);
  EXPECT_EQ(request.step.note, "Placed the chart");
  EXPECT_EQ(request.step.turn, 3);
  EXPECT_EQ(request.step.status, cw::runtime::WorkStepStatus::Succeeded);
  EXPECT_TRUE(std::holds_alternative<cw::runtime::step_kind::Publish>(request.step.kind));
  EXPECT_EQ(request.step.artifacts, std::vector<ids::WorkArtifactId>{object.id});
  EXPECT_NE(request.step.id.value(), ids::WorkStepId().value());
}

TEST_F(Placement, NotesFollowTheKindAndWhetherAnObjectIsRevised) {
  struct Row {
    cw::WorkArtifactDataV1 (*data)();
    bool revises;
    std::string_view note;
  };
  const Row rows[] = {
      {[] { return cw::WorkArtifactDataV1(sheet()); }, true, "Updated the table"},
      {[] { return cw::WorkArtifactDataV1(comparison()); }, false, "Placed the object"},
  };
  for (const auto& row : rows) {
    auto in = input(row.data(), 1, row.revises ? std::optional(ids::WorkArtifactId::generate()) : std::nullopt);
    // Preparing sends nothing, so the note and the revised object can be checked without running
    // the context.
    auto prepared = prepare_canvas_object(in, clock);
    ASSERT_TRUE(prepared.has_value()) << row.note << " " << static_cast<int>(prepared.error());
    EXPECT_EQ(prepared->step.note, row.note);
    EXPECT_EQ(prepared->object.revises.has_value(), row.revises);
  }
  // Without links the object answers from general knowledge.
  auto in = input(comparison(), 0);
  auto prepared = prepare_canvas_object(in, clock);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(prepared->object.general_knowledge);
}

TEST_F(Placement, ARefusedObjectBeginsNothingAndStoresNothing) {
  struct Row {
    std::string_view name;
    cw::WorkArtifactDataV1 (*data)();
    std::size_t links;
  };
  // Media, subject and preview data are refused without links, unlike a comparison, which then
  // counts as general knowledge. A plot passes with two links but not with 65.
  const Row rows[] = {
      {"media without links", [] { return cw::WorkArtifactDataV1(cw::WorkMediaData{}); }, 0},
      {"subject without links", [] { return cw::WorkArtifactDataV1(cw::WorkSubjectData{}); }, 0},
      {"preview without links", [] { return cw::WorkArtifactDataV1(cw::WorkBrowserResourcePreviewData{}); }, 0},
      {"65 links", [] { return cw::WorkArtifactDataV1(plot()); }, 65},
  };
  for (const auto& row : rows) {
    // Without this, the answer of the previous row could pass for the answer of this one.
    result.reset();
    start(input(row.data(), row.links));
    ASSERT_TRUE(result.has_value()) << row.name;
    ASSERT_FALSE(result->has_value()) << row.name;
    EXPECT_EQ(result->error(), WorkRefusal::Invalid) << row.name;
  }
  EXPECT_TRUE(store->sent.empty());
}

TEST_F(Placement, IdentifiersCarryTheWallClockMilliseconds) {
  auto in = input(plot(), 1);
  const auto first = prepare_canvas_object(in, clock);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->object.id.value().time_ms(), 1'767'225'600'000u);
  clock.advance(1ms);
  auto again = input(plot(), 1);
  const auto later = prepare_canvas_object(again, clock);
  ASSERT_TRUE(later.has_value());
  // A millisecond later sorts higher both as a value and as text, so either form can be used for
  // ordering by time.
  EXPECT_LT(first->object.id.value(), later->object.id.value());
  EXPECT_LT(first->object.id.to_string(), later->object.id.to_string());

  // An instant before 1970 would be negative; the identifiers carry 0 instead, not a huge unsigned
  // number.
  clock.set_wall_now(ManualClock::wall_time_point(std::chrono::milliseconds(-5'000)));
  auto before_1970 = input(plot(), 1);
  const auto early = prepare_canvas_object(before_1970, clock);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->object.id.value().time_ms(), 0u);
  EXPECT_EQ(early->step.id.value().time_ms(), 0u);
}

TEST_F(Placement, AConflictOnEverySendIsAnsweredAfterTwelveSendsWithGrowingWaits) {
  // One refusal for each permitted send, so that not even the last is accepted.
  store->refusals.assign(12, WorkRefusal::Conflict);
  std::vector<WorkRunEvent> told;
  run->observer = [&](const WorkRunEvent& event) { told.push_back(event); };
  start(input(plot(), 2));
  run_until_done();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), WorkRefusal::Conflict);
  ASSERT_EQ(store->sent.size(), kStepSends);
  // Before send n + 1 the step waited 5 ms times n.
  std::chrono::milliseconds expected_at{0};
  // The waits add up: sends go out at 0, 5, 15 and 30 ms, and the twelfth at 330 ms.
  for (std::size_t n = 0; n < kStepSends; ++n) {
    EXPECT_EQ(store->sent_at[n], expected_at) << n;
    expected_at += kStepConflictWait * static_cast<int>(n + 1);
  }
  // The observer is told once, after the last send, and not for each conflict on the way.
  EXPECT_EQ(told, (std::vector<WorkRunEvent>{run_event::CommitRefused{"begin", refusal_code(WorkRefusal::Conflict)}}));
}

TEST_F(Placement, AConflictThatClearsStoresTheObject) {
  store->refusals = {WorkRefusal::Conflict, WorkRefusal::Conflict};
  start(input(plot(), 2));
  run_until_done();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(store->sent.size(), 3u);
  // The retry still carries the object, so an earlier refused send must not use it up.
  EXPECT_EQ(store->sent[2].objects.size(), 1u);
}

TEST_F(Placement, AnObjectTooLargeToKeepIsAnsweredAsCapacityWhileItsFailedStepStays) {
  store->refusals = {WorkRefusal::Capacity};
  start(input(plot(), 2));
  run_until_done();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), WorkRefusal::Capacity);
  // The second send is accepted, yet the caller still gets Capacity: it stores only a failed step,
  // with no object, artifact or evidence.
  ASSERT_EQ(store->sent.size(), 2u);
  const auto& kept = store->sent[1];
  EXPECT_TRUE(kept.objects.empty());
  EXPECT_TRUE(kept.step.artifacts.empty());
  EXPECT_FALSE(kept.step.evidence.has_value());
  EXPECT_EQ(kept.step.status, cw::runtime::WorkStepStatus::Failed);
  EXPECT_EQ(kept.step.note, kTooLargeNote);
  EXPECT_TRUE(std::holds_alternative<cw::runtime::step_kind::Publish>(kept.step.kind));
}

TEST_F(Placement, OtherRefusalsAreAnsweredAtOnce) {
  store->refusals = {WorkRefusal::Shutdown};
  start(input(plot(), 2));
  // The answer is there without moving the clock, which shows that this refusal is neither waited
  // on nor sent again.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), WorkRefusal::Shutdown);
  EXPECT_EQ(store->sent.size(), 1u);
}

TEST_F(Placement, TheWaitHoldsNoLockAndDroppingItDropsTheCommit) {
  store->hold = true;
  start(input(plot(), 2));
  ASSERT_EQ(store->in_flight, 1);
  EXPECT_FALSE(result.has_value());
  // Access to the run's core succeeds while the commit is suspended, so the step does not keep it
  // locked during the wait.
  EXPECT_TRUE(run->try_with_core([](WorkRunCore&) { return true; }).has_value());
  next_run_turn(*run);  // the run moves on while the commit waits
  // Destroying the context destroys the suspended step with the commit it holds.
  io.reset();
  EXPECT_EQ(store->in_flight, 0);
  // The completion handler does not run for a destroyed step, so no answer appears.
  EXPECT_FALSE(result.has_value());
}

}  // namespace canvas_placement_test
