/*
 * Reworks an accepted stylesheet so that rules aimed at broad parts of a page lose the
 * declarations that hide content, and text colours too close to a background in the same rule are
 * replaced. The text is walked line by line, with a whole rule expected on one line, and
 * guard_rule takes each rule apart and writes it back if something changed. The regions to protect
 * come from the page outline, and one set of counts runs through all the lines. A changed
 * stylesheet must pass the validator again before it is returned.
 */
#include "nomvel/page_assist/guard.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::page_assist {

namespace guard_rules {
namespace {

// The largest value the 16-bit counts in the result can hold.
constexpr std::uint32_t kMaxCount = 65'535;
// Opacities and alphas at or below this hide what they apply to.
constexpr float kHidingAlpha = 0.1F;
constexpr std::string_view kImportant = "!important";

// The positions of `separators` in `text` that stand outside double-quoted runs. The checked stylesheet writes every
// string in double quotes and no string holds one, so a quote always opens or closes a run.
std::vector<std::string_view> split_outside_quotes(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // The quote itself stays in the piece; it merely switches whether separators count.
    if (text[at] == '"') {
      quoted = !quoted;
    } else if (!quoted && separators.find(text[at]) != std::string_view::npos) {
      pieces.push_back(text.substr(start, at - start));
      start = at + 1;
    }
  }
  // The rest is added even when empty, so n separators give n + 1 pieces. Split at semicolons,
  // `a;"b;c";` gives `a`, `"b;c"` and an empty piece, which callers have to skip.
  pieces.push_back(text.substr(start));
  return pieces;
}

// Finds the first `wanted` that is not part of a quoted string, by the same quote rule as
// split_outside_quotes, or npos.
std::size_t find_outside_quotes(std::string_view text, char wanted) {
  bool quoted = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '"') {
      quoted = !quoted;
    } else if (!quoted && text[at] == wanted) {
      return at;
    }
  }
  return std::string_view::npos;
}

