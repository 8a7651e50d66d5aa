// Page downloads on the real browser through the web-view layer alone: a view without a DownloadStarting handler
// saves nothing anywhere (a link of the download's name in the proposed folder stays as it was), and downloads of
// one name decided for one path never take a name that is held by the time they finish: not each other's, not a
// file the person wrote there meanwhile, not a link.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/platform/declared_types.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "real_browser.hpp"

namespace layer_downloads_x11_test {

using namespace nomvel::platform;
using nomvel::platform::declared_types::read_whole;
using namespace nomvel::platform::webview2;
using x11_tests::RealBrowser;
namespace fs = std::filesystem;

void serve(LoopbackServer& server) {
  server.page("/", "<title>home</title>");
  for (const char* name : {"report.txt", "after.txt"}) {
    server.route(std::string("/") + name,
                 ServedRoute{200,
                             {{"Content-Type", "application/octet-stream"},
                              {"Content-Disposition", std::string("attachment; filename=\"") + name + "\""}},
                             "the bytes",
                             false});
  }
}

// A view of its own on the server's page, in the browser's first profile unless `options` name another.
std::shared_ptr<WebView> page_view(RealBrowser& browser, LoopbackServer& server,
                                   std::vector<std::shared_ptr<Controller>>& controllers,
                                   const std::optional<ControllerOptions>& options = std::nullopt) {
  std::shared_ptr<Controller> controller;
  if (options) {
    std::optional<Hr> hr;
    if ((*browser.environment().as_Environment10())
                ->CreateCoreWebView2ControllerWithOptions(browser.container(), *options,
                                                          [&](Hr result, std::shared_ptr<Controller> created) {
                                                            hr = result;
                                                            controller = std::move(created);
                                                          }) != S_OK ||
        !browser.wait([&] { return hr.has_value(); }, std::chrono::seconds(30)) || *hr != S_OK) {
      return nullptr;
    }
  } else {
    controller = browser.open_view();
  }
  if (!controller) return nullptr;
  controllers.push_back(controller);
  auto view = *controller->get_CoreWebView2();
  auto loaded = std::make_shared<bool>(false);
  (void)view->add_NavigationCompleted([loaded](WebView&, NavigationCompletedEventArgs&) {
    *loaded = true;
    return S_OK;
  });
  if (view->Navigate(server.url("/")).failed() || !browser.wait([&] { return *loaded; })) return nullptr;
  return view;
}

std::string click_download(RealBrowser& browser, WebView& view, const std::string& path) {
  return browser.evaluate(view, "const a = document.createElement('a'); a.href = '" + path +
                                    "'; a.download = ''; document.body.append(a); a.click(); a.remove(); 1");
}

// What a handler decided: the operation and the deferral it holds until the case lets the download go on.
struct Decided {
  std::shared_ptr<DownloadOperation> operation;
  std::shared_ptr<Deferral> deferral;
};

void decide_for(WebView& view, const fs::path& path, std::vector<Decided>& decided) {
  (void)(*view.as_WebView_4())->add_DownloadStarting([path, &decided](WebView&, DownloadStartingEventArgs& args) {
    decided.push_back(Decided{*args.get_DownloadOperation(), *args.GetDeferral()});
    return args.put_ResultFilePath(path.string());
  });
}

bool ended(const Decided& d) { return *d.operation->get_State() != DownloadState::IN_PROGRESS; }

TEST(RealLayerDownloads, AViewWithoutAHandlerSavesNothingAndLeavesALinkOfTheNameAlone) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  serve(server);
  RealBrowser browser("layer-downloads");
  ASSERT_TRUE(browser.ready());
  const fs::path proposed = browser.folder("Downloads");
  fs::create_directories(proposed);
  fs::create_symlink(proposed / "gone", proposed / "report.txt");
  std::vector<std::shared_ptr<Controller>> controllers;
  const auto bare = page_view(browser, server, controllers);
  const auto handled = page_view(browser, server, controllers);
  ASSERT_TRUE(bare && handled);

  EXPECT_EQ(click_download(browser, *bare, "/report.txt"), "1");
  ASSERT_TRUE(browser.wait([&] { return server.count("/report.txt") > 0; }));
  // A later download of a view that decides shows that the browser's reports of the first were read by then.
  ScratchDirectory chosen;
  std::vector<Decided> decided;
  decide_for(*handled, chosen / "after.txt", decided);
  EXPECT_EQ(click_download(browser, *handled, "/after.txt"), "1");
  ASSERT_TRUE(browser.wait([&] { return decided.size() == 1; }));
  ASSERT_EQ(decided.front().deferral->Complete(), S_OK);
  ASSERT_TRUE(browser.wait([&] { return ended(decided.front()); }));
  EXPECT_EQ(*decided.front().operation->get_State(), DownloadState::COMPLETED);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(proposed)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"report.txt"});
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(proposed / "report.txt")));
  EXPECT_EQ(fs::read_symlink(proposed / "report.txt"), proposed / "gone");
  for (const auto& controller : controllers) (void)controller->Close();
}

