#pragma once
// What happens to a planning body before it is sent as one agent turn: the check that the turn still belongs to the
// live context, the form turn's narrowing, the host's budget notes with the tool cuts they imply, the route's
// admission and the call's reservation in the run budget ledger. Every step takes the body by value and gives a
// new one; a failure drops the turn and leaves the ledger without an admission, since the admission is the last
// step that can fail.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nomvel/agentic/agent_protocol/agent_context.hpp"
#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/agent_protocol/planning_requests.hpp"
#include "nomvel/agentic/agent_protocol/text_binding.hpp"
#include "nomvel/agentic/agent_protocol/turn_fault.hpp"
#include "nomvel/agentic/provider_transport/agent_policy.hpp"

namespace nomvel::agentic::agent_protocol {

using provider_transport::ContextTurnAdmission;
using provider_transport::GrantReference;
using provider_transport::RunBudgetLedger;
using provider_transport::RunIdentity;

inline constexpr std::string_view kDecisionBudgetMarker = "NOMVEL_HOST_DECISION_BUDGET_V1";
inline constexpr std::string_view kActionBudgetMarker = "NOMVEL_HOST_ACTION_BUDGET_V1";
// What the decision note adds to the measured body before pricing one more call.
inline constexpr std::uint64_t kDecisionNoteMargin = 512;
// Under wrap-up at most this many model calls count as left.
inline constexpr std::uint64_t kWrapUpCallsLeft = 2;
// Below this many calls left the navigation tools are withdrawn.
inline constexpr std::uint64_t kNavigationCallsLeft = 4;
inline constexpr std::size_t kMaxAnthropicTurnTools = 20;
inline constexpr std::uint64_t kMaxAnthropicAnyOf = 16;
// What the navigation state check answers while the turn's page position is still valid.
inline constexpr std::uint8_t kNavigationStateValid = 39;
inline constexpr std::uint8_t kBudgetNotesApplied = 7;
inline constexpr std::uint8_t kTurnRefused = 21;
inline constexpr std::uint8_t kBudgetSpent = 34;

// The turn being prepared.
struct TurnIdentity {
  RunIdentity run{};
  unsigned __int128 context_id = 0;
  unsigned __int128 grant_id = 0;
  std::uint64_t decision_index = 0;  // the index the turn was decided at
};

// A request's input tested on its route: the projection and its count bound to the route's owner text.
struct TurnInputTest {
  InputProjection projection{};
  TextBinding estimate{};
};
// Class 0 code 4 for a closed turn (no body); otherwise the projection's fault, or class 0 with the route's refusal
// (same owner text, binding state, the offer's input range and the context's per-call limits).
std::expected<TurnInputTest, TurnFault> project_turn_tokens(std::optional<std::string_view> body,
                                                            const ModelRoute& route,
                                                            const AgentContextRecord& context,
                                                            const TextBinding* observation);

// A turn ready for the transport. It holds the ledger's reservation until the call is settled or abandoned.
struct PreparedTurn {
  TurnState state{};
  ContextTurnAdmission admission{};
  std::string body{};
  ModelRoute route{};
  TextBinding observation{};
  TextBinding estimate{};  // the request's estimated tokens
  InputProjection projection{};
};

// The live navigation state's answer for the turn's page position: 39 while it is still valid.
using NavigationStateCheck = std::function<std::uint8_t(const TurnPageRecord& page_position)>;

std::expected<PreparedTurn, TurnFault> prepare_agent_turn(RunBudgetLedger& ledger, const AgentContextRecord& context,
                                                          GrantReference grant, const TurnIdentity& identity,
                                                          const ModelRoute& route, const TextBinding& observation,
                                                          TurnState state, bool form_turn,
                                                          const NavigationStateCheck& navigation_state_unchanged);

// The context's calls left (capped under wrap-up) and its two allowances, as the ledger gives them; a refusal is
// class 6 with the ledger's reason.
struct TurnBudget {
  std::uint64_t calls_left = 0;
  std::uint64_t token_allowance = 0;
  std::uint64_t cost_allowance = 0;
};
std::expected<TurnBudget, TurnFault> read_turn_budget(const RunBudgetLedger& ledger,
                                                      const AgentContextRecord& context);

// The projected input of a finished body on this route, bound to the route's owner text.
std::expected<TextBinding, TurnFault> turn_estimate(const ModelRoute& route, std::string_view body);

// A bounded-prompt request kept with its route.
struct BoundedRequest {
  ModelRoute route{};
  std::string body{};
};
// 7 when both notes went in; after a failure the request holds an empty body.
std::expected<std::uint8_t, TurnFault> apply_budget_notes(BoundedRequest& request, const RunBudgetLedger& ledger,
                                                          const AgentContextRecord& context);

// An assistant message with the steps text (only with a text), then a developer message with the text; without a
// text the body comes back unchanged.
std::expected<std::string, TurnFault> append_turn_messages(std::string body, std::optional<std::string_view> text,
                                                           std::optional<std::string_view> steps);

std::expected<std::string, TurnFault> add_decision_budget_note(std::string body, const ModelRoute& route,
                                                               std::uint64_t decision_index, std::uint64_t calls_left,
                                                               std::uint64_t token_allowance,
                                                               std::uint64_t cost_allowance);
std::expected<std::string, TurnFault> add_action_budget_note(std::string body,
                                                             std::optional<std::uint64_t> native_actions_left);

// The tools of a Messages-form turn, in wire order; the definitions point into `base` or the shared extras.
std::expected<std::vector<OfferedTool>, TurnFault> assemble_anthropic_turn_tools(
    const ModelRoute& route, const std::vector<BrowserToolDefinition>& base);

// The tool filters the notes and the form turn apply to a body's "tools" array, each keeping the others' order.
void keep_form_turn_tools(nlohmann::json& tools);
void keep_last_call_tools(nlohmann::json& tools, const ModelRoute& route);
void remove_act_tool(nlohmann::json& tools);
void remove_navigation_tools(nlohmann::json& tools);

}  // namespace nomvel::agentic::agent_protocol
