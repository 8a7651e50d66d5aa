// The navigation policy against a real ledger: which authority a grant gives, the order of the admission checks,
// start and commit with the ledger closing on inconsistencies, the URL stack, the chain proof and the digests.

#include "nomvel/agentic/agent_policy/navigation/navigation_policy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "../../observation/page_registry_fixture.hpp"
#include "../ledger_fixture.hpp"
#include "agent_protocol/sha256.hpp"

namespace nomvel::agentic::agent_policy {
namespace navigation_policy_test {

using namespace ledger_fixture;

// Walk::request() puts this same state into each request it builds, so no refusal in these tests
// comes from the context state.
constexpr ContextState kAutomatable{0, 0, 1, 0, 0, 12, 4};
// The trailing slash matters: plan_address() appends to this text directly, and the over-long
// targets subtract its 25 characters to reach exactly 8,193 bytes.
constexpr std::string_view kRoot = "https://shop.example.com/";

// The document the context shows after `step` navigations: each one advances the last two counters by one.
ObservationIdentity page_at(std::uint64_t step) {
  // Index 1 of ids holds the owner and index 2 the profile, which later tests replace one at a
  // time. With step 0 the counters end in 10 and 20, with step 1 in 11 and 21, which is the
  // advance that navigation_continues() accepts.
  return {.ids = {id_of(0x01), kOwner, kProfile}, .kind = 0, .counters = {1, 2, 3, 10 + step, 20 + step}};
}

// Base scope that the tests copy and then alter in one or two fields. Kind 3 keeps navigation on
// the site of the start address, and the tests switch to kind 2 for any public address. The rule
// decides which final addresses count as reaching the target.
NavigationScope same_site_scope() {
  return {.start = parsed(kRoot),
          .start_origin = {},
          .start_path_prefix = {},
          .patterns = {},
          .navigation_limit = 8,
          .revisit_limit = 2,
          .kind = 3,
          .rule = 5};
}

// A context walking page to page; `at` is the address its current observation shows.
struct Walk {
  RunBudgetLedger ledger;
  // Counts the completed navigations, so page_at(step) is the current document and page_at(step +
  // 1) the one a pending navigation must arrive at.
  std::uint64_t step = 0;
  // The test's own clock in milliseconds. It moves only in finish(), so everything done between
  // two navigations happens at the same instant.
  std::uint64_t now = 1'500'000;
  std::uint64_t age = 0;  // of the current observation
  // Tests may overwrite this to show another page without navigating. That changes what the
  // observation reports but not what the ledger has committed.
  std::string at{kRoot};

  explicit Walk(std::function<void(ContextGrant&)> shape = {}) : ledger(make(std::move(shape))) {}

  // The shape edits the first grant before the ledger is opened, so a scope or a plan is already
  // in the configuration at opening. An empty function leaves the fixture's configuration as it
  // is.
  static RunBudgetLedger make(std::function<void(ContextGrant&)> shape) {
    RunLedgerConfig with = config();
    if (shape) shape(with.grants[0]);
    return open_ledger(std::move(with));
  }

