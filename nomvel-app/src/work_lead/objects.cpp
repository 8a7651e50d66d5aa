/*
 * Turns the JSON a lead writes for a work object into typed, validated data with sources and
 * notes, or into a refusal carrying a message and a code. parse_lead_object drives this: clean the
 * JSON, hold it against the kind's schema, replace source keys by positions, then read, validate
 * and repair in a bounded loop. The same JSON value is edited in place from stage to stage, so
 * their order matters, and a shared list of notes records many of the changes. Around it stand
 * text helpers for titles, summaries and clipping, a title comparison that finds a similar object
 * on the canvas, and the shaping of reply text.
 */
#include "nomvel/app/work_lead/objects.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/app/work_lead/records.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/schema.hpp"
#include "nomvel/app/work_lead/seams/lead_canvas.hpp"
#include "nomvel/app/work_lead/value_sources.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/canvas.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/picks.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/json/json.hpp"
#include "objects_text.hpp"

namespace nomvel::app::work_lead {

namespace {

namespace u8 = ::nomvel::core::utf8;

constexpr std::string_view kObjectsEllipsis = "\u2026";

// The missing character at either edge of a text counts as not alphanumeric, which
// strip_markdown_marks relies on for a leading or trailing underscore.
bool objects_is_alnum_at(std::optional<char32_t> c) { return c && u8::is_alphanumeric(*c); }

}  // namespace

std::optional<char32_t> objects_char_at(std::string_view text, std::size_t at) {
  std::size_t pos = at;
  return at < text.size() ? u8::next(text, pos) : std::nullopt;
}

// Walks back from end to the start of the previous UTF-8 character, then decodes it forwards.
// Nothing comes back at the start of the text.
std::optional<char32_t> objects_char_before(std::string_view text, std::size_t end) {
  std::size_t begin = end;
  while (begin > 0) {
    --begin;
    // Bytes of the form 10xxxxxx continue a character, so the walk goes on over them. For the two
    // bytes C3 A9, A9 masks to 0x80 and is passed, C3 masks to 0xC0 and stops the walk.
    if ((static_cast<unsigned char>(text[begin]) & 0xC0) != 0x80) break;
  }
  if (begin == end) return std::nullopt;
  std::size_t pos = begin;
  const std::optional<char32_t> c = u8::next(text, pos);
  // The decoded character must finish exactly at end; stray continuation bytes or a broken
  // sequence give nothing instead of a wrong neighbour.
  return pos == end ? c : std::nullopt;
}

// Drops asterisks and backticks wherever they stand, but an underscore only when it is not inside
// a word. Going byte by byte is fine for UTF-8, since these ASCII marks cannot occur within a
// multi-byte character.
std::string strip_markdown_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '*' || c == '`') continue;
    if (c == '_') {
      std::size_t after = i + 1;
      const std::optional<char32_t> next = after < text.size() ? u8::next(text, after) : std::nullopt;
      // Both neighbours must be alphanumeric for the underscore to stay: "snake_case" is
      // unchanged, while "_note_" becomes "note".
      if (!(objects_is_alnum_at(objects_char_before(text, i)) && objects_is_alnum_at(next))) continue;
    }
    out.push_back(c);
  }
  return out;
}

// Uses the first line that is not blank, without its markdown marks and its leading heading, list
// or quote signs, clipped to a byte limit. A text of blank lines gives nothing.
std::optional<std::string> first_line_summary(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // Moved on before the blank check, so that the continue below still makes progress. After the
    // last line this is one past the size, which ends the loop.
    at = end + 1;
    if (u8::is_blank(line)) continue;
    const std::string unmarked = strip_markdown_marks(line);
    std::string_view rest = unmarked;
    while (!rest.empty() && std::string_view("#-> ").find(rest.front()) != std::string_view::npos) rest.remove_prefix(1);
    return u8::clip_with_ellipsis(u8::trim_white_space(rest), kFirstLineSummaryMaxBytes);
  }
  return std::nullopt;
}

// Makes a title from hyphenated text: "weekly-meal-plan" becomes "Weekly meal plan". Every hyphen
// turns into a space, and only the first character is raised.
std::string title_from_text(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '-') c = ' ';
  }
  std::size_t after_first = 0;
  // after_first is the byte length of the first character, so a multi-byte letter is raised whole.
  // The result is rebuilt by joining because an upper-case form can take a different number of
  // bytes. Text that does not start with a readable character keeps its start.
  if (!spaced.empty() && u8::next(spaced, after_first)) {
    spaced = u8::to_upper_full(std::string_view(spaced).substr(0, after_first)) + spaced.substr(after_first);
  }
  return u8::clip_with_ellipsis(spaced, kTitleFromTextMaxBytes);
}

// Joins the text items of the answer with line breaks and passes over items of other types. An
// answer without text gives an empty string.
std::string answer_text(const agentic::provider_transport::LeadTurnAnswer& answer) {
  std::string joined;
  bool first = true;
  for (const auto& item : answer.items) {
    const auto* text = std::get_if<agentic::provider_transport::LeadText>(&item);
    if (text == nullptr) continue;
    // The flag, not the emptiness of joined, decides on the separator, so an empty text item still
    // adds its own line break between two others.
    if (!first) joined.push_back('\n');
    joined += text->text;
    first = false;
  }
  return std::string(u8::trim_white_space(joined));
}

