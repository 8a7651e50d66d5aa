#pragma once
// The navigation observer of a content view: it turns the web view's native navigation events into the document
// life of the view's cell (binding a started navigation to the document the engine requested, following redirects,
// marking the commit, rolling back a navigation that ends before it commits), keeps the view's per-site records in
// step, reports loading, and hands every committed document to the presentation gate, a keyed host task that
// withdraws the view and presents it again only once its content source passed the policy. A gate that cannot even
// be queued retires the view: a committed document is never shown ungated.
//
// UI thread only, inside the web view's event callback, possibly while the host is busy: everything that needs the
// host is posted, never run inline. The cell's lock is held only across the decision; records in use (borrowed) are
// skipped for the event, never waited for.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/downloads.hpp"
#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/event_router.hpp"
#include "nomvel/engine/host_task.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::core::blocker {
struct ActivityCell;
}
namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

inline constexpr std::string_view kGateNotAdmittedText =
    "security: committed-document presentation gate was not admitted";
// A committed URL longer than this is not kept as the view's current web URL.
inline constexpr std::size_t kCurrentWebUrlLimit = 32'768;
// Whether a committed URL is kept as the view's current web URL: at most 32,768 bytes, "http://" or "https://" in
// any case of letters.
bool keeps_current_web_url(std::string_view url);
// The failure kind event 22 carries for an aborted navigation with a notice.
inline constexpr std::uint8_t kAbortedNoticeKind = 5;

enum class NavigationEventKind : std::uint8_t {
  NavigationStarted = 0,
  NavigationRedirected = 1,
  DocumentCommitted = 2,
  NavigationSucceeded = 3,
  NavigationAborted = 4,  // completed with web error status 9 or 14
  NavigationFailed = 5,   // completed with any other web error status
};

// One native event, built by the web-view layer.
struct NativeNavigationEvent {
  NavigationEventKind kind = NavigationEventKind::NavigationStarted;
  std::string url;  // kinds 0 to 2
  std::uint64_t navigation = 0;
};

// The web error statuses that make a failed completion an abort.
inline constexpr std::int32_t kWebErrorConnectionAborted = 9;
inline constexpr std::int32_t kWebErrorOperationCanceled = 14;
NavigationEventKind completion_event_kind(bool success, std::int32_t web_error_status);

// The view's event target: its live flag (empty once the view sends no more events) and the host's event sink.
struct ViewEventTarget {
  std::mutex mutex;
  std::optional<ViewLiveFlag> flag;
  EngineEventSink events;
};
using SharedViewEventTarget = std::shared_ptr<ViewEventTarget>;
// The live flag, when the target still has one that reads live.
std::optional<ViewLiveFlag> view_event_target(ViewEventTarget& target);
// Hands the event with the live flag to the sink; dropped when the flag is gone.
void emit_view_event(ViewEventTarget& target, EngineEvent event);
// A view event's report naming the view, its other fields empty.
ViewReport view_report_for(ViewKey view);

// The view's basic-authentication prompt target: its two accepted origins and its prompt slot.
class AuthPromptTarget {
 public:
  virtual ~AuthPromptTarget() = default;
  virtual bool in_use() const = 0;
  virtual void set_pending_site(std::optional<core::SiteKey> site) = 0;
  virtual void set_committed_site(std::optional<core::SiteKey> site) = 0;
  // Clears the prompt slot, answering a prompt taken out with no credentials; the withdrawn prompt's id.
  virtual std::optional<std::uint32_t> clear_auth_prompts() = 0;
};
// Resets the target after its accepted origins changed; a withdrawn prompt is reported with event 56.
void reset_auth_prompts(AuthPromptTarget& prompts, ViewEventTarget& target, ViewKey view);

// The agent context's page record of the view.
class AgentPageRecord {
 public:
  virtual ~AgentPageRecord() = default;
  virtual bool in_use() const = 0;
  // A navigation began: when the record waits, armed, for its current document, that epoch is interrupted and the
  // record takes its step.
  virtual void navigation_started() = 0;
  // The document of `epoch` committed: it becomes the current document (marked navigated), the expectations of
  // other epochs drop, the deadline clears and the armed timer is cancelled. The record's state byte.
  virtual std::uint8_t document_committed(std::uint64_t epoch) = 0;
  // After the owner registry is in step: re-evaluation and step.
  virtual void reevaluate() = 0;
};

