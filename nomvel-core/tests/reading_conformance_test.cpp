// The reading rules of stored records, row by row, on a small registered record (keys id, node, status, usage), and
// the identifier readers over every identifier type, from text and from bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/parts.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/sites.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/steps_json.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::core {
namespace reading_conformance_test {

// The names are written in lower case, so "active" and "done" are the stored texts and "Done" is
// refused.
enum class ConfStatus : std::uint8_t { Active, Done };

// Has one list without a limit and one with two limits, so the rows can tell a plain list from a
// bounded one.
struct ConfUsage {
  std::uint32_t tokens = 0;
  std::vector<std::uint32_t> runs;  // any length
  std::vector<std::string> notes;   // at most 2, each at most 8 bytes; left out when empty
};

// Each member follows a different rule for a missing key: id and usage are refused, node reads as
// none and status takes its default.
struct ConfRecord {
  work::ids::WorkId id;
  std::optional<work::ids::WorkPlanNodeId> node;  // written as null when none
  ConfStatus status = ConfStatus::Active;         // a missing key reads as active
  ConfUsage usage;
};

// Passes over keys it does not name.
struct ConfLoose {
  std::uint8_t a = 0;
};

// Has no members, so any other key beside its tag belongs to nothing and must be refused or passed
// over, depending on the read options.
struct ConfPlain {};
struct ConfCount {
  std::uint32_t n = 0;
};
using ConfTagged = std::variant<ConfPlain, ConfCount>;

NOMVEL_JSON_TYPE(ConfStatus) {
  // The declaration is static, so it is built on the first use and the returned reference stays
  // valid afterwards. The other declarations below follow the same pattern.
  static const auto& decl = json::enumeration<ConfStatus>("test::conformance", "ConfStatus")
                                .rename_all(json::Rename::Lowercase)
                                .value(ConfStatus::Active, "Active")
                                .value(ConfStatus::Done, "Done")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ConfUsage) {
  // Notes are left out when empty, which has two effects in the rows: a record without notes is
  // written with two keys, and its array form [1,[2]] is complete with two of three elements. The
  // lambda is the limit on one note, 8 bytes; the 2 before it is the limit on their number.
  static const auto& decl =
      json::record<ConfUsage>("test::conformance", "ConfUsage")
          .field("tokens", &ConfUsage::tokens, json::required)
          .field("runs", &ConfUsage::runs, json::required)
          .bounded_field("notes", &ConfUsage::notes, 2, [](const std::string& s) { return s.size() <= 8; },
                         json::omit_when_empty)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(ConfRecord) {
  // The order of the fields is part of the behaviour. It gives the order in which keys are
  // written, the positions in the array form and the list of names in the unknown field message,
  // so moving a line here changes expected results below.
  static const auto& decl = json::record<ConfRecord>("test::conformance", "ConfRecord")
                                .field("id", &ConfRecord::id, json::required)
                                .field("node", &ConfRecord::node, json::null_when_none)
                                .field("status", &ConfRecord::status, json::default_when_missing)
                                .field("usage", &ConfRecord::usage, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ConfLoose) {
  // Unknown keys are ignored so that the nesting test can put a deep value under a key that the
  // record does not have.
  static const auto& decl = json::record<ConfLoose>("test::conformance", "ConfLoose")
                                .field("a", &ConfLoose::a, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ConfTagged) {
  // The tag stands as the member kind among the other members, and it may come after them. The
  // value therefore has to be held back until the tag is known, which is the path the nesting test
  // exercises beside the tag.
  static const auto& decl =
      json::tagged_union<ConfTagged>("test::conformance", "ConfTagged", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<ConfPlain>("Plain")
          .variant<ConfCount>("Count", {}, json::fields<ConfCount>().field("n", &ConfCount::n, json::required))
          .build();
  return decl;
}

// The text read as T and written again, or the refusal's message; "@" in a row stands for a canonical WorkId text.
constexpr std::string_view kId = "01HZX3K5Q8M4N7P2R9S6T1V0WY";

// Each @ becomes the 26 characters of kId, and the positions in the expected messages count the
// filled text. For example, {"id":"@" has 9 characters in the row but ends at column 34 once
// filled.
std::string filled(std::string_view row) {
  std::string text;
  for (const char c : row) {
    if (c == '@') {
      text += kId;
    } else {
      text += c;
    }
  }
  return text;
}

// Both endings come back as one string, so a row needs a single expected text. On success the
// record is written again, which shows defaults and key order as well as the values read. On
// failure the message includes its line and column. All instances have the same signature, so the
// table can hold them as plain function pointers.
template <class T>
std::string outcome(std::string_view row) {
  const auto r = json::read<T>(filled(row), json::persisted);
  return r ? json::write_checked(*r).value() : r.error().to_string();
}

struct Row {
  std::string (*read)(std::string_view);
  const char* text;
  const char* result;  // the record written again, or the message with its position
};

// These are bare string literals, so that the compiler joins them with the literals beside them in
// a row.
#define CONF_USAGE R"("usage":{"tokens":1,"runs":[2]})"
// Node and status are present here even when the input lacked them, because none is written as
// null and the default status is written out.
#define CONF_WRITTEN R"({"id":"@","node":null,"status":"active","usage":{"tokens":1,"runs":[2]}})"

constexpr Row kRows[] = {
    // Messages of the object form.
    {outcome<ConfRecord>, R"({"id":"@",)" CONF_USAGE "}", CONF_WRITTEN},
    {outcome<ConfRecord>, R"({"x":1})", "unknown field `x`, expected one of `id`, `node`, `status`, `usage` at line 1 column 5"},
    {outcome<ConfRecord>, R"({"id":"@","id":"@"})", "duplicate field `id` at line 1 column 40"},
    {outcome<ConfRecord>, R"({"status":"done"})", "missing field `id` at line 1 column 17"},
    {outcome<ConfRecord>, R"({"id":"@",)" CONF_USAGE ",}", "trailing comma at line 1 column 68"},
    {outcome<ConfRecord>, R"({"id" "@"})", "expected `:` at line 1 column 7"},
    {outcome<ConfRecord>, R"({id:1})", "key must be a string at line 1 column 2"},
    {outcome<ConfRecord>, R"({"id":"@" "node":null})", "expected `,` or `}` at line 1 column 36"},
    {outcome<ConfRecord>, "", "EOF while parsing a value at line 1 column 0"},
    {outcome<ConfRecord>, R"({"id":"@","usage":{"tokens":1,"runs":[2,)", "EOF while parsing a value at line 1 column 65"},
    {outcome<ConfRecord>, R"({"id":"@","usage":{"tokens":1,"runs":[2)", "EOF while parsing a list at line 1 column 64"},
    {outcome<ConfRecord>, R"({"id":"@")", "EOF while parsing an object at line 1 column 34"},
    {outcome<ConfRecord>, "{\"id\":\"@\",\n" CONF_USAGE "} x", "trailing characters at line 2 column 34"},
    {outcome<ConfRecord>, R"("x")", "invalid type: string \"x\", expected struct ConfRecord at line 1 column 3"},
    // The array form: values in declared order; only defaulted keys may be left off, at the end.
    {outcome<ConfRecord>, R"(["@",null,"active",{"tokens":1,"runs":[2]}])", CONF_WRITTEN},
    {outcome<ConfRecord>, R"(["@",null,"active",[1,[2]]])", CONF_WRITTEN},
    {outcome<ConfRecord>, R"(["@"])", "invalid length 1, expected struct ConfRecord with 4 elements at line 1 column 30"},
    // The missing status is defaulted, so the first key the array lacks is usage, at position 3.
    {outcome<ConfRecord>, R"(["@",null])", "invalid length 3, expected struct ConfRecord with 4 elements at line 1 column 35"},
    {outcome<ConfUsage>, R"([1,[2]])", R"({"tokens":1,"runs":[2]})"},
    {outcome<ConfUsage>, R"([1])", "invalid length 1, expected struct ConfUsage with 3 elements at line 1 column 3"},
    {outcome<ConfUsage>, R"([1,[2],[],4])", "trailing characters at line 1 column 11"},
    // Nulls: an optional key reads as absent; elsewhere null fails with the value's own expectation.
    {outcome<ConfRecord>, R"({"id":"@","node":null,)" CONF_USAGE "}", CONF_WRITTEN},
    {outcome<ConfRecord>, R"({"id":null,)" CONF_USAGE "}", "invalid type: null, expected a string at line 1 column 10"},
    {outcome<ConfRecord>, R"({"id":"@","usage":null})", "invalid type: null, expected struct ConfUsage at line 1 column 47"},
    {outcome<ConfUsage>, R"({"tokens":1,"runs":null})", "invalid type: null, expected a sequence at line 1 column 23"},
    {outcome<ConfUsage>, R"({"tokens":1,"runs":[],"notes":null})",
     "invalid type: null, expected an array with at most 2 bounded elements at line 1 column 34"},
    {outcome<ConfRecord>, R"({"id":"@","status":null,)" CONF_USAGE "}", "expected value at line 1 column 45"},
    // Enumerations: a bare name, or an object whose one member is the name with null.
    {outcome<ConfRecord>, R"({"id":"@","status":{"done":null},)" CONF_USAGE "}",
     R"({"id":"@","node":null,"status":"done","usage":{"tokens":1,"runs":[2]}})"},
    {outcome<ConfRecord>, R"({"id":"@","status":{},)" CONF_USAGE "}", "expected value at line 1 column 46"},
    {outcome<ConfRecord>, R"({"id":"@","status":"Done",)" CONF_USAGE "}",
     "unknown variant `Done`, expected `active` or `done` at line 1 column 50"},
    {outcome<work::WorkSiteAccessV1>, R"({"always":null})", R"("always")"},
    {outcome<work::WorkSiteAccessV1>, R"("sometimes")",
     "unknown variant `sometimes`, expected one of `always`, `ask`, `never` at line 1 column 11"},
    {outcome<BoundedKind>, R"("Tab")", "invalid type: unit variant, expected struct variant at line 1 column 5"},
    // Enumerations inside a buffered tagged record.
    {outcome<work::runtime::WorkPageOutcomeV1>, R"({"stage":{"action":null},"kind":"refused"})",
     R"({"kind":"refused","stage":"action"})"},
    {outcome<work::runtime::WorkPageOutcomeV1>, R"({"kind":"refused","stage":3})",
     "invalid type: integer `3`, expected string or map at line 1 column 27"},
    {outcome<work::runtime::WorkPageOutcomeV1>, R"({"kind":"refused","stage":"later"})",
     "unknown variant `later`, expected one of `admission`, `observation`, `action`, `navigation`, `extraction`, "
     "`provider`, `storage`, `runtime` at line 1 column 33"},
    {outcome<work::parts::WorkPartNeedV1>, R"(["use_connection","Mail",{"signed_out":null}])",
     R"({"kind":"use_connection","connection":"Mail","reason":"signed_out"})"},
    {outcome<work::parts::WorkPartNeedV1>, R"({"kind":"use_connection","connection":"Mail","reason":null})",
     R"({"kind":"use_connection","connection":"Mail"})"},
    // Lists: any length unless bounded; a bounded list refuses one more before reading it.
    {outcome<ConfUsage>, R"({"tokens":1,"runs":[1,2,3,4,5,6,7,8,9],"notes":["a","b"]})",
     R"({"tokens":1,"runs":[1,2,3,4,5,6,7,8,9],"notes":["a","b"]})"},
    {outcome<ConfUsage>, R"({"tokens":1,"runs":[],"notes":["a","b","c"]})",
     "array exceeds persistence limit at line 1 column 40"},
    {outcome<ConfUsage>, R"({"tokens":1,"runs":[],"notes":["a","b",?]})", "array exceeds persistence limit at line 1 column 40"},
    {outcome<ConfUsage>, R"({"tokens":1,"runs":[],"notes":["a","123456789"]})",
     "array element exceeds persistence limit at line 1 column 46"},
    {outcome<ConfUsage>, R"({"tokens":1,"runs":[1,"2"]})", "invalid type: string \"2\", expected u32 at line 1 column 25"},
    // Work revisions: canonical decimal text only.
    {outcome<work::WorkRevision>, R"("1")", R"("1")"},
    {outcome<work::WorkRevision>, R"("9223372036854775807")", R"("9223372036854775807")"},
    {outcome<work::WorkRevision>, R"("0")", "invalid Work revision at line 1 column 3"},
    {outcome<work::WorkRevision>, R"("07")", "invalid Work revision at line 1 column 4"},
    {outcome<work::WorkRevision>, R"("+7")", "invalid Work revision at line 1 column 4"},
    {outcome<work::WorkRevision>, R"("-1")", "invalid Work revision at line 1 column 4"},
    {outcome<work::WorkRevision>, R"("")", "invalid Work revision at line 1 column 2"},
    {outcome<work::WorkRevision>, R"(" 7")", "invalid Work revision at line 1 column 4"},
    {outcome<work::WorkRevision>, R"("9223372036854775808")", "invalid Work revision at line 1 column 21"},
    {outcome<work::WorkRevision>, "7", "invalid type: integer `7`, expected a string at line 1 column 1"},
    // Stored texts may hold invalid UTF-8; it is refused with one message.
    {outcome<ConfUsage>, "{\"tokens\":1,\"runs\":[],\"notes\":[\"\xFF\"]}", "invalid UTF-8 in string at line 1 column 33"},
};

TEST(ReadingConformance, EachRuleGivesItsOneResult) {
  for (const auto& row : kRows) {
    // The trace names the row's text in a failure, since all rows share one comparison.
    SCOPED_TRACE(row.text);
    // The result is filled as well, because a written record contains the identifier; the messages
    // hold no @ and stay as they are. The input is passed unfilled, as outcome() fills it.
    EXPECT_EQ(row.read(row.text), filled(row.result));
  }
}

TEST(ReadingConformance, InvalidUtf8IsRefusedAlikeFromTextAndBytes) {
  // C3 opens a two-byte sequence, but 28 is an opening parenthesis and cannot continue it, so the
  // note is invalid UTF-8.
  const std::string text = "{\"tokens\":1,\"runs\":[],\"notes\":[\"\xC3\x28\"]}";
  const auto from_text = json::read<ConfUsage>(text, json::persisted);
  // The span only views the bytes of text, so both readers see the same input.
  const auto from_bytes = json::read_bytes<ConfUsage>(std::as_bytes(std::span(text.data(), text.size())), json::persisted);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error().message, "invalid UTF-8 in string");
  // The whole errors are compared, so position and message must agree between the two readers.
  EXPECT_EQ(from_bytes.error(), from_text.error());
}

// With the budget on, 127 containers may be open at once and the 128th fails, wherever it stands: in a member the
// record passes over, and beside the tag of a buffered tagged record.
std::string deep(std::string_view head, std::size_t arrays) {
  // The head opens an object and leaves it open after a key; the final brace closes it. With two
  // arrays, {"a":0,"deep": becomes {"a":0,"deep":[[]]}. The depth is thus the number of arrays
  // plus one.
  return std::string(head) + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

// Returns one of two fixed texts, so these checks tell only whether the value was read. The real
// message and its position are checked once at the end of the nesting test.
template <class T>
const char* nesting_outcome(std::string_view head, std::size_t arrays, json::ReadOptions options = json::persisted) {
  return json::read<T>(deep(head, arrays), options) ? "(read)" : "recursion limit exceeded";
}

TEST(ReadingConformance, NestingBudget) {
  // 126 arrays inside the record's own object make 127 levels.
  EXPECT_STREQ(nesting_outcome<ConfLoose>(R"({"a":0,"deep":)", 126), "(read)");
  // One array more makes 1 + 127 = 128 levels, and the value fails although the record would have
  // ignored it.
  EXPECT_STREQ(nesting_outcome<ConfLoose>(R"({"a":0,"deep":)", 127), "recursion limit exceeded");
  // Beside the tag of a variant without fields (passed over under the Work record conventions only).
  EXPECT_STREQ(nesting_outcome<ConfTagged>(R"({"kind":"plain","deep":)", 126, json::work_conventions), "(read)");
  EXPECT_STREQ(nesting_outcome<ConfTagged>(R"({"kind":"plain","deep":)", 127, json::work_conventions),
               "recursion limit exceeded");
  // There is no kind at all here, so the depth has to be limited while the members are still held
  // back and no variant is known.
  EXPECT_STREQ(nesting_outcome<ConfTagged>(R"({"deep":)", 127), "recursion limit exceeded");
  const auto r = json::read<ConfLoose>(deep(R"({"a":0,"deep":)", 127), json::persisted);
  ASSERT_FALSE(r);
  // The head has 14 characters, so the 127th bracket, which opens the 128th container, stands at
  // column 14 + 127 = 141.
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 141");
}

// --- identifiers --------------------------------------------------------------------------------------------------

struct IdType {
  // This must be the type's exact name, because the expected refusal is built from it.
  const char* name;
  // Selects which expected column of an IdRow applies: lenient types also take lower-case letters,
  // the others only the canonical form.
  bool lenient;
  // Both readers are kept for each type, so that every row is run from text and from bytes.
  std::string (*from_text)(std::string_view);
  std::string (*from_bytes)(std::string_view);
};

// Returns the identifier as it is written again, or the bare message without its position. A
// lower-case input that is accepted therefore shows up in upper case.
template <class Id>
std::string id_from_text(std::string_view text) {
  const auto r = json::read<Id>(text, json::persisted);
  return r ? json::write(*r) : r.error().message;
}

// Same as id_from_text(), but through the byte reader, over a view of the caller's text.
template <class Id>
std::string id_from_bytes(std::string_view text) {
  const auto r = json::read_bytes<Id>(std::as_bytes(std::span(text.data(), text.size())), json::persisted);
  return r ? json::write(*r) : r.error().message;
}

// The type's name is taken from the argument itself, so the table entry and the name in its
// refusal cannot drift apart.
#define CONF_ID(Type, lenient) {#Type, lenient, id_from_text<Type>, id_from_bytes<Type>}

using namespace ids;
using namespace work::ids;

// Six types are lenient and thirteen accept only canonical text. A new identifier type needs a
// line here to be covered by the rows below.
const IdType kIdTypes[] = {
    CONF_ID(ProfileId, true),          CONF_ID(SpaceId, true),           CONF_ID(ItemId, true),
    CONF_ID(ResourceId, true),         CONF_ID(DownloadId, true),        CONF_ID(ClosedSessionId, true),
    CONF_ID(WorkId, false),            CONF_ID(WorkAreaId, false),       CONF_ID(WorkPartId, false),
    CONF_ID(WorkStepId, false),        CONF_ID(WorkAttemptId, false),    CONF_ID(WorkCommandId, false),
    CONF_ID(WorkElementId, false),     CONF_ID(WorkArtifactId, false),   CONF_ID(WorkPlanNodeId, false),
    CONF_ID(WorkQuestionId, false),    CONF_ID(WorkRelationId, false),   CONF_ID(WorkExecutionId, false),
    CONF_ID(WorkEnvironmentId, false),
};

// "!" in a result stands for "invalid <Type>".
struct IdRow {
  // This is JSON text, so an identifier carries its own quotes and the last rows can give a number
  // or null.
  const char* text;
  const char* lenient;
  const char* canonical;
};

constexpr IdRow kIdRows[] = {
    {R"("01HZX3K5Q8M4N7P2R9S6T1V0WY")", R"("01HZX3K5Q8M4N7P2R9S6T1V0WY")", R"("01HZX3K5Q8M4N7P2R9S6T1V0WY")"},
    {R"("7ZZZZZZZZZZZZZZZZZZZZZZZZZ")", R"("7ZZZZZZZZZZZZZZZZZZZZZZZZZ")", R"("7ZZZZZZZZZZZZZZZZZZZZZZZZZ")"},
    {R"("01hzx3k5q8m4n7p2r9s6t1v0wy")", R"("01HZX3K5Q8M4N7P2R9S6T1V0WY")", "!"},
    // A first digit above 7 carries bits beyond 128: read, it would name the value of the text beginning "0" (or
    // "7"), so that two texts named one identifier.
    {R"("81HZX3K5Q8M4N7P2R9S6T1V0WY")", "!", "!"},
    {R"("Z1HZX3K5Q8M4N7P2R9S6T1V0WY")", "!", "!"},
    {R"("z1hzx3k5q8m4n7p2r9s6t1v0wy")", "!", "!"},
    {R"("8ZZZZZZZZZZZZZZZZZZZZZZZZZ")", "!", "!"},
    {R"("01HZX3K5Q8M4N7P2R9S6T1V0W")", "!", "!"},
    {R"("01HZX3K5Q8M4N7P2R9S6T1V0WYZ")", "!", "!"},
    {R"("01HZX3K5Q8M4N7P2R9S6T1V0WI")", "!", "!"},
    {R"("01HZX3K5Q8M4N7P2R9S6T1V0WL")", "!", "!"},
    {R"("01HZX3K5Q8M4N7P2R9S6T1V0WO")", "!", "!"},
    {R"("01HZX3K5Q8M4N7P2R9S6T1V0WU")", "!", "!"},
    {R"("")", "!", "!"},
    {R"("\u00301HZX3K5Q8M4N7P2R9S6T1V0W\u0059")", R"("01HZX3K5Q8M4N7P2R9S6T1V0WY")", R"("01HZX3K5Q8M4N7P2R9S6T1V0WY")"},
    {R"("\u00301hzx3k5q8m4n7p2r9s6t1v0wy")", R"("01HZX3K5Q8M4N7P2R9S6T1V0WY")", "!"},
    {"5", "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
    {"null", "invalid type: null, expected a string", "invalid type: null, expected a string"},
};

// Every type meets every row, so a type whose reader departs from the shared rules fails under its
// own name.
TEST(ReadingConformance, IdentifierReadersOverEveryType) {
  for (const auto& type : kIdTypes) {
    for (const auto& row : kIdRows) {
      SCOPED_TRACE(std::string(type.name) + " " + row.text);
      const std::string_view expected = type.lenient ? row.lenient : row.canonical;
      // A ! becomes the refusal for the type at hand, such as "invalid WorkId". Other texts,
      // including the messages for a number or null, are the same for all types and are compared
      // as they stand.
      const std::string result = expected == "!" ? "invalid " + std::string(type.name) : std::string(expected);
      EXPECT_EQ(type.from_text(row.text), result);
      EXPECT_EQ(type.from_bytes(row.text), result);
    }
  }
}

}  // namespace reading_conformance_test
}  // namespace nomvel::core
