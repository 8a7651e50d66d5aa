// The warm spare as the port's operations reach it over an installed engine host and the real construction bracket,
// the web-view layer replaced by the WebView2 fake: a profile without a tab is lent a spare built for it, kept while
// its uses last and torn down a timer tick after the last one ends; a tab of the profile adopts it, also while it is
// lent, and its first load settles; the hidden browsing-data view leaves the spare's single account alone. Beside
// it, the profile's browser started ahead of its first view, which that view's build then finds.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/engine/browsing_data.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/release_guards.hpp"
#include "nomvel/engine/site_permission_tasks.hpp"
#include "nomvel/engine/supervisor_context.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/engine/warm_spare.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/webview_construction.hpp"
#include "fake_runtime.hpp"

namespace warm_spare_test {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
namespace w32 = nomvel::platform::win32;
using Kind = EngineEventKind;

constexpr ViewKey kProfile{0x9000, 1};
constexpr ViewKey kOtherProfile{0x9000, 2};
constexpr ViewKey kTab{0x0197'0000'0000'0001, 1};
constexpr ViewKey kVisit{0x0197'0000'0000'0009, 9};
constexpr std::uint64_t kWindow = 2;

ViewLiveFlag live_flag() { return std::make_shared<std::atomic<bool>>(true); }

// Counts the builds; with `layer` set, the views are the web-view layer's (container windows and all) over the fake,
// as the program's are.
class CountingBuilder final : public fake_runtime::FakeProcessBuilder {
 public:
  std::size_t builds = 0;
  std::unique_ptr<ContentViewBuilder> layer;
  std::expected<BuiltContentView, std::string> build_view(const ViewConstructionRequest& request,
                                                          const ContentViewBuild& build) override {
    ++builds;
    if (layer) return layer->build_view(request, build);
    return build_in(request, build);
  }
};

// The thread's installed host over the view bodies on the fake (run each case on a thread of its own: the thread
// keeps its host), the thread's native timers on the fake's loop, and a browser window not yet registered for tabs.
// The placer notes the page of each view it shows.
struct Rig {
  std::filesystem::path base;
  std::shared_ptr<CountingBuilder> builder = std::make_shared<CountingBuilder>();
  w32::FakeDisplay display{builder->world.loop()};
  w32::WindowSystem windows{builder->world.loop(), display};
  NativeTimerBinding timers{windows};
  nomvel::webview_host::HostWindowsScope scope{windows};
  std::shared_ptr<ViewPortTaskBodies> bodies;
  EngineHost* host = nullptr;
  std::vector<Kind> heard;
  std::vector<std::string> shown;
  ViewLiveFlag registration = live_flag();  // the registration of `kTab`
  w32::HWND window = w32::kNoWindow;
  w32::HWND parking = w32::HWND{41};

  // `layered`: views of the web-view layer, parked in a window of their own until their tab's window takes them.
  explicit Rig(bool layered = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "warm-spare-XXXXXX").string();
    base = std::filesystem::canonical(::mkdtemp(pattern.data()));
    windows.RegisterClassW(w32::WNDCLASSW{
        [](w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) -> w32::LRESULT { return 0; }, u"WarmSpareTest"});
    if (layered) {
      builder->layer = make_webview_host_builder(builder->world);
      parking = windows.CreateWindowExW(0, u"WarmSpareTest", u"", 0, 0, 0, 1, 1, w32::kNoWindow);
    }
    bodies = std::make_shared<ViewPortTaskBodies>(builder, parking, nullptr,
                                                  [this](TaskView& view, const TabPlacement& placement) {
                                                    if (placement.shown && view.native.web_view)
                                                      shown.push_back(view.native.web_view->get_Source().value_or(""));
                                                    return true;
                                                  });
    PreparedHostInputs inputs;
    inputs.port_tasks = bodies;
    inputs.wiring.events = [this](EngineEvent event, std::optional<ViewLiveFlag>) { heard.push_back(event.kind()); };
    EXPECT_TRUE(install_host_cell(std::move(inputs)).has_value());
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [this](EngineHost& at) { host = &at; }));
    fake_runtime::make_data_roots(host->view_construction(), base);
    host->content_policy().profiles[kProfile].generation = 1;
    for (const char* url : {"https://one.test/", "https://two.test/"}) {
      builder->world.web().add(fake::Route::page(url, "<title>page</title>"));
    }
    fake::Route dropped;
    dropped.url = "https://dropped.test/";
    dropped.failure = wv::WebErrorStatus::OPERATION_CANCELED;
    builder->world.web().add(std::move(dropped));
    window = windows.CreateWindowExW(0, u"WarmSpareTest", u"", w32::WS_VISIBLE, 0, 0, 800, 600, w32::kNoWindow);
  }
  ~Rig() {
    if (host != nullptr) retire_views_and_tear_down(*host);
    std::filesystem::remove_all(base);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  ViewTaskHost& tasks() const { return host->view_tasks(); }
  std::uint32_t held(ReservationClass account) const { return host->view_construction().ledger.held(account); }
  // The operation's task, then whatever the fake does next unless `idle` is clear.
  void run(std::uint8_t operation, PortCall call, ViewLiveFlag flag = nullptr, bool idle = true) {
    PortTask task{operation, std::move(call), std::nullopt};
    if (flag) task.live_flag = std::move(flag);
    host->port_tasks()->run_port_task(*host, task);
    if (idle) builder->world.run_until_idle();
  }
  // Operation 11: the lent access, which the case holds as long as its operation would.
  std::optional<PortPayload> lend(ViewKey profile) {
    std::optional<PortPayload> lent;
    PortCall call;
    call.profile = profile;
    call.reply = PayloadReply([&lent](std::optional<PortPayload> payload) {
      const auto* access = payload ? payload->get<SpareProfileAccess>() : nullptr;
      if (access != nullptr && access->profile != nullptr) lent = std::move(payload);
    });
    run(11, std::move(call));
    return lent;
  }
  void keep_spare(ViewKey profile, bool idle = true) {
    PortCall call;
    call.profile = profile;
    call.action = 1;
    run(62, std::move(call), nullptr, idle);
  }
  // A tab of the profile in browser window 2, which is not registered when the tab opens.
  void create(ViewKey tab, std::string url, const ViewLiveFlag& flag, ViewKey profile = kProfile) {
    ViewCreateOptions options;
    options.window = kWindow;
    PortCall call;
    call.view = tab;
    call.profile = profile;
    call.text = std::move(url);
    call.payload = PortPayload::of(options);
    run(16, std::move(call), flag);
  }
  // A tab of the profile opened and closed again: the engine has a browser of the profile running, which a spare
  // can be built in, and no view of it.
  void visit(ViewKey profile) {
    host->content_policy().profiles[profile].generation = 1;
    create(kVisit, "https://two.test/", live_flag(), profile);
    ASSERT_TRUE(tasks().views.contains(kVisit));
    PortCall call;
    call.view = kVisit;
    run(29, std::move(call));
    ASSERT_FALSE(tasks().views.contains(kVisit));
    heard.clear();
  }
  // The other profile visited, and a tab of the profile open with a spare kept for its next one.
  void tab_and_spare() {
    visit(kOtherProfile);
    create(kTab, "https://one.test/", registration);
    keep_spare(kProfile);
    ASSERT_TRUE(tasks().spare.has_value());
  }
  // Window 2 becomes a place for tabs and lays the tab out over its pane.
  void show_in_window(ViewKey tab) {
    ASSERT_EQ(bodies->register_window(kWindow, window), kTargetAnswerDone);
    PortCall call;
    call.window = kWindow;
    call.views = {tab};
    call.payload = PortPayload::of(ContentLayoutPanes{{nomvel::core::SplitRect{0, 80, 800, 520}}, {}, {}});
    run(30, std::move(call));
  }
  // The timer tick a lease's release waits for.
  void tick() {
    builder->world.advance(kTemporaryReleaseDelay);
    builder->world.run_until_idle();
  }
  std::uint32_t lease_count() const {
    return tasks().spare_lease ? tasks().spare_lease->count.load() : 0;
  }
};

TEST(WarmSpareLease, AProfileWithoutATabIsLentOneSpareThatLastsUntilItsLastUseIsReleased) {
  std::thread([] {
    Rig rig;
    EXPECT_FALSE(rig.lend(kProfile).has_value()) << "no browser of the profile runs";
    rig.visit(kProfile);
    const std::size_t visits = rig.builder->builds;
    auto first = rig.lend(kProfile);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(rig.tasks().spare.has_value());
    EXPECT_EQ(rig.tasks().spare->profile.profile, kProfile);
    EXPECT_EQ(rig.tasks().spare->view.native.web_view->get_Source().value_or(""), "about:blank");
    EXPECT_EQ(rig.held(ReservationClass::WarmSpare), 1u);
    EXPECT_EQ(rig.lease_count(), 1u);

    auto second = rig.lend(kProfile);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(rig.builder->builds, visits + 1) << "the second use builds nothing";
    EXPECT_EQ(rig.lease_count(), 2u);

    first.reset();
    EXPECT_EQ(rig.lease_count(), 1u);
    rig.tick();
    EXPECT_TRUE(rig.tasks().spare.has_value()) << "one use still holds it";

    second.reset();
    EXPECT_TRUE(rig.tasks().spare.has_value()) << "the release waits for the timer, outside whatever let go";
    rig.tick();
    EXPECT_FALSE(rig.tasks().spare.has_value());
    EXPECT_EQ(rig.tasks().spare_lease, nullptr);
    EXPECT_EQ(rig.held(ReservationClass::WarmSpare), 0u);

    // Operation 12 only says whether there was one; its use ends at once.
    std::optional<bool> lent;
    PortCall call;
    call.profile = kProfile;
    call.reply = FlagReply([&lent](bool answer) { lent = answer; });
    rig.run(12, std::move(call));
    EXPECT_EQ(lent, true);
    rig.tick();
    EXPECT_FALSE(rig.tasks().spare.has_value());
    EXPECT_TRUE(rig.heard.empty());
  }).join();
}

TEST(WarmSpareLease, AnotherProfileGetsNoSpareWhileOneIsInUseAndItsOwnOnceNoneIs) {
  std::thread([] {
    Rig rig;
    rig.visit(kProfile);
    rig.visit(kOtherProfile);
    auto held = rig.lend(kProfile);
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(rig.lend(kOtherProfile).has_value());
    EXPECT_EQ(rig.tasks().spare->profile.profile, kProfile);

    held.reset();
    rig.tick();
    ASSERT_TRUE(rig.lend(kOtherProfile).has_value());
    ASSERT_TRUE(rig.tasks().spare.has_value());
    EXPECT_EQ(rig.tasks().spare->profile.profile, kOtherProfile);
    EXPECT_EQ(rig.held(ReservationClass::WarmSpare), 1u);
  }).join();

  // A spare kept for a profile's next tab, leased to no one, gives way to another profile's.
  std::thread([] {
    Rig rig;
    rig.tab_and_spare();
    const std::size_t builds = rig.builder->builds;
    ASSERT_TRUE(rig.lend(kProfile).has_value());
    EXPECT_EQ(rig.builder->builds, builds) << "the profile's tab is lent, not its spare";
    ASSERT_TRUE(rig.lend(kOtherProfile).has_value());
    EXPECT_EQ(rig.tasks().spare->profile.profile, kOtherProfile);
    EXPECT_EQ(rig.held(ReservationClass::WarmSpare), 1u);
    EXPECT_EQ(rig.held(ReservationClass::Tab), 1u);
  }).join();
}

// A tab of the profile opened while its spare is lent takes the spare: the view already built at "about:blank" loads
// the tab's page as its first load. One that loads settles and is shown once its window lays it out; one given up
// before its page committed is retired and the shell hears 62. Either way the lease's end changes nothing more.
TEST(WarmSpareLease, ATabOpenedWhileTheSpareIsLentAdoptsItAndItsFirstLoadSettles) {
  struct Case {
    const char* name;
    const char* url;
    bool retired;
  };
  const Case cases[] = {
      {"loaded", "https://one.test/", false},
      {"given up before it committed", "https://dropped.test/", true},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      Rig rig;
      rig.visit(kProfile);
      auto held = rig.lend(kProfile);
      ASSERT_TRUE(held.has_value());
      const std::size_t builds = rig.builder->builds;
      const auto spare = rig.tasks().spare->view.native.web_view;
      testing::internal::CaptureStderr();
      rig.create(kTab, c.url, rig.registration);
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                c.retired ? std::string(kFirstLoadFailedLine) + "\n" : std::string());
      EXPECT_FALSE(rig.tasks().spare.has_value());
      EXPECT_EQ(rig.builder->builds, builds) << "the tab built no view of its own";
      EXPECT_EQ(rig.held(ReservationClass::WarmSpare), 0u);
      EXPECT_EQ(rig.held(ReservationClass::Tab), c.retired ? 0u : 1u);
      EXPECT_EQ(std::ranges::count(rig.heard, Kind::ViewCreationFailed), c.retired ? 1 : 0);
      if (!c.retired) {
        ASSERT_TRUE(rig.tasks().views.contains(kTab));
        EXPECT_EQ(rig.tasks().views.at(kTab).native.web_view, spare);
        EXPECT_EQ(spare->get_Source().value_or(""), c.url);
        rig.show_in_window(kTab);
        EXPECT_EQ(rig.shown, std::vector<std::string>{c.url}) << "a settled first load is laid out";
      }
      EXPECT_FALSE(rig.tasks().views.contains(kTab) && c.retired);

      held.reset();
      rig.tick();
      EXPECT_EQ(rig.tasks().views.contains(kTab), !c.retired);
      EXPECT_EQ(rig.tasks().spare_lease, nullptr);
      EXPECT_FALSE(rig.tasks().spare.has_value());
    }).join();
  }
}

