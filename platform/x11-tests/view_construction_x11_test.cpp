// The engine's content-view construction on the real browser: a tab view built for a fresh profile, attested against
// its user-data folder, hardened and navigated to its first URL; a view built without the download intake, whose
// pages' downloads are refused; and a first navigation the browser refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_observers.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/webview_host/container_window.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "real_browser.hpp"
#include "self_signed_server.hpp"

namespace view_construction_x11_test {

using namespace nomvel::platform;
using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;
namespace fs = std::filesystem;
using x11_tests::RealBrowser;

// The real builder, with one fault: the view is closed just before its first navigation, so the browser refuses it.
class ClosingBeforeNavigation final : public ForwardingContentViewBuilder {
 public:
  using ForwardingContentViewBuilder::ForwardingContentViewBuilder;
  std::expected<void, std::string> navigate_view(BuiltContentView& view, const std::string& url) override {
    (void)view.controller->Close();
    return ForwardingContentViewBuilder::navigate_view(view, url);
  }
};

// The construction's own lines of what was written (the layer may write lines of its own meanwhile).
std::string construction_lines(const std::string& written) {
  std::string kept;
  std::size_t at = 0;
  while (at < written.size()) {
    std::size_t end = written.find('\n', at);
    end = end == std::string::npos ? written.size() : end + 1;
    const std::string_view line(written.data() + at, end - at);
    for (const std::string_view prefix : {"engine: ", "security: ", "privacy: ", "view-create: ", "extensions: "}) {
      if (line.starts_with(prefix)) {
        kept.append(line);
        break;
      }
    }
    at = end;
  }
  return kept;
}

struct ViewConstructionX11 : ::testing::Test {
  std::unique_ptr<RealBrowser> browser;
  std::optional<nomvel::webview_host::HostWindowsScope> scope;
  std::optional<EngineHost> host;
  std::unique_ptr<ContentViewBuilder> builder;
  std::vector<EngineEvent> events;
  LoopbackServer server;

  void SetUp() override {
    NOMVEL_REQUIRE_REAL_BROWSER();
    ASSERT_TRUE(server.listening());
    browser = std::make_unique<RealBrowser>("view-construction", false);
    scope.emplace(browser->windows());
    PreparedHostInputs inputs;
    inputs.wiring.events = [this](EngineEvent event, std::optional<ViewLiveFlag>) {
      events.push_back(std::move(event));
    };
    host.emplace(std::move(inputs));
    auto& tables = host->view_construction();
    for (auto* root : {&tables.persistent_data_root, &tables.private_data_root}) {
      const fs::path made = browser->folder(root == &tables.persistent_data_root ? "profiles" : "private");
      fs::create_directories(made);
      *root = fs::canonical(made).string();
    }
    builder = make_webview_host_builder(browser->loader());
  }
  void TearDown() override {
    host.reset();
    builder.reset();
    scope.reset();
    browser.reset();
  }

  ViewConstructionRequest request_for(std::string url, ProfileStorageKind storage = {}) {
    ViewConstructionRequest request;
    request.view = {0x7000, 1};
    request.profile = {0x9000, 1};
    request.storage = storage;
    request.initial_url = std::move(url);
    request.mode = ConstructionMode::Events;
    request.target_window = browser->container();
    return request;
  }

