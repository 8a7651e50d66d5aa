#include "nomvel/app/work_lead/tool_result.hpp"

namespace nomvel::app::work_lead {

ToolCallResult tool_text_result(std::string_view text) { return {std::string(text), false}; }

ToolCallResult tool_error_result(std::string_view text) { return {std::string(text), true}; }

}  // namespace nomvel::app::work_lead
