#pragma once
// One web search of a run as a step: one question turned into one admitted search record, or into a refusal with a
// fixed sentence. The same words searched earlier in the run answer from the process's reuse table, words being
// searched are waited for, and a completed search of mostly the same terms is judged before a new provider call.
// Every call that can take time is raced against the run's deadline and its stop watch, so a stopped run never waits
// on a provider; dropping the step at any wait drops the port's call and its own in-flight reuse entry, whose waiters
// then look again.
//
// The timer type is a parameter so that the tests run the waits on the manual clock.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/search_backend.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/seams/step_execution.hpp"
#include "nomvel/app/work_search/search_reuse.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/search.hpp"

namespace nomvel::app::work_search {

inline constexpr std::string_view kOneQuestionPerSearch = "One question per search: search each part on its own";
inline constexpr std::string_view kSearchOverBudget = "The search exceeded the step budget";
inline constexpr std::string_view kSearchNotSent = "The search could not be sent";
inline constexpr std::string_view kSearchNoSources = "The search gave no usable sources";
inline constexpr std::string_view kSearchNotAdmitted = "The search results could not be admitted";
inline constexpr std::string_view kSearchOtherProvider = "The search came from another provider";
inline constexpr std::string_view kSearchUnreconciled = "The search usage did not reconcile";

// How a search step ended without a record: 2 refused with a sentence, 3 nothing sent because the run was stopped or
// out of time, 4 interrupted while a call was under way or by a judgment it could not use.
inline constexpr std::uint8_t kSearchAdmitted = 1;
inline constexpr std::uint8_t kSearchRefused = 2;
inline constexpr std::uint8_t kSearchStoppedBeforeSending = 3;
inline constexpr std::uint8_t kSearchInterrupted = 4;
// The run's status while a search is sent or a reused record admitted.
inline constexpr std::uint8_t kRunStatusSearching = 2;

inline constexpr std::chrono::seconds kSearchStopWatch{5};
inline constexpr std::chrono::milliseconds kRunConfirmFirstPause{25};
inline constexpr std::chrono::milliseconds kRunConfirmLongestPause{400};

namespace web_search {
// The run's store could not confirm the run before anything was sent.
struct NotRun {
  core::work::WorkRefusal failure = core::work::WorkRefusal::Invalid;
  friend bool operator==(const NotRun&, const NotRun&) = default;
};
struct Ended {
  std::uint8_t kind = kSearchRefused;
  // The sentence of a refusal (kind 2).
  std::string_view refusal;
  work_lead::StepUsage usage;
  friend bool operator==(const Ended&, const Ended&) = default;
};
// A reused record keeps the identifier of the admission it came from, so that the run cites the one record it
// already holds rather than a copy.
struct Admitted {
  core::work::search::WorkProviderSearchEvidenceV1 record;
  // One-based positions of the sources that serve the query, when a judgment chose them.
  std::optional<std::vector<std::uint16_t>> selection;
  core::work::ids::WorkArtifactId id;
  core::work::ids::WorkExecutionId execution;
  core::work::ids::WorkAttemptId attempt;
  work_lead::StepUsage usage;
  bool reused = false;
};
}  // namespace web_search
using WebSearchOutcome = std::variant<web_search::NotRun, web_search::Ended, web_search::Admitted>;

// What one search step is given: the request, its share of the budget, the public context that goes with it, the
// fallback a browser search of the step ran first with, the run's (pooled) port, the reuse table and the run's status
// setter (none: the caller shows the status).
struct WebSearchStep {
  core::work::search::WorkPublicSearchScope request;
  core::work::runtime::WorkExecutionLimits limits;
  std::vector<agentic::provider_transport::SearchContextItem> public_context;
  std::optional<core::work::search::WorkSearchFallbackV1> fallback;
  std::shared_ptr<agentic::provider_transport::WorkSearchBackend> port;
  SearchReuseCache* reuse = &process_search_reuse_cache();
  std::function<void(std::uint8_t)> set_status;
};

// ---- pieces ----

// Counters added with saturation; the flag is the OR of the flags.
void add_step_usage(work_lead::StepUsage& to, const work_lead::StepUsage& add);
work_lead::StepUsage step_usage_of(const core::work::runtime::WorkUsage& usage);
// Each counter at most its limit.
work_lead::StepUsage capped_step_usage(work_lead::StepUsage usage,
                                       const core::work::runtime::WorkExecutionLimits& limits);
// The limits minus the usage, when every field of the result is within the execution limits' ranges.
std::optional<core::work::runtime::WorkExecutionLimits> remaining_step_limits(
    const core::work::runtime::WorkExecutionLimits& limits, const work_lead::StepUsage& usage);
// Charges a reused record (its input plus output tokens, one operation, no cost) when the step's usage stays within
// its limits; none when it does not fit.
std::optional<web_search::Admitted> admit_reused_search(work_lead::WorkRunHandle& run,
                                                        core::work::search::WorkProviderSearchEvidenceV1 record,
                                                        core::work::ids::WorkArtifactId record_id,
                                                        work_lead::StepUsage& usage,
                                                        const core::work::runtime::WorkExecutionLimits& limits);
// "work: phase=search reuse={} checks={} waited={} elapsed_ms={}".
void log_search_reuse(std::string_view reuse, std::size_t checks, bool waited, std::chrono::milliseconds elapsed);
// More than one ";"-piece of two or more terms.
bool asks_several_questions(std::string_view query);
// The run's words for the reuse table: its execution, then its key.
SearchRunKey search_run_key(const work_lead::WorkRunHandle& run);
// The run's deadline (none: the run has no control), and whether it has passed on the run's clock.
platform::Clock::time_point search_run_deadline(const work_lead::WorkRunHandle& run);
bool search_deadline_passed(const work_lead::WorkRunHandle& run);

// The refusal sentence of a port's record that fails a check against the limits in force, or none.
std::optional<std::string_view> returned_search_refusal(
    const agentic::provider_transport::SearchPerformed& performed,
    const core::work::runtime::WorkExecutionLimits& limits, const core::work::search::WorkPublicSearchScope& request,
    const std::optional<core::work::search::WorkSearchFallbackV1>& route);
// A judgment's usage that fits the remaining limits and is consistent: tokens or cost with no operation, or the
// charged flag with every counter zero, are not.
bool judgment_usage_fits(const core::work::runtime::WorkUsage& usage,
                         const core::work::runtime::WorkExecutionLimits& remaining);
// A selection the record admits: every position from 1 to the number of sources, none repeated, and an empty
// selection only when it is marked empty.
bool usable_source_selection(const std::vector<std::uint16_t>& positions, std::size_t sources);

// ---- the waits ----

enum class RunRaceEnd : std::uint8_t { DeadlinePassed, Stopped };

template <class Timer>
asio::awaitable<void> wait_search_deadline(std::shared_ptr<work_lead::WorkRunHandle> run) {
  Timer timer(co_await asio::this_coro::executor);
  timer.expires_at(typename Timer::time_point(search_run_deadline(*run).time_since_epoch()));
  co_await timer.async_wait(asio::use_awaitable);
}

// The run stop watch: at each change of the run's Work, and at the latest every 5 seconds, the run's own stop cause,
// then the store's answer; a store that cannot answer re-arms the wait. The subscription is taken once, before the
// first wait, so that a stop written between two looks still wakes the next one.
template <class Timer>
asio::awaitable<void> watch_search_run_stop(std::shared_ptr<work_lead::WorkRunHandle> run) {
  using namespace asio::experimental::awaitable_operators;
  const std::unique_ptr<work_lead::seams::WorkChangeSubscription> changes =
      run->control ? run->control->subscribe_work_changes() : nullptr;
  for (;;) {
    if (work_lead::run_stop_cause(*run) != work_lead::kRunGoesOn) co_return;
    Timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kSearchStopWatch);
    const auto token = asio::experimental::as_tuple(asio::use_awaitable);
    if (changes) {
      static_cast<void>(co_await (changes->next_change() || timer.async_wait(token)));
    } else {
      static_cast<void>(co_await timer.async_wait(token));
    }
    if (work_lead::run_stop_cause(*run) != work_lead::kRunGoesOn) co_return;
    if (!run->control) continue;
    const std::optional<std::uint8_t> cause = co_await run->control->check_run_ownership();
    if (cause && *cause != work_lead::kRunGoesOn) co_return;
  }
}

