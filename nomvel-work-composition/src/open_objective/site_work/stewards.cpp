/*
 * Decides what an agent may do on an observed page, with one steward for each kind of page task
 * and steward_for choosing among them. A steward turns a node reference into a checked act,
 * reviews proposed acts and reports walls that stop the task. The two reading stewards share a
 * review that keeps no state, and the search steward refuses every act. The site-work steward
 * keeps its record in a locked PageTaskState, where after_act, act_confirmed and
 * act_outcome_unknown each take the pending outcome out, so whichever runs first settles it.
 */
#include "nomvel/work_composition/open_objective/site_work/stewards.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "nomvel/work_composition/open_objective/consent/act_review.hpp"
#include "nomvel/work_composition/open_objective/consent/consent_controls.hpp"
#include "nomvel/work_composition/open_objective/read_interactions/read_interactions.hpp"
#include "nomvel/work_composition/open_objective/site_work/action_effect.hpp"
#include "nomvel/work_composition/open_objective/site_work/node_selection.hpp"
#include "nomvel/work_composition/open_objective/site_work/page_tests.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

namespace obs = agentic::observation;
using agent_controller::FaultKind;
using obs::ActionEffect;
using obs::SemanticFrame;
using obs::SemanticRole;

constexpr std::array<std::string_view, 9> kProductDetailsWords = {
    "specifications", "specification", "specs",      "details",  "product details",
    "description",    "technical",     "dimensions", "features",
};

// Longer labels do not count as a notice, so a long paragraph that merely mentions cookies is
// passed over; a label of exactly 400 bytes still counts.
constexpr std::size_t kNoticeLabelBytes = 400;

std::unexpected<ControllerFaultKind> steward_refusal(FaultKind kind) {
  return std::unexpected(ControllerFaultKind::of(kind));
}

// Returns a pointer into the frame, valid only while the frame's nodes stay in place, or null when
// no node has the ref. If a ref occurs twice, the first node wins.
const SemanticNode* steward_node_with_ref(const SemanticFrame& frame, std::uint16_t ref) {
  const auto found = std::ranges::find(frame.nodes, ref, &SemanticNode::ref);
  return found == frame.nodes.end() ? nullptr : &*found;
}

// Narrows the consent kind to a plain byte so that the same function can be handed to both
// pick_consent_answer and pick_overlay_close.
std::uint8_t steward_consent_kind(const SemanticNode& node, const SemanticFrame& frame) {
  return static_cast<std::uint8_t>(consent_control_in_notice(node, frame));
}

// Either mark is enough: a Password role counts even when the sensitivity says otherwise, and a
// Secret field counts whatever its role.
bool steward_secret_field(const SemanticNode& node) {
  return node.role == SemanticRole::Password || node.sensitivity == obs::Sensitivity::Secret;
}

// The outcome codes a reading click of this kind carries, and whether the act is a scroll; none for a refused node.
struct ReadAct {
  bool scroll = false;
  ActionVerification codes{};
};

// Builds the codes that fits_reading_kind later accepts, so the two switches must change together
// or a steward would deny acts it had offered itself.
std::optional<ReadAct> reading_act_of(ReadInteraction kind, const SemanticNode& node) {
  switch (kind) {
    case ReadInteraction::Scroll:
      return ReadAct{.scroll = true, .codes = outcome_codes(kScrollVerification, 0)};
    case ReadInteraction::Tab:
      return ReadAct{.codes = outcome_codes(kTabCode, kTabCode)};
    case ReadInteraction::Disclosure: {
      // The expected result is the opposite of the present state: a closed node carries
      // verification 1, an expanded one 0.
      const bool expanded = (node.states & obs::kStateExpanded) != 0;
      return ReadAct{.codes = outcome_codes(expanded ? 0 : 1, kDisclosureSettlement)};
    }
    case ReadInteraction::Dismiss:
    case ReadInteraction::ConsentAnswer:
      return ReadAct{.codes = outcome_codes(kNoticeVerification, 0)};
    case ReadInteraction::Refused:
      break;
  }
  return std::nullopt;
}

