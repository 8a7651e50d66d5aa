// The view's Source as a commit's handlers read it: the test speaks for the browser, handing the layer's navigation
// the main frame's commits.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../src/navigation.hpp"
#include "speaking_browser.hpp"

namespace navigation_source_test {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::chromium;
using Json = nlohmann::json;

struct NavigationSource : speaking_browser::SpeakingBrowser {};

// A commit's ContentLoading handlers already read the committed document's address, even when the document before
// it was of the same site; SourceChanged still follows, once per new address. (A handler that read the previous
// address took the new document for the old one.)
TEST_F(NavigationSource, ACommitsContentLoadingReadsTheCommittedDocumentsSource) {
  auto navigation = std::make_shared<Navigation>(*loop, *connection, "S", "T");
  navigation->set_sender(view.get());
  std::vector<std::string> heard;
  ASSERT_TRUE(navigation->content_loading.add([&](WebView&, ContentLoadingEventArgs&) -> Hr {
    heard.push_back("loading " + navigation->get_Source().value_or("failed"));
    return S_OK;
  }));
  ASSERT_TRUE(navigation->source_changed.add([&](WebView&, SourceChangedEventArgs&) -> Hr {
    heard.push_back("source " + navigation->get_Source().value_or("failed"));
    return S_OK;
  }));
  const auto commit = [&](const char* loader, const char* url) {
    navigation->on_event("Page.frameNavigated",
                         Json{{"frame", {{"id", "T"}, {"loaderId", loader}, {"url", url}}}, {"type", "Navigation"}}.dump());
  };
  commit("L1", "https://a.test/one");
  commit("L2", "https://a.test/two");
  commit("L3", "https://a.test/two");
  EXPECT_EQ(heard, (std::vector<std::string>{"loading https://a.test/one", "source https://a.test/one",
                                             "loading https://a.test/two", "source https://a.test/two",
                                             "loading https://a.test/two"}));
  navigation->close();
}

}  // namespace navigation_source_test
