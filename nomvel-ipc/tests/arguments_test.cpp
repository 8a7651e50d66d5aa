// Reading a command's JSON arguments out of the invocation's body, and the error reply of each refusal.

#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/ipc/arguments.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/ipc/work_decision.hpp"

namespace nomvel::ipc::arguments_test {

using platform::host::InvokeBody;
using core::work::ids::WorkExecutionId;

// The text is carried unparsed, so the same helper can hand the reader valid JSON, truncated JSON
// or an empty string.
InvokeBody json_body(std::string text) { return InvokeBody{std::move(text)}; }
// The two bytes spell an empty JSON object, yet the expected replies speak of a bytes payload: the
// reader decides by the kind of body, not by what the bytes would parse to.
InvokeBody bytes_body() { return InvokeBody{std::vector<std::byte>{std::byte{0x7b}, std::byte{0x7d}}}; }

// The value read, or the error reply.
std::string execution_of(const InvokeBody& body) {
  // The command and argument names are fixed here, which is why every expected reply in the tests
  // using this helper names `work_edit_draft` and `execution`.
  const auto read = read_command_argument<WorkExecutionId>("work_edit_draft", "execution", body);
  // Success and refusal both become one string so that a table can hold either. They cannot be
  // mistaken for each other, because each refusal starts with "invalid args".
  return read ? read->to_string() : read.error();
}

struct ArgumentCase {
  const char* what;
  InvokeBody body;
  // Holds the identifier's own text for an accepted body, or the complete reply for a refused one.
  const char* result;
};

TEST(CommandArguments, RequiredArgumentsAndTheirErrorReplies) {
  const ArgumentCase cases[] = {
      {"an identifier in canonical form", json_body(R"({"expectedProfile":"p","execution":"01ARZ3NDEKTSV4RRFFQ69G5FAX"})"),
       "01ARZ3NDEKTSV4RRFFQ69G5FAX"},
      {"the same identifier in lower case", json_body(R"({"execution":"01arz3ndektsv4rrffq69g5fax"})"),
       "invalid args `execution` for command `work_edit_draft`: invalid WorkExecutionId"},
      {"a number is refused by the string reader first", json_body(R"({"execution":5})"),
       "invalid args `execution` for command `work_edit_draft`: invalid type: integer `5`, expected a string"},
      {"a missing key", json_body(R"({"executionId":"01ARZ3NDEKTSV4RRFFQ69G5FAX"})"),
       "invalid args `execution` for command `work_edit_draft`: command work_edit_draft missing required key "
       "execution"},
      {"a body that is not an object", json_body(R"(["01ARZ3NDEKTSV4RRFFQ69G5FAX"])"),
       "invalid args `execution` for command `work_edit_draft`: command work_edit_draft missing required key "
       "execution"},
      {"a bytes body", bytes_body(),
       "invalid args `execution` for command `work_edit_draft`: command work_edit_draft expected a value for key "
       "execution but the IPC call used a bytes payload"},
      {"a key given twice holds its last value",
       json_body(R"({"execution":"bad","nested":{"execution":1},"execution":"01ARZ3NDEKTSV4RRFFQ69G5FAX"})"),
       "01ARZ3NDEKTSV4RRFFQ69G5FAX"},
      {"an escaped key is the same key", json_body(R"({"exec\u0075tion":"01ARZ3NDEKTSV4RRFFQ69G5FAX"})"),
       "01ARZ3NDEKTSV4RRFFQ69G5FAX"},
  };
  for (const auto& c : cases) EXPECT_EQ(execution_of(c.body), c.result) << c.what;
}

TEST(CommandArguments, ARequiredArgumentWithoutANameIsRefusedWhateverTheBody) {
  // The bodies cover a matching empty key, no key, truncated JSON and bytes. All give the same
  // reply, so the name is checked before the body is parsed or its kind looked at; otherwise "[1"
  // would yield a parse message instead.
  for (const InvokeBody& body : {json_body(R"({"":1})"), json_body("{}"), json_body("[1"), bytes_body()}) {
    const auto read = read_command_argument<std::string>("work_change_skill", "", body);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(),
              "invalid args `` for command `work_change_skill`: command work_change_skill has an argument with no name "
              "with a non-optional value");
  }
  // An optional argument makes no such check: an empty key is looked up like any other.
  EXPECT_EQ(read_optional_command_argument<std::string>("swipe_region", "", json_body(R"({"":"left"})")).value(),
            std::optional<std::string>("left"));
}

