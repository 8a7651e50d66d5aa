/*
 * Turns a decided turn whose step was refused or answered into a fresh look carrying a feedback
 * text, into a resumed turn with a stage, or hands it back. The feedback functions pick a text,
 * check the decided tool where it matters, and go through one gate that compares the model route
 * and the snapshot before make_fresh_look takes the turn apart. The resume functions make similar
 * checks but keep the turn whole. Turns travel by value, so every check has to read the turn
 * before it is moved on.
 */
#include "nomvel/agentic/agent_protocol/step_feedback.hpp"

#include <fmt/format.h>

#include <utility>

#include "nomvel/agentic/agent_protocol/inspection_progress.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

// Used when refusal.repeated_proposal is set. That flag is tested before the refusal code, so this
// text stands in for the code's own text and never gets a suffix.
constexpr std::string_view kFeedbackRepeatedProposal =
    "repeated_proposal: nothing executed. You proposed exactly this refused action several times in a row; it "
    "will not run on this page. This is a fresh look at the page: choose a different control or tool (fill a "
    "text field and then click a suggestion or a search button, press Enter in a field, navigate to the "
    "site's search results address, or extract what your looks already show).";
constexpr std::string_view kFeedbackTargetChanged =
    "target_changed: nothing executed; the page changed before the action ran. This is a fresh look at the "
    "page: act on these refs; if a dialog opened, work within it first.";
constexpr std::string_view kFeedbackOutcomeNotObserved =
    "outcome_not_observed: the action ran, but its declared outcome was not seen. This is a fresh look at the "
    "page as it is now: continue from what it shows, and do not repeat the same action unchanged.";
// Shares its refusal code with kFeedbackOutcomeNotObserved; a field_kept_kind of 1 or 2 selects
// this one, which tells the model to judge the field's present value before typing again.
constexpr std::string_view kFeedbackFieldRewritten =
    "field_rewritten: the text was typed, but the field did not keep it exactly as typed: the page rewrote it "
    "or is offering suggestions (an autocomplete, a place or date picker). This is a fresh look at the page "
    "as it is now, with the field's current value and any suggestion list or calendar it opened. If a "
    "suggestion matches what you meant, click it; if the field already holds an acceptable value, go on "
    "(search, apply, or the next field); otherwise fill it again with a shorter or different value.";
constexpr std::string_view kFeedbackTargetCovered =
    "target_covered: nothing executed; another element (a cookie or consent banner, a dialog, a popover or a "
    "sticky header) lay over the target where it would be clicked. This is a fresh look at the page. The "
    "control still takes a key: press it with Enter (act press, key enter, on its ref in this look), which "
    "reaches it without the pointer. Or close what covers it with its own close, dismiss or reject control. A "
    "dialog whose own controls are refused does not block the rest of the page: leave it and use the page's "
    "search box, its links, or the site's search results address.";
// Unlike target_changed and target_covered, this does not say that nothing executed. The step may
// have taken effect, so the model is sent to look for its result instead of running it again.
constexpr std::string_view kFeedbackOutcomeUnknown =
    "outcome_unknown: the step reached the page but its outcome was not seen, so it may already have taken "
    "effect. This is a fresh look at the page as it is now: check on it whether the step happened (a sent "
    "message in its thread or folder, a new item in its list, a changed cart or status) and report what it "
    "shows. This step is not run again in this task, in this form or another.";
constexpr std::string_view kFeedbackRepeatedLook =
    "repeated_look: you asked again for a look you were already refused. This is a fresh look at the page, "
    "taken a moment later: extract now if it or your earlier looks show what you need; otherwise act on its "
    "controls or navigate. Do not ask for the same look again.";
constexpr std::string_view kFeedbackWaited =
    "waited: the page was given a moment. This is a fresh whole look of it: extract now if it or your earlier "
    "looks show what you need; otherwise continue from it.";
