// Extension window requests on a UI thread of its own with the host installed there: which tab a request is adopted
// beside (the front record, else a front grant), every way it is declined with both references let go, and the
// backoff of native extension operations on the manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/extension_windows.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "host/thread_cells.hpp"
#include "nomvel/platform/fakes.hpp"
#include "ui_thread.hpp"

namespace extension_windows_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
using nomvel::platform::win32::HWND;
using ui_thread::on_ui_thread;
using TimePoint = nomvel::platform::Clock::time_point;

constexpr ViewKey kProfile{1, 1};
constexpr ViewKey kFrontTab{2, 1};
constexpr ViewKey kGrantTab{2, 2};
constexpr HWND kFrontWindow{100};
constexpr HWND kOtherWindow{200};
constexpr ExtensionKey kKey{kProfile, 7, 8, 0x1234};
constexpr std::uint8_t kAdopted = 3;
const TimePoint kNow = TimePoint{} + 1h;

// An object standing for a web view: the decision compares these pointers and never calls through them.
struct ObjectStandIn {
  char byte = 0;
};
std::shared_ptr<wv2::WebView> web_view_stand_in() {
  auto holder = std::make_shared<ObjectStandIn>();
  return {holder, reinterpret_cast<wv2::WebView*>(holder.get())};
}

struct Adoption {
  ViewKey target;
  std::uint64_t epoch;
  std::string uri;
  HWND foreground;
};

// The host around the decision: its records, a browser window in front holding both tabs, and the adoptions made.
class ScriptedServices final : public ExtensionWindowServices {
 public:
  ScriptedServices() {
    kept.profile_environments[kProfile] = environment;
    kept.profile_tabs[kProfile] = {{true, kFrontTab}, {true, kGrantTab}};
    kept.tab_profiles[kFrontTab] = kProfile;
    kept.tab_profiles[kGrantTab] = kProfile;
    auto& host = kept.hosts[kKey.host_words()];
    host.key = kKey;
    host.live = std::make_shared<std::atomic<bool>>(true);
    host.web_view = requester;
    *host.front_grant.try_borrow_mut() = FrontGrant{kNow + 10s, kGrantTab, 1};
    kept.front = FrontExtensionRecord{kKey, kFrontTab, kFrontWindow, std::make_shared<std::atomic<bool>>(true),
                                         requester};
  }

  FrontGrant grant() { return *kept.hosts.at(kKey.host_words()).front_grant.try_borrow(); }

  ExtensionWindowRequest request() const {
    return ExtensionWindowRequest{true, kKey, "https://a.test/new", requester, environment};
  }

  ExtensionWindowRecords& records(EngineHost&) override { return kept; }
  bool profile_is_blocked(EngineHost&, ViewKey profile) override { return blocked.contains(profile); }
  HWND foreground_window() override { return foreground; }
  TimePoint now() override { return clock_now; }
  std::optional<HWND> stage_window_of(EngineHost&, ViewKey) override { return stage_window; }
  bool view_accepts_uri(EngineHost&, ViewKey, std::string_view uri) override { return uri != refused_uri; }
  bool view_ready(EngineHost&, ViewKey view) override { return !unready.contains(view); }
  std::uint8_t adopt_extension_window(EngineHost&, ViewKey target, const ExtensionKey& key, std::uint64_t epoch,
                                      ExtensionWindowRequest adopted, HWND window) override {
    EXPECT_EQ(key, kKey);
    EXPECT_EQ(adopted.web_view, requester);
    adoptions.push_back({target, epoch, adopted.uri, window});
    return kAdopted;
  }

  std::shared_ptr<wv2::WebView> requester = web_view_stand_in();
  std::shared_ptr<const void> environment = std::make_shared<int>(5);
  ExtensionWindowRecords kept;
  ViewKeySet blocked;
  ViewKeySet unready;
  HWND foreground = kFrontWindow;
  std::optional<HWND> stage_window = kFrontWindow;
  TimePoint clock_now = kNow;
  std::string refused_uri = "https://refused.test/";
  std::vector<Adoption> adoptions;
};

