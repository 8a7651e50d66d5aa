/*
 * Maps page evidence onto a schema with one model call and at most one repair call per
 * MappingWork. The entry points serve an extract call, an extraction asked for by the host, and a
 * read decision. Each mapping checks the stop and the turn budget, writes its input, gets the call
 * admitted and checks the request before call_and_validate runs the model. A schema refusal goes
 * through settle_refusal to repair_mapping_once, where work.repaired keeps a second repair from
 * starting.
 */
#include "nomvel/agent_controller/mapping.hpp"

#include <algorithm>
#include <limits>

#include "nomvel/agent_controller/decision_turn.hpp"
#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

// Codes below this bound are read as ExtractionSchemaFault values; a code at or above it is never
// cast to one.
constexpr std::uint8_t kSchemaRefusalCodes = 26;

ControllerFaultKind browser_of(BrowserFault kind) { return ControllerFaultKind::browser(kind); }

ControllerFaultKind extraction_fault(const ExtractionFailure& failure) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Extraction, failure));
}

// Only an Extraction fault with a schema detail has a code. Without a code, settle_refusal has
// nothing to repair and returns the refusal as it is.
std::optional<std::uint8_t> schema_refusal_code(const ExtractionFailure& failure) {
  if (failure.fault != ExtractionFault::Extraction || !failure.schema) return std::nullopt;
  return static_cast<std::uint8_t>(*failure.schema);
}

// The two checks that open every mapping: the work's stop and its turn budget.
ControllerResult<void> open_mapping(const MappingWork& work, MappingPort& port) {
  if (auto stopped = port.stop_check(); !stopped) return stopped;
  // With a turn_limit of 3, work that has used 3 turns is refused.
  if (work.turns_used >= work.turn_limit) return std::unexpected(browser_of(BrowserFault::TurnLimit));
  return {};
}

ControllerResult<EvidenceRead> read_within(MappingPort& port, const MappingBudgets& budgets, bool historical,
                                           bool with_image) {
  auto read = port.read_evidence(budgets, historical, with_image);
  if (!read)
    return std::unexpected(ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Read, read.error())));
  return *read;
}

ControllerResult<void> write_input(MappingPort& port, const MappingBudgets& budgets) {
  if (const auto refused = port.write_mapping_input(budgets)) {
    return std::unexpected(
        ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::InitialEncoding, *refused)));
  }
  return {};
}

ControllerResult<void> check_request(MappingPort& port, MapperRequestKind kind, bool with_image,
                                     std::string_view feedback = {}) {
  if (const auto refused = port.build_and_check_request(kind, with_image, feedback)) {
    return std::unexpected(request_refusal_fault(*refused));
  }
  return {};
}

// The model call and the validation of its answer; a refusal comes back as the validator's.
struct CallEnd {
  std::expected<MappingResult, ExtractionFailure> answer;
};
ControllerResult<CallEnd> call_and_validate(MappingPort& port) {
  if (auto ran = port.run_model_call(); !ran) return std::unexpected(ran.error());
  if (!port.take_pending_mapping()) return std::unexpected(browser_of(BrowserFault::Authority));
  return CallEnd{port.validate()};
}

// A schema refusal goes to the one repair when the caller's mode allows it; any other refusal ends the mapping.
ControllerResult<MappingResult> settle_refusal(MappingWork& work, const ExtractionFailure& refusal, bool repairable,
                                               RepairBinding binding, MappingPort& port) {
  const auto code = schema_refusal_code(refusal);
  if (!repairable || !code) return std::unexpected(extraction_fault(refusal));
  // binding was passed by value, so the code the caller put in is replaced without touching the
  // caller's copy.
  binding.code = *code;
  return repair_mapping_once(work, binding, port);
}

}  // namespace

MappingBudgets mapping_budgets(const MappingSchemaShape& schema) {
  // The larger budgets need a sole rows field that can hold two or more items; with a maximum of 1
  // it takes the smaller set.
  const bool list = schema.field_count == 1 && schema.first_is_rows && schema.first_max_items >= 2;
  // The reads are the decision turn's capture reads; only the export limits are the mapping's own.
  if (list) return MappingBudgets{kRowsCaptureReadBytes, kRowsCaptureReadEntries, 409'600, 409'600};
  return MappingBudgets{kCaptureReadBytes, kCaptureReadEntries, 180'224, 180'224};
}

