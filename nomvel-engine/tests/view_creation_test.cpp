/*
 * Runs the tasks that create, keep in reserve, settle and close views over real tables and a real
 * ledger, with the neighbouring services replaced by recorders. Rig ties these together: a create
 * request passes its checks and then adopts the warm spare or builds a view, and the tests compare
 * the lines on stderr, the events and the ledger's counts. Hooks in Services change state in the
 * middle of a build, a navigation or a catch-up, which is how a request given up halfway is
 * reproduced. A shared liveness flag ties a view to the request that asked for it.
 */
#include "nomvel/engine/view_creation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "ui_thread.hpp"

namespace view_creation_test {

using namespace nomvel::engine;
using Kind = EngineEventKind;

constexpr ViewKey kProfile{0x9000, 1};
constexpr ViewKey kTab{0x7000, 1};
// The tab that open_tab creates so that the profile counts as in use. It differs from kTab, which
// leaves kTab free for the request under test.
constexpr ViewKey kOpenTab{0x7000, 99};
// Thirty-two letters from the range a to p, the form of a Chromium extension id. Tests that need
// an extension the profile does not list repeat another letter, such as d or f.
const std::string kExtensionId(32, 'c');

ViewKey key_of_item(const nomvel::core::ids::ItemId& item) { return key_of(item.value()); }

// An event reduced to values that can be compared, so that a whole expected sequence is checked
// with one equality, its order and length included.
struct Emitted {
  Kind kind;
  ViewKey view;
  std::array<std::uint8_t, 3> flags{};
  std::string text;
  // The state of the flag at the moment the event was sent. It stays false when the event came
  // without a flag.
  bool live = false;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

// The neighbours of the tasks: the bracket of the native build runs for real over the tables and their ledger; the
// construction proper hands out a fresh cell, and every other neighbour records its calls.
class Services final : public ViewTaskServices, public ViewConstructionServices {
 public:
  explicit Services(ViewConstructionTables& tables) : tables_(tables) {}

  // ViewTaskServices
  void drain_completed_constructions() override { ++drains; }
  // The URL is noted and the hook run before the reservation is made, so a test can withdraw the
  // request or start a second build while this one is under way. The bracket gets this object as
  // its services and reaches construct_content_view through it.
  std::optional<ConstructedView> build_view(ViewConstructionRequest request) override {
    built_urls.push_back(request.initial_url);
    if (on_build) on_build();
    return reserve_view_construction(tables_, *this, std::move(request));
  }
  std::optional<ViewTargetProfile> native_profile_of(const ViewKey&) override { return native_profile; }
  bool replace_scriptlet_program(TaskView&, const ViewKey&) override { return scriptlets_installed; }
  // The hook runs before the error is read, so it can change the view during a navigation that
  // still reports success. An empty error text means success.
  std::expected<void, std::string> navigate_prepared_view(TaskView& view, const std::string& url) override {
    spare_navigations.push_back(url);
    if (on_spare_navigation) on_spare_navigation(view);
    if (spare_navigation_error.empty()) return {};
    return std::unexpected(spare_navigation_error);
  }
  // The key is recorded and the hook run even when the answer will be a refusal, which lets one
  // test combine a refused view with a tab that closes at the same time.
  bool catch_up_routing_state(const ViewKey& view, TaskView&) override {
    caught_up.push_back(view);
    if (on_catch_up) on_catch_up();
    return !catch_up_refused;
  }
  // The view is passed by value and ends with this call. Its key is all that is kept, and tests
  // use it to see under which name the view was retired.
  void retire_closing_view(const ViewKey& view, TaskView) override { retired.push_back(view); }
  bool rearm_presentation_gate(const ViewKey&, TaskView&) override { return ++rearms, true; }
  bool enforce_content_source_policy(const ViewKey&, TaskView&, std::uint64_t navigation) override {
    policy_checks.push_back(navigation);
    return true;
  }
  void apply_committed_presentation(const ViewKey&, TaskView&) override { ++presentations; }
  bool bring_spare_into_window(TaskView&, std::uint64_t window) override {
    moves.push_back(window);
    return spare_moves;
  }

  // ViewConstructionServices
  std::optional<std::vector<CleanupIncident>> take_cleanup_incidents() override {
    return std::vector<CleanupIncident>{};
  }
  void tear_down_host() override {}
  void emit_view_gone(const ViewKey&) override {}
  // Stands in for the native build: the result takes its key and profile from the request and gets
  // a new cell, so two views can be told apart by their cells.
  std::expected<ConstructedView, ConstructionRefused> construct_content_view(
      ViewConstructionTables&, const ViewConstructionRequest& request) override {
    // The refusal is marked silent, so the one line expected for a failed build is the one the
    // create task writes itself.
    if (refuse_build) return std::unexpected(ConstructionRefused{.silent = true});
    ConstructedView built;
    built.view = request.view;
    built.profile = request.profile;
    built.cell = new_view_cell();
    return built;
  }

  // Lists one extension and has no shared set of running ones. Resetting it makes the profile look
  // as if it had no native record.
  std::optional<ViewTargetProfile> native_profile = ViewTargetProfile{{kExtensionId}, nullptr};
  std::string spare_navigation_error;
  bool scriptlets_installed = true;
  bool refuse_build = false;
  bool catch_up_refused = false;  // an observer the view cannot go without is refused
  // False by default, so a tab of a registered window does not get the spare unless a test sets
  // this.
  bool spare_moves = false;
  std::vector<std::uint64_t> moves;
  std::function<void()> on_build;
  std::function<void()> on_catch_up;
  std::function<void(TaskView&)> on_spare_navigation;
  // The URLs handed to the build, which can be about:blank although the tab asked for another
  // page. Builds of spares are recorded here too, so tests that count builds compare against an
  // earlier size.
  std::vector<std::string> built_urls;
  std::vector<std::string> spare_navigations;
  std::vector<ViewKey> caught_up;
  std::vector<ViewKey> retired;
  std::vector<std::uint64_t> policy_checks;
  int drains = 0;
  int rearms = 0;
  int presentations = 0;

