/*
 * Runs the registration of a profile's scriptlet program against a fake browser with a hand-driven
 * clock. A view gets its program when it is admitted, and apply_profile_scriptlet_program puts it
 * on the profile's live views again under a policy revision. The browser's answers come back as
 * tasks that Rig holds until run_tasks; once the views have answered, or the deadline has passed,
 * the settlement ends and the revision is reported. Tests set a program, add views, apply, then
 * move the clock and run tasks, and compare what the host believes with what the browser holds.
 */
#include "nomvel/engine/scriptlet_program.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/content_styles.hpp"
#include "nomvel/engine/style_policy.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace scriptlet_program_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace w32 = nomvel::platform::win32;
using std::chrono::milliseconds;

// Profiles and views share the key type. Profile keys start with 5 and add_view numbers its views
// under 1, so the two cannot be mistaken for each other.
constexpr ViewKey kProfile{5, 1};
constexpr ViewKey kOther{5, 2};
// The name under which the fake world logs this call. Tests use it to count adds and to fail,
// delay or drop one of them by its number, counted from 1.
constexpr std::string_view kAdd = "AddScriptToExecuteOnDocumentCreated";

// The content-policy side: the settled reports, and the scriptlet refresh of a replaced policy.
class PolicyNative final : public ContentPolicyNative {
 public:
  explicit PolicyNative(ScriptletHost& scriptlets) : scriptlets_(scriptlets) {}
  std::expected<NativeFilterRegistration, std::uint8_t> install_view_content_filter(ViewKey view,
                                                                                    const ContentFilterSet&) override {
    return NativeFilterRegistration{view, 1};
  }
  std::expected<NativeFilterRegistration, std::uint8_t> create_view_content_filter(ViewKey view,
                                                                                   const ContentFilterSet&) override {
    return NativeFilterRegistration{view, 1};
  }
  std::uint8_t remove_view_filters(const NativeFilterRegistration&) override { return kFiltersRemoved; }
  void rebind_content_protection_listener(ViewKey) override {}
  void rebind_content_rules(ViewKey) override {}
  void refresh_content_styles(ViewKey) override {}
  // True means that answers are outstanding and the settlement will report the revision later;
  // false leaves the report to the caller. This is the link from a policy replacement back to the
  // scriptlet host.
  bool refresh_scriptlets(ViewKey profile, std::uint64_t revision) override {
    return apply_profile_scriptlet_program(scriptlets_, profile, revision);
  }
  void retire_closing_view(ViewKey) override {}
  void emit_event(const ViewLiveFlag*, EngineEvent event) override {
    // Other events are ignored. The serial of the report is the policy revision that has settled.
    if (const auto* report = event.as<ProfileReport>()) settled.push_back(report->serial);
  }
  std::vector<std::uint64_t> settled;

 private:
  ScriptletHost& scriptlets_;
};

struct Drift {
  ViewKey view;
  std::uint8_t drift;
  friend bool operator==(const Drift&, const Drift&) = default;
};

// One fake browser whose loop is also the UI thread's: its timers are the native timers, and a new view's wait pumps
// it. Host tasks wait in `tasks` until the test runs them.
struct Rig {
  // Member order matters: display and windows are built on the world's loop and native on the
  // host, so each has to follow what it refers to.
  wv2::fake::FakeWorld world;
  w32::FakeDisplay display{world.loop()};
  w32::WindowSystem windows{world.loop(), display};
  // Optional so that a test can drop the binding in mid-run, after which no timer can be armed.
  std::optional<NativeTimerBinding> timers{std::in_place, windows};
  std::shared_ptr<std::deque<ScriptletTask>> tasks = std::make_shared<std::deque<ScriptletTask>>();
  ScriptletHost host;
  PolicyNative native{host};
  ContentPolicyHost policy;
  std::shared_ptr<wv2::Environment> environment;
  std::vector<Drift> drifts;