TEST(CommandArguments, ARecordReadersRefusalIsTheFailureText) {
  using work::decision::WorkDecisionChoiceV1;
  // "Off" differs from the known tag `off` only in case, so this also shows that tags are matched
  // exactly.
  const auto body = json_body(R"({"expectedProfile":"p","choice":"Off"})");
  const auto choice = read_command_argument<WorkDecisionChoiceV1>("work_set_decision_preference", "choice", body);
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error(),
            "invalid args `choice` for command `work_set_decision_preference`: unknown variant `Off`, expected one "
            "of `recommended`, `standard`, `off`");
  // The refusal belongs to one argument, not to the body: its well-formed neighbour still reads
  // from the same text.
  EXPECT_EQ(read_command_argument<std::string>("work_set_decision_preference", "expectedProfile", body), "p");
}

TEST(CommandArguments, OptionalArgumentsReadEmptyWhenMissingOrNull) {
  // Returns the raw result rather than a flattened string, because these tests must tell three
  // outcomes apart: a value, an empty optional and an error.
  const auto region = [](const InvokeBody& body) {
    return read_optional_command_argument<std::string>("swipe_region", "region", body);
  };
  EXPECT_EQ(region(json_body(R"({"region":"left"})")).value(), std::optional<std::string>("left"));
  // Besides a missing key and an explicit null, a body that is valid JSON but no object has no
  // keys at all, so it also reads as empty. The last entry is a bare JSON string that merely
  // spells the argument's name.
  for (const char* text : {R"({})", R"({"region":null})", R"([1,2])", R"("region")"}) {
    const auto read = region(json_body(text));
    // Stops the test on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, std::nullopt) << text;
  }
  // Being optional excuses absence, not a wrong type: 7 is present, so it is refused just as a
  // required argument would be.
  EXPECT_EQ(region(json_body(R"({"region":7})")).error(),
            "invalid args `region` for command `swipe_region`: invalid type: integer `7`, expected a string");
  // Bytes are refused here too, unlike the array and string bodies above, which read as empty.
  EXPECT_EQ(region(bytes_body()).error(),
            "invalid args `region` for command `swipe_region`: command swipe_region expected a value for key region "
            "but the IPC call used a bytes payload");
}

// Past the reader's nesting budget: the body object and 128 arrays open at once, each one closed again.
std::string too_deep_body() {
  // Every bracket is matched and both wanted arguments come first, so depth is the only thing the
  // reader can object to.
  return R"({"execution":"01ARZ3NDEKTSV4RRFFQ69G5FAX","region":"left","deep":)" + std::string(128, '[') +
         std::string(128, ']') + "}";
}

