#include "nomvel/work_composition/open_objective/read_interactions/read_interactions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "node_table.hpp"

namespace read_interactions_test {

using namespace nomvel::work_composition::open_objective;
using namespace node_table;
using enum ReadInteraction;
using Role = SemanticRole;
using Act = NativeActivation;

// A page with one shown dialog holding a cookie notice.
std::vector<SemanticNode> dialog_page() {
  return nodes_of({
      {Role::Document, {}, "Shop"},                                                       // 0
      {Role::Button, 0, "Close", {}, Act::PlainButton},                                   // 1: behind the dialog
      {Role::Dialog, 0, "Notice"},                                                        // 2
      {Role::Paragraph, 2, {}, "We use cookies to improve this site."},                   // 3
      {Role::Button, 2, "Close", {}, Act::PlainButton},                                   // 4
      {Role::Button, 2, "ACCEPT ALL", {}, Act::PlainButton},                              // 5
      {Role::Button, 2, "Show more details", {}, Act::Disclosure, kOpClick | kOpScroll},  // 6
      {Role::Tab, 2, "Reviews", {}, Act::PlainButton},                                    // 7
      {Role::Link, 2, "Close"},                                                           // 8
      {Role::Button, 2, "Close", {}, Act::Submit},                                        // 9
  });
}

struct Case {
  const char* label;
  std::size_t node;
  ReadOperation operation;
  ReadInteraction expected;
  std::function<void(SemanticSnapshot&)> change = {};
  Completeness completeness = Completeness::Complete;
};

TEST(ReadInteractionClass, FollowsTheStepsInOrder) {
  using Op = ReadOperation;
  const auto on_node = [](std::size_t i, std::function<void(SemanticNode&)> f) {
    return [i, f](SemanticSnapshot& page) { f(page.frames[0].nodes[i]); };
  };
  const Case cases[] = {
      {"a plain button behind the shown dialog", 1, Op::Click, Refused},
      {"the same button inside the dialog", 4, Op::Click, Dismiss},
      {"a disclosure behind the shown dialog", 1, Op::Click, Refused,
       on_node(1,
               [](SemanticNode& n) {
                 n.native_activation = Act::Disclosure;
                 n.name = "More";
               })},
      {"a tab behind the shown dialog", 1, Op::Click, Refused,
       on_node(1,
               [](SemanticNode& n) {
                 n.role = Role::Tab;
                 n.name = "Reviews";
               })},
      {"a tab behind a dialog that is not shown", 1, Op::Click, Tab,
       [](SemanticSnapshot& page) {
         page.frames[0].nodes[1].role = Role::Tab;
         page.frames[0].nodes[1].name = "Reviews";
         page.frames[0].nodes[2].rect.reset();
       }},
      {"a scroll container behind the shown dialog", 1, Op::Scroll, Refused,
       on_node(1, [](SemanticNode& n) { n.operations = kOpScroll; })},
      {"a disclosure behind a dialog that is not shown", 1, Op::Click, Disclosure,
       [](SemanticSnapshot& page) {
         page.frames[0].nodes[1].native_activation = Act::Disclosure;
         page.frames[0].nodes[1].name = "More";
         page.frames[0].nodes[2].rect.reset();
       }},
      {"accept all in the cookie dialog", 5, Op::Click, ConsentAnswer},
      {"accept all once the dialog holds a password field", 5, Op::Click, Refused,
       [](SemanticSnapshot& page) {
         auto field = nodes_of({{Role::Password, 2, "Password"}}).front();
         field.sensitivity = Sensitivity::Secret;
         field.depth = 2;
         field.ref = 11;
         page.frames[0].nodes.push_back(field);
       }},
      {"accept all in a dialog that never mentions cookies", 5, Op::Click, Refused,
       on_node(3, [](SemanticNode& n) { n.text = "Sign up for our letters."; })},
      {"a scroll container asked to scroll in a truncated model",
       6,
       Op::Scroll,
       Scroll,
       {},
       Completeness::TruncatedNodes},
      {"the same container asked to click is a disclosure there",
       6,
       Op::Click,
       Disclosure,
       {},
       Completeness::TruncatedNodes},
      {"a node without the scroll operation asked to scroll", 4, Op::Scroll, Refused},
      {"a tab in a model cut by truncated_nodes", 7, Op::Click, Refused, {}, Completeness::TruncatedNodes},
      {"a tab in a model with shortened fields", 7, Op::Click, Tab, {}, Completeness::TruncatedField},
      {"a dismissal in a model with shortened fields", 4, Op::Click, Refused, {}, Completeness::TruncatedField},
      {"a link whatever its name", 8, Op::Click, Refused},
      {"a button that submits a form whatever its name", 9, Op::Click, Refused},
      {"a plain button without the click operation", 4, Op::Click, Refused,
       on_node(4, [](SemanticNode& n) { n.operations = kOpScroll; })},
      {"a node that is not public", 4, Op::Click, Refused,
       on_node(4, [](SemanticNode& n) { n.sensitivity = Sensitivity::Sensitive; })},
      {"fields not marked complete", 4, Op::Click, Refused,
       on_node(4, [](SemanticNode& n) { n.field_complete = false; })},
      {"fields completeness not stated", 4, Op::Click, Refused,
       on_node(4, [](SemanticNode& n) { n.field_complete.reset(); })},
      {"no box", 4, Op::Click, Refused, on_node(4, [](SemanticNode& n) { n.rect.reset(); })},
      {"disabled", 4, Op::Click, Refused, on_node(4, [](SemanticNode& n) { n.states = kStateDisabled; })},
      {"a parent position outside the list", 4, Op::Click, Refused,
       on_node(2, [](SemanticNode& n) { n.parent = 4000; })},
      {"parent links in a loop", 4, Op::Click, Refused, on_node(0, [](SemanticNode& n) { n.parent = 4; })},
  };
  for (const Case& c : cases) {
    SemanticSnapshot page = page_of(dialog_page(), c.completeness);
    if (c.change) c.change(page);
    const SemanticNode node = page.frames[0].nodes[c.node];
    EXPECT_EQ(read_interaction_class(node, &page, c.operation), c.expected) << c.label;
  }
}

TEST(ReadInteractionClass, RefusesWithoutAModel) {
  const SemanticSnapshot page = page_of(dialog_page());
  const SemanticNode& close = page.frames[0].nodes[4];
  EXPECT_EQ(read_interaction_class(close, &page, ReadOperation::Click), Dismiss);
  EXPECT_EQ(read_interaction_class(close, nullptr, ReadOperation::Click), Refused);
  const SemanticSnapshot empty;
  EXPECT_EQ(read_interaction_class(close, &empty, ReadOperation::Scroll), Refused);
}

TEST(ReadInteractionClass, OrderIsTheContract) {
  EXPECT_EQ(static_cast<int>(Scroll), 0);
  EXPECT_EQ(static_cast<int>(Tab), 1);
  EXPECT_EQ(static_cast<int>(Disclosure), 2);
  EXPECT_EQ(static_cast<int>(Dismiss), 3);
  EXPECT_EQ(static_cast<int>(ConsentAnswer), 4);
  EXPECT_EQ(static_cast<int>(Refused), 5);
}

TEST(ClassifyReadClick, RefusesCommittingWordsBeforeLookingAtTheRole) {
  struct Click {
    Role role;
    const char* name;
    Act activation;
    ReadInteraction expected;
  };
  const Click cases[] = {
      {Role::Button, "Sign in to continue", Act::Disclosure, Refused},
      {Role::Button, "Login", Act::Disclosure, Refused},
      {Role::Button, "Log-in", Act::PlainButton, Refused},
      {Role::Button, "Log-in", Act::Disclosure, Disclosure},
      {Role::Tab, "Reviews", Act::PlainButton, Tab},
      {Role::Tab, "Cart", Act::PlainButton, Refused},
      {Role::Button, "Show more details", Act::Disclosure, Disclosure},
      {Role::Button, "Show more details", Act::PlainButton, Refused},
      {Role::Button, "Accept all", Act::PlainButton, Refused},
      {Role::Button, "  Reject All ", Act::PlainButton, Dismiss},
      {Role::Button, "Continue", Act::PlainButton, Dismiss},
      {Role::Button, "Enter", Act::PlainButton, Dismiss},
      {Role::Link, "Reviews", Act::None, Refused},
  };
  for (const Click& c : cases) {
    auto nodes = nodes_of({{Role::Dialog, {}, "Notice"}, {Role::Paragraph, 0, {}, "You must be 18 to enter."}});
    nodes.push_back(nodes_of({{c.role, 0, c.name, {}, c.activation}}).front());
    nodes.back().depth = 1;
    const SemanticSnapshot page = page_of(nodes);
    EXPECT_EQ(classify_read_click(page.frames[0].nodes.back(), page), c.expected) << c.name;
  }

  SemanticNode nameless = nodes_of({{Role::Tab}}).front();
  EXPECT_EQ(classify_read_click(nameless, page_of({})), Refused);
}

TEST(ClassifyReadClick, DismissesOnlyInsideADialogOfACompletePageThatCommitsToNothing) {
  const auto page_with = [](std::optional<std::string> text, Sensitivity sensitivity = Sensitivity::Public) {
    auto nodes = nodes_of({
        {Role::Document},
        {Role::Dialog, 0, "Details"},
        {Role::Paragraph, 1, {}, text},
        {Role::Button, 1, "Continue", {}, Act::PlainButton},
        {Role::Button, 1, "Close", {}, Act::PlainButton},
        {Role::Button, 0, "Close", {}, Act::PlainButton},
    });
    nodes[2].sensitivity = sensitivity;
    return nodes;
  };
  struct Dialog {
    const char* label;
    std::vector<SemanticNode> nodes;
    Completeness completeness;
    ReadInteraction continue_class;
    ReadInteraction close_class;
  };
  const Dialog cases[] = {
      {"a notice", page_with("Prices shown include tax."), Completeness::Complete, Dismiss, Dismiss},
      {"a dialog that shows place order", page_with("Review and Place order"), Completeness::Complete, Refused,
       Dismiss},
      {"a dialog with a sensitive node", page_with("Card ending 4242", Sensitivity::Sensitive), Completeness::Complete,
       Refused, Dismiss},
      {"a truncated page", page_with("Prices shown include tax."), Completeness::TruncatedText, Refused, Refused},
  };
  for (const Dialog& c : cases) {
    const SemanticSnapshot page = page_of(c.nodes, c.completeness);
    EXPECT_EQ(classify_read_click(page.frames[0].nodes[3], page), c.continue_class) << c.label;
    EXPECT_EQ(classify_read_click(page.frames[0].nodes[4], page), c.close_class) << c.label;
    EXPECT_EQ(classify_read_click(page.frames[0].nodes[5], page), Refused) << c.label << ": outside any dialog";
  }
}

TEST(CommitmentPhrases, MatchWholeWordsSeparatedByWhiteSpace) {
  EXPECT_TRUE(contains_commitment_phrase("Please SIGN IN to see prices"));
  EXPECT_TRUE(contains_commitment_phrase("place\torder now"));
  EXPECT_FALSE(contains_commitment_phrase("signing in"));
  EXPECT_FALSE(contains_commitment_phrase("checkout: two items"));
  EXPECT_FALSE(contains_commitment_phrase("confirm."));
  EXPECT_FALSE(contains_commitment_phrase(""));

  auto nodes = nodes_of({{Role::Dialog}, {Role::Paragraph, 0, {}, "Nothing to see"}, {Role::Button, 0, "Save"}});
  EXPECT_TRUE(dialog_holds_commitment(nodes));
  EXPECT_FALSE(dialog_holds_commitment(std::span(nodes).first(2)));
  nodes[1].sensitivity = Sensitivity::Secret;
  EXPECT_TRUE(dialog_holds_commitment(std::span(nodes).first(2)));
}

TEST(CookieDialogSpan, IsTheNearestDialogWhenAllPublicAndMentioningCookies) {
  const auto nodes = nodes_of({
      {Role::Dialog, {}, "Cookie settings"},  // 0: the outer dialog mentions cookies
      {Role::Dialog, 0, "Newsletter"},        // 1
      {Role::Button, 1, "OK", {}, Act::PlainButton},
      {Role::Paragraph, 0, {}, "Ciasteczka pomagają nam."},
      {Role::Button, 0, "Rozumiem", {}, Act::PlainButton},
      {Role::Button, {}, "Elsewhere"},
  });
  const SemanticFrame frame = page_of(nodes).frames[0];
  EXPECT_FALSE(cookie_dialog_span(frame.nodes[2], frame)) << "only the nearest dialog counts";
  EXPECT_EQ(cookie_dialog_span(frame.nodes[4], frame), (std::pair<std::size_t, std::size_t>{0, 5}));
  EXPECT_FALSE(cookie_dialog_span(frame.nodes[5], frame));
  SemanticFrame secret = frame;
  secret.nodes[3].sensitivity = Sensitivity::Secret;
  EXPECT_FALSE(cookie_dialog_span(secret.nodes[4], secret));
}

TEST(ConsentAnswerOfButton, SettingsBeforeRejectBeforeAccept) {
  struct Answer {
    const char* name;
    std::optional<ConsentChoice> expected;
  };
  const Answer cases[] = {
      {"Accept all", ConsentChoice::Accept},
      {"OK!", ConsentChoice::Accept},
      {"Reject all", ConsentChoice::Reject},
      {"Accept necessary only", ConsentChoice::Reject},
      {"Continue-without accepting", ConsentChoice::Reject},
      {"Odrzuć wszystkie", ConsentChoice::Reject},
      {"Manage settings", std::nullopt},
      {"Zgadzam się", ConsentChoice::Accept},
      {"Nie zgadzam się", ConsentChoice::Reject},
      {"OK", ConsentChoice::Accept},
      {"Manage and accept", std::nullopt},
      {"Cookie preferences", std::nullopt},
      {"Acceptable", std::nullopt},
      {"", std::nullopt},
  };
  for (const Answer& c : cases) {
    EXPECT_EQ(consent_answer_of_button(nodes_of({{Role::Button, {}, c.name}}).front()), c.expected) << c.name;
  }
  EXPECT_EQ(consent_answer_of_button(nodes_of({{Role::Link, {}, "Accept all"}}).front()), std::nullopt);
  EXPECT_EQ(consent_answer_of_button(nodes_of({{Role::Link, {}, "Accept"}}).front()), std::nullopt);
  EXPECT_EQ(consent_answer_of_button(nodes_of({{Role::Button}}).front()), std::nullopt);
}

}  // namespace read_interactions_test