std::string_view trim_spaces(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The parts are views into the selector text, so that text must outlive the region. Here the
// outline and the accepted stylesheet both last for the whole guard call.
struct Region {
  std::string_view tag;
  std::optional<std::string_view> id;
  std::vector<std::string_view> classes;
};

Region region_of(std::string_view selector) {
  SelectorParts parts = split_outline_selector(selector);
  return Region{parts.tag, parts.id, std::move(parts.classes)};
}

// These tags count as broad without an outline, but only when the selector adds no id or class to
// them.
constexpr std::array<std::string_view, 5> kBroadTags = {"html", "body", "main", "article", "nav"};

// Tells whether a selector can reach a large part of the page. What counts is the element it
// styles, not the ones it passes through: `main p` is judged by `p`, and `.wrap > main:hover` by
// `main`.
bool is_broad_selector(std::string_view selector, const std::vector<Region>& protected_regions) {
  // The subject: the last compound, up to its first pseudo-class or attribute selector.
  std::string_view subject;
  // Neighbouring combinators, as in " > ", leave empty pieces between them. Skipping those makes
  // the last named compound win.
  for (std::string_view piece : split_outside_quotes(selector, " >+~")) {
    if (!piece.empty()) subject = piece;
  }
  subject = subject.substr(0, subject.find_first_of(":["));
  if (subject == "*") return true;
  const Region part = region_of(subject);
  // Without this a compound that names nothing would match each protected region, since the tests
  // below reject only on what the selector does name.
  if (part.tag.empty() && !part.id && part.classes.empty()) return false;
  if (!part.id && part.classes.empty() && std::ranges::find(kBroadTags, part.tag) != kBroadTags.end()) return true;
  // A region matches when it has everything the compound asks for; more classes on the region make
  // no difference. `.content` matches a region `main.content.wide`, while `section.content` does
  // not, because its tag differs.
  return std::ranges::any_of(protected_regions, [&](const Region& region) {
    if (!part.tag.empty() && part.tag != region.tag) return false;
    if (part.id && part.id != region.id) return false;
    return std::ranges::all_of(
        part.classes, [&](std::string_view c) { return std::ranges::find(region.classes, c) != region.classes.end(); });
  });
}

std::optional<float> read_float(std::string_view text) {
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text, so "0.5x" and an empty text give nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A number, or a percentage as its fraction.
std::optional<float> read_fraction(std::string_view text) {
  if (text.ends_with('%')) {
    const auto percent = read_float(text.substr(0, text.size() - 1));
    if (!percent) return std::nullopt;
    // Brings both notations to one scale: "8%" becomes 0.08 and can be held against kHidingAlpha
    // like a plain number.
    return *percent / 100.0F;
  }
  return read_float(text);
}

bool is_zero_size(std::string_view value) {
  // Takes letters and percent signs off the end, so "0px", "0%" and "0" all read as zero. A word
  // such as "auto" is stripped to nothing and then fails to parse, so it isn't a zero size.
  while (!value.empty() && (std::isalpha(static_cast<unsigned char>(value.back())) || value.back() == '%')) {
    value.remove_suffix(1);
  }
  const auto number = read_float(value);
  return number && *number == 0.0F;
}

constexpr std::optional<std::uint8_t> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// The alpha of a colour written with one: four or eight hex digits, or a colour function with an alpha after " / "
// or as the fourth of its comma-separated arguments ("none" there counts as 0).
std::optional<float> colour_alpha(std::string_view value) {
  // The sizes count the leading '#': 5 is the four-digit form and 9 the eight-digit one.
  if (value.starts_with('#') && (value.size() == 5 || value.size() == 9)) {
    const std::string_view digits = value.substr(1);
    // Checked before the digits are read, as the lines below dereference hex_value without asking
    // again.
    if (!std::ranges::all_of(digits, [](char c) { return hex_value(c).has_value(); })) return std::nullopt;
    // A single digit stands for itself twice, which is the same as times 17. Digit 1 gives 17 /
    // 255, about 0.07, and counts as hiding; digit 2 gives about 0.13 and does not.
    if (digits.size() == 4) return static_cast<float>(*hex_value(digits[3]) * 17) / 255.0F;
    // The last two digits are the alpha: 19 is 25 / 255, just under 0.1, and 1a is 26 / 255, just
    // over it.
    return static_cast<float>(*hex_value(digits[6]) * 16 + *hex_value(digits[7])) / 255.0F;
  }
  constexpr std::array<std::string_view, 9> kColourFunctions = {"rgb(", "rgba(", "hsl(",   "hsla(", "hwb(",
                                                                "lab(", "lch(",  "oklab(", "oklch("};
  const std::size_t open = value.find('(');
  if (open == std::string_view::npos || !value.ends_with(')')) return std::nullopt;
  if (std::ranges::find(kColourFunctions, value.substr(0, open + 1)) == kColourFunctions.end()) return std::nullopt;
  // Leaves out the name with its opening bracket and the closing one: the 2 stands for the two
  // brackets.
  const std::string_view arguments = value.substr(open + 1, value.size() - open - 2);
  std::string_view alpha;
  if (const std::size_t slash = arguments.rfind('/'); slash != std::string_view::npos) {
    alpha = arguments.substr(slash + 1);
  } else {
    const std::vector<std::string_view> parts = split_outside_quotes(arguments, ",");
    // Three arguments mean that the colour was written without an alpha, so there is nothing to
    // judge.
    if (parts.size() != 4) return std::nullopt;
    alpha = parts[3];
  }
  alpha = trim_spaces(alpha);
  if (alpha == "none") return 0.0F;
  return read_fraction(alpha);
}

// A filter list holding an opacity() at or below the hiding alpha.
bool filter_hides(std::string_view value) {
  constexpr std::string_view kOpacity = "opacity(";
  // Goes on from one character after the last find, so a harmless first opacity() does not end the
  // search.
  for (std::size_t at = value.find(kOpacity); at != std::string_view::npos; at = value.find(kOpacity, at + 1)) {
    // A letter, digit or hyphen before the match means that it is the tail of a longer function
    // name.
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(value[at - 1])) || value[at - 1] == '-')) continue;
    const std::size_t start = at + kOpacity.size();
    const std::size_t close = value.find(')', start);
    if (close == std::string_view::npos) return false;
    const auto amount = read_fraction(trim_spaces(value.substr(start, close - start)));
    if (amount && *amount <= kHidingAlpha) return true;
  }
  return false;
}

