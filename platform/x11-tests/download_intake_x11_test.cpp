// A link download on the real browser from a page of a local server, through the engine's intake and the download
// file tasks: taken in, received as the payload of its owner-only staging folder, published beside it with a mark
// of the web that checks; into a folder on FAT or exFAT media, which keep neither modes nor attributes, received
// and published the same, unmarked.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nomvel/engine/download_intake.hpp"
#include "nomvel/engine/download_tasks.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "mounted_folder.hpp"
#include "real_browser.hpp"

namespace download_intake_x11_test {

using namespace nomvel::engine;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using x11_tests::RealBrowser;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The download manager's part, played by the test: each download taken in gets its staging area in `folder`, and
// the browser is told to write the payload there.
struct StagingManager final : DownloadIntakeHost {
  std::string folder;
  std::vector<IntakeDownload> taken;
  std::optional<StagingArea> area;

  Clock& clock() override { return real_clock(); }
  bool profile_refuses_downloads(ViewKey) override { return false; }
  DownloadTableCounts download_counts() override { return {}; }
  void arm_downloads_tick() override {}
  bool has_decision_owner() override { return true; }
  DownloadSiteDecision decision = DownloadSiteDecision::Allowed;
  DownloadSiteDecision download_site_rule(ViewKey, const DownloadInitiator&, std::string_view) override {
    return decision;
  }
  void insert_download(IntakeDownload download) override { taken.push_back(std::move(download)); }
  void download_state_changed(const nomvel::core::ids::DownloadId&) override {}
  void download_in_recovery(std::uint8_t, bool, ViewKey) override {}
  std::optional<nomvel::core::DownloadPreferences> download_preferences(ViewKey) override {
    return nomvel::core::DownloadPreferences{false, folder, std::nullopt};
  }
  void start_download(const nomvel::core::ids::DownloadId& id, const nomvel::core::DownloadPreferences&) override {
    IntakeDownload& download = taken.back();
    auto staged = prepare_download_staging(id, folder + "/" + download.proposed_name, std::nullopt);
    ASSERT_TRUE(staged);
    area.emplace(std::move(*staged));
    EXPECT_EQ(download.args->put_ResultFilePath(area->payload_path()), S_OK);
    EXPECT_EQ(download.deferral->Complete(), S_OK);
  }
  bool ask_owner_for_preferences(const nomvel::core::ids::DownloadId&) override { return false; }
  void queue_download_cancellation(const nomvel::core::ids::DownloadId&) override {}
  void cancel_platform_download(const nomvel::core::ids::DownloadId&, std::uint8_t) override {}
};

// A view of the real browser with the page of `server` loaded and the engine's intake over `manager` on its
// downloads; `operation` is the last download the browser raised, taken in or not.
struct IntakeView {
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  std::shared_ptr<int> event_target = std::make_shared<int>(0);
  DownloadIntakeContext context;
  std::shared_ptr<DownloadOperation> operation;
  std::shared_ptr<bool> loaded = std::make_shared<bool>(false);

  IntakeView(RealBrowser& browser, LoopbackServer& server, const std::shared_ptr<StagingManager>& manager) {
    controller = browser.open_view();
    if (!controller) return;
    view = *controller->get_CoreWebView2();
    (void)view->add_NavigationCompleted([loaded = loaded](WebView&, NavigationCompletedEventArgs&) {
      *loaded = true;
      return S_OK;
    });
    if (view->Navigate(server.url("/")) != S_OK || !browser.wait([&] { return *loaded; })) return;
    context.host = manager;
    context.profile = ViewKey{1, 1};
    context.view_key = std::make_shared<ViewKey>(ViewKey{2, 2});
    context.cell = new_view_cell();
    (void)begin_navigation_epoch(*context.cell, server.url("/"), std::nullopt);
    context.cell->locked([](ViewCellState& s) { s.document->phase = DocumentPhase::Committed; });
    context.event_target = event_target;
    context.navigation_mark = std::make_shared<NavigationMarkCell>();
    context.download_gate = std::make_shared<std::atomic<bool>>(true);
    installed = (*view->as_WebView_4())->add_DownloadStarting([this](WebView&, DownloadStartingEventArgs& args) {
      operation = *args.get_DownloadOperation();
      handle_download_starting(context, *controller, args);
      return S_OK;
    }).has_value();
  }
  bool ready() const { return installed; }

