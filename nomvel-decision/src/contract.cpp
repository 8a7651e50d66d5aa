/*
 * Turns an answer body into one outcome per question of a request. Both readers follow the same
 * path: size check, strict parse, decoding of the outer record, then `read_contract_answers`,
 * which calls `check_answer_contract` for each question. A failure in the body as a whole, or a
 * key that was never asked, ends the reading with a fault, while a bad entry under an asked key
 * spoils only its own question. Decoding settles which fields and types are present; the contract
 * functions then judge the values against the question. The functions share no mutable state, so
 * the same request and body read the same each time.
 */
#include "nomvel/decision/contract.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace nomvel::decision {

namespace {

using nlohmann::json;

// Builds the value of an answer body as the parser reports it, and refuses what the library alone would take: an
// object that names a key twice (the library keeps the last), a number that is not finite, and nesting past the
// wire's bound. The parser itself never recurses, and neither does this: every level is one entry of `open_`.
class StrictAnswerBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(number_integer_t value) { return put(json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(json(value)); }
  // Returning false from a handler stops the parser, and `json::sax_parse` then returns false;
  // every refusal in this class travels that way.
  bool number_float(number_float_t value, const string_t&) { return std::isfinite(value) && put(json(value)); }
  bool string(string_t& value) { return put(json(std::move(value))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  // Creates the member with a null value and remembers its slot for the value event that follows.
  // With {"a":1,"a":2} the second "a" finds the slot taken and the parse ends there.
  bool key(string_t& key) {
    auto& members = open_.back()->get_ref<json::object_t&>();
    const auto [slot, added] = members.try_emplace(std::move(key));
    if (!added) return false;
    member_ = &slot->second;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  // Meant for one call after a successful parse, since it moves the tree out; after a failed parse
  // the root may hold only part of the body.
  json take() { return std::move(root_); }

 private:
  // Stores a value where the parser currently stands and returns its address, which `open` keeps
  // while the container is being filled. The addresses on the stack stay good because a container
  // receives nothing new while a child of it is open: an array can reallocate its elements only
  // after the child has been popped.
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json* container = open_.back();
    if (container->is_array()) {
      auto& elements = container->get_ref<json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    // `member_` was set by the `key` event just before this value. It may be left pointing into a
    // nested object once that object closes, but the enclosing object's next value is again
    // preceded by its own key.
    return member_;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json::value_t kind) {
    // Checked before the container is placed: the 128th open container is accepted and the 129th
    // refused. Closed containers no longer count, so a long array of shallow objects is fine.
    if (open_.size() >= kMaxAnswerNesting) return false;
    open_.push_back(place(json(kind)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> open_;
  json* member_ = nullptr;
};

std::optional<json> parse_strict_answer_body(std::string_view body) {
  StrictAnswerBuilder builder;
  // Strict mode also refuses anything but whitespace after the value, so a body such as {} {}
  // fails. An empty body is a parse error too.
  if (!json::sax_parse(body.begin(), body.end(), &builder, json::input_format_t::json, /*strict=*/true)) {
    return std::nullopt;
  }
  return builder.take();
}

const json* contract_member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts only what the parser reported as an unsigned integer, so -1, 5.0 and "5" all give none.
// 4294967295 still fits; 4294967296 is refused rather than cut down to 0.
std::optional<std::uint32_t> contract_token_count(const json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  const auto count = value->get<json::number_unsigned_t>();
  if (count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(count);
}

// Every field required, none other: an object of exactly `fields` members.
bool contract_has_exactly(const json& value, std::size_t fields) { return value.is_object() && value.size() == fields; }

// The answers are moved out of the body: they are its bulk.
std::optional<WireResponse> decode_wire_response(json& body) {
  if (!contract_has_exactly(body, 3)) return std::nullopt;
  const json* model = contract_member(body, "model");
  const json* answers = contract_member(body, "answers");
  const json* usage = contract_member(body, "usage");
  if (model == nullptr || !model->is_string() || answers == nullptr || !answers->is_object() || usage == nullptr ||
      !contract_has_exactly(*usage, 2)) {
    return std::nullopt;
  }
  const auto input_tokens = contract_token_count(contract_member(*usage, "input_tokens"));
  const auto output_tokens = contract_token_count(contract_member(*usage, "output_tokens"));
  if (!input_tokens || !output_tokens) return std::nullopt;
  // The pointers above lead into `body`, so the model and the counts are read before or apart from
  // the move of the answers. The caller's value is left without its answers and should not be
  // decoded again.
  return WireResponse{.model = model->get<std::string>(),
                      .answers = std::move(body["answers"]),
                      .usage = {.input_tokens = *input_tokens, .output_tokens = *output_tokens}};
}

std::optional<WireEmulation> decode_wire_emulation(json& body) {
  if (!contract_has_exactly(body, 1)) return std::nullopt;
  const json* answers = contract_member(body, "answers");
  if (answers == nullptr || !answers->is_object()) return std::nullopt;
  return WireEmulation{.answers = std::move(body["answers"])};
}

// Integers count as numbers here, so 1 and 1.0 give the same double. Range is left to the contract
// checks.
std::optional<double> contract_number(const json& object, std::string_view key) {
  const json* value = contract_member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// One entry that is no number refuses the whole map. An empty object decodes to an empty map,
// which `probabilities_valid` then refuses.
std::optional<Probabilities> contract_probabilities(const json& object) {
  const json* value = contract_member(object, "probabilities");
  if (value == nullptr || !value->is_object()) return std::nullopt;
  Probabilities probabilities;
  for (const auto& [key, probability] : value->get_ref<const json::object_t&>()) {
    if (!probability.is_number()) return std::nullopt;
    probabilities.emplace(key, probability.get<double>());
  }
  return probabilities;
}

// The answer's record, tagged by "type"; the values are judged by the contract afterwards.
std::optional<AnswerValue> decode_answer_value(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const json* type = contract_member(entry, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const auto& tag = type->get_ref<const json::string_t&>();
  if (tag == "noul") {
    const auto noul = contract_number(entry, "noul");
    // Two members: "type" and "noul". The lookups in each branch may come back empty, so nothing
    // is dereferenced until this kind of test has passed.
    if (!contract_has_exactly(entry, 2) || !noul) return std::nullopt;
    return NoulAnswer{.noul = *noul};
  }
  if (tag == "choice") {
    const json* choice = contract_member(entry, "choice");
    const auto confidence = contract_number(entry, "confidence");
    auto probabilities = contract_probabilities(entry);
    if (!contract_has_exactly(entry, 4) || choice == nullptr || !choice->is_string() || !confidence ||
        !probabilities) {
      return std::nullopt;
    }
    return ChoiceAnswer{
        .choice = choice->get<std::string>(), .confidence = *confidence, .probabilities = std::move(*probabilities)};
  }
  if (tag == "score") {
    const auto score = contract_number(entry, "score");
    const auto confidence = contract_number(entry, "confidence");
    auto probabilities = contract_probabilities(entry);
    const json* legend = contract_member(entry, "legend");
    if (!contract_has_exactly(entry, 5) || !score || !confidence || !probabilities || legend == nullptr ||
        !legend->is_object()) {
      return std::nullopt;
    }
    // -0.0 compares equal to 0, so this turns a negative zero into a plain one and leaves every
    // other score as it was.
    return ScoreAnswer{.score = *score == 0 ? 0.0 : *score,
                       .confidence = *confidence,
                       .probabilities = std::move(*probabilities),
                       .legend = *legend};
  }
  return std::nullopt;
}

bool is_unit_value(double value) { return std::isfinite(value) && value >= 0 && value <= 1; }

// The chosen option must have the highest probability, and a tie is enough: with a 0.4, b 0.4 and
// none 0.2, choosing a or b passes and choosing none fails. The confidence only has to lie in [0,
// 1]; it is not compared with the probabilities.
bool choice_answer_valid(const ChoiceQuestion& question, const ChoiceAnswer& answer) {
  if (!is_unit_value(answer.confidence)) return false;
  std::vector<std::string_view> keys;
  keys.reserve(question.options.size());
  for (const auto& [key, description] : question.options) keys.push_back(key);
  if (!probabilities_valid(answer.probabilities, keys)) return false;
  const auto chosen = answer.probabilities.find(answer.choice);
  if (chosen == answer.probabilities.end()) return false;
  for (const auto& [key, probability] : answer.probabilities) {
    if (probability > chosen->second) return false;
  }
  return true;
}

bool score_answer_valid(const ScoreQuestion& question, const ScoreAnswer& answer) {
  const std::size_t levels = question.legend.size();
  json legend = json::object();
  std::vector<std::string> level_keys;
  double expected = 0;
  for (std::size_t level = 0; level < levels; ++level) {
    std::string key = std::to_string(level);
    legend[key] = question.legend[level];
    // A level without a probability adds nothing here; the key check further down refuses such an
    // answer.
    if (const auto it = answer.probabilities.find(key); it != answer.probabilities.end()) {
      expected += static_cast<double>(level) * it->second;
    }
    level_keys.push_back(std::move(key));
  }
  if (!is_unit_value(answer.confidence)) return false;
  if (!std::isfinite(answer.score) || answer.score < 0 || answer.score > static_cast<double>(levels) - 1) return false;
  if (answer.legend != legend) return false;
  // The views are taken only once `level_keys` is complete, because a growing vector moves its
  // strings and would leave earlier views dangling. Counting order matches the map's text order
  // while levels are single digits, as `kMaxScoreLevels` of 10 allows; a key "10" would sort
  // before "2".
  const std::vector<std::string_view> keys(level_keys.begin(), level_keys.end());
  if (!probabilities_valid(answer.probabilities, keys)) return false;
  return std::fabs(answer.score - expected) <= 0.02;
}

bool answer_values_valid(const DecisionQuestion& question, const AnswerValue& answer) {
  // Must come first: the `std::get` calls below take the question's alternative from the answer's
  // and would throw if the two differed.
  if (answer_form(answer) != question_form(question)) return false;
  if (const auto* noul = std::get_if<NoulAnswer>(&answer)) return is_unit_value(noul->noul);
  if (const auto* choice = std::get_if<ChoiceAnswer>(&answer)) {
    return choice_answer_valid(std::get<ChoiceQuestion>(question), *choice);
  }
  return score_answer_valid(std::get<ScoreQuestion>(question), std::get<ScoreAnswer>(answer));
}

// The steps both bodies share once their record is decoded: only asked keys, then the contract per question.
std::expected<DecisionReading, DecisionWireFault> read_contract_answers(const DecisionRequest& request,
                                                                        const json& answers,
                                                                        std::uint32_t input_tokens,
                                                                        std::uint32_t output_tokens) {
  // One unasked key fails the whole reading, even if every other answer is good. The loop after it
  // walks the request instead, so a question the body leaves out still gets its outcome, a missing
  // one.
  for (const auto& [key, entry] : answers.get_ref<const json::object_t&>()) {
    if (request.find(key) == nullptr) return std::unexpected(DecisionWireFault::BadKey);
  }
  DecisionReading reading{.outcomes = {}, .input_tokens = input_tokens, .output_tokens = output_tokens};
  for (const auto& [key, question] : request.questions()) {
    reading.outcomes.emplace(key, check_answer_contract(request, key, contract_member(answers, key)));
  }
  return reading;
}

std::expected<json, DecisionWireFault> parse_contract_body(std::string_view body) {
  // A body of exactly 262,144 bytes is still parsed; one byte more is refused without looking at
  // its content.
  if (body.size() > kMaxAnswerBodyBytes) return std::unexpected(DecisionWireFault::TooLarge);
  auto value = parse_strict_answer_body(body);
  if (!value) return std::unexpected(DecisionWireFault::BadJson);
  return std::move(*value);
}

}  // namespace

// Changing the tag, the order or the separators changes every digest, so stored digests would stop
// matching. The key comes last and is the only part of varying length, so different keys cannot
// frame to the same bytes. For the key "noul" the input is 26 + 1 + 32 + 1 + 4 = 64 bytes.
Sha256Digest answer_digest(const Sha256Digest& request_digest, std::string_view key) {
  std::string framed;
  framed.reserve(kAnswerDigestTag.size() + 2 + request_digest.size() + key.size());
  framed += kAnswerDigestTag;
  framed += '\0';
  framed.append(reinterpret_cast<const char*>(request_digest.data()), request_digest.size());
  framed += '\0';
  framed += key;
  return core::work::sha256_digest(framed);
}

bool probabilities_valid(const Probabilities& probabilities, std::span<const std::string_view> expected_keys) {
  // Equal sizes keep `index` within `expected_keys` in the loop. The keys are compared position by
  // position, so the caller must pass them in the map's own order.
  if (probabilities.empty() || probabilities.size() != expected_keys.size()) return false;
  double sum = 0;
  std::size_t index = 0;
  for (const auto& [key, probability] : probabilities) {
    if (key != expected_keys[index++] || !is_unit_value(probability)) return false;
    sum += probability;
  }
  // Within 0.02 of 1, both ends included: the bounds as written, since 1 − 0.98 is a little over 0.02 in doubles.
  return sum >= 0.98 && sum <= 1.02;
}

QuestionOutcome check_answer_contract(const DecisionRequest& request, std::string_view key, const json* entry) {
  const DecisionQuestion* question = request.find(key);
  if (question == nullptr) return InvalidOutcome{};
  // A null pointer means the body has no entry for the key. An entry whose value is JSON null is
  // present, and ends as invalid because it is no object.
  if (entry == nullptr) return MissingOutcome{};
  auto answer = decode_answer_value(*entry);
  if (!answer || !answer_values_valid(*question, *answer)) return InvalidOutcome{};
  return AnsweredOutcome{.answer = std::move(*answer), .digest = answer_digest(request.digest(), key)};
}

std::expected<DecisionReading, DecisionWireFault> read_service_response(const DecisionRequest& request,
                                                                        std::string_view body) {
  auto value = parse_contract_body(body);
  if (!value) return std::unexpected(value.error());
  const auto response = decode_wire_response(*value);
  if (!response) return std::unexpected(DecisionWireFault::BadJson);
  // Tested after the record's form and before any answer: a malformed body gives `BadJson`
  // whatever model it names, and another model's well-formed body gives `OtherModel` even if its
  // keys were never asked.
  if (response->model != kDecisionModel) return std::unexpected(DecisionWireFault::OtherModel);
  return read_contract_answers(request, response->answers, response->usage.input_tokens,
                               response->usage.output_tokens);
}

std::expected<DecisionReading, DecisionWireFault> read_decision_answers(const DecisionRequest& request,
                                                                        std::string_view body,
                                                                        std::uint32_t input_tokens,
                                                                        std::uint32_t output_tokens) {
  auto value = parse_contract_body(body);
  if (!value) return std::unexpected(value.error());
  // This record has no model field, so `OtherModel` cannot arise here, and a full service body is
  // refused as `BadJson` for its extra members.
  const auto emulation = decode_wire_emulation(*value);
  if (!emulation) return std::unexpected(DecisionWireFault::BadJson);
  return read_contract_answers(request, emulation->answers, input_tokens, output_tokens);
}

}  // namespace nomvel::decision
