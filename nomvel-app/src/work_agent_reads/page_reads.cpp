// The part's page reads: screening, batches of page tasks, second attempts, redirects and the recorded outcomes.

#include "nomvel/app/work_agent_reads/page_reads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>
#include <utility>
#include <variant>

#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/agentic/observation/navigation_scopes.hpp"
#include "nomvel/agentic/observation/url_rules.hpp"
#include "nomvel/app/work_agent_reads/budget_top_up.hpp"
#include "nomvel/app/work_commands/sites.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_agent_reads {

namespace ids = core::work::ids;
namespace sk = core::work::runtime::step_kind;
using work_lead::kStepBudgetNote;
using work_lead::kTokenBudgetNote;
using work_lead::push_hand_note;

namespace {

constexpr std::uint8_t kInvalidCode = 0;
constexpr std::uint8_t kCapacityCode = 1;
// This is an outcome value, returned in an answer whose first field is false. The two codes above
// are compared with the errors of refused calls, so the number 3 here is not the fourth entry of
// failure_name.
constexpr std::uint8_t kCancelledCode = 3;
constexpr std::string_view kPageCouldNotOpen = "The page could not be opened";

// Used for log lines only. A code past the table, such as 9, reads as "Invalid" instead of
// indexing out of range.
std::string_view failure_name(std::uint8_t code) {
  static constexpr std::array<std::string_view, 9> kNames{"Invalid",  "Capacity",           "Conflict",
                                                          "NotFound", "ProfileUnavailable", "Unavailable",
                                                          "Shutdown", "OutcomeUnknown",     "ReviewRequired"};
  return code < kNames.size() ? kNames[code] : std::string_view("Invalid");
}

std::string host_text(std::string_view address) { return work_lead::host_of_url_text(address).value_or(""); }

// Keeps one step of the budget unspent: with a budget of 10, a page may begin at 8 steps taken but
// not at 9. The sum is done in 64 bits, so it cannot wrap when the counter stands at its maximum.
bool steps_left(const PartHands& hands) { return std::uint64_t{hands.steps_taken} + 1 < hands.step_budget; }

void count_step(PartHands& hands) {
  if (hands.steps_taken < std::numeric_limits<std::uint32_t>::max()) ++hands.steps_taken;
}

bool same_site(std::string_view a, std::string_view b) {
  const auto from = url::parse(a);
  const auto to = url::parse(b);
  return from && to && agentic::observation::same_site_urls(*from, *to);
}

// The goal page's address after the run's address list and the known sites: the known app's web address for an
// address of the list, else the known site's start address, except that a code-host address outside the list keeps
// its form.
std::string goal_page_address(PageReadRun& run, const std::string& address, bool listed) {
  if (listed) {
    if (auto web = run.known_app_web_address(address)) return *web;
  }
  if (!listed && work_commands::is_github_address(address)) return address;
  if (auto start = run.known_site_start_address(address)) return *start;
  return address;
}

// Whether the part still has enough for a page with a goal, after the top-up question when it has not. The answer
// that ended the hands when the question did; otherwise nothing, with `dropped` set when the page goes with the
// budget note. A top-up that leaves the limits as they were is no top-up.
asio::awaitable<std::optional<HandStepAnswer>> goal_page_budget(PartHands& hands, PageReadRun& run, bool& dropped) {
  dropped = false;
  const auto enough = [&] {
    const auto remaining = work_lead::remaining_hand_budget(hands);
    return remaining && remaining->operations >= kGoalPageMinOperations &&
           remaining->cost_micro_usd >= kGoalPageMinCostMicroUsd;
  };
  if (enough()) co_return std::nullopt;
  // The limits are copied before the question because the answer may change them in place; the
  // comparison afterwards is what tells a real raise from an unchanged one.
  const core::work::runtime::WorkExecutionLimits before = hands.limits;
  const TopUpAnswer answer = co_await run.ask_budget_top_up(hands);
  if (answer.kind == TopUpAnswer::Kind::Ended) co_return answer.ended;
  if (answer.kind == TopUpAnswer::Kind::Raised && hands.limits != before) co_return std::nullopt;
  push_hand_note(hands, kTokenBudgetNote);
  dropped = true;
  co_return std::nullopt;
}

// What both attempts of a page spent. Where the sum gives none (the second attempt measured nothing, or a count
// would overflow) the step still carries what is known, saturated, so that no spend goes uncounted.
HandUsage attempts_usage(const HandUsage& first, const PageOutcome& second) {
  const std::optional<HandUsage> current = second.measured ? std::optional(second.usage) : std::nullopt;
  if (auto sum = add_usage(first, current)) return *sum;
  if (!current) return first;
  // Adds in 64 bits and caps the result: 4,294,967,000 and 500 give 4,294,967,295 instead of
  // wrapping to a small number.
  const auto saturated = [](std::uint32_t a, std::uint32_t b) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{a} + b, std::numeric_limits<std::uint32_t>::max()));
  };
  return HandUsage{saturated(first.tokens, current->tokens), saturated(first.cost_micro_usd, current->cost_micro_usd),
                   saturated(first.operations, current->operations),
                   first.may_have_been_charged || current->may_have_been_charged};
}

}  // namespace

