/*
 * Exercises the rules that bind a WebView2 profile to one browser process, from reading the
 * reported folder and version to releasing or quarantining the profile when that process changes
 * or ends. Many tests let verify_browser_process_provenance fill tables.captured_environments for
 * a profile, then alter one recorded fact or end the browser child, and read the verdict together
 * with the sets in ViewConstructionTables. After such a verdict, a profile in failed_builds and
 * releasing is quarantined, one in releasing alone is retiring. Captured stderr is part of what is
 * checked, so capture has to begin after the set-up and end before the next capture.
 */
#include "nomvel/engine/environment_provenance.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "exit_host_rig.hpp"
#include "exit_rig.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/browser_exit.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/registry/key_store.hpp"

namespace {

using namespace nomvel::engine;
using exit_rig::ExitHost;
using exit_rig::LoopRig;
using exit_rig::TestEnvironment;
namespace wv = nomvel::platform::webview2;

// ---- bounded texts ------------------------------------------------------------------------------------------------

std::string repeated(std::string_view piece, std::size_t count) {
  // The count is of repetitions, not bytes: a four-byte piece repeated 16,383 times gives 65,532
  // bytes.
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

TEST(BoundedWideText, TextsAreTakenWithinTheirUnitAndByteBoundsAndRefusedBeyond) {
  const std::string folder_limit = repeated("a", 32'767);
  // Each four-byte character takes two UTF-16 units, so this is 16,383 * 2 + 1 = 32,767 units,
  // exactly the folder limit, although it is 65,533 bytes long. A check that counted characters or
  // bytes would give a different answer here than for folder_limit.
  const std::string pairs_at_limit = repeated("\xF0\x9F\x98\x80", 16'383) + "a";
  struct Case {
    std::string name;
    std::optional<std::string> text;
    WideTextBound bound;
    // On success this is the text after repair, which can differ from the input: ill-formed parts
    // come back as U+FFFD and text after a NUL is gone.
    std::expected<std::string, WideTextRefusal> taken;
  };
  // The two byte refusals keep within the unit bound so that only the byte bound can trip: 32,768
  // four-byte characters are 65,536 units, under 70,000, but 131,072 bytes, over 131,068; 86
  // three-byte characters are 86 units but 258 bytes. An encoded lone surrogate becomes one
  // U+FFFD, two matching halves join into one character, and three stray bytes become three
  // U+FFFD. The NUL case passes the length 5 explicitly because a std::string built from the bare
  // literal would already stop at the NUL.
  const std::vector<Case> cases = {
      {"a folder of 32,767 units", folder_limit, kUserDataFolderBound, folder_limit},
      {"one unit more", repeated("a", 32'768), kUserDataFolderBound, std::unexpected(WideTextRefusal::units)},
      {"a character beyond U+FFFF counts two units", pairs_at_limit, kUserDataFolderBound, pairs_at_limit},
      {"two units more", pairs_at_limit + "\xF0\x9F\x98\x80", kUserDataFolderBound,
       std::unexpected(WideTextRefusal::units)},
      {"more UTF-8 bytes than the folder's bound", repeated("\xF0\x9F\x98\x80", 32'768), {70'000, 131'068},
       std::unexpected(WideTextRefusal::bytes)},
      {"a version of 256 units", repeated("1", 256), kBrowserVersionBound, repeated("1", 256)},
      {"a version of 257 units", repeated("1", 257), kBrowserVersionBound, std::unexpected(WideTextRefusal::units)},
      {"a version of 86 units in 258 bytes", repeated("\xE2\x82\xAC", 86), kBrowserVersionBound,
       std::unexpected(WideTextRefusal::bytes)},
      {"a missing string", std::nullopt, kBrowserVersionBound, std::string()},
      {"an unpaired high surrogate", std::string("a\xED\xA0\x80z"), kBrowserVersionBound,
       std::string("a\xEF\xBF\xBDz")},
      {"an unpaired low surrogate", std::string("\xED\xB8\x80"), kBrowserVersionBound, std::string("\xEF\xBF\xBD")},
      {"a pair in two encoded halves", std::string("\xED\xA0\xBD\xED\xB8\x80"), kBrowserVersionBound,
       std::string("\xF0\x9F\x98\x80")},
      {"a byte that starts no character", std::string("\xFF\xC0\xAF"), kBrowserVersionBound,
       std::string("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"the text ends at its NUL", std::string("ab\0cd", 5), kBrowserVersionBound, std::string("ab")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent text has to reach the function as nullopt and not as an empty view, otherwise the
    // case of the missing string would test nothing of its own. The view points into the case,
    // which outlives the call.
    const auto text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(take_bounded_wide_string(text, c.bound), c.taken);
  }
}

// ---- exact paths ---------------------------------------------------------------------------------------------------

// The real file system, except that the kernel's answer for `swapped` comes after the folder there was moved aside
// and another made in its place: the path reads the same, the folder is another.
class SwappingFileSystem final : public nomvel::platform::FileSystem {
 public:
  explicit SwappingFileSystem(std::string swapped) : swapped_(std::move(swapped)) {}
  // Limits the swap to the first matching question and lets the test confirm that the code under
  // test asked for the final path at all.
  bool swapped = false;
  using Status = std::expected<nomvel::platform::FileStatus, nomvel::platform::FsError>;
  using Done = std::expected<void, nomvel::platform::FsError>;
  using Opened = std::expected<nomvel::platform::File, nomvel::platform::FsError>;
  Status status_no_follow(const std::string& path) override { return base_.status_no_follow(path); }
  std::expected<std::string, nomvel::platform::FsError> directory_final_path(const std::string& path) override {
    if (path == swapped_ && !swapped) {
      // The old folder is moved and not deleted: while it exists, the file system cannot give its
      // inode number to the new folder, so the two stay distinguishable. The rename has to come
      // first, since create_directory on an occupied path would leave the same folder in place.
      std::filesystem::rename(path, path + ".moved");
      std::filesystem::create_directory(path);
      swapped = true;
    }
    // The answer is read after the swap, so it spells the same path while already describing the
    // new folder.
    return base_.directory_final_path(path);
  }
  Opened open_directory(const std::string& path) override { return base_.open_directory(path); }
  Done create_directories(const std::string& path) override { return base_.create_directories(path); }
  Done create_directory(const std::string& path) override { return base_.create_directory(path); }
  std::expected<std::vector<std::string>, nomvel::platform::FsError> list_directory(const std::string& path,
                                                                                    std::size_t limit) override {
    return base_.list_directory(path, limit);
  }
  Opened open(const std::string& path, nomvel::platform::OpenMode mode) override { return base_.open(path, mode); }
  Opened open_locked(const std::string& path) override { return base_.open_locked(path); }
  Done remove_file(const std::string& path) override { return base_.remove_file(path); }
  Done rename_file(const std::string& from, const std::string& to) override { return base_.rename_file(from, to); }
  Done remove_tree(const std::string& path) override { return base_.remove_tree(path); }

 private:
  nomvel::platform::FileSystem& base_ = nomvel::platform::real_file_system();
  std::string swapped_;
};

// The folder the path named when the check began must be the one it names at its end: a folder replaced while the
// canonical spelling was read is refused, and a failing system call passes its own error on.
TEST(CanonicalUdfPath, AFolderReplacedDuringTheCheckIsRefusedAndAFailedCallAnswersItsError) {
  nomvel::platform::ScratchDirectory scratch;
  // The scratch directory may be reached through a symbolic link. Starting from its canonical
  // spelling lets the unswapped round expect its own input back unchanged.
  const std::string base = std::filesystem::canonical(scratch.path()).string();
  const std::string folder = base + "/profile";
  std::filesystem::create_directories(folder);
  // The first round is the control: the same folder through the same wrapper must be accepted, so
  // a refusal in the second round can come only from the swap.
  for (const bool swap : {false, true}) {
    SCOPED_TRACE(swap);
    SwappingFileSystem fs(swap ? folder : std::string());
    const auto projected = canonical_udf_path(fs, folder);
    // Without this check the second round could pass on a refusal that had nothing to do with a
    // replaced folder.
    EXPECT_EQ(fs.swapped, swap);
    if (swap) {
      EXPECT_EQ(projected, std::unexpected(std::string(kInexactUserDataPathText)));
    } else {
      EXPECT_EQ(projected, folder);
    }
  }
  nomvel::platform::FaultInjectingFileSystem failing;
  // Only this operation on this one path is made to fail; the folder itself exists and was
  // accepted in the loop above.
  failing.fail(nomvel::platform::FsOperation::status_no_follow, folder,
               nomvel::platform::FsError::make(nomvel::platform::FsErrorKind::other, "too many open files"));
  const auto refused = canonical_udf_path(failing, folder);
  // An assertion and not an expectation, because error() may not be called on a result that holds
  // a value.
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("too many open files"), std::string::npos) << refused.error();
}

// ---- the reported folder and version ------------------------------------------------------------------------------

TEST(VerifyUserDataFolder, TheReportedFolderMustBeTheExpectedOneAndTheVersionAdmitted) {
  nomvel::platform::ScratchDirectory scratch;
  const std::string base = std::filesystem::canonical(scratch.path()).string();
  std::filesystem::create_directories(base + "/profile");
  // The other folder really exists, so its refusal is for being a different folder and not for
  // being absent.
  std::filesystem::create_directories(base + "/other");
  const std::string expected = base + "/profile";
  LoopRig rig;
  struct Case {
    std::string name;
    // The outer nullopt means that the environment offers no interface for the folder, which must
    // end in E_NOINTERFACE; otherwise the inner result is what the environment reports.
    std::optional<wv::Result<std::string>> folder;
    wv::Result<std::string> version;
    std::expected<void, ProvenanceFailure> verdict;
  };
  const std::string version = "157.0.4341.42";
  // The doubled slash passes, so folders are compared in normalised form and not as raw text. The
  // over-limit folder is a slash plus 32,767 letters, 32,768 units and one too many. Over-limit
  // texts answer E_INVALIDARG with a message that does not repeat them, while a mismatch, a
  // relative path or a refused version answers E_ACCESSDENIED and quotes the value. The refused
  // version has three parts where the admitted one has four, hence wrong_count.
  const std::vector<Case> cases = {
      {"the folder itself", expected, version, {}},
      {"the folder in another spelling", base + "//profile", version, {}},
      {"another folder", base + "/other", version,
       std::unexpected(ProvenanceFailure{wv::E_ACCESSDENIED, "actual WebView2 user-data folder " + base +
                                                                 "/other does not match " + expected})},
      {"a folder the rule cannot normalise", std::string("relative/profile"), version,
       std::unexpected(ProvenanceFailure{wv::E_ACCESSDENIED,
                                         "cannot verify actual WebView2 user-data folder relative/profile against " +
                                             expected + ": WebView2 user-data path must be absolute"})},
      {"an over-limit folder", "/" + repeated("a", 32'767), version,
       std::unexpected(ProvenanceFailure{wv::E_INVALIDARG, "WebView2 returned an over-limit user-data folder"})},
      {"an over-limit version", expected, repeated("1", 257),
       std::unexpected(ProvenanceFailure{wv::E_INVALIDARG, "WebView2 returned an over-limit browser version"})},
      {"a refused version", expected, std::string("157.0.4341"),
       std::unexpected(ProvenanceFailure{
           wv::E_ACCESSDENIED,
           "actual WebView2 environment runtime 157.0.4341 failed admission: " +
               std::string(nomvel::core::webview2_version_error_text(nomvel::core::WebView2VersionError::wrong_count))})},
      {"no folder interface", std::nullopt, version,
       std::unexpected(ProvenanceFailure{wv::E_NOINTERFACE, std::string(kUnverifiedFolderPrefix) +
                                                                wv::hr_text(wv::E_NOINTERFACE)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case keeps one case's folder and version from reaching the
    // next.
    TestEnvironment environment(rig.loop);
    environment.user_data_folder = c.folder;
    environment.browser_version = c.version;
    EXPECT_EQ(verify_user_data_folder(environment, expected), c.verdict);
  }
}

// ---- browser-process provenance -----------------------------------------------------------------------------------

ViewKey provenance_profile() { return ViewKey{7, 9}; }

// A profile whose browser's provenance was just established, with its captured records.
struct CapturedProfile {
  // The order of the members matters: the environment is made from the rig and the pid is read
  // from the environment. Destruction runs the other way, so the rig's loop is still there while
  // the tables and their observers go.
  LoopRig rig;
  ViewConstructionTables tables;
  std::shared_ptr<TestEnvironment> environment = rig.environment();
  std::uint32_t pid = environment->browser_pid();
  explicit CapturedProfile(const ViewKey& profile) {
    // The profile is unknown to the empty tables, so this call creates its records. GoogleTest's
    // ASSERT macros cannot be used in a constructor, so a failure here is noted and the test goes
    // on; tests that dereference the records check them first.
    EXPECT_EQ(verify_browser_process_provenance(tables, profile, environment, pid), pid);
  }
};

// Looks at failed_builds and releasing, not at the separate set tables.quarantined, which
// quarantine_profile_now fills. A profile that is merely retiring is in releasing alone and gives
// false.
bool quarantined_profile(const ViewConstructionTables& tables) {
  return tables.failed_builds.contains(provenance_profile()) && tables.releasing.contains(provenance_profile());
}

// A known profile passes only while all six re-checks hold; the failed ones are written in their order, and the
// profile is quarantined and then refused before any check. A browser that merely ended is the exception below.
TEST(BrowserProcessProvenance, AKnownProfilePassesOnlyWhileEveryReCheckHolds) {
  struct Case {
    std::string name;
    // The records are altered in place, while pid and asked are the arguments of the coming call.
    // Both are passed by reference so that a case can make either side disagree with the other.
    std::function<void(CapturedEnvironment&, TestEnvironment&, std::uint32_t& pid,
                       std::shared_ptr<wv::Environment>& asked)>
        change;
    // The causes joined by a comma and a space, without the fixed start of the line. An empty text
    // marks the case that must pass, and the loop branches on it.
    std::string warning;
  };
  // Raising the asked pid yields only the first cause, not the one about the observer, so the
  // observer's process is compared with the recorded browser and not with the asked pid. In the
  // case of the observed exit the child still runs, which is a contradiction and therefore
  // quarantines; the next test covers an exit whose process is really gone.
  const std::vector<Case> cases = {
      {"nothing changed", [](auto&, auto&, auto&, auto&) {}, ""},
      {"a new browser pid", [](auto&, auto&, std::uint32_t& pid, auto&) { pid += 1; }, "the browser process changed"},
      {"the observer watches another", [](CapturedEnvironment& r, auto&, auto&, auto&) { r.watched_process += 1; },
       "the exit observer watches another process"},
      {"the exit was observed",
       [](CapturedEnvironment& r, auto&, auto&, auto&) { settle_browser_exit(*r.exit_record, true, false); },
       "the browser process exit was already observed"},
      {"another environment",
       [](auto&, auto&, auto&, std::shared_ptr<wv::Environment>& asked) {
         asked = std::make_shared<TestEnvironment>(static_cast<TestEnvironment&>(*asked).loop());
       },
       "the environment changed"},
      {"no version observer", [](CapturedEnvironment& r, auto&, auto&, auto&) { r.version_observer.reset(); },
       "no runtime version observer"},
      {"two checks at once",
       [](CapturedEnvironment& r, auto&, std::uint32_t& pid, auto&) {
         pid += 1;
         r.version_observer.reset();
       },
       "the browser process changed, no runtime version observer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal stays with the profile, so each case needs its own tables and its own browser.
    CapturedProfile captured(provenance_profile());
    ViewConstructionTables& tables = captured.tables;
    auto& environment = captured.environment;
    std::uint32_t pid = captured.pid;
    // at() throws when the capture failed, where operator[] would insert an empty record and let
    // the case run on an incomplete profile.
    CapturedEnvironment& record = tables.captured_environments.at(provenance_profile());
    // The cases dereference exit_record, so the test has to stop here if the capture left it
    // empty.
    ASSERT_TRUE(record.process && record.exit_record && record.version_observer);
    EXPECT_EQ(record.watched_process, pid);
    // The whole identity is compared, not the pid alone. It also carries the start time, so a
    // later process that was given the same pid would not match.
    EXPECT_EQ(record.browser, environment->browser.identity());
    // A separate pointer, so that a case can ask with another environment while the captured one
    // stays available for the second call below.
    std::shared_ptr<wv::Environment> asked = environment;
    c.change(record, *environment, pid, asked);
    testing::internal::CaptureStderr();
    const auto verdict = verify_browser_process_provenance(tables, provenance_profile(), asked, pid);
    // This also ends the capture. GoogleTest allows one stderr capture at a time, so it has to
    // happen before the next CaptureStderr.
    const std::string lines = testing::internal::GetCapturedStderr();
    if (c.warning.empty()) {
      EXPECT_EQ(verdict, pid);
      EXPECT_EQ(lines, "");
      EXPECT_FALSE(quarantined_profile(tables));
      continue;
    }
    // The caller gets one fixed text whichever check failed; the cause appears only in the warning
    // line.
    EXPECT_EQ(verdict, std::unexpected(ProvenanceFailure{wv::E_UNEXPECTED, std::string(kGenerationChangedText)}));
    EXPECT_EQ(lines, "engine: warning: WebView2 profile provenance failed: " + c.warning + "\n");
    EXPECT_TRUE(quarantined_profile(tables));
    testing::internal::CaptureStderr();
    // The captured environment is passed again and not the altered one. In the case of another
    // environment no argument is wrong any more, so the refusal rests on the quarantine alone. The
    // silence shows that the re-checks, which would have warned, were not run.
    EXPECT_EQ(verify_browser_process_provenance(tables, provenance_profile(), environment, pid),
              std::unexpected(ProvenanceFailure{wv::E_UNEXPECTED, std::string(kRefusedProfileText)}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// A browser that ended while a view of it was built (its exit seen or not yet) fails the view without a warning and
// leaves the profile retiring, not quarantined, for its exit to release; ended with anything else changed, it is
// quarantined as before.
TEST(BrowserProcessProvenance, ABrowserThatEndedDuringABuildRetiresItsProfileWithoutQuarantine) {
  struct Case {
    std::string name;
    std::function<void(CapturedEnvironment&, std::uint32_t& pid)> also;
    bool quarantined;
  };
  // The first flag of settle_browser_exit tells whether the event named the recorded browser. True
  // agrees with the ended process and leaves the profile retiring; false makes the observer
  // invalid and quarantines it although the process is gone. The last case adds one changed fact
  // to a real exit, which is enough for a quarantine.
  const std::vector<Case> cases = {
      {"the exit not yet seen", [](auto&, auto&) {}, false},
      {"the exit seen", [](CapturedEnvironment& r, auto&) { settle_browser_exit(*r.exit_record, true, false); }, false},
      {"an exit event of another",
       [](CapturedEnvironment& r, auto&) { settle_browser_exit(*r.exit_record, false, false); }, true},
      {"a new browser pid too", [](auto&, std::uint32_t& pid) { pid += 1; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedProfile captured(provenance_profile());
    ViewConstructionTables& tables = captured.tables;
    auto& environment = captured.environment;
    std::uint32_t pid = captured.pid;
    // The child ends before the case adds its change, so in each round the re-check finds a
    // process that is no longer running.
    environment->browser.exit_now();
    c.also(tables.captured_environments.at(provenance_profile()), pid);
    testing::internal::CaptureStderr();
    const auto verdict = verify_browser_process_provenance(tables, provenance_profile(), environment, pid);
    const std::string lines = testing::internal::GetCapturedStderr();
    // The profile is in releasing either way, so that set alone does not tell a retiring profile
    // from a quarantined one; failed_builds does.
    EXPECT_TRUE(tables.releasing.contains(provenance_profile()));
    EXPECT_EQ(tables.failed_builds.contains(provenance_profile()), c.quarantined);
    if (c.quarantined) {
      EXPECT_EQ(verdict, std::unexpected(ProvenanceFailure{wv::E_UNEXPECTED, std::string(kGenerationChangedText)}));
      // A search and not a comparison, since these cases have a second cause in the same line, for
      // example the changed browser process.
      EXPECT_NE(lines.find("the browser process is no longer running"), std::string::npos) << lines;
      continue;
    }
    EXPECT_EQ(verdict, std::unexpected(ProvenanceFailure{wv::E_UNEXPECTED, std::string(kProcessGoneText)}));
    EXPECT_EQ(lines, "");
    // The records have to survive this failure: they hold the exit observer through which the
    // retiring profile is released later. Dropping them would leave it in releasing with nothing
    // to end the wait.
    EXPECT_TRUE(tables.captured_environments.contains(provenance_profile()));
  }
}

// A new profile's records come whole or the profile is quarantined; the exit stays tracked when only the
// runtime-version observer failed.
TEST(BrowserProcessProvenance, ANewProfileGetsItsRecordsWholeOrIsQuarantined) {
  struct Case {
    std::string name;
    std::function<void(ViewConstructionTables&, TestEnvironment&, std::uint32_t& pid)> prepare;
    wv::Hr hr;
    // True where a record must still be in the table after the failure, either because it was
    // there before the call or because its exit observer is already registered.
    bool records_kept;
  };
  // operator[] alone creates the incomplete record of the first case, and the failed call leaves
  // it in place. A refused exit handler leaves no record, while a refused version observer, which
  // fails with the exit already tracked, keeps it. In the last case the counter stands at the
  // largest 64-bit value, where a further step would wrap to 0; the call answers E_OUTOFMEMORY
  // instead.
  const std::vector<Case> cases = {
      {"an environment record without a browser record",
       [](ViewConstructionTables& t, TestEnvironment&, auto&) { t.captured_environments[provenance_profile()]; },
       wv::E_UNEXPECTED, true},
      {"pid 0", [](auto&, auto&, std::uint32_t& pid) { pid = 0; }, wv::E_INVALIDARG, false},
      {"no exit interface", [](auto&, TestEnvironment& e, auto&) { e.offer_environment5 = false; }, wv::E_POINTER,
       false},
      {"a refused exit handler", [](auto&, TestEnvironment& e, auto&) { e.add_exit_failure = wv::E_FAIL; }, wv::E_FAIL,
       false},
      {"a refused version observer", [](auto&, TestEnvironment& e, auto&) { e.add_version_failure = wv::E_ACCESSDENIED; },
       wv::E_ACCESSDENIED, true},
      {"observer generations spent",
       [](auto&, auto&, auto&) {
         browser_observer_sequence().store(std::numeric_limits<std::uint64_t>::max());
       },
       wv::E_OUTOFMEMORY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared by the whole test process and one case below exhausts it, so its value
    // is kept to be put back.
    const std::uint64_t sequence = browser_observer_sequence().load();
    LoopRig rig;
    ViewConstructionTables tables;
    auto environment = rig.environment();
    std::uint32_t pid = environment->browser_pid();
    c.prepare(tables, *environment, pid);
    const auto verdict = verify_browser_process_provenance(tables, provenance_profile(), environment, pid);
    // Restored straight after the call and before the assertion, which leaves the test at once
    // when it fails. In the other order such a failure would leave the exhausted counter to each
    // later test that registers an observer.
    browser_observer_sequence().store(sequence);
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error().hr, c.hr);
    EXPECT_TRUE(quarantined_profile(tables));
    EXPECT_EQ(tables.captured_environments.contains(provenance_profile()), c.records_kept);
  }
}

// The observer of a new profile watches exactly its browser: the browser's end moves it to exited, an event naming
// another process makes it invalid.
TEST(BrowserProcessProvenance, TheExitObserverSettlesOnlyForTheRecordedBrowser) {
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named);
    LoopRig rig;
    ViewConstructionTables tables;
    auto environment = rig.environment();
    const std::uint32_t pid = environment->browser_pid();
    ASSERT_EQ(verify_browser_process_provenance(tables, provenance_profile(), environment, pid), pid);
    const auto& record = tables.captured_environments.at(provenance_profile());
    // One handler of each kind shows that establishing the provenance registered its observers
    // exactly once.
    EXPECT_EQ(environment->exit_handlers(), 1u);
    EXPECT_EQ(environment->version_handlers(), 1u);
    // The browser really ends in both rounds, so the invalid state can come only from the pid that
    // the event names, here pid + 1.
    environment->browser.exit_now();
    environment->raise_exit_as(wv::BrowserProcessExitKind::NORMAL, named ? pid : pid + 1);
    EXPECT_EQ(record.exit_record->state(), named ? BrowserExitState::exited : BrowserExitState::invalid);
    // The held process reports the end by itself, even in the round whose event named another
    // process. The event and the process are two independent proofs.
    EXPECT_TRUE(record.process->signalled());
  }
}

// ---- provenance waiters ------------------------------------------------------------------------------------------

// What the waiters of the profile were told, in order.
struct ToldWaiters {
  std::vector<ProvenanceOutcome> told;
  ProvenanceWaiter waiter() {
    // The waiter keeps a pointer to this object, so the object must neither move nor go away while
    // the waiter is registered.
    return [this](const ProvenanceOutcome& outcome) { told.push_back(outcome); };
  }
};

// Every failure tells the profile's waiters its failure and drops them, and so does an established provenance with
// the process id; a further waiter beyond the limit is refused.
TEST(BrowserProcessProvenance, TheProfilesWaitersAreToldTheOutcomeOnceAndDropped) {
  // How the profile stands before the waiters come: the construction that follows tells them.
  enum class Before { New, Known, KnownThenChanged, Incomplete, NoVersionObserver };
  // The second value tells whether the coming verification succeeds. KnownThenChanged and
  // Incomplete fail on existing records, NoVersionObserver while new ones are being made.
  const std::pair<Before, bool> cases[] = {
      {Before::New, true},
      {Before::Known, true},
      {Before::KnownThenChanged, false},
      {Before::Incomplete, false},
      {Before::NoVersionObserver, false},
  };
  for (const auto& [before, established] : cases) {
    SCOPED_TRACE(static_cast<int>(before));
    LoopRig rig;
    ViewConstructionTables tables;
    auto environment = rig.environment();
    std::uint32_t pid = environment->browser_pid();
    if (before == Before::Known || before == Before::KnownThenChanged)
      ASSERT_EQ(verify_browser_process_provenance(tables, provenance_profile(), environment, pid), pid);
    // Changed only after the set-up call above, which recorded the real pid; the call under test
    // then sees a different browser.
    if (before == Before::KnownThenChanged) pid += 1;
    if (before == Before::Incomplete) tables.captured_environments[provenance_profile()];
    if (before == Before::NoVersionObserver) environment->add_version_failure = wv::E_ACCESSDENIED;
    ToldWaiters first;
    ToldWaiters second;
    // Added after the set-up, because a successful verification tells and drops the waiters too
    // and would have used these up before the call under test.
    ASSERT_TRUE(add_provenance_waiter(tables, provenance_profile(), first.waiter()));
    ASSERT_TRUE(add_provenance_waiter(tables, provenance_profile(), second.waiter()));
    testing::internal::CaptureStderr();
    const auto verdict = verify_browser_process_provenance(tables, provenance_profile(), environment, pid);
    // Some of these cases write a warning. It is captured only to keep it out of the test output;
    // its text is checked in the tests above.
    static_cast<void>(testing::internal::GetCapturedStderr());
    EXPECT_EQ(verdict.has_value(), established);
    // Comparing with a list of one element shows that the waiter was told once, not twice, and
    // that it got the very outcome the caller got, failure included.
    EXPECT_EQ(first.told, std::vector<ProvenanceOutcome>{verdict});
    EXPECT_EQ(second.told, std::vector<ProvenanceOutcome>{verdict});
    // The entry itself has to go, not just its contents: the process-group ceiling counts a
    // profile with an empty waiter entry as holding a place.
    EXPECT_FALSE(tables.provenance_waiters.contains(provenance_profile()));
  }

  ViewConstructionTables tables;
  // Sized once with one element more than the limit and never grown. Growing it would move the
  // elements and leave the registered waiters pointing at the old ones.
  std::vector<ToldWaiters> waiting(kProvenanceWaiterLimit + 1);
  for (std::size_t i = 0; i < kProvenanceWaiterLimit; ++i)
    EXPECT_TRUE(add_provenance_waiter(tables, provenance_profile(), waiting[i].waiter()));
  EXPECT_FALSE(add_provenance_waiter(tables, provenance_profile(), waiting.back().waiter()));
  // The same waiter is accepted for another key, so the limit counts per profile and not over the
  // whole table.
  EXPECT_TRUE(add_provenance_waiter(tables, ViewKey{1, 2}, waiting.back().waiter()));
  // The refused waiter must not have been stored in spite of the refusal.
  EXPECT_EQ(tables.provenance_waiters.at(provenance_profile()).size(), kProvenanceWaiterLimit);
}

// ---- the exit observer ---------------------------------------------------------------------------------------------

// A profile whose browser is recorded, with its exit observer and runtime-version observer, in a real child process.
struct ExitCheckRig {
  // The host is built on the tables and the environment on the loop, so each has to be declared
  // after what it uses.
  LoopRig loop;
  ViewConstructionTables tables;
  ExitHost rest{tables};
  std::shared_ptr<TestEnvironment> environment = loop.environment();
  std::uint32_t pid = environment->browser_pid();
  ExitCheckRig() {
    // The check requires the native profile record to be the recorded environment. Starting from
    // agreement leaves it to single cases to remove or replace it.
    rest.native = environment;
    EXPECT_EQ(verify_browser_process_provenance(tables, provenance_profile(), environment, pid), pid);
  }
  CapturedEnvironment& record() { return tables.captured_environments.at(provenance_profile()); }
};

// The records of a profile's previous browser are released only when nothing holds the profile, the records agree
// and the exit of exactly that process is proven, by its observer and its pidfd, before the deadline.
TEST(CheckExitObserver, ReleasesThePreviousBrowsersRecordsOnlyOnAProvenExitInTime) {
  using namespace std::chrono_literals;
  // The end of the process and the arrival of its event are separate here. Silent ends the process
  // and sends nothing, OtherProcess sends an event with the wrong pid, TooLate ends it at once but
  // sends the event after the deadline, and Running does neither.
  enum class Exit { Now, Later, EventLater, OtherProcess, Silent, TooLate, Running };
  struct Case {
    std::string name;
    Exit exit;
    std::optional<std::int64_t> current_offset;  // the current browser's id: the recorded one plus this; none unknown
    // Puts one obstacle in place before the exit is arranged. Left empty, the case has no
    // obstacle.
    std::function<void(ExitCheckRig&)> hold;
    bool released;
    // The least time the check must spend. 0ms means that it has to answer at once, without
    // waiting for its deadline.
    std::chrono::milliseconds waited;
  };
  // The first case is the pattern for the later ones that set a hold: each of those also ends the
  // browser at once with a valid event, so the obstacle alone explains the refusal. A browser that
  // still runs is waited for only when a different current browser is known, as in the second
  // case; with none known the check refuses at once. Offset 0 names the recorded browser as the
  // current one, so there is no previous browser to release. An event naming another process
  // settles the observer, and the refusal needs no wait.
  const std::vector<Case> cases = {
      {"the exit was observed already", Exit::Now, std::nullopt, {}, true, 0ms},
      {"a new browser runs and the old one ends within the deadline", Exit::Later, 1, {}, true, 1s},
      {"the old browser ended, its event comes within the deadline", Exit::EventLater, std::nullopt, {}, true, 500ms},
      {"the event names another process", Exit::OtherProcess, std::nullopt, {}, false, 0ms},
      {"no event before the deadline", Exit::Silent, std::nullopt, {}, false, 2s},
      {"the event comes after the deadline", Exit::TooLate, 1, {}, false, 2s},
      {"the browser runs and no new one is known", Exit::Running, std::nullopt, {}, false, 0ms},
      {"the current browser is the recorded one", Exit::Now, 0, {}, false, 0ms},
      {"a quarantined profile", Exit::Now, std::nullopt,
       [](ExitCheckRig& r) { r.tables.failed_builds.insert(provenance_profile()); }, false, 0ms},
      {"an erasing profile", Exit::Now, std::nullopt, [](ExitCheckRig& r) { r.rest.erasing = true; }, false, 0ms},
      {"a profile with provenance waiters", Exit::Now, std::nullopt,
       [](ExitCheckRig& r) { ASSERT_TRUE(add_provenance_waiter(r.tables, provenance_profile(), {})); }, false, 0ms},
      {"a profile holding a teardown debt", Exit::Now, std::nullopt,
       [](ExitCheckRig& r) {
         r.tables.pending_teardowns.push_back(PendingTeardown{provenance_profile(), {}, {}});
       },
       false, 0ms},
      {"another construction pending", Exit::Now, std::nullopt, [](ExitCheckRig& r) { r.rest.pending = true; }, false,
       0ms},
      {"a live view of the profile", Exit::Now, std::nullopt, [](ExitCheckRig& r) { r.rest.live_views = true; }, false,
       0ms},
      {"a torn down host", Exit::Now, std::nullopt, [](ExitCheckRig& r) { r.tables.torn_down = true; }, false, 0ms},
      {"a failed host", Exit::Now, std::nullopt, [](ExitCheckRig& r) { r.tables.failed = true; }, false, 0ms},
      {"a poisoned ledger", Exit::Now, std::nullopt, [](ExitCheckRig& r) { r.tables.ledger.poison(); }, false, 0ms},
      {"failed container registrations", Exit::Now, std::nullopt,
       [](ExitCheckRig& r) { r.rest.container_failed = true; }, false, 0ms},
      {"no native profile record", Exit::Now, std::nullopt, [](ExitCheckRig& r) { r.rest.native.reset(); }, false, 0ms},
      {"a native profile record of another environment", Exit::Now, std::nullopt,
       [](ExitCheckRig& r) { r.rest.native = r.loop.environment(); }, false, 0ms},
      {"records naming two processes", Exit::Now, std::nullopt,
       [](ExitCheckRig& r) { r.record().watched_process += 1; }, false, 0ms},
      {"no runtime-version observer", Exit::Now, std::nullopt,
       [](ExitCheckRig& r) { r.record().version_observer.reset(); }, false, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExitCheckRig rig;
    auto& environment = *rig.environment;
    // Calling an empty std::function would throw, hence the test.
    if (c.hold) c.hold(rig);
    switch (c.exit) {
      case Exit::Now:
        environment.browser.exit_now();
        environment.raise_exit(wv::BrowserProcessExitKind::NORMAL);
        break;
      case Exit::Later:
        // The callback runs from the rig's loop, so it can fire only if the check keeps that loop
        // turning while it waits. One second lies inside the deadline of two.
        rig.loop.loop.start_timer(1s, [&environment] {
          environment.browser.exit_now();
          environment.raise_exit(wv::BrowserProcessExitKind::NORMAL);
        });
        break;
      case Exit::EventLater:
        environment.end_browser_and_raise_after(500ms, wv::BrowserProcessExitKind::NORMAL);
        break;
      case Exit::OtherProcess:
        environment.browser.exit_now();
        environment.raise_exit_as(wv::BrowserProcessExitKind::NORMAL, rig.pid + 1);
        break;
      case Exit::Silent:
        environment.browser.exit_now();
        break;
      case Exit::TooLate:
        environment.browser.exit_now();
        // Three seconds lie past the deadline of two, so the check has to give up although the
        // process ended at the start.
        rig.loop.loop.start_timer(3s, [&environment] { environment.raise_exit(wv::BrowserProcessExitKind::NORMAL); });
        break;
      case Exit::Running:
        break;
    }
    const auto current = c.current_offset ? std::optional<std::uint32_t>(rig.pid + *c.current_offset) : std::nullopt;
    // Taken after the timers are set and just before the call; the deadline handed over is a point
    // in time, start + 2s, and not a duration.
    const auto start = rig.loop.clock.now();
    EXPECT_EQ(check_exit_observer(rig.tables, rig.rest, provenance_profile(), rig.environment, current, start + 2s),
              c.released);
    const auto waited = rig.loop.clock.now() - start;
    // The lower bound shows that the check really waited, the upper one that it did not overrun by
    // more than one pump round. A silent exit must take from 2 s up to 2 s plus kPumpRoundLimit.
    EXPECT_GE(waited, c.waited);
    EXPECT_LE(waited, c.waited + kPumpRoundLimit);
    // The host is told of the released process and of the gone profile exactly once each on
    // success, and of neither on a refusal. Together with the captured record this rules out a
    // partial release.
    EXPECT_EQ(rig.rest.released, c.released ? std::vector<std::uint32_t>{rig.pid} : std::vector<std::uint32_t>{});
    EXPECT_EQ(rig.rest.gone, c.released ? std::vector<ViewKey>{provenance_profile()} : std::vector<ViewKey>{});
    EXPECT_EQ(rig.tables.captured_environments.contains(provenance_profile()), !c.released);
  }
}

// A construction that may wait proves its profile afresh once the previous browser's exit is proven: the records
// of the new browser replace the old ones and nothing is quarantined. Without the wait the same construction is
// refused as a changed browser.
TEST(CheckExitObserver, AConstructionThatMayWaitProvesTheRestartedBrowserAsNew) {
  using namespace std::chrono_literals;
  for (const bool may_wait : {true, false}) {
    SCOPED_TRACE(may_wait);
    ExitCheckRig rig;
    // A second live child stands for the restarted browser, so that its identity can be read and
    // its process held like that of the first.
    nomvel::platform::SleepingChild restarted;
    const std::uint32_t next = restarted.identity().pid;
    // pid 0 is refused as an invalid argument, so a child that did not start would make the test
    // fail for an unrelated cause.
    ASSERT_NE(next, 0u);
    rig.environment->browser.exit_now();
    rig.environment->raise_exit(wv::BrowserProcessExitKind::NORMAL);
    const ExitObserverCheck check{rig.rest, rig.loop.clock.now() + 2s};
    testing::internal::CaptureStderr();
    const auto verdict = verify_browser_process_provenance(rig.tables, provenance_profile(), rig.environment, next,
                                                           may_wait ? &check : nullptr);
    const std::string lines = testing::internal::GetCapturedStderr();
    if (!may_wait) {
      EXPECT_EQ(verdict, std::unexpected(ProvenanceFailure{wv::E_UNEXPECTED, std::string(kGenerationChangedText)}));
      EXPECT_TRUE(quarantined_profile(rig.tables));
      continue;
    }
    EXPECT_EQ(verdict, next);
    EXPECT_EQ(lines, "");
    EXPECT_FALSE(quarantined_profile(rig.tables));
    // Looked up only after the call, because the old record is dropped and a new one put in its
    // place.
    const CapturedEnvironment& renewed = rig.record();
    EXPECT_EQ(renewed.browser, restarted.identity());
    EXPECT_EQ(renewed.watched_process, next);
    // Pending shows that a fresh observer was registered; the one of the previous browser had
    // already settled as exited.
    EXPECT_EQ(renewed.exit_record->state(), BrowserExitState::pending);
  }
}

// ---- private recording ---------------------------------------------------------------------------------------------

// A private data root that is a generation, its record holding one announced start; the file system and the keys
// take injected faults.
struct PrivateGeneration {
  nomvel::platform::ScratchDirectory scratch;
  // Each member here builds on earlier ones: the key store lies under base, the fault-injecting
  // store wraps it, and the platform refers to the file system, the keys and the clock. Reordering
  // them would hand out unbuilt objects.
  std::string base = std::filesystem::canonical(scratch.path()).string();
  nomvel::platform::registry::BootScopedKeyStore boot{base + "/keys", "boot-a"};
  nomvel::platform::FaultInjectingKeyStore keys{boot};
  nomvel::platform::FaultInjectingFileSystem fs;
  nomvel::platform::ManualClock clock;
  nomvel::core::WebView2Platform platform{fs, keys, clock};
  ViewConstructionTables tables;
  PrivateGeneration() {
    tables.private_data_root = base + "/private";
    tables.persistent_data_root = base + "/profiles";
    std::filesystem::create_directories(tables.private_data_root + "/profile");
    std::filesystem::create_directories(tables.persistent_data_root + "/profile");
    tables.private_generation = "generation-1";
    // The tables keep a plain pointer to a member of this same struct, so an instance must stay
    // where it was built.
    tables.runtime_platform = &platform;
    // The record has to exist before a start can be announced in it. After both calls it lists no
    // process and one open start, which the comparison at the end of the test writes as {{}, 1}.
    EXPECT_TRUE(nomvel::core::create_webview2_process_record(tables.private_data_root, platform));
    EXPECT_TRUE(nomvel::core::add_webview2_process_to_record(
        {tables.private_data_root, tables.private_generation, nomvel::core::WebView2GenerationKind::raw_private},
        platform));
  }
  std::optional<nomvel::core::WebView2ProcessRecord> record_now() {
    const auto read = nomvel::core::read_webview2_process_record(tables.private_data_root, platform);
    // A record that cannot be read and one that does not exist both come back as nullopt, so the
    // caller cannot tell them apart.
    if (!read || !*read) return std::nullopt;
    return **read;
  }
};

// A private browser resolves its generation's announced start; a browser outside the generation needs no record;
// a folder or process that cannot be read invalidates the record with its reason, and an invalidation that fails too
// writes its own line.
TEST(RecordPrivateBrowserProcess, ThePrivateBrowserIsRecordedOrTheCleanupRecordInvalidated) {
  enum class Folder { Private, Persistent, Unreadable };
  struct Case {
    std::string name;
    Folder folder;
    bool process_readable;
    bool invalidation_fails;
    std::string lines;
    bool recorded;     // the browser is in the record, its start resolved
    bool invalidated;  // the record is gone
  };
  const std::string unrecorded =
      "privacy: a WebView2 browser process was not recorded for private cleanup after an unclean quit: ";
  // The expected text of the last case stops where the reasons for the failed invalidation begin,
  // because it is matched only as a prefix. Its last two columns are not looked at, as the loop
  // leaves that round before reading the record.
  const std::vector<Case> cases = {
      {"a private browser", Folder::Private, true, false, "", true, false},
      {"a browser outside the generation", Folder::Persistent, true, false, "", false, false},
      {"an unreadable folder", Folder::Unreadable, true, false, unrecorded + "its user data folder could not be read\n",
       false, true},
      {"an unreadable process", Folder::Private, false, false, unrecorded + "the browser process could not be read\n",
       false, true},
      {"an invalidation that fails too", Folder::Unreadable, true, true,
       unrecorded + "its user data folder could not be read\n" +
           "privacy: the private cleanup record could not be invalidated: ",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateGeneration generation;
    LoopRig rig;
    TestEnvironment environment(rig.loop);
    // For Unreadable neither assignment runs, and the environment keeps the folder answer it was
    // built with.
    if (c.folder == Folder::Private) environment.user_data_folder = generation.tables.private_data_root + "/profile";
    if (c.folder == Folder::Persistent)
      environment.user_data_folder = generation.tables.persistent_data_root + "/profile";
    if (c.invalidation_fails) {
      const std::string record =
          generation.tables.private_data_root + "/" + std::string(nomvel::core::kWebView2ProcessRecordFileName);
      // The file can be neither removed nor spoiled, and the registry cannot mark the generation.
      generation.fs.fail(nomvel::platform::FsOperation::remove_file, record,
                         nomvel::platform::FsError::make(nomvel::platform::FsErrorKind::other, "held open"));
      generation.fs.fail(nomvel::platform::FsOperation::open_append_existing, record,
                         nomvel::platform::FsError::make(nomvel::platform::FsErrorKind::storage_full, "disk full"));
      generation.keys.fail(nomvel::platform::KeyOperation::open_folder,
                           std::string(nomvel::core::webview2_generation_registry_key(
                               nomvel::core::WebView2GenerationKind::raw_private)),
                           nomvel::platform::FsError::make(nomvel::platform::FsErrorKind::other, "no key store"));
    }
    // A default identity is how the caller reports a process that it could not read.
    const auto browser = c.process_readable ? environment.browser.identity() : nomvel::platform::ProcessIdentity{};
    testing::internal::CaptureStderr();
    record_private_browser_process(generation.tables, environment, browser);
    const std::string lines = testing::internal::GetCapturedStderr();
    if (c.invalidation_fails) {
      EXPECT_TRUE(lines.starts_with(c.lines)) << lines;
      // This text belongs to the fault put into the key store, so it shows that the attempt went
      // on to the registry after the file operations had failed.
      EXPECT_NE(lines.find("no key store"), std::string::npos) << lines;
      continue;
    }
    EXPECT_EQ(lines, c.lines);
    const auto record = generation.record_now();
    EXPECT_EQ(!record.has_value(), c.invalidated);
    if (!record) continue;
    const nomvel::core::BrowserProcessIdentity identity{browser.pid, browser.start_time};
    // The number counts announced starts that are not resolved yet. Recording the private browser
    // turns {{}, 1} into {{identity}, 0}; a browser outside the generation leaves {{}, 1} as it
    // was, since the announced start was not its own.
    const auto expected =
        c.recorded ? nomvel::core::WebView2ProcessRecord{{identity}, 0} : nomvel::core::WebView2ProcessRecord{{}, 1};
    EXPECT_EQ(*record, expected);
  }
}

// ---- erasing profiles and the process-group ceiling ----------------------------------------------------------------

// A profile whose erasure has begun gets its exit settled only when the record names the exited browser and its
// observer has settled: an exit the held process proves releases it, every disagreement quarantines it, and a wait
// that is still open (the observer pending, the same browser still running, no held process at shutdown) changes
// nothing. A profile not being erased is left to the ordinary exit path.
TEST(ErasingProfileExit, TheExitOfAnErasingProfileIsSettledByItsObserverAndHeldProcess) {
  // Waits means that the call handled the profile but changed nothing. NotErasing leaves the
  // tables alike, and only the return value tells the two apart.
  enum class Outcome { NotErasing, Waits, Released, Quarantined };
  struct Case {
    std::string name;
    bool erasing = true;
    std::function<void(CapturedEnvironment&, TestEnvironment&, std::uint32_t& pid, bool& shutting_down)> change;
    Outcome outcome;
  };
  // Ends the process and settles its observer together, which is the state in which both proofs
  // agree. The cases then spoil one of them.
  const auto exited = [](CapturedEnvironment& r, TestEnvironment& e) {
    e.browser.exit_now();
    settle_browser_exit(*r.exit_record, true, false);
  };
  // The pid of the exit is matched against the watched process and not against record.browser:
  // raising the argument makes the call wait, while raising record.browser.pid gets past that
  // stage and ends in quarantine. An observed exit whose process still runs only waits when the
  // identities agree, and quarantines when they do not. A held process that is gone also
  // quarantines, except during shutdown, when the call leaves everything as it is.
  const std::vector<Case> cases = {
      {"not being erased", false, [&](auto& r, auto& e, auto&, auto&) { exited(r, e); }, Outcome::NotErasing},
      {"stage 0: another pid", true,
       [&](auto& r, auto& e, std::uint32_t& pid, auto&) {
         exited(r, e);
         pid += 1;
       },
       Outcome::Waits},
      {"stage 0: no record", true, [](CapturedEnvironment& r, auto&, auto&, auto&) { r.exit_record.reset(); },
       Outcome::Waits},
      {"stage 1: the observer still waits", true, [](auto&, TestEnvironment& e, auto&, auto&) { e.browser.exit_now(); },
       Outcome::Waits},
      {"stage 2: exited and proven", true, [&](auto& r, auto& e, auto&, auto&) { exited(r, e); }, Outcome::Released},
      {"stage 2: the same browser still runs", true,
       [](CapturedEnvironment& r, auto&, auto&, auto&) { settle_browser_exit(*r.exit_record, true, false); },
       Outcome::Waits},
      {"stage 2: another browser still runs", true,
       [](CapturedEnvironment& r, auto&, auto&, auto&) {
         settle_browser_exit(*r.exit_record, true, false);
         r.browser.pid += 1;
       },
       Outcome::Quarantined},
      {"stage 2: another browser exited", true,
       [&](CapturedEnvironment& r, TestEnvironment& e, auto&, auto&) {
         exited(r, e);
         r.browser.pid += 1;
       },
       Outcome::Quarantined},
      {"stage 2: no held process", true,
       [&](CapturedEnvironment& r, TestEnvironment& e, auto&, auto&) {
         exited(r, e);
         r.process.reset();
       },
       Outcome::Quarantined},
      {"stage 2: no held process while shutting down", true,
       [&](CapturedEnvironment& r, TestEnvironment& e, auto&, bool& shutting_down) {
         exited(r, e);
         r.process.reset();
         shutting_down = true;
       },
       Outcome::Waits},
      {"stage 3: an exit event of another", true,
       [](CapturedEnvironment& r, TestEnvironment& e, auto&, auto&) {
         e.browser.exit_now();
         settle_browser_exit(*r.exit_record, false, false);
       },
       Outcome::Quarantined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedProfile captured(provenance_profile());
    ViewConstructionTables& tables = captured.tables;
    auto& environment = captured.environment;
    std::uint32_t pid = captured.pid;
    // Put there by hand so that the checks below can see whether the call takes the profile out
    // again.
    tables.releasing.insert(provenance_profile());
    if (c.erasing) tables.erasing.insert(provenance_profile());
    CapturedEnvironment& record = tables.captured_environments.at(provenance_profile());
    // Copied before the case alters the record, because the call has to name the generation that
    // it means to settle.
    const std::uint64_t generation = record.generation;
    bool shutting_down = false;
    c.change(record, *environment, pid, shutting_down);
    // In these tables a closed native admission is what marks the shutdown.
    tables.native_admission_closed = shutting_down;
    // The result tells whether the profile is being erased and so belongs to this path. It is true
    // even when the call only waits, and false hands the exit to the ordinary path.
    EXPECT_EQ(settle_erasing_profile_exit(tables, provenance_profile(), pid, generation),
              c.outcome != Outcome::NotErasing);
    const bool settled = c.outcome == Outcome::Released || c.outcome == Outcome::Quarantined;
    EXPECT_EQ(tables.captured_environments.contains(provenance_profile()), !settled);
    // A settled exit takes the profile out of releasing also when it quarantines, unlike a failed
    // verification. quarantined_profile would therefore answer false here, and failed_builds is
    // checked by itself.
    EXPECT_EQ(tables.releasing.contains(provenance_profile()), !settled);
    EXPECT_EQ(tables.failed_builds.contains(provenance_profile()), c.outcome == Outcome::Quarantined);
    // Only a proven exit removes the runtime-version observer: a quarantined profile's browser may still announce.
    EXPECT_EQ(environment->version_handlers(), c.outcome == Outcome::Released ? 0u : 1u);
  }
}

// Number 0 is the captured browser, 1 to 7 are the profiles that hold state, and 8 is the
// newcomer.
ViewKey ceiling_profile(std::uint64_t n) { return ViewKey{0xce11, n}; }

// Eight profiles holding native state of any kind fill the ceiling: a ninth is refused while one of the eight passes.
// An erasing profile whose browser exited frees its place at the next admission; a host shutting down admits none.
TEST(ProcessGroupCeiling, EightProfilesHoldingNativeStateFillItAndAnErasedExitFreesAPlace) {
  // One way to hold a place for each kind of state. For the waiters an empty entry is enough,
  // since the presence of the key is what counts.
  const std::vector<std::pair<std::string, std::function<void(ViewConstructionTables&, const ViewKey&)>>> holds = {
      {"native records", [](auto& t, auto& p) { t.native_state[p] = 1; }},
      {"retiring", [](auto& t, auto& p) { t.releasing.insert(p); }},
      {"quarantined", [](auto& t, auto& p) { t.quarantined.insert(p); }},
      {"refused", [](auto& t, auto& p) { t.failed_builds.insert(p); }},
      {"provenance waiters", [](auto& t, auto& p) { t.provenance_waiters[p]; }},
      {"a construction under way", [](auto& t, auto& p) { t.construction_debt.insert(p); }},
      {"a teardown debt",
       [](auto& t, auto& p) {
         t.pending_teardowns.push_back(PendingTeardown{p, {}, {}, true});
       }},
  };
  for (const auto& [name, hold] : holds) {
    SCOPED_TRACE(name);
    // One of the eight is a captured browser, the other seven hold state of this kind.
    CapturedProfile captured(ceiling_profile(0));
    ViewConstructionTables& tables = captured.tables;
    auto& environment = captured.environment;
    // Seven holders and the captured profile make eight, which is exactly the ceiling.
    for (std::uint64_t n = 1; n < 8; ++n) hold(tables, ceiling_profile(n));
    EXPECT_FALSE(check_process_group_ceiling(tables, ceiling_profile(8)));
    // A profile that already holds a place needs no further one, so it passes while the ceiling is
    // full, whether it holds a browser or only state of this kind.
    EXPECT_TRUE(check_process_group_ceiling(tables, ceiling_profile(0)));
    EXPECT_TRUE(check_process_group_ceiling(tables, ceiling_profile(5)));
    // The captured profile is being erased: its browser's proven exit frees its place at the next admission.
    tables.erasing.insert(ceiling_profile(0));
    // Being marked for erasure frees nothing while the browser runs.
    EXPECT_FALSE(check_process_group_ceiling(tables, ceiling_profile(8)));
    environment->browser.exit_now();
    settle_browser_exit(*tables.captured_environments.at(ceiling_profile(0)).exit_record, true, false);
    // Nothing here calls settle_erasing_profile_exit: the admission check itself has to settle the
    // proven exit before it counts. Seven holders then remain, and the newcomer fits as the
    // eighth.
    EXPECT_TRUE(check_process_group_ceiling(tables, ceiling_profile(8)));
    EXPECT_FALSE(tables.captured_environments.contains(ceiling_profile(0)));
    tables.native_admission_closed = true;
    // This profile passed a moment ago as an existing holder, so a closed admission outranks the
    // place that it holds.
    EXPECT_FALSE(check_process_group_ceiling(tables, ceiling_profile(5)));
  }
}

// Quarantining a profile at once retires its native work and sends the two quarantine events the first time only.
TEST(QuarantineProfileNow, TheEventsAndTheRetirementComeOnlyWhenTheProfileWasNotYetQuarantined) {
  struct Services final : ViewConstructionServices {
    std::vector<ViewKey> retired;
    std::optional<std::vector<CleanupIncident>> take_cleanup_incidents() override {
      return std::vector<CleanupIncident>{};
    }
    void drain_completed_constructions() override {}
    void tear_down_host() override {}
    std::vector<ViewKey> retire_profile(const ViewKey& profile) override {
      // Each call is noted, so the test can tell a single retirement from none or from several.
      retired.push_back(profile);
      // Returned in descending order on purpose of the check below: the tables must hold them as 3
      // before 9, so quarantine_profile_now has to sort them.
      return {ViewKey{profile.high, 9}, ViewKey{profile.high, 3}};
    }
    void emit_view_gone(const ViewKey&) override {}
    std::expected<ConstructedView, ConstructionRefused> construct_content_view(
        ViewConstructionTables&, const ViewConstructionRequest&) override {
      return std::unexpected(ConstructionRefused{});
    }
  };
  for (const bool already : {false, true}) {
    SCOPED_TRACE(already ? "already quarantined" : "newly quarantined");
    ViewConstructionTables tables;
    Services services;
    std::vector<EngineEventKind> events;
    tables.events = [&events](EngineEvent event, std::optional<ViewLiveFlag>) { events.push_back(event.kind()); };
    const ViewKey profile{4, 4};
    // Only this set is filled beforehand, not releasing, so the check after the call shows that
    // releasing is brought up to date even when the profile was quarantined already.
    if (already) tables.quarantined.insert(profile);
    quarantine_profile_now(tables, services, profile);
    EXPECT_TRUE(tables.quarantined.contains(profile) && tables.releasing.contains(profile));
    if (already) {
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(services.retired.empty());
      // Without a retirement there are no views to note, so not even an empty entry may appear.
      EXPECT_FALSE(tables.retired_views.contains(profile));
      continue;
    }
    // The order is compared as well as the kinds: the runtime event comes before the profile
    // event.
    EXPECT_EQ(events, (std::vector{EngineEventKind::RuntimeRestartRequired, EngineEventKind::ProfileRestartRequired}));
    EXPECT_EQ(services.retired, std::vector{profile});
    EXPECT_EQ(tables.retired_views.at(profile), (std::vector{ViewKey{4, 3}, ViewKey{4, 9}}));
  }
}

}  // namespace
