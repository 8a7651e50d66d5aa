// Web-view construction and initialisation on the fake web view and the fake windows.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "nomvel/webview_host/webview_construction.hpp"

namespace webview_construction_test {

using namespace nomvel::webview_host;
namespace wv = nomvel::platform::webview2;
namespace w32 = nomvel::platform::win32;
namespace core = nomvel::core;

// Each test builds its attributes from these helpers and changes only what it is about. The views
// go under the fixture's top window, so whatever a construction leaves behind shows up as a child
// of it.
class Construction : public host_fixture::HostTest {
 public:
  // Passing the fixture's environment in means the constructions run on that one environment. The
  // interface test further down passes none and gives a data directory instead.
  WindowsAttributes shared() {
    WindowsAttributes windows_attributes;
    windows_attributes.environment = environment;
    return windows_attributes;
  }
  // The false in each extent marks the numbers as physical pixels, so 300 by 200 stays 300 by 200
  // at whatever DPI the fake display has, and the tests can compare window sizes exactly.
  WebViewAttributes placed() {
    WebViewAttributes attributes;
    attributes.position = ViewExtent{10, 20, false};
    attributes.size = ViewExtent{300, 200, false};
    return attributes;
  }
  // Asks the window system rather than the returned value, because a failed construction returns
  // no record through which a leftover container could be found.
  std::size_t containers() { return windows.query_tree(top).size(); }
};

// A refused configuration must fail before it leaves a window behind, and with its exact text,
// since the text is what tells the two reasons apart.
TEST_F(Construction, RefusedConfigurationsCreateNothing) {
  struct Case {
    bool extensions;
    bool path;
    bool fence;
    std::string_view text;
  };
  // An extension path is refused whatever else is set: the second case switches extensions on and
  // supplies a fence, and still gets the path's text. The third has no path, so what is missing
  // there is the fence.
  const Case cases[] = {
      {false, true, false,
       "unmanaged WebView2 extension-path loading is disabled; use an authenticated native extension host"},
      {true, true, true,
       "unmanaged WebView2 extension-path loading is disabled; use an authenticated native extension host"},
      {true, false, false,
       "WebView2 browser extensions require an authenticated startup inventory fence before construction"},
  };
  for (const Case& c : cases) {
    WindowsAttributes windows_attributes = shared();
    windows_attributes.browser_extensions = c.extensions;
    if (c.path) windows_attributes.extension_path = "/ext";
    // The fence would succeed if it ran, so the second case's failure can come only from the path.
    if (c.fence) windows_attributes.extension_startup_fence = [](wv::Environment&, wv::WebView&) { return wv::S_OK; };
    const auto made = construct_webview(world, top, false, placed(), windows_attributes);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), c.text);
    // The cases share one top window, so a container left by one of them would also be counted in
    // those after it.
    EXPECT_EQ(containers(), 0u);
  }
}

// Follows one successful construction with a fence, a bridge and two scripts of its own, then
// reads the result back from the fakes instead of trusting the record alone.
TEST_F(Construction, AViewIsBuiltPlacedAndItsBridgeRunsBeforeItsOwnScripts) {
  WindowsAttributes windows_attributes = shared();
  windows_attributes.browser_extensions = true;
  // A list rather than a flag: its length gives how often the fence ran, and its entries how many
  // document scripts were registered at that moment.
  std::vector<std::size_t> scripts_at_fence;
  windows_attributes.extension_startup_fence = [&](wv::Environment&, wv::WebView& view) {
    // Counts the scripts registered on the view at the moment the fence runs; a bridge script
    // added too early would make this 1 instead of 0.
    scripts_at_fence.push_back(world.document_scripts(view).size());
    return wv::S_OK;
  };
  WebViewAttributes attributes = placed();
  // The message handler is what brings the bridge script in, so the list of document scripts
  // checked below has three entries although only two are given here.
  attributes.message_handler = std::make_shared<const BridgeMessageHandler>([](ProtocolRequestRecord) {});
  attributes.initialisation_scripts = {"window.first = 1;", "window.second = 2;"};
  attributes.background = wv::Color{128, 10, 20, 30};
  const auto made = construct_webview(world, top, false, std::move(attributes), windows_attributes);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const WebViewRecord& record = **made;
  EXPECT_EQ(scripts_at_fence, std::vector<std::size_t>{0}) << "the fence runs before initialisation";
  // Document scripts run in the order they were added. The bridge has to come first, so that the
  // page's own initialisation scripts can already use it.
  EXPECT_EQ(world.document_scripts(*record.webview),
            (std::vector<std::string>{std::string(kBridgeScript), "window.first = 1;", "window.second = 2;"}));
  EXPECT_EQ(*record.hosted.controller->as_Controller2().value()->get_DefaultBackgroundColor(),
            (wv::Color{255, 10, 20, 30}))
      << "alpha 128 is shown opaque";
  w32::RECT rect;
  // The requested size lands on the container window, and the controller fills that container. Its
  // bounds are relative to the container, so they start at 0,0 and not at the requested 10,20.
  ASSERT_TRUE(windows.GetWindowRect(record.hosted.container, &rect));
  EXPECT_EQ(rect.width(), 300);
  EXPECT_EQ(rect.height(), 200);
  EXPECT_EQ(*record.hosted.controller->get_Bounds(), (w32::RECT{0, 0, 300, 200}));
  // The identifier is the container's window handle written as a decimal number, so it is known
  // only once the container exists.
  EXPECT_EQ(record.identifier, std::to_string(static_cast<std::int64_t>(record.hosted.container)));
  EXPECT_FALSE(record.save_as_flag) << "no context-menu callback, no save-as flag";
}

