// Page downloads on the real browser through the web-view layer alone: a view without a DownloadStarting handler
// saves nothing anywhere (a link of the download's name in the proposed folder stays as it was), and downloads of
// one name decided for one path never take a name that is held by the time they finish: not each other's, not a
// file the person wrote there meanwhile, not a link.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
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

// A view of its own on the server's page.
std::shared_ptr<WebView> page_view(RealBrowser& browser, LoopbackServer& server,
                                   std::vector<std::shared_ptr<Controller>>& controllers) {
  auto controller = browser.open_view();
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

}  // namespace layer_downloads_x11_test
