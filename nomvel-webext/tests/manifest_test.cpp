/*
 * Follows a manifest from its text on disk to the values taken out of it. Lenient JSON is first
 * stripped of comments and trailing commas and then parsed, read_manifest adds the locale
 * messages, and the member readers pick versions, icons, scripts and backgrounds out of the
 * result. Syntax errors and a wrong top-level type stop the load, whereas a bad locale file or a
 * single bad member is dropped and the rest stays usable. Resource paths share one rule for what
 * may name a file inside the extension.
 */
#include "nomvel/webext/manifest.hpp"

#include <gtest/gtest.h>

#include "webext_fixture.hpp"

namespace nomvel::webext::manifest_test {
namespace {

// Gives a depth of exactly `levels`, with an empty array innermost.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(LenientJson, ReadsWhatAuthorsWrite) {
  // The member "x//y" is there to catch a stripper that takes slashes inside a string for a
  // comment.
  const JsonValue clean = json_from(R"({"a": "x//y", "b": [1, 2]})");
  // Different spellings of the same value: a byte order mark, line and block comments, trailing
  // commas with and without white space before the bracket, and a block comment that runs to the
  // end of the text.
  const std::string_view lenient[] = {
      "\xEF\xBB\xBF{\"a\": \"x//y\", \"b\": [1, 2]}", "{\"a\": \"x//y\", // note\n \"b\": [1, 2]}",
      "{/* one */\"a\": \"x//y\", \"b\": [1, 2,],}",  "{\"a\": \"x//y\", \"b\": [1, 2 ,  \n ]\n}",
      "{\"a\": \"x//y\", \"b\": [1, 2]} /* unclosed",
  };
  for (const std::string_view text : lenient) {
    auto parsed = parse_lenient_json(text);
    ASSERT_TRUE(parsed) << parsed.error() << " in " << text;
    EXPECT_EQ(*parsed, clean) << text;
  }
}

// A comment leaves its line breaks behind: the one spanning three lines becomes two newlines,
// which keeps later lines at their numbers. A comma goes only when a closing bracket follows, so
// one at the end of the text stays for the parser to refuse. A form feed may stand between comma
// and bracket, a vertical tab may not.
TEST(LenientJson, StripsOnlyOutsideStrings) {
  const struct {
    std::string_view text;
    std::string_view stripped;
  } cases[] = {
      {"[\"a, ]\"]", "[\"a, ]\"]"},
      {"[\"/* x */\", \"// y\"]", "[\"/* x */\", \"// y\"]"},
      {"[\"a\\\"//\"]", "[\"a\\\"//\"]"},
      {"[1,\n/* a\nb\nc */ 2]", "[1,\n\n\n 2]"},
      {"[1] ,", "[1] ,"},
      {"[1] , \n", "[1] , \n"},
      {"[1 ,\f]", "[1 \f]"},
      {"[1 ,\v]", "[1 ,\v]"},
      {"\"unterminated // x", "\"unterminated // x"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_lenient_json(c.text), c.stripped) << c.text;
}

TEST(LenientJson, ErrorsNameTheWrittenLineAndTheDepthIsBounded) {
  auto broken = parse_lenient_json("{\n/* a\nb\nc */\n\"x\": }");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("line 5"), std::string::npos) << broken.error();
  EXPECT_TRUE(parse_lenient_json(nested(128)));
  auto deep = parse_lenient_json(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nesting deeper than 128 levels");
  // The enclosing object counts as a level too, so 128 arrays inside it make 129.
  EXPECT_FALSE(parse_lenient_json("{\"a\": " + nested(128) + "}"));
}

TEST(ReadManifest, FailuresAndLocales) {
  // An empty folder, so the manifest file itself is absent.
  ExtensionFolder missing;
  auto absent = read_manifest(missing.path());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, ManifestError::Kind::Read);
  EXPECT_TRUE(absent.error().message().starts_with("cannot read manifest: ")) << absent.error().message();

  // The messages are compared by their start, since what follows comes from the parser or the
  // system. The \xFF byte is not valid UTF-8 and is reported as a read failure, before any JSON
  // parsing.
  const struct {
    std::string_view manifest;
    std::string message;
  } refused[] = {
      {"{\"a\": }", "invalid manifest JSON: "},
      {"[1]", "manifest is not a JSON object"},
      {"\xFF{}", "cannot read manifest: "},
  };
  for (const auto& c : refused) {
    ExtensionFolder folder;
    folder.put("manifest.json", c.manifest);
    auto read = read_manifest(folder.path());
    ASSERT_FALSE(read) << c.manifest;
    EXPECT_TRUE(read.error().message().starts_with(c.message)) << read.error().message();
  }

  // A locale file that does not parse costs the messages but not the manifest. The name then keeps
  // its placeholder text.
  ExtensionFolder broken_locale;
  broken_locale.put("manifest.json", R"({"name": "__MSG_name__"})");
  broken_locale.put("_locales/en/messages.json", "{ not json");
  auto loaded = read_manifest(broken_locale.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->messages.empty());
  EXPECT_EQ(localized_member(*loaded, "name"), "__MSG_name__");
}

// "name" is in both locales and the English one wins although the default is German, while
// "only_de" shows that the default locale fills the gaps. Message names are matched without regard
// to case.
TEST(ReadManifest, MessagesAndTheirExpansion) {
  ExtensionFolder folder;
  folder.put("manifest.json", R"({"name": "__MSG_NAME__", "default_locale": "de", "version": 1})");
  folder.put("_locales/en/messages.json", R"({"name": {"message": "English"}, "Dollars": {"message": "$$5 $1 x"},
      "greet": {"message": "Hi $WHO$ $who$$$", "placeholders": {"Who": {"content": "you$1"}}},
      "deep": {"message": "$a$", "placeholders": {"a": {"content": "$b$"}, "b": {"content": "no"}}},
      "bad": "not an object"})");
  folder.put("_locales/de/messages.json", R"({"name": {"message": "Deutsch"}, "only_de": {"message": "Nur"}})");
  auto loaded = read_manifest(folder.path());
  ASSERT_TRUE(loaded) << loaded.error().message();

