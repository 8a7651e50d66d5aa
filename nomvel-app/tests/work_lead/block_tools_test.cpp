// The canvas block tools over a shell that keeps one block the way a store would, a step store that records the edit
// receipts, and the manual clock: the one-permit gate, the edit's guards in order, the receipt begun before the write
// and settled after it, the one merge after a moved revision, and the three outcomes.

#include "nomvel/app/work_lead/block_tools.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/sheet.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace nomvel::app::work_lead {
// gtest finds PrintTo by argument-dependent lookup, which is why it stands outside the test's own
// namespace. Failed comparisons then show the result's text and whether it is an error.
inline void PrintTo(const ToolCallResult& result, std::ostream* out) {
  *out << (result.is_error ? "error: " : "") << result.text;
}
}  // namespace nomvel::app::work_lead

namespace work_lead_block_tools_test {

using namespace nomvel::app::work_lead;
using namespace std::chrono_literals;
using manual_asio_timer::ManualTimer;
using nlohmann::json;
using nomvel::core::Ulid;
namespace res = nomvel::core::resources;
namespace rt = cw::runtime;
namespace ids = cw::ids;

const ids::WorkId kWork(Ulid{8, 1});
const Ulid kCanvas{8, 2};
const Ulid kBlock{8, 3};
// Initialized after `kBlock` in the same file, so the id it formats is already set.
const std::string kBlockId = nomvel::core::format_ulid(kBlock);

// Two text columns; row i reads "Row i", "i".
res::ResourceRecord table(std::size_t rows) {
  cw::WorkSheetData sheet;
  sheet.columns = {{"Name", cw::WorkSheetColumnKindV1::Text, std::nullopt, std::nullopt, std::nullopt},
                   {"Count", cw::WorkSheetColumnKindV1::Text, std::nullopt, std::nullopt, std::nullopt}};
  // Each name carries its row number, so a test can state an untouched value without reading it
  // first: the name in row 3 is "Row 3".
  for (std::size_t i = 0; i < rows; ++i) {
    cw::WorkSheetRowV1 row;
    row.cells = {"Row " + std::to_string(i), std::to_string(i)};
    sheet.rows.push_back(std::move(row));
  }
  res::ResourceRecord record;
  record.id = kBlockId;
  // The revision that `name_change` names by default. It has to be a number in text, since the
  // shell raises it with `bumped`.
  record.revision = "4";
  record.draft.title = "Errands";
  record.draft.content = res::content::Object{res::WorkObjectV1{1, std::move(sheet), {}, std::nullopt}};
  return record;
}

// The first cell of a row.
std::string& name_of(res::ResourceRecord& record, std::size_t row) {
  // Returns a reference, so tests can also assign through it as the person editing the block. A
  // record that is not a sheet, or a row past the end, throws.
  auto& sheet = std::get<cw::WorkSheetData>(std::get<res::content::Object>(record.draft.content).object.data);
  return sheet.rows.at(row).cells.at(0);
}

// "4" becomes "5". Text that does not start with a number throws.
std::string bumped(const std::string& revision) { return std::to_string(std::stoi(revision) + 1); }

// The shell as a store of one block: a write at the block's revision is applied at the next revision, any other is
// refused as moved, unless `answer_write` answers it first.
class BlockShell final : public BlockShellPort {
 public:
  explicit BlockShell(nomvel::platform::Clock& clock) : clock_(clock) {}

