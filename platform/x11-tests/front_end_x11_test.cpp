// The program's own front-end on the real browser, served by the web-view host from the embedded table with the
// program's policies: the page's module runs under its content-security policy, what the policy forbids is refused
// in the page, and the made-up hosts answer everything themselves, never a socket; the stand-in pages make the calls
// the native side waits for, render the DOM contract as events arrive and honour their test switches.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/shell/tab_previews.hpp"
#include "nomvel/core/ulid.hpp"

#include "nomvel/desktop/assets.hpp"
#include "nomvel/desktop/front_end_requests.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/host_context.hpp"
#include "nomvel/desktop/media_scheme.hpp"
#include "nomvel/desktop/privileged_checks.hpp"
#include "nomvel/desktop/tab_previews.hpp"
#include "nomvel/desktop/ui_command_dispatch.hpp"
#include "nomvel/desktop/work_activity.hpp"
#include "nomvel/engine/capture_stream.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_browser.hpp"

namespace front_end_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::host;
namespace desktop = nomvel::desktop;
using x11_tests::RealBrowser;

// The program's front-end in the host's windows on the real browser: the private schemes answer as the program's do
// while their handlers have nothing to serve, and every call is recorded ("<label> <command> <args>") and answered
// with null, or with the answer set for its command (for a command that carries several kinds of call, the first of
// `answers_when` for it whose words its arguments hold).
struct ServedFrontEnd {
  std::vector<std::string> calls;
  std::map<std::string, std::string> answers;  // command, JSON answer
  struct AnswerWhen {
    std::string command, words, answer;
  };
  std::vector<AnswerWhen> answers_when;
  std::vector<std::string> scheme_requests;
  std::unique_ptr<Application> app;
  std::unique_ptr<HostWindows> host;

  // `media`, `preview`: the program's media and preview handlers in place of the stand-in.
  explicit ServedFrontEnd(RealBrowser& browser, SchemeHandler media = {}, SchemeHandler preview = {}) {
    Builder builder;
    const bool own_media = static_cast<bool>(media);
    const bool own_preview = static_cast<bool>(preview);
    if (own_media) builder.register_asynchronous_uri_scheme_protocol(std::string(desktop::kMediaScheme), std::move(media));
    if (own_preview) {
      builder.register_asynchronous_uri_scheme_protocol(std::string(desktop::kPreviewScheme), std::move(preview));
    }
    for (const auto scheme : {desktop::kPreviewScheme, desktop::kMediaScheme, desktop::kOnboardingScheme}) {
      if ((own_media && scheme == desktop::kMediaScheme) || (own_preview && scheme == desktop::kPreviewScheme)) continue;
      builder.register_asynchronous_uri_scheme_protocol(
          std::string(scheme), [this](const SchemeRequest& request, SchemeResponder respond) {
            scheme_requests.push_back(request.uri);
            respond(SchemeResponse{404, "text/plain", "not found", {}});
          });
    }
    builder.invoke_dispatcher([this](Invoke invoke) {
      const std::string& arguments = std::get<std::string>(invoke.body.payload);
      calls.push_back(invoke.context.label() + " " + invoke.command + " " + arguments);
      const auto when = std::ranges::find_if(answers_when, [&](const AnswerWhen& rule) {
        return rule.command == invoke.command && arguments.find(rule.words) != std::string::npos;
      });
      const auto answer = answers.find(invoke.command);
      invoke.resolver.resolve(when != answers_when.end() ? when->answer
                              : answer == answers.end()  ? "null"
                                                         : answer->second);
      return true;
    });
    auto built = builder.build(BuildContext{browser.loop(), &browser.loop(),
                                            std::make_shared<RecordingDialogService>(), "app.nomvel.front-end",
                                            std::nullopt, {}, {}});
    EXPECT_TRUE(built) << built.error();
    if (!built) return;
    app = std::move(std::get<std::unique_ptr<Application>>(*built));
    const auto context = std::make_shared<const desktop::HostContext>(
        desktop::generated_host_context(desktop::embedded_asset_table()));
    host = std::make_unique<HostWindows>(*app, browser.windows(), browser.environment(),
                                         desktop::front_end_host_options(context));
  }

  // A window showing one of the front-end's pages ("browser.html").
  std::shared_ptr<HostWindow> open(const std::string& label, const std::string& page, std::int32_t width = 800,
                                   std::int32_t height = 600) {
    WindowConfig config;
    config.width = width;
    config.height = height;
    config.label = label;
    config.title = "Nomvel";
    config.url = std::string(desktop::kApplicationBaseUrl) + page;
    auto window = host->create(std::move(config));
    EXPECT_TRUE(window) << window.error();
    return window ? *window : nullptr;
  }
  // The chrome's page ("browser.html") in window "browser-1", once it has asked for its tabs; none when it did not
  // within 30 seconds.
  std::shared_ptr<HostWindow> open_chrome(RealBrowser& browser, std::int32_t width = 800, std::int32_t height = 600) {
    auto chrome = open("browser-1", "browser.html", width, height);
    if (!chrome) return nullptr;
    const bool asked = browser.wait(
        [&] { return std::ranges::find(calls, "browser-1 tabs_bootstrap {}") != calls.end(); },
        std::chrono::seconds(30));
    EXPECT_TRUE(asked) << "the chrome never asked for its tabs";
    return asked ? chrome : nullptr;
  }
  // The commands called so far, without their arguments.
  std::vector<std::string> commands() const {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.substr(0, call.rfind(' ')));
    return names;
  }
};

TEST(RealFrontEnd, TheServedPageRunsItsModuleUnderThePolicyAndMadeUpHostsFailClosed) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  RealBrowser browser("front-end");
  ASSERT_TRUE(browser.ready());
  ServedFrontEnd served(browser);
  ASSERT_NE(served.host, nullptr);
  const auto window = served.open("main", "browser.html");
  ASSERT_NE(window, nullptr);
  auto& calls = served.calls;
  auto& scheme_requests = served.scheme_requests;

  // The page's module ran: it said it can hold the page-permission card, read the interface's text size and density
  // and the pages' default zoom, took what became of the operations it had left, read its notes, asked for its
  // window's caption again, told the native side that its interface is ready and asked for its tabs, the column's
  // stored width, whether its window is a video window, and the person's key bindings.
  ASSERT_TRUE(browser.wait([&] { return calls.size() >= 12; }, std::chrono::seconds(30)));
  EXPECT_EQ(
      std::vector(calls.begin(), calls.begin() + 12),
      (std::vector<std::string>{
          R"(main page_permission_card_host {"available":true})", R"(main setting_get {"key":"ui.font-size"})",
          R"(main setting_get {"key":"ui.density"})", R"(main setting_get {"key":"zoom.default"})",
          "main operations_reconcile {}",
          R"(main note_call {"call":{"kind":"list","query":{"after":null,"limit":20,"search":"","trashed":false}},"expectedProfile":""})",
          "main caption_replay {}", "main ui_ready {}", "main tabs_bootstrap {}",
          R"(main setting_get {"key":"sidebar.width"})", "main ui_info {}", "main keymap_entries {}"}));
  webview2::WebView& view = *window->webview();
  EXPECT_EQ(browser.evaluate(view, "document.title"), R"("Nomvel")");
  EXPECT_EQ(browser.evaluate(view, "document.querySelectorAll('#root').length"), "1");

  // What the policy forbids, inserted into the page: an inline script and an image of the onboarding origin.
  (void)browser.evaluate(view, R"(
      window.__violations = [];
      document.addEventListener('securitypolicyviolation',
          (e) => window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI));
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(inline);
      const image = document.createElement('img');
      image.src = 'http://nomvel-onboarding.localhost/nomvel-icon.png';
      document.body.appendChild(image);
      null)");
  std::string violations;
  ASSERT_TRUE(browser.wait([&] {
    violations = browser.evaluate(view, "window.__violations.slice().sort()");
    return violations.find("img-src") != std::string::npos && violations.find("script-src") != std::string::npos;
  })) << violations;
  EXPECT_EQ(nlohmann::json::parse(violations),
            nlohmann::json({"img-src http://nomvel-onboarding.localhost/nomvel-icon.png", "script-src-elem inline"}));
  EXPECT_EQ(browser.evaluate(view, "window.__inlineRan === undefined"), "true");

  // Unknown paths of the application origin and of every private scheme's origin, even on the loopback server's own
  // port, and the IPC origin: each opened as a document (no page policy stands in the way of a navigation), each
  // answered inside the browser, none reaching the listener.
  const std::string port = std::to_string(server.port());
  // A made-up host no scheme of the program serves (the IPC origin) gets the layer's own bodiless 404, which the
  // browser shows as its error page.
  struct Probe {
    std::string url;
    std::string body;
    bool browsers_own_404 = false;
  };
  const std::vector<Probe> probes = {
      {"http://nomvel-app.localhost/unknown", "asset not found: unknown"},
      {"http://nomvel-app.localhost:" + port + "/unknown", "asset not found: unknown"},
      {"http://nomvel-media.localhost:" + port + "/unknown", "not found"},
      {"http://nomvel-preview.localhost:" + port + "/unknown", "not found"},
      {"http://nomvel-onboarding.localhost:" + port + "/unknown", "not found"},
      {"http://ipc.localhost:" + port + "/unknown", "HTTP ERROR 404", true},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.url);
    ASSERT_EQ(view.Navigate(probe.url), webview2::S_OK);
    std::string shown;
    EXPECT_TRUE(browser.wait([&] {
      shown = browser.evaluate(view, "location.href + ' ' + (document.body ? document.body.innerText : '')");
      if (probe.browsers_own_404) {
        return shown.starts_with("\"chrome-error://chromewebdata/ ") && shown.find(probe.body) != std::string::npos;
      }
      return shown == nlohmann::json(probe.url + " " + probe.body).dump();
    })) << shown;
  }
  EXPECT_TRUE(server.requests().empty());
  // The private schemes' handlers saw their own requests (the onboarding image included) and nothing else.
  for (const auto& uri : scheme_requests) {
    EXPECT_TRUE(uri.starts_with("http://nomvel-media.localhost") || uri.starts_with("http://nomvel-preview.localhost") ||
                uri.starts_with("http://nomvel-onboarding.localhost"))
        << uri;
  }
}

