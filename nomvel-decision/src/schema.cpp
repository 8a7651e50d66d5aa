/*
 * Checks decision requests, writes them as compact JSON and builds the JSON schema their answers
 * have to follow. Preparing a request writes it once, which applies every check, and keeps a
 * digest of those bytes; writing it later repeats the same steps. Narrowing a request to some of
 * its keys goes through preparation again and so gives a new digest. The schema side walks the
 * same questions and turns each option, level and legend value into a required member of a closed
 * object.
 */
#include "nomvel/decision/schema.hpp"

#include <cmath>
#include <utility>

#include "nomvel/core/utf8.hpp"

namespace nomvel::decision {

namespace {

using nlohmann::json;

// None of these bytes needs escaping in a JSON string, and the key writer relies on that when it
// copies keys as they are. Widening the set to a quote or backslash would break the output.
bool is_key_byte(char c) { return core::utf8::is_ascii_alnum(c) || c == '-' || c == '_' || c == '@'; }

// A string, array or object: the kinds the wire takes for a state, instructions and descriptions.
bool is_structured_value(const json& value) { return value.is_string() || value.is_array() || value.is_object(); }

// Null is allowed where a description or criterion may be left empty; booleans and numbers never describe anything.
bool is_descriptive_value(const json& value) { return value.is_null() || is_structured_value(value); }

// Only what reads back as it was written: no NaN or infinity (the library would write null) and no nesting past the
// bound the answer reader holds to. `depth` counts the containers already open around the value. Ill-formed UTF-8
// is left to the writer, which refuses it as it goes rather than in a pass of its own.
bool schema_value_writable(const json& value, std::size_t depth) {
  switch (value.type()) {
    case json::value_t::number_float:
      return std::isfinite(value.get_ref<const json::number_float_t&>());
    case json::value_t::array:
      if (depth >= kMaxWrittenValueNesting) return false;
      for (const json& element : value.get_ref<const json::array_t&>()) {
        if (!schema_value_writable(element, depth + 1)) return false;
      }
      return true;
    case json::value_t::object:
      if (depth >= kMaxWrittenValueNesting) return false;
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        if (!schema_value_writable(member, depth + 1)) return false;
      }
      return true;
    case json::value_t::binary:
    case json::value_t::discarded:
      return false;
    // Null, booleans, integers and strings have no depth and no unwritable number, so they pass.
    default:
      return true;
  }
}

// Depth is counted from the value itself, not from the request around it. The text is complete
// before it is appended, so on false nothing of this value has reached the output.
bool append_schema_value(std::string& out, const json& value) {
  if (!schema_value_writable(value, 0)) return false;
  try {
    // The arguments ask for compact text, leave non-ASCII characters unescaped and make bad UTF-8
    // throw instead of being replaced.
    out += value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return false;  // ill-formed UTF-8 in a string or a key
  }
  return true;
}

// A checked key needs no escaping.
void append_schema_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// {"type":…,"instructions":…,"criteria":…}, the record's own field order.
bool append_schema_question(std::string& out, const DecisionQuestion& question) {
  return std::visit(
      [&out](const auto& q) {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, NoulQuestion>) {
          out += R"({"type":"noul","instructions":)";
          if (!append_schema_value(out, q.instructions)) return false;
          out += R"(,"criteria":)";
          // Missing criteria are written as null, while criteria that are present but empty keep
          // their object: {"true":null,"false":null}.
          if (!q.criteria) {
            out += "null}";
            return true;
          }
          out += R"({"true":)";
          if (!append_schema_value(out, q.criteria->when_true)) return false;
          out += R"(,"false":)";
          if (!append_schema_value(out, q.criteria->when_false)) return false;
          out += "}}";
          return true;
        } else if constexpr (std::is_same_v<Q, ChoiceQuestion>) {
          out += R"({"type":"choice","instructions":)";
          if (!append_schema_value(out, q.instructions)) return false;
          out += R"(,"criteria":{)";
          bool first = true;
          for (const auto& [key, description] : q.options) {
            // The exchange returns true on the first turn only, so each later entry gets a comma
            // before it and none trails.
            if (!std::exchange(first, false)) out += ',';
            append_schema_key(out, key);
            if (!append_schema_value(out, description)) return false;
          }
          out += "}}";
          return true;
        } else {
          out += R"({"type":"score","instructions":)";
          if (!append_schema_value(out, q.instructions)) return false;
          out += R"(,"criteria":[)";
          bool first = true;
          // Levels are written without numbers; a level's number is its position, which the answer
          // schema uses as its key.
          for (const json& level : q.legend) {
            if (!std::exchange(first, false)) out += ',';
            if (!append_schema_value(out, level)) return false;
          }
          out += "]}";
          return true;
        }
      },
      question);
}

