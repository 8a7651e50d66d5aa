// The stored forms of context disclosures, artifacts and kept objects, the parts of a lead run, and capabilities
// with their scopes and grants: pinned bytes of a full and a minimal value of each record, the forms the stored
// reading rules also accept, and their refusals with the names they give.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/parts.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/steps_json.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work {
namespace artifact_records_test {

using namespace test_ids;
using context::WorkContextDisclosureV1;
using resources::WorkObjectBasis;
using resources::WorkObjectProvenance;
using resources::WorkObjectV1;

// Every text is the writer's own output for the value it holds, so each must come back byte for byte.
const GoldenRow kGolden[] = {
    {"WorkContextItemV1", &stored_rewrite<context::WorkContextItemV1>,
     R"({"element":"$ELEMENT","kind":"decision","title":"Hotel","revision":"7","digest":"ab","bytes":4294967295,)"
     R"("truncated":true,"visibility":"public","implicit":true})",
     R"({"element":"$ELEMENT","kind":"note","title":"","revision":"","digest":"","bytes":0,"truncated":false,)"
     R"("visibility":"private"})"},
    {"WorkContextTabV1", &stored_rewrite<context::WorkContextTabV1>,
     R"({"title":"Inbox","host":"mail.example.com","path":"/inbox","signed_in":true})",
     R"({"title":"","host":"","path":""})"},
    {"WorkContextDisclosureV1", &stored_rewrite<WorkContextDisclosureV1>,
     R"({"version":65535,"environment":"$ENV","environment_revision":"9223372036854775807","purpose":"agent",)"
     R"("items":[{"element":"$ELEMENT","kind":"tab","title":"T","revision":"1","digest":"d","bytes":1,)"
     R"("truncated":false,"visibility":"private"}],"total_bytes":1,"tabs":[{"title":"T","host":"h","path":"/"}],)"
     R"("blocks":true})",
     R"({"version":1,"environment":"$ENV","environment_revision":"42","purpose":"planning","items":[],)"
     R"("total_bytes":0})"},
    {"WorkArtifactV1", &stored_rewrite<artifact::WorkArtifactV1>,
     R"({"version":1,"id":"$ARTIFACT","execution":"$EXEC","node":"$NODE","attempt":"$ATTEMPT","output":"answer",)"
     R"("title":"Flights","data":{"kind":"reply","headline":"Two options","text":"**Cheapest** first",)"
     R"("points":["a"]},"evidence":[{"extraction_id":"$EXTRACTION","source_id":1}],)"
     R"("review":"source_mapped_needs_review","presentation":"expanded","general_knowledge":true,)"
     R"("revises":"$EXTRACTION","part":"$STEP"})",
     R"({"version":0,"id":"$ARTIFACT","execution":"$EXEC","node":"$NODE","attempt":"$ATTEMPT","output":"",)"
     R"("title":"","data":{"kind":"answer","markdown":""},"evidence":[],"review":"mechanical",)"
     R"("presentation":"automatic"})"},
    {"WorkArtifactUserState", &stored_rewrite<runtime::WorkArtifactUserState>,
     R"({"artifact":"$ARTIFACT","revision":"12","decision":"rejected","edited_data":{"kind":"answer",)"
     R"("markdown":"Edited"},"evidence":[{"extraction_id":"$EXTRACTION","source_id":0}]})",
     R"({"artifact":"$ARTIFACT","revision":"1","decision":null,"edited_data":null,"evidence":[]})"},
    {"WorkObjectBasis", &stored_rewrite<WorkObjectBasis>, R"({"kind":"user_revision","revision":"3"})",
     R"({"kind":"original"})"},
    {"WorkObjectProvenance", &stored_rewrite<WorkObjectProvenance>,
     R"({"objective":"$WORK","execution":"$EXEC","artifact":"$ARTIFACT","basis":{"kind":"user_revision",)"
     R"("revision":"4"},"review":"user_acceptance"})",
     R"({"objective":"$WORK","execution":"$EXEC","artifact":"$ARTIFACT","basis":{"kind":"original"},)"
     R"("review":"mechanical"})"},
    {"WorkObjectV1", &stored_rewrite<WorkObjectV1>,
     R"({"version":1,"data":{"kind":"checklist","items":[{"text":"Pack","completed":true}]},)"
     R"("evidence":[{"extraction_id":"$EXTRACTION","source_id":2}],"provenance":{"objective":"$WORK",)"
     R"("execution":"$EXEC","artifact":"$ARTIFACT","basis":{"kind":"original"},"review":"mechanical"}})",
     R"({"version":1,"data":{"kind":"answer","markdown":"x"}})"},
    {"WorkPartFactV1", &stored_rewrite<parts::WorkPartFactV1>,
     R"({"id":"$STEP","title":"Stay","helper":"browser","service":{"host":"homes.example"},"goal":"Find a flat",)"
     R"("state":"failed","started_ms":"1712345678901","ended_ms":"1712345679901","summary":"3 homes",)"
     R"("need":{"kind":"retry","host":"homes.example","reason":"site_error"}})",
     R"({"id":"$STEP","title":"","helper":"research","goal":"","state":"planned"})"},
    {"WorkPartServiceV1", &stored_rewrite<parts::WorkPartServiceV1>, R"({"host":"a.example","connection":"gh"})",
     "{}"},
    {"WorkPartNeedV1", &stored_rewrite<parts::WorkPartNeedV1>,
     R"({"kind":"use_connection","connection":"Linear","reason":"couldnt_read"})", R"({"kind":"choose_folder"})"},
    {"WorkPageOutcomeV1", &stored_rewrite<runtime::WorkPageOutcomeV1>, R"({"kind":"refused","stage":"provider"})",
     R"({"kind":"outcome_unknown"})"},
    {"WorkCapability", &stored_rewrite<runtime::WorkCapability>,
     R"({"kind":"account_update","scope":@ACCOUNT,"update":{"field":"Name","from":"a","to":"b"}})",
     R"({"kind":"synthesize"})"},
    {"WorkPublicDiscoveryScope", &stored_rewrite<WorkPublicDiscoveryScope>,
     R"({"search_query":"best trains","max_hops":255})", R"({"search_query":"","max_hops":0})"},
    {"WorkBrowseScope", &stored_rewrite<runtime::WorkBrowseScope>, "@BROWSE",
     R"({"start_url":"","routes":[],"max_hops":0})"},
    {"WorkAccountScope", &stored_rewrite<runtime::WorkAccountScope>, "@ACCOUNT",
     R"({"tab":"00000000000000000000000000","url":"","origin":"","account":""})"},
    {"WorkAgentGrantV1", &stored_rewrite<runtime::WorkAgentGrantV1>,
     R"({"no_usage_charge":true,"provider":"browser","model":"m","max_turns":255,"max_steps":24,"browse_hops":2,)"
     R"("folders":["/home/p"],"accounts":[{"origin":"https://mail.example.com","account":"a","tab":"$TAB",)"
     R"("pages":3}],"private":true,"lead":{"provider":"anthropic","wire":"anthropic_messages","model":"c"},)"
     R"("skill":"travel","draft":"$ARTIFACT","search_fallback":{"provider":"native","model":"n"}})",
     R"({"provider":"open_ai","model":"m","max_turns":8,"max_steps":24,"browse_hops":2})"},
    {"WorkAccountGrantV1", &stored_rewrite<runtime::WorkAccountGrantV1>,
     R"({"origin":"https://mail.example.com","account":"a","tab":"$TAB","pages":255})",
     R"({"origin":"","account":"","pages":0})"},
    {"WorkAccountUseV1", &stored_rewrite<runtime::WorkAccountUseV1>,
     R"({"host":"mail.example.com","pages_used":1,"pages":255})", R"({"host":"","pages_used":0,"pages":0})"},
};

// Each row holds a full text and a minimal one, and both are input and expected output at once.
// The minimal texts show which keys a record may drop. An artifact without `revises` or `part`
// omits them, but a user state writes "decision":null and "edited_data":null and keeps its empty
// evidence list. Several full texts use the top of a number's range, such as 65535 for a version,
// 4294967295 for a byte count and 255 for turns or hops. Changing any of these bytes changes what
// is already kept in a store.
TEST(ArtifactRecords, FullAndMinimalValuesKeepTheirBytes) {
  expect_golden(kGolden);
}

// Other forms the stored rules accept, and the one form each is written in.
const ReadRow kOtherForms[] = {
    {&stored_rewrite<WorkContextDisclosureV1>,
     R"({"version":1,"environment":"$ENV","environment_revision":"42","purpose":"planning","items":[],)"
     R"("total_bytes":0,"tabs":[],"blocks":false})",
     R"({"version":1,"environment":"$ENV","environment_revision":"42","purpose":"planning","items":[],)"
     R"("total_bytes":0})"},
    {&stored_rewrite<context::WorkContextItemV1>,
     R"({"element":"$ELEMENT","kind":"note","title":"","revision":"","digest":"","bytes":0,"truncated":false,)"
     R"("visibility":"private","implicit":false})",
     R"({"element":"$ELEMENT","kind":"note","title":"","revision":"","digest":"","bytes":0,"truncated":false,)"
     R"("visibility":"private"})"},
    {&stored_rewrite<runtime::WorkArtifactUserState>, R"({"evidence":[],"revision":"1","artifact":"$ARTIFACT"})",
     R"({"artifact":"$ARTIFACT","revision":"1","decision":null,"edited_data":null,"evidence":[]})"},
    {&stored_rewrite<artifact::WorkArtifactV1>,
     R"({"version":1,"id":"$ARTIFACT","execution":"$EXEC","node":"$NODE","attempt":"$ATTEMPT","output":"o",)"
     R"("title":"t","data":{"markdown":"m","kind":"answer"},"evidence":[],"review":"mechanical",)"
     R"("presentation":"compact","general_knowledge":false,"revises":null,"part":null})",
     R"({"version":1,"id":"$ARTIFACT","execution":"$EXEC","node":"$NODE","attempt":"$ATTEMPT","output":"o",)"
     R"("title":"t","data":{"kind":"answer","markdown":"m"},"evidence":[],"review":"mechanical",)"
     R"("presentation":"compact"})"},
    {&stored_rewrite<WorkObjectV1>, R"({"version":1,"data":{"kind":"answer","markdown":"x"},"evidence":[],)"
                                    R"("provenance":null})",
     R"({"version":1,"data":{"kind":"answer","markdown":"x"}})"},
    {&stored_rewrite<WorkObjectBasis>, R"(["user_revision","8"])", R"({"kind":"user_revision","revision":"8"})"},
    {&stored_rewrite<parts::WorkPartServiceV1>, R"({"host":null,"connection":null})", "{}"},
    {&stored_rewrite<parts::WorkPartNeedV1>, R"({"kind":"retry","host":null,"reason":null})", R"({"kind":"retry"})"},
    {&stored_rewrite<parts::WorkPartNeedV1>, R"(["use_connection","gh","no_answer"])",
     R"({"kind":"use_connection","connection":"gh","reason":"no_answer"})"},
    // A variant without further keys holds its tag alone when stored.
    {&stored_rewrite<parts::WorkPartNeedV1>, R"({"path":"/p","kind":"choose_folder"})",
     "refused: unknown field `path`, there are no fields"},
    {&stored_rewrite<runtime::WorkPageOutcomeV1>, R"({"stage":"storage","kind":"refused"})",
     R"({"kind":"refused","stage":"storage"})"},
    {&stored_rewrite<runtime::WorkPageOutcomeV1>, R"({"kind":"completed","stage":"storage"})",
     "refused: unknown field `stage`, there are no fields"},
    {&stored_rewrite<runtime::WorkCapability>, R"({"kind":"synthesize","scope":{"x":1}})",
     "refused: unknown field `scope`, there are no fields"},
    {&stored_rewrite<runtime::WorkCapability>, R"({"scope":@BROWSE,"kind":"coordinate"})",
     R"({"kind":"coordinate","scope":@BROWSE})"},
    {&stored_rewrite<runtime::WorkCapability>, R"(["coordinate_public_research","native","m",3])",
     R"({"kind":"coordinate_public_research","provider":"native","model":"m","max_hops":3})"},
    {&stored_rewrite<runtime::WorkAgentGrantV1>,
     R"({"provider":"open_ai","model":"m","max_turns":8,"max_steps":24,"browse_hops":2,"private":false,)"
     R"("folders":[],"no_usage_charge":false,"accounts":[]})",
     R"({"provider":"open_ai","model":"m","max_turns":8,"max_steps":24,"browse_hops":2})"},
    {&stored_rewrite<runtime::WorkAccountScope>,
     R"({"tab":"01j9zq0000000000000000tab1","url":"u","origin":"o","account":"a"})",
     R"({"tab":"$TAB","url":"u","origin":"o","account":"a"})"},
};

// The first text of a row is read and the second is what must be written back. Keys may come in
// any order, and absent, null, false or empty values may stand for the default, but the output has
// one fixed form: a user state given as evidence, revision, artifact comes back artifact first,
// with its two nulls filled in. Three rows expect a text beginning with "refused:", because a
// variant that has only a tag accepts no other key.
TEST(ArtifactRecords, OtherStoredFormsReadAsTheirOneWrittenForm) {
  // Array texts go through the same rows. ["coordinate_public_research","native","m",3] names its
  // variant first and then gives provider, model and max_hops by position, and it is written back
  // as an object. The tab id in lowercase letters is also read, and comes back in the one form
  // that $TAB stands for.
  expect_rows(kOtherForms);
}

// Revisions are strings with a strict form: the bare number 42 has the wrong type, while "042" and
// "0" are refused as invalid revisions. In arrays the tag is not counted, so
// ["account_update",@ACCOUNT] has length 1 of 2. The wording after "expected" follows the number
// of choices: one name stands alone, two are joined by "or", and more become "one of". The row
// with "(read)" is an accepted text: ["use_connection","gh"] may stop before its optional reason,
// whereas ["use_connection"] may not.
const RefusalRow kRefusals[] = {
    {&stored_refusal<WorkContextDisclosureV1>,
     R"({"version":1,"environment":"$ENV","environment_revision":42,"purpose":"planning","items":[],)"
     R"("total_bytes":0})",
     "invalid type: integer `42`, expected a string"},
    {&stored_refusal<WorkContextDisclosureV1>,
     R"({"version":1,"environment":"$ENV","environment_revision":"042","purpose":"planning","items":[],)"
     R"("total_bytes":0})",
     "invalid Work revision"},
    {&stored_refusal<artifact::WorkArtifactV1>,
     R"({"version":1,"id":"$ARTIFACT","execution":"$EXEC","node":"$NODE","attempt":"$ATTEMPT","output":"o",)"
     R"("title":"t","data":{"kind":"answer","markdown":"m"},"evidence":[],"review":"mechanical"})",
     "missing field `presentation`"},
    {&stored_refusal<artifact::WorkArtifactV1>,
     R"({"version":1,"id":"$ARTIFACT","execution":"01j9zq0000000000000000exec","node":"$NODE","attempt":"$ATTEMPT",)"
     R"("output":"o","title":"t","data":{"kind":"answer","markdown":"m"},"evidence":[],"review":"mechanical",)"
     R"("presentation":"compact"})",
     "invalid WorkExecutionId"},
    // Each kind's reader refuses the members of another kind.
    {&stored_refusal<WorkArtifactDataV1>, R"({"kind":"reply","paragraphs":["x"]})",
     "unknown field `paragraphs`, expected one of `headline`, `text`, `figures`, `points`"},
    {&stored_refusal<WorkArtifactDataV1>, R"({"markdown":"x"})", "missing field `kind`"},
    {&stored_refusal<WorkArtifactDataV1>, R"("answer")",
     R"(invalid type: string "answer", expected internally tagged enum WorkArtifactDataV1)"},
    {&stored_refusal<WorkObjectBasis>, R"({"kind":"user_revision"})", "missing field `revision`"},
    {&stored_refusal<WorkObjectBasis>, R"({"kind":"copy"})",
     "unknown variant `copy`, expected `original` or `user_revision`"},
    {&stored_refusal<WorkObjectBasis>, R"({"kind":"user_revision","revision":"3","by":"p"})",
     "unknown field `by`, expected `revision`"},
    {&stored_refusal<WorkObjectBasis>, "null", "invalid type: null, expected internally tagged enum WorkObjectBasis"},
    {&stored_refusal<WorkObjectV1>, R"({"version":1,"data":{"kind":"answer","markdown":"x"},"title":"t"})",
     "unknown field `title`, expected one of `version`, `data`, `evidence`, `provenance`"},
    {&stored_refusal<runtime::WorkArtifactUserState>, R"({"artifact":"$ARTIFACT","revision":"0","evidence":[]})",
     "invalid Work revision"},
    {&stored_refusal<parts::WorkPartFactV1>,
     R"({"id":"$STEP","title":"T","helper":"browser","goal":"g","state":"Waiting"})",
     "unknown variant `Waiting`, expected one of `planned`, `running`, `waiting`, `done`, `failed`, `stopped`"},
    {&stored_refusal<parts::WorkPartFactV1>,
     R"({"id":"$STEP","title":"T","helper":"browser","goal":"g","state":"done","extra":1})",
     "unknown field `extra`, expected one of `id`, `title`, `helper`, `service`, `goal`, `state`, `started_ms`, "
     "`ended_ms`, `summary`, `need`"},
    {&stored_refusal<parts::WorkPartNeedV1>, R"({"kind":"sign_in"})", "missing field `host`"},
    {&stored_refusal<parts::WorkPartNeedV1>, R"(["use_connection"])",
     "invalid length 0, expected struct variant WorkPartNeedV1::UseConnection with 2 elements"},
    {&stored_refusal<parts::WorkPartNeedV1>, R"(["use_connection","gh"])", "(read)"},
    {&stored_refusal<parts::WorkPartNeedV1>, R"(["sign_in"])",
     "invalid length 0, expected struct variant WorkPartNeedV1::SignIn with 1 element"},
    {&stored_refusal<parts::WorkPartNeedV1>, R"({"kind":"allow_folder","path":"/p","host":"h"})",
     "unknown field `host`, expected `path`"},
    {&stored_refusal<parts::WorkPartNeedV1>, "7", "invalid type: integer `7`, expected internally tagged enum WorkPartNeedV1"},
    {&stored_refusal<runtime::WorkPageOutcomeV1>, R"({"kind":"refused"})", "missing field `stage`"},
    {&stored_refusal<runtime::WorkPageOutcomeV1>, R"(["refused"])",
     "invalid length 0, expected struct variant WorkPageOutcomeV1::Refused with 1 element"},
    {&stored_refusal<runtime::WorkPageOutcomeV1>, "true",
     "invalid type: boolean `true`, expected internally tagged enum WorkPageOutcomeV1"},
    {&stored_refusal<runtime::WorkCapability>, R"({"kind":"coordinate","scope":@BROWSE,"extra":1})",
     "unknown field `extra`, expected `scope`"},
    {&stored_refusal<runtime::WorkCapability>, R"({"kind":"synthesize","kind":"synthesize"})",
     "duplicate field `kind`"},
    {&stored_refusal<runtime::WorkCapability>, R"({"scope":@BROWSE})", "missing field `kind`"},
    {&stored_refusal<runtime::WorkCapability>, R"({"kind":"browse"})",
     "unknown variant `browse`, expected one of `public_search`, `coordinate_public_research`, `public_discovery`, "
     "`coordinate_public_discovery`, `public_browse`, `coordinate`, `synthesize`, `account_read`, `account_update`, "
     "`agent`"},
    {&stored_refusal<runtime::WorkCapability>, R"("synthesize")",
     R"(invalid type: string "synthesize", expected internally tagged enum WorkCapability)"},
    {&stored_refusal<runtime::WorkCapability>, R"(["account_update",@ACCOUNT])",
     "invalid length 1, expected struct variant WorkCapability::AccountUpdate with 2 elements"},
    {&stored_refusal<runtime::WorkCapability>, R"({"kind":"coordinate_public_discovery","max_hops":256})",
     "invalid value: integer `256`, expected u8"},
    {&stored_refusal<runtime::WorkCapability>, R"({"kind":"coordinate_public_discovery","max_hops":true})",
     "invalid type: boolean `true`, expected u8"},
    {&stored_refusal<runtime::WorkBrowseScope>, R"({"start_url":"u","max_hops":1})", "missing field `routes`"},
    {&stored_refusal<runtime::WorkAgentGrantV1>,
     R"({"provider":"open_ai","model":"m","max_turns":8,"max_steps":24,"browse_hops":2,"draft":"$STEP0"})",
     "invalid WorkArtifactId"},
    {&stored_refusal<runtime::WorkAccountScope>, R"({"tab":"01J9ZQ0000000000000000TABI","url":"u","origin":"o",)"
                                                 R"("account":"a"})",
     "invalid ItemId"},
};

// One bad member refuses the whole record, even when it sits deep inside or is only an extra key.
// No row expects a partly filled value. The messages are compared as text, so renaming a record or
// a field, or changing the order of its members, also changes what is expected here.
TEST(ArtifactRecords, StoredTextsThatDoNotMatchAreRefusedWhole) {
  expect_refused(kRefusals);
}

// A kept object sent in a resource call passes over keys a newer front-end adds; read back from the store it does
// not.
TEST(ArtifactRecords, KeptObjectsPassOverUnknownKeysOnlyInCalls) {
  // The same text stands in the refusal table above, where the stored rules answer with "unknown
  // field `title`". Only the reading rules differ between the two cases.
  const char* text = R"({"version":1,"data":{"kind":"answer","markdown":"x"},"title":"t"})";
  // The extra key is passed over and is not carried along, so writing the object back loses
  // `title`.
  EXPECT_EQ(rewrite<WorkObjectV1>(text), R"({"version":1,"data":{"kind":"answer","markdown":"x"}})");
  // `revision` is a real key of the other variant, but the tag alone decides which members count.
  // The basis stays original and the number is dropped.
  EXPECT_EQ(rewrite<WorkObjectBasis>(R"({"kind":"original","revision":"2"})"), R"({"kind":"original"})");
  // Here the tag asks for a revision, so that key is kept and only `by` is dropped. The stored
  // rules refuse a text of this shape for its `by`.
  EXPECT_EQ(rewrite<WorkObjectBasis>(R"({"kind":"user_revision","revision":"2","by":"p"})"),
            R"({"kind":"user_revision","revision":"2"})");
}

// The element records inside artifact data, read as the store reads them back and as the Work conventions read
// them: what a missing or null key reads as, which keys are written back, and which missing keys refuse the element.
struct ElementRow {
  // Takes the reading options as an argument, where the stored_rewrite rows above are called with
  // a text alone. This is what lets one row run under two sets of rules.
  std::string (*rewrite)(std::string_view, json::ReadOptions);
  // May hold @MEDIA and names that start with $, so it is not yet the text that gets parsed.
  const char* in;
  const char* out;  // what is written back, or "refused: <message>"
};

// A media record with its ids left as $ names. It stands in both the input and the expected output
// of a subject row, so its keys must be in the writer's order and form; a reordered key would read
// well and still fail the comparison.
constexpr const char* kMedia =
    R"({"profile":"$PROFILE","work":"$WORK","execution":"$EXEC","attempt":"$ATTEMPT","step":"$STEP",)"
    R"("extraction":"$EXTRACTION","record":0,"source":"s","digest":"d","width":1,"height":1,"origin":"public_fetch"})";

// Values equal to the default are dropped and others are kept as they are: "media_attempted":false
// disappears and true stays, and the repeated evidence list [0,0] keeps both entries. Limits are
// tried on both sides. A subject index of 65536 is one past u16 and is refused, while 4294967295
// still fits a code note's range. That last row also gives its keys as text, to, from and gets
// them back as from, to, text.
const ElementRow kElements[] = {
    // A cell with nothing besides its value is written as that value alone.
    {&rewrite<WorkCell>, R"({"value":{"kind":"unknown"}})", R"({"value":{"kind":"unknown"}})"},
    {&rewrite<WorkCell>, R"({"value":{"kind":"text","text":"x"},"evidence":[],"note":null,"general_knowledge":false})",
     R"({"value":{"kind":"text","text":"x"}})"},
    {&rewrite<WorkCell>,
     R"({"value":{"kind":"presence","present":true},"evidence":[0],"note":"n","general_knowledge":true})",
     R"({"value":{"kind":"presence","present":true},"evidence":[0],"note":"n","general_knowledge":true})"},
    {&rewrite<WorkCell>, R"({"evidence":[0]})", "refused: missing field `value`"},
    // A finding needs its claim and its confidence; the rest may be missing or null.
    {&rewrite<WorkFinding>, R"({"confidence":"supported"})", "refused: missing field `claim`"},
    {&rewrite<WorkFinding>, R"({"claim":"C","subject":0,"evidence":[0]})", "refused: missing field `confidence`"},
    {&rewrite<WorkFinding>, R"({"claim":"C","confidence":"unverified"})", R"({"claim":"C","confidence":"unverified"})"},
    {&rewrite<WorkFinding>,
     R"({"claim":"C","subject":null,"evidence":[],"confidence":"inferred","detail":null,"general_knowledge":false})",
     R"({"claim":"C","confidence":"inferred"})"},
    // Index 0 names the first subject and the first evidence entry, so it is written like any other.
    {&rewrite<WorkFinding>,
     R"({"claim":"C","subject":0,"evidence":[0,0],"confidence":"supported","general_knowledge":true})",
     R"({"claim":"C","subject":0,"evidence":[0,0],"confidence":"supported","general_knowledge":true})"},
    {&rewrite<WorkFinding>, R"({"claim":"C","subject":65536,"confidence":"supported"})",
     "refused: invalid value: integer `65536`, expected u16"},
    {&rewrite<WorkSubject>,
     R"({"name":"A","descriptor":null,"homepage":null,"image_candidates":[],"record_media":null,"media_attempted":false})",
     R"({"name":"A"})"},
    {&rewrite<WorkSubject>,
     R"({"name":"A","descriptor":"d","homepage":"https://a.example/","record_media":@MEDIA,"media_attempted":true})",
     R"({"name":"A","descriptor":"d","homepage":"https://a.example/","record_media":@MEDIA,"media_attempted":true})"},
    {&rewrite<WorkSubject>, R"({"descriptor":"d"})", "refused: missing field `name`"},
    // A code note needs all three keys; a range of one line reads.
    {&rewrite<WorkCodeNote>, R"({"to":1,"text":"t"})", "refused: missing field `from`"},
    {&rewrite<WorkCodeNote>, R"({"from":1,"text":"t"})", "refused: missing field `to`"},
    {&rewrite<WorkCodeNote>, R"({"from":1,"to":1})", "refused: missing field `text`"},
    {&rewrite<WorkCodeNote>, R"({"from":1,"to":1,"text":"t"})", R"({"from":1,"to":1,"text":"t"})"},
    {&rewrite<WorkCodeNote>, R"({"text":"t","to":4294967295,"from":4294967295})",
     R"({"from":4294967295,"to":4294967295,"text":"t"})"},
};

// All 18 rows run under each set of rules, which makes 36 comparisons, and the expected text is
// the same both times. An element whose result depends on the rules does not belong in this table.
// None of the rows has an unknown key, which is where the two ways of reading a kept object part
// in the test before this one.
TEST(ArtifactRecords, ElementsReadTheSameByBothConventions) {
  // The braces form an initializer list, so both options must have the same type for the loop to
  // compile.
  for (const auto options : {json::persisted, json::work_conventions}) {
    for (const auto& row : kElements) {
      // Fresh copies for each pass, because replace_all changes its string in place and the table
      // is used again for the second set of rules.
      std::string in = row.in, out = row.out;
      // This must come before the $ names are expanded, since the text put in brings $ names of
      // its own. If the order were turned round, $PROFILE and the others would stay in the
      // expected text.
      replace_all(in, "@MEDIA", kMedia);
      replace_all(out, "@MEDIA", kMedia);
      // Only the expected text is expanded here; the input is handed to the row's function with
      // its $ names still in it. On a failure the row's own short text is shown, with @MEDIA in
      // place of the long record.
      EXPECT_EQ(row.rewrite(in, options), expand(out)) << row.in;
    }
  }
}

// Three things have to agree for each kind: its place in the variant, its number in the enum and
// the name it is stored under. Moving a kind in only one of them would give values the wrong name.
TEST(ArtifactRecords, KindNamesInVariantOrder) {
  // The position in this list is the kind's number, so the order matters as much as the spelling:
  // "document" is 0, "reply" is 12 and "subject" is 22.
  static constexpr std::string_view kNames[] = {
      "document", "table",   "comparison", "chart", "checklist", "evidence_collection", "comparison_matrix",
      "findings", "browser_resource_preview", "diagram", "code", "answer", "reply", "picks", "plan", "list",
      "sheet",    "plot",    "diff",       "draft", "project",   "media",               "subject"};
  // A new alternative in the variant stops the build until its name is added here. This checks the
  // count alone; the order is left to the loop below.
  static_assert(std::size(kNames) == std::variant_size_v<WorkArtifactDataV1>);
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    // The index is cast straight to the enum, which works only while its values run from 0 without
    // gaps.
    EXPECT_EQ(to_string(static_cast<WorkArtifactKind>(i)), kNames[i]);
  }
  // The name of a value's kind is the "kind" its writer gives it.
  const auto reply = json::read<WorkArtifactDataV1>(R"({"kind":"reply","headline":"h","text":"t"})", json::persisted);
  // The result is dereferenced below, so a failed read has to end the test here.
  ASSERT_TRUE(reply);
  // Here the name comes from a value and not from a number, which ties the variant's active
  // alternative to the same list of names.
  EXPECT_EQ(artifact_kind_name(*reply), "reply");
  // The prefix runs through the comma after the kind, so the check covers the whole name and also
  // that the tag is written first. What follows is left open, as the golden rows already pin a
  // full reply.
  EXPECT_TRUE(json::write(*reply).starts_with(R"({"kind":"reply",)"));
}

}  // namespace artifact_records_test
}  // namespace nomvel::core::work
