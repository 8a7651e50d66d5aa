/*
 * Works out how a window should look and applies it: a light or dark frame, a backdrop material
 * and its tint. apply_appearance_setting gathers the settings, reduces them to a dark flag, a
 * requested text and a tint, and passes these to apply_window_appearance, which drives the native
 * side, falls back where an effect fails, records the resulting material and tells the page.
 * Material and theme values come from process-wide caches guarded by mutexes first, and from the
 * store second.
 */
#include "nomvel/desktop/window_appearance.hpp"

#include <utility>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/themes.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/host/webview_windows.hpp"

namespace nomvel::desktop {

// An explicit choice wins; other texts, unknown ones included, follow the system theme. A missing
// query and a query without an answer both end in dark.
bool appearance_is_dark(std::string_view appearance, const SystemThemeQuery& system,
                        const std::function<void(std::string_view)>& log) {
  if (appearance == "light") return false;
  if (appearance == "dark") return true;
  const auto theme = system ? system() : std::nullopt;
  if (!theme) {
    if (log) log("appearance: the system theme could not be read; the window is drawn dark");
    return true;
  }
  return *theme == platform::host::Theme::Dark;
}

}  // namespace nomvel::desktop

namespace nomvel::desktop {

namespace window_appearance {

using ipc::material::Material;

constexpr std::string_view kNoEffectsText = "this desktop's window manager draws no backdrop effects";

// The three effects cleared in their order; the first error, if any.
std::expected<void, std::string> clear_all(WindowAppearanceNative& native, std::string_view label) {
  std::expected<void, std::string> outcome;
  // The loop goes on after a failure, so one refusing effect does not leave the others in place.
  // Only the first error is kept, because outcome tests false from then on.
  for (const BackdropEffect effect : {BackdropEffect::Tabbed, BackdropEffect::Mica, BackdropEffect::Acrylic}) {
    auto cleared = native.clear_effect(label, effect);
    if (!cleared && outcome) outcome = std::move(cleared);
  }
  return outcome;
}

// A material together with how applying it went. After a failure the material still names what was
// tried, which decides about the second try in apply_window_appearance.
struct Applied {
  Material material = Material::None;
  std::expected<void, std::string> outcome;
};

// The old effects are cleared before anything new is applied, so two backdrops do not overlap. A
// failed clear ends the attempt with None and its error.
Applied apply_backdrop(WindowAppearanceNative& native, std::string_view label, bool dark,
                       std::optional<std::string_view> requested, bool panel, BackdropTint tint) {
  auto cleared = clear_all(native, label);
  if (!cleared) return {Material::None, std::move(cleared)};
  // High contrast yields None with a successful outcome, so the caller neither falls back nor
  // logs.
  if (native.high_contrast()) return {Material::None, {}};
  // A missing setting asks for no backdrop.
  const std::optional<Material> wanted = requested ? requested_material_of(*requested) : Material::None;
  // An unknown text leaves wanted empty, which is not the same as None: "none" stops here, while
  // "foo" goes on to acrylic below.
  if (wanted == Material::None) return {Material::None, {}};
  const auto acrylic = [&] {
    return Applied{Material::Acrylic, native.apply_effect(label, BackdropEffect::Acrylic, dark, tint)};
  };
  // The panel floats over the desktop: it takes the translucent backdrop whatever else was asked for, and so does
  // a text no material names.
  if (panel || !wanted) return acrylic();
  switch (*wanted) {
    case Material::Acrylic: return acrylic();
    case Material::MicaAlt:
      return {Material::MicaAlt, native.apply_effect(label, BackdropEffect::Tabbed, dark, tint)};
    // Vibrancy and LiquidGlass land here along with Mica, so a request for either is applied and
    // recorded as Mica.
    default:
      return {Material::Mica, native.apply_effect(label, BackdropEffect::Mica, dark, tint)};
  }
}

// A native side without backdrop effects: applying fails and clearing succeeds. A request for
// "mica" therefore tries Mica, then acrylic, and ends as None with one log line.
class HostWindowAppearance final : public WindowAppearanceNative {
 public:
  HostWindowAppearance(std::function<platform::host::HostWindows*()> windows,
                       std::function<void(std::string_view, std::string)> evaluate)
      : windows_(std::move(windows)), evaluate_(std::move(evaluate)) {}

