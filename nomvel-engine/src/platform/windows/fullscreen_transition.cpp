// Fullscreen transitions. The record is borrowed only for reading and writing its fields: every window call, the
// measurement and the page probe run with it released, and a tick that finds it borrowed skips itself rather than
// wait. The timer registry holds weak references, so a late timer message or probe answer never keeps a replaced
// transition alive.

#include "nomvel/engine/fullscreen_transition.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

namespace nomvel::engine {

namespace w32 = platform::win32;
namespace wv2 = platform::webview2;
using Instant = platform::Clock::time_point;

namespace {

using TimerMap = std::unordered_map<w32::UINT_PTR, FullscreenTransitionWeak>;

// A transition dropped while the thread ends may outlive the registry: the flag says it has gone.
thread_local bool t_registry_gone = false;
// The destructor sets the flag so that later lookups on this thread get null instead of a
// destroyed map.
struct TransitionRegistry {
  BorrowCell<TimerMap> timers;
  ~TransitionRegistry() { t_registry_gone = true; }
};
// Each thread has its own registry, built on first use. Callers must expect null while the thread
// ends.
BorrowCell<TimerMap>* transition_registry() {
  if (t_registry_gone) return nullptr;
  thread_local TransitionRegistry r;
  return &r.timers;
}

// The cover's handle doubles as the subclass id. An old and a new cover can therefore both be
// attached to one stage window, and the subclass procedure gets its cover from the id without a
// lookup.
w32::UINT_PTR subclass_id_of(w32::HWND cover) { return static_cast<w32::UINT_PTR>(cover); }

// Releases what a transition held: the timer with its registry entry, the cover with its subclass, the controller.
void release_transition_parts(w32::HWND host_window, std::optional<w32::HWND> cover, w32::UINT_PTR timer_id,
                              std::shared_ptr<wv2::Controller> controller) {
  // May be null, in which case the window calls are skipped but the registry entry is still
  // erased.
  StageWindows* windows = bound_stage_windows();
  if (timer_id != 0) {
    if (windows != nullptr) windows->KillTimer(w32::kNoWindow, timer_id);
    forget_transition_timer(timer_id);
  }
  if (cover && windows != nullptr) {
    // Detached before the cover is destroyed, so a message reaching the host window meanwhile
    // doesn't try to place a cover that is going away.
    windows->RemoveWindowSubclass(host_window, fullscreen_cover_subclass_proc, subclass_id_of(*cover));
    windows->DestroyWindow(*cover);
  }
  controller.reset();
}

// A start that lies after `now` gives zero, not a negative time.
std::chrono::nanoseconds transition_elapsed(Instant start, Instant now) {
  return now >= start ? std::chrono::nanoseconds(now - start) : std::chrono::nanoseconds(0);
}

bool rect_contains(const w32::RECT& outer, const w32::RECT& inner) {
  return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
         outer.bottom >= inner.bottom;
}

// An integer JSON number within the tolerance of `expected`; fractional numbers never match.
bool integer_near(const nlohmann::json& value, std::int64_t expected) {
  // The parser stores integers without a minus sign as unsigned. They are held to the 32-bit
  // maximum before the cast, because 18446744073709551615 would otherwise turn into -1 and could
  // pass as near 0.
  if (value.is_number_unsigned()) {
    const auto got = value.get<std::uint64_t>();
    return got <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) &&
           std::llabs(static_cast<std::int64_t>(got) - expected) <= kFullscreenProbeTolerance;
  }
  if (!value.is_number_integer()) return false;
  const auto got = value.get<std::int64_t>();
  // Far-off values are refused before the difference could overflow.
  if (got < std::numeric_limits<std::int32_t>::min() || got > std::numeric_limits<std::int32_t>::max()) return false;
  return std::llabs(got - expected) <= kFullscreenProbeTolerance;
}

// A page that reports the right size isn't enough: the controller's bounds must also have fitted
// the client area when the probe began.
bool probe_answer_confirms(const FullscreenProbe& probe, wv2::Hr result, std::string_view json) {
  return probe.fit && fullscreen_probe_answer_matches(result, json, probe.bounds, probe.entering);
}

// Starts a page probe on a transition already marked in flight; clears the mark again when it cannot start.
void start_page_probe(const FullscreenTransitionRef& transition, std::shared_ptr<wv2::Controller> controller,
                      w32::HWND host_window, std::uint64_t generation, bool entering) {
  // The tick starts no probe while the mark is set, so a mark left behind by a failed start would
  // block every later one.
  const auto clear_in_flight = [&transition] {
    if (auto t = transition->try_borrow_mut()) t->probe_in_flight = false;
  };
  const auto bounds = controller->get_Bounds();
  if (!bounds) {
    clear_in_flight();
    return;
  }
  w32::RECT client;
  // A misfit doesn't stop the script. Its answer then can't confirm the page, but it still clears
  // the mark, and a later tick can probe again.
  const bool fit = stage_windows().GetClientRect(host_window, &client) != 0 &&
                   controller_bounds_fit(*bounds, client, entering);
  // The probe refers to the transition weakly, so a script still running doesn't keep the
  // transition alive.
  FullscreenProbe probe{*bounds, generation, transition, fit, entering};
  const wv2::Hr hr = run_fullscreen_probe_script(
      *controller, [probe = std::move(probe)](wv2::Hr result, std::string json) {
        fullscreen_probe_completed(probe, result, json);
      });
  if (hr.failed()) clear_in_flight();
}

}  // namespace