  ObservationSources observation() const {
    observation::ObservationDigest ack{};
    // Ties the digest to the page: step 0 gives a first byte of 1 and step 1 gives 2, so two
    // successive pages never share a digest and the first one is not all zero.
    ack[0] = static_cast<std::uint8_t>(step + 1);
    return {.identity = page_at(step),
            .ack_digest = ack,
            .observed_at_ms = now - age,
            .items = {{.identity = page_at(step), .url = parsed(at)}}};
  }
  // Built from the same step, clock and age as observation(), so the two agree by default. A test
  // that needs a mismatch changes the returned copy.
  NavigationRequest request() const {
    return {.context_id = kFirstContext,
            .now_ms = now,
            .observed_at_ms = now - age,
            .state = kAutomatable,
            .observation = page_at(step),
            .ack_digest = observation().ack_digest};
  }
  // The model has been shown the current page.
  void seen() {
    // A failed ASSERT leaves only this function. The caller carries on and would then normally
    // report a missing source as well.
    ASSERT_EQ(record_observation_sources(ledger, observation(), {.observation = page_at(step), .now_ms = now}),
              PolicyRefusal::Admitted);
  }
  std::expected<NavigationRecord, PolicyRefusal> admit(std::string_view target, bool reload = false) {
    // Admission looks for the current page among the sources recorded for the model, so the page
    // has to be recorded first. Recording again on each call means a test can change the address
    // between admissions.
    seen();
    return admit_navigation(ledger, request(), observation(), target, false, reload);
  }
  // Start and complete the pending navigation, landing on `landed`.
  PolicyRefusal finish(const NavigationRecord& pending, std::string_view landed) {
    // The clock advances by 10 ms before the start and again before the completion. A first
    // navigation admitted at 1,500,000 therefore starts at 1,500,010 and is completed at
    // 1,500,020.
    now += 10;
    auto started = start_navigation(ledger, pending, page_at(step + 1), now, now);
    if (!started) return started.error();
    now += 10;
    // Completion takes the record returned by the start, not the admitted one, and must name the
    // same destination document as the start did.
    const PolicyRefusal done = complete_navigation(
        ledger, *started, {.destination = page_at(step + 1), .final_url = std::string(landed), .completed_at_ms = now});
    // The walk moves on only when the ledger has accepted the completion. After a refusal, step
    // and address still describe the old page, which keeps later requests in line with the ledger.
    if (done == PolicyRefusal::Admitted) {
      ++step;
      at = landed;
    }
    return done;
  }
  // Admits, starts and completes in one call. An empty landing address means the page arrives
  // exactly at the target; any other value plays a redirect.
  PolicyRefusal go(std::string_view target, std::string_view landed = {}, bool reload = false) {
    auto pending = admit(target, reload);
    if (!pending) return pending.error();
    return finish(*pending, landed.empty() ? target : landed);
  }
  // The caller names no address here: the ledger picks the target from its URL stack, and the walk
  // lands on whatever the pending record says.
  PolicyRefusal back() {
    seen();
    auto pending = admit_back_navigation(ledger, request(), observation());
    if (!pending) return pending.error();
    return finish(*pending, pending->target);
  }
};

std::string plan_address(int k) { return std::string(kRoot) + "p" + std::to_string(k); }

TEST(NavigationAuthority, PlansAndBareGrantsCountTheirNavigations) {
  // Without a scope each navigation leaves the target's site root.
  Walk bare;
  EXPECT_EQ(bare.go(kPageUrl), PolicyRefusal::Admitted);
  // Going back to the root satisfies the rule on the page being left, so the refusal that follows
  // is due to the one navigation already being used.
  bare.at = kRoot;
  EXPECT_EQ(bare.admit(kPageUrl).error(), PolicyRefusal::NavigationState);

  // Builds a plan of the addresses p0, p1 and so on in visiting order. Position in the list is
  // what counts, since the ledger expects the next entry and not just a listed one.
  const auto planned = [](int length) {
    return [length](ContextGrant& g) {
      g.limits.c = 40;
      g.routes.emplace();
      for (int k = 0; k < length; ++k) g.routes->push_back(parsed(plan_address(k)));
    };
  };
  Walk three(planned(3));
  EXPECT_EQ(three.go(plan_address(0)), PolicyRefusal::Admitted);
  // The address is put back to the site root before each planned step, because a planned
  // navigation that lands on p0 would otherwise leave from p0.
  three.at = kRoot;
  EXPECT_EQ(three.admit(plan_address(2)).error(), PolicyRefusal::NavigationState);  // same site, wrong address
  // The refusal of p2 did not use up a position in the plan: p1 is still the next entry and is
  // admitted.
  EXPECT_EQ(three.go(plan_address(1)), PolicyRefusal::Admitted);
  three.at = kRoot;
  EXPECT_EQ(three.go(plan_address(2)), PolicyRefusal::Admitted);
  three.at = kRoot;
  // After three commits the plan is spent, and even its last address is no longer admitted.
  EXPECT_EQ(three.admit(plan_address(2)).error(), PolicyRefusal::NavigationState);

  // The plan has one entry more than the 16 navigations that can be used. Entries p0 to p15 pass
  // and p16 is refused although it is next in the plan.
  Walk long_plan(planned(17));
  for (int k = 0; k < 16; ++k) {
    ASSERT_EQ(long_plan.go(plan_address(k)), PolicyRefusal::Admitted) << k;
    long_plan.at = kRoot;
  }
  EXPECT_EQ(long_plan.admit(plan_address(16)).error(), PolicyRefusal::NavigationState);
  // The refused seventeenth request leaves the counter at 16, so it counts admissions and not
  // attempts.
  EXPECT_EQ(long_plan.ledger.navigations_admitted, 16u);
}

// Each row breaks one condition of an otherwise ordinary walk, so the answer can be traced to that
// condition. The comparison with a snapshot shows that a refusal has no side effect on the ledger.
TEST(AdmitNavigation, TheFirstFailingStepAnswersAndNothingChanges) {
  struct Row {
    const char* name;
    std::function<void(Walk&)> shape;  // run before admission, with the page already seen
    std::string target;                // empty: a page beside the current one
    PolicyRefusal expected;
  };
  // The two patterns cover the targets used below, so a refusal under these scopes does not come
  // from an unlisted address.
  const auto scoped = [](std::uint8_t kind) {
    return [kind](ContextGrant& g) {
      g.scope = same_site_scope();
      g.scope->kind = kind;
      g.scope->patterns = patterns_of({"https://shop.example.com/a", "https://shop.example.com/next"});
    };
  };
  // The pending navigation in the second row belongs to the other context and still blocks this
  // one, so at most one navigation is pending for the whole ledger. Each pending kind has its own
  // answer, and a missing lease is told apart from a missing grant.
  const std::vector<Row> rows{
      {"closed", [](Walk& w) { w.ledger.closed = true; }, {}, PolicyRefusal::Lease},
      {"navigation pending",
       [](Walk& w) { w.ledger.pending_navigation = NavigationRecord{.context_id = kSecondContext}; },
       {},
       PolicyRefusal::NavigationState},
      {"call pending", [](Walk& w) { w.ledger.pending_calls.emplace_back(); }, {}, PolicyRefusal::ModelCallPending},
      {"effect pending", [](Walk& w) { w.ledger.pending_effects.emplace_back(); }, {}, PolicyRefusal::EffectPending},
      {"unleased", [](Walk& w) { w.ledger.leases.erase(w.ledger.leases.begin()); }, {}, PolicyRefusal::LeaseSet},
      {"no grant",
       [](Walk& w) { w.ledger.config.grants.erase(w.ledger.config.grants.begin()); },
       {},
       PolicyRefusal::GrantMissing},
      {"old observation", [](Walk& w) { w.age = 30'001; }, {}, PolicyRefusal::AccountStale},
      {"target of 8,193 bytes",
       {},
       std::string(kRoot) + std::string(8193 - kRoot.size(), 'a'),
       PolicyRefusal::NavigationState},
      {"fragment without a scope", {}, std::string(kRoot) + "#top", PolicyRefusal::NavigationState},
      {"page the model never saw",
       [](Walk& w) { w.ledger.run_sources.clear(); },
       {},
       PolicyRefusal::ModelSourceMissing},
      {"run's operations spent",
       [](Walk& w) { w.ledger.operations_settled = w.ledger.config.limits.operations; },
       {},
       PolicyRefusal::BudgetSpent},
  };
  for (const Row& row : rows) {
    Walk walk;
    // The page is recorded before the row's change. In the other order, clearing run_sources would
    // be undone, and recording itself could fail on a closed ledger.
    walk.seen();
    if (row.shape) row.shape(walk);
    // Taken after the row's change, so the comparison sees only what admission did.
    const RunBudgetLedger before = walk.ledger;
    const std::string target = row.target.empty() ? "https://shop.example.com/next" : row.target;
    // Calls the policy directly and not through Walk::admit(), which would record the page again
    // and restore the source that one row removes.
    auto admitted = admit_navigation(walk.ledger, walk.request(), walk.observation(), target, false, false);
    ASSERT_FALSE(admitted) << row.name;
    EXPECT_EQ(admitted.error(), row.expected) << row.name;
    EXPECT_EQ(walk.ledger, before) << row.name;
  }

  // The history flag under a pattern scope of kind 0.
  Walk patterns(scoped(0));
  patterns.seen();
  const RunBudgetLedger unscoped_history = patterns.ledger;
  // The fifth argument is the history flag. The target is one of the listed patterns, and the
  // request is refused with the flag set.
  EXPECT_EQ(admit_navigation(patterns.ledger, patterns.request(), patterns.observation(), "https://shop.example.com/a",
                             true, false)
                .error(),
            PolicyRefusal::NavigationState);
  EXPECT_EQ(patterns.ledger, unscoped_history);

  // The last commit is not this request's origin: it was committed after the observation was taken.
  Walk late(scoped(3));
  ASSERT_EQ(late.go("https://shop.example.com/a"), PolicyRefusal::Admitted);
  late.seen();
  auto request = late.request();
  // The navigation to /a was committed at 1,500,020, and the request now claims an observation at
  // 1,500,019. A page seen before the commit cannot be the page that the commit led to.
  request.observed_at_ms = late.now - 1;
  const RunBudgetLedger before = late.ledger;
  EXPECT_EQ(
      admit_navigation(late.ledger, request, late.observation(), "https://shop.example.com/next", false, false).error(),
      PolicyRefusal::NavigationState);
  EXPECT_EQ(late.ledger, before);
}

TEST(AdmitNavigation, ReloadNeedsASameSiteScope) {
  Walk same_site([](ContextGrant& g) { g.scope = same_site_scope(); });
  same_site.at = "https://shop.example.com/item";
  EXPECT_EQ(same_site.admit(kRoot).error(), PolicyRefusal::NavigationState);  // the current address: the root
  // The same target passes once the reload flag is set, which also shows that the refusal before
  // it left nothing pending.
  EXPECT_TRUE(same_site.admit(kRoot, true));

  Walk any_public([](ContextGrant& g) {
    g.scope = same_site_scope();
    // Kind 2 admits addresses by being public and not by site, and it gives no right to reload.
    g.scope->kind = 2;
  });
  EXPECT_EQ(any_public.admit("https://shop.example.com/item", true).error(), PolicyRefusal::NavigationState);
}

TEST(AdmitNavigation, AnyPublicAddressStopsShortOfTheLocalNetwork) {
  // Covers loopback in both IP versions and two private ranges, with and without a port or a path.
  // These must be refused whether the authority comes from a scope or from a bare grant.
  const std::vector<std::string> local{"http://127.0.0.1:8080/", "http://192.168.1.1/", "http://[::1]/",
                                       "http://10.0.0.7/x"};
  for (bool scoped : {false, true}) {
    for (const std::string& target : local) {
      // The shape captures loop variables by reference. That holds because the Walk constructor
      // runs it at once and does not keep it for later.
      Walk walk([&](ContextGrant& g) {
        if (!scoped) return;
        g.scope = same_site_scope();
        g.scope->kind = 2;
      });
      // Without a scope the page left must be the target's site root.
      const auto root = observation::web_origin_root(target);
      walk.at = !scoped && root ? std::string(root->href()) : std::string(kPageUrl);
      EXPECT_EQ(walk.admit(target).error(), PolicyRefusal::NavigationState) << target << " scoped " << scoped;
    }
  }
  Walk pub([](ContextGrant& g) {
    g.scope = same_site_scope();
    g.scope->kind = 2;
  });
  pub.at = std::string(kPageUrl);
  EXPECT_EQ(pub.admit("http://93.184.216.34/").error(), PolicyRefusal::NavigationState);  // public, but not https
  // The target is on another site than the scope's start, which kind 2 permits as long as the
  // address is public and uses https.
  EXPECT_TRUE(pub.admit("https://news.example.net/"));
}

// Three outcomes are kept apart. Contradictory reports close the ledger and keep the pending
// record, an observation that is too old drops the pending navigation but leaves the ledger open,
// and a commit that cannot be stored is refused with both left in place.
TEST(StartAndCommit, InconsistenciesCloseTheLedger) {
  const auto scoped = [](ContextGrant& g) { g.scope = same_site_scope(); };
  const std::string target = "https://shop.example.com/a";
  struct Row {
    const char* name;
    std::function<PolicyRefusal(Walk&, const NavigationRecord&)> act;
    PolicyRefusal expected;
    bool closed;
    bool pending_left;
  };
  const std::vector<Row> rows{
      {"destination skips a counter",
       [](Walk& w, const NavigationRecord& p) {
         auto to = page_at(w.step + 1);
         // The destination becomes 11 and 22 where 11 and 21 would continue the page, so one
         // counter has jumped by two.
         to.counters[4] += 1;
         return start_navigation(w.ledger, p, to, w.now, w.now).error();
       },
       PolicyRefusal::NavigationState, true, true},
      {"observation too old at start",
       [](Walk& w, const NavigationRecord& p) {
         // The two times lie 30,001 ms apart, more than the permitted age. This is ordinary delay
         // and not a contradiction, so the ledger stays usable and a new navigation can be
         // admitted.
         return start_navigation(w.ledger, p, page_at(w.step + 1), w.now + 30'001, w.now).error();
       },
       PolicyRefusal::AccountStale, false, false},
      {"another destination at completion",
       [](Walk& w, const NavigationRecord& p) {
         auto started = *start_navigation(w.ledger, p, page_at(w.step + 1), w.now, w.now);
         // The start bound the navigation to page 1, with counters 11 and 21, while the completion
         // reports page 2, with 12 and 22.
         return complete_navigation(
             w.ledger, started, {.destination = page_at(w.step + 2), .final_url = p.target, .completed_at_ms = w.now});
       },
       PolicyRefusal::NavigationState, true, true},
      {"final address on another site",
       [](Walk& w, const NavigationRecord& p) {
         auto started = *start_navigation(w.ledger, p, page_at(w.step + 1), w.now, w.now);
         // Only the top-level domain differs from the target. The path is the same, yet
         // example.org is another site than example.com.
         return complete_navigation(
             w.ledger, started,
             {.destination = page_at(w.step + 1), .final_url = "https://shop.example.org/a", .completed_at_ms = w.now});
       },
       PolicyRefusal::NavigationState, true, true},
      {"reached claimed without a final address",
       [](Walk& w, const NavigationRecord& p) {
         auto started = *start_navigation(w.ledger, p, page_at(w.step + 1), w.now, w.now);
         // The report claims an outcome but carries no final_url, so nothing supports the claim
         // and the ledger closes.
         return complete_navigation(w.ledger, started,
                                    {.destination = page_at(w.step + 1), .outcome = 11, .completed_at_ms = w.now});
       },
       PolicyRefusal::NavigationState, true, true},
      {"completed before admission",
       [](Walk& w, const NavigationRecord& p) {
         auto started = *start_navigation(w.ledger, p, page_at(w.step + 1), w.now, w.now);
         // Admission, start and w.now all share one instant here, so a completion one millisecond
         // earlier lies before the navigation existed.
         return complete_navigation(
             w.ledger, started,
             {.destination = page_at(w.step + 1), .final_url = p.target, .completed_at_ms = w.now - 1});
       },
       PolicyRefusal::NavigationState, true, true},
      {"occupied slot",
       [](Walk& w, const NavigationRecord& p) {
         auto started = *start_navigation(w.ledger, p, page_at(w.step + 1), w.now, w.now);
         // The first commit goes into slot 0. Filling that slot between start and completion shows
         // that an existing record is refused and not overwritten.
         w.ledger.committed_navigations[0] = NavigationRecord{};
         return complete_navigation(
             w.ledger, started, {.destination = page_at(w.step + 1), .final_url = p.target, .completed_at_ms = w.now});
       },
       PolicyRefusal::GrantMissing, false, true},
      {"counters at their maximum",
       [](Walk& w, const NavigationRecord& p) {
         auto started = *start_navigation(w.ledger, p, page_at(w.step + 1), w.now, w.now);
         // A commit adds one to this counter. At the 32-bit maximum the sum would wrap to zero and
         // hand the run a fresh budget, so the completion is refused instead.
         w.ledger.operations_settled = std::numeric_limits<std::uint32_t>::max();
         return complete_navigation(
             w.ledger, started, {.destination = page_at(w.step + 1), .final_url = p.target, .completed_at_ms = w.now});
       },
       PolicyRefusal::GrantMissing, false, true},
  };
  for (const Row& row : rows) {
    Walk walk(scoped);
    auto pending = walk.admit(target);
    // Fatal, because the row's action dereferences the pending record on the next line.
    ASSERT_TRUE(pending) << row.name;
    EXPECT_EQ(row.act(walk, *pending), row.expected) << row.name;
    EXPECT_EQ(walk.ledger.closed, row.closed) << row.name;
    EXPECT_EQ(walk.ledger.pending_navigation.has_value(), row.pending_left) << row.name;
  }

  // Rule 3 lets only the query change on the way: another path closes the ledger.
  const auto query_only = [](ContextGrant& g) {
    g.scope = same_site_scope();
    g.scope->rule = 3;
  };
  Walk same_page(query_only);
  // From /a to /a?from=home the host and path are unchanged, so rule 3 accepts the landing.
  EXPECT_EQ(same_page.go(target, target + "?from=home"), PolicyRefusal::Admitted);
  Walk other_path(query_only);
  EXPECT_EQ(other_path.go(target, "https://shop.example.com/b"), PolicyRefusal::NavigationState);
  EXPECT_TRUE(other_path.ledger.closed);

  // Rule 5: another page of the same site, the host's case folded, reaches the target.
  Walk walk(scoped);
  ASSERT_EQ(walk.go(target, "https://SHOP.example.com/elsewhere"), PolicyRefusal::Admitted);
  const auto& committed = walk.ledger.committed_navigations[0];
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->outcome, kNavigationReachedTarget);
  EXPECT_EQ(committed->target_digest, exact_target_digest(target));
  // The digest covers the landing address exactly as it was reported, capitals included. Host case
  // is folded when judging the site, not when keeping the evidence.
  EXPECT_EQ(committed->final_digest, exact_target_digest("https://SHOP.example.com/elsewhere"));
  EXPECT_EQ(walk.ledger.operations_settled, 1u);
  // One commit is charged twice over, once to the run and once to the lease of the context, and
  // both must show the same single operation.
  EXPECT_EQ(find_lease(walk.ledger, kFirstContext)->operations_settled, 1u);
}

// Records the start page before any navigation, which gives the URL stack its entry 0. Without it
// there is no address to go back to. It uses EXPECT because an ASSERT cannot be used in a function
// that returns a value.
Walk walk_from_start() {
  Walk walk([](ContextGrant& g) { g.scope = same_site_scope(); });
  EXPECT_EQ(record_start_page(walk.ledger, page_at(0),
                              {.valid = true, .first = std::string(kRoot), .second = std::string(kRoot), .rule = 3}),
            PolicyRefusal::Admitted);
  return walk;
}

TEST(UrlStack, BackAndForwardMoveAlongTheVisitedAddresses) {
  Walk walk = walk_from_start();
  for (const char* page : {"https://shop.example.com/1", "https://shop.example.com/2"}) {
    ASSERT_EQ(walk.go(page), PolicyRefusal::Admitted) << page;
  }
  // The root sits at index 0, /1 at index 1 and /2 at index 2, so the index equals the number of
  // forward moves.
  ASSERT_EQ(walk.ledger.current_stack_index, 2u);
  ASSERT_EQ(walk.back(), PolicyRefusal::Admitted);
  EXPECT_EQ(walk.ledger.current_stack_index, 1u);
  EXPECT_EQ(walk.at, "https://shop.example.com/1");

  // A back that lands elsewhere on the host matches the rule but not the stack: refused, nothing committed.
  walk.seen();
  // Admits the step back by hand, since Walk::back() would always land on the stack's own address.
  auto pending = admit_back_navigation(walk.ledger, walk.request(), walk.observation());
  ASSERT_TRUE(pending);
  EXPECT_EQ(walk.finish(*pending, "https://shop.example.com/other"), PolicyRefusal::NavigationState);
  // Slots 0 and 1 hold the two forward moves and slot 2 the first step back, which is a navigation
  // like any other. The refused one would have taken slot 3.
  EXPECT_FALSE(walk.ledger.committed_navigations[3]);
  // Unlike a landing on a foreign site, a mismatch with the stack is refused without closing the
  // ledger.
  EXPECT_FALSE(walk.ledger.closed);

  // Up to 3, back to 2, then a new address replaces what lay beyond.
  Walk forward = walk_from_start();
  for (const char* page : {"https://shop.example.com/1", "https://shop.example.com/2", "https://shop.example.com/3"}) {
    ASSERT_EQ(forward.go(page), PolicyRefusal::Admitted) << page;
  }
  // The stack holds the root, /1, /2 and /3 at indexes 0 to 3. Going back sets the index to 2 and
  // leaves /3 as the forward entry.
  ASSERT_EQ(forward.back(), PolicyRefusal::Admitted);
  ASSERT_EQ(forward.ledger.current_stack_index, 2u);
  ASSERT_EQ(forward.go("https://shop.example.com/new"), PolicyRefusal::Admitted);
  EXPECT_EQ(forward.ledger.current_stack_index, 3u);
  // The new address takes the place of /3, as in a browser, where visiting a new page after going
  // back discards the forward entries.
  EXPECT_EQ(forward.ledger.url_stack[3], "https://shop.example.com/new");
  EXPECT_FALSE(forward.ledger.url_stack[4]);

  // This walk has a scope but neither a recorded start page nor a commit, so its stack offers no
  // earlier address.
  Walk no_start([](ContextGrant& g) { g.scope = same_site_scope(); });
  no_start.seen();
  EXPECT_EQ(admit_back_navigation(no_start.ledger, no_start.request(), no_start.observation()).error(),
            PolicyRefusal::NavigationState);
}

TEST(RecordStartPage, OnlyFirstAndOnlyOnce) {
  const StartPageReport good{.valid = true, .first = std::string(kRoot), .second = std::string(kRoot), .rule = 3};
  struct Row {
    const char* name;
    std::function<void(RunBudgetLedger&, ObservationIdentity&, StartPageReport&)> shape;
  };
  // Each shape spoils one part of a valid start report. The repeat row makes a first, good
  // recording itself, so the call in the loop is the second. The scope root row changes both
  // addresses together, so they still agree with each other but not with the scope's start.
  const std::vector<Row> rows{
      {"after a call", [](RunBudgetLedger& l, auto&, auto&) { l.last_call_sequence = 1; }},
      {"a second time", [&](RunBudgetLedger& l, auto& start, auto&) { record_start_page(l, start, good); }},
      {"another owner", [](RunBudgetLedger&, ObservationIdentity& start, auto&) { start.ids[1] = id_of(0xEE); }},
      {"another scope root", [](RunBudgetLedger&, auto&, StartPageReport& r) { r.first = r.second = kPageUrl; }},
      {"not flagged", [](RunBudgetLedger&, auto&, StartPageReport& r) { r.valid = false; }},
  };
  for (const Row& row : rows) {
    // A new walk for each row, because a recorded start page or a raised call sequence would
    // affect the rows after it.
    Walk walk([](ContextGrant& g) { g.scope = same_site_scope(); });
    ObservationIdentity start = page_at(0);
    StartPageReport report = good;
    row.shape(walk.ledger, start, report);
    EXPECT_EQ(record_start_page(walk.ledger, start, report), PolicyRefusal::NavigationState) << row.name;
  }
}

TEST(NavigationQueries, ClassifyAndPlan) {
  Walk walk([](ContextGrant& g) {
    g.scope = same_site_scope();
    // Small limits let four navigations reach every answer: one request already exhausts an
    // address, and the fourth navigation exhausts the scope.
    g.scope->revisit_limit = 1;
    g.scope->navigation_limit = 4;
  });
  ASSERT_EQ(walk.go("https://shop.example.com/a"), PolicyRefusal::Admitted);
  ASSERT_EQ(walk.go("https://shop.example.com/b", "https://shop.example.com/a"), PolicyRefusal::Admitted);
  EXPECT_EQ(classify_navigation_url(walk.ledger, kFirstContext, "https://shop.example.com/a"), 1);
  // The last navigation asked for /b and ended on /a. Asking for /b again gets its own answer, 3,
  // and once another navigation follows, the same address answers 2 for the revisit limit.
  EXPECT_EQ(classify_navigation_url(walk.ledger, kFirstContext, "https://shop.example.com/b"), 3);
  EXPECT_EQ(classify_navigation_url(walk.ledger, kFirstContext, "https://shop.example.com/c"), 4);
  EXPECT_EQ(classify_navigation_url(walk.ledger, kSecondContext, "https://shop.example.com/c"), 4);  // no scope
  ASSERT_EQ(walk.go("https://shop.example.com/c"), PolicyRefusal::Admitted);
  // At /c, requested once (the revisit limit): the current address answers before the revisit count.
  EXPECT_EQ(classify_navigation_url(walk.ledger, kFirstContext, "https://shop.example.com/c"), 1);
  EXPECT_EQ(classify_navigation_url(walk.ledger, kFirstContext, "https://shop.example.com/a"), 2);
  EXPECT_EQ(classify_navigation_url(walk.ledger, kFirstContext, "https://shop.example.com/b"), 2);
  ASSERT_EQ(walk.go("https://shop.example.com/d"), PolicyRefusal::Admitted);
  // The address /e was never requested, but four navigations have been committed and the limit is
  // 4. The spent limit answers 0 before the address is looked at.
  EXPECT_EQ(classify_navigation_url(walk.ledger, kFirstContext, "https://shop.example.com/e"), 0);

  Walk plan([](ContextGrant& g) { g.routes = std::vector{parsed(plan_address(0))}; });
  // The answer reads backwards at first sight: NavigationState means that the context has a plan,
  // and Admitted that it has none.
  EXPECT_EQ(context_has_plan(plan.ledger, kFirstContext), PolicyRefusal::NavigationState);
  EXPECT_EQ(context_has_plan(plan.ledger, kSecondContext), PolicyRefusal::Admitted);
  EXPECT_EQ(context_has_plan(plan.ledger, 99), PolicyRefusal::LeaseSet);
  plan.ledger.config.grants.erase(plan.ledger.config.grants.begin());
  // The lease is still there, so the context is known, and the answer is GrantMissing and not the
  // LeaseSet given for context 99.
  EXPECT_EQ(context_has_plan(plan.ledger, kFirstContext), PolicyRefusal::GrantMissing);

  // A tab is between navigations unless its own context has one pending.
  Walk tab;
  auto pending = tab.admit(kPageUrl);
  ASSERT_TRUE(pending);
  const struct {
    const char* name;
    unsigned __int128 context;
    bool drop_first_grant;
    PolicyRefusal expected;
  } tabs[] = {
      {"navigating", kFirstContext, false, PolicyRefusal::NavigationState},
      {"another context's navigation pending", kSecondContext, false, PolicyRefusal::Admitted},
      {"unknown context", 99, false, PolicyRefusal::LeaseSet},
      {"grant missing", kFirstContext, true, PolicyRefusal::GrantMissing},
  };
  for (const auto& row : tabs) {
    // Works on a copy, so that dropping the grant in one row affects neither the other rows nor
    // the walk that is finished after the loop.
    RunBudgetLedger ledger = tab.ledger;
    if (row.drop_first_grant) ledger.config.grants.erase(ledger.config.grants.begin());
    EXPECT_EQ(tab_navigation_status(ledger, row.context), row.expected) << row.name;
  }
  ASSERT_EQ(tab.finish(*pending, kPageUrl), PolicyRefusal::Admitted);
  EXPECT_EQ(tab_navigation_status(tab.ledger, kFirstContext), PolicyRefusal::Admitted);
}

TEST(NavigationQueries, PolicyAllowsAMoveOnlyWhereTheGrantReaches) {
  // Only the owner is changed. The counters still continue from page_at(0), so the refusal rests
  // on the owner alone, and the next helper does the same for the profile.
  const auto other_owner = [] {
    ObservationIdentity page = page_at(1);
    page.ids[1] = id_of(0xA1);
    return page;
  };
  const auto other_profile = [] {
    ObservationIdentity page = page_at(1);
    page.ids[2] = id_of(0xB1);
    return page;
  };
  const std::string long_url = std::string(kRoot) + std::string(8193 - kRoot.size(), 'a');
  const auto site = [](ContextGrant& g) { g.scope = same_site_scope(); };
  const auto public_web = [](ContextGrant& g) {
    g.scope = same_site_scope();
    g.scope->kind = 2;
  };
  const struct {
    const char* name;
    std::function<void(ContextGrant&)> shape;
    ObservationIdentity to_document;
    std::string from;
    std::string to;
    unsigned __int128 context = kFirstContext;
    bool close = false;
    bool drop_grant = false;
    bool allowed = false;
  } rows[] = {
      {.name = "same site without a scope",
       .shape = {},
       .to_document = page_at(1),
       .from = std::string(kRoot),
       .to = std::string(kPageUrl),
       .allowed = true},
      {"another site without a scope", {}, page_at(1), std::string(kRoot), "https://other.example.org/x"},
      {.name = "inside a same-site scope",
       .shape = site,
       .to_document = page_at(1),
       .from = "https://other.example.org/",
       .to = "https://www.example.com/a",
       .allowed = true},
      {"outside a same-site scope", site, page_at(1), std::string(kRoot), "https://example.org/a"},
      {.name = "public web scope to a public address",
       .shape = public_web,
       .to_document = page_at(1),
       .from = std::string(kRoot),
       .to = "https://other.example.org/x",
       .allowed = true},
      {"public web scope to the loopback", public_web, page_at(1), std::string(kRoot), "https://127.0.0.1/x"},
      {"no scope to a private network", {}, page_at(1), "http://192.168.1.1/", "http://192.168.1.1/admin"},
      {"another owner's document", {}, other_owner(), std::string(kRoot), std::string(kPageUrl)},
      {"another profile's document", {}, other_profile(), std::string(kRoot), std::string(kPageUrl)},
      {"a target of 8,193 bytes", {}, page_at(1), std::string(kRoot), long_url},
      {"not a web address", {}, page_at(1), std::string(kRoot), "ftp://shop.example.com/item"},
      {.name = "unknown context",
       .shape = {},
       .to_document = page_at(1),
       .from = std::string(kRoot),
       .to = std::string(kPageUrl),
       .context = 99},
      {.name = "grant missing",
       .shape = {},
       .to_document = page_at(1),
       .from = std::string(kRoot),
       .to = std::string(kPageUrl),
       .drop_grant = true},
      {.name = "ledger closed",
       .shape = {},
       .to_document = page_at(1),
       .from = std::string(kRoot),
       .to = std::string(kPageUrl),
       .close = true},
  };
  for (const auto& row : rows) {
    Walk walk(row.shape);
    if (row.close) walk.ledger.closed = true;
    if (row.drop_grant) walk.ledger.config.grants.erase(walk.ledger.config.grants.begin());
    // Both ends carry a document and an address. The row can replace the target's document but not
    // the source's, which stays the first page of the granted owner and profile.
    const NavigationEnd from{.document = page_at(0), .url = row.from};
    const NavigationEnd to{.document = row.to_document, .url = row.to};
    EXPECT_EQ(navigation_policy_allows(walk.ledger, row.context, from, to), row.allowed) << row.name;
  }
  // A step back from the site to its root holds both ways; one leaving the site holds in neither.
  Walk bare;
  const NavigationEnd item{.document = page_at(0), .url = kPageUrl};
  const NavigationEnd root{.document = page_at(1), .url = kRoot};
  EXPECT_TRUE(navigation_policy_allows(bare.ledger, kFirstContext, item, root));
  // Here the document counters run backwards, from 11 and 21 to 10 and 20, and the move is still
  // allowed. This query does not ask that one document follow the other.
  EXPECT_TRUE(navigation_policy_allows(bare.ledger, kFirstContext, root, item));
  const NavigationEnd away{.document = page_at(1), .url = "https://other.example.org/"};
  EXPECT_FALSE(navigation_policy_allows(bare.ledger, kFirstContext, item, away));
  EXPECT_FALSE(navigation_policy_allows(bare.ledger, kFirstContext, away, item));
}

TEST(NavigationQueries, RecordedScopeStaysCurrentUntilTheGrantChangesOrExpires) {
  Walk walk([](ContextGrant& g) { g.scope = same_site_scope(); });
  const auto recorded = record_navigation_scope(walk.ledger, kFirstContext);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->grant_key, kFirstGrant);
  // The recorded copy holds the whole scope and not just a key, so a later comparison can notice a
  // change in any of its fields.
  EXPECT_EQ(recorded->scope, same_site_scope());
  const std::uint64_t expiry = walk.ledger.config.grants[0].expiry_ms;
  EXPECT_EQ(recorded->expires_at_ms, expiry);

  // Each copy differs from the recording in one field, so each refusal below belongs to that
  // field.
  RecordedNavigationScope narrowed = *recorded;
  narrowed.scope->revisit_limit = 1;
  RecordedNavigationScope other_context = *recorded;
  other_context.context_id = kSecondContext;
  RecordedNavigationScope unscoped = *recorded;
  unscoped.scope.reset();
  const struct {
    const char* name;
    RecordedNavigationScope current;
    std::uint64_t now;
    bool current_expected;
  } rows[] = {
      {"unchanged", *recorded, expiry - 1, true},
      {"at the grant's expiry", *recorded, expiry, false},
      {"scope narrowed", narrowed, expiry - 1, false},
      {"scope dropped", unscoped, expiry - 1, false},
      {"another context", other_context, expiry - 1, false},
  };
  for (const auto& row : rows) {
    // The expiry is exclusive: one millisecond before it the scope is still current, and at the
    // expiry itself it is not, even though nothing else has changed.
    EXPECT_EQ(navigation_scope_current(*recorded, row.current, row.now), row.current_expected) << row.name;
  }

  EXPECT_FALSE(record_navigation_scope(walk.ledger, 99));
  // Changes are made to copies, so each failed recording has a single cause: an unknown context, a
  // closed ledger or a missing grant.
  RunBudgetLedger closed = walk.ledger;
  closed.closed = true;
  EXPECT_FALSE(record_navigation_scope(closed, kFirstContext));
  RunBudgetLedger ungranted = walk.ledger;
  ungranted.config.grants.erase(ungranted.config.grants.begin());
  EXPECT_FALSE(record_navigation_scope(ungranted, kFirstContext));
}

TEST(NavigationProof, AChainOfThreeCommittedNavigations) {
  Walk walk = walk_from_start();
  for (const char* page : {"https://shop.example.com/1", "https://shop.example.com/2", "https://shop.example.com/3"}) {
    ASSERT_EQ(walk.go(page), PolicyRefusal::Admitted) << page;
  }
  auto proof = check_navigation_request(walk.ledger, walk.request());
  ASSERT_TRUE(proof);
  // A scoped context answers with a summary. std::get throws if the result holds the other
  // alternative, which fails the test at this point.
  const auto& summary = std::get<NavigationSummary>(*proof);
  EXPECT_EQ(summary.navigations, 3u);
  EXPECT_TRUE(summary.progress[2] && !summary.progress[3]);
  EXPECT_EQ(summary.start_page_url, std::string(kRoot));

  auto chain = navigation_chain(walk.ledger, walk.request());
  ASSERT_TRUE(chain);
  // The chain runs from the newest earlier page back to the start page. The current page,
  // page_at(3), is not part of it, so three navigations give three entries.
  EXPECT_EQ(*chain, (std::vector<ObservationIdentity>{page_at(2), page_at(1), page_at(0)}));

  // A record committed after the current observation, or a kept text that no longer matches its digest, breaks it.
  auto early = walk.request();
  early.observed_at_ms = walk.ledger.committed_navigations[2]->time_ms - 1;
  // The clock is moved back with the observation, so that the observation does not lie in the
  // future and the refusal comes from the later commit.
  early.now_ms = early.observed_at_ms;
  EXPECT_EQ(check_navigation_request(walk.ledger, early).error(), PolicyRefusal::NavigationState);
  Walk altered = walk;
  // One added slash is enough. The stored digest was taken over the address without it, so the
  // kept text no longer proves where the navigation ended, and both queries refuse.
  altered.ledger.final_urls[1] = "https://shop.example.com/2/";
  EXPECT_EQ(check_navigation_request(altered.ledger, altered.request()).error(), PolicyRefusal::NavigationState);
  EXPECT_EQ(navigation_chain(altered.ledger, altered.request()).error(), PolicyRefusal::NavigationState);

  Walk planned([](ContextGrant& g) { g.routes = std::vector{parsed(plan_address(0))}; });
  ASSERT_EQ(planned.go(plan_address(0)), PolicyRefusal::Admitted);
  auto plan_chain = navigation_chain(planned.ledger, planned.request());
  ASSERT_TRUE(plan_chain);
  // A plan has no chain to prove. The committed navigation does not appear, and the call still
  // succeeds with an empty list.
  EXPECT_TRUE(plan_chain->empty());
  Walk bare;
  // A bare grant yields a successful result that says there is no navigation authority, which
  // callers must tell apart from a refusal.
  EXPECT_TRUE(std::holds_alternative<NoNavigationAuthority>(*check_navigation_request(bare.ledger, bare.request())));
}

TEST(NavigationDigests, ProgressAuthorityHashesItsFieldsInOrder) {
  // The numbers are all different, so swapping two fields or the halves of a wide value would
  // change the digest.
  NavigationProgress progress{
      .identity_keys = {PolicyDigest{}, PolicyDigest{}},
      .target = "https://a.example/",
      .ids = {1, (static_cast<unsigned __int128>(2) << 64) | 3},
      .counter = 4,
      .head = {.ids = {id_of(5), id_of(6), id_of(7)}, .kind = 1, .counters = {8, 9, 10, 11, 12}},
      .final_counter = 13};
  // Marking the first byte of the first key and the last byte of the second pins down the order of
  // the keys and shows that each is hashed in full.
  progress.identity_keys[0][0] = 0xAA;
  progress.identity_keys[1][31] = 0xBB;
  const PolicyDigest target = exact_target_digest("https://a.example/");
  std::string bytes = "nomvel.agent-policy.nav-progress.v000001";
  // The zero byte separates the label from the data. It is added by hand because building a string
  // from a literal stops at the first zero.
  bytes.push_back('\0');
  bytes += unhex("AA" + std::string(62, '0'));
  bytes += unhex(std::string(62, '0') + "BB");
  // The target enters as the 32 bytes of its own digest and not as text, which keeps the hashed
  // layout at a fixed length.
  bytes.append(reinterpret_cast<const char*>(target.data()), target.size());
  // The 128-bit ids are written with the high half first, most significant byte first: 1 becomes a
  // zero word and a 1, and the second id becomes the words 2 and 3.
  bytes += unhex("0000000000000000 0000000000000001 0000000000000002 0000000000000003");
  bytes += unhex("0000000000000004");
  bytes += unhex("00000000000000000000000000000005 00000000000000000000000000000006 00000000000000000000000000000007");
  // The head's kind is 1 in the struct but is hashed as the byte 02. The five counters follow as
  // 64-bit values.
  bytes += unhex("02 0000000000000008 0000000000000009 000000000000000A 000000000000000B 000000000000000C");
  bytes += unhex("000000000000000D");
  agent_protocol::Sha256 hash;
  hash.bytes(bytes);
  const auto expected = hash.finish();
  const PolicyDigest digest = progress_authority_digest(progress);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), digest.begin()));
  progress.target += "x";
  EXPECT_NE(progress_authority_digest(progress), digest);
}