// A picture of a profile's media store in the chrome's own page, through the program's media handler: the page's
// policy lets it load, the handler downsizes it for the width asked, and the panel's web view is refused.
TEST(RealFrontEnd, TheChromeShowsAStoredPictureThroughTheMediaScheme) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("front-end-media");
  ASSERT_TRUE(browser.ready());
  nomvel::platform::ScratchDirectory scratch;
  const std::string profile = "01J0000000000000000000000A";
  const std::string digest(64, 'e');
  std::filesystem::create_directories(scratch / ("media/" + profile));
  std::vector<std::uint8_t> rgba(std::size_t{640} * 480 * 4, 200);
  std::ofstream(scratch / ("media/" + profile + "/" + digest), std::ios::binary)
      << nomvel::image::encode_png_rgba(rgba, 640, 480).value();
  desktop::MediaSources sources;
  sources.media_root = scratch / "media";
  sources.thumbnails = std::make_shared<desktop::MediaThumbnailCache>(scratch / "thumbs");
  auto scheme = std::make_shared<desktop::MediaScheme>(std::make_shared<desktop::PrivilegedViewPolicy>(),
                                                       [](std::move_only_function<void()> task) {
                                                         std::thread(std::move(task)).detach();
                                                         return true;
                                                       });
  scheme->serve(std::move(sources));
  // A page frame of 24 × 18 that a Work run took, kept by Work's activity registry and named by attempt and step.
  namespace activity = desktop::work_activity;
  ManualClock clock;
  auto registry = std::make_shared<activity::WorkActivityRegistry>(std::nullopt, clock);
  const auto id = [](std::string_view text) { return *nomvel::core::parse_canonical_ulid(text); };
  activity::WorkFrame frame;
  frame.record.work = nomvel::core::work::ids::WorkId(id("01J0000000000000000000000W"));
  frame.record.execution = nomvel::core::work::ids::WorkExecutionId(id("01J0000000000000000000000E"));
  frame.record.attempt = nomvel::core::work::ids::WorkAttemptId(id("01J00000000000000000000001"));
  frame.record.step = nomvel::core::work::ids::WorkStepId(id("01J00000000000000000000002"));
  const std::string frame_png =
      nomvel::image::encode_png_rgba(std::vector<std::uint8_t>(std::size_t{24} * 18 * 4, 90), 24, 18).value();
  const auto frame_bytes = std::as_bytes(std::span(frame_png));
  frame.png = std::make_shared<const std::vector<std::byte>>(frame_bytes.begin(), frame_bytes.end());
  const auto frames =
      std::make_shared<activity::WorkFrameSource>(activity::FrameSourceKey{frame.record.work, frame.record.execution});
  registry->record_work_activity({frame.record.work, frame.record.execution, {}, frame.record.attempt, {}, frames});
  frames->add_frame(frame);
  ASSERT_EQ(registry->collect_work_frames({frame.record.work, frame.record.execution, {frame.record.execution}}).size(),
            1u);
  scheme->serve_work_frames(desktop::work_frame_reader(registry));
  ServedFrontEnd served(browser, desktop::media_scheme_handler(scheme));
  ASSERT_NE(served.host, nullptr);
  const auto main = served.open("main", "browser.html");
  const auto panel = served.open("panel", "panel.html");
  ASSERT_TRUE(main && panel);
  const auto load_of = [](const std::string& path) {
    return "(() => { window.__picture = 'loading'; const image = new Image(); image.onload = () => "
           "window.__picture = image.naturalWidth + 'x' + image.naturalHeight; image.onerror = () => "
           "window.__picture = 'refused'; image.src = 'http://nomvel-media.localhost/" +
           path + "'; })(), null";
  };
  const std::string frame_path = "frame/01J00000000000000000000001/01J00000000000000000000002";
  const struct {
    std::shared_ptr<HostWindow> window;
    std::string load;
    const char* expected;
  } pictures[] = {
      {main, load_of(profile + "/" + digest + "?w=100"), "\"160x120\""},
      {main, load_of(frame_path), "\"24x18\""},
      {panel, load_of(profile + "/" + digest + "?w=100"), "\"refused\""},
      {panel, load_of(frame_path), "\"refused\""},
  };
  for (const auto& [window, load, expected] : pictures) {
    ASSERT_TRUE(browser.wait([&] { return window->webview() != nullptr; }, std::chrono::seconds(30)));
    webview2::WebView& view = *window->webview();
    std::string shown;
    EXPECT_TRUE(browser.wait([&] {
      return browser.evaluate(view, "document.readyState === 'complete' && location.href.endsWith('.html')") == "true";
    },
                             std::chrono::seconds(30)));
    (void)browser.evaluate(view, load);
    EXPECT_TRUE(browser.wait([&] {
      shown = browser.evaluate(view, "window.__picture");
      return shown != "\"loading\"";
    })) << shown;
    EXPECT_EQ(shown, expected);
  }
  EXPECT_TRUE(std::filesystem::exists(scratch / ("thumbs/" + profile + "/" + digest + "-160.png")));
}

// A tab's preview picture through the program's preview handler, with the shell answering the revision it holds:
// the panel's page loads it, the chrome's page asking for the very same address gets the 404 and no picture.
TEST(RealFrontEnd, ThePanelLoadsATabPreviewWhichTheChromeIsRefused) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("front-end-preview");
  ASSERT_TRUE(browser.ready());
  const nomvel::core::ids::ItemId tab(nomvel::core::Ulid{0x0123, 0x4567});
  const std::vector<std::uint8_t> rgb(std::size_t{48} * 32 * 3, 120);
  const std::string jpeg = nomvel::image::encode_jpeg_rgb(rgb, 48, 32, 80).value();
  auto scheme = std::make_shared<desktop::TabPreviewScheme>([](std::move_only_function<void()> task) {
    std::thread(std::move(task)).detach();
    return true;
  });
  std::atomic<int> asked{0};
  // The shell holds revision 3 of the tab in window 1; message 14 carries the window at byte 8, the revision at 16,
  // the tab at 24 and the responder at 40.
  scheme->serve_shell([&asked, tab, jpeg](nomvel::app::ShellMessage message) {
    ++asked;
    auto responder = message.detach<std::shared_ptr<nomvel::app::PreviewImageResponder>>(40);
    if (!responder || !*responder) return true;
    const bool held = message.word(8) == 1 && message.word(16) == 3 &&
                      nomvel::core::ids::ItemId(nomvel::app::ulid_of_timer_key(message.bytes16(24))) == tab;
    (*responder)->send(held ? std::optional(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end())) : std::nullopt);
    return true;
  });
  // Every answer of the handler, "<label> <status>", as the browser is given it.
  const auto answered = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  const auto answers = [answered] {
    std::lock_guard lock(answered->first);
    return answered->second;
  };
  SchemeHandler preview = [answered, inner = desktop::tab_preview_scheme_handler(scheme)](
                              const SchemeRequest& request, SchemeResponder respond) {
    inner(request, [answered, label = request.label, respond = std::move(respond)](SchemeResponse response) mutable {
      {
        std::lock_guard lock(answered->first);
        answered->second.push_back(label + " " + std::to_string(response.status));
      }
      respond(std::move(response));
    });
  };
  ServedFrontEnd served(browser, {}, std::move(preview));
  ASSERT_NE(served.host, nullptr);
  const auto main = served.open("main", "browser.html");
  const auto panel = served.open("panel", "panel.html");
  ASSERT_TRUE(main && panel);
  const std::string load = "(() => { window.__picture = 'loading'; const image = new Image(); image.onload = () => "
                           "window.__picture = image.naturalWidth + 'x' + image.naturalHeight; image.onerror = () => "
                           "window.__picture = 'refused'; image.src = 'http://nomvel-preview.localhost/1/" +
                           tab.to_string() + "?v=3'; })(), null";
  for (const auto& [window, expected] : {std::pair{panel, "\"48x32\""}, std::pair{main, "\"refused\""}}) {
    ASSERT_TRUE(browser.wait([&] { return window->webview() != nullptr; }, std::chrono::seconds(30)));
    webview2::WebView& view = *window->webview();
    std::string shown;
    EXPECT_TRUE(browser.wait([&] {
      return browser.evaluate(view, "document.readyState === 'complete' && location.href.endsWith('.html')") == "true";
    },
                             std::chrono::seconds(30)));
    (void)browser.evaluate(view, load);
    EXPECT_TRUE(browser.wait([&] {
      shown = browser.evaluate(view, "window.__picture");
      return shown != "\"loading\"";
    })) << shown;
    EXPECT_EQ(shown, expected);
  }
  // The chrome's own page may not even ask; opened as a document there, the address is the handler's 404, refused
  // before the shell was asked.
  const std::string address = "http://nomvel-preview.localhost/1/" + tab.to_string() + "?v=3";
  ASSERT_EQ(main->webview()->Navigate(address), webview2::S_OK);
  EXPECT_TRUE(browser.wait([&] {
    const auto seen = answers();
    return std::ranges::find(seen, "main 404") != seen.end();
  })) << testing::PrintToString(answers());
  EXPECT_EQ(answers().front(), "panel 200");
  EXPECT_EQ(asked.load(), 1);
}

