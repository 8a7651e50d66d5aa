// Extension host views over the fake WebView2 runtime: admission, start-up attestation, host page messages, the
// waited-for calls, installation and restarts.

#include "nomvel/engine/extension_hosts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <thread>
#include <utility>
#include <vector>

#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/extension_runtime_tasks.hpp"
#include "nomvel/engine/extension_runtime_wiring.hpp"
#include "nomvel/engine/extension_windows.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_extension_bootstrap.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "ui_thread.hpp"

namespace extension_hosts_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
using nomvel::platform::ManualClock;
using Json = nlohmann::json;

// Thirty-two letters from a to p, the shape a start accepts: the start tests refuse the same text
// one letter short and with a q at its end. The second id is the first one reversed, so it passes
// that check too and a refusal of it comes from the mismatch, not from its form.
constexpr std::string_view kId = "abcdefghijklmnopabcdefghijklmnop";
constexpr std::string_view kOtherId = "ponmlkjihgfedcbaponmlkjihgfedcba";
// The two keys share no number, so code that mixed up the profile's key with the extension's would
// miss its record instead of finding one by chance.
constexpr ViewKey kProfile{1, 2};
constexpr ViewKey kExtension{3, 4};

// The profiles' data folders are real folders, as the browser's reported folder is read back through the file system:
// "default" and "other" under one scratch folder of the process, removed at its end.
std::string profiles_folder(std::string_view name) {
  // Made on the first call and shared by every test of the process. It is declared before the flag
  // because the flag's initialiser creates folders inside it. Both are function statics, so the
  // folders are created once however many browsers ask for a path.
  static const nomvel::platform::ScratchDirectory root;
  static const bool made = [] {
    std::filesystem::create_directories(root / "default");
    std::filesystem::create_directories(root / "other");
    return true;
  }();
  static_cast<void>(made);
  // The scratch root is resolved to its canonical form because the folder is compared as text with
  // the one the browser reports, and a temporary directory may be reached through a link. Only the
  // root is resolved: a name other than the two created above would give a path to a folder that
  // does not exist.
  return (std::filesystem::canonical(root.path()) / std::string(name)).string();
}

// One fake browser with views made on demand in the environment.
struct Browser {
  wv2::fake::FakeWorld world;
  std::shared_ptr<wv2::Environment> environment;

  // The environment arrives through the completion callback, so the loop is run until idle before
  // the constructor returns. The methods below dereference it unchecked. The default folder is the
  // one the profile records in these tests expect; a test about a wrong folder passes the other
  // one.
  explicit Browser(std::string folder = profiles_folder("default")) {
    EXPECT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, folder, {}, [&](wv2::Hr, std::shared_ptr<wv2::Environment> e) { environment = std::move(e); }),
              wv2::S_OK);
    world.run_until_idle();
  }

  struct View {
    std::shared_ptr<wv2::Controller> controller;
    std::shared_ptr<wv2::WebView> web_view;
  };
  // Without arguments this gives a view of the user's own profile, the one the attestation
  // accepts; a profile name or the private flag makes it a human profile, which closes the record.
  // The callback writes into a local, so the loop has to be drained before the controller is read
  // and the local returned.
  View view(std::string profile_name = {}, bool in_private = false) {
    auto ten = *environment->as_Environment10();
    auto options = *ten->CreateCoreWebView2ControllerOptions();
    options.profile_name = std::move(profile_name);
    options.is_in_private_mode_enabled = in_private;
    View made;
    EXPECT_EQ(ten->CreateCoreWebView2ControllerWithOptions(
                  wv2::HWND{7}, options,
                  [&](wv2::Hr, std::shared_ptr<wv2::Controller> c) { made.controller = std::move(c); }),
              wv2::S_OK);
    world.run_until_idle();
    made.web_view = *made.controller->get_CoreWebView2();
    return made;
  }

  // Adds an unpacked extension through the view's profile and returns the browser's handle to it,
  // or null when the completion brought none, which is why callers assert on it. A new extension
  // starts out enabled, and adding the same folder again gives the same id; several tests use that
  // to learn an id beforehand.
  std::shared_ptr<wv2::BrowserExtension> add(wv2::WebView& view, std::string folder) {
    auto profile = *(*view.as_WebView_13())->get_Profile();
    std::shared_ptr<wv2::BrowserExtension> added;
    EXPECT_EQ(
        (*profile->as_Profile7())
            ->AddBrowserExtension(std::move(folder),
                                  [&](wv2::Hr, std::shared_ptr<wv2::BrowserExtension> e) { added = std::move(e); }),
        wv2::S_OK);
    world.run_until_idle();
    return added;
  }
};

// Keeps the kinds of the events in the order they were sent, which lets a test check both how many
// there were and their sequence. The sink captures this object's address, so it has to outlive the
// tables that hold the sink.
struct Events {
  std::vector<EngineEventKind> kinds;
  EngineEventSink sink() {
    return [this](EngineEvent event, std::optional<ViewLiveFlag>) { kinds.push_back(event.kind()); };
  }
};

// A runtime as the message handler expects it: live, in generation 1, and bound to window 7, which
// is also the default window of the action message below. It has no web view; a test whose code
// has to talk to the page sets one.
ExtensionRuntime live_runtime(std::string_view id = kId) {
  ExtensionRuntime runtime;
  runtime.key = ExtensionRuntimeKey{kProfile, kExtension, 1};
  runtime.extension_id = std::string(id);
  runtime.view.live = std::make_shared<std::atomic<bool>>(true);
  runtime.host.window_id = 7;
  return runtime;
}

// Stands for any stored action state. The recovery and host view tests set it only to see whether
// a failure clears it or leaves it, so its contents do not matter to them.
nomvel::core::extensions::ExtensionActionState core_action() {
  return *nomvel::core::extensions::build_extension_action_state({}, 1, "Notes", "", nullptr, true, false, false);
}

// The smallest action message that is accepted. The window must equal the runtime's bound window:
// with 8 in place of 7 the message is dropped without an event. Icon, tab and popup are left out
// and are added by the tests that look at them.
Json action(std::int64_t window = 7) {
  return Json{{"kind", "action"}, {"windowId", window}, {"title", "Notes"}, {"badge", "3"}, {"enabled", true}};
}

