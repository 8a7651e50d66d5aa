/*
 * Exercises the navigation functions of the agent controller one by one, then as a whole step,
 * with scripted objects in place of the URL rules, the budget ledger, the page and the policy.
 * Most tests walk a table whose rows change one input and name the expected fault or value. The
 * step tests share a fixture that passes one port object in three roles; the port logs its calls,
 * so a test can check order and absence as well as the result. Clocks are plain numbers that only
 * the test code moves, which makes time bounds exact. The last recorded fault site lives outside
 * the test objects, so it has to be read before another call can record a new one.
 */
#include "nomvel/agent_controller/navigation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/fingerprints.hpp"
#include "nomvel/agent_controller/page_predicates.hpp"
#include "nomvel/url/url.hpp"
#include "support/snapshot_builders.hpp"

namespace nomvel::agent_controller {
namespace {

using testing::page_node;
using testing::page_of;

// Prefix of the site text that read_fault_site() returns for a refusal raised in the navigation
// source. Matching the prefix and not the line number lets that source grow or shrink without
// touching the tests.
constexpr std::string_view kNavigationSource = "nomvel-agent-controller/src/navigation.cpp:";

// Gives a browser fault without a nested detail. Faults that carry an account, read or policy
// detail are built in the tests through BrowserFaultKind::with, and the two forms are compared as
// whole values.
ControllerFaultKind browser(BrowserFault kind) { return ControllerFaultKind::browser(kind); }
ControllerFaultKind native(NativeFault fault) { return ControllerFaultKind::with(FaultKind::Native, fault); }
ControllerFaultKind kind_of(FaultKind kind) { return ControllerFaultKind::of(kind); }

// The URL rules of a scope over one site: a same-site scope admits the addresses of its root, a public-web scope
// every https address; the scheme rule admits https; link classes are scripted per address.
class SiteRules final : public ScopeRules {
 public:
  bool scope_admits_url(const NavigationScope& scope, std::string_view address) const override {
    if (scope.kind == kScopeKindSameSite) return web_origin_root(address) == std::optional<std::string>(root);
    return address.starts_with("https://");
  }
  // Answers yes to rule 6 alone; a caller that passes another rule number gets a refusal even for
  // an https address.
  bool url_meets_scheme_rule(std::uint8_t rule, std::string_view address) const override {
    return rule == 6 && address.starts_with("https://");
  }
  std::optional<std::string> web_origin_root(std::string_view address) const override {
    const auto parsed = url::parse(address);
    if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http") || !parsed->username().empty()) {
      return std::nullopt;
    }
    std::string text(parsed->scheme());
    text += "://";
    text += parsed->host();
    if (parsed->port()) text += ":" + std::to_string(*parsed->port());
    return text + "/";
  }
  // Ignores both the address and the snapshot, so a test sets link_class before the call whose
  // mapping it wants to see.
  std::uint8_t link_class_for_address(std::string_view, const SemanticSnapshot&) const override { return link_class; }
  std::string root = "https://shop.example/";
  std::uint8_t link_class = 0;
};

// A ledger with a fixed answer. An empty value is the ledger's refusal, which admission reports as
// an Authority fault and not as a budget of zero calls.
class ScriptedLedger final : public RunBudgetLedger {
 public:
  explicit ScriptedLedger(std::optional<std::uint64_t> calls) : calls(calls) {}
  std::optional<std::uint64_t> remaining_model_calls() override {
    ++asked;
    return calls;
  }
  std::optional<std::uint64_t> calls;
  int asked = 0;
};

// Builds a work without a scope, which makes it a planned one. The epoch doubles as the index of
// the next planned address: with three addresses, epoch 1 expects the second, and epoch 3 means
// the list is spent.
NavigationWork planned_work(std::vector<std::string> planned, std::uint64_t epoch) {
  NavigationWork work;
  work.planned = std::move(planned);
  work.epoch = epoch;
  work.turns_used = 0;
  work.turn_limit = 20;
  return work;
}

// Builds a work that meets both conditions of a Back navigation, the executor and the history
// flag. Tests that want a refusal clear one of them on a copy, so the refusal can be put down to
// that one field.
NavigationWork scoped_work(std::uint8_t kind) {
  NavigationWork work;
  work.scope = NavigationScope{kind, 10};
  work.turn_limit = 20;
  work.history_flag = true;
  work.has_executor = true;
  return work;
}

// The flag has to agree with the work: true for a planned work, false for a scoped one. A mismatch
// is refused as a phase fault before the address counts, so most rows pass the matching value.
NavigationRequest navigate(std::optional<std::string> address, bool no_scope) {
  return NavigationRequest{no_scope, std::nullopt, NavigationToolBody{BrowserOperationKind::Navigate, address}};
}

const std::vector<std::string> kThreePlanned{"https://a.example/1", "https://a.example/2", "https://a.example/3"};

// The expected key is a literal because comparing two calls of the function would still pass after
// a change to the hash, while keys stored earlier would stop matching.
TEST(NavigationMarkKey, StaysTheSameAcrossRuns) {
  // A key kept from an earlier run must still match the same address.
  EXPECT_EQ(navigation_mark_key("https://example.com/next"), 0x4eec077f1809b295ULL);
}

// Two families of refusal are told apart here. A work that is not ready for this kind of request
// gives the TaskPhase fault with its detail; a request that breaks a rule of its mode gives
// Contract, and there the fault site shows which check refused.
TEST(NavigationAdmission, RefusesByModeScopeAndPlan) {
  SiteRules rules;
  ScriptedLedger ledger(100);
  const auto same_site = scoped_work(kScopeKindSameSite);
  const auto public_web = scoped_work(kScopeKindAnyPublicWeb);
  auto no_executor = same_site;
  no_executor.has_executor = false;
  auto no_history = same_site;
  no_history.history_flag = false;
  const NavigationRequest back{false, std::nullopt, NavigationToolBody{BrowserOperationKind::Back, std::nullopt}};
  const NavigationRequest reload{false, std::nullopt, NavigationToolBody{BrowserOperationKind::Reload, std::nullopt}};
  const NavigationRequest discovered{false, DiscoveredNavigation{"https://shop.example/item"}, std::nullopt};
  // Each of the two bodies would be admitted alone on the same-site work, so the refusal can only
  // come from their appearing together.
  const NavigationRequest both{false, DiscoveredNavigation{"https://shop.example/item"},
                               NavigationToolBody{BrowserOperationKind::Navigate, "https://shop.example/item"}};
  // The detail is part of the comparison: a TaskPhase fault that names another phase or another
  // operation would fail the row.
  const auto phase = ControllerFaultKind::with(
      FaultKind::TaskPhase, TaskPhaseDetail{WorkTaskPhase::ReadyForNavigation, BrowserOperationKind::Navigate});
  const struct {
    const char* name;
    NavigationRequest request;
    NavigationWork work;
    std::optional<ControllerFaultKind> fault;  // none: Contract at a site of this module
  } cases[] = {
      {"planned list spent", navigate(kThreePlanned[2], true), planned_work(kThreePlanned, 3), phase},
      {"no-scope flag on a scoped work", navigate("https://shop.example/x", true), same_site, phase},
      {"scope flag on a planned work", navigate(kThreePlanned[0], false), planned_work(kThreePlanned, 0), phase},
      {"a target other than Navigate or Back", reload, same_site, std::nullopt},
      {"Back without an executor", back, no_executor, std::nullopt},
      {"Back without the history flag", back, no_history, std::nullopt},
      {"Back in a planned work", NavigationRequest{true, std::nullopt, back.tool}, planned_work(kThreePlanned, 0),
       std::nullopt},
      {"discovered body in a public-web scope", discovered, public_web, std::nullopt},
      {"discovered body off the site", NavigationRequest{false, DiscoveredNavigation{"https://other.example/"}, {}},
       same_site, std::nullopt},
      {"one byte off the next planned address", navigate("https://a.example/3", true), planned_work(kThreePlanned, 1),
       std::nullopt},
      {"planned Navigate without an address", navigate(std::nullopt, true), planned_work(kThreePlanned, 1),
       std::nullopt},
      {"scoped Navigate without an address", navigate(std::nullopt, false), same_site, std::nullopt},
      {"scoped Navigate the scope refuses", navigate("https://other.example/", false), same_site, std::nullopt},
      {"both bodies", both, same_site, std::nullopt},
  };
  // Gathers the distinct sites of the Contract rows. A set is used because rows refused by the
  // same check report the same line and must count once.
  std::set<std::string> sites;
  for (const auto& c : cases) {
    // Overwrites the last recorded site before each case. Without this, a refusal that records no
    // site would leave the previous row's text in place and still pass the prefix check below.
    record_fault_site(FaultSite("test/none", 1));
    const auto admitted = admit_navigation_request(c.request, c.work, rules, ledger);
    ASSERT_FALSE(admitted) << c.name;
    if (c.fault) {
      EXPECT_EQ(admitted.error(), *c.fault) << c.name;
      // Phase rows stop here, so their sites never reach the set and do not disturb the count
      // after the loop.
      continue;
    }
    EXPECT_EQ(admitted.error().kind, FaultKind::Contract) << c.name;
    const std::string site = read_fault_site();
    EXPECT_TRUE(site.starts_with(kNavigationSource)) << c.name << ": " << site;
    sites.insert(site);
  }
  // The three Back refusals share one check, as do the two refused discovered bodies and the two planned addresses
  // that do not match; every other check names its own line.
  EXPECT_EQ(sites.size(), 7u);
}

// Admission has two budgets. Turns used plus navigations left must stay below the turn limit, and
// the ledger must hold enough model calls. The rows fit a call bound of twice the navigations
// left: two left need more than 4 calls, one left needs more than 2.
TEST(NavigationAdmission, BudgetsTurnsAndModelCalls) {
  SiteRules rules;
  // Epoch 1 of three addresses leaves two navigations. With 5 turns used the sum is 7, so limit 7
  // is refused, while limit 8 passes and lets the model-call check decide.
  auto planned = [](std::uint8_t used, std::uint8_t limit) {
    auto work = planned_work(kThreePlanned, 1);
    work.turns_used = used;
    work.turn_limit = limit;
    return work;
  };
  // A scoped work counts as one navigation left, hence the boundary between 2 calls, refused, and
  // 3 calls, admitted.
  auto scoped = scoped_work(kScopeKindSameSite);
  const struct {
    const char* name;
    NavigationWork work;
    NavigationRequest request;
    std::optional<std::uint64_t> calls;
    std::optional<ControllerFaultKind> fault;
  } cases[] = {
      {"5 + 2 remaining is not below 7", planned(5, 7), navigate(kThreePlanned[1], true), 100,
       browser(BrowserFault::TurnLimit)},
      {"limit 8, 3 calls are not more than 4", planned(5, 8), navigate(kThreePlanned[1], true), 3,
       browser(BrowserFault::TurnLimit)},
      {"limit 8, 5 calls pass", planned(5, 8), navigate(kThreePlanned[1], true), 5, std::nullopt},
      {"scoped work with 2 calls", scoped, navigate("https://shop.example/a", false), 2,
       browser(BrowserFault::TurnLimit)},
      {"scoped work with 3 calls", scoped, navigate("https://shop.example/a", false), 3, std::nullopt},
      {"ledger refusal", scoped, navigate("https://shop.example/a", false), std::nullopt,
       browser(BrowserFault::Authority)},
  };
  for (const auto& c : cases) {
    // A new ledger for each row, since the scripted answer is given at construction.
    ScriptedLedger ledger(c.calls);
    const auto admitted = admit_navigation_request(c.request, c.work, rules, ledger);
    if (c.fault) {
      ASSERT_FALSE(admitted) << c.name;
      EXPECT_EQ(admitted.error(), *c.fault) << c.name;
    } else {
      // ASSERT and not EXPECT, because the lines after it dereference the admitted value, which is
      // undefined when the expected holds an error.
      ASSERT_TRUE(admitted) << c.name << ": " << fault_text(admitted.error());
      EXPECT_EQ(admitted->tool, BrowserOperationKind::Navigate);
      ASSERT_TRUE(admitted->target);
    }
  }
}

TEST(NavigationAdmission, AdmitsEachBodyWithItsToolTargetAndRemainingNavigations) {
  SiteRules rules;
  ScriptedLedger ledger(100);
  const auto same_site = scoped_work(kScopeKindSameSite);
  // The request has no tool body, yet the admission reports Navigate: a discovered address is
  // carried out as an ordinary navigation to it.
  const auto discovered = admit_navigation_request(
      NavigationRequest{false, DiscoveredNavigation{"https://shop.example/item"}, std::nullopt}, same_site, rules,
      ledger);
  ASSERT_TRUE(discovered);
  EXPECT_EQ(discovered->tool, BrowserOperationKind::Navigate);
  EXPECT_EQ(discovered->target, "https://shop.example/item");
  // One navigation is left for a scoped work, although its scope was built with the number 10.
  EXPECT_EQ(discovered->remaining_navigations, 1u);

  const auto back = admit_navigation_request(
      NavigationRequest{false, std::nullopt, NavigationToolBody{BrowserOperationKind::Back, std::nullopt}}, same_site,
      rules, ledger);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tool, BrowserOperationKind::Back);
  // Back has no address of its own, so later code must not read the target without testing it.
  EXPECT_FALSE(back->target);