  std::expected<nomvel::base::ReplyReceiver<CanvasReadReply>, std::uint8_t> submit_canvas_read(ids::WorkId,
                                                                                               Ulid) override {
    ++canvas_reads;
    // A refused submission, unlike a canvas without the block, leads the edit to the text for an
    // unavailable canvas.
    if (canvas_refused) return std::unexpected(std::uint8_t{1});
    auto ends = nomvel::base::make_reply<CanvasReadReply>(clock_);
    std::vector<CanvasElementView> elements;
    // Without the block the canvas is still present and not archived, so an edit is refused
    // because the block left it, not because the canvas is unavailable.
    if (block_on_canvas) elements.push_back({kBlock, true});
    // The reply is sent before the receiver is handed over, so the canvas check needs no clock
    // time in these tests.
    ends.sender.send(canvas_reply::Canvas{kWork.to_string(), nomvel::core::format_ulid(kCanvas),
                                          CanvasView{false, std::move(elements)}});
    return std::move(ends.receiver);
  }
  asio::awaitable<std::optional<BlockCommandReply>> block_command_reply(ids::WorkId work,
                                                                        BlockCommand command) override {
    commands.push_back(command);
    if (const auto* write = std::get_if<block_command::Write>(&command)) {
      // This write is already in `commands`, hence the minus one: the hook gets 0 at the first
      // write and 1 at the second. It runs before the revision is compared, so an edit made inside
      // it turns this very write into a conflict.
      if (before_write) before_write(writes().size() - 1);
      // A scripted answer bypasses the store: `stored` stays as it was, whatever the answer
      // claims.
      if (answer_write) co_return answer_write(*write);
      if (write->expected_revision != stored.revision)
        co_return BlockCommandReply{work.to_string(), block_reply::Refused{2}};
      // The whole record is replaced, not the changed rows alone. A proposal that left out the
      // person's changes would therefore lose them, which the merge test would notice.
      stored = write->proposed;
      stored.revision = bumped(write->expected_revision);
      co_return BlockCommandReply{work.to_string(), block_reply::Written{write->operation, write->id, stored}};
    }
    if (read_refused) co_return BlockCommandReply{work.to_string(), block_reply::Refused{*read_refused}};
    co_return BlockCommandReply{work.to_string(), block_reply::Read{kBlockId, stored}};
  }

  std::vector<block_command::Write> writes() const {
    std::vector<block_command::Write> found;
    for (const BlockCommand& command : commands) {
      if (const auto* write = std::get_if<block_command::Write>(&command)) found.push_back(*write);
    }
    return found;
  }

  // Fifty rows leave room for windows that do not overlap: 0 to 19, 20 to 39 and 40 to 49.
  res::ResourceRecord stored = table(50);
  bool block_on_canvas = true;
  bool canvas_refused = false;
  std::optional<std::uint8_t> read_refused;
  int canvas_reads = 0;
  std::function<std::optional<BlockCommandReply>(const block_command::Write&)> answer_write;
  // Told the number of writes before this one, as the write arrives.
  std::function<void(std::size_t)> before_write;
  std::vector<BlockCommand> commands;

 private:
  nomvel::platform::Clock& clock_;
};

// Every step request taken unless its send is listed as refused (1-based).
class ReceiptStore final : public WorkStepStore {
 public:
  asio::awaitable<std::expected<ids::WorkStepId, cw::WorkRefusal>> send(StepRequest request) override {
    // Appended first, so the size is this request's number counted from 1, and refused requests
    // are kept as well. For a single edit, 1 is the receipt's beginning and 2 its settlement.
    sent.push_back(request);
    if (std::ranges::find(refused_sends, sent.size()) != refused_sends.end()) {
      co_return std::unexpected(cw::WorkRefusal::Unavailable);
    }
    co_return request.step.id;
  }
  std::vector<std::size_t> refused_sends;
  std::vector<StepRequest> sent;
};

// The read body as a stand-in: it discloses the shell's block at the window asked for, after `read_takes`.
class ScriptedServices final : public BlockToolServices {
 public:
  explicit ScriptedServices(BlockShell& shell) : shell_(shell) {}
  BlockShellPort& shell() override { return shell_; }
  ids::WorkId work() const override { return kWork; }
  // An empty list means that no step is unsettled; no list at all means that the earlier outcomes
  // could not be read. The edit answers the two differently.
  asio::awaitable<std::optional<std::vector<UnsettledRunStep>>> prior_edit_outcomes() override { co_return prior; }
  asio::awaitable<ToolCallResult> read_block(json arguments, std::shared_ptr<WorkRunHandle> run) override {
    // The wait is on the manual clock, so a read of 2 or 11 seconds passes only as the test
    // advances it.
    if (read_takes > 0ms) {
      ManualTimer wait(co_await asio::this_coro::executor);
      wait.expires_after(read_takes);
      co_await wait.async_wait(asio::use_awaitable);
    }
    // Noting the window on the run is what lets a later edit through. Without an offset and a
    // limit in the arguments it is rows 0 to 19.
    run->blocks.note_block_read(shell_.stored, arguments.value("offset", std::uint64_t{0}),
                                arguments.value("limit", std::uint64_t{20}));
    co_return tool_text_result("read");
  }

