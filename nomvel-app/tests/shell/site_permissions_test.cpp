// A profile's saved site decisions against the real shell tables, a recording store, a recording engine and the
// shell's own mailbox for the completions.

#include "nomvel/app/shell/site_permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fake_engine.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/requests.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/platform/fakes.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace site_permissions_test {

using core::PagePermissionDecision;
using core::PagePermissionKind;
using core::ids::ProfileId;
using test_support::kProfileA;
using test_support::kProfileB;

// The fixture inserts this profile as Incognito. kProfileB is never inserted, which is why it can
// serve as the unknown profile.
const ProfileId kPrivate(core::Ulid{1, 9});
constexpr std::string_view kSite = "https://site.test";

std::string origin_number(std::size_t n) { return "https://s" + std::to_string(n) + ".test"; }

// Storage as the store's site tables keep it; each save is recorded, and either may be refused.
struct SiteStore : AppStorePort {
  // No value means the table could not be read, which is different from an empty list. The set
  // keeps the origins sorted and free of duplicates.
  std::optional<std::vector<std::string>> load_popup_sites(ProfileId) override {
    ++loads;
    if (!readable) return std::nullopt;
    return std::vector<std::string>(popups.begin(), popups.end());
  }
  // The attempt is recorded before the answer, so refused saves are listed too. The scripted table
  // is not changed: a later load gives what the test put there, not what was saved.
  bool save_popup_site(ProfileId, std::string_view origin, bool allowed) override {
    saves.push_back("popup " + std::string(origin) + (allowed ? " allow" : " forget"));
    return take;
  }
  std::optional<std::vector<StoredDownloadSite>> load_download_sites(ProfileId) override {
    ++loads;
    if (!readable) return std::nullopt;
    return downloads;
  }
  // The decision has three states: no value forgets the origin, true allows it and false blocks
  // it.
  bool save_download_site(ProfileId, std::string_view origin, std::optional<bool> allowed) override {
    saves.push_back("download " + std::string(origin) + (!allowed ? " forget" : *allowed ? " allow" : " block"));
    return take;
  }
  std::optional<std::vector<StoredAppLinkSite>> load_app_link_sites(ProfileId) override {
    ++loads;
    if (!readable) return std::nullopt;
    return app_links;
  }
  // An app link is either allowed or forgotten; there is no stored block, so blocking one arrives
  // here as false.
  bool save_app_link_site(ProfileId, std::string_view origin, std::string_view scheme, bool allowed) override {
    saves.push_back("app " + std::string(origin) + " " + std::string(scheme) + (allowed ? " allow" : " forget"));
    return take;
  }
  // The prompt answers the profile remembered, answered at once.
  bool load_page_permission_decisions(ProfileId, PagePermissionLoadReply reply) override {
    // The count includes requests that are then turned down, so zero proves that the catalog was
    // not even asked for.
    ++catalog_loads;
    // There are two ways to fail. Returning false means the request was not taken and the reply is
    // never called; a taken request may still be answered with a read failure.
    if (!take_catalog) return false;
    if (catalog_readable) {
      // The reply runs before this method returns, so whatever the shell posts in response is
      // already in the mailbox when the caller goes on.
      reply(catalog);
    } else {
      reply(std::unexpected(PagePermissionReadFailure::ReadFailed));
    }
    return true;
  }
  bool save_page_permission_change(ProfileId profile, std::int64_t revision, const core::PagePermissionChange& change,
                                   PagePermissionWriteReply reply) override {
    // The change is recorded even if it is refused below, together with the catalog revision it
    // was based on.
    changes.emplace_back(profile, revision, change);
    // The reply is kept only for a change that was taken. A test calls it later to play the
    // store's result. The parameter hides the member of the same name, hence `this->`.
    if (take) this->reply = std::move(reply);
    return take;
  }

  // Governs the three site tables together; the catalog has its own pair of switches.
  bool readable = true;
  // Governs the saves of all three site tables and the catalog changes.
  bool take = true;
  // One count for all three site tables, so a test has to add up the tables it touched.
  int loads = 0;
  core::PagePermissionCatalog catalog;
  bool take_catalog = true;
  bool catalog_readable = true;
  int catalog_loads = 0;
  std::set<std::string> popups;
  std::vector<StoredDownloadSite> downloads;
  std::vector<StoredAppLinkSite> app_links;
  std::vector<std::string> saves;
  std::vector<std::tuple<ProfileId, std::int64_t, core::PagePermissionChange>> changes;
  PagePermissionWriteReply reply;
};

