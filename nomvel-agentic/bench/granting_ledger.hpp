#pragma once
// A run budget ledger for the turn benchmarks: it grants every turn at once and holds nothing to settle or release.

#include <cstdint>
#include <expected>
#include <optional>

#include "nomvel/agentic/agent_protocol/turn_request.hpp"

namespace bench_ledgers {

using namespace nomvel::agentic::agent_protocol;
namespace transport = nomvel::agentic::provider_transport;

class GrantingLedger : public RunBudgetLedger {
 public:
  RunIdentity run_identity() const override { return RunIdentity{.ids = {1, 2, 3}}; }
  std::expected<std::uint64_t, std::uint8_t> remaining_call_budget(unsigned __int128) const override { return 20; }
  std::expected<std::uint64_t, std::uint8_t> unreserved_token_allowance(unsigned __int128) const override {
    return 50'000'000;
  }
  std::expected<std::uint64_t, std::uint8_t> unreserved_cost_allowance(unsigned __int128) const override {
    return 1'000'000'000;
  }
  std::expected<ContextTurnAdmission, std::uint8_t> admit_context_turn(const AgentContextRecord&,
                                                                       const transport::ContextTurnRequest& turn,
                                                                       GrantReference, const TextBinding&,
                                                                       std::uint32_t tokens) override {
    return ContextTurnAdmission{.turn = turn, .reservation = ++reservations, .estimated_tokens = tokens};
  }
  bool admit_call_outcome(const transport::AgentCallOutcome&) override { return true; }
  void charge_call_usage(const transport::AgentCallUsage&) override {}
  void release_call_reservation() override {}
  std::uint8_t release_admission(const ContextTurnAdmission&) override { return transport::kAdmissionUnknown; }
  std::expected<transport::SettledAdmission, std::uint8_t> settle_admission(const ContextTurnAdmission&,
                                                                            std::uint8_t,
                                                                            const transport::AgentCallUsage&) override {
    return std::unexpected(transport::kAdmissionUnknown);
  }
  std::optional<transport::LedgerContextEntry> context_entry(unsigned __int128) const override { return std::nullopt; }
  std::expected<transport::ModelCallUsageRecord, std::uint8_t> build_model_call_usage(
      const RouteIdentity&, const transport::ContextTurnRequest&, std::uint32_t, std::uint32_t) const override {
    return std::unexpected(std::uint8_t{2});
  }
  std::expected<transport::ModelCallAdmission, std::uint8_t> admit_model_call(
      const AgentContextRecord&, const transport::ModelCallRequest&) override {
    return std::unexpected(std::uint8_t{2});
  }
  std::uint64_t reservations = 0;
};

}  // namespace bench_ledgers
