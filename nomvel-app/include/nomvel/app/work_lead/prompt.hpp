#pragma once
// The ten tools the Work lead is offered at every model turn, with their descriptions and argument schemas exactly
// as the model reads them, and the schema pieces the parts' catalogues and the reading of the lead's objects share.
// The texts are prompt text: every word is part of what the model is told. Nothing is cached; each call builds
// fresh values.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/tools.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::size_t kLeadToolCount = 10;

// web_search, web_fetch, start_part, create, revise, read_canvas, ask, ask_folder, load_skill, finish. The same in
// every turn of every run.
std::vector<ToolSpec> lead_tool_catalog();

// A tool's arguments: {"type":"object","properties":...,"required":[names in order],"additionalProperties":false}.
nlohmann::json object_parameters(nlohmann::json properties, std::initializer_list<std::string_view> required);

// The rows a read or a browse is asked to return, as typed columns; not closed, as the model is not held to it here.
nlohmann::json records_request_schema();
// Records a read returned, chosen by source key, with what the model adds to each: the schema titled
// "native_records".
nlohmann::json native_records_schema();
// The "anyOf" of the given kinds' titled schemas (a kind without one adds nothing), the native records schema last
// when "picks" or "sheet" is among them, and the description of the object data.
nlohmann::json object_data_schema(std::span<const std::string_view> kinds);

}  // namespace nomvel::app::work_lead