  Rig() {
    host.loop = &world.loop();
    host.policy = &policy;
    // Nothing runs here, so a test can look at the state between an answer and its task. The queue
    // is captured by shared pointer, which keeps it alive for as long as the host holds this
    // function.
    host.post = [tasks = tasks](ScriptletTask task) {
      tasks->push_back(std::move(task));
      return true;
    };
    host.emit = [this](const ViewLiveFlag&, EngineEvent event) {
      const auto* report = event.as<ViewReport>();
      ASSERT_NE(report, nullptr);
      drifts.push_back({ViewKey{report->view.value().hi, report->view.value().lo}, report->flags[0]});
    };
    policy.native = &native;
    set_program("run();");
    EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/profiles/default", {},
                  [&](wv2::Hr, std::shared_ptr<wv2::Environment> made) { environment = std::move(made); }),
              wv2::S_OK);
    world.run_until_idle();
  }
  // Members are destroyed after this body, so the timers are still there to be disarmed. The loop
  // ends because finishing a settlement removes it from the map.
  ~Rig() {
    // No settlement outlives the rig with a timer armed.
    while (!host.settlements.empty()) finish_scriptlet_settlement(host, host.settlements.begin()->first);
  }

  void set_program(std::optional<std::string> program, ViewKey profile = kProfile) {
    // Changes the source alone; a view keeps its registered script until its program is ensured or
    // applied again. The site list is empty but present, which counts as a source.
    host.sources[profile] = ProfileScriptletSource{std::vector<ScriptletSiteEntry>{}, std::move(program)};
  }
  std::shared_ptr<wv2::WebView> new_web_view() {
    std::shared_ptr<wv2::Controller> controller;
    EXPECT_EQ(environment->CreateCoreWebView2Controller(
                  wv2::HWND{7}, [&](wv2::Hr, std::shared_ptr<wv2::Controller> made) { controller = std::move(made); }),
              wv2::S_OK);
    world.run_until_idle();
    controllers.push_back(controller);
    return *controller->get_CoreWebView2();
  }
  // A live view of `profile`, its program ensured as at construction.
  ViewKey add_view(ViewKey profile = kProfile) {
    const ViewKey key{1, ++views_made};
    // Admitting the view waits on the loop for the browser's answer, so the fake clock may have
    // moved by the time this returns.
    admit_scriptlet_view(host, key, profile, new_web_view(), std::make_shared<std::atomic<bool>>(true));
    return key;
  }
  ScriptletRegistration registration(ViewKey view) { return *host.views.at(view).registration->try_borrow(); }
  // What the browser really holds, as opposed to registration(), which is what the host believes.
  // The two differ while an answer is late.
  std::vector<std::string> scripts(ViewKey view) { return world.document_scripts(*host.views.at(view).web_view); }
  std::size_t adds() {
    std::size_t count = 0;
    for (const auto& call : world.calls()) count += call == kAdd ? 1 : 0;
    return count;
  }
  // Runs the browser's queue and then every host task, until both are empty.
  void run_tasks() {
    world.run_until_idle();
    while (!tasks->empty()) {
      // Taken out of the queue before it runs, because a task may post further tasks to the same
      // queue. The loop runs after each one to serve the browser calls it made.
      auto task = std::move(tasks->front());
      tasks->pop_front();
      task(host);
      world.run_until_idle();
    }
  }

  std::vector<std::shared_ptr<wv2::Controller>> controllers;
  std::uint64_t views_made = 0;
};

ProgramDigest digest_of(std::string_view text) { return nomvel::core::work::sha256_digest(text); }

