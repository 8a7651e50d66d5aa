// The scripts a prepared extension copy carries, on Debian's browser. A prepared test extension: its host page,
// driven as the engine drives it, reports the bound window's action with the manifest's icon; changes the worker
// makes reach it through the observer, with their texts cut; the worker keeps the icons it was given and answers
// clicks. The rules that need a platform answering on cue (a refresh held while notices arrive, snapshots that fail,
// a tab that never appears) run the same scripts in a page over a scripted extension platform.

#include <fstream>
#include <nlohmann/json.hpp>

#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/webext/windows_compat.hpp"
#include "real_view.hpp"

namespace windows_host_scripts_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::webview2;
using nomvel::platform::real_view::RealView;
using Json = nlohmann::json;

struct WindowsHostScripts : RealView {
  std::vector<Json> posts;
  std::vector<std::shared_ptr<Controller>> controllers;

  void SetUp() override {
    extensions_enabled = true;
    RealView::SetUp();
  }
  void TearDown() override {
    for (auto& controller : controllers) (void)controller->Close();
    controllers.clear();
    RealView::TearDown();
  }
  std::shared_ptr<WebView> view(int x) {
    auto controller = create_view(container(host(x, 0, 200, 200), 0, 0, 200, 200));
    EXPECT_TRUE(controller);
    if (!controller) return nullptr;
    controllers.push_back(controller);
    return *controller->get_CoreWebView2();
  }
  // Every JSON text the view's page posts through the bridge.
  void record_posts(WebView& web_view, std::vector<Json>& into) {
    ASSERT_TRUE(web_view
                    .add_WebMessageReceived([&into](WebView&, WebMessageReceivedEventArgs& args) {
                      if (auto text = args.TryGetWebMessageAsString())
                        into.push_back(Json::parse(*text, nullptr, false));
                      return S_OK;
                    })
                    .has_value());
  }
  void record_posts(WebView& web_view) { record_posts(web_view, posts); }
  static std::size_t count_in(const std::vector<Json>& from, std::string_view kind) {
    return static_cast<std::size_t>(
        std::ranges::count_if(from, [&](const Json& post) { return post.value("kind", "") == kind; }));
  }
  std::size_t count(std::string_view kind) { return count_in(posts, kind); }
  // The last "action" post that `holds`, waited for.
  std::optional<Json> action_post(const std::function<bool(const Json&)>& holds) { return action_post(posts, holds); }
  std::optional<Json> action_post(const std::vector<Json>& from, const std::function<bool(const Json&)>& holds) {
    std::optional<Json> found;
    (void)wait([&] {
      for (const Json& post : from) {
        if (post.value("kind", "") == "action" && holds(post)) found = post;
      }
      return found.has_value();
    });
    return found;
  }
  // Runs `script`, which ends in a promise, and gives the JSON its value settles to.
  Json settled(WebView& web_view, const std::string& script) {
    (void)evaluate(web_view, "window.__settled = undefined; Promise.resolve().then(() => " + script +
                                 ").then((v) => { window.__settled = JSON.stringify(v ?? null); },"
                                 " (e) => { window.__settled = JSON.stringify({ thrown: String(e.message) }); });");
    std::string text;
    (void)wait([&] {
      text = evaluate(web_view, "window.__settled ?? ''");
      return text != "\"\"";
    });
    const Json outer = Json::parse(text, nullptr, false);
    return outer.is_string() ? Json::parse(outer.get<std::string>(), nullptr, false) : Json();
  }
  std::string write_icon(const std::filesystem::path& path) {
    std::vector<std::uint8_t> red(16 * 16 * 4);
    for (std::size_t i = 0; i < red.size(); i += 4) {
      red[i] = 255;
      red[i + 3] = 255;
    }
    auto png = nomvel::image::encode_png_rgba(red, 16, 16);
    EXPECT_TRUE(png);
    std::ofstream(path, std::ios::binary) << png.value_or("");
    return path.filename().string();
  }
};

