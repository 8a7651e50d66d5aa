#include "nomvel/agentic/agent_metrics/progress_metrics.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace nomvel::agentic::agent_metrics {

namespace {

using PE = ProgressAccountingError;
namespace sv = agent_supervisor;

constexpr std::uint32_t kCounterMax = std::numeric_limits<std::uint32_t>::max();

// The fields of a transition the classification reads.
struct TransitionFields {
  std::uint8_t kind, detail_class, detail_kind, outcome, status, detail_byte, e, f;
  std::uint64_t value;
};

TransitionFields fields_of(const NodeTransition& t) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | t.detail[sv::kDetailValuesAt + i];
  return {t.kind,         t.detail[sv::kDetailClassAt],
          t.detail[0],    t.outcome,
          t.status,       t.detail[1],
          t.arguments[0], t.arguments[1],
          value};
}

// Both bytes of a detail-byte comparison fall in one group: every value below 17 is one, the others each their own.
std::uint32_t cat(std::uint8_t x) { return x < 17 ? 4u : x - 17u; }

bool is_cancellation(const NodeTransition& t) { return t.outcome == 5 || t.outcome == 2; }

std::size_t class_group(std::uint8_t progress_class) {
  if (progress_class <= kProgressAttemptStarted) return 0;
  if (progress_class <= kProgressModelCallClosed) return 1;
  if (progress_class <= kProgressPageActionClosed) return 2;
  if (progress_class <= kProgressNavigationResult) return 3;
  return 4;
}

void put_u64(provider_transport::EncodedAuditEvent& out, std::size_t& at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) out[at++] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

}  // namespace

std::string_view to_string(ProgressAccountingError error) {
  static constexpr std::string_view kNames[] = {
      "Authority",  "StartState",  "EventReplay", "EventTime", "DuplicateProgress", "NodeSequence", "OperationSequence",
      "Projection", "RunComplete", "ActiveLimit", "Capacity",  "Overflow",          "Accepted"};
  const auto at = static_cast<std::size_t>(error);
  return at < std::size(kNames) ? kNames[at] : "Unknown";
}

AuditDigest progress_event_digest(const AuditDigest& audit_key, const ProgressReport& report) {
  // A one-to-one layout: every field at a fixed place, zero after the last.
  const NodeTransition& t = report.transition;
  provider_transport::EncodedAuditEvent encoded{};
  std::size_t at = 0;
  encoded[at++] = 1;
  put_u64(encoded, at, report.sequence);
  put_u64(encoded, at, report.time_ms);
  put_u64(encoded, at, t.epoch);
  for (const std::uint8_t byte : {t.kind, t.status, t.outcome, t.arguments[0], t.arguments[1]}) encoded[at++] = byte;
  at = std::ranges::copy(t.run_id, encoded.begin() + static_cast<std::ptrdiff_t>(at)).out - encoded.begin();
  at = std::ranges::copy(t.node, encoded.begin() + static_cast<std::ptrdiff_t>(at)).out - encoded.begin();
  std::ranges::copy(t.detail, encoded.begin() + static_cast<std::ptrdiff_t>(at));
  return provider_transport::audit_event_digest(audit_key, encoded);
}

