// The site-list commands in the shell-call rig: the test plays the shell's Work gate and the store.
#include "nomvel/desktop/work_sites.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_screenshots/site_permissions.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/utf8.hpp"
#include "work_read_rig.hpp"

namespace {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using core::work::WorkSiteAccessV1;
using ipc::work::WorkFailureV1;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;
using work_read_rig::kProfile;
using Before = work_read_rig::WorkReadRig::Before;
namespace req = core::work::store::request;
namespace sites = ipc::work::sites;

// Plays the command handler: argument 0 is the expected profile, argument 1 the change. It
// dereferences the rig's `current` pointer, so a rig must be alive when the command runs, and it
// waits on ManualTimer, so a test moves the clock by hand instead of sleeping.
asio::awaitable<CommandAnswer> manual_sites(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  std::optional<sites::WorkSiteChangeV1> change;
  // The plain list command leaves `change` empty, which is how the shared view builder tells a
  // list from a change. An argument that can't be read ends the command here with its own error,
  // before any store request.
  if (call.command.name == "work_set_site") {
    auto read = future_argument<sites::WorkSiteChangeV1>(call, 1);
    if (!read) co_return read.error();
    change = std::move(*read);
  }
  co_return answer_value(co_await build_work_sites_view<ManualTimer>(call, std::move(*expected), std::move(change),
                                                                     *shell_call_rig::ShellCallRig::current));
}
// The slots the screenshot commands change: the process's own unless a test gives its own table.
app::work_screenshots::ScreenshotSiteTable* shot_table = nullptr;

// Same argument order as manual_sites, but it also passes `shot_table`. That pointer is read when
// the command runs, so a fixture has to set it before invoking.
asio::awaitable<CommandAnswer> manual_screenshots(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  std::optional<sites::WorkScreenshotSiteChangeV1> change;
  if (call.command.name == "work_set_screenshot_site") {
    auto read = future_argument<sites::WorkScreenshotSiteChangeV1>(call, 1);
    if (!read) co_return read.error();
    change = std::move(*read);
  }
  co_return answer_value(co_await list_screenshot_sites<ManualTimer>(
      call, std::move(*expected), std::move(change), *shell_call_rig::ShellCallRig::current, shot_table));
}

// Builds the call's JSON by plain joining, with no escaping, so `profile` must hold no quotes and
// `change` must already be JSON. With profile P and change {"x":1} the result is
// {"expectedProfile":"P","change":{"x":1}}; an empty change leaves the key out altogether.
std::string call_body(std::string_view profile, std::string_view change = {}) {
  std::string body = R"({"expectedProfile":")" + std::string(profile) + "\"";
  if (!change.empty()) body += R"(,"change":)" + std::string(change);
  return body + "}";
}

// Builds the answer a test expects, written by json::write so that it can be compared as whole
// text. The flag is true even when `error` is set, because these failures travel inside the record
// and the call itself succeeds.
template <class Response, class Row>
InvokeAnswer listed(std::vector<Row> rows, std::optional<WorkFailureV1> error = std::nullopt,
                    std::string_view profile = kProfile) {
  Response out;
  out.profile = std::string(profile);
  // Rows passed along with an error are dropped, so a table test can hand over the same rows for
  // every case and still expect an empty list on failure.
  if (!error) out.sites = std::move(rows);
  out.error = error;
  return {true, json::write(out)};
}
InvokeAnswer site_rows(std::vector<sites::WorkSiteRowV1> rows, std::optional<WorkFailureV1> error = std::nullopt,
                       std::string_view profile = kProfile) {
  return listed<sites::WorkSiteAccessResponseV1>(std::move(rows), error, profile);
}

