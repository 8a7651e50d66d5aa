#include "nomvel/app/work_computer/recovery_tools.hpp"

#include <fcntl.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>

#include "nomvel/app/work_computer/dispatch.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "work_computer/computer_calls.hpp"

namespace nomvel::app::work_computer {
namespace {

using namespace std::chrono_literals;
using core::work::runtime::WorkStepStatus;
using manual_asio_timer::ManualTimer;
using work_lead::tool_error_result;
using work_lead::tool_text_result;
namespace wf = work_files;
namespace step_kind = core::work::runtime::step_kind;

constexpr std::string_view kRecoveryDigest = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

enum class RecoveryStopAnswer : std::uint8_t { Go, Stop, Silent };

// A run whose person answers as the test says and whose stop question answers, stops or stays silent.
class ScriptedRecoveryHost final : public ComputerToolHost {
 public:
  std::optional<std::string> recovery_scope() override { return "profile"; }
  asio::awaitable<std::expected<core::work::ids::WorkStepId, ToolHostFailure>> begin_tool_step(
      ToolStepDetail detail, std::optional<PendingChangeRecord> proposal) override {
    begun.push_back(std::move(detail));
    proposals.push_back(std::move(proposal));
    co_return core::work::ids::WorkStepId();
  }
  asio::awaitable<std::expected<std::optional<std::string>, ToolHostFailure>> finish_tool_step(
      core::work::ids::WorkStepId, WorkStepStatus status, std::optional<ToolStepOutcome> outcome,
      std::string note) override {
    finished.push_back({status, std::move(outcome), std::move(note)});
    if (refuse_finish) co_return std::unexpected(ToolHostFailure::NotRecorded);
    co_return std::nullopt;
  }
  asio::awaitable<bool> update_step_output(core::work::ids::WorkStepId, core::work::WorkCommandOutputV1) override {
    co_return false;
  }
  asio::awaitable<std::expected<StepDecision, ToolHostFailure>> await_step_decision(
      core::work::ids::WorkStepId) override {
    if (while_asked) while_asked();
    co_return decision;
  }
  asio::awaitable<bool> folder_writes_approved(std::string) override { co_return false; }
  asio::awaitable<bool> run_stop_signal() override {
    ++stop_questions;
    const RecoveryStopAnswer answer = stop.load();
    if (answer == RecoveryStopAnswer::Silent) {
      ManualTimer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      std::error_code ignored;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return answer == RecoveryStopAnswer::Stop;
  }

  StepDecision decision = StepDecision::Approve;
  std::atomic<RecoveryStopAnswer> stop{RecoveryStopAnswer::Go};  // the operation's thread may set it
  bool refuse_finish = false;
  std::function<void()> while_asked;
  int stop_questions = 0;
  std::vector<ToolStepDetail> begun;
  std::vector<std::optional<PendingChangeRecord>> proposals;
  std::vector<testing::FinishedStep> finished;
};

// A granted folder with a read file in it, the manual clock the flows wait on, and the run.
class RecoveryFlow : public ::testing::Test {
 protected:
  RecoveryFlow() {
    manual_asio_timer::ManualAsioClock::source = &clock_;
    std::filesystem::create_directories(scratch_.path() + "/granted/to");
    root_ = std::filesystem::canonical(scratch_.path() + "/granted").string();
    std::ofstream(root_ + "/notes.txt") << "old notes\n";
    context_ = std::make_shared<ComputerToolContext>(wf::WorkFolderGrants{{root_}, {root_}, {}}, root_);
    static_cast<void>(context_->read_records.with(
        [&](auto& records) { records[root_ + "/notes.txt"] = std::string(kRecoveryDigest); }));
  }
  ~RecoveryFlow() override { manual_asio_timer::ManualAsioClock::source = nullptr; }

