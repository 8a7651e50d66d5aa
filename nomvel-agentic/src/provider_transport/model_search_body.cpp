/*
 * Prepares a web search before it is sent: it joins the query and its context into one user text,
 * turns a provider completion body into a search request, bounds the tokens and cost of that
 * request, and decides whether a route may serve a lead search. run_model_web_search calls
 * build_search_user_text and returns the serialized body, whose length is what
 * estimate_model_search_cost takes. Limits are tested before sums are narrowed or text is
 * appended, and failures come back as refusals.
 */
#include <array>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/json_values.hpp"
#include "nomvel/agentic/provider_transport/builtin_routes.hpp"
#include "nomvel/agentic/provider_transport/completion_body.hpp"
#include "nomvel/agentic/provider_transport/model_search.hpp"
#include "nomvel/core/credential_text.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

// Indexed by the numeric value of SearchContextKind, so the order here must follow the
// enumerators.
constexpr std::array<std::string_view, 10> kSearchContextKindWords = {
    "note", "task", "object", "tab", "objective", "result", "subject", "finding", "source", "decision"};

bool is_lead_search_model(std::string_view model_id) {
  return model_id == kGpt6LunaSpec.model_id || model_id == kGpt56LunaSpec.model_id;
}

}  // namespace

// Matches either of the two names in the spec. Request building, estimating, route checks and
// answer reading all branch on this test, so they have to agree on it.
bool is_mini_search_model(std::string_view model_id) {
  return model_id == kGpt41MiniSearchSpec.model_id || model_id == kGpt41MiniSearchSpec.api_model_id;
}

std::string_view search_context_kind_word(SearchContextKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A kind outside the table, including a negative value that wraps to a huge index, reads as
  // "note".
  return index < kSearchContextKindWords.size() ? kSearchContextKindWords[index] : "note";
}

std::expected<std::string, WorkRefusal> build_search_user_text(std::string_view query,
                                                               std::span<const SearchContextItem> context) {
  // All bodies are scanned before any length is measured, so a private key is reported as Invalid
  // even when the text would also be too long.
  for (const SearchContextItem& item : context) {
    if (core::contains_private_key_block(item.body)) return std::unexpected(WorkRefusal::Invalid);
  }
  const auto too_long = std::unexpected(WorkRefusal::Capacity);
  // Establishes that the text is within the limit, which the subtraction in append needs in order
  // not to wrap.
  if (query.size() > kMaxSearchUserTextBytes) return too_long;
  std::string text(query);
  // Without context the query goes out exactly as given, with no heading.
  if (context.empty()) return text;
  // Adds all parts or none, and so keeps the text within the limit after each call.
  const auto append = [&text](std::initializer_list<std::string_view> parts) {
    std::size_t added = 0;
    for (const std::string_view part : parts) added += part.size();
    // Measured before it is appended, so that a long context never grows the text past the bound.
    if (added > kMaxSearchUserTextBytes - text.size()) return false;
    for (const std::string_view part : parts) text += part;
    return true;
  };
  if (!append({"\n\n", kSearchContextHeading})) return too_long;
  for (const SearchContextItem& item : context) {
    // Each item becomes a section such as "## Plan (task)" with its body on the following line.
    if (!append({"\n\n## ", item.label, " (", search_context_kind_word(item.kind), ")\n", item.body})) {
      return too_long;
    }
  }
  return text;
}

