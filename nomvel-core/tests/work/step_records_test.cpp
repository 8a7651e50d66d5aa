// The stored forms of step kinds, held site steps, step facts with their measurements and local facts, and input
// facts: pinned bytes of full and minimal values, the other forms the stored reading rules accept, and the refusals
// with the names they give.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/execution_evidence.hpp"
#include "nomvel/core/work/local.hpp"
#include "nomvel/core/work/parts.hpp"
#include "nomvel/core/work/steps_json.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work {
namespace step_records_test {

using namespace test_ids;
using parts::WorkInputFactV1;
using runtime::WorkConfirmV1;
using runtime::WorkStepFact;
using runtime::WorkStepKindV1;
using runtime::WorkStepMeasurementsV1;

constexpr const char* kUsage = R"("usage":{"model_tokens":1200,"cost_micro_usd":300,"operations":1,)"
                                R"("accounting":"conservative_reservation"})";

// Every row gives a type name, the stored_rewrite for that type, a full text and a minimal one.
// The key order shown is the order written, so moving a field in the writer breaks the row.
// Numbers sit at their upper limits where they can: turn 255 fills a u8, decision_calls 65535 a
// u16, wall_millis 4294967295 a u32. Revisions are JSON strings, so 9223372036854775807, the
// largest signed 64-bit value, keeps all its digits. The minimal measurements still list their
// seven counts as zeros and the basis as reserved, while the minimal confirm leaves out run_option
// altogether.
const GoldenRow kGolden[] = {
    {"WorkStepFact", &stored_rewrite<WorkStepFact>,
     R"({"id":"$STEP","turn":255,"kind":{"kind":"read","url":"https://example.com/a","goal":"Find the fare"},)"
     R"("status":"succeeded",)"
     R"("usage":{"model_tokens":1200,"cost_micro_usd":300,"operations":1,"accounting":"exact"},)"
     R"("artifacts":["$ARTIFACT"],"evidence":"$EXTRACTION","note":"Two fares",)"
     R"("measurements":{"settled_revision":"8","outcome":{"kind":"completed"},"resolved_handoff":"sign_in",)"
     R"("image_disclosure":"site_consent","wall_millis":4294967295,"decision_calls":65535,"emulation_calls":1,)"
     R"("planner_calls":2,"native_actions":3,"model_tokens":4,"cost_micro_usd":5,"cost_basis":"priced"},)"
     R"("local":{"page_title":"Fares"},"account":{"host":"mail.example.com","badge":true},"part":"$NODE",)"
     R"("model_fault":"too_large"})",
     R"({"id":"$STEP","turn":0,"kind":{"kind":"turn"},"status":"running"})"},
    {"WorkStepMeasurementsV1", &stored_rewrite<WorkStepMeasurementsV1>,
     R"({"settled_revision":"9223372036854775807","outcome":{"kind":"refused","stage":"storage"},)"
     R"("resolved_handoff":"sign_in_and_check","image_disclosure":"public_isolated","wall_millis":1,)"
     R"("decision_calls":2,"emulation_calls":3,"planner_calls":4,"native_actions":65535,)"
     R"("model_tokens":4294967295,"cost_micro_usd":4294967295,"cost_basis":"exact"})",
     R"({"wall_millis":0,"decision_calls":0,"emulation_calls":0,"planner_calls":0,"native_actions":0,)"
     R"("model_tokens":0,"cost_micro_usd":0,"cost_basis":"reserved"})"},
    {"WorkConfirmV1", &stored_rewrite<WorkConfirmV1>,
     R"({"site":"chat.example.com","category":"communication","headline":"Send to #design as you?",)"
     R"("action":"press Send","text":"Hello\nall","facts":[{"label":"To","value":"#design"}],"page":"$STEP",)"
     R"("provenance":["docs.example.org"],"run_option":true,"decision":"declined"})",
     R"({"site":"shop.example","category":"purchase","headline":"Pay?","action":"press Pay"})"},
    {"WorkLocalStepV1", &stored_rewrite<WorkLocalStepV1>,
     R"({"page_title":"T","proposal":"p","before_digest":"ab12","folder":"/home/p"})", "{}"},
    {"WorkInputFactV1", &stored_rewrite<WorkInputFactV1>,
     R"({"kind":"work","label":"Trip","count":65535,"reference":"$WORK"})",
     R"({"kind":"skill","label":"Research"})"},
};

// The full text shows that no field is lost or renamed on the way through, and the minimal text
// shows which fields may be absent and that absence stays absence. For WorkStepFact the minimum is
// id, turn, kind and status; usage, artifacts and the later keys then do not come back as null or
// as empty lists. A new field on one of these types should be added to the full text here, and if
// it is optional the minimal text must stay as it is, since records stored without it have that
// form.
TEST(StepRecords, FullAndMinimalValuesKeepTheirBytes) {
  expect_golden(kGolden);
}

// Each step kind as it is written; every text reads back to itself.
const char* const kKinds[] = {
    R"({"kind":"turn"})",
    R"({"kind":"search","query":"q"})",
    R"({"kind":"read","url":"u"})",
    R"({"kind":"read","url":"u","collection":{"title":"Flats","columns":[],"max_items":255},"goal":"g",)"
    R"("verbatim":"line\none"})",
    R"({"kind":"discover","query":"q"})",
    R"({"kind":"edit_block","resource":"$RESOURCE","expected_revision":"4"})",
    R"({"kind":"publish"})",
    R"({"kind":"ask","prompt":"p","options":[]})",
    R"({"kind":"ask","prompt":"https://a.example/","options":["Open","Skip"],"answer":"Open","purpose":"address"})",
    R"({"kind":"steer","text":"faster"})",
    R"({"kind":"list","path":"/p","depth":null})",
    R"({"kind":"list","path":"/p","depth":255})",
    R"({"kind":"read_file","path":"/p/a","offset":null,"limit":null})",
    R"({"kind":"read_file","path":"/p/a","offset":0,"limit":4294967295})",
    R"({"kind":"search_files","path":"/p","query":"x","glob":null,"regex":null})",
    R"({"kind":"search_files","path":"/p","query":"x","glob":"*.md","regex":false})",
    R"({"kind":"write_file","path":"/p/a","content":"c"})",
    R"({"kind":"write_file","path":"/p/a","content":"c","decision":false})",
    R"({"kind":"edit_file","path":"/p/a","old":"o","new":"n"})",
    R"({"kind":"edit_file","path":"/p/a","old":"o","new":"n","replacements":[{"old":"a","new":"b"},)"
    R"({"old":"c","new":"d"}],"decision":true})",
    R"({"kind":"move_file","from":"/p/a","to":"/p/b","decision":null})",
    R"({"kind":"delete_file","path":"/p/a","decision":true})",
    R"({"kind":"run_command","cwd":"/p","command":"make","timeout_secs":null,"decision":null})",
    R"({"kind":"run_command","cwd":"/p","command":"make","timeout_secs":4294967295,"decision":false})",
    R"({"kind":"finish"})",
    R"({"kind":"finish","followups":["More"],"title":"Trip to Rome"})",
    R"({"kind":"confirm","confirm":{"site":"s","category":"type","headline":"h","action":"a",)"
    R"("decision":"allowed_for_run"}})",
    R"({"kind":"call","call":{"service":"github","tool":"github_issue","verb":"issue"}})",
};

// Absent optional values are written in two ways, and the kind decides which. The depth of list,
// the offset and limit of read_file, the glob and regex of search_files, and the timeout and
// decision of run_command are written as null, and so is the decision of move_file. The goal of
// read, the decision of write_file and edit_file, and the title of finish are left out instead. So
// a write_file without a decision ends after content, while a move_file without one ends in
// "decision":null. Using one rule for both groups would change stored bytes.
TEST(StepRecords, EachKindIsWrittenByItsOwnRules) {
  // The input goes in with its dollar name and the expected side goes through expand, because the
  // edit_block text holds $RESOURCE where the written result holds an identifier. Writing must
  // give back the very text that was read, so a difference in key order, in null against absent,
  // or in the escaped line break inside verbatim fails the entry.
  for (const char* kind : kKinds) EXPECT_EQ(stored_rewrite<WorkStepKindV1>(kind), expand(kind));
}

// Other forms the stored rules accept, and the one form each is written in.
const ReadRow kOtherForms[] = {
    // The two kinds without fields hold their tag alone when stored.
    {&stored_rewrite<WorkStepKindV1>, R"({"kind":"turn","note":"x"})",
     "refused: unknown field `note`, there are no fields"},
    {&stored_rewrite<WorkStepKindV1>, R"({"x":[1],"kind":"publish"})",
     "refused: unknown field `x`, there are no fields"},
    {&stored_rewrite<WorkStepKindV1>, R"({"url":"u","kind":"read"})", R"({"kind":"read","url":"u"})"},
    {&stored_rewrite<WorkStepKindV1>, R"({"kind":"read","url":"u","collection":null,"goal":null,"verbatim":null})",
     R"({"kind":"read","url":"u"})"},
    {&stored_rewrite<WorkStepKindV1>, R"({"kind":"finish","followups":[]})", R"({"kind":"finish"})"},
    {&stored_rewrite<WorkStepKindV1>, R"({"kind":"edit_file","path":"p","old":"o","new":"n","replacements":[]})",
     R"({"kind":"edit_file","path":"p","old":"o","new":"n"})"},
    {&stored_rewrite<WorkStepKindV1>, R"({"kind":"move_file","from":"a","to":"b"})",
     R"({"kind":"move_file","from":"a","to":"b","decision":null})"},
    {&stored_rewrite<WorkStepKindV1>, R"({"kind":"write_file","path":"a","content":"c","decision":null})",
     R"({"kind":"write_file","path":"a","content":"c"})"},
    {&stored_rewrite<WorkStepKindV1>, R"({"kind":"run_command","cwd":"/p","command":"ls"})",
     R"({"kind":"run_command","cwd":"/p","command":"ls","timeout_secs":null,"decision":null})"},
    {&stored_rewrite<WorkStepKindV1>, R"({"kind":"list","path":"/p"})", R"({"kind":"list","path":"/p","depth":null})"},
    {&stored_rewrite<WorkStepKindV1>, R"(["search","q"])", R"({"kind":"search","query":"q"})"},
    {&stored_rewrite<WorkStepKindV1>, R"(["finish"])", R"({"kind":"finish"})"},
    {&stored_rewrite<WorkStepKindV1>, R"(["list","/p",3])", R"({"kind":"list","path":"/p","depth":3})"},
    {&stored_rewrite<WorkConfirmV1>,
     R"({"site":"s","category":"save","headline":"h","action":"a","run_option":false,"facts":[],"provenance":[]})",
     R"({"site":"s","category":"save","headline":"h","action":"a"})"},
    {&stored_rewrite<WorkStepFact>,
     R"({"id":"$STEP","turn":3,"kind":{"kind":"turn"},"status":"running","artifacts":[],"usage":null})",
     R"({"id":"$STEP","turn":3,"kind":{"kind":"turn"},"status":"running"})"},
    {&stored_rewrite<WorkStepFact>, R"(["$STEP",1,["steer","t"],"failed"])",
     R"({"id":"$STEP","turn":1,"kind":{"kind":"steer","text":"t"},"status":"failed"})"},
    // Older measurements carry a flag in place of the basis; it is read once and never written.
    {&stored_rewrite<WorkStepMeasurementsV1>,
     R"({"wall_millis":1,"decision_calls":0,"emulation_calls":0,"planner_calls":0,"native_actions":0,)"
     R"("model_tokens":0,"cost_micro_usd":7,"cost_exact":true})",
     R"({"wall_millis":1,"decision_calls":0,"emulation_calls":0,"planner_calls":0,"native_actions":0,)"
     R"("model_tokens":0,"cost_micro_usd":7,"cost_basis":"exact"})"},
    {&stored_rewrite<WorkStepMeasurementsV1>,
     R"({"wall_millis":1,"decision_calls":0,"emulation_calls":0,"planner_calls":0,"native_actions":0,)"
     R"("model_tokens":0,"cost_micro_usd":7,"cost_exact":false})",
     R"({"wall_millis":1,"decision_calls":0,"emulation_calls":0,"planner_calls":0,"native_actions":0,)"
     R"("model_tokens":0,"cost_micro_usd":7,"cost_basis":"reserved"})"},
    {&stored_rewrite<WorkStepMeasurementsV1>,
     R"({"wall_millis":1,"decision_calls":0,"emulation_calls":0,"planner_calls":0,"native_actions":0,)"
     R"("model_tokens":0,"cost_micro_usd":7,"cost_exact":null})",
     R"({"wall_millis":1,"decision_calls":0,"emulation_calls":0,"planner_calls":0,"native_actions":0,)"
     R"("model_tokens":0,"cost_micro_usd":7,"cost_basis":"reserved"})"},
    {&stored_rewrite<WorkStepMeasurementsV1>,
     R"({"wall_millis":1,"decision_calls":0,"emulation_calls":0,"planner_calls":0,"native_actions":0,)"
     R"("model_tokens":0,"cost_micro_usd":7})",
     R"({"wall_millis":1,"decision_calls":0,"emulation_calls":0,"planner_calls":0,"native_actions":0,)"
     R"("model_tokens":0,"cost_micro_usd":7,"cost_basis":"reserved"})"},
    // A stated basis wins over the flag.
    {&stored_rewrite<WorkStepMeasurementsV1>,
     R"({"cost_exact":true,"wall_millis":1,"decision_calls":0,"emulation_calls":0,"planner_calls":0,)"
     R"("native_actions":0,"model_tokens":0,"cost_micro_usd":7,"cost_basis":"priced"})",
     R"({"wall_millis":1,"decision_calls":0,"emulation_calls":0,"planner_calls":0,"native_actions":0,)"
     R"("model_tokens":0,"cost_micro_usd":7,"cost_basis":"priced"})"},
    {&stored_rewrite<WorkStepMeasurementsV1>, R"([null,null,null,null,1,2,3,4,5,6,7,null,true])",
     R"({"wall_millis":1,"decision_calls":2,"emulation_calls":3,"planner_calls":4,"native_actions":5,)"
     R"("model_tokens":6,"cost_micro_usd":7,"cost_basis":"exact"})"},
    {&stored_rewrite<WorkLocalStepV1>, R"({"page_title":null,"folder":null})", "{}"},
    {&stored_rewrite<WorkLocalStepV1>, R"(["t"])", R"({"page_title":"t"})"},
    {&stored_rewrite<WorkInputFactV1>, R"({"kind":"notes","label":"N","count":null,"reference":null})",
     R"({"kind":"notes","label":"N"})"},
};

// Reading is wider than writing. Keys may come in another order, null or an empty list may stand
// for an absent value, and an array may give the fields by position. In
// [null,null,null,null,1,2,3,4,5,6,7,null,true] the four nulls are the optional leading fields, 1
// to 7 are the counts, the next null is cost_basis and true is cost_exact, so the basis becomes
// exact. A step fact given as an array may stop after its status, as the later fields are
// optional. Rows whose result starts with "refused:" pin a refusal among the accepted forms.
TEST(StepRecords, OtherStoredFormsAreWrittenInTheOneForm) {
  expect_rows(kOtherForms);
}

// These are the nineteen stored kind names in the order the message lists them, quoted and
// separated as the message has them. The order matters because the refusal is compared as a whole
// string: adding, removing or moving a step kind means changing this list too. The text holds just
// the names, as the row that uses it already supplies "expected one of " in front of @NAMES.
constexpr const char* kKindNames =
    "`turn`, `search`, `read`, `discover`, `edit_block`, `publish`, `ask`, `steer`, `list`, `read_file`, "
    "`search_files`, `write_file`, `edit_file`, `move_file`, `delete_file`, `run_command`, `finish`, `confirm`, "
    "`call`";
// The seven counts that measurements cannot do without, written without braces so that a row can
// put its own key after them. With {@COUNTS,"cost":1} the reader finds nothing missing, so the
// refusal can come only from the added key. The basis is left out on purpose of the rows: it may
// be absent, and the row that tests cost_exact needs the flag to be the one cost statement
// present.
constexpr const char* kCounts = R"("wall_millis":1,"decision_calls":0,"emulation_calls":0,"planner_calls":0,)"
                                R"("native_actions":0,"model_tokens":0,"cost_micro_usd":0)";

// The messages are pinned in full, with their small differences. An unknown key lists the fields
// as "`label` or `value`" when there are two and as "one of" when there are more. Lengths of step
// kinds given as arrays do not count the tag: ["ask","p"] has length 1 against 6 elements. Too
// many elements give another wording, as ["search","q","r"] shows with length 2. Measurements
// given as an array are named as struct Wire, not by their own type name. Number rows use the
// first value past the limit, such as 256 for a u8.
const RefusalRow kRefusals[] = {
    {&stored_refusal<WorkStepKindV1>, R"({"kind":"read"})", "missing field `url`"},
    {&stored_refusal<WorkStepKindV1>, R"({"kind":"read","url":"u","url":"v"})", "duplicate field `url`"},
    {&stored_refusal<WorkStepKindV1>, R"({"kind":"read","url":"u","x":1})",
     "unknown field `x`, expected one of `url`, `collection`, `goal`, `verbatim`"},
    {&stored_refusal<WorkStepKindV1>, R"({"kind":"read","kind":"read","url":"u"})", "duplicate field `kind`"},
    {&stored_refusal<WorkStepKindV1>, R"({"url":"u"})", "missing field `kind`"},
    {&stored_refusal<WorkStepKindV1>, R"({"kind":"ask","prompt":"p"})", "missing field `options`"},
    {&stored_refusal<WorkStepKindV1>, R"({"kind":"ask","prompt":"p","options":null})",
     "invalid type: null, expected a sequence"},
    {&stored_refusal<WorkStepKindV1>, R"({"kind":"ask","prompt":"p","options":[],"purpose":"why"})",
     "unknown variant `why`, expected one of `question`, `entry`, `screenshot`, `budget`, `context`, `connection`, "
     "`confirm`, `folder`, `address`"},
    {&stored_refusal<WorkStepKindV1>, R"({"kind":"list","path":"/p","depth":256})",
     "invalid value: integer `256`, expected u8"},
    {&stored_refusal<WorkStepKindV1>, R"({"kind":"read_file","path":"/p","offset":4294967296})",
     "invalid value: integer `4294967296`, expected u32"},
    {&stored_refusal<WorkStepKindV1>, R"({"kind":"browse"})", "unknown variant `browse`, expected one of @NAMES"},
    {&stored_refusal<WorkStepKindV1>, R"("turn")",
     R"(invalid type: string "turn", expected internally tagged enum WorkStepKindV1)"},
    {&stored_refusal<WorkStepKindV1>, R"(["ask","p"])",
     "invalid length 1, expected struct variant WorkStepKindV1::Ask with 6 elements"},
    {&stored_refusal<WorkStepKindV1>, R"(["search"])",
     "invalid length 0, expected struct variant WorkStepKindV1::Search with 1 element"},
    {&stored_refusal<WorkStepKindV1>, R"(["search","q","r"])", "invalid length 2, expected 1 element in sequence"},
    {&stored_refusal<WorkStepKindV1>, R"({"kind":"read","url":7})",
     "invalid type: integer `7`, expected a string"},
    {&stored_refusal<WorkStepKindV1>, R"({"kind":"edit_file","path":"p","old":"o","new":"n","replacements":[{"old":"a"}]})",
     "missing field `new`"},
    {&stored_refusal<WorkStepKindV1>, R"({"kind":"edit_file","path":"p","old":"o","new":"n","replacements":[["a"]]})",
     "invalid length 1, expected struct WorkFileReplacementV1 with 2 elements"},
    {&stored_refusal<WorkConfirmV1>, R"({"site":"s","category":"save","headline":"h"})", "missing field `action`"},
    {&stored_refusal<WorkConfirmV1>, R"({"site":"s","category":"buy","headline":"h","action":"a"})",
     "unknown variant `buy`, expected one of `communication`, `purchase`, `destructive`, `save`, `edit`, `type`"},
    {&stored_refusal<WorkConfirmV1>, R"({"site":"s","category":"save","headline":"h","action":"a","decision":"ok"})",
     "unknown variant `ok`, expected one of `approved`, `allowed_for_run`, `declined`"},
    {&stored_refusal<WorkConfirmV1>, R"({"site":"s","category":"save","headline":"h","action":"a","y":0})",
     "unknown field `y`, expected one of `site`, `category`, `headline`, `action`, `text`, `facts`, `page`, "
     "`provenance`, `run_option`, `decision`"},
    {&stored_refusal<WorkConfirmV1>, R"({"site":"s","category":"save","headline":"h","action":"a","page":"x"})",
     "invalid WorkStepId"},
    {&stored_refusal<WorkConfirmV1>,
     R"({"site":"s","category":"save","headline":"h","action":"a","facts":[{"label":"l","v":"x"}]})",
     "unknown field `v`, expected `label` or `value`"},
    {&stored_refusal<WorkStepFact>, R"({"id":"$STEP","turn":3,"kind":{"kind":"turn"}})", "missing field `status`"},
    {&stored_refusal<WorkStepFact>, R"({"id":"$STEP","turn":3,"kind":{"kind":"turn"},"status":"done"})",
     "unknown variant `done`, expected one of `running`, `succeeded`, `failed`, `cancelled`, `outcome_unknown`"},
    {&stored_refusal<WorkStepFact>, R"({"id":"$STEP","turn":256,"kind":{"kind":"turn"},"status":"running"})",
     "invalid value: integer `256`, expected u8"},
    {&stored_refusal<WorkStepFact>, R"({"id":"01j9zq0000000000000000step","turn":1,"kind":{"kind":"turn"},)"
                                    R"("status":"running"})",
     "invalid WorkStepId"},
    {&stored_refusal<WorkStepFact>, R"({"id":"$STEP","turn":1,"kind":{"kind":"turn"},"status":"running",)"
                                    R"("artifacts":["nope"]})",
     "invalid WorkArtifactId"},
    {&stored_refusal<WorkStepFact>,
     R"({"id":"$STEP","turn":1,"kind":{"kind":"turn"},"status":"running","model_fault":"slow"})",
     "unknown variant `slow`, expected one of `missing_key`, `key_refused`, `provider_credit`, `plan_limit`, "
     "`rate_limited`, `provider_down`, `unreachable`, `too_large`"},
    {&stored_refusal<WorkStepFact>, R"({"id":"$STEP","turn":1,"kind":{"kind":"turn"},"status":"running","cost":1})",
     "unknown field `cost`, expected one of `id`, `turn`, `kind`, `status`, `usage`, `artifacts`, `evidence`, "
     "`note`, `measurements`, `local`, `account`, `part`, `model_fault`"},
    {&stored_refusal<WorkStepFact>, R"(["$STEP",1,{"kind":"turn"}])",
     "invalid length 3, expected struct WorkStepFact with 13 elements"},
    {&stored_refusal<WorkStepMeasurementsV1>,
     R"({"wall_millis":1,"decision_calls":0,"emulation_calls":0,"planner_calls":0,"model_tokens":0,)"
     R"("cost_micro_usd":0})",
     "missing field `native_actions`"},
    {&stored_refusal<WorkStepMeasurementsV1>, R"({@COUNTS,"cost":1})",
     "unknown field `cost`, expected one of `settled_revision`, `outcome`, `resolved_handoff`, `image_disclosure`, "
     "`wall_millis`, `decision_calls`, `emulation_calls`, `planner_calls`, `native_actions`, `model_tokens`, "
     "`cost_micro_usd`, `cost_basis`, `cost_exact`"},
    {&stored_refusal<WorkStepMeasurementsV1>, R"({@COUNTS,"decision_calls":65536})", "duplicate field `decision_calls`"},
    {&stored_refusal<WorkStepMeasurementsV1>, R"([null,null,null,null,1])",
     "invalid length 5, expected struct Wire with 13 elements"},
    {&stored_refusal<WorkStepMeasurementsV1>, R"({@COUNTS,"cost_exact":"yes"})",
     R"(invalid type: string "yes", expected a boolean)"},
    {&stored_refusal<WorkLocalStepV1>, R"({"pagetitle":"t"})",
     "unknown field `pagetitle`, expected one of `page_title`, `policy`, `output`, `proposal`, `before_digest`, "
     "`folder`"},
    {&stored_refusal<WorkInputFactV1>, R"({"kind":"skills","label":"x"})",
     "unknown variant `skills`, expected one of `memory`, `skill`, `history`, `notes`, `tabs`, `files`, "
     "`connection`, `work`"},
    {&stored_refusal<WorkInputFactV1>, R"({"kind":"skill"})", "missing field `label`"},
    {&stored_refusal<WorkInputFactV1>, R"({"kind":"skill","label":"x","count":65536})",
     "invalid value: integer `65536`, expected u16"},
    {&stored_refusal<WorkInputFactV1>, R"({"kind":"skill","label":"x","id":"y"})",
     "unknown field `id`, expected one of `kind`, `label`, `count`, `reference`"},
};

// A refusal has to say which field, value or type was at fault, so the test compares the whole
// message and not merely the fact that reading failed. That also pins which of two faults is
// reported. In {@COUNTS,"decision_calls":65536} the key is repeated and the number is too large
// for a u16, and the expected answer is the duplicate field, so the repeat is noticed before its
// value is judged. Faults inside nested records are named by the inner field, as with the
// replacement that lacks new.
TEST(StepRecords, RefusalsNameWhatFailed) {
  for (const auto& row : kRefusals) {
    // The row is constant and shared by the whole table, while replace_all changes the string it
    // is given, so the substitution works on a local copy.
    std::string in = row.in;
    // This must happen before the text reaches the reader, since @COUNTS is not JSON:
    // {@COUNTS,"cost":1} would otherwise be refused for its syntax and not for the unknown key.
    // Rows without the marker pass through unchanged. Dollar names are left in place here, and the
    // refusal function has to resolve them itself; otherwise the row with the artifact "nope"
    // would fail on its step id first.
    replace_all(in, "@COUNTS", kCounts);
    // The message needs its own copy for the same reason as the input, and it has a different
    // marker: @NAMES stands in expected text, @COUNTS in input text.
    std::string message = row.message;
    // Only the row for the unknown kind browse uses this marker. Keeping the long list in
    // kKindNames leaves a single place in this table to change when the set of kinds changes.
    replace_all(message, "@NAMES", kKindNames);
    // The expected message goes through expand so that a row may use the same dollar names in its
    // message as in its input. On failure the untouched row.in is printed, markers included, so
    // that the entry can be found by searching the table for that text. The expectation does not
    // stop the loop, and one run therefore reports every row that differs.
    EXPECT_EQ(row.refusal(in), expand(message)) << row.in;
  }
}

}  // namespace step_records_test
}  // namespace nomvel::core::work
