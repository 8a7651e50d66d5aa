#pragma once
// Whether a window is drawn dark under the "appearance" setting: "light" and "dark" decide, every other text
// (another letter case included) follows the system's theme, and a system theme that cannot be read counts as dark.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/ipc/interface_info.hpp"
#include "nomvel/platform/host/theme.hpp"

namespace nomvel::app {
class AppStorePort;
}
namespace nomvel::platform::host {
class HostWindows;
}

namespace nomvel::desktop {

inline constexpr std::string_view kAppearanceSetting = "appearance";
inline constexpr std::string_view kAppearanceSystem = "system";

// The system's theme for the window now; none when the query failed.
using SystemThemeQuery = std::function<std::optional<platform::host::Theme>()>;

// Asks `system` only when the text is neither "light" nor "dark"; a failed query is reported through `log`.
bool appearance_is_dark(std::string_view appearance, const SystemThemeQuery& system,
                        const std::function<void(std::string_view)>& log);

// ---- The window appearance routine ---------------------------------------------------------------------------

inline constexpr std::string_view kMaterialSetting = "ui.material";
inline constexpr std::string_view kEffectsUnavailableLine = "material: window effects unavailable: ";

enum class BackdropEffect : std::uint8_t { Tabbed, Mica, Acrylic };

// The colour laid over a translucent backdrop.
struct BackdropTint {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
  friend bool operator==(const BackdropTint&, const BackdropTint&) = default;
};
inline constexpr std::uint8_t kBackdropTintAlpha = 96;
inline constexpr BackdropTint kDefaultDarkTint{24, 24, 28, kBackdropTintAlpha};
inline constexpr BackdropTint kDefaultLightTint{245, 245, 249, kBackdropTintAlpha};

// What the routine does to the native window. Each effect answers an error text when the desktop cannot give it,
// so that the routine falls back.
class WindowAppearanceNative {
 public:
  virtual ~WindowAppearanceNative() = default;
  // False when the window is gone; a refused call is not an error.
  virtual bool set_dark_frame(std::string_view label, bool dark) = 0;
  // Mica and the tabbed backdrop take `dark`, Acrylic the tint.
  virtual std::expected<void, std::string> apply_effect(std::string_view label, BackdropEffect effect, bool dark,
                                                        BackdropTint tint) = 0;
  virtual std::expected<void, std::string> clear_effect(std::string_view label, BackdropEffect effect) = 0;
  // Whether the system's high-contrast mode is on.
  virtual bool high_contrast() = 0;
  // Runs the script in the window's web view; a failed run is dropped.
  virtual void evaluate(std::string_view label, std::string script) = 0;
  virtual void log_line(std::string_view line) = 0;
};

// The material a text asks for ("mica", "none", "acrylic", "vibrancy", "mica_alt", "liquid_glass"); none for any
// other text.
std::optional<ipc::material::Material> requested_material_of(std::string_view text);

// The materials applied to the windows, by web-view label: process-wide, created on first use.
class AppliedMaterials {
 public:
  void record(std::string label, ipc::material::Material material);
  void forget(std::string_view label);
  std::optional<ipc::material::Material> material(std::string_view label) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ipc::material::Material, std::less<>> materials_;
};
AppliedMaterials& applied_materials();

// The material the preferences last projected ("ui.material"), process-wide; unset until one was.
class MaterialPreference {
 public:
  void set(std::string_view material);
  std::optional<std::string> get() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> material_;
};
MaterialPreference& material_preference();

// An unsigned decimal byte: an optional leading "+", then digits, at most 255; none for anything else.
std::optional<std::uint8_t> parse_decimal_byte(std::string_view text);

// The theme preferences the desktop last projected to the front-end, process-wide: each read falls back to the
// store while its key was never projected.
class AppearancePreferences {
 public:
  // Keeps "ui.theme", "ui.theme-custom", "ui.theme-contrast" (only a decimal byte is a valid contrast),
  // "ui.contrast" (true exactly for "true") and "ui.window-tint" (0 for a text that is no decimal byte); other keys
  // are ignored. True when the key was one of these.
  bool observe(std::string_view key, std::string_view value);
  std::optional<std::string> theme() const;
  std::optional<std::string> custom_theme() const;
  std::optional<std::uint8_t> contrast() const;  // none until a valid contrast was projected
  std::optional<bool> high_contrast() const;
  std::optional<std::uint8_t> window_tint() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> theme_;
  std::optional<std::string> custom_theme_;
  std::optional<std::uint8_t> contrast_;
  std::optional<bool> high_contrast_;
  std::optional<std::uint8_t> window_tint_;
};
AppearancePreferences& appearance_preferences();

// The theme a window's backdrop is tinted from.
struct ThemeInputs {
  std::string theme;
  std::optional<std::string> custom_theme;
  std::uint8_t contrast = 50;
  bool high_contrast = false;
  friend bool operator==(const ThemeInputs&, const ThemeInputs&) = default;
};
// The theme of a browser window's active space when the space overrides it: its name and custom theme text.
struct SpaceThemeChoice {
  std::string theme;
  std::optional<std::string> custom_theme;
};
using SpaceThemeQuery = std::function<std::optional<SpaceThemeChoice>(std::string_view label)>;

// The active space's theme when `space_theme` names one for the label, else the projected preferences, else the
// store (every read missing without one), else "nomvel", no custom theme, contrast 50 and no high contrast; the
// contrast and high-contrast preference come from the preferences or the store either way.
ThemeInputs theme_inputs_for(std::string_view label, app::AppStorePort* store, const SpaceThemeQuery& space_theme);

// The backdrop's tint: the frame colour the theme resolves to for the dark or light variant, or the neutral tints
// when the theme resolves to nothing or to the default appearance; alpha 96 always.
BackdropTint backdrop_tint(const ThemeInputs& inputs, bool dark);

// Gives the window `label` its dark or light frame and the requested backdrop (`requested`: the material text; none
// or an unrecognised text as the setting reads; `tint` for Acrylic, the neutral tint for `dark` without one), falling
// back from Mica and Mica Alt to Acrylic and then to none; records the applied material and tells the window's
// front-end ("material." and its name). True when the backdrop was applied or cleared without error. UI thread.
bool apply_window_appearance(WindowAppearanceNative& native, std::string_view label, bool dark,
                             std::optional<std::string_view> requested,
                             std::optional<BackdropTint> tint = std::nullopt);

// The requested material: the preference cache when set, else "ui.material" in the store (none without a store).
std::optional<std::string> requested_material_text(app::AppStorePort* store);

// "appearance" from the store ("system" without a store or a value), resolved with `appearance_is_dark` against
// `system`, then given to the window `label` with the requested material and the tint of its theme. False when the
// routine failed.
bool apply_appearance_setting(WindowAppearanceNative& native, app::AppStorePort* store, std::string_view label,
                              const SystemThemeQuery& system, const SpaceThemeQuery& space_theme = {});

// The routine over the host's windows: the frame's variant is the window manager's; this desktop draws no backdrop
// effects, so each effect reports that it is unavailable and clearing one always succeeds; high contrast is off.
// The front-end is told through `evaluate`, or the window's own web view without one.
std::shared_ptr<WindowAppearanceNative> host_window_appearance(
    std::function<platform::host::HostWindows*()> windows,
    std::function<void(std::string_view label, std::string script)> evaluate = {});

}  // namespace nomvel::desktop
