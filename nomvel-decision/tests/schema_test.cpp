/*
 * Checks how decision requests are prepared, written, digested and narrowed to fewer questions,
 * and which JSON schemas are derived for answers and for exact values. The size helpers build
 * states and questions whose written form has an exact byte length, so a limit can be tested on
 * both sides of its last accepted byte. Most tests are tables of named cases: each case runs a
 * small function and compares the fault it gets, where an empty optional means the input was
 * accepted. The tests on written bytes and on selection share one mixed request, which is also
 * held against a stored golden body.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "decision_testing.hpp"
#include "nomvel/decision/schema.hpp"

namespace schema_test {

using namespace decision_testing;

// A JSON string whose compact form is exactly `bytes` long.
json state_of_size(std::size_t bytes) { return json(std::string(bytes - 2, 's')); }

// What a noul question without criteria adds around its instructions text.
const std::size_t kNoulObjectOverhead =
    std::string_view(R"({"type":"noul","instructions":"")").size() + std::string_view(R"(,"criteria":null})").size();

// A noul question whose written object is exactly `bytes` long.
DecisionQuestion noul_of_size(std::size_t bytes) {
  // The fixed text takes 49 bytes, so a 64-byte question has 15 letters of instructions and a
  // 4,096-byte one has 4,047. A size below 49 would wrap the unsigned subtraction, so callers must
  // ask for at least that many. The letter needs no JSON escape, which keeps one character equal
  // to one written byte.
  return noul_question(std::string(bytes - kNoulObjectOverhead, 'i'));
}

// Keys run q0, q1, q2 and so on, so no two collide and the map ends with exactly `count` entries.
// `object_bytes` measures the question object alone, without its key, colon or comma.
DecisionQuestions numbered_questions(std::size_t count, std::size_t object_bytes = 64) {
  DecisionQuestions questions;
  for (std::size_t i = 0; i < count; ++i) questions.emplace("q" + std::to_string(i), noul_of_size(object_bytes));
  return questions;
}

// Turns the result of a preparation into something a table can compare: nothing for an accepted
// request, otherwise the fault. Both arguments are taken by value and moved on, so a test can pass
// the same question map again.
std::optional<DecisionWireFault> preparation_fault(json state, DecisionQuestions questions) {
  const auto request = prepare_decision_request(std::move(state), std::move(questions));
  if (request) return std::nullopt;
  return request.error();
}

// `depth` counts the arrays around the string and not the string itself: 0 gives "leaf" and 2
// gives [["leaf"]].
json nested_arrays(std::size_t depth) {
  json value = "leaf";
  for (std::size_t i = 0; i < depth; ++i) value = json::array({std::move(value)});
  return value;
}

// Beyond the limits themselves, this pins which fault wins when several apply: the kind of the
// state comes before the number of questions, that number before the keys, and the keys before the
// size of the whole request.
TEST(DecisionSchema, RequestLimitsAndTheirOrder) {
  // Eight questions of 4,096 bytes each leave the whole request exactly at its limit with this state.
  const auto at_request_limit = [](std::size_t extra) {
    // Eight objects of 4,096 bytes make 32,768. With the 40,000-byte probe state that is 72,768,
    // which leaves 9,152 bytes under 81,920 for keys and punctuation, so the probe itself is
    // accepted.
    DecisionQuestions questions = numbered_questions(8, 4096);
    const std::size_t probe_state = 40'000;
    const auto probe = prepare_decision_request(state_of_size(probe_state), questions);
    EXPECT_TRUE(probe.has_value());
    // Measuring a written probe avoids counting the envelope by hand. Each further letter in the
    // state adds one byte to the request, so the gap between this size and the limit is exactly
    // what the state must grow by.
    const std::size_t written = write_decision_request(probe.value()).value().size();
    const std::size_t state = probe_state + (kMaxRequestBytes - written) + extra;
    // These two checks keep the smaller limits out of play. If the computed state broke one of
    // them, TooLarge would come back without the limit on the whole request having been reached.
    EXPECT_LE(state, kMaxStateBytes);
    EXPECT_LE(state + 4096, kMaxStateAndQuestionBytes);
    return preparation_fault(state_of_size(state), std::move(questions));
  };
  // With the extra key the map holds 66 entries, past the 64 accepted, so the count and the key
  // are both wrong and the fault shows which is looked at first.
  DecisionQuestions bad_key_among_many = numbered_questions(65);
  bad_key_among_many.emplace("a.b", noul_question());
  // Nine entries are well within the count limit, so the count cannot be what refuses this map.
  DecisionQuestions bad_key_in_large = numbered_questions(8, 4096);
  bad_key_in_large.emplace("a.b", noul_question());

  // The preparation is held as a function, so it runs in the loop below, where a failed comparison
  // is printed with the case's name.
  struct Case {
    const char* what;
    std::function<std::optional<DecisionWireFault>()> prepare;
    std::optional<DecisionWireFault> fault;
  };
  // A state must be a string, an array or an object. The limit on state plus question applies to
  // each question separately: 49,152 + 4,096 = 53,248 passes and one byte more fails, yet two
  // questions of 4,096 pass although 49,152 + 8,192 = 57,344. Having no question at all is
  // reported as TooLarge, like having too many.
  const std::vector<Case> cases = {
      {"state at 49,152 bytes", [] { return preparation_fault(state_of_size(49'152), numbered_questions(1)); },
       std::nullopt},
      {"state at 49,153 bytes", [] { return preparation_fault(state_of_size(49'153), numbered_questions(1)); },
       DecisionWireFault::TooLarge},
      {"array state", [] { return preparation_fault(json::array(), numbered_questions(1)); }, std::nullopt},
      {"object state", [] { return preparation_fault(json::object(), numbered_questions(1)); }, std::nullopt},
      {"number state", [] { return preparation_fault(3, numbered_questions(1)); }, DecisionWireFault::UnsuitableValue},
      {"null state", [] { return preparation_fault(nullptr, numbered_questions(1)); },
       DecisionWireFault::UnsuitableValue},
      {"boolean state", [] { return preparation_fault(true, numbered_questions(1)); },
       DecisionWireFault::UnsuitableValue},
      {"no question", [] { return preparation_fault("s", {}); }, DecisionWireFault::TooLarge},
      {"64 questions", [] { return preparation_fault("s", numbered_questions(64)); }, std::nullopt},
      {"65 questions", [] { return preparation_fault("s", numbered_questions(65)); }, DecisionWireFault::TooLarge},
      {"state and one question at 53,248",
       [] { return preparation_fault(state_of_size(49'152), numbered_questions(1, 4096)); }, std::nullopt},
      {"state and one question at 53,249",
       [] { return preparation_fault(state_of_size(49'152), numbered_questions(1, 4097)); },
       DecisionWireFault::TooLarge},
      {"two questions each within, not summed",
       [] { return preparation_fault(state_of_size(49'152), numbered_questions(2, 4096)); }, std::nullopt},
      {"request at 81,920", [&] { return at_request_limit(0); }, std::nullopt},
      {"request at 81,921", [&] { return at_request_limit(1); }, DecisionWireFault::TooLarge},
      {"null state with 65 questions: the kind first",
       [] { return preparation_fault(nullptr, numbered_questions(65)); }, DecisionWireFault::UnsuitableValue},
      {"65 questions, one with a bad key: the count first",
       [&] { return preparation_fault("s", bad_key_among_many); }, DecisionWireFault::TooLarge},
      {"a bad key in a request past its limit: the key first",
       [&] { return preparation_fault(state_of_size(49'000), bad_key_in_large); }, DecisionWireFault::BadKey},
  };
  for (const Case& c : cases) EXPECT_EQ(c.prepare(), c.fault) << c.what;
}

TEST(DecisionSchema, QuestionRules) {
  // 254 is the most options a caller can supply, because `choice_question` adds one called "none"
  // and 255 is the total accepted.
  DecisionOptions own_254;
  for (int i = 0; i < 254; ++i) own_254.emplace("o" + std::to_string(i), "Option");
  DecisionOptions own_255 = own_254;
  // A null description is allowed, so the only thing wrong with this map is its size: 255 options
  // and the added one would make 256.
  own_255.emplace("extra", nullptr);

  const auto chosen = choice_question("Which?", own_254);
  ASSERT_TRUE(chosen.has_value());
  // This reference points into `chosen`, which must stay alive and unchanged while the options are
  // read.
  const auto& options = std::get<ChoiceQuestion>(*chosen).options;
  EXPECT_EQ(options.size(), 255u);
  EXPECT_EQ(options.at("none"), json("None of these answers the question."));

  // Stops at building the question, so a fault seen here comes from `choice_question` itself and
  // not from preparing a request.
  const auto choice_fault = [](json instructions, DecisionOptions options) -> std::optional<DecisionWireFault> {
    const auto question = choice_question(std::move(instructions), std::move(options));
    if (question) return std::nullopt;
    return question.error();
  };
  // Puts one question under the given key and prepares a whole request with a plain string state,
  // so only the key or the question can cause the fault.
  const auto question_fault = [](const std::string& key, DecisionQuestion question) {
    DecisionQuestions questions;
    questions.emplace(key, std::move(question));
    return preparation_fault("s", std::move(questions));
  };
  const auto levels = [](std::size_t count) { return std::vector<json>(count, json("level")); };
  const DecisionQuestion pick = pick_question();

  struct Case {
    const char* what;
    std::function<std::optional<DecisionWireFault>()> check;
    std::optional<DecisionWireFault> fault;
  };
  // Instructions of an unsuitable kind give BadKey, not UnsuitableValue, which is the fault for a
  // state. A legend takes 2 to 10 levels. A question key takes 1 to 64 bytes; "@a12" passes, while
  // a dot, a space or a letter outside ASCII is refused.
  const std::vector<Case> cases = {
      {"255 options of its own", [&] { return choice_fault("Which?", own_255); }, DecisionWireFault::BadOptions},
      {"a map already holding none",
       [&] { return choice_fault("Which?", {{"a", "A"}, {"none", "None of these answers the question."}}); },
       DecisionWireFault::BadOptions},
      {"an empty map, none alone", [&] { return choice_fault("Which?", {}); }, DecisionWireFault::BadOptions},
      {"an option valued true", [&] { return choice_fault("Which?", {{"a", true}}); }, DecisionWireFault::BadOptions},
      {"an option valued 3", [&] { return choice_fault("Which?", {{"a", 3}}); }, DecisionWireFault::BadOptions},
      {"descriptions null, array, object",
       [&] { return choice_fault("Which?", {{"a", nullptr}, {"b", json::array()}, {"c", json::object()}}); },
       std::nullopt},
      {"option key a.b", [&] { return choice_fault("Which?", {{"a.b", "A"}}); }, DecisionWireFault::BadOptions},
      {"bad options before bad instructions", [&] { return choice_fault(nullptr, {{"a", 3}}); },
       DecisionWireFault::BadOptions},
      {"choice instructions a number", [&] { return choice_fault(1, {{"a", "A"}}); }, DecisionWireFault::BadKey},
      {"a none of another text",
       [&] {
         // Filling the struct directly goes round `choice_question`, so this shows that
         // preparation checks the text of "none" again by itself.
         return question_fault("k", ChoiceQuestion{.instructions = "Q", .options = {{"a", "A"}, {"none", "No"}}});
       },
       DecisionWireFault::BadOptions},
      {"a legend of 1 level", [&] { return question_fault("k", score_question(levels(1))); },
       DecisionWireFault::BadOptions},
      {"a legend of 2 levels", [&] { return question_fault("k", score_question(levels(2))); }, std::nullopt},
      {"a legend of 10 levels", [&] { return question_fault("k", score_question(levels(10))); }, std::nullopt},
      {"a legend of 11 levels", [&] { return question_fault("k", score_question(levels(11))); },
       DecisionWireFault::BadOptions},
      {"a legend entry that is a number", [&] { return question_fault("k", score_question({"low", 2})); },
       DecisionWireFault::BadOptions},
      {"instructions null", [&] { return question_fault("k", noul_question(nullptr)); }, DecisionWireFault::BadKey},
      {"instructions boolean", [&] { return question_fault("k", noul_question(false)); }, DecisionWireFault::BadKey},
      {"instructions number", [&] { return question_fault("k", noul_question(7)); }, DecisionWireFault::BadKey},
      {"instructions array", [&] { return question_fault("k", noul_question(json::array({"Q"}))); }, std::nullopt},
      {"score instructions boolean",
       [&] { return question_fault("k", ScoreQuestion{.instructions = true, .legend = levels(2)}); },
       DecisionWireFault::BadKey},
      {"noul criteria with a boolean",
       [&] {
         // The unsuitable value is in the first criterion here and in the second in the next case,
         // so both are shown to be checked.
         return question_fault("k", NoulQuestion{.instructions = "Q", .criteria = NoulCriteria{false, "no"}});
       },
       DecisionWireFault::BadKey},
      {"noul criteria with a number",
       [&] { return question_fault("k", NoulQuestion{.instructions = "Q", .criteria = NoulCriteria{"yes", 0}}); },
       DecisionWireFault::BadKey},
      {"noul criteria null and object",
       [&] {
         return question_fault("k",
                               NoulQuestion{.instructions = "Q", .criteria = NoulCriteria{nullptr, json::object()}});
       },
       std::nullopt},
      {"key @a12", [&] { return question_fault("@a12", pick); }, std::nullopt},
      {"key of 64 bytes", [&] { return question_fault(std::string(64, 'k'), pick); }, std::nullopt},
      {"key a.b", [&] { return question_fault("a.b", pick); }, DecisionWireFault::BadKey},
      {"key \xC3\xA9", [&] { return question_fault("\xC3\xA9", pick); }, DecisionWireFault::BadKey},
      {"empty key", [&] { return question_fault("", pick); }, DecisionWireFault::BadKey},
      {"key of 65 bytes", [&] { return question_fault(std::string(65, 'k'), pick); }, DecisionWireFault::BadKey},
      {"key with a space", [&] { return question_fault("a b", pick); }, DecisionWireFault::BadKey},
  };
  for (const Case& c : cases) EXPECT_EQ(c.check(), c.fault) << c.what;
}

// One question of each kind, with keys, options and state members whose order matters: "@" is
// 0x40, "B" is 0x42 and "a" is 0x61, so byte order differs from an order that ignores case. The
// golden file holds the written form of this request, so a change here needs the same change
// there.
DecisionRequest written_request() {
  DecisionQuestions questions;
  questions.emplace("@x", choice_question("Pick", {{"b", nullptr}, {"a", "Alpha"}}).value());
  questions.emplace("B",
                    ScoreQuestion{.instructions = json::array({"Rate", json{{"k", 1}}}), .legend = {"low", "high"}});
  // Instructions may be a whole object, and one criterion may be null while the other holds text.
  questions.emplace("a", NoulQuestion{.instructions = json{{"refs", json::array({"@a1"})}, {"question", "Q"}},
                                      .criteria = NoulCriteria{"yes", nullptr}});
  questions.emplace("q", noul_question("Plain"));
  auto request =
      prepare_decision_request(json{{"a", 1}, {"B", 2}, {"@", 3}, {"c", "\xC3\xA9\"\n"}}, std::move(questions));
  EXPECT_TRUE(request.has_value());
  return std::move(request).value();
}

TEST(DecisionSchema, WritesTheRequestCompactInKeyOrderAndDigestsThoseBytes) {
  const DecisionRequest request = written_request();
  const std::string golden = data_body("request_written.json");
  const auto written = write_decision_request(request);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, golden);
  // The digest covers exactly the bytes that are written, so a change of spacing, escaping or key
  // order changes it too.
  EXPECT_EQ(request.digest(), nomvel::core::work::sha256_digest(golden));

  // In the raw literal the backslashes are real characters: the quote and the newline are written
  // as two-character escapes, while "é" stays as its two UTF-8 bytes. That makes the state 32
  // bytes long, and `decision_state_size` must count it in this written form.
  const std::string state = R"({"@":3,"B":2,"a":1,"c":"é\"\n"})";
  ASSERT_NE(golden.find(state), std::string::npos);
  EXPECT_EQ(decision_state_size(request), state.size());
  // Keys go in byte order as unsigned bytes: "z" (0x7A) before "é" (0xC3 0xA9).
  const auto wide = prepare_decision_request(json{{"\xC3\xA9", 1}, {"z", 2}}, form_questions());
  ASSERT_TRUE(wide.has_value());
  EXPECT_TRUE(write_decision_request(*wide).value().starts_with("{\"state\":{\"z\":2,\"\xC3\xA9\":1}"));

  const std::string_view marker = R"("questions":)";
  // The questions are the last member of the request, so their text starts right after the marker
  // and ends one byte before the end, where the closing brace of the request stands.
  const std::size_t questions_at = golden.find(marker) + marker.size();
  EXPECT_EQ(write_decision_questions(request), golden.substr(questions_at, golden.size() - questions_at - 1));
}

TEST(DecisionSchema, RefusesValuesThatWouldNotReadBackAsWritten) {
  const auto fault_of_state = [](json state) { return preparation_fault(std::move(state), numbered_questions(1)); };
  // Repeats the checks on a question's instructions, since a value that cannot be written may
  // enter by either way.
  const auto fault_of_instructions = [](json instructions) {
    DecisionQuestions questions;
    questions.emplace("k", noul_question(std::move(instructions)));
    return preparation_fault("s", std::move(questions));
  };
  // JSON has no spelling for NaN or infinity, so neither could be read back as the number it was.
  EXPECT_EQ(fault_of_state(json{{"n", std::numeric_limits<double>::quiet_NaN()}}), DecisionWireFault::BadJson);
  EXPECT_EQ(fault_of_state(json::array({std::numeric_limits<double>::infinity()})), DecisionWireFault::BadJson);
  // 0xC3 opens a two-byte UTF-8 sequence that never ends here, and 0xFF in the next check occurs
  // nowhere in UTF-8. Object keys are held to the same rule as string values.
  EXPECT_EQ(fault_of_state(json("\xC3")), DecisionWireFault::BadJson);
  EXPECT_EQ(fault_of_state(json{{"\xFF", 1}}), DecisionWireFault::BadJson);
  // A legend level echoed back sits four containers down in an answer body: deeper values could not be answered.
  EXPECT_EQ(fault_of_state(nested_arrays(kMaxWrittenValueNesting)), std::nullopt);
  // One array deeper than the accepted depth is enough for a refusal, so the limit itself is still
  // allowed.
  EXPECT_EQ(fault_of_state(nested_arrays(kMaxWrittenValueNesting + 1)), DecisionWireFault::BadJson);
  EXPECT_EQ(fault_of_instructions(json::array({std::numeric_limits<double>::quiet_NaN()})),
            DecisionWireFault::BadJson);
  EXPECT_EQ(fault_of_instructions(nested_arrays(kMaxWrittenValueNesting + 1)), DecisionWireFault::BadJson);
  // A NaN state is a number, refused for its kind before anything is written.
  EXPECT_EQ(fault_of_state(std::numeric_limits<double>::quiet_NaN()), DecisionWireFault::UnsuitableValue);
}

TEST(DecisionSchema, SelectsQuestionsIntoANewlyDigestedRequest) {
  const DecisionRequest request = written_request();
  // The keys are deliberately not in map order; the selection is looked up by key, so their order
  // does not matter to the checks below.
  const std::vector<std::string_view> keys = {"q", "a"};
  const auto selected = select_decision_questions(request, keys);
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(selected->state(), request.state());
  ASSERT_EQ(selected->questions().size(), 2u);
  EXPECT_EQ(selected->questions().at("a"), request.questions().at("a"));
  EXPECT_EQ(selected->questions().at("q"), request.questions().at("q"));
  // The digest must be worked out anew from the smaller request. Carrying over the old one would
  // describe bytes that are no longer sent, which the next check would also catch.
  EXPECT_EQ(selected->digest(), nomvel::core::work::sha256_digest(write_decision_request(*selected).value()));
  EXPECT_NE(selected->digest(), request.digest());

  struct Case {
    const char* what;
    std::vector<std::string_view> keys;
    DecisionWireFault fault;
  };
  // An empty selection gives the same fault as preparing a request without questions. A repeated
  // key is refused, not merged, even when another key stands between the two.
  const std::vector<Case> cases = {
      {"a key the request lacks", {"q", "zz"}, DecisionWireFault::BadKey},
      {"a key twice", {"q", "a", "q"}, DecisionWireFault::BadKey},
      {"no key", {}, DecisionWireFault::TooLarge},
  };
  // The error is read without first asking whether there is one, so only selections that must be
  // refused belong in this table.
  for (const Case& c : cases) EXPECT_EQ(select_decision_questions(request, c.keys).error(), c.fault) << c.what;
}

// Parsing the stored file and dumping it again drops its layout, so the file can be indented for
// reading without affecting the comparison.
TEST(DecisionSchema, AnswerSchemaIsClosedObjectsInKeyOrder) {
  // Compared as written text, so that the bounds stay integers and every "required" list keeps its order.
  EXPECT_EQ(answer_schema(form_request()).dump(), json::parse(data_body("answer_schema.json")).dump());
}

TEST(DecisionSchema, ExactValueSchemas) {
  struct Case {
    const char* value;
    const char* schema;
  };
  // A scalar becomes a type with a single allowed value. An array fixes its length and lets each
  // item match the schema of one of its elements, so [1,"a"] gives two alternatives and a length
  // of 2. An empty array still needs an item schema and uses null. An object lists its keys in
  // order, requires all of them and allows no others.
  const std::vector<Case> cases = {
      {"[]", R"({"type":"array","items":{"type":"null"},"minItems":0,"maxItems":0})"},
      {"null", R"({"type":"null"})"},
      {"true", R"({"type":"boolean","enum":[true]})"},
      {"2.5", R"({"type":"number","enum":[2.5]})"},
      {"-3", R"({"type":"number","enum":[-3]})"},
      {R"("x")", R"({"type":"string","enum":["x"]})"},
      {R"([1,"a"])",
       R"({"type":"array","items":{"anyOf":[{"type":"number","enum":[1]},{"type":"string","enum":["a"]}]},)"
       R"("minItems":2,"maxItems":2})"},
      {R"({"b":[],"a":null})",
       R"({"type":"object","properties":{"a":{"type":"null"},)"
       R"("b":{"type":"array","items":{"type":"null"},"minItems":0,"maxItems":0}},)"
       R"("required":["a","b"],"additionalProperties":false})"},
      {"{}", R"({"type":"object","properties":{},"required":[],"additionalProperties":false})"},
  };
  for (const Case& c : cases) {
    // Both sides are compared as text, because 1 and 1.0 are equal as JSON numbers but are written
    // differently.
    EXPECT_EQ(exact_value_schema(json::parse(c.value)).dump(), json::parse(c.schema).dump()) << c.value;
  }
}

}  // namespace schema_test