// The answer must be an array of exactly width, height and fullscreen flag. For expected bounds 0,
// 0, 1920, 1080 while entering, [1920,1080,true] matches and [1920,1080,false] doesn't. Oversized
// text is refused before parsing, and malformed text yields a discarded value instead of an
// exception.
bool fullscreen_probe_answer_matches(wv2::Hr result, std::string_view json, const w32::RECT& expected,
                                     bool expected_fullscreen) {
  if (result.failed() || json.size() > kFullscreenProbeAnswerLimit) return false;
  const nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
  if (value.is_discarded() || !value.is_array() || value.size() != 3) return false;
  // Widened to 64 bits first, since the difference of two 32-bit edges can overflow.
  const std::int64_t width = std::int64_t{expected.right} - expected.left;
  const std::int64_t height = std::int64_t{expected.bottom} - expected.top;
  return integer_near(value[0], width) && integer_near(value[1], height) && value[2].is_boolean() &&
         value[2].get<bool>() == expected_fullscreen;
}

// Follows a smooth curve from 255 down to 0 over the fade time. A quarter of the way through it
// gives 215, at half 127. The fraction is cut off, so 0 is reached slightly before the full time,
// and the tick takes 0 as the end of the fade.
std::uint8_t fullscreen_fade_alpha(std::chrono::nanoseconds since_fade) {
  const double t = std::chrono::duration<double>(std::max(since_fade, std::chrono::nanoseconds(0))).count();
  const double x = std::min(t / kFullscreenFadeSeconds, 1.0);
  const double alpha = std::clamp((1.0 - (3.0 - 2.0 * x) * x * x) * 255.0, 0.0, 255.0);
  return static_cast<std::uint8_t>(alpha);
}

// Covers a transition that is dropped without being ended. After end_fullscreen_transition the
// fields are already empty, and nothing is released twice.
FullscreenTransition::~FullscreenTransition() {
  release_transition_parts(host_window, std::exchange(cover, std::nullopt), std::exchange(timer_id, 0),
                           std::move(controller));
}

// ---- registry ------------------------------------------------------------------------------------------------------

void register_transition_timer(w32::UINT_PTR timer_id, const FullscreenTransitionRef& transition) {
  auto* cell = transition_registry();
  if (cell == nullptr) return;
  // Replaces a stale entry if the system hands out the same timer id again. When the map is
  // borrowed the timer stays unregistered, and its next tick, finding no transition, kills it.
  if (auto timers = cell->try_borrow_mut()) timers->insert_or_assign(timer_id, transition);
}

