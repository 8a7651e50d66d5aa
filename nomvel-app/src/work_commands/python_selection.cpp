#include "nomvel/app/work_commands/python_selection.hpp"

#include <algorithm>

#include "nomvel/app/work_files/grants.hpp"

namespace nomvel::app::work_commands {
namespace {

bool python_selection_is_identifier(std::string_view name) {
  const auto letter = [](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || !letter(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::expected<std::string, RunnerFailure> python_selection_module(std::string_view path) {
  constexpr std::string_view kSuffix = ".py";
  constexpr std::string_view kPackageInit = "/__init__.py";
  if (path.size() < 3 || !path.ends_with(kSuffix)) return std::unexpected(RunnerFailure::CopyUnsafe);
  const std::string_view stem = path.substr(0, path.size() - kSuffix.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = stem.find('/', start);
    const std::string_view part = stem.substr(start, slash == std::string_view::npos ? stem.npos : slash - start);
    if (!python_selection_is_identifier(part)) return std::unexpected(RunnerFailure::CopyUnsafe);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A package's init file names the package; a top-level one keeps its own name.
  std::string module(path.size() > kPackageInit.size() && path.ends_with(kPackageInit)
                         ? path.substr(0, path.size() - kPackageInit.size())
                         : stem);
  std::replace(module.begin(), module.end(), '/', '.');
  return module;
}

}  // namespace

std::expected<std::string, RunnerFailure> check_python_test_path(std::string_view path) {
  const auto unsafe = std::unexpected(RunnerFailure::CopyUnsafe);
  if (path.empty() || path.size() > kPythonPathBytes) return unsafe;
  if (path.find('\\') != std::string_view::npos || path.front() == '/') return unsafe;
  if (path.find('\0') != std::string_view::npos) return unsafe;
  if (work_files::path_has_protected_component(path)) return unsafe;
  std::size_t components = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, slash - start);
    // An empty name is a doubled or trailing "/", which no ordinary relative path holds.
    if (name.empty() || name == "." || name == "..") return unsafe;
    if (++components > kPythonPathComponents) return unsafe;
    start = slash + 1;
  }
  return std::string(path);
}

std::expected<PythonTestSelection, RunnerFailure> select_python_tests(std::span<const std::string> tests,
                                                                      std::span<const std::string> files) {
  const auto unsafe = std::unexpected(RunnerFailure::CopyUnsafe);
  if (tests.empty() || tests.size() > kPythonTestsMax || tests.size() + files.size() > kPythonSelectedPathsMax) {
    return unsafe;
  }
  PythonTestSelection selection;
  for (const std::string& test : tests) {
    auto path = check_python_test_path(test);
    if (!path) return std::unexpected(path.error());
    auto module = python_selection_module(*path);
    if (!module) return std::unexpected(module.error());
    if (std::find(selection.modules.begin(), selection.modules.end(), *module) != selection.modules.end()) {
      return unsafe;
    }
    selection.modules.push_back(std::move(*module));
    selection.paths.insert(std::move(*path));
  }
  for (const std::string& file : files) {
    auto path = check_python_test_path(file);
    if (!path) return std::unexpected(path.error());
    selection.paths.insert(std::move(*path));
  }
  return selection;
}

}  // namespace nomvel::app::work_commands
