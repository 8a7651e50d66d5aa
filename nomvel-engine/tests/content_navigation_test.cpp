#include "nomvel/engine/content_navigation.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"

namespace content_navigation_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;

constexpr ViewKey kView{9, 4};
constexpr std::string_view kExtension = "abcdefghijklmnopabcdefghijklmnop";

// The desktop's scheme registry as a table.
class SchemeTable final : public SchemeApplications {
 public:
  std::map<std::string, std::string, std::less<>> names;
  int lookups = 0;
  std::optional<std::string> display_name(std::string_view scheme) override {
    ++lookups;
    const auto found = names.find(scheme);
    if (found == names.end()) return std::nullopt;
    return found->second;
  }
};

// A registry whose answers wait until the case gives them, as the desktop's come later.
class HeldSchemes final : public SchemeApplications {
 public:
  std::vector<std::pair<std::string, SchemeAnswer>> held;
  std::optional<std::string> display_name(std::string_view) override { return std::nullopt; }
  void look_up(std::string_view scheme, SchemeAnswer answer) override {
    held.emplace_back(std::string(scheme), std::move(answer));
  }
};

// The UI thread's loop as a queue the case runs.
class QueuedLoop final : public MainLoopDispatcher {
 public:
  bool run_on_main_loop(MainLoopClosure closure) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(closure));
    }
    posted_.notify_all();
    return true;
  }
  // Runs the oldest closure once one is there; false when none came within `limit`.
  bool run_one(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!posted_.wait_for(lock, limit, [this] { return !queue_.empty(); })) return false;
    auto closure = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    closure();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<MainLoopClosure> queue_;
};

struct Rig {
  nomvel::platform::ManualClock clock;
  SchemeTable schemes;
  std::vector<EngineEvent> events;
  std::vector<std::string> page_urls;
  std::vector<ViewKey> posted;
  std::vector<std::string> blocker_asked;
  bool blocker_refuses = false;
  ContentNavigationContext context;

  Rig() {
    schemes.names["mailto"] = "Mail";
    auto cell = new_view_cell();
    EXPECT_TRUE(begin_initial_navigation(*cell, "https://site.test/page"));
    cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    auto target = std::make_shared<ViewEventTarget>();
    target->flag = std::make_shared<std::atomic<bool>>(true);
    target->events = [this](EngineEvent event, std::optional<ViewLiveFlag>) { events.push_back(std::move(event)); };
    auto routing = std::make_shared<ExternalRouting>();
    routing->view_key = kView;
    routing->cell = cell;
    routing->target = target;
    routing->applications = &schemes;
    routing->clock = &clock;
    context.view_key = kView;
    context.page_state = std::make_shared<ContentPageState>();
    context.target = target;
    context.running_extensions = std::make_shared<RunningExtensionIds>();
    static_cast<void>(context.running_extensions->ids.with(
        [](std::set<std::string>& ids) { ids.insert(std::string(kExtension)); }));
    context.block_list = std::make_shared<SharedWorkBlockList>();
    context.document_blocked = [this](std::string_view url) {
      blocker_asked.emplace_back(url);
      return blocker_refuses;
    };
    context.set_view_page_url = [this](std::string_view url) { page_urls.emplace_back(url); };
    context.post_admitted_navigation = [this](ViewKey view) { posted.push_back(view); };
    context.routing = routing;
    context.activity = nomvel::core::blocker::new_activity_cell();
    context.clock = &clock;
  }
  ExternalRouting& routing() { return *context.routing; }
  void set_wall_ms(std::int64_t ms) {
    clock.set_wall_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  }
  std::vector<EngineEventKind> kinds() const {
    std::vector<EngineEventKind> out;
    for (const auto& e : events) out.push_back(e.kind());
    return out;
  }
  const ViewReport& last_report() const { return *events.back().as<ViewReport>(); }
};

// ---- admission ----------------------------------------------------------------------------------------------------

