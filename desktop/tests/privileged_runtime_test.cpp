// This run's privileged runtime data on real folders with a key store of their own: the generation with its two
// reservations and folders, the once-set slot, the recording of browser processes (real ones, by id and start
// time), the removal at exit, and the reservation of browser-window environments.

#include "nomvel/desktop/privileged_runtime.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nomvel/desktop/privileged_windows.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/process.hpp"
#include "nomvel/platform/registry/key_store.hpp"

namespace privileged_runtime_test {

using namespace nomvel::desktop;
namespace core = nomvel::core;
namespace platform = nomvel::platform;
using platform::FsError;
using platform::FsErrorKind;
using platform::FsOperation;

// Reports whatever process it is asked about as exited, so no recorded browser counts as running,
// and "ends" one without touching any real process.
class NoBrowsers final : public core::BrowserProcessChecker {
 public:
  core::BrowserProcessState check(const core::BrowserProcessIdentity&) override {
    return core::BrowserProcessState::exited;
  }
  bool end(const core::BrowserProcessIdentity&) override { return true; }
};

// A missing file reads as an empty string, so comparing with expected text also shows that the
// file is there.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
// Looks at the real disk, round the faults a test injects. A link counts as itself, even when its
// target is gone, and any error counts as absent.
bool exists(const std::string& path) { return platform::real_file_system().status_no_follow(path).has_value(); }

// An application folder in a scratch folder, with its own key store of this boot, a fault-injecting file system and
// a clock that moves only when slept.
struct Sandbox {
  // The order of the members matters: the key store's path comes from the folder, the faulty store
  // wraps the key store, and the platform is built from the file system, faulty store and clock
  // above it.
  platform::ScratchDirectory dir;
  platform::registry::BootScopedKeyStore keys{dir / "state/nomvel", "boot-a"};
  platform::FaultInjectingFileSystem fs;
  platform::FaultInjectingKeyStore faulty_keys{keys};
  platform::ManualClock clock;
  core::WebView2Platform platform{fs, faulty_keys, clock};
  NoBrowsers checker;
  // Each sandbox has a slot of its own, as a slot can be filled just once. The uncovered flag, by
  // contrast, is shared by the whole process.
  PrivilegedRuntimeSlot slot;
  std::vector<std::string> lines;
  // Captures this sandbox's address, so a copied or moved sandbox would go on logging into the
  // first one.
  RuntimeLog log = [this](std::string_view line) { lines.emplace_back(line); };

  std::string application() const { return dir / "app"; }
  // Uses the sandbox's own platform. Tests that need faults by file name build another platform
  // and call the opening function themselves.
  std::expected<PrivilegedFolders, std::string> open() {
    return open_privileged_generation(application(), checker, slot, log, platform);
  }
  // Needs a filled slot, so it may be called only after an opening that succeeded; the record
  // paths below depend on it too.
  std::string generation() const { return slot.get()->folder; }
  std::string record() const { return generation() + "/" + std::string(core::kWebView2ProcessRecordFileName); }
  std::optional<core::WebView2ProcessRecord> parsed_record() const {
    return core::parse_webview2_process_record(read_text(record()));
  }
};

// Ignores the id it is asked for and gives the fixed identity, which is why tests can pass 0 and
// still have process 4242 recorded.
ProcessIdentityReader reads(std::uint32_t pid, std::uint64_t start) {
  return [pid, start](std::uint32_t) -> std::expected<core::BrowserProcessIdentity, std::string> {
    return core::BrowserProcessIdentity{pid, start};
  };
}

TEST(PrivilegedRuntime, OpeningMakesTheGenerationWithTheMainBrowsersReservationAndTheTwoFolders) {
  Sandbox s;
  ASSERT_TRUE(platform::real_file_system().create_directories(s.application()));
  const auto folders = s.open();
  ASSERT_TRUE(folders) << folders.error();
  ASSERT_NE(s.slot.get(), nullptr);
  const std::string generation = s.generation();
  EXPECT_TRUE(generation.starts_with(s.application() + "/privileged-runtime/")) << generation;
  // Compares with paths built from the slot, so the returned folders must lie in the very
  // generation the slot holds.
  EXPECT_EQ(*folders, (PrivilegedFolders{generation + "/main", generation + "/panel"}));
  EXPECT_TRUE(exists(folders->main));
  EXPECT_TRUE(exists(folders->panel));
  // The panel's browser is reserved for only once it starts.
  EXPECT_EQ(read_text(s.record()), "pending\n");
  reserve_panel_browser(s.slot, s.log, s.platform);
  // Each reservation adds one line to the record: one from the opening and one from the panel.
  EXPECT_EQ(read_text(s.record()), "pending\npending\n");
  EXPECT_TRUE(s.lines.empty());
  EXPECT_FALSE(privileged_record_uncovered().load());

  // The slot is set once: a second generation (here of another application folder, whose lock is free) is refused
  // and the first stays.
  const auto again = open_privileged_generation(s.dir / "other", s.checker, s.slot, s.log, s.platform);
  // The refusal must come from the filled slot alone. With the same application folder, a held
  // lock could have been the reason instead.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "privileged WebView2 runtime initialized twice");
  EXPECT_EQ(s.generation(), generation);
}

// Injects the faults whose paths only exist once the generation is made: by the last name of the path.
class ByNameFaults final : public platform::FileSystem {
 public:
  // Keeps a reference, so the wrapped file system has to outlive this one.
  explicit ByNameFaults(platform::FileSystem& base) : base_(base) {}
  std::string leftover_folder;  // made just before its own creation is asked for, as an earlier build would leave it
  bool appends_fail = false;    // to the process record
  bool removals_fail = false;   // of the process record

