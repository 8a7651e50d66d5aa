/*
 * Feeds small header blocks to the userscript metadata parser and checks the parsed fields, the
 * exact error with its line number, and the capabilities derived from accepted metadata. The block
 * helper supplies the header and end lines, so a case states just the lines between them. Refused
 * inputs and accepted boundary inputs are kept in separate tests that mirror each other: a limit
 * changed in the parser needs both changed. The capability test runs the parser first and then
 * compares the whole list, so order counts as well as content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "injection_print.hpp"
#include "nomvel/core/userscripts/metadata.hpp"

namespace userscripts_metadata_test {

using namespace nomvel::core;
using namespace nomvel::core::userscripts;
using E = UserscriptMetadataError;
using G = InjectionGrantError;

// A block with the given lines between the header and end lines, then some code.
std::string block(const std::vector<std::string>& lines) {
  std::string out = "// ==UserScript==\n";
  for (const auto& line : lines) out += line + "\n";
  return out + "// ==/UserScript==\nconsole.log(1);\n";
}

const std::string kName = "// @name Demo";
const std::string kMatch = "// @match https://example.com/*";

std::vector<std::string> filler(std::size_t count, const std::string& line) {
  return std::vector<std::string>(count, line);
}

// Joins two lists of lines; the left one is taken by value and extended. It is found because the
// tests live in the same namespace, since lookup by argument type would search std, which has no
// such operator for vectors.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(UserscriptMetadata, ReadsEveryKey) {
  const auto metadata = parse_userscript_metadata(block({
      "// @name        Demo script",
      "//",
      "// @namespace   https://example.com/ns ",
      "//\t@version 1.2.3\t",
      "// @description Does things",
      "// @run-at      document-start",
      "// @match       https://example.com/*",
      "// @exclude-match https://example.com/private/*",
      "// @match       *://*.example.org/*",
      "// @grant       GM_getValue",
      "// @x-custom    dropped",
      "// @noframes",
      "//@grant GM_setValue",
  }));
  ASSERT_TRUE(metadata) << testing::PrintToString(metadata.error());
  EXPECT_EQ(metadata->name, "Demo script");
  EXPECT_EQ(metadata->namespace_, "https://example.com/ns");
  EXPECT_EQ(metadata->version, "1.2.3");
  EXPECT_EQ(metadata->description, "Does things");
  EXPECT_EQ(metadata->run_at, (UserscriptRunAt{UserscriptRunAt::Kind::DocumentStart, {}}));
  EXPECT_EQ(metadata->grants, (std::vector<std::optional<std::string>>{"GM_getValue", "GM_setValue"}));
  // Just the key and its line are kept for an unknown key; its value is dropped.
  EXPECT_EQ(metadata->unknown_keys, (std::vector<UnknownKey>{{"x-custom", 12}}));
  EXPECT_FALSE(metadata->runs_in_frames);
  // The two matches keep their order in the header even though an exclusion stands between them.
  ASSERT_EQ(metadata->grant.matches.size(), 2u);
  EXPECT_EQ(metadata->grant.matches[0]->text(), "https://example.com/*");
  EXPECT_EQ(metadata->grant.matches[1]->text(), "*://*.example.org/*");
  ASSERT_EQ(metadata->grant.excludes.size(), 1u);
  EXPECT_EQ(metadata->grant.excludes[0]->text(), "https://example.com/private/*");
  EXPECT_FALSE(metadata->grant.option_a || metadata->grant.option_b);

  const auto plain = parse_userscript_metadata(block({kName, kMatch}));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->runs_in_frames);
  // Absent optional keys stay empty and are not filled with defaults, so a caller can tell "not
  // given" from a given value.
  EXPECT_FALSE(plain->run_at || plain->namespace_ || plain->version || plain->description);
}

TEST(UserscriptMetadata, HeaderLine) {
  const std::string body = kName + "\n" + kMatch + "\n// ==/UserScript==\n";
  struct Case {
    std::string source;
    bool accepted;
  };
  // The first line must match exactly after one optional byte order mark and with either line
  // ending. A leading space, a blank first line, a trailing space or a doubled space all give
  // MissingHeader. A source holding nothing but the mark is also MissingHeader, not EmptySource,
  // as it is not zero bytes long.
  const Case cases[] = {
      {"// ==UserScript==\n" + body, true},
      {"\xEF\xBB\xBF// ==UserScript==\n" + body, true},
      {"// ==UserScript==\r\n" + kName + "\r\n" + kMatch + "\r\n// ==/UserScript==\r\n", true},
      // The end line may close the source.
      {"// ==UserScript==\n" + kName + "\n" + kMatch + "\n// ==/UserScript==", true},
      {" // ==UserScript==\n" + body, false},
      {"\n// ==UserScript==\n" + body, false},
      {"// ==UserScript== \n" + body, false},
      {"//  ==UserScript==\n" + body, false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF// ==UserScript==\n" + body, false},  // only one mark is removed
      {"\xEF\xBB\xBF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.source.substr(0, 24)));
    const auto metadata = parse_userscript_metadata(c.source);
    if (c.accepted) {
      EXPECT_TRUE(metadata) << testing::PrintToString(metadata.error());
    } else {
      ASSERT_FALSE(metadata);
      EXPECT_EQ(metadata.error(), E{E::MissingHeader{}});
    }
  }
}

TEST(UserscriptMetadata, Refusals) {
  const std::string blank = "//";
  // 4,001 bytes: "// @pad " and 3,993 letters.
  const std::string pad = "// @pad " + std::string(3993, 'a');
  std::vector<std::string> grants;
  // 65 distinct names, one over the limit; repeated names would be refused as duplicates first.
  for (int i = 0; i < 65; ++i) grants.push_back("// @grant g" + std::to_string(i));
  struct Case {
    const char* what;
    std::string source;
    UserscriptMetadataError error;
  };
  const Case cases[] = {
      {"empty", "", {E::EmptySource{}}},
      {"too large", block({kName, kMatch}) + std::string(2'097'152, ' '), {E::SourceTooLarge{0, 2'097'152}}},
      {"nul after the block", block({kName, kMatch}) + std::string(1, '\0'), {E::EmbeddedNul{}}},
      {"no end line", "// ==UserScript==\n" + kName + "\n" + kMatch + "\n", {E::UnterminatedHeader{}}},
      {"end line with a trailing space", "// ==UserScript==\n" + kName + "\n" + kMatch + "\n// ==/UserScript== \n",
       {E::MalformedLine{4}}},
      // Lines 2 to 256 hold two keys and 253 blank comments: the end line is line 257.
      {"end line at 257", block(std::vector<std::string>{kName, kMatch} + filler(253, blank)),
       {E::TooManyLines{257, 256}}},
      {"line too long", block({kName, "// @x " + std::string(4091, 'a'), kMatch}), {E::LineTooLong{3, 4097, 4096}}},
      // 18 + 17 × 4,002 bytes once the 17th pad line (line 18) is counted.
      {"header too large", block(filler(20, pad)), {E::HeaderTooLarge{68'052, 65'536}}},
      {"line without //", block({kName, "@match x"}), {E::MalformedLine{3}}},
      {"line of one /", block({"/"}), {E::MalformedLine{2}}},
      {"comment without @", block({kName, "// just a note"}), {E::MalformedLine{3}}},
      {"space after @", block({"// @ name Demo"}), {E::InvalidKey{2}}},
      {"bad key character", block({"// @na.me Demo"}), {E::InvalidKey{2}}},
      {"key of 65 bytes", block({"// @" + std::string(65, 'k') + " v"}), {E::KeyTooLong{2}}},
      {"name without value", block({"// @name", kMatch}), {E::MissingValue{2, "name"}}},
      {"match without value", block({kName, "// @match   "}), {E::MissingValue{3, "match"}}},
      {"name too long", block({"// @name " + std::string(257, 'n')}), {E::ValueTooLong{2, 257, 256, "name"}}},
      {"version too long", block({"// @version " + std::string(129, '1')}), {E::ValueTooLong{2, 129, 128, "version"}}},
      {"match too long", block({"// @match " + std::string(2049, 'm')}), {E::ValueTooLong{2, 2049, 2048, "match"}}},
      {"tab inside a value", block({"// @name a\tb"}), {E::ControlCharacter{2}}},
      {"U+0085 in an unknown key's value", block({"// @other a\xC2\x85"}), {E::ControlCharacter{2}}},
      {"repeated name, checked before its value", block({kName, "// @name"}), {E::DuplicateKey{3, "name"}}},
      {"repeated run-at", block({"// @run-at a", "// @run-at a"}), {E::DuplicateKey{3, "run-at"}}},
      {"noframes with a value", block({kName, "// @noframes x"}), {E::UnexpectedValue{3, "noframes"}}},
      {"noframes twice", block({"// @noframes", "// @noframes"}), {E::DuplicateKey{3, "noframes"}}},
      {"129 entries", block(std::vector<std::string>{kName, kMatch} + filler(127, "// @x y")), {E::TooManyEntries{}}},
      {"upper-case Name is another key", block({"// @Name Demo", kMatch}), {E::MissingName{}}},
      {"no match", block({kName, "// @exclude-match https://a/*"}), {E::MissingMatch{}}},
      {"bad exclusion",
       block({kName, kMatch, "// @exclude-match https://a"}),
       {E::InvalidGrant{G{G::Pattern{{MatchPatternError::MissingPath{}}, PatternList::Excludes, 0}}}}},
      {"grant too long", block({"// @grant " + std::string(65, 'g')}), {E::ValueTooLong{2, 65, 64, "grant"}}},
      {"grant without value", block({"// @grant"}), {E::MissingValue{2, "grant"}}},
      {"same grant twice", block({"// @grant a", "// @grant a"}), {E::DuplicateGrant{3}}},
      {"none twice", block({"// @grant none", "// @grant none"}), {E::DuplicateGrant{3}}},
      {"none after a named grant", block({"// @grant a", "// @grant none"}), {E::ConflictingGrant{3}}},
      {"named grant after none", block({"// @grant none", "// @grant a"}), {E::ConflictingGrant{3}}},
      {"65 grants", block(grants), {E::TooManyGrants{65, 64}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto expected = c.error;
    // The length of the oversized source is only known here.
    if (auto* large = std::get_if<E::SourceTooLarge>(&expected.value)) large->length = c.source.size();
    const auto metadata = parse_userscript_metadata(c.source);
    ASSERT_FALSE(metadata);
    EXPECT_EQ(metadata.error(), expected);
  }
}

TEST(UserscriptMetadata, Boundaries) {
  // 64 distinct grants, the most accepted; with the name and match they make 66 entries, well
  // under the entry limit.
  std::vector<std::string> grants;
  for (int i = 0; i < 64; ++i) grants.push_back("// @grant g" + std::to_string(i));
  // Each list sits exactly on a limit that Refusals crosses by one, or shows a form that must stay
  // legal. For the line length, "// @x " is 6 bytes, and 4,090 letters bring it to 4,096. The 126
  // copies of one unknown key also show that unknown keys may repeat, unlike name or run-at.
  const std::vector<std::string> accepted[] = {
      std::vector<std::string>{kName, kMatch} + filler(252, "//"),     // end line at 256
      std::vector<std::string>{kName, kMatch} + filler(126, "// @x y"),  // 128 entries
      {kName, kMatch, "// @" + std::string(64, 'k') + " v"},
      {kName, kMatch, "// @x " + std::string(4090, 'a')},  // a line of 4,096 bytes
      {"// @name " + std::string(256, 'n'), kMatch},
      {kName, kMatch, "// @key-with:all_kinds-09"},  // an unknown key may go without a value
      std::vector<std::string>{kName, kMatch} + grants,
  };
  for (const auto& lines : accepted) {
    const auto metadata = parse_userscript_metadata(block(lines));
    EXPECT_TRUE(metadata) << testing::PrintToString(metadata.error());
  }
}

TEST(UserscriptCapabilities, List) {
  using K = UserscriptCapability::Kind;
  using L = std::vector<UserscriptCapability>;
  struct Case {
    std::vector<std::string> lines;
    L list;
    bool standard_only;
  };
  // The list has a fixed order by kind: running in pages, unknown keys, run-at, grants, then file
  // access. Within a kind the header order is kept, so the last case yields "b" before "a" though
  // its lines are shuffled. FileOnly is added when the file pattern is the sole match; adding an
  // https match leaves FileAccess alone and standard_only true. The run-at value document-end adds
  // nothing, while document-idle and an unrecognised value each add an entry and clear
  // standard_only.
  const Case cases[] = {
      {{kName, kMatch, "// @grant none"}, {{K::RunsInPages, {}}, {K::GrantNone, {}}}, false},
      {{kName, kMatch, "// @match http://a.com/*"}, {{K::RunsInPages, {}}}, true},
      {{kName, "// @match <all_urls>"}, {{K::RunsInPages, {}}, {K::FileAccess, {}}}, true},
      {{kName, "// @match file:///home/*"}, {{K::RunsInPages, {}}, {K::FileAccess, {}}, {K::FileOnly, {}}}, false},
      {{kName, kMatch, "// @match file:///*"}, {{K::RunsInPages, {}}, {K::FileAccess, {}}}, true},
      {{kName, kMatch, "// @run-at document-end"}, {{K::RunsInPages, {}}}, true},
      {{kName, kMatch, "// @run-at document-idle"}, {{K::RunsInPages, {}}, {K::RunAtIdle, {}}}, false},
      {{kName, kMatch, "// @run-at context-menu"}, {{K::RunsInPages, {}}, {K::UnknownRunAt, "context-menu"}}, false},
      {{"// @grant b", kName, "// @x-a 1", "// @run-at document-idle", "// @grant a", "// @x-b", kMatch,
        "// @match file:///*"},
       {{K::RunsInPages, {}},
        {K::UnknownKey, "x-a"},
        {K::UnknownKey, "x-b"},
        {K::RunAtIdle, {}},
        {K::Grant, "b"},
        {K::Grant, "a"},
        {K::FileAccess, {}}},
       false},
  };
  for (const auto& c : cases) {
    const auto metadata = parse_userscript_metadata(block(c.lines));
    ASSERT_TRUE(metadata) << testing::PrintToString(metadata.error());
    const auto capabilities = userscript_capabilities(*metadata);
    EXPECT_EQ(capabilities.list, c.list);
    EXPECT_EQ(capabilities.standard_only, c.standard_only);
    // Deriving capabilities must not grant approval, not even for a script that uses standard
    // features alone.
    EXPECT_FALSE(capabilities.approved);
  }
}

}  // namespace
