/*
 * Runs the naming rules over tables of inputs and expected verdicts: component names, forbidden
 * bytes, relative paths, session ids, application folder names and error texts. The component
 * tests go from names as given to names that break a rule once normalized, since a name has to
 * pass in both forms. The component and path loops assert the verdict before they read the value
 * or the error, so a wrong verdict ends that test and leaves its later rows unrun.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/private_fs/native_storage.hpp"

namespace names_test {

using namespace nomvel::private_fs;
using enum ComponentNameRefusal;

// One row of the table below. `refusal` is read just for refused names, so the `{}` in accepted
// rows is filler.
struct NameCase {
  const char* label;
  // A std::string keeps its own length: the NUL row holds three bytes, and a `const char*` would
  // end that name after the `a`.
  std::string name;
  bool accepted;
  ComponentNameRefusal refusal;  // when refused
};

// Several rows sit on either side of a limit: 128 bytes pass and 129 do not, `lpt9.x` is reserved
// while `LPT10` is not, `CON.txt` is reserved while `CONSOLE.txt` is not. The reserved rows also
// show that neither letter case nor an extension prevents the match.
const NameCase kNameCases[] = {
    {"empty", "", false, Empty},
    {"128 bytes", std::string(128, 'a'), true, {}},
    {"129 bytes", std::string(129, 'a'), false, TooLong},
    {"combining accent", "e\xCC\x81", false, BadCharacter},
    {"precomposed e acute", "\xC3\xA9", true, {}},
    {"Hangul choseong filler", "a\xE1\x85\x9F", false, BadCharacter},
    {"Hangul jungseong filler", "a\xE1\x85\xA0", false, BadCharacter},
    {"Hangul filler", "a\xE3\x85\xA4", false, BadCharacter},
    {"half-width Hangul filler", "a\xEF\xBE\xA0", false, BadCharacter},
    {"non-ASCII punctuation", "a\xC2\xA7", false, BadCharacter},
    {"invalid UTF-8", "a\xC3", false, BadCharacter},
    {"non-ASCII digit", "a\xD9\xA3", true, {}},
    {"dot", ".", false, DotName},
    {"dot dot", "..", false, DotName},
    {"control byte", "a\x01", false, ForbiddenCharacter},
    {"line feed", "a\nb", false, ForbiddenCharacter},
    {"delete", "a\x7F", false, ForbiddenCharacter},
    {"NUL", std::string("a\0b", 3), false, ForbiddenCharacter},
    {"trailing space", "name ", false, Trailing},
    {"trailing dot", "name.", false, Trailing},
    {"CON.txt", "CON.txt", false, Reserved},
    {"lower-case lpt9", "lpt9.x", false, Reserved},
    {"CONIN$", "CONIN$", false, Reserved},
    {"conout$.log", "conout$.log", false, Reserved},
    {"full-width CON.txt", "\xEF\xBC\xA3\xEF\xBC\xAF\xEF\xBC\xAE.txt", false, Reserved},
    {"COM0", "COM0", true, {}},
    {"LPT10", "LPT10", true, {}},
    {"CONSOLE", "CONSOLE.txt", true, {}},
    {"leading space", " work.sqlite", true, {}},
    {"database name", "work.sqlite-wal", true, {}},
};

TEST(ComponentName, FollowsTheRulesInOrder) {
  for (const auto& c : kNameCases) {
    const auto result = check_component_name(c.name);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << c.label;
      EXPECT_EQ(*result, c.name) << c.label << ": the name itself, never its normalized form";
    } else {
      ASSERT_FALSE(result.has_value()) << c.label;
      EXPECT_EQ(result.error(), c.refusal) << c.label;
    }
  }
}

TEST(ComponentName, RefusesEveryForbiddenAsciiCharacter) {
  // The string_view leaves out the literal's closing NUL, so the loop runs over the eleven marks
  // alone; a range over the bare literal would try the NUL as a twelfth.
  for (const char c : std::string_view("\"#%*/:<>?\\|")) {
    const auto result = check_component_name(std::string("a") + c + "b");
    ASSERT_FALSE(result.has_value()) << c;
    EXPECT_EQ(result.error(), ForbiddenCharacter) << c;
  }
}

