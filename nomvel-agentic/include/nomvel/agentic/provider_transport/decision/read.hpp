#pragma once
// The read plan of a subject page: the node the model located for each requested column ("locate_" answers), the
// columns it declined or left unanswered, and whether the observation already holds everything ("done"); then the
// rules that merge a later turn's plan into it, tell whether it is complete and whether asking again can help.
// Pure computation over the answers and the plan.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/agentic/observation/semantic_read.hpp"
#include "nomvel/agentic/observation/semantic_read/retained.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/provider_transport/decision/answer_states.hpp"
#include "nomvel/agentic/provider_transport/decision/projection.hpp"
#include "nomvel/agentic/provider_transport/decision/results.hpp"

namespace nomvel::agentic::provider_transport {

struct ReadPlan {
  std::vector<observation::SchemaField> columns;
  std::uint64_t schema_id = 0;
  std::uint32_t role_mask = 0;
  std::vector<std::uint16_t> located;    // one node ref per column, 0 for none
  std::vector<std::size_t> declined;     // column indexes
  std::vector<std::size_t> unanswered;   // column indexes
  std::vector<std::string> source_keys;  // one per column, filled by merges
  bool ready = false;
  bool done = false;
  std::uint32_t carried = 0;  // values located in earlier turns
  observation::ObservationDigest ack_digest{};  // of the observation the answers were given on
  // The located nodes and the evidence windows of the generate columns' nodes, read once the plan was made (with
  // the retained looks carried in); none when nothing was located.
  std::optional<observation::BoundedRead> read;
};

// The "done" answer: done at one half or more; declined, unanswered or absent is not decided (none). Code 3 for a
// Choice or Score.
std::expected<std::optional<bool>, std::uint8_t> read_done_answer(ControllerAnswers& answers);

// The "locate_<i>" answers of every column but the page-address ones (never asked): a choice of an offered node
// locates it; declined and unanswered columns are listed. Code 3 for a choice naming anything else, a Noul or a
// Score. The plan's columns, schema and roles are the caller's.
std::expected<ReadPlan, std::uint8_t> locate_answers_to_plan(ControllerAnswers& answers,
                                                             std::vector<observation::SchemaField> columns,
                                                             std::span<const std::uint16_t> offered);

// The name of the page's own picture among the offered nodes.
inline constexpr std::string_view kPageImageName = "Page image";

// The page's structure fills what the answers left: an optional image_url column without a node takes the offered
// "Page image" node; a verbatim text column located on a node without text whose name is "label: value" takes the
// one offered node after it whose text is the value; the first column, when it is text, takes the first subject
// candidate whose text is not code when it has no node or one whose text is only code.
void apply_subject_structure(ReadPlan& plan, const observation::SemanticSnapshot& snapshot,
                             std::span<const std::uint16_t> offered, std::span<const std::uint16_t> subject_candidates);

// The pending request of `kind` for the current request, once the decided input is proven to be of this
// observation (code 3 otherwise); as `take_pending_read_request`.
std::expected<std::optional<PendingReadRequest>, std::uint8_t> take_current_read_request(
    DecisionReadState& state, PendingReadKind kind, const DecidedProjection& decided,
    const observation::SemanticObservation& observation, const DecisionPageBinding& binding, const RecordWork& current);

// The subject plan of a read turn: the pending subject-read request taken out of the state, its "done" answer,
// then (unless only "done" was asked) each column's "locate_" answer with the page's structure filling what the
// answers left. None when nothing is pending, the pending request is for record rows (left in the state), or only
// "done" was asked and the page is not done. Code 3 when the decided input no longer matches the observation, the
// pending request is not the current one, or an answer has the wrong form.
struct SubjectPlanInput {
  const DecidedProjection& decided;
  const observation::SemanticObservation& observation;
  const DecisionPageBinding& binding;
  const RecordWork& current;
  std::span<const std::uint16_t> offered;
  std::span<const std::uint16_t> subject_candidates;
  // The earlier looks the plan's read must carry in; none reads the current look alone.
  const observation::RetainedReadStore* retained = nullptr;
};
// Once located, the plan's nodes are read, with the evidence window of each node a generate column is located on;
// a read the bounds or the retained looks refuse is code 3.
std::expected<std::optional<ReadPlan>, std::uint8_t> locate_answers_to_read_plan(DecisionReadState& state,
                                                                                 ControllerAnswers& answers,
                                                                                 const SubjectPlanInput& input);

// The node and the two before and the two after it in its frame's document order; none for a ref not in the page.
std::vector<std::uint16_t> evidence_window(const observation::SemanticSnapshot& snapshot, std::uint16_t ref);

// The read fragment of `ref` that fits the column: its link for url, its image for image_url, one of its three text
// fragments otherwise; the page's own address for a page-address column.
const observation::ReadFragment* column_fragment(const observation::BoundedRead& read,
                                                 const observation::SchemaField& column, std::uint16_t ref);
// The column's value copied from that fragment: {"k": "url"|"image_url", "sources"} or {"k": "text", "sources",
// "value"} with the text normalised for the column. 11 without a fitting fragment, 13 for a text over its maximum.
std::expected<nlohmann::json, std::uint8_t> copied_column_value(const observation::BoundedRead& read,
                                                                const observation::SchemaField& column,
                                                                std::uint16_t ref);

// What a capture reads from: the decided turn, the observation it was decided on (or the retained one), and the
// page's address, cleaned before the read cites it.
struct CaptureInput {
  const DecidedProjection& decided;
  const observation::SemanticObservation& observation;
  const DecisionPageBinding& binding;
  std::optional<std::string> page_url;
  // Open columns may be filled by the extraction: the evidence of the columns left unanswered is read too.
  bool allow_open_columns = false;
};
// The located values read out of the page: one bounded read of every located node (and the evidence window of each
// generate column's node) gives the copied values; generate columns leave a pending extraction with the schema
// formed for them and a second read over their evidence, whose citations map onto the first read's. Code 1 when the
// plan or the decided input no longer matches the observation or a read is refused, 5 when no schema can be formed
// for the generate columns, 11 and 13 as the copied values.
std::expected<ReadResult, std::uint8_t> capture_located_values(const ReadPlan& plan, const CaptureInput& input);
// The same over a retained observation, except that a located generate text column that is required refuses (1)
// before anything is read.
std::expected<ReadResult, std::uint8_t> capture_retained_values(const ReadPlan& plan, const CaptureInput& retained);

// The capture of a plan that has columns and something located (code 1 otherwise), with open columns allowed.
std::expected<ReadResult, std::uint8_t> capture_if_located(const ReadPlan& plan, const CaptureInput& input);
// The rows when the read has them, else the captured values.
std::size_t captured_count(const ReadResult& result);

// The values copied out of a bounded read of the plan's nodes, keyed by column name: each url, image_url and
// verbatim column located on a node takes that node's link, image or text fragment ({"k": "url"|"image_url",
// "sources": ["@rN"]} or {"k": "text", "sources": ["@rN"], "value": text normalised for the column}), and a
// page-address column the read's page address. A required column without a fitting fragment is 11, a required
// text longer than its maximum 13; an optional one is left out.
std::expected<nlohmann::json, std::uint8_t> capture_copied_values(const ReadPlan& plan,
                                                                  const observation::BoundedRead& read);
// Whether a located column is left for the model to generate (neither verbatim, an address nor the page's own).
bool plan_has_generate_columns(const ReadPlan& plan);

// A word is code-like when it holds an ASCII digit and otherwise only letters, digits and "#-./_"; a text is not
// code when one of its blank-separated words is not code-like.
bool text_is_not_code(std::string_view text);

bool is_address_column(const observation::SchemaField& column);
std::size_t located_count(const ReadPlan& plan);
// Every column settled: unanswered ones are addresses (not the page's own), something is located, and every column
// is located, the page's address, an optional address, or declined.
bool read_plan_complete(const ReadPlan& plan);
// False when a column left unanswered is verbatim or an address: asking again would not change how it is read.
bool read_plan_can_ask_again(const ReadPlan& plan);
// The newer plan's nodes for columns the plan still lacks, where the column is verbatim or an address; none when
// the plans differ in columns, schema or roles, the plan is done, nothing is taken over, or a column that must have
// a node still has none.
std::optional<ReadPlan> merge_read_plan(const ReadPlan& plan, const ReadPlan& newer, bool allow_generate);
// Whether a plan made on an earlier look can stand for this one: the same columns, schema and roles, a retained
// plan that was ready and located something, and every column this plan located located there too.
bool read_plan_matches_retained(const ReadPlan& plan, const ReadPlan& retained);

}  // namespace nomvel::agentic::provider_transport
