// The site hands of a part: set-up, the step loop with its search batches, and the report to the lead.

#include "nomvel/app/work_lead/hands_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <limits>

#include "nomvel/app/work_lead/hands.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::app::work_lead {

namespace ids = core::work::ids;
namespace sk = core::work::runtime::step_kind;

namespace hands_run_detail {

// A refusal with this code does not end the searches. With nothing begun the loop waits for open
// steps; with some begun it finishes those and tries the rest in the next batch.
constexpr std::uint8_t kCapacityCode = 1;
// Only an answer with no stop and this code lets the loop move on; every other answer ends it.
constexpr std::uint8_t kGoOn = 5;
constexpr std::uint8_t kCancelledCode = 3;
constexpr std::uint8_t kSearchingStatus = 2;

// Keeps the order of first appearance; a repeated value leaves the list as it is.
void add_once(std::vector<std::string>& list, std::string value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(std::move(value));
}

// Runs every task on the caller's executor at the same time and resumes once each has ended; a task that throws
// ends like one that returned.
asio::awaitable<void> run_side_by_side(std::vector<std::function<asio::awaitable<void>()>> tasks) {
  if (tasks.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  // One permit per task. Acquiring the whole capacity at the end succeeds only when every permit
  // is back, which is what makes the caller wait. Callers pass tasks that refer to their own
  // locals, so resuming earlier would leave those references dangling.
  std::shared_ptr<StepGate> running = StepGate::make(tasks.size());
  for (auto& task : tasks) {
    // Taken before the task is spawned, so that the final acquire cannot overtake a task that has
    // not started yet. The permit lives in the spawned closure and is given back when that is
    // destroyed, on a throw as well.
    StepGatePermit permit = co_await running->acquire(1);
    asio::co_spawn(
        executor,
        [task = std::move(task), permit = std::move(permit)]() mutable -> asio::awaitable<void> { co_await task(); },
        asio::detached);
  }
  (void)co_await running->acquire(running->capacity());
}

}  // namespace hands_run_detail

std::optional<std::string> hand_step_address(const HandStepRequest& request) {
  if (const auto* read = std::get_if<sk::Read>(&request)) return read->url;
  return std::nullopt;
}

// A read without a goal has an address but is no browse request, so the site set-up and the
// recorded addresses pass over it.
bool is_browse_request(const HandStepRequest& request) {
  const auto* read = std::get_if<sk::Read>(&request);
  return read != nullptr && read->goal.has_value();
}

bool is_search_request(const HandStepRequest& request) { return std::holds_alternative<sk::Search>(request); }

// Depends on the order of the alternatives in the variant, with both ends included. Adding or
// moving an alternative there changes which requests run in the local loop, with no compile error
// here.
bool is_local_request(const HandStepRequest& request) { return request.index() >= 8 && request.index() <= 15; }

void push_hand_note(PartHands& hands, std::string_view text) {
  // Shortened before the comparison, so two long texts that differ only beyond the cut count as
  // the same note.
  std::string note = core::work::truncate_with_ellipsis(text, kHandNoteBytes);
  if (std::ranges::find(hands.notes, note) != hands.notes.end()) return;
  // When the list is full the oldest note goes. A repeated note has already returned above and
  // does not move to the end.
  if (hands.notes.size() >= kHandNotesKept) hands.notes.erase(hands.notes.begin());
  hands.notes.push_back(std::move(note));
}

// What is left of the limits after the usage so far, or nothing when tokens, cost or operations
// are used up. The timeout and the worker count are passed on unreduced.
std::optional<core::work::runtime::WorkExecutionLimits> remaining_hand_budget(const PartHands& hands) {
  const core::work::runtime::WorkExecutionLimits& limits = hands.limits;
  // Stops at zero instead of wrapping: a limit of 100 with 130 used leaves 0, which then fails the
  // check for at least 1.
  const auto left = [](std::uint32_t limit, std::uint32_t used) { return limit > used ? limit - used : 0; };
  core::work::runtime::WorkExecutionLimits remaining = limits;
  remaining.model_tokens = left(limits.model_tokens, hands.usage.tokens);
  remaining.cost_micro_usd = left(limits.cost_micro_usd, hands.usage.cost_micro_usd);
  remaining.operations = left(limits.operations, hands.usage.operations);
  // The upper bounds are tested on the full limits, not on the remainder, so a limit above its
  // maximum gives no budget even before anything is used.
  const bool valid = remaining.model_tokens >= 1 && remaining.cost_micro_usd >= 1 && remaining.operations >= 1 &&
                     limits.model_tokens <= core::work::runtime::kMaxModelTokens &&
                     limits.cost_micro_usd <= core::work::runtime::kMaxCostMicroUsd &&
                     limits.operations <= core::work::runtime::kMaxOperations && limits.timeout_seconds >= 1 &&
                     limits.timeout_seconds <= core::work::runtime::kMaxTimeoutSeconds;
  if (!valid) return std::nullopt;
  return remaining;
}

// Divides the remaining budget among n searches that run at the same time. Gives nothing for n of
// zero, for more searches than workers, or when a search would get less than one unit of
// something.
std::optional<std::vector<BudgetShare>> split_budget(const PartHands& hands, std::size_t n) {
  const std::optional<core::work::runtime::WorkExecutionLimits> remaining = remaining_hand_budget(hands);
  // A limit of no workers runs one search at a time, as the batch size reads it.
  const std::size_t workers = std::max<std::size_t>(1, hands.limits.max_workers);
  if (n == 0 || n - 1 >= workers || !remaining) return std::nullopt;
  if (remaining->model_tokens < n || remaining->cost_micro_usd < n || remaining->operations < n) return std::nullopt;
  // The cast loses nothing, because n was just found to be no larger than the remaining tokens, a
  // 32-bit count.
  const auto count = static_cast<std::uint32_t>(n);
  std::vector<BudgetShare> shares(n);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The first shares take the rest of the division, so the parts add up to the total: 11 tokens
    // for 3 searches give 4, 4 and 3.
    const auto part = [&](std::uint32_t total) { return total / count + (i < total % count ? 1 : 0); };
    // The timeout is not divided, since the searches run side by side and each may use all of it.
    shares[i] = BudgetShare{part(remaining->model_tokens), part(remaining->cost_micro_usd), part(remaining->operations),
                            remaining->timeout_seconds, true};
  }
  return shares;
}

