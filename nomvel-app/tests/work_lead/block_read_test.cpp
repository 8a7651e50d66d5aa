#include "nomvel/app/work_lead/block_read.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <nlohmann/json.hpp>

namespace nomvel::app::work_lead {
namespace {

namespace cwk = core::work;
using nlohmann::json;

CanvasBlock table_block(std::string id, std::size_t rows, std::string revision = "7") {
  cwk::WorkSheetData sheet;
  sheet.columns.push_back(cwk::WorkSheetColumnV1{.label = "Name", .unit = {}, .currency = {}, .best = {}});
  for (std::size_t i = 0; i < rows; ++i)
    sheet.rows.push_back(cwk::WorkSheetRowV1{.cells = {"r" + std::to_string(i)}, .entity = {}, .source = {}});
  return CanvasBlock{std::move(id), "Prices", std::move(revision), cwk::WorkArtifactDataV1(std::move(sheet))};
}

CanvasBlock checklist_block(std::string id, std::vector<std::string> titles,
                            cwk::WorkListStyleV1 style = cwk::WorkListStyleV1::Todo) {
  cwk::WorkListData list;
  list.style = style;
  for (auto& title : titles) {
    cwk::WorkListItemV1 item;
    item.title = std::move(title);
    list.items.push_back(std::move(item));
  }
  return CanvasBlock{std::move(id), "Chores", "3", cwk::WorkArtifactDataV1(std::move(list))};
}

CanvasBlock plan_block(std::string id, bool calendar) {
  cwk::WorkPlanData plan;
  plan.calendar = calendar;
  cwk::WorkPlanStepV1 step;
  step.title = "Fly";
  plan.steps.push_back(std::move(step));
  return CanvasBlock{std::move(id), "Trip", "1", cwk::WorkArtifactDataV1(std::move(plan))};
}

// The canvas and the run's store as scripts: blocks in listed order, the gate, the store's answer.
class ScriptedCanvas : public BlockReadServices {
 public:
  std::vector<CanvasBlock> blocks;
  std::optional<std::string> list_refusal;
  std::map<std::string, std::string> load_refusals;
  bool gate_open = true;
  bool store_accepts = true;
  std::vector<std::string> recorded;
  int loads = 0;

  asio::awaitable<BlockCandidates> list_block_candidates() override {
    if (list_refusal) co_return *list_refusal;
    std::vector<std::string> ids;
    for (auto& block : blocks) ids.push_back(block.id);
    co_return ids;
  }
  asio::awaitable<bool> wait_run_tool_gate() override { co_return gate_open; }
  asio::awaitable<BlockLoad> load_block_candidate(std::string id) override {
    ++loads;
    if (auto refusal = load_refusals.find(id); refusal != load_refusals.end()) co_return refusal->second;
    for (auto& block : blocks)
      if (block.id == id) co_return block;
    co_return BlockSkip{};
  }
  asio::awaitable<bool> record_block_disclosure(std::string block_id) override {
    if (store_accepts) recorded.push_back(std::move(block_id));
    co_return store_accepts;
  }
};

BlockToolAnswer read(ScriptedCanvas& canvas, BlockRequestState& state, std::string arguments) {
  asio::io_context io;
  std::optional<BlockToolAnswer> answer;
  asio::co_spawn(io, run_block_tool(std::move(arguments), canvas, state),
                 [&](std::exception_ptr error, BlockToolAnswer value) {
                   if (error) std::rethrow_exception(error);
                   answer = std::move(value);
                 });
  io.run();
  EXPECT_TRUE(answer.has_value());
  return answer.value_or(BlockToolAnswer{});
}

TEST(BlockReadTest, ArgumentsAreCheckedBeforeTheCanvasIsAsked) {
  struct Case {
    std::string arguments;
    std::optional<std::string> referenced;
    std::string_view refusal;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"table","limit":0})", std::nullopt, kBlockReadBadKindOrLimit},
      {R"({"kind":"table","limit":51})", std::nullopt, kBlockReadBadKindOrLimit},
      {R"({"kind":"table","offset":201})", std::nullopt, kBlockReadBadKindOrLimit},
      {R"({"kind":"Table"})", std::nullopt, kBlockReadBadKindOrLimit},
      {R"({"offset":1})", std::nullopt, kBlockReadNameIt},
      {R"({})", "table", kBlockReadNameIt},
      {R"({"kind":"calendar"})", "checklist", kBlockReadOtherKind},
      {R"({"kind":"table","colour":"red"})", std::nullopt, kBlockReadInvalidFields},
      {R"("table")", std::nullopt, kBlockReadInvalidFields},
      {R"({"kind":7})", std::nullopt, kBlockReadInvalidFields},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    ScriptedCanvas canvas;
    canvas.blocks.push_back(table_block("t1", 3));
    BlockRequestState state(c.referenced);
    const auto answer = read(canvas, state, c.arguments);
    EXPECT_FALSE(answer.disclosed);
    EXPECT_EQ(answer.text, c.refusal);
    EXPECT_EQ(canvas.loads, 0);
    EXPECT_TRUE(canvas.recorded.empty());
  }
}