// {"key":question,…}. Each key and question is checked in key order before it is written, and each question's object
// with the state must stay within its limit, so a bad question is refused before the rest is written.
std::optional<DecisionWireFault> append_schema_questions(std::string& out, const DecisionQuestions& questions,
                                                         std::size_t state_size) {
  out += '{';
  bool first = true;
  for (const auto& [key, question] : questions) {
    if (!is_question_key(key)) return DecisionWireFault::BadKey;
    // Kinds and counts are checked before writing, so what can still fail in the writer is a value
    // that is nested too deep, not finite or not valid UTF-8.
    if (const auto fault = check_decision_question(question)) return fault;
    if (!std::exchange(first, false)) out += ',';
    append_schema_key(out, key);
    // Measured after the key, so the comma, the key and its colon do not count towards the limit.
    // A 100-byte state and a 50-byte question object are compared as 150, whatever the other
    // questions take.
    const std::size_t start = out.size();
    if (!append_schema_question(out, question)) return DecisionWireFault::BadJson;
    if (state_size + (out.size() - start) > kMaxStateAndQuestionBytes) return DecisionWireFault::TooLarge;
  }
  out += '}';
  return std::nullopt;
}

// The request's bytes, with every check in its order: the state's kind and size before any question is written,
// the count, each question, then the whole. The first failing check decides.
std::expected<std::string, DecisionWireFault> write_schema_request(const json& state,
                                                                   const DecisionQuestions& questions) {
  if (!is_structured_value(state)) return std::unexpected(DecisionWireFault::UnsuitableValue);
  std::string out;
  out.reserve(128);
  out += R"({"state":)";
  // The nine bytes of the opening member name are left out of the state's size: the state "ab" is
  // written with its quotes and counts as 4.
  const std::size_t state_start = out.size();
  if (!append_schema_value(out, state)) return std::unexpected(DecisionWireFault::BadJson);
  const std::size_t state_size = out.size() - state_start;
  if (state_size > kMaxStateBytes) return std::unexpected(DecisionWireFault::TooLarge);
  // Too few questions give the same fault as too many.
  if (questions.size() < kMinQuestions || questions.size() > kMaxQuestions) {
    return std::unexpected(DecisionWireFault::TooLarge);
  }
  out += R"(,"model":")";
  out += kDecisionModel;
  out += R"(","questions":)";
  if (const auto fault = append_schema_questions(out, questions, state_size)) return std::unexpected(*fault);
  out += '}';
  // The limit on the whole is separate from the one on each question, since many questions can
  // each fit and still add up to too much.
  if (out.size() > kMaxRequestBytes) return std::unexpected(DecisionWireFault::TooLarge);
  return out;
}

json schema_enum_of(std::string_view text) {
  json schema = json::object();
  schema["type"] = "string";
  // An enum of one value pins the string to exactly this text.
  schema["enum"] = json::array({text});
  return schema;
}

json schema_probability() {
  json schema = json::object();
  schema["type"] = "number";
  schema["minimum"] = 0;
  schema["maximum"] = 1;
  return schema;
}

// Plain decimal without padding: the first level is "0". Probabilities and legend both use it, so
// their keys agree.
std::string schema_level_key(std::size_t level) { return std::to_string(level); }

