#pragma once
// What the lead's object parser hands on (an accepted object with its sources and notes, or a refusal with its
// code), and the small text rules every lead-facing text of a run shares: the model and the person read these
// words, so every object, reply and note shapes its texts the same way.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/ids.hpp"

namespace nomvel::agentic::provider_transport {
struct LeadTurnAnswer;
}  // namespace nomvel::agentic::provider_transport

namespace nomvel::core::work::runtime {
struct WorkExecutionFact;
}  // namespace nomvel::core::work::runtime

namespace nomvel::app::work_lead {

class WorkRunHandle;
struct CanvasEntry;
namespace seams {
struct LeadCanvasObject;
}  // namespace seams

// How an object cites one source of the run: the read and the item within it, never the model's key.
struct SourceRef {
  ::nomvel::core::work::ids::WorkArtifactId read_id;
  std::uint16_t item = 1;
  friend bool operator==(const SourceRef&, const SourceRef&) = default;
};

inline constexpr std::size_t kParsedObjectSourcesMax = 64;

// An object the lead wrote, accepted: its data valid for its kind, and a note for each change the model should hear
// about, in the order they were made.
struct ParsedLeadObject {
  std::string title;
  ::nomvel::core::work::WorkArtifactDataV1 data;
  std::vector<SourceRef> sources;
  std::vector<std::string> notes;
};

// Fault codes of a refused object beyond the object validator's own (which are below the first of these).
inline constexpr std::uint8_t kObjectRefusedTitle = 134;
inline constexpr std::uint8_t kObjectRefusedShape = 135;
inline constexpr std::uint8_t kObjectRefusedSources = 136;
inline constexpr std::uint8_t kObjectRefusedUnsourcedMedia = 137;
inline constexpr std::uint8_t kObjectRefusedPlanPick = 138;

struct LeadObjectRefusal {
  std::string message;
  std::uint8_t code = 0;
  friend bool operator==(const LeadObjectRefusal&, const LeadObjectRefusal&) = default;
};

// Told to the model after a refusal that a second try can mend, on its own line.
inline constexpr std::string_view kObjectRetryHint =
    "Correct it and call again; if the same object comes back once more, optional parts still outside their limits "
    "are left out.";
// The refusals a second, more lenient try can mend: the validator's own, the data's shape, a plan's pick, and 139.
constexpr bool refusal_takes_retry_hint(std::uint8_t code) {
  return code < kObjectRefusedTitle || code == kObjectRefusedShape || code == kObjectRefusedPlanPick || code == 139;
}

// The text rules. Limits in bytes are for `first_line_summary` and `title_from_text` (through the byte clip of
// core::utf8::clip_with_ellipsis); `clip_at_word` counts characters.

// Without "*", "`" and every "_" that does not stand between two letters or digits (so field_name keeps its "_").
std::string strip_markdown_marks(std::string_view text);
inline constexpr std::size_t kFirstLineSummaryMaxBytes = 240;
// The first line with words, without Markdown marks and leading "#", "-", ">" and spaces; nothing for a blank text.
std::optional<std::string> first_line_summary(std::string_view text);
inline constexpr std::size_t kTitleFromTextMaxBytes = 40;
// "find-cheap-flights" reads "Find cheap flights".
std::string title_from_text(std::string_view text);
// The answer's texts joined by line feeds and trimmed; its tool calls are not text.
std::string answer_text(const agentic::provider_transport::LeadTurnAnswer& answer);
// The words for a canvas placement the Work refused, by its code.
std::string_view placement_refusal_text(std::uint8_t code);
std::string with_left_out_names(std::string_view message, std::span<const std::string> names);

// A scalar as a cell shows it: null "", true "yes", false "no", a number as JSON prints it; anything else unchanged.
nlohmann::json scalar_to_text(const nlohmann::json& value);
// The trimmed text within `limit` characters: whole when it fits, else cut back to a word with "…" after it.
std::string clip_at_word(std::string_view text, std::size_t limit);
// Links become their words and images vanish; an unclosed link ends the rewriting and the rest stays as written.
std::string strip_markdown_links(std::string_view text);
// Removes every `record_media` and `media_attempted` member, at any depth: only the system writes them.
void strip_media_keys(nlohmann::json& value);

// ---- Reading an object the lead wrote ----

inline constexpr std::size_t kLeadObjectTitleMaxChars = 60;
// The repair loop's bounds: quiet text fixes, and notes held (every note counts, not only the repairs').
inline constexpr std::size_t kLeadObjectQuietFixesMax = 24;
inline constexpr std::size_t kLeadObjectNotesMax = 24;

// A create or revise as the model wrote it. `default_sources` stand in when the model named no key (a revise
// passes the revised object's own); `lenient` is set for a call refused once before and for a part's object.
struct LeadObjectCall {
  std::string_view kind;
  std::string_view title;
  std::span<const std::string> source_keys;
  std::span<const SourceRef> default_sources;
  bool lenient = false;
};

// Builds a picks or sheet object from records the run found: the untouched title, the selections (each an r key or
// an object naming one), and whether a sheet is wanted.
using RecordsObjectBuilder = std::function<std::expected<ParsedLeadObject, LeadObjectRefusal>(
    std::string_view title, std::span<const nlohmann::json> selections, bool sheet)>;

// The object of the call, cleaned, converted and repaired within bounds, with its sources resolved against the
// run; or the refusal the model reads. `canvas` is what a plan's picks may name (empty for a part's object). A
// picks or sheet `data` with `records` goes to `records` when one is given.
std::expected<ParsedLeadObject, LeadObjectRefusal> parse_lead_object(WorkRunHandle& run,
                                                                     std::span<const seams::LeadCanvasObject> canvas,
                                                                     const LeadObjectCall& call, nlohmann::json data,
                                                                     const RecordsObjectBuilder& records = {});

// One recommended item at most, `title` as `name` where the name is missing, and "Label: value" facts as objects.
void normalize_picks_data(nlohmann::json& data);
// Plot points' x, y and y2 (a null y or y2 goes), picks' price amounts and rating values, and sheet cells as texts.
void convert_kind_scalars(std::string_view kind, nlohmann::json& data);
// A list item's `record_source` stays only when it is a text naming a source of the run.
void check_list_record_sources(WorkRunHandle& run, nlohmann::json& data, std::vector<std::string>& notes);
// Keeps of each pick's picture candidates those the run saw as pages; answers how many went.
std::size_t drop_unshown_pictures(::nomvel::core::work::WorkArtifactDataV1& data, WorkRunHandle& run);

// The significant words of a title: lower-cased runs of letters and digits, a plural "s" dropped from words of
// more than three characters, without the common small words; sorted, each once.
std::vector<std::string> title_word_set(std::string_view title);
// The current object of the kind a new one titled so would repeat, leaving out what `part` placed itself; none for
// projects, replies, media and diffs, and none for a title without significant words.
const seams::LeadCanvasObject* find_similar_canvas_object(
    std::span<const seams::LeadCanvasObject> canvas, std::string_view kind, std::string_view title,
    const std::optional<::nomvel::core::work::ids::WorkPartId>& part);

// Folds a reply's Markdown answer into its form, in place: the headline cut to 80 characters; of a text `text`, list
// lines become points (before the given ones), headings, quotes, fences and link marks go, paragraphs are kept apart
// by one empty line, and a text over 480 characters keeps the sentences that fit, the rest leading the points, at most
// five in all. A `text` that is no text leaves text and points as they are.
void shape_reply_text(nlohmann::json& data);

// ---- Picks the canvas already holds ----

// Names are compared trimmed and lower-cased. An item name holding a new name longer than 3 bytes counts, as does a
// new name holding an item name of at least 4 bytes; shorter names count only when equal. 0 for an object that is
// not a current picks object a part placed in this request.
std::size_t count_matching_pick_names(std::span<const std::string> names, const CanvasEntry& entry);
// The first part-placed picks object matching at least half the names with as many items as there are names; none
// when the names match objects of two or more parts, as the lookup does not choose between parts.
const CanvasEntry* find_picks_object_from_one_part(std::span<const CanvasEntry> canvas,
                                                   std::span<const std::string> names);
// The first current picks object the lead placed in this request whose item names equal at least half the names.
const CanvasEntry* find_lead_picks_object_by_names(std::span<const CanvasEntry> canvas,
                                                   std::span<const std::string> names);

// ---- Record media ----

// Gives each pick and list item the recorded picture of the record it cites, as the comparison matrices stored with
// the Work's requests hold it, or marks that one was tried without a settled result; whatever media the model wrote
// goes first. A pick cites its record by `source`, a list item by `record_source`. A list item takes only a
// reference made for this profile and Work, the matrix's own request and artifact, and the cited read. A pick
// marked attempted keeps no picture candidates: its picture is the recorded one or none.
void attach_record_media(ParsedLeadObject& object,
                         std::span<const ::nomvel::core::work::runtime::WorkExecutionFact> requests,
                         const ::nomvel::core::ids::ProfileId& profile, const ::nomvel::core::work::ids::WorkId& work);

}  // namespace nomvel::app::work_lead
