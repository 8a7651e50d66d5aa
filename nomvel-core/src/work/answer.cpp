/*
 * Finds the Markdown constructs that an answer or a reply may not hold and refuses the object with
 * the number of the broken rule. answer_faults goes through the text line by line, carrying fence,
 * paragraph and list state between lines, and passes what lies outside fences to scan_inline for
 * links, images and tags. is_inline_only_text starts from that result and adds stricter rules for
 * replies. The check_object_fields overloads combine these scans with size limits, and a
 * WorkObjectValidation records the refusal and the running byte total.
 */
#include "nomvel/core/work/answer.hpp"

#include <algorithm>

#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/diagram.hpp"
#include "work/object_kinds.hpp"

namespace nomvel::core::work {

namespace {

// These numbers are positions in kRuleTexts in artifact.cpp, where 43 is the heading sentence.
// Renumbering one side alone would report the wrong rule.
constexpr std::uint8_t kAnswerText = 42;
constexpr std::uint8_t kHeadings = 43;
constexpr std::uint8_t kLinks = 44;
constexpr std::uint8_t kImages = 45;
constexpr std::uint8_t kHtml = 46;
constexpr std::uint8_t kTables = 47;
constexpr std::uint8_t kFences = 48;
constexpr std::uint8_t kListDepth = 49;

constexpr bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// Calls `f` with every line: split at line feeds, a carriage return before the feed taken off.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  // The "<=" matters: an empty text still gives one empty line, and "a\n" gives "a" and then an
  // empty line.
  while (start <= text.size()) {
    const std::size_t feed = text.find('\n', start);
    std::string_view line = text.substr(start, feed == std::string_view::npos ? text.npos : feed - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
}

std::size_t leading_blanks(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_blank_char(s[n])) ++n;
  return n;
}

// Gives 0 when `i` is at the end or another character stands there. Comparing the result with the
// whole length tells whether a line holds nothing but `c`.
std::size_t run_of(std::string_view s, std::size_t i, char c) {
  std::size_t n = 0;
  while (i + n < s.size() && s[i + n] == c) ++n;
  return n;
}

// `word` must be in lower case, since only `s` is folded. `i` must not pass the end of `s`, or the
// subtraction below would wrap round.
bool starts_with_ignoring_case(std::string_view s, std::size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (utf8::ascii_lower(s[i + k]) != word[k]) return false;
  }
  return true;
}

bool is_list_item(std::string_view s) {
  // The marker must be followed by a blank or the end of the line, so "- x" and a bare "-" are
  // items while "-5" and "**bold**" are not.
  const auto ends_marker = [&](std::size_t at) { return at == s.size() || is_blank_char(s[at]); };
  if (s.empty()) return false;
  if (s[0] == '-' || s[0] == '*' || s[0] == '+') return ends_marker(1);
  const std::size_t digits = static_cast<std::size_t>(
      std::find_if_not(s.begin(), s.end(), utf8::is_ascii_digit) - s.begin());
  // For "12) x" digits is 2, the ")" is at index 2 and the blank at index 3. A line of digits
  // alone, such as "2024", stops here, which also keeps s[digits] in range.
  if (digits < 1 || digits > 9 || digits == s.size()) return false;
  return (s[digits] == '.' || s[digits] == ')') && ends_marker(digits + 1);
}

bool is_table_line(std::string_view s) {
  if (s.starts_with('|') && s.find('|', 1) != std::string_view::npos) return true;
  // A delimiter row such as "--- | :---:".
  return s.find('|') != std::string_view::npos && s.find('-') != std::string_view::npos &&
         s.find_first_not_of("|-: \t") == std::string_view::npos;
}

// "<", an optional "/", a letter, then letters, digits or "-", ended by a blank, "/" or ">", with a ">" to come.
bool opens_html_tag(std::string_view s, std::size_t i) {
  if (i > 0 && utf8::is_ascii_alnum(s[i - 1])) return false;  // "List<T>" is a generic type, not a tag
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '!') return false;
  if (j < s.size() && s[j] == '/') ++j;
  // Stops "<3" and "a < b", where no letter follows the bracket.
  if (j >= s.size() || !utf8::is_ascii_letter(s[j])) return false;
  ++j;
  while (j < s.size() && (utf8::is_ascii_alnum(s[j]) || s[j] == '-')) ++j;
  if (j >= s.size() || !(is_blank_char(s[j]) || s[j] == '/' || s[j] == '>')) return false;
  return s.find('>', j) != std::string_view::npos;
}

