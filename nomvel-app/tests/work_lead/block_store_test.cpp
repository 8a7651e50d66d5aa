// The block store calls against a shell the test scripts, on the manual clock: the admitted canvas's candidates with
// the canvas read's 8-second limit, the block command's reply awaited in its own task, and the current block.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/blocks.hpp"
#include "nomvel/core/resources.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace work_lead_block_store_test {

using namespace nomvel::app::work_lead;
using namespace std::chrono_literals;
using manual_asio_timer::ManualTimer;
namespace res = nomvel::core::resources;
namespace cw = nomvel::core::work;
using nomvel::core::Ulid;

// The two Works share the first part of their Ulid and differ in the second, as do the two
// canvases, so a reply check passes these tests only if it compares the whole id.
const cw::ids::WorkId kWork(Ulid{7, 1});
const cw::ids::WorkId kOtherWork(Ulid{7, 2});
const Ulid kCanvas{7, 3};
const Ulid kOtherCanvas{7, 4};

// The shell as the test plays it: a canvas read is refused with `refuse_code` or its reply end kept for the test to
// answer; a block command is answered by `answer_command`.
class ScriptedShell final : public BlockShellPort {
 public:
  // Holds the clock by reference, so the clock must outlive the shell; `Rig` declares its clock
  // first for that reason.
  explicit ScriptedShell(nomvel::platform::Clock& clock) : clock_(clock) {}

  std::expected<nomvel::base::ReplyReceiver<CanvasReadReply>, std::uint8_t> submit_canvas_read(cw::ids::WorkId work,
                                                                                               Ulid canvas) override {
    // Recorded ahead of the refusal, so even a refused submission leaves its Work and canvas
    // behind for the test to see.
    read_of = {work, canvas};
    if (refuse_code) return std::unexpected(*refuse_code);
    auto ends = nomvel::base::make_reply<CanvasReadReply>(clock_);
    // Holding the sender here keeps the read pending until the test sends. A second submission
    // would replace the sender of the first.
    canvas_reply.emplace(std::move(ends.sender));
    return std::move(ends.receiver);
  }
  asio::awaitable<std::optional<BlockCommandReply>> block_command_reply(cw::ids::WorkId work,
                                                                        BlockCommand command) override {
    // Recorded before the answer is computed, so a command whose answer throws still counts. The
    // test with the failed reply task expects one command on record.
    commands.push_back(command);
    // `answer_command` must be set before a command is submitted, since calling an empty
    // std::function throws. Anything it throws leaves this coroutine and reaches whoever awaits
    // the reply.
    co_return answer_command(work);
  }

  std::optional<std::uint8_t> refuse_code;
  std::optional<nomvel::base::ReplySender<CanvasReadReply>> canvas_reply;
  std::optional<std::pair<cw::ids::WorkId, Ulid>> read_of;
  std::function<std::optional<BlockCommandReply>(cw::ids::WorkId)> answer_command;
  std::vector<BlockCommand> commands;

 private:
  nomvel::platform::Clock& clock_;
};

