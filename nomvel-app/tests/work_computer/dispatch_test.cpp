#include "nomvel/app/work_computer/dispatch.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>

#include "nomvel/app/work_commands/runner_failure.hpp"
#include "nomvel/app/work_computer/catalogue.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/fakes.hpp"
#include "work_computer/computer_calls.hpp"

namespace nomvel::app::work_computer {
namespace {

using json = nlohmann::json;
using core::work::runtime::WorkStepStatus;
using testing::KeptProposals;
using testing::RecordingHost;
using testing::run_tool_call;
namespace step_kind = core::work::runtime::step_kind;

constexpr std::string_view kDispatchKeyBlock = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n";
constexpr std::string_view kRecoverableText = "Recoverable file changes are not available on this system";
constexpr std::string_view kGitText = "Confined Git inspection is not supported on this operating-system build";
constexpr std::string_view kCopyUnsafeText = "The folder could not be copied safely into a bounded workspace";

// A granted folder in a scratch tree, with a folder outside it, and the run the calls are recorded in.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    std::filesystem::create_directories(scratch_.path() + "/granted");
    std::filesystem::create_directories(scratch_.path() + "/outside");
    root_ = std::filesystem::canonical(scratch_.path() + "/granted").string();
    context_ = std::make_shared<ComputerToolContext>(work_files::WorkFolderGrants{{root_}, {root_}, {}}, root_);
  }
  ~DispatchTest() override { pool_.join(); }

