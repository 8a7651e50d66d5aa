// The diagnostic log and the crash note in child processes (each owns its standard error), over real folders.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/base/fatal.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/base/log_line_clock.hpp"
#include "nomvel/desktop/diagnostic_log.hpp"
#include "nomvel/platform/desktop_opener.hpp"

namespace diagnostic_log_test {

namespace fs = std::filesystem;
using namespace nomvel::desktop;
using Clock = std::chrono::system_clock;

// Carries the folder's path to the child, which cannot work it out itself because the name holds
// the parent's process id.
constexpr const char* kDiagnosticFolderVariable = "NOMVEL_DIAGNOSTIC_LOG_TEST_FOLDER";
constexpr std::uint64_t kMiB = 1 << 20;

// One folder per case, made by the test's own process; the death tests' children run the case again and find it.
struct DiagnosticFolder : ::testing::Test {
  fs::path root;
  // True only in the process that made the folder. A child leaves it false, so it neither prepares
  // a case again nor deletes what the parent has still to read.
  bool owner = false;
  void SetUp() override {
    // In this style the child is the test program started anew, running the same test from its top
    // up to the death test. SetUp and every line before it therefore run in both processes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The last path component must be this test's name, so a value left by another test is not
    // taken over.
    if (const char* inherited = std::getenv(kDiagnosticFolderVariable);
        inherited != nullptr && fs::path(inherited).filename() == name) {
      root = fs::path(inherited);
      return;
    }
    // The process id keeps test programs that run at the same time apart.
    root = fs::temp_directory_path() / ("nomvel-diagnostic-" + std::to_string(::getpid())) / name;
    fs::remove_all(root);
    fs::create_directories(root);
    ::setenv(kDiagnosticFolderVariable, root.c_str(), 1);
    owner = true;
  }
  void TearDown() override {
    if (!owner) return;
    ::unsetenv(kDiagnosticFolderVariable);
    // Removes the folder named after the process id, with the test's own folder inside it.
    fs::remove_all(root.parent_path());
  }
  // The folder of a table's case `i`, made and prepared by the test's own process only.
  fs::path case_folder(std::size_t i, const std::function<void(const fs::path&)>& prepare = {}) const {
    const fs::path dir = root / std::to_string(i);
    // The path is the same in both processes, but a child must not run `prepare` again over the
    // files it is about to examine.
    if (owner) {
      fs::create_directories(dir);
      if (prepare) prepare(dir);
    }
    return dir;
  }
};

// A missing file gives empty text, so a waiting loop can call this before the log exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
// Replaces the old text but makes no folders, so the parent must exist.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Standard error as a desktop launch leaves it: the null device, which leads nowhere.
void detach_standard_error() {
  // The helpers leave with codes from 90 up, apart from the small codes the tests use for their
  // own steps. _Exit runs no exit handlers or static destructors in the child.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) std::_Exit(90);
  ::close(null);
}

// The child's verdict, in a file: its standard error is what is under test.
void report(const fs::path& root, std::string_view text) { write_text(root / "verdict.txt", text); }

// Folds the error text and the three outcomes into one string, so a table can expect either.
std::string opening_text(const std::expected<DiagnosticLogOpening, std::string>& opened) {
  if (!opened) return opened.error();
  switch (*opened) {
    case DiagnosticLogOpening::Opened: return "opened";
    case DiagnosticLogOpening::AlreadyOpen: return "already open";
    case DiagnosticLogOpening::StandardErrorUsable: return "standard error usable";
  }
  return {};
}

// A log's creation time is kept in an extended attribute, as nanoseconds since the epoch in
// decimal text without an ending zero byte: one second after the epoch is "1000000000". The
// temporary folder's file system must support such attributes.
void set_created(const fs::path& path, Clock::time_point when) {
  const std::string text =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
  ASSERT_EQ(::setxattr(path.c_str(), kDiagnosticCreatedAttribute.data(), text.data(), text.size(), 0), 0) << path;
}
// UTIME_OMIT leaves the access time alone. The time is split into seconds and the rest, so
// 1'500'000'000 ns becomes 1 s and 500'000'000 ns; it must lie after the epoch, or the rest would
// be negative.
void set_modified(const fs::path& path, Clock::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Waits, with a bound, until `done` holds; the child's way of pacing its writes to the reader and the writer.
void wait_until(const std::function<bool()>& done) {
  // The steady clock keeps the bound at 20 seconds even if the wall clock is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) std::_Exit(91);
    std::this_thread::yield();
  }
}
// Once the log is open, standard error is a pipe to its reader, and FIONREAD gives the bytes still
// unread. A failed call counts as not empty, so the caller keeps waiting up to its bound.
bool pipe_empty() {
  int queued = 0;
  return ::ioctl(STDERR_FILENO, FIONREAD, &queued) == 0 && queued == 0;
}
// write may take only part of the bytes, so the loop goes on with what is left.
void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n <= 0) std::_Exit(92);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}
// While files are renamed, a name can be missing for a moment. It then counts as zero and the
// waiting loop looks again.
std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// ---- Opening ------------------------------------------------------------------------------------------------------

