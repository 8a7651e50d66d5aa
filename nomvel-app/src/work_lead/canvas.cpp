// The lead's create and revise calls: the rules before the await of the canvas read and the booking after the
// placement. Arguments come from the model: every member is read by its type and a missing or odd one is refused
// or read as absent, never trusted.

#include "nomvel/app/work_lead/canvas.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "nomvel/app/work_lead/claims.hpp"
#include "nomvel/app/work_lead/reply.hpp"

namespace nomvel::app::work_lead {

namespace {

using nlohmann::json;

constexpr std::string_view kCanvasObjectsUnreadText = "The canvas could not be read";

// Gives null both for a missing member and for a value that is no object, so callers can chain
// lookups without checking types. A member that holds JSON null is still found. The pointer
// reaches into the object and is valid only while that object lives unchanged.
const json* canvas_member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// An empty text counts as given; only a missing member or one of another type reads as absent.
std::optional<std::string> canvas_text_member(const json& object, std::string_view name) {
  const json* value = canvas_member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Asks only whether the member is there, not whether it is a usable list: even a null "records"
// counts as given and keeps the records from being completed from the sources.
bool canvas_has_records(const json& arguments) {
  const json* data = canvas_member(arguments, "data");
  return data != nullptr && canvas_member(*data, "records") != nullptr;
}

// The records a picks object's data gives, to match it against the picks already placed.
json canvas_records_of(const json& arguments) {
  const json* data = canvas_member(arguments, "data");
  if (data == nullptr) return json::array();
  return records_from_data_pointer(json{{"data", *data}});
}

// A list that is missing or of another type counts as 0, so it passes the size limits of a part's
// sheet.
std::size_t canvas_list_size(const json* data, std::string_view name) {
  const json* list = data == nullptr ? nullptr : canvas_member(*data, name);
  return list != nullptr && list->is_array() ? list->size() : 0;
}

// A decision carries one of three things, in this order: an answer for the model, a revise request
// to go on with, or a publication to place.
LeadCanvasDecision canvas_answer(ToolCallResult result) { return LeadCanvasDecision{std::move(result), {}, {}}; }

// Turns a create into a revise of an object already placed. It works on a copy, so the request's
// own arguments stay as they were, and the id set here replaces one the model may have sent.
LeadCanvasDecision canvas_revision_of(const cw::ids::WorkArtifactId& id, const json& arguments) {
  auto revised = std::make_shared<json>(arguments.is_object() ? arguments : json::object());
  (*revised)["id"] = id.to_string();
  return LeadCanvasDecision{{}, LeadReviseRequest{std::move(revised)}, {}};
}

// The result points into the view's own list, so the view must outlive it.
const seams::LeadCanvasObject* canvas_find(const seams::LeadCanvasView& view, const cw::ids::WorkArtifactId& id) {
  const auto found = std::find_if(view.objects.begin(), view.objects.end(),
                                  [&](const seams::LeadCanvasObject& object) { return object.id == id; });
  return found == view.objects.end() ? nullptr : &*found;
}

// The newest version of an object; a chain that loops or leaves the view stops at the last object found.
const seams::LeadCanvasObject* canvas_newest(const seams::LeadCanvasView& view, const seams::LeadCanvasObject* object) {
  // A chain through n objects needs at most n - 1 hops, so the bound cuts short only a chain that
  // loops.
  for (std::size_t hops = 0; object->newer && hops < view.objects.size(); ++hops) {
    const seams::LeadCanvasObject* next = canvas_find(view, *object->newer);
    if (next == nullptr) break;
    object = next;
  }
  return object;
}

// Gathers what the placement needs, and beside it what book_lead_publication needs afterwards: the
// fault key, the kind, the notes and, for a reply, the arguments to remember. The parsed object is
// taken by value and emptied field by field.
LeadPublication canvas_publication(const LeadCanvasCall& call, ParsedLeadObject object, std::string kind,
                                   std::string key, std::optional<cw::ids::WorkPartId> part, const json& arguments) {
  LeadPublication publication;
  publication.placement.run = call.lead->handle;
  publication.placement.part = std::move(part);
  publication.placement.title = std::move(object.title);
  publication.placement.evidence = evidence_of_sources(object.sources);
  publication.placement.data = std::move(object.data);
  publication.notes = std::move(object.notes);
  publication.key = std::move(key);
  // Must come before the next line, which moves the kind away.
  publication.reply = kind == "reply";
  publication.kind = std::move(kind);
  if (publication.reply) {
    const json* data = canvas_member(arguments, "data");
    // The replace handler puts a substitute character where the text is not valid UTF-8; the
    // default handler would throw on it.
    publication.reply_argument = data == nullptr ? std::string() : data->dump(-1, ' ', false, json::error_handler_t::replace);
    publication.reply_sources = text_list_argument(canvas_member(arguments, "sources"));
  }
  return publication;
}

}  // namespace

// Makes one link for each source, in the same order and with repeats kept.
std::vector<cw::WorkEvidenceLink> evidence_of_sources(const std::vector<SourceRef>& sources) {
  std::vector<cw::WorkEvidenceLink> links;
  links.reserve(sources.size());
  for (const SourceRef& source : sources) links.push_back({source.read_id, source.item});
  return links;
}

std::vector<std::string> text_list_argument(const json* value) {
  std::vector<std::string> texts;
  if (value == nullptr || !value->is_array()) return texts;
  for (const json& element : *value) {
    // The limit counts the texts kept, not the elements seen: members that are no text are skipped
    // without using it up.
    if (texts.size() >= kStringListArgumentMax) break;
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

// Brings the shapes a model sends to the one the parser reads, an object under "data". For example
// {"kind":"sheet","rows":[]} becomes {"kind":"sheet","data":{"rows":[]}}. Members outside the key
// list, such as "title" and "sources", stay where they are.
json normalise_object_arguments(const json& arguments) {
  json tidy = arguments;
  if (!tidy.is_object()) return tidy;
  if (auto data = tidy.find("data"); data != tidy.end() && data->is_string()) {
    // With exceptions turned off, text that is no JSON gives a discarded value, which is no
    // object, so the original text stays in place.
    json parsed = json::parse(data->get_ref<const std::string&>(), nullptr, false);
    if (parsed.is_object()) *data = std::move(parsed);
  }
  // Looked up again because the step above may just have made it an object. An object under "data"
  // wins, and fields beside it are then left alone rather than merged.
  if (auto data = tidy.find("data"); data != tidy.end() && data->is_object()) return tidy;
  static constexpr std::array<std::string_view, 16> kDataKeys = {
      "items",   "records", "steps", "rows",  "columns", "headline", "text", "points",
      "figures", "facet",   "nodes", "edges", "series",  "language", "code", "calendar"};
  json moved = json::object();
  for (const std::string_view key : kDataKeys) {
    const auto member = tidy.find(key);
    if (member == tidy.end()) continue;
    moved[std::string(key)] = std::move(*member);
    tidy.erase(member);
  }
  // Replaces a "data" that is still a text or a list. When no field was moved, such a value stays
  // for the parser to judge.
  if (!moved.empty()) tidy["data"] = std::move(moved);
  return tidy;
}

// Finds the field a refusal speaks of, so that the run's event can carry it. It looks after the
// first ": ", or through the whole message if there is none, and skips words without a lowercase
// letter. From "sheet: 3 rows[2].name is missing" it skips "3" and gives "rows[2].name".
std::optional<std::string> field_path_of_refusal(std::string_view message) {
  const std::size_t colon = message.find(": ");
  std::string_view rest = colon == std::string_view::npos ? message : message.substr(colon + 2);
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  while (!rest.empty()) {
    const std::size_t begin = rest.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) break;
    rest = rest.substr(begin);
    const std::string_view word = rest.substr(0, rest.find_first_of(kBlanks));
    rest = rest.substr(word.size());
    if (std::none_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; })) continue;
    const bool path = std::all_of(word.begin(), word.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '[' || c == ']';
    });
    // The first word with a lowercase letter decides: if it has a capital or other punctuation,
    // the search ends without a path. A path that is too long is dropped whole, since a shortened
    // one would name another field.
    if (!path || word.size() > RefusedFieldPath::kMaxBytes) return std::nullopt;
    return std::string(word);
  }
  return std::nullopt;
}

