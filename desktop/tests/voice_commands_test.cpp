// The voice settings commands on a real store in a fresh folder, with a scripted voice system (the recognizer and
// the microphone are the system's), each invoke run as its future on an io_context the test drives.

#include "nomvel/desktop/voice_commands.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admission_stand_ins.hpp"
#include "future_invokes.hpp"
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

class ScriptedVoiceSystem final : public VoiceSystem {
 public:
  std::vector<VoiceEngineV1> usable_cloud_engines() override { return cloud; }
  std::vector<std::string> preferred_languages() override { return {"de-CH", "en-US"}; }
  std::optional<std::string> on_device_locale(const std::optional<std::string>& language) override {
    const std::string wanted = language.value_or("de-CH");
    return recognized.contains(wanted) ? std::optional<std::string>(wanted) : std::nullopt;
  }
  VoicePermissionV1 microphone_permission() override { return VoicePermissionV1::Granted; }

  std::vector<VoiceEngineV1> cloud;
  std::set<std::string> recognized;
};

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
    const std::size_t before = host.answers().size();
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(body));
    for (int i = 0; i < 1000 && host.answers().size() == before; ++i) {
      io.restart();
      io.run_one();
    }
    static_cast<void>(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(host.answers().size(), before + 1);
    if (host.answers().size() == before) return {};
    EXPECT_TRUE(host.last()->ok);
    auto read = json::read<VoiceStatusV1>(host.last()->json, json::persisted);
    EXPECT_TRUE(read) << host.last()->json;
    return read ? *read : VoiceStatusV1{};
  }
  std::optional<std::string> stored(std::string_view key) { return store.setting(key); }

  platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  real_store::RealStore store{"nomvel-voice-commands", clock};
  std::shared_ptr<ScriptedVoiceSystem> system = std::make_shared<ScriptedVoiceSystem>();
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
  EXPECT_EQ(status.languages, (std::vector<std::string>{"de-CH", "en-US"}));
  for (const char* refused : {"en_US", "e", "en-", "123"}) {
    SCOPED_TRACE(refused);
    status = status_of("main", "voice_choose_language", std::string(R"({"language":")") + refused + "\"}");
    EXPECT_EQ(stored("voice.language"), "en-US");
    EXPECT_EQ(status.language, "en-US");  // the previous language: the choice was not taken
  }
  status = status_of("main", "voice_choose_language", R"({"language":null})");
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
    EXPECT_EQ(status.chosen, VoiceEngineV1::Groq);
    EXPECT_EQ(status.effective, c.effective);
    EXPECT_EQ(status.engines, c.engines);
    EXPECT_EQ(status.microphone, VoicePermissionV1::Granted);
  }
  const VoiceStatusV1 none = status_of("main", "voice_choose_engine", R"({"engine":null})");
  EXPECT_EQ(stored("voice.engine"), "");
  EXPECT_EQ(none.chosen, std::nullopt);
  EXPECT_EQ(status_of("browser-2", "voice_status", "{}"), none);
}

TEST_F(VoiceCommands, ARefusedCallerGetsTheEmptyStatusAndNothingIsWritten) {
  status_of("main", "voice_choose_engine", R"({"engine":"open_ai"})");
  status_of("main", "voice_choose_language", R"({"language":"fr"})");
  system->cloud = {VoiceEngineV1::OpenAi};
  EXPECT_EQ(status_of("panel", "voice_choose_engine", R"({"engine":"groq"})"), empty_voice_status());
  EXPECT_EQ(status_of("panel", "voice_choose_language", R"({"language":"en"})"), empty_voice_status());
  EXPECT_EQ(status_of("panel", "voice_status", "{}"), empty_voice_status());
  EXPECT_EQ(stored("voice.engine"), "openai");
  EXPECT_EQ(stored("voice.language"), "fr");
  EXPECT_EQ(json::write(empty_voice_status()),
            R"({"version":1,"engines":[],"chosen":null,"effective":null,"language":null,"languages":[],)"
            R"("on_device":null,"microphone":"undetermined"})");
}

