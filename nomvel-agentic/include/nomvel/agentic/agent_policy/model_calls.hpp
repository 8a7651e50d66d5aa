#pragma once
// The only road to a model for an agent run: a call is admitted against the run's ledger with a reservation held on
// both the run's and its grant's budgets, its sources are taken into the run once it is sent, and it is settled with
// the usage the provider reported, or cancelled before its sources were taken. A settlement that does not match its
// ticket closes the ledger.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "nomvel/agentic/agent_policy/run_ledger.hpp"

namespace nomvel::agentic::agent_policy {

// The six kinds of call; only extraction calls may cite pages the navigation chain passed through.
inline constexpr std::uint8_t kDecisionCall = 0;
inline constexpr std::uint8_t kComparisonCall = 1;
inline constexpr std::uint8_t kCaptureCall = 2;
inline constexpr std::uint8_t kExtractionCall = 3;
inline constexpr std::uint8_t kReadCall = 4;
inline constexpr std::uint8_t kPageCall = 5;
inline constexpr std::uint8_t kCallKinds = 6;

inline constexpr std::size_t kMaxSourcesInPlay = 128;
inline constexpr std::size_t kMaxReferencesInPlay = 16'384;

struct ModelCallRequest {
  ObservationIdentity observation{};
  unsigned __int128 context_id = 0;
  std::uint64_t sequence = 0;
  std::uint64_t now_ms = 0;
  std::uint64_t observed_at_ms = 0;
  std::uint64_t reserved_cost = 0;
  std::uint32_t reserved_output = 0;
  SourceKey source_key{};
};

struct ModelCallAdmission {
  RunIdentity run{};
  unsigned __int128 context_id = 0;
  unsigned __int128 grant_key = 0;
  PolicyDigest admission_digest{};
  std::uint64_t sequence = 0;
  std::uint64_t reserved_input = 0;
  std::uint64_t reserved_output = 0;
  std::uint64_t reserved_cost = 0;
  std::uint8_t kind = 0;
  friend bool operator==(const ModelCallAdmission&, const ModelCallAdmission&) = default;
};

// Where the counts came from: 0 the provider's reported totals, 1 measured by the provider (with its details),
// 2 charged at the reservation.
inline constexpr std::uint8_t kReportedUsage = 0;
inline constexpr std::uint8_t kMeasuredUsage = 1;
inline constexpr std::uint8_t kReservedUsage = 2;

struct ProviderUsageDetails {
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  friend bool operator==(const ProviderUsageDetails&, const ProviderUsageDetails&) = default;
};

struct ModelCallUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cost = 0;
  std::optional<ProviderUsageDetails> details{};
  std::uint8_t source = kReportedUsage;
  friend bool operator==(const ModelCallUsage&, const ModelCallUsage&) = default;
};

struct ModelCallSettlement {
  ModelCallAdmission admission{};
  ModelCallUsage usage{};
  std::uint8_t value = 0;
  friend bool operator==(const ModelCallSettlement&, const ModelCallSettlement&) = default;
};

struct CallSourcesReceipt {
  RunIdentity run{};
  unsigned __int128 context_id = 0;
  unsigned __int128 grant_key = 0;
  PolicyDigest admission_digest{};
  std::uint64_t sequence = 0;
  friend bool operator==(const CallSourcesReceipt&, const CallSourcesReceipt&) = default;
};

// A refusal leaves the ledger unchanged; the records are consumed either way. Only an extraction call may carry
// records of the pages its navigation chain passed through, and only while that chain holds.
std::expected<ModelCallAdmission, PolicyRefusal> admit_model_call(
    RunBudgetLedger& ledger, const ModelCallRequest& request, const ObservationIdentity& observation, std::uint8_t kind,
    const PolicyDigest& payload_digest, SourceRecordSet records, std::uint64_t input_estimate);

// The observation checkpoint's own check of what a decision call is offered.
class CheckpointChecker {
 public:
  virtual ~CheckpointChecker() = default;
  virtual bool accepts(const ObservationSources& observation) = 0;
};
struct CheckpointTicket {
  RunIdentity run{};
  unsigned __int128 context_id = 0;
  unsigned __int128 grant_key = 0;
  std::uint64_t sequence = 0;
};

std::expected<ModelCallAdmission, PolicyRefusal> admit_checkpoint_decision(
    RunBudgetLedger& ledger, const ModelCallRequest& request, const CheckpointTicket& ticket,
    const ObservationSources& observation, CheckpointChecker& checker, std::uint64_t input_estimate);

std::expected<CallSourcesReceipt, PolicyRefusal> take_call_sources(RunBudgetLedger& ledger,
                                                                   const ModelCallAdmission& ticket, std::uint8_t kind,
                                                                   const PolicyDigest& payload_digest);
PolicyRefusal cancel_model_call(RunBudgetLedger& ledger, const ModelCallAdmission& ticket);
std::expected<ModelCallSettlement, PolicyRefusal> settle_model_call(RunBudgetLedger& ledger,
                                                                    const ModelCallAdmission& ticket,
                                                                    std::uint8_t value, std::uint64_t input_tokens,
                                                                    std::uint64_t output_tokens, std::uint64_t cost);
std::expected<ModelCallSettlement, PolicyRefusal> settle_model_call_at_reservation(RunBudgetLedger& ledger,
                                                                                   const ModelCallAdmission& ticket,
                                                                                   std::uint8_t value);
std::expected<ModelCallSettlement, PolicyRefusal> apply_call_usage(RunBudgetLedger& ledger, std::size_t call_index,
                                                                   std::uint8_t value, const ModelCallUsage& usage);
PolicyRefusal verify_model_call(const RunBudgetLedger& ledger, const ModelCallAdmission& ticket);
const PendingModelCall* find_pending_call(const RunBudgetLedger& ledger, std::uint64_t sequence);

// What the admission digest covers.
struct ModelCallPreRecord {
  ObservationIdentity observation{};
  std::span<const SourceRecord> records{};
  RunIdentity run{};
  unsigned __int128 context_id = 0;
  unsigned __int128 grant_key = 0;
  PolicyDigest payload_digest{};
  std::uint64_t sequence = 0;
  std::uint64_t reserved_input = 0;
  std::uint64_t reserved_output = 0;
  std::uint64_t reserved_cost = 0;
  std::uint8_t kind = 0;
};
PolicyDigest model_call_admission_digest(const ModelCallPreRecord& call);

}  // namespace nomvel::agentic::agent_policy
