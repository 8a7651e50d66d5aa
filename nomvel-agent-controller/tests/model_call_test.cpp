/*
 * Drives model calls through admission, stamping, settling and the streamed run against in-memory
 * fakes, without a provider or real waiting. Admission picks a budget, the stamp numbers the call,
 * the run streams it, and settling hands its record to a settlement and writes journal events. The
 * admission and call rigs default to a call that goes through; a test changes a few fields to
 * reach a limit or a refusal. Rigs hold raw pointers and references to their own members, so they
 * are built in place and must not be copied.
 */
#include "nomvel/agent_controller/model_call.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <functional>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/run_clock.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using namespace std::chrono_literals;

// Tests steer the clock through its public field: a lower value makes time go back, and an empty
// one makes the reading fail.
class SteppingRunClock final : public RunClock {
 public:
  std::optional<std::uint64_t> now_ms() override { return now; }
  std::optional<std::uint64_t> now = 5'000;
};

// Prices calls linearly, per token, in millionths of the unit; counts its prices.
class PricingLedger final : public ModelCallLedger {
 public:
  std::expected<RemainingBudget, PolicyFault> remaining_budget() override {
    // A set refusal wins over the remaining budget, so a test can leave the amounts at their
    // generous defaults.
    if (refusal) return std::unexpected(*refusal);
    return remaining;
  }
  std::optional<std::uint64_t> price_model_call(std::uint64_t input, std::uint64_t output) override {
    // Counted ahead of the unpriceable check, so even a request that gets no price shows up; a
    // count of zero means no price was asked for.
    ++prices;
    // The threshold itself has no price: with 50 set, 49 input tokens can be priced and 50 cannot.
    if (unpriceable_from && input >= *unpriceable_from) return std::nullopt;
    return input * input_price + output * output_price;
  }
  RemainingBudget remaining{1'000'000, 1'000'000};
  std::optional<PolicyFault> refusal;
  std::uint64_t input_price = 3;
  std::uint64_t output_price = 10;
  std::optional<std::uint64_t> unpriceable_from;
  int prices = 0;
};

// By default cost is the tightest bound. The 1,000 output tokens cost 10,000 of the 1,000,000
// left, and the other 990,000 pay for 330,000 input tokens at 3 each, below both the 999,000
// tokens left and the model's limit of 1,000,000. One action of the four allowed is already
// counted.
struct AdmissionRig {
  AdmissionRig() {
    context.clock_source = run_clock;
    context.window = {0, 1'000'000};
    work.context = &context;
    work.output_allowance = 1'000;
    work.priced = PricedModel{1'000'000};
    work.ledger = &ledger;
    work.action_allowance = 4;
    work.action_count = 1;
    work.run_id = 7;
    work.context_id = 8;
    work.identity[0] = 0xAB;
  }
  std::shared_ptr<SteppingRunClock> run_clock = std::make_shared<SteppingRunClock>();
  BrowserContextState context;
  PricingLedger ledger;
  ModelCallWork work;
};

ControllerFaultKind budget_refusal() {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::RequestPolicy, PolicyFault::Budget));
}