TEST(ScriptletProgram, TheProgramIsTheWrappedPolicyProgramOfAProfileWithASourceMap) {
  Rig r;
  EXPECT_EQ(scriptlet_program_for_view(r.host, kProfile), "run();");
  r.host.sources[kProfile].site_preferences = std::vector<ScriptletSiteEntry>{{"a.test", true}};
  EXPECT_EQ(scriptlet_program_for_view(r.host, kProfile),
            wrap_scriptlet_for_sites("run();", std::vector<ScriptletSiteEntry>{{"a.test", true}}));
  r.host.sources[kProfile].site_preferences.reset();
  EXPECT_EQ(scriptlet_program_for_view(r.host, kProfile), std::nullopt) << "a source cell holding nothing";
  r.set_program(std::nullopt);
  EXPECT_EQ(scriptlet_program_for_view(r.host, kProfile), std::nullopt) << "no program";
  EXPECT_EQ(scriptlet_program_for_view(r.host, kOther), std::nullopt) << "no source";
  // Without a program of its own the source's map wraps the one the profile's current policy carries.
  auto filters = std::make_shared<ContentFilterSet>();
  filters->scriptlets = std::make_shared<const std::string>("policy();");
  r.policy.profiles[kProfile].current = filters;
  // The policy now carries a program, but without a source cell it is not used. Setting the site
  // preferences below creates the cell.
  r.host.sources.erase(kProfile);
  EXPECT_EQ(scriptlet_program_for_view(r.host, kProfile), std::nullopt) << "no source cell";
  nomvel::core::blocker::PersonalSitePolicy sites;
  // Of these two sites only the paused one is exempt from the program. The one with just a style
  // sheet stays out of the list, as the expected wrapper shows.
  sites.sites["paused.test"].paused = true;
  sites.sites["styled.test"].style_sheet = "p{}";
  EXPECT_TRUE(set_scriptlet_site_preferences(r.host, kProfile, sites));
  EXPECT_FALSE(set_scriptlet_site_preferences(r.host, kProfile, sites)) << "the same exempt sites";
  EXPECT_EQ(scriptlet_program_for_view(r.host, kProfile),
            wrap_scriptlet_for_sites("policy();", std::vector<ScriptletSiteEntry>{{"paused.test", true}}));
  r.policy.profiles[kProfile].current = std::make_shared<ContentFilterSet>();
  EXPECT_EQ(scriptlet_program_for_view(r.host, kProfile), std::nullopt) << "a policy without scriptlets";
}

TEST(ScriptletProgram, ConstructionRegistersOnceAndLeavesAMatchingRegistrationAlone) {
  Rig r;
  const ViewKey view = r.add_view();
  const ScriptletRegistration first = r.registration(view);
  EXPECT_EQ(first.state, ScriptletState::Registered);
  EXPECT_EQ(first.digest, digest_of("run();"));
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(r.scripts(view), std::vector<std::string>{"run();"});

  auto& entry = r.host.views.at(view);
  // The registered digest equals the program's digest, so nothing is added or removed. A
  // replacement differs here: it registers again even for the same text.
  ensure_view_scriptlet_program(r.host, kProfile, entry.web_view, *entry.registration);
  EXPECT_EQ(r.adds(), 1u) << "no second add";
  EXPECT_EQ(r.registration(view).script_id, first.script_id) << "no remove";

  // A changed program replaces the registration: the old script goes before the new one is added.
  r.set_program("changed();");
  ensure_view_scriptlet_program(r.host, kProfile, entry.web_view, *entry.registration);
  EXPECT_EQ(r.scripts(view), std::vector<std::string>{"changed();"});
  EXPECT_EQ(r.registration(view).digest, digest_of("changed();"));

  // A profile without a program: a view without one has nothing to do.
  const ViewKey bare = r.add_view(kOther);
  EXPECT_EQ(r.registration(bare).state, ScriptletState::None);
  EXPECT_TRUE(r.scripts(bare).empty());
}