bool page_not_ready(const PageOutcome& outcome) { return outcome.failure == kPageNotReadyText; }

// Judges whether a first attempt deserves a second one. Stopped or unmeasured outcomes, hand-over
// reports and steps without an address never do. For plain reads the reason decides: too many
// steps without a result note, a human check that allows a retry, or a page that was unsettled or
// not ready. The caller makes sure there is no third attempt.
bool page_retry_wanted(const PageTaskRequest& request, const PageOutcome& outcome) {
  if (outcome.kind == kStoppedOutcome || !outcome.measured || outcome.hand_over_report || request.step.url.empty()) {
    return false;
  }
  const std::optional<std::string>& failure = outcome.failure;
  if (request.step.goal) {
    // A page agent that already acted on the page might act twice.
    return failure == kPageUnsettledText && outcome.kind != kResultNoteOutcome && outcome.actions == 0;
  }
  if (outcome.run_kind == kPageRunTooManySteps && outcome.kind != kResultNoteOutcome) return true;
  if (failure == kPageHumanCheckText) return outcome.check_retry;
  return failure == kPageUnsettledText || failure == kPageNotReadyText;
}

// Replaces an outcome that spent more than its share, or whose spend was not measured, with a bare
// over-budget failure. The usage is kept so the spend still counts, but the page's content and its
// final address are dropped, so no redirect is followed from it. Spending exactly the share is
// within budget, and a stopped outcome passes unchanged.
PageOutcome fit_outcome_to_budget(PageOutcome outcome, const BudgetShare& budget) {
  if (outcome.kind == kStoppedOutcome) return outcome;
  const HandUsage& used = outcome.usage;
  if (outcome.measured && used.tokens <= budget.tokens && used.cost_micro_usd <= budget.cost_micro_usd &&
      used.operations <= budget.operations) {
    return outcome;
  }
  PageOutcome failed;
  failed.kind = kFailedOutcome;
  failed.failure_code = kOverBudgetCode;
  failed.measured = outcome.measured;
  failed.usage = outcome.usage;
  return failed;
}

// Builds the step that reads a redirect's target, or nothing when it may not be followed. Both
// addresses must parse as web addresses and the target must be able to form a site scope. A step
// with a goal may only move within the same site; a plain read may cross to another site if its
// start can form a scope too. All but the address is copied from the first step.
std::optional<PageRead> redirect_follow_step(const PageRead& step, std::string_view target) {
  const auto start = agentic::observation::parse_web_url(step.url);
  const auto to = agentic::observation::parse_web_url(target);
  if (!start || !to) return std::nullopt;
  // The scopes' navigation limit plays no part in whether a scope can be built at all.
  constexpr std::uint64_t kAnyLimit = 1;
  if (!agentic::observation::site_scope_from_url(*to, kAnyLimit)) return std::nullopt;
  const bool same = agentic::observation::same_site_urls(*start, *to);
  if (!same && (step.goal || !agentic::observation::site_scope_from_url(*start, kAnyLimit))) return std::nullopt;
  PageRead follow = step;
  follow.url = std::string(target);
  return follow;
}

// A page with a goal gets the smaller of its share and the fixed caps, field by field; the timeout
// is untouched. A plain read keeps its whole share.
BudgetShare page_budget(const BudgetShare& share, bool goal) {
  BudgetShare budget = share;
  if (goal) {
    budget.tokens = std::min(budget.tokens, kGoalPageTokens);
    budget.cost_micro_usd = std::min(budget.cost_micro_usd, kGoalPageCostMicroUsd);
    budget.operations = std::min(budget.operations, kGoalPageOperations);
  }
  return budget;
}

