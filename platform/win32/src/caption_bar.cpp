// The caption bar's record and its window procedures. Geometry constants are CSS px at 96 DPI, scaled by the
// window's DPI ÷ 96 (at least 1) and rounded half away from zero; the window system's failures (timers, focus,
// moves, posts) are ignored and the caption stays as it is until the next event.

#include "nomvel/platform/win32/caption_bar.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::platform::win32 {

// Named, not anonymous: the sources build in unity batches beside the painting and the pointer watch.
namespace caption_bar {

// SM_CYFRAME + SM_CXPADDEDBORDER and SM_CYBORDER at 96 DPI: the window manager draws no frame of ours to ask.
constexpr double kFrame = 4 + 4;
constexpr double kBorder = 1;
// The strip spans the full client width and stays in the input window's region even while the
// caption is hidden, so the pointer can still be noticed there.
constexpr double kTriggerStrip = 8;
// Deeper than the trigger strip, but it counts only from the band's left edge rightwards and only
// while the window is in front; see in_strip.
constexpr double kRevealStrip = 12;
// In UTF-16 units. A longer menu text is not shortened: the fallback name is used instead.
constexpr std::size_t kMenuTextLimit = 128;

std::int32_t px(double css, double scale) { return static_cast<std::int32_t>(std::lround(css * scale)); }

// Packs a screen point as mouse messages do, y in the high 16 bits and x in the low. (-5, 10)
// becomes 0x000AFFFB. Coordinates outside -32768..32767 wrap.
LPARAM point_lparam(POINT p) {
  return static_cast<LPARAM>((static_cast<std::uint32_t>(p.y & 0xFFFF) << 16) |
                             static_cast<std::uint32_t>(p.x & 0xFFFF));
}
// The casts through int16_t bring the sign back, so 0x000AFFFB gives (-5, 10) again. Points on a
// monitor left of or above the primary one depend on this.
POINT lparam_point(LPARAM lparam) {
  return POINT{static_cast<std::int16_t>(lparam & 0xFFFF), static_cast<std::int16_t>((lparam >> 16) & 0xFFFF)};
}

// The last two are the ideographic space and the no-break space, which menu texts may carry around
// a label.
bool is_space(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0x3000 || c == 0xA0; }

// Answering 1 to the erase message claims the background as done. The real behaviour comes from
// the subclass procedures that create() puts on top of these classes.
LRESULT inert_class_proc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_ERASEBKGND ? 1 : 0; }

// The order is the button index used all through the caption: 0 minimize, 1 maximize or restore, 2
// close. The casts to CaptionButton and the command ids (index + 1) rely on it.
constexpr std::array<std::u16string_view, 3> kInitialTexts{u"Minimize", u"Maximize or restore", u"Close"};

}  // namespace caption_bar

using namespace caption_bar;

// Turns a menu label into a plain name: "Mi&nimize\tAlt+F9" gives "Minimize", "Close(&C)" gives
// "Close" and "A && B" gives "A & B". A missing or overlong text gives the fallback.
std::u16string caption_button_name(std::optional<std::u16string_view> menu_text, std::u16string_view fallback) {
  if (!menu_text || menu_text->size() > kMenuTextLimit) return std::u16string(fallback);
  std::u16string_view text = *menu_text;
  // What follows the tab is the shortcut shown at the menu's right side and is no part of the
  // name.
  if (const auto tab = text.find(u'\t'); tab != std::u16string_view::npos) text = text.substr(0, tab);
  std::u16string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A mnemonic in brackets, "(&X)", fills the indices i to i + 3, so i + 3 must exist. The skip
    // adds 3 here and the loop adds the fourth.
    if (c == u'(' && i + 3 < text.size() && text[i + 1] == u'&' && text[i + 3] == u')') {
      i += 3;
      continue;
    }
    // A doubled ampersand stands for one real one; a single ampersand only marks the next letter
    // and is dropped, also at the very end of the text.
    if (c == u'&') {
      if (i + 1 < text.size() && text[i + 1] == u'&') {
        out.push_back(u'&');
        ++i;
      }
      continue;
    }
    out.push_back(c);
  }
  std::size_t begin = 0;
  std::size_t end = out.size();
  while (begin < end && is_space(out[begin])) ++begin;
  while (end > begin && is_space(out[end - 1])) --end;
  // A label made up of spaces or a mnemonic alone leaves nothing, and the button still needs a
  // name.
  if (begin == end) return std::u16string(fallback);
  return out.substr(begin, end - begin);
}

// Tells which resize edge a client point lies on; HTNOWHERE leaves the answer to the caller. In a
// resizable 800 x 600 client at 96 DPI without drawn controls, (5, 3) is HTTOPLEFT, (400, 3)
// HTTOP, (790, 3) HTTOPRIGHT and (799, 300) HTRIGHT. Right and bottom limits are exclusive.
LRESULT caption_hit_test(const CaptionHitInput& input, POINT p) {
  const CaptionMetrics m = caption_metrics(input.dpi);
  const bool resizable = input.resizable && !input.maximized;
  const std::int32_t frame = px(kFrame, m.scale);
  // The border is rounded before it is doubled: at 144 DPI it is round(1.5) = 2, so the edge is 4
  // px wide and not 3. Zero turns the right edge off.
  const std::int32_t b = resizable ? std::max(2 * px(kBorder, m.scale), 1) : 0;
  // Suppression takes away the top edge only; the right edge keeps resizing.
  const std::int32_t t = resizable && !input.suppressed ? frame : 0;
  // The corners reach 16 px sideways at 96 DPI, twice the depth of the top edge.
  const std::int32_t c = 2 * frame;
  const std::int32_t right = input.client.right;
  const std::int32_t bottom = input.client.bottom;
  // Drawn buttons end the top edge where their group begins, so their upper rows answer as buttons
  // and not as a resize edge.
  const std::int32_t top_end = input.controls_drawn ? right - m.group_width : right;
  if (p.x >= 0 && p.x < right && p.x < top_end && p.y >= 0 && p.y < t) {
    if (p.x < c) return HTTOPLEFT;
    if (p.x >= right - c) return HTTOPRIGHT;
    return HTTOP;
  }
  // The first and last b rows are left out. The top edge was tested before this, so it wins where
  // the two overlap.
  if (b > 0 && p.x >= right - b && p.x < right && p.y >= b && p.y < bottom - b) return HTRIGHT;
  return HTNOWHERE;
}

// ---- The process's bars --------------------------------------------------------------------------------------------

void CaptionBars::apply_window_controls_pinned(bool pinned) {
  // Kept for bars made later: create() prefers this value to the one in its options.
  applied_pinned_ = pinned;
  // A copy: a layout may run scripts whose hosts reach back here.
  const std::vector<CaptionBar*> bars = bars_;
  for (CaptionBar* bar : bars) {
    // An earlier bar's layout may have ended this one, and the destructor takes a bar off the
    // list. The pointer is looked up first and followed only if it is still listed.
    if (std::ranges::find(bars_, bar) != bars_.end()) bar->set_pinned(pinned);
  }
}

CaptionBar* CaptionBars::of_window(HWND window) const {
  const auto found = std::ranges::find_if(bars_, [&](CaptionBar* bar) { return bar->window() == window; });
  return found == bars_.end() ? nullptr : *found;
}

// ---- Making and ending ---------------------------------------------------------------------------------------------

CaptionBar::CaptionBar(WindowSystem& windows, PointerWatch* watch, CaptionBars& bars, HWND window,
                       std::unique_ptr<CaptionBarHost> host, CaptionBarOptions options)
    : ws_(windows),
      watch_(watch),
      bars_(bars),
      host_(std::move(host)),
      options_(std::move(options)),
      settings_(options_.settings),
      hwnd_(window) {}

