#include "nomvel/agentic/policy/native_execution.hpp"

#include <algorithm>
#include <limits>

#include "observation/digest_writer.hpp"

namespace nomvel::agentic::policy {

namespace {

constexpr std::uint8_t kExecutionPastDeadline = static_cast<std::uint8_t>(NativeOutcome::Timeout);
constexpr std::uint8_t kExecutionTimedOut = 9;

// The outcome a failure the engine or the page runtime names stands for; a name not known here asks for the person.
std::uint8_t failure_outcome(std::uint8_t code) {
  if (code <= 5) return code;
  switch (code) {
    case 8:
      return static_cast<std::uint8_t>(NativeOutcome::RendererLost);
    case 9:
      return static_cast<std::uint8_t>(NativeOutcome::Timeout);
    case 10:
      return static_cast<std::uint8_t>(NativeOutcome::Cancelled);
    case 11:
      return static_cast<std::uint8_t>(NativeOutcome::ResourceExhausted);
    case 12:
    case 13:
      return static_cast<std::uint8_t>(NativeOutcome::BackendRefused);
    default:
      return static_cast<std::uint8_t>(NativeOutcome::NeedsHuman);
  }
}

constexpr std::string_view kNativeExecutionTag = "nomvel.agentic.native_execution.v01";
static_assert(kNativeExecutionTag.size() == 35);

// The settle allowance under the cap every execution shares, or none when the deadline would not fit.
std::optional<std::uint64_t> capped_deadline(std::uint64_t start, std::uint64_t settle_millis) {
  const std::uint64_t settle = std::min(settle_millis, kMaxExecutionSettleMillis);
  if (start > std::numeric_limits<std::uint64_t>::max() - settle) return std::nullopt;
  return start + settle;
}

bool payload_fits_kind(std::uint8_t kind, const NativePayload& payload) {
  switch (kind) {
    case kNativeTypeText:
      return std::holds_alternative<std::string>(payload);
    case kNativeSetValue:
      return std::holds_alternative<std::uint64_t>(payload);
    case kNativePressKey:
      return std::holds_alternative<std::uint8_t>(payload);
    case kNativeKeyChord:
      return std::holds_alternative<NativeKeyChord>(payload);
    default:
      return std::holds_alternative<std::monostate>(payload);
  }
}

constexpr std::array<std::string_view, 17> kNativeOutcomeNames = {
    "StaleReference",         "TargetChanged",  "TargetDisabled", "CredentialBoundary", "TargetOccluded",
    "UnsupportedInteraction", "BlockedOrigin",  "LeaseViolation", "NeedsHuman",         "HumanControlChanged",
    "NavigationReplaced",     "RendererLost",   "Timeout",        "VerificationFailed", "Cancelled",
    "ResourceExhausted",      "BackendRefused",
};

NativeVerdict verdict_of(const NativeResult& result, std::uint8_t verdict_class,
                         NativeOutcome outcome = NativeOutcome::StaleReference) {
  const bool effect = result.tag != kNativeNoEffect;
  return NativeVerdict{.outcome = outcome,
                       .verdict_class = verdict_class,
                       .first_count = effect ? result.effect.first_count : 0,
                       .second_count = effect ? result.effect.second_count : 0,
                       .produced_at = result.produced_at,
                       .effect_started_at = effect ? result.effect.started_at : 0,
                       .effect_ended_at = effect ? result.effect.ended_at : 0};
}

// Compared in place rather than against a built echo, so that classifying copies no typed text.
NativeEchoField first_differing(const NativeExecution& expected, const NativeEcho& echoed) {
  const PreparedNativeAction& action = expected.action;
  if (echoed.action_id != action.action_id) return NativeEchoField::ActionId;
  if (echoed.target_id != action.target_id) return NativeEchoField::TargetId;
  if (echoed.kind != action.kind) return NativeEchoField::Kind;
  if (echoed.first_sequence != action.first_sequence) return NativeEchoField::FirstSequence;
  if (echoed.second_sequence != action.second_sequence) return NativeEchoField::SecondSequence;
  const auto* text = std::get_if<std::string>(&expected.request.payload);
  if (echoed.typed_text.has_value() != (text != nullptr) || (text != nullptr && *echoed.typed_text != *text)) {
    return NativeEchoField::TypedText;
  }
  return NativeEchoField::None;
}

}  // namespace

std::expected<ExecutionEntry, std::pair<ExecutionRequest, std::uint8_t>> build_execution_entry(
    ExecutionRequest request, const observation::ApprovalFacts& approval, std::uint64_t now) {
  const auto refuse = [&](std::uint8_t code) { return std::unexpected(std::pair{std::move(request), code}); };
  if (request.effect != approval.effect || request.approval_digest != approval.approval_digest) return refuse(0);
  if (!approval.target_rect || approval.target_rect->w == 0 || approval.target_rect->h == 0) return refuse(1);
  const auto deadline = capped_deadline(now, approval.settle_millis);
  if (!deadline) return refuse(2);
  ExecutionEntry entry{.request = request,
                       .target = approval.action.target.identity,
                       .first_id = request.first_id,
                       .second_id = request.second_id,
                       .started_at = now,
                       .deadline = *deadline};
  return entry;
}

ExecutionCompletion build_execution_completion(ExecutionEntry entry, observation::PageContextIdentity current_target,
                                               ExecutionOutcome outcome) {
  if (outcome.first_id != entry.first_id || outcome.second_id != entry.second_id || outcome.target != entry.target ||
      outcome.request != entry.request) {
    return ExecutionRejected{};
  }
  if (current_target != entry.target) return ExecutionEnded{0, std::move(entry)};
  if (const auto* failure = std::get_if<ExecutionFailure>(&outcome.end)) {
    if (failure->code > 13 || failure->instant < entry.started_at) return ExecutionRejected{};
    if (failure->instant > entry.deadline) return ExecutionEnded{kExecutionPastDeadline, std::move(entry)};
    if (failure->code == kExecutionTimedOut && failure->instant < entry.deadline) return ExecutionRejected{};
    return ExecutionEnded{failure_outcome(failure->code), std::move(entry)};
  }
  const auto& verdict = std::get<ExecutionVerdict>(outcome.end);
  if (verdict.kind > 2 || verdict.first_evidence_at > verdict.second_evidence_at ||
      verdict.first_evidence_at < entry.started_at) {
    return ExecutionRejected{};
  }
  if (verdict.second_evidence_at > entry.deadline) return ExecutionEnded{kExecutionPastDeadline, std::move(entry)};
  return ExecutionCompleted{verdict.kind, std::move(entry)};
}

std::optional<NativeDetail> copy_native_detail(const std::optional<NativeDetail>& detail) { return detail; }

Digest32 native_execution_digest(const PreparedNativeAction& action, const NativeExecutionRequest& request,
                                 std::uint64_t started_at, std::uint64_t deadline) {
  return observation::digest_of([&](observation::DigestWriter& writer) {
    writer.domain_tag(kNativeExecutionTag);
    writer.u64(action.first_sequence);
    writer.u64(action.second_sequence);
    writer.u64(request.route);
    writer.raw(std::string_view(reinterpret_cast<const char*>(action.target_id.data()), action.target_id.size()));
    writer.u32(request.first_count);
    writer.u32(request.second_count);
    writer.u64(started_at);
    writer.u64(deadline);
  });
}

std::expected<NativeExecution, NativeBindRefusal> bind_native_execution(PreparedNativeAction action,
                                                                        NativeExecutionRequest request,
                                                                        std::uint64_t started_at) {
  const auto refuse = [&](std::uint8_t code) { return std::unexpected(NativeBindRefusal{std::move(action), code}); };
  if (request.kind != action.kind || request.action_id != action.action_id) return refuse(0);
  if (!request.armed || request.first_count == 0 || request.second_count == 0) return refuse(1);
  const auto deadline = capped_deadline(started_at, request.settle_millis);
  if (!deadline) return refuse(2);
  if (!payload_fits_kind(request.kind, request.payload)) return refuse(3);
  NativeExecution execution{
      .action = action, .request = std::move(request), .started_at = started_at, .deadline = *deadline};
  execution.request.detail = copy_native_detail(execution.request.detail);
  execution.digest = native_execution_digest(execution.action, execution.request, started_at, *deadline);
  return execution;
}

std::expected<NativeExecution, NativePrepareRefusal> prepare_native_execution(PreparedNativeAction action,
                                                                              NativeExecutionRequest request,
                                                                              std::uint64_t started_at) {
  const std::uint8_t owner = action.owner;
  const auto refuse = [&](PreparedNativeAction back, std::uint8_t code) {
    return std::unexpected(NativePrepareRefusal{std::move(back), code, owner});
  };
  if (request.kind != action.kind || request.action_id != action.action_id) return refuse(std::move(action), 0);
  if (action.state >= 3) {
    const std::uint8_t code = action.state == kNativeStateRunning ? 2 : 1;
    return refuse(std::move(action), code);
  }
  auto bound = bind_native_execution(std::move(action), std::move(request), started_at);
  if (bound) return std::move(*bound);
  return refuse(std::move(bound.error().action), bound.error().code == 2 ? 3 : 1);
}

NativeEcho native_echo_of(const NativeExecution& execution) {
  const auto* text = std::get_if<std::string>(&execution.request.payload);
  return NativeEcho{.action_id = execution.action.action_id,
                    .target_id = execution.action.target_id,
                    .kind = execution.action.kind,
                    .first_sequence = execution.action.first_sequence,
                    .second_sequence = execution.action.second_sequence,
                    .typed_text = text != nullptr ? std::optional<std::string>(*text) : std::nullopt};
}

NativeResult make_native_result(NativeResultBase base, std::uint8_t result_kind, std::uint64_t produced_at) {
  return NativeResult{.execution = std::move(base.execution),
                      .echo = std::move(base.echo),
                      .tag = kNativeNoEffect,
                      .produced_at = produced_at,
                      .result_kind = result_kind};
}

NativeResult make_native_effect_result(NativeResultBase base, const NativeEffect& effect) {
  return NativeResult{.execution = std::move(base.execution),
                      .echo = std::move(base.echo),
                      .tag = effect.tag,
                      .produced_at = effect.ended_at,
                      .effect = effect};
}

std::string_view native_outcome_name(NativeOutcome outcome) {
  return kNativeOutcomeNames[static_cast<std::size_t>(outcome)];
}

NativeVerdict classify_native_result(const NativeExecution& expected, const NativeResult& result) {
  const auto refused = [&](NativeOutcome outcome) { return verdict_of(result, kNativeClassRefused, outcome); };
  const auto failed = [&](NativeOutcome outcome) { return verdict_of(result, kNativeClassFailed, outcome); };
  if (!(result.execution == expected)) return refused(NativeOutcome::StaleReference);
  if (const NativeEchoField field = first_differing(expected, result.echo); field != NativeEchoField::None) {
    NativeVerdict verdict = failed(NativeOutcome::StaleReference);
    verdict.differing = field;
    return verdict;
  }
  if (result.tag == kNativeNoEffect) {
    if (result.produced_at < expected.started_at) return refused(NativeOutcome::TargetChanged);
    if (result.produced_at > expected.deadline) return failed(NativeOutcome::Timeout);
    // A timeout the engine reports before the window has closed is not one.
    if (result.result_kind == 9) {
      return result.produced_at < expected.deadline ? refused(NativeOutcome::TargetDisabled)
                                                    : failed(NativeOutcome::Timeout);
    }
    return failed(static_cast<NativeOutcome>(failure_outcome(result.result_kind)));
  }
  const NativeEffect& effect = result.effect;
  if (result.tag > kNativeNoEffect) return refused(NativeOutcome::BackendRefused);
  if (effect.ended_at < effect.started_at || effect.started_at < expected.started_at) {
    return refused(NativeOutcome::TargetChanged);
  }
  if (effect.ended_at > expected.deadline) return failed(NativeOutcome::Timeout);
  if (effect.verification[0] != 0) return refused(NativeOutcome::CredentialBoundary);
  // Nothing dispatched, more than the execution allowed, or input that never reached the target did not act on it.
  if (effect.verification[1] == 0 || effect.first_count == 0 || effect.second_count > effect.first_count ||
      effect.first_count > expected.request.first_count || effect.second_count > expected.request.second_count) {
    return refused(NativeOutcome::TargetOccluded);
  }
  return verdict_of(result, effect.tag);
}

}  // namespace nomvel::agentic::policy