// Lets the test stand in for the store: take_site_request pulls the queued request and keeps it in
// `held`, then answer_held replies through it. The order matters, since answer_held dereferences
// `held` without a check.
struct SitesRig : work_read_rig::WorkReadRig {
  explicit SitesRig(std::string_view command) : WorkReadRig(command, &manual_sites) {}
  // The store's request, which must be the site list's, for the expected profile.
  std::optional<req::SiteAccess> take_site_request() {
    auto payload = take_payload();
    // Nothing queued, or a payload with nobody to answer, gives none. A comparison with an
    // expected request then fails instead of crashing.
    if (!payload || !payload->requester) return std::nullopt;
    EXPECT_EQ(payload->profile, work_read_rig::profile_id());
    const auto* request = std::get_if<req::SiteAccess>(&payload->request.kind());
    held = std::move(payload);
    return request ? std::optional(*request) : std::nullopt;
  }
  // The cast is to a reference, so a requester that is not a WorkStoreAnswerSink throws
  // std::bad_cast rather than going unnoticed. settle() comes last so that the tests read the
  // host's answers after the reply has been worked through.
  void answer_held(store::WorkCallAnswer answer) {
    app::WorkStoreReplyContext context;
    dynamic_cast<WorkStoreAnswerSink&>(*held->requester).answered(std::move(answer), context);
    settle();
  }
};