  // The window is looked up at each call rather than held, since it may close in between. The
  // answer says only whether a live window was found; the result of the frame call itself is
  // dropped.
  bool set_dark_frame(std::string_view label, bool dark) override {
    platform::host::HostWindows* windows = windows_ ? windows_() : nullptr;
    const auto window = windows != nullptr ? windows->window(label) : nullptr;
    if (!window || window->closed()) return false;
    static_cast<void>(window->set_dark_frame(dark));
    return true;
  }
  std::expected<void, std::string> apply_effect(std::string_view, BackdropEffect, bool, BackdropTint) override {
    return std::unexpected(std::string(kNoEffectsText));
  }
  std::expected<void, std::string> clear_effect(std::string_view, BackdropEffect) override { return {}; }
  bool high_contrast() override { return false; }
  void evaluate(std::string_view label, std::string script) override {
    // A supplied function takes the script over completely; the window's own webview is used only
    // without one.
    if (evaluate_) return evaluate_(label, std::move(script));
    platform::host::HostWindows* windows = windows_ ? windows_() : nullptr;
    const auto window = windows != nullptr ? windows->window(label) : nullptr;
    // The script is dropped when there is no live window or webview to run it.
    if (!window || window->closed() || !window->webview()) return;
    static_cast<void>(window->webview()->ExecuteScript(std::move(script), [](platform::webview2::Hr, std::string) {}));
  }
  void log_line(std::string_view line) override { base::write_log_line(line); }

