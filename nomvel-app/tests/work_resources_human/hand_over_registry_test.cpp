/*
 * Exercises the hand-over registry through its free functions, against a fake lease, a fake port
 * record and a hand-driven clock. An entry ties a four-part key to a lease and a shell: requests
 * pass through the registry's checks and then the lease's own, while views and waiting lists are
 * computed from the lease's current facts. Table access goes through one lock, and an exception
 * thrown under it leaves the registry broken for good in these tests, which is a state they check
 * too. The second half covers page ports, which share the same table, keys, notifier and
 * forgetting. Time moves only when a test advances the clock, so the expected durations are exact.
 */
#include "nomvel/app/work_resources_human/hand_over_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../handle_support.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"

namespace hand_over_registry_test {

using namespace nomvel::app::work_resources;
using namespace std::chrono_literals;
using nomvel::app::shell_kind::kWakeUp;
using nomvel::app::test_support::count_kind;
using nomvel::app::test_support::ShellFixture;
using nomvel::core::Ulid;
using nomvel::platform::ManualClock;
namespace human = nomvel::ipc::work::human;
using Phase = human::WorkHumanPhaseV1;
using Reason = human::WorkHumanReasonV1;

// The expected notice text further down ends in a literal ":7", and one test moves a lease to
// generation 8 to get a different text, so a new value here has to be carried over to both.
constexpr std::uint32_t kGeneration = 7;

// A lease as the page resources keep one: its facts, at most one pending request, and its released flags. It takes
// a request on exactly the lease's own terms, so the registry's refusals and the lease's are told apart.
class FakeLease final : public HandOverLease {
 public:
  explicit FakeLease(ManualClock& clock, PageLeaseFacts facts) : clock_(clock), facts_(std::move(facts)) {}

  // When armed by throw_on_read, the exception leaves through whichever registry call is reading
  // the lease, which is how a test breaks the registry's lock.
  PageLeaseFacts page_lease_facts() override {
    std::lock_guard lock(mutex_);
    if (throws_) throw std::runtime_error("lease half-written");
    return facts_;
  }
  bool hand_page_lease_request(std::uint32_t generation, std::uint8_t expected_state,
                               const PageLeaseRequest& request) override {
    std::lock_guard lock(mutex_);
    // A deadline equal to now already counts as over, and a lease without a deadline takes
    // nothing. The caller names the state it expects, so a request meant for a waiting page is
    // turned down once the page is presenting.
    if (facts_.released || pending_ || facts_.state != expected_state || facts_.generation != generation ||
        !facts_.deadline || clock_.now() >= *facts_.deadline) {
      return false;
    }
    // Nothing in this class clears the flag again, so a second request is refused until a test
    // resets it through change.
    pending_ = true;
    requests_.push_back(request);
    return true;
  }
  // Only the flag changes and the state stays as it was, so a view that reports Released has to
  // look at the flag and not just at the state.
  void set_released() override {
    std::lock_guard lock(mutex_);
    facts_.released = true;
  }