// Each case runs one command through a fresh rig and compares the complete list of answers, so a
// second or missing answer fails as well as a wrong one.
TEST(WorkSitesCommands, TheListAfterEachChangeAndEveryRefusalInsideTheAnswer) {
  const std::vector<core::work::WorkSiteEntryV1> stored{{"mail.google.com", WorkSiteAccessV1::Always},
                                                        {"paypal.com", WorkSiteAccessV1::Never}};
  // What `stored` must turn into. The first host gets a display name of its own, the second falls
  // back to its host text. The last field is true for the host that the cases below treat as
  // sensitive.
  const std::vector<sites::WorkSiteRowV1> rows{{"mail.google.com", "Gmail", WorkSiteAccessV1::Always, false},
                                               {"paypal.com", "paypal.com", WorkSiteAccessV1::Never, true}};
  // What the test does in the store's place. NotAsked means the command must be refused before
  // anything is queued; Silent sends no reply and runs the clock past the limit.
  enum class Store { NotAsked, Lists, Fails, OtherKind, Silent };
  struct Case {
    std::string_view name;
    std::string_view command;
    std::string_view label;
    std::string_view profile;
    std::string_view change;
    Before before;
    Store store;
    // None goes with NotAsked. A default SiteAccess is the plain list request, while a cleared
    // answer still names its site and leaves just the access empty, so the two can't be confused.
    std::optional<req::SiteAccess> request;
    std::optional<WorkFailureV1> error;
  };
  // The news.example changes succeed although `stored` has no such site: the answer is the store's
  // list as it came, not compared with the change. The two changes for the sensitive host show
  // that the refusal depends on the access asked for: "always" stops before the store, "never"
  // goes through.
  const Case cases[] = {
      {"a list", "work_sites", "main", kProfile, "", Before::Nothing, Store::Lists, req::SiteAccess{}, std::nullopt},
      {"a list from a browser window", "work_sites", "browser-2", kProfile, "", Before::Nothing, Store::Lists,
       req::SiteAccess{}, std::nullopt},
      {"an answer", "work_set_site", "main", kProfile, R"({"site":"news.example","access":"never"})", Before::Nothing,
       Store::Lists, req::SiteAccess{"news.example", WorkSiteAccessV1::Never}, std::nullopt},
      {"a cleared answer", "work_set_site", "main", kProfile, R"({"site":"news.example","access":null})",
       Before::Nothing, Store::Lists, req::SiteAccess{"news.example", std::nullopt}, std::nullopt},
      {"the panel", "work_set_site", "panel", kProfile, R"({"site":"news.example","access":"ask"})", Before::Nothing,
       Store::NotAsked, std::nullopt, WorkFailureV1::Unavailable},
      {"once the shutdown began", "work_sites", "main", kProfile, "", Before::ShutdownBegun, Store::NotAsked,
       std::nullopt, WorkFailureV1::Shutdown},
      {"a profile in lower case", "work_sites", "main", "01hzx3k5q8m4n7p2r9s6t1v0wy", "", Before::Nothing,
       Store::NotAsked, std::nullopt, WorkFailureV1::Invalid},
      {"always for a sensitive site", "work_set_site", "main", kProfile, R"({"site":"paypal.com","access":"always"})",
       Before::Nothing, Store::NotAsked, std::nullopt, WorkFailureV1::Invalid},
      {"a site that is no plain host", "work_set_site", "main", kProfile, R"({"site":"News.example","access":"ask"})",
       Before::Nothing, Store::NotAsked, std::nullopt, WorkFailureV1::Invalid},
      {"never for a sensitive site", "work_set_site", "main", kProfile, R"({"site":"paypal.com","access":"never"})",
       Before::Nothing, Store::Lists, req::SiteAccess{"paypal.com", WorkSiteAccessV1::Never}, std::nullopt},
      {"a failed store", "work_sites", "main", kProfile, "", Before::Nothing, Store::Fails, req::SiteAccess{},
       WorkFailureV1::Unavailable},
      {"an answer of another kind", "work_sites", "main", kProfile, "", Before::Nothing, Store::OtherKind,
       req::SiteAccess{}, WorkFailureV1::Invalid},
      {"no answer in 10 s", "work_sites", "main", kProfile, "", Before::Nothing, Store::Silent, req::SiteAccess{},
       WorkFailureV1::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SitesRig t(c.command);
    t.set_up(c.before);
    t.invoke(c.label, call_body(c.profile, c.change));
    if (c.store == Store::NotAsked) {
      EXPECT_EQ(t.shell.queued(), 0u);
    } else {
      // Must come before the switch, because taking the request is what fills `held` for
      // answer_held.
      EXPECT_EQ(t.take_site_request(), c.request);
      switch (c.store) {
        case Store::Lists: t.answer_held(store::work_call_answer::SiteAccess{stored}); break;
        case Store::Fails: t.answer_held(store::work_call_answer::Failure{store::kWorkCallUnavailable}); break;
        case Store::OtherKind: t.answer_held(store::work_call_answer::ScreenshotSites{}); break;
        // Silent lands here. 9,990 ms is just inside the 10 s limit, so no answer may exist yet;
        // 20 ms more makes 10,010 ms, just past it, and the failure must have arrived.
        default:
          t.advance(9'990ms);
          EXPECT_TRUE(t.host.answers().empty()) << "the store has 10 s";
          t.advance(20ms);
      }
    }
    EXPECT_EQ(t.host.answers(), std::vector{site_rows(rows, c.error, c.profile)});
  }
}

// The screenshot counterpart of SitesRig, with answer_with as a shortcut for tests that take the
// request and reply at once. Tests that need something to happen in between call take_request and
// answer_held themselves.
struct ScreenshotsRig : work_read_rig::WorkReadRig {
  explicit ScreenshotsRig(std::string_view command) : WorkReadRig(command, &manual_screenshots) {}
  // The store's request, kept to be answered.
  std::optional<req::ScreenshotSites> take_request() {
    // Stored before the checks, so `held` reflects the latest take even when this returns none. A
    // request of another kind also returns none but stays in `held` and can still be answered.
    held = take_payload();
    if (!held || !held->requester) return std::nullopt;
    EXPECT_EQ(held->profile, work_read_rig::profile_id());
    const auto* request = std::get_if<req::ScreenshotSites>(&held->request.kind());
    return request ? std::optional(*request) : std::nullopt;
  }
  void answer_held(store::WorkCallAnswer answer) {
    app::WorkStoreReplyContext context;
    dynamic_cast<WorkStoreAnswerSink&>(*held->requester).answered(std::move(answer), context);
    settle();
  }
  // Returns what the store was asked, so a test can check the request and send the reply in one
  // expression. It tests `held` rather than `seen`, because `seen` is also none for a request of
  // another kind, which still needs a reply.
  std::optional<req::ScreenshotSites> answer_with(std::vector<std::string> origins) {
    auto seen = take_request();
    if (!held || !held->requester) return std::nullopt;
    answer_held(shots_answer(std::move(origins)));
    return seen;
  }
  // Static so that case tables can build answers before a rig exists. The answer names the profile
  // it belongs to, and the origins keep the order given, which lets tests send lists that are out
  // of order.
  static store::work_call_answer::ScreenshotSites shots_answer(std::vector<std::string> origins,
                                                               std::string_view profile = kProfile) {
    store::work_call_answer::ScreenshotSites answer;
    for (auto& origin : origins) answer.sites.push_back({std::move(origin)});
    answer.profile = work_read_rig::profile_id(profile);
    return answer;
  }
};

InvokeAnswer shot_rows(std::vector<sites::WorkScreenshotSiteRowV1> rows, std::optional<WorkFailureV1> error = {},
                       std::string_view profile = kProfile) {
  return listed<sites::WorkScreenshotSitesResponseV1>(std::move(rows), error, profile);
}
// The origin fills both text fields, as these rows have no separate display name. The flag marks a
// change that the store's list has not borne out.
sites::WorkScreenshotSiteRowV1 shot_row(std::string_view origin, bool unconfirmed = false) {
  return {std::string(origin), std::string(origin), unconfirmed};
}

// A change the store's answer does not show leaves its origin listed as unconfirmed, until a change is confirmed.
TEST(WorkScreenshotSitesCommands, AChangeIsConfirmedOnlyWhenTheStoresListShowsIt) {
  // The process keeps one slot per origin: this test's origin is its own.
  const std::string origin =
      "https://shots-" + core::utf8::ascii_lower(core::ids::ProfileId::generate().to_string().substr(16)) + ".example";
  // Used by several blocks below, which share one slot in the process's own table. They depend on
  // each other and must run in this order.
  const std::string allow = R"({"origin":")" + origin + R"(","allow":true})";
  {
    ScreenshotsRig t("work_set_screenshot_site");
    t.invoke("main", call_body(kProfile, allow));
    // The store replies with an empty list, so the origin just allowed is not in it. The change is
    // answered as invalid and its slot stays behind unconfirmed.
    EXPECT_EQ(t.answer_with({}), (req::ScreenshotSites{origin, true}));
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({}, WorkFailureV1::Invalid)});
  }
  {
    ScreenshotsRig t("work_screenshot_sites");
    t.invoke("main", call_body(kProfile));
    EXPECT_EQ(t.answer_with({"https://a.example"}), req::ScreenshotSites{});
    // The store names one origin, yet two rows are expected: the slot left by the block above adds
    // its own, flagged as unconfirmed.
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({{"https://a.example", "https://a.example", false},
                                                      {origin, origin, true}})});
  }
  {
    // Repeating the change from another window, this time with the origin in the store's list,
    // clears the flag. It also leaves no unconfirmed slot for this profile in the process's table,
    // which would add a row to the lists other tests expect.
    ScreenshotsRig t("work_set_screenshot_site");
    t.invoke("browser-2", call_body(kProfile, allow));
    EXPECT_EQ(t.answer_with({origin}), (req::ScreenshotSites{origin, true}));
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({{origin, origin, false}})});
  }
  {
    ScreenshotsRig t("work_screenshot_sites");
    t.invoke("main", call_body(kProfile));
    t.answer_with({"https://b.example", "https://a.example"});
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({}, WorkFailureV1::Invalid)}) << "a list out of order";
  }
  {
    ScreenshotsRig t("work_set_screenshot_site");
    t.invoke("panel", call_body(kProfile, allow));
    EXPECT_EQ(t.shell.queued(), 0u);
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({}, WorkFailureV1::Unavailable)});
  }
  {
    ScreenshotsRig t("work_set_screenshot_site");
    // The change has no "allow" key, so reading argument 1 fails. That ends the call itself with
    // ok false and a message naming the argument, unlike the refusals above, which arrive as a
    // record with an error.
    t.invoke("main", call_body(kProfile, R"({"origin":")" + origin + "\"}"));
    EXPECT_EQ(t.shell.queued(), 0u);
    ASSERT_EQ(t.host.answers().size(), 1u);
    EXPECT_FALSE(t.host.answers()[0].ok);
    EXPECT_NE(t.host.answers()[0].json.find("change"), std::string::npos) << t.host.answers()[0].json;
  }
}

