#pragma once
// Work runtime records: how far a step or an attempt has come, what an attempt settled with, what stopped a model
// turn, why automation stopped for a person, and what one connection call touched. Each has one JSON form and one
// registry entry under nomvel_core::work::runtime.

#include <cstdint>
#include <optional>
#include <string>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::runtime {

// WorkStepStatus and WorkAttemptStatus share their values and JSON strings but stay two types, so that a step's
// state can never be handed where an attempt's is meant.
enum class WorkStepStatus : std::uint8_t { Running, Succeeded, Failed, Cancelled, OutcomeUnknown };
enum class WorkAttemptStatus : std::uint8_t { Running, Succeeded, Failed, Cancelled, OutcomeUnknown };

enum class WorkModelFaultV1 : std::uint8_t {
  MissingKey,
  KeyRefused,
  ProviderCredit,
  PlanLimit,
  RateLimited,
  ProviderDown,
  Unreachable,
  TooLarge,
};

enum class WorkUsageAccounting : std::uint8_t { Exact, ConservativeReservation };

struct WorkUsage {
  std::uint32_t model_tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint32_t operations = 0;
  WorkUsageAccounting accounting = WorkUsageAccounting::Exact;
  friend bool operator==(const WorkUsage&, const WorkUsage&) = default;
};

struct WorkAttemptFact {
  ids::WorkAttemptId id;
  ids::WorkPlanNodeId node;
  WorkAttemptStatus status = WorkAttemptStatus::Running;
  // None means unknown usage, never zero.
  std::optional<WorkUsage> usage;
  friend bool operator==(const WorkAttemptFact&, const WorkAttemptFact&) = default;
};

enum class WorkInterventionKindV1 : std::uint8_t {
  SignIn,
  Challenge,
  Permission,
  UnsupportedInteraction,
  Review,
  HumanTakeover,
};

// A record with a field named "kind", not a tagged union: the kind is a bare string.
struct WorkInterventionV1 {
  WorkInterventionKindV1 kind = WorkInterventionKindV1::SignIn;
  std::optional<std::string> origin;
  friend bool operator==(const WorkInterventionV1&, const WorkInterventionV1&) = default;
};

enum class WorkAskPurposeV1 : std::uint8_t {
  Question,
  Entry,
  Screenshot,
  Budget,
  Context,
  Connection,
  Confirm,
  Folder,
  Address,
};

enum class WorkConfirmCategoryV1 : std::uint8_t { Communication, Purchase, Destructive, Save, Edit, Type };

enum class WorkConfirmDecisionV1 : std::uint8_t { Approved, AllowedForRun, Declined };

struct WorkConnectionCallV1 {
  std::string service;
  std::string tool;
  std::string verb;
  std::optional<std::string> target;
  std::optional<std::string> title;
  std::optional<std::uint32_t> count;
  std::optional<std::string> url;
  friend bool operator==(const WorkConnectionCallV1&, const WorkConnectionCallV1&) = default;
};

NOMVEL_JSON_TYPE(WorkStepStatus);
NOMVEL_JSON_TYPE(WorkAttemptStatus);
NOMVEL_JSON_TYPE(WorkModelFaultV1);
NOMVEL_JSON_TYPE(WorkUsageAccounting);
NOMVEL_JSON_TYPE(WorkUsage);
NOMVEL_JSON_TYPE(WorkAttemptFact);
NOMVEL_JSON_TYPE(WorkInterventionKindV1);
NOMVEL_JSON_TYPE(WorkInterventionV1);
NOMVEL_JSON_TYPE(WorkAskPurposeV1);
NOMVEL_JSON_TYPE(WorkConfirmCategoryV1);
NOMVEL_JSON_TYPE(WorkConfirmDecisionV1);
NOMVEL_JSON_TYPE(WorkConnectionCallV1);

}  // namespace nomvel::core::work::runtime