  std::optional<std::vector<UnsettledRunStep>> prior = std::vector<UnsettledRunStep>{};
  std::chrono::milliseconds read_takes = 0ms;

 private:
  BlockShell& shell_;
};

// A run handle with one admitted block, wired to the scripted shell, services and step store. As
// the timers read a static clock pointer, one rig at a time may exist.
struct Rig {
  Rig() {
    manual_asio_timer::ManualAsioClock::source = &clock;
    WorkRunSetup setup;
    setup.clock = &clock;
    // Events are kept in order, so a test can look at the last one.
    setup.observer = [this](const WorkRunEvent& event) { events.push_back(event); };
    run = new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                              ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, store,
                              std::move(setup));
    // Admits the one block by selection, with no kind named. Without this the edits would have no
    // admitted canvas to be checked against.
    run->blocks.admit_requested_block_kind({kCanvas, std::vector<Ulid>{kBlock}, false}, "tick my errands");
  }
  ~Rig() { manual_asio_timer::ManualAsioClock::source = nullptr; }

  void turn() {
    io.restart();
    // poll does not block, so a call waiting on the manual clock hands control back to the test.
    io.poll();
  }
  // Starts the call; it lands in `landed`.
  void start(std::string name, json arguments, std::optional<ToolCallResult>& landed) {
    // The alias is declared further down; member function bodies see the whole class, so the order
    // does not matter here.
    agentic_call call{"c", std::move(name), std::move(arguments)};
    // The completion writes through the reference, so `landed` has to live until the call has
    // answered.
    asio::co_spawn(io, execute_block_tool_call<ManualTimer>(std::move(call), run, services),
                   [&landed](std::exception_ptr, ToolCallResult result) { landed = std::move(result); });
    // Runs the call up to its first wait, so it already holds the permit, or has been refused,
    // when `start` returns.
    turn();
  }
  // The call's result, the clock moved in 10 ms steps while it runs.
  ToolCallResult call(std::string name, json arguments) {
    std::optional<ToolCallResult> landed;
    start(std::move(name), std::move(arguments), landed);
    // `start` has already run the call at the present time, so each step advances the clock first
    // and then turns.
    for (auto waited = 0ms; !landed && waited <= 60s; waited += 10ms) {
      clock.advance(10ms);
      turn();
    }
    // A call that does not answer within 60 seconds of manual time becomes an error result, so the
    // test fails on a comparison and does not hang.
    return landed.value_or(ToolCallResult{"never answered", true});
  }
  ToolCallResult read(std::uint64_t offset, std::uint64_t limit) {
    return call("read_block", {{"id", kBlockId}, {"offset", offset}, {"limit", limit}});
  }
  ToolCallResult revise(json arguments) { return call("revise_block", std::move(arguments)); }

  using agentic_call = nomvel::agentic::provider_transport::LeadToolCall;
  // Declaration order matters: the shell refers to the clock and the services refer to the shell.
  // The run comes last and is filled in by the constructor body, once the store exists.
  nomvel::platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<ReceiptStore> store = std::make_shared<ReceiptStore>();
  BlockShell shell{clock};
  std::shared_ptr<ScriptedServices> services = std::make_shared<ScriptedServices>(shell);
  std::vector<WorkRunEvent> events;
  std::shared_ptr<WorkRunHandle> run;
};

// Changes the cell in column 0 of one row, the same cell that `name_of` returns.
json name_change(std::uint64_t row, std::string name, std::string revision = "4") {
  return {{"id", kBlockId},
          {"revision", std::move(revision)},
          {"changes", json::array({{{"index", row}, {"field", "cell"}, {"column", 0}, {"value", std::move(name)}}})}};
}

ToolCallResult error(std::string_view text) { return ToolCallResult{std::string(text), true}; }