std::string_view search_page_outcome_word(SearchPageOutcome outcome) {
  switch (outcome) {
    case SearchPageOutcome::Results:
      return "results";
    case SearchPageOutcome::Unopened:
      return "unopened";
    case SearchPageOutcome::Challenge:
      return "challenge";
    case SearchPageOutcome::Consent:
      return "consent";
    case SearchPageOutcome::NoResults:
      return "no_results";
    case SearchPageOutcome::Unreadable:
      return "unreadable";
  }
  // Reached only by a value outside the enumerators.
  return "unopened";
}

// Sorts out the sites of the browse requests before any step runs: each site the scope admits is
// allowed for the run, and those that need attention are listed in the hands, without duplicates.
void set_up_hand_steps(PartHands& hands, SiteHandsLead& lead, std::span<const HandStepRequest> requests,
                       std::uint32_t run_steps) {
  hands.attempt = std::max<std::uint8_t>(1, lead.attempt_number());
  hands.steps_taken = run_steps;
  using hands_run_detail::add_once;
  std::vector<std::string> sites;
  for (const HandStepRequest& request : requests) {
    if (!is_browse_request(request)) continue;
    // The dereference holds because a browse request is a read, and a read has an address. An
    // address without a registrable site is skipped.
    if (auto site = core::registrable_site_of_url(*hand_step_address(request))) add_once(sites, std::move(*site));
  }
  const bool private_content = lead.has_private_content();
  for (const std::string& site : sites) {
    // All three answers are taken before the site is allowed below, so that the allowance cannot
    // influence them.
    const bool listed = lead.account_site_listed(site);
    const bool visitable = lead.may_visit_site(site);
    const bool admitted = lead.scope_admits_site(site);
    if (private_content && !listed && !visitable) add_once(hands.private_run_sites, site);
    if (admitted) lead.allow_site_for_run(site);
    if (!listed && !admitted && !visitable) add_once(hands.unsettled_sites, site);
  }
}

