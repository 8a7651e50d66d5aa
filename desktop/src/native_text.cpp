/*
 * Translates the program's native texts, with English as the fallback. set_native_language gathers
 * the preferred languages from the environment, picks a language with a catalog code and has the
 * shared NativeTexts parse the matching built-in JSON. Lookups then go by key: "Reload Page"
 * becomes native_reload_page, which the German catalog gives as "Seite neu laden". At most one
 * catalog is loaded at a time; readers share a lock that a language change takes exclusively.
 */
#include "nomvel/desktop/native_text.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "nomvel/json/reader.hpp"

namespace nomvel::desktop {

namespace native_text {

// The codes a tag can resolve to, in the spelling that is handed back and then compared with the
// catalog rows. A code may stand here without a row in kBuiltinCatalogs; choosing it loads nothing
// and the texts stay English.
constexpr std::array<std::string_view, 12> kCatalogLanguages = {"de", "es", "fr",  "it",  "ja",    "ko",
                                                                "pt-BR", "ru", "tr", "uk", "zh-CN", "zh-TW"};
// Upper limit on the list from preferred_ui_languages; entries after the eighth are dropped.
constexpr std::size_t kMostPreferredLanguages = 8;

// The keys looked up in a catalog: the native texts' derived keys, and the two whose callers name them.
constexpr auto kNativeKeys = std::to_array<std::string_view>({
    "native_about_nomvel", "native_nomvel", "native_actual_size", "native_add_to_essentials", "native_appearance",
    "native_appearance_dark", "native_appearance_light", "native_appearance_system", "native_ask_nomvel",
    "native_autofill_password_more", "native_back", "native_back_alternate", "native_block_ads_and_trackers",
    "native_bookmark_tab", "native_bookmark_this_page", "native_bookmarks", "native_browse", "native_cancel",
    "native_clear_browsing_data_more", "native_clear_data_for_this_site_more", "native_close_other_tabs",
    "native_close_pane", "native_close_private_window", "native_close_tab", "native_close_tabs_below",
    "native_copy", "native_copy_image", "native_copy_image_address", "native_copy_link", "native_copy_link_address",
    "native_cut", "native_delete", "native_delete_folder", "native_developer_tools",
    "native_developer_tools_alternate", "native_diagnostics_more", "native_dictate", "native_downloads",
    "native_duplicate_tab", "native_edit", "native_edit_space_more", "native_enter_full_screen",
    "native_extensions_more", "native_file", "native_find", "native_find_more", "native_find_next",
    "native_find_previous", "native_forward", "native_forward_alternate", "native_full_screen",
    "native_hard_reload", "native_hard_reload_alternate", "native_hard_reload_second_alternate", "native_help",
    "native_hide_nomvel", "native_hide_elements_more", "native_hide_others", "native_history", "native_home_page",
    "native_inspect", "native_keyboard_shortcuts", "native_loop", "native_manage_extensions_more",
    "native_minimize", "native_move_tab_to_new_window", "native_move_tab_to_space", "native_move_to_space",
    "native_mute_tab", "native_new_note", "native_new_private_window", "native_new_space_more", "native_new_tab",
    "native_new_window", "native_next_space", "native_next_tab", "native_next_tab_alternate", "native_notes",
    "native_open", "native_open_image_in_new_tab", "native_open_image_in_new_window", "native_open_in_new_tab",
    "native_open_in_split_view", "native_open_link_in_new_tab", "native_open_link_in_new_window",
    "native_open_link_in_private_window", "native_open_link_in_split_view", "native_open_location",
    "native_open_pane_in_browse", "native_open_video_in_window", "native_page_only", "native_paste",
    "native_paste_as_plain_text", "native_picture_in_picture", "native_previous_space", "native_previous_tab",
    "native_previous_tab_alternate", "native_print_more", "native_private_window", "native_profile_more",
    "native_put_tab_to_sleep", "native_quit_nomvel", "native_quit_anyway", "native_recently_closed", "native_redo",
    "native_regular_window", "native_reload_page", "native_reload_page_alternate", "native_reload_tab",
    "native_remove_from_essentials", "native_rename", "native_reopen_closed_tab", "native_save_audio_as_more",
    "native_save_image_as_more", "native_save_link_as_more", "native_save_page_as_more",
    "native_save_video_as_more", "native_search_for_selection", "native_search_image_with_google_lens",
    "native_select_all", "native_select_last_tab", "native_select_tab_1", "native_select_tab_2",
    "native_select_tab_3", "native_select_tab_4", "native_select_tab_5", "native_select_tab_6",
    "native_select_tab_7", "native_select_tab_8", "native_select_tab_above", "native_select_tab_below",
    "native_services", "native_settings_more", "native_show_all", "native_show_all_history",
    "native_show_all_notes", "native_show_all_tasks", "native_show_bookmarks", "native_show_controls",
    "native_show_time", "native_spaces", "native_split_view_more", "native_stop_camera_and_microphone",
    "native_stop_loading", "native_switch_to_space_1", "native_switch_to_space_2", "native_switch_to_space_3",
    "native_switch_to_space_4", "native_switch_to_space_5", "native_switch_to_space_6", "native_switch_to_space_7",
    "native_switch_to_space_8", "native_switch_to_space_9", "native_tasks", "native_time", "native_toggle_launcher",
    "native_toggle_private_window", "native_toggle_sidebar", "native_undo", "native_unmute_tab",
    "native_unsaved_changes", "native_unsaved_changes_message", "native_view", "native_view_page_source",
    "native_window", "native_work", "native_zoom_in", "native_zoom_out",
});

// The German wording of the page menu, the editing and window entries and the shutdown message; the other languages
// have no catalog yet and show English.
constexpr std::string_view kGermanCatalog = R"({
  "native_back": "Zurück",
  "native_forward": "Vorwärts",
  "native_reload_page": "Seite neu laden",
  "native_cut": "Ausschneiden",
  "native_copy": "Kopieren",
  "native_paste": "Einfügen",
  "native_paste_as_plain_text": "Als reinen Text einfügen",
  "native_select_all": "Alles auswählen",
  "native_undo": "Rückgängig",
  "native_redo": "Wiederholen",
  "native_open_link_in_new_tab": "Link in neuem Tab öffnen",
  "native_open_link_in_new_window": "Link in neuem Fenster öffnen",
  "native_open_link_in_private_window": "Link in privatem Fenster öffnen",
  "native_open_link_in_split_view": "Link in geteilter Ansicht öffnen",
  "native_save_link_as_more": "Link speichern unter…",
  "native_copy_link_address": "Linkadresse kopieren",
  "native_copy_link": "Link kopieren",
  "native_open_image_in_new_tab": "Bild in neuem Tab öffnen",
  "native_open_image_in_new_window": "Bild in neuem Fenster öffnen",
  "native_save_image_as_more": "Bild speichern unter…",
  "native_copy_image": "Bild kopieren",
  "native_copy_image_address": "Bildadresse kopieren",
  "native_search_image_with_google_lens": "Bild mit Google Lens suchen",
  "native_save_video_as_more": "Video speichern unter…",
  "native_save_audio_as_more": "Audio speichern unter…",
  "native_loop": "Endlosschleife",
  "native_show_controls": "Steuerelemente anzeigen",
  "native_picture_in_picture": "Bild im Bild",
  "native_search_for_selection": "Nach „{text}“ suchen",
  "native_hide_elements_more": "Elemente ausblenden…",
  "native_inspect": "Untersuchen",
  "native_about_nomvel": "Über Nomvel",
  "native_quit_nomvel": "Nomvel beenden",
  "native_help": "Hilfe",
  "native_minimize": "Minimieren",
  "native_new_tab": "Neuer Tab",
  "native_new_window": "Neues Fenster",
  "native_close_tab": "Tab schließen",
  "native_delete": "Löschen",
  "native_cancel": "Abbrechen",
  "shutdown_saving_session": "Deine Browsersitzung wird gespeichert"
})";

