// The Work calls, replies, activity, context preview and invalidation events of the front-end contract: their wire
// forms, what their readers refuse, and the size gate in front of Work.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/work/context.hpp"
#include "nomvel/core/work/port.hpp"
#include "nomvel/ipc/work.hpp"
#include "nomvel/ipc/work_activity.hpp"
#include "nomvel/ipc/work_events.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/registry.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::work {
namespace work_records_test {

namespace ids = core::work::ids;
namespace runtime = core::work::runtime;
using core::work::WorkRevision;
using refusal_text::read_argument_back;
using refusal_text::read_back;
using refusal_text::replaced;

constexpr std::string_view kWorkText = "01HZX3K7M8N9P0Q1R2S3T4V5W6";
constexpr std::string_view kProfileText = "01HZX3K7M8N9P0Q1R2S3T4V5P0";
constexpr std::string_view kElementText = "01HZX3K7M8N9P0Q1R2S3T4V5E1";

template <class Id>
Id id_of(std::string_view text) {
  return *Id::parse_canonical(text);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "$WORK" stands for the Work identifier in the rows below.
std::string with_ids(std::string_view text) { return replaced(std::string(text), "$WORK", kWorkText); }

const json::UnionDecl& union_of(const json::TypeDecl& decl) { return dynamic_cast<const json::UnionDecl&>(decl); }
const json::EnumDecl& enum_of(const json::TypeDecl& decl) { return dynamic_cast<const json::EnumDecl&>(decl); }

std::string joined(std::span<const std::string_view> texts) {
  std::string out;
  for (const auto t : texts) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// ---- Calls ------------------------------------------------------------------------------------------------------

TEST(WorkCallJson, TheFirstPageQueryReadsAsListAndWritesBackByteForByte) {
  const std::string text =
      R"({"kind":"query","request":{"version":1,"query":{"kind":"list","after":null,"limit":20}}})";
  for (const auto options : {json::front_end, json::work_conventions}) {
    const auto call = json::read<WorkCallV1>(text, options);
    ASSERT_TRUE(call) << call.error().to_string();
    const auto* query = std::get_if<work_call::Query>(&*call);
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(query->request.version, 1);
    const auto* list = std::get_if<query_kind::List>(&query->request.query);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->after, std::nullopt);
    EXPECT_EQ(list->limit, 20);
    EXPECT_EQ(json::write(*call), text);
  }
}

struct CallRow {
  const char* text;
  const char* result;  // the JSON written back, or "refused: " and the refusal
};

TEST(WorkCallJson, CallsAndQueriesReadBackOrAreRefused) {
  static constexpr CallRow rows[] = {
      {R"({"kind":"query","request":{"version":1,"query":{"kind":"plan","work":"$WORK","revision":"7"}}})",
       R"({"kind":"query","request":{"version":1,"query":{"kind":"plan","work":"$WORK","revision":"7"}}})"},
      {R"({"kind":"query","request":{"version":1,"query":{"kind":"list","after":"$WORK","limit":32}}})",
       R"({"kind":"query","request":{"version":1,"query":{"kind":"list","after":"$WORK","limit":32}}})"},
      {R"({"kind":"query","request":{"version":1,"query":{"kind":"evidence","work":"$WORK",)"
       R"("link":{"extraction_id":"$WORK","source_id":3}}}})",
       R"({"kind":"query","request":{"version":1,"query":{"kind":"evidence","work":"$WORK",)"
       R"("link":{"extraction_id":"$WORK","source_id":3}}}})"},
      // The version is carried as read; refusing one other than 1 belongs to the call checks.
      {R"({"kind":"query","request":{"version":2,"query":{"kind":"projection","work":"$WORK"}}})",
       R"({"kind":"query","request":{"version":2,"query":{"kind":"projection","work":"$WORK"}}})"},
      // A kind that names no variant never reaches Work.
      {R"({"kind":"plan","request":{"version":1}})",
       "refused: unknown variant `plan`, expected one of `environment`, `query`, `author`, `execute`"},
      {R"({"kind":"query","request":{"version":1,"query":{"kind":"search","work":"$WORK"}}})",
       "refused: unknown variant `search`, expected one of `projection`, `list`, `plan_history`, `plan`, "
       "`evidence`"},
      {R"({"kind":"Query","request":{"version":1,"query":{"kind":"projection","work":"$WORK"}}})",
       "refused: unknown variant `Query`, expected one of `environment`, `query`, `author`, `execute`"},
      // A missing key other than a nullable one.
      {R"({"kind":"query","request":{"version":1,"query":{"kind":"list","after":null}}})",
       "refused: missing field `limit`"},
      {R"({"kind":"query","request":{"query":{"kind":"projection","work":"$WORK"}}})",
       "refused: missing field `version`"},
      {R"({"kind":"execute","command":{"version":1,"work":"$WORK","command":"$WORK",)"
       R"("intent":{"kind":"steer","execution":"$WORK","text":"t"}}})",
       "refused: missing field `expected_revision`"},
      {R"({"kind":"query","request":{"version":1,"query":{"kind":"list","after":null,"limit":20},"x":1}})",
       "refused: unknown field `x`, expected `version` or `query`"},
      // Identifiers: only the text that encodes back to itself.
      {R"({"kind":"query","request":{"version":1,"query":{"kind":"projection","work":"01hzx3k7m8n9p0q1r2s3t4v5w6"}}})",
       "refused: invalid WorkId"},
      {R"({"kind":"query","request":{"version":1,"query":{"kind":"projection","work":"8ZZZZZZZZZZZZZZZZZZZZZZZZZ"}}})",
       "refused: invalid WorkId"},
      {R"({"kind":"query","request":{"version":1,"query":{"kind":"list","after":"01HZX3K7M8N9P0Q1R2S3T4V5W","limit":1}}})",
       "refused: invalid WorkId"},
      {R"({"kind":"author","command":{"version":1,"command":"01HZX3K7M8N9P0Q1R2S3T4V5WL",)"
       R"("intent":{"kind":"create","objective":"o"}}})",
       "refused: invalid WorkCommandId"},
      // A revision is decimal text: never a JSON number, never a sign or a leading zero.
      {R"({"kind":"query","request":{"version":1,"query":{"kind":"plan","work":"$WORK","revision":7}}})",
       "refused: invalid type: integer `7`, expected a string"},
      {R"({"kind":"query","request":{"version":1,"query":{"kind":"plan","work":"$WORK","revision":"07"}}})",
       "refused: invalid Work revision"},
  };
  for (const auto& row : rows) {
    const std::string text = with_ids(row.text);
    const std::string expected = with_ids(row.result);
    EXPECT_EQ(read_back<WorkCallV1>(text), expected) << text;
    EXPECT_EQ(read_argument_back<WorkCallV1>(text), expected) << text;
  }
}

// The intents the call checks look inside arrive typed, not as raw JSON.
TEST(WorkCallJson, RuntimeAndAuthoringIntentsArriveAsTheCoreRecords) {
  WorkCommandV1 command;
  command.work = id_of<ids::WorkId>(kWorkText);
  command.expected_revision = *WorkRevision::from_value(12);
  command.command = id_of<ids::WorkCommandId>(kElementText);
  runtime::WorkExecutionSpec spec;
  spec.plan_revision = *WorkRevision::from_value(11);
  spec.nodes.emplace_back().capability = runtime::capability::Synthesize{};
  spec.request = "Compare three laptops";
  command.intent = runtime::intent::Approve{spec};

  const std::string text = json::write(WorkCallV1(work_call::Execute{command}));
  const auto call = json::read<WorkCallV1>(text, json::front_end);
  ASSERT_TRUE(call) << call.error().to_string();
  const auto* execute = std::get_if<work_call::Execute>(&*call);
  ASSERT_NE(execute, nullptr);
  EXPECT_EQ(execute->command, command);
  const auto* approve = std::get_if<runtime::intent::Approve>(&execute->command.intent);
  ASSERT_NE(approve, nullptr);
  ASSERT_EQ(approve->spec.nodes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<runtime::capability::Synthesize>(approve->spec.nodes[0].capability));

  const auto created = json::read<WorkCallV1>(
      R"({"kind":"author","command":{"version":1,"command":"01HZX3K7M8N9P0Q1R2S3T4V5W6",)"
      R"("intent":{"kind":"create","objective":"Plan a trip"}}})",
      json::front_end);
  ASSERT_TRUE(created) << created.error().to_string();
  const auto& intent = std::get<work_call::Author>(*created).command.intent;
  ASSERT_TRUE(std::holds_alternative<core::work::authoring_intent::Create>(intent));
  EXPECT_EQ(std::get<core::work::authoring_intent::Create>(intent).objective, "Plan a trip");
}

// ---- Replies ----------------------------------------------------------------------------------------------------

struct VariantRow {
  std::string_view kind;
  std::string_view keys;
};

TEST(WorkReplyJson, ThirteenVariantsInTableOrderWithEveryFieldRequired) {
  static constexpr VariantRow table[] = {
      {"public_read_admitted", "projection receipt replayed"},
      {"environment", "reply"},
      {"approval_draft", "work expected_revision spec"},
      {"account_grant_draft", "work grant"},
      {"projection", "projection"},
      {"authoring_applied", "receipt"},
      {"execution_applied", "projection receipt"},
      {"evidence", "evidence"},
      {"snapshot", "snapshot"},
      {"plan", "plan"},
      {"plan_history", "revisions"},
      {"page", "works next"},
      {"error", "error"},
  };
  const auto& decl = union_of(json_type(json::Tag<WorkReplyV1>{}));
  EXPECT_EQ(decl.tag(), "kind");
  ASSERT_EQ(decl.variant_texts().size(), std::size(table));
  for (std::size_t i = 0; i < std::size(table); ++i) {
    EXPECT_EQ(decl.variant_texts()[i], table[i].kind);
    const auto& fields = decl.variant_fields(i);
    EXPECT_EQ(joined(fields.keys), table[i].keys) << table[i].kind;
    for (const auto& field : fields.fields) {
      EXPECT_FALSE(field->rule.defaulted) << table[i].kind << "." << field->key;
      EXPECT_EQ(field->rule.skip, json::Skip::Never) << table[i].kind << "." << field->key;
    }
  }
}

core::work::port::WorkSummary summary(std::uint16_t revision) {
  core::work::port::WorkSummary s;
  s.id = id_of<ids::WorkId>(kWorkText);
  s.revision = *WorkRevision::from_value(revision);
  s.status = core::work::WorkAuthoringStatus::PlanReady;
  s.objective = "Compare laptops";
  return s;
}

runtime::WorkRuntimeProjection projection() {
  runtime::WorkRuntimeProjection p;
  p.work.id = id_of<ids::WorkId>(kWorkText);
  p.work.profile = id_of<core::ids::ProfileId>(kProfileText);
  p.work.revision = *WorkRevision::from_value(5);
  p.work.objective = "Compare laptops";
  p.interrupted.push_back(id_of<ids::WorkExecutionId>(kElementText));
  return p;
}

core::work::context::WorkContextDisclosureV1 disclosure() {
  core::work::context::WorkContextDisclosureV1 d;
  d.environment = id_of<ids::WorkEnvironmentId>(kWorkText);
  d.environment_revision = *WorkRevision::from_value(3);
  d.purpose = core::work::context::WorkContextPurpose::Agent;
  auto& item = d.items.emplace_back();
  item.element = id_of<ids::WorkElementId>(kElementText);
  item.title = "Budget";
  item.revision = "4";
  item.digest = std::string(64, 'a');
  item.bytes = 120;
  d.total_bytes = 120;
  d.tabs.push_back({"Docs", "docs.example.org", "/a", false});
  d.blocks = true;
  return d;
}

// One value of each reply variant, in table order.
std::vector<WorkReplyV1> one_of_each_reply() {
  runtime::WorkCommandReceipt receipt{id_of<ids::WorkCommandId>(kElementText), *WorkRevision::from_value(6),
                                      id_of<ids::WorkExecutionId>(kWorkText)};
  runtime::WorkAccountGrantV1 grant{"https://mail.example.com", "acct-1", std::nullopt, 2};
  core::work::WorkEvidencePreviewV1 preview;
  preview.link = {id_of<ids::WorkArtifactId>(kElementText), 2};
  preview.origin = "https://example.com";
  preview.text = "quoted";
  preview.source_bytes = 18'446'744'073'709'551'615ull;
  core::work::WorkPlanRevision plan;
  plan.revision = *WorkRevision::from_value(2);
  plan.context = disclosure();
  core::work::environment::reply::Page environments;
  environments.selected = id_of<ids::WorkEnvironmentId>(kWorkText);
  return {
      work_reply::PublicReadAdmitted{projection(), receipt, true},
      work_reply::Environment{environments},
      work_reply::ApprovalDraft{id_of<ids::WorkId>(kWorkText), *WorkRevision::from_value(9), {}},
      work_reply::AccountGrantDraft{id_of<ids::WorkId>(kWorkText), grant},
      work_reply::Projection{projection()},
      work_reply::AuthoringApplied{{id_of<ids::WorkCommandId>(kElementText), id_of<ids::WorkId>(kWorkText),
                                    *WorkRevision::from_value(1), false}},
      work_reply::ExecutionApplied{projection(), receipt},
      work_reply::Evidence{preview},
      work_reply::Snapshot{projection().work},
      work_reply::Plan{plan},
      work_reply::PlanHistory{{*WorkRevision::from_value(1), WorkRevision::from_value(WorkRevision::kMax).value()}},
      work_reply::Page{{summary(4)}, id_of<ids::WorkId>(kWorkText)},
      work_reply::Error{WorkFailureV1::OutcomeUnknown},
  };
}

TEST(WorkReplyJson, EveryVariantReadsBackAsWritten) {
  const auto replies = one_of_each_reply();
  ASSERT_EQ(replies.size(), std::variant_size_v<WorkReplyV1>);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i].index(), i);
    const WorkResponseV1 response(std::string(kProfileText), replies[i]);
    const std::string text = json::write(response);
    const auto read = json::read<WorkResponseV1>(text, json::work_conventions);
    ASSERT_TRUE(read) << text << "\n" << read.error().to_string();
    EXPECT_EQ(*read, response) << text;
    EXPECT_EQ(json::write(*read), text);
  }
}

