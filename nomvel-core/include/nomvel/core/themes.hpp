#pragma once
// Built-in themes, the custom theme text, named accents and the colour arithmetic that tints a window frame to match
// the theme. Everything here is a pure function over constant tables.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/json/json.hpp"

namespace nomvel::core {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend constexpr bool operator==(Rgb, Rgb) = default;
};

// A native colour value: red + green × 256 + blue × 65,536.
constexpr std::uint32_t pack_native_color(Rgb c) {
  return std::uint32_t{c.r} | (std::uint32_t{c.g} << 8) | (std::uint32_t{c.b} << 16);
}

struct ThemePalette {
  Rgb bg;
  Rgb fg;
  Rgb accent;
  friend constexpr bool operator==(const ThemePalette&, const ThemePalette&) = default;
};

struct BuiltinTheme {
  std::string_view id;
  std::string_view name;
  ThemePalette light;
  ThemePalette dark;
};

// The value of the custom theme setting, once read and checked.
struct CustomTheme {
  std::optional<std::string> from;  // a built-in id
  ThemePalette light;
  ThemePalette dark;
  friend bool operator==(const CustomTheme&, const CustomTheme&) = default;
};

struct AccentPair {
  Rgb light;
  Rgb dark;
  friend constexpr bool operator==(AccentPair, AccentPair) = default;
};

struct FramePalettes {
  ThemePalette light;
  ThemePalette dark;
  std::uint8_t contrast = 0;  // effective: 0 to 100
  friend constexpr bool operator==(const FramePalettes&, const FramePalettes&) = default;
};

struct Oklab {
  double l = 0;
  double a = 0;
  double b = 0;
};

// The custom theme setting as JSON: colours are "#" and six lower-case hexadecimal digits. Fields are declared in
// ascending byte order of their keys, the one order in which the text is ever written.
struct SeedsJson {
  std::string accent;
  std::string bg;
  std::string fg;
  friend bool operator==(const SeedsJson&, const SeedsJson&) = default;
};
struct ThemeJson {
  SeedsJson dark;
  std::optional<std::string> from;
  SeedsJson light;
  friend bool operator==(const ThemeJson&, const ThemeJson&) = default;
};
NOMVEL_JSON_TYPE(SeedsJson);
NOMVEL_JSON_TYPE(ThemeJson);

// A space's own theme: a built-in id, or a custom theme text of its own.
struct SpaceThemePreset {
  std::string id;
  friend bool operator==(const SpaceThemePreset&, const SpaceThemePreset&) = default;
};
struct SpaceThemeCustom {
  std::string seeds;
  friend bool operator==(const SpaceThemeCustom&, const SpaceThemeCustom&) = default;
};
using SpaceTheme = std::variant<SpaceThemePreset, SpaceThemeCustom>;

inline constexpr std::string_view kCustomThemeId = "custom";
inline constexpr std::string_view kDefaultThemeId = "nomvel";
inline constexpr std::uint8_t kDefaultThemeContrast = 50;
inline constexpr std::size_t kCustomThemeMaxBytes = 320;
inline constexpr Rgb kDefaultFrameLight{0xF4, 0xF4, 0xF4};
inline constexpr Rgb kDefaultFrameDark{0x21, 0x21, 0x21};

// The 13 built-in themes in display order.
std::span<const BuiltinTheme> builtin_themes();
// Byte-for-byte id match; nullptr when unknown.
const BuiltinTheme* find_builtin_theme(std::string_view id);
// "custom" or a built-in id.
bool is_valid_theme_setting(std::string_view value);

// "#" and six lower-case hexadecimal digits.
std::optional<Rgb> parse_theme_color(std::string_view text);
std::string format_theme_color(Rgb color);
// The custom theme text: at most 320 bytes, known fields only, `from` a built-in id, every colour well formed.
std::optional<CustomTheme> parse_custom_theme(std::string_view text);
// None for "graphite" (the neutral accent) and for any name that is not an accent.
std::optional<AccentPair> accent_color_by_name(std::string_view name);

// The custom theme text of a theme with its accents replaced: compact JSON with keys in byte order.
std::optional<std::string> resolve_theme_by_id(std::string_view id, std::optional<std::string_view> custom_text,
                                               AccentPair accent);

// None when the window keeps its default frame colours: the default theme at the default contrast without high
// contrast, or a theme that cannot be used.
std::optional<FramePalettes> theme_palettes_for_frame(std::string_view id, std::optional<std::string_view> custom_text,
                                                      std::uint8_t contrast, bool high_contrast);
bool is_default_theme_appearance(std::string_view id, std::optional<std::string_view> custom_text,
                                 std::uint8_t contrast, bool high_contrast);
// The window frame colour as a native colour value.
std::uint32_t resolve_theme_color(std::string_view id, std::optional<std::string_view> custom_text,
                                  std::uint8_t contrast, bool high_contrast, bool light_appearance);

Oklab srgb_to_oklab(Rgb color);
// The colour t of the way from `b` to `a` in OKLab.
Rgb mix_oklab(Rgb a, Rgb b, double t);

bool space_theme_is_valid(const SpaceTheme& theme);

}  // namespace nomvel::core
