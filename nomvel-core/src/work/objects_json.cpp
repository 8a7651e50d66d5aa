// The JSON of the Work objects' nested records: members in declaration order; optional members left out when
// absent, lists when empty, flags when false and the counts so marked when zero, so that an object's JSON carries
// only what it says.

#include "nomvel/core/work/objects_json.hpp"

#include <array>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/change_objects.hpp"
#include "nomvel/core/work/media_objects.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::core::work {

namespace {
// The module paths under which the declarations are registered. kMedia serves the two record media
// types alone; everything else below, WorkMediaKindV1 and WorkMediaProviderV1 included, belongs to
// kObjects.
constexpr std::string_view kObjects = "nomvel_core::work::objects";
constexpr std::string_view kMedia = "nomvel_core::work::media";

using json::omit_when_empty;
using json::omit_when_false;
using json::omit_when_none;
using json::omit_when_zero;
using json::required;

// Values in declaration order, written as the snake-case form of their declared names.
template <class E, std::size_t N>
const json::TypeDecl& snake_case_enumeration(std::string_view module, std::string_view name,
                                             const std::array<std::string_view, N>& declared) {
  // The enumerators must count up from 0 without gaps, in the order of the names, because the
  // index alone links the two. With {"Max", "Min"}, index 0 is written as "max" and index 1 as
  // "min". A name inserted in the middle of only one side would shift all that follow. N is given
  // by hand at each call: too many names do not compile, but too few leave empty names at the end.
  auto builder = json::enumeration<E>(module, name).rename_all(json::Rename::SnakeCase);
  for (std::size_t i = 0; i < N; ++i) builder.value(static_cast<E>(i), declared[i]);
  return builder.build();
}
}  // namespace

// ---- Record media -----------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(WorkRecordMediaOriginV1) {
  using O = WorkRecordMediaOriginV1;
  // Listed value by value because one of them carries a description, which snake_case_enumeration
  // has no place for. PublicFetch is written as "public_fetch".
  static const auto& decl =
      json::enumeration<O>(kMedia, "WorkRecordMediaOriginV1")
          .rename_all(json::Rename::SnakeCase)
          .value(O::PublicFetch, "PublicFetch",
                 " Exact anonymous HTTPS source, retrieved under the original public-read grant.")
          .value(O::NativeFetch, "NativeFetch")
          .value(O::NativeCrop, "NativeCrop")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkRecordMediaRefV1) {
  using R = WorkRecordMediaRefV1;
  // No member has an omit policy, so a reference is either whole or refused; a reader never has to
  // cope with a picture whose size, digest or origin is left open. Extra keys are the one freedom
  // it allows.
  static const auto& decl = json::record<R>(kMedia, "WorkRecordMediaRefV1")
                                .field("profile", &R::profile, required)
                                .field("work", &R::work, required)
                                .field("execution", &R::execution, required)
                                .field("attempt", &R::attempt, required)
                                .field("step", &R::step, required)
                                .field("extraction", &R::extraction, required)
                                .field("record", &R::record, required)
                                .field("source", &R::source, required)
                                .field("digest", &R::digest, required)
                                .field("width", &R::width, required)
                                .field("height", &R::height, required)
                                .field("origin", &R::origin, required)
                                // A reference written by a newer recorder still names its picture; the store's
                                // own reader holds its sidecar to the twelve keys.
                                .ignore_unknown_keys(json::Rules::WorkConventions)
                                .build();
  return decl;
}

// ---- Reply ------------------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(WorkFigureV1) {
  using R = WorkFigureV1;
  // A figure without a note has just the two keys label and value; the note is never written as
  // null.
  static const auto& decl = json::record<R>(kObjects, "WorkFigureV1")
                                .field("label", &R::label, required)
                                .field("value", &R::value, required)
                                .field("note", &R::note, omit_when_none)
                                .build();
  return decl;
}

// ---- Picks ------------------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(WorkPickFacetV1) {
  // Fifteen names for the values 0 to 14, from Stay to Other. A new facet has to enter the
  // enumeration, this list and the count together, at the same position.
  static const auto& decl = snake_case_enumeration<WorkPickFacetV1, 15>(
      kObjects, "WorkPickFacetV1",
      {"Stay", "Flight", "Product", "Place", "Restaurant", "Job", "Course", "Video", "Repo", "Service", "Company",
       "Person", "Event", "Article", "Other"});
  return decl;
}

