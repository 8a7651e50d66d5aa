#pragma once
// What the shell-side Work page session needs of its neighbours: the approval record and its journal rule, the
// engine's page-action and probe interface with their completion records, the waker that brings the shell back, and
// the agent runtime with the rules of the agent side (approval verdicts, probe checks, target building). The records
// are fixed-size values so that what the engine and the agent side hand back can be compared byte for byte.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_page {

using platform::Clock;

// A step the person approved: byte 1 the kind (1-12), byte 2 the effect flag, bytes 16-31 the document identifier,
// bytes 32-63 the key the journal knows it by.
using PreparedApproval = std::array<std::uint8_t, 96>;
using PageDocumentId = std::array<std::uint8_t, 16>;
using ApprovalKey = std::array<std::uint8_t, 32>;

std::uint8_t approval_kind(const PreparedApproval& approval);
bool approval_has_effect(const PreparedApproval& approval);
PageDocumentId approval_document(const PreparedApproval& approval);
ApprovalKey approval_key(const PreparedApproval& approval);
// Kinds 1-5, or the effect flag set.
bool approval_bears_effect(const PreparedApproval& approval);

// The Work journal's rule over approvals (`append_journal_entry`): the kind, the effect flag as the kept flag and
// the key as the identity. Whether the record was taken.
bool record_approval_journal_entry(std::vector<PreparedApproval>& journal, const PreparedApproval& approval);

// A clonable wake-up: whoever completes an action or a probe wakes it, and the shell runs its advance step again.
class PageWaker {
 public:
  PageWaker() = default;
  explicit PageWaker(std::function<void()> wake);
  PageWaker clone() const { return *this; }
  void wake() const;

 private:
  std::shared_ptr<const std::function<void()>> wake_;
};

// What a finished page action gives back, by the form of the action.
struct PageSelectionResult {
  // Bytes 0-31 repeat the target's first 32 bytes, bytes 32-47 the two document words (little-endian).
  std::optional<std::array<std::uint8_t, 112>> value;
  friend bool operator==(const PageSelectionResult&, const PageSelectionResult&) = default;
};
struct PageApprovalResult {
  PreparedApproval approval{};
  std::array<std::uint8_t, 112> selection{};
  friend bool operator==(const PageApprovalResult&, const PageApprovalResult&) = default;
};
struct PageApprovalListResult {
  PageDocumentId document{};
  std::vector<PreparedApproval> approvals;
  friend bool operator==(const PageApprovalListResult&, const PageApprovalListResult&) = default;
};
using PageActionResult = std::variant<PageSelectionResult, PageApprovalResult, PageApprovalListResult>;

// The completion record of one action, shared with the engine: Pending, Failed with a code or Done with a result.
// Reading takes the value and leaves Pending.
struct PageActionPending {};
struct PageActionFailed {
  std::uint8_t code = 0;
};
using PageActionState = std::variant<PageActionPending, PageActionFailed, PageActionResult>;

class PageActionCompletion {
 public:
  void store(PageActionState state);
  PageActionState take();
  bool pending() const;
  // Waits until the record is no longer pending or the clock reaches `deadline`.
  bool wait_until(Clock& clock, Clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  PageActionState state_;
};

// Stores a result into a completion record and wakes the shell.
void store_completion_record(PageActionCompletion& record, PageActionState state, const PageWaker& waker);

// The identity that ties a probe's answer to its request.
struct ProbeIdentity {
  std::uint8_t tag = 0;
  std::array<std::uint64_t, 3> words{};
  std::array<std::uint8_t, 32> digest{};
  friend bool operator==(const ProbeIdentity&, const ProbeIdentity&) = default;
};
inline constexpr std::uint8_t kProbePending = 7;
struct ProbeRequest {
  ProbeIdentity identity;
  std::array<std::uint8_t, 32> source{};
};
struct ProbeAnswer {
  ProbeIdentity identity;
  std::array<std::uint8_t, 64> result{};
  std::uint8_t state = kProbePending;  // 7 pending; anything else answers
};

class ProbeCompletion {
 public:
  void store(ProbeAnswer answer);
  // The answer once it came, taken.
  std::optional<ProbeAnswer> take();

