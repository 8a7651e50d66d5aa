/*
 * Checks the relays that turn timers, page events and browser answers into tasks for the engine
 * host, and the plain look-ups used beside them. Host tests run inside on_ui_thread, install a
 * host there and hand the relay a lambda that records its run. With an idle host the task runs
 * during the call; from within another task it waits in the queue, where its class and key can be
 * read. Closing the host gives the refusal path, in which a relay may have to mark an operation or
 * fail a port. Tests of browser objects use a fake world with its own loop and manual clock.
 */
#include "nomvel/engine/event_relays.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/browser_exit.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/engine/scriptlet_program.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "ui_thread.hpp"

namespace event_relays_test {

using namespace nomvel::engine;
namespace wv = nomvel::platform::webview2;

constexpr ViewKey kView{0x51, 7};

// A failed ASSERT returns from this helper and not from the test that called it.
void install_host() { ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value()); }

// ---- Pure look-ups -------------------------------------------------------------------------------------------------

TEST(SignInPathWord, MatchesTheListedWordsInAnyLetterCaseAndNothingElse) {
  const std::vector<std::string> listed = {
      "login",      "signin",     "sign-in",      "sign_in",   "log-in",    "logon",        "sso",
      "auth",       "oauth",      "authorize",    "2fa",       "mfa",       "2sv",          "otp",
      "totp",       "two-factor", "two_factor",   "twofactor", "verify",    "verification", "challenge",
      "checkpoint", "challenge-platform",         "accountchooser",         "select-account", "select_account"};
  // Guards the table itself: a missing comma would join two neighbouring literals into one word
  // and lower the count.
  ASSERT_EQ(listed.size(), 26u);
  for (const std::string& word : listed) {
    std::string upper = word;
    // Shifts a to z alone, independent of the locale, and leaves digits and dashes as they are:
    // "2fa" becomes "2FA" and "sign-in" becomes "SIGN-IN".
    std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
    EXPECT_TRUE(sign_in_path_word(word)) << word;
    EXPECT_TRUE(sign_in_path_word(upper)) << upper;
  }
  // Near misses that fix the rule as a match of the whole segment. "logins" and "oauth2" extend a
  // listed word, "2FA " has a trailing space, and "log_in" is not listed although "log-in" is. The
  // last entry starts with a full-width letter, which is not folded to the ASCII one.
  struct Case {
    const char* segment;
  } const refused[] = {{"log_in"}, {"logins"}, {""}, {"sign in"}, {"2FA "}, {"oauth2"}, {"Ｌogin"}};
  for (const Case& c : refused) EXPECT_FALSE(sign_in_path_word(c.segment)) << c.segment;
}

TEST(CookiePresence, AnswersByCountAndFailureOnce) {
  // The edge lies between 8,192 cookies, answered as present, and 8,193, answered as unknown. Zero
  // means absent only when the call succeeded, and a failure outweighs its count: failed with 5
  // cookies is still unknown.
  struct Case {
    bool failed;
    std::size_t count;
    std::uint8_t answer;
  } const cases[] = {{false, 8'193, kCookiesUnknown}, {false, 8'192, kCookiesPresent}, {false, 1, kCookiesPresent},
                     {false, 0, kCookiesAbsent},      {true, 0, kCookiesUnknown},      {true, 5, kCookiesUnknown}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> heard;
    auto slot = std::make_shared<nomvel::base::OneShotSlot<std::uint8_t>>([&](std::uint8_t a) { heard.push_back(a); });
    auto completion = cookie_presence_completion(slot);
    const wv::Hr hr = c.failed ? wv::E_FAIL : wv::S_OK;
    // The cookies are default-made, since the answer depends on how many there are and not on what
    // they hold.
    completion(hr, std::vector<wv::Cookie>(c.count));
    completion(wv::S_OK, std::vector<wv::Cookie>(1));  // a second answer is not heard
    EXPECT_EQ(heard, std::vector<std::uint8_t>{c.answer}) << c.failed << " " << c.count;
  }
}

// The wait on the fake browser's real cookie store; the loop it pumps is the fake's, on its manual clock.
class CookiesPresentWithWait : public wv::fake::FakeWorldTest {};