  wf::TrashPlan trash_plan() const {
    return {"rcpt-1", root_ + "/notes.txt", root_ + "/notes.txt", 10, std::string(kRecoveryDigest),
            platform::File(::open((root_ + "/notes.txt").c_str(), O_RDONLY | O_CLOEXEC))};
  }
  wf::MovePlan move_plan() const {
    platform::File folder(::open((root_ + "/to").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto identity = *wf::folder_identity(folder.fd());
    return {trash_plan(), {root_ + "/to/notes.txt", std::move(folder), identity}};
  }
  wf::RecoverableChangeRequest request(bool move) const {
    return {root_ + "/notes.txt", root_ + "/notes.txt", std::string(kRecoveryDigest),
            move ? std::optional<std::string>(root_ + "/to/notes.txt") : std::nullopt};
  }
  // Seams that plan `move` or a Trash and whose operation is the test's `answer`, started on `slots`.
  RecoveryToolSeams seams(bool move, std::function<std::uint8_t(wf::RecoverableOperation)> answer) {
    RecoveryToolSeams out;
    out.prepare = [this, move](const wf::RecoverableChangeRequest&)
        -> std::expected<wf::RecoverablePlan, wf::FileChangeError> {
      if (move) return wf::RecoverablePlan(move_plan());
      return wf::RecoverablePlan(trash_plan());
    };
    out.start = [this, answer = std::move(answer)](wf::RecoverableOperation operation) {
      ++started_;
      last_stop_ = operation.stop;
      auto join = wf::run_recoverable_file_operation(std::move(operation), pool_.get_executor(), slots_, answer);
      if (join) last_join_ = *join;
      return join;
    };
    return out;
  }

  // Runs the flow on the manual clock in 5 ms steps; none when it had not answered after 20 s. Once the flow has
  // told its operation to stop, the operation gets up to a second of real time to end before the clock moves on,
  // so that the pool's thread is not outrun by the manual clock.
  std::optional<ToolCallResult> run(asio::awaitable<ToolCallResult> flow) {
    asio::io_context io;
    std::optional<ToolCallResult> out;
    last_stop_.reset();
    last_join_.reset();
    bool given_time = false;
    asio::co_spawn(io, std::move(flow), [&](std::exception_ptr, ToolCallResult result) { out = std::move(result); });
    for (auto waited = 0ms; waited <= 20s && !out; waited += 5ms) {
      io.restart();
      io.poll();
      if (out) break;
      if (!given_time && last_stop_ && last_stop_->load() && last_join_) {
        given_time = true;
        for (int n = 0; n < 1'000 && !last_join_->ended(); ++n) std::this_thread::sleep_for(1ms);
        continue;  // the flow sees the end before the clock moves
      }
      clock_.advance(5ms);
    }
    return out;
  }
  std::optional<ToolCallResult> change(bool move, std::function<std::uint8_t(wf::RecoverableOperation)> answer) {
    return run(recoverable_change_flow<ManualTimer>(context_, host_, "profile", request(move),
                                                    seams(move, std::move(answer))));
  }

  platform::ManualClock clock_;
  platform::ScratchDirectory scratch_;
  std::string root_;
  std::shared_ptr<ComputerToolContext> context_;
  std::shared_ptr<ScriptedRecoveryHost> host_ = std::make_shared<ScriptedRecoveryHost>();
  asio::thread_pool pool_{2};
  std::shared_ptr<nomvel::app::work_commands::WorkerSlotPool> slots_ =
      std::make_shared<nomvel::app::work_commands::WorkerSlotPool>(4);
  // An operation that hangs waits on this; dropped before the pool joins, it lets such an operation end.
  std::promise<void> hang_;
  std::shared_future<void> hung_ = hang_.get_future().share();
  int started_ = 0;
  wf::RecoverableStopFlag last_stop_;
  std::shared_ptr<wf::RecoverableJoin> last_join_;
};

std::uint8_t recovery_answer_confirmed(wf::RecoverableOperation) { return wf::kRecoverableConfirmed; }

TEST_F(RecoveryFlow, ThePersonsAnswerAndTheRunsStopEndTheChangeBeforeAnyOperation) {
  struct Case {
    const char* name;
    StepDecision decision;
    RecoveryStopAnswer stop;
    bool refuse_finish;
    std::string_view text;
    WorkStepStatus status;
    std::string_view note;
  };
  const Case cases[] = {
      {"declined", StepDecision::Decline, RecoveryStopAnswer::Go, false,
       "The person declined this change. Do not repeat it unchanged.", WorkStepStatus::Failed,
       "Declined by the person"},
      {"declined, not recorded", StepDecision::Decline, RecoveryStopAnswer::Go, true, "The run could not record this step.",
       WorkStepStatus::Failed, "Declined by the person"},
      {"stopped while asked", StepDecision::Stop, RecoveryStopAnswer::Go, false, "The run stopped", WorkStepStatus::Cancelled,
       "Stopped before the file change"},
      {"stopped, not recorded", StepDecision::Stop, RecoveryStopAnswer::Go, true, "The run stopped",
       WorkStepStatus::Cancelled, "Stopped before the file change"},
      {"stop after approval", StepDecision::Approve, RecoveryStopAnswer::Stop, false, "The run stopped",
       WorkStepStatus::Cancelled, "Stopped before the file change"},
      {"silent stop question", StepDecision::Approve, RecoveryStopAnswer::Silent, false, "The run stopped",
       WorkStepStatus::Cancelled, "Stopped before the file change"},
  };
  for (const Case& c : cases) {
    for (const bool move : {false, true}) {
      host_ = std::make_shared<ScriptedRecoveryHost>();
      host_->decision = c.decision;
      host_->stop = c.stop;
      host_->refuse_finish = c.refuse_finish;
      started_ = 0;
      const auto result = change(move, recovery_answer_confirmed);
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, tool_error_result(c.text)) << c.name << move;
      ASSERT_EQ(host_->finished.size(), 1u) << c.name;
      EXPECT_EQ(host_->finished[0].status, c.status) << c.name;
      EXPECT_EQ(host_->finished[0].note, c.note) << c.name;
      EXPECT_EQ(started_, 0) << c.name;
    }
  }
  EXPECT_EQ(std::string(kRecoveryStoppedText).size(), 15u);
}

TEST_F(RecoveryFlow, TheStepAndItsProposalNameThePlan) {
  host_->decision = StepDecision::Decline;
  ASSERT_TRUE(change(false, recovery_answer_confirmed));
  ASSERT_TRUE(change(true, recovery_answer_confirmed));
  ASSERT_EQ(host_->begun.size(), 2u);
  EXPECT_EQ(host_->begun[0].kind, core::work::runtime::WorkStepKindV1(step_kind::DeleteFile{root_ + "/notes.txt", {}}));
  EXPECT_EQ(host_->begun[1].kind, core::work::runtime::WorkStepKindV1(
                                      step_kind::MoveFile{root_ + "/notes.txt", root_ + "/to/notes.txt", {}}));
  EXPECT_EQ(host_->proposals[0]->proposal,
            "Move " + root_ + "/notes.txt to Trash; keep a private recovery copy (10 bytes).");
  EXPECT_EQ(host_->proposals[1]->proposal, "Move " + root_ + "/notes.txt to " + root_ +
                                               "/to/notes.txt; refuse overwrite and keep a separate recovery copy in "
                                               "Trash.");
  EXPECT_EQ(host_->proposals[1]->before_digest, std::string(kRecoveryDigest));
  // A failed preparation records nothing and asks nobody.
  auto refused = seams(false, recovery_answer_confirmed);
  refused.prepare = [](const wf::RecoverableChangeRequest&) -> std::expected<wf::RecoverablePlan, wf::FileChangeError> {
    return std::unexpected(wf::FileChangeError::CrossVolumeTrash);
  };
  const auto result = run(recoverable_change_flow<ManualTimer>(context_, host_, "profile", request(false), refused));
  EXPECT_EQ(result, tool_error_result("Trash across volumes is not supported; no file was removed"));
  EXPECT_EQ(host_->begun.size(), 2u);
}

TEST_F(RecoveryFlow, OperationOutcomesBecomeTheStepAndTheAnswer) {
  const std::string receipt_text =
      "The file change is not confirmed; its native worker or recovery state is still unresolved. Do not replay this "
      "operation; check recoveries for reference rcpt-1.";
  struct Case {
    const char* name;
    std::function<std::uint8_t(wf::RecoverableOperation)> answer;
    RecoveryStopAnswer stop_during_wait;
    std::string text;
    WorkStepStatus status;
  };
  const Case cases[] = {
      {"journal unverified", [](auto) { return std::uint8_t{15}; }, RecoveryStopAnswer::Go,
       "The private recovery journal could not be verified", WorkStepStatus::Failed},
      {"destination taken", [](auto) { return std::uint8_t{20}; }, RecoveryStopAnswer::Go,
       "The destination must be absent in the approved granted directory", WorkStepStatus::Failed},
      {"throws", [](auto) -> std::uint8_t { throw std::runtime_error("gone"); }, RecoveryStopAnswer::Go, receipt_text,
       WorkStepStatus::OutcomeUnknown},
      {"stops at the deadline",
       [](wf::RecoverableOperation op) {
         while (!op.stop->load()) std::this_thread::sleep_for(1ms);
         return std::uint8_t{21};
       },
       RecoveryStopAnswer::Go, "The file operation exceeded its time limit and stopped before changing the file",
       WorkStepStatus::Failed},
      {"hangs", [this](auto) { hung_.wait(); return std::uint8_t{15}; }, RecoveryStopAnswer::Go, receipt_text,
       WorkStepStatus::OutcomeUnknown},
  };
  for (const Case& c : cases) {
    host_ = std::make_shared<ScriptedRecoveryHost>();
    const auto result = change(false, c.answer);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(*result, tool_error_result(c.text)) << c.name;
    ASSERT_EQ(host_->finished.size(), 1u) << c.name;
    EXPECT_EQ(host_->finished[0].status, c.status) << c.name;
    EXPECT_EQ(host_->finished[0].note, c.text) << c.name;
  }
  // The hung operation still holds its slot after its wait gave up on it.
  EXPECT_EQ(slots_->in_use(), 1);
  hang_.set_value();
  pool_.join();
  EXPECT_EQ(slots_->in_use(), 0);
}

TEST_F(RecoveryFlow, ARunStopDuringTheWaitAndAStoppedOperationIsTheRunsStop) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto flow = recoverable_change_flow<ManualTimer>(
      context_, host_, "profile", request(false), seams(false, [this, answered](wf::RecoverableOperation op) {
        host_->stop = RecoveryStopAnswer::Stop;  // the run stops once the operation runs
        while (!op.stop->load()) std::this_thread::sleep_for(1ms);
        answered->store(true);
        return std::uint8_t{21};
      }));
  const auto result = run(std::move(flow));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, tool_error_result("The run stopped"));
  EXPECT_TRUE(answered->load());
  ASSERT_EQ(host_->finished.size(), 1u);
  EXPECT_EQ(host_->finished[0].status, WorkStepStatus::Cancelled);
}

TEST_F(RecoveryFlow, WithEverySlotHeldTheChangeFailsUnstarted) {
  std::vector<nomvel::app::work_commands::WorkerSlot> held;
  for (int n = 0; n < 4; ++n) {
    auto slot = nomvel::app::work_commands::take_worker_slot(slots_);
    ASSERT_TRUE(slot.has_value());
    held.push_back(std::move(*slot));
  }
  bool ran = false;
  const auto result = change(true, [&ran](auto) {
    ran = true;
    return wf::kRecoverableConfirmed;
  });
  const std::string_view text =
      "A recoverable file operation still owns native worker capacity; wait for its receipt before retrying";
  EXPECT_EQ(result, tool_error_result(text));
  ASSERT_EQ(host_->finished.size(), 1u);
  EXPECT_EQ(host_->finished[0].status, WorkStepStatus::Failed);
  EXPECT_EQ(host_->finished[0].note, text);
  pool_.join();
  EXPECT_FALSE(ran);
}

TEST_F(RecoveryFlow, AConfirmedTrashForgetsTheReadFileAndAConfirmedMoveCountsItReadWhereItWent) {
  static_cast<void>(context_->approved_changes.with(
      [](auto& changes) { changes.push_back({"/elsewhere.txt", "after", std::nullopt}); }));
  const auto trash = change(false, recovery_answer_confirmed);
  EXPECT_EQ(trash, tool_text_result("Moved notes.txt to Trash. Recovery receipt: rcpt-1"));
  EXPECT_EQ(lookup_read_record(*context_, root_ + "/notes.txt"), std::nullopt);
  ASSERT_EQ(host_->finished.size(), 1u);
  EXPECT_EQ(host_->finished[0].status, WorkStepStatus::Succeeded);
  EXPECT_EQ(host_->finished[0].note, "Moved to Trash; recovery rcpt-1");
  core::work::WorkFileEvidenceV1 deleted{root_ + "/notes.txt", "notes.txt", core::work::WorkFileKindV1::Deleted, 10,
                                         std::string(kRecoveryDigest), "Moved to Trash. Recovery receipt: rcpt-1",
                                         false, std::string(kRecoveryDigest), std::nullopt, std::nullopt};
  EXPECT_EQ(host_->finished[0].outcome, ToolStepOutcome(deleted));

  static_cast<void>(context_->read_records.with(
      [&](auto& records) { records[root_ + "/notes.txt"] = std::string(kRecoveryDigest); }));
  const auto move = change(true, recovery_answer_confirmed);
  EXPECT_EQ(move, tool_text_result("Moved notes.txt to to/notes.txt. Recovery receipt: rcpt-1"));
  EXPECT_EQ(lookup_read_record(*context_, root_ + "/notes.txt"), std::nullopt);
  EXPECT_EQ(lookup_read_record(*context_, root_ + "/to/notes.txt"), std::string(kRecoveryDigest));
  ASSERT_EQ(host_->finished.size(), 2u);
  EXPECT_EQ(host_->finished[1].note, "Move confirmed; recovery rcpt-1");
  core::work::WorkFileEvidenceV1 moved{root_ + "/to/notes.txt", "notes.txt", core::work::WorkFileKindV1::Moved, 10,
                                       std::string(kRecoveryDigest),
                                       "Move confirmed; a separate recovery copy is in Trash. Recovery receipt: rcpt-1",
                                       false, std::string(kRecoveryDigest), std::string(kRecoveryDigest),
                                       std::nullopt};
  EXPECT_EQ(host_->finished[1].outcome, ToolStepOutcome(moved));
  const auto approved = context_->approved_changes.with([](auto& changes) { return changes.size(); });
  EXPECT_EQ(approved, 1u);

  // The moved file (put there by hand: this build moves nothing) may be edited without another read.
  std::ofstream(root_ + "/to/notes.txt") << "old notes\n";
  auto changes = std::make_shared<testing::KeptProposals>();
  const auto edit = testing::run_tool_call(dispatch_computer_tool(
      context_, {host_, changes, pool_.get_executor()}, "edit",
      nlohmann::json{{"path", "to/notes.txt"}, {"old", "old"}, {"new", "new"}}));
  EXPECT_EQ(edit, tool_text_result("proposed"));
}

TEST_F(RecoveryFlow, TheListingStatesEachReceiptWithinItsBudget) {
  const std::string far(16'145, 'p');
  struct Case {
    const char* name;
    std::vector<RecoveryReceipt> receipts;
    std::string text;
  };
  const Case cases[] = {
      {"none", {}, "No retained recovery receipts in the current folders."},
      {"states",
       {{"r1", root_ + "/a.txt", root_ + "/to/a.txt", false, true, false},
        {"r2", root_ + "/b.txt", std::nullopt, false, true, false},
        {"r3", root_ + "/c.txt", std::nullopt, false, false, true},
        {"r4", root_ + "/d.txt", std::nullopt, true, false, false},
        {"r5", root_ + "/e.txt", std::nullopt, false, false, false},
        {"r6", root_ + "/f.txt", root_ + "/to/f.txt", true, true, false}},
       "r1 \u2014 a.txt \u2014 move confirmed to to/a.txt; saved copy available\n"
       "r2 \u2014 b.txt \u2014 move confirmed; saved copy available\n"
       "r3 \u2014 c.txt \u2014 move interrupted; backup Trash acknowledged; saved copy available\n"
       "r4 \u2014 d.txt \u2014 Trash confirmed\n"
       "r5 \u2014 e.txt \u2014 interrupted; saved copy available\n"
       "r6 \u2014 f.txt \u2014 move confirmed to to/f.txt; saved copy available\n"},
      {"a first path over the budget",
       {{"r1", "/" + far, std::nullopt, true, false, false}, {"r2", root_ + "/b.txt", std::nullopt, true, false, false}},
       "2 more receipts; narrow the granted folders to inspect them.\n"},
      {"a path just within it", {{"r1", "/" + std::string(16'143, 'p'), std::nullopt, true, false, false}},
       "r1 \u2014 /" + std::string(16'143, 'p') + " \u2014 Trash confirmed\n"},
  };
  for (const Case& c : cases) {
    RecoveryToolSeams given;
    given.load = [&c](const std::string& scope, const ComputerToolContext&)
        -> std::expected<std::vector<RecoveryReceipt>, wf::FileChangeError> {
      EXPECT_EQ(scope, "profile");
      return c.receipts;
    };
    EXPECT_EQ(recoveries_tool(*context_, "profile", given), tool_text_result(c.text)) << c.name;
  }
}

TEST_F(RecoveryFlow, ThisBuildLoadsPreparesAndMarksNothing) {
  EXPECT_EQ(load_recovery_receipts("profile", *context_).error(), wf::FileChangeError::RecoverableChangesUnavailable);
  EXPECT_EQ(prepare_restore("profile", *context_, "r1").error(), wf::FileChangeError::RecoverableChangesUnavailable);
  EXPECT_EQ(recoveries_tool(*context_, "profile", RecoveryToolSeams{}),
            tool_error_result("Recoverable file changes are not available on this system"));
  wf::set_recovery_root(scratch_.path());
  EXPECT_EQ(check_recovery_journal(), wf::FileChangeError::JournalUnverified);
}

TEST_F(RecoveryFlow, ARestoreWritesANewFileOrIsRefusedWhereOneAppeared) {
  const std::string target = root_ + "/restored.txt";
  auto prepared = wf::prepare_file_change(context_->grants, step_kind::WriteFile{target, "saved text\n", {}},
                                          std::nullopt);
  ASSERT_TRUE(prepared.has_value());
  RecoveryToolSeams given;
  given.restore = [&](const std::string&, const ComputerToolContext&, const std::string& receipt)
      -> std::expected<RestorePlan, wf::FileChangeError> {
    return RestorePlan{receipt, target, *prepared, {step_kind::WriteFile{target, "saved text\n", {}}}, {}};
  };

  // A file put at the path while the person was asked: nothing is overwritten.
  host_->while_asked = [&] { std::ofstream(target) << "newer\n"; };
  const auto refused = run(restore_saved_flow<ManualTimer>(context_, host_, "profile", "r7", given));
  EXPECT_EQ(refused, tool_error_result("restored.txt changed since you read it. Read it again before changing it."));
  ASSERT_EQ(host_->finished.size(), 1u);
  EXPECT_EQ(host_->finished[0].status, WorkStepStatus::Failed);
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "newer\n");

  std::filesystem::remove(target);
  host_->while_asked = nullptr;
  const auto restored = run(restore_saved_flow<ManualTimer>(context_, host_, "profile", "r7", given));
  EXPECT_EQ(restored, tool_text_result("Restored the saved text to restored.txt. The recovery receipt could not be "
                                       "updated; the existing file will not be overwritten."));
  ASSERT_EQ(host_->finished.size(), 2u);
  EXPECT_EQ(host_->finished[1].status, WorkStepStatus::Succeeded);
  EXPECT_EQ(host_->finished[1].note, "Restored saved copy; recovery r7");
  const auto* evidence = std::get_if<core::work::WorkFileEvidenceV1>(&*host_->finished[1].outcome);
  ASSERT_NE(evidence, nullptr);
  EXPECT_EQ(lookup_read_record(*context_, target), evidence->digest);
  const auto approved = context_->approved_changes.with([](auto& changes) { return changes; });
  EXPECT_EQ(*approved, (std::vector<ApprovedFileChange>{{target, "saved text\n", std::nullopt}}));

  host_->decision = StepDecision::Decline;
  EXPECT_EQ(run(restore_saved_flow<ManualTimer>(context_, host_, "profile", "r7", given)),
            tool_error_result("The person declined this change. Do not repeat it unchanged."));
}

}  // namespace
}  // namespace nomvel::app::work_computer