constexpr auto kBuiltinCatalogs = std::to_array<NativeCatalogRow>({{"de", kGermanCatalog}});

// Covers ASCII only and does not depend on the C locale. Bytes of multi-byte UTF-8 characters come
// back unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

// Together with std::equal_to<> this lets the map be searched with a string_view, without building
// a std::string for each lookup.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// None when the document is not one flat object of texts.
std::optional<TextMap> parse_catalog(std::string_view document) {
  json::Reader reader(document, json::work_conventions);
  if (!reader.begin_object("catalog")) return std::nullopt;
  TextMap texts;
  std::string_view key;
  // The reader has to be told which member is the first. Any failure on the way returns nothing,
  // so a damaged catalog is never used in part.
  for (bool first = true;; first = false) {
    const auto step = reader.next_member(first, key);
    if (step == json::Reader::Step::Fail) return std::nullopt;
    if (step == json::Reader::Step::End) break;
    // The key is only a view, so it is copied before the reader moves on to the value.
    std::string name(key);
    std::string text;
    if (!reader.read_string(text)) return std::nullopt;
    // Should a key reach this point twice, the later text replaces the earlier one.
    texts.insert_or_assign(std::move(name), std::move(text));
  }
  reader.leave();
  if (!reader.finish()) return std::nullopt;
  return texts;
}