// Makes the popups and buttons, then the bar, and hooks their procedures. The returned pointer
// does not own the bar: it deletes itself when the window gets WM_NCDESTROY. After a failure the
// windows made so far are destroyed, the host gets its decorations back and the result is null; a
// null host is refused before anything happens.
CaptionBar* CaptionBar::create(WindowSystem& windows, PointerWatch* watch, CaptionBars& bars, HWND window,
                               std::unique_ptr<CaptionBarHost> host, CaptionBarOptions options) {
  if (!host) return nullptr;
  CaptionBarHost& told = *host;
  // Without the menu hooks the caption is still made; the failure is only logged.
  if (!windows.IsWindow(window) || !told.install_menu_hooks()) told.log(kCaptionSystemMenuLine);
  // The cached preference, once one was applied, wins over what the caller read from the store.
  options.pinned = bars.applied_pinned().value_or(options.pinned);
  const auto give_decorations_back = [&told] { told.set_decorations(true); };
  // Each new bar registers the same two names again, so the result is ignored. A class that is
  // really missing shows up as a failed CreateWindowExW below.
  static_cast<void>(windows.RegisterClassW(WNDCLASSW{inert_class_proc, u"STATIC"}));
  static_cast<void>(windows.RegisterClassW(WNDCLASSW{inert_class_proc, u"BUTTON"}));

  std::vector<HWND> made;
  // Walks backwards so that the buttons go before the input window that is their parent.
  const auto undo = [&] {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      if (windows.IsWindow(*it) != FALSE) windows.DestroyWindow(*it);
    }
  };
  if (windows.IsWindow(window) == FALSE) {
    give_decorations_back();
    return nullptr;
  }
  // The surface carries the drawing and lets the pointer through. It is made with no size, and
  // layout() only raises it: its place goes to the paint surface with each paint.
  const HWND surface = windows.CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT,
                                               u"STATIC", u"", WS_POPUP, 0, 0, 0, 0, window);
  if (surface != kNoWindow) made.push_back(surface);
  // The input window lies in the same place and takes the pointer. It holds the buttons as
  // children, so its region clips them and its end is theirs too.
  const HWND input =
      surface == kNoWindow
          ? kNoWindow
          : windows.CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_NOREDIRECTIONBITMAP,
                                    u"STATIC", u"", WS_POPUP | WS_CLIPCHILDREN | SS_NOTIFY, 0, 0, 0, 0, window);
  if (input != kNoWindow) made.push_back(input);
  // An alpha of 1 out of 255 leaves the window next to invisible while it still exists for the
  // pointer.
  if (input == kNoWindow || windows.SetLayeredWindowAttributes(input, 0, 1, LWA_ALPHA) == FALSE) {
    undo();
    give_decorations_back();
    return nullptr;
  }
  static_cast<void>(windows.FillClientRect(input, 0x00000000));
  std::array<HWND, 3> buttons{kNoWindow, kNoWindow, kNoWindow};
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    buttons[i] = windows.CreateWindowExW(WS_EX_NOPARENTNOTIFY, u"BUTTON", kInitialTexts[i],
                                         WS_CHILD | WS_TABSTOP | BS_OWNERDRAW, 0, 0, 0, 0, input);
    if (buttons[i] == kNoWindow) {
      undo();
      give_decorations_back();
      return nullptr;
    }
    made.push_back(buttons[i]);
  }

  // From here the bar owns the host, so the failure path below takes the host out of the bar
  // before it can use it again.
  auto* bar = new CaptionBar(windows, watch, bars, window, std::move(host), std::move(options));
  bar->surface_ = surface;
  bar->input_ = input;
  bar->buttons_ = buttons;
  bar->pinned_ = bar->options_.pinned;
  bar->paint_ =
      std::make_unique<CaptionPaintSurface>(windows, surface, [bar](std::string_view line) { bar->host_->log(line); });
  // The bar's address travels as the subclass data, and the four static procedures cast it back.
  // The bar must therefore outlive these subclasses.
  const auto data = reinterpret_cast<DWORD_PTR>(bar);
  bool subclassed = windows.SetWindowSubclass(window, &CaptionBar::window_proc, kCaptionSubclass, data) != FALSE;
  subclassed = subclassed && windows.SetWindowSubclass(surface, &CaptionBar::surface_proc, kCaptionSubclass, data);
  subclassed = subclassed && windows.SetWindowSubclass(input, &CaptionBar::input_proc, kCaptionSubclass, data);
  for (const HWND button : buttons) {
    subclassed = subclassed && windows.SetWindowSubclass(button, &CaptionBar::button_proc, kCaptionSubclass, data);
  }
  if (!subclassed) {
    // Only the window's own subclass has to be removed by hand, because the window lives on; the
    // others end with the windows that undo() destroys.
    static_cast<void>(windows.RemoveWindowSubclass(window, &CaptionBar::window_proc, kCaptionSubclass));
    bar->paint_.reset();
    bar->surface_ = bar->input_ = kNoWindow;
    bar->buttons_.fill(kNoWindow);
    undo();
    std::unique_ptr<CaptionBarHost> held = std::move(bar->host_);
    // Deleted only after undo(), since the popups' procedures still receive this address while
    // they are being destroyed.
    delete bar;
    held->set_decorations(true);
    return nullptr;
  }
  // Listed before the first layout, so a pinned change that arrives from a script during that
  // layout reaches this bar too.
  bars.bars_.push_back(bar);
  bar->update_reserved();
  bar->layout();
  if (watch != nullptr) watch->watch_pointer(window, *bar);
  if (!bar->host_->schedule_keyboard_bridge()) bar->host_->log(kCaptionBridgeLine);
  return bar;
}

// Finds the bar through the subclass data on the window. Null means the window has no caption, or
// no longer has one; the window menu uses this to learn whether the bar survived.
CaptionBar* CaptionBar::of(WindowSystem& windows, HWND window) {
  DWORD_PTR data = 0;
  if (windows.GetWindowSubclass(window, &CaptionBar::window_proc, kCaptionSubclass, &data) == FALSE) return nullptr;
  return reinterpret_cast<CaptionBar*>(data);
}

// After destroy_windows() the motion is already stopped and this does nothing more for it. Erasing
// is harmless for a bar that was never listed, as after a failed create().
CaptionBar::~CaptionBar() {
  stop_motion();
  std::erase(bars_.bars_, this);
}

// The order matters: the pointer watch goes first so that no event reaches a half-ended bar, then
// the motion thread and the paint surface, which both use the surface window, and last the windows
// themselves. The buttons end with the input window.
void CaptionBar::destroy_windows() {
  if (watch_ != nullptr) watch_->unwatch_pointer(hwnd_, *this);
  host_->forget_stage();
  stop_motion();
  paint_.reset();
  for (const HWND w : {input_, surface_}) {
    if (w != kNoWindow && ws_.IsWindow(w) != FALSE) ws_.DestroyWindow(w);
  }
  // With no surface handle, any later layout() returns at once.
  input_ = surface_ = kNoWindow;
  buttons_.fill(kNoWindow);
}

// ---- State ---------------------------------------------------------------------------------------------------------

std::chrono::steady_clock::time_point CaptionBar::now() { return ws_.loop().clock().now(); }

CaptionMetrics CaptionBar::metrics() {
  const UINT dpi = ws_.GetDpiForWindow(hwnd_);
  return caption_metrics(dpi == 0 ? 96 : dpi);
}

bool CaptionBar::available(CaptionButton button) {
  switch (button) {
    case CaptionButton::Minimize:
      return host_->minimizable();
    case CaptionButton::Maximize:
      // A maximized window keeps this button even when it may not be maximized again, because the
      // button then restores it.
      return host_->maximized() || host_->maximizable();
    case CaptionButton::Close:
      return true;
  }
  return false;
}

bool CaptionBar::animates() const { return settings_.client_area_animation && !settings_.high_contrast; }

