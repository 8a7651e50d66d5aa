// The four decision-preference commands in a real host on the manual clock, over a real store and the credential
// store stand-in: the test plays the shell, answering the current-profile requests (or not), and the main window's
// events and the Work diagnostic lines are recorded.

#include "nomvel/desktop/work_decision.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nomvel/agentic/provider_transport/provider_keys.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/platform/fake_credential_store.hpp"
#include "real_store.hpp"
#include "shell_call_rig.hpp"

namespace work_decision_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;

// Drives the decision-preference commands through a real host and checks both the answer and what
// is left behind: the stored setting, the credential, the notices to the window and the log lines.
// The rig assembles the host's state; its call sends one command, serves the shell's requests
// until an answer comes and returns it parsed. The cache of the key's presence outlives a rig, so
// it is reset when a rig is built and when it goes. The last test works on that cache type alone.
constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr std::string_view kOtherProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";
const std::string kKeyTarget(agentic::provider_transport::kHostedServiceKeyTarget);

// Runs the command bodies with ManualTimer, so their time limits follow the test's clock. The last
// line takes any name not matched above: a new command needs its own line before it, or it would
// clear the key.
asio::awaitable<CommandAnswer> manual_decision_body(const CommandCall& call) {
  const std::string_view name = call.command.name;
  if (name == "work_decision_preference") return work_decision_preference_body<ManualTimer>(call);
  if (name == "work_set_decision_preference") return work_set_decision_preference_body<ManualTimer>(call);
  if (name == "work_set_decision_key") return work_set_decision_key_body<ManualTimer>(call);
  return work_clear_decision_key_body<ManualTimer>(call);
}

// What the shell answers to the current-profile request: its profile, another one, or nothing at all.
enum class Served { Expected, Other, Silent };

