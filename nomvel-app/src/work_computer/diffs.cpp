/*
 * Compares two texts line by line and shapes the result into hunks for display. diff_text_hunks
 * splits both texts, gives each distinct line a number, lets LineDiff mark what was removed and
 * added, and turns the marks into one ordered script that it cuts into hunks with context.
 * changed_file_diff wraps this for one file of a part's changes, adding a display path, a summary
 * and a language name. Limits on search effort, hunks, lines and characters bound the work and the
 * size of the result.
 */
#include "nomvel/app/work_computer/diffs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "nomvel/app/work_computer/context.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_computer {
namespace {

namespace cw = core::work;

// Each line keeps its line feed: a text's last line has none when the text does not end in one.
std::vector<std::string_view> lines_with_endings(std::string_view text) {
  // The pieces are views into the caller's text, which must outlive them. An empty text has no
  // lines, and "a\nb" gives "a\n" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    const std::size_t length = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// A minimal line diff in linear space: the middle snake of each box splits it in two, searched from both ends.
// Lines are compared as small numbers, one per distinct line. The marks say which lines of each side are not in
// the common subsequence.
class LineDiff {
 public:
  // The mark vectors are sized from a_ and b_, not from the parameters, which are already moved
  // from; this relies on a_ and b_ being declared first.
  LineDiff(std::vector<std::uint32_t> before, std::vector<std::uint32_t> after)
      : a_(std::move(before)), b_(std::move(after)), removed_(a_.size(), false), added_(b_.size(), false) {}

  void run() { compare(0, static_cast<std::int64_t>(a_.size()), 0, static_cast<std::int64_t>(b_.size())); }
  const std::vector<bool>& removed() const { return removed_; }
  const std::vector<bool>& added() const { return added_; }

 private:
  void mark(std::vector<bool>& marks, std::int64_t from, std::int64_t count) {
    std::fill_n(marks.begin() + from, count, true);
  }
  // Gives up on matching within a box: every line of it counts as removed on one side and added on
  // the other. That is a correct diff, only perhaps a longer one than needed.
  void replace(std::int64_t i, std::int64_t n, std::int64_t j, std::int64_t m) {
    mark(removed_, i, n);
    mark(added_, j, m);
  }

  // Works on the box of n lines from i in a_ and m lines from j in b_. For "a b c" against "a x c"
  // the equal ends are trimmed first, leaving b against x; that box is split into one with only b
  // and one with only x, which mark a removal and an addition.
  void compare(std::int64_t i, std::int64_t n, std::int64_t j, std::int64_t m) {
    while (n > 0 && m > 0 && a_[i] == b_[j]) ++i, ++j, --n, --m;
    while (n > 0 && m > 0 && a_[i + n - 1] == b_[j + m - 1]) --n, --m;
    // steps_ is shared by the whole recursion. Once the budget is gone, each box still open is
    // marked whole after its ends are trimmed, so the diff finishes quickly at the price of being
    // coarser.
    if (n == 0 || m == 0 || steps_ >= kDiffSearchSteps) {
      replace(i, n, j, m);
      return;
    }
    const std::int64_t total = n + m;
    // Only this many diagonals can be live at once, so the arrays are used as rings and their size
    // follows the shorter side, not the sum of both.
    const std::int64_t width = 2 * std::min(n, m) + 2;
    const std::int64_t delta = n - m;
    // The remainder of a negative number is negative in C++, hence the second step: with a width
    // of 4, diagonal -1 lands in slot 3.
    const auto slot = [width](std::int64_t k) { return static_cast<std::size_t>(((k % width) + width) % width); };
    // For each diagonal k, where k is x minus y, these hold the furthest x reached so far, one
    // array for each direction.
    std::vector<std::int64_t> forward(static_cast<std::size_t>(width), 0);
    std::vector<std::int64_t> backward(static_cast<std::size_t>(width), 0);
    // Round h extends paths with h edits from each end. Together the ends cover up to 2h edits, so
    // half the total, rounded up, is enough: 5 lines need at most 3.
    for (std::int64_t h = 0; h <= total / 2 + total % 2; ++h) {
      for (int pass = 0; pass < 2; ++pass) {
        // The backward pass walks both sides from their ends in the same coordinates.
        const bool ahead = pass == 0;
        std::vector<std::int64_t>& here = ahead ? forward : backward;
        const std::vector<std::int64_t>& there = ahead ? backward : forward;
        const auto same = [&](std::int64_t x, std::int64_t y) {
          return ahead ? a_[i + x] == b_[j + y] : a_[i + n - x - 1] == b_[j + m - y - 1];
        };
        // The two bounds drop diagonals that have left the box. With n = 1, m = 5 and h = 3, high
        // falls from 3 to -1 while low stays at -3.
        const std::int64_t low = -(h - 2 * std::max<std::int64_t>(0, h - m));
        const std::int64_t high = h - 2 * std::max<std::int64_t>(0, h - n);
        for (std::int64_t k = low; k <= high; k += 2) {
          // Chooses the better neighbour from the previous round: coming from k + 1 takes a line
          // of b_ and leaves x alone, coming from k - 1 takes a line of a_ and adds one. At the
          // outermost diagonals only one neighbour is valid.
          std::int64_t x = (k == -h || (k != h && here[slot(k - 1)] < here[slot(k + 1)])) ? here[slot(k + 1)]
                                                                                          : here[slot(k - 1)] + 1;
          std::int64_t y = x - k;
          const std::int64_t start_x = x;
          const std::int64_t start_y = y;
          while (x < n && y < m && same(x, y)) ++x, ++y, ++steps_;
          // Both matched lines and visited diagonals count, so long equal runs and wide searches
          // alike use up the budget.
          if (++steps_ >= kDiffSearchSteps) {
            replace(i, n, j, m);
            return;
          }
          here[slot(k)] = x;
          const std::int64_t opposite = delta - k;
          // The forward pass goes first, so in its turn the other side has only finished round h -
          // 1; the backward pass can already look at round h.
          const std::int64_t reach = ahead ? h - 1 : h;
          // The paths meet when their x values together span all n lines. An odd total can only
          // meet in the forward pass and an even one in the backward pass, so the other
          // combination is not tested.
          if (total % 2 == (ahead ? 1 : 0) && opposite >= -reach && opposite <= reach &&
              here[slot(k)] + there[slot(opposite)] >= n) {
            const std::int64_t edits = ahead ? 2 * h - 1 : 2 * h;
            // Turns the matched run into forward coordinates. The backward pass counts from the
            // ends, so its x becomes n - x and its start becomes the end.
            const std::int64_t x0 = ahead ? start_x : n - x;
            const std::int64_t y0 = ahead ? start_y : m - y;
            const std::int64_t x1 = ahead ? x : n - start_x;
            const std::int64_t y1 = ahead ? y : m - start_y;
            if (edits > 1 || (x0 != x1 && y0 != y1)) {
              compare(i, x0, j, y0);
              compare(i + x1, n - x1, j + y1, m - y1);
            } else if (m > n) {
              mark(added_, j + n, m - n);
            } else if (m < n) {
              mark(removed_, i + m, n - m);
            }
            return;
          }
        }
      }
    }
  }

  std::vector<std::uint32_t> a_;
  std::vector<std::uint32_t> b_;
  std::vector<bool> removed_;
  std::vector<bool> added_;
  std::uint64_t steps_ = 0;
};

// The line as a hunk stores it: no trailing line-ending characters, at most 500 characters, valid UTF-8.
std::string stored_line_text(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A UTF-8 character takes at most four bytes, so this cut leaves enough for the full number of
  // characters while sparing the conversion of a very long line. A character split by the cut lies
  // beyond those that are kept.
  const std::string valid = core::utf8::to_valid_lossy(line.substr(0, kDiffMaxLineChars * 4));
  return std::string(core::utf8::first_chars(valid, kDiffMaxLineChars));
}

// The edit script in order, removed lines of a replaced stretch before its added ones.
std::vector<cw::WorkDiffOpV1> edit_script(const LineDiff& diff) {
  // Lines without a mark pair up in order, as LineDiff leaves equally many on both sides. That is
  // why a context step may advance both indices together.
  const std::vector<bool>& removed = diff.removed();
  const std::vector<bool>& added = diff.added();
  std::vector<cw::WorkDiffOpV1> ops;
  ops.reserve(removed.size() + added.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < removed.size() || j < added.size()) {
    if (i < removed.size() && removed[i]) {
      ops.push_back(cw::WorkDiffOpV1::Del);
      ++i;
    } else if (j < added.size() && added[j]) {
      ops.push_back(cw::WorkDiffOpV1::Add);
      ++j;
    } else {
      ops.push_back(cw::WorkDiffOpV1::Ctx);
      ++i;
      ++j;
    }
  }
  return ops;
}

}  // namespace

// Line endings take part in the comparison but are not stored. Adding a line feed at the end of a
// text therefore shows up as a removed and an added line with the same words.
TextDiffHunks diff_text_hunks(std::string_view before, std::string_view after) {
  const std::vector<std::string_view> old_lines = lines_with_endings(before);
  const std::vector<std::string_view> new_lines = lines_with_endings(after);
  // One map serves both texts, so that equal lines get equal numbers on either side. Its keys are
  // views into the texts.
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  const auto numbered = [&](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    for (const std::string_view line : lines) {
      // The map's size is read before the insertion, which makes it the next free number; a line
      // already known keeps its first one.
      out.push_back(numbers.try_emplace(line, static_cast<std::uint32_t>(numbers.size())).first->second);
    }
    return out;
  };
  std::vector<std::uint32_t> old_numbers = numbered(old_lines);
  LineDiff diff(std::move(old_numbers), numbered(new_lines));
  numbers.clear();
  diff.run();
  const std::vector<cw::WorkDiffOpV1> ops = edit_script(diff);

  TextDiffHunks result;
  std::size_t at = 0;      // the next operation not yet walked
  std::size_t old_at = 0;  // its line in the text before
  std::size_t new_at = 0;  // and after
  // Moves all three positions together: removed lines exist only in the old text, added ones only
  // in the new, and context in both.
  const auto step = [&](cw::WorkDiffOpV1 op) {
    if (op != cw::WorkDiffOpV1::Add) ++old_at;
    if (op != cw::WorkDiffOpV1::Del) ++new_at;
    ++at;
  };
  // Changes after the last permitted hunk are neither shown nor counted, so the totals cover only
  // what the hunks walked.
  while (result.hunks.size() < kDiffMaxHunks) {
    const auto change = std::find_if(ops.begin() + static_cast<std::ptrdiff_t>(at), ops.end(),
                                     [](cw::WorkDiffOpV1 op) { return op != cw::WorkDiffOpV1::Ctx; });
    if (change == ops.end()) break;
    const std::size_t first_change = static_cast<std::size_t>(change - ops.begin());
    // The inner minimum keeps the unsigned subtraction from wrapping near the top of the text, and
    // the maximum keeps a hunk from reaching back into the previous one.
    const std::size_t start = std::max(at, first_change - std::min(first_change, kDiffContextLines));
    std::size_t last_change = first_change;
    for (std::size_t scan = first_change + 1; scan < ops.size(); ++scan) {
      if (ops[scan] != cw::WorkDiffOpV1::Ctx) {
        // Changes close enough for their context to touch share a hunk. If the context were 3
        // lines, 6 unchanged lines between two changes would join them and 7 would separate them.
        last_change = scan;
      } else if (scan - last_change > 2 * kDiffContextLines) {
        break;
      }
    }
    const std::size_t end = std::min(ops.size(), last_change + 1 + kDiffContextLines);
    while (at < start) step(ops[at]);

    cw::WorkDiffHunkV1 hunk;
    // Positions count from zero and hunk starts from one. They are taken only after the skipped
    // context has been walked, otherwise they would point at the end of the previous hunk.
    hunk.old_start = static_cast<std::uint32_t>(old_at + 1);
    hunk.new_start = static_cast<std::uint32_t>(new_at + 1);
    while (at < end) {
      const cw::WorkDiffOpV1 op = ops[at];
      // Counted before the line limit is applied, so a hunk cut short still contributes its full
      // number of changes.
      if (op == cw::WorkDiffOpV1::Add) ++result.added;
      if (op == cw::WorkDiffOpV1::Del) ++result.removed;
      if (hunk.lines.size() < kDiffMaxHunkLines) {
        // The line is looked up before step moves the positions on. Context is taken from the old
        // text, where it is equal to the new one.
        hunk.lines.push_back(
            {op, stored_line_text(op == cw::WorkDiffOpV1::Add ? new_lines[new_at] : old_lines[old_at])});
      }
      step(op);
    }
    result.hunks.push_back(std::move(hunk));
  }
  return result;
}

// Gives nothing if either text is missing or if the two do not differ, so a file changed and then
// changed back produces no entry.
std::optional<work_lead::ChangeEntry> changed_file_diff(const PartChangeTexts& texts, const std::string& path) {
  const auto before = texts.before.find(path);
  const auto after = texts.after.find(path);
  if (before == texts.before.end() || after == texts.after.end()) return std::nullopt;
  TextDiffHunks diff = diff_text_hunks(before->second, after->second);
  if (diff.hunks.empty()) return std::nullopt;

  work_lead::ChangeEntry entry;
  entry.path = texts.context != nullptr ? tool_display_path(*texts.context, path) : path;
  // Notes are looked up by display path, unlike the texts, which use the path as passed in;
  // entry.path must therefore be set first.
  if (const auto note = texts.notes.find(entry.path); note != texts.notes.end()) {
    const std::string_view cut = core::utf8::first_chars(note->second, kDiffMaxSummaryChars);
    // A blank note, or one with a line feed within the part kept, is passed over, and the counts
    // take its place: 3 added and 1 removed gives "+3 −1".
    if (!core::utf8::trim_white_space(cut).empty() && cut.find('\n') == std::string_view::npos) {
      entry.summary = std::string(cut);
    }
  }
  if (entry.summary.empty()) entry.summary = fmt::format("+{} \u2212{}", diff.added, diff.removed);
  entry.language = std::string(language_of_path(entry.path));
  entry.hunks = std::move(diff.hunks);
  entry.added = diff.added;
  entry.removed = diff.removed;
  return entry;
}

// Looks only at the last path component, so a dot in a folder name has no influence. Anything
// unrecognised is "text". The returned view points to a literal and stays valid after the lowered
// copy is gone.
std::string_view language_of_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // These names have no extension and must be matched whole, before the search for a dot would
  // send them to "text".
  if (lowered == "dockerfile") return "dockerfile";
  if (lowered == "makefile") return "bash";
  const std::size_t dot = lowered.rfind('.');
  // Only the last extension counts, and a name ending in a dot has none. A name such as .gitignore
  // passes this test with "gitignore" as its extension, finds no entry and ends as "text".
  if (dot == std::string::npos || dot + 1 == lowered.size()) return "text";
  const std::string_view ext = std::string_view(lowered).substr(dot + 1);
  // The size is written out, so it must grow with each new entry; one too many does not compile.
  // Keys are lower case without a dot, because the name has been lowered before the comparison.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 49> kByExtension = {{
      {"c", "c"},
      {"h", "c"},
      {"m", "cpp"},
      {"cc", "cpp"},
      {"hh", "cpp"},
      {"mm", "cpp"},
      {"cpp", "cpp"},
      {"cxx", "cpp"},
      {"hpp", "cpp"},
      {"rs", "rust"},
      {"ts", "typescript"},
      {"tsx", "typescript"},
      {"mts", "typescript"},
      {"cts", "typescript"},
      {"js", "javascript"},
      {"jsx", "javascript"},
      {"mjs", "javascript"},
      {"cjs", "javascript"},
      {"py", "python"},
      {"pyi", "python"},
      {"go", "go"},
      {"kt", "kotlin"},
      {"kts", "kotlin"},
      {"cs", "csharp"},
      {"rb", "ruby"},
      {"sh", "bash"},
      {"zsh", "bash"},
      {"bash", "bash"},
      {"fish", "bash"},
      {"md", "markdown"},
      {"mdx", "markdown"},
      {"markdown", "markdown"},
      {"php", "php"},
      {"sql", "sql"},
      {"htm", "html"},
      {"html", "html"},
      {"vue", "html"},
      {"css", "css"},
      {"scss", "css"},
      {"sass", "css"},
      {"less", "css"},
      {"yml", "yaml"},
      {"yaml", "yaml"},
      {"java", "java"},
      {"json", "json"},
      {"jsonc", "json"},
      {"toml", "toml"},
      {"swift", "swift"},
      {"svelte", "svelte"},
  }};
  for (const auto& [known, language] : kByExtension) {
    if (known == ext) return language;
  }
  return "text";
}

}  // namespace nomvel::app::work_computer
