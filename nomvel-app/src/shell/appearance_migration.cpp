/*
 * Brings older appearance and search shortcut settings into their present form. The rewrites are
 * first collected as key and value pairs, by reading only, and then written in that order. Each
 * rewriter adds pairs only for a value it recognises as old, so other settings stay untouched.
 */
#include "nomvel/app/shell/appearance_migration.hpp"

#include <optional>
#include <string_view>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/core/themes.hpp"

namespace nomvel::app {
namespace {

using Rewrites = std::vector<std::pair<std::string, std::string>>;

void add(Rewrites& out, std::string_view key, std::string_view value) { out.emplace_back(key, value); }

void rewrite_search_shortcuts(AppStorePort& settings, Rewrites& out) {
  const auto stored = settings.read_application_setting("search.shortcuts");
  if (!stored || stored->empty()) return;
  const auto parsed = core::search::shortcuts::parse_search_shortcuts(*stored);
  if (!parsed) return;  // left as it is: the person's text is never lost to a reader that refuses it
  const auto canonical = core::search::shortcuts::search_shortcuts_to_json(*parsed);
  // Text that is already canonical is not written again.
  if (canonical && *canonical != *stored) add(out, "search.shortcuts", *canonical);
}

void rewrite_text_size(AppStorePort& settings, Rewrites& out) {
  const auto size = settings.read_application_setting("ui.text-size");
  // An absent setting equals neither word, so it adds nothing.
  if (size == "large") {
    // A font size the person has chosen wins over the 15. It is added before the text size, so if
    // its write fails, "large" is still stored and the next run tries again.
    if (!settings.read_application_setting("ui.font-size")) add(out, "ui.font-size", "15");
    add(out, "ui.text-size", "default");
  } else if (size == "small") {
    add(out, "ui.text-size", "default");
  }
}

void rewrite_accent(AppStorePort& settings, Rewrites& out) {
  const auto accent = settings.read_application_setting("ui.accent");
  if (!accent) return;
  const auto color = core::accent_color_by_name(*accent);
  if (!color) return;  // the neutral accent, or a name that is no older accent
  // Without a stored theme, the accent is resolved against the default one.
  const std::string theme = settings.read_application_setting("ui.theme").value_or(std::string(core::kDefaultThemeId));
  const auto custom = settings.read_application_setting("ui.theme-custom");
  const auto resolved =
      core::resolve_theme_by_id(theme, custom ? std::optional<std::string_view>(*custom) : std::nullopt, *color);
  if (resolved) {
    add(out, "ui.theme", core::kCustomThemeId);
    add(out, "ui.theme-custom", *resolved);
  }
  // Even when the theme does not resolve, so that the older name is never met again.
  add(out, "ui.accent", "graphite");
}

void rewrite_newtab_background(AppStorePort& settings, Rewrites& out) {
  if (settings.read_application_setting("ui.newtab-background") == "sky") add(out, "ui.newtab-background", "plain");
}

}  // namespace

// Nothing is written here, so each rewriter sees the settings as stored, not the pairs added
// before it.
Rewrites appearance_setting_rewrites(AppStorePort& settings) {
  Rewrites out;
  rewrite_search_shortcuts(settings, out);
  rewrite_text_size(settings, out);
  rewrite_accent(settings, out);
  rewrite_newtab_background(settings, out);
  return out;
}

std::size_t migrate_appearance_settings(AppStorePort& settings) {
  std::size_t written = 0;
  for (const auto& [key, value] : appearance_setting_rewrites(settings)) {
    // Stops at the first failed write, so no pair lands without those before it; the result counts
    // the pairs written.
    if (!settings.write_application_setting(key, value)) break;
    ++written;
  }
  return written;
}

}  // namespace nomvel::app