TEST_F(CookiesPresentWithWait, AnswersWhatTheStoreHoldsWhileTheLoopKeepsDispatchingAndGivesUpAtTheDeadline) {
  using namespace std::chrono_literals;
  auto opened = open_view("/profiles/default", nomvel::platform::win32::HWND{3});
  ASSERT_TRUE(opened.controller);
  auto view = *opened.controller->get_CoreWebView2();
  auto two = view->as_WebView_2();
  ASSERT_TRUE(two && *two);
  // Folds a failed call and a null manager into one null check.
  auto manager = (*two)->get_CookieManager().value_or(nullptr);
  ASSERT_TRUE(manager);
  // Belongs to the host that the first row asks about. The second row asks about another host and
  // must find nothing, although the store is not empty.
  auto cookie = manager->CreateCookie("sid", "1", "shop.test", "/");
  ASSERT_TRUE(cookie.has_value());
  ASSERT_EQ(manager->AddOrUpdateCookie(*cookie), wv::S_OK);

  struct Case {
    const char* name;
    std::string url;
    void (*fault)(wv::fake::FakeWorld&, int nth) = nullptr;
    std::uint8_t answer;
    // False for the refused call alone: with no completion to wait for, the function returns
    // before it runs the loop.
    bool pumps;  // the wait ran the loop
  } const cases[] = {
      {"cookies held", "https://shop.test/", {}, kCookiesPresent, true},
      {"none held", "https://other.test/", {}, kCookiesAbsent, true},
      {"the completion fails", "https://shop.test/",
       [](wv::fake::FakeWorld& w, int nth) { w.fail_call("GetCookies", nth, wv::E_FAIL); }, kCookiesUnknown, true},
      {"the call is refused", "https://shop.test/",
       [](wv::fake::FakeWorld& w, int nth) { w.fail_call("GetCookies", nth, wv::E_FAIL, wv::fake::FailAt::call); },
       kCookiesUnknown, false},
      {"no answer comes before the deadline", "https://shop.test/",
       [](wv::fake::FakeWorld& w, int nth) { w.drop_completion("GetCookies", nth); }, kCookiesUnknown, true},
  };
  expect_fault("GetCookies completion", wv::fake::FaultKind::completion_dropped);
  // Faults are set by the number of the GetCookies call. Each row makes one such call, so the
  // counter goes up for rows without a fault too; the third row, for example, fails call 3.
  int nth = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++nth;
    if (c.fault) c.fault(world, nth);
    // Work queued before the wait runs inside it.
    bool dispatched = false;
    ASSERT_TRUE(world.loop().post([&dispatched] { dispatched = true; }));
    const auto start = world.clock().now();
    // The deadline lies on the fake's clock, so the row whose answer never comes costs no five
    // real seconds.
    EXPECT_EQ(cookies_present_with_wait(world.loop(), *manager, c.url, start + 5s), c.answer);
    EXPECT_EQ(dispatched, c.pumps);
    EXPECT_LE(world.clock().now(), start + 5s);
    // In the refused row the posted work is still queued here. It writes to a variable of this
    // loop pass, so it has to run before the pass ends.
    world.run_until_idle();
  }
}

TEST(AgentCdpErrorCode, MapsEachFailureKind) {
  struct Case {
    // Kind 7 hands its detail through up to 39 and answers 12 from 40 on. Kinds outside 1 to 7,
    // here 0, 8 and 200, return the detail unchanged, so 200 with 77 gives 77. Among the fixed
    // answers, kind 2 gives 0 even with detail 5.
    std::uint8_t kind, detail, code;
  } const cases[] = {{1, 0, 10}, {2, 5, 0},  {3, 0, 8},   {4, 0, 9},   {5, 0, 13}, {6, 3, 12},
                     {7, 39, 39}, {7, 0, 0}, {7, 40, 12}, {7, 255, 12}, {0, 21, 21}, {8, 4, 4}, {200, 77, 77}};
  for (const Case& c : cases) {
    // The casts make the message print numbers, since a stream would write these bytes as
    // characters.
    EXPECT_EQ(agent_cdp_error_code(c.kind, c.detail), c.code) << int(c.kind) << "/" << int(c.detail);
  }
}