// Codes other than 1 and 2, zero included, get the general sentence.
std::string_view placement_refusal_text(std::uint8_t code) {
  if (code == 1) return "The work has no room left for more objects; revise existing ones";
  if (code == 2) return "That object was already revised; read the canvas and revise its newest version";
  return "The object could not be placed";
}

// With the names "a" and "b" the message "Placed" becomes "Placed. Left out to place it: a; b";
// without names it comes back as given.
std::string with_left_out_names(std::string_view message, std::span<const std::string> names) {
  std::string out(message);
  if (names.empty()) return out;
  out += ". Left out to place it: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += "; ";
    out += names[i];
  }
  return out;
}

// Strings, arrays and objects pass through unchanged, so a caller that needs text must still check
// the type later. Null becomes an empty string and a boolean becomes yes or no.
nlohmann::json scalar_to_text(const nlohmann::json& value) {
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  // dump writes the number as JSON does, so 2.50 becomes "2.5" and 3 becomes "3".
  if (value.is_number()) return value.dump();
  return value;
}

// The limit counts characters, not bytes, and includes the ellipsis. With a limit of 8, "red,
// apple pie" is first cut to "red, ap", then back to the space as "red,", then loses the comma and
// ends as "red" plus the ellipsis. Text whose characters cannot be counted takes the cutting path
// whatever its length.
std::string clip_at_word(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = u8::trim_white_space(text);
  const std::optional<std::size_t> chars = u8::count_chars(trimmed);
  if (chars && *chars <= limit) return std::string(trimmed);
  // The ellipsis is one character: a limit of nothing leaves no room for it.
  if (limit == 0) return {};
  // One character less than the limit leaves the place for the ellipsis; the zero limit returned
  // above, so the subtraction cannot wrap.
  std::string_view kept = u8::first_chars(trimmed, limit - 1);
  const std::size_t space = kept.rfind(' ');
  // Without a space the cut stays inside the word, since going back further would leave nothing.
  if (space != std::string_view::npos && space > 0) kept = kept.substr(0, space);
  while (!kept.empty() && std::string_view(",;: ").find(kept.back()) != std::string_view::npos) kept.remove_suffix(1);
  return std::string(kept) + std::string(kObjectsEllipsis);
}

// Replaces a link by its label and removes an image entirely, so "see [docs](u)" becomes "see
// docs". A bracket without its "](" and ")" ends the search, and the remainder is copied as it
// stands.
std::string strip_markdown_links(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('[', at);
    if (open == std::string_view::npos) break;
    const std::size_t middle = text.find("](", open + 1);
    const std::size_t close = middle == std::string_view::npos ? middle : text.find(')', middle + 2);
    if (close == std::string_view::npos) break;
    // open > at makes sure the exclamation mark belongs to text not yet copied. It is then left
    // out along with the image.
    const bool image = open > at && text[open - 1] == '!';
    out.append(text.substr(at, (image ? open - 1 : open) - at));
    if (!image) out.append(text.substr(open + 1, middle - open - 1));
    at = close + 1;
  }
  out.append(text.substr(at));
  return std::string(u8::trim_white_space(out));
}

// Removes the two media keys from objects at any depth, whatever their values. Keys are erased
// before the children are pushed, so no pointer to an erased child gets onto the stack.
void strip_media_keys(nlohmann::json& value) {
  // A walk with its own stack: a deeply nested model value cannot exhaust the thread's.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* node = pending.back();
    pending.pop_back();
    if (node->is_object()) {
      node->erase("record_media");
      node->erase("media_attempted");
    }
    if (node->is_object() || node->is_array()) {
      for (auto& child : *node) pending.push_back(&child);
    }
  }
}

// ---- Reading an object the lead wrote ----

namespace {

namespace cw = ::nomvel::core::work;
using json = nlohmann::json;

LeadObjectRefusal objects_refusal(std::string message, std::uint8_t code) {
  return LeadObjectRefusal{std::move(message), code};
}

// The object elements of the three lists whose items carry names, sources and record sources.
template <typename Visit>
void objects_each_element(json& data, Visit&& visit) {
  // Callers pass data of any shape: a value that is not an object, a list that is absent and
  // elements that are not objects are all passed over. A visitor may therefore use object
  // operations on its element without a check.
  if (!data.is_object()) return;
  for (const char* list : {"items", "steps", "rows"}) {
    const auto member = data.find(list);
    if (member == data.end() || !member->is_array()) continue;
    for (json& element : *member) {
      if (element.is_object()) visit(element);
    }
  }
}

// Trims string values at any depth with an explicit stack, as strip_media_keys does; object keys
// are left alone.
void objects_trim_all_strings(json& value) {
  std::vector<json*> pending{&value};
  while (!pending.empty()) {
    json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      const std::string& text = node->get_ref<const std::string&>();
      const std::string_view trimmed = u8::trim_white_space(text);
      // A trim only removes bytes, so equal sizes mean equal text and the assignment can be
      // skipped. The new string is built before the old one, which trimmed points into, is
      // replaced.
      if (trimmed.size() != text.size()) *node = std::string(trimmed);
    } else if (node->is_object() || node->is_array()) {
      for (auto& child : *node) pending.push_back(&child);
    }
  }
}

