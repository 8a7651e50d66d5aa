/*
 * Checks how the desktop's own interface texts find their translation. An English wording is
 * reduced to a key, a language tag is resolved to a catalog, and the text shown is that catalog's
 * entry or, failing that, the English wording. The catalog can come from an explicit setting or
 * from the languages the locale environment prefers. Small fixture catalogs pin down choice,
 * fallback and parse counts, while the built-in catalogs are checked for reachability and stray
 * placeholders. The last case changes the language while other threads read.
 */
#include "nomvel/desktop/native_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/desktop/page_context_menu.hpp"

namespace native_text_test {

using namespace nomvel::desktop;

// Each row carries a different condition: German has an empty translation and a placeholder,
// French holds a single key, and Japanese maps a key to a number, which makes the whole catalog
// unusable.
constexpr NativeCatalogRow kFixtureRows[] = {
    {"de", R"({
  "native_copy": "Kopieren",
  "native_cut": "",
  "native_search_for_selection": "Nach „{text}“ suchen",
  "new_tab": "Neuer Tab"
})"},
    {"fr", R"({"native_copy": "Copier"})"},
    {"ja", R"({"native_copy": 3})"},
};

// Letters are lowercased and a run of other characters becomes one underscore, so two spaces in
// "Zoom  In" still give native_zoom_in. The two bytes of é act as a separator too, giving
// native_caf_tab, while a trailing ellipsis becomes "_more".
TEST(NativeText, KeysComeFromTheEnglishWordingAndEveryPageMenuTextHasOne) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"Save Image As…", "native_save_image_as_more"},
      {"About Nomvel", "native_about_nomvel"},
      {"!!!", "native"},
      {"Open Link in New Tab", "native_open_link_in_new_tab"},
      {"Switch to Space 9", "native_switch_to_space_9"},
      {"Zoom  In", "native_zoom_in"},
      {"Caf\xC3\xA9 Tab", "native_caf_tab"},
  };
  for (const auto& [english, key] : cases) EXPECT_EQ(native_text_key(english), key) << english;

  const auto keys = native_text_keys();
  // A bare "native" would mean that a listed wording has no usable characters; all such wordings
  // would share one key.
  EXPECT_EQ(std::ranges::count(keys, "native"), 0);
  // Every wording of the page menu, with every proposed name and every own item showing.
  std::vector<std::string> english;
  std::vector<std::string> named;
  // The first callback receives wordings whose key is derived from the English; the second
  // receives an explicit key. Both return the English, so the menu is built without a catalog
  // while the lists record what it asked for.
  PageMenuTexts texts{[&english](std::string_view text) {
                        english.emplace_back(text);
                        return std::string(text);
                      },
                      [&named](std::string_view key, std::string_view text) {
                        named.emplace_back(key);
                        return std::string(text);
                      }};
  PageMenuRequest request;
  for (std::string_view name :
       {"back", "forward", "reload", "cut", "copy", "paste", "pasteAndMatchStyle", "selectAll", "undo", "redo",
        "openLinkInNewTab", "openLinkInNewWindow", "saveLinkAs", "copyLinkLocation", "openImageInNewTab",
        "openImageInNewWindow", "saveImageAs", "copyImage", "copyImageLocation", "saveVideoAs", "saveAudioAs", "loop",
        "showAllControls", "pictureInPicture", "pictureInPciture", "inspectElement"}) {
    ProposedMenuItem item;
    item.name = std::string(name);
    item.label = "engine";
    request.items.push_back(std::move(item));
  }
  // Link, image source and selection are all filled in so that the items depending on them appear
  // as well.
  request.link_url = "https://a.example/";
  request.source_url = "https://a.example/i.png";
  request.selection = "words";
  (void)page_context_menu_entries(request, texts);
  // The exact count keeps the loop below from passing on a menu that asked for few texts or none.
  EXPECT_EQ(english.size(), 30U);
  for (const std::string& text : english) {
    EXPECT_NE(std::ranges::find(keys, native_text_key(text)), keys.end()) << text;
  }
  EXPECT_EQ(named, std::vector<std::string>{"native_search_for_selection"});
  EXPECT_NE(std::ranges::find(keys, "native_search_for_selection"), keys.end());
}

// Case and the underscore form don't matter, and a region falls back to its language when that has
// a catalog. Portuguese and Chinese are stricter: pt-PT does not borrow pt-BR, and zh-HK resolves
// to nothing although zh-Hant-HK reaches zh-TW through its script. English gives none because it
// needs no catalog.
TEST(NativeText, ATagResolvesToTheCatalogOfItsLanguageOrToNone) {
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
      {"fr-CA", "fr"},         {"de-AT", "de"},   {"pt-BR", "pt-BR"}, {"pt-PT", std::nullopt},
      {"zh-Hans-CN", "zh-CN"}, {"ZH-TW", "zh-TW"}, {"zh-Hant-HK", "zh-TW"}, {"zh-HK", std::nullopt},
      {"de_DE", "de"},         {"zh-han", std::nullopt}, {"en-US", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [tag, code] : cases) EXPECT_EQ(resolve_native_language(tag), code) << tag;
}