TEST(RealFrontEnd, TheStandInPagesDoWhatTheNativeSideWaitsFor) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("front-end-pages");
  ASSERT_TRUE(browser.ready());
  ServedFrontEnd served(browser);
  ASSERT_NE(served.host, nullptr);
  const auto called = [&](const std::string& call) {
    return browser.wait([&] { return std::ranges::find(served.calls, call) != served.calls.end(); },
                        std::chrono::seconds(30));
  };

  // The panel tells the native side it is ready; the onboarding page that its interface is, then finishes from its
  // one button.
  const auto panel = served.open("panel", "panel.html");
  const auto onboarding = served.open("main", "onboarding.html");
  ASSERT_TRUE(panel && onboarding);
  EXPECT_TRUE(called("panel panel_ready {}"));
  ASSERT_TRUE(called("main ui_ready {}"));
  EXPECT_EQ(browser.evaluate(*onboarding->webview(), "document.querySelectorAll('button').length"), "1");
  (void)browser.evaluate(*onboarding->webview(), "document.getElementById('finish').click(), null");
  EXPECT_TRUE(called("main onboarding_finish {}"));

  // (Opened before the others close: the host ends its loop when its last window goes.)
  const auto chrome = served.open("browser-1", "browser.html");
  ASSERT_NE(chrome, nullptr);
  onboarding->close();
  panel->close();
  ASSERT_TRUE(called("browser-1 tabs_bootstrap {}"));
  webview2::WebView& view = *chrome->webview();
  // Before it reports ready the chrome reads its notes, which makes its page one that a quit asks about.
  const auto chrome_calls = served.commands();
  const auto read_notes = std::ranges::find(chrome_calls, std::string("browser-1 note_call"));
  EXPECT_LT(read_notes, std::ranges::find(chrome_calls, std::string("browser-1 ui_ready")));

  // The tab list is in the DOM contract by the end of the event's own dispatch.
  EXPECT_EQ(nlohmann::json::parse(browser.evaluate(view, R"((() => {
      window.dispatchEvent(new CustomEvent('nomvel:items', {detail: {active: 't2', tabs: [
          {id: 't1', url: 'https://example.org/a', title: 'A'},
          {id: 't2', url: 'https://www.example.com/b?q=1', title: 'B'}]}}));
      const shell = document.querySelector('[data-nomvel-active-tab]');
      return [shell.dataset.nomvelActiveTab,
              [...document.querySelectorAll('[data-nomvel-tab-id]')].map((row) => row.dataset.nomvelTabId).join(','),
              document.querySelector('input[data-nomvel-address]').value];
    })())")),
            nlohmann::json({"t2", "t1,t2", "www.example.com"}));

  // The shell's toolbar actions become buttons, a disabled one switched off; a click asks for the action as it was
  // shown, anchored to its button; the next set replaces the buttons.
  EXPECT_EQ(nlohmann::json::parse(browser.evaluate(view, R"((() => {
      const action = (install, label, badge, enabled) => ({runtime: {install_id: install,
          generation: '0000000000000003'}, revision: '0000000000000002', label, badge, enabled,
          presents_popup: true, unread_badge: false});
      window.dispatchEvent(new CustomEvent('nomvel:extension-actions', {detail: {projection_revision: '1',
          profile_id: 'P1', tab_id: 't2', actions: [action('I1', 'Notes', '4', true), action('I2', 'Off', '', false)]}}));
      const buttons = [...document.querySelectorAll('[data-nomvel-extension-action]')];
      buttons[0].click();
      return buttons.map((b) => [b.dataset.nomvelExtensionAction, b.textContent, b.disabled]);
    })())")),
            nlohmann::json::array({nlohmann::json::array({"I1", "Notes (4)", false}),
                                   nlohmann::json::array({"I2", "Off", true})}));
  constexpr std::string_view kInvoked = "browser-1 extension_action_invoke ";
  const auto invoked = [&] {
    return std::ranges::find_if(served.calls, [&](const std::string& c) { return c.starts_with(kInvoked); });
  };
  ASSERT_TRUE(browser.wait([&] { return invoked() != served.calls.end(); }, std::chrono::seconds(30)));
  const auto click = nlohmann::json::parse(invoked()->substr(kInvoked.size()));
  EXPECT_EQ(click.value("profileId", ""), "P1");
  EXPECT_EQ(click.value("installId", ""), "I1");
  EXPECT_EQ(click.value("runtimeGeneration", ""), "0000000000000003");
  EXPECT_EQ(click.value("actionRevision", ""), "0000000000000002");
  EXPECT_GT(click.value("anchorWidth", 0.0), 0.0);
  EXPECT_GT(click.value("anchorHeight", 0.0), 0.0);
  EXPECT_EQ(browser.evaluate(view, R"((() => {
      window.dispatchEvent(new CustomEvent('nomvel:extension-actions', {detail: {projection_revision: '2',
          profile_id: 'P1', actions: []}}));
      return document.querySelectorAll('[data-nomvel-extension-action]').length;
    })())"),
            "0");

  // A close question is answered ready with its token; an operation's outcome is acknowledged by its id; with the
  // test switch on, the close question stays unanswered. The page posts its calls in the order the events came, so
  // once the acknowledgement is in, an answer to the second question would be too.
  (void)browser.evaluate(view,
                         "window.dispatchEvent(new CustomEvent('nomvel:resource-close', {detail: 'tok-1'})), null");
  EXPECT_TRUE(called(R"(browser-1 resource_close_ready {"success":true,"token":"tok-1"})"));
  (void)browser.evaluate(view, R"(
      localStorage.setItem('nomvel.test.withholdResourceClose', '1');
      window.dispatchEvent(new CustomEvent('nomvel:resource-close', {detail: 'tok-2'}));
      window.dispatchEvent(new CustomEvent('nomvel:operation-processed', {detail: {operation_id: 'op-1'}}));
      null)");
  EXPECT_TRUE(called(R"(browser-1 operation_acknowledge {"operationId":"op-1"})"));
  EXPECT_EQ(std::ranges::count(served.commands(), std::string("browser-1 resource_close_ready")), 1);

  // With the delay switch, a reloaded page holds `ui_ready` back while it already answers other calls.
  (void)browser.evaluate(view,
                         "localStorage.setItem('nomvel.test.delayUiReadyMs', '600000'), window.__old = true, null");
  served.calls.clear();
  ASSERT_EQ(view.Reload(), webview2::S_OK);
  ASSERT_TRUE(browser.wait([&] {
    return browser.evaluate(view, "window.__old === undefined && "
                                  "document.querySelectorAll('[data-nomvel-active-tab]').length === 1") == "true";
  }));
  (void)browser.evaluate(view, "nomvelHost.invoke('probe', {}), null");
  EXPECT_TRUE(called("browser-1 probe {}"));
  EXPECT_EQ(served.commands(),
            (std::vector<std::string>{"browser-1 page_permission_card_host", "browser-1 setting_get",
                                      "browser-1 setting_get", "browser-1 setting_get",
                                      "browser-1 operations_reconcile", "browser-1 note_call",
                                      "browser-1 caption_replay", "browser-1 probe"}));
}

// A hundred tabs in a window of 1024 by 700: the list keeps to its band of the column and scrolls to its last tab;
// every other control of the column is still the one a click at its middle reaches, and so is every row the list
// shows. The space's essentials lead the list, marked; a row's right click asks for the native tab menu with what
// the row can take.
TEST(RealFrontEnd, AHundredTabsScrollInTheirBandOfTheColumnAndCoverNoOtherControl) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("front-end-tabs");
  ASSERT_TRUE(browser.ready());
  ServedFrontEnd served(browser);
  ASSERT_NE(served.host, nullptr);
  const auto chrome = served.open_chrome(browser, 1024, 700);
  ASSERT_NE(chrome, nullptr);
  webview2::WebView& view = *chrome->webview();
  const auto shown = nlohmann::json::parse(browser.evaluate(view, R"((() => {
      const tabs = [], nodes = [{id: 'f', parent_id: null, section: 'favorites', kind: {type: 'folder', name: 'f'}},
          {id: 'd', parent_id: null, section: 'today', kind: {type: 'folder', name: 'd'}}];
      for (let n = 1; n <= 100; n += 1) {
        tabs.push({id: `t${n}`, url: `https://site${n}.example/`, title: `Tab ${n}`});
        const kept = n === 40 || n === 70;
        nodes.push({id: `t${n}`, parent_id: kept ? 'f' : 'd', section: kept ? 'favorites' : 'today',
                    kind: {type: 'tab', tab_id: `t${n}`}});
      }
      window.dispatchEvent(new CustomEvent('nomvel:items',
          {detail: {active: 't99', tabs, nodes, spaces: [], active_space_id: null}}));
      const list = document.querySelector('.tabs');
      const band = list.getBoundingClientRect();
      const within = (r) => r.top >= band.top - 0.5 && r.bottom <= band.bottom + 0.5;
      const rows = [...list.children];
      // The tab in front is scrolled into sight.
      const activeShown = within(rows.find((r) => r.dataset.nomvelTabId === 't99').getBoundingClientRect());
      list.scrollTop = list.scrollHeight;
      const visible = rows.filter((row) => within(row.getBoundingClientRect()));
      const hits = (el) => {
        const r = el.getBoundingClientRect();
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return at === el || el.contains(at);
      };
      // A control its own scrolling box has scrolled away is out of sight, not covered.
      const scrolledAway = (el) => {
        const r = el.getBoundingClientRect(), x = r.left + r.width / 2, y = r.top + r.height / 2;
        for (let box = el.parentElement; box; box = box.parentElement) {
          if (!['auto', 'scroll', 'hidden'].includes(getComputedStyle(box).overflowY)) continue;
          const b = box.getBoundingClientRect();
          if (y < b.top || y > b.bottom || x < b.left || x > b.right) return true;
        }
        return false;
      };
      const controls = [...document.querySelectorAll('.shell button, .shell input, .shell select')].filter((el) =>
          !list.contains(el) && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' &&
          !scrolledAway(el));
      const row = rows.find((r) => r.dataset.nomvelTabId === 't1');
      row.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 20, clientY: 90}));
      return {
        order: rows.slice(0, 3)
                   .map((r) => r.dataset.nomvelTabId + (r.hasAttribute('data-nomvel-essential') ? '*' : '')),
        scrolls: list.scrollHeight > list.clientHeight, inWindow: band.bottom <= innerHeight, activeShown,
        last: visible.some((r) => r.dataset.nomvelTabId === 't100'),
        rowsReached: visible.length > 0 && visible.every((r) => hits(r.querySelector('[data-nomvel-tab-label]'))),
        covered: controls.filter((el) => !hits(el))
                         .map((el) => el.getAttribute('aria-label') || el.outerHTML.slice(0, 60)),
        controls: controls.length,
      };
    })())"));
  EXPECT_EQ(shown["order"], nlohmann::json::array({"t40*", "t70*", "t1"}));
  EXPECT_TRUE(shown["scrolls"]) << shown;
  EXPECT_TRUE(shown["inWindow"]) << shown;
  EXPECT_TRUE(shown["activeShown"]) << shown;
  EXPECT_TRUE(shown["last"]) << shown;
  EXPECT_TRUE(shown["rowsReached"]) << shown;
  EXPECT_EQ(shown["covered"], nlohmann::json::array()) << shown;
  EXPECT_GT(shown["controls"].get<int>(), 5) << shown;
  constexpr std::string_view kMenu = "browser-1 tab_menu_popup ";
  const auto asked = [&] {
    return std::ranges::find_if(served.calls, [&](const std::string& c) { return c.starts_with(kMenu); });
  };
  ASSERT_TRUE(browser.wait([&] { return asked() != served.calls.end(); }, std::chrono::seconds(30)));
  const auto menu = nlohmann::json::parse(asked()->substr(kMenu.size()));
  EXPECT_EQ(menu.value("id", ""), "t1");
  EXPECT_EQ(menu["context"], nlohmann::json::parse(R"({"page": true, "can_split": true, "essential": false,
      "others": true, "below": true, "muted": false, "capture": null, "media_only": false, "can_sleep": false})"));
}