// Holds each rule once, in the order of first discovery. That order is visible outside: the answer
// check refuses with the first entry.
class Faults {
 public:
  void add(std::uint8_t rule) {
    if (std::find(rules_.begin(), rules_.end(), rule) == rules_.end()) rules_.push_back(rule);
  }
  std::vector<std::uint8_t> take() { return std::move(rules_); }

 private:
  std::vector<std::uint8_t> rules_;
};

// Sees one line at a time, so a code span or link cannot run over a line feed. Indent and quote
// marks are already gone, which makes index 0 the start of the content.
void scan_inline(std::string_view s, Faults& faults) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      // Skips the escaped character too, so "\[" starts no link and an escaped backtick opens no
      // code span.
      i += 2;
      continue;
    }
    if (c == '`') {
      // A code span runs to the next run of exactly as many backticks; without one the backticks are literal.
      const std::size_t run = run_of(s, i, '`');
      std::size_t j = i + run;
      std::size_t close = std::string_view::npos;
      while (j < s.size()) {
        const std::size_t r = run_of(s, j, '`');
        if (r == run) {
          close = j + r;
          break;
        }
        // Steps over a whole run of the wrong length, so part of a longer run is never taken as
        // the closing one. In "``a`b``" the single backtick is passed and the final pair closes
        // the span.
        j += r ? r : 1;
      }
      // Jumping behind the closing run leaves the content unread, so links and tags shown as code
      // are no faults.
      i = close != std::string_view::npos ? close : i + run;
      continue;
    }
    if (c == '!' && i + 1 < s.size() && s[i + 1] == '[' && s.find("](", i + 2) != std::string_view::npos) {
      faults.add(kImages);
    }
    if (c == '<' && opens_html_tag(s, i)) faults.add(kHtml);
    if ((c == 'h' || c == 'H') && !(i > 0 && utf8::is_ascii_alnum(s[i - 1])) &&
        (starts_with_ignoring_case(s, i, "http://") || starts_with_ignoring_case(s, i, "https://"))) {
      faults.add(kLinks);
    }
    // A bracket after "!" belongs to the image check above. "]:" counts only from index 0, where
    // "[a]: x" defines a link reference.
    if (c == '[' && !(i > 0 && s[i - 1] == '!')) {
      if (s.find("](", i + 1) != std::string_view::npos || (i == 0 && s.find("]:", 1) != std::string_view::npos)) {
        faults.add(kLinks);
      }
    }
    ++i;
  }
}

}  // namespace

