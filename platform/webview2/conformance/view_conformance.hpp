#pragma once
// The conformance cases of a view's window side (visibility, profiles), on the sessions of the main suite
// (webview_conformance.hpp) and instantiated with the same factories:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Fake, ViewConformance, ::testing::Types<FakeFactory>);

#include "webview_conformance.hpp"

namespace nomvel::platform::webview2::conformance {

template <class Factory>
class ViewConformance : public WebViewConformance<Factory> {
 protected:
  // Pumps until the script reads `expected` (a page learns of some changes a moment after they are made); the last
  // answer.
  std::string read_until(const std::string& script, const std::string& expected) {
    std::string last;
    constexpr std::chrono::milliseconds kStep{50};
    for (auto waited = std::chrono::milliseconds(0); waited < kWait; waited += kStep) {
      std::optional<std::string> answer;
      if (this->main.view->ExecuteScript(script, [&](Hr hr, std::string json) {
            answer = hr == S_OK ? json : "failed";
          }) != S_OK) {
        return "refused";
      }
      if (!this->main.factory.wait_for([&] { return answer.has_value(); }, kWait)) return "unanswered";
      last = *answer;
      if (last == expected) break;
      this->main.factory.wait_for([] { return false; }, kStep);
    }
    return last;
  }
};

TYPED_TEST_SUITE_P(ViewConformance);

// A hidden view's page reads hidden, and visible once shown again.
TYPED_TEST_P(ViewConformance, PageVisibilityFollowsTheController) {
  NOMVEL_CONFORMANCE_CASE("visibility");
  Controller& controller = *this->main.controller;
  EXPECT_EQ(this->read_until("document.visibilityState", "\"visible\""), "\"visible\"");
  ASSERT_EQ(controller.put_IsVisible(false), S_OK);
  EXPECT_FALSE(*controller.get_IsVisible());
  EXPECT_EQ(this->read_until("document.visibilityState", "\"hidden\""), "\"hidden\"");
  ASSERT_EQ(controller.put_IsVisible(true), S_OK);
  EXPECT_EQ(this->read_until("document.visibilityState", "\"visible\""), "\"visible\"");
}

// A view in a named profile, private or not, reads its profile back; a name the rules refuse creates nothing.
TYPED_TEST_P(ViewConformance, ProfilesReadBackAsCreatedAndBadNamesAreRefused) {
  NOMVEL_CONFORMANCE_CASE("profiles");
  Environment10& environment = **this->main.environment->as_Environment10();
  struct Case {
    const char* name;
    bool in_private;
    Hr expected;
  };
  constexpr Case kCases[] = {
      {"work-0123456789abcdef0123456789abcdef", false, S_OK},
      {"work-0123456789abcdef0123456789abcdef", true, S_OK},
      {"bad/name", false, E_INVALIDARG},
      {"ends in a space ", false, E_INVALIDARG},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ControllerOptions options;
    options.profile_name = c.name;
    options.is_in_private_mode_enabled = c.in_private;
    std::optional<Hr> made;
    std::shared_ptr<Controller> controller;
    const Hr called = environment.CreateCoreWebView2ControllerWithOptions(
        HWND{1}, options, [&](Hr hr, std::shared_ptr<Controller> created) {
          made = hr;
          controller = std::move(created);
        });
    EXPECT_EQ(called, c.expected);
    if (called.failed()) continue;
    ASSERT_TRUE(this->main.factory.wait_for([&] { return made.has_value(); }, kWait));
    ASSERT_EQ(*made, S_OK);
    auto profile = *(*(*controller->get_CoreWebView2())->as_WebView_13())->get_Profile();
    EXPECT_EQ(*profile->get_ProfileName(), c.name);
    EXPECT_EQ(*profile->get_IsInPrivateModeEnabled(), c.in_private);
    EXPECT_EQ(controller->Close(), S_OK);
  }
}

// The colour behind the page reads back as the options gave it and as put later; a closed view refuses both.
TYPED_TEST_P(ViewConformance, TheBackgroundColourReadsBackAsCreatedAndAsPut) {
  NOMVEL_CONFORMANCE_CASE("background");
  ControllerOptions options;
  options.default_background_color = Color{255, 10, 200, 30};
  std::optional<Hr> made;
  std::shared_ptr<Controller> controller;
  ASSERT_EQ((*this->main.environment->as_Environment10())
                ->CreateCoreWebView2ControllerWithOptions(HWND{1}, options,
                                                          [&](Hr hr, std::shared_ptr<Controller> created) {
                                                            made = hr;
                                                            controller = std::move(created);
                                                          }),
            S_OK);
  ASSERT_TRUE(this->main.factory.wait_for([&] { return made.has_value(); }, kWait));
  ASSERT_EQ(*made, S_OK);
  Controller2& colours = **controller->as_Controller2();
  EXPECT_EQ(*colours.get_DefaultBackgroundColor(), (Color{255, 10, 200, 30}));
  ASSERT_EQ(colours.put_DefaultBackgroundColor(Color{255, 1, 2, 3}), S_OK);
  EXPECT_EQ(*colours.get_DefaultBackgroundColor(), (Color{255, 1, 2, 3}));
  ASSERT_EQ(controller->Close(), S_OK);
  EXPECT_EQ(colours.put_DefaultBackgroundColor(Color{255, 4, 5, 6}), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(colours.get_DefaultBackgroundColor().error(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

REGISTER_TYPED_TEST_SUITE_P(ViewConformance, PageVisibilityFollowsTheController,
                            ProfilesReadBackAsCreatedAndBadNamesAreRefused,
                            TheBackgroundColourReadsBackAsCreatedAndAsPut);

}  // namespace nomvel::platform::webview2::conformance
