/*
 * Turns a step that will not run, or a look that will not be taken, into a JSON answer for the
 * model, and decides beforehand whether a proposed action may be prepared at all.
 * classify_proposed_act checks the batch against the turn's target set and the snapshot, giving
 * either a prepared act or a refusal code with a detail. refusal_tool_result maps such a code and
 * detail to a word and guidance, and look_refusal_result does the same for looks from its own
 * table. All three first require the route and the acknowledged observation to match the turn. The
 * target set is the shared state: refused pairs and look limits are written into it and handed on
 * through the checkpoint, so that later checks can see them.
 */
#include "nomvel/agentic/agent_protocol/tool_results.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/json_values.hpp"
#include "nomvel/agentic/agent_protocol/shared_steps.hpp"
#include "nomvel/agentic/provider_transport/record_steps.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

using Json = nlohmann::json;
using observation::SemanticNode;
using observation::SemanticRole;

// One row of guidance for a refused action. Rows are found by code, except that code 4 has two
// rows which the detail tells apart.
struct ActionRefusalText {
  std::uint8_t code;
  std::string_view word;
  // Starting text only: refusal_tool_result copies it into a string before suffixes are added or
  // words are replaced, so the table itself never changes.
  std::string_view base;
};
// Wording for a refused look. It has no code field because the row's position is its key.
struct LookRefusalText {
  std::string_view word;
  std::string_view guidance;
};