  std::expected<platform::FileStatus, FsError> status_no_follow(const std::string& path) override {
    return base_.status_no_follow(path);
  }
  std::expected<std::string, FsError> directory_final_path(const std::string& path) override {
    return base_.directory_final_path(path);
  }
  std::expected<void, FsError> create_directories(const std::string& path) override {
    return base_.create_directories(path);
  }
  std::expected<void, FsError> rename_file(const std::string& from, const std::string& to) override {
    return base_.rename_file(from, to);
  }
  std::expected<void, FsError> create_directory(const std::string& path) override {
    // Makes the folder first, so the call below meets one that exists and returns the real error
    // for it. Other folders are created once, as usual.
    if (!leftover_folder.empty() && last_name(path) == leftover_folder) (void)base_.create_directory(path);
    return base_.create_directory(path);
  }
  std::expected<std::vector<std::string>, FsError> list_directory(const std::string& path, std::size_t limit) override {
    return base_.list_directory(path, limit);
  }
  std::expected<platform::File, FsError> open(const std::string& path, platform::OpenMode mode) override {
    // Refuses just the appending to an existing record. Opening it in another mode still works, so
    // the generation can be made before the reservation fails.
    if (appends_fail && mode == platform::OpenMode::append_existing && is_record(path)) {
      return std::unexpected(FsError::make(FsErrorKind::other, "append denied"));
    }
    return base_.open(path, mode);
  }
  std::expected<platform::File, FsError> open_locked(const std::string& path) override {
    return base_.open_locked(path);
  }
  std::expected<void, FsError> remove_file(const std::string& path) override {
    if (removals_fail && is_record(path)) return std::unexpected(FsError::make(FsErrorKind::other, "busy"));
    return base_.remove_file(path);
  }
  std::expected<void, FsError> remove_tree(const std::string& path) override { return base_.remove_tree(path); }

 private:
  // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole path is the name. The
  // result points into the caller's string and must not outlive it.
  static std::string_view last_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }
  static bool is_record(std::string_view path) { return last_name(path) == core::kWebView2ProcessRecordFileName; }
  platform::FileSystem& base_;
};

