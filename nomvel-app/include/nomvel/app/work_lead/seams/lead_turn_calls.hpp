#pragma once
// What the lead's turn loop asks of its neighbours: the replies and the unfinished run's conclusion, the dispatch of
// one turn's tool calls, the conversation's shortening and measuring, and the store command that raises the run's
// budget. The loop owns the conversation; these only read it, or shorten it in place.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_lead/seams/lead_turns.hpp"
#include "nomvel/app/work_lead/tool_result.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_lead {
struct LeadRun;
}

namespace nomvel::app::work_lead::seams {

namespace lpt = ::nomvel::agentic::provider_transport;

// A call that the stream recognised early and that was published before the answer ended, with its result.
struct EarlyLeadCall {
  lpt::LeadToolCall call;
  ToolCallResult result;
};

// The replies of the run and its conclusion when the lead did not finish.
class LeadReplies {
 public:
  virtual ~LeadReplies() = default;
  // The skill's text, or nothing when the load reported an error.
  virtual asio::awaitable<std::optional<std::string>> load_skill_for_run(std::shared_ptr<LeadRun> run,
                                                                         std::string name) = 0;
  // Records one failed model turn with its words for the person.
  virtual asio::awaitable<void> record_model_failure(std::shared_ptr<LeadRun> run, std::uint8_t kind) = 0;
  // Whether a call the stream completed publishes the run's reply, so that it may go out before the answer ends.
  virtual bool publishes_reply(const lpt::LeadToolCall& call) = 0;
  // Publishes such a call under the reply's guard; its result is the call's tool result.
  virtual asio::awaitable<ToolCallResult> publish_early_reply(std::shared_ptr<LeadRun> run,
                                                              lpt::LeadToolCall call) = 0;
  // Writes the fallback reply of a run that stops with `reason`; its end is the loop's end.
  virtual asio::awaitable<LeadLoopEnd> conclude_unfinished_run(std::shared_ptr<LeadRun> run,
                                                               std::uint8_t reason) = 0;
};

// What the dispatch of one turn's calls answers: one result per call in order, and whether the lead finished or
// the turn made progress; or, when the turn's pages ended the run, no results and the run's end code.
struct LeadDispatchOutcome {
  std::vector<lpt::LeadToolResult> results;
  bool finished = false;
  bool progress = false;
  std::optional<std::uint8_t> end_code;
};

class LeadDispatch {
 public:
  virtual ~LeadDispatch() = default;
  virtual asio::awaitable<LeadDispatchOutcome> dispatch_lead_tool_call(std::shared_ptr<LeadRun> run,
                                                                       std::vector<lpt::LeadToolCall> calls,
                                                                       std::optional<EarlyLeadCall> early) = 0;
};

// The four figures of a request: system texts' bytes, tools' bytes, the first message's and the later messages'.
using LeadRequestMeasure = std::array<std::uint32_t, 4>;

class LeadConversation {
 public:
  virtual ~LeadConversation() = default;
  // Shortens old tool results so that the conversation stays within `bound` bytes.
  virtual void compact_lead_conversation(std::vector<lpt::LeadMessage>& messages, std::size_t bound) = 0;
  virtual LeadRequestMeasure measure_lead_request(const lpt::LeadRequest& request) = 0;
  // The one short status sentence of the model's text.
  virtual std::string status_line_from_text(std::string_view text) = 0;
};

// The store command that writes a raised budget; nothing when written, else the store's failure code.
class RunBudgetStore {
 public:
  virtual ~RunBudgetStore() = default;
  virtual asio::awaitable<std::optional<std::uint8_t>> write_run_budget(
      core::work::runtime::WorkExecutionLimits limits) = 0;
};

}  // namespace nomvel::app::work_lead::seams