// The first two rows must stay first and in this order, since action_refusal_text reaches them by
// index 0 and 1. The rows after them can be in any order while their codes are distinct. A new
// code also has to be let through by refusal_applies, or its row is never used. In the code 10
// row, the literal required_effect is a placeholder that is swapped for the actual effect word
// before sending.
constexpr ActionRefusalText kActionRefusalTexts[] = {
    {4, "operation_not_supported",
     "The requested operation is not in the target ref's advertised ops. The rejected metadata identifies "
     "the exact operation, target, role and observed capabilities without echoing action content. This "
     "operation/target pair is unavailable while the observation is unchanged; other eligible refs remain "
     "available. Choose an advertised operation on another supplied ref, inspect to reveal a suitable "
     "control, or request a genuinely fresh observation before reconsidering changed state. Do not repeat "
     "the rejected pair."},
    {4, "unknown_ref",
     "Nothing executed. A ref in this action is not on the look you hold: refs change with every look. Use "
     "refs exactly as the latest look prints them, such as @a12, and only ones it shows."},
    {6, "selection_target_invalid",
     "Nothing executed. select needs a target that is a native select or listbox the look lists for "
     "select, and an option ref that is an r=option inside that target, never the select itself. When the "
     "select says option_refs=locate, call locate with the option's words first: it returns that option's "
     "ref. A text field with suggestions takes fill, then a click on the suggestion; a custom dropdown "
     "opens with click, and its option is clicked. A choice you do not need (a search box's category) can "
     "be left as it is: run the search instead."},
    {7, "value_unobserved",
     "Nothing executed. This field's current value is private or too long to observe here, so a fill of it "
     "cannot be verified. Do not retry it or look again for it: fill the other fields, and report this one "
     "as left for the person."},
    {8, "outcome_already_satisfied",
     "The proposed postcondition already holds in the supplied observation. Choose a meaningfully "
     "different operation or input with a verifiable change, request a genuinely fresh observation if "
     "state may have changed, or extract the result if the objective is complete. A message this task "
     "already sent, or an item it already added, is done: do not type or send it again. Do not repeat this "
     "exact proposal."},
    {9, "outcome_incompatible",
     "Nothing executed. The requested outcome does not match this control's observed structure. "
     "page_dialog_closed requires a control inside an observed dialog; a tab uses selected=true and a "
     "disclosure uses expanded=true. Inspect the relevant container if context is missing, then choose a "
     "supported outcome. Do not substitute another unrelated target."},
    {10, "task_effect_mismatch",
     "Nothing executed. The host read this control's effect as required_effect (adding to a cart is "
     "external_write, placing an order is purchase). If the action is what the goal needs, propose it "
     "again now with effect set to required_effect, the same current ref and a supported verification; the "
     "host decides whether the person is asked. Otherwise inspect or extract within scope."},
    {11, "target_incomplete",
     "Nothing executed. The supplied observation omits fields needed to prepare this target. Capture "
     "snapshot(subtree) of the target or its containing dialog or section, then use the fresh refs and "
     "advertised operations. Repeating the action against this unchanged observation cannot succeed. You "
     "can also read or extract the available evidence without acting."},
    {16, "verification_not_supported",
     "Nothing executed. This host verifies only in-page outcomes (page_dialog_closed, selected, expanded, "
     "scroll_position_changed) with wait=immediate or a mutation-quiet wait; it cannot verify navigation "
     "or dialogs. Do not click links or submit forms here: other pages are separate assignments the "
     "coordinator opens from cited link destinations. Inspect, scroll, dismiss, or extract what this page "
     "already shows."},
    {17, "outside_assignment",
     "Nothing executed. This reading assignment permits only dismissing a notice, choosing a tab, "
     "expanding a disclosure, or scrolling, each with its supported verification. Links, forms, purchases "
     "and account changes are outside it. Inspect or extract the evidence this page already shows; cite "
     "link destinations for the coordinator instead of following them."},
    {18, "budget_exhausted",
     "Nothing executed. The operation budget for this page cannot cover another action and its settlement. "
     "Extract now from the current observation; report what is missing rather than acting further."},
    {19, "target_changed",
     "Nothing executed. The page changed between the observation and the action, so the target no longer "
     "matched. Request a fresh observation with snapshot(initial), then act on the current refs; if a "
     "dialog just opened, work within it first. Do not repeat the rejected proposal against the old "
     "observation."},
    {20, "outcome_not_observed",
     "The action ran, but its declared outcome was not seen afterwards: the control may have left the page "
     "(a dismissed notice, a menu item that closed its menu) or the page did not change as declared. The "
     "observation you hold is stale. Request snapshot(initial) to see the page as it is now and continue "
     "from what it shows; do not repeat this action unchanged."},
    {21, "target_covered",
     "Nothing executed. The target was covered by another element (a banner, a sticky header, a dialog or "
     "a popover) even after it was brought into view. Do not click it again: press it with Enter instead "
     "(act press, key enter), which reaches it without the pointer, close what covers it with its own "
     "close or reject control, or use the page's search box, its links or the site's search results "
     "address. A dialog whose own controls are refused does not block the rest of the page."},
    {22, "outcome_unknown",
     "Nothing executed now. This step reached the page earlier in this task, or just now, and its outcome "
     "was not seen: it may already have taken effect, so it is not run again in this task, in this form or "
     "another. Look at the page (snapshot initial) for whether it happened (a sent message in its thread "
     "or folder, a new item in its list), then report what it shows."},
    {23, "wrong_recipient",
     "Nothing executed. This message is not addressed to the recipient or channel the task names, so it is "
     "not sent. Open a new message addressed to them (the page's compose or new-message control, or the "
     "channel in its sidebar or search), or add them in its To field, then send that one. If the page has "
     "no such channel or person, report that instead. Do not send in a conversation or channel other than "
     "the one named."},
};
// Takes the place of the table's guidance when act.scrolled is set, whatever the refusal code, and
// goes out with the word scrolled_enough.
constexpr std::string_view kRefusalScrolledEnough =
    "Nothing executed. You scrolled this page several times in a row: every look you took stays evidence "
    "for extract, so extract the records your looks already show now. If they lack what the goal needs, "
    "act instead: open the site's search results or listing address with your filters (dates, guests, "
    "query, sort) in it, or use a filter or sort control. Do not scroll back and forth.";
// Takes the place of the table's guidance when act.search_not_run is set and act.scrolled is not.
constexpr std::string_view kRefusalSearchNotRun =
    "Nothing executed. You typed into a search or filter field and have not run it: press Enter in that "
    "field now (act press, key enter, effect read, verification page_changed), or click its search "
    "button. Scrolling or looking again does not run it.";
