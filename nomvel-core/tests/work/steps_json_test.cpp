/*
 * Checks the JSON of step measurements, step kinds, confirm records and step facts by building the
 * C++ values and comparing them with literal text in both directions. Most cases pass a text and a
 * value to expect_round_trip; inputs that must fail go through refusal, which yields the message,
 * or kRead when the text is accepted. The kCounts text is the shared base: tests wrap it in
 * braces, put optional keys in front of it, or cut and replace parts of it to make one fault at a
 * time. Two further tests look at registry entries, and the last checks how cost bases combine.
 */
#include "nomvel/core/work/steps_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/execution_evidence.hpp"
#include "nomvel/core/work/objects_json.hpp"
#include "nomvel/json/registry.hpp"
#include "work/json_rows.hpp"

namespace nomvel::core::work::runtime {
namespace work_steps_json_test {

using test_support::expect_round_trip;
using test_support::kRead;
using test_support::refusal;

// The required counts at zero followed by the basis, in written order and without braces. Several
// tests depend on this exact layout: the counts each end in a comma because the basis comes last,
// and optional keys such as outcome can be put in front because they are written before the
// counts.
const std::string kCounts =
    R"("wall_millis":0,"decision_calls":0,"emulation_calls":0,"planner_calls":0,"native_actions":0,)"
    R"("model_tokens":0,"cost_micro_usd":0,"cost_basis":"exact")";

// A default value writes no optional key but does write its zeros, and its basis is exact. The
// second value raises some counts to their limits and leaves others, such as emulation_calls, at
// zero to show that a zero is still written beside larger numbers.
TEST(WorkStepMeasurementsJson, OptionalValuesOmittedCountsAlwaysWritten) {
  expect_round_trip("{" + kCounts + "}", WorkStepMeasurementsV1{});
  WorkStepMeasurementsV1 m;
  m.outcome = page_outcome::Refused{WorkPageFailureStageV1::Navigation};
  m.resolved_handoff = WorkPageHandoffKindV1::SignInAndCheck;
  m.image_disclosure = WorkPageImageDisclosureV1::SiteConsent;
  m.wall_millis = 4294967295u;
  m.decision_calls = 65535;
  m.native_actions = 2;
  // Differs from the default, so the text proves that the basis is taken from the value.
  m.cost_basis = WorkCostBasis::Reserved;
  expect_round_trip(std::string(R"({"outcome":{"kind":"refused","stage":"navigation"},)") +
                        R"("resolved_handoff":"sign_in_and_check","image_disclosure":"site_consent",)" +
                        R"("wall_millis":4294967295,"decision_calls":65535,"emulation_calls":0,"planner_calls":0,)" +
                        R"("native_actions":2,"model_tokens":0,"cost_micro_usd":0,"cost_basis":"reserved"})",
                    m);
}

TEST(WorkStepMeasurementsJson, MissingOrOversizedCountsAreRefused) {
  const std::string full = "{" + kCounts + "}";
  // Paired by position with the keys in the loop below; the two lists must keep the same order and
  // length.
  const char* const messages[] = {
      "missing field `wall_millis`",    "missing field `decision_calls`", "missing field `emulation_calls`",
      "missing field `planner_calls`",  "missing field `native_actions`", "missing field `model_tokens`",
      "missing field `cost_micro_usd`",
  };
  // The index is declared in the loop header and moves on once per key, in step with messages.
  // Each key text includes its trailing comma, so cutting it out leaves well-formed JSON and the
  // missing field is the sole fault.
  for (std::size_t at = 0; const char* key : {"\"wall_millis\":0,", "\"decision_calls\":0,", "\"emulation_calls\":0,",
                                              "\"planner_calls\":0,", "\"native_actions\":0,", "\"model_tokens\":0,",
                                              "\"cost_micro_usd\":0,"}) {
    // A fresh copy for each key; cutting from one shared string would leave earlier counts missing
    // too, and the first of them could be reported instead.
    std::string text = full;
    text.erase(text.find(key), std::string(key).size());
    EXPECT_EQ(refusal<WorkStepMeasurementsV1>(text), messages[at++]) << key;
  }
  // The basis is last, so here the comma in front is cut instead of one behind. Unlike the counts,
  // the basis may be missing.
  std::string no_basis = full;
  no_basis.erase(no_basis.find(R"(,"cost_basis":"exact")"), std::string(R"(,"cost_basis":"exact")").size());
  EXPECT_EQ(refusal<WorkStepMeasurementsV1>(no_basis), kRead);

  struct Row {
    std::string from, to;
    bool read;
  };
  // Pairs around the limits: 65535 fits a count of calls and 65536 does not, 4294967295 fits the
  // cost and 4294967296 does not fit the tokens. A negative count is refused, and basis names are
  // case-sensitive.
  const Row rows[] = {
      {R"("decision_calls":0)", R"("decision_calls":65536)", false},
      {R"("native_actions":0)", R"("native_actions":65535)", true},
      {R"("planner_calls":0)", R"("planner_calls":-1)", false},
      {R"("model_tokens":0)", R"("model_tokens":4294967296)", false},
      {R"("cost_micro_usd":0)", R"("cost_micro_usd":4294967295)", true},
      {R"("cost_basis":"exact")", R"("cost_basis":"priced")", true},
      {R"("cost_basis":"exact")", R"("cost_basis":"Exact")", false},
  };
  for (const auto& row : rows) {
    std::string text = full;
    // The from text must occur in full. If the layout of kCounts changes, find returns npos and
    // replace throws std::out_of_range, which fails the test.
    text.replace(text.find(row.from), row.from.size(), row.to);
    // Compares acceptance alone, so the wording of these refusals is not pinned here.
    EXPECT_EQ(refusal<WorkStepMeasurementsV1>(text) == kRead, row.read) << row.to;
  }
}

TEST(WorkStepMeasurementsJson, OutcomesReadOnlyFromTheirTaggedObjects) {
  struct Row {
    std::string outcome;
    bool read;
  };
  // An outcome is an object with a kind tag, even when it has no other field, so the bare string
  // "completed" is refused. The refused outcome needs its stage as well, and both names match in
  // their lower-case stored spelling only.
  const Row rows[] = {
      {R"({"kind":"completed"})", true},
      {R"({"kind":"needs_sign_in"})", true},
      {R"({"kind":"outcome_unknown"})", true},
      {R"({"kind":"refused","stage":"admission"})", true},
      {R"({"kind":"refused"})", false},
      {R"({"kind":"refused","stage":"Admission"})", false},
      {R"({"kind":"NeedsSignIn"})", false},
      {R"({"kind":"done"})", false},
      {R"("completed")", false},
      {R"({})", false},
  };
  for (const auto& row : rows) {
    // The outcome goes before the counts because that is its written place; the accepted text can
    // then be compared byte for byte with what is written back.
    const std::string text = R"({"outcome":)" + row.outcome + "," + kCounts + "}";
    auto read = json::read<WorkStepMeasurementsV1>(text, json::work_conventions);
    EXPECT_EQ(read.has_value(), row.read) << row.outcome;
    // EXPECT_EQ does not end the test, so a row that was refused must not be dereferenced here.
    if (read) {
      EXPECT_EQ(json::write(*read), text);
    }
  }
  EXPECT_EQ(json::write(WorkPageOutcomeV1{page_outcome::Completed{}}), R"({"kind":"completed"})");
  EXPECT_EQ(json::write(WorkPageOutcomeV1{page_outcome::TooManySteps{}}), R"({"kind":"too_many_steps"})");
}

// Each row: a step kind's JSON as written, and whether it reads back.
TEST(WorkStepKindJson, VariantsAndTheirOmissionRules) {
  using namespace step_kind;
  struct Row {
    WorkStepKindV1 kind;
    std::string text;
  };
  // The order of the C++ initialisers is not the written order: Read takes its collection last,
  // yet the text has it before goal. The literals for verbatim also differ, since "v\nw" holds a
  // real line break and the raw string holds its JSON escape. EditFile with empty old and new
  // still writes both, because an empty required string is not an absent value. In the Ask row
  // with choice 1, the answer "b" stands at zero-based position 1 of the options.
  const Row rows[] = {
      {Turn{}, R"({"kind":"turn"})"},
      {Publish{}, R"({"kind":"publish"})"},
      {Search{"q"}, R"({"kind":"search","query":"q"})"},
      {Read{"https://a.example/", std::nullopt, std::nullopt}, R"({"kind":"read","url":"https://a.example/"})"},
      {Read{"u", "g", "v\nw", collection::WorkBrowseCollection{"t", {}, 2}},
       R"({"kind":"read","url":"u","collection":{"title":"t","columns":[],"max_items":2},"goal":"g",)"
       R"("verbatim":"v\nw"})"},
      {Discover{"q"}, R"({"kind":"discover","query":"q"})"},
      {EditBlock{"r", "7"}, R"({"kind":"edit_block","resource":"r","expected_revision":"7"})"},
      {Ask{"p?", {}, std::nullopt, std::nullopt}, R"({"kind":"ask","prompt":"p?","options":[]})"},
      {Ask{"p?", {"a", "b"}, "a", WorkAskPurposeV1::Folder},
       R"({"kind":"ask","prompt":"p?","options":["a","b"],"answer":"a","purpose":"folder"})"},
      {Ask{"p?", {"a", "b"}, "b", std::nullopt, std::nullopt, 1},
       R"({"kind":"ask","prompt":"p?","options":["a","b"],"answer":"b","choice":1})"},
      {Steer{"s"}, R"({"kind":"steer","text":"s"})"},
      {List{"/p", std::nullopt}, R"({"kind":"list","path":"/p","depth":null})"},
      {List{"/p", 255}, R"({"kind":"list","path":"/p","depth":255})"},
      {ReadFile{"/f", std::nullopt, std::nullopt}, R"({"kind":"read_file","path":"/f","offset":null,"limit":null})"},
      {ReadFile{"/f", 1, 50}, R"({"kind":"read_file","path":"/f","offset":1,"limit":50})"},
      {SearchFiles{"/p", "x", std::nullopt, std::nullopt},
       R"({"kind":"search_files","path":"/p","query":"x","glob":null,"regex":null})"},
      {SearchFiles{"/p", "x", "*.c", false},
       R"({"kind":"search_files","path":"/p","query":"x","glob":"*.c","regex":false})"},
      {WriteFile{"/f", "c", std::nullopt}, R"({"kind":"write_file","path":"/f","content":"c"})"},
      {WriteFile{"/f", "c", false}, R"({"kind":"write_file","path":"/f","content":"c","decision":false})"},
      {EditFile{"/f", "a", "b", {}, std::nullopt}, R"({"kind":"edit_file","path":"/f","old":"a","new":"b"})"},
      {EditFile{"/f", "", "", {{"a", "b"}}, true},
       R"({"kind":"edit_file","path":"/f","old":"","new":"","replacements":[{"old":"a","new":"b"}],)"
       R"("decision":true})"},
      {MoveFile{"/a", "/b", std::nullopt}, R"({"kind":"move_file","from":"/a","to":"/b","decision":null})"},
      {DeleteFile{"/a", std::nullopt}, R"({"kind":"delete_file","path":"/a","decision":null})"},
      {DeleteFile{"/a", true}, R"({"kind":"delete_file","path":"/a","decision":true})"},
      {RunCommand{"/w", "make", std::nullopt, std::nullopt},
       R"({"kind":"run_command","cwd":"/w","command":"make","timeout_secs":null,"decision":null})"},
      {RunCommand{"/w", "make", 60, false},
       R"({"kind":"run_command","cwd":"/w","command":"make","timeout_secs":60,"decision":false})"},
      {Finish{}, R"({"kind":"finish"})"},
      {Finish{{"a", "b"}, "Trip"}, R"({"kind":"finish","followups":["a","b"],"title":"Trip"})"},
      {Call{WorkConnectionCallV1{"gh", "issues", "list", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
       R"({"kind":"call","call":{"service":"gh","tool":"issues","verb":"list"}})"},
  };
  for (const auto& row : rows) expect_round_trip(row.text, row.kind);
}

// The first half covers absent keys and null or empty values that read as the same step; the
// second pins the messages for wrong tags, missing fields and numbers past a u8.
TEST(WorkStepKindJson, MissingKeysReadAsNoneAndWrongFormsAreRefused) {
  using namespace step_kind;
  // Keys written as null may be missing; keys left out may be missing too.
  struct Read_ {
    std::string text;
    WorkStepKindV1 kind;
  };
  const Read_ reads[] = {
      {R"({"kind":"list","path":"/p"})", List{"/p", std::nullopt}},
      {R"({"kind":"read_file","path":"/f","limit":null})", ReadFile{"/f", std::nullopt, std::nullopt}},
      {R"({"kind":"search_files","path":"/p","query":"x"})", SearchFiles{"/p", "x", std::nullopt, std::nullopt}},
      {R"({"kind":"move_file","from":"/a","to":"/b"})", MoveFile{"/a", "/b", std::nullopt}},
      {R"({"kind":"run_command","cwd":"/w","command":"c"})", RunCommand{"/w", "c", std::nullopt, std::nullopt}},
      {R"({"kind":"edit_file","path":"/f","old":"a","new":"b","replacements":[]})",
       EditFile{"/f", "a", "b", {}, std::nullopt}},
      {R"({"kind":"finish","followups":[]})", Finish{}},
  };
  // The result is compared with the expected kind directly, so a refusal fails the row as well as
  // a wrong value does.
  for (const auto& row : reads)
    EXPECT_EQ(json::read<WorkStepKindV1>(row.text, json::work_conventions), row.kind) << row.text;

  // One message for each text in the loop below, matched by position. The first two show that the
  // C++ names Turn and EditBlock are not accepted as stored tags.
  const char* const messages[] = {
      "unknown variant `Turn`, expected one of `turn`, `search`, `read`, `discover`, `edit_block`, `publish`, `ask`, "
      "`steer`, `list`, `read_file`, `search_files`, `write_file`, `edit_file`, `move_file`, `delete_file`, "
      "`run_command`, `finish`, `confirm`, `call`",
      "unknown variant `EditBlock`, expected one of `turn`, `search`, `read`, `discover`, `edit_block`, `publish`, "
      "`ask`, `steer`, `list`, `read_file`, `search_files`, `write_file`, `edit_file`, `move_file`, `delete_file`, "
      "`run_command`, `finish`, `confirm`, `call`",
      "unknown variant `edit`, expected one of `turn`, `search`, `read`, `discover`, `edit_block`, `publish`, `ask`, "
      "`steer`, `list`, `read_file`, `search_files`, `write_file`, `edit_file`, `move_file`, `delete_file`, "
      "`run_command`, `finish`, `confirm`, `call`",
      "missing field `kind`",
      R"(invalid type: string "turn", expected internally tagged enum WorkStepKindV1)",
      "missing field `options`",
      "missing field `query`",
      "invalid value: integer `256`, expected u8",
      "missing field `confirm`",
      "invalid value: integer `256`, expected u8",
  };
  // A text added here without a message at the same place shifts all later pairs, and a surplus
  // text would read past the end of messages.
  for (std::size_t at = 0;
       const char* text :
       {R"({"kind":"Turn"})", R"({"kind":"EditBlock","resource":"r","expected_revision":"1"})", R"({"kind":"edit"})",
        R"({"query":"q"})", R"("turn")", R"({"kind":"ask","prompt":"p"})", R"({"kind":"search"})",
        R"({"kind":"list","path":"/p","depth":256})", R"({"kind":"confirm"})",
        R"({"kind":"read","url":"u","collection":{"title":"t","columns":[],"max_items":256}})"}) {
    EXPECT_EQ(refusal<WorkStepKindV1>(text), messages[at++]) << text;
  }
}

// The record sits under its own confirm key beside the tag, not merged into the step object. The
// first round trip leaves out what is unset, including a false run_option; the second fills those
// fields and checks the record on its own, without the step around it.
TEST(WorkStepKindJson, ConfirmHoldsItsRecordDirectly) {
  WorkConfirmV1 confirm;
  confirm.site = "shop.example";
  confirm.category = WorkConfirmCategoryV1::Purchase;
  confirm.headline = "Buy";
  confirm.action = "Place order";
  expect_round_trip(R"({"kind":"confirm","confirm":{"site":"shop.example","category":"purchase","headline":"Buy",)"
                    R"("action":"Place order"}})",
                    WorkStepKindV1{step_kind::Confirm{confirm}});
  confirm.text = "t";
  confirm.facts = {{"Total", "$5"}};
  confirm.page = *ids::WorkStepId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0X3");
  confirm.provenance = {"dom"};
  confirm.run_option = true;
  confirm.decision = WorkConfirmDecisionV1::AllowedForRun;
  expect_round_trip(std::string(R"({"site":"shop.example","category":"purchase","headline":"Buy",)") +
                        R"("action":"Place order","text":"t","facts":[{"label":"Total","value":"$5"}],)" +
                        R"("page":"01HZX3K5Q8M4N7P2R9S6T1V0X3","provenance":["dom"],"run_option":true,)" +
                        R"("decision":"allowed_for_run"})",
                    confirm);
  EXPECT_EQ(refusal<WorkConfirmV1>(R"({"site":"s","category":"purchase","headline":"h"})"), "missing field `action`");
}

// The two types share one JSON shape but remain separate types, so each is read, refused and
// registered on its own.
TEST(WorkConfirmFactJson, SameShapeAsALabelledValueUnderItsOwnEntry) {
  const std::string pair = R"({"label":"Total","value":"$5"})";
  expect_round_trip(pair, WorkConfirmFactV1{"Total", "$5"});
  expect_round_trip(pair, WorkLabelledV1{"Total", "$5"});
  const std::string with_kind = R"({"label":"Total","value":"$5","kind":"text"})";
  EXPECT_EQ(refusal<WorkLabelledV1>(with_kind), "unknown field `kind`, expected `label` or `value`");
  EXPECT_EQ(refusal<WorkConfirmFactV1>(with_kind), "unknown field `kind`, expected `label` or `value`");
  EXPECT_EQ(refusal<WorkConfirmFactV1>(R"({"label":"Total"})"), "missing field `value`");

  json::Registry r;
  r.add<WorkConfirmFactV1>();
  r.add<WorkLabelledV1>();
  // The paths differ in their module, runtime against objects, and that keeps the two entries
  // apart.
  const auto* confirm = r.find("nomvel_core::work::runtime::WorkConfirmFactV1");
  const auto* labelled = r.find("nomvel_core::work::objects::WorkLabelledV1");
  // These must be ASSERT and not EXPECT: the pointers are dereferenced next, and the loop below
  // indexes two fields in both entries.
  ASSERT_TRUE(confirm && labelled);
  ASSERT_EQ(confirm->fields.size(), 2u);
  ASSERT_EQ(labelled->fields.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(confirm->fields[i].name, labelled->fields[i].name);
    EXPECT_EQ(confirm->fields[i].type.to_string(), labelled->fields[i].type.to_string());
  }
}

// The step has a kind key whose value is an object with its own kind tag. Both levels must
// survive, and a plain string in place of the inner object is refused.
TEST(WorkStepFactJson, KindAtTwoLevelsAndOptionalKeysOmitted) {
  const std::string id = "01HZX3K5Q8M4N7P2R9S6T1V0X3";
  WorkStepFact step;
  step.id = *ids::WorkStepId::read_text(id);
  step.turn = 2;
  step.kind = step_kind::Search{"q"};
  step.status = WorkStepStatus::Succeeded;
  expect_round_trip(R"({"id":")" + id + R"(","turn":2,"kind":{"kind":"search","query":"q"},"status":"succeeded"})",
                    step);

  step.kind = step_kind::RunCommand{"/w", "ls", std::nullopt, true};
  step.note = "listed";
  // The optional has to hold a value before outcome is set through the arrow. Its other members
  // keep their defaults, which is why kCounts can stand for them in the expected text.
  step.measurements = WorkStepMeasurementsV1{};
  step.measurements->outcome = page_outcome::Completed{};
  step.local = WorkLocalStepV1{};
  step.local->output = WorkCommandOutputV1{1, "a", 1, false};
  step.model_fault = WorkModelFaultV1::RateLimited;
  expect_round_trip(R"({"id":")" + id +
                        R"(","turn":2,"kind":{"kind":"run_command","cwd":"/w","command":"ls","timeout_secs":null,)"
                        R"("decision":true},"status":"succeeded","note":"listed","measurements":{"outcome":)"
                        R"({"kind":"completed"},)" +
                        kCounts +
                        R"(},"local":{"output":{"elapsed_ms":1,"text":"a","bytes":1,"truncated":false}},)"
                        R"("model_fault":"rate_limited"})",
                    step);
  EXPECT_EQ(refusal<WorkStepFact>(R"({"id":")" + id + R"(","turn":2,"status":"running"})"), "missing field `kind`");
  EXPECT_EQ(refusal<WorkStepFact>(R"({"id":")" + id + R"(","turn":2,"kind":"turn","status":"running"})"),
            R"(invalid type: string "turn", expected internally tagged enum WorkStepKindV1)");
}

TEST(WorkStepRegistry, EntriesUnderTheRuntimeModule) {
  json::Registry r;
  // Adding the step fact alone must bring in the types it refers to, directly or through other
  // types; the lookups below rely on that.
  r.add<WorkStepFact>();
  EXPECT_TRUE(r.dangling_references().empty());
  EXPECT_TRUE(r.conflicts().empty());
  for (const char* name : {"WorkStepFact", "WorkStepKindV1", "WorkStepMeasurementsV1", "WorkPageOutcomeV1",
                           "WorkPageFailureStageV1", "WorkPageHandoffKindV1", "WorkPageImageDisclosureV1",
                           "WorkCostBasis", "WorkConfirmV1", "WorkConfirmFactV1"}) {
    const auto* entry = r.find(std::string("nomvel_core::work::runtime::") + name);
    // Stops the test on a missing name, since the entry is dereferenced on the next line.
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->name, name);
  }
  EXPECT_NE(r.find("nomvel_core::work::runtime::local::WorkLocalStepV1"), nullptr);
  EXPECT_NE(r.find("nomvel_core::work::collection::WorkBrowseCollection"), nullptr);
}

// A sum of calls is known only as well as its weakest call, in whatever order the calls settled.
TEST(WorkCostBasis, ASumTakesItsWeakestCall) {
  using B = WorkCostBasis;
  struct Row {
    std::vector<B> calls;
    B sum;
  };
  // From strongest to weakest the order is Exact, Priced, Reserved, so one reserved call makes the
  // whole sum reserved wherever it stands in the list. An empty list gives Exact, as no call
  // weakens it.
  const Row rows[] = {
      {{B::Exact, B::Reserved}, B::Reserved},
      {{B::Exact, B::Priced}, B::Priced},
      {{B::Priced, B::Reserved}, B::Reserved},
      {{B::Reserved, B::Priced, B::Exact}, B::Reserved},
      {{B::Exact, B::Exact, B::Exact}, B::Exact},
      {{B::Priced}, B::Priced},
      {{}, B::Exact},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(weakest_cost_basis(rows[i].calls), rows[i].sum) << "row " << i;
  }
}

}  // namespace
}  // namespace nomvel::core::work::runtime
