/*
 * Checks plan and list objects and reports the first fault. Each check_object_fields tests the
 * number of entries, then runs check_step or check_item on them in order; a list item goes on to
 * check_from and check_quote when it says where it came from. The shared WorkObjectValidation
 * receives refusals and text sizes, and NOMVEL_WORK_CHECK returns at once on a refusal.
 * is_plan_date is the one rule here that needs no validation object.
 */
#include "nomvel/core/work/plan_objects.hpp"

#include <algorithm>

#include "nomvel/core/call_texts.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/links.hpp"
#include "nomvel/core/work/picks.hpp"
#include "work/object_fields.hpp"
#include "work/object_kinds.hpp"

namespace nomvel::core::work {

namespace {
// The numbers run from 70 to 84 and follow on from the picks checks, which end at 69, so a field
// number names one field group across both.
constexpr std::uint8_t kSteps = 70;
constexpr std::uint8_t kStepWhen = 71;
constexpr std::uint8_t kStepDate = 72;
constexpr std::uint8_t kStepTitle = 73;
constexpr std::uint8_t kStepDetail = 74;
constexpr std::uint8_t kStepCost = 75;
constexpr std::uint8_t kStepPlace = 76;
constexpr std::uint8_t kStepPick = 77;
constexpr std::uint8_t kTotal = 78;
constexpr std::uint8_t kListItems = 79;
constexpr std::uint8_t kItemTitle = 80;
constexpr std::uint8_t kItemDetail = 81;
constexpr std::uint8_t kItemDue = 82;
constexpr std::uint8_t kItemFrom = 83;
constexpr std::uint8_t kItemMedia = 84;

constexpr std::uint32_t kMaxSteps = 40;
constexpr std::uint32_t kStepWhenChars = 32;
constexpr std::uint32_t kStepTitleChars = 80;
constexpr std::uint32_t kDetailChars = 280;
constexpr std::uint32_t kStepCostChars = 24;
constexpr std::uint32_t kStepPlaceChars = 40;
constexpr std::uint32_t kTotalChars = 24;

constexpr std::uint32_t kMaxItems = 40;
constexpr std::uint32_t kItemTitleChars = 90;
constexpr std::uint32_t kItemDueChars = 32;
constexpr std::uint32_t kFromAppChars = 24;
constexpr std::uint32_t kFromWhoChars = 40;
constexpr std::uint32_t kFromWhenChars = 32;
constexpr std::uint32_t kQuoteChars = 200;

// Only the title is required; a step with nothing else passes.
WorkCheck check_step(const WorkPlanStepV1& step, FieldIndexes at, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(v.check_optional_object_text(step.when, kStepWhenChars, "steps[].when", kStepWhen, at));
  if (step.date && !is_plan_date(*step.date)) return v.refuse_field("steps[].date", kStepDate, at);
  NOMVEL_WORK_CHECK(v.check_object_text(step.title, kStepTitleChars, "steps[].title", kStepTitle, at));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(step.detail, kDetailChars, "steps[].detail", kStepDetail, at));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(step.cost, kStepCostChars, "steps[].cost", kStepCost, at));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(step.place, kStepPlaceChars, "steps[].place", kStepPlace, at));
  // Only the index can be checked here: the picks object it names lives in another artifact.
  if (step.pick && step.pick->index >= kMaxPicks) return v.refuse_field("steps[].pick", kStepPick, at);
  return check_source_index(step.source, "steps[].source", at, v);
}

// A quote keeps its line breaks; it is measured as if they were spaces, so a failure reports its emptiness or its
// length, never the line breaks it may have.
WorkCheck check_quote(std::string_view quote, FieldIndexes at, WorkObjectValidation& v) {
  bool ok = !utf8::is_blank(quote);
  std::size_t pos = 0, chars = 0;
  // Stops at the first malformed, forbidden or surplus character. The tests run in this order
  // because c must hold a character before it is read, and only accepted ones are counted. A
  // letter, a line break and a letter count as 3; 200 characters pass and the 201st fails.
  while (ok && pos < quote.size()) {
    const auto c = utf8::next(quote, pos);
    ok = c && (*c == U'\n' || !utf8::is_control(*c)) && ++chars <= kQuoteChars;
  }
  if (!ok) {
    // Each line break is swapped for one space, so the character count in the fault is the same as
    // for the quote itself.
    std::string flat(quote);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    const auto measure = measure_object_text(flat);
    return v.refuse_fault(
        make_work_field_fault(measure.kind, kItemFrom, "items[].from.quote", kQuoteChars, measure.count, at));
  }
  // The limit above counts characters, but bytes are added here: é is one of the 200 and adds 2.
  return v.add_text(quote.size());
}

