#pragma once
// The admission of a controller step's model call within the run's budget, its stamp, and the settling of the call
// records that finished calls leave behind. A model without catalogue prices takes the fixed budget of its price
// tier; a priced one takes the largest input that the run's remaining cost still pays for, found by a binary search
// whose midpoint lies in the upper half so that it always ends. The run ledger, the supervisor and the progress
// accounting are the run's own; what is asked of them is declared here.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/agent_controller/browser_context_state.hpp"
#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/work_event_journal.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

// The call's bounds: cost in millionths of the price unit, and the two token counts.
struct AdmissionBudget {
  std::uint64_t cost = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  friend bool operator==(const AdmissionBudget&, const AdmissionBudget&) = default;
};

// The budgets of a model without catalogue prices, by price tier: 272,000 input and 8,192 output tokens priced at
// 2.5 and 12, 0.25 and 1.2, 0.125 and 0.5 units per million tokens.
inline constexpr std::uint32_t kUnpricedInputTokens = 272'000;
inline constexpr std::uint32_t kUnpricedOutputTokens = 8'192;
inline constexpr std::array<std::uint64_t, 3> kUnpricedCostBound = {778'304, 77'830, 38'096};
inline constexpr std::uint64_t kAdmissionCostCap = 100'000'000;
inline constexpr std::uint64_t kAdmissionTokenCap = 10'000'000;

struct RemainingBudget {
  std::uint64_t cost = 0;
  std::uint64_t tokens = 0;
};

// What a controller model call asks of the run's ledger, its pricing and its supervisor.
class ModelCallLedger {
 public:
  virtual ~ModelCallLedger() = default;
  // The remaining cost and tokens of this work's context, or the ledger's refusal.
  virtual std::expected<RemainingBudget, PolicyFault> remaining_budget() = 0;
  // The price of a call of the work's model, none when it cannot be computed.
  virtual std::optional<std::uint64_t> price_model_call(std::uint64_t input_tokens, std::uint64_t output_tokens) = 0;
};

struct PricedModel {
  std::uint64_t input_limit = 0;
};

// The identity header a work stamps every call with.
using WorkIdentityHeader = std::array<std::uint8_t, 16>;

struct StampedModelCall {
  WorkIdentityHeader identity{};
  std::uint64_t ordinal = 0;  // the call counter before it was counted on
  std::uint64_t clock_ms = 0;
  std::uint32_t remaining_allowance = 0;
  std::uint64_t run_id = 0;
  std::uint64_t context_id = 0;
  AdmissionBudget budget;
  bool fresh = false;
  friend bool operator==(const StampedModelCall&, const StampedModelCall&) = default;
};

// What admission reads of the work's page state.
struct ModelCallWork {
  BrowserContextState* context = nullptr;  // its clock is the stamp's
  std::uint8_t price_tier = 0;             // 0, 1 or 2
  std::optional<PricedModel> priced;       // none: the model has no catalogue prices
  std::uint32_t output_allowance = 0;
  std::uint64_t call_counter = 1;
  std::uint32_t action_allowance = 0;
  std::uint32_t action_count = 0;
  WorkIdentityHeader identity{};
  std::uint64_t run_id = 0;
  std::uint64_t context_id = 0;
  bool fresh = false;  // one-shot: the next stamp carries it
  ModelCallLedger* ledger = nullptr;
};

// Sizes the call within the run's budget and stamps it; every refusal is Browser.
ControllerResult<StampedModelCall> admit_controller_model_call(ModelCallWork& work);
// Counts the call on and stamps `budget`: Browser(Authority) for a counter at 0 or at its end, Browser(Clock) for a
// clock that failed or went back.
ControllerResult<StampedModelCall> stamp_model_call(ModelCallWork& work, AdmissionBudget budget);

// ---- Call records and their settling --------------------------------------------------------------------------

struct ModelUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const ModelUsage&, const ModelUsage&) = default;
};

struct CallRecord {
  std::uint8_t outcome = 0;  // kCallFailed marks a failed call
  ModelUsage usage;
  StampedModelCall stamp;
  std::array<std::uint8_t, 32> response_identity{};
};
inline constexpr std::uint8_t kCallFailed = 1;

inline constexpr std::uint8_t kCallSettledEvent = 6;

// The settling side of the run: the ledger's acceptance, the supervisor's report and the progress step.
class CallSettlement {
 public:
  virtual ~CallSettlement() = default;
  virtual std::optional<ModelAccountingFault> accept_model_usage(const CallRecord& record) = 0;
  virtual std::optional<InputAccountingFault> accept_input_usage(const CallRecord& record) = 0;
  virtual std::optional<SupervisorRefusal> report_call(const CallRecord& record) = 0;
  virtual std::optional<ControllerFaultKind> run_progress_step(const CallRecord& record) = 0;
};

// The journal context a work reports its calls through.
struct CallJournalContext {
  std::shared_ptr<WorkEventJournal> journal;
  CallSettlement* ledger_context = nullptr;  // none: settling is a broken expectation
  std::optional<platform::Clock::time_point> call_start;
  std::optional<ControllerFaultKind> first_fault;
};

struct CallRecords {
  std::vector<CallRecord> records;
  std::size_t settled = 0;
};

// Settles the records after the settled count, in order. A fault goes into the journal's first-fault slot when it
// is empty and the call reports Browser(Journal); a work without a journal settles nothing.
ControllerResult<void> settle_call_records(CallRecords& calls, CallJournalContext* journal, platform::Clock& clock);

}  // namespace nomvel::agent_controller
