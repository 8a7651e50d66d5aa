#pragma once
// The durable page runtime: one page task of a Work run from its compiled task to its outcome. It settles the page
// agent's decision backend, launches the page run, watches the shared page-run record tick by tick (events into
// counters and the run's activity, the readiness window, a confirmation once a second that the Work run is still
// current, the phase and terminal state), closes the run, waits a bounded time for it to settle and composes the
// outcome. Everything it learns about the page comes from the record's snapshot; it never touches the page.
//
// The rules live in `DurablePageWork`, which never waits; the coroutine below only strings its steps together
// around the waits (the decision choice, the run confirmation, the tick sleep, the page-read store), so cancelling
// the caller at any of them drops the work with everything it holds, closing the page run once. The timer type is
// a parameter so that every wait runs on the test's manual clock. On the multi-thread runtime it is spawned on a
// strand: a change of the run's state, reported from any thread, is posted to the coroutine's own executor.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/ipc/work_activity.hpp"
#include "nomvel/work_composition/durable_runtime/decision_backend.hpp"
#include "nomvel/work_composition/durable_runtime/page_accounting.hpp"
#include "nomvel/work_composition/durable_runtime/page_outcome.hpp"
#include "nomvel/work_composition/durable_runtime/page_outcome_check.hpp"
#include "nomvel/work_composition/durable_runtime/record_media.hpp"
#include "nomvel/work_composition/open_objective/page_task_state.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_work_compile.hpp"
#include "nomvel/work_composition/seams/durable_page.hpp"

