// User content on Debian's browser, through the engine port as the program builds it: the host's own style and a
// profile's scoped script are in a tab's pages from the first document on, the script in a world of its own that the
// page's scripts do not share; a new revision runs at once in the open page and replaces the earlier one in the
// next; a revision the engine cannot install as asked changes nothing, and an empty one withdraws the script.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nomvel/core/injected_content.hpp"
#include "nomvel/core/injection.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/user_content.hpp"
#include "nomvel/engine/user_content_policy.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "real_browser.hpp"

namespace user_content_x11_test {

using namespace nomvel::engine;
using namespace nomvel::core;
namespace wv = nomvel::platform::webview2;
using nomvel::platform::LoopbackServer;
using nomvel::platform::x11_tests::RealBrowser;

constexpr ViewKey kTab{0x0197'0000'0000'00C1, 3};
constexpr ViewKey kProfile{0x9000, 0xC1};
constexpr std::uint64_t kOwner = 7;

class NoReservedScopes final : public ReservedScopeCheck {
 public:
  std::vector<ReservedScopeProblem> find_reserved_scope_problems(std::span<const UserScriptEntry>,
                                                                 std::span<const UserStyleEntry>) override {
    return {};
  }
};

// The host's own content: a style that colours every page's root.
UserContentSet own_style() {
  UserContentSet content;
  content.styles.push_back({UserScriptOwner::builtin(),
                            std::make_shared<const std::string>("html{background:rgb(30, 80, 210)}"),
                            ids::ScriptId(Ulid{0, 1}), all_urls_injection_grant()});
  return content;
}

// A userscript set's script, which marks the page's title once it loaded and keeps a global of its own world.
UserContentSet marking_script(std::string_view mark, InjectionGrant grant = all_urls_injection_grant()) {
  const auto set = UserScriptOwner::userscript(ids::UserscriptId(Ulid{5, 6}));
  const std::string mark_text(mark);
  const std::string source = "(() => { window.userContentRan = true;"
                             "const mark = () => { document.title += ' +" + mark_text + "'; };"
                             "if (document.readyState === 'complete') mark(); else addEventListener('load', mark); })();";
  return {{{set, set, std::make_shared<const std::string>(source), ids::ScriptId(Ulid{0, 2}), std::move(grant),
             kRunAtDocumentCreated}},
          {}};
}

// An engine host on this thread over a real browser, with the host's own style, taking a scope's content through the
// port and telling each settlement.
struct PortEngine {
  RealBrowser browser{"user-content", false};
  ContentViewSupport support{browser.windows(), browser.loader()};
  NoReservedScopes scopes;
  std::vector<std::string> failures;
  std::vector<UserContentSettlement> settled;
  decltype(leftover_process_checker()) leftovers = leftover_process_checker();
  EngineBuild build;

  PortEngine() {
    EngineHostInstall install{browser.folder("engine"),
                              own_style(),
                              1,
                              {},
                              *leftovers,
                              scopes,
                              system_webview2_platform(),
                              {},
                              support.port_task_bodies(std::make_shared<UserContentPolicyBodies>(nullptr, &scopes))};
    build = build_engine(
        [this](EngineEvent event) {
          if (const auto* settlement = event.as<UserContentSettlement>()) settled.push_back(*settlement);
        },
        std::make_shared<UiLoopDispatcher>(browser.loop()),
        [this](std::string_view text) { failures.emplace_back(text); }, nullptr, std::move(install));
  }

  // The host is installed and the profile has its content policy.
  bool ready() {
    if (build.install_failure) {
      ADD_FAILURE() << *build.install_failure;
      return false;
    }
    return post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [](EngineHost& host) {
      host.content_policy().profiles[kProfile].generation = 1;
    });
  }

  UserContentOutcomeKind admit(std::uint64_t revision, UserContentSet content) {
    const std::size_t before = settled.size();
    EXPECT_EQ(build.port->admit_user_content(kOwner, kProfile, revision, PortPayload::of(std::move(content))),
              PortAnswer::Handed);
    EXPECT_TRUE(browser.wait([&] { return settled.size() > before; })) << "revision " << revision << " never settled";
    return settled.size() > before ? settled.back().outcome.kind : UserContentOutcomeKind::Unavailable;
  }

  std::shared_ptr<wv::WebView> tab_view() {
    std::shared_ptr<wv::WebView> web_view;
    EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
      if (const auto found = host.views().find(kTab); found != host.views().end()) web_view = found->second.web_view;
    }));
    return web_view;
  }
};

