// The caption bar on the in-memory display and the manual clock: its layout, the pinned band, the slide, the names
// of its buttons, reveal and hide from the pointer, the resize edges, the keys and commands, and how it fails.

#include "nomvel/platform/win32/caption_bar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace caption_bar_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::win32;
using nomvel::platform::ManualClock;
using nomvel::platform::ManualLoop;

// The browser window's class: it keeps itself open when asked to close (as a window whose unsaved-changes prompt was
// cancelled does); destroying it is the test's.
LRESULT browser_proc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// What the bar told the world, and how the world answers it.
struct World {
  // Kept in the order sent, so a test can compare the newest entry or count how often one script
  // was sent.
  std::vector<std::string> scripts;
  // The heights passed to report_band. A pinned bar reports 32, and a later 0 gives the space
  // back.
  std::vector<double> bands;
  // The stage inset in CSS px, with the flag that says whether it is still in motion.
  std::vector<std::pair<double, bool>> insets;
  std::vector<std::string> lines;
  std::vector<WPARAM> commands;
  std::vector<bool> decorations;
  struct Menu {
    std::vector<CaptionBarHost::MenuItem> items;
    WPARAM default_item;
    POINT at;
  };
  std::vector<Menu> menus;
  // The menu's answer, set by a test beforehand. An empty optional means that nothing was chosen.
  std::optional<WPARAM> menu_choice;
  std::map<WPARAM, std::u16string> texts;
  bool maximized = false;
  bool minimizable = true;
  bool maximizable = true;
  bool resizable = true;
  // The answer to report_band; false is a refusal, which the bar logs.
  bool admit = true;
  bool hooks = true;
  bool bridge = true;
  int forgotten = 0;
  // Searches from the newest script backwards, so other scripts sent after the caption event don't
  // hide it. The result is an empty string when no caption event was sent.
  std::string last_caption() const {
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
      if (it->find("nomvel:caption") != std::string::npos) return *it;
    }
    return {};
  }
};

// The bar owns its Host through a unique_ptr, but the Host merely refers to the World. The World
// must therefore outlive the bar, down to the forget_stage call at the window's end.
struct Host final : CaptionBarHost {
  explicit Host(World& world) : w(world) {}
  void evaluate_script(std::string script) override { w.scripts.push_back(std::move(script)); }
  bool report_band(double band) override {
    w.bands.push_back(band);
    return w.admit;
  }
  void set_stage_inset(double inset, bool animating) override { w.insets.emplace_back(inset, animating); }
  void forget_stage() override { ++w.forgotten; }
  void log(std::string_view line) override { w.lines.emplace_back(line); }
  bool maximized() override { return w.maximized; }
  bool minimizable() override { return w.minimizable; }
  bool maximizable() override { return w.maximizable; }
  bool resizable() override { return w.resizable; }
  void window_command(WPARAM command, POINT) override { w.commands.push_back(command); }
  // A missing entry gives nullopt and an entry may also be an empty text. These are two different
  // inputs, and for both the bar is expected to use its default name.
  std::optional<std::u16string> menu_text(WPARAM command) override {
    const auto found = w.texts.find(command);
    if (found == w.texts.end()) return std::nullopt;
    return found->second;
  }
  // Answers at once instead of waiting for a user, so the menu is already closed when the call
  // that opened it returns. The items are copied because the list belongs to the caller.
  std::optional<WPARAM> track_menu(const std::vector<MenuItem>& items, WPARAM default_item, POINT at) override {
    w.menus.push_back({items, default_item, at});
    return w.menu_choice;
  }
  bool install_menu_hooks() override { return w.hooks; }
  bool schedule_keyboard_bridge() override { return w.bridge; }
  void set_decorations(bool decorated) override { w.decorations.push_back(decorated); }
  World& w;
};

// Builds the exact text the bar sends, since the tests compare whole strings. The height is fixed
// at 32 CSS px; the duration is 220 for an animated change and 0 for an immediate one.
std::string caption_event(bool shown, bool reserved, int duration) {
  return std::string("window.dispatchEvent(new CustomEvent('nomvel:caption',{detail:{shown:") +
         (shown ? "true" : "false") + ",reserved:" + (reserved ? "true" : "false") +
         ",height:32,duration:" + std::to_string(duration) + "}}))";
}

// Packs a point as mouse messages carry it, with y in the high 16 bits and x in the low 16. For
// example, at(300, 4) gives 0x0004012C. The masks keep a negative x from spilling into y.
LPARAM at(std::int32_t x, std::int32_t y) {
  return static_cast<LPARAM>((static_cast<std::uint32_t>(y & 0xFFFF) << 16) | static_cast<std::uint32_t>(x & 0xFFFF));
}

// The browser window sits at (100, 50), 800 × 600, in front; the page inside it holds the focus.
struct CaptionBarTest : ::testing::Test {
  // The order of these members matters: the loop takes the clock, the display takes the loop, and
  // the window system takes both. They are destroyed in the reverse order, so nothing outlives
  // what it refers to.
  ManualClock clock;
  ManualLoop loop{clock};
  FakeDisplay display{loop};
  WindowSystem ws{loop, display};
  PointerWatch watch{ws};
  CaptionBars bars;
  World world;
  HWND browser = kNoWindow;
  HWND page = kNoWindow;
  // Not owned here. The bar is freed when its window is destroyed, so this pointer must not be
  // used after that.
  CaptionBar* bar = nullptr;
  // Neither coordinate is zero and the two differ, so a mix-up of client and screen coordinates,
  // or of x and y, shows in the results.
  static constexpr POINT kOrigin{100, 50};