TEST(WorkReplyJson, PagesAndPlanHistoriesKeepTheirExactText) {
  static constexpr CallRow rows[] = {
      // The last page says so with null, never by leaving the key out.
      {R"({"kind":"page","works":[{"lifecycle":"active","schema_version":2,"id":"$WORK","revision":"4",)"
       R"("status":"plan_ready","objective":"Compare laptops"}],"next":null})",
       R"({"kind":"page","works":[{"lifecycle":"active","schema_version":2,"id":"$WORK","revision":"4",)"
       R"("status":"plan_ready","objective":"Compare laptops"}],"next":null})"},
      {R"({"kind":"page","works":[]})", R"({"kind":"page","works":[],"next":null})"},
      {R"({"kind":"page","next":null})", "refused: missing field `works`"},
      {R"({"kind":"plan_history","revisions":["1","9223372036854775807"]})",
       R"({"kind":"plan_history","revisions":["1","9223372036854775807"]})"},
      // A revision is at most 2^63 - 1, the largest a stored revision can hold.
      {R"({"kind":"plan_history","revisions":["18446744073709551615"]})", "refused: invalid Work revision"},
      {R"({"kind":"plan_history","revisions":["0"]})", "refused: invalid Work revision"},
      {R"({"kind":"plan_history","revisions":[3]})", "refused: invalid type: integer `3`, expected a string"},
      {R"({"kind":"plan_history"})", "refused: missing field `revisions`"},
      {R"({"kind":"error","error":"capacity"})", R"({"kind":"error","error":"capacity"})"},
      {R"({"kind":"error","error":"Capacity"})",
       "refused: unknown variant `Capacity`, expected one of `invalid`, `capacity`, `conflict`, `not_found`, "
       "`profile_unavailable`, `unavailable`, `shutdown`, `outcome_unknown`, `review_required`"},
      // Replies that only the native host uses have no variant.
      {R"({"kind":"attempt_started","work":"$WORK"})",
       "refused: unknown variant `attempt_started`, expected one of `public_read_admitted`, `environment`, "
       "`approval_draft`, `account_grant_draft`, `projection`, `authoring_applied`, `execution_applied`, `evidence`, "
       "`snapshot`, `plan`, `plan_history`, `page`, `error`"},
  };
  for (const auto& row : rows) {
    const std::string text = with_ids(row.text);
    EXPECT_EQ(read_back<WorkReplyV1>(text), with_ids(row.result)) << text;
  }
}

