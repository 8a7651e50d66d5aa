// The layer's own context menu, its saving and copying commands, the page's audio contexts muted, and the draggable
// regions of a frameless window, on Debian's browser under the window manager (one view walks through them: each case
// costs a browser).

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace page_menus_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
using Json = nlohmann::json;

// The program's popup, answered by the test: what was shown, where, and the choice.
struct ScriptedPresenter final : ContextMenuPresenter {
  bool show_context_menu(HWND in, POINT at, std::vector<PresentedMenuItem> shown, Chosen answer) override {
    window = in;
    point = at;
    items = std::move(shown);
    chosen = std::move(answer);
    ++menus;
    return true;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> listed;
    for (const auto& item : items) listed.push_back(item.kind == ContextMenuItemKind::SEPARATOR ? "-" : item.name);
    return listed;
  }
  // Chooses the item of that name; false when the menu has none.
  bool choose(std::string_view name) {
    for (const auto& item : items) {
      if (item.name != name || !chosen) continue;
      std::exchange(chosen, nullptr)(item.command_id);
      return true;
    }
    return false;
  }
  HWND window{};
  POINT point{};
  std::vector<PresentedMenuItem> items;
  Chosen chosen;
  int menus = 0;
};

struct ScriptedSaveDialog final : SaveDialog {
  void ask_save_path(std::string suggested_path, Answered answer) override {
    suggested.push_back(std::move(suggested_path));
    answered = std::move(answer);
  }
  std::vector<std::string> suggested;
  Answered answered;
};

struct ScriptedOpenDialog final : OpenDialog {
  void ask_open_paths(Kind kind, Answered answer) override {
    kinds.push_back(kind);
    answered = std::move(answer);
  }
  std::vector<Kind> kinds;
  Answered answered;
};

// A 1 × 1 PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00"
    "\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x00\x05\x00\x01\xff\x89\x99"
    "\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

// A frameless window's page: a bar that drags the window (with a button in it that does not), a link, an image, a
// field and an editable area that record what they are given, an area whose menu the page keeps, and presses
// counted.
constexpr std::string_view kPage = R"HTML(<!doctype html><html><body style="margin:0">
<div id="bar" style="app-region:drag;position:fixed;left:0;top:0;width:800px;height:40px;background:#ccc">
  <button style="app-region:no-drag;position:absolute;left:600px;top:5px;width:100px;height:30px">x</button></div>
<a href="/files/report.txt" style="display:block;position:fixed;left:0;top:100px;width:300px;height:60px">link</a>
<img src="/dot.png" style="position:fixed;left:0;top:200px;width:100px;height:100px">
<textarea id="ta" style="position:fixed;left:400px;top:100px"></textarea>
<div id="ed" contenteditable style="position:fixed;left:400px;top:200px;width:100px;height:40px"></div>
<div oncontextmenu="event.preventDefault()" style="position:fixed;left:400px;top:300px;width:200px;height:60px">
  the page's own menu</div>
<script>
window.presses = 0;
addEventListener('mousedown', () => ++presses);
window.pasted = '';
document.getElementById('ed').addEventListener('paste', (e) => {
  pasted = [...e.clipboardData.items].map((item) => item.type).join();
});
</script></body></html>)HTML";

::Display* xlib(w32::X11Display& display) { return static_cast<::Display*>(display.native()); }

