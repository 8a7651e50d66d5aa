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
#include <string>
#include <vector>

#include "admission_stand_ins.hpp"
#include "future_invokes.hpp"
#include "nomvel/desktop/diagnostic_report.hpp"
#include "nomvel/desktop/updates.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "real_store.hpp"

namespace report_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using platform::host::json_body;

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

TEST(DiagnosticRows, EachRowSaysWhatTheFactsAreAndUnknownPartsAreUnavailable) {
  struct Case {
    const char* name;
    ReportFacts facts;
    std::vector<ReportRow> rows;
  };
  const auto facts = [](std::string version, std::string configured, std::string commit,
                        std::optional<std::uint64_t> uptime) {
    return ReportFacts{std::move(version), std::move(configured), std::move(commit), uptime, "Debian (x64)",
                       "131.0", "1 display", "on"};
  };
  const auto rows = [](std::string app, std::string channel, std::optional<std::string> uptime) {
    std::vector<ReportRow> out{{"App", std::move(app)}, {"Channel", std::move(channel)}};
    if (uptime) out.push_back({"Uptime", *uptime});
    out.insert(out.end(), {{"System", "Debian (x64)"}, {"Web engine", "131.0"}, {"Displays", "1 display"},
                           {"Ad blocking", "on"}});
    return out;
  };
  const std::string sixty(60, 'b');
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
  ASSERT_EQ(read.size(), 6u);
  EXPECT_EQ(read[3], (ReportRow{"Web engine", "unavailable"}));
  EXPECT_EQ(read[4], (ReportRow{"Displays", "unavailable"}));
  EXPECT_EQ(read[5], (ReportRow{"Ad blocking", "unavailable"}));
}

TEST(DiagnosticReport, TheLogKeepsOnlyTheProgramsOwnWords) {
  struct Case {
    const char* line;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"voice: take=3 phase=start engine=open_ai fault=busy", "voice: take=3 phase=start engine=open_ai fault=busy"},
      {"navigation: url=https://example.com/a?q=secret took=12", "navigation: [removed] took=12"},
      {"security: blocked work_memories from privileged webview panel", "security: [removed]"},
      {"search: query=apple count=3", "search: [removed] count=3"},
      {"import: read /home/ann/.config/x Ann Smith ann@example.com 1735689600000",
       "import: [removed] 1735689600000"},
      {"title=My Bank token=sk-1234abcd", "[removed]"},
      {"Work: phase=lead", "[removed] phase=lead"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(redact_log_line(c.line), c.shown);
  }
  const std::vector<ReportRow> rows{{"App", "Nomvel 1.0.8, build unknown"}, {"Channel", "stable"}};
  const auto created = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));
  EXPECT_EQ(build_diagnostic_report(rows, {"a: n=1", "b: https://x.example/"}, created),
            "Nomvel diagnostics\nCreated: 2026-01-01 00:00:00 UTC\nApp: Nomvel 1.0.8, build unknown\n"
            "Channel: stable\n\n" +
                std::string(kRemovedFromLog) +
                "\n\nLog, last 2 lines (timestamps are Unix milliseconds):\na: n=1\nb: [removed]\n");
  const std::string empty = build_diagnostic_report(rows, {}, created);
  EXPECT_TRUE(empty.ends_with(std::string(kRemovedFromLog) + "\n\nLog: empty or unavailable.\n")) << empty;
}

// The parts of the running program: each read waits (bounded) until all three have begun, so a report that asked
// them one after another would find each "unavailable".
class OverlappingSources final : public DiagnosticSources {
 public:
  std::optional<std::string> web_engine_version() override { return part("131.0.6778.85"); }
  std::optional<std::string> displays() override { return part("2 displays: 1920 x 1080, 2560 x 1440"); }
  std::optional<std::string> blocker_state() override { return part("off"); }
  std::vector<std::string> log_lines() override { return {"startup: ready", "tabs: opened url=https://a.example/"}; }

 private:
  std::optional<std::string> part(std::string text) {
    std::unique_lock lock(mutex_);
    ++begun_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return begun_ >= 3; })) return std::nullopt;
    return text;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int begun_ = 0;
};

// The release feed's check as the tests script it: how often it ran and what it answers.
class ScriptedChecker final : public UpdateChecker {
 public:
  std::string check_for_update() override {
    ++checks;
    return R"({"state":"upToDate"})";
  }
  std::atomic<int> checks{0};
};

