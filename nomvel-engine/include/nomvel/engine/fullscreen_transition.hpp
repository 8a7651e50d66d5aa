#pragma once
// Fullscreen transitions: while a page enters or leaves fullscreen, the stage window changes size and its views are
// laid out again. An opaque black cover over the stage window's client area hides the frames in between: it stays
// fully opaque until the window, the view's controller and the page agree on the new geometry, then fades out in
// 90 ms (or vanishes at once when the desktop's client-area animation is off). A thread timer ticks every 16 ms,
// measures the window, asks the page for its size and drives the fade; 1.19 s after the start the cover goes
// whatever happened. UI thread only; every failure ends the transition or is ignored, and nothing is logged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::engine {

inline constexpr std::u16string_view kFullscreenCoverClassName = u"NomvelFullscreenCover";
inline constexpr std::string_view kFullscreenProbeScript =
    "[Math.round(innerWidth*devicePixelRatio), Math.round(innerHeight*devicePixelRatio), "
    "!!document.fullscreenElement]";
inline constexpr platform::win32::UINT kFullscreenTickMs = 16;
inline constexpr std::chrono::nanoseconds kFullscreenProbeInterval{16'000'000};
// The fade starts at the latest this long after the transition began ...
inline constexpr std::chrono::nanoseconds kFullscreenFadeDeadline{1'000'000'000};
// ... and the cover goes at the latest this long after it began.
inline constexpr std::chrono::nanoseconds kFullscreenCoverDeadline{1'190'000'000};
inline constexpr double kFullscreenFadeSeconds = 0.09;
// Longer probe answers are not read.
inline constexpr std::size_t kFullscreenProbeAnswerLimit = 4096;
// How far the page's size may be from the controller's bounds, in pixels.
inline constexpr std::int64_t kFullscreenProbeTolerance = 2;

// A window's rectangle and its client rectangle in screen coordinates.
struct WindowGeometry {
  platform::win32::RECT window;
  platform::win32::RECT client;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

struct FullscreenTransition {
  FullscreenTransition() = default;
  FullscreenTransition(const FullscreenTransition&) = delete;
  FullscreenTransition& operator=(const FullscreenTransition&) = delete;
  // Dropping the last reference ends the transition with whatever it still holds.
  ~FullscreenTransition();

  std::optional<platform::win32::HWND> cover;
  platform::Clock::time_point started_at;
  platform::Clock::time_point last_probe_at;
  std::optional<platform::Clock::time_point> fade_started_at;
  platform::win32::HWND host_window = platform::win32::kNoWindow;
  platform::win32::UINT_PTR timer_id = 0;
  platform::win32::RECT last_window_rect;
  platform::win32::RECT last_client_rect;
  std::shared_ptr<platform::webview2::Controller> controller;
  std::uint64_t generation = 0;
  std::optional<platform::win32::RECT> saved_client_rect;
  bool animate = false;
  bool entering = false;
  bool layout_applied = false;
  bool probe_in_flight = false;
  bool page_confirmed = false;
};
using FullscreenTransitionWeak = std::weak_ptr<FullscreenTransitionCell>;

// What a page probe's completion needs.
struct FullscreenProbe {
  platform::win32::RECT bounds;
  std::uint64_t generation = 0;
  FullscreenTransitionWeak transition;
  bool fit = false;
  bool entering = false;
};

// The cover's alpha `since_fade` into the fade: a 90 ms smoothstep from 255 to 0.
std::uint8_t fullscreen_fade_alpha(std::chrono::nanoseconds since_fade);

// Brings every stage in line with the host's fullscreen view: switches the stage's fullscreen view, saves or hands
// over the pre-fullscreen client rectangle, puts up a new transition (replacing and so ending the old one) and
// requests a layout.
void sync_stage_fullscreen(const StageMap& stages, std::optional<ViewKey> fullscreen_view);

void fullscreen_transition_tick(platform::win32::HWND window, platform::win32::UINT message,
                                platform::win32::UINT_PTR timer_id, platform::win32::DWORD time);
// Takes out the cover, the timer and the controller and releases them; a second call finds nothing to do.
void end_fullscreen_transition(const FullscreenTransitionRef& transition);
// Lays the cover over the stage window's client area, or hides it when the window is hidden, minimised or cannot
// be measured.
void place_fullscreen_cover(platform::win32::HWND stage_window, platform::win32::HWND cover);
std::optional<WindowGeometry> measure_window_geometry(platform::win32::HWND window);
bool controller_bounds_fit(const platform::win32::RECT& bounds, const platform::win32::RECT& client, bool entering);
// Whether the window's client area sits as fullscreen (entering) or normal (leaving) asks of its monitor.
bool monitor_geometry_settled(platform::win32::HWND stage_window, const WindowGeometry& geometry, bool entering,
                              const std::optional<platform::win32::RECT>& saved_client_rect);
// Whether a fullscreen probe's answer shows the page at `expected`'s size (within the tolerance, in whole pixels)
// with an element in fullscreen exactly when `expected_fullscreen`. A failed call, an answer over the limit or one
// not of the form [width, height, fullscreen] never matches.
bool fullscreen_probe_answer_matches(platform::webview2::Hr result, std::string_view json,
                                     const platform::win32::RECT& expected, bool expected_fullscreen);
// The page probe's completion: confirms the page's geometry for the generation it was started in.
void fullscreen_probe_completed(const FullscreenProbe& probe, platform::webview2::Hr result, std::string_view json);
// Runs the probe script on the controller's web view; a web view that cannot be obtained answers its failure.
platform::webview2::Hr run_fullscreen_probe_script(platform::webview2::Controller& controller,
                                                   platform::webview2::ExecuteScriptCompleted completed);
// Tells a stage's transition that a content layout has been applied: the page must confirm its geometry again.
void note_fullscreen_layout_applied(const StageRef& stage);

// The thread's transitions by timer id (weak references).
void register_transition_timer(platform::win32::UINT_PTR timer_id, const FullscreenTransitionRef& transition);
FullscreenTransitionRef find_transition_by_timer(platform::win32::UINT_PTR timer_id);
FullscreenTransitionRef find_transition_by_cover(platform::win32::HWND stage_window, platform::win32::HWND cover);
void forget_transition_timer(platform::win32::UINT_PTR timer_id);

void register_fullscreen_cover_class();
platform::win32::LRESULT fullscreen_cover_wnd_proc(platform::win32::HWND window, platform::win32::UINT message,
                                                   platform::win32::WPARAM wparam, platform::win32::LPARAM lparam);
platform::win32::LRESULT fullscreen_cover_subclass_proc(platform::win32::HWND window, platform::win32::UINT message,
                                                        platform::win32::WPARAM wparam, platform::win32::LPARAM lparam,
                                                        platform::win32::UINT_PTR id,
                                                        platform::win32::DWORD_PTR ref_data);

}  // namespace nomvel::engine