// The call against the run's deadline and its stop watch: the first to end wins and the others are dropped.
template <class Timer, class T>
asio::awaitable<std::variant<T, RunRaceEnd>> race_run_stop(asio::awaitable<T> call,
                                                           std::shared_ptr<work_lead::WorkRunHandle> run) {
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (wait_search_deadline<Timer>(run) || watch_search_run_stop<Timer>(run) || std::move(call));
  if (ended.index() == 0) co_return RunRaceEnd::DeadlinePassed;
  if (ended.index() == 1) co_return RunRaceEnd::Stopped;
  co_return std::move(std::get<2>(ended));
}

template <class Timer>
asio::awaitable<std::variant<agentic::provider_transport::SearchOutcome, RunRaceEnd>> await_search_call(
    asio::awaitable<agentic::provider_transport::SearchOutcome> call, std::shared_ptr<work_lead::WorkRunHandle> run) {
  co_return co_await race_run_stop<Timer>(std::move(call), std::move(run));
}

// Live, stopped, or the store's refusal. A busy store is asked again after 25 ms, doubling to 400 ms, while the next
// try still falls before the run's deadline.
struct RunConfirmation {
  std::optional<core::work::WorkRefusal> failure;
  bool stopped = false;
};
template <class Timer>
asio::awaitable<RunConfirmation> confirm_run_with_backoff(std::shared_ptr<work_lead::WorkRunHandle> run) {
  if (!run->control) co_return RunConfirmation{std::nullopt, work_lead::run_stop_cause(*run) != work_lead::kRunGoesOn};
  std::chrono::milliseconds pause = kRunConfirmFirstPause;
  for (;;) {
    const auto answer = co_await run->control->confirm_run_ownership();
    if (answer) {
      const bool stopped = *answer != work_lead::kRunGoesOn || work_lead::run_stop_cause(*run) != work_lead::kRunGoesOn;
      co_return RunConfirmation{std::nullopt, stopped};
    }
    const bool again = answer.error() == core::work::WorkRefusal::Capacity && run->clock != nullptr &&
                       run->clock->now() + pause < search_run_deadline(*run);
    if (!again) co_return RunConfirmation{answer.error(), false};
    Timer timer(co_await asio::this_coro::executor);
    timer.expires_after(pause);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    pause = std::min(pause * 2, kRunConfirmLongestPause);
  }
}