// One of three texts for a ShowForHuman turn, beside kFeedbackPageStillDrawing and
// kFeedbackSignInOptional. The caller picks the case by the function it calls; nothing here
// examines the page to tell them apart.
constexpr std::string_view kFeedbackDecisionIsYours =
    "decision_is_yours: nobody was asked. The goal already says what to do, and nothing on this page waits "
    "for the person: the host itself stops before any payment, order or message. A choice the goal leaves "
    "open is yours: take the option already selected or the first available one that fits the goal (a "
    "variant, size, quantity, shipping or pickup option), close an added-to-cart or upsell sheet with its own "
    "continue or close control, and carry on from this fresh look. Ask only when the goal names something the "
    "page does not offer.";
constexpr std::string_view kFeedbackPageStillLoading =
    "page_still_loading: nothing was extracted. The page still showed it was loading (a loading or searching "
    "line, or placeholders where records belong), so it was given a moment. This is a fresh look: extract "
    "when the records you need are in it; if it still loads, wait for a semantic change rather than "
    "extracting placeholders.";
constexpr std::string_view kFeedbackPageStillDrawing =
    "page_still_drawing: nobody was asked. The page had barely drawn when you asked for the person; this is a "
    "fresh look taken a moment later. Continue from it, opening what the goal needs with the page's own "
    "controls. Ask for the person only when the page itself shows a sign-in form, a human check or a "
    "permission prompt that stands between you and the goal.";
constexpr std::string_view kFeedbackSignInOptional =
    "sign_in_optional: nobody was asked to sign in. This page shows no sign-in form, so signing in is "
    "optional here: searching, filtering, sorting and reading prices, offers and details never need an "
    "account. Close any sign-in, account or discount offer with its close or dismiss control and continue as "
    "a guest from this fresh look. Ask for sign-in only when the page itself shows a sign-in form that stands "
    "between you and the goal.";

// Appended directly to a base text, hence the leading space. It goes with kRefusalTargetCovered
// only, and still offers Enter because a key reaches the control without the pointer.
constexpr std::string_view kFeedbackCoveredBeforeSuffix =
    " This control was covered before too: do not click it again. Press it with Enter, or change approach "
    "(navigate to another address on this site, such as its search results for your query, or use its search "
    "box).";
// The suffix for the remaining codes that have a base text. It does not offer Enter, since there
// the obstacle was not something lying over the control.
constexpr std::string_view kFeedbackRefusedBeforeSuffix =
    " This control was refused before: change approach (navigate to another address on this site, such as its "
    "search results for your query, use its search box, or scroll).";

// The form texts reach fmt through fmt::runtime, so the compiler does not check them. The order of
// the {} must follow the arguments in form_outcome_text, and a {} without an argument makes fmt
// throw while the text is built.
constexpr std::string_view kFormProcessedText =
    "form_processed: verified_fields={}; submission_page_change_observed={}. Inspect this fresh page and extract "
    "the result only when it answers the goal; a changed page alone does not prove successful search results.";
constexpr std::string_view kFormNothingSubmittedText =
    "form_processed: verified_fields={}; nothing was submitted. The fields are set: if the goal still needs a "
    "send, post, save or search, propose that control next with act and its true effect; extract only when the "
    "goal is met.";
constexpr std::string_view kFormSeparateActionText =
    "form_stopped: verified_fields={}; failed_field={}; reason=SeparateActionRequired. Native policy did not admit "
    "this control through fill_form. Do not retry the form or repeat completed fields. If this action is "
    "necessary, propose only that control with act so its normal policy and approval can run. No submission is "
    "established.";
constexpr std::string_view kFormStoppedText =
    "form_stopped: verified_fields={}; failed_field={}; reason={}. No successful submission is established. "
    "Inspect the fresh values and correct the named field once; do not repeat completed work or claim success.";

