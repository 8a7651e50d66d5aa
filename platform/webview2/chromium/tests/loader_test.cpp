#include "nomvel/platform/webview2/chromium/loader.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "nomvel/platform/poll_loop.hpp"
#include "nomvel_test_paths.hpp"

namespace loader_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
namespace fs = std::filesystem;

struct Created {
  std::optional<Hr> hr;
  std::shared_ptr<Environment> environment;
};

// The loader over the tests' stand-in browser (a real process speaking the pipe).
struct Loaders : ::testing::Test {
  std::unique_ptr<PollLoop> loop = std::move(*PollLoop::create());
  std::unique_ptr<Loader> loader = chromium::make_loader(*loop, chromium::LoaderOptions{NOMVEL_FAKE_BROWSER});
  fs::path root = fs::temp_directory_path() / ("nomvel-loader-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    fs::create_directories(root);
    ::setenv("NOMVEL_FAKE_BROWSER_MODE", "normal", 1);
  }
  void TearDown() override {
    loader.reset();
    fs::remove_all(root);
    fs::remove_all(root.string() + "-x.browser-home");
  }
  Created create(const std::string& folder, EnvironmentOptions options = {}) {
    Created created;
    const Hr call = loader->CreateCoreWebView2EnvironmentWithOptions(
        "", folder, std::move(options), [&](Hr hr, std::shared_ptr<Environment> environment) {
          created.hr = hr;
          created.environment = std::move(environment);
        });
    EXPECT_EQ(call, S_OK);
    EXPECT_FALSE(created.hr);  // answered on the loop, never inside the call
    EXPECT_TRUE(loop->run_until([&] { return created.hr.has_value(); }, loop->clock().now() + 20s));
    return created;
  }
  static std::int32_t browser_pid(Environment& environment) {
    auto infos = (*environment.as_Environment8())->GetProcessInfos();
    return infos && !infos->empty() ? infos->front().process_id : 0;
  }
};