// Each part is optional, so an origin with only an app name passes. Faults share kItemFrom, and
// the path shows which part failed.
WorkCheck check_from(const WorkListFromV1& from, FieldIndexes at, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(v.check_optional_object_text(from.app, kFromAppChars, "items[].from.app", kItemFrom, at));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(from.who, kFromWhoChars, "items[].from.who", kItemFrom, at));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(from.when, kFromWhenChars, "items[].from.when", kItemFrom, at));
  if (from.quote) NOMVEL_WORK_CHECK(check_quote(*from.quote, at, v));
  if (from.host && !is_valid_host_name(*from.host)) return v.refuse_field("items[].from.host", kItemFrom, at);
  if (from.url && !check_work_url_text(*from.url)) return v.refuse_field("items[].from.url", kItemFrom, at);
  return kAccepted;
}

WorkCheck check_item(const WorkListItemV1& item, FieldIndexes at, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(v.check_object_text(item.title, kItemTitleChars, "items[].title", kItemTitle, at));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(item.detail, kDetailChars, "items[].detail", kItemDetail, at));
  NOMVEL_WORK_CHECK(v.check_optional_object_text(item.due, kItemDueChars, "items[].due", kItemDue, at));
  if (item.from) NOMVEL_WORK_CHECK(check_from(*item.from, at, v));
  NOMVEL_WORK_CHECK(check_source_index(item.source, "items[].source", at, v));
  NOMVEL_WORK_CHECK(check_source_index(item.record_source, "items[].record_source", at, v));
  // A native picture is only shown beside the exact record it was cut from.
  if (item.record_media && (!item.record_source || !record_media_ref_is_valid(*item.record_media))) {
    return v.refuse_field("items[].record_media", kItemMedia, at);
  }
  return kAccepted;
}
}  // namespace

bool is_plan_date(std::string_view text) {
  // A calendar day, within the years a plan may name; four digits compare as their numbers do.
  if (!is_date_text(text)) return false;
  // Taking four characters relies on is_date_text having accepted the text first.
  const std::string_view year = text.substr(0, 4);
  // Both ends are included: the years 1900 and 2199 pass, 1899 and 2200 do not.
  return year >= "1900" && year <= "2199";
}

WorkCheck check_object_fields(const WorkPlanData& data, WorkObjectValidation& v) {
  // Whether a plan may have no steps is up to the validation, unlike picks, which must have at
  // least one.
  NOMVEL_WORK_CHECK(check_list_count(data.steps.size(), kMaxSteps, v.allow_empty(), "steps", kSteps, v));
  for (std::size_t i = 0; i < data.steps.size(); ++i) NOMVEL_WORK_CHECK(check_step(data.steps[i], FieldIndexes::of(i), v));
  // A total is optional, but once present it needs both label and value, each at most 24
  // characters. It belongs to the whole plan, so its faults carry no index.
  if (data.total) {
    NOMVEL_WORK_CHECK(v.check_object_text(data.total->label, kTotalChars, "total.label", kTotal));
    NOMVEL_WORK_CHECK(v.check_object_text(data.total->value, kTotalChars, "total.value", kTotal));
  }
  return kAccepted;
}

// As with plans, an empty list depends on v.allow_empty(). With 41 items the count is refused
// before any item is looked at.
WorkCheck check_object_fields(const WorkListData& data, WorkObjectValidation& v) {
  NOMVEL_WORK_CHECK(check_list_count(data.items.size(), kMaxItems, v.allow_empty(), "items", kListItems, v));
  for (std::size_t i = 0; i < data.items.size(); ++i) NOMVEL_WORK_CHECK(check_item(data.items[i], FieldIndexes::of(i), v));
  return kAccepted;
}

}  // namespace nomvel::core::work
