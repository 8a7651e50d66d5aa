#include "nomvel/app/work_runtime/part_page_reads.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <variant>

#include "../work_lead/lead_turns.hpp"
#include "../work_lead/part_start.hpp"
#include "nomvel/app/work_agent_reads/job_boards.hpp"
#include "nomvel/app/work_commands/sites.hpp"
#include "nomvel/app/work_context/page_exchange.hpp"
#include "nomvel/app/work_lead/keep_going.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/app/work_runtime/store_road.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/step_facts.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_runtime {

namespace {

namespace wl = work_lead;
namespace war = work_agent_reads;
namespace rt = core::work::runtime;
namespace ids = core::work::ids;
namespace u8 = core::utf8;

// The page tasks' refusal reasons.
constexpr std::uint8_t kPageRefusedRequest = 0;
constexpr std::uint8_t kPageNotOpened = 2;
constexpr std::uint8_t kPageNotOpenedInTime = 3;
constexpr std::uint8_t kPageProfileUnavailable = 4;
constexpr std::uint8_t kPageBrowserUnavailable = 5;
constexpr std::uint8_t kPageTaskStopped = 7;

constexpr std::string_view kBrowseReadOnlyText =
    "Only the page's text was read: nothing on it was clicked, typed or sent for the goal.";
constexpr std::string_view kBrowseAnsweredText =
    "A page agent worked toward the goal on this page in the browser, without the person's session; what follows is "
    "its answer, not the page's own text.";
constexpr std::string_view kBrowserServesText = "\n\nThis serves the run's task: ";

// The road's own site lookups, for a run that was given none.
class PartPageSiteNames final : public wl::seams::SiteNames {
 public:
  std::vector<std::string> known_app_hosts_in_text(std::string_view text) override {
    return work_commands::known_app_hosts_in_text(text);
  }
  std::optional<std::string> registrable_site_of_url(std::string_view url) override {
    return core::registrable_site_of_url(url);
  }
};

// The step's note: the page's title, when it has one, over its address, and the opening of its text, within the
// store's bound (the ellipsis that marks a cut is three bytes of the bound). The reader keeps no control character in
// what it read.
std::string part_page_note(const WorkPageText& page) {
  const std::string heading = page.title.empty() ? page.address : page.title + "\n" + page.address;
  return u8::clip_with_ellipsis(heading + "\n" + page.text, rt::kStepNoteBytes - 2);
}

// The page agent's question goes to the person as a question of the run's, with no choices: they answer in their
// own words. A run that stopped meanwhile stops its page agent too. The task holds its run weakly: whoever keeps a
// task (a record of what was asked) must not keep the run, which holds what keeps the task.
asio::awaitable<BrowserPageReply> ask_for_page_agent(PartPageReads& reads, std::weak_ptr<wl::WorkRunHandle> held,
                                                     std::string question, BrowserPageQuestionEnd end) {
  const auto run = held.lock();
  if (!run) co_return BrowserPageReply{BrowserPageReplyKind::RunStopped, {}};
  wl::RunQuestion asked{std::move(question), {}};
  asked.ended_elsewhere = std::move(end.ended);
  asked.ended_text = std::move(end.text);
  const wl::PersonAnswer answer = co_await reads.ask(std::move(asked));
  // A stop settles the question without an answer before the run has seen the stop itself: the Work is asked, so
  // that the agent stops rather than going on as though the person had let the question pass.
  if (!(co_await wl::watch_run_liveness(run))) co_return BrowserPageReply{BrowserPageReplyKind::RunStopped, {}};
  co_return browser_page_reply(answer);
}

// How a failed page is settled: by its reason, or, when the page's own sentence names what the site asked of the
// person or that it would not come up, by that sentence, which the Work keeps as the site's need.
wl::PageTaskRefused part_page_refusal(const war::PageOutcome& outcome) {
  wl::PageTaskRefused refused{outcome.failure_code.value_or(kPageNotOpened)};
  const std::optional<war::UnresolvedNeed> need =
      outcome.failure ? war::failure_text_need(*outcome.failure) : std::nullopt;
  if (!need) return refused;
  refused.page_text = *outcome.failure;
  // The page outcome kinds the lead's note is chosen by, in the needs' order: sign-in, human check, site error.
  static constexpr std::array<std::uint8_t, 3> kNeedOutcomeKinds{10, 11, 17};
  refused.outcome_kind = kNeedOutcomeKinds[static_cast<std::size_t>(*need)];
  return refused;
}

war::PageOutcome part_page_failure(std::uint8_t reason, std::string_view text) {
  war::PageOutcome outcome;
  outcome.kind = war::kFailedOutcome;
  outcome.failure_code = reason;
  outcome.failure = std::string(text);
  // The reader spends no model tokens: a read is one operation, and a page that never reached it none.
  outcome.measured = true;
  return outcome;
}

}  // namespace