TEST_F(DiagnosticFolder, RefusedFoldersOpenNoLogAndCreateNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;
    std::string folder;          // relative to root; "relative" is given as it is
    std::string expected;        // with "<root>" for the case folder's root
    std::function<void()> standard_error;  // what standard error is; none: the null device
  };
  // A copy, so that the standard error case can capture it by value.
  const fs::path base = root;
  const std::vector<Case> cases = {
      {"relative", {}, "relative", "diagnostic directory must be absolute", {}},
      {"linked ancestor",
       [](const fs::path& dir) {
         // Only the ancestor is a link; real/logs is an ordinary folder. A check of the last path
         // component alone would accept it.
         fs::create_directories(dir / "real" / "logs");
         fs::create_directory_symlink(dir / "real", dir / "link");
       },
       "link/logs", "diagnostic directory contains a reparse point: <root>/link", {}},
      {"archive 2 a folder", [](const fs::path& dir) { fs::create_directories(dir / "nomvel.2.log"); }, "",
       "unsafe diagnostic log path: <root>/nomvel.2.log", {}},
      {"hard-linked log",
       [](const fs::path& dir) {
         // The second name raises the file's link count to 2, so writing to the log would also
         // change the file under the other name.
         write_text(dir / "nomvel.log", "x\n");
         fs::create_hard_link(dir / "nomvel.log", dir / "elsewhere");
       },
       "", "diagnostic path has hard links: <root>/nomvel.log", {}},
      {"a file as standard error", {}, "", "standard error usable",
       [base] {
         const int file = ::open((base / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ::dup2(file, STDERR_FILENO);
       }},
      {"a pipe as standard error", {}, "", "standard error usable",
       [] {
         // The read end stays open in the child, so the pipe still has a reader.
         int ends[2];
         if (::pipe(ends) == 0) ::dup2(ends[1], STDERR_FILENO);
       }},
  };
  // The child runs through the same loop to reach its case, so `i` names the same folder in both
  // processes.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path dir = case_folder(i, c.prepare);
    // The bare word "relative" is passed as it is. The child has changed into the case folder, so
    // a folder made from it would appear there, where the check below looks.
    const std::string folder = c.folder == "relative" ? c.folder : c.folder.empty() ? dir.string() : (dir / c.folder).string();
    EXPECT_EXIT(
        {
          if (::chdir(dir.c_str()) != 0) std::_Exit(93);
          if (c.standard_error) c.standard_error(); else detach_standard_error();
          report(root, opening_text(open_diagnostic_log(folder)));
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // The case folder is known only here, so it is filled into the message now; 6 is the length of
    // "<root>".
    std::string expected = c.expected;
    if (const auto at = expected.find("<root>"); at != std::string::npos) expected.replace(at, 6, dir.string());
    EXPECT_EQ(read_text(root / "verdict.txt"), expected);
    EXPECT_FALSE(fs::exists(dir / "relative"));
    EXPECT_FALSE(fs::exists(dir / "real" / "logs" / kDiagnosticLogLockFile));
    // The hard-linked case made its log itself, so only there may the file exist.
    if (std::string(c.name) != "hard-linked log") EXPECT_FALSE(fs::exists(dir / kDiagnosticLogFile));
    // With a usable standard error the opening leaves not even a lock file behind.
    if (c.standard_error) EXPECT_FALSE(fs::exists(dir / kDiagnosticLogLockFile));
  }
}

TEST_F(DiagnosticFolder, ASecondProcessRunsWithoutALogWhileTheFirstHoldsTheLock) {
  const fs::path lock = root / kDiagnosticLogLockFile;
  // An flock lock belongs to the open file description, so the child's own opening of the file
  // conflicts with it. O_CLOEXEC keeps this descriptor out of the child, and in the child `held`
  // stays -1.
  const int held = owner ? ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
  if (owner) ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // After the refusal, writing a line must still be harmless, and a drain whose deadline is
  // already now must return true, as there is nothing to flush.
  EXPECT_EXIT(
      {
        detach_standard_error();
        report(root, opening_text(open_diagnostic_log(root.string())));
        nomvel::base::write_log_line("test: nowhere");
        std::_Exit(drain_diagnostic_log(std::chrono::steady_clock::now()) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  // Closing frees the lock, and must wait until the child has ended.
  if (held >= 0) ::close(held);
  EXPECT_EQ(read_text(root / "verdict.txt"), "diagnostic log is in use by another process: " + lock.string());
  EXPECT_FALSE(fs::exists(root / kDiagnosticLogFile));
}

TEST_F(DiagnosticFolder, OpeningPrunesRotatesAndTrimsTheFilesItFinds) {
  // The child computes its own `now`, but only the parent prepares and checks, so one value serves
  // both.
  const auto now = Clock::now();
  const std::string five_mib(5 * kMiB, 'x');
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;
    std::function<void(const fs::path& dir)> check;
  };
  const auto an_hour_ago = now - std::chrono::hours(1);
  const std::vector<Case> cases = {
      {"a log created 8 days ago is deleted",
       [now](const fs::path& dir) {
         // The file was modified just now, so only the creation attribute can make it 8 days old.
         write_text(dir / "nomvel.log", "old\n");
         set_created(dir / "nomvel.log", now - std::chrono::hours(24 * 8));
       },
       [](const fs::path& dir) {
         EXPECT_EQ(read_text(dir / "nomvel.log"), "");
         // An expired log is deleted, not turned into an archive.
         EXPECT_FALSE(fs::exists(dir / "nomvel.1.log"));
       }},
      {"a non-empty log created 25 hours ago becomes archive 1",
       [now](const fs::path& dir) {
         // 25 hours is past the age for a new log but short of the age for deletion, so the text
         // moves on whole.
         write_text(dir / "nomvel.log", "yesterday\n");
         set_created(dir / "nomvel.log", now - std::chrono::hours(25));
       },
       [](const fs::path& dir) {
         EXPECT_EQ(read_text(dir / "nomvel.1.log"), "yesterday\n");
         EXPECT_EQ(read_text(dir / "nomvel.log"), "");
       }},
      {"a 5 MiB archive is cut to 2 MiB, keeping its time",
       [&five_mib, an_hour_ago](const fs::path& dir) {
         write_text(dir / "nomvel.1.log", five_mib);
         set_modified(dir / "nomvel.1.log", an_hour_ago);
       },
       [an_hour_ago](const fs::path& dir) {
         EXPECT_EQ(fs::file_size(dir / "nomvel.1.log"), 2'097'152u);
         struct stat st {};
         ASSERT_EQ(::stat((dir / "nomvel.1.log").c_str(), &st), 0);
         const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(an_hour_ago.time_since_epoch()).count();
         // Cutting the file would normally set its time to now. The hour-old time must survive to
         // the nanosecond, or the archive would look younger than it is.
         EXPECT_EQ(st.st_mtim.tv_sec, ns / 1'000'000'000);
         EXPECT_EQ(st.st_mtim.tv_nsec, ns % 1'000'000'000);
       }},
      {"files dated in the future are deleted",
       [now](const fs::path& dir) {
         write_text(dir / "nomvel.2.log", "later\n");
         // Each of the two files has one time in the future, the first by modification and the
         // second by creation; either is enough for deletion.
         set_modified(dir / "nomvel.2.log", now + std::chrono::hours(2));
         write_text(dir / "nomvel.3.log", "made later\n");
         set_created(dir / "nomvel.3.log", now + std::chrono::hours(2));
       },
       [](const fs::path& dir) {
         EXPECT_FALSE(fs::exists(dir / "nomvel.2.log"));
         EXPECT_FALSE(fs::exists(dir / "nomvel.3.log"));
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path dir = case_folder(i, c.prepare);
    // The child drains before it leaves, so the check in the parent sees the files in their final
    // state.
    EXPECT_EXIT(
        {
          detach_standard_error();
          report(root, opening_text(open_diagnostic_log(dir.string())));
          std::_Exit(drain_diagnostic_log(std::chrono::steady_clock::now() + std::chrono::seconds(10)) ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_text(root / "verdict.txt"), "opened");
    c.check(dir);
  }
}

// ---- Running ------------------------------------------------------------------------------------------------------

TEST_F(DiagnosticFolder, ABurstFillsArchiveOneToTheByteAndTheRestStartsTheNewLog) {
  const std::string folder = root.string();
  EXPECT_EXIT(
      {
        detach_standard_error();
        if (open_diagnostic_log(folder) != DiagnosticLogOpening::Opened) std::_Exit(2);
        // Paced by what reached the disk, so the queue never fills and no chunk is dropped.
        std::uint64_t sent = 0;
        for (std::uint64_t block = 0; sent < 3 * kMiB; ++block) {
          // 3 MiB make 192 blocks of 16'384 bytes. Each is filled with a letter that follows from
          // its number, so a byte in the files tells which block it came from.
          const std::string bytes(16'384, static_cast<char>('a' + block % 26));
          write_stderr(bytes);
          sent += bytes.size();
          // The sum of both files must equal what was sent. This holds because 3 MiB cause only
          // one rotation, so no byte can have moved on to archive 2.
          wait_until([&] {
            return size_or_zero(folder + "/nomvel.log") + size_or_zero(folder + "/nomvel.1.log") == sent;
          });
        }
        std::_Exit(drain_diagnostic_log(std::chrono::steady_clock::now() + std::chrono::seconds(10)) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string archive = read_text(root / kPreviousDiagnosticLogFile);
  const std::string current = read_text(root / kDiagnosticLogFile);
  ASSERT_EQ(archive.size(), 2'097'152u);
  // The remaining 1'048'576 bytes: nothing was lost or written twice at the change of files.
  ASSERT_EQ(current.size(), 3 * kMiB - 2'097'152u);
  EXPECT_EQ(archive.front(), 'a');
  // The block that crosses the bound is split: the new log goes on where the archive ended.
  EXPECT_EQ(current.front(), static_cast<char>('a' + (2'097'152 / 16'384) % 26));
}

TEST_F(DiagnosticFolder, TheFourthRotationDropsArchiveThree) {
  const std::string folder = root.string();
  EXPECT_EXIT(
      {
        detach_standard_error();
        DiagnosticLogSeams seams;
        seams.limits.max_file_bytes = 8;
        if (open_diagnostic_log(folder, seams) != DiagnosticLogOpening::Opened) std::_Exit(2);
        for (int i = 1; i <= 5; ++i) {
          // Each chunk is 8 bytes, exactly the bound set above, so one chunk fills a file and the
          // next one forces a rotation.
          const std::string chunk = "chunk-" + std::to_string(i) + "\n";
          write_stderr(chunk);
          // The log must hold this chunk alone before the next is sent, so two chunks never reach
          // the writer together and the rotations can be counted.
          wait_until([&] { return read_text(folder + "/nomvel.log") == chunk; });
        }
        std::_Exit(drain_diagnostic_log(std::chrono::steady_clock::now() + std::chrono::seconds(10)) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  // Five chunks cause four rotations. The third moves chunk-1 into archive 3, and the fourth puts
  // chunk-2 there, so chunk-1 is gone.
  EXPECT_EQ(read_text(root / "nomvel.log"), "chunk-5\n");
  EXPECT_EQ(read_text(root / "nomvel.1.log"), "chunk-4\n");
  EXPECT_EQ(read_text(root / "nomvel.2.log"), "chunk-3\n");
  EXPECT_EQ(read_text(root / "nomvel.3.log"), "chunk-2\n");
  EXPECT_FALSE(fs::exists(root / "nomvel.4.log"));
}

TEST_F(DiagnosticFolder, AStalledWriterCostsChunksBeyondTheQueueNeverTheWritersTime) {
  const std::string folder = root.string();
  EXPECT_EXIT(
      {
        detach_standard_error();
        static std::atomic<bool> stalled{false};
        static std::atomic<bool> released{false};
        DiagnosticLogSeams seams;
        seams.before_chunk = [] {
          // Runs in the log's writer before each chunk. The first call reports the stall and
          // blocks; once `released` is true, wait(false) returns at once for later chunks.
          stalled = true;
          stalled.notify_all();
          released.wait(false);
        };
        if (open_diagnostic_log(folder, seams) != DiagnosticLogOpening::Opened) std::_Exit(2);
        for (int i = 1; i <= 40; ++i) {
          write_stderr("line " + std::to_string(i) + "\n");
          // Each write is one read of the reader, so one chunk.
          wait_until(pipe_empty);
          if (i == 1) wait_until([] { return stalled.load(); });
        }
        released = true;
        released.notify_all();
        std::_Exit(drain_diagnostic_log(std::chrono::steady_clock::now() + std::chrono::seconds(10)) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  // The one the writer held, then the 32 the queue held; the rest was dropped.
  std::string expected;
  for (int i = 1; i <= 33; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(read_text(root / kDiagnosticLogFile), expected);
}

TEST_F(DiagnosticFolder, DrainingReportsTheFlushAndAPassedDeadlineIsNoFlush) {
  struct Case {
    const char* name;
    std::chrono::seconds ahead;
    int code;
  };
  // The code is the child's last exit: 0 if the drain reported a flush, 4 if it did not. A time in
  // the past must give 4 without waiting.
  const Case cases[] = {{"a second ahead", std::chrono::seconds(10), 0}, {"already past", std::chrono::seconds(-1), 4}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path dir = case_folder(i);
    // A second opening in the same process answers AlreadyOpen, a different outcome from the lock
    // error another process gets. Codes 2, 3 and 5 tell which step failed, so they cannot pass for
    // the expected 4.
    EXPECT_EXIT(
        {
          detach_standard_error();
          if (open_diagnostic_log(dir.string()) != DiagnosticLogOpening::Opened) std::_Exit(2);
          if (open_diagnostic_log(dir.string()) != DiagnosticLogOpening::AlreadyOpen) std::_Exit(3);
          nomvel::base::install_log_line_clock(nomvel::base::system_log_line_clock);
          nomvel::base::write_log_line("test: kept");
          const bool flushed = drain_diagnostic_log(std::chrono::steady_clock::now() + c.ahead);
          // Closed once, a second close finds nothing open.
          if (!drain_diagnostic_log(std::chrono::steady_clock::now())) std::_Exit(5);
          std::_Exit(flushed ? 0 : 4);
        },
        ::testing::ExitedWithCode(c.code), "");
    // Without a reported flush the file may or may not hold the line, so its text is checked only
    // for code 0.
    if (c.code == 0) {
      const std::string log = read_text(dir / kDiagnosticLogFile);
      // The prefix comes from the clock installed in the child; it stands before the text given to
      // write_log_line.
      EXPECT_TRUE(log.starts_with("ts_ms=")) << log;
      EXPECT_TRUE(log.ends_with(" test: kept\n")) << log;
    }
  }
}

// ---- The crash note -----------------------------------------------------------------------------------------------

TEST_F(DiagnosticFolder, AFatalFailureLeavesItsNoteOnStandardErrorAndInLastCrashTxt) {
  // Static, so the table's functions can use it without capturing it. The note must name this
  // place, passed in by the caller, not the spot where the failure is handled.
  static const std::source_location kPlace = std::source_location::current();
  const std::string place = std::string(kPlace.file_name()) + ":" + std::to_string(kPlace.line()) + ":" +
                            std::to_string(kPlace.column());
  struct Case {
    const char* name;
    bool install;
    std::function<void()> fail;
    int signal;
    std::string head;  // the note's first line; empty: no note
  };
  // The exceptions are thrown in a thread of their own, because gtest catches one that leaves the
  // death test's statement. Uncaught in a thread, it ends in std::terminate and so in SIGABRT. The
  // fault must still kill the process with SIGSEGV itself after the note is written.
  const std::vector<Case> cases = {
      {"the program's fatal check", true, [] { nomvel::base::fail_fatally("the disk went away", kPlace); }, SIGABRT,
       "Nomvel 1.0.8 stopped at " + place + ": the disk went away\n"},
      {"an exception with a text", true,
       [] { std::thread([] { throw std::runtime_error("a broken promise"); }).join(); }, SIGABRT,
       "Nomvel 1.0.8 stopped at an unknown place: a broken promise\n"},
      {"an exception without a text", true, [] { std::thread([] { throw 42; }).join(); }, SIGABRT,
       "Nomvel 1.0.8 stopped at an unknown place: a non-text panic\n"},
      {"a fault", true, [] { (void)std::raise(SIGSEGV); }, SIGSEGV,
       "Nomvel 1.0.8 stopped at an unknown place: fatal signal SIGSEGV\n"},
      {"before the hook", false, [] { nomvel::base::fail_fatally("too early", kPlace); }, SIGABRT, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // An earlier crash's note, which the new one replaces.
    const fs::path dir = case_folder(i, [](const fs::path& made) { write_text(made / kLastCrashFile, "an earlier note\n"); });
    // The note's first line, without its line break, is searched as a pattern in the child's
    // standard error, which is why this test does not detach it. The empty pattern of the last
    // case matches anything.
    EXPECT_EXIT(
        {
          if (diagnostic_log_folder()) std::_Exit(2);
          if (c.install) {
            if (!install_crash_hook(dir.string(), "1.0.8")) std::_Exit(3);
            // Only the first installation counts.
            if (!install_crash_hook("/nonexistent", "9.9.9")) std::_Exit(4);
            // The second installation also returned true, so only the recorded folder shows that
            // the first one was kept.
            if (diagnostic_log_folder() != dir.string() || !diagnostic_start_time()) std::_Exit(5);
          }
          c.fail();
          std::_Exit(6);
        },
        ::testing::KilledBySignal(c.signal), c.head.empty() ? "" : c.head.substr(0, c.head.size() - 1));
    const std::string note = read_text(dir / kLastCrashFile);
    if (c.head.empty()) {
      // Without the hook the process still dies by SIGABRT, but nobody touches the earlier file.
      EXPECT_EQ(note, "an earlier note\n");
      continue;
    }
    EXPECT_TRUE(note.starts_with(c.head)) << note;
    // A backtrace follows, and the note ends with an empty line's break.
    EXPECT_GT(note.size(), c.head.size() + 1);
    EXPECT_TRUE(note.ends_with("\n\n")) << note;
    // The file was replaced, not added to.
    EXPECT_EQ(note.find("an earlier note"), std::string::npos);
  }
}

TEST_F(DiagnosticFolder, ALinkInPlaceOfTheCrashNoteIsNeverWrittenThrough) {
  const fs::path victim = root / "victim.txt";
  // Only the parent plants the link; in the child it already exists, and creating it again would
  // throw.
  if (owner) {
    write_text(victim, "precious\n");
    fs::create_symlink(victim, root / kLastCrashFile);
  }
  const std::string folder = root.string();
  // The text must still reach standard error although the file is refused, so a failure is
  // reported even when no note can be kept.
  EXPECT_EXIT(
      {
        if (!install_crash_hook(folder, "1.0.8")) std::_Exit(3);
        nomvel::base::fail_fatally("planted link");
      },
      ::testing::KilledBySignal(SIGABRT), "planted link");
  EXPECT_EQ(read_text(victim), "precious\n");
  // The link is also left in place, neither removed nor replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(root / kLastCrashFile));
}

TEST_F(DiagnosticFolder, TheRecordedFolderOpensInTheFileManagerOnlyOnceRecorded) {
  const fs::path stubs = root / "bin";
  const fs::path record = root / "opened.txt";
  if (owner) {
    fs::create_directories(stubs);
    write_text(stubs / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record.string() + ".part\"\nmv \"" +
                                       record.string() + ".part\" \"" + record.string() + "\"\n");
    // A file written through a stream is not executable, and without that bit the search along
    // PATH would pass it over.
    fs::permissions(stubs / "xdg-open", fs::perms::owner_all);
  }
  const std::string folder = (root / "logs").string();
  // The stub's folder comes first on PATH, with the system's folders after it for the tools the
  // script calls. Opening must fail before a folder is recorded and work after install_crash_hook
  // alone, with no log open.
  EXPECT_EXIT(
      {
        ::setenv("PATH", (stubs.string() + ":/usr/bin:/bin").c_str(), 1);
        nomvel::platform::DesktopOpener opener;
        if (open_diagnostic_folder(opener)) std::_Exit(2);
        if (!install_crash_hook(folder, "1.0.8")) std::_Exit(3);
        if (!open_diagnostic_folder(opener)) std::_Exit(4);
        wait_until([&] { return fs::exists(record); });
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Exact equality also shows that the folder was the only argument.
  EXPECT_EQ(read_text(record), folder + "\n");
}

}  // namespace diagnostic_log_test