namespace nomvel::work_composition::durable_runtime {

using core::work::WorkRefusal;
using ipc::work::WorkActivityV1;

inline constexpr std::chrono::seconds kReadyWindow{30};
inline constexpr std::chrono::seconds kSecondAttemptReadyWindow{60};
inline constexpr std::chrono::seconds kReadyMargin{15};
// A page still attaching is never waited for longer than this after the runtime started.
inline constexpr std::chrono::seconds kAttachingLimit{120};
inline constexpr std::chrono::seconds kRunCheckInterval{1};
inline constexpr std::chrono::seconds kCloseWindow{30};
inline constexpr std::chrono::milliseconds kTickSleep{250};
inline constexpr std::chrono::milliseconds kBusyTickSleep{50};
inline constexpr unsigned kMaxReviewAnswers = 8;
inline constexpr std::chrono::milliseconds kHandBackPoll{25};
// A presentation still shown this long after it was first seen is acknowledged once more.
inline constexpr std::chrono::milliseconds kReacknowledgeAfter{1500};
// The person-hold windows; a window below the longest is a short hold.
inline constexpr std::chrono::seconds kLongHoldWindow{540};
inline constexpr std::chrono::seconds kCheckHoldWindow{90};
inline constexpr std::chrono::seconds kPageReadCheckWindow{30};
// A resumed site task gets at most this much page time in all, the time the person held the page not counted.
inline constexpr std::chrono::seconds kSiteWorkPageTime{480};
// The desktop's page hand-over is asked again no sooner than this.
inline constexpr std::chrono::seconds kHandOverInterval{2};

inline constexpr std::string_view kPicturesAllowedNotice =
    "The person allowed page pictures for this origin. Continue the existing task; a fresh native privacy check is "
    "still required.";
inline constexpr std::string_view kPicturesUnavailableNotice =
    "Page pictures are unavailable. Continue using text only; if the necessary fact is visual, report that it could "
    "not be verified.";

// "The person confirmed: …" and "The person declined: …", from the steward's step: its act, its question and the
// effect the act must declare.
std::string consent_given_notice(const open_objective::ConsentQuestion& step);
std::string consent_refused_notice(const open_objective::ConsentQuestion& step);

// The window a person hold gets, the hold mode the person channel is sent for it, and whether the person gets
// guidance instead.
struct HoldWindowChoice {
  std::chrono::seconds window{0};
  std::optional<std::uint8_t> hold_mode;
  bool guidance = false;
  friend bool operator==(const HoldWindowChoice&, const HoldWindowChoice&) = default;
};
struct HoldWindowSituation {
  bool pictures_origin = false;
  std::optional<PageHoldKind> hold;
  bool site_work = false;
  bool page_address = false;
  // The person cannot do the human check on this page.
  bool needs_guidance = false;
};
HoldWindowChoice choose_hold_window(const HoldWindowSituation& situation);

// The deadline a resume gives the page agent: the request's, no later than the run's, and for site work no later than
// what is left of its page time, never before now.
Instant resume_deadline(Instant request_deadline, Instant run_deadline, bool site_work, Instant now, Instant started,
                        std::chrono::nanoseconds hold_total);
// What a resume's page agent has spent in all: the earlier spending and the request's, or `Capacity` past 32 bits or
// for a conservative request over exact spending.
struct ResumeSpending {
  WorkUsage usage;
  std::uint32_t steps_used = 0;
  std::uint32_t second_count = 0;
  friend bool operator==(const ResumeSpending&, const ResumeSpending&) = default;
};
std::expected<ResumeSpending, WorkRefusal> add_resume_spending(const ResumeSpending& spent,
                                                               const seams::ResumeRequest& request);
// The run's resume mode once a recorded resume's mode is folded in: unset takes it, an equal one stays, a different
// one becomes 2.
std::uint8_t fold_resume_mode(std::uint8_t current, std::uint8_t recorded);
// The production mode a resume's identity is recorded with.
std::uint8_t resume_production_mode(std::uint8_t requested);

// What the runtime owns for its whole life.
struct DurablePageTask {
  open_objective::CompiledPageTask compiled;
  std::shared_ptr<seams::DurableWorkRun> run;
  std::shared_ptr<seams::PageTaskController> controller;
  Instant task_deadline{};
  // The retry of a page that did not become ready.
  bool second_attempt = false;
  PageDecisionMode requested_decisions = PageDecisionMode::None;
  // Absent for a task without a fixed page.
  std::optional<std::string> page_address;
  std::optional<seams::PageLease> page_lease;
  // Takes the "decisions:" and "launch:" labels.
  open_objective::RefusalReporter progress_note;
  // With a page address: the task has a site steward.
  std::optional<open_objective::SharedPageTaskState> steward_state;
  bool engine_steward = false;
  std::optional<PageCollectionRequest> collection;
  // The step's source entries, which the records cite.
  std::vector<std::string> step_sources;
  std::shared_ptr<seams::PageRedirectWatch> redirect_watch;
  // Present when the page may be held by a person until then.
  std::optional<Instant> person_hold_deadline;
  // The task's Work-memory flag, which the record media report.
  bool work_memory = false;
  // The person channel and the pictures permission of the page's origin; either may be absent.
  std::shared_ptr<seams::PagePersonChannel> person;
  std::shared_ptr<seams::PicturesPermission> pictures;
  // The three values of the task's public-asset shape beside its spec (`describe_task_shape`'s a, b and c): the
  // session's public isolation, its public-asset policy and its identified account.
  std::array<std::uint8_t, 3> asset_shape{};
};

// What the runtime asks of its neighbours; `keys.clock` is the clock it runs by.
struct DurablePageServices {
  seams::PageRunLauncher* launcher = nullptr;
  seams::PageSessions* sessions = nullptr;
  seams::WorkLogObserver* log = nullptr;
  // Optional, as the log is to the record media.
  seams::RecordMediaObserver* media_observer = nullptr;
  seams::Engine* engine = nullptr;
  const seams::Connections* connections = nullptr;
  DecisionKeySources keys;
  seams::PageFailureText failure_text;
  // Needed only when the page agent asks to resume.
  seams::PageResumeServices* resume = nullptr;
  // The desktop's page hand-over, installed when a Work session starts; without it the steward's page is not handed
  // to the person.
  seams::PageHandOverService* hand_over = nullptr;
  // The answer byte a page-run review request is acknowledged with.
  std::uint8_t review_answer = 0;
};

using DurablePageResult = std::expected<PageRunOutcome, WorkRefusal>;

// The runtime's own state and rules, one step at a time; dropping it closes the page run it launched.
class DurablePageWork {
 public:
  DurablePageWork(DurablePageTask task, DurablePageServices services);
  DurablePageWork(const DurablePageWork&) = delete;
  DurablePageWork& operator=(const DurablePageWork&) = delete;
  ~DurablePageWork();