std::string browser_page_objective(std::string_view goal, std::string_view heading) {
  std::string objective = u8::clip_with_ellipsis(goal, kBrowserObjectiveBytes);
  const std::string_view task = u8::trim_white_space(heading);
  if (task.empty() || objective.size() + kBrowserServesText.size() + 16 > kBrowserObjectiveBytes) return objective;
  objective += kBrowserServesText;
  objective += u8::clip_with_ellipsis(task, kBrowserObjectiveBytes - objective.size());
  return objective;
}

std::uint8_t browser_fault_reason(BrowserPageFault fault) {
  switch (fault) {
    case BrowserPageFault::Refused:
      return kPageRefusedRequest;
    case BrowserPageFault::Unavailable:
      return kPageProfileUnavailable;
    case BrowserPageFault::TimedOut:
      return kPageNotOpenedInTime;
    case BrowserPageFault::Stopped:
      return kPageTaskStopped;
    case BrowserPageFault::NotOpened:
    case BrowserPageFault::Failed:
    case BrowserPageFault::NoAnswer:
      break;
  }
  return kPageNotOpened;
}

std::uint8_t page_fault_reason(WorkPageFault fault) {
  switch (fault) {
    case WorkPageFault::NotPublic:
    case WorkPageFault::LocalNotAllowed:
      return kPageRefusedRequest;
    case WorkPageFault::TimedOut:
      return kPageNotOpenedInTime;
    case WorkPageFault::Unreachable:
    case WorkPageFault::Refused:
    case WorkPageFault::NotAPage:
    case WorkPageFault::SignInAsked:
      break;
  }
  return kPageNotOpened;
}

BrowserPageReply browser_page_reply(const wl::PersonAnswer& answer) {
  switch (answer.kind) {
    case wl::PersonAnswerKind::Answered:
      return {BrowserPageReplyKind::Answered, answer.text};
    case wl::PersonAnswerKind::Unanswered:
      return {BrowserPageReplyKind::Unanswered, {}};
    case wl::PersonAnswerKind::NotAsked:
      break;
  }
  return {};
}

PartPageReads::PartPageReads(PartPageReadsPlan plan) : plan_(std::move(plan)) {
  names_ = plan_.lead->handle->site_names;
  if (!names_) names_ = std::make_shared<PartPageSiteNames>();
  rules_.private_run = plan_.private_run;
}

std::optional<std::string> PartPageReads::page_text(const ids::WorkStepId& step) {
  std::scoped_lock held(lock_);
  const auto found = shown_.find(step);
  if (found == shown_.end()) return std::nullopt;
  return found->second;
}

asio::awaitable<std::expected<rt::WorkRuntimeProjection, std::uint8_t>> PartPageReads::read_work_record() {
  co_return co_await plan_.read_work();
}

war::DurableRecheck PartPageReads::recheck_key() {
  const wl::WorkRunHandle& run = *plan_.lead->handle;
  return war::DurableRecheck{run.execution, run.attempt, plan_.work, run.run_key, {}};
}

