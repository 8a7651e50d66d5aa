/*
 * Hand-made page tables pin the class number classify_action gives to a click, key press, fill,
 * selection or scroll, and the answers of the page helpers it is tested alongside. Rows go through
 * frame_of to become a SemanticFrame, and a case names the node acted on by its index in that
 * frame. The wrappers dialog_of and beside put two nodes ahead of the children, so the first child
 * is node 2. The PageTests cases call the helpers directly on spans, search fields, label amounts
 * and completion texts, with no action involved.
 */
#include "nomvel/work_composition/open_objective/site_work/action_effect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_table.hpp"
#include "nomvel/work_composition/open_objective/site_work/page_tests.hpp"

namespace action_effect_test {

using namespace nomvel::work_composition::open_objective;
using namespace node_table;
using Role = SemanticRole;
using Key = PressedKey;

// The Post and other-origin variants each differ from this one in a single fact. A submit that
// changes class between them therefore shows which fact decided: this one gives 6, the other two
// give 3.
constexpr FormFacts kSameOriginGet{.same_origin_action = true, .search_form = false, .method = FormMethod::Get};
constexpr FormFacts kSameOriginPost{.same_origin_action = true, .search_form = false, .method = FormMethod::Post};
constexpr FormFacts kOtherOriginGet{.same_origin_action = false, .search_form = false, .method = FormMethod::Get};

// One row of a classification table. The key is empty for operations other than a press, and also
// for the case that presses no key at all.
struct Act {
  const char* what;
  std::vector<Row> rows;
  std::size_t target;  // index of the node acted on
  ActionKind operation;
  std::optional<Key> key;
  ActionClass action_class;
};

// Builds the frame afresh for each row, so cases share no state. The expected value is compared
// with the node and its whole frame in hand, because the neighbours of a node can change its
// class.
void expect_classes(std::span<const Act> acts) {
  for (const Act& act : acts) {
    const SemanticFrame frame = frame_of(act.rows);
    // Guards the indexing below against a wrong target in the table. A fatal assertion returns
    // from this helper only, so the later rows of the same table would then go unchecked.
    ASSERT_LT(act.target, frame.nodes.size()) << act.what;
    EXPECT_EQ(classify_action(act.operation, act.key, frame.nodes[act.target], frame), act.action_class) << act.what;
  }
}

// A document holding one dialog with the given children (parent 1).
std::vector<Row> dialog_of(std::vector<Row> children) {
  std::vector<Row> rows = {{Role::Document}, {.role = Role::Dialog, .parent = 0}};
  for (Row& child : children) {
    // Any parent set by the caller is overwritten, which is why the tables leave it out. Children
    // keep their order from index 2 on: with a textbox, Post and Delete, the target of Delete is
    // 4.
    child.parent = 1;
    rows.push_back(std::move(child));
  }
  return rows;
}

// The same two-level shape and the same indices as dialog_of, but with a plain group as the
// container, so a result here can't come from the node standing in a dialog.
std::vector<Row> beside(std::vector<Row> children) {
  std::vector<Row> rows = {{Role::Document}, {.role = Role::Group, .parent = 0}};
  for (Row& child : children) {
    child.parent = 1;
    rows.push_back(std::move(child));
  }
  return rows;
}

// The parent is left unset, since the button has to pass through dialog_of or beside to get one.
Row button(std::string name, NativeActivation activation = NativeActivation::PlainButton) {
  return {.role = Role::Button, .name = std::move(name), .activation = activation};
}

// The same label can change class with its surroundings. Continue gives 2 in a dialog that warns
// and also holds Delete account, 3 in one that asks "Are you sure?" with no such button, and 7
// under "Step 2". Wording matters as well: beside the same draft, Delete gives 2 and Delete
// changes gives 7.
TEST(ClassifyAction, Clicks) {
  using enum ActionKind;
  // A submit gives 6 only for the same-origin Get form; Post, another origin or no form at all
  // gives 3. Add depends on the textbox beside it: with the value "Q3" it gives 3, with no value
  // 7. In a dialog about cookies Reject all gives 6, but a consent dialog does not soften Agree
  // and pay, which still gives 1, and Accept all outside such a dialog gives 0.
  const Act acts[] = {
      {"Send", beside({button("Send")}), 2, Click, {}, 0},
      {"Place order", beside({button("Place order")}), 2, Click, {}, 1},
      {"bare Delete beside a draft",
       dialog_of({{.role = Role::Textbox, .name = "Comment", .value = "Nice"}, button("Post"), button("Delete")}),
       4,
       Click,
       {},
       2},
      {"discard-only Delete changes",
       dialog_of(
           {{.role = Role::Textbox, .name = "Comment", .value = "Nice"}, button("Post"), button("Delete changes")}),
       4,
       Click,
       {},
       7},
      {"Continue in a confirming dialog",
       dialog_of(
           {{.role = Role::Paragraph, .text = "This cannot be undone."}, button("Delete account"), button("Continue")}),
       4,
       Click,
       {},
       2},
      {"Continue in a confirming dialog without classed labels",
       dialog_of({{.role = Role::Paragraph, .text = "Are you sure?"}, button("Continue")}),
       3,
       Click,
       {},
       3},
      {"Continue in a plain dialog",
       dialog_of({{.role = Role::Paragraph, .text = "Step 2"}, button("Continue")}),
       3,
       Click,
       {},
       7},
      {"plain Next", beside({button("Next")}), 2, Click, {}, 7},
      {"submit of a same-origin Get form",
       beside({{.role = Role::Button, .name = "Go", .activation = NativeActivation::Submit, .form = kSameOriginGet}}),
       2,
       Click,
       {},
       6},
      {"submit of a Post form",
       beside({{.role = Role::Button, .name = "Go", .activation = NativeActivation::Submit, .form = kSameOriginPost}}),
       2,
       Click,
       {},
       3},
      {"submit of a cross-origin Get form",
       beside({{.role = Role::Button, .name = "Go", .activation = NativeActivation::Submit, .form = kOtherOriginGet}}),
       2,
       Click,
       {},
       3},
      {"submit without a form", beside({button("Go", NativeActivation::Submit)}), 2, Click, {}, 3},
      {"button beside a card field",
       {{Role::Document},
        {.role = Role::Landmark, .parent = 0, .landmark = LandmarkKind::Form},
        {.role = Role::Textbox, .parent = 1, .name = "Card number", .sensitivity = Sensitivity::Secret},
        {.role = Role::Button, .parent = 1, .name = "Continue"}},
       3,
       Click,
       {},
       1},
      {"create button with a draft",
       beside({{.role = Role::Textbox, .name = "Title", .value = "Q3"}, button("Add")}),
       3,
       Click,
       {},
       3},
      {"create button without a draft",
       beside({{.role = Role::Textbox, .name = "Title"}, button("Add")}),
       3,
       Click,
       {},
       7},
      {"link", beside({{.role = Role::Link, .name = "Read more"}}), 2, Click, {}, 6},
      {"tab", beside({{.role = Role::Tab, .name = "Reviews"}}), 2, Click, {}, 6},
      {"dismiss", beside({button("No thanks")}), 2, Click, {}, 6},
      {"disclosure", beside({button("Details", NativeActivation::Disclosure)}), 2, Click, {}, 6},
      {"cookie Reject all",
       dialog_of({{.role = Role::Paragraph, .text = "We use cookies."}, button("Reject all")}),
       3,
       Click,
       {},
       6},
      {"Agree and pay in a consent dialog",
       dialog_of({{.role = Role::Paragraph, .text = "Your privacy and consent."}, button("Agree and pay")}),
       3,
       Click,
       {},
       1},
      {"Accept all outside a notice", beside({button("Accept all")}), 2, Click, {}, 0},
  };
  expect_classes(acts);
}

// A key press can act through the focused node or through the buttons near it, so these cases vary
// both. Enter on Send gives 0 and Space on Place order gives 1, the same classes those buttons
// have when clicked.
TEST(ClassifyAction, KeysFillsAndScrolls) {
  using enum ActionKind;
  // Alone, Enter in this box gives 0. A neighbouring Pay turns it into 1, Pay with Send brings it
  // back to 0, and Pay with Save gives 3, so the set of buttons counts and not just the presence
  // of Pay.
  const Row message_box = {.role = Role::Textbox, .name = "Write a message"};
  // A group marked editable instead of a textbox. Enter, Space, Backspace and a fill give 4 on it,
  // while Backspace in a plain textbox gives 7; Escape gives 6 here.
  const Row free_editor = {.role = Role::Group, .name = "Body", .editable = true};
  // Two rows show that the target's label alone does not decide: a press with no key on Send and a
  // scroll over Delete both give 6. Enter in a field beside Delete and Save gives 3, so Delete
  // does not win there.
  const Act acts[] = {
      {"Enter in a message box", beside({message_box}), 2, Press, Key::Enter, 0},
      {"Enter in a message box beside Pay", beside({message_box, button("Pay")}), 2, Press, Key::Enter, 1},
      {"Enter in a message box beside Pay and Send", beside({message_box, button("Pay"), button("Send")}), 2, Press,
       Key::Enter, 0},
      {"Enter in a message box beside Pay and Save", beside({message_box, button("Pay"), button("Save")}), 2, Press,
       Key::Enter, 3},
      {"Enter in a box beside Delete and Save",
       beside({{.role = Role::Textbox, .name = "Title"}, button("Delete"), button("Save")}), 2, Press, Key::Enter, 3},
      {"Enter with a destroying commit button",
       beside({{.role = Role::Textbox, .name = "Title"}, button("Send and delete")}), 2, Press, Key::Enter, 6},
      {"Enter in a free editor", beside({free_editor}), 2, Press, Key::Enter, 4},
      {"Enter in a search field", beside({{.role = Role::Searchbox, .name = "Search"}}), 2, Press, Key::Enter, 6},
      {"Enter in a same-origin Get form", beside({{.role = Role::Textbox, .name = "Postcode", .form = kSameOriginGet}}),
       2, Press, Key::Enter, 6},
      {"Enter on a combobox", beside({{.role = Role::Combobox, .name = "Size"}}), 2, Press, Key::Enter, 6},
      {"Enter on an option", beside({{.role = Role::Option, .name = "Large"}}), 2, Press, Key::Enter, 6},
      {"Enter on a button", beside({button("Send")}), 2, Press, Key::Enter, 0},
      {"Enter in a plain field", beside({{.role = Role::Textbox, .name = "Title"}}), 2, Press, Key::Enter, 3},
      {"Space on a button", beside({button("Place order")}), 2, Press, Key::Space, 1},
      {"Space in a free editor", beside({free_editor}), 2, Press, Key::Space, 4},
      {"Space on a slider", beside({{.role = Role::Slider, .name = "Volume"}}), 2, Press, Key::Space, 7},
      {"Backspace in a free editor", beside({free_editor}), 2, Press, Key::Backspace, 4},
      {"Backspace in a plain textbox", beside({{.role = Role::Textbox, .name = "Title"}}), 2, Press, Key::Backspace, 7},
      {"Backspace on a button", beside({button("Next")}), 2, Press, Key::Backspace, 7},
      {"Escape", beside({free_editor}), 2, Press, Key::Escape, 6},
      {"arrow on a slider", beside({{.role = Role::Slider, .name = "Volume"}}), 2, Press, Key::ArrowLeft, 7},
      {"press of no key", beside({button("Send")}), 2, Press, {}, 6},
      {"fill a search field", beside({{.role = Role::Searchbox, .name = "Search"}}), 2, Fill, {}, 6},
      {"fill a free editor", beside({free_editor}), 2, Fill, {}, 4},
      {"select a combobox", beside({{.role = Role::Combobox, .name = "Size"}}), 2, Select, {}, 7},
      {"scroll", beside({button("Delete")}), 2, Scroll, {}, 6},
  };
  expect_classes(acts);
}

TEST(PageTests, NodeSpansAndContentPages) {
  // The button is a child of the group and the link a child of the document. The span of node 1 is
  // thus nodes 1 and 2 and stops before the link, while node 0 spans all four and the childless
  // link spans only itself.
  const SemanticFrame frame = frame_of({{Role::Document},
                                        {.role = Role::Group, .parent = 0},
                                        {.role = Role::Button, .parent = 1},
                                        {.role = Role::Link, .parent = 0}});
  EXPECT_EQ(node_span(frame, 1).size(), 2u);
  EXPECT_EQ(node_span(frame, 0).size(), 4u);
  EXPECT_EQ(node_span(frame, 3).size(), 1u);
  // Index 4 is the first one past the end and 1000 lies far beyond it. Both must give an empty
  // span, with no read outside the node list.
  EXPECT_TRUE(node_span(frame, 4).empty());
  EXPECT_TRUE(node_span(frame, 1000).empty());

  // Thirty links are just enough to make a content page, and the list with one removed is not.
  std::vector<Row> links(30, Row{.role = Role::Link, .name = "Story"});
  EXPECT_TRUE(is_content_page(nodes_of(links)));
  links.pop_back();
  EXPECT_FALSE(is_content_page(nodes_of(links)));
  // Only 29 links remain, so it is the search landmark that makes this a content page. The next
  // check shows that a lone searchbox does so with no links.
  links.push_back({.role = Role::Landmark, .landmark = LandmarkKind::Search});
  EXPECT_TRUE(is_content_page(nodes_of(links)));
  EXPECT_TRUE(is_content_page(nodes_of({{.role = Role::Searchbox}})));
}

TEST(PageTests, SearchFields) {
  struct Case {
    const char* what;
    std::vector<Row> rows;  // the field is the last row
    bool search;
  };
  // "Research notes" holds the letters of "search" inside a word and must not count. The button
  // named Search shows that the words alone are not enough without a field to type in. The
  // combobox named Category counts because its form also holds a searchbox, not because of its own
  // name.
  const Case cases[] = {
      {"searchbox", {{Role::Document}, {.role = Role::Searchbox, .parent = 0}}, true},
      {"search words", {{Role::Document}, {.role = Role::Textbox, .parent = 0, .name = "Czego szukasz?"}}, true},
      {"search form",
       {{Role::Document},
        {.role = Role::Textbox,
         .parent = 0,
         .name = "q",
         .form = FormFacts{.same_origin_action = false, .search_form = true, .method = FormMethod::Get}}},
       true},
      {"search landmark",
       {{Role::Document},
        {.role = Role::Landmark, .parent = 0, .landmark = LandmarkKind::Search},
        {.role = Role::Textbox, .parent = 1, .name = "Query"}},
       true},
      {"form holding a searchbox",
       {{Role::Document},
        {.role = Role::Landmark, .parent = 0, .landmark = LandmarkKind::Form},
        {.role = Role::Searchbox, .parent = 1},
        {.role = Role::Combobox, .parent = 1, .name = "Category"}},
       true},
      {"plain textbox", {{Role::Document}, {.role = Role::Textbox, .parent = 0, .name = "Research notes"}}, false},
      {"button with search words", {{Role::Document}, {.role = Role::Button, .parent = 0, .name = "Search"}}, false},
  };
  for (const Case& c : cases) {
    const SemanticFrame frame = frame_of(c.rows);
    // The frame keeps the order of the rows, so its last node is the field under test.
    EXPECT_EQ(is_search_field(frame.nodes.back(), frame), c.search) << c.what;
  }
}

TEST(PageTests, AmountsInLabels) {
  struct Case {
    std::string label;
    std::optional<LabelAmount> amount;
  };
  // An amount needs both a number and a currency: "Order 3 items" lacks the currency and "Pay in
  // USD" the number. In "1,299.00 USD" the comma groups thousands, giving 1299, and a no-break
  // space does the same in the 1234 case. "1.2.3" does not read as one number and gives nothing.
  // The flag is true for the labels that begin with Total or Razem, and the text is the part of
  // the label that held the amount.
  const Case cases[] = {
      {"Total: 1,299.00 USD", LabelAmount{1299.0, "1,299.00 USD", true}},
      {"Price 12,50 zł", LabelAmount{1250.0, "12,50 zł", false}},
      {"Pay $12.99 now", LabelAmount{12.99, "$12.99", false}},
      {"Razem 1\u00a0234 PLN", LabelAmount{1234.0, "1\u00a0234 PLN", true}},
      {"Order 3 items", std::nullopt},
      {"Pay in USD", std::nullopt},
      {"Total 1.2.3 EUR", std::nullopt},
  };
  for (const Case& c : cases) {
    // The node list is a temporary, so the node is copied out of it before use.
    const SemanticNode node = nodes_of({{.role = Role::Button, .name = c.label}}).front();
    EXPECT_EQ(amount_in_label(node), c.amount) << c.label;
  }
}

TEST(PageTests, TextsThatReportCompletion) {
  // Finding a word such as "saved" is not enough, as "Draft saved" and "We saved your place in
  // line for you" show. The rest of the sentence counts too: "Your message has been sent" reports
  // completion, but the same words followed by "to the whole team" do not. Empty text reports
  // nothing.
  const std::pair<std::string_view, bool> cases[] = {
      {"Message sent", true},
      {"Your message has been sent", true},
      {"Sent!", true},
      {"Thank you for your order, Ann", true},
      {"The invoice was paid by card", true},
      {"Draft saved", false},
      {"Your order has been placed", false},
      {"Your message has been sent to the whole team", false},
      {"Sent items folder", true},
      {"We saved your place in line for you", false},
      {"", false},
  };
  for (const auto& [text, completes] : cases) EXPECT_EQ(reports_completion(text), completes) << text;
}

}  // namespace action_effect_test
