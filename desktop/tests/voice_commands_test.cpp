// The voice settings commands on a real store in a fresh folder, with a scripted voice system (the recognizer and
// the microphone are the system's), each invoke run as its future on an io_context the test drives.

#include "nomvel/desktop/voice_commands.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "admission_stand_ins.hpp"
#include "future_invokes.hpp"
#include "held_gate.hpp"
#include "nomvel/app/shell/voice_settings.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "real_store.hpp"

namespace voice_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using platform::host::InvokeAnswer;
using platform::host::json_body;
using voice_ipc::VoiceEngineV1;

// Drives the voice commands by name through a recording invoke host and checks the answers, the
// stored settings, the session phase and the recorded side effects. Three fixtures share the
// pattern: each puts its test doubles into the host's state under their interface types before the
// first invoke, and the tests then script the doubles and call commands as a window label.
// VoiceCommands covers settings, VoiceTakes covers stopping and cancelling a running take, and
// VoiceStarts covers opening the microphone. Captures, transcriptions and the take host write into
// one shared TakeRecord, so a test can check the order of what was done across them.
class ScriptedVoiceSystem final : public VoiceSystem {
 public:
  std::vector<VoiceEngineV1> usable_cloud_engines() override { return cloud; }
  std::vector<std::string> preferred_languages() override { return {"de-CH", "en-US"}; }
  std::optional<std::string> on_device_locale(const std::optional<std::string>& language) override {
    // No language means the system's own, "de-CH", the first of the preferred languages. With
    // recognized = {"en-US"}, a null language therefore gives nullopt, while "en-US" gives itself.
    const std::string wanted = language.value_or("de-CH");
    return recognized.contains(wanted) ? std::optional<std::string>(wanted) : std::nullopt;
  }
  VoicePermissionV1 microphone_permission() override { return VoicePermissionV1::Granted; }

  // Tests change these two between invokes, and the overrides read them at each call, so a new
  // script needs no new fixture. Both start empty: no cloud engine and no recognized language.
  std::vector<VoiceEngineV1> cloud;
  std::set<std::string> recognized;
};

// Settings fixture: a real store and the scripted system, with command futures run on an
// io_context that moves only while status_of or a test runs it.
class VoiceCommands : public ::testing::Test {
 protected:
  VoiceCommands() {
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::static_pointer_cast<app::AppStorePort>(store.port()));
    host.state().manage(std::static_pointer_cast<VoiceSystem>(system));
  }
  // The answer as a status, once the io_context has run the future to its end.
  VoiceStatusV1 status_of(std::string_view label, std::string_view command, const std::string& body) {
    // Answers pile up in the host over a test, so the wait is for one more than there were, not
    // for any answer at all.
    const std::size_t before = host.answers().size();
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(body));
    // An io_context that has run out of work stays stopped until restart, and run_one would then
    // return at once without running anything. The limit of 1000 rounds lets a command that keeps
    // running handlers without answering fail the test instead of looping on.
    for (int i = 0; i < 1000 && host.answers().size() == before; ++i) {
      io.restart();
      io.run_one();
    }
    static_cast<void>(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(host.answers().size(), before + 1);
    // Without a new answer, last() would belong to an earlier call, so an empty status is returned
    // after the failed expectation.
    if (host.answers().size() == before) return {};
    EXPECT_TRUE(host.last()->ok);
    auto read = json::read<VoiceStatusV1>(host.last()->json, json::persisted);
    EXPECT_TRUE(read) << host.last()->json;
    return read ? *read : VoiceStatusV1{};
  }
  // Tells apart a setting that was not written (nullopt) and one that was cleared (an empty text).
  std::optional<std::string> stored(std::string_view key) { return store.setting(key); }

  // Members are built in this order and destroyed in reverse: the store needs the clock, and the
  // host's callback uses the io_context, so the host comes last.
  platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  real_store::RealStore store{"nomvel-voice-commands", clock};
  std::shared_ptr<ScriptedVoiceSystem> system = std::make_shared<ScriptedVoiceSystem>();
  // Each invoke becomes the future registered for its command name, spawned on the fixture's
  // io_context. Nothing runs until the test drives that context.
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, command_future_body(invoke.command));
  }};
};

