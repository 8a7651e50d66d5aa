/*
 * Turns a theme id, or the stored JSON text of a custom theme, into light and dark palettes, and
 * from those into resolved theme JSON, frame palettes or one packed native colour. theme_source is
 * the shared lookup: it goes to the built-in table or to parse_custom_theme, and its empty result
 * passes up through the callers. Colours are #rrggbb text in JSON, three bytes in memory and Oklab
 * values while being mixed. The tables are constant and nothing here keeps state between calls.
 */
#include "nomvel/core/themes.hpp"
#include "nomvel/core/routines.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core {

namespace {

// The narrowing casts keep the low eight bits of each shift, so 0x3A62D9 becomes 0x3A, 0x62 and
// 0xD9.
constexpr Rgb hex(std::uint32_t v) {
  return Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The tables rely on the order bg, fg, accent; integers in the wrong order would still compile.
constexpr ThemePalette palette(std::uint32_t bg, std::uint32_t fg, std::uint32_t accent) {
  return ThemePalette{hex(bg), hex(fg), hex(accent)};
}

// In each row the pale palette comes before the dark one, and the first string is the id that
// find_builtin_theme matches. The array size is spelled out, so adding or removing a row means
// changing it too.
constexpr std::array<BuiltinTheme, 13> kBuiltinThemes{{
    {"nomvel", "Nomvel", palette(0xF9F9F9, 0x171717, 0x171717), palette(0x1C1C1C, 0xEDEDED, 0xEDEDED)},
    {"paper", "Paper", palette(0xF6F4EF, 0x23211D, 0x3A62D9), palette(0x1C1B19, 0xEEEBE4, 0x8FA8F2)},
    {"midnight", "Midnight", palette(0xEEF1F7, 0x141A2C, 0x3460DE), palette(0x0F1322, 0xE5E9F4, 0x7EA3FF)},
    {"sand", "Sand", palette(0xEFE9DE, 0x2D2720, 0xA95B2A), palette(0x221E1A, 0xECE3D5, 0xDF9862)},
    {"nord", "Nord", palette(0xECEFF4, 0x2E3440, 0x5E81AC), palette(0x2E3440, 0xECEFF4, 0x88C0D0)},
    {"catppuccin", "Catppuccin", palette(0xEFF1F5, 0x4C4F69, 0x8839EF), palette(0x1E1E2E, 0xCDD6F4, 0xCBA6F7)},
    {"dracula", "Dracula", palette(0xFFFBEB, 0x1F1F1F, 0x644AC9), palette(0x282A36, 0xF8F8F2, 0xBD93F9)},
    {"gruvbox", "Gruvbox", palette(0xFBF1C7, 0x3C3836, 0xAF3A03), palette(0x282828, 0xEBDBB2, 0xFE8019)},
    {"rose-pine", "Ros\xC3\xA9 Pine", palette(0xFAF4ED, 0x575279, 0xD7827E), palette(0x191724, 0xE0DEF4, 0xEBBCBA)},
    {"solarized", "Solarized", palette(0xFDF6E3, 0x586E75, 0x268BD2), palette(0x002B36, 0x93A1A1, 0x268BD2)},
    {"tokyo-night", "Tokyo Night", palette(0xE1E2E7, 0x343B58, 0x2E7DE9), palette(0x1A1B26, 0xC0CAF5, 0x7AA2F7)},
    {"everforest", "Everforest", palette(0xFDF6E3, 0x5C6A72, 0x8DA101), palette(0x2D353B, 0xD3C6AA, 0xA7C080)},
    {"github", "GitHub", palette(0xF6F8FA, 0x1F2328, 0x0969DA), palette(0x0D1117, 0xE6EDF3, 0x4493F8)},
}};

struct NamedAccent {
  std::string_view name;
  AccentPair colors;
};

// "graphite" is neutral and deliberately absent: it leaves a theme's own accents in place.
constexpr std::array<NamedAccent, 7> kThemeAccents{{
    {"sky", {hex(0x3B82E6), hex(0x7FB3F5)}},
    {"sage", {hex(0x2F8A5E), hex(0x86C9A4)}},
    {"rose", {hex(0xD2545E), hex(0xEE8F95)}},
    {"teal", {hex(0x188A84), hex(0x6FC6C1)}},
    {"amber", {hex(0xA5680F), hex(0xE9B872)}},
    {"orchid", {hex(0xB14FA9), hex(0xDC9AD8)}},
    {"lavender", {hex(0x6E5BD6), hex(0xB3A4F2)}},
}};

// Upper-case digits yield -1 as well, so a colour such as #FFFFFF is refused by parse_theme_color.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}


// One bad colour rejects the whole palette; there is no partial result or fallback shade.
std::optional<ThemePalette> palette_of(const SeedsJson& seeds) {
  const auto bg = parse_theme_color(seeds.bg);
  const auto fg = parse_theme_color(seeds.fg);
  const auto accent = parse_theme_color(seeds.accent);
  if (!bg || !fg || !accent) return std::nullopt;
  return ThemePalette{*bg, *fg, *accent};
}

// The initialiser order is accent, bg, fg, unlike ThemePalette's bg, fg, accent. All three are
// strings, so a swap would go unnoticed by the compiler.
SeedsJson seeds_of(const ThemePalette& p) {
  return SeedsJson{format_theme_color(p.accent), format_theme_color(p.bg), format_theme_color(p.fg)};
}

// For a built-in theme, from holds that theme's own id; for a custom one it is whatever base id
// the text named, if it named one.
struct ThemeSource {
  ThemePalette light;
  ThemePalette dark;
  std::optional<std::string> from;
};

// The palettes a theme id stands for: the custom text's when the id is "custom", else the built-in ones.
std::optional<ThemeSource> theme_source(std::string_view id, std::optional<std::string_view> custom_text) {
  if (id == kCustomThemeId) {
    if (!custom_text) return std::nullopt;
    auto custom = parse_custom_theme(*custom_text);
    if (!custom) return std::nullopt;
    return ThemeSource{custom->light, custom->dark, std::move(custom->from)};
  }
  const BuiltinTheme* builtin = find_builtin_theme(id);
  if (!builtin) return std::nullopt;
  return ThemeSource{builtin->light, builtin->dark, std::string(builtin->id)};
}

// Undoes the sRGB transfer curve. Bytes 0 to 10 fall in the straight segment (10 / 255 is about
// 0.039) and the rest take the power curve.
double srgb_to_linear(std::uint8_t c) {
  const double v = c / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// Inverse of srgb_to_linear, rounded to the nearest byte: 0.5 gives about 0.735, times 255 is
// 187.5 and a little more, hence 188. Negative input takes the straight branch and is raised to 0
// below.
std::uint8_t linear_to_srgb_byte(double v) {
  double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  // A NaN from an out-of-gamut power ends up as 0 rather than as undefined behaviour in the conversion.
  if (!(s >= 0.0)) s = 0.0;
  // Mixing can land slightly above 1 in a channel; capping it keeps the byte from wrapping round.
  s = std::min(s, 1.0);
  const double scaled = std::round(s * 255.0);
  return static_cast<std::uint8_t>(std::clamp(scaled, 0.0, 255.0));
}

}  // namespace

NOMVEL_JSON_TYPE(SeedsJson) {
  static const auto& decl = json::record<SeedsJson>(modules::kThemes, "SeedsJson")
                                .field("accent", &SeedsJson::accent, json::required)
                                .field("bg", &SeedsJson::bg, json::required)
                                .field("fg", &SeedsJson::fg, json::required)
                                .build();
  return decl;
}

// A theme without a base leaves the from key out of the text altogether, and reading accepts its
// absence.
NOMVEL_JSON_TYPE(ThemeJson) {
  static const auto& decl = json::record<ThemeJson>(modules::kThemes, "ThemeJson")
                                .field("dark", &ThemeJson::dark, json::required)
                                .field("from", &ThemeJson::from, json::omit_when_none)
                                .field("light", &ThemeJson::light, json::required)
                                .build();
  return decl;
}

std::span<const BuiltinTheme> builtin_themes() { return kBuiltinThemes; }

// The match is exact and case-sensitive. The pointer leads into the constant table, so it stays
// valid for the life of the program and must not be freed.
const BuiltinTheme* find_builtin_theme(std::string_view id) {
  for (const auto& theme : kBuiltinThemes) {
    if (theme.id.size() == id.size() && theme.id == id) return &theme;
  }
  return nullptr;
}

// The custom id passes without a look at the custom text, so a valid setting can still resolve to
// nothing in theme_source.
bool is_valid_theme_setting(std::string_view value) {
  return value == kCustomThemeId || find_builtin_theme(value) != nullptr;
}

// The length test comes first because the loop reads indices 1 to 6 unchecked. For #3b82e6 the
// first pair is 3 * 16 + 11 = 59, then 130 and 230. Short forms such as #fff are refused.
std::optional<Rgb> parse_theme_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::uint8_t bytes[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit(text[1 + 2 * i]);
    const int lo = hex_digit(text[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Rgb{bytes[0], bytes[1], bytes[2]};
}

std::string format_theme_color(Rgb color) {
  const std::array<std::uint8_t, 3> bytes{color.r, color.g, color.b};
  return "#" + hex_lower(bytes);
}

// The size limit is applied before the JSON reader sees the text, so oversized input costs no
// parsing.
std::optional<CustomTheme> parse_custom_theme(std::string_view text) {
  if (text.size() > kCustomThemeMaxBytes) return std::nullopt;
  auto json = json::read<ThemeJson>(text, json::persisted);
  if (!json) return std::nullopt;
  // A missing base is fine, but a named one has to be in the built-in table.
  if (json->from && !find_builtin_theme(*json->from)) return std::nullopt;
  const auto light = palette_of(json->light);
  const auto dark = palette_of(json->dark);
  if (!light || !dark) return std::nullopt;
  return CustomTheme{std::move(json->from), *light, *dark};
}

// The given accents replace the theme's own in both palettes before writing. This works on a copy,
// so the built-in table keeps its colours.
std::optional<std::string> resolve_theme_by_id(std::string_view id, std::optional<std::string_view> custom_text,
                                               AccentPair accent) {
  auto source = theme_source(id, custom_text);
  if (!source) return std::nullopt;
  source->light.accent = accent.light;
  source->dark.accent = accent.dark;
  return json::write(ThemeJson{seeds_of(source->dark), std::move(source->from), seeds_of(source->light)});
}

// An empty result covers both unknown names and "graphite", so a caller cannot tell the two apart
// here.
std::optional<AccentPair> accent_color_by_name(std::string_view name) {
  for (const auto& accent : kThemeAccents) {
    if (accent.name == name) return accent.colors;
  }
  return std::nullopt;
}

// An empty result has two meanings: the default look needs no palettes, or the id or custom text
// could not be resolved.
std::optional<FramePalettes> theme_palettes_for_frame(std::string_view id, std::optional<std::string_view> custom_text,
                                                      std::uint8_t contrast, bool high_contrast) {
  // All three conditions must hold; the default theme with a changed contrast still gets palettes.
  if (id == kDefaultThemeId && contrast == kDefaultThemeContrast && !high_contrast) {
    return std::nullopt;
  }
  auto source = theme_source(id, custom_text);
  if (!source) return std::nullopt;
  // High contrast overrides the setting, and stored values from 100 to 255 all become 100.
  const std::uint8_t effective = high_contrast || contrast > 99 ? std::uint8_t{100} : contrast;
  return FramePalettes{source->light, source->dark, effective};
}

// Also true for an unknown id or unreadable custom text, since those fall back to the default
// frame colours in resolve_theme_color.
bool is_default_theme_appearance(std::string_view id, std::optional<std::string_view> custom_text,
                                 std::uint8_t contrast, bool high_contrast) {
  return !theme_palettes_for_frame(id, custom_text, contrast, high_contrast);
}

std::uint32_t resolve_theme_color(std::string_view id, std::optional<std::string_view> custom_text,
                                  std::uint8_t contrast, bool high_contrast, bool light_appearance) {
  const auto frame = theme_palettes_for_frame(id, custom_text, contrast, high_contrast);
  if (!frame) return pack_native_color(light_appearance ? kDefaultFrameLight : kDefaultFrameDark);
  const ThemePalette& p = light_appearance ? frame->light : frame->dark;
  // Share of foreground blended into the background. In light appearance contrast 0 gives 0.0225,
  // 50 gives 0.045 and 100 gives 0.0675; the smaller dark factor gives 0.0435 at 100.
  const double t = (frame->contrast / 100.0 + 0.5) * (light_appearance ? 0.045 : 0.029);
  return pack_native_color(mix_oklab(p.fg, p.bg, t));
}

Oklab srgb_to_oklab(Rgb color) {
  const double r = srgb_to_linear(color.r);
  const double g = srgb_to_linear(color.g);
  const double b = srgb_to_linear(color.b);
  // The cube root follows the first matrix and precedes the second; mix_oklab undoes these steps
  // in reverse. Each row of this matrix sums to about 1, so a grey has l, m and s nearly equal and
  // its a and b come out near 0.
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return Oklab{
      0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
      1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
      0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s,
  };
}

// t is the weight of the first colour: 0 returns b and 1 returns a, apart from rounding.
Rgb mix_oklab(Rgb a, Rgb b, double t) {
  const Oklab x = srgb_to_oklab(a);
  const Oklab y = srgb_to_oklab(b);
  const double L = y.l * (1 - t) + x.l * t;
  const double A = y.a * (1 - t) + x.a * t;
  const double B = y.b * (1 - t) + x.b * t;
  const double l1 = L + 0.3963377774 * A + 0.2158037573 * B;
  const double m1 = L - 0.1055613458 * A - 0.0638541728 * B;
  const double s1 = L - 0.0894841775 * A - 1.2914855480 * B;
  // Cubing reverses the cube roots and keeps the sign, so the matrix below gets linear light
  // again.
  const double l = l1 * l1 * l1;
  const double m = m1 * m1 * m1;
  const double s = s1 * s1 * s1;
  return Rgb{
      linear_to_srgb_byte(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
      linear_to_srgb_byte(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
      linear_to_srgb_byte(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s),
  };
}

bool space_theme_is_valid(const SpaceTheme& theme) {
  if (const auto* preset = std::get_if<SpaceThemePreset>(&theme)) return find_builtin_theme(preset->id) != nullptr;
  // Reached for whatever is not a preset; a third alternative in the variant would make std::get
  // throw here.
  return parse_custom_theme(std::get<SpaceThemeCustom>(theme).seeds).has_value();
}

}  // namespace nomvel::core