std::optional<BudgetShare> remaining_page_budget(const BudgetShare& budget, const HandUsage& used) {
  // Each count must be strictly greater than what was used, which also keeps the unsigned
  // subtractions below from wrapping. A budget of 1000 tokens with 999 used leaves 1; with 1000
  // used there is no budget at all, even if cost and operations remain. The timeout is passed on
  // in full.
  if (!budget.present || budget.tokens <= used.tokens || budget.cost_micro_usd <= used.cost_micro_usd ||
      budget.operations <= used.operations) {
    return std::nullopt;
  }
  return BudgetShare{budget.tokens - used.tokens, budget.cost_micro_usd - used.cost_micro_usd,
                     budget.operations - used.operations, budget.timeout_seconds, true};
}

PageTaskRequest retry_page_spec(const PageTaskRequest& first, const PageOutcome& outcome, const BudgetShare& budget) {
  PageTaskRequest retry = first;
  retry.budget = budget;
  // A page outside the person's session that did not load in time gets the slow-page allowance, and a second failure
  // the same way tells the site is slowing the run down; a page that never became ready showed nothing to consent to.
  retry.flags.slow_page = first.flags.slow_page || (!first.grant && page_not_ready(outcome));
  retry.flags.consent = first.flags.consent && !page_not_ready(outcome);
  retry.retry_of = outcome;
  return retry;
}

// Attaches the site's class and gate to a request before it runs. Only pages with a goal are
// classed, and a retry counts as settled even on an unsettled site. A request without an address,
// or whose address gives no registrable site, gets neither class nor gate.
PreparedPageTask prepare_page_task(std::span<const std::string> unsettled_sites, work_lead::HandsGates& gates,
                                   PageTaskRequest request) {
  PreparedPageTask task;
  std::optional<std::string> site;
  if (!request.step.url.empty()) site = core::registrable_site_of_url(request.step.url);
  if (site && request.step.goal) {
    const bool unsettled = std::ranges::find(unsettled_sites, *site) != unsettled_sites.end();
    task.site_class = unsettled && !request.retry_of ? kPageSiteUnsettled : kPageSiteSettled;
  }
  // A plain read on a site counts against the site's two steps at once as well.
  if (site) task.site_gate = gates.site_gate_for(*site);
  if (request.retry_of) {
    task.start_address = request.step.url;
    task.retried_step = request.step;
  }
  // The request is moved last, because the site, the gate and the retry fields above are all read
  // from it.
  task.request = std::move(request);
  return task;
}

// Tells whether a site left unresolved still closes this step. An empty optional lets the step go
// on, a text is the note to push in place of the read, and an error means the Work record could
// not be read, which ends the screening.
asio::awaitable<std::expected<std::optional<std::string>, std::uint8_t>> recheck_closed_site(PageReadRun& run,
                                                                                             ClosedSites& closed,
                                                                                             const PageRead& step,
                                                                                             std::string_view site) {
  const auto entry = std::ranges::find(closed.unresolved, site, &UnresolvedSite::site);
  if (entry == closed.unresolved.end()) co_return std::optional<std::string>();
  std::optional<std::string> note = unresolved_site_note(*entry);
  if (std::ranges::find(closed.rechecked, site) != closed.rechecked.end()) co_return note;
  closed.rechecked.emplace_back(site);
  DurableRecheck key = run.recheck_key();
  key.site = std::string(site);
  // Copied out before the key is moved into the registration, since the verdict below still needs
  // the execution.
  const core::work::ids::WorkExecutionId current = key.execution;
  std::optional<DurableRecheckGuard> guard = register_durable_recheck(std::move(key));
  // Without a guard there is no re-check of its own to make, so the site stays closed and its note
  // is returned.
  if (!guard) co_return note;
  closed.guards.push_back(std::move(*guard));
  const auto work = co_await run.read_work_record();
  if (!work) co_return std::unexpected(work.error());
  const std::uint8_t verdict = durable_recheck_verdict(*work, current, *entry);
  if (verdict == kRecheckReopened) co_return std::optional<std::string>();
  // An undecided verdict can still open the site for a step with a goal, when the objective
  // together with the person's decisions names that site. If the decisions cannot be appended, the
  // note stands.
  if (verdict == kRecheckUndecided && step.goal) {
    const std::vector<work_runtime::UserDecision> decisions = run.user_decisions();
    const auto text = work_runtime::append_user_decisions(run.objective_text(), decisions);
    if (text && names_site_in_text(*text, site, run.site_names())) co_return std::optional<std::string>();
  }
  co_return note;
}