// One clock, one io_context and one scripted shell. The manual timers read a static clock pointer,
// so rigs must not overlap in time: a second would redirect the first's timers, and the end of
// either would clear the pointer for both. The table tests build a new rig for each row.
struct Rig {
  Rig() { manual_asio_timer::ManualAsioClock::source = &clock; }
  // The destructor body runs before the members are destroyed, so the static pointer is cleared
  // while the clock still exists.
  ~Rig() { manual_asio_timer::ManualAsioClock::source = nullptr; }
  void turn() {
    // An io_context that has run out of work stays stopped, and a later poll would return at once
    // without running anything. The restart lets work added since then run.
    io.restart();
    io.poll();
  }
  // Moves the clock in 10 ms steps for `span`, the io_context run at every step.
  void pass(std::chrono::milliseconds span) {
    // The turn comes before the advance, so work ready at the present time runs before the clock
    // moves. A span that is not a multiple of 10 ms is rounded up: 15 ms moves the clock by 20 ms.
    for (auto waited = 0ms; waited < span; waited += 10ms) {
      turn();
      clock.advance(10ms);
    }
    // Runs what became due with the last advance, which the loop itself leaves undone.
    turn();
  }
  // Spawns the task and steps the clock until it lands or `limit` has passed. An empty result
  // means the task did not finish in time, which is why callers assert `has_value` before looking
  // at the value.
  template <class T>
  std::optional<T> run(asio::awaitable<T> task, std::chrono::milliseconds limit = 20s,
                       const std::function<void(std::chrono::milliseconds)>& each = {}) {
    std::optional<T> landed;
    // The exception pointer is ignored, so a test judges the task by the landed value alone.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T result) { landed = std::move(result); });
    for (auto waited = 0ms; !landed && waited <= limit; waited += 10ms) {
      // The hook runs before the turn, so a reply it sends can be taken up in the same step. It is
      // given the time since the start, from 0 ms upward.
      if (each) each(waited);
      turn();
      // The clock stands still once the task has landed, so it shows the time of landing to within
      // one step.
      if (!landed) clock.advance(10ms);
    }
    turn();
    return landed;
  }

  // Members are built in the order declared, so the clock exists before the shell that refers to
  // it.
  nomvel::platform::ManualClock clock;
  asio::io_context io;
  ScriptedShell shell{clock};
};

// An element that holds an object. The canvas below builds its one element without an object by
// hand, with false as the second value.
CanvasElementView object_at(std::uint64_t n) { return {Ulid{9, n}, true}; }