// Whether the act's kind and outcome codes are the ones a reading click of this kind carries.
bool fits_reading_kind(ReadInteraction kind, const obs::ProposedPageAction& act) {
  const bool scroll = std::holds_alternative<obs::ScrollPayload>(act.action);
  const bool click = std::holds_alternative<obs::ClickPayload>(act.action);
  const std::uint8_t verification = verification_code(act.verification);
  const std::uint8_t settlement = settlement_code(act.verification);
  switch (kind) {
    case ReadInteraction::Scroll:
      return scroll && verification == kScrollVerification;
    case ReadInteraction::Dismiss:
    case ReadInteraction::ConsentAnswer:
      return click && verification == kNoticeVerification;
    case ReadInteraction::Tab:
      return click && verification == kTabCode && settlement == kTabCode;
    case ReadInteraction::Disclosure:
      // Both directions pass, since verification 0 stands for closing and 1 for opening; the
      // node's present state is not compared here.
      return click && settlement == kDisclosureSettlement && verification <= 1;
    case ReadInteraction::Refused:
      break;
  }
  return false;
}

// The stateless review of the reading stewards.
StewardReview review_reading_act(const seams::ProposedSiteAct& act, const SemanticSnapshot& observation) {
  // Contract means the act cannot be matched to the observation, because there is no frame or no
  // such ref. ActionDenied means the target was found but the act is not a permitted reading of
  // it.
  if (observation.frames.empty()) return steward_refusal(FaultKind::Contract);
  const SemanticNode* target =
      steward_node_with_ref(observation.frames.front(), obs::page_action_target(act.body.action));
  if (target == nullptr) return steward_refusal(FaultKind::Contract);
  const bool scroll = std::holds_alternative<obs::ScrollPayload>(act.body.action);
  // The kind is worked out afresh from the observed node, so the codes in the act are tested
  // against the page and not taken on their word.
  const ReadInteraction kind =
      read_interaction_class(*target, &observation, scroll ? ReadOperation::Scroll : ReadOperation::Click);
  if (!fits_reading_kind(kind, act.body)) return steward_refusal(FaultKind::ActionDenied);
  // Fitting codes are not enough; an act that declares any effect other than Read is denied as
  // well.
  if (act.body.effect != ActionEffect::Read) return steward_refusal(FaultKind::ActionDenied);
  return seams::PreparedSiteAct{.body = act.body,
                                .target_description = control_label(*target),
                                .declared_effect = static_cast<std::uint8_t>(ActionEffect::Read),
                                .approval = seams::ApprovedAsProposed{}};
}

// Click and scroll, each when the node's read-click kind for it is at most `bound`.
std::uint8_t reading_operations(const SemanticNode& node, const SemanticSnapshot& observation, ReadInteraction bound) {
  // The comparison follows the declared order of ReadInteraction, so moving an enumerator changes
  // which operations the callers offer. The public steward passes Dismiss as the bound and the
  // signed-in steward passes Disclosure.
  std::uint8_t operations = 0;
  if (read_interaction_class(node, &observation, ReadOperation::Click) <= bound) operations |= obs::kOpClick;
  if (read_interaction_class(node, &observation, ReadOperation::Scroll) <= bound) operations |= obs::kOpScroll;
  return operations;
}

bool names_product_details(const SemanticNode& node) {
  if (!node.name) return false;
  // The name is split into words before matching, so a phrase has to match words of the label and
  // not a stray run of letters inside one.
  const std::vector<std::string> words = label_words(*node.name);
  return std::ranges::any_of(kProductDetailsWords,
                             [&words](std::string_view phrase) { return words_contain_phrase(words, phrase); });
}

UnknownOutcomeAct unknown_outcome_of(const PendingOutcome& pending) {
  return UnknownOutcomeAct{.description = pending.act_description,
                           .kind = outcome_kind_of_class(pending.effect_class),
                           .act_digest = pending.act_digest};
}

}  // namespace