  void SetUp() override {
    ASSERT_NE(ws.RegisterClassW(WNDCLASSW{browser_proc, u"Browser"}), 0);
    browser = ws.CreateWindowExW(0, u"Browser", u"", WS_VISIBLE, kOrigin.x, kOrigin.y, 800, 600, kNoWindow);
    ASSERT_NE(browser, kNoWindow);
    page = ws.CreateWindowExW(0, u"Browser", u"", WS_CHILD | WS_VISIBLE, 0, 0, 800, 600, browser);
    // The window has to be in front for the pointer watch's top strip to count. One reveal test
    // activates another window to switch that strip off.
    ASSERT_EQ(display.activate(browser), ERROR_SUCCESS);
    // The page is the window that must get the focus back when the caption buttons give it up, so
    // it has to hold the focus before any bar is made.
    ws.SetFocus(page);
    loop.run_until_idle();
  }
  void TearDown() override {
    // The window goes while all members are still alive, because its end frees the bar and the
    // bar's Host still writes to world. Some tests destroy the window themselves, hence the check.
    if (ws.IsWindow(browser) != FALSE) ws.DestroyWindow(browser);
    loop.run_until_idle();
  }
  // The motion thread is left out unless a case asks for it: the 10 ms timer then steps on the manual clock.
  CaptionBar* make(bool pinned = false, bool thread = false) {
    CaptionBarOptions options;
    options.pinned = pinned;
    // Returning false reports that no thread was started, which makes the bar fall back to its
    // timer. With a real thread the steps would depend on real time and exact opacities could not
    // be checked.
    if (!thread) options.start_thread = [](std::function<void()>, std::thread&) { return false; };
    // The result may be null when a caption window is refused. It is stored and returned as it is,
    // so tests that expect success have to check it before using bar.
    bar = CaptionBar::create(ws, &watch, bars, browser, std::make_unique<Host>(world), std::move(options));
    // Handles the messages posted while the bar was built, without moving the clock, so delays
    // measured afterwards start from a known instant.
    loop.run_until_idle();
    return bar;
  }
  void advance(std::chrono::milliseconds by) { loop.advance(by); }
  // The pointer to a place in the browser window's client area.
  void point(std::int32_t x, std::int32_t y) {
    // The display takes screen coordinates, so client (300, 4) becomes (400, 54).
    display.move_pointer(POINT{kOrigin.x + x, kOrigin.y + y});
    loop.run_until_idle();
  }
  // Moves the pointer first and empties the queue between press and release, so the bar handles
  // hover, press and release as separate events in that order.
  void press(std::int32_t x, std::int32_t y) {
    point(x, y);
    display.press_pointer(1, true);
    loop.run_until_idle();
    display.press_pointer(1, false);
    loop.run_until_idle();
  }
  // A client x inside button i of the group at 96 DPI (the group spans 662..800).
  static std::int32_t button_x(int i) { return 800 - 138 + 3 + i * 44 + 20; }
};

// ---- Metrics and layout --------------------------------------------------------------------------------------------

TEST_F(CaptionBarTest, ButtonsSlideDownFromAboveAsTheOpacityGrows) {
  make();
  bar->set_caption_band(100);
  // Hidden: the buttons sit wholly above the window, y = 0 − 32 + 3.
  RECT rect{};
  ASSERT_TRUE(ws.GetWindowRect(bar->button(0), &rect));
  // The top is at 50 − 32 + 3 = 21 and the button is 26 high, so it ends at 47, just above the
  // window's top edge at 50.
  EXPECT_EQ(rect.top, kOrigin.y - 32 + 3);
  EXPECT_EQ(rect.height(), 26);
  EXPECT_EQ(rect.width(), 44);
  // The second argument asks for animation. With false the opacity is full when the call returns,
  // and the positions below can be checked without moving the clock.
  bar->show_caption(true, false);
  ASSERT_TRUE(ws.GetWindowRect(bar->button(2), &rect));
  // In numbers this is (853, 53) to (897, 79). The right edge lies 3 px inside the window's right
  // edge at 900.
  EXPECT_EQ(rect,
            (RECT{kOrigin.x + 800 - 138 + 3 + 88, kOrigin.y + 3, kOrigin.x + 800 - 138 + 3 + 132, kOrigin.y + 29}));
  ASSERT_TRUE(ws.GetWindowRect(bar->input(), &rect));
  // The input window covers the whole width of the top 32 px, not just the button group.
  EXPECT_EQ(rect, (RECT{kOrigin.x, kOrigin.y, kOrigin.x + 800, kOrigin.y + 32}));
  EXPECT_TRUE(ws.IsWindowVisible(bar->surface()));
  // The drawn surface is as wide as the group: three buttons of 44 px and two margins of 3 px make
  // 138.
  EXPECT_EQ(display.node(bar->surface())->pixels_size, (POINT{138, 32}));
}

// ---- Pinned --------------------------------------------------------------------------------------------------------

