/*
 * Builds the lists of browser tools that a model is offered and narrows them for a turn. A
 * definition joins a tool id to a parameter schema and a description, and a profile is a set list
 * of definitions, built on first use and then shared for the life of the process. For a turn,
 * turn_tool_candidates takes a starting list and appends the extras that the route's flags ask
 * for, then offered_turn_tools drops what the route does not support. Both steps pass pointers to
 * definitions, so the starting list must outlive the result.
 */
#include "nomvel/agentic/agent_protocol/browser_tools.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/tool_schemas.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

// Indexed by the numeric value of BrowserTool, so the order must follow the enum: value 0 reads
// "navigate", value 6 reads "act". A new tool needs its entry at the same position here and in the
// descriptions. Too many entries do not compile, but too few leave an empty name at the end.
constexpr std::array<std::string_view, kBrowserToolCount> kToolNames{
    "navigate", "back",  "forward", "reload",  "snapshot",   "locate",         "act",
    "fill_form", "wait", "read",    "extract", "screenshot", "show_for_human", "resume_after_human"};

// Default texts, indexed like the names. Profiles and extras that need other wording bring their
// own text through special and leave this table alone. Adjacent literals join into one entry, so a
// comma lost between two tools would merge their texts and shift those that follow by one place.
constexpr std::array<std::string_view, kBrowserToolCount> kToolDescriptions{
    "Propose navigation to the exact link_destination of a currently observed public link, or an exact "
    "host-approved route target. On a site task you may also open another address on that same site formed from "
    "what its pages show, such as its search results address with your query and the goal's filters (dates, "
    "guests, sort) as parameters, rather than driving a long date or filter form. Never guess another site's "
    "address, and never shorten, decode or reconstruct an observed URL.",
    "Return to the exact previous page visited by this run. Use when the objective requires going back or returning "
    "to an earlier page; the host selects the target.",
    "Propose one native history step forward.",
    "Propose reloading the exact current document.",
    "Capture fresh bounded semantic state. initial is viewport-oriented; subtree expands an already observed "
    "container beyond that initial selection. Use its current reference to inspect more of a long page or list.",
    "Search retained semantics. Symbol-only queries ($, \u20ac, %) match literal substrings, never regex or "
    "wildcards. No matches is limited to this observation. Use current refs; snapshot another scope for missing "
    "content.",
    "Propose one bounded, homogeneous semantic action batch. Classify the action's effect, not the objective: read "
    "explores without changing form values; local_write changes reversible local page/form state, including search "
    "input and selection. Edits saved to a service require external_write; sending, buying and deleting require "
    "their corresponding stronger effects. The host independently assesses effects and permission.",
    "Fill several fields of one form in one turn (a search, date, message or sign-up form): ordered target/value "
    "pairs. Use exact text or option labels and each field's observed format (numeric segments stay numeric). "
    "Native code chooses widget operations and verifies values. Supply submit only for a read-only search control; "
    "null leaves the form filled for a later act that sends, posts or saves. Each effect is independently "
    "authorized; failures name the field.",
    "Wait for one typed observable condition.",
    "Request bounded readable semantic content.",
    "Apply one shell-registered extraction schema.",
    "Request one policy-gated viewport screenshot.",
    "Pause for explicit human control or review.",
    "Ask whether human control has ended."};

constexpr std::string_view kTerminalExtraction =
    "Extract the approved fields with the run's trusted schema 1 from the current initial observation. No action or "
    "navigation is available.";
// The first sentence is fixed; the two after it say what the host does with an early call.
constexpr std::string_view kExtractionAfterAction =
    "After satisfying the approved task's action postcondition, extract the approved fields with trusted schema 1 "
    "from the current initial observation. The host independently verifies that the task is ready before it "
    "accepts the extraction. An extraction made before that is refused and is not retried.";
// Shared by two profiles, one with act in its list and one without, so it speaks of the task
// postcondition without promising an action tool. Both lists carry locate, on which the advice to
// locate a ref depends.
constexpr std::string_view kSubtreeExtraction =
    "Extract the approved fields with trusted schema 1. Use initial for the delivered observation, or subtree with "
    "one current opaque target ref for a fresh bounded native read of that subtree. Prefer the smallest relevant "
    "subtree; locate its ref if needed. Only extract after the approved task postcondition holds. This is terminal "
    "mapping, not action or navigation authority.";
