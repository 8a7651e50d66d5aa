// Step contexts and batch screening. A refused read is the run's error; everything a single request runs into is
// that request's failure text, and the rest of the batch goes on.

#include "nomvel/app/work_lead/part_steps.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/app/work_lead/lead.hpp"

namespace nomvel::app::work_lead {

// The gates come as a shared pointer because build_part_step_context takes shared ownership of
// them, so several step contexts can hold one set.
std::shared_ptr<HandsGates> new_hands_state() { return std::make_shared<HandsGates>(); }

// Reads what the run already decided and saw, then fills one context for the part's steps. Either
// read may refuse; its code is returned at once, before the run is marked or its folder grants
// refreshed.
asio::awaitable<std::expected<std::shared_ptr<PartStepContext>, std::uint8_t>> build_part_step_context(
    const LeadRun& lead, std::shared_ptr<seams::SiteHands> hands, std::shared_ptr<HandsGates> gates,
    std::optional<cw::ids::WorkPartId> part, cw::runtime::WorkExecutionLimits budget) {
  auto decisions = co_await hands->read_site_decisions();
  if (!decisions) co_return std::unexpected(decisions.error());
  auto state = co_await hands->read_run_state();
  if (!state) co_return std::unexpected(state.error());
  auto context = std::make_shared<PartStepContext>();
  context->run = lead.handle;
  context->store = lead.store;
  // From here on the hands are reached through the context: the parameter is empty after the move,
  // so both reads have to stay above this line.
  context->hands = std::move(hands);
  context->gates = std::move(gates);
  context->site_decisions = std::move(*decisions);
  // Refreshing comes first so that the context takes the grants as they stand now.
  refresh_folder_grants(*lead.handle);
  context->folder_grants = run_folder_grants(*lead.handle);
  context->execution = lead.handle->execution;
  context->part = part;
  context->budget = budget;
  // Needs the context's run and hands already set, since it asks the hands about each record and
  // marks the run.
  mark_private_page_records(*context, *state);
  if (context->hands->context_is_private(state->context)) mark_private_read(*context->run);
  co_return context;
}

// Takes the same lock as add_hands_usage, so a reader never sees new tokens beside an old cost.
// The permit lives until the copy is returned.
asio::awaitable<HandsUsage> read_hands_usage(PartStepContext& context) {
  const StepGatePermit permit = co_await context.usage_lock->acquire(1);
  co_return context.hands_usage;
}

asio::awaitable<void> add_hands_usage(PartStepContext& context, HandsUsage spent) {
  const StepGatePermit permit = co_await context.usage_lock->acquire(1);
  // Saturating: a hands report is outside input.
  const auto add = [](std::uint64_t& to, std::uint64_t more) { to = more > UINT64_MAX - to ? UINT64_MAX : to + more; };
  // With 5 left below the maximum, adding 10 gives the maximum instead of wrapping round to 4.
  add(context.hands_usage.tokens, spent.tokens);
  add(context.hands_usage.cost_micro_usd, spent.cost_micro_usd);
}

void mark_private_page_records(PartStepContext& context, const seams::RunWorkState& state) {
  const bool any = std::any_of(state.page_records.begin(), state.page_records.end(),
                               [&](const seams::RunPageRecordView& record) {
                                 return context.hands->page_record_is_private(record);
                               });
  if (any) mark_private_read(*context.run);
}

PartStepScreening screen_part_step(PartStepContext& context, const seams::RunWorkState& state,
                                   const seams::PartStepRequest& request, bool pages_blocked) {
  using Kind = PartStepScreening::Kind;
  const bool search = request.kind == seams::PartStepKind::WebSearch || request.kind == seams::PartStepKind::LeadSearch;
  if (search && context.hands->search_repeats_private_content(request.query, state)) {
    return {Kind::Refused, std::string(kPrivateSearchRefusal)};
  }
  // A page request without an address also goes to the hands. The blocked test comes after this
  // line, so blocked pages stop page steps alone.
  if (request.kind != seams::PartStepKind::Page || !request.address) return {Kind::ToHands, {}};
  if (pages_blocked) {
    return {Kind::Refused, "Failed: " + std::string(kPagesBlockedReason) + "; pages cannot open in this request now"};
  }
  return {Kind::AskToOpen, {}};
}

// Gives one result per request, in request order; screened must be at least as long as requests.
std::vector<seams::PartStepResult> merge_part_step_results(const std::vector<seams::PartStepRequest>& requests,
                                                           std::vector<std::optional<seams::PartStepResult>> screened,
                                                           std::vector<seams::PartStepResult> ran) {
  std::vector<seams::PartStepResult> merged;
  merged.reserve(requests.size());
  // Lets two requests with the same step take separate results: for steps A, B, A with B screened,
  // the two A results are used in the order they ran.
  std::vector<bool> taken(ran.size(), false);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (screened[i]) {
      merged.push_back(std::move(*screened[i]));
      continue;
    }
    std::optional<seams::PartStepResult> found;
    for (std::size_t j = 0; j < ran.size(); ++j) {
      if (!taken[j] && ran[j].step == requests[i].step) {
        taken[j] = true;
        found = std::move(ran[j]);
        break;
      }
    }
    merged.push_back(found ? std::move(*found) : seams::PartStepResult{requests[i].step, "Failed", true});
  }
  return merged;
}

}  // namespace nomvel::app::work_lead