// The test extension's worker: runs what the host page asks of the action and of tabs, and remembers clicks.
constexpr std::string_view kWorker = R"js(
let clicked = null;
chrome.action.onClicked.addListener((tab) => { clicked = tab.id; });
chrome.runtime.onMessage.addListener((message, sender, reply) => {
  if (!message || !message.test) return;
  (async () => {
    if (message.test === "call") await chrome.action[message.name](...message.args);
    if (message.test === "wide icon") await chrome.action.setIcon({ imageData: new ImageData(129, 1) }).catch(() => {});
    return { clicked };
  })().then(reply, (e) => reply({ thrown: String(e.message) }));
  return true;
});
)js";

bool is_red_icon(const Json& icon) {
  return icon.is_array() && icon.size() == 4096 && icon[0] == 255 && icon[1] == 0 && icon[2] == 0 && icon[3] == 255;
}

TEST_F(WindowsHostScripts, AHostPageReportsTheBoundWindowsActionTheWorkerItsChangesIconsAndClicks) {
  const auto folder = root / "scripts-extension";
  std::filesystem::create_directories(folder);
  const std::string icon = write_icon(folder / "icon.png");
  std::ofstream(folder / "manifest.json") << R"({"manifest_version": 3, "name": "Nomvel Test Scripts",
      "version": "1.0", "background": {"service_worker": "bg.js"},
      "action": {"default_title": "Notes", "default_icon": ")" +
                                                 icon + R"("}})";
  std::ofstream(folder / "bg.js") << kWorker;
  // Without a worker nothing answers the icon snapshot.
  const auto bare = root / "bare-extension";
  std::filesystem::create_directories(bare);
  std::ofstream(bare / "manifest.json") << R"({"manifest_version": 3, "name": "Nomvel Test Bare", "version": "1.0",
      "action": {"default_icon": {"32": ")" + write_icon(bare / "icon.png") +
                                               R"("}}})";
  const auto scripts = nomvel::webext::windows_host_scripts();
  ASSERT_TRUE(nomvel::webext::prepare_windows_copy(folder.string(), std::nullopt, scripts));
  ASSERT_TRUE(nomvel::webext::prepare_windows_copy(bare.string(), std::nullopt, scripts));

  auto tab = view(0);
  ASSERT_TRUE(tab);
  ASSERT_TRUE(navigate_and_wait(*tab, "about:blank"));
  const std::string id = add_extension(*tab, folder.string());
  const std::string bare_id = add_extension(*tab, bare.string());
  ASSERT_EQ(id.size(), 32u);
  ASSERT_EQ(bare_id.size(), 32u);
  const auto window = nomvel::engine::view_window_for_target(*tab, *loop);
  ASSERT_TRUE(window) << window.error();
  const std::string host_page = "chrome-extension://" + id + "/nomvel-windows-host/host.html";

  auto page = view(220);
  ASSERT_TRUE(page);
  record_posts(*page);
  ASSERT_TRUE(navigate_and_wait(*page, host_page));
  ASSERT_TRUE(wait([&] { return count("ready") == 1; }));
  EXPECT_EQ(count("action"), 0u) << "nothing is reported before a window is bound";

  (void)evaluate(*page, "__nomvelRefresh(" + std::to_string(*window) + ")");
  auto first = action_post([](const Json&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["windowId"], *window);
  ASSERT_TRUE((*first)["tabId"].is_number_integer());
  const std::int64_t tab_id = (*first)["tabId"];
  EXPECT_EQ((*first)["title"], "Notes");
  EXPECT_EQ((*first)["badge"], "");
  EXPECT_EQ((*first)["popup"], "");
  EXPECT_EQ((*first)["enabled"], true);
  EXPECT_TRUE(is_red_icon((*first)["icon"])) << "the manifest's icon, drawn at 32 by 32";

  // Changes the worker makes reach the page through the observer it loads first; the texts arrive cut.
  const auto call = [&](std::string_view name, const std::string& args) {
    return settled(
        *page, "chrome.runtime.sendMessage({test: 'call', name: '" + std::string(name) + "', args: [" + args + "]})");
  };
  EXPECT_FALSE(call("setTitle", "{title: 't'.repeat(300)}").contains("thrown"));
  EXPECT_FALSE(call("setBadgeText", "{text: 'b'.repeat(40)}").contains("thrown"));
  EXPECT_FALSE(call("setPopup", "{popup: 'p'.repeat(2100) + '.html'}").contains("thrown"));
  auto cut = action_post([](const Json& post) {
    return post["title"] == std::string(256, 't') && post["badge"] == std::string(32, 'b') &&
           post["popup"].get<std::string>().size() == 2048;
  });
  ASSERT_TRUE(cut) << "title, badge and popup cut to 256, 32 and 2,048";
  EXPECT_TRUE((*cut)["popup"].get<std::string>().starts_with("chrome-extension://" + id + "/ppp"));

  // The icons the worker was given: only a 48 entry or data 129 pixels wide keep nothing; a tab's own path is kept.
  const std::string snapshot =
      "chrome.runtime.sendMessage({__nomvelActionSnapshot: true, tabId: " + std::to_string(tab_id) + "})";
  EXPECT_FALSE(call("setIcon", "{path: {'48': '" + icon + "'}}").contains("thrown"));
  (void)settled(*page, "chrome.runtime.sendMessage({test: 'wide icon'})");
  EXPECT_EQ(settled(*page, snapshot), Json::parse(R"({"icon": null, "perTabIcons": false})"));
  EXPECT_FALSE(
      call("setIcon", "{path: {'32': '" + icon + "'}, tabId: " + std::to_string(tab_id) + "}").contains("thrown"));
  EXPECT_EQ(settled(*page, snapshot), Json::parse(R"({"icon": {"path": ")" + icon + R"("}, "perTabIcons": true})"));

  // A click while the action has a popup, or is disabled, is one the person did not make on this state.
  const std::string click =
      "chrome.runtime.sendMessage({__nomvelActionClick: true, tabId: " + std::to_string(tab_id) + "})";
  EXPECT_EQ(settled(*page, click), Json::parse(R"({"error": "Action changed before click"})"));
  EXPECT_FALSE(call("setPopup", "{popup: ''}").contains("thrown"));
  const std::size_t before = count("action");
  (void)evaluate(*page, "__nomvelClick(" + std::to_string(tab_id) + ")");
  EXPECT_TRUE(wait([&] { return count("action") > before; })) << "a click refreshes the action whatever its outcome";
  EXPECT_TRUE(wait([&] {
    return settled(*page, "chrome.runtime.sendMessage({test: 'state'})") == Json{{"clicked", tab_id}};
  })) << "the extension's own click listener got the tab";
  EXPECT_FALSE(call("disable", "").contains("thrown"));
  EXPECT_EQ(settled(*page, click), Json::parse(R"({"error": "Action changed before click"})"));

  // Without a worker the snapshot fails: the manifest's icon is sent all the same.
  std::vector<Json> bare_posts;
  auto bare_page = view(440);
  ASSERT_TRUE(bare_page);
  record_posts(*bare_page, bare_posts);
  ASSERT_TRUE(navigate_and_wait(*bare_page, "chrome-extension://" + bare_id + "/nomvel-windows-host/host.html"));
  ASSERT_TRUE(wait([&] { return count_in(bare_posts, "ready") == 1; }));
  (void)evaluate(*bare_page, "__nomvelRefresh(" + std::to_string(*window) + ")");
  auto bare_action = action_post(bare_posts, [](const Json&) { return true; });
  ASSERT_TRUE(bare_action);
  EXPECT_EQ((*bare_action)["title"], "Nomvel Test Bare") << "no title: the manifest's name";
  EXPECT_TRUE(is_red_icon((*bare_action)["icon"]));
}