TEST_F(VoiceCommands, ALanguageIsStoredOnlyWhenItIsATag) {
  system->recognized = {"en-US"};
  VoiceStatusV1 status = status_of("main", "voice_choose_language", R"({"language":"en-US"})");
  EXPECT_EQ(stored("voice.language"), "en-US");
  EXPECT_EQ(status.language, "en-US");
  EXPECT_EQ(status.on_device, "en-US");
  // This list holds the preferred languages of the system, not the recognized ones: "de-CH" is in
  // it although just "en-US" is recognized.
  EXPECT_EQ(status.languages, (std::vector<std::string>{"de-CH", "en-US"}));
  // An underscore, a single letter, a trailing hyphen and digits alone are all turned down. The
  // command still answers successfully, with the unchanged status, so the refusal shows in the
  // values and not in ok.
  for (const char* refused : {"en_US", "e", "en-", "123"}) {
    SCOPED_TRACE(refused);
    status = status_of("main", "voice_choose_language", std::string(R"({"language":")") + refused + "\"}");
    EXPECT_EQ(stored("voice.language"), "en-US");
    EXPECT_EQ(status.language, "en-US");  // the previous language: the choice was not taken
  }
  status = status_of("main", "voice_choose_language", R"({"language":null})");
  // Choosing no language stores an empty text; the key is not removed. The status reports it as no
  // language.
  EXPECT_EQ(stored("voice.language"), "");
  EXPECT_EQ(status.language, std::nullopt);
  EXPECT_EQ(status.on_device, std::nullopt);  // the system's own "de-CH" is not recognized
}