// Returns the broken rules without repeats, in the order they were met; an empty result means none
// was found.
std::vector<std::uint8_t> answer_faults(std::string_view text) {
  Faults faults;
  bool in_fence = false;
  char fence_char = 0;
  std::size_t fence_len = 0;
  bool after_paragraph = false;
  std::vector<std::size_t> list_indents;

  for_each_line(text, [&](std::string_view line) {
    const std::size_t indent = leading_blanks(line);
    std::string_view rest = line.substr(indent);

    if (in_fence) {
      // A fence closes only with its own character, at least as many of them as opened it and
      // nothing else on the line. After four opening backticks a line of three is still content.
      if (indent < 4 && rest.size() >= fence_len && run_of(rest, 0, fence_char) == rest.size()) in_fence = false;
      return;
    }
    if (const char f = rest.empty() ? 0 : rest[0]; (f == '`' || f == '~') && run_of(rest, 0, f) >= 3) {
      fence_len = run_of(rest, 0, f);
      fence_char = f;
      in_fence = true;
      // Without this reset, a line of "=" right after the fence could pass for the underline of a
      // heading.
      after_paragraph = false;
      if (!is_code_language(utf8::trim_white_space(rest.substr(fence_len)))) faults.add(kFences);
      return;
    }

    bool quoted = false;
    // Strips nested marks as well, so "> > # x" is checked as "# x" and quoting hides no heading
    // or table.
    while (rest.starts_with('>')) {
      quoted = true;
      rest.remove_prefix(1);
      rest.remove_prefix(leading_blanks(rest));
    }

    bool block = false;
    // "#tag" is no heading, because a blank or the end of the line must follow the hashes.
    if (const std::size_t hashes = run_of(rest, 0, '#');
        hashes > 0 && (hashes == rest.size() || is_blank_char(rest[hashes]))) {
      block = true;
      if (hashes != 2 && hashes != 3) faults.add(kHeadings);
    }
    // A line of "=" under paragraph text turns that text into a top-level heading, which is
    // refused like "#".
    if (after_paragraph && rest.size() >= 2 && run_of(rest, 0, '=') == rest.size()) {
      block = true;
      faults.add(kHeadings);
    }
    if (is_table_line(rest)) {
      block = true;
      faults.add(kTables);
    }
    if (is_list_item(rest)) {
      block = true;
      if (!quoted) {
        while (!list_indents.empty() && list_indents.back() > indent) list_indents.pop_back();
        // The stack holds the indents of the open levels. Items at 0, 2 and 4 make it three deep,
        // which is a fault; a later item at 0 pops the deeper levels first.
        if (list_indents.empty() || indent > list_indents.back()) list_indents.push_back(indent);
        if (list_indents.size() > 2) faults.add(kListDepth);
      }
    }
    scan_inline(rest, faults);
    after_paragraph = !block && !rest.empty();
  });
  // A fence still open after the last line was never closed.
  if (in_fence) faults.add(kFences);
  return faults.take();
}

// The answer rules come first, and any fault there settles it. The second pass then refuses
// constructs that an answer may use, such as "## x" or "- x".
bool is_inline_only_text(std::string_view text) {
  if (!answer_faults(text).empty()) return false;
  bool inline_only = true;
  for_each_line(text, [&](std::string_view line) {
    const std::string_view s = line.substr(leading_blanks(line));
    // Every list item ("+ x", "1) x", a bare "-" as well as "- x"): replies hold no lists.
    if (s.starts_with('#') || is_list_item(s) || s.starts_with("> ") || s.starts_with("```")) inline_only = false;
    // "3. Then" opens a numbered list; "We had 3. Then" does not.
    if (const std::size_t stop = s.find(". "); stop != std::string_view::npos &&
                                               std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(stop), utf8::is_ascii_digit)) {
      inline_only = false;
    }
  });
  return inline_only;
}

// ---- Object checks ----------------------------------------------------------------------------------------------