TEST_F(CaptionBarTest, PinnedControlsShowAtOnceReserveTheBandAndFullscreenGivesItBack) {
  ASSERT_NE(make(/*pinned=*/true), nullptr);
  bar->set_caption_band(100);
  EXPECT_EQ(bar->opacity(), 255) << "shown at full opacity from the first layout";
  EXPECT_TRUE(ws.IsWindowVisible(bar->surface()));
  // Building the bar and setting the band both lay it out, yet the height is reported once: an
  // unchanged value is not sent again.
  EXPECT_EQ(world.bands, (std::vector<double>{32.0}));
  // A pinned bar gets its room through the reserved band, so the stage is not pushed down as well.
  EXPECT_EQ(world.insets.back(), (std::pair<double, bool>{0, false}));
  EXPECT_EQ(world.last_caption(), caption_event(true, true, 0));

  bar->show_caption(false, true);
  EXPECT_TRUE(bar->shown()) << "a hide request is ignored while pinned";

  // The same first argument is used to set the suppression and to lift it. Unlike a hide request,
  // suppression takes effect even on a pinned bar.
  bar->set_caption_suppression(2, true);
  EXPECT_EQ(world.bands.back(), 0.0);
  EXPECT_EQ(world.last_caption(), caption_event(false, false, 0));
  EXPECT_FALSE(ws.IsWindowVisible(bar->surface()));
  EXPECT_FALSE(ws.IsWindowVisible(bar->input()));
  bar->set_caption_suppression(2, false);
  EXPECT_EQ(world.bands.back(), 32.0);
  EXPECT_EQ(bar->opacity(), 255);

  // The replay sends both again, with duration 0, though nothing changed.
  const std::size_t bands = world.bands.size();
  const std::size_t scripts = world.scripts.size();
  bar->caption_replay();
  EXPECT_EQ(world.bands.size(), bands + 1);
  ASSERT_EQ(world.scripts.size(), scripts + 1);
  EXPECT_EQ(world.scripts.back(), caption_event(true, true, 0));
}

TEST_F(CaptionBarTest, ApplyingThePinnedPreferenceChangesEveryOpenWindowAndLaterOnes) {
  make();
  CaptionBar* first = bar;
  const HWND second_window = ws.CreateWindowExW(0, u"Browser", u"", WS_VISIBLE, 0, 0, 400, 300, kNoWindow);
  // Declared before the bar whose Host refers to it, and it must stay alive until that bar's
  // window is destroyed at the end of the test.
  World second_world;
  CaptionBar* second = CaptionBar::create(ws, nullptr, bars, second_window, std::make_unique<Host>(second_world), {});
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(bars.size(), 2u);

  bars.apply_window_controls_pinned(true);
  EXPECT_TRUE(first->pinned() && first->reserved());
  EXPECT_TRUE(second->pinned() && second->reserved());
  // A single entry shows that the bar reported no band while it was unpinned.
  EXPECT_EQ(world.bands, (std::vector<double>{32.0}));
  EXPECT_EQ(second_world.bands, (std::vector<double>{32.0}));

  // A bar made after the preference was applied takes the applied value over the one read from the store.
  const HWND third_window = ws.CreateWindowExW(0, u"Browser", u"", WS_VISIBLE, 0, 0, 400, 300, kNoWindow);
  World third_world;
  CaptionBarOptions unpinned;
  unpinned.pinned = false;
  CaptionBar* third =
      CaptionBar::create(ws, nullptr, bars, third_window, std::make_unique<Host>(third_world), unpinned);
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(third->pinned());

  bars.apply_window_controls_pinned(false);
  EXPECT_FALSE(first->reserved());
  EXPECT_EQ(world.bands.back(), 0.0);
  // Unpinned, the hide check runs: the controls go once it fires with the pointer elsewhere.
  point(400, 400);
  advance(450ms);
  // shown() is the state the bar is heading for and turns false as soon as a hide starts. The
  // opacity reaches 0 later, when the slide is over.
  EXPECT_FALSE(first->shown());
  // Both windows must be destroyed before the test returns, since their bars still refer to the
  // local World objects above.
  ws.DestroyWindow(second_window);
  ws.DestroyWindow(third_window);
  EXPECT_EQ(bars.size(), 1u) << "a window's end frees its bar";
}

// ---- Motion --------------------------------------------------------------------------------------------------------

TEST_F(CaptionBarTest, AnAnimatedRevealFollowsTheCubicEaseOver220MsAndMovesTheStage) {
  make();
  bar->set_caption_band(100);
  const auto start = clock.now();
  bar->show_caption(true, true);
  const std::string reveal = caption_event(true, false, 220);
  // The event goes out once, at the start, with the full duration. Counting again after the loop
  // shows that the steps in between don't repeat it.
  EXPECT_EQ(std::ranges::count(world.scripts, reveal), 1);
  EXPECT_TRUE(bar->motion_running());
  // 22 steps of 10 ms cover the 220 ms exactly, and each advance lets the timer take one step.
  for (int step = 1; step <= 22; ++step) {
    advance(10ms);
    const double p = std::min(std::chrono::duration<double, std::milli>(clock.now() - start).count() / 220, 1.0);
    // Halfway, at 110 ms, p is 0.5 and the opacity is 255 × (1 − 0.125) = 223.1, rounded to 223.
    // The reveal is quick at first and slows towards its end.
    const auto want = static_cast<int>(std::round(255 * (1 - std::pow(1 - p, 3))));
    ASSERT_EQ(bar->opacity(), want) << "at " << step * 10 << " ms";
    // The visible height is derived from the rounded opacity, not from the time: opacity 223 gives
    // 32 × 223 / 255 = 27.98, so 28 px.
    const double visible = std::round(32 * want / 255.0);
    // The flag follows the opacity and not the timer. At 190 ms the opacity is 254 and the flag is
    // true; at 200 ms it already rounds to 255 and the flag is false, though the motion runs on to
    // 220 ms.
    EXPECT_EQ(world.insets.back(), (std::pair<double, bool>{visible, want >= 1 && want <= 254})) << step;
  }
  EXPECT_FALSE(bar->motion_running()) << "the motion ends at 220 ms";
  EXPECT_EQ(std::ranges::count(world.scripts, reveal), 1) << "sent once";
}