// Tells a repeated try from a first one. The decide functions ask this before they note a fault of
// their own, so leniency begins with the call after a refusal.
bool lead_object_faulted_before(LeadRun& lead, std::string_view key) {
  return lead.state.with([&](LeadStateData& data) {
    return std::any_of(data.fault_counts.begin(), data.fault_counts.end(),
                       [&](const auto& entry) { return entry.first == key; });
  });
}

// Runs once an object is placed, so the next call under the same key is judged strictly again.
void clear_lead_object_fault(LeadRun& lead, std::string_view key) {
  lead.state.with([&](LeadStateData& data) {
    std::erase_if(data.fault_counts, [&](const auto& entry) { return entry.first == key; });
  });
}

// Counts the refusal under its key, reports it to the run's observer and words the answer for the
// model. The count is what makes the next call with this key lenient.
ToolCallResult note_lead_call_fault(LeadRun& lead, std::string_view key, std::uint8_t code, std::string_view text) {
  lead.state.with([&](LeadStateData& data) {
    auto found = std::find_if(data.fault_counts.begin(), data.fault_counts.end(),
                              [&](const auto& entry) { return entry.first == key; });
    if (found == data.fault_counts.end()) {
      data.fault_counts.emplace_back(std::string(key), 1);
    } else if (found->second < 0xFF) {
      ++found->second;
    }
  });
  const std::optional<std::string> at = field_path_of_refusal(text);
  // The event carries the code and the field path, not the refusal's text.
  emit_run_event(*lead.handle,
                 run_event::ObjectRefused{code, at ? std::optional(RefusedFieldPath(*at)) : std::nullopt});
  // The hint is added only for the codes that take it; the others return their text alone.
  if (!refusal_takes_retry_hint(code)) return tool_error_result(text);
  return tool_error_result(std::string(text) + "\n" + std::string(kObjectRetryHint));
}

