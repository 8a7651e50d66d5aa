/*
 * Checks stored settings as text against one table and turns some of them into typed values or
 * normalised text. A key passes through find_rule to its KeyRule, and check_rule uses that rule to
 * pick the test for the value, so an unknown key is refused before its value is looked at. The
 * validators are strict and answer yes or no, while the *_setting readers at the end turn a
 * missing value into a default. Both sides share helpers: theme_contrast_setting runs the table
 * check again, and a site host line is valid when normalize_site_host leaves it unchanged. The
 * tables are compile-time constants and no function keeps state between calls.
 */
#include "nomvel/core/preferences.hpp"

#include <algorithm>
#include <array>

#include "nomvel/core/navigation.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/themes.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"
#include "settings_text.hpp"

namespace nomvel::core {
namespace {

namespace k = setting_key;

// Selects the branch check_rule takes. A new enumerator needs a case there, because without one
// its values fall through to the final refusal, and it needs a place in one of the counted groups
// below the table.
enum class Rule : std::uint8_t {
  Boolean,
  Choice,
  Decimal,          // canonical decimal within [min, max] of the stated width
  ZoomLevel,        // canonical decimal that is one of the zoom levels
  SearchEngineId,
  SearchShortcuts,  // empty, or a shortcut list text
  SearchTemplate,   // empty, or a custom search URL template
  ImageDigest,      // empty, or 64 lower-case hexadecimal digits
  StartupPages,
  SettingUrl,  // empty, or a setting URL text
  ProxyAddress,  // empty, or host and port
  SiteHostList,
  VersionText,
  Theme,
  CustomTheme,  // empty, or a custom theme text
  FavouriteModels,
};

// One row of the table. `choices` only views its list, so the list must have static storage like
// the arrays below. The three numbers are read for Decimal alone: `width_max` bounds what can be
// parsed, then `min` and `max` decide whether the parsed number is allowed.
struct KeyRule {
  std::string_view key;
  Rule rule = Rule::Boolean;
  std::span<const std::string_view> choices{};
  std::uint16_t min = 0;
  std::uint16_t max = 0;
  std::uint16_t width_max = 0;  // the largest value the number's width holds; beyond it the text overflows
};

constexpr std::array<std::string_view, 3> kAppearances = {"dark", "light", "system"};
constexpr std::array<std::string_view, 3> kSidebarModes = {"hidden", "default", "compact"};
constexpr std::array<std::string_view, 8> kAccents = {"sky",    "sage",     "rose",    "teal",
                                                      "amber",  "orchid",   "graphite", "lavender"};
constexpr std::array<std::string_view, 7> kMaterials = {"auto",     "mica",     "none",        "acrylic",
                                                        "vibrancy", "mica_alt", "liquid_glass"};
constexpr std::array<std::string_view, 3> kClockFormats = {"12h", "24h", "system"};
constexpr std::array<std::string_view, 2> kNewtabBackgrounds = {"plain", "image"};
constexpr std::array<std::string_view, 2> kTabLayouts = {"horizontal", "vertical"};
constexpr std::array<std::string_view, 2> kOnboardingStates = {"done", "pending"};
constexpr std::array<std::string_view, 48> kLanguages = {
    "system", "en", "ar", "bg", "bn", "ca",    "cs",    "da", "de", "el", "es", "es-419", "et", "fa", "fi", "fil",
    "fr",     "he", "hi", "hr", "hu", "id",    "it",    "ja", "ko", "lt", "lv", "ms",     "nb", "nl", "pl", "pt-BR",
    "pt-PT",  "ro", "ru", "sk", "sl", "sr",    "sv",    "sw", "ta", "te", "th", "tr",     "uk", "vi", "zh-CN", "zh-TW"};
constexpr std::array<std::string_view, 2> kDensities = {"compact", "comfortable"};
constexpr std::array<std::string_view, 3> kTextSizes = {"small", "large", "default"};
constexpr std::array<std::string_view, 2> kNewTabPositions = {"after-current", "end"};
constexpr std::array<std::string_view, 3> kAfterClose = {"next", "recent", "previous"};
constexpr std::array<std::string_view, 3> kStartupModes = {"pages", "new-tab", "continue"};
constexpr std::array<std::string_view, 3> kProxyModes = {"http", "system", "socks5"};
// Choices that look like numbers are still compared as text: "30" is accepted here, while "030"
// and "31" are refused.
constexpr std::array<std::string_view, 3> kRetentionDays = {"30", "90", "365"};
constexpr std::array<std::string_view, 6> kFocusGoals = {"30", "60", "120", "180", "240", "360"};
constexpr std::array<std::string_view, 4> kSleepAfter = {"5", "15", "30", "60"};
constexpr std::array<std::string_view, 3> kMemoryModes = {"save-memory", "keep-ready", "balanced"};
constexpr std::array<std::string_view, 4> kFonts = {"mono", "serif", "system", "rounded"};
constexpr std::array<std::string_view, 3> kFontSizes = {"13", "14", "15"};
constexpr std::array<std::string_view, 8> kCodeFonts = {"system",       "menlo",         "jetbrains-mono",
                                                        "fira-code",    "ibm-plex-mono", "cascadia-code",
                                                        "source-code-pro", "consolas"};
constexpr std::array<std::string_view, 4> kArchiveAfter = {"12h", "1d", "7d", "never"};
constexpr std::array<std::string_view, 3> kExternalPositions = {"end", "after-current", "new-tab"};
constexpr std::array<std::string_view, 2> kCloseButtons = {"always", "hover"};

// Upper bounds for 8-bit and 16-bit numbers, handed to the decimal parser. They limit the parse
// only; a narrower range such as 0 to 100 is tested afterwards.
constexpr std::uint16_t kU8 = 0xFF;
constexpr std::uint16_t kU16 = 0xFFFF;

constexpr KeyRule boolean(std::string_view key) { return {key, Rule::Boolean}; }
constexpr KeyRule choice(std::string_view key, std::span<const std::string_view> choices) {
  return {key, Rule::Choice, choices};
}
constexpr KeyRule decimal(std::string_view key, std::uint16_t min, std::uint16_t max, std::uint16_t width_max) {
  return {key, Rule::Decimal, {}, min, max, width_max};
}
// Leaves the choices empty and the numbers zero, so it suits only rules that need neither. A
// Choice row built this way would refuse every value, since there is nothing to match.
constexpr KeyRule text(std::string_view key, Rule rule) { return {key, rule}; }

// The settings table: every key in the order the front-end lists them, with its value rule.
constexpr std::array<KeyRule, kSettableSettingKeyCount> kKeyRules = {
    choice(k::kAppearance, kAppearances),
    text(k::kSearchEngine, Rule::SearchEngineId),
    text(k::kSearchShortcuts, Rule::SearchShortcuts),
    text(k::kSearchCustomUrl, Rule::SearchTemplate),
    boolean(k::kSearchSuggestions),
    choice(k::kSidebarMode, kSidebarModes),
    decimal(k::kSidebarWidth, 180, 460, kU16),
    choice(k::kUiAccent, kAccents),
    choice(k::kUiMaterial, kMaterials),
    boolean(k::kUiReduceMotion),
    boolean(k::kUiWindowControlsPinned),
    boolean(k::kUiNewtabGreeting),
    boolean(k::kUiNewtabName),
    boolean(k::kUiNewtabClock),
    choice(k::kUiNewtabClockFormat, kClockFormats),
    boolean(k::kUiNewtabTasks),
    choice(k::kUiNewtabBackground, kNewtabBackgrounds),
    text(k::kUiNewtabImage, Rule::ImageDigest),
    boolean(k::kUiNewtabDim),
    boolean(k::kUiNewtabWordmark),
    boolean(k::kUiNewtabTrackers),
    boolean(k::kUiNewtabFocus),
    choice(k::kUiTabLayout, kTabLayouts),
    choice(k::kOnboarding, kOnboardingStates),
    boolean(k::kAiEnabled),
    boolean(k::kWorkEnabled),
    boolean(k::kWorkScreenshots),
    choice(k::kUiLanguage, kLanguages),
    choice(k::kUiDensity, kDensities),
    choice(k::kUiTextSize, kTextSizes),
    boolean(k::kUiContrast),
    boolean(k::kSearchHistory),
    choice(k::kTabsNewPosition, kNewTabPositions),
    choice(k::kTabsAfterClose, kAfterClose),
    boolean(k::kTabsSwitchToOpen),
    boolean(k::kTabsAutomaticPip),
    choice(k::kTabsStartup, kStartupModes),
    text(k::kTabsStartupPages, Rule::StartupPages),
    text(k::kTabsHome, Rule::SettingUrl),
    choice(k::kNetworkProxy, kProxyModes),
    text(k::kNetworkProxyAddress, Rule::ProxyAddress),
    boolean(k::kTimeTrack),
    choice(k::kTimeRetention, kRetentionDays),
    decimal(k::kFocusMinutes, 5, 180, kU16),
    boolean(k::kFocusBreaks),
    choice(k::kFocusGoal, kFocusGoals),
    text(k::kFocusBlocked, Rule::SiteHostList),
    boolean(k::kPerformanceSleep),
    choice(k::kPerformanceAfter, kSleepAfter),
    choice(k::kPerformanceMemory, kMemoryModes),
    text(k::kPerformanceExceptions, Rule::SiteHostList),
    boolean(k::kUpdatesAutoCheck),
    boolean(k::kNetworkBlockerUpdates),
    boolean(k::kNetworkExtensionUpdates),
    boolean(k::kNetworkSiteIcons),
    text(k::kNoticeSeenVersion, Rule::VersionText),
    text(k::kNoticeSecurityDismissed, Rule::VersionText),
    text(k::kUiTheme, Rule::Theme),
    text(k::kUiThemeCustom, Rule::CustomTheme),
    decimal(k::kUiWindowTint, 0, 100, kU8),
    choice(k::kUiFont, kFonts),
    choice(k::kUiFontSize, kFontSizes),
    choice(k::kUiCodeFont, kCodeFonts),
    choice(k::kTabsArchive, kArchiveAfter),
    choice(k::kTabsExternalPosition, kExternalPositions),
    choice(k::kTabsCloseButton, kCloseButtons),
    decimal(k::kUiThemeContrast, 0, 100, kU8),
    boolean(k::kNotesEnabled),
    boolean(k::kTasksEnabled),
    boolean(k::kTimeEnabled),
    text(k::kWorkFavouriteModels, Rule::FavouriteModels),
    text(k::kZoomDefault, Rule::ZoomLevel),
    boolean(k::kPrivacySmartscreen),
};

// Evaluated at compile time for the assertions below, so adding a row or moving one to a rule in
// another group stops the build until the expected counts are brought into line.
constexpr std::size_t count_rule(Rule rule) {
  std::size_t n = 0;
  for (const auto& r : kKeyRules) n += r.rule == rule ? 1 : 0;
  return n;
}
// The table's shape: 29 boolean, 28 enumerated, 4 number, 4 list and 8 text keys.
static_assert(count_rule(Rule::Boolean) == 29);
// ZoomLevel is counted here and not with the numbers because its value has to be a member of a
// fixed list; being inside a range is not enough.
static_assert(count_rule(Rule::Choice) + count_rule(Rule::SearchEngineId) + count_rule(Rule::Theme) +
                  count_rule(Rule::ZoomLevel) ==
              28);
static_assert(count_rule(Rule::Decimal) == 4);
static_assert(count_rule(Rule::StartupPages) + count_rule(Rule::SiteHostList) + count_rule(Rule::FavouriteModels) ==
              4);
static_assert(count_rule(Rule::SearchShortcuts) + count_rule(Rule::SearchTemplate) + count_rule(Rule::ImageDigest) +
                  count_rule(Rule::SettingUrl) + count_rule(Rule::ProxyAddress) + count_rule(Rule::VersionText) +
                  count_rule(Rule::CustomTheme) ==
              8);

// Copies the keys out of the rule table index by index, so the public key list cannot drift from
// the rules in content or order.
constexpr std::array<std::string_view, kSettableSettingKeyCount> kKeys = [] {
  std::array<std::string_view, kSettableSettingKeyCount> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = kKeyRules[i].key;
  return keys;
}();

// A linear scan by exact key. The result points into the constant table, so it stays valid for the
// life of the program; an unknown key gives null, which callers must test before use.
const KeyRule* find_rule(std::string_view key) {
  const auto it = std::find_if(kKeyRules.begin(), kKeyRules.end(), [&](const KeyRule& r) { return r.key == key; });
  return it == kKeyRules.end() ? nullptr : &*it;
}

// Matches whole texts byte for byte, without trimming or case folding: "dark" is an appearance,
// "Dark" and " dark" are not.
bool is_choice(std::span<const std::string_view> choices, std::string_view value) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

bool is_image_digest(std::string_view value) { return is_fixed_lower_hex(value, kSha256HexDigits); }

// Unlike many of the other text rules, this one refuses the empty text, so a version setting
// cannot be cleared by storing "".
bool is_version_text(std::string_view value) {
  if (value.empty() || value.size() > kMaxVersionTextBytes) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
}

bool is_favourite_model_line(std::string_view line) {
  if (line.empty() || line.size() > kMaxFavouriteModelBytes) return false;
  // Accepts visible ASCII only. Space is 0x20 and falls just below the range; bytes of multi-byte
  // characters fall outside it whether char is signed or not.
  return std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// A line list: at most `max_lines` lines, each passing `line_ok` (which sees the lines in order), and no empty line
// at the end. The empty text is the empty list.
template <class LineOk>
bool check_line_list(std::string_view value, std::size_t max_lines, LineOk&& line_ok) {
  if (value.empty()) return true;
  // "a\nb" is a list of two lines, but "a\nb\n" is refused, which leaves one accepted spelling for
  // each list.
  if (value.back() == '\n') return false;
  std::size_t count = 0;
  bool ok = true;
  settings_text::for_each_line(value, [&](std::string_view line) {
    // The count is tested first, so a line beyond the limit never reaches `line_ok` and cannot
    // alter what that callback has collected. `ok` is overwritten for each line; returning it asks
    // the walk to stop at the first bad line, as a later good line would otherwise hide the
    // failure.
    ok = ++count <= max_lines && line_ok(line);
    return ok;
  });
  return ok;
}

// Compares pages by their parsed href and not by their raw text, so two spellings of one URL count
// as a duplicate and the whole value is refused. The hrefs are kept as owned strings because each
// parsed URL is gone when its line has been handled.
bool check_startup_pages(std::string_view value) {
  std::vector<std::string> seen;
  return check_line_list(value, kMaxStartupPages, [&](std::string_view line) {
    const auto url = parse_setting_url_text(line);
    if (!url || std::find(seen.begin(), seen.end(), url->href()) != seen.end()) return false;
    seen.emplace_back(url->href());
    return true;
  });
}

// A line list whose lines each pass `line_ok` and never repeat an earlier line exactly.
template <class LineOk>
bool check_distinct_line_list(std::string_view value, std::size_t max_lines, LineOk&& line_ok) {
  // Views are enough here, since the lines are parts of `value`, which outlives the walk.
  std::vector<std::string_view> seen;
  return check_line_list(value, max_lines, [&](std::string_view line) {
    if (!line_ok(line) || std::find(seen.begin(), seen.end(), line) != seen.end()) return false;
    seen.push_back(line);
    return true;
  });
}

// A line is a bare site host exactly when normalising it changes nothing.
bool is_site_host_line(std::string_view line) {
  const auto host = normalize_site_host(line);
  return host && *host == line;
}

// Two conditions must hold: the text is a canonical decimal, and the number is in kZoomLevels. A
// number lying between two levels is refused, not rounded.
bool is_zoom_level(std::string_view value) {
  const auto n = settings_text::parse_canonical_decimal(value, kU16);
  return n && std::find(kZoomLevels.begin(), kZoomLevels.end(), *n) != kZoomLevels.end();
}

// Applies one row's rule to a value. Several cases test for the empty text themselves before
// calling a parser, because there empty means "not set" and the parser is asked only about real
// content.
bool check_rule(const KeyRule& r, std::string_view value) {
  switch (r.rule) {
    case Rule::Boolean: return value == "true" || value == "false";
    case Rule::Choice: return is_choice(r.choices, value);
    case Rule::Decimal: {
      const auto n = settings_text::parse_canonical_decimal(value, r.width_max);
      // For the sidebar width, 180 to 460 in 16 bits, "460" passes, "461" parses but exceeds
      // `max`, and "70000" is already too large for the width. Both ends of the range are
      // included.
      return n && *n >= r.min && *n <= r.max;
    }
    case Rule::ZoomLevel: return is_zoom_level(value);
    case Rule::SearchEngineId: return search::parse_search_engine_id(value).has_value();
    case Rule::SearchShortcuts: return search::shortcuts::parse_search_shortcuts(value).has_value();
    case Rule::SearchTemplate: return value.empty() || search::is_valid_search_url_template(value);
    case Rule::ImageDigest: return value.empty() || is_image_digest(value);
    case Rule::StartupPages: return check_startup_pages(value);
    case Rule::SettingUrl: return value.empty() || parse_setting_url_text(value).has_value();
    case Rule::ProxyAddress: return value.empty() || parse_proxy_host_port(value).has_value();
    case Rule::SiteHostList: return check_distinct_line_list(value, kMaxSiteHostLines, is_site_host_line);
    case Rule::VersionText: return is_version_text(value);
    case Rule::Theme: return is_valid_theme_setting(value);
    case Rule::CustomTheme: return value.empty() || parse_custom_theme(value).has_value();
    case Rule::FavouriteModels: return check_distinct_line_list(value, kMaxFavouriteModels, is_favourite_model_line);
  }
  // Reached only when the rule matches none of the cases; such a value is refused.
  return false;
}

// 1 to 253 bytes of labels of 1 to 63 letters, digits and inner hyphens; the last label is not all digits, so that
// a misspelt address is never taken for a name.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    const auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Consecutive dots, a leading dot and a trailing dot all produce an empty label, so "a..b",
    // ".a" and "a." fail here.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    const auto allowed = [](char c) { return utf8::is_ascii_alnum(c) || c == '-'; };
    if (!std::all_of(label.begin(), label.end(), allowed)) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "1.a" is a name, "a.1" is not. This also catches what is_dotted_quad turns away: "1.2.3" is no
  // dotted quad, and its last label "3" keeps it from passing as a name.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four numbers of 0 to 255 without leading zeros: the form the URL parser serializes an IPv4 host in, so any other
// spelling ("010.0.0.1", "0x7f.1", "1.2.3") serializes differently and is refused.
bool is_dotted_quad(std::string_view host) {
  std::string href = "http://";
  href += host;
  href += '/';
  const auto url = url::parse(href);
  // Comparing with the whole input does more than check the spelling. If the text carried a path
  // or a port, the parser would split it off and the remaining host would no longer equal what was
  // passed in.
  return url && url->host_kind() == url::HostKind::Ipv4 && url->host() == host;
}

}  // namespace

std::span<const std::string_view> settable_setting_keys() { return kKeys; }

bool is_settable_setting_key(std::string_view key) { return find_rule(key) != nullptr; }

// The strict check of one key and value pair. An unknown key gives the same false as a bad value;
// is_settable_setting_key tells the two apart.
bool check_profile_setting_value(std::string_view key, std::string_view value) {
  const auto* rule = find_rule(key);
  return rule && check_rule(*rule, value);
}

// The lenient counterpart of check_startup_pages: lines that do not parse and repeated URLs are
// skipped, and the remaining ones are returned in order as normalised hrefs.
std::vector<std::string> parse_url_list_setting(std::string_view value) {
  std::vector<std::string> urls;
  settings_text::for_each_line(value, [&](std::string_view line) {
    if (const auto url = parse_setting_url_text(line)) {
      if (std::find(urls.begin(), urls.end(), url->href()) == urls.end()) urls.emplace_back(url->href());
    }
    // Stops once the list is full. Only kept URLs count towards the limit, so skipped lines do not
    // use up places.
    return urls.size() < kMaxStartupPages;
  });
  return urls;
}

std::optional<std::string> normalize_setting_url(std::string_view value) {
  auto url = parse_setting_url_text(value);
  if (!url) return std::nullopt;
  // Copied into a string of its own because `url` ends with this function.
  return std::string(url->href());
}

std::optional<std::string> normalize_site_host(std::string_view text) {
  const auto trimmed = utf8::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxSiteHostInputBytes) return std::nullopt;
  std::string input;
  // The parser needs a scheme, so a bare host gets one. Anything with "://" keeps its own, which
  // lets the test below refuse schemes other than http and https.
  if (trimmed.find("://") == std::string_view::npos) input = "https://";
  input += trimmed;
  const auto url = url::parse(input);
  // IP addresses are refused too: only hosts the parser classes as domains go on.
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host_kind() != url::HostKind::Domain) {
    return std::nullopt;
  }
  auto host = url->host();
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.starts_with("www.")) host.remove_prefix(4);
  if (host.empty() || host.size() > kMaxSiteHostBytes || host.find('.') == std::string_view::npos) return std::nullopt;
  return std::string(host);
}

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:8080" gives host
// "::1" and port 8080. The brackets are required for IPv6 and are dropped from the result; a
// caller that builds an address from it has to put them back.
std::optional<ProxyHostPort> parse_proxy_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  // The 16-bit limit makes the narrowing cast at the end lossless. Port 0 is refused separately
  // because it parses as a valid decimal.
  const auto port = settings_text::parse_canonical_decimal(text.substr(colon + 1), kU16);
  if (!port || *port == 0) return std::nullopt;
  auto host = text.substr(0, colon);
  // The length test comes first so that a lone "[" cannot make `size() - 2` wrap around.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!url::parse_ipv6(host)) return std::nullopt;
  } else if (!is_dotted_quad(host) && !is_dns_name(host)) {
    return std::nullopt;
  }
  return ProxyHostPort{utf8::ascii_lower(host), static_cast<std::uint16_t>(*port)};
}

