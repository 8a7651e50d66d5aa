// The small routines the desktop supplies to others: their exact texts, the folder checks on real folders, and the
// memory-pressure step on the fake web view with its injected failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/support_routines.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace support_routines_test {

using namespace nomvel::desktop;
namespace fs = std::filesystem;
namespace wv = nomvel::platform::webview2;

// Runs both texts for each listed effect. ExternalWrite and ExternalWriteOther share the name
// "external_write", so the confirmation reads the same for both.
TEST(ConsentFeedback, TheAnswersCarryTheStepAndOnlyAConfirmationNamesTheEffect) {
  struct Case {
    ConsentEffect effect;
    std::string_view name;
  };
  const Case cases[] = {
      {ConsentEffect::Communication, "communication"}, {ConsentEffect::Purchase, "purchase"},
      {ConsentEffect::Destructive, "destructive"},     {ConsentEffect::ExternalWrite, "external_write"},
      {ConsentEffect::ExternalWriteOther, "external_write"}, {ConsentEffect::LocalWrite, "local_write"},
  };
  for (const auto& c : cases) {
    const PendingConsentStep step{"Send the message", "to Ada", c.effect};
    EXPECT_EQ(consent_confirmed_text(step),
              "The person confirmed: Send the message (to Ada). Take exactly that step now, alone, with effect=" +
                  std::string(c.name) + ", then report what the page shows.");
    const auto declined = consent_declined_text(step);
    ASSERT_TRUE(declined);
    EXPECT_EQ(*declined,
              "The person declined: Send the message (to Ada). Do not take that step or try it another way. Clear any "
              "text you typed for it, then report what is ready.");
    EXPECT_TRUE(declined->ends_with("then report what is ready."));
    // This holds because neither "Send the message" nor "to Ada" contains an effect name. A case
    // whose own words did, such as a label with "purchase" in it, would fail here even with a
    // correct text.
    EXPECT_EQ(declined->find(c.name), std::string::npos) << c.name;
  }
  // Without a pending step there is no text at all: the result is an empty optional, not an empty
  // string.
  EXPECT_FALSE(consent_confirmed_text(std::nullopt));
  EXPECT_FALSE(consent_declined_text(std::nullopt));
}

TEST(WorkMediaLog, TheLineNamesTheDetailAndEndsWithTheRedaction) {
  // Each line break becomes one space and nothing is trimmed: "two\nlines\r" turns into "two lines
  // ", which leaves a space before the semicolon. An empty detail keeps its label, and the
  // accented letter passes unchanged.
  const std::pair<std::string_view, std::string> cases[] = {
      {"image/png 1200x800", "work: phase=record_media detail=image/png 1200x800; content=redacted"},
      {"", "work: phase=record_media detail=; content=redacted"},
      {"two\nlines\r", "work: phase=record_media detail=two lines ; content=redacted"},
      {"caf\u00e9", "work: phase=record_media detail=caf\u00e9; content=redacted"},
  };
  for (const auto& [detail, line] : cases) EXPECT_EQ(work_media_log_line(detail), line);
}

TEST(ExtensionPackages, TheUnpackFailureNamesItsReasonAndStagingKeepsAGivenIdentifier) {
  EXPECT_EQ(package_unpack_failure_text("bad zip entry"), "The package can't be unpacked safely (bad zip entry).");
  EXPECT_EQ(package_staging_identifier(std::string("given-id")), "given-id");
  const std::string fresh = package_staging_identifier(std::nullopt);
  // A ULID is written with 26 characters. The length and the canonical parse together pin the form
  // of a generated identifier, while a given one such as "given-id" is returned without having
  // that form.
  EXPECT_EQ(fresh.size(), 26u);
  EXPECT_TRUE(nomvel::core::parse_canonical_ulid(fresh));
  // A second call must give another identifier, so that two packages staged without one do not end
  // up under the same name.
  EXPECT_NE(package_staging_identifier(std::nullopt), fresh);
}

TEST(WorkParts, APartPassesOnlyWhenItNamesAKnownApp) {
  // Stands in for the lookup of apps: it knows "mail" alone and answers nullopt for the rest,
  // which is what the routine has to treat as unknown.
  const KnownAppHost known = [](std::string_view app) -> std::optional<std::string> {
    if (app == "mail") return "mail.example";
    return std::nullopt;
  };
  EXPECT_TRUE(work_part_app_is_known(std::string("mail"), known));
  EXPECT_FALSE(work_part_app_is_known(std::string("unknown"), known));
  EXPECT_FALSE(work_part_app_is_known(std::nullopt, known));
  // An empty lookup knows no app, so even "mail", which passed above, is refused here.
  EXPECT_FALSE(work_part_app_is_known(std::string("mail"), KnownAppHost{}));
}

