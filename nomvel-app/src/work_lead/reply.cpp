// The one reply, finish's checks, rows as native records, skills, failed turns and the unfinished run's conclusion.

#include "nomvel/app/work_lead/reply.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {

namespace {

using nlohmann::json;
namespace u8 = ::nomvel::core::utf8;

constexpr std::array<std::string_view, 8> kReplyFinishKeys{"reply",  "reply_sources", "records", "layout",
                                                           "records_title", "say", "followups", "title"};

LeadObjectRefusal reply_refusal(std::string_view text, std::uint8_t code) { return {std::string(text), code}; }

// The pointer borrows from the given object, so it holds only while that object lives unchanged.
// An absent member, or a value that is not an object, gives a null pointer, while a member set to
// JSON null gives a real pointer to a null value. Callers that accept null must test for it
// themselves.
const json* reply_member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool reply_is_integer(const json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

std::vector<std::string> reply_sources_of(const json& arguments) {
  return text_list_argument(reply_member(arguments, "reply_sources"));
}

}  // namespace

// Returns nothing when the arguments may go ahead, otherwise the first refusal met. The order is
// shape and keys, then sources, then the reply, then the records. The canvas parser is used here
// purely as a check: its parsed result is dropped, and nothing is placed.
std::optional<LeadObjectRefusal> check_finish_arguments(seams::LeadCanvas& canvas, const json& arguments) {
  if (!arguments.is_object()) return reply_refusal("finish arguments must be an object", kObjectRefusedShape);
  for (const auto& [key, value] : arguments.items()) {
    if (std::find(kReplyFinishKeys.begin(), kReplyFinishKeys.end(), key) == kReplyFinishKeys.end()) {
      return reply_refusal(
          "finish accepts only reply, reply_sources, records, layout, records_title, say, followups and title; "
          "nothing was published. Select native records by r key, or create other objects separately.",
          kObjectRefusedShape);
    }
  }
  const json* reply = reply_member(arguments, "reply");
  if (const json* sources = reply_member(arguments, "reply_sources")) {
    // Sources without a reply are refused, and so is an explicit null, since it is present but not
    // an array. An empty array beside a reply passes, because all_of holds for an empty range. The
    // string test must come before get, which throws on other types.
    const bool valid = reply != nullptr && sources->is_array() && sources->size() <= kReplySourcesMax &&
                       std::all_of(sources->begin(), sources->end(),
                                   [](const json& key) { return key.is_string() && !key.get<std::string>().empty(); });
    if (!valid) {
      return reply_refusal("reply_sources requires a reply and at most 16 source keys; nothing was published",
                           kObjectRefusedSources);
    }
  }
  if (reply != nullptr) {
    if (!reply->is_object()) return reply_refusal("reply must be an object", kObjectRefusedShape);
    const json* title = reply_member(arguments, "title");
    // The input carries a bare pointer to the reply inside the arguments, so the arguments must
    // outlive the parse. A missing title or one that is not text becomes "Answer", the same
    // default that reply_from_finish_args uses.
    seams::LeadObjectInput input{"reply", title && title->is_string() ? title->get<std::string>() : "Answer", reply,
                                 reply_sources_of(arguments), std::nullopt, false};
    if (auto parsed = canvas.parse_lead_object(input); !parsed) return std::move(parsed).error();
  }
  const json* records = reply_member(arguments, "records");
  const json* layout = reply_member(arguments, "layout");
  const json* records_title = reply_member(arguments, "records_title");
  // Without records the layout and their title would have nothing to apply to, so either one alone
  // is refused. A finish with none of the three ends its checks here.
  if (records == nullptr) {
    if (layout != nullptr || records_title != nullptr) {
      return reply_refusal("layout and records_title require records; nothing was published", kObjectRefusedShape);
    }
    return std::nullopt;
  }
  std::string kind = "picks";
  if (layout != nullptr && layout->is_string()) {
    kind = layout->get<std::string>();
    if (kind != "picks" && kind != "sheet") return reply_refusal("layout must be picks or sheet", kObjectRefusedShape);
  }
  // The parser takes a data object, whereas finish passes the bare list, so the list is wrapped
  // first: records ["r1"] becomes {"records": ["r1"]}. This local must stay alive until the parse
  // below is done, as the input holds only its address.
  const json data{{"records", *records}};
  seams::LeadObjectInput input{kind,
                               records_title && records_title->is_string() ? records_title->get<std::string>()
                                                                           : "Results",
                               &data, {}, std::nullopt, false};
  if (auto parsed = canvas.parse_lead_object(input); !parsed) return std::move(parsed).error();
  return std::nullopt;
}

// Compares two JSON values by depth. Integers are handled before the type test because the same
// number may be held as signed in one value and unsigned in the other. A float never equals an
// integer here, so 1 and 1.0 differ.
bool same_reply_value(const json& a, const json& b) {
  if (reply_is_integer(a) && reply_is_integer(b)) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_integer() && b.is_number_integer()) return a.get<std::int64_t>() == b.get<std::int64_t>();
    // One of them is negative, or both fit the signed range.
    const json& u = a.is_number_unsigned() ? a : b;
    const json& s = a.is_number_unsigned() ? b : a;
    return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::number_float: return a.get<double>() == b.get<double>();
    case json::value_t::array:
      // The sizes are compared first because this form of std::equal walks the second range
      // without knowing its end. Order counts in arrays, and the recursion applies the same number
      // rules to each element.
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_reply_value);
    case json::value_t::object:
      // With equal sizes and unique keys, finding each key of one object in the other is enough,
      // so no second pass the other way is needed.
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        const auto other = b.find(key);
        if (other == b.end() || !same_reply_value(value, *other)) return false;
      }
      return true;
    default: return a == b;
  }
}