// Before the store: the calling window, the shutdown, then the profile text's form, each answered inside the record
// with the profile text as sent and no rows.
TEST(WorkScreenshotSitesCommands, TheGatesBeforeTheStore) {
  const std::string allow = R"({"origin":"https://a.example","allow":true})";
  struct Case {
    std::string_view name;
    std::string_view command;
    std::string_view label;
    std::string profile;
    Before before;
    WorkFailureV1 error;
  };
  const std::string profile(kProfile);
  // The panel during shutdown expects "unavailable", not "shutdown", which pins the window check
  // ahead of the shutdown check. The last two profile texts keep the right length, for example 1 +
  // 24 + 1 = 26 characters, so they can fail only for the character that was swapped in.
  const Case cases[] = {
      {"the panel", "work_screenshot_sites", "panel", profile, Before::Nothing, WorkFailureV1::Unavailable},
      {"the panel changing", "work_set_screenshot_site", "panel", profile, Before::Nothing, WorkFailureV1::Unavailable},
      {"the panel while shutting down", "work_screenshot_sites", "panel", profile, Before::ShutdownBegun,
       WorkFailureV1::Unavailable},
      {"once the shutdown began", "work_screenshot_sites", "main", profile, Before::ShutdownBegun,
       WorkFailureV1::Shutdown},
      {"a change once the shutdown began", "work_set_screenshot_site", "browser-2", profile, Before::ShutdownBegun,
       WorkFailureV1::Shutdown},
      {"lower case", "work_screenshot_sites", "main", core::utf8::ascii_lower(profile), Before::Nothing,
       WorkFailureV1::Invalid},
      {"25 characters", "work_screenshot_sites", "main", profile.substr(0, 25), Before::Nothing,
       WorkFailureV1::Invalid},
      {"27 characters", "work_set_screenshot_site", "main", profile + "0", Before::Nothing, WorkFailureV1::Invalid},
      {"a first character above 7", "work_screenshot_sites", "main", "8" + profile.substr(1), Before::Nothing,
       WorkFailureV1::Invalid},
      {"a letter base-32 reads as another", "work_screenshot_sites", "main", "0" + profile.substr(1, 24) + "O",
       Before::Nothing, WorkFailureV1::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenshotsRig t(c.command);
    t.set_up(c.before);
    t.invoke(c.label, call_body(c.profile, c.command == "work_set_screenshot_site" ? allow : ""));
    EXPECT_EQ(t.shell.queued(), 0u);
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({}, c.error, c.profile)});
    ASSERT_EQ(t.host.answers().size(), 1u);
    // The comparison above builds its expected text with the same writer, so a changed version
    // number would pass it on both sides. Searching for the literal text pins the number.
    EXPECT_NE(t.host.answers()[0].json.find(R"("version":1)"), std::string::npos) << t.host.answers()[0].json;
  }
}