TEST(WorkReplyJson, BoxedRecordsAreWrittenAndDescribedAsThePlainRecords) {
  const auto replies = one_of_each_reply();
  const auto& p = std::get<work_reply::Projection>(replies[4]).projection;
  EXPECT_EQ(json::write(replies[4]), R"({"kind":"projection","projection":)" + json::write(p) + "}");
  const auto& preview = std::get<work_reply::Evidence>(replies[7]).evidence;
  EXPECT_EQ(json::write(replies[7]), R"({"kind":"evidence","evidence":)" + json::write(preview) + "}");
  const auto& snapshot = std::get<work_reply::Snapshot>(replies[8]).snapshot;
  EXPECT_EQ(json::write(replies[8]), R"({"kind":"snapshot","snapshot":)" + json::write(snapshot) + "}");

  json::Registry registry;
  registry.add<WorkReplyV1>();
  const auto* entry = registry.find("nomvel_ipc::work::WorkReplyV1");
  ASSERT_NE(entry, nullptr);
  const auto type_of = [&](std::string_view variant, std::string_view field) -> std::string {
    for (const auto& v : entry->variants) {
      if (v.name != variant) continue;
      for (const auto& f : v.fields) {
        if (f.name == field) return f.type.to_string();
      }
    }
    return "absent";
  };
  EXPECT_EQ(type_of("PublicReadAdmitted", "projection"), type_of("Projection", "projection"));
  EXPECT_EQ(type_of("Projection", "projection"),
            json::TypeRef::named("nomvel_core::work::runtime::WorkRuntimeProjection").to_string());
  EXPECT_EQ(type_of("Evidence", "evidence"),
            json::TypeRef::named("nomvel_core::work::artifact::WorkEvidencePreviewV1").to_string());
  EXPECT_EQ(type_of("Snapshot", "snapshot"), json::TypeRef::named("nomvel_core::work::WorkSnapshot").to_string());
  EXPECT_EQ(type_of("Page", "works"),
            json::TypeRef::list(json::TypeRef::named("nomvel_core::work::port::WorkSummary")).to_string());
}

