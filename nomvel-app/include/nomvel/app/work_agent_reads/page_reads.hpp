#pragma once
// The page steps of one part: which pages may open at all, under which of the person's sessions, with how much of
// the part's budget, then up to three page tasks side by side, one second attempt for a page that did not become
// ready, redirects followed while the rules allow, and every outcome recorded. The operation only decides; the page
// work is the browser page task's and every store write is the run's own step operation.
//
// A session key enters the run's site map only by the person's own Allow or Always, or by a standing Always: a page
// that still waits for the person's consent gets a key for its own task only, and a second attempt stores none, so a
// later page of the same site is asked again rather than handed the person's session unasked.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_agent_reads/unresolved_sites.hpp"
#include "nomvel/app/work_lead/hands_run.hpp"
#include "nomvel/app/work_lead/site_access.hpp"
#include "nomvel/app/work_lead/step_gate.hpp"
#include "nomvel/app/work_runtime/run_control.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_agent_reads {

using work_lead::BudgetShare;
using work_lead::HandStepAnswer;
using work_lead::HandStepRequest;
using work_lead::HandUsage;
using work_lead::PartHands;
using PageRead = core::work::runtime::step_kind::Read;
// The host and session key a page opens under.
using SiteSessionGrant = work_lead::SiteGrant;

inline constexpr std::string_view kNativeDiscoveryNote =
    "Native discovery is not available in this run: provider search covers the web. Use search for facts and read "
    "for exact URLs listed in sources.";
inline constexpr std::string_view kPageSkippedNote = "A page could not start and was skipped: ";
inline constexpr std::string_view kPageNotReadyText = "The page did not become ready within its loading window";

inline constexpr std::size_t kPagesAtOnce = 3;
// A page with a goal may spend at most this much of its share.
inline constexpr std::uint32_t kGoalPageTokens = 600'000;
inline constexpr std::uint32_t kGoalPageCostMicroUsd = 5'000'000;
inline constexpr std::uint32_t kGoalPageOperations = 160;
// Below this a page with a goal is not started without a top-up.
inline constexpr std::uint32_t kGoalPageMinOperations = 40;
inline constexpr std::uint32_t kGoalPageMinCostMicroUsd = 100'000;
inline constexpr std::size_t kRedirectHopsMax = 2;

// The run statuses and step codes the reads use.
inline constexpr std::uint8_t kReadingStatus = 3;
inline constexpr std::uint8_t kNoOutcome = 5;
inline constexpr std::uint8_t kNoRefusal = 9;
inline constexpr std::uint8_t kAdmissionRefusedOutcome = 3;
inline constexpr std::uint8_t kInterruptedOutcome = 4;

// Run events of the reads.
inline constexpr std::uint8_t kPageRetriedEvent = 7;
inline constexpr std::uint8_t kSessionPageEvent = 16;

// One screened page: its read and the session it opens under.
struct PageReadEntry {
  PageRead step;
  std::optional<SiteSessionGrant> grant;
};

// The page task's flags, in this order.
struct PageTaskFlags {
  bool refused_by_person = false;
  bool slow_page = false;
  // The third to sixth flags are set only for a page with a goal.
  bool listed_site = false;
  bool second_list_site = false;
  bool consent = false;
  bool selected = false;
  bool run_flag = false;
  friend bool operator==(const PageTaskFlags&, const PageTaskFlags&) = default;
};

// The kinds of a page outcome the reads tell apart: a stopped page is never held to its budget, a page that ended
// with a result note is never retried, and an outcome over its budget becomes a failure with the cancelled code.
inline constexpr std::uint8_t kResultNoteOutcome = 2;
inline constexpr std::uint8_t kStoppedOutcome = 3;
inline constexpr std::uint8_t kFailedOutcome = 7;
inline constexpr std::uint8_t kOverBudgetCode = 3;
// The page run's own outcome kind bytes the reads test.
inline constexpr std::uint8_t kPageRunTooManySteps = 14;
inline constexpr std::uint8_t kPageRunKindNone = 20;

inline constexpr std::string_view kPageUnsettledText = "The page did not settle while it was being read";
inline constexpr std::string_view kPageHumanCheckText = "The page asked for a human check";

// How a page task ended.
struct PageOutcome {
  // The page outcome the step records; 5 is none.
  std::uint8_t code = kNoOutcome;
  std::uint8_t kind = 0;
  std::optional<std::uint8_t> failure_code;
  std::uint8_t run_kind = kPageRunKindNone;
  std::optional<std::string> failure;
  // What the page task measured; `usage` counts only when `measured`.
  bool measured = false;
  HandUsage usage;
  // The page handed itself over to the person and reported how.
  bool hand_over_report = false;
  // The page's human check is one that passes on a second try.
  bool check_retry = false;
  // Actions the page agent took on the page.
  std::uint16_t actions = 0;
  // Where the page ended when it was redirected away from its address.
  std::optional<std::string> final_address;
  friend bool operator==(const PageOutcome&, const PageOutcome&) = default;
};