TEST_F(VoiceCommands, TheEffectiveEngineFollowsTheChoiceThenTheDeviceThenTheFirstUsableCloud) {
  struct Case {
    const char* name;
    std::vector<VoiceEngineV1> cloud;
    std::set<std::string> recognized;
    std::optional<VoiceEngineV1> effective;
    std::vector<VoiceEngineV1> engines;
  };
  // Groq is chosen in each case, and what is usable decides. With Groq in the cloud list it wins
  // over a recognizing device; without it the device wins; with neither, OpenAi as the first cloud
  // engine does; with nothing there is no effective engine. The engines list puts the device
  // first, then the cloud engines in their given order.
  const std::vector<Case> cases = {
      {"groq usable", {VoiceEngineV1::OpenAi, VoiceEngineV1::Groq}, {"de-CH"}, VoiceEngineV1::Groq,
       {VoiceEngineV1::OnDevice, VoiceEngineV1::OpenAi, VoiceEngineV1::Groq}},
      {"device recognizes", {}, {"de-CH"}, VoiceEngineV1::OnDevice, {VoiceEngineV1::OnDevice}},
      {"openai only", {VoiceEngineV1::OpenAi}, {}, VoiceEngineV1::OpenAi, {VoiceEngineV1::OpenAi}},
      {"nothing", {}, {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system->cloud = c.cloud;
    system->recognized = c.recognized;
    const VoiceStatusV1 status = status_of("main", "voice_choose_engine", R"({"engine":"groq"})");
    EXPECT_EQ(stored("voice.engine"), "groq");
    // The choice is kept and reported even when Groq can't be used, so it takes effect again once
    // it is usable.
    EXPECT_EQ(status.chosen, VoiceEngineV1::Groq);
    EXPECT_EQ(status.effective, c.effective);
    EXPECT_EQ(status.engines, c.engines);
    EXPECT_EQ(status.microphone, VoicePermissionV1::Granted);
  }
  // The last case left no cloud engine and no recognized language, so clearing the choice leaves
  // both chosen and effective empty.
  const VoiceStatusV1 none = status_of("main", "voice_choose_engine", R"({"engine":null})");
  EXPECT_EQ(stored("voice.engine"), "");
  EXPECT_EQ(none.chosen, std::nullopt);
  // A plain status read from another window must equal the answer of the choosing command in every
  // compared field.
  EXPECT_EQ(status_of("browser-2", "voice_status", "{}"), none);
}

TEST_F(VoiceCommands, ARefusedCallerGetsTheEmptyStatusAndNothingIsWritten) {
  // The argument spells the engine "open_ai" while the store keeps "openai"; the check on the
  // stored value below depends on that difference.
  status_of("main", "voice_choose_engine", R"({"engine":"open_ai"})");
  status_of("main", "voice_choose_language", R"({"language":"fr"})");
  // With a usable engine there is something to report, so an empty status for the panel must come
  // from the refusal and not from an empty system.
  system->cloud = {VoiceEngineV1::OpenAi};
  // status_of expects ok, so a refused caller gets a successful answer with an empty status, not
  // an error.
  EXPECT_EQ(status_of("panel", "voice_choose_engine", R"({"engine":"groq"})"), empty_voice_status());
  EXPECT_EQ(status_of("panel", "voice_choose_language", R"({"language":"en"})"), empty_voice_status());
  EXPECT_EQ(status_of("panel", "voice_status", "{}"), empty_voice_status());
  EXPECT_EQ(stored("voice.engine"), "openai");
  EXPECT_EQ(stored("voice.language"), "fr");
  // The literals join into one text that fixes the key order. The microphone reads "undetermined"
  // although the scripted system says Granted: the empty status reveals nothing of the real
  // permission.
  EXPECT_EQ(json::write(empty_voice_status()),
            R"({"version":1,"engines":[],"chosen":null,"effective":null,"language":null,"languages":[],)"
            R"("on_device":null,"microphone":"undetermined"})");
}

TEST_F(VoiceCommands, AnUnknownEngineIsADecodingFailure) {
  ::testing::internal::CaptureStderr();
  // Invoked directly because status_of expects a successful answer, and this one has to fail while
  // the arguments are decoded.
  host.invoke("main", "voice_choose_engine", json_body(R"({"engine":"whisper"})"));
  for (int i = 0; i < 10 && host.answers().empty(); ++i) {
    io.restart();
    // poll runs what is ready and doesn't block, so ten rounds end quickly even if no answer
    // comes.
    io.poll();
  }
  static_cast<void>(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(host.answers().size(), 1u);
  EXPECT_FALSE(host.last()->ok);
  // Nothing was written at all: the key is absent, not empty as after a null choice.
  EXPECT_EQ(stored("voice.engine"), std::nullopt);
}

// ---- Takes ------------------------------------------------------------------------------------------------------

// The recognizer's side: captures and transcriptions that record what was done to them, and the events sent.
struct TakeRecord {
  std::vector<std::string> done;  // "stopped <take>", "transcribing <take>", "aborted <take>", "opened <page>"
  // Kept apart from done, so the order between an event and an action is not recorded.
  std::vector<voice_ipc::VoiceChanged> events;
};

// A capture that notes an explicit stop. Destroying it without stop leaves no trace, so the tests
// can tell being stopped from being handed on or dropped.
class RecordedCapture final : public VoiceCapture {
 public:
  RecordedCapture(std::shared_ptr<TakeRecord> record, std::uint32_t take) : record_(std::move(record)), take_(take) {}
  void stop() override { record_->done.push_back("stopped " + std::to_string(take_)); }

 private:
  // Shared, because the capture is moved into the session or the take host and the record must
  // remain readable for the test.
  std::shared_ptr<TakeRecord> record_;
  std::uint32_t take_;
};

// The running task a cancel has to abort; like the capture, it notes just the explicit call.
class RecordedTranscription final : public VoiceTranscription {
 public:
  RecordedTranscription(std::shared_ptr<TakeRecord> record, std::uint32_t take)
      : record_(std::move(record)), take_(take) {}
  void abort() override { record_->done.push_back("aborted " + std::to_string(take_)); }

 private:
  std::shared_ptr<TakeRecord> record_;
  std::uint32_t take_;
};

// Stands in for what a session calls out to: events, transcription, stopping a capture and opening
// a settings page. Each records and returns at once, so a test can check right after the call.
class RecordingTakeHost final : public VoiceTakeHost {
 public:
  explicit RecordingTakeHost(std::shared_ptr<TakeRecord> record) : record_(std::move(record)) {}
  void voice_changed(const voice_ipc::VoiceChanged& event) override { record_->events.push_back(event); }
  void voice_levels(const voice_ipc::VoiceLevels&) override {}
  // Takes over the capture and lets it go on return without calling stop. A stopped take therefore
  // records "transcribing 7" alone, with no "stopped 7".
  std::shared_ptr<VoiceTranscription> start_transcription(std::unique_ptr<VoiceCapture> capture, VoiceEngineV1,
                                                          std::uint32_t take) override {
    EXPECT_NE(capture, nullptr);
    record_->done.push_back("transcribing " + std::to_string(take));
    // Runs before the task is returned, at a moment when the session has asked for a transcription
    // but doesn't hold it yet. A test uses this to cancel in that gap.
    if (during_start) during_start();
    return std::make_shared<RecordedTranscription>(record_, take);
  }
  // Stops at once instead of later, so "stopped" is already recorded when the cancel returns.
  void stop_capture_later(std::unique_ptr<VoiceCapture> capture) override { capture->stop(); }
  // Reports success each time, so a false answer from the privacy command comes from the command
  // itself.
  bool open_settings_page(std::string_view address) override {
    record_->done.push_back("opened " + std::string(address));
    return true;
  }
  std::function<void()> during_start;

 private:
  std::shared_ptr<TakeRecord> record_;
};

// Fixture for takes already under way. It needs no store, voice system or io_context, since stop,
// cancel and the privacy page answer during the invoke.
class VoiceTakes : public ::testing::Test {
 protected:
  VoiceTakes() {
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(session);
    host.state().manage(std::static_pointer_cast<VoiceTakeHost>(takes));
  }
  // Brings an idle session to Listening in the required order: begin_take claims it, then
  // start_listening hands over the capture. Null from start_listening means the session kept the
  // capture; otherwise it comes back to the caller.
  void listen(std::uint32_t take, VoiceEngineV1 engine) {
    ASSERT_TRUE(session->begin_take(take, engine));
    EXPECT_EQ(session->start_listening(take, std::make_unique<RecordedCapture>(record, take)), nullptr);
  }
  std::optional<InvokeAnswer> call(std::string_view label, std::string_view command, const std::string& body) {
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(body));
    static_cast<void>(::testing::internal::GetCapturedStderr());
    // The last answer is read straight after the invoke, so this helper suits commands that answer
    // before invoke returns.
    return host.last();
  }

  std::shared_ptr<TakeRecord> record = std::make_shared<TakeRecord>();
  std::shared_ptr<VoiceSession> session = std::make_shared<VoiceSession>();
  std::shared_ptr<RecordingTakeHost> takes = std::make_shared<RecordingTakeHost>(record);
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  // Goes through the process-wide command table instead of a future on an io_context, as the other
  // two fixtures do.
  platform::host::RecordingInvokeHost host{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), AsyncCommandSpawner{}, invoke.command, invoke.context,
                                   invoke.body, invoke.resolver);
  }};
};

