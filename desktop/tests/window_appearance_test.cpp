// The appearance setting resolved against a system theme that answers light, dark, or not at all (the fault
// injected by the query).

#include "nomvel/desktop/window_appearance.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/core/themes.hpp"
#include "nomvel/platform/fakes.hpp"
#include "real_store.hpp"

namespace nomvel::desktop {
namespace window_appearance_test {

using platform::host::Theme;

// "light" and "dark" decide only in this exact spelling and without asking the system. Any other
// text, even "Dark" or an empty one, takes the system's theme, and a system that gives no answer
// counts as dark.
TEST(AppearanceIsDark, OnlyTheExactTextsDecideAndAFailedQueryIsDark) {
  struct Case {
    std::string appearance;
    std::optional<Theme> system;
    bool dark;
    bool asked;
  };
  // "Dark" over a light system gives light, which shows that the text was not matched regardless
  // of case.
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
    // The comma expression counts the query and then returns the row's system theme.
    const bool dark = appearance_is_dark(
        c.appearance, [&] { return ++asked, c.system; }, [&](std::string_view line) { logged.emplace_back(line); });
    EXPECT_EQ(dark, c.dark);
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    // Only a query that was made and failed is logged, so "light" over a failing system logs
    // nothing.
    EXPECT_EQ(logged.size(), c.asked && !c.system ? 1U : 0U);
  }
}

using ipc::material::Material;

// The native window as a desktop that has some effects: each call is written down, an effect outside `available`
// fails with its name.
struct RecordedNative final : WindowAppearanceNative {
  // Empty unless a test fills it, so by default every effect is refused.
  std::set<BackdropEffect> available;
  bool contrast = false;
  bool window_alive = true;
  // Frame, clear and apply calls share one list so that a test can check their order; scripts and
  // log lines are kept apart.
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
  std::vector<std::string> lines;
  std::vector<BackdropTint> acrylic_tints;

  // These names make up the entries of `calls` and the failure texts. They name the effect and not
  // the setting: "mica_alt" is drawn with "tabbed".
  static std::string name(BackdropEffect effect) {
    switch (effect) {
      case BackdropEffect::Tabbed: return "tabbed";
      case BackdropEffect::Mica: return "mica";
      case BackdropEffect::Acrylic: return "acrylic";
    }
    return "?";
  }
  // The call is recorded even when the window is gone; only the result tells.
  bool set_dark_frame(std::string_view, bool dark) override {
    calls.push_back(dark ? "frame dark" : "frame light");
    return window_alive;
  }
  std::expected<void, std::string> apply_effect(std::string_view, BackdropEffect effect, bool,
                                                BackdropTint tint) override {
    calls.push_back("apply " + name(effect));
    // Recorded before the check for availability, so a refused Acrylic leaves its tint here too.
    if (effect == BackdropEffect::Acrylic) acrylic_tints.push_back(tint);
    if (!available.contains(effect)) return std::unexpected(name(effect) + " is not here");
    return {};
  }
  // Succeeds even for an effect that was never applied, since clearing comes first for every
  // window.
  std::expected<void, std::string> clear_effect(std::string_view, BackdropEffect effect) override {
    calls.push_back("clear " + name(effect));
    return {};
  }
  bool high_contrast() override { return contrast; }
  void evaluate(std::string_view, std::string script) override { scripts.push_back(std::move(script)); }
  void log_line(std::string_view line) override { lines.emplace_back(line); }
};

// Builds the exact script the front end must receive, with the material as a quoted string. For
// "mica" the detail reads 'material.'+"mica".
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
    // Empty when no material is set, which gives the same result as "none".
    std::optional<std::string> requested;
    std::set<BackdropEffect> available;
    bool contrast;
    std::string applied;
    // False only when an effect was wanted and none could be applied; ending at "none" by choice
    // or through high contrast is a success.
    bool ok;
    std::vector<std::string> effects;  // the apply calls, in order
  };
  // Mica and Mica Alt each fall back straight to Acrylic, never to one another. The panel gets
  // Acrylic for "mica" without trying Mica first, but "none" is respected there. An unrecognised
  // text is treated as "acrylic", not as "none".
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
    // Must hold before `front()` is read, as that is undefined on an empty vector.
    ASSERT_FALSE(native.calls.empty());
    EXPECT_EQ(native.calls.front(), "frame dark");
    // Every branch begins by clearing the three effects in their order.
    ASSERT_GE(native.calls.size(), 4u);
    // Entry 0 is the frame and entries 1 to 3 are the clears, which is why at least four calls are
    // required above.
    EXPECT_EQ(std::vector<std::string>(native.calls.begin() + 1, native.calls.begin() + 4),
              (std::vector<std::string>{"clear tabbed", "clear mica", "clear acrylic"}));
    std::vector<std::string> effects;
    for (const auto& call : native.calls) {
      if (call.starts_with("apply ")) effects.push_back(call);
    }
    EXPECT_EQ(effects, c.effects);
    EXPECT_EQ(native.scripts, (std::vector<std::string>{told(c.applied)}));
    // One line for the whole attempt, not one for each effect: "mica alt where nothing is" has two
    // refusals and still logs once.
    EXPECT_EQ(native.lines.size(), c.ok ? 0u : 1u);
    if (!c.ok) EXPECT_TRUE(native.lines[0].starts_with(kEffectsUnavailableLine)) << native.lines[0];
    // The record is kept by label outside `native`, so each row for "main" replaces the material
    // left by the row before.
    EXPECT_EQ(applied_materials().material(c.label), requested_material_of(c.applied));
  }
  // A window whose handle is gone still records and tells its material.
  RecordedNative gone;
  gone.available = everything;
  gone.window_alive = false;
  // `set_dark_frame` answers false here, yet the effect, the script and the record still follow
  // and the result is true.
  EXPECT_TRUE(apply_window_appearance(gone, "browser-7", false, "mica_alt"));
  EXPECT_EQ(gone.calls.front(), "frame light");
  EXPECT_EQ(gone.scripts, (std::vector<std::string>{told("mica_alt")}));
  EXPECT_EQ(applied_materials().material("browser-7"), Material::MicaAlt);
  // After this the label has no material at all, which is different from having the material
  // "none".
  applied_materials().forget("browser-7");
  EXPECT_EQ(applied_materials().material("browser-7"), std::nullopt);
}