// Turns the lead's requests into pages ready to be read, in their given order. Discovery requests
// become a note, closed sites are replaced by their note, and addresses without a registrable site
// are passed over. Plain reads need no question; pages with a goal go through address rewriting,
// the budget check and the site-access decision. An error return ends the part's reads before any
// page has begun.
asio::awaitable<std::expected<ScreenedPages, HandStepAnswer>> screen_page_steps(PartHands& hands, PageReadRun& run,
                                                                                ClosedSites& closed,
                                                                                std::vector<HandStepRequest> steps) {
  ScreenedPages screened;
  for (HandStepRequest& request : steps) {
    if (std::holds_alternative<sk::Discover>(request)) {
      push_hand_note(hands, kNativeDiscoveryNote);
      continue;
    }
    auto* read = std::get_if<sk::Read>(&request);
    if (read == nullptr) continue;
    run.apply_job_board_default(*read);
    const std::optional<std::string> site = core::registrable_site_of_url(read->url);
    if (!site) continue;
    auto note = co_await recheck_closed_site(run, closed, *read, *site);
    if (!note) co_return std::unexpected(HandStepAnswer{true, note.error()});
    if (*note) {
      push_hand_note(hands, **note);
      continue;
    }
    if (!read->goal) {
      // Taken before the step is moved into the list, because the move may empty the address it is
      // read from.
      const std::string host = host_text(read->url);
      // A plain read goes under a session only where a grant already stands: never in a private run or on a
      // sensitive host.
      screened.pages.push_back({std::move(*read), work_lead::standing_site_grant(run.site_rules(), host)});
      continue;
    }
    const bool listed = run.in_run_address_list(read->url);
    read->url = goal_page_address(run, read->url, listed);
    // The rewritten address is stored, not the lead's: page_request later looks up the step's own
    // address in this list and in the consent list, so both must hold the final form.
    if (listed) screened.selected.push_back(read->url);

    bool dropped = false;
    if (auto ended = co_await goal_page_budget(hands, run, dropped)) co_return std::unexpected(*ended);
    if (dropped) continue;

    // The known address may lie on another site than the one the lead named.
    const std::string goal_site = core::registrable_site_of_url(read->url).value_or(*site);
    const std::optional<std::uint8_t> hint = co_await run.signed_in_hint(goal_site);
    // A missing hint is treated like the values 1 and 2, so the access rules may answer with a
    // question; any other value passes ask as false.
    const bool ask = !hint || *hint == 1 || *hint == 2;
    const std::string host = host_text(read->url);
    const work_lead::SiteAccessState state = work_lead::site_access_state(run.site_rules(), host, ask);
    if (std::holds_alternative<work_lead::SiteAsk>(state)) {
      // The key serves this page's own task while the person is asked; only the person's answer may store one.
      screened.consent.push_back(read->url);
      screened.pages.push_back({std::move(*read), SiteSessionGrant{host, core::new_time_ordered_id()}});
      continue;
    }
    run.record_site_access_outcome(hands, host, state);
    std::optional<SiteSessionGrant> grant;
    if (const auto* granted = std::get_if<work_lead::SiteGrant>(&state)) grant = *granted;
    screened.pages.push_back({std::move(*read), std::move(grant)});
  }
  co_return screened;
}

namespace {

using FinishChannel = asio::experimental::concurrent_channel<void(asio::error_code, FinishedPage)>;

// The working state of one call of the reads.
class PageReads {
 public:
  PageReads(PartHands& hands, std::shared_ptr<PageReadRun> run, ScreenedPages screened, asio::any_io_executor executor)
      : hands_(hands),
        run_(std::move(run)),
        screened_(std::move(screened)),
        executor_(std::move(executor)),
        finished_(std::make_shared<FinishChannel>(executor_, kPagesAtOnce)) {}
  PageReads(const PageReads&) = delete;
  PageReads& operator=(const PageReads&) = delete;
  // The reads returned or were dropped with pages still in flight: those pages are dropped with them.
  ~PageReads() {
    for (const std::shared_ptr<RunningTask>& task : running_) {
      // Posted to the task's own strand, where ended is also written, so the check and the signal
      // cannot race with the task finishing. The captured pointer keeps the signal alive until the
      // handler has run.
      asio::post(task->strand, [task] {
        if (!task->ended) task->signal.emit(asio::cancellation_type::terminal);
      });
    }
  }