// The privileged checks' scripts against the stand-in chrome's real DOM: the evaluation answers at once, so the
// return-to-browser wait finds its verdict without waiting.
class RealChromeChecks final : public desktop::PrivilegedCheckHost {
 public:
  RealChromeChecks(RealBrowser& browser, webview2::WebView& view) : browser_(browser), view_(view) {}
  bool evaluate_with_result(std::string_view, std::string script, desktop::ScriptResultCallback callback) override {
    const std::string result = browser_.evaluate(view_, script);
    callback(result == "failed" ? desktop::ScriptResult(std::unexpected(result)) : desktop::ScriptResult(result));
    return true;
  }
  bool spawn_task(std::function<void()> task) override {
    std::jthread(std::move(task)).join();
    return true;
  }
  Clock& clock() override { return real_clock(); }
  void log_line(std::string_view) override {}

  // The verdicts, or -1 when the check was not handed to the chrome or its completion was not called.
  int browser_return(const nomvel::ipc::ItemsState& layout, std::uint64_t request) {
    int verdict = -1;
    if (desktop::project_browser_return(*this, "browser-1", request, layout, [&](bool v) { verdict = v ? 1 : 0; }) !=
        desktop::kCheckHandedToChrome) {
      return -1;
    }
    return verdict;
  }
  int presentation(const nomvel::app::PresentationRequest& request) {
    int verdict = -1;
    if (desktop::evaluate_tab_presentation(*this, "browser-1", request, [&](std::uint8_t v) { verdict = v; }) !=
        desktop::kCheckHandedToChrome) {
      return -1;
    }
    return verdict;
  }

 private:
  RealBrowser& browser_;
  webview2::WebView& view_;
};

constexpr std::string_view kTabA = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr std::string_view kTabB = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
constexpr std::string_view kTabC = "01CAT3X5Z2M3QXY8C3VQ5TY5QS";

nomvel::ipc::TabView tab_view(std::string_view id, std::optional<std::string> url, std::string title) {
  nomvel::ipc::TabView tab;
  tab.id = std::string(id);
  tab.url = std::move(url);
  tab.title = std::move(title);
  tab.projection_revision = std::string(31, '0') + "1";
  return tab;
}

nomvel::ipc::ItemsState two_tabs() {
  nomvel::ipc::ItemsState layout;
  layout.tabs = {tab_view(kTabA, "https://a.example/x", "A"), tab_view(kTabB, "https://www.b.example/y?q=1", "B")};
  layout.active = std::string(kTabB);
  return layout;
}

nomvel::app::PresentationRequest presented(nomvel::ipc::TabView tab, std::optional<std::string_view> active,
                                           bool settings = false) {
  nomvel::app::PresentationRequest request;
  request.item = nomvel::core::ids::ItemId::parse_canonical(tab.id).value();
  request.committed_url = tab.url.value_or("");
  request.projection = std::move(tab);
  if (active) request.focused_active_item = nomvel::core::ids::ItemId::parse_canonical(*active).value();
  request.view_generation = 255;
  request.settings_shown = settings;
  return request;
}

TEST(RealFrontEnd, ThePrivilegedChecksPassAgainstTheStandInChromeAndFailWhereItDisagrees) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("front-end-checks");
  ASSERT_TRUE(browser.ready());
  ServedFrontEnd served(browser);
  ASSERT_NE(served.host, nullptr);
  const auto chrome = served.open_chrome(browser);
  ASSERT_NE(chrome, nullptr);
  webview2::WebView& view = *chrome->webview();
  RealChromeChecks checks(browser, view);
  // Test switches, read by listeners that run after the chrome's own, on the event the check dispatches.
  (void)browser.evaluate(view, R"(
      window.__inputs = [];
      document.addEventListener('input', (e) => {
        window.__inputs.push(e.target.value);
        if (window.__revert) e.target.value = 'stale.example';
      });
      window.addEventListener('nomvel:browser-return', () => {
        if (window.__stale) document.querySelector('[data-nomvel-address]').value = 'stale.example';
        if (window.__dropRows) document.querySelectorAll('[data-nomvel-tab-id]').forEach((row) => row.remove());
      });
      null)");
  // A forwarded command reaches the chrome's listeners as the event's detail, quotes and all.
  (void)browser.evaluate(view, "window.__commands = []; window.addEventListener('nomvel:ui-command', "
                               "(e) => window.__commands.push(e.detail)); null");
  const std::string command = "tool.bookmarks\"');</script>";
  // The script the projection hands the chrome for it.
  struct CapturedScript final : desktop::ProjectionHost {
    std::string script;
    bool has_privileged_webview(std::string_view) override { return true; }
    std::optional<std::string> accept_script(std::string_view, std::string text) override {
      script = std::move(text);
      return std::nullopt;
    }
    void log_line(std::string_view) override {}
  } captured;
  ASSERT_TRUE(desktop::project_ui_command(captured, "main", "nomvel:ui-command", command));
  (void)browser.evaluate(view, captured.script + " null");
  EXPECT_EQ(browser.evaluate(view, "window.__commands"), nlohmann::json::array({command}).dump());

  const auto set_switches = [&](std::string_view script) {
    (void)browser.evaluate(view, "window.__stale = false; window.__revert = false; window.__dropRows = false; " +
                                     std::string(script) + "; window.__inputs = []; null");
  };

  nomvel::ipc::ItemsState duplicate_rows = two_tabs();
  duplicate_rows.tabs.push_back(duplicate_rows.tabs.back());
  nomvel::ipc::ItemsState covered = two_tabs();
  covered.tabs[1].failure = nomvel::ipc::TabFailure{};
  covered.tabs[1].failure->url = "https://failed.example/";
  covered.tabs[1].failure->covers_page = true;
  struct ReturnCase {
    std::string_view name;
    std::string_view switches;
    nomvel::ipc::ItemsState layout;
    int verdict;
    std::string_view inputs;
  };
  const std::vector<ReturnCase> returns = {
      {"the chrome re-renders the layout", "", two_tabs(), 1, "[]"},
      {"a stale host is set and kept", "window.__stale = true", two_tabs(), 1, R"(["www.b.example"])"},
      {"a stale host the front-end does not keep", "window.__stale = true; window.__revert = true", two_tabs(), 0,
       R"(["www.b.example"])"},
      {"the active tab in two rows", "", duplicate_rows, 0, "[]"},
      {"the active tab without a row", "window.__dropRows = true", two_tabs(), 0, "[]"},
      {"a failure covering the page shows its own host", "", covered, 1, "[]"},
  };
  std::uint64_t request = 1;
  for (const ReturnCase& c : returns) {
    SCOPED_TRACE(std::string(c.name));
    set_switches(c.switches);
    EXPECT_EQ(checks.browser_return(c.layout, request++), c.verdict);
    EXPECT_EQ(browser.evaluate(view, "window.__inputs"), c.inputs);
  }

  // The chrome shows A and B, B active; each presentation re-renders its tab's row in the event's own dispatch (the
  // renamed tab passes only so).
  set_switches("");
  ASSERT_EQ(checks.browser_return(two_tabs(), request++), 1);
  auto renamed = tab_view(kTabB, "https://www.b.example/y?q=1", "B, renamed");
  struct PresentationCase {
    std::string_view name;
    std::string_view surface;
    nomvel::app::PresentationRequest request;
    int verdict;
  };
  const std::vector<PresentationCase> presentations = {
      {"the active tab", "browse", presented(two_tabs().tabs[1], kTabB), 1},
      {"the active tab under a new title", "browse", presented(renamed, kTabB), 1},
      {"a background tab without a row", "browse", presented(tab_view(kTabC, "https://c.example/", "C"), kTabB), 1},
      {"the active tab without a row", "browse", presented(tab_view(kTabC, "https://c.example/", "C"), kTabC), 0},
      {"the settings surface with the right active tab", "settings",
       presented(tab_view(kTabC, "https://c.example/", "C"), kTabB, true), 1},
      {"the settings surface not shown", "browse", presented(two_tabs().tabs[1], kTabB, true), 0},
  };
  for (const PresentationCase& c : presentations) {
    SCOPED_TRACE(std::string(c.name));
    (void)browser.evaluate(view, "document.querySelector('[data-nomvel-active-tab]').dataset.nomvelSurface = " +
                                     nlohmann::json(std::string(c.surface)).dump() + ", null");
    EXPECT_EQ(checks.presentation(c.request), c.verdict);
  }

  // An address the person is typing stays while the tabs change under it, and Escape gives it up; a check of the
  // chrome still repairs the field, whose own input event is not taken for typing.
  (void)browser.evaluate(view, "document.querySelector('[data-nomvel-active-tab]').dataset.nomvelSurface = "
                               "'browse', document.querySelector('[data-nomvel-address]').focus(), null");
  const auto protocol = [&](std::string method, std::string params) {
    bool answered = false;
    EXPECT_TRUE(view.CallDevToolsProtocolMethod(std::move(method), std::move(params),
                                                [&answered](webview2::Hr, std::string) { answered = true; })
                    .succeeded());
    EXPECT_TRUE(browser.wait([&] { return answered; }));
  };
  const auto field = [&] { return browser.evaluate(view, "document.querySelector('[data-nomvel-address]').value"); };
  const auto render_tabs = [&](std::string_view active) {
    nomvel::ipc::ItemsState layout = two_tabs();
    layout.active = std::string(active);
    (void)browser.evaluate(view, "window.dispatchEvent(new CustomEvent('nomvel:items', {detail: " +
                                     nomvel::json::write_checked(layout).value() + "})), null");
  };
  (void)browser.evaluate(view, "document.querySelector('[data-nomvel-address]').value = '', null");
  protocol("Input.insertText", R"({"text":"typed.example/page"})");
  ASSERT_EQ(field(), R"("typed.example/page")");
  render_tabs(kTabA);
  EXPECT_EQ(field(), R"("typed.example/page")");
  protocol("Input.dispatchKeyEvent", R"({"type":"keyDown","key":"Escape","code":"Escape","windowsVirtualKeyCode":27})");
  EXPECT_EQ(field(), R"("a.example")");
  (void)browser.evaluate(view, "document.querySelector('[data-nomvel-address]').value = 'stale.example', null");
  EXPECT_EQ(checks.browser_return(two_tabs(), request++), 1);
  EXPECT_EQ(field(), R"("www.b.example")");
  render_tabs(kTabA);
  EXPECT_EQ(field(), R"("a.example")");
}

