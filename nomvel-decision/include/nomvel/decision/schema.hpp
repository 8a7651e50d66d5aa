#pragma once
// The request side of the decision service wire: the three question forms and their rules, the checked request with
// its digest, the exact bytes that go to the service, and the JSON schema a model pass must answer in.
//
// The state, instructions, descriptions and legend levels are generic JSON values, so the JSON library's value type
// is part of this interface. Every operation is pure: no clock, no input or output, nothing shared.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/work/check.hpp"

namespace nomvel::decision {

using core::work::Sha256Digest;

// The one refusal of every wire operation. The callers map it to their own outcomes.
enum class DecisionWireFault : std::uint8_t {
  // A state that is no JSON string, array or object; a question key that no classification rule takes.
  UnsuitableValue = 0,
  // A bad question key, instructions or noul criteria of a refused kind, an answer for a key never asked, a class
  // map that does not fit its request, or a key named twice or unknown when questions are selected.
  BadKey = 1,
  // A choice whose options, or a score whose legend, break their rules.
  BadOptions = 2,
  // A size or count limit passed.
  TooLarge = 3,
  // JSON that cannot be written, or an answer body that is not JSON of the expected form.
  BadJson = 4,
  // A service answer that names another model.
  OtherModel = 5,
};

inline constexpr std::string_view kDecisionModel = "vaz-1.13.0";
inline constexpr std::string_view kNoneOption = "none";
inline constexpr std::string_view kNoneOptionText = "None of these answers the question.";

inline constexpr std::size_t kMaxQuestionKeyBytes = 64;
inline constexpr std::size_t kMaxStateBytes = 0xC000;              // 49,152
inline constexpr std::size_t kMaxStateAndQuestionBytes = 0xD000;   // 53,248, each question on its own
inline constexpr std::size_t kMaxRequestBytes = 0x14000;           // 81,920
inline constexpr std::size_t kMaxAnswerBodyBytes = 256 * 1024;     // 262,144
inline constexpr std::size_t kMinQuestions = 1;
inline constexpr std::size_t kMaxQuestions = 64;
inline constexpr std::size_t kMinChoiceOptions = 2;    // "none" included
inline constexpr std::size_t kMaxChoiceOptions = 255;  // "none" included
inline constexpr std::size_t kMinScoreLevels = 2;
inline constexpr std::size_t kMaxScoreLevels = 10;

// The most arrays and objects an answer body may hold open. A value the wire writes (state, instructions, a
// criterion, a description, a legend level) may hold four fewer: the deepest place a value is echoed back, a
// legend level inside {"answers":{key:{"legend":{level:…}}}}, is four containers down, so every request the wire
// writes can be answered within the reader's bound. The bound also keeps every walk over these values shallow.
inline constexpr std::size_t kMaxAnswerNesting = 128;
inline constexpr std::size_t kMaxWrittenValueNesting = kMaxAnswerNesting - 4;

// The question and answer forms, in this order wherever a form is a number.
enum class AnswerForm : std::uint8_t { Noul = 0, Choice = 1, Score = 2 };

// 1 to 64 bytes, each an ASCII letter, a digit, "-", "_" or "@" (so node keys such as "@a12" pass). Option keys
// follow the same rule.
bool is_question_key(std::string_view key);

struct NoulCriteria {
  nlohmann::json when_true;
  nlohmann::json when_false;
  friend bool operator==(const NoulCriteria&, const NoulCriteria&) = default;
};

// A proposition, answered by the probability that it is true.
struct NoulQuestion {
  nlohmann::json instructions;
  std::optional<NoulCriteria> criteria;
  friend bool operator==(const NoulQuestion&, const NoulQuestion&) = default;
};

using DecisionOptions = std::map<std::string, nlohmann::json, std::less<>>;

// One option of a map, "none" among them. Made with `choice_question`, which adds "none".
struct ChoiceQuestion {
  nlohmann::json instructions;
  DecisionOptions options;
  friend bool operator==(const ChoiceQuestion&, const ChoiceQuestion&) = default;
};

// A level on the scale 0 to n − 1, each level described by its legend entry.
struct ScoreQuestion {
  nlohmann::json instructions;
  std::vector<nlohmann::json> legend;
  friend bool operator==(const ScoreQuestion&, const ScoreQuestion&) = default;
};

// Alternatives in `AnswerForm` order.
using DecisionQuestion = std::variant<NoulQuestion, ChoiceQuestion, ScoreQuestion>;
using DecisionQuestions = std::map<std::string, DecisionQuestion, std::less<>>;

inline AnswerForm question_form(const DecisionQuestion& question) {
  return static_cast<AnswerForm>(question.index());
}

// The rules of one question, criteria or options first, instructions last; the first failure decides.
std::optional<DecisionWireFault> check_decision_question(const DecisionQuestion& question);

// A choice over `options` with "none" added; a map that already holds "none" is refused, and the result checked.
std::expected<DecisionQuestion, DecisionWireFault> choice_question(nlohmann::json instructions,
                                                                   DecisionOptions options);

class DecisionRequest;

// Checks the state, every question and every limit, and digests the request as written. The only way to make a
// `DecisionRequest`.
std::expected<DecisionRequest, DecisionWireFault> prepare_decision_request(nlohmann::json state,
                                                                           DecisionQuestions questions);

// A checked request: its state and questions, and the SHA-256 of its bytes as `write_decision_request` writes them.
// The bytes are not kept; a caller that sends them writes them again.
class DecisionRequest {
 public:
  const nlohmann::json& state() const { return state_; }
  const DecisionQuestions& questions() const { return questions_; }
  const Sha256Digest& digest() const { return digest_; }
  const DecisionQuestion* find(std::string_view key) const;

 private:
  friend std::expected<DecisionRequest, DecisionWireFault> prepare_decision_request(nlohmann::json,
                                                                                    DecisionQuestions);
  DecisionRequest(nlohmann::json state, DecisionQuestions questions, const Sha256Digest& digest)
      : state_(std::move(state)), questions_(std::move(questions)), digest_(digest) {}

  nlohmann::json state_;
  DecisionQuestions questions_;
  Sha256Digest digest_{};
};

// {"state":…,"model":"vaz-1.13.0","questions":{…}}, compact: the body of the service call.
std::expected<std::string, DecisionWireFault> write_decision_request(const DecisionRequest& request);
// The "questions" object alone, as the request holds it: the typed-decision payload carries the same text.
std::expected<std::string, DecisionWireFault> write_decision_questions(const DecisionRequest& request);
// The length of the state written as compact JSON.
std::expected<std::size_t, DecisionWireFault> decision_state_size(const DecisionRequest& request);

// The same state with exactly the named questions, checked and digested again; a key that the request lacks or that
// comes twice gives `BadKey`.
std::expected<DecisionRequest, DecisionWireFault> select_decision_questions(const DecisionRequest& request,
                                                                            std::span<const std::string_view> keys);

// {"type":"object","properties":…,"required":[every key, in key order],"additionalProperties":false}.
nlohmann::json closed_object_schema(nlohmann::json properties);
// The schema that only the value itself satisfies.
nlohmann::json exact_value_schema(const nlohmann::json& value);
// The schema of a model pass's answer body for this request: a closed "answers" object with one closed answer
// object per question.
nlohmann::json answer_schema(const DecisionRequest& request);

}  // namespace nomvel::decision