// Indexed directly by the numeric value of LookRefusalReason, so rows and enumerators must keep
// the same order. Position also carries meaning: from the PageUnchanged row to the end, the answer
// gains a controls section, so a row added at the end gets one too.
constexpr LookRefusalText kLookRefusalTexts[] = {
    {"compound_form_available",
     "Nothing ran. This form or numeric group has several editable fields. Use fill_form with ALL "
     "requested values, including visible date/time segments, and its observed final control in one call. "
     "Native code commits options and verifies values; the final control keeps its normal policy and may "
     "require a separate approved action. Do not handle each station or date segment in separate Act "
     "turns. For an explicitly preparation-only request, repeat the original Act."},
    {"invalid_snapshot_scope",
     "No capture occurred; this observation and its refs remain current. text_search and region require a "
     "current document/landmark/group/dialog ref. A heading is only eligible for surrounding_text or "
     "subtree; its subtree excludes following prose. If no eligible search boundary exists here, "
     "snapshot(initial) can restore current viewport anchors. You may extract retained evidence instead. "
     "Choose another operation within the remaining budget; do not repeat the rejected scope."},
    {"repeated_snapshot_scope",
     "This scope and query were already inspected. No capture occurred and current refs remain valid. "
     "Inspect a different region, use text_search within a current eligible boundary, or follow an "
     "observed detail link when allowed. Extract only the evidence actually available; repeating this "
     "subtree does not advance truncated content. A button you expected options under (a filter or section "
     "heading such as Price) shows them only once clicked: click it (effect read, verification "
     "page_changed) instead of looking again."},
    {"inspection_budget_exhausted",
     "The inspection budget for this document is exhausted. No capture occurred; current refs and retained "
     "evidence remain available. Read or extract available evidence, or navigate through an admitted "
     "observed link when the remaining navigation budget allows. Do not request another snapshot of this "
     "document."},
    {"page_unchanged",
     "Nothing changed since your last look, so no new look was taken: the look below is the page as it is "
     "now and its refs work. Act on it now. controls lists its fields, filled or still empty, and any "
     "choices a field opened: fill what the goal still needs, click the matching choice, then run the form "
     "with its own button. If the values you need are already in any look you took, extract now. A dialog "
     "or banner over the page closes with its close, dismiss or reject control. To see further down, "
     "scroll the document a page."},
    {"looked_enough",
     "No capture occurred. You took whole looks at this page several times in a row with nothing done "
     "between them; another shows the same page. Every look you took stays evidence for extract: if the "
     "requested values appeared in any of them, extract now. Otherwise take a narrower look or act: "
     "snapshot text_search on the document ref for the words or figures you need, snapshot subtree of the "
     "one list, table or region that holds the records, scroll the document down a page, or use a search, "
     "filter, sort or next-page control. Do not ask for the whole page again."},
    {"snapshot_unavailable",
     "No capture occurred and snapshot is not available now: you have looked enough. Every look you took "
     "stays evidence for extract. controls lists the page's fields, filled or still empty, and any choices "
     "a field opened: act on them, navigate, or extract what the looks already show."},
    {"no_progress",
     "Nothing executed. This same operation left the observed page unchanged and is barred on this state. "
     "Do something else that moves the goal on: controls lists the page's fields, filled or still empty, "
     "and any choices a field opened; fill, choose or run the form with its own button, or extract the "
     "evidence already available. Changing only verification or timeout does not make a different action."},
};

// Added when a select was refused on a control that advertises fill. This and the other suffixes
// begin with a space because they are appended straight after the previous sentence.
constexpr std::string_view kSuggestionFieldSuffix =
    " This control is a text field with suggestions: it takes fill, not select. Fill it with the text you want; "
    "then, in the fresh look, click the matching suggestion if one appears.";
// The reverse case: a fill was refused on a control that advertises click.
constexpr std::string_view kClickOnlySuffix =
    " This control cannot be typed into: click it to open its field or picker, then fill the field it opens.";
// Added to each unsupported scroll, without looking at what the target does advertise.
constexpr std::string_view kScrollSuffix =
    " Only a ref listed for scroll scrolls. A click, fill or press brings its control into view by itself, so act on "
    "the control directly; to see more of the page, scroll the document ref by a page; to read records already in "
    "your looks, extract.";
