// What the program leaves on the desktop: its registration as a browser (a real desktop entry and a real xdg-mime on
// a private home), its diagnostic log files with their bound and their lock, and the crash note a fatal signal
// writes. Everything that redirects standard error or dies runs in a child process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "nomvel/core/name_filter.hpp"
#include "nomvel/desktop/browser_registration.hpp"

namespace nomvel::desktop {
namespace native_integration_test {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of the case's own. The death tests' children run the case again from its start: they find the parent's
// folder through the environment rather than making one of their own.
constexpr const char* kFolderVariable = "NOMVEL_NATIVE_TEST_FOLDER";

struct Folder : ::testing::Test {
  fs::path root;
  bool owner = false;
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (const char* inherited = std::getenv(kFolderVariable); inherited != nullptr &&
                                                               fs::path(inherited).filename() == name) {
      root = fs::path(inherited);
      return;
    }
    root = fs::temp_directory_path() / ("nomvel-native-" + std::to_string(::getpid())) / name;
    fs::remove_all(root);
    fs::create_directories(root);
    ::setenv(kFolderVariable, root.c_str(), 1);
    owner = true;
  }
  void TearDown() override {
    if (!owner) return;
    ::unsetenv(kFolderVariable);
    fs::remove_all(root.parent_path());
  }
};

// ---- Browser registration ------------------------------------------------------------------------------------------

TEST(BrowserRegistration, TheNameFilterKeepsEveryCharacterButBackslashesAndControls) {
  struct Row {
    std::string_view input;
    std::string_view kept;
  };
  const Row rows[] = {
      {"No\\m\tv\xC2\x85"
       "el",
       "Nomvel"},
      {"N\xC3\xB6mv\xE2\x82\xAC"
       "l",
       "N\xC3\xB6mv\xE2\x82\xAC"
       "l"},
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"a\x7F"
       "b\xC2\x9F"
       "c\x1F"
       "d",
       "abcd"},
      {std::string_view("a\0b", 3), "ab"},
      {"a\xFF"
       "b",
       "ab"},
  };
  for (const Row& row : rows) {
    std::string out = "kept:";
    nomvel::core::strip_backslash_and_controls(out, row.input);
    EXPECT_EQ(out, "kept:" + std::string(row.kept)) << row.input;
  }
}

TEST(BrowserRegistration, NamesAndEntries) {
  struct NameCase {
    std::string product;
    std::string prefix;  // the name, or the part before the hash
    bool hashed;
  };
  const NameCase names[] = {
      {"Nomvel", "Nomvel", false},
      {std::string(32, 'a'), std::string(32, 'a'), false},
      {std::string(33, 'a'), std::string(16, 'a'), true},
      {"Nomvel Beta", "NomvelBeta", true},
      {"N\xc3\xb6mvel", "Nmvel", true},
      {"", "Nomvel", true},
      {"--", "Nomvel", true},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.product);
    const std::string name = browser_registration_name(c.product);
    if (!c.hashed) {
      EXPECT_EQ(name, c.prefix);
      continue;
    }
    ASSERT_EQ(name.size(), c.prefix.size() + 17);
    EXPECT_TRUE(name.starts_with(c.prefix + "-")) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", c.prefix.size() + 1), std::string::npos) << name;
  }
  // A backslash and control characters never reach the name: what is left of them registers as written.
  EXPECT_EQ(browser_registration_name("Nom\\vel\t\xC2\x85"), "Nomvel");
  // Two names that keep the same letters still register apart.
  EXPECT_NE(browser_registration_name("Nomvel Beta"), browser_registration_name("Nomvel-Beta"));

  const auto entry = browser_desktop_entry("Nomvel", "/opt/my \"app\"/$HOME/50%/no\\mvel");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=\"/opt/my \\\\\"app\\\\\"/\\\\$HOME/50%%/no\\\\\\\\mvel\" %U\n"), std::string::npos)
      << *entry;
  EXPECT_TRUE(entry->starts_with("[Desktop Entry]\nType=Application\n")) << *entry;
  EXPECT_NE(entry->find("\nName=Nomvel\n"), std::string::npos);
  EXPECT_NE(entry->find("\nCategories=Network;WebBrowser;\n"), std::string::npos);
  EXPECT_NE(entry->find("\nComment=" + std::string(kBrowserDescription) + "\n"), std::string::npos);
  EXPECT_NE(entry->find("\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n"), std::string::npos);
  EXPECT_FALSE(browser_desktop_entry("Nomvel", "relative/nomvel"));
  EXPECT_FALSE(browser_desktop_entry("Nomvel", "/opt/no\nmvel"));
}

TEST_F(Folder, RegistrationWritesTheEntryAndMakesItTheDefaultBrowser) {
  if (std::system("command -v xdg-mime >/dev/null 2>&1") != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "xdg-mime is not installed";
    GTEST_SKIP() << "no xdg-mime";
  }
  const fs::path home = root / "home";
  fs::create_directories(home / "config");
  BrowserRegistration registration;
  registration.data_home = (home / "data").string();
  registration.program = "/usr/lib/nomvel/nomvel";
  registration.environment = std::vector<std::string>{
      "HOME=" + home.string(), "XDG_DATA_HOME=" + registration.data_home,
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "PATH=" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin")};

  const auto registered = register_as_browser("Nomvel", registration);
  ASSERT_TRUE(registered) << registered.error();
  const fs::path entry = home / "data" / "applications" / "Nomvel.desktop";
  EXPECT_EQ(read_text(entry), *browser_desktop_entry("Nomvel", registration.program));
  EXPECT_EQ(fs::status(home / "data" / "applications").permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string defaults = read_text(home / "config" / "mimeapps.list");
  for (const auto type : kBrowserMimeTypes) {
    EXPECT_NE(defaults.find(std::string(type) + "=Nomvel.desktop"), std::string::npos) << defaults;
  }
  // A second registration replaces the entry whole; nothing is left beside it but the desktop's database, which
  // names the entry for the web schemes.
  ASSERT_TRUE(register_as_browser("Nomvel", registration));
  const bool database = std::system("command -v update-desktop-database >/dev/null 2>&1") == 0;
  if (!database && std::getenv("CI") != nullptr) ADD_FAILURE() << "update-desktop-database is not installed";
  std::set<std::string> names;
  for (const auto& file : fs::directory_iterator(home / "data" / "applications")) {
    names.insert(file.path().filename().string());
  }
  std::set<std::string> expected{"Nomvel.desktop"};
  if (database) expected.insert("mimeinfo.cache");
  EXPECT_EQ(names, expected);
  if (database) {
    const std::string cache = read_text(home / "data" / "applications" / "mimeinfo.cache");
    EXPECT_NE(cache.find("\nx-scheme-handler/https=Nomvel.desktop;\n"), std::string::npos) << cache;
  }

  // Without a known data folder, or with a program an entry cannot start, nothing is written.
  registration.data_home = "relative";
  EXPECT_FALSE(register_as_browser("Nomvel", registration));
  registration.data_home = (root / "other").string();
  registration.program = "nomvel";
  const auto refused = register_as_browser("Nomvel", registration);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the program's path cannot start from a desktop entry")) << refused.error();
  EXPECT_FALSE(fs::exists(root / "other"));
}

}  // namespace native_integration_test
}  // namespace nomvel::desktop
