#pragma once
// The timed steps of a Work resource view that its pump runs at every wake: the observation frames (never closer
// than 250 ms apart), the URL confirmation once the page's document is ready, the probe of a quiet hand-off, the
// suspension of the hidden web view behind a 3-second guard, and the one-shot timeout behind the view's deadline.
// Each of them arms its delays on the UI thread's native timer table, and each timer only wakes the view's operation
// record so that the pump decides again. A timer that cannot be armed never blocks the pump: every step answers so.
// UI thread only, but for the shared flags and the hand-off sink, which a capture's completion, the requester and the
// probe's completion read and clear from other threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/engine/agent_request_guard.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/engine/work_frame.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

struct AgentBrowsingContext;
struct AgentViewServices;
struct WorkRendering;

inline constexpr std::chrono::milliseconds kFrameCaptureSpacing{250};
inline constexpr std::chrono::milliseconds kOpeningFrameDelay{100};
inline constexpr std::chrono::milliseconds kUrlConfirmationDelay{500};
inline constexpr std::chrono::milliseconds kSuspensionGuardDelay{3'000};

using SharedFlag = std::shared_ptr<std::atomic<std::uint8_t>>;
inline SharedFlag make_shared_flag() { return std::make_shared<std::atomic<std::uint8_t>>(0); }

// Wakes the view's operation record so that its pump runs again.
using ViewWake = std::function<void()>;

// ---- observation frames -------------------------------------------------------------------------------------------

// A captured frame with the capture it answers.
struct ViewFrame {
  ViewKey key;
  std::uint64_t serial = 0;
  GuardNavigationIdentity navigation;
  std::optional<WorkFrame> frame;  // none when the capture failed
};

// What the view keeps of its frame captures.
struct ViewFrameCapture {
  bool due = false;
  std::optional<platform::Clock::time_point> deadline;
  std::optional<platform::Clock::time_point> last_capture;
  std::uint64_t serial = 0;  // saturating
  std::optional<NativeTimerHandle> timer;
  // Shared with the capture's completion and the requester.
  SharedFlag in_flight = make_shared_flag();
  SharedFlag requested = make_shared_flag();
  // The last capture delivered, for whoever reads the view's frames.
  std::shared_ptr<const ViewFrame> latest;
};

// One capture to start: the view, its serial, the rendering it is composed by, the navigation it belongs to and the
// two flags; the completion clears `in_flight`.
struct ViewFrameCaptureStart {
  ViewKey key;
  std::uint64_t serial = 0;
  std::shared_ptr<WorkRendering> rendering;
  std::shared_ptr<platform::webview2::WebView> web_view;
  GuardNavigationIdentity navigation;
  SharedFlag in_flight;
  SharedFlag requested;
};
// False when the capture could not be started (the start was dropped).
using ViewFrameStarter = std::function<bool(ViewFrameCaptureStart)>;

// What the pump knows of the view when it runs the frame step.
struct ViewFrameInputs {
  ViewKey key;
  bool record_closing = false;  // the operation record is closing
  bool retire_pending = false;
  bool open_pending = false;
  bool on_confirmed_page = false;
  bool port_ready = false;
  // An observation step, an action, a navigation item or a history item is running.
  bool step_running = false;
  // The post-action rendering when active, else the observation rendering when active.
  std::shared_ptr<WorkRendering> rendering;
  std::shared_ptr<platform::webview2::WebView> web_view;
  AgentRequestGuard* guard = nullptr;
  // Without a guard: the navigation the view's page is known by, none while the view is not on its page.
  std::optional<GuardNavigationIdentity> navigation;
};

// The post-action request: a capture now, unless the last one was less than 250 ms ago.
void request_post_action_frame(ViewFrameCapture& frames);
// An opening view's first frame: no earlier than 100 ms after now, handed the rendering's requested flag.
void start_opening_frame_capture(ViewFrameCapture& frames, WorkRendering& rendering, platform::Clock::time_point now);

// The frame step, at each wake and after the post-action request.
void capture_work_view_frame(const std::shared_ptr<ViewFrameCapture>& frames, const ViewFrameInputs& inputs,
                             const ViewFrameStarter& start, const ViewWake& wake, platform::Clock& clock);

// The starter over the real capture of a whole frame: its completion clears in-flight, hands the frame on and wakes
// the view. Refuses a start without a web view or a rendering with a controller.
ViewFrameStarter work_view_frame_starter(std::function<void(ViewFrame)> deliver, ViewWake wake);

// ---- URL confirmation ---------------------------------------------------------------------------------------------

struct UrlConfirmationCell {
  // The armed 500 ms timer and the guard's ready record it hands over when it fires.
  std::optional<NativeTimerHandle> timer;
  // Filled by the timer: the notifier, held weakly, and the identity it was handed with.
  struct Slot {
    std::weak_ptr<std::atomic<std::uint8_t>> notifier;
    GuardPageIdentity identity{};
  };
  std::optional<Slot> slot;
};

enum class UrlConfirmationState : std::uint8_t { Confirmed, Pending, Failed, NotArmed };
struct UrlConfirmation {
  UrlConfirmationState state = UrlConfirmationState::Pending;
  std::string url;  // the committed URL when confirmed
};

// Without a handed-over record: arms the 500 ms timer once the guard's document is ready. With one: confirms the
// view's current URL against the guard's kind rules, settling or ending the guard.
UrlConfirmation confirm_view_url(const std::shared_ptr<UrlConfirmationCell>& cell,
                                 const std::shared_ptr<platform::webview2::WebView>& web_view, AgentRequestGuard& guard,
                                 const ViewWake& wake);

// ---- hand-off probe -----------------------------------------------------------------------------------------------

// Shared with the front end while a person holds the page.
struct HandOffSink {
  std::atomic<std::uint8_t> busy{0};
  std::atomic<std::uint8_t> live{0};
  std::atomic<std::uint64_t> activity{0};  // only grows
  std::function<void(std::uint8_t)> receiver;
};

struct HandOffProbe {
  platform::Clock::time_point now{};
  std::uint64_t engine_millis = 0;
  SharedOperation record;
  std::shared_ptr<platform::webview2::WebView> web_view;
  HandOffIdentities identities;
  std::shared_ptr<HandOffSink> sink;  // its busy flag is the completion's to clear
};

// The agent port's probe submission.
class HandOffProbePort {
 public:
  virtual ~HandOffProbePort() = default;
  virtual bool submit_hand_off_probe(HandOffProbe probe) = 0;
};

struct HandOffProbeInputs {
  // The observation window exists and was just placed against its owner (`observation_window_placed`).
  bool window_placed = false;
  bool first_presentation_due = false;
  std::shared_ptr<HandOffSink> sink;
  std::shared_ptr<platform::webview2::WebView> web_view;
  AgentRequestGuard* guard = nullptr;
  HandOffProbePort* port = nullptr;  // none once the view's port is gone
  SharedOperation record;
};

// Submits one probe of a hand-off whose person has been quiet for 300 ms; answers whether one was submitted.
bool probe_quiet_hand_off(const HandOffProbeInputs& inputs, platform::Clock& clock);

// ---- suspension ---------------------------------------------------------------------------------------------------

inline constexpr std::uint8_t kSuspensionNoWebView = 9;
inline constexpr std::uint8_t kSuspensionRefused = 7;
// The step's answer once the suspension ended or its guard fired: the pump only waits for the view to be quiet.
inline constexpr std::uint8_t kSuspensionSettled = 1;

struct SuspensionWait {
  std::unique_ptr<PendingStep> step;
  StepPayload data;
  NativeTimerHandle guard_timer;
};
// Exclusively borrowed.
struct SuspensionWaitCell {
  bool borrowed = false;
  std::optional<SuspensionWait> wait;
};

struct AgentViewSuspension {
  bool activate = false;
  bool suspend_requested = false;
  std::shared_ptr<SuspensionWaitCell> cell = std::make_shared<SuspensionWaitCell>();
};

// Suspends the view's web view (none: `context` is null or has no web view, answered 9) behind a 3-second guard;
// the step is answered when the suspension ends or the guard fires. A busy cell, an unarmable guard or a suspension
// already requested marks the record closing and answers 7.
void suspend_agent_view(const AgentViewServices& services, AgentBrowsingContext* context,
                        AgentViewSuspension& suspension, std::unique_ptr<PendingStep> step, StepPayload data);

// ---- view timeout -------------------------------------------------------------------------------------------------

// A one-shot timeout of `duration` that runs the caller's data and then wakes the owner, when the owner still
// exists. Nothing is armed for a zero duration, more than 32 bits of milliseconds, an overflowing deadline or a
// refused registration (the created timer is killed); below 10 ms the period is 10 ms.
std::optional<NativeTimerHandle> arm_view_timeout(std::weak_ptr<EngineOperation> owner, NativeTimerCallback data,
                                                  std::chrono::nanoseconds duration);

}  // namespace nomvel::engine
