/*
 * Drives one page run from preparation to its outcome as a state machine that is stepped in ticks.
 * prepare and launch set up the record; each tick then takes in events, tests deadlines and the
 * record's phase, handles record media and decides whether to stop. Steps that want the run to end
 * set stop_, and stop_tick turns that into a closing window and a signal to the browser shell. A
 * tick may also answer an outcome at once; otherwise begin_finish and compose_outcome build it
 * from the last status. Deadlines are compared with now_, which is read once per tick, so the
 * tests within a tick agree.
 */
#include "nomvel/work_composition/durable_runtime/durable_page_work.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace nomvel::work_composition::durable_runtime {

namespace {

namespace event = seams::page_event;
namespace terminal = seams::page_terminal;
using seams::PageRunPhase;

// The highest terminal code taken as it stands; a larger one, such as 13, is read as
// kFailedClosed.
constexpr std::uint8_t kMaxTerminal = 12;

// Reasons without a case of their own, such as 3, 4 and 5 or anything above 7, ask for a plain
// review.
PageHoldKind hold_for_reason(std::uint8_t reason) {
  switch (reason) {
    case 0:
    case 7:
      return PageHoldKind::SignIn;
    case 1:
      return PageHoldKind::Permission;
    case 2:
      return PageHoldKind::UnsupportedInteraction;
    case 6:
      return PageHoldKind::Challenge;
    default:
      return PageHoldKind::Review;
  }
}

void note(const open_objective::RefusalReporter& progress_note, std::string_view label) {
  if (progress_note) progress_note(label);
}

}  // namespace

// The public-asset shape is taken from the task as it came in, before anything ran; its event waits for the admission.
DurablePageWork::DurablePageWork(DurablePageTask task, DurablePageServices services)
    : task_(std::move(task)),
      services_(std::move(services)),
      media_(public_asset_authority(open_objective::describe_task_shape(&task_.compiled.spec, task_.asset_shape[0],
                                                                        task_.asset_shape[1], task_.asset_shape[2])),
             RecordMediaObservers{.media = services_.media_observer, .log = services_.log}) {}

DurablePageWork::~DurablePageWork() { close(); }

std::chrono::seconds DurablePageWork::ready_window() const {
  return (task_.second_attempt ? kSecondAttemptReadyWindow : kReadyWindow) + kReadyMargin;
}

// Counted from now_, not from the start, so a later call gives a later limit, but never one past
// the task's deadline. Callers that extend ready_deadline_ take the maximum, so it does not move
// backwards.
Instant DurablePageWork::ready_limit() const { return std::min(task_.task_deadline, now_ + ready_window()); }

std::optional<WorkRefusal> DurablePageWork::prepare() {
  started_ = now_ = clock().now();
  next_run_check_ = started_;
  const open_objective::PageTaskSpec& spec = task_.compiled.spec;
  const bool flags_clear = !spec.app_list_read && !spec.may_ask && spec.flags[0] == 0 && spec.flags[1] == 0;
  if (spec.target.kind == open_objective::PageTaskTargetKind::Site && !task_.page_address && !spec.account_session &&
      flags_clear && task_.controller) {
    // Done before the snapshot is taken, because admit_media later uses the hold found in that
    // snapshot.
    task_.controller->prepare_controller_hold();
  }
  if (task_.controller) snapshot_ = task_.controller->controller_task_snapshot();
  // A task without a controller has no snapshot either and is refused here, before anything is
  // launched.
  if (!snapshot_) return WorkRefusal::Invalid;
  ready_deadline_ = ready_limit();
  return std::nullopt;
}

DecisionChoiceStep DurablePageWork::decision_choice() {
  // The step gets a pointer to backend_, so this object must stay in place until the choice has
  // ended; launch then reads the chosen backend from the same field.
  return DecisionChoiceStep{.deadline = task_.task_deadline,
                            .setting = &backend_,
                            .no_usage_charge = task_.run->no_usage_charge(),
                            .requested = task_.requested_decisions};
}

