/*
 * Checks theme colours from text to packed frame colour. Custom theme text is parsed into two
 * palettes, an accent pair is merged in by theme id, and the chosen palette is mixed in OKLab to
 * give the window frame's colour. Most tests are tables of cases built on one shared custom theme,
 * which they copy and alter instead of changing. Refusals come back as empty optionals, so the
 * tests assert that a value is present before they read through it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "nomvel/core/themes.hpp"

namespace themes_test {

using namespace nomvel::core;

constexpr Rgb rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Rgb{r, g, b}; }

// Each refused text breaks the form in its own way: upper case, no "#", a wrong length, a non-hex
// letter. "#+a2b3c" has the right length and would pass a number parser that accepts a sign. In
// the first row 1a, 2b and 3c are 26, 43 and 60.
TEST(ThemeColor, ReadsOnlyLowerCaseSixDigitHex) {
  const struct {
    const char* text;
    std::optional<Rgb> expected;
  } cases[] = {
      {"#1a2b3c", rgb(26, 43, 60)},
      {"#000000", rgb(0, 0, 0)},
      {"#ffffff", rgb(255, 255, 255)},
      {"#1A2B3C", std::nullopt},
      {"#1a2B3c", std::nullopt},
      {"1a2b3c", std::nullopt},
      {"#1a2b3", std::nullopt},
      {"#1a2b3c4", std::nullopt},
      {"#1a2b3g", std::nullopt},
      {"#+a2b3c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a failure, so the trace is what ties a failure to its
    // text.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_theme_color(c.text), c.expected);
  }
}

// Light: white on black with accent #112233; dark: the reverse with accent #445566.
const std::string kCustom =
    R"({"light":{"bg":"#ffffff","fg":"#000000","accent":"#112233"},)"
    R"("dark":{"bg":"#000000","fg":"#ffffff","accent":"#445566"}})";

// Drops the final brace of kCustom and closes the object again after the new member, so kCustom
// must end in the outer brace with nothing after it. The value is not escaped and must hold no
// quotes.
std::string with_from(std::string_view from) {
  return std::string(kCustom.substr(0, kCustom.size() - 1)) + R"(,"from":")" + std::string(from) + "\"}";
}

TEST(CustomTheme, Parsing) {
  const CustomTheme expected{std::nullopt, {rgb(255, 255, 255), rgb(0, 0, 0), rgb(0x11, 0x22, 0x33)},
                             {rgb(0, 0, 0), rgb(255, 255, 255), rgb(0x44, 0x55, 0x66)}};
  EXPECT_EQ(parse_custom_theme(kCustom), expected);
  CustomTheme from_nord = expected;
  from_nord.from = "nord";
  EXPECT_EQ(parse_custom_theme(with_from("nord")), from_nord);
  // Up to 320 bytes, padding included.
  std::string padded = kCustom + std::string(320 - kCustom.size(), ' ');
  // kCustom is 118 bytes, so 202 spaces fill it up to 320. Spaces after a JSON value are harmless,
  // which leaves the length as the only thing tested here and in the "321 bytes" case below.
  EXPECT_EQ(parse_custom_theme(padded), expected);

  std::string upper = kCustom;
  upper.replace(upper.find("#112233"), 7, "#11223A");
  std::string seeds_extra = kCustom;
  // The 18 characters replaced are the whole accent member of the light palette. The added "x"
  // holds a well-formed colour, so only its unknown key can cause the refusal.
  seeds_extra.replace(seeds_extra.find(R"("accent":"#112233")"), 18, R"("accent":"#112233","x":"#000000")");
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"extra field", kCustom.substr(0, kCustom.size() - 1) + R"(,"extra":1})"},
      {"extra field in a palette", seeds_extra},
      {"missing dark", R"({"light":{"bg":"#ffffff","fg":"#000000","accent":"#112233"}})"},
      {"upper-case colour", upper},
      {"from custom", with_from("custom")},
      {"from an unknown id", with_from("Nord")},
      {"321 bytes", padded + " "},
      {"trailing text", kCustom + "x"},
      {"not JSON", "light"},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_custom_theme(c.text), std::nullopt);
  }
}

// The accent pair replaces the accents of the theme: the light palette takes its first colour, the
// dark one its second. The output has its keys in alphabetical order. A built-in theme names
// itself in "from", while a custom text without "from" gains none.
TEST(CustomTheme, ResolvedWithAccent) {
  const AccentPair sky = *accent_color_by_name("sky");
  EXPECT_EQ(resolve_theme_by_id("paper", std::nullopt, sky),
            R"({"dark":{"accent":"#7fb3f5","bg":"#1c1b19","fg":"#eeebe4"},"from":"paper",)"
            R"("light":{"accent":"#3b82e6","bg":"#f6f4ef","fg":"#23211d"}})");
  EXPECT_EQ(resolve_theme_by_id("custom", kCustom, sky),
            R"({"dark":{"accent":"#7fb3f5","bg":"#000000","fg":"#ffffff"},)"
            R"("light":{"accent":"#3b82e6","bg":"#ffffff","fg":"#000000"}})");
  const auto from_nord = resolve_theme_by_id("custom", with_from("nord"), sky);
  ASSERT_TRUE(from_nord);
  // "from" sorts between "dark" and "light", hence the comma on both sides of the searched text.
  EXPECT_NE(from_nord->find(R"(,"from":"nord",)"), std::string::npos);
  // The produced text is itself a valid custom theme.
  EXPECT_TRUE(parse_custom_theme(*from_nord));

  EXPECT_EQ(resolve_theme_by_id("custom", std::nullopt, sky), std::nullopt);
  EXPECT_EQ(resolve_theme_by_id("custom", "{}", sky), std::nullopt);
  // The custom text given here is valid, yet an unknown id does not fall back to it.
  EXPECT_EQ(resolve_theme_by_id("unknown", kCustom, sky), std::nullopt);

  // A custom theme tints the frame even when derived from the default theme.
  const auto frame = theme_palettes_for_frame("custom", with_from("nomvel"), 50, false);
  ASSERT_TRUE(frame);
  // No accent pair is passed on this path, so the accent is the one written in the custom text.
  EXPECT_EQ(frame->light.accent, rgb(0x11, 0x22, 0x33));
  EXPECT_EQ(frame->contrast, 50);
  // Black mixed 4.5 % into white.
  EXPECT_EQ(resolve_theme_color("custom", kCustom, 50, false, true), pack_native_color(rgb(240, 240, 240)));
}

TEST(BuiltinThemes, LookupIsExactAndCustomIsNotBuiltin) {
  // The size is asserted first because front() and back() are undefined on an empty list.
  ASSERT_EQ(builtin_themes().size(), 13u);
  EXPECT_EQ(builtin_themes().front().id, "nomvel");
  EXPECT_EQ(builtin_themes().back().id, "github");
  const BuiltinTheme* paper = find_builtin_theme("paper");
  ASSERT_NE(paper, nullptr);
  EXPECT_EQ(paper->dark.accent, rgb(0x8F, 0xA8, 0xF2));
  ASSERT_NE(find_builtin_theme("rose-pine"), nullptr);
  // The bytes C3 A9 are é in UTF-8.
  EXPECT_EQ(find_builtin_theme("rose-pine")->name, "Ros\xC3\xA9 Pine");
  // Lookup takes whole ids only: other case, a trailing space and a prefix all fail. "custom"
  // fails too, although it is a valid setting, so a caller must handle it before using the
  // pointer.
  for (const char* id : {"Paper", "paper ", "custom", "", "nomve"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(find_builtin_theme(id), nullptr);
  }
  EXPECT_TRUE(is_valid_theme_setting("custom"));
  EXPECT_TRUE(is_valid_theme_setting("tokyo-night"));
  EXPECT_FALSE(is_valid_theme_setting("Custom"));
}

TEST(Accents, NamedColoursAndNeutral) {
  // The light accent comes first, then the dark one. The parentheses keep the macro from splitting
  // its arguments at the commas inside the braces.
  EXPECT_EQ(accent_color_by_name("sky"), (AccentPair{rgb(0x3B, 0x82, 0xE6), rgb(0x7F, 0xB3, 0xF5)}));
  EXPECT_EQ(accent_color_by_name("lavender"), (AccentPair{rgb(0x6E, 0x5B, 0xD6), rgb(0xB3, 0xA4, 0xF2)}));
  // "graphite" yields no pair, the same result as an unknown name.
  EXPECT_EQ(accent_color_by_name("graphite"), std::nullopt);
  EXPECT_EQ(accent_color_by_name("Sky"), std::nullopt);
  EXPECT_EQ(accent_color_by_name(""), std::nullopt);
}

// The default look needs the "nomvel" theme at an effective contrast of exactly 50. High contrast
// raises 50 to 100, and 150 is capped at 100. An id that yields no palettes counts as the default
// look as well.
TEST(FramePalettes, DefaultLookKeepsWindowColours) {
  const auto* nomvel = find_builtin_theme("nomvel");
  ASSERT_NE(nomvel, nullptr);
  const struct {
    const char* id;
    std::uint8_t contrast;
    bool high;
    std::optional<std::uint8_t> effective;  // none: the default frame
  } cases[] = {
      {"nomvel", 50, false, std::nullopt},
      {"nomvel", 51, false, 51},
      {"nomvel", 49, false, 49},
      {"nomvel", 50, true, 100},
      {"nomvel", 150, false, 100},
      {"nomvel", 100, false, 100},
      {"nomvel", 99, false, 99},
      {"paper", 50, false, 50},
      {"unknown", 51, false, std::nullopt},
      {"custom", 51, false, std::nullopt},  // no custom text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.contrast) + (c.high ? " high" : ""));
    const auto frame = theme_palettes_for_frame(c.id, std::nullopt, c.contrast, c.high);
    // The predicate and the frame lookup must agree in each case: no palettes exactly when the
    // look is the default.
    EXPECT_EQ(is_default_theme_appearance(c.id, std::nullopt, c.contrast, c.high), !c.effective);
    if (!c.effective) {
      EXPECT_EQ(frame, std::nullopt);
      continue;
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->contrast, *c.effective);
    // Contrast is carried beside the palettes and leaves their colours unchanged.
    EXPECT_EQ(frame->light, find_builtin_theme(c.id)->light);
    EXPECT_EQ(frame->dark, find_builtin_theme(c.id)->dark);
  }
}

// Expected frame colours computed separately from the published OKLab matrices.
TEST(FrameColor, MixesForegroundIntoBackground) {
  const struct {
    const char* id;
    std::uint8_t contrast;
    bool light;
    Rgb expected;
  } cases[] = {
      {"unknown", 50, true, rgb(0xF4, 0xF4, 0xF4)},
      {"unknown", 50, false, rgb(0x21, 0x21, 0x21)},
      {"nomvel", 50, true, rgb(0xF4, 0xF4, 0xF4)},  // the default look
      {"nomvel", 51, true, rgb(237, 237, 237)},
      {"nomvel", 0, false, rgb(30, 30, 30)},
      {"paper", 50, true, rgb(235, 233, 228)},
      {"paper", 50, false, rgb(33, 32, 30)},
      {"paper", 100, true, rgb(230, 228, 223)},
      {"paper", 0, true, rgb(241, 239, 234)},
  };
  // Paper's light background is 246, 244, 239. Contrast 0 already darkens it to 241, 239, 234, and
  // 100 takes it to 230, 228, 223. "nomvel" jumps from 244 at contrast 50 to 237 at 51, because
  // the default look does not use the mix.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.contrast) + (c.light ? " light" : " dark"));
    EXPECT_EQ(resolve_theme_color(c.id, std::nullopt, c.contrast, false, c.light), pack_native_color(c.expected));
  }
  // Packed as red + green × 256 + blue × 65,536.
  EXPECT_EQ(resolve_theme_color("unknown", std::nullopt, 50, false, true), 16053492u);
  EXPECT_EQ(resolve_theme_color("unknown", std::nullopt, 50, false, false), 2171169u);
  // Greys read the same in either byte order, so three different channels are needed to pin it:
  // the sum is 197,121.
  EXPECT_EQ(pack_native_color(rgb(1, 2, 3)), 1u + 2u * 256u + 3u * 65536u);
}

TEST(Oklab, KnownCoordinatesAndMixes) {
  const Oklab white = srgb_to_oklab(rgb(255, 255, 255));
  EXPECT_NEAR(white.l, 1.0, 1e-6);
  EXPECT_NEAR(white.a, 0.0, 1e-6);
  EXPECT_NEAR(white.b, 0.0, 1e-6);
  const Oklab red = srgb_to_oklab(rgb(255, 0, 0));
  EXPECT_NEAR(red.l, 0.627955, 1e-5);
  EXPECT_NEAR(red.a, 0.224863, 1e-5);
  EXPECT_NEAR(red.b, 0.125846, 1e-5);

  const Rgb a = rgb(0x3A, 0x62, 0xD9);
  const Rgb b = rgb(0xF6, 0xF4, 0xEF);
  // The weight is the share of the first colour. At both ends the conversion to OKLab and back
  // must round to the very same bytes.
  EXPECT_EQ(mix_oklab(a, b, 0.0), b);
  EXPECT_EQ(mix_oklab(a, b, 1.0), a);
  // Halfway between black and white the lightness is 0.5. Its cube, 0.125, is the linear light,
  // which sRGB encodes as about 0.389, or 99 of 255. Averaging the bytes would give 127 or 128.
  EXPECT_EQ(mix_oklab(rgb(0, 0, 0), rgb(255, 255, 255), 0.5), rgb(99, 99, 99));
  EXPECT_EQ(mix_oklab(rgb(255, 0, 0), rgb(0, 0, 255), 0.5), rgb(140, 83, 162));
  // Weights outside [0, 1] extrapolate out of gamut; channels clamp instead of wrapping.
  EXPECT_EQ(mix_oklab(rgb(255, 255, 255), rgb(0, 0, 0), 2.0), rgb(255, 255, 255));
  EXPECT_EQ(mix_oklab(rgb(255, 255, 255), rgb(0, 0, 0), -1.0), rgb(0, 0, 0));
  // Converting NaN to an integer is undefined in C++, so this pins a definite result for it.
  EXPECT_EQ(mix_oklab(rgb(255, 255, 255), rgb(0, 0, 0), std::nan("")), rgb(0, 0, 0));
}

}  // namespace
