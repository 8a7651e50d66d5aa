/*
 * Reads and writes the voice engine and language as text in the application settings, checking
 * them on the way in and out. Stored text that is not recognised reads as unset or none, so
 * callers never receive a malformed tag or an engine outside the table. An absent choice is
 * written as empty text, which both readers turn back into no choice.
 */
#include "nomvel/app/shell/voice_settings.hpp"

#include <array>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/ipc/event_records.hpp"

namespace nomvel::app {

namespace {

namespace voice_ipc = ipc::desktop::voice;

// These hold the engine numbers equal to those of the ipc enum, so a change on one side alone
// stops the build.
static_assert(static_cast<std::uint8_t>(VoiceEngine::on_device) ==
              static_cast<std::uint8_t>(voice_ipc::VoiceEngineV1::OnDevice));
static_assert(static_cast<std::uint8_t>(VoiceEngine::openai) ==
              static_cast<std::uint8_t>(voice_ipc::VoiceEngineV1::OpenAi));
static_assert(static_cast<std::uint8_t>(VoiceEngine::groq) == static_cast<std::uint8_t>(voice_ipc::VoiceEngineV1::Groq));

// Indexed by the value of VoiceEngine, so the order must follow the enum: both the reader and the
// writer convert between index and engine by a plain cast.
constexpr std::array<std::string_view, 3> kVoiceEngineTexts = {"on_device", "openai", "groq"};

// Until the Work settings object holds these keys they live among the application settings; these two are the one
// place that reads and writes them.
std::optional<std::string> read_voice_setting(AppStorePort& store, std::string_view key) {
  return store.read_application_setting(key);
}

bool write_voice_setting(AppStorePort& store, std::string_view key, std::string_view value) {
  return store.write_application_setting(key, value);
}

}  // namespace

bool is_language_tag(std::string_view text) {
  if (text.size() < kLanguageTagMinBytes || text.size() > kLanguageTagMaxBytes) return false;
  std::size_t subtag = 0;
  bool first = true;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    // The end of the text closes a subtag just as a hyphen does, so "en-", "-en" and "en--US" all
    // fail on an empty subtag.
    if (at == text.size() || text[at] == '-') {
      if (subtag == 0) return false;
      subtag = 0;
      first = false;
      continue;
    }
    const char c = text[at];
    const bool letter = core::utf8::is_ascii_letter(c);
    // The first subtag takes letters alone and later ones digits as well: "es-419" passes this
    // test, while "e1-US" does not.
    if (!letter && (first || !core::utf8::is_ascii_digit(c))) return false;
    if (++subtag > kLanguageSubtagMaxBytes) return false;
  }
  return true;
}

VoiceEngine voice_engine_setting(AppStorePort& store) {
  const auto stored = read_voice_setting(store, kVoiceEngineKey);
  if (!stored) return VoiceEngine::unset;
  for (std::size_t i = 0; i < kVoiceEngineTexts.size(); ++i) {
    if (*stored == kVoiceEngineTexts[i]) return static_cast<VoiceEngine>(i);
  }
  return VoiceEngine::unset;
}

bool set_voice_engine(AppStorePort& store, VoiceEngine engine) {
  const auto index = static_cast<std::size_t>(engine);
  // An engine without an entry is written as empty text, which equals no entry and therefore reads
  // back as unset.
  const std::string_view text = index < kVoiceEngineTexts.size() ? kVoiceEngineTexts[index] : std::string_view();
  return write_voice_setting(store, kVoiceEngineKey, text);
}

std::optional<std::string> voice_language_setting(AppStorePort& store) {
  auto stored = read_voice_setting(store, kVoiceLanguageKey);
  // Checked again on reading, since the stored text may not have come through set_voice_language.
  if (!stored || !is_language_tag(*stored)) return std::nullopt;
  return stored;
}

bool set_voice_language(AppStorePort& store, std::optional<std::string_view> language) {
  // A malformed tag is refused before anything is written, so the earlier choice stays. No
  // language at all is accepted and clears it.
  if (language && !is_language_tag(*language)) return false;
  return write_voice_setting(store, kVoiceLanguageKey, language.value_or(std::string_view()));
}

}  // namespace nomvel::app