struct SiteEngine : test_support::FakeEngine {
  // Each call brings the whole list, not a difference, so the last entry is what the engine holds
  // after the latest change.
  std::uint8_t apply_popup_sites(ProfileId, const std::vector<std::string>& origins) override {
    popup_mirrors.push_back(origins);
    return kEngineQueued;
  }
  std::uint8_t apply_download_sites(ProfileId, const std::vector<std::pair<std::string, bool>>& decisions) override {
    download_mirrors.push_back(decisions);
    return kEngineQueued;
  }
  bool set_site_permission_in_engine(ProfileId profile, std::string_view origin, std::uint8_t kind,
                                     std::uint8_t decision, std::move_only_function<void(bool)> done) override {
    // The request is recorded before it is taken or refused, so an empty list shows that the
    // engine was never reached.
    asked.emplace_back(profile, std::string(origin), kind, decision);
    // The callback is held until a test calls it with the engine's result, which makes the moment
    // of completion explicit.
    if (take) this->done = std::move(done);
    return take;
  }
  bool query_site_permissions(ProfileId, std::string_view, std::shared_ptr<const ipc::SitePermissionsView> shell_kept,
                              SitePermissionsAnswer reply) override {
    // What the shell sent is kept even when the query is refused; only the reply is dropped then.
    queried = shell_kept;
    if (take_query) query_reply = std::move(reply);
    return take_query;
  }
  bool take = true;
  bool take_query = true;
  std::shared_ptr<const ipc::SitePermissionsView> queried;
  SitePermissionsAnswer query_reply;
  std::vector<std::vector<std::string>> popup_mirrors;
  std::vector<std::vector<std::pair<std::string, bool>>> download_mirrors;
  std::vector<std::tuple<ProfileId, std::string, std::uint8_t, std::uint8_t>> asked;
  std::move_only_function<void(bool)> done;
};

struct SitePermissions : ::testing::Test {
  SitePermissions() {
    fixture.add_tab(1);
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles,
                                      core::ProfileRecord{kPrivate, "P", core::ProfileKind::Incognito}));
    // Window 1 belongs to kProfileA and has the focus, so decisions go to that profile unless a
    // test changes it.
    fixture.add_window(1, kProfileA, 1);
    fixture.shell.focused_window = 1;
    // The tables are filled in the fixture first and then moved out, so additions have to come
    // before this line and later changes go through state.tables.
    state.tables = std::move(fixture.shell);
    state.ports.engine = engine;
    state.ports.store = store;
    // The shell posts its completions to the mailbox in here. A test that resets this pointer
    // leaves the shell without one.
    state.actor_core = std::make_shared<ShellSharedState>(clock);
  }
  // A returned answer is final. No value means that the decision is still under way and will be
  // answered through a message carrying the token op-1.
  std::optional<OperationAnswer> set(std::uint8_t kind, std::uint8_t decision,
                                     std::optional<std::string_view> scheme = std::nullopt,
                                     std::string_view origin = kSite) {
    return set_site_permission(state, "op-1", origin, kind, decision, scheme);
  }
  // Changes the profile of the existing window rather than the focus itself, so it has no effect
  // on the decisions while no window is focused.
  void focus_profile(ProfileId profile) { state.tables.windows.records.at(1).profile = profile; }
  // The completion the shell posted to itself: its token and success flag.
  std::pair<std::string, bool> completion() {
    ShellMessage message = recv_shell_message(*state.actor_core);
    EXPECT_EQ(message.kind(), shell_kind::kStoreBackedCompletion);
    // A missing token becomes an empty string, so the comparison fails with a readable difference
    // instead of a null pointer being followed.
    const auto* token = message.attached<std::string>(8);
    return {token ? *token : std::string(), message.byte(kCommandFlagAt) != 0};
  }

  test_support::ShellTablesFixture fixture;
  platform::ManualClock clock;
  std::shared_ptr<SiteEngine> engine = std::make_shared<SiteEngine>();
  std::shared_ptr<SiteStore> store = std::make_shared<SiteStore>();
  ShellState state;
};

namespace kind = site_permission_kind;