TEST(BlockReadTest, DefaultWindowIsTwentyRowsAndTheAnswerIsSortedCompactJson) {
  ScriptedCanvas canvas;
  canvas.blocks.push_back(table_block("t1", 30));
  BlockRequestState state;
  const auto answer = read(canvas, state, R"({"kind":"table"})");
  ASSERT_TRUE(answer.disclosed) << answer.text;
  const json object = json::parse(answer.text);
  EXPECT_EQ(object.dump(), answer.text);  // compact, keys sorted
  EXPECT_EQ(object["count"], 30);
  EXPECT_EQ(object["returned"], 20);
  EXPECT_EQ(object["data"]["rows"].size(), 20u);
  EXPECT_EQ(object["id"], "t1");
  EXPECT_EQ(object["kind"], "table");
  EXPECT_EQ(object["revision"], "7");
  EXPECT_EQ(object["title"], "Prices");
  EXPECT_EQ(answer.text.find("record_media"), std::string::npos);
  EXPECT_EQ(answer.text.find("media_attempted"), std::string::npos);
  EXPECT_EQ(canvas.recorded, std::vector<std::string>{"t1"});
  EXPECT_TRUE(state.private_input());
}

TEST(BlockReadTest, ChecklistInTheReferencedKindIsRead) {
  ScriptedCanvas canvas;
  canvas.blocks.push_back(table_block("t1", 2));
  canvas.blocks.push_back(checklist_block("c1", {"milk"}));
  BlockRequestState state(referenced_block_kind("Tick off milk on my checklist"));
  const auto answer = read(canvas, state, R"({"kind":"checklist"})");
  ASSERT_TRUE(answer.disclosed) << answer.text;
  EXPECT_EQ(json::parse(answer.text)["id"], "c1");
}