TEST(BlockToolGate, OneBlockCallAtATime) {
  Rig rig;
  // Long enough for the first call to be still holding the permit when the second arrives.
  rig.services->read_takes = 2s;
  std::optional<ToolCallResult> reading;
  rig.start("read_block", {{"id", kBlockId}}, reading);
  ASSERT_FALSE(reading.has_value());
  std::optional<ToolCallResult> second;
  rig.start("revise_block", name_change(0, "Milk"), second);
  // The second call has its answer after a single turn with the clock unmoved: it is refused at
  // once and not queued behind the first.
  EXPECT_EQ(second, error(kBlockGateBusyText));
  for (auto waited = 0ms; !reading && waited <= 3s; waited += 10ms) {
    rig.clock.advance(10ms);
    rig.turn();
  }
  EXPECT_EQ(reading, ToolCallResult{"read"});

  // The permit comes back after every result, refusals included.
  EXPECT_EQ(rig.call("list_block", {}), error(kUnknownBlockToolText));
  // The repeat is the proof. Had the first refusal kept the permit, this call would answer that
  // the gate is busy.
  EXPECT_EQ(rig.call("list_block", {}), error(kUnknownBlockToolText));
  // One second past the ten that a read may take, so the time limit ends the call before the read
  // does.
  rig.services->read_takes = 11s;
  const auto started = rig.clock.now();
  EXPECT_EQ(rig.read(0, 20), error(kBlockReadTimedOutText));
  // The margin of 100 ms covers the 10 ms steps while still showing that the call did not wait for
  // the full 11 seconds.
  EXPECT_LT(rig.clock.now() - started, 10s + 100ms);
  rig.services->read_takes = 0ms;
  // A call ended by the time limit gives its permit back too.
  EXPECT_EQ(rig.read(0, 20), ToolCallResult{"read"});
}

// Each row brings the rig to the point where one guard refuses the edit and expects that guard's
// own text. The rows that start with a read do so to get past the guard that asks for one.
TEST(ReviseBlock, GuardsInOrder) {
  struct Row {
    std::string label;
    std::function<void(Rig&)> before;
    json arguments;
    std::string_view text;
  };
  auto read_first = [](Rig& rig) { ASSERT_FALSE(rig.read(0, 20).is_error); };
  json no_revision = name_change(0, "Milk");
  no_revision.erase("revision");
  json extra = name_change(0, "Milk");
  extra["note"] = "x";
  const std::vector<Row> rows = {
      {"a missing revision", read_first, no_revision, kInvalidReviseFieldsText},
      {"an extra member", read_first, extra, kInvalidReviseFieldsText},
      {"an id marked unknown",
       [&](Rig& rig) {
         read_first(rig);
         // The mark is set after a good read, which shows that having read the block does not
         // outweigh it.
         rig.run->blocks.mark_edit_outcome_unknown(kBlockId);
       },
       name_change(0, "Milk"), kPriorOutcomeUnknownText},
      {"prior outcomes unreadable",
       [&](Rig& rig) {
         read_first(rig);
         rig.services->prior = std::nullopt;
       },
       name_change(0, "Milk"), kPriorOutcomesUncheckedText},
      {"an unsettled step editing the block",
       [&](Rig& rig) {
         read_first(rig);
         // The first step names no block and the second names this one after another, so the guard
         // has to look through all the steps and all their ids.
         rig.services->prior = std::vector<UnsettledRunStep>{{ids::WorkStepId::generate(), {}},
                                                             {ids::WorkStepId::generate(), {"other", kBlockId}}};
       },
       name_change(0, "Milk"), kUnresolvedEditText},
      {"no read", [](Rig&) {}, name_change(0, "Milk"), kReadBeforeEditText},
      {"a row outside the window read", read_first, name_change(30, "Milk"), kReadRowsFirstText},
      {"an older read's revision", read_first, name_change(0, "Milk", "3"), kExactRevisionText},
      {"the block gone from the canvas",
       [&](Rig& rig) {
         read_first(rig);
         // Changed after the read, so the edit must look at the canvas again and cannot rely on
         // what was admitted at the start.
         rig.shell.block_on_canvas = false;
       },
       name_change(0, "Milk"), kNoLongerAdmittedText},
      {"the canvas read refused (passed through)",
       [&](Rig& rig) {
         read_first(rig);
         rig.shell.canvas_refused = true;
       },
       name_change(0, "Milk"), kCanvasUnavailableText},
      {"an unknown source key (passed through)",
       read_first,
       {{"id", kBlockId},
        {"revision", "4"},
        {"append", json::array({{{"cells", json::array({"Jam", "1"})}, {"source", "s9"}}})}},
       kUnknownSourceKeyText},
      {"a table change without a column (passed through)",
       read_first,
       {{"id", kBlockId},
        {"revision", "4"},
        {"changes", json::array({{{"index", 0}, {"field", "cell"}, {"value", "red"}}})}},
       kColumnOutOfRangeText},
      {"a block in the bin",
       [&](Rig& rig) {
         rig.shell.stored.trashed = true;
         read_first(rig);
       },
       name_change(0, "Milk"), kNotAnAvailableBlockText},
      {"a stopped run",
       [&](Rig& rig) {
         read_first(rig);
         rig.run->with_core([](WorkRunCore& core) { core.stop_cause = kStopByPerson; });
       },
       name_change(0, "Milk"), kStoppedBeforeEditText},
      {"a refused receipt",
       [&](Rig& rig) {
         read_first(rig);
         // The first request is the receipt's beginning. When the store refuses it, no write may
         // follow, for the edit would leave no trace.
         rig.store->refused_sends = {1};
       },
       name_change(0, "Milk"), kEditNotRecordedText},
  };
  for (const Row& row : rows) {
    Rig rig;
    row.before(rig);
    EXPECT_EQ(rig.revise(row.arguments), error(row.text)) << row.label;
    // Whichever guard refuses, the shell must not have received a write.
    EXPECT_TRUE(rig.shell.writes().empty()) << row.label;
    // Only a refused receipt was ever sent to the store.
    EXPECT_EQ(rig.store->sent.size(), row.text == kEditNotRecordedText ? 1u : 0u) << row.label;
  }
}

