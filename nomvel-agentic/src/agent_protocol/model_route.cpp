/*
 * Builds and checks the route a model turn runs on: its offer, limits, decision window and tools.
 * new_model_route sets the base rules for each mode, and set_decision_window returns a copy with a
 * window that decision_calls_left later counts down. Before a turn, admit_turn_on_route tests text
 * ownership, binding state and token counts against the offer and the context. Separate helpers
 * answer which tools are available, whether two routes are equal and what a call could cost at
 * most.
 */
#include "nomvel/agentic/agent_protocol/model_route.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

namespace nomvel::agentic::agent_protocol {

std::expected<ModelRoute, RouteCode> new_model_route(std::shared_ptr<const ModelOffer> offer, std::uint32_t route_mode,
                                                     std::uint32_t mode_limit, std::uint32_t output_token_limit,
                                                     const TurnStreamLimits& reply_limits) {
  // The checks run from offer to mode to output limit, and the first failure decides the code. The
  // reply limits are stored without being checked here.
  if (!offer) return std::unexpected(RouteCode::Offer);
  // mode_limit is tested in mode 0 alone; the other modes store it as given, and open_model_route
  // passes 0 for mode 1.
  if (route_mode == 0) {
    if (mode_limit < 1 || mode_limit > kMaxModeLimit) return std::unexpected(RouteCode::ModeLimit);
    if (offer->service_tier == ServiceTier::ModelReported) return std::unexpected(RouteCode::Offer);
  } else if (route_mode == 1) {
    if (offer->wire_family != WireFamily::Responses || offer->service_tier != ServiceTier::Default ||
        offer->window.maximum_input_tokens > kMaxAgentInputTokens) {
      return std::unexpected(RouteCode::Offer);
    }
  } else if (offer->service_tier != ServiceTier::ModelReported ||
             offer->window.maximum_input_tokens > kMaxAgentInputTokens) {
    return std::unexpected(RouteCode::Offer);
  }
  if (output_token_limit < 1 || output_token_limit > kMaxOutputTokenLimit) {
    return std::unexpected(RouteCode::OutputLimit);
  }
  return ModelRoute{.route_mode = route_mode,
                    .mode_limit = mode_limit,
                    .offer = std::move(offer),
                    .output_token_limit = output_token_limit,
                    .reply_limits = reply_limits};
}

std::expected<ModelRoute, RouteCode> open_model_route(const std::shared_ptr<const ModelOffer>& offer,
                                                      std::uint32_t max_output_tokens,
                                                      const TurnStreamLimits& reply_limits) {
  return new_model_route(offer, 1, 0, max_output_tokens, reply_limits);
}

// Works on its own copy of the route, so the caller's route stays as it was when the window is
// refused.
std::expected<ModelRoute, RouteCode> set_decision_window(ModelRoute route, std::uint64_t start, std::uint8_t width) {
  if (!route.offer || route.offer->wire_family == WireFamily::Messages || route.route_mode == 0) {
    return std::unexpected(RouteCode::Offer);
  }
  // The last decision of a window has no calls left and is refused by decision_calls_left, so a
  // width below 2 would admit nothing. The second test keeps start + width within 64 bits.
  if (width < 2 || start > std::numeric_limits<std::uint64_t>::max() - width) {
    return std::unexpected(RouteCode::Window);
  }
  route.decision_window_start = start;
  route.decision_window_width = width;
  return route;
}

// Tells how many decisions remain in the window after this one. With start 10 and width 4, index
// 10 gives 3 and index 12 gives 1, while 13, 9 and 14 are refused with Window.
std::expected<std::optional<std::uint8_t>, RouteCode> decision_calls_left(const ModelRoute& route,
                                                                          std::uint64_t decision_index) {
  const std::uint64_t start = route.decision_window_start;
  // A start of 0 means that no window applies; the empty optional is a success without a limit,
  // not a refusal.
  if (start == 0) return std::optional<std::uint8_t>();
  const std::uint64_t end = start + route.decision_window_width;  // no overflow: checked when the window was set
  if (decision_index < start || decision_index >= end) return std::unexpected(RouteCode::Window);
  const std::uint64_t left = end - 1 - decision_index;
  // Zero left is refused even though the index lies inside the window. The upper bound keeps the
  // cast to one byte exact.
  if (left == 0 || left >= 256) return std::unexpected(RouteCode::Window);
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(left));
}

namespace {

// Covers what the profile alone grants. Outside Full only locate, act, extract and navigate can be
// granted here; tools such as read or wait then depend on the route flags tested in
// model_route_supports.
bool profile_offers(BrowserToolProfile profile, BrowserTool tool) {
  const bool locate = tool == BrowserTool::Locate;
  const bool act = tool == BrowserTool::Act;
  const bool extract = tool == BrowserTool::Extract;
  const bool navigate = tool == BrowserTool::Navigate;
  switch (profile) {
    case BrowserToolProfile::Full:
      return true;
    case BrowserToolProfile::ProposeAction:
      return locate || act;
    case BrowserToolProfile::TerminalExtraction:
      return extract;
    case BrowserToolProfile::ActionThenExtraction:
    case BrowserToolProfile::ActionThenSubtreeExtraction:
      return locate || act || extract;
    case BrowserToolProfile::SubtreeExtraction:
      return locate || extract;
    case BrowserToolProfile::RouteNavigation:
      return navigate || locate || extract;
    case BrowserToolProfile::AssessedActions:
    case BrowserToolProfile::Site:
      return navigate || locate || act || extract;
  }
  return false;
}

}  // namespace