  asio::awaitable<HandStepAnswer> run() {
    // At least one page is read even if the limit is 0, and a limit above kPagesAtOnce is cut to
    // it, which is also the capacity of the finish channel.
    const std::size_t concurrency = std::clamp<std::size_t>(hands_.limits.max_workers, 1, kPagesAtOnce);
    std::uint8_t retries = 0;
    std::size_t next = 0;
    while (next < screened_.pages.size()) {
      if (!steps_left(hands_)) {
        push_hand_note(hands_, kStepBudgetNote);
        break;
      }
      const auto remaining = work_lead::remaining_hand_budget(hands_);
      std::uint64_t run_length = 0;
      // Finds how many pages may share the batch. A page with a goal or a grant runs alone; plain
      // pages without a grant group up to the next such page. Two plain pages, one with a goal and
      // another plain one give batches of 2, 1 and 1.
      for (std::size_t i = next; i < screened_.pages.size(); ++i) {
        const PageReadEntry& page = screened_.pages[i];
        const bool alone = page.step.goal.has_value() || page.grant.has_value();
        if (alone && run_length > 0) break;
        ++run_length;
        if (alone) break;
      }
      // The subtraction cannot wrap, since steps_left held just above. With 5 pages in the run, a
      // concurrency of 3 and 7 of 10 steps taken, the step term is 2 and limits the batch to 2.
      // The three budget terms leave at least one unit of each for every page.
      const std::uint64_t size =
          remaining ? std::min<std::uint64_t>(
                          {run_length, concurrency, std::uint64_t{hands_.step_budget} - hands_.steps_taken - 1,
                           remaining->model_tokens, remaining->cost_micro_usd, remaining->operations})
                    : 0;
      const auto shares = work_lead::split_budget(hands_, size);
      if (!shares) {
        push_hand_note(hands_, kTokenBudgetNote);
        break;
      }

      std::size_t begun = 0;
      bool capacity = false;
      for (std::size_t i = 0; i < shares->size(); ++i) {
        const PageReadEntry& page = screened_.pages[next + i];
        if (!co_await run_->admit_step(hands_)) {
          // Leaves the loop instead of returning, so that pages of this batch already started are
          // still drained and recorded before the reads end.
          best_ = kAdmissionRefusedOutcome;
          break;
        }
        const BudgetShare budget = page_budget((*shares)[i], page.step.goal.has_value());
        auto step = co_await run_->begin_page_step(hands_, page.step, page.grant);
        if (!step) {
          if (step.error() == kInvalidCode) {
            run_->log("work: phase=page event=begin_refused error=Invalid");
            push_hand_note(hands_, std::string(kPageSkippedNote) + host_text(page.step.url));
            // A skipped page counts as begun so that next moves past it; without this the same
            // invalid page would be offered again in every round. No step is counted for it.
            ++begun;
            continue;
          }
          if (step.error() == kCapacityCode) {
            capacity = true;
          } else {
            run_->log(fmt::format("work: phase=page event=begin_refused error={}", failure_name(step.error())));
            refusal_ = step.error();
          }
          break;
        }
        ++begun;
        count_step(hands_);
        // The step is registered with the run, and its redirect chain opened, before its task
        // starts, so the bookkeeping is in place when the outcome is recorded.
        run_->add_page_step(*step, core::registrable_site_of_url(page.step.url).value_or(""));
        if (page.grant) {
          run_->add_session_step(*step);
          run_->emit_run_event({kSessionPageEvent, page.step.goal.has_value(), run_->address_class(page.step.url)});
        }
        run_->set_run_status(kReadingStatus);
        chains_.push_back({*step, {page.step.url}});
        start(std::nullopt, page_request(page.step, *step, page.grant, budget));
      }

      if (auto ended = co_await drain()) co_return *ended;
      // A refusal outranks an outcome: the true first field tells the caller that the code is an
      // error and not a result of the pages.
      if (refusal_ != kNoRefusal) co_return HandStepAnswer{true, refusal_};
      if (best_ != kNoOutcome) co_return HandStepAnswer{false, best_};
      // Only a batch that began nothing waits for open steps. If some pages did begin, the rest
      // are simply offered again in the next round, as next advances by the begun count alone. A
      // retry answer keeps next where it is, so the same pages are tried again.
      if (begun == 0 && capacity) {
        const work_lead::seams::OpenStepsWait wait = co_await run_->wait_open_steps(hands_, retries);
        if (wait.kind == work_lead::seams::OpenStepsWait::Kind::Retry) continue;
        if (wait.kind == work_lead::seams::OpenStepsWait::Kind::DoNotRetry) {
          co_return HandStepAnswer{false, kCancelledCode};
        }
        co_return HandStepAnswer{true, wait.code};
      }
      if (begun > 0) retries = 0;
      next += begun;
    }
    if (refusal_ != kNoRefusal) co_return HandStepAnswer{true, refusal_};
    if (best_ != kNoOutcome) co_return HandStepAnswer{false, best_};
    co_return HandStepAnswer{false, kNoOutcome};
  }

