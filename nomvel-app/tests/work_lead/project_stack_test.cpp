/*
 * Pins how technologies, scripts and versions are drawn from a project's manifest text and kept
 * small. One path collects findings in a vector: a table match or a direct add cleans the version,
 * drops repeats, and a later ranking orders and cuts the list. The other path is plain text
 * reading, where TOML entries, requirement lines and quoted values become the names and versions
 * such findings are made from. Most tests are tables of input and expected output, with rows
 * chosen on either side of a limit.
 */
#include "nomvel/app/work_lead/project_stack.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace work_lead_project_stack_test {

using namespace nomvel::app::work_lead;
namespace cw = nomvel::core::work;

// A leading operator, a "v" or a space is skipped and the number ends at the first character that
// cannot belong to it, so ">=3.10,<4" gives "3.10". Text without a number gives nothing. The last
// two rows hold the length limit: 24 characters pass, 25 are left out whole and not shortened.
TEST(ProjectStackItems, VersionsAreNormalisedOrLeftOut) {
  struct Row {
    const char* candidate;
    std::optional<std::string> version;
  } rows[] = {
      {"^18.2.0", "18.2.0"},
      {">=3.10,<4", "3.10"},
      {"v1.9.1", "1.9.1"},
      {"~ 2.0 beta", "2.0"},
      {"workspace:*", std::nullopt},
      {"latest", std::nullopt},
      {"", std::nullopt},
      {"1234567890.1234567890.12", "1234567890.1234567890.12"},
      {"1234567890.1234567890.123", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(normalize_project_version(row.candidate), row.version) << row.candidate;
}

// Names are compared without regard to case, so "TAURI" adds nothing and the first finding keeps
// its version and manifest: six adds leave five items. A manifest path that is absolute or longer
// than 160 characters is dropped, but its item stays. An unknown role is accepted with rank 18,
// which here sorts it last.
TEST(ProjectStackItems, TheFirstFindingOfANameWinsAndManifestPathsAreBounded) {
  std::vector<ProjectStackFinding> stack;
  add_stack_item(stack, "Tauri", "^2.0.0", "Desktop shell", "tauri.app", "package.json");
  add_stack_item(stack, "TAURI", std::nullopt, "Desktop shell", "tauri.app", "src-tauri/tauri.conf.json");
  add_stack_item(stack, "Go", "1.22", "Language", "go.dev", std::string(161, 'a'));
  add_stack_item(stack, "Rust", std::nullopt, "Language", "rust-lang.org", "/etc/Cargo.toml");
  add_stack_item(stack, "Vite", "5", "Build", std::nullopt, std::string(160, 'b'));
  add_stack_item(stack, "Odd", std::nullopt, "Unknown role", std::nullopt, std::nullopt);
  ASSERT_EQ(stack.size(), 5u);
  EXPECT_EQ(stack[0].item, (cw::WorkProjectStackV1{"Tauri", "2.0.0", "Desktop shell", "tauri.app", "package.json"}));
  EXPECT_EQ(stack[1].item.manifest, std::nullopt);
  EXPECT_EQ(stack[2].item.manifest, std::nullopt);
  EXPECT_EQ(stack[3].item.manifest, std::string(160, 'b'));
  EXPECT_EQ(stack[4].rank, 18);
  const auto ranked = ranked_project_stack(stack);
  std::vector<std::string> names;
  for (const auto& item : ranked) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Go", "Rust", "Tauri", "Vite", "Odd"}));
}

// Ranking must be stable and must be the step that cuts. Five Languages and five Tests take places
// 0 to 9, which leaves six places for CI, ci0 to ci5. Were the list cut at sixteen while adding,
// four of the Tests would be lost to CI items found earlier.
TEST(ProjectStackItems, TwentyTechnologiesKeepTheSixteenOfLowestRankInTheOrderFound) {
  std::vector<ProjectStackFinding> stack;
  // Ten CI items, then five Languages, then five Tests.
  for (int i = 0; i < 10; ++i) add_stack_item(stack, "ci" + std::to_string(i), std::nullopt, "CI", {}, {});
  for (int i = 0; i < 5; ++i) add_stack_item(stack, "lang" + std::to_string(i), std::nullopt, "Language", {}, {});
  for (int i = 0; i < 5; ++i) add_stack_item(stack, "test" + std::to_string(i), std::nullopt, "Tests", {}, {});
  const auto ranked = ranked_project_stack(stack);
  ASSERT_EQ(ranked.size(), 16u);
  EXPECT_EQ(ranked[0].name, "lang0");
  EXPECT_EQ(ranked[4].name, "lang4");
  EXPECT_EQ(ranked[5].name, "test0");
  EXPECT_EQ(ranked[10].name, "ci0");
  EXPECT_EQ(ranked[15].name, "ci5");
}

// Names match whatever their case, and a Go module still matches with "/v2" after its path.
// Sharing only the first letters is not enough: "fiberx" must not become Fiber. The dotted key
// "serde.workspace" is no package name either.
TEST(ProjectStackItems, TableRowsMatchByNameOrModulePathWithAMajorVersion) {
  struct Row {
    const char* package;
    std::span<const ProjectTechnology> table;
    std::optional<std::string> name;
    std::optional<std::string> version;
  } rows[] = {
      {"next", kJavaScriptPackages, "Next.js", "14.1.0"},
      {"React", kJavaScriptPackages, "React", "14.1.0"},
      {"github.com/gofiber/fiber/v2", kGoModules, "Fiber", "2.52.0"},
      {"github.com/gofiber/fiberx", kGoModules, std::nullopt, std::nullopt},
      {"serde.workspace", kCargoPackages, std::nullopt, std::nullopt},
      {"tokio", kCargoPackages, "Tokio", "14.1.0"},
      {"django", kPythonPackages, "Django", "14.1.0"},
      {"left-pad", kJavaScriptPackages, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    std::vector<ProjectStackFinding> stack;
    // Go modules get a version with "v" and the rest one with "^", so both prefixes pass through
    // the same cleaning on the way into the finding.
    const std::string_view version = std::string_view(row.package).starts_with("github.com") ? "v2.52.0" : "^14.1.0";
    match_stack_table(stack, row.package, version, "m", row.table);
    ASSERT_EQ(stack.size(), row.name ? 1u : 0u) << row.package;
    if (!row.name) continue;
    EXPECT_EQ(stack[0].item.name, *row.name);
    EXPECT_EQ(stack[0].item.version, row.version);
    EXPECT_EQ(stack[0].item.manifest, "m");
    EXPECT_TRUE(stack[0].item.host) << row.package;
  }
  // The table sizes are pinned, so adding or removing a technology means changing the count here
  // too.
  EXPECT_EQ(kJavaScriptPackages.size(), 37u);
  EXPECT_EQ(kCargoPackages.size(), 11u);
  EXPECT_EQ(kPythonPackages.size(), 14u);
  EXPECT_EQ(project_fixed_host("JavaScript"), std::nullopt);
  EXPECT_EQ(project_fixed_host("Docker"), "docker.com");
}

// The limit counts characters, not bytes: "café crème" has ten characters in twelve bytes and
// passes a limit of 10 whole. When text has to be cut, a word that fills the limit exactly goes
// too, so "abcdef ghi" at 6 gives nothing, as does a single word that is too long.
TEST(ProjectTextReaders, ClipWordsKeepsWholeWordsUnderTheLimit) {
  const std::string long_word(200, 'x');
  std::string many_words;
  for (int i = 0; i < 40; ++i) many_words += "word ";
  struct Row {
    std::string text;
    std::size_t limit;
    std::string clipped;
  } rows[] = {
      {"  npm   run\tdev ", 160, "npm run dev"},
      {"abc def", 7, "abc def"},
      {"abc def", 6, "abc"},
      {"abcdef ghi", 6, ""},
      {long_word, 160, ""},
      {"caf\u00e9 cr\u00e8me", 10, "caf\u00e9 cr\u00e8me"},
      {"caf\u00e9 cr\u00e8me br\u00fbl\u00e9e", 12, "caf\u00e9 cr\u00e8me"},
  };
  for (const Row& row : rows) EXPECT_EQ(clip_words(row.text, row.limit), row.clipped) << row.text;
  const std::string clipped = clip_words(many_words, 160);
  EXPECT_LE(clipped.size(), 160u);
  EXPECT_TRUE(clipped.ends_with("word"));
  // 32 words of four letters and 31 spaces make 159; one more word would need 164.
  EXPECT_EQ(clipped.size(), 159u);
}

// The second "dev" is ignored, and the 200 letters without a space clip to an empty command, so
// "long" is not added at all. Clipped commands get no ellipsis.
TEST(ProjectTextReaders, ScriptsAreBoundedAndTheFirstOfANameWins) {
  std::vector<cw::WorkProjectScriptV1> scripts;
  add_project_script(scripts, "dev", "vite", "package.json");
  add_project_script(scripts, "dev", "make dev", "Makefile");
  add_project_script(scripts, "long", std::string(200, 'y'), "Makefile");
  std::string command;
  for (int i = 0; i < 40; ++i) command += "step ";
  add_project_script(scripts, "build", command, "Makefile");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], (cw::WorkProjectScriptV1{"dev", "vite", "package.json"}));
  EXPECT_LE(scripts[1].command.size(), 160u);
  EXPECT_FALSE(scripts[1].command.ends_with("\u2026"));
  // Two scripts and twenty more would be 22. Here the add itself holds the limit of 16, unlike the
  // stack, which is cut by ranking.
  for (int i = 0; i < 20; ++i) add_project_script(scripts, "s" + std::to_string(i), "run", "justfile");
  EXPECT_EQ(scripts.size(), 16u);
}

TEST(ProjectTextReaders, TomlEntriesBySectionWithArraysOverSeveralLines) {
  const std::string text =
      "name = \"top\"\r\n"
      "[package]\n"
      "name = \"shop\" # the crate\n"
      "\"quoted key\" = 1\n"
      "no equals here\n"
      "# a comment = no\n"
      "[[bin]]\n"
      "features = [\n"
      "  \"a\",\n"
      "  # inside\n"
      "  \"b#c\" ]\n"
      "[ dependencies ]\n"
      "serde.workspace = true\n"
      "x = { version = \"1\", path = \"[\" }\n";
  // Keys before the first header have an empty section, and "[[bin]]" reads like "[bin]". A
  // comment after a value on one line stays in the value, but comment lines inside a longer array
  // are dropped and its lines joined by single spaces. A bracket in quotes opens nothing, so the
  // last entry ends on its own line.
  const std::vector<TomlEntry> expected = {
      {"", "name", "\"top\""},
      {"package", "name", "\"shop\" # the crate"},
      {"package", "quoted key", "1"},
      {"bin", "features", "[ \"a\", \"b#c\" ]"},
      {"dependencies", "serde.workspace", "true"},
      {"dependencies", "x", "{ version = \"1\", path = \"[\" }"},
  };
  EXPECT_EQ(read_toml_entries(text), expected);
  // The value's brackets never close: it takes the rest of the text.
  EXPECT_EQ(read_toml_entries("a = [1,\n2"), (std::vector<TomlEntry>{{"", "a", "[1, 2"}}));
}

TEST(ProjectTextReaders, BracketDepthQuotesAndValues) {
  // The depth is openings minus closings and may go below zero. Brackets inside quotes do not
  // count, a quoted "#" starts no comment, and an unclosed quote hides the rest of the line.
  struct Depth {
    const char* text;
    std::int32_t depth;
  } depths[] = {{"[", 1}, {"[{}", 1}, {"\"[\" [", 1}, {"'#' [", 1}, {"# [", 0}, {"] ]", -2}, {"\"[", 0}};
  for (const Depth& row : depths) EXPECT_EQ(open_bracket_depth(row.text), row.depth) << row.text;

  EXPECT_EQ(first_quoted_text("x 'a\"b' c"), "a\"b");
  EXPECT_EQ(first_quoted_text("\"open"), std::nullopt);
  EXPECT_EQ(first_quoted_text("none"), std::nullopt);
  EXPECT_EQ(toml_dependency_version("\"1.0\""), "1.0");
  // The first quoted text here is "x", so the version has to be found by its key and not by
  // position.
  EXPECT_EQ(toml_dependency_version("{ features = [\"x\"], version = \"0.7\" }"), "0.7");
  EXPECT_EQ(toml_dependency_version("{ path = \"../core\" }"), std::nullopt);

  // The name is lowercased and ends before extras or a version operator, while dots and
  // underscores stay. Option and comment lines give an empty name.
  struct Name {
    const char* line;
    const char* name;
  } names[] = {{"Django>=4.2", "django"},
               {"uvicorn[standard]", "uvicorn"},
               {"  typing_extensions==4 ", "typing_extensions"},
               {"-r base.txt", ""},
               {"# pinned", ""},
               {"zope.interface", "zope.interface"}};
  for (const Name& row : names) EXPECT_EQ(requirement_name(row.line), row.name) << row.line;
}

}  // namespace work_lead_project_stack_test