// The content-protection listener: the callback runs after a commit while the listener is active.
struct ContentProtectionListener {
  std::uint32_t watch_count = 0;
  bool watching = false;
  std::function<void()> callback;
};
// The view's content record: its content styles (re-keyed to a URL), its listener and its current web URL.
struct ViewContentRecord {
  std::function<void(std::string_view url)> rekey_content_styles;
  BorrowCell<ContentProtectionListener> listener;
  std::shared_ptr<const std::string> current_web_url;
};

// Set by engine code that expects a navigation of its own to end; taken by the observer.
struct ExpectedNavigation {
  bool expected = false;
  std::uint64_t navigation = 0;
};

// A load in progress: one more in the page-load activity record for the token's life, stamped at both ends.
class PageLoadActivity {
 public:
  explicit PageLoadActivity(std::shared_ptr<core::blocker::ActivityCell> record);
  ~PageLoadActivity();
  PageLoadActivity(const PageLoadActivity&) = delete;
  PageLoadActivity& operator=(const PageLoadActivity&) = delete;

 private:
  std::shared_ptr<core::blocker::ActivityCell> record_;
};

// What the follow-up tasks capture.
struct PresentationRearmTask {
  ViewLiveFlag target;
  SharedViewCell cell;
  ViewKey view;
  std::uint64_t epoch = 0;
};
struct LoadCompletedTask {
  ViewLiveFlag target;
  SharedViewCell cell;
  ViewKey view;
  std::uint64_t epoch = 0;
};
// How the ended navigation relates to what the engine expected: 1 aborted, 2 the expected navigation, 0 otherwise.
inline constexpr std::uint8_t kEndedUnexpected = 0;
inline constexpr std::uint8_t kEndedAborted = 1;
inline constexpr std::uint8_t kEndedExpected = 2;
struct NavigationEndedTask {
  ViewLiveFlag target;
  SharedViewCell cell;
  ViewKey view;
  bool restored = false;
  std::optional<std::uint64_t> epoch;  // after the roll-back
  std::uint64_t ended_epoch = 0;
  std::uint8_t expectation = kEndedUnexpected;
};

// The bodies of the posted tasks (view construction's gate and the event handlers' follow-ups).
class NavigationTaskBodies {
 public:
  virtual ~NavigationTaskBodies() = default;
  virtual void presentation_rearm(EngineHost& host, PresentationRearmTask task) = 0;
  virtual void load_completed(EngineHost& host, LoadCompletedTask task) = 0;
  virtual void navigation_ended(EngineHost& host, NavigationEndedTask task) = 0;
};

struct NavigationObserver {
  std::shared_ptr<bool> initial_blank;
  std::shared_ptr<bool> awaiting_commit;
  ViewKey view_key;
  SharedViewCell cell;
  std::weak_ptr<AuthPromptTarget> auth_prompt_target;
  std::weak_ptr<CommittedSiteRecord> page_state;
  std::weak_ptr<AgentPageRecord> agent_page;
  SharedViewEventTarget target;
  std::shared_ptr<ViewContentRecord> content;
  std::shared_ptr<ExpectedNavigation> expected_navigation;
  std::shared_ptr<NavigationTaskBodies> tasks;
  // The page-load activity record; none stands for the process-wide one.
  std::shared_ptr<core::blocker::ActivityCell> activity;
  std::optional<PageLoadActivity> load_activity;
  // Run as a navigation (not a redirect) starts, before the cell begins its document: the page being left is still
  // the committed one.
  std::function<void()> leaving;
};

void observe_native_navigation(NavigationObserver& observer, const NativeNavigationEvent& event);

// The web view's navigation events as the observer's: NavigationStarting (a redirect when IsRedirected), then
// ContentLoading as the commit of the navigation's latest URL, then NavigationCompleted by its success and web error
// status. The handlers hold the observer for the web view's life; an event whose arguments cannot be read is
// dropped. The refused subscription's error (and nothing left subscribed) otherwise.
std::expected<void, platform::webview2::Hr> subscribe_navigation_observer(platform::webview2::WebView& web_view,
                                                                         std::shared_ptr<NavigationObserver> observer);

}  // namespace nomvel::engine