// A body the codec would not parse is refused whole, with the reader's message, whichever argument is asked for and
// wherever the fault stands: read as absent, a malformed optional argument would let the command's body run.
TEST(CommandArguments, AMalformedBodyRefusesRequiredAndOptionalArgumentsAlike) {
  struct MalformedCase {
    const char* what;
    std::string body;
    // Only the reader's own message; the part naming command and argument is added when the
    // expectation is built, because each body is tried with two commands.
    const char* message;
  };
  // Both arguments asked for below are well-formed in every body; only another member or the body's end is not.
  const std::string valid = R"({"execution":"01ARZ3NDEKTSV4RRFFQ69G5FAX","region":"left",)";
  // The prefix ends in a comma, so each row supplies the next member or breaks off. The 0xFF and
  // 0x01 rows use ordinary literals because a raw one would keep the backslash as text, and the
  // escape ends after one byte since y is no hexadecimal digit. The array rows differ from the
  // well-formed `[1,2]`, which reads as empty: here the parse fault is reported although the body
  // has no keys.
  const MalformedCase cases[] = {
      {"a lone surrogate escape", valid + R"("note":"x\ud800y"})", "lone surrogate in escape"},
      {"a byte 0xFF in a string", valid + "\"note\":\"x\xFFy\"}", "invalid UTF-8 in string"},
      {"a raw U+0001 in a string", valid + "\"note\":\"x\x01y\"}", "control character in string"},
      {"NaN for a number", valid + R"("ratio":NaN})", "expected value"},
      {"a number out of range", valid + R"("ratio":1e999})", "number out of range"},
      {"nesting past the budget", too_deep_body(), "recursion limit exceeded"},
      {"a malformed sibling member", valid + R"("other":{"a" 1}})", "expected `:`"},
      {"a truncated body", valid + R"("other":[1,2)", "EOF while parsing a list"},
      {"text after the body object", valid + R"("other":1} junk)", "trailing characters"},
      {"a key after the last member", valid + R"("other":1,})", "trailing comma"},
      {"an empty body", "", "EOF while parsing a value"},
      {"a malformed body that is not an object", R"(["left",)", "EOF while parsing a value"},
      {"text after a body that is not an object", R"(["left"] x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execution_of(json_body(c.body)), invalid_args_text("work_edit_draft", "execution", c.message))
        << c.what;
    // The optional reader must give an error, not an empty value, even though `region` itself is
    // well-formed in the object bodies.
    const auto region = read_optional_command_argument<std::string>("swipe_region", "region", json_body(c.body));
    ASSERT_FALSE(region) << c.what;
    EXPECT_EQ(region.error(), invalid_args_text("swipe_region", "region", c.message)) << c.what;
  }
}

TEST(CommandArguments, ASecretArgumentsRejectionCitesNoneOfWhatWasSent) {
  using work::decision::WorkDecisionChoiceV1;
  using Call = desktop::passwords::PasswordCall;
  // What the reader says of each value of a password call's number, for a secret argument and for a plain one.
  struct Case {
    const char* what;
    // Raw JSON text, quotes and escapes included, because it is spliced unchanged into the call
    // below.
    std::string value;
    const char* secret;
    const char* plain;
  };
  // The length counts decoded UTF-8 bytes, not characters or source text. In the second row a, the
  // quote, b, U+0001 and the newline take one byte each, é takes two and U+200B three, which makes
  // 10. The plain text cites the same string with its invisible characters escaped.
  const Case cases[] = {
      {"a string where a number is read", R"("hunter2")", "invalid type: string (7 bytes), expected u32",
       R"(invalid type: string "hunter2", expected u32)"},
      {"escapes count the bytes they stand for, a raw character its own", R"("a\"b\u0001é\u200b\n")",
       "invalid type: string (10 bytes), expected u32", R"(invalid type: string "a\"b\u{1}é\u{200b}\n", expected u32)"},
      {"a number is no secret", "-5", "invalid value: integer `-5`, expected u32",
       "invalid value: integer `-5`, expected u32"},
  };
  for (const auto& c : cases) {
    const std::string call = R"({"kind":"offer","item_id":"x","offer":)" + c.value + "}";
    // The same call is placed under two keys, so any difference between the replies comes from the
    // command and key asked for, not from the value.
    const auto body = json_body(R"({"call":)" + call + R"(,"key":)" + call + "}");
    const auto secret = read_command_argument<Call>("passwords_call", "call", body);
    ASSERT_FALSE(secret) << c.what;
    EXPECT_EQ(secret.error(), invalid_args_text("passwords_call", "call", c.secret)) << c.what;
    // Spelled out as well as built by the helper: comparing with invalid_args_text alone would
    // still pass if the helper's wording changed along with the reader's.
    EXPECT_EQ(secret.error(), "invalid args `call` for command `passwords_call`: " + std::string(c.secret)) << c.what;
    // The same key of another command, and another key of the same command, are plain.
    const auto other = read_command_argument<Call>("zoom_call", "call", body);
    ASSERT_FALSE(other) << c.what;
    EXPECT_EQ(other.error(), "invalid args `call` for command `zoom_call`: " + std::string(c.plain)) << c.what;
    const auto key = read_command_argument<Call>("passwords_call", "key", body);
    ASSERT_FALSE(key) << c.what;
    EXPECT_EQ(key.error(), "invalid args `key` for command `passwords_call`: " + std::string(c.plain)) << c.what;
  }
  // A tag the reader did not know is a cited value too; the tags it knows are not.
  const auto body = json_body(R"({"key":"hunter2","secret":"hunter2"})");
  for (const char* command : {"work_set_provider_key", "work_set_decision_key"}) {
    // Each command has its own secret key, `key` for the provider command and `secret` for the
    // decision one. The body holds both, so either lookup finds the value.
    const std::string key = std::string_view(command) == "work_set_provider_key" ? "key" : "secret";
    // WorkDecisionChoiceV1 serves because its reader cites an unknown tag, and the optional reader
    // is used to show that it withholds the value as well.
    const auto choice = read_optional_command_argument<WorkDecisionChoiceV1>(command, key, body);
    ASSERT_FALSE(choice) << command;
    EXPECT_EQ(choice.error(), "invalid args `" + key + "` for command `" + command +
                                  "`: unknown variant (7 bytes), expected one of `recommended`, `standard`, `off`");
  }
  // The doubled word is right: the first "key" belongs to the fixed phrase "missing required key",
  // the second is the argument's name.
  EXPECT_EQ(missing_argument_text("work_set_provider_key", "key"),
            "invalid args `key` for command `work_set_provider_key`: command work_set_provider_key missing required "
            "key key");
}

}  // namespace nomvel::ipc::arguments_test
