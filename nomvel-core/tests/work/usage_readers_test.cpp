// Usage, step measurements in their stored form, page outcomes, rankings, artifacts with their user state and
// evidence links, authoring receipts, parts with their needs and services, accounts, and provider search records,
// read back as the store reads them: what reads, what it reads as, and the exact refusal of what does not.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/authoring_intents.hpp"
#include "nomvel/core/work/evidence_link.hpp"
#include "nomvel/core/work/execution_evidence.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/runtime_records.hpp"
#include "nomvel/core/work/search_records.hpp"
#include "nomvel/core/work/steps_json.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work {
namespace usage_readers_test {

using namespace test_ids;
using artifact::WorkArtifactV1;
using authoring::WorkAuthoringReceipt;
using parts::WorkPartFactV1;
using parts::WorkPartServiceV1;
using parts::WorkPartNeedV1;
using runtime::WorkAccountUseV1;
using runtime::WorkArtifactUserState;
using runtime::WorkPageAccountV1;
using runtime::WorkProviderSearchRecordV1;
using runtime::WorkStepMeasurementsV1;
using runtime::WorkUsage;
using runtime::WorkPageOutcomeV1;
using search::WorkProviderSearchCitation;
using search::WorkProviderSearchEvidenceV1;
using search::WorkPublicSearchRanking;

// The seven counts as object fields without braces, so a row can put other fields before or after
// them. wall_millis holds the largest u32 and the other six are the distinct numbers 1 to 6, so a
// count read into another's place shows in the text written back. The array rows give the same
// values in the same order, after four leading optional elements.
constexpr const char* kCounts = R"("wall_millis":4294967295,"decision_calls":1,"emulation_calls":2,"planner_calls":3,)"
                                R"("native_actions":4,"model_tokens":5,"cost_micro_usd":6)";
// The same payload serves as input and as expected output, so rows with @DATA also check that it
// comes back unchanged. Refusal rows put an object without kind, or null, in its place.
constexpr const char* kData = R"({"kind":"answer","markdown":"m"})";
// The first eleven of the artifact's fourteen array elements, without brackets, so that a row can
// stop there or go on. [@ART11] is complete because the last three may be left out. Adding false,
// null, null and 1 makes fifteen, which is refused as trailing characters.
constexpr const char* kArtifact11 = R"(1,"$ARTIFACT","$EXEC","$NODE","$ATTEMPT","answer","T",@DATA,[],"mechanical",)"
                                    R"("automatic")";
// What an artifact is written as when general_knowledge, revises and part are not set: the three
// keys do not appear at all. Two rows must give this text, the eleven-element array and an object
// with null for revises and part and the review spelled {"mechanical":null}, so different inputs
// end in one written form.
constexpr const char* kArtifactOut =
    R"({"version":1,"id":"$ARTIFACT","execution":"$EXEC","node":"$NODE","attempt":"$ATTEMPT","output":"answer",)"
    R"("title":"T","data":@DATA,"evidence":[],"review":"mechanical","presentation":"automatic"})";
// Here an unset decision and edited_data are written as null, unlike the unset fields of an
// artifact, which are dropped. The object row may leave both keys out and still give this text,
// but the array needs its five elements and is refused with four.
constexpr const char* kUserStateOut =
    R"({"artifact":"$ARTIFACT","revision":"7","decision":null,"edited_data":null,"evidence":[]})";
// Optional fields without a value are left out of a written part: the object row has null for
// started_ms and the array row has null as its fourth element, and neither shows up here. The
// empty goal is written all the same.
constexpr const char* kPartOut = R"({"id":"$STEP","title":"Stay","helper":"research","goal":"","state":"planned"})";
// All ten evidence fields are present, and the search record rows use this text as input and as
// output, so reading and writing must keep each field and the order. actual_input_tokens sits at
// 4294967295, the top of u32; a refusal row tries the next number, 4294967296.
constexpr const char* kEvidence = R"({"version":1,"provider":"browser","model":"","response_model":"","response_id":"",)"
                                  R"("search_call_id":"","answer":"","citations":[],"actual_input_tokens":4294967295,)"
                                  R"("actual_output_tokens":0})";

// Fills "@COUNTS", "@DATA", "@ART11" and "@EVIDENCE" before the shared pieces.
std::string fill(std::string text) {
  // The pieces filled in here are marked with @. The ids are marked with $ and stay in the text;
  // the tests pass their expected texts on to expand for those.
  replace_all(text, "@COUNTS", kCounts);
  // This must run before the @DATA step, because kArtifact11 brings an @DATA of its own. In the
  // other order the marker would be left in the row, which would then no longer be JSON.
  replace_all(text, "@ART11", kArtifact11);
  // Covers an @DATA written in the row as well as the one just brought in by kArtifact11.
  replace_all(text, "@DATA", kData);
  replace_all(text, "@EVIDENCE", kEvidence);
  return text;
}

// Each record type gets its own instance with one plain signature, so a table can mix types and
// hold just a function address. The result is the record in its written form, or a text starting
// with "refused: " when the row does not read, as the choose_folder row expects.
template <class T>
std::string read_back(std::string_view row) {
  return stored_rewrite<T>(fill(std::string(row)));
}
// Counterpart of read_back for rows that must not read. It gives the bare message without the
// "refused: " prefix, so the texts in kRefusals start straight with words such as "missing field".
template <class T>
std::string refused(std::string_view row) {
  return stored_refusal<T>(fill(std::string(row)));
}

// One row of either table. It is an aggregate, so a row is a brace list of reader, input and
// expected text. The record type appears only in the choice of function, which lets a single loop
// check rows of all types.
struct Case {
  std::string (*read)(std::string_view);
  // Held with its markers unfilled and printed in that form when a row fails, so the printed text
  // can be compared with the table.
  const char* in;
  // Markers are allowed here too, but kReads rows go through fill and expand, while kRefusals rows
  // get only @KINDS and expand.
  const char* out;  // the text written back, or the refusal
};

// Some array rows stop before their optional last elements: eleven measurement elements, four
// nulls and seven counts, leave out cost_basis and cost_exact and read as reserved. With all
// thirteen, ending in "exact",false, the basis is exact, so cost_basis wins over cost_exact, while
// a null cost_basis counts as absent. A variant without fields reads as its name or as an object
// with null, and is written as the name: {"exact":null} becomes "exact". A citation from 9 to 1
// comes back as given, so the order of its indexes is not checked.
const Case kReads[] = {
    // Usage.
    {&read_back<WorkUsage>, R"({"model_tokens":1,"cost_micro_usd":2,"operations":3,)"
                            R"("accounting":"conservative_reservation"})",
     R"({"model_tokens":1,"cost_micro_usd":2,"operations":3,"accounting":"conservative_reservation"})"},
    {&read_back<WorkUsage>, R"([4294967295,0,0,{"exact":null}])",
     R"({"model_tokens":4294967295,"cost_micro_usd":0,"operations":0,"accounting":"exact"})"},
    // Measurements: the basis comes from `cost_basis` when it is there, else from `cost_exact`.
    {&read_back<WorkStepMeasurementsV1>, "{@COUNTS}", R"({@COUNTS,"cost_basis":"reserved"})"},
    {&read_back<WorkStepMeasurementsV1>, R"({@COUNTS,"cost_exact":true})", R"({@COUNTS,"cost_basis":"exact"})"},
    {&read_back<WorkStepMeasurementsV1>, R"({@COUNTS,"cost_exact":false})", R"({@COUNTS,"cost_basis":"reserved"})"},
    {&read_back<WorkStepMeasurementsV1>, R"({@COUNTS,"cost_exact":null})", R"({@COUNTS,"cost_basis":"reserved"})"},
    {&read_back<WorkStepMeasurementsV1>, R"({"cost_exact":true,@COUNTS,"cost_basis":"priced"})",
     R"({@COUNTS,"cost_basis":"priced"})"},
    {&read_back<WorkStepMeasurementsV1>, R"({@COUNTS,"cost_basis":null,"cost_exact":true})",
     R"({@COUNTS,"cost_basis":"exact"})"},
    {&read_back<WorkStepMeasurementsV1>, "[null,null,null,null,4294967295,1,2,3,4,5,6]",
     R"({@COUNTS,"cost_basis":"reserved"})"},
    {&read_back<WorkStepMeasurementsV1>,
     R"(["9",{"kind":"refused","stage":"storage"},"sign_in_and_check","site_consent",4294967295,1,2,3,4,5,6,)"
     R"("exact",false])",
     R"({"settled_revision":"9","outcome":{"kind":"refused","stage":"storage"},"resolved_handoff":"sign_in_and_check",)"
     R"("image_disclosure":"site_consent",@COUNTS,"cost_basis":"exact"})"},
    // Outcomes and rankings.
    {&read_back<WorkPageOutcomeV1>, R"({"kind":"completed"})", R"({"kind":"completed"})"},
    {&read_back<WorkPageOutcomeV1>, R"(["refused",{"runtime":null}])", R"({"kind":"refused","stage":"runtime"})"},
    {&read_back<WorkPublicSearchRanking>, R"([[0,0,65535],[1,2,3,"exact"]])",
     R"({"preferred":[0,0,65535],"usage":{"model_tokens":1,"cost_micro_usd":2,"operations":3,"accounting":"exact"}})"},
    // Artifacts.
    {&read_back<WorkArtifactV1>, "[@ART11]", kArtifactOut},
    {&read_back<WorkArtifactV1>, R"([@ART11,true,"$ARTIFACT"])",
     R"({"version":1,"id":"$ARTIFACT","execution":"$EXEC","node":"$NODE","attempt":"$ATTEMPT","output":"answer",)"
     R"("title":"T","data":@DATA,"evidence":[],"review":"mechanical","presentation":"automatic",)"
     R"("general_knowledge":true,"revises":"$ARTIFACT"})"},
    {&read_back<WorkArtifactV1>,
     R"({"version":1,"id":"$ARTIFACT","execution":"$EXEC","node":"$NODE","attempt":"$ATTEMPT","output":"answer",)"
     R"("title":"T","data":@DATA,"evidence":[],"review":{"mechanical":null},"presentation":"automatic",)"
     R"("revises":null,"part":null})",
     kArtifactOut},
    {&read_back<WorkArtifactUserState>, R"({"artifact":"$ARTIFACT","revision":"7","evidence":[]})", kUserStateOut},
    {&read_back<WorkArtifactUserState>, R"(["$ARTIFACT","7",null,null,[]])", kUserStateOut},
    {&read_back<WorkEvidenceLink>, R"(["$ARTIFACT",65535])", R"({"extraction_id":"$ARTIFACT","source_id":65535})"},
    {&read_back<WorkAuthoringReceipt>, R"(["$COMMAND","$WORK","1",false])",
     R"({"command":"$COMMAND","work":"$WORK","applied_revision":"1","deleted":false})"},
    // Parts, needs, services, accounts.
    {&read_back<WorkPartFactV1>, R"({"id":"$STEP","title":"Stay","helper":"research","goal":"","state":"planned",)"
                                 R"("started_ms":null})",
     kPartOut},
    {&read_back<WorkPartFactV1>, R"(["$STEP","Stay","research",null,"","planned"])", kPartOut},
    {&read_back<WorkPartNeedV1>, R"({"kind":"choose_folder","anything":[1]})",
     "refused: unknown field `anything`, there are no fields"},
    {&read_back<WorkPartNeedV1>, R"({"kind":"retry"})", R"({"kind":"retry"})"},
    {&read_back<WorkPartNeedV1>, R"({"kind":"use_connection","connection":"gh","reason":"signed_out"})",
     R"({"kind":"use_connection","connection":"gh","reason":"signed_out"})"},
    {&read_back<WorkPartNeedV1>, R"(["use_connection","gh",{"no_answer":null}])",
     R"({"kind":"use_connection","connection":"gh","reason":"no_answer"})"},
    {&read_back<WorkPartServiceV1>, "{}", "{}"},
    {&read_back<WorkPartServiceV1>, "[]", "{}"},
    {&read_back<WorkAccountUseV1>, R"(["mail.example.com",255,0])",
     R"({"host":"mail.example.com","pages_used":255,"pages":0})"},
    {&read_back<WorkPageAccountV1>, R"(["h",false])", R"({"host":"h","badge":false})"},
    // Provider search records.
    {&read_back<WorkProviderSearchRecordV1>, R"(["$ARTIFACT","$NODE","$ATTEMPT",@EVIDENCE])",
     R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","evidence":@EVIDENCE})"},
    {&read_back<WorkProviderSearchRecordV1>, R"(["$ARTIFACT","$NODE","$ATTEMPT",@EVIDENCE,null])",
     R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","evidence":@EVIDENCE})"},
    {&read_back<WorkProviderSearchCitation>, R"({"url":"u","title":"t","start_index":9,"end_index":1})",
     R"({"url":"u","title":"t","start_index":9,"end_index":1})"},
    {&read_back<WorkProviderSearchCitation>, R"({"url":"u","title":"t","start_index":0,"end_index":0,"snippet":null})",
     R"({"url":"u","title":"t","start_index":0,"end_index":0})"},
    {&read_back<WorkProviderSearchCitation>, R"(["u","t",0,4294967295])",
     R"({"url":"u","title":"t","start_index":0,"end_index":4294967295})"},
};

// Whole texts are compared, so key order, dropped nulls and spelling all count. The choose_folder
// row with an extra key is the one entry of this table that expects a refusal.
TEST(UsageReaders, StoredTextsRead) {
  // The expected text gets the same fill as the input, then expand for the ids. EXPECT_EQ does not
  // stop the loop, so one run reports every failing row with its input.
  for (const auto& c : kReads) EXPECT_EQ(c.read(c.in), expand(fill(c.out))) << c.in;
}

// The 23 artifact kinds in the order the message lists them. Messages are compared whole, so a
// kind added, renamed or moved in the reader must change here too. The list has reply, yet the row
// with Reply is refused, so kind names are matched by case.
constexpr const char* k23Kinds =
    "one of `document`, `table`, `comparison`, `chart`, `checklist`, `evidence_collection`, `comparison_matrix`, "
    "`findings`, `browser_resource_preview`, `diagram`, `code`, `answer`, `reply`, `picks`, `plan`, `list`, `sheet`, "
    "`plot`, `diff`, `draft`, `project`, `media`, `subject`";

// Several rows stand one step past a value that kReads accepts: 65536 after 65535, 256 after 255,
// 4294967296 after 4294967295. Where two fields are missing, the row pins which is named:
// measurements without wall_millis and model_tokens must name wall_millis, the earlier one. A part
// array of three elements reports length 4, because its fourth element may be absent and the fifth
// is the first one missed. The user state array has no such leave, and three elements report
// length 3.
const Case kRefusals[] = {
    // Usage.
    {&refused<WorkUsage>, R"({"model_tokens":1,"cost_micro_usd":2,"operations":3})", "missing field `accounting`"},
    {&refused<WorkUsage>, "[1,2,3]", "invalid length 3, expected struct WorkUsage with 4 elements"},
    {&refused<WorkUsage>, R"([4294967296,0,0,"exact"])", "invalid value: integer `4294967296`, expected u32"},
    {&refused<WorkUsage>, R"([1,2,3,"reserved"])",
     "unknown variant `reserved`, expected `exact` or `conservative_reservation`"},
    // Measurements.
    {&refused<WorkStepMeasurementsV1>, "[null,null,null,null,1,2,3,4,5,6]",
     "invalid length 10, expected struct Wire with 13 elements"},
    {&refused<WorkStepMeasurementsV1>, R"({"decision_calls":1,"emulation_calls":2,"planner_calls":3,)"
                                       R"("native_actions":4,"cost_micro_usd":6})",
     "missing field `wall_millis`"},
    {&refused<WorkStepMeasurementsV1>, R"({@COUNTS,"cost":1})",
     "unknown field `cost`, expected one of `settled_revision`, `outcome`, `resolved_handoff`, `image_disclosure`, "
     "`wall_millis`, `decision_calls`, `emulation_calls`, `planner_calls`, `native_actions`, `model_tokens`, "
     "`cost_micro_usd`, `cost_basis`, `cost_exact`"},
    {&refused<WorkStepMeasurementsV1>, "[null,null,null,null,1,65536,0,0,0,0,0]",
     "invalid value: integer `65536`, expected u16"},
    {&refused<WorkStepMeasurementsV1>, R"({@COUNTS,"settled_revision":"0"})", "invalid Work revision"},
    {&refused<WorkStepMeasurementsV1>, R"({@COUNTS,"cost_exact":1})", "invalid type: integer `1`, expected a boolean"},
    {&refused<WorkStepMeasurementsV1>, "7", "invalid type: integer `7`, expected struct Wire"},
    {&refused<WorkStepMeasurementsV1>, R"({@COUNTS,"resolved_handoff":"check_and_sign_in"})",
     "unknown variant `check_and_sign_in`, expected one of `sign_in`, `check`, `sign_in_and_check`"},
    // Outcomes and rankings.
    {&refused<WorkPageOutcomeV1>, R"({"kind":"refused"})", "missing field `stage`"},
    {&refused<WorkPageOutcomeV1>, R"({"stage":"action"})", "missing field `kind`"},
    {&refused<WorkPageOutcomeV1>, R"({"kind":"refused","stage":"page"})",
     "unknown variant `page`, expected one of `admission`, `observation`, `action`, `navigation`, `extraction`, "
     "`provider`, `storage`, `runtime`"},
    {&refused<WorkPublicSearchRanking>, R"({"preferred":null,"usage":[1,2,3,"exact"]})",
     "invalid type: null, expected a sequence"},
    {&refused<WorkPublicSearchRanking>, R"({"preferred":[],"usage":null})", "invalid type: null, expected struct WorkUsage"},
    {&refused<WorkPublicSearchRanking>, "[[]]", "invalid length 1, expected struct WorkPublicSearchRanking with 2 elements"},
    // Artifacts.
    {&refused<WorkArtifactV1>, R"([1,"$ARTIFACT","$EXEC","$NODE","$ATTEMPT","answer","T",@DATA,[],"mechanical"])",
     "invalid length 10, expected struct WorkArtifactV1 with 14 elements"},
    {&refused<WorkArtifactV1>, "[@ART11,null]", "invalid type: null, expected a boolean"},
    {&refused<WorkArtifactV1>, R"([@ART11,false,null,"bad"])", "invalid WorkPartId"},
    {&refused<WorkArtifactV1>,
     R"([1,"$ARTIFACT","$EXEC","$NODE","$ATTEMPT","answer","T",{"kind":"Reply"},[],"mechanical","automatic"])",
     "unknown variant `Reply`, expected @KINDS"},
    {&refused<WorkArtifactV1>,
     R"([1,"$ARTIFACT","$EXEC","$NODE","$ATTEMPT","answer","T",{"markdown":"m"},[],"mechanical","automatic"])",
     "missing field `kind`"},
    {&refused<WorkArtifactV1>,
     R"([1,"$ARTIFACT","$EXEC","$NODE","$ATTEMPT","answer","T",null,[],"mechanical","automatic"])",
     "invalid type: null, expected internally tagged enum WorkArtifactDataV1"},
    {&refused<WorkArtifactV1>,
     R"([1,"$ARTIFACT","$EXEC","$NODE","attempt","answer","T",@DATA,[],"mechanical","automatic"])",
     "invalid WorkAttemptId"},
    {&refused<WorkArtifactV1>,
     R"([1,"$ARTIFACT","$EXEC","$NODE","$ATTEMPT","answer","T",@DATA,null,"mechanical","automatic"])",
     "invalid type: null, expected a sequence"},
    {&refused<WorkArtifactV1>, R"([@ART11,false,null,null,1])", "trailing characters"},
    {&refused<WorkAuthoringReceipt>, R"({"command":"$COMMAND","work":"$WORK","applied_revision":"7"})",
     "missing field `deleted`"},
    {&refused<WorkAuthoringReceipt>, R"(["$COMMAND","$WORK","7",null])", "invalid type: null, expected a boolean"},
    {&refused<WorkAuthoringReceipt>, R"(["$COMMAND","01j9zq0000000000000000w0rk","7",true])", "invalid WorkId"},
    {&refused<WorkAuthoringReceipt>, R"(["cmd","$WORK","7",true])", "invalid WorkCommandId"},
    // User state and evidence links.
    {&refused<WorkArtifactUserState>, R"(["$ARTIFACT","0",null,null,[]])", "invalid Work revision"},
    {&refused<WorkArtifactUserState>, R"(["$ARTIFACT","+5",null,null,[]])", "invalid Work revision"},
    {&refused<WorkArtifactUserState>, R"(["$ARTIFACT","07",null,null,[]])", "invalid Work revision"},
    {&refused<WorkArtifactUserState>, R"(["$ARTIFACT",7,null,null,[]])", "invalid type: integer `7`, expected a string"},
    {&refused<WorkArtifactUserState>, R"(["$ARTIFACT","7",null,null])",
     "invalid length 4, expected struct WorkArtifactUserState with 5 elements"},
    {&refused<WorkArtifactUserState>, R"(["$ARTIFACT","7",null])",
     "invalid length 3, expected struct WorkArtifactUserState with 5 elements"},
    {&refused<WorkArtifactUserState>, R"(["$ARTIFACT","7","kept",null,[]])",
     "unknown variant `kept`, expected `accepted` or `rejected`"},
    {&refused<WorkEvidenceLink>, R"(["$ARTIFACT",65536])", "invalid value: integer `65536`, expected u16"},
    {&refused<WorkEvidenceLink>, R"(["$ARTIFACT",-1])", "invalid value: integer `-1`, expected u16"},
    {&refused<WorkEvidenceLink>, R"(["$ARTIFACT",1.0])", "invalid type: floating point `1.0`, expected u16"},
    {&refused<WorkEvidenceLink>, R"(["$ARTIFACT"])", "invalid length 1, expected struct WorkEvidenceLink with 2 elements"},
    // Parts.
    {&refused<WorkPartFactV1>, R"(["$STEP","Stay","research",null,""])",
     "invalid length 5, expected struct WorkPartFactV1 with 10 elements"},
    {&refused<WorkPartFactV1>, R"(["$STEP","Stay","research"])",
     "invalid length 4, expected struct WorkPartFactV1 with 10 elements"},
    {&refused<WorkPartFactV1>, R"(["$STEP","Stay","research",null,"","Waiting"])",
     "unknown variant `Waiting`, expected one of `planned`, `running`, `waiting`, `done`, `failed`, `stopped`"},
    {&refused<WorkPartFactV1>, R"(["$STEP","Stay","robot",null,"","waiting"])",
     "unknown variant `robot`, expected one of `browser`, `computer`, `connection`, `research`"},
    {&refused<WorkPartFactV1>, R"(["$STEP","Stay","research",null,"","waiting",1712345678901])",
     "invalid type: integer `1712345678901`, expected a string"},
    {&refused<WorkPartFactV1>, R"(["step","Stay","research",null,"","waiting"])", "invalid WorkPartId"},
    // Needs.
    {&refused<WorkPartNeedV1>, R"(["choose_folder",1])", "invalid length 1, expected 0 elements in sequence"},
    {&refused<WorkPartNeedV1>, R"({"kind":"sign_in"})", "missing field `host`"},
    {&refused<WorkPartNeedV1>, R"({"kind":"allow_folder","path":"/p","host":"h"})",
     "unknown field `host`, expected `path`"},
    {&refused<WorkPartNeedV1>, R"(["sign_in"])", "invalid length 0, expected struct variant WorkPartNeedV1::SignIn with 1 element"},
    {&refused<WorkPartNeedV1>, R"(["use_connection"])",
     "invalid length 0, expected struct variant WorkPartNeedV1::UseConnection with 2 elements"},
    {&refused<WorkPartNeedV1>, R"({"kind":"retry","reason":"offline"})",
     "unknown variant `offline`, expected one of `couldnt_read`, `signed_out`, `blocked_by_check`, `not_found`, "
     "`site_error`, `no_answer`"},
    // Accounts.
    {&refused<WorkAccountUseV1>, R"(["h",256,0])", "invalid value: integer `256`, expected u8"},
    {&refused<WorkAccountUseV1>, R"(["h",-1,0])", "invalid value: integer `-1`, expected u8"},
    {&refused<WorkAccountUseV1>, R"(["h",1])", "invalid length 2, expected struct WorkAccountUseV1 with 3 elements"},
    {&refused<WorkPageAccountV1>, R"({"host":"h"})", "missing field `badge`"},
    {&refused<WorkPageAccountV1>, R"({"host":"h","badge":null})", "invalid type: null, expected a boolean"},
    // Provider search records.
    {&refused<WorkProviderSearchRecordV1>, R"(["$ARTIFACT","$NODE","$ATTEMPT"])",
     "invalid length 3, expected struct WorkProviderSearchRecordV1 with 5 elements"},
    {&refused<WorkProviderSearchRecordV1>, R"(["$ARTIFACT","node","$ATTEMPT",@EVIDENCE])", "invalid WorkPlanNodeId"},
    {&refused<WorkProviderSearchEvidenceV1>, R"([1,"openai","","","","","",[],0,0])",
     "unknown variant `openai`, expected one of `open_ai`, `native`, `browser`"},
    {&refused<WorkProviderSearchEvidenceV1>, R"([1,"Browser","","","","","",[],0,0])",
     "unknown variant `Browser`, expected one of `open_ai`, `native`, `browser`"},
    {&refused<WorkProviderSearchEvidenceV1>, R"([1,"browser","","","","","",[],4294967296,0])",
     "invalid value: integer `4294967296`, expected u32"},
    {&refused<WorkProviderSearchEvidenceV1>, R"([1,"browser","","","","","",[],-1,0])",
     "invalid value: integer `-1`, expected u32"},
    {&refused<WorkProviderSearchEvidenceV1>, R"([1,"browser","","","","","",[],12.0,0])",
     "invalid type: floating point `12.0`, expected u32"},
    {&refused<WorkProviderSearchEvidenceV1>, R"({"version":1,"provider":"browser","response_model":"",)"
                                             R"("response_id":"","search_call_id":"","answer":"",)"
                                             R"("actual_input_tokens":0,"actual_output_tokens":0})",
     "missing field `model`"},
    {&refused<WorkProviderSearchEvidenceV1>, R"([1,"browser","","","","","",[]])",
     "invalid length 8, expected struct WorkProviderSearchEvidenceV1 with 10 elements"},
    {&refused<WorkProviderSearchCitation>, R"(["u","t",0])",
     "invalid length 3, expected struct WorkProviderSearchCitation with 5 elements"},
    {&refused<WorkProviderSearchCitation>, R"({"url":"u","title":"t","start_index":0,"end_index":0,"text":""})",
     "unknown field `text`, expected one of `url`, `title`, `start_index`, `end_index`, `snippet`"},
};

// The message is compared in full, so a row refused for a reason other than the intended one
// fails. If the test only checked that reading failed, a slip in a row's JSON would pass
// unnoticed.
TEST(UsageReaders, RefusalsNameWhatFailed) {
  for (const auto& c : kRefusals) {
    // A copy is needed because c.out points at a literal, while replace_all edits the string it is
    // given.
    std::string message = c.out;
    // @KINDS is replaced here because fill does not know it. fill is not run over the messages, so
    // any other @ marker in an expected refusal would stay in the text as it is.
    replace_all(message, "@KINDS", k23Kinds);
    // The row is passed raw because refused fills it itself.
    EXPECT_EQ(c.read(c.in), expand(message)) << c.in;
  }
}

}  // namespace usage_readers_test
}  // namespace nomvel::core::work