const InvokeAnswer kTrue{true, "true"};
// A successful answer whose JSON is false. It differs from a failed invoke, where ok itself is
// false.
const InvokeAnswer kFalse{true, "false"};

TEST_F(VoiceTakes, AStopOfThePreviousTakeLeavesTheNewerOneRecording) {
  listen(7, VoiceEngineV1::Groq);
  // The take number guards against a late stop: 6 doesn't match the running 7, so the session goes
  // on listening and nothing is recorded.
  EXPECT_EQ(call("main", "voice_stop", R"({"take":6})"), kFalse);
  EXPECT_EQ(session->phase(), VoicePhase::Listening);
  EXPECT_TRUE(record->done.empty());
  EXPECT_EQ(call("panel", "voice_stop", R"({"take":7})"), kFalse);  // a refused caller changes nothing
  EXPECT_EQ(session->phase(), VoicePhase::Listening);

  EXPECT_EQ(call("browser-2", "voice_stop", R"({"take":7})"), kTrue);
  EXPECT_EQ(session->phase(), VoicePhase::Transcribing);
  EXPECT_EQ(record->done, (std::vector<std::string>{"transcribing 7"}));
  ASSERT_EQ(record->events.size(), 1u);
  // A cloud take announces that it is transcribing, with its number and engine; the three optional
  // fields stay empty at this point.
  EXPECT_EQ(record->events[0], (voice_ipc::VoiceChanged{7, voice_ipc::VoicePhaseV1::Transcribing, VoiceEngineV1::Groq,
                                                        std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(call("main", "voice_stop", R"({"take":7})"), kFalse);  // already transcribing
}

// Losing the focus stops only a take that listens: one still starting, or already transcribing, is left alone.
TEST_F(VoiceTakes, FocusLossStopsAListeningTakeOnly) {
  EXPECT_FALSE(session->stop_listening_take(*takes));  // idle
  ASSERT_TRUE(session->begin_take(3, VoiceEngineV1::Groq));
  EXPECT_FALSE(session->stop_listening_take(*takes));  // starting
  EXPECT_EQ(session->start_listening(3, std::make_unique<RecordedCapture>(record, 3)), nullptr);
  EXPECT_TRUE(session->stop_listening_take(*takes));
  EXPECT_EQ(session->phase(), VoicePhase::Transcribing);
  EXPECT_EQ(record->done, (std::vector<std::string>{"transcribing 3"}));
  EXPECT_FALSE(session->stop_listening_take(*takes));  // transcribing
  // The size is checked again because the refused call must not start a second transcription of
  // take 3.
  EXPECT_EQ(record->done.size(), 1u);
}

// The stop works as for a cloud engine and the transcription starts, but the session sends no
// event for the on-device engine.
TEST_F(VoiceTakes, AnOnDeviceTakeIsStoppedWithoutATranscribingEvent) {
  listen(1, VoiceEngineV1::OnDevice);
  EXPECT_EQ(call("main", "voice_stop", R"({"take":1})"), kTrue);
  EXPECT_EQ(record->done, (std::vector<std::string>{"transcribing 1"}));
  EXPECT_TRUE(record->events.empty());
}

TEST_F(VoiceTakes, ACancelEndsWhatIsUnderWayAndNothingElse) {
  EXPECT_EQ(call("main", "voice_cancel", "{}"), kFalse);  // nothing under way
  EXPECT_TRUE(record->events.empty());

  listen(3, VoiceEngineV1::OpenAi);
  EXPECT_EQ(call("main", "voice_cancel", "{}"), kTrue);  // listening: the capture is stopped
  EXPECT_EQ(record->done, (std::vector<std::string>{"stopped 3"}));
  EXPECT_EQ(session->phase(), VoicePhase::Idle);

  listen(4, VoiceEngineV1::OpenAi);
  EXPECT_EQ(call("main", "voice_stop", R"({"take":4})"), kTrue);
  EXPECT_EQ(call("main", "voice_cancel", "{}"), kTrue);  // transcribing: the task is aborted
  // The record runs over the whole test, so the first take's "stopped 3" is still at the front.
  // Take 4 has no "stopped" entry, because its capture had already gone to the transcription.
  EXPECT_EQ(record->done, (std::vector<std::string>{"stopped 3", "transcribing 4", "aborted 4"}));
  // In order: take 3 cancelled, take 4 transcribing, take 4 cancelled. That is why the checks look
  // at indexes 0 and 2.
  ASSERT_EQ(record->events.size(), 3u);
  EXPECT_EQ(record->events[0].phase, voice_ipc::VoicePhaseV1::Cancelled);
  EXPECT_EQ(record->events[2].phase, voice_ipc::VoicePhaseV1::Cancelled);
  EXPECT_EQ(record->events[2].take, 4u);
  EXPECT_EQ(session->phase(), VoicePhase::Idle);

  // Starting: the cancel is only marked, and the microphone that opens afterwards is handed back to be stopped.
  ASSERT_TRUE(session->begin_take(5, VoiceEngineV1::OnDevice));
  // True although nothing has ended yet: the request counts as taken. The event count stays at 3,
  // since no cancelled event is sent at this stage.
  EXPECT_EQ(call("main", "voice_cancel", "{}"), kTrue);
  EXPECT_TRUE(session->cancel_requested());
  EXPECT_EQ(record->events.size(), 3u);
  // Non-null here is the opposite of listen(): the session refuses the capture, and stopping it is
  // up to the caller. The same call brings the session back to Idle.
  EXPECT_NE(session->start_listening(5, std::make_unique<RecordedCapture>(record, 5)), nullptr);
  EXPECT_EQ(session->phase(), VoicePhase::Idle);
}

TEST_F(VoiceTakes, ACancelWhileTheTranscriptionStartsAbortsTheNewTask) {
  listen(9, VoiceEngineV1::Groq);
  // The cancel arrives from inside the session's own call to start_transcription, so the session
  // has to accept re-entry there and remember the cancel until the task is returned.
  takes->during_start = [&] { EXPECT_TRUE(session->cancel(*takes)); };
  // The stop still answers true, since it did end the listening; the cancel shows in the "aborted
  // 9" that follows the start.
  EXPECT_EQ(call("main", "voice_stop", R"({"take":9})"), kTrue);
  EXPECT_EQ(record->done, (std::vector<std::string>{"transcribing 9", "aborted 9"}));
  EXPECT_EQ(session->phase(), VoicePhase::Idle);
}

TEST_F(VoiceTakes, OnlyTheMicrophoneHasAPrivacyPageAndBadArgumentsFailDecoding) {
  // "dictation" and "recognition" are known kinds without a page, so they decode and answer false.
  // An unknown kind such as "camera", tried below, fails before the command can decide.
  EXPECT_EQ(call("main", "voice_open_privacy", R"({"kind":"dictation"})"), kFalse);
  EXPECT_EQ(call("main", "voice_open_privacy", R"({"kind":"recognition"})"), kFalse);
  EXPECT_EQ(call("panel", "voice_open_privacy", R"({"kind":"microphone"})"), kFalse);
  EXPECT_TRUE(record->done.empty());
  EXPECT_EQ(call("main", "voice_open_privacy", R"({"kind":"microphone"})"), kTrue);
  EXPECT_EQ(record->done, (std::vector<std::string>{"opened ms-settings:privacy-microphone"}));
  // A take is an unsigned 32-bit number: 4294967296 is one above the largest value, -1 is below
  // zero and 1.5 is not whole. Each must fail decoding and not be wrapped or rounded to some other
  // take.
  for (const char* body : {R"({"kind":"camera"})", R"({"take":4294967296})", R"({"take":-1})", R"({"take":1.5})"}) {
    SCOPED_TRACE(body);
    // The body picks its command: one with a "kind" goes to the privacy page, the others carry a
    // take and go to the stop.
    const std::string_view command = std::string_view(body).find("kind") != std::string_view::npos
                                         ? "voice_open_privacy"
                                         : "voice_stop";
    const auto answer = call("main", command, body);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
  }
}

// ---- Starting a take --------------------------------------------------------------------------------------------

// The microphone's side of a start: a scripted answer (a capture, a fault code, or a throw), and a gate that holds
// the start on the blocking pool until the test opens it.
class ScriptedCaptureStarter final : public VoiceCaptureStarter {
 public:
  explicit ScriptedCaptureStarter(std::shared_ptr<TakeRecord> record) : record_(std::move(record)) {}
  std::expected<std::unique_ptr<VoiceCapture>, std::uint32_t> start_capture(
      std::uint32_t take, VoiceEngineV1, const std::optional<std::string>& language) override {
    // The start is noted even while the gate is held, so a test can wait until the microphone has
    // been asked and act before it opens. Take 3 without a language is noted as "3 -".
    gate_.pass([&] { starts_.push_back(std::to_string(take) + " " + language.value_or("-")); });
    // Checked before the code, so a throw wins if both are set. With neither, the start succeeds
    // with a capture for this take.
    if (throws) throw std::runtime_error("the device vanished");
    if (fault) return std::unexpected(*fault);
    return std::make_unique<RecordedCapture>(record_, take);
  }
  void hold() { gate_.hold(); }
  void release() { gate_.release(); }
  std::vector<std::string> starts() {
    // Starts are added on a pool thread while the test reads them, so the copy is made through the
    // gate. The condition is true at once, so this doesn't wait for a start.
    return gate_.read_when([] { return true; }, [&] { return starts_; });
  }

  // Plain members read on the pool thread, so a test sets them before it invokes the start.
  std::optional<std::uint32_t> fault;
  bool throws = false;

 private:
  std::shared_ptr<TakeRecord> record_;
  held_gate::HeldGate gate_;
  std::vector<std::string> starts_;  // "<take> <language or ->"
};

// Fixture for voice_start, which needs both the settings side and the take side. Its members are
// public because the case tables hold lambdas taking a VoiceStarts&, and protected members can't
// be reached through a base reference from a derived test class.
class VoiceStarts : public ::testing::Test {
 public:
  VoiceStarts() {
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::static_pointer_cast<app::AppStorePort>(store.port()));
    host.state().manage(std::static_pointer_cast<VoiceSystem>(system));
    host.state().manage(session);
    host.state().manage(std::static_pointer_cast<VoiceTakeHost>(takes));
    host.state().manage(std::static_pointer_cast<VoiceCaptureStarter>(starter));
    // With no recognized language and no stored choice, this makes OpenAi the engine unless a test
    // changes the script.
    system->cloud = {VoiceEngineV1::OpenAi};
  }
  // A start still held on the pool would keep the pool from ever finishing.
  ~VoiceStarts() override { starter->release(); }
  template <class Done>
  bool run_until(Done done) {
    // Up to 4000 rounds of at most 5 ms each, about 20 seconds of waiting. The timed wait is
    // needed because the capture opens on another thread, and its result may reach the io_context
    // later. The condition is tested once more at the end, so success in the last round counts.
    for (int i = 0; i < 4'000 && !done(); ++i) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  void start(std::string_view label = "main") { host.invoke(label, "voice_start", json_body("{}")); }
  // The answers from `from` on, once that many more have arrived.
  std::vector<VoiceStartV1> answers(std::size_t from, std::size_t count) {
    EXPECT_TRUE(run_until([&] { return host.answers().size() >= from + count; }));
    std::vector<VoiceStartV1> read;
    // Reads to the end of the list, not just count answers, so an unexpected extra answer makes
    // the result longer and fails the caller's comparison.
    for (std::size_t i = from; i < host.answers().size(); ++i) {
      EXPECT_TRUE(host.answers()[i].ok);
      auto one = json::read<VoiceStartV1>(host.answers()[i].json, json::persisted);
      EXPECT_TRUE(one) << host.answers()[i].json;
      // An unreadable answer leaves an empty entry, which keeps the others at their positions.
      read.push_back(one ? *one : VoiceStartV1{});
    }
    return read;
  }
  // One start from `label`, with the log lines it wrote that concern voice.
  std::pair<VoiceStartV1, std::vector<std::string>> start_once(std::string_view label = "main") {
    const std::size_t before = host.answers().size();
    ::testing::internal::CaptureStderr();
    start(label);
    // Waits before the captured text is read, so lines logged up to the answer are included.
    const auto read = answers(before, 1);
    return {read.empty() ? VoiceStartV1{} : read.front(), voice_lines(::testing::internal::GetCapturedStderr())};
  }
  static std::vector<std::string> voice_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
      // The last line may lack a newline; find then gives npos and the minimum turns it into the
      // end of the text. For "x\nvoice: a\n" the ends are 1 and 10, and the single line kept is
      // "voice: a".
      const std::size_t end = std::min(text.find('\n', at), text.size());
      // Seven is the length of "voice: ". Lines of other parts are skipped, so unrelated logging
      // doesn't disturb the comparisons.
      if (text.compare(at, 7, "voice: ") == 0) lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  platform::ManualClock clock;
  asio::io_context io;
  real_store::RealStore store{"nomvel-voice-start", clock};
  std::shared_ptr<ScriptedVoiceSystem> system = std::make_shared<ScriptedVoiceSystem>();
  std::shared_ptr<TakeRecord> record = std::make_shared<TakeRecord>();
  std::shared_ptr<VoiceSession> session = std::make_shared<VoiceSession>();
  std::shared_ptr<RecordingTakeHost> takes = std::make_shared<RecordingTakeHost>(record);
  std::shared_ptr<ScriptedCaptureStarter> starter = std::make_shared<ScriptedCaptureStarter>(record);
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    return future_invokes::spawn_invoke(io, invoke, command_future_body(invoke.command));
  }};
};

TEST_F(VoiceStarts, RefusalsBeforeTheMicrophoneAnswerTheirFaultAndTouchNothing) {
  using voice_ipc::VoiceFaultV1;
  struct Case {
    const char* name;
    const char* label;
    std::function<void(VoiceStarts&)> arrange;
    VoiceFaultV1 fault;
    const char* logged;  // the fault's name in the refusal line
  };
  // The cases build on one another, since nothing is reset between them. In the last one the cloud
  // is still empty and the device still chosen, which alone would give LanguageUnavailable; Busy
  // shows that a running take is reported first.
  const std::vector<Case> cases = {
      {"the panel", "panel", [](VoiceStarts&) {}, VoiceFaultV1::Unavailable, ""},
      {"no usable engine", "browser-2", [](VoiceStarts& t) { t.system->cloud.clear(); }, VoiceFaultV1::NoEngine,
       "NoEngine"},
      {"this device chosen, its language not recognized", "main",
       [](VoiceStarts& t) {
         t.system->cloud.clear();
         // Written straight to the store, which the command then reads, so no extra answer from a
         // settings command gets in the way.
         ASSERT_TRUE(app::set_voice_engine(*t.store.port(), app::VoiceEngine::on_device));
       },
       VoiceFaultV1::LanguageUnavailable, "LanguageUnavailable"},
      {"a take listening", "main",
       [](VoiceStarts& t) {
         // Set up on the session directly, without the scripted starter, so starts() stays empty
         // in this case too.
         ASSERT_TRUE(t.session->begin_take(40, VoiceEngineV1::Groq));
         ASSERT_EQ(t.session->start_listening(40, std::make_unique<RecordedCapture>(t.record, 40)), nullptr);
       },
       VoiceFaultV1::Busy, "Busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    const auto [answer, lines] = start_once(c.label);
    // A refusal carries the fault alone, without a take number or an engine.
    EXPECT_EQ(answer, (VoiceStartV1{std::nullopt, std::nullopt, c.fault}));
    // A caller turned away by the window policy leaves no voice line; the other refusals write
    // exactly one.
    if (c.fault == VoiceFaultV1::Unavailable) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{std::string("voice: phase=refused fault=") + c.logged}));
    }
    EXPECT_TRUE(starter->starts().empty());  // the microphone was never asked
    EXPECT_TRUE(record->events.empty());
  }
  EXPECT_EQ(session->phase(), VoicePhase::Listening);  // the busy case's take runs on untouched
  // The refused start neither stopped nor transcribed the capture of take 40.
  EXPECT_TRUE(record->done.empty());
}

