// A view's downloads as the browser reports them, the test speaking for the browser over real pipes: a download the
// browser stops itself ends as a network failure, one the layer cancelled as the user's, a finished one is moved to
// the handler's path; each leaves IN_PROGRESS once and nothing stays in the (private) staging folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"

#include "../src/downloads.hpp"
#include "speaking_browser.hpp"

namespace download_progress_test {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::chromium;
using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct BrowserDownloads : speaking_browser::SpeakingBrowser {};

TEST_F(BrowserDownloads, EachEndIsReportedOnceWithItsReason) {
  struct Case {
    const char* name;
    bool layer_cancels;      // the program calls Cancel before the browser reports the end
    const char* reported;    // the browser's last progress state
    DownloadState state;
    DownloadInterruptReason reason;
  };
  constexpr Case kCases[] = {
      {"stopped by the browser", false, "canceled", DownloadState::INTERRUPTED, DownloadInterruptReason::NETWORK_FAILED},
      {"cancelled by the program", true, "canceled", DownloadState::INTERRUPTED, DownloadInterruptReason::USER_CANCELED},
      {"finished", false, "completed", DownloadState::COMPLETED, DownloadInterruptReason::NONE},
  };
  ScratchDirectory scratch;
  const fs::path staging = scratch / "staging";
  auto downloads = std::make_shared<Downloads>(*loop, *connection, staging, scratch / "default", false);
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all) << "staging is private";
  HandlerList<WebView, DownloadStartingEventArgs> handlers;
  downloads->set_view_finder([&](const std::string& frame) -> std::optional<DownloadView> {
    if (frame != "F") return std::nullopt;
    return DownloadView{view.get(), &handlers, "", nullptr, nullptr};
  });
  connection->subscribe("", [&](std::string_view method, std::string_view params) {
    downloads->on_browser_event(method, params);
  });
  downloads->context_started("");
  const auto [behaviour, params] = next_command();
  EXPECT_EQ(behaviour, "Browser.setDownloadBehavior");
  EXPECT_EQ(params, (Json{{"behavior", "allowAndName"}, {"downloadPath", staging.string()}, {"eventsEnabled", true}}));

  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string guid = "guid-" + std::to_string(++n);
    const fs::path target = scratch / (guid + ".bin");
    std::ofstream(staging / guid) << "the bytes";
    std::shared_ptr<DownloadOperation> operation;
    int changes = 0;
    auto token = handlers.add([&](WebView&, DownloadStartingEventArgs& args) {
      operation = *args.get_DownloadOperation();
      (void)operation->add_StateChanged([&](DownloadOperation&, EmptyEventArgs&) {
        ++changes;
        return S_OK;
      });
      return args.put_ResultFilePath(target.string());
    });
    event("Browser.downloadWillBegin",
          {{"frameId", "F"}, {"guid", guid}, {"url", "https://a.test/file.bin"}, {"suggestedFilename", "file.bin"}}, "");
    ASSERT_TRUE(wait([&] { return operation != nullptr; }));
    if (c.layer_cancels) {
      ASSERT_EQ(operation->Cancel(), S_OK);
      const auto [cancel, cancel_params] = next_command();
      EXPECT_EQ(cancel, "Browser.cancelDownload");
      EXPECT_EQ(cancel_params, (Json{{"guid", guid}}));
    }
    event("Browser.downloadProgress", {{"guid", guid}, {"state", c.reported}, {"receivedBytes", 9}, {"totalBytes", 9}},
          "");
    ASSERT_TRUE(wait([&] { return changes > 0; }));
    // A late second report changes nothing.
    event("Browser.downloadProgress", {{"guid", guid}, {"state", "canceled"}, {"receivedBytes", 9}, {"totalBytes", 9}},
          "");
    // Answered after that report, so the layer has read it by then.
    bool answered = false;
    connection->send("", "Browser.getVersion", "", [&](cdp::Reply) { answered = true; });
    EXPECT_EQ(next_command().first, "Browser.getVersion");
    ASSERT_TRUE(wait([&] { return answered; }));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(*operation->get_State(), c.state);
    EXPECT_EQ(*operation->get_InterruptReason(), c.reason);
    EXPECT_EQ(*operation->get_BytesReceived(), 9);
    EXPECT_FALSE(fs::exists(staging / guid));
    EXPECT_EQ(fs::exists(target), c.state == DownloadState::COMPLETED);
    if (fs::exists(target)) EXPECT_EQ(contents(target), "the bytes");
    (void)handlers.remove(*token);
  }
  connection->unsubscribe("");
}

// The browser takes a context's download behaviour only while its profile's window came last, and holds one
// context's at a time: one it refused, or one another context's replaced, is sent again under the same context each
// time the layer asks, until it is the one the browser took last, and then no more.
TEST_F(BrowserDownloads, ABehaviourNamesItsContextAndIsSentAgainUntilItIsTheOneTaken) {
  constexpr const char* kUnreached = "Failed to find browser context for id C2";
  ScratchDirectory scratch;
  const fs::path staging = scratch / "staging";
  auto downloads = std::make_shared<Downloads>(*loop, *connection, staging, scratch / "default", false);
  const auto behaviour = [&](const char* context) {
    return Json{{"behavior", "allowAndName"},
                {"downloadPath", staging.string()},
                {"eventsEnabled", true},
                {"browserContextId", context}};
  };

  downloads->give_waiting("C2");
  EXPECT_TRUE(sent_so_far().empty()) << "nothing is sent for a context that never started";
  downloads->context_started("C2");
  EXPECT_EQ(next_command(kUnreached), std::make_pair(std::string("Browser.setDownloadBehavior"), behaviour("C2")));
  EXPECT_TRUE(taken_and_sent().empty());
  downloads->give_waiting("C2");
  EXPECT_EQ(next_command(kUnreached).second, behaviour("C2"));
  EXPECT_TRUE(taken_and_sent().empty());
  downloads->give_waiting("C2");
  EXPECT_EQ(next_command().second, behaviour("C2"));
  EXPECT_TRUE(taken_and_sent().empty());
  downloads->give_waiting("C2");
  EXPECT_TRUE(sent_so_far().empty()) << "nothing is sent while it is the one taken";

  // Another context's taken behaviour replaces it: it is sent again at its own profile's next navigation.
  downloads->context_started("C1");
  EXPECT_EQ(next_command().second, behaviour("C1"));
  EXPECT_TRUE(taken_and_sent().empty());
  downloads->give_waiting("C1");
  EXPECT_TRUE(sent_so_far().empty());
  downloads->give_waiting("C2");
  EXPECT_EQ(next_command().second, behaviour("C2"));
  EXPECT_TRUE(taken_and_sent().empty());
}

}  // namespace download_progress_test