constexpr std::string_view kRouteExtraction =
    "Extract approved fields with trusted schema 1 from the current acknowledged page when the requested facts are "
    "present and trusted task readiness permits completion. Use it to finish when the trusted checkpoint says the "
    "route is complete or the objective otherwise has sufficient source evidence. initial selects the terminal "
    "mapping inventory and may include bounded historical evidence; cite only delivered @r sources. Earlier @a refs "
    "never regain action authority. Extraction itself performs no action, redirect or navigation and never reports "
    "from model memory.";
// Reaches the Site profile too, because that list is a copy of AssessedActions with only act
// replaced. New wording here changes both profiles.
constexpr std::string_view kAssessedExtraction =
    "Extract approved fields with trusted schema 1 from the current acknowledged baseline. Actions require "
    "independent host assessment and policy approval; only current @a refs may be used. Historical @r evidence is "
    "citation-only and never action authority. Extraction completes the objective with a source-bound result, not a "
    "claim that an unverified action succeeded.";
// Offered together with the Profile7 act schema, so text and schema have to change together. The
// text also leans on navigate, which this profile's list holds, and on snapshot, which joins only
// as an extra when the route offers it.
constexpr std::string_view kAssessedAct =
    "Propose one current-ref Click, Fill, Select, Press or Scroll with verification of its intended outcome. Fill "
    "and Select require local_write, including editing a search field. Click uses read for exploration or opening a "
    "dialog, local_write for reversible local changes. Only these effects are available; autosaved external changes "
    "are outside this profile. Trusted host assessment still decides permission. Use immediate or mutation_quiet "
    "settlement with at least 2000 milliseconds. Opening a page dialog requires page_dialog_opened; choosing an "
    "item that dismisses it requires page_dialog_closed. Both are followed by fresh inspection. Scroll uses read "
    "and immediate settlement with scroll_position_changed verification. Use amount=into_view on an observed "
    "disclosure with ops=scroll to bring it into view (direction is ignored for this amount); this never clicks or "
    "expands it. Inspect fresh state before clicking. Other amounts move a scroll container by line, half_page or "
    "page. Prefer page for exploring a long document; use line for fine adjustments. To move through the page use "
    "its document ref; snapshot(initial) restores that ref when a scoped view omits it. Scroll a nested list or "
    "region only when its own contents are the intended destination. Press sends one key to a control, with read "
    "for Enter in a search field or Escape on a popup and local_write for keys that edit. Native dialogs and "
    "navigation are unavailable through act. Navigate through the separate navigate tool when authorized.";
// Takes the place of kAssessedAct in the Site profile and goes with the Site schema. It sends the
// model to fill_form for forms with several values; that tool is not in the profile's list but is
// added by turn_tool_candidates when the route supports it.
constexpr std::string_view kSiteAct =
    "Propose one current-ref Click, Fill, Select, Press or Scroll on this site with verification of its intended "
    "outcome. Fill and Select use local_write for drafts and search fields; typing into a document that saves as "
    "you type is external_write. Click uses read for exploring, opening, searching and filtering: a search or "
    "filter button may load a results page, which then opens for you. local_write is for reversible local changes. "
    "A click that sends, posts, publishes, pays, books, deletes, shares or saves declares its true effect "
    "(communication, purchase, destructive or external_write) and must be the batch's only action; the app asks "
    "the person when it needs to. Adding to a cart, basket or wishlist is external_write; purchase is only placing "
    "the order or paying. Use immediate or mutation_quiet settlement with at least 2000 milliseconds. Verify an "
    "effect that lands elsewhere on the page with page_changed. Opening a page dialog requires page_dialog_opened; "
    "choosing an item that dismisses it requires page_dialog_closed. Scroll uses read and immediate settlement with "
    "scroll_position_changed verification; amount=into_view brings a disclosure listed for scroll into view, never "
    "the document; a click, fill or press brings its own control into view, so after a fill act on the next "
    "control directly. A native select is chosen with select, never clicked. Press sends one key to a control: "
    "Enter in a message box sends what it holds (communication; fill the box first, and never type the key into the "
    "text), Enter in a search field searches (read), Escape closes a popup or menu (read), arrow keys move in a list "
    "or picker. Rich editors (a message composer, an issue description, a page's blocks) are filled like any text "
    "box: fill replaces their text. A form whose several values the goal gives is filled with one fill_form call, "
    "never a fill per call. Typed fields take their own format: a number field a plain number such as 12.5, a date "
    "field YYYY-MM-DD, a time field HH:MM, an email or web address with no surrounding spaces. A custom dropdown "
    "opens with a click; choose its observed option by clicking it, with page_changed verification when the choice "
    "closes the list. Follow shown links with the navigate tool.";