// A view with every callback, so that every step of the initialisation has its call: the calls come in the
// steps' order, each once.
TEST_F(Construction, EveryStepOfTheInitialisationCallsInItsOrder) {
  WindowsAttributes windows_attributes = shared();
  windows_attributes.theme = ViewTheme::Dark;
  windows_attributes.browser_accelerator_keys = false;
  // Has no call of its own in the list below; it only affects how the custom protocol's addresses
  // are formed.
  windows_attributes.custom_protocols_over_https = true;
  WebViewAttributes attributes = placed();
  auto callbacks = std::make_shared<WebViewCallbacks>();
  callbacks->title = [](std::string_view) {};
  callbacks->navigation_state = [](const NavigationStateEvent&) {};
  callbacks->page_load = [](bool, std::string_view) {};
  callbacks->navigation = [](std::string_view) { return true; };
  callbacks->new_window = [](NewWindowRequest) {};
  callbacks->context_menu = [](wv::ContextMenuRequestedEventArgs&) { return false; };
  callbacks->download_started = [](std::string_view, std::string&) { return false; };
  attributes.callbacks = callbacks;
  attributes.message_handler = std::make_shared<const BridgeMessageHandler>([](ProtocolRequestRecord) {});
  attributes.custom_protocols.emplace_back(
      "nomvel-preview", std::make_shared<const CustomProtocolHandler>(
                            [](std::string_view, ProtocolRequestRecord, ProtocolResponder responder) {
                              responder.respond(ProtocolResponse{200, {}, "page"});
                            }));
  // One script of its own besides the bridge, which accounts for the second
  // AddScriptToExecuteOnDocumentCreated in the expected list.
  attributes.initialisation_scripts = {"window.own = 1;"};
  attributes.background = wv::Color{255, 1, 2, 3};
  attributes.user_agent = "agent";
  attributes.url = "https://first.test/";
  // With a header present, the first navigation has to go through a request object, hence
  // CreateWebResourceRequest and NavigateWithWebResourceRequest in place of a plain Navigate.
  attributes.headers = {{"X-One", "1"}};
  attributes.focused = true;
  // The fixture may already have made calls in this world, so only those recorded after this point
  // belong to the construction. The cast below is there because iterator offsets are signed.
  const std::size_t before = world.calls().size();
  const auto made = construct_webview(world, top, true, std::move(attributes), windows_attributes);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const std::vector<std::string> calls(world.calls().begin() + static_cast<std::ptrdiff_t>(before),
                                       world.calls().end());
  // The ContentLoading and NavigationCompleted pair stands here twice because navigation states
  // and page-load reports register separately. The trailing numbers are the steps of the
  // initialisation. A new step needs its call entered at its exact place here.
  const std::vector<std::string> expected = {
      "CreateCoreWebView2ControllerWithOptions",  // the construction's, before the initialisation
      "put_PreferredColorScheme",  // 2
      "put_DefaultBackgroundColor",  // 3
      "put_IsStatusBarEnabled",  // 5
      "put_AreDefaultContextMenusEnabled",
      "put_AreDefaultScriptDialogsEnabled",
      "put_IsZoomControlEnabled",
      "put_AreDevToolsEnabled",
      "put_IsScriptEnabled",
      "put_UserAgent",
      "put_AreBrowserAcceleratorKeysEnabled",
      "put_IsGeneralAutofillEnabled",
      "put_IsPinchZoomEnabled",
      "put_IsSwipeNavigationEnabled",
      "put_IsNonClientRegionSupportEnabled",
      "add_WindowCloseRequested",  // 6
      "add_DocumentTitleChanged",  // 7
      "add_ContentLoading",  // 8
      "add_NavigationCompleted",
      "add_ContentLoading",  // 9
      "add_NavigationCompleted",
      "add_NavigationStarting",  // 10
      "add_NewWindowRequested",  // 11
      "add_ContextMenuRequested",  // 13
      "add_DownloadStarting",  // 14
      "AddScriptToExecuteOnDocumentCreated",  // 15
      "add_WebMessageReceived",
      "AddWebResourceRequestedFilter",  // 16
      "add_WebResourceRequested",
      "AddScriptToExecuteOnDocumentCreated",  // 17
      "add_PermissionRequested",  // 18
      "add_BasicAuthenticationRequested",  // 19
      "add_ClientCertificateRequested",  // 20
      "add_SaveAsUIShowing",  // 21
      "CreateWebResourceRequest",  // 22
      "NavigateWithWebResourceRequest",
      "put_IsVisible",  // 24
      "MoveFocus",  // 25
  };
  // Comparing whole lists also catches a call made twice or one that nobody expected, which
  // looking up single names would miss.
  EXPECT_EQ(calls, expected);
  // 23: the desktop's filling view follows its parent through a subclass on it.
  EXPECT_FALSE((*made)->hosted.child);
  // The subclass sits on the parent window, not on the container, and the container keeps the
  // record of it. Exactly one is expected, as a second would handle the same resize twice.
  EXPECT_EQ((*made)->hosted.native.try_borrow()->container->parent_subclasses.size(), 1u);
}