// Works in a fixed order: the record first, then the session port attached to it, the page lease
// and the media services. A refusal after record_ is set leaves the run open; close() then marks
// it closed and wakes its shell.
std::optional<WorkRefusal> DurablePageWork::launch(const core::work::WorkCheck& choice) {
  if (!choice) {
    note(task_.progress_note, fmt::format("decisions:{}", core::work::to_string(choice.refusal())));
    return choice.refusal();
  }
  now_ = clock().now();
  // The time the choice took is given back to the readiness window.
  ready_deadline_ = std::max(ready_deadline_, ready_limit());
  const std::optional<std::string_view> address =
      task_.page_address ? std::optional<std::string_view>(*task_.page_address) : std::nullopt;
  auto launched = services_.launcher->launch_page_run(task_.compiled, backend_, address);
  if (!launched) {
    note(task_.progress_note, fmt::format("launch:{}", launched.error()));
    return WorkRefusal::Unavailable;
  }
  // A launch can succeed and still bring no record; that is reported under its own label but
  // refused as Unavailable too.
  if (!*launched) {
    note(task_.progress_note, "launch:not_attached");
    return WorkRefusal::Unavailable;
  }
  record_ = std::move(*launched);
  auto port = services_.sessions->attach_page_session(*record_, task_.page_lease);
  if (!port) return port.error();
  port_ = std::move(*port);
  if (task_.page_lease) {
    task_.run->publish_page_lease(*task_.page_lease);
    // Remembering the generation keeps publish_lease from publishing the same lease again on the
    // first tick.
    published_lease_ = task_.page_lease->generation;
  }
  media_services_ = services_.sessions->record_media_services(task_.page_lease, *task_.run);
  if (!media_services_) return WorkRefusal::Invalid;
  return std::nullopt;
}

void DurablePageWork::set_activity(WorkActivityV1 activity) {
  if (activity_ == activity) return;
  activity_ = activity;
  task_.run->set_run_status(activity);
}

// The first hold is kept: if a sign-in hold is followed by a review hold, the outcome still
// reports the sign-in. The activity changes to waiting either way.
void DurablePageWork::note_hold(PageHoldKind kind) {
  if (!hold_) hold_ = PagePersonHold{.address = task_.page_address, .kind = kind};
  set_activity(WorkActivityV1::WaitingForHuman);
}

void DurablePageWork::drain_events() {
  while (auto popped = record_->pop_event()) {
    const seams::PageRunEvent& e = *popped;
    // Counted before the switch, so kinds that change no activity still reach the counters and the
    // open-turn mark that usage is worked out from.
    count_page_event(e, counters_, failures_, counted_, model_turn_);
    switch (e.kind) {
      case event::kPageObserved:
        set_activity(verifying_ ? WorkActivityV1::Verifying : WorkActivityV1::Reading);
        break;
      case event::kModelTurnStarted:
        set_activity(extracting_ ? WorkActivityV1::ProducingArtifact : WorkActivityV1::Planning);
        break;
      case event::kToolStep:
        if (e.tool == seams::kToolExtraction) {
          // Not cleared again in this loop: after the first extraction step, later model turns
          // show as ProducingArtifact instead of Planning.
          extracting_ = true;
          set_activity(WorkActivityV1::ProducingArtifact);
        } else {
          set_activity(WorkActivityV1::Reading);
        }
        break;
      case event::kAction:
        set_activity(WorkActivityV1::Interacting);
        break;
      case event::kVerificationStarted:
        verifying_ = true;
        set_activity(WorkActivityV1::Verifying);
        break;
      case event::kVerificationEnded:
      case event::kVerificationAbandoned:
        verifying_ = false;
        break;
      case event::kHandedToPerson:
        note_hold(e.reason == 0 ? PageHoldKind::HumanTakeover : PageHoldKind::Review);
        break;
      case event::kPersonNeeded:
        note_hold(hold_for_reason(e.reason));
        break;
      case event::kRecovering:
        set_activity(WorkActivityV1::Recovering);
        stop_ = true;
        break;
      default:
        break;
    }
  }
}

