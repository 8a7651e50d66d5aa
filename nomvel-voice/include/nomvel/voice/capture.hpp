#pragma once
// One take from the default microphone at a time: a thread of its own ("nomvel-voice") reads the packets of a packet
// source, converts them to the take's samples, measures the level for the front-end's meter and reports when the
// take should end by itself; finishing hands the take over as a WAV file. The capture knows nothing of engines,
// takes or the front-end: voice input implements the sink that hears it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/voice/meter.hpp"

namespace nomvel::voice {

// Why a capture did not start; the names are the voice log line's words. This capture gives MicrophoneDenied,
// NoMicrophone and LanguageUnavailable only.
enum class CaptureFault : std::uint8_t {
  MicrophoneDenied = 0,
  RecognitionDenied = 1,
  NoMicrophone = 2,
  LanguageUnavailable = 3,
  DictationOff = 4,
  Recognizer = 5,
  Unsupported = 6,
};
std::string_view capture_fault_name(CaptureFault fault);

// What voice input hears of a capture, on the capture thread and never under its lock.
class VoiceSink {
 public:
  virtual ~VoiceSink() = default;
  virtual void levels(std::span<const float> levels) = 0;  // 0 to 1, oldest first
  virtual void partial(std::string_view text) = 0;          // recognizers that stream text only
  virtual void ended(CaptureEnd end) = 0;
  virtual void note(std::string_view text) = 0;             // recognizers that stream text only
};

// Where the audio comes from: mono 32-bit float at 16,000 Hz, converted from the device's own format by the sound
// server. Every call is made on the capture thread; none may block.
class PacketSource {
 public:
  struct Packet {
    enum class Kind : std::uint8_t { Ready, Empty, Failed };
    Kind kind = Kind::Empty;
    std::size_t frames = 0;  // Ready: how many inputs; `silent` ones read as zeros
    bool silent = false;
  };
  virtual ~PacketSource() = default;
  // Opens the default microphone: nothing, or why not (MicrophoneDenied or NoMicrophone).
  virtual std::optional<CaptureFault> open() = 0;
  // The next packet: its inputs appended to `into` (left empty for a silent one), none ready yet, or a failed read.
  virtual Packet next(std::vector<float>& into) = 0;
  virtual void close() = 0;
};
using PacketSourceFactory = std::function<std::unique_ptr<PacketSource>()>;

// The finished take: the WAV file and its length, recognized text (recognizers on the device only), nothing usable,
// or the fault of a finishing job that failed (voice input's).
struct TakeAudio {
  std::string wav;
  std::uint32_t duration_ms = 0;
  friend bool operator==(const TakeAudio&, const TakeAudio&) = default;
};
struct TakeText {
  std::string text;
  friend bool operator==(const TakeText&, const TakeText&) = default;
};
struct TakeNothing {
  friend bool operator==(const TakeNothing&, const TakeNothing&) = default;
};
using CapturedTake = std::variant<TakeAudio, TakeText, TakeNothing, CaptureFault>;

inline constexpr std::chrono::milliseconds kIdlePause{20};
// How long a start waits for the microphone and a finish for the thread: a source that hangs costs a refusal, never
// a caller stuck for good.
inline constexpr std::chrono::seconds kCaptureOpenLimit{10};
inline constexpr std::chrono::seconds kCaptureJoinLimit{5};

struct CaptureShared;

// One running capture. Dropped while it still owns its thread, it is cancelled.
class VoiceCapture {
 public:
  VoiceCapture(VoiceCapture&&) noexcept = default;
  VoiceCapture& operator=(VoiceCapture&&) noexcept;
  ~VoiceCapture();

 private:
  friend std::expected<VoiceCapture, CaptureFault> start_voice_capture(const std::optional<std::string>&, bool,
                                                                       std::shared_ptr<VoiceSink>,
                                                                       const PacketSourceFactory&);
  friend CapturedTake finish_voice_capture(std::optional<VoiceCapture>);
  friend void cancel_voice_capture(VoiceCapture);
  VoiceCapture(std::shared_ptr<CaptureShared> shared, base::Thread thread);
  // Stops the thread and takes the samples out (none when they were taken already), marking the record finished;
  // with whether they hold speech and their rate.
  struct Taken {
    std::optional<std::vector<std::int16_t>> samples;
    bool speech = false;
    std::uint32_t rate = kTakeRate;
  };
  Taken stop_and_take();

  std::shared_ptr<CaptureShared> shared_;
  base::Thread thread_;
};

// Blocks until the source opened the microphone or failed. A locale asks for recognition on the device, which this
// platform does not have: LanguageUnavailable at once, nothing opened. A thread that cannot start, or ends without
// telling, is NoMicrophone.
std::expected<VoiceCapture, CaptureFault> start_voice_capture(const std::optional<std::string>& locale,
                                                              bool stop_on_pause, std::shared_ptr<VoiceSink> sink,
                                                              const PacketSourceFactory& source);
// Blocks until the thread has exited. Audio when at least 400 ms were voiced and the take is not empty; else
// Nothing (also without a handle).
CapturedTake finish_voice_capture(std::optional<VoiceCapture> capture);
// Blocks until the thread has exited; the samples are dropped.
void cancel_voice_capture(VoiceCapture capture);

// The person's preferred languages, most preferred first, as language tags ("de-DE"): the colon list of LANGUAGE,
// else the first set of LC_ALL, LC_MESSAGES and LANG; "C" and "POSIX" name none. `variable` reads the environment.
std::vector<std::string> preferred_languages(const std::function<std::optional<std::string>(const char*)>& variable);
std::vector<std::string> read_preferred_languages();

}  // namespace nomvel::voice
