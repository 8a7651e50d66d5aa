#pragma once
// What a page action's dispatch reaches beyond the controller: the binding of a prepared action to the page, and
// the run's action ledger and policy ledger with their settlements. The step layer and the agent policy implement
// them; the controller only routes their answers.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/seams/action_preparation.hpp"

namespace nomvel::agent_controller {

// A ledger record: its state, fields and values.
struct LedgerRecord {
  std::uint8_t state = 0;
  std::array<std::uint8_t, 16> fields{};
  std::array<std::uint64_t, 2> values{};
  friend bool operator==(const LedgerRecord&, const LedgerRecord&) = default;
};

// The record state a ledger answers with: 3 nothing to do (or replaced), 4 not settled, 2 refused with a code.
inline constexpr std::uint8_t kLedgerRefused = 2;
inline constexpr std::uint8_t kLedgerNothingToDo = 3;
inline constexpr std::uint8_t kLedgerNotSettled = 4;
struct LedgerAnswer {
  std::uint8_t state = kLedgerNotSettled;
  std::uint8_t code = 0;
  LedgerRecord record;
  std::uint64_t value = 0;
  std::optional<BrowserFaultKind> fault;  // the fault a settlement carries for the provider, if any
};

// The ledger's record of a failed action.
inline constexpr std::uint8_t kFailedRecordClosed = 3;
struct FailedActionRecord {
  std::uint8_t step_code = 0;  // v
  std::uint8_t attempt = 0;    // u
  bool repeat = false;         // r
  std::uint8_t repeat_count = 0;
  bool has_failure_detail = true;
  bool complete = false;
  bool open_sub_record = false;
  std::uint8_t state = 0;  // kFailedRecordClosed once closed
  std::vector<std::uint8_t> action;
  std::array<bool, 3> open_markers{};
  friend bool operator==(const FailedActionRecord&, const FailedActionRecord&) = default;
};

// The binding's answer: kBoundForPolicy sends the binding's record to the policy ledger, any other kind to the
// action ledger's settle.
inline constexpr std::uint8_t kBoundForPolicy = 2;
struct BoundAction {
  std::uint8_t kind = 0;
  LedgerRecord record;
};
class PreparedActionBinder {
 public:
  virtual ~PreparedActionBinder() = default;
  virtual BoundAction bind_prepared_action(const ExecutionPrepared& prepared) = 0;
};

class ActionLedger {
 public:
  virtual ~ActionLedger() = default;
  virtual LedgerAnswer settle_action(const BoundAction& bound) = 0;
  virtual bool has_queued_effect() = 0;
  virtual bool has_second_continuation() = 0;
  // Settles a failed action's record as failed: with a continuation reason for a hand-back, none for finally failed.
  virtual LedgerAnswer settle_failed_action(const FailedActionRecord& record, std::optional<std::uint8_t> reason) = 0;
};

struct PolicyRefused {
  PolicyFault code = PolicyFault{};
};
struct PolicyFailed {
  FailedActionRecord record;
  ActionFailure failure_class = ActionFailure::StaleReference;
};
using PolicyLedgerAnswer = std::variant<PolicyRefused, PolicyFailed>;
class PolicyLedger {
 public:
  virtual ~PolicyLedger() = default;
  virtual PolicyLedgerAnswer record_effect(const LedgerRecord& record) = 0;
};

}  // namespace nomvel::agent_controller
