#pragma once
// Voice input on this system: the microphone through the sound server (PulseAudio, or PipeWire's server for it) of
// the voice capture, the person's languages from the locale, the take's events to the web view "main", and a
// finished take's audio turned into words at the provider of a keyed cloud engine. The system has no recognizer of
// its own, so a take needs a cloud engine.

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "nomvel/desktop/voice_commands.hpp"

namespace nomvel::platform::host {
class ManagedState;
}
namespace nomvel::voice {
class PacketSource;
}
namespace nomvel::http {
class HttpClient;
}
namespace nomvel::agentic::provider_transport {
class LeadKeySource;
}

namespace nomvel::desktop {

struct MainThreadRunner;
struct WebviewScriptRunner;

// What voice input reaches outside itself; every part left empty is the running program's own.
struct VoiceInputParts {
  // The script runner of the web views, once set-up has it.
  std::function<std::shared_ptr<WebviewScriptRunner>()> scripts;
  // The main thread, where the scripts run; none runs them on the reporting thread (a test's runner).
  std::function<std::shared_ptr<MainThreadRunner>()> main_thread;
  // The settings store, for the dictation language read again when a take is transcribed.
  std::function<std::shared_ptr<app::AppStorePort>()> store;
  // Each take's audio: the sound server's default microphone.
  std::function<std::unique_ptr<nomvel::voice::PacketSource>()> source;
  // The cloud engines whose provider has a usable key now (blocks): the Work model settings' key states.
  std::function<std::vector<voice_ipc::VoiceEngineV1>()> keyed_engines;
  // The key of a cloud engine's provider, asked when its take is transcribed: the Work model settings' stored key.
  std::function<std::shared_ptr<agentic::provider_transport::LeadKeySource>(voice_ipc::VoiceEngineV1)> keys;
  // The HTTPS client of the transcription: the process's provider client.
  http::HttpClient* client = nullptr;
  // Where a take's end is transcribed: the asynchronous runtime.
  asio::any_io_executor runtime;
};

// The capture port over the sound server's default microphone. A take of a cloud engine records audio; a language
// (the on-device engine) cannot be recognized here and answers its fault without opening the microphone.
std::shared_ptr<VoiceCaptureStarter> system_voice_capture();

// Whole percents of meter levels (0 to 1; NaN reads as 0), halves rounded away from zero.
std::vector<std::uint8_t> voice_level_percents(std::span<const float> levels);

// The voice session, this system's voice side, the capture port and the take host, in managed state.
void install_voice_input(platform::host::ManagedState& state, VoiceInputParts parts);

}  // namespace nomvel::desktop
