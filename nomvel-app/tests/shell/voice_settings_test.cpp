// The voice-input settings as the store holds them: the engine's exact texts, the language tag check, and that a
// refused language writes nothing.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/voice_settings.hpp"

namespace nomvel::app {
namespace voice_settings_test {

// Keeps the settings in a map the tests can read and change directly, so a stored text can be put
// in place without passing the checks of the setters.
class VoiceStore final : public AppStorePort {
 public:
  std::optional<std::string> read_application_setting(std::string_view key) override {
    const auto found = values.find(std::string(key));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  bool write_application_setting(std::string_view key, std::string_view value) override {
    // Counts the attempt before the refusal is looked at, so the number tells how often the store
    // was called and not how often it took the value.
    ++writes;
    if (refuses) return false;
    values[std::string(key)] = std::string(value);
    return true;
  }
  std::map<std::string, std::string> values;
  bool refuses = false;
  int writes = 0;
};

// A stored text has to match exactly, case and underscore included. Whatever else is found reads
// as unset, so a spoiled value never selects an engine.
TEST(VoiceSettings, EngineReadsOnlyItsExactTexts) {
  const struct {
    std::optional<std::string> stored;
    VoiceEngine engine;
  } rows[] = {
      {"on_device", VoiceEngine::on_device}, {"openai", VoiceEngine::openai}, {"groq", VoiceEngine::groq},
      {"OpenAI", VoiceEngine::unset},        {"Groq", VoiceEngine::unset},    {"", VoiceEngine::unset},
      {"on-device", VoiceEngine::unset},     {std::nullopt, VoiceEngine::unset},
  };
  for (const auto& row : rows) {
    VoiceStore store;
    // The row without a value leaves the key out altogether, which is a different path through the
    // store from the row with empty text.
    if (row.stored) store.values["voice.engine"] = *row.stored;
    EXPECT_EQ(voice_engine_setting(store), row.engine) << row.stored.value_or("(none)");
  }
}

TEST(VoiceSettings, EngineWritesItsTextAndUnsetWritesEmpty) {
  VoiceStore store;
  for (const auto engine : {VoiceEngine::groq, VoiceEngine::on_device, VoiceEngine::openai}) {
    ASSERT_TRUE(set_voice_engine(store, engine));
    EXPECT_EQ(voice_engine_setting(store), engine);
  }
  ASSERT_TRUE(set_voice_engine(store, VoiceEngine::unset));
  // Unset is written as empty text under the key, which then reads back as unset like a missing
  // key does.
  EXPECT_EQ(store.values["voice.engine"], "");
  store.refuses = true;
  // The refusal of the store reaches the caller as false.
  EXPECT_FALSE(set_voice_engine(store, VoiceEngine::groq));
}

// The first part needs at least two letters and takes no digits, while a later part may have them,
// as in "es-419". A part holds at most eight characters, parts are parted by single hyphens, and
// the whole tag may be 35 bytes long.
TEST(VoiceSettings, LanguageTags) {
  const struct {
    std::string tag;
    bool valid;
  } rows[] = {
      {"en", true},         {"en-US", true},   {"zh-Hant-TW", true},   {"es-419", true},
      {"e", false},         {"e1-US", false},  {"en--US", false},      {"en-", false},
      {"-en", false},       {"", false},       {"en-abcdefghi", false}, {"en_US", false},
      {std::string(35, 'a'), false},  // one subtag of more than eight
      {"ab-" + std::string(8, 'c') + "-" + std::string(8, 'd') + "-" + std::string(8, 'e') + "-abcde", true},  // 35 bytes
      {"ab-" + std::string(8, 'c') + "-" + std::string(8, 'd') + "-" + std::string(8, 'e') + "-abcdef", false},  // 36 bytes
  };
  for (const auto& row : rows) EXPECT_EQ(is_language_tag(row.tag), row.valid) << row.tag;
}

TEST(VoiceSettings, InvalidLanguageLeavesTheStoredOne) {
  VoiceStore store;
  ASSERT_TRUE(set_voice_language(store, "de-CH"));
  EXPECT_EQ(voice_language_setting(store), "de-CH");
  for (const std::string_view bad : {"d", "1de", "de--CH", "de-"}) {
    EXPECT_FALSE(set_voice_language(store, bad)) << bad;
  }
  // Four bad tags later the count is still 1, so the check comes before the store is touched.
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(voice_language_setting(store), "de-CH");
  // Having no language is a valid choice and skips the tag check, although the empty text it
  // writes would fail as a tag.
  ASSERT_TRUE(set_voice_language(store, std::nullopt));
  EXPECT_EQ(store.values["voice.language"], "");
  EXPECT_EQ(voice_language_setting(store), std::nullopt);
  // A stored text that is no tag reads as none.
  store.values["voice.language"] = "en_US";
  EXPECT_EQ(voice_language_setting(store), std::nullopt);
}

}  // namespace voice_settings_test
}  // namespace nomvel::app