// The catalog `setting` chooses: none is English.
std::optional<std::string_view> chosen_language(std::optional<std::string_view> setting,
                                                std::span<const std::string> preferred) {
  // An explicit setting is final: if it resolves to no code, the result is English and the
  // preferred languages are not consulted. Only a missing setting or "system" goes on to the list.
  if (setting && *setting != "system") return resolve_native_language(*setting);
  for (const std::string& entry : preferred) {
    if (const auto code = resolve_native_language(entry)) return code;
    // English has no catalog code, so without this stop a later entry would win over it: {"en_US",
    // "de_DE"} has to give English, not German. Other unknown languages are passed over, so {"nl",
    // "de_DE"} gives "de".
    if (entry.starts_with("en")) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace native_text

// Derives the catalog key from an English text: each run of ASCII letters and digits is lowercased
// and joined on with an underscore. "Save Link As…" gives native_save_link_as_more, and an empty
// text gives just "native". Changing these rules, or the English wording of a label, changes the
// key and so loses its translation.
std::string native_text_key(std::string_view english) {
  std::string key = "native";
  bool in_run = false;
  constexpr std::string_view ellipsis = "…";
  for (std::size_t i = 0; i < english.size();) {
    // The ellipsis is several bytes long in UTF-8, so it is tested before single bytes are taken.
    // Otherwise its bytes would count as separators, and "Find…" would get the same key as "Find".
    if (english.substr(i).starts_with(ellipsis)) {
      key += "_more";
      in_run = false;
      i += ellipsis.size();
      continue;
    }
    const char c = english[i++];
    // Everything else only ends the current run. The underscore is written when the next run
    // starts, so neighbouring separators collapse and none trails: "Back (Alternate)" gives
    // native_back_alternate.
    if (!native_text::ascii_alnum(c)) {
      in_run = false;
      continue;
    }
    if (!in_run) key += '_';
    key += native_text::ascii_lower(c);
    in_run = true;
  }
  return key;
}

std::span<const std::string_view> native_text_keys() { return native_text::kNativeKeys; }

// The result is a view of a constant, not of the tag, so it stays valid after the caller's string
// is gone.
std::optional<std::string_view> resolve_native_language(std::string_view tag) {
  using native_text::kCatalogLanguages;
  std::string lower(tag);
  std::ranges::transform(lower, lower.begin(), native_text::ascii_lower);
  // Script tags are mapped first, because neither a tag like "zh-Hant-HK" nor its first part "zh"
  // equals a code in the list.
  if (lower.size() >= 7 && lower.starts_with("zh-hant")) return "zh-TW";
  if (lower.size() >= 7 && lower.starts_with("zh-hans")) return "zh-CN";
  // The whole tag is tried before its first part, so that a code with a region can match: "pt-br"
  // gives "pt-BR".
  for (std::string_view code : kCatalogLanguages) {
    if (native_text::iequals(tag, code)) return code;
  }
  // Falls back to the language without its region, cut at either separator: "de_AT" and "de-AT"
  // both become "de". A tag with neither separator is kept whole.
  const std::string_view primary = tag.substr(0, tag.find_first_of("-_"));
  for (std::string_view code : kCatalogLanguages) {
    if (native_text::iequals(primary, code)) return code;
  }
  return std::nullopt;
}

// Lists the user's languages in order of preference. The environment is reached through a
// function, so a caller can supply other values than the process's own. Duplicates are kept:
// LANGUAGE "de" with LANG "de_DE" gives both.
std::vector<std::string> preferred_ui_languages(const std::function<std::optional<std::string>(const char*)>& env) {
  std::vector<std::string> languages;
  const auto add = [&languages](std::string_view entry) {
    // Cuts off encoding and modifier, so "de_DE.UTF-8@euro" becomes "de_DE". It comes before the
    // test for "C", so that "C.UTF-8" is dropped as well.
    entry = entry.substr(0, entry.find_first_of(".@"));
    if (entry.empty() || entry == "C" || entry == "POSIX" || languages.size() >= native_text::kMostPreferredLanguages) {
      return;
    }
    languages.emplace_back(entry);
  };
  if (const auto list = env("LANGUAGE")) {
    std::string_view rest = *list;
    // LANGUAGE holds several entries split by colons, as in "de:fr". Without a further colon the
    // rest becomes empty and the loop ends; empty pieces are dropped by add.
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  // These hold one locale each and come after LANGUAGE, in falling order of precedence.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const auto value = env(name)) add(*value);
  }
  return languages;
}

std::span<const NativeCatalogRow> builtin_native_catalogs() { return native_text::kBuiltinCatalogs; }

// Language and texts sit in one object, so they can only be replaced together.
struct NativeTexts::Loaded {
  std::string language;
  native_text::TextMap texts;
};

std::string NativeTexts::lookup(std::string_view key, std::string_view english) const {
  // The lock is held until the text has been copied, so the returned string stays valid when
  // another thread changes the language.
  std::shared_lock held(lock_);
  if (loaded_) {
    // An empty translation counts as missing and shows the English text.
    if (const auto found = loaded_->texts.find(key); found != loaded_->texts.end() && !found->second.empty()) {
      return found->second;
    }
  }
  return std::string(english);
}

void NativeTexts::set_language(std::optional<std::string_view> setting, std::span<const std::string> preferred) {
  // Choosing uses nothing shared, so it is done before the lock is taken.
  const std::optional<std::string_view> chosen = native_text::chosen_language(setting, preferred);
  // Held to the end, parsing included: a lookup meanwhile waits and then sees the finished state.
  std::unique_lock held(lock_);
  // This view points into loaded_, so it must not be used after the reset below.
  const std::optional<std::string_view> current =
      loaded_ ? std::optional<std::string_view>(loaded_->language) : std::nullopt;
  // Setting the same language again costs no second parse. Two empty values are equal too, so
  // English to English also ends here.
  if (chosen == current) return;
  // The old catalog goes first, so a missing row or a failed parse leaves English and not the
  // previous language.
  loaded_.reset();
  if (!chosen) return;
  const auto row = std::ranges::find(rows_, *chosen, &NativeCatalogRow::language);
  if (row == rows_.end()) return;
  // Counted before parsing, so failed attempts are included.
  parses_.fetch_add(1);
  auto texts = native_text::parse_catalog(row->json);
  if (!texts) return;
  loaded_ = std::make_shared<const Loaded>(Loaded{std::string(*chosen), std::move(*texts)});
}

// Names the catalog in use, not the language asked for: it is empty for English and also when the
// chosen language could not be loaded.
std::optional<std::string> NativeTexts::language() const {
  std::shared_lock held(lock_);
  if (!loaded_) return std::nullopt;
  return loaded_->language;
}

// Built on first use, which C++ guarantees happens once even with several threads. The free
// functions below all work on this one instance.
NativeTexts& program_native_texts() {
  static NativeTexts texts(builtin_native_catalogs());
  return texts;
}

std::string localize_native_text(std::string_view english) { return program_native_texts().localize(english); }

std::string lookup_native_text(std::string_view key, std::string_view english) {
  return program_native_texts().lookup(key, english);
}

void set_native_language(std::optional<std::string_view> setting) {
  const std::vector<std::string> preferred = preferred_ui_languages([](const char* name) -> std::optional<std::string> {
    // getenv returns null for an unset variable, which becomes no value. The text is copied at
    // once, since a later change to the environment may invalidate the pointer.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  program_native_texts().set_language(setting, preferred);
}

}  // namespace nomvel::desktop
