/*
 * Builds the list of tools a model is offered while it leads a run: a name, a description the
 * model reads and a JSON Schema for the arguments. lead_tool_catalog calls one builder per tool
 * and puts lead_finish_tool last, handing it the schema of a reply. The builders put their fields
 * together from small schema helpers and close them with object_parameters, so an argument that is
 * not listed breaks the schema. The kinds of object come from lead_object_kinds, and
 * object_data_schema turns them into the choice of shapes that create accepts.
 * native_records_schema serves two tools, as one more shape for create's data and as the source of
 * finish's records field. No state is kept between calls; a catalog is built from scratch each
 * time.
 */
#include "nomvel/app/work_lead/prompt.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "lead_finish_tool.hpp"
#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_lead/schema.hpp"
#include "nomvel/core/work/browse_collections.hpp"

namespace nomvel::app::work_lead {
namespace {

using json = nlohmann::json;

// How the prompt texts name the application's own code, as against the model: it binds evidence and copies values.
#define NOMVEL_PROMPT_NATIVE_WORD "Nomvel"

// Description set on the anyOf that object_data_schema returns, so the model meets it on create's
// data field. It tells the model when to send records and when to write items itself; the schema
// accepts both and cannot express that choice.
constexpr std::string_view kPromptObjectDataText =
    "Picks or a sheet of extracted records: data.records in desired order (r keys a read returned, with subtitle, "
    "facts and annotation from what you read); " NOMVEL_PROMPT_NATIVE_WORD
    " copies names, prices, links and images. Write items yourself only for a shape records cannot carry, such as "
    "a flight's route. Other objects use their kind schema.";

// Description of finish's reply_sources. That the field needs a reply beside it is said only in
// these words, since the tool's required list names just say.
constexpr std::string_view kPromptReplySourcesText =
    "Existing s keys supporting the final reply; " NOMVEL_PROMPT_NATIVE_WORD
    " binds their original evidence. Requires reply.";

#undef NOMVEL_PROMPT_NATIVE_WORD

// One entry per line of create's description, in this order. Adjacent literals join into one entry
// and only a comma starts the next, so a comma dropped between entries merges two kinds, and one
// added inside an entry splits it. The size is written out: an entry too many does not compile,
// while one too few leaves an empty view at the end, which prompt_create_description would print
// as a blank last line. Limits and field names quoted here are plain text, so a change to a kind's
// schema has to be carried over by hand.
constexpr std::array<std::string_view, 11> kPromptKindsGuide = {
    "Each kind's data follows the schema whose title is the kind; limits are characters and items, and nothing is "
    "ever cut to fit.",
    "- reply: the answer on top of the result, published first once the facts stand. text is one to three plain "
    "sentences with only **bold** and `code`; figures are key numbers shown large; points are short lines. One per "
    "request.",
    "- picks: things to choose between, never facts about one thing. The subtitle says what the item is (Entire loft "
    "in the Mission, Starfighter set) and never repeats its price or facts. An item without its own photo gets its "
    "maker's or seller's logo_host. price.was is the price before a reduction, only when the source shows one. route "
    "is for flights and trains. At most one item is recommended.",
    "- plan: time-ordered steps (an itinerary, a roadmap, weeks of study). A step that falls on a day gives it as "
    "date (YYYY-MM-DD) beside when; calendar true draws it as a calendar, only for many dated sessions over weeks (a "
    "study or training plan); a trip or a project stays a timeline. Advice sits on the step it belongs to; pick "
    "points a step at an item of a picks object (0-based index).",
    "- list: items without time order; from says where an item came from (app, who, when, a quote, a link back). "
    "Practice questions are style questions: each title is the question and its detail the answer.",
    "- sheet: real data in typed columns, one string per cell (numbers as plain decimals, yes_no one of yes, no, "
    "partial, unknown, rating like 4/5, empty when unknown); money columns name a currency. No sentences.",
    "- plot: a chart; basis says what the values are and where they come from, knowledge is true when they are your "
    "own knowledge. Never empty or all equal.",
    "- diagram: nodes with ids that edges name; vendor is a bare host only when the node is a real product.",
    "- subject: the one thing the request is about, shaped like its service. noun is the service's word (Pull "
    "request, Issue, Thread, Email), reference its handle (acme/billing#482), state its status in the service's "
    "words with a tone (active: open, in progress; done: merged, resolved; waiting: draft, in review; blocked: "
    "failing, changes requested; closed), people the named people that matter with their role (Author, Assignee, "
    "From), never a placeholder for no one, facts the few values that matter (Changed files, Checks, Comments), "
    "summary one to three plain sentences on what it is, url its own address.",
    "- code, diff: exact text in one of the code languages. document: only when the person asked for text. draft: a "
    "message shaped like its destination; its subject field is for email only. media: an image, a video or audio at "
    "its https url.",
    "sources lists the keys (s3, s7) of the sources the object rests on, and an item's source names one of those "
    "keys. Pictures and links must come from those sources. An object without sources is your own knowledge and "
    "holds no pictures or links."};

// The value kinds a requested column may have, written into the schema by records_request_schema.
// A word added here is at once offered to the model, so the code that reads the request has to
// know it too.
constexpr std::array<std::string_view, 4> kPromptRecordValueKinds = {"text", "url", "image_url", "money"};
// The words allowed for a column's extraction. The field is not in the column's required list, so
// a request may leave it out.
constexpr std::array<std::string_view, 2> kPromptRecordExtractions = {"verbatim", "generate"};

json prompt_string() { return json{{"type", "string"}}; }

// The description is guidance for the model and checks nothing. A format named in it, such as an
// ISO code, is not enforced by the schema.
json prompt_string(std::string_view description) { return json{{"type", "string"}, {"description", description}}; }

// Puts the limit in the schema itself as maxLength, which JSON Schema counts in characters, not
// bytes. The limit is not repeated in the description, so a caller that wants the model to read it
// in words must write it there.
json prompt_bounded_string(std::size_t max_length, std::string_view description) {
  return json{{"type", "string"}, {"maxLength", max_length}, {"description", description}};
}

// Starts from an explicit array so that a single value still gives a list, as enum requires. The
// order of the values is the order the model sees.
json prompt_enum_string(std::initializer_list<std::string_view> values) {
  json list = json::array();
  for (const std::string_view value : values) list.push_back(value);
  return json{{"type", "string"}, {"enum", std::move(list)}};
}

// Sets no limit on the number of items or their length; a caller that needs one builds its array
// schema by hand, as reply_sources in lead_finish_tool does.
json prompt_string_list() { return json{{"type", "array"}, {"items", prompt_string()}}; }

// Works on its own copy of the schema and returns it, so a temporary can be passed straight in. A
// description the schema already had is replaced.
json prompt_described(json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

// Joins the opening sentence and the guide with a newline before each entry, so the text has no
// newline at its end. With eleven entries the result is twelve lines.
std::string prompt_create_description() {
  std::string text = "Places one object on the canvas and returns its id.";
  for (const std::string_view line : kPromptKindsGuide) {
    text += '\n';
    text += line;
  }
  return text;
}

// Only query is required. The 400 characters are stated in the description and not as maxLength,
// so a longer query still fits the schema. freshness is a closed choice of four words, and leaving
// it out asks for results of any age.
ToolSpec prompt_web_search() {
  return tool_spec(
      "web_search",
      "Searches the web on the person's search engine and returns its ranked results: each result's title, address "
      "and the engine's snippet, with a source key. Snippets are the engine's, not the pages': web_fetch the best one "
      "to three results before you rely on a fact. When the engine's page cannot be used, it returns a short cited "
      "summary instead. One question per search, naming the subject and what you need; never several questions "
      "joined. When you know the page (a site's pricing, docs or product page), read it with web_fetch instead of a "
      "site: search, and never search again in other words for what a search did not find. Several searches in one "
      "turn run in parallel.",
      object_parameters(
          {{"query", prompt_string("At most 400 characters.")},
           {"freshness",
            prompt_described(prompt_enum_string({"day", "week", "month", "year"}), "Only recent results.")}},
          {"query"}));
}

// url alone gives a plain read; records adds a request for typed rows in the form
// records_request_schema describes. That nested object has its own required fields, which apply
// only when records is sent.
ToolSpec prompt_web_fetch() {
  return tool_spec(
      "web_fetch",
      "Reads one identified public page: cited facts, or native rows with records (including prices and photos). Use "
      "the given/observed URL or a site's plain address without a query. Several reads can run together. Use a "
      "browser part for navigation, filters, forms or the person's accounts; a known product page needs no helper or "
      "second read.",
      object_parameters({{"url", prompt_string()}, {"records", records_request_schema()}}, {"url"}));
}

ToolSpec prompt_start_part() {
  // One flat object serves stays, flights and stores, so no field is marked required: a stay needs
  // place and dates, a store only query, and the schema cannot tell which is meant. The
  // description lists the fields for each case instead. Unknown fields are refused, which keeps
  // the model to these names.
  json search{{"type", "object"},
              {"additionalProperties", false},
              {"properties",
               {{"place", prompt_string("City and area as a person writes it: San Francisco, CA.")},
                {"checkin", prompt_string()},
                {"checkout", prompt_string()},
                {"adults", json{{"type", "integer"}, {"minimum", 1}, {"maximum", 16}}},
                {"from", prompt_string("IATA airport code: WAW.")},
                {"to", prompt_string()},
                {"depart", prompt_string()},
                {"return", prompt_string()},
                {"cabin", prompt_enum_string({"economy", "premium", "business", "first"})},
                {"query", prompt_string("Words to search a store for: star wars millennium falcon.")},
                {"currency", prompt_string("ISO code for prices: USD.")}}},
              {"description",
               "For a browser part that searches stays, flights or a store: the search as typed fields. The helper "
               "then opens the site's own results page with them, with no date picker. Stays: place, checkin, "
               "checkout, adults. Flights: from, to (IATA codes), depart, return (omit for one way), adults, cabin. "
               "Store: query. Dates as YYYY-MM-DD."}};
  // title, helper and goal are required, while brief, service, draft, records and search are
  // optional. The statement that at most four parts run at once is text for the model; nothing in
  // this builder enforces it, so it has to match the limit used where parts are run. search is
  // moved into the properties, as this is its last use.
  return tool_spec(
      "start_part",
      "Starts a part: a helper that does one purpose of the job on its own and returns a digest of facts with source "
      "keys, and at most one compact object it placed at the end of its row (picks or a small sheet). Start several "
      "in one turn to run them in parallel; at most four run at once and the rest wait. Build the result from its "
      "digest and object, and point plan steps at its picks. A part that could not do its job says what it needs; "
      "its row shows the fix.",
      object_parameters(
          {{"title", prompt_bounded_string(
                         24, "The part's short name on the canvas: Stay, Flights, Entry, Slack, GitHub, Code.")},
           {"helper",
            prompt_described(
                prompt_enum_string({"browser", "research", "computer", "connection"}),
                "browser: web pages and the person's own signed-in sites (listings, prices, photos, inboxes, forms up "
                "to the app's Confirm). research: searches and public pages, returns a cited digest. computer: the "
                "folders the person granted (files, commands, git, gh). connection: an installed CLI or connected "
                "service.")},
           {"goal", prompt_bounded_string(200, "What the part finds or does, shown on the canvas.")},
           {"brief", prompt_bounded_string(
                         1200, "Every fact the helper needs: dates, travellers, budget, places, preferences, what to "
                               "return.")},
           {"service", prompt_string("The site's bare host (example.com) or the connection's name, when known.")},
           {"draft", prompt_string("The id of a draft object on the canvas the part sends or posts exactly as it "
                                   "stands; the part reads it itself, so never copy its words into the brief.")},
           {"records", prompt_described(prompt_string_list(),
                                        "Fields to return for each thing found: name, price, rating, photo, url, "
                                        "dates, and what decides the choice (condition, specs).")},
           {"search", std::move(search)}},
          {"title", "helper", "goal"}));
}

// The enum of kinds and the shapes allowed for data are both built from lead_object_kinds, so a
// kind added there reaches both. The schema does not tie the two together: kind may say plan while
// data matches another shape. The first entry of the guide tells the model that data follows the
// schema titled with the kind.
ToolSpec prompt_create() {
  // enum begins as an empty array and the loop appends the names, which keeps it an array whatever
  // the number of kinds.
  json kind = json{{"type", "string"}, {"enum", json::array()}};
  for (const std::string_view name : lead_object_kinds()) kind["enum"].push_back(name);
  return tool_spec(
      "create", prompt_create_description(),
      object_parameters(
          {{"kind", std::move(kind)},
           {"title", prompt_bounded_string(60, "What the object is, in a few words: Your trip, Homes near YC, "
                                               "Monthly cost by provider.")},
           {"data", object_data_schema(lead_object_kinds())},
           {"sources", prompt_described(prompt_string_list(), "Keys of the sources the object rests on.")},
           {"part", prompt_string("The id of the part that found these things, when a part did.")}},
          {"kind", "title", "data"}));
}

// The arguments carry an id and no kind, so data is described as a plain object and the model is
// pointed to create's schema for the exact shape. Whether the new data suits the object can be
// known only once the id has been looked up. title and sources are optional, and data is meant to
// be complete, not a patch.
ToolSpec prompt_revise() {
  return tool_spec(
      "revise",
      "Replaces an object with a newer version that stands where it stood; the person sees it was updated. data is "
      "the complete new data of the same kind. Use it for follow-ups that change something already made: cheaper "
      "flights, the chosen provider marked on the diagram, a step added to the plan. Read the object first.",
      object_parameters(
          {{"id", prompt_string()},
           {"data", json{{"type", "object"},
                         {"description", "The complete new data, in the schema create gives for the object's kind."}}},
           {"title", prompt_string("Only when the object's subject itself changed; the object keeps its name "
                                   "otherwise, and its update shows what changed.")},
           {"sources", prompt_string_list()}},
          {"id", "data"}));
}

// The required list is empty because a call without arguments is the normal way to list the
// canvas. Sending ids switches the call to full data.
ToolSpec prompt_read_canvas() {
  return tool_spec("read_canvas",
                   "Lists the objects on this work's canvas (id, kind, title, part, one line) or, with ids, returns "
                   "their full data.",
                   object_parameters({{"ids", prompt_string_list()}}, {}));
}

// The upper limit of four options is in the schema as maxItems; the lower limit of two is only in
// the text. options is not required, so a question with a free answer is a valid call.
ToolSpec prompt_ask() {
  return tool_spec(
      "ask",
      "Asks the person one question and waits for the answer. options are 2 to 4 short answers they can pick; they "
      "may also type their own. Ask only what changes the outcome, before the work it decides.",
      object_parameters({{"question", prompt_bounded_string(240, "One short question.")},
                         {"options", json{{"type", "array"},
                                          {"maxItems", 4},
                                          {"items", bounded_text_schema(80)},
                                          {"description", "2 to 4 answers of a few words."}}}},
                        {"question"}));
}

// The sentence shown to the person, why, is required while folder is optional. A folder the model
// does not know is left out, and the choice is then made in the system's panel.
ToolSpec prompt_ask_folder() {
  return tool_spec(
      "ask_folder",
      "Asks the person for a folder on this Mac the work needs and this run cannot use yet (their Documents to save a "
      "file in, a project to read); they choose it in the system's folder panel and this same run goes on with it. "
      "Call it before the computer part that needs the folder, never instead of doing the work.",
      object_parameters({{"folder", prompt_string("Optional: only a folder the person named. Omit when unknown so the "
                                                  "native picker asks them; never guess a home or default path.")},
                         {"why", prompt_bounded_string(160, "One short sentence: To save binary-search.md there.")}},
                        {"why"}));
}

ToolSpec prompt_load_skill() {
  return tool_spec("load_skill", "Loads a skill's instructions by its name from the skill list.",
                   object_parameters({{"name", prompt_string()}}, {"name"}));
}

}  // namespace

// Takes the reply schema as an argument, so the caller decides where it comes from, and moves it
// into the reply property. say is the one required field: reply and records may have been
// published earlier in the run and are then left out. The array limits are 16 reply sources and 3
// followups.
ToolSpec lead_finish_tool(std::optional<json> reply_schema) {
  // Without a reply schema there is no valid finish tool to offer, so the process ends here with a
  // short line on stderr. A null in its place would hide the fault until the model tried to end a
  // run.
  if (!reply_schema) {
    std::fputs("reply schema\n", stderr);
    std::abort();
  }
  // native_records_schema returns a whole object with a records property, and finish needs just
  // that property's schema. The value is moved out of the temporary before it is destroyed at the
  // end of the statement; keeping a reference here would leave it dangling.
  json records = std::move(native_records_schema()["properties"]["records"]);
  return tool_spec(
      "finish",
      "Publishes the final reply and selected native records, then ends the run in this call. Prefer this over "
      "separate create and finish turns. Omit reply or records already published.",
      object_parameters(
          {{"reply", std::move(*reply_schema)},
           {"reply_sources",
            json{{"type", "array"}, {"maxItems", 16}, {"items", prompt_string()}, {"description", kPromptReplySourcesText}}},
           {"records", std::move(records)},
           {"layout", prompt_enum_string({"picks", "sheet"})},
           {"records_title", bounded_text_schema(60)},
           {"say", prompt_bounded_string(200, "One sentence to the person about what is on the canvas.")},
           {"followups", json{{"type", "array"},
                              {"maxItems", 3},
                              {"items", bounded_text_schema(80)},
                              {"description", "Next requests acting on the result, a few words each: Book the "
                                              "Mission loft, Find cheaper flights."}}},
           {"title", prompt_bounded_string(48, "Only when the context says the work has no name yet: its name, a noun "
                                               "phrase of at most five words such as Compiler learning plan or YC "
                                               "trip from Warsaw.")}},
          {"say"}));
}

// The order here is the order of the returned list, with the tool that ends the run last. reserve
// only sets the storage aside, so the number of tools is decided by the push_back calls; keep
// kLeadToolCount in step when one is added. This call aborts if object_kind_schemas gives nothing
// for reply.
std::vector<ToolSpec> lead_tool_catalog() {
  std::vector<ToolSpec> tools;
  tools.reserve(kLeadToolCount);
  tools.push_back(prompt_web_search());
  tools.push_back(prompt_web_fetch());
  tools.push_back(prompt_start_part());
  tools.push_back(prompt_create());
  tools.push_back(prompt_revise());
  tools.push_back(prompt_read_canvas());
  tools.push_back(prompt_ask());
  tools.push_back(prompt_ask_folder());
  tools.push_back(prompt_load_skill());
  tools.push_back(lead_finish_tool(object_kind_schemas("reply")));
  return tools;
}

json object_parameters(json properties, std::initializer_list<std::string_view> required) {
  // A tool's arguments are a closed object, the same shape as any closed object of the kind schemas.
  return closed_object_schema(std::move(properties), required);
}

// Describes what the model may ask a page read to extract: a title, a row limit from 1 to 32 and
// the columns. It is built from the inside out, value into column into request, and each piece is
// moved into the next. Unlike the tools' own arguments, these objects do not set
// additionalProperties, so an extra field does not break the schema.
json records_request_schema() {
  // kind alone is required; permitted_currencies is offered for every kind because the schema does
  // not link it to money. json::array keeps the one-name required list an array, where bare braces
  // around a single string could be read as the string itself.
  json value{{"type", "object"},
             {"properties",
              {{"kind", enum_text_schema(kPromptRecordValueKinds)},
               {"permitted_currencies", prompt_string_list()}}},
             {"required", json::array({"kind"})}};
  // The property named required is a flag the model sets on a column, while the required list
  // below is the schema's own keyword. The flag is itself mandatory, so the model has to decide it
  // for each column.
  json column{{"type", "object"},
              {"properties",
               {{"name", prompt_string()},
                {"value", std::move(value)},
                {"required", json{{"type", "boolean"}}},
                {"extraction", enum_text_schema(kPromptRecordExtractions)}}},
              {"required", json::array({"name", "value", "required"})}};
  return json{{"type", "object"},
              {"description", core::work::collection::kBrowseCollectionToolText},
              {"properties",
               {{"title", prompt_string()},
                {"max_items", json{{"type", "integer"}, {"minimum", 1}, {"maximum", 32}}},
                {"columns", json{{"type", "array"}, {"items", std::move(column)}}}}},
              {"required", json::array({"title", "max_items", "columns"})}};
}

// The shape in which the model picks records it has read: it names a record by its r key in source
// and adds its own words. There are no fields for name, price, link or image, so the model cannot
// retype them. The other fields are optional.
json native_records_schema() {
  json facts{{"type", "array"},
             {"maxItems", 4},
             {"items", closed_object_schema({{"label", bounded_text_schema(20)}, {"value", bounded_text_schema(120)}},
                                            {"label", "value"})},
             {"description", "Details that decide the choice: VRAM 24 GB, Condition Used."}};
  // source is the only required field, so the smallest valid entry is an object holding one key
  // such as r3. The object is closed, so a name or price sent along breaks the schema.
  json record = closed_object_schema(
      {{"source", prompt_string()},
       {"subtitle", bounded_text_schema(80)},
       {"facts", std::move(facts)},
       {"annotation", prompt_bounded_string(160, "Why it stands out or what to watch for.")},
       {"recommended", json{{"type", "boolean"}, {"description", "Your pick, by condition and fit, not only price."}}}},
      {"source"});
  json schema = closed_object_schema({{"records", list_schema(std::move(record), true, 12)}}, {"records"});
  // The title is added after the closed object is built. It labels this shape among the titled
  // kinds in create's anyOf, although native_records is not a value of kind.
  schema["title"] = "native_records";
  return schema;
}

// Offers one titled schema per kind, in the order given, and adds the record shape when it
// applies. For picks, sheet and plan, all with a schema, anyOf gets four entries: the three kinds
// and then native_records. With no kinds it is an empty array.
json object_data_schema(std::span<const std::string_view> kinds) {
  json any_of = json::array();
  bool records = false;
  for (const std::string_view kind : kinds) {
    std::optional<json> schema = kind_schema_with_title(kind);
    // A kind without a schema is skipped and not reported. The skip comes before the flag is set,
    // so such a kind does not bring in the record shape either.
    if (!schema) continue;
    any_of.push_back(std::move(*schema));
    // Picks and sheets are the two kinds that can be filled from records. The flag is remembered
    // and not acted on here, so that having both kinds still adds the record shape once, after the
    // loop.
    records = records || kind == "picks" || kind == "sheet";
  }
  if (records) any_of.push_back(native_records_schema());
  return json{{"anyOf", std::move(any_of)}, {"description", kPromptObjectDataText}};
}

}  // namespace nomvel::app::work_lead