class ReportCommands : public ::testing::Test {
 protected:
  ReportCommands() {
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::make_shared<DiagnosticIdentity>(
        DiagnosticIdentity{"1.0.8", "1.0.8", kCommit, std::chrono::steady_clock::now()}));
    host.state().manage(std::static_pointer_cast<DiagnosticSources>(std::make_shared<OverlappingSources>()));
    updates->updater_public_key = "RWQ-the-verification-key";
    updates->updater_endpoint = "https://releases.example/feed.json";
    host.state().manage(updates);
    host.state().manage(std::static_pointer_cast<UpdateChecker>(checker));
  }
  // The answer of one invoke, once its future ended.
  platform::host::InvokeAnswer call(std::string_view label, std::string_view command, const std::string& body) {
    const std::size_t before = host.answers().size();
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(body));
    for (int i = 0; i < 2'000 && host.answers().size() == before; ++i) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
    static_cast<void>(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(host.answers().size(), before + 1);
    return host.answers().size() > before ? *host.last() : platform::host::InvokeAnswer{false, "none"};
  }
  void manage_store() { host.state().manage(std::static_pointer_cast<app::AppStorePort>(store.port())); }

  platform::ManualClock clock;
  asio::io_context io;
  real_store::RealStore store{"nomvel-report-commands", clock};
  std::shared_ptr<Updates> updates = std::make_shared<Updates>();
  std::shared_ptr<ScriptedChecker> checker = std::make_shared<ScriptedChecker>();
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, command_future_body(invoke.command));
  }};
};

TEST_F(ReportCommands, TheReportGathersItsPartsAtOnceAndARefusedCallerGetsNull) {
  EXPECT_EQ(call("panel", "diagnostics_report", "{}"), (platform::host::InvokeAnswer{true, "null"}));
  const auto answer = call("browser-2", "diagnostics_report", "{}");
  ASSERT_TRUE(answer.ok);
  // The report holds no quote, backslash or control character but its line feeds.
  ASSERT_TRUE(answer.json.starts_with('"') && answer.json.ends_with('"')) << answer.json;
  std::string unescaped;
  for (std::size_t i = 1; i + 1 < answer.json.size(); ++i) {
    const bool line_feed = answer.json.compare(i, 2, "\\n") == 0;
    unescaped += line_feed ? '\n' : answer.json[i];
    if (line_feed) ++i;
  }
  const std::optional<std::string> text = unescaped;
  EXPECT_TRUE(text->starts_with("Nomvel diagnostics\nCreated: ")) << *text;
  const std::vector<std::string> in_order{
      "\nApp: Nomvel 1.0.8, build 0123456789ab\n", "\nChannel: stable\n", "\nUptime: ", "\nSystem: ",
      "\nWeb engine: 131.0.6778.85\n", "\nDisplays: 2 displays: 1920 x 1080, 2560 x 1440\n", "\nAd blocking: off\n",
      "\nLog, last 2 lines (timestamps are Unix milliseconds):\nstartup: [removed]\ntabs: [removed]\n"};
  std::size_t at = 0;
  for (const std::string& part : in_order) {
    SCOPED_TRACE(part);
    const std::size_t found = text->find(part, at);
    ASSERT_NE(found, std::string::npos) << *text;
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
      ASSERT_TRUE(store.port()->write_application_setting("updates.auto-check", c.auto_check.value_or("true")));
      ASSERT_TRUE(store.setting("network.consent"));
    } else {
      ASSERT_TRUE(store.stop());
    }
    const int before = checker->checks.load();
    const auto answer =
        call("main", "update_check", std::string(R"({"automatic":)") + (c.automatic ? "true" : "false") + "}");
    EXPECT_EQ(answer, (platform::host::InvokeAnswer{true, c.checks ? R"({"state":"upToDate"})" : R"({"state":"idle"})"}));
    EXPECT_EQ(checker->checks.load() - before, c.checks ? 1 : 0);
  }
}

TEST_F(ReportCommands, ACheckWithoutAKeyOrFromTheWrongCallerNeverReachesTheFeed) {
  manage_store();
  ASSERT_TRUE(store.port()->write_application_setting("network.consent", "answered"));
  EXPECT_EQ(call("panel", "update_check", R"({"automatic":false})"), (platform::host::InvokeAnswer{true, "null"}));
  for (const char* body : {R"({"automatic":"true"})", R"({"automatic":1})", R"({})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(call("main", "update_check", body).ok);
  }
  updates->updater_public_key = "  ";
  EXPECT_EQ(call("main", "update_check", R"({"automatic":false})"),
            (platform::host::InvokeAnswer{true, R"({"state":"unavailable"})"}));
  EXPECT_EQ(checker->checks.load(), 0);
}

}  // namespace report_commands_test
