#pragma once
// The answers of one decision turn as the controller keeps them for the readers of reads and records: per question
// id the model's answer (Noul, Choice, Score) or one of the controller's own states, declined (the model refused to
// answer) and unanswered. A reader takes each answer out of the map as it reads it; a key not there is unanswered.
// Also the failure codes the readers answer with, as the controller maps them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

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
