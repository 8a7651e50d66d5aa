#pragma once
// The answer side of the decision service wire: the answer forms, the strict reading of the service's and the model
// pass's answer bodies, and the contract that decides, question by question, whether an answer is valid. A valid
// answer carries a digest that binds it to the request that asked it and to its question key.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/decision/schema.hpp"

namespace nomvel::decision {

using Probabilities = std::map<std::string, double, std::less<>>;

struct NoulAnswer {
  double noul = 0;  // the probability that the proposition is true
  friend bool operator==(const NoulAnswer&, const NoulAnswer&) = default;
};

struct ChoiceAnswer {
  std::string choice;
  double confidence = 0;
  Probabilities probabilities;
  friend bool operator==(const ChoiceAnswer&, const ChoiceAnswer&) = default;
};

struct ScoreAnswer {
  double score = 0;  // may be fractional; a negative zero is kept as zero
  double confidence = 0;
  Probabilities probabilities;  // level keys "0", "1", …
  nlohmann::json legend;        // object: level key → that level's value
  friend bool operator==(const ScoreAnswer&, const ScoreAnswer&) = default;
};

// Alternatives in `AnswerForm` order.
using AnswerValue = std::variant<NoulAnswer, ChoiceAnswer, ScoreAnswer>;

inline AnswerForm answer_form(const AnswerValue& answer) { return static_cast<AnswerForm>(answer.index()); }

struct DecisionUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  friend bool operator==(const DecisionUsage&, const DecisionUsage&) = default;
};

// The service's answer body: {"model", "answers", "usage"}, nothing else.
struct WireResponse {
  std::string model;
  nlohmann::json answers;  // object: question key → any value
  DecisionUsage usage;
};

// The model pass's answer body: {"answers"} alone.
struct WireEmulation {
  nlohmann::json answers;  // object: question key → any value
};

// A fixed ASCII label, 26 bytes, at the head of every answer digest.
inline constexpr std::string_view kAnswerDigestTag = "nomvel-decision-answer-v01";
static_assert(kAnswerDigestTag.size() == 26);

// SHA-256 of the tag, a zero byte, the request digest, a zero byte and the key. It binds an answer to its request
// and key, not to the answer's values.
Sha256Digest answer_digest(const Sha256Digest& request_digest, std::string_view key);

struct AnsweredOutcome {
  AnswerValue answer;
  Sha256Digest digest{};
  friend bool operator==(const AnsweredOutcome&, const AnsweredOutcome&) = default;
};
struct MissingOutcome {
  friend bool operator==(const MissingOutcome&, const MissingOutcome&) = default;
};
struct InvalidOutcome {
  friend bool operator==(const InvalidOutcome&, const InvalidOutcome&) = default;
};
using QuestionOutcome = std::variant<AnsweredOutcome, MissingOutcome, InvalidOutcome>;

// One outcome per question of the request, in key order.
using DecisionOutcomes = std::map<std::string, QuestionOutcome, std::less<>>;

struct DecisionReading {
  DecisionOutcomes outcomes;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

// The keys, in order, are exactly the expected ones; every probability is finite and within [0, 1]; the map is not
// empty; the sum is within 0.02 of 1.
bool probabilities_valid(const Probabilities& probabilities, std::span<const std::string_view> expected_keys);

// The outcome of one question of the request given its entry of "answers" (null: the body has none). A key that
// is no question of the request is invalid.
QuestionOutcome check_answer_contract(const DecisionRequest& request, std::string_view key,
                                      const nlohmann::json* entry);

// The service's body: at most 262,144 bytes of strict JSON (no repeated key, no number that is not finite), of the
// `WireResponse` form, naming the wire's model, answering only keys that were asked. The token counts come from
// its "usage".
std::expected<DecisionReading, DecisionWireFault> read_service_response(const DecisionRequest& request,
                                                                        std::string_view body);
// The model pass's body, under the same rules in the `WireEmulation` form; the token counts are the caller's.
std::expected<DecisionReading, DecisionWireFault> read_decision_answers(const DecisionRequest& request,
                                                                        std::string_view body,
                                                                        std::uint32_t input_tokens,
                                                                        std::uint32_t output_tokens);

}  // namespace nomvel::decision
