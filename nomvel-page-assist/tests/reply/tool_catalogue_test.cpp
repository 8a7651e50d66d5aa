/*
 * Checks three things the model's tool use depends on: the catalogue of tools it is offered, the
 * reading of the arguments it sends back, and the text that lists open tabs. The catalogue tests
 * compare names, descriptions and schema limits with literal values. The argument tests feed JSON
 * to read_tool_arguments, which gives one typed call or nullopt, and show where bad input is
 * dropped or cut and where it refuses the whole call. The listing tests run list_tabs_text over a
 * real ReplyWorkingState, so the handles, noted addresses and allowed address set it leaves behind
 * are checked along with its text.
 */
#include "nomvel/page_assist/reply/tool_catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "nomvel/page_assist/reply/working_state.hpp"

namespace tool_catalogue_test {
namespace {

using namespace nomvel::page_assist;
using nlohmann::json;

// Position counts as well as wording: the later checks reach tools by index, such as tools[2] for
// show_items and tools[7] for restyle. A tool added or moved has to be changed in this table and
// in those indexes.
TEST(PageAssistToolCatalogue, NamesAndDescriptionsInOrderByteForByte) {
  const std::vector<std::pair<std::string, std::string>> expected{
      {"list_tabs", "Lists the open tabs of this Space with their handles, titles and hosts."},
      {"read_page", "Reads one open tab by its handle from list_tabs and returns it as a lettered page."},
      {"show_items",
       "Shows items from a page as numbered cards in the reply and marks each on the page with the same number. Use "
       "for any answer that is a set of things on a page."},
      {"open_tabs",
       "Opens links in new background tabs. Each target is a link passage reference such as a12, or an address you "
       "showed or the person wrote."},
      {"go_to",
       "Moves the tab you are working in to one page, as following a link does, and reads it so you can keep working "
       "there. The target is a link passage reference such as a12, an address the person wrote or a tab listed by "
       "list_tabs, or `search: words` to propose a search on the person's own search engine. Every search needs the "
       "person's approval of its exact query and destination; a refusal must not be worked around. new_tab only when "
       "the person asks for a new tab or the current page must stay."},
      {"act",
       "Runs small steps on one page, in order. Verbs: click, fill, select, check, uncheck, scroll, expand, open, "
       "submit (press Return in a field, as a search box needs after fill). fill and select take a value. scroll "
       "takes a passage, or up or down."},
      {"inspect_style",
       "Returns a page's outline for restyling: its scheme, colours, fonts and regions with their selectors."},
      {"restyle",
       "Proposes a stylesheet for the page's whole site. The person applies it with one click; nothing changes "
       "before that."},
      {"hand_off",
       "Proposes a job for Work, Nomvel's agent workspace, with what it should bring along. Nothing runs until the "
       "person continues."},
  };
  const auto tools = page_assist_tool_catalogue();
  // Stops the test on a length mismatch, since the loop indexes both lists and would read past the
  // end of a shorter one.
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].name, expected[i].first);
    EXPECT_EQ(tools[i].description, expected[i].second);
    EXPECT_FALSE(tools[i].strict) << tools[i].name;
  }
  // The three property descriptions that hold quotation marks of their own.
  EXPECT_EQ(tools[2].parameters["properties"]["items"]["items"]["properties"]["meta"]["description"],
            "Short facts from the page, such as \"#2\", \"749 points\", \"541 comments\".");
  EXPECT_EQ(tools[7].parameters["properties"]["summary"]["description"],
            "What changes, under 60 characters, such as \"Stories as cards\".");
  EXPECT_EQ(tools[8].parameters["properties"]["title"]["description"], "Short, such as \"Nomvel status page\".");
}