std::optional<ProgressClass> classify_progress_event(const NodeTransition& transition) {
  const TransitionFields x = fields_of(transition);
  const auto as = [&](std::uint8_t c, std::uint64_t payload = 0) { return ProgressClass{c, payload}; };
  switch (x.kind) {
    case 14:
      if (x.detail_class == 0 && x.detail_kind == 6 && x.outcome == 0 && x.status == 9) return as(0);
      if (x.outcome == 1 && x.status == 9) {
        if (x.detail_class == 0 && x.detail_kind == 0) return as(1);
        if (x.detail_class == 3 && x.detail_kind == 2) return as(2, x.value);
        if (x.detail_class == 7 && x.detail_kind == 4) return as(6, x.value);
        if (x.detail_class == 8 && x.detail_kind == 5) return as(4, x.value);
        return as(12);
      }
      if (x.detail_class == 10 && x.detail_kind == 3 && x.outcome == 4 && x.status == 1) return as(9, x.detail_byte);
      if (x.outcome == 2 && x.status == 6) return as(12);
      return std::nullopt;
    case 10: {
      static constexpr std::uint8_t kStatus[] = {9, 4, 5};
      if (x.detail_kind == 2 && x.detail_class == 3 && x.e <= 2 && x.outcome == x.e + 3 && x.status == kStatus[x.e]) {
        return as(3, x.value);
      }
      return std::nullopt;
    }
    case 11:
      if (x.detail_kind != 5 || x.detail_class != 8) return std::nullopt;
      if (x.e == 1 ? x.outcome == 4 && x.status == 3 && x.detail_byte == x.f : x.outcome == 3 && x.status == 9) {
        return as(5, x.value);
      }
      return std::nullopt;
    case 12:
      if (x.detail_class == 6 && x.detail_kind == 3 &&
          (x.e == 3 ? x.outcome == 5 && x.status == 7 : x.outcome == 3 && x.status == 9)) {
        return as(12);
      }
      return std::nullopt;
    case 13:
      if (x.detail_kind == 4 && x.detail_class == 7 &&
          (x.e == 11 ? x.outcome == 3 && x.status == 9 : x.outcome == 4 && x.status == 8 && x.detail_byte == x.e)) {
        return as(7, x.value);
      }
      return std::nullopt;
    case 7:
      if (x.outcome == 2 && x.status == 0 && x.detail_byte == x.e) return as(10);
      if (x.outcome == 2 && x.status == 1 && x.e == 2 && x.detail_class == 10 && x.detail_kind == 3) {
        return as(8, x.detail_byte);
      }
      return std::nullopt;
    case 8:
      if (x.outcome == 3 && x.status == 9) return as(11);
      return std::nullopt;
    case 9:
      if (x.outcome == 4 && x.status == 2 && cat(x.detail_byte) == cat(x.e) &&
          (x.detail_byte == x.e || cat(x.detail_byte) != 4)) {
        return as(11);
      }
      return std::nullopt;
    default:
      if (x.kind <= 6 && x.outcome == 5 && x.status == 6 && x.detail_byte == x.kind) return as(11);
      return std::nullopt;
  }
}

std::optional<std::array<std::uint32_t, kNodeCounters>> count_progress_event(
    const std::array<std::uint32_t, kNodeCounters>& counters, std::uint8_t progress_class) {
  auto next = counters;
  std::uint32_t& in_group = next[1 + class_group(progress_class)];
  if (next[0] == kCounterMax || in_group == kCounterMax) return std::nullopt;
  next[0] += 1;
  in_group += 1;
  return next;
}

std::expected<ProgressMetrics, ProgressAccountingError> open_progress_metrics(
    const MetricsManifest& manifest, const agent_supervisor::AgentSupervisor& supervisor,
    const ProgressSettings& settings) {
  if (const auto refused = check_metrics_opening(manifest, supervisor)) {
    // Progress has no invariant code of its own: too many grants are more than it can hold.
    return std::unexpected(opening_refusal(*refused, PE::Capacity));
  }
  ProgressMetrics metrics;
  try {
    metrics.nodes.reserve(supervisor.topology.nodes.size());
    for (auto& list : metrics.open) list.reserve(kMaxOpenOperations);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PE::Capacity);
  }
  for (const auto& node : supervisor.topology.nodes) {
    NodeProgress progress;
    progress.id = node.id;
    metrics.nodes.push_back(progress);
  }
  std::ranges::sort(metrics.nodes, {}, &NodeProgress::id);
  metrics.run = manifest.run;
  metrics.epoch = supervisor.epoch;
  metrics.audit_key = settings.audit_key;
  metrics.lead = supervisor.nodes.front().id;
  metrics.not_before_ms = settings.not_before_ms;
  metrics.deadline_ms = settings.deadline_ms;
  return metrics;
}