// ---- Relays --------------------------------------------------------------------------------------------------------

TEST(DiscardProbeTimeout, PostsOnlyForALiveUnansweredProbe) {
  ui_thread::on_ui_thread([] {
    install_host();
    struct Case {
      const char* name;
      bool answered;
      bool expired;
      bool runs;
    } const cases[] = {{"unanswered", false, false, true},
                       {"answered before the timer", true, false, false},
                       {"probe gone", false, true, false}};
    for (const Case& c : cases) {
      auto probe = std::make_shared<DiscardProbeState>();
      probe->answered = c.answered;
      // The relay gets a weak handle, so a pending timer does not keep its probe alive.
      std::weak_ptr<DiscardProbeState> weak = probe;
      // Drops the last strong handle before the timer fires. The relay can then no longer lock the
      // probe and must post nothing.
      if (c.expired) probe.reset();
      std::vector<ViewKey> ran;
      const bool posted = relay_discard_probe_timeout(
          kView, weak, [&](EngineHost&, ViewKey view, std::shared_ptr<DiscardProbeState> state) {
            EXPECT_EQ(state, weak.lock());
            ran.push_back(view);
          });
      EXPECT_EQ(posted, c.runs) << c.name;
      EXPECT_EQ(ran, c.runs ? std::vector<ViewKey>{kView} : std::vector<ViewKey>{}) << c.name;
    }
  });
}

TEST(AgentStepOutcome, EitherOrderPostsExactlyOneTerminalTask) {
  ui_thread::on_ui_thread([] {
    install_host();
    for (const bool timer_first : {true, false}) {
      std::vector<std::string> failures;
      const auto port = make_agent_port([&](std::string_view text) { failures.emplace_back(text); });
      // Both ends of a step share this byte, and the first to move it away from open wins. With
      // the timer first it becomes TimedOut, and the completion that follows finds it taken,
      // returns false and posts no task.
      std::atomic<std::uint8_t> outcome{kAgentStepOpen};
      std::vector<std::uint8_t> terminals;
      const auto fire = [&](std::uint8_t mine) {
        // The value is copied into the task because it is a parameter of fire and would be gone if
        // the task ran after fire had returned.
        return relay_agent_step_outcome(outcome, mine, *port, [&, mine](EngineHost&) { terminals.push_back(mine); });
      };
      const std::uint8_t first = timer_first ? kAgentStepTimedOut : kAgentStepCompleted;
      const std::uint8_t second = timer_first ? kAgentStepCompleted : kAgentStepTimedOut;
      EXPECT_TRUE(fire(first));
      EXPECT_FALSE(fire(second));
      EXPECT_EQ(terminals, std::vector<std::uint8_t>{first});
      EXPECT_EQ(outcome.load(), first);
      EXPECT_TRUE(failures.empty());
    }
  });
}