// Every object schema, at any depth, with its path for the failure message.
void collect_objects(const json& schema, const std::string& path, std::vector<std::pair<std::string, json>>& out) {
  // The is_object test must come first, because value() throws on JSON that is not an object.
  if (schema.is_object() && schema.value("type", "") == "object") out.emplace_back(path, schema);
  if (!schema.is_object()) return;
  // Names under "properties" are the tool's own, so show_items has a property that is itself
  // called "items". Its element schema is reached in two steps and gets the path
  // "show_items.items[]".
  if (schema.contains("properties")) {
    for (const auto& [key, value] : schema["properties"].items()) collect_objects(value, path + "." + key, out);
  }
  // Here "items" is the schema keyword for an array's elements. The "[]" marks that step, which
  // gives the act step the path "act.steps[]".
  if (schema.contains("items")) collect_objects(schema["items"], path + "[]", out);
}

TEST(PageAssistToolCatalogue, SchemasAreClosedObjectsWithTheirLimits) {
  const auto tools = page_assist_tool_catalogue();
  std::vector<std::pair<std::string, json>> objects;
  for (const auto& tool : tools) collect_objects(tool.parameters, tool.name, objects);
  // A new nested object anywhere in the catalogue changes this count, so it cannot be added
  // without passing through the closed-object checks below.
  EXPECT_EQ(objects.size(), 11U);  // nine tools, the show_items item and the act step
  for (const auto& [path, schema] : objects) {
    EXPECT_EQ(schema["type"], "object") << path;
    EXPECT_TRUE(schema.contains("properties")) << path;
    EXPECT_EQ(schema["additionalProperties"], false) << path;
    // Compares two truths: list_tabs must have no "required" key, and the other ten objects,
    // nested ones included, must have one.
    EXPECT_EQ(schema.contains("required"), path != "list_tabs") << path;
  }
  // The property set is an empty object, which does not compare equal to a null or a missing one.
  EXPECT_EQ(tools[0].parameters["properties"], json::object());
  EXPECT_EQ(tools[2].parameters["properties"]["items"]["maxItems"], 12);
  EXPECT_EQ(tools[2].parameters["properties"]["items"]["items"]["properties"]["meta"]["maxItems"], 4);
  // The limits the schema states are not handled alike when exceeded: the reader cuts a longer
  // target list to eight, but refuses an act call with nine steps.
  EXPECT_EQ(tools[3].parameters["properties"]["targets"]["maxItems"], 8);
  EXPECT_EQ(tools[5].parameters["properties"]["steps"]["maxItems"], 8);
  // JSON arrays compare element by element, so the order of the verbs is fixed too.
  EXPECT_EQ(tools[5].parameters["properties"]["steps"]["items"]["properties"]["verb"]["enum"],
            json({"click", "fill", "select", "check", "uncheck", "scroll", "expand", "open", "submit"}));
  // The schema asks for both keys, while the reader tested below insists on the title alone and
  // accepts an item without a usable ref.
  EXPECT_EQ(tools[2].parameters["properties"]["items"]["items"]["required"], json({"ref", "title"}));
  EXPECT_EQ(tools[7].parameters["required"], json({"page", "summary", "css"}));
  EXPECT_EQ(tools[8].parameters["required"], json({"title", "summary"}));
}

// Builds items with refs a1 to a<count>, where the first `untitled` of them have no title. With 20
// and 5, a1 to a5 lack a title and a6 to a20 are "Item 6" to "Item 20".
json items_of(int count, int untitled) {
  json items = json::array();
  for (int i = 1; i <= count; ++i) {
    json item = {{"ref", "a" + std::to_string(i)}};
    if (i > untitled) item["title"] = "Item " + std::to_string(i);
    items.push_back(item);
  }
  return items;
}

