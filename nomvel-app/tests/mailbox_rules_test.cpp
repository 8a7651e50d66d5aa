/*
 * Calls the mailbox rules directly on single messages: is a message priority, which class has it,
 * and which coalescing key. Each case is a row of plain data that build turns into a ShellMessage,
 * so no queue, clock or thread takes part. One table fixes the expected answers for single
 * messages. Two more tables hold pairs, which expect_matches runs first through the key functions
 * and then through the class functions. Separate tests cover envelopes, which give a key its
 * window.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "actor_support.hpp"
#include "nomvel/app/actor/mailbox.hpp"

namespace nomvel::app {
namespace mailbox_rules_test {

// Means "no value" in the tables. It is negative because 0 is a real sub-kind, a real class number
// and a real key kind.
constexpr int kNone = -1;

// A message of the tables below: its kind, the engine sub-kind (for kind 165), and up to four payload fields.
struct Field {
  // A row cannot write to byte 0, because build takes that offset as an empty slot.
  std::uint8_t at = 0;  // 0: unused
  std::uint64_t value = 0;
  // Anything other than 1 is written as a full word, so Field{16, 5} covers bytes 16 to 23.
  std::uint8_t width = 8;  // 1 or 8 bytes
};
// An aggregate, so rows can stay short: {165, 28, {Field{32, 5}}} is kind 165 with sub-kind 28 and
// the word 5 at byte 32. Slots left out keep offset 0 and write nothing.
struct Spec {
  std::uint8_t kind;
  int sub_kind = kNone;
  std::array<Field, 4> fields{};
};

// Writes the sub-kind to byte 16 before the fields. A field at offset 16 in a row that has a
// sub-kind would therefore overwrite it; the rows that use offset 16 as payload, such as those of
// kind 162, leave the sub-kind at kNone.
ShellMessage build(const Spec& spec) {
  ShellMessage m(spec.kind);
  if (spec.sub_kind != kNone) m.set_byte(16, static_cast<std::uint8_t>(spec.sub_kind));
  for (const Field& f : spec.fields) {
    // Skips the slot and goes on, so an empty slot does not hide a later one.
    if (f.at == 0) continue;
    if (f.width == 1) {
      m.set_byte(f.at, static_cast<std::uint8_t>(f.value));
    } else {
      m.set_word(f.at, f.value);
    }
  }
  return m;
}

// Three separate expectations for one message. In the table below, each row with a class is also
// priority, but the reverse does not hold: kind 2 is priority with neither class nor key. Keys are
// independent of both, as engine 17 has a key without being priority.
struct RuleCase {
  const char* name;
  Spec spec;
  bool priority;
  int class_number;
  int key_kind;
};

// The width of 1 matters: a full word at offset 1 would run on into bytes 2 to 8.
constexpr Field b1(std::uint64_t v) { return {1, v, 1}; }
// Sets byte 8 alone, the byte that decides between the two outcomes of kind 87.
constexpr Field b8(std::uint64_t v) { return {8, v, 1}; }

// Rows with a payload pin down a choice made inside one kind. Kind 87 with byte 8 zero is priority
// with class 6 and key kind 53; with byte 8 set it is not priority, has no class and gets key kind
// 52. For kind 162 the word at byte 16 picks key kind 30, 31 or 32 for 0, 1 or 2, and 3 gives no
// key. Different messages may share a result: engine 19 and 20 both have class 8 and key kind 14.
const RuleCase kRuleCases[] = {
    {"plain", {9}, false, kNone, kNone},
    {"wake-up", {46}, true, kNone, 0},
    {"newest only", {34}, true, 5, 47},
    {"class 0", {13}, true, 0, 5},
    {"priority kinds", {2}, true, kNone, kNone},
    {"priority 94", {94}, true, kNone, kNone},
    {"priority 103", {103}, true, kNone, kNone},
    {"priority 105", {105}, true, kNone, kNone},
    {"priority 136", {136}, true, kNone, kNone},
    {"priority 137", {137}, true, kNone, kNone},
    {"151", {151}, true, 9, 15},
    {"154", {154}, true, 19, 28},
    {"155", {155}, true, 15, 20},
    {"156", {156}, true, 16, 21},
    {"shutdown is not priority", {166}, false, kNone, kNone},
    {"78 byte 1 zero", {78, kNone, {b1(0)}}, true, kNone, kNone},
    {"78 byte 1 set", {78, kNone, {b1(1)}}, false, kNone, kNone},
    {"88 byte 1 set", {88, kNone, {b1(7)}}, false, kNone, kNone},
    {"89 byte 1 zero", {89, kNone, {b1(0)}}, true, kNone, kNone},
    {"87 byte 8 zero", {87, kNone, {b8(0)}}, true, 6, 53},
    {"87 byte 8 set", {87, kNone, {b8(1)}}, false, kNone, 52},
    {"48", {48}, false, kNone, 1},
    {"36", {36}, false, kNone, 2},
    {"37", {37}, false, kNone, 3},
    {"38", {38}, false, kNone, 4},
    {"76", {76}, false, kNone, 41},
    {"77", {77}, false, kNone, 42},
    {"83", {83}, false, kNone, 48},
    {"86", {86}, false, kNone, 51},
    {"92", {92}, false, kNone, 54},
    {"95", {95}, false, kNone, 55},
    {"98", {98}, false, kNone, 56},
    {"115", {115}, false, kNone, 57},
    {"116", {116}, false, kNone, 57},
    {"149", {149}, false, kNone, 13},
    {"150", {150}, false, kNone, 16},
    {"152", {152}, false, kNone, 18},
    {"153", {153}, false, kNone, 19},
    {"157", {157}, false, kNone, 22},
    {"158", {158}, false, kNone, 23},
    {"159", {159}, false, kNone, 24},
    {"160", {160}, false, kNone, 25},
    {"161", {161}, false, kNone, 29},
    {"162 value 0", {162, kNone, {Field{16, 0}}}, false, kNone, 30},
    {"162 value 1", {162, kNone, {Field{16, 1}}}, false, kNone, 31},
    {"162 value 2", {162, kNone, {Field{16, 2}}}, false, kNone, 32},
    {"162 value 3", {162, kNone, {Field{16, 3}}}, false, kNone, kNone},
    {"163", {163}, false, kNone, 58},
    {"164", {164}, false, kNone, 59},
    {"engine 0", {165, 0}, true, 4, kNone},
    {"engine 1", {165, 1}, true, kNone, kNone},
    {"engine 2", {165, 2}, true, 17, 26},
    {"engine 3", {165, 3}, true, 18, 27},
    {"engine 6", {165, 6}, true, kNone, 38},
    {"engine 7", {165, 7}, true, kNone, 39},
    {"engine 8", {165, 8}, false, kNone, kNone},
    {"engine 9", {165, 9}, false, kNone, kNone},
    {"engine 10", {165, 10}, true, kNone, 37},
    {"engine 11", {165, 11}, false, kNone, kNone},
    {"engine 17", {165, 17}, false, kNone, 6},
    {"engine 18", {165, 18}, true, 7, 7},
    {"engine 19", {165, 19}, true, 8, 14},
    {"engine 20", {165, 20}, true, 8, 14},
    {"engine 21", {165, 21}, true, 11, kNone},
    {"engine 22", {165, 22}, true, kNone, kNone},
    {"engine 23", {165, 23}, true, 12, 34},
    {"engine 24", {165, 24}, false, kNone, 35},
    {"engine 25", {165, 25}, true, 13, 36},
    {"engine 26", {165, 26}, false, kNone, 8},
    {"engine 28", {165, 28}, true, 1, 43},
    {"engine 29", {165, 29}, false, kNone, 46},
    {"engine 30", {165, 30}, true, 2, 44},
    {"engine 31", {165, 31}, false, kNone, 45},
    {"engine 32", {165, 32}, true, 3, 17},
    {"engine 33", {165, 33}, false, kNone, 9},
    {"engine 34", {165, 34}, false, kNone, 9},
    {"engine 35", {165, 35}, false, kNone, 10},
    {"engine 36", {165, 36}, false, kNone, 11},
    {"engine 39", {165, 39}, true, 10, kNone},
    {"engine 40", {165, 40}, true, 10, kNone},
    {"engine 42", {165, 42}, false, kNone, 12},
    {"engine 43", {165, 43}, false, kNone, 33},
    {"engine 45", {165, 45}, true, kNone, kNone},
    {"engine 46", {165, 46}, true, kNone, kNone},
    {"engine 47", {165, 47}, false, kNone, kNone},
    {"engine 48", {165, 48}, false, kNone, 36},
    {"engine 52", {165, 52}, true, kNone, kNone},
    {"engine 53", {165, 53}, false, kNone, kNone},
    {"engine 54", {165, 54}, true, kNone, kNone},
    {"engine 60", {165, 60}, true, kNone, kNone},
    {"engine 61", {165, 61}, false, kNone, kNone},
    {"engine 62", {165, 62}, true, 10, kNone},
    {"engine 63", {165, 63}, true, 14, kNone},
    {"engine 64", {165, 64}, true, 10, kNone},
    {"engine 65", {165, 65}, false, kNone, kNone},
    {"engine 69", {165, 69}, true, 20, 40},
    {"engine 70", {165, 70}, false, kNone, kNone},
};

TEST(MailboxRules, PriorityClassAndKeyKindOfEachMessage) {
  for (const RuleCase& c : kRuleCases) {
    // Names the row in a failure. The checks below do not stop the loop, so one run shows each row
    // that is wrong.
    SCOPED_TRACE(c.name);
    const ShellMessage m = build(c.spec);
    EXPECT_EQ(is_priority_shell_message(m), c.priority);
    const auto cls = shell_mailbox_message_class(m);
    // An absent class becomes kNone, so one comparison checks both presence and number. The braces
    // refuse a narrowing conversion, so this stops compiling if the number's type no longer fits
    // in an int.
    EXPECT_EQ(cls ? int{cls->number} : kNone, c.class_number);
    const auto key = shell_mailbox_coalescing_key(m);
    EXPECT_EQ(key ? int{key->kind} : kNone, c.key_kind);
    if (key) {
      // These messages are bare, and only an envelope gives a key its window.
      EXPECT_FALSE(key->window.has_value());
    }
  }
}

// By itself the inner message, engine 28, is priority with class 1 and key kind 43. Wrapped for
// window 7 it keeps the priority and the key, gains the window in the key and loses the class.
TEST(MailboxRules, AnEnvelopeTakesPriorityAndKeyFromItsInnerMessageAndHasNoClass) {
  const ShellMessage wrapped = ShellMessage::envelope(7, build({165, 28, {Field{32, 5}}}));
  EXPECT_TRUE(is_priority_shell_message(wrapped));
  EXPECT_FALSE(shell_mailbox_message_class(wrapped).has_value());
  const auto key = shell_mailbox_coalescing_key(wrapped);
  // Must be fatal, since the lines below read through the optional.
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->kind, 43);
  EXPECT_EQ(key->window, std::optional<std::uint64_t>(7));
  // The word at byte 32 of the inner message has to arrive as the second word of the key.
  EXPECT_EQ(key->words[1], 5u);

  // Nested: the innermost message decides, the outermost window scopes.
  const ShellMessage nested = ShellMessage::envelope(9, ShellMessage::envelope(7, ShellMessage(46)));
  EXPECT_TRUE(is_priority_shell_message(nested));
  EXPECT_EQ(shell_mailbox_coalescing_key(nested)->window, std::optional<std::uint64_t>(9));
  // An envelope adds no priority and no key of its own: kind 9 has neither when bare, and wrapping
  // does not change that.
  EXPECT_FALSE(is_priority_shell_message(ShellMessage::envelope(7, ShellMessage(9))));
  EXPECT_FALSE(shell_mailbox_coalescing_key(ShellMessage::envelope(7, ShellMessage(9))).has_value());
}

// Used for keys and for classes. Both messages must have a result under the rule being tested,
// because expect_matches fails on a row where either has none.
struct MatchCase {
  const char* name;
  Spec a;
  Spec b;
  bool match;
};

// Key kind 27 (engine 3) compares by condition; its w2 to w5 are the words at bytes 64, 72, 80 and
// 88. With w2 equal and set, w3 is ignored (1 against 9 still matches) but w5 must agree. With w2
// zero on both sides, w3 is a bit set: 0b01 and 0b10 share nothing and match although w4 differs,
// while 0b11 and 0b10 share a bit and do not. Engine 25 reads bytes 32 and 40 where engine 48
// reads 48 and 56, so equal words at those places give equal keys.
const MatchCase kKeyMatches[] = {
    {"key kind 0 ignores payload", {46, kNone, {Field{16, 1}}}, {46, kNone, {Field{16, 2}}}, true},
    {"same identifier", {149, kNone, {Field{16, 1}, Field{24, 2}}}, {149, kNone, {Field{16, 1}, Field{24, 2}}}, true},
    {"other identifier", {149, kNone, {Field{16, 1}, Field{24, 2}}}, {149, kNone, {Field{16, 1}, Field{24, 3}}}, false},
    {"other key kind", {149, kNone, {Field{16, 1}}}, {150, kNone, {Field{16, 1}}}, false},
    {"151 reads 64-79", {151, kNone, {Field{16, 1}, Field{72, 4}}}, {151, kNone, {Field{16, 2}, Field{72, 4}}}, true},
    {"151 identifier differs", {151, kNone, {Field{72, 4}}}, {151, kNone, {Field{72, 5}}}, false},
    {"87 both set", {87, kNone, {b8(1)}}, {87, kNone, {b8(2)}}, true},
    {"87 set and clear", {87, kNone, {b8(1)}}, {87, kNone, {b8(0)}}, false},
    {"115 and 116 share", {115}, {116}, true},
    {"162 value 1 same words",
     {162, kNone, {Field{16, 1}, Field{64, 8}}},
     {162, kNone, {Field{16, 1}, Field{64, 8}}},
     true},
    {"162 value 1 other words",
     {162, kNone, {Field{16, 1}, Field{64, 8}}},
     {162, kNone, {Field{16, 1}, Field{72, 8}}},
     false},
    {"162 values 0 and 2", {162, kNone, {Field{16, 0}}}, {162, kNone, {Field{16, 2}}}, false},
    {"engine 2 same three words",
     {165, 2, {Field{24, 1}, Field{32, 2}, Field{40, 3}}},
     {165, 2, {Field{24, 1}, Field{32, 2}, Field{40, 3}}},
     true},
    {"engine 2 third word differs",
     {165, 2, {Field{24, 1}, Field{32, 2}, Field{40, 3}}},
     {165, 2, {Field{24, 1}, Field{32, 2}, Field{40, 4}}},
     false},
    {"engine 2 first word differs", {165, 2, {Field{24, 1}}}, {165, 2, {Field{24, 9}}}, false},
    {"key 27 w2 set, w4 w5 equal",
     {165, 3, {Field{64, 6}, Field{72, 1}, Field{80, 2}, Field{88, 3}}},
     {165, 3, {Field{64, 6}, Field{72, 9}, Field{80, 2}, Field{88, 3}}},
     true},
    {"key 27 w2 set, w5 differs",
     {165, 3, {Field{64, 6}, Field{88, 3}}},
     {165, 3, {Field{64, 6}, Field{88, 4}}},
     false},
    {"key 27 w2 zero, w3 share no bit",
     {165, 3, {Field{72, 0b01}, Field{80, 1}}},
     {165, 3, {Field{72, 0b10}, Field{80, 2}}},
     true},
    {"key 27 w2 zero, w3 share a bit",
     {165, 3, {Field{72, 0b11}, Field{80, 1}}},
     {165, 3, {Field{72, 0b10}, Field{80, 2}}},
     false},
    {"key 27 w2 differs", {165, 3, {Field{64, 1}}}, {165, 3, {Field{64, 2}}}, false},
    {"engine 25 and 48 share key kind 36",
     {165, 25, {Field{32, 5}, Field{40, 6}}},
     {165, 48, {Field{48, 5}, Field{56, 6}}},
     true},
    {"engine 48 reads its own bytes", {165, 25, {Field{32, 5}}}, {165, 48, {Field{32, 5}}}, false},
    {"engine 33 and 34 share key kind 9", {165, 33, {Field{80, 1}}}, {165, 34, {Field{80, 1}}}, true},
    {"engine 69 w1", {165, 69, {Field{24, 1}, Field{32, 1}}}, {165, 69, {Field{24, 1}, Field{32, 2}}}, true},
    {"engine 69 w1 differs", {165, 69, {Field{24, 1}}}, {165, 69, {Field{24, 2}}}, false},
};

// Each pair answers the same both ways round.
template <std::size_t N, class Rule, class Match>
void expect_matches(const MatchCase (&cases)[N], Rule rule, Match match) {
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule is a parameter, so the same loop serves keys and classes, which are both returned
    // as optionals.
    const auto a = rule(build(c.a));
    const auto b = rule(build(c.b));
    // Guards the dereferences below. A fatal failure returns from this helper, so the rows after a
    // bad one are not run.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(match(*a, *b), c.match);
    EXPECT_EQ(match(*b, *a), c.match);
  }
}

TEST(MailboxRules, CoalescingKeysMatchByTheirKindsRule) {
  // The functions are passed by bare name, which the template can deduce only while neither is
  // overloaded.
  expect_matches(kKeyMatches, shell_mailbox_coalescing_key, coalescing_keys_match);
}

// All four keys come from the same message, so only the window can make them differ. Having no
// window is a scope of its own: the bare key does not match the one from window 3.
TEST(MailboxRules, KeysMatchOnlyInTheSameScope) {
  const Spec spec{149, kNone, {Field{16, 1}}};
  // Dereferenced unchecked, which relies on kind 149 having a key (kind 13 in the rule table).
  const auto global = *shell_mailbox_coalescing_key(build(spec));
  const auto in_w = *shell_mailbox_coalescing_key(ShellMessage::envelope(3, build(spec)));
  const auto in_w_again = *shell_mailbox_coalescing_key(ShellMessage::envelope(3, build(spec)));
  const auto in_other = *shell_mailbox_coalescing_key(ShellMessage::envelope(4, build(spec)));
  EXPECT_FALSE(coalescing_keys_match(global, in_w));
  EXPECT_TRUE(coalescing_keys_match(in_w, in_w_again));
  EXPECT_FALSE(coalescing_keys_match(in_w, in_other));
}

// Class 18 follows a conditional rule over the words at bytes 64, 72, 80 and 88. With the first
// word zero, 0b100 and 0b011 have no common bit and match, while 0b110 and 0b011 share 0b010 and
// do not. With the first word set, the second is ignored and the fourth must agree. Class 20
// compares the word at byte 24 and ignores the one at byte 32.
const MatchCase kClassMatches[] = {
    {"class 0 ignores payload", {13, kNone, {Field{16, 1}}}, {13, kNone, {Field{16, 2}}}, true},
    {"class 6", {87, kNone, {Field{16, 1}}}, {87, kNone, {Field{16, 2}}}, true},
    {"151 same bytes 64-79",
     {151, kNone, {Field{64, 1}, Field{72, 2}}},
     {151, kNone, {Field{64, 1}, Field{72, 2}}},
     true},
    {"151 other bytes", {151, kNone, {Field{72, 2}}}, {151, kNone, {Field{72, 3}}}, false},
    {"154 and 155 are other classes", {154, kNone, {Field{16, 1}}}, {155, kNone, {Field{16, 1}}}, false},
    {"engine 19 and 20 share class 8", {165, 19, {Field{64, 1}}}, {165, 20, {Field{64, 1}}}, true},
    {"engine 39 and 64 share class 10", {165, 39, {Field{40, 1}}}, {165, 64, {Field{40, 1}}}, true},
    {"class 17 three words",
     {165, 2, {Field{24, 1}, Field{32, 2}, Field{40, 3}}},
     {165, 2, {Field{24, 1}, Field{32, 2}, Field{40, 3}}},
     true},
    {"class 17 third differs", {165, 2, {Field{40, 3}}}, {165, 2, {Field{40, 4}}}, false},
    {"class 18 first set, rest equal",
     {165, 3, {Field{64, 6}, Field{72, 1}, Field{80, 2}, Field{88, 3}}},
     {165, 3, {Field{64, 6}, Field{72, 2}, Field{80, 2}, Field{88, 3}}},
     true},
    {"class 18 first zero, no common bit",
     {165, 3, {Field{72, 0b100}, Field{80, 1}}},
     {165, 3, {Field{72, 0b011}, Field{80, 2}}},
     true},
    {"class 18 first zero, common bit",
     {165, 3, {Field{72, 0b110}, Field{80, 1}}},
     {165, 3, {Field{72, 0b011}, Field{80, 2}}},
     false},
    {"class 18 first set, fourth differs",
     {165, 3, {Field{64, 6}, Field{88, 3}}},
     {165, 3, {Field{64, 6}, Field{88, 4}}},
     false},
    {"class 20 word", {165, 69, {Field{24, 1}, Field{32, 5}}}, {165, 69, {Field{24, 1}, Field{32, 6}}}, true},
    {"class 20 word differs", {165, 69, {Field{24, 1}}}, {165, 69, {Field{24, 2}}}, false},
};

// Class numbers and key kinds are separate numberings: engine 2 has class 17 but key kind 26, and
// engine 39 has a class and no key.
TEST(MailboxRules, ClassesMatchByTheirNumbersRule) {
  expect_matches(kClassMatches, shell_mailbox_message_class, same_mailbox_class);
}

}  // namespace
}  // namespace nomvel::app