// ---- the step ----

// Confirms the run, calls the port, checks what it answered and judges its sources.
template <class Timer>
asio::awaitable<WebSearchOutcome> send_web_search(std::shared_ptr<work_lead::WorkRunHandle> run,
                                                  const WebSearchStep& step,
                                                  core::work::runtime::WorkExecutionLimits limits,
                                                  work_lead::StepUsage usage) {
  namespace pt = agentic::provider_transport;
  const RunConfirmation confirmed = co_await confirm_run_with_backoff<Timer>(run);
  if (confirmed.failure) co_return web_search::NotRun{*confirmed.failure};
  if (confirmed.stopped || search_deadline_passed(*run)) {
    co_return web_search::Ended{kSearchStoppedBeforeSending, {}, usage};
  }
  if (step.set_status) step.set_status(kRunStatusSearching);
  // The fallback's own search sends no context.
  auto raced = co_await await_search_call<Timer>(
      step.port->search_with_context(
          step.request, step.fallback ? std::vector<pt::SearchContextItem>{} : step.public_context, limits),
      run);
  if (std::holds_alternative<RunRaceEnd>(raced)) co_return web_search::Ended{kSearchInterrupted, {}, usage};
  pt::SearchOutcome& outcome = std::get<pt::SearchOutcome>(raced);
  if (const auto* refused = std::get_if<pt::SearchRefused>(&outcome)) {
    base::write_work_diagnostic(
        std::string("work: phase=search refused=not_sent cause=").append(core::work::to_string(refused->code)));
    co_return web_search::Ended{kSearchRefused, kSearchNotSent, {}};
  }
  auto* performed = std::get_if<pt::SearchPerformed>(&outcome);
  if (performed == nullptr) co_return web_search::Ended{kSearchRefused, kSearchNoSources, usage};
  const work_lead::StepUsage spent = step_usage_of(performed->usage);
  if (!performed->record) {
    add_step_usage(usage, capped_step_usage(spent, limits));
    co_return web_search::Ended{kSearchRefused, kSearchNoSources, usage};
  }
  if (auto refusal = returned_search_refusal(*performed, limits, step.request, step.port->fallback())) {
    add_step_usage(usage, capped_step_usage(spent, limits));
    co_return web_search::Ended{kSearchRefused, *refusal, usage};
  }
  add_step_usage(usage, spent);
  core::work::search::WorkProviderSearchEvidenceV1 record = std::move(*performed->record);
  std::optional<std::vector<std::uint16_t>> selection;
  const auto remaining = remaining_step_limits(limits, spent);
  if (remaining && record.citations.size() >= 2 && !search_deadline_passed(*run)) {
    const RunConfirmation again = co_await confirm_run_with_backoff<Timer>(run);
    if (again.failure) co_return web_search::NotRun{*again.failure};
    if (!again.stopped) {
      auto judged = co_await race_run_stop<Timer>(step.port->judge_sources(step.request, record), run);
      if (std::holds_alternative<RunRaceEnd>(judged)) co_return web_search::Ended{kSearchInterrupted, {}, usage};
      auto& ranking = std::get<0>(judged);
      if (ranking) {
        if (!judgment_usage_fits(ranking->usage, *remaining)) {
          co_return web_search::Ended{kSearchInterrupted, {}, usage};
        }
        add_step_usage(usage, step_usage_of(ranking->usage));
        if (usable_source_selection(ranking->preferred, record.citations.size())) {
          selection = std::move(ranking->preferred);
        }
      }
    }
  }
  co_return web_search::Admitted{std::move(record), std::move(selection), core::work::ids::WorkArtifactId::generate(),
                                 run->execution,    run->attempt,         usage};
}