TEST_F(SitePermissions, ADecisionAlreadyInPlaceIsAppliedWithoutAWrite) {
  store->popups = {std::string(kSite)};
  store->downloads = {{std::string(kSite), true}};
  store->app_links = {{std::string(kSite), "mailto"}};
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::uint8_t decision;
    std::optional<std::string_view> scheme;
  };
  const Case cases[] = {
      {"pop-up allowed", kind::kPopups, kSiteDecisionAllow, std::nullopt},
      {"download allowed", kind::kDownloads, kSiteDecisionAllow, std::nullopt},
      {"app link allowed", kind::kAppLinks, kSiteDecisionAllow, "mailto"},
      {"another origin's download cleared", kind::kDownloads, kSiteDecisionClear, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing is tried on an origin that has no entry, the one case where a clear finds its
    // result already in place.
    const std::string origin = c.decision == kSiteDecisionClear ? "https://other.test" : std::string(kSite);
    EXPECT_EQ(set(c.kind, c.decision, c.scheme, origin), answers::kApplied);
  }
  // All four answers were kApplied, so that answer alone does not tell whether anything was
  // written; the empty list does.
  EXPECT_TRUE(store->saves.empty());
  // Each table was read once; the pop-up and download tables were mirrored to the engine as they were loaded.
  EXPECT_EQ(store->loads, 3);
  // There is exactly one mirror, the one made on loading. Confirming the decision did not send the
  // list again.
  EXPECT_EQ(engine->popup_mirrors, (std::vector<std::vector<std::string>>{{std::string(kSite)}}));
  ASSERT_EQ(engine->download_mirrors.size(), 1u);
}

// A change goes to the store first, and only when it is taken to the shell's table and the engine.
// The second half sets the store to refuse and checks that neither of the two moved.
TEST_F(SitePermissions, AChangeIsStoredThenKeptAndMirroredAndARefusedOneChangesNothing) {
  EXPECT_EQ(set(kind::kPopups, kSiteDecisionAllow), answers::kApplied);
  EXPECT_EQ(set(kind::kDownloads, kSiteDecisionBlock), answers::kApplied);
  EXPECT_EQ(set(kind::kAppLinks, kSiteDecisionAllow, "zoommtg"), answers::kApplied);
  EXPECT_EQ(store->saves, (std::vector<std::string>{"popup https://site.test allow", "download https://site.test block",
                                                    "app https://site.test zoommtg allow"}));
  EXPECT_EQ(engine->popup_mirrors.back(), std::vector<std::string>{std::string(kSite)});
  EXPECT_EQ(engine->download_mirrors.back(), (std::vector<std::pair<std::string, bool>>{{std::string(kSite), false}}));
  ShellSiteDecisions decisions(state);
  // The comparison is with an optional, so it holds only for a remembered block and not for an
  // origin without a decision.
  EXPECT_EQ(decisions.download_decision(kProfileA, kSite), false);
  EXPECT_TRUE(decisions.external_app_remembered(kProfileA, kSite, "zoommtg"));

  store->take = false;
  store->saves.clear();
  // The count is taken before the refused changes, since the list already holds the mirrors of the
  // successful ones.
  const auto mirrors = engine->popup_mirrors.size();
  EXPECT_EQ(set(kind::kPopups, kSiteDecisionBlock), answers::kStoreRefused);
  EXPECT_EQ(set(kind::kDownloads, kSiteDecisionClear), answers::kStoreRefused);
  // Blocking a pop-up site would have removed it. The origin is still here because the store
  // refused the removal.
  EXPECT_EQ(state.site_decisions.popup_sites.at(kProfileA), std::set<std::string>{std::string(kSite)});
  EXPECT_EQ(decisions.download_decision(kProfileA, kSite), false);
  EXPECT_EQ(engine->popup_mirrors.size(), mirrors);
  // A refused app-link save drops the cached table, so it is read again on next use.
  EXPECT_EQ(set(kind::kAppLinks, kSiteDecisionBlock, "zoommtg"), answers::kStoreRefused);
  EXPECT_FALSE(state.site_decisions.app_link_sites.contains(kProfileA));
  const int loads = store->loads;
  // The pair is gone after the new read because SiteStore only records saves and its own list
  // stayed empty. The answer therefore comes from the store and not from a leftover of the old
  // table.
  EXPECT_FALSE(decisions.external_app_remembered(kProfileA, kSite, "zoommtg"));
  EXPECT_EQ(store->loads, loads + 1);
}