  // In a message $$ stands for one dollar sign and $1 for an argument, which is empty here: "$$5
  // $1 x" becomes "$5", two spaces and "x". $who$ is replaced by its placeholder's content, but
  // that content is not searched for further placeholders, so $a$ ends as the text "$b$". An
  // unknown, malformed or unusable reference stays as written.
  const struct {
    std::string_view text;
    std::string_view localized;
  } cases[] = {
      {"__MSG_name__", "English"},      {"__MSG_only_de__", "Nur"},
      {"[__MSG_Name__]", "[English]"},  {"__MSG_unknown__", "__MSG_unknown__"},
      {"__MSG_a b__", "__MSG_a b__"},   {"__MSG___", "__MSG___"},
      {"__MSG_name", "__MSG_name"},     {"__MSG_dollars__", "$5  x"},
      {"__MSG_greet__", "Hi you you$"}, {"__MSG_deep__", "$b$"},
      {"__MSG_bad__", "__MSG_bad__"},
  };
  for (const auto& c : cases) EXPECT_EQ(localize_text(*loaded, c.text), c.localized) << c.text;
  EXPECT_EQ(localized_member(*loaded, "name"), "English");
  // The version is a number in this manifest, and localized_member gives a value for strings
  // alone.
  EXPECT_EQ(localized_member(*loaded, "version"), std::nullopt);