  void write(std::string_view relative, std::string_view bytes) const {
    const std::filesystem::path path = root_ + "/" + std::string(relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::string outside() const { return scratch_.path() + "/outside"; }

  ToolCallResult call(std::string_view name, json arguments) {
    return run_tool_call(dispatch_computer_tool(context_, {host_, changes_, pool_.get_executor()}, std::string(name),
                                                std::move(arguments)));
  }
  std::string ten_lines() const {
    std::string text;
    for (int n = 1; n <= 10; ++n) text += "line " + std::to_string(n) + "\n";
    return text;
  }

  platform::ScratchDirectory scratch_;
  std::string root_;
  std::shared_ptr<ComputerToolContext> context_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<KeptProposals> changes_ = std::make_shared<KeptProposals>();
  asio::thread_pool pool_{1};
};

ToolCallResult error(std::string_view text) { return work_lead::tool_error_result(text); }

TEST_F(DispatchTest, EntryScreensCredentialsBeforeRoutingAndRoutesByExactName) {
  const std::string key(kDispatchKeyBlock);
  const struct {
    std::string name;
    json arguments;
    std::string_view text;
  } cases[] = {
      {"read", {{"path", key}}, kCredentialCallText},
      {"read", {{key, "a.txt"}}, kCredentialCallText},
      {"read", {{"path", "a"}, {"nested", {{"deeper", json::array({1, key})}}}}, kCredentialCallText},
      {"bash", {{"command", key}}, kCredentialCallText},
      {"nope", {{"x", key}}, kCredentialCallText},
      {std::string("read") + key, json::object(), kCredentialCallText},
      {"Glob", {{"pattern", "*"}}, "There is no `Glob` tool."},
      {"", json::object(), "There is no `` tool."},
      {"bash", {{"command", "ls"}}, kCommandsUnavailableText},
      {"bash", json::array({1, 2}), kCommandsUnavailableText},
      {"delegate", "anything", kCommandsUnavailableText},
      {"read", json::array({"path", "a"}), "`path` is required and is a string."},
      {"read", "a.txt", "`path` is required and is a string."},
      {"read", {{"path", 5}}, "`path` is required and is a string."},
      {"edit", {{"path", "a"}, {"old", "x"}}, "`new` is required and is a string."},
      {"write", {{"path", "a"}}, "`text` is required and is a string."},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.arguments), error(c.text)) << c.name << " " << c.arguments;
  EXPECT_TRUE(host_->seen().empty());
}

TEST(ArgumentCredentialWalkTest, TheWalkIsBoundedAndCoversKeys) {
  EXPECT_FALSE(arguments_hold_private_key(json::array()));
  EXPECT_FALSE(arguments_hold_private_key(json{{"path", "src/main.rs"}, {"limit", 4}}));
  EXPECT_TRUE(arguments_hold_private_key(json{{"x", {{std::string(kDispatchKeyBlock), 1}}}}));
  // The root and its elements are the values taken: 16,384 in all pass, one more is too many to inspect.
  EXPECT_FALSE(arguments_hold_private_key(json(std::vector<int>(kArgumentWalkValues - 1, 0))));
  EXPECT_TRUE(arguments_hold_private_key(json(std::vector<int>(kArgumentWalkValues, 0))));
  json deep = "leaf";
  for (int depth = 0; depth < 20'000; ++depth) deep = json::array({std::move(deep)});
  EXPECT_TRUE(arguments_hold_private_key(deep));  // more values than a walk may take, and no recursion
}

TEST_F(DispatchTest, RefusingToolsCheckTheirArgumentsAndRecordNothing) {
  write("read.txt", "kept\n");
  write("unread.txt", "kept\n");
  ASSERT_FALSE(call("read", {{"path", "read.txt"}}).is_error);
  const std::size_t before = host_->seen().size();

  const json many_paths(std::vector<std::string>(65, "a.txt"));
  const struct {
    std::string_view name;
    json arguments;
    std::string_view text;
  } cases[] = {
      {"move_file", {{"from", "unread.txt"}, {"to", "b.txt"}}, "Read the source file before proposing a move"},
      {"move_file", {{"from", "read.txt"}, {"to", "b.txt"}}, kRecoverableText},
      {"move_file", {{"from", "read.txt"}}, "`to` is required and is a string."},
      {"move_file", {{"from", "missing.txt"}, {"to", "b.txt"}}, "" /* not found, below */},
      {"trash", {{"path", "unread.txt"}}, "Read the file before proposing Trash"},
      {"trash", {{"path", "read.txt"}}, kRecoverableText},
      {"recoveries", json::object(), kRecoverableText},
      {"restore_saved", json::object(), "`receipt` is required and is a string."},
      {"restore_saved", {{"receipt", "r1"}}, kRecoverableText},
      {"git_changes", {{"operation", "diff"}, {"paths", json::array()}}, "Choose 1 to 64 relative file paths"},
      {"git_changes", {{"operation", "diff"}, {"paths", many_paths}}, "Choose 1 to 64 relative file paths"},
      {"git_changes", {{"operation", "diff"}, {"paths", "a.txt"}}, "Choose 1 to 64 relative file paths"},
      {"git_changes",
       {{"operation", "diff"}, {"paths", json::array({std::string(4'097, 'a')})}},
       "Each selected path must be a bounded relative file path"},
      {"git_changes", {{"operation", "diff"}, {"paths", json::array({3})}},
       "Each selected path must be a bounded relative file path"},
      {"git_changes", {{"operation", "Diff"}, {"paths", json::array({"a"})}}, "operation is diff, status or check"},
      {"git_changes", {{"paths", json::array({"a"})}}, "`operation` is required and is a string."},
      {"git_changes", {{"operation", "status"}, {"paths", json::array({std::string(4'096, 'a')})}}, kGitText},
      {"review_changes", {{"operation", "check"}}, kGitText},
      {"review_changes", {{"operation", "log"}}, "operation is diff, status or check"},
  };
  for (const auto& c : cases) {
    const ToolCallResult result = call(c.name, c.arguments);
    const std::string expected =
        c.text.empty() ? root_ + "/missing.txt: no such file or folder." : std::string(c.text);
    EXPECT_EQ(result, error(expected)) << c.name << " " << c.arguments;
  }
  // Only the recovery tools asked anything of the run, and only where their receipts would be kept.
  const auto seen = host_->seen();
  for (std::size_t i = before; i < seen.size(); ++i) EXPECT_EQ(seen[i], "recovery_scope");
  EXPECT_EQ(seen.size() - before, 9u);

  host_->scope.reset();
  EXPECT_EQ(call("recoveries", json::object()), error("Recovery storage is not available for this run"));
}

TEST_F(DispatchTest, PythonSelectionIsCheckedBeforeTheUnavailableRunner) {
  const std::string unqualified(
      work_commands::runner_failure_message(work_commands::RunnerFailure::PythonRunnerUnqualified));
  const auto tests = [](std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("tests/test_" + std::to_string(i) + ".py");
    return json(names);
  };
  const json files_1936(std::vector<std::string>(1'936, "data/x.txt"));
  const json files_1937(std::vector<std::string>(1'937, "data/x.txt"));
  const struct {
    json arguments;
    std::string_view text;
  } cases[] = {
      {json::object(), "tests is required"},
      {"tests", "tests is required"},
      {{{"tests", "a.py"}}, "tests and files must be bounded arrays of relative paths"},
      {{{"tests", json(std::vector<std::string>(2'001, "a.py"))}},
       "tests and files must be bounded arrays of relative paths"},
      {{{"tests", json::array({"a.py"})}, {"files", 7}}, "tests and files must be bounded arrays of relative paths"},
      {{{"tests", json::array({std::string(1'022, 'a') + ".py"})}}, "Each file must be a bounded relative path"},
      {{{"tests", json::array({"a.py"})}, {"files", json::array({nullptr})}},
       "Each file must be a bounded relative path"},
      {{{"tests", tests(65)}}, kCopyUnsafeText},
      {{{"tests", tests(64)}, {"files", files_1937}}, kCopyUnsafeText},
      {{{"tests", tests(64)}, {"files", files_1936}}, unqualified},
      {{{"tests", json::array({"../a.py"})}}, kCopyUnsafeText},
      {{{"tests", json::array({"a.py"})}, {"files", json::array({"a.py"})}}, unqualified},
  };
  for (const auto& c : cases) EXPECT_EQ(call("python_tests", c.arguments), error(c.text)) << c.arguments.dump().substr(0, 80);
  EXPECT_TRUE(host_->seen().empty());
}

TEST_F(DispatchTest, ReadBoundsItsCountsAndNotesTheRange) {
  write("ten.txt", ten_lines());
  std::string long_file;
  for (int n = 1; n <= 2'500; ++n) long_file += "x\n";
  write("long.txt", long_file);
  const struct {
    json arguments;
    std::uint32_t offset;
    std::uint32_t limit;
  } bounds[] = {
      {{{"path", "long.txt"}}, 1, 400},
      {{{"path", "long.txt"}, {"offset", 0}, {"limit", 0}}, 1, 1},
      {{{"path", "long.txt"}, {"limit", 5'000}}, 1, 2'000},
      {{{"path", "long.txt"}, {"offset", -3}, {"limit", 2.5}}, 1, 400},
      {{{"path", "long.txt"}, {"offset", "7"}, {"limit", 3.0}}, 1, 3},
  };
  for (const auto& b : bounds) {
    ASSERT_FALSE(call("read", b.arguments).is_error);
    const auto* read = std::get_if<step_kind::ReadFile>(&host_->begun.back().kind);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->offset, b.offset) << b.arguments;
    EXPECT_EQ(read->limit, b.limit) << b.arguments;
    const auto& lines = std::get<core::work::WorkFileEvidenceV1>(*host_->finished.back().outcome).lines;
    EXPECT_EQ(lines->last - lines->first + 1, b.limit) << b.arguments;
  }

  const struct {
    std::uint32_t offset;
    std::uint32_t limit;
    std::string_view ending;
  } ranges[] = {
      {3, 2, "4: line 4\n\n(lines 3\u20134 of 10; continue with offset 5)"},
      {9, 2, "10: line 10\n\n(lines 9\u201310 of 10)"},
      {1, 10, "10: line 10\n"},
      {50, 5, "(empty file)\n(lines 0\u20130 of 10; continue with offset 1)"},
  };
  for (const auto& r : ranges) {
    const ToolCallResult result = call("read", {{"path", "./ten.txt"}, {"offset", r.offset}, {"limit", r.limit}});
    EXPECT_FALSE(result.is_error);
    EXPECT_TRUE(result.text.ends_with(r.ending)) << result.text;
    EXPECT_EQ(host_->finished.back().note, "10 lines");
    EXPECT_EQ(host_->finished.back().status, WorkStepStatus::Succeeded);
  }
  EXPECT_EQ(call("read", {{"path", "ten.txt"}, {"limit", 1}}).text, "1: line 1\n\n(lines 1\u20131 of 10; continue with offset 2)");

  write("empty.txt", "");
  EXPECT_EQ(call("read", {{"path", "empty.txt"}}), work_lead::tool_text_result("(empty file)"));
  EXPECT_EQ(host_->finished.back().note, "Empty");

  host_->source_key = "s1";
  EXPECT_EQ(call("read", {{"path", "empty.txt"}}), work_lead::tool_text_result("(empty file)\n(source s1)"));
}

TEST_F(DispatchTest, ReadFailuresFailTheStepAndOnlyAFinishedReadCounts) {
  write("blob.bin", std::string(1'234, '\0'));
  EXPECT_EQ(call("read", {{"path", "blob.bin"}}), error(root_ + "/blob.bin: not a text file (1,234 bytes)."));
  EXPECT_EQ(host_->finished.back().status, WorkStepStatus::Failed);
  EXPECT_EQ(host_->finished.back().note, root_ + "/blob.bin: not a text file (1,234 bytes).");
  EXPECT_EQ(call("edit", {{"path", "blob.bin"}, {"old", "a"}, {"new", "b"}}), error("Read blob.bin before editing it."));

  // Outside the folder by every spelling a model might try: a link, "..", an absolute path.
  write("../outside/secret.txt", "secret\n");
  std::filesystem::create_symlink(outside() + "/secret.txt", root_ + "/link.txt");
  std::filesystem::create_symlink(outside(), root_ + "/linked");
  for (const std::string& path : std::vector<std::string>{"link.txt", "linked/secret.txt", "../outside/secret.txt",
                                                         outside() + "/secret.txt", "/etc/passwd"}) {
    EXPECT_EQ(call("read", {{"path", path}}), error("This path is not available to Work.")) << path;
    EXPECT_EQ(host_->finished.back().status, WorkStepStatus::Failed);
  }
  EXPECT_TRUE(context_->read_records.with([](auto& records) { return records.empty(); }).value());

  // A step that cannot be finished leaves the file unread.
  write("a.txt", "alpha\n");
  host_->refuse_finish = true;
  EXPECT_EQ(call("read", {{"path", "a.txt"}}), error(kStepNotRecordedText));
  EXPECT_EQ(lookup_read_record(*context_, root_ + "/a.txt"), std::nullopt);
  host_->refuse_finish = false;
  host_->refuse_begin = true;
  EXPECT_EQ(call("read", {{"path", "a.txt"}}), error(kStepNotRecordedText));
  EXPECT_EQ(host_->seen().back(), "begin_tool_step");
  host_->refuse_begin = false;
  ASSERT_FALSE(call("read", {{"path", "a.txt"}}).is_error);
  EXPECT_EQ(lookup_read_record(*context_, root_ + "/a.txt"),
            std::get<core::work::WorkFileEvidenceV1>(*host_->finished.back().outcome).digest);
}

TEST_F(DispatchTest, GlobAndGrepArguments) {
  write("src/main.rs", "fn main() {}\n   three spaces\n");
  write("src/lib.rs", "pub fn lib() {}\n");
  const std::string pattern_256(256, 'a');
  const std::string pattern_257(257, 'a');
  const struct {
    std::string_view tool;
    json arguments;
    std::optional<std::string_view> refusal;
  } cases[] = {
      {"glob", {{"pattern", "   "}}, "`pattern` is 1 to 256 bytes."},
      {"glob", {{"pattern", pattern_257}}, "`pattern` is 1 to 256 bytes."},
      {"glob", {{"pattern", pattern_256}}, std::nullopt},
      {"grep", {{"pattern", "   "}}, std::nullopt},
      {"grep", {{"pattern", ""}}, "`pattern` is 1 to 256 bytes."},
      {"grep", {{"pattern", pattern_257}}, "`pattern` is 1 to 256 bytes."},
      {"grep", {{"pattern", pattern_256}}, std::nullopt},
      {"grep", {{"pattern", "fn"}, {"output", "Lines"}}, "`output` is files, lines or count."},
      {"grep", {{"pattern", "fn"}, {"output", "   "}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::size_t steps = host_->begun.size();
    const ToolCallResult result = call(c.tool, c.arguments);
    if (c.refusal) {
      EXPECT_EQ(result, error(*c.refusal)) << c.arguments;
      EXPECT_EQ(host_->begun.size(), steps);
    } else {
      EXPECT_EQ(host_->begun.size(), steps + 1) << c.arguments << result.text;
      EXPECT_EQ(host_->finished.back().status, WorkStepStatus::Succeeded) << c.arguments << result.text;
    }
  }
  // Three spaces are searched for as they are, and found.
  ASSERT_FALSE(call("grep", {{"pattern", "   "}}).is_error);
  EXPECT_EQ(host_->finished.back().note, "1 file");
}

TEST_F(DispatchTest, GrepCountsAndSummaries) {
  for (int n = 0; n < 250; ++n) write("many/f" + std::to_string(n) + ".txt", "hit\n");
  write("two.txt", "hit\nmiss\nhit\n");
  const json base{{"pattern", "hit"}};
  const auto with = [&](json extra) {
    json arguments = base;
    arguments.update(extra);
    return arguments;
  };
  ASSERT_FALSE(call("grep", with({{"path", "two.txt"}, {"output", "lines"}})).is_error);
  EXPECT_EQ(host_->finished.back().note, "2 matches");
  const auto& evidence = std::get<core::work::WorkFileEvidenceV1>(*host_->finished.back().outcome);
  EXPECT_EQ(evidence.kind, core::work::WorkFileKindV1::Search);
  EXPECT_EQ(evidence.bytes, 2u);
  EXPECT_EQ(evidence.path, root_ + "/two.txt");

  ASSERT_FALSE(call("grep", with({{"path", "two.txt"}, {"output", "count"}})).is_error);
  EXPECT_EQ(host_->finished.back().note, "1 file");
  ASSERT_FALSE(call("grep", with({{"pattern", "absent-text"}})).is_error);
  EXPECT_EQ(host_->finished.back().note, "No files");

  const auto* step = &host_->begun.back().kind;
  EXPECT_EQ(std::get<step_kind::SearchFiles>(*step).query, "absent-text");

  // The counts as the search is given them: a bad context is none, a limit of 0 shows one line.
  const auto shown_text = [&](json extra) {
    EXPECT_FALSE(call("grep", with(std::move(extra))).is_error);
    return std::get<core::work::WorkFileEvidenceV1>(*host_->finished.back().outcome).text;
  };
  // Match lines only: blocks of different files are parted by "--".
  const auto count_lines = [](std::string_view text) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      if (text.substr(at, end - at) != "--") ++lines;
      at = end + 1;
    }
    return lines;
  };
  EXPECT_NE(shown_text({{"path", "two.txt"}, {"output", "lines"}, {"context", 50}}).find("miss"), std::string::npos);
  EXPECT_EQ(shown_text({{"path", "two.txt"}, {"output", "lines"}, {"context", -1}}).find("miss"), std::string::npos);
  EXPECT_EQ(shown_text({{"path", "two.txt"}, {"output", "lines"}, {"context", "2"}}).find("miss"), std::string::npos);
  EXPECT_EQ(count_lines(shown_text({{"path", "many"}, {"output", "lines"}, {"limit", 0}})), 1u);
  EXPECT_EQ(count_lines(shown_text({{"path", "many"}, {"output", "lines"}, {"limit", 7}})), 7u);
  EXPECT_EQ(count_lines(shown_text({{"path", "many"}, {"output", "lines"}, {"limit", 1'000}})), 200u);
  EXPECT_EQ(host_->finished.back().note, "250 matches");
}

TEST_F(DispatchTest, SearchesFailTheirStepOrRecordNothing) {
  write("a.txt", "hit\n");
  EXPECT_EQ(call("glob", {{"pattern", "*"}, {"path", "missing"}}), error(root_ + "/missing: no such file or folder."));
  EXPECT_EQ(host_->finished.back().status, WorkStepStatus::Failed);
  EXPECT_EQ(call("grep", {{"pattern", "x"}, {"path", "../outside"}}), error("This path is not available to Work."));
  EXPECT_EQ(host_->finished.back().status, WorkStepStatus::Failed);
  const ToolCallResult unusable = call("grep", {{"pattern", "(unclosed"}});
  EXPECT_TRUE(unusable.is_error);
  EXPECT_EQ(host_->finished.back().status, WorkStepStatus::Failed);
  EXPECT_EQ(host_->finished.back().note, core::work::truncate_with_ellipsis(unusable.text, kStepNoteBytes));

  const std::size_t finished = host_->finished.size();
  host_->refuse_begin = true;
  EXPECT_EQ(call("glob", {{"pattern", "*"}}), error(kStepNotRecordedText));
  EXPECT_EQ(call("grep", {{"pattern", "hit"}}), error(kStepNotRecordedText));
  EXPECT_EQ(host_->finished.size(), finished);
  host_->refuse_begin = false;
  host_->refuse_finish = true;
  EXPECT_EQ(call("grep", {{"pattern", "hit"}}), error(kStepNotRecordedText));
}

TEST_F(DispatchTest, ADroppedSearchFinishesOnThePoolAndNoStep) {
  write("a.txt", "hit\n");
  // The pool's one thread is held, so the search is still queued when the call is dropped.
  std::promise<void> gate;
  std::promise<void> held;
  asio::post(pool_, [opened = gate.get_future(), &held]() mutable {
    held.set_value();
    opened.wait();
  });
  held.get_future().wait();

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  asio::cancellation_signal drop;
  bool answered = false;
  asio::co_spawn(io, dispatch_computer_tool(context_, {host_, changes_, pool_.get_executor()}, "grep", {{"pattern", "hit"}}),
                 asio::bind_cancellation_slot(drop.slot(), [&](std::exception_ptr, ToolCallResult) {
                   answered = true;
                   guard.reset();
                 }));
  for (int turn = 0; turn < 1'000 && host_->seen().empty(); ++turn) io.poll();
  ASSERT_EQ(host_->seen(), std::vector<std::string>{"begin_tool_step"});
  drop.emit(asio::cancellation_type::terminal);
  gate.set_value();
  io.run();
  EXPECT_EQ(host_->seen(), std::vector<std::string>{"begin_tool_step"});
  EXPECT_TRUE(host_->finished.empty());
  EXPECT_TRUE(answered);
}

TEST_F(DispatchTest, EditChecksThePassageAndProposesTheChange) {
  write("src/a.rs", "let x = 1;\nlet y = 2;\nlet x = 1;\n");
  write("src/one.rs", "fn one() {}\n");
  write("src/unread.rs", "fn u() {}\n");
  ASSERT_FALSE(call("read", {{"path", "src/a.rs"}}).is_error);
  ASSERT_FALSE(call("read", {{"path", "src/one.rs"}}).is_error);
  const std::size_t steps = host_->begun.size();
  const struct {
    json arguments;
    std::string_view text;
  } refusals[] = {
      {{{"path", "src/unread.rs"}, {"old", "fn"}, {"new", "pub fn"}}, "Read src/unread.rs before editing it."},
      {{{"path", "src/a.rs"}, {"old", ""}, {"new", "x"}}, "`old` is empty. To create a file, use write."},
      {{{"path", "src/a.rs"}, {"old", "let"}, {"new", "let"}}, "`old` and `new` are the same."},
      {{{"path", "src/a.rs"}, {"old", "let z"}, {"new", "let w"}},
       "`old` was not found in src/a.rs. Match the file exactly, including indentation, without line numbers."},
      {{{"path", "src/a.rs"}, {"old", " let x"}, {"new", "let w"}},
       "`old` was not found in src/a.rs. Match the file exactly, including indentation, without line numbers."},
      {{{"path", "src/a.rs"}, {"old", "let x = 1;"}, {"new", "let x = 3;"}},
       "`old` occurs 2 times in src/a.rs. Include more surrounding lines to make it unique, or set replace_all."},
      {{{"path", "src/a.rs"}, {"old", "let x = 1;"}, {"new", "let x = 3;"}, {"replace_all", "true"}},
       "`old` occurs 2 times in src/a.rs. Include more surrounding lines to make it unique, or set replace_all."},
      {{{"path", "src/gone.rs"}, {"old", "a"}, {"new", "b"}}, ""},
  };
  for (const auto& r : refusals) {
    const std::string expected = r.text.empty() ? root_ + "/src/gone.rs: no such file or folder." : std::string(r.text);
    EXPECT_EQ(call("edit", r.arguments), error(expected)) << r.arguments;
  }
  EXPECT_EQ(host_->begun.size(), steps);
  EXPECT_TRUE(changes_->proposals.empty());

  EXPECT_EQ(call("edit", {{"path", "src/a.rs"}, {"old", "let x = 1;"}, {"new", "let x = 3;"}, {"replace_all", true}}),
            work_lead::tool_text_result("proposed"));
  EXPECT_EQ(call("edit", {{"path", "src/one.rs"}, {"old", "one"}, {"new", "two"}, {"replace_all", true}}),
            work_lead::tool_text_result("proposed"));
  ASSERT_EQ(changes_->proposals.size(), 2u);
  const FileChangeProposal& all = changes_->proposals[0];
  const auto* whole = std::get_if<step_kind::WriteFile>(&all.detail.kind);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->content, "let x = 3;\nlet y = 2;\nlet x = 3;\n");
  EXPECT_EQ(all.new_text, whole->content);
  EXPECT_EQ(all.current_text, "let x = 1;\nlet y = 2;\nlet x = 1;\n");
  EXPECT_EQ(all.display_path, "src/a.rs");
  EXPECT_EQ(all.canonical_path, root_ + "/src/a.rs");
  EXPECT_EQ(all.read_digest, lookup_read_record(*context_, root_ + "/src/a.rs"));
  EXPECT_EQ(all.context, context_);
  const auto* passage = std::get_if<step_kind::EditFile>(&changes_->proposals[1].detail.kind);
  ASSERT_NE(passage, nullptr);
  EXPECT_EQ(passage->old, "one");
  EXPECT_EQ(passage->new_, "two");
  EXPECT_EQ(changes_->proposals[1].new_text, "fn two() {}\n");
  EXPECT_EQ(host_->begun.size(), steps);  // the change flow records the step, not the dispatch
}

TEST_F(DispatchTest, WriteNeedsAReadOnlyForAnExistingFile) {
  write("old.txt", "before\n");
  std::filesystem::create_symlink(outside(), root_ + "/away");
  const struct {
    json arguments;
    std::string text;
  } refusals[] = {
      {{{"path", "old.txt"}, {"text", "after\n"}}, "old.txt exists. Read it before replacing it."},
      {{{"path", "missing/new.txt"}, {"text", "x"}}, root_ + "/missing/new.txt: no such file or folder."},
      {{{"path", "away/new.txt"}, {"text", "x"}}, "This path is not available to Work."},
      {{{"path", "../outside/new.txt"}, {"text", "x"}}, "This path is not available to Work."},
  };
  for (const auto& r : refusals) EXPECT_EQ(call("write", r.arguments), error(r.text)) << r.arguments;
  ASSERT_FALSE(call("read", {{"path", "old.txt"}}).is_error);
  EXPECT_EQ(call("write", {{"path", "old.txt"}, {"text", "before\n"}}), error("old.txt already has this text."));
  EXPECT_TRUE(changes_->proposals.empty());

  EXPECT_FALSE(call("write", {{"path", "old.txt"}, {"text", "after\n"}}).is_error);
  EXPECT_FALSE(call("write", {{"path", "new.txt"}, {"text", "new\n"}}).is_error);
  ASSERT_EQ(changes_->proposals.size(), 2u);
  EXPECT_EQ(changes_->proposals[0].current_text, "before\n");
  EXPECT_TRUE(changes_->proposals[0].read_digest.has_value());
  const FileChangeProposal& created = changes_->proposals.back();
  EXPECT_EQ(created.current_text, std::nullopt);
  EXPECT_EQ(created.read_digest, std::nullopt);
  EXPECT_EQ(std::get<step_kind::WriteFile>(created.detail.kind).content, "new\n");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/new.txt"));  // nothing is written before the person approves
}

TEST(PartChangesTest, EachFileSpansItsFirstToItsLastChange) {
  ComputerToolContext context({{"/w"}, {"/w"}, {}}, "/w");
  ASSERT_TRUE(context.approved_changes.with([](std::vector<ApprovedFileChange>& changes) {
    changes = {{"/w/b", "b1", std::nullopt}, {"/w/a", "a1", "a0"}, {"/w/b", "b2", "b1"}, {"/w/a", "a2", "a1"}};
  }));
  EXPECT_EQ(list_part_changes(context),
            (std::vector<PartFileChange>{{"/w/b", std::nullopt, "b2"}, {"/w/a", "a0", "a2"}}));
  EXPECT_THROW(context.approved_changes.with([](auto&) -> int { throw std::runtime_error("poisoned"); }),
               std::runtime_error);
  EXPECT_TRUE(list_part_changes(context).empty());
}

}  // namespace
}  // namespace nomvel::app::work_computer
