// GTK's message boxes, file choosers and popup menus on the X session, driven from the host's loop, answered by a
// person played with xdotool from another thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/host/gtk_ui.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "real_browser.hpp"
#include "x11_session.hpp"

// Last, and in a unit of its own (GLib's TRUE and FALSE are macros): the case sets GTK's own settings as a desktop
// would.
#include <gtk/gtk.h>
// For the menus' own windows, looked for from the person's side.
#include "top_level_windows.hpp"

// GTK and the libraries under it keep process-wide caches (fonts, types, the session bus) until the process ends;
// the leak check is not about them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libdbus-1.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libharfbuzz.so\nleak:libatk\n";
}

namespace gtk_ui_x11_test {

using top_level_windows::shown_popups;
using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::host;

// Plays the person on a thread of its own: waits for the window a search finds, then types. A search walks the whole
// window tree, and a window that goes while it walks (the previous dialog, a menu closing) makes xdotool exit with
// BadWindow, so the search is tried again until it succeeds, for about a minute.
class Person {
 public:
  Person(const std::string& search, const std::string& actions)
      : thread_([command = "for i in $(seq 12); do timeout 5 xdotool " + search +
                           " >/dev/null 2>&1 && break; sleep 0.5; done; " + actions] {
          status = std::system(command.c_str());
        }) {}
  ~Person() { thread_.join(); }
  static inline int status = -1;