// Withholds one interface at a time. The three required ones carry the events for basic
// authentication, client certificates and the save-as dialog, where a view without the handler
// could not refuse. The optional ones carry appearance and convenience settings, which a view can
// do without.
TEST_F(Construction, RequiredInterfacesFailTheViewAndOptionalOnesDoNot) {
  struct Case {
    wv::fake::Interface withheld;
    bool fails;
  };
  const Case cases[] = {
      {wv::fake::Interface::WebView_10, true},  {wv::fake::Interface::WebView_5, true},
      {wv::fake::Interface::WebView_25, true},  {wv::fake::Interface::WebView_13, false},
      {wv::fake::Interface::Settings2, false},  {wv::fake::Interface::Settings4, false},
      {wv::fake::Interface::Settings5, false},  {wv::fake::Interface::Settings6, false},
      {wv::fake::Interface::Settings9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.withheld));
    // A withheld interface stays withheld for its world, so each case gets its own world, display
    // and windows. The scope is declared last and therefore ends first, while the window system it
    // points to still exists.
    wv::fake::FakeWorld fresh;
    w32::FakeDisplay fresh_display{fresh.loop()};
    w32::WindowSystem fresh_windows{fresh.loop(), fresh_display};
    HostWindowsScope fresh_scope{fresh_windows};
    // A new window system knows no window classes, so the parent's class has to be registered
    // again. Zero is the failure value of RegisterClassW.
    ASSERT_NE(fresh_windows.RegisterClassW(w32::WNDCLASSW{host_fixture::plain_window_proc, u"HostTestWindow"}), 0);
    const w32::HWND parent =
        fresh_windows.CreateWindowExW(0, u"HostTestWindow", u"", w32::WS_VISIBLE, 0, 0, 800, 600, w32::kNoWindow);
    fresh.withhold(c.withheld);
    WindowsAttributes windows_attributes;
    // The theme needs WebView_13 and the user agent below needs Settings2. Asking for both gives
    // those two cases a step that really misses its interface.
    windows_attributes.theme = ViewTheme::Dark;
    WebViewAttributes attributes = placed();
    attributes.user_agent = "agent";
    // No environment is passed in here, so the construction has to make its own, with this data
    // directory.
    attributes.data_directory = "/profiles/required";
    auto made = construct_webview(fresh, parent, false, std::move(attributes), windows_attributes);
    EXPECT_EQ(!made.has_value(), c.fails);
    if (c.fails) {
      EXPECT_EQ(made.error().hr, wv::E_NOINTERFACE);
      EXPECT_TRUE(fresh_windows.query_tree(parent).empty()) << "the failed view's container is gone";
    }
    // Assigning an error destroys the finished view, if there is one. That has to happen before
    // the loop runs and the ledger is checked, because a living view still holds its
    // registrations. The S_OK inside is only a filler.
    made = std::unexpected(WebViewHostError::webview2(wv::S_OK));
    fresh.run_until_idle();
    wv::fake::expect_ledger_clean(fresh);
  }
}