ReadPageStatus read_page_status_of(const agentic::provider_transport::SearchResultPage& page) {
  // An empty page becomes a reason and not empty data; without a status of its own it is recorded
  // as kResultPageOther.
  if (page.results.empty()) {
    return PageStatusNoResults{.reason = page.status.value_or(agentic::provider_transport::kResultPageOther)};
  }
  std::string data;
  for (const agentic::provider_transport::SearchResultRecord& result : page.results) {
    // A blank line goes between records and none before the first. Results A at u1 without a
    // snippet and B at u2 with snippet s give the lines A, u1, blank, B, u2, s.
    if (!data.empty()) data += "\n\n";
    data += result.title;
    data += '\n';
    data += result.url;
    if (!result.snippet.empty()) {
      data += '\n';
      data += result.snippet;
    }
  }
  return PageStatusResults{.data = std::move(data)};
}

// Classes below None map to the enumerator of the same number, and everything from None upward
// becomes None. This relies on None following the real outcomes in the enum.
OutcomeKind outcome_kind_of_class(std::uint8_t effect_class) {
  return effect_class < static_cast<std::uint8_t>(OutcomeKind::None) ? static_cast<OutcomeKind>(effect_class)
                                                                     : OutcomeKind::None;
}

// ---- public read --------------------------------------------------------------------------------------------------

ActForReference PublicReadSteward::act_for_reference(ReferenceRequest request,
                                                     const SemanticSnapshot& observation) const {
  // The answer has three forms: a fault, an empty value when there is no act to offer, or the
  // checked act. A request kind that is not handled here is empty, not a fault, even when the
  // observation has no frames.
  if (request.kind != kClickOrScrollRequest && request.kind != kScrollModeRequest) return std::nullopt;
  if (observation.frames.empty()) return steward_refusal(FaultKind::Contract);
  const SemanticNode* node = steward_node_with_ref(observation.frames.front(), request.ref);
  if (node == nullptr) return steward_refusal(FaultKind::Contract);
  const ReadOperation mode = request.kind == kScrollModeRequest ? ReadOperation::Scroll : ReadOperation::Click;
  const std::optional<ReadAct> act = reading_act_of(read_interaction_class(*node, &observation, mode), *node);
  // A node refused for reading also yields an empty answer, so the caller can tell "not allowed
  // here" from a reference that does not exist.
  if (!act) return std::nullopt;
  seams::ActCheckRequest check{.action = act->scroll ? obs::PageActionPayload(obs::ScrollPayload{.target = request.ref})
                                                     : obs::PageActionPayload(obs::ClickPayload{.target = request.ref}),
                               .outcome_codes = act->codes,
                               .settle_millis = kReadActSettleMillis};
  if (request.kind == kClickOrScrollRequest) check.settings = kClickOrScrollSettings;
  std::optional<ProposedPageAction> checked = check_->check_action_against_node(check, observation);
  // The node was found and its kind accepted above, so a check that still yields nothing is
  // reported as a broken contract.
  if (!checked) return steward_refusal(FaultKind::Contract);
  return checked;
}

std::uint16_t PublicReadSteward::cookie_notice_answer(const SemanticSnapshot& observation) const {
  return pick_read_notice_answer(observation, NodeAnswer{}).ref;
}

// Finds the first closed disclosure button whose name mentions product details. A button that
// shows as expanded is skipped, so once one is open a call on a fresh observation moves on to the
// next match.
DisclosureAnswer PublicReadSteward::disclosure_to_open(const SemanticSnapshot& observation) const {
  if (observation.frames.empty()) return {};
  for (const SemanticNode& node : observation.frames.front().nodes) {
    if (node.role != SemanticRole::Button || node.native_activation != obs::NativeActivation::Disclosure) continue;
    if ((node.states & obs::kStateExpanded) != 0 || !names_product_details(node)) continue;
    // Button role and native disclosure are not sufficient: the shared classifier must agree, or
    // the click offered here would be denied in review.
    if (read_interaction_class(node, &observation, ReadOperation::Click) != ReadInteraction::Disclosure) continue;
    return DisclosureAnswer{.kind = 0, .ref = node.ref};
  }
  return {};
}

PermittedOperations PublicReadSteward::permitted_operations(const SemanticNode& node,
                                                            const SemanticSnapshot& observation) const {
  return reading_operations(node, observation, ReadInteraction::Dismiss);
}