TEST(ComponentName, AppliesTheRulesAgainAfterNormalization) {
  struct Case {
    const char* label;
    const char* name;
    ComponentNameRefusal refusal;
  };
  // The first row turns into `a1.`, whose final dot is refused although the given bytes hold no
  // ASCII dot. Two literals are split before a letter because a hex escape takes in every hex
  // digit that follows: without the gap, the `a` or `b` would become part of the number.
  const Case cases[] = {
      {"digit one full stop ends in a dot once normalized", "a\xE2\x92\x88", Trailing},
      {"isolated Arabic ligature begins with a space once normalized", "\xEF\xB1\x9E" "a", BadCharacter},
      {"full-width lpt1", "\xEF\xBD\x8C\xEF\xBD\x90\xEF\xBD\x94\xEF\xBC\x91", Reserved},
      {"full-width solidus is no letter", "a\xEF\xBC\x8F" "b", BadCharacter},
  };
  for (const auto& c : cases) {
    const auto result = check_component_name(c.name);
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error(), c.refusal) << c.label;
  }
  // Five Arabic ligatures are 15 bytes as given and well over 128 once normalized.
  std::string widened;
  // One ligature is 3 bytes as given and 33 once compatibility normalization spells it out, so
  // five grow from 15 to 165 bytes. The limit of 128 has to be applied to the normalized length as
  // well for this name to be refused.
  for (int i = 0; i < 5; ++i) widened += "\xEF\xB7\xBA";
  const auto too_long = check_component_name(widened);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), TooLong);
}