// Settles what can be settled without the canvas. It may change the request, by clearing the part
// of a reply, so it has to run before decide_lead_create reads that part.
LeadCanvasDecision begin_lead_create(const LeadCanvasCall& call, LeadCreateRequest& request) {
  const json& arguments = *request.arguments;
  const std::optional<std::string> kind = canvas_text_member(arguments, "kind");
  if (!kind) return canvas_answer(tool_error_result("kind is required"));
  // A reply belongs to no part.
  if (!request.part_places_own && *kind == "reply") request.part.reset();
  // This also refuses a part's reply or project, so the checks below concern the lead's own calls
  // alone.
  if (request.part_places_own && *kind != "picks" && *kind != "sheet") {
    return canvas_answer(tool_error_result(
        "A part places at most one compact object, picks or a small sheet, and hands every other fact to the lead "
        "in finish's digest"));
  }
  if (!request.part_places_own && *kind == "project") {
    return canvas_answer(
        tool_error_result("A project object comes from describe_project, which reads the folder exactly"));
  }
  if (!request.part_places_own && *kind == "reply") {
    // Once a reply is placed, a further create of one becomes a revise of it, which keeps a single
    // reply in the run. The id is copied out so that the state is not held while the revision is
    // built.
    const std::optional<cw::ids::WorkArtifactId> published =
        call.lead->state.with([](LeadStateData& data) { return data.reply_object; });
    if (published) return canvas_revision_of(*published, arguments);
  }
  // An empty decision means that nothing is settled yet and the create goes on with the canvas
  // view.
  return {};
}