// The fake keeps this setting on although it is asked to go off. A view whose keys still work
// against the owner's wish must not be handed out, so the construction fails and takes its
// container down.
TEST_F(Construction, AcceleratorKeysThatStayOnFailTheView) {
  world.make_sticky(wv::fake::StickySetting::AreBrowserAcceleratorKeysEnabled);
  WindowsAttributes windows_attributes = shared();
  windows_attributes.browser_accelerator_keys = false;
  const auto made = construct_webview(world, top, false, placed(), windows_attributes);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().hr, wv::E_ACCESSDENIED);
  EXPECT_EQ(containers(), 0u);
}

TEST_F(Construction, TheFirstNavigationGoesToTheProtocolsWebOriginWithOnlyCleanHeaders) {
  WebViewAttributes attributes = placed();
  attributes.url = "nomvel-preview://localhost/x";
  // X-Bad has a value outside ASCII and the third header has a space in its name. Each is dropped
  // alone: the good headers around them still go out and the construction succeeds.
  attributes.headers = {{"X-Good", "fine value"}, {"X-Bad", "caf\xC3\xA9"}, {"X Bad", "name"}, {"X-Also", "ok"}};
  std::vector<std::string> seen;
  attributes.custom_protocols.emplace_back(
      "nomvel-preview", std::make_shared<const CustomProtocolHandler>(
                            [&](std::string_view, ProtocolRequestRecord request, ProtocolResponder responder) {
                              // Only the names are collected, in order of arrival, so the later
                              // comparison also shows that the remaining headers keep their order.
                              for (const auto& header : request.headers) seen.push_back(header.name);
                              responder.respond(ProtocolResponse{200, {}, "<title>served</title>"});
                            }));
  WindowsAttributes windows_attributes = shared();
  windows_attributes.custom_protocols_over_https = true;
  const auto made = construct_webview(world, top, false, std::move(attributes), windows_attributes);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  world.run_until_idle();
  EXPECT_EQ(*(*made)->webview->get_Source(), "https://nomvel-preview.localhost/x");
  EXPECT_EQ(seen, (std::vector<std::string>{"X-Good", "X-Also"}));
}

TEST_F(Construction, AFailureAfterTheContainerExistsPurgesClosesTheGatesAndNamesAnUnfinishedCleanup) {
  world.make_sticky(wv::fake::StickySetting::AreBrowserAcceleratorKeysEnabled);
  // Plans one failing Close, so the construction fails on the sticky setting first and then cannot
  // clean up completely either. The error has to tell of both.
  world.fail_call("Close", 1, wv::E_FAIL, wv::fake::FailAt::call);
  WindowsAttributes windows_attributes = shared();
  windows_attributes.browser_accelerator_keys = false;
  const auto made = construct_webview(world, top, false, placed(), windows_attributes);
  ASSERT_FALSE(made.has_value());
  ASSERT_EQ(made.error().kind, WebViewHostErrorKind::WebView2ConstructionCleanup);
  EXPECT_TRUE(made.error().text().starts_with(
      "WebView2 construction failed (WebView2 error: 0x80070005) and apartment-owned native cleanup remains pending"));
  EXPECT_EQ(containers(), 0u) << "the container window goes even when its controller will not close";
  // Takes over what the failed cleanup left. The incident id in the error matches the retained
  // entry, which is how a caller finds the resources belonging to a given failure.
  auto retained = take_cleanup_incidents();
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_EQ(retained[0].first, made.error().incident->id);
  // The planned failure is used up by now, so the second attempt closes the controller and reports
  // no error.
  EXPECT_EQ(tear_down_container_window(retained[0].second), std::nullopt);
}

// Running out of memory for the request costs the view its first page but not its existence. The
// header matters here, because it is what sends the navigation through the failing call.
TEST_F(Construction, AFirstRequestThatCannotBeMadeLeavesTheViewWithoutAFirstNavigation) {
  world.fail_call("CreateWebResourceRequest", 1, wv::E_OUTOFMEMORY, wv::fake::FailAt::call);
  WebViewAttributes attributes = placed();
  attributes.url = "https://first.test/";
  attributes.headers = {{"X-One", "1"}};
  const auto made = construct_webview(world, top, false, std::move(attributes), shared());
  ASSERT_TRUE(made.has_value()) << made.error().text();
  world.run_until_idle();
  EXPECT_EQ(*(*made)->webview->get_Source(), "about:blank");
}

