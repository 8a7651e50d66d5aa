#include "nomvel/app/work_commands/python_runner.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "nomvel/app/work_computer/test_summary.hpp"
#include "nomvel/app/work_files/native_access.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_commands {

namespace {

// Nothing of the copy is imported before the environment, the search path and the folder are set; a request it
// cannot follow ends it with 125 before any test module loads.
constexpr std::string_view kPythonBootstrapText =
    R"PY(# Broker-owned bootstrap. No project import happens before native confinement.
import ctypes
import json
import os
import sys
import unittest
if os.name != "nt":
    import resource


def refuse():
    sys.stderr.write("The Python test runtime could not be confined\n")
    sys.stderr.flush()
    os._exit(125)


try:
    request = json.loads(sys.argv[1])
    platform = request["platform"]
    if platform == "macos":
        for limit, value in ((resource.RLIMIT_CORE, 0), (resource.RLIMIT_FSIZE, 0), (resource.RLIMIT_NOFILE, 64)):
            resource.setrlimit(limit, (value, value))
        sandbox = ctypes.CDLL("/usr/lib/libsandbox.1.dylib")
        reason = ctypes.c_char_p()
        if sandbox.sandbox_init(request["profile"].encode(), 0, ctypes.byref(reason)) != 0:
            raise OSError("sandbox_init")
    elif platform not in ("windows", "linux"):
        raise ValueError("platform")
    os.environ.clear()
    os.environ["HOME"] = request["home"]
    os.environ["USERPROFILE"] = request["home"]
    for name in ("TMPDIR", "TEMP", "TMP"):
        os.environ[name] = request["temporary"]
    sys.path[:] = [request["root"]] + [str(folder) for folder in request["stdlib"]]
    os.chdir(request["root"])
    modules = [str(name) for name in request["modules"]]
except Exception:
    refuse()

if request.get("guard_ready") is True:
    sys.stdout.buffer.write(b"\0nomvel-py-bootstrap-v001\0")
    sys.stdout.flush()
suite = unittest.defaultTestLoader.loadTestsFromNames(modules)
if suite.countTestCases() == 0:
    sys.stderr.write("No tests discovered\n")
    sys.stderr.flush()
    sys.exit(2)
result = unittest.TextTestRunner(stream=sys.stderr, verbosity=1).run(suite)
sys.exit(0 if result.wasSuccessful() else 1)
)PY";

bool python_runner_is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string_view python_bootstrap() { return kPythonBootstrapText; }

std::optional<PythonInterpreter> find_system_python() {
  char resolved[PATH_MAX];
  if (::realpath(std::string(kSystemPythonProgram).c_str(), resolved) == nullptr) return std::nullopt;
  const std::string program(resolved);
  const std::string name = program.substr(program.rfind('/') + 1);
  if (!name.starts_with("python3")) return std::nullopt;
  PythonInterpreter found{program, {"/usr/lib/" + name, "/usr/lib/" + name + "/lib-dynload"}};
  struct stat info {};
  if (::stat((found.stdlib[0] + "/os.py").c_str(), &info) != 0 || !python_runner_is_folder(found.stdlib[1])) {
    return std::nullopt;
  }
  return found;
}

std::expected<std::string, RunnerFailure> python_request_text(const ProtectedWorkCopy& copy,
                                                              std::span<const std::string> stdlib,
                                                              std::span<const std::string> modules) {
  for (const std::string& folder : {copy.work(), copy.home(), copy.tmp()}) {
    if (!core::utf8::is_valid(folder)) return std::unexpected(RunnerFailure::CopyUnsafe);
  }
  for (const std::string& folder : stdlib) {
    if (!core::utf8::is_valid(folder)) return std::unexpected(RunnerFailure::CopyUnsafe);
  }
  nlohmann::json request = {{"platform", kPythonRequestPlatform},
                            {"root", copy.work()},
                            {"home", copy.home()},
                            {"temporary", copy.tmp()},
                            {"stdlib", std::vector<std::string>(stdlib.begin(), stdlib.end())},
                            {"modules", std::vector<std::string>(modules.begin(), modules.end())}};
  return request.dump();
}

