/*
 * Drives a model call from its first attempt to its answer or final failure and checks what is
 * retried, how long it waits, when it is cut and what the run is charged. Most tests use a
 * scripted stream on a manual clock, so minutes of waiting pass without real time. The fixture
 * ties clock, tools and route together: a test scripts the route, opens a run and calls, then
 * reads the attempts' start times and the tools' events. One test goes through the HTTP transport
 * to a local server instead. The last two check the stream observer and the joint polling of calls
 * on their own.
 */
#include "work_lead/call.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_http_client.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "nomvel/platform/secret.hpp"
#include "support/lead_model_seams.hpp"
#include "support/lead_run_seams.hpp"

namespace work_lead_call_test {

using namespace nomvel::app::work_lead;
using namespace std::chrono_literals;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
namespace ids = cw::ids;

using CallAttemptScript = lead_model_seams::ModelAttemptScript;
using lead_model_seams::ScriptedModelStream;

pt::LeadTurnSuccess call_answer(std::uint64_t input = 100, std::uint64_t output = 20) {
  return lead_model_seams::model_answer({pt::LeadText{"done"}}, input, output);
}

// The manual timers find their clock through a static pointer, so the fixture points it at its own
// clock and clears it again before that clock is destroyed. Two fixtures alive at once would share
// that pointer.
struct ModelCallFixture : ::testing::Test {
  ModelCallFixture() { ManualAsioClock::source = &clock; }
  ~ModelCallFixture() override { ManualAsioClock::source = nullptr; }

  // The time an hour ahead lies well past the longest cut these tests expect, 240 s, so it does
  // not decide any of them.
  std::shared_ptr<WorkRunHandle> open() {
    return tools->open_run_handle(lead_run_seams::pending_work(ids::WorkId::generate()),
                                  {ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                   ids::WorkPlanNodeId::generate()},
                                  {}, clock.now() + 1h);
  }
  // Runs the coroutine to its end while the manual clock is moved on. If no result came, the
  // expectation records it and an empty failure is returned, so the caller has a value to look at
  // instead of reading an empty optional.
  ModelCallResult call(std::shared_ptr<WorkRunHandle> run, ModelCallPricing pricing = {}) {
    auto out = lead_model_seams::run_on_manual_clock(
        io, clock,
        call_model_with_retries<ManualTimer>(run, *route, pricing, pt::LeadRequest{}, {},
                                             [this](std::uint8_t code) { statuses.push_back(code); }),
        400'000);
    EXPECT_TRUE(out.has_value());
    return out.value_or(ModelFailure{});
  }
  // Gives one gap fewer than there were attempts: starts at 0, 2'010 and 7'020 ms give {2'010,
  // 5'010}, and a single attempt gives an empty list.
  std::vector<std::int64_t> gaps_ms() const {
    std::vector<std::int64_t> out;
    // Counting from 1 also covers an empty list; a bound of size() - 1 would wrap round there, as
    // the size is unsigned.
    for (std::size_t i = 1; i < route->started.size(); ++i) {
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(route->started[i] -
                                                                          route->started[i - 1])
                        .count());
    }
    return out;
  }
  std::size_t refused_events() const {
    std::size_t n = 0;
    for (const auto& event : tools->events) n += std::holds_alternative<run_event::ModelRefused>(event);
    return n;
  }