// The order matters: limits that must override the profile return false first, then single flags
// can add a tool, and the profile decides what is left.
bool model_route_supports(const ModelRoute& route, BrowserTool tool) {
  // Filling a form needs its own flag and also the right to act, so a profile without Act refuses
  // it even when the flag is set.
  if (tool == BrowserTool::FillForm) return route.fill_form_offered && model_route_supports(route, BrowserTool::Act);
  // Stands before the profile lookup because Full grants every tool and would otherwise allow
  // navigation on a route that forbids it.
  if ((tool == BrowserTool::Navigate || tool == BrowserTool::Back) && !route.navigation_allowed) return false;
  if (tool == BrowserTool::Read && route.read_offered) return true;
  // Once snapshots are offered, the withheld flag has the final word, even under the Full profile.
  if (tool == BrowserTool::Snapshot && route.snapshot_offered) return !route.snapshot_withheld;
  if (tool == BrowserTool::Screenshot && route.screenshot_offered) return true;
  if (tool == BrowserTool::Wait && route.wait_offered) return true;
  // Returns without asking the profile: going back needs navigation to be allowed, plus a known
  // and positive answer on whether a previous page exists.
  if (tool == BrowserTool::Back) return route.back_known && route.back_possible;
  if (tool == BrowserTool::ShowForHuman && route.hand_over_offered) return true;
  return profile_offers(route.tool_profile, tool);
}

// Returns the first failed check as its code: route, then owner, then binding state, then sizes.
// The accompanying texts may be null and are then skipped; the request is required.
RouteCode admit_turn_on_route(const ModelRoute& route, const AgentContextRecord& context,
                              const TextBinding* first_accompanying, const TextBinding* second_accompanying,
                              const TextBinding& request) {
  if (route.route_mode == 0 || !route.offer || route.offer->wire_family == WireFamily::Messages) {
    return RouteCode::Offer;
  }
  const ModelOffer& offer = *route.offer;
  if (request.owner_text != offer.owner_text) return RouteCode::Owner;
  // The request must be in exactly the kBoundTextClass state, whereas an accompanying text is
  // refused only in state 2.
  if (request.state != kBoundTextClass) return RouteCode::BindingState;
  for (const TextBinding* binding : {first_accompanying, second_accompanying}) {
    if (binding == nullptr) continue;
    if (binding->owner_text != offer.owner_text) return RouteCode::Owner;
    if (binding->state == 2) return RouteCode::BindingState;
  }
  // Both ends of the offer's input range are inclusive, and only the request's count is measured;
  // the accompanying texts do not add to it.
  if (request.count > context.per_call_input_token_limit ||
      route.output_token_limit > context.per_call_output_token_limit ||
      request.count < offer.window.minimum_input_tokens || request.count > offer.window.maximum_input_tokens) {
    return RouteCode::Window;
  }
  return RouteCode::Admitted;
}

// Offers are compared by digest, not by pointer, so two separately built offers with equal terms
// match. Two routes without an offer can also be equal.
bool same_model_route(const ModelRoute& a, const ModelRoute& b) {
  if ((a.offer == nullptr) != (b.offer == nullptr)) return false;
  if (a.offer && a.offer->identity_digest != b.offer->identity_digest) return false;
  const auto fields = [](const ModelRoute& r) {
    // A field added to ModelRoute has to be listed here as well, or routes that differ only in it
    // will compare equal.
    return std::tuple(r.route_mode, r.mode_limit, r.decision_window_start, r.decision_window_width,
                      r.output_token_limit, r.reply_limits.max_stream_bytes, r.reply_limits.max_events,
                      r.reply_limits.max_text_bytes, r.reply_limits.max_argument_bytes,
                      r.reply_limits.max_function_calls, r.qualification_mode, r.read_offered, r.fill_form_offered,
                      r.snapshot_offered, r.screenshot_offered, r.wait_offered, r.hand_over_offered,
                      r.navigation_allowed, r.back_known, r.back_possible, r.snapshot_withheld, r.tool_profile);
  };
  return fields(a) == fields(b);
}

// Prices are per million tokens and the result is rounded up. For 1,000 input tokens at 3,000 and
// 10 output tokens at 15,000, the total of 3,150,000 gives 4. A failure also carries cost 0, so
// no_overflow must be read first.
CallCost worst_case_call_cost(const ModelRoute& route, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  if (!route.offer) return CallCost{.no_overflow = false, .cost = 0};
  const OfferPrices& prices = route.offer->prices;
  // Charges all input at the dearest of the three rates, so the bound holds however the tokens
  // split between fresh, cached and cache-writing input.
  const std::uint64_t input_price = std::max({prices.input, prices.cached_input, prices.cache_write});
  using u128 = unsigned __int128;
  // Each product fits 128 bits; only their sum can carry out of it.
  u128 total = 0;
  if (__builtin_add_overflow(u128{input_tokens} * input_price, u128{output_tokens} * prices.output, &total)) {
    return CallCost{.no_overflow = false, .cost = 0};
  }
  constexpr u128 kPerMillion = 1'000'000;
  // Rounds up through the remainder, since adding 999,999 before dividing could overflow a total
  // near the 128-bit limit.
  const u128 quotient = total / kPerMillion + (total % kPerMillion != 0 ? 1 : 0);
  if (quotient > std::numeric_limits<std::uint64_t>::max()) return CallCost{.no_overflow = false, .cost = 0};
  return CallCost{.no_overflow = true, .cost = static_cast<std::uint64_t>(quotient)};
}

}  // namespace nomvel::agentic::agent_protocol