TEST(AgentStepOutcome, ARefusedTerminalFailsThePortOnce) {
  ui_thread::on_ui_thread([] {
    install_host();
    set_host_closed();
    std::vector<std::string> failures;
    const auto port = make_agent_port([&](std::string_view text) { failures.emplace_back(text); });
    std::atomic<std::uint8_t> outcome{kAgentStepOpen};
    bool ran = false;
    // True although the closed host refused the task, since the result says that this outcome took
    // the byte. The second call finds the byte taken, so the port is not failed again.
    EXPECT_TRUE(relay_agent_step_outcome(outcome, kAgentStepCompleted, *port, [&](EngineHost&) { ran = true; }));
    EXPECT_FALSE(relay_agent_step_outcome(outcome, kAgentStepTimedOut, *port, [&](EngineHost&) { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(failures.size(), 1u);
    // A state that cannot be read counts as not failed, so the check cannot pass without the mark
    // having been seen.
    EXPECT_TRUE(port->state.with([](AgentPortState& s) { return s.failed; }).value_or(false));
  });
}

TEST(WorkOperationWake, ARefusedWakeMarksTheOperationClosing) {
  ui_thread::on_ui_thread([] {
    install_host();
    struct Case {
      const char* name;
      bool host_closed;
    } const cases[] = {{"admitted", false}, {"refused", true}};
    for (const Case& c : cases) {
      // The refused row comes last because the host stays closed once this has run.
      if (c.host_closed) set_host_closed();
      const auto operation = std::make_shared<EngineOperation>();
      bool woke = false;
      EXPECT_EQ(relay_work_operation_wake(operation, [&](EngineHost&) { woke = true; }), !c.host_closed) << c.name;
      EXPECT_EQ(woke, !c.host_closed) << c.name;
      // The flag is how a refused wake reaches the operation: no task will run for it, so the mark
      // has to be set by the relay.
      const bool failed = operation->state.with([](OperationState& s) { return s.failed; }).value_or(false);
      EXPECT_EQ(failed, c.host_closed) << c.name;
    }
  });
}

// Every relay row: fired while the host runs another task, its task waits in the queue with the row's class and
// key; fired at a closed host, the refusal does what the row says and nothing more, and what the relay carried is
// let go.
TEST(RelayRows, EachRowPostsItsClassAndKeyAndHandlesARefusalAsItsRowSays) {
  // Holds whatever a row may need, one fresh set for each firing. The port's callback captures the
  // object's address, so it is built in place and passed by reference.
  struct Fired {
    std::shared_ptr<DiscardProbeState> probe = std::make_shared<DiscardProbeState>();
    std::shared_ptr<EngineOperation> operation = std::make_shared<EngineOperation>();
    std::vector<std::string> port_failures;
    SharedAgentPort port = make_agent_port([this](std::string_view text) { port_failures.emplace_back(text); });
    std::atomic<std::uint8_t> outcome{kAgentStepOpen};
    std::shared_ptr<int> carried = std::make_shared<int>(0);  // what the row's task holds
  };
  enum class Refusal : std::uint8_t { Nothing, OperationClosing, PortFailed };
  struct Row {
    const char* name;
    // A plain function pointer, which a lambda converts to only if it captures nothing. A row
    // therefore takes its state from the Fired argument.
    bool (*fire)(Fired&) = nullptr;
    HostTaskClass task_class;
    // Empty for tasks that are queued without a key. A row that names a kind expects the key made
    // from that kind and the view.
    std::optional<HostTaskKeyKind> key;
    Refusal refusal;
  } const rows[] = {
      {"page-poll timer",
       [](Fired& f) { return relay_view_poll_timer(kView, [c = f.carried](EngineHost&, ViewKey) {}); },
       HostTaskClass::Ordinary, std::nullopt, Refusal::Nothing},
      {"view event",
       [](Fired& f) {
         // Here the carried object travels as the event's arguments and not as a capture of the
         // task.
         return post_view_event(kView, f.carried, [](EngineHost&, ViewKey, const ViewEventArguments&) {});
       },
       HostTaskClass::Ordinary, std::nullopt, Refusal::Nothing},
      {"discard probe timeout",
       [](Fired& f) {
         return relay_discard_probe_timeout(kView, f.probe, [c = f.carried](EngineHost&, ViewKey, auto) {});
       },
       HostTaskClass::ViewState, HostTaskKeyKind::DiscardProbeTimeout, Refusal::Nothing},
      {"content-style rerun",
       [](Fired& f) { return relay_content_style_rerun(kView, [c = f.carried](EngineHost&, ViewKey) {}); },
       HostTaskClass::PageUpkeep, HostTaskKeyKind::InspectContentStyles, Refusal::Nothing},
      {"scriptlet program completion",
       [](Fired& f) {
         return relay_scriptlet_program_completion(wv::S_OK, "id-1", [c = f.carried](EngineHost&, auto) {});
       },
       HostTaskClass::ViewState, std::nullopt, Refusal::Nothing},
      {"script completion",
       [](Fired& f) {
         return relay_script_completion({kView, new_view_cell(), std::make_shared<std::atomic<bool>>(true), "1"},
                                        [c = f.carried](EngineHost&, ViewScriptAnswer) {});
       },
       HostTaskClass::Ordinary, std::nullopt, Refusal::Nothing},
      {"Work resource operation wake",
       [](Fired& f) { return relay_work_operation_wake(f.operation, [c = f.carried](EngineHost&) {}); },
       HostTaskClass::AgentCallback, std::nullopt, Refusal::OperationClosing},
      {"agent step outcome",
       [](Fired& f) {
         return relay_agent_step_outcome(f.outcome, kAgentStepTimedOut, *f.port, [c = f.carried](EngineHost&) {});
       },
       HostTaskClass::AgentCallback, std::nullopt, Refusal::PortFailed},
  };
  for (const Row& row : rows) {
    // A host of its own for each row, because the second half of the body closes it.
    ui_thread::on_ui_thread([&row] {
      install_host();
      Fired queued;
      // The outer task keeps the host busy. What the row posts therefore stays in the queue and
      // can be inspected, where an idle host would have run it at once.
      ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost&) {
        EXPECT_TRUE(row.fire(queued)) << row.name;
        // Popping takes the task out of the queue for good: it is compared and then dropped
        // without running.
        auto task = pop_host_task();
        ASSERT_TRUE(task.has_value()) << row.name;
        EXPECT_EQ(task->task_class, row.task_class) << row.name;
        EXPECT_EQ(task->key.has_value(), row.key.has_value()) << row.name;
        // A missing or unexpected key was reported by the line above; this guard keeps the
        // comparison from reading an empty optional.
        if (task->key && row.key) {
          EXPECT_EQ(*task->key, HostTaskKey::plain(*row.key, kView)) << row.name;
        }
      }));
      set_host_closed();
      Fired refused;
      const std::weak_ptr<int> carried = refused.carried;
      refused.carried.reset();
      // Only the agent step's answer says something else than "posted": that its outcome moved the shared byte.
      EXPECT_EQ(row.fire(refused), row.refusal == Refusal::PortFailed) << row.name;
      EXPECT_TRUE(carried.expired()) << row.name;
      const bool closing = refused.operation->state.with([](OperationState& s) { return s.failed; }).value_or(false);
      // Both possible reactions are checked for every row, so a relay that marks the operation
      // when it should fail the port, or does either without cause, is caught.
      EXPECT_EQ(closing, row.refusal == Refusal::OperationClosing) << row.name;
      EXPECT_EQ(refused.port_failures.size(), row.refusal == Refusal::PortFailed ? 1u : 0u) << row.name;
    });
  }
}