FullscreenTransitionRef find_transition_by_timer(w32::UINT_PTR timer_id) {
  auto* cell = transition_registry();
  if (cell == nullptr) return nullptr;
  auto timers = cell->try_borrow();
  if (!timers) return nullptr;
  const auto it = timers->find(timer_id);
  // An expired entry gives null just as an unknown id does. Otherwise the caller gets a strong
  // reference that keeps the transition alive while it works.
  return it == timers->end() ? nullptr : it->second.lock();
}

FullscreenTransitionRef find_transition_by_cover(w32::HWND stage_window, w32::HWND cover) {
  auto* cell = transition_registry();
  if (cell == nullptr) return nullptr;
  std::vector<FullscreenTransitionRef> live;
  {
    auto timers = cell->try_borrow();
    if (!timers) return nullptr;
    for (const auto& [id, weak] : *timers) {
      if (auto transition = weak.lock()) live.push_back(std::move(transition));
    }
  }
  // The references taken above are dropped outside the registry's borrow: a last one would end its transition.
  for (const auto& transition : live) {
    auto t = transition->try_borrow();
    // A transition that has ended has no cover and can't match; one that is exclusively borrowed
    // is passed over.
    if (t && t->host_window == stage_window && t->cover == cover) return transition;
  }
  return nullptr;
}

void forget_transition_timer(w32::UINT_PTR timer_id) {
  auto* cell = transition_registry();
  if (cell == nullptr) return;
  // The map holds weak references only, so erasing an entry never runs a transition's destructor
  // inside this borrow.
  if (auto timers = cell->try_borrow_mut()) timers->erase(timer_id);
}

// ---- geometry ------------------------------------------------------------------------------------------------------

std::optional<WindowGeometry> measure_window_geometry(w32::HWND window) {
  auto& windows = stage_windows();
  WindowGeometry geometry;
  if (windows.GetWindowRect(window, &geometry.window) == 0) return std::nullopt;
  // GetClientRect measures from the client area's own corner, so that corner is converted to
  // screen coordinates to make the result comparable with a monitor's rectangle. An 800 by 600
  // client area at (100, 130) becomes 100, 130, 900, 730.
  w32::POINT origin{0, 0};
  if (windows.ClientToScreen(window, &origin) == 0) return std::nullopt;
  w32::RECT client;
  if (windows.GetClientRect(window, &client) == 0) return std::nullopt;
  geometry.client = w32::RECT{origin.x, origin.y, origin.x + client.width(), origin.y + client.height()};
  return geometry;
}

// Entering needs the exact client size, while leaving accepts any non-empty rectangle inside the
// client area. In a client area of 1000 by 700, bounds of 0, 40, 1000, 700 fit when leaving but
// not when entering, as their height is only 660.
bool controller_bounds_fit(const w32::RECT& bounds, const w32::RECT& client, bool entering) {
  const std::int64_t client_width = client.width();
  const std::int64_t client_height = client.height();
  if (entering) {
    return std::int64_t{bounds.right} - bounds.left == client_width &&
           std::int64_t{bounds.bottom} - bounds.top == client_height;
  }
  return bounds.left >= 0 && bounds.top >= 0 && bounds.left < bounds.right && bounds.top < bounds.bottom &&
         bounds.right <= client_width && bounds.bottom <= client_height;
}

