#pragma once
// Settling a discovery call from the usage its provider reported, priced by the route's schedule, with the fall-back
// to the reserved amounts. The controller tries the report first; any refusal other than the ticket's sends it to
// `settle_at_reservation`. A refused settlement leaves the ledger untouched and hands the call back.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "nomvel/agentic/agent_policy/model_calls.hpp"
#include "nomvel/agentic/agent_protocol/model_offer.hpp"

namespace nomvel::agentic::agent_manifest_discovery {

// What the provider reported of a finished call.
struct ReportedUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::string model;      // at most 96 bytes
  std::uint8_t tier = 0;  // 0 "default", 1 "standard", 2 "model-reported"
  bool global = false;    // the region "global" was reported
  bool leading = false;
};

// The model route a call ran on: its schedule (prices, input window, tier and sorted model names) and its flag.
struct DiscoveryRoute {
  std::shared_ptr<const agent_protocol::ModelOffer> schedule;
  bool leading = false;
};

struct PendingDiscoveryCall {
  agent_policy::ModelCallAdmission ticket;
  DiscoveryRoute route;
  ReportedUsage usage;
  std::uint8_t value = 0;
};

// `ticket`: the ticket did not verify and `answer` says why; the caller gives the settlement up. `fall_back`: the
// report cannot be settled; the caller settles at the reservation.
enum class SettlementRefusalKind : std::uint8_t { ticket, fall_back };
struct SettlementRefused {
  SettlementRefusalKind kind = SettlementRefusalKind::fall_back;
  agent_policy::PolicyRefusal answer = agent_policy::PolicyRefusal::Admitted;
  PendingDiscoveryCall call;
};

// The service tier's name by its index; empty for an index without one.
std::string_view reported_tier_name(std::uint8_t tier);

std::expected<agent_policy::ModelCallSettlement, SettlementRefused> settle_reported_usage(
    PendingDiscoveryCall call, agent_policy::RunBudgetLedger& ledger, const DiscoveryRoute& route_now);

std::expected<agent_policy::ModelCallSettlement, agent_policy::PolicyRefusal> settle_at_reservation(
    const PendingDiscoveryCall& call, agent_policy::RunBudgetLedger& ledger);

}  // namespace nomvel::agentic::agent_manifest_discovery