 private:
  bool installed = false;
};

constexpr std::string_view kClickReport =
    "const a = document.createElement('a'); a.href = '/report.pdf';"
    "a.download = ''; document.body.append(a); a.click(); a.remove(); 1";

// The download folders: the scratch disk's, and those of the media a person plugs in.
struct DownloadFolder {
  std::string name;
  std::string path;
  WebMark mark;
};

TEST(RealDownloadIntake, ALinkDownloadIsStagedPublishedAndMarkedWhereTheFolderCanHoldTheMark) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  const std::string bytes(50'000, 'x');
  server.page("/", "<title>home</title>");
  server.route("/report.pdf", ServedRoute{200,
                                          {{"Content-Type", "application/octet-stream"},
                                           {"Content-Disposition", "attachment; filename=\"report.pdf\""}},
                                          bytes, false});
  // Mounted before the browser starts, so that it sees them where the test does.
  ScratchDirectory scratch;
  std::vector<DownloadFolder> folders{{"the scratch disk", scratch.path(), WebMark::Marked}};
  std::vector<std::unique_ptr<mounted_folder::MountedMedium>> media;
  std::string refused;
  for (const auto& kind : mounted_folder::kModelessMedia) {
    auto medium = std::make_unique<mounted_folder::MountedMedium>(kind);
    if (!medium->refusal().empty()) {
      refused += std::string(kind.name) + ": " + medium->refusal() + "; ";
      continue;
    }
    folders.push_back(DownloadFolder{kind.name, medium->path(), WebMark::Unsupported});
    media.push_back(std::move(medium));
  }
  RealBrowser browser("download-intake");
  ASSERT_TRUE(browser.ready());
  StageWindows windows(browser.windows());
  const StageWindowsBinding bind(windows);
  for (const DownloadFolder& folder : folders) {
    SCOPED_TRACE(folder.name);
    // A view of its own for each: a view's later downloads are another case.
    const auto manager = std::make_shared<StagingManager>();
    IntakeView intake(browser, server, manager);
    ASSERT_TRUE(intake.ready());
    const auto& controller = intake.controller;
    const auto& view = intake.view;

    manager->folder = folder.path;
    EXPECT_EQ(browser.evaluate(*view, std::string(kClickReport)), "1");
    ASSERT_TRUE(browser.wait([&] { return !manager->taken.empty(); })) << server.count("/report.pdf") << " requests";
    const IntakeDownload& download = manager->taken.front();
    EXPECT_EQ(download.uri, server.url("/report.pdf"));
    EXPECT_EQ(download.origin, "http://127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(manager->area);
    ASSERT_TRUE(browser.wait([&] { return *download.operation->get_State() != DownloadState::IN_PROGRESS; }));
    ASSERT_EQ(*download.operation->get_State(), DownloadState::COMPLETED);
    EXPECT_EQ(read_file(manager->area->payload_path()), bytes);

    const auto published = publish_download(*manager->area, bytes.size(), download.origin);
    ASSERT_TRUE(published) << static_cast<int>(published.error());
    EXPECT_EQ(published->path, folder.path + "/report.pdf");
    EXPECT_EQ(published->mark, folder.mark);
    EXPECT_EQ(verify_zone_identifier(published->path), folder.mark);
    EXPECT_EQ(read_file(published->path), bytes);
    const std::string staging = manager->area->directory_path();
    EXPECT_TRUE(clean_up_download_staging(std::move(*manager->area)));
    EXPECT_NE(::access(staging.c_str(), F_OK), 0);
    EXPECT_EQ(::access(published->path.c_str(), F_OK), 0);
    (void)controller->Close();
  }
  if (!refused.empty()) GTEST_SKIP() << refused;
}

// A download the intake refuses (here for its site) is cancelled: left as it came, the browser would save it in its
// own downloads folder, past the refusal.
TEST(RealDownloadIntake, ARefusedDownloadIsCancelledAndSavedNowhere) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/", "<title>home</title>");
  server.route("/report.pdf", ServedRoute{200,
                                          {{"Content-Type", "application/octet-stream"},
                                           {"Content-Disposition", "attachment; filename=\"report.pdf\""}},
                                          std::string(50'000, 'x'), false});
  RealBrowser browser("download-refused");
  ASSERT_TRUE(browser.ready());
  StageWindows windows(browser.windows());
  const StageWindowsBinding bind(windows);
  const auto manager = std::make_shared<StagingManager>();
  manager->decision = DownloadSiteDecision::Refused;
  IntakeView intake(browser, server, manager);
  ASSERT_TRUE(intake.ready());
  EXPECT_EQ(browser.evaluate(*intake.view, std::string(kClickReport)), "1");
  ASSERT_TRUE(browser.wait([&] {
    return intake.operation && *intake.operation->get_State() != DownloadState::IN_PROGRESS;
  }));
  EXPECT_EQ(*intake.operation->get_State(), DownloadState::INTERRUPTED);
  EXPECT_EQ(*intake.operation->get_InterruptReason(), DownloadInterruptReason::USER_CANCELED);
  EXPECT_TRUE(manager->taken.empty());
  const std::string folder = browser.folder("Downloads");
  EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));
  (void)intake.controller->Close();
}

}  // namespace download_intake_x11_test