// What the commands push out is kept in scripts and lines behind the mutex, since the callbacks
// may run on another thread while the test reads. The store and the credentials are members, so a
// test can look past the answer at what was really kept.
struct DecisionCommands : shell_call_rig::ShellCallRig {
  DecisionCommands() : ShellCallRig("work_decision_preference", &manual_decision_body) {
    // State is looked up by type, so the store's port and the fake credentials are registered as
    // the interfaces and not as their own classes.
    host.state().manage(std::static_pointer_cast<app::AppStorePort>(store.port()));
    host.state().manage(std::static_pointer_cast<platform::credentials::CredentialStore>(credentials));
    host.state().manage(std::make_shared<MainThreadRunner>(MainThreadRunner{[](std::move_only_function<void()> f) {
      f();
      return true;
    }}));
    host.state().manage(std::make_shared<WebviewScriptRunner>(WebviewScriptRunner{[this](std::string_view label, std::string script) {
      const std::lock_guard lock(mutex);
      scripts.push_back(std::string(label) + " " + script);
      return true;
    }}));
    base::install_work_diagnostic_sink([this](std::string_view line) {
      const std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
    // The cache is the process's: each case starts from what the credential store holds.
    decision_key_presence().begin_change();
  }
  ~DecisionCommands() {
    // Taken out before the members go: the sink captures this and writes into lines under mutex.
    base::install_work_diagnostic_sink(nullptr);
    decision_key_presence().begin_change();
  }

  // Sends the command and plays the shell until it answers: every current-profile request is answered as `served`
  // says (a silent shell lets the 4-second wait run out).
  WorkDecisionPreferenceV1 call(std::string_view command, std::string arguments = "",
                                std::string_view label = "main", std::string_view profile = kProfile,
                                Served served = Served::Expected) {
    host.clear();
    // The arguments come as bare JSON members without braces. A choice is appended after the
    // profile and a comma; an empty string leaves the profile as the only member.
    std::string body = R"({"expectedProfile":")" + std::string(profile) + "\"";
    if (!arguments.empty()) body += "," + arguments;
    future_invokes::invoke_quietly(host, io, label, command, body + "}");
    run(served);
    EXPECT_EQ(host.answers().size(), 1u) << command;
    if (host.answers().empty()) return {};
    const InvokeAnswer answer = host.answers().front();
    EXPECT_TRUE(answer.ok) << answer.json;
    // Kept as raw text, so a test can search exactly what was sent for a leaked key.
    answers.push_back(answer.json);
    auto read = json::read<WorkDecisionPreferenceV1>(answer.json, {});
    EXPECT_TRUE(read) << answer.json;
    return read ? *read : WorkDecisionPreferenceV1{};
  }
  // Gives up after 2,000 rounds of at least 1 ms each; call then reports that no answer came.
  void run(Served served) {
    for (int i = 0; i < 2'000 && host.answers().empty(); ++i) answer_requests(served);
  }
  // Empties the shell's queue first and lets the host run afterwards, so a command that resumes on
  // its reply can queue its next request for the following round.
  void answer_requests(Served served) {
    while (shell.queued() > 0) {
      app::ShellMessage asked = take_call(141);
      auto reply = asked.detach<base::ReplySender<app::ShellScopeReply>>(8);
      if (!reply) continue;
      if (served == Served::Silent) {
        unanswered.push_back(std::move(*reply));  // held open: only the time limit ends the wait
        continue;
      }
      const auto id = core::parse_canonical_ulid(served == Served::Expected ? kProfile : kOtherProfile);
      static_cast<void>(reply->send(app::ShellScopeReply{0, core::ids::ProfileId(*id), false}));
    }
    settle();
    // The store and the credential store answer on the blocking pool's threads.
    std::this_thread::sleep_for(1ms);
  }
  std::vector<std::string> events() {
    const std::lock_guard lock(mutex);
    return scripts;
  }
  std::vector<std::string> logged() {
    const std::lock_guard lock(mutex);
    return lines;
  }

  real_store::RealStore store{"nomvel-work-decision", clock};
  std::shared_ptr<platform::credentials::FakeCredentialStore> credentials =
      std::make_shared<platform::credentials::FakeCredentialStore>();
  std::mutex mutex;
  std::vector<std::string> scripts;
  std::vector<std::string> lines;
  std::vector<std::string> answers;
  std::vector<base::ReplySender<app::ShellScopeReply>> unanswered;
};

using Choice = WorkDecisionChoiceV1;

// Takes one profile through every choice twice, first without a key and then with one. All steps
// share a rig, because the count of notices at the end covers the whole sequence.
TEST(WorkDecisionPreference, TheStoredChoiceAndTheKeyGiveTheChoiceInForce) {
  DecisionCommands rig;
  const auto fresh = rig.call("work_decision_preference");
  EXPECT_EQ(fresh, (WorkDecisionPreferenceV1{1, std::string(kProfile), Choice::Recommended, Choice::Standard, false,
                                             std::nullopt}));
  EXPECT_EQ(rig.logged(), std::vector<std::string>{
                              "work: phase=decision_preference choice=recommended effective=standard typesafe_key=false"});

  struct Case {
    const char* choice;
    Choice effective_without_key;
    Choice effective_with_key;
  };
  // Only recommended depends on the key and falls back to standard without one. It stands last, so
  // the key set after the first loop meets a stored recommended and lifts the effective choice by
  // itself.
  const Case cases[] = {{"off", Choice::Off, Choice::Off},
                        {"standard", Choice::Standard, Choice::Standard},
                        {"recommended", Choice::Standard, Choice::Recommended}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    const auto set = rig.call("work_set_decision_preference", std::string(R"("choice":")") + c.choice + "\"");
    EXPECT_EQ(set.error, std::nullopt);
    EXPECT_EQ(decision_choice_text(set.choice), c.choice);
    EXPECT_EQ(set.effective, c.effective_without_key);
    EXPECT_EQ(rig.store.setting("work.decisions." + std::string(kProfile)), c.choice);
  }
  // The spaces around the key are accepted, unlike an inner space, which the key test below sees
  // refused.
  const auto keyed = rig.call("work_set_decision_key", R"("secret":"  k3y  ")");
  EXPECT_EQ(keyed.error, std::nullopt);
  EXPECT_TRUE(keyed.typesafe_key_present);
  EXPECT_EQ(keyed.effective, Choice::Recommended);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    const auto set = rig.call("work_set_decision_preference", std::string(R"("choice":")") + c.choice + "\"");
    EXPECT_EQ(set.effective, c.effective_with_key);
  }
  // Every change told the main window to read again, naming the profile and nothing else.
  const std::string notice = "nomvel:work-decision-preference-changed";
  const auto events = rig.events();
  // The first read learnt that no key is stored; six choices and the key followed.
  ASSERT_EQ(events.size(), 8u);
  for (const std::string& event : events) {
    EXPECT_TRUE(event.starts_with("main ")) << event;
    EXPECT_NE(event.find(notice), std::string::npos) << event;
    EXPECT_NE(event.find(R"({"profile":")" + std::string(kProfile) + "\"}"), std::string::npos) << event;
    // Each change of the same profile says the same: the front-end reads the value itself.
    EXPECT_EQ(event, events.front());
  }
}

