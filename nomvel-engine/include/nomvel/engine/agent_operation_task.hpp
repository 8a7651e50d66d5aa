#pragma once
// The UI-thread task that carries out an agent operation: it takes the one pending request out of the operation's
// slot (a second task for the same slot finds it empty and does nothing) and runs it against the agent host, ending
// every request in a terminal through the operation record or in its close with a code. The longest branch admits a
// copy of a browser profile's cookies into an agent context: at most two transfers run at a time and at most one per
// source profile, and native calls that may run other tasks in between are followed by fresh lookups.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/engine/agent_operations.hpp"
#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/native_timer.hpp"

namespace nomvel::platform::webview2 {
class CookieManager;
class Environment;
}

namespace nomvel::engine {

struct WorkResourceHost;

inline constexpr std::string_view kAgentCookieLostRequestText =
    "Windows agent cookie task lost its exact admitted request";
inline constexpr std::string_view kAgentCookieIdentityOccupiedText =
    "Windows agent cookie identity became occupied during native admission";

// The kinds of request a slot holds.
inline constexpr std::uint8_t kAgentTaskEngine = 0;
inline constexpr std::uint8_t kAgentTaskCookie = 1;
inline constexpr std::uint8_t kAgentTaskAudit = 2;
inline constexpr std::uint8_t kAgentTaskQuiescentAudit = 3;
inline constexpr std::uint8_t kAgentTaskClose = 4;
inline constexpr std::uint8_t kAgentTaskClosed = 5;
inline constexpr std::uint8_t kAgentTaskEmpty = 6;

// Close codes and cookie refusal codes of the task.
inline constexpr std::uint8_t kAgentTaskCloseDone = 0;
inline constexpr std::uint8_t kAgentTaskCloseFailed = 6;
inline constexpr std::uint8_t kAgentTaskClosePostRefused = 10;
inline constexpr std::uint8_t kAgentCookieRefused = 0;
inline constexpr std::uint8_t kAgentCookieBusy = 1;
inline constexpr std::uint8_t kAgentCookieTooLate = 6;

// At most this many cookie transfers run at a time.
inline constexpr std::size_t kAgentCookieTransferLimit = 2;

// The state of a running transfer that the occupied-identity path moves from waiting to cancelled.
inline constexpr std::uint8_t kCookieTransferWaiting = 9;
inline constexpr std::uint8_t kCookieTransferCancelling = 7;

// A copy of a profile's cookies into an agent context.
struct AgentCookieRequest {
  std::uint64_t transfer = 0;  // the key of the transfer, and the mark the context holds while it runs
  ViewKey agent;
  ViewKey source_profile;
  std::uint64_t issued_ms = 0;    // on the agent's clock
  std::uint64_t deadline_ms = 0;  // not earlier than `issued_ms`
  EngineInstant submitted{};      // when the request was written into the record
  bool refuse = false;            // asks for an immediate refusal
  std::vector<std::uint8_t> options;  // handed unchanged to the transfer
};

// What an agent's transfer keeps back from its deadline for undoing a failed copy.
inline constexpr std::chrono::seconds kCookieTransferRevertReserve{10};

// The deadline of a cookie request: its submission plus its allowance (deadline minus issue time); none when the
// submission lies after `now`, when the deadline does not fit, or when it leaves no more than the transfer's reserve
// for undoing a failed copy (`kCookieTransferRevertReserve`) after `now`.
std::optional<EngineInstant> cookie_request_deadline(const AgentCookieRequest& request, EngineInstant now);

// A kind-0 request: the engine operation and its arguments, by sub-kind (0 construct, 1 navigate, 2 a control step
// named by the lifecycle request's sub-kind, 3 rejoin and cancel).
struct AgentEngineRequest {
  std::uint8_t sub_kind = 0;
  std::optional<AgentConstructionRequest> construct;
  std::optional<AgentNavigateRequest> navigate;
  std::optional<AgentLifecycleRequest> control;
  std::optional<StoredAgentStamp> cancel;
};

// The nine one-byte counters of a native resource audit: (1) the agent contexts and Work resources together, (2)
// those in native working state (a context with a live renderer, a resource with a view), (3) the same as (1), (4)
// zero, (5) to (7) contexts with a navigation or recovery pending, with a suspend pending, with a cookie transfer
// running, (8) the items the request's reference lists, (9) those with native work still open.
using NativeResourceSnapshot = std::array<std::uint8_t, 9>;
inline constexpr std::uint8_t kSnapshotOutOfRange = 8;
inline constexpr std::uint8_t kSnapshotContradictory = 9;
inline constexpr std::uint8_t kSnapshotAccepted = 11;
// 8 when one of the first seven counters exceeds 8, the eighth 2 or the ninth 16; 9 when they contradict each other
// (counter 1 = counter 3 + counter 4, counter 1 at least counters 2 and 7, counter 2 at least counters 5 and 6);
// otherwise 11.
std::uint8_t check_native_resource_snapshot(const NativeResourceSnapshot& counters);

// What the agent side lists as its open work for an audit; the host still knows an item while it holds an agent
// context or a Work resource under its key.
struct AgentAuditReference {
  std::vector<ViewKey> items;
};

struct AgentTaskRequest {
  std::uint8_t kind = kAgentTaskEmpty;
  std::optional<AgentEngineRequest> engine;
  std::optional<AgentCookieRequest> cookie;
  std::shared_ptr<const AgentAuditReference> reference;
};
struct AgentRequestSlot : base::PoisonableLock<AgentTaskRequest> {
  using PoisonableLock::PoisonableLock;
};

// The posted task: the operation record it settles and the slot its request waits in.
struct AgentOperationTask {
  SharedAgentOperation operation;
  std::shared_ptr<AgentRequestSlot> slot;
};

// A cookie source of a profile: the cookie manager of one of its live views (or of the warm spare of that profile)
// whose environment is the profile's current one, or a refusal code.
using CookieSource = std::expected<std::shared_ptr<platform::webview2::CookieManager>, std::uint8_t>;

// The running transfer's own record, shared with its copy steps.
struct CookieTransferState {
  std::atomic<std::uint8_t> state{kCookieTransferWaiting};
  std::atomic<bool> finished{false};
};
using SharedCookieTransfer = std::shared_ptr<CookieTransferState>;

// Whom a started transfer answers: its identity in the host's table, the context it copies into, and the port a
// refused post of its outcome fails.
struct AgentCookieStart {
  std::uint64_t transfer = 0;
  ViewKey agent;
  SharedAgentPort port;
};

// What cookie admission needs of the profiles' browsers and of the transfer itself.
class AgentCookieNative {
 public:
  virtual ~AgentCookieNative() = default;
  // The profile's current environment (none when it has no browser).
  virtual std::shared_ptr<platform::webview2::Environment> profile_environment(const ViewKey& profile) = 0;
  virtual CookieSource find_profile_cookie_source(const ViewKey& profile,
                                                  const platform::webview2::Environment& environment) = 0;
  // The agent context's cookie manager; none without a view.
  virtual std::shared_ptr<platform::webview2::CookieManager> agent_cookie_manager(AgentContextEntry& entry) = 0;
  // Arms the transfer's timer for `remaining_ms`; none when it could not be armed.
  virtual std::optional<NativeTimerHandle> arm_cookie_timer(std::uint64_t transfer, std::uint64_t remaining_ms) = 0;
  virtual void cancel_native_timer(const NativeTimerHandle& timer) = 0;
  // Starts the copy; its state record, or a refusal code. May run other host tasks meanwhile.
  virtual std::expected<SharedCookieTransfer, std::uint8_t> start_cookie_transfer(
      const AgentCookieStart& start, const std::shared_ptr<platform::webview2::CookieManager>& source,
      const std::shared_ptr<platform::webview2::CookieManager>& destination, const std::vector<std::uint8_t>& options,
      EngineInstant deadline) = 0;
  virtual void cancel_cookie_transfer(const SharedCookieTransfer& transfer) = 0;
};

// One running transfer.
struct CookieTransferEntry {
  SharedAgentOperation operation;
  std::uint64_t transfer = 0;
  ViewKey agent;
  ViewKey source_profile;
  NativeTimerHandle timer;
  SharedCookieTransfer state;
  std::optional<AgentCookieRequest> request;  // the request the operation record was admitted with
};
using CookieTransferTable = std::unordered_map<std::uint64_t, CookieTransferEntry>;

// The agent host as the task sees it.
struct AgentTaskHost {
  AgentTaskHost(AgentOperations& ops, AgentCookieNative& cookies) : ops(ops), cookies(cookies) {}
  AgentTaskHost(const AgentTaskHost&) = delete;
  AgentTaskHost& operator=(const AgentTaskHost&) = delete;

