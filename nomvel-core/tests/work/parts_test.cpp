/*
 * Tests the rules that part facts, needs and input facts must meet once they are in memory, along
 * with the parser for their decimal times. Each test is a table of named cases run by one loop,
 * and a failure prints the case's name or text. The part cases change one shared fact that the
 * loop resets before each case, while the other tables hold complete values. parts.hpp is included
 * first, so it has to compile without help from other headers.
 */
#include "nomvel/core/work/parts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "work/repeat.hpp"

namespace work_parts_test {

using namespace nomvel::core::work;
using namespace nomvel::core::work::parts;
using testing_util::repeat;

// Accepts just one spelling for each number: digits without sign, space, fraction or leading zero,
// where "0" itself is fine and "00" is not. The largest value is 18446744073709551615, the top of
// an unsigned 64-bit integer; one more must be Invalid and not wrap to 0.
TEST(WorkDecimalMillis, Texts) {
  struct Case {
    std::optional<std::string> text;
    DecimalMillis expected;
  };
  const DecimalMillis invalid{MillisReading::Invalid, 0};
  const Case cases[] = {
      {std::nullopt, {MillisReading::Absent, 0}},
      {"0", {MillisReading::Value, 0}},
      {"7", {MillisReading::Value, 7}},
      {"1700000000000", {MillisReading::Value, 1'700'000'000'000}},
      {"18446744073709551615", {MillisReading::Value, 18'446'744'073'709'551'615ull}},
      {"18446744073709551616", invalid},
      {"99999999999999999999", invalid},
      {"007", invalid},
      {"00", invalid},
      {"+7", invalid},
      {"-7", invalid},
      {"7.0", invalid},
      {" 7", invalid},
      {"", invalid},
  };
  for (const auto& c : cases) {
    // A missing text and an empty one must stay apart: std::nullopt reads as Absent, "" as
    // Invalid.
    const auto got = c.text ? parse_decimal_millis(std::string_view(*c.text)) : parse_decimal_millis(std::nullopt);
    EXPECT_EQ(got, c.expected) << c.text.value_or("(none)");
  }
}

// Ties each state to the times and the need it may carry, and bounds the texts. The title limit
// counts characters, not bytes: 24 of the two-byte letter make 48 bytes and pass, while 25 plain
// letters fail.
TEST(WorkPartFact, Rules) {
  WorkPartFactV1 p;
  // A running part that meets every rule, so that a case turned down fails through its own edit
  // alone.
  const auto base = [] {
    WorkPartFactV1 v;
    v.id = nomvel::core::work::ids::WorkPartId::generate();
    v.title = "Flights";
    v.helper = WorkHelperV1::Browser;
    v.goal = "Find a direct flight to Oslo in May";
    v.state = WorkPartStateV1::Running;
    v.started_ms = "1700000000000";
    return v;
  };
  // Moves the part to a final state with an end 500 ms after the base start. Cases that alter a
  // time call this first, because it would overwrite an ended_ms set earlier.
  const auto ended = [&](WorkPartStateV1 state) {
    p.state = state;
    p.ended_ms = "1700000000500";
  };
  // The edits capture `p` by reference and run only in the loop below, so the order of the rows
  // has no effect on their results.
  const struct {
    const char* name;
    std::function<void()> apply;
    bool ok;
  } cases[] = {
      {"running", [] {}, true},
      {"title of 24 characters", [&] { p.title = repeat("\xC3\xA9", 24); }, true},
      {"title of 25 characters", [&] { p.title = repeat("t", 25); }, false},
      {"goal with a line feed", [&] { p.goal = "Find\nflights"; }, false},
      {"goal of 201 characters", [&] { p.goal = repeat("g", 201); }, false},
      {"summary", [&] { p.summary = "3 homes"; }, true},
      {"summary of 81 characters", [&] { p.summary = repeat("s", 81); }, false},
      {"service host",
       [&] {
         p.service = WorkPartServiceV1{"www.example.com", std::nullopt};
       },
       true},
      {"service connection",
       [&] {
         p.service = WorkPartServiceV1{std::nullopt, "Linear"};
       },
       true},
      {"service with both",
       [&] {
         // A service names a host or a connection, exactly one of them. Each passes alone above;
         // both together or neither is refused.
         p.service = WorkPartServiceV1{"example.com", "gh"};
       },
       false},
      {"service with neither", [&] { p.service = WorkPartServiceV1{}; }, false},
      {"service host upper case",
       [&] {
         p.service = WorkPartServiceV1{"Example.com", std::nullopt};
       },
       false},
      {"service connection of 41 characters",
       [&] {
         p.service = WorkPartServiceV1{std::nullopt, repeat("c", 41)};
       },
       false},
      {"planned with a start", [&] { p.state = WorkPartStateV1::Planned; }, false},
      {"planned without times",
       [&] {
         // The start has to go as well, because the base has one and a planned part may not.
         p.state = WorkPartStateV1::Planned;
         p.started_ms.reset();
       },
       true},
      {"running without a start", [&] { p.started_ms.reset(); }, false},
      {"running with an end", [&] { p.ended_ms = "1700000000500"; }, false},
      {"waiting", [&] { p.state = WorkPartStateV1::Waiting; }, true},
      {"done", [&] { ended(WorkPartStateV1::Done); }, true},
      {"done without an end", [&] { p.state = WorkPartStateV1::Done; }, false},
      {"done starting after its end",
       [&] {
         ended(WorkPartStateV1::Done);
         // One millisecond after the end of 1700000000500, the smallest step that breaks the
         // order.
         p.started_ms = "1700000000501";
       },
       false},
      {"done at the instant it started",
       [&] {
         ended(WorkPartStateV1::Done);
         // Copies the end that ended() has just set, so the two are equal. A part may take no time
         // at all.
         p.started_ms = p.ended_ms;
       },
       true},
      {"failed with only an end",
       [&] {
         // A part can fail before it ever starts, so the end is required here but the start is
         // not.
         ended(WorkPartStateV1::Failed);
         p.started_ms.reset();
       },
       true},
      {"start with a leading zero", [&] { p.started_ms = "01700000000000"; }, false},
      {"end that is not a number",
       [&] {
         ended(WorkPartStateV1::Stopped);
         // Replaces the valid end set by ended(), so the refusal comes from the text and not from
         // a missing end.
         p.ended_ms = "soon";
       },
       false},
      {"need while waiting",
       [&] {
         // A need is accepted while waiting and after failing or stopping. Running, done and
         // planned parts must not carry one.
         p.state = WorkPartStateV1::Waiting;
         p.need = need::SignIn{"accounts.example.com"};
       },
       true},
      {"need once failed",
       [&] {
         ended(WorkPartStateV1::Failed);
         p.need = need::Retry{};
       },
       true},
      {"need once stopped",
       [&] {
         ended(WorkPartStateV1::Stopped);
         p.need = need::ChooseFolder{};
       },
       true},
      {"need while running", [&] { p.need = need::ChooseFolder{}; }, false},
      {"need once done",
       [&] {
         ended(WorkPartStateV1::Done);
         p.need = need::ChooseFolder{};
       },
       false},
      {"need while planned",
       [&] {
         p.state = WorkPartStateV1::Planned;
         // Without this the part would already be refused for its start, and the case would say
         // nothing about the need.
         p.started_ms.reset();
         p.need = need::ChooseFolder{};
       },
       false},
      {"invalid need while waiting",
       [&] {
         p.state = WorkPartStateV1::Waiting;
         // The state allows a need, but the need itself is checked too: a host of a single label
         // is refused here as in the table for needs.
         p.need = need::Check{"localhost"};
       },
       false},
  };
  for (const auto& c : cases) {
    // Starts each case from a fresh base; otherwise edits from earlier rows, such as a reset
    // start, would carry over.
    p = base();
    c.apply();
    EXPECT_EQ(part_fact_is_valid(p).is_accepted(), c.ok) << c.name;
  }
}

// Hosts need at least two labels, none of them empty, and no port. Folders must be absolute,
// connection names may not be blank or reach 41 characters, and retry may leave its host out but
// still has it checked when given.
TEST(WorkPartNeed, Rules) {
  const struct {
    const char* name;
    WorkPartNeedV1 need;
    bool ok;
  } cases[] = {
      {"sign in", need::SignIn{"mail.example.com"}, true},
      {"sign in on a single label", need::SignIn{"intranet"}, false},
      {"check", need::Check{"example.co.uk"}, true},
      {"allow site with a port", need::AllowSite{"example.com:8080"}, false},
      {"choose folder", need::ChooseFolder{}, true},
      {"allow folder", need::AllowFolder{"/home/me/trips"}, true},
      {"allow relative folder", need::AllowFolder{"trips"}, false},
      {"use connection", need::UseConnection{"gh", WorkPartReasonV1::SignedOut}, true},
      {"use connection of 41 characters", need::UseConnection{repeat("c", 41), std::nullopt}, false},
      {"connect", need::Connect{"Linear"}, true},
      {"connect blank", need::Connect{" "}, false},
      {"retry", need::Retry{std::nullopt, WorkPartReasonV1::NoAnswer}, true},
      {"retry on a host", need::Retry{"example.com", std::nullopt}, true},
      {"retry on a bad host", need::Retry{"example..com", std::nullopt}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(need_is_valid(c.need).is_accepted(), c.ok) << c.name;
}

// The label may have 40 characters and the reference 256; one more of either is refused. A
// reference must stay on one line, and a label of spaces alone counts as blank.
TEST(WorkInputFact, Rules) {
  const struct {
    const char* name;
    WorkInputFactV1 input;
    bool ok;
  } cases[] = {
      {"skill", {WorkInputKindV1::Skill, "Trip planner", std::nullopt, "trip-planner"}, true},
      {"label of 40 characters", {WorkInputKindV1::Notes, repeat("l", 40), 3, std::nullopt}, true},
      {"label of 41 characters", {WorkInputKindV1::Notes, repeat("l", 41), 3, std::nullopt}, false},
      {"label blank", {WorkInputKindV1::Tabs, "  ", std::nullopt, std::nullopt}, false},
      {"reference of 256 characters", {WorkInputKindV1::Work, "Earlier work", std::nullopt, repeat("r", 256)}, true},
      {"reference of 257 characters", {WorkInputKindV1::Work, "Earlier work", std::nullopt, repeat("r", 257)}, false},
      {"reference with a line feed", {WorkInputKindV1::Work, "Earlier work", std::nullopt, "a\nb"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(input_fact_is_valid(c.input).is_accepted(), c.ok) << c.name;
}

}  // namespace