TEST_F(CaptionBarTest, AtHigherDpiTheStageInsetIsTheVisibleHeightInCssPx) {
  // Set before the bar is built, so its first layout already uses the scale of 1.5, at which the
  // 32 CSS px bar is 48 device px high.
  display.set_dpi(144);
  loop.run_until_idle();
  make();
  bar->set_caption_band(100);
  bar->show_caption(true, true);
  advance(50ms);
  const int opacity = bar->opacity();
  ASSERT_GT(opacity, 0);
  ASSERT_LT(opacity, 255);
  // The height is rounded in device px first and then divided by the scale, which keeps the stage
  // on a whole device pixel. At 50 ms the opacity is 137, so 25.8 becomes 26 and the inset is
  // 17.33 CSS px.
  EXPECT_EQ(world.insets.back(), (std::pair<double, bool>{std::round(48 * opacity / 255.0) / 1.5, true}));
  // Without a band the stage is not moved.
  bar->set_caption_band(std::nullopt);
  EXPECT_EQ(world.insets.back(), (std::pair<double, bool>{0, false}));
}

TEST_F(CaptionBarTest, APauseShiftsTheEndOfTheMotionByItsLength) {
  make();
  bar->show_caption(true, true);
  advance(50ms);
  const std::uint8_t paused_at = bar->opacity();
  // Starting to move or size the window opens the pause, and WM_EXITSIZEMOVE closes it.
  ws.SendMessageW(browser, WM_ENTERSIZEMOVE, 0, 0);
  advance(100ms);
  EXPECT_EQ(bar->opacity(), paused_at) << "no step while the pause is open";
  ws.SendMessageW(browser, WM_EXITSIZEMOVE, 0, 0);
  advance(160ms);  // 310 ms from the start
  EXPECT_TRUE(bar->motion_running()) << "without the pause it would have ended at 220 ms";
  // 50 ms before the pause and 170 ms after it make up the full 220 ms of motion, so it ends 320
  // ms after its start.
  advance(10ms);
  EXPECT_FALSE(bar->motion_running());
  EXPECT_EQ(bar->opacity(), 255);
}