// Rebuilds a finish reply in the shape of a create call, with kind, title, data and sources, so
// that later readers handle one form. Sources are copied as they came and default to an empty
// list. Nothing is returned when the reply is absent or not an object.
std::optional<json> reply_from_finish_args(const json& arguments) {
  const json* data = reply_member(arguments, "reply");
  if (data == nullptr || !data->is_object()) return std::nullopt;
  const json* title = reply_member(arguments, "title");
  const json* sources = reply_member(arguments, "reply_sources");
  return json{{"kind", "reply"},
              {"title", title && title->is_string() ? title->get<std::string>() : std::string("Answer")},
              {"data", *data},
              {"sources", sources != nullptr ? *sources : json::array()}};
}

// Decides whether a call carries the run's reply and, if so, writes it to the output. On false the
// output is left as it was. A create call already has the wanted shape and is copied whole.
bool reply_from_lead_call(std::string_view name, const json& arguments, json& reply) {
  if (name == "finish") {
    std::optional<json> made = reply_from_finish_args(arguments);
    if (!made) return false;
    reply = std::move(*made);
    return true;
  }
  if (name == "create") {
    const json* kind = reply_member(arguments, "kind");
    // A part's reply stays with the part; "part": null is no part.
    const json* part = reply_member(arguments, "part");
    if (kind == nullptr || *kind != "reply" || (part != nullptr && !part->is_null())) return false;
    reply = arguments;
    return true;
  }
  return false;
}

// Answers a finish that arrives when a reply may already be out. Nothing is returned if none has
// been published, so the caller can go on. Otherwise the same reply with the same sources gets a
// plain result, and a difference gets an error. The whole comparison runs inside the state
// callback, so it sees one consistent state.
std::optional<ToolCallResult> compare_published_reply(LeadRun& lead, const json& arguments) {
  const json* reply = reply_member(arguments, "reply");
  const std::vector<std::string> sources = reply_sources_of(arguments);
  return lead.state.with([&](LeadStateData& data) -> std::optional<ToolCallResult> {
    if (!data.reply_object) return std::nullopt;
    // With exceptions switched off, text that does not parse yields a discarded value. A missing,
    // empty or unparsable stored argument therefore ends up in the same "absent" state.
    const json stored = data.reply_argument && !data.reply_argument->empty()
                            ? json::parse(*data.reply_argument, nullptr, false)
                            : json(json::value_t::discarded);
    const bool stored_absent = stored.is_discarded();
    // A finish without a reply matches only when no stored argument can be read; one with a reply
    // needs a stored value to equal. The sources are then compared as lists, so the same keys in
    // another order count as different.
    const bool same_argument =
        reply == nullptr ? stored_absent : !stored_absent && same_reply_value(*reply, stored);
    if (same_argument && sources == data.reply_sources) return tool_text_result(kReplyAlreadyPublished);
    return tool_error_result(kDifferentReplyPublished);
  });
}