// A scripted extension platform in an ordinary page: the bridge stays the real one.
constexpr std::string_view kScriptedHostPlatform = R"js(
window.__log = { queries: 0, snapshots: 0 };
window.__held = [];
window.__hold = false;
const listeners = [];
chrome.runtime = {
  id: "scripted",
  getURL: (path) => "chrome-extension://scripted" + (path.startsWith("/") ? path : "/" + path),
  getManifest: () => ({ name: "Scripted", action: {} }),
  sendMessage: (message) => {
    if (message && message.__nomvelActionSnapshot) {
      window.__log.snapshots += 1;
      return Promise.reject(new Error("Could not establish connection"));
    }
    return Promise.resolve();
  },
  onMessage: { addListener: (listener) => listeners.push(listener) },
};
chrome.tabs = {
  query: () => {
    window.__log.queries += 1;
    return new Promise((answer) => {
      if (window.__hold) window.__held.push(() => answer([{ id: 7 }]));
      else answer([{ id: 7 }]);
    });
  },
};
chrome.action = {
  getTitle: async () => "T", getBadgeText: async () => "", getPopup: async () => "", isEnabled: async () => true,
};
window.__notice = () => listeners.forEach((listener) => listener({ __nomvelActionChanged: true }, { id: "scripted" }));
window.__release = () => { window.__hold = false; window.__held.splice(0).forEach((go) => go()); };
)js";