 private:
  std::thread thread_;
};

// A menu about to be asked for, and the person who answers it once it is on the screen. The keys wait for the
// menu's own window: a search for any shown window of this program found the window the menu was asked for over, and
// the keys typed before the menu was up and held the keyboard went past it (the item below the one meant was chosen,
// or none, and the menu stayed up). A menu left up holds the keyboard and the pointer for as long as the process
// lives, so every later case of the process lost what it typed: a menu nobody answered is put away with Escape.
class MenuPerson {
 public:
  explicit MenuPerson(PollLoop& loop) : loop_(loop), dpy_(XOpenDisplay(nullptr)) {
    if (dpy_ != nullptr) before_ = shown_popups(dpy_);
  }
  ~MenuPerson() {
    if (thread_.joinable()) thread_.join();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  MenuPerson(const MenuPerson&) = delete;
  MenuPerson& operator=(const MenuPerson&) = delete;

  // Once the menu asked for since is shown: the keys, typed (`keys` as xdotool's key command takes them).
  void types_once_shown(const std::string& keys) {
    thread_ = std::thread([this, command = "xdotool key --delay 100 " + keys + " 2>/dev/null"] {
      ::Display* own = XOpenDisplay(nullptr);
      if (own == nullptr) return;
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      while (!new_popup_in(own) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
      XCloseDisplay(own);
      status_ = std::system(command.c_str());
    });
  }
  // Whether the menu answered within half a minute. Either way no menu of the case is left up: one still shown
  // is sent Escape, as a person would, until it goes.
  bool answered(const std::function<bool()>& chosen) {
    const bool in_time = loop_.run_until(chosen, loop_.clock().now() + 30s);
    if (thread_.joinable()) thread_.join();
    for (int escape = 0; escape < 5 && dpy_ != nullptr && new_popup_in(dpy_); ++escape) {
      (void)std::system("xdotool key Escape 2>/dev/null");
      (void)loop_.run_until([this] { return !new_popup_in(dpy_); }, loop_.clock().now() + 2s);
    }
    return in_time;
  }
  int status() const { return status_; }

 private:
  bool new_popup_in(::Display* dpy) const {
    return std::ranges::any_of(shown_popups(dpy), [&](::Window w) { return !before_.contains(w); });
  }
  PollLoop& loop_;
  ::Display* dpy_;
  std::set<::Window> before_;
  std::thread thread_;
  int status_ = -1;
};

win32::LRESULT plain_proc(win32::HWND, win32::UINT, win32::WPARAM, win32::LPARAM) { return 0; }

TEST(GtkUiX11, MessageBoxesFileChoosersAndMenusAnswerWhatThePersonDid) {
  if (!x11_session::ready() || std::system("command -v xdotool >/dev/null 2>&1") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "no X session or xdotool";
    GTEST_SKIP() << "no X session or xdotool";
  }
  auto loop = std::move(*PollLoop::create());
  auto display = std::move(*win32::X11Display::open(*loop));
  win32::WindowSystem system(*loop, *display);
  // The file chooser keeps its settings in memory here: the session has no settings service.
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
  auto ui = GtkUi::start(*loop);
  ASSERT_TRUE(ui) << ui.error();

  struct BoxCase {
    const char* title;
    const char* keys;
    DialogAnswer::Kind answer;
  };
  static constexpr BoxCase kBoxes[] = {
      {"Nomvel update", "Return", DialogAnswer::Kind::Ok},
      {"Nomvel quit", "Escape", DialogAnswer::Kind::Cancel},
  };
  for (const BoxCase& c : kBoxes) {
    SCOPED_TRACE(c.title);
    Person person(std::string("search --sync --name '^") + c.title + "$' windowactivate --sync",
                  std::string("xdotool key --delay 50 ") + c.keys);
    const DialogAnswer answer = (*ui)->show_message_blocking(
        MessageDialog{MessageKind::Warning, c.title, "Quit now?", std::pair<std::string, std::string>{"Quit", "Stay"}});
    EXPECT_EQ(answer.kind, c.answer);
  }

  // A file chooser returns the path typed into it.
  ScratchDirectory scratch;
  {
    Person person("search --sync --name '^Export history$' windowactivate --sync",
                  "xdotool key --delay 50 ctrl+a && xdotool type --delay 20 '" + scratch.path() +
                      "/typed.html' && xdotool key --delay 50 Return");
    std::optional<std::optional<std::string>> chosen;
    (*ui)->choose_file(FileDialogRequest{FileDialogRequest::Kind::Save, "Export history",
                                         {FileFilter{"Web page", {"html"}}}, "history.html", scratch.path()},
                       [&chosen](std::optional<std::string> path) { chosen = std::move(path); });
    ASSERT_TRUE(loop->run_until([&] { return chosen.has_value(); }, loop->clock().now() + 30s));
    EXPECT_EQ(*chosen, std::optional<std::string>(scratch.path() + "/typed.html"));
  }

  // A popup menu answers the chosen item, or nothing on Escape.
  ASSERT_NE(system.RegisterClassW(win32::WNDCLASSW{plain_proc, u"NomvelMenuHost"}), 0);
  const win32::HWND host = system.CreateWindowExW(0, u"NomvelMenuHost", u"", win32::WS_VISIBLE, 100, 100, 400, 300,
                                                  win32::kNoWindow);
  display->sync();
  const std::vector<MenuItem> items = {
      {"tab.new", "New Tab", true, std::nullopt, false, {}, std::nullopt},
      {"tab.pin", "Pinned", false, true, false, {}, std::nullopt},
      {"", "", true, std::nullopt, true, {}, std::nullopt},
      {"tab.close", "Close Tab", true, std::nullopt, false, {}, std::nullopt},
  };
  struct MenuCase {
    const char* keys;
    const char* chosen;  // null: nothing
  };
  // Down moves past the disabled item and the separator.
  static constexpr MenuCase kMenus[] = {{"Down Down Return", "tab.close"}, {"Escape", nullptr}};
  for (const MenuCase& c : kMenus) {
    SCOPED_TRACE(c.keys);
    std::optional<std::optional<std::string>> chosen;
    MenuPerson person(*loop);
    ASSERT_TRUE((*ui)->popup_menu(host, 20, 20, items,
                                  [&chosen](std::optional<std::string> id) { chosen = std::move(id); }));
    person.types_once_shown(c.keys);
    ASSERT_TRUE(person.answered([&] { return chosen.has_value(); }));
    EXPECT_EQ(*chosen, c.chosen == nullptr ? std::nullopt : std::optional<std::string>(c.chosen));
  }
  (void)system.DestroyWindow(host);

  // Following the system: where no portal answers, GTK's dark preference decides, and its change is told.
  std::optional<Theme> told;
  (*ui)->watch_system_theme([&told](Theme theme) { told = theme; });
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  told.reset();
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  (*ui)->pump();
  EXPECT_EQ(told, std::optional<Theme>(Theme::Dark));
  EXPECT_EQ((*ui)->system_theme(), Theme::Dark);
}

// The key of each accelerator text the keymap writes has a GTK key value to draw beside its item.
TEST(GtkUiX11, EveryAcceleratorKeyTheKeymapWritesHasItsGtkKey) {
  struct Key {
    const char* text;
    unsigned keyval;
  };
  static constexpr Key kKeys[] = {
      {"[", GDK_KEY_bracketleft}, {"]", GDK_KEY_bracketright}, {"=", GDK_KEY_equal}, {"-", GDK_KEY_minus},
      {".", GDK_KEY_period},      {"T", GDK_KEY_T},             {"1", GDK_KEY_1},     {"F5", GDK_KEY_F5},
      {"Left", GDK_KEY_Left},     {"PageDown", GDK_KEY_Page_Down}, {"PageUp", GDK_KEY_Page_Up},
      {"Enter", GDK_KEY_Return},  {"Backspace", GDK_KEY_BackSpace}, {"Space", GDK_KEY_space},
      {"Delete", GDK_KEY_Delete}, {"NoSuchKey", 0},
  };
  for (const Key& key : kKeys) EXPECT_EQ(accelerator_keyval(key.text), key.keyval) << key.text;
}

// The pop-ups of the host's windows: a window named by its web view's label, its size and scale as the host reads
// them, and a menu shown at a logical point of it whose chosen item comes back; an unknown label shows nothing.
TEST(GtkUiX11, TheHostsWindowMenusPopUpInTheWindowOfTheLabel) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "no xdotool";
    GTEST_SKIP() << "no xdotool";
  }
  x11_tests::RealBrowser browser("window-menus");
  ASSERT_TRUE(browser.ready());
  auto ui = GtkUi::start(browser.loop());
  ASSERT_TRUE(ui) << ui.error();
  Builder builder;
  auto built = builder.build(BuildContext{browser.loop(), &browser.loop(), std::make_shared<RecordingDialogService>(),
                                          "app.nomvel.x11.menus", std::nullopt, {}, {}});
  ASSERT_TRUE(built) << built.error();
  auto app = std::move(std::get<std::unique_ptr<Application>>(*built));
  HostWindows host(*app, browser.windows(), browser.environment(), HostOptions{});
  WindowConfig config;
  config.label = "main";
  config.width = 400;
  config.height = 300;
  auto window = host.create(std::move(config));
  ASSERT_TRUE(window) << window.error();
  browser.display().sync();
  const std::shared_ptr<GtkUi> shared_ui = std::move(*ui);
  const auto menus = host_window_menus([&host]() -> const HostWindows* { return &host; }, shared_ui);