// Added when the refusal is marked refused_before, except for an effect mismatch, whose guidance
// asks for the same action again with another effect and would be contradicted by this sentence.
constexpr std::string_view kAlreadyRefusedSentence =
    " This control was already refused on an earlier look, so trying it again will not work: change approach. "
    "Navigate to another address on this site that shows what you need (a link's destination, or the site's own "
    "search results address with your query), use the site's search or filter box, close what covers the page, or "
    "scroll and read what it already shows.";

// The position is both the operation number and its bit in an advertised_operations mask, so the
// order cannot change on its own. A mask of 19 (binary 10011) lists click, fill and scroll.
constexpr std::array<std::string_view, 5> kRefusalOperationNames{"click", "fill", "select", "press", "scroll"};
// The first number past the names above. An operation of 5 or more means that no operation was
// proposed, and it must never be used as an index into that array.
constexpr std::uint8_t kRefusalNoOperation = 5;
// Caps that keep the controls section short: at most 12 choice refs over all frames together, and
// at most 12 field records.
constexpr std::size_t kMaxListedChoices = 12;
constexpr std::size_t kMaxListedFields = 12;

// Picks the row for a code, or null when there is none. Code 4 with detail 2 is an operation the
// target does not advertise; code 4 with another detail is reported as an unknown ref. The detail
// plays no part in the choice for other codes.
const ActionRefusalText* action_refusal_text(std::uint8_t code, std::uint8_t detail) {
  if (code == 4) return detail == 2 ? &kActionRefusalTexts[0] : &kActionRefusalTexts[1];
  for (const ActionRefusalText& text : kActionRefusalTexts) {
    if (text.code == code) return &text;
  }
  return nullptr;
}

// Tells whether a refusal may be answered to the model at all. Codes 4, 6 to 11 and 16 to 23 pass,
// and each of them has a row in kActionRefusalTexts. Code 4 with detail 1 is held back, matching
// classify_proposed_act, which reports that pair as a fault and not as a refusal.
bool refusal_applies(const TurnRefusal& refusal, const ActRefusal& act) {
  const std::uint8_t code = refusal.code;
  if (code < 4 || code > 23 || code == 5 || (code >= 12 && code <= 15)) return false;
  return !(code == 4 && act.detail == 1);
}

// Replaces each occurrence in place. The search resumes after the inserted text, so a replacement
// that itself contains the searched words is not expanded again. The searched text must not be
// empty, because an empty string is found at every position and the loop would not end.
void refusal_replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Whether the node sits inside a listbox.
bool inside_listbox(const observation::SemanticFrame& frame, const SemanticNode& node) {
  // Climbing starts at the parent, so a listbox does not count as being inside itself.
  std::optional<std::uint16_t> parent = node.parent;
  // Parents are indexes into the same frame's nodes. An index out of range ends the climb, and the
  // hop limit stops it if the parent links form a loop, so malformed links give false instead of a
  // hang.
  for (std::size_t hops = 0; parent && *parent < frame.nodes.size() && hops <= frame.nodes.size(); ++hops) {
    const SemanticNode& up = frame.nodes[*parent];
    if (up.role == SemanticRole::Listbox) return true;
    parent = up.parent;
  }
  return false;
}

// Decides whether a node counts as a choice that a field has opened. It must take a click. An
// option role is enough by itself, while links, buttons and cells are common all over a page and
// count only below a listbox.
bool suggestion_candidate(const observation::SemanticFrame& frame, const SemanticNode& node) {
  if ((node.operations & observation::kOpClick) == 0) return false;
  if (node.role == SemanticRole::Option) return true;
  const bool listed_kind =
      node.role == SemanticRole::Link || node.role == SemanticRole::Button || node.role == SemanticRole::Cell;
  return listed_kind && inside_listbox(frame, node);
}

// Filter for the fields shown to the model: text-like roles that accept fill and are marked
// Public, so a field with any other sensitivity is left out of the controls section.
bool listed_field(const SemanticNode& node) {
  switch (node.role) {
    case SemanticRole::Textbox:
    case SemanticRole::Searchbox:
    case SemanticRole::Combobox:
    case SemanticRole::Spinbutton:
      break;
    default:
      return false;
  }
  return node.sensitivity == observation::Sensitivity::Public && (node.operations & observation::kOpFill) != 0;
}

