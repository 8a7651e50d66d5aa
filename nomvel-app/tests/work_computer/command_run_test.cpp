#include "nomvel/app/work_computer/command_run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "nomvel/platform/sandbox.hpp"
#include "work_computer/computer_calls.hpp"

namespace command_run_test {

using namespace nomvel::app::work_computer;
using namespace std::chrono_literals;
using manual_asio_timer::ManualTimer;
namespace wc = nomvel::app::work_commands;
namespace core = nomvel::core;
using Outcome = std::expected<ShellCommandRecord, std::string>;

// The loop's view of the run: publications with their instants on the manual clock, and a stop answer that may
// come late.
class LoopHost final : public ComputerToolHost {
 public:
  explicit LoopHost(nomvel::platform::ManualClock& clock) : clock_(clock) {}
  std::optional<std::string> recovery_scope() override { return std::nullopt; }
  asio::awaitable<std::expected<core::work::ids::WorkStepId, ToolHostFailure>> begin_tool_step(
      ToolStepDetail, std::optional<PendingChangeRecord>) override {
    co_return core::work::ids::WorkStepId();
  }
  asio::awaitable<std::expected<std::optional<std::string>, ToolHostFailure>> finish_tool_step(
      core::work::ids::WorkStepId, core::work::runtime::WorkStepStatus, std::optional<ToolStepOutcome>,
      std::string) override {
    co_return std::nullopt;
  }
  asio::awaitable<bool> update_step_output(core::work::ids::WorkStepId, core::work::WorkCommandOutputV1) override {
    published.push_back(clock_.now());
    co_return true;
  }
  asio::awaitable<std::expected<StepDecision, ToolHostFailure>> await_step_decision(
      core::work::ids::WorkStepId) override {
    co_return StepDecision::Approve;
  }
  asio::awaitable<bool> folder_writes_approved(std::string) override { co_return false; }
  asio::awaitable<bool> run_stop_signal() override {
    if (stop_answer_delay > 0ms) {
      ManualTimer wait(co_await asio::this_coro::executor);
      wait.expires_after(stop_answer_delay);
      co_await wait.async_wait(asio::use_awaitable);
    }
    co_return stop;
  }

  bool stop = false;
  std::chrono::milliseconds stop_answer_delay{0};
  std::vector<nomvel::platform::Clock::time_point> published;

 private:
  nomvel::platform::ManualClock& clock_;
};

class CommandRunTest : public ::testing::Test {
 protected:
  CommandRunTest() {
    manual_asio_timer::ManualAsioClock::source = &clock_;
    root_ = std::filesystem::canonical(scratch_.path()).string();
  }
  ~CommandRunTest() override { manual_asio_timer::ManualAsioClock::source = nullptr; }

  void SetUp() override {
    if (const std::string missing = nomvel::platform::sandbox::sandbox_missing_reason(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }

  // Drives the loop on the manual clock, a tick at a time; `at_step` may act between ticks (the manual time in ms).
  template <class T>
  std::optional<T> drive(asio::awaitable<T> task, const std::function<void(std::int64_t)>& at_step = {}) {
    asio::io_context io;
    std::optional<T> out;
    const auto began = clock_.now();
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr thrown, T value) {
      if (!thrown) out = std::move(value);
    });
    const auto real_limit = std::chrono::steady_clock::now() + 60s;
    while (!out && std::chrono::steady_clock::now() < real_limit) {
      io.poll();
      if (out) break;
      if (at_step) at_step(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - began).count());
      clock_.advance(step_);
      std::this_thread::sleep_for(1ms);  // lets the child run; the loop's own time is the manual clock's
    }
    EXPECT_TRUE(out.has_value()) << "the loop did not end";
    return out;
  }

  Outcome run(std::string command, std::uint32_t timeout, const std::function<void(std::int64_t)>& at_step = {},
              wc::SpawnSeams seams = {}) {
    const ShellCommandStart start = confined_shell_start(root_, writable_, registry_, std::move(seams));
    return drive(run_shell_command<ManualTimer>(host_, {}, root_, std::move(command), timeout, start), at_step)
        .value_or(std::unexpected(std::string("no answer")));
  }

