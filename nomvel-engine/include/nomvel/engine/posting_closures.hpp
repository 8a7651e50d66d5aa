#pragma once
// The closures that run on some thread (a timer, a WebView2 completion, a port operation) only to post one task to
// the engine host. Each posts with its row's class and key (kind 17, the plain key, is no key at all; any other kind
// is keyed by the view the closure names) and, when the host refuses, runs its row's refusal path exactly once, so
// that nobody is left waiting: a task nobody waits for is dropped, anything else answers or closes what waits.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "nomvel/engine/host_task.hpp"
#include "nomvel/engine/host_utilities.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/engine/work_action_state.hpp"

namespace nomvel::engine {

struct AgentContextPort;
struct EngineOperation;

// What a refused post does.
enum class RefusalPath : std::uint8_t {
  Dropped,           // nobody waits for the task
  CallbackWithZero,  // the caller's callback is fired with 0
  ActionRefused,     // the handed-over action is taken back and completed with `kWorkActionRefused`
  AgentPortFailed,   // the agent port fails, once
  OperationClosing,  // the operation record is marked closing
  CallerTold,        // the caller hears that its request did not start (a navigation: kind 21 with the request)
};

inline constexpr std::uint8_t kWorkActionRefused = 13;

struct PostingClosureRow {
  std::string_view trigger;
  HostTaskClass task_class = HostTaskClass::Ordinary;
  std::optional<HostTaskKeyKind> key;  // none: the plain key
  RefusalPath refusal = RefusalPath::Dropped;
};

inline constexpr std::array<PostingClosureRow, 16> kPostingClosureRows = {{
    {"site cookie probe request", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"content-style policy update", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"warm spare request", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"tab view transfer between windows", HostTaskClass::Ordinary, std::nullopt, RefusalPath::CallbackWithZero},
    {"stage step of a fullscreen transition", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"tab discard", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"discard probe timer", HostTaskClass::ViewState, HostTaskKeyKind::DiscardCompletion, RefusalPath::Dropped},
    {"small host task", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"download sites update", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"extension tab operation", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"agent port reply", HostTaskClass::AgentCallback, std::nullopt, RefusalPath::AgentPortFailed},
    {"operation record wake", HostTaskClass::AgentCallback, std::nullopt, RefusalPath::OperationClosing},
    {"agent port request", HostTaskClass::AgentCallback, std::nullopt, RefusalPath::AgentPortFailed},
    {"Work resource action hand-over", HostTaskClass::WorkResource, std::nullopt, RefusalPath::ActionRefused},
    {"agent context probe retry", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"Work observation frame", HostTaskClass::AgentCallback, std::nullopt, RefusalPath::OperationClosing},
}};

// The relays that move a request to the engine host (plain key), silently or with the answer of their row.
enum class RelayMember : std::uint8_t {
  Navigation,
  CookieBookkeeping,
  PasswordCapture,
  ExtensionTab,
  BrowsingData,
  WorkWebsiteData,
  ErasureStart,
  MediaRequest,
  OtherEngineOperation,
};
inline constexpr std::array<PostingClosureRow, 9> kRelayClosureRows = {{
    {"navigation relay", HostTaskClass::Ordinary, std::nullopt, RefusalPath::CallerTold},
    {"cookie bookkeeping relay", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"password capture relay", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"extension tab relay", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"browsing data relay", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"Work website data relay", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"erasure start relay", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"media request relay", HostTaskClass::AgentCallback, std::nullopt, RefusalPath::OperationClosing},
    {"other engine operation relay", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
}};
constexpr const PostingClosureRow& relay_row(RelayMember member) {
  return kRelayClosureRows[static_cast<std::size_t>(member)];
}

// The entry closures: a port operation, a desktop entry or a completion that only copies what it captured into one
// task for the host. A refused post is dropped without a word by the closure itself; the operations whose callers
// must hear of a refusal go through the admission family instead.
enum class EntryClosure : std::uint8_t {
  PortViewTask,
  SelectionQuery,
  MediaWatchCompletion,
  ExtensionStart,
  ElementPickerCancel,
  PageReaderLookup,
  PageQuery,
  ExtensionRemoval,
  ViewMute,
  PagePollsRearm,
  PageReaderTask,
  PageMemoryQuery,
  DiscardSafetyProbe,
  FirstPaintCommit,
};
inline constexpr std::array<PostingClosureRow, 14> kEntryClosureRows = {{
    {"port view task", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"selection query", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"media watch completion", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"extension start", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"element picker cancel", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"page-reader lookup", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"page query", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"extension removal", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"view mute", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"page polls rearm", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"page reader task", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    {"page memory query", HostTaskClass::Ordinary, std::nullopt, RefusalPath::Dropped},
    // The probe's list is the newest word on which views to probe: it goes ahead of ordinary work.
    {"discard safety probe", HostTaskClass::ViewState, std::nullopt, RefusalPath::Dropped},
    // Keyed by the view, so that a newer commit of the same view replaces one still waiting.
    {"first paint commit", HostTaskClass::PageUpkeep, HostTaskKeyKind::TitleChange, RefusalPath::Dropped},
}};
constexpr const PostingClosureRow& entry_row(EntryClosure entry) {
  return kEntryClosureRows[static_cast<std::size_t>(entry)];
}
// Posts `task` for `view` (keyed rows only use it) as the entry's row says; false when the host refused it.
bool post_entry_closure(EntryClosure entry, ViewKey view, HostTaskFn task);

// A refusal of a Work resource action: its code and the engine clock's milliseconds when it was refused.
struct WorkActionRefusal {
  std::uint8_t code = 0;
  std::uint64_t at_ms = 0;
  friend bool operator==(const WorkActionRefusal&, const WorkActionRefusal&) = default;
};

// The reply of an action as the Work side leaves it: still waited for, or already settled by the Work side.
inline constexpr std::uint8_t kWorkReplySettled = 2;
inline constexpr std::uint8_t kWorkReplyWaiting = 3;

// A Work resource action waiting for its admission (work_resource_action.hpp): completed once, with a refusal when
// it is not carried out. No `complete` means nobody takes the answer: the operation is closed instead.
struct PendingWorkAction {
  std::move_only_function<void(WorkActionRefusal)> complete;
  // Where the action's outcome goes once it ran; without it the requester hears code 10 through `complete`.
  std::move_only_function<void(WorkActionOutcome)> outcome;
  bool withdrawn = false;  // the Work side took the action back before it ran
  ViewKey resource;
  std::shared_ptr<EngineOperation> operation;
  WorkActionParameters parameters;
  std::uint64_t first_generation = 0;
  std::uint64_t second_generation = 0;
  std::uint64_t window_start_ms = 0;  // inclusive, on the engine clock
  std::uint64_t window_end_ms = 0;    // exclusive
  bool page_read_granted = false;
  std::uint8_t attempt = 0;
  std::uint64_t captured_ms = 0;  // the engine clock when the Work side made the action
  std::shared_ptr<std::atomic<std::uint8_t>> reply_state = std::make_shared<std::atomic<std::uint8_t>>(kWorkReplyWaiting);
};
// The action as it is handed over: taken out of its owner's slot and shared between the closure and the task.
using SharedWorkAction = std::shared_ptr<base::PoisonableLock<std::optional<PendingWorkAction>>>;

// What the refusal paths answer or close; only the one the row names is read.
struct RefusalTarget {
  std::shared_ptr<CompletionSlot> callback;
  SharedWorkAction action;
  std::shared_ptr<AgentContextPort> port;
  std::shared_ptr<EngineOperation> operation;
  // Tells the caller its request did not start; called at most once.
  std::shared_ptr<std::move_only_function<void()>> caller_notice;
};

// Posts `task` as the row says; false when the host refused it, after the refusal path ran.
bool post_closure(const PostingClosureRow& row, ViewKey view, HostTaskFn task, const RefusalTarget& target);

}  // namespace nomvel::engine