// The toolbar follows the active tab as the events carry it: back and forward as its history allows, reload turned
// into stop while it loads, the zoom only away from 100% and the site's security; each control calls its command for
// the active tab.
TEST(RealFrontEnd, TheToolbarFollowsTheActiveTabsEventsAndItsControlsCallTheirCommands) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("front-end-toolbar");
  ASSERT_TRUE(browser.ready());
  ServedFrontEnd served(browser);
  ASSERT_NE(served.host, nullptr);
  const auto chrome = served.open_chrome(browser);
  ASSERT_NE(chrome, nullptr);
  webview2::WebView& view = *chrome->webview();
  // What the toolbar shows once the event is dispatched, read in the same task.
  const auto shown_after = [&](std::string_view event, const std::string& detail) {
    return nlohmann::json::parse(browser.evaluate(view, "window.dispatchEvent(new CustomEvent('" + std::string(event) +
                                                            "', {detail: " + detail + R"js(})), (() => {
        const of = (mark) => document.querySelector(`[${mark}]`);
        return [of('data-nomvel-back').disabled, of('data-nomvel-forward').disabled,
                of('data-nomvel-reload').getAttribute('aria-label'), of('data-nomvel-zoom').hidden ? '' :
                of('data-nomvel-zoom').textContent, of('data-nomvel-security').dataset.nomvelSecurity,
                of('data-nomvel-address').placeholder];
      })())js"));
  };
  nomvel::ipc::ItemsState layout = two_tabs();
  layout.tabs[0].url = "http://a.example/x";
  layout.tabs[1].can_go_back = true;
  layout.active = std::string(kTabA);
  const std::string placeholder = "Search or enter address";
  EXPECT_EQ(shown_after("nomvel:items", nomvel::json::write_checked(layout).value()),
            nlohmann::json({true, true, "Reload", "", "insecure", placeholder}));
  // Another tab in front shows its own state.
  layout.active = std::string(kTabB);
  EXPECT_EQ(shown_after("nomvel:items", nomvel::json::write_checked(layout).value()),
            nlohmann::json({false, true, "Reload", "", "secure", placeholder}));
  // A change of the active tab: it loads, may go forward now, and is zoomed.
  auto changed = layout.tabs[1];
  changed.loading = true;
  changed.can_go_forward = true;
  changed.zoom = 125;
  EXPECT_EQ(shown_after("nomvel:tab", nomvel::json::write_checked(changed).value()),
            nlohmann::json({false, false, "Stop", "125%", "secure", placeholder}));
  // A change of a background tab leaves the toolbar as it was.
  auto background = layout.tabs[0];
  background.can_go_back = false;
  background.can_go_forward = false;
  EXPECT_EQ(shown_after("nomvel:tab", nomvel::json::write_checked(background).value()),
            nlohmann::json({false, false, "Stop", "125%", "secure", placeholder}));

  // Each control asks for its command, for the active tab; reload while loading stops it.
  (void)browser.evaluate(view, R"(['back', 'forward', 'reload', 'zoom'].forEach(
      (name) => document.querySelector(`[data-nomvel-${name}]`).click()), null)");
  const std::string tab = nlohmann::json(std::string(kTabB)).dump();
  const std::string asked[] = {"browser-1 tabs_back {\"id\":" + tab + "}",
                               "browser-1 tabs_forward {\"id\":" + tab + "}", R"(browser-1 run_command {"id":"nav.stop"})",
                               R"(browser-1 run_command {"id":"zoom.reset"})"};
  for (const std::string& call : asked) {
    EXPECT_TRUE(browser.wait([&] { return std::ranges::find(served.calls, call) != served.calls.end(); },
                             std::chrono::seconds(10)))
        << call;
  }

  // The address field: Enter takes the active tab to what was typed, Alt+Enter opens it in a new tab, and Escape
  // gives the typing up and shows the active tab's address again.
  const auto typed_then = [&](std::string_view text, std::string_view key, bool alt) {
    return nlohmann::json::parse(browser.evaluate(
        view,
        "(() => { const field = document.querySelector("
        "'[data-nomvel-address]'); const before = field.value; field.focus(); field.value = '" +
            std::string(text) +
            "'; field.dispatchEvent(new Event('input')); field.dispatchEvent(new KeyboardEvent('keydown', {key: '" +
            std::string(key) + "', altKey: " + (alt ? "true" : "false") +
            ", bubbles: true})); "
            "return [before, field.value]; })()"));
  };
  const auto escaped = typed_then("half typed", "Escape", false);
  EXPECT_FALSE(escaped[0].get<std::string>().empty()) << escaped;
  EXPECT_EQ(escaped[1], escaped[0]);
  (void)typed_then("cats", "Enter", false);
  (void)typed_then("dogs.example", "Enter", true);
  for (const std::string& call : {"browser-1 tabs_navigate {\"id\":" + tab + ",\"input\":\"cats\"}",
                                  std::string(R"(browser-1 browser_open_url {"newTab":true,"url":"dogs.example"})")}) {
    EXPECT_TRUE(browser.wait([&] { return std::ranges::find(served.calls, call) != served.calls.end(); },
                             std::chrono::seconds(10)))
        << call << "\n"
        << nlohmann::json(served.calls).dump(1);
  }
}

// Where a surface's controls are: the window's inner size, the surface shown, and the controls a person would use
// that lie outside the window or that another element covers at their centre. A control its own scrolling box has
// scrolled away is out of sight, not covered; one of a hidden part is not drawn at all.
constexpr char kControlsInView[] = R"js((() => {
  const controls = [...document.querySelectorAll('button, input, select, textarea, a[href], [role=listbox]')].filter(
      (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.closest('[hidden]'));
  const centre = (el) => { const r = el.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; };
  const scrolledAway = (el) => {
    const [x, y] = centre(el);
    for (let box = el.parentElement; box; box = box.parentElement) {
      if (!['auto', 'scroll', 'hidden'].includes(getComputedStyle(box).overflowY)) continue;
      const b = box.getBoundingClientRect();
      if (y < b.top || y > b.bottom || x < b.left || x > b.right) return true;
    }
    return false;
  };
  const inView = controls.filter((el) => !scrolledAway(el));
  const name = (el) => el.getAttribute('aria-label') || el.outerHTML.slice(0, 80);
  // What of a control its scrolling boxes let show: a control half scrolled past a box's edge is cut there, not
  // drawn outside the window.
  const shownPart = (el) => {
    let { left, top, right, bottom } = el.getBoundingClientRect();
    for (let box = el.parentElement; box; box = box.parentElement) {
      if (!['auto', 'scroll', 'hidden'].includes(getComputedStyle(box).overflowY)) continue;
      const b = box.getBoundingClientRect();
      [left, top, right, bottom] = [Math.max(left, b.left), Math.max(top, b.top), Math.min(right, b.right),
        Math.min(bottom, b.bottom)];
    }
    return { left, top, right, bottom };
  };
  const outside = inView.filter((el) => {
    const r = shownPart(el);
    return r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5;
  });
  // An open menu lies over what is under it, as a menu does.
  const covered = inView.filter((el) => {
    const at = document.elementFromPoint(...centre(el));
    if (at?.closest('[role=menu]') && !el.closest('[role=menu]')) return false;
    return !(at === el || el.contains(at) || (el.labels && [...el.labels].some((l) => l.contains(at))));
  });
  // A button's label drawn past its box runs over its neighbours.
  const spilled = inView.filter((el) => el.tagName === 'BUTTON' &&
      (el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1));
  // Two controls drawn over each other, where a person cannot tell which one a click reaches.
  const rect = (el) => el.getBoundingClientRect();
  const overlapping = [];
  inView.forEach((a, i) => inView.slice(i + 1).forEach((b) => {
    if (a.contains(b) || b.contains(a) || !!a.closest('[role=menu]') !== !!b.closest('[role=menu]')) return;
    const [p, q] = [rect(a), rect(b)];
    const across = Math.min(p.right, q.right) - Math.max(p.left, q.left);
    const down = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
    if (across > 0.5 && down > 0.5) overlapping.push(`${name(a)} / ${name(b)}`);
  }));
  // A question whose answers are drawn above its words: the person reads the answers before what they answer.
  const answersFirst = [...document.querySelectorAll(
      '.external-app, .page-permission, .download-question, .popup-question, .site-data')].filter((box) => {
    const [words, answer] = [box.querySelector(':scope > p'), box.querySelector(':scope > button:not([hidden])')];
    return !box.closest('[hidden]') && words && answer && words.textContent.trim() &&
        words.getBoundingClientRect().top > answer.getBoundingClientRect().top;
  });
  // A part put away that its own layout still draws.
  const drawnHidden = [...document.querySelectorAll('[hidden]')].filter((el) => el.getClientRects().length > 0);
  // A box to tick with no words beside it tells the person nothing of what it does.
  const bare = inView.filter((el) => ['checkbox', 'radio'].includes(el.type) &&
      !(el.labels && [...el.labels].some((l) => l.textContent.trim())));
  // A text the layout cut short, where the surface's own names and states are too short to need it.
  const cut = [...document.querySelectorAll('p, span, li')].filter((el) => el.getClientRects().length > 0 &&
      !el.closest('[hidden]') && [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim()) &&
      getComputedStyle(el).overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 1);
  return JSON.stringify({size: [innerWidth, innerHeight],
      surface: document.querySelector('.shell')?.dataset.nomvelSurface,
      controls: inView.length, unnamed: inView.filter((el) => !el.getAttribute('aria-label') && !el.labels?.length &&
          !el.textContent.trim()).map(name), outside: outside.map(name), covered: covered.map(name),
      spilled: spilled.map(name), cut: cut.map((el) => el.textContent), bare: bare.map(name),
      drawnHidden: drawnHidden.map((el) => el.outerHTML.slice(0, 80)), overlapping,
      answersFirst: answersFirst.map((box) => box.className)});
})())js";

