#pragma once
// The one-shot callbacks an agent view's native handlers run when its page changes: a navigation starts, moves on or
// ends, the location changes by itself, or one of the view's processes exits. Each brings up to date the view's
// navigation record (the request guard of a Work resource view, else the agent context's navigation gate), the view's
// semantic-runtime state, and the owner waiting for the outcome. An owner waits in one of three ways: on its page
// callback alone, on an engine operation record that is woken, or on a continuation posted as an engine task whose
// refusal fails the owner's agent-context port. An owner is never lost: where the post form fails the port, the wake
// form marks the operation closing and wakes it. UI thread only; the records are locked only inside their own
// operations, and a locked-out record counts as its answer 2.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/engine/agent_browsing_context.hpp"
#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/agent_navigation_gate.hpp"
#include "nomvel/engine/agent_request_guard.hpp"
#include "nomvel/engine/operation_records.hpp"

namespace nomvel::engine {

// The semantic-runtime phases these callbacks set, and the one they never leave.
inline constexpr std::uint8_t kSemanticDocumentChanging = 2;
inline constexpr std::uint8_t kSemanticMovedOn = 3;
inline constexpr std::uint8_t kSemanticRetired = 4;

// The view's semantic-runtime state as the callbacks see it.
class AgentSemanticMarks {
 public:
  virtual ~AgentSemanticMarks() = default;
  virtual std::uint8_t semantic_phase() = 0;
  virtual void set_semantic_phase(std::uint8_t phase) = 0;
  // The state's end check: true when the document it prepared is done with and a reload may end the guard.
  virtual bool semantic_end_check() = 0;
  // Whether a new semantic document can begin now.
  virtual bool can_begin_document() = 0;
};
// Sets the phase unless the state is retired (phase 4 is kept).
void mark_agent_semantic_phase(AgentSemanticMarks& state, std::uint8_t phase);

// A text a native event handed over (a start's URI, an event's URL); its release runs once, when it is dropped.
class AgentEventText {
 public:
  explicit AgentEventText(std::string text, std::function<void()> released = nullptr)
      : text_(std::move(text)), released_(std::move(released)) {}
  AgentEventText(AgentEventText&& other) noexcept
      : text_(std::move(other.text_)), released_(std::exchange(other.released_, nullptr)) {}
  AgentEventText& operator=(AgentEventText&&) = delete;
  AgentEventText(const AgentEventText&) = delete;
  ~AgentEventText() {
    if (released_) released_();
  }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
  std::function<void()> released_;
};

// What the owner's continuation is posted for.
enum class AgentContinuationKind : std::uint8_t {
  Changed,       // the record changed: the owner looks again
  SignIn,        // the guard ended on a sign-in page
  Outcome,       // the gated navigation's one outcome
  Secondary,     // a secondary navigation's result
  ProcessExit,   // the browser process exited
  RendererLoss,  // the render process exited during a navigation or while in recovery mode
};
struct AgentContinuation {
  AgentContinuationKind kind = AgentContinuationKind::Changed;
  std::optional<AgentGateOutcome> outcome;
  std::optional<std::uint8_t> secondary_result;
};

// How the owner waits.
enum class AgentOwnerWait : std::uint8_t { Callback, Operation, EngineTask };

// Posts a continuation to the engine host's agent-callback class; false when the host refused it.
bool post_agent_continuation_task(std::uint8_t kind, std::uint8_t task_class, std::function<void()> task);

// A callback's closure.
struct AgentViewCallbacks {
  std::weak_ptr<AgentSemanticMarks> semantic;
  std::shared_ptr<AgentNavigationGate> gate;
  // Present for Work resource views.
  std::shared_ptr<AgentRequestGuard> guard;
  // The owner's callback, handed a captured page or a reported URL (as a page of identity zero).
  std::function<void(const GuardPage&)> callback;
  // The view's current URL, bounded where it is read; none when it cannot be read.
  std::function<std::optional<std::string>()> read_url;
  // An owner on an engine operation record.
  SharedOperation operation;
  // An owner continuing in an engine task: its continuation, how it is posted, and its agent-context port.
  std::function<void(AgentContinuation)> continuation;
  AgentTaskPoster post = post_agent_continuation_task;
  SharedAgentPort port;
};

// ---- Location changes ---------------------------------------------------------------------------------------------

// Without a guard the gate's `note_location_change` answer; with one `note_guarded_location`'s (2 for a URL that
// cannot be read). Answer 2 sets the moved-on mark; otherwise a captured page sets it and goes to the owner's callback,
// and an ended guard sets it.
std::uint8_t on_agent_view_changed(const AgentViewCallbacks& c);
// As above; then answer 1 wakes the owner. Answer 2 marks the operation closing and wakes it without a guard, and
// wakes it with one.
std::uint8_t on_agent_view_changed_wake(const AgentViewCallbacks& c);
// As the wake form with the continuation posted instead of a wake; a refused post fails the port once, and answer 2
// without a guard fails the port at once.
std::uint8_t on_agent_view_changed_post(const AgentViewCallbacks& c);

// ---- Navigation starts ----------------------------------------------------------------------------------------------

// 1 lets the navigation proceed, 0 cancels it. Without a guard the gate decides (`decide_agent_navigation_start`).
// With one: the guard's start admission decides; a refused start hands a captured page to the owner's callback. An
// admitted start is cancelled and the guard ended when the reload check applies and the semantic state's end check
// agrees (a state that no longer exists agrees). The reload check applies when the hand-off window waits for its
// first start and the URI is not its target (the reload mark is then left alone), else when the reload mark was set.
// The URI text is released on every path.
std::uint8_t decide_agent_navigation_start(const AgentViewCallbacks& c, AgentEventText uri);

// ---- Navigation events --------------------------------------------------------------------------------------------

// The post form. With a guard: the feed's locked-out answer, or a change while no new document can begin, fails the
// port; otherwise a captured page goes to the owner's callback, an ended guard posts the sign-in continuation when it
// ended on a sign-in page and fails the port otherwise, and a change posts the continuation. Without a guard: a locked
// gate, or an outcome that commits a document while none can begin, fails the port; a secondary navigation's result
// and the outcome are posted. A refused post fails the port.
void on_agent_navigation_event(const AgentViewCallbacks& c, const AgentGateEvent& event);
// The same with wakes for posts, and the operation marked closing and woken where the port would fail.
void on_agent_navigation_event_wake(const AgentViewCallbacks& c, const AgentGateEvent& event);
// Feeds the guard or gate only; a captured page still goes to the owner's callback.
void on_agent_navigation_event_quiet(const AgentViewCallbacks& c, const AgentGateEvent& event);

// ---- Process exits and small forms ---------------------------------------------------------------------------------

inline constexpr std::uint8_t kAgentBrowserProcessExited = 0;
inline constexpr std::uint8_t kAgentRenderProcessExited = 1;

// A browser-process exit sets the document-changing mark, enters recovery mode and continues the owner. A
// render-process exit enters recovery mode first: 0 (the gate was idle) ends there, 2 fails the owner; otherwise the
// document-changing mark is set and the renderer-loss continuation goes out. Other kinds change nothing.
void on_agent_process_failed(const AgentViewCallbacks& c, std::uint8_t kind);
// Hands the reported URL to the owner's callback.
void deliver_agent_url(const AgentViewCallbacks& c, std::string_view url);
// An event that arrives after the owner gave up: fails its port once and releases the text.
void fail_agent_port_on_event(const SharedAgentPort& port, AgentEventText text);
// An event whose text nobody needs.
void drop_event_text(AgentEventText text);

}  // namespace nomvel::engine
