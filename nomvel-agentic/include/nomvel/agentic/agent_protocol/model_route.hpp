#pragma once
// What an agent turn runs on: a shared model offer plus the per-route settings that decide which browser tools the
// model may be offered, how long its answer may be and how many decision calls a planning phase has. A route is a
// small value, copied freely; refusals are small codes and never change shared state.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/agentic/agent_protocol/agent_context.hpp"
#include "nomvel/agentic/agent_protocol/browser_tool.hpp"
#include "nomvel/agentic/agent_protocol/model_offer.hpp"
#include "nomvel/agentic/agent_protocol/stream_fault.hpp"
#include "nomvel/agentic/agent_protocol/text_binding.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::uint32_t kMaxModeLimit = 10'000'000;
inline constexpr std::uint32_t kMaxOutputTokenLimit = 10'000'000;
inline constexpr std::uint64_t kMaxAgentInputTokens = 272'000;

// Which base tools a route's turns start from; nine values.
enum class BrowserToolProfile : std::uint8_t {
  Full = 0,
  ProposeAction = 1,
  TerminalExtraction = 2,
  ActionThenExtraction = 3,
  SubtreeExtraction = 4,
  ActionThenSubtreeExtraction = 5,
  RouteNavigation = 6,
  AssessedActions = 7,
  Site = 8,
};
inline constexpr std::uint8_t kBrowserToolProfileCount = 9;

enum class RouteCode : std::uint8_t {
  ModeLimit = 3,
  Offer = 4,
  OutputLimit = 5,
  Window = 6,
  Owner = 7,
  BindingState = 8,
  Admitted = 12,
};

struct ModelRoute {
  std::uint32_t route_mode = 0;  // 1: opened for Responses-form agent turns
  std::uint32_t mode_limit = 0;  // read in mode 0 only
  std::shared_ptr<const ModelOffer> offer;
  std::uint64_t decision_window_start = 0;  // 0: no window
  std::uint8_t decision_window_width = 0;
  std::uint32_t output_token_limit = 0;
  TurnStreamLimits reply_limits;
  bool qualification_mode = false;
  bool read_offered = false;
  bool fill_form_offered = false;
  bool snapshot_offered = false;
  bool screenshot_offered = false;
  bool wait_offered = false;
  bool hand_over_offered = false;
  bool navigation_allowed = true;
  bool back_known = false;
  bool back_possible = false;
  bool snapshot_withheld = false;
  BrowserToolProfile tool_profile = BrowserToolProfile::Full;
};

// A refused build releases the offer reference it was handed.
std::expected<ModelRoute, RouteCode> new_model_route(std::shared_ptr<const ModelOffer> offer, std::uint32_t route_mode,
                                                     std::uint32_t mode_limit, std::uint32_t output_token_limit,
                                                     const TurnStreamLimits& reply_limits);
// A mode-1 route on a new reference to the offer: `Offer` or `OutputLimit` when refused.
std::expected<ModelRoute, RouteCode> open_model_route(const std::shared_ptr<const ModelOffer>& offer,
                                                      std::uint32_t max_output_tokens,
                                                      const TurnStreamLimits& reply_limits);

std::expected<ModelRoute, RouteCode> set_decision_window(ModelRoute route, std::uint64_t start, std::uint8_t width);
// None without a window; otherwise the decision calls left at this index, this one included (the window's last
// index is the terminal mapping call's, so it has none left), or `Window`.
std::expected<std::optional<std::uint8_t>, RouteCode> decision_calls_left(const ModelRoute& route,
                                                                          std::uint64_t decision_index);

bool model_route_supports(const ModelRoute& route, BrowserTool tool);

// `Admitted`, or the first refusal in order: `Offer`, `Owner`, `BindingState`, `Window` (the token bounds).
RouteCode admit_turn_on_route(const ModelRoute& route, const AgentContextRecord& context,
                              const TextBinding* first_accompanying, const TextBinding* second_accompanying,
                              const TextBinding& request);

// Equal offers by identity digest, and every other field equal.
bool same_model_route(const ModelRoute& a, const ModelRoute& b);

// Which route of which provider a count or a call belongs to: the provider's handle and the offer's identity digest,
// compared byte for byte.
struct RouteIdentity {
  std::string provider{};
  Digest model_identity{};
  friend bool operator==(const RouteIdentity&, const RouteIdentity&) = default;
};

struct CallCost {
  bool no_overflow = true;
  std::uint64_t cost = 0;
};
// The most one call may cost: the highest input price for every input token, rounded up.
CallCost worst_case_call_cost(const ModelRoute& route, std::uint64_t input_tokens, std::uint64_t output_tokens);

}  // namespace nomvel::agentic::agent_protocol