namespace {
// Rule 42 states both limits in words as "16 KB and 400 lines", so a change here needs the same
// change in that sentence.
constexpr std::size_t kAnswerBytes = 16384;
constexpr std::size_t kAnswerLines = 400;

constexpr std::uint8_t kReplyHeadline = 50;
constexpr std::uint8_t kReplyTextLength = 51;
constexpr std::uint8_t kReplyTextPlain = 52;
constexpr std::uint8_t kReplyFigureCount = 53;
constexpr std::uint8_t kReplyFigure = 54;
constexpr std::uint8_t kReplyPoints = 55;

// These limits are passed into the faults and also written out in the sentences of rules 50 to 55;
// both must agree.
constexpr std::uint32_t kHeadlineChars = 80;
constexpr std::uint32_t kReplyTextChars = 480;
constexpr std::uint32_t kMaxFigures = 4;
constexpr std::uint32_t kFigureLabelChars = 24;
constexpr std::uint32_t kFigureValueChars = 20;
constexpr std::uint32_t kFigureNoteChars = 40;
constexpr std::uint32_t kMaxPoints = 5;
constexpr std::uint32_t kPointChars = 140;

// Not blank, at most 480 characters, line feeds allowed but no other control character. A text that is not
// UTF-8 is measured in bytes.
std::optional<WorkFieldFault> reply_text_fault(std::string_view text) {
  if (utf8::is_blank(text)) {
    return make_work_field_fault(WorkFieldFaultKind::Empty, kReplyTextLength, "text", kReplyTextChars);
  }
  std::size_t pos = 0, chars = 0;
  bool ok = true;
  while (pos < text.size()) {
    const auto c = utf8::next(text, pos);
    if (!c) {
      ok = false;
      break;
    }
    ++chars;
    if (utf8::is_control(*c) && *c != U'\n') ok = false;
  }
  if (ok && chars <= kReplyTextChars) return std::nullopt;
  return make_work_field_fault(WorkFieldFaultKind::Length, kReplyTextLength, "text", kReplyTextChars,
                               utf8::count_chars(text).value_or(text.size()));
}
}  // namespace

WorkCheck check_object_fields(const WorkAnswerData& data, WorkObjectValidation& v) {
  if (!check_text_limit(data.markdown, kAnswerBytes)) return v.refuse(kAnswerText);
  if (count_text_lines(data.markdown) > kAnswerLines) return v.refuse(kAnswerText);
  NOMVEL_WORK_CHECK(v.check_artifact_text(data.markdown, kAnswerText));
  // Only the earliest fault is reported, so a text with several needs several rounds to learn of
  // them all.
  if (const auto faults = answer_faults(data.markdown); !faults.empty()) return v.refuse(faults.front());
  return kAccepted;
}

WorkCheck check_object_fields(const WorkReplyData& data, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(v.check_object_text(data.headline, kHeadlineChars, "headline", kReplyHeadline));

  if (auto fault = reply_text_fault(data.text)) return v.refuse_fault(std::move(*fault));
  if (!is_inline_only_text(data.text)) return v.refuse_field("text", kReplyTextPlain);
  // reply_text_fault does not touch the byte budget, whereas check_object_text adds its text
  // itself. Without this line the reply text would go uncounted.
  NOMVEL_WORK_CHECK(v.add_text(data.text.size()));

  // The count is refused before any figure is read, so a surplus list gets the count rule and not
  // a fault about one label.
  if (data.figures.size() > kMaxFigures) {
    return v.refuse_items("figures", kMaxFigures, data.figures.size(), kReplyFigureCount);
  }
  for (std::size_t i = 0; i < data.figures.size(); ++i) {
    const auto& figure = data.figures[i];
    // The path keeps "[]" as a placeholder and the position travels beside it in the fault.
    const auto at = FieldIndexes::of(i);
    NOMVEL_WORK_CHECK(v.check_object_text(figure.label, kFigureLabelChars, "figures[].label", kReplyFigure, at));
    NOMVEL_WORK_CHECK(v.check_object_text(figure.value, kFigureValueChars, "figures[].value", kReplyFigure, at));
    NOMVEL_WORK_CHECK(v.check_optional_object_text(figure.note, kFigureNoteChars, "figures[].note", kReplyFigure, at));
  }

  if (data.points.size() > kMaxPoints) return v.refuse_items("points", kMaxPoints, data.points.size(), kReplyPoints);
  for (std::size_t i = 0; i < data.points.size(); ++i) {
    NOMVEL_WORK_CHECK(v.check_object_text(data.points[i], kPointChars, "points[]", kReplyPoints, FieldIndexes::of(i)));
  }
  return kAccepted;
}

}  // namespace nomvel::core::work