// Tells the page about the caption, but only if the shown or the reserved half differs from what
// it last heard. The duration is the length of the motion in milliseconds, 0 for a jump.
void CaptionBar::project(bool shown, int duration) {
  if (shown == projected_shown_ && reserved_ == projected_reserved_) return;
  // Recorded before the script runs, so a call that comes back from it with the same state ends at
  // the check above.
  projected_shown_ = shown;
  projected_reserved_ = reserved_;
  host_->evaluate_script(std::string("window.dispatchEvent(new CustomEvent('nomvel:caption',{detail:{shown:") +
                         (shown ? "true" : "false") + ",reserved:" + (reserved_ ? "true" : "false") +
                         ",height:32,duration:" + std::to_string(duration) + "}}))");
}

void CaptionBar::report_caption_band() {
  if (!host_->report_band(reserved_ ? kCaptionBandHeight : 0.0)) host_->log(kCaptionBandRefusedLine);
}

// The band is reserved only while the caption is pinned and no suppression bit is set. A change is
// reported to the host first and then to the page.
void CaptionBar::update_reserved() {
  const bool reserved = pinned_ && suppression_ == 0;
  if (reserved == reserved_) return;
  reserved_ = reserved;
  report_caption_band();
  // The front-end hears the new band with the shown state it last heard.
  const bool shown = projected_shown_;
  projected_shown_ = !shown;  // forces the projection: the reserved half changed
  project(shown, 0);
}

void CaptionBar::caption_replay() {
  if (reserved_) report_caption_band();
  replay_projection();
}

// Sends the last state once more: the stored half is flipped so that project() sees a difference,
// and project() sets it back.
void CaptionBar::replay_projection() {
  const bool shown = projected_shown_;
  projected_shown_ = !shown;
  project(shown, 0);
}

// The band's left edge in CSS px. Without a value the band begins at the button group, and
// in_strip() holds nowhere.
void CaptionBar::set_caption_band(std::optional<double> band_left) {
  if (band_left == band_) return;
  band_ = band_left;
  layout();
}

// Several reasons can suppress the caption at once, one bit each. With bits 1 and 2 set (3),
// clearing 1 leaves 2 and the caption stays away until that is cleared as well.
void CaptionBar::set_caption_suppression(std::uint8_t bit, bool on) {
  const std::uint8_t before = suppression_;
  suppression_ = on ? static_cast<std::uint8_t>(suppression_ | bit) : static_cast<std::uint8_t>(suppression_ & ~bit);
  update_reserved();
  layout();
  // The pointer may already be resting in the strip, and no movement would come to report it, so
  // its place is checked once when the last reason ends.
  if (before != 0 && suppression_ == 0) on_pointer(hwnd_);
}

// Pinning drops both timers, since a pinned caption has nothing left to reveal or hide. Unpinning
// does not hide at once: the hide check first looks at where the pointer is.
void CaptionBar::set_pinned(bool pinned) {
  if (pinned == pinned_) return;
  pinned_ = pinned;
  update_reserved();
  if (pinned) {
    cancel_reveal_timer();
    ws_.KillTimer(surface_, kCaptionHideCheckTimer);
    // While suppressed or suspended nothing is shown here; layout() brings a pinned caption back
    // when the reason ends.
    if (suppression_ == 0 && !suspended_) show_caption(true, true);
  } else {
    arm_hide_check();
  }
  layout();
}

void CaptionBar::set_dark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  layout();
  if (surface_shown_) paint();
}

// Sets the target state and either starts a motion towards it or jumps there. Hiding a pinned
// caption is refused.
void CaptionBar::show_caption(bool show, bool animate) {
  if (!show && pinned_) return;
  const std::uint8_t end = show ? 255 : 0;
  if (shown_ == show) {
    // When the target is unchanged, an animated request leaves a running motion alone, while an
    // unanimated one cuts it short at its end value.
    if (animate || opacity_ == end) return;
    opacity_ = end;
    stop_motion();
    layout();
    return;
  }
  shown_ = show;
  if (!show) last_hovered_.reset();
  int duration = 0;
  if (animate) {
    // A reversal starts from the present opacity: a caption that was hiding and had got down to
    // 100 goes from 100 to 255, without a jump. A thread that is already running simply picks up
    // the new start values.
    opacity_at_start_ = opacity_;
    motion_start_ = now();
    start_motion();
    duration = static_cast<int>(kCaptionMotionDuration.count());
  } else {
    opacity_ = end;
    stop_motion();
  }
  project(show, duration);
  layout();
}

// Takes the caption away at once, before a command changes the window. It stays suspended until
// on_window() has carried out a minimize, maximize or restore, or until the close retry timer
// fires.
void CaptionBar::suspend_caption_for_command() {
  suspended_ = true;
  ws_.ShowWindow(surface_, SW_HIDE);
  ws_.ShowWindow(input_, SW_HIDE);
  surface_shown_ = false;
  shown_ = false;
  opacity_ = opacity_at_start_ = 0;
  drag_pending_ = false;
  hovered_.reset();
  last_hovered_.reset();
  pressed_.reset();
  pause_start_.reset();
  // The pointer still rests where the button was; without the block it would bring the caption
  // back straight away.
  block_reveal();
  cancel_reveal_timer();
  host_->set_stage_inset(0, false);
  stop_motion();
  ws_.KillTimer(surface_, kCaptionHideCheckTimer);
  project(false, 0);
}

// ---- Layout --------------------------------------------------------------------------------------------------------

void CaptionBar::hide_state() {
  // The state half of hiding, called from within layout(), which hides the windows itself further
  // down. Unlike a suspension it does not block the next reveal.
  shown_ = false;
  opacity_ = 0;
  drag_pending_ = false;
  last_hovered_.reset();
  pressed_.reset();
  pause_start_.reset();
  cancel_reveal_timer();
  stop_motion();
  ws_.KillTimer(surface_, kCaptionHideCheckTimer);
  project(false, 0);
}

