#pragma once
// Nothing reaches the test run yet: the `python_tests` tool checks its selection and then answers with the
// `PythonRunnerUnqualified` text before any copy is made or process started.
//
// The test run of a `python_tests` selection: the selected test modules and supporting files of a granted folder,
// read bounded and screened, in a read-only protected copy; a copy of the system's interpreter in the copy's tool
// folder, started confined with a fixed bootstrap of ours and one JSON request; and the wording of its result. Files
// that change in the granted folder while the tests run fail the run, even when the tests passed.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_commands/confined_git.hpp"
#include "nomvel/app/work_commands/python_selection.hpp"
#include "nomvel/app/work_commands/runner_failure.hpp"
#include "nomvel/app/work_commands/work_copy.hpp"
#include "nomvel/app/work_files/grants.hpp"

namespace nomvel::app::work_commands {

inline constexpr std::size_t kPythonFileBytesMax = 1'048'576;
inline constexpr std::size_t kPythonTotalBytesMax = 33'554'432;
inline constexpr std::string_view kWorkCopyPythonFolder = "tool/python";
inline constexpr std::string_view kWorkCopyPythonName = "python3";
// The interpreter the machine has; its standard library is found beside the name the link leads to.
inline constexpr std::string_view kSystemPythonProgram = "/usr/bin/python3";
// This system's request names it; the bootstrap leaves the confinement to the runner for it as for "windows".
inline constexpr std::string_view kPythonRequestPlatform = "linux";
inline constexpr std::string_view kPythonTestsStepDetail =
    "python_tests (selected stdlib unittest in a read-only copy)";
inline constexpr std::string_view kPythonNoSummaryText = "Python did not produce a completed unittest summary";
// What the bootstrap writes and exits with when it could not confine itself, and when it found no test.
inline constexpr std::string_view kPythonNotConfinedText = "The Python test runtime could not be confined";
inline constexpr int kPythonNotConfinedExit = 125;
inline constexpr int kPythonNoTestsExit = 2;

// The fixed script the interpreter runs before any file of the copy is imported.
std::string_view python_bootstrap();

struct PythonInterpreter {
  std::string program;              // copied into the copy's tool folder
  std::vector<std::string> stdlib;  // the standard-library folder, then its compiled modules' folder
};
// The interpreter at /usr/bin/python3 with its standard library, when both are there.
std::optional<PythonInterpreter> find_system_python();

struct PythonRunContext {
  const work_files::WorkFolderGrants& grants;
  RunDeadlineClock& clock;  // its stop flag is the run's
  // None: the system's interpreter.
  std::optional<PythonInterpreter> interpreter;
  ConfinedRunSeams seams = {};
  WorkCopyPlace place = {};
};

// The one JSON object the bootstrap reads: "platform", "root", "home", "temporary", "stdlib" and "modules";
// `CopyUnsafe` when a folder's name is no UTF-8 text.
std::expected<std::string, RunnerFailure> python_request_text(const ProtectedWorkCopy& copy,
                                                              std::span<const std::string> stdlib,
                                                              std::span<const std::string> modules);

// `folder` is a granted folder by its canonical spelling.
asio::awaitable<CommandResult> run_python_tests(std::string folder, PythonTestSelection selection,
                                                PythonRunContext context);

struct PythonTestsText {
  std::string summary_line;  // what the tool's step is finished with
  std::string text;
  bool is_error = true;
};
PythonTestsText python_tests_result_text(const CommandOutcome& outcome, std::size_t module_count);

}  // namespace nomvel::app::work_commands
