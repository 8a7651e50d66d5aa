#include "nomvel/app/work_lead/objects.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/core/utf8.hpp"
#include "objects_text.hpp"

namespace nomvel::app::work_lead {

namespace {

namespace u8 = ::nomvel::core::utf8;

constexpr std::string_view kObjectsEllipsis = "\u2026";

bool objects_is_alnum_at(std::optional<char32_t> c) { return c && u8::is_alphanumeric(*c); }

}  // namespace

std::optional<char32_t> objects_char_at(std::string_view text, std::size_t at) {
  std::size_t pos = at;
  return at < text.size() ? u8::next(text, pos) : std::nullopt;
}

std::optional<char32_t> objects_char_before(std::string_view text, std::size_t end) {
  std::size_t begin = end;
  while (begin > 0) {
    --begin;
    if ((static_cast<unsigned char>(text[begin]) & 0xC0) != 0x80) break;
  }
  if (begin == end) return std::nullopt;
  std::size_t pos = begin;
  const std::optional<char32_t> c = u8::next(text, pos);
  return pos == end ? c : std::nullopt;
}

std::string strip_markdown_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '*' || c == '`') continue;
    if (c == '_') {
      std::size_t after = i + 1;
      const std::optional<char32_t> next = after < text.size() ? u8::next(text, after) : std::nullopt;
      if (!(objects_is_alnum_at(objects_char_before(text, i)) && objects_is_alnum_at(next))) continue;
    }
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> first_line_summary(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (u8::is_blank(line)) continue;
    const std::string unmarked = strip_markdown_marks(line);
    std::string_view rest = unmarked;
    while (!rest.empty() && std::string_view("#-> ").find(rest.front()) != std::string_view::npos) rest.remove_prefix(1);
    return u8::clip_with_ellipsis(u8::trim_white_space(rest), kFirstLineSummaryMaxBytes);
  }
  return std::nullopt;
}

std::string title_from_text(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '-') c = ' ';
  }
  std::size_t after_first = 0;
  if (!spaced.empty() && u8::next(spaced, after_first)) {
    spaced = u8::to_upper_full(std::string_view(spaced).substr(0, after_first)) + spaced.substr(after_first);
  }
  return u8::clip_with_ellipsis(spaced, kTitleFromTextMaxBytes);
}

std::string answer_text(const agentic::provider_transport::LeadTurnAnswer& answer) {
  std::string joined;
  bool first = true;
  for (const auto& item : answer.items) {
    const auto* text = std::get_if<agentic::provider_transport::LeadText>(&item);
    if (text == nullptr) continue;
    if (!first) joined.push_back('\n');
    joined += text->text;
    first = false;
  }
  return std::string(u8::trim_white_space(joined));
}

std::string_view placement_refusal_text(std::uint8_t code) {
  if (code == 1) return "The work has no room left for more objects; revise existing ones";
  if (code == 2) return "That object was already revised; read the canvas and revise its newest version";
  return "The object could not be placed";
}

std::string with_left_out_names(std::string_view message, std::span<const std::string> names) {
  std::string out(message);
  if (names.empty()) return out;
  out += ". Left out to place it: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += "; ";
    out += names[i];
  }
  return out;
}

nlohmann::json scalar_to_text(const nlohmann::json& value) {
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  if (value.is_number()) return value.dump();
  return value;
}

std::string clip_at_word(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = u8::trim_white_space(text);
  const std::optional<std::size_t> chars = u8::count_chars(trimmed);
  if (chars && *chars <= limit) return std::string(trimmed);
  // The ellipsis is one character: a limit of nothing leaves no room for it.
  if (limit == 0) return {};
  std::string_view kept = u8::first_chars(trimmed, limit - 1);
  const std::size_t space = kept.rfind(' ');
  if (space != std::string_view::npos && space > 0) kept = kept.substr(0, space);
  while (!kept.empty() && std::string_view(",;: ").find(kept.back()) != std::string_view::npos) kept.remove_suffix(1);
  return std::string(kept) + std::string(kObjectsEllipsis);
}

std::string strip_markdown_links(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('[', at);
    if (open == std::string_view::npos) break;
    const std::size_t middle = text.find("](", open + 1);
    const std::size_t close = middle == std::string_view::npos ? middle : text.find(')', middle + 2);
    if (close == std::string_view::npos) break;
    const bool image = open > at && text[open - 1] == '!';
    out.append(text.substr(at, (image ? open - 1 : open) - at));
    if (!image) out.append(text.substr(open + 1, middle - open - 1));
    at = close + 1;
  }
  out.append(text.substr(at));
  return std::string(u8::trim_white_space(out));
}

void strip_media_keys(nlohmann::json& value) {
  // A walk with its own stack: a deeply nested model value cannot exhaust the thread's.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* node = pending.back();
    pending.pop_back();
    if (node->is_object()) {
      node->erase("record_media");
      node->erase("media_attempted");
    }
    if (node->is_object() || node->is_array()) {
      for (auto& child : *node) pending.push_back(&child);
    }
  }
}