bool monitor_geometry_settled(w32::HWND stage_window, const WindowGeometry& geometry, bool entering,
                              const std::optional<w32::RECT>& saved_client_rect) {
  auto& windows = stage_windows();
  const w32::HMONITOR monitor = windows.MonitorFromWindow(stage_window, w32::MONITOR_DEFAULTTONEAREST);
  w32::MONITORINFO info;
  if (windows.GetMonitorInfoW(monitor, &info) == 0) return false;
  // Entering is settled once the client area covers the whole monitor; it may reach beyond the
  // edges.
  if (entering) return rect_contains(geometry.client, info.rcMonitor);
  // When leaving, a client area equal to the monitor normally means the window hasn't shrunk yet.
  // The exception is a window whose client area filled that monitor before fullscreen: it returns
  // to the same rectangle and counts as settled.
  if (geometry.client != info.rcMonitor) return true;
  return saved_client_rect && *saved_client_rect == info.rcMonitor;
}

// Lays the cover over the client area without activating it. When the stage window is hidden or
// minimized, or can't be measured, the cover is hidden instead, and a later move or size message
// places it again.
void place_fullscreen_cover(w32::HWND stage_window, w32::HWND cover) {
  auto& windows = stage_windows();
  if (windows.IsWindowVisible(stage_window) != 0 && windows.IsIconic(stage_window) == 0) {
    w32::RECT client;
    w32::POINT origin{0, 0};
    if (windows.GetClientRect(stage_window, &client) != 0 && windows.ClientToScreen(stage_window, &origin) != 0) {
      windows.SetWindowPos(cover, w32::HWND_TOP, origin.x, origin.y, client.width(), client.height(),
                           w32::SWP_SHOWWINDOW | w32::SWP_NOACTIVATE);
      return;
    }
  }
  windows.ShowWindow(cover, w32::SW_HIDE);
}

// ---- the cover window -------------------------------------------------------------------------------------------

void register_fullscreen_cover_class() {
  // A second registration answers ERROR_CLASS_ALREADY_EXISTS; a failed one shows as a failed creation.
  stage_windows().RegisterClassW(w32::WNDCLASSW{fullscreen_cover_wnd_proc, kFullscreenCoverClassName});
}

w32::LRESULT fullscreen_cover_wnd_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  constexpr w32::UINT kMouseActivate = 0x0021;     // WM_MOUSEACTIVATE
  constexpr w32::LRESULT kMouseNoActivate = 3;     // MA_NOACTIVATE
  // Keeps a mouse click from making the cover the active window.
  if (message == kMouseActivate) return kMouseNoActivate;
  return stage_windows().system().DefWindowProcW(window, message, wparam, lparam);
}

w32::LRESULT fullscreen_cover_subclass_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam,
                                            w32::LPARAM lparam, w32::UINT_PTR id, w32::DWORD_PTR) {
  auto& windows = stage_windows();
  const auto cover = static_cast<w32::HWND>(id);
  // The transition ends while the stage window still exists, so its subclass can be removed and
  // its cover destroyed before the default handling goes on.
  if (message == w32::WM_DESTROY) {
    if (auto transition = find_transition_by_cover(window, cover)) end_fullscreen_transition(transition);
    return windows.DefSubclassProc(window, message, wparam, lparam);
  }
  // The default handling runs first, so the cover is placed by what the window looks like after
  // the message.
  const w32::LRESULT result = windows.DefSubclassProc(window, message, wparam, lparam);
  // That handling may have ended the transition and destroyed the cover. The subclass is removed
  // along with the cover, so finding it still installed shows that the cover is there to be
  // placed.
  if ((message == w32::WM_MOVE || message == w32::WM_SIZE || message == w32::WM_WINDOWPOSCHANGED ||
       message == w32::WM_DPICHANGED) &&
      windows.GetWindowSubclass(window, fullscreen_cover_subclass_proc, id) != 0) {
    place_fullscreen_cover(window, cover);
  }
  return result;
}

// ---- the transition --------------------------------------------------------------------------------------------