  const auto planned =
      admit_navigation_request(navigate(kThreePlanned[0], true), planned_work(kThreePlanned, 0), rules, ledger);
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->target, kThreePlanned[0]);
  // At epoch 0 the count includes the navigation being admitted: all three addresses are still
  // open, so the value is 3 and not 2.
  EXPECT_EQ(planned->remaining_navigations, 3u);
}

// Two readings of the same raw byte. read_dispatch_answer gives the code handed to the policy,
// with 13 and 255 folded to 0; refused_dispatch_fault gives the fault the step ends with. Both
// take the raw value, so the folded codes also get the fault that belongs to 0.
TEST(NavigationDispatch, ReadsAnswersAndTheirFaults) {
  const struct {
    std::uint8_t raw;
    std::uint8_t kept;
    ControllerFaultKind fault;
  } cases[] = {
      {0, 0, native(NativeFault::Unsupported)},
      {6, 6, native(NativeFault::NativeRefused)},
      {10, 10, native(NativeFault::Shutdown)},
      // 12 stays 12 for the policy's settlement; no NativeFault has that value.
      {12, 12, native(NativeFault::NativeRefused)},
      {13, 0, native(NativeFault::Unsupported)},
      {255, 0, native(NativeFault::Unsupported)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_dispatch_answer(c.raw), c.kept) << int{c.raw};
    EXPECT_EQ(refused_dispatch_fault(c.raw), c.fault) << int{c.raw};
  }
  // The accepted code must survive the reading unchanged, or an accepted send would be taken for a
  // refused one.
  EXPECT_EQ(read_dispatch_answer(kDispatchAccepted), kDispatchAccepted);
}