PageWall PublicReadSteward::page_wall(const SemanticSnapshot& observation) const {
  // The qualified name reaches the free function. Unqualified, the member would hide it and this
  // call would recurse without end.
  return open_objective::page_wall(observation);
}

StewardReview PublicReadSteward::review_proposed_act(const seams::ProposedSiteAct& act,
                                                     const SemanticSnapshot& observation) const {
  return review_reading_act(act, observation);
}

// ---- signed-in read -----------------------------------------------------------------------------------------------

ActForReference SignedInReadSteward::act_for_reference(ReferenceRequest request,
                                                       const SemanticSnapshot& observation) const {
  ActForReference act = public_read_.act_for_reference(request, observation);
  // Answers to notices are withheld from signed-in reading. The result is empty and not a fault,
  // so the caller sees simply that no act is offered.
  if (act && *act && verification_code((*act)->verification) == kNoticeVerification) return std::nullopt;
  return act;
}

PermittedOperations SignedInReadSteward::permitted_operations(const SemanticNode& node,
                                                              const SemanticSnapshot& observation) const {
  // The lower bound matches the rule above: operations whose kind lies beyond Disclosure in the
  // enum are not offered.
  return reading_operations(node, observation, ReadInteraction::Disclosure);
}

StewardReview SignedInReadSteward::review_proposed_act(const seams::ProposedSiteAct& act,
                                                       const SemanticSnapshot& observation) const {
  // Denies notice acts before the shared review, which would accept them. Without this line, an
  // act that act_for_reference withholds could still be proposed directly and pass.
  if (verification_code(act.body.verification) == kNoticeVerification) return steward_refusal(FaultKind::ActionDenied);
  return review_reading_act(act, observation);
}

// ---- search result ------------------------------------------------------------------------------------------------

agentic::provider_transport::SearchResultPage SearchResultSteward::read(const SemanticSnapshot& observation) const {
  return agentic::provider_transport::read_search_result_page(
      {.kind = record_->result_kind, .host = record_->result_host}, &observation);
}

std::vector<agentic::provider_transport::SearchResultRecord> SearchResultSteward::search_result_items(
    const SemanticSnapshot& observation) const {
  agentic::provider_transport::SearchResultPage page = read(observation);
  // The status must be recorded before the results are moved out below; afterwards the page could
  // look empty and be filed as having no results. Although the method is const, each call writes
  // to the shared record.
  record_->record_page_status(read_page_status_of(page));
  return std::move(page.results);
}

bool SearchResultSteward::page_has_content(const SemanticSnapshot& observation) const {
  const agentic::provider_transport::SearchResultPage page = read(observation);
  // An empty list still counts as content when the status gives a more specific answer than
  // kResultPageOther, such as a recognised page that found nothing.
  return !(page.results.empty() && page.status == agentic::provider_transport::kResultPageOther);
}

StewardReview SearchResultSteward::review_proposed_act(const seams::ProposedSiteAct&, const SemanticSnapshot&) const {
  return steward_refusal(FaultKind::ActionDenied);
}

PageWall SearchResultSteward::page_wall(const SemanticSnapshot& observation) const {
  return open_objective::page_wall(observation);
}

// ---- site work ----------------------------------------------------------------------------------------------------

ActForReference SiteWorkSteward::act_for_reference(ReferenceRequest request,
                                                   const SemanticSnapshot& observation) const {
  ActForReference act = public_read_.act_for_reference(request, observation);
  // Faults and empty answers pass through unchanged; from here on there is an act to classify.
  if (!act || !*act) return act;
  const obs::PageActionPayload& action = (*act)->action;
  const auto* press = std::get_if<obs::PressPayload>(&action);
  const std::optional<PressedKey> key = press ? std::optional<PressedKey>(press->key) : std::nullopt;
  const std::uint16_t ref = obs::page_action_target(action);
  for (const SemanticFrame& frame : observation.frames) {
    const SemanticNode* node = steward_node_with_ref(frame, ref);
    if (node == nullptr) continue;
    // The reading act survives only if classify_action finds no consequence in it. The first frame
    // that holds the ref decides, and any other class falls through to the empty answer.
    if (classify_action(obs::page_action_kind(action), key, *node, frame) == kClassNoConsequence) return act;
    break;
  }
  return std::nullopt;
}

