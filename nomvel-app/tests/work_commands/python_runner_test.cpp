#include "nomvel/app/work_commands/python_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/sandbox.hpp"

namespace python_runner_test {

using namespace nomvel::app::work_commands;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace platform = nomvel::platform;

RunnerFailure failure_of(const CommandResult& result) { return result ? RunnerFailure::Done : result.error(); }

// A granted folder holding the given files, and a place for the copies that shows whether one was left behind.
struct PythonRig {
  platform::ScratchDirectory scratch;
  std::string folder = scratch / "granted";
  std::string copies = scratch / "copies";
  nomvel::app::work_files::WorkFolderGrants grants;
  RunDeadlineClock clock{RunLimit{600, 0}};
  ConfinedRunSeams seams;
  std::optional<PythonInterpreter> interpreter;

  explicit PythonRig(const std::map<std::string, std::string>& files) {
    fs::create_directories(folder);
    fs::create_directories(copies);
    for (const auto& [path, content] : files) put(path, content);
    grants = {{folder}, {folder}, {}};
  }
  void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(folder + "/" + path).parent_path());
    std::ofstream(folder + "/" + path, std::ios::binary | std::ios::trunc) << content;
  }

  CommandResult run(std::vector<std::string> tests, std::vector<std::string> supporting = {}) {
    auto selection = select_python_tests(tests, supporting);
    EXPECT_TRUE(selection);
    if (!selection) return std::unexpected(selection.error());
    asio::io_context io;
    std::optional<CommandResult> answer;
    asio::co_spawn(io,
                   run_python_tests(folder, std::move(*selection),
                                    PythonRunContext{grants, clock, interpreter, seams, WorkCopyPlace{copies, {}, {}}}),
                   [&](std::exception_ptr, CommandResult result) { answer = std::move(result); });
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!answer && std::chrono::steady_clock::now() < limit) io.run_one_for(50ms);
    EXPECT_TRUE(answer);
    EXPECT_TRUE(fs::is_empty(copies)) << "a copy outlived its run";
    return answer ? std::move(*answer) : CommandResult(std::unexpected(RunnerFailure::Done));
  }
};

std::string sandbox_missing() {
  if (auto missing = platform::sandbox::sandbox_missing_reason(); !missing.empty()) return missing;
  if (!find_system_python()) return "no system Python";
  return {};
}

const std::string kThreePass = R"(import unittest

class Three(unittest.TestCase):
    def test_one(self):
        self.assertEqual(1 + 1, 2)

    def test_two(self):
        with open("data/words.txt") as words:
            self.assertEqual(words.read().split(), ["alpha", "beta"])

    def test_three(self):
        self.assertTrue(True)
)";

