/*
 * Checks what surrounds a browser launch against real folders, symlinks and child processes in a
 * temporary directory. The cases follow the life of a profile folder: finding its one identity,
 * judging a lock left in it, preparing the private home, building the command line and environment
 * from both, and removing everything afterwards. Many links here dangle on purpose, so the checks
 * choose between calls that follow a link and calls that look at the link itself.
 */
#include "nomvel/platform/cdp/browser_launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>

#include "nomvel/platform/fakes.hpp"

namespace browser_launch_test {

using namespace nomvel::platform::cdp;
namespace fs = std::filesystem;

// The folder name joins the process id and the test's name, so tests running side by side do not
// share files. Removal in TearDown also covers a test that stopped at a failed ASSERT.
struct Folders : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("nomvel-launch-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(root); }
  void TearDown() override { fs::remove_all(root); }
};

TEST_F(Folders, OneFolderHasOneIdentityWhateverItsName) {
  // Nothing has made "profile" yet; this call creates it, which the permission check further down
  // relies on. The link and the slashed name come after it, as they need a folder to lead to.
  const auto plain = canonical_user_data_folder((root / "profile").string());
  ASSERT_TRUE(plain);
  fs::create_directory_symlink(root / "profile", root / "link");
  const auto slashed = canonical_user_data_folder((root / "profile").string() + "/");
  const auto linked = canonical_user_data_folder((root / "link").string());
  ASSERT_TRUE(slashed && linked);
  EXPECT_EQ(plain->identity, slashed->identity);
  EXPECT_EQ(plain->identity, linked->identity);
  // The path is resolved too, not just the identity: asking through the link gives the folder's
  // real path.
  EXPECT_EQ(linked->path, plain->path);
  // The mask drops the special bits, leaving exactly mode 0700: the owner may do everything,
  // others nothing.
  EXPECT_EQ(fs::status(plain->path).permissions() & fs::perms::all, fs::perms::owner_all);
  std::FILE* file = std::fopen((root / "file").c_str(), "w");
  std::fclose(file);
  const auto file_folder = canonical_user_data_folder((root / "file").string());
  ASSERT_FALSE(file_folder);
  EXPECT_EQ(file_folder.error(), FolderError::not_a_folder);
}

TEST_F(Folders, AStaleLockIsRemovedALiveOneIsNot) {
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string folder = root.string();
  // With no lock in the folder there is nothing to clear, and that counts as free.
  EXPECT_EQ(clear_stale_singleton_lock(folder), LockState::free);

  // A process of this host that has ended.
  const pid_t gone = ::fork();
  // _exit leaves the child at once, without running the test program's exit handlers or flushing
  // its copied output buffers.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The lock is a symlink whose target is mere text, "<host>-<pid>", and leads to no file. That is
  // why the checks below use is_symlink: exists would follow the link and report false either way.
  fs::create_symlink(std::string(host) + "-" + std::to_string(gone), root / "SingletonLock");
  fs::create_symlink("/tmp/nowhere", root / "SingletonSocket");
  EXPECT_EQ(clear_stale_singleton_lock(folder), LockState::free);
  EXPECT_FALSE(fs::is_symlink(root / "SingletonLock"));
  // The socket link goes along with the stale lock, though its own target says nothing about a
  // process.
  EXPECT_FALSE(fs::is_symlink(root / "SingletonSocket"));

  // One that has ended but is not reaped yet: a browser of ours stays so until its job is let go.
  const pid_t unreaped = ::fork();
  if (unreaped == 0) ::_exit(0);
  siginfo_t ended{};
  // WNOWAIT waits for the end but leaves the child unreaped, so its process id still exists. A
  // check that asks only whether the id exists would take this lock for a live one.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(unreaped), &ended, WEXITED | WNOWAIT), 0);
  fs::create_symlink(std::string(host) + "-" + std::to_string(unreaped), root / "SingletonLock");
  EXPECT_EQ(clear_stale_singleton_lock(folder), LockState::free);
  EXPECT_FALSE(fs::is_symlink(root / "SingletonLock"));
  ::waitpid(unreaped, nullptr, 0);

  // A live process of this host (this one) holds it.
  fs::create_symlink(std::string(host) + "-" + std::to_string(::getpid()), root / "SingletonLock");
  EXPECT_EQ(clear_stale_singleton_lock(folder), LockState::in_use);
  EXPECT_TRUE(fs::is_symlink(root / "SingletonLock"));
  // The link has to go first, since create_symlink throws when the name is taken.
  fs::remove(root / "SingletonLock");
  fs::create_symlink("elsewhere.example-12", root / "SingletonLock");
  // A process id means nothing on another machine: a process 12 here would prove nothing about the
  // holder, so the lock is reported and left in place.
  EXPECT_EQ(clear_stale_singleton_lock(folder), LockState::other_host);
  EXPECT_TRUE(fs::is_symlink(root / "SingletonLock"));
}

// What a browser that ended without being asked leaves: its folder and its private home, with the links it keeps
// in both. They go; what the links point at does not.
TEST_F(Folders, AnEndedBrowsersFoldersGoWithoutFollowingTheirLinks) {
  struct Case {
    const char* name;
    bool folder;
    bool home;
  };
  // Each round ends with both folders gone, so the next starts clean. The last row has nothing to
  // remove, and that must still count as success.
  for (const Case& row : {Case{"both", true, true}, Case{"no private home", true, false},
                          Case{"neither", false, false}}) {
    SCOPED_TRACE(row.name);
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    // This file is the witness: it lies outside both folders and is reachable from them only
    // through links.
    std::ofstream(outside / "kept") << "the person's";
    const fs::path folder = root / "profile";
    const fs::path home = folder.string() + ".browser-home";
    if (row.folder) {
      fs::create_directories(folder / "Default");
      fs::create_symlink("a-host-12", folder / "SingletonLock");
      // A removal that descended into this directory link would delete "kept" along with the
      // profile.
      fs::create_directory_symlink(outside, folder / "Default" / "linked");
    }
    if (row.home) {
      fs::create_directories(home / "tmp" / "org.example.1");
      fs::create_symlink(outside / "kept", home / "tmp" / "org.example.1" / "SingletonCookie");
    }
    EXPECT_EQ(private_home_path(folder.string()), home.string());
    EXPECT_TRUE(remove_ended_browser_folders(folder.string()));
    // symlink_status looks at the name itself, so a leftover dangling link would be noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home)));
    EXPECT_TRUE(fs::exists(outside / "kept"));
  }
}

// The steps build on each other: the canonical folder gives the private home, and both go into the
// options from which the command line and the environment are made. The short link and the sweep
// then use the same home.
TEST_F(Folders, TheBrowserWritesIntoItsPrivateHome) {
  const auto folder = canonical_user_data_folder((root / "profile").string());
  ASSERT_TRUE(folder);
  const auto home = prepare_private_home(*folder);
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, folder->path + ".browser-home");
  EXPECT_EQ(fs::status(*home + "/tmp").permissions() & fs::perms::all, fs::perms::owner_all);

