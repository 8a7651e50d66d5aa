/*
 * Checks how the text of controls is cut into words, matched against phrases, shortened and
 * searched for e-mail addresses. Text is first lower-cased and split, and phrases are then
 * compared word by word, so that a short phrase cannot match inside a longer word. The label and
 * value tests fix the byte limits, which must not split a UTF-8 character. The functions under
 * test take text or nodes and return results, so the cases do not depend on each other.
 */
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_table.hpp"

namespace control_text_test {

using namespace nomvel::work_composition::open_objective;
using namespace node_table;
using Role = SemanticRole;
using Words = std::vector<std::string_view>;

// The normalised form has one space between words and one at each end. That padding lets a plain
// substring search find whole words only: " reject all " does not occur in " rejected all ". Text
// without words becomes two spaces, the padding alone.
TEST(ControlWords, NormalisedFormAndSplitters) {
  const struct {
    std::string_view text;
    std::string_view normalised;
  } cases[] = {
      {"REJECT  ALL!", " reject all "},
      {"?! \t", "  "},
      {"", "  "},
      // Full lower-casing before the split: the capital dotted I lower-cases to i and a combining dot, which is
      // no alphanumeric character and so separates.
      {"\u0130stanbul", " i stanbul "},
      {"STRASSE Ärger", " strasse ärger "},
      {"2\u00d73 x", " 2 3 x "},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_words(c.text), c.normalised) << c.text;

  // The two splitters disagree on the multiplication sign: it is part of a label word, but
  // separates alphanumeric words.
  EXPECT_EQ(split_label_words("2\u00d73 x"), (Words{"2\u00d73", "x"}));
  EXPECT_EQ(split_alphanumeric_words("2\u00d73 x"), (Words{"2", "3", "x"}));
  // The literal is in two pieces because a hex escape takes every hex digit that follows, and "b"
  // is one. The byte 0xFF is not valid UTF-8 and acts as a separator.
  EXPECT_EQ(split_alphanumeric_words("--a1\xFF"
                                     "b--"),
            (Words{"a1", "b"}));
  EXPECT_TRUE(split_label_words(" ,; ").empty());
}

// Label words are lower-cased beyond ASCII too, and punctuation at their edges is dropped, while a
// lone multiplication sign survives as a word. Close buttons labelled with just that sign can thus
// be matched.
TEST(ControlWords, LabelWordsAndConsecutivePhrases) {
  using Texts = std::vector<std::string>;
  EXPECT_EQ(label_words("2\u00d73 Close!"), (Texts{"2\u00d73", "close"}));
  EXPECT_EQ(label_words("SCHLIESSEN \u00c4rger"), (Texts{"schliessen", "\u00e4rger"}));
  EXPECT_TRUE(label_words("?! \t").empty());

  const struct {
    std::string_view label;
    std::string_view phrase;
    bool contains;
  } cases[] = {
      {"No, thanks!", "no thanks", true},
      {"Thanks, no", "no thanks", false},  // the words must follow each other in the phrase's order
      {"No thanks", "no", true},
      {"Nope", "no", false},  // a word, never part of one
      {"No, not thanks", "no thanks", false},
      {"Close", "?!", false},  // a phrase without words never matches
      {"", "", false},
      {"\u00d7", "\u00d7", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(words_contain_phrase(label_words(c.label), c.phrase), c.contains) << c.label << " / " << c.phrase;
  }
}

TEST(ControlWords, ListedPhrasesMatchWholeWords) {
  const std::string_view consent[] = {"Reject ALL", "continue without accepting", "?!"};
  const PhraseList list(consent);
  EXPECT_EQ(list.padded_entries().size(), 2u) << "an entry without words is dropped";
  const std::string_view ok_entries[] = {"ok"};
  const PhraseList ok(ok_entries);
  const struct {
    std::string_view text;
    // A reference, so both lists are declared before the table and must outlive it.
    const PhraseList& phrases;
    bool contains;
    bool equals;
  } cases[] = {
      {" Reject All ", list, true, true},
      {"Please reject all now", list, true, false},
      {"continue-without accepting", list, true, true},
      {"Rejected all", list, false, false},
      {"?!", list, false, false},
      {"OK!  ", ok, true, true},
      {"OK then", ok, true, false},
      {"Okay", ok, false, false},
  };
  // Equality means the listed phrase is the whole text after normalising: "OK!  " equals "ok",
  // whereas "OK then" only contains it.
  for (const auto& c : cases) {
    EXPECT_EQ(contains_listed_phrase(c.text, c.phrases), c.contains) << c.text;
    EXPECT_EQ(equals_listed_phrase(c.text, c.phrases), c.equals) << c.text;
  }
}

// Takes a named textbox and replaces its value, so the rows below differ only in value and
// sensitivity.
SemanticNode valued(NodeValue value, Sensitivity sensitivity = Sensitivity::Public) {
  SemanticNode node = nodes_of({{Role::Textbox, {}, "Note"}}).front();
  node.value = std::move(value);
  node.sensitivity = sensitivity;
  return node;
}

// Each present part of a label is added with a space before it, hence the leading space even when
// there is only a name. Values are read only from public nodes holding text that is not blank, and
// are cut at 1024 bytes without trimming.
TEST(ControlLabels, LabelValueAndCuts) {
  EXPECT_EQ(control_label(nodes_of({{Role::Button, {}, "Accept", "all cookies"}}).front()), " Accept all cookies");
  EXPECT_EQ(control_label(nodes_of({{Role::Button, {}, "Accept"}}).front()), " Accept");
  EXPECT_EQ(control_label(nodes_of({{Role::Button, {}, std::nullopt, "Close"}}).front()), " Close");
  EXPECT_EQ(control_label(nodes_of({{Role::Button}}).front()), "");

  // The two-byte character takes bytes 1023 and 1024, counted from 0, so a cut after 1024 bytes
  // would halve it. It is dropped whole, which leaves 1023 bytes.
  const std::string two_byte_at_1023 = std::string(1023, 'a') + "\u00e9" + "zz";
  const struct {
    const char* what;
    SemanticNode node;
    std::optional<std::string> value;
  } values[] = {
      {"1,030 ASCII bytes", valued(std::string(1030, 'a')), std::string(1024, 'a')},
      {"a character across the cut", valued(two_byte_at_1023), std::string(1023, 'a')},
      {"kept untrimmed", valued(std::string("  two words ")), "  two words "},
      {"spaces only", valued(std::string(" \t ")), std::nullopt},
      {"redacted", valued(RedactedValue{}), std::nullopt},
      {"boolean", valued(true), std::nullopt},
      {"ordinal", valued(std::uint16_t{3}), std::nullopt},
      {"no value", valued(NoValue{}), std::nullopt},
      {"a sensitive node", valued(std::string("ann"), Sensitivity::Sensitive), std::nullopt},
      {"a secret node", valued(std::string("hunter2"), Sensitivity::Secret), std::nullopt},
  };
  for (const auto& c : values) EXPECT_EQ(value_text(c.node), c.value) << c.what;

  // Unlike value_text, this one turns each run of whitespace into one space and trims the ends
  // before it cuts. The third case again has a two-byte character across the limit, so 79 bytes
  // remain.
  EXPECT_EQ(collapse_and_cut(" a \t b\t", 80), "a b");
  EXPECT_EQ(collapse_and_cut(std::string(100, 'w'), 80), std::string(80, 'w'));
  EXPECT_EQ(collapse_and_cut(std::string(79, 'w') + "\u00e9" + "w", 80), std::string(79, 'w'));

  EXPECT_EQ(short_label_or("  Send   now ", "the button"), "Send now");
  // Forty bytes is the longest label kept. A longer one is replaced by the fallback, not
  // shortened, so no half label is shown.
  EXPECT_EQ(short_label_or(std::string(40, 'l'), "the button"), std::string(40, 'l'));
  EXPECT_EQ(short_label_or(std::string(41, 'l'), "the button"), "the button");
  EXPECT_EQ(short_label_or(" \t\n", "the button"), "the button");
}

// Punctuation is stripped from the ends of a candidate only, which is why "mailto:" stays in
// front. An address needs exactly one "@", something before it, and a domain that contains a dot,
// does not start with one and has no underscore. Repeats are found after lower-casing, and the
// first occurrence sets the order.
TEST(EmailAddresses, DistinctLowerCasedInOrder) {
  using Addresses = std::vector<std::string>;
  const struct {
    std::string_view text;
    Addresses addresses;
  } cases[] = {
      {"<ANN@X.COM> and ann@x.com.", {"ann@x.com"}},
      {"to: bob@mail.example.org, (carol@z.pl); ann@x.com?", {"bob@mail.example.org", "carol@z.pl", "ann@x.com"}},
      {"mailto:ann@x.com", {"mailto:ann@x.com"}},
      {"[\"dora@p\u00f3\u0142noc.pl\"]", {"dora@p\u00f3\u0142noc.pl"}},
      {"a@b", {}},
      {"@x.com", {}},
      {"a@.x.com", {}},
      {"a@b@x.com", {}},
      {"a@x_y.com", {}},
      {"", {}},
      {"!?.:", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(email_addresses_in(c.text), c.addresses) << c.text;
}

}  // namespace control_text_test