 private:
  struct Chain {
    ids::WorkStepId step;
    std::vector<std::string> addresses;
  };
  struct Queued {
    PageTaskSlot slot;
    PageOutcome outcome;
  };
  struct RunningTask {
    explicit RunningTask(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    bool ended = false;
  };

  // Once this is true, drain() goes on recording finished pages but starts no second attempt and
  // follows no redirect.
  bool ended() const { return best_ != kNoOutcome || refusal_ != kNoRefusal; }

  PageTaskRequest page_request(const PageRead& step, const ids::WorkStepId& id,
                               const std::optional<SiteSessionGrant>& grant, const BudgetShare& budget) {
    PageTaskRequest request;
    request.step = step;
    request.step_id = id;
    request.grant = grant;
    request.exchange = run_->new_page_exchange();
    request.heading = run_->task_text();
    const std::optional<std::string> job_board = run_->job_board_instruction(step.url);
    if (job_board) request.heading += "\n\n" + *job_board;
    request.context = run_->context_text();
    request.budget = budget;
    request.hops = run_->page_hops();
    work_lead::SiteAccessRules& rules = run_->site_rules();
    const std::string host = host_text(step.url);
    request.flags.refused_by_person = work_lead::is_site_refused(rules, host);
    request.flags.slow_page = job_board.has_value();
    if (step.goal) {
      // The flags below are set only for a step with a goal. Consent and selection are found by
      // comparing addresses with the screened lists, so a step followed to a redirect's target has
      // them only if that target is itself listed.
      const std::string site = core::registrable_site_of_url(step.url).value_or("");
      request.flags.listed_site = work_lead::site_decision_for_host(rules, host) != work_lead::kSiteDecisionNone;
      request.flags.second_list_site = run_->in_second_site_list(site);
      request.flags.consent = std::ranges::find(screened_.consent, step.url) != screened_.consent.end();
      request.flags.selected = std::ranges::find(screened_.selected, step.url) != screened_.selected.end();
    }
    request.flags.run_flag = run_->run_page_flag();
    return request;
  }

  // Puts a task in flight and remembers its request under a slot number. Slots are only ever
  // appended, so the number a task sends back stays valid. A first usage marks a second attempt:
  // it is what stops a further retry and what adds both spends together in record(). The task
  // holds shared pointers to the run and the channel, so it can finish after this object is gone.
  void start(std::optional<HandUsage> first_usage, PageTaskRequest request) {
    const std::size_t slot = slots_.size();
    slots_.push_back(PageTaskSlot{first_usage, request});
    ++in_flight_;
    // Each task runs on a strand of its own, where its cancellation is also emitted: a signal is never touched from
    // two threads, and it outlives the task that holds its slot.
    auto task = std::make_shared<RunningTask>(asio::make_strand(executor_));
    running_.push_back(task);
    asio::co_spawn(
        task->strand,
        [run = run_, finished = finished_, task, slot,
         request = std::move(request)]() mutable -> asio::awaitable<void> {
          PageOutcome outcome;
          // Every task must send exactly one finished page, because drain() lowers in_flight_ only
          // on receiving one. An exception that escaped here would leave it waiting for a page
          // that never reports.
          try {
            outcome = co_await run->run_page_task(std::move(request));
          } catch (...) {
            outcome = PageOutcome{};
            outcome.failure = std::string(kPageCouldNotOpen);
          }
          task->ended = true;
          // Never blocks: at most three tasks are in flight and the channel holds three.
          (void)finished->try_send(asio::error_code{}, FinishedPage{slot, std::move(outcome)});
        },
        asio::bind_cancellation_slot(task->signal.slot(), asio::detached));
  }