// Builds the controls section from the snapshot: the refs of clickable choices, and the records of
// fillable fields.
Json look_controls(const observation::SemanticObservation& snapshot) {
  std::vector<provider_transport::NodeList> lists;
  for (const observation::SemanticFrame& frame : snapshot.snapshot.frames) lists.emplace_back(frame.nodes);
  // Empty fields first, each group in document order.
  Json fields = Json::array();
  // Filled fields are set aside and appended after the empty ones, so the cut to 12 drops filled
  // fields first. With 10 empty and 5 filled fields, all 10 empty ones and the first 2 filled ones
  // remain.
  Json filled = Json::array();
  for (Json& field : provider_transport::checkpoint_field_records(lists, listed_field)) {
    (field.contains("empty") ? fields : filled).push_back(std::move(field));
  }
  for (Json& field : filled) fields.push_back(std::move(field));
  // The size test is needed because begin plus 12 would lie past the end of a shorter array.
  if (fields.size() > kMaxListedFields) fields.erase(fields.begin() + kMaxListedFields, fields.end());
  return Json{{"choices", suggestion_choice_refs(snapshot)}, {"fields", std::move(fields)}};
}

// The route and the acknowledgement both still hold for the fresh snapshot.
bool result_applies(const DecidedTurn& turn, const ToolResultInputs& inputs) {
  // Both conditions matter: the answer has to continue on the model route the turn was decided on,
  // and the refs it mentions make sense only for the observation that was shown.
  return same_model_route(inputs.route, turn.route) && observation::observation_ack_matches(turn.shown, inputs.snapshot);
}

}  // namespace

// Collects the choices in frame order, then node order, and returns them as printed refs. An empty
// result means that no node qualified.
std::vector<std::string> suggestion_choice_refs(const observation::SemanticObservation& snapshot) {
  std::vector<std::uint16_t> refs;
  for (const observation::SemanticFrame& frame : snapshot.snapshot.frames) {
    for (const SemanticNode& node : frame.nodes) {
      // This leaves only the inner loop. Later frames are still visited, but each stops at its
      // first node because the count remains at the cap.
      if (refs.size() == kMaxListedChoices) break;
      if (suggestion_candidate(frame, node)) refs.push_back(node.ref);
    }
  }
  return node_reference_texts(refs);
}

