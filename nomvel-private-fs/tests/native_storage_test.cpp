/*
 * Opens storage namespaces in scratch homes on a real file system and checks what an open creates,
 * what it refuses, and how a held namespace reacts when its folders change underneath. An open
 * finds its tree through $HOME, and the spawned helper process inherits that variable to contend
 * for the same lock. Refusals are mostly tables whose rows arrange a tree, attempt the open and
 * may then verify what is left. A held namespace that revalidation or admission finds changed is
 * quarantined, and the later tests check that it then refuses further work.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "acl_bytes.hpp"
#include "native_storage_internal.hpp"
#include "scratch_home.hpp"
#include "nomvel_test_paths.hpp"

// POSIX leaves this declaration to the program. LockHolder hands it to posix_spawn so that the
// helper inherits $HOME and opens the tree of the current scratch home.
extern char** environ;

namespace native_storage_test {

using namespace nomvel::private_fs;
using namespace nomvel::private_fs::test_support;

constexpr uid_t kOtherUser = 12345;

// Drops the length of the text, so it relies on a closing NUL behind it. Where it is streamed into
// an assertion, gtest evaluates it just when the assertion fails, so `error()` is not read from a
// result that holds a value.
const char* text(PrivateFsError error) { return private_fs_error_text(error).data(); }

// The temporary stream closes at the end of its statement, so the content is written before the
// mode changes. The explicit chmod is needed because the umask filters the mode a new file gets.
// An existing file is truncated in place and keeps its inode.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path) << content;
  chmod(path.c_str(), mode);
}

// Chown to another user needs root, which the test suite runs as.
#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user"

// --- Creation ---------------------------------------------------------------------------------------------------

TEST(OpenNativeStorageRoot, FirstOpenCreatesThePrivateTreeAndAnEmptyAnchor) {
  ScratchHome scratch;
  // With this umask a plain mkdir of 0700 would yield 0500 and a file created with 0600 would come
  // out as 0400, so the modes checked below show that creation sets them itself.
  const mode_t old_umask = umask(0277);  // modes come from fchmod, never from the umask
  auto ns = scratch.open();
  // Restored before the first ASSERT, which could return from the test and leave the whole process
  // with the odd umask.
  umask(old_umask);
  ASSERT_TRUE(ns.has_value()) << text(ns.error());
  EXPECT_EQ(ns->deepest_path(), scratch.app());
  EXPECT_EQ(mode_of(scratch.marker()), 0700u);
  EXPECT_EQ(mode_of(scratch.app()), 0700u);
  EXPECT_EQ(mode_of(scratch.anchor()), 0600u);
  struct stat st {};
  ASSERT_EQ(stat(scratch.anchor().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_FALSE(ns->quarantined);
  // The chain runs from a first folder without a name down to the application folder, which puts
  // the marker folder second to last.
  EXPECT_FALSE(ns->chain.front().name.has_value());
  EXPECT_FALSE(ns->chain[ns->chain.size() - 2].is_private) << "the marker folder is shared";
  EXPECT_TRUE(ns->deepest().is_private);
  ASSERT_TRUE(revalidate_namespace(*ns));

  // Dropping the namespace releases it; the existing tree opens as it is.
  ns = std::unexpected(PrivateFsError::Io);
  auto again = scratch.open();
  ASSERT_TRUE(again.has_value()) << text(again.error());
  ASSERT_EQ(stat(scratch.app().c_str(), &st), 0);
  EXPECT_EQ(again->deepest().identity.inode, static_cast<std::uint64_t>(st.st_ino));
}

TEST(OpenNativeStorageRoot, QaSessionsLiveBelowTheWebextQaFolderAlone) {
  ScratchHome scratch;
  auto session = validate_qa_session_id("run-7");
  ASSERT_TRUE(session.has_value());
  auto ns = scratch.open(StorageAppKind::WebextQa, *session);
  ASSERT_TRUE(ns.has_value()) << text(ns.error());
  const std::string deepest = scratch.app(StorageAppKind::WebextQa) + "/qa-sessions/session-run-7";
  EXPECT_EQ(ns->deepest_path(), deepest);
  EXPECT_EQ(mode_of(scratch.app(StorageAppKind::WebextQa) + "/qa-sessions"), 0700u);
  EXPECT_EQ(mode_of(deepest), 0700u);
  EXPECT_TRUE(exists(deepest + "/.nomvel-native-anchor-lock-v1"));

  // A fresh home has no marker folder yet, so its absence afterwards proves that the session was
  // refused before any folder was made.
  ScratchHome other;
  auto refused = other.open(StorageAppKind::App, *session);
  ASSERT_FALSE(refused.has_value());
  EXPECT_STREQ(text(refused.error()), "private filesystem path or node is unsafe");
  EXPECT_FALSE(exists(other.marker())) << "nothing is created for a refused combination";
}

TEST(OpenNativeStorageRoot, TakesTheHomeFolderOnlyAsAnAbsolutePlainPath) {
  ScratchHome scratch;
  const std::pair<std::string, PrivateFsError> cases[] = {
      {"", PrivateFsError::Unsupported},
      {"relative/home", PrivateFsError::Unsafe},
      {"/", PrivateFsError::Unsafe},
      {"/tmp/../tmp", PrivateFsError::Unsafe},
      {"/tmp/./x", PrivateFsError::Unsafe},
      {"/tmp/\xFF", PrivateFsError::Unsafe},
      {"/tmp/" + std::string(256, 'a'), PrivateFsError::ByteBoundExceeded},  // longer than any name can be
  };
  for (const auto& [home, error] : cases) {
    ScratchHome::set_home(home);
    auto ns = scratch.open();
    ASSERT_FALSE(ns.has_value()) << home;
    EXPECT_EQ(ns.error(), error) << home;
  }
  unsetenv("HOME");
  EXPECT_EQ(scratch.open().error(), PrivateFsError::Unsupported);
  ScratchHome::set_home(scratch.home() + "//");  // repeated separators are one
  EXPECT_TRUE(scratch.open().has_value());
}

// --- The lock against a second process --------------------------------------------------------------------------

// The helper binary opening the namespace of `kind` below the current $HOME.
class LockHolder {
 public:
  explicit LockHolder(std::uint64_t file_system) {
    int in[2], out[2];
    // O_CLOEXEC keeps the four original pipe ends out of the helper. If it inherited the write end
    // of its own input, closing ours would not produce end of file and finish() would wait
    // forever.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char type[32];
    std::snprintf(type, sizeof type, "%llx", static_cast<unsigned long long>(file_system));
    std::string program(NOMVEL_LOCK_HOLDER);
    // The helper turns this decimal number into the storage kind. It has to be the kind that
    // `ScratchHome::open` uses by default, or the two processes would lock different anchors and
    // not meet.
    char kind[] = "0";
    char* argv[] = {program.data(), kind, type, nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the helper's ends. With `out[1]` still open here, answer() would not see
    // end of file from a helper that dies without printing.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
  }
  ~LockHolder() { finish(); }

  // The helper's one line: "opened" or the refusal's text.
  std::string answer() {
    char line[256] = {};
    // Blocks until the helper has printed, which also synchronizes the two processes: after
    // `opened` the helper holds the lock. An empty string means it ended without a line.
    if (!std::fgets(line, sizeof line, stdout_)) return "";
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Closes the helper's input and waits for it to end; its exit status.
  int finish() {
    if (pid_ <= 0) return -1;
    // Must come before waitpid: a helper that opened its namespace reads until end of file, and
    // waiting first would leave both processes waiting for each other.
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::fclose(stdout_);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

TEST(NamespaceLock, KeepsASecondProcessOutUntilTheFirstEnds) {
  ScratchHome scratch;
  {
    auto held = scratch.open();
    ASSERT_TRUE(held.has_value()) << text(held.error());
    LockHolder second(scratch.file_system());
    EXPECT_EQ(second.answer(), "private filesystem namespace lock is unavailable");
    EXPECT_EQ(second.finish(), 1);
  }

  LockHolder first(scratch.file_system());
  ASSERT_EQ(first.answer(), "opened");
  auto refused = scratch.open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), PrivateFsError::LockUnavailable);
  EXPECT_EQ(first.finish(), 0);
  auto after = scratch.open();
  EXPECT_TRUE(after.has_value()) << text(after.error());
}

// Traditional per-process record locks would fail both halves: they do not conflict within one
// process, and closing any descriptor of the file drops them. These checks call for a lock that
// belongs to the held namespace, not to the process.
TEST(NamespaceLock, ASecondOpenInTheSameProcessIsRefusedToo) {
  ScratchHome scratch;
  auto first = scratch.open();
  ASSERT_TRUE(first.has_value());
  auto second = scratch.open();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), PrivateFsError::LockUnavailable);
  // Revalidation opens and closes the anchor again; the lock stays with the namespace.
  ASSERT_TRUE(revalidate_namespace(*first));
  EXPECT_EQ(scratch.open().error(), PrivateFsError::LockUnavailable);
}

// --- Links, volumes, owners and modes ---------------------------------------------------------------------------

struct RefusalCase {
  const char* label;
  void (*arrange)(ScratchHome&);  // runs before the open
  PrivateFsError error;
  void (*verify)(ScratchHome&) = nullptr;  // what must be left as it was
};

// Every row gets a scratch home of its own, so leftovers of one cannot affect the next. The ASSERT
// returns from this function alone: the rows after it are skipped, but the calling test carries
// on.
void run_refusals(std::span<const RefusalCase> cases) {
  for (const auto& c : cases) {
    ScratchHome scratch;
    c.arrange(scratch);
    auto ns = scratch.open();
    ASSERT_FALSE(ns.has_value()) << c.label;
    EXPECT_EQ(ns.error(), c.error) << c.label << ": " << text(ns.error());
    if (c.verify) c.verify(scratch);
  }
}

// The marker and application folders as an earlier run left them.
void existing_tree(ScratchHome& s) {
  mkdir(s.marker().c_str(), 0700);
  mkdir(s.app().c_str(), 0700);
}

const RefusalCase kLinkCases[] = {
    {"a linked folder above home",
     [](ScratchHome& s) {
       mkdir((s.root() + "/real").c_str(), 0700);
       mkdir((s.root() + "/real/home").c_str(), 0700);
       symlink((s.root() + "/real").c_str(), (s.root() + "/link").c_str());
       ScratchHome::set_home(s.root() + "/link/home");
     },
     PrivateFsError::Unsafe},
    {"home itself a link",
     [](ScratchHome& s) {
       symlink(s.home().c_str(), (s.root() + "/home-link").c_str());
       ScratchHome::set_home(s.root() + "/home-link");
     },
     PrivateFsError::Unsafe},
    {"the marker folder a link",
     [](ScratchHome& s) {
       mkdir((s.root() + "/elsewhere").c_str(), 0700);
       symlink((s.root() + "/elsewhere").c_str(), s.marker().c_str());
     },
     PrivateFsError::Unsafe,
     [](ScratchHome& s) { EXPECT_TRUE(std::filesystem::is_empty(s.root() + "/elsewhere")); }},
    {"the application folder a link",
     [](ScratchHome& s) {
       mkdir(s.marker().c_str(), 0700);
       mkdir((s.root() + "/elsewhere").c_str(), 0700);
       symlink((s.root() + "/elsewhere").c_str(), s.app().c_str());
     },
     PrivateFsError::Unsafe,
     [](ScratchHome& s) { EXPECT_TRUE(std::filesystem::is_empty(s.root() + "/elsewhere")); }},
    {"the anchor a link to a file",
     [](ScratchHome& s) {
       existing_tree(s);
       write_file(s.root() + "/target", "");
       symlink((s.root() + "/target").c_str(), s.anchor().c_str());
     },
     PrivateFsError::Unsafe},
    {"the anchor a dangling link",
     [](ScratchHome& s) {
       existing_tree(s);
       // Creating a file through a dangling link would make its target, so the verify step checks
       // that `missing` still does not exist.
       symlink((s.root() + "/missing").c_str(), s.anchor().c_str());
     },
     PrivateFsError::Unsafe, [](ScratchHome& s) { EXPECT_FALSE(exists(s.root() + "/missing")); }},
    {"the anchor with a second name",
     [](ScratchHome& s) {
       existing_tree(s);
       write_file(s.anchor(), "");
       // A hard link is no symbolic link and opens normally; what gives it away is the anchor's
       // link count of 2.
       link(s.anchor().c_str(), (s.root() + "/second-name").c_str());
     },
     PrivateFsError::Unsafe},
    {"a folder where the anchor belongs (the kernel's EISDIR)",
     [](ScratchHome& s) {
       existing_tree(s);
       mkdir(s.anchor().c_str(), 0700);
     },
     PrivateFsError::Io},
};

TEST(OpenNativeStorageRoot, RefusesLinksAnywhereOnThePathAndInTheTree) { run_refusals(kLinkCases); }

// Kernels before openat2: openat with O_NOFOLLOW must refuse the same links and open the same tree.
TEST(OpenNativeStorageRoot, WithoutOpenat2RefusesTheSameLinks) {
  struct Openat2Off {
    // The switch stays off until it is set again, so the destructor restores it on every way out
    // of the test. Being declared first, it is destroyed last, after the namespace is gone.
    Openat2Off() { detail::use_openat2(false); }
    ~Openat2Off() { detail::use_openat2(true); }
  } openat2_off;
  run_refusals(kLinkCases);
  ScratchHome scratch;
  auto ns = scratch.open();
  EXPECT_TRUE(ns.has_value()) << text(ns.error());
  if (ns) {
    EXPECT_TRUE(create_file_node(*ns, "work.sqlite").has_value());
  }
}

TEST(OpenNativeStorageRoot, RefusesAFileSystemOutsideTheAllowList) {
  ScratchHome scratch;
  NativeStorageOptions options;
  options.file_systems = {scratch.file_system() + 1};
  auto ns = open_native_storage_root(StorageAppKind::App, std::nullopt, options);
  ASSERT_FALSE(ns.has_value());
  EXPECT_STREQ(text(ns.error()), "private filesystem primitive is unavailable on this platform");
  EXPECT_FALSE(exists(scratch.marker()));
}

TEST(OpenNativeStorageRoot, RefusesOwnFoldersOfAnotherOwnerOrModeAndNeverRewritesThem) {
  REQUIRE_ROOT();
  const RefusalCase cases[] = {
      {"owned by another user",
       [](ScratchHome& s) {
         existing_tree(s);
         ASSERT_EQ(chown(s.app().c_str(), kOtherUser, kOtherUser), 0);
       },
       PrivateFsError::Unsafe,
       [](ScratchHome& s) {
         struct stat st {};
         stat(s.app().c_str(), &st);
         EXPECT_EQ(st.st_uid, kOtherUser);
         EXPECT_FALSE(exists(s.anchor()));
       }},
      {"mode 0750",
       [](ScratchHome& s) {
         existing_tree(s);
         chmod(s.app().c_str(), 0750);
       },
       PrivateFsError::Unsafe, [](ScratchHome& s) { EXPECT_EQ(mode_of(s.app()), 0750u); }},
      {"mode 0500",
       [](ScratchHome& s) {
         existing_tree(s);
         // Fewer rights than 0700 are refused just as the extra ones of 0750 are: the mode has to
         // match exactly and is not repaired.
         chmod(s.app().c_str(), 0500);
       },
       PrivateFsError::Unsafe, [](ScratchHome& s) { EXPECT_EQ(mode_of(s.app()), 0500u); }},
      {"an anchor that is not empty",
       [](ScratchHome& s) {
         existing_tree(s);
         write_file(s.anchor(), "x");
       },
       PrivateFsError::Unsafe, [](ScratchHome& s) { EXPECT_EQ(std::filesystem::file_size(s.anchor()), 1u); }},
      {"a read-only anchor",
       [](ScratchHome& s) {
         existing_tree(s);
         write_file(s.anchor(), "", 0400);
       },
       PrivateFsError::Unsafe, [](ScratchHome& s) { EXPECT_EQ(mode_of(s.anchor()), 0400u); }},
      {"an anchor of another user",
       [](ScratchHome& s) {
         existing_tree(s);
         write_file(s.anchor(), "");
         ASSERT_EQ(chown(s.anchor().c_str(), kOtherUser, kOtherUser), 0);
       },
       PrivateFsError::Unsafe},
      {"an ancestor of another owner",
       [](ScratchHome& s) {
         const std::string middle = s.root() + "/middle";
         mkdir(middle.c_str(), 0755);
         mkdir((middle + "/home").c_str(), 0700);
         // The folder's owner could rename or replace the home folder inside it, even though mode
         // 0755 gives write access to nobody else.
         ASSERT_EQ(chown(middle.c_str(), kOtherUser, kOtherUser), 0);
         ScratchHome::set_home(middle + "/home");
       },
       PrivateFsError::Unsafe},
      {"a world-writable ancestor",
       [](ScratchHome& s) {
         const std::string middle = s.root() + "/middle";
         mkdir(middle.c_str(), 0700);
         chmod(middle.c_str(), 0777);
         mkdir((middle + "/home").c_str(), 0700);
         ScratchHome::set_home(middle + "/home");
       },
       PrivateFsError::Unsafe, [](ScratchHome& s) { EXPECT_EQ(mode_of(s.root() + "/middle"), 0777u); }},
      {"a group-writable home",
       [](ScratchHome& s) { chmod(s.home().c_str(), 0770); }, PrivateFsError::Unsafe},
  };
  run_refusals(cases);
}

TEST(OpenNativeStorageRoot, AcceptsAStickyWorldWritableAncestor) {
  ScratchHome scratch;
  const std::string shared = scratch.root() + "/shared";
  mkdir(shared.c_str(), 0700);
  // The sticky bit makes the difference to the refused 0777 row: in such a folder an ordinary user
  // cannot rename or delete entries that belong to someone else, so the home folder stays in
  // place.
  chmod(shared.c_str(), 01777);
  mkdir((shared + "/home").c_str(), 0700);
  ScratchHome::set_home(shared + "/home");
  auto ns = scratch.open();
  EXPECT_TRUE(ns.has_value()) << text(ns.error());
}

TEST(OpenNativeStorageRoot, RefusesAccessListsWhereNoneBelongs) {
  {
    // Tries one list first, because some file systems cannot store them; GTEST_SKIP then leaves
    // the whole test, not just this block.
    ScratchHome probe;
    if (!set_access_acl(probe.home(), acl_with_user(current_user(), 5))) GTEST_SKIP() << "no access lists on this file system";
  }
  const RefusalCase cases[] = {
      {"on the application folder",
       [](ScratchHome& s) {
         const std::uint32_t me = current_user();
         existing_tree(s);
         ASSERT_TRUE(set_access_acl(s.app(), acl_with_user(me, 7)));
       },
       PrivateFsError::Unsafe},
      {"a default list on the application folder",
       [](ScratchHome& s) {
         const std::uint32_t me = current_user();
         existing_tree(s);
         // A default list affects what is created inside the folder later and leaves its mode at
         // 0700, so the mode alone would not reveal it.
         ASSERT_TRUE(set_access_acl(s.app(), acl_with_user(me, 7), true));
       },
       PrivateFsError::Unsafe},
      {"extra entries on the anchor",
       [](ScratchHome& s) {
         const std::uint32_t me = current_user();
         existing_tree(s);
         write_file(s.anchor(), "");
         ASSERT_TRUE(set_access_acl(s.anchor(), acl_with_user(me, 6)));
       },
       PrivateFsError::Unsafe},
      {"another user may write to an ancestor",
       [](ScratchHome& s) { ASSERT_TRUE(set_access_acl(s.root(), acl_with_user(kOtherUser, 7))); },
       PrivateFsError::Unsafe},
  };
  run_refusals(cases);

  // Another user who may only read an ancestor changes nothing.
  ScratchHome scratch;
  // Permission 5 is r-x, the refused row's 7 without the write bit 2. The list's mask of 7 shows
  // up as the group bits of the mode, which then reads 0770, so accepting this folder takes a look
  // at the entries and not just at the mode.
  ASSERT_TRUE(set_access_acl(scratch.root(), acl_with_user(kOtherUser, 5)));
  EXPECT_TRUE(scratch.open().has_value());
}

// --- Revalidation and quarantine --------------------------------------------------------------------------------

void expect_quarantined(PrivateNamespace& ns) {
  EXPECT_TRUE(ns.quarantined);
  EXPECT_STREQ(text(revalidate_namespace(ns).error()), "private filesystem namespace is quarantined");
  // Some callers have no such file and others do, yet neither NotFound nor DestinationExists comes
  // back: the quarantine takes precedence over the state of the file.
  EXPECT_EQ(open_file_node(ns, "work.sqlite").error(), PrivateFsError::Quarantined);
  EXPECT_EQ(create_file_node(ns, "work.sqlite").error(), PrivateFsError::Quarantined);
  EXPECT_EQ(sync_namespace_directory(ns).error(), PrivateFsError::Quarantined);
}

TEST(RevalidateNamespace, ARightsChangeQuarantinesForGood) {
  ScratchHome scratch;
  auto ns = scratch.open();
  ASSERT_TRUE(ns.has_value());
  ASSERT_EQ(chmod(scratch.app().c_str(), 0755), 0);
  EXPECT_STREQ(text(revalidate_namespace(*ns).error()), "private filesystem path or node is unsafe");
  ASSERT_EQ(chmod(scratch.app().c_str(), 0700), 0);  // putting it back does not lift the quarantine
  expect_quarantined(*ns);
}

TEST(RevalidateNamespace, NoticesFoldersAndAnchorsMovedAside) {
  struct Case {
    const char* label;
    void (*change)(ScratchHome&);
    PrivateFsError error;
  };
  const Case cases[] = {
      {"application folder renamed and replaced",
       [](ScratchHome& s) {
         // Open descriptors follow a renamed folder, so one held on the old folder would notice
         // nothing. The change shows when the name is looked up again and leads to a folder with a
         // different identity.
         ASSERT_EQ(rename(s.app().c_str(), (s.marker() + "/moved").c_str()), 0);
         ASSERT_EQ(mkdir(s.app().c_str(), 0700), 0);
       },
       PrivateFsError::IdentityAmbiguous},
      {"marker folder renamed and replaced",
       [](ScratchHome& s) {
         ASSERT_EQ(rename(s.marker().c_str(), (s.home() + "/moved").c_str()), 0);
         ASSERT_EQ(mkdir(s.marker().c_str(), 0700), 0);
       },
       PrivateFsError::IdentityAmbiguous},
      {"anchor renamed and replaced",
       [](ScratchHome& s) {
         ASSERT_EQ(rename(s.anchor().c_str(), (s.app() + "/moved").c_str()), 0);
         write_file(s.anchor(), "");
       },
       PrivateFsError::IdentityAmbiguous},
      {"application folder replaced by a link to itself",
       [](ScratchHome& s) {
         ASSERT_EQ(rename(s.app().c_str(), (s.marker() + "/moved").c_str()), 0);
         // The link leads back to the very folder that was opened, so following it would find the
         // same inode. The row passes if the name itself is examined and found to be a link.
         ASSERT_EQ(symlink("moved", s.app().c_str()), 0);
       },
       PrivateFsError::IdentityAmbiguous},
      {"anchor given content", [](ScratchHome& s) { write_file(s.anchor(), "x"); }, PrivateFsError::Unsafe},
  };
  for (const auto& c : cases) {
    ScratchHome scratch;
    auto ns = scratch.open();
    ASSERT_TRUE(ns.has_value()) << c.label;
    c.change(scratch);
    auto result = revalidate_namespace(*ns);
    ASSERT_FALSE(result.has_value()) << c.label;
    // Replacing something gives IdentityAmbiguous, altering it in place gives Unsafe: write_file
    // truncates the anchor and keeps its inode, so its identity still holds while its size is now
    // 1 instead of 0.
    EXPECT_EQ(result.error(), c.error) << c.label << ": " << text(result.error());
    EXPECT_TRUE(ns->quarantined) << c.label;
  }
}

// --- File nodes -------------------------------------------------------------------------------------------------

TEST(FileNode, CreatesOpensAndAdmitsFilesOfTheDeepestFolder) {
  ScratchHome scratch;
  auto ns = scratch.open();
  ASSERT_TRUE(ns.has_value());
  const mode_t old_umask = umask(0277);
  auto created = create_file_node(*ns, "work.sqlite");
  umask(old_umask);
  ASSERT_TRUE(created.has_value()) << text(created.error());
  EXPECT_EQ(mode_of(scratch.app() + "/work.sqlite"), 0600u);
  EXPECT_EQ(created->parent_identity, ns->deepest().identity);

  auto opened = open_file_node(*ns, "work.sqlite");
  ASSERT_TRUE(opened.has_value()) << text(opened.error());
  EXPECT_EQ(opened->identity, created->identity);
  EXPECT_TRUE(admit_native_storage(*created, *ns));
  EXPECT_TRUE(sync_namespace_directory(*ns));

  EXPECT_EQ(create_file_node(*ns, "work.sqlite").error(), PrivateFsError::DestinationExists);
  EXPECT_EQ(open_file_node(*ns, "missing.sqlite").error(), PrivateFsError::NotFound);
  // No file of that name exists, so Unsafe instead of NotFound shows that the name rules take
  // precedence over the lookup.
  EXPECT_EQ(open_file_node(*ns, "CON.txt").error(), PrivateFsError::Unsafe);
  EXPECT_EQ(open_file_node(*ns, "../escape").error(), PrivateFsError::Unsafe);
  EXPECT_FALSE(ns->quarantined) << "refused names and missing files leave the namespace usable";
}

TEST(FileNode, RefusesFilesThatAreNotTheProgramsOwn) {
  struct Case {
    const char* label;
    void (*arrange)(const std::string& path, ScratchHome&);
  };
  // The objects are put in place after the namespace was opened, so opening the file node has to
  // catch them. The FIFO row also demands an open that does not block: a plain open for reading
  // would wait for a writer and hang the test.
  const Case cases[] = {
      {"readable by others", [](const std::string& p, ScratchHome&) { write_file(p, "", 0644); }},
      {"a second name",
       [](const std::string& p, ScratchHome& s) {
         write_file(p, "");
         link(p.c_str(), (s.root() + "/second-name").c_str());
       }},
      {"a link", [](const std::string& p, ScratchHome& s) {
         write_file(s.root() + "/target", "");
         symlink((s.root() + "/target").c_str(), p.c_str());
       }},
      {"a FIFO", [](const std::string& p, ScratchHome&) { mkfifo(p.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    ScratchHome scratch;
    auto ns = scratch.open();
    ASSERT_TRUE(ns.has_value());
    c.arrange(scratch.app() + "/work.sqlite", scratch);
    auto node = open_file_node(*ns, "work.sqlite");
    ASSERT_FALSE(node.has_value()) << c.label;
    EXPECT_EQ(node.error(), PrivateFsError::Unsafe) << c.label << ": " << text(node.error());
  }
}

TEST(FileNode, AdmissionRefusesAFileReplacedUnderItsName) {
  ScratchHome scratch;
  auto ns = scratch.open();
  ASSERT_TRUE(ns.has_value());
  auto node = create_file_node(*ns, "work.sqlite");
  ASSERT_TRUE(node.has_value());
  const std::string path = scratch.app() + "/work.sqlite";
  ASSERT_EQ(rename(path.c_str(), (scratch.app() + "/old.sqlite").c_str()), 0);
  // The new file has the same name, owner, mode and size as the created one, leaving the identity
  // as what tells them apart.
  write_file(path, "");
  EXPECT_STREQ(text(admit_native_storage(*node, *ns).error()), "private filesystem identity became ambiguous");
  expect_quarantined(*ns);
}

TEST(FileNode, AFailureAfterTheCreationLeavesTheSettlementUnknown) {
  ScratchHome scratch;
  auto ns = scratch.open();
  ASSERT_TRUE(ns.has_value());
  // The callback runs after the creation and before the call finishes, so the new folder mode
  // makes it fail at a point where the file already exists. A plain refusal would suggest that
  // nothing had happened, hence the separate error for an unknown settlement.
  auto node = detail::create_file_node(*ns, "work.sqlite", [&] { chmod(scratch.app().c_str(), 0755); });
  ASSERT_FALSE(node.has_value());
  EXPECT_STREQ(text(node.error()), "private filesystem mutation settlement is unknown");
  EXPECT_TRUE(exists(scratch.app() + "/work.sqlite")) << "the file was created; nothing removes it";
  expect_quarantined(*ns);
}

}  // namespace
