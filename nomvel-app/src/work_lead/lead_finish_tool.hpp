#pragma once
// The lead's `finish` tool around a given reply schema, apart from the catalogue so that a missing built-in schema
// can be shown to stop the program.

#include <nlohmann/json.hpp>

#include <optional>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_lead/tools.hpp"

namespace nomvel::app::work_lead {

// Stops the program, saying "reply schema", when there is none: the reply kind's schema is built in, so its absence
// is a fault of the program and no run could publish its reply.
ToolSpec lead_finish_tool(std::optional<nlohmann::json> reply_schema);

}  // namespace nomvel::app::work_lead