std::uint16_t SiteWorkSteward::cookie_notice_answer(const SemanticSnapshot& observation) const {
  if (observation.frames.empty()) return 0;
  const SemanticFrame& frame = observation.frames.front();
  return pick_consent_answer(frame.nodes, frame, NodeAnswer{}, steward_consent_kind).ref;
}

bool SiteWorkSteward::consent_notice_without_way_out(const SemanticSnapshot& observation) const {
  if (observation.frames.empty()) return false;
  const SemanticFrame& frame = observation.frames.front();
  // A notice is taken as shown when the frame is itself a consent host, or when a heading,
  // paragraph or dialog with a short enough label mentions cookies.
  const bool shown =
      is_consent_host(frame) || std::ranges::any_of(frame.nodes, [](const SemanticNode& node) {
        return obs::role_is_any_of(node.role, {SemanticRole::Heading, SemanticRole::Paragraph, SemanticRole::Dialog}) &&
               control_label(node).size() <= kNoticeLabelBytes && mentions_cookie_word(node);
      });
  if (!shown) return false;
  return std::ranges::none_of(frame.nodes, [](const SemanticNode& node) {
    if (!obs::role_is_any_of(node.role, {SemanticRole::Link, SemanticRole::Button})) return false;
    const ConsentControl kind = consent_control_kind(node);
    // Only rejecting or acknowledging counts as a way out. A notice whose links and buttons are
    // all of other kinds makes the method return true.
    return kind == ConsentControl::Reject || kind == ConsentControl::Acknowledge;
  });
}

std::uint16_t SiteWorkSteward::overlay_close_reference(const SemanticSnapshot& observation) const {
  if (observation.frames.empty()) return 0;
  const SemanticFrame& frame = observation.frames.front();
  // Candidates are positions in frame.nodes, not refs; the chosen position is turned into a ref at
  // the end, and 0 means nothing to close.
  std::vector<std::size_t> candidates;
  for (const ClosableDialog& dialog : dialog_close_controls(frame)) candidates.push_back(dialog.close);
  const std::optional<std::size_t> chosen = pick_overlay_close(frame, candidates, steward_consent_kind);
  return chosen ? frame.nodes[*chosen].ref : 0;
}

// The mark is sticky: any nonzero bits set it and zero leaves it as it was. Which bits were set is
// not kept.
void SiteWorkSteward::note_page_flags(std::uint8_t bits) const {
  (void)state_.with_locked([bits](PageTaskState& s) { s.steward_mark = s.steward_mark || bits != 0; });
}

bool SiteWorkSteward::checks_sign_in() const {
  // If the lock fails the answer is false; page_wall makes its own check of the record and holds
  // the task in that case.
  return state_.with_locked([](PageTaskState& s) { return s.sign_in_state == kSignInUnchecked; }).value_or(false);
}

bool SiteWorkSteward::is_app_list_read() const {
  return state_.with_locked([](PageTaskState& s) { return s.app_list_read; }).value_or(false);
}

PermittedOperations SiteWorkSteward::permitted_operations(const SemanticNode& node, const SemanticSnapshot&) const {
  // A disabled node, or one without a rectangle on the page, is offered nothing, whatever
  // operations it lists.
  if ((node.states & obs::kStateDisabled) != 0 || !node.rect) return 0;
  std::uint8_t operations =
      node.operations & (obs::kOpClick | obs::kOpFill | obs::kOpSelect | obs::kOpPress | obs::kOpScroll);
  // A secret field can still be clicked or scrolled but not filled, selected or pressed; one that
  // lists click, fill and press keeps just click.
  if (steward_secret_field(node))
    operations &= static_cast<std::uint8_t>(~(obs::kOpFill | obs::kOpSelect | obs::kOpPress));
  return operations;
}