std::expected<std::string, WorkRefusal> run_model_web_search(const agent_protocol::ModelRoute& route,
                                                             std::string_view query,
                                                             std::span<const SearchContextItem> context) {
  // The query is checked here because build_search_user_text scans only the context bodies for
  // private keys.
  if (const auto check = core::work::check_bounded_text(query); !check) return std::unexpected(check.refusal());
  if (core::contains_private_key_block(query)) return std::unexpected(WorkRefusal::Invalid);
  auto user_text = build_search_user_text(query, context);
  if (!user_text) return std::unexpected(user_text.error());
  auto built = run_provider_completion(route, kModelSearchInstructions, *user_text, {});
  if (!built) return std::unexpected(WorkRefusal::Invalid);
  nlohmann::json& body = *built;
  // The search wants plain prose with the provider's own citations: no structured format, whatever the builder set.
  body.erase("text");
  // Matches the reading side, which refuses a mini model's answer that contains reasoning.
  if (is_mini_search_model(route.offer->model_id)) body.erase("reasoning");
  body["tools"] = nlohmann::json::array({{{"type", "web_search"}, {"search_context_size", "medium"}}});
  // A search is demanded because read_model_search_answer treats a plain message without one as
  // invalid.
  body["tool_choice"] = "required";
  // The estimate adds the fee of a single search call, so raising this number would make it too
  // low.
  body["max_tool_calls"] = 1;
  body["background"] = false;
  std::string written = agent_protocol::compact_json(body);
  // Measured on the serialized JSON, since escaping quotes and line breaks makes it longer than
  // the raw text.
  if (written.size() > kMaxModelSearchBodyBytes) return std::unexpected(WorkRefusal::Capacity);
  return written;
}

std::expected<ModelSearchEstimate, WorkRefusal> estimate_model_search_cost(const agent_protocol::ModelRoute& route,
                                                                           std::size_t body_length) {
  if (body_length < 1 || body_length > kMaxModelSearchBodyBytes || !route.offer) {
    return std::unexpected(WorkRefusal::Invalid);
  }
  constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t output = route.output_token_limit;
  // Counts each byte of the body as one token and adds the full output limit: a 1000-byte body
  // with a limit of 500 gives 1500 plus kSearchContextTokens.
  const std::uint64_t tokens = body_length + kSearchContextTokens + output;
  if (tokens > kMaxU32) return std::unexpected(WorkRefusal::Capacity);
  // Only the price uses the mini allowance; the token figure above keeps the general one for every
  // model.
  const std::uint64_t allowance =
      is_mini_search_model(route.offer->model_id) ? kMiniSearchContextTokens : kSearchContextTokens;
  const agent_protocol::CallCost cost = agent_protocol::worst_case_call_cost(route, body_length + allowance, output);
  // The fee is taken off the limit first, so the sum returned below is known to fit 32 bits.
  if (!cost.no_overflow || cost.cost > kMaxU32 - kSearchCallFeeMicroUsd) return std::unexpected(WorkRefusal::Capacity);
  return ModelSearchEstimate{static_cast<std::uint32_t>(tokens),
                             static_cast<std::uint32_t>(cost.cost + kSearchCallFeeMicroUsd)};
}

std::expected<agent_protocol::ModelRoute, LeadSearchRouteRefusal> check_lead_search_route(
    agent_protocol::ModelRoute route) {
  // Each failed condition gives the same refusal, and a route that passes is returned unchanged.
  // The null test must stay first because the others read the offer.
  const agent_protocol::ModelOffer* offer = route.offer.get();
  if (offer == nullptr || offer->wire_family != agent_protocol::WireFamily::Responses ||
      offer->service_tier != agent_protocol::ServiceTier::Default || route.output_token_limit > kMaxLeadRouteOutput ||
      offer->window.minimum_input_tokens > 1) {
    return std::unexpected(LeadSearchRouteRefusal::Released);
  }
  const std::uint64_t window = offer->window.maximum_input_tokens;
  // The required window depends on the model family; a model in neither family never fits,
  // whatever its window.
  const bool fits = is_lead_search_model(offer->model_id) ? window >= kLeadSearchMinimumWindow
                    : is_mini_search_model(offer->model_id) ? window >= kMiniLeadSearchMinimumWindow
                                                            : false;
  if (!fits) return std::unexpected(LeadSearchRouteRefusal::Released);
  return route;
}

}  // namespace nomvel::agentic::provider_transport