// A view event runs its task with the view and the event's arguments while the host lives, and lets the arguments go
// once the task ended; a closed host, or none on the thread, runs nothing and lets them go at once.
TEST(ViewEvent, RunsOnlyWhileTheHostLivesAndAlwaysLetsItsArgumentsGo) {
  enum class Host : std::uint8_t { Live, Closed, None };
  for (const Host host : {Host::Live, Host::Closed, Host::None}) {
    ui_thread::on_ui_thread([host] {
      if (host != Host::None) install_host();
      if (host == Host::Closed) set_host_closed();
      auto arguments = std::make_shared<std::string>("args");
      // A weak handle is enough to watch the arguments. The strong one is moved into the call
      // below, so from then on nothing in the test keeps them alive.
      const std::weak_ptr<std::string> watched = arguments;
      std::vector<std::pair<ViewKey, std::string>> ran;
      const bool posted = post_view_event(kView, std::move(arguments),
                                          [&ran](EngineHost&, ViewKey view, const ViewEventArguments& held) {
                                            // The arguments travel without their type, so the task
                                            // must cast back to exactly the type that was posted.
                                            ran.emplace_back(view, *std::static_pointer_cast<std::string>(held));
                                          });
      EXPECT_EQ(posted, host == Host::Live);
      // The outer parentheses keep the commas inside the braces from being read as separators of
      // macro arguments.
      EXPECT_EQ(ran, (host == Host::Live ? decltype(ran){{kView, "args"}} : decltype(ran){}));
      EXPECT_TRUE(watched.expired());
    });
  }
}