// Answers a refused action. Text is chosen first, then adjusted for the situation, then the
// refused pair is recorded in the target set, and last the JSON is joined to the checkpoint. Any
// mismatch on the way returns an error in place of an answer. The turn is taken by value because
// its target set is moved into the checkpoint.
ToolResult refusal_tool_result(StepRefusal turn, ToolResultInputs inputs) {
  const TurnRefusal refusal = turn.refusal;
  const ActRefusal act = turn.act_refusal;
  if (!result_applies(turn, inputs) || !refusal_applies(refusal, act)) return std::unexpected(kTurnCannotContinue);
  const ActionRefusalText* text = action_refusal_text(refusal.code, act.detail);
  if (text == nullptr) return std::unexpected(kTurnCannotContinue);
  const bool effect_mismatch = refusal.code == 10;
  // For code 10 the detail is an index into kActEffectWords, which is used twice further down, so
  // it is checked here before either use.
  if (effect_mismatch && act.detail >= kActEffectWords.size()) return std::unexpected(kTurnCannotContinue);
  // Read from the table row and not from the word sent, so it stays true when the scrolled or
  // search wording replaces that word below. The suffix and the remembered pair therefore still
  // apply.
  const bool not_supported = text->word == "operation_not_supported";
  // Only the outcome-not-observed code means the action really ran. It also sets
  // observation_unchanged to false, telling the model that its refs may be stale.
  const bool executed = refusal.code == kRefusalOutcomeNotObserved;
  std::string_view word = text->word;
  std::string guidance(text->base);
  // Scrolling takes precedence when both flags are set. Word and guidance are replaced together so
  // that they keep describing the same refusal.
  if (act.scrolled) {
    word = "scrolled_enough";
    guidance = kRefusalScrolledEnough;
  } else if (act.search_not_run) {
    word = "search_not_run";
    guidance = kRefusalSearchNotRun;
  }
  if (not_supported) {
    const std::uint8_t operation = act.operation;
    // Numbers follow kRefusalOperationNames: 2 is select, 1 is fill, 4 is scroll. The advertised
    // mask shows what the control does accept, so a select refused on a fillable control gets the
    // hint to fill it instead.
    if (operation == 2 && (act.advertised_operations & observation::kOpFill) != 0) {
      guidance += kSuggestionFieldSuffix;
    } else if (operation == 1 && (act.advertised_operations & observation::kOpClick) != 0) {
      guidance += kClickOnlySuffix;
    } else if (operation == 4) {
      guidance += kScrollSuffix;
    }
  }
  if (effect_mismatch) {
    // Writes the actual effect word into the guidance, so the model is told which effect to
    // declare when it proposes the action again.
    refusal_replace_all(guidance, "required_effect", kActEffectWords[act.detail]);
  } else if (refusal.refused_before) {
    guidance += kAlreadyRefusedSentence;
  }

  // Built while the turn still owns its target set; the set is moved out of the turn only after
  // this call.
  auto checkpoint = tool_result_checkpoint(turn, inputs, std::nullopt, true);
  if (!checkpoint) return checkpoint;
  const bool proposed = act.operation < kRefusalNoOperation;
  // The refused pair stays refused while the observation is unchanged.
  const bool keeps_pair = proposed && (not_supported || (word == "scrolled_enough" && act.operation == 4));
  if (turn.act_targets) {
    // A set that does not belong to this snapshot would attach the refusal to the wrong refs, so
    // the turn ends instead.
    if (!target_set_matches(*turn.act_targets, inputs.snapshot)) return std::unexpected(kTurnCannotContinue);
    if (keeps_pair && remember_refused_target(*turn.act_targets, turn.act_targets->observation.ids, act.target_ref,
                                              static_cast<ActOperation>(act.operation)) != kStepAccepted) {
      return std::unexpected(kTurnCannotContinue);
    }
    checkpoint->act_targets = std::move(turn.act_targets);
  } else if (keeps_pair) {
    return std::unexpected(kTurnCannotContinue);
  }

  Json result{{"code", word},
              {"executed", executed},
              {"guidance", std::move(guidance)},
              {"observation_unchanged", !executed},
              {"status", "refused"}};
  // The rejected block is present only when an operation was proposed, which also keeps the index
  // into the name array within its five entries.
  if (proposed) {
    Json advertised = Json::array();
    for (std::size_t bit = 0; bit < kRefusalOperationNames.size(); ++bit) {
      if ((act.advertised_operations >> bit) & 1) advertised.push_back(kRefusalOperationNames[bit]);
    }
    // The role arrives as a plain number, so it is clamped to the last known role before the cast.
    // A number that is too large gives a wrong but valid role name.
    const auto role = static_cast<SemanticRole>(std::min<std::size_t>(act.role, observation::kSemanticRoleCount - 1));
    result["rejected"] = Json{{"advertised_ops", std::move(advertised)},
                              {"operation", kRefusalOperationNames[act.operation]},
                              {"target", provider_transport::node_ref_text(act.target_ref)},
                              {"target_role", semantic_role_name(role)}};
  }
  if (refusal.refused_before) result["repeated_target"] = true;
  if (effect_mismatch) result["required_effect"] = kActEffectWords[act.detail];
  return answer_call(std::move(*checkpoint), std::move(inputs.call), compact_json(result));
}