// The spare is built under a key of its own; the supervisor context record made with it is the view's, and stays
// with it when a tab adopts it.
TEST(WarmSpareLease, AnAdoptedSpareKeepsTheSupervisorContextItWasBuiltWith) {
  std::thread([] {
    Rig rig;
    rig.visit(kProfile);
    auto held = rig.lend(kProfile);
    ASSERT_TRUE(held.has_value());
    const auto record = rig.tasks().spare->view.native.supervisor;
    ASSERT_NE(record, nullptr);
    rig.create(kTab, "https://one.test/", rig.registration);
    ASSERT_TRUE(rig.tasks().views.contains(kTab));
    EXPECT_EQ(rig.tasks().views.at(kTab).native.supervisor, record);
    EXPECT_EQ(rig.tasks().views.at(kTab).native.handler_state, record->handler_state);
  }).join();
}

// A tab of a browser window already registered for tabs is built in that window, and takes the spare only by
// having it moved there first: the spare, parked hidden, goes into the tab's window and loads the tab's page as its
// first load. A spare still loading its blank page is not taken (the browser can abort a page asked of a view still
// loading): that tab builds its own view, and the spare waits for the next one.
TEST(WarmSpareLease, ATabOfARegisteredWindowTakesTheSpareMovedIntoItOnceItsBlankPageLoaded) {
  std::thread([] {
    Rig rig(true);
    rig.create(kTab, "https://one.test/", rig.registration);
    ASSERT_TRUE(rig.tasks().views.contains(kTab));
    ASSERT_EQ(rig.bodies->register_window(kWindow, rig.window), kTargetAnswerDone);
    const auto container_parent = [&rig](const TaskView& view) {
      const auto record = std::static_pointer_cast<nomvel::webview_host::WebViewRecord>(view.native.host_record);
      return record ? rig.windows.GetParent(record->hosted.container) : w32::kNoWindow;
    };

    rig.keep_spare(kProfile, false);
    ASSERT_TRUE(rig.tasks().spare.has_value());
    const auto spare = rig.tasks().spare->view.native.web_view;
    EXPECT_EQ(container_parent(rig.tasks().spare->view), rig.parking);
    const std::size_t builds = rig.builder->builds;
    constexpr ViewKey kEarly{0x0197'0000'0000'0002, 2};
    rig.create(kEarly, "https://two.test/", live_flag());
    EXPECT_EQ(rig.builder->builds, builds + 1) << "a spare still loading its blank page was taken";
    ASSERT_TRUE(rig.tasks().views.contains(kEarly));
    EXPECT_NE(rig.tasks().views.at(kEarly).native.web_view, spare);
    ASSERT_TRUE(rig.tasks().spare.has_value());
    EXPECT_EQ(rig.tasks().spare->view.native.web_view, spare);

    constexpr ViewKey kNext{0x0197'0000'0000'0003, 3};
    testing::internal::CaptureStderr();
    rig.create(kNext, "https://two.test/", live_flag());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rig.builder->builds, builds + 1) << "the tab built a view of its own";
    EXPECT_FALSE(rig.tasks().spare.has_value());
    ASSERT_TRUE(rig.tasks().views.contains(kNext));
    const TaskView& adopted = rig.tasks().views.at(kNext);
    EXPECT_EQ(adopted.native.web_view, spare);
    EXPECT_EQ(container_parent(adopted), rig.window) << "the adopted spare stayed out of the tab's window";
    EXPECT_EQ(spare->get_Source().value_or(""), "https://two.test/");
    EXPECT_EQ(rig.held(ReservationClass::WarmSpare), 0u);
    EXPECT_EQ(rig.held(ReservationClass::Tab), 3u);
    EXPECT_EQ(std::ranges::count(rig.heard, Kind::ViewCreationFailed), 0);
  }).join();
}

// The hidden view browsing data is cleared through is counted among the live views: with the warm spare kept, it is
// still built, and the spare keeps its account.
TEST(WarmSpareLease, TheHiddenBrowsingDataViewIsBuiltBesideTheSpareWithoutTakingItsAccount) {
  std::thread([] {
    Rig rig;
    rig.tab_and_spare();
    std::vector<BrowsingDataOutcome> outcomes;
    PortCall call;
    call.profile = kOtherProfile;
    call.payload = PortPayload::of(BrowsingDataRequest{
        {}, kOtherProfile, ClearDataCall{false, false, true, std::nullopt},
        arm_browsing_data_reply([&outcomes](BrowsingDataOutcome outcome) { outcomes.push_back(std::move(outcome)); })});
    testing::internal::CaptureStderr();
    rig.run(14, std::move(call));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].failure.has_value());
    ASSERT_TRUE(rig.host->view_tables().browsing_data_view.has_value());
    EXPECT_TRUE(rig.tasks().spare.has_value());
    EXPECT_EQ(rig.held(ReservationClass::WarmSpare), 1u);
    EXPECT_EQ(rig.held(ReservationClass::Tab), 2u);
  }).join();
}

