/*
 * Exercises the files and registry keys that tie a WebView2 runtime folder to its generation, and
 * the measuring and deleting of such folders. An ownership marker says whose folder it is, a
 * process record lists announced and identified browsers, and a registry value marks a record that
 * can no longer be relied on. Deletion needs the exact marker and a tree without foreign links or
 * mounts. The tests act on real temporary folders through a sandbox whose file system, registry
 * and clock can be made to fail or stand still, so the failure paths and retry delays are checked
 * without real waiting.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "nomvel/core/webview2_runtime.hpp"
#include "webview2_sandbox.hpp"

namespace webview2_runtime_files_test {

using namespace nomvel::core;
using namespace nomvel::core::test_support;
using nomvel::platform::FsError;
using nomvel::platform::FsOperation;
using nomvel::platform::KeyOperation;
using Kind = WebView2GenerationKind;
using std::chrono::milliseconds;

constexpr const char* kId = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
// Differs from kId in the last character alone, so a comparison that stops early would take one
// for the other.
constexpr const char* kOtherId = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";
// Written out here and not built by the formatter under test, so a change to the stored format
// shows up as a failure.
const std::string kPrivilegedMarker = "nomvel-webview2-runtime-generation-v1\nprivileged\n" + std::string(kId) + "\n";

TEST(WebView2Advice, IsAppendedToTheReason) {
  // The advice begins with its own full stop, so the reason is passed without one.
  const auto error = with_recovery_advice("reason");
  EXPECT_EQ(error.kind, WebView2ErrorKind::other);
  EXPECT_EQ(error.message,
            "reason. Fully restart Windows and start Nomvel again so prior-boot WebView2 generations can be "
            "reclaimed. If this persists, keep Nomvel closed and move the affected runtime directory aside for "
            "manual recovery");
}

// Gives a test an empty generation folder with neither marker nor record; a test creates the ones
// it needs. The file names are spelled out here because they are part of the format on disk.
class WebView2FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(nomvel::platform::real_file_system().create_directories(folder)); }
  std::string file(const char* name) const { return folder + "/" + name; }
  std::string record() const { return file(".nomvel-webview2-processes-v1"); }
  std::string marker() const { return file(".nomvel-webview2-generation-v1"); }
  WebView2GenerationAddress address() const { return {folder, kId, Kind::privileged}; }
  bool marked_unrecorded() {
    // A missing or unreadable key counts as not marked. The value is read through s.keys, not
    // through s.faulty_keys, where the tests plant their failures.
    auto values = s.keys->read_key("PrivilegedRuntimeGenerationsV1", kId);
    return values && values->has("unrecorded");
  }

  // Must stay declared before folder: members are initialised in declaration order, and folder is
  // derived from the sandbox's directory.
  WebView2Sandbox s;
  std::string folder = s.dir / "root/gen";
};

TEST_F(WebView2FilesTest, MarkerIsExactAndWrittenOnlyOnce) {
  EXPECT_EQ(format_webview2_generation_marker(Kind::privileged, kId), kPrivilegedMarker);
  // The title line takes 38 bytes with its newline, the kind 11 and the 26-character identifier
  // 27, which makes 76. The raw private kind is spelled with one more byte, hence 77.
  EXPECT_EQ(format_webview2_generation_marker(Kind::privileged, kId).size(), 76u);
  EXPECT_EQ(format_webview2_generation_marker(Kind::raw_private, kId).size(), 77u);
  EXPECT_EQ(read_webview2_generation_marker(folder, Kind::privileged, kId, s.platform), WebView2MarkerState::absent);
  ASSERT_TRUE(write_webview2_generation_marker(folder, Kind::privileged, kId, s.platform));
  EXPECT_EQ(read_file(marker()), kPrivilegedMarker);
  EXPECT_EQ(read_webview2_generation_marker(folder, Kind::privileged, kId, s.platform), WebView2MarkerState::ours);
  // An intact marker for another kind or another identifier is foreign, not absent, so a caller
  // can tell a folder owned by something else from an unmarked one.
  EXPECT_EQ(read_webview2_generation_marker(folder, Kind::raw_private, kId, s.platform), WebView2MarkerState::foreign);
  EXPECT_EQ(read_webview2_generation_marker(folder, Kind::privileged, kOtherId, s.platform),
            WebView2MarkerState::foreign);
  EXPECT_EQ(write_webview2_generation_marker(folder, Kind::privileged, kId, s.platform).error().kind,
            WebView2ErrorKind::already_exists);
  EXPECT_EQ(read_file(marker()), kPrivilegedMarker);
}

TEST_F(WebView2FilesTest, MarkerAlmostOursIsForeign) {
  const std::string crlf = "nomvel-webview2-runtime-generation-v1\r\nprivileged\r\n" + std::string(kId) + "\r\n";
  // The near misses are 77, 79, 129 and 75 bytes long: one extra space, CRLF line endings, 53
  // extra newlines, and the last newline missing. The comparison neither trims nor normalises, and
  // the distinct sizes tell the cases apart in the trace.
  const std::string texts[] = {kPrivilegedMarker + " ", crlf, kPrivilegedMarker + std::string(129 - 76, '\n'),
                               kPrivilegedMarker.substr(0, 75)};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    write_file(marker(), text);
    EXPECT_EQ(read_webview2_generation_marker(folder, Kind::privileged, kId, s.platform),
              WebView2MarkerState::foreign);
  }
  // The exact text behind a link, and a directory of that name.
  write_file(s.dir / "elsewhere", kPrivilegedMarker);
  // The name must be free before the link can be made, since symlink fails on an existing path.
  ASSERT_EQ(unlink(marker().c_str()), 0);
  ASSERT_EQ(symlink((s.dir / "elsewhere").c_str(), marker().c_str()), 0);
  EXPECT_EQ(read_webview2_generation_marker(folder, Kind::privileged, kId, s.platform), WebView2MarkerState::foreign);
  // The link already occupies the name, so the write is refused and neither follows nor replaces
  // it.
  EXPECT_EQ(write_webview2_generation_marker(folder, Kind::privileged, kId, s.platform).error().kind,
            WebView2ErrorKind::already_exists);
  ASSERT_EQ(unlink(marker().c_str()), 0);
  ASSERT_TRUE(nomvel::platform::real_file_system().create_directory(marker()));
  EXPECT_EQ(read_webview2_generation_marker(folder, Kind::privileged, kId, s.platform), WebView2MarkerState::foreign);
}

TEST(WebView2ProcessRecordGrammar, AcceptsExactlyTheWritersForms) {
  using R = WebView2ProcessRecord;
  struct Case {
    std::string text;
    std::optional<R> expected;
  };
  // A "pending" line announces a start, and an entry line followed by "resolved" uses up one
  // announcement. Two pending lines and one resolved entry thus leave one browser and a pending
  // count of 1. An entry is two non-zero decimal numbers, the first of 32 bits and the second of
  // 64, with one space between and an optional plus sign. An entry without its complete "resolved"
  // line is refused, so a write cut short cannot pass as a finished one. The "incomplete" line is
  // what invalidation appends, and it must make the record unreadable.
  const Case cases[] = {
      {"", R{}},
      {"pending\n", R{{}, 1}},
      {"pending\n7 9\nresolved\n", R{{{7, 9}}, 0}},
      {"pending\npending\n7 9\nresolved\n", R{{{7, 9}}, 1}},
      {"pending\n+5 +5\nresolved\n", R{{{5, 5}}, 0}},
      {"pending\n4294967295 18446744073709551615\nresolved\npending\n7 9\nresolved\n",
       R{{{4294967295u, 18446744073709551615u}, {7, 9}}, 0}},
      {"pending\n7 9\n", std::nullopt},  // ends after an entry
      {"pending\n7 9\nresolved", std::nullopt},
      {"pending\n0 9\nresolved\n", std::nullopt},
      {"pending\n7 0\nresolved\n", std::nullopt},
      {"pending\n-1 9\nresolved\n", std::nullopt},
      {"pending\n7 -9\nresolved\n", std::nullopt},
      {"pending\n+ 9\nresolved\n", std::nullopt},
      {"pending\n7 +\nresolved\n", std::nullopt},
      {"pending\n7  9\nresolved\n", std::nullopt},
      {"pending\n7 9 \nresolved\n", std::nullopt},
      {"pending\n4294967296 9\nresolved\n", std::nullopt},
      {"pending\n7 18446744073709551616\nresolved\n", std::nullopt},
      {"7 9\nresolved\n", std::nullopt},                          // no pending start
      {"pending\n7 9\n8 9\nresolved\n", std::nullopt},            // entry after entry
      {"pending\n7 9\npending\nresolved\n", std::nullopt},        // pending right after an entry
      {"resolved\n", std::nullopt},
      {"pending\nincomplete\n", std::nullopt},
      {"pending\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_webview2_process_record(c.text), c.expected);
  }
  std::string full;
  // 1,024 pending starts are the most a record may hold; one more makes the whole record
  // unreadable instead of being cut off.
  for (int i = 0; i < 1024; ++i) full += "pending\n";
  EXPECT_EQ(parse_webview2_process_record(full)->pending, 1024u);
  EXPECT_EQ(parse_webview2_process_record(full + "pending\n"), std::nullopt);
}

TEST_F(WebView2FilesTest, RecordFileRefusals) {
  // A missing file gives no record, while the freshly created empty file below gives a valid
  // record with nothing in it. The two must stay distinct, because no record means that running
  // browsers may be unknown.
  EXPECT_EQ(read_webview2_process_record(folder, s.platform), std::nullopt);  // missing
  ASSERT_TRUE(create_webview2_process_record(folder, s.platform));
  EXPECT_EQ(create_webview2_process_record(folder, s.platform).error().kind, WebView2ErrorKind::already_exists);
  EXPECT_EQ(read_webview2_process_record(folder, s.platform), WebView2ProcessRecord{});
  // The byte 0xFF never occurs in valid UTF-8.
  write_file(record(), "pending\n\xFF\n");
  EXPECT_EQ(read_webview2_process_record(folder, s.platform), std::nullopt);
  std::string big;
  while (big.size() < 65'537) big += "pending\n";
  // The 8-byte lines overshoot to 65,544 bytes, so the text is cut to 65,537, one byte more than
  // 64 KiB.
  write_file(record(), big.substr(0, 65'537));
  EXPECT_EQ(read_webview2_process_record(folder, s.platform), std::nullopt);
  // The text behind the link would be a valid record, so the refusal comes from the link itself.
  write_file(s.dir / "elsewhere", "pending\n");
  ASSERT_EQ(unlink(record().c_str()), 0);
  ASSERT_EQ(symlink((s.dir / "elsewhere").c_str(), record().c_str()), 0);
  EXPECT_EQ(read_webview2_process_record(folder, s.platform), std::nullopt);
}

TEST_F(WebView2FilesTest, AnnounceThenRecordABrowser) {
  ASSERT_TRUE(create_webview2_process_record(folder, s.platform));
  // A start is announced before the browser is known: both add functions append one "pending"
  // line, and reconciling later adds the identity and "resolved".
  ASSERT_TRUE(add_webview2_process_to_record(address(), s.platform));
  EXPECT_EQ(try_add_webview2_process_to_record(address(), s.platform), true);
  ASSERT_TRUE(reconcile_webview2_process_record(address(), {7, 9}, s.platform));
  EXPECT_EQ(read_file(record()), "pending\npending\n7 9\nresolved\n");
  // Already listed: nothing is written, whatever the pending count.
  ASSERT_TRUE(reconcile_webview2_process_record(address(), {7, 9}, s.platform));
  // This uses up the second and last announcement. The repeat of {7, 9} after it still succeeds
  // with none left, so the lookup among listed browsers must come before the check for a pending
  // start.
  ASSERT_TRUE(reconcile_webview2_process_record(address(), {8, 1}, s.platform));
  ASSERT_TRUE(reconcile_webview2_process_record(address(), {7, 9}, s.platform));
  EXPECT_EQ(read_file(record()), "pending\npending\n7 9\nresolved\n8 1\nresolved\n");
  EXPECT_FALSE(marked_unrecorded());
}

TEST_F(WebView2FilesTest, AnUnexpectedBrowserInvalidatesTheRecord) {
  ASSERT_TRUE(create_webview2_process_record(folder, s.platform));
  // The record is valid but announces nothing, so an identified browser cannot be matched to a
  // start. The record is then incomplete by proof and is withdrawn, both by removing the file and
  // by marking the registry.
  const auto recorded = reconcile_webview2_process_record(address(), {7, 9}, s.platform);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind, WebView2ErrorKind::invalid_data);
  EXPECT_EQ(recorded.error().message, "a WebView2 browser started that this generation did not expect");
  EXPECT_FALSE(exists(record()));
  EXPECT_TRUE(marked_unrecorded());
  // Once invalid, always invalid.
  EXPECT_EQ(add_webview2_process_to_record(address(), s.platform).error().error.message,
            "WebView2 generation process record is missing or malformed");
}

TEST_F(WebView2FilesTest, AFullRecordRefusesAnotherStart) {
  std::string full;
  // The entry added after the loop resolves one of these 1,023 starts. With the last pending line
  // the record holds 1,023 pending starts and one browser, so the limit of 1,024 counts both
  // together.
  for (int i = 0; i < 1023; ++i) full += "pending\n";
  full += "5 6\nresolved\n";  // 1,022 pending plus one browser ...
  full += "pending\n";        // ... plus one more pending start: 1,024
  write_file(record(), full);
  // The "try" form reports a full record as false, not as an error, and leaves the file and the
  // registry untouched.
  EXPECT_EQ(try_add_webview2_process_to_record(address(), s.platform), false);
  EXPECT_EQ(read_file(record()), full);
  EXPECT_FALSE(marked_unrecorded());

  // The plain form treats the same full record as final: the start cannot be announced, so the
  // record is invalidated and the caller gets storage_full.
  const auto added = add_webview2_process_to_record(address(), s.platform);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().error.kind, WebView2ErrorKind::storage_full);
  EXPECT_EQ(added.error().message(), "WebView2 generation process record is full");
  // Empty because the invalidation itself worked; it is set when that fails too.
  EXPECT_FALSE(added.error().invalidation_error);
  EXPECT_FALSE(exists(record()));
  EXPECT_TRUE(marked_unrecorded());
}

TEST_F(WebView2FilesTest, InvalidationSucceedsWhenEitherMarkTakesEffect) {
  const FsError registry_down = FsError::make(WebView2ErrorKind::other, "registry down");
  const FsError busy = FsError::make(WebView2ErrorKind::other, "busy");
  const FsError denied = FsError::make(WebView2ErrorKind::other, "append denied");
  struct Case {
    const char* name;
    bool registry_fails, remove_fails, append_fails;
    bool succeeds;
    const char* record_after;  // nullptr: removed
  };
  // There are two independent marks: the registry value, and the file, which is removed or, if
  // that fails, given an "incomplete" line that no longer parses. One of them taking effect is
  // enough. With both file operations failing, the record still reads as valid, and the registry
  // value alone carries the mark.
  const Case cases[] = {
      {"all work", false, false, false, true, nullptr},
      {"registry only fails", true, false, false, true, nullptr},
      {"file held open", false, true, false, true, "pending\nincomplete\n"},
      {"file held open, registry down", true, true, false, true, "pending\nincomplete\n"},
      {"file unchangeable", false, true, true, true, "pending\n"},
      {"nothing works", true, true, true, false, "pending\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's sandbox, so that failures and registry values planted for one case
    // cannot reach the next.
    WebView2Sandbox s;
    const std::string folder = s.dir.path();
    const std::string record = folder + "/.nomvel-webview2-processes-v1";
    write_file(record, "pending\n");
    if (c.registry_fails) s.faulty_keys.fail(KeyOperation::set_value, kId, registry_down);
    if (c.remove_fails) s.fs.fail(FsOperation::remove_file, record, busy);
    if (c.append_fails) s.fs.fail(FsOperation::open_append_existing, record, denied);
    const auto invalidated = invalidate_webview2_process_record({folder, kId, Kind::privileged}, s.platform);
    EXPECT_EQ(invalidated.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(invalidated.error().kind, WebView2ErrorKind::other);
      // The file part names the append failure and not the earlier "busy", since appending is the
      // last resort after removal has failed.
      EXPECT_EQ(invalidated.error().message,
                "the boot registry could not mark it (registry down) and its file could not change (append denied)");
    }
    if (c.record_after) EXPECT_EQ(read_file(record), c.record_after);
    else EXPECT_FALSE(exists(record));
    auto values = s.keys->read_key("PrivilegedRuntimeGenerationsV1", kId);
    // The registry is marked even when removing the file succeeded, so neither mark is skipped
    // because the other worked.
    EXPECT_EQ(values && values->has("unrecorded"), !c.registry_fails);
  }
}

TEST_F(WebView2FilesTest, BothFailuresAreReportedWhenTheRecordCannotBeInvalidated) {
  // An empty file is a valid record without announcements, which makes the browser below
  // unexpected.
  write_file(record(), "");
  s.faulty_keys.fail(KeyOperation::set_value, kId, FsError::make(WebView2ErrorKind::other, "R"));
  s.fs.fail(FsOperation::remove_file, record(), FsError::make(WebView2ErrorKind::other, "D"));
  s.fs.fail(FsOperation::open_append_existing, record(), FsError::make(WebView2ErrorKind::other, "F"));
  const std::string invalidation = "the boot registry could not mark it (R) and its file could not change (F)";

  const auto recorded = reconcile_webview2_process_record(address(), {7, 9}, s.platform);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind, WebView2ErrorKind::invalid_data);
  // Reconciling folds the failed invalidation into the one message while keeping the kind of the
  // first error.
  EXPECT_EQ(recorded.error().message, "a WebView2 browser started that this generation did not expect"
                                      "; the record could not be invalidated either: " + invalidation);

  // The record could be neither removed nor altered, so it still reads as valid and this call gets
  // as far as the append. Its error keeps the first failure and the failed invalidation in
  // separate fields, and message() joins them.
  const auto added = add_webview2_process_to_record(address(), s.platform);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().error.message, "F");  // the append itself failed first
  ASSERT_TRUE(added.error().invalidation_error);
  EXPECT_EQ(added.error().message(), "F; the record could not be invalidated either: " + invalidation);
}

TEST_F(WebView2FilesTest, ProvenanceKeysBelongToOneBoot) {
  const auto key = s.kind_key();
  ASSERT_TRUE(create_provenance_key(key, kId));
  // Creating is strict and refuses an existing key, while ensure_provenance_key below accepts one.
  // Use the strict form where an existing key would mean that the generation is already in use.
  const auto again = create_provenance_key(key, kId);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, WebView2ErrorKind::already_exists);
  EXPECT_EQ(again.error().message, "WebView2 generation already has a current-boot provenance key");
  EXPECT_EQ(probe_provenance_key(key, kId), ProvenanceKeyState::present);
  EXPECT_EQ(probe_provenance_key(s.kind_key(Kind::raw_private), kId), ProvenanceKeyState::absent);

  // The keys do not outlive a boot: after this the same identifier probes as absent, which tells
  // an earlier boot's generation from a current one.
  s.reboot("boot-b");
  EXPECT_EQ(probe_provenance_key(key, kId), ProvenanceKeyState::absent);
  ASSERT_TRUE(ensure_provenance_key(key, kId));
  ASSERT_TRUE(ensure_provenance_key(key, kId));
  EXPECT_EQ(probe_provenance_key(key, kId), ProvenanceKeyState::present);
  ASSERT_TRUE(delete_provenance_key(key, kId));
  // Deleting a key that is already gone succeeds, so a cleanup can be repeated.
  ASSERT_TRUE(delete_provenance_key(key, kId));
  EXPECT_EQ(probe_provenance_key(key, kId), ProvenanceKeyState::absent);

  s.faulty_keys.fail(KeyOperation::read_key, kId, FsError::make(WebView2ErrorKind::other, "unreadable"));
  // An unreadable key must come back as an error. Answering "absent" would make a current
  // generation look like one left from an earlier boot.
  EXPECT_EQ(probe_provenance_key(key, kId).error().message, "unreadable");
}

// Lists one directory as holding 300,000 empty files without creating them.
class ManyEntriesFileSystem final : public nomvel::platform::FileSystem {
 public:
  explicit ManyEntriesFileSystem(std::string dir) : dir_(std::move(dir)) {}
  // Counts the status calls, which shows where the measurement stopped.
  int stats = 0;

  std::expected<nomvel::platform::FileStatus, FsError> status_no_follow(const std::string&) override {
    ++stats;
    // The same answer is given for the listed folder itself, so the test relies on the measurement
    // listing its starting folder without needing a directory status for it.
    return nomvel::platform::FileStatus{nomvel::platform::FileType::regular, 0, 0, 0};
  }
  std::expected<std::vector<std::string>, FsError> list_directory(const std::string& path,
                                                                  std::size_t limit) override {
    EXPECT_EQ(path, dir_);
    std::vector<std::string> names;
    // Honours the caller's limit as a real listing would, so a caller that asks for few names does
    // not receive all 300,000.
    for (std::size_t i = 0; i < 300'000 && i < limit; ++i) names.push_back(std::to_string(i));
    return names;
  }
  std::expected<std::string, FsError> directory_final_path(const std::string&) override { return unused(); }
  std::expected<void, FsError> create_directories(const std::string&) override { return unused(); }
  std::expected<void, FsError> create_directory(const std::string&) override { return unused(); }
  std::expected<nomvel::platform::File, FsError> open(const std::string&, nomvel::platform::OpenMode) override {
    return unused();
  }
  std::expected<nomvel::platform::File, FsError> open_locked(const std::string&) override { return unused(); }
  std::expected<void, FsError> remove_file(const std::string&) override { return unused(); }
  std::expected<void, FsError> remove_tree(const std::string&) override { return unused(); }
  std::expected<void, FsError> rename_file(const std::string&, const std::string&) override { return unused(); }

 private:
  // Converts to the result type of any operation above. An unexpected call fails the test at once
  // and also returns an error, so the code under test can still unwind.
  static std::unexpected<FsError> unused() {
    ADD_FAILURE() << "not expected";
    return std::unexpected(FsError::make(WebView2ErrorKind::other, "unused"));
  }
  std::string dir_;
};

TEST(WebView2Measurement, StopsAtTheEntryThatCrossesTheLimit) {
  WebView2Sandbox s;
  // With a budget, crossing the limit is a normal outcome recorded in over_budget; without one it
  // is an error. The counters end the same in both modes.
  for (bool budget : {true, false}) {
    SCOPED_TRACE(budget);
    ManyEntriesFileSystem many("/q");
    const WebView2Platform platform{many, s.faulty_keys, s.clock};
    GenerationCleanupCounters counters;
    const auto measured = measure_webview2_quarantine("/q", counters, budget, platform);
    // The entry that crosses the limit is counted but not examined: 250,001 are counted, while the
    // status calls are the folder plus 250,000 entries.
    EXPECT_EQ(counters.entries, 250'001u);
    EXPECT_EQ(many.stats, 250'001);  // the folder itself, then each entry below the limit
    EXPECT_EQ(counters.over_budget, budget);
    if (budget) {
      EXPECT_TRUE(measured);
    } else {
      ASSERT_FALSE(measured);
      EXPECT_EQ(measured.error().kind, WebView2ErrorKind::other);
      EXPECT_EQ(measured.error().message,
                "the quarantine contains too many filesystem entries to inspect safely" + kAdvice);
    }
  }
}

TEST_F(WebView2FilesTest, MeasurementCountsAndRefuses) {
  ASSERT_TRUE(nomvel::platform::real_file_system().create_directories(folder + "/a/b"));
  write_file(file("x"), "12345");
  write_file(file("a/y"), "123");
  write_file(file("a/b/z"), "");
  // In order: leftover, unclean, entries, bytes and the over-budget flag. Starting from non-zero
  // values shows that measuring adds to the totals, so several folders can share one set of
  // counters, and that the first two are left alone.
  GenerationCleanupCounters counters{1, 2, 10, 100, false};
  ASSERT_TRUE(measure_webview2_quarantine(folder, counters, false, s.platform));
  // x, a, a/y, a/b, a/b/z; 5 + 3 bytes.
  EXPECT_EQ(counters.entries, 15u);
  EXPECT_EQ(counters.bytes, 108u);
  EXPECT_EQ(counters.leftover, 1u);
  EXPECT_EQ(counters.unclean, 2u);

  // The entry counter already holds the largest 64-bit value, so the first entry must be reported
  // as an overflow and not wrap to 0.
  GenerationCleanupCounters at_max{0, 0, ~std::uint64_t{0}, 0, false};
  EXPECT_EQ(measure_webview2_quarantine(folder, at_max, true, s.platform).error().message,
            "WebView2 quarantine entry counter overflowed");
  // The counter is 2 below its maximum and the file adds 3, which passes the maximum by one.
  GenerationCleanupCounters bytes_near_max{0, 0, 0, ~std::uint64_t{0} - 2, false};  // a/y holds 3 bytes
  const auto overflow = measure_webview2_quarantine(file("a"), bytes_near_max, false, s.platform);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message, "the quarantine byte counter overflowed" + kAdvice);

  // Following this link would walk the whole system, so it is refused by name. Budget mode does
  // not soften this: it excuses size, not a redirecting object.
  ASSERT_EQ(symlink("/", file("a/b/up").c_str()), 0);
  GenerationCleanupCounters fresh;
  const auto linked = measure_webview2_quarantine(folder, fresh, true, s.platform);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message,
            "the quarantine contains a redirecting filesystem object at " + file("a/b/up") + kAdvice);
}

TEST_F(WebView2FilesTest, ByteBudgetIsTwoGibibytes) {
  write_file(file("sparse"), "");
  // Extends the file to exactly 2 GiB without writing data. The measurement counts the file's
  // length, not the disk space it occupies, and the limit itself is still within budget.
  ASSERT_EQ(truncate(file("sparse").c_str(), 2'147'483'648), 0);
  GenerationCleanupCounters counters;
  ASSERT_TRUE(measure_webview2_quarantine(folder, counters, true, s.platform));
  EXPECT_FALSE(counters.over_budget);
  write_file(file("one"), "1");
  // Measuring adds to the counters, so without a reset the first pass would be counted again.
  counters = {};
  ASSERT_TRUE(measure_webview2_quarantine(folder, counters, true, s.platform));
  EXPECT_TRUE(counters.over_budget);
  counters = {};
  // Outside budget mode the byte total has no such limit: the same 2,147,483,649 bytes are
  // measured without error or flag.
  ASSERT_TRUE(measure_webview2_quarantine(folder, counters, false, s.platform));
  EXPECT_FALSE(counters.over_budget);
  EXPECT_EQ(counters.bytes, 2'147'483'649u);
}

// Starts from a complete generation: marker, empty process record and a nested file. A test then
// spoils one thing, and the nested file shows whether anything was deleted.
class WebView2DeletionTest : public WebView2FilesTest {
 protected:
  void SetUp() override {
    // Creates the folder that the calls below write into, so it has to come first.
    WebView2FilesTest::SetUp();
    ASSERT_TRUE(write_webview2_generation_marker(folder, Kind::privileged, kId, s.platform));
    ASSERT_TRUE(create_webview2_process_record(folder, s.platform));
    ASSERT_TRUE(nomvel::platform::real_file_system().create_directories(folder + "/data/deep"));
    write_file(file("data/deep/f"), "x");
  }
  std::expected<void, WebView2Error> remove() {
    return delete_webview2_generation(folder, Kind::privileged, kId, s.platform);
  }
};

TEST_F(WebView2DeletionTest, DeletesAGenerationThatIsStillExactlyOurs) {
  ASSERT_TRUE(remove());
  EXPECT_FALSE(exists(folder));
  EXPECT_TRUE(remove());  // gone is deleted
  // Neither success nor an already missing folder may cost a retry delay.
  EXPECT_TRUE(s.clock.sleeps().empty());
}

TEST_F(WebView2DeletionTest, RefusesAnythingThatIsNoLongerExactlyOurs) {
  write_file(s.dir / "outside", "keep");
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string message;
  };
  const std::string lost = "WebView2 generation lost its exact ownership marker before deletion";
  const Case cases[] = {
      {"marker with a trailing space", [&] { write_file(marker(), kPrivilegedMarker + " "); }, lost},
      {"marker with CRLF", [&] { write_file(marker(), "nomvel-webview2-runtime-generation-v1\r\nprivileged\r\n" +
                                                        std::string(kId) + "\r\n"); }, lost},
      {"marker removed", [&] { unlink(marker().c_str()); }, lost},
      {"link inside", [&] { symlink((s.dir / "outside").c_str(), file("data/deep/link").c_str()); },
       "the quarantine contains a redirecting filesystem object at " + file("data/deep/link") + kAdvice},
      // Last: the fake keeps answering with the other path.
      {"moved elsewhere", [&] { s.fs.report_final_path(folder, s.dir / "elsewhere"); },
       "WebView2 generation identity changed before deletion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores what the previous case changed: the marker is rewritten, and the link is removed if
    // there is one, its absence being no error here. Otherwise a later case could be refused for
    // an earlier reason.
    write_file(marker(), kPrivilegedMarker);
    unlink(file("data/deep/link").c_str());
    c.change();
    const auto removed = remove();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, c.message);
    // All checks come before any removal, so a refusal leaves even the deepest file in place.
    EXPECT_TRUE(exists(file("data/deep/f")));
  }
  EXPECT_EQ(read_file(s.dir / "outside"), "keep");
}

// A browser killed in its folder leaves its process-singleton links ("<host>-<pid>" and the socket's path): they go
// with the generation, and what they point to stays.
TEST_F(WebView2DeletionTest, TheSingletonLinksAKilledBrowserLeftGoWithItAndTheirTargetsStay) {
  ASSERT_TRUE(nomvel::platform::real_file_system().create_directories(folder + "/main"));
  write_file(s.dir / "outside", "keep");
  for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
    // These links point outside just like the refused "data/deep/link"; they differ in name and
    // place. The target must survive, so the links are removed without being followed.
    ASSERT_EQ(symlink((s.dir / "outside").c_str(), file((std::string("main/") + name).c_str()).c_str()), 0) << name;
  }
  ASSERT_TRUE(remove());
  EXPECT_FALSE(exists(folder));
  EXPECT_EQ(read_file(s.dir / "outside"), "keep");
}

TEST_F(WebView2DeletionTest, AGenerationFolderThatIsALinkIsNeverFollowed) {
  // The real folder keeps its valid marker behind the link, so a check that followed the link
  // would find everything in order and delete it.
  ASSERT_EQ(rename(folder.c_str(), (s.dir / "real-gen").c_str()), 0);
  ASSERT_EQ(symlink((s.dir / "real-gen").c_str(), folder.c_str()), 0);
  const auto removed = remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "runtime path is not a direct directory: " + folder);
  EXPECT_TRUE(exists(s.dir / "real-gen/data/deep/f"));
}

// A bind mount inside a generation shows a folder from outside it on the same device: it is refused as a link is,
// and nothing outside is lost. The mount needs a mount namespace of the test's own, which root (as in CI) may make.
TEST_F(WebView2DeletionTest, AMountPointInsideIsRefused) {
  if (unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "a private mount namespace needs CAP_SYS_ADMIN: " << std::strerror(errno);
  }
  // Makes the mounts private throughout the new namespace. Without this the bind mount below could
  // propagate back to the host where mounts are shared.
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_TRUE(nomvel::platform::real_file_system().create_directories(s.dir / "outside"));
  write_file(s.dir / "outside/keep", "keep");
  ASSERT_TRUE(nomvel::platform::real_file_system().create_directories(file("data/deep/mnt")));
  ASSERT_EQ(mount((s.dir / "outside").c_str(), file("data/deep/mnt").c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);

  const auto removed = remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "the quarantine contains a mount point at " + file("data/deep/mnt") + kAdvice);
  EXPECT_EQ(read_file(s.dir / "outside/keep"), "keep");
  EXPECT_TRUE(exists(file("data/deep/f")));
  GenerationCleanupCounters counters;
  // Starting the measurement at the mount point itself is refused as well, so the check covers the
  // folder passed in and not just what lies below it.
  EXPECT_EQ(measure_webview2_quarantine(file("data/deep/mnt"), counters, true, s.platform).error().message,
            "the quarantine contains a mount point at " + file("data/deep/mnt") + kAdvice);
  // The process stays in the new namespace after this test, so the mount is taken away here. The
  // lazy form detaches it even if something still uses it.
  EXPECT_EQ(umount2(file("data/deep/mnt").c_str(), MNT_DETACH), 0);
}

TEST_F(WebView2DeletionTest, RetriesEightTimesFiftyMillisecondsApart) {
  const FsError busy = FsError::make(WebView2ErrorKind::other, "busy");
  // Just the first two attempts fail: the third succeeds after two delays, and none follows the
  // success.
  s.fs.fail(FsOperation::remove_tree, folder, busy, 2);
  ASSERT_TRUE(remove());
  EXPECT_EQ(s.clock.sleeps(), (std::vector<milliseconds>{milliseconds(50), milliseconds(50)}));
  EXPECT_FALSE(exists(folder));

  // A fresh sandbox, because the first clock already holds two delays and its planted failure is
  // used up.
  WebView2Sandbox other;
  const std::string gen = other.dir / "gen";
  ASSERT_TRUE(other.fs.create_directory(gen));
  ASSERT_TRUE(write_webview2_generation_marker(gen, Kind::raw_private, kId, other.platform));
  other.fs.fail(FsOperation::remove_tree, gen, busy);
  const auto removed = delete_webview2_generation(gen, Kind::raw_private, kId, other.platform);
  // The last failure is returned unchanged, without the recovery advice that the refusals above
  // carry.
  EXPECT_EQ(removed.error(), busy);
  EXPECT_EQ(other.fs.calls(FsOperation::remove_tree, gen), 8);
  // The delay also follows the eighth and last failure, so eight attempts record eight delays, 400
  // milliseconds on the sandbox's clock.
  EXPECT_EQ(other.clock.sleeps(), std::vector<milliseconds>(8, milliseconds(50)));
}

}  // namespace
