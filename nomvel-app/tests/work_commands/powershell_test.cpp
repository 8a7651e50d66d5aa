#include "nomvel/app/work_commands/powershell.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <utility>
#include <vector>

#include "nomvel/base/utf8.hpp"

namespace powershell_test {

using namespace nomvel::app::work_commands;
using Environment = std::vector<std::pair<std::string, std::string>>;

// The inverse of the encoding, written independently: Base64, then UTF-16LE back to UTF-8.
std::string decoded_script(const std::string& encoded) {
  std::string bytes(encoded.size(), '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                   reinterpret_cast<const unsigned char*>(encoded.data()),
                                   static_cast<int>(encoded.size()));
  EXPECT_GE(size, 0);
  std::size_t kept = static_cast<std::size_t>(size);
  for (std::size_t i = encoded.size(); i > 0 && encoded[i - 1] == '='; --i) --kept;  // padding decodes to zeros
  bytes.resize(kept);
  EXPECT_EQ(bytes.size() % 2, 0U);
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    nomvel::base::append_utf8(text, c);
  }
  return text;
}

TEST(PowerShellCommandLine, ProgramArgumentsAndTheScriptCarryTheCommandUnchanged) {
  const std::vector<std::string> commands = {
      "Get-ChildItem",
      R"(Write-Output "a \"quoted\" C:\path\ 'x'"; cargo test)",
      "first\r\nsecond\nthird",
      "caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x98\x80",  // two- to four-byte characters, one beyond the 16-bit range
      "",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const PowerShellCommandLine line = powershell_command_line("C:\\Windows\\System32", command);
    EXPECT_EQ(line.program, "C:\\Windows\\System32/WindowsPowerShell/v1.0/powershell.exe");
    ASSERT_EQ(line.arguments.size(), 9U);
    const std::vector<std::string> fixed(line.arguments.begin(), line.arguments.end() - 1);
    EXPECT_EQ(fixed, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-InputFormat", "Text",
                                               "-OutputFormat", "Text", "-EncodedCommand"}));
    const std::string& encoded = line.arguments.back();
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(decoded_script(encoded), std::string(kPowerShellScriptPrefix) + "\n" + command + "\n" +
                                           std::string(kPowerShellScriptSuffix));
  }
}

TEST(PowerShellCommandLine, TheEnvironmentIsSevenFixedVariablesOrSixWithoutAParent) {
  const struct {
    std::string system;
    Environment expected;
  } cases[] = {
      {"C:\\Windows\\System32",
       {{"LANG", "C.UTF-8"}, {"PATH", "C:\\Windows\\System32"}, {"SystemRoot", "C:\\Windows"}, {"NO_COLOR", "1"},
        {"CI", "1"}, {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_PAGER", "cat"}}},
      {"C:\\System32", {{"LANG", "C.UTF-8"}, {"PATH", "C:\\System32"}, {"SystemRoot", "C:\\"}, {"NO_COLOR", "1"},
                        {"CI", "1"}, {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_PAGER", "cat"}}},
      {"/sys/32/", {{"LANG", "C.UTF-8"}, {"PATH", "/sys/32/"}, {"SystemRoot", "/sys"}, {"NO_COLOR", "1"}, {"CI", "1"},
                    {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_PAGER", "cat"}}},
      {"C:\\", {{"LANG", "C.UTF-8"}, {"PATH", "C:\\"}, {"NO_COLOR", "1"}, {"CI", "1"}, {"GIT_TERMINAL_PROMPT", "0"},
                {"GIT_PAGER", "cat"}}},
      {"System32", {{"LANG", "C.UTF-8"}, {"PATH", "System32"}, {"NO_COLOR", "1"}, {"CI", "1"},
                    {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_PAGER", "cat"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    EXPECT_EQ(powershell_environment(c.system), c.expected);
    EXPECT_EQ(powershell_command_line(c.system, "x").environment, c.expected);
  }
}

TEST(PowerShellCommand, WithoutASystemFolderTheShellIsUnavailableAndNothingStarts) {
  CommandJobRegistry registry;
  for (const std::optional<std::string>& system :
       {command_system_folder(), std::optional<std::string>(""),
        std::optional<std::string>(std::string(kSystemFolderUnits, 'a'))}) {
    auto started = build_powershell_command("/tmp", "Get-ChildItem", system, registry);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), kCommandShellUnavailableText);
  }
  EXPECT_EQ(registry.live_jobs(), 0U);
}

}  // namespace powershell_test