// What is left of the spare as its profile's tabs and its lease's users come and go: a tab closed while a
// permission operation still uses the spare leaves the spare in place until that use is released; a spare whose
// engine profile cannot be read is of no use to anyone and goes at once.
TEST(WarmSpareLease, ALentSpareOutlivesTheLastTabAndOneWithoutAProfileHandleGoesAtOnce) {
  std::thread([] {
    Rig rig;
    rig.visit(kProfile);
    auto lent = rig.lend(kProfile);
    ASSERT_TRUE(lent.has_value());
    rig.create(kTab, "https://one.test/", rig.registration);
    ASSERT_TRUE(rig.tasks().views.contains(kTab));
    rig.keep_spare(kProfile);
    ASSERT_TRUE(rig.tasks().spare.has_value());
    ASSERT_GT(rig.lease_count(), 0u);

    PortCall close;
    close.view = kTab;
    rig.run(29, std::move(close));
    ASSERT_FALSE(rig.tasks().views.contains(kTab));
    rig.tick();
    EXPECT_TRUE(rig.tasks().spare.has_value()) << "its lease is still in use";
    lent.reset();
    rig.tick();
    EXPECT_FALSE(rig.tasks().spare.has_value());
    EXPECT_EQ(rig.held(ReservationClass::WarmSpare), 0u);
  }).join();

  std::thread([] {
    Rig rig;
    rig.visit(kProfile);
    const std::size_t builds = rig.builder->builds;
    rig.builder->world.withhold(fake::Interface::Profile4);
    EXPECT_FALSE(rig.lend(kProfile).has_value());
    EXPECT_EQ(rig.builder->builds, builds + 1) << "the spare was built";
    EXPECT_FALSE(rig.tasks().spare.has_value());
    EXPECT_EQ(rig.tasks().spare_lease, nullptr);
    EXPECT_EQ(rig.held(ReservationClass::WarmSpare), 0u);
  }).join();
}

