/*
 * Turns a finished model answer into an accepted step, or a fault that says why it was refused.
 * Each reader checks that the answer still belongs to the current decision, page and document,
 * then that its observation or evidence is the recorded one, and then obtains its typed result.
 * Admission to the run budget ledger comes after these tests, so an answer that fails them is not
 * charged as a finished call. The pending answer is taken by value and handed back inside the step
 * on success, while a fault returns without it.
 */
#include "nomvel/agentic/agent_protocol/answer_readers.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/agentic/agent_protocol/extraction_request.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

// Two kinds of refusal are kept apart: stale means the decision, page or evidence no longer fits
// the answer, and a changed digest means the recorded content no longer matches.
constexpr TurnFault kAnswerStale{kStateFaultClass, kTurnRefused};
constexpr TurnFault kAnswerDigestChanged{kStateFaultClass, kRecordedIdentityChanged};

// Steps 1 to 4 of every reader: the notes (when the reader applies them), the navigation state, the input test and
// the answer's place in the current decision and page.
std::expected<TurnInputTest, TurnFault> answer_common_checks(PendingAnswer& pending, const AnswerPage& page,
                                                             const RunBudgetLedger& ledger, bool apply_notes) {
  // The notes come before the token projection below, so that the projection runs on the request
  // as the notes leave it. A status other than applied is passed on as the fault's code.
  if (apply_notes) {
    const auto noted = apply_budget_notes(pending.request, ledger, page.context);
    if (!noted) return std::unexpected(noted.error());
    if (*noted != kBudgetNotesApplied) return std::unexpected(TurnFault{kStateFaultClass, *noted});
  }
  if (const std::uint8_t answer = page.navigation_state_unchanged(pending.page_position);
      answer != kNavigationStateValid) {
    return std::unexpected(TurnFault{kStateFaultClass, answer});
  }
  auto input = project_turn_tokens(pending.request.body, pending.request.route, page.context,
                                   &pending.observation_binding);
  if (!input) return std::unexpected(input.error());
  // The answer must belong to this very decision and page, and its document must still be listed
  // for the page. An answer for decision 4 is stale once the page is at decision 5, even if
  // nothing else changed.
  if (pending.decision_counter != page.decision_counter || pending.decision_identity != page.decision_identity ||
      pending.page != page.page || std::ranges::find(page.documents, pending.document) == page.documents.end()) {
    return std::unexpected(kAnswerStale);
  }
  return input;
}

// Step 6: the finished call under its kind, for the observation it was recorded against.
std::expected<ModelCallAdmission, TurnFault> admit_finished_call(const PendingAnswer& pending, const AnswerPage& page,
                                                                 const TurnInputTest& input, std::uint8_t kind,
                                                                 RunBudgetLedger& ledger) {
  const provider_transport::ContextTurnRequest turn{.run_id = ledger.run_identity().ids[0],
                                                    .context_id = page.context.context_id,
                                                    .decision_index = page.context.current_decision_index};
  // The usage is built from the projected input count and the route's output limit, then moved
  // into the admission, so a failure here leaves the admission call unmade.
  auto usage = ledger.build_model_call_usage(pending.route, turn, input.estimate.count,
                                             pending.request.route.output_token_limit);
  if (!usage) return std::unexpected(TurnFault{kStateFaultClass, usage.error()});
  auto admission = ledger.admit_model_call(
      page.context, {.kind = kind, .observation = pending.observation, .usage = std::move(*usage)});
  if (!admission) return std::unexpected(TurnFault{kStateFaultClass, admission.error()});
  return *admission;
}

template <class Result>
AnsweredStep<Result> answered_step(PendingAnswer pending, TurnInputTest input, const ModelCallAdmission& admission,
                                   Result result) {
  return AnsweredStep<Result>{
      .pending = std::move(pending), .input = std::move(input), .admission = admission, .result = std::move(result)};
}

// The fragment has to match in both ref and kind: a text fragment with the same ref does not count
// as an image citation.
bool cites_viewport_image(const observation::BoundedRead& evidence, std::uint16_t ref) {
  return std::ranges::any_of(evidence.fragments, [&](const observation::ReadFragment& fragment) {
    return fragment.ref == ref && fragment.kind == observation::FragmentKind::Screenshot;
  });
}

}  // namespace

std::expected<AnsweredStep<TargetAnswer>, TurnFault> read_target_answer(
    PendingAnswer pending, const AnswerPage& page, const observation::SemanticObservation& snapshot,
    TargetAnswer answer, RunBudgetLedger& ledger, const AnswerAcceptance& acceptance) {
  auto input = answer_common_checks(pending, page, ledger, true);
  if (!input) return std::unexpected(input.error());
  // 5.
  if (!observation::observation_ack_matches(pending.observation, snapshot) ||
      answer.observation_digest != pending.observation.digest ||
      answer.decision_identity != pending.decision_identity) {
    return std::unexpected(kAnswerDigestChanged);
  }
  const std::vector<std::uint16_t> candidates = acceptance.target_candidates(snapshot);
  if (answer.refs.empty() || std::ranges::any_of(answer.refs, [&](std::uint16_t ref) {
        // A ref must occur exactly once among the candidates. With candidates 4, 7 and 7, an
        // answer of 4 passes, 9 is refused because it is absent, and 7 is refused because it is
        // ambiguous.
        return std::ranges::count(candidates, ref) != 1;
      })) {
    return std::unexpected(TurnFault{kStateFaultClass, kTargetAnswerAmbiguous});
  }
  // 6.
  auto admission = admit_finished_call(pending, page, *input, kTargetAnswerKind, ledger);
  if (!admission) return std::unexpected(admission.error());
  // 7.
  return AnsweredStep<TargetAnswer>{.pending = std::move(pending),
                                    .input = std::move(*input),
                                    .admission = *admission,
                                    .result = std::move(answer)};
}