constexpr std::string_view kExtraRead =
    "Read bounded public text and captured attributes from the acknowledged observation. Use subtree(target) for one "
    "element and its same-frame descendants, including option labels and exact link addresses; use initial for the "
    "whole captured observation. This only reformats captured evidence: it cannot reveal an omitted below-viewport "
    "section. It does not refresh, expand, verify an effect or create refs. Use snapshot when available to inspect "
    "missing content. Every read consumes the same turn budget.";
// The limits quoted here, such as 256 bytes for a query and 16 passages, are plain text that the
// compiler cannot compare with the code applying them. A changed limit has to be carried into this
// text by hand, or the model will plan its queries by the old figure.
constexpr std::string_view kExtraSnapshot =
    "Inspect rendered page content without clicking, scrolling or navigating. text_search finds visible passages "
    "omitted by compact observations below a current document/landmark/group/dialog ref; query matches any exact "
    "word or number, case-insensitively, without stemming or synonyms. Symbol-only queries match the trimmed "
    "literal substring: $ finds dollar prices; no regex. Use page wording or likely units, not abstract field "
    "names: availability does not match available. Query limit is 256 UTF-8 bytes; output is up to 16 ranked "
    "contiguous passages and 8 KiB under a bounded scan. It cannot reveal hidden/unmounted content. initial "
    "restores the viewport plus heading anchors, not a content cursor. region reads own content and leaves nested "
    "regions as anchors; subtree recursively reads descendants (heading subtrees exclude following prose). "
    "surrounding_text reads 1-4096 bytes on each side of an actual heading/content ref. Prefer a relevant region; "
    "repeating a truncated scope does not advance it. Each capture replaces action refs. Terminal extraction can "
    "receive bounded retained evidence with original capture provenance. Use current refs only; missing/truncated "
    "content is not absence. Frames are unsupported.";
constexpr std::string_view kExtraScreenshot =
    "Request one bounded viewport screenshot only when the current acknowledged semantic observation cannot answer "
    "a genuinely visual question. The host refuses captures for incomplete frame coverage or secret/redacted "
    "content. Pixels create no refs or action authority; use semantic refs for every action.";
constexpr std::string_view kExtraWait =
    "Wait for either a semantic projection change or one exact current ref to gain or lose an allowlisted state. "
    "Timeouts are reported explicitly and never count as condition success. Use wait only for state expected to "
    "change without another browser action.";
// Shown to the model under the name show_for_human, because build_extra attaches it to
// BrowserTool::ShowForHuman. The default text for that tool speaks of a pause while this one
// announces the end of the run, so the two are not interchangeable.
constexpr std::string_view kExtraHandOver =
    "Stop this run and request a person using one closed reason. Use only when safe autonomous progress is "
    "demonstrably blocked. unsupported_interaction means a necessary interaction cannot be expressed by any "
    "currently available tool; never use it when current evidence and extract can complete the objective. This is "
    "a terminal handoff: it does not grant human input, preserve refs, or let the model resume. A trusted host must "
    "separately admit a fresh successor run.";

using Json = nlohmann::json;
using Definitions = std::vector<BrowserToolDefinition>;

