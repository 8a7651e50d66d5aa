// The main view's front-end serving on the page engine's fake: the made-up hosts and the IPC origin are filtered for
// every kind of request and answered from the embedded front-end, the other hosts go on untouched.
#include <gtest/gtest.h>

#include <map>

#include "fake_main_view.hpp"
#include "nomvel/desktop/assets.hpp"
#include "nomvel/desktop/front_end_requests.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace front_end_requests_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::fake;

struct RequestCase {
  const char* url;
  int status;
  const char* content_type;
};
constexpr RequestCase kRequestCases[] = {
    {"http://nomvel-app.localhost/browser.html", 200, "text/html"},
    {"http://nomvel-app.localhost/nomvel-icon.png", 200, "image/png"},
    {"http://nomvel-app.localhost/missing.js", 500, "text/plain"},
    {"http://nomvel-media.localhost/x", 404, "text/plain"},
    {"http://nomvel-preview.localhost/", 404, "text/plain"},
    {"http://nomvel-onboarding.localhost/onboarding.html", 404, "text/plain"},
    {"http://ipc.localhost/tabs_close", 404, "text/plain"},
    {"http://nomvel-app.localhost:8080/browser.html", 404, "text/plain"},
    {"not a url", 404, "text/plain"},
};

TEST(FrontEndRequests, TheApplicationHostIsServedAndTheOtherMadeUpHostsAnswer404) {
  const HostContext context = generated_host_context(embedded_asset_table());
  const auto uris = front_end_filter_uris();
  ASSERT_EQ(uris.size(), kMadeUpHosts.size() + 1);
  EXPECT_EQ(uris.front(), "http://nomvel-app.localhost/*");
  EXPECT_EQ(uris.back(), "http://ipc.localhost/*");

  for (const auto& c : kRequestCases) {
    SCOPED_TRACE(c.url);
    const auto answer = answer_front_end_request(context, c.url);
    EXPECT_EQ(answer.status, c.status);
    std::map<std::string, std::string> headers(answer.headers.entries().begin(), answer.headers.entries().end());
    EXPECT_TRUE(headers["Content-Type"].starts_with(c.content_type)) << headers["Content-Type"];
    // The asset protocol's own failure goes without the page hook's headers.
    EXPECT_EQ(headers.count("Permissions-Policy"), c.status == 500 ? 0u : 1u);
    if (c.status == 200 && std::string_view(c.content_type) == "text/html") {
      EXPECT_EQ(headers.count("Content-Security-Policy"), 1u);
      const auto page = read_embedded_asset(context.assets, "/browser.html");
      ASSERT_TRUE(page);
      EXPECT_EQ(answer.body, *page);
    }
  }
}

struct Serving : fake_main_view::FakeMainView {
  std::shared_ptr<const HostContext> context =
      std::make_shared<const HostContext>(generated_host_context(embedded_asset_table()));
};

TEST_F(Serving, EveryKindOfRequestToAMadeUpHostIsAnsweredByTheProgramAndOtherHostsGoOn) {
  world.web().add(Route::page("https://example.test/", "<title>Elsewhere</title>"));
  ASSERT_EQ(serve_front_end(context, environment, *view), S_OK);

  // The start page is a document of the application host, answered from the embedded table.
  std::optional<bool> loaded;
  ASSERT_TRUE(view->add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs& args) {
    loaded = *args.get_IsSuccess() && *args.get_HttpStatusCode() == 200;
    return S_OK;
  }));
  ASSERT_EQ(view->Navigate(kRequestCases[0].url), S_OK);
  world.run_until_idle();
  EXPECT_EQ(loaded, true);
  EXPECT_EQ(world.document_body(*view), *read_embedded_asset(context->assets, "/browser.html"));

  // Each made-up host answers every kind of request itself; another host is not the program's to answer.
  constexpr WebResourceContext kKinds[] = {WebResourceContext::IMAGE, WebResourceContext::SCRIPT,
                                           WebResourceContext::FETCH, WebResourceContext::MEDIA};
  std::size_t asked = 0;
  for (const auto& c : kRequestCases) {
    if (!std::string_view(c.url).starts_with("http://") || std::string_view(c.url).contains(":8080")) continue;
    world.page_request(*view, c.url, kKinds[asked++ % std::size(kKinds)]);
  }
  world.page_request(*view, "https://example.test/", WebResourceContext::FETCH);
  world.run_until_idle();
  const auto& served = world.served(*view);
  ASSERT_EQ(served.size(), asked + 1);
  for (std::size_t i = 0; i < asked; ++i) {
    SCOPED_TRACE(served[i].uri);
    EXPECT_TRUE(served[i].fulfilled);
    EXPECT_EQ(served[i].status, answer_front_end_request(*context, served[i].uri).status);
  }
  EXPECT_FALSE(served.back().fulfilled);
  EXPECT_EQ(served.back().status, 200);
}

}  // namespace front_end_requests_test