  EXPECT_EQ(menus->inner_size("main"), (*window)->inner_size());
  ASSERT_TRUE(menus->inner_size("main"));
  EXPECT_GT(menus->inner_size("main")->first, 0u);
  EXPECT_EQ(menus->scale_factor("main"), (*window)->scale_factor());
  EXPECT_FALSE(menus->inner_size("browser-2"));
  EXPECT_FALSE(menus->scale_factor("browser-2"));
  EXPECT_FALSE(menus->popup_menu("browser-2", 10, 10, {{"tab.new", "New Tab", true, std::nullopt, false, {}, std::nullopt}},
                                 [](std::optional<std::string>) {}));

  std::vector<MenuItem> items = {
      {"tool.notes", "Notes", true, std::nullopt, false, {}, "Ctrl+Shift+E"},
      {"tool.tasks", "Tasks", true, std::nullopt, false, {}, "Ctrl+Shift+K"},
  };
  std::optional<std::optional<std::string>> chosen;
  {
    MenuPerson person(browser.loop());
    ASSERT_TRUE(
        menus->popup_menu("main", 30, 40, items, [&chosen](std::optional<std::string> id) { chosen = std::move(id); }));
    person.types_once_shown("Down Down Return");
    ASSERT_TRUE(person.answered([&] { return chosen.has_value(); }));
  }
  EXPECT_EQ(*chosen, std::optional<std::string>("tool.tasks"));

  // Where the pointer is, for a menu asked for without a point: in logical pixels of the client area while the
  // pointer is over it, none once it is outside (or for an unknown label).
  GdkScreen* screen = gdk_display_get_default_screen(gdk_display_get_default());
  const double dpi = gdk_screen_get_resolution(screen) > 0 ? gdk_screen_get_resolution(screen) : 96.0;
  const double scale = dpi / 96.0;
  struct Point {
    int x;
    int y;
    bool inside;
  };
  const auto xid = std::to_string(static_cast<std::uint64_t>((*window)->handle()));
  for (const Point point : {Point{50, 60, true}, Point{0, 0, true}, Point{420, 10, false}, Point{30, 320, false}}) {
    SCOPED_TRACE(std::to_string(point.x) + "," + std::to_string(point.y));
    ASSERT_EQ(std::system(("xdotool mousemove --window " + xid + " " + std::to_string(point.x) + " " +
                           std::to_string(point.y) + " >/dev/null 2>&1")
                              .c_str()),
              0);
    const auto at = menus->pointer_position("main");
    ASSERT_EQ(at.has_value(), point.inside);
    if (!at) continue;
    EXPECT_NEAR(at->first, point.x / scale, 1.0);
    EXPECT_NEAR(at->second, point.y / scale, 1.0);
  }
  EXPECT_FALSE(menus->pointer_position("browser-2"));