  // The additional arguments bring their own --disable-features list, which has to be merged with
  // the launcher's, not passed beside it.
  LaunchOptions options{*folder, *home, "--disable-features=msWebOOUI,msPdfOOUI --proxy-server=socks5://[::1]:1080",
                        "de-CH", "http://bootstrap.localhost/#n1", false, true, ""};
  const auto argv = browser_command_line(options);
  EXPECT_EQ(argv.front(), "/usr/lib/chromium/chromium");
  EXPECT_EQ(argv.back(), "--app=http://bootstrap.localhost/#n1");
  for (const char* expected : {"--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check",
                               "--ozone-platform=x11", "--password-store=basic", "--disable-pinch", "--disable-auto-reload",
                               "--lang=de-CH",
                               "--no-sandbox", "--test-type", "--proxy-server=socks5://[::1]:1080",
                               "--disable-features=TouchpadOverscrollHistoryNavigation"}) {
    // Exactly one: a count of zero means the switch was lost, a count of two that it was repeated.
    // Of the features given, msWebOOUI and msPdfOOUI are dropped, leaving only the launcher's own
    // entry in the list.
    EXPECT_EQ(std::count(argv.begin(), argv.end(), expected), 1) << expected;
  }
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--user-data-dir=" + folder->path), 1);
  // A page's browser keeps its GPU rasterisation; the program's own, known by their arguments, go without it.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--disable-gpu"), 0);
  LaunchOptions own = options;
  // Here one given feature survives the merge: SpareRendererForSitePerProcess stays and comes
  // before the launcher's TouchpadOverscrollHistoryNavigation. The two arguments together are also
  // what brings in --disable-gpu.
  own.additional_arguments =
      "--disable-features=msWebOOUI,msPdfOOUI,SpareRendererForSitePerProcess "
      "--enable-features=NetworkServiceInProcess2";
  const auto own_argv = browser_command_line(own);
  for (const char* expected :
       {"--disable-gpu", "--enable-features=NetworkServiceInProcess2",
        "--disable-features=SpareRendererForSitePerProcess,TouchpadOverscrollHistoryNavigation"}) {
    EXPECT_EQ(std::count(own_argv.begin(), own_argv.end(), expected), 1) << expected;
  }
  EXPECT_EQ(own_argv.back(), "--app=http://bootstrap.localhost/#n1");