// Moves the turn to the heap and returns it as the error value, so a refusal gives the caller the
// turn back instead of destroying it. Both FeedbackResult and ResumeResult are built from this.
std::unexpected<HandedBack> boxed_hand_back(DecidedTurn turn) {
  return std::unexpected(HandedBack{std::make_unique<DecidedTurn>(std::move(turn))});
}

FeedbackResult feedback_hand_back(DecidedTurn turn) { return boxed_hand_back(std::move(turn)); }

// The turn stores its tool as a raw byte, so the enumerator is cast to that type for the
// comparison.
bool feedback_called(const DecidedTurn& turn, BrowserTool tool) { return turn.tool == static_cast<std::uint8_t>(tool); }

// The route test, the gate, then the look with `text`.
FeedbackResult feedback_through_gate(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                     const ModelRoute& route, std::string text) {
  // Both tests only read the turn, so on failure it goes back complete. Nothing may be moved out
  // of it before this point.
  if (!same_model_route(route, turn.route) || !fresh_look_allowed(turn, snapshot)) {
    return feedback_hand_back(std::move(turn));
  }
  return make_fresh_look(std::move(turn), std::move(text));
}

FeedbackResult feedback_for_tool(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                 const ModelRoute& route, BrowserTool tool, std::string_view text) {
  // The tool is tested before the text is copied into a string, and a turn for another tool goes
  // back untouched.
  if (!feedback_called(turn, tool)) return feedback_hand_back(std::move(turn));
  return feedback_through_gate(std::move(turn), snapshot, route, std::string(text));
}

// An empty result means the code has no feedback text; refusal_feedback then hands the turn back.
// A new refusal code needs a case here before it can lead to a fresh look.
std::optional<std::string_view> refusal_base_text(const TurnRefusal& refusal) {
  switch (refusal.code) {
    case kRefusalTargetChanged:
      return kFeedbackTargetChanged;
    case kRefusalOutcomeNotObserved:
      // Example: kind 1 or 2 gives the field_rewritten text, while kind 0 or 3 gives
      // outcome_not_observed.
      return refusal.field_kept_kind == 1 || refusal.field_kept_kind == 2 ? kFeedbackFieldRewritten
                                                                          : kFeedbackOutcomeNotObserved;
    case kRefusalTargetCovered:
      return kFeedbackTargetCovered;
    case kRefusalOutcomeUnknown:
      return kFeedbackOutcomeUnknown;
    default:
      return std::nullopt;
  }
}

// Writes field 3 as "Some(3)" and an absent field as "None"; both form_stopped texts put this
// after failed_field=.
std::string form_field_text(const std::optional<std::uint8_t>& field) {
  return field ? fmt::format("Some({})", *field) : std::string("None");
}

// Whether the snapshot is a scoped look, which an eighth look may still restore the viewport after.
bool feedback_scoped_snapshot(const observation::SemanticObservation& snapshot) {
  switch (snapshot.header.scope) {
    case observation::ScopeKind::Region:
    case observation::ScopeKind::Subtree:
    case observation::ScopeKind::SurroundingText:
    case observation::ScopeKind::TextSearch:
      return true;
    default:
      return false;
  }
}

// The caller works out `holds` beforehand because the turn is moved in here. A failed check boxes
// the turn; a passed one keeps it whole and only adds the stage.
ResumeResult resume_when(bool holds, DecidedTurn turn, std::uint8_t stage) {
  if (!holds) return boxed_hand_back(std::move(turn));
  return ResumedTurn{.turn = std::move(turn), .stage = stage};
}

// Shared by the two snapshot resumes, which differ only in the stage they return. The snapshot
// must be the one acknowledged in turn.shown, so a resume cannot continue from a different
// observation.
bool resume_snapshot_holds(const DecidedTurn& turn, const observation::SemanticObservation& snapshot,
                           const ModelRoute& route) {
  return same_model_route(route, turn.route) && feedback_called(turn, BrowserTool::Snapshot) &&
         observation::observation_ack_matches(turn.shown, snapshot);
}

}  // namespace