  // The reference points into chains_ and is good only until something is appended to it. A second
  // attempt keeps its step id and so finds the chain of the first; an unknown step gets a chain
  // without addresses, which redirect() counts as hop 0.
  Chain& chain_of(const ids::WorkStepId& step) {
    const auto found = std::ranges::find(chains_, step, &Chain::step);
    if (found != chains_.end()) return *found;
    return chains_.emplace_back(Chain{step, {}});
  }

  // Waits until no page is in flight and the retry queue is empty; the end of the reads when a wait ended the run.
  asio::awaitable<std::optional<HandStepAnswer>> drain() {
    while (in_flight_ > 0 || !retry_queue_.empty()) {
      if (in_flight_ == 0) {
        // Queued retries are run only when nothing is in flight, one at a time and from the back
        // of the queue. If the reads have ended in the meantime, the first outcome is recorded
        // instead of being lost.
        Queued queued = std::move(retry_queue_.back());
        retry_queue_.pop_back();
        if (ended()) {
          co_await record(queued.slot, std::move(queued.outcome));
        } else {
          co_await second_attempt(std::move(queued.slot), std::move(queued.outcome));
        }
        continue;
      }
      const std::shared_ptr<FinishChannel> finished = finished_;
      auto page = co_await run_->attend_page_read(hands_, [finished]() -> asio::awaitable<FinishedPage> {
        co_return co_await finished->async_receive(asio::use_awaitable);
      });
      // Returns with tasks possibly still in flight; the destructor then cancels those.
      if (!page) co_return HandStepAnswer{true, page.error()};
      --in_flight_;
      // A copy, not a reference: second attempts and redirects append to slots_, which may move
      // its elements while this slot is still in use.
      PageTaskSlot slot = slots_.at(page->slot);
      PageOutcome outcome = std::move(page->outcome);
      // Fitted before the retry test, so a first attempt that broke its budget becomes a plain
      // over-budget failure and is not tried again.
      outcome = fit_outcome_to_budget(std::move(outcome), slot.request.budget);
      // The separate not-ready test also covers pages with a goal, for which page_retry_wanted
      // accepts only the unsettled failure.
      if (!slot.first_usage && !ended() && (page_not_ready(outcome) || page_retry_wanted(slot.request, outcome))) {
        if (in_flight_ > 0) {
          retry_queue_.push_back({std::move(slot), std::move(outcome)});
        } else {
          co_await second_attempt(std::move(slot), std::move(outcome));
        }
        continue;
      }
      co_await record(slot, std::move(outcome));
    }
    co_return std::nullopt;
  }

  // A page's one second attempt, with what its first attempt left of its budget; its first outcome is recorded when
  // nothing is left or the step is not admitted. No session key is stored for the retry.
  asio::awaitable<void> second_attempt(PageTaskSlot slot, PageOutcome outcome) {
    const bool admitted = co_await run_->admit_step(hands_);
    const auto remaining = remaining_page_budget(slot.request.budget, outcome.usage);
    if (!admitted || !remaining) {
      co_await record(slot, std::move(outcome));
      co_return;
    }
    run_->emit_run_event({kPageRetriedEvent, slot.request.step.goal.has_value(), 0});
    const HandUsage first = outcome.usage;
    // The retry runs under the same step id, so no new step is begun or counted; the step is
    // settled once, when this second outcome is recorded.
    start(first, retry_page_spec(slot.request, outcome, *remaining));
  }

  // Settles a page's step and folds the result into the state of the reads. This runs for each
  // finished page even after the reads have ended, so that begun steps do not stay open.
  asio::awaitable<void> record(const PageTaskSlot& slot, PageOutcome outcome) {
    // A second attempt's step carries what both attempts spent: the first one's was never recorded.
    if (slot.first_usage) {
      outcome.usage = attempts_usage(*slot.first_usage, outcome);
      outcome.measured = true;
    }
    const auto recorded = co_await run_->finish_step_outcome(hands_, slot.request.step_id, outcome);
    if (!recorded) {
      if (refusal_ == kNoRefusal) {
        run_->log(fmt::format("work: phase=page event=settle_refused error={}", failure_name(recorded.error())));
        refusal_ = recorded.error();
      }
    } else if (*recorded == kInterruptedOutcome || (*recorded != kNoOutcome && best_ == kNoOutcome)) {
      best_ = *recorded;
    }
    if (outcome.final_address && !ended()) co_await redirect(slot, outcome);
  }