  // Setup up to the decision choice; a refusal ends the runtime.
  std::optional<WorkRefusal> prepare();
  DecisionChoiceStep decision_choice();
  // The rest of the setup, after the choice: its failure, the launch, the page session.
  std::optional<WorkRefusal> launch(const core::work::WorkCheck& choice);

  // One tick up to the run confirmation.
  void begin_tick();
  // Whether the tick confirms the run now; the next confirmation is then due a second later.
  bool run_confirmation_due();
  void run_confirmed(bool current);
  // The tick from the run clock to the terminal step's media admission; an ending when the runtime ends on it.
  std::optional<DurablePageResult> finish_tick();
  // Record media admitted on a terminal tick and not settled yet: `settle_media` tries again, suspending the runtime
  // for each store request.
  bool media_settling() const { return terminal_tick_ && media_.settling(); }
  // A terminal tick's hand-back request, which the runtime waits on while the person still holds the page.
  std::unique_ptr<seams::HandBackRequest> take_hand_back_request();
  // Counts the run's state changes, which end a hand-back wait early.
  std::uint64_t run_changes() const { return run_changes_; }
  asio::awaitable<void> settle_media();
  // A resume the page agent asks for, its stages up to the account fields' resolution; the session whose fields are to
  // be resolved when it has one. False when no resume is due or a stage failed (which stops the run).
  struct ResumeAccess {
    std::optional<core::Ulid> session;
  };
  std::optional<ResumeAccess> begin_resume();
  // The resolved fields, then the deadline and the compile; the decision choice for the compiled task, or none when
  // a stage failed.
  std::optional<DecisionChoiceStep> resume_compile(std::optional<std::string> account_fields, bool had_session);
  // The stages after the decision choice up to the queue and the success.
  void finish_resume(const core::work::WorkCheck& choice);
  seams::PageResumeServices* resume_services() const { return services_.resume; }
  // The page address to hand to the person through the desktop's page hand-over this tick, then its reply.
  std::optional<std::string> take_hand_over_call();
  void hand_over_answered(const seams::PageHandOverReply& reply);
  seams::PageHandOverService* hand_over_service() const { return services_.hand_over; }
  // The stop rule of the terminal step and the stop.
  void end_tick();
  // The page run is still settling: sleep `tick_sleep()` and tick again.
  bool keep_ticking();
  std::chrono::milliseconds tick_sleep() const;
  // The run's state changed: the next tick confirms the run.
  void run_state_changed() {
    next_run_check_ = started_;
    ++run_changes_;
  }

  // The finish up to the page-read store; the store's lease and text when the page read is to be stored.
  struct PageReadStore {
    seams::PageLease lease;
    std::string source_text;
  };
  std::optional<PageReadStore> begin_finish();
  // The outcome, or the kind of a refused page-read store.
  DurablePageResult compose_outcome(std::optional<std::expected<bool, WorkRefusal>> stored);

  seams::DurableWorkRun& run() { return *task_.run; }
  // The last snapshot's failure as its closing-fault byte.
  std::uint8_t closing_fault() const { return closing_fault_byte(status_.failure); }
  platform::Clock& clock() { return *services_.keys.clock; }

