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
#include "nomvel/app/work_search/web_search_step.hpp"
#include "nomvel/base/log_line.hpp"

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

// A browser page task's refusal; reason 7 is a stopped task.
struct PageTaskRefused {
  std::uint8_t reason = 0;
  // What stopped the page in its own words, when that was the site itself (it asked to sign in, showed a human check,
  // or would not come up): the step fails with this text instead of the reason's, so that the Work keeps the need and
  // closes the site to its later reads, and the model's note is chosen by `outcome_kind` (10 sign-in, 11 check).
  std::optional<std::string> page_text = std::nullopt;
  std::uint8_t outcome_kind = 20;
};

// A page task the browser refused for any reason but a stop: the failure is told to the observer, the model is given
// the page-result note (code 0 for a request the task could not take, else 7; the page's own outcome kind for a
// page that named why it stopped), and the step fails with the page's text or else the reason's.
template <class Timer = asio::steady_timer>
asio::awaitable<seams::HandStepAnswer> settle_page_refusal(std::shared_ptr<WorkRunHandle> run, PartHands& hands,
                                                           WorkRunStep step, PageTaskRefused refused) {
  emit_run_event(*run, run_event::FetchFailed{"read", refused.reason});
  const std::string_view text =
      refused.page_text ? std::string_view(*refused.page_text) : page_refusal_text(refused.reason);
  const std::uint8_t kind = refused.page_text ? refused.outcome_kind : (refused.reason <= 1 ? 0 : 7);
  push_hand_note(hands, page_outcome_guidance(text, kind));
  step.status = cw::runtime::WorkStepStatus::Failed;
  step.settle_text = std::string(text);
  co_return settled_step_answer(co_await store_step_settle<Timer>(std::move(step), run), 5);
}
template <class Timer = asio::steady_timer>
asio::awaitable<seams::HandStepAnswer> settle_page_refusal(std::shared_ptr<WorkRunHandle> run, PartHands& hands,
                                                           WorkRunStep step, std::uint8_t reason) {
  co_return co_await settle_page_refusal<Timer>(std::move(run), hands, std::move(step), PageTaskRefused{reason});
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

// ---- the outcome of a search or page step ----

// A search's failure byte when it has none.
inline constexpr std::uint8_t kNoSearchFailure = 9;

// How a step's search ended: status 1 ran with its record, 4 was stopped, any other failed (3 nothing was sent
// because the run had stopped).
struct SearchStepEnd {
  std::uint8_t status = work_search::kSearchAdmitted;
  std::uint8_t failure = kNoSearchFailure;
  // The provider's or the search's own sentence for a failure.
  std::optional<std::string> detail = std::nullopt;
  // The search's record, cited as the step's evidence; whether the store refused to keep it.
  std::optional<cw::ids::WorkArtifactId> record = std::nullopt;
  bool record_refused = false;
  // The admitted search itself: its record is kept with the step's settle unless it was reused, and its sources are
  // what the model reads.
  std::optional<work_search::web_search::Admitted> admitted = std::nullopt;
};

// What a browser page task brought back for a read or browse.
struct PageStepEnd {
  // The outcome's kind: 2 is a page result the model is told of, 3 an interrupted task, 4 a lost answer.
  std::uint8_t kind = 0;
  // The outcome's code and text for the model's note of a kind-2 result.
  std::optional<std::uint8_t> code;
  std::optional<std::string> text;
  // The records the step keeps, and how many more the page gave than it keeps.
  std::size_t records = 0;
  std::size_t records_left_out = 0;
  // The items of the step's result, and the one item when there is exactly one: they word its records line.
  std::size_t items = 0;
  std::optional<PageReadItem> only_item;
  std::optional<std::string> message;
  std::vector<std::string> collected;
  bool opened = false;
  // The page agent stopped before a step that would commit something for the person.
  bool commit_guard = false;
  // The sources the page's result cites, in its order.
  std::vector<PageSourceRef> sources;
};

// The result a step's outcome is stored from, with what the task used when it says.
struct StepTaskResult {
  std::optional<HandUsage> usage;
  std::variant<PageTaskRefused, SearchStepEnd, PageStepEnd> end;
};

// A page step's stored text: the records line, " · " and the message (either alone when the other is missing),
// then the collected texts, one per line.
std::string page_step_text(const PageStepEnd& page);

// A search step's usage as the hands count it: a search that spent anything, or was cut off while its call was
// under way, may have been charged.
HandUsage search_hand_usage(const StepUsage& usage, bool interrupted);

namespace step_outcome_detail {

// A failed search's text and the events and note that go with it; while the run has no stop cause it is checked
// once more so that a stop that came meanwhile gives its own words.
template <class Timer>
asio::awaitable<std::string> failed_search_text(std::shared_ptr<WorkRunHandle> run, PartHands& hands,
                                                const SearchStepEnd& search) {
  if (search.failure == kNoSearchFailure && search.detail) {
    emit_run_event(*run, run_event::SearchFailed{*search.detail});
  } else {
    emit_run_event(*run, run_event::FetchFailed{"search", search.failure});
  }
  if (search.detail) {
    push_hand_note(hands, search_failed_note(*search.detail));
    co_return *search.detail;
  }
  if (run_stop_cause(*run) == kRunGoesOn) static_cast<void>(co_await check_run_may_continue(run));
  co_return std::string(stop_cause_text(run_stop_cause(*run)));
}

// The sources a stored read step cites, each after one more admission of the run (a stopped run keeps the rest as
// they are): a source the run holds moves to its newest place, one it no longer holds is read back from the Work
// and kept again under a new key. A source the store cannot admit or give is left out.
template <class Timer>
asio::awaitable<void> keep_cited_sources(std::shared_ptr<WorkRunHandle> run,
                                         const std::vector<PageSourceRef>& sources) {
  for (const PageSourceRef& source : sources) {
    if (!co_await check_run_may_continue(run)) co_return;
    const cw::ids::WorkArtifactId read{core::Ulid{source.id[0], source.id[1]}};
    if (refresh_run_source(*run, read, source.index)) continue;
    if (!run->store_road || run->clock == nullptr) continue;
    if (!co_await wait_store_admission<Timer>(*run->store_road, *run->clock)) continue;
    const std::optional<seams::StoredSource> stored = co_await run->store_road->read_stored_source(read, source.index);
    if (stored) static_cast<void>(mint_source_key(*run, read, source.index, stored->address));
  }
}

}  // namespace step_outcome_detail

// The end of a search or page step, as one operation: the task's usage counted to the hands, then by how the task
// ended, a refused page, a stop, a search that ran or failed, or the page's records and texts, each with its events
// and notes for the model, and the step settled; a stored read step then keeps the sources it cites. (false, 5) once
// stored, (false, 4) after a stop, else (true, the store's code).
template <class Timer = asio::steady_timer>
asio::awaitable<seams::HandStepAnswer> finish_step_outcome(std::shared_ptr<WorkRunHandle> run, PartHands& hands,
                                                           WorkRunStep step, StepTaskResult result) {
  namespace rt = cw::runtime;
  if (result.usage) add_step_usage(hands.usage, *result.usage);
  if (const auto* refused = std::get_if<PageTaskRefused>(&result.end)) {
    if (refused->reason == 7) co_return co_await settle_stopped_step<Timer>(std::move(run), std::move(step));
    co_return co_await settle_page_refusal<Timer>(std::move(run), hands, std::move(step), *refused);
  }
  if (const auto* search = std::get_if<SearchStepEnd>(&result.end)) {
    if (search->status == work_search::kSearchInterrupted) {
      co_return co_await settle_stopped_step<Timer>(std::move(run), std::move(step));
    }
    if (search->status == work_search::kSearchAdmitted) {
      if (search->record_refused) emit_run_event(*run, run_event::RecordsLeftOut{"search", 1});
      if (search->record && !search->record_refused) step.evidence = *search->record;
      step.status = rt::WorkStepStatus::Succeeded;
    } else {
      step.settle_text = co_await step_outcome_detail::failed_search_text<Timer>(run, hands, *search);
      step.status = search->status == work_search::kSearchStoppedBeforeSending ? rt::WorkStepStatus::Cancelled
                                                                               : rt::WorkStepStatus::Failed;
    }
    co_return settled_step_answer(co_await store_step_settle<Timer>(std::move(step), run), 5);
  }
  const auto& page = std::get<PageStepEnd>(result.end);
  std::uint8_t going_on = 5;
  if (page.records == 0 && !page.message) {
    if (run_stop_cause(*run) == kRunGoesOn) static_cast<void>(co_await check_run_may_continue(run));
    step.settle_text = std::string(empty_page_text(run_stop_cause(*run), page.kind));
    step.status = rt::WorkStepStatus::Cancelled;
    if (page.kind == 4) going_on = 4;
  } else {
    step.settle_text = page_step_text(page);
    step.status = rt::WorkStepStatus::Succeeded;
  }
  if (page.commit_guard) {
    emit_run_event(*run, run_event::CommitGuardStopped{});
    push_hand_note(hands, kCommitGuardNote);
  }
  if (page.records_left_out > 0) emit_run_event(*run, run_event::RecordsLeftOut{"read", page.records_left_out});
  if (page.opened && std::ranges::find(hands.read_steps, step.id) == hands.read_steps.end()) {
    hands.read_steps.push_back(step.id);
  }
  if (page.kind == 2) {
    push_hand_note(hands, page_outcome_guidance(page.text.value_or("the page gave nothing"), page.code.value_or(20)));
  }
  const std::uint8_t settled = co_await store_step_settle<Timer>(std::move(step), run);
  if (settled == kStepSettled) {
    hands.records_kept += page.records;
    co_await step_outcome_detail::keep_cited_sources<Timer>(run, page.sources);
  }
  co_return settled_step_answer(settled, going_on);
}

// Runs the begun search as the run's web search step, after its browser page task when it had one: a search the
// store could not confirm is logged and fails with "The search could not be run"; otherwise its end, with the page
// task's tokens and cost added to the search's and the charged flags combined.
template <class Timer = asio::steady_timer>
asio::awaitable<StepTaskResult> run_search_step_task(std::shared_ptr<WorkRunHandle> run,
                                                     work_search::WebSearchStep step,
                                                     std::optional<HandUsage> page_task) {
  namespace ws = work_search::web_search;
  const work_search::WebSearchOutcome outcome = co_await work_search::run_web_search_step<Timer>(run, std::move(step));
  StepTaskResult result;
  if (const auto* not_run = std::get_if<ws::NotRun>(&outcome)) {
    base::write_work_diagnostic(search_not_run_line(not_run->failure));
    result.end =
        SearchStepEnd{work_search::kSearchRefused, kNoSearchFailure, std::string(kSearchNotRunText), {}, false};
    co_return result;
  }
  if (const auto* ended = std::get_if<ws::Ended>(&outcome)) {
    std::optional<std::string> detail;
    if (!ended->refusal.empty()) detail = std::string(ended->refusal);
    result.usage = search_hand_usage(ended->usage, ended->kind == work_search::kSearchInterrupted);
    result.end = SearchStepEnd{ended->kind, kNoSearchFailure, std::move(detail), {}, false};
  } else {
    const auto& admitted = std::get<ws::Admitted>(outcome);
    result.usage = search_hand_usage(admitted.usage, false);
    result.end =
        SearchStepEnd{work_search::kSearchAdmitted, kNoSearchFailure, std::nullopt, admitted.id, false, admitted};
  }
  if (page_task) result.usage = with_page_task_usage(*result.usage, *page_task);
  co_return result;
}

}  // namespace nomvel::app::work_lead