TEST(WindowAppearance, TheSettingIsReadFromTheStoreAndAMissingStoreMeansTheSystemsThemeAndNoBackdrop) {
  platform::ManualClock clock;
  real_store::RealStore store{"nomvel-window-appearance", clock};
  // Reads the value back so that a later mismatch cannot come from a write that did not arrive.
  // The assertions return only from this lambda, not from the test.
  const auto write = [&](std::string_view key, std::string_view value) {
    ASSERT_TRUE(store.port()->write_application_setting(key, value));
    ASSERT_EQ(store.setting(key), std::optional<std::string>(value));
  };
  const std::optional<platform::host::Theme> light = platform::host::Theme::Light;
  int asked = 0;
  // Counts the queries, so the test can tell a theme taken from the store from one asked of the
  // system.
  const SystemThemeQuery system = [&] { return ++asked, light; };

  RecordedNative without_store;
  without_store.available = {BackdropEffect::Mica};
  // With no store both settings are missing: the system is asked once and answers light, and the
  // material becomes "none" although Mica is available.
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
  // It has no effects available, so using the stored "mica" would fail as well as send another
  // script.
  RecordedNative cached;
  EXPECT_TRUE(apply_appearance_setting(cached, store.port().get(), "main", system));
  EXPECT_EQ(cached.scripts, (std::vector<std::string>{told("none")}));
}

// The theme inputs over a real store, with the projected preferences cleared before and after.
struct ThemeInputsFromStore : ::testing::Test {
  platform::ManualClock clock;
  real_store::RealStore store{"nomvel-theme-inputs", clock};
  // The preferences are shared by the whole process and win over the store, so a value left by
  // another test would hide what this one writes.
  void SetUp() override { appearance_preferences().clear(); }
  void TearDown() override {
    appearance_preferences().clear();
    // Only the tint test sets this one, but clearing it here covers each test of the fixture.
    material_preference().clear();
  }
  void write(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store.port()->write_application_setting(key, value));
  }
};

// A stored contrast must be a whole decimal number from 0 to 255; anything else gives the default
// of 50.
TEST_F(ThemeInputsFromStore, TheStoredContrastCountsOnlyAsADecimalByte) {
  struct Row {
    const char* text;
    std::uint8_t contrast;
  };
  // "+70" is read as 70, but a lone "+" or the trailing blank in "7 " spoils the text. "255"
  // passes and "256" does not, and "0" is a real value, not a missing one.
  const std::vector<Row> rows{{"300", 50}, {"-5", 50},   {"abc", 50}, {"+70", 70}, {"+", 50},
                              {"", 50},    {"255", 255}, {"256", 50}, {"7 ", 50},  {"0", 0}};
  for (const Row& row : rows) {
    // Each write replaces the row before, so one store serves the whole table.
    write("ui.theme-contrast", row.text);
    EXPECT_EQ(theme_inputs_for("main", store.port().get(), {}).contrast, row.contrast) << '"' << row.text << '"';
  }
  // Without a store every read is missing.
  EXPECT_EQ(theme_inputs_for("main", nullptr, {}), (ThemeInputs{std::string(core::kDefaultThemeId), {}, 50, false}));
}