 private:
  std::function<platform::host::HostWindows*()> windows_;
  std::function<void(std::string_view, std::string)> evaluate_;
};

}  // namespace window_appearance

// The match is exact, case included: "Mica" gives nothing, and apply_backdrop then treats it as an
// unknown text, not as a wish for no backdrop.
std::optional<ipc::material::Material> requested_material_of(std::string_view text) {
  using ipc::material::Material;
  if (text == "mica") return Material::Mica;
  if (text == "none") return Material::None;
  if (text == "acrylic") return Material::Acrylic;
  if (text == "vibrancy") return Material::Vibrancy;
  if (text == "mica_alt") return Material::MicaAlt;
  if (text == "liquid_glass") return Material::LiquidGlass;
  return std::nullopt;
}

// A label has one entry, so applying again replaces the earlier material.
void AppliedMaterials::record(std::string label, ipc::material::Material material) {
  const std::lock_guard lock(mutex_);
  materials_.insert_or_assign(std::move(label), material);
}

void AppliedMaterials::forget(std::string_view label) {
  const std::lock_guard lock(mutex_);
  if (const auto found = materials_.find(label); found != materials_.end()) materials_.erase(found);
}

std::optional<ipc::material::Material> AppliedMaterials::material(std::string_view label) const {
  const std::lock_guard lock(mutex_);
  const auto found = materials_.find(label);
  if (found == materials_.end()) return std::nullopt;
  return found->second;
}

// One table for the whole process, built at the first call. The language makes that construction
// thread-safe; the mutex inside guards the calls after it.
AppliedMaterials& applied_materials() {
  static AppliedMaterials materials;
  return materials;
}

void MaterialPreference::set(std::string_view material) {
  const std::lock_guard lock(mutex_);
  material_ = std::string(material);
}

// Returns a copy, so the caller's text stays valid when another thread sets or clears the
// preference.
std::optional<std::string> MaterialPreference::get() const {
  const std::lock_guard lock(mutex_);
  return material_;
}

void MaterialPreference::clear() {
  const std::lock_guard lock(mutex_);
  material_.reset();
}

MaterialPreference& material_preference() {
  static MaterialPreference preference;
  return preference;
}

// Ends with a recorded material and an event to the page, whatever the native side answered. False
// means that an error left the window without a backdrop; a fallback to acrylic that works counts
// as true.
bool apply_window_appearance(WindowAppearanceNative& native, std::string_view label, bool dark,
                             std::optional<std::string_view> requested, std::optional<BackdropTint> tint) {
  using namespace window_appearance;
  const BackdropTint backdrop = tint.value_or(dark ? kDefaultDarkTint : kDefaultLightTint);
  // A window whose handle is gone still gets its material recorded and told.
  static_cast<void>(native.set_dark_frame(label, dark));
  Applied applied = apply_backdrop(native, label, dark, requested, label == "panel", backdrop);
  if (!applied.outcome) {
    // Read here because applied may be replaced further down.
    const bool was_mica = applied.material == Material::Mica || applied.material == Material::MicaAlt;
    // The failed attempt is cleared away before acrylic is tried, as apply_backdrop does before
    // its own attempt.
    auto cleared = clear_all(native, label);
    // fallback starts out as the first error. A failed acrylic request gets no second try, so that
    // error is the one that reaches the log.
    std::expected<void, std::string> fallback = std::move(applied.outcome);
    // Only the two mica kinds get a second try, and only after a successful clear. When the clear
    // fails, its error replaces the first one.
    if (cleared && was_mica) {
      fallback = native.apply_effect(label, BackdropEffect::Acrylic, dark, backdrop);
      if (fallback) applied = {Material::Acrylic, {}};
    } else if (!cleared) {
      fallback = std::move(cleared);
    }
    if (!fallback) {
      static_cast<void>(clear_all(native, label));
      native.log_line(std::string(kEffectsUnavailableLine) + fallback.error());
      // The error is logged before it is moved into the outcome, where it makes the function
      // return false.
      applied = {Material::None, std::move(fallback)};
    }
  }
  applied_materials().record(std::string(label), applied.material);
  // The material's name as the front-end contract writes it, a JSON string literal.
  native.evaluate(label, "window.dispatchEvent(new CustomEvent('nomvel:ui-command',{detail:'material.'+" +
                             json::write(applied.material) + "}))");
  return applied.outcome.has_value();
}

// A cached preference hides the stored one. The store's value is returned without being cached, so
// the next call asks the store again.
std::optional<std::string> requested_material_text(app::AppStorePort* store) {
  if (auto cached = material_preference().get()) return cached;
  if (store == nullptr) return std::nullopt;
  return store->read_application_setting(kMaterialSetting);
}

// Reads 0 to 255 with an optional leading plus: "+7" and "007" both give 7, while "", "+", "-1", "
// 7" and "256" give nothing.
std::optional<std::uint8_t> parse_decimal_byte(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so value never exceeds 255 * 10 + 9 = 2559 and cannot overflow,
    // however long the text is.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Returns true for the keys it caches and false for others, which change nothing. Unreadable
// numbers differ by key: contrast becomes empty, so theme_inputs_for asks the store again, while
// the window tint becomes 0.
bool AppearancePreferences::observe(std::string_view key, std::string_view value) {
  const std::lock_guard lock(mutex_);
  if (key == "ui.theme") {
    theme_ = std::string(value);
  } else if (key == "ui.theme-custom") {
    custom_theme_ = std::string(value);
  } else if (key == "ui.theme-contrast") {
    contrast_ = parse_decimal_byte(value);
  } else if (key == "ui.contrast") {
    // Any text but "true" is cached as false. That is a present value, so the store is no longer
    // asked for it.
    high_contrast_ = value == "true";
  } else if (key == "ui.window-tint") {
    window_tint_ = parse_decimal_byte(value).value_or(0);
  } else {
    return false;
  }
  return true;
}

// Each getter copies its field under its own lock, so two getters called in a row may see the
// values before and after an observe.
std::optional<std::string> AppearancePreferences::theme() const {
  const std::lock_guard lock(mutex_);
  return theme_;
}
std::optional<std::string> AppearancePreferences::custom_theme() const {
  const std::lock_guard lock(mutex_);
  return custom_theme_;
}
std::optional<std::uint8_t> AppearancePreferences::contrast() const {
  const std::lock_guard lock(mutex_);
  return contrast_;
}
std::optional<bool> AppearancePreferences::high_contrast() const {
  const std::lock_guard lock(mutex_);
  return high_contrast_;
}
std::optional<std::uint8_t> AppearancePreferences::window_tint() const {
  const std::lock_guard lock(mutex_);
  return window_tint_;
}
// Empties the cache rather than setting defaults, so theme_inputs_for goes back to the store for
// what it needs.
void AppearancePreferences::clear() {
  const std::lock_guard lock(mutex_);
  theme_.reset();
  custom_theme_.reset();
  contrast_.reset();
  high_contrast_.reset();
  window_tint_.reset();
}

AppearancePreferences& appearance_preferences() {
  static AppearancePreferences preferences;
  return preferences;
}

// Settles each value on its own, from the cache, then the store, then a default. A space's theme
// goes before these, but covers only the theme and the custom theme; contrast and high contrast
// still come from the application's settings.
ThemeInputs theme_inputs_for(std::string_view label, app::AppStorePort* store, const SpaceThemeQuery& space_theme) {
  const AppearancePreferences& cached = appearance_preferences();
  const auto stored = [store](std::string_view key) {
    return store != nullptr ? store->read_application_setting(key) : std::nullopt;
  };
  ThemeInputs inputs;
  // The space's two values are taken as a pair: a space with a theme but no custom theme does not
  // borrow the application's custom one.
  if (auto space = space_theme ? space_theme(label) : std::nullopt) {
    inputs.theme = std::move(space->theme);
    inputs.custom_theme = std::move(space->custom_theme);
  } else {
    std::optional<std::string> theme = cached.theme();
    if (!theme) theme = stored("ui.theme");
    inputs.theme = theme.value_or(std::string(core::kDefaultThemeId));
    inputs.custom_theme = cached.custom_theme();
    if (!inputs.custom_theme) inputs.custom_theme = stored("ui.theme-custom");
  }
  if (const auto contrast = cached.contrast()) {
    inputs.contrast = *contrast;
  } else {
    const std::optional<std::string> text = stored("ui.theme-contrast");
    // A missing text and an unreadable one both end in the default: "300" does not parse and
    // counts as not stored.
    inputs.contrast = (text ? parse_decimal_byte(*text) : std::nullopt).value_or(core::kDefaultThemeContrast);
  }
  if (const auto high = cached.high_contrast()) {
    inputs.high_contrast = *high;
  } else {
    // An absent value is unequal to "true", so it reads as false.
    inputs.high_contrast = stored("ui.contrast") == "true";
  }
  return inputs;
}

// Falls back to the same two default tints as apply_window_appearance does when it is given none.
BackdropTint backdrop_tint(const ThemeInputs& inputs, bool dark) {
  // A view into inputs, which outlives it in this function.
  const std::optional<std::string_view> custom =
      inputs.custom_theme ? std::optional<std::string_view>(*inputs.custom_theme) : std::nullopt;
  if (!core::theme_palettes_for_frame(inputs.theme, custom, inputs.contrast, inputs.high_contrast)) {
    return dark ? kDefaultDarkTint : kDefaultLightTint;
  }
  const std::uint32_t colour =
      core::resolve_theme_color(inputs.theme, custom, inputs.contrast, inputs.high_contrast, !dark);
  // The channels are taken from the lowest byte upwards: a colour of 0x00332211 gives 0x11, 0x22
  // and 0x33, followed by the fixed alpha.
  return {static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 8),
          static_cast<std::uint8_t>(colour >> 16), kBackdropTintAlpha};
}

// Works without a store too: the appearance then follows the system, and the material and theme
// come from the caches or their defaults.
bool apply_appearance_setting(WindowAppearanceNative& native, app::AppStorePort* store, std::string_view label,
                              const SystemThemeQuery& system, const SpaceThemeQuery& space_theme) {
  const std::optional<std::string> appearance =
      store != nullptr ? store->read_application_setting(kAppearanceSetting) : std::nullopt;
  // The logger holds native by reference, which is enough because it is called only while this
  // call runs.
  const bool dark = appearance_is_dark(appearance ? std::string_view(*appearance) : kAppearanceSystem, system,
                                       [&native](std::string_view line) { native.log_line(line); });
  const std::optional<std::string> requested = requested_material_text(store);
  // The view passed on points into requested, a local that lives until the call has returned. The
  // same dark flag goes to the frame and to the tint, so the two agree.
  return apply_window_appearance(native, label, dark,
                                 requested ? std::optional<std::string_view>(*requested) : std::nullopt,
                                 backdrop_tint(theme_inputs_for(label, store, space_theme), dark));
}

std::shared_ptr<WindowAppearanceNative> host_window_appearance(
    std::function<platform::host::HostWindows*()> windows,
    std::function<void(std::string_view label, std::string script)> evaluate) {
  return std::make_shared<window_appearance::HostWindowAppearance>(std::move(windows), std::move(evaluate));
}

}  // namespace nomvel::desktop
