#include "nomvel/work_composition/open_objective/read_interactions/element_tests.hpp"

#include <gtest/gtest.h>

#include <string>

#include "node_table.hpp"
#include "nomvel/work_composition/open_objective/site_work/control_words.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace element_tests_test {

using namespace nomvel::work_composition::open_objective;
using namespace node_table;
using Role = SemanticRole;

SemanticNode frame_titled(std::optional<std::string> title, std::uint32_t width = 300) {
  SemanticNode node = nodes_of({{Role::FrameBoundary, {}, title}}).front();
  node.rect->w = width;
  return node;
}

TEST(FrameTests, TellBotChecksAndCardFormsByTitleAndBox) {
  struct Frame {
    std::optional<std::string> title;
    std::uint32_t width;
    bool human_check;
    bool card;
  };
  const Frame cases[] = {
      {"reCAPTCHA", 290, true, false},
      {"RECAPTCHA", 289, false, false},
      {"widget containing a recaptcha challenge expires in two minutes", 10, true, false},
      {"Verify You Are Human", 10, true, false},
      {"hCaptcha security", 10, true, false},
      {"Secure card number input frame", 300, false, true},
      {"CVC", 300, false, true},
      {"Credit-card details", 300, false, true},
      {"cvcx", 300, false, false},
      {"Card", 300, false, false},
      {std::nullopt, 300, false, false},
  };
  for (const Frame& c : cases) {
    const SemanticNode node = frame_titled(c.title, c.width);
    EXPECT_EQ(is_human_check_frame(node), c.human_check) << c.title.value_or("(none)");
    EXPECT_EQ(is_card_field_frame(node), c.card) << c.title.value_or("(none)");
  }
  SemanticNode boxless = frame_titled("recaptcha challenge");
  boxless.rect.reset();
  EXPECT_FALSE(is_human_check_frame(boxless));
  SemanticNode heading = frame_titled("credit card");
  heading.role = Role::Heading;
  EXPECT_FALSE(is_card_field_frame(heading));
}

TEST(Texts, CookieAndAddressLikeTexts) {
  EXPECT_TRUE(is_cookie_text("Manage the cookies we use"));
  EXPECT_TRUE(is_cookie_text("COOKIE!"));
  EXPECT_FALSE(is_cookie_text("cookiebar"));
  EXPECT_TRUE(is_cookie_text("Ciasteczka"));
  EXPECT_TRUE(mentions_cookies(std::nullopt, "Ta strona używa ciasteczek."));
  EXPECT_FALSE(mentions_cookies("Newsletter", std::nullopt));
  EXPECT_TRUE(is_address_like_text("a@b"));
  EXPECT_FALSE(is_address_like_text("a at b"));
}

TEST(Texts, CommittingButtonsAreThoseOfThePurchaseOrDestructiveCategory) {
  struct Label {
    const char* label;
    std::optional<WorkConfirmCategoryV1> category;
    bool committing;
  };
  const Label cases[] = {
      {"Place order", WorkConfirmCategoryV1::Purchase, true},
      {"Delete account", WorkConfirmCategoryV1::Destructive, true},
      {"Save", WorkConfirmCategoryV1::Save, false},
      {"Add to cart and pay", WorkConfirmCategoryV1::Save, false},
      {"Delete and send", WorkConfirmCategoryV1::Destructive, true},
      {"Post comment", WorkConfirmCategoryV1::Communication, false},
      {"Read more", std::nullopt, false},
      {"Booking details", std::nullopt, false},
  };
  for (const Label& c : cases) {
    EXPECT_EQ(label_confirm_category(c.label), c.category) << c.label;
    const auto nodes = nodes_of({{Role::Dialog, {}, "Order"}, {Role::Button, 0, c.label}});
    EXPECT_EQ(range_has_committing_button(nodes), c.committing) << c.label;
  }
  // Only buttons count, and the label takes the description as well.
  EXPECT_FALSE(range_has_committing_button(nodes_of({{Role::Link, {}, "Place order"}})));
  EXPECT_TRUE(range_has_committing_button(nodes_of({{Role::Button, {}, "Go", "Delete forever"}})));
}