TEST_F(SitePermissions, TheTablesRefuseAdditionsOnlyOnceFull) {
  // Fills the download table completely, with s0 to s511.
  for (std::size_t n = 0; n < kMaxDownloadSites; ++n) store->downloads.push_back({origin_number(n), true});
  // Stops one short of the limit, with s0 to s510, so that the last free place and the full table
  // can both be tried.
  for (std::size_t n = 0; n + 1 < kMaxAppLinkSites; ++n) store->app_links.push_back({origin_number(n), "app"});
  // 512 download origins: a 513th is refused, changing or clearing a held one still works.
  EXPECT_EQ(set(kind::kDownloads, kSiteDecisionAllow, std::nullopt, origin_number(9999)), answers::kStoreRefused);
  // Origin 3 is already held, so this changes its value and needs no free place.
  EXPECT_EQ(set(kind::kDownloads, kSiteDecisionBlock, std::nullopt, origin_number(3)), answers::kApplied);
  EXPECT_EQ(set(kind::kDownloads, kSiteDecisionClear, std::nullopt, origin_number(4)), answers::kApplied);
  // 512 held, one changed and one cleared leaves 511; the refused addition left no trace.
  EXPECT_EQ(state.site_decisions.download_sites.at(kProfileA).size(), kMaxDownloadSites - 1);
  // 511 pairs held: the addition is taken; with 512 held the next is refused, a removal still works.
  EXPECT_EQ(set(kind::kAppLinks, kSiteDecisionAllow, "app", origin_number(511)), answers::kApplied);
  EXPECT_EQ(state.site_decisions.app_link_sites.at(kProfileA).size(), kMaxAppLinkSites);
  EXPECT_EQ(set(kind::kAppLinks, kSiteDecisionAllow, "app", origin_number(512)), answers::kStoreRefused);
  // For an app link a block means removing the pair, so it is allowed while the table is full.
  EXPECT_EQ(set(kind::kAppLinks, kSiteDecisionBlock, "app", origin_number(0)), answers::kApplied);
  EXPECT_EQ(state.site_decisions.app_link_sites.at(kProfileA).size(), kMaxAppLinkSites - 1);
}

TEST_F(SitePermissions, DecisionsOutsideTheirScopeAreRefusedAndWriteNothing) {
  struct Case {
    const char* name;
    std::optional<ProfileId> focused;  // none: no focused window
    // False takes the actor core away for the case.
    bool timer_worker;
    std::uint8_t kind;
    std::optional<std::string_view> scheme;
    // The answers differ by what is wrong: a profile or kind out of scope gives kInvalidScope,
    // while a missing or unacceptable scheme gives kStoreRefused.
    OperationAnswer answer;
  };
  const Case cases[] = {
      {"no focused window", std::nullopt, true, kind::kPopups, std::nullopt, answers::kNoFocusedWindow},
      {"private profile", kPrivate, true, kind::kDownloads, std::nullopt, answers::kInvalidScope},
      {"unknown profile", kProfileB, true, kind::kPopups, std::nullopt, answers::kInvalidScope},
      {"a thirteenth kind", kProfileA, true, kind::kCount, std::nullopt, answers::kInvalidScope},
      {"app link without a scheme", kProfileA, true, kind::kAppLinks, std::nullopt, answers::kStoreRefused},
      {"upper-case scheme", kProfileA, true, kind::kAppLinks, "Zoom", answers::kStoreRefused},
      {"reserved scheme", kProfileA, true, kind::kAppLinks, "javascript", answers::kStoreRefused},
      {"engine kind without a timer worker", kProfileA, false, kind::kGeolocation, std::nullopt,
       answers::kStoreRefused},
  };
  // All cases ask for an allow, so a decision let through by mistake would leave a save, an engine
  // request or a table behind for the checks after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.focused) {
      // The focus is set anew each time, because an earlier case may have cleared it or put the
      // window on another profile.
      state.tables.focused_window = 1;
      focus_profile(*c.focused);
    } else {
      state.tables.focused_window.reset();
    }
    // A second handle keeps the core alive during the reset, so the same one can be put back for
    // the next case.
    auto core = state.actor_core;
    if (!c.timer_worker) state.actor_core.reset();
    EXPECT_EQ(set(c.kind, kSiteDecisionAllow, c.scheme), c.answer);
    state.actor_core = core;
  }
  EXPECT_TRUE(store->saves.empty());
  EXPECT_TRUE(engine->asked.empty());
  // The refusal comes before the tables are even loaded; a loaded one would have left an entry for
  // its profile, empty or not.
  EXPECT_TRUE(state.site_decisions.popup_sites.empty());
  EXPECT_TRUE(state.site_decisions.download_sites.empty());
}

// These calls go through ShellSiteDecisions, the way a page's request does. The same private
// profile is refused when the decision comes through set_site_permission, as the test above shows.
TEST_F(SitePermissions, APrivateProfileKeepsPageRequestDecisionsInMemoryOnly) {
  ShellSiteDecisions decisions(state);
  EXPECT_TRUE(decisions.set_site_download_decision(kPrivate, kSite, true));
  EXPECT_TRUE(decisions.remember_external_app(kPrivate, kSite, "zoommtg"));
  // Pop-up sites are the exception: a private profile does not remember them even in memory.
  EXPECT_FALSE(decisions.remember_popup_site(kPrivate, kSite));
  EXPECT_EQ(decisions.download_decision(kPrivate, kSite), true);
  EXPECT_TRUE(decisions.external_app_remembered(kPrivate, kSite, "zoommtg"));
  EXPECT_TRUE(store->saves.empty());
  // The store is not read either, so no saved decision of a normal profile could reach the private
  // one.
  EXPECT_EQ(store->loads, 0);
  // Its empty download table was still mirrored, then its change.
  EXPECT_EQ(engine->download_mirrors.size(), 2u);
}