// The list of what counts as hiding. It is asked only for rules with a broad selector, so a rule
// for a small element may still use these values. A value that can't be read as a number or colour
// counts as not hiding.
bool hides_content(std::string_view name, std::string_view value) {
  if (name == "color") {
    if (value == "transparent") return true;
    const auto alpha = colour_alpha(value);
    return alpha && *alpha <= kHidingAlpha;
  }
  if (name == "display") return value == "none";
  if (name == "visibility") return value == "hidden" || value == "collapse";
  if (name == "opacity") {
    const auto amount = read_fraction(value);
    return amount && *amount <= kHidingAlpha;
  }
  if (name == "filter") return filter_hides(value);
  if (name == "width" || name == "height" || name == "max-width" || name == "max-height" || name == "font-size") {
    return is_zero_size(value);
  }
  return false;
}

std::string hex_text(HexColour colour) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out = "#";
  for (const std::uint8_t channel : {colour.red, colour.green, colour.blue}) {
    out += kDigits[channel >> 4];
    // The high four bits were written first, so 31 becomes "1f" and not "f1".
    out += kDigits[channel & 0xF];
  }
  return out;
}

float linear_channel(std::uint8_t value) {
  const float c = static_cast<float>(value) / 255.0F;
  // Undoes the sRGB curve as the WCAG contrast formula has it: a straight line near black, a power
  // above it. Luminance has to be summed from linear values.
  return c <= 0.03928F ? c / 12.92F : std::pow((c + 0.055F) / 1.055F, 2.4F);
}

// The name is a view into the line, but the value is its own string because a repair writes a new
// colour into it. The important mark is kept apart so that values can be compared without it.
struct Declaration {
  std::string_view name;
  std::string value;
  bool important = false;
};

// Totals over the whole stylesheet, handed by reference from line to line.
struct Counts {
  std::uint32_t removed = 0;
  std::uint32_t repaired = 0;
};

// One rule line reworked, or the line itself when it needs nothing. An empty answer drops the line.
std::string guard_rule(std::string_view line, const std::vector<Region>& protected_regions, Counts& counts) {
  const std::size_t open = find_outside_quotes(line, '{');
  // A line that does not hold a whole rule is passed on untouched, as it can't be taken apart
  // here.
  if (open == std::string_view::npos || !line.substr(open + 1).ends_with('}')) return std::string(line);
  const std::string_view selectors = line.substr(0, open);
  const std::string_view body = line.substr(open + 1, line.size() - open - 2);

  // One broad selector in the list is enough, because its declarations apply to all the selectors
  // of the rule.
  bool broad = false;
  for (std::string_view selector : split_outside_quotes(selectors, ",")) {
    if (is_broad_selector(trim_spaces(selector), protected_regions)) {
      broad = true;
      break;
    }
  }
  std::vector<Declaration> declarations;
  for (std::string_view piece : split_outside_quotes(body, ";")) {
    // A semicolon at the end of the body leaves an empty last piece.
    if (piece.empty()) continue;
    const std::size_t colon = find_outside_quotes(piece, ':');
    if (colon == std::string_view::npos) continue;
    Declaration declaration{piece.substr(0, colon), std::string(piece.substr(colon + 1))};
    // "none!important" has to become "none" here, or the comparisons in hides_content would miss
    // it. The mark is added again when the rule is written out.
    if (std::string_view(declaration.value).ends_with(kImportant)) {
      declaration.value.resize(declaration.value.size() - kImportant.size());
      declaration.important = true;
    }
    declarations.push_back(std::move(declaration));
  }

  // The counts run over all the lines, so a copy is needed to tell whether this line added to
  // them.
  const Counts before = counts;
  // Removal comes before the contrast check: a hiding colour that is gone should not be repaired
  // and counted as well.
  if (broad) {
    const auto removed =
        std::erase_if(declarations, [](const Declaration& d) { return hides_content(d.name, d.value); });
    counts.removed += static_cast<std::uint32_t>(removed);
  }
  const auto background = std::ranges::find_if(
      declarations, [](const Declaration& d) { return d.name == "background-color" || d.name == "background"; });
  // Contrast is judged only against a background that reads as a plain hex colour. With another
  // value, or none in this rule, the text colours stay as they are.
  if (const auto ground = background != declarations.end() ? parse_hex_colour(background->value) : std::nullopt) {
    for (Declaration& declaration : declarations) {
      if (declaration.name != "color") continue;
      const auto text = parse_hex_colour(declaration.value);
      // A text colour that isn't plain hex is left alone too, for want of a value to measure.
      if (!text || contrast_ratio(*text, *ground) >= kMinTextContrast) continue;
      const float dark = contrast_ratio(kDarkRepairText, *ground);
      const float light = contrast_ratio(kLightRepairText, *ground);
      // Takes whichever repair colour stands out more against this background; when both do
      // equally well the light one wins.
      declaration.value = hex_text(std::strong_order(dark, light) > 0 ? kDarkRepairText : kLightRepairText);
      ++counts.repaired;
    }
  }
  // Gives back the line itself, so a rule that needed nothing keeps its exact spelling.
  if (counts.removed == before.removed && counts.repaired == before.repaired) return std::string(line);
  // A rule with nothing left in it is dropped by the caller instead of being written as an empty
  // one.
  if (declarations.empty()) return {};
  // The whole selector list is written back unchanged, and the declarations keep their order, on
  // which the cascade depends.
  std::string out(selectors);
  out += '{';
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    if (i > 0) out += ';';
    out += declarations[i].name;
    out += ':';
    out += declarations[i].value;
    if (declarations[i].important) out += kImportant;
  }
  out += '}';
  return out;
}

