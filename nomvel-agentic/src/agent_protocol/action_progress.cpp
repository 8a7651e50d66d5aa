/*
 * Folds one verified browser action into the history a turn carries for its document, and keeps
 * the turn's text total in step with it. assess_action_progress first matches the outcome to the
 * turn, the document and the order of generations, then appends a JSON entry and a numbered result
 * line, rebuilds the marker from the updated counts, and swaps the old ledger's bytes for the new
 * ones in the total. Both lists are windows that drop their oldest item, while the verified count
 * keeps growing. A refusal returns just a status code, so no half-updated turn gets out.
 */
#include "nomvel/agentic/agent_protocol/action_progress.hpp"

#include <array>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/json_values.hpp"

#include "agent_protocol/progress_names.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

constexpr std::string_view kProgressGuidance =
    "Your own steps on this page, oldest first, each already run once and verified. Do not repeat one to check it "
    "or start over: continue from the last. Extract when the task is complete. A page change alone does not prove "
    "a business outcome.";
constexpr std::string_view kProgressVerifiedSuffix = " -> verified";
constexpr std::string_view kProgressEllipsis = "\u2026";

// Position ties a name to its enum value, here and in the postcondition table, so the order must
// follow the enumerators. The two tables are not interchangeable: position 3 is ExactTargetValue
// as a proof but TargetValueMatchesInput as a postcondition.
constexpr std::array<std::string_view, 11> kProgressProofNames{
    "PageDialogOpened", "PageDialogClosed", "TargetState", "ExactTargetValue", "TargetValueChanged", "ExactSelection",
    "SelectionChanged", "Navigation",       "Dialog",      "Scroll",           "PageChanged"};
constexpr std::array<std::string_view, 11> kProgressPostconditionNames{"PageDialogOpened",
                                                                       "PageDialogClosed",
                                                                       "TargetState",
                                                                       "TargetValueMatchesInput",
                                                                       "TargetValueChanged",
                                                                       "TargetSelectionMatchesOption",
                                                                       "TargetSelectionChanged",
                                                                       "NavigationCommitted",
                                                                       "Dialog",
                                                                       "ScrollPositionChanged",
                                                                       "PageChanged"};
constexpr std::array<std::string_view, 7> kProgressStateNames{"Checked",  "Selected", "Expanded", "Disabled",
                                                              "Required", "Invalid",  "Focused"};

using progress_names::name_of;

// TargetState and Dialog carry details, other kinds give the bare name. A Checked state that must
// hold becomes "TargetState { state: Checked, present: true }", and a dialog that must be gone
// becomes "Dialog(Absent)".
std::string progress_postcondition_text(const ActionPostcondition& postcondition) {
  std::string text(name_of(kProgressPostconditionNames, postcondition.kind));
  if (postcondition.kind == PostconditionKind::TargetState) {
    text += " { state: ";
    text += name_of(kProgressStateNames, postcondition.state);
    text += ", present: ";
    text += postcondition.present ? "true" : "false";
    text += " }";
  } else if (postcondition.kind == PostconditionKind::Dialog) {
    text += postcondition.dialog == DialogPresence::Present ? "(Present)" : "(Absent)";
  }
  return text;
}

// The generation is a parameter because the caller may take it from the top frame instead of the
// observation header. An absent role or scroll is left out of the object rather than written as
// null.
std::string progress_entry(const VerifiedActionOutcome& outcome, std::uint64_t fresh_generation) {
  nlohmann::json entry{{"operation", name_of(progress_names::kOperations, outcome.operation)},
                       {"proof", name_of(kProgressProofNames, outcome.proof)},
                       {"postcondition", progress_postcondition_text(outcome.postcondition)},
                       {"batch_ordinal", outcome.batch_ordinal},
                       {"observation", fresh_generation}};
  if (outcome.target_role) entry["target_role"] = *outcome.target_role;
  if (outcome.scroll) {
    entry["scroll"] = {{"direction", name_of(progress_names::kDirections, outcome.scroll->direction)},
                       {"amount", name_of(progress_names::kAmounts, outcome.scroll->amount)}};
  }
  return compact_json(entry);
}

// The start of a UTF-8 character at or before `limit`: continuation bytes are stepped over backwards.
std::size_t progress_char_boundary(std::string_view text, std::size_t limit) {
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0U) == 0x80U) --limit;
  return limit;
}

// Number 3 with arguments {"ref":"@a4"} gives: 3. act {"ref":"@a4"} -> verified. The suffix counts
// towards the cut, and a shortened line gets the ellipsis and the suffix again, so it can end up
// to 15 bytes above the cut.
std::string progress_result_line(std::uint64_t number, std::string_view arguments) {
  std::string line = std::to_string(number);
  line += ". act ";
  line += arguments;
  line += kProgressVerifiedSuffix;
  if (line.size() <= kActionResultLineCut) return line;
  // Reading the byte at the cut is valid because the line is longer than the cut here. If a
  // two-byte character starts at byte 9 and the cut is 10, the size becomes 9 and the whole
  // character goes, which keeps the text valid UTF-8.
  line.resize(progress_char_boundary(line, kActionResultLineCut));
  line += kProgressEllipsis;
  line += kProgressVerifiedSuffix;
  return line;
}