 private:
  void set_activity(WorkActivityV1 activity);
  void drain_events();
  void note_hold(PageHoldKind kind);
  void publish_lease();
  std::chrono::seconds ready_window() const;
  Instant ready_limit() const;
  PageCheckInputs check_inputs() const;
  bool site_steward() const { return task_.steward_state.has_value() && task_.page_address.has_value(); }
  bool ended_by_deadline() const;
  WorkExecutionLimits limits() const;
  PageRunOutcome bare_outcome(std::optional<std::string> text, WorkUsage usage);
  std::optional<DurablePageResult> check_phase();
  void check_terminal();
  void person_hold_step();
  void reacknowledge_presentation();
  void pictures_notice_step(std::uint8_t permission);
  void hand_over_and_consent_step();
  void offer_hand_over(const open_objective::SharedPageTaskState& steward);
  void person_presence_step(const open_objective::SharedPageTaskState& steward, seams::PagePersonChannel& person);
  void consent_question_step(const open_objective::SharedPageTaskState& steward, seams::PagePersonChannel& person,
                             std::uint32_t ticket, std::uint8_t phase);
  void deliver_notice(std::string text);
  void hold_window();
  bool answer(std::uint8_t answer_kind, std::optional<std::string> notice = std::nullopt);
  void admit_media();
  void fail_resume() {
    stop_ = true;
    resuming_.reset();
  }
  void fold_recorded_resume();
  bool media_expected() const { return task_.collection.has_value() && task_.page_lease.has_value(); }
  void stop_tick();
  void close();

  DurablePageTask task_;
  DurablePageServices services_;
  PageDecisionBackend backend_;
  std::optional<seams::ControllerTaskSnapshot> snapshot_;
  std::shared_ptr<seams::PageRunRecord> record_;
  std::unique_ptr<seams::PagePort> port_;
  seams::PageRunStatus status_;
  PageRecordMedia media_;
  std::unique_ptr<seams::RecordMediaServices> media_services_;

  Instant started_{};
  Instant now_{};
  Instant ready_deadline_{};
  Instant next_run_check_{};
  std::optional<Instant> close_deadline_;
  std::optional<Instant> closed_seen_;
  bool stop_ = false;
  bool run_stopped_ = false;
  bool timed_out_ = false;
  bool ready_passed_ = false;
  bool ran_ = false;
  bool acquiring_ = false;
  bool extracting_ = false;
  bool verifying_ = false;
  bool close_expired_ = false;
  bool model_turn_ = false;
  bool terminal_acknowledged_ = false;
  bool outcome_taken_ = false;
  bool closed_ = false;
  bool terminal_tick_ = false;
  std::uint64_t run_changes_ = 0;
  // Unset until a resume folds its mode in.
  std::uint8_t resume_mode_ = kResumeModeUnset;
  // The resume state: the last request handled, the resume in its stages, what was spent before it, and the
  // identity the page side is to take up.
  std::uint32_t resume_seen_ = 0;
  bool resumed_ = false;
  bool terminal_kept_at_resume_ = false;
  std::chrono::nanoseconds hold_total_{0};
  ResumeSpending spent_;
  struct Resuming {
    seams::ResumeRequest request;
    ResumeSpending spending;
    Instant deadline;
    std::optional<std::string> account_fields;
    std::optional<open_objective::CompiledPageTask> compiled;
    PageDecisionBackend backend;
  };
  std::optional<Resuming> resuming_;
  struct RecordedResume {
    std::uint64_t identity = 0;
    std::uint8_t mode = 0;
  };
  std::optional<RecordedResume> recorded_resume_;
  // The person-hold state: the request the page agent waits on as this tick read it, the window, the clock pause.
  bool hold_window_open_ = false;
  std::optional<seams::PendingRequest> pending_;
  std::optional<Instant> hold_since_;
  std::optional<bool> needs_guidance_;
  bool hold_guidance_ = false;
  bool short_hold_ = false;
  bool hold_mode_sent_ = false;
  std::unique_ptr<seams::RunClockPause> pause_;
  struct SeenPresentation {
    std::uint64_t identity = 0;
    std::uint32_t number = 0;
    Instant since{};
  };
  std::optional<SeenPresentation> reack_;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> reacknowledged_;
  // The last notice the page agent was given, and the request number it answered.
  std::optional<std::string> notice_;
  std::optional<std::uint32_t> notice_answered_;
  // The steward's hand-over: the first quiet tick seen, the last ask of the desktop's hand-over and the address this
  // tick asks it with, and the generation of its first presentation.
  bool quiet_tick_seen_ = false;
  std::optional<Instant> hand_over_asked_;
  std::optional<std::string> hand_over_call_;
  std::optional<std::uint64_t> presented_generation_;
  unsigned review_answers_ = 0;
  std::uint8_t terminal_ = seams::page_terminal::kNone;
  std::optional<PagePersonHold> hold_;
  std::optional<seams::PageOutcomeData> outcome_data_;
  std::optional<std::uint64_t> published_lease_;
  std::optional<WorkActivityV1> activity_;
  PageRunCounters counters_;
  PageRunFailures failures_;
  WorkUsage counted_;
};

// The hand-over hold a task with a person-hold deadline gets, registered as the controller task's observer; none
// without a deadline, `Invalid` when it cannot be had.
std::expected<std::shared_ptr<seams::HandoverHold>, WorkRefusal> open_handover_hold(
    const DurablePageTask& task, const DurablePageServices& services);
// What the hold's resolution and a noted redirect change of the outcome, with the final snapshot's closing fault.
PageRunOutcome settle_entry_outcome(PageRunOutcome outcome, const seams::HandoverHold* hold,
                                    seams::PageRedirectWatch* redirect_watch, std::uint8_t closing_fault);

namespace durable_detail {

// Cancels the tick's sleep when the run's state changes, from whatever thread reports it: the report is posted to
// the runtime's executor, where it reaches the sleep only while the runtime still waits.
template <class Timer>
struct SleepWake {
  std::mutex mutex;
  Timer* timer = nullptr;
  DurablePageWork* work = nullptr;
};

// Stops the run-state watch however the runtime ends.
class RunWatch {
 public:
  RunWatch(seams::DurableWorkRun& run, std::function<void()> on_change) : run_(run) {
    run_.watch_run_state(std::move(on_change));
  }
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;
  ~RunWatch() { run_.watch_run_state({}); }