TEST(PythonRun, PassingFailingAndEmptyRunsAreWordedFromTheirOutput) {
  if (const auto missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  PythonRig rig({{"test_three.py", kThreePass},
                 {"data/words.txt", "alpha beta\n"},
                 {"test_fail.py",
                  "import unittest\n\nclass F(unittest.TestCase):\n"
                  "    def test_wrong(self):\n        self.assertEqual(1, 2)\n"},
                 {"test_none.py", "VALUE = 1\n"}});
  {
    const CommandResult ran = rig.run({"test_three.py"}, {"data/words.txt"});
    ASSERT_TRUE(ran) << runner_failure_message(ran.error());
    EXPECT_EQ(ran->exit_code, 0u) << ran->output;
    const PythonTestsText worded = python_tests_result_text(*ran, 1);
    const std::string first =
        "Python unittest: 3 passed. Ran against 1 selected test modules and the supplied supporting text files in a "
        "read-only copy.\n";
    EXPECT_EQ(worded.text.substr(0, first.size()), first) << worded.text;
    EXPECT_NE(worded.text.find("OK"), std::string::npos) << worded.text;
    EXPECT_FALSE(worded.is_error);
    EXPECT_EQ(worded.summary_line, "Python unittest: 3 passed");
  }
  {
    const CommandResult ran = rig.run({"test_three.py", "test_fail.py"}, {"data/words.txt"});
    ASSERT_TRUE(ran) << runner_failure_message(ran.error());
    EXPECT_EQ(ran->exit_code, 1u);
    const PythonTestsText worded = python_tests_result_text(*ran, 2);
    EXPECT_TRUE(worded.is_error);
    EXPECT_TRUE(worded.summary_line.ends_with("; process did not succeed")) << worded.summary_line;
    EXPECT_NE(worded.summary_line.find("1 failed"), std::string::npos) << worded.summary_line;
  }
  {
    const CommandResult ran = rig.run({"test_none.py"});
    ASSERT_TRUE(ran) << runner_failure_message(ran.error());
    EXPECT_EQ(ran->exit_code, static_cast<std::uint32_t>(kPythonNoTestsExit)) << ran->output;
    EXPECT_NE(ran->output.find("No tests discovered"), std::string::npos);
    const PythonTestsText worded = python_tests_result_text(*ran, 1);
    EXPECT_TRUE(worded.is_error);
    EXPECT_TRUE(worded.text.starts_with(std::string(kPythonNoSummaryText) + ". Ran against 1 selected")) << worded.text;
  }
}

TEST(PythonRun, ATestCannotWriteOrReachTheNetworkFromTheSandbox) {
  if (const auto missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  // A listener the test process holds: outside the sandbox a connection to it would succeed.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  const std::string module = R"(import os
import socket
import tempfile
import unittest

class Confined(unittest.TestCase):
    def test_write_in_the_copy(self):
        with open("written.txt", "w") as out:
            out.write("x")

    def test_write_in_the_temporary_folder(self):
        with open(os.path.join(tempfile.gettempdir(), "written.txt"), "w") as out:
            out.write("x")

    def test_connect(self):
        with open("port.txt") as held:
            port = int(held.read())
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
)";
  PythonRig rig({{"test_confined.py", module}, {"port.txt", port}});
  const CommandResult ran = rig.run({"test_confined.py"}, {"port.txt"});
  ::close(listener);
  ASSERT_TRUE(ran) << runner_failure_message(ran.error());
  const PythonTestsText worded = python_tests_result_text(*ran, 1);
  EXPECT_EQ(worded.summary_line,
            "Python unittest: 0 passed, 3 failed (test_connect, test_write_in_the_copy, "
            "test_write_in_the_temporary_folder); process did not succeed")
      << ran->output;
  EXPECT_NE(ran->output.find("Read-only file system"), std::string::npos) << ran->output;
  EXPECT_FALSE(fs::exists(rig.folder + "/written.txt"));
}

TEST(PythonRun, TheSelectionIsBoundedScreenedAndWatched) {
  const std::string key =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
      "-----END RSA PRIVATE KEY-----\n";
  {
    PythonRig rig({{"test_a.py", kThreePass}, {"big.txt", std::string(1'048'577, 'a')}});
    EXPECT_EQ(failure_of(rig.run({"test_a.py"}, {"big.txt"})), RunnerFailure::CopyUnsafe);
  }
  {
    // 32 files of 1 MiB and the test module: the total passes 33,554,432 bytes.
    std::map<std::string, std::string> files = {{"test_a.py", kThreePass}};
    std::vector<std::string> supporting;
    for (int i = 0; i < 32; ++i) {
      files["part" + std::to_string(i) + ".txt"] = std::string(1'048'576, 'a');
      supporting.push_back("part" + std::to_string(i) + ".txt");
    }
    PythonRig rig(files);
    EXPECT_EQ(failure_of(rig.run({"test_a.py"}, supporting)), RunnerFailure::OverLimit);
  }
  {
    PythonRig rig({{"test_a.py", kThreePass}, {"notes.txt", key}});
    EXPECT_EQ(failure_of(rig.run({"test_a.py"}, {"notes.txt"})), RunnerFailure::CredentialWithheld);
  }
  {
    PythonRig rig({{"test_a.py", kThreePass}});
    rig.interpreter = PythonInterpreter{rig.scratch / "no-python", {"/usr/lib"}};
    const CommandResult ran = rig.run({"test_a.py"});
    EXPECT_EQ(failure_of(ran), RunnerFailure::PythonRunnerUnqualified);
  }
  if (const auto missing = sandbox_missing(); !missing.empty()) GTEST_SKIP() << missing;
  {
    PythonRig rig({{"test_three.py", kThreePass}, {"data/words.txt", "alpha beta\n"}});
    rig.seams.started = [&](SpawnedCommand&) { rig.put("data/words.txt", "alpha beta gamma\n"); };
    EXPECT_EQ(failure_of(rig.run({"test_three.py"}, {"data/words.txt"})), RunnerFailure::ApprovedFileChanged);
  }
}

TEST(PythonRequest, IsOneObjectNamingTheCopysFoldersAndTheModulesInOrder) {
  platform::ScratchDirectory scratch;
  RunDeadlineClock clock{RunLimit{600, 0}};
  auto copy = prepare_protected_work_copy({}, false, work_copy_continue(clock), WorkCopyPlace{scratch.path(), {}, {}});
  ASSERT_TRUE(copy);
  const std::vector<std::string> stdlib = {"/usr/lib/python3", "/usr/lib/python3/lib-dynload"};
  const std::vector<std::string> modules = {"pkg.test_b", "test_a"};
  const auto text = python_request_text(*copy, stdlib, modules);
  ASSERT_TRUE(text);
  const auto request = nlohmann::json::parse(*text);
  EXPECT_EQ(request, (nlohmann::json{{"platform", "linux"},
                                     {"root", copy->work()},
                                     {"home", copy->home()},
                                     {"temporary", copy->tmp()},
                                     {"stdlib", stdlib},
                                     {"modules", modules}}));
  EXPECT_EQ(close_work_copy(*copy), RunnerFailure::Done);
}

TEST(PythonResultText, WordsTheSummaryAndTheProcessesSuccessApart) {
  struct Case {
    const char* output;
    std::uint32_t exit_code;
    const char* summary_line;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"...\r\n------\r\nRan 3 tests in 0.001s\r\n\r\nOK\r\n", 0, "Python unittest: 3 passed", false},
      {"...\n------\nRan 3 tests in 0.001s\n\nOK\n", 1, "Python unittest: 3 passed; process did not succeed", true},
      {"The Python test runtime could not be confined\n", 125, "Python did not produce a completed unittest summary",
       true},
      {"", 0, "Python did not produce a completed unittest summary", true},
  };
  for (const Case& c : cases) {
    const PythonTestsText worded = python_tests_result_text(CommandOutcome{c.output, c.exit_code, c.exit_code == 0}, 4);
    EXPECT_EQ(worded.summary_line, c.summary_line) << c.output;
    EXPECT_EQ(worded.is_error, c.is_error) << c.output;
    EXPECT_TRUE(worded.text.starts_with(std::string(c.summary_line) + ". Ran against 4 selected test modules"));
    EXPECT_EQ(worded.text.find('\r'), std::string::npos);
  }
}

