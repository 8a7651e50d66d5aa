#include "nomvel/app/work_commands/powershell.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_commands {
namespace {

constexpr std::array<std::string_view, 4> kPowerShellForcedNames = {"NO_COLOR", "CI", "GIT_TERMINAL_PROMPT",
                                                                    "GIT_PAGER"};

bool powershell_is_separator(char c) { return c == '/' || c == '\\'; }

// The folder holding the given one; none for a root ("C:\", "/") or a bare name.
std::optional<std::string> powershell_parent_folder(std::string_view folder) {
  while (folder.size() > 1 && powershell_is_separator(folder.back())) folder.remove_suffix(1);
  const auto last = folder.find_last_of("/\\");
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view parent = folder.substr(0, last);
  const bool drive = parent.size() == 2 && parent[1] == ':';
  if (parent.empty() || drive) {
    if (last + 1 >= folder.size()) return std::nullopt;  // the folder is itself the root
    parent = folder.substr(0, last + 1);
  }
  return std::string(parent);
}

std::string powershell_utf16le(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  const auto put = [&](char16_t unit) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t before = pos;
    const std::optional<char32_t> c = core::utf8::next(text, pos);
    if (!c) {
      pos = before + 1;
      put(0xFFFD);
    } else if (*c >= 0x10000) {
      const char32_t v = *c - 0x10000;
      put(static_cast<char16_t>(0xD800 + (v >> 10)));
      put(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put(static_cast<char16_t>(*c));
    }
  }
  return bytes;
}

}  // namespace

std::string encode_powershell_script(std::string_view command) {
  std::string script;
  script.reserve(kPowerShellScriptPrefix.size() + command.size() + kPowerShellScriptSuffix.size() + 2);
  script.append(kPowerShellScriptPrefix).append("\n").append(command).append("\n").append(kPowerShellScriptSuffix);
  const std::string bytes = powershell_utf16le(script);
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(std::max(written, 0)));
  return encoded;
}

std::vector<std::pair<std::string, std::string>> powershell_environment(std::string_view system_folder) {
  std::vector<std::pair<std::string, std::string>> environment;
  environment.emplace_back("LANG", "C.UTF-8");
  environment.emplace_back("PATH", std::string(system_folder));
  if (auto parent = powershell_parent_folder(system_folder)) environment.emplace_back("SystemRoot", std::move(*parent));
  std::erase_if(environment, [](const auto& pair) {
    return std::ranges::any_of(kPowerShellForcedNames,
                               [&](std::string_view name) { return core::utf8::ascii_iequals(pair.first, name); });
  });
  environment.emplace_back("NO_COLOR", "1");
  environment.emplace_back("CI", "1");
  environment.emplace_back("GIT_TERMINAL_PROMPT", "0");
  environment.emplace_back("GIT_PAGER", "cat");
  return environment;
}

PowerShellCommandLine powershell_command_line(std::string_view system_folder, std::string_view command) {
  std::string program(system_folder);
  if (program.empty() || !powershell_is_separator(program.back())) program.push_back('/');
  program.append(kPowerShellProgramPath);
  return {std::move(program),
          {"-NoLogo", "-NoProfile", "-NonInteractive", "-InputFormat", "Text", "-OutputFormat", "Text",
           "-EncodedCommand", encode_powershell_script(command)},
          powershell_environment(system_folder)};
}

std::optional<std::string> command_system_folder() { return std::nullopt; }

std::expected<SpawnedCommand, std::string_view> build_powershell_command(std::string_view working_folder,
                                                                        std::string_view command,
                                                                        std::optional<std::string> system_folder,
                                                                        CommandJobRegistry& registry) {
  if (!system_folder || system_folder->empty() || utf16_units(*system_folder) >= kSystemFolderUnits) {
    return std::unexpected(kCommandShellUnavailableText);
  }
  PowerShellCommandLine line = powershell_command_line(*system_folder, command);
  SpawnRequest request{std::string(working_folder), std::move(line.program), std::move(line.arguments),
                       std::move(line.environment), std::nullopt};
  return spawn_confined_process(request, registry);
}

}  // namespace nomvel::app::work_commands
