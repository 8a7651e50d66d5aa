/*
 * Drives run_work_cookie_copy, its deadline calculation and end_agent_cookie_request against a
 * recording host, with two WebView2 fake views standing for the two ends of the copy. A test sets
 * the host's fields to choose which neighbour refuses, makes a request that takes ownership of the
 * context, runs the copy and then reads the counters and the context back. The copy goes from
 * finding or preparing a source, through planning, to a transfer left in the context. A refusal
 * settles at once, while a started transfer still needs the fake world's loop to run before it
 * finishes. Time comes from a manual clock, so the limits are tested to the nanosecond.
 */
#include "nomvel/engine/work_cookie_copy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "agent_stubs.hpp"
#include "fake_runtime.hpp"

namespace work_cookie_copy_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

const ViewKey kAgent{0x7200, 1};
const ViewKey kProfile{0x9200, 1};

std::shared_ptr<wv::WebView> view_in(fake::FakeWorld& world, const std::string& folder) {
  return *fake_runtime::make_fake_controller(world, folder)->get_CoreWebView2();
}
std::shared_ptr<wv::CookieManager> cookies_of(wv::WebView& view) {
  // The cookie manager belongs to the WebView2_2 interface, not the base one, so the view has to
  // be converted first. Both results are taken as successes, which means the view must come from a
  // world that offers that interface.
  return (*view.as_WebView_2())->get_CookieManager().value();
}

// The host as the copy sees it: one agent context on a fake view, the person's profile on another; what the copy
// asked for and settled is recorded, and each neighbour can be made to refuse.
class CopyHost final : public WorkCookieCopyHost {
 public:
  // Has to stay ahead of the views: members are initialised in declaration order and view_in needs
  // a built world. It is also destroyed after them.
  fake::FakeWorld world;
  nomvel::platform::ManualClock clock_;
  std::shared_ptr<wv::WebView> agent_view = view_in(world, "/agent");
  std::shared_ptr<wv::WebView> person_view = view_in(world, "/person");
  std::optional<WorkCookieContext> context{WorkCookieContext{}};
  ViewKey context_key = kAgent;
  PreparedCookieSources sources;
  bool closed = false;
  bool environment = true;
  bool live_source = true;
  std::optional<std::uint8_t> prepare_refusal;
  // Weak on purpose, so that watching the lease does not prolong it: it expires as soon as the
  // last real holder lets the source go.
  std::weak_ptr<void> prepared_lease;  // the lease of the last prepared source
  // Two kinds of nothing are kept apart here: an empty optional means no plan was made, an empty
  // vector is a plan that lists nothing. Both refuse the copy, but only the second drains the
  // context's items.
  std::optional<std::vector<std::string>> plan{std::vector<std::string>{"https://a.test/"}};
  std::function<void()> while_planning;
  std::vector<std::string> calls;
  int settlements = 0;
  int drains = 0;
  int item_drains = 0;

  // Sets up the accepting baseline, so that a case has to spoil only what it is about. Ownership
  // is still missing until request() is called.
  CopyHost() {
    context->native_ready = true;
    context->destination = CookieTransferDestination{cookies_of(*agent_view), nullptr};
  }
  // Steps still queued run here, while the views, the sources and the context they may use are
  // alive; after the body the members start to go.
  ~CopyHost() override { world.run_until_idle(); }
  CopyHost(const CopyHost&) = delete;
  CopyHost& operator=(const CopyHost&) = delete;

  WorkCookieContext* find_context(const ViewKey& agent) override {
    // Once a test empties the context or changes context_key, the same agent key yields null,
    // which is how a context disappears in the middle of a copy.
    return agent == context_key && context ? &*context : nullptr;
  }
  bool profile_closed(const ViewKey&) override { return closed; }
  bool has_profile_environment(const ViewKey&) override { return environment; }
  PreparedCookieSources& prepared_sources() override { return sources; }
  CookieSource find_profile_cookie_source(const ViewKey&) override {
    calls.emplace_back("find");
    if (!live_source) return std::unexpected(std::uint8_t{1});
    return cookies_of(*person_view);
  }
  std::expected<PreparedCookieSource, std::uint8_t> prepare_cookie_source(const ViewKey&,
                                                                          EngineInstant deadline) override {
    calls.emplace_back("prepare");
    // Holds because the clock moves only in while_planning, and a source is prepared before the
    // plan is asked for.
    EXPECT_EQ(deadline, clock_.now() + 15s);
    if (prepare_refusal) return std::unexpected(*prepare_refusal);
    auto lease = std::make_shared<int>(1);
    prepared_lease = lease;
    // The local lease ends with this call, so the returned source holds the only strong reference.
    return PreparedCookieSource{lease, cookies_of(*person_view)};
  }
  std::optional<std::string> current_view_url(WorkCookieContext&) override { return "https://a.test/page"; }
  std::optional<std::vector<std::string>> plan_cookie_copy(const std::string& site,
                                                           const std::optional<std::string>& url) override {
    calls.emplace_back("plan " + site + " " + url.value_or("-"));
    // Runs in the middle of the copy, after the source was obtained and before the plan is
    // returned, so a test can let time pass or remove the context at that point.
    if (while_planning) while_planning();
    return plan;
  }
  std::function<void(const CookieTransferOutcome&)> copy_outcome_sink(const SharedWorkCookieRequest&) override {
    return [](const CookieTransferOutcome&) {};
  }
  void drain_agent_context_items(WorkCookieContext&) override { ++item_drains; }
  void settle_agent_cookie_request(const SharedWorkCookieRequest&) override { ++settlements; }
  void drain_completed_constructions() override { ++drains; }
  nomvel::platform::Clock& clock() override { return clock_; }

