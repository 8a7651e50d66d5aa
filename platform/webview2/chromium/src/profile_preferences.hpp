#pragma once
// A profile's stored preferences: the browser's own "Preferences" file in the profile's folder. The layer writes the
// values that keep the browser's password saving and form autofill off before each start of the browser, since the
// browser reads the file only when it loads the profile; while it runs, the file is what the settings read back.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

inline constexpr std::string_view kPreferencesFileName = "Preferences";
// A larger file is not the browser's preferences and is not read.
inline constexpr std::size_t kMaxPreferencesBytes = 16u << 20;

// One value written into the file; the path's dots separate nested objects.
struct SeededPreference {
  std::string_view path;
  bool value;
};
inline constexpr SeededPreference kSeededPreferences[] = {
    {"credentials_enable_service", false},
    {"profile.password_manager_enabled", false},
    {"autofill.profile_enabled", false},
    {"autofill.credit_card_enabled", false},
};

// Where the browser keeps the external schemes a person let pages open: by scheme (false: open without asking; the
// browser ignores a true, a block, and asks) and by (origin, scheme). The seeding withdraws every such allowance, so
// that a scheme is never handed to another program without the browser asking first, a question the layer's own
// external-scheme handling answers with a refusal.
inline constexpr std::string_view kExcludedSchemesPath = "protocol_handler.excluded_schemes";
inline constexpr std::string_view kAllowedOriginSchemesPath = "protocol_handler.allowed_origin_protocol_pairs";

// Writes the seeded values into "<profile_folder>/Preferences" and withdraws the external schemes' allowances,
// creating the folder (0700) when missing and keeping every other value the file holds. The file is written to a temporary file beside it (0600) that is renamed over it;
// a file that already holds every value is left as it is, and one that is not a JSON object is replaced.
std::expected<void, std::string> seed_profile_preferences(const std::string& profile_folder);

// What the file says now. A value the file lacks reads as the browser's default (on).
struct StoredPreferences {
  bool password_autosave = true;
  bool general_autofill = true;
};
std::expected<StoredPreferences, std::string> read_profile_preferences(const std::string& profile_folder);

// ICoreWebView2Settings4 of the views of one profile. Each read re-reads the file. Putting the value the file holds
// succeeds; another value would only apply at the browser's next start, so it is refused with E_ACCESSDENIED and
// nothing is written. A file that cannot be read answers E_FAIL.
class PreferenceSettings final : public Settings4 {
 public:
  explicit PreferenceSettings(std::string profile_folder) : folder_(std::move(profile_folder)) {}
  Result<bool> get_IsPasswordAutosaveEnabled() override;
  Hr put_IsPasswordAutosaveEnabled(bool enabled) override;
  Result<bool> get_IsGeneralAutofillEnabled() override;
  Hr put_IsGeneralAutofillEnabled(bool enabled) override;

 private:
  std::string folder_;
};

}  // namespace nomvel::platform::webview2::chromium