 private:
  std::mutex mutex_;
  std::optional<ProbeAnswer> answer_;
};

// The request of a page action. Variant 4 is the target form (an inline target or a shared one, with two document
// words) and goes through the short action operation; every other variant goes whole through the long one.
struct PermittedEffect {
  std::uint8_t record_kind = 0;
  PreparedApproval approval{};
  friend bool operator==(const PermittedEffect&, const PermittedEffect&) = default;
};
namespace page_request_variant {
inline constexpr std::uint8_t kPermitted = 0;     // a permitted verdict followed by the approval
inline constexpr std::uint8_t kCompleted = 1;     // an approval completed with the agent's state
inline constexpr std::uint8_t kContinuation = 2;  // bytes 8-95 of the continued approval
inline constexpr std::uint8_t kNextTarget = 3;
inline constexpr std::uint8_t kTarget = 4;
}  // namespace page_request_variant
struct PageRequest {
  std::uint8_t variant = page_request_variant::kTarget;
  // Variants 0 and 1: the verdict; variants 2 and 3 carry their record in `effect.approval`.
  PermittedEffect effect;
  // Variant 4.
  PreparedApproval target{};
  std::shared_ptr<const PreparedApproval> target_by_reference{};
  std::array<std::uint64_t, 2> document_words{};
  // The approval a result must repeat: the record of variants 0, 1 and 3, the target of variant 4.
  const PreparedApproval& approval() const;
};

// The engine's page actions and probes; each answers 7 when it took the work and completes it later on its own thread.
inline constexpr std::uint8_t kPageAccepted = 7;
class PageActionPort {
 public:
  virtual ~PageActionPort() = default;
  virtual std::uint8_t submit_short_action(const PageRequest& request, std::shared_ptr<PageActionCompletion> completion,
                                           PageWaker waker) = 0;
  virtual std::uint8_t submit_long_action(const PageRequest& request, std::shared_ptr<PageActionCompletion> completion,
                                          PageWaker waker) = 0;
  // The probe's identity and a state: 7 accepted, anything else an immediate answer.
  virtual ProbeAnswer start_probe(const ProbeRequest& request, std::shared_ptr<ProbeCompletion> completion,
                                  PageWaker waker) = 0;
};

// Fault kinds of the agent controller as the session writes them.
namespace page_fault {
inline constexpr std::uint32_t kNone = 88;
inline constexpr std::uint32_t kStartDeadline = 60;
inline constexpr std::uint32_t kEventQueueFull = 61;
inline constexpr std::uint32_t kNoPageContext = 64;
inline constexpr std::uint32_t kProbeMismatch = 79;
inline constexpr std::uint32_t kRuntime = 81;
inline constexpr std::uint32_t kInvariant = 82;
inline constexpr std::uint32_t kStopReasonBase = 55;
}  // namespace page_fault

// The agent's state as the session reads it: four variants.
using AgentPayload = std::array<std::uint8_t, 384>;
struct AgentTaskState {
  std::uint8_t variant = 0;
  std::shared_ptr<const AgentPayload> payload{};  // variant 0
  std::array<std::uint8_t, 2> marks{};            // variant 1
  std::uint8_t step = 0;                          // variant 2
  std::uint8_t phase = 0;                         // variant 2
  std::uint32_t fault_kind = page_fault::kNone;   // variants 2 and 3
  std::uint8_t fault_detail = 0;                  // variants 2 and 3
  std::array<std::uint8_t, 32> probe_source{};    // variant 3
};

inline constexpr std::uint8_t kNoAgentEvent = 35;
inline constexpr std::uint8_t kAgentEventSeen31 = 31;
struct AgentEvent {
  std::uint8_t kind = kNoAgentEvent;
  std::array<std::uint8_t, 32> body{};
  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

// The three words a pending agent callback may give back.
using AgentCallbackAnswer = std::array<std::uint64_t, 3>;
using AgentCallback = std::move_only_function<std::optional<AgentCallbackAnswer>(Clock::time_point deadline)>;

// The agent context: cancelled once, keeping the first reason.
class AgentContext {
 public:
  virtual ~AgentContext() = default;
  virtual void cancel(std::uint8_t reason) = 0;
  // 0 when the context runs.
  virtual std::uint8_t activate() = 0;
};
void cancel_agent_context(AgentContext& context, std::uint8_t reason);

// The page context the start request's factory builds for the agent.
struct PageContext {
  std::uint64_t token = 0;
};
using PageContextFactory = std::move_only_function<std::optional<PageContext>(AgentContext& context)>;

// A started agent runtime with its state and event channel.
class AgentRuntime {
 public:
  virtual ~AgentRuntime() = default;
  virtual bool alive() = 0;
  virtual std::shared_ptr<AgentContext> context() = 0;
  virtual void attach_page_context(PageContext context) = 0;
  virtual void register_waker(PageWaker waker) = 0;
  virtual std::optional<AgentCallback> take_callback() = 0;
  // Whether a new state waits, and the newest one taken.
  virtual bool state_changed() = 0;
  virtual std::optional<AgentTaskState> take_state() = 0;
  // The next agent event; kind 35 when none waits.
  virtual AgentEvent receive_event() = 0;
  virtual void release() = 0;
};

// What the agent is started with.
struct AgentLaunch {
  std::uint64_t parameters = 0;
};

// The rules of the agent side the session asks.
class PageAgentServices {
 public:
  virtual ~PageAgentServices() = default;
  // Nothing when the runtime could not start.
  virtual std::shared_ptr<AgentRuntime> start_agent_runtime(const AgentLaunch& launch, PageWaker waker) = 0;
  // The permitted request for the operation (0-9), or the refusal's code.
  virtual std::expected<PermittedEffect, std::uint8_t> approval_permits_effect(const PreparedApproval& approval,
                                                                               std::uint8_t operation) = 0;
  virtual std::expected<PermittedEffect, std::uint8_t> complete_prepared_approval(
      const PreparedApproval& approval, const AgentTaskState& state, const AgentCallbackAnswer& answer) = 0;
  // The archived value to submit, or the archive's code.
  virtual std::expected<std::shared_ptr<const PreparedApproval>, std::uint8_t> archive_observed_value(
      const PermittedEffect& record, const std::array<std::uint64_t, 2>& words,
      const std::shared_ptr<const AgentPayload>& payload) = 0;
  // A probe request from agent state variant 3; a state that needs no probe gives its report, an unbuildable one
  // nothing.
  using ProbeReport = std::array<std::uint8_t, 16>;
  virtual std::variant<ProbeRequest, ProbeReport, std::monostate> build_probe_request(const AgentTaskState& state) = 0;
  // The report of an answered probe, or nothing when the answer does not fit the state.
  virtual std::optional<ProbeReport> check_probe_result(const AgentTaskState& state, const ProbeAnswer& answer) = 0;
  // The next target from a source, or the build's fault kind.
  virtual std::expected<PreparedApproval, std::uint32_t> build_next_target(
      const std::array<std::uint8_t, 32>& source) = 0;
};

}  // namespace nomvel::app::work_page
