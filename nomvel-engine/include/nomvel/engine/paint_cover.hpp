#pragma once
// The first-paint cover: an opaque child window in the theme's background colour laid over a freshly shown view, so
// that the view does not flash an empty white page. A probe script asks the page every 32 ms whether it has painted
// anything of its own; the cover goes two ticks after the first yes, and at the latest 1.2 s after it was put up.
// Every failure ends in the cover's removal, never in a cover that stays. UI thread only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

// Any paint timing entry: the browser records a first paint once the page has drawn something other than its
// default white (its own background colour counts), so an empty white page stays covered. A contentful paint alone
// would keep a page of colour and boxes, which never has one, covered to the deadline long after it was drawn.
inline constexpr std::string_view kFirstPaintProbeScript = "performance.getEntriesByType('paint').length > 0";
inline constexpr std::chrono::milliseconds kPaintProbeInterval{32};
inline constexpr std::chrono::milliseconds kPaintCoverDeadline{1200};
// The cover's colours (COLORREF, 0x00BBGGRR).
inline constexpr platform::win32::LONG_PTR kPaintCoverDarkColor = 0x1D1A1A;
inline constexpr platform::win32::LONG_PTR kPaintCoverLightColor = 0xF3F1F1;
inline constexpr std::int32_t kPaintCoverSize = 16384;

inline constexpr platform::win32::UINT kEraseBackgroundMessage = 0x0014;  // WM_ERASEBKGND
inline constexpr platform::win32::UINT kMouseActivateMessage = 0x0021;    // WM_MOUSEACTIVATE
inline constexpr platform::win32::LRESULT kMouseNoActivate = 3;           // MA_NOACTIVATE
inline constexpr platform::win32::DWORD kClipSiblingsStyle = 0x04000000;  // WS_CLIPSIBLINGS

struct PaintCover {
  // Each timer slot has its own borrow flag, so a tick can re-arm while the record is in use.
  BorrowCell<std::optional<NativeTimerHandle>> deadline_timer;
  BorrowCell<std::optional<NativeTimerHandle>> probe_timer;
  ViewKey view;
  std::uint64_t cover_token = 0;
  std::shared_ptr<platform::webview2::WebView> webview;
  std::vector<StageRef> stages;
  bool paint_seen = false;
  std::uint8_t ticks_left = 0;
  bool finished = false;
};
using PaintCoverRef = std::shared_ptr<PaintCover>;

// The class's window procedure: fills with the colour in GWLP_USERDATA, never activates.
platform::win32::LRESULT paint_cover_wnd_proc(platform::win32::HWND window, platform::win32::UINT message,
                                              platform::win32::WPARAM wparam, platform::win32::LPARAM lparam);

// The numbers of paint covers, shared by the whole process: 1, 2, 3, ... It stops at its largest value and gives
// none from then on, so that no number is ever given twice (a reused number would let an old cover's removal take a
// newer cover away).
class PaintCoverCounter {
 public:
  explicit PaintCoverCounter(std::uint64_t last = 0) : last_(last) {}
  std::optional<std::uint64_t> take();

 private:
  std::atomic<std::uint64_t> last_;
};
PaintCoverCounter& paint_cover_counter();

// Puts a cover over a new view: creates the window over `view_window`, raises it without activation, enters it with
// `token` into each stage's cover map (destroying the cover it replaces there), arms the 1,200 ms deadline and runs
// the first probe. None when the window cannot be created, or when the view left `view_window` meanwhile (the new
// window is destroyed).
PaintCoverRef show_view_cover(const std::vector<StageRef>& stages, ViewKey view, platform::win32::HWND view_window,
                              std::shared_ptr<platform::webview2::WebView> webview, std::uint64_t token);

void first_paint_probe(const PaintCoverRef& cover);
// The probe script's completion: a succeeded script answering exactly "true" starts the last two ticks; every
// answer arms the next probe.
void first_paint_probe_completed(const PaintCoverRef& cover, platform::webview2::Hr result, std::string_view json);
void arm_first_paint_probe(const PaintCoverRef& cover);
// Removes the cover everywhere; idempotent. An entry with another token belongs to a newer cover and stays.
void remove_paint_cover(const PaintCoverRef& cover);

}  // namespace nomvel::engine