bool viewport_image_allowed(const ImagePolicy& policy) {
  return policy.policy_admits && policy.route_accepts && policy.priced_image_input;
}

bool keep_viewport_image(const ImagePolicy& policy, bool historical, std::size_t bytes) {
  // An image of exactly the limit is kept, while a historical read never gets one.
  return viewport_image_allowed(policy) && !historical && bytes <= kViewportImageLimitBytes;
}

bool repair_eligible(bool repaired_before, std::uint8_t code, bool evidence_empty) {
  // The repair rewrites its input but reads no new evidence, so with none at hand a second try
  // could do no better.
  if (repaired_before || evidence_empty) return false;
  // Tested ahead of the range check, so the empty-mapping code is accepted whatever its number.
  if (code == kEmptyMappingRepairCode) return true;
  if (code >= kSchemaRefusalCodes) return false;
  // An inadmissible value is final: another try would only ask for it again.
  switch (static_cast<ExtractionSchemaFault>(code)) {
    case ExtractionSchemaFault::ReadNotDelivered:
    case ExtractionSchemaFault::SecretValue:
    case ExtractionSchemaFault::Sensitivity:
    case ExtractionSchemaFault::Invariant:
      return false;
    default:
      return true;
  }
}

ControllerFaultKind repair_default_fault(std::uint8_t code) {
  // A code outside the schema range has no schema fault to name, so missing evidence is reported
  // instead.
  if (code >= kSchemaRefusalCodes) return browser_of(BrowserFault::NoExtractionEvidence);
  return extraction_fault(ExtractionFailure{ExtractionFault::Extraction, static_cast<ExtractionSchemaFault>(code)});
}

ControllerFaultKind request_refusal_fault(const RequestRefusal& refusal) {
  switch (refusal.kind) {
    case RequestRefusalKind::Policy:
      return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::RequestPolicy, refusal.policy));
    case RequestRefusalKind::Encoding:
      return browser_of(BrowserFault::RequestEncoding);
    case RequestRefusalKind::Contract:
      return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::RequestContract, refusal.field));
    case RequestRefusalKind::Other:
      break;
  }
  return browser_of(BrowserFault::Authority);
}

// A refused preparation returns default_fault, whereas a stop, a failed journal entry and a fault
// of the call itself are reported as they are.
ControllerResult<MappingResult> repair_mapping_once(MappingWork& work, const RepairBinding& binding,
                                                    MappingPort& port) {
  const ControllerFaultKind default_fault = repair_default_fault(binding.code);
  if (!repair_eligible(work.repaired, binding.code, binding.evidence_empty)) return std::unexpected(default_fault);
  // Set before the remaining checks, so the one repair is used up even when a stop or a
  // preparation step ends it early.
  work.repaired = true;
  if (auto stopped = port.stop_check(); !stopped) return std::unexpected(stopped.error());
  // A repair that cannot be prepared reports the first refusal, not its own preparation's fault.
  if (!port.last_call_usable()) return std::unexpected(default_fault);
  if (port.write_mapping_input(mapping_budgets(binding.schema))) return std::unexpected(default_fault);
  if (!port.admit_model_call() || !port.has_objective()) return std::unexpected(default_fault);
  const std::string feedback = binding.code == kEmptyMappingRepairCode
                                   ? std::string(kEmptyMappingFeedback)
                                   : port.refusal_feedback(static_cast<ExtractionSchemaFault>(binding.code));
  if (port.build_and_check_request(MapperRequestKind::Repair, binding.with_image, feedback)) {
    return std::unexpected(default_fault);
  }
  if (!port.journal(kMappingRepairEvent)) return std::unexpected(browser_of(BrowserFault::Journal));
  // The repair call is never refused by the turn budget it was not counted in.
  if (work.turns_used >= work.turn_limit) {
    work.turn_limit = work.turns_used == std::numeric_limits<std::uint8_t>::max()
                          ? work.turns_used
                          : static_cast<std::uint8_t>(work.turns_used + 1);
  }
  auto end = call_and_validate(port);
  if (!end) return std::unexpected(end.error());
  // This does not go back through settle_refusal, so a second refusal is final.
  if (!end->answer) return std::unexpected(extraction_fault(end->answer.error()));
  return *end->answer;
}