void objects_unmark_text(json& object, const char* name) {
  const auto member = object.find(name);
  if (member != object.end() && member->is_string()) *member = strip_markdown_marks(member->get<std::string>());
}

void objects_to_text(json& object, const char* name) {
  const auto member = object.find(name);
  if (member != object.end()) *member = scalar_to_text(*member);
}

// Falls back to the byte count when the characters cannot be counted, so length checks get a
// number even for malformed text.
std::size_t objects_chars(std::string_view text) { return u8::count_chars(text).value_or(text.size()); }

// The lines of a text joined by single spaces, blank lines left out.
std::string objects_one_line(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = u8::trim_white_space(text.substr(at, end - at));
    if (!line.empty()) {
      if (!out.empty()) out.push_back(' ');
      out.append(line);
    }
    at = end + 1;
  }
  return out;
}

// A text fix the model need not hear about: a line break joined away, an overlong text cut at a word.
bool objects_quiet_fix(json& data, const cw::WorkFieldFault& fault) {
  if (fault.kind != cw::WorkFieldFaultKind::LineBreak && fault.kind != cw::WorkFieldFaultKind::Length) return false;
  // The data is the caller's own, so the place found in it may change.
  json* text = const_cast<json*>(value_at_field_path(data, fault));
  // The fault may name a place that is not in the JSON or does not hold text; the caller then goes
  // on to a repair with a note.
  if (text == nullptr || !text->is_string()) return false;
  const std::string& old = text->get_ref<const std::string&>();
  std::string fixed;
  if (fault.kind == cw::WorkFieldFaultKind::LineBreak) {
    fixed = objects_one_line(old);
  } else {
    // Without a known limit there is no length to cut to.
    if (!fault.limit) return false;
    fixed = clip_at_word(old, *fault.limit);
  }
  // An unchanged text must report failure, or the loop in objects_read_valid would meet the same
  // fault again and count it as fixed. An emptied text is also left to the noted repair.
  if (fixed.empty() || fixed == old) return false;
  *text = std::move(fixed);
  return true;
}

// Builds the note from the field path and the reason, such as "headline (95 characters; the limit
// is 80)". The word emptied is put in when the repair cleared the element instead of removing or
// cutting something.
std::string objects_repair_note(const cw::WorkFieldFault& fault, bool emptied) {
  std::string detail;
  if (fault.kind == cw::WorkFieldFaultKind::Length && fault.limit) {
    detail = std::to_string(fault.count) + " characters; the limit is " + std::to_string(*fault.limit);
  } else if (fault.kind == cw::WorkFieldFaultKind::LineBreak) {
    detail = "it had a line break";
  } else if (fault.kind == cw::WorkFieldFaultKind::Items && fault.limit) {
    detail = std::to_string(fault.count) + " items; the first " + std::to_string(*fault.limit) + " stay";
  } else {
    detail = std::string(cw::work_object_rule_text(fault.rule));
  }
  const std::string path = fault.path ? cw::fill_field_path_indexes(fault, *fault.path) : std::string();
  return path + (emptied ? " emptied (" : " (") + detail + ")";
}

}  // namespace

// Brings loosely typed scalars to text where plot, picks and sheet data carry them; other kinds
// are unchanged. It passes over parts of an unexpected shape and leaves them to the later typed
// read.
void convert_kind_scalars(std::string_view kind, json& data) {
  if (kind == "plot") {
    const auto series = data.find("series");
    if (series == data.end() || !series->is_array()) return;
    for (json& line : *series) {
      if (!line.is_object()) continue;
      const auto points = line.find("points");
      if (points == line.end() || !points->is_array()) continue;
      for (json& point : *points) {
        if (!point.is_object()) continue;
        objects_to_text(point, "x");
        for (const char* axis : {"y", "y2"}) {
          const auto value = point.find(axis);
          if (value == point.end()) continue;
          // A null axis value is removed, because scalar_to_text would turn it into an empty
          // string, which is a value and not an absence.
          if (value->is_null()) {
            point.erase(value);
          } else {
            *value = scalar_to_text(*value);
          }
        }
      }
    }
  } else if (kind == "picks") {
    // For picks only price.amount and rating.value are converted, so a price of {"amount": 20}
    // ends up with "20". A price or rating that is not an object is left as it is.
    objects_each_element(data, [](json& element) {
      for (const auto& [outer, inner] : {std::pair{"price", "amount"}, std::pair{"rating", "value"}}) {
        const auto member = element.find(outer);
        if (member != element.end() && member->is_object()) objects_to_text(*member, inner);
      }
    });
  } else if (kind == "sheet") {
    objects_each_element(data, [](json& row) {
      const auto cells = row.find("cells");
      if (cells == row.end() || !cells->is_array()) return;
      for (json& cell : *cells) cell = scalar_to_text(cell);
    });
  }
}