// The shell's spare-off byte and its release of the spare. An unused spare goes at once, whatever tabs its profile
// has, and none is built ahead of a tab while the byte is set; a spare an operation uses stays until that use ends,
// and then goes even when a tab of its profile is open.
TEST(WarmSpareOff, TheByteRetiresTheUnusedSpareAndKeepsNoneAheadWhileALentOneGoesWithItsLastUse) {
  enum class Lent { No, Yes };
  enum class Step { SpareOff, Release };
  struct Case {
    const char* name;
    Lent lent;
    Step step;
    bool gone_at_once;
  };
  const Case cases[] = {
      {"spare-off, unused spare beside the profile's tab", Lent::No, Step::SpareOff, true},
      {"release, unused spare beside the profile's tab", Lent::No, Step::Release, true},
      {"spare-off, spare still lent", Lent::Yes, Step::SpareOff, false},
      {"release, spare still lent", Lent::Yes, Step::Release, false},
  };
  for (const Case& c : cases) {
    std::thread([&c] {
      SCOPED_TRACE(c.name);
      Rig rig;
      std::optional<PortPayload> lent;
      if (c.lent == Lent::Yes) {
        rig.visit(kProfile);
        lent = rig.lend(kProfile);
        ASSERT_TRUE(lent.has_value());
        // A tab of the profile opens beside the lent spare without taking it: its window is a registered one.
        ASSERT_EQ(rig.bodies->register_window(kWindow, rig.window), kTargetAnswerDone);
        rig.create(kTab, "https://one.test/", rig.registration);
        ASSERT_TRUE(rig.tasks().views.contains(kTab));
      } else {
        rig.tab_and_spare();
      }
      ASSERT_TRUE(rig.tasks().spare.has_value());
      if (c.step == Step::SpareOff) {
        set_spare_views_off(rig.tasks(), 1);
      } else {
        retire_warm_spare_view(rig.tasks());
      }
      EXPECT_EQ(rig.tasks().spare.has_value(), !c.gone_at_once);
      EXPECT_EQ(rig.held(ReservationClass::Tab), 1u) << "the profile's tab stays";
      if (lent) {
        lent.reset();
        rig.tick();
        EXPECT_EQ(rig.tasks().spare.has_value(), c.step == Step::Release)
            << "only with spares off does the profile's tab not keep it";
        if (c.step == Step::Release) retire_warm_spare_view(rig.tasks());
      }
      EXPECT_FALSE(rig.tasks().spare.has_value());
      EXPECT_EQ(rig.held(ReservationClass::WarmSpare), 0u);

      // Ahead of a tab, a spare is built only while the byte is 0.
      const std::uint8_t off = c.step == Step::SpareOff ? 1 : 0;
      const std::size_t builds = rig.builder->builds;
      rig.keep_spare(kProfile);
      EXPECT_EQ(rig.tasks().spare.has_value(), off == 0);
      EXPECT_EQ(rig.builder->builds, builds + (off == 0 ? 1 : 0));
      set_spare_views_off(rig.tasks(), 0);
      rig.keep_spare(kProfile);
      EXPECT_TRUE(rig.tasks().spare.has_value()) << "switched on again";
      EXPECT_EQ(rig.held(ReservationClass::WarmSpare), 1u);
      EXPECT_TRUE(std::ranges::none_of(rig.heard, [](Kind kind) { return kind == Kind::ViewCreationFailed; }));
    }).join();
  }
}