TEST(BlockReadTest, MatchingDisclosesOnlyOneBlockIdentifiedWithoutDoubt) {
  struct Case {
    std::string name;
    std::vector<CanvasBlock> blocks;
    std::optional<std::string> referenced;
    std::string arguments;
    std::string expected;  // a refusal, or the id read
    bool disclosed;
  };
  const std::vector<Case> cases = {
      {"two tables",
       {table_block("t1", 2), table_block("t2", 2)},
       std::nullopt,
       R"({"kind":"table"})",
       std::string(kBlockReadSeveral),
       false},
      {"id naming a checklist, request speaks of a table",
       {checklist_block("c1", {"a"}), table_block("t1", 2)},
       "table",
       R"({"id":"c1"})",
       std::string(kBlockReadNoMatch),
       false},
      {"id of a table in a table request",
       {checklist_block("c1", {"a"}), table_block("t1", 2)},
       "table",
       R"({"id":"t1"})",
       "t1",
       true},
      {"id outside the candidates",
       {table_block("t1", 2)},
       std::nullopt,
       R"({"id":"zz"})",
       std::string(kBlockReadNotCandidate),
       false},
      {"reading list is no checklist",
       {checklist_block("c1", {"a"}, cwk::WorkListStyleV1::Reading)},
       std::nullopt,
       R"({"kind":"checklist"})",
       std::string(kBlockReadNoMatch),
       false},
      {"plan without its calendar flag",
       {plan_block("p1", false)},
       std::nullopt,
       R"({"kind":"calendar"})",
       std::string(kBlockReadNoMatch),
       false},
      {"plan with its calendar flag", {plan_block("p1", true)}, std::nullopt, R"({"kind":"calendar"})", "p1", true},
      {"an id naming no block shape",
       {checklist_block("c1", {"a"}, cwk::WorkListStyleV1::Messages)},
       std::nullopt,
       R"({"id":"c1"})",
       std::string(kBlockNotAvailable),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCanvas canvas;
    canvas.blocks = c.blocks;
    BlockRequestState state(c.referenced);
    const auto answer = read(canvas, state, c.arguments);
    EXPECT_EQ(answer.disclosed, c.disclosed) << answer.text;
    EXPECT_EQ(c.disclosed ? json::parse(answer.text)["id"].get<std::string>() : answer.text, c.expected);
    EXPECT_EQ(canvas.recorded.size(), c.disclosed ? 1u : 0u);
  }
}

TEST(BlockReadTest, RunStopAndCanvasRefusalsPassThrough) {
  ScriptedCanvas stopped;
  stopped.blocks.push_back(table_block("t1", 2));
  stopped.gate_open = false;
  BlockRequestState state;
  EXPECT_EQ(read(stopped, state, R"({"kind":"table"})").text, kBlockReadRunStopped);
  EXPECT_EQ(stopped.loads, 0);

  ScriptedCanvas archived;
  archived.list_refusal = "The canvas is archived";
  EXPECT_EQ(read(archived, state, R"({"kind":"table"})").text, "The canvas is archived");

  ScriptedCanvas unchecked;
  unchecked.blocks.push_back(table_block("t1", 2));
  unchecked.load_refusals["t1"] = "The canvas candidates could not all be checked; no implicit target was chosen";
  EXPECT_EQ(read(unchecked, state, R"({"kind":"table"})").text,
            "The canvas candidates could not all be checked; no implicit target was chosen");
  EXPECT_FALSE(state.private_input());
}

TEST(BlockReadTest, WindowAtAndPastTheEnd) {
  ScriptedCanvas canvas;
  canvas.blocks.push_back(table_block("t1", 30));
  BlockRequestState state;
  const auto at_end = read(canvas, state, R"({"kind":"table","offset":30})");
  ASSERT_TRUE(at_end.disclosed) << at_end.text;
  const json object = json::parse(at_end.text);
  EXPECT_EQ(object["count"], 30);
  EXPECT_EQ(object["returned"], 0);
  EXPECT_EQ(object["data"]["rows"], json::array());
  EXPECT_EQ(read(canvas, state, R"({"kind":"table","offset":31})").text, kBlockReadPastEnd);
}

TEST(BlockReadTest, LargeChecklistShrinksToTheLongestLeadingWindow) {
  // 40 items of 1,000 bytes: 40,000 bytes of titles.
  std::vector<std::string> titles;
  for (int i = 0; i < 40; ++i) titles.push_back(std::string(996, 'a' + i % 26) + std::to_string(1000 + i));
  ScriptedCanvas canvas;
  canvas.blocks.push_back(checklist_block("c1", titles));
  BlockRequestState state;
  const auto answer = read(canvas, state, R"({"kind":"checklist","limit":50})");
  ASSERT_TRUE(answer.disclosed) << answer.text;
  ASSERT_LE(answer.text.size(), kBlockReadAnswerBytes);
  const json object = json::parse(answer.text);
  const std::uint64_t returned = object["returned"];
  EXPECT_EQ(object["data"]["items"].size(), returned);
  EXPECT_EQ(object["data"]["items"].back()["title"], titles[returned - 1]);
  // One row more would not have fitted.
  json longer = object;
  longer["data"]["items"].push_back(json{{"done", false}, {"title", titles[returned]}});
  EXPECT_GT(longer.dump().size(), kBlockReadAnswerBytes);
  EXPECT_EQ(state.ledger_entry("c1")->rows.size(), returned);
}

TEST(BlockReadTest, LoneRowOverTheBoundIsRefused) {
  cwk::WorkSheetData sheet;
  sheet.columns.push_back(cwk::WorkSheetColumnV1{.label = "Note", .unit = {}, .currency = {}, .best = {}});
  sheet.rows.push_back(cwk::WorkSheetRowV1{.cells = {std::string(25000, 'x')}, .entity = {}, .source = {}});
  ScriptedCanvas canvas;
  canvas.blocks.push_back(CanvasBlock{"t1", "Big", "1", cwk::WorkArtifactDataV1(std::move(sheet))});
  BlockRequestState state;
  EXPECT_EQ(read(canvas, state, R"({"kind":"table"})").text, kBlockReadRowTooLarge);
  EXPECT_TRUE(canvas.recorded.empty());
}

TEST(BlockReadTest, CredentialInTheWindowIsRefusedButNotPastIt) {
  auto block = table_block("t1", 3);
  std::get<cwk::WorkSheetData>(block.data).rows[1].cells[0] =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
      "-----END OPENSSH PRIVATE KEY-----";
  ScriptedCanvas canvas;
  canvas.blocks.push_back(block);
  BlockRequestState state;
  EXPECT_EQ(read(canvas, state, R"({"kind":"table"})").text, kBlockReadCredentials);
  EXPECT_TRUE(canvas.recorded.empty());
  EXPECT_FALSE(state.ledger_entry("t1").has_value());
  const auto past = read(canvas, state, R"({"kind":"table","offset":2})");
  EXPECT_TRUE(past.disclosed) << past.text;
  EXPECT_EQ(canvas.recorded.size(), 1u);
}

TEST(BlockReadTest, PrivateContextBudgetAndRefusedCommit) {
  BlockRequestState full;
  for (std::size_t i = 0; i < kPrivateBlockTextsMax; ++i) ASSERT_TRUE(full.admit_private_block_text(std::to_string(i)));
  ScriptedCanvas canvas;
  canvas.blocks.push_back(table_block("t1", 3));
  EXPECT_EQ(read(canvas, full, R"({"kind":"table"})").text, kBlockReadBudgetFull);

  BlockRequestState heavy;
  ASSERT_TRUE(heavy.admit_private_block_text(std::string(kPrivateBlockBytesMax - 4, 'x')));
  EXPECT_EQ(read(canvas, heavy, R"({"kind":"table"})").text, kBlockReadBudgetFull);
  EXPECT_TRUE(canvas.recorded.empty());

  BlockRequestState state;
  canvas.store_accepts = false;
  EXPECT_EQ(read(canvas, state, R"({"kind":"table"})").text, kBlockReadNotRecorded);
  EXPECT_FALSE(state.ledger_entry("t1").has_value());
  // A text already held is accepted again without counting twice.
  canvas.store_accepts = true;
  EXPECT_TRUE(read(canvas, state, R"({"kind":"table"})").disclosed);
  EXPECT_EQ(state.private_text_count(), 1u);
}

TEST(BlockReadTest, LedgerGathersRowsOfOneRevisionAndRestartsOnANewOne) {
  ScriptedCanvas canvas;
  canvas.blocks.push_back(table_block("t1", 50, "7"));
  BlockRequestState state;
  ASSERT_TRUE(read(canvas, state, R"({"id":"t1"})").disclosed);
  ASSERT_TRUE(read(canvas, state, R"({"id":"t1","offset":20})").disclosed);
  auto entry = state.ledger_entry("t1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->rows.size(), 40u);
  EXPECT_EQ(*entry->rows.begin(), 0u);
  EXPECT_EQ(*entry->rows.rbegin(), 39u);
  canvas.blocks[0] = table_block("t1", 50, "8");
  ASSERT_TRUE(read(canvas, state, R"({"id":"t1","offset":45,"limit":2})").disclosed);
  entry = state.ledger_entry("t1");
  EXPECT_EQ(entry->revision, "8");
  EXPECT_EQ(entry->rows, (std::set<std::uint64_t>{45, 46}));
}

TEST(BlockReadTest, ReferencedKind) {
  EXPECT_EQ(referenced_block_kind("Update my table with prices"), "table");
  EXPECT_EQ(referenced_block_kind("Add a day to THE Calendar"), "calendar");
  EXPECT_EQ(referenced_block_kind("Copy the table into this checklist"), std::nullopt);
  EXPECT_EQ(referenced_block_kind("a table of prices"), std::nullopt);
  EXPECT_EQ(referenced_block_kind("bathe tables"), std::nullopt);
}

}  // namespace
}  // namespace nomvel::app::work_lead