TEST(Headlines, LabelCollapsedAndCutOfHeadingsAndStatus) {
  const std::string long_label(400, 'h');
  EXPECT_EQ(headline_text(nodes_of({{Role::Heading, {}, long_label}}).front()), long_label.substr(0, 300));
  EXPECT_EQ(headline_text(nodes_of({{Role::Heading, {}, "  Your\n order ", "is  ready"}}).front()),
            "Your order is ready");
  EXPECT_EQ(headline_text(nodes_of({{Role::Status, {}, {}, "Saved"}}).front()), "Saved");
  EXPECT_EQ(headline_text(nodes_of({{Role::Status, {}, " \t", "\n"}}).front()), std::nullopt);
  EXPECT_EQ(headline_text(nodes_of({{Role::Paragraph, {}, "Your order"}}).front()), std::nullopt);
  // A cut never splits a character: 299 bytes and a two-byte letter keep the 299.
  const std::string split = std::string(299, 'a') + "\xC5\xBC";
  EXPECT_EQ(headline_text(nodes_of({{Role::Heading, {}, split}}).front()), std::string(299, 'a'));

  EXPECT_TRUE(is_titled_heading(nodes_of({{Role::Heading, {}, {}, "Cookies"}}).front()));
  EXPECT_FALSE(is_titled_heading(nodes_of({{Role::Heading, {}, "  ", "\t"}}).front()));
  EXPECT_FALSE(is_titled_heading(nodes_of({{Role::Heading}}).front()));
  EXPECT_FALSE(is_titled_heading(nodes_of({{Role::Status, {}, "Cookies"}}).front()));
}

SemanticNode field_with(NodeValue value, Role role = Role::Textbox) {
  SemanticNode node = nodes_of({{role, {}, "Message"}}).front();
  node.value = std::move(value);
  return node;
}

TEST(FieldValues, AgreeOnEqualTextsOrALongEnoughPrefix) {
  const std::string reference27 = "Meeting moved to Thursday 3";
  ASSERT_EQ(reference27.size(), 27u);
  const std::string long_a(1024, 'a');
  struct Value {
    const char* label;
    std::string reference;
    NodeValue value;
    bool expected;
  };
  const Value cases[] = {
      {"27 bytes that a longer value begins with", reference27, reference27 + " at noon", true},
      {"6 bytes that begin a 12-byte value", "abcdef", std::string("abcdefghijkl"), false},
      {"two equal 6-byte texts", "abcdef", std::string("abcdef"), true},
      {"an empty reference", "", std::string("abcdef"), false},
      {"a blank value", " ", std::string("   "), false},
      {"white space collapsed", "hello world", std::string("  hello \n  world "), true},
      {"bytes past 1,024 do not count", long_a + "one", long_a + "two", true},
      {"the cut backs off to a whole character", std::string(1023, 'a') + "x", std::string(1023, 'a') + "\xC5\xBC",
       true},
      {"a redacted value", "abcdef", RedactedValue{}, false},
      {"no value", "abcdef", NoValue{}, false},
  };
  for (const Value& c : cases) EXPECT_EQ(value_matches_text(c.reference, field_with(c.value)), c.expected) << c.label;

  SemanticNode sensitive = field_with(std::string("abcdef"));
  sensitive.sensitivity = Sensitivity::Sensitive;
  EXPECT_FALSE(value_matches_text("abcdef", sensitive));
  EXPECT_FALSE(value_matches_text("abcdef", field_with(std::string("abcdef"), Role::Paragraph)));
  SemanticNode fillable = field_with(std::string("abcdef"), Role::Group);
  fillable.fill_support = 0;
  EXPECT_TRUE(value_matches_text("abcdef", fillable));
}

TEST(LinkFields, OnlyAListedAddressFieldWithAnAddressWorkMayUse) {
  namespace value = nomvel::core::work::collection::browse_value;
  const std::string_view names[] = {"homepage", "url"};
  const std::vector<WorkRecordField> fields = {
      {"homepage", value::Text{}, "https://example.com/"},
      {"homepage", value::Url{}, "https://user:secret@example.com/"},
      {"homepage", value::Url{}, "ftp://example.com/"},
      {"website", value::Url{}, "https://example.com/"},
  };
  EXPECT_FALSE(record_has_link_field(names, fields));
  auto with_link = fields;
  with_link.push_back({"url", value::Url{}, "https://example.com/shop"});
  EXPECT_TRUE(record_has_link_field(names, with_link));
  EXPECT_FALSE(record_has_link_field({}, with_link));
}

TEST(TextRules, NormalisedWordsAndListedPhrases) {
  EXPECT_EQ(normalise_words("  REJECT  ALL! "), " reject all ");
  EXPECT_EQ(normalise_words("?!"), "  ");
  EXPECT_EQ(normalise_words("Zażółć-Gęślą"), " zażółć gęślą ");
  EXPECT_EQ(normalise_words("a\xFF"
                            "b"),
            " a b ");
  const std::string_view entries[] = {"reject all", "continue without accepting"};
  const PhraseList list(entries);
  EXPECT_TRUE(contains_listed_phrase(" Reject All ", list));
  EXPECT_TRUE(contains_listed_phrase("continue-without accepting", list));
  const std::string_view reject[] = {"reject"};
  EXPECT_FALSE(contains_listed_phrase("Rejected", PhraseList(reject)));
  EXPECT_EQ(control_label(nodes_of({{Role::Button, {}, "Accept", "all cookies"}}).front()), " Accept all cookies");
  EXPECT_EQ(control_label(nodes_of({{Role::Button}}).front()), "");
  EXPECT_EQ(collapse_and_cut(" \t a \t b  ", 80), "a b");
}

}  // namespace element_tests_test
