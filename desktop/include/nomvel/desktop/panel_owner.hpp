#pragma once
// The shared panel's owner: the record of the "panel" web view once it is built. It keeps the panel's trusted
// document (loaded again after the panel's renderer exited), the panel's presentation state (its ready mark and the
// two texts waiting for the document: the address being edited and its tab) and the panel's placement over the
// monitor under the pointer. The placement is asked for from any thread and runs on the UI thread; a burst of
// requests while one is pending runs one more placement, not one each.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/win32/display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

// The room kept free around the panel on its monitor, and the launcher's largest size, in logical pixels.
inline constexpr double kPanelMonitorMargin = 48;
inline constexpr double kLauncherMaxWidth = 680;
inline constexpr double kLauncherMaxHeight = 600;
inline constexpr double kLauncherMinContentHeight = 56;
inline constexpr double kLauncherTopGap = 24;
// A switcher tile and the gap between tiles.
inline constexpr double kSwitcherTileWidth = 204;
inline constexpr double kSwitcherTileHeight = 156;
inline constexpr double kSwitcherGap = 4;
inline constexpr double kSwitcherPadding = 24;
inline constexpr double kSwitcherOverflowBand = 40;
inline constexpr std::uint32_t kSwitcherMaxColumns = 4;
inline constexpr std::uint32_t kSwitcherMaxRows = 3;

// Where the panel goes on one monitor: its logical rectangle (relative to the monitor's origin) and the physical
// window position and sizes the host is asked for. The web view keeps the full height; the window is as high as
// the content asked for.
struct PanelPlacement {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::int32_t window_x = 0;
  std::int32_t window_y = 0;
  std::int32_t view_width = 0;
  std::int32_t view_height = 0;
  std::int32_t window_width = 0;
  std::int32_t window_height = 0;
  std::uint32_t columns = kSwitcherMaxColumns;  // the switcher's columns that fit on this monitor
};

// The monitor under the pointer (left and top inclusive, right and bottom exclusive), else the panel's current
// one, else the primary; none when there is no monitor.
std::optional<std::size_t> choose_panel_monitor(std::span<const platform::win32::NativeMonitor> monitors,
                                                std::optional<platform::win32::POINT> pointer,
                                                std::optional<std::size_t> current);

// The placement on a monitor (physical bounds) at a scale: the launcher when `switcher_entries` is none, else the
// switcher with that many entries (and one tile more for its own). `content_height` is the launcher content's
// height; the switcher's is unbounded. None for a scale that is not a positive finite number.
std::optional<PanelPlacement> compute_panel_placement(const platform::win32::RECT& monitor, double scale,
                                                      double content_height,
                                                      std::optional<std::size_t> switcher_entries);

// The layout a placement was computed for: the launcher's own, or the switcher's shown columns, its shown rows and
// whether it has more rows than it shows. A panel on screen is placed again only when its layout changed, so that
// a switcher's update does not move it about.
struct PanelLayoutKey {
  bool launcher = true;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  bool overflow = false;
  friend bool operator==(const PanelLayoutKey&, const PanelLayoutKey&) = default;
};
// The launcher's key when `switcher_entries` is none; else the switcher's, its own tile after its entries, over
// `columns` (taken as 1 when 0).
PanelLayoutKey panel_layout_key(std::optional<std::size_t> switcher_entries, std::uint32_t columns);

// The panel's stable viewport: a subclass of the panel window under an id of its own. A size change other than a
// minimise stops there, before the host would fit the web view to the window, so the view keeps the full height
// its placement gave it while the window grows and shrinks with the content; every other message goes on. It
// removes itself when the window goes. Installed after the host's own handler, it runs first. False when it could
// not be installed.
inline constexpr platform::win32::UINT_PTR kPanelViewportSubclassId = 0x5056;  // "PV"
bool install_panel_viewport(platform::win32::WindowSystem& windows, platform::win32::HWND panel);

class PanelPlacementHost {
 public:
  virtual ~PanelPlacementHost() = default;
  // Runs the task on the UI thread; false when it cannot be posted.
  virtual bool post(std::function<void()> task) = 0;
  virtual std::vector<platform::win32::NativeMonitor> monitors() = 0;
  virtual std::optional<platform::win32::POINT> pointer() = 0;
  // The monitor the panel window is on now, among `monitors()`.
  virtual std::optional<std::size_t> current_monitor() = 0;
  // The display's scale factor (DPI / 96).
  virtual double scale() = 0;
  // The switcher's entries while the panel shows it, and the launcher content's height.
  virtual std::optional<std::size_t> switcher_entries() = 0;
  virtual double content_height() = 0;
  virtual void apply(const PanelPlacement& placement) = 0;
};

class OverlayState;

class PanelOwner : public std::enable_shared_from_this<PanelOwner> {
 public:
  // The presentation state is the overlay's shared record: its ready mark and the launcher's seed (the address
  // being edited and its tab) are what a reload clears.
  PanelOwner(std::optional<url::Url> trusted_document, std::shared_ptr<OverlayState> presentation)
      : trusted_document_(std::move(trusted_document)), presentation_(std::move(presentation)) {}