// Decides what becomes of a proposed batch. Faults mean the turn itself is inconsistent, refusals
// are meant to be answered to the model, and a prepared act may go on. Checks run in a fixed order
// and the first failure wins. The batch is a copy, so the rewriting of selects below does not
// reach the caller's actions.
std::expected<ClassifiedAct, TurnFault> classify_proposed_act(const DecidedTurn& turn, ActionBatch batch,
                                                             const observation::SemanticObservation& snapshot,
                                                             const ModelRoute& route, const ActPreparation& preparation) {
  constexpr std::uint8_t kClassifyFault = 24;
  // All faults from here carry 24, and the second number gives the cause: 5 for a different route,
  // 7 for an observation that does not match, 4 for a wrong tool or an empty batch. The empty
  // batch must be ruled out early because front() is used later.
  if (!same_model_route(route, turn.route)) return std::unexpected(TurnFault{kClassifyFault, 5});
  if (!observation::observation_ack_matches(turn.shown, snapshot)) return std::unexpected(TurnFault{kClassifyFault, 7});
  if (turn.tool != static_cast<std::uint8_t>(BrowserTool::Act) || batch.actions.empty()) {
    return std::unexpected(TurnFault{kClassifyFault, 4});
  }
  // Stands in when the turn has no target set. Nothing is advertised in it, so a step on a ref
  // that the snapshot does contain is refused as unsupported.
  const ActTargetSet empty_set{};
  const ActTargetSet& targets = turn.act_targets ? *turn.act_targets : empty_set;
  // Separates a ref that is not listed (no value) from one that is listed with no operations (0).
  // Where only the mask matters, callers turn the first into 0.
  const auto advertised = [&](std::uint16_t ref) -> std::optional<std::uint8_t> {
    const auto found = std::ranges::find(targets.entries, ref, &ActTargetEntry::ref);
    if (found == targets.entries.end()) return std::nullopt;
    return found->operations;
  };
  const auto role_of = [&](std::uint16_t ref) {
    const auto node = observation::snapshot_node_by_ref(snapshot.snapshot, ref);
    // Group is a neutral fallback for a ref the snapshot does not contain, so that a refusal can
    // still be built for it.
    return node ? node->node().role : SemanticRole::Group;
  };
  const auto refusal_for = [&](std::uint8_t code, const TypedAction& action, std::uint8_t detail) {
    return ClassifiedRefusal{.code = code,
                             .act = ActRefusal{.target_ref = action.target,
                                               .advertised_operations = advertised(action.target).value_or(0),
                                               .role = static_cast<std::uint8_t>(role_of(action.target)),
                                               .operation = static_cast<std::uint8_t>(action.kind),
                                               .detail = detail}};
  };
  // 2. A select on a listbox whose option takes a click is carried out as that click.
  for (TypedAction& action : batch.actions) {
    // An option of 0 means that no option ref was given, so there is nothing to click.
    if (action.kind != ActionKind::Select || action.option == 0) continue;
    const std::uint8_t on_target = advertised(action.target).value_or(0);
    const std::uint8_t on_option = advertised(action.option).value_or(0);
    // Only light effects are rewritten. A select declared with any other effect keeps its form and
    // goes through the checks below as a select.
    const bool light = action.effect == wires::ActionEffect::Read || action.effect == wires::ActionEffect::LocalWrite;
    const auto option = observation::snapshot_node_by_ref(snapshot.snapshot, action.option);
    const auto target = observation::snapshot_node_by_ref(snapshot.snapshot, action.target);
    // The rewrite needs all of this: the target does not take select itself, the option takes a
    // click, both refs resolve, their roles are listbox and option, and they share a frame, with a
    // listbox above the option. Otherwise the step is left as proposed.
    if ((on_target & observation::kOpSelect) != 0 || (on_option & observation::kOpClick) == 0 || !light || !option ||
        !target || target->node().role != SemanticRole::Listbox || option->node().role != SemanticRole::Option ||
        option->frame != target->frame || !inside_listbox(*option->frame, option->node())) {
      continue;
    }
    action.kind = ActionKind::Click;
    // The target must be overwritten before the option is cleared. A select with target 5 and
    // option 9 becomes a click with target 9 and option 0. This has to happen before the next
    // loop, which then checks the click against what ref 9 advertises.
    action.target = action.option;
    action.option = 0;
    // The verification now has to fit the new target, so it checks that the option is selected
    // afterwards in place of whatever was declared for the select.
    action.verification = wires::TargetStateCondition{.state = wires::TargetState::Selected, .present = true};
  }
  // 3. Each step against the advertised operations, the required effect and the refused pairs.
  for (const TypedAction& action : batch.actions) {
    const std::optional<std::uint8_t> operations = advertised(action.target);
    // Refs that the snapshot does not contain are passed over here and left to the preparation
    // step to judge.
    if (!observation::snapshot_node_by_ref(snapshot.snapshot, action.target)) continue;
    const auto operation = static_cast<ActOperation>(action.kind);
    // Detail 2 leads action_refusal_text to the operation_not_supported row; any other detail
    // would tell the model that the ref is unknown.
    if (!operations || (*operations & act_operation_bit(operation)) == 0) return refusal_for(4, action, 2);
    const auto declared = static_cast<std::uint8_t>(action.effect);
    // The detail carries the required effect itself, which refusal_tool_result later turns into
    // its word. A set marked kAnyEffect accepts whatever effect was declared.
    if (targets.effect != kAnyEffect && targets.effect != declared) return refusal_for(10, action, targets.effect);
    // Comes last because the operation is advertised here but was refused before on this target.
    // It is answered like an unsupported one, so the model is steered away from the pair again.
    if (target_refused(targets, action.target, operation)) return refusal_for(4, action, 2);
  }
  // 4. The page model's preparation.
  const auto prepared = preparation.prepare_semantic_action(snapshot, batch);
  if (!prepared) {
    const auto [code, detail] = prepared.error();
    // These preparation errors are ones the model can correct, so they become refusals with the
    // same code and detail. The rest end as faults with the code as second number: a preparation
    // code of 12 gives the fault 24, 12.
    const bool taken_over = (code == 4 && detail != 1) || code == 6 || code == 8 || code == 9;
    if (!taken_over) return std::unexpected(TurnFault{kClassifyFault, code});
    // Preparation judges the batch as a whole, so the refusal names the first action, whichever
    // step caused it.
    return refusal_for(code, batch.actions.front(), detail);
  }
  // 5. The approval of the snapshot's frame.
  if (preparation.approval_check_failure(snapshot, *prepared) == std::uint8_t{7}) {
    return refusal_for(11, batch.actions.front(), 0);
  }
  const TypedAction& first = batch.actions.front();
  // Describes the first action after any rewriting, so a converted select is reported as a click
  // on the option.
  return PreparedAct{.prepared = *prepared,
                     .target_ref = first.target,
                     .advertised_operations = advertised(first.target).value_or(0),
                     .role = role_of(first.target),
                     .operation = static_cast<ActOperation>(first.kind)};
}

