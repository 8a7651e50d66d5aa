#pragma once
// The layer in front of the site hands: the context a part's (or the lead's) steps run in, and the screening of
// each batch before the hands see it. A search that would repeat private page text is not sent, no page opens
// while the browser refuses pages in this request, and a page the person must consent to is asked about first.
// Screening failures are ordinary results; only a refused store read or a stopped run ends a batch.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/app/work_lead/seams/site_hands.hpp"
#include "nomvel/app/work_lead/step_gate.hpp"

namespace nomvel::app::work_lead {

struct LeadRun;

inline constexpr std::string_view kPrivateSearchRefusal = "A search would repeat private page content and was not sent.";
inline constexpr std::string_view kPagesBlockedReason = "The browser was not ready for this page";

// What the hands spent for the context's steps; read and added under the context's usage lock.
struct HandsUsage {
  std::uint64_t tokens = 0;
  std::uint64_t cost_micro_usd = 0;
  friend bool operator==(const HandsUsage&, const HandsUsage&) = default;
};

// One per lead run and one per part, living as long as its owner.
struct PartStepContext {
  std::shared_ptr<WorkRunHandle> run;
  std::shared_ptr<seams::LeadStoreCalls> store;
  std::shared_ptr<seams::SiteHands> hands;
  // The run's gates, shared by the lead and every part.
  std::shared_ptr<HandsGates> gates;
  seams::SiteDecisions site_decisions;
  std::optional<seams::ScreenedFolders> folder_grants;
  cw::ids::WorkExecutionId execution;
  std::optional<cw::ids::WorkPartId> part;
  // The part's share of the run's budget, or the lead's.
  cw::runtime::WorkExecutionLimits budget;
  std::vector<seams::PartStepResult> results;
  std::vector<FoundPageRecord> records;
  std::vector<RunSource> sources;
  std::vector<StepUsage> usage;
  // One permit: the part reads the hands' usage before each turn while the hands add to it after each step.
  std::shared_ptr<StepGate> usage_lock = StepGate::make(1);
  HandsUsage hands_usage;
};

// The hands state of a run, made once by the lead run and kept for its life.
std::shared_ptr<HandsGates> new_hands_state();

struct PartStepsEnd {
  // The store's refusal; nothing when the run stopped.
  std::optional<std::uint8_t> refused;
  friend bool operator==(const PartStepsEnd&, const PartStepsEnd&) = default;
};

// The context of the lead's steps (no part) or of one part's; the store's refusal when a read is refused.
asio::awaitable<std::expected<std::shared_ptr<PartStepContext>, std::uint8_t>> build_part_step_context(
    const LeadRun& lead, std::shared_ptr<seams::SiteHands> hands, std::shared_ptr<HandsGates> gates,
    std::optional<cw::ids::WorkPartId> part, cw::runtime::WorkExecutionLimits budget);

asio::awaitable<HandsUsage> read_hands_usage(PartStepContext& context);
asio::awaitable<void> add_hands_usage(PartStepContext& context, HandsUsage spent);

// How one request fares before the hands: a failure text, to the hands at once, or after the person's consent.
struct PartStepScreening {
  enum class Kind : std::uint8_t { Refused, ToHands, AskToOpen } kind = Kind::ToHands;
  std::string text;
};
PartStepScreening screen_part_step(PartStepContext& context, const seams::RunWorkState& state,
                                   const seams::PartStepRequest& request, bool pages_blocked);
// Sets the run's private-context mark when one of the state's page records counts as private.
void mark_private_page_records(PartStepContext& context, const seams::RunWorkState& state);
// The hands' results and the screening failures, back in the order of the requests; a request the hands left
// unanswered reads as a bare failure.
std::vector<seams::PartStepResult> merge_part_step_results(const std::vector<seams::PartStepRequest>& requests,
                                                           std::vector<std::optional<seams::PartStepResult>> screened,
                                                           std::vector<seams::PartStepResult> ran);

// One batch of steps: the results in the order of the requests, or the end of the batch.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<std::vector<seams::PartStepResult>, PartStepsEnd>> run_part_steps(
    std::vector<seams::PartStepRequest> requests, PartStepContext& context) {
  auto state = co_await context.hands->read_run_state();
  if (!state) co_return std::unexpected(PartStepsEnd{state.error()});
  mark_private_page_records(context, *state);
  {
    const StepGatePermit permit = co_await context.usage_lock->acquire(1);
    context.hands->register_batch(requests, context);
  }
  const bool blocked = context.hands->pages_blocked();
  std::vector<std::optional<seams::PartStepResult>> screened(requests.size());
  std::vector<seams::PartStepRequest> kept;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const seams::PartStepRequest& request = requests[i];
    PartStepScreening screening = screen_part_step(context, *state, request, blocked);
    if (screening.kind == PartStepScreening::Kind::AskToOpen) {
      auto opened = co_await ask_to_open_page<Timer>(context.run, *context.store, *request.address);
      if (opened) {
        screening.kind = PartStepScreening::Kind::ToHands;
      } else {
        screening = {PartStepScreening::Kind::Refused, std::move(opened).error()};
      }
    }
    if (screening.kind == PartStepScreening::Kind::Refused) {
      screened[i] = seams::PartStepResult{request.step, std::move(screening.text), true};
    } else {
      kept.push_back(request);
    }
  }
  std::vector<seams::PartStepResult> ran;
  if (!kept.empty()) {
    auto answered = co_await context.hands->run_site_hands(std::move(kept), context);
    if (!answered) co_return std::unexpected(PartStepsEnd{});
    ran = std::move(*answered);
  }
  co_return merge_part_step_results(requests, std::move(screened), std::move(ran));
}

}  // namespace nomvel::app::work_lead