  // The bracket over the host's own neighbours and `with`, and the construction's lines.
  struct Outcome {
    std::optional<ConstructedView> view;
    std::string lines;
  };
  Outcome construct(ContentViewBuilder& with, std::string url, ProfileStorageKind storage = {},
                    std::function<void(ConstructedView&)> before_navigation = {}) {
    HostConstructionServices services(*host, with);
    auto request = request_for(std::move(url), storage);
    request.before_navigation = std::move(before_navigation);
    testing::internal::CaptureStderr();
    auto view = reserve_view_construction(host->view_construction(), services, std::move(request));
    return {std::move(view), construction_lines(testing::internal::GetCapturedStderr())};
  }
};

TEST_F(ViewConstructionX11, ATabViewIsBuiltForAFreshProfileAttestedHardenedHiddenAndNavigated) {
  server.page("/first", "<html><head><title>first page</title></head><body>1</body></html>");
  // The host applies a profile's site settings before it builds the profile's views: without them a view's page
  // counts as paused, and a paused view starts unfiltered.
  set_profile_site_settings(host->request_blocking(), {0x9000, 1},
                            std::make_shared<nomvel::core::blocker::PersonalSitePolicy>());
  auto [view, lines] = construct(*builder, server.url("/first"));
  ASSERT_TRUE(view.has_value()) << lines;
  EXPECT_EQ(lines, "");
  EXPECT_TRUE(events.empty());

  auto& tables = host->view_construction();
  EXPECT_EQ(view->reservation->reservation_class, static_cast<std::uint8_t>(ReservationClass::Tab));
  // The environment the view runs in is retained with its browser process, and reports the profile's folder.
  ASSERT_TRUE(tables.captured_environments.contains({0x9000, 1}));
  const CapturedEnvironment& captured = tables.captured_environments.at({0x9000, 1});
  EXPECT_EQ(captured.browser.pid, *view->web_view->get_BrowserProcessId());
  const std::string folder = tables.persistent_data_root + "/00000000000090000000000000000001";
  EXPECT_EQ(*(*captured.environment->as_Environment7())->get_UserDataFolder(), folder);
  EXPECT_TRUE(tables.construction_debt.empty());
  // The profile's bootstrap started that browser with its extension environment, and its view is gone again.
  const auto& environments = host->extension_hosts().environments;
  ASSERT_TRUE(environments.contains({0x9000, 1}));
  EXPECT_TRUE(environments.at({0x9000, 1}).started);
  EXPECT_EQ(tables.ledger.total(), 1U);

  // Hardened: the page may not reach the host; then hidden, with the fixed settings.
  ASSERT_TRUE(view->hardening.has_value());
  auto settings = *view->web_view->get_Settings();
  EXPECT_EQ(settings->get_IsWebMessageEnabled(), false);
  EXPECT_EQ(settings->get_AreHostObjectsAllowed(), false);
  EXPECT_EQ(settings->get_IsBuiltInErrorPageEnabled(), false);
  EXPECT_EQ(view->controller->get_IsVisible(), false);

  // Navigated to its first URL, with the first document begun on the view's cell.
  EXPECT_TRUE(current_document_epoch(*view->cell).has_value());
  EXPECT_TRUE(browser->wait([&] { return view->web_view->get_DocumentTitle().value_or("") == "first page"; }));
  EXPECT_EQ(*view->web_view->get_Source(), server.url("/first"));
  EXPECT_EQ(server.count("/first"), 1);
  // The document-request watch saw the first navigation.
  ASSERT_TRUE(view->document_notes);
  EXPECT_EQ(view->document_notes->with([](NavigationNotes& notes) { return notes.web_seen; }), true);
  // The content blocker filters the view by the view's own content policy record.
  const auto filtered = host->request_blocking().views.find({0x7000, 1});
  ASSERT_NE(filtered, host->request_blocking().views.end());
  EXPECT_EQ(filtered->second.state->policy, view->content_policy);
  EXPECT_EQ(filtered->second.filters(), kProtectionFilterSlots);

  // Dropping the view closes its controller through its container's teardown, which leaves nothing owed.
  const auto controller = view->controller;
  view.reset();
  EXPECT_EQ(controller->put_IsVisible(true), wv::HRESULT_FROM_WIN32(wv::ERROR_INVALID_STATE));
  EXPECT_TRUE(nomvel::webview_host::take_cleanup_incidents().empty());
}

// A view built without the download intake (an agent's, a Work resource's, an extension page's, all built straight
// through the builder) refuses its pages' downloads by its own build: a handler added later finds each one already
// cancelled.
TEST_F(ViewConstructionX11, AViewBuiltWithoutTheDownloadIntakeRefusesItsPagesDownloads) {
  server.page("/", "<title>home</title>");
  server.route("/report.txt", ServedRoute{200,
                                          {{"Content-Type", "application/octet-stream"},
                                           {"Content-Disposition", "attachment; filename=\"report.txt\""}},
                                          "the bytes",
                                          false});
  ContentViewBuild build;
  build.data_path = browser->folder("resource");
  fs::create_directories(build.data_path);
  auto built = builder->build_view(request_for(server.url("/")), build);
  ASSERT_TRUE(built) << built.error();
  bool loaded = false;
  ASSERT_TRUE(built->web_view->add_NavigationCompleted([&](wv::WebView&, wv::NavigationCompletedEventArgs&) {
    loaded = true;
    return wv::S_OK;
  }));
  ASSERT_EQ(built->web_view->Navigate(server.url("/")), wv::S_OK);
  ASSERT_TRUE(browser->wait([&] { return loaded; }));
  std::optional<bool> cancelled;
  ASSERT_TRUE((*built->web_view->as_WebView_4())
                  ->add_DownloadStarting([&](wv::WebView&, wv::DownloadStartingEventArgs& args) {
                    cancelled = *args.get_Cancel();
                    return wv::S_OK;
                  }));
  EXPECT_EQ(browser->evaluate(*built->web_view,
                              "const a = document.createElement('a'); a.href = '/report.txt'; a.download = '';"
                              "document.body.append(a); a.click(); a.remove(); 1"),
            "1");
  ASSERT_TRUE(browser->wait([&] { return cancelled.has_value(); }));
  EXPECT_EQ(cancelled, true);
  (void)built->controller->Close();
}

TEST_F(ViewConstructionX11, AFirstNavigationTheBrowserRefusesEndsTheConstructionWithItsError) {
  server.page("/first", "<html><head><title>first page</title></head><body>1</body></html>");
  ClosingBeforeNavigation closing(*builder);
  SharedViewCell cell;
  const auto [view, lines] =
      construct(closing, server.url("/first"), {}, [&cell](ConstructedView& built) { cell = built.cell; });
  EXPECT_FALSE(view.has_value());
  // The navigation's epoch was begun and rolled back: the view's cell holds no document.
  ASSERT_TRUE(cell);
  EXPECT_TRUE(cell->locked([](ViewCellState& state) { return state.latest_epoch.has_value(); }));
  EXPECT_FALSE(cell->locked([](ViewCellState& state) { return state.document.has_value(); }));
  EXPECT_TRUE(host->request_blocking().views.empty()) << "the refused view left the blocker";
  const std::string invalid_state = wv::hr_text(wv::HRESULT_FROM_WIN32(wv::ERROR_INVALID_STATE));
  EXPECT_EQ(lines, "engine: initial navigation failed: " + invalid_state + "\n");
  // One view-gone event; no account, debt or pending state is left, and the page was never asked for.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events.front().kind(), EngineEventKind::ViewCreationFailed);
  auto& tables = host->view_construction();
  EXPECT_EQ(tables.ledger.total(), 0U);
  EXPECT_TRUE(tables.construction_debt.empty());
  EXPECT_EQ(server.count("/first"), 0);
  EXPECT_TRUE(nomvel::webview_host::take_cleanup_incidents().empty()) << "the refused view's teardown finished";
}

// The stored proxy is a switch of the profile's browser: a tab's page on a host that no resolver knows comes through
// the case's own loopback proxy, which is asked for the whole address.
TEST_F(ViewConstructionX11, AProfilesBrowserFetchesItsPagesThroughTheStoredProxy) {
  LoopbackServer proxy;
  ASSERT_TRUE(proxy.listening());
  const std::string page = "http://proxied.example/page";
  proxy.page(page, "<html><head><title>through the proxy</title></head><body>p</body></html>");
  ASSERT_TRUE(store_proxy_setting(false, "127.0.0.1", proxy.port()));
  auto [view, lines] = construct(*builder, page);
  clear_proxy_setting();
  ASSERT_TRUE(view.has_value()) << lines;
  EXPECT_TRUE(browser->wait([&] { return view->web_view->get_DocumentTitle().value_or("") == "through the proxy"; }));
  EXPECT_EQ(proxy.count(page), 1);
}

// A private profile's first browser is announced in the private generation's record before it starts, so that an
// unclean quit cannot have its data cleared while it still runs, and the announcement is resolved to that browser
// once it is known; its second view runs in that browser and announces nothing.
TEST_F(ViewConstructionX11, APrivateProfilesBrowserIsAnnouncedInItsGenerationBeforeItStarts) {
  server.page("/private", "<html><head><title>private page</title></head><body>p</body></html>");
  auto& tables = host->view_construction();
  tables.private_generation = "x11-private-generation";
  ASSERT_TRUE(nomvel::core::create_webview2_process_record(tables.private_data_root));
  const auto record = [&tables]() -> std::optional<nomvel::core::WebView2ProcessRecord> {
    const auto read = nomvel::core::read_webview2_process_record(tables.private_data_root);
    if (!read || !*read) return std::nullopt;
    return **read;
  };
  auto [view, lines] = construct(*builder, server.url("/private"), {2, 0});
  ASSERT_TRUE(view.has_value()) << lines;
  EXPECT_EQ(lines, "");
  const auto& started = tables.captured_environments.at({0x9000, 1}).browser;
  const nomvel::core::WebView2ProcessRecord resolved{{{started.pid, started.start_time}}, 0};
  EXPECT_EQ(record(), resolved);
  const std::string folder = tables.private_data_root + "/00000000000090000000000000000001";
  EXPECT_EQ(*(*tables.captured_environments.at({0x9000, 1}).environment->as_Environment7())->get_UserDataFolder(),
            folder);
  EXPECT_TRUE(browser->wait([&] { return view->web_view->get_DocumentTitle().value_or("") == "private page"; }));

  auto second = construct(*builder, server.url("/private"), {2, 0});
  ASSERT_TRUE(second.view.has_value()) << second.lines;
  EXPECT_EQ(record(), resolved);
}

// The hardening on the real browser: a frame navigation to a web URL proceeds, a page whose certificate nobody
// trusts ends cancelled with no way through.
TEST_F(ViewConstructionX11, AContentViewsFrameNavigationProceedsAndAnUntrustedCertificateEndsCancelled) {
  server.page("/frames", "<html><head><title>frames</title></head><body><iframe src=\"" + server.url("/inner") +
                             "\"></iframe></body></html>");
  server.page("/inner", "<html><body>inner</body></html>");
  auto [view, lines] = construct(*builder, server.url("/frames"));
  ASSERT_TRUE(view.has_value()) << lines;
  EXPECT_TRUE(browser->wait([&] { return server.count("/inner") == 1; })) << "the frame's document was fetched";

  fs::create_directories(browser->folder("tls"));
  x11_tests::SelfSignedServer tls(fs::path(browser->folder("tls")));
  ASSERT_TRUE(tls.running());
  // Only the ends of the navigations to the server count: the first page may still be ending.
  std::vector<std::uint64_t> to_server;
  std::vector<std::pair<bool, wv::WebErrorStatus>> ended;
  ASSERT_TRUE(view->web_view->add_NavigationStarting([&](wv::WebView&, wv::NavigationStartingEventArgs& args) {
    if (args.get_Uri().value_or("") == tls.url()) to_server.push_back(*args.get_NavigationId());
    return wv::S_OK;
  }));
  ASSERT_TRUE(view->web_view->add_NavigationCompleted([&](wv::WebView&, wv::NavigationCompletedEventArgs& args) {
    if (std::ranges::find(to_server, *args.get_NavigationId()) != to_server.end())
      ended.emplace_back(*args.get_IsSuccess(), *args.get_WebErrorStatus());
    return wv::S_OK;
  }));
  // The server may take a moment to listen: the first tries may end unreachable.
  for (int attempt = 0; attempt < 20; ++attempt) {
    ended.clear();
    ASSERT_EQ(view->web_view->Navigate(tls.url()), wv::S_OK);
    ASSERT_TRUE(browser->wait([&] { return !ended.empty(); }));
    if (ended.front().second != wv::WebErrorStatus::CANNOT_CONNECT) break;
    browser->wait([] { return false; }, std::chrono::milliseconds(100));
  }
  browser->wait([] { return false; }, std::chrono::milliseconds(500));  // a second end, if one came, arrives meanwhile
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(ended.front().first);
  EXPECT_EQ(ended.front().second, wv::WebErrorStatus::CERTIFICATE_IS_INVALID);
  EXPECT_EQ(browser->evaluate(*view->web_view, "document.getElementById('proceed-link') === null"), "true");
}

}  // namespace view_construction_x11_test