// Follows the record's lease when it is renewed. Generations are compared, so an unchanged lease
// is published once; a task that began without a lease publishes none.
void DurablePageWork::publish_lease() {
  if (!task_.page_lease) return;
  auto lease = record_->current_lease();
  if (!lease || published_lease_ == lease->generation) return;
  task_.run->publish_page_lease(*lease);
  published_lease_ = lease->generation;
}

// The clock is read last, so the tick's deadlines are tested against an instant no earlier than
// the events it has just taken in.
void DurablePageWork::begin_tick() {
  publish_lease();
  drain_events();
  now_ = clock().now();
}

// While the run is running, a confirmation falls due at most once per kRunCheckInterval. Any other
// run state makes it due at once, so a stopped run is noticed without waiting out the interval.
// prepare sets the next check to the start, so the first call is due.
bool DurablePageWork::run_confirmation_due() {
  if (stop_) return false;
  if (task_.run->run_state() == seams::kRunRunning && now_ < next_run_check_) return false;
  next_run_check_ = now_ + kRunCheckInterval;
  return true;
}

// Both answers stop the page, but only a run that has left the running state sets run_stopped_,
// which stop_tick shows as Cancelling.
void DurablePageWork::run_confirmed(bool current) {
  if (!current) stop_ = true;
  if (task_.run->run_state() != seams::kRunRunning) {
    run_stopped_ = true;
    stop_ = true;
  }
}

WorkExecutionLimits DurablePageWork::limits() const { return snapshot_ ? snapshot_->limits : WorkExecutionLimits{}; }

// The deadline counts as the cause only if the page reported no terminal and no model turn was
// left open; compose_outcome uses this for both the state and the usage.
bool DurablePageWork::ended_by_deadline() const {
  return closing_fault() == kFailureDeadline && terminal_ == terminal::kNone && !model_turn_;
}

PageCheckInputs DurablePageWork::check_inputs() const {
  return PageCheckInputs{
      .terminal = terminal_,
      .failure = closing_fault(),
      .load_timed_out = status_.load_timed_out,
      .storage_verdict = status_.storage_verdict,
      .storage_unconfirmed = seams::storage_unconfirmed(status_),
      .timed_out = timed_out_,
      .ran = ran_,
      .second_attempt = task_.second_attempt,
      .page_address = task_.page_address ? std::optional<std::string_view>(*task_.page_address) : std::nullopt,
      .hold = hold_,
      .site_steward = site_steward(),
      .short_hold = short_hold_,
      .hold_guidance = hold_guidance_,
  };
}

// Builds the outcome for runs that end without the full finish; it sets neither state nor records.
PageRunOutcome DurablePageWork::bare_outcome(std::optional<std::string> text, WorkUsage usage) {
  PageRunOutcome outcome;
  outcome.summary =
      page_run_summary(counters_, std::chrono::duration_cast<std::chrono::milliseconds>(now_ - started_), model_turn_);
  outcome.text = std::move(text);
  outcome.hold = hold_;
  outcome.usage = usage;
  return outcome;
}

// A returned value ends the run at once; none means the tick goes on to media and end_tick.
std::optional<DurablePageResult> DurablePageWork::finish_tick() {
  // Both marks describe this tick alone and are read in end_tick, so a value left from the
  // previous tick could stop the run wrongly or hold it open.
  terminal_tick_ = false;
  hold_window_open_ = false;
  if (task_.run->run_active_time() <= now_) stop_ = true;

  // Keeps the first instant the record was seen closed, so the window measured from it does not
  // restart with each tick.
  if (!closed_seen_ && record_->closed()) closed_seen_ = now_;
  close_expired_ = close_window_expired(now_, close_deadline_, closed_seen_, terminal_, outcome_data_.has_value());
  // The closing window ran out and the shell neither finished nor aborted. With a page address the
  // result is refused as OutcomeUnknown; without one the person gets a sentence, which differs if
  // the browser was never ready.
  if (!close_expired_ && !record_->aborted() && !record_->finished() && close_deadline_ && now_ >= *close_deadline_) {
    if (task_.page_address) return DurablePageResult(std::unexpected(WorkRefusal::OutcomeUnknown));
    const WorkUsage usage = settle_page_usage(counted_, model_turn_, limits(), task_.run->no_usage_charge());
    return bare_outcome(std::string(timed_out_ ? kBrowserNotReadySentence : kNotClosedSentence), usage);
  }

  person_hold_step();
  return check_phase();
}