  // Starts a new step for the address a page ended on, if it may be followed. Pages read under a
  // grant or with carried state are not followed, nor is a target already in the chain, which
  // stops loops. The follow has a step of its own, spends from what the page's budget has left,
  // and counts as a first attempt.
  asio::awaitable<void> redirect(const PageTaskSlot& slot, const PageOutcome& outcome) {
    if (!co_await run_->admit_step(hands_)) co_return;
    const PageTaskRequest& request = slot.request;
    const std::string& target = *outcome.final_address;
    const std::optional<PageRead> follow = redirect_follow_step(request.step, target);
    Chain& chain = chain_of(request.step_id);
    // The hop is the number of redirects already followed: a chain of one address is at hop 0, and
    // following it gives the new step two addresses and hop 1. Following stops once the hop
    // reaches kRedirectHopsMax.
    const std::size_t hop = chain.addresses.empty() ? 0 : chain.addresses.size() - 1;
    const bool wanted = follow && !request.grant && !request.carried_state && hop < kRedirectHopsMax &&
                        std::ranges::find(chain.addresses, target) == chain.addresses.end() && steps_left(hands_);
    run_->log(fmt::format("work: phase=page event=redirected same_site={} hop={} followed={}",
                          same_site(request.step.url, target), hop, wanted));
    if (!wanted) co_return;
    const auto remaining = remaining_page_budget(request.budget, outcome.usage);
    if (!remaining) co_return;
    auto step = co_await run_->begin_page_step(hands_, *follow, std::nullopt);
    if (!step) {
      refusal_ = step.error();
      co_return;
    }
    count_step(hands_);
    run_->add_page_step(*step, core::registrable_site_of_url(follow->url).value_or(""));
    // An entry that already names this step is updated, so one redirect does not appear twice in
    // the list; otherwise a new entry is added as followed.
    const auto record = std::ranges::find(hands_.redirects, request.step_id, &work_lead::HandRedirect::met_at);
    if (record != hands_.redirects.end()) {
      record->followed = true;
      record->read_by = *step;
    } else {
      hands_.redirects.push_back({target, true, *step, request.step_id});
    }
    run_->set_run_status(kReadingStatus);
    // Looked up again and copied: the chain must not be read through an older reference after the
    // awaits, and the append below may move the elements of chains_.
    std::vector<std::string> addresses = chain_of(request.step_id).addresses;
    addresses.push_back(target);
    chains_.push_back({*step, std::move(addresses)});
    start(std::nullopt, page_request(*follow, *step, std::nullopt, *remaining));
  }

  PartHands& hands_;
  std::shared_ptr<PageReadRun> run_;
  ScreenedPages screened_;
  asio::any_io_executor executor_;
  std::shared_ptr<FinishChannel> finished_;
  std::vector<PageTaskSlot> slots_;
  std::vector<std::shared_ptr<RunningTask>> running_;
  std::size_t in_flight_ = 0;
  std::vector<Queued> retry_queue_;
  std::vector<Chain> chains_;
  std::uint8_t best_ = kNoOutcome;
  std::uint8_t refusal_ = kNoRefusal;
};

}  // namespace

// Reads the Work record, screens the steps, then reads what is left; a failed record read or
// screening returns its answer before any page starts. The hands are used by reference throughout,
// so the caller must keep them alive until the coroutine ends.
asio::awaitable<HandStepAnswer> read_part_pages(PartHands& hands, std::shared_ptr<PageReadRun> run,
                                                std::vector<HandStepRequest> steps) {
  const auto work = co_await run->read_work_record();
  if (!work) co_return HandStepAnswer{true, work.error()};
  // Held until the reads return: the guards keep this run's re-checks of the Work's sites in the registry.
  ClosedSites closed{collect_unresolved_sites(*work), {}, {}};
  auto screened = co_await screen_page_steps(hands, *run, closed, std::move(steps));
  if (!screened) co_return screened.error();
  // The run is given away only here, after the screening that still used it. Being declared after
  // the closed sites, the reads are destroyed first and cancel their tasks while the guards are
  // still held.
  PageReads reads(hands, std::move(run), std::move(*screened), co_await asio::this_coro::executor);
  co_return co_await reads.run();
}

}  // namespace nomvel::app::work_agent_reads