// ---- The profile's cookie store ---------------------------------------------------------------------------------------

// The store an agent copies a profile's cookies from is found over views of the fake in two browsers (environments):
// the profile's own and another one.
TEST(ProfileCookieStore, IsFoundOnlyWhileEveryViewAndTheSpareOfTheProfileAreOfItsEnvironment) {
  struct Place {
    ViewKey profile;
    bool own = true;  // in the profile's environment, else in the other one
  };
  struct Case {
    const char* name;
    std::vector<Place> views;
    std::optional<Place> spare;
    bool found;
  };
  const std::vector<Case> cases{
      {"two tabs", {{kProfile}, {kProfile}}, std::nullopt, true},
      {"its spare alone", {}, Place{kProfile}, true},
      {"a tab and its spare", {{kProfile}}, Place{kProfile}, true},
      {"a tab of another browser beside one of its own", {{kProfile}, {kProfile, false}}, std::nullopt, false},
      {"a spare of another browser", {{kProfile}}, Place{kProfile, false}, false},
      {"another profile's view elsewhere does not count", {{kProfile}, {kOtherProfile, false}}, std::nullopt, true},
      {"another profile's spare does not count", {{kProfile}}, Place{kOtherProfile, false}, true},
      {"neither view nor spare", {{kOtherProfile}}, Place{kOtherProfile}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeWorld world;
    std::shared_ptr<wv::Environment> own;
    std::shared_ptr<wv::Environment> other;
    ASSERT_NE(fake_runtime::make_fake_controller(world, "/profiles/own", &own), nullptr);
    ASSERT_NE(fake_runtime::make_fake_controller(world, "/profiles/other", &other), nullptr);
    const auto view_at = [&](const Place& place) {
      std::shared_ptr<wv::Controller> controller;
      EXPECT_EQ((place.own ? own : other)
                    ->CreateCoreWebView2Controller(
                        w32::HWND{7}, [&](wv::Hr, std::shared_ptr<wv::Controller> made) { controller = made; }),
                wv::S_OK);
      world.run_until_idle();
      TaskView view;
      view.native.profile = place.profile;
      view.native.controller = controller;
      if (controller) view.native.web_view = *controller->get_CoreWebView2();
      return view;
    };
    ViewTaskHost host;
    std::uint64_t serial = 0;
    for (const Place& place : c.views) host.views.emplace(ViewKey{0x0197, ++serial}, view_at(place));
    if (c.spare) {
      host.spare.emplace();
      host.spare->profile.profile = c.spare->profile;
      host.spare->view = view_at(*c.spare);
    }
    const auto store = profile_cookie_store(host, kProfile, own.get(), *own);
    if (!c.found) {
      EXPECT_EQ(store, nullptr);
      continue;
    }
    const auto tab = std::ranges::find(host.views, kProfile, [](const auto& entry) { return entry.second.native.profile; });
    const TaskView& first = tab != host.views.end() ? tab->second : host.spare->view;
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store.get(), cookie_manager_of(*first.native.web_view).get());
    EXPECT_EQ(profile_cookie_store(host, kProfile, other.get(), *other), nullptr) << "expected in the other browser";
    EXPECT_EQ(profile_cookie_store(host, kProfile, other.get(), *own), nullptr) << "recorded in the other browser";
  }
}