TEST(ContentNavigation, TheModeAndTheUrlKindDecideWhatLoadsInPlaceAndTheRestIsRoutedAndCancelled) {
  const std::string extension_page = "chrome-extension://" + std::string(kExtension) + "/page.html";
  const std::string other_extension = "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/page.html";
  struct Case {
    const char* name;
    std::uint8_t mode;
    bool target_live;
    std::string url;
    bool loads;
    bool offered;  // the refused URL reached the routing step and was offered
    void (*arrange)(Rig&) = nullptr;
  };
  const std::vector<Case> cases = {
      {"mode 0, blank", 0, true, "about:blank", true, false},
      {"mode 0, web", 0, true, "https://site.test/", false, false},
      {"mode 0, mailto is routed", 0, true, "mailto:a@site.test", false, true},
      {"mode 2, blank", 2, true, "about:blank", true, false},
      {"mode 2, web", 2, true, "https://site.test/", false, false},
      {"mode 1, web", 1, true, "https://site.test/next", true, false},
      {"mode 1, target gone", 1, false, "https://site.test/next", false, false},
      {"mode 1, running extension", 1, true, extension_page, true, false},
      {"mode 1, extension not running", 1, true, other_extension, false, false},
      {"mode 1, extension started after the view was built", 1, true, other_extension, true, false,
       [](Rig& rig) {
         static_cast<void>(rig.context.running_extensions->ids.with(
             [](std::set<std::string>& ids) { ids.insert("ponmlkjihgfedcbaponmlkjihgfedcba"); }));
       }},
      {"mode 1, extension stopped", 1, true, extension_page, false, false,
       [](Rig& rig) {
         static_cast<void>(rig.context.running_extensions->ids.with([](std::set<std::string>& ids) { ids.clear(); }));
       }},
      {"mode 1, a profile running no extension", 1, true, extension_page, false, false,
       [](Rig& rig) { rig.context.running_extensions.reset(); }},
      {"mode 1, file", 1, true, "file:///etc/passwd", false, false},
      {"mode 1, javascript", 1, true, "javascript:alert(1)", false, false},
      {"mode 1, mailto is routed", 1, true, "mailto:a@site.test", false, true},
      {"mode 1, unparsable", 1, true, "http://[::1", false, false},
      {"mode 3, web", 3, true, "https://site.test/", false, false},
      {"mode 3, blank", 3, true, "about:blank", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.context.page_state->mode = c.mode;
    if (!c.target_live) (*rig.context.target->flag)->store(false);
    if (c.arrange) c.arrange(rig);
    EXPECT_EQ(handle_content_navigation(rig.context, c.url), c.loads);
    // Every call stamps the activity record, whatever it decides.
    EXPECT_NE(rig.context.activity->last_activity.load(), 0u);
    if (c.loads) {
      ASSERT_EQ(rig.page_urls.size(), 1u);
      EXPECT_EQ(rig.page_urls[0], nomvel::url::parse(c.url)->href());
      EXPECT_EQ(rig.posted, std::vector<ViewKey>{kView});
    } else {
      EXPECT_TRUE(rig.page_urls.empty());
      EXPECT_TRUE(rig.posted.empty());
      EXPECT_TRUE(rig.blocker_asked.empty());
    }
    EXPECT_EQ(rig.kinds().size(), c.offered && c.target_live ? 1u : 0u);
  }
}

TEST(ContentNavigation, AWorkBlockedSiteLoadsWhileItsExceptionLastsAndIsThenRefusedWithTheNormalisedUrl) {
  Rig rig;
  rig.context.block_list->list.domains = {"news.test"};
  rig.context.block_list->list.exceptions = {{"news.test", 10'000}};
  rig.set_wall_ms(9'999);
  EXPECT_TRUE(handle_content_navigation(rig.context, "https://www.news.test/a"));
  EXPECT_TRUE(rig.events.empty());

  rig.set_wall_ms(10'000);
  EXPECT_FALSE(handle_content_navigation(rig.context, "HTTPS://WWW.News.Test:443/b?x#y"));
  ASSERT_EQ(rig.kinds(), std::vector{EngineEventKind::FocusSiteShut});
  EXPECT_EQ(rig.last_report().text, "https://www.news.test/b?x#y");
  EXPECT_EQ(rig.page_urls.size(), 1u);
  EXPECT_EQ(rig.posted.size(), 1u);

  // Another site is not on the list; a retired page record no longer asks the list.
  EXPECT_TRUE(handle_content_navigation(rig.context, "https://other.test/"));
  rig.context.page_state->retired = true;
  EXPECT_TRUE(handle_content_navigation(rig.context, "https://news.test/"));
  // Without a list nothing is refused by it.
  rig.context.page_state->retired = false;
  rig.context.block_list.reset();
  EXPECT_TRUE(handle_content_navigation(rig.context, "https://news.test/"));
  EXPECT_EQ(rig.events.size(), 1u);
}

// The blocker's refusal of a top-level page cancels it and tells the tab the page was blocked (class 6, by the filter
// lists, naming the refused address), so the tab shows the blocked page rather than the old page as if nothing
// happened. The address the person chose to open anyway goes through once; another address does not use it up.
TEST(ContentNavigation, TheContentBlockerIsAskedLastAndItsRefusalCancelsAndTellsTheTabItWasBlocked) {
  Rig rig;
  rig.blocker_refuses = true;
  struct Case {
    const char* name;
    const char* url;
    std::optional<std::string> let_through;
    bool loads;
    std::optional<std::string> let_through_after;
  };
  const Case cases[] = {
      {"a refused page", "https://Ads.Test/x", std::nullopt, false, std::nullopt},
      {"the page opened anyway", "https://ads.test/x", "https://ads.test/x", true, std::nullopt},
      {"another refused page while one may pass", "https://ads.test/y", "https://ads.test/x", false,
       "https://ads.test/x"},
      {"the page passed once is refused again", "https://ads.test/x", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.events.clear();
    rig.page_urls.clear();
    rig.context.let_through_once = c.let_through;
    EXPECT_EQ(handle_content_navigation(rig.context, c.url), c.loads);
    EXPECT_EQ(rig.context.let_through_once, c.let_through_after);
    EXPECT_EQ(rig.page_urls.empty(), !c.loads);
    if (c.loads) {
      EXPECT_TRUE(rig.events.empty());
      continue;
    }
    ASSERT_EQ(rig.kinds(), std::vector<EngineEventKind>{EngineEventKind::NavigationFailed});
    const ViewReport& told = rig.last_report();
    EXPECT_EQ(told.view, view_report_for(rig.context.view_key).view);
    EXPECT_EQ(told.flags, (std::array<std::uint8_t, 3>{1, 6, 1}));
    EXPECT_EQ(told.address, std::string(nomvel::url::parse(c.url)->href()));
  }
  EXPECT_EQ(rig.blocker_asked.front(), "https://ads.test/x");
  EXPECT_EQ(rig.posted.size(), 1U);
}

class NewWindow final : public wv2::NewWindowRequestedEventArgs {
 public:
  bool handled = false;
  bool given_view = false;
  wv2::Result<std::string> get_Uri() override { return std::string("about:blank"); }
  wv2::Result<bool> get_IsUserInitiated() override { return true; }
  wv2::Result<bool> get_Handled() override { return handled; }
  wv2::Hr put_Handled(bool value) override {
    handled = value;
    return wv2::S_OK;
  }
  wv2::Hr put_NewWindow(std::shared_ptr<wv2::WebView>) override {
    given_view = true;
    return wv2::S_OK;
  }
  wv2::Result<std::shared_ptr<wv2::Deferral>> GetDeferral() override { return std::unexpected(wv2::E_NOTIMPL); }
};

TEST(BootstrapView, OnlyTheBlankPageLoadsAndEveryNewWindowIsRefused) {
  for (const auto* url : {"https://site.test/", "about:blank#x", "about:srcdoc", "ABOUT:BLANK", "data:text/html,x"}) {
    EXPECT_FALSE(bootstrap_view_navigation_allowed(url)) << url;
  }
  EXPECT_TRUE(bootstrap_view_navigation_allowed("about:blank"));
  NewWindow request;
  refuse_new_window(request);
  EXPECT_TRUE(request.handled);
  EXPECT_FALSE(request.given_view);
}

// ---- external schemes --------------------------------------------------------------------------------------------

TEST(ExternalRouting, APageGetsOneUnpromptedOfferPerSchemeAndAnExplicitLaunchClearsTheSetAtMostOnceASecond) {
  Rig rig;
  auto& routing = rig.routing();
  const NavigationInitiator none{};
  EXPECT_TRUE(route_navigation_target(routing, "mailto:a@site.test", false, none));
  EXPECT_TRUE(route_navigation_target(routing, "mailto:b@site.test", false, none));
  ASSERT_EQ(rig.kinds(), std::vector{EngineEventKind::ExternalAppRequested});
  EXPECT_EQ(rig.last_report().text, "mailto:a@site.test");
  EXPECT_EQ(rig.last_report().address, std::optional<std::string>("Mail"));
  EXPECT_EQ(rig.last_report().flags[0], 0);
  EXPECT_EQ(rig.last_report().view, view_report_for(kView).view);

  // An explicit launch within the second is throttled before it touches the set.
  EXPECT_TRUE(route_navigation_target(routing, "mailto:c@site.test", true, none));
  EXPECT_EQ(rig.events.size(), 1u);
  rig.clock.advance(999ms);
  EXPECT_TRUE(route_navigation_target(routing, "mailto:c@site.test", false, none));
  EXPECT_EQ(rig.events.size(), 1u);  // throttled: under a whole second since the first offer
  rig.clock.advance(1ms);
  EXPECT_TRUE(route_navigation_target(routing, "mailto:d@site.test", true, none));
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.last_report().flags[0], 1);
  rig.clock.advance(1s);
  // The explicit launch cleared the set: one more unprompted offer for the scheme.
  EXPECT_TRUE(route_navigation_target(routing, "mailto:e@site.test", false, none));
  EXPECT_EQ(rig.events.size(), 3u);
  rig.clock.advance(1s);
  EXPECT_TRUE(route_navigation_target(routing, "mailto:f@site.test", false, none));
  EXPECT_EQ(rig.events.size(), 3u);
}

// A page that launches again and again, each time as an explicit launch would, costs one lookup of the application a
// second; the offer goes out when the lookup answers, even when the view's routing record is gone by then.
TEST(ExternalRouting, RepeatedLaunchesCostOneLookupASecondAndTheOfferWaitsForTheAnswer) {
  Rig rig;
  for (int launch = 0; launch < 200; ++launch) {
    EXPECT_TRUE(route_navigation_target(rig.routing(), "mailto:a@site.test", true, {}));
  }
  EXPECT_EQ(rig.schemes.lookups, 1);
  EXPECT_EQ(rig.events.size(), 1u);

  HeldSchemes held;
  rig.routing().applications = &held;
  rig.clock.advance(1s);
  EXPECT_TRUE(route_navigation_target(rig.routing(), "appx:open", false, {}));
  EXPECT_TRUE(route_navigation_target(rig.routing(), "appx:open", true, {}));  // within the second
  ASSERT_EQ(held.held.size(), 1u);
  EXPECT_EQ(held.held[0].first, "appx");
  EXPECT_EQ(rig.events.size(), 1u);
  rig.context.routing.reset();
  held.held[0].second(std::string("App"));
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.last_report().text, "appx:open");
  EXPECT_EQ(rig.last_report().address, std::optional<std::string>("App"));
}

TEST(ExternalRouting, EachRefusalAnswersByItsRowWithoutAnOffer) {
  struct Case {
    const char* name;
    std::string url;
    bool explicit_launch;
    NavigationInitiator initiator;
    bool answer;
    bool offered;
    std::optional<std::string> app_name;
  };
  const std::vector<Case> cases = {
      {"unregistered, unprompted", "appx:open", false, {}, true, false, std::nullopt},
      {"unregistered, explicit: no name", "appx:open", true, {}, true, true, std::nullopt},
      {"same initiator origin", "mailto:a@site.test", false, {1, "https://site.test"}, true, true, "Mail"},
      {"other initiator origin", "mailto:a@site.test", false, {1, "https://evil.test"}, true, false, std::nullopt},
      {"initiator wants no routing", "mailto:a@site.test", true, {3, ""}, true, false, std::nullopt},
      {"initiator kind 2", "mailto:a@site.test", false, {2, "https://evil.test"}, true, true, "Mail"},
      {"unparsable", "not a url", true, {}, false, false, std::nullopt},
      {"credentials", "mailto://user:pw@host", true, {}, false, false, std::nullopt},
      {"over 8,192 bytes", "mailto:" + std::string(8'186, 'a'), true, {}, false, false, std::nullopt},
      {"reserved scheme", "javascript:alert(1)", true, {}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    EXPECT_EQ(route_navigation_target(rig.routing(), c.url, c.explicit_launch, c.initiator), c.answer);
    ASSERT_EQ(rig.events.size(), c.offered ? 1u : 0u);
    if (c.offered) {
      EXPECT_EQ(rig.last_report().address, c.app_name);
      const auto* initiator = rig.last_report().record.get<NavigationInitiator>();
      ASSERT_NE(initiator, nullptr);
      EXPECT_EQ(*initiator, c.initiator);
    }
  }
}

TEST(ExternalRouting, AnInitiatorIsDescribedByItsSiteOriginOnlyWhenItHasAPublicWebOne) {
  struct Case {
    const char* name;
    std::optional<std::string_view> initiator;
    std::uint8_t mode;
    NavigationInitiator described;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"the view's own site", "https://site.test/page?q", 0, {1, "https://site.test"}, true},
      {"another site", "https://evil.test/", 0, {1, "https://evil.test"}, false},
      {"no initiator", std::nullopt, 0, {2, ""}, true},
      {"an initiator without a web origin", "file:///tmp/x.html", 0, {2, ""}, true},
      {"an explicit launch", std::nullopt, 1, {2, ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    EXPECT_TRUE(route_with_site_origin(rig.routing(), "mailto:a@site.test", c.mode, c.initiator));
    ASSERT_EQ(rig.events.size(), c.offered ? 1u : 0u);
    if (!c.offered) continue;
    const auto* initiator = rig.last_report().record.get<NavigationInitiator>();
    ASSERT_NE(initiator, nullptr);
    EXPECT_EQ(*initiator, c.described);
    EXPECT_EQ(rig.last_report().flags[0], c.mode);
  }
}

TEST(ExternalRouting, AnInitiatorOriginNeedsACommittedWebDocument) {
  Rig rig;
  rig.routing().cell = new_view_cell();  // nothing committed yet
  EXPECT_TRUE(route_navigation_target(rig.routing(), "mailto:a@site.test", false, {1, "https://site.test"}));
  EXPECT_TRUE(rig.events.empty());
  EXPECT_EQ(committed_site_origin(*rig.routing().cell), std::nullopt);
}

TEST(SchemeApplications, TheDesktopEntryNameIsTheUnlocalisedNameOfItsEntryGroupCutAt260Units) {
  const std::string long_name(300, 'x');
  // U+1F600 takes two UTF-16 units: 130 of them are 260 units, and the 131st would pass the limit.
  std::string wide;
  for (int i = 0; i < 131; ++i) wide += "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> display;
  };
  const std::vector<Case> cases = {
      {"plain", "[Desktop Entry]\nType=Application\nName=Mail Client\nExec=mail %u\n", "Mail Client"},
      {"localised first", "[Desktop Entry]\nName[de]=Post\r\nName = Mail\r\n", "Mail"},
      {"other group only", "[Desktop Action x]\nName=Compose\n[Desktop Entry]\nExec=x\n", std::nullopt},
      {"empty", "[Desktop Entry]\nName=\n", std::nullopt},
      {"no group", "Name=Mail\n", std::nullopt},
      {"long", "[Desktop Entry]\nName=" + long_name + "\n", std::string(260, 'x')},
      {"wide", "[Desktop Entry]\nName=" + wide + "\n", wide.substr(0, 130 * 4)},
      {"invalid utf-8", "[Desktop Entry]\nName=\xFF\xFE\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop_entry_display_name(c.text), c.display);
  }
}

// The real `xdg-mime` over a registry of its own: the variables it reads point into a fresh folder for the test.
class DesktopRegistry {
 public:
  DesktopRegistry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "scheme-apps-XXXXXX").string();
    base_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(base_ / "config");
    std::filesystem::create_directories(base_ / "data" / "applications");
    std::ofstream(base_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/mailto=test-mail.desktop\n"
        << "x-scheme-handler/gone=missing.desktop\n";
    std::ofstream(base_ / "data" / "applications" / "test-mail.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Mail\nExec=true %u\n";
    for (const auto* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("XDG_CONFIG_HOME", (base_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base_ / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (base_ / "none").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }
  // An `xdg-mime` of the case's own, first on the path for the registry's life.
  void stand_in(const std::string& script) {
    const auto bin = base_ / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-mime") << "#!/bin/sh\n" << script;
    std::filesystem::permissions(bin / "xdg-mime", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_.emplace_back("PATH", path ? std::optional<std::string>(path) : std::nullopt);
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "")).c_str(), 1);
  }
  ~DesktopRegistry() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(base_);
  }
  const std::filesystem::path& base() const { return base_; }

 private:
  std::filesystem::path base_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SchemeApplications, TheDesktopRegistryNamesTheDefaultApplicationOfAScheme) {
  DesktopRegistry registry;
  DesktopSchemeApplications applications;
  EXPECT_EQ(applications.display_name("mailto"), std::optional<std::string>("Test Mail"));
  EXPECT_EQ(applications.display_name("unregistered"), std::nullopt);
  EXPECT_EQ(applications.display_name("gone"), std::nullopt);
}

// The query's child starts with no signal blocked and SIGPIPE at its default, whatever the calling thread blocks or
// the process ignores (the program blocks SIGTERM in every thread and ignores SIGPIPE). A stand-in `xdg-mime` first on
// the path has its own child write down what it was given; a shell clears the blocked set itself, so only the
// ignored set, which no shell can clear, shows the difference here.
TEST(SchemeApplications, TheQueryRunsWithSigpipeAtItsDefault) {
  DesktopRegistry registry;
  const auto record = registry.base() / "signals";
  registry.stand_in("grep '^SigIgn:' /proc/self/status > '" + record.string() + "'\necho test-mail.desktop\n");
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t mask_before;
  ::pthread_sigmask(SIG_BLOCK, &term, &mask_before);
  const auto pipe_before = ::signal(SIGPIPE, SIG_IGN);
  DesktopSchemeApplications applications;
  const auto name = applications.display_name("mailto");
  ::signal(SIGPIPE, pipe_before);
  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  EXPECT_EQ(name, std::optional<std::string>("Test Mail"));
  std::ifstream in(record);
  std::string key;
  std::string ignored;
  in >> key >> ignored;
  ASSERT_EQ(ignored.size(), 16u);
  EXPECT_EQ((std::stoull(ignored, nullptr, 16) >> (SIGPIPE - 1)) & 1, 0u) << ignored;
}

// Routing's lookups never wait for the desktop's query: the stand-in query holds until the case lets it go, the
// answer comes through the UI loop to every routing that waited, and the scheme is never queried again.
TEST(SchemeApplications, TheDesktopLookupAnswersThroughTheLoopAndQueriesEachSchemeOnce) {
  DesktopRegistry registry;
  const auto runs = registry.base() / "runs";
  const auto release = registry.base() / "release";
  registry.stand_in("echo run >> '" + runs.string() + "'\ni=0\nwhile [ ! -e '" + release.string() +
                    "' ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\necho test-mail.desktop\n");
  auto loop = std::make_shared<QueuedLoop>();
  DesktopSchemeApplications applications(loop);
  std::vector<std::optional<std::string>> answers;
  const auto keep = [&answers](std::optional<std::string> name) { answers.push_back(std::move(name)); };
  applications.look_up("mailto", keep);
  applications.look_up("mailto", keep);
  EXPECT_TRUE(answers.empty()) << "a lookup waited for the query";
  std::ofstream{release};
  ASSERT_TRUE(loop->run_one(20s));
  const std::optional<std::string> mail("Test Mail");
  EXPECT_EQ(answers, (std::vector{mail, mail}));
  applications.look_up("mailto", keep);
  EXPECT_EQ(answers.size(), 3u);
  std::ifstream in(runs);
  const std::string ran((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ran, "run\n");
}

}  // namespace content_navigation_test
