// The durable runtime's side of a page the person holds: the run clock stands still while the person has the page,
// a presentation still shown is acknowledged once more, the page agent learns the page-pictures decision through a
// notice, the steward's page goes to the person through the desktop and its consent questions go to the person through
// the run's person channel, a hold waits for the person no longer than its window, and a page the person gave back is
// taken up again by a page task compiled afresh.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "nomvel/work_composition/durable_runtime/durable_page_work.hpp"
#include "nomvel/work_composition/open_objective/consent/act_review.hpp"

namespace nomvel::work_composition::durable_runtime {

namespace {

namespace state = seams::hand_over_state;

// The consent slot holds a question put to the person and not yet answered.
constexpr std::uint8_t kConsentPosted = 0;
// Request kinds: the page agent asks for the page to go to the person; and the kind that ends the run while the
// steward gives its own reason for handing the page over, which the page agent's request would run past.
constexpr std::uint8_t kRequestHandOver = 0;
constexpr std::uint8_t kRequestEndsWithReason = 3;

// The person has the page in hand and is not done with it.
bool person_holds_page(std::uint8_t hand_over) { return hand_over <= state::kContinuing; }

std::string_view effect_name(const open_objective::ConsentQuestion& step) {
  return open_objective::action_effect_wire_name(open_objective::required_effect(step.effect_class));
}

}  // namespace

std::string consent_given_notice(const open_objective::ConsentQuestion& step) {
  return fmt::format(
      "The person confirmed: {} ({}). Take exactly that step now, alone, with effect={}, then report what the page "
      "shows.",
      step.act_description, step.question, effect_name(step));
}

std::string consent_refused_notice(const open_objective::ConsentQuestion& step) {
  return fmt::format(
      "The person declined: {} ({}). Do not take that step or try it another way. Clear any text you typed for it, "
      "then report what is ready.",
      step.act_description, step.question);
}

HoldWindowChoice choose_hold_window(const HoldWindowSituation& in) {
  const HoldWindowChoice none_guided{.window = std::chrono::seconds{0}, .hold_mode = std::nullopt, .guidance = true};
  const bool addressed = in.site_work || in.page_address;
  if (in.pictures_origin) return {.window = kCheckHoldWindow, .hold_mode = 0};
  if (!in.hold) return addressed ? HoldWindowChoice{.window = kLongHoldWindow, .hold_mode = std::nullopt} : none_guided;
  switch (*in.hold) {
    case PageHoldKind::SignIn:
      return {.window = kLongHoldWindow, .hold_mode = 1};
    case PageHoldKind::Challenge:
      if (in.site_work) return {.window = kCheckHoldWindow, .hold_mode = 0};
      return in.needs_guidance ? none_guided : HoldWindowChoice{.window = kPageReadCheckWindow, .hold_mode = 0};
    case PageHoldKind::Permission:
    case PageHoldKind::UnsupportedInteraction:
      return addressed ? HoldWindowChoice{.window = kCheckHoldWindow, .hold_mode = 0} : none_guided;
    case PageHoldKind::Review:
    case PageHoldKind::HumanTakeover:
      return addressed ? HoldWindowChoice{.window = kLongHoldWindow, .hold_mode = std::nullopt} : none_guided;
  }
  return none_guided;
}

Instant resume_deadline(Instant request_deadline, Instant run_deadline, bool site_work, Instant now, Instant started,
                        std::chrono::nanoseconds hold_total) {
  Instant deadline = std::min(request_deadline, run_deadline);
  if (site_work) {
    // The time the person held the page is given back; the page time already used is not.
    const auto page_time = (now - started) - hold_total;
    deadline = std::min(deadline, std::max(now, now + (kSiteWorkPageTime - page_time)));
  }
  return std::max(deadline, now);
}

std::expected<ResumeSpending, WorkRefusal> add_resume_spending(const ResumeSpending& spent,
                                                               const seams::ResumeRequest& request) {
  bool overflow = false;
  const auto add = [&overflow](std::uint32_t a, std::uint32_t b) {
    std::uint32_t sum = 0;
    overflow = overflow || __builtin_add_overflow(a, b, &sum);
    return sum;
  };
  const bool spent_exact = spent.usage.accounting == core::work::runtime::WorkUsageAccounting::Exact;
  // An unsettled reservation cannot be added to spending known exactly.
  if (request.accounting == seams::kUsageReservation && spent_exact) return std::unexpected(WorkRefusal::Capacity);
  ResumeSpending sum;
  sum.usage.model_tokens = add(spent.usage.model_tokens, request.model_tokens);
  sum.usage.cost_micro_usd = add(spent.usage.cost_micro_usd, request.cost_micro_usd);
  sum.usage.operations = add(spent.usage.operations, request.operations);
  sum.usage.accounting = spent_exact && request.accounting == 0
                             ? core::work::runtime::WorkUsageAccounting::Exact
                             : core::work::runtime::WorkUsageAccounting::ConservativeReservation;
  if (overflow) return std::unexpected(WorkRefusal::Capacity);
  sum.steps_used = add(spent.steps_used, request.steps_used);
  sum.second_count = add(spent.second_count, request.second_count);
  if (overflow) return std::unexpected(WorkRefusal::Capacity);
  return sum;
}

std::uint8_t fold_resume_mode(std::uint8_t current, std::uint8_t recorded) {
  if (current == kResumeModeUnset) return recorded;
  return current == recorded ? current : 2;
}

std::uint8_t resume_production_mode(std::uint8_t requested) {
  if (requested == 0) return 0;
  return requested == 6 ? 1 : 3;
}

std::optional<DurablePageWork::ResumeAccess> DurablePageWork::begin_resume() {
  const auto request = record_->resume_request();
  if (!request || request->number <= resume_seen_) return std::nullopt;
  resume_seen_ = request->number;
  resumed_ = true;
  if (hold_mode_sent_ && task_.person) {
    task_.person->set_person_hold_mode(2);
    hold_mode_sent_ = false;
  }
  if (hold_since_) hold_total_ += now_ - *hold_since_;
  // A runtime without what a resume needs refuses it as the page agent would find it: malformed.
  if (!services_.resume) {
    stop_ = true;
    return std::nullopt;
  }
  const open_objective::PageTaskSpec& spec = task_.compiled.spec;
  const open_objective::AccountSession session = open_objective::parse_account_session(spec);
  if (session.kind == open_objective::AccountSessionKind::Invalid) {
    stop_ = true;
    return std::nullopt;
  }
  auto spending = add_resume_spending(spent_, *request);
  if (!spending) {
    stop_ = true;
    return std::nullopt;
  }
  if (!remaining_page_limits(limits(), spending->usage, spending->steps_used, spending->second_count,
                             open_objective::is_site_work(spec))) {
    stop_ = true;
    return std::nullopt;
  }
  resuming_.emplace();
  resuming_->request = *request;
  resuming_->spending = *spending;
  ResumeAccess access;
  if (session.kind == open_objective::AccountSessionKind::Session) access.session = session.id;
  return access;
}

std::optional<DecisionChoiceStep> DurablePageWork::resume_compile(std::optional<std::string> account_fields,
                                                                  bool had_session) {
  if (!resuming_) return std::nullopt;
  now_ = clock().now();
  if (had_session && !account_fields) {
    fail_resume();
    return std::nullopt;
  }
  const seams::ResumeRequest& request = resuming_->request;
  if (!request.deadline) {
    fail_resume();
    return std::nullopt;
  }
  const open_objective::PageTaskSpec& spec = task_.compiled.spec;
  resuming_->deadline = resume_deadline(*request.deadline, task_.run->run_active_time(),
                                        open_objective::is_site_work(spec), now_, started_, hold_total_);
  if (task_.pictures) task_.pictures->clear_pictures_origin();
  auto compiled = services_.resume->recompile_page_task(spec,
                                                        open_objective::DurableRunContext{
                                                            .person_message = request.person_message,
                                                            .deadline = resuming_->deadline,
                                                            .step_allowance = request.step_allowance,
                                                            .account = std::move(account_fields),
                                                        },
                                                        task_.progress_note);
  if (!compiled || !services_.resume->observe_resumed_task(*compiled)) {
    fail_resume();
    return std::nullopt;
  }
  resuming_->compiled = std::move(*compiled);
  return DecisionChoiceStep{.deadline = resuming_->deadline,
                            .setting = &resuming_->backend,
                            .no_usage_charge = task_.run->no_usage_charge(),
                            .requested = task_.requested_decisions};
}

void DurablePageWork::finish_resume(const core::work::WorkCheck& choice) {
  if (!resuming_ || !resuming_->compiled) return;
  now_ = clock().now();
  std::optional<seams::ControllerTaskSnapshot> snapshot;
  if (choice && task_.controller) snapshot = task_.controller->controller_task_snapshot();
  std::unique_ptr<seams::PreparedPageLaunch> launch;
  if (snapshot) launch = services_.resume->prepare_resume_launch(*resuming_->compiled, resuming_->backend);
  if (!launch || !record_->queue_resume(resuming_->request.number, std::move(launch))) {
    fail_resume();
    return;
  }
  const seams::ResumeRequest& request = resuming_->request;
  if (request.record_identity) {
    recorded_resume_ =
        RecordedResume{.identity = request.identity, .mode = resume_production_mode(request.production_mode)};
  }
  // The terminal record the page run kept is spent already; the final usage check counts it once.
  terminal_kept_at_resume_ = status_.terminal != seams::page_terminal::kNone;
  spent_ = resuming_->spending;
  snapshot_ = std::move(snapshot);
  task_.compiled = std::move(*resuming_->compiled);
  backend_ = std::move(resuming_->backend);
  hold_since_.reset();
  notice_answered_.reset();
  terminal_ = seams::page_terminal::kNone;
  hold_.reset();
  extracting_ = false;
  resuming_.reset();
}

void DurablePageWork::fold_recorded_resume() {
  if (!recorded_resume_ || status_.resume_identity != recorded_resume_->identity) return;
  const seams::PageRunPhase phase = status_.phase;
  if (phase != seams::PageRunPhase::Running && phase != seams::PageRunPhase::Closing &&
      phase != seams::PageRunPhase::Terminal) {
    return;
  }
  if (const auto newer = record_->resume_request(); newer && newer->number > resume_seen_) return;
  resume_mode_ = fold_resume_mode(resume_mode_, recorded_resume_->mode);
  recorded_resume_.reset();
}

bool DurablePageWork::answer(std::uint8_t answer_kind, std::optional<std::string> notice) {
  if (!pending_) return false;
  return record_->answer_pending_request(seams::PendingAnswer{.number = pending_->number,
                                                              .request_kind = pending_->kind,
                                                              .answer_kind = answer_kind,
                                                              .notice = std::move(notice)});
}

void DurablePageWork::person_hold_step() {
  hand_over_call_.reset();
  // The desktop's page list learns of a changed hold request from the port, whatever the runtime does about it.
  if (port_) port_->refresh();
  pending_ = record_->pending_request();
  const std::uint8_t hand_over = pending_ ? pending_->state : state::kNone;
  if (hand_over == state::kContinuing || hand_over == state::kReadyToResume) resumed_ = true;
  if (!person_holds_page(hand_over)) {
    pause_.reset();
  } else if (!pause_) {
    pause_ = task_.run->pause_run_clock();
  }
  reacknowledge_presentation();
  const std::uint8_t permission =
      task_.pictures ? task_.pictures->pictures_permission_state() : seams::kPicturesNoOrigin;
  // The consent questions apply only without a pictures origin.
  if (permission != seams::kPicturesNoOrigin) {
    pictures_notice_step(permission);
  } else if (task_.steward_state && task_.person) {
    hand_over_and_consent_step();
  }
}

void DurablePageWork::deliver_notice(std::string text) {
  notice_ = std::move(text);
  notice_answered_ = pending_->number;
  if (!answer(seams::kAnswerNotice, notice_)) stop_ = true;
}

void DurablePageWork::hand_over_and_consent_step() {
  const open_objective::SharedPageTaskState& steward = *task_.steward_state;
  seams::PagePersonChannel& person = *task_.person;
  auto [ticket, phase] = steward.consent_ticket_and_phase();
  // The confirmed step ran: the person learns what the page showed, and the slot is free for the next question.
  if (phase == open_objective::kConsentAnswerApplied) {
    if (const std::uint8_t outcome = steward.take_settle_result(); outcome != open_objective::kSettleNone) {
      person.report_step_outcome(ticket, outcome);
      phase = open_objective::kConsentAnswerOutstanding;
      steward.set_consent_phase(ticket, phase);
    }
  }
  const std::uint8_t hand_over = steward.hand_over_status();
  // A presence left over from an earlier task of the run would read as the person being back already.
  if (!quiet_tick_seen_ && hand_over == open_objective::kHandOverNone && !person.person_channel_started()) {
    quiet_tick_seen_ = true;
    if (task_.compiled.spec.flags[0] != 0) person.clear_person_presence();
  }
  if (!pending_) return;
  const seams::PendingRequest& request = *pending_;
  const bool answered = notice_answered_ == request.number;
  if (request.state == state::kWaitingForHuman && request.kind == kRequestHandOver &&
      open_objective::is_site_work(task_.compiled.spec) && !stop_) {
    offer_hand_over(steward);
  }
  if (request.kind == seams::kRequestQuestion && hand_over == open_objective::kHandOverAwaitingPerson) {
    if (request.state == state::kPresented) {
      if (answered) answer(seams::kAnswerAgain);
    } else if (request.state == state::kWaitingForHuman && !stop_) {
      person_presence_step(steward, person);
    }
    return;
  }
  if (request.state == state::kPresented && answered) answer(seams::kAnswerAgain);
  if (request.kind == kRequestEndsWithReason && steward.has_hand_over_reason()) stop_ = true;
  if (request.kind != seams::kRequestQuestion) return;
  if (request.state != state::kWaitingForHuman || hand_over != open_objective::kHandOverNone || answered || stop_) {
    return;
  }
  consent_question_step(steward, person, ticket, phase);
}

void DurablePageWork::offer_hand_over(const open_objective::SharedPageTaskState& steward) {
  if (!services_.hand_over) return;
  if (hand_over_asked_ && now_ - *hand_over_asked_ < kHandOverInterval) return;
  auto address = steward.presentation_address();
  if (!address) return;
  hand_over_asked_ = now_;
  hand_over_call_ = std::move(address);
}

std::optional<std::string> DurablePageWork::take_hand_over_call() {
  return std::exchange(hand_over_call_, std::nullopt);
}

void DurablePageWork::hand_over_answered(const seams::PageHandOverReply& reply) {
  if (reply.status != seams::kHandOverPresented) return;
  if (!presented_generation_) {
    presented_generation_ = reply.generation;
    return;
  }
  // The desktop presented the page again since: the person's hand-over is no longer this runtime's to wait on.
  if (reply.generation > *presented_generation_) {
    if (task_.steward_state) task_.steward_state->mark_hand_over_moved_on();
    stop_ = true;
  }
}

void DurablePageWork::person_presence_step(const open_objective::SharedPageTaskState& steward,
                                           seams::PagePersonChannel& person) {
  // Started, the channel shows the person the page; where they stand with it is read from the next tick on.
  if (!person.person_channel_started()) {
    person.start_person_channel();
    return;
  }
  switch (person.person_presence()) {
    case seams::person_presence::kBack:
    case seams::person_presence::kBackOther:
      steward.clear_hand_over_status();
      notice_answered_ = pending_->number;
      if (!answer(seams::kAnswerNotice)) stop_ = true;
      break;
    case seams::person_presence::kRefused:
      stop_ = true;
      break;
    default:
      break;
  }
}

void DurablePageWork::consent_question_step(const open_objective::SharedPageTaskState& steward,
                                            seams::PagePersonChannel& person, std::uint32_t ticket,
                                            std::uint8_t phase) {
  if (phase == kConsentPosted) {
    const std::uint8_t answered = person.person_answer(ticket);
    if (answered == seams::person_answer::kNotAnswered) return;
    if (answered == seams::person_answer::kDeclined) {
      person.set_question_state(ticket, seams::kQuestionDeclined);
      const auto step = steward.refuse_consent_request();
      steward.set_consent_phase(ticket, open_objective::kConsentAnswerOutstanding);
      if (!step) {
        stop_ = true;
        return;
      }
      deliver_notice(consent_refused_notice(*step));
      return;
    }
    const auto step = steward.answer_consent_request(true);
    steward.set_consent_phase(ticket, open_objective::kConsentAnswerApplied);
    if (!step) {
      stop_ = true;
      return;
    }
    deliver_notice(consent_given_notice(*step));
    return;
  }
  if (phase != open_objective::kConsentAnswerOutstanding) return;
  // A free slot: the steward's proposed step goes to the person; the page agent waits on nothing else.
  const auto proposed = steward.peek_consent_request();
  if (!proposed) {
    stop_ = true;
    return;
  }
  const std::uint32_t number = person.post_person_question(open_objective::consent_question_record(*proposed));
  steward.set_consent_phase(number, kConsentPosted);
}

void DurablePageWork::reacknowledge_presentation() {
  if (!pending_ || stop_) return;
  const seams::PendingRequest& request = *pending_;
  const bool hand_over_kind = request.kind >= 1 && request.kind <= 5;
  if (hand_over_kind || request.state != state::kPresented || request.flags[0] == 0 || request.flags[1] == 0) return;
  const std::pair identity{request.identity, request.number};
  if (reacknowledged_ == identity) return;
  if (!reack_ || reack_->identity != request.identity || reack_->number != request.number) {
    reack_ = SeenPresentation{.identity = request.identity, .number = request.number, .since = now_};
    return;
  }
  if (now_ - reack_->since < kReacknowledgeAfter) return;
  // Undeliverable, it changes nothing: the presentation is the person's, not the page agent's.
  answer(seams::kAnswerAgain);
  reacknowledged_ = identity;
  reack_.reset();
}

void DurablePageWork::pictures_notice_step(std::uint8_t permission) {
  if (!pending_ || pending_->kind != seams::kRequestQuestion || stop_) return;
  const bool answered = notice_answered_ == pending_->number;
  if (pending_->state == state::kPresented && answered) {
    answer(seams::kAnswerAgain);
  } else if (pending_->state == state::kWaitingForHuman && permission != seams::kPicturesUndecided && !answered) {
    deliver_notice(
        std::string(permission == seams::kPicturesAllowed ? kPicturesAllowedNotice : kPicturesUnavailableNotice));
  }
}

std::unique_ptr<seams::HandBackRequest> DurablePageWork::take_hand_back_request() {
  if (!terminal_tick_) return nullptr;
  return record_->take_hand_back_request();
}

void DurablePageWork::hold_window() {
  if (!hold_since_) hold_since_ = now_;
  if (!needs_guidance_) {
    needs_guidance_ = hold_ && hold_->kind == PageHoldKind::Challenge && port_ && !port_->person_can_complete_check();
  }
  const bool pictures_origin =
      task_.pictures && task_.pictures->pictures_permission_state() != seams::kPicturesNoOrigin;
  const HoldWindowChoice choice = choose_hold_window(HoldWindowSituation{
      .pictures_origin = pictures_origin,
      .hold = hold_ ? std::optional(hold_->kind) : std::nullopt,
      .site_work = open_objective::is_site_work(task_.compiled.spec),
      .page_address = task_.page_address.has_value(),
      .needs_guidance = *needs_guidance_,
  });
  hold_guidance_ = choice.guidance;
  if (choice.hold_mode && !hold_mode_sent_ && task_.person) {
    task_.person->set_person_hold_mode(*choice.hold_mode);
    hold_mode_sent_ = true;
  }
  // The person may have asked the desktop for more time on this page; the port keeps that for the hold's start.
  const std::chrono::milliseconds window = port_ ? port_->adjust_hold_window(*hold_since_, choice.window)
                                                 : std::chrono::duration_cast<std::chrono::milliseconds>(choice.window);
  const Instant request_deadline = pending_ && pending_->deadline ? *pending_->deadline : task_.task_deadline;
  const Instant ends = std::min(request_deadline, *hold_since_ + window);
  const std::uint8_t hand_over = pending_ ? pending_->state : state::kNone;
  // A person presenting, shown or continuing the page is never timed out.
  const bool person_away =
      hand_over == state::kWaitingForHuman || hand_over == state::kReleased || hand_over == state::kNone;
  if (now_ >= ends && person_away) {
    short_hold_ = window < kLongHoldWindow;
    stop_ = true;
    return;
  }
  hold_window_open_ = true;
  set_activity(WorkActivityV1::WaitingForHuman);
}

}  // namespace nomvel::work_composition::durable_runtime