  // The default locale tries to step out of _locales towards a messages file that does exist in
  // the folder. The load succeeds and the message must not be found.
  ExtensionFolder climbing;
  climbing.put("manifest.json", R"({"name": "__MSG_outside__", "default_locale": "../x"})");
  climbing.put("x/messages.json", R"({"outside": {"message": "never"}})");
  auto climbed = read_manifest(climbing.path());
  ASSERT_TRUE(climbed);
  EXPECT_EQ(localized_member(*climbed, "name"), "__MSG_outside__");
}

TEST(ManifestMembers, VersionsAndIcons) {
  // One to four numbers separated by dots, each from 0 to 65535 and without a sign or leading
  // zero. A JSON number is refused even though its digits would pass.
  const struct {
    std::string_view manifest;
    std::optional<std::string> version;
  } versions[] = {
      {R"({"version": "1.0.0.0"})", "1.0.0.0"},      {R"({"version": "65535"})", "65535"},
      {R"({"version": "1.2.3.4.5"})", std::nullopt}, {R"({"version": "01"})", std::nullopt},
      {R"({"version": "65536"})", std::nullopt},     {R"({"version": "+1"})", std::nullopt},
      {R"({"version": ""})", std::nullopt},          {R"({"version": "1."})", std::nullopt},
      {R"({"version": 1})", std::nullopt},           {R"({})", std::nullopt},
  };
  for (const auto& c : versions) EXPECT_EQ(extension_version(json_from(c.manifest)), c.version) << c.manifest;

  // Sizes are read more loosely than versions: "+48" and "0048" both mean 48 and both icons stay.
  // 4294967296 is 2^32 and is dropped, as is a size that is no number or a path that climbs. The
  // result is ordered by number, so 16 precedes 128, which the key order as text would reverse. A
  // lone string gets size 0.
  const struct {
    std::string_view manifest;
    std::vector<ExtensionIcon> icons;
  } icons[] = {
      {R"({"icons": {"128": "b.png", "16": "/a.png", "x": "c.png", "+32": "../d.png"}})",
       {{16, "a.png"}, {128, "b.png"}}},
      {R"({"icons": {"+48": "a.png", "4294967296": "b.png", "0048": "c.png"}})", {{48, "a.png"}, {48, "c.png"}}},
      {R"({"icons": "icon.png"})", {{0, "icon.png"}}},
      {R"({"icons": [1]})", {}},
  };
  for (const auto& c : icons) EXPECT_EQ(manifest_icons(json_from(c.manifest)), c.icons) << c.manifest;
}

TEST(ManifestMembers, BackgroundAndContentScripts) {
  using namespace background;  // NOLINT(google-build-using-namespace)
  // A service worker entry decides the outcome even when its path is refused: the scripts beside
  // it are not used as a substitute. Scripts are filtered one by one, and the page is taken when
  // none of them is left.
  const struct {
    std::string_view manifest;
    Background expected;
  } backgrounds[] = {
      {R"({"background": {"service_worker": "bg.js?x=1", "type": "module"}})", ServiceWorker{"bg.js?x=1", true}},
      {R"({"background": {"service_worker": "bg.js", "type": "classic"}})", ServiceWorker{"bg.js", false}},
      {R"({"background": {"service_worker": "../bg.js", "scripts": ["a.js"]}})", None{}},
      {R"({"background": {"scripts": ["a.js", 1, "../b.js", "c.js"]}})", Scripts{{"a.js", "c.js"}}},
      {R"({"background": {"scripts": ["../b.js"], "page": "p.html"}})", Page{"p.html"}},
      {R"({"background": "bg.js"})", None{}},
  };
  for (const auto& c : backgrounds) EXPECT_EQ(manifest_background(json_from(c.manifest)), c.expected) << c.manifest;

  // The string entry is skipped, which leaves three of four. Wrong values fall back without
  // dropping the script: "main" in lower case, a run_at of "soon" and a 1 in place of true each
  // give the default.
  const auto scripts = manifest_content_scripts(json_from(R"({"content_scripts": [
      {"matches": ["https://a/*", 3], "css": ["s.css"], "world": "main", "run_at": "soon", "all_frames": 1},
      "skipped",
      {"js": ["/a.js", "..\\b.js"], "world": "MAIN", "run_at": "document_start", "all_frames": true,
       "exclude_matches": ["x"]},
      {"run_at": "document_end"}]})"));
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], (ContentScript{{"https://a/*"}, {}, {}, {"s.css"}, false, false, RunAt::DocumentIdle}));
  EXPECT_EQ(scripts[1], (ContentScript{{}, {"x"}, {"a.js"}, {}, true, true, RunAt::DocumentStart}));
  EXPECT_EQ(scripts[2].run_at, RunAt::DocumentEnd);
}

// Empty and "." segments vanish, and any ".." segment is refused even if it would stay inside. The
// rules end at the first ? or #, so "#x/../y" is kept as it is. Control characters are refused,
// including U+0085, while other non-ASCII letters pass.
TEST(ResourcePaths, NormalisedOrRefused) {
  const struct {
    std::string_view path;
    std::optional<std::string> normalized;
  } cases[] = {
      {"/./images//icon.png?v=2", "images/icon.png?v=2"},
      {"//a/./b#x/../y", "a/b#x/../y"},
      {"a\\b", std::nullopt},
      {"../a", std::nullopt},
      {"a/../b", std::nullopt},
      {"con/a.js", std::nullopt},
      {"a./b", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"", std::nullopt},
      {"/./", std::nullopt},
      {"caf\u00E9.js", "caf\u00E9.js"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_resource_path(c.path), c.normalized) << c.path;

  // Windows device names are reserved in any letter case and with any extension, so "nul.tar.gz"
  // is refused. The whole part before the first dot has to match: "console.js" and "com10" are
  // ordinary names. Windows also drops a trailing dot or space, which would let two names meet in
  // one file.
  const struct {
    std::string_view segment;
    bool portable;
  } segments[] = {
      {"con.js", false},     {"Aux", false},     {"lpt1.css", false}, {"COM0", false}, {"CONIN$", false},
      {"nul.tar.gz", false}, {"a:b", false},     {"x ", false},       {"x.", false},   {"console.js", true},
      {"com10", true},       {"conout$x", true}, {".eslintrc", true}, {"COM10", true},
  };
  for (const auto& c : segments) EXPECT_EQ(is_portable_path_segment(c.segment), c.portable) << c.segment;
}

}  // namespace
}  // namespace nomvel::webext::manifest_test
