// The port task bodies of the tab views over a real engine host and the real construction bracket, with the
// web-view layer replaced by the WebView2 fake: each routed operation reaches its task and changes what the host's
// tables and the fake's views show, and the events it causes carry the flag the event router knows the view's
// registration by.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/navigation_history.hpp"
#include "nomvel/engine/view_navigation.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "fake_runtime.hpp"

namespace view_task_wiring_test {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using Kind = EngineEventKind;

constexpr ViewKey kTab{0x0197'0000'0000'0001, 1};
constexpr ViewKey kProfile{0x9000, 1};
constexpr std::uint8_t kPersistentClass = 1;

// The web-view layer over the fake: one fake environment per data folder (the captured one when given), a hidden
// controller, and `Navigate` for the first document.
class FakeLayerBuilder final : public ContentViewBuilder {
 public:
  fake::FakeWorld world;
  std::vector<std::string> built_paths;
  std::vector<nomvel::platform::win32::HWND> parents;

  std::expected<void, BootstrapRefusal> run_native_extension_bootstrap(const ViewConstructionRequest&,
                                                                       const std::string&) override {
    return {};
  }
  std::expected<BuiltContentView, std::string> build_view(const ViewConstructionRequest& request,
                                                          const ContentViewBuild& build) override {
    built_paths.push_back(build.data_path);
    parents.push_back(request.target_window);
    auto environment = build.captured;
    if (!environment) {
      EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                    {}, build.data_path, {},
                    [&](wv::Hr, std::shared_ptr<wv::Environment> made) { environment = std::move(made); }),
                wv::S_OK);
      world.run_until_idle();
    }
    build.hook(environment);
    return fake_runtime::build_fake_content_view(world, environment, request.target_window,
                                                 request.storage.is_private());
  }
  std::uint32_t environment_browser_process(wv::Environment&) override {
    return static_cast<std::uint32_t>(::getpid());
  }
  std::expected<std::uint32_t, std::string> read_controller_process(BuiltContentView&) override {
    return static_cast<std::uint32_t>(::getpid());
  }
  std::expected<void, std::string> navigate_view(BuiltContentView& view, const std::string& url) override {
    if (view.web_view->Navigate(url) != wv::S_OK) return std::unexpected(std::string("navigate refused"));
    return {};
  }
};

// The operations the view bodies leave to the others.
class RecordingOthers final : public PortTaskBodies {
 public:
  std::vector<std::uint8_t> operations;
  void run_port_task(EngineHost&, PortTask& task) override { operations.push_back(task.operation); }
};

struct Heard {
  Kind kind;
  ViewLiveFlag flag;
  std::optional<NavigationHistory> history;
};

constexpr nomvel::platform::win32::HWND kParking{41};

// A host with real data roots in a folder of its own and the profile's policy applied, the bodies over the fake.
struct Rig {
  std::filesystem::path base;
  std::shared_ptr<FakeLayerBuilder> builder = std::make_shared<FakeLayerBuilder>();
  std::shared_ptr<RecordingOthers> others = std::make_shared<RecordingOthers>();
  std::optional<EngineHost> host;
  std::shared_ptr<ViewPortTaskBodies> bodies;
  std::vector<Heard> heard;
  ViewLiveFlag registration = std::make_shared<std::atomic<bool>>(true);

  Rig() {
    std::string pattern = (std::filesystem::temp_directory_path() / "view-task-wiring-XXXXXX").string();
    base = std::filesystem::canonical(::mkdtemp(pattern.data()));
    bodies = std::make_shared<ViewPortTaskBodies>(builder, kParking, others);
    PreparedHostInputs inputs;
    inputs.port_tasks = bodies;
    inputs.wiring.events = [this](EngineEvent event, std::optional<ViewLiveFlag> flag) {
      Heard entry{event.kind(), flag.value_or(nullptr), std::nullopt};
      if (const auto* report = event.as<ViewReport>()) {
        if (const auto* history = report->record.get<NavigationHistory>()) entry.history = *history;
      }
      heard.push_back(std::move(entry));
    };
    host.emplace(std::move(inputs));
    auto& tables = host->view_construction();
    tables.private_data_root = (base / "private").string();
    tables.persistent_data_root = (base / "profiles").string();
    std::filesystem::create_directory(tables.private_data_root);
    std::filesystem::create_directory(tables.persistent_data_root);
    host->content_policy().profiles[kProfile].generation = 1;
    for (const char* url : {"https://one.test/", "https://two.test/"}) {
      fake::Route route;
      route.url = url;
      route.body = "<title>page</title>";
      builder->world.web().add(std::move(route));
    }
  }
  ~Rig() {
    host.reset();
    std::filesystem::remove_all(base);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  void run(std::uint8_t operation, PortCall call, bool with_registration = true) {
    PortTask task{operation, std::move(call), std::nullopt};
    if (with_registration) task.live_flag = registration;
    host->port_tasks()->run_port_task(*host, task);
    builder->world.run_until_idle();
  }
  void create(std::string url, PortPayload options = {}) {
    PortCall call;
    call.view = kTab;
    call.profile = kProfile;
    call.text = std::move(url);
    call.payload = std::move(options);
    run(16, std::move(call));
  }
  void keep_spare() {
    PortCall call;
    call.profile = kProfile;
    call.action = kPersistentClass;
    run(62, std::move(call), false);
  }
  void on_view(std::uint8_t operation, std::optional<std::string> text = std::nullopt, std::uint64_t token = 0) {
    PortCall call;
    call.view = kTab;
    call.text = std::move(text);
    call.token = token;
    run(operation, std::move(call), operation != 29);
  }
  std::string source() {
    const auto found = host->view_tasks().views.find(kTab);
    if (found == host->view_tasks().views.end() || !found->second.native.web_view) return "no view";
    return found->second.native.web_view->get_Source().value_or("failed");
  }
  bool in_every_table() {
    return host->view_tasks().views.contains(kTab) && host->views().contains(kTab) &&
           host->reports().views.contains(kTab);
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& entry : heard) out.push_back(entry.kind);
    return out;
  }
};