// Answers a look that was not taken. The reason selects the text, the status and whether controls
// are listed, and the turn's target set is carried on so that the refs the model holds can still
// be checked.
ToolResult look_refusal_result(DecidedTurn turn, ToolResultInputs inputs, LookRefusalReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  // The bounds check comes before the table is read, so a reason without a row ends the turn
  // instead of reading past the array.
  if (!result_applies(turn, inputs) || index >= std::size(kLookRefusalTexts)) {
    return std::unexpected(kTurnCannotContinue);
  }
  const LookRefusalText& text = kLookRefusalTexts[index];
  Json result{{"code", text.word},
              {"executed", false},
              {"guidance", text.guidance},
              {"observation_unchanged", true},
              {"status", reason == LookRefusalReason::CompoundFormAvailable ? "form_plan_needed"
                         : reason == LookRefusalReason::PageUnchanged     ? "current_look"
                                                                          : "refused"}};
  // Compares positions, not single reasons: from PageUnchanged onwards the guidance tells the
  // model to act on what is there, so the answer lists the fields and choices to act on.
  if (index >= static_cast<std::size_t>(LookRefusalReason::PageUnchanged)) result["controls"] = look_controls(inputs.snapshot);
  std::optional<ActTargetSet> targets = std::move(turn.act_targets);
  if (targets) {
    if (!target_set_matches(*targets, inputs.snapshot)) return std::unexpected(kTurnCannotContinue);
    // These three reasons mean that another whole look would bring nothing new, so the flag is
    // stored in the target set and travels with the checkpoint into the next turn.
    if (reason == LookRefusalReason::PageUnchanged || reason == LookRefusalReason::LookedEnough ||
        reason == LookRefusalReason::SnapshotUnavailable) {
      targets->initial_restore_unavailable = true;
    }
  }
  auto checkpoint = tool_result_checkpoint(turn, inputs, std::nullopt, true);
  if (!checkpoint) return checkpoint;
  // Assigned in either case: with a target set this passes on the updated flag, and without one it
  // leaves the checkpoint with none.
  checkpoint->act_targets = std::move(targets);
  return answer_call(std::move(*checkpoint), std::move(inputs.call), compact_json(result));
}

}  // namespace nomvel::agentic::agent_protocol