void end_fullscreen_transition(const FullscreenTransitionRef& transition) {
  if (!transition) return;
  std::optional<w32::HWND> cover;
  w32::UINT_PTR timer_id = 0;
  std::shared_ptr<wv2::Controller> controller;
  w32::HWND host_window = w32::kNoWindow;
  {
    // The parts are taken out under the borrow and released after it, because destroying a window
    // sends messages that may come back to this record. A second call finds the parts empty and
    // releases nothing.
    auto t = transition->try_borrow_mut();
    if (!t) return;
    cover = std::exchange(t->cover, std::nullopt);
    timer_id = std::exchange(t->timer_id, 0);
    controller = std::move(t->controller);
    host_window = t->host_window;
  }
  release_transition_parts(host_window, cover, timer_id, std::move(controller));
}

wv2::Hr run_fullscreen_probe_script(wv2::Controller& controller, wv2::ExecuteScriptCompleted completed) {
  auto webview = controller.get_CoreWebView2();
  if (!webview) return webview.error();
  if (!*webview) return wv2::E_POINTER;
  return (*webview)->ExecuteScript(std::string(kFullscreenProbeScript), std::move(completed));
}

// Clears the in-flight mark even for an outdated answer, so that probing can go on, but lets only
// an answer of the current generation decide. If the window is resized while a probe of generation
// 3 runs, the generation becomes 4 and the answer confirms nothing.
void fullscreen_probe_completed(const FullscreenProbe& probe, wv2::Hr result, std::string_view json) {
  const FullscreenTransitionRef transition = probe.transition.lock();
  if (!transition) return;
  const bool candidate = probe_answer_confirms(probe, result, json);
  auto t = transition->try_borrow_mut();
  if (!t) return;
  t->probe_in_flight = false;
  // Assigned either way, so a failed probe also withdraws an earlier confirmation.
  if (t->cover && probe.generation == t->generation) t->page_confirmed = candidate;
}

// Each tick measures the window, updates the record, sets the cover's opacity and perhaps starts a
// page probe. The borrow is given up between these steps, so every later step borrows again and
// rechecks what it relies on.
void fullscreen_transition_tick(w32::HWND, w32::UINT, w32::UINT_PTR timer_id, w32::DWORD) {
  auto& windows = stage_windows();
  const FullscreenTransitionRef transition = find_transition_by_timer(timer_id);
  // Handles a timer message that arrives after its transition has gone.
  if (!transition) {
    windows.KillTimer(w32::kNoWindow, timer_id);
    forget_transition_timer(timer_id);
    return;
  }
  w32::HWND host_window = w32::kNoWindow;
  bool entering = false;
  std::optional<w32::RECT> saved_client_rect;
  {
    auto t = transition->try_borrow();
    if (!t) return;
    host_window = t->host_window;
    entering = t->entering;
    saved_client_rect = t->saved_client_rect;
  }
  const std::optional<WindowGeometry> geometry = measure_window_geometry(host_window);
  // Without a measurement there is no way to tell when to fade, so the cover is taken away at
  // once.
  if (!geometry) {
    end_fullscreen_transition(transition);
    return;
  }
  const bool settled = monitor_geometry_settled(host_window, *geometry, entering, saved_client_rect);
  const Instant now = windows.now();
  std::uint8_t alpha = 255;
  std::optional<w32::HWND> cover;
  {
    auto t = transition->try_borrow_mut();
    if (!t) return;
    // Any move or resize starts the wait anew: a running fade is cancelled, the cover is fully
    // opaque again on this tick, and the new generation turns away the answer of a probe still in
    // flight.
    if (geometry->window != t->last_window_rect || geometry->client != t->last_client_rect) {
      t->last_window_rect = geometry->window;
      t->last_client_rect = geometry->client;
      t->fade_started_at.reset();
      ++t->generation;
      t->page_confirmed = false;
    }
    const auto elapsed = transition_elapsed(t->started_at, now);
    // The last resort: it ends the transition whatever the page, the layout or the fade has
    // reached, even if the geometry keeps changing.
    bool end = elapsed >= kFullscreenCoverDeadline;
    if (!end && !t->fade_started_at) {
      // The fade begins when page, layout and monitor geometry all agree, or at its own deadline
      // if they never do.
      if (elapsed >= kFullscreenFadeDeadline || (t->page_confirmed && t->layout_applied && settled)) {
        t->fade_started_at = now;
      }
    }
    if (!end && t->fade_started_at) {
      // With animations off, the cover vanishes on the tick that would have started the fade.
      if (!t->animate) {
        end = true;
      } else {
        alpha = fullscreen_fade_alpha(transition_elapsed(*t->fade_started_at, now));
        end = alpha == 0;
      }
    }
    if (end) {
      // Ending the transition borrows the record itself and gives up if it can't, so this borrow
      // must be released first.
      t.release();
      end_fullscreen_transition(transition);
      return;
    }
    cover = t->cover;
  }
  if (cover) windows.SetLayeredWindowAttributes(*cover, 0, alpha, w32::LWA_ALPHA);

  std::shared_ptr<wv2::Controller> controller;
  std::uint64_t generation = 0;
  {
    auto t = transition->try_borrow_mut();
    if (!t) return;
    // Probing waits until the layout has been applied and stops once the fade has begun, when an
    // answer could no longer bring it forward. One probe runs at a time, at least one interval
    // after the last.
    if (!t->cover || t->probe_in_flight || t->fade_started_at || !t->layout_applied || !t->controller ||
        transition_elapsed(t->last_probe_at, now) < kFullscreenProbeInterval) {
      return;
    }
    // Marked before the script starts, so another tick can't start a second probe. The generation
    // is copied under the same borrow and ties the answer to the geometry and layout of this
    // moment.
    t->probe_in_flight = true;
    t->last_probe_at = now;
    controller = t->controller;
    generation = t->generation;
  }
  start_page_probe(transition, std::move(controller), host_window, generation, entering);
}