TEST(ViewPortTaskBodies, ACreatedTabIsBuiltNavigatedThroughItsHistoryAndClosedOutOfEveryTable) {
  Rig rig;
  testing::internal::CaptureStderr();
  rig.create("https://one.test/");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(rig.in_every_table());
  EXPECT_EQ(rig.source(), "https://one.test/");
  // Built in the profile's persistent folder, as a child of the parking window, with a tab's account.
  ASSERT_EQ(rig.builder->built_paths.size(), 1u);
  EXPECT_TRUE(rig.builder->built_paths[0].starts_with(rig.host->view_construction().persistent_data_root));
  EXPECT_EQ(rig.builder->parents, std::vector{kParking});
  EXPECT_EQ(rig.host->view_construction().ledger.held(ReservationClass::Tab), 1u);

  rig.on_view(19, "https://two.test/");
  EXPECT_EQ(rig.source(), "https://two.test/");
  rig.on_view(24);
  EXPECT_EQ(rig.source(), "https://one.test/");
  rig.on_view(25);
  EXPECT_EQ(rig.source(), "https://two.test/");
  rig.on_view(26, std::nullopt, 7);
  ASSERT_EQ(rig.kinds(), std::vector{Kind::NavigationHistoryReport});
  ASSERT_TRUE(rig.heard[0].history.has_value());
  std::vector<std::string> urls;
  for (const auto& entry : rig.heard[0].history->entries) urls.push_back(entry.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://one.test/", "https://two.test/"}));
  EXPECT_EQ(rig.heard[0].history->current_index, 1u);

  // What construction registered on the view speaks for the registration as well.
  ASSERT_EQ(rig.host->views().at(kTab).controller->put_ZoomFactor(2.0), wv::S_OK);
  rig.builder->world.run_until_idle();
  EXPECT_EQ(rig.kinds().back(), Kind::ZoomGesture);

  // A navigation the URL rule refuses is answered for the request.
  testing::internal::CaptureStderr();
  rig.on_view(19, "file:///etc/passwd");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kInvalidNavigationTargetLine) + "\n");
  EXPECT_EQ(rig.kinds().back(), Kind::NavigationSettled);
  EXPECT_EQ(rig.source(), "https://two.test/");

  // The port ends the registration before the close reaches the host.
  rig.registration->store(false);
  rig.on_view(29);
  EXPECT_FALSE(rig.host->view_tasks().views.contains(kTab));
  EXPECT_FALSE(rig.host->views().contains(kTab));
  EXPECT_FALSE(rig.host->reports().views.contains(kTab));
  EXPECT_EQ(rig.kinds().back(), Kind::RendererGone);
  EXPECT_EQ(rig.host->view_construction().ledger.held(ReservationClass::Tab), 0u);
  // Every event went with the registration's own flag, the only one the event router lets through for the view.
  for (const auto& entry : rig.heard) EXPECT_EQ(entry.flag, rig.registration);
}