// Looks first for an object that this create should revise, and only then parses the data into a
// new one. The lookups come before the parse, so a create that becomes a revise is not judged here
// and notes no parse fault under the create key.
LeadCanvasDecision decide_lead_create(const LeadCanvasCall& call, const LeadCreateRequest& request,
                                      const std::optional<seams::LeadCanvasView>& view) {
  // A model often writes an object's fields beside "data", or "data" as a text.
  const json arguments = normalise_object_arguments(*request.arguments);
  const std::string kind = canvas_text_member(arguments, "kind").value_or(std::string());
  // Faults are counted by kind and part and not by title, so a model that changes the title on its
  // second try is still recognised.
  const std::string key = "create " + kind + " " + (request.part ? request.part->to_string() : std::string());
  const bool lenient = lead_object_faulted_before(*call.lead, key);
  if (!view) return canvas_answer(tool_error_result(kCanvasObjectsUnreadText));
  if (request.part && std::find(view->request_parts.begin(), view->request_parts.end(), *request.part) ==
                          view->request_parts.end()) {
    return canvas_answer(tool_error_result("part names no part of this request"));
  }
  const std::string title = canvas_text_member(arguments, "title").value_or(std::string());

  // Two empty parts compare equal, so for a lead's call without a part this would match every
  // partless object of the request; that is why the lead's branch uses it only when a part is
  // named.
  const auto of_part = [&](const seams::LeadCanvasObject& object) {
    return object.this_request && object.part == request.part;
  };
  if (request.part_places_own) {
    // A part has one object in a request. A second create of the same kind revises it, and one of
    // another kind is refused.
    const auto placed = std::find_if(view->objects.begin(), view->objects.end(), of_part);
    if (placed != view->objects.end()) {
      if (placed->kind != kind) {
        return canvas_answer(note_lead_call_fault(
            *call.lead, key, kFaultPartAlreadyPlaced,
            "Your part already placed its object (" + placed->title + "); put every other fact in finish's digest"));
      }
      return canvas_revision_of(placed->id, arguments);
    }
  } else {
    if (request.part) {
      // The lead may place several objects for one part, but only one of each kind: a part with a
      // sheet can still get picks, while a second sheet revises the first.
      const auto same = std::find_if(view->objects.begin(), view->objects.end(), [&](const auto& object) {
        return of_part(object) && object.kind == kind;
      });
      if (same != view->objects.end()) return canvas_revision_of(same->id, arguments);
    }
    if (kind == "picks") {
      // Picks are matched by their records first; those that match nothing still go through the
      // title check below.
      if (auto picks = call.canvas->matching_picks(*view, canvas_records_of(arguments))) {
        return canvas_revision_of(picks->id, arguments);
      }
    }
    // An equal title does not make objects of these kinds the same, so a new one is placed beside
    // the old.
    static constexpr std::array<std::string_view, 4> kNoTitleMatch{"diff", "project", "reply", "media"};
    if (std::find(kNoTitleMatch.begin(), kNoTitleMatch.end(), kind) == kNoTitleMatch.end()) {
      if (auto same = call.canvas->same_title_object(*view, kind, title, request.part)) {
        return canvas_revision_of(same->id, arguments);
      }
    }
  }

  json data = arguments.contains("data") ? arguments.at("data") : json();
  if (kind == "picks" || kind == "sheet") {
    json records;
    // Only the copy is changed. The arguments keep what the model sent, so records made from
    // layout rows do not count as given, and the completion from sources below still runs.
    if (records_from_layout_rows(*call.lead->handle, kind, data, records)) data["records"] = std::move(records["records"]);
  }
  // The input points at the data and the view instead of holding them, so both must live until the
  // parse is done.
  seams::LeadObjectInput input{kind,         title,   &data, text_list_argument(canvas_member(arguments, "sources")),
                               std::nullopt, lenient, &*view};
  auto parsed = call.canvas->parse_lead_object(input);
  if (!parsed) return canvas_answer(note_lead_call_fault(*call.lead, key, parsed.error().code, parsed.error().message));
  if (!canvas_has_records(arguments)) call.canvas->complete_records_from_sources(*parsed);

  if (request.part_places_own && kind == "sheet") {
    // Measured on the data handed to the parser, not on the parsed object. Both limits are
    // inclusive: a sheet of exactly kPartSheetRowsMax rows passes.
    const std::size_t rows = canvas_list_size(&data, "rows");
    const std::size_t columns = canvas_list_size(&data, "columns");
    if (rows > kPartSheetRowsMax || columns > kPartSheetColumnsMax) {
      return canvas_answer(note_lead_call_fault(
          *call.lead, key, kFaultPartSheetTooLarge,
          "A part's sheet is small: it has " + std::to_string(rows) + " rows and " + std::to_string(columns) +
              " columns; the limit is " + std::to_string(kPartSheetRowsMax) + " rows and " +
              std::to_string(kPartSheetColumnsMax) + " columns, and the rest goes to the lead in finish's digest"));
    }
  }
  if (auto refused = call.canvas->check_reply_headline(*parsed)) {
    // The first refusal goes back to the model to correct. After any fault under this key, the
    // unfound entries are dropped instead and a note tells how many, so a repeated create can
    // still be placed.
    if (!lenient) return canvas_answer(note_lead_call_fault(*call.lead, key, kFaultReplyHeadline, *refused));
    const std::size_t dropped = call.canvas->drop_unfound_entries(*parsed);
    parsed->notes.push_back(not_found_values_note(dropped));
  }
  return LeadCanvasDecision{{}, {}, canvas_publication(call, std::move(*parsed), kind, key, request.part, arguments)};
}

// Catches a missing or malformed id without needing the canvas. decide_lead_revise parses the id
// again because it needs the value and not just the verdict.
std::optional<ToolCallResult> check_revise_id(const LeadReviseRequest& request) {
  const std::optional<std::string> id = canvas_text_member(*request.arguments, "id");
  if (!id || !cw::ids::WorkArtifactId::parse_canonical(*id)) {
    return tool_error_result("id names an object on the canvas");
  }
  return std::nullopt;
}