ProgressAccountingError update_progress_metrics(ProgressMetrics& metrics, const ProgressReport& report) {
  const NodeTransition& t = report.transition;
  if (report.run != metrics.run || report.epoch != metrics.epoch || t.run_id != metrics.run[0] ||
      report.digest != progress_event_digest(metrics.audit_key, report)) {
    return PE::Authority;
  }
  if (metrics.state != kProgressOpen) return PE::RunComplete;
  if (metrics.last_sequence && report.sequence <= *metrics.last_sequence) return PE::EventReplay;
  if (report.time_ms < metrics.not_before_ms || report.time_ms > metrics.deadline_ms ||
      (metrics.last_sequence && report.time_ms < metrics.last_ms)) {
    return PE::EventTime;
  }
  const auto node_at = std::ranges::lower_bound(metrics.nodes, t.node, {}, &NodeProgress::id);
  if (node_at == metrics.nodes.end() || node_at->id != t.node) return PE::Authority;
  NodeProgress node = *node_at;
  if (node.closed) return PE::NodeSequence;
  if (node.last && *node.last == t && !is_cancellation(t) && !is_cancellation(*node.last)) {
    return PE::DuplicateProgress;
  }
  const auto classified = classify_progress_event(t);
  if (!classified) return PE::Projection;
  const std::uint8_t c = classified->progress_class;
  if (node.last.has_value() == (c == kProgressCreated)) return PE::NodeSequence;

  std::array<std::vector<OpenOperation>, kOperationKinds> open;
  try {
    for (std::size_t k = 0; k < kOperationKinds; ++k) {
      open[k].reserve(kMaxOpenOperations);
      open[k] = metrics.open[k];
    }
  } catch (const std::bad_alloc&) {
    return PE::Capacity;
  }
  auto durations = metrics.durations;
  const bool opens = c == kProgressModelCallOpened || c == kProgressPageActionOpened;
  const bool closes = c == kProgressModelCallClosed || c == kProgressPageActionClosed;
  if (opens || closes) {
    const std::size_t kind =
        c == kProgressModelCallOpened || c == kProgressModelCallClosed ? kModelCallOperation : kPageActionOperation;
    auto& list = open[kind];
    const auto found = std::ranges::find(list, classified->value, &OpenOperation::value);
    if (opens) {
      if (found != list.end()) return PE::OperationSequence;
      if (list.size() >= kMaxOpenOperations) return PE::ActiveLimit;
      list.push_back({classified->value, t.node, report.time_ms});
    } else {
      if (found == list.end() || found->node != t.node) return PE::OperationSequence;
      if (report.time_ms < found->opened_ms) return PE::EventTime;
      const std::uint64_t duration = report.time_ms - found->opened_ms;
      OperationDurations& d = durations[kind];
      if (d.count == kCounterMax || duration > std::numeric_limits<std::uint64_t>::max() - d.total) {
        return PE::Overflow;
      }
      d.count += 1;
      d.total += duration;
      d.maximum = std::max(d.maximum, duration);
      list.erase(found);
    }
  }

  if (c == kProgressAttemptStarted && !node.attempt_started_ms) node.attempt_started_ms = report.time_ms;
  std::uint8_t state = metrics.state;
  std::uint8_t outcome_detail = metrics.outcome_detail;
  if (c == kProgressTerminal) {
    if (t.node == metrics.lead) {
      if (!node.attempt_started_ms) return PE::NodeSequence;
      if (report.time_ms < *node.attempt_started_ms) return PE::EventTime;
      switch (t.outcome) {
        case 3:
          state = 0;
          break;
        case 4:
          state = 1;
          outcome_detail = t.detail[1];
          break;
        case 5:
          state = 2;
          outcome_detail = t.kind;
          break;
        default:
          return PE::Projection;
      }
    }
    node.closed = true;
  }

  const auto counted = count_progress_event(node.counters, c);
  if (!counted || metrics.by_class[c] == kCounterMax) return PE::Overflow;
  node.counters = *counted;
  node.last = t;
  metrics.by_class[c] += 1;
  *node_at = node;
  metrics.open = std::move(open);
  metrics.durations = durations;
  metrics.state = state;
  metrics.outcome_detail = outcome_detail;
  metrics.last_sequence = report.sequence;
  metrics.last_ms = report.time_ms;
  return PE::Accepted;
}

}  // namespace nomvel::agentic::agent_metrics