TEST_F(ThemeInputsFromStore, ProjectedPreferencesWinOverTheStoreAndTheActiveSpacesThemeOverBoth) {
  // The second built-in theme stands for any theme that is not the default one.
  const std::string other(core::builtin_themes()[1].id);
  write("ui.theme", "stored-theme");
  write("ui.theme-custom", "stored-custom");
  write("ui.theme-contrast", "40");
  write("ui.contrast", "true");
  // With nothing projected yet, all four inputs come from the store. This is the baseline for the
  // changes below.
  EXPECT_EQ(theme_inputs_for("main", store.port().get(), {}),
            (ThemeInputs{"stored-theme", std::string("stored-custom"), 40, true}));

  // Only the projected keys change: the theme becomes `other`, while the custom text still comes
  // from the store.
  appearance_preferences().observe("ui.theme", other);
  appearance_preferences().observe("ui.theme-contrast", "abc");        // not a valid contrast: the store's stands
  appearance_preferences().observe("ui.contrast", "TRUE");             // only "true" is true
  EXPECT_FALSE(appearance_preferences().observe("ui.font", "serif"));  // not an appearance key
  // The two unusable values act differently. "abc" is passed over, so the stored 40 remains, but
  // "TRUE" counts as a false that hides the stored "true".
  EXPECT_EQ(theme_inputs_for("main", store.port().get(), {}),
            (ThemeInputs{other, std::string("stored-custom"), 40, false}));
  appearance_preferences().observe("ui.theme-contrast", "+70");
  appearance_preferences().observe("ui.window-tint", "x");
  EXPECT_EQ(theme_inputs_for("main", store.port().get(), {}).contrast, 70);
  // A tint that cannot be read is present with the value 0, not absent.
  EXPECT_EQ(appearance_preferences().window_tint(), std::optional<std::uint8_t>(0));

  // A browser window whose active space has a theme takes it, custom text and all; other windows do not.
  const SpaceThemeQuery spaces = [](std::string_view label) -> std::optional<SpaceThemeChoice> {
    // An empty answer means that the space has no theme of its own, and the preferences decide as
    // before.
    if (label != "browser-2") return std::nullopt;
    return SpaceThemeChoice{"custom", std::string(R"({"from":"nomvel"})")};
  };
  // The space replaces the theme and its custom text together; the contrast of 70 and the false
  // still come from the preferences.
  EXPECT_EQ(theme_inputs_for("browser-2", store.port().get(), spaces),
            (ThemeInputs{"custom", std::string(R"({"from":"nomvel"})"), 70, false}));
  EXPECT_EQ(theme_inputs_for("browser-3", store.port().get(), spaces).theme, other);
}

TEST_F(ThemeInputsFromStore, TheTintIsTheNeutralOneWithoutAThemeElseTheThemesFrameColourAndAlwaysAlpha96) {
  const std::string other(core::builtin_themes()[1].id);
  // If `other` were the default theme, its rows in the table would not test a theme's own colour.
  ASSERT_NE(other, core::kDefaultThemeId);
  // Works out the expected tint from the theme's colour at contrast 50. The colour's last argument
  // is the opposite of `dark`.
  const auto themed = [](const std::string& id, bool dark) {
    const std::uint32_t c = core::resolve_theme_color(id, std::nullopt, 50, false, !dark);
    // The components are unpacked from the lowest byte upwards and the top byte is dropped. A
    // colour of 0x00302010 gives 16, 32, 48 and the fixed alpha 96.
    return BackdropTint{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                        static_cast<std::uint8_t>(c >> 16), 96};
  };
  struct Row {
    const char* name;
    ThemeInputs inputs;
    bool dark;
    BackdropTint tint;
  };
  // An unknown theme gets the same neutral tint as the default one, even with another contrast.
  const std::vector<Row> rows{
      {"default theme, dark", {"nomvel", {}, 50, false}, true, {24, 24, 28, 96}},
      {"default theme, light", {"nomvel", {}, 50, false}, false, {245, 245, 249, 96}},
      {"a theme that resolves to nothing", {"no-such-theme", {}, 70, false}, true, {24, 24, 28, 96}},
      {"another theme, dark", {other, {}, 50, false}, true, themed(other, true)},
      {"another theme, light", {other, {}, 50, false}, false, themed(other, false)},
  };
  // Calls the tint function directly, without a store or a window; the part below follows the same
  // tint through to the effect.
  for (const Row& row : rows) EXPECT_EQ(backdrop_tint(row.inputs, row.dark), row.tint) << row.name;
  EXPECT_NE(themed(other, true), kDefaultDarkTint) << "the table must tell a theme from none";

  // The stored theme's tint reaches the Acrylic effect.
  write("appearance", "dark");
  write("ui.material", "acrylic");
  write("ui.theme", other);
  // This preference wins over the stored material, so a value still held from earlier would decide
  // instead of "acrylic".
  material_preference().set("acrylic");
  RecordedNative native;
  native.available = {BackdropEffect::Acrylic};
  // The empty system query is enough because the stored "dark" decides without it.
  EXPECT_TRUE(apply_appearance_setting(native, store.port().get(), "main", {}));
  EXPECT_EQ(native.acrylic_tints, (std::vector<BackdropTint>{themed(other, true)}));
  // Without a theme or a tint given, Acrylic gets the neutral tint.
  RecordedNative plain;
  plain.available = {BackdropEffect::Acrylic};
  // The theme stored above has no effect here, as this call is given neither a store nor a tint;
  // the light window takes the light neutral tint.
  EXPECT_TRUE(apply_window_appearance(plain, "main", false, "acrylic"));
  EXPECT_EQ(plain.acrylic_tints, (std::vector<BackdropTint>{kDefaultLightTint}));
}

}  // namespace window_appearance_test
}  // namespace nomvel::desktop