 private:
  ViewConstructionTables& tables_;
};

// Matches one whole URL exactly, with no prefix or host rule, so a test controls which single
// document is held back.
class Matcher final : public DocumentFilterMatcher {
 public:
  explicit Matcher(std::string url) : url_(std::move(url)) {}
  bool matches_top_level_document(std::string_view url) const override { return url == url_; }

 private:
  std::string url_;
};

// Each call makes a new flag and so stands for a new request. Two flags can both read true and
// still belong to different requests.
ViewLiveFlag live_flag(bool live = true) { return std::make_shared<std::atomic<bool>>(live); }

// The tables are declared before the services, which take a reference to them when they are
// constructed. The host keeps pointers to the members and its event sink captures this, so a Rig
// has to stay where it was built.
struct Rig {
  ViewConstructionTables tables;
  ContentPolicyHost policies;
  Services services{tables};
  ViewTaskHost host;
  std::vector<Emitted> events;

  Rig() {
    host.tables = &tables;
    host.content_policy = &policies;
    host.services = &services;
    // The liveness is read here and not when the test compares, because the flag is shared and may
    // be cleared later by the same test.
    host.events = [this](EngineEvent event, std::optional<ViewLiveFlag> live) {
      const auto* report = event.as<ViewReport>();
      events.push_back({event.kind(), key_of_item(report->view), report->flags, report->text,
                        live && flag_reads_live(*live)});
    };
    // Gives the profile an applied policy. Without a generation, creation is refused with
    // kNoAppliedPolicyLine before it gets to the persistence check.
    policies.profiles[kProfile].generation = 1;
  }