TEST(ReviseBlock, ASecondWindowAtTheSameRevisionAddsItsRows) {
  Rig rig;
  ASSERT_FALSE(rig.read(0, 20).is_error);
  ASSERT_FALSE(rig.read(20, 20).is_error);
  // Rows 0 to 19 and 20 to 39 add up to 40 because both windows were read at revision "4".
  EXPECT_EQ(rig.run->blocks.block_read(kBlockId)->rows.size(), 40u);
  // Row 39 was disclosed by the second window alone, so this edit depends on the two being joined.
  EXPECT_EQ(rig.revise(name_change(39, "Milk")), revise_block_result(kBlockId, "5", true));
  // The write used up the read. Naming the new revision "5" correctly is not enough without a new
  // read.
  EXPECT_EQ(rig.revise(name_change(0, "Bread", "5")), error(kReadBeforeEditText));
  // A read at a new revision forgets the rows read at the old one.
  ASSERT_FALSE(rig.read(40, 10).is_error);
  // Rows 40 to 49 are now known at revision "5"; row 0 was read at "4" alone and no longer counts.
  EXPECT_EQ(rig.revise(name_change(0, "Bread", "5")), error(kReadRowsFirstText));
}

TEST(ReviseBlock, ChangesThatChangeNothingWriteNothing) {
  Rig rig;
  ASSERT_FALSE(rig.read(0, 20).is_error);
  // Row 3 already holds this name. The answer keeps revision "4" and says that nothing was
  // updated.
  EXPECT_EQ(rig.revise(name_change(3, "Row 3")),
            (ToolCallResult{R"({"id":")" + kBlockId + R"(","revision":"4","updated":false})"}));
  // The comparison comes before the receipt, so an edit without effect leaves nothing to settle.
  EXPECT_TRUE(rig.store->sent.empty());
  EXPECT_TRUE(rig.shell.writes().empty());
}