namespace {

constexpr std::string_view kObjectsRecordSourceUnknown = "items[].record_source (no source of this request)";

// The keys of the model and of the items, gathered in order without repeats; items then cite them by position.
std::vector<std::string> objects_gather_keys(WorkRunHandle& run, std::span<const std::string> model_keys, json& data,
                                             std::vector<std::string>& notes) {
  // The order of this list is a contract: the number written into an item is an index into it, and
  // parse_lead_object builds its sources in the same order. Model keys come first, and a repeated
  // key keeps its first position.
  std::vector<std::string> keys;
  const auto position_of = [&keys](const std::string& key) -> std::optional<std::size_t> {
    const auto found = std::find(keys.begin(), keys.end(), key);
    return found == keys.end() ? std::nullopt : std::optional<std::size_t>(found - keys.begin());
  };
  for (const std::string& key : model_keys) {
    std::string trimmed(u8::trim_white_space(key));
    if (!position_of(trimmed)) keys.push_back(std::move(trimmed));
  }
  objects_each_element(data, [&](json& element) {
    // A string is replaced by the position of its key, which is added when new. With the keys
    // ["a", "b"], an item source "c" becomes 2. A number is kept as a position already given, and
    // any other type is removed.
    if (const auto source = element.find("source"); source != element.end()) {
      if (source->is_string()) {
        std::string key(u8::trim_white_space(source->get_ref<const std::string&>()));
        std::optional<std::size_t> at = position_of(key);
        if (!at) {
          at = keys.size();
          keys.push_back(std::move(key));
        }
        *source = *at;
      } else if (!source->is_number()) {
        element.erase(source);
      }
    }
    const auto record_source = element.find("record_source");
    if (record_source == element.end()) return;
    // The value is moved out before the erase destroys it. The field is put back at the end only
    // if its key is known and fits.
    const json taken = std::move(*record_source);
    element.erase(record_source);
    std::string key = taken.is_string() ? std::string(u8::trim_white_space(taken.get_ref<const std::string&>())) : "";
    // A record source that is no string or no source of the run costs only this field and a note.
    // An unknown key in source is added all the same and makes parse_lead_object refuse the whole
    // object.
    if (!taken.is_string() || !source_for_key(run, key)) {
      notes.emplace_back(kObjectsRecordSourceUnknown);
      return;
    }
    std::optional<std::size_t> at = position_of(key);
    if (!at) {
      // Only a new key needs room. At the limit the record source goes with a note, because adding
      // it would make the later source count refuse the object.
      if (keys.size() >= kParsedObjectSourcesMax) {
        notes.emplace_back("items[].record_source (source limit)");
        return;
      }
      at = keys.size();
      keys.push_back(std::move(key));
    }
    element["record_source"] = *at;
  });
  return keys;
}

// Every step's pick names a picks object of the canvas and one of its items, or (when lenient) goes with a note.
std::optional<LeadObjectRefusal> objects_check_plan_picks(cw::WorkArtifactDataV1& data,
                                                          std::span<const seams::LeadCanvasObject> canvas, bool lenient,
                                                          std::vector<std::string>& notes) {
  auto* plan = std::get_if<cw::WorkPlanData>(&data);
  if (plan == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < plan->steps.size(); ++i) {
    auto& pick = plan->steps[i].pick;
    if (!pick) continue;
    // The index counts from zero, so an object with 3 items accepts 0 to 2. Id, kind and item
    // count must all match on the same canvas object.
    const bool named = std::any_of(canvas.begin(), canvas.end(), [&](const seams::LeadCanvasObject& object) {
      return object.id == pick->artifact && object.kind == "picks" && object.picks_items > pick->index;
    });
    if (named) continue;
    const std::string at = std::to_string(i);
    if (!lenient) {
      return objects_refusal("plan: steps[" + at +
                                 "].pick names a pick that is not on the canvas; use a picks object id and an item "
                                 "index from it",
                             kObjectRefusedPlanPick);
    }
    // The step itself stays and only its pick is cleared, so the positions of the other steps,
    // which the notes mention, do not shift.
    pick.reset();
    notes.push_back("steps[" + at + "].pick (no such pick on the canvas)");
  }
  return std::nullopt;
}

// Reading, validation and repair, within the loop's bounds.
std::expected<cw::WorkArtifactDataV1, LeadObjectRefusal> objects_read_valid(std::string_view kind, const json& schema,
                                                                            json& data, std::size_t source_count,
                                                                            std::vector<std::string>& notes) {
  // Each round either returns, uses up one quiet fix or adds one note. Both are capped, so the
  // loop ends even if every repair uncovers a new fault.
  std::size_t quiet_fixes = 0;
  while (true) {
    // Fixes are made in the JSON, not in the typed value, so each round has to read the data again
    // before validating it.
    auto typed = nomvel::json::read<cw::WorkArtifactDataV1>(data.dump(), nomvel::json::work_conventions);
    if (!typed) {
      return std::unexpected(
          objects_refusal("data does not match the " + std::string(kind) + " shape: " + typed.error().to_string(),
                          kObjectRefusedShape));
    }
    const auto verdict = cw::validate_work_diagram(*typed, source_count);
    if (verdict) return std::move(*typed);
    const cw::WorkFieldFault& fault = verdict.error();
    // Quiet fixes come first and leave no note. Once they are used up, the same kinds of fault go
    // through the noted repair below.
    if (quiet_fixes < kLeadObjectQuietFixesMax && fault.path && objects_quiet_fix(data, fault)) {
      ++quiet_fixes;
      continue;
    }
    const RepairAction action = repair_action_of(fault, schema);
    // Notes from earlier stages, such as pruned fields, count towards this cap too, so they leave
    // fewer repairs here. At the cap, or when the repair cannot be applied, the fault becomes the
    // refusal and its rule the code.
    if (notes.size() >= kLeadObjectNotesMax || !repair_at_field_path(data, fault, action)) {
      return std::unexpected(
          objects_refusal(std::string(kind) + ": " + cw::render_work_field_fault(fault), fault.rule));
    }
    notes.push_back(objects_repair_note(fault, action == RepairAction::EmptyElement));
  }
}

}  // namespace

