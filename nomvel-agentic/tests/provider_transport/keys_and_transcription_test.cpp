/*
 * Pins down how provider keys are checked and wiped, and what a speech upload consists of: where
 * it goes, which language it names and its exact bytes. Keys go in through a reused buffer, which
 * must come back blank whether the key is accepted or refused. The upload tests feed the result of
 * the language lookup into the form writer, so a tag without a usable language also shows up as a
 * form without that part.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/provider_keys.hpp"
#include "nomvel/agentic/provider_transport/transcription.hpp"

namespace keys_and_transcription_test {

using namespace nomvel::agentic::provider_transport;

// The capacity is measured before the buffer is handed over, so the loop reaches bytes beyond the
// current, by then zero, length.
bool zeroed_over_capacity(const std::string& buffer, std::size_t capacity) {
  const char* bytes = buffer.data();
  for (std::size_t i = 0; i < capacity; ++i) {
    if (bytes[i] != 0) return false;
  }
  return buffer.empty();
}

TEST(ApiKeyForm, TrimmedPrintableAsciiUpTo4096Bytes) {
  struct Case {
    std::string key;
    std::optional<std::string> accepted;  // none: BadRequest
  };
  // Trimming covers Unicode spaces such as the em space as well as ASCII ones. The limit sits
  // between 4096 and 4097 bytes, and inner spaces, tabs, DEL and non-ASCII bytes refuse the key.
  const Case cases[] = {
      {" k ", "k"},
      {"\u2003sk-abc\n", "sk-abc"},
      {std::string(4096, 'k'), std::string(4096, 'k')},
      {std::string(4097, 'k'), std::nullopt},
      {"a b", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\x7f", std::nullopt},
      {"k\xc3\xa9", std::nullopt},
      {"a\tb", std::nullopt},
  };
  for (const auto& c : cases) {
    // A buffer larger than its text, holding bytes past the end from earlier use: all of it is wiped.
    std::string buffer(8192, 'x');
    buffer.assign(c.key);
    const std::size_t capacity = buffer.capacity();
    auto key = validate_provider_api_key(buffer);
    EXPECT_TRUE(zeroed_over_capacity(buffer, capacity)) << c.key.size();
    if (!c.accepted) {
      ASSERT_FALSE(key.has_value()) << c.key;
      EXPECT_EQ(key.error().kind, LeadModelFailureKind::BadRequest);
      continue;
    }
    ASSERT_TRUE(key.has_value()) << c.key;
    EXPECT_EQ(key->view(), *c.accepted);
  }
}

TEST(Transcription, EndpointsOfTheTwoProviders) {
  const auto openai = transcription_endpoint(ProviderKind::OpenAi);
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->url.href(), "https://api.openai.com/v1/audio/transcriptions");
  EXPECT_EQ(openai->model, "gpt-4o-transcribe");
  // 25 MiB: 25 * 1024 * 1024 = 26,214,400 bytes.
  EXPECT_EQ(openai->max_audio_bytes, 26'214'400u);
  const auto groq = transcription_endpoint(ProviderKind::Groq);
  ASSERT_TRUE(groq);
  EXPECT_EQ(groq->url.href(), "https://api.groq.com/openai/v1/audio/transcriptions");
  EXPECT_EQ(groq->model, "whisper-large-v3-turbo");
  for (const auto kind : {ProviderKind::Mistral, ProviderKind::Anthropic, ProviderKind::Compatible}) {
    const auto refused = transcription_endpoint(kind);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, LeadModelFailureKind::BadRequest);
  }
}

TEST(Transcription, LanguageOfATag) {
  // The part before '-' or '_' is lowercased and must be two letters, so "pt_BR" gives "pt" while
  // "eng" and "e1-US" give none.
  const std::pair<std::optional<std::string_view>, std::optional<std::string>> cases[] = {
      {"en-US", "en"}, {"pt_BR", "pt"}, {"DE", "de"}, {"fr", "fr"}, {"eng", std::nullopt},
      {"e", std::nullopt}, {"", std::nullopt}, {"-US", std::nullopt}, {"e1-US", std::nullopt},
      {std::nullopt, std::nullopt}};
  for (const auto& [tag, language] : cases) EXPECT_EQ(transcription_language(tag), language) << tag.value_or("none");
}

TEST(Transcription, GoldenFormBody) {
  const std::vector<std::uint8_t> audio = {0x00, 0xFF, 'R'};
  const std::string body = transcription_form_body("b", "gpt-4o-transcribe", transcription_language("en-US"), audio);
  // The audio piece needs its explicit length of 3, because its first byte is NUL and would end a
  // C string.
  const std::string expected = std::string(
      "--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ngpt-4o-transcribe\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n") + std::string("\x00\xFFR", 3) + "\r\n--b--\r\n";
  EXPECT_EQ(body, expected);
  const std::string without = transcription_form_body("b", "m", transcription_language("eng"), audio);
  EXPECT_EQ(without.find("name=\"language\""), std::string::npos);
}

}  // namespace keys_and_transcription_test
