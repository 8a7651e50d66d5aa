#include "nomvel/work_composition/open_objective/site_work/collection_steps.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <variant>

#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

using core::work::WorkCriterion;

constexpr std::array<std::string_view, 7> kGenericTitles = {"result",  "result item", "item", "listing",
                                                            "product", "card",        "offer"};

constexpr std::array<std::string_view, 25> kRankingPhrases = {
    "best",      "cheapest",     "fastest",   "quickest",     "recommended",   "top picks",  "sort by",
    "relevance", "most popular", "popular",   "lowest price", "highest rated", "other sort", "all results",
    "filters",   "show more",    "load more", "see all",      "results",       "sponsored",  "najtańsze",
    "najlepsze", "polecane",     "trafność",  "sortuj"};

const PhraseList& generic_titles() {
  static const PhraseList list(kGenericTitles);
  return list;
}

const PhraseList& ranking_phrases() {
  static const PhraseList list(kRankingPhrases);
  return list;
}

// Sorts texts[begin, end) through `scratch`, which is as long as `texts`.
void merge_sort(std::vector<std::string>& texts, std::vector<std::string>& scratch, std::size_t begin,
                std::size_t end) {
  if (end - begin <= kInsertionSortTexts) {
    for (std::size_t i = begin + 1; i < end; ++i) {
      std::string moving = std::move(texts[i]);
      std::size_t j = i;
      for (; j > begin && moving < texts[j - 1]; --j) texts[j] = std::move(texts[j - 1]);
      texts[j] = std::move(moving);
    }
    return;
  }
  const std::size_t middle = begin + (end - begin) / 2;
  merge_sort(texts, scratch, begin, middle);
  merge_sort(texts, scratch, middle, end);
  std::size_t left = begin, right = middle, out = begin;
  while (left < middle && right < end) {
    scratch[out++] = std::move(texts[texts[right] < texts[left] ? right++ : left++]);
  }
  while (left < middle) scratch[out++] = std::move(texts[left++]);
  while (right < end) scratch[out++] = std::move(texts[right++]);
  std::move(scratch.begin() + static_cast<std::ptrdiff_t>(begin), scratch.begin() + static_cast<std::ptrdiff_t>(end),
            texts.begin() + static_cast<std::ptrdiff_t>(begin));
}

}  // namespace

std::vector<WorkCriterion> collection_columns(std::span<const agentic::observation::SchemaField> fields,
                                              std::size_t skip, bool image_added) {
  std::vector<WorkCriterion> columns;
  for (std::size_t i = std::min(skip, fields.size()); i < fields.size(); ++i) {
    const auto& field = fields[i];
    if (image_added && field.name == "image") continue;
    WorkCriterion column{.name = field.name, .kind = core::work::WorkTextCriterion{}};
    std::ranges::replace(column.name, '_', ' ');
    if (std::holds_alternative<agentic::observation::BooleanKind>(field.kind)) {
      column.kind = core::work::WorkPresenceCriterion{};
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

std::vector<std::uint8_t> task_kind_list(std::uint8_t kind) {
  if (kind == kNoTaskKind) return {};
  return {kind};
}

std::vector<std::string> texts_under_key(KeyedTexts table, std::string_view key) {
  std::vector<std::string> values;
  for (const auto& [entry_key, value] : table) {
    if (entry_key == key) values.push_back(value);
  }
  return values;
}

std::vector<std::string> texts_cut_at_word(std::span<const std::string> texts, std::size_t count, std::size_t limit,
                                           WordCut cut) {
  std::vector<std::string> out;
  for (const auto& text : texts.first(std::min(count, texts.size()))) {
    std::string piece = cut(text, limit);
    if (piece.empty()) break;
    out.push_back(std::move(piece));
  }
  return out;
}

std::vector<std::string> sorted_distinct_texts(std::vector<std::string> texts) {
  // A merge over runs that are insertion-sorted once they hold at most kInsertionSortTexts; a list that short is
  // one such run.
  std::vector<std::string> scratch(texts.size() > kInsertionSortTexts ? texts.size() : 0);
  merge_sort(texts, scratch, 0, texts.size());
  const auto repeats = std::ranges::unique(texts);
  texts.erase(repeats.begin(), repeats.end());
  return texts;
}

std::vector<std::string> buffer_push(TimedReleaseBuffer& buffer, std::string text, std::uint64_t now) {
  buffer.texts.push_back(std::move(text));
  return buffer_release(buffer, now);
}

std::vector<std::string> buffer_release(TimedReleaseBuffer& buffer, std::uint64_t now) {
  if (buffer.texts.empty()) return {};
  if (buffer.released_once) {
    constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t due =
        buffer.interval > kLast - buffer.last_release ? kLast : buffer.last_release + buffer.interval;
    if (now < due) return {};
  }
  buffer.released_once = true;
  buffer.last_release = now;
  return std::exchange(buffer.texts, {});
}

std::string normalize_phrase(std::string_view text) {
  std::string padded = normalise_words(text);
  // normalise_words pads with one space each side.
  return padded.size() <= 2 ? std::string() : padded.substr(1, padded.size() - 2);
}

bool is_generic_title(std::string_view text) { return equals_listed_phrase(text, generic_titles()); }

bool is_ranking_phrase(std::string_view text) {
  return equals_listed_phrase(text, ranking_phrases()) || is_generic_title(text);
}

}  // namespace nomvel::work_composition::open_objective