TEST(ReviseBlock, AConfirmedWriteSettlesTheReceiptUpdated) {
  Rig rig;
  ASSERT_FALSE(rig.read(0, 20).is_error);
  EXPECT_EQ(rig.revise(name_change(2, "Milk")),
            (ToolCallResult{R"({"id":")" + kBlockId + R"(","revision":"5","updated":true})"}));
  EXPECT_EQ(name_of(rig.shell.stored, 2), "Milk");
  const auto writes = rig.shell.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].expected_revision, "4");
  // A ULID's text form has 26 characters. The operation id is new for each write, so its length is
  // what can be checked here.
  EXPECT_EQ(writes[0].operation.size(), 26u);

  ASSERT_EQ(rig.store->sent.size(), 2u);
  const rt::WorkStepFact& begun = rig.store->sent[0].step;
  const rt::WorkStepFact& settled = rig.store->sent[1].step;
  // The receipt names the block and the revision the edit started from, "4", not the one it
  // produced.
  EXPECT_EQ(begun.kind, rt::WorkStepKindV1(rt::step_kind::EditBlock{kBlockId, "4"}));
  EXPECT_EQ(begun.status, rt::WorkStepStatus::Running);
  // The settlement reuses the step's id, so it closes the begun step and does not add another.
  EXPECT_EQ(settled.id, begun.id);
  EXPECT_EQ(settled.status, rt::WorkStepStatus::Succeeded);
  // Pins the number behind the name. Reordering the enumerators would still pass the check above
  // but fail here.
  EXPECT_EQ(static_cast<int>(settled.status), 1);
  EXPECT_EQ(settled.note, std::string(kBlockUpdatedText));
  // Revision "5" is current, yet the edit needs a new read: a confirmed write ends the validity of
  // the old one.
  EXPECT_EQ(rig.revise(name_change(2, "Eggs", "5")), error(kReadBeforeEditText));
}

// Every answer here leaves open whether the write was applied. Sending it again could apply it
// twice or overwrite newer work, so the edit stops, settles its receipt as unknown and marks the
// block.
TEST(ReviseBlock, AnUncertainWriteIsNeverTriedAgain) {
  const auto written = [](std::string operation, std::string id, res::ResourceRecord stored) {
    return BlockCommandReply{kWork.to_string(), block_reply::Written{std::move(operation), std::move(id), stored}};
  };
  // What a correct store would return: the proposal at revision "5". Most rows start from it and
  // spoil one part of the confirmation.
  const auto as_stored = [](const block_command::Write& write) {
    res::ResourceRecord stored = write.proposed;
    stored.revision = "5";
    return stored;
  };
  struct Row {
    std::string label;
    std::function<std::optional<BlockCommandReply>(const block_command::Write&)> answer;
  };
  const std::vector<Row> rows = {
      {"another operation", [&](const auto& w) { return written("01JOTHER00000000000000000A", w.id, as_stored(w)); }},
      {"another block", [&](const auto& w) { return written(w.operation, "other", as_stored(w)); }},
      {"another stored block",
       [&](const auto& w) {
         res::ResourceRecord stored = as_stored(w);
         // Row 0 is not the row being edited, so checking the changed cell alone would miss the
         // difference; the rest of the record has to match the proposal too.
         name_of(stored, 0) = "Something else";
         return written(w.operation, w.id, stored);
       }},
      {"no new revision", [&](const auto& w) { return written(w.operation, w.id, w.proposed); }},
      {"a read answer",
       [&](const auto& w) {
         return BlockCommandReply{kWork.to_string(), block_reply::Read{w.id, w.proposed}};
       }},
      {"refusal kind 4",
       [](const auto&) {
         return BlockCommandReply{kWork.to_string(), block_reply::Refused{4}};
       }},
      {"refusal kind 5",
       [](const auto&) {
         return BlockCommandReply{kWork.to_string(), block_reply::Refused{5}};
       }},
      {"a reply for another Work",
       [&](const auto& w) {
         // The confirmation is right in every part except the Work it names.
         BlockCommandReply reply = written(w.operation, w.id, as_stored(w));
         reply.work = ids::WorkId(Ulid{8, 9}).to_string();
         return reply;
       }},
      {"a closed reply channel", [](const auto&) { return std::nullopt; }},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.shell.answer_write = row.answer;
    ASSERT_FALSE(rig.read(0, 20).is_error) << row.label;
    EXPECT_EQ(rig.revise(name_change(2, "Milk")), error(kEditOutcomeUnknownText)) << row.label;
    // One write, although the answer was no use: there is no second attempt.
    EXPECT_EQ(rig.shell.writes().size(), 1u) << row.label;
    ASSERT_EQ(rig.store->sent.size(), 2u) << row.label;
    EXPECT_EQ(rig.store->sent[1].step.status, rt::WorkStepStatus::OutcomeUnknown) << row.label;
    // Pins the stored number of the unknown outcome, as distinct from 1 for success and 2 for
    // failure.
    EXPECT_EQ(static_cast<int>(rig.store->sent[1].step.status), 4) << row.label;
    EXPECT_EQ(rig.store->sent[1].step.note, std::string(kEditOutcomeUnknownText)) << row.label;
    ASSERT_FALSE(rig.read(0, 20).is_error) << row.label;
    // The new read succeeds but does not lift the mark, so the same run cannot edit this block
    // again.
    EXPECT_EQ(rig.revise(name_change(2, "Milk")), error(kPriorOutcomeUnknownText)) << row.label;
  }
}

