// Plan nodes, execution specifications, limits, capabilities and questions read back as the store reads them:
// which stored texts read (and what they read as) and the exact refusal of each that does not.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work {
namespace plan_readers_test {

using namespace test_ids;
using runtime::WorkCapability;
using runtime::WorkExecutionLimits;
using runtime::WorkExecutionSpec;
using runtime::WorkNodeExecutionSpec;

// The text a question is written back as when only its required keys were given. All nine keys
// appear in declared order, and an absent one is written as null. An execution specification
// behaves differently: its absent context and request are left out of the written text. Two rows
// share this constant, one reading an object with five keys and one an array of nine elements with
// nulls in the optional places, which shows that both forms lead to the same question. The two
// literals join without anything between them, so the comma at the end of the first is needed.
constexpr const char* kQuestionMinimal =
    R"({"basis_revision":null,"objective_revision":null,"state":"active","author":"user","answer_author":null,)"
    R"("id":"$QUESTION","prompt":"","options":[],"answer":null})";

// Each stored text reads, and is written back as `out`.
const ReadRow kReads[] = {
    // The reader judges no relation between identifiers: a node may name itself, or one node twice.
    {&stored_rewrite<WorkPlanNode>, R"({"id":"$NODE","objective":"o","dependencies":["$NODE","$NODE"],"outputs":[]})",
     R"({"id":"$NODE","objective":"o","dependencies":["$NODE","$NODE"],"outputs":[]})"},
    {&stored_rewrite<WorkPlanNode>, R"(["$NODE","",[],[]])", R"({"id":"$NODE","objective":"","dependencies":[],"outputs":[]})"},
    {&stored_rewrite<WorkExpectedOutput>, R"({"name":"a","description":"","review":{"user_acceptance":null}})",
     R"({"name":"a","description":"","review":"user_acceptance"})"},
    {&stored_rewrite<WorkExpectedOutput>, R"(["a","d",{"mechanical":null}])",
     R"({"name":"a","description":"d","review":"mechanical"})"},
    // An execution specification may end after its nodes or after its context.
    {&stored_rewrite<WorkExecutionSpec>, R"(["7",@LIMITS,[]])", R"({"plan_revision":"7","limits":@LIMITS,"nodes":[]})"},
    {&stored_rewrite<WorkExecutionSpec>, R"(["7",@LIMITS,[],null])",
     R"({"plan_revision":"7","limits":@LIMITS,"nodes":[]})"},
    {&stored_rewrite<WorkExecutionSpec>, R"(["7",@LIMITS,[],null,""])",
     R"({"plan_revision":"7","limits":@LIMITS,"nodes":[],"request":""})"},
    {&stored_rewrite<WorkExecutionSpec>, R"({"plan_revision":"9223372036854775807","limits":@LIMITS,"nodes":[],)"
                                         R"("context":null,"request":null})",
     R"({"plan_revision":"9223372036854775807","limits":@LIMITS,"nodes":[]})"},
    {&stored_rewrite<WorkExecutionSpec>, R"({"request":"","nodes":[],"limits":@LIMITS,"plan_revision":"1"})",
     R"({"plan_revision":"1","limits":@LIMITS,"nodes":[],"request":""})"},
    {&stored_rewrite<WorkNodeExecutionSpec>, R"(["$NODE",null,["synthesize"],@LIMITS])",
     R"({"node":"$NODE","parent":null,"capability":{"kind":"synthesize"},"limits":@LIMITS})"},
    {&stored_rewrite<WorkNodeExecutionSpec>, R"({"node":"$NODE","capability":{"kind":"synthesize"},"limits":@LIMITS})",
     R"({"node":"$NODE","parent":null,"capability":{"kind":"synthesize"},"limits":@LIMITS})"},
    // Zero reads: the validation after reading refuses it.
    {&stored_rewrite<WorkExecutionLimits>, "[0,0,0,0,0]",
     R"({"model_tokens":0,"cost_micro_usd":0,"operations":0,"timeout_seconds":0,"max_workers":0})"},
    {&stored_rewrite<WorkExecutionLimits>, "[4294967295,4294967295,4294967295,4294967295,255]",
     R"({"model_tokens":4294967295,"cost_micro_usd":4294967295,"operations":4294967295,)"
     R"("timeout_seconds":4294967295,"max_workers":255})"},
    {&stored_rewrite<WorkCapability>, R"({"kind":"synthesize"})", R"({"kind":"synthesize"})"},
    {&stored_rewrite<WorkCapability>, R"(["coordinate_public_discovery",3])",
     R"({"kind":"coordinate_public_discovery","max_hops":3})"},
    // A question with only its required keys, in either form.
    {&stored_rewrite<WorkQuestion>, R"({"state":"active","author":"user","id":"$QUESTION","prompt":"","options":[]})",
     kQuestionMinimal},
    {&stored_rewrite<WorkQuestion>, R"([null,null,"active","user",null,"$QUESTION","",[],null])", kQuestionMinimal},
    {&stored_rewrite<WorkQuestion>,
     R"({"basis_revision":null,"state":{"active":null},"author":{"user":null},"answer_author":{"user":null},)"
     R"("id":"$QUESTION","prompt":"","options":["a","a"]})",
     R"({"basis_revision":null,"objective_revision":null,"state":"active","author":"user","answer_author":"user",)"
     R"("id":"$QUESTION","prompt":"","options":["a","a"],"answer":null})"},
    // No relation between fields is judged: answered without an answer, an answer outside the options.
    {&stored_rewrite<WorkQuestion>,
     R"({"state":"answered","author":"other_agent","id":"$QUESTION","prompt":"p","options":["x"],"answer":""})",
     R"({"basis_revision":null,"objective_revision":null,"state":"answered","author":"other_agent",)"
     R"("answer_author":null,"id":"$QUESTION","prompt":"p","options":["x"],"answer":""})"},
};

// A struct is read from an object with its keys in any order, or from an array whose elements
// follow the declared order; it is written back as an object in declared order either way. A plain
// variant is read as its name or as an object that maps the name to null, so {"mechanical":null}
// is written back as "mechanical". Capabilities carry their variant under a kind key, or as the
// first element of an array: ["coordinate_public_discovery",3] becomes an object with that kind
// and max_hops 3. Repeated dependencies and options are kept as they are.
TEST(PlanReaders, StoredTextsRead) {
  // Each row carries its own rewrite function, which fixes the type to read, so one table can mix
  // types. The comparison is on the whole text, so key order and omitted keys count. Null and
  // empty are told apart: a request of null disappears from an execution specification, while an
  // empty request is kept as "". The largest revision that reads is 9223372036854775807, the top
  // of a signed 64-bit integer, and it is held as a string, as every revision is here.
  expect_rows(kReads);
}

// The key names in declared order, quoted as the refusal for an unknown key lists them. The same
// order governs the array form of a question and the text it is written back as. A key that is
// added, renamed or moved therefore has to change here, in the minimal question above and in the
// rows that give a question as an array.
constexpr const char* kQuestionKeys = "`basis_revision`, `objective_revision`, `state`, `author`, `answer_author`, "
                                      "`id`, `prompt`, `options`, `answer`";

// Arrays fail differently at each end. Three elements for a plan node give an invalid length,
// while a fifth gives "trailing characters", because the reader stops after the fourth and finds
// more text. Numbers are tested just past their range: 256 for u8 and 4294967296 for u32. A number
// written as 1e2 counts as floating point and is refused, although its value is whole. A revision
// must be a string of digits without a sign or leading zero, from 1 up to the signed 64-bit
// maximum, so "0", "01", "+1" and "9223372036854775808" all fail.
const RefusalRow kRefusals[] = {
    // Plan nodes.
    {&stored_refusal<WorkPlanNode>, R"({"id":"01j9zq0000000000000000n0de","objective":"","dependencies":[],)"
                                    R"("outputs":[]})",
     "invalid WorkPlanNodeId"},
    {&stored_refusal<WorkPlanNode>, R"(["$NODE","o",[]])", "invalid length 3, expected struct WorkPlanNode with 4 elements"},
    {&stored_refusal<WorkPlanNode>, R"(["$NODE","o",[],[],[]])", "trailing characters"},
    {&stored_refusal<WorkPlanNode>, R"({"objective":"o","dependencies":[],"outputs":[]})", "missing field `id`"},
    {&stored_refusal<WorkPlanNode>, R"({"id":"$NODE","objective":"o","objective":"p","dependencies":[],"outputs":[]})",
     "duplicate field `objective`"},
    {&stored_refusal<WorkPlanNode>, R"({"id":"$NODE","Objective":"o","dependencies":[],"outputs":[]})",
     "unknown field `Objective`, expected one of `id`, `objective`, `dependencies`, `outputs`"},
    {&stored_refusal<WorkPlanNode>, "null", "invalid type: null, expected struct WorkPlanNode"},
    {&stored_refusal<WorkPlanNode>, R"({"id":"$NODE","objective":"o","dependencies":null,"outputs":[]})",
     "invalid type: null, expected a sequence"},
    // Review values.
    {&stored_refusal<WorkExpectedOutput>, R"({"name":"a","description":"d","review":{"user_acceptance":1}})",
     "invalid type: integer `1`, expected unit"},
    {&stored_refusal<WorkExpectedOutput>,
     R"({"name":"a","description":"d","review":{"user_acceptance":null,"mechanical":null}})", "expected value"},
    {&stored_refusal<WorkExpectedOutput>, R"({"name":"a","description":"d","review":"User_acceptance"})",
     "unknown variant `User_acceptance`, expected one of `mechanical`, `source_mapped_needs_review`, "
     "`user_acceptance`"},
    {&stored_refusal<WorkExpectedOutput>, R"(["a","d"])",
     "invalid length 2, expected struct WorkExpectedOutput with 3 elements"},
    // Execution specifications.
    {&stored_refusal<WorkExecutionSpec>, R"(["7",@LIMITS])",
     "invalid length 2, expected struct WorkExecutionSpec with 5 elements"},
    {&stored_refusal<WorkExecutionSpec>, R"({"plan_revision":"0","limits":@LIMITS,"nodes":[]})", "invalid Work revision"},
    {&stored_refusal<WorkExecutionSpec>, R"({"plan_revision":"01","limits":@LIMITS,"nodes":[]})", "invalid Work revision"},
    {&stored_refusal<WorkExecutionSpec>, R"({"plan_revision":"+1","limits":@LIMITS,"nodes":[]})", "invalid Work revision"},
    {&stored_refusal<WorkExecutionSpec>, R"({"plan_revision":"9223372036854775808","limits":@LIMITS,"nodes":[]})",
     "invalid Work revision"},
    {&stored_refusal<WorkExecutionSpec>, R"({"plan_revision":1,"limits":@LIMITS,"nodes":[]})",
     "invalid type: integer `1`, expected a string"},
    {&stored_refusal<WorkExecutionSpec>, R"({"plan_revision":"1","limits":@LIMITS})", "missing field `nodes`"},
    {&stored_refusal<WorkExecutionSpec>, R"({"plan_revision":"1","limits":@LIMITS,"nodes":[],"parent":null})",
     "unknown field `parent`, expected one of `plan_revision`, `limits`, `nodes`, `context`, `request`"},
    {&stored_refusal<WorkNodeExecutionSpec>, R"(["$NODE",["synthesize"],@LIMITS])",
     R"(invalid type: sequence, expected a string)"},
    {&stored_refusal<WorkNodeExecutionSpec>, R"(["$NODE",null,["synthesize"]])",
     "invalid length 3, expected struct WorkNodeExecutionSpec with 4 elements"},
    {&stored_refusal<WorkNodeExecutionSpec>, R"({"node":"$NODE","parent":"n","capability":["synthesize"],)"
                                             R"("limits":@LIMITS})",
     "invalid WorkPlanNodeId"},
    // Limits.
    {&stored_refusal<WorkExecutionLimits>, R"({"model_tokens":1,"cost_micro_usd":1,"operations":1,)"
                                           R"("timeout_seconds":1,"max_workers":256})",
     "invalid value: integer `256`, expected u8"},
    {&stored_refusal<WorkExecutionLimits>, R"({"model_tokens":-1,"cost_micro_usd":1,"operations":1,)"
                                           R"("timeout_seconds":1,"max_workers":1})",
     "invalid value: integer `-1`, expected u32"},
    {&stored_refusal<WorkExecutionLimits>, R"({"model_tokens":1,"cost_micro_usd":4294967296,"operations":1,)"
                                           R"("timeout_seconds":1,"max_workers":1})",
     "invalid value: integer `4294967296`, expected u32"},
    {&stored_refusal<WorkExecutionLimits>, R"({"model_tokens":1,"cost_micro_usd":1,"operations":1.5,)"
                                           R"("timeout_seconds":1,"max_workers":1})",
     "invalid type: floating point `1.5`, expected u32"},
    {&stored_refusal<WorkExecutionLimits>, R"({"model_tokens":1,"cost_micro_usd":1,"operations":1e2,)"
                                           R"("timeout_seconds":1,"max_workers":1})",
     "invalid type: floating point `100.0`, expected u32"},
    {&stored_refusal<WorkExecutionLimits>, "[1,1,1,1]", "invalid length 4, expected struct WorkExecutionLimits with 5 elements"},
    // Capabilities.
    {&stored_refusal<WorkCapability>, R"({"max_hops":1})", "missing field `kind`"},
    {&stored_refusal<WorkCapability>, R"({"kind":"browse"})",
     "unknown variant `browse`, expected one of `public_search`, `coordinate_public_research`, `public_discovery`, "
     "`coordinate_public_discovery`, `public_browse`, `coordinate`, `synthesize`, `account_read`, "
     "`account_update`, `agent`"},
    {&stored_refusal<WorkCapability>, R"({"kind":"coordinate_public_discovery"})", "missing field `max_hops`"},
    {&stored_refusal<WorkCapability>, R"({"kind":"coordinate_public_discovery","max_hops":256})",
     "invalid value: integer `256`, expected u8"},
    {&stored_refusal<WorkCapability>, R"({"kind":"coordinate_public_discovery","max_hops":1,"scope":null})",
     "unknown field `scope`, expected `max_hops`"},
    {&stored_refusal<WorkCapability>, "7", "invalid type: integer `7`, expected internally tagged enum WorkCapability"},
    // Questions: the required keys, each reported in declared order.
    {&stored_refusal<WorkQuestion>, "{}", "missing field `state`"},
    {&stored_refusal<WorkQuestion>, R"({"state":"active"})", "missing field `author`"},
    {&stored_refusal<WorkQuestion>, R"({"state":"active","author":"user"})", "missing field `id`"},
    {&stored_refusal<WorkQuestion>, R"({"state":"active","author":"user","id":"$QUESTION"})", "missing field `prompt`"},
    {&stored_refusal<WorkQuestion>, R"({"options":[],"prompt":"","author":"user","state":"active"})",
     "missing field `id`"},
    {&stored_refusal<WorkQuestion>, R"([null,null,"active","user",null,"$QUESTION","",[]])",
     "invalid length 8, expected struct WorkQuestion with 9 elements"},
    {&stored_refusal<WorkQuestion>, R"({"basis_revision":5,"state":"active","author":"user","id":"$QUESTION",)"
                                    R"("prompt":"","options":[]})",
     "invalid type: integer `5`, expected a string"},
    {&stored_refusal<WorkQuestion>, R"({"objective_revision":"01","state":"active","author":"user",)"
                                    R"("id":"$QUESTION","prompt":"","options":[]})",
     "invalid Work revision"},
    {&stored_refusal<WorkQuestion>, R"({"state":"active","author":"user","answer_author":"User","id":"$QUESTION",)"
                                    R"("prompt":"","options":[]})",
     "unknown variant `User`, expected one of `user`, `primary_agent`, `other_agent`, `legacy_unknown`"},
    {&stored_refusal<WorkQuestion>, R"({"state":"active","author":"user","id":"$QUESTION","prompt":"",)"
                                    R"("options":["a",1]})",
     "invalid type: integer `1`, expected a string"},
    {&stored_refusal<WorkQuestion>, R"({"state":"active","author":"user","id":"$QUESTION","prompt":"",)"
                                    R"("options":"a"})",
     R"(invalid type: string "a", expected a sequence)"},
    {&stored_refusal<WorkQuestion>, R"({"state":"active","author":"user","id":"$QUESTION","prompt":"","options":[],)"
                                    R"("answer":"a","answer":"b"})",
     "duplicate field `answer`"},
};

// The message depends on where reading stops, not on what a person would call the mistake. A node
// execution specification given as an array without its parent has its capability read in the
// parent's place, so it is refused for a sequence where a string belongs and not for its length. A
// review object with two variants fails with "expected value", even though each would read alone.
// A key given twice is refused at the second one, whatever its value.
TEST(PlanReaders, RefusalsNameWhatFailed) {
  // The messages are matched in full, including the list of accepted names, so adding a variant or
  // a field to one of these types changes the expected text of its rows. The wording also depends
  // on the number of names: a single accepted field is given as "expected `max_hops`", without the
  // "one of" used for longer lists.
  expect_refused(kRefusals);
}

// The input also lacks the author, the id, the prompt and the options, yet the unknown key is what
// gets reported: it is refused as soon as it is met, while missing keys can only be known once the
// object has ended. Key names are case-sensitive, so "Answer" does not stand for "answer", and a
// null value does not excuse an unknown key.
TEST(PlanReaders, UnknownQuestionKeysListTheNineInOrder) {
  // The first half is made a std::string because two character pointers cannot be added together.
  EXPECT_EQ(stored_refusal<WorkQuestion>(R"({"state":"active","Answer":null})"),
            std::string("unknown field `Answer`, expected one of ") + kQuestionKeys);
}

}  // namespace plan_readers_test
}  // namespace nomvel::core::work
