/*
 * Holds the plain, non-waiting steps around a part's run: gathering its tools, choosing its model
 * route, pairing calls with results, and filling its planned row and need evidence. run_lead_part
 * uses the tool list, the route and the results message in its turn loop.
 */
#include "part_run.hpp"
#include "part_start.hpp"

namespace nomvel::app::work_lead {

PartToolSourceList part_tool_sources_for(const std::vector<std::shared_ptr<LeadToolProvider>>& sources,
                                         cwp::WorkHelperV1 helper, WorkRunHandle& run,
                                         std::optional<std::string_view> target) {
  PartToolSourceList list;
  // The cast carries the number over, so both enums must number the helpers alike.
  const auto caller = static_cast<ToolCallerKind>(helper);
  for (const std::shared_ptr<LeadToolProvider>& source : sources) {
    if (!source) continue;
    std::vector<ToolSpec> offered = source->part_tools(caller, run, target);
    if (offered.empty()) continue;
    std::vector<std::string> names;
    for (ToolSpec& spec : offered) {
      // The name is copied before the spec is moved from on the next line.
      names.push_back(spec.name);
      list.specs.push_back(std::move(spec));
    }
    // `sources` and `names` grow together, because run_lead_part looks up names[s] for sources[s].
    // A source that offers nothing is in neither.
    list.sources.push_back(source);
    list.names.push_back(std::move(names));
  }
  return list;
}

PartModelRoute part_model_route(const PartRunSetup& setup, std::uint8_t slot) {
  if (slot == kHelperSlot && setup.helper_route) return *setup.helper_route;
  if (slot >= kResearchSlot && setup.research_route) return *setup.research_route;
  // Copies only the PartModelRoute base of the setup, which is the lead's route.
  return setup;
}

pt::LeadToolResultsMessage part_results_message(const PartTurnCalls& turn) {
  pt::LeadToolResultsMessage message;
  for (std::size_t i = 0; i < turn.calls.size(); ++i) {
    // Each call gets exactly one result, in call order. With three calls and only the first
    // answered, the other two carry the not-run error.
    const ToolCallResult result =
        i < turn.results.size() && turn.results[i] ? *turn.results[i] : tool_error_result(kPartNotRunResult);
    message.results.push_back(pt::LeadToolResult{turn.calls[i].call_id, result.text, result.is_error});
  }
  return message;
}

cwp::WorkPartFactV1 planned_part_row(const PartRequest& request) {
  cwp::WorkPartFactV1 row;
  row.id = cw::ids::WorkPartId::generate();
  row.title = request.title;
  row.helper = request.helper;
  row.goal = request.goal;
  // The site wins when both are given, so the row names one of them or neither.
  if (request.site) row.service = cwp::WorkPartServiceV1{request.site, std::nullopt};
  else if (request.service) row.service = cwp::WorkPartServiceV1{std::nullopt, request.service};
  row.state = cwp::WorkPartStateV1::Planned;
  return row;
}

PartNeedEvidence part_need_evidence(WorkRunHandle& run, const PartRequest& request) {
  PartNeedEvidence evidence;
  evidence.computer_part = request.helper == cwp::WorkHelperV1::Computer;
  evidence.run_has_folder = !snapshot_folder_state(run).chosen.empty();
  evidence.service = request.service;
  return evidence;
}

}  // namespace nomvel::app::work_lead