TEST(NavigationDigests, ContinuesOnlyWhenBothCountersAdvanceByOne) {
  const ObservationIdentity from = page_at(0);
  const auto with = [&](std::uint64_t a, std::uint64_t b) {
    ObservationIdentity to = from;
    to.counters[3] = a;
    to.counters[4] = b;
    return to;
  };
  EXPECT_TRUE(navigation_continues(from, with(11, 21)));
  EXPECT_FALSE(navigation_continues(from, with(11, 20)));  // one advanced alone
  EXPECT_FALSE(navigation_continues(from, with(12, 22)));  // jumped by two
  ObservationIdentity at_max = from;
  // Adding one to the maximum wraps to 0, and the destination offers exactly that 0 together with
  // a correct 21. It must be refused, or a wrapped counter would pass for progress.
  at_max.counters[3] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(navigation_continues(at_max, with(0, 21)));
  ObservationIdentity other = with(11, 21);
  // Both counters advance correctly here, so only the changed first id can cause the refusal.
  other.ids[0] = id_of(0x02);
  EXPECT_FALSE(navigation_continues(from, other));
}

TEST(NavigationTargets, FormOnlyWithAHeadAnAddressAndAnAdmittingRule) {
  const page_registry_testing::TestUrlRules rules;
  const std::optional<std::string> url = "https://shop.example.com/a";
  // Error 0 stands for a missing part, either the head or the address, and error 4 for an address
  // that the rule does not admit. Callers can so tell an incomplete target from a refused one.
  EXPECT_EQ(make_navigation_target(std::nullopt, url, 3, rules).error(), 0);
  EXPECT_EQ(make_navigation_target(page_at(0), std::nullopt, 3, rules).error(), 0);
  EXPECT_EQ(make_navigation_target(page_at(0), url, 1, rules).error(), 4);
  EXPECT_EQ(make_navigation_target(page_at(0), "http://shop.example.com/a", 3, rules).error(), 4);  // not https
  EXPECT_EQ(make_navigation_target(page_at(0), url, 3, rules),
            (NavigationTarget{.head = page_at(0), .url = *url, .rule = 3}));
}

