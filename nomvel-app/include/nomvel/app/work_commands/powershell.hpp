#pragma once
// How a command line Work runs reaches its shell: the shell of the system folder, a fixed script around the command
// that stops at the first error, writes UTF-8 and passes the command's exit code on, handed over encoded so that no
// character of the command is ever quoted, with a small fixed environment and nothing inherited.
//
// The command line is built as text by a pure function; starting it needs the system folder, which this system does
// not have, so `build_powershell_command` answers the unavailable text here.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_commands/confined_process.hpp"

namespace nomvel::app::work_commands {

inline constexpr std::string_view kCommandShellUnavailableText = "The command shell is unavailable";
inline constexpr std::string_view kPowerShellProgramPath = "WindowsPowerShell/v1.0/powershell.exe";
inline constexpr std::string_view kPowerShellScriptPrefix =
    "$ErrorActionPreference='Stop'; [Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
    "$OutputEncoding=[Console]::OutputEncoding; & {";
inline constexpr std::string_view kPowerShellScriptSuffix = "}; if ($null -ne $LASTEXITCODE) { exit $LASTEXITCODE }";
// The system folder query's buffer, in UTF-16 units; an answer that fills it is no answer.
inline constexpr std::size_t kSystemFolderUnits = 32'768;

struct PowerShellCommandLine {
  std::string program;
  std::vector<std::string> arguments;  // the nine, the encoded script last
  std::vector<std::pair<std::string, std::string>> environment;
};

// The script, UTF-16LE, then standard Base64 with padding. Invalid UTF-8 in the command is encoded as U+FFFD.
std::string encode_powershell_script(std::string_view command);

// "LANG", "PATH", "SystemRoot" (left out when the system folder has no parent) and the four forced variables, after
// any earlier pair of those four names (ASCII case ignored) is dropped.
std::vector<std::pair<std::string, std::string>> powershell_environment(std::string_view system_folder);

PowerShellCommandLine powershell_command_line(std::string_view system_folder, std::string_view command);

// The system folder as the platform reports it; none on this system.
std::optional<std::string> command_system_folder();

// Unconfined: a job of its own, no container. Any refusal of the spawn is passed on unchanged.
std::expected<SpawnedCommand, std::string_view> build_powershell_command(
    std::string_view working_folder, std::string_view command,
    std::optional<std::string> system_folder = command_system_folder(),
    CommandJobRegistry& registry = command_job_registry());

}  // namespace nomvel::app::work_commands