// Refuses every value written, as a key store that is down.
class RefusingValues final : public platform::registry::VolatileKeyStore {
 public:
  // Passes on the reading, creating and deleting of keys and folders, so a generation can still be
  // opened; only the writing of values fails.
  explicit RefusingValues(platform::registry::VolatileKeyStore& base) : base_(base) {}
  std::expected<void, FsError> open_folder(std::string_view folder) override { return base_.open_folder(folder); }
  std::expected<bool, FsError> create_key(std::string_view folder, std::string_view key) override {
    return base_.create_key(folder, key);
  }
  std::expected<platform::registry::KeyValues, FsError> read_key(std::string_view folder,
                                                                 std::string_view key) override {
    return base_.read_key(folder, key);
  }
  std::expected<void, FsError> set_value(std::string_view, std::string_view, std::string_view,
                                         std::uint32_t) override {
    return std::unexpected(FsError::make(FsErrorKind::other, "registry down"));
  }
  std::expected<void, FsError> delete_key(std::string_view folder, std::string_view key) override {
    return base_.delete_key(folder, key);
  }
  std::expected<bool, FsError> has_root() override { return base_.has_root(); }
  std::expected<bool, FsError> create_root() override { return base_.create_root(); }
  std::expected<bool, FsError> has_folder(std::string_view folder) override { return base_.has_folder(folder); }
  std::expected<std::vector<std::string>, FsError> list_folders() override { return base_.list_folders(); }
  std::expected<std::vector<std::string>, FsError> list_keys(std::string_view folder) override {
    return base_.list_keys(folder);
  }
  // Refused like the untyped write, so a mark cannot get through by the other way of writing.
  std::expected<void, FsError> set_typed_value(std::string_view, std::string_view, std::string_view, std::uint32_t,
                                               std::string_view) override {
    return std::unexpected(FsError::make(FsErrorKind::other, "registry down"));
  }
  std::expected<void, FsError> delete_folder(std::string_view folder) override { return base_.delete_folder(folder); }

 private:
  platform::registry::VolatileKeyStore& base_;
};

TEST(PrivilegedRuntime, AFolderThatIsThereAlreadyIsAnErrorNotAReuse) {
  for (const std::string name : {"main", "panel"}) {
    SCOPED_TRACE(name);
    Sandbox s;
    ByNameFaults faults(s.fs);
    faults.leftover_folder = name;
    // Built by hand because the sandbox's own platform goes straight to its file system and would
    // bypass these faults.
    const core::WebView2Platform platform{faults, s.faulty_keys, s.clock};
    const auto opened = open_privileged_generation(s.application(), s.checker, s.slot, s.log, platform);
    ASSERT_FALSE(opened);
    // The error is the system's own text for an existing folder, passed on unchanged.
    EXPECT_EQ(opened.error(), FsError::from_errno(EEXIST).message);
    EXPECT_EQ(s.slot.get(), nullptr) << "the slot stays empty";
  }
}