// Takes the turn apart: small values are copied, the larger histories are moved, and whatever is
// not named is dropped with the parameter. It makes no checks itself, so a caller that needs the
// route and snapshot rules has to apply them first.
FreshLook make_fresh_look(DecidedTurn turn, std::optional<std::string> text) {
  Digest offer_identity{};
  // The digest has to be read before the offer is reset on the next line. The look keeps just this
  // identity, and its route_settings hold the route without an offer.
  if (turn.route.offer) offer_identity = turn.route.offer->identity_digest;
  turn.route.offer.reset();
  FreshLook look{.tool = turn.tool,
                 .route_settings = turn.route,
                 .offer_identity = offer_identity,
                 .shown = turn.shown,
                 .page = turn.page,
                 .step = turn.step,
                 .inspection = std::move(turn.inspection),
                 .step_history = std::move(turn.step_history),
                 .action_progress = std::move(turn.action_progress),
                 .act_targets = std::move(turn.act_targets),
                 .feedback = std::move(text)};
  return look;  // the rest of the turn goes with it here
}

// The counterpart of make_fresh_look: the offer is compared by its digest and the rest of the
// route by same_model_route. A route without an offer never matches.
bool look_route_matches(const FreshLook& look, const ModelRoute& route) {
  if (!route.offer || route.offer->identity_digest != look.offer_identity) return false;
  ModelRoute settings = route;
  // route_settings was stored with its offer removed, so the copy must lose its offer too or the
  // two sides would not be compared alike.
  settings.offer.reset();
  return same_model_route(settings, look.route_settings);
}

// Decides whether a turn may be exchanged for another look. It needs an earlier look, a snapshot
// of exactly one frame that matches what was shown, and room left in the inspection count.
bool fresh_look_allowed(const DecidedTurn& turn, const observation::SemanticObservation& snapshot) {
  if (!turn.look || snapshot.snapshot.frames.size() != 1) return false;
  if (!observation::observation_ack_matches(turn.shown, snapshot)) return false;
  // Without inspection progress there is no count to exceed, so the look is allowed here.
  if (!turn.inspection) return true;
  if (!progress_matches_snapshot(*turn.inspection, snapshot)) return false;
  const std::size_t completed = turn.inspection->captures.size();
  // Below kMaxInspections any scope passes. At exactly kMaxInspections only a region, subtree,
  // surrounding-text or text-search snapshot passes, which leaves room for one look back at the
  // whole view; above it nothing does.
  return completed < kMaxInspections || (completed == kMaxInspections && feedback_scoped_snapshot(snapshot));
}

// Builds the text from the refusal: the repeated-proposal flag wins, then the code gives a base
// text, then refused_before adds a suffix. A code without a base text hands the turn back, even
// when refused_before is set.
FeedbackResult refusal_feedback(StepRefusal turn, const observation::SemanticObservation& snapshot,
                                const ModelRoute& route) {
  // Copied out because the turn itself is moved on below, where it becomes a plain DecidedTurn.
  const TurnRefusal refusal = turn.refusal;
  if (refusal.repeated_proposal) {
    return feedback_through_gate(std::move(turn), snapshot, route, std::string(kFeedbackRepeatedProposal));
  }
  const std::optional<std::string_view> base = refusal_base_text(refusal);
  if (!base) return feedback_hand_back(std::move(turn));
  std::string text(*base);
  if (refusal.refused_before) {
    text += refusal.code == kRefusalTargetCovered ? kFeedbackCoveredBeforeSuffix : kFeedbackRefusedBeforeSuffix;
  }
  return feedback_through_gate(std::move(turn), snapshot, route, std::move(text));
}

// Makes no test of the tool, unlike the waited, loading and ShowForHuman variants; only the gate's
// route and snapshot rules apply.
FeedbackResult repeated_look_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                      const ModelRoute& route) {
  return feedback_through_gate(std::move(turn), snapshot, route, std::string(kFeedbackRepeatedLook));
}

