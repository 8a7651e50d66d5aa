#pragma once
// What every Work tool call ends with, whichever tool table ran it (the computer tools, the personal tools, the
// connection tools, the lead's own): the text handed back to the model and whether it is a refusal. A tool never
// fails by an exception; a refusal is a result marked as an error.

#include <string>
#include <string_view>

namespace nomvel::app::work_lead {

struct ToolCallResult {
  std::string text;  // UTF-8
  bool is_error = false;
  friend bool operator==(const ToolCallResult&, const ToolCallResult&) = default;
};

ToolCallResult tool_text_result(std::string_view text);
ToolCallResult tool_error_result(std::string_view text);

}  // namespace nomvel::app::work_lead