// Publishes at most one reply for each flag. True means this call did the publishing; false means
// either that the call carries no reply or that the turn already has one.
bool publish_reply_once(std::atomic<bool>& turn_published, std::string_view name, const json& arguments,
                        const std::function<void(LeadCreateRequest)>& publish) {
  auto reply = std::make_shared<json>();
  if (!reply_from_lead_call(name, arguments, *reply)) return false;
  // The flag is set only after the call has proved to carry a reply, so an unrelated call does not
  // use it up. The atomic exchange lets just one of several simultaneous callers see false and go
  // on.
  if (turn_published.exchange(true)) return false;
  publish(LeadCreateRequest{std::move(reply), std::nullopt, false});
  return true;
}

json records_from_data_pointer(const json& value) {
  // The order sets the preference: records win over items when both are arrays. If records exists
  // but is not an array, items is still tried.
  for (const char* pointer : {"/data/records", "/data/items"}) {
    const json::json_pointer at(pointer);
    if (value.is_object() && value.contains(at) && value.at(at).is_array()) return value.at(at);
  }
  return json::array();
}

// The returned view points into the JSON value's own string, so it must be used or copied before
// that value changes or goes away.
std::optional<std::string_view> item_name_of_value(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return std::nullopt;
  return std::string_view(name->get_ref<const std::string&>());
}

std::vector<std::string> picks_item_names(const json& arguments) {
  std::vector<std::string> names;
  const json::json_pointer records("/data/records");
  const json::json_pointer items("/data/items");
  // An array of records takes precedence, even an empty one, and then no item names are reported.
  // Items without a text name are skipped one by one below, so the result can be shorter than the
  // item list.
  if (!arguments.is_object() || (arguments.contains(records) && arguments.at(records).is_array())) return names;
  if (!arguments.contains(items) || !arguments.at(items).is_array()) return names;
  for (const json& item : arguments.at(items)) {
    if (const auto name = item_name_of_value(item)) names.emplace_back(*name);
  }
  return names;
}

// Turns one written row into a record that points at a source of this run. Picks are looked up by
// their name, other layouts by the first cell. The row is turned down if it has a route, lacks a
// text key or names no known source, and the output is written only once the source is found.
bool record_from_row(WorkRunHandle& run, std::string_view layout, const json& row, json& record) {
  if (!row.is_object() || row.contains("route")) return false;
  const json* key = nullptr;
  if (layout == "picks") {
    key = reply_member(row, "name");
  } else {
    const json* cells = reply_member(row, "cells");
    if (cells != nullptr && cells->is_array() && !cells->empty()) key = &cells->front();
  }
  if (key == nullptr || !key->is_string()) return false;
  const std::optional<RunSource> source = source_for_key(run, key->get<std::string>());
  if (!source) return false;
  record = json{{"source", source->key}};
  // Each pair is the row's field and the record's field. A row with why "cheap" and subtitle "two
  // nights" thus yields annotation "cheap" and subtitle "two nights" beside its source; absent
  // fields are left out.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCopied{
      {{"why", "annotation"}, {"subtitle", "subtitle"}, {"facts", "facts"}, {"recommended", "recommended"}}};
  for (const auto& [from, to] : kCopied) {
    const json* value = reply_member(row, from);
    if (value != nullptr && !record.contains(to)) record[std::string(to)] = *value;
  }
  return true;
}