// The once-built schemas live for the process: a definition refers to them without owning them.
std::shared_ptr<const Json> shared_schema(const Json& once_built) {
  // The aliasing constructor with an empty owner gives a pointer that is set but counts and
  // deletes nothing. Pass only a schema with static lifetime: a temporary would bind to the
  // parameter and leave the definition pointing at a destroyed object.
  return std::shared_ptr<const Json>(std::shared_ptr<const Json>(), &once_built);
}

// Act refers to one of two shared schemas, chosen by form. For the other tools a new schema is
// made here and owned by the definition, so copies of that definition share it and the last one
// frees it.
BrowserToolDefinition default_definition(BrowserTool tool, ActForm form) {
  std::shared_ptr<const Json> parameters =
      tool == BrowserTool::Act ? shared_schema(act_schema(form == ActForm::Batch ? ActSchemaForm::Batch
                                                                                 : ActSchemaForm::Single))
                               : std::make_shared<const Json>(browser_tool_parameters(tool, form));
  return BrowserToolDefinition{.parameters = std::move(parameters),
                               .description = browser_tool_description(tool),
                               .tool = tool};
}

// Gives a tool another schema, and mostly another text, while its id and so the name shown to the
// model stay the same. The schema is referred to and not owned, which limits callers to the
// once-built ones.
BrowserToolDefinition special(BrowserTool tool, const Json& schema, std::string_view description) {
  return BrowserToolDefinition{.parameters = shared_schema(schema), .description = description, .tool = tool};
}

// The tools in table order; with `action_tools_only`, locate and act alone, act in its single form.
Definitions from_tool_values(bool action_tools_only) {
  Definitions list;
  // Turns each number below kBrowserToolCount into a tool, which needs an enum that runs from 0
  // without gaps. The counter has eight bits, so the count must stay below 256 for the loop to
  // end.
  for (std::uint8_t value = 0; value < kBrowserToolCount; ++value) {
    const auto tool = static_cast<BrowserTool>(value);
    if (action_tools_only && tool != BrowserTool::Locate && tool != BrowserTool::Act) continue;
    list.push_back(default_definition(tool, action_tools_only ? ActForm::Single : ActForm::Batch));
  }
  return list;
}

// Erases from its own copy, so the survivors keep the list's order and not the order of tools.
// Asking the full list for {Navigate, Locate} gives navigate, value 0, then locate, value 5. A
// requested tool that the list lacks is passed over silently.
Definitions keep_only(Definitions list, std::initializer_list<BrowserTool> tools) {
  std::erase_if(list, [&](const BrowserToolDefinition& d) { return std::ranges::find(tools, d.tool) == tools.end(); });
  return list;
}

BrowserToolDefinition extract_with(ExtraSchema schema, std::string_view description) {
  return special(BrowserTool::Extract, extra_schema(schema), description);
}