std::string PartPageReads::objective_text() { return plan_.lead->request_text; }

// The lead's request text carries the decisions the Work held when the run began; these are the ones the person made
// since, in this run.
std::vector<UserDecision> PartPageReads::user_decisions() { return wl::run_user_decisions(*plan_.lead->handle); }

wl::seams::SiteNames& PartPageReads::site_names() { return *names_; }

void PartPageReads::apply_job_board_default(war::PageRead& step) {
  step = war::apply_job_board_default(std::move(step));
}

std::optional<std::string> PartPageReads::job_board_instruction(std::string_view address) {
  if (!war::is_job_board_url(address)) return std::nullopt;
  return std::string(war::kJobBoardInstruction);
}

// The lead names no address list and no second site list for its parts.
bool PartPageReads::in_run_address_list(std::string_view) { return false; }
bool PartPageReads::in_second_site_list(std::string_view) { return false; }

std::optional<std::string> PartPageReads::known_app_web_address(std::string_view address) {
  return work_commands::slack_client_address(address);
}

std::optional<std::string> PartPageReads::known_site_start_address(std::string_view address) {
  return work_commands::web_app_landing_address(address);
}

// A budget question the person already answered with anything but "Keep going" in this run, word for word, is not
// put to them again: nothing was spent since they said no, so their answer stands and the page is dropped.
asio::awaitable<war::TopUpAnswer> PartPageReads::ask_budget_top_up(wl::PartHands& hands) {
  const std::string question = wl::used_cost_question(hands.usage.cost_micro_usd);
  for (const UserDecision& decision : wl::run_user_decisions(*plan_.lead->handle)) {
    if (decision.question == question && !wl::is_keep_going(u8::trim_white_space(decision.answer))) {
      co_return war::TopUpAnswer{war::TopUpAnswer::Kind::Spent, {}};
    }
  }
  co_return co_await war::ask_budget_top_up(hands, *this);
}

// The reader carries none of the person's cookies: as this road reads them, the person is signed in nowhere, so
// no page waits for the person's consent to open in their session.
asio::awaitable<std::optional<std::uint8_t>> PartPageReads::signed_in_hint(std::string_view) {
  co_return std::uint8_t{0};
}

wl::SiteAccessRules& PartPageReads::site_rules() { return rules_; }

void PartPageReads::record_site_access_outcome(wl::PartHands& hands, std::string_view host,
                                               const wl::SiteAccessState& state) {
  const auto* refused = std::get_if<wl::SiteNoGrant>(&state);
  if (refused == nullptr || refused->reason > wl::kNoGrantDeclined) return;
  static constexpr std::array<std::string_view, 4> kWhy{
      "this is a private run", "the person never lets the agent use it",
      "it is a sensitive site the person has not opened to the agent", "the person said not now"};
  wl::emit_run_event(*plan_.lead->handle, wl::run_event::SessionRefused{refused->reason});
  wl::push_hand_note(hands, fmt::format("{} is worked on without the person's session in this run: {}.",
                                        work_commands::app_display_name_for_host(host), kWhy[refused->reason]));
}

std::string PartPageReads::task_text() { return plan_.lead->request_text; }
std::string PartPageReads::context_text() { return {}; }
// Neither page task reads a hop count: the reader follows no link, the page agent keeps to its own step budget.
std::uint8_t PartPageReads::page_hops() { return 0; }
bool PartPageReads::run_page_flag() { return false; }

// The run's lists of page and session steps serve the page attendant and the page runtime, neither of which this
// road has: nothing reads them, so none is kept.
void PartPageReads::add_page_step(const ids::WorkStepId&, std::string_view) {}
void PartPageReads::add_session_step(const ids::WorkStepId&) {}

asio::awaitable<bool> PartPageReads::admit_step(wl::PartHands&) {
  co_return co_await wl::check_run_may_continue(plan_.lead->handle);
}