  // Runs f under the lease's mutex with direct access to the facts and the pending flag. The mutex
  // is not recursive, so f must not call another method of the same lease.
  template <class F>
  void change(F&& f) {
    std::lock_guard lock(mutex_);
    f(facts_, pending_);
  }
  void throw_on_read() {
    std::lock_guard lock(mutex_);
    throws_ = true;
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return facts_.released;
  }
  // Hands out a copy taken under the lock, so a test can inspect it while the lease goes on taking
  // requests.
  std::vector<PageLeaseRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Held by reference, so the clock must outlive the lease. It has to be the registry's clock as
  // well, or the two would disagree on whether a deadline has passed.
  ManualClock& clock_;
  std::mutex mutex_;
  PageLeaseFacts facts_;
  bool pending_ = false;
  bool throws_ = false;
  std::vector<PageLeaseRequest> requests_;
};

constexpr Ulid kProfile{0x0190'0000'0000'0001, 1};
constexpr Ulid kWork{0x0190'0000'0000'0002, 2};

// The parts are profile, work, attempt and step, in that order. The one number sets both attempt
// and step, so keys of the same work sort by it, and a page can be recognised by its step alone.
HandOverKey key(std::uint64_t step, Ulid work = kWork) {
  return HandOverKey{{kProfile, work, Ulid{0x0190'0000'0000'0003, step}, Ulid{0x0190'0000'0000'0004, step}}};
}

// Members are initialised in declaration order: the clock reference needs the shell, and the
// registry needs the clock. Moving one of them up would hand out something not yet constructed.
struct Rig {
  ShellFixture shell;
  ManualClock& clock = shell.clock;
  std::shared_ptr<HandOverRegistry> registry = new_hand_over_registry(clock);

  // The deadline is fixed from the clock at the moment of the call, so advancing the clock
  // afterwards uses it up. Passing 0s gives a deadline equal to now, which already counts as
  // ended.
  PageLeaseFacts facts(std::uint8_t state = kLeaseWaitingForPerson, std::chrono::seconds left = 300s) {
    return PageLeaseFacts{clock.now() + left, 42, kGeneration, true, state, 0, false};
  }
  // The entry shares ownership of the lease, so a test may drop the returned pointer; keeping it
  // lets the test change the facts behind the registry's back. The result of enter_hand_over is
  // dropped too, and the entry stays until it is forgotten.
  std::shared_ptr<FakeLease> enter(const HandOverKey& at, PageLeaseFacts lease_facts,
                                   std::optional<HandOverWaitTimer> timer = std::nullopt,
                                   std::optional<std::string> title = std::nullopt) {
    auto lease = std::make_shared<FakeLease>(clock, std::move(lease_facts));
    HandOverEntry entry;
    entry.title = std::move(title);
    entry.wait_timer = timer;
    entry.lease = lease;
    entry.shell = shell.owner.weak();
    EXPECT_TRUE(enter_hand_over(registry, at, std::move(entry)).has_value());
    return lease;
  }
  // Nothing in these tests takes messages back out of the shell's state, so this is a running
  // total for the fixture.
  std::size_t wake_ups() { return count_kind(*shell.state, kWakeUp); }
  // Reading a view is not free of effects: the registry remembers it and falls back on it once the
  // lease has no deadline. A test that calls this early therefore changes what a later call can
  // return. Empty means that the page has no view at all.
  std::optional<human::WorkHumanPageV1> view(const HandOverKey& at) {
    for (auto& v : hand_over_views(*registry, at.ids[0], at.ids[1])) {
      if (v.id.step.value() == at.ids[3]) return v;
    }
    return std::nullopt;
  }
  // The views must cover this lease's page for the exception to be raised, so the lease has to be
  // entered under kProfile and kWork. Afterwards the registry's operations answer Unavailable.
  void poison(const std::shared_ptr<FakeLease>& lease) {
    lease->throw_on_read();
    EXPECT_THROW(hand_over_views(*registry, kProfile, kWork), std::runtime_error);
  }
};

// The largest offsets at which a 64 by 64 region still fits: 8'128 + 64 = 8'192 on both axes. One
// more gives 8'193 and is refused.
constexpr human::WorkHumanRegionV1 kFits{8'128, 8'128, 64, 64};

TEST(HandOverRegistry, PresentsOnlyARegionThatFitsTheWindowWithoutWrapping) {
  // This is 4'294'967'285, chosen so that a 32-bit sum wraps to something small: adding 64 gives
  // 53, and adding it to y = 100 gives 89. Either would look like a fitting edge if the registry
  // compared the wrapped sum.
  constexpr std::uint32_t kNearTop = std::numeric_limits<std::uint32_t>::max() - 10;
  const struct {
    const char* name;
    human::WorkHumanRegionV1 region;
    HandOverAnswer answer;
  } cases[] = {
      {"63 by 200", {0, 0, 63, 200}, HandOverAnswer::Refused},
      {"200 by 63", {0, 0, 200, 63}, HandOverAnswer::Refused},
      {"64 by 64 at the far corner", kFits, HandOverAnswer::Done},
      {"64 wide at x 8,129", {8'129, 0, 64, 64}, HandOverAnswer::Refused},
      {"64 high at y 8,129", {0, 8'129, 64, 64}, HandOverAnswer::Refused},
      {"x near 2^32", {kNearTop, 0, 64, 64}, HandOverAnswer::Refused},
      {"height near 2^32 at y 100", {0, 100, 64, kNearTop}, HandOverAnswer::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto lease = rig.enter(key(1), rig.facts());
    EXPECT_EQ(present_hand_over(*rig.registry, key(1), kGeneration, c.region), c.answer);
    const auto requests = lease->requests();
    // A refused region must not reach the lease at all, since a request once taken would stay
    // pending and block the next one.
    ASSERT_EQ(requests.size(), c.answer == HandOverAnswer::Done ? 1U : 0U);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].kind, kLeaseRequestPresent);
      EXPECT_EQ(requests[0].region, c.region);
      EXPECT_EQ(requests[0].generation, kGeneration);
    }
  }
}

// Runs each of the four operations against each of the five ways to lack a valid lease, twenty
// pairs in all, with a new rig per pair so that no release or request carries over.
TEST(HandOverRegistry, RefusesEveryOperationWithoutAValidLease) {
  using Operation = HandOverAnswer (*)(HandOverRegistry&, const HandOverKey&, std::uint32_t);
  // The lambdas capture nothing, so they convert to the plain function pointer. Each one fixes the
  // extra arguments of its operation, which gives all four the same signature for the loop.
  const struct {
    const char* name;
    Operation run;
  } operations[] = {
      {"present",
       [](HandOverRegistry& r, const HandOverKey& k, std::uint32_t g) { return present_hand_over(r, k, g, kFits); }},
      {"continue", [](HandOverRegistry& r, const HandOverKey& k,
                      std::uint32_t g) { return continue_hand_over(r, k, g, human::WorkHumanAccountV1::Anonymous); }},
      {"release",
       [](HandOverRegistry& r, const HandOverKey& k, std::uint32_t g) { return release_hand_over(r, k, g); }},
      {"extend", [](HandOverRegistry& r, const HandOverKey& k, std::uint32_t g) { return extend_hand_over(r, k, g); }},
  };
  // Each arrange step runs on an empty registry, and generation is what the operation is then
  // called with. Only one case departs from the lease's own generation.
  const struct {
    const char* name;
    void (*arrange)(Rig&);
    std::uint32_t generation;
  } cases[] = {
      {"no entry", [](Rig&) {}, kGeneration},
      {"a released entry",
       [](Rig& rig) {
         rig.enter(key(1), rig.facts());
         // A release keeps the entry in the table, so the operation that follows meets a released
         // entry and not a missing one. This also means that a second release is refused.
         ASSERT_EQ(release_hand_over(*rig.registry, key(1), kGeneration), HandOverAnswer::Done);
       },
       kGeneration},
      {"a lease without deadline",
       [](Rig& rig) {
         auto facts = rig.facts();
         facts.deadline.reset();
         rig.enter(key(1), facts);
       },
       kGeneration},
      {"another generation", [](Rig& rig) { rig.enter(key(1), rig.facts()); }, kGeneration + 1},
      {"a deadline equal to now", [](Rig& rig) { rig.enter(key(1), rig.facts(kLeaseWaitingForPerson, 0s)); },
       kGeneration},
  };
  for (const auto& operation : operations) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(operation.name) + ", " + c.name);
      Rig rig;
      c.arrange(rig);
      // Counted after arranging, because the released-entry case has already woken the shell once.
      // Only a wake-up from the refused operation itself should show as a difference.
      const auto wake_ups = rig.wake_ups();
      EXPECT_EQ(operation.run(*rig.registry, key(1), c.generation), HandOverAnswer::Refused);
      EXPECT_EQ(rig.wake_ups(), wake_ups);
    }
  }
}

// The entry is held, the generation matches, the deadline lies ahead and the region fits, so what
// stands in the way is the lease: it is either in another state or has a request pending. Its
// false must come back as Refused.
TEST(HandOverRegistry, APresentTheLeaseDoesNotTakeIsRefused) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "a request pending" : "state 1");
    Rig rig;
    const auto lease = rig.enter(key(1), rig.facts(pending ? kLeaseWaitingForPerson : kLeasePresenting));
    lease->change([&](PageLeaseFacts&, bool& is_pending) { is_pending = pending; });
    EXPECT_EQ(present_hand_over(*rig.registry, key(1), kGeneration, kFits), HandOverAnswer::Refused);
  }
}