// The three counters refuse instead of wrapping or saturating, and the tests check that a refused
// sequence or epoch keeps its value, so a caller may report the fault without restoring anything.
TEST(NavigationCounters, SequenceEpochAndCheckpointCount) {
  std::uint64_t sequence = kNavigationSequenceStart;
  EXPECT_TRUE(raise_navigation_sequence(sequence));
  EXPECT_EQ(sequence, 2u);
  // Zero means that the sequence was never started, so raising it is a Contract fault and does not
  // produce 1.
  std::uint64_t never_started = 0;
  EXPECT_EQ(raise_navigation_sequence(never_started).error().kind, FaultKind::Contract);
  std::uint64_t full = ~std::uint64_t{0};
  EXPECT_EQ(raise_navigation_sequence(full).error().kind, FaultKind::Contract);
  EXPECT_EQ(full, ~std::uint64_t{0});

  // The second argument is the epoch the caller believes to be current. With 4 stored, 3 is
  // refused and 4 is accepted, which moves the epoch to 5; adopting the same navigation twice with
  // the same number would therefore fail.
  std::uint64_t epoch = 4;
  EXPECT_EQ(adopt_navigation_epoch(epoch, 3).error().kind, FaultKind::Contract);
  EXPECT_EQ(epoch, 4u);
  EXPECT_TRUE(adopt_navigation_epoch(epoch, 4));
  EXPECT_EQ(epoch, 5u);

  // The flag true counts down, false counts up. Down at 0 is refused, then up, up and down lead
  // through 1 and 2 back to 1.
  std::uint64_t count = 0;
  EXPECT_EQ(move_checkpoint_count(count, true).error().kind, FaultKind::Contract);
  EXPECT_TRUE(move_checkpoint_count(count, false));
  EXPECT_TRUE(move_checkpoint_count(count, false));
  EXPECT_TRUE(move_checkpoint_count(count, true));
  EXPECT_EQ(count, 1u);
  // Counting up at the largest value is refused, since wrapping to 0 would make open checkpoints
  // look closed.
  std::uint64_t top = ~std::uint64_t{0};
  EXPECT_EQ(move_checkpoint_count(top, false).error().kind, FaultKind::Contract);
}

// Counts how often the account check is asked, which shows whether a comparison settled the matter
// itself. Its refusal is Stale, unlike the ContextChanged that the comparison raises on its own,
// so the source of a fault can be read from its value.
class CountingAccounts final : public PageAccountCheck {
 public:
  ControllerResult<void> check_page_account() override {
    ++checks;
    if (refuse) return std::unexpected(stale);
    return {};
  }
  int checks = 0;
  bool refuse = false;
  ControllerFaultKind stale =
      ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Account, AccountFault::Stale));
};

// The identity comparison has three outcomes: accepted at once, handed to the account check, or
// refused at once. The checks column matters as much as the fault, because an accepted identity
// with a needless or a missing check would otherwise look right.
TEST(NavigationIdentity, OnlyADocumentChangeGoesToTheAccountCheck) {
  PageIdentity current;
  current.frame_first[0] = 1;
  current.navigation_id = 7;
  current.kind = 2;
  current.generations = {1, 2, 3, 4};
  current.committed_generation = 5;
  current.document[0] = 9;
  const auto changed =
      ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Account, AccountFault::ContextChanged));
  // Takes the current identity by copy and applies one change to it, so each row differs from the
  // baseline only in what its lambda touches.
  auto with = [&](auto change) {
    PageIdentity committed = current;
    change(committed);
    return committed;
  };
  // The committed generation is compared by order, not equality: from 5, a move to 6 passes and a
  // move to 4 is refused. The last row changes the frame along with the document and expects no
  // account check, so a document change does not excuse another difference.
  const struct {
    const char* name;
    PageIdentity committed;
    std::optional<ControllerFaultKind> fault;
    int checks;
  } cases[] = {
      {"same document", current, std::nullopt, 0},
      {"newer committed generation", with([](PageIdentity& p) { p.committed_generation = 6; }), std::nullopt, 0},
      {"document identifier alone", with([](PageIdentity& p) { p.document[0] = 10; }), std::nullopt, 1},
      {"older committed generation", with([](PageIdentity& p) { p.committed_generation = 4; }), changed, 0},
      {"another frame", with([](PageIdentity& p) { p.frame_second[3] = 1; }), changed, 0},
      {"another navigation", with([](PageIdentity& p) { p.navigation_id = 8; }), changed, 0},
      {"another kind", with([](PageIdentity& p) { p.kind = 3; }), changed, 0},
      {"another generation", with([](PageIdentity& p) { p.generations[2] = 9; }), changed, 0},
      {"frame and document", with([](PageIdentity& p) { p.frame_first[0] = 2, p.document[0] = 10; }), changed, 0},
  };
  for (const auto& c : cases) {
    CountingAccounts accounts;
    const auto compared = compare_page_identity(current, c.committed, accounts);
    EXPECT_EQ(compared.has_value(), !c.fault) << c.name;
    // The error is read only when there is one; if the line above already failed, this guard keeps
    // the loop running through the remaining rows.
    if (c.fault && !compared) EXPECT_EQ(compared.error(), *c.fault) << c.name;
    EXPECT_EQ(accounts.checks, c.checks) << c.name;
  }
  // A refusal of the account check is passed on unchanged and is not turned into ContextChanged.
  CountingAccounts refusing;
  refusing.refuse = true;
  EXPECT_EQ(compare_page_identity(current, with([](PageIdentity& p) { p.document[0] = 10; }), refusing).error(),
            refusing.stale);
}

// An event counts as the awaited commit only if it is a commit and its identity agrees with the
// expected one. Every other event is kept in the buffer, and the step ends so that its owner can
// deal with it.
TEST(NavigationCommit, KeepsEveryOtherEventAndStopsAtTheBuffersLimit) {
  ExpectedCommit expected{1, 2, 3, {}, {}};
  expected.frame_first[0] = 4;
  PageEvent commit{true, expected, kDispatchAccepted};
  EXPECT_TRUE(is_expected_commit(commit, expected));
  // Each of the three events departs from the expected commit in a single field, so each
  // EXPECT_FALSE below tests one condition.
  PageEvent other_frame = commit;
  other_frame.identity.frame_first[0] = 5;
  PageEvent not_commit = commit;
  not_commit.commit = false;
  PageEvent other_generation = commit;
  other_generation.identity.context_generation = 9;
  for (const auto& event : {other_frame, not_commit, other_generation})
    EXPECT_FALSE(is_expected_commit(event, expected));

  PageEventBuffer buffer;
  for (std::size_t i = 0; i < PageEventBuffer::kLimit; ++i) {
    // Storing the event succeeds and the function still returns a fault, Mailbox: it is the reason
    // for ending the step, not a sign that the event was lost.
    ASSERT_EQ(keep_event_and_end(buffer, not_commit), kind_of(FaultKind::Mailbox));
  }
  // With the buffer full, the fault changes to Backpressure and the event is not stored, as the
  // size below shows.
  EXPECT_EQ(keep_event_and_end(buffer, not_commit), kind_of(FaultKind::Backpressure));
  EXPECT_EQ(buffer.events().size(), 192u);
}