// The motion thread's name as the system lists it, while it runs.
bool thread_named(std::string_view name) {
  // Linux lists each thread of the process as a directory here, with the thread's name in its comm
  // file.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // getline drops the newline, so the names compare exactly. A thread that ends between the
    // listing and the read gives no line and is passed over.
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

TEST_F(CaptionBarTest, TheMotionThreadKeepsAtMostOneStepInFlight) {
  make(false, /*thread=*/true);
  bar->show_caption(true, true);
  ASSERT_TRUE(bar->motion_thread_running());
  // The thread names itself once it runs, which may be a moment after it was started.
  bool named = false;
  // Waits at most 200 × 5 ms, one second of real time. The manual clock does not move here, so the
  // motion can't end meanwhile.
  for (int i = 0; i < 200 && !(named = thread_named(kCaptionMotionThreadName)); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(named);
  // The loop is not pumped: however long the thread runs, one step message waits.
  std::this_thread::sleep_for(80ms);
  // If the thread posted a message for each of its steps, several would have piled up during the
  // 80 ms. It must wait until the last one was handled.
  EXPECT_EQ(ws.posted_messages(), 1u);
  // The waiting step ran at the start instant; the thread's next one finds the motion's time over.
  advance(300ms);
  // The thread posts in real time, so the loop has to be pumped repeatedly until the last step
  // arrives, for about two seconds at most.
  for (int i = 0; i < 400 && bar->opacity() != 255; ++i) {
    std::this_thread::sleep_for(5ms);
    loop.run_until_idle();
  }
  EXPECT_EQ(bar->opacity(), 255);
  EXPECT_FALSE(bar->motion_thread_running()) << "the motion ended with its last step";
  // Checked right after the last step, so the thread must really be gone by then. One that had
  // merely been told to stop could still be listed.
  EXPECT_FALSE(thread_named(kCaptionMotionThreadName));
}

// ---- Names ---------------------------------------------------------------------------------------------------------

TEST(CaptionButtonName, MnemonicsGoAndBadTextsFallBackToTheDefault) {
  struct Case {
    // An empty optional stands for a menu that has no text for the command.
    std::optional<std::u16string> text;
    std::u16string want;
  };
  // The rows cover a single mnemonic mark, a doubled one that stands for a real "&", a trailing
  // "(&N)" with or without a space, a shortcut after a tab, and outer spaces. A text with nothing
  // left, or longer than 128 characters, gives the default.
  const Case cases[] = {
      {u"&Minimize", u"Minimize"},
      {u"A&&B", u"A&B"},
      {u"\u6700\u5c0f\u5316(&N)", u"\u6700\u5c0f\u5316"},
      {u"\u6700\u5c0f\u5316 (&N)", u"\u6700\u5c0f\u5316"},
      {u"&Close\tAlt+F4", u"Close"},
      {u"  &Restore  ", u"Restore"},
      {u"", u"Default"},
      {u"&", u"Default"},
      {std::nullopt, u"Default"},
      {std::u16string(128, u'x'), std::u16string(128, u'x')},
      {std::u16string(129, u'x'), u"Default"},
  };
  for (const auto& c : cases) {
    const auto text = c.text ? std::optional<std::u16string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(caption_button_name(text, u"Default"), c.want);
  }
}

TEST_F(CaptionBarTest, ButtonNamesComeFromTheWindowMenuAndFollowTheMaximizedState) {
  // Set before make() because the names are read while the bar is built. Close has an empty text
  // and Restore has no entry, so both ways to the default name are covered.
  world.texts = {{SC_MINIMIZE, u"&Minimize"}, {SC_MAXIMIZE, u"Ma&ximize"}, {SC_CLOSE, u""}};
  make();
  EXPECT_EQ(bar->button_name(0), u"Minimize");
  EXPECT_EQ(bar->button_name(1), u"Maximize");
  EXPECT_EQ(bar->button_name(2), u"Close");
  world.maximized = true;
  // Changing world.maximized tells the bar nothing. It reads the new state during the layout that
  // this call causes.
  bar->set_caption_band(50);
  EXPECT_EQ(bar->button_name(1), u"Restore") << "no menu text: the default";
}

// ---- Reveal and hide -----------------------------------------------------------------------------------------------

TEST_F(CaptionBarTest, ThePointerRestingInTheTopStripRightOfTheBandRevealsAfter500Ms) {
  make();
  bar->set_caption_band(100);
  struct Case {
    const char* name;
    std::int32_t x, y;
    bool reveals;
  };
  // The band's edge at x = 100 belongs to the strip while 99 does not, and the strip covers y from
  // 0 to 11.
  const Case cases[] = {
      // Below the input window's 8-px trigger strip, which has a reveal of its own.
      {"in the strip", 300, 10, true},
      {"at the band's edge", 100, 9, true},
      {"left of the band", 99, 9, false},
      {"below 12 px", 300, 12, false},
  };
  for (const auto& c : cases) {
    // Each move past the pointer watch's 16 ms window, so that it is heard at once.
    point(400, 300);
    advance(20ms);
    // Hides the controls at once, so no slide from the previous case is still running.
    bar->show_caption(false, false);
    point(c.x, c.y);
    advance(499ms);
    EXPECT_FALSE(bar->shown()) << c.name;
    advance(1ms);
    EXPECT_EQ(bar->shown(), c.reveals) << c.name;
    point(400, 300);
    // Longer than the 450 ms hide delay, so a case that revealed the controls has hidden them
    // again and leaves no pending check to disturb the next one.
    advance(470ms);
  }
}

TEST_F(CaptionBarTest, HoveringTheInputWindowRevealsAfter220MsAndTheMaximizeButtonAtOnce) {
  make();
  bar->set_caption_band(100);
  // The trigger strip of the input window; the window is not in front, so the pointer watch's strip does not count.
  ASSERT_EQ(display.activate(page), ERROR_SUCCESS);
  point(300, 4);
  EXPECT_TRUE(bar->reveal_pending());
  advance(219ms);
  EXPECT_FALSE(bar->shown());
  advance(1ms);
  EXPECT_TRUE(bar->shown());
  // The first 220 ms were the hover delay; these are the slide itself.
  advance(220ms);
  ASSERT_EQ(bar->opacity(), 255);

  // Sliding out, the pointer reaches the maximize button, stretched to the window's top while maximized.
  world.maximized = true;
  // The layout caused by the new band value is what makes the bar notice that the window is now
  // maximized.
  bar->set_caption_band(101);
  bar->show_caption(false, true);
  advance(50ms);
  ASSERT_GT(bar->opacity(), 0);
  ASSERT_FALSE(bar->shown());
  // At y = 1 the pointer is above a normal button's top edge at 3, so it reaches the button just
  // because a maximized window's buttons extend to the top.
  point(button_x(1), 1);
  EXPECT_TRUE(bar->shown()) << "over the maximize button: at once";
  EXPECT_FALSE(bar->reveal_pending());
}

TEST_F(CaptionBarTest, TheHideCheckRunsAfter450MsOnceThePointerLeaves) {
  make();
  bar->set_caption_band(100);
  point(300, 5);
  advance(500ms);
  ASSERT_TRUE(bar->shown());
  // The pointer still rests on the bar, so the controls stay. The wait also lets the slide finish
  // before the hide delay is measured.
  advance(300ms);
  point(300, 300);
  advance(449ms);
  EXPECT_TRUE(bar->shown());
  advance(1ms);
  EXPECT_FALSE(bar->shown());
  EXPECT_EQ(world.last_caption(), caption_event(false, false, 220));
}

TEST_F(CaptionBarTest, AfterACaptionCommandRevealWaitsUntilThePointerMovesTheDragDistance) {
  make();
  bar->set_caption_band(100);
  bar->show_caption(true, false);
  press(button_x(0), 10);
  ASSERT_EQ(world.commands, (std::vector<WPARAM>{SC_MINIMIZE}));
  // The pointer is still in the top strip after the click. Without the block, resting there would
  // bring the controls straight back.
  EXPECT_TRUE(bar->reveal_blocked());
  EXPECT_FALSE(bar->shown());
  advance(20ms);
  point(button_x(0) + 3, 10);
  advance(600ms);
  EXPECT_FALSE(bar->shown()) << "3 px is less than the drag distance";
  // This move is just 1 px, yet it lifts the block: the distance counts from where the command was
  // given, 4 px away, and not from the last position.
  point(button_x(0) + 4, 10);
  EXPECT_FALSE(bar->reveal_blocked());
  // Lifting the block does not reveal anything itself; the usual 500 ms wait starts from here.
  advance(500ms);
  EXPECT_TRUE(bar->shown());
}

TEST_F(CaptionBarTest, ACloseTheWindowRefusesBringsTheControlsBackAfter100Ms) {
  struct Case {
    const char* name;
    std::function<void(CaptionBarTest&)> close;
  };
  const Case cases[] = {
      {"the close button", [](CaptionBarTest& t) { t.press(button_x(2), 15); }},
      {"WM_CLOSE", [](CaptionBarTest& t) { t.ws.SendMessageW(t.browser, WM_CLOSE, 0, 0); }},
  };
  // A pinned bar shows itself again without any hover, so the return after 100 ms comes from the
  // end of the suspension alone.
  make(/*pinned=*/true);
  for (const auto& c : cases) {
    // The second case relies on the first having brought the controls back completely.
    ASSERT_EQ(bar->opacity(), 255) << c.name;
    c.close(*this);
    EXPECT_TRUE(bar->suspended()) << c.name;
    EXPECT_EQ(bar->opacity(), 0) << c.name;
    advance(99ms);
    EXPECT_EQ(bar->opacity(), 0) << c.name;
    advance(1ms);
    EXPECT_FALSE(bar->suspended()) << c.name;
    EXPECT_EQ(bar->opacity(), 255) << c.name;
  }
  // A single command for the two cases: the button sends SC_CLOSE, while WM_CLOSE suspends the
  // controls without sending a command.
  EXPECT_EQ(world.commands, (std::vector<WPARAM>{SC_CLOSE}));
}

TEST_F(CaptionBarTest, EscapeOnAButtonHidesWithAnimationAndGivesTheFocusBack) {
  make();
  // F10 moves the focus from the page to the first available button, and the bar has to remember
  // the page to give the focus back later.
  ws.SendMessageW(browser, WM_SYSKEYDOWN, VK_F10, 0);
  ASSERT_EQ(ws.GetFocus(), bar->button(0));
  ws.SendMessageW(bar->button(0), WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_EQ(ws.GetFocus(), page);
  EXPECT_FALSE(bar->shown());
  EXPECT_TRUE(bar->motion_running());
  EXPECT_EQ(world.last_caption(), caption_event(false, false, 220));
}

// ---- Hit tests -----------------------------------------------------------------------------------------------------

TEST(CaptionHitTest, TheTopAndRightBandsAnswerTheirEdges) {
  struct Case {
    const char* name;
    UINT dpi;
    bool maximized, suppressed, drawn;
    POINT p;
    LRESULT want;
  };
  // At 96 DPI the top band is y 0 to 7 and a corner is 16 px wide, so x = 15 is the left corner
  // and x = 784 already the right one. The top band grows with the DPI: 8 × 1.5 = 12, so y = 11
  // still counts at 144 DPI.
  const Case cases[] = {
      {"top", 96, false, false, false, {400, 3}, HTTOP},
      {"below the top band", 96, false, false, false, {400, 8}, HTNOWHERE},
      {"top left corner", 96, false, false, false, {15, 3}, HTTOPLEFT},
      {"past the corner", 96, false, false, false, {16, 3}, HTTOP},
      {"top right corner", 96, false, false, false, {784, 3}, HTTOPRIGHT},
      {"right band", 96, false, false, false, {798, 300}, HTRIGHT},
      {"inside the right band", 96, false, false, false, {797, 300}, HTNOWHERE},
      {"right band's top end", 96, false, false, false, {799, 1}, HTTOPRIGHT},
      {"maximized top", 96, true, false, false, {400, 3}, HTNOWHERE},
      {"maximized right", 96, true, false, false, {799, 300}, HTNOWHERE},
      {"controls drawn: top stops at the group", 96, false, false, true, {662, 3}, HTNOWHERE},
      {"controls drawn: left of the group", 96, false, false, true, {661, 3}, HTTOP},
      {"suppressed: no top band", 96, false, true, false, {400, 3}, HTNOWHERE},
      {"suppressed: the right band stays", 96, false, true, false, {799, 300}, HTRIGHT},
      {"144 DPI top", 144, false, false, false, {400, 11}, HTTOP},
      {"144 DPI right band", 144, false, false, false, {796, 300}, HTRIGHT},
  };
  for (const auto& c : cases) {
    // A fresh input for each row, so nothing carries over; fields not set below keep their
    // defaults.
    CaptionHitInput in;
    in.client = RECT{0, 0, 800, 600};
    in.dpi = c.dpi;
    in.maximized = c.maximized;
    in.suppressed = c.suppressed;
    in.controls_drawn = c.drawn;
    EXPECT_EQ(caption_hit_test(in, c.p), c.want) << c.name;
  }
}

TEST_F(CaptionBarTest, APressOnAResizeCodePostsTheSizeCommandOfThatEdge) {
  make();
  for (const LRESULT code : {HTRIGHT, HTTOP, HTTOPLEFT, HTTOPRIGHT}) {
    // The edge comes from the hit code in wParam. The position is the same for all four, so it
    // can't decide the outcome.
    ws.SendMessageW(bar->input(), WM_NCLBUTTONDOWN, static_cast<WPARAM>(code), at(0, 0));
  }
  // Commands are posted, not sent, so they reach the host when the loop runs. The same holds for
  // the other command checks.
  loop.run_until_idle();
  // A size command carries its edge in the low bits: SC_SIZE is 0xF000 and WMSZ_RIGHT is 2, which
  // gives 0xF002.
  EXPECT_EQ(world.commands, (std::vector<WPARAM>{SC_SIZE + WMSZ_RIGHT, SC_SIZE + WMSZ_TOP, SC_SIZE + WMSZ_TOPLEFT,
                                                 SC_SIZE + WMSZ_TOPRIGHT}));
  // A press on the input window's strip inside the top band is that band's.
  world.commands.clear();
  press(400, 3);
  EXPECT_EQ(world.commands, (std::vector<WPARAM>{SC_SIZE + WMSZ_TOP}));
}

// ---- Keys and commands ---------------------------------------------------------------------------------------------

TEST_F(CaptionBarTest, F10ShowsTheControlsAtOnceAndTabAndArrowsCycleOverTheAvailableButtons) {
  // Set before make(), so the maximize button is already left out in the first layout.
  world.maximizable = false;
  make();
  ws.SendMessageW(browser, WM_SYSKEYDOWN, VK_F10, 0);
  EXPECT_EQ(bar->opacity(), 255) << "without animation";
  EXPECT_EQ(world.last_caption(), caption_event(true, false, 0));
  ASSERT_EQ(ws.GetFocus(), bar->button(0));
  EXPECT_FALSE(ws.IsWindowVisible(bar->button(1))) << "a window that cannot be maximized has no maximize button";
  struct Step {
    WPARAM key;
    bool shift;
    int focused;
  };
  // Each row starts from the button where the previous one left the focus. With button 1 hidden
  // the cycle is 0, 2, 0, so both directions wrap around at the ends.
  const Step steps[] = {{VK_TAB, false, 2},  {VK_TAB, false, 0}, {VK_RIGHT, false, 2}, {VK_LEFT, false, 0},
                        {VK_LEFT, false, 2}, {VK_TAB, true, 0},  {VK_TAB, true, 2}};
  for (const auto& s : steps) {
    const HWND focused = ws.GetFocus();
    if (s.shift) ws.SendMessageW(focused, WM_KEYDOWN, VK_SHIFT, 0);
    ws.SendMessageW(focused, WM_KEYDOWN, s.key, 0);
    // The release goes to the window that has the focus now, since the key in between has moved it
    // to another button.
    if (s.shift) ws.SendMessageW(ws.GetFocus(), WM_KEYUP, VK_SHIFT, 0);
    EXPECT_EQ(ws.GetFocus(), bar->button(static_cast<std::size_t>(s.focused))) << s.key << " " << s.shift;
  }
  // Double clicks on the input window do nothing for such a window.
  ws.SendMessageW(bar->input(), WM_LBUTTONDBLCLK, 0, at(300, 4));
  loop.run_until_idle();
  EXPECT_TRUE(world.commands.empty());
}

TEST_F(CaptionBarTest, EnterReleasedOnThePressedButtonSendsItsCommand) {
  make();
  ws.SendMessageW(browser, WM_SYSKEYDOWN, VK_F10, 0);
  // A release alone must do nothing; otherwise an Enter pressed in another window and released
  // here would trigger the button.
  ws.SendMessageW(bar->button(1), WM_KEYUP, VK_RETURN, 0);
  loop.run_until_idle();
  EXPECT_TRUE(world.commands.empty()) << "released without a press";
  ws.SendMessageW(bar->button(1), WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_EQ(bar->pressed(), CaptionButton::Maximize);
  ws.SendMessageW(bar->button(1), WM_KEYUP, VK_RETURN, 0);
  loop.run_until_idle();
  EXPECT_EQ(world.commands, (std::vector<WPARAM>{SC_MAXIMIZE}));
  EXPECT_EQ(ws.GetFocus(), page) << "the focus goes back before the command";
  // A double click on the input window of a maximized window restores it.
  world.maximized = true;
  ws.SendMessageW(bar->input(), WM_LBUTTONDBLCLK, 0, at(300, 4));
  loop.run_until_idle();
  EXPECT_EQ(world.commands.back(), SC_RESTORE);
}

TEST_F(CaptionBarTest, SpaceOpensTheWindowMenuAtTheClientOriginWithItemsFollowingTheWindowState) {
  struct Case {
    bool maximized, resizable, minimizable, maximizable;
    std::vector<bool> enabled;  // restore, move, size, minimize, maximize, close
    WPARAM default_item;
  };
  // Restore is enabled for a maximized window alone and is then the default item. Move, size and
  // maximize are off in that state. In the last row the window's own limits switch off size,
  // minimize and maximize.
  const Case cases[] = {
      {false, true, true, true, {false, true, true, true, true, true}, SC_CLOSE},
      {true, true, true, true, {true, false, false, true, false, true}, SC_RESTORE},
      {false, false, false, false, {false, true, false, false, false, true}, SC_CLOSE},
  };
  make();
  world.menu_choice = SC_MINIMIZE;
  for (const auto& c : cases) {
    world.maximized = c.maximized;
    world.resizable = c.resizable;
    world.minimizable = c.minimizable;
    world.maximizable = c.maximizable;
    world.menus.clear();
    world.commands.clear();
    ws.SendMessageW(browser, WM_SYSCOMMAND, SC_KEYMENU, 0);
    EXPECT_TRUE(world.menus.empty()) << "without the space key it is swallowed";
    ws.SendMessageW(browser, WM_SYSCOMMAND, SC_KEYMENU, VK_SPACE);
    ASSERT_EQ(world.menus.size(), 1u);
    const auto& menu = world.menus.front();
    // The menu opens at client point (0, 0), given in screen coordinates.
    EXPECT_EQ(menu.at, kOrigin);
    std::vector<bool> enabled;
    for (const auto& item : menu.items) enabled.push_back(item.enabled);
    EXPECT_EQ(enabled, c.enabled) << c.maximized;
    EXPECT_EQ(menu.items[0].command, SC_RESTORE);
    EXPECT_EQ(menu.items[5].command, SC_CLOSE);
    EXPECT_EQ(menu.default_item, c.default_item);
    EXPECT_FALSE(bar->menu_open());
    loop.run_until_idle();
    EXPECT_EQ(world.commands, (std::vector<WPARAM>{SC_MINIMIZE})) << "the chosen command is carried out";
  }
}

// ---- Failure paths -------------------------------------------------------------------------------------------------

TEST_F(CaptionBarTest, CaptionWindowsThatCannotBeMadeAreAllDestroyedAndTheDecorationsComeBack) {
  // Asks the display for the current windows on each call, so the bar's own windows are counted
  // even when no handle to them was returned.
  const auto windows_now = [&] { return ws.query_tree(display.root()).size(); };
  const std::size_t before = windows_now();
  // The surface, the input window, then the three buttons: each refused in turn.
  for (std::size_t made = 0; made < 5; ++made) {
    world.decorations.clear();
    display.refuse_windows_after(made);
    EXPECT_EQ(make(), nullptr) << made;
    display.refuse_windows_after(std::nullopt);
    EXPECT_EQ(windows_now(), before) << made;
    // Exactly one call, so the decorations are switched on once however far the building got.
    EXPECT_EQ(world.decorations, (std::vector<bool>{true})) << made;
    EXPECT_EQ(CaptionBar::of(ws, browser), nullptr) << made;
    EXPECT_EQ(bars.size(), 0u);
  }
  world.decorations.clear();
  // Success on the same browser window shows that the five failed attempts left nothing behind
  // that would stop a later bar.
  ASSERT_NE(make(), nullptr);
  EXPECT_EQ(CaptionBar::of(ws, browser), bar);
  EXPECT_TRUE(world.decorations.empty()) << "a built bar leaves the decorations off";
}

TEST_F(CaptionBarTest, MissingHooksBridgeAndARefusedBandAreLogged) {
  struct Case {
    const char* name;
    std::function<void(World&)> set;
    std::string_view line;
  };
  const Case cases[] = {
      {"menu hooks", [](World& w) { w.hooks = false; }, kCaptionSystemMenuLine},
      {"keyboard bridge", [](World& w) { w.bridge = false; }, kCaptionBridgeLine},
      {"band refused", [](World& w) { w.admit = false; }, kCaptionBandRefusedLine},
  };
  for (const auto& c : cases) {
    // Assigns new contents to the same object, so its address stays valid for the Host. The
    // previous case's bar was already freed with its window.
    world = World{};
    c.set(world);
    // Pinned, because an unpinned bar reserves no band and there would be nothing to refuse in the
    // last case.
    ASSERT_NE(make(/*pinned=*/true), nullptr) << c.name << ": the caption bar is still built";
    EXPECT_EQ(world.lines, (std::vector<std::string>{std::string(c.line)})) << c.name;
    // Destroying the window frees this case's bar, and the next case builds its own on a new
    // window. The last pass also leaves valid handles for TearDown.
    ws.DestroyWindow(browser);
    loop.run_until_idle();
    browser = ws.CreateWindowExW(0, u"Browser", u"", WS_VISIBLE, kOrigin.x, kOrigin.y, 800, 600, kNoWindow);
    page = ws.CreateWindowExW(0, u"Browser", u"", WS_CHILD | WS_VISIBLE, 0, 0, 800, 600, browser);
    ASSERT_EQ(display.activate(browser), ERROR_SUCCESS);
    loop.run_until_idle();
  }
}

TEST_F(CaptionBarTest, MinimizingTheWindowTakesTheCaptionsPopupsAwayUntilItIsRestored) {
  make(/*pinned=*/true);
  ASSERT_TRUE(ws.IsWindowVisible(bar->surface()));
  display.set_iconic(browser, true);
  loop.run_until_idle();
  EXPECT_FALSE(ws.IsWindowVisible(bar->surface()));
  EXPECT_FALSE(ws.IsWindowVisible(bar->input()));
  display.set_iconic(browser, false);
  loop.run_until_idle();
  // The bar is pinned, so its windows come back with the restored window, without a hover or
  // another call.
  EXPECT_TRUE(ws.IsWindowVisible(bar->input()));
  EXPECT_TRUE(ws.IsWindowVisible(bar->surface()));
  EXPECT_EQ(bar->opacity(), 255);
}

TEST_F(CaptionBarTest, TheWindowsEndTakesTheCaptionWindowsAndTheStageRecord) {
  make();
  // Both handles are copied now, because the bar is freed together with the window and can't be
  // asked afterwards.
  const HWND surface = bar->surface();
  const HWND input = bar->input();
  // Starts a slide so that the window ends in the middle of a motion, the case in which a late
  // step could reach a bar that is gone.
  bar->show_caption(true, true);
  ws.DestroyWindow(browser);
  loop.run_until_idle();
  EXPECT_FALSE(ws.IsWindow(surface));
  EXPECT_FALSE(ws.IsWindow(input));
  EXPECT_EQ(world.forgotten, 1);
  EXPECT_EQ(bars.size(), 0u);
  // The pointer watch must drop its entry as well, or it would keep reporting moves for windows
  // that no longer exist.
  EXPECT_EQ(watch.pairs(), 0u);
}

}  // namespace caption_bar_test