TEST(WorkResponseJson, VersionAndProfileAreAlwaysCarried) {
  const WorkResponseV1 response(std::string(kProfileText), work_reply::Error{WorkFailureV1::NotFound});
  EXPECT_EQ(json::write(response),
            with_ids(R"({"version":1,"profile":"01HZX3K7M8N9P0Q1R2S3T4V5P0","reply":{"kind":"error","error":"not_found"}})"));
  EXPECT_EQ(read_back<WorkResponseV1>(R"({"profile":"p","reply":{"kind":"error","error":"invalid"}})"),
            "refused: missing field `version`");
  EXPECT_EQ(read_back<WorkResponseV1>(R"({"version":1,"reply":{"kind":"error","error":"invalid"}})"),
            "refused: missing field `profile`");
}

// ---- Closed strings ---------------------------------------------------------------------------------------------

TEST(WorkClosedStrings, FailuresAndActivitiesAreBareStringsInTableOrder) {
  EXPECT_EQ(joined(enum_of(json_type(json::Tag<WorkFailureV1>{})).variant_texts()),
            "invalid capacity conflict not_found profile_unavailable unavailable shutdown outcome_unknown "
            "review_required");
  EXPECT_EQ(joined(enum_of(json_type(json::Tag<WorkActivityV1>{})).variant_texts()),
            "planning delegating searching reading interacting verifying recovering paused comparing "
            "producing_artifact waiting_for_approval waiting_for_human cancelling finishing");
  EXPECT_EQ(json::write(WorkFailureV1::OutcomeUnknown), R"("outcome_unknown")");
  EXPECT_EQ(json::write(WorkActivityV1::WaitingForHuman), R"("waiting_for_human")");
  EXPECT_EQ(read_back<WorkFailureV1>(R"({"outcome_unknown":null})"),
            "refused: invalid type: map, expected a string");
  EXPECT_EQ(read_back<WorkActivityV1>(R"("WaitingForHuman")"),
            "refused: unknown variant `WaitingForHuman`, expected one of `planning`, `delegating`, `searching`, "
            "`reading`, `interacting`, `verifying`, `recovering`, `paused`, `comparing`, `producing_artifact`, "
            "`waiting_for_approval`, `waiting_for_human`, `cancelling`, `finishing`");
}