TEST_F(SitePermissions, AnEngineKeptDecisionIsAnsweredWhenTheEngineFinishes) {
  // Only the first entry matches both the origin and the kind of the decision below. The second
  // differs in kind, the third in origin.
  state.permission_prompt.session_decisions = {
      {kProfileA, test_support::item_id(1), std::string(kSite), 1, PagePermissionKind::Camera, false},
      {kProfileA, test_support::item_id(1), std::string(kSite), 1, PagePermissionKind::Microphone, false},
      {kProfileA, test_support::item_id(1), "https://other.test", 1, PagePermissionKind::Camera, false},
  };
  // No value comes back because the engine took the request and its callback is still held.
  EXPECT_EQ(set(kind::kCamera, kSiteDecisionBlock), std::nullopt);
  // The camera answers remembered for that origin went first; the others stay.
  ASSERT_EQ(state.permission_prompt.session_decisions.size(), 2u);
  EXPECT_EQ(state.permission_prompt.session_decisions[0].kind, PagePermissionKind::Microphone);
  EXPECT_EQ(state.permission_prompt.session_decisions[1].origin, "https://other.test");
  ASSERT_EQ(engine->asked.size(), 1u);
  EXPECT_EQ(engine->asked[0], std::make_tuple(kProfileA, std::string(kSite), kind::kCamera, kSiteDecisionBlock));
  // Only the engine's failure answers a camera decision at once; its success hands it on to the remembered answers.
  EXPECT_EQ(store->catalog_loads, 0);
  engine->done(false);
  EXPECT_EQ(completion(), std::make_pair(std::string("op-1"), false));
  EXPECT_EQ(store->catalog_loads, 0);

  // Notifications take the shorter way: success is answered directly and the catalog is not read,
  // unlike a camera decision that succeeded.
  EXPECT_EQ(set(kind::kNotifications, kSiteDecisionAllow), std::nullopt);
  engine->done(true);
  EXPECT_EQ(completion(), std::make_pair(std::string("op-1"), true));
  EXPECT_EQ(store->catalog_loads, 0);

  EXPECT_EQ(set(kind::kNotifications, kSiteDecisionAllow), std::nullopt);
  engine->done(false);
  EXPECT_EQ(completion(), std::make_pair(std::string("op-1"), false));

  // When the engine does not take the request there is no callback to wait for, so the refusal is
  // the immediate answer.
  engine->take = false;
  EXPECT_EQ(set(kind::kMicrophone, kSiteDecisionClear), answers::kNativeRefused);
}