namespace hands_run_detail {

// The shares of a batch of `n` searches from `next` on, made smaller while an estimate does not fit its share; a
// lone search runs whatever its estimate.
std::optional<std::vector<BudgetShare>> fit_search_batch(PartHands& hands, seams::HandSteps& steps,
                                                         const std::vector<std::string>& queries, std::size_t next,
                                                         std::size_t n) {
  // Ends at the latest with n of 1. Fewer searches mean larger shares: with 9000 tokens and
  // estimates of 4000 each, three searches get 3000 and do not fit, two get 4500 and do.
  while (true) {
    std::optional<std::vector<BudgetShare>> shares = split_budget(hands, n);
    if (!shares || n == 1) return shares;
    bool fits = true;
    for (std::size_t i = 0; i < n && fits; ++i) {
      const auto estimate = steps.estimate_search(hands.search_context, queries[next + i], hands.search_mode);
      const BudgetShare& share = (*shares)[i];
      // A search with no estimate counts as fitting.
      fits = !estimate || (share.tokens >= estimate->tokens && share.cost_micro_usd >= estimate->cost_micro_usd &&
                           share.operations >= estimate->operations);
    }
    if (fits) return shares;
    --n;
  }
}

// The searches, batch after batch; an answer when the loop ends here, nothing when the local steps follow.
asio::awaitable<std::optional<HandStepAnswer>> run_search_batches(PartHands& hands, seams::HandSteps& steps,
                                                                  const std::vector<std::string>& queries,
                                                                  const std::function<void(std::string_view)>& log) {
  std::size_t next = 0;
  std::uint8_t retries = 0;
  while (next < queries.size()) {
    // Keeps one step of the budget unused by searches: with a budget of 10 the last search may
    // begin at 8 steps taken, not at 9. The sum is made in 64 bits so that it cannot wrap. Running
    // out is no failure here; the local steps and pages still follow.
    if (std::uint64_t{hands.steps_taken} + 1 >= hands.step_budget) {
      push_hand_note(hands, kStepBudgetNote);
      co_return std::nullopt;
    }
    const std::optional<core::work::runtime::WorkExecutionLimits> remaining = remaining_hand_budget(hands);
    if (!remaining) {
      push_hand_note(hands, kTokenBudgetNote);
      co_return std::nullopt;
    }
    // At least 1, because the checks above guarantee a free step and a unit of each budget. With 5
    // queries left, 3 workers, a step budget of 10 and 7 steps taken, the size is 10 - 7 - 1 = 2,
    // given enough tokens, cost and operations.
    const std::uint64_t size =
        std::min<std::uint64_t>({queries.size() - next, std::max<std::uint64_t>(1, hands.limits.max_workers),
                                 std::uint64_t{hands.step_budget} - hands.steps_taken - 1, remaining->model_tokens,
                                 remaining->cost_micro_usd, remaining->operations});
    std::optional<std::vector<BudgetShare>> shares = fit_search_batch(hands, steps, queries, next, size);
    if (!shares) {
      push_hand_note(hands, kTokenBudgetNote);
      co_return std::nullopt;
    }

    std::vector<seams::BegunSearch> begun;
    std::optional<std::uint8_t> refused;
    // Begun one after another and broken off at the first refusal, so the begun searches are
    // always the first ones of the batch. Advancing by their number at the end relies on this.
    for (std::size_t i = 0; i < shares->size(); ++i) {
      const std::string& query = queries[next + i];
      auto step = co_await steps.begin_search_step(hands, query);
      if (!step) {
        refused = step.error();
        break;
      }
      // Counts begun steps only and stays at the maximum rather than wrapping to zero, which would
      // reopen the step budget.
      if (hands.steps_taken < std::numeric_limits<std::uint32_t>::max()) ++hands.steps_taken;
      begun.push_back(seams::BegunSearch{*step, hands.search_context, hands.search_mode, query, (*shares)[i]});
    }
    // Nothing could begin for lack of capacity. A retry leaves the position unchanged, so the same
    // queries are tried again with a newly computed budget.
    if (begun.empty() && refused == kCapacityCode) {
      const seams::OpenStepsWait wait = co_await steps.wait_open_steps(hands, retries);
      if (wait.kind == seams::OpenStepsWait::Kind::Retry) continue;
      if (wait.kind == seams::OpenStepsWait::Kind::DoNotRetry) co_return HandStepAnswer{false, kCancelledCode};
      co_return HandStepAnswer{true, wait.code};
    }
    if (!begun.empty()) retries = 0;

    // One slot per begun search, sized before the tasks start so that each can write its own slot
    // without the vector moving. A slot stays empty when there is no page task or when the task
    // throws, and the search step still runs.
    std::vector<std::optional<SearchPageOutcome>> pages(begun.size());
    std::vector<std::function<asio::awaitable<void>()>> page_tasks;
    for (std::size_t i = 0; i < begun.size(); ++i) {
      std::optional<seams::HandPageTask> task = steps.search_page_task(begun[i]);
      if (!task) continue;
      // The index is captured by value because the loop variable is gone by the time the task
      // runs; the vectors are captured by reference and outlive it through the wait below.
      page_tasks.push_back([&, i, task = std::move(*task)]() -> asio::awaitable<void> {
        const SearchPageOutcome outcome = co_await steps.run_page_task(hands, task);
        pages[i] = outcome;
        if (log) log(fmt::format("work: phase=search page={}", search_page_outcome_word(outcome)));
      });
    }
    if (!page_tasks.empty()) {
      steps.set_run_status(kSearchingStatus);
      co_await run_side_by_side(std::move(page_tasks));
    }
    std::vector<std::function<asio::awaitable<void>()>> searches;
    for (std::size_t i = 0; i < begun.size(); ++i) {
      searches.push_back(
          [&, i]() -> asio::awaitable<void> { co_await steps.run_search_step(hands, begun[i], pages[i]); });
    }
    // Starts only after all the page tasks have ended, because each search reads the page outcome
    // from its slot.
    co_await run_side_by_side(std::move(searches));

    // Every begun search is finished, in order, even after one has asked to stop. The first stop
    // wins, then a refusal other than capacity, then the first other code: after an answer without
    // stop and code 7, a later stop with code 4 makes the result a stop with 4.
    std::optional<std::uint8_t> stop_code;
    std::optional<std::uint8_t> other_code;
    for (const seams::BegunSearch& search : begun) {
      const HandStepAnswer answer = co_await steps.finish_search_step(hands, search);
      if (answer.stop) {
        if (!stop_code) stop_code = answer.code;
      } else if (answer.code != kGoOn && !other_code) {
        other_code = answer.code;
      }
    }
    if (stop_code) co_return HandStepAnswer{true, *stop_code};
    if (refused && *refused != kCapacityCode) co_return HandStepAnswer{true, *refused};
    if (other_code) co_return HandStepAnswer{false, *other_code};
    // Only begun searches are passed over. If the third of three was refused for capacity, the
    // position moves by 2 and the third leads the next batch. At least one has begun here, as an
    // empty batch has already retried or returned, so the loop makes progress.
    next += begun.size();
  }
  co_return std::nullopt;
}

}  // namespace hands_run_detail

