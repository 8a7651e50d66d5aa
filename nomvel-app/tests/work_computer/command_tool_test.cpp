#include "nomvel/app/work_computer/command_tool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nomvel/app/work_computer/dispatch.hpp"
#include "nomvel/platform/fakes.hpp"
#include "work_computer/computer_calls.hpp"

namespace command_tool_test {

using namespace nomvel::app::work_computer;
using nomvel::app::work_computer::testing::RecordingHost;
using nomvel::app::work_computer::testing::run_tool_call;
using json = nlohmann::json;
using nomvel::core::work::WorkCommandApprovalScopeV1;
using nomvel::core::work::WorkCommandEvidenceV1;
using nomvel::core::work::runtime::WorkStepStatus;
namespace step_kind = nomvel::core::work::runtime::step_kind;
namespace work_files = nomvel::app::work_files;

ToolCallResult error(std::string_view text) { return nomvel::app::work_lead::tool_error_result(text); }

std::string numbered_lines(int count) {
  std::string text;
  for (int n = 1; n <= count; ++n) text += "line " + std::to_string(n) + "\n";
  return text;
}

class CommandToolTest : public ::testing::Test {
 protected:
  CommandToolTest() {
    for (const char* folder : {"granted/sub", "granted/other", "granted/inner/deep", "outside"}) {
      std::filesystem::create_directories(scratch_ / folder);
    }
    std::ofstream(scratch_ / "granted/notes.txt") << "notes\n";
    root_ = std::filesystem::canonical(scratch_ / "granted").string();
    inner_ = root_ + "/inner";
    context_ = std::make_shared<ComputerToolContext>(work_files::WorkFolderGrants{{root_, inner_}, {root_}, {}}, root_);
  }

  ToolCallResult call(json arguments, ShellCommandRun run = {}) {
    return run_tool_call(run_bash_tool(context_, host_, std::move(arguments), std::move(run)));
  }
  const step_kind::RunCommand& begun_command(std::size_t index = 0) const {
    return std::get<step_kind::RunCommand>(host_->begun.at(index).kind);
  }

  nomvel::platform::ScratchDirectory scratch_;
  std::string root_;
  std::string inner_;
  std::shared_ptr<ComputerToolContext> context_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
};

// A run that answers with a record made by the test, as the shell's run loop would.
ShellCommandRun answering(ShellCommandRecord record) {
  return [record](ComputerToolHost&, nomvel::core::work::ids::WorkStepId, ShellCommandPlace, std::string,
                  std::uint32_t) -> asio::awaitable<std::expected<ShellCommandRecord, std::string>> {
    co_return record;
  };
}

ShellCommandRecord record_of(std::string text, std::optional<std::int32_t> exit, std::uint32_t elapsed_ms,
                             std::string note, bool truncated = false) {
  WorkCommandEvidenceV1 evidence;
  evidence.text = std::move(text);
  evidence.exit = exit;
  evidence.elapsed_ms = elapsed_ms;
  evidence.truncated = truncated;
  const bool succeeded = note == "Completed";
  return {std::move(evidence), std::move(note), succeeded};
}

TEST(CommandDurationTest, MillisecondsSecondsAndMinutes) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {0, "0 ms"},           {999, "999 ms"},      {1'000, "1.0 s"},          {1'500, "1.5 s"},
      {59'999, "60.0 s"},    {60'000, "1 m 0 s"},  {125'400, "2 m 5 s"},      {120'000, "2 m 0 s"},
      {4'294'967'295U, "71582 m 47 s"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_duration(ms), text) << ms;
}

TEST(CommandRootTest, TheDeepestRootHoldingTheFolderComponentWise) {
  const work_files::WorkFolderGrants grants{{"/w", "/w/a/b", "/w/a", "/x/ab"}, {}, {}};
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/w", "/w"},           {"/w/a", "/w/a"},   {"/w/a/b/c", "/w/a/b"},
      {"/w/a/bc", "/w/a"},    {"/x/ab", "/x/ab"}, {"/x/a", std::nullopt},
      {"/y", std::nullopt},
  };
  for (const auto& [folder, root] : cases) EXPECT_EQ(command_root(grants, folder), root) << folder;
}