// ---- Activity ---------------------------------------------------------------------------------------------------

constexpr std::string_view kSignal =
    R"({"version":1,"owner":"$WORK","profile":"01HZX3K7M8N9P0Q1R2S3T4V5P0","work":"$WORK","basis_revision":"8",)"
    R"("execution":"$WORK","node":"$WORK","attempt":"$WORK","activity":"waiting_for_human"})";

TEST(WorkActivityJson, PresenceOfPagesErrorsAndOptionalPageFields) {
  const std::string signal = with_ids(kSignal);
  static constexpr CallRow rows[] = {
      // Pages default to none; signals and error are always written, error as null on success.
      {R"({"version":1,"profile":"p","work":"$WORK","signals":[$SIGNAL],"error":null})",
       R"({"version":1,"profile":"p","work":"$WORK","signals":[$SIGNAL],"pages":[],"error":null})"},
      {R"({"version":1,"profile":"p","work":"$WORK","signals":[]})",
       R"({"version":1,"profile":"p","work":"$WORK","signals":[],"pages":[],"error":null})"},
      {R"({"version":1,"profile":"p","work":"$WORK","signals":[],"pages":[],"error":"shutdown"})",
       R"({"version":1,"profile":"p","work":"$WORK","signals":[],"pages":[],"error":"shutdown"})"},
      {R"({"version":1,"profile":"p","work":"$WORK","pages":[],"error":null})", "refused: missing field `signals`"},
      // A page without part or title has them null, and writes them as null.
      {R"({"version":1,"profile":"p","work":"$WORK","signals":[],"pages":[{"execution":"$WORK","attempt":"$WORK",)"
       R"("step":"$WORK","url":"https://example.com/","live":true,"frame":null}]})",
       R"({"version":1,"profile":"p","work":"$WORK","signals":[],"pages":[{"execution":"$WORK","attempt":"$WORK",)"
       R"("step":"$WORK","url":"https://example.com/","live":true,"frame":null,"part":null,"title":null}],)"
       R"("error":null})"},
      {R"({"version":1,"profile":"p","work":"$WORK","signals":[],"pages":[{"execution":"$WORK","attempt":"$WORK",)"
       R"("step":"$WORK","url":"u","live":false,"frame":{"generation":4,"width":1280,"height":800},)"
       R"("part":"$WORK","title":"Docs"}],"error":null})",
       R"({"version":1,"profile":"p","work":"$WORK","signals":[],"pages":[{"execution":"$WORK","attempt":"$WORK",)"
       R"("step":"$WORK","url":"u","live":false,"frame":{"generation":4,"width":1280,"height":800},)"
       R"("part":"$WORK","title":"Docs"}],"error":null})"},
      {R"({"version":1,"profile":"p","work":"$WORK","signals":[],"pages":[{"execution":"$WORK","attempt":"$WORK",)"
       R"("step":"$WORK","url":"u","frame":null}]})",
       "refused: missing field `live`"},
  };
  for (const auto& row : rows) {
    const std::string text = replaced(with_ids(row.text), "$SIGNAL", signal);
    EXPECT_EQ(read_back<WorkActivityResponseV1>(text), replaced(with_ids(row.result), "$SIGNAL", signal)) << text;
  }
}

