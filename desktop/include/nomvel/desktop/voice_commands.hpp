#pragma once
// The voice settings commands: what voice input can do now (`voice_status`), and the person's engine and dictation
// language (`voice_choose_engine`, `voice_choose_language`), each answering the status after its write. The system's
// side (its preferred languages, the on-device recognizer, the microphone permission, which cloud engines have what
// they need) is the voice system's; its queries and the settings' store run on the blocking pool.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/command_frame.hpp"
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
// What `voice_start` answers: the take and its engine once it listens; otherwise none of them, or only the fault.
struct VoiceStartV1 {
  std::optional<std::uint32_t> take;
  std::optional<voice_ipc::VoiceEngineV1> engine;
  std::optional<voice_ipc::VoiceFaultV1> fault;
  friend bool operator==(const VoiceStartV1&, const VoiceStartV1&) = default;
};
NOMVEL_JSON_TYPE(VoiceStartV1);
}  // namespace voice_status
using voice_status::VoicePermissionV1;
using voice_status::VoiceStartV1;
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

// ---- Takes ------------------------------------------------------------------------------------------------------

// A recording under way, with the audio it has captured; stopping it releases the microphone, which blocks.
class VoiceCapture {
 public:
  virtual ~VoiceCapture() = default;
  virtual void stop() = 0;
};
// A transcription under way; aborted, it ends without reporting the end of its take.
class VoiceTranscription {
 public:
  virtual ~VoiceTranscription() = default;
  virtual void abort() = 0;
};
// What the take commands reach outside the session.
class VoiceTakeHost {
 public:
  virtual ~VoiceTakeHost() = default;
  // "nomvel:voice-changed" to the web view "main"; a failure is the host's to log.
  virtual void voice_changed(const voice_ipc::VoiceChanged& event) = 0;
  // "nomvel:voice-levels" to "main", from the capture thread; a lost one is made good by the next.
  virtual void voice_levels(const voice_ipc::VoiceLevels& levels) = 0;
  // Starts transcribing the take's audio on the runtime; the task reports the take's end itself.
  virtual std::shared_ptr<VoiceTranscription> start_transcription(std::unique_ptr<VoiceCapture> capture,
                                                                  voice_ipc::VoiceEngineV1 engine,
                                                                  std::uint32_t take) = 0;
  // Stops the capture on the blocking pool, never on the calling thread.
  virtual void stop_capture_later(std::unique_ptr<VoiceCapture> capture) = 0;
  // Opens a system settings page: whether the system accepted.
  virtual bool open_settings_page(std::string_view address) = 0;
};

// Opens the default microphone for a take; blocks (the first use may wait while the system asks the person). The
// capture, or the fault's code: 0 microphone denied, 1 recognition denied, 2 no microphone, 3 language unavailable,
// 4 dictation off, any other a failure the person cannot remedy.
class VoiceCaptureStarter {
 public:
  virtual ~VoiceCaptureStarter() = default;
  virtual std::expected<std::unique_ptr<VoiceCapture>, std::uint32_t> start_capture(
      std::uint32_t take, voice_ipc::VoiceEngineV1 engine, const std::optional<std::string>& language) = 0;
};

inline constexpr std::string_view kMicrophonePrivacyPage = "ms-settings:privacy-microphone";

enum class VoicePhase : std::uint8_t { Starting = 0, Listening = 1, Transcribing = 2, Idle = 3 };

// The one voice input of the process. Its lock is held only to test and change a step, never while a capture stops,
// an event goes out or a task starts.
class VoiceSession {
 public:
  // The start of a take (idle to starting): false while another is under way.
  bool begin_take(std::uint32_t take, voice_ipc::VoiceEngineV1 engine);
  // The microphone opened for the starting take: listening, unless a cancel came meanwhile (then idle, and the
  // capture is handed back for stopping).
  std::unique_ptr<VoiceCapture> start_listening(std::uint32_t take, std::unique_ptr<VoiceCapture> capture);
  // The next take's number: the counter's value before it grows, distinct for every start of the process.
  std::uint32_t draw_take();
  // A start that failed: idle again when the session still starts this take; false when it moved on meanwhile.
  bool abandon_start(std::uint32_t take);
  // Listening with this take: hands it to transcription; false otherwise, changing nothing.
  bool stop_take(std::uint32_t take, VoiceTakeHost& host);
  // The window lost the focus: a listening take is stopped as its own stop would (false when none listens).
  bool stop_listening_take(VoiceTakeHost& host);
  // Whatever is under way: a starting take is marked cancelled, a recording stopped, a transcription aborted; false
  // when idle.
  bool cancel(VoiceTakeHost& host);
  // The transcription of this take ended: idle again (true); false when the take was cancelled or replaced, so its
  // result is dropped.
  bool finish_take(std::uint32_t take);

  VoicePhase phase() const;
  bool cancel_requested() const;

 private:
  mutable std::mutex mutex_;
  VoicePhase phase_ = VoicePhase::Idle;
  bool cancel_requested_ = false;
  std::unique_ptr<VoiceCapture> capture_;
  std::shared_ptr<VoiceTranscription> transcription_;
  std::uint32_t take_ = 0;
  voice_ipc::VoiceEngineV1 engine_ = voice_ipc::VoiceEngineV1::OnDevice;
  std::atomic<std::uint32_t> next_take_{1};
};

// The wrapper of a synchronous voice command (`voice_stop`, `voice_cancel`, `voice_open_privacy`), or none.
CommandWrapper voice_command_wrapper(std::string_view name);

// Version 1, nothing usable, nothing chosen, microphone undetermined.
VoiceStatusV1 empty_voice_status();
// The status from the stored choices (an unknown engine or an invalid tag counts as none) and the system (none:
// what can be read without it); blocks.
VoiceStatusV1 compute_voice_status(app::AppStorePort* store, VoiceSystem* system);

// What a take would start with: the engine (none: nothing can run) and, for the on-device engine, the recognizer's
// language (none: the chosen language cannot be recognized, so a person who chose this device hears that rather
// than that no engine exists).
struct VoiceTakeStatus {
  std::optional<voice_ipc::VoiceEngineV1> engine;
  std::optional<std::string> language;
  friend bool operator==(const VoiceTakeStatus&, const VoiceTakeStatus&) = default;
};
VoiceTakeStatus read_voice_status(const VoiceStatusV1& status);
// The fault a capture's code names; every code past the five known ones is "unavailable".
voice_ipc::VoiceFaultV1 capture_fault_of(std::uint32_t code);

// The asynchronous body of a voice settings command or of `voice_start`, or none for any other.
AsyncCommandBody voice_command_body(std::string_view name);

}  // namespace nomvel::desktop