// LANGUAGE is split at colons, and encoding and modifier are cut off, so fr_CA.UTF-8@euro becomes
// fr_CA. C and POSIX are skipped without ending the search. In the last row the empty part is
// dropped and the list stops at eight, leaving out both "i" and LANG.
TEST(NativeText, PreferredLanguagesComeFromTheLocaleEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> languages;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"LANGUAGE", "nl:de_DE.UTF-8"}, {"LANG", "C.UTF-8"}}, {"nl", "de_DE"}},
      {{{"LC_ALL", "POSIX"}, {"LC_MESSAGES", "fr_CA.UTF-8@euro"}, {"LANG", "en_US.UTF-8"}}, {"fr_CA", "en_US"}},
      {{{"LANGUAGE", "a:b:c:d::e:f:g:h:i"}, {"LANG", "de_DE"}}, {"a", "b", "c", "d", "e", "f", "g", "h"}},
  };
  for (const Case& c : cases) {
    // Reading from the case's map keeps the result independent of the locale of the machine
    // running the test.
    const auto env = [&c](const char* name) -> std::optional<std::string> {
      const auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(preferred_ui_languages(env), c.languages);
  }
}

// English preferred first ends the search, so de-DE after it is not used, whereas nl-NL is passed
// over for lack of a fixture catalog. An explicit setting that resolves to nothing gives English
// and does not fall through to the preferred languages.
TEST(NativeText, TheSettingOrThePreferredLanguagesChooseTheCatalog) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> setting;
    std::vector<std::string> preferred;
    // No value means that the English wordings are shown without a catalog.
    std::optional<std::string> language;
    std::string copy;
  };
  const std::vector<Case> cases = {
      {"English preferred first", "system", {"en-US", "de-DE"}, std::nullopt, "Copy"},
      {"the first with a catalog", "system", {"nl-NL", "de-DE"}, "de", "Kopieren"},
      {"no setting follows the system", std::nullopt, {"fr_FR"}, "fr", "Copier"},
      {"nothing preferred", "system", {}, std::nullopt, "Copy"},
      {"a regional tag", "fr-CA", {"de"}, "fr", "Copier"},
      {"a language without a catalog", "pt-PT", {"de"}, std::nullopt, "Copy"},
      {"an unresolvable setting", "klingon", {"de"}, std::nullopt, "Copy"},
      {"a catalog that does not parse", "ja", {}, std::nullopt, "Copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    NativeTexts texts(kFixtureRows);
    texts.set_language(c.setting, c.preferred);
    EXPECT_EQ(texts.language(), c.language);
    EXPECT_EQ(texts.localize("Copy"), c.copy);
  }
}

TEST(NativeText, TheLoadedCatalogFallsBackToEnglishAndIsParsedOncePerChange) {
  NativeTexts texts(kFixtureRows);
  EXPECT_EQ(texts.localize("Copy"), "Copy");
  texts.set_language("de", {});
  EXPECT_EQ(texts.parses(), 1U);
  // Both calls resolve to "de" again, so the loaded catalog is kept and the count stays at one.
  texts.set_language("de-AT", {});
  texts.set_language("system", std::vector<std::string>{"de_DE"});
  EXPECT_EQ(texts.parses(), 1U);
  EXPECT_EQ(texts.localize("Cut"), "Cut");            // an empty translation
  EXPECT_EQ(texts.localize("Paste"), "Paste");        // a missing key
  EXPECT_EQ(texts.localize("!!!"), "!!!");            // the key "native"
  EXPECT_EQ(texts.lookup("new_tab", "New Tab"), "Neuer Tab");
  // The placeholder comes back unfilled; putting the selection in is left to the caller.
  EXPECT_EQ(texts.lookup("native_search_for_selection", "Search for “{text}”"), "Nach „{text}“ suchen");
  texts.set_language("fr", {});
  EXPECT_EQ(texts.parses(), 2U);
  EXPECT_EQ(texts.localize("Copy"), "Copier");
  texts.set_language("en", {});
  EXPECT_EQ(texts.language(), std::nullopt);
  EXPECT_EQ(texts.localize("Copy"), "Copy");
}

TEST(NativeText, TheBuiltInCatalogsParseAndHoldOnlyKnownNativeKeys) {
  const auto keys = native_text_keys();
  for (const NativeCatalogRow& row : builtin_native_catalogs()) {
    SCOPED_TRACE(std::string(row.language));
    // A catalog whose code did not resolve to itself could not be selected by its own name.
    EXPECT_EQ(resolve_native_language(row.language), row.language);
    NativeTexts texts(builtin_native_catalogs());
    texts.set_language(row.language, {});
    ASSERT_EQ(texts.language(), std::string(row.language));
    for (std::string_view key : keys) {
      // A missing key returns the fallback passed in, so a control character no translation would
      // use tells a missing entry from a present one.
      const std::string shown = texts.lookup(key, "\x01");
      if (shown != "\x01" && key != "native_search_for_selection") EXPECT_EQ(shown.find("{text}"), std::string::npos);
    }
    // A result equal to the English would mean that the catalog lacks this text or leaves it
    // untranslated.
    EXPECT_NE(texts.lookup("shutdown_saving_session", "Saving your browsing session"),
              "Saving your browsing session");
  }
}

// Readers may see English, German or French depending on timing, but nothing mixed or empty. They
// only count mismatches; the main thread checks the total after joining them.
TEST(NativeText, LookupsDuringLanguageChangesAlwaysGetOneWholeText) {
  NativeTexts texts(kFixtureRows);
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string shown = texts.localize("Copy");
        if (shown != "Copy" && shown != "Kopieren" && shown != "Copier") odd.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) texts.set_language(i % 3 == 0 ? "de" : i % 3 == 1 ? "fr" : "system", {});
  // The readers loop until this flag is set, so joining before it would never return.
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(odd.load(), 0);
  // Of the 200 rounds, 67 choose German and 67 French, each following a different language and so
  // parsing anew: 134. The 66 "system" rounds have no preferred language and parse nothing.
  EXPECT_EQ(texts.parses(), 134U);
}

}  // namespace native_text_test