TEST_F(Loaders, OneFolderIsOneBrowserWhateverItsName) {
  const fs::path folder = root / "profile";
  const auto first = create(folder.string());
  ASSERT_EQ(*first.hr, S_OK);
  fs::create_directory_symlink(folder, root / "link");
  const auto slashed = create(folder.string() + "/");
  const auto linked = create((root / "link").string());
  ASSERT_EQ(*slashed.hr, S_OK);
  ASSERT_EQ(*linked.hr, S_OK);
  EXPECT_EQ(first.environment, slashed.environment);
  EXPECT_EQ(first.environment, linked.environment);
  EXPECT_GT(browser_pid(*first.environment), 0);
  EXPECT_EQ(*(*first.environment->as_Environment7())->get_UserDataFolder(), fs::canonical(folder).string());
  EXPECT_EQ(*first.environment->get_BrowserVersionString(), "156.0.8078.149");

  // Other options for the same folder: WebView2's answer.
  const auto other = create(folder.string(), EnvironmentOptions{"--autoplay-policy=no-user-gesture-required", "", "", false, false});
  EXPECT_EQ(*other.hr, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_FALSE(other.environment);
  // Another folder is another browser.
  const auto second = create((root / "other").string());
  ASSERT_EQ(*second.hr, S_OK);
  EXPECT_NE(browser_pid(*second.environment), browser_pid(*first.environment));
}

TEST_F(Loaders, TheBrowsersEndIsReportedWithItsKindAndProcess) {
  const auto created = create((root / "profile").string());
  ASSERT_EQ(*created.hr, S_OK);
  const auto pid = browser_pid(*created.environment);
  std::optional<BrowserProcessExitKind> kind;
  std::uint32_t exited_pid = 0;
  auto* environment5 = *created.environment->as_Environment5();
  ASSERT_TRUE(environment5->add_BrowserProcessExited([&](Environment&, BrowserProcessExitedEventArgs& args) {
    kind = *args.get_BrowserProcessExitKind();
    exited_pid = *args.get_BrowserProcessId();
    return S_OK;
  }));
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(loop->run_until([&] { return kind.has_value(); }, loop->clock().now() + 20s));
  EXPECT_EQ(*kind, BrowserProcessExitKind::FAILED);
  EXPECT_EQ(exited_pid, static_cast<std::uint32_t>(pid));
  // A creation after the end starts a new browser, though the killed one left its lock behind and its environment
  // is still held (whose job may keep the ended process unreaped until it goes).
  EXPECT_TRUE(fs::is_symlink(root / "profile" / "SingletonLock"));
  const auto again = create((root / "profile").string());
  ASSERT_EQ(*again.hr, S_OK);
  EXPECT_NE(browser_pid(*again.environment), pid);
}

TEST_F(Loaders, HeldFoldersAndOldBrowsersAreRefused) {
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  const fs::path held = root / "held";
  fs::create_directories(held);
  // A live process of this host holds the folder.
  fs::create_symlink(std::string(host) + "-" + std::to_string(::getpid()), held / "SingletonLock");
  EXPECT_EQ(*create(held.string()).hr, HRESULT_FROM_WIN32(chromium::kFolderInUseError));
  // A dead one's lock is cleared and the start goes on.
  fs::remove(held / "SingletonLock");
  fs::create_symlink(std::string(host) + "-999999999", held / "SingletonLock");
  EXPECT_EQ(*create(held.string()).hr, S_OK);

  ::setenv("NOMVEL_FAKE_BROWSER_MODE", "in_use", 1);
  EXPECT_EQ(*create((root / "in-use").string()).hr, HRESULT_FROM_WIN32(chromium::kFolderInUseError));
  ::setenv("NOMVEL_FAKE_BROWSER_MODE", "old", 1);
  EXPECT_EQ(*create((root / "old").string()).hr, HRESULT_FROM_WIN32(2));
}

std::size_t threads_of_this_process() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// A browser that has not answered yet holds its environment alive, with the connection's threads that post to the
// loop: the loader's end ends it, so that nothing of it outlives the loop the loader was made on.
TEST_F(Loaders, ALoaderThatGoesBeforeTheBrowserAnsweredEndsThatBrowserAndDropsTheCompletion) {
  ::setenv("NOMVEL_FAKE_BROWSER_MODE", "silent", 1);
  const std::size_t before = threads_of_this_process();
  std::optional<Hr> hr;
  ASSERT_EQ(loader->CreateCoreWebView2EnvironmentWithOptions("", (root / "silent").string(), {},
                                                             [&](Hr answered, std::shared_ptr<Environment>) {
                                                               hr = answered;
                                                             }),
            S_OK);
  loop->run_pending();
  ASSERT_FALSE(hr);
  ASSERT_GT(threads_of_this_process(), before);  // the connection's reader and writer, the process's reaper
  loader.reset();
  EXPECT_EQ(threads_of_this_process(), before);
  loop->run_pending();
  EXPECT_FALSE(hr);
}

TEST_F(Loaders, TheAvailableVersionIsWhatTheBinaryPrints) {
  EXPECT_EQ(loader->GetAvailableCoreWebView2BrowserVersionString("").value_or(""), "156.0.8078.149");
  auto missing = chromium::make_loader(*loop, chromium::LoaderOptions{"/nonexistent/chromium"});
  const auto version = missing->GetAvailableCoreWebView2BrowserVersionString("");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), HRESULT_FROM_WIN32(2));  // 0x80070002
  EXPECT_EQ(version.error().value, 0x80070002u);
}

