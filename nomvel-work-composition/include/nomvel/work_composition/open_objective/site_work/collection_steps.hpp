#pragma once
// Small list steps of site work and of the page assistant: the sheet columns a collection's fields give, the start
// of the steward's task-kind list, a few text lists, the phrase tests that tell a record's real title from a
// listing's chrome, and the buffer that holds streamed texts back until their release interval has passed. All are
// pure over their inputs except the buffer, which keeps its texts between calls.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/core/work/evidence_objects.hpp"

namespace nomvel::work_composition::open_objective {

// A column is a text criterion (kind index 0) or, for a yes/no field, a presence criterion (kind index 3).
// After the first `skip` fields every field gives one column in order, labelled with its name with each "_" made a
// space; with `image_added` the fields named exactly "image" give none.
std::vector<core::work::WorkCriterion> collection_columns(std::span<const agentic::observation::SchemaField> fields,
                                                          std::size_t skip, bool image_added);

// The byte that stands for no task kind.
inline constexpr std::uint8_t kNoTaskKind = 7;
std::vector<std::uint8_t> task_kind_list(std::uint8_t kind);

using KeyedTexts = std::span<const std::pair<std::string, std::string>>;
// The values whose key equals `key` byte for byte, in table order.
std::vector<std::string> texts_under_key(KeyedTexts table, std::string_view key);

// The caller's word cut: the text cut at a word boundary to at most `limit`.
using WordCut = std::string (*)(std::string_view text, std::size_t limit);
// At most `count` texts from the front, each cut to `limit`; the list ends before the first text the cut empties.
std::vector<std::string> texts_cut_at_word(std::span<const std::string> texts, std::size_t count, std::size_t limit,
                                           WordCut cut);

// Up to this many texts are sorted by insertion, more by merging.
inline constexpr std::size_t kInsertionSortTexts = 20;
// Ascending byte order, duplicates removed.
std::vector<std::string> sorted_distinct_texts(std::vector<std::string> texts);

// Texts held back until the release interval has passed since the last release; the first release is immediate.
// Times are in the caller's unit.
struct TimedReleaseBuffer {
  std::vector<std::string> texts;
  bool released_once = false;
  std::uint64_t last_release = 0;
  std::uint64_t interval = 0;
};
// Appends the text, then releases as buffer_release does at the same time.
std::vector<std::string> buffer_push(TimedReleaseBuffer& buffer, std::string text, std::uint64_t now);
// Every buffered text in order, when the buffer holds any and it has never released or `now` is at or past the last
// release plus the interval (saturating); nothing otherwise.
std::vector<std::string> buffer_release(TimedReleaseBuffer& buffer, std::uint64_t now);

// The text's words (runs of letters and digits) lower-cased and joined by single spaces.
std::string normalize_phrase(std::string_view text);
// A placeholder a listing shows in place of a name: "result", "item", "listing", "product", "card", "offer" and
// "result item", in any case and punctuation.
bool is_generic_title(std::string_view text);
// A sort, filter or ranking control's words, or a generic title.
bool is_ranking_phrase(std::string_view text);

}  // namespace nomvel::work_composition::open_objective
