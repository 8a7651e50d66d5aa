#pragma once
// The texts the native side shows itself (menus, dialogs, the shutdown message) are written in English where they
// are used and translated at run time from the built-in catalogs. Each text's key is derived from its English
// wording; a missing language, key or translation always shows the English text.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::desktop {

// "native" and the English text's runs of ASCII letters and digits in lower case, each after "_"; an ellipsis
// counts as " more". "Save Image As…" is native_save_image_as_more.
std::string native_text_key(std::string_view english);

// Every key the native side looks up in a catalog.
std::span<const std::string_view> native_text_keys();

// The catalog language a tag names ("de-AT" is de, "zh-Hant-HK" zh-TW), none for a language without a catalog.
std::optional<std::string_view> resolve_native_language(std::string_view tag);

// The person's preferred interface languages from the environment, in order: LANGUAGE (a colon list), then LC_ALL,
// LC_MESSAGES and LANG, each without its ".encoding" and "@modifier"; "C" and "POSIX" skipped; at most 8.
std::vector<std::string> preferred_ui_languages(const std::function<std::optional<std::string>(const char*)>& env);

// One built-in catalog: its language code and one flat JSON object of texts.
struct NativeCatalogRow {
  std::string_view language;
  std::string_view json;
};
std::span<const NativeCatalogRow> builtin_native_catalogs();

// The current language and its parsed catalog. Lookups may come from any thread; the lock is never held while a
// caller shows a text.
class NativeTexts {
 public:
  explicit NativeTexts(std::span<const NativeCatalogRow> rows) : rows_(rows) {}

  std::string lookup(std::string_view key, std::string_view english) const;
  std::string localize(std::string_view english) const { return lookup(native_text_key(english), english); }
  // `setting` is the stored "ui.language": absent or "system" follows `preferred`, the first entry that names a
  // catalog or English; any other text is resolved, English when it names none.
  void set_language(std::optional<std::string_view> setting, std::span<const std::string> preferred);
  // None for English.
  std::optional<std::string> language() const;
  // How many catalogs have been parsed.
  std::size_t parses() const { return parses_.load(); }

 private:
  struct Loaded;
  std::span<const NativeCatalogRow> rows_;
  mutable std::shared_mutex lock_;
  std::shared_ptr<const Loaded> loaded_;
  std::atomic<std::size_t> parses_{0};
};

// The program's own, over the built-in catalogs; English until a language is set.
NativeTexts& program_native_texts();

std::string localize_native_text(std::string_view english);
std::string lookup_native_text(std::string_view key, std::string_view english);
// With the process environment's preferred languages.
void set_native_language(std::optional<std::string_view> setting);

}  // namespace nomvel::desktop
