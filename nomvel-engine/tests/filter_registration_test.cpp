#include "nomvel/engine/filter_registration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent_stubs.hpp"
#include "fake_runtime.hpp"
#include "nomvel/engine/agent_contexts.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace filter_registration_test {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

// One view of the fake browser with its filter set and book; the book's observer records what it hears.
struct Rig {
  fake::FakeWorld world;
  std::shared_ptr<wv::Environment> environment;
  std::shared_ptr<wv::Controller> controller =
      fake_runtime::make_fake_controller(world, "/profiles/default", &environment);
  std::shared_ptr<wv::WebView> view = controller ? *controller->get_CoreWebView2() : nullptr;
  SharedViewFilterSet set = std::make_shared<ViewFilterSet>();
  SharedFilterBook book = std::make_shared<FilterRegistrationBook>();
  std::vector<FilterStatus> heard;
  int handled = 0;  // requests that reached any registration's handler

  Rig() {
    book->observer = [this](FilterStatus status) { heard.push_back(status); };
  }
  ContentFilterRegistration install() {
    auto made = install_filter_registration(
        view,
        [this](wv::WebView&, wv::WebResourceRequestedEventArgs&) {
          ++handled;
          return wv::S_OK;
        },
        set, book);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : ContentFilterRegistration{};
  }
  void pause(bool paused) {
    set->paused->store(paused);
    notify_filter_pause(*set);
  }
  // Whether an image request of the page reaches a handler.
  bool filtered() {
    const int before = handled;
    world.page_request(*view, "https://ads.test/a.png", wv::WebResourceContext::IMAGE);
    world.run_until_idle();
    return handled > before;
  }
  int calls_of(std::string_view member) const {
    return static_cast<int>(std::ranges::count(world.calls(), std::string(member)));
  }
};

TEST(FilterRegistration, AFifthRegistrationFiltersButKeepsItsSlotsThroughPauseChanges) {
  Rig rig;
  ASSERT_NE(rig.view, nullptr);
  std::vector<ContentFilterRegistration> registrations;
  for (int i = 0; i < 5; ++i) registrations.push_back(rig.install());
  EXPECT_EQ(rig.set->listeners.size(), kMaxFilterPauseListeners);
  EXPECT_FALSE(registrations[4].listener_active);
  EXPECT_TRUE(rig.filtered());

  rig.pause(true);
  std::vector<std::size_t> installed;
  for (const auto& registration : registrations) installed.push_back(*registration.installed);
  EXPECT_EQ(installed, (std::vector<std::size_t>{0, 0, 0, 0, 16}));
  EXPECT_TRUE(rig.filtered()) << "the fifth's slots still route the page's requests";

  // The first retires: its entry leaves the set, which does not take the fifth in.
  EXPECT_EQ(remove_view_filters(registrations[0]), FilterRetirement::AllRemoved);
  EXPECT_EQ(rig.set->listeners.size(), 3u);
  rig.pause(false);
  installed.clear();
  for (const auto& registration : registrations) installed.push_back(*registration.installed);
  EXPECT_EQ(installed, (std::vector<std::size_t>{0, 16, 16, 16, 16}));
  for (std::size_t i = 1; i < registrations.size(); ++i) {
    EXPECT_EQ(remove_view_filters(registrations[i]), FilterRetirement::AllRemoved) << i;
  }
  EXPECT_FALSE(rig.filtered()) << "nothing of the five is left";
}

TEST(FilterRegistration, AFailedHandlerRemovalAnswersSomeRemainAndRemovesNoSlot) {
  Rig rig;
  ASSERT_NE(rig.view, nullptr);
  auto registration = rig.install();
  rig.world.fail_call("remove_WebResourceRequested", 1, wv::E_FAIL, fake::FailAt::call);
  const int removals = rig.calls_of("RemoveWebResourceRequestedFilter");
  testing::internal::CaptureStderr();
  EXPECT_EQ(remove_view_filters(registration), FilterRetirement::SomeRemain);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(kHandlerRemovalFailedPrefix) + wv::hr_text(wv::E_FAIL) + "\n");
  EXPECT_EQ(rig.calls_of("RemoveWebResourceRequestedFilter"), removals);
  EXPECT_EQ(*registration.installed, kProtectionFilterSlots);
  EXPECT_TRUE(*registration.retired);
  EXPECT_TRUE(rig.set->listeners.empty());
  rig.pause(true);
  EXPECT_EQ(*registration.installed, kProtectionFilterSlots) << "a retired registration follows no pause";
}