// Every row ends in an answer of the same shape: the default choices, no key, the error, and the
// profile exactly as it was sent, even when malformed.
TEST(WorkDecisionPreference, AProfileTheShellDoesNotServeEndsTheCommandEarly) {
  using Failure = WorkFailureV1;
  using Before = DecisionCommands::Before;
  struct Case {
    const char* name;
    std::string_view label;
    std::string_view profile;
    Served served;
    Before before;
    Failure error;
  };
  const Case cases[] = {
      {"the panel", "panel", kProfile, Served::Expected, Before::Nothing, Failure::Unavailable},
      {"shutdown begun", "main", kProfile, Served::Expected, Before::ShutdownBegun, Failure::Shutdown},
      {"a profile in lower case", "main", "01hzx3k5q8m4n7p2r9s6t1v0wy", Served::Expected, Before::Nothing,
       Failure::Invalid},
      {"a profile of 25 characters", "main", "01HZX3K5Q8M4N7P2R9S6T1V0W", Served::Expected, Before::Nothing,
       Failure::Invalid},
      {"no shell answer within 4 s", "main", kProfile, Served::Silent, Before::Nothing, Failure::Unavailable},
      {"another profile served", "main", kProfile, Served::Other, Before::Nothing, Failure::ProfileUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionCommands rig;
    rig.set_up(c.before);
    // Both commands write when they succeed, so a refusal that came too late would show as a
    // stored setting or key.
    for (const std::string_view command : {"work_set_decision_preference", "work_set_decision_key"}) {
      const std::string arguments = command == "work_set_decision_key" ? R"("secret":"k3y")" : R"("choice":"off")";
      const auto answer = rig.call(command, arguments, c.label, c.profile, c.served);
      EXPECT_EQ(answer, (WorkDecisionPreferenceV1{1, std::string(c.profile), Choice::Recommended, Choice::Standard,
                                                  false, c.error}))
          << command;
    }
    // Nothing may be left behind, not even the notice that a first look at the key sends.
    EXPECT_FALSE(rig.store.setting("work.decisions." + std::string(kProfile)));
    EXPECT_FALSE(rig.credentials->holds(kKeyTarget));
    EXPECT_TRUE(rig.events().empty());
  }
}

// The rows share one rig and the accepted key comes last. The stored column is also checked
// against the credential store, where a refused row placed after it would still find that key.
TEST(WorkDecisionKey, TheKeysFormAndTheStoresLimitDecideWhatIsStoredAndNothingLeaksTheKey) {
  DecisionCommands rig;
  struct Case {
    const char* name;
    std::string secret;
    std::optional<WorkFailureV1> error;
    bool stored;
  };
  const Case cases[] = {
      {"spaces only", "   ", WorkFailureV1::Invalid, false},
      {"an inner space", "a b", WorkFailureV1::Invalid, false},
      {"4,097 bytes", std::string(4097, 'k'), WorkFailureV1::Invalid, false},
      // The form allows 4,096 bytes, the credential holds at most 1,024: refused there, never reported present.
      {"1,025 bytes", std::string(1025, 'k'), WorkFailureV1::Invalid, false},
      {"1,024 bytes", std::string(1024, 'q'), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = rig.call("work_set_decision_key", R"("secret":")" + c.secret + "\"");
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.typesafe_key_present, c.stored);
    EXPECT_EQ(rig.credentials->holds(kKeyTarget), c.stored);
  }
  EXPECT_EQ(rig.call("work_decision_preference").effective, Choice::Recommended);
  // Only the accepted key is made of q, so four in a row stand for any sizeable piece of it. The
  // three loops cover the raw answers, the scripts sent to the window and the diagnostic lines.
  for (const std::string& text : rig.answers) EXPECT_EQ(text.find("qqqq"), std::string::npos) << text;
  for (const std::string& text : rig.events()) EXPECT_EQ(text.find("qqqq"), std::string::npos) << text;
  for (const std::string& text : rig.logged()) EXPECT_EQ(text.find("qqqq"), std::string::npos) << text;

  // Clearing takes back what the key gave: the credential goes, and the unchanged recommended
  // choice falls to standard.
  const auto cleared = rig.call("work_clear_decision_key");
  EXPECT_EQ(cleared.error, std::nullopt);
  EXPECT_FALSE(cleared.typesafe_key_present);
  EXPECT_EQ(cleared.effective, Choice::Standard);
  EXPECT_FALSE(rig.credentials->holds(kKeyTarget));
  // Clearing again, with none stored, still succeeds.
  EXPECT_EQ(rig.call("work_clear_decision_key"),
            (WorkDecisionPreferenceV1{1, std::string(kProfile), Choice::Recommended, Choice::Standard, false,
                                      std::nullopt}));
}