// A browser that cannot be reserved for must not stop the start. What differs between the rows is
// whether the record could at least be invalidated; if not, the process-wide flag says that it is
// uncovered.
TEST(PrivilegedRuntime, ReservationFailuresAreLoggedAndStartUpGoesOn) {
  struct Row {
    const char* name;
    bool invalidation_fails;
    std::vector<std::string> lines;
    bool uncovered;
  };
  const std::string unexpected = std::string(kReservationUnexpected) + "append denied";
  // The removal fails with "busy", yet the text expected for the file is the append's error.
  const std::string uncovered = std::string(kReservationUncovered) +
                                "append denied; the record could not be invalidated either: the boot registry could "
                                "not mark it (registry down) and its file could not change (append denied)";
  const Row rows[] = {
      // The invalidation took the record away, so the second reservation finds none.
      {"the record invalidated instead",
       false,
       {unexpected, std::string(kReservationUnexpected) + "WebView2 generation process record is missing or malformed"},
       false},
      {"the record could not be invalidated either", true, {uncovered, uncovered}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox s;
    // The flag is process-wide and nothing in the opening is relied on to clear it, so each row
    // starts from false.
    privileged_record_uncovered().store(false);
    ByNameFaults faults(s.fs);
    faults.appends_fail = true;
    faults.removals_fail = row.invalidation_fails;
    RefusingValues refusing(s.faulty_keys);
    // The cast gives both branches one type, since the two stores are different classes with a
    // common base.
    const core::WebView2Platform platform{faults,
                                          row.invalidation_fails
                                              ? static_cast<platform::registry::VolatileKeyStore&>(refusing)
                                              : s.faulty_keys,
                                          s.clock};
    const auto opened = open_privileged_generation(s.application(), s.checker, s.slot, s.log, platform);
    // The opening succeeds with its folders and slot although the main browser's reservation has
    // already failed inside it.
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(exists(opened->main));
    EXPECT_NE(s.slot.get(), nullptr);
    reserve_panel_browser(s.slot, s.log, platform);
    // Two lines are expected in both rows: the first from the opening and the second from the
    // panel's reservation.
    EXPECT_EQ(s.lines, row.lines);
    EXPECT_EQ(privileged_record_uncovered().load(), row.uncovered);
  }
  // The last row leaves the flag set, and a later test in the same process may expect it to be
  // false.
  privileged_record_uncovered().store(false);
}

TEST(PrivilegedRuntime, RecordingBrowserProcesses) {
  Sandbox s;
  ASSERT_TRUE(s.open());
  // A real child process, so the system's own reader has something to read. It has to live until
  // both recordings are done.
  platform::SleepingChild browser;
  // The start time belongs to the identity because a system can give an ended process's id to a
  // new one.
  const core::BrowserProcessIdentity identity{browser.identity().pid, browser.identity().start_time};

  // The real identity of a running process takes one reservation; the same process again leaves one entry and no
  // line. With only the main window's browser started the record is complete: a run killed now is cleared by the
  // next start.
  record_privileged_browser_process(s.slot, identity.process_id, system_process_identity_reader(), s.log, s.platform);
  record_privileged_browser_process(s.slot, identity.process_id, system_process_identity_reader(), s.log, s.platform);
  auto record = s.parsed_record();
  ASSERT_TRUE(record);
  // The one reservation has become one entry. Had the second recording counted as another browser,
  // it would have found no reservation and logged a line.
  EXPECT_EQ(record->browsers, std::vector<core::BrowserProcessIdentity>{identity});
  EXPECT_EQ(record->pending, 0U);
  EXPECT_TRUE(s.lines.empty());

  // The panel's browser takes the reservation made for it as it starts; a third was not expected: the record is
  // invalidated.
  reserve_panel_browser(s.slot, s.log, s.platform);
  EXPECT_EQ(s.parsed_record()->pending, 1U);
  // Takes the panel's reservation, which brings the pending count from 1 to 0. The next call, for
  // 4343, therefore finds nothing left to take.
  record_privileged_browser_process(s.slot, 0, reads(4242, 77), s.log, s.platform);
  EXPECT_TRUE(s.lines.empty());
  record_privileged_browser_process(s.slot, 0, reads(4343, 78), s.log, s.platform);
  ASSERT_EQ(s.lines.size(), 1U);
  EXPECT_EQ(s.lines[0],
            "privacy: a privileged WebView2 browser process was not recorded for cleanup after an unclean quit: a "
            "WebView2 browser started that this generation did not expect");
  // Read from the store below the fault wrapper: the generation's key carries the mark that its
  // record no longer covers every browser.
  const auto mark = s.keys.read_key("PrivilegedRuntimeGenerationsV1", s.slot.get()->identifier);
  EXPECT_TRUE(mark && mark->has("unrecorded"));
}

TEST(PrivilegedRuntime, AProcessThatCannotBeReadInvalidatesTheRecord) {
  struct Row {
    const char* name;
    bool invalidation_fails;
    std::vector<std::string> lines;
  };
  // Expected in both rows, as the failed reading is reported whether or not the invalidation
  // works.
  const std::string not_recorded =
      "privacy: a privileged WebView2 browser process was not recorded for cleanup after an unclean quit: the "
      "browser process could not be read";
  const Row rows[] = {
      {"invalidated", false, {not_recorded}},
      {"not even invalidated", true,
       {not_recorded, "privacy: the privileged cleanup record could not be invalidated: the boot registry could not "
                      "mark it (registry down) and its file could not change (append denied)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox s;
    ASSERT_TRUE(s.open());
    // The faults are set after the opening, because the key's name and the record's path are known
    // only then, and the opening itself needs these operations to work.
    if (row.invalidation_fails) {
      // All three ways have to fail together: marking the key, removing the record and appending
      // to it. If one still worked, the record would count as invalidated and the second line
      // would be missing.
      s.faulty_keys.fail(platform::KeyOperation::set_value, s.slot.get()->identifier,
                         FsError::make(FsErrorKind::other, "registry down"));
      s.fs.fail(FsOperation::remove_file, s.record(), FsError::make(FsErrorKind::other, "busy"));
      s.fs.fail(FsOperation::open_append_existing, s.record(), FsError::make(FsErrorKind::other, "append denied"));
    }
    // No process has id 0 on Linux's side of the reader: what the platform reads for it is refused.
    record_privileged_browser_process(s.slot, 0, system_process_identity_reader(), s.log, s.platform);
    EXPECT_EQ(s.lines, row.lines);
  }
}

TEST(PrivilegedRuntime, NothingHappensWithAnEmptySlot) {
  Sandbox s;
  PrivilegedRuntimeSlot empty;
  // The reader would give a valid identity, so the silence comes from the empty slot and not from
  // a failed reading.
  record_privileged_browser_process(empty, 1, reads(1, 1), s.log, s.platform);
  // Having nothing to remove counts as success, so an exit before any generation was opened
  // reports no leftover data.
  EXPECT_TRUE(remove_privileged_runtime_data(empty, s.log, s.platform));
  EXPECT_TRUE(s.lines.empty());
  // Unlike recording and removal, this has to tell its caller, since a browser window cannot be
  // given an environment without a generation.
  EXPECT_EQ(reserve_browser_environment(process_privileged_windows(), empty, "browser-2", s.platform).error(),
            "privileged runtime is not prepared");
}

TEST(PrivilegedRuntime, RemovalAtExitTakesTheWholeGenerationOrSaysWhyNot) {
  {
    Sandbox s;
    ASSERT_TRUE(s.open());
    const std::string generation = s.generation();
    EXPECT_TRUE(remove_privileged_runtime_data(s.slot, s.log, s.platform));
    EXPECT_FALSE(exists(generation));
    // The slot stays filled after the removal, so its identifier can still be used to show that
    // the key went along with the folder.
    EXPECT_FALSE(s.keys.read_key("PrivilegedRuntimeGenerationsV1", s.slot.get()->identifier));
    EXPECT_TRUE(s.lines.empty());
  }
  {
    Sandbox s;
    ASSERT_TRUE(s.open());
    const std::string generation = s.generation();
    // Fails for this one path, so the folder stays on disk while the rest of the platform works.
    s.fs.fail(FsOperation::remove_tree, generation, FsError::make(FsErrorKind::other, "busy"));
    EXPECT_FALSE(remove_privileged_runtime_data(s.slot, s.log, s.platform));
    ASSERT_EQ(s.lines.size(), 1U);
    // Compares just the beginning, up to the folder's path and the colon, and leaves open how the
    // reason after it is worded.
    EXPECT_TRUE(s.lines[0].starts_with("privacy: could not remove proven-exited privileged WebView2 runtime data at " +
                                       generation + ": "))
        << s.lines[0];
    // Checked on the real disk: after a reported failure the generation's folder is still there.
    EXPECT_TRUE(exists(generation));
  }
}

// The number is a set of bits: 1 stands for the main view and 2 for the panel, so 3 gives both,
// with main first.
TEST(PrivilegedRuntime, TheViewLabelsOfTheSetUpProgress) {
  EXPECT_EQ(privileged_view_labels(0), std::vector<std::string>{});
  EXPECT_EQ(privileged_view_labels(1), std::vector<std::string>{"main"});
  EXPECT_EQ(privileged_view_labels(2), std::vector<std::string>{"panel"});
  EXPECT_EQ(privileged_view_labels(3), (std::vector<std::string>{"main", "panel"}));
  // Higher bits are ignored: 0xFF has both known bits set and gives the same two labels as 3.
  EXPECT_EQ(privileged_view_labels(0xFF), (std::vector<std::string>{"main", "panel"}));
}

}  // namespace privileged_runtime_test