// The main window, the history, settings, tasks and time pages, the chrome's menu, the Memories, Models and Downloads
// views, the page assistant, a search in the page, the Work pane with a finished Work, what a page asks of the person
// and the toolbar's note at 1400x900: each is saved as a picture beside the case's output
// ("front-end-pictures/<surface>.png"); every control shown is inside the window, named, the element a click at its
// centre reaches, holds its label inside its box and lies over no other control, no box to tick lacks its words, no
// text is cut, nothing put away is drawn and a question's words come before its answers.
TEST(RealFrontEnd, TheMainWindowHistoryAndSettingsAt1400x900AreSavedAndShowEveryControlInsideAndUncovered) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("front-end-pictures");
  ASSERT_TRUE(browser.ready());
  ServedFrontEnd served(browser);
  ASSERT_NE(served.host, nullptr);
  const auto chrome = served.open_chrome(browser, 1400, 900);
  ASSERT_NE(chrome, nullptr);
  webview2::WebView& view = *chrome->webview();
  nomvel::ipc::ItemsState layout = two_tabs();
  layout.tabs[1].can_go_back = true;
  layout.profile = nomvel::ipc::ProfileView{"01ARZ3NDEKTSV4RRFFQ69G5FAW", "Person", {}};
  layout.active_space_id = "01ARZ3NDEKTSV4RRFFQ69G5FAX";
  (void)browser.evaluate(view, "window.dispatchEvent(new CustomEvent('nomvel:items', {detail: " +
                                   nomvel::json::write_checked(layout).value() + "})), null");
  // The Models view of a profile whose Work lacks its page role, with a provider's key set and refused, and its lead
  // the last of six models its list offers.
  std::string entries;
  for (int n = 1; n <= 6; ++n) {
    entries += std::string(n > 1 ? ", " : "") + R"({"id": "m)" + std::to_string(n) + R"(", "display_name": "Model )" +
               std::to_string(n) + R"(", "roles": ["lead"], "price": {}})";
  }
  served.answers["work_models"] =
      R"({"entries": [)" + entries +
      R"(], "chosen": {"lead": "m6"}, "effective": {"lead": "m6"}, "providers": [)"
      R"({"provider": "anthropic", "key": "missing"}, {"provider": "openai", "key": "set", "fault": "key_refused"}]})";
  served.answers["work_models_ready"] = R"({"ready": false, "missing_roles": ["page"]})";
  // The Memories view just after a fact was refused for holding a secret.
  served.answers["work_memories"] = R"({"memories": [], "refused": "secret"})";
  // The page assistant of the page in front, with no model set up for it.
  served.answers["page_assist_status"] =
      R"({"space": "01ARZ3NDEKTSV4RRFFQ69G5FAX", "page": {"title": "B", "host": "www.b.example"},)"
      R"( "availability": "no_model", "conversation": {"id": "c1", "messages": []}})";
  // What the page in front asks of the person, as the shell hands it over.
  namespace asked = nomvel::ipc::page_request_view;
  const auto asking = [&](nomvel::ipc::PageRequestView request) {
    nomvel::ipc::ItemsState with = layout;
    with.tabs[1].page_request = std::move(request);
    with.tabs[1].page_request_serial = 1;
    return "window.dispatchEvent(new CustomEvent('nomvel:items', {detail: " +
           nomvel::json::write_checked(with).value() + "}))";
  };
  // The Downloads view with one file saved and one on its way, its counts in the native side's decimal text; this
  // browser cannot pause it.
  served.answers["download_call"] =
      R"({"kind": "page", "entries": [{"id": "d1", "filename": "report.txt", "state": "completed"},)"
      R"( {"id": "d2", "filename": "photos.zip", "state": "receiving", "received": "512", "total": "2048"},)"
      R"( {"id": "d3", "filename": "holiday-photos-2026.zip", "state": "interrupted", "received": "0",)"
      R"( "error": "unavailable"}]})";
  // Back is refused for the moment.
  served.answers["tabs_back"] = R"({"accepted": false})";
  // One finished Work in the Work pane's list, its reply and the next requests its run offered.
  served.answers_when = {
      {"download_call", R"("kind":"pause")", R"({"kind": "error", "error": "unavailable"})"},
      {"work_call", R"("kind":"list")",
       R"({"reply": {"kind": "page", "works": [{"id": "W1", "objective": "When does the library open?",)"
       R"( "status": "plan_ready"}]}})"},
      {"work_call", R"("kind":"projection")",
       R"({"reply": {"kind": "projection", "projection": {"work": {"id": "W1", "revision": "5",)"
       R"( "objective": "When does the library open?", "status": "plan_ready", "plan": null},)"
       R"( "executions": [{"id": "E1", "status": "completed", "attempts": [], "artifacts": [{"id": "R1",)"
       R"( "title": "Library hours", "data": {"kind": "reply", "headline": "Central Library hours",)"
       R"( "text": "The Central Library opens at nine and closes at eight."}, "evidence": [],)"
       R"( "general_knowledge": true}], "steps": [{"id": "F1", "turn": 2, "status": "succeeded", "kind":)"
       R"( {"kind": "finish", "followups": ["Find the North branch hours", "Add it to my calendar"]}}]}],)"
       R"( "interrupted": []}}})"}};
  const std::filesystem::path pictures = std::filesystem::current_path() / "front-end-pictures";
  std::filesystem::create_directories(pictures);
  struct Surface {
    const char* name;
    const char* shown_by;  // the shell's surface signal, or none for the browsing window
    const char* surface;
    std::string opened_by = {};        // a click of the person's, or the shell's news, that opens what is pictured
    const char* shown_when = nullptr;  // what is true once the answers it waits for are shown
  };
  for (const Surface& s :
       {Surface{"main-window", nullptr, "browse"}, Surface{"history", "browser.history", "history"},
        Surface{"settings", "browser.settings", "settings"}, Surface{"tasks", "browser.tasks", "tasks"},
        Surface{"time", "browser.time", "time"},
        Surface{"menu", nullptr, "browse",
                "window.dispatchEvent(new CustomEvent('nomvel:browser-return')), "
                "document.querySelector('[data-nomvel-menu]').click()"},
        Surface{"memories", nullptr, "browse",
                "window.dispatchEvent(new CustomEvent('nomvel:browser-return')), "
                "document.body.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true})), "
                "document.querySelector('[data-nomvel-memories-open]').click()",
                "document.querySelector('[data-nomvel-memories-status]').textContent.includes('not kept')"},
        Surface{"models", nullptr, "browse",
                "document.querySelector('[data-nomvel-memories] > button:last-child').click(), "
                "document.querySelector('[data-nomvel-models-open]').click()",
                // Shown with the lead's list scrolled to the model chosen, below the rows it has room for.
                "document.querySelectorAll('[data-nomvel-models-provider]').length === 2 && (() => {"
                "  const list = document.querySelector('[data-nomvel-models-role=lead]');"
                "  const row = list.querySelector('[aria-selected]').getBoundingClientRect();"
                "  const box = list.getBoundingClientRect();"
                "  return row.top >= box.top && row.bottom <= box.bottom; })()"},
        Surface{
            "downloads", nullptr, "browse",
            "document.querySelector('[data-nomvel-models] > button:last-child').click(), "
            "window.dispatchEvent(new CustomEvent('nomvel:ui-command', {detail: "
            "'tool.downloads'}))",
            "document.querySelectorAll('[data-nomvel-download]').length === 3 && "
            "document.querySelector('[data-nomvel-download=d2]').textContent.startsWith('photos.zip receiving 25%') && "
            "(() => { const said = document.querySelector('[data-nomvel-download=d3] > span');"
            "  return said.scrollWidth <= said.clientWidth; })()"},
        // Pause refused: the heading says so on the lines it takes, over no row, and Pause is offered no more.
        Surface{"downloads-pause-refused", nullptr, "browse",
                "document.querySelector('[data-nomvel-download=d2] > button').click()",
                "document.querySelector('[data-nomvel-downloads] > p').textContent.includes('Pause: unavailable') && "
                "![...document.querySelectorAll('[data-nomvel-download=d2] > button')].some("
                "(made) => made.textContent === 'Pause')"},
        Surface{"assistant", nullptr, "browse",
                "document.querySelector('[data-nomvel-downloads] > button:last-child').click(), "
                "document.querySelector('[data-nomvel-assist-open]').click()",
                "document.querySelector('[data-nomvel-assist-status]').textContent.includes('model')"},
        Surface{
            "find", nullptr, "browse",
            "document.querySelector('[data-nomvel-assist] > button:last-child').click(), "
            "document.querySelector('[data-nomvel-find]').value = 'walk', "
            "window.dispatchEvent(new CustomEvent('nomvel:find', {detail: {query: 'walk', matches: 3, active: 2}}))",
            "document.querySelector('[data-nomvel-find-count]').textContent === '2 of 3'"},
        // The Work pane opened while the Models view is shown takes its place rather than lying over it.
        Surface{"work", nullptr, "browse",
                "document.querySelector('[data-nomvel-models-open]').click(), "
                "document.querySelector('[data-nomvel-work-open]').click()",
                "!document.querySelector('[data-nomvel-work]').hidden"},
        // The finished Work opened from the pane's list: its reply and the next requests, each a button.
        Surface{"work-result", nullptr, "browse", "document.querySelector('[data-nomvel-work-id]').click()",
                "document.querySelectorAll('[data-nomvel-work-followup]').length === 2"},
        // A sign-in over a connection that is not private, a link for another application, a popup, a download and
        // a sign-in the page sent, offered for saving into a vault not made yet.
        Surface{"sign-in", nullptr, "browse",
                "document.querySelector('[data-nomvel-work-close]').click(), " +
                    asking(asked::HttpAuth{3, "intranet.b.example:8080", true}),
                "!document.querySelector('.sign-in').hidden"},
        Surface{"external-app", nullptr, "browse",
                asking(asked::ExternalApp{"https://www.b.example", "mailto", "Thunderbird Mail"}),
                "!document.querySelector('.external-app').hidden"},
        Surface{"popup", nullptr, "browse", asking(asked::Popup{"ads.tracker.b.example", "https://www.b.example"}),
                "!document.querySelector('.popup-question').hidden"},
        Surface{"download-question", nullptr, "browse",
                asking(asked::Download{4, "https://files.b.example", "quarterly-report-2026-final.pdf"}),
                "!document.querySelector('.download-question').hidden"},
        Surface{"password-save", nullptr, "browse", asking(asked::SavePassword{7, "https://accounts.b.example"}),
                "!document.querySelector('.password-save').hidden"},
        // What the toolbar says of a refused Back, in words longer than the room its row leaves.
        Surface{"toolbar-note", nullptr, "browse", "document.querySelector('[data-nomvel-back]').click()",
                "!document.querySelector('[data-nomvel-toolbar-note]').hidden"}}) {
    SCOPED_TRACE(s.name);
    if (s.shown_by != nullptr) {
      (void)browser.evaluate(view, std::string("window.dispatchEvent(new CustomEvent('nomvel:ui-command', {detail: '") +
                                       s.shown_by + "'})), null");
    }
    if (!s.opened_by.empty()) (void)browser.evaluate(view, s.opened_by + ", null");
    if (s.shown_when != nullptr)
      ASSERT_TRUE(browser.wait([&] { return browser.evaluate(view, s.shown_when) == "true"; }));
    // Two frames, so that what the event changed is laid out and drawn before it is read and captured.
    (void)browser.evaluate(view,
                           "window.__drawn = false; requestAnimationFrame(() => requestAnimationFrame(() => "
                           "{ window.__drawn = true; })); null");
    ASSERT_TRUE(browser.wait([&] { return browser.evaluate(view, "window.__drawn") == "true"; }));
    const auto shown =
        nlohmann::json::parse(nlohmann::json::parse(browser.evaluate(view, kControlsInView)).get<std::string>());
    EXPECT_EQ(shown["size"], nlohmann::json::array({1400, 900})) << shown;
    EXPECT_EQ(shown["surface"], s.surface) << shown;
    EXPECT_GT(shown["controls"].get<int>(), 3) << shown;
    EXPECT_EQ(shown["outside"], nlohmann::json::array()) << shown;
    EXPECT_EQ(shown["covered"], nlohmann::json::array()) << shown;
    EXPECT_EQ(shown["unnamed"], nlohmann::json::array()) << shown;
    EXPECT_EQ(shown["spilled"], nlohmann::json::array()) << shown;
    EXPECT_EQ(shown["cut"], nlohmann::json::array()) << shown;
    EXPECT_EQ(shown["bare"], nlohmann::json::array()) << shown;
    EXPECT_EQ(shown["drawnHidden"], nlohmann::json::array()) << shown;
    EXPECT_EQ(shown["overlapping"], nlohmann::json::array()) << shown;
    EXPECT_EQ(shown["answersFirst"], nlohmann::json::array()) << shown;

    auto buffer = std::make_shared<nomvel::engine::CaptureStreamBuffer>(nomvel::engine::kCaptureStreamCeiling);
    std::optional<webview2::Hr> captured;
    ASSERT_EQ(view.CapturePreview(webview2::CapturePreviewImageFormat::PNG,
                                  std::make_shared<nomvel::engine::BoundedCaptureStream>(buffer),
                                  [&](webview2::Hr hr) { captured = hr; }),
              webview2::S_OK);
    ASSERT_TRUE(browser.wait([&] { return captured.has_value(); }, std::chrono::seconds(30)));
    ASSERT_EQ(*captured, webview2::S_OK);
    const std::string png = buffer->bytes.try_borrow()->data;
    ASSERT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << png.size();
    std::ofstream(pictures / (std::string(s.name) + ".png"), std::ios::binary) << png;
    EXPECT_EQ(std::filesystem::file_size(pictures / (std::string(s.name) + ".png")), png.size());
  }
}