// The bootstrap by itself, unconfined: what it answers for a request it must refuse, and its marker for a guard.
TEST(PythonBootstrap, RefusesAnUnknownPlatformAndMarksAGuardedStart) {
  const auto python = find_system_python();
  if (!python) GTEST_SKIP() << "no system Python";
  platform::ScratchDirectory scratch;
  const auto run = [&](const nlohmann::json& request) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const std::string bootstrap(python_bootstrap());
    const std::string request_text = request.dump();
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(pipe_fds[1], 1);
      ::dup2(pipe_fds[1], 2);
      ::execl(python->program.c_str(), python->program.c_str(), "-I", "-S", "-B", "-c", bootstrap.c_str(),
              request_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, output);
  };
  nlohmann::json request = {{"platform", "plan9"},         {"root", scratch.path()},   {"home", scratch.path()},
                            {"temporary", scratch.path()}, {"stdlib", python->stdlib}, {"modules", {"test_x"}}};
  const auto [refused, refused_text] = run(request);
  EXPECT_EQ(refused, kPythonNotConfinedExit);
  EXPECT_EQ(refused_text, std::string(kPythonNotConfinedText) + "\n");

  std::ofstream(scratch / "test_x.py") << "import unittest\n\nclass X(unittest.TestCase):\n"
                                          "    def test_x(self):\n        pass\n";
  request["platform"] = "linux";
  request["guard_ready"] = true;
  const auto [passed, passed_text] = run(request);
  EXPECT_EQ(passed, 0) << passed_text;
  ASSERT_GE(passed_text.size(), 26u);
  EXPECT_EQ(passed_text[0], '\0');
  EXPECT_EQ(passed_text[25], '\0');
  EXPECT_NE(passed_text.find("Ran 1 test"), std::string::npos) << passed_text;
  EXPECT_TRUE(python_bootstrap().starts_with(
      "# Broker-owned bootstrap. No project import happens before native confinement.\n"));
}

}  // namespace python_runner_test