template <class Timer = asio::steady_timer>
asio::awaitable<WebSearchOutcome> run_web_search_step(std::shared_ptr<work_lead::WorkRunHandle> run,
                                                      WebSearchStep step) {
  namespace pt = agentic::provider_transport;
  if (asks_several_questions(step.request.query))
    co_return web_search::Ended{kSearchRefused, kOneQuestionPerSearch, {}};
  const pt::QueryTerms terms = pt::search_query_terms(step.request.query);
  if (!step.public_context.empty() || terms.terms.empty() || step.reuse == nullptr) {
    co_return co_await send_web_search<Timer>(run, step, step.limits, {});
  }
  const RunConfirmation confirmed = co_await confirm_run_with_backoff<Timer>(run);
  if (confirmed.failure) co_return web_search::NotRun{*confirmed.failure};
  if (confirmed.stopped || search_deadline_passed(*run)) {
    co_return co_await send_web_search<Timer>(run, step, step.limits, {});
  }

  const platform::Clock::time_point started = run->clock ? run->clock->now() : platform::Clock::time_point{};
  const auto elapsed = [&] {
    return run->clock ? std::chrono::duration_cast<std::chrono::milliseconds>(run->clock->now() - started)
                      : std::chrono::milliseconds{0};
  };
  const SearchRunKey key = search_run_key(*run);
  std::vector<std::uint64_t> checked;
  work_lead::StepUsage usage;
  bool waited = false;
  bool may_offer_similar = true;
  std::optional<search_reuse::New> own;
  for (;;) {
    SearchReuseClaim claim = step.reuse->claim_search_reuse(key, step.request, terms, checked, may_offer_similar);
    if (auto* same = std::get_if<search_reuse::Same>(&claim)) {
      if (auto admitted = admit_reused_search(*run, std::move(same->record), same->record_id, usage, step.limits)) {
        if (step.set_status) step.set_status(kRunStatusSearching);
        log_search_reuse("same", checked.size(), waited, elapsed());
        co_return std::move(*admitted);
      }
      break;
    }
    if (auto* in_flight = std::get_if<search_reuse::InFlight>(&claim)) {
      waited = true;
      using namespace asio::experimental::awaitable_operators;
      const auto signal = in_flight->signal;
      auto woke = co_await (wait_search_deadline<Timer>(run) ||
                                [](std::shared_ptr<work_lead::StepGate> gate) -> asio::awaitable<void> {
        const work_lead::StepGatePermit passed = co_await gate->acquire(1);
      }(signal));
      if (woke.index() == 0) co_return co_await send_web_search<Timer>(run, step, step.limits, usage);
      continue;
    }
    if (auto* similar = std::get_if<search_reuse::Similar>(&claim)) {
      checked.push_back(similar->sequence);
      const auto remaining = remaining_step_limits(step.limits, usage);
      if (!remaining) {
        may_offer_similar = false;
        continue;
      }
      auto judged = co_await race_run_stop<Timer>(
          step.port->judge_same_request(step.request, similar->earlier, similar->record), run);
      if (std::holds_alternative<RunRaceEnd>(judged)) {
        may_offer_similar = false;
        continue;
      }
      const auto& judgement = std::get<0>(judged);
      if (judgement) add_step_usage(usage, step_usage_of(judgement->usage));
      if (judgement && judgement->yes) {
        if (auto admitted =
                admit_reused_search(*run, std::move(similar->record), similar->record_id, usage, step.limits)) {
          if (step.set_status) step.set_status(kRunStatusSearching);
          log_search_reuse("similar", checked.size(), waited, elapsed());
          co_return std::move(*admitted);
        }
      }
      continue;
    }
    own = std::move(std::get<search_reuse::New>(claim));
    break;
  }
  log_search_reuse("none", checked.size(), waited, elapsed());
  const auto remaining = remaining_step_limits(step.limits, usage);
  if (!remaining) {
    co_return web_search::Ended{kSearchRefused, kSearchOverBudget, capped_step_usage(usage, step.limits)};
  }
  WebSearchOutcome sent = co_await send_web_search<Timer>(run, step, *remaining, usage);
  if (own) {
    if (const auto* admitted = std::get_if<web_search::Admitted>(&sent)) {
      step.reuse->store_search_result(key, own->sequence, admitted->record, admitted->id);
    }
    // Storing or not, the waiters wake now and look again.
    own.reset();
  }
  co_return sent;
}

}  // namespace nomvel::app::work_search
