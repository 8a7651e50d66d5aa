#pragma once
// What the lead's canvas tools ask of the object code: the canvas as the lead sees it, read fresh from the store;
// the parser that turns a call's arguments into a canvas object; the reply headline rule and its lenient form; the
// searches for an object a create should revise instead; the records the run's read sources give; and the words of
// a reply the lead never wrote. No operation awaits but the read, and none is called under a lock.

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/parts.hpp"

namespace nomvel::app::work_lead::seams {

struct UnfinishedReply {
  std::string headline;
  std::string text;
};

// One object of the Work's canvas as the lead sees it.
struct LeadCanvasObject {
  ::nomvel::core::work::ids::WorkArtifactId id;
  std::string kind;
  std::string title;
  std::optional<::nomvel::core::work::ids::WorkPartId> part;
  // Placed by this run.
  bool by_this_run = false;
  // Of the current request (its plan node), as opposed to an earlier one.
  bool this_request = false;
  // The version that stands in its place, when it was revised.
  std::optional<::nomvel::core::work::ids::WorkArtifactId> newer;
  // How many items a picks object offers (a plan step may name one of them); 0 for the other kinds.
  std::size_t picks_items = 0;
  // What the object cites, which a revise without source keys keeps.
  std::vector<SourceRef> sources;
};

struct LeadCanvasView {
  std::vector<LeadCanvasObject> objects;
  // The parts of the current request.
  std::vector<::nomvel::core::work::ids::WorkPartId> request_parts;
  // The part records of the current request, in their order: their states and needs say what each left to do.
  std::vector<::nomvel::core::work::parts::WorkPartFactV1> part_rows;
};

// What a call gives the parser: the kind, the title, the data, the sources' keys; the object it revises, if any.
struct LeadObjectInput {
  std::string kind;
  std::string title;
  const nlohmann::json* data = nullptr;
  std::vector<std::string> sources;
  std::optional<LeadCanvasObject> previous;
  bool lenient = false;
  // The canvas a plan's picks may name; none where the caller read no canvas.
  const LeadCanvasView* view = nullptr;
};

class LeadCanvas {
 public:
  virtual ~LeadCanvas() = default;
  // The Work read through the store and its canvas for this run; nothing when nothing was read.
  virtual asio::awaitable<std::optional<LeadCanvasView>> read_canvas_view() = 0;
  virtual std::expected<ParsedLeadObject, LeadObjectRefusal> parse_lead_object(const LeadObjectInput& input) = 0;
  // Nothing when the object may stand, else the refusal.
  virtual std::optional<std::string> check_reply_headline(const ParsedLeadObject& object) = 0;
  // The object without entries that say a value was not found; answers how many were removed.
  virtual std::size_t drop_unfound_entries(ParsedLeadObject& object) = 0;
  // The first object of the request of the kind whose title matches, under the part rule.
  virtual std::optional<LeadCanvasObject> same_title_object(const LeadCanvasView& view, std::string_view kind,
                                                            std::string_view title,
                                                            const std::optional<core::work::ids::WorkPartId>& part) = 0;
  // An existing picks object whose records the given records match.
  virtual std::optional<LeadCanvasObject> matching_picks(const LeadCanvasView& view, const nlohmann::json& records) = 0;
  // Fills the object's records from the run's read sources.
  virtual void complete_records_from_sources(ParsedLeadObject& object) = 0;
  // A records object from the sources the run read, with its kind; nothing when no record can be used.
  virtual std::optional<ParsedLeadObject> build_records_object() = 0;
  // The headline and text of the reply of a run its lead did not finish.
  virtual UnfinishedReply unfinished_reply_text(std::span<const std::string> placed_titles,
                                                std::span<const ::nomvel::core::work::parts::WorkPartFactV1> parts,
                                                std::uint8_t stop_code) = 0;
};

}  // namespace nomvel::app::work_lead::seams