// The store's answer is taken only as the asked profile's list of at most 512 source origins in strictly ascending
// byte order; silence for 10 s is "unavailable".
TEST(WorkScreenshotSitesCommands, TheStoresAnswerIsCheckedBeforeItIsShown) {
  std::vector<std::string> most;
  // Counting from 1000 keeps each number at four digits, so byte order matches numeric order from
  // s1000 to s1512. Starting at 0 would put s10 after s9, which is out of byte order, and the list
  // would be refused for that instead of its length.
  for (int i = 0; i < 513; ++i) most.push_back("https://s" + std::to_string(1000 + i) + ".example");
  // Drops s1512, which leaves exactly the 512 origins that are still accepted; the full list is
  // one too many.
  const std::vector<std::string> all_but_one(most.begin(), most.end() - 1);
  std::vector<sites::WorkScreenshotSiteRowV1> all_rows;
  for (const auto& origin : all_but_one) all_rows.push_back(shot_row(origin));
  struct Case {
    std::string_view name;
    std::optional<store::WorkCallAnswer> answer;  // none: the store stays silent
    std::vector<sites::WorkScreenshotSiteRowV1> rows;
    std::optional<WorkFailureV1> error;
  };
  const Case cases[] = {
      {"an empty list", ScreenshotsRig::shots_answer({}), {}, std::nullopt},
      {"two origins",
       ScreenshotsRig::shots_answer({"http://b.example:8080", "https://a.example"}),
       {shot_row("http://b.example:8080"), shot_row("https://a.example")},
       std::nullopt},
      {"512 origins", ScreenshotsRig::shots_answer(all_but_one), all_rows, std::nullopt},
      {"another profile's list",
       ScreenshotsRig::shots_answer({"https://a.example"}, work_read_rig::kOtherProfile),
       {},
       WorkFailureV1::Invalid},
      {"513 origins", ScreenshotsRig::shots_answer(most), {}, WorkFailureV1::Invalid},
      {"an origin twice",
       ScreenshotsRig::shots_answer({"https://a.example", "https://a.example"}),
       {},
       WorkFailureV1::Invalid},
      {"out of order",
       ScreenshotsRig::shots_answer({"https://b.example", "https://a.example"}),
       {},
       WorkFailureV1::Invalid},
      {"an address with a path", ScreenshotsRig::shots_answer({"https://a.example/x"}), {}, WorkFailureV1::Invalid},
      {"no web origin", ScreenshotsRig::shots_answer({"file:///tmp"}), {}, WorkFailureV1::Invalid},
      {"another kind of answer",
       store::WorkCallAnswer(store::work_call_answer::SiteAccess{}),
       {},
       WorkFailureV1::Invalid},
      {"the store's failure",
       store::WorkCallAnswer(store::work_call_answer::Failure{store::kWorkCallUnavailable}),
       {},
       WorkFailureV1::Unavailable},
      {"no answer in 10 s", std::nullopt, {}, WorkFailureV1::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `shot_table` is null here, so this reads the process's own table. The expected rows hold
    // just the store's origins, which relies on no unconfirmed slot being left there for this
    // profile.
    ScreenshotsRig t("work_screenshot_sites");
    t.invoke("main", call_body(kProfile));
    EXPECT_EQ(t.take_request(), req::ScreenshotSites{});
    if (c.answer) {
      t.answer_held(*c.answer);
    } else {
      t.advance(9'990ms);
      EXPECT_TRUE(t.host.answers().empty()) << "the store has 10 s";
      t.advance(20ms);
    }
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows(c.rows, c.error)});
  }
}