  const std::optional<url::Url>& trusted_document() const { return trusted_document_; }
  const std::shared_ptr<OverlayState>& presentation() const { return presentation_; }

  // The panel window once it is built: hiding it, putting the launcher away and its placement's host.
  struct Window {
    std::function<bool()> hide;  // false when the host refused
    std::function<void()> dismiss_launcher;
    std::shared_ptr<PanelPlacementHost> placement;
  };
  void attach_window(Window window);

  // Before the panel's document is loaded again: its copy, with the ready mark and the seed cleared under the
  // presentation's lock; none when the owner has no trusted document.
  std::optional<url::Url> reset_for_reload();

  // Bumps the placement generation (saturating) and, unless a placement is pending, posts one to the attached
  // window's host; answers at once. The posted placement runs again while the generation moved during it.
  void place_panel();
  std::uint64_t placement_generation() const;
  std::optional<PanelPlacement> last_placement() const;
  // The placement for a presentation with `switcher_entries` (none for the launcher): asked for when the window is
  // hidden or the layout differs from the one placed for last, over the columns of the last placement. True when
  // it was asked for.
  bool place_for_layout(std::optional<std::size_t> switcher_entries, bool window_visible);

  // Puts the launcher away; nothing without a window.
  void dismiss_launcher_panel();
  // False without a window or when the host refused.
  bool hide_window();

 private:
  bool post_placement(const std::shared_ptr<PanelPlacementHost>& host);
  void run_placement(const std::shared_ptr<PanelPlacementHost>& host);

  const std::optional<url::Url> trusted_document_;
  const std::shared_ptr<OverlayState> presentation_;
  mutable std::mutex mutex_;
  Window window_;
  std::uint64_t placement_generation_ = 0;
  bool placement_pending_ = false;
  std::optional<PanelPlacement> placement_;
  std::optional<PanelLayoutKey> layout_key_;
};

// The panel put away when the keyboard focus went elsewhere. Each focus change of the panel or of a browser window
// asks for a check; a click moves the focus through several windows in a few milliseconds, so the check runs once
// the focus stayed put for `kPanelFocusSettle`, however many changes came meanwhile. The window manager gives a
// panel just shown the focus some time later, and the shortcut that showed it moves the focus of its own (the key
// grab), so a showing is not judged by where the focus still is: from each showing the check waits while the focus
// stays on the window that held it as the panel was shown, or comes to the window the panel serves, looking again
// each settle period, until it has seen the panel hold the focus, the focus moved elsewhere, or `kPanelFocusWait`
// passed. Only a focus that moved away is judged: on the window the panel serves, or on another program's window, it
// puts the panel away. UI thread.
inline constexpr std::chrono::milliseconds kPanelFocusSettle{35};
inline constexpr std::chrono::milliseconds kPanelFocusWait{3'000};

class PanelFocusCheck : public std::enable_shared_from_this<PanelFocusCheck> {
 public:
  // Where the focus is as the check runs: on the panel, on the browser window the panel serves, or on a window of
  // another program.
  struct Focus {
    bool panel = false;
    bool served_window = false;
    bool foreign = false;
    std::uint64_t window = 0;  // the window that holds the focus, 0 for none
  };
  struct Host {
    std::function<bool()> panel_ready;  // the panel's document reported ready
    std::function<bool()> visible;      // the panel presents something on the screen
    std::function<Focus()> focus;
    std::function<void()> dismiss;
  };
  PanelFocusCheck(platform::UiLoop& loop, Host host) : loop_(loop), host_(std::move(host)) {}

  // A focus change of the panel or of a browser window.
  void schedule();
  // The panel was shown, or shown again with new content: a panel that does not hold the focus now waits for it.
  void await_panel_focus();
  std::uint64_t focus_generation() const { return generation_; }
  bool awaiting_focus() const { return awaiting_until_.has_value(); }

 private:
  void arm();
  void settle(std::uint64_t noted);
  void check();

  platform::UiLoop& loop_;
  Host host_;
  std::uint64_t generation_ = 0;  // saturating
  bool scheduled_ = false;
  // Set from a showing until the panel was seen holding the focus, the focus moved, or the wait ran out; with the
  // window that held the focus as the panel was shown.
  std::optional<platform::Clock::time_point> awaiting_until_;
  std::uint64_t focused_at_showing_ = 0;
};

// The check's reading of the overlay's record, asked for each time (none while there is no overlay): the panel's page
// ready, and a presentation whose panel was put on the screen. A presentation that has started but whose panel is
// not shown yet (its page still taking the presentation, say) is never put away by a check that an earlier focus
// change asked for: the press that started it would be lost.
PanelFocusCheck::Host overlay_panel_focus_host(std::function<std::shared_ptr<OverlayState>()> overlay,
                                               std::function<PanelFocusCheck::Focus()> focus,
                                               std::function<void()> dismiss);

// The panel's part of a renderer recovery: the trusted document copied and the presentation reset, then the panel
// hidden and the launcher put away. None (recovery gives up) without a document or when the hide failed.
std::optional<url::Url> reset_panel_for_reload(PanelOwner& owner);

}  // namespace nomvel::desktop
