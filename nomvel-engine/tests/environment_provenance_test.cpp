#include "nomvel/engine/environment_provenance.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "exit_rig.hpp"
#include "nomvel/engine/browser_exit.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

using namespace nomvel::engine;
using exit_rig::LoopRig;
using exit_rig::TestEnvironment;
namespace wv = nomvel::platform::webview2;

// ---- bounded texts ------------------------------------------------------------------------------------------------

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

TEST(BoundedWideText, TextsAreTakenWithinTheirUnitAndByteBoundsAndRefusedBeyond) {
  const std::string folder_limit = repeated("a", 32'767);
  const std::string pairs_at_limit = repeated("\xF0\x9F\x98\x80", 16'383) + "a";
  struct Case {
    std::string name;
    std::optional<std::string> text;
    WideTextBound bound;
    std::expected<std::string, WideTextRefusal> taken;
  };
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
    const auto text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(take_bounded_wide_string(text, c.bound), c.taken);
  }
}

// ---- the reported folder and version ------------------------------------------------------------------------------

TEST(VerifyUserDataFolder, TheReportedFolderMustBeTheExpectedOneAndTheVersionAdmitted) {
  nomvel::platform::ScratchDirectory scratch;
  const std::string base = std::filesystem::canonical(scratch.path()).string();
  std::filesystem::create_directories(base + "/profile");
  std::filesystem::create_directories(base + "/other");
  const std::string expected = base + "/profile";
  LoopRig rig;
  struct Case {
    std::string name;
    std::optional<wv::Result<std::string>> folder;
    wv::Result<std::string> version;
    std::expected<void, ProvenanceFailure> verdict;
  };
  const std::string version = "157.0.4341.42";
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
    TestEnvironment environment(rig.loop);
    environment.user_data_folder = c.folder;
    environment.browser_version = c.version;
    EXPECT_EQ(verify_user_data_folder(environment, expected), c.verdict);
  }
}

// ---- browser-process provenance -----------------------------------------------------------------------------------

ViewKey provenance_profile() { return ViewKey{7, 9}; }

bool quarantined_profile(const ViewConstructionTables& tables) {
  return tables.failed_builds.contains(provenance_profile()) && tables.releasing.contains(provenance_profile());
}

// A known profile passes only while all six re-checks hold; the failed ones are written in their order, and the
// profile is quarantined and then refused before any check.
TEST(BrowserProcessProvenance, AKnownProfilePassesOnlyWhileEveryReCheckHolds) {
  struct Case {
    std::string name;
    std::function<void(CapturedEnvironment&, TestEnvironment&, std::uint32_t& pid,
                       std::shared_ptr<wv::Environment>& asked)>
        change;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](auto&, auto&, auto&, auto&) {}, ""},
      {"a new browser pid", [](auto&, auto&, std::uint32_t& pid, auto&) { pid += 1; }, "the browser process changed"},
      {"the observer watches another", [](CapturedEnvironment& r, auto&, auto&, auto&) { r.watched_process += 1; },
       "the exit observer watches another process"},
      {"the exit was observed",
       [](CapturedEnvironment& r, auto&, auto&, auto&) { settle_browser_exit(*r.exit_record, true, false); },
       "the browser process exit was already observed"},
      {"the browser ended", [](auto&, TestEnvironment& e, auto&, auto&) { e.browser.exit_now(); },
       "the browser process is no longer running"},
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
    LoopRig rig;
    ViewConstructionTables tables;
    auto environment = rig.environment();
    std::uint32_t pid = environment->browser_pid();
    ASSERT_EQ(verify_browser_process_provenance(tables, provenance_profile(), environment, pid), pid);
    CapturedEnvironment& record = tables.captured_environments.at(provenance_profile());
    ASSERT_TRUE(record.process && record.exit_record && record.version_observer);
    EXPECT_EQ(record.watched_process, pid);
    EXPECT_EQ(record.browser, environment->browser.identity());
    std::shared_ptr<wv::Environment> asked = environment;
    c.change(record, *environment, pid, asked);
    testing::internal::CaptureStderr();
    const auto verdict = verify_browser_process_provenance(tables, provenance_profile(), asked, pid);
    const std::string lines = testing::internal::GetCapturedStderr();
    if (c.warning.empty()) {
      EXPECT_EQ(verdict, pid);
      EXPECT_EQ(lines, "");
      EXPECT_FALSE(quarantined_profile(tables));
      continue;
    }
    EXPECT_EQ(verdict, std::unexpected(ProvenanceFailure{wv::E_UNEXPECTED, std::string(kGenerationChangedText)}));
    EXPECT_EQ(lines, "engine: warning: WebView2 profile provenance failed: " + c.warning + "\n");
    EXPECT_TRUE(quarantined_profile(tables));
    testing::internal::CaptureStderr();
    EXPECT_EQ(verify_browser_process_provenance(tables, provenance_profile(), environment, pid),
              std::unexpected(ProvenanceFailure{wv::E_UNEXPECTED, std::string(kRefusedProfileText)}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// A new profile's records come whole or the profile is quarantined; the exit stays tracked when only the
// runtime-version observer failed.
TEST(BrowserProcessProvenance, ANewProfileGetsItsRecordsWholeOrIsQuarantined) {
  struct Case {
    std::string name;
    std::function<void(ViewConstructionTables&, TestEnvironment&, std::uint32_t& pid)> prepare;
    wv::Hr hr;
    bool records_kept;
  };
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
    const std::uint64_t sequence = browser_observer_sequence().load();
    LoopRig rig;
    ViewConstructionTables tables;
    auto environment = rig.environment();
    std::uint32_t pid = environment->browser_pid();
    c.prepare(tables, *environment, pid);
    const auto verdict = verify_browser_process_provenance(tables, provenance_profile(), environment, pid);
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
    EXPECT_EQ(environment->exit_handlers(), 1u);
    EXPECT_EQ(environment->version_handlers(), 1u);
    environment->browser.exit_now();
    environment->raise_exit_as(wv::BrowserProcessExitKind::NORMAL, named ? pid : pid + 1);
    EXPECT_EQ(record.exit_record->state(), named ? BrowserExitState::exited : BrowserExitState::invalid);
    EXPECT_TRUE(record.process->signalled());
  }
}

}  // namespace