// Converts all rows or none. With three rows of which the second has no source, the result is
// false and the output keeps its old value, because the list is built aside and moved over only at
// the end. An empty list also gives false.
bool records_from_layout_rows(WorkRunHandle& run, std::string_view layout, const json& object, json& records) {
  if (!object.is_object() || object.contains("records")) return false;
  const char* field = layout == "picks" ? "items" : layout == "sheet" ? "rows" : nullptr;
  if (field == nullptr) return false;
  const json* rows = reply_member(object, field);
  if (rows == nullptr || !rows->is_array()) return false;
  json list = json::array();
  for (const json& row : *rows) {
    json record;
    if (!record_from_row(run, layout, row, record)) return false;
    list.push_back(std::move(record));
  }
  if (list.empty()) return false;
  records = json{{"records", std::move(list)}};
  return true;
}

// Both parameters are shared pointers held by value, which keeps the run and the arguments alive
// across the suspension below. An unknown name gives an error listing the available skills, so the
// model can choose again.
asio::awaitable<ToolCallResult> load_skill_for_run(std::shared_ptr<LeadRun> lead,
                                                   std::shared_ptr<const json> arguments) {
  const json* given = reply_member(*arguments, "name");
  const std::string name(given && given->is_string() ? u8::trim_white_space(given->get_ref<const std::string&>())
                                                     : std::string_view());
  const auto skill = std::find_if(lead->skills.begin(), lead->skills.end(),
                                  [&](const seams::LeadSkill& candidate) { return candidate.name == name; });
  if (skill == lead->skills.end()) {
    std::string text = "No skill named " + name + "; the skills are ";
    for (std::size_t i = 0; i < lead->skills.size(); ++i) {
      if (i > 0) text += ", ";
      text += lead->skills[i].name;
    }
    co_return tool_error_result(text);
  }
  // The name is looked up and added in one state callback, so two loads of the same skill cannot
  // both be the first. Marking comes before the awaited store call, which must not run inside that
  // callback.
  const bool first = lead->state.with([&](LeadStateData& data) {
    if (std::find(data.loaded_skills.begin(), data.loaded_skills.end(), name) != data.loaded_skills.end()) return false;
    data.loaded_skills.push_back(name);
    return true;
  });
  // A repeated load skips the stored input and the event but still returns the skill's text.
  if (first) {
    co_await store_step_input(lead->handle, *lead->store, seams::RunInputItem{skill->name, 1, kSkillInputKind});
    emit_run_event(*lead->handle, run_event::SkillLoaded{skill->flags != 0});
  }
  co_return tool_text_result(skill->text);
}

// Maps a failure kind to a category and the words shown to the person. The two numberings differ:
// kind 2 gives category 0, while kinds 0, 1 and 4 share category 4. Kind 7 and unknown kinds share
// category 8 but have different texts.
ModelFailureWording model_failure_wording(std::uint8_t kind) {
  switch (kind) {
    case 2: return {0, "No key is set for the chosen model; add one in Settings \u2192 AI"};
    case 3: return {1, "The model provider refused the key; check it in Settings \u2192 AI"};
    case 11:
      return {2,
              "The model provider's account is out of credit; add credit there or choose another model in Settings "
              "\u2192 AI"};
    case 12:
      return {3,
              "One request is larger than the model provider's plan allows per minute; upgrade the plan there or "
              "choose another model in Settings \u2192 AI"};
    case 0:
    case 1:
    case 4: return {4, "The model provider is limiting requests right now"};
    case 5: return {5, "The model provider is overloaded"};
    case 8: return {6, "The model could not be reached"};
    case 6: return {7, "The work has grown too large for one turn"};
    case 7: return {8, "The model provider refused the request"};
    default: return {8, "The model's turn could not be used"};
  }
}