// A page whose observations are scripted, on a manual clock that the pauses move.
class ScriptedSettlePage final : public SettlePort {
 public:
  // The clock stands still during a look and moves only in a pause, so the length of the pauses
  // alone decides when a bound is reached.
  std::uint64_t now_ms() override { return now; }
  std::optional<std::uint64_t> deadline_ms() override { return deadline; }
  // Numbers the observations from 1 through their id, so a test can tell which look was returned.
  // From settle_at_look onwards all three flags are cleared; with 3, the first two looks show the
  // template and the third a settled page.
  ControllerResult<SettleObservation> timed_observation() override {
    looks.push_back(now);
    SettleObservation look = template_look;
    look.id = looks.size();
    if (settle_at_look && looks.size() >= *settle_at_look) look.loading = look.incomplete = look.blank = false;
    return look;
  }
  bool has_executor() override { return executor; }
  bool executor_alive() override { return alive; }
  // The pause number counts from 1. With message_in_pause at 2, the first pause runs to its end
  // and is recorded; the second stops one millisecond early with an event and is not added to
  // pauses.
  ControllerResult<std::optional<PageEvent>> sleep_watching_mailbox(std::uint64_t wake_ms) override {
    if (message_in_pause && pauses.size() + 1 == *message_in_pause) {
      now = wake_ms - 1;
      return std::optional<PageEvent>(PageEvent{});
    }
    pauses.push_back(wake_ms - now);
    now = wake_ms;
    return std::optional<PageEvent>{};
  }
  ControllerResult<void> check_binding_and_context() override { return {}; }
  // The chain of observations breaks at the look with the chosen id, whatever the look before it
  // was; the default is an unbroken chain.
  bool continues(const SettleObservation&, const SettleObservation& next) override {
    return !broken_at_look || next.id != *broken_at_look;
  }

  // Starts above zero so that a deadline in a test has to be an absolute time: 1'000 + 1'000 means
  // one second after the start.
  std::uint64_t now = 1'000;
  std::optional<std::uint64_t> deadline;
  SettleObservation template_look;
  std::optional<std::size_t> settle_at_look;
  std::optional<std::size_t> message_in_pause;
  std::optional<std::size_t> broken_at_look;
  bool executor = false;
  bool alive = true;
  std::vector<std::uint64_t> looks;
  std::vector<std::uint64_t> pauses;
};

// A look is followed by a pause only if the pause ends within the bound. The pauses end 0.25,
// 0.75, 1.75, 3.25, 5.25 and 7.25 s after the first look, so a 4 s bound gives five looks and an 8
// s bound seven. A deadline one second ahead admits two pauses and gives three looks. Reaching a
// bound is no fault: the last look is the result, settled or not.
TEST(ObserveUntilSettled, BoundsItsLooksByTheSettleBounds) {
  const struct {
    const char* name;
    bool same_site;
    SettleObservation look;
    std::optional<std::size_t> settle_at_look;
    std::optional<std::uint64_t> deadline;
    bool executor_alive;
    std::size_t looks;
  } cases[] = {
      // The fifth pause would end 5.25 s after the first look, past 4 s.
      {"incomplete page, not same-site", false, {0, false, true, false}, std::nullopt, std::nullopt, true, 5},
      // Loading counts only in a same-site work.
      {"loading page, not same-site", false, {0, true, false, false}, std::nullopt, std::nullopt, true, 1},
      // Six pauses of 7.25 s in all fit the 8 s bound of a loading same-site page.
      {"loading same-site page", true, {0, true, false, false}, std::nullopt, std::nullopt, true, 7},
      {"blank same-site page", true, {0, false, false, true}, std::nullopt, std::nullopt, true, 5},
      {"settled first look", true, {0, false, false, false}, std::nullopt, std::nullopt, true, 1},
      {"settles at the third look", false, {0, false, true, false}, 3, std::nullopt, true, 3},
      {"the work's deadline bounds it", true, {0, true, false, false}, std::nullopt, 1'000 + 1'000, true, 3},
      {"a dead executor", false, {0, false, true, false}, std::nullopt, std::nullopt, false, 1},
  };
  for (const auto& c : cases) {
    ScriptedSettlePage page;
    page.template_look = c.look;
    page.settle_at_look = c.settle_at_look;
    page.deadline = c.deadline;
    // Every row has an executor, so the alive flag is what separates the last row from the others.
    // A dead executor ends the waiting after the first look but still returns that look.
    page.executor = true;
    page.alive = c.executor_alive;
    PageEventBuffer events;
    const auto settled = observe_until_settled(page, c.same_site, events);
    ASSERT_TRUE(settled) << c.name;
    EXPECT_EQ(page.looks.size(), c.looks) << c.name;
    EXPECT_EQ(settled->id, c.looks) << c.name << ": the last look is the result";
    EXPECT_TRUE(events.events().empty());
  }
  ScriptedSettlePage loading;
  loading.template_look.loading = true;
  PageEventBuffer events;
  ASSERT_TRUE(observe_until_settled(loading, true, events));
  // Pauses grow to 2000 ms and then stay there. They sum to 7250 ms; a seventh would end at 9250
  // ms, past the 8 s bound.
  EXPECT_EQ(loading.pauses, (std::vector<std::uint64_t>{250, 500, 1000, 1500, 2000, 2000}));
}

// Unlike a bound that runs out, a mailbox event or a broken context ends the observation with a
// fault and no look is returned.
TEST(ObserveUntilSettled, EndsWithMailboxOrContext) {
  ScriptedSettlePage messaged;
  messaged.template_look.incomplete = true;
  messaged.message_in_pause = 2;
  PageEventBuffer events;
  EXPECT_EQ(observe_until_settled(messaged, false, events).error(), kind_of(FaultKind::Mailbox));
  // The event taken out of the mailbox during the pause must end up in the caller's buffer;
  // otherwise it would be gone for good.
  EXPECT_EQ(events.events().size(), 1u);
  // One look at the start and one after the first pause. The message arrives in the second pause,
  // so a third look never happens.
  EXPECT_EQ(messaged.looks.size(), 2u);

  ScriptedSettlePage broken;
  broken.template_look.incomplete = true;
  broken.broken_at_look = 3;
  PageEventBuffer none;
  EXPECT_EQ(observe_until_settled(broken, false, none).error(), kind_of(FaultKind::Context));
  // The break is noticed by comparing a new look with the one before it, so the third look has
  // been taken when the fault is raised.
  EXPECT_EQ(broken.looks.size(), 3u);
}

