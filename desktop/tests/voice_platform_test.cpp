// This system's capture port against a sound server that is not there: the start answers the fault a person can
// act on, and a language for a recognizer on the device is refused before the microphone is asked.

#include "nomvel/desktop/voice_platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace voice_platform_test {

using namespace nomvel::desktop;

TEST(SystemVoiceCapture, WithoutASoundServerAStartAnswersNoMicrophoneAndALanguageIsRefusedFirst) {
  const auto missing = std::filesystem::temp_directory_path() / "nomvel-voice-platform-no-server";
  std::filesystem::remove_all(missing);
  const char* before = std::getenv("PULSE_SERVER");
  const std::string kept = before != nullptr ? before : "";
  ASSERT_EQ(::setenv("PULSE_SERVER", ("unix:" + missing.string()).c_str(), 1), 0);
  const auto port = system_voice_capture();
  struct Case {
    const char* name;
    std::optional<std::string> language;
    std::uint32_t code;
  };
  for (const Case& c : {Case{"a cloud take", std::nullopt, 2u}, Case{"a take on the device", "de-CH", 3u}}) {
    SCOPED_TRACE(c.name);
    const auto started = port->start_capture(1, voice_ipc::VoiceEngineV1::OpenAi, c.language);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.code);
    EXPECT_EQ(capture_fault_of(started.error()),
              c.code == 2 ? voice_ipc::VoiceFaultV1::NoMicrophone : voice_ipc::VoiceFaultV1::LanguageUnavailable);
  }
  if (before != nullptr) {
    ::setenv("PULSE_SERVER", kept.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

}  // namespace voice_platform_test
