#pragma once
// The end of a voice take: the capture is ended, recorded audio is turned into words at the engine's provider, and
// the outcome is kept in the shared voice state, told to the main window and written to the log. One take ends once;
// a take that a newer one replaced, or that already ended, ends silently.

#include <asio/awaitable.hpp>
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

#include "nomvel/agentic/provider_transport/lead_client.hpp"
#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/agentic/provider_transport/transcription.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/ipc/event_records.hpp"

namespace nomvel::agentic::provider_transport {

namespace voice_ipc = ipc::desktop::voice;

inline constexpr std::chrono::seconds kTranscriptionRequestLimit{90};
// A transcript may hold 65,536 bytes once trimmed; its JSON answer, escaped, is read up to twice that.
inline constexpr std::size_t kMaxTranscriptionAnswerBytes = 131'072;
inline constexpr std::size_t kMaxTranscriptBytes = 65'536;
inline constexpr std::string_view kTranscriptionBoundaryPrefix = "nomvel-";

struct TranscriptionServices {
  // The stored key of a provider kind (OpenAI or Groq): asked once per request, told when the provider refused it.
  std::function<std::shared_ptr<LeadKeySource>(ProviderKind)> keys;
  // The process's HTTPS provider client unless a caller brings one.
  http::HttpClient* client = nullptr;
};

// "nomvel-" and a new time-ordered identifier of 26 characters, from the current time.
std::string new_transcription_boundary();

// The POST of a multipart body to the endpoint: the key as a sensitive bearer field, the boundary in the
// Content-Type, and 90 seconds for the whole exchange. `Unauthorized` when the key cannot be a header value.
std::expected<http::Request, LeadModelFailure> transcription_request(const TranscriptionEndpoint& endpoint,
                                                                     ProviderKind kind, std::string_view boundary,
                                                                     std::string body, std::string_view key);

// The transcript of WAV audio at the engine's provider (OpenAI or Groq), with the setting's primary language when it
// has one, trimmed of white space. Failures as the transport's: `BadRequest` for the on-device engine or no audio,
// `ContextTooLong` for a body above the endpoint's largest upload (neither sends anything), the key source's own
// failure, `Network` for a failed exchange, the provider error reader's failure for a status outside 2xx (a refused
// key is reported to the key source), `Protocol` for an answer that is not {"text": <text>} within its limits.
asio::awaitable<std::expected<std::string, LeadModelFailure>> request_transcription(
    const TranscriptionServices& services, voice_ipc::VoiceEngineV1 engine, std::optional<std::string_view> language,
    std::span<const std::uint8_t> audio);

// The voice fault a transcription failure shows as.
voice_ipc::VoiceFaultV1 transcription_voice_fault(const LeadModelFailure& failure);

// ---- The take's end ----------------------------------------------------------------------------------------------

// What ending the capture left.
struct VoiceCaptureFault {
  std::uint8_t code = 0;  // 0 to 6
};
struct VoiceRecognizedText {
  std::string text;
};
struct VoiceRecordedAudio {
  std::vector<std::uint8_t> wav;
};
struct VoiceNothingRecorded {};
using VoiceCaptureEnd = std::variant<VoiceCaptureFault, VoiceRecognizedText, VoiceRecordedAudio, VoiceNothingRecorded>;

struct VoiceTakeResult {
  std::optional<std::string> text;
  std::optional<voice_ipc::VoiceFaultV1> fault;
  friend bool operator==(const VoiceTakeResult&, const VoiceTakeResult&) = default;
};

// The process's one voice state, guarded by its own lock.
class VoiceTakeState {
 public:
  virtual ~VoiceTakeState() = default;
  // Under the lock: while the state still holds `take` and it has not finished, stores the result and marks the take
  // finished (true); otherwise changes nothing (false).
  virtual bool finish_take(std::uint32_t take, const VoiceTakeResult& result) = 0;
};

struct VoiceTakeServices {
  // Ends the take's capture on a blocking worker; none when the worker failed.
  std::function<asio::awaitable<std::optional<VoiceCaptureEnd>>()> end_capture;
  // The "voice.language" setting, read only when audio is to be transcribed.
  std::function<asio::awaitable<std::optional<std::string>>()> language_setting;
  TranscriptionServices transcription;
  std::shared_ptr<VoiceTakeState> state;
  // "nomvel:voice-changed" to the web view "main".
  std::function<void(const voice_ipc::VoiceChanged&)> voice_changed;
  // One diagnostic line, with its time and session prefix.
  std::function<void(std::string_view)> log_line;
};

// An engine's or a fault's name as the voice log lines spell it: the variant's own ("OpenAi", "NoEngine").
std::string voice_log_name(voice_ipc::VoiceEngineV1 engine);
std::string voice_log_name(voice_ipc::VoiceFaultV1 fault);

// "voice: take=<take> phase=done engine=<engine> outcome=<fault|text|audio|nothing> fault=<fault or none>".
std::string voice_take_line(std::uint32_t take, voice_ipc::VoiceEngineV1 engine, const VoiceCaptureEnd& outcome,
                            const std::optional<voice_ipc::VoiceFaultV1>& fault);

// Ends `take`, captured for `engine`: the result is stored, "done" (with the text) or "failed" (with the fault) sent
// and the line written, unless the state no longer holds the take unfinished. Nothing is retried.
asio::awaitable<void> finish_voice_take(VoiceTakeServices services, std::uint32_t take,
                                        voice_ipc::VoiceEngineV1 engine);

}  // namespace nomvel::agentic::provider_transport
