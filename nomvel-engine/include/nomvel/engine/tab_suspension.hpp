#pragma once
// Suspending the hidden tab views the shell offers, on the UI thread. The shell names the tabs it would like
// suspended under its list's generation (the owner token); of those, the views that are hidden are the candidates.
// Each candidate's page is asked about itself first (the discard-safety helper's mask, through the suspension probe
// script): only a page that answers it is loaded with nothing to lose ("1", or "1025" with muted media) is suspended,
// and only while it is still a hidden candidate showing the same document, no download of its profile runs and the
// browser says it plays no sound. At most 8 pages are asked at a time, each under a 2-second limit. A refused view
// is tried once more after 30 seconds; refused again, it stays awake (`kResumeRefusedLine`) and the shell hears it
// (event 41, with the owner token it was offered under). A view that leaves the candidates is woken; one shown again is
// woken by the web-view layer first, and leaves the candidates once the layout that showed it was applied.
//
// Any call on a suspended view wakes it (a script, a protocol session, a navigation) and nothing says so, so the
// view's own flag, not the record, tells whether it sleeps: each run of the scheduler, and a check every 10 seconds
// while a view is recorded asleep, records a view found awake as awake, and the scheduler asks its page again and
// suspends it as any hidden candidate.
//
// The probe, its limit and the browser's suspension each answer on their own; the ticket a probe runs under decides
// which of them still counts: only the view's current ticket, under its still-live target, moves anything.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/engine/view_suspension.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

struct ViewTaskHost;

inline constexpr std::string_view kSuspendFailedPrefix = "engine: suspend failed: ";
// A busy machine can leave a hidden page's answer late: the log says why the tab stays awake until the retry.
inline constexpr std::string_view kSuspensionProbeLateLine =
    "engine: a hidden tab did not answer whether it may be suspended in time; it is asked again later";
inline constexpr std::chrono::milliseconds kSuspensionProbeLimit{2'000};
inline constexpr std::chrono::milliseconds kSuspensionRetryDelay{30'000};
// How long a page woken behind its suspension's back runs at most before it is found awake.
inline constexpr std::chrono::milliseconds kSuspensionWakeCheckInterval{10'000};
inline constexpr std::size_t kMaxSuspensionProbesInFlight = 8;
// The most views one list offers; a longer list is not taken.
inline constexpr std::size_t kMaxSuspensionCandidates = 1'024;

// The probe's answer, read as its exact text: loaded with nothing to protect, muted media aside.
bool suspension_probe_answer_is_safe(std::string_view answer);

// One probe of a view. The limit's timer, the page's answer and the suspension's completion each hold it; the flags
// are atomic because any of them can come first.
struct SuspensionProbe {
  ViewKey view;
  SharedViewCell cell;
  ViewLiveFlag target;
  std::uint64_t document = 0;
  platform::Clock::time_point deadline{};
  std::uint64_t stamp = 0;  // the view's candidate stamp when the probe started
  std::atomic<bool> expired{false};
  std::atomic<bool> started{false};
  std::optional<NativeTimerHandle> timer;
};
using SharedSuspensionProbe = std::shared_ptr<SuspensionProbe>;

struct SuspensionRetry {
  bool armed = false;  // an entry stored unarmed makes the next refusal final
  bool fired = false;  // the retry was used
  std::optional<NativeTimerHandle> timer;
  std::uint64_t number = 0;
};

struct TabSuspensions {
  std::uint64_t owner_token = 0;  // of the latest list
  ViewKeySet offered;             // the latest list
  ViewKeySet candidates;          // the probe queue: the latest list's hidden views
  ViewKeySet suspended;
  ViewKeyMap<std::uint64_t> stamps;  // the owner token each candidate became one under
  ViewKeySet in_flight;
  ViewKeySet refused;
  ViewKeySet stale;  // abandoned probes whose late answer is still awaited
  ViewKeyMap<SuspensionRetry> retries;
  ViewKeyMap<SharedSuspensionProbe> probes;  // each view's current ticket
  std::optional<NativeTimerHandle> wake_check;  // armed while a view still here is recorded suspended
  std::uint64_t wake_check_number = 0;          // of the latest arming: an older firing is ignored
};

// The shell's list under its owner token. Views that leave it are woken; what is kept of refusals, retries and stamps
// is kept only for views still listed; probes of views no longer listed are abandoned; then the scheduler runs.
void apply_suspension_candidates(ViewTaskHost& host, TabSuspensions& suspensions, const std::vector<ViewKey>& views,
                                 std::uint64_t owner_token);
// The candidates again, from the latest list and the views hidden now: after a layout hid or showed views, the list
// the shell sent before it holds views that only now are (or are no longer) hidden.
void refresh_suspension_candidates(ViewTaskHost& host, TabSuspensions& suspensions);
// Records the views found awake as awake, then starts probes, smallest view key first, while fewer than 8 are in
// flight; the wake check is armed while a view is recorded suspended, and stopped once none is.
void probe_discard_safety(ViewTaskHost& host, TabSuspensions& suspensions);
// The views recorded suspended whose flag reads awake are recorded awake; a flag that cannot be read keeps the record.
void forget_woken_suspensions(ViewTaskHost& host, TabSuspensions& suspensions);
// The ticket is the view's current one and its target is still live.
bool suspension_probe_is_current(ViewTaskHost& host, const TabSuspensions& suspensions,
                                 const SuspensionProbe& ticket);
// The page answered: the view is suspended when everything still holds, else the probe settles as not suspended.
void begin_view_suspension(ViewTaskHost& host, TabSuspensions& suspensions, const SharedSuspensionProbe& ticket,
                           bool safe);
// The browser's suspension of the view; a call it refuses writes `kSuspendFailedPrefix` with the error.
platform::webview2::Hr request_view_suspend(platform::webview2::WebView& web_view,
                                            platform::webview2::TrySuspendCompleted completed);
void settle_suspension_probe(ViewTaskHost& host, TabSuspensions& suspensions, const SharedSuspensionProbe& ticket,
                             bool suspended);
void on_suspension_probe_timeout(ViewTaskHost& host, TabSuspensions& suspensions,
                                 const SharedSuspensionProbe& ticket);
void on_suspension_retry_timer(ViewTaskHost& host, TabSuspensions& suspensions, ViewKey view, std::uint64_t number);
void on_suspension_wake_check(ViewTaskHost& host, TabSuspensions& suspensions, std::uint64_t number);

}  // namespace nomvel::engine
