/*
 * Checks the field rules of plans and lists, the date format a plan step accepts, and how both
 * kinds of artifact treat an empty list. For each kind, a valid base value is altered by a table
 * of small edits, and the fault found is compared with the expected one. The date test feeds every
 * text to the date check and then to the full validation, so the two have to agree. The base
 * values put their filled entry first and a sparse one second, and the edits rely on that order.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/work/artifact.hpp"
#include "work/object_cases.hpp"
#include "work/repeat.hpp"

namespace work_plan_objects_test {

using namespace nomvel::core::work;
using namespace nomvel::core::work::testing_util;
using K = WorkFieldFaultKind;

// The first step fills the optional fields that the fault rows lengthen or dereference, such as
// its pick; the second has little more than a title, so copies of it can fill up a long plan.
WorkPlanData base_plan() {
  WorkPlanStepV1 fly;
  fly.when = "Day 1, morning";
  fly.date = "2024-05-12";
  fly.title = "Fly to Lisbon";
  fly.detail = "Terminal 1, bag drop opens at 06:10";
  fly.kind = WorkPlanStepKindV1::Travel;
  fly.cost = "\xE2\x82\xAC" "180";
  fly.place = "BER";
  // The artifact id is newly generated on each call, so no expectation may depend on it. Only the
  // index is put to the test: 0 to 11 pass and 12 is refused by rule 77.
  fly.pick = WorkPickRefV1{ids::WorkArtifactId::generate(), 0};
  fly.source = 0;
  WorkPlanStepV1 stay;
  stay.title = "Check in";
  stay.kind = WorkPlanStepKindV1::Stay;
  return {{fly, stay}, WorkLabelledV1{"Total", "\xE2\x82\xAC" "540"}, true, false};
}

TEST(PlanObject, Faults) {
  const auto at0 = FieldIndexes::of(0);
  const auto at1 = FieldIndexes::of(1);
  // The final argument of 1 is the number of sources, which makes 0 the only valid index. Faults
  // in the total have no indexes, as it belongs to the plan and not to a step. The last row breaks
  // both a step and the total and expects the step's fault, which fixes the order of the checks.
  // An empty title and a blank total value are both reported as Empty with a size of 0.
  run_fault_cases<WorkPlanData>(base_plan(), {
      {"base", [](auto&) {}, std::nullopt},
      {"no steps", [](auto& p) { p.steps.clear(); }, measured_fault(K::Items, 70, "steps", 40, 0)},
      {"40 steps", [](auto& p) { p.steps.resize(40, p.steps[1]); }, std::nullopt},
      {"41 steps", [](auto& p) { p.steps.resize(41, p.steps[1]); }, measured_fault(K::Items, 70, "steps", 40, 41)},
      {"a when of 33 characters", [](auto& p) { p.steps[0].when = repeat("w", 33); },
       measured_fault(K::Length, 71, "steps[].when", 32, 33, at0)},
      {"an impossible date", [](auto& p) { p.steps[1].date = "2024-04-31"; }, rule_fault(72, "steps[].date", at1)},
      {"a title with a line feed", [](auto& p) { p.steps[1].title = "Check\nin"; },
       measured_fault(K::LineBreak, 73, "steps[].title", 80, 0, at1)},
      {"an empty title", [](auto& p) { p.steps[1].title = ""; }, measured_fault(K::Empty, 73, "steps[].title", 80, 0, at1)},
      {"a title of 81 characters", [](auto& p) { p.steps[1].title = repeat("t", 81); },
       measured_fault(K::Length, 73, "steps[].title", 80, 81, at1)},
      {"a detail of 281 characters", [](auto& p) { p.steps[0].detail = repeat("d", 281); },
       measured_fault(K::Length, 74, "steps[].detail", 280, 281, at0)},
      {"a cost of 25 characters", [](auto& p) { p.steps[0].cost = repeat("c", 25); },
       measured_fault(K::Length, 75, "steps[].cost", 24, 25, at0)},
      {"a place of 41 characters", [](auto& p) { p.steps[0].place = repeat("p", 41); },
       measured_fault(K::Length, 76, "steps[].place", 40, 41, at0)},
      {"pick index 11", [](auto& p) { p.steps[0].pick->index = 11; }, std::nullopt},
      {"pick index 12", [](auto& p) { p.steps[0].pick->index = 12; }, rule_fault(77, "steps[].pick", at0)},
      {"source past the sources", [](auto& p) { p.steps[1].source = 1; }, rule_fault(132, "steps[].source", at1)},
      {"a total label of 25 characters", [](auto& p) { p.total->label = repeat("l", 25); },
       measured_fault(K::Length, 78, "total.label", 24, 25)},
      {"a blank total value", [](auto& p) { p.total->value = " "; }, measured_fault(K::Empty, 78, "total.value", 24, 0)},
      {"steps before the total", [](auto& p) { p.total->value = ""; p.steps[0].pick->index = 12; },
       rule_fault(77, "steps[].pick", at0)},
  }, 1);
}

TEST(PlanObject, Dates) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Accepted dates run from 1900-01-01 to 2199-12-31, with the day before and the day after
  // refused. February 29 follows the Gregorian rule: 2000 divides by 400 and has one, 1900 and
  // 2100 divide by 100 only and have none. The form is strict as well. "+024-02-01" has the right
  // length and dashes but a sign where a digit belongs, and a leading space or a time after the
  // date is refused instead of being cut off.
  const Case cases[] = {
      {"2024-02-29", true},  {"2000-02-29", true},  {"1900-01-01", true},  {"2199-12-31", true},
      {"2023-12-31", true},  {"2024-06-30", true},  {"1900-02-29", false}, {"2100-02-29", false},
      {"2023-02-29", false}, {"2024-13-01", false}, {"2024-00-10", false}, {"2024-04-31", false},
      {"2024-01-00", false}, {"2024-01-32", false}, {"1899-12-31", false}, {"2200-01-01", false},
      {"2024-2-1", false},   {"2024-02-1", false},  {"2024/02/01", false}, {"20240201", false},
      {" 2024-02-01", false}, {"2024-02-01T10:00", false}, {"+024-02-01", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plan_date(c.text), c.ok) << c.text;
    auto plan = base_plan();
    plan.steps[0].date = c.text;
    const auto verdict = validate_work_object_fields(plan, 1, false);
    // Folds the verdict into one number, 0 for a pass and the rule otherwise, so a date refused
    // under any rule but 72 fails too. The empty text is expected to give 72: a date that is
    // present but empty does not count as absent.
    EXPECT_EQ(verdict.check ? 0 : verdict.rule, c.ok ? 0 : 72) << c.text;
  }
}

// The two source indexes, 0 and 1, are both valid for the count of 2 used by the fault table. The
// media needs the record source beside it, because rule 84 refuses media whose record source has
// been reset.
WorkListData base_list() {
  WorkRecordMediaRefV1 media;
  media.source = repeat("c", 64);
  media.digest = repeat("d", 64);
  media.width = 320;
  media.height = 180;
  WorkListItemV1 renew;
  renew.title = "Renew the passport";
  renew.detail = "Photos first";
  renew.due = "Fri";
  renew.priority = WorkListPriorityV1::High;
  // The quote spans two lines in the valid base, unlike a title, where a line break is a fault.
  renew.from = WorkListFromV1{"mail.example", "Mail", "Ana", "Mon 09:12", "Can you renew it\nbefore May?",
                              "https://mail.example/m/1"};
  renew.source = 0;
  renew.record_source = 1;
  renew.record_media = media;
  WorkListItemV1 book;
  book.title = "Book a table";
  book.done = true;
  return {WorkListStyleV1::Todo, {renew, book}};
}

TEST(ListObject, Faults) {
  const auto at0 = FieldIndexes::of(0);
  const auto at1 = FieldIndexes::of(1);
  // Three lines of 50, 50 and 48 characters: 150 characters with the two line feeds.
  const std::string quote150 = repeat("q", 50) + "\n" + repeat("q", 50) + "\n" + repeat("q", 48);
  // A quote counts its line feeds as characters: 100 + 1 + 100 gives 201, one over the limit. A
  // quote made up of line feeds and spaces is Empty. The tab row shows that a Length fault does
  // not have to mean too long, since "a\tb\nc" is reported with a size of 5 against a limit of
  // 200. The quote of 150 characters is captured by reference, which holds because the table is
  // used while the string is still in scope.
  run_fault_cases<WorkListData>(base_list(), {
      {"base", [](auto&) {}, std::nullopt},
      {"no items", [](auto& l) { l.items.clear(); }, measured_fault(K::Items, 79, "items", 40, 0)},
      {"41 items", [](auto& l) { l.items.resize(41, l.items[1]); }, measured_fault(K::Items, 79, "items", 40, 41)},
      {"a title with a line break", [](auto& l) { l.items[1].title = "Book\na table"; },
       measured_fault(K::LineBreak, 80, "items[].title", 90, 0, at1)},
      {"a title of 91 characters", [](auto& l) { l.items[1].title = repeat("t", 91); },
       measured_fault(K::Length, 80, "items[].title", 90, 91, at1)},
      {"a detail of 281 characters", [](auto& l) { l.items[0].detail = repeat("d", 281); },
       measured_fault(K::Length, 81, "items[].detail", 280, 281, at0)},
      {"a due of 33 characters", [](auto& l) { l.items[0].due = repeat("d", 33); },
       measured_fault(K::Length, 82, "items[].due", 32, 33, at0)},
      {"a from app of 25 characters", [](auto& l) { l.items[0].from->app = repeat("a", 25); },
       measured_fault(K::Length, 83, "items[].from.app", 24, 25, at0)},
      {"a from who of 41 characters", [](auto& l) { l.items[0].from->who = repeat("w", 41); },
       measured_fault(K::Length, 83, "items[].from.who", 40, 41, at0)},
      {"a quote of three lines and 150 characters", [&](auto& l) { l.items[0].from->quote = quote150; }, std::nullopt},
      {"a quote of 201 characters over two lines",
       [](auto& l) { l.items[0].from->quote = repeat("q", 100) + "\n" + repeat("q", 100); },
       measured_fault(K::Length, 83, "items[].from.quote", 200, 201, at0)},
      {"a quote of line feeds and spaces", [](auto& l) { l.items[0].from->quote = "\n \n"; },
       measured_fault(K::Empty, 83, "items[].from.quote", 200, 0, at0)},
      {"a quote with a tab", [](auto& l) { l.items[0].from->quote = "a\tb\nc"; },
       measured_fault(K::Length, 83, "items[].from.quote", 200, 5, at0)},
      {"a from host with a port", [](auto& l) { l.items[0].from->host = "mail.example:443"; },
       rule_fault(83, "items[].from.host", at0)},
      {"an http from url", [](auto& l) { l.items[0].from->url = "http://mail.example/m/1"; },
       rule_fault(83, "items[].from.url", at0)},
      {"an empty from", [](auto& l) { l.items[1].from = WorkListFromV1{}; }, std::nullopt},
      {"source past the sources", [](auto& l) { l.items[0].source = 2; }, rule_fault(132, "items[].source", at0)},
      {"record source past the sources", [](auto& l) { l.items[0].record_source = 2; },
       rule_fault(132, "items[].record_source", at0)},
      {"record media without its record source", [](auto& l) { l.items[0].record_source.reset(); },
       rule_fault(84, "items[].record_media", at0)},
      {"record media with a bad digest", [](auto& l) { l.items[0].record_media->digest = "d"; },
       rule_fault(84, "items[].record_media", at0)},
  }, 2);
}

TEST(PlanAndList, EmptyOnlyWhereTheCallerAllowsIt) {
  const WorkArtifactDataV1 objects[] = {WorkPlanData{}, WorkListData{}};
  for (const auto& o : objects) {
    // The third argument decides whether an empty artifact may pass: the same value is invalid
    // with false and accepted with true.
    EXPECT_EQ(validate_work_object_fields(o, 0, false).check, kInvalid) << to_string(kind_of(o));
    EXPECT_TRUE(validate_work_object_fields(o, 0, true).check) << to_string(kind_of(o));
    // This call takes no such argument and refuses the empty artifact. Its result tests false when
    // it holds a fault, so the fault may be read only after the assertion below.
    const auto fault = validate_object_fields_with_fault(o, 0);
    ASSERT_FALSE(fault) << to_string(kind_of(o));
    // The empty list itself is at fault, whichever the object's list is.
    const std::string list = std::holds_alternative<WorkPlanData>(o) ? "steps" : "items";
    EXPECT_EQ(fault.error().path, list) << to_string(kind_of(o));
  }
}

}  // namespace
