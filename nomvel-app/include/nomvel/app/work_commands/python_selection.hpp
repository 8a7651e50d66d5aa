#pragma once
// The check of a `python_tests` selection before anything is copied: which unittest modules the named test files
// are and which relative paths would be copied. Nothing is read from the folder; every refusal is one kind, since
// the model is told only that the selection cannot be copied safely.

#include <cstddef>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_commands/runner_failure.hpp"

namespace nomvel::app::work_commands {

inline constexpr std::size_t kPythonTestsMax = 64;
inline constexpr std::size_t kPythonSelectedPathsMax = 2'000;
inline constexpr std::size_t kPythonPathBytes = 1'024;
inline constexpr std::size_t kPythonPathComponents = 32;

struct PythonTestSelection {
  std::vector<std::string> modules;  // in the order the tests were named
  std::set<std::string> paths;       // tests and supporting files, each once
  friend bool operator==(const PythonTestSelection&, const PythonTestSelection&) = default;
};

// The path as given when it is 1 to 1,024 bytes of "/"-separated ordinary names (no backslash, root, ".", ".."),
// at most 32 of them and none protected; otherwise `CopyUnsafe`.
std::expected<std::string, RunnerFailure> check_python_test_path(std::string_view path);

// 1 to 64 test modules, at most 2,000 paths in all, every test a ".py" file whose stem is dotted identifiers and no
// two tests the same module; otherwise `CopyUnsafe`.
std::expected<PythonTestSelection, RunnerFailure> select_python_tests(std::span<const std::string> tests,
                                                                      std::span<const std::string> files);

}  // namespace nomvel::app::work_commands