WorkRunStep model_failure_step(WorkRunHandle& run, std::uint8_t kind, std::optional<cw::runtime::WorkUsage> usage) {
  const ModelFailureWording wording = model_failure_wording(kind);
  WorkRunStep step = begin_run_step(run, cw::runtime::step_kind::Turn{}, cw::runtime::WorkStepStatus::Failed,
                                    std::nullopt, work_file_time_now(run));
  step.usage = std::move(usage);
  step.note = std::string(wording.text);
  // The categories up to 7 are the store's model faults; the rest is told by its words alone.
  if (wording.category <= static_cast<std::uint8_t>(cw::runtime::WorkModelFaultV1::TooLarge)) {
    // For example, kind 6 has category 7 and sets a model fault, whereas kind 7 has category 8 and
    // leaves the fault unset, so only the note tells what happened.
    step.model_fault = static_cast<cw::runtime::WorkModelFaultV1>(wording.category);
  }
  return step;
}

// The output limit has its own sentence only if a reply was published; in other cases the canvas
// decides. The order matters, as a run with a reply also may have objects on the canvas.
std::string_view conclusion_text(std::uint8_t stop_code, bool reply_published, bool canvas_has_objects) {
  if (stop_code == kLeadStopOutputLimit && reply_published) {
    return "The reply is ready; further details could not be completed.";
  }
  if (canvas_has_objects) return "I stopped here; what I found is on the canvas.";
  return "I couldn't finish this; the reply says why.";
}

// True when this run has placed nothing but replies, yet has gathered sources that could be shown.
// Objects of other runs are ignored, and an empty canvas also qualifies, since all_of holds for an
// empty range.
bool records_object_due(WorkRunHandle& run, const seams::LeadCanvasView& view) {
  const bool only_replies = std::all_of(view.objects.begin(), view.objects.end(), [](const auto& object) {
    return !object.by_this_run || object.kind == "reply";
  });
  return only_replies && run.with_core([](WorkRunCore& core) { return !core.sources.empty(); });
}

std::vector<std::string> placed_titles(const seams::LeadCanvasView& view) {
  std::vector<std::string> titles;
  for (const seams::LeadCanvasObject& object : view.objects) {
    if (object.by_this_run && !object.newer) titles.push_back(object.title);
  }
  return titles;
}

// Sends the canvas's own wording through the same parser as a model's reply, so both meet the same
// checks. If that parse fails, nothing is returned and the caller has no reply to publish.
std::optional<LeadPublication> unfinished_reply_publication(const LeadCanvasCall& call,
                                                            const seams::LeadCanvasView& view,
                                                            std::uint8_t stop_code) {
  const seams::UnfinishedReply words =
      call.canvas->unfinished_reply_text(placed_titles(view), view.part_rows, stop_code);
  const json data{{"headline", words.headline}, {"text", words.text}};
  auto parsed = call.canvas->parse_lead_object(
      seams::LeadObjectInput{"reply", std::string(kUnfinishedReplyTitle), &data, {}, std::nullopt, false});
  if (!parsed) return std::nullopt;
  LeadPublication publication;
  publication.placement.run = call.lead->handle;
  publication.placement.title = std::move(parsed->title);
  publication.placement.data = std::move(parsed->data);
  publication.kind = "reply";
  publication.reply = true;
  return publication;
}

// Unlike the reply above, this publication carries evidence built from the record sources. It
// leaves kind and the reply flag at their defaults, so it does not count as the reply.
std::optional<LeadPublication> records_publication(const LeadCanvasCall& call) {
  std::optional<ParsedLeadObject> records = call.canvas->build_records_object();
  if (!records) return std::nullopt;
  LeadPublication publication;
  publication.placement.run = call.lead->handle;
  publication.placement.title = std::move(records->title);
  publication.placement.data = std::move(records->data);
  publication.placement.evidence = evidence_of_sources(records->sources);
  return publication;
}

WorkRunStep conclusion_step(WorkRunHandle& run, std::string_view text) {
  WorkRunStep step = begin_run_step(run, cw::runtime::step_kind::Finish{}, cw::runtime::WorkStepStatus::Succeeded,
                                    std::nullopt, work_file_time_now(run));
  step.note = std::string(text);
  return step;
}

}  // namespace nomvel::app::work_lead