TEST(ScriptletProgram, AddFailuresLeaveTheViewWithoutTheProgramAndSayWhy) {
  struct Case {
    const char* name;
    bool at_construction;
    wv2::fake::FailAt at;
    std::string_view line;
  };
  const std::vector<Case> cases{
      {"construction, refused answer", true, wv2::fake::FailAt::completion, kScriptletNotAddedLine},
      {"construction, refused call", true, wv2::fake::FailAt::call, kScriptletNotInTimeLine},
      {"replacement, refused call", false, wv2::fake::FailAt::call, kScriptletNotReplacedLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Add number 1 is the construction's and number 2 the replacement's, so each case fails the
    // one it is named after. `at` chooses between refusing the call itself and taking it but
    // answering with an error.
    r.world.fail_call(std::string(kAdd), c.at_construction ? 1 : 2, wv2::E_FAIL, c.at);
    testing::internal::CaptureStderr();
    const ViewKey view = r.add_view();
    // False because the only view's add was refused on the spot: with no answer to wait for, no
    // settlement stays open. The old script had to go first, so the view is left with none.
    if (!c.at_construction) EXPECT_FALSE(apply_profile_scriptlet_program(r.host, kProfile, 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.line) + "\n");
    EXPECT_EQ(r.registration(view).state, ScriptletState::None);
    EXPECT_TRUE(r.host.settlements.empty());
  }
}

TEST(ScriptletProgram, AReplacementReRegistersEveryLiveViewOfTheProfileEvenWithTheSameProgram) {
  Rig r;
  r.set_program("other();", kOther);
  const ViewKey a = r.add_view();
  const ViewKey b = r.add_view();
  const ViewKey elsewhere = r.add_view(kOther);
  const std::string elsewhere_id = r.registration(elsewhere).script_id;

  // Both views already carry this very program, so a comparison of digests would leave them alone;
  // a replacement goes past that check and counts the answers under revision 7.
  ASSERT_TRUE(apply_profile_scriptlet_program(r.host, kProfile, 7));
  for (const ViewKey view : {a, b}) {
    EXPECT_EQ(r.registration(view).state, ScriptletState::Pending);
    EXPECT_EQ(r.registration(view).digest, digest_of("run();"));
    // The fake lists a script even while its answer is pending, so a single entry means that the
    // new one is in and the old one is out.
    EXPECT_EQ(r.scripts(view), std::vector<std::string>{"run();"}) << "the old script is already gone";
  }
  // Three adds from construction and one for each of the two views of kProfile; the view of kOther
  // gets none.
  EXPECT_EQ(r.adds(), 5u);
  EXPECT_TRUE(r.native.settled.empty());

  r.run_tasks();
  for (const ViewKey view : {a, b}) {
    EXPECT_EQ(r.registration(view).state, ScriptletState::Registered);
    EXPECT_EQ(r.scripts(view), std::vector<std::string>{"run();"}) << "never two registrations";
  }
  EXPECT_EQ(r.registration(elsewhere).script_id, elsewhere_id) << "another profile's views are left alone";
  EXPECT_EQ(r.native.settled, std::vector<std::uint64_t>{7}) << "reported once every view answered";
  EXPECT_TRUE(r.host.settlements.empty());
  EXPECT_TRUE(r.drifts.empty());
}

TEST(ScriptletProgram, AProfileLosingItsLastScriptletRuleOnlyRemoves) {
  Rig r;
  const ViewKey view = r.add_view();
  r.set_program(std::nullopt);
  // With no program there is nothing to add, and a removal is not waited for, so no deadline is
  // set up.
  EXPECT_FALSE(apply_profile_scriptlet_program(r.host, kProfile, 4)) << "nothing outstanding: the caller reports";
  EXPECT_TRUE(r.scripts(view).empty());
  EXPECT_EQ(r.registration(view).state, ScriptletState::None);
  EXPECT_EQ(r.adds(), 1u);
  EXPECT_TRUE(r.host.settlements.empty());
  // Without live views nothing is armed either.
  EXPECT_FALSE(apply_profile_scriptlet_program(r.host, kOther, 4));
}

TEST(ScriptletProgram, ALateConstructionAnswerIsWrittenOffAndItsScriptRemovedWhenItArrives) {
  Rig r;
  r.world.delay_completion(std::string(kAdd), 1, milliseconds(2'500));
  const auto started = r.world.clock().now();
  testing::internal::CaptureStderr();
  const ViewKey view = r.add_view();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kScriptletNotInTimeLine) + "\n");
  // The clock is the fake world's and moves as the wait pumps the loop, so the comparison can be
  // exact.
  EXPECT_EQ(r.world.clock().now() - started, kScriptletWait) << "the wait ends at its deadline";
  EXPECT_EQ(r.registration(view).state, ScriptletState::None);
  EXPECT_EQ(r.scripts(view).size(), 1u) << "the browser holds the script it has not answered for";
  // The host has no id to remove the script by until the answer brings it. An answer to a wait
  // that was given up must therefore still be handled.
  r.world.advance(milliseconds(600));
  EXPECT_TRUE(r.scripts(view).empty()) << "the late id is removed";
  EXPECT_EQ(r.registration(view).state, ScriptletState::None);
}

TEST(ScriptletProgram, AnswersArrivingInsideTheWaitBecomeHostTasks) {
  Rig r;
  const ViewKey first = r.add_view();
  ASSERT_TRUE(apply_profile_scriptlet_program(r.host, kProfile, 2));
  // The new view's wait serves the browser's queue: the first view's answer comes in there, and waits as a task.
  const ViewKey second = r.add_view();
  EXPECT_EQ(r.registration(second).state, ScriptletState::Registered);
  EXPECT_EQ(r.registration(first).state, ScriptletState::Pending);
  // The answer has been delivered but not applied. Had it been handled inside the wait, the first
  // view's state would have changed while another view was being admitted.
  EXPECT_EQ(r.tasks->size(), 1u);
  r.run_tasks();
  EXPECT_EQ(r.registration(first).state, ScriptletState::Registered);
  EXPECT_EQ(r.native.settled, std::vector<std::uint64_t>{2});
}

TEST(ScriptletProgram, TheWaitIsServedInSlicesOfAtMostTwentyMilliseconds) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds remaining;
    milliseconds slice;
  };
  // Remaining time is rounded up to whole milliseconds and then capped: 19,000,001 ns becomes 20
  // ms, and 21 ms becomes 20. Rounding 1 ns down would give a slice of 0 with time still left. A
  // deadline that has passed gives 0, not a negative wait.
  const std::vector<Case> cases{{nanoseconds(-5), milliseconds(0)},   {nanoseconds(0), milliseconds(0)},
                                {nanoseconds(1), milliseconds(1)},    {milliseconds(7), milliseconds(7)},
                                {nanoseconds(19'000'001), milliseconds(20)}, {milliseconds(20), milliseconds(20)},
                                {milliseconds(21), milliseconds(20)}, {std::chrono::seconds(2), milliseconds(20)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remaining.count());
    EXPECT_EQ(scriptlet_wait_slice(c.remaining), c.slice);
  }
}

