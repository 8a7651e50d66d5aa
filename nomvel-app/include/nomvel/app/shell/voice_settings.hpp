#pragma once
// The two voice-input settings the desktop reads and writes from its own threads: which transcription engine and
// which spoken language. They keep no state of their own; the stored texts are the only copy.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::app {

class AppStorePort;

inline constexpr std::string_view kVoiceEngineKey = "voice.engine";
inline constexpr std::string_view kVoiceLanguageKey = "voice.language";
inline constexpr std::size_t kLanguageTagMinBytes = 2;
inline constexpr std::size_t kLanguageTagMaxBytes = 35;
inline constexpr std::size_t kLanguageSubtagMaxBytes = 8;

// The engines in the order of the voice events' engine, then "none chosen".
enum class VoiceEngine : std::uint8_t { on_device = 0, openai = 1, groq = 2, unset = 3 };

// 2 to 35 bytes of "-"-separated subtags of 1 to 8 ASCII letters or digits, the first of letters only.
bool is_language_tag(std::string_view text);

// "on_device", "openai" or "groq" exactly; anything else, a failed read or no value reads unset.
VoiceEngine voice_engine_setting(AppStorePort& store);
// Writes the engine's text, the empty text for unset: whether the store took it.
bool set_voice_engine(AppStorePort& store, VoiceEngine engine);
// The stored language only when it is a valid tag.
std::optional<std::string> voice_language_setting(AppStorePort& store);
// A text that is no valid tag is refused and nothing is written; none writes the empty text.
bool set_voice_language(AppStorePort& store, std::optional<std::string_view> language);

}  // namespace nomvel::app