  char home_var[] = "HOME=/root";
  char flags[] = "CHROMIUM_FLAGS=--evil";
  char display[] = "DISPLAY=:9";
  char path[] = "PATH=/usr/bin:/bin";
  // A parent environment in the form of environ, ended by a null pointer. Its four entries stand
  // for four treatments: HOME is replaced, CHROMIUM_FLAGS dropped, DISPLAY passed on and PATH
  // extended in front.
  char* parent[] = {home_var, flags, display, path, nullptr};
  const auto env = browser_environment(options, parent);
  EXPECT_EQ(std::count(env.begin(), env.end(), "HOME=" + *home), 1);
  // Without a short link in the options, TMPDIR is the home's own "tmp".
  EXPECT_EQ(std::count(env.begin(), env.end(), "TMPDIR=" + *home + "/tmp"), 1);
  {
    // The short link to the home's "tmp" is what the browser gets once the launcher made one.
    auto link = ShortTemporaryLink::make(*home, folder->identity);
    ASSERT_TRUE(link);
    // The length adds up as "/tmp/" with 5 characters, a name such as "nomvel-00000000000000a1"
    // with 23 and "/t" with 2.
    EXPECT_EQ(link->path().size(), 30u);
    const fs::path named = fs::path(link->path()).parent_path();
    EXPECT_EQ(fs::status(named).permissions() & fs::perms::all, fs::perms::owner_all);
    // equivalent follows the link and compares the folders themselves, so the two different paths
    // count as one.
    EXPECT_TRUE(fs::equivalent(link->path(), *home + "/tmp"));
    LaunchOptions linked = options;
    linked.temporary_folder = link->path();
    const auto linked_env = browser_environment(linked, parent);
    EXPECT_EQ(std::count(linked_env.begin(), linked_env.end(), "TMPDIR=" + link->path()), 1);
    // Ownership moves with the object: the emptied one must not remove the folder when it is
    // destroyed, or the browser would lose its temporary folder.
    ShortTemporaryLink moved = std::move(*link);
    EXPECT_TRUE(fs::exists(named)) << "a move keeps the folder";
    { ShortTemporaryLink gone = std::move(moved); }
    EXPECT_FALSE(fs::exists(named)) << "the folder and its link go with the object";
    EXPECT_TRUE(fs::exists(*home + "/tmp")) << "the home's folder stays";
    // The folder's name taken by a folder others may enter, or by a link, is left alone for a fresh one.
    for (const bool as_link : {false, true}) {
      if (as_link) {
        fs::create_directory_symlink(*home, named);
      } else {
        fs::create_directory(named);
        // Mode 0744: the owner's rights are complete, so only the bits for others can give the
        // folder away.
        fs::permissions(named, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
      }
      auto fresh = ShortTemporaryLink::make(*home, folder->identity);
      ASSERT_TRUE(fresh);
      EXPECT_NE(fs::path(fresh->path()).parent_path(), named);
      EXPECT_TRUE(fs::equivalent(fresh->path(), *home + "/tmp"));
      EXPECT_FALSE(fs::exists(named / "t")) << "nothing is put into the squatted name";
      // remove takes away the link itself, not the home it points to, and would fail on a folder
      // that is not empty.
      fs::remove(named);
    }
  }
  {
    // Folders programs left: one whose home is gone goes; one whose home stands, one still without its link, one
    // others may enter, one holding more than the link and one of another name stay.
    const fs::path root = fs::path(*home) / "sweep";
    fs::create_directories(root);
    const auto folder_in = [&](const std::string& name, const std::optional<fs::path>& to) {
      const fs::path made = root / name;
      fs::create_directory(made);
      // Set explicitly, because the mode of a new folder depends on the umask; otherwise a folder
      // could be kept for its permissions instead of the reason under test.
      fs::permissions(made, fs::perms::owner_all);
      if (to) fs::create_directory_symlink(*to, made / "t");
      return made;
    };
    // This path is never created, so links to it dangle, as they do once a home has been removed.
    const fs::path gone_home = root / "gone-home";
    const fs::path orphan = folder_in("nomvel-00000000000000a1", gone_home);
    // Both forms of name are swept: sixteen hexadecimal digits, and six mixed characters as
    // mkdtemp makes them. "nomvel-program-1" below fits neither, so it stays although its home is
    // gone.
    const fs::path fresh_orphan = folder_in("nomvel-Ab12Cd", gone_home);
    const fs::path live = folder_in("nomvel-00000000000000a2", *home + "/tmp");
    const fs::path unlinked = folder_in("nomvel-00000000000000a3", std::nullopt);
    const fs::path open = folder_in("nomvel-00000000000000a4", gone_home);
    fs::permissions(open, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const fs::path fuller = folder_in("nomvel-00000000000000a5", gone_home);
    std::ofstream(fuller / "note") << "kept";
    const fs::path other = folder_in("nomvel-program-1", gone_home);
    ShortTemporaryLink::sweep_orphans(root.string());
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_FALSE(fs::exists(fresh_orphan));
    EXPECT_TRUE(fs::equivalent(live / "t", *home + "/tmp"));
    for (const fs::path& kept : {unlinked, open, other}) EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::exists(fuller / "note"));
    // The link dangles, so exists would report false even though it was kept; is_symlink sees it.
    EXPECT_TRUE(fs::is_symlink(open / "t"));
  }
  EXPECT_EQ(std::count(env.begin(), env.end(), "DISPLAY=:9"), 1);
  // The parent's value must be gone, not merely joined by the new one, since a program may read
  // whichever entry comes first.
  EXPECT_EQ(std::count(env.begin(), env.end(), "HOME=/root"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "CHROMIUM_FLAGS=--evil"), 0);
  // The opener stub comes first on the path, and running it launches nothing: it only leaves the address in its log.
  EXPECT_EQ(std::count(env.begin(), env.end(), "PATH=" + *home + "/bin:/usr/bin:/bin"), 1);
  // The stub runs through the shell with HOME set to the private home, where its log is then
  // looked for. Its output is discarded, so the log line is the only trace checked.
  const std::string run = "HOME='" + *home + "' '" + *home + "/bin/xdg-open' 'mailto:a@b.example' >/dev/null 2>&1";
  ASSERT_EQ(std::system(run.c_str()), 0);
  std::ifstream log(*home + "/launch-requests.log");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_EQ(line, "mailto:a@b.example");
}

TEST(LocaleLanguage, FromTheUsersLocale) {
  // The underscore becomes a hyphen and the part from the dot on is cut: "de_CH.UTF-8" gives
  // "de-CH".
  EXPECT_EQ(locale_language(nullptr, nullptr, "de_CH.UTF-8"), "de-CH");
  // An earlier argument wins over a later one, and a modifier such as "@euro" is cut as well.
  EXPECT_EQ(locale_language("fr_FR@euro", nullptr, "de_CH.UTF-8"), "fr-FR");
  EXPECT_EQ(locale_language("", "pt_BR.UTF-8", nullptr), "pt-BR");
  // "C" names no language, so the fallback en-US is used, as it is when no locale is given at all.
  EXPECT_EQ(locale_language(nullptr, nullptr, "C.UTF-8"), "en-US");
  EXPECT_EQ(locale_language(nullptr, nullptr, nullptr), "en-US");
  // Text not shaped like a locale falls back too, so it does not end up in the browser's --lang
  // switch.
  EXPECT_EQ(locale_language(nullptr, nullptr, "x;rm -rf"), "en-US");
}

}  // namespace browser_launch_test