namespace nomvel::app::work_lead {
namespace {

TEST(DescribeBlockForModelTest, SummaryFullAndStubForms) {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 500; ++i) rows.push_back(nlohmann::json{{"cells", {"x"}}});
  EXPECT_EQ(describe_block_for_model({"table", "res1", "9", {{"kind", "sheet"}, {"rows", rows}}}),
            R"({"count":500,"kind":"sheet","read_required":true,"resource":"res1","revision":"9"})");

  // "rows" holding a string comes first and does not fall through to "items".
  auto sized = [](std::size_t pad) {
    return ModelBlock{
        "checklist", "r", "1", {{"kind", "list"}, {"rows", std::string(pad, 'a')}, {"items", nlohmann::json::array()}}};
  };
  const std::size_t base = describe_block_for_model(sized(0)).size();
  ASSERT_LT(base, kModelBlockFullBytes);
  const auto exact = describe_block_for_model(sized(kModelBlockFullBytes - base));
  EXPECT_EQ(exact.size(), kModelBlockFullBytes);
  EXPECT_TRUE(exact.starts_with(R"({"data":)"));
  EXPECT_EQ(describe_block_for_model(sized(kModelBlockFullBytes - base + 1)),
            R"({"kind":"list","read_required":true,"resource":"r","revision":"1"})");

  EXPECT_EQ(describe_block_for_model({"checklist", "r", "1", "plain"}),
            R"({"data":"plain","resource":"r","revision":"1"})");
  EXPECT_EQ(describe_block_for_model({"document", "r", "1", {{"kind", "document"}, {"rows", rows}}}), "");
}

}  // namespace
}  // namespace nomvel::app::work_lead
