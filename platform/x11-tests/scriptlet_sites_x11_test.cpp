// The scriptlet guard on the real browser: a program wrapped for its rule's excluded sites runs, or does not, by the
// tab's top-level host, in the top document and in its frames alike.

#include <string>
#include <vector>

#include "nomvel/engine/scriptlet_sites.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"

namespace scriptlet_sites_x11_test {

using namespace nomvel::platform::real_view;
using nomvel::engine::ScriptletSiteEntry;
using nomvel::engine::wrap_scriptlet_for_sites;

// Marks the document it runs in; its last line is a comment with no line break after it.
// (It runs before the document has an element, so the mark is on the window.)
constexpr std::string_view kProgram = "window.scriptletRan = 'yes'; // the mark is set";
constexpr std::string_view kRan = "window.scriptletRan || 'no'";
constexpr std::string_view kFrameRan = "document.querySelector('iframe').contentWindow.scriptletRan || 'no'";

struct ScriptletSites : RealView {
  nomvel::platform::LoopbackServer server;
  std::vector<std::shared_ptr<Controller>> controllers;

  // The views go before the display they live on.
  void TearDown() override {
    for (auto& controller : controllers) static_cast<void>(controller->Close());
    controllers.clear();
    RealView::TearDown();
  }

  // A view whose every new document runs the wrapped program, opened on a page with a frame of its own.
  std::shared_ptr<WebView> open(const std::vector<ScriptletSiteEntry>& entries, const std::string& url) {
    auto controller = create_view(container(host(0, 0, 400, 300), 0, 0, 400, 300));
    if (!controller) return nullptr;
    controllers.push_back(controller);
    auto view = *controller->get_CoreWebView2();
    std::optional<Hr> added;
    EXPECT_EQ(view->AddScriptToExecuteOnDocumentCreated(wrap_scriptlet_for_sites(kProgram, entries),
                                                        [&](Hr hr, std::string) { added = hr; }),
              S_OK);
    EXPECT_TRUE(wait([&] { return added.has_value(); }));
    EXPECT_TRUE(navigate_and_wait(*view, url));
    return view;
  }
};

TEST_F(ScriptletSites, RunsOnlyWhereTheTopLevelHostIsNotExcluded) {
  ASSERT_TRUE(server.listening());
  server.page("/top", "<title>top</title><iframe srcdoc='<p>frame</p>'></iframe>");
  struct Case {
    std::vector<ScriptletSiteEntry> entries;
    std::string host;
    const char* ran;  // in the top document and in its frame
  };
  const Case cases[] = {
      // Another site excluded: the program runs everywhere, its closing not lost to its final comment.
      {{{"other.test", true}, {"localhost", false}}, "localhost", "\"yes\""},
      // The top-level host excluded: the frame (whose own host is empty) reads it from its outermost ancestor.
      {{{"localhost", true}}, "localhost", "\"no\""},
      // One trailing dot on the top-level host does not escape the exclusion.
      {{{"localhost", true}}, "localhost.", "\"no\""},
  };
  for (const auto& c : cases) {
    const auto view = open(c.entries, server.url(c.host, "/top"));
    ASSERT_TRUE(view);
    EXPECT_EQ(evaluate(*view, "location.hostname"), "\"" + c.host + "\"");
    EXPECT_EQ(evaluate(*view, std::string(kRan)), c.ran) << c.host;
    EXPECT_EQ(evaluate(*view, std::string(kFrameRan)), c.ran) << c.host;
  }
}

}  // namespace scriptlet_sites_x11_test