// Runs the searches first, then the local steps, then the pages, whatever order the requests came
// in; within each group their order is kept. An answer that ends one group skips the groups after
// it.
asio::awaitable<HandStepAnswer> run_hand_steps(PartHands& hands, SiteHandsLead& lead,
                                               std::vector<HandStepRequest> requests, std::uint32_t run_steps,
                                               seams::HandSteps& steps,
                                               const std::function<void(std::string_view)>& log) {
  // Has to come before the loop below, which moves requests out of the vector.
  set_up_hand_steps(hands, lead, requests, run_steps);
  std::vector<std::string> queries;
  std::vector<HandStepRequest> local;
  std::vector<HandStepRequest> pages;
  for (HandStepRequest& request : requests) {
    if (const auto* search = std::get_if<sk::Search>(&request)) {
      queries.push_back(search->query);
    } else if (is_local_request(request)) {
      local.push_back(std::move(request));
    } else {
      // Takes everything that is neither a search nor local, not reads alone.
      pages.push_back(std::move(request));
    }
  }
  if (std::optional<HandStepAnswer> ended = co_await hands_run_detail::run_search_batches(hands, steps, queries, log)) {
    co_return *ended;
  }
  for (HandStepRequest& request : local) {
    const HandStepAnswer answer = co_await steps.run_local_step(hands, std::move(request));
    // Any other answer ends the run at once, leaving the remaining local steps and all pages
    // undone.
    if (answer != HandStepAnswer{false, hands_run_detail::kGoOn}) co_return answer;
  }
  co_return co_await steps.read_part_pages(hands, std::move(pages));
}

