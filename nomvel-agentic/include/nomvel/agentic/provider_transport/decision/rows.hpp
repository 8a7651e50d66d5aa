#pragma once
// The readers of a listing's record answers: which members of each offered group are records ("group_" and
// "rows_" answers), which member of a record holds a column ("cell_" answers), and the value a page's facts line
// gives a record's column when no node holds it. Pure computation over the answers and texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/provider_transport/decision/answer_states.hpp"
#include "nomvel/agentic/provider_transport/decision/projection.hpp"
#include "nomvel/agentic/provider_transport/decision/results.hpp"

namespace nomvel::agentic::provider_transport {

// A member of an undecided group stays when its probability is at least this and at least the best's eighth.
inline constexpr double kMinRecordMemberProbability = 0.04;
inline constexpr double kRecordMemberShareOfBest = 0.125;
// The name of the paragraph that states the page's facts, and the marks that divide it.
inline constexpr std::string_view kPageFactsName = "Page facts";
inline constexpr std::string_view kPageFactSeparator = " ;; ";
inline constexpr std::string_view kPageFactPartSeparator = " | ";
inline constexpr std::string_view kPageFactKeySeparator = ": ";

// Per offered group (its member refs in member order), the members that are records: all of a group answered
// records (Noul of at least one half), none of one answered not, and of an undecided group those its "rows_" choice
// gives enough weight, or none without that choice. Code 3 for a "group_" Choice or Score, or a "rows_" answer
// that is not a Choice.
std::expected<std::vector<std::vector<std::uint16_t>>, std::uint8_t> record_group_members(
    ControllerAnswers& answers, std::span<const std::vector<std::uint16_t>> groups);

// What a "cell_" answer says of a record's column.
struct CellPick {
  enum class State : std::uint8_t { Known, None, Undecided };
  State state = State::Undecided;
  std::uint16_t node = 0;
  friend bool operator==(const CellPick&, const CellPick&) = default;
};
// The answer "cell_<record>_<column>": a choice of one of the record's members, declined (none), unanswered
// (undecided). Code 20 for a choice naming anything else, 12 for a Noul or Score.
std::expected<CellPick, std::uint8_t> record_cell_pick(ControllerAnswers& answers, std::size_t record,
                                                       std::size_t column, std::span<const std::uint16_t> members);

// One record's cell of a column, for the structural fill: the record's root, and the cell's node when one is known.
struct StructuralCell {
  std::uint16_t root = 0;
  std::uint16_t node = 0;
  bool undecided = false;
};
// The path most of the column's known cells take from their record's root (the first seen among equals), followed
// from the root of each undecided cell: the node reached fills the cell when it has primary text. One ref per cell,
// 0 where nothing fills it (and for every cell that was not undecided).
std::vector<std::uint16_t> structural_cell_fill(const observation::SemanticSnapshot& snapshot,
                                                std::span<const StructuralCell> cells);

// The column name as facts are matched against it: lower case, separators one "_", one final "s" dropped when at
// least three characters remain; none for the names facts never fill ("image", "photo", "name", "link", "url").
std::optional<std::string> page_fact_column_key(std::string_view column);

// The value the facts line gives one record's column: the fact whose "url" part has the record's link path key
// (when both have one), else the fact whose first part's value is the record's title; in it, the first part
// whose key (not "url" or "image") equals the column's key, starts with it, or (four characters or more) begins it.
// None for a verbatim column (its value is only ever copied from a node), and when nothing fits, the value is empty
// or longer than a text or url column's maximum.
std::optional<std::string> page_fact_value(std::string_view facts, const observation::SchemaField& column,
                                           const std::optional<std::string>& link_key, std::string_view title);
// The facts line read once for all of a listing's cells: per fact its parts (keys as matched, values trimmed), the
// link path key of its first "url" part and the value of its first part when that part has a key.
struct PageFact {
  std::vector<std::pair<std::string, std::string>> parts;
  std::optional<std::string> link_key;
  std::optional<std::string> first_value;
  bool url_seen = false;
};
struct PageFacts {
  std::vector<PageFact> facts;
};
PageFacts read_page_facts(std::string_view facts);
// The fact of the record, found as `page_fact_value` finds it; and the column's value in it.
const PageFact* record_page_fact(const PageFacts& facts, const std::optional<std::string>& link_key,
                                 std::string_view title);
std::optional<std::string> page_fact_value(const PageFact& fact, const observation::SchemaField& column);

// Where a working column's cells come from: an url column is each record's link, every other column is asked.
std::vector<std::uint8_t> record_column_slots(std::span<const observation::SchemaField> columns);

// The record plan of a records turn: the pending record-rows request taken out of the state, the offered groups'
// answers read into the records they hold, each with its shape. None when nothing is pending, the pending request is
// a subject read (left in the state) or no record is kept. Code 3 when the decided input no longer matches the
// observation, the pending request is not the current one, or a group answer has the wrong form.
struct RecordPlanInput {
  const DecidedProjection& decided;
  const observation::SemanticObservation& observation;
  const DecisionPageBinding& binding;
  const RecordWork& current;
  std::span<const std::uint16_t> offered;  // the refs the turn offered, ascending
};
std::expected<std::optional<DecisionRecordPlan>, std::uint8_t> record_plan_from_answers(DecisionReadState& state,
                                                                                        ControllerAnswers& answers,
                                                                                        const RecordPlanInput& input);

// The rows of the planned records: each cell from its slot's node, a "cell_" answer (when answers are given), the
// path most of the column's cells share, or the page's facts line; each cell's value cited from one bounded read of
// the records. A row keeps the cells it found and is dropped when a required column has none. Code 1 when the plan
// or the decided input no longer matches the observation or the read is refused, 11 when no row is left, 12 and 20
// as the cell answers. Answers read before a refusal stay taken.
std::expected<ReadResult, std::uint8_t> choose_record_rows(const DecisionRecordPlan& plan,
                                                           const observation::SemanticObservation& observation,
                                                           const DecisionPageBinding& binding,
                                                           const DecidedProjection* decided,
                                                           ControllerAnswers* answers);

}  // namespace nomvel::agentic::provider_transport
