#include "nomvel/app/work_computer/hand_off.hpp"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nomvel/app/work_computer/command_tool.hpp"
#include "nomvel/app/work_computer/dispatch.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/fakes.hpp"
#include "work_commands/git_fixture.hpp"
#include "work_computer/computer_calls.hpp"

namespace hand_off_test {

using namespace nomvel::app::work_computer;
using json = nlohmann::json;

TEST(HandOffCommandLine, TheTaskIsQuotedWhateverQuoteItHoldsAndTheProgramTakesTheFoundExtension) {
  const struct {
    std::string_view name;
    std::string task;
    std::string quoted;
  } quotes[] = {
      {"plain", "fix the build", "'fix the build'"},
      {"apostrophe", "don't", "'don''t'"},
      {"curly quotes", "a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      {"double quotes stay", "say \"hi\"; $x", "'say \"hi\"; $x'"},
      {"near misses stay", "\u201C\u2017", "'\u201C\u2017'"},
  };
  for (const auto& c : quotes) EXPECT_EQ(quote_agent_task(c.task), c.quoted) << c.name;

  const struct {
    CodingAgent agent;
    std::optional<std::string> found;
    std::string line;
  } lines[] = {
      {CodingAgent::Codex, "C:\\tools\\codex.CMD",
       "'it''s' | codex.cmd exec --json --sandbox workspace-write --skip-git-repo-check --ephemeral --color never -"},
      {CodingAgent::Codex, std::nullopt,
       "'it''s' | codex.exe exec --json --sandbox workspace-write --skip-git-repo-check --ephemeral --color never -"},
      {CodingAgent::Codex, "/usr/local/bin/codex",
       "'it''s' | codex.exe exec --json --sandbox workspace-write --skip-git-repo-check --ephemeral --color never -"},
      {CodingAgent::Claude, "/home/p/.local/bin/claude.Js",
       "'it''s' | claude.js -p --output-format stream-json --verbose --permission-mode acceptEdits "
       "--no-session-persistence --disallowedTools Bash WebFetch WebSearch"},
  };
  for (const auto& c : lines) EXPECT_EQ(coding_agent_command_line(c.agent, "it's", c.found), c.line);
}

// The line goes through the command tool unchanged: a pipe makes it a command the person approves, and a task the
// tool would refuse is refused as the tool refuses it.
TEST(HandOffCommandLine, TheCommandToolsOneLineRuleHoldsForTheTask) {
  for (const std::string task : {"one\ntwo", "tab\tis fine"}) {
    const bool one_line = command_line_argument(json{{"command", coding_agent_command_line(
                                                                    CodingAgent::Claude, task, std::nullopt)}})
                              .has_value();
    EXPECT_EQ(one_line, task.find('\n') == std::string::npos) << task;
  }
  EXPECT_TRUE(arguments_hold_private_key(
      json{{"command", coding_agent_command_line(CodingAgent::Codex,
                                                 "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----",
                                                 std::nullopt)}}));
}

std::string codex_message(std::string_view text) {
  return json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}}.dump() + "\n";
}
std::string claude_result(std::string_view text) { return json{{"type", "result"}, {"result", text}}.dump() + "\n"; }