// Members in byte order of their names; each recent entry is already compact JSON.
std::string progress_marker(const ActionProgressLedger& ledger) {
  // Nine verified actions with four entries kept give 5 omitted. The comparison stops the unsigned
  // subtraction from wrapping.
  const std::uint64_t omitted = ledger.verified_count > ledger.recent_entries.size()
                                    ? ledger.verified_count - ledger.recent_entries.size()
                                    : 0;
  std::string marker(kActionProgressMarker);
  marker += "\n{\"guidance\":";
  // Passing the guidance through the JSON writer adds its quotes and any escapes; the surrounding
  // object is assembled by hand so that the stored entries need no second parse.
  marker += compact_json(nlohmann::json(kProgressGuidance));
  marker += ",\"omitted_older_results\":";
  marker += std::to_string(omitted);
  marker += ",\"recent\":[";
  for (std::size_t i = 0; i < ledger.recent_entries.size(); ++i) {
    if (i > 0) marker += ',';
    marker += ledger.recent_entries[i];
  }
  marker += "],\"verified_results\":";
  marker += std::to_string(ledger.verified_count);
  marker += '}';
  return marker;
}

// The recent entries are not added separately, since their bytes are already inside the marker.
std::uint64_t progress_ledger_size(const ActionProgressLedger& ledger) {
  std::uint64_t size = ledger.marker.size();
  for (const std::string& line : ledger.result_lines) size += line.size();
  return size;
}

// Subtracts what leaves the turn's bounded texts and adds the new ledger; none on underflow or past the limit.
std::optional<std::uint64_t> progress_new_total(std::uint64_t total, std::uint64_t leaving, std::uint64_t joining) {
  if (leaving > total) return std::nullopt;
  total -= leaving;
  // The limit is tested by subtraction, so the sum cannot overflow before it is checked. A total
  // of 500 with 120 leaving and 150 joining becomes 530 if that fits.
  if (joining > kMaxTurnTextBytes || total > kMaxTurnTextBytes - joining) return std::nullopt;
  return total + joining;
}

}  // namespace

std::expected<DecidedTurn, std::uint8_t> assess_action_progress(DecidedTurn turn,
                                                                const VerifiedActionOutcome& outcome) {
  if (turn.tool != static_cast<std::uint8_t>(BrowserTool::Act) || outcome.issued != turn.shown) {
    return std::unexpected(kStepOtherObservation);
  }
  // The old size is read before the ledger is moved on, because the old bytes must later leave the
  // total.
  std::optional<ActionProgressLedger> held = std::move(turn.action_progress);
  const std::uint64_t old_size = held ? held->size : 0;

  if (!outcome.fresh_observation || outcome.fresh.key != outcome.issued.key) {
    return std::unexpected(kStepOtherObservation);
  }
  const observation::SemanticObservation& fresh = *outcome.fresh_observation;
  std::uint64_t fresh_generation = fresh.header.generation;
  // The top frame's generation replaces the header's when the outcome asks for it, so an empty
  // frame list has to be refused before front() is called.
  if (outcome.fresh_generation_from_top_frame) {
    if (fresh.snapshot.frames.empty()) return std::unexpected(kStepOtherObservation);
    fresh_generation = fresh.snapshot.frames.front().generation;
  }
  const std::uint64_t issued_generation = outcome.issued.generation;
  if (fresh_generation <= issued_generation) return std::unexpected(kStepOtherObservation);

  ActionProgressLedger ledger;
  bool recorded_already = false;
  if (!held) {
    ledger.document = outcome.issued.key;
  } else {
    ledger = std::move(*held);
    if (ledger.document != outcome.issued.key) return std::unexpected(kStepOtherObservation);
    // The same step and batch ordinal mean this outcome is already in the ledger. It is accepted
    // without a second entry, provided it reports the same fresh generation as before.
    if (ledger.last_step_sequence == outcome.step_sequence && ledger.last_batch_ordinal == outcome.batch_ordinal) {
      if (ledger.last_fresh_generation != fresh_generation) return std::unexpected(kStepOtherObservation);
      recorded_already = true;
    } else if (issued_generation < ledger.last_fresh_generation) {
      // A new action must come from a page state no older than the last result: after a result at
      // generation 7, one issued at 7 passes and one issued at 6 is refused.
      return std::unexpected(kStepOtherObservation);
    }
  }

  if (!recorded_already) {
    if (ledger.verified_count == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(kStepLimit);
    if (ledger.recent_entries.size() == kActionProgressRecentEntries) {
      ledger.recent_entries.erase(ledger.recent_entries.begin());
    }
    ledger.recent_entries.push_back(progress_entry(outcome, fresh_generation));
    if (ledger.result_lines.size() == kActionProgressResultLines) {
      ledger.result_lines.erase(ledger.result_lines.begin());
    }
    // The line takes the count plus one because the count is raised only afterwards; the marker
    // further down needs the raised count.
    ledger.result_lines.push_back(progress_result_line(ledger.verified_count + 1, turn.arguments));
    ++ledger.verified_count;
    ledger.last_step_sequence = outcome.step_sequence;
    ledger.last_batch_ordinal = outcome.batch_ordinal;
    ledger.last_fresh_generation = fresh_generation;
    ledger.marker = progress_marker(ledger);
    if (ledger.marker.size() > kMaxActionProgressMarkerBytes) return std::unexpected(kStepLimit);
    ledger.size = progress_ledger_size(ledger);
  }

  // An action ends the looks taken of the old page state.
  std::uint64_t leaving = old_size;
  // The texts of the inspection leave the total together with the old ledger, so they must be
  // measured before the reset.
  if (turn.inspection) {
    leaving += turn.inspection->rendered_text.size();
    leaving += turn.inspection->retained_passages_text.size();
    turn.inspection.reset();
  }
  // For an outcome recorded earlier, the old and new ledger sizes are equal, so only dropped
  // inspection text changes the total.
  const std::optional<std::uint64_t> total = progress_new_total(turn.total_text_bytes, leaving, ledger.size);
  if (!total) return std::unexpected(kStepLimit);
  turn.total_text_bytes = *total;
  turn.action_progress = std::move(ledger);
  return turn;
}

}  // namespace nomvel::agentic::agent_protocol