TEST(HandOverRegistry, ContinuesOnceWhenTheLeaseAllowsIt) {
  Rig rig;
  auto facts = rig.facts(kLeasePresented);
  // The state is already the right one for a continue, so this flag alone causes the first
  // refusal. The same call succeeds below once the flag is turned on.
  facts.may_continue = false;
  const auto lease = rig.enter(key(1), facts);
  EXPECT_EQ(continue_hand_over(*rig.registry, key(1), kGeneration, human::WorkHumanAccountV1::SignedInPublicOnly),
            HandOverAnswer::Refused);

  lease->change([](PageLeaseFacts& f, bool&) { f.may_continue = true; });
  EXPECT_EQ(continue_hand_over(*rig.registry, key(1), kGeneration, human::WorkHumanAccountV1::SignedInPublicOnly),
            HandOverAnswer::Done);
  const auto requests = lease->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].kind, kLeaseRequestContinue);
  EXPECT_EQ(requests[0].generation, kGeneration);
  // The pair is copied out while the table is locked, so no reference into an entry outlives the
  // lock. The result is wrapped because a broken lock yields no value, hence the arrows below.
  const auto recorded = rig.registry->table().with([](HandOverTable& t) {
    const HandOverEntry& e = t.entries.at(key(1));
    return std::pair(e.continued_generation, e.account);
  });
  EXPECT_EQ(recorded->first, kGeneration);
  EXPECT_EQ(recorded->second, human::WorkHumanAccountV1::SignedInPublicOnly);

  // Even once the lease would take another request, the account stands as first attested.
  lease->change([](PageLeaseFacts&, bool& pending) { pending = false; });
  EXPECT_EQ(continue_hand_over(*rig.registry, key(1), kGeneration, human::WorkHumanAccountV1::Anonymous),
            HandOverAnswer::Refused);
  // Still one request: the second continue was stopped before the lease recorded anything,
  // although its pending flag had been cleared.
  EXPECT_EQ(lease->requests().size(), 1U);
}

// The account must be written only if the lease takes the request. Otherwise an attempt made too
// early would fix an account and block the proper continue later.
TEST(HandOverRegistry, AContinueTheLeaseRefusesRecordsNoAccount) {
  Rig rig;
  rig.enter(key(1), rig.facts(kLeaseWaitingForPerson));
  EXPECT_EQ(continue_hand_over(*rig.registry, key(1), kGeneration, human::WorkHumanAccountV1::Anonymous),
            HandOverAnswer::Refused);
  const auto account = rig.registry->table().with([](HandOverTable& t) { return t.entries.at(key(1)).account; });
  // There are two layers here: the outer one says whether the table could be read, the inner one
  // whether an account was recorded.
  EXPECT_FALSE(account->has_value());
}

// The shell is told by exactly one wake-up, and the entry remains visible as Released instead of
// vanishing from the views.
TEST(HandOverRegistry, AReleaseEndsTheLeaseAndWakesTheShellOnce) {
  Rig rig;
  const auto lease = rig.enter(key(1), rig.facts(kLeasePresented));
  ASSERT_EQ(rig.wake_ups(), 0U);
  EXPECT_EQ(release_hand_over(*rig.registry, key(1), kGeneration), HandOverAnswer::Done);
  EXPECT_TRUE(lease->released());
  EXPECT_EQ(rig.wake_ups(), 1U);
  EXPECT_EQ(rig.view(key(1))->phase, Phase::Released);
  EXPECT_FALSE(rig.view(key(1))->can_continue);
}

// Only the states presenting, presented and continuing are released, and only while the lease has
// a deadline. A page still waiting, or one ready to resume, keeps its lease when the pane is
// hidden.
TEST(HandOverRegistry, HidingThePaneReleasesThePagesInFrontOfThePersonOnly) {
  // Each page on its own shell, so that one wake-up is seen per released page.
  const struct {
    const char* name;
    std::uint8_t state;
    bool deadline;
    bool released;
  } cases[] = {
      {"waiting", kLeaseWaitingForPerson, true, false},
      {"presenting", kLeasePresenting, true, true},
      {"presented", kLeasePresented, true, true},
      {"continuing", kLeaseContinuing, true, true},
      {"ready to resume", kLeaseReadyToResume, true, false},
      {"released lease", kLeaseReleased, true, false},
      {"presented without deadline", kLeasePresented, false, false},
  };
  Rig rig;
  std::vector<std::unique_ptr<ShellFixture>> shells;
  std::vector<std::shared_ptr<FakeLease>> leases;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto facts = rig.facts(cases[i].state);
    if (!cases[i].deadline) facts.deadline.reset();
    // The lease runs on the rig's clock, which is the registry's, and not on the clock of the
    // shell made for it on the next line.
    auto lease = std::make_shared<FakeLease>(rig.clock, facts);
    shells.push_back(std::make_unique<ShellFixture>());
    HandOverEntry entry;
    entry.lease = lease;
    entry.shell = shells.back()->owner.weak();
    ASSERT_TRUE(enter_hand_over(rig.registry, key(i), std::move(entry)));
    leases.push_back(lease);
  }
  release_presented_hand_overs(*rig.registry);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(leases[i]->released(), cases[i].released);
    EXPECT_EQ(count_kind(*shells[i]->state, kWakeUp), cases[i].released ? 1U : 0U);
    // The page without a deadline was never viewed before, so it has no view to fall back on and
    // the optional would be empty. It is left out here to avoid dereferencing nothing.
    if (cases[i].deadline)
      EXPECT_EQ(rig.view(key(i))->phase == Phase::Released, cases[i].released || cases[i].state == kLeaseReleased);
  }
}

