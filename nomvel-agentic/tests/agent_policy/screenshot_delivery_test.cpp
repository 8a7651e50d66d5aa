// Screenshot deliveries against the run's ledger: each first-poll refusal in its place with the ledger left as it
// was, the deadline the engine is given, and the later polls from the pending call to the recorded delivery; the
// engine's handles are scripted, the page guard is the real one on a manual clock.

#include "nomvel/agentic/agent_policy/screenshot_delivery.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_policy/ledger_fixture.hpp"
#include "nomvel/agentic/agent_policy/screenshot_delivery_await.hpp"
#include "nomvel/platform/fakes.hpp"
#include "observation/observation_builder.hpp"

namespace nomvel::agentic::agent_policy {
namespace screenshot_delivery_test {

using namespace ledger_fixture;
namespace obs = observation;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

// Wall times are in milliseconds. The observation is 10,000 ms old at `kNow`, which leaves 20,000
// ms of the 30,000 ms age limit; the expected engine deadlines below build on that remainder.
constexpr std::uint64_t kNow = 1'500'000;
constexpr std::uint64_t kObserved = 1'490'000;
// The monotonic scale shares no origin with the millisecond times: 7,000 s here is the same moment
// as 1,500,000 ms there. A limit can therefore only be carried across as a distance from now.
constexpr MonotonicInstant kNowInstant{.seconds = 7'000, .nanoseconds = 0};
constexpr DeliveryClock kClock{.now_ms = kNow, .now = kNowInstant};

// Splits the offset into seconds and nanoseconds: `after(20'001)` is 7,020 s and 1,000,000 ns. No
// carry is needed because `kNowInstant` has zero nanoseconds; a base with a fraction would need
// one.
MonotonicInstant after(std::uint64_t ms) {
  return {.seconds = kNowInstant.seconds + ms / 1'000,
          .nanoseconds = static_cast<std::uint32_t>(ms % 1'000) * 1'000'000};
}

// By default the result is live, takes the delivery and runs out 60 s from now, so a test that
// wants a refusal changes a single field.
struct ScriptedResult final : ScreenshotResultHandle {
  bool is_live = true;
  MonotonicInstant until = after(60'000);
  bool accepts = true;
  bool live() override { return is_live; }
  MonotonicInstant deadline() override { return until; }
  bool accepts_delivery(const PolicyDigest&) override { return accepts; }
};

// Keeps the waker of the latest poll but never calls it; setting `finished` alone wakes nobody. A
// test must either poll again itself or call `wake` on the stored waker.
struct ScriptedCall final : PendingBindingCall {
  bool finished = false;
  std::shared_ptr<ScreenshotResultHandle> result;
  std::optional<TaskWaker> waker;
  bool poll(const TaskWaker& with) override {
    waker = with;
    return finished;
  }
  // Moves the result out, so a second take from the same call yields null. Tests that deliver
  // again install a new call first.
  std::shared_ptr<ScreenshotResultHandle> take_result() override { return std::move(result); }
};

// The one-hour deadline lies far behind the age limit, the grant and the run's deadline, so it
// decides nothing until a test shortens it.
struct ScriptedEngine final : ScreenshotEngineHandle {
  bool request_accepted = true;
  bool delivery_accepted = true;
  MonotonicInstant until = after(3'600'000);
  bool accepts_request(const ScreenshotDelivery&) override { return request_accepted; }
  bool accepts_delivery(const PolicyDigest&) override { return delivery_accepted; }
  MonotonicInstant deadline() override { return until; }
};

// Records what the engine was started with. `started_until` stays empty until a call is started,
// which lets tests prove that a refusal came before any engine work.
struct ScriptedHandleA final : BindingHandleA {
  std::shared_ptr<ScriptedCall> call = std::make_shared<ScriptedCall>();
  std::optional<MonotonicInstant> started_until;
  SourceRecordSet started_records;
  Id128 owner_id() override { return kOwner; }
  void notify(const BindingRequest&, bool) override {}
  bool slot_free() override { return true; }
  void forward(const BindingRequest&) override {}
  std::shared_ptr<PendingBindingCall> start_screenshot_delivery(const ScreenshotDelivery&,
                                                                std::span<const SourceRecord> records,
                                                                MonotonicInstant deadline) override {
    started_until = deadline;
    // The span is copied because the records are compared after the admitting call has returned,
    // when the caller's storage may be gone.
    started_records.assign(records.begin(), records.end());
    return call;
  }
};

// Accepts everything by default. Resetting `engine` makes `screenshot_handle` return null, which
// stands for an engine that offers no handle.
struct ScriptedHandleB final : BindingHandleB {
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  bool identity_accepted = true;
  bool end_guard = false;
  bool accepts_owner(const Id128&) override { return true; }
  bool accepts_identity(const ObservationIdentity&) override { return identity_accepted; }
  bool agrees() override { return true; }
  std::shared_ptr<ScreenshotEngineHandle> screenshot_handle(const ScreenshotDelivery&) override { return engine; }
  bool guard_must_end() override { return end_guard; }
};

// Hands out the real page guard; only the identity answer is scripted. A null `guard` plays a run
// without a page guard.
struct ScriptedGuard final : BindingGuard {
  std::shared_ptr<policy::PageRecordGuard> guard;
  bool identity_live = true;
  bool guard_identity_live(const ObservationIdentity&, std::uint64_t) override { return identity_live; }
  std::shared_ptr<policy::PageRecordGuard> record_guard() override { return guard; }
};

// The shop page of the first context, every node placed, read whole and acknowledged.
obs::SemanticObservation shop_page() {
  // Node order matters: index 2 is the voucher textbox, the node the sensitivity cases mark as
  // sensitive.
  obs::SemanticObservation observation = observation_testing::single_frame_observation({
      {.role = obs::SemanticRole::Document, .name = "Shop"},
      {.role = obs::SemanticRole::Heading, .parent = 0, .name = "Basket", .heading_level = 1},
      {.role = obs::SemanticRole::Textbox, .parent = 0, .name = "Voucher"},
  });
  // The header and each frame carry the bound context's page identity, and the frame's origin is
  // an address the run lists. A mismatch in any of these would give a refusal that the test did
  // not ask for.
  observation.header.context = page_identity();
  for (obs::SemanticFrame& frame : observation.snapshot.frames) {
    frame.identity.key = page_identity();
    frame.identity.origin = parsed(kSiteRoot);
    for (obs::SemanticNode& node : frame.nodes) node.rect = obs::NodeRect{.x = 0, .y = 10, .w = 100, .h = 20};
  }
  return observation;
}

// The acknowledgement is a digest of the observation as it is now, so a test that edits the
// observation must build the delivery again. A different `capture` gives the same page a delivery
// with another digest.
ScreenshotDelivery delivery_of(const obs::SemanticObservation& observation, std::uint64_t capture = 1) {
  return make_screenshot_delivery({.sequence = 1,
                                   .acknowledgement = obs::observation_ack_digest(observation),
                                   .document_generation = 3,
                                   .frame_generation = 4,
                                   .capture_key = capture,
                                   .captured_at_ms = kObserved,
                                   .width = 1'280,
                                   .height = 800,
                                   .png = "\x89PNG pixels"});
}

// A run bound to its first context, the page guarded on a manual clock, and a delivery of the shop page ready.
struct BoundRun {
  // Declared before the guard and therefore destroyed after it, so the clock the guard was created
  // with is still there while this struct's members are torn down.
  platform::ManualClock manual;
  std::shared_ptr<ScriptedHandleA> handle_a = std::make_shared<ScriptedHandleA>();
  std::shared_ptr<ScriptedHandleB> handle_b = std::make_shared<ScriptedHandleB>();
  std::shared_ptr<ScriptedGuard> guard = std::make_shared<ScriptedGuard>();
  RunBudgetLedger ledger = open_ledger();
  ScreenshotDeliveryRequest request;
  DeliveryClock clock = kClock;
  const TaskWaker waker{this, [] {}};

  BoundRun() {
    // Engine milliseconds of the guard's deadline lie past the run's times.
    manual.advance(1'480s);
    // The clock was advanced first, so the 60 s count from 1,480 s and end at 1,540 s, or
    // 1,540,000 ms, which is 40,000 ms after `kNow`. Created before the advance, the guard would
    // have run out already.
    guard->guard = policy::new_page_record_guard({.first = id_of(1), .second = id_of(2), .third = id_of(3)}, kPageUrl,
                                                 manual, 60s);
    EXPECT_TRUE(policy::claim_page_record_guard(*guard->guard, id_of(1), id_of(3), kPageUrl, 0));
    EXPECT_EQ(bind_context(ledger, kFirstContext, handle_a, handle_b, guard), PolicyRefusal::Admitted);
    // The observation must be set before the delivery, whose acknowledgement is computed from it.
    request.observation = shop_page();
    request.delivery = delivery_of(request.observation);
    request.observed_at_ms = kObserved;
    request.observation_captured = true;
  }
  // Only sets the call's state; the task notices at its next poll. The result goes in before
  // `finished`, so a finished call already has its result to take.
  void finish_call(std::shared_ptr<ScreenshotResultHandle> result) {
    handle_a->call->result = std::move(result);
    handle_a->call->finished = true;
  }
};

TEST(ScreenshotDelivery, EachFirstPollRefusalInItsPlaceLeavesTheLedgerAsItWas) {
  using R = PolicyRefusal;
  // Captures start at 100, so none of the filler digests equals that of the request's capture 1.
  // Otherwise the duplicate rule would refuse the request and hide the count limit being tested.
  auto filled = [](BoundRun& r, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      r.ledger.binding->declassified.push_back({.delivery = delivery_of(r.request.observation, 100 + i).digest});
    }
  };
  struct Case {
    const char* name;
    std::function<void(BoundRun&)> change;
    R expected;
  };
  // Each row starts from a run that would be admitted to the engine and spoils one condition.
  // Limits are tested from both sides: 31 held deliveries leave room for one more and 32 do not;
  // an age of 30,000 ms passes and 30,001 ms does not. Where a row moves the clock, it moves the
  // observation time too, so that neither the age limit nor the rule against future observations
  // can give the answer instead.
  const std::vector<Case> cases = {
      {"no binding", [](BoundRun& r) { r.ledger.binding.reset(); }, R::IdentityMismatch},
      {"a closed ledger", [](BoundRun& r) { r.ledger.closed = true; }, R::IdentityMismatch},
      {"a model call pending", [](BoundRun& r) { r.ledger.pending_calls.push_back({.sequence = 1}); },
       R::IdentityMismatch},
      {"an effect pending", [](BoundRun& r) { r.ledger.pending_effects.push_back({}); }, R::IdentityMismatch},
      {"a navigation pending", [](BoundRun& r) { r.ledger.pending_navigation = NavigationRecord{}; },
       R::IdentityMismatch},
      {"31 deliveries held: this is the 32nd", [&](BoundRun& r) { filled(r, 31); }, R::Pending},
      {"32 deliveries held", [&](BoundRun& r) { filled(r, 32); }, R::IdentityMismatch},
      {"the same delivery again",
       [](BoundRun& r) { r.ledger.binding->declassified.push_back({.delivery = r.request.delivery.digest}); },
       R::IdentityMismatch},
      {"a delivery of an earlier observation", [](BoundRun& r) { r.request.observation.header.generation += 1; },
       R::IdentityMismatch},
      {"an acknowledgement naming another digest",
       [](BoundRun& r) {
         // One bit is flipped and the delivery built again, so its own digest agrees with its
         // content and the sole mismatch is with the observation.
         r.request.delivery.acknowledgement.digest[0] ^= 1;
         r.request.delivery = make_screenshot_delivery(r.request.delivery);
       },
       R::IdentityMismatch},
      {"the bound context unleased", [](BoundRun& r) { r.ledger.leases.erase(r.ledger.leases.begin()); }, R::LeaseSet},
      {"the bound context without grant",
       [](BoundRun& r) { r.ledger.config.grants.erase(r.ledger.config.grants.begin()); }, R::LeaseSet},
      {"before the run's not-before", [](BoundRun& r) { r.clock.now_ms = r.request.observed_at_ms = kNotBefore - 1; },
       R::ClockRegression},
      {"before the observation", [](BoundRun& r) { r.request.observed_at_ms = kNow + 1; }, R::ClockRegression},
      {"at the grant's expiry", [](BoundRun& r) { r.clock.now_ms = r.request.observed_at_ms = 1'900'000; },
       R::ExpiredAuthority},
      {"at the run's deadline",
       [](BoundRun& r) {
         // The grant is made to outlast the run by 1 ms, so the refusal at `kDeadline` can only
         // come from the run's own deadline.
         r.ledger.config.grants[0].expiry_ms = kDeadline + 1;
         r.clock.now_ms = r.request.observed_at_ms = kDeadline;
       },
       R::ExpiredAuthority},
      {"an observation 30,001 ms old", [](BoundRun& r) { r.request.observed_at_ms = kNow - 30'001; }, R::AccountStale},
      {"an observation 30,000 ms old", [](BoundRun& r) { r.request.observed_at_ms = kNow - 30'000; }, R::Pending},
      {"bound, and the binding no longer holds the page",
       [](BoundRun& r) {
         r.request.delivery.bound = true;
         r.handle_b->identity_accepted = false;
       },
       R::IdentityMismatch},
      {"bound, the run permitting more than reading",
       [](BoundRun& r) {
         // A bound delivery requires a run that permits nothing beyond reading. The next row sets
         // the same extra bit without `bound` and gets through.
         r.request.delivery.bound = true;
         r.ledger.config.permitted_effects |= effect_bit(EffectClass::LocalWrite);
       },
       R::IdentityMismatch},
      {"not bound: the read-only condition is not asked",
       [](BoundRun& r) { r.ledger.config.permitted_effects |= effect_bit(EffectClass::LocalWrite); }, R::Pending},
      {"the observation without its capture", [](BoundRun& r) { r.request.observation_captured = false; },
       R::IdentityMismatch},
      {"a sensitive field shown to a context that may not see it",
       [](BoundRun& r) {
         // Changing the node changes the observation, so the delivery is made anew to match it.
         // With the ceiling at 0 the answer must then be the sensitivity refusal, not an identity
         // mismatch.
         r.request.observation.snapshot.frames[0].nodes[2].sensitivity = obs::Sensitivity::Sensitive;
         r.request.delivery = delivery_of(r.request.observation);
         r.ledger.config.sensitivity_ceiling = 0;
       },
       R::Sensitivity},
      {"a sensitive field shown to a context that may see it",
       [](BoundRun& r) {
         r.request.observation.snapshot.frames[0].nodes[2].sensitivity = obs::Sensitivity::Sensitive;
         r.request.delivery = delivery_of(r.request.observation);
       },
       R::Pending},
      {"a source key the run does not allow", [](BoundRun& r) { r.request.source_key = 5; }, R::SourceOutsideScope},
      {"a page address the run does not list",
       [](BoundRun& r) {
         // The delivery is rebuilt for the new origin, which leaves the unlisted address as the
         // reason for refusal.
         r.request.observation.snapshot.frames[0].identity.origin = parsed("https://other.example.com/");
         r.request.delivery = delivery_of(r.request.observation);
       },
       R::SourceOutsideScope},
      {"no engine handle", [](BoundRun& r) { r.handle_b->engine.reset(); }, R::IdentityMismatch},
      {"the engine refusing the request", [](BoundRun& r) { r.handle_b->engine->request_accepted = false; },
       R::IdentityMismatch},
      {"the engine refusing the delivery", [](BoundRun& r) { r.handle_b->engine->delivery_accepted = false; },
       R::IdentityMismatch},
      {"bound without a page guard",
       [](BoundRun& r) {
         r.request.delivery.bound = true;
         r.guard->guard.reset();
       },
       R::IdentityMismatch},
      {"bound to an ended guard",
       [](BoundRun& r) {
         // The guard object still exists here but has reached an end state; for a bound delivery
         // that counts the same as having no guard.
         r.request.delivery.bound = true;
         policy::advance_page_record_state(*r.guard->guard, policy::kGuardEndReleased);
       },
       R::IdentityMismatch},
      {"bound under a live guard", [](BoundRun& r) { r.request.delivery.bound = true; }, R::Pending},
  };
  for (const Case& c : cases) {
    BoundRun run;
    c.change(run);
    // Copied after the row's change, so the comparison shows only what the poll itself did to the
    // ledger. It holds for the pending rows as well: starting the engine call records nothing yet.
    const RunBudgetLedger before = run.ledger;
    ScreenshotDeliveryTask task(run.ledger, run.request);
    EXPECT_EQ(admit_screenshot_delivery(task, run.waker, run.clock), c.expected) << c.name;
    // A refusal finishes the task for good, while a pending answer leaves it open for later polls.
    EXPECT_EQ(task.completed(), c.expected != R::Pending) << c.name;
    EXPECT_EQ(run.ledger, before) << c.name;
    // The engine is started exactly when the answer is pending, so no refused row has reached it.
    EXPECT_EQ(run.handle_a->started_until.has_value(), c.expected == R::Pending) << c.name;
  }
}

TEST(ScreenshotDelivery, TheEngineDeliversByTheEarliestLimit) {
  struct Case {
    const char* name;
    std::function<void(BoundRun&)> change;
    MonotonicInstant until;
  };
  // The default row is limited by age: 1,490,000 + 30,001 = 1,520,001 ms is the first refused
  // time, 20,001 ms after `kNow`. The other rows pull one limit in front of that.
  const std::vector<Case> cases = {
      // The first instant each limit refuses: an observation 30,001 ms old, the grant's expiry, the run's deadline.
      {"the observation's age limit", [](BoundRun&) {}, after(20'001)},
      {"a grant expiring 1 ms from now", [](BoundRun& r) { r.ledger.config.grants[0].expiry_ms = kNow + 1; }, after(1)},
      {"the run's deadline",
       [](BoundRun& r) {
         // Both limits are close, 5 ms and 9 ms away, so the row also shows that the smaller one
         // wins and not the one examined last.
         r.ledger.config.deadline_ms = kNow + 5;
         r.ledger.config.grants[0].expiry_ms = kNow + 9;
       },
       after(5)},
      {"the engine handle's own deadline", [](BoundRun& r) { r.handle_b->engine->until = after(7); }, after(7)},
      {"an instant within a second",
       [](BoundRun& r) { r.clock.now = {.seconds = 9, .nanoseconds = 999'500'000}; },
       {.seconds = 30, .nanoseconds = 500'000}},
  };
  for (const Case& c : cases) {
    BoundRun run;
    c.change(run);
    ScreenshotDeliveryTask task(run.ledger, run.request);
    EXPECT_EQ(admit_screenshot_delivery(task, run.waker, run.clock), PolicyRefusal::Pending) << c.name;
    // Stops here if no call was started, since the next line dereferences the recorded deadline.
    ASSERT_TRUE(run.handle_a->started_until) << c.name;
    // The last row checks the nanosecond carry: 9 s 999,500,000 ns plus 20 s 1,000,000 ns gives
    // 1,000,500,000 ns, which becomes 30 s and 500,000 ns.
    EXPECT_EQ(*run.handle_a->started_until, c.until) << c.name;
  }
}

TEST(ScreenshotDelivery, ADeliveredScreenshotIsRecordedAsItsDeclassifiedSources) {
  BoundRun run;
  // The page holds a sensitive field on purpose, so that the public record expected further down
  // shows a change of sensitivity and not just a copy of it.
  run.request.observation.snapshot.frames[0].nodes[2].sensitivity = obs::Sensitivity::Sensitive;
  run.request.delivery = delivery_of(run.request.observation);
  ScreenshotDeliveryTask task(run.ledger, run.request);
  EXPECT_EQ(admit_screenshot_delivery(task, run.waker, run.clock), PolicyRefusal::Pending);
  // Polling again while the call is unfinished stays pending and must not record the delivery
  // early.
  EXPECT_EQ(admit_screenshot_delivery(task, run.waker, run.clock), PolicyRefusal::Pending);
  EXPECT_TRUE(run.ledger.binding->declassified.empty());

  auto result = std::make_shared<ScriptedResult>();
  run.finish_call(result);
  EXPECT_EQ(admit_screenshot_delivery(task, run.waker, run.clock), PolicyRefusal::Admitted);
  EXPECT_TRUE(task.completed());
  const ContextBinding& binding = *run.ledger.binding;
  ASSERT_EQ(binding.declassified.size(), 1u);
  EXPECT_EQ(binding.declassified[0].delivery, run.request.delivery.digest);
  ASSERT_EQ(binding.declassified[0].records.size(), 1u);
  const SourceRecord& record = binding.declassified[0].records[0];
  // The page's single frame yields one record, public although the field was sensitive, because
  // the image has now been released to the engine.
  EXPECT_EQ(record.sensitivity, kPublicSource);
  EXPECT_EQ(record.identity, page_identity());
  EXPECT_EQ(record.url.href(), kSiteRoot);
  // The record carries the delivery's digest in `ack_digest`, which ties it to this one
  // screenshot.
  EXPECT_TRUE(std::equal(record.ack_digest.begin(), record.ack_digest.end(), run.request.delivery.digest.begin()));
  // What the engine was given at the start is what the ledger stores at the end; a difference
  // would mean the ledger describes another release than the one made.
  EXPECT_EQ(run.handle_a->started_records, binding.declassified[0].records);
  auto* holder = dynamic_cast<ScreenshotDeliveryHolder*>(binding.delivery.get());
  // The binding stores its holder under the base type, so the cast both checks the kind and gives
  // access to the result. A null must stop the test before the calls below.
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->result(), result);
  EXPECT_EQ(holder->created_ms(), kNow);

  // A second screenshot comes back through the same result handle; one through another is refused.
  for (const bool same_handle : {true, false}) {
    ScreenshotDeliveryRequest next = run.request;
    // Captures 2 and 3 differ from the recorded capture 1, so the duplicate rule stays out of play
    // and only the result handle decides.
    next.delivery = delivery_of(next.observation, same_handle ? 2 : 3);
    // The earlier call is finished and its result has been moved out, so each round needs a fresh
    // one.
    run.handle_a->call = std::make_shared<ScriptedCall>();
    run.finish_call(same_handle ? std::shared_ptr<ScreenshotResultHandle>(result) : std::make_shared<ScriptedResult>());
    // Taken inside the loop, after the first round may have added its delivery, so that the
    // refused round is compared with the state just before it.
    const RunBudgetLedger before = run.ledger;
    ScreenshotDeliveryTask again(run.ledger, next);
    const PolicyRefusal answer = admit_screenshot_delivery(again, run.waker, run.clock);
    EXPECT_EQ(answer, same_handle ? PolicyRefusal::Admitted : PolicyRefusal::IdentityMismatch) << same_handle;
    if (!same_handle) EXPECT_EQ(run.ledger, before);
  }
  // Captures 1 and 2 are held; the refused capture 3 left no entry.
  EXPECT_EQ(run.ledger.binding->declassified.size(), 2u);

  // The same screenshot is never recorded twice.
  ScreenshotDeliveryTask repeated(run.ledger, run.request);
  EXPECT_EQ(admit_screenshot_delivery(repeated, run.waker, run.clock), PolicyRefusal::IdentityMismatch);
  // The refusal above completed the task, and polling a completed task breaks its contract. Debug
  // builds must die with this message; in builds with `NDEBUG` the macro just runs the statement.
  EXPECT_DEBUG_DEATH(admit_screenshot_delivery(repeated, run.waker, run.clock), "polled again");
}

TEST(ScreenshotDelivery, LaterPollsRefuseWhatChangedWhileTheEngineWorked) {
  // `before_first` may be empty and is then skipped. `finished` does two jobs: it makes the change
  // that happens while the engine works, and it returns the result the call ends with.
  struct Case {
    const char* name;
    std::function<void(BoundRun&)> before_first;                                 // the ledger as the task starts
    std::function<std::shared_ptr<ScreenshotResultHandle>(BoundRun&)> finished;  // meanwhile; the call's result
    PolicyRefusal expected;
  };
  // The return type is spelled out as the base pointer, so lambdas that end in `return live(r)`
  // fit the `finished` signature.
  auto live = [](BoundRun&) -> std::shared_ptr<ScreenshotResultHandle> { return std::make_shared<ScriptedResult>(); };
  const std::vector<Case> cases = {
      {"a call ending without result", {}, [](BoundRun&) { return nullptr; }, PolicyRefusal::IdentityMismatch},
      {"the binding gone",
       {},
       [&](BoundRun& r) {
         r.ledger.binding.reset();
         return live(r);
       },
       PolicyRefusal::IdentityMismatch},
      {"the engine no longer taking the request",
       {},
       [&](BoundRun& r) {
         r.handle_b->engine->request_accepted = false;
         return live(r);
       },
       PolicyRefusal::IdentityMismatch},
      {"the engine no longer taking the delivery",
       {},
       [&](BoundRun& r) {
         r.handle_b->engine->delivery_accepted = false;
         return live(r);
       },
       PolicyRefusal::IdentityMismatch},
      {"an expired holder",
       [](BoundRun& r) {
         // The dead holder is in place before the first poll, which still answers pending: the
         // holder matters only once a result arrives. The call then returns the holder's own
         // result, so the refusal is due to expiry and not to a foreign handle.
         auto old = std::make_shared<ScriptedResult>();
         old->is_live = false;
         r.ledger.binding->delivery = std::make_shared<ScreenshotDeliveryHolder>(kFirstContext, kNow, kNowInstant, old);
       },
       [](BoundRun& r) { return dynamic_cast<ScreenshotDeliveryHolder&>(*r.ledger.binding->delivery).result(); },
       PolicyRefusal::IdentityMismatch},
      {"a result past its deadline",
       {},
       [](BoundRun&) {
         auto result = std::make_shared<ScriptedResult>();
         // The deadline equals the current instant, which already counts as past; the limit is
         // exclusive.
         result->until = kNowInstant;
         return result;
       },
       PolicyRefusal::IdentityMismatch},
      {"a result refusing the delivery",
       {},
       [](BoundRun&) {
         auto result = std::make_shared<ScriptedResult>();
         result->accepts = false;
         return result;
       },
       PolicyRefusal::IdentityMismatch},
      {"a holder the ledger does not know",
       [](BoundRun& r) {
         // This holder reports itself as not expired, so the refusal must come from its type,
         // which is not the screenshot holder.
         struct Other final : DeliveryHolder {
           bool expired() override { return false; }
         };
         r.ledger.binding->delivery = std::make_shared<Other>();
       },
       live, PolicyRefusal::IdentityMismatch},
      {"nothing changed", {}, live, PolicyRefusal::Admitted},
  };
  for (const Case& c : cases) {
    BoundRun run;
    if (c.before_first) c.before_first(run);
    ScreenshotDeliveryTask task(run.ledger, run.request);
    ASSERT_EQ(admit_screenshot_delivery(task, run.waker, run.clock), PolicyRefusal::Pending) << c.name;
    run.finish_call(c.finished(run));
    // Taken after `finished` has made its change, so only the second poll's effect is compared.
    // Without a binding there is no snapshot, and that row checks the answer alone.
    const std::optional<RunBudgetLedger> before =
        run.ledger.binding ? std::optional<RunBudgetLedger>(run.ledger) : std::nullopt;
    EXPECT_EQ(admit_screenshot_delivery(task, run.waker, run.clock), c.expected) << c.name;
    // Later refusals complete the task just as an admission does.
    EXPECT_TRUE(task.completed()) << c.name;
    if (c.expected != PolicyRefusal::Admitted && before) EXPECT_EQ(run.ledger, *before) << c.name;
  }
}

TEST(ScreenshotDelivery, TheGuardEndsWhenTheEngineSaysTheRunsPageIsGone) {
  for (const bool end_guard : {false, true}) {
    BoundRun run;
    run.request.delivery.bound = true;
    bool woken = false;
    // The scripted call stores wakers without calling them, so `woken` can become true only
    // through the guard.
    const TaskWaker waker{&run, [&] { woken = true; }};
    ScreenshotDeliveryTask task(run.ledger, run.request);
    ASSERT_EQ(admit_screenshot_delivery(task, waker, run.clock), PolicyRefusal::Pending);
    ASSERT_EQ(admit_screenshot_delivery(task, waker, run.clock), PolicyRefusal::Pending);
    // Set after the pending polls, so the guard is still live while the task waits and the end is
    // noticed on the poll that collects the result.
    run.handle_b->end_guard = end_guard;
    run.finish_call(std::make_shared<ScriptedResult>());
    // The delivery is admitted in both rounds; ending the guard is a side effect of this poll and
    // does not turn the finished delivery into a refusal.
    EXPECT_EQ(admit_screenshot_delivery(task, waker, run.clock), PolicyRefusal::Admitted) << end_guard;
    EXPECT_EQ(policy::guard_state(*run.guard->guard, 0), end_guard ? policy::kGuardCancelled : policy::kGuardLive)
        << end_guard;
    // The waiting task was registered with the guard and is woken by its end.
    EXPECT_EQ(woken, end_guard) << end_guard;
  }
}

TEST(ScreenshotDelivery, TheDeliveryIdentityCoversTheCaptureAndTheImage) {
  const obs::SemanticObservation page = shop_page();
  const ScreenshotDelivery delivery = delivery_of(page);
  EXPECT_EQ(delivery.digest, screenshot_delivery_digest(delivery));
  EXPECT_TRUE(screenshot_matches_observation(delivery, page));
  // One change per field that must count, including the last byte of both the image and the
  // acknowledgement digest, so that a digest over a shortened input would be caught.
  const std::vector<std::function<void(ScreenshotDelivery&)>> changes{
      [](auto& d) { d.sequence += 1; },    [](auto& d) { d.acknowledgement.generation += 1; },
      [](auto& d) { d.capture_key += 1; }, [](auto& d) { d.bound = true; },
      [](auto& d) { d.width -= 1; },       [](auto& d) { d.height -= 1; },
      [](auto& d) { d.png.back() ^= 1; },  [](auto& d) { d.acknowledgement.digest[31] ^= 1; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ScreenshotDelivery changed = delivery;
    changes[i](changed);
    // The copy's stored `digest` is still the old one, so the value is computed afresh from the
    // changed fields.
    EXPECT_NE(screenshot_delivery_digest(changed), delivery.digest) << i;
  }
  // A screenshot of an observation the page has since moved on from no longer belongs to it.
  obs::SemanticObservation moved = page;
  moved.header.generation += 1;
  EXPECT_FALSE(screenshot_matches_observation(delivery, moved));
}

// The controller's form sleeps between polls and is woken by the engine's call: the delivery is polled again only
// once woken, and its answer is the task's.
TEST(ScreenshotDelivery, TheAwaitedFormSleepsUntilTheEngineWakesIt) {
  BoundRun run;
  asio::io_context io;
  ScreenshotDeliveryTask task(run.ledger, run.request);
  int polls = 0;
  // The clock callback is asked once for each poll of the delivery, which makes `polls` a count of
  // how often the sleeping task was really resumed.
  auto done = asio::co_spawn(io,
                             await_screenshot_delivery(task,
                                                       [&] {
                                                         ++polls;
                                                         return run.clock;
                                                       }),
                             asio::use_future);
  // Runs the handlers that are ready and returns without blocking, which is enough to start the
  // coroutine and bring it to its first wait.
  io.poll();
  EXPECT_EQ(polls, 1);  // asleep after the first poll
  ASSERT_TRUE(run.handle_a->call->waker);
  // Posted so that the finish and the wake run on the context like an engine callback would. The
  // result is set before the wake, since the resumed poll looks for it at once.
  asio::post(io, [&] {
    run.finish_call(std::make_shared<ScriptedResult>());
    run.handle_a->call->waker->wake();
  });
  // If the first `poll` ran out of work, the context is stopped and a further `poll` would return
  // without running the posted handler; `restart` clears that state.
  io.restart();
  io.poll();
  // Checked without waiting, so a coroutine that was never woken fails the test here and does not
  // hang it in `get`.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(done.get(), PolicyRefusal::Admitted);
  EXPECT_EQ(polls, 2);
  EXPECT_TRUE(task.completed());
  EXPECT_EQ(run.ledger.binding->declassified.size(), 1u);
}

}  // namespace screenshot_delivery_test
}  // namespace nomvel::agentic::agent_policy