// Brings common variants of picks data to one form: a single recommended item, title moved to
// name, and facts as objects with a kind. parse_lead_object runs it before the schema stage, so
// pruning and checking see the converted fields.
void normalize_picks_data(json& data) {
  bool recommended = false;
  objects_each_element(data, [&](json& element) {
    // Only the boolean true counts. The first item that has it keeps it, and the flag is erased
    // from later ones.
    if (const auto flag = element.find("recommended"); flag != element.end() && *flag == true) {
      if (recommended) element.erase(flag);
      recommended = true;
    }
    // A name that is present wins, and title is then left for the later stages. The value is moved
    // out first because erasing the member would destroy it.
    if (!element.contains("name")) {
      if (const auto title = element.find("title"); title != element.end()) {
        json name = std::move(*title);
        element.erase(title);
        element["name"] = std::move(name);
      }
    }
    const auto facts = element.find("facts");
    if (facts == element.end() || !facts->is_array()) return;
    json kept = json::array();
    for (json& fact : *facts) {
      // Splits at the first colon, so "Open: 9:00" gives the label "Open" and the value "9:00".
      // The new object is complete before it replaces the string that text refers to.
      if (fact.is_string()) {
        const std::string& text = fact.get_ref<const std::string&>();
        const std::size_t colon = text.find(':');
        // A text without a colon has no label to split off, so it is dropped, as are facts that
        // are neither text nor an object.
        if (colon == std::string::npos) continue;
        fact = json{{"label", std::string(u8::trim_white_space(std::string_view(text).substr(0, colon)))},
                    {"value", std::string(u8::trim_white_space(std::string_view(text).substr(colon + 1)))}};
      }
      if (!fact.is_object()) continue;
      if (!fact.contains("kind")) fact["kind"] = "text";
      kept.push_back(std::move(fact));
    }
    *facts = std::move(kept);
  });
}

// Removes record sources the run does not know and adds a note for each. Those that pass stay as
// keys here; objects_gather_keys turns them into positions later.
void check_list_record_sources(WorkRunHandle& run, json& data, std::vector<std::string>& notes) {
  objects_each_element(data, [&](json& element) {
    const auto record_source = element.find("record_source");
    if (record_source == element.end()) return;
    if (record_source->is_string() &&
        source_for_key(run, u8::trim_white_space(record_source->get_ref<const std::string&>()))) {
      return;
    }
    element.erase(record_source);
    notes.emplace_back(kObjectsRecordSourceUnknown);
  });
}

// Keeps only the image addresses that is_known_page accepts for this run and returns how many
// went, so the caller can write one note for all of them. Data other than picks gives 0.
std::size_t drop_unshown_pictures(cw::WorkArtifactDataV1& data, WorkRunHandle& run) {
  auto* picks = std::get_if<cw::WorkPicksData>(&data);
  if (picks == nullptr) return 0;
  std::size_t dropped = 0;
  for (cw::WorkPickV1& item : picks->items) {
    const auto unshown = std::remove_if(item.image_candidates.begin(), item.image_candidates.end(),
                                        [&](const std::string& address) { return !is_known_page(run, address); });
    // Counted before the erase, while the distance from the new end to the old one still shows how
    // many were removed.
    dropped += static_cast<std::size_t>(item.image_candidates.end() - unshown);
    item.image_candidates.erase(unshown, item.image_candidates.end());
  }
  return dropped;
}

