#include "nomvel/core/bookmarks.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nomvel/core/utf8.hpp"

namespace nomvel::core {
namespace {


// Calls `fn(c, bytes)` for every character of `text`; each ill-formed byte counts as one U+FFFD so that the output
// stays valid UTF-8 whatever the stored rows hold.
template <class Fn>
void for_each_char(std::string_view text, Fn&& fn) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (const auto c = utf8::next(text, pos)) {
      fn(*c, text.substr(start, pos - start));
    } else {
      ++pos;
      fn(U'\uFFFD', utf8::kReplacement);
    }
  }
}

void append_html_escaped(std::string_view text, std::string& out) {
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    switch (c) {
      case U'"': out += "&quot;"; break;
      case U'&': out += "&amp;"; break;
      case U'\'': out += "&#39;"; break;
      case U'<': out += "&lt;"; break;
      case U'>': out += "&gt;"; break;
      default:
        if (utf8::is_control(c)) {
          out += ' ';
        } else {
          out += bytes;
        }
    }
  });
}

void append_indent(std::size_t depth, std::string& out) { out.append(4 * depth, ' '); }

using ChildMap = std::unordered_map<std::optional<std::int64_t>, std::vector<const BookmarkRow*>>;

// `listed` holds every folder whose list is written: a damaged tree may reuse a folder's id for other folders, even
// as their own parent, and listing such an id again would repeat its whole subtree at every level (the output would
// double with each one). A folder row whose id is already listed is therefore left out, so every row is written at
// most once.
void write_bookmark_list(const ChildMap& children, std::optional<std::int64_t> parent, std::size_t depth,
                         std::unordered_set<std::int64_t>& listed, std::string& out) {
  append_indent(depth, out);
  out += "<DL><p>\n";
  if (const auto found = children.find(parent); found != children.end()) {
    for (const BookmarkRow* row : found->second) {
      if (row->url) {
        append_indent(depth + 1, out);
        out += "<DT><A HREF=\"";
        append_html_escaped(*row->url, out);
        out += "\">";
        append_html_escaped(row->title, out);
        out += "</A>\n";
      } else if (depth <= kMaxBookmarkExportFolderDepth && listed.insert(row->id).second) {
        append_indent(depth + 1, out);
        out += "<DT><H3>";
        append_html_escaped(row->title, out);
        out += "</H3>\n";
        write_bookmark_list(children, row->id, depth + 1, listed, out);
      }
    }
  }
  append_indent(depth, out);
  out += "</DL><p>\n";
}

// Spreadsheet programs evaluate a cell that begins with one of these.
bool starts_like_formula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t").find(text.front()) != std::string_view::npos;
}

void append_quoted(std::string_view text, std::string_view after_quote, std::string& out) {
  out += '"';
  out += after_quote;
  for (const char b : text) {
    if (b == '"') out += '"';
    out += b;
  }
  out += '"';
}

void append_csv_field(std::string_view text, std::string& out) {
  std::string field;
  field.reserve(text.size());
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (c != U'\t' && utf8::is_control(c)) {
      field += ' ';
    } else {
      field += bytes;
    }
  });
  if (starts_like_formula(field)) {
    append_quoted(field, "'", out);
  } else if (field.find_first_of(",\"\t") != std::string::npos) {
    append_quoted(field, "", out);
  } else {
    out += field;
  }
}

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// Days since 1970-01-01 to a proleptic Gregorian date, by whole 400-year eras of 146,097 days counted from
// 0000-03-01 so that the leap day falls at the end of each shifted year.
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719'468;  // 0000-03-01 to 1970-01-01
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;                                   // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365], from March 1
  const std::int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11], March is 0
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void append_digits(std::uint64_t value, std::size_t min_width, std::string& out) {
  char buffer[24];
  std::size_t n = 0;
  do {
    buffer[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (n < min_width) out.append(min_width - n, '0');
  while (n > 0) out += buffer[--n];
}

void append_utc_time(std::int64_t seconds, std::string& out) {
  constexpr std::int64_t kDay = 86'400;
  std::int64_t days = seconds / kDay;
  std::int64_t second_of_day = seconds % kDay;
  if (second_of_day < 0) {  // floor division: earlier instants fall on earlier days
    second_of_day += kDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  if (date.year < 0) out += '-';
  append_digits(date.year < 0 ? 0 - static_cast<std::uint64_t>(date.year) : static_cast<std::uint64_t>(date.year),
                4, out);
  out += '-';
  append_digits(date.month, 2, out);
  out += '-';
  append_digits(date.day, 2, out);
  out += 'T';
  append_digits(static_cast<std::uint64_t>(second_of_day / 3600), 2, out);
  out += ':';
  append_digits(static_cast<std::uint64_t>(second_of_day / 60 % 60), 2, out);
  out += ':';
  append_digits(static_cast<std::uint64_t>(second_of_day % 60), 2, out);
  out += 'Z';
}

}  // namespace

std::string compact_bookmark_title(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxBookmarkTitleBytes + 4));
  bool space_pending = false;
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (out.size() > kMaxBookmarkTitleBytes) return;  // the cut below decides; the rest cannot matter
    if (utf8::is_white_space(c) || utf8::is_control(c)) {
      space_pending = !out.empty();
      return;
    }
    if (space_pending) out += ' ';
    space_pending = false;
    out += bytes;
  });
  if (out.size() > kMaxBookmarkTitleBytes) out.resize(utf8::floor_char_boundary(out, kMaxBookmarkTitleBytes));
  return out;
}

std::string export_bookmarks_html(std::span<const BookmarkRow> rows) {
  ChildMap children;
  children.reserve(rows.size());
  for (const auto& row : rows) children[row.parent].push_back(&row);
  std::string out(kBookmarkHtmlHeader);
  std::unordered_set<std::int64_t> listed;
  write_bookmark_list(children, std::nullopt, 0, listed, out);
  return out;
}

void write_history_csv_rows(std::span<const HistoryRow> rows, std::string& out) {
  for (const auto& row : rows) {
    append_utc_time(row.visit_time, out);
    out += ',';
    append_csv_field(row.title, out);
    out += ',';
    append_csv_field(row.url, out);
    out += "\r\n";
  }
}

}  // namespace nomvel::core