void admitted_in_a_running_tab(LoopbackServer& server) {
  PortEngine engine;
  ASSERT_TRUE(engine.ready());
  RealBrowser& browser = engine.browser;
  EnginePort& port = *engine.build.port;
  const auto admit = [&](std::uint64_t revision, UserContentSet content) {
    return engine.admit(revision, std::move(content));
  };

  // The scope's first revision comes before the tab: the tab's first document has it.
  ASSERT_EQ(admit(1, marking_script("first")), UserContentOutcomeKind::Applied);
  ASSERT_TRUE(port.create_view(kTab, kProfile, server.url("/one"), {}));
  std::shared_ptr<wv::WebView> web_view = engine.tab_view();
  ASSERT_TRUE(web_view) << "the create task built no view";
  // The page's own title as its document holds it now.
  const auto title = [&] {
    const auto text = nlohmann::json::parse(browser.evaluate(*web_view, "document.title"), nullptr, false);
    return text.is_string() ? text.get<std::string>() : std::string();
  };
  const auto title_becomes = [&](const std::string& wanted) { return browser.wait([&] { return title() == wanted; }); };
  EXPECT_TRUE(title_becomes("One +first")) << title();
  EXPECT_EQ(browser.evaluate(*web_view, "getComputedStyle(document.documentElement).backgroundColor"),
            "\"rgb(30, 80, 210)\"");
  // The page's own scripts do not share the script's world.
  EXPECT_EQ(browser.evaluate(*web_view, "typeof window.userContentRan"), "\"undefined\"");

  // A new revision runs at once in the open page, and the next page has it alone.
  ASSERT_EQ(admit(2, marking_script("second")), UserContentOutcomeKind::Applied);
  EXPECT_TRUE(title_becomes("One +first +second")) << title();
  ASSERT_TRUE(port.navigate_view(kTab, server.url("/two")));
  EXPECT_TRUE(title_becomes("Two +second")) << title();

  // Content for one site only cannot be installed as asked: refused, and the pages keep what they had.
  const std::array<std::string_view, 1> one_site{"http://127.0.0.1/*"};
  EXPECT_EQ(admit(3, marking_script("third", *compile_injection_grant(one_site, {}, false, false))),
            UserContentOutcomeKind::Retained);
  ASSERT_TRUE(port.navigate_view(kTab, server.url("/one")));
  EXPECT_TRUE(title_becomes("One +second")) << title();

  // An empty revision withdraws the script; the host's own style stays.
  ASSERT_EQ(admit(4, {}), UserContentOutcomeKind::Applied);
  ASSERT_TRUE(port.navigate_view(kTab, server.url("/two")));
  EXPECT_TRUE(title_becomes("Two")) << title();
  EXPECT_EQ(browser.evaluate(*web_view, "getComputedStyle(document.documentElement).backgroundColor"),
            "\"rgb(30, 80, 210)\"");

  web_view.reset();
  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(engine.failures.empty());
}

// A script for the main frame only marks the top document and not the same-site frame inside it, whose document
// the browser creates in the same page and which runs the scope's every-frame script.
void main_frame_only_in_a_framed_page(LoopbackServer& server) {
  PortEngine engine;
  ASSERT_TRUE(engine.ready());
  const auto set = UserScriptOwner::userscript(ids::UserscriptId(Ulid{5, 6}));
  const auto marking = [&](std::uint64_t id, std::string_view mark, std::uint8_t frames) {
    const std::string source =
        "addEventListener('DOMContentLoaded', () => document.documentElement.setAttribute('data-" + std::string(mark) +
        "', '1'));";
    return UserScriptEntry{set, set, std::make_shared<const std::string>(source), ids::ScriptId(Ulid{0, id}),
                           all_urls_injection_grant(), kRunAtDocumentCreated, frames};
  };
  ASSERT_EQ(engine.admit(1, {{marking(1, "main-only", kMainFrameOnly), marking(2, "every-frame", kEveryFrame)}, {}}),
            UserContentOutcomeKind::Applied);
  ASSERT_TRUE(engine.build.port->create_view(kTab, kProfile, server.url("/framed"), {}));
  const auto web_view = engine.tab_view();
  ASSERT_TRUE(web_view) << "the create task built no view";
  const auto marks = [&](std::string_view document) {
    return engine.browser.evaluate(
        *web_view, "(() => { const d = " + std::string(document) +
                       "; return d && d.readyState !== 'loading' && d.URL !== 'about:blank' ? "
                       "[d.documentElement.hasAttribute('data-main-only'), "
                       "d.documentElement.hasAttribute('data-every-frame')].join() : 'pending'; })()");
  };
  const std::string top = "document";
  const std::string inner = "document.querySelector('iframe') && document.querySelector('iframe').contentDocument";
  EXPECT_TRUE(engine.browser.wait([&] { return marks(top) != "\"pending\"" && marks(inner) != "\"pending\""; }));
  EXPECT_EQ(marks(top), "\"true,true\"");
  EXPECT_EQ(marks(inner), "\"false,true\"");

  EXPECT_TRUE(take_down_engine_host());
  EXPECT_TRUE(engine.failures.empty());
}

TEST(UserContentThroughThePort, TheScopesScriptAndTheHostsStyleReachTheTabsPagesAndEachRevisionReplacesTheLast) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/one", "<title>One</title>one");
  server.page("/two", "<title>Two</title>two");
  // A thread holds one engine host for its life.
  std::thread([&] { admitted_in_a_running_tab(server); }).join();
}

TEST(UserContentThroughThePort, AMainFrameOnlyScriptRunsInTheTopDocumentAndNotInItsFrame) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/framed", "<title>Framed</title><iframe src=\"/inner\"></iframe>");
  server.page("/inner", "<title>Inner</title>inner");
  std::thread([&] { main_frame_only_in_a_framed_page(server); }).join();
}

}  // namespace user_content_x11_test