 private:
  seams::DurableWorkRun& run_;
};

// Sleeps until `until`, or until a change of the run's state cancels the timer.
template <class Timer>
asio::awaitable<void> sleep_waking(Timer& timer, SleepWake<Timer>& wake, Instant until) {
  timer.expires_at(decision_detail::timer_instant<Timer>(until));
  {
    const std::lock_guard lock(wake.mutex);
    wake.timer = &timer;
  }
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  const std::lock_guard lock(wake.mutex);
  wake.timer = nullptr;
}

inline bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace durable_detail

// The runtime proper: called only by the entry.
template <class Timer = asio::steady_timer>
asio::awaitable<DurablePageResult> run_durable_page_work(DurablePageWork& work, DurablePageServices services) {
  // A cancelled caller is answered by a value after each wait, never by an exception out of the next one.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (auto refused = work.prepare()) co_return std::unexpected(*refused);
  const core::work::WorkCheck choice =
      co_await choose_page_decision_backend<Timer>(work.decision_choice(), services.keys);
  if (durable_detail::cancelled(co_await asio::this_coro::cancellation_state))
    co_return std::unexpected(WorkRefusal::Shutdown);
  if (auto refused = work.launch(choice)) co_return std::unexpected(*refused);

  const auto executor = co_await asio::this_coro::executor;
  Timer timer(executor);
  auto wake = std::make_shared<durable_detail::SleepWake<Timer>>();
  wake->work = &work;
  const std::weak_ptr<durable_detail::SleepWake<Timer>> weak = wake;
  const durable_detail::RunWatch watch(work.run(), [weak, executor] {
    asio::post(executor, [weak] {
      const auto target = weak.lock();
      if (!target) return;
      const std::lock_guard lock(target->mutex);
      if (target->work != nullptr) target->work->run_state_changed();
      if (target->timer != nullptr) target->timer->cancel();
    });
  });
  struct Unwake {
    durable_detail::SleepWake<Timer>& wake;
    ~Unwake() {
      const std::lock_guard lock(wake.mutex);
      wake.timer = nullptr;
      wake.work = nullptr;
    }
  } unwake{*wake};

  for (;;) {
    work.begin_tick();
    if (work.run_confirmation_due()) {
      const bool current = co_await work.run().confirm_run_current();
      if (durable_detail::cancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(WorkRefusal::Shutdown);
      work.run_confirmed(current);
    }
    if (auto ending = work.finish_tick()) co_return std::move(*ending);
    if (auto address = work.take_hand_over_call()) {
      const seams::PageHandOverReply reply =
          co_await work.hand_over_service()->hand_over_page(work.run().run_ids(), std::move(*address));
      if (durable_detail::cancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(WorkRefusal::Shutdown);
      work.hand_over_answered(reply);
    }
    if (auto hand_back = work.take_hand_back_request()) {
      // The person holds the page: look again every 25 ms, until they give it back or the run changes.
      const std::uint64_t changes = work.run_changes();
      while (hand_back->current_page_available() && hand_back->hand_back_still_held() &&
             work.run().run_state() == seams::kRunRunning && work.run_changes() == changes) {
        co_await durable_detail::sleep_waking(timer, *wake, work.clock().now() + kHandBackPoll);
        if (durable_detail::cancelled(co_await asio::this_coro::cancellation_state))
          co_return std::unexpected(WorkRefusal::Shutdown);
      }
      // Without a current page the request is dropped.
      if (hand_back->current_page_available()) {
        const bool changed = work.run_changes() != changes || work.run().run_state() != seams::kRunRunning;
        hand_back->complete_hand_back(changed ? seams::HandBackWait::RunChanged : seams::HandBackWait::Returned);
      }
    }
    if (auto access = work.begin_resume()) {
      std::optional<std::string> fields;
      if (access->session) {
        fields = co_await work.resume_services()->resolve_account_fields(*access->session);
        if (durable_detail::cancelled(co_await asio::this_coro::cancellation_state))
          co_return std::unexpected(WorkRefusal::Shutdown);
      }
      if (auto step = work.resume_compile(std::move(fields), access->session.has_value())) {
        const core::work::WorkCheck choice = co_await choose_page_decision_backend<Timer>(*step, services.keys);
        if (durable_detail::cancelled(co_await asio::this_coro::cancellation_state))
          co_return std::unexpected(WorkRefusal::Shutdown);
        work.finish_resume(choice);
      }
    }
    if (work.media_settling()) {
      co_await work.settle_media();
      if (durable_detail::cancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(WorkRefusal::Shutdown);
    }
    work.end_tick();
    if (!work.keep_ticking()) break;
    co_await durable_detail::sleep_waking(timer, *wake, work.clock().now() + work.tick_sleep());
    if (durable_detail::cancelled(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(WorkRefusal::Shutdown);
  }

  std::optional<std::expected<bool, WorkRefusal>> stored;
  if (auto store = work.begin_finish()) {
    stored = co_await work.run().store_page_read(store->lease, std::move(store->source_text));
    if (durable_detail::cancelled(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(WorkRefusal::Shutdown);
  }
  co_return work.compose_outcome(std::move(stored));
}

// Runs one page task to its outcome, or a failure kind. Cancelling the caller drops the runtime with all it holds.
template <class Timer = asio::steady_timer>
asio::awaitable<DurablePageResult> run_durable_page_task(DurablePageTask task, DurablePageServices services) {
  auto hold = open_handover_hold(task, services);
  if (!hold) co_return std::unexpected(hold.error());
  const std::shared_ptr<seams::PageRedirectWatch> redirect_watch = task.redirect_watch;
  std::uint8_t closing_fault = kNoFault;
  DurablePageResult result;
  {
    DurablePageWork work(std::move(task), services);
    result = co_await run_durable_page_work<Timer>(work, services);
    closing_fault = work.closing_fault();
  }
  if (!result) co_return result;
  co_return settle_entry_outcome(std::move(*result), hold->get(), redirect_watch.get(), closing_fault);
}

}  // namespace nomvel::work_composition::durable_runtime