// An extension is the smallest of 90 s, the room up to the lease's deadline and the room up to a
// ceiling of 540 s. A base of 60 s with 300 s of room gains 90 s; with 30 s of room it gains 30 s;
// a base of 500 s gains only 40 s. With nothing to gain, the answer is Refused.
TEST(HandOverRegistry, ExtendsAShortWaitWithinTheLeaseAndTheCeiling) {
  const struct {
    const char* name;
    std::chrono::milliseconds base;
    std::chrono::seconds lease_room;  // from the timer's end to the lease's deadline
    std::uint8_t state;
    bool timer;
    HandOverAnswer answer;
    std::chrono::milliseconds extension;
    bool can_extend_after;
  } cases[] = {
      {"30 s of room", 60'000ms, 30s, kLeaseWaitingForPerson, true, HandOverAnswer::Done, 30'000ms, false},
      {"5 min of room", 60'000ms, 300s, kLeaseWaitingForPerson, true, HandOverAnswer::Done, 90'000ms, true},
      {"the ceiling leaves 40 s", 500'000ms, 300s, kLeaseWaitingForPerson, true, HandOverAnswer::Done, 40'000ms, false},
      {"no room left", 60'000ms, 0s, kLeaseWaitingForPerson, true, HandOverAnswer::Refused, 0ms, false},
      {"without a timer", 60'000ms, 300s, kLeaseWaitingForPerson, false, HandOverAnswer::Refused, 0ms, false},
      {"outside state 0", 60'000ms, 300s, kLeasePresenting, true, HandOverAnswer::Refused, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto start = rig.clock.now();
    auto facts = rig.facts(c.state);
    // Measured from the end of the timer and not from now, so lease_room is exactly what an
    // extension may use up. With a base of 60 s and 30 s of room the deadline is 90 s after the
    // start.
    facts.deadline = start + c.base + c.lease_room;
    std::optional<HandOverWaitTimer> timer;
    if (c.timer) timer = HandOverWaitTimer{start, c.base, 0ms};
    rig.enter(key(1), facts, timer);
    EXPECT_EQ(extend_hand_over(*rig.registry, key(1), kGeneration), c.answer);
    if (c.timer) {
      // Registering the same start and base again changes nothing and answers base plus extension,
      // which makes it a way to read the extension back. A refused extension must leave just the
      // base.
      EXPECT_EQ(register_hand_over_wait(*rig.registry, key(1), start, c.base), c.base + c.extension);
    }
    // After gaining 90 s on a 60 s base, the wait ends 150 s after the start while the lease runs
    // to 360 s, so another extension is possible. The other successful cases have used up either
    // the lease or the ceiling.
    if (c.state == kLeaseWaitingForPerson && c.timer) EXPECT_EQ(rig.view(key(1))->can_extend, c.can_extend_after);
  }
}

TEST(HandOverRegistry, RegistersAShortWaitAndAnswersItsLength) {
  Rig rig;
  const auto start = rig.clock.now();
  rig.enter(key(1), rig.facts(kLeaseWaitingForPerson, 500s));
  // Bases out of range, or a page without entry, come back untouched and register nothing.
  for (const auto base : {0ms, 540'000ms, 600'000ms}) {
    EXPECT_EQ(register_hand_over_wait(*rig.registry, key(1), start, base), base);
  }
  EXPECT_EQ(register_hand_over_wait(*rig.registry, key(2), start, 20'000ms), 20'000ms);
  // Extending needs a timer, so this refusal shows that none of the calls above left one on the
  // entry.
  EXPECT_EQ(extend_hand_over(*rig.registry, key(1), kGeneration), HandOverAnswer::Refused);

  EXPECT_EQ(register_hand_over_wait(*rig.registry, key(1), start, 20'000ms), 20'000ms);
  // The lease has 500 s left and the wait takes 20 s, so the full 90 s are granted. With the base
  // of 30 s registered next, that gives 30'000 + 90'000 = 120'000 ms.
  ASSERT_EQ(extend_hand_over(*rig.registry, key(1), kGeneration), HandOverAnswer::Done);
  // The same start keeps the person's extension, with the new base.
  EXPECT_EQ(register_hand_over_wait(*rig.registry, key(1), start, 30'000ms), 120'000ms);
  // A new start is a new wait: the extension is gone.
  EXPECT_EQ(register_hand_over_wait(*rig.registry, key(1), start + 1s, 30'000ms), 30'000ms);
  // The longest base that is accepted, one millisecond below the bound. The wait started just
  // above has no extension, so the answer is the base alone.
  EXPECT_EQ(register_hand_over_wait(*rig.registry, key(1), start + 1s, 539'999ms), 539'999ms);
}

// States 3 and 4 share one phase, and a release overrides whatever state the lease is in: state 2
// reads as Presented, but as Released once the entry is released.
TEST(HandOverRegistry, ViewsFollowTheLeaseFacts) {
  const struct {
    const char* name;
    std::uint8_t state;
    bool released;
    Phase phase;
  } phases[] = {
      {"0", 0, false, Phase::WaitingForHuman},  {"1", 1, false, Phase::Presenting},
      {"2", 2, false, Phase::Presented},        {"3", 3, false, Phase::Continuing},
      {"4", 4, false, Phase::Continuing},       {"5", 5, false, Phase::Released},
      {"0 released", 0, true, Phase::Released}, {"2 released", 2, true, Phase::Released},
  };
  for (const auto& c : phases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.enter(key(1), rig.facts(c.state));
    if (c.released) ASSERT_EQ(release_hand_over(*rig.registry, key(1), kGeneration), HandOverAnswer::Done);
    const auto view = rig.view(key(1));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->phase, c.phase);
    // This follows the lease's may_continue and the release, not the phase, so it is true even for
    // a page that is still waiting.
    EXPECT_EQ(view->can_continue, !c.released);
    // No timer was entered, so there is no short wait to extend, not even in state 0.
    EXPECT_FALSE(view->can_extend);
  }
  // The index is the reason code. Codes 0 to 6 each have their own reason, and 7 reads as SignIn,
  // just as 0 does.
  const Reason reasons[] = {Reason::SignIn,       Reason::Permission,   Reason::UnsupportedInteraction,
                            Reason::Verification, Reason::UserDecision, Reason::SensitiveEffect,
                            Reason::Challenge,    Reason::SignIn};
  for (std::uint8_t code = 0; code < std::size(reasons); ++code) {
    SCOPED_TRACE(int(code));
    Rig rig;
    auto facts = rig.facts();
    facts.reason = code;
    rig.enter(key(1), facts);
    EXPECT_EQ(rig.view(key(1))->reason, reasons[code]);
  }
}

// The remaining time is the distance to the nearer of the lease's deadline and the timer's end,
// and the timer counts only in state 0. With 300 s of lease and a 20 s timer, 5 s later 15'000 ms
// remain. Once the timer has run out the answer is 0, even though the lease still has 275 s.
TEST(HandOverRegistry, AViewCountsDownToTheEarlierDeadline) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  const struct {
    const char* name;
    std::chrono::milliseconds lease_left;
    std::optional<std::chrono::milliseconds> timer_base;  // the timer starts now
    std::uint8_t state;
    std::chrono::milliseconds advance;
    std::uint32_t remaining;
  } cases[] = {
      {"the lease alone", 300'000ms, std::nullopt, 0, 1'000ms, 299'000},
      {"the timer ends first", 300'000ms, 20'000ms, 0, 5'000ms, 15'000},
      {"the lease ends first", 10'000ms, 20'000ms, 0, 0ms, 10'000},
      {"the timer outside state 0", 300'000ms, 20'000ms, 2, 0ms, 300'000},
      {"the timer's end passed", 300'000ms, 20'000ms, 0, 25'000ms, 0},
      {"beyond 32 bits", std::chrono::milliseconds(std::int64_t{kMax} + 5'000), std::nullopt, 2, 0ms, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto facts = rig.facts(c.state);
    facts.deadline = rig.clock.now() + c.lease_left;
    facts.document_revision = std::numeric_limits<std::uint64_t>::max();
    std::optional<HandOverWaitTimer> timer;
    if (c.timer_base) timer = HandOverWaitTimer{rig.clock.now(), *c.timer_base, 0ms};
    rig.enter(key(1), facts, timer);
    rig.clock.advance(c.advance);
    const auto view = rig.view(key(1));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->remaining_millis, c.remaining);
    // The revision travels as decimal text and has to carry the full 64-bit range, so the largest
    // value must come out digit for digit. The remaining time, in contrast, is capped at the
    // 32-bit maximum.
    EXPECT_EQ(view->document_revision, "18446744073709551615");
    EXPECT_EQ(view->id.generation, kGeneration);
  }
}

// A lease without a deadline can no longer be read for a view, so the registry shows what it
// remembered from the last reading: as Reading while the page is held, as Released once either the
// entry or the lease is released. A page never viewed has nothing to show.
TEST(HandOverRegistry, APageWhoseLeaseEndedKeepsItsLastView) {
  const struct {
    const char* name;
    bool viewed_before;
    bool entry_released;
    bool lease_released;
    std::optional<Phase> phase;
  } cases[] = {
      {"never viewed", false, false, false, std::nullopt},
      {"viewed, still held", true, false, false, Phase::Reading},
      {"viewed, entry released", true, true, false, Phase::Released},
      {"viewed, page released", true, false, true, Phase::Released},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto facts = rig.facts(kLeasePresented);
    facts.reason = 6;
    facts.document_revision = 9;
    const auto lease = rig.enter(key(1), facts);
    if (c.viewed_before) ASSERT_TRUE(rig.view(key(1)));
    if (c.entry_released) ASSERT_EQ(release_hand_over(*rig.registry, key(1), kGeneration), HandOverAnswer::Done);
    // Generation and revision move on along with the loss of the deadline, so the checks below can
    // tell a remembered view from one computed again: it must still carry revision 9 and the old
    // generation.
    lease->change([&](PageLeaseFacts& f, bool&) {
      f.deadline.reset();
      f.generation = kGeneration + 3;
      f.document_revision = 10;
      if (c.lease_released) f.released = true;
    });
    const auto view = rig.view(key(1));
    ASSERT_EQ(view.has_value(), c.phase.has_value());
    if (!view) continue;
    EXPECT_EQ(view->phase, *c.phase);
    EXPECT_EQ(view->remaining_millis, 0U);
    EXPECT_FALSE(view->can_continue);
    EXPECT_EQ(view->reason, Reason::Challenge);
    EXPECT_EQ(view->document_revision, "9");
    EXPECT_EQ(view->id.generation, kGeneration);
  }
}

TEST(HandOverRegistry, ViewsListOneWorksPagesInKeyOrder) {
  Rig rig;
  // Differs from kWork only in the second half of the id, so the filter has to compare the whole
  // id. The pages are entered out of order on purpose, as the list must come back sorted by key.
  constexpr Ulid kOtherWork{0x0190'0000'0000'0002, 3};
  rig.enter(key(3), rig.facts());
  rig.enter(key(1, kOtherWork), rig.facts());
  rig.enter(key(1), rig.facts());
  rig.enter(key(2), rig.facts());
  const auto views = hand_over_views(*rig.registry, kProfile, kWork);
  ASSERT_EQ(views.size(), 3U);
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].id.attempt.value(), key(i + 1).ids[2]);
    EXPECT_EQ(views[i].id.step.value(), key(i + 1).ids[3]);
  }
  EXPECT_TRUE(hand_over_views(*rig.registry, kProfile, Ulid{}).empty());
}

// Of the four pages only the first is listed. The second is already presented, the third has no
// deadline and the fourth was released, though its lease state still says waiting.
TEST(HandOverRegistry, ListsThePagesWaitingForThePerson) {
  Rig rig;
  auto waiting = rig.facts();
  waiting.reason = 3;
  const auto lease = rig.enter(key(1), waiting, std::nullopt, "Compare flights");
  rig.enter(key(2), rig.facts(kLeasePresented));
  auto ended = rig.facts();
  ended.deadline.reset();
  rig.enter(key(3), ended);
  rig.enter(key(4), rig.facts());
  ASSERT_EQ(release_hand_over(*rig.registry, key(4), kGeneration), HandOverAnswer::Done);

  const auto listed = waiting_hand_overs(*rig.registry);
  ASSERT_EQ(listed.size(), 1U);
  const std::string expected_text =
      nomvel::core::format_ulid(key(1).ids[0]) + ":" + nomvel::core::format_ulid(key(1).ids[1]) + ":" +
      nomvel::core::format_ulid(key(1).ids[2]) + ":" + nomvel::core::format_ulid(key(1).ids[3]) + ":7";
  EXPECT_EQ(listed[0].text, expected_text);
  // Each of the four ids is 26 characters plus a colon, 27 together, and the generation adds one
  // digit: 109 in all.
  EXPECT_EQ(listed[0].text.size(), 4 * 27 + 1U);
  EXPECT_EQ(listed[0].title, "Compare flights");
  EXPECT_EQ(listed[0].reason, Reason::Verification);

  // The generation is part of the text, so the same page under a new generation is told apart from
  // the one listed before.
  lease->change([](PageLeaseFacts& f, bool&) { f.generation = 8; });
  const auto again = waiting_hand_overs(*rig.registry);
  ASSERT_EQ(again.size(), 1U);
  EXPECT_NE(again[0].text, listed[0].text);
  EXPECT_TRUE(again[0].text.ends_with(":8"));
}

TEST(HandOverRegistry, ForgettingEndsThePageAndTellsTheNotifierOutsideTheLock) {
  Rig rig;
  std::vector<std::pair<std::string, Ulid>> told;
  // Starts at a number the views cannot give here, so a final 0 proves both that the notifier ran
  // and that the entry was already gone when it did.
  std::size_t views_seen = 99;
  set_hand_over_notifier(*rig.registry, [&](const std::string& first, Ulid second) {
    told.emplace_back(first, second);
    // Reaching back into the registry from the notifier must not deadlock.
    views_seen = hand_over_views(*rig.registry, kProfile, second).size();
  });
  const auto lease = rig.enter(key(1), rig.facts(kLeasePresented));
  // The handle is just the registry and the key. It does not own the entry, so it can be used
  // again after the page is gone.
  const auto handle = HandOverHandle{rig.registry, key(1)};
  forget_hand_over(handle);
  EXPECT_TRUE(lease->released());
  EXPECT_EQ(rig.wake_ups(), 1U);
  EXPECT_FALSE(rig.view(key(1)));
  ASSERT_EQ(told.size(), 1U);
  // The notifier gets the profile as its 26-character text but the work as an id, and no word of
  // which page was forgotten.
  EXPECT_EQ(told[0].first, nomvel::core::format_ulid(kProfile));
  EXPECT_EQ(told[0].first.size(), 26U);
  EXPECT_EQ(told[0].second, kWork);
  EXPECT_EQ(views_seen, 0U);

  // Nothing left to remove: no wake-up, but the notifier hears of it all the same.
  forget_hand_over(handle);
  EXPECT_EQ(rig.wake_ups(), 1U);
  EXPECT_EQ(told.size(), 2U);

  // A replaced notifier is the only one told.
  int replaced_calls = 0;
  set_hand_over_notifier(*rig.registry, [&](const std::string&, Ulid) { ++replaced_calls; });
  forget_hand_over(handle);
  EXPECT_EQ(told.size(), 2U);
  EXPECT_EQ(replaced_calls, 1);
}

// After an exception under the lock nothing in the table is relied on any more: operations answer
// Unavailable, lists are empty, and neither leases nor shells are touched.
TEST(HandOverRegistry, ABrokenLockAnswersUnavailableAndListsNothing) {
  Rig rig;
  int told = 0;
  set_hand_over_notifier(*rig.registry, [&](const std::string&, Ulid) { ++told; });
  const auto lease = rig.enter(key(1), rig.facts());
  // Presented and with a running timer, this page would normally be released when the pane is
  // hidden. That makes it a real witness that the broken registry leaves leases alone.
  const auto other = rig.enter(key(2), rig.facts(kLeasePresented), HandOverWaitTimer{rig.clock.now(), 1'000ms, 0ms});
  rig.poison(lease);

  EXPECT_EQ(present_hand_over(*rig.registry, key(2), kGeneration, kFits), HandOverAnswer::Unavailable);
  // This region is too small and would be Refused on a working registry. Unavailable takes
  // precedence over the check of the region.
  EXPECT_EQ(present_hand_over(*rig.registry, key(2), kGeneration, {0, 0, 1, 1}), HandOverAnswer::Unavailable);
  EXPECT_EQ(continue_hand_over(*rig.registry, key(2), kGeneration, human::WorkHumanAccountV1::Anonymous),
            HandOverAnswer::Unavailable);
  EXPECT_EQ(release_hand_over(*rig.registry, key(2), kGeneration), HandOverAnswer::Unavailable);
  EXPECT_EQ(extend_hand_over(*rig.registry, key(2), kGeneration), HandOverAnswer::Unavailable);
  release_presented_hand_overs(*rig.registry);
  EXPECT_TRUE(hand_over_views(*rig.registry, kProfile, kWork).empty());
  EXPECT_TRUE(waiting_hand_overs(*rig.registry).empty());
  // A wait must still have a length when the registry cannot be read, so the caller gets its own
  // base back, without any extension.
  EXPECT_EQ(register_hand_over_wait(*rig.registry, key(2), rig.clock.now(), 5'000ms), 5'000ms);
  EXPECT_FALSE(enter_hand_over(rig.registry, key(3), HandOverEntry{}));
  // Unlike forgetting a page that is already gone, which still tells the notifier, forgetting on a
  // broken registry tells nobody.
  forget_hand_over(HandOverHandle{rig.registry, key(2)});
  EXPECT_EQ(told, 0);
  EXPECT_FALSE(other->released());
  EXPECT_TRUE(other->requests().empty());
  EXPECT_EQ(rig.wake_ups(), 0U);
}

// The desktop's commands, the pane, the notices and the page runtime reach the registry from their own threads.
TEST(HandOverRegistry, ThreadsShareTheRegistryWithoutRaces) {
  // The outcome of each call depends on how the threads interleave, so the results are dropped.
  // What holds for any order is checked after the joins: one notification per forgotten page and
  // an empty registry.
  Rig rig;
  std::atomic<int> told{0};
  set_hand_over_notifier(*rig.registry, [&](const std::string&, Ulid second) {
    // The counter is atomic because the notifier runs on the thread that forgets. Reading the
    // views from here takes the registry's lock again while the other threads compete for it.
    ++told;
    static_cast<void>(hand_over_views(*rig.registry, kProfile, second));
  });
  constexpr int kPages = 16;
  for (int i = 0; i < kPages; ++i) rig.enter(key(i), rig.facts(), HandOverWaitTimer{rig.clock.now(), 10'000ms, 0ms});
  // The clock does not move, so this equals the start of the timers entered above, and registering
  // counts as the same wait with a new base.
  const auto start = rig.clock.now();
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kPages; ++i) static_cast<void>(extend_hand_over(*rig.registry, key(i), kGeneration));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPages; ++i) static_cast<void>(register_hand_over_wait(*rig.registry, key(i), start, 9'000ms));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPages; ++i) static_cast<void>(waiting_hand_overs(*rig.registry));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPages; ++i) forget_hand_over(HandOverHandle{rig.registry, key(i)});
  });
  for (auto& t : threads) t.join();
  // Exactly one call per page also shows that extending and registering a wait do not notify.
  EXPECT_EQ(told.load(), kPages);
  EXPECT_TRUE(hand_over_views(*rig.registry, kProfile, kWork).empty());
}

// ---- Page ports -------------------------------------------------------------------------------------------------

// A page-run record whose pending request the test sets.
class FakePortRecord final : public PagePortRecord {
 public:
  // Copies the request out under the record's mutex, so a refresh sees either the old or the new
  // one whole. An empty result means that the page asks for nothing.
  std::optional<PagePortRequest> pending_port_request() override {
    std::lock_guard lock(mutex);
    return request;
  }
  void set(std::optional<PagePortRequest> r) {
    std::lock_guard lock(mutex);
    request = std::move(r);
  }
  std::mutex mutex;
  std::optional<PagePortRequest> request;
};

// The second part is the run and the last the page, while the others are fixed. Two ports of one
// run therefore differ only in their last part.
HandOverKey port_key(std::uint64_t run, std::uint64_t page) {
  return HandOverKey{{Ulid{0, 1}, Ulid{0, run}, Ulid{0, 3}, Ulid{0, page}}};
}

// Breaks the lock by throwing inside the table access itself, so it needs neither a lease nor a
// view. The exception also has to reach the caller unchanged.
void poison_registry(HandOverRegistry& registry) {
  EXPECT_THROW(registry.table().with([](HandOverTable&) -> int { throw std::runtime_error("table half-written"); }),
               std::runtime_error);
}

// Three ports are taken and a fourth is refused for Capacity. A key in use gets the same answer,
// until forgetting its page frees it for a new registration.
TEST(PagePortRegistry, RegistrationIsBoundedAndRefusedOnABrokenRegistry) {
  ManualClock clock;
  auto registry = new_hand_over_registry(clock);
  for (std::uint64_t page = 1; page <= 3; ++page) {
    EXPECT_TRUE(register_page_port(registry, port_key(1, page), nullptr, "a.example", false).has_value());
  }
  EXPECT_EQ(register_page_port(registry, port_key(1, 1), nullptr, std::nullopt, false).error(),
            nomvel::core::work::WorkRefusal::Capacity)
      << "the same key";
  EXPECT_EQ(register_page_port(registry, port_key(1, 4), nullptr, std::nullopt, false).error(),
            nomvel::core::work::WorkRefusal::Capacity)
      << "a fourth";
  auto fresh = new_hand_over_registry(clock);
  EXPECT_TRUE(register_page_port(fresh, port_key(1, 1), nullptr, std::nullopt, false).has_value())
      << "a second registration under the same key, once the first is forgotten";
  forget_hand_over(HandOverHandle{fresh, port_key(1, 1)});
  EXPECT_TRUE(register_page_port(fresh, port_key(1, 1), nullptr, std::nullopt, false).has_value());

  auto record = std::make_shared<FakePortRecord>();
  auto broken = new_hand_over_registry(clock);
  // The port has to be registered before the registry breaks, since afterwards registration is
  // refused with Unavailable.
  const auto port = register_page_port(broken, port_key(1, 1), record, "a.example", false);
  ASSERT_TRUE(port.has_value());
  int told = 0;
  set_hand_over_notifier(*broken, [&told](const std::string&, Ulid) { ++told; });
  poison_registry(*broken);
  EXPECT_EQ(register_page_port(broken, port_key(1, 2), nullptr, std::nullopt, false).error(),
            nomvel::core::work::WorkRefusal::Unavailable);
  // On a working registry this first request would be notified by the next refresh, so a count of
  // zero is down to the broken lock.
  record->set(PagePortRequest{.deadline = clock.now() + 10s, .number = 1, .identity = "r-1"});
  refresh_page_port(*port);
  EXPECT_EQ(told, 0) << "a refresh does nothing";
  // When the registry cannot tell whether another page is in the way, the answer is yes, so a
  // broken lock does not keep the person from the check.
  EXPECT_TRUE(person_can_complete_check(*port));
}

// A refresh compares the new status with the one kept from the last refresh and notifies only if
// they differ in something that counts. Number, identity, flags and hand-over mode count; the time
// left and the kind do not.
TEST(PagePortRegistry, OnlyAShownChangeOfTheStatusIsNotified) {
  ManualClock clock;
  auto registry = new_hand_over_registry(clock);
  auto record = std::make_shared<FakePortRecord>();
  const HandOverKey key = port_key(9, 4);
  const auto port = register_page_port(registry, key, record, "a.example", true);
  ASSERT_TRUE(port.has_value());
  std::vector<std::pair<std::string, Ulid>> told;
  set_hand_over_notifier(*registry,
                         [&told](const std::string& first, Ulid second) { told.emplace_back(first, second); });

  refresh_page_port(*port);
  EXPECT_TRUE(told.empty()) << "no request, no status, no change";
  const PagePortRequest waiting{.deadline = clock.now() + 60s, .number = 3, .identity = "r-3", .kind = 6};
  record->set(waiting);
  refresh_page_port(*port);
  ASSERT_EQ(told.size(), 1u) << "the first refresh finding a request";
  EXPECT_EQ(told[0].first, nomvel::core::format_ulid(key.ids[0]));
  EXPECT_EQ(told[0].first.size(), 26u);
  EXPECT_EQ(told[0].second, key.ids[1]);

  // Each change edits a copy of the waiting request. The first one moves the clock instead, so the
  // time left drops from 60 s to 55 s while the request stays equal.
  const struct {
    const char* name;
    std::function<void(PagePortRequest&)> change;
    bool notified;
  } cases[] = {
      {"only the time left", [&clock](PagePortRequest&) { clock.advance(5s); }, false},
      {"only the request kind", [](PagePortRequest& r) { r.kind = 4; }, false},
      {"the request number", [](PagePortRequest& r) { r.number = 4; }, true},
      {"the request identity", [](PagePortRequest& r) { r.identity = "r-4"; }, true},
      {"a flag byte", [](PagePortRequest& r) { r.flags[1] = 1; }, true},
      {"the hand-over mode", [](PagePortRequest& r) { r.hand_over = kLeasePresented; }, true},
  };
  for (const auto& c : cases) {
    PagePortRequest changed = waiting;
    c.change(changed);
    // Puts the port back to the common starting status first. That refresh may itself notify, so
    // the record of calls is cleared before the change under test is made.
    record->set(waiting);
    refresh_page_port(*port);
    told.clear();
    record->set(changed);
    refresh_page_port(*port);
    EXPECT_EQ(!told.empty(), c.notified) << c.name;
  }
  record->set(std::nullopt);
  told.clear();
  refresh_page_port(*port);
  EXPECT_EQ(told.size(), 1u) << "the request went away";
}

// Another page stands in the way only if all of this holds: same run, same known site, a pending
// human check, a hand-over still waiting or presented, and no abort. Each case from the third on
// changes one of these and expects the person to be free.
TEST(PagePortRegistry, APersonDoingACheckOnAnotherPageOfTheRunAndSiteCannotDoThisOne) {
  const auto asks = [](std::uint8_t hand_over, std::uint8_t kind) {
    PagePortRequest r;
    r.hand_over = hand_over;
    r.kind = kind;
    return r;
  };
  const PagePortRequest kCheck = asks(kLeaseWaitingForPerson, kPortRequestHumanCheck);
  const struct {
    const char* name;
    HandOverKey other;
    std::optional<std::string> other_site;
    std::optional<std::string> own_site;
    std::optional<PagePortRequest> other_request;
    bool other_aborted;
    bool expected;
  } cases[] = {
      {"waiting for the person", port_key(1, 1), "a.example", "a.example", kCheck, false, false},
      {"presented to the person", port_key(1, 1), "a.example", "a.example",
       asks(kLeasePresented, kPortRequestHumanCheck), false, false},
      {"continuing: the check is done", port_key(1, 1), "a.example", "a.example",
       asks(kLeaseContinuing, kPortRequestHumanCheck), false, true},
      {"another request kind", port_key(1, 1), "a.example", "a.example", asks(kLeaseWaitingForPerson, 4), false, true},
      {"stopped from the desktop", port_key(1, 1), "a.example", "a.example", kCheck, true, true},
      {"another site", port_key(1, 1), "b.example", "a.example", kCheck, false, true},
      {"own site unknown", port_key(1, 1), "a.example", std::nullopt, kCheck, false, true},
      {"another run", port_key(2, 1), "a.example", "a.example", kCheck, false, true},
      {"no pending request", port_key(1, 1), "a.example", "a.example", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    auto registry = new_hand_over_registry(clock);
    auto other_record = std::make_shared<FakePortRecord>();
    // The other page registers first and the asking page second, each with its own record. An
    // empty site is stored as unknown and matches no other, so such a page is never held back in
    // these cases.
    const auto first = register_page_port(registry, c.other, other_record, c.other_site, false);
    const auto second =
        register_page_port(registry, port_key(1, 2), std::make_shared<FakePortRecord>(), c.own_site, false);
    ASSERT_TRUE(first && second) << c.name;
    // Asked before the other page has a request, so nothing can be in its way whatever the case
    // sets up next.
    EXPECT_TRUE(person_can_complete_check(*first)) << c.name << ": the first that asks";
    if (c.other_request) {
      PagePortRequest request = *c.other_request;
      // The clock is made anew for each case, so the deadline can only be filled in here and not
      // in the table of cases.
      request.deadline = clock.now() + 90s;
      other_record->set(request);
    }
    // Sets the abort flag directly in the table, under its lock. The key was registered above, so
    // the index finds the existing entry and does not add one.
    static_cast<void>(
        registry->table().with([&](HandOverTable& table) { table.entries[c.other].aborted = c.other_aborted; }));
    EXPECT_EQ(person_can_complete_check(*second), c.expected) << c.name;
    // The answer is also written to the asking page's own entry, so other readers of the table can
    // use it without asking again. This checks that the stored value and the returned one agree.
    const bool stored = registry->table()
                            .with([](HandOverTable& table) { return table.entries[port_key(1, 2)].can_complete_check; })
                            .value();
    EXPECT_EQ(stored, c.expected) << c.name << ": the answer is kept";
  }
}

}  // namespace hand_over_registry_test