PageWall SiteWorkSteward::page_wall(const SemanticSnapshot& observation) const {
  // A copy of the fields needed below, taken under the lock so that the page tests can run without
  // holding it.
  struct Marks {
    std::uint8_t sign_in_state = kSignInAskedOrNotNeeded;
    bool unexpected_effect = false;
    bool consent_open = false;
    bool app_list_read = false;
    bool account_task = false;
  };
  const auto read_marks = [](PageTaskState& s) {
    return Marks{.sign_in_state = s.sign_in_state,
                 .unexpected_effect = s.unexpected_effect.has_value(),
                 .consent_open = s.consent_request.has_value(),
                 .app_list_read = s.app_list_read,
                 .account_task = s.account_task};
  };
  // A record that can no longer be read holds the task: nothing may go on as if it had been checked.
  std::expected<Marks, base::LockError> marks = state_.with_locked(read_marks);
  if (!marks) return PageWall::AwaitingPerson;
  std::optional<bool> asks;
  if (marks->sign_in_state == kSignInUnchecked) {
    // The page is examined with the lock released, so the state is tested again before writing; a
    // caller that settled it meanwhile is not overwritten. The marks are then read anew, which
    // lets the tests below see the value that stands.
    asks = page_asks_sign_in(observation);
    marks = state_.with_locked([&](PageTaskState& s) {
      if (s.sign_in_state == kSignInUnchecked)
        s.sign_in_state = *asks ? kSignInAskedOrNotNeeded : kSignInCheckedNotAsked;
      return read_marks(s);
    });
    if (!marks) return PageWall::AwaitingPerson;
  }
  // An unchecked task on a page that does not ask for sign-in becomes kSignInCheckedNotAsked just
  // above and waits for a person in this same call. If the page does ask, the state becomes
  // kSignInAskedOrNotNeeded and the later tests go on.
  if (marks->sign_in_state == kSignInCheckedNotAsked) return PageWall::AwaitingPerson;
  // The order of the returns sets the priority: what the record holds against the task comes
  // before any wall read off the page.
  if (marks->unexpected_effect) return PageWall::UnexpectedEffect;
  // An open consent request stops the task only when this steward may ask; otherwise the remaining
  // tests still run.
  if (marks->consent_open && may_ask_) return PageWall::AwaitingPerson;
  if (sign_in_wall_shown(observation)) return PageWall::SignInWall;
  if (marks->app_list_read || marks->account_task) {
    // Reuses the answer from the first sign-in check if there was one, so the page is not examined
    // twice.
    if (!asks) asks = page_asks_sign_in(observation);
    if (*asks) return PageWall::SignInWall;
  }
  if (human_check_frame_present(observation)) return PageWall::HumanCheckWall;
  if (card_frame_present(observation)) return PageWall::PaymentWall;
  return secure_form_wall(observation);
}

bool SiteWorkSteward::page_free_of_walls(const SemanticSnapshot& observation) const {
  // An unreadable record counts as expecting sign-in, so a failed lock gives false and never
  // reports the page as free of walls.
  const bool expects_sign_in =
      state_.with_locked([](PageTaskState& s) { return s.app_list_read || s.account_task; }).value_or(true);
  if (expects_sign_in || sign_in_wall_shown(observation)) return false;
  return secure_form_wall(observation) == PageWall::NoWall;
}

std::uint16_t SiteWorkSteward::next_app_view(const SemanticSnapshot& observation) const {
  // Each round takes one view off the queue, so the loop ends. With views 3 and 5 queued, no
  // control for 3 and control 12 for 5, the call returns 12 and the queue is empty; view 3 is
  // dropped for good.
  for (;;) {
    const std::optional<std::uint16_t> view = state_
                                                  .with_locked([](PageTaskState& s) -> std::optional<std::uint16_t> {
                                                    if (s.app_views.empty()) return std::nullopt;
                                                    const std::uint16_t front = s.app_views.front();
                                                    s.app_views.erase(s.app_views.begin());
                                                    return front;
                                                  })
                                                  .value_or(std::nullopt);
    // An empty queue and a failed lock look the same here, and both return 0.
    if (!view) return 0;
    const std::uint16_t control = app_views_->find_app_view_control(observation, *view);
    if (control == 0) continue;
    (void)state_.with_locked([view](PageTaskState& s) {
      // The range test keeps a number without a matching AppView from being cast and recorded as
      // read; its control is still returned.
      if (*view < kAppViewCount) s.views_read.push_back(static_cast<AppView>(*view));
    });
    return control;
  }
}

