// The conformance suite on the fake: routes served by FakeWeb under a made-up host, scripts answered by FakePage,
// waits on the virtual clock.

#include "profile_conformance.hpp"
#include "view_conformance.hpp"
#include "webview_conformance.hpp"

#include "nomvel/platform/webview2/fake/world.hpp"

namespace conformance_fake_test {

using namespace nomvel::platform::webview2;

class FakeFactory {
 public:
  static constexpr std::string_view kName = "fake";
  static bool enabled(std::string_view) { return true; }

  FakeFactory(std::span<const conformance::RouteSpec> routes, std::span<const conformance::ScriptSpec> scripts) {
    for (const conformance::RouteSpec& spec : routes) {
      fake::Route route;
      route.url = url(spec.path);
      route.status = spec.status;
      route.body = spec.body;
      if (spec.redirect_to) route.redirect_to = url(spec.redirect_to);
      world_.web().add(std::move(route));
    }
    for (const conformance::ScriptSpec& spec : scripts) world_.page().answer(spec.expression, spec.json);
  }

  std::string url(std::string_view path) const { return "https://conformance.test" + std::string(path); }
  // The fake keeps nothing on disk: the folder only names the environment.
  std::string user_data_folder(std::string_view name) { return "/fake/" + std::string(name); }
  Loader& loader() { return world_; }
  // The fake hosts views in any window.
  HWND parent() { return HWND{1}; }
  nomvel::platform::UiLoop& loop() { return world_.loop(); }
  void end_browser(Environment& environment, WebView&) {
    world_.exit_browser(environment, BrowserProcessExitKind::FAILED);
  }
  bool wait_for(nomvel::platform::WaitCondition ready, std::chrono::milliseconds limit) {
    return world_.loop().run_until(ready, world_.clock().now() + limit);
  }
  void crash_renderer(WebView& view) { world_.crash_renderer(view); }
  std::vector<std::string> unexpected_faults() {
    world_.run_until_idle();
    return world_.ledger().unexpected();
  }

 private:
  fake::FakeWorld world_;
};

}  // namespace conformance_fake_test

namespace nomvel::platform::webview2::conformance {
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, WebViewConformance, ::testing::Types<conformance_fake_test::FakeFactory>);
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, ViewConformance, ::testing::Types<conformance_fake_test::FakeFactory>);
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, ProfileConformance, ::testing::Types<conformance_fake_test::FakeFactory>);
}  // namespace nomvel::platform::webview2::conformance