// While a replacement's registration is installed before the one it replaces retires, both handlers hear the view's
// requests: only the newest live one decides, so a request is judged and counted once, and the one before decides
// again when the newer retires. A handler that would not come off keeps deciding, since its slots still route to it.
TEST(FilterRegistration, OnlyTheNewestLiveRegistrationsHandlerDecides) {
  Rig rig;
  ASSERT_NE(rig.view, nullptr);
  std::vector<int> decided(3, 0);
  const auto install = [&rig, &decided](int index) {
    auto made = install_filter_registration(
        rig.view,
        [&decided, index](wv::WebView&, wv::WebResourceRequestedEventArgs&) {
          ++decided[index];
          return wv::S_OK;
        },
        rig.set, rig.book);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : ContentFilterRegistration{};
  };
  const auto request = [&rig, &decided] {
    std::ranges::fill(decided, 0);
    rig.world.page_request(*rig.view, "https://ads.test/a.png", wv::WebResourceContext::IMAGE);
    rig.world.run_until_idle();
    return decided;
  };
  auto first = install(0);
  auto second = install(1);
  EXPECT_EQ(request(), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(remove_view_filters(second), FilterRetirement::AllRemoved);
  EXPECT_EQ(request(), (std::vector<int>{1, 0, 0})) << "the one before decides again";

  auto third = install(2);
  rig.world.fail_call("remove_WebResourceRequested", rig.calls_of("remove_WebResourceRequested") + 1, wv::E_FAIL,
                      fake::FailAt::call);
  testing::internal::CaptureStderr();
  EXPECT_EQ(remove_view_filters(third), FilterRetirement::SomeRemain);
  static_cast<void>(testing::internal::GetCapturedStderr());
  EXPECT_EQ(request(), (std::vector<int>{0, 0, 1})) << "a handler that stays on decides";
  EXPECT_EQ(remove_view_filters(third), FilterRetirement::AllRemoved) << "a later retry takes it off";
  EXPECT_EQ(request(), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(remove_view_filters(first), FilterRetirement::AllRemoved);
  EXPECT_TRUE(rig.set->handlers.empty());
}

// A slot that will not come off at retirement is stranded in the book and published; the next registration on the
// view retries it through its retry callback, and one that fails again stays stranded with its line.
TEST(FilterRegistration, AStrandedSlotIsRetriedByTheNextRegistrationsRetry) {
  Rig rig;
  ASSERT_NE(rig.view, nullptr);
  auto first = rig.install();
  EXPECT_TRUE(rig.heard.empty()) << "nothing changed yet";
  int removes = rig.calls_of("RemoveWebResourceRequestedFilter");
  rig.world.fail_call("RemoveWebResourceRequestedFilter", removes + 3, wv::E_FAIL, fake::FailAt::call);
  testing::internal::CaptureStderr();
  EXPECT_EQ(remove_view_filters(first), FilterRetirement::SomeRemain);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(kFilterRemovalFailedPrefix) + wv::hr_text(wv::E_FAIL) + "\n");
  EXPECT_EQ(rig.book->stranded, std::vector<std::size_t>{13}) << "the third from the top; the others came off";
  EXPECT_EQ(rig.heard, (std::vector<FilterStatus>{{1, false}}));

  // The retry of a retired registration does nothing.
  retry_view_filters(*rig.book);
  EXPECT_EQ(rig.book->stranded.size(), 1u);

  auto second = rig.install();
  // The second's retry fails once more on the stranded slot, then removes it.
  removes = rig.calls_of("RemoveWebResourceRequestedFilter");
  rig.world.fail_call("RemoveWebResourceRequestedFilter", removes + 1, wv::E_FAIL, fake::FailAt::call);
  testing::internal::CaptureStderr();
  retry_view_filters(*rig.book);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(kStrandedFilterStaysPrefix) + wv::hr_text(wv::E_FAIL) + "\n");
  EXPECT_EQ(rig.book->stranded, std::vector<std::size_t>{13});
  retry_view_filters(*rig.book);
  EXPECT_TRUE(rig.book->stranded.empty());
  EXPECT_EQ(rig.heard, (std::vector<FilterStatus>{{1, false}, {0, false}, {1, false}, {0, false}}));
  EXPECT_EQ(*second.installed, kProtectionFilterSlots) << "the retry applied the pause: all 16 stay";
  EXPECT_EQ(remove_view_filters(second), FilterRetirement::AllRemoved);
  EXPECT_FALSE(rig.filtered());
}