TEST_F(WindowsHostScripts, OnAScriptedPlatformNoticesDuringARefreshMakeOneMoreAndFailedSnapshotsAreTriedTwice) {
  auto page = view(0);
  ASSERT_TRUE(page);
  record_posts(*page);
  ASSERT_TRUE(navigate_and_wait(*page, "about:blank"));
  (void)evaluate(*page, std::string(kScriptedHostPlatform));
  (void)evaluate(*page, std::string(nomvel::webext::windows_host_page_script()));
  ASSERT_TRUE(wait([&] { return count("ready") == 1; }));

  const auto log = [&](const char* name) { return evaluate(*page, std::string("String(window.__log.") + name + ")"); };
  (void)evaluate(*page, "window.__hold = true; __nomvelRefresh(5)");
  ASSERT_TRUE(wait([&] { return log("queries") == "\"1\""; }));
  (void)evaluate(*page, "__notice(); __notice()");
  (void)evaluate(*page, "__release()");
  ASSERT_TRUE(wait([&] { return count("action") == 2; }));
  pause(300ms);
  EXPECT_EQ(count("action"), 2u) << "two notices during a refresh make exactly one more";
  EXPECT_EQ(log("queries"), "\"2\"");
  EXPECT_EQ(log("snapshots"), "\"2\"") << "a failed snapshot is asked once more";
  EXPECT_EQ(posts.back()["windowId"], 5);
  EXPECT_EQ(posts.back()["icon"], nullptr);

  (void)evaluate(*page, "__nomvelRefresh(5)");
  ASSERT_TRUE(wait([&] { return count("action") == 3; }));
  EXPECT_EQ(log("snapshots"), "\"2\"") << "after two failures the icon is not read again";
  (void)evaluate(*page, "__notice()");
  ASSERT_TRUE(wait([&] { return count("action") == 4; }));
  EXPECT_EQ(log("snapshots"), "\"3\"") << "until the next change notice";

  (void)evaluate(*page, "chrome.tabs.query = async () => [{ id: 7 }, { id: 8 }]; __nomvelRefresh(6)");
  ASSERT_TRUE(wait([&] { return count("action-error") == 1; }));
  EXPECT_EQ(posts.back(), Json::parse(R"({"kind": "action-error", "windowId": 6,
                                          "error": "Human controller identity unavailable"})"));
}

// The worker side: a native create that answers late or never, and tabs the person opens meanwhile.
constexpr std::string_view kScriptedWorkerPlatform = R"js(
window.__created = [];
window.__listeners = new Set();
window.__native = [];
chrome.runtime = { id: "scripted", getURL: (path) => "chrome-extension://scripted" + path, onMessage: { addListener() {} } };
chrome.tabs = {
  create: (properties, callback) => { window.__native.push(callback); },
  onCreated: {
    addListener: (listener) => window.__listeners.add(listener),
    removeListener: (listener) => window.__listeners.delete(listener),
  },
};
window.__tab = (tab) => window.__listeners.forEach((listener) => listener(tab));
)js";

