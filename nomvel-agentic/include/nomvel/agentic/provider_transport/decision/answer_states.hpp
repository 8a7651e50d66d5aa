#pragma once
// The answers of one decision turn as the controller keeps them for the readers of reads and records: per question
// id the model's answer (Noul, Choice, Score) or one of the controller's own states, declined (the model refused to
// answer) and unanswered. A reader takes each answer out of the map as it reads it; a key not there is unanswered.
// Also the failure codes the readers answer with, as the controller maps them.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/decision/contract.hpp"

namespace nomvel::agentic::provider_transport {

struct DeclinedAnswer {
  friend bool operator==(const DeclinedAnswer&, const DeclinedAnswer&) = default;
};
struct UnansweredAnswer {
  friend bool operator==(const UnansweredAnswer&, const UnansweredAnswer&) = default;
};
using ControllerAnswer =
    std::variant<decision::NoulAnswer, decision::ChoiceAnswer, decision::ScoreAnswer, DeclinedAnswer, UnansweredAnswer>;
using ControllerAnswers = std::map<std::string, ControllerAnswer, std::less<>>;

// The answer under `key`, taken out of the map; unanswered when there is none.
ControllerAnswer take_controller_answer(ControllerAnswers& answers, std::string_view key);

// The read request a decision turn asked questions for, kept in the turn's state until its answers are read: a
// subject read ("locate_" questions, or "done" alone) or record rows ("group_" and "rows_" questions).
enum class PendingReadKind : std::uint8_t { SubjectRead, RecordRows };
struct PendingReadRequest {
  PendingReadKind kind = PendingReadKind::SubjectRead;
  std::vector<observation::SchemaField> columns;
  std::uint64_t schema_id = 0;
  std::uint32_t role_mask = 0;
  bool done_asked = false;  // "done" was asked instead of the column questions
  friend bool operator==(const PendingReadRequest&, const PendingReadRequest&) = default;
};
struct DecisionReadState {
  std::optional<PendingReadRequest> pending;
};

// The pending request of `kind`, taken out of the state: none when nothing is pending, and none with the request
// left in place when it is of the other kind. Code 3 when its columns (names, kinds with their bounds and the three
// flags), schema or roles are not the current request's: answers asked for another request are never read as this
// one's.
struct CurrentReadRequest {
  const std::vector<observation::SchemaField>& columns;
  std::uint64_t schema_id = 0;
  std::uint32_t role_mask = 0;
};
std::expected<std::optional<PendingReadRequest>, std::uint8_t> take_pending_read_request(DecisionReadState& state,
                                                                                         PendingReadKind kind,
                                                                                         CurrentReadRequest current);

// The plan or the decision input no longer matches the observation, or the read was refused.
inline constexpr std::uint8_t kDecisionReadStale = 1;
// An answer of the wrong form, or a choice naming a node that was not offered.
inline constexpr std::uint8_t kDecisionAnswerForm = 3;
// No usable model answer, or an extracted kind without a form.
inline constexpr std::uint8_t kDecisionNoAnswer = 5;
// A required column or every row is missing.
inline constexpr std::uint8_t kDecisionMissingValue = 11;
// A cell's answer of the wrong form.
inline constexpr std::uint8_t kDecisionCellForm = 12;
// A required value longer than its column's maximum.
inline constexpr std::uint8_t kDecisionValueTooLong = 13;
// A cell's choice naming no member of its record.
inline constexpr std::uint8_t kDecisionCellNotMember = 20;

}  // namespace nomvel::agentic::provider_transport
