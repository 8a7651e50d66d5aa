#pragma once
// Asking a page whether its tab may be discarded, on the UI thread. The page's discard-safety helper answers a small
// bitmask as JSON text, which is compared as text, never parsed: "1" (loaded, nothing to protect) and "1025" (only
// muted media besides) are safe; "513" and "1537" (the same, but the person acted within the last second) are asked
// again after 200 ms, until the request's 2-second window has passed; anything else, a missing helper's 256 among
// them, is not safe. The last step of a discard asks once more under a 2-second limit, and its verdict is handed to
// the caller exactly once: the tab is discarded (event 39) only while its request is still the current one, and
// kept (event 40) otherwise.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/discard_tasks.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::engine {

struct ViewTaskHost;

enum class DiscardProbeVerdict : std::uint8_t { Safe, Retry, NotSafe };
DiscardProbeVerdict read_discard_probe_answer(std::string_view answer);

// The probe that asks the helper for the whole page; the helper's own `top` view of it for the discard steps.
inline constexpr std::string_view kDiscardSafetyProbeScript =
    "(()=>{try{const mask=globalThis.__nomvel_discard_safety_v1__();return typeof mask==='number'?((mask&(16|32|64))?"
    "mask:1):256}catch(_){return 256}})()";
std::string discard_probe_script(bool top);

// The page's own discard-safety helper, installed in every document of a content view before its page's scripts
// run. It answers the bitmask the probes read: 1 loaded; 2 a beforeunload handler after the person typed; 4 a form
// control changed after typing; 8 editable content or a canvas after typing; 16 audible media or picture-in-picture;
// 32 a running audio context; 64 a live capture track; 128 focus in a child frame; 256 uncertain; 512 the person
// acted within 1 s; 1024 playing media all muted; 2048 an edit within 300 s. Its `top(allowBootstrap)` keeps a mask
// of 1 (muted media aside) only for a page scrolled to its top left whose history holds one entry (two with the
// bootstrap entry), and answers 256 otherwise: what cannot be restored is not thrown away. A page may replace
// what the helper sees of it, which can only keep its own tab or let its own tab go.
extern const std::string_view kDiscardSafetyHelperScript;

