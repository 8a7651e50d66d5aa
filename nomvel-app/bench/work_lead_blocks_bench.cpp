/*
 * Times two ways an edit reaches a table block: the three-way merge of concurrent changes, and a
 * whole revise_block tool call. Both start from the same 200-row table at revision "4". For the
 * tool call, the shell, the services and the step store are replaced by classes that answer
 * without waiting, so one run of the io_context carries the coroutine to its end. Each benchmark
 * reports through a counter whether its edit went through.
 */
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <variant>

#include "nomvel/app/work_lead/block_tools.hpp"
#include "nomvel/app/work_lead/blocks.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/sheet.hpp"

namespace {

using namespace nomvel::app::work_lead;
namespace res = nomvel::core::resources;
namespace cw = nomvel::core::work;
using nlohmann::json;

const nomvel::core::Ulid kCanvas{8, 2};
// The table's own id, the block listed on the canvas and the block admitted to the run must all be
// this one.
const nomvel::core::Ulid kBlock{8, 3};

// Row 8, for example, holds "Row 8", "24", "shop 1" and an empty note. The revision is a number in
// text, which the write below relies on.
res::ResourceRecord full_table() {
  cw::WorkSheetData sheet;
  for (const char* label : {"Name", "Price", "Shop", "Note"}) {
    sheet.columns.push_back({label, cw::WorkSheetColumnKindV1::Text, std::nullopt, std::nullopt, std::nullopt});
  }
  for (int i = 0; i < 200; ++i) {
    cw::WorkSheetRowV1 row;
    row.cells = {"Row " + std::to_string(i), std::to_string(i * 3), "shop " + std::to_string(i % 7), ""};
    sheet.rows.push_back(std::move(row));
  }
  res::ResourceRecord record;
  record.id = nomvel::core::format_ulid(kBlock);
  record.revision = "4";
  record.draft.title = "Prices";
  record.draft.content = res::content::Object{res::WorkObjectV1{1, std::move(sheet), {}, std::nullopt}};
  return record;
}

// Gives a reference into the record, so edits through it change the record itself. It throws if
// the content is not an object holding a sheet.
cw::WorkSheetData& sheet_of(res::ResourceRecord& record) {
  return std::get<cw::WorkSheetData>(std::get<res::content::Object>(record.draft.content).object.data);
}

// A conflicting write's one merge: a full table where the person and this edit each changed 32 cells of different
// rows since the read.
void BM_MergeConcurrentBlockEdit(benchmark::State& state) {
  // The base is what both sides read; the proposed edit keeps its revision "4" while the current
  // record has moved on to "5".
  const res::ResourceRecord base = full_table();
  res::ResourceRecord proposed = base;
  res::ResourceRecord current = base;
  current.revision = "5";
  for (int i = 0; i < 32; ++i) {
    // The edit takes rows 0, 6, up to 186 and the person rows 3, 9, up to 189, so no row is
    // changed by both and all stay below 200.
    sheet_of(proposed).rows[static_cast<std::size_t>(i * 6)].cells[1] = "lead " + std::to_string(i);
    sheet_of(current).rows[static_cast<std::size_t>(i * 6 + 3)].cells[3] = "person " + std::to_string(i);
  }
  bool merged = false;
  for (auto _ : state) {
    auto result = merge_concurrent_block_edit(base, proposed, current);
    merged = result.has_value();
    benchmark::DoNotOptimize(result);
  }
  // Tells a figure for a completed merge from one for a merge that was turned down.
  state.counters["merged"] = merged ? 1 : 0;
}
BENCHMARK(BM_MergeConcurrentBlockEdit)->Unit(benchmark::kMicrosecond);

// Answers the canvas read and every write at once, as applied at the next revision.
class ImmediateShell final : public BlockShellPort {
 public:
  std::expected<nomvel::base::ReplyReceiver<CanvasReadReply>, std::uint8_t> submit_canvas_read(
      cw::ids::WorkId work, nomvel::core::Ulid canvas) override {
    // The reply is sent before the receiver is handed back, so the caller finds it already there.
    auto ends = nomvel::base::make_reply<CanvasReadReply>();
    ends.sender.send(
        canvas_reply::Canvas{work.to_string(), nomvel::core::format_ulid(canvas), CanvasView{false, {{kBlock, true}}}});
    return std::move(ends.receiver);
  }
  asio::awaitable<std::optional<BlockCommandReply>> block_command_reply(cw::ids::WorkId work,
                                                                        BlockCommand command) override {
    // Takes only writes: another command makes std::get throw. The command is held by value in the
    // coroutine, so the reference into it stays valid.
    auto& write = std::get<block_command::Write>(command);
    res::ResourceRecord stored = std::move(write.proposed);
    // Revision "4" comes back as "5". Nothing is kept, so the next pass can write against "4"
    // again.
    stored.revision = std::to_string(std::stoi(write.expected_revision) + 1);
    co_return BlockCommandReply{work.to_string(), block_reply::Written{write.operation, write.id, std::move(stored)}};
  }
};

class ImmediateServices final : public BlockToolServices {
 public:
  BlockShellPort& shell() override { return shell_; }
  cw::ids::WorkId work() const override { return cw::ids::WorkId(nomvel::core::Ulid{8, 1}); }
  // No earlier edit is left unsettled, so the call has none to deal with first.
  asio::awaitable<std::optional<std::vector<UnsettledRunStep>>> prior_edit_outcomes() override {
    co_return std::vector<UnsettledRunStep>{};
  }
  asio::awaitable<ToolCallResult> read_block(json, std::shared_ptr<WorkRunHandle>) override {
    co_return tool_text_result("");
  }