TEST(BlockCandidates, CanvasReadAnswers) {
  using Listed = std::expected<std::vector<std::string>, std::string>;
  // One canvas covers sorting, repeats and filtering: 3 comes before 1 and appears twice, 2 holds
  // no object, and 4 is on the canvas but not selected.
  const canvas_reply::Canvas canvas{
      kWork.to_string(), nomvel::core::format_ulid(kCanvas),
      CanvasView{false, {object_at(3), object_at(1), {Ulid{9, 2}, false}, object_at(3), object_at(4)}}};
  std::vector<CanvasElementView> seventeen;
  // Ids 1 to 17. The row using them expects the whole listing to be refused with a text, not a
  // list cut to size.
  for (std::uint64_t n = 1; n <= 17; ++n) seventeen.push_back(object_at(n));
  // The defaults describe the commonest outcome, an unavailable canvas, so a row that expects it
  // names only its cause. `reply_at` counts from the start of the run, and a row without a reply
  // never has one sent.
  struct Row {
    std::string label;
    CanvasBlockAdmission admission;
    std::optional<std::uint8_t> refuse_code = std::nullopt;
    std::optional<CanvasReadReply> reply = std::nullopt;
    std::chrono::milliseconds reply_at = 0ms;
    Listed listed = std::unexpected(std::string(kCanvasUnavailableText));
  };
  // Of these four, 2 holds no object and 8 is not on the canvas, so a listing by selection yields
  // 1 and 3.
  const std::vector<Ulid> selected = {Ulid{9, 3}, Ulid{9, 1}, Ulid{9, 2}, Ulid{9, 8}};
  // Each changed reply starts from a copy of the good canvas, so a row differs from the working
  // case in just the one thing its label names.
  auto with = [&](auto change) {
    canvas_reply::Canvas changed = canvas;
    change(changed);
    return CanvasReadReply(changed);
  };
  // The replies at 7 and 9 seconds lie on either side of the 8-second limit. In the late row the
  // task lands at the limit, the loop in `run` stops and the reply is never sent; with a limit
  // above 9 seconds the row would list blocks 1 and 3 instead.
  const std::vector<Row> rows = {
      {"no admission",
       {kCanvas, std::nullopt, true},
       std::nullopt,
       canvas,
       0ms,
       std::unexpected(std::string(kNoCanvasAdmittedText))},
      {"a refused submission", {kCanvas, selected, false}, std::uint8_t{1}},
      {"a reply after 8 seconds", {kCanvas, selected, false}, std::nullopt, canvas, 9s},
      {"a reply for another Work", {kCanvas, selected, false}, std::nullopt, with([](canvas_reply::Canvas& c) {
         c.work = kOtherWork.to_string();
       })},
      {"a reply for another canvas", {kCanvas, selected, false}, std::nullopt, with([](canvas_reply::Canvas& c) {
         c.canvas = nomvel::core::format_ulid(kOtherCanvas);
       })},
      {"a failure", {kCanvas, selected, false}, std::nullopt, canvas_reply::Failed{3}},
      {"no canvas", {kCanvas, selected, false}, std::nullopt, with([](canvas_reply::Canvas& c) {
         // The reply itself arrives and names the right Work and canvas; just the view is absent.
         // That counts as unavailable, not as an empty list.
         c.view = std::nullopt;
       })},
      {"an archived canvas",
       {kCanvas, selected, false},
       std::nullopt,
       with([](canvas_reply::Canvas& c) { c.view->archived = true; }),
       0ms,
       std::unexpected(std::string(kCanvasArchivedText))},
      {"17 blocks of a named kind",
       {kCanvas, std::vector<Ulid>{}, true},
       std::nullopt,
       with([&](canvas_reply::Canvas& c) { c.view->elements = seventeen; }),
       0ms,
       std::unexpected(std::string(kTooManyCandidatesText))},
      {"the selected blocks holding objects, sorted and each once",
       {kCanvas, selected, false},
       std::nullopt,
       canvas,
       7s,
       Listed(std::vector<std::string>{nomvel::core::format_ulid(Ulid{9, 1}), nomvel::core::format_ulid(Ulid{9, 3})})},
      {"every block of a named kind",
       {kCanvas, std::vector<Ulid>{}, true},
       std::nullopt,
       canvas,
       0ms,
       Listed(std::vector<std::string>{nomvel::core::format_ulid(Ulid{9, 1}), nomvel::core::format_ulid(Ulid{9, 3}),
                                       nomvel::core::format_ulid(Ulid{9, 4})})},
      {"nothing selected and no kind named",
       {kCanvas, std::vector<Ulid>{}, false},
       std::nullopt,
       canvas,
       0ms,
       Listed(std::vector<std::string>{})},
  };
  for (const Row& row : rows) {
    Rig rig;
    BlockContext context;
    // The text names a checklist just in the rows whose admission says a kind was referenced, so
    // the text and the flag agree.
    context.admit_requested_block_kind(row.admission, row.admission.kind_referenced ? "tick my checklist" : "hello");
    rig.shell.refuse_code = row.refuse_code;
    bool answered = false;
    const auto landed = rig.run(list_admitted_block_candidates<ManualTimer>(context, rig.shell, kWork), 20s,
                                [&](std::chrono::milliseconds waited) {
                                  // The sender exists only once the task has submitted its read,
                                  // and the hook runs before the first turn. A reply due at 0 ms
                                  // is therefore sent at the 10 ms step at the earliest.
                                  if (answered || !row.reply || !rig.shell.canvas_reply || waited < row.reply_at)
                                    return;
                                  rig.shell.canvas_reply->send(*row.reply);
                                  // Keeps the sender from being used a second time on later steps.
                                  answered = true;
                                });
    ASSERT_TRUE(landed.has_value()) << row.label;
    EXPECT_EQ(*landed, row.listed) << row.label;
    // Rows with no candidates admitted, or with a refused submission, make no claim about the
    // read; for the others the read must have named the admitted canvas and this Work.
    if (row.admission.candidates && !row.refuse_code) {
      ASSERT_TRUE(rig.shell.read_of.has_value()) << row.label;
      EXPECT_EQ(rig.shell.read_of->first, kWork) << row.label;
      EXPECT_EQ(rig.shell.read_of->second, kCanvas) << row.label;
    }
  }
}