void note_fullscreen_layout_applied(const StageRef& stage) {
  FullscreenTransitionRef transition;
  {
    auto s = stage->try_borrow();
    if (!s) return;
    transition = s->fullscreen_transition;
  }
  if (!transition) return;
  auto t = transition->try_borrow_mut();
  if (!t) return;
  // A new layout may change the page's size, so answers to earlier probes no longer count and a
  // fade already running is called off.
  t->layout_applied = true;
  ++t->generation;
  t->page_confirmed = false;
  t->fade_started_at.reset();
}

void sync_stage_fullscreen(const StageMap& stages, std::optional<ViewKey> fullscreen_view) {
  auto& windows = stage_windows();
  // Creating and dropping covers may re-enter the host and change its map: walk a copy.
  std::vector<StageRef> all;
  all.reserve(stages.size());
  for (const auto& entry : stages) all.push_back(entry.second);
  for (const StageRef& stage : all) {
    // 1–4: switch the stage's fullscreen view and take the concerned view's controller.
    bool entering = false;
    bool entering_from_none = false;
    std::optional<ViewKey> old_view;
    std::shared_ptr<wv2::Controller> controller;
    std::optional<w32::RECT> saved_client_rect;
    w32::HWND stage_window = w32::kNoWindow;
    {
      auto s = stage->try_borrow_mut();
      if (!s) continue;
      // The stage that holds the fullscreen view enters; for the others the next view is none,
      // which makes a stage that had one leave.
      entering = fullscreen_view && s->placements.contains(*fullscreen_view);
      const std::optional<ViewKey> next = entering ? fullscreen_view : std::nullopt;
      // An unchanged stage keeps its running transition.
      if (next == s->fullscreen_view) continue;
      old_view = std::exchange(s->fullscreen_view, next);
      if (old_view) s->dirty.insert(*old_view);
      if (next) s->dirty.insert(*next);
      s->slide.reset();
      s->animation_request = AnimationRequest::None;
      // When leaving, the view that was fullscreen is the one probed, since its page has to report
      // that it is no longer fullscreen.
      const std::optional<ViewKey> concerned = entering ? next : old_view;
      if (concerned) {
        if (const auto it = s->placements.find(*concerned); it != s->placements.end()) {
          controller = it->second.controller;
        }
      }
      entering_from_none = entering && !old_view;
      // Taken out of the stage so that the next entry from the normal state records a fresh one.
      if (!entering) saved_client_rect = std::exchange(s->pre_fullscreen_client_rect, std::nullopt);
      stage_window = s->window;
    }
    // 5: the client area from before fullscreen, kept while fullscreen passes from view to view.
    if (entering_from_none) {
      const auto before = measure_window_geometry(stage_window);
      if (auto s = stage->try_borrow_mut()) {
        s->pre_fullscreen_client_rect = before ? std::optional(before->client) : std::nullopt;
      }
    }
    // 6–12: the cover and its record; any failure leaves the stage without a transition.
    FullscreenTransitionRef made;
    if (const auto geometry = measure_window_geometry(stage_window)) {
      register_fullscreen_cover_class();
      // Created with no size and not visible; the stage window becomes the owner of the popup,
      // which keeps the cover above it.
      const w32::HWND cover = windows.CreateWindowExW(
          w32::WS_EX_NOACTIVATE | w32::WS_EX_LAYERED | w32::WS_EX_TOOLWINDOW | w32::WS_EX_TRANSPARENT,
          kFullscreenCoverClassName, w32::WS_POPUP, 0, 0, 0, 0, stage_window);
      if (cover != w32::kNoWindow) {
        const bool animate = windows.client_area_animation().value_or(false);
        if (windows.SetLayeredWindowAttributes(cover, 0, 255, w32::LWA_ALPHA) == 0) {
          // No record owns the cover yet, so it has to be destroyed by hand. Once the record below
          // holds it, dropping the record does that.
          windows.DestroyWindow(cover);
        } else {
          const Instant now = windows.now();
          made = std::make_shared<FullscreenTransitionCell>();
          {
            // Nobody else can hold the new record yet, so this borrow can't fail.
            auto t = made->try_borrow_mut();
            t->cover = cover;
            t->started_at = now;
            t->last_probe_at = now;
            t->host_window = stage_window;
            t->last_window_rect = geometry->window;
            t->last_client_rect = geometry->client;
            t->controller = controller;
            t->saved_client_rect = entering ? std::nullopt : saved_client_rect;
            t->animate = animate;
            t->entering = entering;
          }
          const w32::UINT_PTR timer_id = windows.SetTimer(w32::kNoWindow, 0, kFullscreenTickMs,
                                                          fullscreen_transition_tick);
          bool armed = timer_id != 0;
          if (armed) {
            // The id is stored in the record before the subclass is tried, so if that step fails,
            // dropping the record also kills the timer.
            made->try_borrow_mut()->timer_id = timer_id;
            register_transition_timer(timer_id, made);
            armed = windows.SetWindowSubclass(stage_window, fullscreen_cover_subclass_proc, subclass_id_of(cover),
                                              0) != 0;
          }
          if (armed) {
            // Shown only after the subclass is in place, so no move or resize of the stage window
            // is missed.
            place_fullscreen_cover(stage_window, cover);
          } else {
            made.reset();  // ends it: the timer, the cover
          }
        }
      }
    }
    controller.reset();
    // 13: the new record replaces the old one, whose last reference ends it.
    FullscreenTransitionRef previous;
    // If the stage is borrowed, the new record isn't stored, and the reset further down ends it.
    if (auto s = stage->try_borrow_mut()) {
      previous = std::exchange(s->fullscreen_transition, std::move(made));
    }
    // Dropped outside the stage's borrow, because destroying the old cover may re-enter the host.
    // The new cover is already up by then, so the page isn't exposed between the two.
    previous.reset();
    made.reset();
    // Requested last, so the layout finds the new transition stored when it reports that it has
    // been applied.
    request_stage_layout(stage);
  }
}

}  // namespace nomvel::engine