std::expected<AnsweredStep<ScreenshotAcceptance>, TurnFault> read_screenshot_turn_answer(
    PendingAnswer pending, const AnswerPage& page, const observation::SemanticObservation& snapshot,
    RunBudgetLedger& ledger, const AnswerAcceptance& acceptance) {
  // Tested ahead of the common checks, so a changed snapshot is reported as a changed digest even
  // when the navigation state or the decision is out of date too.
  if (!observation::observation_ack_matches(pending.observation, snapshot)) {
    return std::unexpected(kAnswerDigestChanged);
  }
  auto input = answer_common_checks(pending, page, ledger, false);
  if (!input) return std::unexpected(input.error());
  // 5.
  const observation::ObservationAck current = observation::observation_ack_digest(snapshot);
  // Beyond the acknowledgement, the snapshot's context and generation must equal the pending page
  // and document, which ties the image to one state of that page.
  if (current != pending.observation || snapshot.header.context != pending.page ||
      snapshot.header.generation != pending.document.generation) {
    return std::unexpected(kAnswerDigestChanged);
  }
  auto accepted = acceptance.accept_screenshot_turn_answer(snapshot, pending);
  if (!accepted) return std::unexpected(TurnFault{kStateFaultClass, accepted.error()});
  // 6.
  auto admission = admit_finished_call(pending, page, *input, kScreenshotAnswerKind, ledger);
  if (!admission) return std::unexpected(admission.error());
  // 7.
  return AnsweredStep<ScreenshotAcceptance>{.pending = std::move(pending),
                                            .input = std::move(*input),
                                            .admission = *admission,
                                            .result = std::move(*accepted)};
}

// Handles both rows and single records, with or without a screenshot. Unlike the record reader it
// does not apply the budget notes, and it takes the schema so that its digest can be compared with
// the recorded one.
std::expected<AnsweredStep<MappedRecords>, TurnFault> read_mapping_answer(
    PendingMappingAnswer pending, const AnswerPage& page, const observation::SemanticObservation& snapshot,
    const observation::BoundedRead& delivered, const observation::ExtractionSchema& schema, RunBudgetLedger& ledger,
    const RecordBuilding& building) {
  auto input = answer_common_checks(pending.answer, page, ledger, false);
  if (!input) return std::unexpected(input.error());
  // 5.
  if (!pending.evidence || pending.evidence->digest != delivered.digest || pending.evidence->ack != delivered.ack) {
    return std::unexpected(mapping_fault(MappingFault::EvidenceNotRecorded));
  }
  if (extraction_schema_digest(schema) != pending.recorded.schema_digest ||
      delivered.digest != pending.recorded.evidence_digest) {
    return std::unexpected(kAnswerDigestChanged);
  }
  // A screenshot the request did not carry cannot be cited, and one it carried belongs to this evidence only.
  if (evidence_has_viewport_image(delivered) != pending.screenshot_attached) return std::unexpected(kAnswerStale);
  auto records = pending.record_kind == MappingRecordKind::Rows
                     ? building.build_mapped_rows(delivered, pending.recorded, pending.record_kind, snapshot)
                     : building.build_mapped_record(delivered, pending.recorded, snapshot);
  if (!records) return std::unexpected(TurnFault{kStateFaultClass, records.error()});
  for (std::vector<MappedValue>& record : records->records) {
    for (MappedValue& value : record) {
      // Only values citing the viewport image are stamped, because their source is the
      // screenshot's pixels. Such a value gets the screenshot digest as its source identity and
      // the decision time as its capture time.
      if (!cites_viewport_image(delivered, value.source_ref)) continue;
      if (!pending.screenshot_attached) return std::unexpected(kAnswerStale);
      // A value from another document keeps what the builder gave it, as this screenshot shows the
      // recorded page's document.
      if (value.document != pending.recorded.page.document) continue;
      value.source_identity = pending.screenshot_digest;
      value.captured_at_ms = page.decision_time_ms;
    }
  }
  // 6.
  auto admission = admit_finished_call(pending.answer, page, *input, kMappingAnswerKind, ledger);
  if (!admission) return std::unexpected(admission.error());
  // 7.
  return answered_step(std::move(pending.answer), std::move(*input), *admission, std::move(*records));
}

std::expected<AnsweredStep<MappedRecords>, TurnFault> read_record_answer(
    PendingMappingAnswer pending, const AnswerPage& page, const observation::SemanticObservation& snapshot,
    const observation::BoundedRead& delivered, RunBudgetLedger& ledger, const RecordBuilding& building) {
  auto input = answer_common_checks(pending.answer, page, ledger, true);
  if (!input) return std::unexpected(input.error());
  // 5.
  if (delivered.digest != pending.recorded.evidence_digest || delivered.context != pending.recorded.page.document ||
      !observation::observation_identity_matches(delivered.ack, pending.recorded.page.observation)) {
    return std::unexpected(kAnswerDigestChanged);
  }
  // This reader takes evidence from the current read alone; a delivery that carries retained parts
  // is stale here.
  if (!delivered.retained.empty()) return std::unexpected(kAnswerStale);
  auto record = building.build_mapped_record(delivered, pending.recorded, snapshot);
  if (!record) return std::unexpected(TurnFault{kStateFaultClass, record.error()});
  // 6.
  auto admission = admit_finished_call(pending.answer, page, *input, kRecordAnswerKind, ledger);
  if (!admission) return std::unexpected(admission.error());
  // 7.
  return answered_step(std::move(pending.answer), std::move(*input), *admission, std::move(*record));
}

}  // namespace nomvel::agentic::agent_protocol
