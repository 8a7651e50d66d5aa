/*
 * Checks how the effect class of a control is judged from its label, its role and the nodes around
 * it. Word rules come first: they class labels, spot create words and find the addressee of a
 * composer. The scope rules build on position in the frame, looking for a commit button, a draft
 * that would be lost, or mentions of given terms in the group, dialog or form that holds the
 * control. Frames are built from rows whose parent is the index of an earlier row, so inserting a
 * row shifts the indices that the checks use.
 */
#include "nomvel/work_composition/open_objective/site_work/dialog_scopes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_table.hpp"
#include "nomvel/work_composition/open_objective/site_work/control_words.hpp"

namespace dialog_scopes_test {

using namespace nomvel::work_composition::open_objective;
using namespace node_table;
using Role = SemanticRole;

// Words are matched whole and in any case, so "Repost" gets 6, like "Read more", although it
// contains "post". When a label fits several classes, one rule wins: "Delete and send" is 2, not
// 0, and "Add to cart and pay" is 3, not 1.
TEST(ControlWords, LabelClassesAndCreateWords) {
  const std::pair<std::string_view, ActionClass> classes[] = {
      {"Post comment", 0},        {"Place order", 1},     {"Save draft", 3},  {"Read more", 6}, {"Cancel booking", 2},
      {"Add to cart and pay", 3}, {"Delete and send", 2}, {"Reserve now", 1}, {"Log out", 3},   {"Wyślij", 0},
      {"ADD TO BASKET", 3},       {"Repost", 6},
  };
  for (const auto& [label, action_class] : classes) EXPECT_EQ(action_class_of_label(label), action_class) << label;

  // Only the first word counts, after leading spaces are skipped and case is ignored. "Quick add"
  // has its create word too late, and "Address" merely begins with the letters of one.
  const std::pair<std::string_view, bool> create[] = {
      {"Add item", true}, {"  SEND now", true}, {"Post", true}, {"Quick add", false}, {"Address", false}, {"", false},
  };
  for (const auto& [label, starts] : create) EXPECT_EQ(starts_with_create_word(label), starts) << label;
}

// The result keeps the padded, normalised form, so a label made up of destructive phrases alone
// shrinks to a single space. Longer phrases go as a whole: "Cancel order history" leaves " history
// ", without "order". What remains tells what else the label names.
TEST(ControlWords, RemovingDestructivePhrasesLeavesTheRest) {
  EXPECT_EQ(without_destructive_phrases("Delete"), " ");
  EXPECT_EQ(without_destructive_phrases("Discard changes"), " changes ");
  EXPECT_EQ(without_destructive_phrases("Delete forever"), " ");
  EXPECT_EQ(without_destructive_phrases("Delete delete  forever"), " ");
  EXPECT_EQ(without_destructive_phrases("Cancel order history"), " history ");
  EXPECT_EQ(without_destructive_phrases("Remove item"), " item ");
}

// The prefix is matched with its capital letter, after whitespace is collapsed: " Message  to
// Ann" works, "message to Ann" does not. The optional "to" is not part of the addressee. The
// control must be a textbox or editable, so a button with the same name gives nothing, and neither
// does a prefix with no name after it.
TEST(MessagePrefix, NamesTheAddresseeOfAComposer) {
  struct Case {
    Role role;
    bool editable;
    std::optional<std::string> name;
    std::optional<std::string> addressee;
  };
  const Case cases[] = {
      {Role::Textbox, false, "Message to Ann Lee", "Ann Lee"},
      {Role::Textbox, false, "Message #general", "#general"},
      {Role::Group, true, "Reply in   thread \n now", "thread now"},
      {Role::Textbox, false, " Message  to   Ann", "Ann"},
      {Role::Textbox, false, "message to Ann", std::nullopt},
      {Role::Textbox, false, "Message", std::nullopt},
      {Role::Button, false, "Message to Ann", std::nullopt},
      {Role::Textbox, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const SemanticNode node = nodes_of({{.role = c.role, .name = c.name, .editable = c.editable}}).front();
    EXPECT_EQ(name_after_message_prefix(node), c.addressee) << c.name.value_or("(none)");
  }
}

// A key counts as an edit when it would change the value of this kind of control. Space types into
// a textbox and toggles a checkbox, but only presses a button. Enter edits an editable group,
// where it adds a line, but not a textbox. Arrow keys change sliders and options, while in a
// textbox they just move the caret.
TEST(KeyEdits, ByKeyAndRole) {
  struct Case {
    PressedKey key;
    Role role;
    bool editable;
    bool edits;
  };
  const Case cases[] = {
      {PressedKey::Enter, Role::Textbox, false, false},      {PressedKey::Enter, Role::Group, true, true},
      {PressedKey::Space, Role::Button, false, false},       {PressedKey::Space, Role::Checkbox, false, true},
      {PressedKey::Space, Role::Textbox, false, true},       {PressedKey::ArrowUp, Role::Slider, false, true},
      {PressedKey::ArrowDown, Role::Option, false, true},    {PressedKey::ArrowUp, Role::Textbox, false, false},
      {PressedKey::ArrowLeft, Role::Slider, false, true},    {PressedKey::PageDown, Role::Combobox, false, false},
      {PressedKey::Backspace, Role::Searchbox, false, true}, {PressedKey::Delete, Role::Group, true, true},
      {PressedKey::Delete, Role::Button, false, false},      {PressedKey::Escape, Role::Group, true, false},
      {PressedKey::Tab, Role::Textbox, false, false},
  };
  for (const Case& c : cases) {
    const SemanticNode node = nodes_of({{.role = c.role, .editable = c.editable}}).front();
    EXPECT_EQ(key_edits_control(c.key, node), c.edits)
        << static_cast<int>(c.key) << " on role " << static_cast<int>(c.role);
  }
}

// A comment box inside a group of `size` nodes holding a send button at its end, under a root.
SemanticFrame comment_box_in_group_of(std::size_t size) {
  // Index 0 is the root, 1 the outer group, 2 an inner group and 3 the textbox. The inner group
  // has no button, so a search from the textbox must climb to the outer one.
  std::vector<Row> rows = {{Role::Document},
                           {.role = Role::Group, .parent = 0},
                           {.role = Role::Group, .parent = 1},
                           {.role = Role::Textbox, .parent = 2, .name = "Comment"}};
  while (rows.size() < size) rows.push_back({.role = Role::Paragraph, .parent = 1, .text = "Earlier comment"});
  // The filler stops when there are `size` rows, so this button gets the index `size`, and the
  // outer group spans 1 to `size`.
  rows.push_back({.role = Role::Button, .parent = 1, .name = "Post"});
  return frame_of(rows);
}

// With size 80 the group spans indices 1 to 80, exactly 80 nodes, and the button at 80 is found.
// With size 82 the span is over the limit and there is no commit button. The limit keeps a distant
// button on a long page from being tied to the field.
TEST(CommitButton, FoundWithinEightyNodesAndNotBeyond) {
  // The outer group's span is `size` nodes counted from its own position.
  EXPECT_EQ(commit_button_for(comment_box_in_group_of(80).nodes[3], comment_box_in_group_of(80)), 80u);
  const SemanticFrame long_page = comment_box_in_group_of(82);
  EXPECT_EQ(commit_button_for(long_page.nodes[3], long_page), std::nullopt);

  // In a composing dialog the dialog's own create button, however large the dialog.
  std::vector<Row> rows = {
      {Role::Document}, {.role = Role::Dialog, .parent = 0}, {.role = Role::Textbox, .parent = 1, .name = "Message"}};
  while (rows.size() < 200) rows.push_back({.role = Role::Paragraph, .parent = 1, .text = "History"});
  // Comes after 200 rows and so has index 200. The dialog spans 200 nodes, far more than the 80
  // allowed for a group, yet its button must still be found.
  rows.push_back({.role = Role::Button, .parent = 1, .name = "Send"});
  const SemanticFrame dialog = frame_of(rows);
  EXPECT_TRUE(dialog_compose_pair(dialog.nodes[2], dialog).compose);
  EXPECT_EQ(dialog_compose_pair(dialog.nodes[2], dialog).dialog, 1u);
  EXPECT_EQ(commit_button_for(dialog.nodes[2], dialog), 200u);
  // The control is never its own commit button.
  EXPECT_EQ(commit_button_for(dialog.nodes[200], dialog), std::nullopt);
}

// All conditions must hold together: the label discards instead of deleting, the field holds text
// that is not blank, a create button stands beside it, and the scope is a dialog or a form.
// "Delete message" fails even next to an unsaved comment, since it may refer to something that
// already exists. A plain group fails because it does not mark off one entry.
TEST(DiscardsDraftOnly, OnlyAnUnsavedEntryBesideItsCreateButton) {
  // Lays out the root at 0, the scope at 1, the field at 2, the create button at 3 and the button
  // under test at 4. The landmark kind is set to Form only when the scope is a landmark.
  const auto dialog = [](std::string label, std::optional<std::string> value, std::string create, Role scope) {
    return frame_of(
        {{Role::Document},
         {.role = scope, .parent = 0, .landmark = scope == Role::Landmark ? LandmarkKind::Form : LandmarkKind::None},
         {.role = Role::Textbox, .parent = 1, .name = "Comment", .value = value},
         {.role = Role::Button, .parent = 1, .name = create},
         {.role = Role::Button, .parent = 1, .name = label}});
  };
  struct Case {
    std::string label;
    std::optional<std::string> value;
    std::string create;
    Role scope;
    bool discards;
  };
  const Case cases[] = {
      {"Discard changes", "Nice post!", "Post", Role::Dialog, true},
      {"Discard changes", "Nice post!", "Post", Role::Landmark, true},
      {"Delete", "Nice post!", "Post", Role::Dialog, false},
      {"Remove item", "Nice post!", "Post", Role::Dialog, false},
      {"Delete message", "Nice post!", "Post", Role::Dialog, false},
      {"Delete forever", "Nice post!", "Post", Role::Dialog, false},
      {"Discard changes", std::nullopt, "Post", Role::Dialog, false},
      {"Discard changes", "   ", "Post", Role::Dialog, false},
      {"Discard changes", "Nice post!", "Preview", Role::Dialog, false},
      {"Discard changes", "Nice post!", "Post", Role::Group, false},
  };
  for (const Case& c : cases) {
    const SemanticFrame frame = dialog(c.label, c.value, c.create, c.scope);
    EXPECT_EQ(discards_draft_only(c.label, frame.nodes[4], frame), c.discards) << c.label << " / " << c.create;
  }
}

// A search field gives 6 and typing elsewhere gives 7, unless an editor has no sign of sending or
// saving around it, which gives 4. The rows before the last each add one such sign to the free
// editor: a form, a composer name, a send button on the frame, or a commit button in its group.
TEST(TypingClass, SearchFormComposerAndFreeEditor) {
  struct Case {
    const char* what;
    std::vector<Row> rows;  // the control is the last row
    ActionClass action_class;
  };
  const Case cases[] = {
      {"search field", {{Role::Document}, {.role = Role::Searchbox, .parent = 0, .name = "Find"}}, 6},
      {"plain textbox", {{Role::Document}, {.role = Role::Textbox, .parent = 0, .name = "Notes"}}, 7},
      {"editor in a form",
       {{Role::Document},
        {.role = Role::Landmark, .parent = 0, .landmark = LandmarkKind::Form},
        {.role = Role::Group, .parent = 1, .name = "Body", .editable = true}},
       7},
      {"composer label",
       {{Role::Document}, {.role = Role::Group, .parent = 0, .name = "Write a message", .editable = true}},
       7},
      {"send button on the frame",
       {{Role::Document},
        {.role = Role::Button, .parent = 0, .name = "Send"},
        {.role = Role::Group, .parent = 0, .name = "Body", .editable = true}},
       7},
      {"commit button nearby",
       {{Role::Document},
        {.role = Role::Group, .parent = 0},
        {.role = Role::Button, .parent = 1, .name = "Save"},
        {.role = Role::Group, .parent = 1, .name = "Body", .editable = true}},
       7},
      {"free editor", {{Role::Document}, {.role = Role::Group, .parent = 0, .name = "Body", .editable = true}}, 4},
  };
  for (const Case& c : cases) {
    // The control must stay the last row of a case, as the check takes it from the back of the
    // frame.
    const SemanticFrame frame = frame_of(c.rows);
    EXPECT_EQ(typing_class(frame.nodes.back(), frame), c.action_class) << c.what;
  }
}

// A term with "#" must appear as whole words in sequence, so "#launch" misses "Relaunch" and
// "#launch plan" finds "Launch  plan!". A term without it may sit inside a word: "ann" is found in
// "Joanna", whatever the case. One matching term is enough, while an empty list or a bare "#"
// matches nothing. The value of a secret field is not searched, although the same address in a
// public field matches.
TEST(ScopeMentionsTerms, HashTermsAsWordsOthersAsSubstrings) {
  const auto frame_with = [](std::optional<std::string> name, std::optional<std::string> value,
                             Sensitivity sensitivity) {
    // The textbox and the button share group 1, so a check that starts from the button at index 3
    // has the field in its scope.
    return frame_of({{Role::Document},
                     {.role = Role::Group, .parent = 0},
                     {.role = Role::Textbox, .parent = 1, .name = name, .sensitivity = sensitivity, .value = value},
                     {.role = Role::Button, .parent = 1, .name = "Share"}});
  };
  struct Case {
    std::vector<std::string> terms;
    std::optional<std::string> name;
    std::optional<std::string> value;
    Sensitivity sensitivity;
    bool mentions;
  };
  const Case cases[] = {
      {{"#launch"}, "Launch plan", {}, Sensitivity::Public, true},
      {{"#launch"}, "Relaunch", {}, Sensitivity::Public, false},
      {{"#launch"}, "Title", "the launch, finally", Sensitivity::Public, true},
      {{"#launch plan"}, "Launch  plan!", {}, Sensitivity::Public, true},
      {{"ann"}, "Joanna", {}, Sensitivity::Public, true},
      {{"#ann"}, "Joanna", {}, Sensitivity::Public, false},
      {{"Ann"}, "Joanna", {}, Sensitivity::Public, true},
      {{"bob", "ann"}, "To", "joanna@example.com", Sensitivity::Public, true},
      {{"ann"}, "To", "joanna@example.com", Sensitivity::Secret, false},
      {{"#"}, "Title", {}, Sensitivity::Public, false},
      {{}, "Joanna", {}, Sensitivity::Public, false},
  };
  for (const Case& c : cases) {
    const SemanticFrame frame = frame_with(c.name, c.value, c.sensitivity);
    EXPECT_EQ(scope_mentions_terms(c.terms, frame.nodes[3], frame), c.mentions)
        << (c.terms.empty() ? "" : c.terms.front()) << " in " << c.name.value_or("");
  }
}

TEST(ScopeMentionsTerms, SearchFieldsMakeNoEditingScope) {
  // The button's own group holds only a search field, so the editing scope is the group around it.
  const SemanticFrame frame = frame_of({{Role::Document},
                                        {.role = Role::Group, .parent = 0},
                                        {.role = Role::Textbox, .parent = 1, .name = "Launch notes"},
                                        {.role = Role::Group, .parent = 1},
                                        {.role = Role::Textbox, .parent = 3, .name = "Search launches"},
                                        {.role = Role::Button, .parent = 3, .name = "Share"}});
  // The inner group at index 3 does hold a textbox, but its name marks it as a search field, so
  // the climb goes on to index 1.
  EXPECT_EQ(editing_scope_index(frame.nodes[5], frame), 1u);
  // "Notes" occurs only in the outer group's field, so a match proves that the wider scope was
  // read.
  const std::vector<std::string> terms = {"#notes"};
  EXPECT_TRUE(scope_mentions_terms(terms, frame.nodes[5], frame));
  // Without a field to type into anywhere above it, the control's own scope.
  const SemanticFrame bare = frame_of({{Role::Document},
                                       {.role = Role::Landmark, .parent = 0, .landmark = LandmarkKind::Region},
                                       {.role = Role::Button, .parent = 1, .name = "Share"}});
  EXPECT_EQ(editing_scope_index(bare.nodes[2], bare), 1u);
}

// Both functions return an effect class, not an index. The first stops at the first button of
// class 1 or 2 in node order; the second starts from a given class and lets create buttons lower
// it.
TEST(ScopeButtons, PurchaseOrDeleteFirstThenCreateButtons) {
  const std::vector<SemanticNode> nodes = nodes_of({{.role = Role::Paragraph, .text = "Pay now"},
                                                    {.role = Role::Button, .name = "Add note"},
                                                    {.role = Role::Button, .name = "Save draft"},
                                                    {.role = Role::Button, .name = "Delete"},
                                                    {.role = Role::Button, .name = "Pay"}});
  // "Delete" at index 3 comes before "Pay" at index 4, hence 2 and not 1. The paragraph "Pay now"
  // comes earlier still, but is skipped because it is not a button.
  EXPECT_EQ(first_purchase_or_delete_button(nodes), 2);
  // The first three nodes contain neither button, and 6 is the answer when none is found.
  EXPECT_EQ(first_purchase_or_delete_button(std::span(nodes).first(3)), 6);
  // "Add note" starts with a create word but its words have no class; "Save draft" gives 3.
  EXPECT_EQ(class_of_create_buttons(6, std::span(nodes).first(3)), 3);
  // The 3 from "Save draft" does not replace a starting class of 1, so a class already found is
  // not weakened by a milder button.
  EXPECT_EQ(class_of_create_buttons(1, std::span(nodes).first(3)), 1);
  // Without "Save draft" no create button has a class of its own, and the starting value comes
  // back unchanged.
  EXPECT_EQ(class_of_create_buttons(6, std::span(nodes).first(2)), 6);
}

}  // namespace dialog_scopes_test