// The Settings page's shortcuts: the rows the keymap answered, a change recorded from the next combination with the
// program's keys let through meanwhile, a taken key offered to move and moved, and the launcher's shortcut recorded
// the same way; what the program answered is shown beside the row.
TEST(RealFrontEnd, TheSettingsShortcutsRecordTheNextCombinationAndHandItToTheKeymapAndTheLauncher) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("front-end-shortcuts");
  ASSERT_TRUE(browser.ready());
  ServedFrontEnd served(browser);
  ASSERT_NE(served.host, nullptr);
  served.answers["keymap_entries"] =
      R"([{"id":"tab.new","title":"New Tab","group":"file","accelerator":"Ctrl+T","default_accelerator":"Ctrl+T",)"
      R"("customizable":true,"customized":false},)"
      R"({"id":"tab.reopen","title":"Reopen Closed Tab","group":"history","accelerator":"Ctrl+Shift+T",)"
      R"("default_accelerator":"Ctrl+Shift+T","customizable":true,"customized":false},)"
      R"({"id":"launcher.toggle","title":"Toggle Launcher","group":"global","accelerator":"Ctrl+Shift+Space",)"
      R"("default_accelerator":"Ctrl+Shift+Space","customizable":false,"customized":false}])";
  served.answers["keymap_bind"] = R"({"kind":"conflict","command":"tab.reopen"})";
  served.answers["launcher_trigger"] =
      R"({"shortcut":"CmdOrCtrl+Shift+Space","default_shortcut":"CmdOrCtrl+Shift+Space","registered":true,)"
      R"("editable":true,"double_tap":"off","double_tap_supported":false,"accessibility":false})";
  served.answers["launcher_set_shortcut"] =
      R"({"type":"rejected","reason":"unavailable","trigger":{"shortcut":"CmdOrCtrl+Shift+Space",)"
      R"("default_shortcut":"CmdOrCtrl+Shift+Space","registered":true,"editable":true,"double_tap":"off",)"
      R"("double_tap_supported":false,"accessibility":false}})";
  const auto chrome = served.open_chrome(browser);
  ASSERT_NE(chrome, nullptr);
  webview2::WebView& view = *chrome->webview();
  const auto called = [&](const std::string& call) {
    return browser.wait([&] { return std::ranges::find(served.calls, call) != served.calls.end(); },
                        std::chrono::seconds(10));
  };
  const auto shown = [&](const std::string& row) {
    return browser.evaluate(view, "(() => { const row = document.querySelector('[data-nomvel-shortcut=\"" + row +
                                      "\"]'); return row ? [...row.children].map((c) => c.textContent).join('|') "
                                      ": ''; })()");
  };
  (void)browser.evaluate(view, "window.dispatchEvent(new CustomEvent('nomvel:ui-command', "
                               "{detail: 'browser.settings'})), null");
  ASSERT_TRUE(browser.wait([&] { return shown("tab.new") == "\"New Tab|Ctrl+T|Change|Remove|\""; },
                           std::chrono::seconds(10)))
      << shown("tab.new");
  // The launcher's toggle is listed and keeps its key: no button changes it.
  EXPECT_EQ(shown("launcher.toggle"), "\"Toggle Launcher|Ctrl+Shift+Space|\"");
  EXPECT_EQ(shown("launcher"), "\"Open the launcher from anywhere|Ctrl+Shift+Space|Change|\"");

  // A combination the chrome would run itself is recorded instead: the chrome's own key handler never hears it.
  const std::string press_ctrl_shift_t =
      "window.dispatchEvent(new KeyboardEvent('keydown', {code: 'ShiftLeft', shiftKey: true, ctrlKey: true, "
      "bubbles: true})), document.dispatchEvent(new KeyboardEvent('keydown', {code: 'KeyT', key: 'T', ctrlKey: true, "
      "shiftKey: true, bubbles: true, cancelable: true})), null";
  (void)browser.evaluate(view, "document.querySelector('[data-nomvel-shortcut=\"tab.new\"] button').click(), null");
  ASSERT_TRUE(called(R"(browser-1 keymap_record {"active":true})"));
  (void)browser.evaluate(view, press_ctrl_shift_t);
  EXPECT_TRUE(called(R"(browser-1 keymap_record {"active":false})"));
  ASSERT_TRUE(called(R"(browser-1 keymap_bind {"accelerator":"Ctrl+Shift+T","id":"tab.new","replace":false})"));
  EXPECT_EQ(std::ranges::count_if(served.calls, [](const std::string& c) { return c.find("run_command") != c.npos; }),
            0);
  ASSERT_TRUE(browser.wait([&] { return shown("tab.new").find("Reopen Closed Tab") != std::string::npos; },
                           std::chrono::seconds(10)))
      << shown("tab.new");
  (void)browser.evaluate(
      view, "document.querySelector('[data-nomvel-shortcut=\"tab.new\"] .settings-note button').click(), null");
  EXPECT_TRUE(called(R"(browser-1 keymap_bind {"accelerator":"Ctrl+Shift+T","id":"tab.new","replace":true})"));

  // The launcher's shortcut: recorded the same way, a refusal named beside it.
  (void)browser.evaluate(view, "document.querySelector('[data-nomvel-shortcut=\"launcher\"] button').click(), null");
  ASSERT_TRUE(called(R"(browser-1 launcher_record_shortcut {"active":true})"));
  (void)browser.evaluate(view, "window.dispatchEvent(new KeyboardEvent('keydown', {code: 'KeyK', ctrlKey: true, "
                               "altKey: true, bubbles: true})), null");
  EXPECT_TRUE(called(R"(browser-1 launcher_record_shortcut {"active":false})"));
  EXPECT_TRUE(called(R"(browser-1 launcher_set_shortcut {"accelerator":"Ctrl+Alt+K"})"));
  EXPECT_TRUE(browser.wait([&] { return shown("launcher").find("Another program holds it") != std::string::npos; },
                           std::chrono::seconds(10)))
      << shown("launcher");
}

