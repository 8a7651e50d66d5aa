/*
 * Prepares the parts of a speech transcription request: the provider's address and model, the
 * language code and the multipart form body. Nothing is sent here; request_transcription puts the
 * parts together and sends them.
 */
#include "nomvel/agentic/provider_transport/transcription.hpp"

#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kDisposition = "Content-Disposition: form-data; name=";

// Name and value are written as they are, without escaping, so neither may contain a line break or
// the boundary.
void append_text_field(std::string& body, std::string_view boundary, std::string_view name, std::string_view value) {
  body.append("--").append(boundary).append(kCrLf);
  body.append(kDisposition).append("\"").append(name).append("\"").append(kCrLf).append(kCrLf);
  body.append(value).append(kCrLf);
}

}  // namespace

std::expected<TranscriptionEndpoint, LeadModelFailure> transcription_endpoint(ProviderKind kind) {
  std::string_view model;
  if (kind == ProviderKind::OpenAi) {
    model = "gpt-4o-transcribe";
  } else if (kind == ProviderKind::Groq) {
    model = "whisper-large-v3-turbo";
  } else {
    return std::unexpected(lead_failure(LeadModelFailureKind::BadRequest));
  }
  // Both serve transcription under the same base as their chat requests.
  const auto base = provider_base_url(kind);
  if (!base) return std::unexpected(base.error());
  auto url = join_provider_url(*base, "audio/transcriptions");
  if (!url) return std::unexpected(url.error());
  return TranscriptionEndpoint{std::move(*url), model, kMaxTranscriptionAudioBytes};
}

std::optional<std::string> transcription_language(std::optional<std::string_view> tag) {
  if (!tag) return std::nullopt;
  // Keeps what stands before the first "-" or "_": "pt-BR" gives "pt" and "EN_us" gives "en".
  // "fil" has three letters and gives none, so the form goes out without a language.
  const std::string_view language = tag->substr(0, tag->find_first_of("-_"));
  if (language.size() != 2 || !core::utf8::is_ascii_letter(language[0]) ||
      !core::utf8::is_ascii_letter(language[1])) {
    return std::nullopt;
  }
  return core::utf8::ascii_lower(language);
}

std::string transcription_form_body(std::string_view boundary, std::string_view model_id,
                                    std::optional<std::string_view> language, std::span<const std::uint8_t> audio) {
  std::string body;
  // The 640 bytes are room for the text around the audio, to avoid regrowing the buffer; they are
  // not a limit.
  body.reserve(audio.size() + 640);
  append_text_field(body, boundary, "model", model_id);
  append_text_field(body, boundary, "response_format", "json");
  if (language) append_text_field(body, boundary, "language", *language);
  body.append("--").append(boundary).append(kCrLf);
  body.append(kDisposition).append("\"file\"; filename=\"speech.wav\"").append(kCrLf);
  body.append("Content-Type: audio/wav").append(kCrLf).append(kCrLf);
  // The audio goes in byte for byte, so a body built with empty audio has exactly the size of the
  // framing, which request_transcription relies on.
  body.append(reinterpret_cast<const char*>(audio.data()), audio.size());
  // The line break before the boundary belongs to the delimiter, not to the audio, and the
  // trailing "--" marks the end of the form.
  body.append(kCrLf).append("--").append(boundary).append("--").append(kCrLf);
  return body;
}

}  // namespace nomvel::agentic::provider_transport