TEST(WorkActivityJson, EachIdentifierFieldRefusesWithItsTypeName) {
  struct Row {
    std::string_view key;
    std::string_view message;
  };
  static constexpr Row rows[] = {
      {R"("owner":)", "invalid WorkRuntimeSessionId"}, {R"("work":)", "invalid WorkId"},
      {R"("execution":)", "invalid WorkExecutionId"},  {R"("node":)", "invalid WorkPlanNodeId"},
      {R"("attempt":)", "invalid WorkAttemptId"},
  };
  const std::string signal = with_ids(kSignal);
  for (const auto& row : rows) {
    const std::string key_and_id = std::string(row.key) + "\"" + std::string(kWorkText) + "\"";
    for (const auto& bad : {lower(kWorkText), std::string("8ZZZZZZZZZZZZZZZZZZZZZZZZZ")}) {
      const std::string text = replaced(signal, key_and_id, std::string(row.key) + "\"" + bad + "\"");
      ASSERT_NE(text, signal) << row.key;
      EXPECT_EQ(read_back<WorkSignalV1>(text), "refused: " + std::string(row.message)) << text;
    }
  }
  EXPECT_EQ(read_back<WorkSignalV1>(replaced(signal, R"("basis_revision":"8")", R"("basis_revision":8)")),
            "refused: invalid type: integer `8`, expected a string");
}

// ---- Context preview --------------------------------------------------------------------------------------------

