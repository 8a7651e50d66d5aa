// The voice settings commands on a real store in a fresh folder, with a scripted voice system (the recognizer and
// the microphone are the system's), each invoke run as its future on an io_context the test drives.

#include "nomvel/desktop/voice_commands.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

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

}  // namespace voice_commands_test
