// Command and file evidence, local steps, folder approvals, command receipts and the whole execution fact with its
// attempts, steps and inputs, read back as the store reads them: what reads, what it reads as, and the exact refusal
// of what does not.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/execution_evidence.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/runtime_records.hpp"
#include "nomvel/core/work/steps_json.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work {
namespace command_readers_test {

using namespace test_ids;
using parts::WorkInputFactV1;
using runtime::WorkAttemptFact;
using runtime::WorkCommandReceipt;
using runtime::WorkCommandRecordV1;
using runtime::WorkExecutionFact;
using runtime::WorkFileRecordV1;
using runtime::WorkFolderApprovalV1;
using runtime::WorkStepFact;
using runtime::WorkStepKindV1;

// Written form shared by the first two command evidence rows: one reads an object without exit and
// signal, the other an array with nulls in their places. Both are written back with the two keys
// present as null, so a record that left them out gains them when rewritten. bytes stands at
// 4294967295, the largest u32; the refusal table tries the next number up.
constexpr const char* kEvidenceOut = R"({"cwd":"/w","command":"ls","exit":null,"signal":null,"elapsed_ms":0,)"
                                     R"("bytes":4294967295,"digest":"","text":"","truncated":false})";
// Unlike exit and signal above, before_digest, after_digest and lines leave no key behind when
// they are none. Three rows expect this text: the object without the keys, the array that stops
// after its seventh value, and the array of ten that ends in three nulls. Writing nulls here would
// break all three.
constexpr const char* kFileOut = R"({"path":"/w/a","name":"a","kind":"directory","bytes":0,"digest":"","text":"",)"
                                 R"("truncated":false})";
// A local step with nothing set is written as an empty object, whichever form it was read from.
// Four rows end here: an empty object, an empty array, an array of three nulls and an object with
// null values. An array may stop early because no value is required, but it may not run past the
// six declared ones: seven nulls are refused as trailing characters.
constexpr const char* kLocalOut = "{}";
// authorization, provider_evidence and user_artifacts appear here although the object rows leave
// them out: the reader falls back to reviewed_plan and to empty lists, and the writer puts them
// down. intervention and title go the other way: they read from null and are not written. The
// names with $ and @ have to be replaced before the text is read, since @SPEC is not JSON and a
// plain word in the place of an id is refused, as the receipt row with exec shows.
constexpr const char* kFactOut =
    R"({"authorization":"reviewed_plan","id":"$EXEC","approved_revision":"2","spec":@SPEC,"status":"running",)"
    R"("attempts":[],"artifacts":[],"provider_evidence":[],"user_artifacts":[]})";
// turn is at 255, the largest u8; 256 is refused below. The kind is written as an object even when
// it was read from the array form ["turn"]. Null optional values of a step, usage among them, are
// dropped on writing. An attempt treats usage differently: its array must hold the value, if only
// as null, and the key is written back as null.
constexpr const char* kStepOut = R"({"id":"$STEP","turn":255,"kind":{"kind":"turn"},"status":"running"})";

// A row holds the function for one type, the text to read and the text expected when the value is
// written again, so defaults, key order and dropped keys are covered by one comparison. Arrays
// bind by position in the order in which the keys are written: in the local step, [0,"o",1,false]
// becomes elapsed_ms 0, text o, bytes 1, truncated false. Swapping two fields of a type therefore
// changes the meaning of its array form. A plain variant may also come as an object with one null
// value: {"read":null} is written as "read".
const ReadRow kReads[] = {
    // Command evidence: `exit` and `signal` read null when missing; a negative exit reads.
    {&stored_rewrite<WorkCommandEvidenceV1>, R"({"cwd":"/w","command":"ls","elapsed_ms":0,"bytes":4294967295,)"
                                             R"("digest":"","text":"","truncated":false})",
     kEvidenceOut},
    {&stored_rewrite<WorkCommandEvidenceV1>, R"(["/w","ls",null,null,0,4294967295,"","",false])", kEvidenceOut},
    {&stored_rewrite<WorkCommandEvidenceV1>, R"(["/w","ls",-2147483648,9,1,2,"d","t",true])",
     R"({"cwd":"/w","command":"ls","exit":-2147483648,"signal":9,"elapsed_ms":1,"bytes":2,"digest":"d","text":"t",)"
     R"("truncated":true})"},
    {&stored_rewrite<WorkCommandOutputV1>, R"({"text":"","bytes":0,"truncated":false})",
     R"({"elapsed_ms":0,"text":"","bytes":0,"truncated":false})"},
    {&stored_rewrite<WorkCommandPolicyV1>, R"([{"read":null},"outside_roots","folder","/w"])",
     R"({"class":"read","reason":"outside_roots","scope":"folder","root":"/w"})"},
    {&stored_rewrite<WorkCommandReceipt>, R"(["$COMMAND","10","$EXEC"])",
     R"({"command":"$COMMAND","applied_revision":"10","execution":"$EXEC"})"},
    {&stored_rewrite<WorkCommandRecordV1>, R"(["$ARTIFACT","$NODE","$ATTEMPT",["/w","ls",null,null,0,4294967295,"","",)"
                                           R"(false]])",
     R"({"id":"$ARTIFACT","node":"$NODE","attempt":"$ATTEMPT","command":{"cwd":"/w","command":"ls","exit":null,)"
     R"("signal":null,"elapsed_ms":0,"bytes":4294967295,"digest":"","text":"","truncated":false}})"},
    // File evidence: the three last values read as none (and are written without) when missing, null or left off.
    {&stored_rewrite<WorkFileEvidenceV1>, R"({"path":"/w/a","name":"a","kind":"directory","bytes":0,"digest":"",)"
                                          R"("text":"","truncated":false})",
     kFileOut},
    {&stored_rewrite<WorkFileEvidenceV1>, R"(["/w/a","a","directory",0,"","",false])", kFileOut},
    {&stored_rewrite<WorkFileEvidenceV1>, R"(["/w/a","a","directory",0,"","",false,null,null,null])", kFileOut},
    {&stored_rewrite<WorkFileEvidenceV1>, R"(["/w/a","a","text",3,"x","t",true,"b","c",[9,1,0]])",
     R"({"path":"/w/a","name":"a","kind":"text","bytes":3,"digest":"x","text":"t","truncated":true,)"
     R"("before_digest":"b","after_digest":"c","lines":{"first":9,"last":1,"total":0}})"},
    // Local steps: every value may be left off, and reads as none.
    {&stored_rewrite<WorkLocalStepV1>, "{}", kLocalOut},
    {&stored_rewrite<WorkLocalStepV1>, "[]", kLocalOut},
    {&stored_rewrite<WorkLocalStepV1>, "[null,null,null]", kLocalOut},
    {&stored_rewrite<WorkLocalStepV1>, R"({"policy":null,"output":null,"folder":null})", kLocalOut},
    {&stored_rewrite<WorkLocalStepV1>, R"(["t",["ask","network","command","/w"],[0,"o",1,false],"p","d","/f"])",
     R"({"page_title":"t","policy":{"class":"ask","reason":"network","scope":"command","root":"/w"},)"
     R"("output":{"elapsed_ms":0,"text":"o","bytes":1,"truncated":false},"proposal":"p","before_digest":"d",)"
     R"("folder":"/f"})"},
    {&stored_rewrite<WorkFolderApprovalV1>, R"(["/w","not a number"])", R"({"root":"/w","at":"not a number"})"},
    // The execution fact with its six required keys, as an object and as an array of seven.
    {&stored_rewrite<WorkExecutionFact>, R"({"id":"$EXEC","approved_revision":"2","spec":@SPEC,"status":"running",)"
                                         R"("attempts":[],"artifacts":[]})",
     kFactOut},
    {&stored_rewrite<WorkExecutionFact>, R"(["reviewed_plan","$EXEC","2",@SPEC,"running",[],[]])", kFactOut},
    {&stored_rewrite<WorkExecutionFact>, R"({"id":"$EXEC","approved_revision":"2","spec":@SPEC,"status":"running",)"
                                         R"("attempts":[],"artifacts":[],"intervention":null,"title":null})",
     kFactOut},
    // Attempts, steps and inputs.
    {&stored_rewrite<WorkAttemptFact>, R"(["$ATTEMPT","$NODE","failed",null])",
     R"({"id":"$ATTEMPT","node":"$NODE","status":"failed","usage":null})"},
    {&stored_rewrite<WorkStepFact>, R"(["$STEP",255,{"kind":"turn"},"running"])", kStepOut},
    {&stored_rewrite<WorkStepFact>, R"({"id":"$STEP","turn":255,"kind":["turn"],"status":"running","usage":null,)"
                                    R"("evidence":null,"note":null,"measurements":null,"local":null,"account":null,)"
                                    R"("part":null})",
     kStepOut},
    {&stored_rewrite<WorkStepKindV1>, R"(["search","q"])", R"({"kind":"search","query":"q"})"},
    {&stored_rewrite<WorkInputFactV1>, R"(["skill","Travel"])", R"({"kind":"skill","label":"Travel"})"},
    {&stored_rewrite<WorkInputFactV1>, R"(["notes","n",65535,"$WORK"])",
     R"({"kind":"notes","label":"n","count":65535,"reference":"$WORK"})"},
};

// The short arrays show how far a type can grow without losing older texts. An execution fact
// declares 19 elements, yet seven are enough, because artifacts in seventh place is the last one
// required. A new value with a default can join at the end; one put in the middle would shift the
// values after it, and one without a default would make the seven too few.
TEST(CommandReaders, StoredTextsRead) {
  // Reading checks the type of a value, not its sense. A line range with first 9, last 1 and total
  // 0 reads, and so does the approval time "not a number", which is kept as the string it is. Code
  // that uses these values cannot take an ordered range or a parsable time as given.
  expect_rows(kReads);
}

// A row expects the whole message, and where a text breaks several rules the message shows which
// is met first. Values are checked as they come: a record with a malformed id and an empty command
// is refused for the id, and a repeated exit is refused before any missing key is noticed. Missing
// keys are reported one at a time in declared order: evidence without cwd and digest names cwd
// only.
const RefusalRow kRefusals[] = {
    // Command evidence, output, policy, receipt, record.
    {&stored_refusal<WorkCommandEvidenceV1>, R"({"exit":null,"exit":1})", "duplicate field `exit`"},
    {&stored_refusal<WorkCommandEvidenceV1>, R"(["/w","ls",null,null,0,0,"",""])",
     "invalid length 8, expected struct WorkCommandEvidenceV1 with 9 elements"},
    {&stored_refusal<WorkCommandEvidenceV1>, R"(["/w","ls",0,0,0,-1,"","",false])",
     "invalid value: integer `-1`, expected u32"},
    {&stored_refusal<WorkCommandEvidenceV1>, R"(["/w","ls",0,0,0,4294967296,"","",false])",
     "invalid value: integer `4294967296`, expected u32"},
    {&stored_refusal<WorkCommandEvidenceV1>, R"(["/w","ls",0,0,1.0,0,"","",false])",
     "invalid type: floating point `1.0`, expected u32"},
    {&stored_refusal<WorkCommandEvidenceV1>, R"({"command":"ls","elapsed_ms":0,"bytes":0,"text":"","truncated":false})",
     "missing field `cwd`"},
    {&stored_refusal<WorkCommandOutputV1>, R"({"elapsed_ms":0,"bytes":0,"truncated":false})", "missing field `text`"},
    {&stored_refusal<WorkCommandOutputV1>, R"([0,"o",1])", "invalid length 3, expected struct WorkCommandOutputV1 with 4 elements"},
    {&stored_refusal<WorkCommandPolicyV1>, R"(["Read","network","none","/w"])",
     "unknown variant `Read`, expected one of `read`, `write`, `ask`"},
    {&stored_refusal<WorkCommandPolicyV1>, R"(["read","Network","none","/w"])",
     "unknown variant `Network`, expected one of `inspection`, `project_execution`, `file_change`, "
     "`unknown_program`, `network`, `destructive`, `privilege`, `outside_roots`, `shell_syntax`"},
    {&stored_refusal<WorkCommandReceipt>, R"(["$COMMAND","0","$EXEC"])", "invalid Work revision"},
    {&stored_refusal<WorkCommandReceipt>, R"(["$COMMAND","01","$EXEC"])", "invalid Work revision"},
    {&stored_refusal<WorkCommandReceipt>, R"(["$COMMAND","+1","$EXEC"])", "invalid Work revision"},
    {&stored_refusal<WorkCommandReceipt>, R"(["$COMMAND",1,"$EXEC"])", "invalid type: integer `1`, expected a string"},
    {&stored_refusal<WorkCommandReceipt>, R"(["$COMMAND","1"])", "invalid length 2, expected struct WorkCommandReceipt with 3 elements"},
    {&stored_refusal<WorkCommandReceipt>, R"(["$COMMAND","1","exec"])", "invalid WorkExecutionId"},
    {&stored_refusal<WorkCommandRecordV1>, R"({"id":"01j9zq0000000000000000art0","node":"$NODE","attempt":"$ATTEMPT",)"
                                           R"("command":{}})",
     "invalid WorkArtifactId"},
    {&stored_refusal<WorkCommandRecordV1>, R"(["$ARTIFACT","$NODE","$ATTEMPT"])",
     "invalid length 3, expected struct WorkCommandRecordV1 with 4 elements"},
    {&stored_refusal<WorkCommandRecordV1>, R"(["$ARTIFACT","$NODE","$ATTEMPT",{"cwd":"/w"}])", "missing field `command`"},
    // File evidence, lines, records, approvals, local steps.
    {&stored_refusal<WorkFileEvidenceV1>, R"(["/w/a","a","directory",0,"",""])",
     "invalid length 6, expected struct WorkFileEvidenceV1 with 10 elements"},
    {&stored_refusal<WorkFileEvidenceV1>, R"(["/w/a","a","Text",0,"","",false])",
     "unknown variant `Text`, expected one of `directory`, `text`, `binary`, `search`, `written`, `moved`, `deleted`"},
    {&stored_refusal<WorkFileEvidenceV1>, R"(["/w/a","a","text",0,"","",false,null,null,{"first":1,"last":2}])",
     "missing field `total`"},
    {&stored_refusal<WorkFileEvidenceV1>, R"(["/w/a","a","text",0,"","",false,null,null,null,null])",
     "trailing characters"},
    {&stored_refusal<runtime::WorkFileRecordV1>, R"({"id":"$ARTIFACT","attempt":"$ATTEMPT"})", "missing field `node`"},
    {&stored_refusal<runtime::WorkFileRecordV1>, R"(["$ARTIFACT","$NODE","attempt",null])", "invalid WorkAttemptId"},
    {&stored_refusal<WorkFolderApprovalV1>, R"({"root":"/w","at":1712345678})",
     "invalid type: integer `1712345678`, expected a string"},
    {&stored_refusal<WorkFolderApprovalV1>, R"(["/w"])", "invalid length 1, expected struct WorkFolderApprovalV1 with 2 elements"},
    {&stored_refusal<WorkLocalStepV1>, R"({"policy":{"class":"read","reason":"inspection","root":"/w"}})",
     "missing field `scope`"},
    {&stored_refusal<WorkLocalStepV1>, R"({"folder":null,"folder":"/w"})", "duplicate field `folder`"},
    {&stored_refusal<WorkLocalStepV1>, R"([null,null,null,null,null,null,null])", "trailing characters"},
    {&stored_refusal<WorkLocalStepV1>, R"({"page":"t"})",
     "unknown field `page`, expected one of `page_title`, `policy`, `output`, `proposal`, `before_digest`, `folder`"},
    // The execution fact.
    {&stored_refusal<WorkExecutionFact>, R"(["reviewed_plan","$EXEC","2",@SPEC,"running",[]])",
     "invalid length 6, expected struct WorkExecutionFact with 19 elements"},
    {&stored_refusal<WorkExecutionFact>, R"({"id":"$EXEC","approved_revision":"2","spec":@SPEC,"status":"running",)"
                                         R"("attempts":null,"artifacts":[]})",
     "invalid type: null, expected a sequence"},
    {&stored_refusal<WorkExecutionFact>, R"({"id":"$EXEC","approved_revision":"2","spec":@SPEC,"status":"running",)"
                                         R"("attempts":[],"artifacts":[],"provider_evidence":null})",
     "invalid type: null, expected a sequence"},
    {&stored_refusal<WorkExecutionFact>, R"({"authorization":null,"id":"$EXEC","approved_revision":"2","spec":@SPEC,)"
                                         R"("status":"running","attempts":[],"artifacts":[]})",
     "expected value"},
    {&stored_refusal<WorkExecutionFact>, R"({"id":"$EXEC","approved_revision":"2","spec":@SPEC,"artifacts":[]})",
     "missing field `status`"},
    {&stored_refusal<WorkExecutionFact>, R"({"id":"$EXEC","spec":@SPEC,"status":"running","attempts":[],)"
                                         R"("artifacts":[]})",
     "missing field `approved_revision`"},
    // Attempts, steps, step kinds, inputs.
    {&stored_refusal<WorkAttemptFact>, R"(["$ATTEMPT","$NODE","failed"])",
     "invalid length 3, expected struct WorkAttemptFact with 4 elements"},
    {&stored_refusal<WorkStepFact>, R"(["$STEP",256,{"kind":"turn"},"running"])", "invalid value: integer `256`, expected u8"},
    {&stored_refusal<WorkStepFact>, R"(["$STEP",1,{"kind":"turn"}])", "invalid length 3, expected struct WorkStepFact with 13 elements"},
    {&stored_refusal<WorkStepFact>, R"(["$STEP",1,"turn","running"])",
     R"(invalid type: string "turn", expected internally tagged enum WorkStepKindV1)"},
    {&stored_refusal<WorkStepFact>, R"(["$STEP",1,{"query":"q"},"running"])", "missing field `kind`"},
    {&stored_refusal<WorkStepFact>, R"(["step",1,{"kind":"turn"},"running"])", "invalid WorkStepId"},
    {&stored_refusal<WorkStepFact>, R"(["$STEP",1,{"kind":"turn"},"running",null,[],null,null,null,null,null,"part"])",
     "invalid WorkPartId"},
    {&stored_refusal<WorkStepFact>, R"(["$STEP",1,{"kind":"turn"},"running",null,[],null,null,null,null,null,null,)"
                                    R"("no_key"])",
     "unknown variant `no_key`, expected one of `missing_key`, `key_refused`, `provider_credit`, `plan_limit`, "
     "`rate_limited`, `provider_down`, `unreachable`, `too_large`"},
    {&stored_refusal<WorkStepKindV1>, R"(["read"])", "invalid length 0, expected struct variant WorkStepKindV1::Read with 4 elements"},
    {&stored_refusal<WorkStepKindV1>, R"(["search"])",
     "invalid length 0, expected struct variant WorkStepKindV1::Search with 1 element"},
    {&stored_refusal<WorkStepKindV1>, R"({"kind":"search","query":"q","url":"u"})", "unknown field `url`, expected `query`"},
    {&stored_refusal<WorkInputFactV1>, R"(["skill"])", "invalid length 1, expected struct WorkInputFactV1 with 4 elements"},
    {&stored_refusal<WorkInputFactV1>, R"(["skill","s",65536])", "invalid value: integer `65536`, expected u16"},
    {&stored_refusal<WorkInputFactV1>, R"(["skills","s"])",
     "unknown variant `skills`, expected one of `memory`, `skill`, `history`, `notes`, `tabs`, `files`, "
     "`connection`, `work`"},
};

// A short array reports how many values it held and how many are declared, not how many are
// needed: six values of file evidence give "with 10 elements", though seven would do. In a step
// kind the tag is not counted, so ["search"] has length 0; in an input it is, so ["skill"] has
// length 1. Unknown variants list the accepted names, so adding or renaming an enumerator changes
// the expected text here.
TEST(CommandReaders, RefusalsNameWhatFailed) {
  // Missing and null are different cases. An execution fact may leave out provider_evidence or
  // authorization, but a null in either is refused, while a null intervention reads as none.
  // Writing null for an empty list would thus give a text that cannot be read back. Revisions have
  // a narrow form as well: a string of decimal digits, with no sign, no leading zero and not zero
  // itself, so "10" reads while "0", "01", "+1" and the bare number 1 are refused.
  expect_refused(kRefusals);
}

}  // namespace command_readers_test
}  // namespace nomvel::core::work