TEST(ForbiddenNameByte, HoldsTheControlsDelAndTheElevenMarksAndNothingBeyondAscii) {
  struct Case {
    std::string name;
    bool forbidden;
  };
  // DEL is written as the octal `\177` because an octal escape ends after three digits, while
  // `\x7F` would swallow the hex digit `b` behind it.
  const Case cases[] = {
      {"a#b", true},
      {"a%b", true},
      {"a|b", true},
      {"a\tb", true},
      {"a\177b", true},
      {"a\"b", true},
      {"a*b", true},
      {"a/b", true},
      {"a:b", true},
      {"a<b", true},
      {"a>b", true},
      {"a?b", true},
      {"a\\b", true},
      {std::string("a\0b", 3), true},
      {"notes-2024_v1.txt", false},
      {"my notes", false},
      {"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", false},
      {"a&b!~", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_forbidden_name_byte(c.name), c.forbidden) << c.name;
  for (int byte = 0; byte < 256; ++byte) {
    // The rule restated independently of the code under test: byte 0x2F is `/`, found among the
    // marks, so true; 0xC5 lies above ASCII and matches no mark, so false.
    const bool expected = byte < 0x20 || byte == 0x7F ||
                          std::string_view("\"#%*/:<>?\\|").find(static_cast<char>(byte)) != std::string_view::npos;
    EXPECT_EQ(is_forbidden_name_byte(static_cast<unsigned char>(byte)), expected) << byte;
  }
  // The names that pass the byte test pass the whole name check too; the refused ones get its own code.
  EXPECT_TRUE(check_component_name("notes-2024_v1.txt").has_value());
  EXPECT_TRUE(check_component_name("my notes").has_value());
  EXPECT_TRUE(check_component_name("za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87").has_value());
  EXPECT_EQ(check_component_name("a\tb").error(), ForbiddenCharacter);
}

TEST(RelativePathComponents, SplitsAtBothSeparatorsAndRefusesEveryOtherComponent) {
  using Texts = std::vector<std::string>;
  struct Case {
    std::string path;
    std::optional<Texts> components;  // none: Unsafe
  };
  // An empty path is accepted and gives an empty list, which differs from `nullopt`, a refusal.
  // Empty and `.` pieces are dropped once a first component exists, so `work//./notes` becomes
  // `work` and `notes`, but a separator or `.` at the front refuses the whole path, as does a `..`
  // after `notes`.
  const Case cases[] = {
      {"work/notes", Texts{"work", "notes"}},
      {"work//./notes", Texts{"work", "notes"}},
      {"work\\notes", Texts{"work", "notes"}},
      {"work/notes/", Texts{"work", "notes"}},
      {"", Texts{}},
      {"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87/x.txt", Texts{"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", "x.txt"}},
      {"/data/notes", std::nullopt},
      {"\\data", std::nullopt},
      {"C:/x", std::nullopt},
      {"c:x", std::nullopt},
      {"\\\\srv\\share\\x", std::nullopt},
      {"./notes", std::nullopt},
      {"notes/../x", std::nullopt},
      {"notes/..", std::nullopt},
      {"work/notes\xFF", std::nullopt},
      {"work/\xC5", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = relative_path_components(c.path);
    if (c.components) {
      ASSERT_TRUE(result.has_value()) << c.path;
      EXPECT_EQ(*result, *c.components) << c.path;
    } else {
      ASSERT_FALSE(result.has_value()) << c.path;
      EXPECT_EQ(result.error(), PrivateFsError::Unsafe) << c.path;
    }
  }
  // A drive letter is only a prefix in the first place; later it is a plain (if odd) name.
  EXPECT_EQ(relative_path_components("x/c:"), (Texts{"x", "c:"}));
}

TEST(QaSessionId, AcceptsOnlyShortAsciiIdentifiers) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The rows put the length limit at 48 bytes and accept letters, digits and hyphens. Underscore
  // and dot are refused here although a component name may hold both.
  const Case cases[] = {
      {"a", true},
      {"Run-42-abc", true},
      {std::string(48, 'x'), true},
      {std::string(49, 'x'), false},
      {"", false},
      {"run_1", false},
      {"run.1", false},
      {"run/1", false},
      {"\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    const auto id = validate_qa_session_id(c.text);
    EXPECT_EQ(id.has_value(), c.accepted) << c.text;
    if (id) {
      EXPECT_EQ(id->text(), c.text);
    }
    if (!id) {
      EXPECT_EQ(id.error(), PrivateFsError::Unsafe) << c.text;
    }
  }
}

TEST(AppFolder, NamesEachKind) {
  EXPECT_EQ(app_folder_name(StorageAppKind::App), "app.nomvel");
  EXPECT_EQ(app_folder_name(StorageAppKind::WebextQa), "app.nomvel.webext-qa");
  EXPECT_EQ(app_folder_name(StorageAppKind::FilesIntegrationQa), "app.nomvel.files-integration-qa");
  EXPECT_EQ(app_folder_name(StorageAppKind::WorkNavigationProbe), "app.nomvel.work-navigation-probe");
  EXPECT_EQ(app_folder_name(StorageAppKind::WorkRenderingProbe), "app.nomvel.work-rendering-probe");
  // A number outside the named kinds yields an empty name, not some default folder.
  EXPECT_EQ(app_folder_name(static_cast<StorageAppKind>(10)), "");
}

TEST(PrivateFsError, HasOneTextForEachOfItsFourteenValues) {
  const std::pair<PrivateFsError, const char*> cases[] = {
      {PrivateFsError::NotFound, "private filesystem node was not found"},
      {PrivateFsError::ReservedComponent, "private filesystem component is reserved by the namespace"},
      {PrivateFsError::Unsafe, "private filesystem path or node is unsafe"},
      {PrivateFsError::LockUnavailable, "private filesystem namespace lock is unavailable"},
      {PrivateFsError::ByteBoundExceeded, "private filesystem byte bound was exceeded"},
      {PrivateFsError::DestinationExists, "private filesystem publication destination already exists"},
      {PrivateFsError::ForeignCapability, "private filesystem capabilities belong to different namespaces"},
      {PrivateFsError::DirectoryNotEmpty, "private filesystem directory is not empty"},
      {PrivateFsError::NamespaceInUse, "private filesystem namespace is in use"},
      {PrivateFsError::IdentityAmbiguous, "private filesystem identity became ambiguous"},
      {PrivateFsError::SettlementUnknown, "private filesystem mutation settlement is unknown"},
      {PrivateFsError::Quarantined, "private filesystem namespace is quarantined"},
      {PrivateFsError::Unsupported, "private filesystem primitive is unavailable on this platform"},
      {PrivateFsError::Io, "private filesystem I/O failed"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Ties each error's numeric value to its row, from NotFound at 0 to Io at 13, so reordering
    // the enum or inserting a value before its end fails here.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first), i);
    EXPECT_EQ(private_fs_error_text(cases[i].first), cases[i].second);
  }
}

}  // namespace
