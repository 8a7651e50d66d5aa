/*
 * Ties a window's caption bar to the host window it controls. HostWindowCaption receives what the
 * bar asks for and passes it to the window or to the caller's ports; it holds the window weakly,
 * so window requests do nothing once that window is gone. create_caption_bar puts a bar on a
 * window and then takes the window manager's frame away, in that order. HostCaptionBars goes the
 * other way: from a webview's label it finds the window and returns an object that looks the bar
 * up anew at each use.
 */
#include "nomvel/desktop/browser_caption.hpp"

#include <utility>

namespace nomvel::desktop {

namespace w32 = platform::win32;

// An applied value wins even when it is false: applied false with a stored "true" gives false, and
// the store is not read. Without one, only the exact text "true" pins the bar, so "True", "1", a
// missing setting or a missing reader all give false.
bool caption_pinned_preference(std::optional<bool> applied, bool store_available,
                               const std::function<std::optional<std::string>()>& read_setting) {
  if (applied) return *applied;
  if (!store_available || !read_setting) return false;
  const auto text = read_setting();
  return text && *text == "true";
}

HostWindowCaption::HostWindowCaption(std::weak_ptr<platform::host::HostWindow> window, BrowserCaptionPorts ports)
    : window_(std::move(window)), ports_(std::move(ports)) {
  // The handle is taken once, here, so the stage calls below can still name the window after it
  // has ended.
  if (const auto held = window_.lock()) handle_ = held->handle();
}

void HostWindowCaption::evaluate_script(std::string script) {
  const auto window = window_.lock();
  // A script sent while the window has no webview is dropped, not queued. The locked pointer keeps
  // the window alive for the length of the call.
  if (!window || !window->webview()) return;
  static_cast<void>(window->webview()->ExecuteScript(std::move(script), [](platform::webview2::Hr, std::string) {}));
}

// A missing port and a port that answers false look the same to the bar.
bool HostWindowCaption::report_band(double band) { return ports_.report_band && ports_.report_band(band); }

void HostWindowCaption::set_stage_inset(double inset, bool animating) {
  if (ports_.stage_inset) ports_.stage_inset(handle_, inset, animating);
}

void HostWindowCaption::forget_stage() {
  if (ports_.forget_stage) ports_.forget_stage(handle_);
}

void HostWindowCaption::log(std::string_view line) {
  if (ports_.log) ports_.log(line);
}

// A window that has ended, or whose state cannot be read, counts as not maximized.
bool HostWindowCaption::maximized() {
  const auto window = window_.lock();
  return window && window->maximized().value_or(false);
}

void HostWindowCaption::window_command(w32::WPARAM command, w32::POINT at) {
  const auto window = window_.lock();
  if (!window) return;
  const bool zoomed = window->maximized().value_or(false);
  // The low four bits of a system command carry extra detail, so they are masked off before the
  // command is matched. Moves and sizes match no case and fall through to the exact comparisons
  // below.
  switch (command & 0xFFF0) {
    case w32::SC_MINIMIZE:
      static_cast<void>(window->minimize());
      return;
    case w32::SC_MAXIMIZE:
      // The window offers a toggle here, not a set, so the current state decides whether to call
      // it. Without this test, maximizing a window that is already maximized would restore it.
      if (!zoomed) static_cast<void>(window->toggle_maximized());
      return;
    case w32::SC_RESTORE:
      if (zoomed) static_cast<void>(window->toggle_maximized());
      return;
    case w32::SC_CLOSE:
      static_cast<void>(window->request_close());
      return;
    default:
      break;
  }
  using How = w32::Display::MoveResize;
  // The unmasked command is compared, since its low bits name the edge: SC_SIZE 0xF000 plus
  // WMSZ_TOPLEFT 4 is 0xF004. Edges not listed, such as the left and bottom ones, leave this empty
  // and nothing starts.
  std::optional<How> how;
  if (command == w32::SC_MOVE || command == w32::SC_DRAGMOVE) how = How::move;
  if (command == w32::SC_SIZE + w32::WMSZ_RIGHT) how = How::size_right;
  if (command == w32::SC_SIZE + w32::WMSZ_TOP) how = How::size_top;
  if (command == w32::SC_SIZE + w32::WMSZ_TOPLEFT) how = How::size_top_left;
  if (command == w32::SC_SIZE + w32::WMSZ_TOPRIGHT) how = How::size_top_right;
  // The window manager's failures leave the window where it is.
  if (how) static_cast<void>(window->window_system().display().begin_move_resize(handle_, *how, at, 1));
}

// Labels follow the Win32 menu form: "&" marks the access key and the tab sets off the shortcut.
// The command must match exactly here, without the mask used in window_command.
std::optional<std::u16string> HostWindowCaption::menu_text(w32::WPARAM command) {
  switch (command) {
    case w32::SC_MINIMIZE:
      return u"Mi&nimize";
    case w32::SC_MAXIMIZE:
      return u"Ma&ximize";
    case w32::SC_RESTORE:
      return u"&Restore";
    case w32::SC_CLOSE:
      return u"&Close\tAlt+F4";
    default:
      return std::nullopt;
  }
}

// Shows no menu and so never reports a chosen command.
std::optional<w32::WPARAM> HostWindowCaption::track_menu(const std::vector<MenuItem>&, w32::WPARAM, w32::POINT) {
  return std::nullopt;
}

void HostWindowCaption::set_decorations(bool decorated) {
  if (const auto window = window_.lock()) static_cast<void>(window->set_decorations(decorated));
}

bool create_caption_bar(w32::CaptionBars& bars, w32::PointerWatch* watch,
                        const std::shared_ptr<platform::host::HostWindow>& window, BrowserCaptionPorts ports,
                        bool pinned) {
  if (!window || window->closed()) return false;
  w32::CaptionBarOptions options;
  options.pinned = pinned;
  // The bar's HostWindowCaption keeps only a weak reference, so the bar does not prolong the
  // window's life. The frame is removed only after this succeeds; otherwise a failure would leave
  // the window with neither frame nor bar.
  w32::CaptionBar* bar =
      w32::CaptionBar::create(window->window_system(), watch, bars, window->handle(),
                              std::make_unique<HostWindowCaption>(window, std::move(ports)), std::move(options));
  if (bar == nullptr) return false;
  // A failure leaves the window manager's frame around it, with the caption bar inside.
  static_cast<void>(window->set_decorations(false));
  return true;
}

namespace {

// One window's caption bar for `caption_replay`, found again at each use: the window may have ended since.
class HostCaptionBar final : public CaptionBar {
 public:
  // Only a reference to the window system is kept, so it must outlive this object.
  HostCaptionBar(w32::WindowSystem& windows, w32::HWND window) : windows_(windows), window_(window) {}
  bool has_band() const override {
    const auto* bar = w32::CaptionBar::of(windows_, window_);
    return bar != nullptr && bar->reserved();
  }
  void report_caption_band() override {
    if (auto* bar = w32::CaptionBar::of(windows_, window_)) bar->report_caption_band();
  }
  void project_caption_state() override {
    if (auto* bar = w32::CaptionBar::of(windows_, window_)) bar->replay_projection();
  }

 private:
  w32::WindowSystem& windows_;
  w32::HWND window_;
};

}  // namespace

std::shared_ptr<CaptionBar> HostCaptionBars::caption_bar_of_webview(std::string_view label) {
  auto* host = host_ ? host_() : nullptr;
  const auto window = host ? host->window(label) : nullptr;
  // The bar must exist now for the label to get an answer; HostCaptionBar copes with it ending
  // later by testing for null at each call.
  if (!window || w32::CaptionBar::of(host->window_system(), window->handle()) == nullptr) return nullptr;
  return std::make_shared<HostCaptionBar>(host->window_system(), window->handle());
}

}  // namespace nomvel::desktop