FeedbackResult waited_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                               const ModelRoute& route) {
  return feedback_for_tool(std::move(turn), snapshot, route, BrowserTool::Wait, kFeedbackWaited);
}

FeedbackResult screenshot_unavailable_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                               const ModelRoute& route) {
  return feedback_through_gate(std::move(turn), snapshot, route, std::string(kFeedbackScreenshotUnavailable));
}

FeedbackResult decision_is_yours_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                          const ModelRoute& route) {
  return feedback_for_tool(std::move(turn), snapshot, route, BrowserTool::ShowForHuman, kFeedbackDecisionIsYours);
}

// Applies to an Extract turn only. The caller has already judged that the page is loading; this
// function does not look for loading signs itself.
FeedbackResult page_still_loading_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                           const ModelRoute& route) {
  return feedback_for_tool(std::move(turn), snapshot, route, BrowserTool::Extract, kFeedbackPageStillLoading);
}

FeedbackResult page_still_drawing_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                           const ModelRoute& route) {
  return feedback_for_tool(std::move(turn), snapshot, route, BrowserTool::ShowForHuman, kFeedbackPageStillDrawing);
}

FeedbackResult sign_in_optional_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                         const ModelRoute& route) {
  return feedback_for_tool(std::move(turn), snapshot, route, BrowserTool::ShowForHuman, kFeedbackSignInOptional);
}

// For an Act turn whose text the caller has composed. The text is passed on unchanged, and only
// the tool and the gate can stop it.
FeedbackResult act_feedback_with_text(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                      const ModelRoute& route, std::string text) {
  if (!feedback_called(turn, BrowserTool::Act)) return feedback_hand_back(std::move(turn));
  return feedback_through_gate(std::move(turn), snapshot, route, std::move(text));
}

// Turns a form's outcome into its text, or into nothing when the outcome contradicts the plan.
// With 3 planned fields, 2 verified and a failure on field 3, the text reads verified_fields=2;
// failed_field=Some(3).
std::optional<std::string> form_outcome_text(const FormOutcome& outcome, std::size_t planned, bool submits) {
  if (planned < outcome.verified) return std::nullopt;
  if (outcome.page_change_observed) {
    // An observed page change is believed only for a form that submits, verified all its planned
    // fields and reports no failure. With 3 planned and 2 verified, the result is empty.
    if (outcome.verified != planned || outcome.failure || !submits) return std::nullopt;
    return fmt::format(fmt::runtime(kFormProcessedText), outcome.verified, "true");
  }
  if (outcome.failure) {
    const std::optional<std::uint8_t>& field = outcome.failure->field;
    // Field numbers start at 1, so with 3 planned fields 0 and 4 are both rejected. An absent
    // field is allowed and is written as None.
    if (field && (*field < 1 || *field > planned)) return std::nullopt;
    if (outcome.failure->kind == FormRefusalKind::SeparateActionRequired) {
      return fmt::format(fmt::runtime(kFormSeparateActionText), outcome.verified, form_field_text(field));
    }
    return fmt::format(fmt::runtime(kFormStoppedText), outcome.verified, form_field_text(field),
                       form_refusal_kind_name(outcome.failure->kind));
  }
  // No change and no failure: a submitting form reports the change as "false", while a form that
  // never submits gets the text saying nothing was sent.
  if (submits) return fmt::format(fmt::runtime(kFormProcessedText), outcome.verified, "false");
  return fmt::format(fmt::runtime(kFormNothingSubmittedText), outcome.verified);
}