ControllerResult<MappingResult> map_extract_call(MappingWork& work, const ExtractCall& call,
                                                 const MappingSchemaShape& schema,
                                                 std::optional<std::size_t> viewport_image_bytes, MappingPort& port) {
  if (auto stopped = port.stop_check(); !stopped) return std::unexpected(stopped.error());
  bool with_image = viewport_image_bytes && keep_viewport_image(work.images, call.historical, *viewport_image_bytes);
  if (work.turns_used >= work.turn_limit) return std::unexpected(browser_of(BrowserFault::TurnLimit));

  // The call must name as many sources as the work knows, each of them a known one; their order
  // does not matter.
  const bool sources_known = call.named_sources.size() == work.known_sources.size() &&
                             std::ranges::all_of(call.named_sources, [&](const RetainedSource& source) {
                               return std::ranges::find(work.known_sources, source) != work.known_sources.end();
                             });
  if (!sources_known || schema.version != kMappedSchemaVersion) {
    return std::unexpected(browser_of(BrowserFault::Authority));
  }
  // A historical call must name sources, and any other call must name none.
  const bool mode_matches = call.historical == !call.named_sources.empty();
  if (call.tool != BrowserOperationKind::Extract || !mode_matches || call.schema_version != schema.version) {
    return std::unexpected(
        ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::UnsupportedTool, call.tool)));
  }
  if (!port.journal(kMappingStartEvent)) return std::unexpected(browser_of(BrowserFault::Journal));

  const MappingBudgets budgets = mapping_budgets(schema);
  auto read = read_within(port, budgets, call.historical, with_image);
  if (!read) return std::unexpected(read.error());
  // The image is dropped when the read did not return it, so that neither the journal nor the
  // request counts on one.
  with_image = with_image && read->viewport_image_item;
  // Without fragments the mapping still goes on if no field is required, and the model may then
  // answer with an empty mapping.
  if (read->fragments == 0 && schema.any_required) {
    return std::unexpected(browser_of(BrowserFault::NoExtractionEvidence));
  }
  if (auto written = write_input(port, budgets); !written) return std::unexpected(written.error());
  if (auto admitted = port.admit_model_call(); !admitted) return std::unexpected(admitted.error());
  if (!port.has_objective() || !port.prepare_mapping_call()) return std::unexpected(continuation_fault());
  if (with_image && !port.journal(kViewportImageEvent)) return std::unexpected(browser_of(BrowserFault::Journal));
  if (auto checked = check_request(port, MapperRequestKind::Terminal, with_image); !checked) {
    return std::unexpected(checked.error());
  }
  auto end = call_and_validate(port);
  if (!end) return std::unexpected(end.error());

  // The code set here serves the empty-answer retry below; for a schema refusal, settle_refusal
  // puts the refusal's code into its own copy.
  const RepairBinding binding{kEmptyMappingRepairCode, schema, read->fragments == 0, with_image};
  if (!end->answer) return settle_refusal(work, end->answer.error(), !call.historical, binding, port);
  if (call.historical || !end->answer->empty()) return *end->answer;
  // An empty answer although the page model saw the facts: one retry, and the empty mapping stands when the retry
  // gives nothing while the work is live.
  auto repaired = repair_mapping_once(work, binding, port);
  if (repaired && !repaired->empty()) return *repaired;
  // Take a read with no fragments and no required field: the model answers empty, the repair is
  // turned down for lack of evidence, and live work returns the empty mapping as a success. If the
  // work is no longer live, the repair's own result is returned instead, be it a fault or an empty
  // mapping.
  if (work.live) return *end->answer;
  return repaired;
}

