#pragma once
// The shell's orderly end (message 166). Within the deadline the message carries it settles what the shell still owes
// the rest of the program - the Work page lanes and the agent browser, the blocked-request tallies, the content-
// blocker results, storage, the content-policy compiler and the engine's native cleanup - proves each of them, writes
// a line for each it cannot prove, answers every operation and request still waiting, stores its terminal state in
// `phase` and answers the requester with it. No failure stops the sequence; every wait is bounded by the deadline.

#include <cstdint>
#include <memory>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;

// The terminal states, stored in `ShellState::phase`.
inline constexpr std::uint8_t kShellTerminalClean = 1;
inline constexpr std::uint8_t kShellTerminalIncomplete = 2;
// The shutdown message's deadline (seconds at 8, nanoseconds at 16) and the requester's reply sender.
inline constexpr std::size_t kShutdownDeadlineSecondsAt = 8;
inline constexpr std::size_t kShutdownDeadlineNanosAt = 16;
inline constexpr std::size_t kShutdownReplyAt = 24;

inline constexpr const char* kPreflightNotProven = "shutdown: storage durability preflight was not proven";
inline constexpr const char* kBlockerFoldingLate = "shutdown: pre-Store blocker result folding deadline passed";
inline constexpr const char* kBlockerFoldingPanicked = "shutdown: pre-Store blocker result folding panicked";
inline constexpr const char* kStorageTeardownRejected = "shutdown: storage rejected terminal teardown";
inline constexpr const char* kStorageEndNotProven =
    "shutdown: storage actor termination was not proven before the deadline";
inline constexpr const char* kAgentCleanupNotProven = "shutdown: agent browser lifecycle did not prove complete cleanup";
inline constexpr const char* kAgentOwnerMissing = "shutdown: agent browser lifecycle owner is missing";
inline constexpr const char* kCompilerTerminationNotProven =
    "shutdown: content-policy compiler termination was not proven before the deadline";
inline constexpr const char* kNativeCleanupNotAcknowledged =
    "shutdown: native cleanup did not acknowledge cleanly; forcing process exit";

// The shell's coordinator with other workers.
class WorkerCoordinator {
 public:
  virtual ~WorkerCoordinator() = default;
  virtual bool tracks_other_workers() = 0;
  // Resets the coordinator and waits until `deadline` for the workers it tracks to leave: whether they did.
  virtual bool reset_and_wait(platform::Clock::time_point deadline) = 0;
  // Drops the shell's hold.
  virtual void release() = 0;
};

// The shared state of the Work tools, marked once when the shell shuts down.
class WorkToolsClosing {
 public:
  virtual ~WorkToolsClosing() = default;
  virtual void mark_work_tools_closing() = 0;
};

// The shell state's shutdown part: what the Work side lends the shell for its end.
struct ShellShutdownState {
  std::shared_ptr<WorkerCoordinator> coordinator;
  std::shared_ptr<WorkToolsClosing> work_tools;
};

// The steps of the areas that the shutdown reaches through the dispatcher's owner; the defaults are those of an
// area with nothing to settle.
class ShutdownHooks {
 public:
  virtual ~ShutdownHooks() = default;
  // The pending engine work step of the maintenance timer.
  virtual void step_pending_engine_work(ShellState& state);
  // Charges the last time slice and sends the queued focus records: false while time batches are still pending.
  virtual bool flush_time(ShellState& state);
  // Folds in the content-blocker results still waiting; it may throw.
  virtual void maintain_content_policies(ShellState& state);
  // Hands each profile's unwritten blocked-request counts over for writing and waits until the deadline for each
  // acknowledgement: false at the first one that is not acknowledged.
  virtual bool flush_blocked_tallies(ShellState& state, platform::Clock::time_point deadline);
};

// The proof flags, in the order of the clean-proof line.
struct ShutdownProof {
  bool terminal = false;
  bool agent_lifecycle = false;
  bool storage = false;
  bool coordination = false;
  bool readers = false;
  bool native = false;
  bool blocker = false;
  bool clean() const { return terminal && agent_lifecycle && storage && coordination && native && blocker; }
};

// Runs the shutdown and answers `reply` with the terminal state; also stored in `state.phase`.
ShutdownProof shut_down_shell(ShellState& state, ShutdownHooks& hooks, platform::Clock::time_point deadline,
                              base::ReplySender<std::uint8_t>* reply);
// Message 166 while the shell runs: its deadline and reply sender.
void shut_down_shell(ShellState& state, ShutdownHooks& hooks, ShellMessage& message);

// Whether the Work page lanes and the agent browser lifecycle were proven clean before the deadline.
bool settle_agent_browser_lifecycle(ShellState& state, platform::Clock::time_point deadline);

struct NativeCleanupProof {
  bool native = false;   // the engine acknowledged the native cleanup
  bool blocker = false;  // the content-policy compiler terminated
};
NativeCleanupProof finish_native_cleanup(ShellState& state, platform::Clock::time_point deadline);

// The content-policy compiler stopped before the deadline (and the profiles' policies retired): whether that was
// proven.
bool terminate_content_policy_compiler(ShellState& state, platform::Clock::time_point deadline);
// The engine's native cleanup, posted on a one-shot slot and awaited until the deadline: whether the engine
// acknowledged it cleanly.
bool await_native_cleanup(ShellState& state, platform::Clock::time_point deadline);

// The coordination step: the workers the shell's coordinator tracks left before the deadline (or there are none).
bool wait_for_coordinated_workers(ShellState& state, platform::Clock::time_point deadline);

// Calls the lifecycle callback once with `code` and lets go of it; a later call does nothing.
void notify_shell_lifecycle(ShellState& state, std::uint8_t code);

// Every content-blocker enable operation still pending is answered deferred (its outcome unknown while it waited for
// the store's reply, native work pending otherwise), and a source refresh still running deferred as pending.
void answer_pending_policy_operations(ShellState& state);

// Every requester the shell handed on and still waits for is answered with its failure value.
void answer_waiting_requesters(ShellState& state);

}  // namespace nomvel::app
