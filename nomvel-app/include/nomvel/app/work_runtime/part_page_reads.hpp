#pragma once
// A website part's page reads as the program runs them: the reads, browses and discovers its hands hand over go
// through the part's page reads (screening, batches, second attempts, outcomes) over this run, whose steps are the
// run's own store steps and whose page task reads the page through the run's page reader.
//
// A page with a goal is worked on by the browser's page task when the run has one: a page agent opens it in a
// context of Work's own and answers what it found toward the goal. A page without a goal, or in a run without the
// browser's page tasks, has its public text read through the run's page reader. Neither carries the person's
// session, and neither leaves anything in its page exchange, so no page of this road ever needs the person's entry
// decision, a hold, a confirmation or a screenshot.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_agent_reads/budget_top_up.hpp"
#include "nomvel/app/work_agent_reads/page_reads.hpp"
#include "nomvel/app/work_lead/lead.hpp"
#include "nomvel/app/work_lead/seams/lead_turn_calls.hpp"
#include "nomvel/app/work_lead/step_executor.hpp"
#include "nomvel/app/work_runtime/browser_page_tasks.hpp"
#include "nomvel/app/work_runtime/lead_pages.hpp"

namespace nomvel::app::work_runtime {

// What the model reads of a page this road read, at most.
inline constexpr std::size_t kPartPageTextShown = kLeadPageTextShown;

// How the stand-in page task's reader faults read as the browser page task's refusal reasons: an address the reader
// may not read is a request the task could not validate, any other fault a page that could not be opened.
std::uint8_t page_fault_reason(WorkPageFault fault);

// What one part's page reads take from the run.
struct PartPageReadsPlan {
  std::shared_ptr<work_lead::LeadRun> lead;
  core::work::ids::WorkId work;
  core::work::ids::WorkPartId part;
  // Where pages are read; none: every page is refused as the browser's.
  std::shared_ptr<WorkPageReader> reader;
  // The Work as stored, through the run's store call; the store's failure code.
  std::function<asio::awaitable<std::expected<core::work::runtime::WorkRuntimeProjection, std::uint8_t>>()> read_work;
  // Waits until the Work changes or the span passes.
  work_lead::WorkChangeWait wait_change;
  bool private_run = false;
  // Holds the record of the page a step read from its outcome until the step's settle, which keeps it as the step's
  // evidence, is sent; then lets it go. None: the Work keeps no page of these steps, and objects citing one are
  // refused.
  std::function<void(const core::work::ids::WorkStepId&, core::work::runtime::WorkPageRecordV1)> hold_page;
  std::function<void(const core::work::ids::WorkStepId&)> drop_page;
  // Where the pages with a goal are worked on in the browser, and the model its page agent runs on; none: every
  // page is read through `reader`.
  std::shared_ptr<BrowserPageTasks> browser = nullptr;
  std::optional<LeadModelRoute> browser_model = std::nullopt;
  // The run's word on pages of this computer; none: every such page is refused.
  std::shared_ptr<LocalPageSites> local_sites = nullptr;
  // How much the person's "Keep going" adds to a part low on budget before a page with a goal, and where the run's
  // raised limits are stored; without either no top-up is offered and the page is dropped with the budget note.
  std::optional<work_agent_reads::TopUpIncrements> top_up = std::nullopt;
  std::shared_ptr<work_lead::seams::RunBudgetStore> budget_store = nullptr;
};

// The browser page task's objective for a page with a goal: the goal, then the run's task it serves, cut so the
// whole stays within kBrowserObjectiveBytes.
inline constexpr std::size_t kBrowserObjectiveBytes = 4'000;
std::string browser_page_objective(std::string_view goal, std::string_view heading);
// How the browser page task's faults read as the page task's refusal reasons.
std::uint8_t browser_fault_reason(BrowserPageFault fault);
// How the person's answer to a page agent's question reads for the page agent.
BrowserPageReply browser_page_reply(const work_lead::PersonAnswer& answer);

class PartPageReads final : public work_agent_reads::PageReadRun, public work_agent_reads::BudgetTopUpRun {
 public:
  explicit PartPageReads(PartPageReadsPlan plan);

  // What the model reads of the page the step read: its title under its source key, its address and text, cut at
  // kPartPageTextShown; none when this road read no page for the step.
  std::optional<std::string> page_text(const core::work::ids::WorkStepId& step);