namespace {

constexpr std::size_t kReplyHeadlineChars = 80;
constexpr std::size_t kReplyTextChars = 480;
constexpr std::size_t kReplyPointsMax = 5;

std::size_t reply_chars(std::string_view text) { return u8::count_chars(text).value_or(text.size()); }

// The rest of a list line after its bullet or its number, or nothing for a paragraph line. A number is one or two
// digits whose "." or ")" is the first of either in the line, then a space: "12) x" is a list line, "3.5 x" is not.
std::optional<std::string_view> reply_list_rest(std::string_view line) {
  for (const std::string_view bullet : {"- ", "* ", "+ ", "\u2022 "}) {
    if (line.starts_with(bullet)) return line.substr(bullet.size());
  }
  std::size_t digits = 0;
  while (digits < line.size() && digits < 3 && u8::is_ascii_digit(line[digits])) ++digits;
  if (digits == 0 || digits > 2 || digits + 1 >= line.size()) return std::nullopt;
  if ((line[digits] != '.' && line[digits] != ')') || line[digits + 1] != ' ') return std::nullopt;
  return line.substr(digits + 2);
}

bool reply_sentence_gap(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  std::size_t pos = at;
  const std::optional<char32_t> c = u8::next(text, pos);
  return c && u8::is_white_space(*c);
}

std::vector<std::string> reply_sentences(std::string_view text) {
  std::vector<std::string> sentences;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::string_view(".!?\n").find(text[i]) == std::string_view::npos || !reply_sentence_gap(text, i + 1)) continue;
    const std::string_view sentence = u8::trim_white_space(text.substr(begin, i + 1 - begin));
    if (!sentence.empty()) sentences.emplace_back(sentence);
    begin = i + 1;
  }
  const std::string_view last = u8::trim_white_space(text.substr(begin));
  if (!last.empty()) sentences.emplace_back(last);
  return sentences;
}

}  // namespace

void shape_reply_text(nlohmann::json& data) {
  if (!data.is_object()) return;
  if (auto headline = data.find("headline"); headline != data.end() && headline->is_string()) {
    *headline = clip_at_word(headline->get_ref<const std::string&>(), kReplyHeadlineChars);
  }
  const auto text_member = data.find("text");
  if (text_member == data.end() || !text_member->is_string()) return;
  const auto points_member = data.find("points");
  const bool had_points = points_member != data.end();
  std::vector<std::string> given;
  if (had_points && points_member->is_array()) {
    for (const auto& point : *points_member) {
      if (point.is_string()) given.push_back(point.get<std::string>());
    }
  }

  std::vector<std::string> paragraph_lines;
  std::vector<std::string> list_lines;
  const std::string source = text_member->get<std::string>();
  std::string_view rest = source;
  while (true) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = u8::trim_white_space(line);
    if (!line.starts_with("```") && !line.starts_with("~~~")) {
      std::string kept;
      if (const auto listed = reply_list_rest(line)) {
        list_lines.push_back(strip_markdown_links(u8::trim_white_space(*listed)));
      } else {
        const std::size_t start = line.find_first_not_of("#> ");
        if (start != std::string_view::npos) kept = strip_markdown_links(line.substr(start));
        if (!kept.empty()) {
          paragraph_lines.push_back(std::move(kept));
        } else if (!paragraph_lines.empty() && !paragraph_lines.back().empty()) {
          paragraph_lines.emplace_back();
        }
      }
    }
    if (feed == std::string_view::npos) break;
    rest = rest.substr(feed + 1);
  }

  std::string joined;
  for (std::size_t i = 0; i < paragraph_lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += paragraph_lines[i];
  }
  std::string folded;
  for (std::size_t i = 0; i < joined.size();) {
    if (joined.compare(i, 3, "\n\n\n") == 0) {
      folded += "\n\n";
      i += 3;
    } else {
      folded += joined[i++];
    }
  }
  std::string text(u8::trim_white_space(folded));
  std::size_t first_list_line = 0;
  if (text.empty() && !list_lines.empty()) {
    text = list_lines.front();
    first_list_line = 1;
  }
  std::vector<std::string> points(list_lines.begin() + static_cast<std::ptrdiff_t>(first_list_line), list_lines.end());
  points.insert(points.end(), given.begin(), given.end());

  if (reply_chars(text) > kReplyTextChars) {
    const std::vector<std::string> sentences = reply_sentences(text);
    std::string kept;
    std::size_t taken = 0;
    for (; taken < sentences.size(); ++taken) {
      const std::string next = taken == 0 ? sentences[taken] : kept + " " + sentences[taken];
      if (reply_chars(next) > kReplyTextChars) break;
      kept = next;
    }
    if (taken > 0) {
      text = std::move(kept);
      const std::size_t room = points.size() >= kReplyPointsMax ? 0 : kReplyPointsMax - points.size();
      const std::size_t moved = std::min(room, sentences.size() - taken);
      points.insert(points.begin(), sentences.begin() + static_cast<std::ptrdiff_t>(taken),
                    sentences.begin() + static_cast<std::ptrdiff_t>(taken + moved));
    } else {
      text = clip_at_word(text, kReplyTextChars);
    }
  }
  *text_member = std::move(text);
  if (points.size() > kReplyPointsMax) points.resize(kReplyPointsMax);
  if (!points.empty() || had_points) data["points"] = std::move(points);
}

}  // namespace nomvel::app::work_lead