namespace hands_run_detail {

// Prepares a call of the hands: remembers which steps were stored before, then takes the lock. The
// result must be handed to finish_hands, which holds the lock until it is done. With no items
// nothing is read or locked.
asio::awaitable<std::optional<StartedHands>> start_hands(std::span<const SiteHandItem> items, SiteHandsPart& part) {
  if (items.empty()) co_return std::nullopt;
  StartedHands started;
  if (auto steps = co_await part.steps->read_run_steps()) {
    // These ids later separate the steps of this call from older ones. If the steps cannot be
    // read, the set stays empty and the step count keeps its default.
    for (const seams::HandStoredStep& step : *steps) started.earlier.insert(step.id);
    started.run_steps = static_cast<std::uint32_t>(std::min<std::size_t>(steps->size(), UINT32_MAX));
  }
  // Taken before the lock, so the reported duration includes the wait for it.
  started.started = part.clock->now();
  started.lock = co_await part.hands_lock->acquire(1);
  PartHands& hands = *part.hands;
  // The shared hands are changed only once the lock is held; addresses of the call before are
  // dropped.
  hands.recorded_addresses.clear();
  for (const SiteHandItem& item : items) {
    if (item.record_address && is_browse_request(item.request)) {
      hands.recorded_addresses.push_back(*hand_step_address(item.request));
    }
  }
  co_return started;
}

namespace {

// The part's steps that began after the hands started, in stored order.
std::vector<seams::HandStoredStep> new_part_steps(std::optional<std::vector<seams::HandStoredStep>> read,
                                                  const SiteHandsPart& part, const StartedHands& started) {
  std::vector<seams::HandStoredStep> kept;
  // A failed read gives no steps, and every item then gets an unmatched line.
  if (!read) return kept;
  for (seams::HandStoredStep& step : *read) {
    // Parts are compared as optionals, so hands without a part keep just the steps that have none.
    if (started.earlier.contains(step.id) || step.part != part.part) continue;
    kept.push_back(std::move(step));
  }
  return kept;
}

// Each of the two marks is raised at most once per call, as its loop breaks at the first step that
// qualifies.
void raise_step_marks(SiteHandsLead& lead, const std::vector<seams::HandStoredStep>& steps) {
  for (const seams::HandStoredStep& step : steps) {
    if (hand_step_address(step.request) && step.state != 1 && is_page_storage_attention_text(step.text)) {
      lead.raise_page_storage_attention();
      break;
    }
  }
  for (const seams::HandStoredStep& step : steps) {
    const bool private_kind =
        std::holds_alternative<sk::List>(step.request) || std::holds_alternative<sk::ReadFile>(step.request) ||
        std::holds_alternative<sk::SearchFiles>(step.request) || std::holds_alternative<sk::RunCommand>(step.request);
    if (private_kind || step.page_result) {
      lead.mark_private_input();
      break;
    }
  }
}

// Gives one line per item, in item order. An item is matched to the first unused stored step with
// the same request, and its text comes from the step where that one's redirects end.
std::vector<HandLine> compose_hand_lines(const std::vector<SiteHandItem>& items, SiteHandsPart& part,
                                         const std::vector<seams::HandStoredStep>& steps,
                                         const std::vector<HandRedirect>& redirects) {
  PartHands& hands = *part.hands;
  std::vector<seams::HandStoredStep> questions;
  std::vector<ids::WorkStepId> step_ids;
  for (const seams::HandStoredStep& step : steps) {
    step_ids.push_back(step.id);
    if (std::holds_alternative<sk::Ask>(step.request) || std::holds_alternative<sk::Confirm>(step.request)) {
      questions.push_back(step);
    }
  }
  // Steps claimed by an earlier item's chain are passed over, so that a later item with an equal
  // request looks for a step of its own.
  std::vector<bool> used(steps.size(), false);
  std::vector<HandLine> lines;
  lines.reserve(items.size());
  for (const SiteHandItem& item : items) {
    // An index equal to the number of steps means that nothing matched.
    std::size_t match = steps.size();
    for (std::size_t i = 0; i < steps.size() && match == steps.size(); ++i) {
      if (!used[i] && same_hand_step(steps[i].request, item.request)) match = i;
    }
    if (match == steps.size()) {
      lines.push_back(unmatched_hand_line(item.label, hands.notes));
      continue;
    }
    const RedirectChain chain = follow_hand_redirects(steps[match].id, redirects, step_ids);
    // Stays at the matched step if the end of the chain is not among the steps read.
    std::size_t last = match;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (std::ranges::find(chain.steps, steps[i].id) != chain.steps.end()) used[i] = true;
      if (steps[i].id == chain.last) last = i;
    }
    auto [message, not_run] = part.steps->outcome_text(hands, steps[last], questions);
    // Uses the address that was asked for, not the one where the redirects ended.
    message = with_redirect_sentences(std::move(message), hand_step_address(item.request), chain);
    lines.push_back(HandLine{item.label, std::move(message), not_run});
  }
  append_last_note(lines, hands.notes);
  return lines;
}

}  // namespace

