#pragma once
// The body of the lead's start_part: the part is admitted (pages usable, one part per site, at most 16 a run), its
// row is written on the canvas, it waits for one of the run's hands-pool permits, runs, has its need settled
// against what the run saw, and its final row and the report the lead reads are written. Several start_part calls
// of one turn run side by side; the pool lets four run at once. Every refusal is an error result with its text.
//
// The timer type is a parameter so that tests run the waits on the manual clock.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "nomvel/app/work_lead/hands.hpp"
#include "part_run.hpp"

namespace nomvel::app::work_lead {

struct PartStartSetup {
  PartRunSetup run;
  // One per run: four parts run at once, the rest wait in the order they came.
  std::shared_ptr<StepGate> pool = StepGate::make(kHandsPoolPermits);
  // The browser did not take the run's last page: no browser part starts in this request.
  std::function<bool()> pages_blocked;
};

// The run status a part sets once it runs.
inline constexpr std::uint8_t kRunStatusPartRunning = 1;

// The part's row as last written; the folder question's state writes go through it.
class PartRowWrites final : public seams::PartRowStates {
 public:
  PartRowWrites(std::shared_ptr<LeadRun> lead, std::shared_ptr<seams::PartRunCalls> calls, cwp::WorkPartFactV1 row)
      : lead_(std::move(lead)), calls_(std::move(calls)), row_(std::move(row)) {}
  asio::awaitable<bool> set_part_row_state(cw::ids::WorkPartId, cwp::WorkPartStateV1 state) override {
    row_.state = state;
    co_return co_await write();
  }
  asio::awaitable<bool> write() { co_return co_await calls_->write_part_row(lead_, row_); }
  cwp::WorkPartFactV1& row() { return row_; }

 private:
  std::shared_ptr<LeadRun> lead_;
  std::shared_ptr<seams::PartRunCalls> calls_;
  cwp::WorkPartFactV1 row_;
};

// The row a new part starts with: planned, without times, summary or need.
cwp::WorkPartFactV1 planned_part_row(const PartRequest& request);
// What the run saw of the part, as far as this build's run keeps it.
PartNeedEvidence part_need_evidence(WorkRunHandle& run, const PartRequest& request);

template <class Timer = asio::steady_timer>
asio::awaitable<ToolCallResult> start_part_tool(std::shared_ptr<LeadRun> lead, const PartStartSetup& setup,
                                                PartRequest request) {
  WorkRunHandle& run = *lead->handle;
  platform::Clock& clock = run.clock ? *run.clock : platform::real_clock();
  const bool browser = request.helper == cwp::WorkHelperV1::Browser;
  const auto blocked = [&] { return setup.pages_blocked && setup.pages_blocked(); };
  if (browser && blocked()) co_return tool_error_result(kPagesBlockedRefusal);

  std::optional<std::string> site_key;
  if (browser && request.site) {
    site_key = *request.site;
    const seams::PartSiteVerdict verdict = lead->state.register_part_site(*lead->tools, *site_key, request.title);
    if (verdict.kind == seams::PartSiteVerdict::Kind::Refuse) co_return tool_error_result(verdict.text);
    if (verdict.kind == seams::PartSiteVerdict::Kind::AcceptWithNote) {
      request.brief = brief_with_hint(request.brief, verdict.text);
    }
  }
  const auto close_entry = [&](cwp::WorkPartStateV1 state) {
    if (site_key) apply_part_row_change(lead->state, *site_key, request.title, std::string(part_state_word(state)));
  };
  auto hold = admit_part(lead->state);
  if (!hold) {
    close_entry(cwp::WorkPartStateV1::Stopped);
    co_return tool_error_result(hold.error());
  }

  PartRowWrites rows(lead, setup.run.calls, planned_part_row(request));
  if (!(co_await rows.write())) {
    close_entry(cwp::WorkPartStateV1::Stopped);
    co_return tool_error_result(kPartNotRecorded);
  }
  const HelperProfile profile = helper_profile_for({}, request.helper);

  PartOutcome outcome = co_await run_part_with_permit(
      setup.pool, std::move(*hold), [&]() -> asio::awaitable<PartOutcome> {
        rows.row().state = cwp::WorkPartStateV1::Running;
        rows.row().started_ms = unix_ms_text(clock);
        co_await rows.write();
        lead->store->set_run_status(kRunStatusPartRunning);
        auto ran = co_await run_lead_part<Timer>(lead, setup.run, PartRunTarget{rows.row().id, request, profile, &rows});
        // The run refused the part's own step: the part ends stopped, and the run's next write meets the refusal.
        PartOutcome ended = ran ? std::move(*ran)
                                : part_outcome_ended(cwp::WorkPartStateV1::Stopped, kPartNotRecorded);
        settle_part_need(ended, part_need_evidence(run, request));
        rows.row().state = ended.state;
        rows.row().need = ended.need;
        rows.row().summary = part_row_summary(ended.summary);
        rows.row().ended_ms = unix_ms_text(clock);
        co_await rows.write();
        co_return ended;
      });
  close_entry(outcome.state);
  emit_run_event(run, run_event::PartEnded{static_cast<std::uint8_t>(request.helper),
                                           static_cast<std::uint8_t>(outcome.state), outcome.created.size()});

  PartReportInputs report;
  report.title = request.title;
  report.helper = request.helper;
  report.outcome = &outcome;
  const std::string need_text = outcome.need ? part_need_text(*outcome.need) : std::string();
  report.need_text = need_text;
  for (const core::Ulid& id : outcome.created) report.object_lines.push_back("- " + core::format_ulid(id));
  // No site is known as an app's own yet, so every browser part on a site that sends no draft reads public pages.
  const bool public_site_part = browser && site_key && !request.draft;
  if (part_needs_site_retry_hint(outcome, public_site_part, blocked(), site_key.has_value())) {
    report.retry_site = site_key;
  }
  const std::string text = build_part_report(report);
  co_return outcome.state == cwp::WorkPartStateV1::Done ? tool_text_result(text) : tool_error_result(text);
}

}  // namespace nomvel::app::work_lead