// The answer's form follows the question's form, and every member listed is required. Choice and
// score answers must give a probability for each option or level, not just for the one picked.
json schema_question_answer(const DecisionQuestion& question) {
  const json probability = schema_probability();
  json properties = json::object();
  std::visit(
      [&](const auto& q) {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, NoulQuestion>) {
          properties["type"] = schema_enum_of("noul");
          properties["noul"] = probability;
        } else if constexpr (std::is_same_v<Q, ChoiceQuestion>) {
          json keys = json::array();
          json probabilities = json::object();
          // The same loop fills the allowed choices and the probability keys, so an option that
          // can be chosen always has a probability.
          for (const auto& [key, description] : q.options) {
            keys.push_back(key);
            probabilities[key] = probability;
          }
          json choice = json::object();
          choice["type"] = "string";
          choice["enum"] = std::move(keys);
          properties["type"] = schema_enum_of("choice");
          properties["choice"] = std::move(choice);
          properties["confidence"] = probability;
          properties["probabilities"] = closed_object_schema(std::move(probabilities));
        } else {
          json probabilities = json::object();
          json legend = json::object();
          for (std::size_t level = 0; level < q.legend.size(); ++level) {
            probabilities[schema_level_key(level)] = probability;
            // The legend has to be given back with the answer, each level held to a schema built
            // from its own value.
            legend[schema_level_key(level)] = exact_value_schema(q.legend[level]);
          }
          json score = json::object();
          // A number and not an integer, so a score between two levels such as 1.5 is allowed.
          score["type"] = "number";
          score["minimum"] = 0;
          // Levels count from 0, so four levels give a maximum of 3. The empty case is split off
          // because the unsigned size minus 1 would wrap to a huge number.
          score["maximum"] = q.legend.empty() ? 0 : q.legend.size() - 1;
          properties["type"] = schema_enum_of("score");
          properties["score"] = std::move(score);
          properties["confidence"] = probability;
          properties["probabilities"] = closed_object_schema(std::move(probabilities));
          properties["legend"] = closed_object_schema(std::move(legend));
        }
      },
      question);
  return closed_object_schema(std::move(properties));
}

}  // namespace

bool is_question_key(std::string_view key) {
  // The limit is in bytes, which here equals characters, as only ASCII passes the loop below.
  if (key.empty() || key.size() > kMaxQuestionKeyBytes) return false;
  for (const char c : key) {
    if (!is_key_byte(c)) return false;
  }
  return true;
}

// Criteria are judged before instructions, so a question with both wrong reports the criteria
// fault. Faults in options or levels give BadOptions; wrong kinds in true/false criteria or in
// instructions give BadKey. Nesting, number and size limits are not judged here but when the
// question is written.
std::optional<DecisionWireFault> check_decision_question(const DecisionQuestion& question) {
  const auto criteria_fault = std::visit(
      [](const auto& q) -> std::optional<DecisionWireFault> {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, NoulQuestion>) {
          if (q.criteria &&
              (!is_descriptive_value(q.criteria->when_true) || !is_descriptive_value(q.criteria->when_false))) {
            return DecisionWireFault::BadKey;
          }
        } else if constexpr (std::is_same_v<Q, ChoiceQuestion>) {
          if (q.options.size() < kMinChoiceOptions || q.options.size() > kMaxChoiceOptions) {
            return DecisionWireFault::BadOptions;
          }
          const auto none = q.options.find(kNoneOption);
          // A choice must carry the none option with exactly the fixed text, so a changed
          // description is refused like a missing option. It also counts towards the option limits
          // checked above.
          if (none == q.options.end() || none->second != json(kNoneOptionText)) {
            return DecisionWireFault::BadOptions;
          }
          for (const auto& [key, description] : q.options) {
            if (!is_question_key(key) || !is_descriptive_value(description)) return DecisionWireFault::BadOptions;
          }
        } else {
          if (q.legend.size() < kMinScoreLevels || q.legend.size() > kMaxScoreLevels) {
            return DecisionWireFault::BadOptions;
          }
          for (const json& level : q.legend) {
            if (!is_descriptive_value(level)) return DecisionWireFault::BadOptions;
          }
        }
        return std::nullopt;
      },
      question);
  if (criteria_fault) return criteria_fault;
  const json& instructions = std::visit([](const auto& q) -> const json& { return q.instructions; }, question);
  if (!is_structured_value(instructions)) return DecisionWireFault::BadKey;
  return std::nullopt;
}

std::expected<DecisionQuestion, DecisionWireFault> choice_question(json instructions, DecisionOptions options) {
  // The none option is added here and must not come from the caller, even with the right text. As
  // it takes one place, a caller can pass at most one option fewer than the maximum.
  if (options.contains(kNoneOption)) return std::unexpected(DecisionWireFault::BadOptions);
  options.emplace(kNoneOption, kNoneOptionText);
  DecisionQuestion question = ChoiceQuestion{.instructions = std::move(instructions), .options = std::move(options)};
  if (const auto fault = check_decision_question(question)) return std::unexpected(*fault);
  return question;
}

// The bytes are written to run all checks and to be hashed, then dropped. State and questions may
// be moved only after that. The digest covers state, model and questions, so a change in any of
// them gives a request that older answers no longer match.
std::expected<DecisionRequest, DecisionWireFault> prepare_decision_request(json state, DecisionQuestions questions) {
  const auto bytes = write_schema_request(state, questions);
  if (!bytes) return std::unexpected(bytes.error());
  return DecisionRequest(std::move(state), std::move(questions), core::work::sha256_digest(*bytes));
}