// What one browser page task is asked to do, in the order the task reads it.
struct PageTaskRequest {
  PageRead step;
  // A task state carried over from an earlier task; the reads never carry one.
  std::optional<std::string> carried_state;
  core::work::ids::WorkStepId step_id;
  std::optional<SiteSessionGrant> grant;
  // The record the task shares with the run, made fresh for each task.
  std::shared_ptr<void> exchange;
  std::string heading;
  std::string context;
  BudgetShare budget;
  std::uint8_t hops = 0;
  PageTaskFlags flags;
  // The first attempt's outcome, on a second attempt.
  std::optional<PageOutcome> retry_of;
};

// A page task in flight: the first attempt's usage (none on a first attempt) and what it was asked.
struct PageTaskSlot {
  std::optional<HandUsage> first_usage;
  PageTaskRequest request;
};

// A finished page task: its place among the slots the reads handed out, and how it ended.
struct FinishedPage {
  std::size_t slot = 0;
  PageOutcome outcome;
};
using NextFinishedPage = std::function<asio::awaitable<FinishedPage>()>;

// The answer to the budget top-up question of a page: the limits were raised (the page goes on), they were not (the
// page is dropped with the budget note), or the question ended the part's hands with its answer.
struct TopUpAnswer {
  enum class Kind : std::uint8_t { Raised, Spent, Ended } kind = Kind::Spent;
  HandStepAnswer ended;
};

struct PageReadEvent {
  std::uint8_t kind = 0;
  bool goal = false;
  std::uint8_t address_class = 0;
  friend bool operator==(const PageReadEvent&, const PageReadEvent&) = default;
};

// The run's operations the reads call. Each call takes the run's own lock for its own span; none is held across a
// suspension. Failures are the Work failure codes 0 to 8.
class PageReadRun {
 public:
  virtual ~PageReadRun() = default;
  // ---- durable observations and screening ----
  // The Work's record as stored, read through the run's store call; the store's failure when the read fails.
  virtual asio::awaitable<std::expected<core::work::runtime::WorkRuntimeProjection, std::uint8_t>>
  read_work_record() = 0;
  // The run as the process's re-check registry keys it; the reads fill in the site.
  virtual DurableRecheck recheck_key() = 0;
  // The Work's objective and the person's decisions so far, by which a goal may name a closed site.
  virtual std::string objective_text() = 0;
  virtual std::vector<work_runtime::UserDecision> user_decisions() = 0;
  virtual work_lead::seams::SiteNames& site_names() = 0;
  virtual void apply_job_board_default(PageRead& step) = 0;
  // The job-board instruction for the address; nothing when it is no job board.
  virtual std::optional<std::string> job_board_instruction(std::string_view address) = 0;
  virtual bool in_run_address_list(std::string_view address) = 0;
  virtual std::optional<std::string> known_app_web_address(std::string_view address) = 0;
  virtual std::optional<std::string> known_site_start_address(std::string_view address) = 0;
  virtual bool in_second_site_list(std::string_view site) = 0;
  // Asked only when the part may not start a page with a goal on what is left.
  virtual asio::awaitable<TopUpAnswer> ask_budget_top_up(PartHands& hands) = 0;
  // 0 signed out, 1 signed in, 2 unknown; nothing when no hint came back.
  virtual asio::awaitable<std::optional<std::uint8_t>> signed_in_hint(std::string_view site) = 0;
  virtual work_lead::SiteAccessRules& site_rules() = 0;
  // Records what the site access rules decided for a page that needs no consent; adds its note to the part.
  virtual void record_site_access_outcome(PartHands& hands, std::string_view host,
                                          const work_lead::SiteAccessState& state) = 0;
  // ---- the run's texts and lists ----
  virtual std::string task_text() = 0;
  virtual std::string context_text() = 0;
  virtual std::uint8_t page_hops() = 0;
  virtual bool run_page_flag() = 0;
  virtual void add_page_step(const core::work::ids::WorkStepId& step, std::string_view site) = 0;
  virtual void add_session_step(const core::work::ids::WorkStepId& step) = 0;
  // ---- steps ----
  // Admits one more step against the run's stop cause and deadline.
  virtual asio::awaitable<bool> admit_step(PartHands& hands) = 0;
  // Fills the step's record (with the account record of a page in the person's session) and begins it.
  virtual asio::awaitable<std::expected<core::work::ids::WorkStepId, std::uint8_t>> begin_page_step(
      PartHands& hands, const PageRead& step, const std::optional<SiteSessionGrant>& grant) = 0;
  virtual asio::awaitable<work_lead::seams::OpenStepsWait> wait_open_steps(PartHands& hands, std::uint8_t& retries) = 0;
  // Records the outcome and its usage on the step: the recorded page outcome, or the settle refusal's failure.
  virtual asio::awaitable<std::expected<std::uint8_t, std::uint8_t>> finish_step_outcome(
      PartHands& hands, const core::work::ids::WorkStepId& step, const PageOutcome& outcome) = 0;
  // ---- page tasks ----
  virtual std::shared_ptr<void> new_page_exchange() = 0;
  // Prepares the browser page task (`prepare_page_task`) and runs it to its end.
  virtual asio::awaitable<PageOutcome> run_page_task(PageTaskRequest request) = 0;
  // Waits for the next page task to end while carrying the tasks' questions to the person; the store failure that
  // ended the run instead.
  virtual asio::awaitable<std::expected<FinishedPage, std::uint8_t>> attend_page_read(PartHands& hands,
                                                                                      NextFinishedPage next) = 0;
  // ---- the run's marks ----
  virtual std::uint8_t address_class(std::string_view address) = 0;
  virtual void emit_run_event(const PageReadEvent& event) = 0;
  virtual void set_run_status(std::uint8_t status) = 0;
  virtual void log(std::string_view line) = 0;
};