// A missing value and an id that does not parse lead to the same default, so callers never have to
// handle an error.
search::SearchEngine search_engine_setting(std::optional<std::string_view> stored) {
  if (stored) {
    if (auto engine = search::parse_search_engine_id(*stored)) return *engine;
  }
  return search::SearchEngine::DuckDuckGo;
}

// On unless the stored text is exactly "false". An empty optional differs from any text, so a
// missing value also means on; high_contrast_setting is the reverse and needs an exact "true".
bool search_history_setting(std::optional<std::string_view> stored) { return stored != "false"; }

// The built-in list stands in only when nothing is stored or the text does not parse. A stored
// list that parses replaces it entirely; the two are not merged.
search::shortcuts::SearchShortcutList search_shortcuts_setting(std::optional<std::string_view> stored) {
  if (stored) {
    if (auto list = search::shortcuts::parse_search_shortcuts(*stored)) return std::move(*list);
  }
  return search::shortcuts::builtin_search_shortcuts();
}

// Hands on a stored text as it is, without applying the Theme rule; only a missing value gives the
// default id.
std::string theme_setting(std::optional<std::string_view> stored) {
  return std::string(stored.value_or(kDefaultThemeId));
}

std::uint8_t theme_contrast_setting(std::optional<std::string_view> stored) {
  if (stored && check_profile_setting_value(k::kUiThemeContrast, *stored)) {
    // The second parse is dereferenced without a test because the check above has just parsed the
    // same text with the same 8-bit limit. Its range of 0 to 100 also makes the cast exact.
    return static_cast<std::uint8_t>(*settings_text::parse_canonical_decimal(*stored, kU8));
  }
  return kDefaultThemeContrast;
}

bool high_contrast_setting(std::optional<std::string_view> stored) { return stored == "true"; }

}  // namespace nomvel::core