// The session profile's browser started before any view asked for it is the one its first tab is built in (so it
// was started with the options that tab's build asks for) and is held until that build; only one is started ahead,
// none for a profile being released, and the host's teardown lets it go.
TEST(ProfileBrowserStart, TheBrowserStartedAheadServesTheProfilesFirstTabAndIsHeldUntilThen) {
  std::thread([] {
    Rig rig(true);
    ViewConstructionTables& tables = rig.host->view_construction();
    tables.releasing.insert(kOtherProfile);
    start_profile_browser(tables, *rig.builder->layer, kOtherProfile);
    EXPECT_EQ(tables.prestarted, nullptr) << "a profile being released";
    start_profile_browser(tables, *rig.builder->layer, kProfile);
    const auto started = tables.prestarted;
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->profile, kProfile);
    EXPECT_EQ(started->environment, nullptr) << "the browser answers on the loop, never inside the call";
    rig.builder->world.run_until_idle();
    ASSERT_NE(started->environment, nullptr);
    tables.releasing.clear();
    start_profile_browser(tables, *rig.builder->layer, kOtherProfile);
    EXPECT_EQ(tables.prestarted, started) << "one browser is started ahead";

    rig.create(kTab, "https://one.test/", rig.registration);
    ASSERT_TRUE(rig.tasks().views.contains(kTab));
    ASSERT_TRUE(tables.captured_environments.contains(kProfile));
    EXPECT_EQ(tables.captured_environments.at(kProfile).environment, started->environment);
    EXPECT_EQ(tables.prestarted, nullptr) << "the tab holds its browser now";

    start_profile_browser(tables, *rig.builder->layer, kProfile);
    EXPECT_EQ(tables.prestarted, nullptr) << "the profile's browser runs already";
    start_profile_browser(tables, *rig.builder->layer, kOtherProfile);
    ASSERT_NE(tables.prestarted, nullptr);
    retire_views_and_tear_down(*rig.host);
    EXPECT_EQ(tables.prestarted, nullptr);
    rig.host = nullptr;
  }).join();
}

}  // namespace warm_spare_test
