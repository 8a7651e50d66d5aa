// What the program leaves on the desktop: its registration as a browser (a real desktop entry and a real xdg-mime on
// a private home), its diagnostic log files with their bound and their lock, and the crash note a fatal signal
// writes. Everything that redirects standard error or dies runs in a child process of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/browser_registration.hpp"
#include "nomvel/desktop/diagnostic_log.hpp"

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

// ---- The diagnostic log ------------------------------------------------------------------------------------------

TEST_F(Folder, TheLogCarriesStandardErrorIntoBoundedFilesAndStillShowsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = root.string();
  const std::string echo = (root / "echo.txt").string();
  EXPECT_EXIT(
      {
        const int shown = ::open(echo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(shown, STDERR_FILENO);
        const auto opened = open_diagnostic_log(folder, DiagnosticLogLimits{64, 16});
        if (!opened || *opened != DiagnosticLogOpening::Opened) std::_Exit(2);
        if (open_diagnostic_log(folder) != DiagnosticLogOpening::AlreadyOpen) std::_Exit(3);
        if (diagnostic_log_folder() != folder) std::_Exit(4);
        for (int i = 1; i <= 10; ++i) base::write_log_line("test: " + std::to_string(i));
        // A line longer than the bound goes as several; an unfinished last line is still written.
        (void)::write(STDERR_FILENO, "test: 0123456789abcdefXYZ", 25);
        if (!drain_diagnostic_log(std::chrono::steady_clock::now() + std::chrono::seconds(10))) std::_Exit(5);
        if (!drain_diagnostic_log(std::chrono::steady_clock::now())) std::_Exit(6);
        // Drained, the folder's log is free for the next process (a relaunched instance) while this one lives on.
        const int next = ::open((folder + "/" + std::string(kDiagnosticLogLockFile)).c_str(), O_RDWR | O_CLOEXEC);
        if (next < 0 || ::flock(next, LOCK_EX | LOCK_NB) != 0) std::_Exit(7);
        // Detached: standard error leads where it led before.
        (void)::write(STDERR_FILENO, "after\n", 6);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string current = read_text(root / kDiagnosticLogFile);
  const std::string previous = read_text(root / kPreviousDiagnosticLogFile);
  std::string expected;
  for (int i = 1; i <= 10; ++i) expected += "test: " + std::to_string(i) + "\n";
  const std::string long_line = "test: 0123456789abcdefXYZ";
  expected += long_line.substr(0, 16) + "\n" + long_line.substr(16) + "\n";
  // Rotation keeps the newest lines: what is left of the older file and the current one end the whole text.
  EXPECT_TRUE(expected.ends_with(previous + current)) << previous << "|" << current;
  EXPECT_FALSE(previous.empty());
  EXPECT_LE(previous.size(), 64u);
  EXPECT_LE(current.size(), 64u);
  EXPECT_TRUE(current.ends_with("XYZ\n")) << current;
  EXPECT_EQ(read_text(root / "echo.txt"), "test: 1\ntest: 2\ntest: 3\ntest: 4\ntest: 5\ntest: 6\ntest: 7\ntest: 8\n"
                                          "test: 9\ntest: 10\ntest: 0123456789abcdefXYZafter\n");
  EXPECT_TRUE(fs::exists(root / kDiagnosticLogLockFile));
}

TEST_F(Folder, AFolderWhoseLogAnotherProcessHoldsIsLeftAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Held by this process; the child running the case again is the other process.
  const std::string lock_path = (root / kDiagnosticLogLockFile).string();
  const int held = owner ? ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
  if (owner) {
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  }
  const std::string folder = root.string();
  EXPECT_EXIT(
      {
        const auto opened = open_diagnostic_log(folder);
        if (!opened || *opened != DiagnosticLogOpening::InUse) std::_Exit(2);
        // The folder is still the one the dialogs point to.
        if (diagnostic_log_folder() != folder) std::_Exit(3);
        base::write_log_line("test: still on standard error");
        std::_Exit(drain_diagnostic_log(std::chrono::steady_clock::now()) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "test: still on standard error");
  if (held >= 0) ::close(held);
  EXPECT_FALSE(fs::exists(root / kDiagnosticLogFile));
}

// ---- The crash hook ------------------------------------------------------------------------------------------------

TEST_F(Folder, AFatalSignalLeavesLastCrashTxtAndStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct CrashCase {
    int signal;
    const char* name;
  };
  static constexpr CrashCase kCrashes[] = {{SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}};
  for (const auto& c : kCrashes) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root / c.name;
    fs::create_directories(folder);
    const std::string path = folder.string();
    EXPECT_EXIT(
        {
          if (!install_crash_hook(path)) std::_Exit(2);
          // Only the first installation counts.
          if (!install_crash_hook("/nonexistent")) std::_Exit(3);
          if (c.signal == SIGABRT) std::abort();
          (void)std::raise(c.signal);
          std::_Exit(4);
        },
        ::testing::KilledBySignal(c.signal), "crash: a fatal signal ended the process; see last-crash.txt");
    const std::string note = read_text(folder / kLastCrashFile);
    EXPECT_TRUE(note.starts_with("Nomvel ended with a fatal signal\nsignal=" + std::to_string(c.signal) +
                                 "\nsignal_name=" + c.name + "\npid="))
        << note;
    EXPECT_NE(note.find("\nuptime_ms="), std::string::npos);
    EXPECT_NE(note.find("\nunix_ms="), std::string::npos);
    // The stack names at least the handler's own frame.
    const auto stack = note.find("\nstack:\n");
    ASSERT_NE(stack, std::string::npos);
    EXPECT_GT(note.size(), stack + 8);
  }
}

}  // namespace native_integration_test
}  // namespace nomvel::desktop