// What one call of the reads knows of the Work's closed sites: the unresolved sites read at its start, the sites it
// re-checked, and the registry entries of those re-checks, held until the call returns.
struct ClosedSites {
  std::vector<UnresolvedSite> unresolved;
  std::vector<std::string> rechecked;
  std::vector<DurableRecheckGuard> guards;
};

// For a read whose site is one of the unresolved sites, the durable re-check: the note of the site's entry when the
// site stays closed; nothing when it opens, or is not unresolved. A site is re-checked once per call and by one run
// of the Work at a time; the fresh read of the Work decides, and where it decides nothing a read with a goal opens
// the site only when the Work's objective with the person's decisions names it. The store's failure when the fresh
// read fails.
asio::awaitable<std::expected<std::optional<std::string>, std::uint8_t>> recheck_closed_site(PageReadRun& run,
                                                                                             ClosedSites& closed,
                                                                                             const PageRead& step,
                                                                                             std::string_view site);

// The screened pages and the addresses whose page needs consent or was selected from the run's address list; or
// the end of the reads.
struct ScreenedPages {
  std::vector<PageReadEntry> pages;
  std::vector<std::string> consent;
  std::vector<std::string> selected;
};
asio::awaitable<std::expected<ScreenedPages, HandStepAnswer>> screen_page_steps(PartHands& hands, PageReadRun& run,
                                                                                ClosedSites& closed,
                                                                                std::vector<HandStepRequest> steps);

// The part's reads, browses and discovers, in the part's order: (false, 5) all pages handled, (false, c) the reads
// ended with page outcome c, (true, c) they stopped on the Work failure c.
asio::awaitable<HandStepAnswer> read_part_pages(PartHands& hands, std::shared_ptr<PageReadRun> run,
                                                std::vector<HandStepRequest> steps);

// The share a page runs with: a page with a goal is capped.
BudgetShare page_budget(const BudgetShare& share, bool goal);
// The budget less the usage; nothing unless each counter keeps at least one unit.
std::optional<BudgetShare> remaining_page_budget(const BudgetShare& budget, const HandUsage& used);
// The second attempt of a page: the first attempt's request with the remaining budget and the first outcome in its
// retry slot; slow when the first, outside a session, did not become ready in its loading window, and with its
// consent only when the first became ready.
PageTaskRequest retry_page_spec(const PageTaskRequest& first, const PageOutcome& outcome, const BudgetShare& budget);
bool page_not_ready(const PageOutcome& outcome);
// Whether a measured page that was not stopped or handed over, with an address, deserves its one second attempt: a
// plain read that ran out of steps, met a passable human check, did not settle or did not load; a page with a goal
// only when it did not settle and took no action.
bool page_retry_wanted(const PageTaskRequest& request, const PageOutcome& outcome);
// The outcome the step records: a stopped page's as it is, a measured one within every count of its budget as it is,
// any other the failure with the over-budget code. The failure keeps what the page spent, so that it is counted.
PageOutcome fit_outcome_to_budget(PageOutcome outcome, const BudgetShare& budget);
// The follow-up read of a redirect to `target`: within the start's registrable site for any read, to another site
// only for a read without goal whose start has a site scope; nothing when either address is no web address or the
// target has no site scope.
std::optional<PageRead> redirect_follow_step(const PageRead& step, std::string_view target);

// ---- the browser page task's state ----

// 0: no start address, no goal or no registrable site; 1: a site of the part's unsettled sites on a first attempt;
// 2: any other site.
inline constexpr std::uint8_t kPageSiteNone = 0;
inline constexpr std::uint8_t kPageSiteUnsettled = 1;
inline constexpr std::uint8_t kPageSiteSettled = 2;

struct PreparedPageTask {
  PageTaskRequest request;
  std::uint8_t site_class = kPageSiteNone;
  // The run's per-site gate of the request's site; none without a site.
  std::shared_ptr<work_lead::StepGate> site_gate;
  // On a second attempt: where it starts and what it was asked.
  std::optional<std::string> start_address;
  std::optional<PageRead> retried_step;
};
PreparedPageTask prepare_page_task(std::span<const std::string> unsettled_sites, work_lead::HandsGates& gates,
                                   PageTaskRequest request);

}  // namespace nomvel::app::work_agent_reads
