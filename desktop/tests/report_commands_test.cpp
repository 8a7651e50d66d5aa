// The About section's own commands: the diagnostic report's rows and text over scripted parts of the running program,
// and the update check over a real settings store with a scripted release feed, each invoke run as its future on an
// io_context the test drives.

#include "nomvel/desktop/report_commands.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "admission_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/desktop/diagnostic_report.hpp"
#include "nomvel/desktop/updates.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "real_store.hpp"

namespace report_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using platform::host::json_body;

// The first tests give fixed facts to the functions that make rows, text and descriptions, and
// compare the whole result. Two sets of scripted sources then test the gathering: one answers only
// if all its reads overlap, the other holds one read back until the report is finished. The
// ReportCommands fixture puts the policy, identity, sources, update settings and checker into the
// host's state. Its call() sends one invoke and turns the io_context until the answer is recorded,
// while the store is added only by the tests that need it.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

TEST(DiagnosticRows, EachRowSaysWhatTheFactsAreAndUnknownPartsAreUnavailable) {
  struct Case {
    const char* name;
    ReportFacts facts;
    std::vector<ReportRow> rows;
  };
  // Only the version, configured version, commit and uptime vary between the cases. The system,
  // engine, displays and blocker are fixed here and have to agree with the rows built below.
  const auto facts = [](std::string version, std::string configured, std::string commit,
                        std::optional<std::uint64_t> uptime) {
    return ReportFacts{std::move(version), std::move(configured), std::move(commit), uptime, "Debian (x64)",
                       "131.0", "1 display", "on", {}};
  };
  const auto rows = [](std::string app, std::string channel, std::optional<std::string> uptime) {
    std::vector<ReportRow> out{{"App", std::move(app)}, {"Channel", std::move(channel)}};
    // An unknown uptime leaves its row out altogether, whereas an unknown engine, display list or
    // blocker keeps its row and says "unavailable".
    if (uptime) out.push_back({"Uptime", *uptime});
    out.insert(out.end(), {{"System", "Debian (x64)"}, {"Web engine", "131.0"}, {"Displays", "1 display"},
                           {"Ad blocking", "on"}});
    return out;
  };
  // Sixty characters are more than the channel row keeps. It cuts the pre-release part to 48,
  // while the app row shows the version in full.
  const std::string sixty(60, 'b');
  // A build is named by the first 12 characters of a commit, and only if that has 40 hexadecimal
  // digits. Uptime is rounded down: 3,599 s is 59 min, 3,600 s is 1 h 0 min and 86,400 s is 1 d 0
  // h. The control characters stay in the app row but are dropped from the channel. Their literal
  // is split before the "1" because a hexadecimal escape would otherwise take that digit in as
  // well.
  const std::vector<Case> cases = {
      {"a release", facts("1.0.8", "1.0.8", kCommit, 59),
       rows("Nomvel 1.0.8, build 0123456789ab", "stable", "59 s")},
      {"a 39-character commit", facts("1.0.8", "1.0.8", kCommit.substr(1), 3'599),
       rows("Nomvel 1.0.8, build unknown", "stable", "59 min")},
      {"a commit with a letter past f", facts("1.0.8", "1.0.8", kCommit.substr(1) + "g", 3'600),
       rows("Nomvel 1.0.8, build unknown", "stable", "1 h 0 min")},
      {"a development build", facts("1.0.8", "1.0.8.dev", kCommit, 86'400),
       rows("Nomvel 1.0.8, build 0123456789ab", "development build", "1 d 0 h")},
      {"a pre-release", facts("1.0.8-beta.2", "1.0.8-beta.2", "", std::nullopt),
       rows("Nomvel 1.0.8-beta.2, build unknown", "pre-release (beta.2)", std::nullopt)},
      {"a long pre-release part", facts("1.0.8-" + sixty, "", "", std::nullopt),
       rows("Nomvel 1.0.8-" + sixty + ", build unknown", "pre-release (" + sixty.substr(0, 48) + ")",
            std::nullopt)},
      {"unprintable characters are not shown", facts("1.0.8-rc\x01\x7f" "1", "", "", std::nullopt),
       rows("Nomvel 1.0.8-rc\x01\x7f" "1, build unknown", "pre-release (rc1)", std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diagnostic_rows(c.facts), c.rows);
  }
  ReportFacts unknown = facts("1.0.8", "1.0.8", kCommit, std::nullopt);
  unknown.web_engine.reset();
  unknown.displays.reset();
  unknown.blocker.reset();
  const auto read = diagnostic_rows(unknown);
  // Without an uptime there are six rows, with the engine, displays and blocker at places 3 to 5.
  // The size is asserted first because the lines below index into them.
  ASSERT_EQ(read.size(), 6u);
  EXPECT_EQ(read[3], (ReportRow{"Web engine", "unavailable"}));
  EXPECT_EQ(read[4], (ReportRow{"Displays", "unavailable"}));
  EXPECT_EQ(read[5], (ReportRow{"Ad blocking", "unavailable"}));
}

TEST(DiagnosticReport, TheTextHasItsHeaderRowsNoteCrashAndLogInOrder) {
  const std::vector<ReportRow> rows{{"App", "Nomvel 1.0.8, build unknown"}, {"Channel", "stable"}};
  // These seconds since 1970 are midnight UTC on 1 January 2026, the time the "Created" line has
  // to show.
  const auto created = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));
  const std::string head = "Nomvel diagnostics\nCreated: 2026-01-01 00:00:00 UTC\nApp: Nomvel 1.0.8, build unknown\n"
                           "Channel: stable\n" + std::string(kRemovedFromLog) + "\n";
  // A crash section stands between blank lines under its own first line, and the log's heading
  // gives the number of lines passed in, here 2.
  EXPECT_EQ(build_diagnostic_report(rows, {"Last crash, 2025-12-31 23:00:00 UTC:", "Nomvel 1.0.8 stopped"},
                                    {"a: n=1", "b: <url>"}, created),
            head + "\nLast crash, 2025-12-31 23:00:00 UTC:\nNomvel 1.0.8 stopped\n\n"
                   "Log, last 2 lines (timestamps are Unix milliseconds):\na: n=1\nb: <url>\n");
  // With neither a crash nor a log, the crash part disappears without leaving a gap, but the log
  // is still mentioned, so a reader can tell it was looked for.
  EXPECT_EQ(build_diagnostic_report(rows, {}, {}, created), head + "\nLog: empty or unavailable.\n");
}

TEST(DiagnosticReport, DisplaysBlockerAndEngineAreDescribedAsShown) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // Scales lose their trailing zeros, so 1.0 reads "1x". A failure number without a name, such as
  // 18, is left out, and a state outside the known ones, such as 9, reads as "off". Times before
  // 1970 round down to the earlier second, so -1 is the last second of 1969, and 29 February 2000
  // checks the leap day of a century year.
  const std::vector<Case> cases = {
      {describe_display_list({{1920, 1080, 1.25}}), "1 (1920x1080 at 1.25x)"},
      {describe_display_list({{1920, 1080, 1.0}, {2560, 1440, 1.5}}), "2 (1920x1080 at 1x, 2560x1440 at 1.5x)"},
      {describe_display_list({}), "none reported"},
      {describe_blocker_state(2, 8), "active (failure CompiledArtifactMismatch)"},
      {describe_blocker_state(2, 18), "active"},
      {describe_blocker_state(3, std::nullopt), "degraded"},
      {describe_blocker_state(9, 0), "off (failure SitePreferencesUnavailable)"},
      {describe_webview2_version("131.0.6778.85"), "WebView2 131.0.6778.85 (Evergreen, stable)"},
      {describe_webview2_version("131.0.6778.85 beta"), "WebView2 131.0.6778.85 (Evergreen, beta)"},
      {describe_webview2_version("131.0\x01.x"), "WebView2 131.0.x"},
      {describe_webview2_version(std::nullopt), "WebView2, version unavailable"},
      {format_utc_time(0), "1970-01-01 00:00:00 UTC"},
      {format_utc_time(951'782'400), "2000-02-29 00:00:00 UTC"},
      {format_utc_time(-1), "1969-12-31 23:59:59 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The focused profile's status view gives the report's state and failure kind: protection waiting for its rules
// is "starting", switched off is "off", and a failure keeps its kind.
TEST(DiagnosticReport, TheBlockersStatusViewGivesItsStateAndFailure) {
  struct Case {
    ipc::BlockerProtection protection;
    std::optional<ipc::BlockerFailure> failure;
    std::string said;
  };
  const std::vector<Case> cases = {
      {ipc::BlockerProtection::Pending, std::nullopt, "starting"},
      {ipc::BlockerProtection::Active, std::nullopt, "active"},
      {ipc::BlockerProtection::Degraded, ipc::BlockerFailure::CompilerUnavailable,
       "degraded (failure CompilerUnavailable)"},
      {ipc::BlockerProtection::Unavailable, ipc::BlockerFailure::ContradictoryNativeSettlement,
       "unavailable (failure ContradictoryNativeSettlement)"},
      {ipc::BlockerProtection::Disabled, std::nullopt, "off"},
  };
  for (const Case& c : cases) {
    ipc::BlockerStatusView status;
    status.protection = c.protection;
    status.failure = c.failure;
    // Both steps run together, so the state and failure numbers that pass between the two
    // functions are checked for agreement without being written out here.
    const auto [state, failure] = report_blocker_state(status);
    EXPECT_EQ(describe_blocker_state(state, failure), c.said);
  }
}

// The parts of the running program: each read waits (bounded) until all five have begun, so a report that asked
// them one after another would find each "unavailable".
class OverlappingSources final : public DiagnosticSources {
 public:
  // The outer optional is empty when the read itself gave nothing, as when part() runs out of
  // time. The inner one is for a read that answered but found no version.
  std::optional<std::optional<std::string>> web_engine_version() override {
    return part(std::optional<std::string>("131.0.6778.85"));
  }
  std::optional<std::vector<ReportDisplay>> displays() override {
    return part(std::vector<ReportDisplay>{{1920, 1080, 1.0}, {2560, 1440, 1.25}});
  }
  std::optional<std::pair<std::uint8_t, std::optional<std::uint8_t>>> blocker_state() override {
    // The report test below expects state 0 without a failure to read as "off".
    return part(std::pair<std::uint8_t, std::optional<std::uint8_t>>{0, std::nullopt});
  }
  std::optional<std::vector<ReportRow>> extra_rows() override {
    return part(std::vector<ReportRow>{{"Features", "AI on"}});
  }
  std::optional<ReportSections> sections() override {
    return part(ReportSections{{}, {"startup: ready", "tabs: opened <url>"}});
  }

 private:
  // Each read counts itself, wakes the others and waits until five have begun. Waiting releases
  // the lock, which is what lets the next read in. The count is never set back, so one object can
  // prove the overlap for a single report only.
  template <class T>
  std::optional<T> part(T value) {
    std::unique_lock lock(mutex_);
    ++begun_;
    changed_.notify_all();
    // The wait gives false only if fewer than five reads had begun when the five seconds ended.
    // Reads made one after another therefore lose their rows, and the test fails instead of
    // hanging.
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return begun_ >= 5; })) return std::nullopt;
    return value;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int begun_ = 0;
};

// Parts of which one answers only once the test lets it, and one fails.
class StuckSources final : public DiagnosticSources {
 public:
  void release() {
    // The flag changes under the lock, so a waiting read cannot miss the wake-up between testing
    // the flag and going to sleep.
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // A read that throws must cost no more than its own row. The report is expected to show the
  // engine as "unavailable" and go on.
  std::optional<std::optional<std::string>> web_engine_version() override { throw std::runtime_error("no loader"); }
  std::optional<std::vector<ReportDisplay>> displays() override {
    std::unique_lock lock(mutex_);
    // There is no time limit here: the read ends only after release(), so a test that uses this
    // class has to call it.
    changed_.wait(lock, [&] { return released_; });
    return std::vector<ReportDisplay>{};
  }
  std::optional<std::pair<std::uint8_t, std::optional<std::uint8_t>>> blocker_state() override {
    return std::pair<std::uint8_t, std::optional<std::uint8_t>>{2, 8};
  }
  std::optional<std::vector<ReportRow>> extra_rows() override { return std::nullopt; }
  // Sections that are present but empty lead to the same "empty or unavailable" log line as having
  // no log lines at all.
  std::optional<ReportSections> sections() override { return ReportSections{}; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

TEST(DiagnosticReport, AJobThatNeverEndsCostsItsRowAfterTwoSecondsAndTheReportIsComplete) {
  platform::ManualClock clock;
  const auto sources = std::make_shared<StuckSources>();
  // The start lies 90,000 s back, which is 86,400 + 3,600 s, or 1 d 1 h. The two seconds added
  // later do not change that text.
  const DiagnosticIdentity identity{"1.0.8", "1.0.8", kCommit, clock.now() - std::chrono::seconds(90'000)};
  std::string text;
  // The report blocks until the manual clock moves, so it needs a thread of its own while this one
  // moves the clock.
  std::thread report([&] { text = diagnostic_report_text(&identity, sources, clock); });
  // The clock may move only once the report is waiting on it. Moved earlier, the time would be
  // gone before the deadline was set, and the report would wait for an advance that never comes.
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(kReportJobLimit);
  // The text is written by the other thread, so it may be read only after the join.
  report.join();
  // The stuck job ends only now, after the report was made without it.
  sources->release();
  // The creation time is two seconds past midnight because the report is dated after the wait. The
  // comparison stops at "System: " since what follows depends on the machine running the test.
  EXPECT_TRUE(text.starts_with("Nomvel diagnostics\nCreated: 2026-01-01 00:00:02 UTC\nApp: Nomvel 1.0.8, build "
                               "0123456789ab\nChannel: stable\nUptime: 1 d 1 h\nSystem: "))
      << text;
  // The failed and the stuck job cost their rows; the quick ones may or may not have answered by the deadline, which
  // the manual clock reaches at once.
  EXPECT_NE(text.find("\nWeb engine: unavailable\nDisplays: unavailable\nAd blocking: "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(std::string(kRemovedFromLog) + "\n\nLog: empty or unavailable.\n")) << text;
}

// The release feed's check as the tests script it: how often it ran and what it answers.
class ScriptedChecker final : public UpdateChecker {
 public:
  std::string check_for_update() override {
    ++checks;
    return R"({"state":"upToDate"})";
  }
  // The count is atomic so that the test can read it even if a check runs on another thread.
  std::atomic<int> checks{0};
};

class ReportCommands : public ::testing::Test {
 protected:
  ReportCommands() {
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::make_shared<DiagnosticIdentity>(
        DiagnosticIdentity{"1.0.8", "1.0.8", kCommit, std::chrono::steady_clock::now()}));
    // The cast makes the state hold the sources under their interface type. Without it they would
    // be stored under the type of the test's own class.
    host.state().manage(std::static_pointer_cast<DiagnosticSources>(std::make_shared<OverlappingSources>()));
    // The key only has to be more than blanks for a check to reach the scripted checker. The last
    // test blanks it to show the other outcome.
    updates->updater_public_key = "RWQ-the-verification-key";
    updates->updater_endpoints = {"https://github.com/o/r/releases/latest/download/latest.json"};
    host.state().manage(updates);
    host.state().manage(std::static_pointer_cast<UpdateChecker>(checker));
  }
  // The answer of one invoke, once its future ended.
  platform::host::InvokeAnswer call(std::string_view label, std::string_view command, const std::string& body) {
    // Answers pile up in the host over a test, so a new one is recognised by the count growing
    // past this number.
    const std::size_t before = host.answers().size();
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(body));
    // At most 2,000 turns of up to 5 ms each bound the wait to about ten seconds, after which the
    // missing answer is reported as a failure.
    for (int i = 0; i < 2'000 && host.answers().size() == before; ++i) {
      // An io_context that ran out of work counts as stopped, and would run nothing more until it
      // is restarted.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
    // The capture has to be ended after each invoke, because the test library allows only one at a
    // time and the next call starts another.
    static_cast<void>(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(host.answers().size(), before + 1);
    // If no answer came, a made-up failed one is returned, so the caller's comparisons fail
    // normally instead of reading an empty optional.
    return host.answers().size() > before ? *host.last() : platform::host::InvokeAnswer{false, "none"};
  }
  void manage_store() { host.state().manage(std::static_pointer_cast<app::AppStorePort>(store.port())); }

  platform::ManualClock clock;
  asio::io_context io;
  // The store is built with the clock, so the clock has to stay declared above it.
  real_store::RealStore store{"nomvel-report-commands", clock};
  std::shared_ptr<Updates> updates = std::make_shared<Updates>();
  std::shared_ptr<ScriptedChecker> checker = std::make_shared<ScriptedChecker>();
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  // The host comes last and so is destroyed first, before the io_context that its callback refers
  // to.
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, command_future_body(invoke.command));
  }};
};

TEST_F(ReportCommands, TheReportGathersItsPartsAtOnceAndARefusedCallerGetsNull) {
  // A refused caller gets a successful answer holding null, not an error.
  EXPECT_EQ(call("panel", "diagnostics_report", "{}"), (platform::host::InvokeAnswer{true, "null"}));
  const auto answer = call("browser-2", "diagnostics_report", "{}");
  ASSERT_TRUE(answer.ok);
  // The report holds no quote, backslash or control character but its line feeds.
  ASSERT_TRUE(answer.json.starts_with('"') && answer.json.ends_with('"')) << answer.json;
  std::string unescaped;
  // The loop leaves out the first and last characters, which are the quotes. A backslash followed
  // by n becomes one line feed and moves the index an extra step, so the four characters a\nb come
  // out as three.
  for (std::size_t i = 1; i + 1 < answer.json.size(); ++i) {
    const bool line_feed = answer.json.compare(i, 2, "\\n") == 0;
    unescaped += line_feed ? '\n' : answer.json[i];
    if (line_feed) ++i;
  }
  const std::optional<std::string> text = unescaped;
  EXPECT_TRUE(text->starts_with("Nomvel diagnostics\nCreated: ")) << *text;
  // The uptime and system rows are looked up by their labels alone, because their values differ
  // from run to run.
  const std::vector<std::string> in_order{
      "\nApp: Nomvel 1.0.8, build 0123456789ab\n", "\nChannel: stable\n", "\nUptime: ", "\nSystem: ",
      "\nWeb engine: WebView2 131.0.6778.85 (Evergreen, stable)\n", "\nFeatures: AI on\n",
      "\nDisplays: 2 (1920x1080 at 1x, 2560x1440 at 1.25x)\n", "\nAd blocking: off\n",
      "\nLog, last 2 lines (timestamps are Unix milliseconds):\nstartup: ready\ntabs: opened <url>\n"};
  std::size_t at = 0;
  for (const std::string& part : in_order) {
    SCOPED_TRACE(part);
    const std::size_t found = text->find(part, at);
    ASSERT_NE(found, std::string::npos) << *text;
    // The search goes on one character after the match, not after the whole part. Neighbouring
    // rows share a line feed, ending one part and beginning the next, and skipping it would hide
    // the following row.
    at = found + 1;
  }
}

TEST_F(ReportCommands, AnAutomaticCheckReachesTheFeedOnlyWithConsent) {
  struct Case {
    const char* name;
    std::optional<std::string> consent;  // "network.consent"; none: the store is closed
    std::optional<std::string> auto_check;
    bool automatic;
    bool checks;
  };
  const std::vector<Case> cases = {
      {"the person asked, no consent", "pending", std::nullopt, false, true},
      {"automatic, consent pending", "pending", std::nullopt, true, false},
      {"automatic, checks switched off", "answered", "false", true, false},
      {"automatic, consent answered", "answered", std::nullopt, true, true},
      {"automatic, checks on", "answered", "true", true, true},
      {"automatic, store closed", std::nullopt, std::nullopt, true, false},
  };
  manage_store();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.consent) {
      ASSERT_TRUE(store.port()->write_application_setting("network.consent", *c.consent));
      // Both settings are written for each case with an open store, since the store keeps them
      // between cases. Otherwise the "false" of the third case would still hold in the fourth.
      ASSERT_TRUE(store.port()->write_application_setting("updates.auto-check", c.auto_check.value_or("true")));
      ASSERT_TRUE(store.setting("network.consent"));
    } else {
      // Stopping the store is not undone, so the case without consent has to remain the last one.
      ASSERT_TRUE(store.stop());
    }
    const int before = checker->checks.load();
    const auto answer =
        call("main", "update_check", std::string(R"({"automatic":)") + (c.automatic ? "true" : "false") + "}");
    // An automatic check that is held back still answers successfully, with the state "idle". A
    // check the person asked for goes through even while consent is pending.
    EXPECT_EQ(answer, (platform::host::InvokeAnswer{true, c.checks ? R"({"state":"upToDate"})" : R"({"state":"idle"})"}));
    EXPECT_EQ(checker->checks.load() - before, c.checks ? 1 : 0);
  }
}

TEST_F(ReportCommands, ACheckWithoutAKeyOrFromTheWrongCallerNeverReachesTheFeed) {
  manage_store();
  // Consent is given first, so that none of the refusals below can be put down to its absence.
  ASSERT_TRUE(store.port()->write_application_setting("network.consent", "answered"));
  EXPECT_EQ(call("panel", "update_check", R"({"automatic":false})"), (platform::host::InvokeAnswer{true, "null"}));
  // Only a real JSON boolean will do: a string, a number or a missing field fails the invoke,
  // unlike the refused caller above, which gets null.
  for (const char* body : {R"({"automatic":"true"})", R"({"automatic":1})", R"({})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(call("main", "update_check", body).ok);
  }
  // A key made only of blanks counts as no key.
  updates->updater_public_key = "  ";
  EXPECT_EQ(call("main", "update_check", R"({"automatic":false})"),
            (platform::host::InvokeAnswer{true, R"({"state":"unavailable"})"}));
  // One look at the end covers all five invokes: the refused caller, the three bad bodies and the
  // blank key.
  EXPECT_EQ(checker->checks.load(), 0);
}

}  // namespace report_commands_test
