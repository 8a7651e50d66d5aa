#pragma once
// The voice settings commands: what voice input can do now (`voice_status`), and the person's engine and dictation
// language (`voice_choose_engine`, `voice_choose_language`), each answering the status after its write. The system's
// side (its preferred languages, the on-device recognizer, the microphone permission, which cloud engines have what
// they need) is the voice system's; its queries and the settings' store run on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/command_future.hpp"
#include "nomvel/ipc/event_records.hpp"

namespace nomvel::app {
class AppStorePort;
}

namespace nomvel::desktop {

namespace voice_ipc = ipc::desktop::voice;

// The desktop's own records of the voice settings commands' answer.
namespace voice_status {
enum class VoicePermissionV1 : std::uint8_t { Granted, Undetermined, Denied };
NOMVEL_JSON_TYPE(VoicePermissionV1);
// What voice input can do now: the engines usable (this device's first), the person's choice and what a take would
// use, the dictation language (none follows the system) and the system's, the on-device locale, the microphone.
struct VoiceStatusV1 {
  std::uint16_t version = 1;
  std::vector<voice_ipc::VoiceEngineV1> engines;
  std::optional<voice_ipc::VoiceEngineV1> chosen;
  std::optional<voice_ipc::VoiceEngineV1> effective;
  std::optional<std::string> language;
  std::vector<std::string> languages;
  std::optional<std::string> on_device;
  VoicePermissionV1 microphone = VoicePermissionV1::Undetermined;
  friend bool operator==(const VoiceStatusV1&, const VoiceStatusV1&) = default;
};
NOMVEL_JSON_TYPE(VoiceStatusV1);
}  // namespace voice_status
using voice_status::VoicePermissionV1;
using voice_status::VoiceStatusV1;

// What the system says about voice input; each query blocks.
class VoiceSystem {
 public:
  virtual ~VoiceSystem() = default;
  // The cloud engines usable now, in the order "openai", "groq".
  virtual std::vector<voice_ipc::VoiceEngineV1> usable_cloud_engines() = 0;
  // The preferred languages, most preferred first.
  virtual std::vector<std::string> preferred_languages() = 0;
  // The on-device recognizer's locale for `language` (none: the system's own), or none when it cannot recognize it.
  virtual std::optional<std::string> on_device_locale(const std::optional<std::string>& language) = 0;
  virtual VoicePermissionV1 microphone_permission() = 0;
};

// Version 1, nothing usable, nothing chosen, microphone undetermined.
VoiceStatusV1 empty_voice_status();
// The status from the stored choices (an unknown engine or an invalid tag counts as none) and the system (none:
// what can be read without it); blocks.
VoiceStatusV1 compute_voice_status(app::AppStorePort* store, VoiceSystem* system);

// The asynchronous body of a voice settings command, or none for any other.
AsyncCommandBody voice_command_body(std::string_view name);

}  // namespace nomvel::desktop
