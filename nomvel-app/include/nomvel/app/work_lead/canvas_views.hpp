#pragma once
// The canvas as the lead's model sees it: the objects its Work's requests published, the short listing of the current
// ones in the lead's context, the whole objects `read_canvas` returns (their source positions as the run's keys,
// within one answer budget), and the words of a message draft handed to a page. All of it works on copies of the
// Work's stored requests and never fails: what cannot be read becomes an error element or one of two refusals.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_lead {

class WorkRunHandle;

// One published object of the canvas, with what the run adds to the stored record.
struct CanvasEntry {
  ::nomvel::core::work::artifact::WorkArtifactV1 object;
  // The kind's name as the model writes it ("picks", "sheet", ...).
  std::string kind;
  std::vector<SourceRef> sources;
  // The name of the request's part record that placed the object.
  std::optional<std::string> part_title;
  // No other entry names this one as its previous version.
  bool current = true;
  // Placed in the request the run is working on.
  bool this_request = false;
};

// Every object each request's publish steps name, in request and step order (a request's first stored object of an
// identifier), the versions another entry replaces marked not current.
std::vector<CanvasEntry> collect_canvas_entries(
    std::span<const ::nomvel::core::work::runtime::WorkExecutionFact> requests,
    const std::optional<::nomvel::core::work::ids::WorkExecutionId>& current);

inline constexpr std::size_t kCanvasListedMax = 60;
inline constexpr std::size_t kCanvasListedLineBytes = 110;
// One line per current entry, the newest 60 in collection order, after "(N older objects not listed)" when there
// are more: `- <id> <kind> "<title>" · part P · N items · updated · this request — <first line>`.
std::string list_canvas_objects_for_lead(std::span<const CanvasEntry> entries);

inline constexpr std::size_t kCanvasReadBudgetBytes = 24'576;
inline constexpr std::string_view kCanvasNoSuchObject = "no such object on this canvas";
inline constexpr std::string_view kCanvasReadAlone = "too large to return with the others; read it alone";
// The `read_canvas` answer: a JSON list of one element per requested id, in order; an object that would take the
// answer past 24,576 bytes is an error element, and later smaller ones may still fit. Source keys are minted
// through the run.
std::string read_canvas_objects(WorkRunHandle& run, std::span<const CanvasEntry> entries,
                                std::span<const std::string> requested);

inline constexpr std::string_view kDraftIdRefusal = "draft is the id of a draft object on this canvas";
inline constexpr std::string_view kNotADraftRefusal = "that object is not a draft";
// The words of the newest version of a draft (the person's revision when there is one): "To: ..." and
// "Subject: ..." lines when present, then "Body:" for an email or "Message:" and the body; else a refusal.
std::expected<std::string, std::string> render_message_draft(
    std::span<const ::nomvel::core::work::runtime::WorkExecutionFact> requests,
    const std::optional<::nomvel::core::work::ids::WorkExecutionId>& current, std::string_view draft);

}  // namespace nomvel::app::work_lead