// Brings the popups, region, buttons and stage inset in line with the present state. Other methods
// change the state first and then call this.
void CaptionBar::layout() {
  // Host calls and window messages made below can lead back here. Such a nested call is dropped,
  // not queued.
  if (in_layout_ || surface_ == kNoWindow) return;
  in_layout_ = true;
  const CaptionMetrics m = metrics();
  RECT client{};
  static_cast<void>(ws_.GetClientRect(hwnd_, &client));
  POINT origin{};
  static_cast<void>(ws_.ClientToScreen(hwnd_, &origin));
  const std::int32_t right = client.right;
  const std::int32_t most = std::max(right - m.group_width, 0);
  // Kept between 0 and the group's left edge, so the band covers at least the buttons. With a
  // right edge of 800 and a group 138 wide, a band starting at 700 is moved to 662; a client
  // narrower than the group gives 0.
  const std::int32_t band_left = std::clamp(band_ ? px(*band_, m.scale) : right - m.group_width, 0, most);
  // Remembered so that on_pointer() can notice a minimise or restore since this layout.
  laid_out_iconic_ = ws_.IsIconic(hwnd_) != FALSE;
  const bool hidden = suspended_ || suppression_ != 0 || ws_.IsWindowVisible(hwnd_) == FALSE ||
                      ws_.IsWindowEnabled(hwnd_) == FALSE || laid_out_iconic_;
  if (hidden) {
    hide_state();
  } else if (!shown_ && pinned_) {
    // A pinned caption comes back at full opacity without a motion as soon as nothing hides it any
    // more.
    shown_ = true;
    opacity_ = 255;
    stop_motion();
    project(true, 0);
  }
  // The caption slides as it fades: a group 32 px high at opacity 128 shows 16 px.
  const std::int32_t visible = static_cast<std::int32_t>(std::lround(m.group_height * opacity_ / 255.0));
  // The stage gives way only to an unpinned caption, as a reserved band already has its room. The
  // height goes back to CSS px, and the flag is true while the caption is between its two ends.
  if (band_ && !reserved_) {
    host_->set_stage_inset(visible / m.scale, opacity_ >= 1 && opacity_ <= 254);
  } else {
    host_->set_stage_inset(0, false);
  }
  const UINT dpi = ws_.GetDpiForWindow(hwnd_);
  const Geometry now_geometry{origin, right, band_left, visible, dpi};
  // Moving windows and building regions is skipped when nothing has changed. The DPI is part of
  // the comparison because a change of scale alone alters the sizes.
  if (geometry_ != now_geometry) {
    geometry_ = now_geometry;
    const std::int32_t width = std::max(right, 1);
    const std::int32_t strip = px(kTriggerStrip, m.scale);
    ws_.SetWindowPos(input_, HWND_TOP, origin.x, origin.y, width, std::max(m.group_height, strip), SWP_NOACTIVATE);
    // Placing the input window on top has just put it above the drawing, so the surface is raised
    // again.
    if (surface_shown_) ws_.SetWindowPos(surface_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // The region is a union of the trigger strip over the whole width, the visible part of the
    // band and the button group. While the caption is hidden only the strip takes the pointer.
    // over_caption() repeats these three areas and must change with them.
    const HRGN region = ws_.CreateRectRgn(0, 0, width, strip);
    const HRGN band = ws_.CreateRectRgn(band_left, 0, width, visible);
    ws_.CombineRgn(region, region, band, RGN_OR);
    ws_.DeleteObject(band);
    // The group counts at its full height as soon as any of it shows, so the pointer does not drop
    // out of it while it slides in.
    if (visible > 0) {
      const HRGN group = ws_.CreateRectRgn(std::max(right - m.group_width, 0), 0, width, m.group_height);
      ws_.CombineRgn(region, region, group, RGN_OR);
      ws_.DeleteObject(group);
    }
    // On success the window system owns the region, and deleting it here would free it under the
    // window. Only a refused one is still ours.
    if (ws_.SetWindowRgn(input_, region, TRUE) == 0) ws_.DeleteObject(region);
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
      // The buttons move down with the slide: their top is gap minus the group height at the start
      // and exactly gap once all of it is visible.
      ws_.SetWindowPos(
          buttons_[i], HWND_TOP, right - m.group_width + m.gap + static_cast<std::int32_t>(i) * m.button_width,
          visible - m.group_height + m.gap, m.button_width, m.group_height - 2 * m.gap, SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
  const bool zoomed = host_->maximized();
  // Slot 1 is named after Restore or Maximize, so the names are read again when the maximized
  // state changes.
  if (last_zoomed_ != zoomed) {
    last_zoomed_ = zoomed;
    refresh_names(zoomed);
  }
  // Painted before the surface is shown, so it does not appear with an old picture. If painting
  // fails, the surface and the buttons stay hidden.
  const bool painted = !hidden && visible >= 1 && paint();
  // Returns true only if the window was hidden and has now been shown, which is when the stacking
  // order needs another look.
  const auto show = [this](HWND w, bool on) {
    if ((ws_.IsWindowVisible(w) != FALSE) == on) return false;
    ws_.ShowWindow(w, on ? SW_SHOWNA : SW_HIDE);
    return on;
  };
  // A window the person brings forward may rise over the caption's popups: they go back on top as they appear, the
  // surface above the input window, whose nearly transparent fill must not cover the drawing.
  const bool input_appeared = show(input_, !hidden);
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    show(buttons_[i], painted && available(static_cast<CaptionButton>(i)));
  }
  if (show(surface_, painted) || (painted && input_appeared)) {
    ws_.SetWindowPos(surface_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
  surface_shown_ = painted;
  in_layout_ = false;
}

void CaptionBar::refresh_names(bool maximized) {
  const std::array<std::pair<WPARAM, std::u16string_view>, 3> items{{
      {SC_MINIMIZE, u"Minimize"},
      maximized ? std::pair<WPARAM, std::u16string_view>{SC_RESTORE, u"Restore"}
                : std::pair<WPARAM, std::u16string_view>{SC_MAXIMIZE, u"Maximize"},
      {SC_CLOSE, u"Close"},
  }};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto text = host_->menu_text(items[i].first);
    names_[i] = caption_button_name(text ? std::optional<std::u16string_view>(*text) : std::nullopt, items[i].second);
  }
}

// Draws with the geometry of the last layout, so that the picture fits the region set there.
// Before the first layout there is none and the result is false.
bool CaptionBar::paint() {
  if (!paint_ || !geometry_) return false;
  const CaptionMetrics m = metrics();
  CaptionRenderInput input;
  input.dpi = geometry_->dpi == 0 ? 96 : geometry_->dpi;
  input.dark = dark_;
  const HWND front = ws_.GetForegroundWindow();
  // Focus on a caption button can make the input window the one in front; the caption must still
  // look active then.
  input.active = front == hwnd_ || front == input_;
  input.maximized = host_->maximized();
  input.hovered = hovered_;
  input.pressed = pressed_;
  if (const auto focused = focused_button()) input.focused = static_cast<CaptionButton>(*focused);
  for (std::size_t i = 0; i < 3; ++i) input.available[i] = available(static_cast<CaptionButton>(i));
  const POINT destination{geometry_->origin.x + geometry_->right - m.group_width, geometry_->origin.y};
  return paint_->paint(input, destination, opacity_);
}

// ---- Motion --------------------------------------------------------------------------------------------------------

void CaptionBar::start_motion() {
  if (motion_running()) return;
  // Each run gets a flag of its own, shared with its thread, so stopping one run cannot be undone
  // by starting the next.
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto body = [running, pending = post_pending_, &ws = ws_, surface = surface_] {
    while (running->load()) {
      // No compositor clock to wait for here: the steps are paced by the 10 ms sleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(kCaptionMotionFallbackMs));
      if (!running->load()) break;
      // At most one step waits in the queue. If the window thread has not handled the last one
      // yet, this tick is skipped and no backlog builds up.
      if (pending->exchange(true)) continue;
      if (ws.PostMessageW(surface, kCaptionMotionStep, 0, 0) == FALSE) {
        pending->store(false);
        running->store(false);
        return;
      }
    }
  };
  bool started = false;
  // A starter given in the options replaces std::thread. It must fill motion_thread_, which
  // stop_motion() joins.
  if (options_.start_thread) {
    started = options_.start_thread(std::move(body), motion_thread_);
  } else {
    try {
      motion_thread_ = std::thread([body = std::move(body)] {
        pthread_setname_np(pthread_self(), std::string(kCaptionMotionThreadName).c_str());
        body();
      });
      started = true;
    } catch (const std::system_error&) {
      started = false;
    }
  }
  if (started) {
    motion_running_ = std::move(running);
    return;
  }
  // Without a thread a window timer drives the same motion_step() through WM_TIMER on the surface.
  if (ws_.SetTimer(surface_, kCaptionMotionFallbackTimer, kCaptionMotionFallbackMs, nullptr) != 0) {
    fallback_timer_ = true;
  }
}

// May be called at any time, also when nothing is running. The flag goes down before the join, or
// the thread would not leave its loop; the thread only posts and does not wait for a reply, so
// joining from the window's thread cannot lock up.
void CaptionBar::stop_motion() {
  if (motion_running_) {
    motion_running_->store(false);
    motion_running_.reset();
  }
  // The thread sleeps at most one step: joining it here keeps it from posting to a surface that is gone.
  if (motion_thread_.joinable()) motion_thread_.join();
  if (fallback_timer_) {
    ws_.KillTimer(surface_, kCaptionMotionFallbackTimer);
    fallback_timer_ = false;
  }
}

// Sets the opacity from the time elapsed, not from the number of steps, so skipped ticks only make
// the motion coarser.
void CaptionBar::motion_step() {
  if (pause_start_) return;
  const double elapsed = std::chrono::duration<double, std::milli>(now() - motion_start_).count();
  const double p = std::clamp(elapsed / static_cast<double>(kCaptionMotionDuration.count()), 0.0, 1.0);
  // Fast at first and slow at the end: at half time p = 0.5 gives 1 - 0.125 = 0.875, so a caption
  // shown from 0 already has opacity 223.
  const double eased = 1 - std::pow(1 - p, 3);
  const double end = shown_ ? 255 : 0;
  opacity_ = static_cast<std::uint8_t>(
      std::clamp(std::round(opacity_at_start_ + (end - opacity_at_start_) * eased), 0.0, 255.0));
  layout();
  if (p >= 1) {
    stop_motion();
    if (!shown_) {
      ws_.ShowWindow(surface_, SW_HIDE);
      surface_shown_ = false;
      layout();
    }
  }
}

// Freezes the motion while a button is held or the window is moved or sized. A second pause inside
// the first keeps the earlier start.
void CaptionBar::open_pause() {
  if (!pause_start_) pause_start_ = now();
  stop_motion();
}

void CaptionBar::close_pause() {
  if (!pause_start_) return;
  // Moves the start forward by the length of the pause. A motion begun at 0 ms, paused at 60 and
  // resumed at 560 now starts at 500, so 60 ms have elapsed and it goes on where it stopped.
  motion_start_ += now() - *pause_start_;
  pause_start_.reset();
  if (opacity_ != (shown_ ? 255 : 0)) start_motion();
}

// ---- Reveal and hide -----------------------------------------------------------------------------------------------

POINT CaptionBar::cursor() {
  POINT p{};
  static_cast<void>(ws_.GetCursorPos(&p));
  return p;
}

void CaptionBar::set_reveal_timer(UINT ms) { ws_.SetTimer(surface_, kCaptionRevealTimer, ms, nullptr); }

void CaptionBar::cancel_reveal_timer() {
  ws_.KillTimer(surface_, kCaptionRevealTimer);
  reveal_pending_ = false;
}

// Setting the timer again under the same id starts its wait anew, so the last call decides when
// the check runs.
void CaptionBar::arm_hide_check() { ws_.SetTimer(surface_, kCaptionHideCheckTimer, kCaptionHideCheckMs, nullptr); }

void CaptionBar::reveal() {
  ws_.KillTimer(surface_, kCaptionHideCheckTimer);
  show_caption(true, animates());
}

void CaptionBar::block_reveal() {
  blocked_at_ = cursor();
  reveal_blocked_ = true;
}

// Lifts the block once the pointer is a drag distance away on either axis from where it was set.
// True only for the call that lifts it.
bool CaptionBar::unblock_if_moved(POINT at) {
  if (!reveal_blocked_) return false;
  if (std::abs(at.x - blocked_at_.x) >= settings_.drag.x || std::abs(at.y - blocked_at_.y) >= settings_.drag.y) {
    reveal_blocked_ = false;
  }
  return !reveal_blocked_;
}

bool CaptionBar::in_strip(POINT screen) {
  if (!band_ || !geometry_ || ws_.GetForegroundWindow() != hwnd_) return false;
  RECT client{};
  if (ws_.GetClientRect(hwnd_, &client) == FALSE) return false;
  const double scale = metrics().scale;
  const POINT local{screen.x - geometry_->origin.x, screen.y - geometry_->origin.y};
  if (local.x < 0 || local.y < 0 || local.x >= client.right || local.y >= client.bottom) return false;
  return local.y < px(kRevealStrip, scale) && local.x >= px(*band_, scale) && local.x < client.right;
}

// Tests the same areas as the region built in layout(), from the geometry kept there: the trigger
// strip, the visible band and the full group.
bool CaptionBar::over_caption(POINT screen) {
  if (!geometry_ || ws_.IsWindowVisible(input_) == FALSE) return false;
  const CaptionMetrics m = metrics();
  const POINT local{screen.x - geometry_->origin.x, screen.y - geometry_->origin.y};
  const std::int32_t width = std::max(geometry_->right, 1);
  if (local.x < 0 || local.x >= width || local.y < 0) return false;
  if (local.y < px(kTriggerStrip, m.scale)) return true;
  if (local.x >= geometry_->band_left && local.y < geometry_->visible) return true;
  return geometry_->visible > 0 && local.x >= std::max(geometry_->right - m.group_width, 0) && local.y < m.group_height;
}

std::optional<RECT> CaptionBar::button_rect(std::size_t index) {
  if (!geometry_) return std::nullopt;
  const CaptionMetrics m = metrics();
  const std::int32_t left =
      geometry_->right - m.group_width + m.gap + static_cast<std::int32_t>(index) * m.button_width;
  RECT r{left, geometry_->visible - m.group_height + m.gap, left + m.button_width,
         geometry_->visible - m.group_height + m.gap + m.button_height};
  // In a maximized window the buttons reach up to the top edge and Close also to the right edge,
  // so a pointer pushed into the corner still hits it.
  if (host_->maximized()) {
    r.top = 0;
    if (index == 2) r.right = std::max(geometry_->right, 1);
  }
  r.left += geometry_->origin.x;
  r.right += geometry_->origin.x;
  r.top += geometry_->origin.y;
  r.bottom += geometry_->origin.y;
  return r;
}

std::optional<CaptionButton> CaptionBar::button_at(POINT screen) {
  // An invisible or suppressed caption has no buttons, even though the trigger strip still takes
  // the pointer.
  if (opacity_ == 0 || suppression_ != 0 || !over_caption(screen)) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto r = button_rect(i);
    if (!r || !available(static_cast<CaptionButton>(i))) continue;
    if (screen.x >= r->left && screen.x < r->right && screen.y >= r->top && screen.y < r->bottom) {
      return static_cast<CaptionButton>(i);
    }
  }
  return std::nullopt;
}

LRESULT CaptionBar::hit_test_screen(POINT screen) {
  if (!geometry_) return HTNOWHERE;
  RECT client{};
  static_cast<void>(ws_.GetClientRect(hwnd_, &client));
  CaptionHitInput in;
  in.client = client;
  in.dpi = geometry_->dpi == 0 ? 96 : geometry_->dpi;
  in.resizable = host_->resizable();
  in.maximized = host_->maximized();
  in.suppressed = suppression_ != 0;
  in.controls_drawn = opacity_ > 0;
  return caption_hit_test(in, POINT{screen.x - geometry_->origin.x, screen.y - geometry_->origin.y});
}

// Compares the pointer's place with the last one seen. Entering the strip starts the reveal wait,
// and leaving both strip and caption starts the hide wait. Resting in either place starts nothing
// new.
void CaptionBar::on_pointer(HWND) {
  // The watch hears a minimise and a restore, which the window itself is not told of here: the caption's popups,
  // which the window manager does not carry along, go and come back with the window.
  if ((ws_.IsIconic(hwnd_) != FALSE) != laid_out_iconic_) layout();
  const POINT at = cursor();
  unblock_if_moved(at);
  const bool strip = in_strip(at);
  const bool over = over_caption(at);
  // The pending flag keeps later movements in the strip from starting the wait again, so it runs
  // from the moment of entry.
  if (strip && !shown_ && suppression_ == 0 && !suspended_ && !in_size_move_ && !reveal_pending_ && !reveal_blocked_) {
    reveal_pending_ = true;
    set_reveal_timer(kCaptionPointerRevealMs);
  } else if (!strip && !over && (was_in_strip_ || was_over_caption_)) {
    cancel_reveal_timer();
    arm_hide_check();
  }
  was_in_strip_ = strip;
  was_over_caption_ = over;
}

// Window timers repeat, so this one is ended first. The pointer may have left during the wait,
// hence the second look at its place.
void CaptionBar::reveal_timer() {
  cancel_reveal_timer();
  const POINT at = cursor();
  unblock_if_moved(at);
  if ((over_caption(at) || in_strip(at)) && !reveal_blocked_) reveal();
}

// Runs once for each arming. When something holds the caption open it returns without a new timer;
// the end of that hold, such as a release, a lost focus or a closed menu, arms the check again.
void CaptionBar::hide_check() {
  ws_.KillTimer(surface_, kCaptionHideCheckTimer);
  const POINT at = cursor();
  if (in_size_move_ || menu_open_ || in_strip(at) || pressed_ || drag_pending_ || focused_button()) return;
  // The snap-layouts flyout has no counterpart here: its zone never holds.
  if (over_caption(at) && geometry_) {
    const POINT local{at.x - geometry_->origin.x, at.y - geometry_->origin.y};
    if (local.x >= geometry_->band_left || local.y < px(kTriggerStrip, metrics().scale)) return;
  }
  show_caption(false, animates());
}

// Returns true when the movement turned a held press into a window drag. Otherwise it handles the
// reveal and the hover.
bool CaptionBar::pointer_move(POINT screen) {
  if (drag_pending_ && (std::abs(screen.x - press_point_.x) >= settings_.drag.x ||
                        std::abs(screen.y - press_point_.y) >= settings_.drag.y)) {
    cancel_reveal_timer();
    drag_pending_ = false;
    pause_start_.reset();
    ws_.PostMessageW(hwnd_, WM_SYSCOMMAND, SC_DRAGMOVE, point_lparam(screen));
    return true;
  }
  unblock_if_moved(screen);
  if (suppression_ == 0 && !suspended_ && !in_size_move_ && !reveal_blocked_) {
    const CaptionMetrics m = metrics();
    bool on_maximize = false;
    if (const auto r = button_rect(1); r && available(CaptionButton::Maximize) && over_caption(screen)) {
      on_maximize = screen.x >= r->left && screen.x < r->right && screen.y >= r->top && screen.y < r->bottom;
    }
    bool in_group = false;
    if (geometry_ && opacity_ > 0) {
      const POINT local{screen.x - geometry_->origin.x, screen.y - geometry_->origin.y};
      in_group = local.x >= geometry_->right - m.group_width && local.x < geometry_->right && local.y >= 0 &&
                 local.y < m.group_height;
    }
    // Over a shown caption or its button group the reveal is immediate; elsewhere in the trigger
    // strip the pointer first has to stay for the hover delay.
    if (shown_ || on_maximize || in_group) {
      cancel_reveal_timer();
      reveal();
    } else if (!reveal_pending_) {
      reveal_pending_ = true;
      set_reveal_timer(kCaptionHoverRevealMs);
    }
  }
  const auto under = button_at(screen);
  if (under != hovered_) {
    hovered_ = under;
    if (under) last_hovered_ = under;
    if (surface_shown_) paint();
  }
  return false;
}

void CaptionBar::on_press(POINT screen) {
  const LRESULT code = hit_test_screen(screen);
  if (code == HTRIGHT || code == HTTOP || code == HTTOPLEFT || code == HTTOPRIGHT) {
    // The hit codes lie 9 above the sizing directions: HTRIGHT 11 becomes WMSZ_RIGHT 2 and
    // HTTOPRIGHT 14 becomes WMSZ_TOPRIGHT 5. The direction goes in the low bits of SC_SIZE.
    ws_.PostMessageW(hwnd_, WM_SYSCOMMAND, SC_SIZE + static_cast<WPARAM>(code - 9), point_lparam(screen));
    return;
  }
  // The popups refuse activation by a click, so the window has to be brought to the front by hand.
  ws_.SetForegroundWindow(hwnd_);
  if (const auto b = button_at(screen)) {
    pressed_ = b;
    // Holding the motion keeps the button from sliding or fading away under the press.
    open_pause();
    if (surface_shown_) paint();
    return;
  }
  cancel_reveal_timer();
  reveal();
  // Comes after reveal(), which may just have started the motion that is to be held.
  open_pause();
  press_point_ = screen;
  // Not a drag yet: pointer_move() makes it one past the drag distance, and a release before that
  // only clears it.
  drag_pending_ = true;
}

void CaptionBar::on_release(POINT screen) {
  if (pressed_) {
    const CaptionButton b = *pressed_;
    pressed_.reset();
    close_pause();
    if (surface_shown_) paint();
    arm_hide_check();
    // The command is sent only if the release is over the button that was pressed. It travels as
    // id index + 1, which on_surface() turns back into the index.
    if (button_at(screen) == b) ws_.SendMessageW(surface_, WM_COMMAND, static_cast<WPARAM>(b) + 1, 0);
    return;
  }
  if (drag_pending_) {
    drag_pending_ = false;
    close_pause();
  }
}

void CaptionBar::on_leave() {
  if (hovered_) {
    hovered_.reset();
    if (surface_shown_) paint();
  }
  // Leaving the input window can just mean entering one of its child buttons, which is still the
  // caption.
  if (over_caption(cursor())) return;
  cancel_reveal_timer();
  arm_hide_check();
}

// A press ended by a lost capture or a cancel sends no command; only its marks are removed.
void CaptionBar::on_cancel() {
  pressed_.reset();
  key_pressed_.reset();
  drag_pending_ = false;
  close_pause();
  if (surface_shown_) paint();
  arm_hide_check();
}

void CaptionBar::send_command(std::size_t index) {
  if (index >= 3 || !available(static_cast<CaptionButton>(index))) return;
  const WPARAM command = index == 0           ? SC_MINIMIZE
                         : index == 2         ? SC_CLOSE
                         : host_->maximized() ? SC_RESTORE
                                              : SC_MAXIMIZE;
  // Focus leaves the button before its window is hidden. If the earlier holder no longer exists,
  // the window itself gets it.
  if (focused_button()) ws_.SetFocus(ws_.IsWindow(focus_return_) != FALSE ? focus_return_ : hwnd_);
  suspend_caption_for_command();
  // Posted, not sent, so the window acts only after the present message has been dealt with.
  ws_.PostMessageW(hwnd_, WM_SYSCOMMAND, command, point_lparam(cursor()));
}

// ---- Keyboard and the window menu ----------------------------------------------------------------------------------

std::optional<std::size_t> CaptionBar::focused_button() {
  const HWND focus = ws_.GetFocus();
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    if (focus != kNoWindow && buttons_[i] == focus) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> CaptionBar::next_available(std::size_t from, int step) {
  for (int k = 1; k <= 3; ++k) {
    // Adding 6 keeps the number from going below zero: from 0 with step -1 the order is 2, 1, 0.
    // The third try is the starting button itself, so a lone available button keeps the focus.
    const auto i = static_cast<std::size_t>((static_cast<int>(from) + step * k + 6) % 3);
    if (available(static_cast<CaptionButton>(i))) return i;
  }
  return std::nullopt;
}

void CaptionBar::focus_button(std::size_t index) {
  const HWND before = ws_.GetFocus();
  // Remembers the focus only when it comes from outside the caption. Moving from button to button
  // keeps the first holder for Escape and for commands.
  if (before != kNoWindow && std::ranges::find(buttons_, before) == buttons_.end() && before != input_ &&
      before != surface_) {
    focus_return_ = before;
  }
  ws_.SetFocus(buttons_[index]);
  if (surface_shown_) paint();
}

void CaptionBar::show_caption_system_menu(POINT at) {
  if (menu_open_ || suspended_ || in_size_move_) return;
  const bool maximized = host_->maximized();
  const std::vector<CaptionBarHost::MenuItem> items{
      {SC_RESTORE, maximized},
      {SC_MOVE, !maximized},
      {SC_SIZE, !maximized && host_->resizable()},
      {SC_MINIMIZE, host_->minimizable()},
      {SC_MAXIMIZE, !maximized && host_->maximizable()},
      {SC_CLOSE, true},
  };
  // Keeps hide_check() from taking the caption away while the menu is open.
  menu_open_ = true;
  ws_.SetForegroundWindow(hwnd_);
  // The menu's own loop may end the window and its caption with it.
  const HWND window = hwnd_;
  WindowSystem& ws = ws_;
  const auto chosen = host_->track_menu(items, maximized ? SC_RESTORE : SC_CLOSE, at);
  // Only the address is compared; members may be touched again once the window is known to carry
  // this bar still.
  if (of(ws, window) != this) return;
  menu_open_ = false;
  arm_hide_check();
  if (chosen && *chosen != 0) ws_.PostMessageW(hwnd_, WM_SYSCOMMAND, *chosen, point_lparam(at));
}


// ---- Window procedures ---------------------------------------------------------------------------------------------

LRESULT CaptionBar::window_proc(HWND, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR data) {
  return reinterpret_cast<CaptionBar*>(data)->on_window(message, wparam, lparam);
}
LRESULT CaptionBar::surface_proc(HWND, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR data) {
  return reinterpret_cast<CaptionBar*>(data)->on_surface(message, wparam, lparam);
}
LRESULT CaptionBar::input_proc(HWND, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR data) {
  return reinterpret_cast<CaptionBar*>(data)->on_input(message, wparam, lparam);
}
LRESULT CaptionBar::button_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR data) {
  auto* bar = reinterpret_cast<CaptionBar*>(data);
  const auto found = std::ranges::find(bar->buttons_, window);
  // Once the button handles are cleared during an ending, the message goes on to the default
  // handling.
  if (found == bar->buttons_.end()) return bar->ws_.DefSubclassProc(window, message, wparam, lparam);
  return bar->on_button(static_cast<std::size_t>(found - bar->buttons_.begin()), message, wparam, lparam);
}

LRESULT CaptionBar::on_window(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SYSCOMMAND: {
      // The low four bits of a system command are not part of its identity; for SC_SIZE they carry
      // the edge. The unmasked value is passed on where that edge matters.
      const WPARAM command = wparam & 0xFFF0;
      // A zero position means the sender gave none, and the pointer's own place is used. A real
      // point of (0, 0) packs to zero and is read the same way.
      const POINT at = lparam == 0 ? cursor() : lparam_point(lparam);
      if (command == SC_KEYMENU) {
        if (lparam == VK_SPACE) {
          POINT origin{};
          static_cast<void>(ws_.ClientToScreen(hwnd_, &origin));
          show_caption_system_menu(origin);
        }
        // Every other menu key is swallowed here, so just the space key opens the window menu.
        return 0;
      }
      if (command == SC_MINIMIZE || command == SC_MAXIMIZE || command == SC_RESTORE) {
        // Hidden while the host changes the window, then laid out afresh for the new size. The
        // suspension ends here and not by a timer.
        suspend_caption_for_command();
        host_->window_command(command, at);
        suspended_ = false;
        layout();
        return 0;
      }
      if (command == SC_CLOSE) {
        // The window may refuse before it is asked to close at all: the retry gives the caption back then too.
        ws_.SetTimer(hwnd_, kCaptionCloseRetryTimer, kCaptionCloseRetryMs, nullptr);
        host_->window_command(command, at);
        return 0;
      }
      if (command == SC_MOVE || (command == SC_SIZE) || wparam == SC_DRAGMOVE ||
          (wparam > SC_SIZE && wparam <= SC_SIZE + WMSZ_TOPRIGHT)) {
        host_->window_command(wparam, at);
        return 0;
      }
      return ws_.DefSubclassProc(hwnd_, message, wparam, lparam);
    }
    case WM_CLOSE:
      suspend_caption_for_command();
      // If the window is still there when the timer fires, the close was refused and the WM_TIMER
      // case below gives the caption back.
      ws_.SetTimer(hwnd_, kCaptionCloseRetryTimer, kCaptionCloseRetryMs, nullptr);
      return ws_.DefSubclassProc(hwnd_, message, wparam, lparam);
    case WM_TIMER:
      if (wparam == kCaptionCloseRetryTimer) {
        ws_.KillTimer(hwnd_, kCaptionCloseRetryTimer);
        suspended_ = false;
        layout();
        return 0;
      }
      break;
    case WM_SYSKEYDOWN:
      if (wparam == VK_F10) {
        if (suppression_ == 0 && !suspended_ && !in_size_move_) {
          ws_.KillTimer(surface_, kCaptionHideCheckTimer);
          // Shown without a motion, because the buttons must be visible before one can take the
          // focus. Starting from 2 with step 1, the search begins at button 0.
          show_caption(true, false);
          if (const auto first = next_available(2, 1)) focus_button(*first);
        }
        return 0;
      }
      break;
    case WM_ACTIVATE:
      if ((wparam & 0xFFFF) == WA_INACTIVE) {
        const HWND focus = ws_.GetFocus();
        // Only a focus inside the window is kept, to be given back at the next activation if that
        // child still exists and is visible.
        if (focus != kNoWindow && ws_.IsChild(hwnd_, focus) != FALSE) saved_focus_ = focus;
        return ws_.DefSubclassProc(hwnd_, message, wparam, lparam);
      } else {
        const LRESULT result = ws_.DefSubclassProc(hwnd_, message, wparam, lparam);
        layout();
        if (ws_.GetForegroundWindow() == hwnd_ && saved_focus_ != kNoWindow && ws_.IsChild(hwnd_, saved_focus_) &&
            ws_.IsWindowVisible(saved_focus_)) {
          ws_.SetFocus(saved_focus_);
        }
        return result;
      }
    case WM_ENTERSIZEMOVE:
      in_size_move_ = true;
      open_pause();
      return ws_.DefSubclassProc(hwnd_, message, wparam, lparam);
    case WM_EXITSIZEMOVE: {
      in_size_move_ = false;
      close_pause();
      arm_hide_check();
      return ws_.DefSubclassProc(hwnd_, message, wparam, lparam);
    }
    case WM_SIZE:
    case WM_SHOWWINDOW:
    case WM_STYLECHANGED:
    case WM_PARENTNOTIFY:
    case WM_DPICHANGED: {
      // The default handling runs first, so that the layout reads the window's new state.
      const LRESULT result = ws_.DefSubclassProc(hwnd_, message, wparam, lparam);
      layout();
      return result;
    }
    case WM_WINDOWPOSCHANGED: {
      const LRESULT result = ws_.DefSubclassProc(hwnd_, message, wparam, lparam);
      layout();
      // The window may have moved under a resting pointer, which would not report anything by
      // itself.
      on_pointer(hwnd_);
      return result;
    }
    case WM_SETTINGCHANGE:
    case WM_THEMECHANGED: {
      const LRESULT result = ws_.DefSubclassProc(hwnd_, message, wparam, lparam);
      if (surface_shown_) paint();
      return result;
    }
    case WM_NCDESTROY: {
      // The window and the window system are copied because the bar deletes itself below; after
      // that no member may be used, and the last call needs both.
      const HWND window = hwnd_;
      WindowSystem& ws = ws_;
      ws.RemoveWindowSubclass(window, &CaptionBar::window_proc, kCaptionSubclass);
      destroy_windows();
      delete this;
      return ws.DefSubclassProc(window, message, wparam, lparam);
    }
    default:
      break;
  }
  return ws_.DefSubclassProc(hwnd_, message, wparam, lparam);
}

LRESULT CaptionBar::on_surface(UINT message, WPARAM wparam, LPARAM lparam) {
  const HWND self = surface_;
  switch (message) {
    case WM_TIMER:
      if (wparam == kCaptionRevealTimer) reveal_timer();
      if (wparam == kCaptionHideCheckTimer) hide_check();
      if (wparam == kCaptionMotionFallbackTimer) motion_step();
      return 0;
    case kCaptionMotionStep:
      // Cleared before the step, so the thread can post the next one meanwhile. It is also cleared
      // when no motion runs, as a step left over from a stopped one would otherwise block every
      // post of the next.
      post_pending_->store(false);
      if (motion_running_) motion_step();
      return 0;
    case WM_COMMAND:
      if (wparam >= 1 && wparam <= 3) send_command(static_cast<std::size_t>(wparam - 1));
      return 0;
    case WM_CLOSE:
      // A close aimed at the popup is meant for the window it serves, so it takes the window's
      // normal close path.
      ws_.PostMessageW(hwnd_, WM_SYSCOMMAND, SC_CLOSE, 0);
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_SETCURSOR:
      return TRUE;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      return 0;
    case WM_NCHITTEST: {
      const LRESULT code = hit_test_screen(lparam_point(lparam));
      // Whatever is no resize edge answers as a title bar, which makes a press there a window
      // drag.
      return code == HTNOWHERE ? HTCAPTION : code;
    }
    case WM_NCLBUTTONDOWN:
      if (wparam == static_cast<WPARAM>(HTRIGHT) || wparam == static_cast<WPARAM>(HTTOP) ||
          wparam == static_cast<WPARAM>(HTTOPLEFT) || wparam == static_cast<WPARAM>(HTTOPRIGHT)) {
        ws_.PostMessageW(hwnd_, WM_SYSCOMMAND, SC_SIZE + wparam - 9, lparam);
        return 0;
      }
      if (wparam == static_cast<WPARAM>(HTCAPTION)) {
        ws_.PostMessageW(hwnd_, WM_SYSCOMMAND, SC_DRAGMOVE, lparam);
        return 0;
      }
      break;
    case WM_NCRBUTTONUP:
      if (wparam == static_cast<WPARAM>(HTCAPTION)) show_caption_system_menu(lparam_point(lparam));
      return 0;
    case WM_NCDESTROY:
      for (const UINT_PTR id : {kCaptionHideCheckTimer, kCaptionMotionFallbackTimer, kCaptionRevealTimer}) {
        ws_.KillTimer(self, id);
      }
      fallback_timer_ = false;
      break;
    default:
      break;
  }
  return ws_.DefSubclassProc(self, message, wparam, lparam);
}

LRESULT CaptionBar::on_input(UINT message, WPARAM wparam, LPARAM lparam) {
  const HWND self = input_;
  const auto screen = [&] {
    // Client mouse messages carry client coordinates, while the caption works in screen ones. The
    // hit test and the non-client move already bring screen points and do not go through here.
    POINT p = lparam_point(lparam);
    static_cast<void>(ws_.ClientToScreen(self, &p));
    return p;
  };
  switch (message) {
    case WM_NCHITTEST: {
      const POINT at = lparam_point(lparam);
      const LRESULT code = hit_test_screen(at);
      if (code != HTNOWHERE) return code;
      // HTMAXBUTTON makes the window system treat the place as non-client, so movement over it
      // arrives as WM_NCMOUSEMOVE below.
      return button_at(at) == CaptionButton::Maximize ? HTMAXBUTTON : HTCLIENT;
    }
    case WM_NCLBUTTONDOWN:
      if (wparam == static_cast<WPARAM>(HTRIGHT) || wparam == static_cast<WPARAM>(HTTOP) ||
          wparam == static_cast<WPARAM>(HTTOPLEFT) || wparam == static_cast<WPARAM>(HTTOPRIGHT)) {
        ws_.PostMessageW(hwnd_, WM_SYSCOMMAND, SC_SIZE + wparam - 9, lparam);
        return 0;
      }
      return 0;
    case WM_MOUSEMOVE:
      pointer_move(screen());
      return 0;
    case WM_NCMOUSEMOVE:
      pointer_move(lparam_point(lparam));
      return 0;
    case WM_LBUTTONDOWN:
      on_press(screen());
      return 0;
    case WM_LBUTTONUP:
      on_release(screen());
      return 0;
    case WM_LBUTTONDBLCLK:
      if (available(CaptionButton::Maximize)) {
        ws_.PostMessageW(hwnd_, WM_SYSCOMMAND, host_->maximized() ? SC_RESTORE : SC_MAXIMIZE, 0);
      }
      return 0;
    case WM_RBUTTONUP:
      show_caption_system_menu(screen());
      return 0;
    case WM_MOUSELEAVE:
      on_leave();
      return 0;
    case WM_CANCELMODE:
    case WM_CAPTURECHANGED:
      on_cancel();
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_SETCURSOR:
      return TRUE;
    case WM_ERASEBKGND:
      return 1;
    default:
      break;
  }
  return ws_.DefSubclassProc(self, message, wparam, lparam);
}

LRESULT CaptionBar::on_button(std::size_t index, UINT message, WPARAM wparam, LPARAM lparam) {
  const HWND self = buttons_[index];
  switch (message) {
    case WM_KEYDOWN:
      switch (wparam) {
        case VK_SHIFT:
          shift_down_ = true;
          return 0;
        case VK_TAB:
        case VK_LEFT:
        case VK_RIGHT: {
          // Right and Tab go forwards, Left and Shift+Tab backwards, both wrapping round. Shift is
          // followed through the buttons' own key messages.
          const int step = wparam == VK_RIGHT || (wparam == VK_TAB && !shift_down_) ? 1 : -1;
          if (const auto next = next_available(index, step)) focus_button(*next);
          return 0;
        }
        case VK_RETURN:
        case VK_SPACE:
          // The key press only marks the button as held; the command waits for the key to come up.
          key_pressed_ = index;
          pressed_ = static_cast<CaptionButton>(index);
          if (surface_shown_) paint();
          return 0;
        case VK_ESCAPE:
          ws_.SetFocus(ws_.IsWindow(focus_return_) != FALSE ? focus_return_ : hwnd_);
          show_caption(false, animates());
          return 0;
        default:
          break;
      }
      break;
    case WM_KEYUP:
      if (wparam == VK_SHIFT) {
        shift_down_ = false;
        return 0;
      }
      // The release counts only if the same button also saw the press, so a key held down
      // elsewhere and let go here does nothing.
      if ((wparam == VK_RETURN || wparam == VK_SPACE) && key_pressed_ == index) {
        key_pressed_.reset();
        pressed_.reset();
        if (surface_shown_) paint();
        if (wparam == VK_RETURN) {
          send_command(index);
        } else {
          // Space goes through BM_CLICK and WM_COMMAND on the surface and ends in the same
          // send_command() as Return.
          ws_.SendMessageW(self, BM_CLICK, 0, 0);
        }
        return 0;
      }
      break;
    case BM_CLICK:
      ws_.SendMessageW(surface_, WM_COMMAND, index + 1, 0);
      return 0;
    case WM_SETFOCUS:
      if (const auto from = static_cast<HWND>(wparam);
          from != kNoWindow && std::ranges::find(buttons_, from) == buttons_.end() && from != input_) {
        // Covers focus that reaches a button by some way other than focus_button(); wparam is the
        // window that lost it.
        focus_return_ = from;
      }
      return 0;
    case WM_KILLFOCUS:
      if (pressed_ == static_cast<CaptionButton>(index)) pressed_.reset();
      if (hovered_ == static_cast<CaptionButton>(index)) hovered_.reset();
      key_pressed_.reset();
      if (surface_shown_) paint();
      // A focused button holds the caption open, so the check has to run again once the focus is
      // gone.
      arm_hide_check();
      return 0;
    case WM_NCHITTEST: {
      const POINT at = lparam_point(lparam);
      const LRESULT code = hit_test_screen(at);
      // The resize edges win over the button, as its own child window would otherwise cover them.
      if (code != HTNOWHERE) return code;
      return index == 1 ? HTMAXBUTTON : HTCLIENT;
    }
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_SETCURSOR:
      return TRUE;
    case WM_PAINT:
      return 0;
    case WM_ERASEBKGND:
      return 1;
    default:
      break;
  }
  return ws_.DefSubclassProc(self, message, wparam, lparam);
}

}  // namespace nomvel::platform::win32