// True only if every test passes: a front-frame target, a declared effect of Read or LocalWrite, a
// fill or select, a public field that searches or submits a read, and a harmless class. Any doubt
// gives false.
bool SiteWorkSteward::is_harmless_edit(const seams::ProposedSiteAct& act, const SemanticSnapshot& observation) const {
  if (observation.frames.empty()) return false;
  const SemanticFrame& frame = observation.frames.front();
  const obs::PageActionPayload& action = act.body.action;
  const SemanticNode* target = steward_node_with_ref(frame, obs::page_action_target(action));
  if (target == nullptr) return false;
  if (act.body.effect != ActionEffect::Read && act.body.effect != ActionEffect::LocalWrite) return false;
  // If the record cannot be read, typing is assumed to need consent, so the edit does not count as
  // harmless.
  if (state_.with_locked([](PageTaskState& s) { return s.typing_needs_consent; }).value_or(true)) return false;
  const obs::ActionKind kind = obs::page_action_kind(action);
  if (kind != obs::ActionKind::Fill && kind != obs::ActionKind::Select) return false;
  if (target->sensitivity != obs::Sensitivity::Public || target->role == SemanticRole::Password) return false;
  if (!is_search_field(*target, frame) && !submits_a_read(*target)) return false;
  const ActionClass effect_class = classify_action(kind, std::nullopt, *target, frame);
  // The undecided class is accepted too, because the field was already shown to belong to a search
  // or a read.
  return effect_class == kClassNoConsequence || effect_class == kClassDecidedLater;
}

StewardReview SiteWorkSteward::review_proposed_act(const seams::ProposedSiteAct& act,
                                                   const SemanticSnapshot& observation) const {
  return open_objective::review_proposed_act(state_, may_ask_, act, observation);
}

std::expected<void, ControllerFaultKind> SiteWorkSteward::after_act(const SemanticSnapshot& observation) const {
  const std::span<const SemanticFrame> frames = observation.frames;
  const bool filed =
      state_
          .with_locked([&](PageTaskState& s) {
            // Taking the pending outcome out of the record ensures that it is settled once; a
            // second call finds none and only compares items.
            const std::optional<PendingOutcome> pending = std::exchange(s.pending_outcome, std::nullopt);
            std::vector<std::string> items =
                frames.empty() ? std::vector<std::string>{} : page_item_texts(frames.front());
            // Typed content that is still in a field suggests the page did not take it. Unless a
            // new item reports completion, the outcome is filed as unknown.
            if (pending && pending->content && field_holds_text(frames, *pending->content)) {
              // A look holds up to 512 items: one pass over each list, not one per pair.
              const std::unordered_set<std::string_view> baseline(s.baseline_items.begin(), s.baseline_items.end());
              // The baseline set holds views into s.baseline_items, so that list must not change
              // until this search is done; the replacement further down comes after it.
              const bool completed = std::ranges::any_of(items, [&baseline](const std::string& item) {
                return !baseline.contains(item) && reports_completion(item);
              });
              if (!completed) {
                // The settle result changes only if an act's class was pending, and the exchange
                // clears that class so it cannot be applied to a later act.
                if (std::exchange(s.pending_class, kNoPendingClass) != kNoPendingClass)
                  s.settle_result = kSettlePending;
                s.unknown_outcome_acts.push_back(unknown_outcome_of(*pending));
                s.baseline_items = std::move(items);
                return;
              }
            }
            if (pending) {
              // Reached when the content has left the fields or a completion appeared, so the act
              // is filed as done; acts without content are filed as confirmed outcomes alone.
              if (pending->content) s.done_acts.push_back({pending->question, pending->content});
              s.confirmed_outcomes.push_back({outcome_kind_of_class(pending->effect_class), pending->act_description});
            }
            if (std::exchange(s.pending_class, kNoPendingClass) == kNoPendingClass) {
              const std::vector<std::string> old = std::exchange(s.baseline_items, std::move(items));
              // No class was pending, so a new completion notice was not expected. If the baseline
              // held "Cart" and the page now also shows an item that reports completion, that
              // item's text is stored and page_wall returns UnexpectedEffect from then on.
              if (const auto added = first_new_item(s.baseline_items, old, reports_completion))
                s.unexpected_effect = std::string(*added);
              return;
            }
            // A class was pending, so new items are put down to that act: they join the baseline
            // without being flagged, and the outcome is marked unverified.
            s.settle_result = kSettleSeen;
            s.outcome_unverified = true;
            s.baseline_items = std::move(items);
          })
          .has_value();
  // Nothing was filed if the lock failed, and the caller must learn of it, since the act's outcome
  // is then missing from the record.
  if (!filed) return steward_refusal(FaultKind::Contract);
  return {};
}