LeadCanvasDecision decide_lead_revise(const LeadCanvasCall& call, const LeadReviseRequest& request,
                                      const std::optional<seams::LeadCanvasView>& view) {
  // A model often writes an object's fields beside "data", or "data" as a text.
  const json arguments = normalise_object_arguments(*request.arguments);
  const auto asked = cw::ids::WorkArtifactId::parse_canonical(canvas_text_member(arguments, "id").value_or(""));
  if (!asked) return canvas_answer(tool_error_result("id names an object on the canvas"));
  if (!view) return canvas_answer(tool_error_result(kCanvasObjectsUnreadText));
  const seams::LeadCanvasObject* found = canvas_find(*view, *asked);
  if (found == nullptr) return canvas_answer(tool_error_result("id names no object on this canvas"));
  // The rules below judge the newest version, so a model that still holds an old id changes the
  // object as it now stands. The reference points into the view.
  const seams::LeadCanvasObject& newest = *canvas_newest(*view, found);
  if (newest.kind == "reply" && !newest.this_request) {
    return canvas_answer(
        tool_error_result("A reply belongs to its own request: make a new reply for this one with create"));
  }
  // A diff without a part passes this check and can be revised.
  if (newest.kind == "diff" && newest.part) {
    return canvas_answer(tool_error_result("A diff a part placed is the exact change to the file and stays as it is"));
  }
  if (newest.kind == "project") {
    return canvas_answer(tool_error_result(
        "A project object is an exact reading of its folder: call describe_project again to update it"));
  }
  // Keyed by the id the model sent rather than the newest one, so a second try with the same id
  // finds its earlier fault even if the object has a newer version by then.
  const std::string key = "revise " + asked->to_string();
  const bool lenient = lead_object_faulted_before(*call.lead, key);
  const json data = arguments.contains("data") ? arguments.at("data") : json();
  // The kind comes from the object itself, so a "kind" in the arguments has no effect here, and a
  // missing title keeps the present one.
  seams::LeadObjectInput input{newest.kind, canvas_text_member(arguments, "title").value_or(newest.title),
                               &data,       text_list_argument(canvas_member(arguments, "sources")),
                               newest,      lenient,
                               &*view};
  auto parsed = call.canvas->parse_lead_object(input);
  if (!parsed) return canvas_answer(note_lead_call_fault(*call.lead, key, parsed.error().code, parsed.error().message));
  if (!canvas_has_records(arguments)) call.canvas->complete_records_from_sources(*parsed);
  // Being lenient does not change this step: unlike a create, a revise drops no entries and
  // returns the refusal each time.
  if (auto refused = call.canvas->check_reply_headline(*parsed)) {
    return canvas_answer(note_lead_call_fault(*call.lead, key, kFaultReplyHeadline, *refused));
  }
  LeadPublication publication =
      canvas_publication(call, std::move(*parsed), newest.kind, key, newest.part, arguments);
  // Revises the newest version and not the one asked for, so the chain does not fork. If B already
  // replaced A and the model names A, the new object revises B, while A is kept for the wording of
  // the answer.
  publication.placement.revises = newest.id;
  publication.asked = *asked;
  publication.newest = newest.id;
  return LeadCanvasDecision{{}, {}, std::move(publication)};
}

ToolCallResult book_lead_publication(const LeadCanvasCall& call, const LeadPublication& publication,
                                     const std::expected<cw::ids::WorkArtifactId, cw::WorkRefusal>& placed) {
  // A refused placement leaves the fault count and the remembered reply as they were.
  if (!placed) return tool_error_result(placement_refusal_text(refusal_code(placed.error())));
  clear_lead_object_fault(*call.lead, publication.key);
  if (publication.reply) {
    // This runs for a revised reply as well, so begin_lead_create later finds the id of the latest
    // version and not the first.
    call.lead->state.with([&](LeadStateData& data) {
      data.reply_object = *placed;
      data.reply_argument = publication.reply_argument;
      data.reply_sources = publication.reply_sources;
    });
  }
  // Only a revise sets the asked id, so this tells an update from a new object.
  if (publication.asked) {
    std::string text = "Updated " + publication.kind + ": " + placed->to_string() + " now stands in place of " +
                       publication.asked->to_string();
    // With A asked for, B the newest and C just placed, the answer says that C stands in place of
    // A and that the newest version was B. When A was itself the newest, the addition is left out.
    if (publication.newest && *publication.newest != *publication.asked) {
      text += " (its newest version was " + publication.newest->to_string() + ")";
    }
    return tool_text_result(text);
  }
  // Reached only for a newly created object; an update returned above without touching the run
  // status.
  call.lead->store->set_run_status(kRunStatusPlaced);
  return tool_text_result(with_left_out_names("Placed " + publication.kind + " " + placed->to_string(),
                                              publication.notes));
}

}  // namespace nomvel::app::work_lead