// On the fake clock, counted from the first replacement: revision 11 starts at 1,000 ms, the
// shared deadline falls at 2,000 ms and the delayed add answers at 4,000 ms.
TEST(ScriptletProgram, ASecondReplacementReportsTheFirstAtOnceAndKeepsTheFirstDeadline) {
  Rig r;
  const ViewKey a = r.add_view();
  const ViewKey b = r.add_view();
  ASSERT_TRUE(apply_profile_scriptlet_program(r.host, kProfile, 10));
  const auto first_timer = r.host.settlements.at(kProfile).timer;
  ASSERT_TRUE(first_timer.has_value());
  r.world.advance(milliseconds(1'000));  // the answers are in, their tasks not run yet

  // The second replacement's first add answers after the deadline.
  r.world.delay_completion(std::string(kAdd), static_cast<int>(r.adds()) + 1, milliseconds(3'000));
  // Four adds have been made, two at construction and two for revision 10, so the delayed one is
  // number 5, the first that this call makes.
  ASSERT_TRUE(apply_profile_scriptlet_program(r.host, kProfile, 11));
  EXPECT_EQ(r.native.settled, std::vector<std::uint64_t>{10}) << "the first revision is reported at once";
  // Keeping the timer stops a run of replacements from pushing the deadline out again and again;
  // what changes is the revision to be reported.
  EXPECT_EQ(r.host.settlements.at(kProfile).timer, first_timer) << "the first deadline keeps running";
  EXPECT_EQ(r.host.settlements.at(kProfile).revision, 11u);
  r.run_tasks();  // the first replacement's answers name replaced registrations; one view's new one lands
  // The order in which the host visits its views is not assumed, so the test looks up which of the
  // two got the delayed add.
  const bool a_slow = r.registration(a).state == ScriptletState::Pending;
  const ViewKey slow = a_slow ? a : b;
  const ViewKey quick = a_slow ? b : a;
  EXPECT_EQ(r.registration(slow).state, ScriptletState::Pending);
  EXPECT_EQ(r.registration(quick).state, ScriptletState::Registered);
  EXPECT_EQ(r.scripts(quick), std::vector<std::string>{"run();"});

  // The first settlement's deadline, 2 seconds after it began, ends the second.
  testing::internal::CaptureStderr();
  r.world.advance(milliseconds(1'000));
  r.run_tasks();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kScriptletSettlementLateLine) + "\n");
  EXPECT_EQ(r.native.settled, (std::vector<std::uint64_t>{10, 11})) << "settled anyway";
  EXPECT_TRUE(r.host.settlements.empty());
  EXPECT_EQ(r.drifts, (std::vector<Drift>{{slow, 1}})) << "the view without its program says so";

  // The late answer lands: the drift is cleared.
  r.world.advance(milliseconds(2'000));
  r.run_tasks();
  // Missing the deadline ends the settlement but not the registration: the late answer still
  // completes it. A construction that gave up waiting has its late script removed instead.
  EXPECT_EQ(r.registration(slow).state, ScriptletState::Registered);
  EXPECT_EQ(r.scripts(slow), std::vector<std::string>{"run();"});
  EXPECT_EQ(r.drifts, (std::vector<Drift>{{slow, 1}, {slow, 0}}));
}

TEST(ScriptletProgram, AViewWithFilterDriftKeepsTheFlagWhenItsProgramLands) {
  Rig r;
  const ViewKey view = r.add_view();
  r.host.views.at(view).filter_drift = true;
  // Number 2 is the replacement's add. At 2,500 ms it comes after the 2,000 ms deadline, and the
  // last advance of 500 ms brings it in.
  r.world.delay_completion(std::string(kAdd), 2, milliseconds(2'500));
  ASSERT_TRUE(apply_profile_scriptlet_program(r.host, kProfile, 3));
  r.world.advance(milliseconds(2'000));
  testing::internal::CaptureStderr();
  r.run_tasks();
  static_cast<void>(testing::internal::GetCapturedStderr());
  r.world.advance(milliseconds(500));
  r.run_tasks();
  // The second entry is sent when the program lands. It says 1 again because the filters still
  // drift, while the registration's own mark is cleared.
  EXPECT_EQ(r.drifts, (std::vector<Drift>{{view, 1}, {view, 1}}));
  EXPECT_FALSE(r.registration(view).drifting);
}

TEST(ScriptletProgram, ASettlementWhoseDeadlineCannotBeArmedEndsOnceTheHostIsFree) {
  Rig r;
  const ViewKey view = r.add_view();
  r.timers.reset();  // every arming is refused now
  // The answer to the replacement's add never comes, so with no timer either, nothing from the
  // browser could end the settlement.
  r.world.drop_completion(std::string(kAdd), 2);
  ASSERT_TRUE(apply_profile_scriptlet_program(r.host, kProfile, 6));
  // The settlement is opened all the same, and a host task takes over the job of ending it:
  // running the tasks is enough, without advancing the clock.
  EXPECT_FALSE(r.host.settlements.at(kProfile).timer.has_value());
  testing::internal::CaptureStderr();
  r.run_tasks();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kScriptletSettlementLateLine) + "\n");
  EXPECT_EQ(r.native.settled, std::vector<std::uint64_t>{6}) << "the revision does not wait for the lost answer";
  EXPECT_EQ(r.drifts, (std::vector<Drift>{{view, 1}}));
  EXPECT_TRUE(r.host.settlements.empty());
}

TEST(ScriptletProgram, APolicyReplacementIsReportedWhenItsProgramIsOnEveryView) {
  Rig r;
  const ViewKey view = r.add_view();
  r.policy.views.push_back(FilteredView{view, kProfile, NativeFilterRegistration{view, 1}, false, {}});
  // A replacement already under way at revision 8. Replacing refreshes the scriptlets through
  // PolicyNative, which opens a settlement, and the report is then left to that settlement.
  r.policy.profiles[kProfile].in_flight =
      InFlightReplacement{kReplacementApply, std::make_shared<ContentFilterSet>("rules"), 8, kPolicyOutcomeDone};
  EXPECT_EQ(replace_profile_content_policy(r.policy, kProfile, 8), ReplacementEnd::AwaitsScripts);
  EXPECT_TRUE(r.native.settled.empty());
  r.run_tasks();
  EXPECT_EQ(r.native.settled, std::vector<std::uint64_t>{8});
  EXPECT_EQ(r.registration(view).state, ScriptletState::Registered);
}

// The content-style policies of the rig's profile, bound to its scriptlet settlements, and what their callers heard.
struct StylePolicies {
  // Binding connects the end of a settlement to the callers waiting in `acks`. The host passed
  // here must be the one whose settlements they wait for.
  explicit StylePolicies(Rig& r) : policies(styles, &r.host) { bind_style_policy_acks(policies); }
  void apply(std::int64_t revision) {
    auto policy = std::make_shared<nomvel::core::blocker::PersonalSitePolicy>();
    policy->revision = revision;
    // The callback writes into this object, so the object must outlive the answers. Each answered
    // call adds one entry to `heard`.
    apply_profile_style_policy_task(policies, kProfile, policy, [this](bool ok) { heard.push_back(ok); });
  }
  ContentStyleHost styles;
  StylePolicyHost policies;
  std::vector<bool> heard;
};

// A content-style policy's caller hears success once the profile's program is on every view; a re-send waits with
// the first.
TEST(ScriptletProgram, AStylePolicyIsAnsweredWhenItsProgramIsOnEveryView) {
  Rig r;
  r.add_view();
  r.add_view();
  StylePolicies p(r);
  const std::size_t before = r.adds();
  p.apply(1);
  EXPECT_EQ(r.adds(), before + 2) << "the program is put on both views again";
  // The same revision again: its caller waits beside the first one, and both are answered when the
  // program is on both views.
  p.apply(1);
  EXPECT_TRUE(p.heard.empty()) << "not before every view has it";
  r.run_tasks();
  EXPECT_EQ(p.heard, (std::vector<bool>{true, true}));
  EXPECT_TRUE(p.policies.acks.empty());
}

// At the program's deadline the line is written and every caller still waiting hears success.
TEST(ScriptletProgram, AtTheProgramDeadlineEveryWaitingStylePolicyCallerHearsSuccess) {
  Rig r;
  r.add_view();
  r.add_view();
  StylePolicies p(r);
  // One view's add answers long after the deadline.
  r.world.delay_completion(std::string(kAdd), static_cast<int>(r.adds()) + 1, milliseconds(5'000));
  // Revision 2 comes while revision 1 is unsettled. Neither caller is dropped: both hear at the
  // deadline.
  p.apply(1);
  p.apply(2);
  r.world.advance(milliseconds(1'000));
  r.run_tasks();
  EXPECT_TRUE(p.heard.empty());
  testing::internal::CaptureStderr();
  r.world.advance(milliseconds(1'000));
  r.run_tasks();
  // The text is written out instead of using kScriptletSettlementLateLine, so a change to the
  // wording fails here.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "content blocker: the scriptlet program was not on every view in time\n");
  // `true` means here that the wait is over, not that the program is on every view, as the line
  // just written shows.
  EXPECT_EQ(p.heard, (std::vector<bool>{true, true}));
  EXPECT_TRUE(p.policies.acks.empty());
  EXPECT_TRUE(r.host.settlements.empty());
}

}  // namespace scriptlet_program_test