// A failed write leaves open whether a key is stored, so the cache has to hold kUnknown rather
// than a guess. The next read command then asks the store again and settles it as absent.
TEST(WorkDecisionKey, AFailingCredentialStoreIsUnavailableAndThePresenceIsReadAgain) {
  DecisionCommands rig;
  rig.credentials->fail_next(platform::credentials::CredentialStoreError::Platform, 4);
  const auto failed = rig.call("work_set_decision_key", R"("secret":"k3y")");
  EXPECT_EQ(failed.error, WorkFailureV1::Unavailable);
  EXPECT_EQ(decision_key_presence().seen().state, DecisionKeyPresenceCache::kUnknown);
  EXPECT_FALSE(rig.call("work_decision_preference").typesafe_key_present);
  EXPECT_EQ(decision_key_presence().seen().state, DecisionKeyPresenceCache::kAbsent);
}

// Both commands are sent before either is served, which is why call, made for a single answer, is
// not used. The set came first, so its write must precede the removal; the other order would leave
// the key stored.
TEST(WorkDecisionKey, TwoKeyCommandsAtOnceWriteOneAfterTheOtherAndTheLastOneStands) {
  DecisionCommands rig;
  rig.host.clear();
  future_invokes::invoke_quietly(rig.host, rig.io, "main", "work_set_decision_key",
                                 R"({"expectedProfile":")" + std::string(kProfile) + R"(","secret":"first-key"})");
  future_invokes::invoke_quietly(rig.host, rig.io, "main", "work_clear_decision_key",
                                 R"({"expectedProfile":")" + std::string(kProfile) + R"("})");
  for (int i = 0; i < 2'000 && rig.host.answers().size() < 2; ++i) rig.answer_requests(Served::Expected);
  ASSERT_EQ(rig.host.answers().size(), 2u);
  std::vector<platform::credentials::FakeCredentialCall> order;
  for (const auto& record : rig.credentials->calls()) {
    // Reads are left out, since they change nothing and only the order of the changes is tested.
    if (record.call != platform::credentials::FakeCredentialCall::read) order.push_back(record.call);
  }
  EXPECT_EQ(order, (std::vector{platform::credentials::FakeCredentialCall::write,
                                platform::credentials::FakeCredentialCall::remove}));
  EXPECT_FALSE(rig.credentials->holds(kKeyTarget));
  EXPECT_EQ(decision_key_presence().seen().state, DecisionKeyPresenceCache::kAbsent);
}

// A note of the key's presence counts only while the generation it was seen under is current. Here
// a reader looks, a change begins, and the reader's true arrives too late. The results also tell
// whether the state moved: absent to absent gives false, absent to present gives true.
TEST(WorkDecisionPresence, ARaceLostToAKeyChangeStoresNothing) {
  DecisionKeyPresenceCache cache;
  const auto seen = cache.seen();
  cache.begin_change();
  EXPECT_FALSE(cache.note_presence(seen.generation, true));
  EXPECT_TRUE(cache.end_change(false));
  EXPECT_EQ(cache.seen().state, DecisionKeyPresenceCache::kAbsent);
  EXPECT_FALSE(cache.note_presence(cache.seen().generation, false));  // unchanged: no notice
  EXPECT_TRUE(cache.note_presence(cache.seen().generation, true));
}

}  // namespace work_decision_test