  // The defaults describe a request that succeeds: a listed profile, a public URL, no window and a
  // live flag of its own. Tests then spoil one part of it.
  ViewCreateRequest request(std::string url = "https://example.test/", ViewKey tab = kTab) {
    return ViewCreateRequest{.tab = tab, .profile = {{}, kProfile}, .initial_url = std::move(url),
                             .window = std::nullopt, .options = {}, .liveness = live_flag()};
  }
  // Runs the create task and answers what it wrote.
  std::string create(ViewCreateRequest request) {
    // GoogleTest allows one stderr capture at a time, so this helper must not be called while a
    // test is capturing by itself. Tests that capture make their tab first.
    testing::internal::CaptureStderr();
    run_view_create_task(host, std::move(request));
    return testing::internal::GetCapturedStderr();
  }
  // A tab of the profile already open, so that a spare may be built.
  void open_tab() { ASSERT_EQ(create(request("https://open.test/", kOpenTab)), ""); }
  // Leaves the open tab in the tables beside the spare, which is why later counts of Tab accounts
  // start from one. A failed assertion in here leaves this helper but not the test that called it.
  void make_spare() {
    open_tab();
    create_warm_spare_task(host, {{}, kProfile});
    ASSERT_TRUE(host.spare.has_value());
  }
};

// Adds the newline that ends a written line, so comparing with the captured text also shows that
// nothing else was written.
std::string line(std::string_view text) { return std::string(text) + "\n"; }

TEST(ViewCreateTask, EachCheckRefusesInItsOrderWithItsLineAndEvent) {
  struct Case {
    const char* name;
    // A plain function pointer, so the setup lambdas cannot capture and reach what they change
    // through their arguments. They return nothing, which GoogleTest's ASSERT macros need in the
    // functions that use them.
    void (*setup)(Rig&, ViewCreateRequest&) = nullptr;
    std::string lines;
    bool failed_event;  // kind 62 for the tab
    bool built;
  };
  const Case cases[] = {
      {"given up: only the window is recorded",
       [](Rig&, ViewCreateRequest& r) { r.liveness->store(false); }, "", false, false},
      {"tombstoned profile", [](Rig& rig, ViewCreateRequest&) { rig.tables.tombstoned.insert(kProfile); },
       line(kTombstonedCreateLine), true, false},
      {"no policy entry", [](Rig& rig, ViewCreateRequest&) { rig.policies.profiles.clear(); },
       line(kNoAppliedPolicyLine), true, false},
      {"an entry without an applied policy comes before the persistence check",
       [](Rig& rig, ViewCreateRequest&) {
         rig.policies.profiles[kProfile].generation.reset();
         rig.tables.persistence[kProfile] = true;
       },
       line(kNoAppliedPolicyLine), true, false},
      {"blocked profile", [](Rig& rig, ViewCreateRequest&) { rig.tables.failed_builds.insert(kProfile); }, "", true,
       false},
      {"persistence class differs", [](Rig& rig, ViewCreateRequest&) { rig.tables.persistence[kProfile] = true; },
       line(kPersistenceMismatchLine), true, false},
      {"duplicate tab", [](Rig& rig, ViewCreateRequest&) { rig.host.views[kTab]; }, line(kDuplicateTabLine), true,
       false},
      {"refused URL", [](Rig&, ViewCreateRequest& r) { r.initial_url = "javascript:alert(1)"; },
       line(kInvalidViewTargetLine), true, false},
      {"an extension the profile does not list",
       [](Rig&, ViewCreateRequest& r) { r.initial_url = "chrome-extension://" + std::string(32, 'd') + "/p.html"; },
       line(kInvalidViewTargetLine), true, false},
      {"the build returns no view", [](Rig& rig, ViewCreateRequest&) { rig.services.refuse_build = true; },
       line(kNoNativeViewLine), true, false},
      {"the request is given up during the build",
       [](Rig& rig, ViewCreateRequest& r) { rig.services.on_build = [flag = r.liveness] { flag->store(false); }; },
       "", false, false},
      {"built", [](Rig&, ViewCreateRequest&) {}, "", false, true},
      {"an extension page the profile lists",
       [](Rig&, ViewCreateRequest& r) { r.initial_url = "chrome-extension://" + kExtensionId + "/p.html"; }, "",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto request = rig.request();
    // Set for each case, so that the check below can show that the window is recorded even for a
    // request that is refused or already given up.
    request.window = 9;
    c.setup(rig, request);
    EXPECT_EQ(rig.create(std::move(request)), c.lines);
    EXPECT_EQ(rig.host.view_windows.at(kTab), 9u);
    std::vector<Emitted> expected;
    // The event is expected with a live flag: a tab whose request still stands is told of the
    // failure, while one that was given up gets no event.
    if (c.failed_event) expected.push_back({Kind::ViewCreationFailed, kTab, {}, "", true});
    EXPECT_EQ(rig.events, expected);
    const auto view = rig.host.views.find(kTab);
    // Presence in the table is not enough, because the duplicate-tab case puts an empty entry
    // there itself. A view counts as built when its native part has a cell.
    EXPECT_EQ(c.built, view != rig.host.views.end() && view->second.native.cell != nullptr);
    if (c.built) {
      EXPECT_EQ(rig.host.view_profiles.at(kTab), kProfile);
      EXPECT_EQ(rig.services.caught_up, std::vector<ViewKey>{kTab});
      EXPECT_EQ(rig.tables.ledger.held(ReservationClass::Tab), 1u);
    }
  }
}

TEST(ViewCreateTask, TheDocumentCheckBuildsBlankAndReportsTheRequestedUrlFirst) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::uint8_t> answer;  // none: loaded directly
  };
  const Case cases[] = {
      {"first matcher", "https://first.test/", kDocumentFirstMatcher},
      {"only the second matcher", "https://second.test/", kDocumentSecondMatcher},
      {"exempt host", "https://EXEMPT.test/", std::nullopt},
      {"exempt by the policy", "https://policy.test/", std::nullopt},
      {"no matcher matches", "https://plain.test/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto& records = rig.host.document_records[kProfile];
    // The second matcher accepts both exempt URLs, so they load directly because of these two
    // lists. The host is listed in small letters and still covers EXEMPT.test.
    records.exempt_hosts = {"exempt.test"};
    records.exempt_urls = {"https://policy.test/"};
    records.first = std::make_shared<Matcher>("https://first.test/");
    // The second matches every URL the first does not exempt or match.
    struct Everything final : DocumentFilterMatcher {
      // It also matches first.test, where the expected answer is nevertheless the first matcher's.
      // That case therefore fixes which matcher wins when both match.
      bool matches_top_level_document(std::string_view url) const override { return url != "https://plain.test/"; }
    };
    records.second = std::make_shared<Everything>();
    EXPECT_EQ(rig.create(rig.request(c.url)), "");
    std::vector<Emitted> expected;
    // The event carries the URL the tab asked for, with the matcher's answer in the first flag,
    // although the view itself is built on about:blank.
    if (c.answer) expected.push_back({Kind::SameDocumentNavigation, kTab, {*c.answer, 1, 0}, c.url, true});
    EXPECT_EQ(rig.events, expected);
    EXPECT_EQ(rig.services.built_urls, std::vector<std::string>{c.answer ? "about:blank" : c.url});
    EXPECT_TRUE(rig.host.views.contains(kTab));
  }
}

TEST(DocumentCheck, AUrlTextOverTheLimitLoadsDirectly) {
  // The target check admits no URL this long, so the limit is met only here.
  DocumentCheckRecords records;
  // The prefix has 20 characters, so this URL is 20 over the limit. The first matcher knows
  // exactly this text, so loading directly shows that the length is checked before the matcher's
  // answer counts.
  const std::string url = "https://first.test/?" + std::string(kDocumentCheckUrlLimit, 'q');
  records.first = std::make_shared<Matcher>(url);
  EXPECT_EQ(check_initial_document(&records, url), kDocumentLoadsDirectly);
  EXPECT_EQ(check_initial_document(&records, url.substr(0, kDocumentCheckUrlLimit)), kDocumentLoadsDirectly);
  // Now the matcher knows the shortened URL, and the same call that loaded directly above finds a
  // match. A URL exactly at the limit is thus still checked.
  records.first = std::make_shared<Matcher>(url.substr(0, kDocumentCheckUrlLimit));
  EXPECT_EQ(check_initial_document(&records, url.substr(0, kDocumentCheckUrlLimit)), kDocumentFirstMatcher);
  EXPECT_EQ(check_initial_document(nullptr, "https://first.test/"), kDocumentLoadsDirectly);
}

TEST(ViewTargetCell, AnUnboundCellAcceptsOnlyTheBlankPage) {
  const ViewTargetProfile profile{{kExtensionId}, nullptr};
  const std::string listed = "chrome-extension://" + kExtensionId + "/p.html";
  const std::string unlisted = "chrome-extension://" + std::string(32, 'd') + "/p.html";
  struct Case {
    const char* name;
    void (*setup)(ViewTargetCell&, ViewLiveFlag&) = nullptr;
    std::vector<std::pair<std::string, bool>> urls;
  };
  // The blank page separates the states: an unbound and a closing cell accept it, while a cleared
  // cell and one whose request was given up refuse even that. Binding opens public pages and
  // listed extensions, but not script or file URLs, nor a URL with a user name and password.
  const Case cases[] = {
      {"unbound",
       [](ViewTargetCell&, ViewLiveFlag&) {},
       {{"about:blank", true}, {"about:blank#x", false}, {"https://a.test/", false}, {listed, false}}},
      {"bound and live",
       [](ViewTargetCell& cell, ViewLiveFlag& flag) { ASSERT_TRUE(cell.bind(flag)); },
       {{"about:blank", true},
        {"https://a.test/", true},
        {listed, true},
        {unlisted, false},
        {"javascript:1", false},
        {"file:///etc/passwd", false},
        {"https://u:p@a.test/", false}}},
      {"bound, request given up",
       [](ViewTargetCell& cell, ViewLiveFlag& flag) {
         ASSERT_TRUE(cell.bind(flag));
         flag->store(false);
       },
       {{"about:blank", false}, {"https://a.test/", false}}},
      {"closing",
       [](ViewTargetCell& cell, ViewLiveFlag& flag) {
         ASSERT_TRUE(cell.bind(flag));
         cell.close();
       },
       {{"about:blank", true}, {"https://a.test/", false}, {listed, false}}},
      {"cleared",
       [](ViewTargetCell& cell, ViewLiveFlag&) { cell.clear(); },
       {{"about:blank", false}, {"https://a.test/", false}}},
      {"cleared after closing, closed again",
       [](ViewTargetCell& cell, ViewLiveFlag&) {
         cell.close();
         cell.clear();
         cell.close();  // a cell never moves back
       },
       {{"about:blank", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cell for each case, since closing and clearing cannot be undone.
    ViewTargetCell cell;
    auto flag = live_flag();
    c.setup(cell, flag);
    for (const auto& [url, accepted] : c.urls) EXPECT_EQ(cell.accepts(&profile, url), accepted) << url;
  }
  // A bound cell is not rebound and keeps its first request; a closing or cleared one takes none.
  ViewTargetCell cell;
  const auto first = live_flag();
  ASSERT_TRUE(cell.bind(first));
  EXPECT_FALSE(cell.bind(live_flag()));
  EXPECT_TRUE(cell.names(first));
  // Runs once with a closed and once with a cleared cell. Both refuse the request and stay
  // unbound, but just one of them reports that it is cleared, so closing does not count as
  // clearing.
  for (const bool clear : {false, true}) {
    ViewTargetCell ended;
    if (clear)
      ended.clear();
    else
      ended.close();
    EXPECT_FALSE(ended.bind(live_flag()));
    EXPECT_FALSE(ended.bound());
    EXPECT_EQ(ended.cleared(), clear);
  }
  // A spare's cell takes a public page once a tab's request is bound to it, while that request is live.
  ViewTargetCell spare;
  EXPECT_FALSE(spare.accepts(&profile, "https://a.test/"));
  auto tab = live_flag();
  ASSERT_TRUE(spare.bind(tab));
  EXPECT_TRUE(spare.accepts(&profile, "https://a.test/"));
  tab->store(false);
  EXPECT_FALSE(spare.accepts(&profile, "https://a.test/"));
}

// An extension page is admitted for a view of the profile that lists the extension, and refused in a view of
// another profile.
TEST(ViewTargetCell, AnExtensionPageIsAdmittedOnlyInItsOwnProfilesViews) {
  const std::string page = "chrome-extension://" + kExtensionId + "/p.html";
  const ViewTargetProfile own{{kExtensionId}, nullptr};
  const ViewTargetProfile other{{std::string(32, 'f')}, nullptr};
  // One bound cell answers for both profiles, so the result follows from the profile passed to the
  // call. With no profile at all the extension page is refused.
  ViewTargetCell cell;
  ASSERT_TRUE(cell.bind(live_flag()));
  EXPECT_TRUE(cell.accepts(&own, page));
  EXPECT_FALSE(cell.accepts(&other, page));
  EXPECT_FALSE(cell.accepts(nullptr, page));
}

TEST(SpareAdoption, ATabOfTheSpareProfileAdoptsItAndItsAccountBecomesATab) {
  Rig rig;
  rig.make_spare();
  ASSERT_EQ(rig.tables.ledger.held(ReservationClass::WarmSpare), 1u);
  // Taken before the request, because adoption empties the spare's slot. Comparing it afterwards
  // shows that the tab got this very view and not a newly built one.
  const auto spare_cell = rig.host.spare->view.native.cell;
  EXPECT_EQ(rig.create(rig.request("https://adopted.test/")), "");
  EXPECT_FALSE(rig.host.spare.has_value());
  ASSERT_TRUE(rig.host.views.contains(kTab));
  const TaskView& view = rig.host.views.at(kTab);
  EXPECT_EQ(view.native.cell, spare_cell);
  // The view now goes by the tab's key in place of the one it had as a spare, so later tasks find
  // it under the tab.
  EXPECT_EQ(view.native.view, kTab);
  EXPECT_EQ(rig.services.spare_navigations, std::vector<std::string>{"https://adopted.test/"});
  EXPECT_EQ(current_document_epoch(*spare_cell).has_value(), true);
  EXPECT_EQ(rig.tables.ledger.held(ReservationClass::WarmSpare), 0u);
  // One account belongs to the tab opened by make_spare and the other to the adopted view, whose
  // account moved over from the spare class.
  EXPECT_EQ(rig.tables.ledger.held(ReservationClass::Tab), 2u);
  EXPECT_EQ(rig.host.view_profiles.at(kTab), kProfile);
  EXPECT_TRUE(rig.events.empty());
}

// A tab's view, built or the adopted spare, that cannot be brought up to the routing state is retired again with its
// line, and the tab hears once, on its registration, that it got none. A view whose tab the shell closed while the
// view was brought up is retired without a word, whether or not it got there.
TEST(ViewCreateTask, AViewThatCannotCatchUpWithItsRoutingIsRetired) {
  const struct {
    const char* name;
    bool spare;
    bool refused;
    bool tab_closes;
  } cases[] = {
      {"a built view refused", false, true, false},
      {"the adopted spare refused", true, true, false},
      {"a built view whose tab closed", false, false, true},
      {"the adopted spare whose tab closed", true, false, true},
      {"refused, and its tab closed", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.spare) rig.make_spare();
    // Set after make_spare, because the open tab is also brought up to the routing state and would
    // be refused as well. The hook below is installed late for the same reason.
    rig.services.catch_up_refused = c.refused;
    ViewCreateRequest request = rig.request("https://adopted.test/");
    if (c.tab_closes) rig.services.on_catch_up = [flag = request.liveness] { flag->store(false); };
    // A closed tab outweighs the refusal: in the last case both happen, and still neither a line
    // nor an event is expected.
    EXPECT_EQ(rig.create(std::move(request)), c.tab_closes ? "" : line(kRoutingCatchUpLine));
    EXPECT_FALSE(rig.host.views.contains(kTab));
    EXPECT_EQ(rig.services.caught_up.back(), kTab);
    // Retired under the tab's key even when it began as the spare, because adoption has renamed it
    // by the time it is brought up. A spare refused earlier goes by its own key.
    EXPECT_EQ(rig.services.retired.back(), kTab);
    const std::vector<Emitted> failed{{Kind::ViewCreationFailed, kTab, {}, "", true}};
    EXPECT_EQ(rig.events, c.tab_closes ? std::vector<Emitted>{} : failed);
    // Only the open tab keeps its account.
    EXPECT_EQ(rig.tables.ledger.held(ReservationClass::Tab), c.spare ? 1u : 0u);
  }
}

// A key no table holds: nothing is retired, the spare stays and nothing is said.
TEST(ViewCreateTask, RetiringAKeyUnknownToEveryTableChangesNothing) {
  Rig rig;
  rig.make_spare();
  // The counts are taken after the spare exists, so the comparison below covers the open tab's
  // view and account as well.
  const auto held = rig.tables.ledger.held(ReservationClass::Tab);
  const auto views = rig.host.views.size();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(retire_task_view(rig.host, ViewKey{9, 9}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(rig.host.spare.has_value());
  EXPECT_EQ(rig.host.views.size(), views);
  EXPECT_TRUE(rig.services.retired.empty());
  EXPECT_TRUE(rig.events.empty());
  EXPECT_EQ(rig.tables.ledger.held(ReservationClass::Tab), held);
}

TEST(SpareAdoption, ARefusedAdoptionRetiresTheSpareWithItsLine) {
  struct Case {
    const char* name;
    void (*setup)(Rig&, ViewCreateRequest&) = nullptr;
    std::string lines;
    // Whether the tables as a whole are marked failed. That happens for the broken account alone;
    // a full class or a failed navigation costs the spare but not the host.
    bool host_failed;
    // False where the request itself let go or the scriptlet program could not be installed: then
    // the tab is told nothing, although its view is gone.
    bool failed_event = true;
  };
  const Case cases[] = {
      {"the account carries the invariant",
       [](Rig& rig, ViewCreateRequest&) { rig.host.spare->view.native.reservation->failed = true; },
       line(std::string(kSpareTransferPrefix) + "AccountingInvariant"), true},
      {"the tab class is full",
       [](Rig& rig, ViewCreateRequest&) {
         auto& ledger = rig.tables.ledger;
         // Fills the tab class up to its ceiling, counting the open tab that already holds one
         // account. Accounts are opened as transient and then moved. A refusal ends the setup
         // through the assertion, so the loop cannot run on without progress.
         while (ledger.held(ReservationClass::Tab) < kReservationCeilings[0]) {
           auto account = ledger.open_native_reservation(ReservationClass::TransientConstruction);
           ASSERT_TRUE(account.has_value());
           ASSERT_TRUE(ledger.move_reservation(*account, ReservationClass::Tab).has_value());
         }
       },
       line(std::string(kSpareTransferPrefix) + "ClassExhausted(Tab)"), false},
      {"the spare is already bound",
       [](Rig& rig, ViewCreateRequest&) { ASSERT_TRUE(rig.host.spare->view.target_cell->bind(live_flag())); },
       line(kSpareAlreadyBoundLine), false},
      {"no navigation epoch",
       [](Rig& rig, ViewCreateRequest&) { retire_view_cell(*rig.host.spare->view.native.cell); },
       line(kAdoptedEpochLine), false},
      {"the spare's navigation fails",
       [](Rig& rig, ViewCreateRequest&) { rig.services.spare_navigation_error = "E_FAIL"; },
       line(std::string(kSpareNavigationPrefix) + "E_FAIL"), false},
      {"the scriptlet program cannot be installed",
       [](Rig& rig, ViewCreateRequest&) { rig.services.scriptlets_installed = false; }, "", false, false},
      {"the request lets go of the view while it navigates",
       [](Rig& rig, ViewCreateRequest&) {
         // The navigation still reports success, so the task has to look at the cell again
         // afterwards to notice that the request let go.
         rig.services.on_spare_navigation = [](TaskView& view) { view.target_cell->close(); };
       },
       "", false, false},
      {"the profile is blocked after the navigation",
       [](Rig& rig, ViewCreateRequest&) {
         // Blocking the profile here, and not before the request, gets past the earlier checks, so
         // it is the look at the profile after the navigation that refuses.
         rig.services.on_spare_navigation = [&rig](TaskView&) { rig.tables.releasing.insert(kProfile); };
       },
       "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.make_spare();
    // Both are read before the request runs, because the slot is empty afterwards. The key shows
    // that the view was retired under the spare's name, and the cell is examined after the view is
    // gone.
    const ViewKey spare_key = rig.host.spare->view.native.view;
    const auto cell = rig.host.spare->view.native.cell;
    auto request = rig.request("https://adopted.test/");
    c.setup(rig, request);
    EXPECT_EQ(rig.create(std::move(request)), c.lines);
    std::vector<Emitted> expected;
    if (c.failed_event) expected.push_back({Kind::ViewCreationFailed, kTab, {}, "", true});
    EXPECT_EQ(rig.events, expected);
    EXPECT_FALSE(rig.host.spare.has_value());
    EXPECT_FALSE(rig.host.views.contains(kTab));
    ASSERT_FALSE(rig.services.retired.empty());
    EXPECT_EQ(rig.services.retired.back(), spare_key);
    EXPECT_EQ(rig.tables.failed, c.host_failed);
    // A spare given up is retired with its cell.
    EXPECT_FALSE(current_document_epoch(*cell).has_value());
  }
}

// A tab of the spare's profile adopts it, once the spare's blank page has loaded; a tab of a registered window only
// when the spare could be moved into that window (else the spare stays, and nothing is asked to move otherwise).
TEST(SpareAdoption, OnlyATabOfTheSameProfileAdoptsALoadedSpareMovedIntoItsRegisteredWindow) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> window;
    // Decides whether window 5 is known to the host. A request for an unknown window adopts the
    // spare without a move, so the unknown-window row succeeds although moving would fail.
    bool registered;
    bool moves;
    bool loaded;
    ProfileStorageKind storage;
    bool adopts;
  };
  const Case cases[] = {
      {"no window", std::nullopt, false, false, true, {}, true},
      {"a window the host does not know", 5, false, false, true, {}, true},
      {"a registered window the spare cannot move into", 5, true, false, true, {}, false},
      {"a registered window the spare moves into", 5, true, true, true, {}, true},
      {"a spare still loading its blank page", std::nullopt, false, true, false, {}, false},
      {"another persistence record", std::nullopt, false, true, true, {1, 7}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.make_spare();
    rig.services.spare_moves = c.moves;
    if (c.registered) rig.host.registered_windows.insert(5);
    // Replaces the spare's own marker, so the test decides whether the blank page has loaded
    // without waiting for a real load.
    rig.host.spare->view.blank_loaded = std::make_shared<const bool>(c.loaded);
    auto request = rig.request();
    request.window = c.window;
    request.profile.storage = c.storage;
    rig.tables.persistence.erase(kProfile);  // the class is not what is compared here
    EXPECT_EQ(rig.create(std::move(request)), "");
    EXPECT_EQ(rig.host.spare.has_value(), !c.adopts);
    // The tab gets a view in every row. Where the spare is not adopted, a view is built for it and
    // the spare stays for a later tab.
    EXPECT_TRUE(rig.host.views.contains(kTab));
    EXPECT_EQ(rig.services.spare_navigations.size(), c.adopts ? 1u : 0u);
    // A move is asked for once when the window is registered, even if it then fails. The other
    // rows expect none, including those where a move would have worked.
    EXPECT_EQ(rig.services.moves, c.registered ? std::vector<std::uint64_t>{5} : std::vector<std::uint64_t>{});
  }
}

// An extension page is a view's target while the profile runs that extension: the profile's shared set is read at
// each check, so one stopped meanwhile is refused.
TEST(ViewTargetCell, AnExtensionPageIsAcceptedWhileTheProfileRunsItsExtension) {
  const std::string running = std::string(32, 'e');
  const std::string page = "chrome-extension://" + running + "/p.html";
  ViewTargetProfile profile;
  // The profile's fixed list stays empty, so the page can be admitted through the shared set
  // alone. The checks before and after the insertion differ in nothing else.
  profile.running = std::make_shared<RunningExtensionIds>();
  ViewTargetCell cell;
  ASSERT_TRUE(cell.bind(live_flag()));
  EXPECT_FALSE(cell.accepts(&profile, page));
  ASSERT_TRUE(profile.running->ids.with([&](std::set<std::string>& ids) { ids.insert(running); }));
  EXPECT_TRUE(cell.accepts(&profile, page));
  ASSERT_TRUE(profile.running->ids.with([&](std::set<std::string>& ids) { ids.erase(running); }));
  EXPECT_FALSE(cell.accepts(&profile, page));
}

TEST(SpareTask, ASpareThatAppearedDuringTheBuildKeepsTheSlot) {
  // The ledger holds one spare account: the build that finds the slot filled meanwhile is refused by its transfer,
  // so the slot keeps the spare that is there.
  Rig rig;
  rig.open_tab();
  bool nested = false;
  rig.services.on_build = [&] {
    // The exchange returns the old value: the outer build sees false and starts the nested task,
    // whose own build sees true and returns. Without this the hook would start builds without end.
    if (std::exchange(nested, true)) return;
    create_warm_spare_task(rig.host, {{}, kProfile});
  };
  testing::internal::CaptureStderr();
  create_warm_spare_task(rig.host, {{}, kProfile});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            line(std::string(kTransferRejectedPrefix) + "ClassExhausted(WarmSpare)"));
  ASSERT_TRUE(rig.host.spare.has_value());
  // The outer build took its key before the hook ran and so holds the lower number. Finding 2 here
  // shows that the nested spare was not replaced.
  EXPECT_EQ(rig.host.spare->view.native.view.low, 2u);  // the nested build's
  EXPECT_EQ(rig.tables.ledger.held(ReservationClass::WarmSpare), 1u);
  EXPECT_TRUE(rig.services.retired.empty());
}

TEST(SpareTask, ASpareIsBuiltOnceForAPersistentProfileInUse) {
  struct Case {
    const char* name;
    void (*setup)(Rig&) = nullptr;
    ProfileStorageKind storage;
    bool built;
  };
  const Case cases[] = {
      {"in use", [](Rig& rig) { rig.open_tab(); }, {}, true},
      {"no open tab", [](Rig&) {}, {}, false},
      {"private", [](Rig& rig) {
         rig.open_tab();
         // Records the class that goes with this row's storage, so that the refusal comes from the
         // profile being private and not from a mismatch between the two.
         rig.tables.persistence[kProfile] = true;
       }, {2, 0}, false},
      {"blocked", [](Rig& rig) {
         rig.open_tab();
         rig.tables.releasing.insert(kProfile);
       }, {}, false},
      {"no native record", [](Rig& rig) {
         rig.open_tab();
         rig.services.native_profile.reset();
       }, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    // Opening the tab has already built a view in most rows, so builds are counted from here.
    const std::size_t builds = rig.services.built_urls.size();
    testing::internal::CaptureStderr();
    // The task runs twice on purpose: the second run finds the slot filled and must not build
    // again, so the count rises by one and not by two. In the refused rows both runs stay silent.
    create_warm_spare_task(rig.host, {c.storage, kProfile});
    create_warm_spare_task(rig.host, {c.storage, kProfile});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rig.services.built_urls.size() - builds, c.built ? 1u : 0u);
    EXPECT_EQ(rig.host.spare.has_value(), c.built);
    if (c.built) {
      EXPECT_EQ(rig.services.built_urls.back(), "about:blank");
      // The spare waits without a request, and an unbound cell accepts nothing but the blank page.
      // It opens for other pages once a tab's request is bound to it.
      EXPECT_FALSE(rig.host.spare->view.target_cell->bound());
      EXPECT_NE(rig.host.spare->made_at, nullptr);
      EXPECT_EQ(rig.tables.ledger.held(ReservationClass::WarmSpare), 1u);
    }
    EXPECT_TRUE(rig.events.empty());
  }
}

TEST(SpareTask, The65thProfileIsRefusedWithItsLine) {
  Rig rig;
  rig.open_tab();
  // Fills the registry to its capacity, whatever opening the tab has already put there. Numbering
  // from 100 keeps clear of the profile in use, 1, and the one tried below, 2.
  for (std::uint64_t n = 100; rig.tables.persistence.size() < kPersistenceRegistryCapacity; ++n) {
    ASSERT_TRUE(register_profile_persistence(rig.tables, {}, ViewKey{0x9000, n}));
  }
  const ViewKey other{0x9000, 2};
  // Makes the new profile look in use. Otherwise the task would stop silently for want of an open
  // tab and never get as far as the full registry.
  rig.host.view_profiles[kTab] = other;
  rig.host.views[kTab];
  testing::internal::CaptureStderr();
  create_warm_spare_task(rig.host, {{}, other});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line(kSparePersistenceLine));
  EXPECT_FALSE(rig.host.spare.has_value());
}

TEST(SpareTask, AClosingHostBuildsNoSpare) {
  ui_thread::on_ui_thread([] {
    Rig rig;
    rig.open_tab();
    // Called after the tab is open, so the profile would qualify for a spare and the closing host
    // is what prevents it.
    set_host_closed();
    create_warm_spare_task(rig.host, {{}, kProfile});
    EXPECT_FALSE(rig.host.spare.has_value());
  });
}

// ---- First load -------------------------------------------------------------------------------------------------

constexpr std::uint64_t kFirstNavigation = 41;

// Puts the view's cell on a document of the navigation, committed or not.
void set_document(ViewCell& cell, std::uint64_t navigation, bool committed) {
  // The epoch has to begin first, because it gives the cell the document whose navigation and
  // phase are then set under the cell's lock.
  ASSERT_TRUE(begin_navigation_epoch(cell, "https://example.test/", std::nullopt).has_value());
  cell.locked([&](ViewCellState& state) {
    state.document->native_navigation = navigation;
    state.document->phase = committed ? DocumentPhase::Committed : DocumentPhase::Started;
  });
}

// The created tab, on a document of the first navigation, committed or not.
TaskView& created_on_document(Rig& rig, bool committed) {
  EXPECT_EQ(rig.create(rig.request()), "");
  // A reference into the host's table. It must not be used after a task has retired the view,
  // which is why tests look the key up again afterwards.
  TaskView& view = rig.host.views.at(kTab);
  set_document(*view.native.cell, kFirstNavigation, committed);
  return view;
}

TEST(FirstLoad, EachOutcomeSettlesPresentsOrRetiresTheView) {
  enum class End { Nothing, Presented, PresentedReleased, Released, Retired };
  struct Case {
    const char* name;
    std::uint8_t kind;
    bool success;
    bool committed;
    std::uint64_t expected;  // the expected navigation
    End end;
  };
  // The document is on navigation 41. Rows that expect 7 name a navigation that does not match it,
  // so nothing is presented there. A failure before the commit retires the view for kinds 0 and 2,
  // while kind 1 leaves it alone.
  const Case cases[] = {
      {"the expected navigation committed", 0, true, true, kFirstNavigation, End::Presented},
      {"kind 2 with the expected navigation committed", 2, true, true, kFirstNavigation, End::PresentedReleased},
      {"kind 1 failing before commit is left alone", 1, false, false, 7, End::Nothing},
      {"kind 0 failing before commit", 0, false, false, 7, End::Retired},
      {"kind 2 failing before commit", 2, false, false, 7, End::Retired},
      {"kind 2 success releases the held events", 2, true, true, 7, End::Released},
      {"a failure while something committed disagrees", 0, false, true, 7, End::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    TaskView& view = created_on_document(rig, c.committed);
    view.first_load = kFirstNavigation;
    view.first_load_target->navigation = kFirstNavigation;
    // The value 2 makes the view hold back its events. With 0 the two events below go out as soon
    // as they are emitted.
    view.first_load_target->pending = c.kind == 2 ? 2 : 0;
    for (std::uint8_t n : {1, 2}) {
      auto report = view_report_for(kTab);
      // The numbers 1 and 2 mark the events, so the comparison below also shows that held events
      // are released in the order in which they arrived.
      report.flags[0] = n;
      emit_or_hold_view_event(view, EngineEvent::of<Kind::LoadingChanged>(std::move(report)));
    }
    // Events that went out at once are counted here, so that those caused by finishing the load
    // can be looked at on their own.
    const auto held_events = rig.events.size();
    testing::internal::CaptureStderr();
    finish_first_load(rig.host, {kTab, *view_liveness_epoch(*view.native.cell), view.first_load_target, c.expected,
                                 kFirstNavigation, c.success, c.kind});
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, c.end == End::Retired ? line(kFirstLoadFailedLine) : "");
    EXPECT_EQ(rig.host.views.contains(kTab), c.end != End::Retired);
    EXPECT_EQ(rig.services.presentations, c.end == End::Presented || c.end == End::PresentedReleased ? 1 : 0);
    std::vector<Emitted> after(rig.events.begin() + static_cast<std::ptrdiff_t>(held_events), rig.events.end());
    std::vector<Emitted> expected;
    if (c.end == End::Released || c.end == End::PresentedReleased) {
      expected = {{Kind::LoadingChanged, kTab, {1, 0, 0}, "", true}, {Kind::LoadingChanged, kTab, {2, 0, 0}, "", true}};
    } else if (c.end == End::Retired) {
      // For kind 2 the two held events are expected to vanish with the view: the tab hears of the
      // failure and of nothing that came before it.
      expected = {{Kind::ViewCreationFailed, kTab, {}, "", true}};
    }
    EXPECT_EQ(after, expected);
    // Events of a kind-2 first load wait; any other view's go out at once.
    EXPECT_EQ(held_events, c.kind == 2 ? 0u : 2u);
  }
}

TEST(FirstLoad, ACompletionForAnotherEpochOrTargetIsDropped) {
  Rig rig;
  TaskView& view = created_on_document(rig, false);
  const auto epoch = *view_liveness_epoch(*view.native.cell);
  testing::internal::CaptureStderr();
  // Each call has one wrong part: the epoch, then the target object, then the key. A failure of
  // kind 0 before the commit would otherwise retire the view, so its survival shows that all three
  // were dropped.
  finish_first_load(rig.host, {kTab, epoch + 1, view.first_load_target, 7, kFirstNavigation, false, 0});
  finish_first_load(rig.host, {kTab, epoch, std::make_shared<FirstLoadTarget>(), 7, kFirstNavigation, false, 0});
  finish_first_load(rig.host, {ViewKey{1, 1}, epoch, view.first_load_target, 7, kFirstNavigation, false, 0});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(rig.host.views.contains(kTab));
  EXPECT_TRUE(rig.events.empty());
}

// A completed load settles the view only for its current, committed document; anything else leaves it as it was.
TEST(FirstLoad, ACompletedLoadSettlesOnlyTheCurrentCommittedDocument) {
  struct Case {
    const char* name;
    bool committed;
    // An offset of -1 names the document before the current one, like a completion that arrives
    // after the view has moved on.
    int epoch_offset;  // from the current document's epoch
    ViewKey view;
    int presentations;
  };
  const Case cases[] = {
      {"the current document committed", true, 0, kTab, 1},
      {"a document that has not committed", false, 0, kTab, 0},
      {"an older document of the view", true, -1, kTab, 0},
      {"a view the table does not hold", true, 0, ViewKey{5, 5}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    TaskView& view = created_on_document(rig, c.committed);
    const auto epoch = *current_document_epoch(*view.native.cell);
    testing::internal::CaptureStderr();
    // Success and refusal are both silent, so the number of presentations and the policy checks
    // are what tell them apart.
    settle_first_load(rig.host, c.view, epoch + c.epoch_offset);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rig.services.presentations, c.presentations);
    // The content source is checked for the navigation that committed the document.
    EXPECT_EQ(rig.services.policy_checks,
              c.presentations ? std::vector<std::uint64_t>{kFirstNavigation} : std::vector<std::uint64_t>{});
    EXPECT_TRUE(rig.host.views.contains(kTab));
    EXPECT_TRUE(rig.events.empty());
  }
}

// ---- Close ------------------------------------------------------------------------------------------------------

TEST(CloseViewTask, TheSpareIsDroppedSilentlyAndATabIsClosedWithItsEvent) {
  {
    SCOPED_TRACE("a key only the spare holds");
    Rig rig;
    rig.make_spare();
    const ViewKey spare_key = rig.host.spare->view.native.view;
    // The flag is a new one that belongs to no request. The spare has none of its own, so its key
    // is enough to drop it.
    close_view_task(rig.host, spare_key, live_flag());
    EXPECT_FALSE(rig.host.spare.has_value());
    EXPECT_EQ(rig.services.retired, std::vector<ViewKey>{spare_key});
    EXPECT_TRUE(rig.events.empty());
  }
  {
    SCOPED_TRACE("a tab of the request, another request's, an unknown key");
    Rig rig;
    auto request = rig.request();
    // Kept before the request is moved away, because closing the tab later takes this same flag.
    const auto liveness = request.liveness;
    ASSERT_EQ(rig.create(std::move(request)), "");
    // The key is right but the flag is another request's. Both flags read true, so the task has to
    // compare which flag it was given and not its value. The next call has the right flag and an
    // unknown key.
    close_view_task(rig.host, kTab, live_flag());
    close_view_task(rig.host, ViewKey{5, 5}, liveness);
    EXPECT_TRUE(rig.host.views.contains(kTab));
    EXPECT_TRUE(rig.events.empty());
    // The registration may end before its close arrives: the view is closed all the same.
    liveness->store(false);
    close_view_task(rig.host, kTab, liveness);
    EXPECT_FALSE(rig.host.views.contains(kTab));
    EXPECT_EQ(rig.services.retired, std::vector<ViewKey>{kTab});
    // The event travels with the registration's flag, as every event of the view does: the event router, which
    // forgot the ended registration, lets it go no further.
    EXPECT_EQ(rig.events, (std::vector<Emitted>{{Kind::RendererGone, kTab, {}, "", false}}));
  }
}

}  // namespace view_creation_test
