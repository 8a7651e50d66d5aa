/*
 * Declares the tools offered to the model, turns the JSON arguments of a call into a typed
 * PageAssistToolCall, and words the answer to list_tabs. The catalogue's schemas only tell the
 * model what to send; read_tool_arguments checks the arguments again by itself, so a limit or
 * field changed in one has to be changed in the other. Small helpers take fields out of the JSON
 * and give an empty result for a missing or wrongly typed one, which the per-tool readers turn
 * into a refusal, a skipped element or an absent option. list_tabs_text also records addresses,
 * handles and sites as it writes its lines.
 */
#include "nomvel/page_assist/reply/tool_catalogue.hpp"

#include <algorithm>
#include <array>

#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/page_assist/policy.hpp"
#include "nomvel/page_assist/readout/page_readout.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {

namespace {

using nlohmann::json;
namespace pt = agentic::provider_transport;

// These caps count characters and are applied by cutting, not by refusing: a longer title is
// shortened and the call still stands. The schemas do not state them.
constexpr std::size_t kItemTitleChars = 140;
constexpr std::size_t kItemMetaChars = 40;
constexpr std::size_t kHandOffTitleChars = 80;
constexpr std::size_t kSummaryChars = 160;
constexpr std::size_t kHandOffTabChars = 16;
constexpr std::size_t kHandOffWordsChars = 120;
constexpr std::size_t kHandOffRepositoryChars = 140;
constexpr std::size_t kHandOffFolderChars = 260;
constexpr std::size_t kListedTitleChars = 90;

// The order is part of the contract: page_assist_tool_catalogue picks names by position, so
// kToolNames[4] must stay go_to. read_tool_arguments compares against its own literals, so a new
// name has to be added there too.
constexpr std::array<std::string_view, 9> kToolNames{
    "list_tabs", "read_page", "show_items", "open_tabs", "go_to", "act", "inspect_style", "restyle", "hand_off",
};

// Only the schema's enum uses this list. What a call may really contain is decided by
// parse_page_step, so a new verb needs both.
constexpr std::array<std::string_view, 9> kStepVerbs{
    "click", "fill", "select", "check", "uncheck", "scroll", "expand", "open", "submit",
};

constexpr std::string_view kPageLetterText = "The page's letter, such as a.";

// Closes the schema to unlisted properties and leaves out "required" when nothing is required. For
// list_tabs this gives a type of object, empty properties and additionalProperties false.
json object_schema(json properties, std::vector<std::string> required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

json string_schema(std::string_view description = {}) {
  json schema = {{"type", "string"}};
  if (!description.empty()) schema["description"] = description;
  return schema;
}

// A `most` of 0 means no maxItems is stated, not that the array must be empty.
json array_schema(json items, std::size_t most, std::string_view description = {}) {
  json schema = {{"type", "array"}, {"items", std::move(items)}};
  if (most > 0) schema["maxItems"] = most;
  if (!description.empty()) schema["description"] = description;
  return schema;
}

pt::LeadToolDefinition definition(std::string_view name, std::string_view description, json parameters) {
  return {std::string(name), std::string(description), std::move(parameters), false};
}

// A JSON string that is not blank once collapsed: the collapsed form.
std::optional<std::string> text_of(const json& value) {
  // Numbers and booleans are not converted: 12 is as absent as a missing field. The type check
  // must come first, as get_ref throws on another type.
  if (!value.is_string()) return std::nullopt;
  std::string collapsed = collapse_text_whitespace(value.get_ref<const std::string&>());
  if (collapsed.empty()) return std::nullopt;
  return collapsed;
}

// A missing key, a value that is not a string and a blank string all give the same empty result,
// so callers need one test only.
std::optional<std::string> text_field(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(key);
  if (found == arguments.end()) return std::nullopt;
  return text_of(*found);
}

std::optional<std::string> cut_text_field(const json& arguments, std::string_view key, std::size_t chars) {
  auto text = text_field(arguments, key);
  if (text) *text = truncate_text_at_word(*text, chars);
  return text;
}

// The pointer leads into `arguments` and owns nothing; it is good only while that JSON lives
// unchanged.
const json* array_field(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_array()) return nullptr;
  return &*found;
}

// The texts among the elements of an array field, in order, at most `most`, each cut to `chars`.
std::vector<std::string> texts_among(const json& arguments, std::string_view key, std::size_t most, std::size_t chars) {
  std::vector<std::string> texts;
  const json* elements = array_field(arguments, key);
  if (!elements) return texts;
  for (const json& element : *elements) {
    // The count is of texts kept, not of elements seen, so blank or non-string elements use up no
    // place: with `most` 2, the elements "", "a", 5, "b", "c" give "a" and "b".
    if (texts.size() == most) break;
    if (auto text = text_of(element)) texts.push_back(truncate_text_at_word(*text, chars));
  }
  return texts;
}

// Unlike text_field, this keeps the string exactly as sent, blank or not, which suits stylesheets
// and text to be typed, where spaces and line breaks count. Callers check that `object` is an
// object first.
std::optional<std::string> string_field(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Lenient by design of its loop: an element that is no object or has no usable title is passed
// over and the rest are kept. The ref may be absent here although the schema requires it. The call
// is refused only when no item is left.
std::optional<PageAssistToolCall> read_show_items(const json& arguments) {
  const json* elements = array_field(arguments, "items");
  if (!elements) return std::nullopt;
  tool_call::ShowItems call;
  for (const json& element : *elements) {
    if (call.items.size() == kToolItemsMost) break;
    if (!element.is_object()) continue;
    auto title = cut_text_field(element, "title", kItemTitleChars);
    if (!title) continue;
    call.items.push_back({text_field(element, "ref"), std::move(*title),
                          texts_among(element, "meta", kToolItemMetaMost, kItemMetaChars)});
  }
  if (call.items.empty()) return std::nullopt;
  return call;
}

std::optional<PageAssistToolCall> read_go_to(const json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const auto target = string_field(arguments, "target");
  if (!target) return std::nullopt;
  // The view points into `target`, which outlives it here; the text is copied into a string only
  // on return.
  const std::string_view trimmed = core::utf8::trim_white_space(*target);
  // The length is counted in characters, not bytes, and a text for which count_chars gives no
  // count is refused. A target that is too long is refused too, not cut, since a shortened address
  // would lead elsewhere.
  const auto chars = core::utf8::count_chars(trimmed);
  if (trimmed.empty() || !chars || *chars > kToolAddressChars) return std::nullopt;
  // A target that collapsing would change hides a line break, a run of spaces or an invisible character.
  if (collapse_text_whitespace(trimmed) != trimmed) return std::nullopt;
  // Only a JSON true asks for a new tab. A missing field or the string "true" means false, and the
  // is_boolean test keeps get<bool> from throwing on other types.
  const auto new_tab = arguments.find("new_tab");
  return tool_call::GoTo{std::string(trimmed),
                         new_tab != arguments.end() && new_tab->is_boolean() && new_tab->get<bool>()};
}

// All or nothing, unlike read_show_items: one bad step refuses the whole call. Steps run in order
// and later ones may rest on earlier ones, so dropping one from the middle would change what the
// others do. Too many steps are likewise refused and not cut to the limit.
std::optional<PageAssistToolCall> read_act(const json& arguments) {
  const json* elements = array_field(arguments, "steps");
  if (!elements || elements->empty() || elements->size() > kToolStepsMost) return std::nullopt;
  tool_call::Act call;
  for (const json& element : *elements) {
    if (!element.is_object()) return std::nullopt;
    const auto verb = string_field(element, "verb");
    if (!verb) return std::nullopt;
    // A missing or non-string ref or value is passed on as absent; parse_page_step decides whether
    // the verb can do without it. The views handed over point into these locals, which live
    // through the call.
    const auto ref = string_field(element, "ref");
    const auto value = string_field(element, "value");
    auto step = parse_page_step(*verb, ref ? std::optional<std::string_view>(*ref) : std::nullopt,
                                value ? std::optional<std::string_view>(*value) : std::nullopt);
    if (!step) return std::nullopt;
    call.steps.push_back(std::move(*step));
  }
  return call;
}

std::optional<PageAssistToolCall> read_restyle(const json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto css = string_field(arguments, "css");
  // Measured in bytes, and refused when over the limit, as a cut could end in the middle of a
  // rule. The text is neither trimmed nor collapsed.
  if (!css || css->size() > kToolStylesheetBytes) return std::nullopt;
  auto page = text_field(arguments, "page");
  auto summary = cut_text_field(arguments, "summary", kSummaryChars);
  if (!page || !summary) return std::nullopt;
  return tool_call::Restyle{std::move(*page), std::move(*summary), std::move(*css)};
}

// Title and summary are required; every other field may be missing or blank and is then left
// empty. Arguments that are no object give no title, so they are refused at the first test.
std::optional<PageAssistToolCall> read_hand_off(const json& arguments) {
  auto title = cut_text_field(arguments, "title", kHandOffTitleChars);
  auto summary = cut_text_field(arguments, "summary", kSummaryChars);
  if (!title || !summary) return std::nullopt;
  return tool_call::HandOff{std::move(*title),
                            std::move(*summary),
                            texts_among(arguments, "tabs", kToolHandOffTabsMost, kHandOffTabChars),
                            cut_text_field(arguments, "task", kHandOffWordsChars),
                            cut_text_field(arguments, "note", kHandOffWordsChars),
                            cut_text_field(arguments, "repository", kHandOffRepositoryChars),
                            cut_text_field(arguments, "folder", kHandOffFolderChars)};
}

}  // namespace

// Builds a fresh list on each call, in the order of kToolNames. nlohmann::json keeps object keys
// sorted, so the order in which properties are written here does not show in the serialised
// schema, while the order of the tools does.
std::vector<pt::LeadToolDefinition> page_assist_tool_catalogue() {
  const json item = object_schema(
      {{"ref", string_schema("The item's main passage, such as a12: its title link when it has one.")},
       {"title", string_schema("The item's name as the page gives it.")},
       {"meta", array_schema(string_schema(), kToolItemMetaMost,
                             R"(Short facts from the page, such as "#2", "749 points", "541 comments".)")}},
      {"ref", "title"});
  // Only the verb is required, because ref and value depend on it: a click takes no value, and a
  // scroll may name a direction in place of a passage.
  const json step =
      object_schema({{"verb", {{"type", "string"}, {"enum", kStepVerbs}}},
                     {"ref", string_schema("The control's passage, such as a7; up or down for a scroll.")},
                     {"value", string_schema()}},
                    {"verb"});
  const json page_letter = string_schema(kPageLetterText);
  std::vector<pt::LeadToolDefinition> tools;
  tools.push_back(definition(kToolNames[0], "Lists the open tabs of this Space with their handles, titles and hosts.",
                             object_schema(json::object(), {})));
  tools.push_back(definition(kToolNames[1],
                             "Reads one open tab by its handle from list_tabs and returns it as a lettered page.",
                             object_schema({{"tab", string_schema("Handle such as t2.")}}, {"tab"})));
  tools.push_back(definition(kToolNames[2],
                             "Shows items from a page as numbered cards in the reply and marks each on the page with "
                             "the same number. Use for any answer that is a set of things on a page.",
                             object_schema({{"items", array_schema(item, kToolItemsMost)}}, {"items"})));
  tools.push_back(
      definition(kToolNames[3],
                 "Opens links in new background tabs. Each target is a link passage reference such as "
                 "a12, or an address you showed or the person wrote.",
                 object_schema({{"targets", array_schema(string_schema(), kToolTargetsMost)}}, {"targets"})));
  tools.push_back(definition(
      kToolNames[4],
      "Moves the tab you are working in to one page, as following a link does, and reads it so you can keep working "
      "there. The target is a link passage reference such as a12, an address the person wrote or a tab listed by "
      "list_tabs, or `search: words` to propose a search on the person's own search engine. Every search needs the "
      "person's approval of its exact query and destination; a refusal must not be worked around. new_tab only when "
      "the person asks for a new tab or the current page must stay.",
      object_schema({{"target", string_schema()}, {"new_tab", {{"type", "boolean"}}}}, {"target"})));
  tools.push_back(definition(kToolNames[5],
                             "Runs small steps on one page, in order. Verbs: click, fill, select, check, uncheck, "
                             "scroll, expand, open, submit (press Return in a field, as a search box needs after "
                             "fill). fill and select take a value. scroll takes a passage, or up or down.",
                             object_schema({{"steps", array_schema(step, kToolStepsMost)}}, {"steps"})));
  tools.push_back(definition(kToolNames[6],
                             "Returns a page's outline for restyling: its scheme, colours, fonts and regions with "
                             "their selectors.",
                             object_schema({{"page", page_letter}}, {"page"})));
  tools.push_back(definition(
      kToolNames[7],
      "Proposes a stylesheet for the page's whole site. The person applies it with one click; nothing changes before "
      "that.",
      object_schema({{"page", page_letter},
                     {"summary", string_schema(R"(What changes, under 60 characters, such as "Stories as cards".)")},
                     {"css", string_schema()}},
                    {"page", "summary", "css"})));
  // The 0 for tabs states no maximum to the model; read_hand_off keeps the first
  // kToolHandOffTabsMost usable handles and drops the rest.
  tools.push_back(definition(
      kToolNames[8],
      "Proposes a job for Work, Nomvel's agent workspace, with what it should bring along. Nothing runs until the "
      "person continues.",
      object_schema({{"title", string_schema(R"(Short, such as "Nomvel status page".)")},
                     {"summary", string_schema("One line on what Work will do.")},
                     {"tabs", array_schema(string_schema(), 0,
                                           "Tab handles to bring, from list_tabs or the attached page (t1).")},
                     {"task", string_schema("Words naming a task of the person's to bring.")},
                     {"note", string_schema("Words naming a note of the person's to bring.")},
                     {"repository", string_schema("A GitHub repository as owner/name.")},
                     {"folder", string_schema("A local folder, such as ~/Dev/project.")}},
                    {"title", "summary"})));
  return tools;
}

// An unknown name and unusable arguments both give nullopt, so the caller cannot tell them apart
// by the result alone. list_tabs takes no arguments and succeeds whatever is sent with it.
std::optional<PageAssistToolCall> read_tool_arguments(std::string_view name, const json& arguments) {
  if (name == "list_tabs") return tool_call::ListTabs{};
  if (name == "read_page") {
    if (auto tab = text_field(arguments, "tab")) return tool_call::ReadPage{std::move(*tab)};
    return std::nullopt;
  }
  if (name == "show_items") return read_show_items(arguments);
  if (name == "open_tabs") {
    if (!array_field(arguments, "targets")) return std::nullopt;
    auto targets = texts_among(arguments, "targets", kToolTargetsMost, kToolAddressChars);
    // An array that holds nothing but blanks or non-strings is refused, so an OpenTabs call has at
    // least one target.
    if (targets.empty()) return std::nullopt;
    return tool_call::OpenTabs{std::move(targets)};
  }
  if (name == "go_to") return read_go_to(arguments);
  if (name == "act") return read_act(arguments);
  if (name == "inspect_style") {
    if (auto page = text_field(arguments, "page")) return tool_call::InspectStyle{std::move(*page)};
    return std::nullopt;
  }
  if (name == "restyle") return read_restyle(arguments);
  if (name == "hand_off") return read_hand_off(arguments);
  return std::nullopt;
}

// Returns the view from kToolNames, never the one passed in. A name made up by the model therefore
// does not reach the log, and the result stays valid after the caller's buffer is gone.
std::string_view tool_name_for_log(std::string_view name) {
  for (const std::string_view known : kToolNames) {
    if (known == name) return known;
  }
  return "unknown";
}

// Does more than write text: it adds the tabs' web addresses to `allowed_addresses`, and for each
// shown tab it calls the listing callbacks that are set.
std::string list_tabs_text(std::span<const PageAssistListedTab> tabs, std::set<std::string>& allowed_addresses,
                           const PageAssistTabListing& listing) {
  for (const PageAssistListedTab& tab : tabs) {
    // Tested before each insert, so this loop never takes the set past the limit. The loop runs
    // over all tabs given, also those beyond the kListedTabsMost that get a line.
    if (allowed_addresses.size() >= kAllowedAddressesMost) break;
    if (tab.address && is_web_page_url(*tab.address)) allowed_addresses.insert(*tab.address);
  }
  std::string text;
  // span::first is undefined for a count above the span's size, so the limit is lowered to the
  // number of tabs.
  const std::size_t shown = std::min(tabs.size(), kListedTabsMost);
  for (const PageAssistListedTab& tab : tabs.first(shown)) {
    const std::string host = tab.address ? bare_host_of_address(*tab.address) : std::string();
    std::string title = truncate_text_at_word(collapse_text_whitespace(tab.title), kListedTitleChars);
    // The title is put in double quotes below, so its own are made single and cannot seem to end
    // it early: Say "hi" becomes Say 'hi'.
    std::ranges::replace(title, '"', '\'');
    // Without a callback the handle is "t?", which resolve_tab_handle refuses because no number
    // follows the t.
    const std::string handle = listing.register_tab_handle ? listing.register_tab_handle(tab.id) : std::string("t?");
    if (!text.empty()) text += '\n';
    text += handle + " \u00B7 " + host + " \u00B7 \"" + neutralise_block_markers(title) + "\"";
    if (listing.note_listed_tab) {
      // The site key falls back in steps: the registrable site, else the bare host, else "?" for a
      // tab with neither. The callback runs once per shown tab, so the same key may be noted
      // several times.
      std::optional<std::string> key = tab.address ? core::registrable_site_of_url(*tab.address) : std::nullopt;
      if (!key && !host.empty()) key = host;
      listing.note_listed_tab(key.value_or("?"));
    }
  }
  if (text.empty()) return "No tabs are open in this Space.";
  return text;
}

}  // namespace nomvel::page_assist