  // The editing entries go to the runner that acts on the view with the keyboard focus, and report nothing.
  std::vector<std::string> edited;
  const auto editing_menus = host_window_menus([&host]() -> const HostWindows* { return &host; }, shared_ui,
                                               [&edited](std::string_view command) {
                                                 edited.emplace_back(command);
                                                 return true;
                                               });
  MenuItem copy{"", "Copy", true, std::nullopt, false, {}, std::nullopt};
  copy.predefined = "copy";
  MenuItem select_all{"", "Select All", true, std::nullopt, false, {}, std::nullopt};
  select_all.predefined = "selectAll";
  chosen.reset();
  {
    MenuPerson editing(browser.loop());
    ASSERT_TRUE(editing_menus->popup_menu("main", 30, 40, {items[0], copy, select_all},
                                          [&chosen](std::optional<std::string> id) { chosen = std::move(id); }));
    editing.types_once_shown("Down Down Down Return");
    ASSERT_TRUE(editing.answered([&] { return chosen.has_value(); }));
  }
  EXPECT_EQ(*chosen, std::nullopt);
  EXPECT_EQ(edited, std::vector<std::string>{"selectAll"});

  // A predefined entry is the host's own: Minimize iconifies the window that showed the menu and reports nothing.
  ASSERT_EQ((*window)->minimized(), std::optional<bool>(false));
  MenuItem minimize{"", "Minimize", true, std::nullopt, false, {}, std::nullopt};
  minimize.predefined = "minimize";
  chosen.reset();
  {
    MenuPerson minimizing(browser.loop());
    ASSERT_TRUE(menus->popup_menu("main", 30, 40, {items[0], minimize},
                                  [&chosen](std::optional<std::string> id) { chosen = std::move(id); }));
    minimizing.types_once_shown("Down Down Return");
    ASSERT_TRUE(minimizing.answered([&] { return chosen.has_value(); }));
  }
  EXPECT_EQ(*chosen, std::nullopt);
  EXPECT_TRUE(browser.loop().run_until([&] { return (*window)->minimized() == std::optional<bool>(true); },
                                       browser.loop().clock().now() + 30s));

  // The sidebar's window entries on an undecorated window: Maximize is the window manager's maximised state both
  // ways, toggled; Close is the close request the window manager's own would be (held back here, so the window
  // stays). The entry above them carries a 32 x 32 picture, drawn by GTK from the RGBA pixels.
  ASSERT_EQ((*window)->unminimize(), win32::ERROR_SUCCESS);
  ASSERT_EQ((*window)->set_decorations(false), win32::ERROR_SUCCESS);
  ASSERT_TRUE(browser.loop().run_until([&] { return (*window)->minimized() == std::optional<bool>(false); },
                                       browser.loop().clock().now() + 30s));
  int close_requests = 0;
  host.on_window_event([&close_requests](const WindowEvent& event) {
    if (event.kind != WindowEventKind::CloseRequested) return;
    ++close_requests;
    event.prevent_close = true;
  });
  MenuItem pictured{"extension.action=ext", "Pictured", true, std::nullopt, false, {}, std::nullopt};
  pictured.icon.assign(kMenuIconBytes, 0x80);
  const auto window_entry = [](const char* predefined) {
    MenuItem entry{"", std::string(predefined_window_entry_text(predefined)), true, std::nullopt, false, {},
                   std::nullopt};
    entry.predefined = predefined;
    return entry;
  };
  const auto pick_second = [&](const char* predefined) {
    chosen.reset();
    MenuPerson picking(browser.loop());
    EXPECT_TRUE(menus->popup_menu("main", 30, 40, {pictured, window_entry(predefined)},
                                  [&chosen](std::optional<std::string> id) { chosen = std::move(id); }));
    picking.types_once_shown("Down Down Return");
    EXPECT_TRUE(picking.answered([&] { return chosen.has_value(); }));
    EXPECT_EQ(chosen, std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
  };
  ASSERT_EQ((*window)->maximized(), std::optional<bool>(false));
  pick_second("maximize");
  EXPECT_TRUE(browser.loop().run_until([&] { return (*window)->maximized() == std::optional<bool>(true); },
                                       browser.loop().clock().now() + 30s));
  pick_second("maximize");
  EXPECT_TRUE(browser.loop().run_until([&] { return (*window)->maximized() == std::optional<bool>(false); },
                                       browser.loop().clock().now() + 30s));
  pick_second("close");
  EXPECT_TRUE(browser.loop().run_until([&] { return close_requests == 1; }, browser.loop().clock().now() + 30s));
  EXPECT_EQ(host.window("main"), *window);
  (*window)->close();
}

}  // namespace gtk_ui_x11_test