TEST(ReviseBlock, AMovedRevisionMergesOnce) {
  Rig rig;
  ASSERT_FALSE(rig.read(0, 20).is_error);
  // The person retitles row 5 after the read.
  name_of(rig.shell.stored, 5) = "Stamps";
  // The revision jumps from "4" to "7", so the second attempt has to use the revision it fetches
  // and cannot just add one to its own.
  rig.shell.stored.revision = "7";
  // The write at "4" is refused as moved, the current block is fetched at "7", the change to row 2
  // is put on top of it, and the write at "7" is stored as "8".
  EXPECT_EQ(rig.revise(name_change(2, "Milk")), revise_block_result(kBlockId, "8", true));
  EXPECT_EQ(name_of(rig.shell.stored, 2), "Milk");
  // The person's change survives because the second proposal is built on the fetched block, not on
  // the one read earlier.
  EXPECT_EQ(name_of(rig.shell.stored, 5), "Stamps");
  const auto writes = rig.shell.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].expected_revision, "4");
  EXPECT_EQ(writes[1].expected_revision, "7");
  // Each attempt has its own operation id, so a confirmation of one cannot pass for the other.
  EXPECT_NE(writes[0].operation, writes[1].operation);
  EXPECT_EQ(rig.store->sent.back().step.status, rt::WorkStepStatus::Succeeded);
}

// In these cases it is certain that the edit was not applied, so the receipt ends as failed and
// the block is not marked as unknown.
TEST(ReviseBlock, ConflictsThatEndRefused) {
  struct Row {
    std::string label;
    std::function<void(Rig&)> after_read;
    std::size_t writes;
  };
  // Changes a cell and raises the revision together, as a real edit would; without the new
  // revision the write would not conflict.
  const auto person_edits = [](Rig& rig, std::size_t row, std::string title) {
    name_of(rig.shell.stored, row) = std::move(title);
    rig.shell.stored.revision = bumped(rig.shell.stored.revision);
  };
  const std::vector<Row> rows = {
      {"a second conflict",
       [&](Rig& rig) {
         person_edits(rig, 5, "Stamps");
         // The hook runs after this setup function has returned, so it holds its own copy of
         // `person_edits`.
         rig.shell.before_write = [&rig, person_edits](std::size_t before) {
           // The first write goes out at "4" while the block is at "5". The merged write goes out
           // at "5", but just before it the person's second edit has raised the block to "6". That
           // conflict ends the edit without a third write.
           if (before == 1) person_edits(rig, 6, "Glue");
         };
       },
       2},
      {"the same field changed by the person", [&](Rig& rig) { person_edits(rig, 2, "Oat milk"); }, 1},
      {"the block gone when fetched",
       [&](Rig& rig) {
         person_edits(rig, 5, "Stamps");
         // The person's edit makes the first write conflict; the fetch that follows then finds no
         // block, so there is nothing to merge onto.
         rig.shell.read_refused = kBlockRefusedMissing;
       },
       1},
      {"another refusal kind",
       [](Rig& rig) {
         rig.shell.answer_write = [](const auto&) {
           return BlockCommandReply{kWork.to_string(), block_reply::Refused{3}};
         };
       },
       1},
      {"the block gone from the canvas before the second attempt",
       [&](Rig& rig) {
         person_edits(rig, 5, "Stamps");
         // The hook fires during the first write, after the canvas check before it has passed. The
         // check before the second attempt is the one that finds the block missing.
         rig.shell.before_write = [&rig](std::size_t) { rig.shell.block_on_canvas = false; };
       },
       1},
      {"the run stopped before the second attempt",
       [&](Rig& rig) {
         person_edits(rig, 5, "Stamps");
         rig.shell.before_write = [&rig](std::size_t) {
           // The stop arrives during the first write as well, so the run has to be looked at again
           // before the merged write is sent.
           rig.run->with_core([](WorkRunCore& core) { core.stop_cause = kStopByPerson; });
         };
       },
       1},
  };
  for (const Row& row : rows) {
    Rig rig;
    ASSERT_FALSE(rig.read(0, 20).is_error) << row.label;
    row.after_read(rig);
    EXPECT_EQ(rig.revise(name_change(2, "Milk")), error(kEditRefusedText)) << row.label;
    // Two writes for the second conflict and one for every other row, where the merged write must
    // not go out.
    EXPECT_EQ(rig.shell.writes().size(), row.writes) << row.label;
    ASSERT_EQ(rig.store->sent.size(), 2u) << row.label;
    EXPECT_EQ(rig.store->sent[1].step.status, rt::WorkStepStatus::Failed) << row.label;
    EXPECT_EQ(static_cast<int>(rig.store->sent[1].step.status), 2) << row.label;
    EXPECT_FALSE(rig.run->blocks.edit_outcome_unknown(kBlockId)) << row.label;
  }
}