asio::awaitable<std::expected<ids::WorkStepId, std::uint8_t>> PartPageReads::begin_page_step(
    wl::PartHands&, const war::PageRead& read, const std::optional<war::SiteSessionGrant>&) {
  const std::shared_ptr<wl::WorkRunHandle> run = plan_.lead->handle;
  wl::WorkRunStep step =
      wl::begin_run_step(*run, read, rt::WorkStepStatus::Running, plan_.part, wl::work_file_time_now(*run));
  // The page reads count a begun page themselves.
  std::uint32_t scratch = 0;
  auto begun = co_await wl::admit_and_begin_step(run, step, scratch);
  if (begun) {
    std::scoped_lock held(lock_);
    begun_.insert_or_assign(*begun, std::move(step));
  }
  co_return begun;
}

asio::awaitable<wl::seams::OpenStepsWait> PartPageReads::wait_open_steps(wl::PartHands&, std::uint8_t& retries) {
  co_return co_await wl::wait_open_steps(plan_.lead->handle, retries, plan_.wait_change);
}

asio::awaitable<std::expected<std::uint8_t, std::uint8_t>> PartPageReads::finish_step_outcome(
    wl::PartHands& hands, const ids::WorkStepId& id, const war::PageOutcome& outcome) {
  std::optional<wl::WorkRunStep> step;
  std::optional<WorkPageText> page;
  bool by_agent = false;
  {
    std::scoped_lock held(lock_);
    if (auto found = begun_.extract(id)) step = std::move(found.mapped());
    if (auto found = read_.extract(id)) page = std::move(found.mapped());
    by_agent = answered_.erase(id) != 0;
  }
  if (!step) co_return std::unexpected(static_cast<std::uint8_t>(WorkFailureV1::NotFound));
  wl::StepTaskResult result;
  bool held_page = false;
  if (outcome.measured) result.usage = outcome.usage;
  if (outcome.kind == war::kStoppedOutcome) {
    result.end = wl::PageTaskRefused{kPageTaskStopped};
  } else if (page && outcome.kind != war::kFailedOutcome) {
    wl::PageStepEnd end;
    end.message = part_page_note(*page);
    end.opened = true;
    // The page is kept with the step's settle as its evidence, as the lead's reads keep theirs, and is a source of
    // the run under its own key: the part's objects, and the lead's, cite it.
    wl::WorkRunHandle& run = *plan_.lead->handle;
    const ids::WorkArtifactId read = ids::WorkArtifactId::generate();
    if (plan_.hold_page) {
      plan_.hold_page(id, lead_page_record(run, read, *page));
      held_page = true;
      step->evidence = read;
      end.sources.push_back(wl::PageSourceRef{{read.value().hi, read.value().lo}, 1});
    }
    const auto* asked = std::get_if<rt::step_kind::Read>(&step->kind);
    const bool goal = asked != nullptr && asked->goal.has_value();
    const std::string_view note = by_agent ? kBrowseAnsweredText : goal ? kBrowseReadOnlyText : "";
    std::string shown = lead_page_text(*page, keep_lead_page_source(run, *page, read), note);
    result.end = std::move(end);
    std::scoped_lock held(lock_);
    shown_.insert_or_assign(id, std::move(shown));
  } else {
    result.end = part_page_refusal(outcome);
  }
  const wl::seams::HandStepAnswer answer =
      co_await wl::finish_step_outcome(plan_.lead->handle, hands, std::move(*step), std::move(result));
  if (held_page && plan_.drop_page) plan_.drop_page(id);
  if (answer.stop) co_return std::unexpected(answer.code);
  co_return answer.code;
}

std::shared_ptr<void> PartPageReads::new_page_exchange() { return work_context::new_page_exchange(); }