  AgentOperations& ops;
  AgentCookieNative& cookies;
  CookieTransferTable transfers;
  // How a cookie request is refused with a code (`refuse_agent_cookie_request` over `ops`).
  std::function<void(WindowsAgentOperation&, std::uint8_t)> refuse_cookie = [this](WindowsAgentOperation& request,
                                                                                   std::uint8_t code) {
    refuse_agent_cookie_request(this->ops, request, code);
  };
  std::function<EngineInstant()> now = [] { return std::chrono::steady_clock::now(); };
  // The host's Work resources (none without them): each holds an agent-context account of the ledger, so an audit
  // counts them with the contexts.
  std::function<const WorkResourceHost*()> work_resources;
};

// Whether `entry` is the context the request names and idle: nothing native pending, no transfer running into it,
// its view ready.
bool agent_matches_cookie_request(const AgentContextEntry& entry, const AgentCookieRequest& request);

void run_agent_operation_task(AgentTaskHost& host, const AgentOperationTask& task);

// Posts the slot's pending request to the engine host (class 4) as the agent operation task, run against the agent
// host `resolve` finds there; an empty slot ends the closure. When the queue refuses, the request goes back and the
// operation is closed with 10 (`close_on_refusal`) or its port fails.
void post_agent_operation(const AgentOperationTask& task, std::function<AgentTaskHost*(EngineHost&)> resolve,
                          bool close_on_refusal);

// The engine port's handling of its agent context's operations on the UI thread: each is posted to the engine host
// and run against the host's agent tasks (`EngineHost::agent_tasks`); an operation without its request, or a host
// without agent tasks, is closed with 6.
AgentOperationHandler agent_operation_handler();

}  // namespace nomvel::engine