// Sharing the root is necessary but not sufficient: the address of the page itself, an address
// with a fragment and an overlong one all lie on the site and are still refused. Scheme and port
// belong to the root, so http and port 8443 on the same host count as another site.
TEST(SameSiteRoot, RefusesThePageItselfFragmentsAndOtherSites) {
  SiteRules rules;
  const std::string page = "https://shop.example/cart";
  const struct {
    std::string address;
    bool admitted;
  } cases[] = {
      {"https://shop.example/item?id=3", true},
      {"https://shop.example/", true},
      {page, false},
      {"https://shop.example/item#reviews", false},
      {"https://other.example/item", false},
      {"http://shop.example/item", false},
      {"https://shop.example:8443/item", false},
      {"https://shop.example/" + std::string(8'192, 'a'), false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    const auto checked = check_same_site_root(c.address, page, rules);
    EXPECT_EQ(checked.has_value(), c.admitted) << c.address;
    if (!checked) EXPECT_EQ(checked.error().kind, FaultKind::Contract);
  }
}

// The scope is tested first, the link class after it. An address the scope refuses gives 1 in a
// same-site scope and 6 in a public-web one, and a missing scope also gives 6. The numbers are
// compared as literals, so renumbering the classes breaks this test.
TEST(ClassifyAddress, ByScopeSchemeAndLinkClass) {
  SiteRules rules;
  const std::string here = "https://shop.example/item";
  SnapshotNode link = page_node(SnapshotRole::link, "Item");
  // The link's destination equals the classified address, which is what makes the address count as
  // present on the page with_link.
  link.destination = here;
  const auto with_link = page_of({link});
  const auto without_link = page_of({page_node(SnapshotRole::paragraph, "Text")});
  const NavigationScope same_site{kScopeKindSameSite, 5};
  const NavigationScope public_web{kScopeKindAnyPublicWeb, 5};
  EXPECT_EQ(classify_address_for_scope(std::nullopt, here, with_link, rules), 6);
  EXPECT_EQ(classify_address_for_scope(same_site, "https://other.example/", with_link, rules), 1);
  EXPECT_EQ(classify_address_for_scope(public_web, "http://other.example/", with_link, rules), 6);
  EXPECT_EQ(classify_address_for_scope(same_site, "http://shop.example/item", with_link, rules), 1);
  // In a public-web scope, an address that no link of the page leads to gives 0 before any link
  // class is used.
  EXPECT_EQ(classify_address_for_scope(public_web, here, without_link, rules), 0);
  // Indexed by link class: class 0 becomes 5, class 4 becomes 6, and classes 1 to 3 become 2 to 4.
  const std::uint8_t mapped[] = {5, 2, 3, 4, 6};
  for (std::uint8_t link_class = 0; link_class < 5; ++link_class) {
    rules.link_class = link_class;
    EXPECT_EQ(classify_address_for_scope(public_web, here, with_link, rules), mapped[link_class]);
    // Uses the page without a link on purpose: a same-site scope goes by the link class even if
    // the address does not appear on the page.
    EXPECT_EQ(classify_address_for_scope(same_site, here, without_link, rules), mapped[link_class]);
  }
}

// Repeats are counted by a node's role and name, because the same control may carry another
// reference in a later snapshot. The references 4 and 9 are two buttons with equal role and name,
// so acting on both counts as a repeat.
TEST(TargetBookkeeping, RepeatsFollowRoleAndNameNotReference) {
  auto snapshot =
      page_of({page_node(SnapshotRole::button, "Add to cart", 4), page_node(SnapshotRole::button, "Add to cart", 9),
               page_node(SnapshotRole::button, "Remove", 11), page_node(SnapshotRole::link, "Add to cart", 12),
               page_node(SnapshotRole::button, std::nullopt, 13)});
  std::vector<TargetRepeat> repeats;
  std::vector<std::uint64_t> node_set;
  // Runs one action through the shared repeats and node_set, so each call depends on those before
  // it; changing their order changes which one is the repeat.
  auto act = [&](std::uint16_t ref, std::uint16_t operation) {
    ActionCandidate candidate{{}, ref, 0, operation, false};
    EXPECT_TRUE(count_target_repeats(repeats, node_set, candidate, snapshot));
    return candidate.repeated;
  };
  EXPECT_FALSE(act(4, 19));
  EXPECT_TRUE(act(9, 20)) << "same role and name under another reference";
  EXPECT_FALSE(act(11, 21));
  EXPECT_FALSE(act(12, 19)) << "another role";
  EXPECT_FALSE(act(13, 22)) << "a node without a name";
  EXPECT_FALSE(act(4, 18)) << "an operation outside 19 to 22 is not counted";
  EXPECT_FALSE(act(99, 19)) << "an unresolved reference is not counted";
  // One entry each for the button "Add to cart", "Remove", the link and the nameless button. The
  // second button joined the first entry, and operation 18 and reference 99 added nothing.
  EXPECT_EQ(repeats.size(), 4u);
  // Only the "Remove" button was acted on with operation 21, and only its fingerprint is in the
  // set; operations 19, 20 and 22 left the set alone.
  EXPECT_EQ(node_set, std::vector<std::uint64_t>{node_fingerprint(snapshot.frames[0].nodes[2])});
  // An empty name and no name must give different fingerprints, or two different controls would
  // share one repeat count.
  EXPECT_NE(node_fingerprint(page_node(SnapshotRole::button, "")),
            node_fingerprint(page_node(SnapshotRole::button, std::nullopt)));
  // Adds 300 uses to the 2 already counted. The counter stays at 255 and does not wrap, so a
  // target used very often cannot look new again.
  for (int i = 0; i < 300; ++i) act(4, 19);
  EXPECT_EQ(repeats[0].uses, 255);

  // The second bookkeeping works without a snapshot and compares the candidates themselves. An
  // equal candidate is marked as repeated and adds no entry, so one entry remains. A candidate of
  // kind none succeeds but is neither stored nor marked.
  std::vector<ActionTargetEntry> targets;
  ActionCandidate first{{}, 4, 0, 19, false};
  ASSERT_TRUE(note_action_target(targets, first));
  ActionCandidate again = first;
  ASSERT_TRUE(note_action_target(targets, again));
  ActionCandidate none{{}, 4, kCandidateKindNone, 19, false};
  ASSERT_TRUE(note_action_target(targets, none));
  EXPECT_FALSE(first.repeated);
  EXPECT_TRUE(again.repeated);
  EXPECT_FALSE(none.repeated);
  EXPECT_EQ(targets.size(), 1u);
}

// Both frames hold a node with reference 4, so the reference alone is ambiguous. The frame
// identity of the candidate decides: 7 finds the link in the second frame, while 8 belongs to no
// frame and finds nothing, without falling back to the first one.
TEST(TargetBookkeeping, ResolvesOnlyInTheCandidatesFrame) {
  SemanticSnapshot snapshot = page_of({page_node(SnapshotRole::button, "Go", 4)});
  snapshot.frames.push_back(SnapshotFrame{{page_node(SnapshotRole::link, "Other", 4)}, {}});
  snapshot.frames[1].identity[0] = 7;
  ActionCandidate in_second{{}, 4, 0, 19, false};
  in_second.identity[0] = 7;
  EXPECT_EQ(resolve_ref_in_snapshot(in_second, snapshot), node_fingerprint(snapshot.frames[1].nodes[0]));
  in_second.identity[0] = 8;
  EXPECT_FALSE(resolve_ref_in_snapshot(in_second, snapshot));
  // Reference 0 never resolves, and a candidate of kind none does not resolve even where its
  // reference exists.
  EXPECT_FALSE(resolve_ref_in_snapshot(ActionCandidate{{}, 0, 0, 19, false}, snapshot));
  EXPECT_FALSE(resolve_ref_in_snapshot(ActionCandidate{{}, 4, kCandidateKindNone, 19, false}, snapshot));
}

// The first field is the kind, counted from 0, so 4 is the fifth. The second field decides how
// much the snapshot must show: 0 matches even an empty one, 1 and 2 need a node with the given
// reference, and 2 also needs that node not to be disabled. The value 3 and the kind 3 match
// nothing here.
TEST(PendingChoice, MatchesOnlyTheFifthKind) {
  auto document = page_node(SnapshotRole::document, "Page", 3);
  auto disabled = document;
  disabled.states = kSnapshotStateDisabled;
  const auto live = page_of({document});
  const auto off = page_of({disabled});
  EXPECT_TRUE(pending_choice_matches({4, 0, 0}, SemanticSnapshot{}));
  EXPECT_TRUE(pending_choice_matches({4, 1, 3}, live));
  EXPECT_TRUE(pending_choice_matches({4, 2, 3}, live));
  EXPECT_FALSE(pending_choice_matches({4, 2, 3}, off));
  EXPECT_FALSE(pending_choice_matches({4, 1, 5}, live));
  EXPECT_FALSE(pending_choice_matches({4, 3, 3}, live));
  EXPECT_FALSE(pending_choice_matches({3, 0, 3}, live));
}

// The step's neighbours, each answering as scripted and logging its call, so that a test shows the order.
class ScriptedNavigationPort final : public NavigationStepPort, public CheckpointPort, public PageAccountCheck {
 public:
  std::uint64_t now_ms() override { return now; }
  std::optional<std::uint64_t> deadline_ms() override { return deadline; }
  ControllerResult<void> check_page_binding() override { return step("binding"); }
  ControllerResult<void> commit_step() override { return step("commit_step"); }
  // Keeps the reason as well as the call, since the log holds names only.
  ControllerResult<void> journal_navigation(BrowserOperationKind reason) override {
    journalled.push_back(reason);
    return step("journal");
  }
  ControllerResult<void> check_context() override { return step("context"); }
  ControllerResult<void> prepare_send() override { return step("prepare"); }
  ControllerResult<void> read_retained_captures() override { return step("read"); }
  std::expected<AdmittedDecision, PolicyFault> policy_admit(const AdmittedNavigation&, bool) override {
    log.push_back("policy");
    if (policy_refusal) return std::unexpected(*policy_refusal);
    return AdmittedDecision{7};
  }
  bool build_navigation_record() override {
    log.push_back("record");
    return record_built;
  }
  std::optional<PolicyFault> release_decision(const AdmittedDecision&) override {
    log.push_back("release");
    return release_refusal;
  }
  SendAdmission admit_send() override {
    log.push_back("admit_send");
    return send_admission;
  }
  // On success hands out the same expected commit that wait_commit answers with by default, so an
  // unscripted run sees its own commit arrive.
  std::expected<ExpectedCommit, PolicyFault> bind_decision(const AdmittedDecision&) override {
    log.push_back("bind");
    if (bind_refusal) return std::unexpected(*bind_refusal);
    return expected;
  }
  void cancel_prepared_send() override { log.push_back("cancel"); }
  std::uint8_t send(BrowserOperationKind) override {
    log.push_back("send");
    return answer;
  }
  ControllerResult<void> record_navigation_progress() override { return step("progress"); }
  ControllerResult<void> check_supervisor() override { return step("supervisor"); }
  std::optional<PolicyFault> settle_refused_send(const ExpectedCommit&, std::uint8_t code) override {
    log.push_back("settle_refused");
    settled_code = code;
    return settle_refusal;
  }
  // Records the time limit it was given, which is the only trace of how the step derived it, and
  // returns at once without moving the clock.
  ControllerResult<PageEvent> wait_commit(std::uint64_t until_ms) override {
    log.push_back("wait");
    wait_until = until_ms;
    if (wait_fault) return std::unexpected(*wait_fault);
    return event ? *event : PageEvent{true, expected, kDispatchAccepted};
  }
  std::optional<PolicyFault> confirm_commit(const PageEvent&) override {
    log.push_back("confirm");
    return confirm_refusal;
  }
  ControllerResult<void> accept_document() override { return step("accept_document"); }
  PageIdentity committed_identity() override { return committed; }
  std::optional<ReadFault> retained_read_refusal() override { return read_refusal; }
  std::string address_after_commit() override { return address_after; }
  bool record_repetition_mark(std::uint8_t kind, std::uint64_t key) override {
    marks.emplace_back(kind, key);
    return mark_accepted;
  }
  // The observed identity falls back to the committed one, so the page counts as unchanged while
  // settling unless a test sets observed.
  ControllerResult<Settled> settle_page() override {
    log.push_back("settle_page");
    return Settled{observed.value_or(committed), finished};
  }
  std::uint16_t locate_consent_control() override { return consent; }
  ControllerResult<void> click_and_observe(std::uint16_t) override { return step("consent_click"); }
  ControllerResult<void> record_step() override { return step("record_step"); }
  // Plays both outcomes of the race without threads. If an event is scripted, the checkpoint work
  // is never started and a cancellation is counted; otherwise the work runs to its end inside this
  // call and its result is passed on.
  CheckpointRaceEnd race_checkpoint(const std::function<ControllerResult<void>()>& run) override {
    log.push_back("race");
    if (event_first) {
      ++cancellations;
      return CheckpointRaceEnd{*event_first, {}};
    }
    return CheckpointRaceEnd{std::nullopt, run()};
  }
  ControllerResult<void> stored_page_fault() override { return step("live"); }
  ControllerResult<void> admit_model_call() override { return step("admit_call"); }
  std::uint8_t frame_navigation() override { return framing; }
  ControllerResult<void> render_and_encode() override { return step("render"); }
  ControllerResult<void> build_checkpoint_message() override { return step("message"); }
  ControllerResult<void> run_browsing_turn() override { return step("turn"); }
  ControllerResult<void> check_page_account() override { return step("account"); }

  // Logs before looking up the fault, so a refused call also appears in the log. The name is both
  // the log entry and the key into faults; a misspelt key would simply never match and the call
  // would succeed.
  ControllerResult<void> step(std::string name) {
    log.push_back(name);
    if (const auto it = faults.find(name); it != faults.end()) return std::unexpected(it->second);
    return {};
  }
  bool logged(std::string_view name) const { return std::ranges::find(log, name) != log.end(); }

  // The clock never advances in this port, so the limits passed to wait_commit can be compared
  // exactly.
  std::uint64_t now = 10'000;
  std::optional<std::uint64_t> deadline;
  std::map<std::string, ControllerFaultKind> faults;
  std::optional<PolicyFault> policy_refusal, release_refusal, bind_refusal, settle_refusal, confirm_refusal;
  bool record_built = true;
  SendAdmission send_admission = SendAdmission::Admitted;
  ExpectedCommit expected{3, 4, 5, {}, {}};
  std::uint8_t answer = kDispatchAccepted;
  std::optional<PageEvent> event;
  std::optional<ControllerFaultKind> wait_fault;
  // Navigation 4 agrees with the identity the fixture gives the page. With different numbers, the
  // identity comparison would refuse every step as a changed context.
  PageIdentity committed = [] {
    PageIdentity identity;
    identity.navigation_id = 4;
    return identity;
  }();
  std::optional<PageIdentity> observed;
  std::string address_after = "https://shop.example/next";
  bool mark_accepted = true;
  std::optional<ReadFault> read_refusal;
  bool finished = false;
  std::uint16_t consent = 0;
  std::optional<PageEvent> event_first;
  std::uint8_t framing = kFramingAccepted;

  std::vector<std::string> log;
  std::vector<BrowserOperationKind> journalled;
  std::optional<std::uint8_t> settled_code;
  std::optional<std::uint64_t> wait_until;
  std::vector<std::pair<std::uint8_t, std::uint64_t>> marks;
  int cancellations = 0;
};

// A same-site work with an executor, one navigation to the next page of its site.
struct NavigationStepFixture {
  // Sets up the smallest state in which a step succeeds. The page starts at /cart and the port
  // reports /next after the commit, so the address changes and a repetition mark is due.
  NavigationStepFixture() {
    work.mode = scoped_work(kScopeKindSameSite);
    work.page_wait = true;
    page.address = "https://shop.example/cart";
    page.current.navigation_id = 4;
    page.checkpoint_state = true;
  }
  // The port serves as step port, checkpoint port and account check, which puts the calls of all
  // three into one log. Work, page and port keep their state between runs, while the ledger is new
  // each time.
  ControllerResult<void> run() {
    ScriptedLedger ledger(100);
    return run_navigation_step(request, work, page, port, port, rules, ledger, port);
  }
  SiteRules rules;
  NavigationStepWork work;
  NavigationPageState page;
  ScriptedNavigationPort port;
  NavigationRequest request = navigate("https://shop.example/next", false);
};

TEST(NavigationStep, AcceptedNavigationIsAdoptedSettledAndCheckpointed) {
  NavigationStepFixture f;
  f.port.deadline = 10'000 + 200'000;
  ASSERT_TRUE(f.run()) << fault_text(f.run().error());
}

// Follows a send from the policy's decision to the reading of its answer, with a failure at each
// stage. What was already obtained must be given back: a decision is released before it is bound,
// a prepared send is cancelled if binding fails, and a refused send is settled with the policy.
TEST(NavigationStep, SendFaults) {
  const auto navigation = [](PolicyFault fault) {
    return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Navigation, fault));
  };
  // Stands for a fault of the progress recording. It takes precedence over the native fault of a
  // refused send, yet that send is still settled with the policy; after an accepted send there is
  // nothing to settle.
  const auto accounting = kind_of(FaultKind::Accounting);
  const struct {
    const char* name;
    std::function<void(ScriptedNavigationPort&)> script;
    ControllerFaultKind fault;
    std::vector<std::string> in_order;  // calls that must appear in this order
    std::vector<std::string> absent;
  } cases[] = {
      {"policy refusal",
       [](auto& p) { p.policy_refusal = PolicyFault::Navigation; },
       navigation(PolicyFault::Navigation),
       {"policy"},
       {"send"}},
      {"no navigation record",
       [](auto& p) { p.record_built = false; },
       browser(BrowserFault::Continuation),
       {"record", "release"},
       {"send"}},
      {"no navigation record, release refused",
       [](auto& p) { p.record_built = false, p.release_refusal = PolicyFault::Budget; },
       kind_of(FaultKind::Contract),
       {"record", "release"},
       {"send"}},
      {"send admission refused",
       [](auto& p) { p.send_admission = SendAdmission::Refused; },
       kind_of(FaultKind::Context),
       {"admit_send", "release"},
       {"send", "bind"}},
      {"send admission refused, release refused",
       [](auto& p) { p.send_admission = SendAdmission::Refused, p.release_refusal = PolicyFault::Sealed; },
       navigation(PolicyFault::Sealed),
       {"admit_send", "release"},
       {"send"}},
      {"bind refused",
       [](auto& p) { p.bind_refusal = PolicyFault::Lease; },
       navigation(PolicyFault::Lease),
       {"bind", "cancel"},
       {"send"}},
      {"no port: 13 read as 0",
       [](auto& p) { p.answer = kDispatchNoPort; },
       native(NativeFault::Unsupported),
       {"send", "progress", "supervisor", "settle_refused"},
       {"wait"}},
      {"answer 8", [](auto& p) { p.answer = 8; }, native(NativeFault::TimedOut), {"send", "settle_refused"}, {"wait"}},
      {"answer 12",
       [](auto& p) { p.answer = kDispatchHeld; },
       native(NativeFault::NativeRefused),
       {"send", "settle_refused"},
       {"wait"}},
      {"refused send whose settlement is refused",
       [](auto& p) { p.answer = 2, p.settle_refusal = PolicyFault::Authority; },
       navigation(PolicyFault::Authority),
       {"settle_refused"},
       {"wait"}},
      {"progress refused after a refused send",
       [&](auto& p) { p.answer = 2, p.faults.emplace("progress", accounting); },
       accounting,
       {"progress", "settle_refused"},
       {"wait"}},
      {"progress refused after an accepted send",
       [&](auto& p) { p.faults.emplace("progress", accounting); },
       accounting,
       {"send", "progress"},
       {"settle_refused", "wait"}},
  };
  for (const auto& c : cases) {
    NavigationStepFixture f;
    c.script(f.port);
    const auto ran = f.run();
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(ran.error(), c.fault) << c.name << ": " << fault_text(ran.error());
    // Each search goes on from the preceding match, so other calls may lie between the listed
    // ones. Once a call is missing, the iterator stays at the end and the later calls of the row
    // fail too.
    auto at = f.port.log.begin();
    for (const auto& call : c.in_order) {
      at = std::find(at, f.port.log.end(), call);
      EXPECT_NE(at, f.port.log.end()) << c.name << ": " << call;
    }
    for (const auto& call : c.absent) EXPECT_FALSE(f.port.logged(call)) << c.name << ": " << call;
  }
  // The settled code needs a run of its own because the table compares only faults and calls. The
  // port answers 13, the policy is told 0; the held answer 12 below reaches the policy unchanged.
  NavigationStepFixture no_port;
  no_port.port.answer = kDispatchNoPort;
  (void)no_port.run();
  EXPECT_EQ(no_port.port.settled_code, 0) << "the policy settles the answer as read";
  EXPECT_TRUE(no_port.page.settled);
  NavigationStepFixture held;
  held.port.answer = kDispatchHeld;
  (void)held.run();
  EXPECT_EQ(held.port.settled_code, kDispatchHeld);
}