// A page with a goal goes to the browser's page task when the run has one; any other page, or every page of a run
// without it, has its public text read through the run's page reader, which follows the page's redirects itself.
asio::awaitable<war::PageOutcome> PartPageReads::run_page_task(war::PageTaskRequest request) {
  const std::optional<std::string>& goal = request.step.goal;
  if (plan_.browser && plan_.browser_model && goal && !u8::trim_white_space(*goal).empty()) {
    co_return co_await run_browser_task(request, *goal);
  }
  co_return co_await read_page_text(request);
}

// The page agent's answer stands as what the step read, on the page where the agent ended; it opens http and https
// addresses as a browser does, and the browser's side refuses the ones its page tasks may not open.
asio::awaitable<war::PageOutcome> PartPageReads::run_browser_task(const war::PageTaskRequest& request,
                                                                  std::string_view goal) {
  const auto parsed = url::parse(request.step.url);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http") || parsed->host().empty()) {
    co_return part_page_failure(kPageRefusedRequest, wl::page_refusal_text(kPageRefusedRequest));
  }
  const bool local = loopback_page_host(parsed->href()).has_value();
  if (local && !co_await local_page_allowed(parsed->href())) {
    co_return part_page_failure(kPageRefusedRequest, work_page_fault_text(WorkPageFault::LocalNotAllowed));
  }
  BrowserPageEnd ended = co_await plan_.browser->run(BrowserPageTask{
      .start = std::string(parsed->href()),
      .objective = browser_page_objective(goal, request.heading),
      .model = *plan_.browser_model,
      .ask =
          [this, run = std::weak_ptr(plan_.lead->handle)](std::string question, BrowserPageQuestionEnd end) {
            return ask_for_page_agent(*this, run, std::move(question), std::move(end));
          },
      .local_start_allowed = local});
  // The agent's model calls count against the part's budget however the task ended; a call whose cost is not known
  // may still have been charged.
  const auto spent = [&ended](war::PageOutcome& outcome) {
    outcome.measured = true;
    outcome.usage.tokens = ended.spend.tokens;
    outcome.usage.cost_micro_usd = ended.spend.cost_micro_usd;
    outcome.usage.operations = 1;
    outcome.usage.may_have_been_charged = ended.spend.calls > 0 && !ended.spend.priced;
  };
  auto& answered = ended.result;
  if (!answered) {
    war::PageOutcome outcome;
    if (answered.error() == BrowserPageFault::Stopped) {
      outcome.kind = war::kStoppedOutcome;
    } else {
      const std::uint8_t reason = browser_fault_reason(answered.error());
      outcome = part_page_failure(reason, wl::page_refusal_text(reason));
    }
    spent(outcome);
    co_return outcome;
  }
  WorkPageText page;
  page.address = answered->address.empty() ? std::string(parsed->href()) : std::move(answered->address);
  page.text = u8::clip_with_ellipsis(answered->answer, kWorkPageTextBytes);
  war::PageOutcome outcome;
  spent(outcome);
  std::scoped_lock held(lock_);
  read_.insert_or_assign(request.step_id, std::move(page));
  answered_.insert(request.step_id);
  co_return outcome;
}

asio::awaitable<war::PageOutcome> PartPageReads::read_page_text(const war::PageTaskRequest& request) {
  if (!plan_.reader) {
    co_return part_page_failure(kPageBrowserUnavailable, wl::page_refusal_text(kPageBrowserUnavailable));
  }
  const std::optional<std::string> address = lead_read_address(request.step.url);
  if (!address) {
    co_return part_page_failure(kPageRefusedRequest, work_page_fault_text(WorkPageFault::NotPublic));
  }
  const bool local = loopback_page_host(*address).has_value();
  if (local && !co_await local_page_allowed(*address)) {
    co_return part_page_failure(kPageRefusedRequest, work_page_fault_text(WorkPageFault::LocalNotAllowed));
  }
  auto page = local ? co_await plan_.reader->read_local_page(*address) : co_await plan_.reader->read_page(*address);
  war::PageOutcome outcome;
  if (!page) {
    std::string_view failure = work_page_fault_text(page.error());
    // A page that did not come up in time gets one second attempt; one that fails the same way again tells that the
    // site is slowing the run down, which closes the site to the Work's later reads.
    if (page.error() == WorkPageFault::TimedOut) {
      failure = request.retry_of && war::page_not_ready(*request.retry_of) ? war::kSiteSlowFailureText
                                                                           : war::kPageNotReadyText;
    }
    outcome = part_page_failure(page_fault_reason(page.error()), failure);
  } else {
    outcome.measured = true;
    std::scoped_lock held(lock_);
    read_.insert_or_assign(request.step_id, std::move(*page));
  }
  outcome.usage.operations = 1;
  co_return outcome;
}

