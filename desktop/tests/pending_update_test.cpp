// The update handed over to the program's end: installed only after a clean shutdown, kept otherwise, and the
// postponement warning shown whenever it was not installed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/desktop/pending_update.hpp"

namespace pending_update_test {

using namespace nomvel;
using namespace nomvel::desktop;

// The installer, whose failure is the fault a case injects.
class ScriptedInstaller final : public UpdateInstaller {
 public:
  // While empty, installs succeed; once set, each install call fails with this text.
  std::optional<std::string> failure;
  std::vector<RetainedUpdate> installed;
  std::expected<void, std::string> install(const RetainedUpdate& update) override {
    // Recorded before the failure is looked at, so an attempt that fails counts as well: the
    // failing case expects both one install and the warning.
    installed.push_back(update);
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

TEST(PendingUpdateAtExit, IsInstalledOnlyAfterACleanShutdownAndOtherwisePostponedWithTheWarning) {
  const RetainedUpdate update{"2.4.0", "/data/pending-update"};
  struct Case {
    const char* name;
    bool handed;
    bool clean;
    std::optional<std::string> failure;
    bool installs;
    std::string line;  // the one line logged, if any
    bool warns;
  };
  const Case cases[] = {
      {"nothing handed over, clean", false, true, std::nullopt, false, "", false},
      {"nothing handed over, unclean", false, false, std::nullopt, false, "", false},
      {"clean, installed", true, true, std::nullopt, true, "", false},
      {"clean, the install fails", true, true, "signature mismatch", true, "updates: install failed: signature mismatch",
       true},
      {"unclean", true, false, std::nullopt, false, "updates: installation cancelled after unclean shutdown", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)take_handed_over_update();
    // The hand-over is process-wide and outlives a loop pass, so the take above clears what an
    // earlier case or test left. Without it a case with nothing handed over could find an old
    // update.
    if (c.handed) hand_over_update_for_shutdown(update);
    ScriptedInstaller installer;
    installer.failure = c.failure;
    std::vector<host::MessageDialog> shown;
    const BlockingDialog dialog = [&](const host::MessageDialog& d) {
      shown.push_back(d);
      return host::DialogAnswer{host::DialogAnswer::Kind::Ok, {}};
    };
    ::testing::internal::CaptureStderr();
    resume_pending_update(c.clean, installer, dialog);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Compares the whole list, so a second install attempt or another update would fail the case,
    // not just a missing one.
    EXPECT_EQ(installer.installed, c.installs ? std::vector{update} : std::vector<RetainedUpdate>{});
    // Searches for the prefix alone, so unrelated output on stderr does not fail a quiet case.
    if (c.line.empty()) {
      EXPECT_EQ(log.find("updates: "), std::string::npos) << log;
    } else {
      // The line break pins the end of the line: anything logged after "signature mismatch" on
      // that line would fail.
      EXPECT_NE(log.find(c.line + "\n"), std::string::npos) << log;
    }
    // Must stop the case here when the count is wrong, since shown[0] is read below.
    ASSERT_EQ(shown.size(), c.warns ? 1U : 0U);
    if (c.warns) {
      EXPECT_EQ(shown[0].kind, host::MessageKind::Warning);
      EXPECT_EQ(shown[0].title, "Nomvel update postponed");
      EXPECT_EQ(shown[0].message,
                "Nomvel could not finish the update safely. The downloaded update has been kept. Open Nomvel again to "
                "retry from Settings → About.");
    }
    // The hand-over is taken once: a second end finds nothing.
    EXPECT_EQ(take_handed_over_update(), std::nullopt);
  }
}

TEST(PendingUpdateAtExit, ALaterHandOverReplacesTheEarlierOne) {
  hand_over_update_for_shutdown({"2.4.0", "/a"});
  hand_over_update_for_shutdown({"2.5.0", "/b"});
  // The second hand-over overwrites and does not queue: the first take gives 2.5.0, and the next
  // gives nothing instead of 2.4.0.
  EXPECT_EQ(take_handed_over_update(), std::optional(RetainedUpdate{"2.5.0", "/b"}));
  EXPECT_EQ(take_handed_over_update(), std::nullopt);
}

}  // namespace pending_update_test
