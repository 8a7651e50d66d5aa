// The readers of a decided projection: each proves first that the projection still belongs to the page, then reads
// one answer into a small decision. They never fail: stale, unanswered and invalid are answers of their own.

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "nomvel/agentic/provider_transport/decision/model.hpp"
#include "nomvel/agentic/provider_transport/decision/projection.hpp"
#include "nomvel/agentic/provider_transport/decision/selection.hpp"
#include "nomvel/agentic/provider_transport/decision_service.hpp"
#include "projection_steps.hpp"

namespace nomvel::agentic::provider_transport {

namespace obs = observation;

namespace {

constexpr std::array<std::string_view, 4> kFixedNoulKeys = {"challenge", "relevant", "more_below", "done"};

// The four fixed propositions, as a plain text, are answered again on the next turn's page; any other question
// may be settled by the model attempt of this one.
bool answers_fixed_noul(std::string_view key, const decision::DecisionQuestion& question) {
  const auto* noul = std::get_if<decision::NoulQuestion>(&question);
  return noul != nullptr && noul->instructions.is_string() &&
         std::ranges::find(kFixedNoulKeys, key) != kFixedNoulKeys.end();
}

const decision::AnswerValue* answers_find(const DecidedProjection& decided, std::string_view key) {
  const auto found = decided.answers.find(key);
  return found == decided.answers.end() ? nullptr : &found->second;
}

bool answers_yes(const DecidedProjection& decided, std::string_view key) {
  const auto* answer = answers_find(decided, key);
  const auto* noul = answer != nullptr ? std::get_if<decision::NoulAnswer>(answer) : nullptr;
  return noul != nullptr && noul->noul >= kDecisionYes;
}

// The service's failure kinds as the split takes them: its answer limit, its refusal of the request, anything else.
std::uint8_t answers_first_failure(DecisionServiceCode kind) {
  if (kind == DecisionServiceCode::RateLimited) return 1;
  if (kind == DecisionServiceCode::Unreadable) return 2;
  return 0;
}

YesNoReading answers_yes_no(const DecidedProjection& decided, const obs::SemanticObservation& observation,
                            const DecisionPageBinding& binding, std::string_view key) {
  if (!decision_input_matches_observation(decided, observation, binding)) return {.usable = false, .value = 0};
  const auto* answer = answers_find(decided, key);
  if (answer == nullptr) return {.usable = true, .value = 2};
  const auto* noul = std::get_if<decision::NoulAnswer>(answer);
  if (noul == nullptr) return {.usable = false, .value = 0};
  return {.usable = true, .value = static_cast<std::uint8_t>(noul->noul >= kDecisionYes ? 1 : 0)};
}

DecidedOperation answers_operation(const obs::SemanticObservation& observation, std::uint8_t code,
                                   std::uint16_t ref = 0) {
  if (code >= kOperationUnanswered) return DecidedOperation{.ack = {}, .code = code, .ref = 0};
  return DecidedOperation{.ack = obs::observation_ack_digest(observation), .code = code, .ref = ref};
}

}  // namespace

std::expected<DecidedProjection, std::uint8_t> apply_decision_answers(DecisionProjection projection,
                                                                      const DecisionServiceOutcome& outcome) {
  const std::optional<decision::RecordWorkShape> shape =
      projection.record_work ? std::optional(record_work_shape(*projection.record_work)) : std::nullopt;
  auto classes =
      decision::classify_question_keys(projection.request, projection.light_clicks, shape ? &*shape : nullptr);
  if (!classes) return std::unexpected(static_cast<std::uint8_t>(classes.error()));
  decision::FirstAttempt first = outcome
                                     ? decision::FirstAttempt(*outcome)
                                     : decision::FirstAttempt(std::unexpected(answers_first_failure(outcome.error())));
  auto split = decision::split_decision_answers(projection.request, *classes, std::move(first));
  if (!split) return std::unexpected(kProjectionNotApplicable);

  DecidedProjection decided{
      .projection = std::move(projection), .answers = {}, .classes = std::move(*classes), .pending = std::nullopt};
  for (auto& [key, routed] : split->settled) {
    if (auto* accepted = std::get_if<decision::AcceptedAnswer>(&routed)) {
      decided.answers.emplace(key, std::move(accepted->answer));
    } else if (std::holds_alternative<decision::NoneAnswer>(routed)) {
      decided.answers.emplace(
          key,
          decision::ChoiceAnswer{.choice = std::string(decision::kNoneOption), .confidence = 0, .probabilities = {}});
    }
  }
  if (!split->pending) return decided;

  const bool record_work = decided.projection.record_work.has_value();
  const bool challenge = answers_yes(decided, "challenge");
  const bool done = answers_yes(decided, "done");
  std::vector<std::string_view> kept;
  for (const auto& [key, question] : split->pending->questions()) {
    if (answers_fixed_noul(key, question)) continue;
    if (record_work && challenge) continue;
    if (record_work && done && !key.starts_with("locate_")) continue;
    kept.push_back(key);
  }
  if (kept.empty()) return decided;
  auto pending = decision::select_decision_questions(*split->pending, kept);
  if (!pending) return std::unexpected(kProjectionNotApplicable);
  for (const std::string_view key : kept) {
    const auto code = split->pending_codes.find(key);
    if (code != split->pending_codes.end()) decided.pending_codes.emplace(key, code->second);
  }
  decided.pending = std::move(*pending);
  return decided;
}

bool decision_input_matches_observation(const DecidedProjection& decided, const obs::SemanticObservation& observation,
                                        const DecisionPageBinding& binding) {
  return decision_bindings_match(decided.projection.binding, binding) &&
         obs::observation_ack_digest(observation).digest == decided.projection.ack_digest;
}

YesNoReading read_challenge_answer(const DecidedProjection& decided, const obs::SemanticObservation& observation,
                                   const DecisionPageBinding& binding) {
  return answers_yes_no(decided, observation, binding, "challenge");
}

YesNoReading read_more_below_answer(const DecidedProjection& decided, const obs::SemanticObservation& observation,
                                    const DecisionPageBinding& binding) {
  return answers_yes_no(decided, observation, binding, "more_below");
}

DecidedOperation decide_next_operation(const DecidedProjection& decided, const obs::SemanticObservation& observation,
                                       const DecisionPageBinding& binding) {
  if (!decision_input_matches_observation(decided, observation, binding)) {
    return answers_operation(observation, kOperationInvalid);
  }
  const auto* answer = answers_find(decided, "operation");
  if (answer == nullptr) return answers_operation(observation, kOperationUnanswered);
  const auto* operation = std::get_if<decision::ChoiceAnswer>(answer);
  if (operation == nullptr) return answers_operation(observation, kOperationInvalid);
  if (operation->choice == "done") return answers_operation(observation, kOperationDone);
  if (operation->choice == "blocked") return answers_operation(observation, kOperationBlocked);
  constexpr std::array<std::pair<std::string_view, std::uint8_t>, 3> kTargets = {
      {{"click", kOperationClick}, {"type", kOperationType}, {"scroll", kOperationScroll}}};
  const auto verb = std::ranges::find(kTargets, std::string_view(operation->choice),
                                      &std::pair<std::string_view, std::uint8_t>::first);
  if (verb == kTargets.end()) return answers_operation(observation, kOperationInvalid);
  const auto* target_answer = answers_find(decided, std::string(verb->first) + "_target");
  if (target_answer == nullptr) return answers_operation(observation, kOperationUnanswered);
  const auto* target = std::get_if<decision::ChoiceAnswer>(target_answer);
  const auto ref = target != nullptr ? obs::parse_canonical_ref(target->choice) : std::nullopt;
  if (!ref || !std::ranges::binary_search(decided.projection.shown, *ref)) {
    return answers_operation(observation, kOperationInvalid);
  }
  return answers_operation(observation, verb->second, *ref);
}

DecidedOperation accept_target_operation(const DecidedProjection& decided, const obs::SemanticObservation& observation,
                                         const DecisionPageBinding& binding, std::uint8_t code, std::uint16_t ref) {
  if (!decision_input_matches_observation(decided, observation, binding)) {
    return answers_operation(observation, kOperationInvalid);
  }
  if (code != kOperationClick && code != kOperationScroll) return answers_operation(observation, kOperationUnanswered);
  if (!std::ranges::binary_search(decided.projection.shown, ref)) {
    return answers_operation(observation, kOperationInvalid);
  }
  return answers_operation(observation, code, ref);
}

DecidedOperation first_scroll_operation(const DecidedProjection& decided, const obs::SemanticObservation& observation,
                                        const DecisionPageBinding& binding) {
  if (!decision_input_matches_observation(decided, observation, binding)) {
    return answers_operation(observation, kOperationInvalid);
  }
  if (decided.projection.scroll_refs.empty()) return answers_operation(observation, kOperationUnanswered);
  const std::uint16_t ref = decided.projection.scroll_refs.front();
  if (!std::ranges::binary_search(decided.projection.shown, ref)) {
    return answers_operation(observation, kOperationInvalid);
  }
  return answers_operation(observation, kOperationScroll, ref);
}

std::optional<CheckedDecidedAction> check_decided_action(const DecidedOperation& operation,
                                                         const obs::ProposedPageAction& proposed,
                                                         const obs::SemanticObservation& observation,
                                                         std::uint64_t action_number,
                                                         std::span<const obs::PageContextIdentity> identities) {
  bool kind_matches = false;
  switch (operation.code) {
    case kOperationClick:
      kind_matches = std::holds_alternative<obs::ClickPayload>(proposed.action);
      break;
    case kOperationType: {
      const auto* fill = std::get_if<obs::FillPayload>(&proposed.action);
      kind_matches = fill != nullptr && !fill->text.empty();
      break;
    }
    case kOperationScroll:
      kind_matches = std::holds_alternative<obs::ScrollPayload>(proposed.action);
      break;
    default:
      return std::nullopt;
  }
  if (!kind_matches || obs::page_action_target(proposed.action) != operation.ref ||
      !obs::observation_ack_matches(operation.ack, observation)) {
    return std::nullopt;
  }
  std::vector<obs::ProposedPageAction> proposals{proposed};
  auto prepared = obs::prepare_semantic_action(action_number, observation, identities, std::move(proposals));
  if (!prepared) return std::nullopt;
  return CheckedDecidedAction{.prepared = std::move(*prepared), .operation = operation};
}

std::optional<std::vector<std::uint16_t>> read_evidence_answers(const DecidedProjection& decided,
                                                                const obs::SemanticObservation& observation,
                                                                const RecordWork& work) {
  const auto groups = decision_read_groups(observation, decided.projection.shown, work.request.role_mask);
  std::vector<std::uint16_t> kept;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::string index = std::to_string(i);
    bool in_play = true;
    if (const auto* any = answers_find(decided, "any_" + index)) {
      const auto* noul = std::get_if<decision::NoulAnswer>(any);
      if (noul == nullptr) return std::nullopt;
      in_play = noul->noul >= kDecisionYes;
    }
    const auto* find = answers_find(decided, "find_" + index);
    if (find == nullptr) continue;
    const auto* choice = std::get_if<decision::ChoiceAnswer>(find);
    if (choice == nullptr) return std::nullopt;
    if (!in_play) continue;
    std::vector<std::pair<double, std::uint16_t>> ranked;
    for (const std::uint16_t ref : groups[i]) {
      const auto probability = choice->probabilities.find("@a" + std::to_string(ref));
      if (probability != choice->probabilities.end()) ranked.emplace_back(probability->second, ref);
    }
    std::ranges::stable_sort(ranked, std::greater<>{}, &std::pair<double, std::uint16_t>::first);
    const double best = ranked.empty() ? 0 : ranked.front().first;
    for (std::size_t k = 0; k < ranked.size() && k < kMaxEvidenceRefsPerGroup; ++k) {
      if (ranked[k].first < kEvidenceFloor || ranked[k].first < best * kEvidenceShareOfBest) break;
      kept.push_back(ranked[k].second);
    }
  }
  std::ranges::sort(kept);
  std::vector<std::uint16_t> ordered;
  std::vector<std::uint16_t> left = kept;
  while (!left.empty() && ordered.size() < kMaxEvidenceRefs) {
    const std::uint16_t next = first_ref_in_set(observation.snapshot.frames, left);
    if (next == 0) break;
    ordered.push_back(next);
    left.erase(std::ranges::lower_bound(left, next));
  }
  return ordered;
}

std::array<std::uint8_t, 12> tally_answer_confidence_by_kind(const DecidedProjection& decided) {
  decision::DecisionOutcomes outcomes;
  for (const auto& [key, answer] : decided.answers) {
    outcomes.emplace(key, decision::AnsweredOutcome{.answer = answer, .digest = {}});
  }
  return answer_confidence_histogram(outcomes);
}

std::array<std::uint8_t, 10> tally_answers_by_label_class(const DecidedProjection& decided) {
  std::array<std::uint8_t, 10> tally{};
  for (const auto& [key, answer] : decided.answers) {
    const auto found = decided.classes.find(key);
    if (found == decided.classes.end() || found->second >= tally.size()) continue;
    if (tally[found->second] < 255) ++tally[found->second];
  }
  return tally;
}

}  // namespace nomvel::agentic::provider_transport