// The shell keeps the sender and nothing is sent, so the channel stays open and the time limit
// alone can end the wait.
TEST(BlockCandidates, AnUnansweredReadEndsAtEightSeconds) {
  Rig rig;
  BlockContext context;
  context.admit_requested_block_kind({kCanvas, std::vector<Ulid>{Ulid{9, 1}}, false}, "this");
  std::optional<std::expected<std::vector<std::string>, std::string>> landed;
  // Spawned by hand and not through `run`, because the test has to look at the state before the
  // task lands.
  asio::co_spawn(rig.io, list_admitted_block_candidates<ManualTimer>(context, rig.shell, kWork),
                 [&](std::exception_ptr, auto result) { landed = std::move(result); });
  // The clock stands at 7.99 seconds here and at 8.01 after the next pass, so the limit must fall
  // within those 20 ms.
  rig.pass(7990ms);
  EXPECT_FALSE(landed.has_value());
  rig.pass(20ms);
  ASSERT_TRUE(landed.has_value());
  EXPECT_EQ(*landed, std::unexpected(std::string(kCanvasUnavailableText)));
}

// Equal arguments give equal records, so the tests compare a returned record as a whole with a
// freshly built one.
res::ResourceRecord checklist_record(std::string id, bool trashed = false) {
  res::ResourceRecord record;
  record.id = std::move(id);
  record.revision = "6";
  record.trashed = trashed;
  cw::WorkListItemV1 item;
  item.title = "Milk";
  record.draft.content =
      res::content::Object{res::WorkObjectV1{1, cw::WorkListData{cw::WorkListStyleV1::Todo, {item}}, {}, std::nullopt}};
  return record;
}

const std::string kBlockId = "01JBLOCK0000000000000000AA";

TEST(BlockCommands, RepliesThatCountAndRepliesThatCannot) {
  // The expected revision equals the one `checklist_record` sets, and the confirmations below echo
  // the operation "op-1".
  const BlockCommand write = block_command::Write{kBlockId, "6", checklist_record(kBlockId), "op-1"};
  struct Row {
    std::string label;
    std::function<std::optional<BlockCommandReply>(cw::ids::WorkId)> answer;
    std::optional<std::uint8_t> refused;  // none: the written reply comes back
  };
  const std::vector<Row> rows = {
      {"a confirmation",
       [](cw::ids::WorkId work) {
         return BlockCommandReply{work.to_string(), block_reply::Written{"op-1", kBlockId, checklist_record(kBlockId)}};
       },
       std::nullopt},
      {"a reply naming another Work",
       [](cw::ids::WorkId) {
         // A complete confirmation with the right operation, block and record. The Work alone is
         // wrong, so it alone must turn the outcome into an unknown one.
         return BlockCommandReply{kOtherWork.to_string(),
                                  block_reply::Written{"op-1", kBlockId, checklist_record(kBlockId)}};
       },
       kBlockOutcomeUnknown},
      {"a closed reply channel", [](cw::ids::WorkId) { return std::optional<BlockCommandReply>(); },
       kBlockOutcomeUnknown},
      {"a failed reply task",
       [](cw::ids::WorkId) -> std::optional<BlockCommandReply> { throw std::runtime_error("reply task failed"); },
       kBlockOutcomeUnknown},
      {"a moved revision keeps its kind",
       [](cw::ids::WorkId work) {
         // Refusals pass through with their kind unchanged, so a caller can tell a moved revision,
         // which may be merged, from an unknown outcome, which may not be tried again.
         return BlockCommandReply{work.to_string(), block_reply::Refused{kBlockRefusedMoved}};
       },
       kBlockRefusedMoved},
      {"a refusal of another kind keeps it",
       [](cw::ids::WorkId work) {
         return BlockCommandReply{work.to_string(), block_reply::Refused{4}};
       },
       std::uint8_t{4}},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.shell.answer_command = row.answer;
    const auto landed = rig.run(submit_block_command(rig.shell, kWork, write));
    ASSERT_TRUE(landed.has_value()) << row.label;
    // Exactly one command in every row: a lost or failed reply must not cause the write to be sent
    // again.
    ASSERT_EQ(rig.shell.commands.size(), 1u) << row.label;
    EXPECT_EQ(std::get<block_command::Write>(rig.shell.commands[0]).operation, "op-1") << row.label;
    if (row.refused) {
      // A missing, foreign or failed reply comes back in the same shape as a real refusal, told
      // apart by its kind alone.
      const auto* refused = std::get_if<block_reply::Refused>(&*landed);
      ASSERT_NE(refused, nullptr) << row.label;
      EXPECT_EQ(refused->kind, *row.refused) << row.label;
    } else {
      const auto* written = std::get_if<block_reply::Written>(&*landed);
      ASSERT_NE(written, nullptr) << row.label;
      EXPECT_EQ(written->stored, checklist_record(kBlockId)) << row.label;
    }
  }
}