TEST_F(VoiceStarts, ACaptureFaultIsLoggedWithItsTakeAndLeavesTheSessionIdle) {
  struct Case {
    std::optional<std::uint32_t> code;  // none: the blocking job throws
    const char* fault;
    const char* capture;  // the capture's name of the code
    const char* logged;   // the fault's name
  };
  // Codes 0 to 4 have the same name in both log lines. Code 5 is logged as Recognizer and code 7
  // as Unsupported, yet both are answered as unavailable, so the first log line is where they can
  // be told apart. A throw is treated like code 7.
  const std::vector<Case> cases = {
      {0, "microphone_denied", "MicrophoneDenied", "MicrophoneDenied"},
      {1, "recognition_denied", "RecognitionDenied", "RecognitionDenied"},
      {2, "no_microphone", "NoMicrophone", "NoMicrophone"},
      {3, "language_unavailable", "LanguageUnavailable", "LanguageUnavailable"},
      {4, "dictation_off", "DictationOff", "DictationOff"},
      {5, "unavailable", "Recognizer", "Unavailable"},
      {7, "unavailable", "Unsupported", "Unavailable"},
      {std::nullopt, "unavailable", "Unsupported", "Unavailable"},
  };
  // A failed start uses up its number, so the expected take rises by one each round. Counting from
  // 1 requires that no earlier start in this process drew a number.
  std::uint32_t take = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    starter->fault = c.code;
    starter->throws = !c.code;
    const auto [answer, lines] = start_once();
    // The table holds the fault as it is spelled in JSON, and reading it back gives the enum value
    // to compare with.
    const auto expected = json::read<voice_ipc::VoiceFaultV1>('"' + std::string(c.fault) + '"', json::persisted);
    ASSERT_TRUE(expected);
    EXPECT_EQ(answer, (VoiceStartV1{std::nullopt, std::nullopt, *expected}));
    // Two lines per failure: the capture's own fault with take and engine, then the fault that was
    // answered. The sixth round, code 5, gives "take=6 ... fault=Recognizer" and then
    // "fault=Unavailable".
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "voice: take=" + std::to_string(take) + " phase=start engine=OpenAi fault=" + c.capture,
                         std::string("voice: phase=refused fault=") + c.logged}));
    // Each round depends on this: a session left in the starting phase would answer the next start
    // with Busy.
    EXPECT_EQ(session->phase(), VoicePhase::Idle);
    ++take;
  }
  // A take that didn't reach listening is not announced, so no window has to take back a state it
  // was shown.
  EXPECT_TRUE(record->events.empty());
}

