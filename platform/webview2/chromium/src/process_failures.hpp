#pragma once
// The processes of a browser and how a view learns that one of them failed.
//
// A view's ProcessFailed comes from four sources: the crash of its renderer (the browser session's
// Target.targetCrashed and the page session's Inspector.targetCrashed, one report for both), a liveness probe
// (Runtime.evaluate of "0") left unanswered for kUnresponsiveAfter on a visible view, told again each
// kUnresponsiveAfter while it stays unanswered, the exit of the browser, and the end of the browser's GPU process.
// The browser's helper processes are read from /proc: every descendant of the browser, its kind from its --type=
// switch.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/platform/process.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// Past this many processes a browser's list is implausible, and the engine refuses it.
inline constexpr std::size_t kMaxListedProcesses = 4'096;
// How often a visible view's renderer is probed, and how often the GPU process is looked at. Each probe wakes the
// browser and the renderer of every visible view even while nothing happens: every two seconds still reports a hang
// within about kUnresponsiveAfter plus two probes.
inline constexpr std::chrono::milliseconds kProbeInterval{2'000};
inline constexpr std::chrono::milliseconds kGpuCheckInterval{2'000};

// One timer for the periodic checks of one browser: each check joins the next tick instead of arming a timer of its
// own, so a browser with a dozen views, each probed every two seconds, and its GPU watch wake the loop once per
// interval rather than once per view. The timer is armed only while a check waits, so a browser with nothing to look
// at does not wake at all. A check that joins while the tick runs waits for the next one.
class SharedTick : public std::enable_shared_from_this<SharedTick> {
 public:
  SharedTick(UiLoop& loop, std::chrono::milliseconds interval) : loop_(loop), interval_(interval) {}
  // `check` runs once, at the next tick: at most one interval from now.
  void join(std::move_only_function<void()> check);
  std::chrono::milliseconds interval() const { return interval_; }

 private:
  void fire();

  UiLoop& loop_;
  std::chrono::milliseconds interval_;
  std::vector<std::move_only_function<void()>> waiting_;
  bool armed_ = false;
};

// The kind of a helper process, from its command line as /proc gives it (arguments separated by NUL bytes, or by
// spaces once the process rewrote it).
ProcessKind process_kind_of_command_line(std::string_view command_line);

// The browser `browser` first, then each of its descendants (children before grandchildren, each level by pid),
// at most kMaxListedProcesses in all. Empty when the browser is gone.
std::vector<ProcessInfo> list_browser_processes(pid_t browser);

class ProcessFailedArgs final : public ProcessFailedEventArgs {
 public:
  explicit ProcessFailedArgs(ProcessFailedKind kind) : kind_(kind) {}
  Result<ProcessFailedKind> get_ProcessFailedKind() override { return kind_; }

 private:
  ProcessFailedKind kind_;
};

// One view's ProcessFailed.
class ViewProcessFailures : public std::enable_shared_from_this<ViewProcessFailures> {
 public:
  // `probe` sends the liveness probe and calls its argument once, when the renderer answered (or the probe failed
  // for another reason than silence); `visible` says whether the view is on the screen now.
  // `gone` runs when the renderer or the browser ended (before the event is raised).
  using Probe = std::function<void(std::move_only_function<void()> answered)>;
  // `tick` paces the probes (its interval is the probe interval); the view's probes share it with the browser's
  // other views.
  ViewProcessFailures(UiLoop& loop, std::shared_ptr<SharedTick> tick, Probe probe, std::function<bool()> visible,
                      std::function<void()> gone)
      : loop_(loop),
        tick_(std::move(tick)),
        probe_(std::move(probe)),
        visible_(std::move(visible)),
        gone_(std::move(gone)) {}

  // Starts the probing; it stops at close().
  void start();
  void set_sender(WebView* sender) { sender_ = sender; }
  // Runs when the renderer crashed, once its ProcessFailed handlers have run (the calls it owed are failed there).
  void set_renderer_ended(std::function<void()> ended) { renderer_ended_ = std::move(ended); }
  HandlerList<WebView, ProcessFailedEventArgs> failed;

  // An event of the view's layer session.
  void on_event(std::string_view method);
  // The browser said the view's renderer crashed (either session; reported once until the view shows a new
  // document).
  void renderer_crashed();
  // The browser ended: reported once; nothing more is reported after it.
  void browser_exited();
  void raise(ProcessFailedKind kind);
  void close();

 private:
  void tick();

  UiLoop& loop_;
  std::shared_ptr<SharedTick> tick_;
  Probe probe_;
  std::function<bool()> visible_;
  std::function<void()> gone_;
  std::function<void()> renderer_ended_;
  WebView* sender_ = nullptr;
  bool closed_ = false;
  bool crashed_ = false;
  bool browser_gone_ = false;
  // The probe in flight: its number and when it was sent. Answers of older probes do not count.
  std::uint64_t probe_number_ = 0;
  std::optional<Clock::time_point> probe_sent_;
  std::optional<Clock::time_point> hang_reported_;  // the last report of the probe now unanswered
};

// Watches the browser's GPU process: when it ends, `ended` runs (once per GPU process); the browser starts another,
// which is then watched in turn.
class GpuProcessWatch : public std::enable_shared_from_this<GpuProcessWatch> {
 public:
  // `tick` paces the checks (its interval is the check interval), shared with the browser's view probes.
  GpuProcessWatch(std::shared_ptr<SharedTick> tick, pid_t browser, std::function<void()> ended)
      : tick_(std::move(tick)), browser_(browser), ended_(std::move(ended)) {}
  void start();
  void stop() { stopped_ = true; }

 private:
  void check();

  std::shared_ptr<SharedTick> tick_;
  pid_t browser_;
  std::function<void()> ended_;
  std::optional<ProcessHandle> browser_handle_;
  std::optional<ProcessHandle> gpu_;
  bool stopped_ = false;
};

}  // namespace nomvel::platform::webview2::chromium