asio::awaitable<bool> PartPageReads::local_page_allowed(std::string_view address) {
  const std::optional<std::string> host = loopback_page_host(address);
  if (!host) co_return true;
  if (!plan_.local_sites) co_return false;
  // Asked while the run's parts work, which they go on with.
  co_return co_await plan_.local_sites->admitted(*host, local_site_question(plan_.lead, wl::kRunStatusPartRunning));
}

// Neither page task asks the person through the attendant (a browser task's agent asks through the run's own
// question road), so there is nothing to carry while the pages run.
asio::awaitable<std::expected<war::FinishedPage, std::uint8_t>> PartPageReads::attend_page_read(
    wl::PartHands&, war::NextFinishedPage next) {
  co_return co_await next();
}

// No page of this road opens in the person's session, the one place the class is told.
std::uint8_t PartPageReads::address_class(std::string_view address) { return url::parse(address) ? 0 : 3; }

void PartPageReads::emit_run_event(const war::PageReadEvent& event) {
  wl::WorkRunHandle& run = *plan_.lead->handle;
  if (event.kind == war::kPageRetriedEvent) wl::emit_run_event(run, wl::run_event::PageRetried{});
  if (event.kind == war::kSessionPageEvent) {
    wl::emit_run_event(run, wl::run_event::SessionPageBegun{event.goal, event.address_class});
  }
}

void PartPageReads::set_run_status(std::uint8_t status) { plan_.lead->store->set_run_status(status); }
void PartPageReads::log(std::string_view line) { base::write_work_diagnostic(line); }

std::optional<war::TopUpIncrements> PartPageReads::top_up_increments() {
  if (!plan_.budget_store) return std::nullopt;
  return plan_.top_up;
}

asio::awaitable<wl::PersonAnswer> PartPageReads::ask(wl::RunQuestion question) {
  co_return co_await wl::ask_person_and_wait(plan_.lead->handle, *plan_.lead->store, std::move(question));
}

// A part's budget is a share of what the run has left, which the Work does not keep: storing the part's raised
// share as the run's limits would lower them. The Work keeps the run's own limits raised by the same increments, and
// the run goes on under them once they are stored, as after the lead's own "Keep going".
asio::awaitable<std::optional<std::uint8_t>> PartPageReads::commit_limits(rt::WorkExecutionLimits) {
  if (!plan_.top_up || !plan_.budget_store) co_return static_cast<std::uint8_t>(WorkFailureV1::Invalid);
  wl::WorkRunHandle& run = *plan_.lead->handle;
  const rt::WorkExecutionLimits raised =
      run.with_core([&](wl::WorkRunCore& core) { return war::topped_up_limits(core.limits, *plan_.top_up); });
  const std::optional<std::uint8_t> failed = co_await plan_.budget_store->write_run_budget(raised);
  if (failed && *failed != wl::kBudgetAlreadyWritten) co_return failed;
  run.with_core([&](wl::WorkRunCore& core) { core.limits = raised; });
  co_return std::nullopt;
}

void PartPageReads::top_up_event(bool granted) {
  wl::emit_run_event(*plan_.lead->handle, wl::run_event::KeepGoing{granted});
}

}  // namespace nomvel::app::work_runtime