// The observer hears the status only when the stranded count or the incomplete flag changes.
TEST(FilterRegistration, TheObserverHearsOnlyChanges) {
  Rig rig;
  ASSERT_NE(rig.view, nullptr);
  rig.set->paused->store(true);
  auto registration = rig.install();
  EXPECT_EQ(*registration.installed, 0u) << "installed while paused: no slots";
  EXPECT_TRUE(registration.handler);
  rig.pause(false);
  EXPECT_EQ(*registration.installed, kProtectionFilterSlots);
  rig.pause(true);
  EXPECT_TRUE(rig.heard.empty());

  // Refused twice on resume: unfiltered until the next resume, and published as incomplete.
  const int adds = rig.calls_of("AddWebResourceRequestedFilter");
  for (const int nth : {1, 2}) {
    rig.world.fail_call("AddWebResourceRequestedFilter", adds + nth, wv::E_FAIL, fake::FailAt::call);
  }
  testing::internal::CaptureStderr();
  rig.pause(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string(kFiltersNotResumedPrefix) + wv::hr_text(wv::E_FAIL) + "\n");
  EXPECT_EQ(*registration.installed, 0u);
  EXPECT_EQ(rig.heard, (std::vector<FilterStatus>{{0, true}}));
  notify_filter_pause(*rig.set);  // the same pause told again fills the slots in
  EXPECT_EQ(*registration.installed, kProtectionFilterSlots);
  notify_filter_pause(*rig.set);
  rig.pause(true);
  EXPECT_EQ(rig.heard, (std::vector<FilterStatus>{{0, true}, {0, false}}));
  EXPECT_EQ(remove_view_filters(registration), FilterRetirement::AllRemoved);
}

// Without a handler nothing is installed: the registration only retries what earlier ones stranded.
TEST(FilterRegistration, OneWithoutAHandlerInstallsNothingAndRetriesTheStrandedSlots) {
  Rig rig;
  ASSERT_NE(rig.view, nullptr);
  auto first = rig.install();
  const int removes = rig.calls_of("RemoveWebResourceRequestedFilter");
  rig.world.fail_call("RemoveWebResourceRequestedFilter", removes + 1, wv::E_FAIL, fake::FailAt::call);
  testing::internal::CaptureStderr();
  EXPECT_EQ(remove_view_filters(first), FilterRetirement::SomeRemain);
  static_cast<void>(testing::internal::GetCapturedStderr());
  ASSERT_EQ(rig.book->stranded, std::vector<std::size_t>{15});
  const int adds = rig.calls_of("AddWebResourceRequestedFilter");
  auto bare = install_filter_registration(rig.view, nullptr, rig.set, rig.book);
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->handler);
  EXPECT_EQ(*bare->installed, 0u);
  EXPECT_EQ(rig.calls_of("AddWebResourceRequestedFilter"), adds);
  EXPECT_TRUE(rig.set->listeners.empty());
  retry_view_filters(*rig.book);
  EXPECT_TRUE(rig.book->stranded.empty());
  EXPECT_FALSE(rig.filtered());
  EXPECT_EQ(remove_view_filters(*bare), FilterRetirement::AllRemoved);
}

// A slot refused at installation takes off what was added: nothing left, or, when a slot will not come off
// either, some left stranded in the book.
TEST(FilterRegistration, ARefusedInstallationAnswersWhatItLeft) {
  for (const bool stuck : {false, true}) {
    SCOPED_TRACE(stuck);
    Rig rig;
    ASSERT_NE(rig.view, nullptr);
    rig.world.fail_call("AddWebResourceRequestedFilter", 6, wv::E_FAIL, fake::FailAt::call);
    if (stuck) rig.world.fail_call("RemoveWebResourceRequestedFilter", 1, wv::E_FAIL, fake::FailAt::call);
    testing::internal::CaptureStderr();
    const auto made = install_filter_registration(
        rig.view, [](wv::WebView&, wv::WebResourceRequestedEventArgs&) { return wv::S_OK; }, rig.set, rig.book);
    static_cast<void>(testing::internal::GetCapturedStderr());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().error, wv::E_FAIL);
    EXPECT_EQ(made.error().left, stuck ? FilterInstallLeft::SomeLeft : FilterInstallLeft::NothingLeft);
    EXPECT_EQ(rig.book->stranded, stuck ? std::vector<std::size_t>{4} : std::vector<std::size_t>{});
    EXPECT_EQ(rig.calls_of("add_WebResourceRequested"), 0) << "the handler comes after the slots";
    EXPECT_TRUE(rig.set->listeners.empty());
  }
}