// A call's answer reaches its requester once, bounded; without a requester the owner hears that the call finished.
TEST(ScriptAnswer, ReachesTheRequesterOnceWithinItsBoundsAndOtherwiseTellsTheOwner) {
  // The longest text that is still heard is one byte shorter than the constant. The row that adds
  // one more "x" reaches the constant and is answered with nothing.
  const std::string at_bound(kMaxScriptAnswerBytes - 1, 'x');
  std::string accents;  // within the unit bound, over the byte bound
  while (accents.size() < kMaxScriptAnswerBytes) accents += "\xC3\xA9";
  struct Case {
    const char* name;
    wv::Hr result;
    std::string text;
    std::optional<std::string> heard;
  };
  const Case cases[] = {
      {"an answer", wv::S_OK, "{\"result\":{}}", "{\"result\":{}}"},
      {"at the bound", wv::S_OK, at_bound, at_bound},
      {"a byte over", wv::S_OK, at_bound + "x", std::nullopt},
      {"over in bytes only", wv::S_OK, accents, std::nullopt},
      {"a failed call", wv::E_FAIL, "{}", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::optional<std::string>> heard;
    int finished = 0;
    ScriptAnswerHandler handler{[&heard](std::optional<std::string> text) { heard.push_back(std::move(text)); },
                                [&finished] { ++finished; }};
    deliver_script_answer(handler, c.result, c.text);
    // The first delivery uses up the requester even when it carried no text, as for a failed call.
    // This one therefore goes to the owner's callback, which leaves one entry heard and one finish
    // counted.
    deliver_script_answer(handler, wv::S_OK, "second");
    ASSERT_EQ(heard.size(), 1u) << c.name;
    EXPECT_EQ(heard[0], c.heard) << c.name;
    EXPECT_EQ(finished, 1) << c.name << ": the second answer finds no requester";
  }
  int finished = 0;
  // Has no requester from the start, so its first answer already goes to the owner.
  ScriptAnswerHandler withdrawn{nullptr, [&finished] { ++finished; }};
  deliver_script_answer(withdrawn, wv::S_OK, "dropped");
  EXPECT_EQ(finished, 1);
}

TEST(PixelPrivacyAnswer, IsHandedOnceAndDroppedWithoutARequester) {
  std::vector<std::optional<std::string>> heard;
  auto requester = std::make_shared<nomvel::base::OneShotSlot<std::optional<std::string>>>(
      [&heard](std::optional<std::string> answer) { heard.push_back(std::move(answer)); });
  // The result tells whether somebody took the answer: true for the first, false once the slot is
  // spent, and false for a null requester.
  EXPECT_TRUE(deliver_pixel_privacy_answer(requester, "first"));
  EXPECT_FALSE(deliver_pixel_privacy_answer(requester, "second"));
  EXPECT_FALSE(deliver_pixel_privacy_answer(nullptr, "nobody"));
  EXPECT_EQ(heard, (std::vector<std::optional<std::string>>{"first"}));
}

// The scriptlet completion hands its task the text the call answered, or none when the call failed.
TEST(ScriptletProgramCompletion, AFailedCallHandsOnNoText) {
  for (const bool failed : {false, true}) {
    ui_thread::on_ui_thread([failed] {
      install_host();
      std::vector<std::optional<std::string>> heard;
      // The text is passed in both rounds. In the failing one it is the result code that keeps it
      // from the task.
      ASSERT_TRUE(relay_scriptlet_program_completion(failed ? wv::E_FAIL : wv::S_OK, "id-7",
                                                     [&](EngineHost&, std::optional<std::string> text) {
                                                       heard.push_back(std::move(text));
                                                     }));
      // Makes sure that nothing is left in the queue before the list is read.
      ASSERT_TRUE(drain_host_queue());
      EXPECT_EQ(heard, std::vector<std::optional<std::string>>{failed ? std::nullopt
                                                                      : std::optional<std::string>("id-7")})
          << failed;
    });
  }
}

// The running host's scriptlet table sends a replaced program's answer through that relay, while its other tasks
// (the settlement deadline here, with no native timer to hold it) stay ordinary; the answer settles the view.
TEST(ScriptletProgramCompletion, TheBoundHostSettlesAReplacementThroughTheRelay) {
  ui_thread::on_ui_thread([] {
    install_host();
    wv::fake::FakeWorld world;
    std::shared_ptr<wv::Environment> environment;
    ASSERT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/profiles/default", {},
                  [&](wv::Hr, std::shared_ptr<wv::Environment> made) { environment = std::move(made); }),
              wv::S_OK);
    // The environment arrives through a callback on the fake's loop, so the loop has to run before
    // the pointer can be checked. The controller below is fetched in the same way.
    world.run_until_idle();
    ASSERT_TRUE(environment);
    std::shared_ptr<wv::Controller> controller;
    ASSERT_EQ(environment->CreateCoreWebView2Controller(
                  wv::HWND{7}, [&](wv::Hr, std::shared_ptr<wv::Controller> made) { controller = std::move(made); }),
              wv::S_OK);
    world.run_until_idle();
    ASSERT_TRUE(controller);
    constexpr ViewKey kProfile{0x52, 1};
    ScriptletHost* bound = nullptr;
    // The exchange runs inside a host task on purpose: the answer's follow-up is then held in the
    // queue, and the view can be seen before and after it.
    ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost& host) {
      bind_content_tables(host);
      ScriptletHost& scriptlets = host.scriptlets();
      scriptlets.loop = &world.loop();
      scriptlets.sources[kProfile] = ProfileScriptletSource{std::vector<ScriptletSiteEntry>{}, "run();"};
      admit_scriptlet_view(scriptlets, kView, kProfile, *controller->get_CoreWebView2(),
                           std::make_shared<std::atomic<bool>>(true));
      // The source is changed before the replacement is asked for, because
      // replace_scriptlet_program is given the profile's key and not the new text.
      scriptlets.sources[kProfile] = ProfileScriptletSource{std::vector<ScriptletSiteEntry>{}, "run(2);"};
      replace_scriptlet_program(scriptlets, kProfile);
      // Lets the fake browser answer while the host is still busy, so the relay posts its task but
      // cannot run it yet.
      world.run_until_idle();
      // The host is busy with this task: what the answer posted waits in the queue, and runs once it ends.
      std::vector<HostTask> queued;
      while (auto task = pop_host_task()) queued.push_back(std::move(*task));
      // Counts by class, so other queued tasks such as the settlement deadline do not disturb the
      // result. Just one ViewState task may come from the answer.
      EXPECT_EQ(std::ranges::count(queued, HostTaskClass::ViewState, &HostTask::task_class), 1);
      // Looking at the tasks took them out of the queue. Without putting them back, the answer
      // would never be handled and the view would stay pending.
      while (!queued.empty()) {
        requeue_host_task(std::move(queued.back()));
        queued.pop_back();
      }
      // The browser has answered by now, but the state changes with the queued task and not with
      // the answer itself.
      EXPECT_EQ(scriptlets.views.at(kView).registration->try_borrow()->state, ScriptletState::Pending);
      bound = &scriptlets;
    }));
    ASSERT_TRUE(drain_host_queue());
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->views.at(kView).registration->try_borrow()->state, ScriptletState::Registered);
    // The page holds the new program alone: the first one, "run();", must be gone and not merely
    // followed by the second.
    EXPECT_EQ(world.document_scripts(*bound->views.at(kView).web_view), std::vector<std::string>{"run(2);"});
    // The fake world is local to this body, while the tables belong to the host. Views and
    // settlements are cleared and the controller closed while the world they refer to still
    // exists.
    bound->views.clear();
    bound->settlements.clear();
    controller->Close();
    world.run_until_idle();
  });
}