TEST(HandOffSummary, TheLastNonBlankSummaryEventWinsAndIsCut) {
  const std::string long_text(2'000, 'x');
  const std::string cut_line = claude_result("cut").substr(0, 12) + "\n";  // where the capture joined head and tail
  const struct {
    std::string_view name;
    CodingAgent agent;
    std::string output;
    std::optional<std::string> summary;
  } cases[] = {
      {"codex, last wins", CodingAgent::Codex, codex_message("first") + codex_message("  second \n"), "second"},
      {"codex ignores other events", CodingAgent::Codex,
       codex_message("kept") + json{{"type", "item.completed"}, {"item", {{"type", "reasoning"}, {"text", "no"}}}}
                                   .dump() +
           "\n" + claude_result("not codex"),
       "kept"},
      {"claude, blank does not replace", CodingAgent::Claude, claude_result("done") + claude_result("  "), "done"},
      {"claude, a number is no text", CodingAgent::Claude, json{{"type", "result"}, {"result", 5}}.dump(),
       std::nullopt},
      {"cut lines and noise skipped", CodingAgent::Claude, "noise\r\n" + claude_result("ok") + cut_line, "ok"},
      {"crlf lines", CodingAgent::Codex, "x\r\n" + codex_message("a").substr(0, codex_message("a").size() - 1) +
                                             "\r\n",
       "a"},
      {"long", CodingAgent::Claude, claude_result(long_text), std::string(1'500, 'x') + "…"},
      {"exactly the limit", CodingAgent::Claude, claude_result(std::string(1'500, 'y')), std::string(1'500, 'y')},
      {"nothing", CodingAgent::Codex, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_agent_summary(c.agent, c.output), c.summary) << c.name;
  // Characters, not bytes, are counted.
  const auto wide = read_agent_summary(CodingAgent::Claude, claude_result(std::string(1'600, 'a') + "\u00E9"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(nomvel::core::utf8::count_chars(*wide), 1'501U);
}

using nomvel::app::work_files::testing::GitFixture;
ToolCallResult error_result(std::string_view text) { return nomvel::app::work_lead::tool_error_result(text); }

TEST(HandOffChanges, ChangedFilesAreComparedWithTheSnapshotOrHeadInStatusOrder) {
  GitFixture repo;
  repo.write("a.txt", "one\ntwo\n");
  repo.write("same.txt", "same\n");
  repo.write("pre.txt", "head\n");
  repo.write("sub/x.txt", "x\n");
  ASSERT_EQ(repo.git("add -A"), 0);
  ASSERT_EQ(repo.git("commit -qm base"), 0);
  // Changed before the hand-off: compared with this text, not HEAD's; the monitor's script, untracked before the
  // hand-off and left alone by the agent, is not reported.
  repo.write("pre.txt", "snapshot\n");
  // A monitor Git itself would start: reading in process never runs it.
  const std::string marker = repo.repo() + "/../monitor-ran";
  repo.write("monitor.sh", "#!/bin/sh\ntouch '" + marker + "'\n");
  std::filesystem::permissions(repo.repo() + "/monitor.sh", std::filesystem::perms::owner_all);
  ASSERT_EQ(repo.git("config core.fsmonitor " + repo.repo() + "/monitor.sh"), 0);

  const HandOffSnapshot top = take_hand_off_snapshot(repo.repo());
  const HandOffSnapshot sub = take_hand_off_snapshot(repo.repo() + "/sub");
  EXPECT_TRUE(top.in_work_tree);
  EXPECT_EQ(top.texts_before.at("pre.txt"), "snapshot\n");

  repo.write("a.txt", "one\nTWO\n");
  repo.write("new.txt", "fresh\n");
  repo.write("pre.txt", "agent\n");
  repo.write("sub/x.txt", "y\n");
  std::filesystem::create_symlink("a.txt", repo.repo() + "/link.txt");
  repo.write("unchanged-by-agent.txt", "");  // new and empty: nothing to compare

  EXPECT_EQ(list_agent_changes(top, repo.repo()),
            (std::vector<AgentChangedFile>{{"a.txt", "one\ntwo\n", "one\nTWO\n"},
                                           {"new.txt", "", "fresh\n"},
                                           {"pre.txt", "snapshot\n", "agent\n"},
                                           {"sub/x.txt", "x\n", "y\n"}}));
  EXPECT_EQ(list_agent_changes(sub, repo.repo() + "/sub"),
            (std::vector<AgentChangedFile>{{"x.txt", "x\n", "y\n"}}));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(HandOffChanges, AtMostSixtyFourFilesAndNoneOutsideAWorkTree) {
  GitFixture repo;
  const HandOffSnapshot before = take_hand_off_snapshot(repo.repo());
  for (int i = 0; i < 70; ++i) repo.write("f" + std::to_string(100 + i) + ".txt", "new\n");
  const auto changed = list_agent_changes(before, repo.repo());
  ASSERT_EQ(changed.size(), kAgentChangedPathsMax);
  EXPECT_EQ(changed.back().path, "f163.txt");

  nomvel::platform::ScratchDirectory plain;
  std::ofstream(plain / "a.txt") << "a\n";
  const HandOffSnapshot outside = take_hand_off_snapshot(plain.path());
  EXPECT_FALSE(outside.in_work_tree);
  EXPECT_TRUE(list_agent_changes(outside, plain.path()).empty());
}

TEST(HandOffChanges, RecordedFilesAreApprovedChangesAndLoseTheirReadRecords) {
  ComputerToolContext context({{"/w"}, {"/w"}, {}}, "/w/p");
  (void)context.read_records.with([](auto& records) {
    records["/w/p/a.rs"] = "digest-a";
    records["/w/p/keep.rs"] = "digest-k";
  });
  record_agent_changes(context, {{"a.rs", "old\n", "new\n"}, {"sub/n.rs", "", "fresh\n"}});
  const auto changes = *context.approved_changes.with([](auto& c) { return c; });
  EXPECT_EQ(changes, (std::vector<ApprovedFileChange>{{"/w/p/a.rs", "new\n", "old\n"},
                                                      {"/w/p/sub/n.rs", "fresh\n", ""}}));
  EXPECT_FALSE(lookup_read_record(context, "/w/p/a.rs"));
  EXPECT_EQ(lookup_read_record(context, "/w/p/keep.rs"), "digest-k");
}

TEST(HandOffReport, SaysWhatTheAgentSaidAndWhatChanged) {
  EXPECT_EQ(hand_off_report(CodingAgent::Codex, "Fixed it.", {{"a.rs", {3, 1}}, {"b/c.rs", {10, 0}}}),
            "Codex said: Fixed it.\nChanged:\na.rs (+3 \u22121)\nb/c.rs (+10 \u22120)\n"
            "Review with git diff, then run the tests.");
  EXPECT_EQ(hand_off_report(CodingAgent::Claude, "Nothing to do.", {}),
            "Claude Code said: Nothing to do.\nNo files changed.");
  EXPECT_EQ(hand_off_report(CodingAgent::Claude, std::nullopt, {}),
            "Claude Code finished without a summary.\nNo files changed.");
}

using nomvel::app::work_computer::testing::RecordingHost;
using nomvel::app::work_computer::testing::run_tool_call;

// A stub agent: run as the command tool's run, it changes the repository and prints its event lines.
ShellCommandRun stub_agent(std::function<void()> work, std::string events, std::vector<std::string>* commands) {
  return [work = std::move(work), events = std::move(events), commands](
             ComputerToolHost&, nomvel::core::work::ids::WorkStepId, ShellCommandPlace, std::string command,
             std::uint32_t timeout) -> asio::awaitable<std::expected<ShellCommandRecord, std::string>> {
    commands->push_back(command + " @" + std::to_string(timeout));
    work();
    ShellCommandRecord record;
    record.evidence.text = events;
    record.evidence.exit = 0;
    record.note = "Completed";
    record.succeeded = true;
    co_return record;
  };
}

class HandOffRunTest : public ::testing::Test {
 protected:
  HandOffRunTest() {
    repo_.write("lib.rs", "fn a() {}\nfn b() {}\n");
    EXPECT_EQ(repo_.git("add -A"), 0);
    EXPECT_EQ(repo_.git("commit -qm base"), 0);
    context_ = std::make_shared<ComputerToolContext>(repo_.grants(), repo_.repo());
    (void)context_->read_records.with([&](auto& records) { records[repo_.repo() + "/lib.rs"] = "digest"; });
    host_->decision = StepDecision::Approve;
  }
  ~HandOffRunTest() override { pool_.join(); }

  ToolCallResult delegate(CodingAgent agent, std::string task, ShellCommandRun run) {
    HandOffServices services;
    services.blocking = pool_.get_executor();
    services.run = std::move(run);
    return run_tool_call(delegate_to_coding_agent(context_, host_, agent, std::move(task), std::move(services)));
  }

  GitFixture repo_;
  std::shared_ptr<ComputerToolContext> context_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  asio::thread_pool pool_{1};
  std::vector<std::string> commands_;
};


TEST_F(HandOffRunTest, TheAgentRunsAsAnApprovedCommandAndItsChangesAreReportedAndRecorded) {
  const auto work = [&] {
    repo_.write("lib.rs", "fn a() {}\nfn c() {}\nfn d() {}\n");
    repo_.write("new.rs", "one\ntwo\n");
  };
  const ToolCallResult result =
      delegate(CodingAgent::Claude, "rename b's callers", stub_agent(work, claude_result("Renamed b."), &commands_));
  EXPECT_EQ(result, nomvel::app::work_lead::tool_text_result(
                        "Claude Code said: Renamed b.\nChanged:\nlib.rs (+2 \u22121)\nnew.rs (+2 \u22120)\n"
                        "Review with git diff, then run the tests."));
  ASSERT_EQ(commands_.size(), 1U);
  EXPECT_TRUE(commands_[0].starts_with("'rename b''s callers' | claude.exe -p ")) << commands_[0];
  EXPECT_TRUE(commands_[0].ends_with(" @600")) << commands_[0];
  // The pipe makes it a command the person approves.
  EXPECT_EQ(std::ranges::count(host_->seen(), "await_step_decision"), 1);
  const auto changes = *context_->approved_changes.with([](auto& c) { return c; });
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0], (ApprovedFileChange{repo_.repo() + "/lib.rs", "fn a() {}\nfn c() {}\nfn d() {}\n",
                                            "fn a() {}\nfn b() {}\n"}));
  EXPECT_FALSE(lookup_read_record(*context_, repo_.repo() + "/lib.rs"));
}

TEST_F(HandOffRunTest, WhatTheCommandToolRefusesIsTheAnswerAndNothingIsRecorded) {
  const auto work = [&] { repo_.write("lib.rs", "changed\n"); };
  const struct {
    std::string_view name;
    StepDecision decision;
    std::string task;
    bool run;
    std::string answer;
  } cases[] = {
      {"declined", StepDecision::Decline, "task", true, std::string(kCommandDeclinedText)},
      {"two lines", StepDecision::Approve, "one\ntwo", true, std::string(kCommandLineRuleText)},
      {"no runner", StepDecision::Approve, "task", false, std::string(kCommandsUnavailableText)},
      {"key", StepDecision::Approve, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----", true,
       std::string(kCredentialCallText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->decision = c.decision;
    const ToolCallResult result =
        delegate(CodingAgent::Codex, c.task, c.run ? stub_agent(work, codex_message("done"), &commands_) : nullptr);
    EXPECT_EQ(result, error_result(c.answer));
    EXPECT_TRUE(context_->approved_changes.with([](auto& changes) { return changes.empty(); }).value_or(false));
  }
  EXPECT_TRUE(commands_.empty());
}

TEST_F(HandOffRunTest, WithoutASummaryOrAWorkTreeTheReportSaysSo) {
  nomvel::platform::ScratchDirectory plain;
  context_ = std::make_shared<ComputerToolContext>(
      nomvel::app::work_files::WorkFolderGrants{{plain.path()}, {plain.path()}, {}}, plain.path());
  const auto work = [&] { std::ofstream(plain / "made.txt") << "x\n"; };
  EXPECT_EQ(delegate(CodingAgent::Codex, "task", stub_agent(work, "not json\n", &commands_)),
            nomvel::app::work_lead::tool_text_result("Codex finished without a summary.\nNo files changed."));
}

}  // namespace hand_off_test