  // ---- the page reads' run ----
  asio::awaitable<std::expected<core::work::runtime::WorkRuntimeProjection, std::uint8_t>> read_work_record() override;
  work_agent_reads::DurableRecheck recheck_key() override;
  std::string objective_text() override;
  std::vector<UserDecision> user_decisions() override;
  work_lead::seams::SiteNames& site_names() override;
  void apply_job_board_default(work_agent_reads::PageRead& step) override;
  std::optional<std::string> job_board_instruction(std::string_view address) override;
  bool in_run_address_list(std::string_view address) override;
  std::optional<std::string> known_app_web_address(std::string_view address) override;
  std::optional<std::string> known_site_start_address(std::string_view address) override;
  bool in_second_site_list(std::string_view site) override;
  asio::awaitable<work_agent_reads::TopUpAnswer> ask_budget_top_up(work_lead::PartHands& hands) override;
  asio::awaitable<std::optional<std::uint8_t>> signed_in_hint(std::string_view site) override;
  work_lead::SiteAccessRules& site_rules() override;
  void record_site_access_outcome(work_lead::PartHands& hands, std::string_view host,
                                  const work_lead::SiteAccessState& state) override;
  std::string task_text() override;
  std::string context_text() override;
  std::uint8_t page_hops() override;
  bool run_page_flag() override;
  void add_page_step(const core::work::ids::WorkStepId& step, std::string_view site) override;
  void add_session_step(const core::work::ids::WorkStepId& step) override;
  asio::awaitable<bool> admit_step(work_lead::PartHands& hands) override;
  asio::awaitable<std::expected<core::work::ids::WorkStepId, std::uint8_t>> begin_page_step(
      work_lead::PartHands& hands, const work_agent_reads::PageRead& step,
      const std::optional<work_agent_reads::SiteSessionGrant>& grant) override;
  asio::awaitable<work_lead::seams::OpenStepsWait> wait_open_steps(work_lead::PartHands& hands,
                                                                   std::uint8_t& retries) override;
  asio::awaitable<std::expected<std::uint8_t, std::uint8_t>> finish_step_outcome(
      work_lead::PartHands& hands, const core::work::ids::WorkStepId& step,
      const work_agent_reads::PageOutcome& outcome) override;
  std::shared_ptr<void> new_page_exchange() override;
  asio::awaitable<work_agent_reads::PageOutcome> run_page_task(work_agent_reads::PageTaskRequest request) override;
  asio::awaitable<std::expected<work_agent_reads::FinishedPage, std::uint8_t>> attend_page_read(
      work_lead::PartHands& hands, work_agent_reads::NextFinishedPage next) override;
  std::uint8_t address_class(std::string_view address) override;
  void emit_run_event(const work_agent_reads::PageReadEvent& event) override;
  void set_run_status(std::uint8_t status) override;
  void log(std::string_view line) override;

  // ---- the part's budget top-up ----
  std::optional<work_agent_reads::TopUpIncrements> top_up_increments() override;
  asio::awaitable<work_lead::PersonAnswer> ask(work_lead::RunQuestion question) override;
  asio::awaitable<std::optional<std::uint8_t>> commit_limits(core::work::runtime::WorkExecutionLimits limits) override;
  void top_up_event(bool granted) override;

 private:
  asio::awaitable<work_agent_reads::PageOutcome> run_browser_task(const work_agent_reads::PageTaskRequest& request,
                                                                  std::string_view goal);
  asio::awaitable<work_agent_reads::PageOutcome> read_page_text(const work_agent_reads::PageTaskRequest& request);
  // Whether the page may be read when it is on this computer: asks the run's site question when nothing decided its
  // host yet. Any other page passes.
  asio::awaitable<bool> local_page_allowed(std::string_view address);

  PartPageReadsPlan plan_;
  std::shared_ptr<work_lead::seams::SiteNames> names_;
  work_lead::SiteAccessRules rules_;
  // The page tasks run side by side, each on its own strand: what they leave for the steps' ends is kept here.
  std::mutex lock_;
  std::map<core::work::ids::WorkStepId, work_lead::WorkRunStep> begun_;
  std::map<core::work::ids::WorkStepId, WorkPageText> read_;
  // The steps whose page text is a page agent's answer rather than the page's own text.
  std::set<core::work::ids::WorkStepId> answered_;
  std::map<core::work::ids::WorkStepId, std::string> shown_;
};

}  // namespace nomvel::app::work_runtime