class PopupAttachmentRelay : public wv::fake::FakeWorldTest {};

TEST_F(PopupAttachmentRelay, APopupTheHostCannotTakeIsClosedAndItsCallbackTold) {
  for (const bool taken : {true, false}) {
    auto opened = open_view("/profiles/default", wv::HWND{7});
    ASSERT_TRUE(opened.controller);
    // The world's call log keeps growing over both rounds, so closes are measured as a difference
    // from this count.
    const auto closes_before = std::ranges::count(world.calls(), std::string("Close"));
    bool cleared = false;
    std::vector<std::string> told;
    PopupAttachment attachment;
    attachment.take = [taken] { return taken; };
    attachment.clear_shared_slot = [&] { cleared = true; };
    attachment.controller = opened.controller;
    attachment.callback = [&](std::string_view text) { told.emplace_back(text); };
    // The result repeats what take answered. On a refusal the relay also clears the shared slot,
    // closes the controller once and tells the callback; a taken popup sees none of this.
    EXPECT_EQ(relay_popup_attachment(std::move(attachment)), taken);
    EXPECT_EQ(cleared, !taken);
    EXPECT_EQ(std::ranges::count(world.calls(), std::string("Close")) - closes_before, taken ? 0 : 1);
    EXPECT_EQ(told, taken ? std::vector<std::string>{} : std::vector<std::string>{std::string(kPopupOwnershipUnavailable)});
    // A taken popup is left open by the relay, so the test closes it, and does so after the closes
    // were counted.
    if (taken) EXPECT_EQ(opened.controller->Close(), wv::S_OK);
    world.run_until_idle();
  }
}