// The near misses each change one property of a real identifier: a letter less, a letter more,
// upper case. A comparison by prefix or without regard to case would let one of them through.
TEST(BuiltinExtension, OnlyTheTwoComponentIdentifiersExactly) {
  const struct {
    std::string_view id;
    bool builtin;
  } cases[] = {
      {"dgiklkfkllikcanfonkcabmbdfmgleag", true},
      {"mhjfbmdgcfjbbpaeojofohoefgiehjai", true},
      {"dgiklkfkllikcanfonkcabmbdfmglea", false},    // 31 characters
      {"mhjfbmdgcfjbbpaeojofohoefgiehjaia", false},  // 33
      {"DGIKLKFKLLIKCANFONKCABMBDFMGLEAG", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_builtin_extension(c.id), c.builtin) << c.id;
}

TEST(ExtensionEnvironments, SixtyFourAreAdmittedAndAProfileKeepsItsFolder) {
  ExtensionHostTables tables;
  // Fills the table to its last place with profiles 0 to 63, each with a folder of its own.
  // Profile 99 below is then the sixty-fifth and is refused for want of room, with a text that
  // differs from the one for a closed admission.
  for (std::uint64_t n = 0; n < kExtensionEnvironmentCapacity; ++n) {
    ASSERT_TRUE(admit_extension_environment(tables, ViewKey{n, 1}, "/data/" + std::to_string(n)));
  }
  auto refused = admit_extension_environment(tables, ViewKey{99, 1}, "/data/99");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Extension environment capacity is exhausted.");

  // A known profile is admitted again with its folder however it is written, and refused with another folder.
  auto again = admit_extension_environment(tables, ViewKey{5, 1}, "/data//5/");
  ASSERT_TRUE(again);
  // The extra and the trailing slash of "/data//5/" are gone, so folders are compared in a normal
  // form and not by the text the caller passed. Readmission also works while the table is full,
  // since no new place is taken.
  EXPECT_EQ((*again)->user_data_path, "/data/5");
  auto other = admit_extension_environment(tables, ViewKey{5, 1}, "/data/6");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Extension environment admission is closed.");
  tables.environments.find(ViewKey{6, 1})->second.closed = true;
  // Profile 6 asks with the very folder it was admitted with, so the closed flag alone explains
  // this refusal.
  auto closed = admit_extension_environment(tables, ViewKey{6, 1}, "/data/6");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Extension environment admission is closed.");
}

// Two ways of being a human profile are tried: a profile name, and the private flag with an empty
// name. The folder and the environment are right in both, so nothing else can cause the refusal.
TEST(ExtensionStartupAttestation, AHumanProfileClosesTheRecordForGood) {
  struct Case {
    std::string name;
    bool in_private;
    std::string line;
  };
  const std::vector<Case> cases{
      {"Work", false, "extensions: unexpected native human profile Work (private=false)\n"},
      {"", true, "extensions: unexpected native human profile  (private=true)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Browser browser;
    StartupAttestationRecord record;
    record.expected_user_data_path = profiles_folder("default");
    auto human = browser.view(c.name, c.in_private);
    // Standard error is captured because the reason goes there; the caller gets only the
    // access-denied code. The line names the profile and its private flag, which is all a reader
    // of the log has to find the unexpected view by.
    testing::internal::CaptureStderr();
    EXPECT_EQ(attest_native_extension_startup(record, browser.environment, *human.web_view, browser.world.loop()),
              wv2::E_ACCESSDENIED);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    EXPECT_NE(lines.find("extensions: native startup attestation failed: "), std::string::npos) << lines;
    EXPECT_TRUE(record.closed);
    EXPECT_FALSE(record.attested);

    // The user's own profile is refused too now, without a look at it.
    auto own = browser.view();
    // Counted after the view was made, since making it calls the browser as well. The equal count
    // after the second attestation proves that a closed record refuses before it asks the browser
    // anything.
    const std::size_t calls = browser.world.calls().size();
    EXPECT_EQ(attest_native_extension_startup(record, browser.environment, *own.web_view, browser.world.loop()),
              wv2::E_ACCESSDENIED);
    EXPECT_EQ(browser.world.calls().size(), calls);
  }
}

TEST(ExtensionStartupAttestation, TheFirstSuccessSwitchesOffTheProfilesExtensions) {
  Browser browser;
  // The runtime's own extensions, and one more that only looks like them.
  browser.world.set_component_extensions({std::string(kComponentExtensionIds[0]), std::string(kComponentExtensionIds[1]),
                                          "dgiklkfkllikcanfonkcabmbdfmgleah"});
  // The two added extensions stand for what a profile's browser may bring along from earlier. With
  // the three component entries above, the first attestation has five to go through and must leave
  // exactly the two real component identifiers on.
  auto own = browser.view();
  auto first = browser.add(*own.web_view, "/extensions/one");
  auto second = browser.add(*own.web_view, "/extensions/two");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(*first->get_IsEnabled());
  StartupAttestationRecord record;
  record.expected_user_data_path = profiles_folder("default");
  EXPECT_EQ(attest_native_extension_startup(record, browser.environment, *own.web_view, browser.world.loop()),
            wv2::S_OK);
  EXPECT_TRUE(record.attested);
  // Read without running the loop in between: the attestation waits for its own calls, so the
  // extensions are already off when it returns.
  EXPECT_FALSE(*first->get_IsEnabled());
  EXPECT_FALSE(*second->get_IsEnabled());
  std::map<std::string, bool> enabled;
  // The component entries were never added through this test, so it has no handle to them; their
  // state is read by listing the profile. The look-alike differs from a real identifier in its
  // last letter only and is switched off like any stray.
  ASSERT_EQ((*(*(*own.web_view->as_WebView_13())->get_Profile())->as_Profile7())
                ->GetBrowserExtensions([&](wv2::Hr, std::vector<std::shared_ptr<wv2::BrowserExtension>> listed) {
                  for (const auto& e : listed) enabled[*e->get_Id()] = *e->get_IsEnabled();
                }),
            wv2::S_OK);
  browser.world.run_until_idle();
  EXPECT_TRUE(enabled.at(std::string(kComponentExtensionIds[0])));
  EXPECT_TRUE(enabled.at(std::string(kComponentExtensionIds[1])));
  EXPECT_FALSE(enabled.at("dgiklkfkllikcanfonkcabmbdfmgleah"));

  // Later views of the same environment pass without listing again; another environment does not.
  ASSERT_EQ(first->Enable(true, [](wv2::Hr) {}), wv2::S_OK);
  // The extension is switched on again behind the record's back. If the second attestation listed
  // the profile once more it would switch it off, so its staying on shows that the attested
  // environment is accepted as it is. Without this rule the extensions installed by the runtimes
  // would be switched off by the next view.
  browser.world.run_until_idle();
  EXPECT_EQ(
      attest_native_extension_startup(record, browser.environment, *browser.view().web_view, browser.world.loop()),
      wv2::S_OK);
  EXPECT_TRUE(*first->get_IsEnabled());
  // This browser uses the same folder as the first, so the folder check passes and the refusal
  // rests on the environment. The first browser is still alive here; the next test shows that the
  // answer differs once it is gone.
  Browser elsewhere;
  testing::internal::CaptureStderr();
  EXPECT_EQ(attest_native_extension_startup(record, elsewhere.environment, *elsewhere.view().web_view,
                                            elsewhere.world.loop()),
            wv2::E_ACCESSDENIED);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_TRUE(record.closed);
}

// The record does not keep the attested environment, and so its browser, alive: once that browser is gone, the
// profile's next browser is a new start-up and is attested afresh, its stray extensions switched off in turn.
TEST(ExtensionStartupAttestation, ABrowserStartedAfterTheAttestedOneEndedIsAttestedAfresh) {
  StartupAttestationRecord record;
  record.expected_user_data_path = profiles_folder("default");
  {
    // Scoped so that the browser and its environment are destroyed at the closing brace. The
    // record holds its environment through a weak pointer, which has expired after that.
    Browser first;
    ASSERT_EQ(attest_native_extension_startup(record, first.environment, *first.view().web_view, first.world.loop()),
              wv2::S_OK);
  }
  EXPECT_TRUE(record.attested_environment.expired());
  Browser next;
  auto own = next.view();
  // Added before the second attestation and still on, so it shows whether the new browser gets the
  // full first pass or only the short one for a known environment.
  auto stray = next.add(*own.web_view, "/extensions/stray");
  ASSERT_TRUE(stray && *stray->get_IsEnabled());
  EXPECT_EQ(attest_native_extension_startup(record, next.environment, *own.web_view, next.world.loop()), wv2::S_OK);
  // An expired environment is not treated as a different one, which would close the record for
  // good. The record takes the new environment in its place instead.
  EXPECT_FALSE(record.closed);
  EXPECT_EQ(record.attested_environment.lock(), next.environment);
  EXPECT_FALSE(*stray->get_IsEnabled());
}

TEST(ExtensionStartupAttestation, AnotherFolderOrAnotherEnvironmentIsRefused) {
  // This browser runs in the folder the records do not expect, the second one in the folder they
  // do. In the first case the reported folder is wrong; in the second the folder is right, but the
  // view passed along belongs to the other browser's environment.
  Browser browser(profiles_folder("other"));
  Browser second;
  auto own = browser.view();
  struct Case {
    const char* name;
    std::string expected;
    std::shared_ptr<wv2::Environment> environment;
  };
  const std::vector<Case> cases{{"folder", profiles_folder("default"), browser.environment},
                                {"environment", profiles_folder("default"), second.environment}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, because the first refusal closes it and a closed record would
    // refuse the second case without looking.
    StartupAttestationRecord record;
    record.expected_user_data_path = c.expected;
    testing::internal::CaptureStderr();
    EXPECT_EQ(attest_native_extension_startup(record, c.environment, *own.web_view, browser.world.loop()),
              wv2::E_ACCESSDENIED);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_TRUE(record.closed);
  }
}

TEST(ExtensionHostMessages, OnlyTheHostPagesWellFormedMessagesCount) {
  // The message's source is compared with this exact address. The address is spelled out once in
  // the assertion below, since the other cases build on the function and would follow a change in
  // it unnoticed.
  const std::string page = extension_host_page_url(kId);
  ASSERT_EQ(page, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/nomvel-windows-host/host.html");
  struct Case {
    const char* name;
    std::string source;
    std::string message;
    bool event;
  };
  // In most refused cases one thing is wrong and the rest is valid. The page with "?x" shows that
  // a query already makes it another page. The long message is valid JSON of a known kind, but its
  // padding alone fills the byte limit, so the whole exceeds it. The unclosed brace and the bare
  // text fail as JSON and as an object.
  const std::vector<Case> cases{
      {"ready", page, R"({"kind":"ready"})", true},
      {"another page", page + "?x", R"({"kind":"ready"})", false},
      {"another extension", extension_host_page_url(kOtherId), R"({"kind":"ready"})", false},
      {"not JSON", page, R"({"kind":"ready")", false},
      {"not an object", page, R"("ready")", false},
      {"too long", page, R"({"kind":"ready","pad":")" + std::string(kMaxHostMessageBytes, 'x') + "\"}", false},
      {"unknown kind", page, R"({"kind":"other"})", false},
      {"action", page, action().dump(), true},
      {"action of another window", page, action(8).dump(), false},
      {"action without a title", page, R"({"kind":"action","windowId":7,"badge":"","enabled":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    ExtensionHostTables tables;
    tables.events = events.sink();
    ExtensionRuntime runtime = live_runtime();
    handle_host_page_message(tables, runtime, c.source, c.message);
    EXPECT_EQ(events.kinds.size(), c.event ? 1u : 0u);
    // An accepted message is seen from outside only by this event, which tells the shell to read
    // the action states again. Both accepted kinds send it.
    if (!events.kinds.empty()) EXPECT_EQ(events.kinds.front(), EngineEventKind::ToolbarActionsInvalidated);
  }

  // A runtime no longer live hears nothing.
  Events events;
  ExtensionHostTables tables;
  tables.events = events.sink();
  ExtensionRuntime runtime = live_runtime();
  // The live flag is shared with the view's callbacks. A message may still be under way when a
  // view is retired, so the handler checks the flag and drops what comes after.
  runtime.view.live->store(false);
  handle_host_page_message(tables, runtime, page, R"({"kind":"ready"})");
  EXPECT_TRUE(events.kinds.empty());
}

// A host page that loads after its action was bound to a browser window is told that window again on "ready";
// one with no bound window is asked nothing.
TEST(ExtensionHostMessages, AReadyPageOfABoundActionIsToldItsWindowAgain) {
  // With a bound window the page gets one script with that number in it; without one the list of
  // executed scripts stays empty. The page's own function is called through an optional call, so a
  // page that has not defined it ignores the script.
  for (const std::optional<std::int64_t> bound : {std::optional<std::int64_t>(7), std::optional<std::int64_t>()}) {
    SCOPED_TRACE(bound ? "bound" : "unbound");
    Browser browser;
    auto view = browser.view();
    ExtensionHostTables tables;
    ExtensionRuntime runtime = live_runtime();
    runtime.view.web_view = view.web_view;
    runtime.host.window_id = bound;
    handle_host_page_message(tables, runtime, extension_host_page_url(kId), R"({"kind":"ready"})");
    browser.world.run_until_idle();
    EXPECT_EQ(browser.world.executed_scripts(*view.web_view),
              bound ? std::vector<std::string>{"window.__nomvelRefresh?.(7)"} : std::vector<std::string>{});
  }
}

// A faulty icon costs only the icon: title, badge and revision are stored in each case. An icon is
// exact when it has 4,096 values and each lies from 0 to 255; a single value outside, at the start
// or further in, drops it whole, as does a value that is not a list.
TEST(ExtensionHostMessages, AnActionIsStoredWithItsIconOnlyWhenTheIconIsExact) {
  const std::string page = extension_host_page_url(kId);
  struct Case {
    const char* name;
    Json icon;
    bool kept;
  };
  const std::vector<Case> cases{
      {"exact", Json(std::vector<int>(4096, 255)), true},
      {"4,095 values", Json(std::vector<int>(4095, 1)), false},
      {"4,097 values", Json(std::vector<int>(4097, 1)), false},
      {"a value of 256",
       [] {
         auto v = Json(std::vector<int>(4096, 1));
         v[10] = 256;
         return v;
       }(),
       false},
      {"a negative value",
       [] {
         auto v = Json(std::vector<int>(4096, 1));
         v[0] = -1;
         return v;
       }(),
       false},
      {"a text", Json("icon"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionHostTables tables;
    ExtensionRuntime runtime = live_runtime();
    Json message = action();
    message["icon"] = c.icon;
    handle_host_page_message(tables, runtime, page, message.dump());
    ASSERT_TRUE(runtime.host.action);
    EXPECT_EQ(runtime.host.action->icon != nullptr, c.kept);
    EXPECT_EQ(*runtime.host.action->title, "Notes");
    // The revision starts at 1 for the first stored state, with or without an icon.
    EXPECT_EQ(runtime.host.action->revision, 1u);
  }
}

TEST(ExtensionHostMessages, RevisionsGrowOnChangeAndTheLargestDropsTheMessage) {
  const std::string page = extension_host_page_url(kId);
  Events events;
  ExtensionHostTables tables;
  tables.events = events.sink();
  ExtensionRuntime runtime = live_runtime();
  Json message = action();
  message["tabId"] = 12;
  message["popup"] = "popup.html";
  // The first message stores the state at revision 1. The second is identical and must neither
  // raise the revision nor send an event, otherwise the shell would redraw for each repetition the
  // page sends.
  handle_host_page_message(tables, runtime, page, message.dump());
  handle_host_page_message(tables, runtime, page, message.dump());  // the same state: nothing happens
  ASSERT_TRUE(runtime.host.action);
  EXPECT_EQ(runtime.host.action->revision, 1u);
  EXPECT_TRUE(runtime.host.action->has_popup);
  // A popup given as a bare name is resolved against the host page, so it lands in the host page's
  // folder and not at the extension's root.
  EXPECT_EQ(runtime.host.popup_url, "chrome-extension://" + std::string(kId) + "/nomvel-windows-host/popup.html");
  EXPECT_EQ(runtime.host.tab_id, 12);
  EXPECT_EQ(events.kinds.size(), 1u);

  message["badge"] = "4";
  // A negative tab number means no tab: the stored 12 is cleared instead of being kept or replaced
  // by -1. Together with the new badge this is one change, hence revision 2 and a second event.
  message["tabId"] = -1;
  handle_host_page_message(tables, runtime, page, message.dump());
  EXPECT_EQ(runtime.host.action->revision, 2u);
  EXPECT_EQ(*runtime.host.action->badge, "4");
  EXPECT_FALSE(runtime.host.tab_id);
  EXPECT_EQ(events.kinds.size(), 2u);

  // One more step would wrap the revision round to zero, and a reader comparing revisions would
  // take the new state for an old one. The message is dropped instead: the badge stays "4" and no
  // event is sent.
  runtime.host.action->revision = std::numeric_limits<std::uint64_t>::max();
  message["badge"] = "5";
  handle_host_page_message(tables, runtime, page, message.dump());
  EXPECT_EQ(*runtime.host.action->badge, "4");
  EXPECT_EQ(events.kinds.size(), 2u);

  // The page cuts its texts by characters, the state holds bytes: texts over the state's limits keep what fits, up
  // to a character's boundary, rather than losing the whole state.
  message["badge"] = std::string(65, 'b');
  // One byte and then 200 characters of two bytes each, 401 bytes in all. Character boundaries
  // therefore lie at odd lengths: 1 + 2 × 127 = 255 ends on one, while 256 would cut a character
  // in half.
  std::string title = "a";
  for (int i = 0; i < 200; ++i) title += "\u00e9";
  message["title"] = title;
  // Brought down from the largest value, at which any change is dropped and the cutting could not
  // be seen.
  runtime.host.action->revision = 2;
  handle_host_page_message(tables, runtime, page, message.dump());
  EXPECT_EQ(*runtime.host.action->badge, std::string(64, 'b'));
  EXPECT_EQ(*runtime.host.action->title, title.substr(0, 255));
  // A control character is still refused whole.
  message["badge"] = "\x01";
  handle_host_page_message(tables, runtime, page, message.dump());
  // Unlike a text that is too long, one with a control character is not repaired. The whole
  // message is given up, so the badge of the previous state remains.
  EXPECT_EQ(*runtime.host.action->badge, std::string(64, 'b'));
  // The page always sends "popup": empty for an action without one, never the host page itself.
  message["badge"] = "6";
  message["popup"] = "";
  handle_host_page_message(tables, runtime, page, message.dump());
  EXPECT_EQ(*runtime.host.action->badge, "6");
  EXPECT_FALSE(runtime.host.action->has_popup);
  EXPECT_FALSE(runtime.host.popup_url);
}

TEST(ExtensionPageUrls, APathResolvesOnlyInsideTheSameExtension) {
  const std::string page = extension_host_page_url(kId);
  const std::string origin = "chrome-extension://" + std::string(kId);
  struct Case {
    std::string path;
    std::optional<std::string> resolved;
  };
  // A path is resolved as a link on the host page would be, and counts only if the result stays in
  // the same extension. A text starting with two slashes names a host and so leaves it. User
  // information is refused even in front of the right id, and an empty path has no result, as it
  // would lead to the host page itself.
  const std::vector<Case> cases{
      {"popup.html", origin + "/nomvel-windows-host/popup.html"},
      {"/popup/index.html?a=1", origin + "/popup/index.html?a=1"},
      {"../popup.html", origin + "/popup.html"},
      {"", std::nullopt},
      {"chrome-extension://" + std::string(kOtherId) + "/popup.html", std::nullopt},
      {"//" + std::string(kOtherId) + "/popup.html", std::nullopt},
      {"chrome-extension://user@" + std::string(kId) + "/popup.html", std::nullopt},
      {"chrome-extension://user:secret@" + std::string(kId) + "/popup.html", std::nullopt},
      {"https://a.test/popup.html", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolve_extension_page_url(page, c.path), c.resolved);
  }
  // The host view may show exactly two addresses. Another page of the same extension is refused as
  // well, so comparing the origin would not be enough here.
  EXPECT_TRUE(host_view_navigation_allowed(page, page));
  EXPECT_TRUE(host_view_navigation_allowed(page, "about:blank"));
  EXPECT_FALSE(host_view_navigation_allowed(page, origin + "/nomvel-windows-host/other.html"));
  EXPECT_FALSE(host_view_navigation_allowed(page, "https://a.test/"));
}

// The window lookup and its waits. Each case starts without a backoff.
struct LookupRig {
  // The members are initialised in the order they are declared, and each needs the one before: the
  // view is made in the browser, and the runtime takes the view's web view.
  Browser browser;
  Browser::View view = browser.view();
  ExtensionRuntime runtime = [this] {
    ExtensionRuntime r = live_runtime();
    // The runtime starts without a window; with one, the lookup would answer from the cache and
    // never reach the browser.
    r.host.window_id.reset();
    r.view.web_view = view.web_view;
    return r;
  }();
  // The backoff is kept outside the rig and applies to whatever asks next. It is cleared at both
  // ends, so that neither an earlier test holds this one back nor this one a later test.
  LookupRig() { set_extension_backoff(std::nullopt); }
  ~LookupRig() { set_extension_backoff(std::nullopt); }
  // Counts the questions that reached the browser, which tells a cached or held-back lookup from
  // one that was really sent.
  std::size_t lookups() {
    std::size_t n = 0;
    for (const auto& call : browser.world.cdp().calls()) n += call.method == "Browser.getWindowForTarget";
    return n;
  }
};

TEST(WindowLookup, AnAnswerIsCachedAndAnUnansweredOneHoldsTheNextThirtySeconds) {
  LookupRig rig;
  auto& [browser, view, runtime] = rig;
  auto first = extension_window_for_target(runtime, browser.world.loop());
  ASSERT_TRUE(first) << first.error();
  // The fake answers with the view's number as its window. The second lookup gets the same answer
  // from the runtime, and the count stays at one.
  EXPECT_EQ(*first, static_cast<std::int64_t>(browser.world.view_number(*view.web_view)));
  EXPECT_TRUE(extension_window_for_target(runtime, browser.world.loop()));
  EXPECT_EQ(rig.lookups(), 1u);

  // Forgets the cached window, so the next lookup has to ask. Its answer is set to come after 3
  // seconds while the lookup waits 2, so the wait ends first.
  runtime.host.window_id.reset();
  browser.world.delay_completion("CallDevToolsProtocolMethod", 2, std::chrono::seconds(3));
  const auto asked = browser.world.clock().now();
  auto late = extension_window_for_target(runtime, browser.world.loop());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Native extension operation timed out.");
  EXPECT_EQ(browser.world.clock().now() - asked, std::chrono::seconds(2));
  // The timeout fell 2 seconds after the question, and 27 seconds on the hold of 30 is still in
  // force: the lookup is refused at once and the count stays at two. The late answer comes in
  // during this advance and is not stored, as the third question further down shows.
  browser.world.advance(std::chrono::seconds(27));
  auto held = extension_window_for_target(runtime, browser.world.loop());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "The browser process is not answering.");
  EXPECT_EQ(rig.lookups(), 2u);
  // Thirty seconds after the timeout the browser is asked again.
  browser.world.advance(std::chrono::seconds(3));
  // 27 and 3 seconds make the full 30 since the timeout, so the hold has just ended and the
  // browser is asked a third time.
  EXPECT_TRUE(extension_window_for_target(runtime, browser.world.loop()));
  EXPECT_EQ(rig.lookups(), 3u);
}

// The same wait on the real loop: an answer posted while it waits ends it, and so does a quit, which stays pending
// with its code for the outer loop; an answer that came with the quit is still taken.
TEST(PumpedWait, OnTheRealLoopAnAnswerOrAQuitEndsTheWaitAndTheQuitReachesTheOuterLoop) {
  auto created = nomvel::platform::PollLoop::create();
  ASSERT_TRUE(created);
  auto& loop = **created;
  bool answered = false;
  // The wait calls this again while it pumps the loop. The flag is captured by reference, so the
  // posted callback, which runs inside the wait, changes what the next call returns.
  auto state = [&] { return answered ? ExtensionAnswerState::Answered : ExtensionAnswerState::Pending; };
  (void)loop.post([&] { answered = true; });
  EXPECT_TRUE(wait_for_extension_answer(loop, kInstallationWait, state));

  answered = false;
  (void)loop.post([&] { loop.post_quit(3); });
  // The state never becomes answered here, so only the quit can end the wait before its time
  // limit. The wait reports it as a shutdown and leaves the quit with the loop instead of using it
  // up.
  const auto quit = wait_for_extension_answer(loop, kInstallationWait, state);
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error(), "The browser is shutting down.");
  EXPECT_EQ(loop.pending_quit(), 3);
  // The outer run returns at once with the code of the pending quit. Had the wait swallowed the
  // quit, this call would keep running the loop.
  EXPECT_EQ(loop.run(), 3);

  (void)loop.post([&] {
    // Both happen in one callback, so the wait finds the answer and the quit together. The answer
    // wins, since the browser's work is done, and the quit with code 4 still reaches the outer
    // run.
    answered = true;
    loop.post_quit(4);
  });
  EXPECT_TRUE(wait_for_extension_answer(loop, kInstallationWait, state));
  EXPECT_EQ(loop.run(), 4);
}

TEST(WindowLookup, EveryOtherEndOfTheWaitHasItsText) {
  struct Case {
    const char* name;
    void (*arrange)(LookupRig&) = nullptr;
    std::string text;
  };
  // A dropped completion is noticed as lost and not waited out. In the quit case the answer is
  // delayed by a second, so that the posted quit is handled first. The last two cases do get an
  // answer, but a window number has to be a number and not negative: the text "7" and -1 are both
  // refused.
  const std::vector<Case> cases{
      {"lost", [](LookupRig& t) { t.browser.world.drop_completion("CallDevToolsProtocolMethod", 1); },
       "Native extension callback was lost."},
      {"quit",
       [](LookupRig& t) {
         auto& loop = t.browser.world.loop();
         (void)loop.post([&loop] { loop.post_quit(3); });
         t.browser.world.delay_completion("CallDevToolsProtocolMethod", 1, std::chrono::seconds(1));
       },
       "The browser is shutting down."},
      {"a text",
       [](LookupRig& t) {
         t.browser.world.cdp().on("Browser.getWindowForTarget", [](const auto&) { return Json{{"windowId", "7"}}; });
       },
       "Native tab identity is unavailable."},
      {"negative",
       [](LookupRig& t) {
         t.browser.world.cdp().on("Browser.getWindowForTarget", [](const auto&) { return Json{{"windowId", -1}}; });
       },
       "Native tab identity is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig for each case: the scripted failures count calls from the start of a browser, and the
    // rig also clears the backoff.
    LookupRig fresh;
    c.arrange(fresh);
    auto answer = extension_window_for_target(fresh.runtime, fresh.browser.world.loop());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.text);
    // A failed lookup leaves the cache empty, so the next one asks again instead of repeating a
    // wrong window.
    EXPECT_FALSE(fresh.runtime.host.window_id);
    // Only a timeout holds later lookups back.
    EXPECT_FALSE(extension_backoff_active(fresh.browser.world.clock().now()));
    // The quit that ended the wait is still there with its code, as on the real loop.
    if (std::string_view(c.name) == "quit") EXPECT_EQ(fresh.browser.world.loop().pending_quit(), 3);
  }
}

TEST(ExtensionInstallation, TheVerifiedIdIsEnabledAndAnyOtherIsSwitchedOffAgain) {
  struct Case {
    const char* name;
    bool verified;
    bool fail_disable;
    std::string text;
  };
  // The installation goes by the id the browser reports after adding the folder, compared with the
  // id in the request. The third case makes the clean-up itself fail; the text stays that of the
  // mismatch, and the failure is reported separately in the request.
  const std::vector<Case> cases{
      {"verified", true, false, ""},
      {"another id", false, false, "Native extension identity does not match the verified package."},
      {"another id, switching off fails", false, true,
       "Native extension identity does not match the verified package."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Browser browser;
    auto view = browser.view();
    // The fake names an extension by its folder: add it once to learn its id.
    auto probe = browser.add(*view.web_view, "/extensions/notes");
    const std::string id = *probe->get_Id();
    ExtensionRuntime runtime = live_runtime(id);
    runtime.view.web_view = view.web_view;
    // Adding the probe does not go through Enable, so the first such call of this browser is the
    // installation's attempt to switch the unexpected extension off.
    if (c.fail_disable) browser.world.fail_call("Enable", 1, wv2::E_FAIL);
    ExtensionInstallRequest request{&runtime, "/extensions/notes", c.verified ? id : std::string(kOtherId)};
    auto installed = install_extension_in_host(request, browser.world.loop());
    browser.world.run_until_idle();
    if (c.text.empty()) {
      ASSERT_TRUE(installed) << installed.error();
      // The probe and the installed extension are the same folder and so the same extension in the
      // fake; the probe's handle therefore shows what the installation did.
      EXPECT_TRUE(*probe->get_IsEnabled());
      EXPECT_EQ(runtime.native, probe);
      // Once the extension is verified and on, the view is sent to its host page. The loop was run
      // above so that this navigation has finished.
      EXPECT_EQ(*view.web_view->get_Source(), extension_host_page_url(id));
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), c.text);
      // When switching off works, the extension is off; when it fails, it is still on, and the
      // flag in the request is the caller's only sign that an unverified extension keeps running.
      // In neither case does the runtime take hold of it.
      EXPECT_EQ(*probe->get_IsEnabled(), c.fail_disable);
      EXPECT_EQ(request.disable_failed, c.fail_disable);
      EXPECT_FALSE(runtime.native);
    }
  }
}

TEST(ExtensionInstallation, AnExtensionAddedAfterTheInstallationGaveUpIsSwitchedOffAgain) {
  Browser browser;
  auto view = browser.view();
  auto probe = browser.add(*view.web_view, "/extensions/notes");
  ASSERT_TRUE(*probe->get_IsEnabled());
  // The runtime carries the probe's own id, so the extension would pass the identity check. What
  // is tested is only that its answer comes too late.
  ExtensionRuntime runtime = live_runtime(*probe->get_Id());
  runtime.view.web_view = view.web_view;
  // The second addition (the probe was the first) answers a second after the installation stopped waiting.
  browser.world.delay_completion("AddBrowserExtension", 2, kInstallationWait + std::chrono::seconds(1));
  ExtensionInstallRequest request{&runtime, "/extensions/notes", *probe->get_Id()};
  auto installed = install_extension_in_host(request, browser.world.loop());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Native extension operation timed out.");
  // Nothing has happened to the extension when the installation gives up, because the browser has
  // not answered yet. The clean-up hangs on the late completion.
  EXPECT_TRUE(*probe->get_IsEnabled());
  // The answer is due one second after the wait ended, so two seconds bring it in. It finds nobody
  // waiting and switches the extension off; without that, an extension no runtime knows of would
  // go on running.
  browser.world.advance(std::chrono::seconds(2));
  browser.world.run_until_idle();
  EXPECT_FALSE(*probe->get_IsEnabled());
  EXPECT_FALSE(runtime.native);
  // A timeout can start the hold on later questions, as the window lookup shows, and that hold
  // would outlast this test.
  set_extension_backoff(std::nullopt);
}

TEST(ExtensionHostPage, OnlyTheOpenHostOfTheSameGenerationIsSentBackToItsPage) {
  struct Case {
    const char* name;
    void (*change)(ExtensionRuntime&, ExtensionRuntimeKey&, bool&) = nullptr;
    bool navigated;
  };
  // A navigation is queued and runs later, when the world may have changed. Each refused case
  // changes one thing in between: the generation asked for, the live flag of the view, or the
  // block on the profile.
  const std::vector<Case> cases{
      {"same generation", [](ExtensionRuntime&, ExtensionRuntimeKey&, bool&) {}, true},
      {"generation changed", [](ExtensionRuntime&, ExtensionRuntimeKey& key, bool&) { key.generation = 2; }, false},
      {"host closed", [](ExtensionRuntime& r, ExtensionRuntimeKey&, bool&) { r.view.live->store(false); }, false},
      {"profile blocked", [](ExtensionRuntime&, ExtensionRuntimeKey&, bool& blocked) { blocked = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Browser browser;
    auto view = browser.view();
    ExtensionHostTables tables;
    ExtensionRuntime runtime = live_runtime();
    runtime.view.web_view = view.web_view;
    runtime.pending_navigation = true;
    // The key is copied before the runtime is moved into the tables. The generation case can then
    // alter the key the task was queued with while the entered runtime keeps its own.
    ExtensionRuntimeKey key = runtime.key;
    bool blocked = false;
    ExtensionRuntime& entered = enter_extension_runtime(tables, std::move(runtime));
    c.change(entered, key, blocked);
    renavigate_extension_host_task(tables, key, blocked);
    browser.world.run_until_idle();
    EXPECT_EQ(view.web_view->get_Source().value_or("") ==
                  "chrome-extension://abcdefghijklmnopabcdefghijklmnop/nomvel-windows-host/host.html",
              c.navigated);
    // The mark is cleared only when the navigation was made. A refused task leaves it set, so the
    // need for a navigation is not forgotten.
    EXPECT_EQ(entered.pending_navigation, !c.navigated);
  }
}

TEST(ExtensionInstallation, AFailedCallCarriesItsPrefix) {
  Browser browser;
  auto view = browser.view();
  ExtensionRuntime runtime = live_runtime();
  runtime.view.web_view = view.web_view;
  // The call itself fails here, so there is nothing to wait for. The text names the call in front
  // of the system's message, which alone would not say which step failed.
  browser.world.fail_call("AddBrowserExtension", 1, wv2::E_FAIL);
  ExtensionInstallRequest request{&runtime, "/extensions/notes", std::string(kId)};
  auto added = install_extension_in_host(request, browser.world.loop());
  ASSERT_FALSE(added);
  // The code's message, as the system words it.
  EXPECT_EQ(added.error(), "AddBrowserExtension: Unspecified error");

  // Without this interface the installation fails one step earlier, before any extension is added.
  // Only the prefix is compared, since the rest is the system's wording.
  browser.world.withhold(wv2::fake::Interface::Profile7);
  auto profile = install_extension_in_host(request, browser.world.loop());
  ASSERT_FALSE(profile);
  EXPECT_TRUE(profile.error().starts_with("Extension profile: ")) << profile.error();
}

// Moves the sleepers' clock until every recovery thread has ended (a thread may not have begun its sleep yet), so
// that no thread outlives the clocks.
void release_sleepers(ManualClock& sleeps, ExtensionHostTables& tables) {
  // One advance would not do: a thread that has not begun its sleep yet reckons its end from the
  // clock already moved and would wait on. The clock is therefore moved again and again, with a
  // real millisecond in between, until the thread has ended; the join then returns at once.
  for (auto& thread : tables.recovery_threads) {
    while (!thread.ended()) {
      sleeps.advance(std::chrono::hours(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)thread.join_until(nomvel::platform::Clock::time_point::max());
  }
}

// Restarts: the series runs on one manual clock, the recovery threads sleep on another that only the test moves.
struct Recovery : testing::Test {
  // Two clocks keep two questions apart: this one decides which failures fall into the same
  // series, the other how long a restart waits. Moving one leaves the other as it was, so the
  // tests' times need no allowance for the delays.
  ManualClock clock;
  ManualClock sleeps{ManualClock::Sleeps::wait_for_time};
  Events events;
  // The restart is posted from a recovery thread while the test's own thread reads the list, so
  // both take this lock.
  std::mutex mutex;
  std::vector<ExtensionRuntimeKey> restarts;
  ExtensionHostTables tables;

  Recovery() {
    // The tables hold plain pointers to the clocks, and the sink and the post capture this
    // fixture. The fixture must therefore outlive the threads that the tables start.
    tables.clock = &clock;
    tables.recovery_clock = &sleeps;
    tables.events = events.sink();
    tables.post_restart = [this](const ExtensionRuntimeKey& key) {
      std::lock_guard lock(mutex);
      restarts.push_back(key);
    };
    ExtensionRuntime runtime = live_runtime();
    enter_extension_runtime(tables, std::move(runtime));
  }
  // The destructor's body runs before the members are destroyed, so each thread has ended while
  // the clocks, the lock and the list still exist.
  ~Recovery() override { release_sleepers(sleeps, tables); }
  // Looks the runtime up anew on each call, so the tests read its current key after a restart has
  // changed the generation. It must be in the tables, since the result is dereferenced without a
  // check.
  ExtensionRuntime& runtime() { return *find_extension_runtime(tables, kProfile, kExtension); }
  std::size_t restarted() {
    std::lock_guard lock(mutex);
    return restarts.size();
  }
  // One failure of the runtime's current view and the restart it leads to: the delay the restart waited; none when
  // no restart was scheduled.
  std::optional<std::chrono::milliseconds> fail_and_restart() {
    using std::chrono::milliseconds;
    const std::size_t before = restarted();
    // The sleeps are recorded in order, so the number so far is the index of the one this failure
    // will add.
    const std::size_t slept = sleeps.sleeps().size();
    schedule_extension_host_recovery(tables, runtime().key);
    if (!runtime().recovery.scheduled) return std::nullopt;
    // The recovery thread runs on its own and may not be asleep yet. Advancing before it sleeps
    // would move the time it starts from, and the exact check below would fail by chance.
    EXPECT_TRUE(sleeps.await_waiters(1));
    const milliseconds delay = sleeps.sleeps().at(slept);
    // One millisecond short of the delay the thread must still be waiting and nothing posted; the
    // last millisecond then releases it. This pins the delay from both sides: for 250 the clock
    // moves by 249 and then by 1.
    sleeps.advance(delay - milliseconds(1));
    EXPECT_EQ(sleeps.waiters(), 1u);
    EXPECT_EQ(restarted(), before);
    sleeps.advance(milliseconds(1));
    // The woken thread posts in real time, so the test polls for up to 5,000 pauses of a
    // millisecond. The expectation after the loop reports a post that never came.
    for (int wait = 0; wait < 5000 && restarted() == before; ++wait) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(restarted(), before + 1);
    // The fixture's post only notes the key, so the test itself begins the restart, as the UI
    // thread would. This ends the scheduled state and lets the next failure be counted as one of
    // the new view.
    EXPECT_TRUE(begin_extension_host_restart(tables, runtime().key));
    return delay;
  }
};

TEST_F(Recovery, ThreeFailuresInAMinuteRestartAfterTheSeriesDelaysAndAFourthDoesNot) {
  // Set so that the first failure has something to clear: the action state of a dead host page
  // must not stay visible while the restart waits.
  runtime().host.action = core_action();
  EXPECT_EQ(fail_and_restart(), std::chrono::milliseconds(250));
  EXPECT_FALSE(runtime().host.action);
  // The failures come at 0, 10, 20 and 30 seconds of the series clock, all within one minute. The
  // first three get the delays of 250, 1,000 and 4,000 milliseconds; the fourth finds none left
  // and schedules nothing.
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(fail_and_restart(), std::chrono::milliseconds(1'000));
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(fail_and_restart(), std::chrono::milliseconds(4'000));
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(fail_and_restart(), std::nullopt);
  EXPECT_EQ(restarted(), 3u);
  // Every failure told the shell that the action states changed.
  EXPECT_EQ(events.kinds.size(), 4u);
  // Three sleeps for four failures: the last one did not even start a thread that would wait.
  EXPECT_EQ(sleeps.sleeps(),
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250), std::chrono::milliseconds(1'000),
                                                    std::chrono::milliseconds(4'000)}));

  // Sixty seconds after the series began a new one starts.
  clock.advance(std::chrono::seconds(30));
  // The clock now stands at 30 + 30 = 60 seconds after the first failure. The old series no longer
  // counts, and the delays start again with the shortest.
  EXPECT_EQ(fail_and_restart(), std::chrono::milliseconds(250));
}

TEST_F(Recovery, TheRestartRunsOnItsOwnNamedThreadAndAFailedStartIsWrittenAndNotLeftScheduled) {
  std::string thread_name;
  // Replaces the fixture's post before anything is scheduled, so that the name is read on the
  // thread that calls it.
  tables.post_restart = [&](const ExtensionRuntimeKey& key) {
    std::lock_guard lock(mutex);
    thread_name = nomvel::base::current_thread_name();
    restarts.push_back(key);
  };
  ASSERT_EQ(fail_and_restart(), std::chrono::milliseconds(250));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(thread_name, "extension-host-recovery");
  }
  // The thread that posted is joined by the next scheduling; its body returned normally.
  release_sleepers(sleeps, tables);
  // The threads have ended, so a deadline of now is enough to join them; the result is true only
  // when the thread's body came back normally.
  for (auto& thread : tables.recovery_threads) EXPECT_TRUE(thread.join_until(clock.now()));

  // A stack the system cannot give: the thread does not start, the line says why, and the next failure may try again.
  tables.recovery_thread_options.stack_bytes = std::numeric_limits<std::size_t>::max() / 2;
  // One second on, still inside the first series, so the second failure has a delay left and would
  // be scheduled if the thread could start.
  clock.advance(std::chrono::seconds(1));
  testing::internal::CaptureStderr();
  schedule_extension_host_recovery(tables, runtime().key);
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(written.starts_with("extensions: could not schedule host recovery: ")) << written;
  // Longer than the prefix and the line end together, so a reason stands between them whatever the
  // system's wording is.
  EXPECT_GT(written.size(), std::string_view("extensions: could not schedule host recovery: \n").size());
  // Were it left set, the runtime would look as if a restart were on its way, and no later failure
  // would schedule one.
  EXPECT_FALSE(runtime().recovery.scheduled);
  EXPECT_EQ(restarted(), 1u);
}

TEST_F(Recovery, AFailureOfAnOlderGenerationOrAnotherRuntimeChangesNothing) {
  runtime().host.action = core_action();
  const ExtensionRuntimeKey old_key = runtime().key;
  // The runtime moves on to generation 2 while the failure still carries generation 1, as when a
  // view's failure is reported after the view was replaced. The second call names the current
  // generation but an extension that has no runtime.
  runtime().key.generation = 2;
  schedule_extension_host_recovery(tables, old_key);
  schedule_extension_host_recovery(tables, ExtensionRuntimeKey{kProfile, ViewKey{9, 9}, 2});
  // Neither call may touch the runtime found: its action state stays, no event is sent and no
  // thread is started.
  EXPECT_TRUE(runtime().host.action);
  EXPECT_FALSE(runtime().recovery.scheduled);
  EXPECT_TRUE(events.kinds.empty());
  EXPECT_TRUE(tables.recovery_threads.empty());
  // A restart of a generation that is no longer current is stale too.
  EXPECT_FALSE(begin_extension_host_restart(tables, old_key));
}

}  // namespace extension_hosts_test

namespace extension_hosts_test {

// ---- The native bootstrap ------------------------------------------------------------------------------------------

struct BootstrapNeighbours final : ViewConstructionServices {
  // The host's side of a construction, reduced to what the bootstrap and the host views need. No
  // clean-up is outstanding, and it refuses to build content views, so a test that got a view got
  // it from the native services and not from here.
  std::size_t drains = 0;
  bool torn_down = false;
  std::optional<std::vector<CleanupIncident>> take_cleanup_incidents() override {
    // An empty list and not an empty optional: there was an answer, and it holds no incidents.
    return std::vector<CleanupIncident>{};
  }
  void drain_completed_constructions() override { ++drains; }
  void tear_down_host() override { torn_down = true; }
  void emit_view_gone(const ViewKey&) override {}
  std::expected<ConstructedView, ConstructionRefused> construct_content_view(ViewConstructionTables&,
                                                                             const ViewConstructionRequest&) override {
    return std::unexpected(ConstructionRefused{});
  }
};

// Builds bootstrap views in a fake browser; `during_build` runs inside the build, as a callback pumped by its wait.
struct BootstrapNative final : NativeBootstrapServices {
  Browser browser;
  // Set by the rig after both exist. The attestation below writes the captured environment through
  // it, so it must point at the tables the bootstrap is run with.
  ViewConstructionTables* host = nullptr;
  std::vector<NativeBootstrapBuild> builds;
  std::function<void()> during_build;
  bool fail_build = false;
  bool start_rule = true;
  bool fail_projection = false;
  bool recycle(const ViewKey&, const std::shared_ptr<wv2::Environment>&, nomvel::platform::Clock::time_point) {
    // No browser is recycled in these tests, so a refusal is never turned into a second try by a
    // recycling that worked.
    return false;
  }
  bool recycle_idle_browser(const ViewKey& p, const std::shared_ptr<wv2::Environment>& e,
                            nomvel::platform::Clock::time_point d) override {
    return recycle(p, e, d);
  }
  bool browser_process_record_allows(const ViewKey&) override { return false; }
  bool private_browser_start_rule(const std::string&) override { return start_rule; }
  std::expected<std::string, std::string> canonical_udf_path(const std::string& data_path) override {
    // Fails as a data path that has no exact local form; the bootstrap answers this with a
    // mismatch and does not build.
    if (fail_projection) return std::unexpected(std::string("WebView2 UDF is not an exact ordinary local Win32 path"));
    return data_path;
  }
  std::expected<BuiltContentView, std::string> build_bootstrap_view(const NativeBootstrapBuild& build) override {
    // Recorded before the callback and before the failure, so the number of builds includes those
    // that failed and is already right while a nested bootstrap runs.
    builds.push_back(build);
    if (during_build) during_build();
    if (fail_build) return std::unexpected(std::string("the build failed"));
    auto made = browser.view();
    // The builder is handed a hook and calls it with the environment the view was made in; a build
    // without one is accepted as well.
    if (build.hook) build.hook(browser.environment);
    return BuiltContentView{made.controller, made.web_view, browser.environment, nullptr};
  }
  std::expected<void, BootstrapRefusal> attest_environment(const ViewKey& profile,
                                                           const std::shared_ptr<wv2::Environment>& environment,
                                                           const std::string& projected) override {
    if (!verify_user_data_folder(*environment, projected)) return std::unexpected(BootstrapRefusal::Mismatch);
    // Capturing the environment is what later bootstraps of the profile go by: they find it here,
    // check it and build nothing.
    host->captured_environments[profile] = CapturedEnvironment{environment, {}};
    return {};
  }
  std::expected<void, std::string> harden(BuiltContentView&) override { return {}; }
  std::optional<CleanupIncident> take_finished_construction(BuiltContentView&) override { return std::nullopt; }
};

struct BootstrapRig {
  ManualClock clock;
  ExtensionHostTables tables;
  ViewConstructionTables host;
  BootstrapNeighbours neighbours;
  BootstrapNative native;
  // Holds a second browser for the case in which the captured environment belongs to another
  // folder. It has to live as long as the rig, since the captured entry uses its environment.
  std::optional<Browser> other;
  BootstrapRig() {
    tables.clock = &clock;
    native.host = &host;
  }
  // The time left is counted from the manual clock, so the deadline passes only when a test moves
  // that clock or passes zero.
  NativeBootstrapAnswer run(bool admit = true, bool keep = false,
                            std::chrono::milliseconds left = std::chrono::seconds(5)) {
    return run_native_extension_bootstrap(tables, host, neighbours, native, kProfile, clock.now() + left,
                                          profiles_folder("default"), admit, keep);
  }
};

TEST(NativeExtensionBootstrap, AFreshProfileGetsAnAttestedViewWithItsConstructionAccount) {
  BootstrapRig rig;
  auto answer = rig.run();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->profile, kProfile);
  // The account is held by the answer: while the caller keeps the view, one transient construction
  // is open, and giving the answer up below brings the ledger back to zero. A caller that dropped
  // it early would free the place while its view still exists.
  EXPECT_EQ(rig.host.ledger.held(ReservationClass::TransientConstruction), 1u);
  ASSERT_EQ(rig.native.builds.size(), 1u);
  // The view is needed only to bring the browser up and to attest it, so it is asked for at one
  // pixel by one.
  EXPECT_EQ(rig.native.builds[0].width, 1);
  EXPECT_EQ(rig.native.builds[0].height, 1);
  EXPECT_NE(rig.native.builds[0].extension_environment, nullptr);
  EXPECT_FALSE(rig.native.builds[0].existing);
  EXPECT_TRUE(rig.tables.environments.find(kProfile)->second.started);
  EXPECT_FALSE(rig.host.construction_debt.contains(kProfile));
  answer->reset();
  EXPECT_EQ(rig.host.ledger.total(), 0u);

  // The environment is captured now: a later bootstrap only checks it and builds nothing.
  auto again = rig.run();
  // Success without a view is an answer of its own: callers must look at both levels, since the
  // outer one says that the profile is usable and the inner one whether a view came with it.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(rig.native.builds.size(), 1u);
}

TEST(NativeExtensionBootstrap, EveryRefusalLeavesNoAccountAndBuildsOnlyWhenItMust) {
  struct Case {
    const char* name;
    void (*arrange)(BootstrapRig&) = nullptr;
    BootstrapRefusal refusal;
    std::size_t builds;
    std::chrono::milliseconds left = std::chrono::seconds(5);
  };
  // The cases run through the checks in turn, and the number of builds shows which refusals come
  // before a browser is touched. Busy stands for states that may pass, such as an exhausted
  // deadline or two open constructions; Mismatch for a folder or environment that is not the
  // expected one. A captured environment without a started extension record is a mismatch even in
  // the right folder.
  const std::vector<Case> cases{
      {"deadline passed", [](BootstrapRig&) {}, BootstrapRefusal::Busy, 0, std::chrono::milliseconds(0)},
      {"blocked profile", [](BootstrapRig& r) { r.host.failed_builds.insert(kProfile); }, BootstrapRefusal::Busy, 0},
      {"ceiling", [](BootstrapRig& r) { r.host.native_admission_closed = true; }, BootstrapRefusal::Busy, 0},
      {"admission closed",
       [](BootstrapRig& r) { r.tables.environments[kProfile] = ExtensionEnvironmentRecord{profiles_folder("other")}; },
       BootstrapRefusal::Mismatch, 0},
      {"captured without the extension environment",
       [](BootstrapRig& r) {
         r.host.captured_environments[kProfile] = CapturedEnvironment{r.native.browser.environment, {}};
       },
       BootstrapRefusal::Mismatch, 0},
      {"captured in another folder",
       [](BootstrapRig& r) {
         r.other.emplace(profiles_folder("other"));
         r.tables.environments[kProfile] = ExtensionEnvironmentRecord{profiles_folder("default"), false, true};
         r.host.captured_environments[kProfile] = CapturedEnvironment{r.other->environment, {}};
       },
       BootstrapRefusal::Mismatch, 0},
      {"no start rule", [](BootstrapRig& r) { r.native.start_rule = false; }, BootstrapRefusal::Busy, 0},
      {"two constructions open",
       [](BootstrapRig& r) {
         for (int n = 0; n < 2; ++n)
           (void)r.host.ledger.open_native_reservation(ReservationClass::TransientConstruction);
       },
       BootstrapRefusal::Busy, 0},
      {"projection", [](BootstrapRig& r) { r.native.fail_projection = true; }, BootstrapRefusal::Mismatch, 0},
      {"build", [](BootstrapRig& r) { r.native.fail_build = true; }, BootstrapRefusal::Construction, 1},
      {"deadline passed while building",
       [](BootstrapRig& r) { r.native.during_build = [&r] { r.clock.advance(std::chrono::seconds(6)); }; },
       BootstrapRefusal::Busy, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootstrapRig rig;
    c.arrange(rig);
    // Read after the arrangement, because one case opens two reservations itself. The refusal has
    // to leave exactly those two and add none.
    const std::uint32_t held = rig.host.ledger.total();
    testing::internal::CaptureStderr();
    auto answer = rig.run(true, false, c.left);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.refusal);
    // In the last case the build succeeds but takes 6 seconds of the 5 allowed: the view exists by
    // then, and the answer is still Busy with its account given back.
    EXPECT_EQ(rig.native.builds.size(), c.builds);
    EXPECT_EQ(rig.host.ledger.total(), held);
    EXPECT_FALSE(rig.host.construction_debt.contains(kProfile));
    // With the deadline already passed, the profile is not even admitted, so the try uses up none
    // of the limited places.
    if (c.left.count() == 0) EXPECT_TRUE(rig.tables.environments.empty());
  }
}

TEST(NativeExtensionBootstrap, ASecondBootstrapDuringTheBuildIsBusy) {
  BootstrapRig rig;
  // An optional around the answer, so that a nested bootstrap that never ran can be told from one
  // that was refused.
  std::optional<NativeBootstrapAnswer> nested;
  // The build waits by pumping the loop, so another task may ask for the same profile in the
  // middle of it. The nested call is refused before it would build, which also keeps this callback
  // from calling itself without end.
  rig.native.during_build = [&rig, &nested] { nested = rig.run(); };
  auto answer = rig.run();
  ASSERT_TRUE(answer && answer->has_value());
  ASSERT_TRUE(nested);
  ASSERT_FALSE(*nested);
  EXPECT_EQ(nested->error(), BootstrapRefusal::Busy);
  EXPECT_EQ(rig.native.builds.size(), 1u);
}

TEST(NativeExtensionBootstrap, AFailedBuildIsLoggedWithItsError) {
  BootstrapRig rig;
  rig.native.fail_build = true;
  testing::internal::CaptureStderr();
  auto answer = rig.run();
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(answer);
  // The caller receives only the kind of the refusal; the builder's own text survives in this line
  // alone.
  EXPECT_NE(lines.find("extensions: native bootstrap build failed: the build failed"), std::string::npos) << lines;
  EXPECT_STREQ(bootstrap_refusal_name(answer.error()), "Construction");
}

}  // namespace extension_hosts_test

namespace extension_hosts_test {

// ---- Host views
// ------------------------------------------------------------------------------------------------------

struct HostViewNative final : ExtensionHostNative {
  Browser* browser = nullptr;
  // The process the host believes the profile's browser to be. An empty value means that nobody
  // watches it, and a number other than the controller's means that the view came from another
  // browser; the opening refuses both.
  std::optional<std::uint32_t> observed;
  bool fail_build = false;
  std::vector<std::pair<ViewKey, std::optional<ViewKey>>> closed_popups;
  bool takes_windows = true;
  std::vector<std::string> asked_windows;
  std::expected<BuiltContentView, std::string> build_host_view(const ExtensionHostViewBuild& build) override {
    if (fail_build) return std::unexpected(std::string("the build failed"));
    // The host view starts on the blank page. The host page exists only once the extension is
    // installed through this view, so it cannot be the first address.
    EXPECT_EQ(build.initial_url, "about:blank");
    EXPECT_EQ(build.environment, browser->environment);
    auto made = browser->view();
    return BuiltContentView{made.controller, made.web_view, browser->environment, nullptr};
  }
  std::optional<std::uint32_t> observed_browser_process(const ViewKey&) override { return observed; }
  void close_popup(const ViewKey& profile, const std::optional<ViewKey>& extension) override {
    closed_popups.emplace_back(profile, extension);
  }
  bool open_host_page_window(const ViewKey&, std::string_view url, wv2::NewWindowRequestedEventArgs& request,
                             std::shared_ptr<wv2::Deferral>& deferral) override {
    // Noted before the decision, so that a refused window can be told from one that never reached
    // the native services.
    asked_windows.emplace_back(url);
    // Returning false leaves the request and its deferral untouched; answering them is then the
    // caller's business.
    if (!takes_windows) return false;
    // Taken over: answered as the tab it opened in would answer it.
    (void)request.put_Handled(true);
    (void)std::exchange(deferral, nullptr)->Complete();
    // By now the request is marked as handled, so the browser opens no window of its own, and the
    // deferral is completed and cleared, so the caller cannot complete it a second time.
    return true;
  }
};

struct HostViewRig {
  Browser browser;
  ManualClock clock;
  ManualClock sleeps{ManualClock::Sleeps::wait_for_time};
  Events events;
  ExtensionHostTables tables;
  ViewConstructionTables host;
  BootstrapNeighbours neighbours;
  HostViewNative native;
  ExtensionRuntimeKey key{kProfile, kExtension, 1};

  HostViewRig() {
    native.browser = &browser;
    // Taken from a view of the same browser, so the identity check passes unless a test changes
    // the number.
    native.observed = *browser.view().web_view->get_BrowserProcessId();
    tables.native = &native;
    tables.clock = &clock;
    tables.recovery_clock = &sleeps;
    tables.events = events.sink();
    // The profile is set up as after a finished bootstrap: its environment is captured and its
    // extension record is open and started. The tests of missing pieces take these away again one
    // at a time.
    host.captured_environments[kProfile] = CapturedEnvironment{browser.environment, {}};
    tables.environments[kProfile] = ExtensionEnvironmentRecord{profiles_folder("default"), false, true};
  }
  // A crash in a test leaves a recovery thread asleep on a clock of this rig. It is released here,
  // before that clock is destroyed.
  ~HostViewRig() { release_sleepers(sleeps, tables); }
  std::expected<ExtensionHostView, std::string> open() {
    return open_extension_host_view(tables, host, neighbours, key, kId, ExtensionIdentity{});
  }
  // Opens the host view and enters its runtime, with an installed extension when asked.
  ExtensionRuntime& start(bool installed) {
    auto opened = open();
    EXPECT_TRUE(opened) << opened.error();
    ExtensionRuntime runtime;
    runtime.key = key;
    runtime.extension_id = std::string(kId);
    // The extension is added while the opened view is still in place; the next line moves the view
    // into the runtime and leaves the opened value empty.
    if (installed) runtime.native = browser.add(*opened->web_view, "/extensions/notes");
    runtime.view = std::move(*opened);
    return enter_extension_runtime(tables, std::move(runtime));
  }
};

TEST(ExtensionHostViews, EachMissingPieceRefusesWithItsTextAndLeavesNoAccount) {
  struct Case {
    const char* name;
    void (*arrange)(HostViewRig&) = nullptr;
    std::string text;
    std::uint32_t debts = 0;
  };
  // Each arrangement removes or falsifies one thing the opening depends on. For the capacity case
  // nine extension reservations are opened beforehand. The failed build differs from the rest: its
  // account is not simply given back but becomes teardown debt, as something of the view may still
  // have to be closed.
  const std::vector<Case> cases{
      {"capacity",
       [](HostViewRig& r) {
         for (int n = 0; n < 9; ++n) (void)r.host.ledger.open_native_reservation(ReservationClass::Extension);
       },
       "Extension view capacity is exhausted."},
      {"environment", [](HostViewRig& r) { r.host.captured_environments.clear(); },
       "Native environment is unavailable."},
      {"admission", [](HostViewRig& r) { r.tables.environments.clear(); }, "Extension startup is unavailable."},
      {"observer", [](HostViewRig& r) { r.native.observed.reset(); },
       "Extension browser process observer unavailable."},
      {"process", [](HostViewRig& r) { r.native.observed = *r.native.observed + 1; },
       "Extension controller process identity mismatch."},
      {"build", [](HostViewRig& r) { r.native.fail_build = true; }, "the build failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostViewRig rig;
    c.arrange(rig);
    // Measured after the arrangement, so the nine accounts of the capacity case are expected to be
    // there still.
    const std::uint32_t held = rig.host.ledger.held(ReservationClass::Extension);
    auto opened = rig.open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.text);
    EXPECT_EQ(rig.host.ledger.held(ReservationClass::Extension), held);
    // A failed build leaves its account as teardown debt for the host to settle.
    EXPECT_EQ(rig.host.ledger.held(ReservationClass::TeardownDebt), c.debts);
    EXPECT_EQ(rig.host.pending_teardowns.size(), c.debts);
  }
}

// A profile whose extension environment was admitted attests its host views against its own record before anything
// is installed through them: the first pass switches off what the profile's browser brought along, so that the
// extensions the runtimes install afterwards are not taken for it; a refused attestation opens no view.
TEST(ExtensionHostViews, AHostViewOfAnAdmittedProfileIsAttestedBeforeItIsUsed) {
  struct Case {
    const char* name;
    std::string folder;
    bool opens;
  };
  const std::vector<Case> cases{{"its own folder", profiles_folder("default"), true},
                                {"another folder", profiles_folder("other"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostViewRig rig;
    // Comes from a view made before the host view, like an extension that the profile's browser
    // brought along.
    auto stray = rig.browser.add(*rig.browser.view().web_view, "/extensions/stray");
    ASSERT_TRUE(stray && *stray->get_IsEnabled());
    // Gives the profile a record with the folder its browser should report. The browser itself
    // runs in the default folder in both cases, so the second record expects something that is not
    // there.
    expect_profile_extension_startup(rig.tables, kProfile, c.folder);
    testing::internal::CaptureStderr();
    auto opened = rig.open();
    const std::string lines = testing::internal::GetCapturedStderr();
    const StartupAttestationRecord& record = rig.tables.attestations.at(kProfile);
    EXPECT_EQ(opened.has_value(), c.opens) << lines;
    EXPECT_EQ(record.attested, c.opens);
    EXPECT_EQ(record.closed, !c.opens);
    // A passed attestation is silent, switches the stray extension off and leaves the opened view
    // with its account.
    if (c.opens) {
      EXPECT_EQ(lines, "");
      EXPECT_FALSE(*stray->get_IsEnabled());
      EXPECT_EQ(rig.host.ledger.held(ReservationClass::Extension), 1u);
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    // The caller sees the system's text for the code, while the two folders that differ are named
    // in the log line.
    EXPECT_EQ(opened.error(), wv2::hr_text(wv2::E_ACCESSDENIED));
    EXPECT_EQ(lines,
              "extensions: native startup attestation failed: actual WebView2 user-data folder " +
                  profiles_folder("default") + " does not match " + profiles_folder("other") + "\n");
    // A refused attestation changes nothing in a browser it does not recognise: the extension
    // stays on, and the account of the view that was not opened is given back.
    EXPECT_TRUE(*stray->get_IsEnabled());
    EXPECT_EQ(rig.host.ledger.held(ReservationClass::Extension), 0u);
  }
}

TEST(ExtensionHostViews, AnOpenedViewKeepsToItsPageAndItsFailuresScheduleARestart) {
  HostViewRig rig;
  ExtensionRuntime& entered = rig.start(false);
  EXPECT_EQ(rig.host.ledger.held(ReservationClass::Extension), 1u);
  ASSERT_TRUE(entered.view.process_failed);
  auto web_view = entered.view.web_view;
  {
    // Opening the view already enters the id in the profile's set. The set is shared with other
    // threads, so it is read through its lock, and the result is an optional that would be empty
    // if the set could not be used.
    auto ids = profile_extension_ids(rig.tables, kProfile);
    EXPECT_EQ(ids->ids.with([](std::set<std::string>& set) { return set.contains(std::string(kId)); }), true);
  }

  // Only the host page and the blank page may load in it.
  ASSERT_EQ(web_view->Navigate("https://a.test/"), wv2::S_OK);
  // The call to navigate succeeds; the navigation is stopped while it runs, so its effect can be
  // judged only after the loop is idle.
  rig.browser.world.run_until_idle();
  EXPECT_NE(*web_view->get_Source(), "https://a.test/");

  // A message from a page that is not the host page is not heard.
  rig.browser.world.post_web_message(*web_view, Json{{"kind", "ready"}}.dump());
  // The runtime was started without an installation, so its view is still on the blank page. The
  // message itself is well formed and would be accepted from the host page; its source alone is
  // why no event follows.
  rig.browser.world.run_until_idle();
  EXPECT_TRUE(rig.events.kinds.empty());

  // The renderer's crash reaches the restart of the runtime's current generation.
  entered.host.action = core_action();
  // The whole way is taken here, from the browser's failure event over the view's callback to the
  // schedule, whereas the recovery tests call the schedule directly.
  rig.browser.world.crash_renderer(*web_view);
  rig.browser.world.run_until_idle();
  EXPECT_TRUE(entered.recovery.scheduled);
  EXPECT_FALSE(entered.host.action);
  EXPECT_EQ(rig.events.kinds, std::vector<EngineEventKind>{EngineEventKind::ToolbarActionsInvalidated});
}

// Only the end of the host view's own renderer restarts it: the other failures WebView2 reports for the view leave
// the runtime, its action state and the shell's actions as they were.
TEST(ExtensionHostViews, OnlyTheEndOfItsOwnRendererRestartsTheHostView) {
  using Kind = wv2::ProcessFailedKind;
  struct Case {
    const char* name;
    Kind kind;
    bool restarts;
  };
  // Helper processes are replaced by the browser itself, and a subframe or a slow renderer leaves
  // the host page in place. Restarting for these would throw away a working view and use up one of
  // the few restarts of the series.
  const Case cases[] = {
      {"its renderer ended", Kind::RENDER_PROCESS_EXITED, true},
      {"the GPU process ended", Kind::GPU_PROCESS_EXITED, false},
      {"a utility process ended", Kind::UTILITY_PROCESS_EXITED, false},
      {"a subframe's renderer ended", Kind::FRAME_RENDER_PROCESS_EXITED, false},
      {"its renderer stopped answering", Kind::RENDER_PROCESS_UNRESPONSIVE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostViewRig rig;
    ExtensionRuntime& entered = rig.start(false);
    entered.host.action = core_action();
    ::testing::internal::CaptureStderr();  // a helper process's end is logged once per kind and program
    rig.browser.world.fail_process(*entered.view.web_view, c.kind);
    rig.browser.world.run_until_idle();
    static_cast<void>(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(entered.recovery.scheduled, c.restarts);
    // The action state is the visible half of the rule: it is cleared exactly when a restart is
    // scheduled, and the event is sent exactly then too.
    EXPECT_EQ(entered.host.action.has_value(), !c.restarts);
    EXPECT_EQ(rig.events.kinds, c.restarts ? std::vector<EngineEventKind>{EngineEventKind::ToolbarActionsInvalidated}
                                           : std::vector<EngineEventKind>{});
  }
}

TEST(ExtensionHostViews, RetirementSwitchesTheExtensionOffAndGivesEverythingBack) {
  HostViewRig rig;
  ExtensionRuntime& started = rig.start(true);
  // Both are copied as shared pointers, because the retirement destroys the runtime that the
  // reference above points to; nothing may be read through that reference afterwards.
  auto native = started.native;
  auto live = started.view.live;

  retire_extension_runtime(rig.tables, rig.host, rig.neighbours, kProfile, kExtension, rig.browser.world.loop());
  EXPECT_FALSE(find_extension_runtime(rig.tables, kProfile, kExtension));
  EXPECT_FALSE(extension_runtime_is_known(rig.tables, rig.key));
  EXPECT_FALSE(*native->get_IsEnabled());
  // The view's callbacks hold the same flag, so turning it off silences those that are still under
  // way when the view is closed.
  EXPECT_FALSE(live->load());
  // The total over all classes is checked, so an account that had only been moved to teardown debt
  // would be noticed.
  EXPECT_EQ(rig.host.ledger.total(), 0u);
  EXPECT_EQ(rig.events.kinds, std::vector<EngineEventKind>{EngineEventKind::ToolbarActionsInvalidated});
  ASSERT_EQ(rig.native.closed_popups.size(), 1u);
  // The popup is closed by profile and extension together; other extensions of the profile keep
  // theirs.
  EXPECT_EQ(rig.native.closed_popups[0].second, kExtension);
  auto ids = profile_extension_ids(rig.tables, kProfile);
  EXPECT_EQ(ids->ids.with([](std::set<std::string>& set) { return set.empty(); }), true);
}

TEST(ExtensionHostViews, RetiringAProfileRecordsExtensionsThatStayedOn) {
  HostViewRig rig;
  rig.start(true);
  // Taken before the retirement, as a navigation check on another thread would hold it. The entry
  // in the tables goes away, but this object lives on, so it has to be emptied as well and not
  // merely forgotten.
  auto shared_ids = profile_extension_ids(rig.tables, kProfile);
  // The rig adds its extension without a call to Enable, so the first such call is the
  // retirement's attempt to switch it off.
  rig.browser.world.fail_call("Enable", 1, wv2::E_FAIL);

  testing::internal::CaptureStderr();
  retire_profile_extensions(rig.tables, rig.host, rig.neighbours, kProfile, rig.browser.world.loop());
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("extensions: retirement could not disable its native worker: "), std::string::npos) << lines;
  // The retirement goes through in spite of the failure, and the profile is noted as one whose
  // browser may still run an extension. The runtimes, the environment record and the accounts are
  // released all the same.
  EXPECT_TRUE(rig.tables.undisabled_profiles.contains(kProfile));
  EXPECT_TRUE(rig.tables.runtimes.empty());
  EXPECT_FALSE(rig.tables.environments.contains(kProfile));
  EXPECT_FALSE(rig.tables.running_ids.contains(kProfile));
  EXPECT_EQ(rig.host.ledger.total(), 0u);
  // The set other threads hold is emptied too.
  EXPECT_EQ(shared_ids->ids.with([](std::set<std::string>& set) { return set.empty(); }), true);
}

}  // namespace extension_hosts_test

namespace extension_hosts_test {

// The restart travels from the recovery thread through the UI loop into the thread's engine host.
TEST(ExtensionHostRestartPost, TheRestartLandsInTheEngineHostUnlessItIsClosed) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed host" : "open host");
    // The engine host belongs to the thread it is installed on, so each round runs on the UI
    // thread of the tests and installs a host of its own.
    ui_thread::on_ui_thread([closed] {
      ManualClock clock;
      nomvel::platform::ManualLoop loop(clock);
      ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
      std::vector<ExtensionRuntimeKey> landed;
      auto post = engine_host_restart_post(loop, [&landed](EngineHost& host, const ExtensionRuntimeKey& key) {
        landed.push_back(key);
        (void)host.extension_hosts();
      });
      const ExtensionRuntimeKey key{kProfile, kExtension, 4};
      auto recovery = nomvel::base::Thread::start("extension-host-recovery", [&post, key] { post(key); });
      ASSERT_TRUE(recovery);
      // The thread is joined before the loop runs. The empty list below then proves that posting
      // alone does nothing to the host, however the threads were scheduled.
      ASSERT_TRUE(recovery->join_until(nomvel::platform::Clock::time_point::max()));
      EXPECT_TRUE(landed.empty());  // nothing runs off the loop's thread
      // The host closes after the restart was posted and before the loop delivers it, the order in
      // which a shutdown overtakes a recovery. The restart is then dropped without a call.
      if (closed) set_host_closed();
      loop.run_until_idle();
      EXPECT_EQ(landed, closed ? std::vector<ExtensionRuntimeKey>{} : std::vector<ExtensionRuntimeKey>{key});
    });
  }
}

}  // namespace extension_hosts_test

namespace extension_hosts_test {

// A host page's window goes through the engine host's queue: only the runtime still running opens it, through the
// native services; while the host closes, without a host to take it, for an older runtime or when nothing takes it,
// it is refused and opens nothing, not even a window of the browser's own.
TEST(ExtensionHostViews, AHostPagesWindowOpensThroughTheEngineHostOrNotAtAll) {
  struct Case {
    const char* name;
    bool host_installed;
    bool host_closing;
    std::uint64_t running_generation;
    bool taken;
    bool asked;
  };
  // The window's view belongs to generation 1 in each case. An engine host that runs generation 2
  // must not open it, since the page that asked has been replaced. In the cases in which nobody is
  // asked, the window is refused before the native services hear of it.
  const Case cases[] = {
      {"the running runtime's page", true, false, 1, true, true},
      {"nothing takes it", true, false, 1, false, true},
      {"an older runtime's page", true, false, 2, true, false},
      {"while the host closes", true, true, 1, true, false},
      {"no engine host", false, false, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_thread::on_ui_thread([&c] {
      HostViewRig rig;
      rig.native.takes_windows = c.taken;
      ExtensionRuntime& started = rig.start(false);
      if (c.host_installed) {
        ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
        ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
          ExtensionRuntime running;
          // The engine host has extension tables of its own, apart from the rig's. A runtime is
          // entered there under the same profile and extension, and its generation decides whether
          // the page counts as the running one.
          running.key = ExtensionRuntimeKey{kProfile, kExtension, c.running_generation};
          enter_extension_runtime(host.extension_hosts(), std::move(running));
          host.extension_hosts().native = &rig.native;
        }));
      }
      if (c.host_closing) set_host_closed();
      rig.browser.world.open_window(*started.view.web_view, "https://a.test/", true);
      rig.browser.world.run_until_idle();
      EXPECT_EQ(rig.native.asked_windows, c.asked ? std::vector<std::string>{"https://a.test/"}
                                                  : std::vector<std::string>{});
      // The trace says in each case that the browser opened nothing of its own. This holds for the
      // window that was taken too, because it was answered as handled with no window given.
      const auto& trace = rig.browser.world.trace();
      EXPECT_NE(std::ranges::find_if(trace,
                                     [](const std::string& line) {
                                       return line.ends_with("NewWindowRequested uri=https://a.test/ opens=nothing");
                                     }),
                trace.end())
          << "what the test's services took stands for the tab it opened";
      if (c.host_installed && !c.host_closing) {
        // The engine host outlives the rig, whose native services it points to, so the pointer is
        // taken back before the rig is destroyed. A closing host is left out of this.
        EXPECT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                        [](EngineHost& host) { host.extension_hosts().native = nullptr; }));
      }
    });
  }
}

}  // namespace extension_hosts_test

// ---- Starting a runtime -------------------------------------------------------------------------------------------

namespace extension_hosts_test {

constexpr std::string_view kNotesFolder = "/extensions/notes";

// The id the fake gives the folder's extension, learnt in a browser of its own.
std::string fake_extension_id(std::string_view folder) {
  // A browser of its own, so that learning the id leaves no extension behind in the profile under
  // test. This works because the fake derives the id from the folder alone.
  Browser probe;
  auto view = probe.view();
  return *probe.add(*view.web_view, std::string(folder))->get_Id();
}

// The start's neighbours as a profile that is open, not private, with a data path, a browser that starts and an
// extension store holding the folder; each answer can be changed and every call is counted.
struct StartNeighbours final : ExtensionStartServices {
  bool unavailable = false;
  bool unavailable_after_retirement = false;
  bool is_private = false;
  std::optional<std::string> data_path_failure;
  std::optional<std::string> bootstrap_failure;
  bool owned = true;
  // The raw JSON carries the placeholder while the second and third values are the name and
  // version already resolved. An outcome of "Notes 1.0" therefore shows that a start reports the
  // resolved name.
  std::expected<ExtensionManifestRead, std::string> manifest =
      ExtensionManifestRead{R"({"name":"__MSG_n__","version":"1.0","options_page":"options.html"})", "Notes", "1.0"};
  int unavailable_asked = 0;
  int data_paths = 0;
  int bootstraps = 0;
  int refreshes = 0;
  bool profile_unavailable(const ViewKey&) override {
    // The first question of a start gets one answer and each later one the other, so a profile can
    // close in the middle of a start. A test that starts twice has to reset the counter to make
    // the second start begin at the first answer.
    return ++unavailable_asked > 1 ? unavailable_after_retirement : unavailable;
  }
  bool profile_is_private(const ViewKey&) override { return is_private; }
  std::expected<std::string, std::string> check_profile_data_path(const ViewKey&) override {
    ++data_paths;
    if (data_path_failure) return std::unexpected(*data_path_failure);
    // The path belongs to the default folder, which is what the rig's environment record and
    // browser use; the bootstrap below checks that a start passes on just this path.
    return std::string(profiles_folder("default"));
  }
  std::expected<void, std::string> bootstrap_extension_profile(const ViewKey&, const std::string& path,
                                                               nomvel::platform::Clock::time_point) override {
    // Counted before the failure is returned, so a refused bootstrap is still seen as native work
    // that was tried.
    ++bootstraps;
    EXPECT_EQ(path, profiles_folder("default"));
    if (bootstrap_failure) return std::unexpected(*bootstrap_failure);
    return {};
  }
  bool folder_is_owned(const std::string&) override { return owned; }
  std::expected<ExtensionManifestRead, std::string> read_extension_manifest(const std::string& folder) override {
    EXPECT_EQ(folder, kNotesFolder);
    return manifest;
  }
  void refresh_profile_native_sets(const ViewKey&) override { ++refreshes; }
};

struct StartRig : HostViewRig {
  StartNeighbours services;
  // The package's real id as the browser will report it, so an ordinary start passes the identity
  // check.
  std::string id = fake_extension_id(kNotesFolder);
  std::vector<std::string> outcomes;
  // Binds references to the base's tables and to the services declared above, so it has to come
  // after them, and the rig must not be moved.
  ExtensionStartHost start_host{tables, host, neighbours, services, browser.world.loop()};

  StartRig() {
    // Replaces the sink of the base but goes on filling the same list of kinds, so the order of
    // the events can be checked along with their contents.
    tables.events = [this](EngineEvent event, std::optional<ViewLiveFlag>) {
      events.kinds.push_back(event.kind());
      if (event.kind() != EngineEventKind::ExtensionRuntimeReport) return;
      const auto* report = event.as<ProfileReport>();
      const auto* outcome = report->record.get<ExtensionStartOutcome>();
      // A start's outcome travels twice in one report, as a typed record and as text with a flag.
      // Each report that passes is checked for the two to agree, whichever test caused it.
      ASSERT_NE(outcome, nullptr);
      EXPECT_EQ(outcome->outcome, report->text);
      EXPECT_EQ(outcome->started, report->flags[0] == 1);
      outcomes.push_back(report->text);
    };
  }
  void start(ViewKey extension = kExtension, std::optional<std::string> with_id = std::nullopt) {
    start_extension_runtime_task(start_host,
                                 {std::string(kNotesFolder), extension, with_id.value_or(id), kProfile, {}});
    // The start runs its waits itself; what it leaves on the loop, such as the navigation to the
    // host page, is finished here, so the tests look at a settled state.
    browser.world.run_until_idle();
  }
  bool granted(const std::string& extension_id) {
    // Read in the way that also works on a poisoned set, because one test poisons it and still has
    // to see that the id was not entered.
    return profile_extension_ids(tables, kProfile)->ids.recover(
        [&](std::set<std::string>& set, bool) { return set.contains(extension_id); });
  }
  // Another extension's runtime, as far as the count of running ones goes.
  void occupy(std::uint64_t n) {
    ExtensionRuntime other;
    // The keys differ from each other and from the extension under test, and the generation is 0,
    // which a start does not give out. There is no view and no account behind such a runtime, so
    // the ledger shows only what the tested start did.
    other.key = {kProfile, ViewKey{100, n}, 0};
    other.extension_id = std::string(kOtherId);
    enter_extension_runtime(tables, std::move(other));
  }
};

// The ids installed in the rig's profile, read through a view of its own.
std::vector<std::string> installed_ids(StartRig& rig) {
  auto view = rig.browser.view();
  // Lists through the code's own function, which waits for the answer on the loop. The ids are
  // sorted because the tests compare them as a set and build their expected lists in the same
  // order.
  auto listed = list_browser_extensions(*view.web_view, rig.browser.world.loop());
  EXPECT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  if (!listed) return ids;
  for (const auto& e : *listed) ids.push_back(*e->get_Id());
  std::ranges::sort(ids);
  return ids;
}

TEST(ExtensionStart, EachCheckRefusesInItsOrderWithItsTextAndStillReportsTwice) {
  using Kind = EngineEventKind;
  struct Case {
    const char* name;
    void (*arrange)(StartRig&) = nullptr;
    std::optional<std::string> id;
    std::string text;
    int bootstraps;  // native work: the profile's browser started
    std::uint64_t generation;
  };
  // The table follows the order of the checks, and the two numbers show how far a start came.
  // Private or unknown profiles cost no native work, so bootstraps stays 0; a bad id or folder is
  // found after one bootstrap. A generation is taken before the host view is built and is not
  // handed back, so the last two cases leave the counter at 1.
  const std::vector<Case> cases{
      {"unavailable profile", [](StartRig& r) { r.services.unavailable = true; }, {}, "This profile is unavailable.", 0,
       0},
      {"private profile", [](StartRig& r) { r.services.is_private = true; }, {},
       "Extensions are unavailable in private profiles.", 0, 0},
      {"eight running",
       [](StartRig& r) {
         for (std::uint64_t n = 0; n < 8; ++n) r.occupy(n);
       },
       {}, "This Windows build supports eight running extensions.", 0, 0},
      {"data path", [](StartRig& r) { r.services.data_path_failure = "Profile data path is not owned."; }, {},
       "Profile data path is not owned.", 0, 0},
      {"bootstrap", [](StartRig& r) { r.services.bootstrap_failure = "The browser process is not answering."; }, {},
       "Extension profile startup failed: The browser process is not answering.", 1, 0},
      {"31 characters", {}, "abcdefghijklmnopabcdefghijklmno", "Invalid extension identity.", 1, 0},
      {"a q", {}, "abcdefghijklmnopabcdefghijklmnoq", "Invalid extension identity.", 1, 0},
      {"folder outside the store", [](StartRig& r) { r.services.owned = false; }, {},
       "Extension folder is not in the extension store.", 1, 0},
      {"manifest", [](StartRig& r) { r.services.manifest = std::unexpected(std::string("Manifest is invalid.")); }, {},
       "Manifest is invalid.", 1, 0},
      {"generation exhausted",
       [](StartRig& r) { r.tables.extension_generation = std::numeric_limits<std::uint64_t>::max(); }, {},
       "Extension generation exhausted.", 1, std::numeric_limits<std::uint64_t>::max()},
      {"host view", [](StartRig& r) { r.native.fail_build = true; }, {}, "the build failed", 1, 1},
      {"another extension in the folder", {}, std::string(kOtherId),
       "Native extension identity does not match the verified package.", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRig rig;
    if (c.arrange) c.arrange(rig);
    // Counted after the arrangement, since the case with eight running enters them itself.
    const std::size_t running = rig.tables.runtimes.size();
    rig.start(kExtension, c.id);
    EXPECT_EQ(rig.outcomes, std::vector<std::string>{c.text});
    // Each refusal sends both events in this order: first the report with the reason, then the
    // notice that the actions changed. A shell that waits for the end of a start gets one either
    // way.
    EXPECT_EQ(rig.events.kinds, (std::vector<Kind>{Kind::ExtensionRuntimeReport, Kind::ToolbarActionsInvalidated}));
    EXPECT_EQ(rig.services.bootstraps, c.bootstraps);
    EXPECT_EQ(rig.tables.extension_generation, c.generation);
    EXPECT_EQ(rig.tables.runtimes.size(), running) << "nothing is registered";
    EXPECT_FALSE(find_extension_runtime(rig.tables, kProfile, kExtension));
    EXPECT_FALSE(rig.granted(rig.id));
    // The mark of a start under way is cleared on each path out; if one left it behind, the
    // profile would look busy from then on.
    EXPECT_FALSE(rig.tables.starting);
    EXPECT_EQ(rig.host.ledger.held(ReservationClass::Extension), 0u) << "the host view's account is given back";
  }
}

TEST(ExtensionStart, AStartedRuntimeIsRegisteredGrantedAndDescribed) {
  StartRig rig;
  rig.start();
  EXPECT_EQ(rig.outcomes, std::vector<std::string>{"Notes 1.0"});
  const ExtensionRuntime* runtime = find_extension_runtime(rig.tables, kProfile, kExtension);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->key.generation, 1u);
  // The page named in the manifest is resolved from the extension's root, not from the host page's
  // folder as a popup's path is.
  EXPECT_EQ(runtime->options_page, "chrome-extension://" + rig.id + "/options.html");
  ASSERT_TRUE(runtime->native);
  EXPECT_TRUE(*runtime->native->get_IsEnabled());
  EXPECT_TRUE(rig.granted(rig.id));
  EXPECT_EQ(rig.services.refreshes, 0);
}

TEST(ExtensionStart, PoisonedGrantsDropTheNewRuntimeWhole) {
  StartRig rig;
  auto grants = profile_extension_ids(rig.tables, kProfile);
  // Throwing while the set is locked marks it as poisoned, since the change may be half done. The
  // return type only gives the call a type to hand back; the lambda never returns.
  const auto poison = [](std::set<std::string>&) -> int { throw std::runtime_error("x"); };
  EXPECT_THROW(static_cast<void>(grants->ids.with(poison)), std::runtime_error);
  rig.start();
  // The grant is the last thing a start needs, and by then the view is open and the extension
  // installed. Keeping the runtime without a grant would leave an extension whose pages cannot be
  // navigated to, so the view, the account and the installed extension are all undone.
  EXPECT_EQ(rig.outcomes, std::vector<std::string>{"Extension navigation grants are unavailable."});
  EXPECT_EQ(rig.events.kinds, (std::vector<EngineEventKind>{EngineEventKind::ExtensionRuntimeReport,
                                                            EngineEventKind::ToolbarActionsInvalidated}));
  EXPECT_FALSE(find_extension_runtime(rig.tables, kProfile, kExtension));
  EXPECT_FALSE(rig.granted(rig.id));
  EXPECT_EQ(rig.host.ledger.held(ReservationClass::Extension), 0u);
  EXPECT_TRUE(installed_ids(rig).empty()) << "the extension it installed is removed again";
}

TEST(ExtensionStart, WithEightRunningOnlyARestartOfOneOfThemIsAllowed) {
  using Kind = EngineEventKind;
  StartRig rig;
  // Seven others and the one started below make eight, the limit.
  for (std::uint64_t n = 0; n < 7; ++n) rig.occupy(n);
  rig.start();
  ASSERT_EQ(rig.tables.runtimes.size(), 8u);
  // A copy of the pointer, which keeps the first view in existence. Its address cannot be used
  // again, so the comparison further down really tells two views apart.
  const auto first_view = find_extension_runtime(rig.tables, kProfile, kExtension)->view.web_view;

  rig.events.kinds.clear();
  // A ninth extension is refused, although the same limit lets the next start through: that one
  // replaces a runtime that is already counted.
  rig.start(ViewKey{9, 9});
  EXPECT_EQ(rig.outcomes.back(), "This Windows build supports eight running extensions.");
  EXPECT_EQ(rig.events.kinds, (std::vector<Kind>{Kind::ExtensionRuntimeReport, Kind::ToolbarActionsInvalidated}));

  rig.events.kinds.clear();
  rig.start();
  EXPECT_EQ(rig.outcomes.back(), "Notes 1.0");
  const ExtensionRuntime* replaced = find_extension_runtime(rig.tables, kProfile, kExtension);
  ASSERT_NE(replaced, nullptr);
  // The first start took generation 1 and the refused one took none, so the replacement gets 2.
  EXPECT_EQ(replaced->key.generation, 2u) << "the ninth start took no generation";
  EXPECT_NE(replaced->view.web_view, first_view);
  EXPECT_EQ(rig.tables.runtimes.size(), 8u);
  EXPECT_EQ(rig.host.ledger.held(ReservationClass::Extension), 1u) << "the previous view was retired";
  // The previous runtime's retirement reports too, before the start's two events.
  EXPECT_EQ(rig.events.kinds, (std::vector<Kind>{Kind::ToolbarActionsInvalidated, Kind::ExtensionRuntimeReport,
                                                 Kind::ToolbarActionsInvalidated}));
}

TEST(ExtensionStart, AReplacementFailsWhenTheProfileClosesWhileThePreviousRuntimeRetires) {
  StartRig rig;
  rig.start();
  // The first start has already used up the first answer. Without the reset, the second start
  // would find the profile closed at its first check and fail with another text before retiring
  // anything.
  rig.services.unavailable_asked = 0;
  rig.services.unavailable_after_retirement = true;
  rig.start();
  EXPECT_EQ(rig.outcomes.back(), "Extension replacement could not retire the previous runtime.");
  // The previous runtime was already retired when the profile closed, and no new one is entered:
  // the extension is not running at all after this failure.
  EXPECT_FALSE(find_extension_runtime(rig.tables, kProfile, kExtension));
  EXPECT_FALSE(rig.granted(rig.id));
}

TEST(ExtensionStart, TheActionsKeyIsTheManifestsLinuxKeyElseItsDefaultHeldWithCtrlOrAlt) {
  struct Case {
    const char* manifest;
    std::optional<std::tuple<std::uint16_t, bool, bool, bool>> key;  // virtual key, Ctrl, Shift, Alt
  };
  // The Linux key wins over the default, and both names of the action command count. The comma
  // becomes virtual key 0xBC. A key is taken only as a member of an object, so the plain text
  // "Ctrl+Y" gives none, and neither does an unknown key name or a manifest that cannot be read.
  const Case cases[] = {
      {R"({"commands":{"_execute_action":{"suggested_key":{"default":"Ctrl+Shift+Y"}}}})",
       std::tuple{std::uint16_t{'Y'}, true, true, false}},
      {R"({"commands":{"_execute_action":{"suggested_key":{"default":"Ctrl+Shift+Y","linux":"Alt+Shift+P"}}}})",
       std::tuple{std::uint16_t{'P'}, false, true, true}},
      {R"({"commands":{"_execute_browser_action":{"suggested_key":{"default":"Ctrl+Comma"}}}})",
       std::tuple{std::uint16_t{0xBC}, true, false, false}},
      // Another command's key is the extension's own business; a key without Ctrl or Alt would type text.
      {R"({"commands":{"open-notes":{"suggested_key":{"default":"Ctrl+Shift+Y"}}}})", std::nullopt},
      {R"({"commands":{"_execute_action":{"suggested_key":{"default":"Shift+Y"}}}})", std::nullopt},
      {R"({"commands":{"_execute_action":{"suggested_key":{"default":"Ctrl+Shift+Nothing"}}}})", std::nullopt},
      {R"({"commands":{"_execute_action":{"suggested_key":"Ctrl+Y"}}})", std::nullopt},
      {R"({"commands":{"_execute_action":{}}})", std::nullopt},
      {R"({"commands":[]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    const auto shortcut = manifest_action_shortcut(c.manifest);
    ASSERT_EQ(shortcut.has_value(), c.key.has_value());
    if (!shortcut) continue;
    // The modifiers are compared one by one, so a key with the right letter but an additional
    // modifier would fail.
    EXPECT_EQ(std::tuple(shortcut->virtual_key, shortcut->control, shortcut->shift, shortcut->alt), *c.key);
  }
}

// A started extension's action key reaches the pages of its profile under its registration, and goes with it.
TEST(ExtensionStart, AStartedExtensionsActionKeyIsHeldUntilItsRegistrationRetires) {
  StartRig rig;
  // Only the JSON is replaced; name and version stay, so the start succeeds as before and the key
  // comes from the manifest's text.
  rig.services.manifest->json = R"({"commands":{"_execute_action":{"suggested_key":{"default":"Ctrl+Shift+Y"}}}})";
  rig.start();
  ASSERT_EQ(rig.outcomes.size(), 1u);
  const ExtensionRuntime* runtime = find_extension_runtime(rig.tables, kProfile, kExtension);
  ASSERT_NE(runtime, nullptr);
  const auto held = rig.host.shortcuts->extension_shortcut_for(kProfile, 'Y', true, true, false);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->extension, kExtension);
  // The generation goes with the key, so a press that is handled after a restart can be told from
  // one for the runtime now in place.
  EXPECT_EQ(held->generation, runtime->key.generation);
  // The same keys in another profile find nothing: an extension's shortcut holds only for the
  // pages of the profile it runs in.
  EXPECT_FALSE(rig.host.shortcuts->extension_shortcut_for(ViewKey{9, 9}, 'Y', true, true, false));
  retire_extension_runtime(rig.tables, rig.host, rig.neighbours, kProfile, kExtension, rig.browser.world.loop());
  EXPECT_FALSE(rig.host.shortcuts->extension_shortcut_for(kProfile, 'Y', true, true, false));
}

TEST(ExtensionStart, TheOptionsPageIsTheStringMemberFirstThenTheOptionsUiPage) {
  // A member of the wrong type counts as missing: the number 7 as options_page lets the second
  // form have its turn, and a list or a number in the second form gives no page. The manifest must
  // be an object, so a list that holds the member's name gives none either.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {R"({"options_page":"a.html","options_ui":{"page":"b.html"}})", "a.html"},
      {R"({"options_page":7,"options_ui":{"page":"b.html"}})", "b.html"},
      {R"({"options_ui":{"page":"b.html"}})", "b.html"},
      {R"({"options_ui":{"page":1}})", std::nullopt},
      {R"({"options_ui":["page"]})", std::nullopt},
      {R"(["options_page"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [manifest, page] : cases) {
    SCOPED_TRACE(manifest);
    EXPECT_EQ(extension_options_page(manifest), page);
  }
}

}  // namespace extension_hosts_test

namespace extension_hosts_test {

std::string remove_logging(StartRig& rig, std::optional<std::string> id = std::nullopt) {
  // The capture spans the loop's run as well, since a removal may write its line only when the
  // browser's answer comes in. An empty result means that the removal had nothing to complain
  // about.
  testing::internal::CaptureStderr();
  remove_extension_task(rig.start_host,
                        {std::string(kNotesFolder), kExtension, id.value_or(rig.id), kProfile, {}});
  rig.browser.world.run_until_idle();
  return testing::internal::GetCapturedStderr();
}

TEST(ExtensionRemoval, ARunningRuntimeIsUnregisteredAndItsExtensionRemoved) {
  StartRig rig;
  rig.start();
  ASSERT_EQ(installed_ids(rig), std::vector<std::string>{rig.id});
  // Copied out before the removal destroys the runtime; the flag is then read through this copy.
  const auto live = find_extension_runtime(rig.tables, kProfile, kExtension)->view.live;
  EXPECT_EQ(remove_logging(rig), "");
  EXPECT_FALSE(find_extension_runtime(rig.tables, kProfile, kExtension));
  EXPECT_FALSE(rig.granted(rig.id));
  EXPECT_FALSE(live->load());
  EXPECT_TRUE(installed_ids(rig).empty());
  EXPECT_EQ(rig.host.ledger.held(ReservationClass::Extension), 0u);
  // The running extension's own view serves for the removal, so the profile does not have to be
  // brought up a second time.
  EXPECT_EQ(rig.services.bootstraps, 1) << "only the start bootstrapped the profile";
  ASSERT_FALSE(rig.native.closed_popups.empty());
  EXPECT_EQ(rig.native.closed_popups.back(), (std::pair{kProfile, std::optional(kExtension)}));
}

TEST(ExtensionRemoval, AnInstalledExtensionIsFoundByItsExactIdOnly) {
  StartRig rig;
  const std::string other_folder = "/extensions/other";
  const std::string other_id = fake_extension_id(other_folder);
  // Both extensions are put into the browser directly and have no runtime. The removal must
  // therefore find them through a temporary view and a listing, the other way from the test above.
  auto view = rig.browser.view();
  rig.browser.add(*view.web_view, std::string(kNotesFolder));
  rig.browser.add(*view.web_view, other_folder);
  std::vector<std::string> both{rig.id, other_id};
  std::ranges::sort(both);
  ASSERT_EQ(installed_ids(rig), both);

  // A valid id of neither, and one that differs from ours in its last letter only: nothing found, no line.
  std::string near = rig.id;
  // The replacement letter is a or b, so the changed id is still well formed and goes as far as
  // the search, where only a full comparison can turn it down.
  near.back() = near.back() == 'a' ? 'b' : 'a';
  for (const std::string& id : {std::string(kOtherId), near}) {
    SCOPED_TRACE(id);
    // Finding nothing is no failure: the extension is gone, as was asked, so no line is written
    // and both others stay.
    EXPECT_EQ(remove_logging(rig, id), "");
    EXPECT_EQ(installed_ids(rig), both);
  }
  EXPECT_EQ(remove_logging(rig), "");
  EXPECT_EQ(installed_ids(rig), std::vector<std::string>{other_id});
  EXPECT_EQ(rig.host.ledger.held(ReservationClass::Extension), 0u) << "the temporary view is retired";
  EXPECT_EQ(rig.services.refreshes, 0);
}

TEST(ExtensionRemoval, AFailureIsOneLineAndRederivesTheSetsOnlyWhenSomethingWasFound) {
  struct Case {
    const char* name;
    void (*arrange)(StartRig&) = nullptr;
    std::string line;
    int refreshes;
  };
  // Sixty-five extensions are more than the listing accepts, so the removal fails before it has
  // looked for the id. In the last case the extension was found and the browser reported a failure
  // from the removal itself; what is installed is then uncertain, which is why only this case
  // derives the profile's sets again.
  const std::vector<Case> cases{
      {"sixty-five installed",
       [](StartRig& r) {
         auto view = r.browser.view();
         for (int n = 0; n < 65; ++n) r.browser.add(*view.web_view, "/extensions/e" + std::to_string(n));
       },
       "extensions: removal failed: Unspecified error\n", 0},
      {"the profile does not start",
       [](StartRig& r) { r.services.bootstrap_failure = "The browser process is not answering."; },
       "extensions: removal failed: Extension profile startup failed: The browser process is not answering.\n", 0},
      {"the removal fails",
       [](StartRig& r) {
         auto view = r.browser.view();
         r.browser.add(*view.web_view, std::string(kNotesFolder));
         // The call is accepted and the failure comes with its completion, so the removal has to
         // wait for the answer to learn of it.
         r.browser.world.fail_call("Remove", 1, wv2::E_FAIL, wv2::fake::FailAt::completion);
       },
       "extensions: removal failed: Unspecified error\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRig rig;
    c.arrange(rig);
    EXPECT_EQ(remove_logging(rig), c.line);
    EXPECT_EQ(rig.services.refreshes, c.refreshes);
    EXPECT_EQ(rig.host.ledger.held(ReservationClass::Extension), 0u);
  }
}

}  // namespace extension_hosts_test

namespace extension_hosts_test {

TEST(ExtensionStore, OnlyACanonicalFolderBelowTheStoreWithoutLinksIsOwned) {
  // The pattern is written into by the call below, which puts the real name in place of the last
  // six letters, so it has to be a string of its own and not a constant.
  std::string pattern = (std::filesystem::temp_directory_path() / "extension-store-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // Resolved first, because a link above the temporary directory would otherwise make each path
  // fail as not canonical, the good ones too.
  const std::string base = std::filesystem::canonical(pattern).string();
  const std::string store = base + "/store";
  std::filesystem::create_directories(store + "/notes/inner");
  std::filesystem::create_directories(base + "/elsewhere/notes");
  // Two kinds of links out of the store: one in the middle of a path, with a real folder behind
  // it, and one that is itself the last part. Both targets exist, so a check that only asked
  // whether the folder is there would accept them.
  std::filesystem::create_directory_symlink(base + "/elsewhere", store + "/linked");
  std::filesystem::create_directory_symlink(base + "/elsewhere/notes", store + "/alias");
  std::ofstream(store + "/file") << "x";
  auto& fs = nomvel::platform::real_file_system();
  // A folder passes only if its text is already the canonical one. "/notes/../notes" leads to an
  // owned folder and is refused for the way it is written. The path with "x" behind the store's
  // name begins with the same text but is a neighbour, so the comparison has to stop at a slash.
  const std::vector<std::pair<std::string, bool>> cases{
      {store + "/notes", true},
      {store + "/notes/inner", true},
      {store, false},
      {store + "/", false},
      {store + "/notes/", false},
      {store + "//notes", false},
      {store + "/./notes", false},
      {store + "/notes/../notes", false},
      {store + "/../elsewhere/notes", false},
      {base + "/elsewhere/notes", false},
      {store + "x/notes", false},
      {store + "/linked/notes", false},
      {store + "/alias", false},
      {store + "/file", false},
      {store + "/missing", false},
      {"store/notes", false},
  };
  for (const auto& [folder, owned] : cases) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(extension_folder_in_store(fs, store, folder), owned);
  }
  // The folder would be a real one below its store; here the store itself is reached through a
  // link, and that is enough to refuse.
  EXPECT_FALSE(extension_folder_in_store(fs, store + "/linked", store + "/linked/notes")) << "a linked store";
  std::filesystem::remove_all(base);
}

}  // namespace extension_hosts_test

namespace extension_hosts_test {

TEST(ExtensionDisable, TheProfilesChangeIsReportedOnceWhetherOrNotItRan) {
  using Kind = EngineEventKind;
  struct Case {
    const char* name;
    bool running;
    bool fail_switch_off;
    std::string line_prefix;
    int refreshes;
  };
  const std::vector<Case> cases{
      {"not running", false, false, "", 0},
      {"running", true, false, "", 0},
      {"switching off fails", true, true, "extensions: disable failed: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRig rig;
    if (c.running) rig.start();
    // Enable is called once to switch the extension on at its start: the next call switches it off.
    if (c.fail_switch_off) rig.browser.world.fail_call("Enable", 2, wv2::E_FAIL);
    // The start sent events of its own, so the lists are emptied to leave only what the disabling
    // causes.
    rig.events.kinds.clear();
    rig.native.closed_popups.clear();
    testing::internal::CaptureStderr();
    disable_extension_task(rig.start_host, kProfile, kExtension);
    rig.browser.world.run_until_idle();
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines.starts_with(c.line_prefix), true) << lines;
    // The prefix test above is true for an empty prefix whatever was written. This line closes
    // that gap: a case with no expected line must write nothing.
    EXPECT_EQ(lines.empty(), c.line_prefix.empty()) << lines;
    // The event is sent once, even if no runtime was there, since the shell asked for a change and
    // waits for the action states to be read anew.
    EXPECT_EQ(rig.events.kinds, std::vector<Kind>{Kind::ToolbarActionsInvalidated});
    using Closed = std::vector<std::pair<ViewKey, std::optional<ViewKey>>>;
    EXPECT_EQ(rig.native.closed_popups, (Closed{{kProfile, kExtension}}));
    // A failed switching off does not keep the runtime: it is unregistered, its grant and account
    // are gone, and the profile's sets are derived again because the browser may still be running
    // the extension.
    EXPECT_FALSE(find_extension_runtime(rig.tables, kProfile, kExtension));
    EXPECT_FALSE(rig.granted(rig.id));
    EXPECT_EQ(rig.services.refreshes, c.refreshes);
    EXPECT_EQ(rig.host.ledger.held(ReservationClass::Extension), 0u);
  }
}

}  // namespace extension_hosts_test

namespace extension_hosts_test {

// A restart lands where the recovery posted it: the runtime's failed view is replaced by a new one in its next
// generation, the extension is installed in it again and the shell hears the outcome; a second landing of the same
// restart is stale and changes nothing.
TEST(ExtensionRestart, ALandedRestartOpensTheHostViewAgainAndInstallsTheExtensionInIt) {
  using Kind = EngineEventKind;
  StartRig rig;
  rig.start();
  ExtensionRuntime* runtime = find_extension_runtime(rig.tables, kProfile, kExtension);
  ASSERT_NE(runtime, nullptr);
  // Copied, because the restart changes the key in the tables and this test needs the old one
  // twice: for the landing and for the stale repetition.
  const ExtensionRuntimeKey failed = runtime->key;
  const auto failed_view = runtime->view.controller;
  const auto failed_live = runtime->view.live;
  // The start keeps the folder in the runtime, which is where the restart gets it from; a restart
  // carries only the key.
  EXPECT_EQ(runtime->folder, kNotesFolder);
  // Puts the runtime into the state a failure leaves behind, without the thread and its delay.
  runtime->recovery.scheduled = true;
  rig.outcomes.clear();
  rig.events.kinds.clear();

  land_extension_host_restart(rig.start_host, failed);
  rig.browser.world.run_until_idle();
  // Looked up again, as the restart may have moved or replaced the entry and the earlier pointer
  // cannot be relied on.
  runtime = find_extension_runtime(rig.tables, kProfile, kExtension);
  ASSERT_NE(runtime, nullptr);
  // The new generation makes whatever still carries the old key stale, such as late failures of
  // the old view or a second landing.
  EXPECT_EQ(runtime->key.generation, failed.generation + 1);
  EXPECT_FALSE(runtime->recovery.scheduled);
  EXPECT_NE(runtime->view.controller, failed_view);
  // The copy taken before still reaches the old view's flag. It must be off, or a late event of
  // the old view would be taken for one of the new.
  EXPECT_FALSE(failed_live->load()) << "the failed view no longer reports";
  ASSERT_TRUE(runtime->view.live);
  EXPECT_TRUE(runtime->view.live->load());
  ASSERT_TRUE(runtime->native);
  EXPECT_TRUE(*runtime->native->get_IsEnabled());
  ASSERT_TRUE(runtime->view.web_view);
  EXPECT_EQ(runtime->view.web_view->get_Source().value_or(""), extension_host_page_url(rig.id))
      << "the installation sent the new view to the host page";
  EXPECT_EQ(rig.outcomes, std::vector<std::string>{"Notes 1.0"});
  EXPECT_EQ(rig.events.kinds, (std::vector<Kind>{Kind::ExtensionRuntimeReport, Kind::ToolbarActionsInvalidated}));
  EXPECT_EQ(rig.host.ledger.held(ReservationClass::Extension), 1u) << "the failed view's account is given back";
  EXPECT_TRUE(rig.granted(rig.id));

  // The key is that of the failed generation, no longer current, so the call ends without an
  // outcome and without another generation.
  land_extension_host_restart(rig.start_host, failed);
  rig.browser.world.run_until_idle();
  EXPECT_EQ(find_extension_runtime(rig.tables, kProfile, kExtension)->key.generation, failed.generation + 1);
  EXPECT_EQ(rig.outcomes.size(), 1u);
}

TEST(ExtensionRestart, ARestartThatCannotOpenItsViewRetiresTheRuntimeAndSaysWhy) {
  struct Case {
    const char* name;
    void (*arrange)(StartRig&) = nullptr;
    std::string outcome;
  };
  // The two cases fail at different depths: the profile's browser does not come up at all, or it
  // does and the host view cannot be built in it. Either way the shell gets the reason as the
  // outcome of a start.
  const std::vector<Case> cases{
      {"host view", [](StartRig& r) { r.native.fail_build = true; }, "the build failed"},
      {"browser", [](StartRig& r) { r.services.bootstrap_failure = "The browser process is not answering."; },
       "Extension profile startup failed: The browser process is not answering."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartRig rig;
    rig.start();
    ExtensionRuntime* runtime = find_extension_runtime(rig.tables, kProfile, kExtension);
    ASSERT_NE(runtime, nullptr);
    runtime->recovery.scheduled = true;
    const ExtensionRuntimeKey failed = runtime->key;
    rig.outcomes.clear();
    // Arranged after the first start, which has to succeed for there to be a runtime that can
    // fail.
    c.arrange(rig);
    land_extension_host_restart(rig.start_host, failed);
    rig.browser.world.run_until_idle();
    EXPECT_EQ(rig.outcomes, std::vector<std::string>{c.outcome});
    // The runtime is not kept for a further try: registration, grant and account all go, and the
    // extension stays off until it is started again.
    EXPECT_FALSE(find_extension_runtime(rig.tables, kProfile, kExtension));
    EXPECT_FALSE(rig.granted(rig.id));
    EXPECT_EQ(rig.host.ledger.held(ReservationClass::Extension), 0u);
  }
}

// The manifest as a start reads it from the extension's folder (real files): its name, with a "__MSG_" placeholder
// taken from the default locale's messages, and its version.
TEST(ExtensionManifests, TheNameIsResolvedFromTheDefaultLocaleAndAnUnreadableManifestIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::pair<std::string, std::string>> read;  // name and version; none: refused
  };
  const std::string messages = R"({"AppName": {"message": "Notes"}})";
  // A placeholder that cannot be resolved stays in the name as it is written, and a missing
  // version becomes an empty text; neither refuses the manifest. Message keys are compared without
  // regard to case, so "appName" finds "AppName". Only a manifest that is missing, is not JSON or
  // is not an object is refused.
  const std::vector<Case> cases{
      {"plain", {{"manifest.json", R"({"name": "Notes", "version": "2.1"})"}}, std::pair{"Notes", "2.1"}},
      {"placeholder, key in another case",
       {{"manifest.json", R"({"name": "__MSG_appName__", "version": "1", "default_locale": "en"})"},
        {"_locales/en/messages.json", messages}},
       std::pair{"Notes", "1"}},
      {"no default locale", {{"manifest.json", R"({"name": "__MSG_appName__", "version": "1"})"}},
       std::pair{"__MSG_appName__", "1"}},
      {"no such message",
       {{"manifest.json", R"({"name": "__MSG_other__", "version": "1", "default_locale": "en"})"},
        {"_locales/en/messages.json", messages}},
       std::pair{"__MSG_other__", "1"}},
      {"a locale that climbs out",
       {{"manifest.json", R"({"name": "__MSG_appName__", "default_locale": "../../x"})"},
        {"../x/messages.json", messages}},
       std::pair{"__MSG_appName__", ""}},
      {"no manifest", {}, std::nullopt},
      {"not an object", {{"manifest.json", "[1, 2]"}}, std::nullopt},
      {"not JSON", {{"manifest.json", "{name"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nomvel::platform::ScratchDirectory scratch;
    // One level below the scratch folder, so that the file of the climbing case,
    // "../x/messages.json", still lies inside it and is removed with it. From "_locales", the
    // locale "../../x" leads to that very file: it exists, so the name stays unresolved because
    // the locale is refused and not because nothing was found.
    const std::string folder = scratch / "extension";
    for (const auto& [name, text] : c.files) {
      const std::filesystem::path path = std::filesystem::path(folder) / name;
      // The manifest comes first in each list and creates the extension's folder, which the path
      // with ".." needs in order to lead anywhere. With no files, the folder is not created at
      // all, and the read has to refuse that as well.
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << text;
    }
    const auto read = read_manifest_in_folder(nomvel::platform::real_file_system(), folder);
    if (!c.read) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), kManifestUnreadableText);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::pair(read->name, read->version), *c.read);
    // The first file of a case is its manifest. Its text is handed on unchanged, with the
    // placeholder still in it, since the options page and the action's key are read from it later.
    EXPECT_EQ(read->json, c.files.front().second);
  }
}

}  // namespace extension_hosts_test
