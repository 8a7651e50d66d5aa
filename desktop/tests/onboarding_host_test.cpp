/*
 * Checks how the onboarding page and its assets are served, and how stored settings decide whether
 * onboarding opens and what finishing it writes. The serving cases send requests through a scheme
 * handler whose blocking work runs on real threads, which are joined before an answer is read. The
 * settings cases run first on a real store, for what a later read sees, and then on a scripted one
 * that can refuse a single key and logs accepted writes, for their exact order. Both halves rely
 * on order: headers and writes are compared as sequences, not as sets.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <unistd.h>

#include <filesystem>

#include "fixture_table.hpp"
#include "real_store.hpp"
#include "nomvel/app/ports/stored_session.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/desktop/onboarding_host.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_startup.hpp"

namespace onboarding_host_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace host = platform::host;

// Whole name lists are compared with this one, so a response must carry these five in this order;
// a new header or another order has to be changed here too.
constexpr std::string_view kSecurityHeaders[] = {"Permissions-Policy", "Referrer-Policy", "X-Content-Type-Options",
                                                 "X-DNS-Prefetch-Control", "X-Frame-Options"};

// Matches the name exactly, case included, and returns the first hit; an absent header is nullopt,
// which differs from one with an empty value.
std::optional<std::string> header(const host::SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> header_names(const host::SchemeResponse& response) {
  std::vector<std::string> names;
  for (const auto& entry : response.headers) names.push_back(entry.first);
  return names;
}

// A refusal has these five headers and nothing more: a content policy or a cache rule on it would
// fail the list comparison.
void expect_refusal(const host::SchemeResponse& response, int status) {
  EXPECT_EQ(response.status, status);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(header_names(response), std::vector<std::string>(std::begin(kSecurityHeaders), std::end(kSecurityHeaders)));
}

TEST(OnboardingHost, PathRules) {
  // Among the rows ending in .html only the onboarding page passes: "/b.html" and even "/.html"
  // are refused, while "/.htm" is an ordinary path. A path also needs its leading slash ("x"
  // fails) and must not end in one ("/a/" fails).
  const std::pair<std::string_view, bool> rows[] = {
      {"", false},          {"/onboarding.html", true}, {"x", false},     {"/a/", false},
      {"/a", true},         {"/b.html", false},         {"/assets/x.js", true},
      {"/.html", false}, {"/.htm", true},  {"/ab", true}
  };
  for (const auto& [path, allowed] : rows) EXPECT_EQ(onboarding_path_allowed(path), allowed) << path;
}

// The host over the fixture table; its blocking runner starts a real thread for each task, joined by the test.
struct Served {
  // The members are initialized in this order and build on each other: the context reads the
  // fixture's table, the host takes the context and a runner that fills `workers`, and the handler
  // takes the host. Reordering them would use a member before it exists.
  fixture_table::FixtureTable fixture;
  std::shared_ptr<const HostContext> context =
      std::make_shared<const HostContext>(generated_host_context(fixture.table()));
  std::vector<std::thread> workers;
  std::shared_ptr<OnboardingHost> onboarding = std::make_shared<OnboardingHost>(
      context, [this](std::move_only_function<void()> task) {
        workers.emplace_back(std::move(task));
        return true;
      });
  host::SchemeHandler handler = onboarding_scheme_handler(onboarding);

  // Destroying a thread that is still joinable ends the process, so threads left over when an
  // assertion leaves a test early are joined here, while the host and its context still exist.
  ~Served() {
    for (auto& worker : workers) worker.join();
  }

  // Asks as the web view `label` would, and waits for the one answer.
  host::SchemeResponse get(std::string_view path, std::string label = "main", std::string method = "GET") {
    // The callback writes these two locals by reference, possibly from a worker thread, so they
    // may be read only after the joins below.
    std::optional<host::SchemeResponse> answer;
    int answers = 0;
    handler(host::SchemeRequest{std::move(label), "http://nomvel-onboarding.localhost" + std::string(path),
                                std::move(method)},
            [&answer, &answers](host::SchemeResponse response) {
              answer = std::move(response);
              ++answers;
            });
    // The join both waits for the answer and makes the worker's writes visible here. The list is
    // then cleared because a thread can be joined only once, and a test may call this again on the
    // same object.
    for (auto& worker : workers) worker.join();
    workers.clear();
    EXPECT_EQ(answers, 1);
    // Status 0 matches no expected status, so a missing answer shows up as a failed check instead
    // of a read from an empty optional.
    return answer.value_or(host::SchemeResponse{0, "", ""});
  }
};

TEST(OnboardingHost, ThePageGoesToTheMainWindowWithItsPolicyAndNoStore) {
  Served s;
  const auto page = s.get("/onboarding.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(page.body, "<!doctype html><html lang=\"en\"></html>\n");
  // The page has seven headers: its content policy first, the five shared ones, then the cache
  // rule.
  std::vector<std::string> names{"Content-Security-Policy"};
  names.insert(names.end(), std::begin(kSecurityHeaders), std::end(kSecurityHeaders));
  names.emplace_back("Cache-Control");
  EXPECT_EQ(header_names(page), names);
  // The expected policy is computed from the same context the host was given, so the test follows
  // the fixture and repeats no policy text.
  EXPECT_EQ(header(page, "Content-Security-Policy"), page_policy_header(*s.context, "/onboarding.html"));
  EXPECT_EQ(header(page, "Cache-Control"), "no-store");

  // Assets carry only the shared headers, with neither a content policy nor the no-store rule of
  // the page.
  for (const char* path : {"/assets/app-0a1b2c3d.js", "/assets/app-0a1b2c3d.css", "/nomvel-icon.png"}) {
    SCOPED_TRACE(path);
    const auto asset = s.get(path);
    EXPECT_EQ(asset.status, 200);
    EXPECT_FALSE(asset.body.empty());
    EXPECT_EQ(header_names(asset),
              std::vector<std::string>(std::begin(kSecurityHeaders), std::end(kSecurityHeaders)));
  }
  EXPECT_EQ(s.get("/assets/app-0a1b2c3d.js").content_type, "text/javascript");
}

TEST(OnboardingHost, ThePagesAddressIsTheServedPageOnTheSchemesHost) {
  const auto page = onboarding_page_url();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->href(), "http://nomvel-onboarding.localhost/onboarding.html");
  Served s;
  // The address's own path is sent back through the handler, so the address and the served page
  // cannot drift apart unnoticed.
  EXPECT_EQ(s.get(std::string(page->path())).status, 200);
}

TEST(OnboardingHost, RefusalsCarryTheSecurityHeadersAndNoBody) {
  struct Row {
    const char* path;
    const char* label;
    const char* method;
    int status;
  };
  // The first four rows ask for a page that exists, so the caller or the method alone causes the
  // 403; the others come from the main window with GET and fail on the path, which gives 404.
  const Row rows[] = {
      {"/onboarding.html", "panel", "GET", 403},
      {"/onboarding.html", "browser-2", "GET", 403},
      {"/onboarding.html", "main", "POST", 403},
      {"/onboarding.html", "main", "HEAD", 403},
      {"/assets/", "main", "GET", 404},
      {"/browser.html", "main", "GET", 404},
      {"/browser", "main", "GET", 404},  // the lookup's fallback reaches another page
      {"/docs", "main", "GET", 404},
      {"/assets/none-0a1b2c3d.js", "main", "GET", 404},  // allowed, but no such file: never a 500
      {"/assets/broken-0a1b2c3d.css", "main", "GET", 404},
      {"/onboarding.html/", "main", "GET", 404},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.label << " " << row.method << " " << row.path);
    // A new host for each row, so that no row depends on an earlier request.
    Served s;
    expect_refusal(s.get(row.path, row.label, row.method), row.status);
  }
}

TEST(OnboardingHost, NothingIsServedOnceTheHandoverStarted) {
  Served s;
  const ReadinessGate gate(*url::parse("http://nomvel-app.localhost/browser.html"),
                           OnboardingDocuments{*url::parse(kOnboardingDocument),
                                               *url::parse("http://nomvel-app.localhost/browser.html")});
  // Watching the gate changes nothing yet, as the 200 below shows. The host is not told again when
  // the flag flips, so it has to look at the gate when a request comes in.
  s.onboarding->watch_main_gate(gate);
  EXPECT_EQ(s.get("/onboarding.html").status, 200);
  gate.handover_started().store(true);
  expect_refusal(s.get("/onboarding.html"), 404);
  expect_refusal(s.get("/assets/app-0a1b2c3d.js"), 404);
  // The foreign caller is still told 403.
  expect_refusal(s.get("/onboarding.html", "panel"), 403);
}

TEST(OnboardingHost, AssetsAreServedOffTheCallingThread) {
  Served s;
  const auto caller = std::this_thread::get_id();
  std::optional<std::thread::id> served_on;
  // The handler is called directly because get() would join and clear the workers before they
  // could be counted.
  s.handler(host::SchemeRequest{"main", std::string(kOnboardingDocument)},
            [&served_on](host::SchemeResponse) { served_on = std::this_thread::get_id(); });
  // Has to be fatal: front() on an empty vector is undefined.
  ASSERT_EQ(s.workers.size(), 1u);
  s.workers.front().join();
  s.workers.clear();
  ASSERT_TRUE(served_on);
  // The worker has ended, but its id cannot equal the caller's by reuse, since the calling thread
  // is still running.
  EXPECT_NE(*served_on, caller);
}

// The application store on a real store in a fresh folder, its storage actor started.
class OnboardingSettings : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the cases may dereference the
  // port without a check.
  void SetUp() override { ASSERT_TRUE(port_); }
  std::optional<std::string> setting(std::string_view key) { return store_.setting(key); }

  // The order matters: the store is built with the clock, and the port is a reference bound to
  // what the store returns.
  platform::ManualClock clock_;
  real_store::RealStore store_{"nomvel-onboarding", clock_};
  const std::shared_ptr<StoreClientPort>& port_ = store_.port();
};

TEST_F(OnboardingSettings, AStoredValueIsPendingOnlyWhenExactlyPending) {
  // The comparison is exact: "Pending" with a capital counts as not pending, just like "done".
  for (const auto& [value, pending] : {std::pair{"pending", true}, {"done", false}, {"Pending", false}}) {
    ASSERT_TRUE(port_->write_application_setting(kOnboardingSetting, value));
    ASSERT_TRUE(setting(kOnboardingSetting));
    EXPECT_EQ(onboarding_pending_at_start(*port_), pending) << value;
    EXPECT_EQ(setting(kOnboardingSetting), value);  // a stored value is only read
  }
}

TEST_F(OnboardingSettings, AFreshStoreStartsOnboardingAndAsksTheNetworkQuestion) {
  // With nothing stored, this call does more than answer: it also writes both settings as pending.
  // Carrying the consent afterwards must leave the value that is already there.
  EXPECT_TRUE(onboarding_pending_at_start(*port_));
  EXPECT_EQ(setting(kNetworkConsentSetting), "pending");
  EXPECT_EQ(setting(kOnboardingSetting), "pending");
  carry_network_consent(*port_);
  EXPECT_EQ(setting(kNetworkConsentSetting), "pending");
  // It opens again at the next start, until it is finished.
  EXPECT_TRUE(onboarding_pending_at_start(*port_));
  ASSERT_TRUE(finish_onboarding_settings(*port_));
  EXPECT_FALSE(onboarding_pending_at_start(*port_));
}

TEST_F(OnboardingSettings, AStoreWithASavedSessionButNoOnboardingValueIsAnExistingProfile) {
  core::BoundedSessionState session;
  session.profiles.push_back({core::ids::ProfileId::generate(), "Existing", core::ProfileKind::Named});
  port_->save_session_snapshot(core::bound_session(session));
  // The saved session is what tells an existing profile from a fresh one, so it is flushed to the
  // store before the question is asked.
  ASSERT_TRUE(port_->flush_application_settings(clock_.now() + std::chrono::seconds(10)));
  EXPECT_FALSE(onboarding_pending_at_start(*port_));
  EXPECT_EQ(setting(kOnboardingSetting), "done");
  // The start records only that onboarding is done; the consent stays unset until
  // carry_network_consent derives "answered" from that "done".
  EXPECT_FALSE(setting(kNetworkConsentSetting));
  // A profile from before the consent setting: its finished onboarding counts as the answer.
  carry_network_consent(*port_);
  EXPECT_EQ(setting(kNetworkConsentSetting), "answered");
}

TEST_F(OnboardingSettings, AStoreThatCannotAnswerLeavesOnboardingNotPendingAndWritesNothing) {
  ASSERT_TRUE(store_.stop());
  // An absent value on a working store means pending, but a store that gives no answer must not be
  // taken for a fresh one, so the result here is false.
  EXPECT_FALSE(onboarding_pending_at_start(*port_));
  carry_network_consent(*port_);
}

TEST_F(OnboardingSettings, FinishingTurnsTheUnansweredNetworkFeaturesOff) {
  // A stored "true" does not survive while the consent is unanswered: finishing overwrites it with
  // "false" along with the other network settings.
  ASSERT_TRUE(port_->write_application_setting("search.suggestions", "true"));
  ASSERT_TRUE(finish_onboarding_settings(*port_));
  EXPECT_EQ(setting(kOnboardingSetting), "done");
  EXPECT_EQ(setting(kNetworkConsentSetting), "answered");
  for (const std::string_view key : app::kNetworkUseSettings) EXPECT_EQ(setting(key), "false") << key;
}

TEST_F(OnboardingSettings, AnAnsweredConsentKeepsThePersonsChoices) {
  // With the consent already answered, finishing writes the onboarding value alone: the stored
  // choice stays "true", and a setting that was never written stays absent instead of becoming
  // "false".
  ASSERT_TRUE(port_->write_application_setting(kNetworkConsentSetting, "answered"));
  ASSERT_TRUE(port_->write_application_setting("search.suggestions", "true"));
  ASSERT_TRUE(setting(kNetworkConsentSetting));
  ASSERT_TRUE(finish_onboarding_settings(*port_));
  EXPECT_EQ(setting(kOnboardingSetting), "done");
  EXPECT_EQ(setting("search.suggestions"), "true");
  EXPECT_FALSE(setting("updates.auto-check"));
}

TEST_F(OnboardingSettings, AStoreThatRefusesWritesRecordsNothing) {
  ASSERT_TRUE(store_.stop());
  EXPECT_FALSE(finish_onboarding_settings(*port_));
}

// A store whose answers a case sets: the settings it holds, the one key whose write it refuses, its deletion journal
// and its saved-session probe. Every accepted write is logged as "key=value", in order.
struct ScriptedSettings final : app::AppStorePort {
  // The transparent comparison lets find() take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> settings;
  std::vector<std::string> writes;
  std::string refused_key;
  bool journal_readable = true;
  app::StoredSessionKind saved = app::StoredSessionKind::none;

  std::optional<std::string> read_application_setting(std::string_view key) override {
    const auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    return found->second;
  }
  bool write_application_setting(std::string_view key, std::string_view value) override {
    // Checked before the map and the log change, so a refused write leaves no trace in either.
    if (key == refused_key) return false;
    settings.insert_or_assign(std::string(key), std::string(value));
    writes.push_back(std::string(key) + "=" + std::string(value));
    return true;
  }
  std::optional<std::vector<core::ids::ProfileId>> read_profile_deletion_journal() override {
    if (!journal_readable) return std::nullopt;
    // An empty list is a readable journal with no deletions; only nullopt stands for one that
    // cannot be read.
    return std::vector<core::ids::ProfileId>{};
  }
  app::StoredSessionLoad load_authoritative_session() override {
    app::StoredSessionLoad load;
    load.kind = saved;
    if (saved == app::StoredSessionKind::unrestorable) load.reason = "written by a damaged store";
    return load;
  }
};

TEST(OnboardingStartSettings, TheStoresAnswersDecideAndARefusedConsentWriteStopsThere) {
  using Kind = app::StoredSessionKind;
  struct Case {
    const char* name;
    Kind saved;
    bool journal_readable;
    const char* refused;
    bool pending;
    std::vector<std::string> writes;
  };
  // Only a readable journal with no session counts as fresh. The consent is written before the
  // onboarding value, so refusing it leaves both unwritten, yet onboarding still opens. A
  // restorable session records "done"; in the last four rows the state is unclear, so onboarding
  // stays closed and nothing is written that would settle the question for later starts.
  const Case cases[] = {
      {"a fresh profile", Kind::none, true, "", true, {"network.consent=pending", "onboarding=pending"}},
      {"a fresh profile whose consent write is refused", Kind::none, true, "network.consent", true, {}},
      {"a saved session", Kind::session, true, "", false, {"onboarding=done"}},
      {"a saved session with a text", Kind::unrestorable, true, "", false, {}},
      {"a session only a person can resolve", Kind::recovery_required, true, "", false, {}},
      {"an unreadable deletion journal", Kind::none, false, "", false, {}},
      {"a failed probe", Kind::unavailable, true, "", false, {}},
  };
  for (const Case& c : cases) {
    ScriptedSettings store;
    store.saved = c.saved;
    store.journal_readable = c.journal_readable;
    store.refused_key = c.refused;
    EXPECT_EQ(onboarding_pending_at_start(store), c.pending) << c.name;
    EXPECT_EQ(store.writes, c.writes) << c.name;
  }
}

TEST(OnboardingStartSettings, AnOlderOnboardingStateIsCarriedIntoTheConsentOnlyWhenItIsExact) {
  // Only the exact words are carried: "done" becomes "answered" and "pending" stays "pending",
  // while "Done" or an absent value writes nothing.
  const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
      {"done", {"network.consent=answered"}},
      {"pending", {"network.consent=pending"}},
      {"Done", {}},
      {"finished", {}},
      {std::nullopt, {}},
  };
  for (const auto& [onboarding, writes] : cases) {
    ScriptedSettings store;
    if (onboarding) store.settings.emplace("onboarding", *onboarding);
    carry_network_consent(store);
    EXPECT_EQ(store.writes, writes) << onboarding.value_or("(none)");
  }
  ScriptedSettings answered;
  // A consent that is already stored wins: it stays "pending" although the finished onboarding
  // would give "answered".
  answered.settings = {{"network.consent", "pending"}, {"onboarding", "done"}};
  carry_network_consent(answered);
  EXPECT_TRUE(answered.writes.empty());
}

TEST(OnboardingFinishSettings, WritesInOrderAndARefusedWriteStopsKeepingWhatWasWritten) {
  // The order is part of the contract: the five network settings go off first, then the consent is
  // answered, and onboarding is marked done last. A refusal on the way therefore never leaves
  // onboarding done with the earlier writes missing.
  const std::vector<std::string> every_write = {
      "updates.auto-check=false", "network.blocker-updates=false", "network.extension-updates=false",
      "network.site-icons=false", "search.suggestions=false",      "network.consent=answered",
      "onboarding=done"};
  struct Case {
    const char* refused;
    bool answer;
    std::size_t kept;  // how many of `every_write` were written
  };
  // The count is the refused key's position: "network.site-icons" is the fourth write, so three
  // are kept. Nothing is rolled back.
  const Case cases[] = {{"", true, 7},
                        {"updates.auto-check", false, 0},
                        {"network.site-icons", false, 3},
                        {"network.consent", false, 5},
                        {"onboarding", false, 6}};
  for (const Case& c : cases) {
    ScriptedSettings store;
    store.refused_key = c.refused;
    EXPECT_EQ(finish_onboarding_settings(store), c.answer) << c.refused;
    EXPECT_EQ(store.writes, std::vector<std::string>(every_write.begin(), every_write.begin() + c.kept)) << c.refused;
  }
  ScriptedSettings answered;
  // This is also the state left when only the last write was refused: a second finish finds the
  // consent answered and has just the onboarding value to write.
  answered.settings.emplace("network.consent", "answered");
  EXPECT_TRUE(finish_onboarding_settings(answered));
  EXPECT_EQ(answered.writes, std::vector<std::string>{"onboarding=done"});
}

TEST(OnboardingFinishSettings, ThePersonsNetworkChoicesAreWrittenByTheirFlags) {
  ScriptedSettings store;
  // The flags are matched to the keys by position, and alternating values expose a swap of
  // neighbours. The consent is answered after them, but onboarding is not marked done here; that
  // is left to finish_onboarding_settings.
  EXPECT_TRUE(write_network_choices(store, {true, false, true, false, true}));
  EXPECT_EQ(store.writes, (std::vector<std::string>{"updates.auto-check=true", "network.blocker-updates=false",
                                                    "network.extension-updates=true", "network.site-icons=false",
                                                    "search.suggestions=true", "network.consent=answered"}));
}

}  // namespace onboarding_host_test
