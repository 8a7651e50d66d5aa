#pragma once
// The page attendant: while a page read waits for its page tasks, it carries what the page agents need of the person
// to the person and back. A page agent never asks anyone itself: it leaves a site entry request, a hold, or a commit
// proposal in its page exchange, and the attendant turns each into a question or a confirm step of the Work, reads the
// person's answers back from the Work and hands the decisions to the agent.
//
// The attendant is polled in 500-ms slices; the Work is read for answers only when it changed or 5 s passed. What it
// opened for the person (the entry question, the confirmations) lives in `PageAttendance`, which the page read keeps
// across its waits: a wait that gives up (a store refusal) leaves them open, so a decision taken afterwards still
// reaches its page and the page's result still settles its step. What a page leaves open when it ends is closed with
// it.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_agent_reads/page_reads.hpp"
#include "nomvel/app/work_commands/sites.hpp"
#include "nomvel/app/work_context/page_exchange.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/app/work_lead/site_access.hpp"
#include "nomvel/app/work_lead/site_entry.hpp"
#include "nomvel/app/work_screenshots/run_leases.hpp"

namespace nomvel::app::work_agent_reads {

inline constexpr std::chrono::milliseconds kAttendSlice{500};
inline constexpr std::chrono::seconds kAttendReadInterval{5};
inline constexpr std::size_t kProvenanceSitesMax = 8;

inline constexpr std::string_view kPageClosedText = "The page closed before you decided";
inline constexpr std::string_view kCommitNoEffectText = "It ran, but the page did not show that it happened";
inline constexpr std::string_view kCommitPageChangedText = "The page changed before it ran; nothing was sent";
inline constexpr std::string_view kCommitNeverRanText = "The page ended before the step ran";
inline constexpr std::string_view kNeedsYouPrefix = "Needs you on ";
inline constexpr std::string_view kScreenshotWithdrawnText = "The screenshot question is no longer current";
inline constexpr std::string_view kScreenshotAllow = "Allow";
inline constexpr std::string_view kScreenshotAlwaysAllow = "Always allow";
inline constexpr std::string_view kScreenshotNotNow = "Not now";
// `withdraw_screenshot_question`: the question is closed.
inline constexpr std::uint8_t kWithdrawn = 9;

// The page exchange's page state: the agent waits for the entry decision; 0 once the page started.
inline constexpr std::uint8_t kPageWaitsForEntry = work_context::kPageStateStart;
inline constexpr std::uint8_t kPageStarted = 0;
// Hold changes: 0 and 1 hold the page for the person, 2 lets it go.
inline constexpr std::uint8_t kHoldReleased = 2;
// The commit proposal category whose approval for the run allows typing rather than edits.
inline constexpr auto kTypeCategory = core::work::runtime::WorkConfirmCategoryV1::Type;

// The run's page-work record: 1 working, 2 needs the person. Its typed site value is of kind 1 for a hold of kind 0
// and of kind 0 for a hold of kind 1, carrying the page's host.
inline constexpr std::uint8_t kPageWorkWorking = 1;
inline constexpr std::uint8_t kPageWorkNeedsPerson = 2;
struct TypedSiteValue {
  std::uint8_t kind = 0;
  std::string text;
  friend bool operator==(const TypedSiteValue&, const TypedSiteValue&) = default;
};
struct PageWorkRecord {
  std::uint8_t state = kPageWorkWorking;
  std::optional<std::string> reason;
  std::optional<TypedSiteValue> value;
  friend bool operator==(const PageWorkRecord&, const PageWorkRecord&) = default;
};
// 9 when the value fits its kind: kinds 0 and 1 carry a non-blank, valid text without control characters.
std::uint8_t validate_typed_value(const TypedSiteValue& value);

// A page task in flight as the attendant serves it: its place among the page read's slots, its exchange and the host
// of the page it works on.
struct AttendedPage {
  std::size_t slot = 0;
  std::shared_ptr<work_context::PageExchange> exchange;
  std::string host;
  // The page as the run's screenshot leases name it.
  core::Ulid page{};
};

// A confirm step begun for a page agent's commit proposal. A result whose settle the store refused is kept, to be
// settled again at the next pass.
struct PendingConfirmation {
  work_lead::WorkRunStep step;
  std::size_t slot = 0;
  std::shared_ptr<work_context::PageExchange> exchange;
  std::string host;
  std::uint32_t proposal = 0;
  bool type = false;
  bool decided = false;
  std::optional<std::uint8_t> result;
};

// The one entry question open at a time, for the page that asked first.
struct PendingEntryQuestion {
  work_lead::WorkRunStep step;
  work_lead::SiteConsentQuestion question;
  std::size_t slot = 0;
  std::shared_ptr<work_context::PageExchange> exchange;
  std::string host;
};

// A screenshot question put to the person for a page's lease of an origin.
struct ScreenshotQuestion {
  std::shared_ptr<work_screenshots::ScreenshotLease> lease;
  work_lead::WorkRunStep step;
};

// What the attendant opened for the person, kept by the page read across its waits.
struct PageAttendance {
  std::vector<ScreenshotQuestion> screenshot_questions;
  std::optional<PendingEntryQuestion> entry;
  // Entry requests taken while a question was open: asked in turn, while their page still waits.
  std::vector<AttendedPage> deferred_entries;
  std::vector<PendingConfirmation> confirmations;
  std::optional<platform::Clock::time_point> last_read;
  // A page that finished in a wait that gave up: the next wait ends with it, so that no outcome is lost.
  std::optional<FinishedPage> finished;
};

// What the run gives the attendant beside its handle and store calls; each call takes what lock it needs and
// releases it before it returns.
class PageAttendantRun {
 public:
  virtual ~PageAttendantRun() = default;
  // The person's entry decision about `host` (0 Allow, 1 Always, 2 Not now), stored and applied to the run.
  virtual asio::awaitable<void> apply_site_entry_decision(std::string host, std::uint8_t decision) = 0;
  // An approval for the rest of the run: typing on the host, or edits on it without a further question.
  virtual void allow_typing_for_run(std::string_view host) = 0;
  virtual void allow_site_for_run(std::string_view host) = 0;
  // The (site, page text) pairs the run read in the person's sessions, oldest first.
  virtual std::vector<std::pair<std::string, std::string>> session_page_texts() = 0;
  // The run's own page-work record: none when the run names none, the store's code when it could not be read.
  virtual asio::awaitable<std::expected<std::optional<PageWorkRecord>, std::uint8_t>> read_page_work_record() = 0;
  virtual asio::awaitable<void> write_page_work_record(PageWorkRecord record) = 0;
  // The profile's remembered screenshot origins, after `allow` was added when given; the store's failure code.
  virtual asio::awaitable<std::expected<std::vector<std::string>, std::uint8_t>> remembered_screenshot_sites(
      std::optional<std::string> allow) = 0;
};

// What one wait needs: the run, its store calls and the run's part for the attendant.
struct PageAttendantCalls {
  std::shared_ptr<work_lead::WorkRunHandle> run;
  work_lead::seams::LeadStoreCalls* store = nullptr;
  PageAttendantRun* attendant = nullptr;
  // The run's screenshot leases; none when the run takes no screenshots.
  std::shared_ptr<work_screenshots::RunScreenshotRecord> screenshots = nullptr;
};

// The next finished page task, without waiting; none while every page runs.
using TakeFinishedPage = std::function<std::optional<FinishedPage>()>;

// The confirm record a page agent's proposal carries (its serialized `WorkConfirmV1`), none when it does not read.
std::optional<core::work::runtime::WorkConfirmV1> proposal_confirm(const work_context::CommitProposal& proposal);
// The other sites whose page text the proposal's text repeats: the proposal's own site skipped, each once, at most 8.
std::vector<std::string> proposal_provenance(std::string_view host, std::string_view text,
                                             std::span<const std::pair<std::string, std::string>> page_texts);
// How a page's commit result settles its confirm step: the status and the settle text.
std::pair<core::work::runtime::WorkStepStatus, std::optional<std::string>> commit_result_settlement(
    std::uint8_t outcome);
// The page-work record after a hold change, none when nothing is to be written.
std::optional<PageWorkRecord> record_after_hold(const PageWorkRecord& record, std::uint8_t hold, std::string_view host);
// The person's answer to a screenshot question as asked: 0 Allow, 1 Always allow, 2 anything else (exact match);
// none when the question is not the one this attendant asks for the origin, which never grants.
std::optional<std::uint8_t> screenshot_answer(const work_lead::seams::RunQuestionView& question,
                                              std::string_view origin);
// Whether the lease's own tickets still hold, under its lock.
bool screenshot_lease_holds(const work_screenshots::ScreenshotLease& lease,
                            const work_screenshots::ScreenshotLeaseFlags& flags);
// A new lease decided: refused when the origins could not be read or the lease no longer holds, granted when the
// origin is remembered, asked otherwise; its taken mark cleared in every case.
void decide_new_screenshot_lease(work_screenshots::ScreenshotLease& lease,
                                 const std::expected<std::vector<std::string>, std::uint8_t>& remembered);
std::vector<core::Ulid> attended_page_ids(std::span<const AttendedPage> pages);

namespace attendant_detail {

namespace cw = core::work;

inline bool pending_confirmation_open(const PageAttendance& attendance) {
  for (const PendingConfirmation& pending : attendance.confirmations) {
    if (!pending.decided) return true;
  }
  return false;
}

inline const AttendedPage* page_in_slot(std::span<const AttendedPage> pages, std::size_t slot) {
  for (const AttendedPage& page : pages) {
    if (page.slot == slot) return &page;
  }
  return nullptr;
}

template <class Timer>
asio::awaitable<std::uint8_t> settle(PageAttendantCalls& calls, work_lead::WorkRunStep step,
                                     cw::runtime::WorkStepStatus status, std::optional<std::string_view> text) {
  step.status = status;
  if (text) step.settle_text = std::string(*text);
  co_return co_await work_lead::store_step_settle<Timer>(std::move(step), calls.run);
}

// Raises the entry question for the page; false when the store refused its begin.
template <class Timer>
asio::awaitable<bool> raise_entry_question(PageAttendance& attendance, PageAttendantCalls& calls,
                                           const AttendedPage& page) {
  work_lead::SiteConsentQuestion question =
      work_lead::build_site_consent_question({work_commands::site_display_name(page.host)});
  calls.store->set_run_status(work_lead::kRunStatusAsking);
  work_lead::WorkRunStep step = work_lead::begin_run_step(
      *calls.run,
      cw::runtime::step_kind::Ask{question.prompt, question.options, std::nullopt,
                                  cw::runtime::WorkAskPurposeV1::Entry},
      cw::runtime::WorkStepStatus::Running, std::nullopt, work_lead::work_file_time_now(*calls.run));
  if (!co_await work_lead::store_step_begin<Timer>(step, {}, calls.run)) co_return false;
  attendance.entry = PendingEntryQuestion{std::move(step), std::move(question), page.slot, page.exchange, page.host};
  co_return true;
}

template <class Timer>
asio::awaitable<void> update_hold(PageAttendantCalls& calls, std::uint8_t hold, std::string_view host) {
  auto record = co_await calls.attendant->read_page_work_record();
  // An unreadable record skips this update; the page goes on either way.
  if (!record || !*record) co_return;
  if (auto rewritten = record_after_hold(**record, hold, host)) {
    co_await calls.attendant->write_page_work_record(std::move(*rewritten));
  }
}

// Begins a confirm step for each proposal of the page; false when the store refused a begin.
template <class Timer>
asio::awaitable<bool> take_proposals(PageAttendance& attendance, PageAttendantCalls& calls, const AttendedPage& page) {
  while (auto taken = work_context::take_commit_proposal(*page.exchange)) {
    const std::uint32_t number = taken->second;
    std::optional<cw::runtime::WorkConfirmV1> confirm = proposal_confirm(taken->first);
    if (!confirm) {
      // A proposal that does not read is never put to the person, and never runs.
      work_context::push_commit_decision(*page.exchange, number,
                                         static_cast<std::uint32_t>(cw::runtime::WorkConfirmDecisionV1::Declined));
      continue;
    }
    const auto texts = calls.attendant->session_page_texts();
    confirm->provenance = proposal_provenance(confirm->site, confirm->text.value_or(""), texts);
    confirm->decision.reset();
    const bool type = confirm->category == kTypeCategory;
    std::string host = confirm->site.empty() ? page.host : confirm->site;
    calls.store->set_run_status(work_lead::kRunStatusAsking);
    work_lead::WorkRunStep step = work_lead::begin_run_step(*calls.run, cw::runtime::step_kind::Confirm{*confirm},
                                                            cw::runtime::WorkStepStatus::Running, std::nullopt,
                                                            work_lead::work_file_time_now(*calls.run));
    if (!co_await work_lead::store_step_begin<Timer>(step, {}, calls.run)) {
      // Nobody can be asked: the agent hears no, rather than waiting on a decision that never comes.
      work_context::push_commit_decision(*page.exchange, number,
                                         static_cast<std::uint32_t>(cw::runtime::WorkConfirmDecisionV1::Declined));
      co_return false;
    }
    attendance.confirmations.push_back(
        PendingConfirmation{std::move(step), page.slot, page.exchange, std::move(host), number, type, false, {}});
  }
  co_return true;
}

// Settles the confirm steps whose page reported a result; false when a settle was refused (the entry is kept).
template <class Timer>
asio::awaitable<bool> settle_results(PageAttendance& attendance, PageAttendantCalls& calls, const AttendedPage& page) {
  for (;;) {
    const auto [number, outcome] = work_context::take_commit_result(*page.exchange);
    if (outcome == work_context::kNoCommitResult) break;
    for (PendingConfirmation& pending : attendance.confirmations) {
      if (pending.exchange == page.exchange && pending.proposal == number) pending.result = outcome;
    }
  }
  for (std::size_t i = 0; i < attendance.confirmations.size();) {
    PendingConfirmation& pending = attendance.confirmations[i];
    if (pending.exchange != page.exchange || !pending.result) {
      ++i;
      continue;
    }
    const auto [status, text] = commit_result_settlement(*pending.result);
    const std::uint8_t settled = co_await settle<Timer>(calls, pending.step, status, text);
    if (settled != work_lead::kStepSettled) co_return false;
    attendance.confirmations[i] = std::move(attendance.confirmations.back());
    attendance.confirmations.pop_back();
  }
  co_return true;
}

template <class Timer>
asio::awaitable<void> take_entry_answer(PageAttendance& attendance, PageAttendantCalls& calls,
                                        const work_lead::seams::WorkSnapshot& snapshot) {
  const PendingEntryQuestion& entry = *attendance.entry;
  const auto found = std::ranges::find(snapshot.questions, entry.step.id, &work_lead::seams::RunQuestionView::step);
  if (found == snapshot.questions.end() || !found->answered || !found->answer) co_return;
  const std::uint8_t decision = work_lead::map_consent_answer(entry.question, *found->answer);
  PendingEntryQuestion taken = std::move(*attendance.entry);
  attendance.entry.reset();
  co_await calls.attendant->apply_site_entry_decision(taken.host, decision);
  work_context::set_page_exchange_state(*taken.exchange, static_cast<std::uint8_t>(decision + 1));
}

inline void take_confirm_decisions(PageAttendance& attendance, PageAttendantCalls& calls,
                                   const work_lead::seams::WorkSnapshot& snapshot) {
  for (PendingConfirmation& pending : attendance.confirmations) {
    if (pending.decided) continue;
    const auto found = std::ranges::find(snapshot.decisions, pending.step.id, &work_lead::seams::RunDecisionView::step);
    if (found == snapshot.decisions.end() || !found->decision) continue;
    pending.decided = true;
    if (*found->decision == cw::runtime::WorkConfirmDecisionV1::AllowedForRun) {
      if (pending.type) {
        calls.attendant->allow_typing_for_run(pending.host);
      } else {
        calls.attendant->allow_site_for_run(pending.host);
      }
    }
    work_context::push_commit_decision(*pending.exchange, pending.proposal,
                                       static_cast<std::uint32_t>(*found->decision));
  }
}

// Closes the screenshot question in the Work: 9 once the Work shows it closed (the lease's question cleared), else the
// settle's or the store's code.
template <class Timer>
asio::awaitable<std::uint8_t> withdraw_screenshot_question(PageAttendantCalls& calls, ScreenshotQuestion& question) {
  const std::uint8_t settled =
      co_await settle<Timer>(calls, question.step, cw::runtime::WorkStepStatus::Failed, kScreenshotWithdrawnText);
  if (settled != work_lead::kStepSettled) co_return settled;
  const auto snapshot = co_await calls.store->read_work_snapshot();
  constexpr std::uint8_t kUnreadable = 5;
  if (!snapshot) co_return kUnreadable;
  const auto found = std::ranges::find(snapshot->questions, question.step.id, &work_lead::seams::RunQuestionView::step);
  if (found != snapshot->questions.end() && !found->answered) co_return kUnreadable;
  work_screenshots::clear_lease_question(*question.lease);
  co_return kWithdrawn;
}

// Decides the new leases of the pages and raises the questions of those that must ask; false when the store refused
// a begin.
template <class Timer>
asio::awaitable<bool> serve_screenshot_leases(PageAttendance& attendance, PageAttendantCalls& calls,
                                              std::span<const AttendedPage> pages) {
  namespace ws = work_screenshots;
  const std::vector<core::Ulid> ids = attended_page_ids(pages);
  while (auto lease = ws::take_screenshot_lease(*calls.screenshots, ws::kLeaseUndecided, ids)) {
    decide_new_screenshot_lease(*lease, co_await calls.attendant->remembered_screenshot_sites(std::nullopt));
  }
  while (auto lease = ws::take_screenshot_lease(*calls.screenshots, ws::kLeaseAsking, ids)) {
    calls.store->set_run_status(work_lead::kRunStatusAsking);
    work_lead::WorkRunStep step = work_lead::begin_run_step(
        *calls.run,
        cw::runtime::step_kind::Ask{
            lease->site,
            {std::string(kScreenshotAllow), std::string(kScreenshotAlwaysAllow), std::string(kScreenshotNotNow)},
            std::nullopt,
            cw::runtime::WorkAskPurposeV1::Screenshot},
        cw::runtime::WorkStepStatus::Running, std::nullopt, work_lead::work_file_time_now(*calls.run));
    if (!co_await work_lead::store_step_begin<Timer>(step, {}, calls.run)) {
      ws::close_screenshot_lease(*lease);
      co_return false;
    }
    if (!ws::set_lease_question(*lease, step.id.value())) {
      ws::close_screenshot_lease(*lease);
      const std::uint8_t settled =
          co_await settle<Timer>(calls, std::move(step), cw::runtime::WorkStepStatus::Failed, kPageClosedText);
      if (settled != work_lead::kStepSettled) co_return false;
      continue;
    }
    attendance.screenshot_questions.push_back({std::move(lease), std::move(step)});
  }
  co_return true;
}

// Applies an Allow (0) or Always allow (1) answer; anything else, or a lease that no longer holds, closes it. Always
// allow grants only once the origin is stored, listed back and its change confirmed; a change left unconfirmed keeps
// the origin's slot so.
template <class Timer>
asio::awaitable<void> apply_screenshot_answer(PageAttendantCalls& calls, ScreenshotQuestion& question,
                                              std::uint8_t decision) {
  namespace ws = work_screenshots;
  ws::ScreenshotLease& lease = *question.lease;
  const core::Ulid asked = question.step.id.value();
  const auto ticket = lease.flags
                          .with([&](ws::ScreenshotLeaseFlags& flags) -> std::optional<ws::SiteTicket> {
                            if (flags.state != ws::kLeaseAsking || flags.question != asked) return std::nullopt;
                            if (decision > 1 || !screenshot_lease_holds(lease, flags)) {
                              flags.state = ws::kLeaseClosed;
                              return std::nullopt;
                            }
                            flags.state = ws::kLeaseUndecided;
                            flags.always = decision == 1;
                            return flags.site_ticket;
                          })
                          .value_or(std::nullopt);
  if (!ticket) co_return;
  std::optional<ws::SiteTicket> slot = *ticket;
  if (decision == 1) {
    slot.reset();
    if (auto change = ws::begin_screenshot_site_change(ticket->entry, ws::kSiteChangeFromTicket, ticket->generation)) {
      const auto listed = co_await calls.attendant->remembered_screenshot_sites(lease.site);
      if (listed && std::ranges::find(*listed, lease.site) != listed->end() &&
          ws::confirm_screenshot_site_change(*change) == ws::kSiteConfirmed) {
        slot = ws::SiteTicket{ticket->entry, change->generation()};
      }
    }
  }
  (void)lease.flags.with([&](ws::ScreenshotLeaseFlags& flags) {
    if (flags.state != ws::kLeaseUndecided || flags.question != asked) return;
    flags.always = false;
    if (slot && ws::run_if_site_ticket_current(*slot, [] {})) {
      flags.site_ticket = *slot;
      flags.state = ws::kLeaseGranted;
    } else {
      flags.state = ws::kLeaseClosed;
    }
  });
}

// The person's screenshot answers read from the Work; false when a withdrawal failed.
template <class Timer>
asio::awaitable<bool> take_screenshot_answers(PageAttendance& attendance, PageAttendantCalls& calls,
                                              const work_lead::seams::WorkSnapshot& snapshot) {
  namespace ws = work_screenshots;
  for (std::size_t i = 0; i < attendance.screenshot_questions.size();) {
    ScreenshotQuestion& question = attendance.screenshot_questions[i];
    const auto found =
        std::ranges::find(snapshot.questions, question.step.id, &work_lead::seams::RunQuestionView::step);
    bool done = true;
    if (found == snapshot.questions.end()) {
      ws::close_screenshot_lease(*question.lease);
      ws::clear_lease_question(*question.lease);
    } else if (found->answered) {
      if (const auto decision = screenshot_answer(*found, question.lease->site)) {
        co_await apply_screenshot_answer<Timer>(calls, question, *decision);
      } else {
        ws::close_screenshot_lease(*question.lease);
      }
      ws::clear_lease_question(*question.lease);
    } else if (ws::refresh_screenshot_lease(*question.lease) == ws::kLeaseClosed) {
      if (co_await withdraw_screenshot_question<Timer>(calls, question) != kWithdrawn) co_return false;
    } else {
      done = false;
    }
    if (!done) {
      ++i;
      continue;
    }
    attendance.screenshot_questions[i] = std::move(attendance.screenshot_questions.back());
    attendance.screenshot_questions.pop_back();
  }
  co_return true;
}

// One service pass over the pages in flight; false when the wait gives up.
template <class Timer>
asio::awaitable<bool> service_pass(PageAttendance& attendance, PageAttendantCalls& calls,
                                   std::span<const AttendedPage> pages, bool& started_seen,
                                   work_lead::seams::WorkChangeSubscription* changes) {
  for (const AttendedPage& page : pages) {
    if (work_context::take_entry_request(*page.exchange) != 0) attendance.deferred_entries.push_back(page);
    if (!attendance.entry) {
      while (!attendance.deferred_entries.empty()) {
        AttendedPage next = std::move(attendance.deferred_entries.front());
        attendance.deferred_entries.erase(attendance.deferred_entries.begin());
        if (page_in_slot(pages, next.slot) == nullptr ||
            work_context::page_exchange_state(*next.exchange) != kPageWaitsForEntry) {
          continue;
        }
        if (!co_await raise_entry_question<Timer>(attendance, calls, next)) co_return false;
        break;
      }
    }
    if (const std::uint8_t hold = work_context::take_hold_change(*page.exchange); hold != work_context::kNoHoldChange) {
      co_await update_hold<Timer>(calls, hold, page.host);
    }
    if (!started_seen && work_context::page_exchange_state(*page.exchange) == kPageStarted) {
      started_seen = true;
      work_lead::emit_run_event(*calls.run, work_lead::run_event::PageStarted{});
    }
    if (!co_await take_proposals<Timer>(attendance, calls, page)) co_return false;
    if (!co_await settle_results<Timer>(attendance, calls, page)) co_return false;
  }
  if (calls.screenshots && !co_await serve_screenshot_leases<Timer>(attendance, calls, pages)) co_return false;

  const platform::Clock::time_point now = work_lead::run_now(*calls.run);
  const bool changed = changes != nullptr && changes->change_pending();
  if (!attendance.last_read) attendance.last_read = now;
  const bool due = changed || now - *attendance.last_read >= kAttendReadInterval;
  if (!due) co_return true;
  attendance.last_read = now;
  const bool entry_waits = attendance.entry && page_in_slot(pages, attendance.entry->slot) != nullptr &&
                           work_context::page_exchange_state(*attendance.entry->exchange) == kPageWaitsForEntry;
  if (!entry_waits && !pending_confirmation_open(attendance) && attendance.screenshot_questions.empty()) {
    co_return true;
  }
  const std::optional<work_lead::seams::WorkSnapshot> snapshot = co_await calls.store->read_work_snapshot();
  if (!snapshot) co_return false;
  if (entry_waits) co_await take_entry_answer<Timer>(attendance, calls, *snapshot);
  if (!co_await take_screenshot_answers<Timer>(attendance, calls, *snapshot)) co_return false;
  take_confirm_decisions(attendance, calls, *snapshot);
  co_return true;
}

// Closes what the finished page leaves open; false when a settle was refused.
template <class Timer>
asio::awaitable<bool> end_page(PageAttendance& attendance, PageAttendantCalls& calls, std::size_t slot,
                               std::optional<core::Ulid> page) {
  if (calls.screenshots && page) {
    work_screenshots::close_page_leases(*calls.screenshots, *page);
    for (std::size_t i = 0; i < attendance.screenshot_questions.size();) {
      ScreenshotQuestion& question = attendance.screenshot_questions[i];
      if (question.lease->page != *page) {
        ++i;
        continue;
      }
      if (co_await withdraw_screenshot_question<Timer>(calls, question) != kWithdrawn) co_return false;
      attendance.screenshot_questions[i] = std::move(attendance.screenshot_questions.back());
      attendance.screenshot_questions.pop_back();
    }
  }
  std::erase_if(attendance.deferred_entries, [slot](const AttendedPage& page) { return page.slot == slot; });
  if (attendance.entry && attendance.entry->slot == slot) {
    if (work_context::page_exchange_state(*attendance.entry->exchange) == kPageWaitsForEntry) {
      const std::uint8_t settled =
          co_await settle<Timer>(calls, attendance.entry->step, cw::runtime::WorkStepStatus::Failed, kPageClosedText);
      if (settled != work_lead::kStepSettled) co_return false;
      co_await calls.attendant->apply_site_entry_decision(attendance.entry->host, work_lead::kSiteAnswerNotNow);
    }
    attendance.entry.reset();
  }
  for (std::size_t i = 0; i < attendance.confirmations.size();) {
    PendingConfirmation& pending = attendance.confirmations[i];
    if (pending.slot != slot) {
      ++i;
      continue;
    }
    std::uint8_t settled = 0;
    if (pending.result) {
      const auto [status, text] = commit_result_settlement(*pending.result);
      settled = co_await settle<Timer>(calls, pending.step, status, text);
    } else if (pending.decided) {
      settled = co_await settle<Timer>(calls, pending.step, cw::runtime::WorkStepStatus::Failed, kCommitNeverRanText);
    } else {
      settled = co_await settle<Timer>(calls, pending.step, cw::runtime::WorkStepStatus::Cancelled, kPageClosedText);
    }
    if (settled != work_lead::kStepSettled) co_return false;
    attendance.confirmations[i] = std::move(attendance.confirmations.back());
    attendance.confirmations.pop_back();
  }
  co_return true;
}

}  // namespace attendant_detail

// Serves the pages in flight until one finishes: its outcome, after what it left open was closed; none when the wait
// gave up on a store refusal (the page read waits again, and finds what was open still in `attendance`).
template <class Timer = asio::steady_timer>
asio::awaitable<std::optional<FinishedPage>> attend_page_read(PageAttendance& attendance, PageAttendantCalls calls,
                                                              std::span<const AttendedPage> pages,
                                                              TakeFinishedPage take_finished) {
  std::unique_ptr<work_lead::seams::WorkChangeSubscription> changes = calls.store->subscribe_work_changes();
  bool started_seen = false;
  for (;;) {
    std::optional<FinishedPage> finished = std::exchange(attendance.finished, std::nullopt);
    if (!finished) finished = take_finished();
    if (!finished) {
      Timer slice(co_await asio::this_coro::executor);
      slice.expires_after(kAttendSlice);
      co_await slice.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      finished = take_finished();
    }
    const bool served =
        co_await attendant_detail::service_pass<Timer>(attendance, calls, pages, started_seen, changes.get());
    const AttendedPage* ended = finished ? attendant_detail::page_in_slot(pages, finished->slot) : nullptr;
    const std::optional<core::Ulid> page = ended ? std::optional(ended->page) : std::nullopt;
    if (served && finished && co_await attendant_detail::end_page<Timer>(attendance, calls, finished->slot, page)) {
      co_return finished;
    }
    if (!served || finished) {
      attendance.finished = std::move(finished);
      co_return std::nullopt;
    }
  }
}

}  // namespace nomvel::app::work_agent_reads