// Returns null for an unknown key. The pointer refers into this request and must not outlive it.
const DecisionQuestion* DecisionRequest::find(std::string_view key) const {
  const auto it = questions_.find(key);
  return it == questions_.end() ? nullptr : &it->second;
}

std::expected<std::string, DecisionWireFault> write_decision_request(const DecisionRequest& request) {
  return write_schema_request(request.state(), request.questions());
}

std::expected<std::string, DecisionWireFault> write_decision_questions(const DecisionRequest& request) {
  std::string out;
  out.reserve(128);
  // A state size of 0 means each question's object is measured alone against the limit.
  if (const auto fault = append_schema_questions(out, request.questions(), 0)) return std::unexpected(*fault);
  return out;
}

// Measures the state as the request writer does, in written bytes with quotes and brackets, but
// applies no size limit.
std::expected<std::size_t, DecisionWireFault> decision_state_size(const DecisionRequest& request) {
  std::string out;
  if (!append_schema_value(out, request.state())) return std::unexpected(DecisionWireFault::BadJson);
  return out.size();
}

std::expected<DecisionRequest, DecisionWireFault> select_decision_questions(const DecisionRequest& request,
                                                                            std::span<const std::string_view> keys) {
  DecisionQuestions selected;
  for (const std::string_view key : keys) {
    const DecisionQuestion* question = request.find(key);
    // An unknown key and a repeated key are both refused, so a successful result holds exactly as
    // many questions as keys were given.
    if (question == nullptr || selected.contains(key)) return std::unexpected(DecisionWireFault::BadKey);
    selected.emplace(std::string(key), *question);
  }
  // Goes through every check again, including the question count, which is how an empty list of
  // keys is judged.
  return prepare_decision_request(request.state(), std::move(selected));
}

// Every property is required and no other is allowed, so with no properties only {} matches.
json closed_object_schema(json properties) {
  json required = json::array();
  // The names must be collected before the properties are moved into the schema below.
  for (const auto& [key, property] : properties.items()) required.push_back(key);
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

json exact_value_schema(const json& value) {
  json schema = json::object();
  switch (value.type()) {
    case json::value_t::null:
      // Null has a single value, so the type alone is enough and no enum is added.
      schema["type"] = "null";
      return schema;
    case json::value_t::boolean:
      schema["type"] = "boolean";
      break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Integers and fractions share this type; the enum at the end pins the actual value.
      schema["type"] = "number";
      break;
    case json::value_t::string:
      schema["type"] = "string";
      break;
    case json::value_t::array: {
      const auto& elements = value.get_ref<const json::array_t&>();
      json items = json::object();
      if (elements.empty()) {
        // A filler that is never applied, since the item count is fixed at 0 for an empty array.
        items["type"] = "null";
      } else {
        json alternatives = json::array();
        for (const json& element : elements) alternatives.push_back(exact_value_schema(element));
        // Each item must match the schema of one of the elements, and the counts below fix the
        // length. For ["a","b"] that means two items, each "a" or "b".
        items["anyOf"] = std::move(alternatives);
      }
      schema["type"] = "array";
      schema["items"] = std::move(items);
      schema["minItems"] = elements.size();
      schema["maxItems"] = elements.size();
      return schema;
    }
    case json::value_t::object: {
      json properties = json::object();
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        // Members are described recursively, and the closed object then requires all of them and
        // refuses others.
        properties[key] = exact_value_schema(member);
      }
      return closed_object_schema(std::move(properties));
    }
    default:
      // Binary values never come from JSON text; nothing matches them.
      schema["not"] = json::object();
      return schema;
  }
  // Reached by booleans, numbers and strings, whose cases break out of the switch; the type is
  // narrowed to this one value.
  schema["enum"] = json::array({value});
  return schema;
}

// The result describes {"answers":{key:answer,…}}, with each question's key required and no other
// allowed. Built from a pending request after a split, it therefore asks for the pending keys
// only.
json answer_schema(const DecisionRequest& request) {
  json answers = json::object();
  for (const auto& [key, question] : request.questions()) answers[key] = schema_question_answer(question);
  json body = json::object();
  body["answers"] = closed_object_schema(std::move(answers));
  return closed_object_schema(std::move(body));
}

}  // namespace nomvel::decision