// ---- Exited browser processes -------------------------------------------------------------------------------------

TEST(ExitedProcessProfiles, OnlyAnEndedHeldProcessOfTheAskedIdAndAWantedProfileIsYielded) {
  nomvel::platform::SleepingChild ended;
  nomvel::platform::SleepingChild running;
  const std::uint32_t ended_pid = ended.identity().pid;
  const std::uint32_t running_pid = running.identity().pid;
  ASSERT_NE(ended_pid, 0u);
  ASSERT_NE(running_pid, 0u);
  // Both handles are opened while the two children still run. The one for the first child is then
  // held across its exit, which is the state the look-up has to recognise.
  const auto ended_handle = open_browser_process(ended_pid);
  const auto running_handle = open_browser_process(running_pid);
  ASSERT_TRUE(ended_handle && running_handle);
  ended.exit_now();
  // Static, so that the lambdas below can use the key by reference without capturing it.
  static constexpr ViewKey kProfile{0x99, 1};
  static constexpr std::uint8_t kState = 2;
  struct Case {
    const char* name;
    // Each row starts from a set-up that yields the profile and breaks one condition of it; the
    // first row changes nothing and shows that the set-up itself is accepted.
    std::function<void(ProfileBrowserProcess&, ExitedProcessQuery&, ViewKeySet& excluded, ViewKeySet& also)> change;
    bool yielded;
  } const cases[] = {
      {"ended, asked, wanted", {}, true},
      {"still running",
       [&](ProfileBrowserProcess& p, ExitedProcessQuery& q, ViewKeySet&, ViewKeySet&) {
         p.handle = *running_handle;
         // The id is changed in the record and in the query alike. They still agree, so the
         // running process is the one reason left to refuse.
         p.process_id = q.process_id = running_pid;
       },
       false},
      {"another id recorded", [](ProfileBrowserProcess& p, auto&, auto&, auto&) { ++p.process_id; }, false},
      {"not a candidate", [](auto&, ExitedProcessQuery& q, auto&, auto&) { q.candidates = nullptr; }, false},
      {"excluded", [](auto&, auto&, ViewKeySet& excluded, auto&) { excluded.insert(kProfile); }, false},
      {"excluded by the second set", [](auto&, auto&, auto&, ViewKeySet& also) { also.insert(kProfile); }, false},
      {"record in another state", [](ProfileBrowserProcess& p, auto&, auto&, auto&) { p.record_state = 1; }, false},
      {"no process held", [](ProfileBrowserProcess& p, auto&, auto&, auto&) { p.handle.reset(); }, false},
  };
  for (const Case& c : cases) {
    ProfileBrowserProcess process{*ended_handle, ended_pid, kState};
    const ViewKeySet candidates{kProfile};
    ViewKeySet excluded;
    ViewKeySet also_excluded;
    // The query points at the sets, so a key that a row inserts afterwards is still seen by the
    // look-up.
    ExitedProcessQuery query{ended_pid, &candidates, &excluded, &also_excluded, kState};
    // Has to come before the record is put into the map, which stores a copy: a later change to
    // the local record would not reach it.
    if (c.change) c.change(process, query, excluded, also_excluded);
    ViewKeyMap<ProfileBrowserProcess> processes;
    processes.emplace(kProfile, process);
    EXPECT_EQ(exited_process_profiles(processes, query),
              c.yielded ? std::vector<ViewKey>{kProfile} : std::vector<ViewKey>{})
        << c.name;
  }
}

}  // namespace event_relays_test