// An answer a page's prompt was told to remember decides the site's next prompts: a decision of the same kind made in
// the settings (forgetting it, say) reaches it once the engine has taken the decision, through message 136 with the
// catalog read anew; a catalog that cannot be read fails the decision.
TEST_F(SitePermissions, ACameraDecisionReachesTheRememberedAnswerOnceTheEngineTookIt) {
  // The grant has its own revision, 3, while the catalog around it is at 7. Both go along with a
  // change and must not be mixed up.
  const core::PagePermissionGrant denied{core::Ulid{5, 5}, std::string(kSite), 3, PagePermissionKind::Camera,
                                         PagePermissionDecision::Deny};
  store->catalog = {{denied}, 7, 0};
  ASSERT_EQ(set(kind::kCamera, kSiteDecisionClear), std::nullopt);
  // The store replies within this call, so the message is posted by the time it returns.
  engine->done(true);
  EXPECT_EQ(store->catalog_loads, 1);
  ShellMessage message = recv_shell_message(*state.actor_core);
  ASSERT_EQ(message.kind(), kPagePermissionDecisionKind);
  const auto* record = message.attached<PagePermissionDecisionRecord>(kPagePermissionDecisionAt);
  // The record is followed right below, so a missing one has to end the test here.
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::tie(record->token, record->profile, record->origin, record->kind, record->decision),
            std::make_tuple(std::string("op-1"), kProfileA, std::string(kSite), PagePermissionKind::Camera,
                            kSiteDecisionClear));
  // The catalog travels inside the message, so its handling works on the state just read without
  // asking the store again.
  EXPECT_EQ(record->catalog, store->catalog);
  // The shell's handling of the message removes the remembered answer.
  ASSERT_EQ(apply_page_permission_decision(state, record->token, record->profile, record->origin, record->kind,
                                           record->decision, record->catalog),
            std::nullopt);
  // One change was handed over, and the call above gave no answer yet because the write has not
  // been confirmed.
  ASSERT_EQ(store->changes.size(), 1u);
  EXPECT_EQ(std::get<2>(store->changes[0]).op, core::PagePermissionChange::Op::Remove);
  // A removal names the grant by its id, not by origin and kind.
  EXPECT_EQ(std::get<2>(store->changes[0]).id, denied.id);

  // A catalog that cannot be read goes on as none, which the handling refuses; one not even asked for fails at once.
  store->catalog_readable = false;
  ASSERT_EQ(set(kind::kGeolocation, kSiteDecisionAllow), std::nullopt);
  engine->done(true);
  ShellMessage unread = recv_shell_message(*state.actor_core);
  ASSERT_EQ(unread.kind(), kPagePermissionDecisionKind);
  // The failed read is passed on as an absent catalog instead of an empty one, which would look
  // like a site without remembered answers.
  EXPECT_EQ(unread.attached<PagePermissionDecisionRecord>(kPagePermissionDecisionAt)->catalog, std::nullopt);
  // Here the store does not take the request, so no message with a record can follow and the
  // operation completes as failed.
  store->take_catalog = false;
  ASSERT_EQ(set(kind::kMicrophone, kSiteDecisionBlock), std::nullopt);
  engine->done(true);
  EXPECT_EQ(completion(), std::make_pair(std::string("op-1"), false));
}

TEST_F(SitePermissions, APagePermissionDecisionWritesOnlyAChange) {
  const core::PagePermissionGrant saved{core::Ulid{5, 5}, std::string(kSite), 3, PagePermissionKind::Camera,
                                        PagePermissionDecision::Allow};
  const core::PagePermissionCatalog catalog{{saved}, 7, 0};
  using Op = core::PagePermissionChange::Op;
  struct Case {
    const char* name;
    PagePermissionKind kind;
    std::uint8_t decision;
    // No value means the change was handed to the store and is answered only when the write is
    // confirmed.
    std::optional<OperationAnswer> answer;
    // No value means nothing may be written, which goes with the answer kUnchanged.
    std::optional<Op> written;
  };
  const Case cases[] = {
      {"the saved decision again", PagePermissionKind::Camera, kSiteDecisionAllow, answers::kUnchanged, std::nullopt},
      {"removing an unsaved one", PagePermissionKind::Microphone, kSiteDecisionClear, answers::kUnchanged,
       std::nullopt},
      {"another decision", PagePermissionKind::Camera, kSiteDecisionBlock, std::nullopt, Op::SetDecision},
      {"removing the saved one", PagePermissionKind::Camera, kSiteDecisionClear, std::nullopt, Op::Remove},
      {"a new one", PagePermissionKind::Geolocation, kSiteDecisionBlock, std::nullopt, Op::Add},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so the count below belongs to that case alone.
    store->changes.clear();
    EXPECT_EQ(apply_page_permission_decision(state, "op-1", kProfileA, kSite, c.kind, c.decision, catalog), c.answer);
    ASSERT_EQ(store->changes.size(), c.written ? 1u : 0u);
    if (!c.written) continue;
    const auto& [profile, revision, change] = store->changes[0];
    // This is the catalog's revision, 7. The grant's own revision, 3, is checked separately as
    // expected_revision.
    EXPECT_EQ(revision, 7);
    EXPECT_EQ(change.op, *c.written);
    // Changing or removing needs an existing grant, named by id and by the revision it was seen
    // at.
    if (change.op != Op::Add) EXPECT_EQ(std::tie(change.id, change.expected_revision), std::tie(saved.id, saved.revision));
    // A new grant is described by origin and kind, as there is no saved one to refer to.
    if (change.op == Op::Add) EXPECT_EQ(std::tie(change.origin, change.kind), std::tie(kSite, c.kind));
  }
  // Each change that was taken replaced the held reply, so this confirms the last case, the added
  // one.
  store->reply(PagePermissionWriteResult::Written);
  EXPECT_EQ(completion(), std::make_pair(std::string("op-1"), true));

  store->changes.clear();
  // Without a catalog the shell cannot tell whether the decision changes anything, so it refuses.
  EXPECT_EQ(apply_page_permission_decision(state, "op-2", kProfileA, kSite, PagePermissionKind::Camera,
                                           kSiteDecisionBlock, std::nullopt),
            answers::kStoreRefused);
  auto core = state.actor_core;
  // Even with a good catalog the decision is refused when the actor core is gone.
  state.actor_core.reset();
  EXPECT_EQ(apply_page_permission_decision(state, "op-2", kProfileA, kSite, PagePermissionKind::Camera,
                                           kSiteDecisionBlock, catalog),
            answers::kStoreRefused);
  state.actor_core = core;
  store->take = false;
  EXPECT_EQ(apply_page_permission_decision(state, "op-2", kProfileA, kSite, PagePermissionKind::Camera,
                                           kSiteDecisionBlock, catalog),
            answers::kStoreRefused);
  store->take = true;
  // With the earlier reply dropped, the call further down can only reach the one that op-3 hands
  // over.
  store->reply = {};
  EXPECT_EQ(apply_page_permission_decision(state, "op-3", kProfileA, kSite, PagePermissionKind::Camera,
                                           kSiteDecisionBlock, catalog),
            std::nullopt);
  // Another change got in first, so the write did not happen and op-3 completes as failed.
  store->reply(PagePermissionWriteResult::CompetingChange);
  EXPECT_EQ(completion(), std::make_pair(std::string("op-3"), false));
}