TEST(ReviseBlock, AReceiptTheStoreWillNotSettle) {
  Rig rig;
  ASSERT_FALSE(rig.read(0, 20).is_error);
  // The receipt's beginning is accepted and the write is applied; the settlement alone is refused.
  rig.store->refused_sends = {2};
  EXPECT_EQ(rig.revise(name_change(2, "Milk")), error(kReceiptNotSettledText));
  // The block was written, but its receipt stays open in the store, so the run treats the outcome
  // as unknown.
  EXPECT_TRUE(rig.run->blocks.edit_outcome_unknown(kBlockId));
  ASSERT_FALSE(rig.events.empty());
  const auto* refused = std::get_if<run_event::CommitRefused>(&rig.events.back());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->kind, "settle");
  // Revision "5" is the block's real one and no read has followed the write. The answer still
  // names the unknown outcome, so the mark is looked at before the read.
  EXPECT_EQ(rig.revise(name_change(2, "Milk", "5")), error(kPriorOutcomeUnknownText));
}

TEST(ReviseBlock, AReceiptLeftUnsettledBlocksTheBlockInAFreshRun) {
  rt::WorkRuntimeProjection projection;
  rt::WorkExecutionFact execution;
  // One step that succeeded, one open search and one open edit. The two open ones keep their
  // default status, which counts as unsettled.
  rt::WorkStepFact settled_edit;
  settled_edit.id = ids::WorkStepId::generate();
  settled_edit.kind = rt::step_kind::EditBlock{"settled", "1"};
  settled_edit.status = rt::WorkStepStatus::Succeeded;
  rt::WorkStepFact open_search;
  open_search.id = ids::WorkStepId::generate();
  open_search.kind = rt::step_kind::Search{};
  rt::WorkStepFact open_edit;
  open_edit.id = ids::WorkStepId::generate();
  open_edit.kind = rt::step_kind::EditBlock{kBlockId, "4"};
  execution.steps = {settled_edit, open_search, open_edit};
  projection.executions.push_back(execution);
  const std::vector<UnsettledRunStep> unsettled = unsettled_run_steps(projection);
  // The settled edit is left out. The search is listed without a block, since only an edit step
  // ties its outcome to one.
  EXPECT_EQ(unsettled, (std::vector<UnsettledRunStep>{{open_search.id, {}}, {open_edit.id, {kBlockId}}}));

  Rig fresh;
  // The new run carries no mark of its own, so the refusal can come just from the steps that the
  // services report.
  fresh.services->prior = unsettled;
  ASSERT_FALSE(fresh.read(0, 20).is_error);
  EXPECT_EQ(fresh.revise(name_change(2, "Milk")), error(kUnresolvedEditText));
}

}  // namespace work_lead_block_tools_test
