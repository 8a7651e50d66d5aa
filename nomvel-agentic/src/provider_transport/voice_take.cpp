/*
 * Brings a voice take to its end. finish_voice_take waits for the capture to stop, turns its
 * outcome into a text or a fault, hands that to the shared state, and then logs and announces it.
 * Recorded audio takes a longer way through transcribe_take and request_transcription, which gets
 * a key, posts the form and reads the transcript from the JSON answer. Failures on that way are
 * LeadModelFailure values until transcription_voice_fault turns them into the fault shown for the
 * take.
 */
#include "nomvel/agentic/provider_transport/voice_take.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/agentic/provider_transport/auth_headers.hpp"
#include "nomvel/agentic/provider_transport/failed_answers.hpp"
#include "nomvel/agentic/provider_transport/lead_http_client.hpp"
#include "nomvel/agentic/provider_transport/lenient_json.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using voice_ipc::VoiceEngineV1;
using voice_ipc::VoiceFaultV1;
using Kind = LeadModelFailureKind;

// capture_voice_fault gives Unavailable back for this code whichever of its branches it takes.
constexpr auto kCaptureWorkerFailed = static_cast<std::uint8_t>(VoiceFaultV1::Unavailable);

std::unexpected<LeadModelFailure> transcription_failure(Kind kind) { return std::unexpected(lead_failure(kind)); }

// The variant's name from its JSON word, which is that name in snake case ("open_ai" is "OpenAi").
template <class E>
std::string voice_variant_name(E value) {
  const std::string quoted = nomvel::json::write(value);
  std::string name;
  bool upper = true;
  // Cuts off the JSON quotes: "open_ai" with its quotes is 9 characters, of which the 7 from index
  // 1 are read.
  for (const char c : std::string_view(quoted).substr(1, quoted.size() >= 2 ? quoted.size() - 2 : 0)) {
    if (c == '_') {
      upper = true;
      continue;
    }
    name.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return name;
}

std::string_view capture_outcome_word(const VoiceCaptureEnd& outcome) {
  // One overload for each outcome and no catch-all, so a new alternative in the variant does not
  // compile until it has a word here.
  struct Words {
    std::string_view operator()(const VoiceCaptureFault&) const { return "fault"; }
    std::string_view operator()(const VoiceRecognizedText&) const { return "text"; }
    std::string_view operator()(const VoiceRecordedAudio&) const { return "audio"; }
    std::string_view operator()(const VoiceNothingRecorded&) const { return "nothing"; }
  };
  return std::visit(Words{}, outcome);
}

// Faults 0 to 4 (the microphone, recognition, language and dictation) are the person's to mend and shown as they
// are; every other one is the capture's own.
VoiceFaultV1 capture_voice_fault(std::uint8_t code) {
  // The range is checked before the cast, so a number the worker sends that is out of range, say
  // 200, becomes Unavailable and not an enum value without a name.
  return code <= static_cast<std::uint8_t>(VoiceFaultV1::DictationOff) ? static_cast<VoiceFaultV1>(code)
                                                                      : VoiceFaultV1::Unavailable;
}

asio::awaitable<VoiceTakeResult> transcribe_take(const VoiceTakeServices& services, VoiceEngineV1 engine,
                                                 std::span<const std::uint8_t> audio) {
  std::optional<std::string> language;
  if (services.language_setting) language = co_await services.language_setting();
  // Audio recorded for the on-device engine has no provider to go to, so the take ends as a fault.
  if (engine == VoiceEngineV1::OnDevice) co_return VoiceTakeResult{std::nullopt, VoiceFaultV1::Unavailable};
  auto transcript = co_await request_transcription(services.transcription, engine, language, audio);
  if (!transcript) co_return VoiceTakeResult{std::nullopt, transcription_voice_fault(transcript.error())};
  co_return VoiceTakeResult{std::move(*transcript), std::nullopt};
}

}  // namespace

std::string new_transcription_boundary() {
  // A fresh ULID for each request makes it very unlikely that the boundary also occurs in the
  // audio bytes.
  return std::string(kTranscriptionBoundaryPrefix) + core::format_ulid(core::new_ulid());
}