NOMVEL_JSON_TYPE(WorkFactKindV1) {
  // Yes, No and Partial are kinds in their own right, beside the plain Text and the Rating, so a
  // reader can tell such an answer from the kind without interpreting the fact's value.
  static const auto& decl = snake_case_enumeration<WorkFactKindV1, 5>(kObjects, "WorkFactKindV1",
                                                                      {"Text", "Yes", "No", "Partial", "Rating"});
  return decl;
}

// Only the display text is required, so a price that was found as words alone can still be
// written. A reader that wants to calculate must be ready for a missing amount or currency.
NOMVEL_JSON_TYPE(WorkPriceV1) {
  using R = WorkPriceV1;
  static const auto& decl = json::record<R>(kObjects, "WorkPriceV1")
                                .field("display", &R::display, required)
                                .field("amount", &R::amount, omit_when_none)
                                .field("currency", &R::currency, omit_when_none)
                                .field("was", &R::was, omit_when_none)
                                .build();
  return decl;
}

// The kind is written even for plain text, which sets this record apart from WorkLabelledV1 with
// its label and value alone. A reader can therefore rely on the key and needs no default.
NOMVEL_JSON_TYPE(WorkPickFactV1) {
  using R = WorkPickFactV1;
  static const auto& decl = json::record<R>(kObjects, "WorkPickFactV1")
                                .field("label", &R::label, required)
                                .field("value", &R::value, required)
                                .field("kind", &R::kind, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkRatingV1) {
  using R = WorkRatingV1;
  // max is required because a value means little without its scale: a 4 out of 5 is not a 4 out of
  // 10. A count of zero drops its key, so a reader cannot tell zero ratings from an unstated
  // number.
  static const auto& decl = json::record<R>(kObjects, "WorkRatingV1")
                                .field("value", &R::value, required)
                                .field("max", &R::max, required)
                                .field("count", &R::count, omit_when_zero)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkRouteV1) {
  using R = WorkRouteV1;
  // stops is required and has no omit_when_zero, unlike the count of a rating, because a route
  // without stops is a statement worth writing. The times, the duration and the carrier may be
  // unknown and then vanish from the JSON.
  static const auto& decl = json::record<R>(kObjects, "WorkRouteV1")
                                .field("from", &R::from, required)
                                .field("to", &R::to, required)
                                .field("depart", &R::depart, omit_when_none)
                                .field("arrive", &R::arrive, omit_when_none)
                                .field("duration", &R::duration, omit_when_none)
                                .field("stops", &R::stops, required)
                                .field("carrier", &R::carrier, omit_when_none)
                                .field("carrier_host", &R::carrier_host, omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPickV1) {
  using R = WorkPickV1;
  // Of the seventeen members only name is required, so a pick that knows nothing else is written
  // as an object with that one key. Empty facts, tags and image candidates leave no empty lists
  // behind. A missing recommended or media_attempted key means false, so a reader must not treat
  // its absence as an error or as unknown.
  static const auto& decl = json::record<R>(kObjects, "WorkPickV1")
                                .field("name", &R::name, required)
                                .field("subtitle", &R::subtitle, omit_when_none)
                                .field("image_candidates", &R::image_candidates, omit_when_empty)
                                .field("record_media", &R::record_media, omit_when_none)
                                .field("media_attempted", &R::media_attempted, omit_when_false)
                                .field("logo_host", &R::logo_host, omit_when_none)
                                .field("url", &R::url, omit_when_none)
                                .field("price", &R::price, omit_when_none)
                                .field("facts", &R::facts, omit_when_empty)
                                .field("rating", &R::rating, omit_when_none)
                                .field("why", &R::why, omit_when_none)
                                .field("tags", &R::tags, omit_when_empty)
                                .field("recommended", &R::recommended, omit_when_false)
                                .field("route", &R::route, omit_when_none)
                                .field("when", &R::when, omit_when_none)
                                .field("duration", &R::duration, omit_when_none)
                                .field("source", &R::source, omit_when_none)
                                .build();
  return decl;
}

// ---- Plan and list ----------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(WorkLabelledV1) {
  using R = WorkLabelledV1;
  // Subjects use this pair for both people and facts. The declaration sets no length: the limits
  // of 20 characters for the label and 40 for the value come from check_pairs, which runs on the
  // object and not on its JSON.
  static const auto& decl = json::record<R>(kObjects, "WorkLabelledV1")
                                .field("label", &R::label, required)
                                .field("value", &R::value, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPlanStepKindV1) {
  // Six names for the values 0 to 5. WorkPlanStepV1 requires its kind, so a step that fits none of
  // the others still has to name one, such as Note.
  static const auto& decl = snake_case_enumeration<WorkPlanStepKindV1, 6>(
      kObjects, "WorkPlanStepKindV1", {"Travel", "Stay", "Event", "Task", "Milestone", "Note"});
  return decl;
}

NOMVEL_JSON_TYPE(WorkPickRefV1) {
  using R = WorkPickRefV1;
  // index is required even when it is 0, since 0 is a position like the others; dropping it would
  // leave a reference to the first pick without a target. The artifact is needed because an index
  // has meaning only within one picks object.
  static const auto& decl = json::record<R>(kObjects, "WorkPickRefV1")
                                .field("artifact", &R::artifact, required)
                                .field("index", &R::index, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPlanStepV1) {
  using R = WorkPlanStepV1;
  // title and kind are the minimum of a step. when and date are separate keys and either can be
  // present without the other, so a reader that sorts by day has to allow for steps that have only
  // the free wording or no time at all.
  static const auto& decl = json::record<R>(kObjects, "WorkPlanStepV1")
                                .field("when", &R::when, omit_when_none)
                                .field("date", &R::date, omit_when_none,
                                       " The day it falls on, `YYYY-MM-DD`, when it has one.")
                                .field("title", &R::title, required)
                                .field("detail", &R::detail, omit_when_none)
                                .field("kind", &R::kind, required)
                                .field("cost", &R::cost, omit_when_none)
                                .field("place", &R::place, omit_when_none)
                                .field("pick", &R::pick, omit_when_none,
                                       " A pick this step stands for, in a picks object of the same work.")
                                .field("source", &R::source, omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkListStyleV1) {
  // Five names for the values 0 to 4, each a single word, so the JSON form is simply the
  // lower-case name.
  static const auto& decl = snake_case_enumeration<WorkListStyleV1, 5>(
      kObjects, "WorkListStyleV1", {"Todo", "Messages", "Reading", "Requirements", "Questions"});
  return decl;
}

NOMVEL_JSON_TYPE(WorkListPriorityV1) {
  // High is the only value. Ordinary priority has no name of its own: WorkListItemV1 leaves the
  // key out instead.
  static const auto& decl = snake_case_enumeration<WorkListPriorityV1, 1>(kObjects, "WorkListPriorityV1", {"High"});
  return decl;
}

NOMVEL_JSON_TYPE(WorkListFromV1) {
  using R = WorkListFromV1;
  // Nothing here is required. An origin that is present but knows nothing is written as an empty
  // object, while an item without an origin loses the whole from key, so the two cases stay
  // distinct.
  static const auto& decl = json::record<R>(kObjects, "WorkListFromV1",
                                            " Where an item came from: the app or site, who, when, their words.")
                                .field("host", &R::host, omit_when_none)
                                .field("app", &R::app, omit_when_none)
                                .field("who", &R::who, omit_when_none)
                                .field("when", &R::when, omit_when_none)
                                .field("quote", &R::quote, omit_when_none)
                                .field("url", &R::url, omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkListItemV1) {
  using R = WorkListItemV1;
  // Only the title is required. An open item has no done key, and the key appears once the item is
  // done. source and record_source are independent, so either may stand alone and neither may be
  // read as a replacement for the other. The same holds for media_attempted without record_media:
  // the attempt is recorded even when it left no image.
  static const auto& decl = json::record<R>(kObjects, "WorkListItemV1")
                                .field("title", &R::title, required)
                                .field("detail", &R::detail, omit_when_none)
                                .field("due", &R::due, omit_when_none)
                                .field("priority", &R::priority, omit_when_none)
                                .field("done", &R::done, omit_when_false)
                                .field("from", &R::from, omit_when_none)
                                .field("source", &R::source, omit_when_none)
                                .field("record_source", &R::record_source, omit_when_none,
                                       " Exact native collection-row evidence, independent of the prose citation.")
                                .field("record_media", &R::record_media, omit_when_none,
                                       " Host-only immutable native image; never accepted from model tools.")
                                .field("media_attempted", &R::media_attempted, omit_when_false,
                                       " The selected native row attempted media; no URL fallback is implied.")
                                .build();
  return decl;
}

// ---- Sheet and plot ---------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(WorkSheetColumnKindV1) {
  // Eleven names for the values 0 to 10. YesNo is the one with an inner capital and is written as
  // "yes_no"; the rest become plain lower case.
  static const auto& decl = snake_case_enumeration<WorkSheetColumnKindV1, 11>(
      kObjects, "WorkSheetColumnKindV1",
      {"Text", "Number", "Money", "Percent", "Date", "Duration", "YesNo", "Rating", "Link", "Entity", "Tag"});
  return decl;
}

NOMVEL_JSON_TYPE(WorkSheetBestV1) {
  // Max comes first and so must have the value 0, with Min at 1. Swapping the two names would make
  // a sheet favour the wrong end of a column without any error.
  static const auto& decl = snake_case_enumeration<WorkSheetBestV1, 2>(kObjects, "WorkSheetBestV1", {"Max", "Min"});
  return decl;
}

NOMVEL_JSON_TYPE(WorkSheetColumnV1) {
  using R = WorkSheetColumnV1;
  // A column without best names no preferred end, which is different from choosing either Max or
  // Min. unit and currency are separate keys, so a money column need not squeeze its currency into
  // the unit.
  static const auto& decl = json::record<R>(kObjects, "WorkSheetColumnV1")
                                .field("label", &R::label, required)
                                .field("kind", &R::kind, required)
                                .field("unit", &R::unit, omit_when_none)
                                .field("currency", &R::currency, omit_when_none)
                                .field("best", &R::best, omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkSheetEntityV1) {
  using R = WorkSheetEntityV1;
  // All four members can be absent, so an entity may be written as an empty object.
  // media_attempted without record_media says that an image was tried for and is not there, which
  // a plain absence of both would not tell.
  static const auto& decl = json::record<R>(kObjects, "WorkSheetEntityV1")
                                .field("record_media", &R::record_media, omit_when_none,
                                       " Exact native row image, copied only by the host from admitted records.")
                                .field("media_attempted", &R::media_attempted, omit_when_false)
                                .field("logo_host", &R::logo_host, omit_when_none)
                                .field("image", &R::image, omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkSheetRowV1) {
  using R = WorkSheetRowV1;
  // Cells are matched to columns by position, so an unknown value needs an empty cell as a
  // placeholder. In a sheet of three columns with the middle one unknown, leaving it out would
  // move the third value under the second heading.
  static const auto& decl = json::record<R>(kObjects, "WorkSheetRowV1")
                                .field("cells", &R::cells, required,
                                       " One per column, typed by it; empty reads as unknown.")
                                .field("entity", &R::entity, omit_when_none)
                                .field("source", &R::source, omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPlotStyleV1) {
  // Eleven names for the values 0 to 10. The compound ones split at their inner capital:
  // BarHorizontal becomes "bar_horizontal" and AreaStacked "area_stacked". Stacking and grouping
  // are styles of their own here, not flags beside Bar or Area.
  static const auto& decl = snake_case_enumeration<WorkPlotStyleV1, 11>(
      kObjects, "WorkPlotStyleV1",
      {"Bar", "BarHorizontal", "BarStacked", "BarGrouped", "Line", "Area", "AreaStacked", "Donut", "Radial", "Radar",
       "Range"});
  return decl;
}

NOMVEL_JSON_TYPE(WorkPlotAxisKindV1) {
  // Three names for the values 0 to 2. Only the x axis takes such a kind; the y axis is described
  // by a WorkPlotFormatV1 instead.
  static const auto& decl =
      snake_case_enumeration<WorkPlotAxisKindV1, 3>(kObjects, "WorkPlotAxisKindV1", {"Category", "Time", "Linear"});
  return decl;
}

NOMVEL_JSON_TYPE(WorkPlotFormatV1) {
  // Five names for the values 0 to 4, shared with no other type: Number, Money, Duration and
  // Percent also occur among the sheet column kinds, but at other positions, so the numeric values
  // must not be carried from one to the other.
  static const auto& decl = snake_case_enumeration<WorkPlotFormatV1, 5>(
      kObjects, "WorkPlotFormatV1", {"Number", "Money", "Duration", "Percent", "Bytes"});
  return decl;
}

NOMVEL_JSON_TYPE(WorkPlotXV1) {
  using R = WorkPlotXV1;
  // The kind is required even on an axis without a label, because the x of a point does not show
  // by itself whether it is a category, a time or a number.
  static const auto& decl = json::record<R>(kObjects, "WorkPlotXV1")
                                .field("label", &R::label, omit_when_none)
                                .field("kind", &R::kind, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPlotYV1) {
  using R = WorkPlotYV1;
  // format is required, so a reader never has to guess how to print a value. currency is optional
  // for every format, Money included, and the declaration does not enforce that the two go
  // together.
  static const auto& decl = json::record<R>(kObjects, "WorkPlotYV1")
                                .field("label", &R::label, omit_when_none)
                                .field("unit", &R::unit, omit_when_none)
                                .field("format", &R::format, required)
                                .field("currency", &R::currency, omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPlotPointV1) {
  using R = WorkPlotPointV1;
  // Only x is required. A gap is a point with no y key, while a measured zero keeps its key, so a
  // reader must not fill a missing y with 0. Reading the strings into floating point gives up the
  // exactness: 0.1, for one, has no exact binary form.
  static const auto& decl = json::record<R>(kObjects, "WorkPlotPointV1",
                                            " Decimal strings keep values exact; a missing `y` is a gap.")
                                .field("x", &R::x, required)
                                .field("y", &R::y, omit_when_none)
                                .field("y2", &R::y2, omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkPlotSeriesV1) {
  using R = WorkPlotSeriesV1;
  // Each series carries its own points with their own x values, so series in one plot need not
  // have the same length. A series without points still writes an empty list, because points is
  // required.
  static const auto& decl = json::record<R>(kObjects, "WorkPlotSeriesV1")
                                .field("name", &R::name, required)
                                .field("points", &R::points, required)
                                .build();
  return decl;
}

// ---- Diff, draft and project ------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(WorkDiffOpV1) {
  // The short names go out as they are: "ctx", "add" and "del". A reader that looks for longer
  // words such as "context" would match nothing.
  static const auto& decl = snake_case_enumeration<WorkDiffOpV1, 3>(kObjects, "WorkDiffOpV1", {"Ctx", "Add", "Del"});
  return decl;
}

NOMVEL_JSON_TYPE(WorkDiffLineV1) {
  using R = WorkDiffLineV1;
  // Both keys are required, so a blank line in a diff is written with an empty text and is not
  // dropped. Losing it would throw off the count of all lines after it in the hunk.
  static const auto& decl = json::record<R>(kObjects, "WorkDiffLineV1")
                                .field("op", &R::op, required)
                                .field("text", &R::text, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkDiffHunkV1) {
  using R = WorkDiffHunkV1;
  // Lines carry no numbers of their own, so a reader counts from the two starts: Ctx advances both
  // sides, Del the old one and Add the new one. From old 10 and new 12, one line of each kind
  // leads to old 12 and new 14. The order of lines is therefore part of the data.
  static const auto& decl = json::record<R>(kObjects, "WorkDiffHunkV1")
                                .field("old_start", &R::old_start, required)
                                .field("new_start", &R::new_start, required)
                                .field("lines", &R::lines, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkDraftDestinationV1) {
  // The declared spelling decides the JSON: Linkedin gives "linkedin", where a second capital, as
  // in LinkedIn, would give "linked_in". The same applies to Github. X becomes the single letter
  // "x".
  static const auto& decl = snake_case_enumeration<WorkDraftDestinationV1, 6>(
      kObjects, "WorkDraftDestinationV1", {"Slack", "Email", "Linkedin", "X", "Github", "Message"});
  return decl;
}

NOMVEL_JSON_TYPE(WorkProjectStackV1) {
  using R = WorkProjectStackV1;
  // Only the name is required; version, role, host and manifest disappear when unknown. The
  // descriptions contain their own line breaks and leading spaces, and neighbouring literals are
  // joined into one string, so rewrapping them can change the text that the declaration carries.
  static const auto& decl = json::record<R>(kObjects, "WorkProjectStackV1",
                                            " One technology the project uses, read from a manifest.")
                                .field("name", &R::name, required,
                                       " Display name: a framework such as \"SvelteKit\", a programming\n language, "
                                       "a desktop-application shell.")
                                .field("version", &R::version, omit_when_none)
                                .field("role", &R::role, omit_when_none,
                                       " What it is for in this project, such as \"Frontend\", \"Desktop shell\"\n "
                                       "or \"Language\".")
                                .field("host", &R::host, omit_when_none,
                                       " A bare public host whose logo marks the technology: its own site.")
                                .field("manifest", &R::manifest, omit_when_none,
                                       " The manifest it was read from, relative to the project root.")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkProjectEntryKindV1) {
  // Folder must have the value 0 and File the value 1. Swapped names would show each folder as a
  // file.
  static const auto& decl =
      snake_case_enumeration<WorkProjectEntryKindV1, 2>(kObjects, "WorkProjectEntryKindV1", {"Folder", "File"});
  return decl;
}

NOMVEL_JSON_TYPE(WorkProjectEntryV1) {
  using R = WorkProjectEntryV1;
  // more disappears when it has no value, not when it is zero, so a stated 0 is still written. The
  // order of the entries carries meaning, since a reader can build the tree in one pass only if a
  // parent has come before its children.
  static const auto& decl =
      json::record<R>(kObjects, "WorkProjectEntryV1",
                      " One folder or file of the project's structure, parents before children.")
          .field("path", &R::path, required, " Relative to the root, `/`-separated, at most three names deep.")
          .field("kind", &R::kind, required)
          .field("more", &R::more, omit_when_none, " Entries the folder holds beyond those listed under it.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkProjectScriptV1) {
  using R = WorkProjectScriptV1;
  // The command is required beside the name, so a script is never just a label. The source can be
  // missing, and a reader must not assume that it knows where the script was defined.
  static const auto& decl = json::record<R>(kObjects, "WorkProjectScriptV1")
                                .field("name", &R::name, required)
                                .field("command", &R::command, required,
                                       " What it runs, exactly as the project defines it.")
                                .field("source", &R::source, omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkProjectGitV1) {
  using R = WorkProjectGitV1;
  // changed is required, so a clean tree says 0 outright. ahead and behind vanish when they have
  // no value, which keeps "not known" apart from a stated 0; a reader should not print a missing
  // one as level with the other side.
  static const auto& decl = json::record<R>(kObjects, "WorkProjectGitV1")
                                .field("branch", &R::branch, omit_when_none, " Absent on a detached head.")
                                .field("changed", &R::changed, required, " Files changed, staged or untracked.")
                                .field("ahead", &R::ahead, omit_when_none)
                                .field("behind", &R::behind, omit_when_none)
                                .build();
  return decl;
}

// ---- Media and subject ------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(WorkMediaKindV1) {
  // Three names for the values 0 to 2. The field check for media ties Video to the named
  // providers: an Image or Audio object that claims Youtube or Vimeo is refused there, although
  // this declaration would read it.
  static const auto& decl =
      snake_case_enumeration<WorkMediaKindV1, 3>(kObjects, "WorkMediaKindV1", {"Image", "Video", "Audio"});
  return decl;
}

NOMVEL_JSON_TYPE(WorkMediaProviderV1) {
  // Youtube is declared with one capital and so becomes "youtube"; with a second one it would be
  // split into "you_tube". File is a provider value without a site behind it, and the field check
  // treats it like a missing provider.
  static const auto& decl =
      snake_case_enumeration<WorkMediaProviderV1, 3>(kObjects, "WorkMediaProviderV1", {"Youtube", "Vimeo", "File"});
  return decl;
}

NOMVEL_JSON_TYPE(WorkSubjectToneV1) {
  using T = WorkSubjectToneV1;
  // Written value by value so that each tone can carry the states it stands for. Closed and Done
  // are separate because an ended subject is not always a finished one, and a reader that merges
  // them would show abandoned work as complete.
  static const auto& decl = json::enumeration<T>(kObjects, "WorkSubjectToneV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(T::Active, "Active", " Open, in progress, unread.")
                                .value(T::Done, "Done", " Merged, resolved, done.")
                                .value(T::Waiting, "Waiting", " Waiting on review, on hold, draft.")
                                .value(T::Blocked, "Blocked", " Failing, blocked, changes requested.")
                                .value(T::Closed, "Closed", " Closed without being done, archived.")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkSubjectStateV1) {
  using R = WorkSubjectStateV1;
  // The label is the service's free wording and the tone one of five fixed values, so colours or
  // icons should follow the tone and never the label. Both are required: a state that cannot be
  // given a tone has to be left out of the subject as a whole.
  static const auto& decl = json::record<R>(kObjects, "WorkSubjectStateV1",
                                            " Where a subject stands, in its service's word, and the tone it reads in.")
                                .field("label", &R::label, required)
                                .field("tone", &R::tone, required)
                                .build();
  return decl;
}

}  // namespace nomvel::core::work
