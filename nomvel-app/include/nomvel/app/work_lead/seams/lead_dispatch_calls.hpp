#pragma once
// What the dispatch of the lead's tool calls asks of the neighbours that check and carry out the calls it does not
// carry out itself: the step and part argument checks, the page batch, the parts, the canvas reads, the canvas
// objects and the finish's own checks, and the folder names a person may write.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/app/work_lead/tool_result.hpp"

namespace nomvel::app::work_lead {
struct LeadRun;
}

namespace nomvel::app::work_lead::seams {

// A refusal of the finish's arguments with the fault code its note is kept under.
struct FinishArgumentsRefusal {
  std::string text;
  std::uint8_t code = 0;
  friend bool operator==(const FinishArgumentsRefusal&, const FinishArgumentsRefusal&) = default;
};

// What the page batch answers: one result per job in the jobs' order, or the end code of a run that must end.
using LeadPageBatchAnswer = std::variant<std::vector<ToolCallResult>, std::uint8_t>;

class LeadDispatchCalls {
 public:
  virtual ~LeadDispatchCalls() = default;

  // The refusal text of a step call's arguments for the step kind ("read" or "web_search"), or nothing.
  virtual std::optional<std::string> check_step_request(std::string_view step,
                                                        const agentic::provider_transport::LeadToolCall& call) = 0;
  // Runs the page jobs of one turn together.
  virtual asio::awaitable<LeadPageBatchAnswer> run_page_jobs(
      std::shared_ptr<LeadRun> run, std::vector<agentic::provider_transport::LeadToolCall> jobs) = 0;

  // The refusal text of a `start_part` call's arguments, or nothing.
  virtual std::optional<std::string> check_part_request(const agentic::provider_transport::LeadToolCall& call) = 0;
  virtual asio::awaitable<ToolCallResult> start_part_tool(std::shared_ptr<LeadRun> run,
                                                          agentic::provider_transport::LeadToolCall call) = 0;
  // The computer parts' folder question: true when the person chose a folder.
  virtual asio::awaitable<bool> ask_folder_for_computer_work(std::shared_ptr<LeadRun> run) = 0;

  // The canvas as the lead reads it: the full data of the objects `ids` names, or the listing (empty when the
  // canvas holds nothing); nothing when the Work could not be read.
  virtual asio::awaitable<std::optional<std::string>> read_canvas_for_lead(
      std::shared_ptr<LeadRun> run, std::optional<std::vector<std::string>> ids) = 0;

  // The absolute folder that a name such as ~/Documents, "my … folder" or a full path names against `home`.
  virtual std::optional<std::string> resolve_folder_text(std::string_view text, std::string_view home) = 0;

  // The canvas objects the lead places and revises; a refusal is an error result.
  virtual asio::awaitable<ToolCallResult> create_lead_object(std::shared_ptr<LeadRun> run,
                                                             agentic::provider_transport::LeadToolCall call) = 0;
  virtual asio::awaitable<ToolCallResult> revise_lead_object(std::shared_ptr<LeadRun> run,
                                                             agentic::provider_transport::LeadToolCall call) = 0;
  // Keeps the fault under `key` and answers the refusal as the model reads it.
  virtual ToolCallResult note_lead_call_fault(LeadRun& run, std::string_view key, std::uint8_t code,
                                              std::string_view text) = 0;
  virtual std::optional<FinishArgumentsRefusal> check_finish_arguments(
      LeadRun& run, const agentic::provider_transport::LeadToolCall& call) = 0;
};

}  // namespace nomvel::app::work_lead::seams