  // The child's last act, which the test waits for (bounded) before letting the manual clock on.
  void wait_for_file(const std::string& path) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(std::filesystem::exists(path));
  }

  // Until no process runs `command` any more (an exited one that is not yet reaped has no command line): the child's
  // end, which the loop must find at its next look rather than some real time later.
  void wait_for_exit(const std::string& command) {
    const auto runs = [&] {
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.find(command) != std::string::npos) return true;
      }
      return false;
    };
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (runs() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(runs()) << "the child did not end";
  }

  nomvel::platform::ScratchDirectory scratch_;
  std::string root_;
  nomvel::platform::ManualClock clock_;
  LoopHost host_{clock_};
  wc::CommandJobRegistry registry_;
  std::chrono::milliseconds step_{10};
  bool writable_ = true;
};

// A child that ends only once the test lets it, so that its end lies at a known manual time.
std::string waits_for(std::string_view go) {
  return "while [ ! -e " + std::string(go) + " ]; do :; done; : > ended";
}

TEST_F(CommandRunTest, TenLinesAndExitZeroAfterOneAndAHalfSeconds) {
  const std::string command = "i=1; while [ $i -le 10 ]; do echo \"line $i\"; i=$((i+1)); done; " + waits_for("go");
  const Outcome outcome = run(command, 120, [&](std::int64_t ms) {
    if (ms != 1'460) return;
    std::ofstream(root_ + "/go").put('\n');
    wait_for_file(root_ + "/ended");
    // The child's exit follows its last write at once, on a held clock, however long a loaded machine takes for it.
    wait_for_exit(command);
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->note, "Completed");
  EXPECT_TRUE(outcome->succeeded);
  EXPECT_EQ(outcome->evidence.exit, 0);
  EXPECT_EQ(outcome->evidence.elapsed_ms, 1'500U);
  std::string lines;
  for (int n = 1; n <= 10; ++n) lines += "line " + std::to_string(n) + "\n";
  EXPECT_EQ(outcome->evidence.text, lines);
  EXPECT_EQ(command_result_text(*outcome, std::nullopt), "exit 0 · 1.5 s\n" + lines.substr(0, lines.size() - 1));
  EXPECT_EQ(outcome->evidence.cwd, root_);
  EXPECT_EQ(outcome->evidence.command, command);
  EXPECT_EQ(outcome->evidence.digest.size(), 64U);

  // Published first at once, then never twice in one tick and never sooner than 300 ms after the last.
  ASSERT_GE(host_.published.size(), 4U);
  for (std::size_t i = 1; i < host_.published.size(); ++i) {
    EXPECT_GE(host_.published[i] - host_.published[i - 1], 300ms);
    EXPECT_LT(host_.published[i] - host_.published[i - 1], 400ms);
  }
}

TEST_F(CommandRunTest, EachStopCauseEndsTheCommandWithItsNote) {
  const struct {
    std::string_view name;
    std::uint32_t timeout;
    std::function<void(std::int64_t)> at_step;
    std::string note;
    std::uint32_t min_elapsed;
  } cases[] = {
      {"time limit", 120, {}, "Stopped after 120 s", 120'000},
      {"run stop", 600, [&](std::int64_t ms) { if (ms == 700) host_.stop = true; }, "Stopped", 700},
      // Last: after quit the registry starts nothing more.
      {"quit", 600, [&](std::int64_t ms) { if (ms == 500) wc::stop_all_command_jobs(registry_); },
       "Stopped when the app quit", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.stop = false;
    step_ = c.timeout == 120 ? 50ms : 10ms;  // two minutes of ticks without a poll between each
    const Outcome outcome = run("while :; do :; done", c.timeout, c.at_step);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->note, c.note);
    EXPECT_FALSE(outcome->succeeded);
    EXPECT_EQ(outcome->evidence.exit, wc::kTerminatedCommandExitCode);
    EXPECT_GE(outcome->evidence.elapsed_ms, c.min_elapsed);
    EXPECT_LT(outcome->evidence.elapsed_ms, c.min_elapsed + 2'100);
    if (c.timeout == 120) {
      EXPECT_EQ(command_result_text(*outcome, std::nullopt), "exit 1 · 2 m 0 s · stopped after 120 s");
    }
  }
}

TEST_F(CommandRunTest, AStopQuerySlowerThanItsLimitDoesNotStopTheCommand) {
  host_.stop = true;
  host_.stop_answer_delay = 200ms;
  const Outcome outcome = run(waits_for("go"), 120, [&](std::int64_t ms) {
    if (ms == 1'000) std::ofstream(root_ + "/go").put('\n');
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->note, "Completed");
  EXPECT_EQ(outcome->evidence.exit, 0);
}

// The shell sees the granted root, writable only once writes there were approved, and no file outside it.
TEST_F(CommandRunTest, TheShellIsConfinedToItsRoot) {
  nomvel::platform::ScratchDirectory elsewhere;
  const std::string outside_file = elsewhere / "outside.txt";
  std::ofstream(outside_file) << "outside\n";
  const struct {
    bool writable;
    std::string command;
    std::int32_t exit;
  } cases[] = {
      {false, ": > written", 2},
      {true, ": > written", 0},
      {false, "[ -d " + root_ + " ]", 0},
      {false, "[ ! -e " + outside_file + " ]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    writable_ = c.writable;
    std::filesystem::remove(root_ + "/written");
    const Outcome outcome = run(c.command, 120);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->evidence.exit, c.exit) << outcome->evidence.text;
    EXPECT_EQ(std::filesystem::exists(root_ + "/written"), c.writable);
  }
}

// The whole tool on this system, with the shell's own commands (the sandbox lets no process start another): a read
// runs and answers its output; an approved command of no write class finds its root read-only.
TEST_F(CommandRunTest, TheCommandToolRunsTheSandboxedShellOverItsRoot) {
  const struct {
    std::string command;
    bool exited_zero;
    std::string text;
  } cases[] = {
      {"echo hello", true, "hello\n"},
      {": > copy.txt", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto context = std::make_shared<ComputerToolContext>(
        nomvel::app::work_files::WorkFolderGrants{{root_}, {root_}, {}}, root_);
    auto host = std::make_shared<nomvel::app::work_computer::testing::RecordingHost>();
    host->decision = StepDecision::Approve;
    const auto result = drive(run_bash_tool(context, host, {{"command", c.command}},
                                            confined_shell_run<ManualTimer>(registry_)));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->is_error) << result->text;
    EXPECT_FALSE(std::filesystem::exists(root_ + "/copy.txt"));
    ASSERT_EQ(host->finished.size(), 1U);
    const auto& evidence = std::get<core::work::WorkCommandEvidenceV1>(*host->finished[0].outcome);
    EXPECT_EQ(evidence.exit == 0, c.exited_zero) << evidence.text;
    if (c.exited_zero) EXPECT_EQ(evidence.text, c.text);
  }
}

long command_run_failing_read(int, char*, std::size_t) {
  errno = EIO;
  return -1;
}

TEST_F(CommandRunTest, AFailedReadEndsTheCommandWithItsNote) {
  wc::SpawnSeams seams;
  seams.read = &command_run_failing_read;
  const Outcome outcome = run("while :; do :; done", 120, {}, seams);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->note, "The output could not be read");
  EXPECT_FALSE(outcome->succeeded);
}

TEST_F(CommandRunTest, ARefusedStartIsTheAnswerAndNothingIsPublished) {
  wc::stop_all_command_jobs(registry_);
  const Outcome outcome = run("echo x", 120);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), wc::kSpawnShuttingDownText);
  EXPECT_TRUE(host_.published.empty());
}

}  // namespace command_run_test
