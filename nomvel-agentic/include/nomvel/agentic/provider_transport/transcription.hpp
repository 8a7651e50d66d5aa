#pragma once
// Speech transcription at the two providers that offer it: the endpoint, the language hint and the multipart body.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/agentic/provider_transport/endpoints.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::size_t kMaxTranscriptionAudioBytes = 26'214'400;

struct TranscriptionEndpoint {
  url::Url url;
  std::string_view model;
  std::size_t max_audio_bytes = kMaxTranscriptionAudioBytes;
};

// OpenAI and Groq; `BadRequest` for every other kind.
std::expected<TranscriptionEndpoint, LeadModelFailure> transcription_endpoint(ProviderKind kind);

// The two-letter language of a tag ("en-US", "pt_BR", "de"), lower-cased; none for three letters or anything else.
std::optional<std::string> transcription_language(std::optional<std::string_view> tag);

// The multipart/form-data body: "model", "response_format" "json", "language" when there is one, then the audio as
// the file "speech.wav". The caller picks the boundary and sends it in the Content-Type.
std::string transcription_form_body(std::string_view boundary, std::string_view model_id,
                                    std::optional<std::string_view> language, std::span<const std::uint8_t> audio);

}  // namespace nomvel::agentic::provider_transport