TEST_F(SitePermissions, TheListOfAnOriginJoinsTheShellsDecisionsToTheEngines) {
  using Kind = ipc::SitePermissionKindView;
  using Decision = ipc::SitePermissionDecisionView;
  // Every answer is appended, so the size shows both that a view was answered and that it was
  // answered only once.
  std::vector<std::optional<ipc::SitePermissionsView>> answers;
  const auto view = [&] {
    site_permissions_view(state, kSite, [&](std::optional<ipc::SitePermissionsView> v) { answers.push_back(v); });
  };
  store->popups = {std::string(kSite)};
  store->downloads = {{std::string(kSite), false}, {"https://other.test", true}};
  store->app_links = {{std::string(kSite), "zoommtg"}, {"https://other.test", "mailto"}};
  view();
  ASSERT_TRUE(engine->queried);
  // The shell's part went to the engine, and the caller gets nothing until the engine replies.
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(engine->queried->kinds.size(), site_permission_kind::kCount);
  EXPECT_EQ(engine->queried->kinds.back(), Kind::AppLinks);
  EXPECT_TRUE(engine->queried->complete);
  // Only the asked origin's entries are sent, pop-ups first, then downloads, then app links. The
  // two entries of other.test are left out.
  EXPECT_EQ(engine->queried->entries,
            (std::vector<ipc::SitePermissionView>{
                ipc::site_permission_view(std::string(kSite), Kind::Popups, Decision::Allow, std::nullopt),
                ipc::site_permission_view(std::string(kSite), Kind::Downloads, Decision::Block, std::nullopt),
                ipc::site_permission_view(std::string(kSite), Kind::AppLinks, Decision::Allow, "zoommtg")}));
  // The engine's reply is the shell's part with its own entries added, so the test builds it by
  // extending what was sent.
  ipc::SitePermissionsView joined = *engine->queried;
  joined.entries.push_back(ipc::site_permission_view(std::string(kSite), Kind::Camera, Decision::Block, std::nullopt));
  engine->query_reply(std::make_shared<const ipc::SitePermissionsView>(joined));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], joined);

  // The answers the site's prompts were told to remember join the list, of the origin asked for only, where the
  // engine named none of that kind; the other kinds the catalog keeps are not the list's.
  store->catalog = {
      {{core::Ulid{1, 1}, std::string(kSite), 1, PagePermissionKind::Camera, PagePermissionDecision::Allow},
       {core::Ulid{1, 2}, std::string(kSite), 1, PagePermissionKind::Geolocation, PagePermissionDecision::Deny},
       {core::Ulid{1, 3}, std::string(kSite), 1, PagePermissionKind::Notifications, PagePermissionDecision::Allow},
       {core::Ulid{1, 4}, "https://other.test", 1, PagePermissionKind::Microphone, PagePermissionDecision::Deny}},
      2,
      0};
  view();
  engine->query_reply(std::make_shared<const ipc::SitePermissionsView>(joined));
  ASSERT_EQ(answers.size(), 2u);
  ipc::SitePermissionsView remembered = joined;
  // Of the four remembered answers one is added. The engine already named the camera,
  // notifications are not taken from the catalog, and the microphone answer belongs to another
  // origin. A remembered Deny is listed as Block.
  remembered.entries.push_back(
      ipc::site_permission_view(std::string(kSite), Kind::Geolocation, Decision::Block, std::nullopt));
  EXPECT_EQ(answers[1], remembered);
  // A catalog that cannot be read leaves the list incomplete.
  store->catalog_readable = false;
  view();
  engine->query_reply(std::make_shared<const ipc::SitePermissionsView>(joined));
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[2]);
  // The list is still delivered, marked incomplete, so a reader can tell a missing answer from an
  // unreadable catalog.
  EXPECT_FALSE(answers[2]->complete);
  store->catalog_readable = true;
  store->catalog = {};
  // Keeps the first answer only, so the next one is at index 1 again.
  answers.erase(answers.begin() + 1, answers.end());

  // The engine refuses: the shell's part alone, incomplete.
  engine->take_query = false;
  view();
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[1]);
  EXPECT_FALSE(answers[1]->complete);
  // The pop-up, the download and the app link of this origin, without the camera entry that came
  // from the engine.
  EXPECT_EQ(answers[1]->entries.size(), 3u);

  // Tables that cannot be read leave the list incomplete.
  engine->take_query = true;
  // The loaded tables are dropped first; while they are cached the store would not be asked and
  // its failure would not show.
  state.site_decisions = {};
  store->readable = false;
  view();
  ASSERT_TRUE(engine->queried);
  EXPECT_FALSE(engine->queried->complete);
  EXPECT_TRUE(engine->queried->entries.empty());

  // A private profile saves nothing: its list is empty and complete; without a focused window there is no list.
  focus_profile(kPrivate);
  view();
  // The previous view is still waiting for the engine, so this third answer is the private
  // profile's, given without an engine reply.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2], ipc::private_site_permissions(engine->queried->kinds));
  state.tables.focused_window.reset();
  view();
  ASSERT_EQ(answers.size(), 4u);
  // No value at all, which a caller can tell from the empty list of a private profile.
  EXPECT_EQ(answers[3], std::nullopt);
}