// Gives each test real folders to check, because links, ".." and missing folders have to be
// resolved by the file system itself.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs in parallel apart. The folder is cleared first,
    // since a run that was cut short may have left one under the same name.
    root_ = fs::temp_directory_path() / ("nomvel-support-routines-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / "Documents");
    fs::create_directories(root_ / "protected");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(Folders, ThePrivilegedFolderCheckPassesItsAnswerOrRefusesWithAccessDenied) {
  const fs::path main = root_ / "home";
  fs::create_directory_symlink(main, root_ / "link");
  EXPECT_EQ(check_privileged_user_data_folder(main, main), true);
  // The ".." spelling and the symbolic link both lead to home, so the check compares the folders
  // reached and not the path texts. The protected folder exists but is a different one, which
  // gives the answer false and no error.
  EXPECT_EQ(check_privileged_user_data_folder(root_ / "home" / ".." / "home", main), true);
  EXPECT_EQ(check_privileged_user_data_folder(root_ / "link", main), true);
  EXPECT_EQ(check_privileged_user_data_folder(root_ / "protected", main), false);

  // A folder that does not exist cannot be resolved, so there is no true or false to give. The
  // result is an error that quotes both paths and the system's own reason.
  const fs::path missing = root_ / "missing";
  const auto refused = check_privileged_user_data_folder(missing, main);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, wv::E_ACCESSDENIED);
  EXPECT_EQ(refused.error().message, "cannot verify actual privileged WebView2 user-data folder " + missing.native() +
                                         " against " + main.native() + ": No such file or directory");
}

// Opens one fake view per test and runs the step against it. The tests then read the level the
// view really has and the protocol calls the world recorded.
struct MemoryStep : wv::fake::FakeWorldTest {
  std::shared_ptr<wv::Controller> controller;
  std::shared_ptr<wv::WebView> view;

  void SetUp() override {
    auto opened = open_view("/profiles/default", wv::HWND{7});
    ASSERT_TRUE(opened.controller);
    controller = opened.controller;
    view = *controller->get_CoreWebView2();
    // Answers the collection request with an empty object, so it succeeds unless a test injects a
    // failure.
    world.cdp().on("HeapProfiler.collectGarbage", [](const wv::fake::CdpCall&) { return nlohmann::json::object(); });
  }
  // Returns what the step reported, or nullopt if it reported nothing. Comparing the result with
  // true or false therefore also checks that the callback ran.
  std::optional<bool> apply(wv::MemoryUsageTargetLevel level) {
    std::optional<bool> outcome;
    apply_memory_pressure_step(*controller, level, [&](bool succeeded) {
      EXPECT_FALSE(outcome) << "told twice";
      outcome = succeeded;
    });
    // The callback writes to a local of this function by reference, so pending work has to run out
    // before the return.
    world.run_until_idle();
    return outcome;
  }
  std::size_t collections_asked() {
    std::size_t n = 0;
    for (const auto& call : world.cdp().calls()) {
      // Adds one for each call that matches in session, method and parameters, so protocol calls
      // of another kind or session do not count.
      n += call.session == wv::fake::CdpSession::caller && call.method == "HeapProfiler.collectGarbage" &&
           call.params_json == "{}";
    }
    return n;
  }
  wv::MemoryUsageTargetLevel level() { return *(*view->as_WebView_19())->get_MemoryUsageTargetLevel(); }
};

TEST_F(MemoryStep, NormalSetsTheLevelWithoutAskingTheProtocol) {
  // Starting from LOW makes the later NORMAL a real change, and the protocol calls made by this
  // step are counted before it as the baseline.
  ASSERT_EQ(apply(wv::MemoryUsageTargetLevel::LOW), true);
  const auto protocol_calls = [&] { return std::ranges::count(world.calls(), std::string("CallDevToolsProtocolMethod")); };
  const auto asked = protocol_calls();
  EXPECT_EQ(apply(wv::MemoryUsageTargetLevel::NORMAL), true);
  EXPECT_EQ(level(), wv::MemoryUsageTargetLevel::NORMAL);
  EXPECT_EQ(protocol_calls(), asked);
}

TEST_F(MemoryStep, LowAsksForACollectionAndReportsItsOutcome) {
  EXPECT_EQ(apply(wv::MemoryUsageTargetLevel::LOW), true);
  EXPECT_EQ(level(), wv::MemoryUsageTargetLevel::LOW);
  EXPECT_EQ(collections_asked(), 1u);

  // The 2 selects the second protocol call, because the step above already made the first. The
  // failure comes at completion, after the request was accepted.
  world.fail_call("CallDevToolsProtocolMethod", 2, wv::E_FAIL, wv::fake::FailAt::completion);
  EXPECT_EQ(apply(wv::MemoryUsageTargetLevel::LOW), false);
  EXPECT_EQ(level(), wv::MemoryUsageTargetLevel::LOW);  // the call was made: the level stays
}

TEST_F(MemoryStep, ACollectionThatCannotBeAskedSetsTheLevelBackToNormal) {
  // Here the request itself fails, so no collection is under way and the level returns to NORMAL.
  // A failure at completion, as in the test before, leaves it at LOW.
  world.fail_call("CallDevToolsProtocolMethod", 1, wv::E_FAIL, wv::fake::FailAt::call);
  EXPECT_EQ(apply(wv::MemoryUsageTargetLevel::LOW), false);
  EXPECT_EQ(level(), wv::MemoryUsageTargetLevel::NORMAL);
}

TEST_F(MemoryStep, AMissingInterfaceOrARefusedLevelFails) {
  // The level is set before the collection is requested: when setting it fails, no request
  // follows.
  world.fail_call("put_MemoryUsageTargetLevel", 1, wv::E_FAIL, wv::fake::FailAt::call);
  EXPECT_EQ(apply(wv::MemoryUsageTargetLevel::LOW), false);
  EXPECT_EQ(collections_asked(), 0u);
  // Without this interface the level cannot be set, so even NORMAL, which needs no collection,
  // reports failure.
  world.withhold(wv::fake::Interface::WebView_19);
  EXPECT_EQ(apply(wv::MemoryUsageTargetLevel::NORMAL), false);
}

}  // namespace support_routines_test
