#pragma once
// Voice input on this system: the microphone through the sound server (PulseAudio, or PipeWire's server for it) of
// the voice capture, the person's languages from the locale, and the take's events to the web view "main". The
// system has no recognizer of its own, so a take needs a cloud engine.

#include <functional>
#include <memory>

#include "nomvel/desktop/voice_commands.hpp"

namespace nomvel::platform::host {
class ManagedState;
}

namespace nomvel::desktop {

struct WebviewScriptRunner;

// The capture port over the sound server's default microphone. A take of a cloud engine records audio; a language
// (the on-device engine) cannot be recognized here and answers its fault without opening the microphone.
std::shared_ptr<VoiceCaptureStarter> system_voice_capture();

// The voice session, this system's voice side, the capture port and the take host, in managed state. `scripts`
// finds the script runner of the web views once set-up has it.
void install_voice_input(platform::host::ManagedState& state,
                         std::function<std::shared_ptr<WebviewScriptRunner>()> scripts);

}  // namespace nomvel::desktop