asio::awaitable<CommandResult> run_python_tests(std::string folder, PythonTestSelection selection,
                                                PythonRunContext context) {
  RunDeadlineClock& clock = context.clock;
  if (const auto go = clock.check(); go != RunnerFailure::Done) co_return std::unexpected(go);
  if (!core::utf8::is_valid(folder)) co_return std::unexpected(RunnerFailure::CopyUnsafe);
  const auto resolved = work_files::resolve_granted_path(context.grants, folder, false);
  if (!resolved || work_files::split_components(*resolved) != work_files::split_components(folder)) {
    co_return std::unexpected(RunnerFailure::CopyUnsafe);
  }

  WorkCopyFiles files;
  std::size_t total = 0;
  for (const std::string& path : selection.paths) {
    if (const auto go = clock.check(); go != RunnerFailure::Done) co_return std::unexpected(go);
    const std::string full = *resolved + "/" + path;
    const auto read = work_files::digest_granted_file(full, kPythonFileBytesMax);
    if (!read) {
      co_return std::unexpected(read.error() == work_files::WorkFileError::CredentialContent
                                    ? RunnerFailure::CredentialWithheld
                                    : RunnerFailure::CopyUnsafe);
    }
    total += read->bytes;
    if (total > kPythonTotalBytesMax) co_return std::unexpected(RunnerFailure::OverLimit);
    // A file that is not text has no text in its digest read: its bytes come from a plain bounded read.
    std::string content;
    if (read->text) {
      content = *read->text;
    } else {
      auto bytes = work_files::read_granted_file(full, kPythonFileBytesMax);
      if (!bytes) co_return std::unexpected(RunnerFailure::CopyUnsafe);
      content = std::move(*bytes);
    }
    files.emplace(path, std::move(content));
  }
  const WorkCopyFiles copied = files;

  if (const auto go = clock.check(); go != RunnerFailure::Done) co_return std::unexpected(go);
  clock.rearm();
  auto made = prepare_protected_work_copy(std::move(files), false, work_copy_continue(clock), context.place);
  clock.suspend();
  if (!made) co_return std::unexpected(made.error());
  ProtectedWorkCopy copy = std::move(*made);

  const auto run = [&]() -> asio::awaitable<CommandResult> {
    const auto interpreter = context.interpreter ? context.interpreter : find_system_python();
    if (!interpreter) co_return std::unexpected(RunnerFailure::PythonRunnerUnqualified);
    if (const auto placed = install_work_copy_tool(copy, interpreter->program, kWorkCopyPythonFolder,
                                                   kWorkCopyPythonName, RunnerFailure::PythonRunnerUnqualified);
        placed != RunnerFailure::Done) {
      co_return std::unexpected(placed);
    }
    auto request = python_request_text(copy, interpreter->stdlib, selection.modules);
    if (!request) co_return std::unexpected(request.error());
    ConfinedProgram python;
    python.program = copy.root() + "/" + std::string(kWorkCopyPythonFolder) + "/" + std::string(kWorkCopyPythonName);
    python.arguments = {"-I", "-S", "-B", "-c", std::string(python_bootstrap()), std::move(*request)};
    python.environment = git_command_environment(copy);
    python.missing = RunnerFailure::PythonRunnerUnqualified;
    co_return co_await run_confined_program(WorkCopyRunContext{copy, *clock.stop_flag(), clock, true, context.seams},
                                            std::move(python));
  };
  CommandResult answer = co_await run();
  clock.rearm();
  answer = combine_outcome(std::move(answer), close_work_copy(copy));
  if (!answer) co_return answer;

  // The granted folder is compared after the run, so a change made while the tests ran is caught too.
  clock.rearm();
  for (const auto& [path, content] : copied) {
    if (const auto go = clock.check(); go != RunnerFailure::Done) co_return std::unexpected(go);
    const auto now = work_files::read_granted_file(*resolved + "/" + path, kPythonFileBytesMax);
    if (!now || *now != content) co_return std::unexpected(RunnerFailure::ApprovedFileChanged);
  }
  if (const auto go = clock.check(); go != RunnerFailure::Done) co_return std::unexpected(go);
  co_return answer;
}

PythonTestsText python_tests_result_text(const CommandOutcome& outcome, std::size_t module_count) {
  std::string output;
  output.reserve(outcome.output.size());
  for (const char c : outcome.output) {
    if (c != '\r') output += c;
  }
  const auto summary = work_computer::summarize_unittest_output(output);
  PythonTestsText result;
  result.is_error = !(outcome.exit_code == 0 && summary && summary->failed == 0);
  if (!summary) {
    result.summary_line = std::string(kPythonNoSummaryText);
  } else {
    result.summary_line = "Python unittest: " + work_computer::test_summary_text(*summary);
    if (outcome.exit_code != 0) result.summary_line += "; process did not succeed";
  }
  result.text = result.summary_line + ". Ran against " + std::to_string(module_count) +
                " selected test modules and the supplied supporting text files in a read-only copy.\n" +
                work_computer::error_excerpt(output);
  return result;
}

}  // namespace nomvel::app::work_commands