// The third member of an extent says whether it is logical. At 144 DPI the factor is 144 / 96 =
// 1.5, so a logical 800 by 600 becomes 1200 by 900, while the physical one stays as it is. NaN
// becomes 0, values beyond 32 bits stop at the limits, 0.5 rounds up to 1, and no extent leaves
// the placement to Windows.
TEST(ConstructionTexts, PlacementsAreScaledRoundedAndClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<ViewExtent> extent;
    std::uint32_t dpi;
    std::pair<std::int32_t, std::int32_t> physical;
  };
  const Case cases[] = {
      {std::nullopt, 96, {w32::CW_USEDEFAULT, w32::CW_USEDEFAULT}},
      {ViewExtent{800, 600, true}, 144, {1'200, 900}},
      {ViewExtent{800, 600, false}, 144, {800, 600}},
      {ViewExtent{nan, 1e12, false}, 96, {0, std::numeric_limits<std::int32_t>::max()}},
      {ViewExtent{-1e12, 0.5, true}, 96, {std::numeric_limits<std::int32_t>::min(), 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(physical_extent(c.extent, c.dpi), c.physical);
}

TEST(ConstructionTexts, TheBrowserArgumentsCarryOnlyACheckedProxy) {
  WebViewAttributes attributes;
  WindowsAttributes windows_attributes;
  EXPECT_EQ(browser_arguments(attributes, windows_attributes),
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection");
  // Parsing yields an optional, so text that fails the check never becomes a proxy value that
  // could be written into the arguments.
  attributes.proxy = core::parse_proxy_address("socks5", "proxy.example:1080");
  ASSERT_TRUE(attributes.proxy);
  EXPECT_EQ(browser_arguments(attributes, windows_attributes),
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --proxy-server=socks5://proxy.example:1080");
  attributes.autoplay = true;
  // With both set, the autoplay switch comes before the proxy. The brackets of an IPv6 host are
  // kept, since without them the port could not be told from the address.
  attributes.proxy = core::parse_proxy_address("http", "[::1]:8080");
  EXPECT_EQ(browser_arguments(attributes, windows_attributes),
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required"
            " --proxy-server=http://[::1]:8080");
  // A space would end the proxy switch and let the rest of the host be read as another switch.
  EXPECT_FALSE(core::parse_proxy_address("socks5", "a --b:1080")) << "a host holding a space never reaches the text";
  // Given arguments replace the whole text: the disabled features, the autoplay switch and the
  // proxy, all still set here, are missing from the result.
  windows_attributes.additional_browser_arguments = "--given";
  EXPECT_EQ(browser_arguments(attributes, windows_attributes), "--given");
  EXPECT_EQ(kTargetBrowserVersion, "143.0.3650.58");
}

// LC_ALL wins over LC_MESSAGES, and that over LANG, with an empty value counting as not set. The
// encoding after the dot and the modifier after the at sign are cut off and the underscore becomes
// a hyphen, so fr_CA@euro gives fr-CA. C and POSIX name no language and give an empty text.
TEST(ConstructionTexts, TheLanguageComesFromTheLocaleOfMessages) {
  struct Case {
    const char* all;
    const char* messages;
    const char* lang;
    const char* language;
  };
  const Case cases[] = {
      {"", "", "de_DE.UTF-8", "de-DE"},
      {"", "fr_CA@euro", "de_DE.UTF-8", "fr-CA"},
      {"pt_BR.UTF-8", "fr_CA", "de_DE", "pt-BR"},
      {"", "", "C.UTF-8", ""},
      {"", "", "POSIX", ""},
  };
  // The process's own values come back afterwards.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  // The values are copied, because the pointer from getenv may stop being valid once setenv
  // changes the variable. An optional keeps a variable that was unset apart from one that was
  // empty.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const Case& c : cases) {
    ::setenv("LC_ALL", c.all, 1);
    ::setenv("LC_MESSAGES", c.messages, 1);
    ::setenv("LANG", c.lang, 1);
    // EXPECT and not ASSERT: a failed case must not leave the test before the environment is
    // restored, or later tests in this process would see the wrong locale.
    EXPECT_EQ(ui_language(), c.language) << c.lang;
  }
  // A variable that was not set before is removed again instead of being left behind empty.
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
}

}  // namespace webview_construction_test