// Installs the host with both tabs as live views of committed documents; gives their epochs.
std::vector<std::uint64_t> install_host_with_tabs() {
  EXPECT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
  std::vector<std::uint64_t> epochs;
  auto cell = host_cells::host().try_borrow_mut();
  for (ViewKey tab : {kFrontTab, kGrantTab}) {
    HostViewEntry entry{new_view_cell(), nullptr, nullptr};
    epochs.push_back(begin_navigation_epoch(*entry.cell, "https://tab.test/", std::nullopt).value_or(0));
    (*cell)->views().emplace(tab, std::move(entry));
  }
  return epochs;
}

// Routes one request through the host's entry and checks that a decline kept neither reference.
ExtensionWindowOutcome route(ScriptedServices& services, ExtensionWindowRequest request) {
  const std::weak_ptr<wv2::WebView> web_view = request.web_view;
  const std::weak_ptr<const void> environment = request.environment;
  const long web_view_refs = web_view.use_count();
  const long environment_refs = environment.use_count();
  const auto outcome = enter_extension_window_request(std::move(request), services);
  if (!outcome) {
    EXPECT_EQ(web_view.use_count(), web_view_refs - 1) << "a decline lets go of the web view";
    EXPECT_EQ(environment.use_count(), environment_refs - 1) << "and of the environment";
  }
  return outcome;
}

TEST(ExtensionWindows, TheFrontRecordInFrontDecidesElseTheGrant) {
  on_ui_thread([] {
    const auto epochs = install_host_with_tabs();
    ScriptedServices services;
    EXPECT_EQ(route(services, services.request()), kAdopted);
    ASSERT_EQ(services.adoptions.size(), 1u);
    EXPECT_EQ(services.adoptions[0].target, kFrontTab);
    EXPECT_EQ(services.adoptions[0].epoch, epochs[0]);
    EXPECT_EQ(services.adoptions[0].uri, "https://a.test/new");
    EXPECT_EQ(services.adoptions[0].foreground, kFrontWindow);
    EXPECT_EQ(services.grant().remaining_uses, 1) << "the front record spends no grant";

    // The front record's window is not in front: the grant decides, in the window that is.
    services.foreground = kOtherWindow;
    services.stage_window = kOtherWindow;
    EXPECT_EQ(route(services, services.request()), kAdopted);
    ASSERT_EQ(services.adoptions.size(), 2u);
    EXPECT_EQ(services.adoptions[1].target, kGrantTab);
    EXPECT_EQ(services.adoptions[1].epoch, epochs[1]);
    EXPECT_EQ(services.grant().remaining_uses, 0);
    EXPECT_EQ(route(services, services.request()), std::nullopt) << "a 1-use grant adopts once";
    EXPECT_EQ(services.adoptions.size(), 2u);
  });
}

TEST(ExtensionWindows, AGrantHoldsUntilItsExpiryInclusive) {
  struct Case {
    std::chrono::nanoseconds after_expiry;
    bool adopted;
  };
  for (const Case c : {Case{-1s, true}, Case{0ns, true}, Case{1ns, false}, Case{1h, false}}) {
    on_ui_thread([c] {
      install_host_with_tabs();
      ScriptedServices services;
      services.foreground = kOtherWindow;  // the front record is skipped
      services.stage_window = kOtherWindow;
      services.clock_now = kNow + 10s + c.after_expiry;
      EXPECT_EQ(route(services, services.request()).has_value(), c.adopted) << c.after_expiry.count();
    });
  }
}