// The stages run in a fixed order and the first refusal ends the parse. Data is taken by value, so
// the edits do not reach the caller's copy.
std::expected<ParsedLeadObject, LeadObjectRefusal> parse_lead_object(WorkRunHandle& run,
                                                                     std::span<const seams::LeadCanvasObject> canvas,
                                                                     const LeadObjectCall& call, json data,
                                                                     const RecordsObjectBuilder& records) {
  const std::string kind(call.kind);
  // With a records builder given, a picks or sheet call that has a records member is handed to it
  // whole. None of the title, schema or source checks below run for it here.
  if (records && (kind == "picks" || kind == "sheet") && data.is_object() && data.contains("records")) {
    const json& listed = data.at("records");
    std::vector<json> selections;
    const auto take = [&selections](const json& selection) {
      // What does not read as a selection is dropped; the found records' own reading decides the rest.
      if (read_record_selection(selection)) selections.push_back(selection);
    };
    if (listed.is_array()) {
      for (const json& selection : listed) take(selection);
    } else {
      take(listed);
    }
    // Unreadable selections are dropped one at a time, so this refusal comes only when none could
    // be read, an empty list included.
    if (selections.empty()) {
      return std::unexpected(objects_refusal(
          "records lists r keys from reads, each a key or {source, subtitle, facts, annotation, recommended}",
          kObjectRefusedShape));
    }
    return records(call.title, selections, kind == "sheet");
  }

  // Marks are stripped before the trim and the count, so a title made only of asterisks counts as
  // 0 characters and is refused.
  std::string title(u8::trim_white_space(strip_markdown_marks(call.title)));
  const std::size_t title_chars = objects_chars(title);
  if (title_chars < 1 || title_chars > kLeadObjectTitleMaxChars || title.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(objects_refusal("title is " + std::to_string(title_chars) +
                                               " characters; it is one line of 1 to " +
                                               std::to_string(kLeadObjectTitleMaxChars),
                                           kObjectRefusedTitle));
  }
  if (!data.is_object()) {
    return std::unexpected(objects_refusal("data must be an object with the kind's fields", kObjectRefusedShape));
  }
  // A kind written by the lead is discarded so that it cannot disagree with the call. The call's
  // own kind is set again just before the typed read.
  data.erase("kind");

  std::vector<std::string> notes;
  // A kind without a schema skips pruning and the schema check, and is held only to the typed read
  // and the validation.
  const std::optional<json> schema = object_kind_schemas(kind);
  if (kind == "picks") normalize_picks_data(data);
  strip_media_keys(data);
  if (schema) strip_schema_keywords(*schema, data);
  if (kind == "list") check_list_record_sources(run, data, notes);
  if (schema) {
    std::vector<std::string> dropped;
    prune_to_kind_schema(*schema, data, "", dropped);
    for (const std::string& path : dropped) notes.push_back(path + " (not a field of " + kind + ")");
    if (auto fault = check_against_kind_schema(*schema, data, "")) {
      return std::unexpected(objects_refusal(kind + ": " + fault->message, kObjectRefusedShape));
    }
  }
  // White space carries meaning in code and diffs: trimming would take the indentation of a first
  // line or a final line break.
  if (kind != "code" && kind != "diff") objects_trim_all_strings(data);
  objects_unmark_text(data, "headline");
  objects_each_element(data, [](json& element) {
    objects_unmark_text(element, "name");
    objects_unmark_text(element, "title");
  });
  // Comes after the schema check, so the schema sees numbers and booleans as the lead wrote them
  // and the typed read sees them as text.
  convert_kind_scalars(kind, data);
  if (kind == "reply") shape_reply_text(data);

  std::vector<std::string> model_keys(call.source_keys.begin(), call.source_keys.end());
  if (kind == "sheet") {
    const std::vector<RunSource> pages = run_sources(run);
    auto supporting = sheet_value_sources(data, call.source_keys, pages);
    if (!supporting) return std::unexpected(objects_refusal(std::move(supporting).error(), kObjectRefusedSources));
    // The keys of the pages that hold the cells join after the model's own.
    for (std::string& key : *supporting) {
      if (std::find(model_keys.begin(), model_keys.end(), key) == model_keys.end())
        model_keys.push_back(std::move(key));
    }
  }
  // From here on string sources in the items are positions in keys, so sources must be filled in
  // exactly this order with nothing skipped. An unknown key therefore ends the parse.
  const std::vector<std::string> keys = objects_gather_keys(run, model_keys, data, notes);
  std::vector<SourceRef> sources;
  for (const std::string& key : keys) {
    const std::optional<RunSource> source = source_for_key(run, key);
    if (!source) {
      return std::unexpected(objects_refusal(
          "sources: " + key + " is not a source of this run; use the keys search, reads and parts returned",
          kObjectRefusedSources));
    }
    sources.push_back(SourceRef{source->read_id, source->item});
  }
  // The defaults stand in only when neither the model nor an item named a key. Positions the lead
  // wrote as numbers are then validated against the number of defaults.
  if (keys.empty()) sources.assign(call.default_sources.begin(), call.default_sources.end());
  // Checked after the defaults are applied, so they fall under the limit as well.
  if (sources.size() > kParsedObjectSourcesMax) {
    return std::unexpected(objects_refusal("sources has " + std::to_string(sources.size()) + " keys; the limit is " +
                                               std::to_string(kParsedObjectSourcesMax),
                                           kObjectRefusedSources));
  }
  data["kind"] = kind;

  auto typed = objects_read_valid(kind, schema.value_or(json::object()), data, sources.size(), notes);
  if (!typed) return std::unexpected(std::move(typed).error());
  // Needs the typed value, so it can only follow the validation. Data without pictures or links
  // may go without sources.
  if (sources.empty() && cw::artifact_shows_pictures_or_links(*typed)) {
    return std::unexpected(
        objects_refusal(kind + ": pictures and links must come from sources; list the keys they came from in sources",
                        kObjectRefusedUnsourcedMedia));
  }
  if (run_holds_private_reads(run)) {
    if (const std::size_t dropped = drop_unshown_pictures(*typed, run); dropped > 0) {
      notes.push_back(std::to_string(dropped) +
                      " picture address(es) no page showed; use the photo addresses reads returned");
    }
  }
  // Runs on the validated data, as validation knows only the object itself and not the canvas. A
  // lenient call loses the bad pick with a note; any other call is refused.
  if (auto refused = objects_check_plan_picks(*typed, canvas, call.lenient, notes)) {
    return std::unexpected(std::move(*refused));
  }
  return ParsedLeadObject{std::move(title), std::move(*typed), std::move(sources), std::move(notes)};
}