 private:
  ImmediateShell shell_;
};

// Accepts each step by returning the id it came with, and records nothing.
class TakingStore final : public WorkStepStore {
 public:
  asio::awaitable<std::expected<cw::ids::WorkStepId, cw::WorkRefusal>> send(StepRequest request) override {
    co_return request.step.id;
  }
};

// One revise_block of 32 cell changes on a 200-row table, the shell and the step store answering at once: all of
// it is time outside the store's wait.
void BM_ReviseBlock32ChangesOn200Rows(benchmark::State& state) {
  auto run = new_work_run_handle(cw::ids::WorkExecutionId::generate(), cw::ids::WorkAttemptId::generate(),
                                 cw::ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical,
                                 std::make_shared<TakingStore>(), {});
  // Done once before the loop: the run handle is shared by all passes and keeps this admission.
  run->blocks.admit_requested_block_kind({kCanvas, std::vector<nomvel::core::Ulid>{kBlock}, false}, "the prices");
  auto services = std::make_shared<ImmediateServices>();
  const res::ResourceRecord table = full_table();
  json changes = json::array();
  for (int i = 0; i < 32; ++i) {
    changes.push_back({{"index", i * 6}, {"field", "cell"}, {"column", 1}, {"value", "lead " + std::to_string(i)}});
  }
  // The id and revision come from the table itself, so the call names exactly what was noted as
  // read.
  const json arguments = {{"id", table.id}, {"revision", table.revision}, {"changes", changes}};
  asio::io_context io;
  bool updated = false;
  for (auto _ : state) {
    state.PauseTiming();
    // Four windows of 50, from rows 0, 50, 100 and 150, cover all 200 rows. They are noted again
    // before each pass, outside the timing, so every edit follows a read at revision "4".
    for (std::uint64_t offset = 0; offset < 200; offset += 50) run->blocks.note_block_read(table, offset, 50);
    state.ResumeTiming();
    asio::co_spawn(
        io,
        execute_block_tool_call(nomvel::agentic::provider_transport::LeadToolCall{"c", "revise_block", arguments}, run,
                                services),
        [&](std::exception_ptr, ToolCallResult result) { updated = !result.is_error; });
    // The run of the pass before left the io_context stopped; without the restart the next run
    // would return at once with the coroutine still queued.
    io.restart();
    io.run();
  }
  state.counters["updated"] = updated ? 1 : 0;
}
BENCHMARK(BM_ReviseBlock32ChangesOn200Rows)->Unit(benchmark::kMicrosecond);

}  // namespace