// A package update renames a new program over the browser's: every environment of that program is told, once.
TEST(LoaderVersion, ReplacingTheBrowsersProgramRaisesNewBrowserVersionAvailable) {
  auto loop = std::move(*PollLoop::create());
  const fs::path root = fs::temp_directory_path() / ("nomvel-loader-version-" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  const fs::path program = root / "bin" / "chromium";
  fs::copy_file(NOMVEL_FAKE_BROWSER, program);
  ::setenv("NOMVEL_FAKE_BROWSER_MODE", "normal", 1);
  {
    auto loader = chromium::make_loader(*loop, chromium::LoaderOptions{program.string()});
    std::shared_ptr<Environment> environment;
    ASSERT_EQ(loader->CreateCoreWebView2EnvironmentWithOptions(
                  "", (root / "profile").string(), {},
                  [&](Hr hr, std::shared_ptr<Environment> created) {
                    EXPECT_EQ(hr, S_OK);
                    environment = std::move(created);
                  }),
              S_OK);
    ASSERT_TRUE(loop->run_until([&] { return environment != nullptr; }, loop->clock().now() + 20s));
    int notices = 0;
    ASSERT_TRUE(environment->add_NewBrowserVersionAvailable([&](Environment& sender, EmptyEventArgs&) {
      EXPECT_EQ(&sender, environment.get());
      ++notices;
      return S_OK;
    }));
    fs::copy_file(NOMVEL_FAKE_BROWSER, root / "bin" / "chromium.dpkg-new");
    fs::rename(root / "bin" / "chromium.dpkg-new", program);
    EXPECT_TRUE(loop->run_until([&] { return notices > 0; }, loop->clock().now() + 20s));
    EXPECT_EQ(notices, 1);
  }
  // The browser's private home lies beside its folder, inside the root.
  fs::remove_all(root);
}

// A stand-in program that prints a version and counts how often it was started, in a folder of its own with the
// folder where its answer is kept.
struct VersionedProgram {
  fs::path root = fs::temp_directory_path() / ("nomvel-loader-kept-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path program = root / "bin" / "chromium";
  fs::path records = root / "records";
  std::unique_ptr<PollLoop> loop = std::move(*PollLoop::create());

  VersionedProgram() {
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(records);
    fs::permissions(records, fs::perms::owner_all, fs::perm_options::replace);
    prints("156.0.8078.149");
  }
  ~VersionedProgram() { fs::remove_all(root); }
  // Rewrites the program to print another version.
  void prints(const std::string& version) {
    const fs::path staged = root / "bin" / "chromium.new";
    {
      std::ofstream script(staged);
      script << "#!/bin/sh\necho run >> \"$0.runs\"\necho \"Chromium " << version << " \"\n";
    }
    fs::permissions(staged, fs::perms::owner_all);
    fs::rename(staged, program);
  }
  std::size_t runs() const {
    std::ifstream counted(program.string() + ".runs");
    std::size_t lines = 0;
    for (std::string line; std::getline(counted, line);) ++lines;
    return lines;
  }
  // What a loader of a fresh start answers, with or without the record folder.
  std::string version(bool kept = true) {
    chromium::LoaderOptions options{program.string()};
    if (kept) options.version_record_folder = records.string();
    return chromium::make_loader(*loop, std::move(options))->GetAvailableCoreWebView2BrowserVersionString("").value_or("");
  }
  fs::path record() const {
    for (const auto& entry : fs::directory_iterator(records)) return entry.path();
    return {};
  }
};

// Asking the program for its version starts it: a later start of ours takes the kept answer while the program file
// stays the one that gave it, and asks again once the file is replaced. Without a record folder it asks each time.
TEST(LoaderVersion, TheProgramsVersionIsKeptUntilTheProgramFileIsReplaced) {
  VersionedProgram versioned;
  EXPECT_EQ(versioned.version(), "156.0.8078.149");
  EXPECT_EQ(versioned.version(), "156.0.8078.149");
  EXPECT_EQ(versioned.runs(), 1u);
  versioned.prints("157.0.4341.50");
  EXPECT_EQ(versioned.version(), "157.0.4341.50");
  EXPECT_EQ(versioned.version(), "157.0.4341.50");
  EXPECT_EQ(versioned.runs(), 2u);
  EXPECT_EQ(versioned.version(false), "157.0.4341.50");
  EXPECT_EQ(versioned.runs(), 3u);
}

// A kept answer is believed only from a regular file of this user's that no one else could have written and that
// names the program file as it is: otherwise the program is asked again, and its answer is kept anew.
TEST(LoaderVersion, AKeptAnswerThatCannotBeTrustedIsAskedAgain) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& record);
  };
  const Case cases[] = {
      {"writable by the group",
       [](const fs::path& record) { fs::permissions(record, fs::perms::group_write, fs::perm_options::add); }},
      {"names another program file",
       [](const fs::path& record) {
         std::string text;
         {
           std::ifstream in(record);
           text.assign(std::istreambuf_iterator<char>(in), {});
         }
         text.insert(text.find('\n') + 1, "9");
         std::ofstream(record, std::ios::trunc) << text;
       }},
      {"a link to a good record",
       [](const fs::path& record) {
         const fs::path elsewhere = record.parent_path().parent_path() / "elsewhere";
         fs::rename(record, elsewhere);
         fs::create_symlink(elsewhere, record);
       }},
      {"no version in it",
       [](const fs::path& record) {
         std::string text;
         {
           std::ifstream in(record);
           text.assign(std::istreambuf_iterator<char>(in), {});
         }
         const auto lines = text.find('\n', text.find('\n') + 1);
         std::ofstream(record, std::ios::trunc) << text.substr(0, lines + 1) << "Chromium\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VersionedProgram versioned;
    ASSERT_EQ(versioned.version(), "156.0.8078.149");
    ASSERT_FALSE(versioned.record().empty());
    c.spoil(versioned.record());
    EXPECT_EQ(versioned.version(), "156.0.8078.149");
    EXPECT_EQ(versioned.runs(), 2u);
  }
}

}  // namespace loader_test