TEST(BlockCommands, TheCurrentBlock) {
  const std::string gone = "gone";
  const std::string unchecked(kCandidatesUncheckedText);
  // The returned closure holds the id and the record by value, because it runs long after this
  // call has returned.
  const auto read_reply = [](std::string id, res::ResourceRecord record) {
    return [id, record](cw::ids::WorkId work) {
      return std::optional(BlockCommandReply{work.to_string(), block_reply::Read{id, record}});
    };
  };
  const auto refused = [](std::uint8_t kind) {
    return [kind](cw::ids::WorkId work) {
      return std::optional(BlockCommandReply{work.to_string(), block_reply::Refused{kind}});
    };
  };
  // `gone` is just a marker that selects a branch at the end of the test; "record" is one too. Any
  // other value is the exact text expected.
  struct Row {
    std::string label;
    std::function<std::optional<BlockCommandReply>(cw::ids::WorkId)> answer;
    std::string expected;  // "record", `gone` or the refusal text
  };
  // A block in the bin and a missing block give the same outcome. A reply that proves neither,
  // such as a moved revision or no reply at all, must not be reported as gone. In the row for
  // another block, the record inside is the right one and the reply's id alone is wrong.
  const std::vector<Row> rows = {
      {"an available block", read_reply(kBlockId, checklist_record(kBlockId)), "record"},
      {"a block in the bin", read_reply(kBlockId, checklist_record(kBlockId, true)), gone},
      {"no such block", refused(kBlockRefusedMissing), gone},
      {"another block's reply", read_reply("01JOTHER0000000000000000AA", checklist_record(kBlockId)), unchecked},
      {"a moved revision", refused(kBlockRefusedMoved), unchecked},
      {"no reply", [](cw::ids::WorkId) { return std::optional<BlockCommandReply>(); }, unchecked},
      {"a write confirmation",
       [](cw::ids::WorkId work) {
         // The confirmation carries the right block's record, yet it does not answer a read and
         // must not be taken for one.
         return std::optional(
             BlockCommandReply{work.to_string(), block_reply::Written{"op", kBlockId, checklist_record(kBlockId)}});
       },
       unchecked},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.shell.answer_command = row.answer;
    const auto landed = rig.run(fetch_current_block(rig.shell, kWork, kBlockId));
    ASSERT_TRUE(landed.has_value()) << row.label;
    ASSERT_EQ(rig.shell.commands.size(), 1u) << row.label;
    // std::get throws on another alternative, so this line also proves that the one command sent
    // was a read.
    EXPECT_EQ(std::get<block_command::Read>(rig.shell.commands[0]).id, kBlockId) << row.label;
    if (row.expected == "record") {
      ASSERT_TRUE(std::holds_alternative<res::ResourceRecord>(*landed)) << row.label;
      EXPECT_EQ(std::get<res::ResourceRecord>(*landed), checklist_record(kBlockId)) << row.label;
    } else if (row.expected == gone) {
      EXPECT_TRUE(std::holds_alternative<BlockNoLongerAvailable>(*landed)) << row.label;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(*landed)) << row.label;
      EXPECT_EQ(std::get<std::string>(*landed), row.expected) << row.label;
    }
  }
}

}  // namespace work_lead_block_store_test