// Reduces a title to its significant words, in lower case, sorted and without repeats. "The Best
// Hotels of Rome" gives best, hotel, rome. The sorted order is needed by the binary search in
// find_similar_canvas_object.
std::vector<std::string> title_word_set(std::string_view title) {
  static constexpr std::array<std::string_view, 16> kSmallWords = {
      "a", "an", "the", "of", "for", "and", "to", "in", "on", "with", "your", "my", "by", "vs", "new", "updated"};
  std::vector<std::string> words;
  std::string word;
  const auto finish = [&] {
    if (word.empty()) return;
    std::string lower = u8::to_lower_full(word);
    word.clear();
    // A rough singular: "hotels" and "hotel" meet, while words of three characters such as "bus"
    // keep their s. It changes words like "glass" too, but in the same way on both sides of a
    // comparison.
    if (objects_chars(lower) > 3 && lower.back() == 's') lower.pop_back();
    if (std::find(kSmallWords.begin(), kSmallWords.end(), lower) != kSmallWords.end()) return;
    words.push_back(std::move(lower));
  };
  std::size_t at = 0;
  while (at < title.size()) {
    const std::size_t begin = at;
    const std::optional<char32_t> c = u8::next(title, at);
    if (!c) {
      finish();
      // Steps over a byte that could not be decoded if the decoder did not move, since otherwise
      // the loop would stand still.
      if (at == begin) ++at;
      continue;
    }
    if (u8::is_alphanumeric(*c)) {
      word.append(title.substr(begin, at - begin));
    } else {
      finish();
    }
  }
  finish();
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

// Returns the first object of the same kind whose title shares at least two thirds of the words of
// the shorter title, or null. The pointer leads into the canvas span and is valid only as long as
// that is.
const seams::LeadCanvasObject* find_similar_canvas_object(std::span<const seams::LeadCanvasObject> canvas,
                                                          std::string_view kind, std::string_view title,
                                                          const std::optional<cw::ids::WorkPartId>& part) {
  static constexpr std::array<std::string_view, 4> kNeverCompared = {"project", "reply", "media", "diff"};
  if (std::find(kNeverCompared.begin(), kNeverCompared.end(), kind) != kNeverCompared.end()) return nullptr;
  const std::vector<std::string> wanted = title_word_set(title);
  for (const seams::LeadCanvasObject& object : canvas) {
    // Objects that have a newer version are passed over, and so are those of the given part.
    // Without a part no object is skipped on that ground.
    if (object.kind != kind || object.newer || (part && object.part == part)) continue;
    const std::vector<std::string> words = title_word_set(object.title);
    const auto& smaller = words.size() < wanted.size() ? words : wanted;
    const auto& larger = words.size() < wanted.size() ? wanted : words;
    // A set without significant words says nothing about what the object holds.
    if (smaller.empty()) continue;
    const std::size_t shared =
        static_cast<std::size_t>(std::count_if(smaller.begin(), smaller.end(), [&](const std::string& w) {
          return std::binary_search(larger.begin(), larger.end(), w);
        }));
    // Two thirds in whole numbers: of 3 words 2 must be shared (6 >= 6), of 2 words both (3 < 4),
    // and a single word must match.
    if (3 * shared >= 2 * smaller.size()) return &object;
  }
  return nullptr;
}

namespace {

constexpr std::size_t kReplyHeadlineChars = 80;
constexpr std::size_t kReplyTextChars = 480;
constexpr std::size_t kReplyPointsMax = 5;

std::size_t reply_chars(std::string_view text) { return u8::count_chars(text).value_or(text.size()); }

// The rest of a list line after its bullet or its number, or nothing for a paragraph line. A number is one or two
// digits whose "." or ")" is the first of either in the line, then a space: "12) x" is a list line, "3.5 x" is not.
std::optional<std::string_view> reply_list_rest(std::string_view line) {
  for (const std::string_view bullet : {"- ", "* ", "+ ", "\u2022 "}) {
    if (line.starts_with(bullet)) return line.substr(bullet.size());
  }
  std::size_t digits = 0;
  while (digits < line.size() && digits < 3 && u8::is_ascii_digit(line[digits])) ++digits;
  // Counting stops at three digits, so "2024. x" is rejected here. The size test guarantees the
  // two characters read on the next line.
  if (digits == 0 || digits > 2 || digits + 1 >= line.size()) return std::nullopt;
  if ((line[digits] != '.' && line[digits] != ')') || line[digits + 1] != ' ') return std::nullopt;
  return line.substr(digits + 2);
}

// The end of the text counts as a gap, so a final full stop closes its sentence. Bytes that cannot
// be decoded do not.
bool reply_sentence_gap(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  std::size_t pos = at;
  const std::optional<char32_t> c = u8::next(text, pos);
  return c && u8::is_white_space(*c);
}

// Cuts after a mark that is followed by white space or the end, and trims each piece. Text left
// after the last cut becomes a sentence of its own.
std::vector<std::string> reply_sentences(std::string_view text) {
  std::vector<std::string> sentences;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The gap keeps "3.5" whole and cuts "Wait... now" only after the last dot. A line break ends
    // a sentence only when more white space follows, as at a blank line, so a simply wrapped line
    // is not split.
    if (std::string_view(".!?\n").find(text[i]) == std::string_view::npos || !reply_sentence_gap(text, i + 1)) continue;
    const std::string_view sentence = u8::trim_white_space(text.substr(begin, i + 1 - begin));
    if (!sentence.empty()) sentences.emplace_back(sentence);
    begin = i + 1;
  }
  const std::string_view last = u8::trim_white_space(text.substr(begin));
  if (!last.empty()) sentences.emplace_back(last);
  return sentences;
}

}  // namespace