// With an executor the wait ends at the earlier of the work's deadline and 90 s from now: no
// deadline gives 100'000, a deadline 30 s ahead gives 40'000.
TEST(NavigationStep, CommitWaitAndConfirmation) {
  NavigationStepFixture capped;
  ASSERT_TRUE(capped.run());
  EXPECT_EQ(capped.port.wait_until, 10'000 + 90'000);
  NavigationStepFixture deadline;
  deadline.port.deadline = 10'000 + 30'000;
  ASSERT_TRUE(deadline.run());
  EXPECT_EQ(deadline.port.wait_until, 10'000 + 30'000);
  // Without an executor the context watch waits for the commit until the deadline alone.
  NavigationStepFixture watched;
  watched.work.mode.has_executor = false;
  watched.request = navigate("https://shop.example/next", false);
  watched.port.deadline = 10'000 + 200'000;
  ASSERT_TRUE(watched.run());
  EXPECT_EQ(watched.port.wait_until, 10'000 + 200'000);
  // The sequence is raised by one for this navigation even though no executor takes part.
  EXPECT_EQ(watched.page.navigation_sequence, kNavigationSequenceStart + 1);

  NavigationStepFixture other;
  // A real commit that differs only in the frame generation. It is not the awaited one, so it is
  // kept, the step ends with Mailbox and the policy is never asked to confirm it.
  PageEvent unrelated{true, other.port.expected, kDispatchAccepted};
  unrelated.identity.frame_generation = 99;
  other.port.event = unrelated;
  EXPECT_EQ(other.run().error(), kind_of(FaultKind::Mailbox));
  EXPECT_EQ(other.page.events.events().size(), 1u);
  EXPECT_FALSE(other.port.logged("confirm"));

  NavigationStepFixture full;
  full.port.event = unrelated;
  // Fills the buffer beforehand, so the unrelated event finds no room and the fault becomes
  // Backpressure where the case above gave Mailbox.
  for (std::size_t i = 0; i < PageEventBuffer::kLimit; ++i) ASSERT_TRUE(full.page.events.push(unrelated));
  EXPECT_EQ(full.run().error(), kind_of(FaultKind::Backpressure));

  NavigationStepFixture unconfirmed;
  unconfirmed.port.confirm_refusal = PolicyFault::AdmissionMismatch;
  EXPECT_EQ(unconfirmed.run().error(), ControllerFaultKind::browser(BrowserFaultKind::with(
                                           BrowserFault::Navigation, PolicyFault::AdmissionMismatch)));
  EXPECT_EQ(unconfirmed.page.events.events().size(), 1u) << "the commit event is kept";

  NavigationStepFixture failed_commit;
  // The identity is the expected one, but the event carries code 9. A matching commit can thus
  // still report a failed navigation, which becomes the native fault for that code.
  failed_commit.port.event = PageEvent{true, failed_commit.port.expected, 9};
  EXPECT_EQ(failed_commit.run().error(), native(NativeFault::Stale));

  NavigationStepFixture timed_out;
  timed_out.port.wait_fault = kind_of(FaultKind::Deadline);
  EXPECT_EQ(timed_out.run().error(), kind_of(FaultKind::Deadline));
}