// The page's timers on a clock the case moves (`__advance(ms)`, which runs what fell due, in time order): the relay's
// give-up is its own timer, which the case reaches at the very millisecond rather than by waiting it out.
constexpr std::string_view kMovedPageClock = R"js(
window.__clock = { now: 0, next: 1, timers: new Map() };
window.setTimeout = (callback, delay, ...rest) => {
  const id = window.__clock.next++;
  window.__clock.timers.set(id, { at: window.__clock.now + Math.max(0, Number(delay) || 0), callback, rest });
  return id;
};
window.clearTimeout = (id) => { window.__clock.timers.delete(id); };
window.__advance = (ms) => {
  const clock = window.__clock;
  const until = clock.now + ms;
  for (;;) {
    let due = null;
    for (const [id, timer] of clock.timers) {
      if (timer.at <= until && (due === null || timer.at < due.timer.at)) due = { id, timer };
    }
    if (due === null) break;
    clock.timers.delete(due.id);
    clock.now = due.timer.at;
    due.timer.callback(...due.timer.rest);
  }
  clock.now = until;
  return clock.timers.size;
};
)js";

TEST_F(WindowsHostScripts, OnAScriptedPlatformTheRelayTakesOnlyTheExtensionsTabAndGivesUpAfterFifteenSeconds) {
  auto page = view(0);
  ASSERT_TRUE(page);
  ASSERT_TRUE(navigate_and_wait(*page, "about:blank"));
  (void)evaluate(*page, std::string(kMovedPageClock));
  (void)evaluate(*page, std::string(kScriptedWorkerPlatform));
  (void)evaluate(*page, std::string(nomvel::webext::windows_relay_script()));
  // One request that is never answered, in both forms, and one whose tab arrives after the person's.
  (void)evaluate(*page, R"js(
    window.__never = "pending";
    chrome.tabs.create({ url: "https://never.test/" }).catch((e) => { window.__never = e.message; });
    chrome.tabs.create({ url: "https://never.test/" }, (tab) => {
      window.__callback = JSON.stringify([tab === undefined, chrome.runtime.lastError.message]);
    });
    chrome.tabs.create({ url: "https://a.test/" }).then((tab) => { window.__taken = tab.id; });
    window.__native[2]();
    __tab({ id: 9, url: "https://b.test/" });
    __tab({ id: 10, pendingUrl: "https://a.test/" });
  )js");
  EXPECT_TRUE(reads(*page, "window.__taken", "10")) << "a tab at another address is never the extension's";
  // The two requests never answered wait, each on its timer, a millisecond short of fifteen seconds; at fifteen both
  // give up, and no timer is left.
  EXPECT_EQ(evaluate(*page, "String(__advance(14999))"), "\"2\"");
  EXPECT_EQ(evaluate(*page, "window.__never"), "\"pending\"");
  EXPECT_EQ(evaluate(*page, "window.__callback ?? 'pending'"), "\"pending\"");
  EXPECT_EQ(evaluate(*page, "String(__advance(1))"), "\"0\"");
  EXPECT_TRUE(wait([&] { return evaluate(*page, "window.__never") == "\"Native tab creation timed out\""; }, 10s));
  EXPECT_EQ(evaluate(*page, "window.__callback"), R"("[true,\"Native tab creation timed out\"]")");
  EXPECT_EQ(evaluate(*page, "String(chrome.runtime.lastError)"), "\"undefined\"")
      << "the error only during the callback";
  EXPECT_EQ(evaluate(*page, "String(window.__listeners.size)"), "\"0\"") << "no listener once nothing is pending";
}

}  // namespace windows_host_scripts_x11_test