TEST_F(VoiceCommands, AnUnknownEngineIsADecodingFailure) {
  ::testing::internal::CaptureStderr();
  host.invoke("main", "voice_choose_engine", json_body(R"({"engine":"whisper"})"));
  for (int i = 0; i < 10 && host.answers().empty(); ++i) {
    io.restart();
    io.poll();
  }
  static_cast<void>(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(host.answers().size(), 1u);
  EXPECT_FALSE(host.last()->ok);
  EXPECT_EQ(stored("voice.engine"), std::nullopt);
}

// ---- Takes ------------------------------------------------------------------------------------------------------

// The recognizer's side: captures and transcriptions that record what was done to them, and the events sent.
struct TakeRecord {
  std::vector<std::string> done;  // "stopped <take>", "transcribing <take>", "aborted <take>", "opened <page>"
  std::vector<voice_ipc::VoiceChanged> events;
};

class RecordedCapture final : public VoiceCapture {
 public:
  RecordedCapture(std::shared_ptr<TakeRecord> record, std::uint32_t take) : record_(std::move(record)), take_(take) {}
  void stop() override { record_->done.push_back("stopped " + std::to_string(take_)); }

 private:
  std::shared_ptr<TakeRecord> record_;
  std::uint32_t take_;
};

class RecordedTranscription final : public VoiceTranscription {
 public:
  RecordedTranscription(std::shared_ptr<TakeRecord> record, std::uint32_t take)
      : record_(std::move(record)), take_(take) {}
  void abort() override { record_->done.push_back("aborted " + std::to_string(take_)); }

 private:
  std::shared_ptr<TakeRecord> record_;
  std::uint32_t take_;
};

class RecordingTakeHost final : public VoiceTakeHost {
 public:
  explicit RecordingTakeHost(std::shared_ptr<TakeRecord> record) : record_(std::move(record)) {}
  void voice_changed(const voice_ipc::VoiceChanged& event) override { record_->events.push_back(event); }
  std::shared_ptr<VoiceTranscription> start_transcription(std::unique_ptr<VoiceCapture> capture, VoiceEngineV1,
                                                          std::uint32_t take) override {
    EXPECT_NE(capture, nullptr);
    record_->done.push_back("transcribing " + std::to_string(take));
    if (during_start) during_start();
    return std::make_shared<RecordedTranscription>(record_, take);
  }
  void stop_capture_later(std::unique_ptr<VoiceCapture> capture) override { capture->stop(); }
  bool open_settings_page(std::string_view address) override {
    record_->done.push_back("opened " + std::string(address));
    return true;
  }
  std::function<void()> during_start;

 private:
  std::shared_ptr<TakeRecord> record_;
};

class VoiceTakes : public ::testing::Test {
 protected:
  VoiceTakes() {
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(session);
    host.state().manage(std::static_pointer_cast<VoiceTakeHost>(takes));
  }
  void listen(std::uint32_t take, VoiceEngineV1 engine) {
    ASSERT_TRUE(session->begin_take(take, engine));
    EXPECT_EQ(session->start_listening(take, std::make_unique<RecordedCapture>(record, take)), nullptr);
  }
  std::optional<InvokeAnswer> call(std::string_view label, std::string_view command, const std::string& body) {
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(body));
    static_cast<void>(::testing::internal::GetCapturedStderr());
    return host.last();
  }

  std::shared_ptr<TakeRecord> record = std::make_shared<TakeRecord>();
  std::shared_ptr<VoiceSession> session = std::make_shared<VoiceSession>();
  std::shared_ptr<RecordingTakeHost> takes = std::make_shared<RecordingTakeHost>(record);
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  platform::host::RecordingInvokeHost host{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), AsyncCommandSpawner{}, invoke.command, invoke.context,
                                   invoke.body, invoke.resolver);
  }};
};

const InvokeAnswer kTrue{true, "true"};
const InvokeAnswer kFalse{true, "false"};