TEST(ModelCallAdmissionTest, UnpricedModelsTakeTheirTiersFixedBudgetWhateverTheRunSpent) {
  for (std::uint8_t tier = 0; tier < 3; ++tier) {
    AdmissionRig rig;
    rig.work.priced.reset();
    rig.work.price_tier = tier;
    // With nothing left, a budget derived from the ledger would have to refuse or shrink; the
    // fixed one must come out unchanged.
    rig.ledger.remaining = {0, 0};
    const auto stamp = admit_controller_model_call(rig.work);
    ASSERT_TRUE(stamp) << fault_text(stamp.error());
    EXPECT_EQ(stamp->budget, (AdmissionBudget{kUnpricedCostBound[tier], 272'000, 8'192}));
    EXPECT_EQ(rig.ledger.prices, 0);
  }
  // The loop compares against the constant itself and would pass with other values in it, so the
  // numbers are pinned here.
  EXPECT_EQ(kUnpricedCostBound, (std::array<std::uint64_t, 3>{778'304, 77'830, 38'096}));
}

TEST(ModelCallAdmissionTest, APricedModelGetsTheLargestInputTheRemainingCostPaysFor) {
  // Output 1,000 tokens cost 10,000; every input token costs 3 more.
  for (const std::uint64_t k : {0ull, 1ull, 2ull, 7ull, 1'234ull, 99'999ull}) {
    AdmissionRig rig;
    // For k = 7 the ledger has 10,023 left: 7 input tokens bring the price to 10,021, while 8
    // would need 10,024. The granted cost is the exact price, 10,021, and not the amount left.
    rig.ledger.remaining.cost = 10'000 + 3 * k + 2;  // room for k tokens, not for k + 1
    const auto stamp = admit_controller_model_call(rig.work);
    ASSERT_TRUE(stamp) << k;
    EXPECT_EQ(stamp->budget, (AdmissionBudget{10'000 + 3 * k, static_cast<std::uint32_t>(k), 1'000})) << k;
  }
}

TEST(ModelCallAdmissionTest, TheInputIsBoundedByTheRemainingTokensAndTheModelsLimit) {
  AdmissionRig tokens;
  // Cost is made plentiful so that tokens decide: 1,500 left minus the 1,000 reserved for output
  // leaves 500 for input.
  tokens.ledger.remaining = {100'000'000, 1'500};
  EXPECT_EQ(admit_controller_model_call(tokens.work)->budget.input_tokens, 500u);

  AdmissionRig few;
  // The output allowance alone exceeds the 999 tokens left. The unsigned difference must stop at
  // zero and not wrap to a huge input, and the call is still admitted.
  few.ledger.remaining = {100'000'000, 999};
  EXPECT_EQ(admit_controller_model_call(few.work)->budget.input_tokens, 0u) << "floored at zero";

  AdmissionRig limited;
  // Cost would allow 330,000 input tokens here, so the model's own limit is what binds.
  limited.work.priced->input_limit = 321;
  EXPECT_EQ(admit_controller_model_call(limited.work)->budget.input_tokens, 321u);

  AdmissionRig unpriceable;
  // An input without a price counts as one that does not fit, so the search settles on 49, the
  // last size the ledger can price.
  unpriceable.ledger.unpriceable_from = 50;
  EXPECT_EQ(admit_controller_model_call(unpriceable.work)->budget.input_tokens, 49u);
}

TEST(ModelCallAdmissionTest, RefusalsByReason) {
  const auto catalog = ControllerFaultKind::browser(BrowserFault::Catalog);
  struct Case {
    const char* name;
    std::function<void(AdmissionRig&)> change;
    ControllerFaultKind expected;
  };
  // Each change starts from a rig that would be admitted. The first case leaves 9,999, one less
  // than the 1,000 output tokens cost, so not even an empty input fits.
  const Case cases[] = {
      {"no room at zero input", [](AdmissionRig& rig) { rig.ledger.remaining.cost = 9'999; }, budget_refusal()},
      {"zero input unpriceable", [](AdmissionRig& rig) { rig.ledger.unpriceable_from = 0; }, budget_refusal()},
      {"ledger refusal", [](AdmissionRig& rig) { rig.ledger.refusal = PolicyFault::Expired; },
       ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::RequestPolicy, PolicyFault::Expired))},
      {"n of 2^32",
       [](AdmissionRig& rig) {
         // Free input takes cost out of the decision and 2^40 tokens are left, so the model's
         // limit of 2^32 becomes the chosen input. That is one more than the 32-bit token field
         // can hold, and the answer is a catalog fault, not a truncated zero.
         rig.ledger.input_price = 0;
         rig.ledger.remaining.tokens = std::uint64_t{1} << 40;
         rig.work.priced->input_limit = std::uint64_t{1} << 32;
       },
       catalog},
      {"cost above the cap",
       [](AdmissionRig& rig) {
         // The 1,000 output tokens now cost 100,001,000. The ledger could pay that, and the input
         // limit of 0 keeps input out of the sum, so the refusal comes from the cap on a call's
         // cost.
         rig.ledger.output_price = 100'001;
         rig.ledger.remaining.cost = 1'000'000'000;
         rig.work.priced->input_limit = 0;
       },
       budget_refusal()},
      {"input above the cap",
       [](AdmissionRig& rig) {
         rig.ledger.input_price = 0;
         rig.ledger.remaining.tokens = 20'000'000;
         rig.work.priced->input_limit = 10'000'001;
       },
       budget_refusal()},
      {"output above the cap",
       [](AdmissionRig& rig) {
         // Free output and ample tokens leave only the output size to object to; the input stays
         // at 333,333, the most that 1,000,000 pays for at 3 each.
         rig.ledger.output_price = 0;
         rig.work.output_allowance = 10'000'001;
         rig.ledger.remaining.tokens = 20'000'000;
       },
       budget_refusal()},
      {"call counter at 0", [](AdmissionRig& rig) { rig.work.call_counter = 0; },
       ControllerFaultKind::browser(BrowserFault::Authority)},
      {"clock gone", [](AdmissionRig& rig) { rig.run_clock->now.reset(); },
       ControllerFaultKind::browser(BrowserFault::Clock)},
  };
  for (const auto& c : cases) {
    AdmissionRig rig;
    c.change(rig);
    const auto stamp = admit_controller_model_call(rig.work);
    ASSERT_FALSE(stamp) << c.name;
    EXPECT_EQ(stamp.error(), c.expected) << c.name << ": " << fault_text(stamp.error());
    // A refused admission must not use up an ordinal: the counter keeps its starting 1, or the 0
    // that the authority case put there.
    EXPECT_EQ(rig.work.call_counter, c.expected.is(BrowserFault::Authority) ? 0u : 1u) << c.name;
  }

  // The caps are inclusive. After 10,000,000 output tokens there are still 20,000,000 left, so the
  // model's limit sets the input at exactly the cap, and the zero prices make the cost 0. One
  // token more on either side is refused in the cases above.
  AdmissionRig at_caps;
  at_caps.ledger.input_price = 0;
  at_caps.ledger.output_price = 0;
  at_caps.ledger.remaining.tokens = 30'000'000;
  at_caps.work.output_allowance = 10'000'000;
  at_caps.work.priced->input_limit = 10'000'000;
  EXPECT_EQ(admit_controller_model_call(at_caps.work)->budget, (AdmissionBudget{0, 10'000'000, 10'000'000}));
}

TEST(ModelCallStampTest, TheStampCountsTheCallAndTakesTheFreshFlagOnce) {
  AdmissionRig rig;
  rig.work.fresh = true;
  const AdmissionBudget budget{9, 8, 7};
  const auto first = stamp_model_call(rig.work, budget);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ordinal, 1u);
  EXPECT_EQ(first->clock_ms, 5'000u);
  EXPECT_EQ(first->remaining_allowance, 3u);
  EXPECT_EQ(first->run_id, 7u);
  EXPECT_EQ(first->context_id, 8u);
  EXPECT_EQ(first->identity[0], 0xAB);
  EXPECT_EQ(first->budget, budget);
  EXPECT_TRUE(first->fresh);
  EXPECT_FALSE(rig.work.fresh);

  // With 4 allowed and 9 counted, the unsigned difference must saturate at 0; wrapping would grant
  // an enormous allowance.
  rig.work.action_count = 9;  // more dispatched than allowed
  const auto second = stamp_model_call(rig.work, budget);
  EXPECT_EQ(second->ordinal, 2u);
  EXPECT_FALSE(second->fresh);
  EXPECT_EQ(second->remaining_allowance, 0u);

  // One millisecond below the 5,000 that earlier stamps read is enough: a reading may not fall
  // behind the last one.
  rig.run_clock->now = 4'999;  // went back
  EXPECT_EQ(stamp_model_call(rig.work, budget).error(), ControllerFaultKind::browser(BrowserFault::Clock));
  rig.run_clock->now = 6'000;
  // At the largest value the counter has no successor, so the stamp is refused instead of wrapping
  // to 0. The clock was moved forward first so that it cannot be the cause.
  rig.work.call_counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(stamp_model_call(rig.work, budget).error(), ControllerFaultKind::browser(BrowserFault::Authority));
}

// ---- Settling -------------------------------------------------------------------------------------------------

class RecordingSettlement final : public CallSettlement {
 public:
  std::optional<ModelAccountingFault> accept_model_usage(const CallRecord& record) override {
    // Recorded before the refusal check, so the list holds the ordinals offered, including a
    // refused one.
    order.push_back(record.stamp.ordinal);
    // An empty optional compares unequal to every ordinal, so nothing is refused until a test sets
    // one.
    if (refuse_usage_of == record.stamp.ordinal) return ModelAccountingFault::Budget;
    return std::nullopt;
  }
  std::optional<InputAccountingFault> accept_input_usage(const CallRecord&) override { return input_refusal; }
  std::optional<SupervisorRefusal> report_call(const CallRecord&) override { return supervisor_refusal; }
  std::optional<ControllerFaultKind> run_progress_step(const CallRecord&) override { return progress_fault; }

  std::optional<std::uint64_t> refuse_usage_of;
  std::optional<InputAccountingFault> input_refusal;
  std::optional<SupervisorRefusal> supervisor_refusal;
  std::optional<ControllerFaultKind> progress_fault;
  std::vector<std::uint64_t> order;
};

// The journal context points at this rig's settlement, and no call-start instant is set yet; a
// test that wants a call to settle has to call start_call first.
struct CallSettleRig {
  CallSettleRig() {
    journal.journal = *create_work_event_journal({}, clock);
    journal.ledger_context = &settlement;
  }
  void add_call(std::uint64_t ordinal, std::uint64_t input = 10) {
    CallRecord record;
    record.stamp.ordinal = ordinal;
    record.usage = {input, 2};
    calls.records.push_back(record);
  }
  // Settling takes this instant away, so it has to be set again before the next call is settled.
  void start_call() { journal.call_start = clock.now(); }

  platform::ManualClock clock;
  RecordingSettlement settlement;
  CallJournalContext journal;
  CallRecords calls;
};

TEST(CallSettlingTest, CallsSettleInListOrderEachWithItsElapsedTime) {
  CallSettleRig rig;
  rig.add_call(1, 100);
  rig.start_call();
  rig.clock.advance(250ms);
  ASSERT_TRUE(settle_call_records(rig.calls, &rig.journal, rig.clock));
  // The first record stays in the list. The settled count marks where the next pass begins, so
  // record 1 is not offered again.
  rig.add_call(2, 200);
  rig.start_call();
  rig.clock.advance(40ms);
  ASSERT_TRUE(settle_call_records(rig.calls, &rig.journal, rig.clock));

  EXPECT_EQ(rig.calls.settled, 2u);
  EXPECT_EQ(rig.settlement.order, (std::vector<std::uint64_t>{1, 2}));
  // Events come out in the order they went in. Each elapsed time runs from its own start: 250 and
  // then 40, not 290, which would show a start instant left over from the first call.
  for (const auto [input, elapsed] : {std::pair{100, 250}, std::pair{200, 40}}) {
    const auto event = take_work_event(*rig.journal.journal);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->body.kind, kCallSettledEvent);
    EXPECT_EQ(event->body.payload[1], input);
    EXPECT_EQ(event->body.payload[17], elapsed);
  }
  EXPECT_FALSE(rig.journal.call_start) << "the call-start instant is taken";
}

TEST(CallSettlingTest, ARefusedSecondCallLeavesTheFirstSettledAndItsFaultInTheFirstFaultSlot) {
  CallSettleRig rig;
  rig.add_call(1);
  rig.add_call(2);
  rig.start_call();
  // Record 1 is accepted and record 2 refused within the same pass, so the progress made before
  // the refusal has to survive it.
  rig.settlement.refuse_usage_of = 2;
  EXPECT_EQ(settle_call_records(rig.calls, &rig.journal, rig.clock).error(),
            ControllerFaultKind::browser(BrowserFault::Journal));
  EXPECT_EQ(rig.calls.settled, 1u);
  EXPECT_EQ(rig.journal.first_fault,
            ControllerFaultKind::with(FaultKind::ModelAccounting, ModelAccountingFault::Budget));

  // A later fault leaves the first one in its slot.
  rig.settlement.refuse_usage_of.reset();
  // The retry resumes at record 2, whose usage is now accepted, but the pass above used up the
  // start instant. It therefore fails for a different reason, which must not overwrite the slot.
  EXPECT_FALSE(settle_call_records(rig.calls, &rig.journal, rig.clock)) << "no call-start instant";
  EXPECT_EQ(rig.journal.first_fault,
            ControllerFaultKind::with(FaultKind::ModelAccounting, ModelAccountingFault::Budget));
}

TEST(CallSettlingTest, EachRefusalIsKeptWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(CallSettleRig&)> change;
    // The caller gets the same journal fault in each case, so the actual reason can be told only
    // from the first-fault slot; a predicate lets a case check the kind alone or the detail too.
    std::function<bool(const ControllerFaultKind&)> expected;
  };
  const Case cases[] = {
      {"input refused", [](CallSettleRig& rig) { rig.settlement.input_refusal = InputAccountingFault::Capacity; },
       [](const ControllerFaultKind& f) {
         return f == ControllerFaultKind::with(FaultKind::InputAccounting, InputAccountingFault::Capacity);
       }},
      {"supervisor refused",
       [](CallSettleRig& rig) { rig.settlement.supervisor_refusal = SupervisorRefusal{SupervisorFault::Sealed}; },
       [](const ControllerFaultKind& f) { return f.is(FaultKind::Supervisor); }},
      {"progress refused",
       [](CallSettleRig& rig) { rig.settlement.progress_fault = ControllerFaultKind::of(FaultKind::Audit); },
       [](const ControllerFaultKind& f) { return f.is(FaultKind::Audit); }},
      {"no call-start instant", [](CallSettleRig& rig) { rig.journal.call_start.reset(); },
       [](const ControllerFaultKind& f) { return f.is(FaultKind::Accounting); }},
      {"no ledger context", [](CallSettleRig& rig) { rig.journal.ledger_context = nullptr; },
       [](const ControllerFaultKind& f) {
         // Checking the recorded site as well keeps a contract fault raised in some other source
         // from passing as this one.
         return f.is(FaultKind::Contract) && read_fault_site().starts_with("nomvel-agent-controller/src/model_call");
       }},
  };
  for (const auto& c : cases) {
    CallSettleRig rig;
    rig.add_call(1);
    rig.start_call();
    // Applied after start_call, because one case has to take the start instant away again.
    c.change(rig);
    EXPECT_EQ(settle_call_records(rig.calls, &rig.journal, rig.clock).error(),
              ControllerFaultKind::browser(BrowserFault::Journal))
        << c.name;
    ASSERT_TRUE(rig.journal.first_fault) << c.name;
    EXPECT_TRUE(c.expected(*rig.journal.first_fault)) << c.name << ": " << fault_text(*rig.journal.first_fault);
    EXPECT_EQ(rig.calls.settled, 0u);
  }

  // No start instant is set either; with a null journal that is not a refusal.
  CallSettleRig journal_less;
  journal_less.add_call(1);
  EXPECT_TRUE(settle_call_records(journal_less.calls, nullptr, journal_less.clock));
  EXPECT_EQ(journal_less.calls.settled, 0u) << "a work without a journal settles nothing";
  EXPECT_TRUE(journal_less.settlement.order.empty());
}

}  // namespace
}  // namespace nomvel::agent_controller