std::optional<DurablePageResult> DurablePageWork::check_phase() {
  status_ = record_->status();
  log_browser_failure(failures_, status_, counters_, *services_.engine, *services_.log);
  const PageRunPhase phase = status_.phase;
  // Relies on the order of PageRunPhase: phases from Running on end the readiness wait, but only
  // those before Uncertain prove that the page ran. A page going straight to Uncertain is
  // therefore ready yet has not run.
  if (phase >= PageRunPhase::Running) {
    ready_passed_ = true;
    if (phase < PageRunPhase::Uncertain) ran_ = true;
  }
  if (phase == PageRunPhase::Attaching) {
    // While attaching, the readiness deadline moves along with now_, but no further than
    // kAttachingLimit after the start, so an attachment that hangs still times out.
    ready_deadline_ = std::max(ready_deadline_, std::min(ready_limit(), started_ + kAttachingLimit));
  }
  // Tested after the phase, so a page that reaches Running in the very tick its deadline passes is
  // not timed out.
  if (!ready_passed_ && !stop_ && now_ >= ready_deadline_) {
    timed_out_ = true;
    stop_ = true;
  }
  // Only entering and leaving Acquiring change the activity; a tick that stays in the phase leaves
  // it alone.
  if (phase == PageRunPhase::Acquiring && !acquiring_) {
    acquiring_ = true;
    set_activity(WorkActivityV1::Paused);
  } else if (phase != PageRunPhase::Acquiring && acquiring_) {
    acquiring_ = false;
    set_activity(WorkActivityV1::Reading);
  }
  switch (phase) {
    case PageRunPhase::Uncertain:
      // With a page address the run goes through the ordinary close and compose_outcome; without
      // one the uncertain sentence is the answer right away.
      if (task_.page_address) {
        stop_ = true;
        break;
      }
      return bare_outcome(uncertain_page_sentence(check_inputs(), services_.failure_text),
                          settle_page_usage(counted_, model_turn_, limits(), task_.run->no_usage_charge()));
    case PageRunPhase::Refused: {
      const RefusedPageSentence refused = refused_page_sentence(check_inputs());
      PageRunOutcome outcome = bare_outcome(std::string(refused.text), counted_);
      outcome.summary.kind = refused.kind;
      return outcome;
    }
    case PageRunPhase::NeedsReview:
      // At most kMaxReviewAnswers requests are answered for the whole run; the next one, or one
      // the record does not accept, stops it.
      if (review_answers_ < kMaxReviewAnswers && record_->acknowledge_review_request(services_.review_answer)) {
        ++review_answers_;
      } else {
        stop_ = true;
      }
      break;
    case PageRunPhase::Terminal:
      check_terminal();
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Runs on each tick that finds the phase Terminal, so acknowledging and taking the outcome data
// are guarded to succeed only once. Success does not set stop_ here: end_tick waits until
// page_run_may_stop agrees, which leaves time for the pictures.
void DurablePageWork::check_terminal() {
  terminal_ = status_.terminal > kMaxTerminal ? terminal::kFailedClosed : status_.terminal;
  if (terminal_ == terminal::kSucceeded) {
    if (!terminal_acknowledged_) {
      terminal_acknowledged_ = true;
      record_->acknowledge_terminal_request();
    }
  } else if (terminal_ == terminal::kWaitingForHuman && port_ && !record_->finished() && !stop_) {
    hold_window();
  } else {
    stop_ = true;
  }
  if (!outcome_taken_) {
    outcome_data_ = record_->take_outcome_data();
    outcome_taken_ = outcome_data_.has_value();
  }
  terminal_tick_ = true;
  // Asked after the outcome data is taken, since the admission reads the extraction from it.
  if (media_.admission_due(status_.phase, task_.collection.has_value(), task_.page_lease.has_value(), outcome_taken_)) {
    admit_media();
  }
}

// Needs task_.collection to be set, as its spec is read here without a test.
void DurablePageWork::admit_media() {
  media_.admit(MediaAdmission{.record = *record_,
                              .clock = clock(),
                              .hold = snapshot_ ? snapshot_->hold.get() : nullptr,
                              .resume_mode = resume_mode_,
                              .work_memory = task_.work_memory,
                              .collection = task_.collection->spec,
                              .extraction = outcome_data_ ? &outcome_data_->extraction : nullptr});
}

// The settling refers to record_, media_services_ and the outcome data while it is suspended, so
// close() must not run before it has ended.
asio::awaitable<void> DurablePageWork::settle_media() {
  try {
    co_await media_.settle(MediaSettling{.record = *record_,
                                         .services = *media_services_,
                                         .clock = clock(),
                                         .outcome = outcome_data_ ? outcome_data_->media.get() : nullptr});
  } catch (const asio::system_error& error) {
    // A store request that never fails its caller gives way only to the runtime's own cancellation, which the
    // caller answers by a value right after.
    if (error.code() != asio::error::operation_aborted) throw;
  }
}

void DurablePageWork::end_tick() {
  fold_recorded_resume();
  // While the person holds the page, the window decides when the run stops, not the page agent's production.
  if (terminal_tick_ && !hold_window_open_ &&
      page_run_may_stop(outcome_data_.has_value(), media_expected(), media_.settled(), status_.production)) {
    stop_ = true;
  }
  stop_tick();
}

// Repeated on each tick once stop_ is set: the closing deadline is fixed the first time, while the
// close mark and the wake-up are sent again. A stopped run shows as Cancelling even if the page
// had succeeded.
void DurablePageWork::stop_tick() {
  if (!stop_) return;
  if (!close_deadline_) close_deadline_ = now_ + kCloseWindow;
  if (run_stopped_ || terminal_ == terminal::kCancelled) {
    set_activity(WorkActivityV1::Cancelling);
  } else if (terminal_ == terminal::kSucceeded) {
    set_activity(WorkActivityV1::Finishing);
  } else {
    set_activity(WorkActivityV1::Recovering);
  }
  record_->mark_closed_and_notified();
  record_->wake_shell();
}

bool DurablePageWork::keep_ticking() { return !record_->finished() && !close_expired_ && !record_->aborted(); }

// kTickSleep applies while the page is being acquired, or while a person's hold window is open and
// nothing is stopping. An open window with stop_ set goes back to kBusyTickSleep, but acquiring
// keeps kTickSleep even then.
std::chrono::milliseconds DurablePageWork::tick_sleep() const {
  return !acquiring_ && (!hold_window_open_ || stop_) ? kBusyTickSleep : kTickSleep;
}

// Takes in what arrived after the last tick before anything is judged. The page's source text is
// offered for storing only after a successful read of a site, with no steward, a page lease and a
// text to store.
std::optional<DurablePageWork::PageReadStore> DurablePageWork::begin_finish() {
  drain_events();
  publish_lease();
  now_ = clock().now();
  status_ = record_->status();
  log_browser_failure(failures_, status_, counters_, *services_.engine, *services_.log);
  // A status without a terminal leaves the one already seen in place.
  if (status_.terminal != terminal::kNone) {
    terminal_ = status_.terminal > kMaxTerminal ? terminal::kFailedClosed : status_.terminal;
  }
  const bool stewardless = !site_steward() && !task_.engine_steward;
  const bool site_target = task_.compiled.spec.target.kind == open_objective::PageTaskTargetKind::Site;
  if (terminal_ != terminal::kSucceeded || !stewardless || !site_target || !task_.page_lease || !outcome_data_ ||
      !outcome_data_->source_text) {
    return std::nullopt;
  }
  return PageReadStore{.lease = *task_.page_lease, .source_text = *outcome_data_->source_text};
}

// `stored` has three cases: none when there was nothing to store, a refusal that becomes the
// result, or a success whose bool is not looked at.
DurablePageResult DurablePageWork::compose_outcome(std::optional<std::expected<bool, WorkRefusal>> stored) {
  if (stored && !*stored) return std::unexpected(stored->error());
  std::optional<std::vector<PageWorkRecord>> records;
  if (terminal_ == terminal::kSucceeded && outcome_data_) {
    const PageRecordSources sources{.collection = task_.collection,
                                    .step_sources = task_.step_sources,
                                    .engine_steward = task_.engine_steward,
                                    .profile = core::ids::ProfileId(task_.run->profile_id()),
                                    .record_media = media_.stored()};
    records = collect_page_records(sources, outcome_data_->extraction, *services_.log);
  }
  std::uint8_t state = uncollected_page_state(terminal_, site_steward(), ended_by_deadline());
  // A collected but empty list means kNoFindings, and one record is enough for kComplete; without
  // a list the state worked out from the terminal stands.
  if (records) state = records->empty() ? page_run_state::kNoFindings : page_run_state::kComplete;
  auto text = final_page_sentence(check_inputs(), services_.failure_text, *services_.connections);
  const WorkUsage usage = final_page_usage(FinalUsageInputs{.spent = spent_.usage,
                                                            .reported = status_.usage,
                                                            .terminal_kept_at_resume = terminal_kept_at_resume_,
                                                            .counted = counted_,
                                                            .model_turn = model_turn_,
                                                            .has_site_steward = site_steward(),
                                                            .ended_by_deadline = ended_by_deadline(),
                                                            .no_usage_charge = task_.run->no_usage_charge()},
                                           limits());
  PageRunSummary summary =
      page_run_summary(counters_, std::chrono::duration_cast<std::chrono::milliseconds>(now_ - started_), model_turn_);
  return build_page_outcome(state, std::move(records), usage, hold_, std::move(text), summary, resumed_);
}

// Runs once, however often it is called; the destructor calls it too. The port and the media
// services go before the record they were set up for, and a run that was never launched has no
// record to close.
void DurablePageWork::close() {
  if (closed_) return;
  closed_ = true;
  port_.reset();
  pause_.reset();
  notice_.reset();
  media_services_.reset();
  media_.release();
  if (!record_) return;
  record_->mark_closed_and_notified();
  record_->wake_shell();
  record_.reset();
}

std::expected<std::shared_ptr<seams::HandoverHold>, WorkRefusal> open_handover_hold(
    const DurablePageTask& task, const DurablePageServices& services) {
  // No deadline means no hold is wanted: the null pointer is a success, and callers must tell it
  // from a refusal.
  if (!task.person_hold_deadline) return std::shared_ptr<seams::HandoverHold>();
  const std::optional<std::string_view> address =
      task.page_address ? std::optional<std::string_view>(*task.page_address) : std::nullopt;
  auto hold = services.launcher->create_handover_hold(address, *task.person_hold_deadline);
  if (!hold || !*hold || !task.controller) return std::unexpected(WorkRefusal::Invalid);
  task.controller->register_task_observer(*hold);
  return std::move(*hold);
}

PageRunOutcome settle_entry_outcome(PageRunOutcome outcome, const seams::HandoverHold* hold,
                                    seams::PageRedirectWatch* redirect_watch, std::uint8_t closing_fault) {
  if (hold != nullptr) {
    const std::uint8_t resolution = hold->resolution();
    // The codes shift by one: resolution 1 is stored as 0 and 2 as 1; any other value leaves the
    // field as it was.
    if (resolution == 1) outcome.hold_resolution = 0;
    if (resolution == 2) outcome.hold_resolution = 1;
  }
  outcome.summary.kind =
      derive_outcome_kind(outcome.summary.kind, outcome.state,
                          outcome.hold ? std::optional(outcome.hold->kind) : std::nullopt, closing_fault);
  // Comes after the kind is derived, so a redirect overrides it. A redirect already in the outcome
  // is kept and the watch is not read.
  if (redirect_watch != nullptr && !outcome.redirect) {
    if (auto target = redirect_watch->read_page_redirect()) {
      // The text is formatted before the target is moved into the redirect on the next line.
      outcome.text = fmt::format("{}{}", kRedirectsPrefix, *target);
      outcome.redirect = PageRedirect{.target = std::move(*target)};
      outcome.summary.kind = outcome_kind::kRedirected;
    }
  }
  return outcome;
}

}  // namespace nomvel::work_composition::durable_runtime