// Fits a reply to its limits: a short headline, a text of at most 480 characters and up to five
// points. List lines in the text become points, and sentences that do not fit the text move there
// while there is room. Without a text string only the headline is touched.
void shape_reply_text(nlohmann::json& data) {
  if (!data.is_object()) return;
  if (auto headline = data.find("headline"); headline != data.end() && headline->is_string()) {
    *headline = clip_at_word(headline->get_ref<const std::string&>(), kReplyHeadlineChars);
  }
  const auto text_member = data.find("text");
  if (text_member == data.end() || !text_member->is_string()) return;
  const auto points_member = data.find("points");
  // Remembered because a points member that was present is written back as an array even if
  // nothing is left in it; an absent one is added only when there is something to hold.
  const bool had_points = points_member != data.end();
  std::vector<std::string> given;
  if (had_points && points_member->is_array()) {
    for (const auto& point : *points_member) {
      if (point.is_string()) given.push_back(point.get<std::string>());
    }
  }

  std::vector<std::string> paragraph_lines;
  std::vector<std::string> list_lines;
  const std::string source = text_member->get<std::string>();
  std::string_view rest = source;
  while (true) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = u8::trim_white_space(line);
    // Only the fence lines themselves are dropped; the lines between them are treated like any
    // others.
    if (!line.starts_with("```") && !line.starts_with("~~~")) {
      std::string kept;
      if (const auto listed = reply_list_rest(line)) {
        list_lines.push_back(strip_markdown_links(u8::trim_white_space(*listed)));
      } else {
        const std::size_t start = line.find_first_not_of("#> ");
        if (start != std::string_view::npos) kept = strip_markdown_links(line.substr(start));
        if (!kept.empty()) {
          paragraph_lines.push_back(std::move(kept));
        } else if (!paragraph_lines.empty() && !paragraph_lines.back().empty()) {
          paragraph_lines.emplace_back();
        }
      }
    }
    if (feed == std::string_view::npos) break;
    rest = rest.substr(feed + 1);
  }

  std::string joined;
  for (std::size_t i = 0; i < paragraph_lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += paragraph_lines[i];
  }
  std::string folded;
  for (std::size_t i = 0; i < joined.size();) {
    if (joined.compare(i, 3, "\n\n\n") == 0) {
      folded += "\n\n";
      i += 3;
    } else {
      folded += joined[i++];
    }
  }
  std::string text(u8::trim_white_space(folded));
  std::size_t first_list_line = 0;
  // A reply made only of list lines still needs a text, so the first one takes that place and the
  // points start at the second.
  if (text.empty() && !list_lines.empty()) {
    text = list_lines.front();
    first_list_line = 1;
  }
  std::vector<std::string> points(list_lines.begin() + static_cast<std::ptrdiff_t>(first_list_line), list_lines.end());
  // Points found in the text come before those given, so the given ones are the first to go at the
  // limit.
  points.insert(points.end(), given.begin(), given.end());

  if (reply_chars(text) > kReplyTextChars) {
    const std::vector<std::string> sentences = reply_sentences(text);
    std::string kept;
    std::size_t taken = 0;
    // Takes whole sentences while the joined text stays within the limit. They are joined by
    // single spaces, so paragraph breaks are not kept on this path.
    for (; taken < sentences.size(); ++taken) {
      const std::string next = taken == 0 ? sentences[taken] : kept + " " + sentences[taken];
      if (reply_chars(next) > kReplyTextChars) break;
      kept = next;
    }
    if (taken > 0) {
      text = std::move(kept);
      // With 3 points and 4 sentences left over, room is 2: the first two go in front of the
      // points and the others are dropped. The test keeps the unsigned subtraction from wrapping
      // when there are already five or more.
      const std::size_t room = points.size() >= kReplyPointsMax ? 0 : kReplyPointsMax - points.size();
      const std::size_t moved = std::min(room, sentences.size() - taken);
      points.insert(points.begin(), sentences.begin() + static_cast<std::ptrdiff_t>(taken),
                    sentences.begin() + static_cast<std::ptrdiff_t>(taken + moved));
    } else {
      // Reached when even the first sentence is too long, so it is cut at a word instead and no
      // sentence moves to the points.
      text = clip_at_word(text, kReplyTextChars);
    }
  }
  *text_member = std::move(text);
  if (points.size() > kReplyPointsMax) points.resize(kReplyPointsMax);
  if (!points.empty() || had_points) data["points"] = std::move(points);
}

}  // namespace nomvel::app::work_lead
