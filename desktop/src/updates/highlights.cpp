/*
 * Reduces release notes to a short list of plain-text highlights and stores them with the version
 * as JSON. update_highlights_record walks the notes line by line, and extract_release_highlight
 * accepts bullet lines, strips their markup and shortens them.
 */
#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "nomvel/desktop/updater.hpp"
#include "white_space.hpp"

namespace nomvel::desktop {

namespace update_highlights {

// The search resumes where the mark was cut, so "****" vanishes and "***" leaves "*". An empty
// mark would loop forever.
void remove_all(std::string& text, std::string_view mark) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.erase(at, mark.size());
}

// Markdown links become their text; an unfinished one and everything after it stays as written.
std::string without_links(std::string_view text) {
  // "see [docs](x) now" is built from "see ", "docs" and " now".
  std::string out;
  while (true) {
    const auto open = text.find('[');
    if (open == std::string_view::npos) return out.append(text);
    out.append(text.substr(0, open));
    const auto middle = text.find("](", open);
    const auto close = text.find(')', open);
    if (middle == std::string_view::npos || close == std::string_view::npos || close < middle) {
      return out.append(text.substr(open));
    }
    out.append(text.substr(open + 1, middle - open - 1));
    text.remove_prefix(close + 1);
  }
}

// A gap is written only ahead of a following character, so white space at either end disappears.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool gap = false;
  while (!text.empty()) {
    if (const auto n = update_text::white_space_at(text)) {
      gap = true;
      text.remove_prefix(n);
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += text.front();
    text.remove_prefix(1);
  }
  return out;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace update_highlights

std::optional<std::string> extract_release_highlight(std::string_view line) {
  using namespace update_highlights;
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = update_text::trim_start(line);
  constexpr std::string_view kMarkers[] = {"- ", "* ", "\xE2\x80\xA2 "};
  const auto* marker = std::ranges::find_if(kMarkers, [&](std::string_view m) { return line.starts_with(m); });
  if (marker == std::end(kMarkers)) return std::nullopt;
  std::string rest(line.substr(marker->size()));
  // Cuts the credit off first: "Fix crash by @someone in #12" becomes "Fix crash".
  if (const auto by = rest.find(" by @"); by != std::string::npos) rest.resize(by);
  std::string text = without_links(rest);
  // Single asterisks and underscores stay, so a name like max_size survives.
  remove_all(text, "**");
  remove_all(text, "__");
  remove_all(text, "`");
  // Comes after the marks are removed, since "a ** b" leaves two spaces behind.
  text = collapse_white_space(text);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  // The first 120 code points: a byte that starts one counts.
  std::size_t points = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation(text[i])) continue;
    if (points == kReleaseHighlightLength) {
      // Lands on the first byte of the next code point, so no character is split. A text of
      // exactly the limit never gets here and gains no ellipsis.
      cut = i;
      break;
    }
    ++points;
  }
  if (cut < text.size()) text = text.substr(0, cut) + "\xE2\x80\xA6";
  if (text.empty()) return std::nullopt;
  constexpr std::string_view kFullChangelog = "full changelog";
  // Compared without markup and ASCII case, so a bullet "**Full Changelog**: ..." is dropped as
  // well.
  if (text.size() >= kFullChangelog.size()) {
    bool same = true;
    for (std::size_t i = 0; i < kFullChangelog.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = same && c == kFullChangelog[i];
    }
    if (same) return std::nullopt;
  }
  return text;
}

std::string update_highlights_record(std::string_view version, std::string_view notes) {
  auto items = nlohmann::ordered_json::array();
  while (!notes.empty() && items.size() < kUpdateHighlightItems) {
    // Lines that give no highlight do not count towards the item limit.
    const auto end = notes.find('\n');
    if (auto item = extract_release_highlight(notes.substr(0, end))) items.push_back(std::move(*item));
    notes = end == std::string_view::npos ? std::string_view{} : notes.substr(end + 1);
  }
  nlohmann::ordered_json record;
  record["version"] = std::string(version);
  record["items"] = std::move(items);
  // Invalid UTF-8 becomes the replacement character here, where the default handler would throw.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace nomvel::desktop