// Composes a profile from default tools, thinned by keep_only where needed, and appends the
// specially worded ones. RouteNavigation starts from the full list, since navigate is missing from
// the action-only one, keeps navigate and locate, then adds extract: three tools. It runs inside
// the call_once of browser_tools_for_profile, so its result is stored and not rebuilt.
Definitions build_profile(BrowserToolProfile profile) {
  switch (profile) {
    case BrowserToolProfile::Full:
      return from_tool_values(false);
    case BrowserToolProfile::ProposeAction:
      return from_tool_values(true);
    case BrowserToolProfile::TerminalExtraction:
      return {extract_with(ExtraSchema::InitialOnlyExtraction, kTerminalExtraction)};
    case BrowserToolProfile::ActionThenExtraction: {
      Definitions list = from_tool_values(true);
      list.push_back(extract_with(ExtraSchema::InitialOnlyExtraction, kExtractionAfterAction));
      return list;
    }
    case BrowserToolProfile::SubtreeExtraction: {
      Definitions list = keep_only(from_tool_values(true), {BrowserTool::Locate});
      list.push_back(extract_with(ExtraSchema::InitialOrSubtreeExtraction, kSubtreeExtraction));
      return list;
    }
    case BrowserToolProfile::ActionThenSubtreeExtraction: {
      Definitions list = from_tool_values(true);
      list.push_back(extract_with(ExtraSchema::InitialOrSubtreeExtraction, kSubtreeExtraction));
      return list;
    }
    case BrowserToolProfile::RouteNavigation: {
      Definitions list = keep_only(from_tool_values(false), {BrowserTool::Navigate, BrowserTool::Locate});
      list.push_back(extract_with(ExtraSchema::InitialOnlyExtraction, kRouteExtraction));
      return list;
    }
    case BrowserToolProfile::AssessedActions: {
      // The default act is filtered out here before the specially worded one is appended; with
      // both in the list the model would see two tools named act.
      Definitions list = keep_only(from_tool_values(false), {BrowserTool::Navigate, BrowserTool::Locate});
      list.push_back(special(BrowserTool::Act, act_schema(ActSchemaForm::Profile7), kAssessedAct));
      list.push_back(extract_with(ExtraSchema::InitialOnlyExtraction, kAssessedExtraction));
      return list;
    }
    case BrowserToolProfile::Site: {
      // Copies the finished AssessedActions list, building it first if need be. This enters
      // call_once while the one for Site is still running, which works because each profile has
      // its own flag. A profile that asked for itself, directly or through another, would wait on
      // itself.
      Definitions list = browser_tools_for_profile(BrowserToolProfile::AssessedActions);
      for (BrowserToolDefinition& definition : list) {
        if (definition.tool == BrowserTool::Act) {
          // Assigning in place keeps act between locate and extract.
          definition = special(BrowserTool::Act, act_schema(ActSchemaForm::Site), kSiteAct);
        }
      }
      return list;
    }
  }
  return {};
}

// The enumerators double as indexes into the arrays of extra_definition, which are read without a
// bounds check, so kExtraCount has to grow with each addition.
enum class Extra : std::uint8_t { Back, FillForm, Read, Snapshot, Screenshot, Wait, HandOver };
constexpr std::size_t kExtraCount = 7;

BrowserToolDefinition build_extra(Extra extra) {
  switch (extra) {
    case Extra::Back: {
      // Back keeps its default schema and text, so its definition is copied from the Full profile,
      // which is built on demand if nothing has used it yet.
      for (const BrowserToolDefinition& definition : browser_tools_for_profile(BrowserToolProfile::Full)) {
        if (definition.tool == BrowserTool::Back) return definition;
      }
      std::fputs("complete browser tool vocabulary contains Back\n", stderr);
      std::abort();
    }
    case Extra::FillForm:
      return special(BrowserTool::FillForm, extra_schema(ExtraSchema::FillForm),
                     browser_tool_description(BrowserTool::FillForm));
    case Extra::Read:
      return special(BrowserTool::Read, extra_schema(ExtraSchema::Read), kExtraRead);
    case Extra::Snapshot:
      return special(BrowserTool::Snapshot, extra_schema(ExtraSchema::Snapshot), kExtraSnapshot);
    case Extra::Screenshot:
      return special(BrowserTool::Screenshot, extra_schema(ExtraSchema::Screenshot), kExtraScreenshot);
    case Extra::Wait:
      return special(BrowserTool::Wait, extra_schema(ExtraSchema::Wait), kExtraWait);
    case Extra::HandOver:
      return special(BrowserTool::ShowForHuman, extra_schema(ExtraSchema::HandOver), kExtraHandOver);
  }
  std::abort();
}

// Builds an extra when it is first asked for and hands out the same object from then on. Its
// address stays valid for the life of the process, which lets turn_tool_candidates keep a pointer
// to it. Concurrent first calls wait for one build, and if that build throws, the next call tries
// again.
const BrowserToolDefinition& extra_definition(Extra extra) {
  static std::array<std::once_flag, kExtraCount> once;
  static std::array<BrowserToolDefinition, kExtraCount> built;
  const auto index = static_cast<std::size_t>(extra);
  std::call_once(once[index], [&] { built[index] = build_extra(extra); });
  return built[index];
}

bool has_tool(const Definitions& list, BrowserTool tool) {
  return std::ranges::any_of(list, [&](const BrowserToolDefinition& d) { return d.tool == tool; });
}

}  // namespace