TEST(RealLayerDownloads, DownloadsOfOneNameInFlightEachKeepTheirOwnFileAndTakeNoHeldName) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  serve(server);
  RealBrowser browser("layer-download-names");
  ASSERT_TRUE(browser.ready());
  std::vector<std::shared_ptr<Controller>> controllers;
  const auto first = page_view(browser, server, controllers);
  const auto second = page_view(browser, server, controllers);
  ASSERT_TRUE(first && second);
  ScratchDirectory chosen;
  std::vector<Decided> decided;
  decide_for(*first, chosen / "report.txt", decided);
  decide_for(*second, chosen / "report.txt", decided);
  EXPECT_EQ(click_download(browser, *first, "/report.txt"), "1");
  EXPECT_EQ(click_download(browser, *second, "/report.txt"), "1");
  ASSERT_TRUE(browser.wait([&] { return decided.size() == 2; }));

  // While both are in flight the person writes a file of that name, and a link holds the first numbered one.
  std::ofstream(chosen / "report.txt") << "mine";
  fs::create_symlink(chosen / "gone", chosen / "report (1).txt");
  for (const Decided& d : decided) ASSERT_EQ(d.deferral->Complete(), S_OK);
  ASSERT_TRUE(browser.wait([&] { return ended(decided[0]) && ended(decided[1]); }));

  std::set<std::string> results;
  for (const Decided& d : decided) {
    EXPECT_EQ(*d.operation->get_State(), DownloadState::COMPLETED);
    const std::string path = *d.operation->get_ResultFilePath();
    results.insert(path);
    EXPECT_EQ(read_whole(path), "the bytes") << path;
  }
  EXPECT_EQ(results, (std::set<std::string>{chosen / "report (2).txt", chosen / "report (3).txt"}));
  EXPECT_EQ(read_whole(chosen / "report.txt"), "mine");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(chosen / "report (1).txt")));
  for (const auto& controller : controllers) (void)controller->Close();
}

// A profile other than the browser's first stages its downloads as the first does: its download is raised, held in
// staging and published under a free name. The browser takes a profile's download behaviour only while that
// profile's window came last, and taking the second profile's it stops staging the first's: once a window of the
// first profile came last again, its page's next load gives the first profile's behaviour back and its download is
// staged and published too, never left where the browser puts downloads itself.
TEST(RealLayerDownloads, ASecondProfilesDownloadsAreStagedAndPublishedAsTheFirstsAre) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  serve(server);
  RealBrowser browser("layer-download-profiles");
  ASSERT_TRUE(browser.ready());
  const fs::path proposed = browser.folder("Downloads");
  std::vector<std::shared_ptr<Controller>> controllers;
  const auto first = page_view(browser, server, controllers);
  ControllerOptions second_profile;
  second_profile.profile_name = "second";
  const auto second = page_view(browser, server, controllers, second_profile);
  ASSERT_TRUE(first && second);
  ScratchDirectory chosen;
  std::ofstream(chosen / "report.txt") << "mine";

  const auto download = [&](WebView& view, const char* path) -> std::string {
    std::vector<Decided> decided;
    decide_for(view, chosen / "report.txt", decided);
    EXPECT_EQ(click_download(browser, view, path), "1");
    if (!browser.wait([&] { return decided.size() == 1; })) return "not raised";
    EXPECT_TRUE(browser.wait([&] { return server.count(path) > 0; }));
    EXPECT_EQ(decided.front().deferral->Complete(), S_OK);
    if (!browser.wait([&] { return ended(decided.front()); })) return "not ended";
    EXPECT_EQ(*decided.front().operation->get_State(), DownloadState::COMPLETED);
    const std::string result = *decided.front().operation->get_ResultFilePath();
    EXPECT_EQ(read_whole(result), "the bytes") << result;
    return result;
  };
  EXPECT_EQ(download(*second, "/report.txt"), chosen / "report (1).txt");
  // The first profile's window comes last and its page loads again: the browser stages its downloads again.
  ASSERT_NE(page_view(browser, server, controllers), nullptr);
  auto loaded = std::make_shared<bool>(false);
  (void)first->add_NavigationCompleted([loaded](WebView&, NavigationCompletedEventArgs&) {
    *loaded = true;
    return S_OK;
  });
  ASSERT_EQ(first->Navigate(server.url("/")), S_OK);
  ASSERT_TRUE(browser.wait([&] { return *loaded; }));
  EXPECT_EQ(download(*first, "/after.txt"), chosen / "report (2).txt");
  EXPECT_EQ(read_whole(chosen / "report.txt"), "mine");
  // Nothing went where the browser would have put it itself.
  EXPECT_FALSE(fs::exists(proposed / "report.txt"));
  EXPECT_FALSE(fs::exists(proposed / "after.txt"));
  for (const auto& controller : controllers) (void)controller->Close();
}

}  // namespace layer_downloads_x11_test