// The agent host's native side as the engine's: an agent view's filters are retired through their registration.
class RegistrationRetiringNative final : public agent_stubs::InertAgentNative {
 public:
  std::uint8_t remove_view_filters(const NativeFilterRegistration& registration) override {
    return retire_filter_registration(registration);
  }
};

// Each kind of view retires its filters through the same registration: once the view's browser ended they went with
// it, so its refused removals leave nothing stranded and nothing is reported; a live view whose removal fails is
// still reported, with its slot stranded for a later registration.
TEST(FilterRegistration, AViewWhoseBrowserEndedRetiresCleanlyWhileALiveViewsFailedRemovalIsReported) {
  enum class Kind { Tab, WorkResource, Agent };
  struct Case {
    const char* name;
    Kind kind;
    bool browser_ended;
  };
  const Case cases[] = {
      {"tab, browser ended", Kind::Tab, true},
      {"tab, removal refused", Kind::Tab, false},
      {"Work resource, browser ended", Kind::WorkResource, true},
      {"Work resource, removal refused", Kind::WorkResource, false},
      {"agent view, browser ended", Kind::Agent, true},
      {"agent view, removal refused", Kind::Agent, false},
  };
  const ViewKey view{0x51, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.environment);
    const auto filters = std::make_shared<ContentFilterRegistration>(rig.install());
    ASSERT_EQ(*filters->installed, kProtectionFilterSlots);
    if (c.browser_ended) {
      rig.world.exit_browser(*rig.environment, wv::BrowserProcessExitKind::FAILED);
      rig.world.run_until_idle();
    } else {
      rig.world.fail_call("RemoveWebResourceRequestedFilter", rig.calls_of("RemoveWebResourceRequestedFilter") + 1,
                          wv::E_FAIL, fake::FailAt::call);
    }
    const NativeFilterRegistration registration{view, 1, filters};
    std::vector<std::string> failures;
    bool retired = false;
    testing::internal::CaptureStderr();
    if (c.kind == Kind::Agent) {
      ViewConstructionTables tables;
      agent_stubs::InertConstructionServices services;
      RegistrationRetiringNative native;
      AgentHost host{tables, services, native, [&](std::string_view text) { failures.emplace_back(text); }};
      AgentContextEntry entry;
      entry.content_filter = registration;
      entry.flags.browser_exited = c.browser_ended;
      retired = report_agent_retirement(host, retire_agent_entry(host, entry, kAgentEndedCleanly));
      EXPECT_EQ(tables.failed, !retired);
    } else {
      ContentPolicyHost policy;
      policy.failure = [&](std::string_view text) { failures.emplace_back(text); };
      FilteredView listed{view, ViewKey{0x52, 1}, registration, false, nullptr};
      if (c.kind == Kind::Tab) {
        list_policy_view(policy, std::move(listed));
      } else {
        list_work_resource_view(policy, std::move(listed));
      }
      retired = unlist_policy_view(policy, view);
      EXPECT_TRUE(policy.views.empty() && policy.work_resources.empty());
      EXPECT_EQ(policy.cleanup_debt, !retired);
    }
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(retired, c.browser_ended);
    EXPECT_TRUE(*filters->retired);
    if (c.browser_ended) {
      EXPECT_TRUE(failures.empty()) << failures.front();
      EXPECT_TRUE(rig.book->stranded.empty());
      EXPECT_EQ(filters->view, nullptr) << "the registration let its view go";
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_EQ(failures, std::vector<std::string>{std::string(kRetirementFailedText)});
      EXPECT_EQ(rig.book->stranded.size(), 1u);
      EXPECT_NE(lines.find(kFilterRemovalFailedPrefix), std::string::npos) << lines;
      EXPECT_NE(lines.find(kRetirementFailedLine), std::string::npos) << lines;
    }
  }
}

}  // namespace filter_registration_test