  // The context must exist. Each call makes the new request the owner, so calling it twice leaves
  // the first request without its context.
  SharedWorkCookieRequest request() {
    auto request = std::make_shared<WorkCookieRequest>(WorkCookieRequest{kAgent, kProfile, "a.test"});
    context->owner = request;
    return request;
  }
};

TEST(WorkCookieCopy, EveryRefusalEndsInTheFallbackSettlementAndAnAcceptedPlanStartsTheTransfer) {
  struct Case {
    const char* name;
    std::function<void(CopyHost&, WorkCookieRequest&)> setup;
    bool started;
    bool items_drained = false;
  };
  const auto plan_of = [](std::size_t n) {
    return [n](CopyHost& h, WorkCookieRequest&) {
      // The entries are all alike, and a started transfer must list exactly the plan, so
      // duplicates count towards the limit of eight and are not merged.
      h.plan = std::vector<std::string>(n, "https://a.test/");
    };
  };
  const std::vector<Case> cases{
      {"a plan of one entry", plan_of(1), true},
      {"a plan of eight entries", plan_of(8), true},
      {"an empty plan", plan_of(0), false, true},
      {"a plan of nine entries", plan_of(9), false, true},
      {"a plan taken just before the deadline's grace ends",
       [](CopyHost& h, WorkCookieRequest&) { h.while_planning = [&h] { h.clock_.advance(25s - 1ns); }; }, true},
      {"a plan taken once the grace ended",
       [](CopyHost& h, WorkCookieRequest&) { h.while_planning = [&h] { h.clock_.advance(25s); }; }, false, true},
      {"no plan", [](CopyHost& h, WorkCookieRequest&) { h.plan.reset(); }, false},
      {"context closing", [](CopyHost& h, WorkCookieRequest&) { h.context->closing = true; }, false},
      {"native record not ready", [](CopyHost& h, WorkCookieRequest&) { h.context->native_ready = false; }, false},
      {"source profile closed", [](CopyHost& h, WorkCookieRequest&) { h.closed = true; }, false},
      {"no environment", [](CopyHost& h, WorkCookieRequest&) { h.environment = false; }, false},
      {"no site", [](CopyHost&, WorkCookieRequest& r) { r.site.reset(); }, false},
      {"cookie slot busy", [](CopyHost& h, WorkCookieRequest&) { h.context->cookie_slot_busy = true; }, false},
      {"pending items borrowed", [](CopyHost& h, WorkCookieRequest&) { h.context->items_borrowed = true; }, false},
      {"reader unavailable", [](CopyHost& h, WorkCookieRequest&) { h.context->reader_available = false; }, false},
      {"context gone while planning",
       [](CopyHost& h, WorkCookieRequest&) { h.while_planning = [&h] { h.context.reset(); }; }, false},
      {"no live source and none prepared",
       [](CopyHost& h, WorkCookieRequest&) {
         // Both have to fail: without a live source alone, the copy goes on with a prepared one.
         h.live_source = false;
         h.prepare_refusal = 3;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyHost host;
    const SharedWorkCookieRequest request = host.request();
    c.setup(host, *request);
    // Read before the copy, because planning may advance the clock.
    const EngineInstant at = host.clock_.now();
    run_work_cookie_copy(host, request);
    // Checked before the loop runs: a started copy leaves its settlement for later, a refused one
    // settles exactly once.
    EXPECT_EQ(host.settlements, c.started ? 0 : 1);
    EXPECT_EQ(host.drains, 1);  // finished constructions are accepted on every path
    // Items are drained only when a plan came back and was turned down for its size or its
    // lateness; the earlier refusals, a missing plan and a vanished context leave them alone.
    EXPECT_EQ(host.item_drains, c.items_drained ? 1 : 0);
    if (!host.context) continue;
    EXPECT_EQ(static_cast<bool>(host.context->transfer), c.started);
    // A refusal must not free a slot it did not take: in the busy case the flag stays as the setup
    // left it.
    EXPECT_EQ(host.context->cookie_slot_busy, c.started || c.name == std::string("cookie slot busy"));
    if (c.started) {
      // Counted from the start of the copy, not from the end of planning. With planning that takes
      // 25s less 1ns, the transfer starts although its deadline passed almost 10s earlier.
      EXPECT_EQ(host.context->transfer->deadline, at + 15s);
      EXPECT_EQ(host.context->transfer->sources, *host.plan);
      // Its steps run to their end: the plan's source lists nothing to copy, or the grace has passed its deadline.
      host.world.run_until_idle();
      EXPECT_TRUE(host.context->transfer->shared->finished.load());
    }
  }
}

TEST(WorkCookieCopy, AContextOwnedByAnotherRequestOnlySettles) {
  CopyHost host;
  const SharedWorkCookieRequest request = host.request();
  const SharedWorkCookieRequest replacement = host.request();  // the context now belongs to another request
  run_work_cookie_copy(host, request);
  EXPECT_EQ(host.settlements, 1);
  // Ownership is checked before any source is looked for, and the slot stays free for the request
  // that owns the context.
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(host.context->transfer);
  EXPECT_FALSE(host.context->cookie_slot_busy);
}

TEST(WorkCookieCopy, APreparedSourceIsKeptForItsContextAfterASuccessAndReleasedOtherwise) {
  for (const bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "copy started" : "copy refused");
    CopyHost host;
    host.live_source = false;
    // An empty plan refuses only after the source was prepared, so there is a lease to give back.
    if (!succeeds) host.plan = std::vector<std::string>{};
    run_work_cookie_copy(host, host.request());
    EXPECT_EQ(host.calls.front(), "find");
    EXPECT_EQ(host.calls.at(1), "prepare");
    EXPECT_EQ(host.sources.holds(kAgent), succeeds);
    EXPECT_EQ(host.prepared_lease.expired(), !succeeds);
  }
  // A kept source goes once its context is gone: the next copy prunes it first and accepts constructions.
  CopyHost host;
  host.live_source = false;
  run_work_cookie_copy(host, host.request());
  ASSERT_TRUE(host.sources.holds(kAgent));
  // Copied now, since the second copy prepares a source of its own and overwrites prepared_lease.
  const std::weak_ptr<void> kept = host.prepared_lease;
  const ViewKey other{0x7200, 2};
  host.context_key = other;  // the first context is gone, another one takes a copy
  // Built by hand because request() always names kAgent.
  auto request = std::make_shared<WorkCookieRequest>(WorkCookieRequest{other, kProfile, "a.test"});
  host.context.emplace();
  host.context->native_ready = true;
  host.context->owner = request;
  host.drains = 0;
  run_work_cookie_copy(host, request);
  EXPECT_TRUE(kept.expired());
  EXPECT_FALSE(host.sources.holds(kAgent));
  EXPECT_TRUE(host.sources.holds(other));
  EXPECT_EQ(host.drains, 2);  // after the pruning, and at the end
}

TEST(WorkCookieCopyDeadline, IsFifteenSecondsAheadAndNoneWhenThatDoesNotFit) {
  const EngineInstant now = std::chrono::steady_clock::now();
  EXPECT_EQ(work_cookie_copy_deadline(now), now + 15s);
  // Only 14s are left before the largest instant, so adding 15s would overflow; the answer is no
  // deadline, not a wrapped or clamped one.
  EXPECT_EQ(work_cookie_copy_deadline(EngineInstant::max() - 14s), std::nullopt);
}

TEST(AgentCookieRequestEnd, ReleasesTheKeptSourceAvoidsTheProfileAndSettles) {
  CopyHost host;
  ViewConstructionTables tables;
  agent_stubs::InertConstructionServices services;
  agent_stubs::InertAgentNative native;
  AgentHost agents{tables, services, native, nullptr};
  host.live_source = false;
  const SharedWorkCookieRequest request = host.request();
  run_work_cookie_copy(host, request);
  ASSERT_TRUE(host.sources.holds(kAgent));
  // Cleared so that the count below belongs to ending the request alone. Settlements need no
  // reset, as the started copy made none.
  host.drains = 0;
  end_agent_cookie_request(host, agents, request);
  EXPECT_FALSE(host.sources.holds(kAgent));
  EXPECT_TRUE(host.prepared_lease.expired());
  EXPECT_EQ(host.drains, 1);
  EXPECT_TRUE(agents.pending_profile_operations.contains(kProfile));
  EXPECT_EQ(host.settlements, 1);
  // Without a kept source nothing is released, and the profile stays avoided.
  end_agent_cookie_request(host, agents, request);
  EXPECT_EQ(host.drains, 1);
  // Settling does not depend on a kept source and is not limited to once: a second end of the same
  // request settles again.
  EXPECT_EQ(host.settlements, 2);
}

}  // namespace work_cookie_copy_test