std::expected<http::Request, LeadModelFailure> transcription_request(const TranscriptionEndpoint& endpoint,
                                                                     ProviderKind kind, std::string_view boundary,
                                                                     std::string body, std::string_view key) {
  http::Request request;
  request.method = "POST";
  request.url = std::string(endpoint.url.href());
  request.request_limit = kTranscriptionRequestLimit;
  // "identity" asks for an uncompressed answer, since the body is later parsed as it arrives.
  request.headers = {{"accept", "application/json"}, {"accept-encoding", "identity"}};
  const ProviderEndpoint provider{endpoint.url, provider_wire_family(kind), kind};
  if (auto keyed = apply_provider_auth_headers(provider, request.headers, key); !keyed) {
    return std::unexpected(keyed.error());
  }
  // This must be the same boundary the body was built with, or the server cannot split the form
  // into its parts.
  set_header_field(request.headers, "content-type", std::string("multipart/form-data; boundary=").append(boundary));
  request.body = std::move(body);
  return request;
}

asio::awaitable<std::expected<std::string, LeadModelFailure>> request_transcription(
    const TranscriptionServices& services, VoiceEngineV1 engine, std::optional<std::string_view> language,
    std::span<const std::uint8_t> audio) {
  ProviderKind kind = ProviderKind::OpenAi;
  if (engine == VoiceEngineV1::Groq) {
    kind = ProviderKind::Groq;
  } else if (engine != VoiceEngineV1::OpenAi) {
    co_return transcription_failure(Kind::BadRequest);
  }
  const auto endpoint = transcription_endpoint(kind);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  const std::string boundary = new_transcription_boundary();
  // `language_field` only views the text that `primary` owns, so `primary` has to live as long as
  // the field is used.
  const std::optional<std::string> primary = transcription_language(language);
  const std::optional<std::string_view> language_field =
      primary ? std::optional<std::string_view>(*primary) : std::nullopt;
  // The body's size without building it: its framing and the audio.
  const std::size_t framing = transcription_form_body(boundary, endpoint->model, language_field, {}).size();
  // Testing the framing first keeps the subtraction from wrapping. With a limit of 1000 and a
  // framing of 400, 600 bytes of audio pass and 601 do not. The test comes before the key is asked
  // for and before the audio is copied.
  if (framing > endpoint->max_audio_bytes || audio.size() > endpoint->max_audio_bytes - framing) {
    co_return transcription_failure(Kind::ContextTooLong);
  }
  if (audio.empty()) co_return transcription_failure(Kind::BadRequest);
  // A missing key factory and one that returns no source both end as MissingKey.
  const std::shared_ptr<LeadKeySource> keys = services.keys ? services.keys(kind) : nullptr;
  if (!keys) co_return transcription_failure(Kind::MissingKey);
  http::HttpClient* client = services.client;
  // A client set in the services is used as given; only without one is the shared client fetched.
  if (client == nullptr) {
    const auto shared = lead_http_client(/*plain_http=*/false);
    if (!shared) co_return std::unexpected(shared.error());
    client = *shared;
  }

  std::expected<http::Request, LeadModelFailure> request;
  {
    // The block ends the life of `key` once the request is built, so this handle is not held
    // during the network wait that follows.
    auto key = co_await keys->key();
    if (!key) co_return std::unexpected(key.error());
    request = transcription_request(*endpoint, kind, boundary,
                                    transcription_form_body(boundary, endpoint->model, language_field, audio),
                                    (*key)->view());
  }
  if (!request) co_return std::unexpected(request.error());
  auto sent = co_await client->send(std::move(*request));
  if (!sent) co_return transcription_failure(Kind::Network);
  if (sent->status() < 200 || sent->status() > 299) {
    const std::string error_body = co_await read_error_body(*sent);
    const LeadModelFailure failure = retry_after_and_failure(sent->status(), sent->headers(), error_body).failure;
    // Tells the key source that the provider turned its key down. Other failures say nothing about
    // the key and leave the source alone.
    if (failure.kind == Kind::Unauthorized) keys->refused();
    co_return std::unexpected(failure);
  }
  const auto body = co_await http::read_body_within(*sent, kMaxTranscriptionAnswerBytes);
  // An answer over the size limit is the provider breaking the protocol; any other read error
  // counts as the network's.
  if (!body) co_return transcription_failure(body.error().too_long ? Kind::Protocol : Kind::Network);
  // The depth is measured on the raw text, so an answer nested too deeply never reaches the
  // parser.
  if (json_text_nests_deeper_than(*body, kMaxStreamJsonDepth)) co_return transcription_failure(Kind::Protocol);
  const auto answer = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  const auto text = json_text_member(answer, "text");
  // Malformed JSON lands here as well: with exceptions off it parses to a discarded value, which
  // is not an object.
  if (!answer.is_object() || !text) co_return transcription_failure(Kind::Protocol);
  const std::string_view transcript = core::utf8::trim_white_space(*text);
  // Measured after trimming, so surrounding white space does not count. An empty transcript is a
  // valid answer.
  if (transcript.size() > kMaxTranscriptBytes) co_return transcription_failure(Kind::Protocol);
  co_return std::string(transcript);
}

