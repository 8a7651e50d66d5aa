#pragma once
// The admission of a controller step's model call within the run's budget, its stamp, and the settling of the call
// records that finished calls leave behind. A model without catalogue prices takes the fixed budget of its price
// tier; a priced one takes the largest input that the run's remaining cost still pays for, found by a binary search
// whose midpoint lies in the upper half so that it always ends. The run ledger, the supervisor and the progress
// accounting are the run's own; what is asked of them is declared here.

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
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

// ---- The call ------------------------------------------------------------------------------------------------

// The request a step built for the call; until it is sent it is the ledger's to retire.
struct PreparedModelRequest {
  std::vector<std::uint8_t> body;
  std::array<std::uint8_t, 16> identity{};
};

// What a finished stream reported, journalled as events 14, 15 and 16.
struct StreamNotice {
  std::uint8_t code = 0;
  std::uint16_t value = 0;
};
struct StreamReport {
  std::uint32_t count = 0;
  std::uint16_t second_count = 0;
  std::uint8_t outcome_code = 0;
  std::vector<StreamNotice> notices;
};
inline constexpr std::uint8_t kCallStartedEvent = 5;
inline constexpr std::uint8_t kStreamCountsEvent = 14;
inline constexpr std::uint8_t kStreamOutcomeEvent = 15;
inline constexpr std::uint8_t kStreamNoticesEvent = 16;
inline constexpr std::size_t kStreamNoticesJournalled = 2;
inline constexpr std::uint8_t kNoticeEndsList = 16;
inline constexpr std::uint8_t kNoticeSkipped = 15;

// The stage at which a provider turn failed.
enum class TurnFailureStage : std::uint8_t { BeforeDispatch, Counting, Model };

struct ProviderTurnOutcome {
  std::vector<std::uint8_t> output;  // the parsed output
  ModelUsage usage;
  std::array<std::uint8_t, 32> response_identity{};
  std::optional<std::pair<TurnFailureStage, ProviderErrorKind>> failure;
};

struct StreamEnd {
  StreamReport report;
  // The turn, or the fault that cut the stream short.
  ControllerResult<ProviderTurnOutcome> turn;
};

// A provider turn in flight.
class ProviderCall {
 public:
  virtual ~ProviderCall() = default;
  // Streams the answer; a stream still running at `deadline` ends then with its fault.
  virtual asio::awaitable<StreamEnd> stream(platform::Clock::time_point deadline) = 0;
  virtual void close() = 0;
};

// The provider transport and the run ledger's side of a call.
class ModelCallTransport {
 public:
  struct PendingMapping {
    std::array<std::uint8_t, 16> bytes{};
  };
  virtual ~ModelCallTransport() = default;
  // A fresh turn without a continuation, otherwise a continued one.
  virtual std::unique_ptr<ProviderCall> start_turn(const PreparedModelRequest& request,
                                                   const std::vector<std::uint8_t>* continuation) = 0;
  virtual std::expected<PendingMapping, ExtractionFailure> derive_pending_mapping(
      const ProviderCall& call, const PreparedModelRequest& request) = 0;
  // Gives the request back to the run ledger: a refused call's, or one whose call was dropped unfinished.
  virtual void retire_request(PreparedModelRequest request) = 0;
};

enum class ContinuationState : std::uint8_t { None, Open, Closed };

// The page state's call slots.
struct ModelCallSlots {
  BrowserContextState* context = nullptr;
  platform::Clock* clock = nullptr;
  std::uint8_t turns_used = 0;
  std::uint8_t turn_limit = 0;
  ContinuationState continuation_state = ContinuationState::None;
  std::vector<std::uint8_t> continuation;
  ProviderCall* in_flight = nullptr;
  bool action_pending = false;
  std::optional<ModelCallTransport::PendingMapping> pending_mapping;
  CallRecords calls;
  CallJournalContext* journal = nullptr;
  ModelCallTransport* transport = nullptr;
};

struct ModelCallAnswer {
  std::vector<std::uint8_t> output;
  platform::Clock::time_point::duration elapsed{};
};

// Sends the stamped call, counts it against the turn limit, streams it under the work's deadline, journals the
// stream and settles its record. A call dropped before it ends closes its stream, empties the in-flight slot,
// clears the mapping it derived and gives the request back.
asio::awaitable<ControllerResult<ModelCallAnswer>> run_controller_model_call(PreparedModelRequest request,
                                                                             StampedModelCall stamp,
                                                                             ModelCallSlots& work,
                                                                             bool expects_mapping);

// The provider's outcome as the call's answer or fault, with one call record appended.
ControllerResult<std::vector<std::uint8_t>> conclude_model_call(ProviderTurnOutcome turn, const StampedModelCall& stamp,
                                                                CallRecords& calls);

}  // namespace nomvel::agent_controller
