#include "nomvel/engine/work_request_refusal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "fake_world_view.hpp"
#include "guard_policy_table.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::engine {
namespace {

namespace wv2 = platform::webview2;
using namespace std::chrono_literals;

constexpr std::string_view kRefusalTarget = "https://app.example/form";
const NavigationScope kRefusalScope{{"app.example"}};

struct RefusalRig {
  platform::ManualClock clock;
  std::shared_ptr<TablePolicy> policy = std::make_shared<TablePolicy>();
  std::shared_ptr<AgentRequestGuard> guard = std::make_shared<AgentRequestGuard>(policy, clock);

  // A guard armed for kind 1 with scope permissions that allow one unsafe request.
  void armed(GuardPhase phase) {
    ASSERT_EQ(arm_guarded_navigation(*guard, 1, kRefusalTarget, kRefusalScope), 0);
    ASSERT_TRUE(guard->lock().with([&](AgentRequestGuardState& s) {
      s.phase = phase;
      s.navigated = true;
      s.scope_permissions = {1, 0};
      s.identity = {4, 5};
      s.exact_target = GuardPage{std::string(kRefusalTarget), {4, 5}};
    }));
  }
  void hand_off(std::string expected, bool consumed = false) {
    armed(GuardPhase::HandOff);
    ASSERT_TRUE(guard->lock().with([&](AgentRequestGuardState& s) {
      HandOffWindow w;
      w.deadline = clock.now() + 10s;
      w.expected_target = std::move(expected);
      w.identity = {4, 5};
      w.consumed = consumed;
      s.window = std::move(w);
    }));
  }
};

TEST(WorkRequestRefusal, DestinationClasses) {
  EXPECT_EQ(fetch_destination_class("iframe"), 0);
  EXPECT_EQ(fetch_destination_class("frame"), 0);
  EXPECT_EQ(fetch_destination_class("document"), 1);
  EXPECT_EQ(fetch_destination_class("empty"), 2);
  EXPECT_EQ(fetch_destination_class(std::nullopt), 2);
}

// One decision per row: the guard's state, then the request.
struct RefusalRow {
  const char* name;
  std::function<void(RefusalRig&)> prepare;
  std::string method;
  std::uint8_t destination;
  std::string url;
  bool allowed;
};

TEST(WorkRequestRefusal, DecisionTable) {
  const std::string target(kRefusalTarget);
  const std::vector<RefusalRow> rows = {
      {"a POST into an iframe", [](RefusalRig& r) { r.armed(GuardPhase::Settled); }, "POST", 0, target, true},
      {"GET", [](RefusalRig& r) { r.armed(GuardPhase::Settled); }, "GET", 1, target, true},
      {"HEAD", [](RefusalRig& r) { r.armed(GuardPhase::Settled); }, "HEAD", 2, target, true},
      {"OPTIONS", [](RefusalRig& r) { r.armed(GuardPhase::Settled); }, "OPTIONS", 1, target, true},
      {"lower-case get is no safe method", [](RefusalRig& r) { r.armed(GuardPhase::Settled); }, "get", 2, target,
       false},
      {"ended: GET refused", [](RefusalRig& r) { r.armed(GuardPhase::Ended); }, "GET", 1, target, false},
      {"retired: an iframe refused", [](RefusalRig& r) { r.armed(GuardPhase::Retired); }, "GET", 0, target, false},
      {"top-level POST outside the scope", [](RefusalRig& r) { r.armed(GuardPhase::Settled); }, "POST", 1,
       "https://elsewhere.example/", false},
      {"top-level POST inside the scope", [](RefusalRig& r) { r.armed(GuardPhase::Settled); }, "POST", 1,
       "https://app.example/other", true},
      {"no scope permission",
       [](RefusalRig& r) {
         r.armed(GuardPhase::Settled);
         (void)r.guard->lock().with([](AgentRequestGuardState& s) { s.scope_permissions = {0, 0}; });
       },
       "POST", 1, target, false},
      {"a first permission byte of 2: no scope applies",
       [](RefusalRig& r) {
         r.armed(GuardPhase::Settled);
         (void)r.guard->lock().with([](AgentRequestGuardState& s) { s.scope_permissions = {2, 1}; });
       },
       "POST", 1, target, false},
      {"class 2 outside phases 2 and 7", [](RefusalRig& r) { r.armed(GuardPhase::Settled); }, "POST", 2, target, false},
      {"class 2 in phase 2 for the exact target", [](RefusalRig& r) { r.armed(GuardPhase::Started); }, "POST", 2,
       target, true},
      {"class 2 in phase 2 for another URL", [](RefusalRig& r) { r.armed(GuardPhase::Started); }, "POST", 2,
       "https://app.example/other", false},
      {"class 2 in phase 2 of another page identity",
       [](RefusalRig& r) {
         r.armed(GuardPhase::Started);
         (void)r.guard->lock().with([](AgentRequestGuardState& s) { s.identity = {4, 6}; });
       },
       "POST", 2, target, false},
      {"hand-off: class 1 before the deadline", [](RefusalRig& r) { r.hand_off(""); }, "POST", 1,
       "https://anything.example/", true},
      {"hand-off: class 1 after the deadline",
       [](RefusalRig& r) {
         r.hand_off("");
         r.clock.advance(10s);
       },
       "POST", 1, target, false},
      {"hand-off: class 2 for the expected URL", [](RefusalRig& r) { r.hand_off(std::string(kRefusalTarget)); }, "POST",
       2, target, true},
      {"hand-off: class 2 for another URL", [](RefusalRig& r) { r.hand_off(std::string(kRefusalTarget)); }, "POST", 2,
       "https://app.example/other", false},
      {"hand-off: class 2 once consumed", [](RefusalRig& r) { r.hand_off(std::string(kRefusalTarget), true); }, "POST",
       2, target, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RefusalRig rig;
    row.prepare(rig);
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(work_request_allowed(*rig.guard, row.method, row.destination, row.url), row.allowed);
  }
}

TEST(WorkRequestRefusal, OneUnsafeRequestPerGuardAndOneClassTwoPerWindow) {
  RefusalRig rig;
  rig.armed(GuardPhase::Settled);
  EXPECT_FALSE(work_request_allowed(*rig.guard, "POST", 1, "https://elsewhere.example/"));
  EXPECT_TRUE(work_request_allowed(*rig.guard, "POST", 1, "https://app.example/a"));
  EXPECT_FALSE(work_request_allowed(*rig.guard, "POST", 1, "https://app.example/a")) << "the single-use flag";
  const auto s = *rig.guard->lock().with([](AgentRequestGuardState& st) { return st; });
  EXPECT_TRUE(s.single_use_spent);
  EXPECT_FALSE(s.exact_target.has_value());

  RefusalRig window;
  window.hand_off(std::string(kRefusalTarget));
  EXPECT_TRUE(work_request_allowed(*window.guard, "POST", 2, kRefusalTarget));
  EXPECT_FALSE(work_request_allowed(*window.guard, "POST", 2, kRefusalTarget)) << "the expected target is cleared";

  RefusalRig poisoned;
  EXPECT_THROW((void)poisoned.guard->lock().with([](AgentRequestGuardState&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_FALSE(work_request_allowed(*poisoned.guard, "GET", 0, kRefusalTarget));
}

struct RefusalView {
  fake_world_view::FakeWorldView view;
  RefusalRig rig;

  const wv2::fake::ServedRequest& request(std::string method, std::string headers,
                                          std::string uri = std::string(kRefusalTarget)) {
    view.world.page_request(*view.web_view,
                            wv2::WebResourceRequest{std::move(uri), std::move(method), "a=1", std::move(headers)},
                            wv2::WebResourceContext::DOCUMENT);
    view.world.run_until_idle();
    return view.world.served(*view.web_view).back();
  }
};

TEST(WorkRequestRefusal, TheHandlerAnswersTheOnePreparedResponse) {
  RefusalView v;
  v.view.world.web().add(wv2::fake::Route::page(std::string(kRefusalTarget), "<p>posted</p>"));
  v.view.world.web().add(wv2::fake::Route::page("https://app.example/frame", "<p>framed</p>"));
  v.rig.armed(GuardPhase::Settled);
  auto refusal = install_work_request_refusal(*v.view.web_view, *v.view.environment, v.rig.guard);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(std::ranges::count(v.view.world.calls(), std::string("CreateWebResourceResponse")), 1);

  const auto& refused = v.request("POST", "Sec-Fetch-Dest: document", "https://elsewhere.example/");
  EXPECT_TRUE(refused.fulfilled);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.reason, "Work request refused");
  EXPECT_EQ(refused.headers, "Cache-Control: no-store\r\nContent-Length: 0");
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(v.request("POST", "sec-fetch-dest: iframe", "https://app.example/frame").status, 200);
  EXPECT_EQ(v.request("POST", "Sec-Fetch-Dest: " + std::string(33, 'x')).status, 403) << "an over-long value";
  EXPECT_EQ(v.request(std::string(33, 'P'), "Sec-Fetch-Dest: iframe").status, 403) << "a method of 33 units";
  EXPECT_EQ(v.request("POST", "").status, 403) << "no header: class 2";
  EXPECT_EQ(v.request("POST", "Sec-Fetch-Dest: document").status, 200) << "the first in scope";
  EXPECT_EQ(v.request("POST", "Sec-Fetch-Dest: document").status, 403) << "the second";
  EXPECT_EQ(v.request("GET", "").status, 200);
  end_guarded_navigation(*v.rig.guard);
  EXPECT_EQ(v.request("GET", "Sec-Fetch-Dest: iframe").status, 403) << "an ended guard refuses everything";
  EXPECT_EQ(std::ranges::count(v.view.world.calls(), std::string("CreateWebResourceResponse")), 1) << "created once";

  EXPECT_EQ(remove_work_request_refusal(*refusal), wv2::S_OK);
  EXPECT_EQ(v.request("POST", "").status, 200) << "nothing is filtered any more";
}

TEST(WorkRequestRefusal, AFailingStepUndoesTheEarlierOnes) {
  for (const char* member :
       {"AddWebResourceRequestedFilter", "add_WebResourceRequested", "CreateWebResourceResponse"}) {
    SCOPED_TRACE(member);
    RefusalView v;
    v.view.world.web().add(wv2::fake::Route::page(std::string(kRefusalTarget), "<p>posted</p>"));
    v.rig.armed(GuardPhase::Ended);
    v.view.world.fail_call(member, 1, wv2::E_FAIL, wv2::fake::FailAt::call);
    EXPECT_FALSE(install_work_request_refusal(*v.view.web_view, *v.view.environment, v.rig.guard).has_value());
    EXPECT_EQ(v.request("POST", "").status, 200) << "no handler is left behind";
    auto* view22 = *v.view.web_view->as_WebView_22();
    EXPECT_EQ(view22->RemoveWebResourceRequestedFilterWithRequestSourceKinds(std::string(kWorkRefusalFilter),
                                                                             wv2::WebResourceContext::DOCUMENT,
                                                                             wv2::WebResourceRequestSourceKinds::ALL),
              wv2::E_INVALIDARG)
        << "no filter is left behind";
  }
  RefusalView v;
  v.view.world.withhold(wv2::fake::Interface::WebView_22);
  EXPECT_FALSE(install_work_request_refusal(*v.view.web_view, *v.view.environment, v.rig.guard).has_value());
}

}  // namespace
}  // namespace nomvel::engine