TEST_F(CommandToolTest, RefusedArgumentsLeaveNoTraceInTheRun) {
  const std::string rule(kCommandLineRuleText);
  const struct {
    json arguments;
    std::string expected;
  } cases[] = {
      {json::object(), "`command` is required and is a string."},
      {{{"command", 5}}, "`command` is required and is a string."},
      {{{"command", "  \t "}}, rule},
      {{{"command", "ls\ncat notes.txt"}}, rule},
      {{{"command", "ls\rcat notes.txt"}}, rule},
      {{{"command", "ls \x7f"}}, rule},
      {{{"command", "ls \xC2\x9B x"}}, rule},  // a C1 control character
      {{{"command", std::string(4'097, 'x')}}, rule},
      {{{"command", "ls"}, {"cwd", "notes.txt"}}, root_ + "/notes.txt is not a folder inside the granted folders."},
      {{{"command", "ls"}, {"cwd", "missing"}}, root_ + "/missing is not a folder inside the granted folders."},
      {{{"command", "ls"}, {"cwd", scratch_ / "outside"}},
       scratch_ / "outside is not a folder inside the granted folders."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    EXPECT_EQ(call(c.arguments), error(c.expected));
  }
  EXPECT_TRUE(host_->seen().empty());
}

// Every call that passes its checks is one step; in this build the step fails at once with the unavailable text.
TEST_F(CommandToolTest, TheStepRecordsTheTrimmedCommandFolderAndEffectiveTimeout) {
  const std::string longest = "echo " + std::string(4'091, 'x');
  const struct {
    json arguments;
    std::string command;
    std::string folder;
    std::uint32_t timeout;
  } cases[] = {
      {{{"command", "  ls\t-Force  "}}, "ls\t-Force", root_, 120},
      {{{"command", "\n " + longest + " \r\n"}}, longest, root_, 120},
      {{{"command", "ls"}, {"timeout", 0}}, "ls", root_, 1},
      {{{"command", "ls"}, {"timeout", 900}}, "ls", root_, 600},
      {{{"command", "ls"}, {"timeout", 37}}, "ls", root_, 37},
      {{{"command", "ls"}, {"timeout", -5}}, "ls", root_, 120},
      {{{"command", "ls"}, {"timeout", 2.5}}, "ls", root_, 120},
      {{{"command", "ls"}, {"timeout", "60"}}, "ls", root_, 120},
      {{{"command", "ls"}, {"cwd", "sub"}}, "ls", root_ + "/sub", 120},
      {{{"command", "ls"}, {"cwd", "inner/deep"}}, "ls", inner_ + "/deep", 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    host_ = std::make_shared<RecordingHost>();
    EXPECT_EQ(call(c.arguments), error(kCommandsUnavailableText));
    ASSERT_EQ(host_->begun.size(), 1U);
    EXPECT_EQ(begun_command(), (step_kind::RunCommand{c.folder, c.command, c.timeout, std::nullopt}));
    ASSERT_TRUE(host_->proposals.at(0) && host_->proposals[0]->policy);
    EXPECT_EQ(host_->proposals[0]->policy->root, c.folder.starts_with(inner_) ? inner_ : root_);
    ASSERT_EQ(host_->finished.size(), 1U);
    EXPECT_EQ(host_->finished[0].status, WorkStepStatus::Failed);
    EXPECT_EQ(host_->finished[0].note, kCommandsUnavailableText);
    EXPECT_FALSE(host_->finished[0].outcome.has_value());
  }
}

TEST_F(CommandToolTest, TheScopeDecidesWhetherThePersonIsAskedAndTheirAnswerEndsTheCall) {
  const std::string not_recorded(kStepNotRecordedText);
  const std::string unavailable(kCommandsUnavailableText);
  const struct {
    std::string_view name;
    std::string command;
    bool writes_approved;
    StepDecision decision;
    bool refuse_finish;
    WorkCommandApprovalScopeV1 scope;
    std::string result;
    std::optional<std::pair<WorkStepStatus, std::string_view>> finished;
  } cases[] = {
      {"read", "ls", false, StepDecision::Decline, false, WorkCommandApprovalScopeV1::None, unavailable,
       {{WorkStepStatus::Failed, kCommandsUnavailableText}}},
      {"ask approved", "curl.exe x", true, StepDecision::Approve, false, WorkCommandApprovalScopeV1::Command,
       unavailable, {{WorkStepStatus::Failed, kCommandsUnavailableText}}},
      {"write asked", "New-Item x", false, StepDecision::Approve, false, WorkCommandApprovalScopeV1::Folder,
       unavailable, {{WorkStepStatus::Failed, kCommandsUnavailableText}}},
      {"write approved before", "New-Item x", true, StepDecision::Decline, false, WorkCommandApprovalScopeV1::None,
       unavailable, {{WorkStepStatus::Failed, kCommandsUnavailableText}}},
      {"stop", "curl.exe x", false, StepDecision::Stop, false, WorkCommandApprovalScopeV1::Command,
       std::string(kCommandRunStoppedText), {{WorkStepStatus::Cancelled, "Stopped"}}},
      {"stop, finishing fails", "curl.exe x", false, StepDecision::Stop, true, WorkCommandApprovalScopeV1::Command,
       std::string(kCommandRunStoppedText), std::nullopt},
      {"decline", "New-Item x", false, StepDecision::Decline, false, WorkCommandApprovalScopeV1::Folder,
       std::string(kCommandDeclinedText), {{WorkStepStatus::Failed, "Declined"}}},
      {"decline, finishing fails", "New-Item x", false, StepDecision::Decline, true,
       WorkCommandApprovalScopeV1::Folder, not_recorded, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<RecordingHost>();
    host_->decision = c.decision;
    host_->refuse_finish = c.refuse_finish;
    if (c.writes_approved) host_->approved_write_roots = {root_};
    EXPECT_EQ(call({{"command", c.command}}), error(c.result));
    ASSERT_EQ(host_->proposals.size(), 1U);
    EXPECT_EQ(host_->proposals[0]->policy->scope, c.scope);
    const auto seen = host_->seen();
    EXPECT_EQ(std::ranges::count(seen, "await_step_decision"), c.scope == WorkCommandApprovalScopeV1::None ? 0 : 1);
    if (c.finished) {
      ASSERT_EQ(host_->finished.size(), 1U);
      EXPECT_EQ(host_->finished[0].status, c.finished->first);
      EXPECT_EQ(host_->finished[0].note, c.finished->second);
    } else {
      EXPECT_TRUE(host_->finished.empty());
    }
  }
}

TEST_F(CommandToolTest, TheRunRefusingTheStepOrTheQuestionIsNotRecorded) {
  host_->refuse_begin = true;
  EXPECT_EQ(call({{"command", "ls"}}), error(kStepNotRecordedText));
  host_ = std::make_shared<RecordingHost>();
  host_->refuse_decision = true;
  EXPECT_EQ(call({{"command", "curl.exe x"}}), error(kStepNotRecordedText));
  EXPECT_TRUE(host_->finished.empty());
}

TEST_F(CommandToolTest, AFolderSwappedWhileThePersonDecidedIsNotRunIn) {
  const std::string sub = root_ + "/sub";
  const struct {
    std::string_view name;
    std::function<void()> swap;
  } cases[] = {
      {"replaced by a link to another granted folder",
       [&] {
         std::filesystem::rename(sub, root_ + "/was-sub");
         std::filesystem::create_directory_symlink(root_ + "/other", sub);
       }},
      {"removed", [&] { std::filesystem::remove_all(sub); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ + "/was-sub");
    std::filesystem::remove(sub);
    std::filesystem::create_directory(sub);
    host_ = std::make_shared<RecordingHost>();
    host_->decision = StepDecision::Approve;
    host_->on_decision = c.swap;
    bool ran = false;
    ShellCommandRun run = [&ran](ComputerToolHost&, nomvel::core::work::ids::WorkStepId, ShellCommandPlace,
                                 std::string,
                                 std::uint32_t) -> asio::awaitable<std::expected<ShellCommandRecord, std::string>> {
      ran = true;
      co_return std::unexpected(std::string("ran"));
    };
    EXPECT_EQ(call({{"command", "curl.exe x"}, {"cwd", "sub"}}, run), error(kCommandFolderChangedText));
    EXPECT_FALSE(ran);
    ASSERT_EQ(host_->finished.size(), 1U);
    EXPECT_EQ(host_->finished[0].status, WorkStepStatus::Failed);
    EXPECT_EQ(host_->finished[0].note, kCommandFolderChangedNote);
  }
}

TEST_F(CommandToolTest, TheRunIsGivenItsFolderRootAndWhetherTheRootMayBeWritten) {
  const struct {
    std::string command;
    json cwd;
    bool approved_before;
    std::string root;
    bool writable;
  } cases[] = {
      {"ls", "inner/deep", false, inner_, false},
      {"New-Item x", "sub", false, root_, true},   // asked and approved
      {"New-Item x", ".", true, root_, true},      // approved earlier in the run
      {"curl.exe x", ".", true, root_, false},     // approved, but no write class
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    host_ = std::make_shared<RecordingHost>();
    host_->decision = StepDecision::Approve;
    if (c.approved_before) host_->approved_write_roots = {root_};
    std::optional<ShellCommandPlace> given;
    const ShellCommandRun run = [&given](ComputerToolHost&, nomvel::core::work::ids::WorkStepId,
                                         ShellCommandPlace place, std::string, std::uint32_t)
        -> asio::awaitable<std::expected<ShellCommandRecord, std::string>> {
      given = place;
      co_return std::unexpected(std::string("stopped here"));
    };
    call({{"command", c.command}, {"cwd", c.cwd}}, run);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->root, c.root);
    EXPECT_EQ(given->writable, c.writable);
    EXPECT_TRUE(given->folder.starts_with(c.root));
  }
}

TEST_F(CommandToolTest, ARunFailureFailsTheStepWithItsMessage) {
  const ShellCommandRun failing = [](ComputerToolHost&, nomvel::core::work::ids::WorkStepId, ShellCommandPlace,
                                     std::string, std::uint32_t)
      -> asio::awaitable<std::expected<ShellCommandRecord, std::string>> {
    co_return std::unexpected(std::string("The command could not be waited for"));
  };
  EXPECT_EQ(call({{"command", "ls"}}, failing), error("The command could not be waited for."));
  ASSERT_EQ(host_->finished.size(), 1U);
  EXPECT_EQ(host_->finished[0].note, "The command could not be waited for");
  host_ = std::make_shared<RecordingHost>();
  host_->refuse_finish = true;
  EXPECT_EQ(call({{"command", "ls"}}, failing), error(kStepNotRecordedText));
}

TEST_F(CommandToolTest, ARecordAnswersTheStatusTestsExcerptAndKeptLines) {
  const std::string cargo_ok =
      "running 13 tests\ntest result: ok. 12 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out\n";
  const std::string cargo_failed =
      "test a::b ... FAILED\ntest a::c ... FAILED\ntest result: FAILED. 3 passed; 2 failed; 0 ignored\n";
  const struct {
    std::string_view name;
    ShellCommandRecord record;
    std::optional<std::string> source;
    std::string starts;  // the status line and what follows it
    std::optional<std::string> ends;
    WorkStepStatus status;
    std::string note;
  } cases[] = {
      {"ten lines", record_of(numbered_lines(10), 0, 1'500, "Completed"), std::nullopt,
       "exit 0 · 1.5 s\n" + numbered_lines(10).substr(0, numbered_lines(10).size() - 1), "line 10",
       WorkStepStatus::Succeeded, "Completed"},
      {"timed out", record_of("", 1, 120'000, "Stopped after 120 s"), std::nullopt,
       "exit 1 · 2 m 0 s · stopped after 120 s", "stopped after 120 s", WorkStepStatus::Failed,
       "Stopped after 120 s"},
      {"stopped", record_of("", 1, 900, "Stopped"), std::nullopt, "exit 1 · 900 ms · stopped", "stopped",
       WorkStepStatus::Failed, "Stopped"},
      {"failed", record_of("oops\n", 3, 20, "The command failed"), std::nullopt, "exit 3 · 20 ms\noops", "oops",
       WorkStepStatus::Failed, "The command failed"},
      {"no exit status", record_of("", std::nullopt, 5, "The output could not be read"), std::nullopt,
       "no exit status · 5 ms", "5 ms", WorkStepStatus::Failed, "The output could not be read"},
      {"forty lines", record_of(numbered_lines(40), 0, 1, "Completed"), std::nullopt, "exit 0 · 1 ms\nline 1\n",
       "line 40", WorkStepStatus::Succeeded, "Completed"},
      {"forty-one lines", record_of(numbered_lines(41), 0, 1, "Completed"), std::nullopt, "exit 0 · 1 ms\n",
       "\n(41 lines of output kept with the step)", WorkStepStatus::Succeeded, "Completed"},
      {"a thousand lines", record_of(numbered_lines(1'000), 0, 1, "Completed"), std::nullopt, "exit 0 · 1 ms\n",
       "\n(1,000 lines of output kept with the step)", WorkStepStatus::Succeeded, "Completed"},
      {"cut", record_of("a\nb\n", 0, 1, "Completed", true), std::nullopt, "exit 0 · 1 ms\na\nb",
       "\n(2 lines of output kept with the step; the middle was cut)", WorkStepStatus::Succeeded, "Completed"},
      {"cargo passed", record_of(cargo_ok, 0, 1, "Completed"), std::nullopt,
       "exit 0 · 1 ms\ntests: 12 passed, 1 skipped\nrunning 13 tests", std::nullopt, WorkStepStatus::Succeeded,
       "12 passed"},
      {"cargo failed", record_of(cargo_failed, 101, 1, "The command failed"), std::nullopt, "exit 101 · 1 ms\ntests:",
       std::nullopt, WorkStepStatus::Failed, "2 failed"},
      {"cited", record_of("x\n", 0, 1, "Completed"), "s1", "exit 0 · 1 ms\nx", "x\n(source s1)",
       WorkStepStatus::Succeeded, "Completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_ = std::make_shared<RecordingHost>();
    host_->source_key = c.source;
    const ToolCallResult result = call({{"command", "ls"}}, answering(c.record));
    EXPECT_FALSE(result.is_error);
    EXPECT_TRUE(result.text.starts_with(c.starts)) << result.text;
    if (c.ends) EXPECT_TRUE(result.text.ends_with(*c.ends)) << result.text;
    EXPECT_EQ(result.text.find("lines of output kept") != std::string::npos,
              c.record.evidence.truncated || c.record.evidence.text.size() > numbered_lines(40).size())
        << result.text;
    ASSERT_EQ(host_->finished.size(), 1U);
    EXPECT_EQ(host_->finished[0].status, c.status);
    EXPECT_EQ(host_->finished[0].note, c.note);
    EXPECT_EQ(host_->finished[0].outcome, ToolStepOutcome(c.record.evidence));
  }
}

TEST_F(CommandToolTest, OnlyARunWithARecordReplacesTheKeptOutputAndOnlyASummaryTheKeptSummary) {
  const auto kept_output = [&] { return *context_->last_command_output.with([](std::string& s) { return s; }); };
  const auto kept_summary = [&] {
    return *context_->last_test_summary.with([](std::optional<TestSummary>& s) { return s; });
  };
  const std::string cargo = "test result: ok. 4 passed; 0 failed; 0 ignored\n";
  call({{"command", "ls"}}, answering(record_of(cargo, 0, 1, "Completed")));
  EXPECT_EQ(kept_output(), cargo);
  ASSERT_TRUE(kept_summary());
  EXPECT_EQ(kept_summary()->passed, 4U);

  call({{"command", "ls"}}, answering(record_of("plain\n", 0, 1, "Completed")));
  EXPECT_EQ(kept_output(), "plain\n");
  ASSERT_TRUE(kept_summary());
  EXPECT_EQ(kept_summary()->passed, 4U);

  host_->decision = StepDecision::Decline;
  call({{"command", "curl.exe x"}}, answering(record_of("declined\n", 0, 1, "Completed")));
  call({{"command", "ls"}});
  EXPECT_EQ(kept_output(), "plain\n");
}

}  // namespace command_tool_test