TEST_F(VoiceStarts, ATakeListensAnnouncesItselfToMainAndAnswersItsNumber) {
  system->recognized = {"de-CH"};  // this device recognizes the system's language: it is the engine
  // OpenAi is usable too, but without a stored choice the recognizing device comes first.
  const auto [answer, lines] = start_once("browser-2");
  // The first take of the process is 1.
  EXPECT_EQ(answer, (VoiceStartV1{1, VoiceEngineV1::OnDevice, std::nullopt}));
  EXPECT_EQ(lines, (std::vector<std::string>{"voice: take=1 phase=listening engine=OnDevice"}));
  // The starter gets the resolved locale "de-CH" although no language was chosen. In the cloud
  // starts below it gets none, noted as "-".
  EXPECT_EQ(starter->starts(), (std::vector<std::string>{"1 de-CH"}));
  EXPECT_EQ(session->phase(), VoicePhase::Listening);
  ASSERT_EQ(record->events.size(), 1u);
  EXPECT_EQ(record->events[0], (voice_ipc::VoiceChanged{1, voice_ipc::VoicePhaseV1::Listening, VoiceEngineV1::OnDevice,
                                                        std::nullopt, std::nullopt, std::nullopt}));
  // The take it started is the one a stop ends.
  EXPECT_TRUE(session->stop_take(1, *takes));
  EXPECT_EQ(record->done, (std::vector<std::string>{"transcribing 1"}));
}