void SiteWorkSteward::act_confirmed() const {
  (void)state_.with_locked([](PageTaskState& s) {
    const std::optional<PendingOutcome> pending = std::exchange(s.pending_outcome, std::nullopt);
    // Both pending marks are cleared before the early return, so a leftover class cannot attach
    // itself to the next act.
    const bool class_pending = std::exchange(s.pending_class, kNoPendingClass) != kNoPendingClass;
    if (!pending) return;
    // The approval is stored with both the act digest and the preview digest, and only when the
    // act had a pending class.
    if (class_pending) s.approved_acts.push_back({pending->act_digest, pending->preview_digest});
    if (pending->heading_digest) s.added_items.push_back(*pending->heading_digest);
  });
}

void SiteWorkSteward::act_outcome_unknown() const {
  (void)state_.with_locked([](PageTaskState& s) {
    const std::optional<PendingOutcome> pending = std::exchange(s.pending_outcome, std::nullopt);
    const bool class_pending = std::exchange(s.pending_class, kNoPendingClass) != kNoPendingClass;
    if (!pending) return;
    // Typing with an unknown outcome is not listed among the unknown acts; if its class was
    // pending it is filed as approved, just as act_confirmed would do.
    if (pending->effect_class == kTypingEffectClass) {
      if (class_pending) s.approved_acts.push_back({pending->act_digest, pending->preview_digest});
      return;
    }
    // For any other act the settle result goes back to pending, and the act is listed so that its
    // unknown outcome stays on record.
    if (class_pending) s.settle_result = kSettlePending;
    s.unknown_outcome_acts.push_back(unknown_outcome_of(*pending));
  });
}

// ---- the choice --------------------------------------------------------------------------------------------------

std::expected<PageTaskStewardBox, ControllerFaultKind> steward_for(const seams::StewardChoice& choice,
                                                                   const seams::ActionCheck& check,
                                                                   const seams::AppViewControls& app_views) {
  // Each kind checks the parts it depends on before building: site work needs a state and search
  // needs a read status, and a missing one is a Contract fault and not a null dereference later.
  switch (choice.kind) {
    case seams::StewardKind::SiteWork:
      if (!choice.state) return steward_refusal(FaultKind::Contract);
      return PageTaskStewardBox(std::in_place_type<SiteWorkSteward>, *choice.state, choice.may_ask, check, app_views);
    case seams::StewardKind::SearchResult:
      if (!choice.read_status) return steward_refusal(FaultKind::Contract);
      return PageTaskStewardBox(std::in_place_type<SearchResultSteward>, choice.read_status);
    case seams::StewardKind::SignedInRead:
      return PageTaskStewardBox(std::in_place_type<SignedInReadSteward>, check);
    case seams::StewardKind::PublicRead:
      return PageTaskStewardBox(std::in_place_type<PublicReadSteward>, check);
  }
  // Reached only when the kind holds a value outside the cases above; it is refused, so no steward
  // is chosen by default.
  return steward_refusal(FaultKind::Contract);
}

}  // namespace nomvel::work_composition::open_objective