// ---- The call -----------------------------------------------------------------------------------------------

namespace nomvel::agent_controller {
namespace {

// Runs one coroutine to its end on a private context. The future is read after run() returns,
// since nothing else drives the context and waiting on it first would block forever. An exception
// from the coroutine is rethrown by get().
template <class T>
T run_call(asio::awaitable<T> task) {
  asio::io_context io{1};
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

// Left alone, the script ends at once with a successful turn whose output is 42 and an empty
// report.
struct StreamScript {
  bool hang = false;                                              // never ends: the step is dropped while it streams
  std::optional<platform::Clock::time_point::duration> runs_for;  // the stream runs this long (capped at the deadline)
  StreamEnd end{{}, ProviderTurnOutcome{{42}, {10, 3}, {}, std::nullopt}};
};

class ScriptedCall final : public ProviderCall {
 public:
  ScriptedCall(StreamScript script, platform::ManualClock& clock, int& closes)
      : script_(std::move(script)), clock_(clock), closes_(closes) {}
  asio::awaitable<StreamEnd> stream(platform::Clock::time_point deadline) override {
    if (script_.hang) {
      // A pending timer keeps the coroutine suspended and the context supplied with work. The hour
      // is not waited out: the test destroys the context while the timer is pending.
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
    }
    if (script_.runs_for) {
      // Time passes by moving the manual clock. With an hour to run and a deadline one minute
      // away, the clock moves by that minute and stops exactly on the deadline.
      const auto until = std::min(deadline, clock_.now() + *script_.runs_for);
      clock_.advance(until - clock_.now());
      // Ending exactly at the deadline counts as being cut off. The report collected so far is
      // still returned; only the turn is replaced by the fault.
      if (until == deadline)
        co_return StreamEnd{script_.end.report, std::unexpected(ControllerFaultKind::browser(BrowserFault::Deadline))};
    }
    co_return script_.end;
  }
  void close() override { ++closes_; }

 private:
  StreamScript script_;
  platform::ManualClock& clock_;
  int& closes_;
};

class ScriptedTransport final : public ModelCallTransport {
 public:
  explicit ScriptedTransport(platform::ManualClock& clock) : clock_(clock) {}
  std::unique_ptr<ProviderCall> start_turn(const PreparedModelRequest&,
                                           const std::vector<std::uint8_t>* continuation) override {
    // One entry is added per started turn, so an empty list also shows that nothing was sent.
    continued.push_back(continuation != nullptr);
    // The call gets its own copy of the script, so later edits affect later turns only, while
    // clock and close count are shared by reference and must outlive the call.
    return std::make_unique<ScriptedCall>(script, clock_, closes);
  }
  std::expected<PendingMapping, ExtractionFailure> derive_pending_mapping(const ProviderCall&,
                                                                          const PreparedModelRequest&) override {
    if (mapping_refusal) return std::unexpected(*mapping_refusal);
    return PendingMapping{{1}};
  }
  // Only the first identity byte is kept; the rigs put a tag there, so a test can tell which
  // request came back.
  void retire_request(PreparedModelRequest request) override { retired.push_back(request.identity[0]); }

  StreamScript script;
  std::optional<ExtractionFailure> mapping_refusal;
  std::vector<bool> continued;
  std::vector<int> retired;
  int closes = 0;

 private:
  platform::ManualClock& clock_;
};

class AcceptingSettlement final : public CallSettlement {
 public:
  std::optional<ModelAccountingFault> accept_model_usage(const CallRecord&) override { return std::nullopt; }
  std::optional<InputAccountingFault> accept_input_usage(const CallRecord&) override { return std::nullopt; }
  std::optional<SupervisorRefusal> report_call(const CallRecord&) override { return std::nullopt; }
  std::optional<ControllerFaultKind> run_progress_step(const CallRecord&) override { return std::nullopt; }
};

// The deadline is one minute ahead on the manual clock, so it is reached only when a script moves
// that clock.
struct CallRig {
  CallRig() {
    context.clock = &clock;
    context.deadline = clock.now() + std::chrono::minutes(1);
    journal.journal = *create_work_event_journal({}, clock);
    journal.ledger_context = &settlement;
    work.context = &context;
    work.clock = &clock;
    work.turn_limit = 255;
    work.journal = &journal;
    work.transport = &transport;
  }
  PreparedModelRequest request(std::uint8_t tag = 1) { return PreparedModelRequest{{1, 2, 3}, {tag}}; }
  ControllerResult<ModelCallAnswer> call(bool mapping = false) {
    return run_call(run_controller_model_call(request(), StampedModelCall{}, work, mapping));
  }

  // Declared ahead of the transport and the other call, which keep references to it; members are
  // destroyed in reverse order, so the clock outlives both.
  platform::ManualClock clock;
  BrowserContextState context;
  AcceptingSettlement settlement;
  CallJournalContext journal;
  ScriptedTransport transport{clock};
  ModelCallSlots work;
  int other_closes = 0;
  // It has its own close counter, so closing it would not show up in the transport's count.
  ScriptedCall other_call{{}, clock, other_closes};  // a call of another step
};

TEST(ModelCallRunTest, TheLastTurnRunsAndTheNextIsRefused) {
  CallRig rig;
  // One below the limit of 255: this call takes the last turn.
  rig.work.turns_used = 254;
  const auto answer = rig.call();
  ASSERT_TRUE(answer) << fault_text(answer.error());
  EXPECT_EQ(answer->output, std::vector<std::uint8_t>{42});
  EXPECT_EQ(rig.work.turns_used, 255);
  EXPECT_EQ(rig.work.calls.settled, 1u);
  EXPECT_EQ(rig.work.in_flight, nullptr);
  EXPECT_TRUE(rig.transport.retired.empty()) << "a sent request is not retired";

  // The refusal gives the request back, here with the default tag 1, and leaves the turn count at
  // the limit.
  EXPECT_EQ(rig.call().error(), ControllerFaultKind::browser(BrowserFault::TurnLimit));
  EXPECT_EQ(rig.transport.retired, std::vector<int>{1});
  EXPECT_EQ(rig.work.turns_used, 255);
}

TEST(ModelCallRunTest, RefusedCallsRetireTheirUnsentRequest) {
  struct Case {
    const char* name;
    std::function<void(CallRig&)> change;
    ControllerFaultKind expected;
  };
  const auto transport = ControllerFaultKind::browser(BrowserFault::Transport);
  // In the mapping case an empty mapping is enough: its presence blocks the call, not its content.
  const Case cases[] = {
      {"call in flight", [](CallRig& rig) { rig.work.in_flight = &rig.other_call; }, transport},
      {"action pending", [](CallRig& rig) { rig.work.action_pending = true; }, transport},
      {"mapping waiting", [](CallRig& rig) { rig.work.pending_mapping = ModelCallTransport::PendingMapping{}; },
       transport},
      {"closed continuation", [](CallRig& rig) { rig.work.continuation_state = ContinuationState::Closed; },
       ControllerFaultKind::browser(BrowserFault::Cancelled)},
      {"stopped work", [](CallRig& rig) { rig.context.stopped = true; },
       ControllerFaultKind::browser(BrowserFault::Cancelled)},
  };
  for (const auto& c : cases) {
    CallRig rig;
    c.change(rig);
    EXPECT_EQ(rig.call().error(), c.expected) << c.name;
    EXPECT_EQ(rig.transport.retired, std::vector<int>{1}) << c.name;
    // The checks come before the turn is counted, so a refused call costs the work nothing.
    EXPECT_EQ(rig.work.turns_used, 0) << c.name;
    EXPECT_TRUE(rig.transport.continued.empty()) << c.name << ": nothing was sent";
  }
}

TEST(ModelCallRunTest, AStreamStillRunningAtTheDeadlineIsClosedThen) {
  CallRig rig;
  rig.transport.script.runs_for = std::chrono::hours(1);
  EXPECT_EQ(rig.call().error(), ControllerFaultKind::browser(BrowserFault::Deadline));
  EXPECT_EQ(rig.clock.now(), *rig.context.deadline) << "no wait beyond the work's deadline";
  EXPECT_EQ(rig.transport.closes, 1);
  EXPECT_EQ(rig.work.in_flight, nullptr);
  EXPECT_TRUE(rig.work.calls.records.empty()) << "a cut stream leaves no record";
}

TEST(ModelCallRunTest, TheStreamIsJournalledByWhatItReported) {
  struct Case {
    StreamReport report;
    std::vector<std::uint8_t> kinds;
    std::vector<std::uint8_t> notice_codes;
  };
  // In each expected list, 5 comes first and 6 last, with the optional kinds between them. Of the
  // notices 15, 7, 8, 9 the journal keeps 7 and 8: 15 is passed over and there is room for two.
  // Where 16 appears, neither it nor anything after it is kept, and when it comes first there is
  // no notices event at all.
  const Case cases[] = {
      {{}, {5, 6}, {}},
      {{0, 1, 0, {}}, {5, 14, 6}, {}},
      {{3, 0, 2, {}}, {5, 14, 15, 6}, {}},
      {{0, 0, 0, {{15, 1}, {7, 2}, {8, 3}, {9, 4}}}, {5, 16, 6}, {7, 8}},
      {{0, 0, 0, {{16, 1}, {7, 2}}}, {5, 6}, {}},
      {{0, 0, 0, {{7, 2}, {16, 1}, {8, 3}}}, {5, 16, 6}, {7}},
  };
  for (const auto& c : cases) {
    CallRig rig;
    rig.transport.script.end.report = c.report;
    ASSERT_TRUE(rig.call());
    std::vector<std::uint8_t> kinds, codes;
    while (auto event = take_work_event(*rig.journal.journal)) {
      kinds.push_back(event->body.kind);
      if (event->body.kind == kStreamNoticesEvent) {
        // Slot 6 holds the number of notices. Each takes three slots beginning with its code, so
        // two notices have their codes in slots 0 and 3.
        for (std::size_t i = 0; i < event->body.payload[6]; ++i) codes.push_back(event->body.payload[3 * i]);
      }
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(codes, c.notice_codes);
  }
}

TEST(ModelCallRunTest, AFailedTurnIsRecordedAndEndsByItsStage) {
  struct Case {
    TurnFailureStage stage;
    BrowserFault expected;
  };
  for (const auto& c : {Case{TurnFailureStage::BeforeDispatch, BrowserFault::PreDispatchTerminal},
                        Case{TurnFailureStage::Counting, BrowserFault::CountTerminal},
                        Case{TurnFailureStage::Model, BrowserFault::ModelTerminal}}) {
    CallRig rig;
    // The failure sits inside a turn that did come back, unlike a deadline cut, which returns no
    // turn. That is why a record is expected here and none there.
    rig.transport.script.end.turn->failure = std::pair{c.stage, ProviderErrorKind::Overloaded};
    EXPECT_EQ(rig.call().error(),
              ControllerFaultKind::browser(BrowserFaultKind::with(c.expected, ProviderErrorKind::Overloaded)));
    ASSERT_EQ(rig.work.calls.records.size(), 1u);
    EXPECT_EQ(rig.work.calls.records[0].outcome, kCallFailed);
  }
}

TEST(ModelCallRunTest, AContinuedTurnRunsOnTheWorksContinuation) {
  CallRig rig;
  // The transport is handed a continuation for an open state and a null pointer for none; the
  // second call on the same work shows that the pointer does not linger.
  rig.work.continuation_state = ContinuationState::Open;
  ASSERT_TRUE(rig.call());
  rig.work.continuation_state = ContinuationState::None;
  ASSERT_TRUE(rig.call());
  EXPECT_EQ(rig.transport.continued, (std::vector<bool>{true, false}));
}

TEST(ModelCallRunTest, ACallDroppedWhileItStreamsLeavesNothingThatRefusesTheNext) {
  CallRig rig;
  rig.transport.script.hang = true;
  {
    // Leaving this block destroys the context and with it the suspended coroutine. Nothing after
    // its await runs, so whatever cleanup is checked below has to come from destructors.
    asio::io_context io{1};
    asio::co_spawn(io, run_controller_model_call(rig.request(7), StampedModelCall{}, rig.work, true), asio::detached);
    while (rig.work.in_flight == nullptr) ASSERT_EQ(io.run_one(), 1u);
    // The mapping is already in its slot while the stream is running, so a dropped call has to
    // take it back.
    EXPECT_TRUE(rig.work.pending_mapping);
    // The context watch wins: the step, with its call, is dropped here.
  }
  EXPECT_EQ(rig.work.in_flight, nullptr);
  EXPECT_FALSE(rig.work.pending_mapping);
  // Tag 7 marks the dropped call's request. A call that finishes does not retire its request, but
  // one dropped in mid-stream does.
  EXPECT_EQ(rig.transport.retired, std::vector<int>{7});
  EXPECT_EQ(rig.transport.closes, 1);

  // A leftover in-flight pointer or waiting mapping would refuse this call with a transport fault.
  rig.transport.script.hang = false;
  EXPECT_TRUE(rig.call()) << "the next call of the work runs";
}

TEST(ModelCallRunTest, AMappingThatCannotBeDerivedIsExtraction) {
  CallRig rig;
  rig.transport.mapping_refusal = ExtractionFailure{ExtractionFault::Capacity};
  EXPECT_EQ(rig.call(true).error(), ControllerFaultKind::browser(BrowserFaultKind::with(
                                        BrowserFault::Extraction, ExtractionFailure{ExtractionFault::Capacity})));
  EXPECT_EQ(rig.work.in_flight, nullptr);
  EXPECT_FALSE(rig.work.pending_mapping);
  // A fresh rig, without the mapping refusal. The mapping left behind blocks further calls on this
  // work for as long as it stays in the slot.
  CallRig mapped;
  ASSERT_TRUE(mapped.call(true));
  EXPECT_TRUE(mapped.work.pending_mapping) << "a finished call leaves its mapping for the step";
}

}  // namespace
}  // namespace nomvel::agent_controller