TEST_F(VoiceTakes, AStopOfThePreviousTakeLeavesTheNewerOneRecording) {
  listen(7, VoiceEngineV1::Groq);
  EXPECT_EQ(call("main", "voice_stop", R"({"take":6})"), kFalse);
  EXPECT_EQ(session->phase(), VoicePhase::Listening);
  EXPECT_TRUE(record->done.empty());
  EXPECT_EQ(call("panel", "voice_stop", R"({"take":7})"), kFalse);  // a refused caller changes nothing
  EXPECT_EQ(session->phase(), VoicePhase::Listening);

  EXPECT_EQ(call("browser-2", "voice_stop", R"({"take":7})"), kTrue);
  EXPECT_EQ(session->phase(), VoicePhase::Transcribing);
  EXPECT_EQ(record->done, (std::vector<std::string>{"transcribing 7"}));
  ASSERT_EQ(record->events.size(), 1u);
  EXPECT_EQ(record->events[0], (voice_ipc::VoiceChanged{7, voice_ipc::VoicePhaseV1::Transcribing, VoiceEngineV1::Groq,
                                                        std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(call("main", "voice_stop", R"({"take":7})"), kFalse);  // already transcribing
}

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
  EXPECT_EQ(record->done, (std::vector<std::string>{"stopped 3", "transcribing 4", "aborted 4"}));
  ASSERT_EQ(record->events.size(), 3u);
  EXPECT_EQ(record->events[0].phase, voice_ipc::VoicePhaseV1::Cancelled);
  EXPECT_EQ(record->events[2].phase, voice_ipc::VoicePhaseV1::Cancelled);
  EXPECT_EQ(record->events[2].take, 4u);
  EXPECT_EQ(session->phase(), VoicePhase::Idle);

  // Starting: the cancel is only marked, and the microphone that opens afterwards is handed back to be stopped.
  ASSERT_TRUE(session->begin_take(5, VoiceEngineV1::OnDevice));
  EXPECT_EQ(call("main", "voice_cancel", "{}"), kTrue);
  EXPECT_TRUE(session->cancel_requested());
  EXPECT_EQ(record->events.size(), 3u);
  EXPECT_NE(session->start_listening(5, std::make_unique<RecordedCapture>(record, 5)), nullptr);
  EXPECT_EQ(session->phase(), VoicePhase::Idle);
}

TEST_F(VoiceTakes, ACancelWhileTheTranscriptionStartsAbortsTheNewTask) {
  listen(9, VoiceEngineV1::Groq);
  takes->during_start = [&] { EXPECT_TRUE(session->cancel(*takes)); };
  EXPECT_EQ(call("main", "voice_stop", R"({"take":9})"), kTrue);
  EXPECT_EQ(record->done, (std::vector<std::string>{"transcribing 9", "aborted 9"}));
  EXPECT_EQ(session->phase(), VoicePhase::Idle);
}

TEST_F(VoiceTakes, OnlyTheMicrophoneHasAPrivacyPageAndBadArgumentsFailDecoding) {
  EXPECT_EQ(call("main", "voice_open_privacy", R"({"kind":"dictation"})"), kFalse);
  EXPECT_EQ(call("main", "voice_open_privacy", R"({"kind":"recognition"})"), kFalse);
  EXPECT_EQ(call("panel", "voice_open_privacy", R"({"kind":"microphone"})"), kFalse);
  EXPECT_TRUE(record->done.empty());
  EXPECT_EQ(call("main", "voice_open_privacy", R"({"kind":"microphone"})"), kTrue);
  EXPECT_EQ(record->done, (std::vector<std::string>{"opened ms-settings:privacy-microphone"}));
  for (const char* body : {R"({"kind":"camera"})", R"({"take":4294967296})", R"({"take":-1})", R"({"take":1.5})"}) {
    SCOPED_TRACE(body);
    const std::string_view command = std::string_view(body).find("kind") != std::string_view::npos
                                         ? "voice_open_privacy"
                                         : "voice_stop";
    const auto answer = call("main", command, body);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
  }
}

}  // namespace voice_commands_test