std::string_view browser_tool_name(BrowserTool tool) { return kToolNames.at(static_cast<std::size_t>(tool)); }

std::string_view browser_tool_description(BrowserTool tool) {
  return kToolDescriptions.at(static_cast<std::size_t>(tool));
}

const std::vector<BrowserToolDefinition>& browser_tools_for_profile(BrowserToolProfile profile) {
  static std::array<std::once_flag, kBrowserToolProfileCount> once;
  static std::array<Definitions, kBrowserToolProfileCount> built;
  const auto index = static_cast<std::size_t>(profile);
  std::call_once(once.at(index), [&] { built[index] = build_profile(profile); });
  return built[index];
}

const std::vector<BrowserToolDefinition>& browser_tools_for_profile(const ModelRoute& route) {
  return browser_tools_for_profile(route.tool_profile);
}

// Lists the starting tools in their own order, then the extras from back to hand-over. With the
// RouteNavigation list, back possible, read offered and no other extra due, the result is
// navigate, locate, extract, back, read. Pointers to starting tools lead into the caller's vector,
// which must not be changed or destroyed while the result is in use.
std::vector<const BrowserToolDefinition*> turn_tool_candidates(const ModelRoute& route,
                                                               const std::vector<BrowserToolDefinition>& starting) {
  std::vector<const BrowserToolDefinition*> candidates;
  candidates.reserve(starting.size() + kExtraCount);
  for (const BrowserToolDefinition& definition : starting) candidates.push_back(&definition);
  // The Full list already holds read, snapshot, screenshot, wait and show_for_human, so their
  // extras would offer the same names twice. The other profile lists hold none of these five, so
  // no has_tool test is made for them below.
  const bool extras = route.tool_profile != BrowserToolProfile::Full;
  // back_possible counts only together with back_known, so an unknown history state means that no
  // back tool is added.
  if (route.navigation_allowed && route.back_known && route.back_possible && !has_tool(starting, BrowserTool::Back)) {
    candidates.push_back(&extra_definition(Extra::Back));
  }
  // No offered flag exists in this test: support by the route is enough to bring fill_form in.
  if (model_route_supports(route, BrowserTool::FillForm) && !has_tool(starting, BrowserTool::FillForm)) {
    candidates.push_back(&extra_definition(Extra::FillForm));
  }
  if (extras && route.read_offered) candidates.push_back(&extra_definition(Extra::Read));
  // Withholding wins over offering, so a route can suspend snapshot without clearing its offer.
  if (extras && route.snapshot_offered && !route.snapshot_withheld) {
    candidates.push_back(&extra_definition(Extra::Snapshot));
  }
  if (extras && route.screenshot_offered) candidates.push_back(&extra_definition(Extra::Screenshot));
  if (extras && route.wait_offered) candidates.push_back(&extra_definition(Extra::Wait));
  if (extras && route.hand_over_offered) candidates.push_back(&extra_definition(Extra::HandOver));
  return candidates;
}

// Keeps the supported candidates in their order, so an extra whose flag is set can still be
// dropped here. The name comes from the table and the description from the definition, which is
// how a specially worded act is still called act. Each result carries the candidate's pointer and
// with it the lifetime of the starting list.
std::vector<OfferedTool> offered_turn_tools(const ModelRoute& route,
                                            std::span<const BrowserToolDefinition* const> candidates) {
  std::vector<OfferedTool> offered;
  offered.reserve(candidates.size());
  for (const BrowserToolDefinition* definition : candidates) {
    if (!model_route_supports(route, definition->tool)) continue;
    offered.push_back(OfferedTool{.name = browser_tool_name(definition->tool),
                                  .description = definition->description,
                                  .definition = definition});
  }
  return offered;
}

std::vector<OfferedTool> assemble_turn_tools(const ModelRoute& route,
                                             const std::vector<BrowserToolDefinition>& starting) {
  // The temporary vector of candidates ends with this statement, but the result refers to the
  // definitions themselves and not to that vector.
  return offered_turn_tools(route, turn_tool_candidates(route, starting));
}

}  // namespace nomvel::agentic::agent_protocol