VoiceFaultV1 transcription_voice_fault(const LeadModelFailure& failure) {
  // The cases are the numbers lead_failure_tag returns, so a change to its numbering has to be
  // matched here. Tags not listed end as Unavailable.
  switch (lead_failure_tag(failure)) {
    case 0:
    case 1:
    case 4: return VoiceFaultV1::RateLimited;
    case 2:
    case 3: return VoiceFaultV1::KeyRefused;
    case 5: return VoiceFaultV1::ProviderDown;
    case 6: return VoiceFaultV1::TooLong;
    case 8: return VoiceFaultV1::Offline;
    case 11: return VoiceFaultV1::OutOfCredit;
    default: return VoiceFaultV1::Unavailable;
  }
}

std::string voice_log_name(VoiceEngineV1 engine) { return voice_variant_name(engine); }
std::string voice_log_name(VoiceFaultV1 fault) { return voice_variant_name(fault); }

std::string voice_take_line(std::uint32_t take, VoiceEngineV1 engine, const VoiceCaptureEnd& outcome,
                            const std::optional<VoiceFaultV1>& fault) {
  // A full line reads "voice: take=3 phase=done engine=OpenAi outcome=text fault=none". The phase
  // is "done" for a failed take too, with the failure told by `fault`; the recognised words
  // themselves are not logged.
  std::string line = "voice: take=" + std::to_string(take);
  line.append(" phase=done engine=").append(voice_log_name(engine));
  line.append(" outcome=").append(capture_outcome_word(outcome));
  line.append(" fault=").append(fault ? voice_log_name(*fault) : std::string("none"));
  return line;
}

// `services` is taken by value so that the coroutine owns it: transcribe_take gets a reference to
// it that must stay valid across every wait.
asio::awaitable<void> finish_voice_take(VoiceTakeServices services, std::uint32_t take, VoiceEngineV1 engine) {
  std::optional<VoiceCaptureEnd> ended;
  if (services.end_capture) ended = co_await services.end_capture();
  // A worker that gave no answer ended the take as a fault of the capture's own.
  const VoiceCaptureEnd outcome = ended ? std::move(*ended) : VoiceCaptureEnd(VoiceCaptureFault{kCaptureWorkerFailed});

  VoiceTakeResult result;
  if (const auto* fault = std::get_if<VoiceCaptureFault>(&outcome)) {
    result.fault = capture_voice_fault(fault->code);
  } else if (const auto* text = std::get_if<VoiceRecognizedText>(&outcome)) {
    result.text = text->text;
  } else if (const auto* audio = std::get_if<VoiceRecordedAudio>(&outcome)) {
    // The audio is passed as a view into `outcome`, which stays in this frame until the
    // transcription is back and is needed once more for the log line.
    result = co_await transcribe_take(services, engine, audio->wav);
  } else {
    // Too little speech is a take that heard nothing, not a failure: its text is empty.
    result.text = std::string();
  }

  // The state comes first and decides: when it is missing or finish_take returns false, the take
  // is neither logged nor announced.
  if (!services.state || !services.state->finish_take(take, result)) co_return;
  if (services.log_line) services.log_line(voice_take_line(take, engine, outcome, result.fault));
  if (services.voice_changed) {
    voice_ipc::VoiceChanged event;
    event.take = take;
    // The fault alone sets the phase, so a take that heard nothing is Done with an empty text.
    event.phase = result.fault ? voice_ipc::VoicePhaseV1::Failed : voice_ipc::VoicePhaseV1::Done;
    event.engine = engine;
    event.text = result.text;
    event.fault = result.fault;
    services.voice_changed(event);
  }
}

}  // namespace nomvel::agentic::provider_transport
