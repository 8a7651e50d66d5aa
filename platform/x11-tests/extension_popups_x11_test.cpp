// The two scripts of an extension popup on Debian's browser, in a page of an unpacked test extension: the tab
// binding script points an active-tab query at the bound window (and leaves other pages and queries alone), and the
// presentation script reports the clamped size of the page once per change.

#include <fstream>
#include <nlohmann/json.hpp>

#include "nomvel/engine/extension_popups.hpp"
#include "real_view.hpp"

namespace extension_popups_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using namespace nomvel::platform::webview2;
using nomvel::platform::real_view::RealView;
using Json = nlohmann::json;

// Records every query the page's own `chrome.tabs.query` is given; added before the binding script, so that the
// binding wraps it as it would wrap the browser's.
constexpr std::string_view kQuerySpy = R"JS(
  if (globalThis.chrome && chrome.tabs) {
    window.__queries = [];
    window.__spy = function (query) { window.__queries.push(query); return Promise.resolve([]); };
    chrome.tabs.query = window.__spy;
  }
)JS";

struct RealExtensionPopup : RealView {
  std::string id;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> web_view;
  std::vector<std::string> messages;

  void SetUp() override {
    extensions_enabled = true;
    RealView::SetUp();
    if (IsSkipped()) return;
    const auto folder = root / "extension";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "manifest.json") << R"({"manifest_version": 3, "name": "Nomvel Test Popup",
               "version": "1.0", "action": {"default_popup": "popup.html"}})";
    std::ofstream(folder / "popup.html")
        << "<!doctype html><style>body{margin:0;width:900px;height:40px}</style><body></body>";
    controller = create_view(container(host(0, 0, 400, 300), 0, 0, 400, 300));
    ASSERT_TRUE(controller);
    web_view = *controller->get_CoreWebView2();
    id = add_extension(*web_view, folder.string());
    ASSERT_EQ(id.size(), 32u);
    ASSERT_TRUE(web_view
                    ->add_WebMessageReceived([this](WebView&, WebMessageReceivedEventArgs& args) {
                      if (auto text = args.TryGetWebMessageAsString()) messages.push_back(*text);
                      return S_OK;
                    })
                    .has_value());
  }

  // The view goes before the display it draws on.
  void TearDown() override {
    if (controller) (void)controller->Close();
    web_view.reset();
    controller.reset();
    RealView::TearDown();
  }

  void add_script(const std::string& source) {
    std::optional<Hr> added;
    ASSERT_EQ(web_view->AddScriptToExecuteOnDocumentCreated(source, [&](Hr hr, std::string) { added = hr; }), S_OK);
    ASSERT_TRUE(wait([&] { return added.has_value(); }));
    ASSERT_EQ(*added, S_OK);
  }

  void open_popup(std::string_view bound_extension) {
    add_script(std::string(kQuerySpy));
    add_script(popup_tab_binding_script(bound_extension, 42, 7));
    add_script(std::string(kPopupPresentationScript));
    ASSERT_TRUE(navigate_and_wait(*web_view, "chrome-extension://" + id + "/popup.html"));
  }

  std::vector<Json> sizes() const {
    std::vector<Json> read;
    for (const std::string& message : messages) {
      const Json parsed = Json::parse(message, nullptr, false);
      if (parsed.is_object() && parsed.value("kind", "") == "popup-size") read.push_back(parsed);
    }
    return read;
  }
};

TEST_F(RealExtensionPopup, AnActiveTabQueryOfTheBoundPopupAsksForItsWindowAndOtherQueriesPassUnchanged) {
  open_popup(id);
  EXPECT_EQ(evaluate(*web_view, "chrome.tabs.query === window.__spy"), "false");
  EXPECT_EQ(evaluate(*web_view,
                     "chrome.tabs.query({active: true, currentWindow: true, lastFocusedWindow: true, url: 'x'});"
                     "chrome.tabs.query({active: true, windowId: 9});"
                     "chrome.tabs.query({active: false, currentWindow: true});"
                     "JSON.stringify(window.__queries)"),
            Json(R"([{"active":true,"url":"x","windowId":7},{"active":true,"windowId":9},)"
                 R"({"active":false,"currentWindow":true}])")
                .dump());
}

TEST_F(RealExtensionPopup, APopupBoundToAnotherExtensionKeepsTheQueryUntouched) {
  open_popup("ponmlkjihgfedcbaponmlkjihgfedcba");
  EXPECT_EQ(evaluate(*web_view, "chrome.tabs.query === window.__spy"), "true");
}

TEST_F(RealExtensionPopup, ThePageSizeIsClampedAndPostedOncePerChange) {
  open_popup(id);
  ASSERT_TRUE(wait([&] { return !sizes().empty(); }));
  ASSERT_TRUE(reads(*web_view, "document.fonts.status", "\"loaded\""));
  pause(300ms);  // the measurement after the fonts are ready comes in between
  ASSERT_EQ(sizes().size(), 1u);
  EXPECT_EQ(sizes()[0], (Json{{"kind", "popup-size"}, {"width", 800}, {"height", 40}}));

  (void)evaluate(*web_view, "document.body.style.width = '10px'; document.body.style.height = '10px'; 1");
  ASSERT_TRUE(wait([&] { return sizes().size() >= 2; }));
  EXPECT_EQ(sizes()[1], (Json{{"kind", "popup-size"}, {"width", 25}, {"height", 25}}));
  // Another size that clamps to the same one is not posted again.
  (void)evaluate(*web_view, "document.body.style.width = '12px'; 1");
  pause(300ms);
  EXPECT_EQ(sizes().size(), 2u);
  EXPECT_EQ(evaluate(*web_view, "typeof window.__nomvelPopupShown"), "\"function\"");
}

}  // namespace extension_popups_x11_test