// The changes against a table of their own: what a confirmed change leaves, and the slot's refusals.
struct ShotChanges : ::testing::Test {
  // Each test gets a fresh fixture and so an empty table. TearDown must reset the pointer, because
  // the table dies with the fixture and a later command would otherwise use a dead object.
  void SetUp() override { shot_table = &table; }
  void TearDown() override { shot_table = nullptr; }
  static std::string change(std::string_view origin, bool allow) {
    return R"({"origin":")" + std::string(origin) + R"(","allow":)" + (allow ? "true" : "false") + "}";
  }
  app::work_screenshots::ScreenshotSiteTable table;
};

// The blocks follow one slot through a confirmed allow, an unrelated removal and a removal the
// store does not carry out, so each starts from the state the one before left.
TEST_F(ShotChanges, AnAllowListedByTheStoreConfirmsItsSlotAndARemovalOfANeverRememberedOriginSucceeds) {
  {
    ScreenshotsRig t("work_set_screenshot_site");
    t.invoke("main", call_body(kProfile, change("https://a.example", true)));
    EXPECT_EQ(t.answer_with({"https://a.example"}), (req::ScreenshotSites{"https://a.example", true}));
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({shot_row("https://a.example")})});
  }
  EXPECT_TRUE(table.claim(work_read_rig::profile_id(), "https://a.example")) << "a confirmed slot hands out tickets";
  {
    ScreenshotsRig t("work_set_screenshot_site");
    t.invoke("main", call_body(kProfile, change("https://never.example", false)));
    // A removal is confirmed by the origin's absence from the store's list. One that was not there
    // to begin with therefore succeeds, and the confirmed origin stays listed without a flag.
    EXPECT_EQ(t.answer_with({"https://a.example"}), (req::ScreenshotSites{"https://never.example", false}));
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({shot_row("https://a.example")})});
  }
  {
    ScreenshotsRig t("work_set_screenshot_site");
    t.invoke("main", call_body(kProfile, change("https://a.example", false)));
    EXPECT_EQ(t.answer_with({"https://a.example"}), (req::ScreenshotSites{"https://a.example", false}));
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({}, WorkFailureV1::Invalid)}) << "the store still lists it";
  }
  {
    ScreenshotsRig t("work_screenshot_sites");
    t.invoke("main", call_body(kProfile));
    t.answer_with({"https://a.example"});
    // The store lists the origin and it is still flagged. The flag follows the slot, which the
    // failed removal left unconfirmed, and a plain list does not confirm it again.
    EXPECT_EQ(t.host.answers(), std::vector{shot_rows({shot_row("https://a.example", true)})});
  }
  EXPECT_FALSE(table.claim(work_read_rig::profile_id(), "https://a.example")) << "an unconfirmed slot stays closed";
}

