#include "nomvel/desktop/voice_platform.hpp"

#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/host/application.hpp"
#include "nomvel/voice/capture.hpp"
#include "nomvel/voice/pulse_source.hpp"

namespace nomvel::desktop {

namespace voice_platform {

// The capture's own reports: nothing listens to them until a take's end is transcribed on this system.
class QuietVoiceSink final : public nomvel::voice::VoiceSink {
 public:
  void levels(std::span<const float>) override {}
  void partial(std::string_view) override {}
  void ended(nomvel::voice::CaptureEnd) override {}
  void note(std::string_view) override {}
};

// A running capture as the session holds it: stopping it ends the recording and drops what it heard.
class SystemVoiceCapture final : public VoiceCapture {
 public:
  explicit SystemVoiceCapture(nomvel::voice::VoiceCapture capture) : capture_(std::move(capture)) {}
  void stop() override {
    if (capture_) nomvel::voice::cancel_voice_capture(std::move(*capture_));
    capture_.reset();
  }

 private:
  std::optional<nomvel::voice::VoiceCapture> capture_;
};

class SystemCaptureStarter final : public VoiceCaptureStarter {
 public:
  std::expected<std::unique_ptr<VoiceCapture>, std::uint32_t> start_capture(
      std::uint32_t, voice_ipc::VoiceEngineV1, const std::optional<std::string>& language) override {
    auto started = nomvel::voice::start_voice_capture(language, true, std::make_shared<QuietVoiceSink>(),
                                              nomvel::voice::pulse_packet_source());
    if (!started) return std::unexpected(static_cast<std::uint32_t>(started.error()));
    return std::make_unique<SystemVoiceCapture>(std::move(*started));
  }
};

// No recognizer on the device, and no cloud engine until a take's end is transcribed here: a start answers
// "no_engine" rather than record audio nothing would turn into words.
class SystemVoice final : public VoiceSystem {
 public:
  std::vector<voice_ipc::VoiceEngineV1> usable_cloud_engines() override { return {}; }
  std::vector<std::string> preferred_languages() override { return nomvel::voice::read_preferred_languages(); }
  std::optional<std::string> on_device_locale(const std::optional<std::string>&) override { return std::nullopt; }
  // The sound server grants every local client; whether a microphone answers shows only when a take starts.
  VoicePermissionV1 microphone_permission() override { return VoicePermissionV1::Undetermined; }
};

class SystemTakeHost final : public VoiceTakeHost {
 public:
  explicit SystemTakeHost(std::function<std::shared_ptr<WebviewScriptRunner>()> scripts)
      : scripts_(std::move(scripts)) {}
  void voice_changed(const voice_ipc::VoiceChanged& event) override {
    const auto runner = scripts_ ? scripts_() : nullptr;
    if (!runner || !runner->run ||
        !runner->run("main", dispatch_event_script("nomvel:voice-changed", json::write(event)))) {
      base::write_log_line("voice: the change did not reach main");
    }
  }
  std::shared_ptr<VoiceTranscription> start_transcription(std::unique_ptr<VoiceCapture> capture,
                                                          voice_ipc::VoiceEngineV1, std::uint32_t) override {
    stop_capture_later(std::move(capture));
    return nullptr;
  }
  void stop_capture_later(std::unique_ptr<VoiceCapture> capture) override {
    if (!capture) return;
    // Joining the capture thread blocks: on a thread of its own, or here when none can start.
    std::shared_ptr<VoiceCapture> held(std::move(capture));
    if (!base::Thread::start("nomvel-voice-stop", [held] { held->stop(); })) held->stop();
  }
  bool open_settings_page(std::string_view) override { return false; }

 private:
  std::function<std::shared_ptr<WebviewScriptRunner>()> scripts_;
};

}  // namespace voice_platform

std::shared_ptr<VoiceCaptureStarter> system_voice_capture() {
  return std::make_shared<voice_platform::SystemCaptureStarter>();
}

void install_voice_input(platform::host::ManagedState& state,
                         std::function<std::shared_ptr<WebviewScriptRunner>()> scripts) {
  state.manage(std::make_shared<VoiceSession>());
  state.manage(std::static_pointer_cast<VoiceSystem>(std::make_shared<voice_platform::SystemVoice>()));
  state.manage(system_voice_capture());
  state.manage(std::static_pointer_cast<VoiceTakeHost>(
      std::make_shared<voice_platform::SystemTakeHost>(std::move(scripts))));
}

}  // namespace nomvel::desktop
