// The About record's JSON and the naming of the system release from its version values.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "nomvel/desktop/about.hpp"

namespace about_test {

using namespace nomvel::desktop::about;

// The name turns on one comparison: a build that reads as a number of at least 22000 is Windows
// 11, and everything else is Windows 10. A leading plus is accepted, but a minus, a space or a
// trailing letter makes it no number. 4294967295 is the last value that fits in 32 bits, so one
// more falls back to 10.
TEST(WindowsVersion, TheReleaseIsNamedFromTheValuesReadAndShowsThemAsRead) {
  struct Case {
    std::optional<std::string> build;
    std::optional<std::string> display;
    std::string expected;
  };
  const Case cases[] = {
      {"22000", "21H2", "Windows 11 21H2 (build 22000)"},
      {"21999", "21H2", "Windows 10 21H2 (build 21999)"},
      {"+22000", "21H2", "Windows 11 21H2 (build +22000)"},
      {"+21999", std::nullopt, "Windows 10 (build +21999)"},
      {"26100", std::nullopt, "Windows 11 (build 26100)"},
      {"4294967295", std::nullopt, "Windows 11 (build 4294967295)"},
      {"4294967296", std::nullopt, "Windows 10 (build 4294967296)"},
      {"9999999999", "24H2", "Windows 10 24H2 (build 9999999999)"},
      {"-22000", std::nullopt, "Windows 10 (build -22000)"},
      {"+", std::nullopt, "Windows 10 (build +)"},
      {"-", std::nullopt, "Windows 10 (build -)"},
      {"", std::nullopt, "Windows 10 (build )"},
      {"22000a", std::nullopt, "Windows 10 (build 22000a)"},
      {" 22000", std::nullopt, "Windows 10 (build  22000)"},
      {std::nullopt, "23H2", "Windows 10"},
      {std::nullopt, std::nullopt, "Windows 10"},
  };
  for (const auto& c : cases) {
    const VersionValueReader reader = [&](std::string_view, std::string_view value) {
      // Any other value name reads as missing, so a misspelled request would lose its part of the
      // expected text.
      return value == "CurrentBuildNumber" ? c.build : value == "DisplayVersion" ? c.display : std::nullopt;
    };
    EXPECT_EQ(read_windows_version(reader), c.expected) << c.build.value_or("(none)");
  }
}

TEST(WindowsVersion, TheReaderIsAskedForBothValuesOfTheVersionKeyAndATooLongValueCountsAsMissing) {
  std::map<std::string, std::string, std::less<>> values{{"CurrentBuildNumber", "22631"}, {"DisplayVersion", "23H2"}};
  std::vector<std::string> keys;
  const VersionValueReader reader = [&](std::string_view key, std::string_view value) -> std::optional<std::string> {
    keys.emplace_back(key);
    const auto found = values.find(value);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
  EXPECT_EQ(read_windows_version(reader), "Windows 11 23H2 (build 22631)");
  // Two entries, one for each value read. This must be checked before the reads below, which
  // append to the same list.
  EXPECT_EQ(keys, (std::vector<std::string>(2, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")));

  // The limit is exclusive: a text of kRegistryStringBytes characters is dropped, and one
  // character less is shown whole.
  values["DisplayVersion"] = std::string(kRegistryStringBytes, 'x');
  EXPECT_EQ(read_windows_version(reader), "Windows 11 (build 22631)");
  values["DisplayVersion"] = std::string(kRegistryStringBytes - 1, 'x');
  EXPECT_EQ(read_windows_version(reader), "Windows 11 " + values["DisplayVersion"] + " (build 22631)");
  // The display version is still in the map, but without a build it is not shown.
  values.erase("CurrentBuildNumber");
  EXPECT_EQ(read_windows_version(reader), "Windows 10");
  // An empty reader counts as one that finds nothing.
  EXPECT_EQ(read_windows_version(VersionValueReader{}), "Windows 10");
}

// PRETTY_NAME comes first, then NAME, then plain "Linux". Keys must match whole, so
// PRETTY_NAME_EXTRA is passed over, and an empty kernel leaves out its parentheses.
TEST(LinuxRelease, TheReleaseIsItsPrettyNameAndTheKernel) {
  struct Case {
    std::string os_release;
    std::string kernel;
    std::string expected;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "6.1.0-18-amd64",
       "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)"},
      {"NAME='Arch Linux'\n", "6.9.1", "Arch Linux (kernel 6.9.1)"},
      {"PRETTY_NAME=\"A \\\"quoted\\\" name\"\n", "", "A \"quoted\" name"},
      {"PRETTY_NAME_EXTRA=x\nNAME=plain\n", "5.10", "plain (kernel 5.10)"},
      {"", "6.1", "Linux (kernel 6.1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_linux_release(c.os_release, c.kernel), c.expected) << c.os_release;
  // The real text depends on the machine, so only its presence is checked.
  EXPECT_FALSE(read_system_version().empty());
}

TEST(AboutInfo, ItsJsonHasTheThreeKeysInOrder) {
  std::string out;
  write_about_info(AboutInfo{"0.1.0", "Windows 11 (build 22000)", std::string(kArchitecture)}, out);
  EXPECT_EQ(out, R"j({"version":"0.1.0","os":"Windows 11 (build 22000)","arch":"x64"})j");
}

}  // namespace about_test
