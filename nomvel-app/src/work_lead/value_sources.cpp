#include "nomvel/app/work_lead/value_sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/core/utf8.hpp"
#include "objects_text.hpp"

namespace nomvel::app::work_lead {
namespace {

namespace u8 = ::nomvel::core::utf8;
using json = nlohmann::json;

// A page record carrying a leading text, or one marked unchecked, did not show its text as the page did.
bool eligible_for_values(const RunSource& source) {
  return source.page_record && (!source.page_record->leading || source.page_record->leading->empty()) &&
         !source.page_record->unchecked;
}

std::string joined_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += line;
    if (feed == std::string_view::npos) break;
    out += ' ';
    text = text.substr(feed + 1);
  }
  return out;
}

// Letters, digits, "," "." and "_" continue a token: 12 is no token of "1,120" or "12.5".
bool continues_token(std::optional<char32_t> c) {
  return c && (*c == U',' || *c == U'.' || *c == U'_' || u8::is_alphanumeric(*c));
}

bool holds_token(std::string_view page, std::string_view value) {
  if (value.empty()) return false;
  const bool guard_start = continues_token(objects_char_at(value, 0));
  const bool guard_end = continues_token(objects_char_before(value, value.size()));
  for (std::size_t at = page.find(value); at != std::string_view::npos; at = page.find(value, at + 1)) {
    const std::size_t end = at + value.size();
    if (guard_start && at > 0 && continues_token(objects_char_before(page, at))) continue;
    if (guard_end && end < page.size() && continues_token(objects_char_at(page, end))) continue;
    return true;
  }
  return false;
}

// Each page text is joined once per call, however many cells look into it.
class PageTexts {
 public:
  explicit PageTexts(std::span<const RunSource> sources) : sources_(sources), texts_(sources.size()) {}
  bool supports(std::size_t candidate, const RunSource& cited, std::string_view value) {
    const RunSource& source = sources_[candidate];
    if (source.read_id != cited.read_id || !eligible_for_values(source)) return false;
    if (!texts_[candidate]) texts_[candidate] = joined_lines(source.page_record->captured_text);
    return holds_token(*texts_[candidate], value);
  }

 private:
  std::span<const RunSource> sources_;
  std::vector<std::optional<std::string>> texts_;
};

std::optional<std::string> cited_key(const json& source, std::span<const std::string> source_keys) {
  if (source.is_string()) return source.get<std::string>();
  if (source.is_number_unsigned() || (source.is_number_integer() && source.get<std::int64_t>() >= 0)) {
    const std::uint64_t at = source.get<std::uint64_t>();
    if (at < source_keys.size()) return source_keys[static_cast<std::size_t>(at)];
  }
  return std::nullopt;
}

}  // namespace

bool value_found_in_source(const RunSource& candidate, const RunSource& cited, std::string_view value) {
  if (candidate.read_id != cited.read_id || !eligible_for_values(candidate)) return false;
  return holds_token(joined_lines(candidate.page_record->captured_text), joined_lines(value));
}

std::expected<std::vector<std::string>, std::string> sheet_value_sources(json& sheet,
                                                                         std::span<const std::string> source_keys,
                                                                         std::span<const RunSource> sources) {
  std::vector<std::string> supporting;
  if (!sheet.is_object() || sources.empty()) return supporting;
  const auto rows = sheet.find("rows");
  if (rows == sheet.end() || !rows->is_array()) return supporting;
  PageTexts pages(sources);
  for (std::size_t row_at = 0; row_at < rows->size(); ++row_at) {
    json& row = (*rows)[row_at];
    if (!row.is_object() || !row.contains("source")) continue;
    const std::optional<std::string> key = cited_key(row["source"], source_keys);
    if (!key) continue;
    const std::string_view trimmed = u8::trim_white_space(*key);
    const auto cited = std::ranges::find_if(sources, [&](const RunSource& s) { return s.key == trimmed; });
    if (cited == sources.end() || !eligible_for_values(*cited)) continue;
    const auto cells = row.find("cells");
    if (cells == row.end() || !cells->is_array()) continue;
    const auto cited_at = static_cast<std::size_t>(cited - sources.begin());
    std::optional<std::string> citation;
    for (std::size_t cell_at = 0; cell_at < cells->size(); ++cell_at) {
      const json& cell = (*cells)[cell_at];
      if (!cell.is_string() || cell.get_ref<const std::string&>().empty()) continue;
      const std::string value = joined_lines(cell.get_ref<const std::string&>());
      std::size_t found = cited_at;
      if (!pages.supports(cited_at, *cited, value)) {
        std::optional<std::size_t> only;
        bool ambiguous = false;
        for (std::size_t i = 0; i < sources.size() && !ambiguous; ++i) {
          if (!pages.supports(i, *cited, value)) continue;
          ambiguous = only.has_value();
          only = i;
        }
        if (!only || ambiguous) {
          return std::unexpected(fmt::format(
              "sheet row {}, cell {}: no unambiguous observed value supports its citation; copy the exact page value "
              "with its source, use native record keys, or explain the uncertainty in the reply",
              row_at + 1, cell_at + 1));
        }
        found = *only;
      }
      const std::string& found_key = sources[found].key;
      if (!citation) citation = found_key;
      if (std::ranges::find(supporting, found_key) == supporting.end()) supporting.push_back(found_key);
    }
    if (citation) row["source"] = *citation;
  }
  return supporting;
}

}  // namespace nomvel::app::work_lead
