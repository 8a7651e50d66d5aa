// The appearance setting resolved against a system theme that answers light, dark, or not at all (the fault
// injected by the query).

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/desktop/window_appearance.hpp"
#include "nomvel/platform/fakes.hpp"
#include "real_store.hpp"

namespace nomvel::desktop {
namespace window_appearance_test {

using platform::host::Theme;

TEST(AppearanceIsDark, OnlyTheExactTextsDecideAndAFailedQueryIsDark) {
  struct Case {
    std::string appearance;
    std::optional<Theme> system;
    bool dark;
    bool asked;
  };
  const Case cases[] = {
      {"light", Theme::Dark, false, false},     {"dark", Theme::Light, true, false},
      {"Dark", Theme::Light, false, true},      {"Dark", Theme::Dark, true, true},
      {"LIGHT", Theme::Dark, true, true},       {"system", Theme::Light, false, true},
      {"", Theme::Dark, true, true},            {"system", std::nullopt, true, true},
      {"sepia", std::nullopt, true, true},      {"light", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appearance);
    int asked = 0;
    std::vector<std::string> logged;
    const bool dark = appearance_is_dark(
        c.appearance, [&] { return ++asked, c.system; }, [&](std::string_view line) { logged.emplace_back(line); });
    EXPECT_EQ(dark, c.dark);
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    EXPECT_EQ(logged.size(), c.asked && !c.system ? 1U : 0U);
  }
}

using ipc::material::Material;

// The native window as a desktop that has some effects: each call is written down, an effect outside `available`
// fails with its name.
struct RecordedNative final : WindowAppearanceNative {
  std::set<BackdropEffect> available;
  bool contrast = false;
  bool window_alive = true;
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
  std::vector<std::string> lines;