struct PageMenus : RealView {
  PageMenus() {
    menu_presenter = presenter;
    save_dialog = dialog;
  }
  std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
  std::shared_ptr<ScriptedSaveDialog> dialog = std::make_shared<ScriptedSaveDialog>();
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(PageMenus, TheLayersMenuSavesCopiesAndInspectsWebAudioIsMutedAndADragRegionMovesTheWindow) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/page", std::string(kPage));
  server.page("/files/report.txt", "the report's bytes");
  server.page("/dot.png", kPng);
  const w32::HWND top = host(40, 40, 800, 600);
  const w32::HWND box = container(top, 0, 0, 800, 600);
  auto controller = create_view(box);
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  Settings9& frameless = **(*view->get_Settings())->as_Settings9();
  ASSERT_EQ(frameless.put_IsNonClientRegionSupportEnabled(true), S_OK);
  ASSERT_TRUE(navigate_and_wait(*view, server.url("/page")));
  ::Display* dpy = xlib(*display);
  const unsigned long adopted = static_cast<unsigned long>(system->query_tree(box).front());
  const auto origin = [&] {
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(dpy, adopted, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    return std::pair(x, y);
  };
  const auto press = [&](int x, int y, int button) {
    const auto [left, upper] = origin();
    XTestFakeMotionEvent(dpy, -1, left + x, upper + y, CurrentTime);
    XTestFakeButtonEvent(dpy, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(dpy, static_cast<unsigned>(button), False, CurrentTime);
    XFlush(dpy);
  };
  pause(500ms);

  // Drag regions: a press in the bar moves the window with the pointer and the page never sees it; presses on the
  // bar's button and below the bar reach the page.
  const auto [start_x, start_y] = origin();
  XTestFakeMotionEvent(dpy, -1, start_x + 100, start_y + 20, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XFlush(dpy);
  pause(400ms);
  for (int step = 1; step <= 4; ++step) {
    XTestFakeMotionEvent(dpy, -1, start_x + 100 + 25 * step, start_y + 20 + 15 * step, CurrentTime);
    XFlush(dpy);
    pause(100ms);
  }
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  ASSERT_TRUE(wait([&] { return origin() == std::pair(start_x + 100, start_y + 60); }, 5s))
      << origin().first - start_x << "," << origin().second - start_y;
  EXPECT_EQ(evaluate(*view, "presses"), "0");
  press(650, 20, 1);
  press(500, 400, 1);
  EXPECT_TRUE(reads(*view, "presses", "2"));
  EXPECT_EQ(origin(), std::pair(start_x + 100, start_y + 60));

  // A right-click whose menu the page keeps for itself shows none of the layer's, nor one while default menus are
  // off.
  press(450, 320, 3);
  pause(700ms);
  EXPECT_EQ(presenter->menus, 0);
  ASSERT_EQ((*view->get_Settings())->put_AreDefaultContextMenusEnabled(false), S_OK);
  press(50, 130, 3);
  pause(700ms);
  EXPECT_EQ(presenter->menus, 0);
  ASSERT_EQ((*view->get_Settings())->put_AreDefaultContextMenusEnabled(true), S_OK);
  // The layer's menu, with no handler: shown by the program's popup in the container at the pointer, its choice run.
  press(50, 130, 3);
  ASSERT_TRUE(wait([&] { return presenter->menus == 1; }));
  EXPECT_EQ(presenter->window, box);
  EXPECT_EQ(std::pair(presenter->point.x, presenter->point.y), std::pair(50, 130));
  EXPECT_EQ(presenter->names(), (std::vector<std::string>{"openLinkInNewTab", "openLinkInNewWindow", "saveLinkAs",
                                                          "copyLinkLocation", "-", "inspectElement"}));
  ASSERT_TRUE(presenter->choose("copyLinkLocation"));
  pause(300ms);
  ASSERT_EQ(evaluate(*view, "document.getElementById('ta').focus(), 0"), "0");
  call(*view, "Input.dispatchKeyEvent", R"({"type":"rawKeyDown","commands":["paste"]})");
  EXPECT_TRUE(reads(*view, "document.getElementById('ta').value", Json(server.url("/files/report.txt")).dump()));

  // A handler that cuts the menu down without handling it: the layer shows what is left. Saving asks the program's
  // dialog, offering the address's file name, and writes what the page's address serves.
  WebView_11& menus = **view->as_WebView_11();
  std::string keep = "saveLinkAs";
  bool defer = true;
  std::shared_ptr<Deferral> deferral;
  ASSERT_TRUE(menus.add_ContextMenuRequested([&](WebView&, ContextMenuRequestedEventArgs& args) {
    auto items = *args.get_MenuItems();
    for (std::uint32_t i = *items->get_Count(); i-- > 0;) {
      if (*(*items->GetValueAtIndex(i))->get_Name() != keep) (void)items->RemoveValueAtIndex(i);
    }
    if (defer) deferral = *args.GetDeferral();
    return S_OK;
  }));
  // Held, the menu waits for the deferral.
  press(50, 130, 3);
  ASSERT_TRUE(wait([&] { return deferral != nullptr; }));
  pause(1s);
  EXPECT_EQ(presenter->menus, 1);
  defer = false;
  ASSERT_EQ(std::exchange(deferral, nullptr)->Complete(), S_OK);
  ASSERT_TRUE(wait([&] { return presenter->menus == 2; }));
  EXPECT_EQ(presenter->names(), std::vector<std::string>{"saveLinkAs"});
  ASSERT_TRUE(presenter->choose("saveLinkAs"));
  ASSERT_TRUE(wait([&] { return dialog->answered != nullptr; }));
  ASSERT_EQ(dialog->suggested.size(), 1u);
  EXPECT_TRUE(dialog->suggested[0].ends_with("/report.txt")) << dialog->suggested[0];
  fs::create_directories(root / "saved");
  std::exchange(dialog->answered, nullptr)((root / "saved" / "link.txt").string());
  EXPECT_TRUE(wait([&] { return file_text(root / "saved" / "link.txt") == "the report's bytes"; }));

  // The image: saved as it is served, and copied to the clipboard as PNG (the page's paste gets an image).
  keep = "saveImageAs";
  press(50, 250, 3);
  ASSERT_TRUE(wait([&] { return presenter->menus == 3; }));
  ASSERT_TRUE(presenter->choose("saveImageAs"));
  ASSERT_TRUE(wait([&] { return dialog->answered != nullptr; }));
  EXPECT_TRUE(dialog->suggested.back().ends_with("/dot.png")) << dialog->suggested.back();
  std::exchange(dialog->answered, nullptr)((root / "saved" / "dot.png").string());
  EXPECT_TRUE(wait([&] { return file_text(root / "saved" / "dot.png") == kPng; }));
  keep = "copyImage";
  press(50, 250, 3);
  ASSERT_TRUE(wait([&] { return presenter->menus == 4; }));
  ASSERT_TRUE(presenter->choose("copyImage"));
  pause(700ms);
  ASSERT_EQ(evaluate(*view, "document.getElementById('ed').focus(), 0"), "0");
  call(*view, "Input.dispatchKeyEvent", R"({"type":"rawKeyDown","commands":["paste"]})");
  EXPECT_TRUE(reads(*view, "pasted", "\"image/png\""));

  // Inspect: offered only while DevTools are on; chosen, the page's DevTools open.
  keep = "inspectElement";
  ASSERT_EQ((*view->get_Settings())->put_AreDevToolsEnabled(false), S_OK);
  press(50, 250, 3);
  pause(700ms);
  EXPECT_EQ(presenter->menus, 4);  // nothing left to show
  ASSERT_EQ((*view->get_Settings())->put_AreDevToolsEnabled(true), S_OK);
  press(50, 250, 3);
  ASSERT_TRUE(wait([&] { return presenter->menus == 5; }));
  ASSERT_TRUE(presenter->choose("inspectElement"));
  EXPECT_TRUE(wait([&] { return call(*view, "Target.getTargets", "{}").find("devtools://") != std::string::npos; }));

  // Web Audio: a context's sound goes through the layer's gain, 0 while muted and 1 again after; the page still
  // connects to its own destination.
  EXPECT_EQ(evaluate(*view, "window.ctx = new AudioContext(); const o = ctx.createOscillator(); "
                            "window.same = o.connect(ctx.destination) === ctx.destination; o.start(); same"),
            "true");
  const auto gains = [&] {
    const Json prototype = Json::parse(call(*view, "Runtime.evaluate", R"({"expression":"GainNode.prototype"})"),
                                       nullptr, false);
    if (!prototype.is_object()) return std::string("no prototype");
    const Json found = Json::parse(
        call(*view, "Runtime.queryObjects",
             Json{{"prototypeObjectId", prototype["result"].value("objectId", "")}}.dump()),
        nullptr, false);
    if (!found.is_object()) return std::string("no objects");
    const Json levels = Json::parse(
        call(*view, "Runtime.callFunctionOn",
             Json{{"objectId", found["objects"].value("objectId", "")},
                  {"functionDeclaration", "function() { return this.map((g) => g.gain.value).join(); }"},
                  {"returnByValue", true}}
                 .dump()),
        nullptr, false);
    return levels.is_object() ? levels["result"].value("value", std::string("none")) : std::string("none");
  };
  EXPECT_EQ(gains(), "1");
  WebView_8& sound = **view->as_WebView_8();
  ASSERT_EQ(sound.put_IsMuted(true), S_OK);
  EXPECT_TRUE(wait([&] { return gains() == "0"; }, 5s)) << gains();
  ASSERT_EQ(sound.put_IsMuted(false), S_OK);
  EXPECT_TRUE(wait([&] { return gains() == "1"; }, 5s)) << gains();
}

// A page's file input asks the program's chooser, which runs in the person's home, never the browser's own, which runs
// in the browser's: the input takes what the person chose, as many or as few as the input allows, and keeps what it
// held when the person cancelled.
struct PageFiles : RealView {
  PageFiles() { open_dialog = dialog; }
  std::shared_ptr<ScriptedOpenDialog> dialog = std::make_shared<ScriptedOpenDialog>();
};

TEST_F(PageFiles, AFileInputTakesWhatTheProgramsChooserAnswers) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/form",
              "<title>form</title><style>input{display:block;width:300px;height:40px}</style>"
              "<input type=file id=one><input type=file id=many multiple>"
              "<script>window.changes = 0; for (const input of document.querySelectorAll('input')) "
              "input.addEventListener('change', () => ++changes);</script>");
  const fs::path chosen = root / "chosen report.txt";
  fs::create_directories(root);
  std::ofstream(chosen) << "the person's own file";
  const w32::HWND top = host(40, 40, 500, 400);
  auto controller = create_view(container(top, 0, 0, 500, 400));
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_TRUE(navigate_and_wait(*view, server.url("/form")));
  // The person's click: a chooser opens only for one.
  const auto click = [&](const char* id) {
    const std::string at = call(
        *view, "Runtime.evaluate",
        std::string(R"({"expression":"(() => { const r = document.getElementById(')") + id +
            R"js(').getBoundingClientRect(); return [r.left + 20, r.top + r.height / 2]; })()","returnByValue":true})js");
    const auto point = nlohmann::json::parse(at, nullptr, false)
                           .value("result", nlohmann::json::object())
                           .value("value", nlohmann::json::array());
    ASSERT_EQ(point.size(), 2u) << at;
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      (void)call(*view, "Input.dispatchMouseEvent",
                 nlohmann::json{{"type", type}, {"x", point[0]}, {"y", point[1]}, {"button", "left"}, {"clickCount", 1}}
                     .dump());
    }
  };
  struct Choice {
    const char* input;
    OpenDialog::Kind kind;
    std::vector<std::string> answer;
    const char* names;  // what the input holds after
    int changes;        // the change events seen so far
  };
  const std::vector<Choice> choices = {
      {"one", OpenDialog::Kind::File, {chosen.string()}, "chosen report.txt", 1},
      {"one", OpenDialog::Kind::File, {}, "chosen report.txt", 1},  // cancelled: kept
      {"many", OpenDialog::Kind::Files, {chosen.string()}, "chosen report.txt", 2},
  };
  for (const auto& c : choices) {
    SCOPED_TRACE(std::string(c.input) + (c.answer.empty() ? " cancelled" : " chosen"));
    dialog->answered = nullptr;
    const std::size_t asked = dialog->kinds.size();
    click(c.input);
    ASSERT_TRUE(wait([&] { return dialog->kinds.size() == asked + 1 && dialog->answered != nullptr; }, 10s));
    EXPECT_EQ(dialog->kinds.back(), c.kind);
    dialog->answered(c.answer);
    EXPECT_TRUE(reads(
        *view, std::string("[...document.getElementById('") + c.input + "').files].map((file) => file.name).join()",
        nlohmann::json(c.names).dump()));
    EXPECT_TRUE(reads(*view, "changes", std::to_string(c.changes)));
  }
  // The file's own bytes reach the page.
  EXPECT_TRUE(reads(
      *view, "window.read ?? (document.getElementById('one').files[0].text().then((text) => window.read = text), '')",
      "\"the person's own file\""));
}

}  // namespace page_menus_x11_test