// Runs the items, then reports to the lead: visited sites, usage, marks and the ended event. These
// reports are made for a failed run too; only the lines are withheld then.
asio::awaitable<SiteHandsResult> finish_hands(std::vector<SiteHandItem> items, SiteHandsPart& part,
                                              StartedHands started) {
  PartHands& hands = *part.hands;
  SiteHandsLead& lead = *part.lead;
  std::vector<HandStepRequest> requests;
  requests.reserve(items.size());
  // Copied rather than moved, because the items are needed again for the lines and the event
  // counts.
  for (const SiteHandItem& item : items) requests.push_back(item.request);
  const HandStepAnswer answer =
      co_await run_hand_steps(hands, lead, std::move(requests), started.run_steps, *part.steps, part.log);

  // Emptied while being read, as are the redirects below, so that a later call on the same hands
  // does not report them again.
  for (std::string& site : std::exchange(hands.visited_sites, {})) lead.add_lead_visited_site(site);
  const std::vector<HandRedirect> redirects = std::exchange(hands.redirects, {});
  // The usage in the hands is not reset here. It goes to carry_part_usage together with what was
  // already reported, and only the returned amount is added to the lead's tally.
  const HandUsage carried =
      part.reported->recover([&](HandUsage& reported, bool) { return carry_part_usage(reported, hands.usage); });
  lead.tally_usage(carried);
  const HandsLoopEnd end = hands_status_after_loop(answer.stop, answer.code);
  if (end.failed_line && part.log) part.log(*end.failed_line);
  // Adds no amounts, only the flag.
  if (end.may_have_been_charged) lead.tally_usage(HandUsage{0, 0, 0, true});

  // Read again after the loop, since the comparison with the ids from the start needs the steps
  // stored meanwhile.
  const std::vector<seams::HandStoredStep> steps = new_part_steps(co_await part.steps->read_run_steps(), part, started);
  raise_step_marks(lead, steps);
  std::vector<HandLine> lines = compose_hand_lines(items, part, steps, redirects);

  HandsEndedEvent event{part.part.has_value()};
  for (const SiteHandItem& item : items) {
    if (is_search_request(item.request)) {
      ++event.searches;
    } else if (hand_step_address(item.request)) {
      ++event.addresses;
    } else {
      ++event.others;
    }
  }
  for (const HandLine& line : lines) event.not_run += line.not_run;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(part.clock->now() - started.started);
  // A clock that went backwards gives a negative span, which the unsigned cast would turn into a
  // huge number; it is reported as 0.
  event.elapsed_ms = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  lead.emit_hands_ended(event);

  // Both a success and no status at all return the lines; any other status becomes the error.
  if (end.status == HandsEndStatus::Succeeded || end.status == HandsEndStatus::None) co_return lines;
  if (part.log) part.log(hands_ended_line(end.status, part.part.has_value()));
  co_return std::unexpected(end.status);
}

}  // namespace hands_run_detail

// Turns a step request into an item, or gives nothing for a kind without a matching hand step,
// such as a page without an address. A ready hand step takes precedence over the kind.
std::optional<SiteHandItem> site_hand_item_of(const seams::PartStepRequest& request) {
  // The turn only fills the field; every path that returns an item replaces it.
  SiteHandItem item{{}, sk::Turn{}, request.mine, false};
  if (request.hand_step) {
    item.request = *request.hand_step;
  } else if (request.kind == seams::PartStepKind::WebSearch || request.kind == seams::PartStepKind::LeadSearch) {
    item.request = sk::Search{request.query};
  } else if (request.kind == seams::PartStepKind::Page && request.address) {
    // Without a goal this is a plain read, not a browse request, so start_hands does not record
    // its address even though the flag below is set.
    item.request = sk::Read{*request.address, std::nullopt, std::nullopt};
  } else {
    return std::nullopt;
  }
  const std::optional<std::string> address = hand_step_address(item.request);
  item.record_address = address.has_value();
  item.label = address ? *address : request.query;
  return item;
}

// Pairs requests and lines by position alone, so the lines must come from items in the same order
// with none left out. Whatever is beyond the shorter list gets no result.
std::vector<seams::PartStepResult> step_results_of(const std::vector<seams::PartStepRequest>& requests,
                                                   const std::vector<HandLine>& lines) {
  std::vector<seams::PartStepResult> results;
  for (std::size_t i = 0; i < requests.size() && i < lines.size(); ++i) {
    results.push_back(seams::PartStepResult{requests[i].step, lines[i].message, lines[i].not_run != 0});
  }
  return results;
}

}  // namespace nomvel::app::work_lead