// Covers what follows a confirmed commit: the epoch goes up, the new address is marked and stored
// in the page, and the identity is compared again after the page has settled.
TEST(NavigationStep, AdoptionRaisesTheEpochMarksTheAddressAndGuardsTheDocument) {
  NavigationStepFixture adopted;
  ASSERT_TRUE(adopted.run());
  EXPECT_EQ(adopted.work.mode.epoch, 1u);
  ASSERT_EQ(adopted.port.marks.size(), 1u);
  EXPECT_EQ(adopted.port.marks[0], std::pair(kNavigationMarkKind, navigation_mark_key("https://shop.example/next")));
  EXPECT_EQ(adopted.page.address, "https://shop.example/next");
  EXPECT_FALSE(adopted.page.navigation) << "a finished navigation empties the record";
  EXPECT_EQ(adopted.port.journalled, std::vector{BrowserOperationKind::Navigate});

  NavigationStepFixture same_address;
  same_address.port.address_after = same_address.page.address;
  ASSERT_TRUE(same_address.run());
  // Arriving at the address the page already had leaves no mark, so a mark is written only for a
  // change of address.
  EXPECT_TRUE(same_address.port.marks.empty());

  NavigationStepFixture unread;
  unread.port.read_refusal = ReadFault::BaselineNotAcknowledged;
  EXPECT_EQ(unread.run().error(), ControllerFaultKind::browser(
                                      BrowserFaultKind::with(BrowserFault::Read, ReadFault::BaselineNotAcknowledged)));
  // The refusal of the retained read comes before the epoch is raised, so a step that fails there
  // leaves the work at its old epoch.
  EXPECT_EQ(unread.work.mode.epoch, 0u);

  NavigationStepFixture refused_mark;
  refused_mark.port.mark_accepted = false;
  EXPECT_EQ(refused_mark.run().error(), native(NativeFault::NativeRefused));

  // Only the document identifier differs after settling. The step still succeeds, at the price of
  // an account check at each of the two comparisons.
  NavigationStepFixture document_only;
  PageIdentity other_document = document_only.port.committed;
  other_document.document[0] = 1;
  document_only.port.observed = other_document;
  ASSERT_TRUE(document_only.run());
  EXPECT_EQ(std::ranges::count(document_only.port.log, "account"), 2) << "adoption and checkpoint";

  // The page settles with committed generation 5, while the port goes on reporting its own older
  // identity. A later comparison would then step back from the newer generation to the older one,
  // which is refused.
  NavigationStepFixture older;
  PageIdentity newer = older.port.committed;
  newer.committed_generation = 5;
  older.port.observed = newer;
  EXPECT_EQ(older.run().error(),
            ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Account, AccountFault::ContextChanged)));

  // A consent control is clicked only if the work waits for the page, its scope is same-site and
  // the work is not finished. Each row after the first takes away one of these conditions.
  const struct {
    const char* name;
    bool page_wait;
    std::uint8_t scope;
    bool finished;
    bool clicked;
  } consent[] = {
      {"same-site, page wait, live", true, kScopeKindSameSite, false, true},
      {"no page wait", false, kScopeKindSameSite, false, false},
      {"public-web scope", true, kScopeKindAnyPublicWeb, false, false},
      {"finished work", true, kScopeKindSameSite, true, false},
  };
  for (const auto& c : consent) {
    NavigationStepFixture f;
    f.work.page_wait = c.page_wait;
    f.work.mode.scope->kind = c.scope;
    f.port.finished = c.finished;
    // Every row offers a control, so a missing click is due to the row's own condition and not to
    // the lack of something to click.
    f.port.consent = 31;
    ASSERT_TRUE(f.run()) << c.name;
    EXPECT_EQ(f.port.logged("consent_click"), c.clicked) << c.name;
    EXPECT_EQ(f.port.logged("race"), !c.finished) << c.name << ": a finished work ends before the checkpoint";
  }
}

