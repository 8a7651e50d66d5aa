/*
 * Gathers the objects that publish steps put on the canvas into one flat list of entries, then
 * serves three needs from it: a short text listing of the objects in force, a JSON array with the
 * content of requested ones, and the plain text of a message draft. Whether an object is still in
 * force depends on the whole list, since a later entry may revise an earlier one. The listing and
 * the reader take a list already collected, while the draft renderer collects its own from the
 * requests.
 */
#include "nomvel/app/work_lead/canvas_views.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <variant>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/artifact_json.hpp"
#include "nomvel/core/work/plain_text.hpp"

namespace nomvel::app::work_lead {
namespace {

namespace cw = ::nomvel::core::work;
namespace rt = cw::runtime;
namespace u8 = ::nomvel::core::utf8;
using json = nlohmann::json;

// The result points into `entries`, so it lives no longer than the storage behind the span. For an
// object published twice, the first entry is returned.
const CanvasEntry* canvas_views_find(std::span<const CanvasEntry> entries, const cw::ids::WorkArtifactId& id) {
  const auto found = std::ranges::find_if(entries, [&](const CanvasEntry& entry) { return entry.object.id == id; });
  return found == entries.end() ? nullptr : &*found;
}

// The entry that replaces `entry`, followed at most once per entry, so a chain that loops still ends.
const CanvasEntry& canvas_views_newest(std::span<const CanvasEntry> entries, const CanvasEntry& entry) {
  const CanvasEntry* at = &entry;
  for (std::size_t steps = 0; steps < entries.size(); ++steps) {
    // With B revising A and C revising B, a start at A moves to B, then to C, then finds nothing
    // and stops. When two entries revise the same object, the one earlier in the list wins.
    const auto newer = std::ranges::find_if(entries, [&](const CanvasEntry& other) {
      return other.object.revises && *other.object.revises == at->object.id;
    });
    if (newer == entries.end()) break;
    at = &*newer;
  }
  return *at;
}

// What a listed object holds, as "3 items": only the kinds whose size tells the model something.
std::optional<std::string> canvas_views_count(const cw::WorkArtifactDataV1& data) {
  if (const auto* diagram = std::get_if<cw::WorkDiagramData>(&data))
    return fmt::format("{} nodes", diagram->nodes.size());
  if (const auto* picks = std::get_if<cw::WorkPicksData>(&data)) return fmt::format("{} items", picks->items.size());
  if (const auto* plan = std::get_if<cw::WorkPlanData>(&data)) return fmt::format("{} steps", plan->steps.size());
  if (const auto* list = std::get_if<cw::WorkListData>(&data)) return fmt::format("{} items", list->items.size());
  if (const auto* sheet = std::get_if<cw::WorkSheetData>(&data)) return fmt::format("{} rows", sheet->rows.size());
  return std::nullopt;
}

// The first line of the object's plain text that says more than its title.
std::optional<std::string> canvas_views_first_line(const cw::artifact::WorkArtifactV1& object) {
  const std::string text = cw::work_artifact_plain_text(object.data);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    const std::string_view line = u8::trim_white_space(rest.substr(0, feed));
    if (!line.empty() && line != object.title) return u8::clip_with_ellipsis(line, kCanvasListedLineBytes);
    if (feed == std::string_view::npos) break;
    rest = rest.substr(feed + 1);
  }
  return std::nullopt;
}

// A JSON integer may be held as signed or unsigned, so both forms are accepted, but not -1 or 2.0.
// The caller reads the value as unsigned, where a negative number would turn into a huge one.
bool canvas_views_is_position(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

json canvas_views_error(std::string_view requested, std::string_view error) {
  return json{{"error", error}, {"id", requested}};
}

// The object as `read_canvas` returns it, its source positions written as the keys the model cites them by.
std::optional<json> canvas_views_element(WorkRunHandle& run, std::span<const CanvasEntry> entries,
                                         const CanvasEntry& entry) {
  const auto written = cw::write_work_artifact_data(entry.object.data);
  if (!written) return std::nullopt;
  // With exceptions turned off, text that cannot be parsed gives a discarded value, which must be
  // tested before use.
  json data = json::parse(*written, nullptr, false);
  if (data.is_discarded()) return std::nullopt;
  strip_media_keys(data);
  // Keys stand in the same order as `entry.sources`, so a source position in the data is also an
  // index here.
  std::vector<std::string> keys;
  keys.reserve(entry.sources.size());
  for (const SourceRef& source : entry.sources) keys.push_back(mint_source_key(run, source.read_id, source.item, {}));
  for (const char* list : {"items", "steps", "rows"}) {
    const auto elements = data.find(list);
    if (elements == data.end() || !elements->is_array()) continue;
    for (json& element : *elements) {
      if (!element.is_object()) continue;
      for (const char* member : {"source", "record_source"}) {
        const auto at = element.find(member);
        if (at == element.end() || !canvas_views_is_position(*at)) continue;
        const std::uint64_t position = at->get<std::uint64_t>();
        // With two sources, position 1 is replaced by the second key, while position 2 is out of
        // range and stays a number.
        if (position < keys.size()) *at = keys[static_cast<std::size_t>(position)];
      }
    }
  }
  json element = {{"data", std::move(data)},
                  {"id", entry.object.id.to_string()},
                  {"kind", entry.kind},
                  {"sources", std::move(keys)},
                  {"title", entry.object.title}};
  // This names the end of the revision chain, so a reader holding A, replaced by B and then C, is
  // sent straight to C.
  if (!entry.current) element["newer_version"] = canvas_views_newest(entries, entry).object.id.to_string();
  return element;
}

}  // namespace

std::vector<CanvasEntry> collect_canvas_entries(std::span<const rt::WorkExecutionFact> requests,
                                                const std::optional<cw::ids::WorkExecutionId>& current) {
  std::vector<CanvasEntry> entries;
  for (const rt::WorkExecutionFact& request : requests) {
    const bool this_request = current && request.id == *current;
    for (const rt::WorkStepFact& step : request.steps) {
      // An object that was stored but that no publish step names gets no entry.
      if (std::get_if<rt::step_kind::Publish>(&step.kind) == nullptr) continue;
      for (const cw::ids::WorkArtifactId& id : step.artifacts) {
        const auto object = std::ranges::find_if(
            request.artifacts, [&](const cw::artifact::WorkArtifactV1& stored) { return stored.id == id; });
        if (object == request.artifacts.end()) continue;
        CanvasEntry entry;
        entry.object = *object;
        entry.kind = std::string(cw::to_string(cw::kind_of(object->data)));
        // Evidence order must be kept, because the object's data refers to its sources by their
        // position in this list.
        for (const auto& link : object->evidence)
          entry.sources.push_back(SourceRef{link.extraction_id, link.source_id});
        if (object->part) {
          const auto part =
              std::ranges::find_if(request.parts, [&](const auto& row) { return row.id == *object->part; });
          if (part != request.parts.end()) entry.part_title = part->title;
        }
        entry.this_request = this_request;
        entries.push_back(std::move(entry));
      }
    }
  }
  // Replacement needs a second pass because the revising object may come later than the one it
  // revises, even in another request. If the list holds A and B, and B revises A, `replaced` is
  // {A}, so A is no longer current and B is.
  std::vector<cw::ids::WorkArtifactId> replaced;
  for (const CanvasEntry& entry : entries) {
    if (entry.object.revises) replaced.push_back(*entry.object.revises);
  }
  std::ranges::sort(replaced);
  for (CanvasEntry& entry : entries) entry.current = !std::ranges::binary_search(replaced, entry.object.id);
  return entries;
}

std::string list_canvas_objects_for_lead(std::span<const CanvasEntry> entries) {
  std::vector<const CanvasEntry*> listed;
  for (const CanvasEntry& entry : entries) {
    if (entry.current) listed.push_back(&entry);
  }
  std::string out;
  std::size_t skipped = 0;
  // The tail of the list is kept. With three objects over the limit, `skipped` is 3 and the loop
  // below starts at index 3.
  if (listed.size() > kCanvasListedMax) {
    skipped = listed.size() - kCanvasListedMax;
    out += fmt::format("({} older objects not listed)\n", skipped);
  }
  for (std::size_t i = skipped; i < listed.size(); ++i) {
    const CanvasEntry& entry = *listed[i];
    out += fmt::format("- {} {} \"{}\"", entry.object.id.to_string(), entry.kind, entry.object.title);
    if (entry.part_title) out += " \u00b7 part " + *entry.part_title;
    if (const auto count = canvas_views_count(entry.object.data)) out += " \u00b7 " + *count;
    if (entry.object.revises) out += " \u00b7 updated";
    if (entry.this_request) out += " \u00b7 this request";
    if (const auto line = canvas_views_first_line(entry.object)) out += " \u2014 " + *line;
    out += '\n';
  }
  return out;
}

std::string read_canvas_objects(WorkRunHandle& run, std::span<const CanvasEntry> entries,
                                std::span<const std::string> requested) {
  json answer = json::array();
  std::size_t total = 0;
  for (const std::string& asked : requested) {
    // A malformed id, an unknown one and an object that cannot be turned into JSON all end in the
    // same error.
    const auto id = cw::ids::WorkArtifactId::parse_canonical(u8::trim_white_space(asked));
    const CanvasEntry* entry = id ? canvas_views_find(entries, *id) : nullptr;
    std::optional<json> element = entry ? canvas_views_element(run, entries, *entry) : std::nullopt;
    if (!element) {
      answer.push_back(canvas_views_error(asked, kCanvasNoSuchObject));
      continue;
    }
    // Each element is weighed alone, so a large one gives way and the smaller ones after it may still fit.
    const std::size_t bytes = element->dump().size();
    // Only accepted elements use up the budget. If it were 100 bytes and the elements took 60, 50
    // and 30, the first would be kept, the second refused because 110 is too many, and the third
    // kept at 90.
    if (total + bytes > kCanvasReadBudgetBytes) {
      answer.push_back(canvas_views_error(asked, kCanvasReadAlone));
      continue;
    }
    total += bytes;
    answer.push_back(std::move(*element));
  }
  return answer.dump();
}

std::expected<std::string, std::string> render_message_draft(std::span<const rt::WorkExecutionFact> requests,
                                                             const std::optional<cw::ids::WorkExecutionId>& current,
                                                             std::string_view draft) {
  const std::vector<CanvasEntry> entries = collect_canvas_entries(requests, current);
  const auto id = cw::ids::WorkArtifactId::parse_canonical(u8::trim_white_space(draft));
  const CanvasEntry* entry = id ? canvas_views_find(entries, *id) : nullptr;
  if (entry == nullptr) return std::unexpected(std::string(kDraftIdRefusal));
  const CanvasEntry& newest = canvas_views_newest(entries, *entry);
  const cw::WorkArtifactDataV1* data = &newest.object.data;
  // The person's own revision of the draft is what goes out.
  bool revised = false;
  // The edit is looked up under the newest version's id, so an edit made to a version since
  // replaced is not used. The first match in request order wins, and `revised` carries the stop to
  // the outer loop, since the inner break leaves only its own.
  for (const rt::WorkExecutionFact& request : requests) {
    for (const rt::WorkArtifactUserState& state : request.user_artifacts) {
      if (state.artifact == newest.object.id && state.edited_data) {
        data = &*state.edited_data;
        revised = true;
        break;
      }
    }
    if (revised) break;
  }
  // The kind is tested after the edit is chosen, so it is the edited data that has to be a draft.
  const auto* message = std::get_if<cw::WorkDraftData>(data);
  if (message == nullptr) return std::unexpected(std::string(kNotADraftRefusal));
  std::string text;
  if (message->to && !message->to->empty()) text += "To: " + *message->to + "\n";
  if (message->subject && !message->subject->empty()) text += "Subject: " + *message->subject + "\n";
  text += message->destination == cw::WorkDraftDestinationV1::Email ? "Body:\n" : "Message:\n";
  text += message->body;
  return text;
}

}  // namespace nomvel::app::work_lead