TEST(ViewPortTaskBodies, EachOperationReachesItsTaskOrTheOtherBodies) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> act;
    std::vector<Kind> kinds;  // what the shell hears
    bool view_left;           // the tab is in the host's tables afterwards
    std::vector<std::uint8_t> to_others;
  };
  const Case cases[] = {
      {"a create without an applied policy is refused at the policy check",
       [](Rig& rig) {
         rig.host->content_policy().profiles.clear();
         rig.create("https://one.test/");
       },
       {Kind::ViewCreationFailed}, false, {}},
      {"a create for a private profile is built in the private root",
       [](Rig& rig) {
         rig.create("https://one.test/", PortPayload::of(ViewCreateOptions{ProfileStorageKind{2, 0}, std::nullopt, {}}));
         ASSERT_EQ(rig.builder->built_paths.size(), 1u);
         EXPECT_TRUE(rig.builder->built_paths[0].starts_with(rig.host->view_construction().private_data_root));
       },
       {}, true, {}},
      {"the flagged create builds as the plain one",
       [](Rig& rig) {
         PortCall call;
         call.view = kTab;
         call.profile = kProfile;
         call.text = "https://one.test/";
         call.flag = true;
         rig.run(17, std::move(call));
       },
       {}, true, {}},
      {"a create whose registration ended is dropped",
       [](Rig& rig) {
         rig.registration->store(false);
         rig.create("https://one.test/");
       },
       {}, false, {}},
      {"a navigation of an unknown view is answered with the view-gone event",
       [](Rig& rig) { rig.on_view(19, "https://two.test/"); }, {Kind::ViewCreationFailed}, false, {}},
      {"a close of a tab never created does nothing", [](Rig& rig) { rig.on_view(29); }, {}, false, {}},
      {"the warm spare is kept for a profile with a tab",
       [](Rig& rig) {
         rig.create("https://one.test/");
         rig.keep_spare();
         ASSERT_TRUE(rig.host->view_tasks().spare.has_value());
         EXPECT_EQ(rig.host->view_tasks().spare->profile.profile, kProfile);
         EXPECT_EQ(rig.host->view_construction().ledger.held(ReservationClass::WarmSpare), 1u);
       },
       {}, true, {}},
      {"reload, stop and the page's HTML go to the other bodies",
       [](Rig& rig) {
         rig.on_view(21);
         rig.on_view(23);
         rig.on_view(43);
       },
       {}, false, {21, 23, 43}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    testing::internal::CaptureStderr();
    c.act(rig);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.kinds(), c.kinds) << lines;
    EXPECT_EQ(rig.in_every_table(), c.view_left) << lines;
    EXPECT_EQ(rig.others->operations, c.to_others);
  }
}

TEST(ViewPortTaskBodies, AnAdoptedSpareSpeaksForTheTabThatAdoptedIt) {
  Rig rig;
  rig.create("https://one.test/");
  rig.keep_spare();
  ASSERT_TRUE(rig.host->view_tasks().spare.has_value());
  const auto spare_controller = rig.host->view_tasks().spare->view.native.controller;

  constexpr ViewKey kSecond{0x0197'0000'0000'0002, 2};
  const ViewLiveFlag second = std::make_shared<std::atomic<bool>>(true);
  PortCall call;
  call.view = kSecond;
  call.profile = kProfile;
  call.text = "https://two.test/";
  PortTask task{16, std::move(call), second};
  rig.host->port_tasks()->run_port_task(*rig.host, task);
  rig.builder->world.run_until_idle();
  ASSERT_FALSE(rig.host->view_tasks().spare.has_value());
  ASSERT_EQ(rig.host->views().at(kSecond).controller, spare_controller);
  EXPECT_EQ(rig.builder->built_paths.size(), 2u);  // the tab and the spare; the second tab built nothing

  ASSERT_EQ(spare_controller->put_ZoomFactor(2.0), wv::S_OK);
  rig.builder->world.run_until_idle();
  ASSERT_FALSE(rig.heard.empty());
  EXPECT_EQ(rig.heard.back().kind, Kind::ZoomGesture);
  EXPECT_EQ(rig.heard.back().flag, second);
}

TEST(RetireViewsAndTearDown, TheTabsAndTheSpareGoWithTheirAccountsAndTheHostTakesNoMoreWork) {
  Rig rig;
  rig.create("https://one.test/");
  rig.keep_spare();
  ASSERT_TRUE(rig.in_every_table());
  ASSERT_TRUE(rig.host->view_tasks().spare.has_value());
  const std::weak_ptr<wv::Controller> controller = rig.host->views().at(kTab).controller;
  ASSERT_EQ(rig.host->view_construction().ledger.total(), 2u);
  // The host's closed flag is the thread's: the teardown runs on a thread of its own, as the host's UI thread.
  bool closed = false;
  std::thread([&] {
    retire_views_and_tear_down(*rig.host);
    closed = host_closed();
  }).join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(rig.host->view_tasks().spare.has_value());
  EXPECT_TRUE(rig.host->view_tasks().views.empty());
  EXPECT_TRUE(rig.host->views().empty());
  EXPECT_TRUE(rig.host->reports().views.empty());
  EXPECT_TRUE(rig.host->view_construction().captured_environments.empty());
  EXPECT_TRUE(rig.host->view_construction().torn_down);
  EXPECT_EQ(rig.host->view_construction().ledger.total(), 0u);
  // No table keeps the tab's native objects.
  EXPECT_TRUE(controller.expired());
  // Nothing was said: the shell asked for the end.
  EXPECT_TRUE(rig.heard.empty());
}

}  // namespace view_task_wiring_test