  static std::string name(BackdropEffect effect) {
    switch (effect) {
      case BackdropEffect::Tabbed: return "tabbed";
      case BackdropEffect::Mica: return "mica";
      case BackdropEffect::Acrylic: return "acrylic";
    }
    return "?";
  }
  bool set_dark_frame(std::string_view, bool dark) override {
    calls.push_back(dark ? "frame dark" : "frame light");
    return window_alive;
  }
  std::expected<void, std::string> apply_effect(std::string_view, BackdropEffect effect, bool) override {
    calls.push_back("apply " + name(effect));
    if (!available.contains(effect)) return std::unexpected(name(effect) + " is not here");
    return {};
  }
  std::expected<void, std::string> clear_effect(std::string_view, BackdropEffect effect) override {
    calls.push_back("clear " + name(effect));
    return {};
  }
  bool high_contrast() override { return contrast; }
  void evaluate(std::string_view, std::string script) override { scripts.push_back(std::move(script)); }
  void log_line(std::string_view line) override { lines.emplace_back(line); }
};

std::string told(std::string_view material) {
  return "window.dispatchEvent(new CustomEvent('nomvel:ui-command',{detail:'material.'+\"" + std::string(material) +
         "\"}))";
}

TEST(WindowAppearance, TheBackdropFallsBackFromMicaToAcrylicToNoneAndTheFrontEndIsToldWhatWasApplied) {
  const std::set<BackdropEffect> everything = {BackdropEffect::Tabbed, BackdropEffect::Mica, BackdropEffect::Acrylic};
  const std::set<BackdropEffect> acrylic_only = {BackdropEffect::Acrylic};
  struct Case {
    std::string what;
    std::string label;
    std::optional<std::string> requested;
    std::set<BackdropEffect> available;
    bool contrast;
    std::string applied;
    bool ok;
    std::vector<std::string> effects;  // the apply calls, in order
  };
  const Case cases[] = {
      {"no setting", "main", std::nullopt, everything, false, "none", true, {}},
      {"none", "main", "none", everything, false, "none", true, {}},
      {"mica", "main", "mica", everything, false, "mica", true, {"apply mica"}},
      {"vibrancy is drawn as mica", "main", "vibrancy", everything, false, "mica", true, {"apply mica"}},
      {"mica alt", "main", "mica_alt", everything, false, "mica_alt", true, {"apply tabbed"}},
      {"acrylic", "main", "acrylic", everything, false, "acrylic", true, {"apply acrylic"}},
      {"an unrecognised text", "main", "glass", everything, false, "acrylic", true, {"apply acrylic"}},
      {"mica where only acrylic is", "main", "mica", acrylic_only, false, "acrylic", true,
       {"apply mica", "apply acrylic"}},
      {"mica alt where nothing is", "main", "mica_alt", {}, false, "none", false, {"apply tabbed", "apply acrylic"}},
      {"acrylic where nothing is", "main", "acrylic", {}, false, "none", false, {"apply acrylic"}},
      {"high contrast", "main", "mica", everything, true, "none", true, {}},
      {"the panel with mica", "panel", "mica", everything, false, "acrylic", true, {"apply acrylic"}},
      {"the panel with none", "panel", "none", everything, false, "none", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedNative native;
    native.available = c.available;
    native.contrast = c.contrast;
    const bool ok = apply_window_appearance(native, c.label, true, c.requested);
    EXPECT_EQ(ok, c.ok);
    ASSERT_FALSE(native.calls.empty());
    EXPECT_EQ(native.calls.front(), "frame dark");
    // Every branch begins by clearing the three effects in their order.
    ASSERT_GE(native.calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(native.calls.begin() + 1, native.calls.begin() + 4),
              (std::vector<std::string>{"clear tabbed", "clear mica", "clear acrylic"}));
    std::vector<std::string> effects;
    for (const auto& call : native.calls) {
      if (call.starts_with("apply ")) effects.push_back(call);
    }
    EXPECT_EQ(effects, c.effects);
    EXPECT_EQ(native.scripts, (std::vector<std::string>{told(c.applied)}));
    EXPECT_EQ(native.lines.size(), c.ok ? 0u : 1u);
    if (!c.ok) EXPECT_TRUE(native.lines[0].starts_with(kEffectsUnavailableLine)) << native.lines[0];
    EXPECT_EQ(applied_materials().material(c.label), requested_material_of(c.applied));
  }
  // A window whose handle is gone still records and tells its material.
  RecordedNative gone;
  gone.available = everything;
  gone.window_alive = false;
  EXPECT_TRUE(apply_window_appearance(gone, "browser-7", false, "mica_alt"));
  EXPECT_EQ(gone.calls.front(), "frame light");
  EXPECT_EQ(gone.scripts, (std::vector<std::string>{told("mica_alt")}));
  EXPECT_EQ(applied_materials().material("browser-7"), Material::MicaAlt);
  applied_materials().forget("browser-7");
  EXPECT_EQ(applied_materials().material("browser-7"), std::nullopt);
}

TEST(WindowAppearance, TheSettingIsReadFromTheStoreAndAMissingStoreMeansTheSystemsThemeAndNoBackdrop) {
  platform::ManualClock clock;
  real_store::RealStore store{"nomvel-window-appearance", clock};
  const auto write = [&](std::string_view key, std::string_view value) {
    ASSERT_TRUE(store.port()->write_application_setting(key, value));
    ASSERT_EQ(store.setting(key), std::optional<std::string>(value));
  };
  const std::optional<platform::host::Theme> light = platform::host::Theme::Light;
  int asked = 0;
  const SystemThemeQuery system = [&] { return ++asked, light; };

  RecordedNative without_store;
  without_store.available = {BackdropEffect::Mica};
  EXPECT_TRUE(apply_appearance_setting(without_store, nullptr, "main", system));
  EXPECT_EQ(without_store.calls.front(), "frame light");
  EXPECT_EQ(without_store.scripts, (std::vector<std::string>{told("none")}));
  EXPECT_EQ(asked, 1);

  write("appearance", "dark");
  write("ui.material", "mica");
  RecordedNative stored;
  stored.available = {BackdropEffect::Mica};
  EXPECT_TRUE(apply_appearance_setting(stored, store.port().get(), "main", system));
  EXPECT_EQ(stored.calls.front(), "frame dark");
  EXPECT_EQ(stored.scripts, (std::vector<std::string>{told("mica")}));
  EXPECT_EQ(asked, 1);  // "dark" decides without the system

  // The preference the front-end was last told wins over the stored material.
  material_preference().set("none");
  RecordedNative cached;
  EXPECT_TRUE(apply_appearance_setting(cached, store.port().get(), "main", system));
  EXPECT_EQ(cached.scripts, (std::vector<std::string>{told("none")}));
}

}  // namespace window_appearance_test
}  // namespace nomvel::desktop
