#pragma once
// The operations every step of a part's hands passes through: its beginning written and counted, the wait for open
// steps when the store has no room, and the words its end is stored with. Every refusal is a value (a store failure
// code or a wait answer), never an exception: the hands decide what follows.
//
// The timer type is a parameter so that tests can run the waits on the manual clock.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/app/work_lead/hands_run.hpp"
#include "nomvel/app/work_lead/page_outcome_texts.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/seams/hand_steps.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::chrono::milliseconds kOpenStepsShortWait{50};
inline constexpr std::chrono::milliseconds kOpenStepsFullWait{100};
inline constexpr std::string_view kSearchNotRunText = "The search could not be run";
inline constexpr std::string_view kAnswerLostText = "The answer was lost on the way; it may have been charged";

// The step's name in the run's log lines and events: its stored tag, but "person" for a step the person steered.
std::string_view step_event_name(const cw::runtime::WorkStepKindV1& kind);

// The text a step is stored with when the run stopped it: the lost answer while the run has no stop cause.
std::string_view step_stop_text(std::uint8_t cause);

// The text of a page task that gave nothing (no records, no message). While the run has no stop cause the outcome's
// kind tells a lost answer (4) and an interrupted task (3) from an empty page.
std::string_view empty_page_text(std::uint8_t cause, std::uint8_t outcome_kind);

// The model's note for a search that failed with the provider's detail text.
std::string search_failed_note(std::string_view detail);
inline constexpr std::string_view kCommitGuardNote =
    "A browse stopped before a step that would commit something for the person (send, post, publish, pay, book, "
    "delete, share, save or submit). This version cannot ask them to confirm it: tell them in say what is ready and "
    "what is left for them to do.";

// The text of a browser page task's refusal; reason 7 (a stopped task) is a stop, not a refusal.
std::string_view page_refusal_text(std::uint8_t reason);

// "work: phase=search refused=not_run cause={name}".
std::string search_not_run_line(cw::WorkRefusal cause);

// Logs the admission line of a local step whose arguments hold a private key.
void log_secret_step_admission(std::string_view kind);
// Logs the begin line of a step the store did not take.
void log_refused_step_begin(std::string_view kind, cw::WorkRefusal refusal);

// Writes the step's beginning. A local step whose arguments hold a private-key block is refused with Invalid and
// nothing is stored; a step the store does not take is told to the observer as `CommitRefused` under its kind name
// and answered with the store's failure code. `steps_taken` grows by one (saturating) only once the step is stored.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<cw::ids::WorkStepId, std::uint8_t>> admit_and_begin_step(
    std::shared_ptr<WorkRunHandle> run, WorkRunStep step, std::uint32_t& steps_taken) {
  const std::string_view kind = step_event_name(step.kind);
  if (!arguments_free_of_private_key(step.kind)) {
    log_secret_step_admission(kind);
    co_return std::unexpected(refusal_code(cw::WorkRefusal::Invalid));
  }
  const cw::ids::WorkStepId id = step.id;
  StepRequest request{run->execution, run->attempt, std::move(step), {}, std::nullopt};
  auto answer = co_await submit_run_step<Timer>(*run->store, std::move(request));
  if (!answer) {
    emit_run_event(*run, run_event::CommitRefused{kind, refusal_code(answer.error())});
    log_refused_step_begin(kind, answer.error());
    co_return std::unexpected(refusal_code(answer.error()));
  }
  if (steps_taken < std::numeric_limits<std::uint32_t>::max()) ++steps_taken;
  co_return id;
}

// Waits until the Work changes or the span passes; the program's is `wait_work_change` on the run's Work.
using WorkChangeWait = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

// The steps of the run still open that hold a worker: not settled, and neither a question nor a confirmation.
std::size_t open_worker_steps(const std::vector<seams::RunStepView>& steps);

// After the store refused a beginning for lack of room. With room among the run's workers, one short wait and
// "retry", or Capacity once the caller's counter (saturating) is above 1; with every worker busy, the counter starts
// again and the run is admitted again after a longer wait. A stopped run answers "do not retry"; an unreadable run
// its failure code, and a run without a store to read NotFound.
asio::awaitable<seams::OpenStepsWait> wait_open_steps(std::shared_ptr<WorkRunHandle> run, std::uint8_t& retries,
                                                      WorkChangeWait wait);

// Adds one step's usage to the hands': tokens and cost saturating, at least one operation (saturating), and the
// charged flag kept once set.
void add_step_usage(HandUsage& hands, const HandUsage& step);
// A search's usage with that of the page task that ran before it: tokens and cost added (saturating), the charged
// flags combined; the search's operations stand.
HandUsage with_page_task_usage(HandUsage search, const HandUsage& page);

// A settle's answer: `going_on` (5 done, 4 after a stop) once stored, else the store's failure code with the stop flag.
seams::HandStepAnswer settled_step_answer(std::uint8_t settle, std::uint8_t going_on);

// A page task the browser refused for any reason but a stop: the failure is told to the observer, the model is given
// the page-result note (code 0 for a request the task could not take, else 7), and the step fails with the reason's
// text.
template <class Timer = asio::steady_timer>
asio::awaitable<seams::HandStepAnswer> settle_page_refusal(std::shared_ptr<WorkRunHandle> run, PartHands& hands,
                                                           WorkRunStep step, std::uint8_t reason) {
  emit_run_event(*run, run_event::FetchFailed{"read", reason});
  const std::string_view text = page_refusal_text(reason);
  push_hand_note(hands, page_outcome_guidance(text, reason <= 1 ? 0 : 7));
  step.status = cw::runtime::WorkStepStatus::Failed;
  step.settle_text = std::string(text);
  co_return settled_step_answer(co_await store_step_settle<Timer>(std::move(step), run), 5);
}

// A step whose task was stopped. While the run has no stop cause it is checked once more, so that a run that has
// meanwhile stopped says why; a live run's step lost its answer on the way.
template <class Timer = asio::steady_timer>
asio::awaitable<seams::HandStepAnswer> settle_stopped_step(std::shared_ptr<WorkRunHandle> run, WorkRunStep step) {
  if (run_stop_cause(*run) == kRunGoesOn) static_cast<void>(co_await check_run_may_continue(run));
  step.status = cw::runtime::WorkStepStatus::Cancelled;
  step.settle_text = std::string(step_stop_text(run_stop_cause(*run)));
  co_return settled_step_answer(co_await store_step_settle<Timer>(std::move(step), run), 4);
}

}  // namespace nomvel::app::work_lead