ControllerResult<MappingResult> map_host_extraction(MappingWork& work, const MappingSchemaShape& schema,
                                                    MappingPort& port) {
  if (auto stopped = port.stop_check(); !stopped) return std::unexpected(stopped.error());
  if (!port.has_objective()) return std::unexpected(continuation_fault());
  if (work.turns_used >= work.turn_limit) return std::unexpected(browser_of(BrowserFault::TurnLimit));
  if (!port.acknowledge_top_frame()) return std::unexpected(browser_of(BrowserFault::Authority));

  const MappingBudgets budgets = mapping_budgets(schema);
  auto read = read_within(port, budgets, false, false);
  if (!read) return std::unexpected(read.error());
  // Unlike an extract call, a host extraction ends here without fragments even if the schema
  // requires no field.
  if (read->fragments == 0) return std::unexpected(browser_of(BrowserFault::NoExtractionEvidence));
  if (auto written = write_input(port, budgets); !written) return std::unexpected(written.error());
  if (auto admitted = port.admit_model_call(); !admitted) return std::unexpected(admitted.error());
  if (!port.has_objective()) return std::unexpected(continuation_fault());
  if (auto checked = check_request(port, MapperRequestKind::Host, false); !checked) {
    return std::unexpected(checked.error());
  }
  // Set once the request has passed and before the journal entry and the call, so a failure in
  // either leaves the conversation marked as opened. host_extraction_step relies on this mark to
  // turn away a step that does not continue the conversation.
  port.set_conversation_opened();
  if (!port.journal(kMappingStartEvent)) return std::unexpected(browser_of(BrowserFault::Journal));
  auto end = call_and_validate(port);
  if (!end) return std::unexpected(end.error());
  // The host asked on its own account: an empty answer is its answer.
  if (!end->answer) {
    // settle_refusal replaces the 0 with the refusal's code. evidence_empty is false because a
    // read without fragments has already returned above.
    return settle_refusal(work, end->answer.error(), true, RepairBinding{0, schema, false, false}, port);
  }
  return *end->answer;
}

ControllerResult<MappingResult> host_extraction_step(bool continues_conversation, MappingWork& work,
                                                     const MappingSchemaShape& schema, MappingPort& port) {
  // A step that says it continues is let through whether or not a conversation was opened.
  if (!continues_conversation && port.conversation_opened()) return std::unexpected(continuation_fault());
  return map_host_extraction(work, schema, port);
}

ControllerResult<void> map_read_decision(MappingWork& work, const std::optional<MappingSchemaShape>& schema,
                                         MappingPort& port) {
  // The decision turn's own error is not passed on: a failed turn is reported as a Terminal
  // extraction fault with no schema detail, which settle_refusal would not repair.
  const auto decided = [&](const std::optional<MappingResult>& mapping) -> ControllerResult<void> {
    if (auto turn = port.read_decision_turn(mapping); !turn) {
      return std::unexpected(extraction_fault(ExtractionFailure{ExtractionFault::Terminal, std::nullopt}));
    }
    return {};
  };
  // Without a schema there is nothing to map, so the decision turn runs at once and no mapping
  // call is made.
  if (!schema) return decided(std::nullopt);
  if (auto opened = open_mapping(work, port); !opened) return opened;
  const MappingBudgets budgets = mapping_budgets(*schema);
  // Unlike the other two mappings, this one makes no evidence read of its own before writing the
  // input.
  if (auto written = write_input(port, budgets); !written) return written;
  if (!port.last_call_usable()) return std::unexpected(browser_of(BrowserFault::Authority));
  if (auto admitted = port.admit_model_call(); !admitted) return admitted;
  if (!port.has_objective()) return std::unexpected(continuation_fault());
  if (auto checked = check_request(port, MapperRequestKind::ReadDecision, false); !checked) return checked;
  auto end = call_and_validate(port);
  if (!end) return std::unexpected(end.error());
  // An empty mapping is passed on like any other answer; only a refusal leads to the repair, whose
  // result then takes the same way.
  if (end->answer) return decided(*end->answer);
  auto repaired = settle_refusal(work, end->answer.error(), true, RepairBinding{0, *schema, false, false}, port);
  if (!repaired) return std::unexpected(repaired.error());
  return decided(*repaired);
}

}  // namespace nomvel::agent_controller
