/*
 * Reads version numbers out of the browser's texts and rewrites a caller's argument text into the
 * switches to start it with. Argument text is cut at white space, and feature lists go through one
 * filter that drops repeats and platform names, so the merge and the spare-renderer question agree
 * on which names count. Nothing is kept between calls.
 */
#include "nomvel/platform/cdp/browser_arguments.hpp"

#include <algorithm>
#include <optional>

namespace nomvel::platform::cdp {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four dot-separated runs of digits, nothing else.
bool is_four_part_version(std::string_view token) {
  int parts = 0;
  std::size_t run = 0;
  for (char c : token) {
    if (is_digit(c)) {
      ++run;
    } else if (c == '.' && run > 0) {
      ++parts;
      run = 0;
    } else {
      return false;
    }
  }
  return run > 0 && parts == 3;
}

// The words are views into `text`, which must outlive them. Quotes have no meaning here: a quoted
// value with a space in it becomes two words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Calls with the same `into` merge their lists: repeats are checked against everything gathered so
// far, and the first appearance sets the order.
void add_features(std::string_view list, std::vector<std::string>& into) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string_view name = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The platform's own feature names mean nothing to this browser.
    if (!name.empty() && !name.starts_with("ms") &&
        std::find(into.begin(), into.end(), name) == into.end()) {
      into.emplace_back(name);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

std::string joined(std::string_view prefix, const std::vector<std::string>& names) {
  std::string out(prefix);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
  }
  return out;
}

}  // namespace

bool serves_program_documents(std::string_view additional) {
  constexpr std::string_view kDisable = "--disable-features=";
  for (const auto word : split_words(additional)) {
    if (!word.starts_with(kDisable)) continue;
    std::vector<std::string> names;
    add_features(word.substr(kDisable.size()), names);
    // One switch naming it is enough, wherever it stands, since the merge unites the values of
    // them all.
    if (std::ranges::find(names, "SpareRendererForSitePerProcess") != names.end()) return true;
  }
  return false;
}

std::expected<std::string, VersionTextError> version_of_version_text(std::string_view text) {
  if (text.size() > kMaxVersionTextBytes) return std::unexpected(VersionTextError::too_long);
  for (const auto word : split_words(text)) {
    if (is_four_part_version(word)) return std::string(word);
  }
  return std::unexpected(VersionTextError::no_version);
}

std::expected<std::string, VersionTextError> version_of_product(std::string_view product) {
  if (product.size() > kMaxVersionTextBytes) return std::unexpected(VersionTextError::too_long);
  const auto slash = product.find('/');
  if (slash == std::string_view::npos) return std::unexpected(VersionTextError::no_version);
  const auto version = product.substr(slash + 1);
  if (!is_four_part_version(version)) return std::unexpected(VersionTextError::no_version);
  return std::string(version);
}

std::expected<std::uint32_t, VersionTextError> major_of_version(std::string_view version) {
  std::uint32_t major = 0;
  std::size_t i = 0;
  for (; i < version.size() && is_digit(version[i]); ++i) {
    // Checked before multiplying: the largest value let through, 100,000,000, becomes at most
    // 1,000,000,009, which still fits 32 bits.
    if (major > 100'000'000) return std::unexpected(VersionTextError::no_version);
    major = major * 10 + static_cast<std::uint32_t>(version[i] - '0');
  }
  if (i == 0) return std::unexpected(VersionTextError::no_version);
  return major;
}

std::vector<std::string> merge_browser_arguments(std::string_view additional,
                                                 const std::vector<std::string>& layer_disabled_features) {
  constexpr std::string_view kDisable = "--disable-features=";
  constexpr std::string_view kEnable = "--enable-features=";
  std::vector<std::string> out;
  std::vector<std::string> disabled;
  std::vector<std::string> enabled;
  std::optional<std::size_t> disable_at;
  std::optional<std::size_t> enable_at;
  for (const auto word : split_words(additional)) {
    if (word.starts_with(kDisable)) {
      // An empty string holds the place of the first such switch until all values are known. The
      // place is kept as an index because `out` may reallocate as it grows.
      if (!disable_at) disable_at = out.size(), out.emplace_back();
      add_features(word.substr(kDisable.size()), disabled);
    } else if (word.starts_with(kEnable)) {
      if (!enable_at) enable_at = out.size(), out.emplace_back();
      add_features(word.substr(kEnable.size()), enabled);
    } else {
      out.emplace_back(word);
    }
  }
  // Layer names follow the caller's; without a caller's switch to fill, a new one goes at the end.
  // So "--a --disable-features=X,msY --b --disable-features=Z,X" with the layer's "L" gives "--a",
  // "--disable-features=X,Z,L" and "--b".
  for (const auto& name : layer_disabled_features) add_features(name, disabled);
  if (!disabled.empty() && !disable_at) disable_at = out.size(), out.emplace_back();
  if (disable_at) out[*disable_at] = joined(kDisable, disabled);
  if (enable_at) out[*enable_at] = joined(kEnable, enabled);
  // A switch left with no names at all (only platform names) is dropped rather than passed empty.
  std::erase_if(out, [&](const std::string& arg) { return arg == kDisable || arg == kEnable; });
  return out;
}

}  // namespace nomvel::platform::cdp