TEST(WorkContextPreviewJson, RefusedIsItsFailureAndAdmittedCarriesTheWholeDisclosure) {
  EXPECT_EQ(json::write(WorkContextPreviewV1(context_preview::Refused{WorkFailureV1::Invalid})),
            R"({"kind":"refused","error":"invalid"})");
  const auto d = disclosure();
  const std::string admitted = json::write(WorkContextPreviewV1(context_preview::Admitted{d}));
  EXPECT_EQ(admitted, R"({"kind":"admitted","disclosure":)" + json::write(d) + "}");
  const auto read = json::read<WorkContextPreviewV1>(admitted, json::work_conventions);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(std::get<context_preview::Admitted>(*read).disclosure, d);

  EXPECT_EQ(read_back<WorkContextPreviewV1>(replaced(admitted, kElementText, lower(kElementText))),
            "refused: invalid WorkElementId");
  EXPECT_EQ(read_back<WorkContextPreviewV1>(R"({"kind":"refused"})"), "refused: missing field `error`");
  EXPECT_EQ(read_back<WorkContextPreviewV1>(R"({"kind":"partial","error":"invalid"})"),
            "refused: unknown variant `partial`, expected `admitted` or `refused`");
}

// ---- Size gate --------------------------------------------------------------------------------------------------

TEST(WorkCallSizeGate, MeasuresTheTextBeforeAnythingParsesIt) {
  const std::string call =
      R"({"kind":"query","request":{"version":1,"query":{"kind":"list","after":null,"limit":20}}})";
  // Padded with white space to exactly the bound: it passes and still reads.
  const std::string at_bound = call + std::string(kWorkCallMaxBytes - call.size(), ' ');
  ASSERT_EQ(at_bound.size(), 262'144u);
  EXPECT_TRUE(work_call_size_gate(at_bound));
  EXPECT_TRUE(json::read<WorkCallV1>(at_bound, json::front_end));

  // One byte more is refused whatever it holds: the gate never looks at it as JSON.
  for (const std::string& over : {at_bound + " ", std::string(262'145, '{')}) {
    const auto gate = work_call_size_gate(over);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error(), WorkFailureV1::Capacity);
    EXPECT_EQ(json::write(work_failure_response(std::string(kProfileText), gate.error())),
              R"({"version":1,"profile":"01HZX3K7M8N9P0Q1R2S3T4V5P0","reply":{"kind":"error","error":"capacity"}})");
  }
}

// ---- Events -----------------------------------------------------------------------------------------------------

TEST(WorkEvents, EachNameCarriesItsRecordItself) {
  const WorkChangedV1 changed{std::string(kProfileText), id_of<ids::WorkId>(kWorkText)};
  const WorkEnvironmentChangedV1 environment{std::string(kProfileText), id_of<ids::WorkEnvironmentId>(kWorkText)};
  const human::WorkHumanChangedV1 handed_over{std::string(kProfileText), id_of<ids::WorkId>(kWorkText)};

  EXPECT_EQ(events::kWorkChanged.name, "work-changed");
  EXPECT_EQ(events::kWorkEnvironmentChanged.name, "work-environment-changed");
  EXPECT_EQ(human::events::kWorkHumanChanged.name, "nomvel:work-human-changed");
  EXPECT_EQ(events::kWorkChanged.payload(changed),
            with_ids(R"({"profile":"01HZX3K7M8N9P0Q1R2S3T4V5P0","work":"$WORK"})"));
  EXPECT_EQ(events::kWorkEnvironmentChanged.payload(environment),
            with_ids(R"({"profile":"01HZX3K7M8N9P0Q1R2S3T4V5P0","environment":"$WORK"})"));
  EXPECT_EQ(human::events::kWorkHumanChanged.payload(handed_over), events::kWorkChanged.payload(changed));

  EXPECT_EQ(json_type(json::Tag<WorkChangedV1>{}).path(), "nomvel_ipc::work::WorkChangedV1");
  EXPECT_EQ(json_type(json::Tag<WorkEnvironmentChangedV1>{}).path(), "nomvel_ipc::work::WorkEnvironmentChangedV1");
  EXPECT_EQ(json_type(json::Tag<human::WorkHumanChangedV1>{}).path(), "nomvel_ipc::work::human::WorkHumanChangedV1");
  EXPECT_EQ(read_back<human::WorkHumanChangedV1>(R"({"profile":"p"})"), "refused: missing field `work`");
}

}  // namespace work_records_test
}  // namespace nomvel::ipc::work
