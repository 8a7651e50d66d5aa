/*
 * Checks the text rules of answers and replies through tables that pair an input with what must be
 * reported. The first tests hand raw text to the fault scan and to the inline-only check; the
 * later ones validate whole objects, where a rule number comes back with the field's path and
 * measured size. The reply rows start from one valid reply and spoil a single field, so a reported
 * fault can be traced to that edit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nomvel/core/work/artifact.hpp"
#include "work/repeat.hpp"

namespace work_answer_test {

using namespace nomvel::core::work;
using testing_util::repeat;
using Rules = std::vector<std::uint8_t>;


// An empty list means the text passes. Headings pass at levels two and three and give 43 at one
// and four, also inside a quote. A line of equals signs makes a heading of the plain line above
// it, but not of a blank line or a list item. Code is not scanned: <div> in a fence or a closed
// code span gives nothing, while after an unclosed backtick it gives 46.
TEST(AnswerFaults, Blocks) {
  struct Case {
    std::string text;
    Rules rules;
  };
  // Four backticks are not closed by three, so that fence runs on to its last line and passes. A
  // fence gives 48 when its language is absent or capitalised, or when it never closes. A third
  // list level gives 49, but not inside a quote.
  const Case cases[] = {
      {"Plain text with **bold** and `code`.", {}},
      // Headings
      {"# x", {43}},
      {"## x", {}},
      {"### x", {}},
      {"#### x", {43}},
      {"#x is a hash tag", {}},
      {"##", {}},
      {"> # quoted", {43}},
      {"Title\n===", {43}},
      {"\n===", {}},
      {"- item\n===", {}},
      // Fences
      {"```rust\nfn main() {}\n```", {}},
      {"~~~~ python\nx = 1\n~~~~", {}},
      {"```\nx\n```", {48}},
      {"```Rust\nx\n```", {48}},
      {"```rust\nx", {48}},
      {"````rust\n```\nstill code\n````", {}},
      {"```rust\n    ```", {48}},  // indented four: no close
      {"```rust\n   ```", {}},
      {"```rust\n# not a heading\n<div>\n```", {}},
      // Lists
      {"- a\n  - b", {}},
      {"- a\n  - b\n    - c", {49}},
      {"1. a\n   1) b\n      + c", {49}},
      {"- a\n  - b\n- c\n  - d", {}},
      {"> - a\n>   - b\n>     - c", {}},
      // Tables
      {"|a|b|", {47}},
      {"a | b\n--|--", {47}},
      {"a | b is fine", {}},
      // Inline
      {"![chart](x.png)", {45}},
      {"<div >", {46}},
      {"<div>", {46}},
      {"</span>", {46}},
      {"<br/>", {46}},
      {"Vec<String> and a<b>c", {}},
      {"a < b > c", {}},
      {"<!-- note -->", {}},
      {"`<div>`", {}},
      {"\\<div>", {}},
      {"https://", {44}},
      {"see HTTP://example.com", {44}},
      {"xhttps://example.com", {}},
      {"example.com/page", {}},
      {"[name](https://x)", {44}},
      {"[name](page)", {44}},
      {"[1]: page", {44}},
      {"see [1]: page", {}},
      {"[x] done", {}},
      {"\\[a](b)", {}},
      {"``a ` b`` <div>", {46}},
      {"`unclosed <div>", {46}},
  };
  // PrintToString escapes line breaks, which keeps a failing row's text on one line.
  for (const auto& c : cases) EXPECT_EQ(answer_faults(c.text), c.rules) << testing::PrintToString(c.text);
}

TEST(AnswerFaults, ReportedInOrderOfAppearanceEachOnce) {
  EXPECT_EQ(answer_faults("|a|b|\n![i](x)"), (Rules{47, 45}));
  EXPECT_EQ(answer_faults("![i](x)\n|a|b|"), (Rules{45, 47}));
  // The first heading gives 43, the address 44 and the tag 46; the second and the last heading
  // repeat 43 and add nothing.
  EXPECT_EQ(answer_faults("# a\n# b\nhttps://x <p>\n#### c"), (Rules{43, 44, 46}));
  EXPECT_EQ(answer_faults("```\n"), (Rules{48}));  // an unclosed fence without a language counts once
}

// A marker counts when a space, a tab or the line's end follows it, on any line of the text: "-"
// alone fails and "-x" passes. This check is stricter than the fault scan, which lets "#x" and a
// plain list through.
TEST(InlineOnlyText, Cases) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"**Bold** and `code` pass.", true},
      {"Two lines\nof plain text.", true},
      {"We had 3. Then it rained.", true},
      {"1. x", false},
      {"  12. x", false},
      {". x", false},
      {"- x", false},
      {"* x", false},
      {"> x", false},
      {"#tag", false},
      {"```rust", false},
      {"-x and *y*", true},
      {"Options:\n+ first\n+ second", false},
      {"Steps:\n1) open", false},
      {"+\tx", false},
      {"-", false},
      {"  * x", false},
      {"123456789) x", false},
      {"1234567890) x", true},  // ten digits make no list item
      {"+x and 1)x", true},
      {"Read https://example.com", false},
      {"Read example.com", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_inline_only_text(c.text), c.ok) << testing::PrintToString(c.text);
}

// Folds the verdict into one number, with 0 for an accepted answer, so a row can compare it
// directly.
int answer_rule(std::string markdown) {
  const auto verdict = validate_work_object_fields(WorkAnswerData{std::move(markdown)}, 0, false);
  return verdict.check ? 0 : verdict.rule;
}

TEST(AnswerObject, Rules) {
  EXPECT_EQ(answer_rule("## Result\n\nIt works."), 0);
  EXPECT_EQ(answer_rule(""), 42);
  // These 401 lines come to 802 characters, far below the length tried next, so it is the number
  // of lines that is refused.
  EXPECT_EQ(answer_rule(repeat("a\n", 401)), 42);
  EXPECT_EQ(answer_rule(repeat("a", 16385)), 42);
  // The text breaks 43 and 47; the verdict carries the one that appears first.
  EXPECT_EQ(answer_rule("# Result\n|a|b|"), 43);
  EXPECT_EQ(answer_rule("See https://example.com"), 44);
}

// Every edit below relies on this reply being valid and on its having a first figure to change or
// copy.
WorkReplyData base_reply() {
  return {.headline = "Flights are cheapest in May",
          .text = "Prices drop by **30%** after April.\nBook `early`.",
          .figures = {{.label = "Lowest", .value = "$412", .note = "round trip"}},
          .points = {"Tuesday departures are cheapest"}};
}

TEST(ReplyObject, FaultsCarryPaths) {
  struct Case {
    const char* name;
    // Called without a null check, so every row must give an edit. The lambdas capture nothing and
    // so convert to a plain function pointer.
    void (*edit)(WorkReplyData&) = nullptr;
    // Empty when the edited reply must still be accepted.
    std::optional<WorkFieldFault> fault;
  };
  using K = WorkFieldFaultKind;
  // Lengths count characters, not bytes: 480 two-byte letters are 960 bytes and pass, 481 are
  // refused with 481 as the measured size. A tab is refused as a length fault too, although "a\tb"
  // measures 3 of 480. Indexes count from zero, so the second figure is reported as 1.
  const Case cases[] = {
      {"base", [](WorkReplyData&) {}, std::nullopt},
      {"headline blank", [](WorkReplyData& r) { r.headline = " "; },
       make_work_field_fault(K::Empty, 50, "headline", 80)},
      {"headline 81 characters", [](WorkReplyData& r) { r.headline = repeat("h", 81); },
       make_work_field_fault(K::Length, 50, "headline", 80, 81)},
      {"headline two lines", [](WorkReplyData& r) { r.headline = "a\nb"; },
       make_work_field_fault(K::LineBreak, 50, "headline", 80)},
      {"text blank", [](WorkReplyData& r) { r.text = "  "; }, make_work_field_fault(K::Empty, 51, "text", 480)},
      {"text 481 characters", [](WorkReplyData& r) { r.text = repeat("\xC3\xA9", 481); },
       make_work_field_fault(K::Length, 51, "text", 480, 481)},
      {"text 480 characters", [](WorkReplyData& r) { r.text = repeat("\xC3\xA9", 480); }, std::nullopt},
      {"text with a tab", [](WorkReplyData& r) { r.text = "a\tb"; },
       make_work_field_fault(K::Length, 51, "text", 480, 3)},
      {"text with a list", [](WorkReplyData& r) { r.text = "Options:\n- one\n- two"; },
       make_work_field_fault(K::Rule, 52, "text")},
      {"text with an address", [](WorkReplyData& r) { r.text = "See https://example.com"; },
       make_work_field_fault(K::Rule, 52, "text")},
      {"five figures", [](WorkReplyData& r) { r.figures.resize(5, r.figures[0]); },
       make_work_field_fault(K::Items, 53, "figures", 4, 5)},
      {"second figure label 25 characters",
       [](WorkReplyData& r) { r.figures.push_back({repeat("l", 25), "1", std::nullopt}); },
       make_work_field_fault(K::Length, 54, "figures[].label", 24, 25, FieldIndexes::of(1))},
      {"figure value 21 characters", [](WorkReplyData& r) { r.figures[0].value = repeat("v", 21); },
       make_work_field_fault(K::Length, 54, "figures[].value", 20, 21, FieldIndexes::of(0))},
      {"figure note 41 characters", [](WorkReplyData& r) { r.figures[0].note = repeat("n", 41); },
       make_work_field_fault(K::Length, 54, "figures[].note", 40, 41, FieldIndexes::of(0))},
      {"figure without note", [](WorkReplyData& r) { r.figures[0].note.reset(); }, std::nullopt},
      {"six points", [](WorkReplyData& r) { r.points.resize(6, "p"); },
       make_work_field_fault(K::Items, 55, "points", 5, 6)},
      {"third point two lines", [](WorkReplyData& r) { r.points = {"a", "b", "c\nd"}; },
       make_work_field_fault(K::LineBreak, 55, "points[]", 140, 0, FieldIndexes::of(2))},
      {"point 141 characters", [](WorkReplyData& r) { r.points = {repeat("p", 141)}; },
       make_work_field_fault(K::Length, 55, "points[]", 140, 141, FieldIndexes::of(0))},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one edit from reaching the next.
    auto reply = base_reply();
    c.edit(reply);
    const auto verdict = validate_work_object_fields(reply, 0, false);
    EXPECT_EQ(verdict.check.is_accepted(), !c.fault) << c.name;
    EXPECT_EQ(verdict.fault, c.fault) << c.name;
    if (c.fault) {
      EXPECT_EQ(verdict.rule, c.fault->rule) << c.name;
    }
  }
}

TEST(ReplyObject, RenderedFault) {
  auto reply = base_reply();
  reply.points = {"a", "b", "c\nd"};
  const auto fault = validate_object_fields_with_fault(reply, 0);
  // The result must hold an error here, since reading error() from a result with a value is not
  // allowed.
  ASSERT_FALSE(fault);
  // The stored index 2 fills the empty brackets of the path "points[]", giving "points[2]".
  EXPECT_EQ(render_work_field_fault(fault.error()),
            "points[2] has a line break; it is one line. Rule: reply has at most 5 points of one line and at most "
            "140 characters each");
}

}  // namespace