TEST(ExtensionWindows, RequestsThatDoNotFitAreDeclined) {
  struct Case {
    const char* name;
    void (*change)(ScriptedServices&, ExtensionWindowRequest&) = nullptr;
    std::uint8_t uses_left;  // of the grant, after the request
  };
  const Case cases[] = {
      {"adoption not allowed", [](auto&, auto& r) { r.adoption_allowed = false; }, 1},
      {"a blocked profile", [](auto& s, auto&) { s.blocked.insert(kProfile); }, 1},
      {"a profile without adoption", [](auto& s, auto&) { s.kept.no_adoption_profiles.insert(kProfile); }, 1},
      {"an unregistered extension", [](auto&, auto& r) { r.key.context_low = 9; }, 1},
      {"the same host words, another context object", [](auto&, auto& r) { r.key.context_identity = 1; }, 1},
      {"another environment object", [](auto&, auto& r) { r.environment = std::make_shared<int>(5); }, 1},
      {"another web view of the same key", [](auto&, auto& r) { r.web_view = web_view_stand_in(); }, 1},
      {"no window in front of the grant's tab", [](auto& s, auto&) { s.stage_window = kFrontWindow; }, 1},
      {"the grant's tab is being changed", [](auto& s, auto&) { s.stage_window = std::nullopt; }, 1},
      {"the grant's tab is not listed",
       [](auto& s, auto&) { s.kept.profile_tabs[kProfile] = {{false, kGrantTab}}; }, 1},
      {"a dead extension host",
       [](auto& s, auto&) { s.kept.hosts.at(kKey.host_words()).live->store(false); }, 1},
      {"the tab is another profile's", [](auto& s, auto&) { s.kept.tab_profiles[kGrantTab] = {9, 9}; }, 0},
      {"the target refuses the URI", [](auto& s, auto& r) { r.uri = s.refused_uri; }, 0},
      {"the target is not ready", [](auto& s, auto&) { s.unready.insert(kGrantTab); }, 0},
  };
  for (const Case& c : cases) {
    on_ui_thread([&c] {
      install_host_with_tabs();
      ScriptedServices services;
      services.foreground = kOtherWindow;
      services.stage_window = kOtherWindow;
      auto request = services.request();
      c.change(services, request);
      EXPECT_EQ(route(services, std::move(request)), std::nullopt) << c.name;
      EXPECT_TRUE(services.adoptions.empty()) << c.name;
      EXPECT_EQ(services.grant().remaining_uses, c.uses_left) << c.name;
    });
  }
}

TEST(ExtensionWindows, ATargetWithoutALiveDocumentOrAViewIsDeclined) {
  on_ui_thread([] {
    install_host_with_tabs();
    ScriptedServices services;
    {
      auto cell = host_cells::host().try_borrow_mut();
      retire_view_cell(*(*cell)->views().at(kFrontTab).cell);
    }
    EXPECT_EQ(route(services, services.request()), std::nullopt) << "a retired view";
    {
      auto cell = host_cells::host().try_borrow_mut();
      (*cell)->views().erase(kFrontTab);
    }
    EXPECT_EQ(route(services, services.request()), std::nullopt) << "a view gone from the host";
  });
}

TEST(ExtensionWindows, ABusyAbsentClosedOrInstallingHostDeclines) {
  on_ui_thread([] {
    ScriptedServices services;
    EXPECT_EQ(route(services, services.request()), std::nullopt) << "no host";
    install_host_with_tabs();
    {
      auto held = host_cells::host().try_borrow();
      EXPECT_EQ(route(services, services.request()), std::nullopt) << "a borrowed host";
    }
    host_cells::installing = true;
    EXPECT_EQ(route(services, services.request()), std::nullopt) << "installing";
    host_cells::installing = false;
    EXPECT_EQ(route(services, services.request()), kAdopted) << "free again";
    set_host_closed();
    EXPECT_EQ(route(services, services.request()), std::nullopt) << "closed";
    EXPECT_EQ(services.adoptions.size(), 1u);
  });
}