// Settings' About section: the version and update status read when the page opens, the person's own check, and
// the diagnostic report shown for copying.
TEST(RealFrontEnd, SettingsAboutChecksForUpdatesWhenAskedAndShowsTheDiagnosticReport) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("front-end-about");
  ASSERT_TRUE(browser.ready());
  ServedFrontEnd served(browser);
  ASSERT_NE(served.host, nullptr);
  served.answers["about_info"] = R"x({"version":"1.0.8","os":"Debian GNU/Linux 12 (bookworm)","arch":"x64"})x";
  served.answers["update_status"] = R"({"state":"idle"})";
  served.answers["update_check"] = R"({"state":"upToDate"})";
  served.answers["diagnostics_report"] = R"("Nomvel diagnostics\nApp: Nomvel 1.0.8, build unknown\n")";
  const auto chrome = served.open_chrome(browser);
  ASSERT_NE(chrome, nullptr);
  webview2::WebView& view = *chrome->webview();
  const auto about = [&] {
    return browser.evaluate(view, "(() => { const about = document.querySelector('[data-nomvel-about]'); return about "
                                  "? [...about.querySelectorAll('p, .settings-note')].map((c) => c.textContent)"
                                  ".join('|') : ''; })()");
  };
  const auto called = [&](const std::string& call) {
    return browser.wait([&] { return std::ranges::find(served.calls, call) != served.calls.end(); },
                        std::chrono::seconds(10));
  };
  (void)browser.evaluate(view, "window.dispatchEvent(new CustomEvent('nomvel:ui-command', "
                               "{detail: 'browser.settings'})), null");
  const std::string opened = R"x("Version 1.0.8 on Debian GNU/Linux 12 (bookworm)|Not checked yet|")x";
  ASSERT_TRUE(browser.wait([&] { return about() == opened; }, std::chrono::seconds(10)))
      << about();
  // Opening the page asked nothing of the release feed.
  EXPECT_EQ(std::ranges::count_if(served.calls, [](const std::string& c) { return c.find("update_check") != c.npos; }),
            0);
  (void)browser.evaluate(view, "document.querySelector('[data-nomvel-about] button').click(), null");
  ASSERT_TRUE(called(R"(browser-1 update_check {"automatic":false})"));
  EXPECT_TRUE(browser.wait([&] { return about().find("|Nomvel is up to date|") != std::string::npos; },
                           std::chrono::seconds(10)))
      << about();
  (void)browser.evaluate(view,
                         "document.querySelector('[data-nomvel-about] button[aria-label^=\"Create a "
                         "diagnostic\"]').click(), null");
  ASSERT_TRUE(called("browser-1 diagnostics_report {}"));
  const auto report = [&] {
    return browser.evaluate(view, "(() => { const text = document.querySelector('[data-nomvel-diagnostic-report]'); "
                                  "return text && !text.hidden ? text.value : ''; })()");
  };
  EXPECT_TRUE(browser.wait([&] { return report() == R"("Nomvel diagnostics\nApp: Nomvel 1.0.8, build unknown\n")"; },
                           std::chrono::seconds(10)))
      << report();
}

// A save offer reaches the chrome after its tab's title did, in a tab's change or in a whole list: the chrome's title
// names the offer's site while the offer is shown, and no more once it goes.
TEST(RealFrontEnd, TheChromesTitleNamesASaveOfferFromWhenItComesUntilItGoes) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("front-end-save-offer");
  ASSERT_TRUE(browser.ready());
  ServedFrontEnd served(browser);
  ASSERT_NE(served.host, nullptr);
  const auto chrome = served.open_chrome(browser);
  ASSERT_NE(chrome, nullptr);
  webview2::WebView& view = *chrome->webview();
  const auto signed_in = [](bool offered) {
    auto tab = tab_view(kTabA, "https://127.0.0.1:8443/signin.html", "done");
    if (offered) {
      tab.page_request = nomvel::ipc::page_request_view::SavePassword{7, "https://127.0.0.1:8443"};
      tab.page_request_serial = 1;
    }
    return tab;
  };
  const auto items_of = [](const nomvel::ipc::TabView& tab) {
    nomvel::ipc::ItemsState layout;
    layout.tabs = {tab};
    layout.active = std::string(kTabA);
    return nomvel::json::write_checked(layout).value();
  };
  // The title once the event is dispatched, read in the same task: nothing later may mend it.
  const auto title_after = [&](std::string_view event, const std::string& detail) {
    return nlohmann::json::parse(browser.evaluate(view, "window.dispatchEvent(new CustomEvent('" + std::string(event) +
                                                            "', {detail: " + detail + "})), document.title"));
  };
  struct Case {
    const char* event;
    std::function<std::string(const nomvel::ipc::TabView&)> detail;
  };
  const Case cases[] = {
      {"nomvel:tab", [](const nomvel::ipc::TabView& tab) { return nomvel::json::write_checked(tab).value(); }},
      {"nomvel:items", items_of},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(title_after("nomvel:items", items_of(tab_view(kTabA, "https://127.0.0.1:8443/signin.html", "Sign in"))),
              "Nomvel: Sign in");
    EXPECT_EQ(title_after(c.event, c.detail(signed_in(false))), "Nomvel: done");
    EXPECT_EQ(title_after(c.event, c.detail(signed_in(true))), "Nomvel: done (save password for 127.0.0.1:8443)");
    EXPECT_EQ(title_after(c.event, c.detail(signed_in(false))), "Nomvel: done");
  }
}

// While the window shows its private side the chrome's title names none of its tabs, nor what its panels show of
// them: it says only that the side is private and how many tabs it lists, whatever event brought the tabs. The
// regular side is named again once it is shown.
TEST(RealFrontEnd, TheChromesTitleNamesNothingOfAPrivateSidesTabs) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("front-end-private-title");
  ASSERT_TRUE(browser.ready());
  ServedFrontEnd served(browser);
  ASSERT_NE(served.host, nullptr);
  const auto chrome = served.open_chrome(browser);
  ASSERT_NE(chrome, nullptr);
  webview2::WebView& view = *chrome->webview();
  const auto items_of = [](nomvel::ipc::ProfileKindView kind, std::vector<nomvel::ipc::TabView> tabs) {
    nomvel::ipc::ItemsState layout;
    layout.profile = nomvel::ipc::ProfileView{"01ARZ3NDEKTSV4RRFFQ69G5FAW", "Private", kind};
    layout.tabs = std::move(tabs);
    layout.active = std::string(kTabA);
    return nomvel::json::write_checked(layout).value();
  };
  const auto title_after = [&](std::string_view event, const std::string& detail) {
    return nlohmann::json::parse(browser.evaluate(view, "window.dispatchEvent(new CustomEvent('" + std::string(event) +
                                                            "', {detail: " + detail + "})), document.title"));
  };
  auto offering = tab_view(kTabA, "https://127.0.0.1:8443/signin.html", "Secret sign in");
  offering.page_request = nomvel::ipc::page_request_view::SavePassword{7, "https://127.0.0.1:8443"};
  offering.page_request_serial = 1;
  const auto secret = tab_view(kTabB, "https://secret.example/", "Secret page");
  const auto retitled = tab_view(kTabA, "https://127.0.0.1:8443/signin.html", "Secret again");
  using nomvel::ipc::ProfileKindView;
  struct Step {
    const char* event;
    std::string detail;
    const char* title;
  };
  const Step steps[] = {
      {"nomvel:items", items_of(ProfileKindView::Incognito, {offering, secret}), "Nomvel (private: 2 tabs)"},
      {"nomvel:tab", nomvel::json::write_checked(retitled).value(), "Nomvel (private: 2 tabs)"},
      {"nomvel:items", items_of(ProfileKindView::Incognito, {retitled}), "Nomvel (private: 1 tab)"},
      {"nomvel:items", items_of(ProfileKindView::Default, {tab_view(kTabA, "https://a.example/x", "A")}), "Nomvel: A"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.title);
    EXPECT_EQ(title_after(step.event, step.detail), step.title);
  }
}

}  // namespace front_end_x11_test
