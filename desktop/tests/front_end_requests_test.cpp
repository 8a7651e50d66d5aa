// The front-end as the web-view host serves it: the asset protocol over the embedded table with each web view's
// response hook, and the program's windows on the page engine's fake, where every made-up host is answered by the
// host and only other hosts reach the network.
#include <gtest/gtest.h>

#include <map>

#include "nomvel/desktop/assets.hpp"
#include "nomvel/desktop/front_end_requests.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"

namespace front_end_requests_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace host = nomvel::platform::host;
namespace wv = nomvel::platform::webview2;
namespace w32 = nomvel::platform::win32;

// One request and the answer expected after the hook: label is the asking web view, policy stands
// for Content-Security-Policy, page_headers for Permissions-Policy and no_store for a
// Cache-Control of no-store.
struct AssetCase {
  const char* label;
  const char* path;
  int status;
  const char* content_type;
  bool policy;
  bool page_headers;
  bool no_store;
};
// The label matters as well as the path: /onboarding.html is no-store for browser-2 but not for
// panel. The image gets Permissions-Policy without a content policy, /browser finds the page
// without its extension, and / is not turned into an index page but fails like a missing file.
constexpr AssetCase kAssetCases[] = {
    {"main", "/browser.html", 200, "text/html", true, true, false},
    {"main", "/browser", 200, "text/html", true, true, false},
    {"browser-2", "/onboarding.html", 200, "text/html", true, true, true},
    {"panel", "/onboarding.html", 200, "text/html", true, true, false},
    {"panel", "/panel.html", 200, "text/html", true, true, false},
    {"main", "/nomvel-icon.png", 200, "image/png", false, true, false},
    {"main", "/missing.js", 500, "text/plain", false, false, false},
    {"main", "/", 500, "text/plain", false, false, false},
};

// Runs each case through the two stages by hand, the asset lookup and then the response hook, so
// the headers checked are those left after both.
TEST(FrontEndAssets, EveryPathIsAnsweredByTheAssetProtocolThenTheWebViewsHook) {
  const auto context = std::make_shared<const HostContext>(generated_host_context(embedded_asset_table()));
  EXPECT_EQ(application_host_name(), "nomvel-app");
  const auto options = front_end_host_options(context);
  EXPECT_EQ(options.application_host, "nomvel-app");
  for (const auto& c : kAssetCases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.path);
    auto answer = options.assets(c.path);
    // A path with no asset still yields an answer, with status 500, so an empty result fails any
    // case.
    ASSERT_TRUE(answer);
    // assets() is given only the path, so whatever differs by label, such as no-store, has to be
    // written into the answer here.
    options.on_resource_response(c.label, host::SchemeRequest{c.label, std::string(kApplicationOrigin) + c.path, "GET", {}, {}},
                                 *answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(answer->content_type.starts_with(c.content_type)) << answer->content_type;
    std::map<std::string, std::string> headers(answer->headers.begin(), answer->headers.end());
    EXPECT_EQ(headers.count("Content-Type"), 0u) << "the content type travels apart";
    EXPECT_EQ(headers.count("Content-Security-Policy"), c.policy ? 1u : 0u);
    EXPECT_EQ(headers.count("Permissions-Policy"), c.page_headers ? 1u : 0u);
    // Indexing yields an empty string for an absent header, so cases without no_store pass when
    // Cache-Control is missing.
    EXPECT_EQ(headers["Cache-Control"], c.no_store ? "no-store" : "");
    if (c.status == 500) {
      EXPECT_TRUE(answer->body.starts_with("asset not found: ")) << answer->body;
    } else {
      EXPECT_EQ(headers["Access-Control-Allow-Origin"], kApplicationOrigin);
    }
  }
}

// Opens one window on the fake engine, lets its page load, then sends six requests from that page
// and compares who answered each.
TEST(FrontEndAssets, TheProgramsWindowsAreServedByTheHostAndMadeUpHostsNeverReachTheNetwork) {
  wv::fake::FakeWorld world;
  w32::FakeDisplay display{world.loop()};
  w32::WindowSystem system{world.loop(), display};
  std::shared_ptr<wv::Environment> environment;
  (void)world.CreateCoreWebView2EnvironmentWithOptions(
      "", "/tmp/nomvel-front-end", wv::EnvironmentOptions{},
      [&](wv::Hr, std::shared_ptr<wv::Environment> made) { environment = std::move(made); });
  // The environment arrives through the callback, so the loop has to run before it can be used.
  world.run_until_idle();
  ASSERT_NE(environment, nullptr);
  auto built = host::Builder{}.build(host::BuildContext{world.loop(), nullptr,
                                                        std::make_shared<host::RecordingDialogService>(),
                                                        "app.nomvel.front-end", std::nullopt, {}, {}});
  ASSERT_TRUE(built) << built.error();
  auto app = std::move(std::get<std::unique_ptr<host::Application>>(*built));
  const auto context = std::make_shared<const HostContext>(generated_host_context(embedded_asset_table()));
  {
    // Declared in an inner block so the windows go away while the application, window system and
    // environment they were given still exist.
    host::HostWindows windows(*app, system, *environment, front_end_host_options(context));
    host::WindowConfig config;
    config.label = "main";
    config.url = std::string(kApplicationBaseUrl) + "browser.html";
    auto main = windows.create(std::move(config));
    ASSERT_TRUE(main) << main.error();
    world.run_until_idle();
    ASSERT_TRUE((*main)->webview());
    wv::WebView& view = *(*main)->webview();
    world.web().add(wv::fake::Route::page("https://example.test/", "elsewhere"));
    // A trap: the fake network could answer this address, so a request slipping past the host
    // would be reported as network rather than 404 host.
    world.web().add(wv::fake::Route::page("http://nomvel-media.localhost/x", "from a socket"));
    constexpr const char* kRequests[] = {"http://nomvel-app.localhost/missing.js", "http://nomvel-media.localhost/x",
                                         "http://nomvel-preview.localhost/", "http://nomvel-onboarding.localhost/a",
                                         "http://ipc.localhost/tabs_close", "https://example.test/"};
    // All six are sent before the loop runs, so the served order shows which answer had to wait:
    // the first request sent is the last one finished.
    for (const char* request : kRequests) world.page_request(view, request, wv::WebResourceContext::FETCH);
    world.run_until_idle();

    std::vector<std::string> served;
    for (const auto& s : world.served(view)) {
      served.push_back(s.uri + " " + std::to_string(s.status) + (s.fulfilled ? " host" : " network"));
    }
    // The made-up hosts no scheme serves here are answered by the web-view layer at once; the asset's answer comes
    // through its deferral after them.
    EXPECT_EQ(served, (std::vector<std::string>{
                          "http://nomvel-media.localhost/x 404 host",
                          "http://nomvel-preview.localhost/ 404 host",
                          "http://nomvel-onboarding.localhost/a 404 host",
                          "http://ipc.localhost/tabs_close 404 host",
                          "https://example.test/ 200 network",
                          "http://nomvel-app.localhost/missing.js 500 host",
                      }));
    // Compares with the stored page, showing that the window's own document came from the embedded
    // table.
    EXPECT_EQ(world.document_body(view), *read_embedded_asset(context->assets, "/browser.html"));
  }
  world.run_until_idle();
}

}  // namespace front_end_requests_test
