// The stored forms of budgets, usage, model routes and the evidence records of a run: pinned bytes of a full and a
// minimal value of each record, the refusals of the stored reading rules, and the two per-site settings lists.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/core/work/evidence_link.hpp"
#include "nomvel/core/work/execution_evidence.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/model.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/runtime_records.hpp"
#include "nomvel/core/work/search_records.hpp"
#include "nomvel/core/work/sites.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work {
namespace evidence_records_test {

using namespace test_ids;

// Every text is the writer's own output for the value it holds, so each must come back byte for byte.
const GoldenRow kGolden[] = {
    {"WorkExecutionLimits", &stored_rewrite<runtime::WorkExecutionLimits>,
     R"({"model_tokens":4294967295,"cost_micro_usd":10000000,"operations":1024,"timeout_seconds":3600,)"
     R"("max_workers":255})",
     R"({"model_tokens":0,"cost_micro_usd":0,"operations":0,"timeout_seconds":0,"max_workers":0})"},
    {"WorkUsage", &stored_rewrite<runtime::WorkUsage>,
     R"({"model_tokens":4294967295,"cost_micro_usd":12,"operations":3,"accounting":"conservative_reservation"})",
     R"({"model_tokens":0,"cost_micro_usd":0,"operations":0,"accounting":"exact"})"},
    {"WorkModelRef", &stored_rewrite<model::WorkModelRef>,
     R"({"provider":"xai","wire":"chat_completions","model":"grok-4"})",
     R"({"provider":"open_ai","wire":"open_ai_responses","model":""})"},
    {"WorkProviderSearchCitation", &stored_rewrite<search::WorkProviderSearchCitation>,
     R"({"url":"https://a.example/","title":"A \"quoted\" title","start_index":0,"end_index":0,"snippet":"first"})",
     R"({"url":"https://a.example/","title":"A","start_index":3,"end_index":9})"},
    {"WorkProviderSearchEvidenceV1", &stored_rewrite<search::WorkProviderSearchEvidenceV1>,
     R"({"version":1,"provider":"native","model":"m","response_model":"m-1","response_id":"zr_1",)"
     R"("search_call_id":"zs_1","answer":"Answer text","citations":[{"url":"https://a.example/","title":"A",)"
     R"("start_index":0,"end_index":6}],"actual_input_tokens":120,"actual_output_tokens":8192})",
     R"({"version":1,"provider":"browser","model":"m","response_model":"m","response_id":"zb_1",)"
     R"("search_call_id":"zq_1","answer":"","citations":[],"actual_input_tokens":0,"actual_output_tokens":0})"},
    {"WorkProviderSearchRecordV1", &stored_rewrite<runtime::WorkProviderSearchRecordV1>,
     R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","evidence":@SEARCH,"ranking":{"preferred":[65535,1],)"
     R"("usage":{"model_tokens":5,"cost_micro_usd":1,"operations":1,"accounting":"exact"}}})",
     R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","evidence":@SEARCH})"},
    {"WorkPublicSearchRanking", &stored_rewrite<search::WorkPublicSearchRanking>,
     R"({"preferred":[2,1],"usage":{"model_tokens":7,"cost_micro_usd":2,"operations":1,"accounting":"exact"}})",
     R"({"preferred":[],"usage":{"model_tokens":0,"cost_micro_usd":0,"operations":0,"accounting":"exact"}})"},
    {"WorkSearchFallbackV1", &stored_rewrite<search::WorkSearchFallbackV1>, R"({"provider":"native","model":"m"})",
     R"({"provider":"open_ai","model":""})"},
    {"WorkFileLinesV1", &stored_rewrite<WorkFileLinesV1>, R"({"first":10,"last":4294967295,"total":4294967295})",
     R"({"first":0,"last":0,"total":0})"},
    {"WorkFileEvidenceV1", &stored_rewrite<WorkFileEvidenceV1>,
     R"({"path":"/p/a.txt","name":"a.txt","kind":"written","bytes":12,"digest":"ab","text":"+x\n-y",)"
     R"("truncated":true,"before_digest":"b0","after_digest":"a1","lines":{"first":1,"last":2,"total":40}})",
     // A directory: no file bytes of its own, so an empty digest and no change digests or line window.
     R"({"path":"/p","name":"p","kind":"directory","bytes":0,"digest":"","text":"a/\nb","truncated":false})"},
    {"WorkFileRecordV1", &stored_rewrite<runtime::WorkFileRecordV1>,
     R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","file":{"path":"/p/a","name":"a","kind":"text",)"
     R"("bytes":3,"digest":"d","text":"abc","truncated":false,"lines":{"first":1,"last":1,"total":1}}})",
     R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","file":{"path":"","name":"","kind":"search",)"
     R"("bytes":0,"digest":"","text":"","truncated":false}})"},
    {"WorkFolderApprovalV1", &stored_rewrite<runtime::WorkFolderApprovalV1>,
     R"({"root":"/home/p/projects","at":"1712345678"})", R"({"root":"","at":""})"},
    {"WorkCommandPolicyV1", &stored_rewrite<WorkCommandPolicyV1>,
     R"({"class":"ask","reason":"shell_syntax","scope":"command","root":"/home/p"})",
     R"({"class":"read","reason":"inspection","scope":"none","root":""})"},
    {"WorkCommandOutputV1", &stored_rewrite<WorkCommandOutputV1>,
     R"({"elapsed_ms":4294967295,"text":"ok\n","bytes":3,"truncated":true})",
     R"({"elapsed_ms":0,"text":"","bytes":0,"truncated":false})"},
    {"WorkCommandEvidenceV1", &stored_rewrite<WorkCommandEvidenceV1>,
     R"({"cwd":"/p","command":"make","exit":-2147483648,"signal":9,"elapsed_ms":5,"bytes":1,"digest":"d",)"
     R"("text":"x","truncated":true})",
     R"({"cwd":"","command":"","exit":null,"signal":null,"elapsed_ms":0,"bytes":0,"digest":"","text":"",)"
     R"("truncated":false})"},
    {"WorkCommandRecordV1", &stored_rewrite<runtime::WorkCommandRecordV1>,
     R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","command":{"cwd":"/p","command":"ls","exit":0,)"
     R"("signal":null,"elapsed_ms":2,"bytes":4,"digest":"d","text":"a\nb\n","truncated":false}})",
     R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","command":{"cwd":"","command":"","exit":null,)"
     R"("signal":null,"elapsed_ms":0,"bytes":0,"digest":"","text":"","truncated":false}})"},
    {"WorkConnectionCallV1", &stored_rewrite<runtime::WorkConnectionCallV1>,
     R"({"service":"github","tool":"github_issues","verb":"issues","target":"octo/app","title":"Bug",)"
     R"("count":0,"url":"https://github.example/octo/app/issues"})",
     R"({"service":"","tool":"","verb":""})"},
    {"WorkInterventionV1", &stored_rewrite<runtime::WorkInterventionV1>,
     R"({"kind":"sign_in","origin":"https://mail.example.com"})", R"({"kind":"human_takeover"})"},
    {"WorkPageAccountV1", &stored_rewrite<runtime::WorkPageAccountV1>, R"({"host":"mail.example.com","badge":true})",
     R"({"host":"","badge":false})"},
    {"WorkFieldUpdateV1", &stored_rewrite<runtime::WorkFieldUpdateV1>,
     R"({"field":"Display name","from":"Ann","to":"Anna"})", R"({"from":"","to":""})"},
    {"WorkEvidenceLink", &stored_rewrite<WorkEvidenceLink>, R"({"extraction_id":"$EXTRACTION","source_id":65535})",
     R"({"extraction_id":"$EXTRACTION","source_id":0})"},
    {"WorkSiteEntryV1", &stored_rewrite<WorkSiteEntryV1>, R"({"site":"mail.example.com","access":"never"})",
     R"({"site":"a","access":"always"})"},
    {"WorkScreenshotSiteV1", &stored_rewrite<WorkScreenshotSiteV1>, R"({"origin":"https://example.com"})",
     R"({"origin":""})"},
};

// A row is a record's name, the rewrite function of its type, a fuller text and a minimal one. The
// texts pin key names, key order and enum spellings, so renaming or moving a field fails here.
// Some numbers sit at the ends of their types: 4294967295 for 32 bits unsigned, 255 for
// `max_workers`, -2147483648 for `exit`. An absent optional such as `snippet` or `lines` is left
// out, while `exit` and `signal` of a command are written as null. A zero is not absent: `count` 0
// is written.
TEST(EvidenceRecords, FullAndMinimalValuesKeepTheirBytes) {
  // Reading a single record checks its shape and number ranges and not its meaning, which is why
  // the minimal rows get by with empty paths, hosts and origins. The `preferred` lists [65535,1]
  // and [2,1] keep the order they came in, unsorted.
  expect_golden(kGolden);
}

// Other forms the stored rules accept, and the one form each is written in.
const ReadRow kOtherForms[] = {
    // The array form of a budget: the five values in table order.
    {&stored_rewrite<runtime::WorkExecutionLimits>, "[4000,1000000,30,900,2]", "@LIMITS"},
    {&stored_rewrite<runtime::WorkUsage>, R"([1,2,3,"conservative_reservation"])",
     R"({"model_tokens":1,"cost_micro_usd":2,"operations":3,"accounting":"conservative_reservation"})"},
    // A model route passes over keys it does not know, wherever they stand.
    {&stored_rewrite<model::WorkModelRef>,
     R"({"effort":{"level":"high"},"model":"claude","wire":"anthropic_messages","provider":"anthropic","x":null})",
     R"({"provider":"anthropic","wire":"anthropic_messages","model":"claude"})"},
    {&stored_rewrite<search::WorkProviderSearchCitation>,
     R"({"snippet":null,"end_index":2,"start_index":1,"title":"t","url":"u"})",
     R"({"url":"u","title":"t","start_index":1,"end_index":2})"},
    // No exit code and no signal: both read as none and are written as null.
    {&stored_rewrite<WorkCommandEvidenceV1>,
     R"({"cwd":"/p","command":"sleep 9","elapsed_ms":9000,"bytes":0,"digest":"","text":"","truncated":false})",
     R"({"cwd":"/p","command":"sleep 9","exit":null,"signal":null,"elapsed_ms":9000,"bytes":0,"digest":"",)"
     R"("text":"","truncated":false})"},
    {&stored_rewrite<WorkCommandOutputV1>, R"({"text":"","bytes":0,"truncated":false})",
     R"({"elapsed_ms":0,"text":"","bytes":0,"truncated":false})"},
    {&stored_rewrite<WorkFileEvidenceV1>,
     R"({"path":"/p","name":"p","kind":"text","bytes":3,"digest":"d","text":"abc","truncated":false,)"
     R"("before_digest":null,"after_digest":null,"lines":null})",
     R"({"path":"/p","name":"p","kind":"text","bytes":3,"digest":"d","text":"abc","truncated":false})"},
    {&stored_rewrite<runtime::WorkInterventionV1>, R"({"kind":{"review":null},"origin":null})",
     R"({"kind":"review"})"},
    {&stored_rewrite<runtime::WorkConnectionCallV1>,
     R"({"service":"s","tool":"t","verb":"v","target":null,"title":null,"count":null,"url":null})",
     R"({"service":"s","tool":"t","verb":"v"})"},
    {&stored_rewrite<runtime::WorkFieldUpdateV1>, R"(["Name","a","b"])", R"({"field":"Name","from":"a","to":"b"})"},
    {&stored_rewrite<WorkEvidenceLink>, R"(["$EXTRACTION",7])", R"({"extraction_id":"$EXTRACTION","source_id":7})"},
    {&stored_rewrite<WorkSiteEntryV1>, R"(["example.com",{"ask":null}])", R"({"site":"example.com","access":"ask"})"},
};

// A key that is left out can come back with a value. Without `elapsed_ms` a command output reads
// as 0, and the 0 is written. In command evidence a missing `exit` or `signal` becomes an explicit
// null instead.
TEST(EvidenceRecords, OtherStoredFormsReadAsTheirOneWrittenForm) {
  // Reading is wider than writing in several ways. A record may come as an array of its values in
  // field order: ["Name","a","b"] reads as `field`, `from` and `to`. A variant may come as an
  // object with a null value, so {"ask":null} is the same as "ask". Keys may stand in another
  // order, and null for an optional key reads as none. Whichever of these forms comes in, the
  // writer gives the object form with plain variant names and leaves such keys out, apart from
  // `exit` and `signal`.
  expect_rows(kOtherForms);
}

// Several number rows go one past a type's range: 256 for u8, 65536 for u16, 4294967296 for u32,
// 2147483648 for i32, and -1 for unsigned fields. When several fields are missing the message
// names the first in table order: with `timeout_seconds` and `max_workers` both absent it names
// `timeout_seconds`. The wording for an unknown field or variant follows the number of choices:
// one is named alone, two are joined by `or`, and three or more come after `one of`.
const RefusalRow kRefusals[] = {
    {&stored_refusal<runtime::WorkExecutionLimits>,
     R"({"model_tokens":1,"cost_micro_usd":1,"operations":1,"timeout_seconds":1,"max_workers":256})",
     "invalid value: integer `256`, expected u8"},
    {&stored_refusal<runtime::WorkExecutionLimits>,
     R"({"model_tokens":1,"cost_micro_usd":1,"operations":1,"timeout_seconds":1,"max_workers":1,"workers":1})",
     "unknown field `workers`, expected one of `model_tokens`, `cost_micro_usd`, `operations`, `timeout_seconds`, "
     "`max_workers`"},
    {&stored_refusal<runtime::WorkExecutionLimits>,
     R"({"model_tokens":1,"model_tokens":2,"cost_micro_usd":1,"operations":1,"timeout_seconds":1,"max_workers":1})",
     "duplicate field `model_tokens`"},
    {&stored_refusal<runtime::WorkExecutionLimits>, R"({"model_tokens":1,"cost_micro_usd":1,"operations":1})",
     "missing field `timeout_seconds`"},
    {&stored_refusal<runtime::WorkExecutionLimits>,
     R"({"model_tokens":4294967296,"cost_micro_usd":1,"operations":1,"timeout_seconds":1,"max_workers":1})",
     "invalid value: integer `4294967296`, expected u32"},
    {&stored_refusal<runtime::WorkExecutionLimits>,
     R"({"model_tokens":-1,"cost_micro_usd":1,"operations":1,"timeout_seconds":1,"max_workers":1})",
     "invalid value: integer `-1`, expected u32"},
    {&stored_refusal<runtime::WorkExecutionLimits>,
     R"({"model_tokens":"7","cost_micro_usd":1,"operations":1,"timeout_seconds":1,"max_workers":1})",
     "invalid type: string \"7\", expected u32"},
    {&stored_refusal<runtime::WorkExecutionLimits>, "[1,2,3,4]",
     "invalid length 4, expected struct WorkExecutionLimits with 5 elements"},
    {&stored_refusal<runtime::WorkUsage>,
     R"({"model_tokens":1,"cost_micro_usd":1,"operations":1,"accounting":"reserved"})",
     "unknown variant `reserved`, expected `exact` or `conservative_reservation`"},
    {&stored_refusal<runtime::WorkUsage>, R"({"model_tokens":1.5,"cost_micro_usd":1,"operations":1,"accounting":"exact"})",
     "invalid type: floating point `1.5`, expected u32"},
    {&stored_refusal<model::WorkModelRef>, R"({"provider":"open_ai","model":"m","extra":1})", "missing field `wire`"},
    {&stored_refusal<model::WorkModelRef>, R"({"provider":"x_ai","wire":"chat_completions","model":"m"})",
     "unknown variant `x_ai`, expected one of `open_ai`, `anthropic`, `google`, `deep_seek`, `open_router`, `xai`, "
     "`mistral`, `groq`, `cerebras`, `compatible`"},
    {&stored_refusal<model::WorkModelRef>, R"({"provider":"google","wire":"gemini","model":"m","wire":"gemini"})",
     "duplicate field `wire`"},
    {&stored_refusal<search::WorkProviderSearchEvidenceV1>,
     R"({"version":65536,"provider":"open_ai","model":"m","response_model":"m","response_id":"r",)"
     R"("search_call_id":"s","answer":"","citations":[],"actual_input_tokens":0,"actual_output_tokens":0})",
     "invalid value: integer `65536`, expected u16"},
    {&stored_refusal<search::WorkProviderSearchCitation>, R"({"url":"u","title":"t","start_index":0})",
     "missing field `end_index`"},
    {&stored_refusal<WorkEvidenceLink>, R"(["$EXTRACTION"])",
     "invalid length 1, expected struct WorkEvidenceLink with 2 elements"},
    {&stored_refusal<WorkEvidenceLink>, R"({"extraction_id":"$EXTRACTION","source_id":65536})",
     "invalid value: integer `65536`, expected u16"},
    {&stored_refusal<WorkEvidenceLink>, R"({"extraction_id":"01j9zq0000000000000000xtr0","source_id":1})",
     "invalid WorkArtifactId"},
    {&stored_refusal<runtime::WorkConnectionCallV1>, R"({"service":"s","tool":"t","verb":"v","count":-1})",
     "invalid value: integer `-1`, expected u32"},
    {&stored_refusal<runtime::WorkFolderApprovalV1>, R"({"root":"/p","at":"1","by":"person"})",
     "unknown field `by`, expected `root` or `at`"},
    {&stored_refusal<runtime::WorkFileRecordV1>,
     R"({"id":"$ARTIFACT","node":"01j9zq0000000000000000n0de","attempt":"$ATTEMPT","file":{"path":"","name":"",)"
     R"("kind":"text","bytes":0,"digest":"","text":"","truncated":false}})",
     "invalid WorkPlanNodeId"},
    {&stored_refusal<WorkCommandOutputV1>, R"({"elapsed_ms":null,"text":"","bytes":0,"truncated":false})",
     "invalid type: null, expected u32"},
    {&stored_refusal<WorkCommandEvidenceV1>,
     R"({"cwd":"","command":"","exit":2147483648,"elapsed_ms":0,"bytes":0,"digest":"","text":"","truncated":false})",
     "invalid value: integer `2147483648`, expected i32"},
    {&stored_refusal<runtime::WorkInterventionV1>, R"({"origin":"https://example.com"})", "missing field `kind`"},
    {&stored_refusal<WorkSiteEntryV1>, R"({"site":"example.com","access":"sometimes"})",
     "unknown variant `sometimes`, expected one of `always`, `ask`, `never`"},
    {&stored_refusal<WorkScreenshotSiteV1>, R"({"origin":"https://example.com","site":"example.com"})",
     "unknown field `site`, expected `origin`"},
};

// Being optional and accepting null are separate things: `elapsed_ms` of a command output may be
// left out, as a row above shows, but an explicit null is refused as no u32. An array must have
// the full length too: four values for the five of a budget fail, and so does a link of one.
TEST(EvidenceRecords, StoredTextsThatDoNotMatchAreRefusedWhole) {
  // A model route skips unknown keys but not faults in its own: with `extra` present it still
  // reports the missing `wire`, and `wire` given twice is a duplicate.
  expect_refused(kRefusals);
}

// The records the front-end and tools send are read by the same tables; a model route passes over unknown keys there
// too.
TEST(EvidenceRecords, ModelRouteSkipsUnknownKeysUnderBothRules) {
  const char* text = R"({"provider":"groq","wire":"chat_completions","model":"m","context":32768})";
  // Uses rewrite and refusal in place of the stored_ pair of the tables, which reads by the other
  // rule set. The unknown `context` is passed over and is gone from the written text.
  EXPECT_EQ(rewrite<model::WorkModelRef>(text), R"({"provider":"groq","wire":"chat_completions","model":"m"})");
  // Usage refuses its unknown `note` under the same rules, so skipping belongs to the model route
  // and isn't a feature of the rule set.
  EXPECT_EQ(refusal<runtime::WorkUsage>(R"({"model_tokens":1,"cost_micro_usd":1,"operations":1,)"
                                        R"("accounting":"exact","note":""})"),
            "unknown field `note`, expected one of `model_tokens`, `cost_micro_usd`, `operations`, `accounting`");
}

// ---------------------------------------------------------------------------------------------------------------
// The two settings lists.

std::string site_list_refusal(std::string_view value) {
  // Gives one text for either outcome, the list written back or the refusal's name, so one table
  // can hold accepted and refused rows. If a value that should be refused is read, the failure
  // shows the list it was read as.
  const auto list = read_work_site_access(value);
  return list ? write_work_site_access(*list) : std::string(to_string(list.error()));
}

std::string screenshot_list_refusal(std::string_view value) {
  const auto list = read_work_screenshot_access(value);
  return list ? write_work_screenshot_access(*list) : std::string(to_string(list.error()));
}

std::vector<WorkSiteEntryV1> full_site_list() {
  std::vector<WorkSiteEntryV1> list;
  for (std::size_t i = 0; i < kMaxWorkSiteEntries; ++i) {
    // Starting at 1000 keeps the numbers four digits wide, s1000 to s1511 for 512 entries, so text
    // order is the same as number order and the list is sorted as built. Counting from 0 would put
    // s2 before s10 here, though s10 sorts first as text.
    list.push_back({"s" + std::to_string(1000 + i) + ".example", WorkSiteAccessV1::Ask});
  }
  return list;
}

// A stored value is taken as it stands or refused whole. `A.example` isn't lowered to `a.example`,
// and text after the closing bracket isn't cut off. Spaces around the array are accepted and not
// written back.
TEST(WorkSiteLists, StoredValuesAreCheckedNeverRepaired) {
  // Declared before the tables, whose string views point into it, so it must outlive them. Taking
  // the name from to_string keeps the tables right if the name changes.
  const std::string invalid(to_string(WorkRefusal::Invalid));
  const struct {
    std::string_view value;
    std::string_view out;  // the list written back, or the refusal's name
  } rows[] = {
      {"[]", "[]"},
      {R"( [{"site":"b.example","access":"never"},{"site":"a.example","access":"always"}] )",
       R"([{"site":"b.example","access":"never"},{"site":"a.example","access":"always"}])"},
      {R"([{"site":"A.example","access":"ask"}])", invalid},
      {R"([{"site":"-a.example","access":"ask"}])", invalid},
      {R"([{"site":"a.example","access":"maybe"}])", invalid},
      {R"([{"site":"a.example"}])", invalid},
      {R"({"site":"a.example","access":"ask"})", invalid},
      {R"([{"site":"a.example","access":"ask"}] x)", invalid},
  };
  // The list with `b.example` before `a.example` is read and written in that order: this reader
  // doesn't ask for sorting.
  for (const auto& row : rows) EXPECT_EQ(site_list_refusal(row.value), row.out) << row.value;

  // Here order and uniqueness are part of a valid value: b before a is refused, and so is an
  // origin listed twice. The first row is in order because `http:` and `https` differ at the fifth
  // character, where `:` comes before `s`. An origin with a path is refused too.
  const struct {
    std::string_view value;
    std::string_view out;
  } shots[] = {
      {R"([{"origin":"http://a.example"},{"origin":"https://a.example"}])",
       R"([{"origin":"http://a.example"},{"origin":"https://a.example"}])"},
      {R"([{"origin":"https://b.example"},{"origin":"https://a.example"}])", invalid},
      {R"([{"origin":"https://a.example"},{"origin":"https://a.example"}])", invalid},
      {R"([{"origin":"https://a.example/path"}])", invalid},
      {R"(["https://a.example"])", invalid},
  };
  for (const auto& row : shots) EXPECT_EQ(screenshot_list_refusal(row.value), row.out) << row.value;

  // 512 entries read; a 513th is refused.
  auto list = full_site_list();
  EXPECT_EQ(read_work_site_access(write_work_site_access(list)), list);
  // A valid name that sorts after the `s` names and isn't in the list yet, which leaves the count
  // as the one thing wrong.
  list.push_back({"z.example", WorkSiteAccessV1::Ask});
  // Reading too many entries gives Invalid, whereas adding one too many through
  // change_work_site_access gives kCapacity.
  EXPECT_EQ(site_list_refusal(write_work_site_access(list)), invalid);
}

// An access value adds a site or replaces its entry, and nullopt removes it. The steps build on
// one another: they change the same vector in turn, so moving a line changes what the later texts
// must be.
TEST(WorkSiteLists, ChangesKeepTheListSortedAndBounded) {
  std::vector<WorkSiteEntryV1> sites;
  EXPECT_EQ(change_work_site_access(sites, "mail.example.com", WorkSiteAccessV1::Always), kAccepted);
  EXPECT_EQ(change_work_site_access(sites, "bank.example", WorkSiteAccessV1::Never), kAccepted);
  // Already listed, so its access goes from always to never and the list keeps two entries.
  EXPECT_EQ(change_work_site_access(sites, "mail.example.com", WorkSiteAccessV1::Never), kAccepted);
  EXPECT_EQ(write_work_site_access(sites),
            R"([{"site":"bank.example","access":"never"},{"site":"mail.example.com","access":"never"}])");
  // Removing a site that is not listed changes nothing and succeeds.
  EXPECT_EQ(change_work_site_access(sites, "other.example", std::nullopt), kAccepted);
  EXPECT_EQ(change_work_site_access(sites, "bank.example", std::nullopt), kAccepted);
  EXPECT_EQ(write_work_site_access(sites), R"([{"site":"mail.example.com","access":"never"}])");
  // A capital letter, an empty name, a dot at the end and a space. Such a name is refused and not
  // normalised, as when reading.
  for (const char* bad : {"Mail.example.com", "", "mail.example.com.", "mail example"}) {
    EXPECT_EQ(change_work_site_access(sites, bad, WorkSiteAccessV1::Ask), kInvalid) << bad;
  }

  // At 512 sites a change to a listed site is taken and a new site is refused, leaving the list as it was.
  auto full = full_site_list();
  EXPECT_EQ(change_work_site_access(full, "s1000.example", WorkSiteAccessV1::Never), kAccepted);
  // The extra parentheses are needed: without them the macro would split its arguments at the
  // comma inside the braces. The changed entry is still first, as s1000 sorts lowest.
  EXPECT_EQ(full.front(), (WorkSiteEntryV1{"s1000.example", WorkSiteAccessV1::Never}));
  const auto before = full;
  // `new.example` would go to the front, ahead of s1000, so a change that made room before it
  // checked the limit would show in the next comparison.
  EXPECT_EQ(change_work_site_access(full, "new.example", WorkSiteAccessV1::Ask), kCapacity);
  EXPECT_EQ(full, before);
  // Frees one place: 512 goes to 511, and the same site that was refused above now brings it back
  // to 512.
  EXPECT_EQ(change_work_site_access(full, "s1000.example", std::nullopt), kAccepted);
  EXPECT_EQ(change_work_site_access(full, "new.example", WorkSiteAccessV1::Ask), kAccepted);
  EXPECT_EQ(full.size(), kMaxWorkSiteEntries);

  std::vector<WorkScreenshotSiteV1> shots;
  // true lists an origin and false takes it off. b goes in first and a second, yet a is written
  // first.
  EXPECT_EQ(change_work_screenshot_access(shots, "https://b.example", true), kAccepted);
  EXPECT_EQ(change_work_screenshot_access(shots, "https://a.example", true), kAccepted);
  EXPECT_EQ(change_work_screenshot_access(shots, "https://a.example", true), kAccepted);
  EXPECT_EQ(write_work_screenshot_access(shots), R"([{"origin":"https://a.example"},{"origin":"https://b.example"}])");
  EXPECT_EQ(change_work_screenshot_access(shots, "https://b.example", false), kAccepted);
  EXPECT_EQ(change_work_screenshot_access(shots, "https://a.example/x", true), kInvalid);
  EXPECT_EQ(write_work_screenshot_access(shots), R"([{"origin":"https://a.example"}])");
  // Starts at the current size, 1, so 511 origins from s1 to s511 bring the list to 512. Their
  // numbers aren't padded, so `s10` must be put before `s2`, and the calls have to insert in the
  // right place and not just append.
  for (std::size_t i = shots.size(); i < kMaxWorkSiteEntries; ++i) {
    ASSERT_EQ(change_work_screenshot_access(shots, "https://s" + std::to_string(i) + ".example", true), kAccepted);
  }
  EXPECT_EQ(change_work_screenshot_access(shots, "https://new.example", true), kCapacity);
  EXPECT_EQ(change_work_screenshot_access(shots, "https://a.example", true), kAccepted);
  // The reader refuses a list that is out of order or has repeats, so reading this one back shows
  // that the changes kept both rules over 512 entries.
  EXPECT_EQ(read_work_screenshot_access(write_work_screenshot_access(shots)), shots);
}

}  // namespace evidence_records_test
}  // namespace nomvel::core::work