// Message 134 as the command sends it: the reply carries the view's JSON text, of one origin or of every decision.
TEST_F(SitePermissions, TheRequestAnswersTheViewAsTextOfOneOriginOrOfEveryDecision) {
  store->popups = {std::string(kSite)};
  store->downloads = {{std::string(kSite), false}, {"https://other.test", true}};
  store->app_links = {{std::string(kSite), "zoommtg"}, {"https://other.test", "mailto"}};
  // With the engine refusing, the shell answers at once from its own tables, so the reply is there
  // when it is polled and the counts cover only the shell's decisions.
  engine->take_query = false;
  struct Case {
    const char* name;
    // No value asks for the decisions of all origins.
    std::optional<std::string> origin;
    bool focused;
    // The site has one entry in each table, 3 in all; other.test has a download and an app link,
    // 2; together they make 5.
    std::optional<std::size_t> entries;  // none: answered none
  };
  const Case cases[] = {
      {"one origin", std::string(kSite), true, 3},
      {"another origin", std::string("https://other.test"), true, 2},
      {"an origin without decisions", std::string("https://none.test"), true, 0},
      {"every decision", std::nullopt, true, 5},
      {"no focused window", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.focused) {
      state.tables.focused_window = 1;
    } else {
      state.tables.focused_window.reset();
    }
    auto [sender, receiver] = base::make_reply<ShellOptionalReply>(clock);
    ShellMessage message = site_permissions_message(c.origin);
    // The place of the reply depends on the kind of message, so it is looked up instead of being
    // written as a number.
    message.attach(*shell_reply_at(preference_kind::kSitePermissions), std::move(sender));
    answer_site_permissions_request(state, message);
    auto reply = receiver.try_recv();
    ASSERT_TRUE(reply);
    // The outer optional says that a reply came, the inner one whether it holds a view. Without a
    // focused window there is a reply but no view.
    if (!c.entries) {
      EXPECT_FALSE(*reply);
      continue;
    }
    ASSERT_TRUE(*reply);
    const std::string text((*reply)->begin(), (*reply)->end());
    // Reading the text back checks that it is valid for the same reader and settings, not just
    // that some bytes were sent.
    const auto view = json::read<ipc::SitePermissionsView>(text, json::persisted);
    ASSERT_TRUE(view) << text;
    EXPECT_EQ(view->entries.size(), *c.entries);
    for (const auto& entry : view->entries) {
      // A request for one origin must not carry another's entries; the count alone would not show
      // that.
      if (c.origin) EXPECT_EQ(entry.origin, *c.origin);
    }
  }
}

}  // namespace site_permissions_test
}  // namespace nomvel::app