TEST_F(VoiceStarts, TwoStartsAtOnceLetOneListenAndACancelDuringTheStartStopsTheCapture) {
  // Holding the gate keeps whichever start comes first in its starting phase, so the other one
  // must meet a session that is taken.
  starter->hold();
  ::testing::internal::CaptureStderr();
  start();
  start("browser-2");
  // One start holds the microphone; the other found the session taken.
  const auto first = answers(0, 1);
  EXPECT_EQ(first, (std::vector<VoiceStartV1>{{std::nullopt, std::nullopt, voice_ipc::VoiceFaultV1::Busy}}));
  // The Busy answer may arrive before the pool thread has noted the winning start, so that is
  // waited for separately.
  ASSERT_TRUE(run_until([&] { return !starter->starts().empty(); }));
  ASSERT_EQ(starter->starts().size(), 1u);
  // Which of the two starts claims the session isn't fixed, and each draws a number, so the winner
  // may be take 1 or take 2.
  const std::uint32_t take = starter->starts()[0] == "1 -" ? 1 : 2;
  EXPECT_EQ(starter->starts()[0], std::to_string(take) + " -");
  starter->release();
  EXPECT_EQ(answers(1, 1), (std::vector<VoiceStartV1>{{take, VoiceEngineV1::OpenAi, std::nullopt}}));
  // Ends the listening take, so the session is idle again for the second half.
  EXPECT_TRUE(session->cancel(*takes));

  // Cancelled while the microphone opens: the capture is stopped and nothing started.
  record->done.clear();
  starter->hold();
  start();
  // Counts both halves: the winner of the first and the one now held. The cancel must wait for
  // this, or it could come before the start has claimed the session.
  ASSERT_TRUE(run_until([&] { return starter->starts().size() == 2; }));
  EXPECT_EQ(starter->starts()[1], "3 -");  // both earlier starts drew a number
  EXPECT_TRUE(session->cancel(*takes));
  starter->release();
  // An answer without take, engine or fault: a cancelled start is neither a success nor an error.
  EXPECT_EQ(answers(2, 1), (std::vector<VoiceStartV1>{VoiceStartV1{}}));
  static_cast<void>(::testing::internal::GetCapturedStderr());
  // The microphone did open once the gate was released, and the session had no use for it any
  // more, so its capture must be stopped exactly once.
  EXPECT_EQ(record->done, (std::vector<std::string>{"stopped 3"}));
  EXPECT_EQ(session->phase(), VoicePhase::Idle);
}

}  // namespace voice_commands_test