// The checkpoint runs in a race against page events. If an event wins, the work is cancelled, the
// event is kept in the page's buffer and the step ends with Mailbox without a browsing turn.
TEST(NavigationStep, CheckpointRace) {
  NavigationStepFixture event_first;
  event_first.port.event_first = PageEvent{};
  EXPECT_EQ(event_first.run().error(), kind_of(FaultKind::Mailbox));
  EXPECT_EQ(event_first.port.cancellations, 1);
  EXPECT_EQ(event_first.page.events.events().size(), 1u);
  EXPECT_FALSE(event_first.port.logged("turn"));

  NavigationStepFixture up;
  ASSERT_TRUE(up.run());
  EXPECT_EQ(up.page.checkpoint_count, 1u);
  EXPECT_TRUE(up.port.logged("turn"));

  NavigationStepFixture down;
  // A closing checkpoint counts down, here from 2 to 1, where an opening one above counted up from
  // 0 to 1.
  down.work.checkpoint_closing = true;
  down.page.checkpoint_count = 2;
  ASSERT_TRUE(down.run());
  EXPECT_EQ(down.page.checkpoint_count, 1u);

  // All three scripts end in the same Contract fault, so the number of distinct sites is what
  // proves that three different checks refused them. The browsing turn must not have run in any of
  // them.
  std::set<std::string> sites;
  const struct {
    const char* name;
    std::function<void(NavigationStepFixture&)> script;
  } contracts[] = {
      {"closing at 0", [](auto& f) { f.work.checkpoint_closing = true; }},
      {"framing answer 9", [](auto& f) { f.port.framing = 9; }},
      {"no checkpoint state", [](auto& f) { f.page.checkpoint_state = false; }},
  };
  for (const auto& c : contracts) {
    NavigationStepFixture f;
    c.script(f);
    const auto ran = f.run();
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(ran.error().kind, FaultKind::Contract) << c.name;
    EXPECT_FALSE(f.port.logged("turn")) << c.name;
    sites.insert(read_fault_site());
  }
  EXPECT_EQ(sites.size(), 3u);

  // Calls the checkpoint directly, so the TurnLimit comes from its own check and not from the
  // admission at the start of a step. A work that has used all its 20 turns is refused before the
  // checkpoint count moves.
  NavigationWork at_limit = scoped_work(kScopeKindSameSite);
  at_limit.turns_used = at_limit.turn_limit;
  NavigationPageState page;
  page.checkpoint_state = true;
  ScriptedNavigationPort port;
  EXPECT_EQ(run_navigation_checkpoint(at_limit, page, port.committed, 4, false, port, port).error(),
            browser(BrowserFault::TurnLimit));
  EXPECT_EQ(page.checkpoint_count, 0u);
}

}  // namespace
}  // namespace nomvel::agent_controller