// A second change of one origin while the first waits for the store is refused, and the first can then no longer be
// confirmed either: the store may have applied them in either order.
TEST_F(ShotChanges, ASecondChangeWhileOneIsInFlightIsAConflictForBoth) {
  ScreenshotsRig t("work_set_screenshot_site");
  t.invoke("main", call_body(kProfile, change("https://a.example", true)));
  // Taking the request without answering keeps the first change in flight. It also empties the
  // queue, so the zero checked below shows that the second change added nothing.
  ASSERT_TRUE(t.take_request());
  t.invoke("browser-2", call_body(kProfile, change("https://a.example", false)));
  EXPECT_EQ(t.shell.queued(), 0u) << "the second change never reaches the store";
  EXPECT_EQ(t.host.answers(), std::vector{shot_rows({}, WorkFailureV1::Conflict)});
  // This list contains the origin and would confirm the allow if it were alone, as in the test
  // above. Here the second change has already spoiled it, so the first ends in a conflict as well.
  t.answer_held(ScreenshotsRig::shots_answer({"https://a.example"}));
  EXPECT_EQ(t.host.answers(),
            (std::vector{shot_rows({}, WorkFailureV1::Conflict), shot_rows({}, WorkFailureV1::Conflict)}));
  EXPECT_FALSE(table.claim(work_read_rig::profile_id(), "https://a.example")) << "neither change was confirmed";
}

// The slots are filled under another profile, and a change for this one is still refused. The
// limit of 4096 therefore counts the whole table, not each profile, and is applied before the
// store is asked.
TEST_F(ShotChanges, NoSlotBeyond4096) {
  for (int i = 0; i < 4096; ++i) {
    ASSERT_TRUE(table.entry(work_read_rig::profile_id(work_read_rig::kOtherProfile),
                            "https://s" + std::to_string(i) + ".example"));
  }
  ScreenshotsRig t("work_set_screenshot_site");
  t.invoke("main", call_body(kProfile, change("https://a.example", true)));
  EXPECT_EQ(t.shell.queued(), 0u);
  EXPECT_EQ(t.host.answers(), std::vector{shot_rows({}, WorkFailureV1::Capacity)});
}

}  // namespace