TEST(ExtensionBackoff, ATimedOutOperationHoldsTheNextThirtySeconds) {
  on_ui_thread([] {
    nomvel::platform::ManualClock clock;
    int calls = 0;
    std::expected<int, std::string> answer = std::unexpected(std::string(kExtensionOperationTimedOutText));
    const auto query = [&] {
      return run_extension_operation<int>(clock, [&]() -> std::expected<int, std::string> {
        ++calls;
        return answer;
      });
    };
    EXPECT_EQ(query().error(), kExtensionOperationTimedOutText);
    EXPECT_EQ(calls, 1);
    answer = 42;
    clock.advance(29'999ms);
    EXPECT_EQ(query().error(), kExtensionOperationTimedOutText) << "fails at once within the backoff";
    EXPECT_EQ(calls, 1);
    clock.advance(1ms);
    EXPECT_EQ(query(), 42) << "asks again once 30 s have passed";
    EXPECT_EQ(calls, 2);
    // Another failure starts no backoff; a success after a timeout clears it.
    answer = std::unexpected(std::string("Native extension operation failed."));
    EXPECT_FALSE(query());
    EXPECT_FALSE(extension_backoff_active(clock.now()));
    set_extension_backoff(clock.now() + 1h);
    EXPECT_TRUE(extension_backoff_active(clock.now()));
    set_extension_backoff(std::nullopt);
    answer = 7;
    EXPECT_EQ(query(), 7);
  });
}

// ---- Cleanup after a native tab adoption --------------------------------------------------------------------------

// A main loop that cannot take the cleanup.
class RefusingRunner final : public MainLoopDispatcher {
 public:
  bool run_on_main_loop(MainLoopClosure) override { return false; }
};

TEST(TabAdoptionCleanup, EachRefusedHopReportsItsOwnTextOnce) {
  enum class Runner { Loop, Refusing };
  enum class Host { Open, Closed };
  struct Case {
    const char* name;
    bool owed;
    std::uint8_t completion;
    Runner runner;
    Host host;
    std::vector<std::string> texts;
    std::vector<std::uint8_t> ran;
    bool owed_after;
  };
  const std::vector<Case> cases{
      {"cleanup", true, 2, Runner::Loop, Host::Open, {}, {2}, true},
      {"completion 0 clears the flag", true, 0, Runner::Loop, Host::Open, {}, {}, false},
      {"flag already cleared", false, 2, Runner::Refusing, Host::Closed, {}, {}, false},
      {"runner refuses", true, 2, Runner::Refusing, Host::Open, {"native tab adoption cleanup dispatch was rejected"},
       {}, true},
      {"host refuses", true, 2, Runner::Loop, Host::Closed, {"native tab adoption cleanup was rejected"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    on_ui_thread([&c] {
      ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
      if (c.host == Host::Closed) set_host_closed();
      nomvel::platform::ManualClock clock;
      nomvel::platform::ManualLoop loop(clock);
      UiLoopDispatcher on_loop(loop);
      RefusingRunner refusing;
      std::vector<std::string> texts;
      std::vector<std::uint8_t> ran;
      auto context = std::make_shared<TabAdoptionContext>();
      context->view = ViewKey{4, 5};
      context->cleanup_owed = std::make_shared<std::atomic<bool>>(c.owed);
      context->failure = [&texts](std::string_view text) { texts.emplace_back(text); };
      MainLoopDispatcher& runner = c.runner == Runner::Loop ? static_cast<MainLoopDispatcher&>(on_loop) : refusing;
      dispatch_tab_adoption_cleanup(context, c.completion, runner, [&ran](EngineHost&, TabAdoptionCleanup& cleanup) {
        EXPECT_EQ(cleanup.context->view, (ViewKey{4, 5}));
        ran.push_back(cleanup.completion);
      });
      loop.run_until_idle();
      EXPECT_EQ(texts, c.texts);
      EXPECT_EQ(ran, c.ran);
      EXPECT_EQ(context->cleanup_owed->load(), c.owed_after);
    });
  }
}

}  // namespace extension_windows_test