inline constexpr std::chrono::milliseconds kDiscardRetryDelay{200};
inline constexpr std::chrono::milliseconds kDiscardProbeWindow{2'000};
inline constexpr std::chrono::milliseconds kFinalDiscardCheckLimit{2'000};
inline constexpr std::string_view kFinalDiscardReentered =
    "caller sink synchronously re-entered final discard during event delivery";
inline constexpr std::string_view kFinalDiscardNotAdmitted = "final discard terminal completion was not admitted";

// ---- The final verdict ------------------------------------------------------------------------------------------

// Who hears the final verdict: the owner's sink for events 39 and 40, the caller's sink and registry (whose view
// registration holds the current discard request and its pending final check), and the caller's failure callback.
struct FinalDiscardCompletion {
  std::function<void(EngineEvent)> events;
  SharedCallerSink sink;
  SharedViewRegistry registry;
  EngineFailureCallback failure;
  ViewKey view;
  std::uint64_t request = 0;
  DiscardWords words;
};

// Safe: under the caller's exclusive turn, a request still current is taken out of the registry, the view retired
// and its registration removed, then event 39; a request replaced meanwhile clears its own pending final check and
// answers 40. No turn: the sink is closed and the failure callback hears `kFinalDiscardReentered`. Not safe: the
// pending final check of this request is cleared and 40 answered.
void deliver_final_discard_verdict(ViewTaskHost& host, const FinalDiscardCompletion& completion, bool safe);

// ---- The probes -------------------------------------------------------------------------------------------------

// One final check: admitted once, by the page's answer or by its timeout.
struct FinalDiscardCheck {
  ViewKey view;
  std::uint64_t request = 0;
  std::uint64_t document = 0;
  platform::Clock::time_point deadline{};
  FinalDiscardCompletion completion;
  bool admitted = false;
};
using SharedFinalDiscardCheck = std::shared_ptr<FinalDiscardCheck>;

// What one view's probing holds.
struct ViewDiscardProbe {
  bool in_flight = false;
  std::optional<platform::Clock::time_point> deadline;  // set by the first probe of a request
  std::optional<std::uint64_t> request;
  std::uint64_t document = 0;  // the committed document probed
  std::optional<NativeTimerHandle> retry_timer;
  std::optional<NativeTimerHandle> check_timer;  // the final check's limit
  SharedFinalDiscardCheck final_check;
};

// The discard itself, which the probes hand their verdicts to.
class DiscardSteps {
 public:
  virtual ~DiscardSteps() = default;
  // The page answered for the request: discard it (safe) or keep it.
  virtual void finish_discard(ViewTaskHost& host, ViewKey view, std::uint64_t request, bool safe) = 0;
  // The request's window passed while the page stayed busy: the shell hears the discard was refused.
  virtual void refuse_discard(ViewTaskHost& host, ViewKey view, std::uint64_t request) = 0;
  // Whether the view may be discarded at all now (audible, capturing, pinned... are the module's to say).
  virtual bool discard_permitted(ViewTaskHost& host, ViewKey view) = 0;
};

struct DiscardProbes {
  std::shared_ptr<DiscardSteps> steps;
  ViewKeyMap<ViewDiscardProbe> views;
};
using SharedDiscardProbes = std::shared_ptr<DiscardProbes>;

// Probes the view for the request: the first probe of a request opens its 2-second window; once it has passed the
// discard is refused; otherwise the probe runs with `discard_probe_answer` as its completion.
void discard_tab_view(ViewTaskHost& host, const SharedDiscardProbes& probes, ViewKey view, std::uint64_t request);
// The probe's completion: nothing once the view's committed document is another than the one probed; otherwise the
// verdict goes on as a task (class 1): safe or not to the discard, a busy page to `arm_discard_retry_task`.
void discard_probe_answer(const SharedDiscardProbes& probes, ViewKey view, std::uint64_t request,
                          const SharedViewCell& cell, std::uint64_t document, platform::webview2::Hr result,
                          std::string_view answer);
// Arms the 200 ms retry that probes the view again for the same request, replacing the view's earlier retry; a
// timer that cannot be armed leaves the window to decide.
void arm_discard_retry_task(ViewTaskHost& host, const SharedDiscardProbes& probes, ViewKey view,
                            std::uint64_t request);

// The last step of a discard: a request no longer current in the caller's registry is answered kept (40) at once;
// no view, no committed document, a probe in flight or a discard the module does not permit is not safe; otherwise
// the page is asked once more under a 2-second limit.
void final_discard_check_task(ViewTaskHost& host, const SharedDiscardProbes& probes, FinalDiscardCompletion completion);
void final_discard_probe_answer(const std::weak_ptr<FinalDiscardCheck>& check, const SharedDiscardProbes& probes,
                                platform::webview2::Hr result, std::string_view answer);
void final_discard_probe_timeout(const std::weak_ptr<FinalDiscardCheck>& check, const SharedDiscardProbes& probes);
// Admits the first of the answer and the timeout: posts the verdict (class 2, keyed by the view as a discard
// completion), which delivers it on the host. A refused post closes the thread's host and fails the caller with
// `kFinalDiscardNotAdmitted`. False for a check already admitted.
bool admit_discard_completion(bool safe, const SharedFinalDiscardCheck& check, const SharedDiscardProbes& probes);

// The caller withdrew the request: its retry stops, its window closes without a verdict, and a final check pending
// under it is admitted as not safe (the view is kept). A request the view is no longer probed for changes nothing.
void cancel_tab_discard(const SharedDiscardProbes& probes, ViewKey view, std::uint64_t request);

}  // namespace nomvel::engine