TEST(PageAssistToolArguments, RefusedCallsAndTheirLogName) {
  // Each step is valid alone, so the number of steps is what gets the "nine steps" case refused.
  json steps = json::array();
  for (int i = 0; i < 9; ++i) steps.push_back({{"verb", "scroll"}, {"ref", "down"}});
  const struct {
    const char* name;
    const char* tool;
    json arguments;
  } cases[] = {
      {"empty targets", "open_tabs", {{"targets", json::array()}}},
      {"blank targets only", "open_tabs", {{"targets", {" ", 3, nullptr}}}},
      {"item with ref but no title", "show_items", {{"items", {{{"ref", "a1"}}}}}},
      {"items not an array", "show_items", {{"items", "a1"}}},
      {"empty steps", "act", {{"steps", json::array()}}},
      {"nine steps", "act", {{"steps", steps}}},
      {"step not an object", "act", {{"steps", {{{"verb", "click"}, {"ref", "a1"}}, "click"}}}},
      {"step without a string verb", "act", {{"steps", {{{"verb", 3}}}}}},
      {"step without a verb after a valid one", "act", {{"steps", {{{"verb", "scroll"}}, {{"ref", "a1"}}}}}},
      {"click whose ref is a number", "act", {{"steps", {{{"verb", "click"}, {"ref", 12}}}}}},
      {"step the grammar refuses", "act", {{"steps", {{{"verb", "tap"}, {"ref", "a1"}}}}}},
      {"case of a name", "List_tabs", json::object()},
      {"unknown name", "read_pages", {{"tab", "t1"}}},
      {"blank tab", "read_page", {{"tab", "  "}}},
      {"tab not a string", "read_page", {{"tab", 2}}},
      {"go_to line break", "go_to", {{"target", "https://a.example/\nb"}}},
      {"go_to double space", "go_to", {{"target", "search:  words"}}},
      {"go_to of 2,049 characters", "go_to", {{"target", "https://a.example/" + std::string(2'049 - 18, 'x')}}},
      {"go_to blank", "go_to", {{"target", "   "}}},
      {"go_to arguments not an object", "go_to", json::array()},
      {"css of 24,577 bytes", "restyle", {{"page", "a"}, {"summary", "s"}, {"css", std::string(24'577, 'x')}}},
      {"restyle without summary", "restyle", {{"page", "a"}, {"css", ""}}},
      {"inspect_style blank page", "inspect_style", {{"page", ""}}},
      {"hand_off without summary", "hand_off", {{"title", "t"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_tool_arguments(c.tool, c.arguments), std::nullopt) << c.name;
  }
  // A name that is not exactly in the catalogue, even by the case of one letter, is logged as
  // "unknown" instead of as sent.
  EXPECT_EQ(tool_name_for_log("List_tabs"), "unknown");
  EXPECT_EQ(tool_name_for_log("read_pages"), "unknown");
  EXPECT_EQ(tool_name_for_log("hand_off"), "hand_off");
}

// Reads arguments that should be accepted and returns the call as a T. A refusal or another kind
// of call is reported with the tool and its JSON, and a default T is returned so the caller's
// checks can go on.
template <class T>
T read_as(std::string_view tool, const json& arguments) {
  const auto call = read_tool_arguments(tool, arguments);
  EXPECT_TRUE(call && std::holds_alternative<T>(*call)) << tool << " " << arguments.dump();
  // The check is repeated because EXPECT_TRUE does not stop the function, and std::get throws when
  // the variant holds another type.
  return call && std::holds_alternative<T>(*call) ? std::get<T>(*call) : T{};
}

TEST(PageAssistToolArguments, ItemsSkipUntitledElementsAndKeepTwelve) {
  // Untitled items are dropped before the limit of twelve is applied. Of 20 items, a1 to a5 go,
  // and the next twelve are Item 6 to Item 17; had the limit come first, seven would remain.
  const auto shown = read_as<tool_call::ShowItems>("show_items", {{"items", items_of(20, 5)}});
  ASSERT_EQ(shown.items.size(), 12U);
  EXPECT_EQ(shown.items.front().title, "Item 6");
  EXPECT_EQ(shown.items.back().title, "Item 17");
  EXPECT_EQ(shown.items.front().ref, "a6");

  // Shows the cleaning of one item. Runs of spaces in the title shrink to one, and a numeric ref
  // counts as none. In meta, the number and the blank are skipped and the first four facts left
  // are kept, so "five" and "six" fall away. The 50 m's become 39 and an ellipsis, 40 characters
  // in all.
  const auto meta = read_as<tool_call::ShowItems>(
      "show_items", {{"items",
                      {{{"title", "  A   title "},
                        {"ref", 7},
                        {"meta", {std::string(50, 'm'), 4, "two", " ", "three", "four", "five", "six"}}}}}});
  ASSERT_EQ(meta.items.size(), 1U);
  EXPECT_EQ(meta.items[0].title, "A title");
  EXPECT_EQ(meta.items[0].ref, std::nullopt);
  EXPECT_EQ(meta.items[0].meta, (std::vector<std::string>{std::string(39, 'm') + "\u2026", "two", "three", "four"}));
  // The ref alone gives no item; a missing or empty ref gives an item without one.
  const auto refless = read_as<tool_call::ShowItems>("show_items", {{"items", {{{"title", "T"}, {"ref", ""}}}}});
  ASSERT_EQ(refless.items.size(), 1U);
  EXPECT_EQ(refless.items[0].ref, std::nullopt);
}

TEST(PageAssistToolArguments, TargetsAndGoTo) {
  // The number, the blank and the null do not use up places, so the eight kept are a1 to a8 and
  // the ninth usable target, a9, is dropped without refusing the call.
  json targets = {1, "a1", "  ", nullptr, "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"};
  EXPECT_EQ(read_as<tool_call::OpenTabs>("open_tabs", {{"targets", targets}}).targets,
            (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"}));

  // Spaces around the target are trimmed, unlike the double space inside one, which is refused
  // above. The string "yes" is not a JSON true, so new_tab stays false.
  const auto trimmed = read_as<tool_call::GoTo>("go_to", {{"target", " https://a.example/ "}, {"new_tab", "yes"}});
  EXPECT_EQ(trimmed.target, "https://a.example/");
  EXPECT_FALSE(trimmed.new_tab);
  EXPECT_TRUE(read_as<tool_call::GoTo>("go_to", {{"target", "search: two words"}, {"new_tab", true}}).new_tab);
  // Exactly 2,048 characters, the longest target accepted; one more is refused in the table above.
  const std::string longest = "https://a.example/" + std::string(2'048 - 18, 'x');
  EXPECT_EQ(read_as<tool_call::GoTo>("go_to", {{"target", longest}}).target, longest);
}

TEST(PageAssistToolArguments, ActStepsGoThroughTheStepGrammar) {
  // For a scroll, the ref "up" is read as a direction and not as a passage.
  const auto act = read_as<tool_call::Act>(
      "act", {{"steps", {{{"verb", "fill"}, {"ref", "a3"}, {"value", "milk"}}, {{"verb", "scroll"}, {"ref", "up"}}}}});
  ASSERT_EQ(act.steps.size(), 2U);
  EXPECT_EQ(act.steps[0].verb, PageStepVerb::Fill);
  EXPECT_EQ(act.steps[0].value, "milk");
  EXPECT_EQ(act.steps[1].direction, PageStepDirection::Up);
  // A ref that is no string is no reference: a scroll without one scrolls down.
  const auto scroll = read_as<tool_call::Act>("act", {{"steps", {{{"verb", "scroll"}, {"ref", 12}}}}});
  ASSERT_EQ(scroll.steps.size(), 1U);
  EXPECT_EQ(scroll.steps[0].verb, PageStepVerb::Scroll);
  EXPECT_EQ(scroll.steps[0].direction, PageStepDirection::Down);
  // Eight is the most steps a call may have. The numeric value on each click is no reason to
  // refuse it, whereas a numeric ref on a click is.
  json eight = json::array();
  for (int i = 0; i < 8; ++i) eight.push_back({{"verb", "click"}, {"ref", "a1"}, {"value", 5}});
  EXPECT_EQ(read_as<tool_call::Act>("act", {{"steps", eight}}).steps.size(), 8U);
}

TEST(PageAssistToolArguments, RestyleKeepsTheStylesheetAsSent) {
  // The rule text is 19 bytes long, so the padding brings the stylesheet to 24,576 bytes, the
  // largest accepted. Its line break, double spaces and trailing spaces must all survive, while
  // the page reference beside it is trimmed.
  const std::string css = "a {\n  color:  red }" + std::string(24'576 - 19, ' ');
  ASSERT_EQ(css.size(), 24'576U);
  const auto restyle = read_as<tool_call::Restyle>("restyle", {{"page", " a "}, {"summary", "Dark"}, {"css", css}});
  EXPECT_EQ(restyle.css, css);
  EXPECT_EQ(restyle.page, "a");
  // An empty stylesheet is accepted, so the refused call without a summary above fails for the
  // summary alone. size() counts bytes, which is why the one-character ellipsis adds three.
  EXPECT_EQ(read_as<tool_call::Restyle>("restyle", {{"page", "a"}, {"summary", std::string(200, 's')}, {"css", ""}})
                .summary.size(),
            159U + 3U);  // 159 characters and the three bytes of "…"
}

TEST(PageAssistToolArguments, HandOffCutsEachText) {
  // Makes a text ten characters over its limit, and `cut` gives the expected result, in which the
  // ellipsis takes the last place. For 80, 90 w's become 79 and an ellipsis.
  const auto words = [](std::size_t chars) { return std::string(chars + 10, 'w'); };
  const auto cut = [](std::size_t chars) { return std::string(chars - 1, 'w') + "\u2026"; };
  // Among the tabs, the number and the empty string are skipped. The 17-character handle is cut to
  // 15 characters and an ellipsis, and eight entries are kept, so "t9" is dropped.
  const auto hand_off = read_as<tool_call::HandOff>(
      "hand_off", {{"title", words(80)},
                   {"summary", words(160)},
                   {"tabs", {"t1", 2, "t" + std::string(16, '2'), "", "t3", "t4", "t5", "t6", "t7", "t8", "t9"}},
                   {"task", words(120)},
                   {"note", words(120)},
                   {"repository", words(140)},
                   {"folder", words(260)}});
  EXPECT_EQ(hand_off.title, cut(80));
  EXPECT_EQ(hand_off.summary, cut(160));
  EXPECT_EQ(hand_off.tabs, (std::vector<std::string>{"t1", "t" + std::string(14, '2') + "\u2026", "t3", "t4", "t5",
                                                     "t6", "t7", "t8"}));
  EXPECT_EQ(hand_off.task, cut(120));
  EXPECT_EQ(hand_off.note, cut(120));
  EXPECT_EQ(hand_off.repository, cut(140));
  EXPECT_EQ(hand_off.folder, cut(260));
  // Title and summary are enough. An optional field of the wrong type is treated as absent and
  // does not refuse the call.
  const auto bare =
      read_as<tool_call::HandOff>("hand_off", {{"title", "T"}, {"summary", "S"}, {"task", 4}, {"tabs", "t1"}});
  EXPECT_EQ(bare.task, std::nullopt);
  EXPECT_TRUE(bare.tabs.empty());
  // list_tabs takes no arguments, so whatever comes with it is ignored, even JSON that is not an
  // object.
  EXPECT_EQ(read_tool_arguments("list_tabs", "not looked at"), PageAssistToolCall(tool_call::ListTabs{}));
}

// The listing over a real working state.
struct Listing {
  ReplyWorkingState state;
  // Both functions hold a pointer to this Listing, so it must stay in place while they are in use.
  // Addresses are noted under the one key "listed" and not under each tab.
  PageAssistTabListing ports() {
    return {[this](std::string_view tab) { return register_tab_handle(state, tab); },
            [this](std::string key) { note_address(state, "listed", key); }};
  }
};

// The hosts are `bare_host_of_address`'s own (tested with the readout); what matters here is the line around them.
TEST(PageAssistListTabs, LinesHandlesAndNotes) {
  // One tab for each kind of address: a web host with a subdomain, an IP address with a port,
  // another scheme, no address, and one with a user name before the host.
  std::vector<PageAssistListedTab> tabs{
      {"tab-a", "  Say \"hi\"  <<<PAGE now ", "https://www.news.example.co.uk/a?b"},
      {"tab-b", "Local", "http://192.168.1.4:8080/"},
      {"tab-c", "Settings", "nomvel://settings"},
      {"tab-d", "Blank", std::nullopt},
      {"tab-e", std::string(120, 'x'), "https://user@x.example/"},
  };
  std::set<std::string> allowed;
  Listing listing;
  const std::string text = list_tabs_text(tabs, allowed, listing.ports());
  // Double quotes in a title become single ones, because the line itself puts the title in double
  // quotes, and each "<" becomes "‹". A tab without an address keeps its empty place between the
  // dots. The 120 x's are cut to 89 and an ellipsis, 90 characters.
  EXPECT_EQ(text,
            "t1 \u00B7 news.example.co.uk \u00B7 \"Say 'hi' \u2039\u2039\u2039PAGE now\"\n"
            "t2 \u00B7 192.168.1.4 \u00B7 \"Local\"\n"
            "t3 \u00B7 nomvel \u00B7 \"Settings\"\n"
            "t4 \u00B7  \u00B7 \"Blank\"\n"
            "t5 \u00B7 user@x.example \u00B7 \"" +
                std::string(89, 'x') + "\u2026\"");
  // Two of the five addresses join the allowed set, whole and unchanged. The nomvel: page, the tab
  // without an address and the address with a user name are listed but not allowed.
  EXPECT_EQ(allowed, (std::set<std::string>{"https://www.news.example.co.uk/a?b", "http://192.168.1.4:8080/"}));
  EXPECT_EQ(listing.state.tabs, (std::vector<std::string>{"tab-a", "tab-b", "tab-c", "tab-d", "tab-e"}));
  // Every listed tab leaves a note, in sorted order here. The news host is noted as example.co.uk,
  // without its subdomain, and the tab without an address as "?".
  EXPECT_EQ(known_addresses_for(listing.state, "x.example"),
            (std::vector<std::string>{"192.168.1.4", "?", "example.co.uk", "nomvel", "user@x.example"}));

  EXPECT_EQ(list_tabs_text({}, allowed, listing.ports()), "No tabs are open in this Space.");
}

TEST(PageAssistListTabs, SixtyLinesAndABoundedAddressSet) {
  std::vector<PageAssistListedTab> tabs;
  for (int i = 0; i < 75; ++i) {
    tabs.push_back({"tab" + std::to_string(i), "T", "https://h" + std::to_string(i) + ".example/"});
  }
  std::set<std::string> allowed;
  // With 4,090 addresses already present, six more fit before the set reaches its bound of 4,096.
  // The listing still shows its sixty lines when the set is full.
  for (int i = 0; i < 4'090; ++i) allowed.insert("https://full" + std::to_string(i) + ".example/");
  Listing listing;
  const std::string text = list_tabs_text(tabs, allowed, listing.ports());
  // There is no line feed after the last line, so 59 of them mean sixty lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 59);
  // Handles count from 1 and the hosts from 0, so t60 belongs to h59. Tabs past the sixtieth get
  // no line and no handle.
  EXPECT_TRUE(text.ends_with("t60 \u00B7 h59.example \u00B7 \"T\""));
  EXPECT_EQ(allowed.size(), 4'096U);
  EXPECT_EQ(listing.state.tabs.size(), 60U);
}

}  // namespace
}  // namespace tool_catalogue_test