// Capped before the cast: 65,536 would otherwise come out as 0 and report that nothing was done.
constexpr std::uint16_t saturated(std::uint32_t count) {
  return static_cast<std::uint16_t>(std::min(count, kMaxCount));
}

}  // namespace
}  // namespace guard_rules

float relative_luminance(HexColour colour) {
  using guard_rules::linear_channel;
  // The WCAG weights for red, green and blue. They add up to 1, so the result runs from 0 for
  // black to 1 for white.
  return 0.2126F * linear_channel(colour.red) + 0.7152F * linear_channel(colour.green) +
         0.0722F * linear_channel(colour.blue);
}

// The lighter colour always goes on top, so the order of the arguments does not matter. Black on
// white gives 1.05 / 0.05, which is 21, and two equal colours give 1.
float contrast_ratio(HexColour a, HexColour b) {
  const float first = relative_luminance(a);
  const float second = relative_luminance(b);
  return (std::max(first, second) + 0.05F) / (std::min(first, second) + 0.05F);
}

std::optional<GuardedStylesheet> guard_site_stylesheet(const ValidatedStylesheet& accepted, const PageOutline* outline,
                                                       SiteStylesheetValidator revalidate) {
  using namespace guard_rules;
  std::vector<Region> protected_regions;
  // The outline may be null. Then the universal selector and the fixed broad tags are all that
  // counts as broad.
  if (outline) {
    for (const OutlineRegion& region : outline->regions) {
      if (region.kind == RegionKind::Navigation || region.kind == RegionKind::Main ||
          region.kind == RegionKind::Article) {
        protected_regions.push_back(region_of(region.selector));
      }
    }
  }
  Counts counts;
  std::string out;
  out.reserve(accepted.css.size());
  std::string_view rest = accepted.css;
  // `line` and `rest` are views into the accepted text, which must stay unchanged until the loop
  // ends.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Blank lines, lines opening with '@' and lone closing braces go through as they are. Rules
    // inside an at-rule block stand on lines of their own and are still guarded.
    if (line.empty() || line.starts_with('@') || line == "}") {
      out += line;
      out += '\n';
      continue;
    }
    const std::string written = guard_rule(line, protected_regions, counts);
    // Skips the line break too, so a dropped rule leaves no blank line behind.
    if (written.empty()) continue;
    out += written;
    out += '\n';
  }
  // Nothing was changed, so the accepted text goes back as it came, without a second validation.
  if (counts.removed == 0 && counts.repaired == 0) return GuardedStylesheet{accepted.css, accepted.kept, 0, 0};
  // The rewritten text is new and was not covered by the first validation. If the validator
  // refuses it the caller gets nothing, not the unguarded stylesheet.
  auto checked = revalidate(out);
  if (!checked) return std::nullopt;
  return GuardedStylesheet{std::move(checked->css), checked->kept, saturated(counts.removed),
                           saturated(counts.repaired)};
}

}  // namespace nomvel::page_assist