  // Declared before tools and route because members are built in this order and both are built
  // from the clock; it is also destroyed after them.
  nomvel::platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<lead_run_seams::ScriptedLeadTools> tools =
      std::make_shared<lead_run_seams::ScriptedLeadTools>(clock);
  std::shared_ptr<ScriptedModelStream> route = std::make_shared<ScriptedModelStream>(clock);
  std::vector<std::uint8_t> statuses;
};

// For kind 1 the detail is the wait the provider asks for, in milliseconds.
CallAttemptScript failing(ModelFailureKind kind, std::uint64_t detail = 0) {
  return lead_model_seams::failing_attempt(kind, detail);
}

// The kind of a failure alone settles whether the call waits and tries again, for how long, and
// which kind the caller sees at the end.
TEST_F(ModelCallFixture, FailuresAreRetriedOrGivenUpByTheirKind) {
  struct Row {
    const char* name;
    std::vector<CallAttemptScript> attempts;
    // The time between one attempt's start and the next one's: the failed attempt's 10 ms and the wait.
    std::vector<std::int64_t> gaps;
    std::optional<ModelFailureKind> failure;  // none: the answer
  };
  // Overload and an unreachable provider wait 2 s and then 5 s; a rate limit without a stated wait
  // takes 4 s each time. A stated wait of 500 ms is raised to 1 s, which gives the gap of 1'010,
  // while 45 s is past the limit of 30 s and ends the call at once. The transport's kinds 9 and 10
  // reach the caller as 13 and 14.
  std::vector<Row> rows = {
      {"overloaded three times", {failing(5), failing(5), failing(5)}, {2'010, 5'010}, 5},
      {"unreachable three times", {failing(8), failing(8), failing(8)}, {2'010, 5'010}, 8},
      {"rate limited without a wait", {failing(0), failing(0), failing(0)}, {4'010, 4'010}, 0},
      {"rate limited of the other kind", {failing(4), failing(4), failing(4)}, {4'010, 4'010}, 4},
      {"a provider wait under a second", {failing(1, 500)}, {1'010}, std::nullopt},
      {"a provider wait past 30 s", {failing(1, 45'000)}, {}, 1},
      {"no key", {failing(2)}, {}, 2},
      {"key refused", {failing(3)}, {}, 3},
      {"too large", {failing(6)}, {}, 6},
      {"request refused", {failing(7)}, {}, 7},
      {"out of credit", {failing(11)}, {}, 11},
      {"over the plan", {failing(12)}, {}, 12},
      {"an unknown kind", {failing(15)}, {}, 15},
      {"the transport's fault", {failing(9)}, {}, 13},
      {"the transport's cancel", {failing(10)}, {}, 14},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // New tools and a new route keep events and starts to one row. The clock runs on from row to
    // row, which does no harm because differences of time are compared, not times.
    tools = std::make_shared<lead_run_seams::ScriptedLeadTools>(clock);
    route = std::make_shared<ScriptedModelStream>(clock);
    // The row with the 500 ms wait scripts just one failure; its second attempt runs past the
    // script and gets an answer.
    route->attempts.assign(row.attempts.begin(), row.attempts.end());
    const ModelCallResult result = call(open());
    EXPECT_EQ(gaps_ms(), row.gaps);
    if (row.failure) {
      ASSERT_TRUE(std::holds_alternative<ModelFailure>(result));
      EXPECT_EQ(std::get<ModelFailure>(result).kind, *row.failure);
      // Each failed attempt leaves one refusal event, the last one included. After a success the
      // count is one lower than the number of attempts.
      EXPECT_EQ(refused_events(), route->started.size());
    } else {
      EXPECT_TRUE(std::holds_alternative<pt::LeadTurnSuccess>(result));
      EXPECT_EQ(refused_events(), route->started.size() - 1);
    }
    EXPECT_LE(route->started.size(), 3u);
  }
}

TEST_F(ModelCallFixture, ABegunStreamACancelAndAStopEndTheCallWithoutAnotherAttempt) {
  // One piece of text is enough to mark the stream as begun. An overload after it is no longer
  // retried, since a second attempt would send the beginning of an answer again.
  const ModelStreamEvent text{pt::LeadStreamDelta{pt::LeadText{"Looking"}}};
  struct Row {
    const char* name;
    CallAttemptScript attempt;
    // The run's scripted replies when the call asks whether to go on. They tell two equal cancels
    // apart: with no script the cancel counts as a fault, 13, and with {7, 2} as the person's
    // stop, 14.
    std::deque<std::optional<std::uint8_t>> control;
    ModelFailureKind failure;
  };
  const Row rows[] = {
      {"overloaded after text", {10ms, {text}, ModelFailure{5, 0}}, {}, 13},
      {"rate limited after text", {10ms, {text}, ModelFailure{0, 0}}, {}, 13},
      {"the transport's cancel after text", {10ms, {text}, ModelFailure{10, 0}}, {}, 14},
      {"cancelled while the run goes on", {10ms, {}, ModelCallCancelled{}}, {}, 13},
      {"cancelled after the person stopped", {10ms, {}, ModelCallCancelled{}}, {7, 2}, 14},
      // The first check opens the attempt; the stop watch of the retry wait sees the stop.
      {"stopped during a retry wait", failing(5), {7, 7, 7, 2}, 14},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tools = std::make_shared<lead_run_seams::ScriptedLeadTools>(clock);
    tools->control->script = row.control;
    route = std::make_shared<ScriptedModelStream>(clock);
    // A good answer waits behind the first attempt. A wrong retry would therefore turn the failure
    // into a success and fail the checks below.
    route->attempts = {row.attempt, CallAttemptScript{10ms, {}, call_answer()}};
    const ModelCallResult result = call(open());
    ASSERT_TRUE(std::holds_alternative<ModelFailure>(result));
    EXPECT_EQ(std::get<ModelFailure>(result).kind, row.failure);
    EXPECT_EQ(route->started.size(), 1u);
  }
}

// An attempt may run until the nearer of two limits, the run's deadline and four minutes. What it
// used is unknown when it is cut, so the run is charged an estimate.
TEST_F(ModelCallFixture, AnAttemptIsCutAtTheRunDeadlineOrFourMinutesAndChargesWhatIsLeft) {
  struct Row {
    const char* name;
    std::optional<std::chrono::seconds> deadline_in;
    bool free;
    std::chrono::seconds cut_after;
    std::uint32_t cost_charged;
  };
  const Row rows[] = {
      {"the run's deadline 10 s away", 10s, false, 10s, 1'000},
      {"a free model", 10s, true, 10s, 0},
      {"no nearer deadline", std::nullopt, false, 240s, 1'000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tools = std::make_shared<lead_run_seams::ScriptedLeadTools>(clock);
    // Without a value the control keeps the deadline it was built with, and the four-minute limit
    // is the one that cuts.
    if (row.deadline_in) tools->control->deadline = clock.now() + *row.deadline_in;
    // Past the deadline the run's check says it is out of time.
    route = std::make_shared<ScriptedModelStream>(clock);
    // At 300 s the scripted answer comes later than both limits, so it cannot arrive before the
    // cut.
    route->attempts = {CallAttemptScript{300s, {}, call_answer()}};
    auto run = open();
    const auto start = clock.now();
    const ModelCallResult result = call(run, ModelCallPricing{{}, row.free});
    ASSERT_TRUE(std::holds_alternative<ModelFailure>(result));
    EXPECT_EQ(std::get<ModelFailure>(result).kind, model_failure::kStopped);
    const auto elapsed = clock.now() - start;
    // The lower bound catches a cut that comes too early, the upper one a cut that comes late; the
    // 50 ms between them leave room for the steps in which the clock moves.
    EXPECT_GE(elapsed, row.cut_after);
    EXPECT_LT(elapsed, row.cut_after + 50ms);
    // The tuple holds copies, so no reference to the core leaves with_core, and the four figures
    // are read in one visit.
    const auto [tokens, cost, steps, estimated] = run->with_core([](WorkRunCore& core) {
      return std::tuple{core.tokens_used, core.cost_used, core.steps_used, core.cost_estimated};
    });
    EXPECT_EQ(tokens, 1'000u);
    // A free model pays nothing, yet its tokens and its step are counted and the cost is still
    // marked as estimated.
    EXPECT_EQ(cost, row.cost_charged);
    EXPECT_EQ(steps, 1u);
    EXPECT_TRUE(estimated);
    EXPECT_EQ(route->started.size(), 1u);
    // Checked for the rows with a deadline alone: in the last row the attempt hit its own limit
    // and the run still had time.
    if (row.deadline_in) EXPECT_EQ(run_stop_cause(*run), kStopOutOfTime);
  }
}

TEST_F(ModelCallFixture, AnAnswerIsChargedAndReportedWithItsFirstEvent) {
  route->attempts = {CallAttemptScript{40ms, {ModelStreamEvent{pt::LeadStreamDelta{pt::LeadText{"a"}}}},
                                       call_answer(1'000, 50)}};
  auto run = open();
  // The figures are prices for a million tokens: 1'000 input tokens at 1'000'000 cost 1'000, and
  // 50 output tokens at 2'000'000 cost 100, which makes the 1'100 expected below.
  const cw::model::WorkModelPrice price{1'000'000, 0, 2'000'000};
  const ModelCallResult result = call(run, ModelCallPricing{RunRoutePrice{false, price}, false});
  ASSERT_TRUE(std::holds_alternative<pt::LeadTurnSuccess>(result));
  const auto [tokens, cost] =
      run->with_core([](WorkRunCore& core) { return std::pair{core.tokens_used, core.cost_used}; });
  EXPECT_EQ(tokens, 1'050u);
  EXPECT_EQ(cost, 1'000u + 100u);
  // Points into the tools' event list and ends at the last settled event, so the list must not
  // change while it is read.
  const run_event::ModelSettled* settled = nullptr;
  for (const auto& event : tools->events) {
    if (const auto* got = std::get_if<run_event::ModelSettled>(&event)) settled = got;
  }
  ASSERT_NE(settled, nullptr);
  // The event came at once, before the manual clock moved: its time reads 1.
  EXPECT_EQ(settled->first_event_ms, std::optional<std::uint64_t>(1));
  EXPECT_GE(settled->elapsed_ms, 40u);
  EXPECT_EQ(settled->output_tokens, 50u);
}

// Gives the transport the same key on each request. A refusal needs no action here because the
// server answers 503, which is not about the key.
class StandInKey final : public pt::LeadKeySource {
 public:
  asio::awaitable<std::expected<pt::SharedProviderKey, pt::LeadModelFailure>> key() override {
    co_return std::make_shared<const nomvel::platform::SecretText>(nomvel::platform::SecretText::copy_of("sk-test"));
  }
  void refused() override {}
};

TEST_F(ModelCallFixture, AnOverloadedStandInProviderIsTriedThreeTimesThroughTheTransport) {
  nomvel::http::testing::Script overloaded;
  overloaded.status = 503;
  overloaded.reason = "Service Unavailable";
  overloaded.headers = {{"content-type", "application/json"}};
  overloaded.body = {nomvel::http::testing::BodyPiece(R"({"error":{"message":"busy"}})")};
  // The one scripted answer serves all three requests.
  nomvel::http::testing::StandInServer server({overloaded});
  const std::string base = server.url("/v1");
  pt::LeadProviderClient client{.price = std::nullopt,
                                .base_url = base,
                                .endpoint = pt::parse_compatible_endpoint(base).value(),
                                .keys = std::make_shared<StandInKey>(),
                                .web_search_price = 0,
                                .reasoning = false,
                                .provider_number = 0,
                                .key_handle = nullptr,
                                .record_outcome = nullptr};
  // The callback keeps a reference to this list. It is declared before the transport that takes
  // the callback over, and so is destroyed after it.
  std::vector<std::uint8_t> outcomes;
  client.record_outcome = [&outcomes](std::uint8_t outcome) { outcomes.push_back(outcome); };
  auto transport = transport_model_stream(std::move(client));
  pt::LeadRequest request;
  request.model = "stand-in";
  request.wire_family = pt::WireFamily::ChatCompletions;
  request.provider_kind = pt::ProviderKind::Compatible;
  request.messages.push_back(pt::LeadUserMessage{{pt::LeadContentItem{pt::LeadText{"hello"}}}});
  request.max_output_tokens = 4'096;

  auto run = open();
  std::optional<ModelCallResult> out;
  asio::co_spawn(io, call_model_with_retries<ManualTimer>(run, *transport, {}, request, {}, {}),
                 [&](std::exception_ptr failure, ModelCallResult got) {
                   EXPECT_FALSE(failure);
                   out = std::move(got);
                 });
  const auto start = clock.now();
  // The provider answers on the HTTP client's own thread in real time; the manual clock moves slowly enough beside
  // it that no attempt reaches its four-minute cap.
  for (int i = 0; !out && i < 200'000; ++i) {
    // An io_context that has run out of work counts as stopped and would return at once from the
    // next run, so it is restarted on each round.
    io.restart();
    io.run_one_for(std::chrono::microseconds(200));
    // The pending manual timers keep the io_context from blocking: the real time the provider takes passes here.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    clock.advance(1ms);
  }
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(std::holds_alternative<ModelFailure>(*out));
  EXPECT_EQ(std::get<ModelFailure>(*out).kind, model_failure::kOverloaded);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(outcomes, (std::vector<std::uint8_t>{5, 5, 5})) << "every attempt tells the route the provider was down";
  EXPECT_EQ(refused_events(), 3u);
  // The two waits between three attempts add up to 2 s and 5 s.
  EXPECT_GE(clock.now() - start, 7s);
  // A transfer may still hand this executor a last piece: it must outlive the client's transfers.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  // Adds up the transfers of the plain and the other HTTP client; a client that cannot be had adds
  // nothing. The wait below is bounded by the steady clock because these transfers end in real
  // time, not manual time.
  const auto live = [] {
    std::size_t count = 0;
    for (const bool plain : {true, false}) {
      if (const auto shared = pt::lead_http_client(plain)) count += (*shared)->live_transfers();
    }
    return count;
  };
  while (live() != 0 && std::chrono::steady_clock::now() < give_up) io.run_one_for(1ms);
}

TEST(ModelStreamObserver, NotesTheFirstEventOnceForwardsEventsAndTurnsTheNoticeIntoStatus) {
  nomvel::platform::ManualClock clock;
  auto state = std::make_shared<ModelCallState>();
  // The state keeps a bare pointer, so the clock has to outlive it.
  state->clock = &clock;
  state->start = clock.now();
  std::vector<ModelStreamEvent> forwarded;
  std::vector<std::uint8_t> statuses;
  ModelStreamObserver observer = observe_model_stream(
      state, [&](ModelStreamEvent&& event) { forwarded.push_back(std::move(event)); },
      [&](std::uint8_t code) { statuses.push_back(code); });
  clock.advance(250ms);
  observer(ModelStreamNotice{2, 0});
  EXPECT_FALSE(state->stream_begun.load());
  clock.advance(250ms);
  observer(ModelStreamEvent{pt::LeadStreamDelta{pt::LeadText{"x"}}});
  // A notice after the text leaves the list of statuses at {2}.
  observer(ModelStreamNotice{1, 0});
  // The first thing to arrive was the notice at 250 ms, and it sets the time although it does not
  // begin the stream; the text at 500 ms does not overwrite it.
  EXPECT_EQ(state->first_event_ms.load(), 250u);
  EXPECT_TRUE(state->stream_begun.load());
  EXPECT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(statuses, std::vector<std::uint8_t>{2});
}

TEST(PollCallsTogether, KeepsResultsInCallOrderWhateverTheFinishingOrder) {
  // Call i finishes at poll `finish_at[i]`.
  const std::vector<int> finish_at = {3, 1, 2};
  int poll = 0;
  std::vector<std::function<std::optional<std::string>()>> calls;
  std::vector<int> polled(finish_at.size(), 0);
  for (std::size_t i = 0; i < finish_at.size(); ++i) {
    // The index is captured by value because the loop variable is gone when the call runs; poll
    // and polled are captured by reference so that each call sees the current round and adds to
    // the shared counts.
    calls.push_back([&, i]() -> std::optional<std::string> {
      ++polled[i];
      if (poll < finish_at[i]) return std::nullopt;
      return "result " + std::to_string(i);
    });
  }
  // Sized up front, one slot for each call: a result goes into the slot of its call, not to the
  // end of a list.
  std::vector<std::optional<std::string>> results(calls.size());
  bool done = false;
  while (!done) {
    // Counted up before polling, so the first round is 1. Call 1 finishes in round 1, call 2 in
    // round 2 and call 0 in round 3, where the loop ends.
    ++poll;
    done = poll_calls_together(calls, results);
  }
  EXPECT_EQ(poll, 3);
  EXPECT_EQ(results, (std::vector<std::optional<std::string>>{"result 0", "result 1", "result 2"}));
  // A finished call is never polled again.
  EXPECT_EQ(polled, (std::vector<int>{3, 1, 2}));
}

}  // namespace work_lead_call_test