TEST(NavigationTargets, ReachedOnlyWhenCommittedAtTheSameText) {
  const NavigationProgressRecord committed{.identity = {.ids = {1, 2}, .values = {3, 4, 5}},
                                           .state = kNavigationReachedTarget,
                                           .target = "https://shop.example.com/a"};
  // The bound side keeps only a digest of the address, so the comparison is on exact text and
  // nothing is normalised.
  const BoundNavigationTarget bound{.identity = committed.identity,
                                    .target_digest = exact_target_digest("https://shop.example.com/a")};
  EXPECT_TRUE(navigation_reached_target(bound, committed));
  NavigationProgressRecord pending = committed;
  pending.state = 0;
  EXPECT_FALSE(navigation_reached_target(bound, pending));
  NavigationProgressRecord slash = committed;
  // A browser may show the same page for both spellings, but the trailing slash gives another
  // digest, so the target does not count as reached.
  slash.target = "https://shop.example.com/a/";
  EXPECT_FALSE(navigation_reached_target(bound, slash));
  NavigationProgressRecord other = committed;
  // Only the last identity value differs, so the comparison has to cover the whole identity.
  other.identity.values[2] = 6;
  EXPECT_FALSE(navigation_reached_target(bound, other));
}

TEST(NavigationProgressHandOver, MovesOnlyToAReceivingOwnerOfTheSameIdentity) {
  const page_registry_testing::TestUrlRules rules;
  NavigationProgressRecord record{.identity = {.ids = {1, 2}},
                                  .navigation_counter = 4,
                                  .commit_counter = 3,
                                  .head = page_at(0),
                                  .target = "https://shop.example.com/a",
                                  .rule = 3};
  const auto progress = progress_from_navigation(record, rules);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->target.url, "https://shop.example.com/a");
  EXPECT_EQ(progress->navigation_counter, 4u);
  // A closed record gives up no progress, although its head, address and rule would still form a
  // valid target.
  record.closed = true;
  EXPECT_FALSE(progress_from_navigation(record, rules));

  PolicyDigest identity{};
  identity[0] = 1;
  PolicyDigest other = identity;
  // Differs from the first identity in the last byte alone, which a comparison of only the leading
  // bytes would miss.
  other[31] = 1;
  struct Row {
    const char* name;
    PolicyDigest owner_identity;
    std::uint8_t holder_state;
    std::uint8_t owner_state;
    bool moves;
  };
  // A transfer needs equal identities, an owner in the receiving state and a holder that is not in
  // that state itself. Each refused row breaks one of the three.
  const std::vector<Row> rows{
      {"receiving owner", identity, 1, kProgressReceiving, true},
      {"another identity", other, 1, kProgressReceiving, false},
      {"owner not receiving", identity, 1, 2, false},
      {"holder in the owner's state", identity, kProgressReceiving, kProgressReceiving, false},
  };
  for (const Row& row : rows) {
    // The holder receives a copy, so the original remains available for comparing what the owner
    // ends up with.
    ProgressParty holder{.identity = identity, .state = row.holder_state, .progress = progress};
    ProgressParty owner{.identity = row.owner_identity, .state = row.owner_state};
    const PolicyRefusal answer = hand_over_progress(holder, owner);
    EXPECT_EQ(answer == PolicyRefusal::Admitted, row.moves) << row.name;
    EXPECT_EQ(owner.progress == progress, row.moves) << row.name;
    // Progress has one holder at a time: success empties the old holder, and a refusal leaves the
    // progress with it.
    EXPECT_EQ(holder.progress.has_value(), !row.moves) << row.name;
    // A refusal is also marked on the holder, so it can be seen later without the returned answer.
    EXPECT_EQ(holder.refused, !row.moves) << row.name;
  }
}

}  // namespace navigation_policy_test
}  // namespace nomvel::agentic::agent_policy