// Rebuilds the plan from the turn's own arguments to learn how many fields were planned and
// whether the form submits, then checks the outcome against it. A wrong tool, an unsupported
// route, a plan that does not build or a contradictory outcome each hand the turn back.
FeedbackResult form_feedback(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                             const ModelRoute& route, const FormOutcome& outcome,
                             const ModelSafeTextCheck& value_is_safe) {
  if (!feedback_called(turn, BrowserTool::FillForm) || !model_route_supports(route, BrowserTool::FillForm)) {
    return feedback_hand_back(std::move(turn));
  }
  const auto plan = build_form_plan(turn.arguments, value_is_safe);
  if (!plan) return feedback_hand_back(std::move(turn));
  auto text = form_outcome_text(outcome, plan->fields.size(), plan->submit != 0);
  if (!text) return feedback_hand_back(std::move(turn));
  // The text is already a finished string of its own, so the turn can be moved even though the
  // plan was built from its arguments.
  return feedback_through_gate(std::move(turn), snapshot, route, std::move(*text));
}

ResumeResult resume_after_snapshot(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                   const ModelRoute& route) {
  // Evaluated in its own statement: inside the call below, the order of arguments is unspecified
  // and the check could read a turn that has already been moved from.
  const bool holds = resume_snapshot_holds(turn, snapshot, route);
  return resume_when(holds, std::move(turn), kResumeSnapshotStage);
}

ResumeResult resume_after_snapshot_alternate(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                             const ModelRoute& route) {
  const bool holds = resume_snapshot_holds(turn, snapshot, route);
  return resume_when(holds, std::move(turn), kResumeSnapshotAlternateStage);
}

ResumeResult resume_after_page_tool(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                                    const ModelRoute& route) {
  const bool holds = same_model_route(route, turn.route) &&
                     turn.tool >= static_cast<std::uint8_t>(BrowserTool::Snapshot) &&
                     turn.tool <= static_cast<std::uint8_t>(BrowserTool::FillForm) &&
                     observation::observation_ack_matches(turn.shown, snapshot);
  return resume_when(holds, std::move(turn), kResumePageToolStage);
}

// Besides an Act turn, this needs a route that supports FillForm, a condition the other resumes do
// not have.
ResumeResult resume_after_act(DecidedTurn turn, const observation::SemanticObservation& snapshot,
                              const ModelRoute& route) {
  const bool holds = same_model_route(route, turn.route) && feedback_called(turn, BrowserTool::Act) &&
                     model_route_supports(route, BrowserTool::FillForm) &&
                     observation::observation_ack_matches(turn.shown, snapshot);
  return resume_when(holds, std::move(turn), kResumeActStage);
}

// Unlike the other resumes, a refusal here returns only a reason code; the turn is destroyed with
// the parameter. The checks run in the order route, follow-up, observation, remembered target, so
// the first that fails decides the code.
std::expected<ResumedTurn, std::uint8_t> resume_after_navigation(DecidedTurn turn,
                                                                 const observation::SemanticObservation& snapshot,
                                                                 const ModelRoute& route, std::uint8_t stage,
                                                                 const RememberedTargetTest& target_test) {
  if (!same_model_route(route, turn.route) || !model_route_supports(route, BrowserTool::Navigate)) {
    return std::unexpected(kResumeRefusedRoute);
  }
  if (turn.follow_up != 0) return std::unexpected(kResumeRefusedFollowUp);
  // Requiring exactly one frame also means a first frame exists by the time the target test below
  // asks about it.
  if (!observation::observation_ack_matches(turn.shown, snapshot) || snapshot.snapshot.frames.size() != 1) {
    return std::unexpected(kResumeRefusedObservation);
  }
  if (turn.remembered_target.empty()) return std::unexpected(kResumeRefusedFollowUp);
  // Only stage 0 asks whether the first frame already shows the remembered target, and refuses if
  // it does. Any other stage resumes without that question.
  if (stage == 0 && target_test.first_frame_shows(snapshot, turn.remembered_target)) {
    return std::unexpected(kResumeRefusedFollowUp);
  }
  return ResumedTurn{.turn = std::move(turn), .stage = stage};
}

}  // namespace nomvel::agentic::agent_protocol
