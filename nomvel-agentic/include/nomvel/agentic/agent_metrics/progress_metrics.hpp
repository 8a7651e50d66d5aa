#pragma once
// Every transition of a run's supervisor, in order, beside the run metrics: each checked against the one before it
// (its sequence, its time, its node's last transition), classified, counted per node and class, with the model calls
// and page actions it opens and closes paired up and timed. The lead node's terminal transition closes them with
// the run's outcome. Plain data of the run's controller; every refusal leaves the metrics as they were.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_metrics/run_metrics.hpp"
#include "nomvel/agentic/provider_transport/audit_digests.hpp"

namespace nomvel::agentic::agent_metrics {

using agent_supervisor::NodeId;
using agent_supervisor::NodeTransition;
using provider_transport::AuditDigest;

inline constexpr std::size_t kProgressClasses = 13;
inline constexpr std::size_t kMaxOpenOperations = 4;
inline constexpr std::uint8_t kProgressOpen = 3;
// Classes of a transition.
inline constexpr std::uint8_t kProgressCreated = 0;
inline constexpr std::uint8_t kProgressAttemptStarted = 1;
inline constexpr std::uint8_t kProgressModelCallOpened = 2;
inline constexpr std::uint8_t kProgressModelCallClosed = 3;
inline constexpr std::uint8_t kProgressPageActionOpened = 4;
inline constexpr std::uint8_t kProgressPageActionClosed = 5;
inline constexpr std::uint8_t kProgressNavigation = 6;
inline constexpr std::uint8_t kProgressNavigationResult = 7;
inline constexpr std::uint8_t kProgressTerminal = 11;

enum class ProgressAccountingError : std::uint8_t {
  Authority = 0,
  StartState = 1,
  EventReplay = 2,
  EventTime = 3,
  DuplicateProgress = 4,
  NodeSequence = 5,
  OperationSequence = 6,
  Projection = 7,
  RunComplete = 8,
  ActiveLimit = 9,
  Capacity = 10,
  Overflow = 11,
  Accepted = 12,
};
std::string_view to_string(ProgressAccountingError error);

// A node's counters: the total, then one per class group (start, model calls, page actions, navigation, other).
inline constexpr std::size_t kNodeCounters = 6;
struct NodeProgress {
  NodeId id{};
  std::optional<NodeTransition> last;
  std::array<std::uint32_t, kNodeCounters> counters{};
  std::optional<std::uint64_t> attempt_started_ms;
  bool closed = false;
  friend bool operator==(const NodeProgress&, const NodeProgress&) = default;
};

struct OpenOperation {
  std::uint64_t value = 0;
  NodeId node{};
  std::uint64_t opened_ms = 0;
  friend bool operator==(const OpenOperation&, const OpenOperation&) = default;
};

struct OperationDurations {
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  std::uint64_t maximum = 0;
  friend bool operator==(const OperationDurations&, const OperationDurations&) = default;
};

enum OperationKind : std::size_t { kModelCallOperation, kPageActionOperation, kOperationKinds };

struct ProgressMetrics {
  RunIdentity run{};
  std::uint64_t epoch = 0;
  AuditDigest audit_key{};
  NodeId lead{};
  std::uint8_t state = kProgressOpen;  // then 0 completed, 1 failed, 2 cancelled
  std::uint8_t outcome_detail = 0;     // the failure code or the cancellation reason
  std::optional<std::uint64_t> last_sequence;
  std::uint64_t last_ms = 0;
  std::uint64_t not_before_ms = 0;
  std::uint64_t deadline_ms = 0;
  std::vector<NodeProgress> nodes;  // sorted by id
  std::array<std::uint32_t, kProgressClasses> by_class{};
  std::array<std::vector<OpenOperation>, kOperationKinds> open;  // at most 4 each
  std::array<OperationDurations, kOperationKinds> durations{};
  friend bool operator==(const ProgressMetrics&, const ProgressMetrics&) = default;
};

// What the run's progress is checked against beyond the manifest: the audit key its event digests are made under and
// the run's window.
struct ProgressSettings {
  AuditDigest audit_key{};
  std::uint64_t not_before_ms = 0;
  std::uint64_t deadline_ms = 0;
};

struct ProgressReport {
  RunIdentity run{};
  std::uint64_t epoch = 0;
  NodeTransition transition;
  std::uint64_t sequence = 0;
  std::uint64_t time_ms = 0;
  AuditDigest digest{};
};

// The audit event digest of a report's transition with its sequence and time, under the run's audit key.
AuditDigest progress_event_digest(const AuditDigest& audit_key, const ProgressReport& report);

struct ProgressClass {
  std::uint8_t progress_class = 0;
  std::uint64_t value = 0;  // the payload the class carries, 0 when none
};
std::optional<ProgressClass> classify_progress_event(const NodeTransition& transition);
// The node's total, then its class group's counter; none when either is at its maximum.
std::optional<std::array<std::uint32_t, kNodeCounters>> count_progress_event(
    const std::array<std::uint32_t, kNodeCounters>& counters, std::uint8_t progress_class);

std::expected<ProgressMetrics, ProgressAccountingError> open_progress_metrics(
    const MetricsManifest& manifest, const agent_supervisor::AgentSupervisor& supervisor,
    const ProgressSettings& settings);
ProgressAccountingError update_progress_metrics(ProgressMetrics& metrics, const ProgressReport& report);

}  // namespace nomvel::agentic::agent_metrics
