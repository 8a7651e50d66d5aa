/*
 * Checks which overlay dialogs can be closed and which wall, if any, a page puts up: sign-in,
 * payment or a human check. Pages are written as rows, turned into nodes by nodes_of and wrapped
 * in a frame or snapshot; a change hook then sets what a row cannot express, such as a disabled
 * state, a link destination or a second frame. A row's position is its node index, so parents,
 * hooks and expected results all count on the row order. Dialogs are judged within one frame,
 * walls over the whole snapshot.
 */
#include "nomvel/work_composition/open_objective/overlay/page_walls.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "node_table.hpp"
#include "nomvel/url/url.hpp"

namespace page_walls_test {

using namespace nomvel::work_composition::open_objective;
using namespace node_table;
using Role = SemanticRole;
using enum PageWall;
using Nodes = std::vector<SemanticNode>;

// A document with a main landmark holding `paragraphs` paragraphs: 2 + paragraphs nodes.
std::vector<Row> article(std::size_t paragraphs) {
  std::vector<Row> rows = {{Role::Document, {}, "Recipes"}, {Role::Landmark, 0, {}, {}, {}, 0, LandmarkKind::Main}};
  for (std::size_t i = 0; i < paragraphs; ++i) rows.push_back({Role::Paragraph, 1, {}, "Leek and potato."});
  return rows;
}

// The rows with a dialog appended under the document; each child's parent counts from the dialog (none: the
// dialog itself), so a child may hang under an earlier child.
std::vector<Row> with_dialog(std::vector<Row> rows, std::vector<Row> children, std::string name = "Newsletter") {
  // Taken before the push, so it is the dialog's own index: after article(20), which has 22 rows,
  // the dialog is 22 and its first child 23.
  const auto dialog = static_cast<std::uint16_t>(rows.size());
  rows.push_back({Role::Dialog, 0, std::move(name)});
  for (Row child : children) {
    // Child parents count from 1 for the first child, and 0 or none means the dialog. A child with
    // parent 2 in a dialog at 22 hangs under node 24.
    child.parent = static_cast<std::uint16_t>(dialog + child.parent.value_or(0));
    rows.push_back(std::move(child));
  }
  return rows;
}

// Moves the frame out of the temporary snapshot, so the result does not depend on that snapshot
// once it is gone.
SemanticFrame frame_holding(Nodes nodes) { return std::move(page_of(std::move(nodes)).frames.front()); }

// Has no parent of its own: with_dialog hangs it under the dialog, while in a plain row list it
// stays a top-level node. It is clickable through the row's default operations.
Row button(std::string name) { return {Role::Button, {}, std::move(name)}; }

// Each expected entry reads as dialog index, index one past the dialog's last node, and index of
// the closing control. For {22, 25, 24} the heading is 23, the button 24, and the dialog ends
// before 25.
struct Overlay {
  const char* label;
  std::vector<Row> rows;
  std::vector<ClosableDialog> expected;
  std::function<void(Nodes&)> change = {};
};

TEST(DialogCloseControls, FirstPassingCandidateOfEachOuterDialogOverALargeEnoughPage) {
  // A dialog needs at least 15 nodes outside it: article(13) leaves 15 and passes, article(12)
  // leaves 14 and does not. The exception is a dialog that is the first node and has no parent,
  // which may be the whole page. Labels pass with up to four words, a close phrase in whole words
  // and no risky word such as delete or account.
  const Overlay cases[] = {
      // Dialog at 22 after the document, the main landmark and twenty paragraphs.
      {"no thanks over a long article",
       with_dialog(article(20), {{Role::Heading, {}, "Get recipes by e-mail"}, button("No thanks")}),
       {{22, 25, 24}}},
      {"the same on a 12-node page",
       with_dialog(article(7), {{Role::Heading, {}, "Get recipes"}, button("No thanks")}),
       {}},
      {"15 nodes outside the dialog", with_dialog(article(13), {button("Close")}), {{15, 17, 16}}},
      {"14 nodes outside the dialog", with_dialog(article(12), {button("Close")}), {}},
      {"a dialog that is the whole page",
       {{Role::Dialog, {}, "Welcome"}, {Role::Paragraph, 0, {}, "Hello"}, {Role::Button, 0, "Close"}},
       {{0, 3, 2}}},
      {"the first node but under a parent", {{Role::Dialog, 5, "Welcome"}, {Role::Button, 0, "Close"}}, {}},
      {"risky words never close",
       with_dialog(article(20),
                   {button("Close and delete draft"), button("No thanks, delete"), button("Close account")}),
       {}},
      {"the multiplication sign closes", with_dialog(article(20), {button("\u00d7")}), {{22, 24, 23}}},
      {"five words are too many", with_dialog(article(20), {button("Close this window now please")}), {}},
      {"four words are not", with_dialog(article(20), {button("No thanks, maybe later")}), {{22, 24, 23}}},
      {"a close phrase must be whole words", with_dialog(article(20), {button("Closet"), button("Skipper")}), {}},
      {"disabled, secret and unclickable candidates are passed over",
       with_dialog(article(20), {button("Close"), button("Dismiss"), button("Not now"), button("Got it")}),
       {{22, 27, 26}},
       [](Nodes& nodes) {
         // The dialog is 22, so 23 to 25 are the first three buttons, each ruled out for a
         // different reason. The fourth, at 26, is therefore the control found.
         nodes[23].states = kStateDisabled;
         nodes[24].sensitivity = Sensitivity::Sensitive;
         nodes[25].operations = 0;
       }},
      {"a link closes only without a destination",
       with_dialog(article(20), {{Role::Link, {}, "Close"}, {Role::Link, {}, "Skip"}, {Role::Paragraph, {}, "Close"}}),
       {{22, 26, 24}},
       [](Nodes& nodes) { nodes[23].destination = *nomvel::url::parse("https://shop.example/close"); }},
      {"a dialog nested in a listed one is not looked at",
       with_dialog(article(20), {button("Close"), {Role::Dialog, {}, "Inner"}, {Role::Button, 2, "Skip"}}),
       {{22, 26, 23}}},
      // The outer dialog leaves 9 nodes outside it; the inner one would leave 21.
      {"nor one nested in a dialog that leaves too little outside",
       [] {
         // The outer dialog is at 9 with the 9 article nodes outside it, too few to be listed. It
         // still hides the inner one at 21, which would have enough around it.
         std::vector<Row> children = {button("Close")};
         for (int i = 0; i < 10; ++i) children.push_back({Role::Paragraph, {}, {}, "Terms"});
         children.push_back({Role::Dialog, {}, "Inner"});
         // Parent 12 is the inner dialog: the button is child 1, the paragraphs are 2 to 11, and
         // the inner dialog comes next.
         children.push_back({Role::Button, 12, "Skip"});
         return with_dialog(article(7), std::move(children));
       }(),
       {}},
      {"the span ends at the first node not deeper",
       [] {
         // The first dialog spans 22 and 23 and holds no control. The Close button at 24 is not
         // deeper than that dialog, so it ends the span and cannot close it; only the second
         // dialog, at 25, is listed.
         auto rows = with_dialog(article(20), {{Role::Paragraph, {}, "Sale!"}});
         rows.push_back(button("Close"));  // beside the dialog, not in it
         return with_dialog(std::move(rows), {button("Not now")}, "Second");
       }(),
       {{25, 27, 26}}},
  };
  for (const Overlay& c : cases) {
    Nodes nodes = nodes_of(c.rows);
    // Most cases leave the hook empty, and calling an empty std::function throws, so it is tested
    // first. It runs after nodes_of, on final indexes.
    if (c.change) c.change(nodes);
    const SemanticFrame frame = frame_holding(std::move(nodes));
    EXPECT_EQ(dialog_close_controls(frame), c.expected) << c.label;
  }
}

// A one-node page whose title is all the frame checks have to go on besides its size. The rect can
// be dereferenced because node_of gives every node a box; only its width is raised, from 120 to
// 300.
SemanticNode frame_boundary(std::string title) {
  SemanticNode node = nodes_of({{Role::FrameBoundary, {}, std::move(title)}}).front();
  node.rect->w = 300;
  return node;
}

// Holds both an identity field and a secret password field, five nodes in all, so it stays a
// sign-in wall even when a long article is appended.
std::vector<Row> sign_in_form() {
  return {
      {Role::Document, {}, "Sign in"},
      {Role::Heading, 0, "Sign in"},
      {Role::Textbox, 0, "E-mail", {}, {}, kOpFill},
      {Role::Password, 0, "Password", {}, {}, kOpFill, LandmarkKind::None, Sensitivity::Secret},
      button("Sign in"),
  };
}

// Six rows before the extras: the document, the heading and four account buttons. Extras come
// last, so the indexes of the first six never shift.
std::vector<Row> chooser(std::vector<Row> extra = {}) {
  std::vector<Row> rows = {{Role::Document, {}, "Accounts"}, {Role::Heading, 0, "Choose your account"}};
  for (const char* person : {"Ann Lee", "Bob Kay", "Cy Moe", "Di Fox"}) rows.push_back({Role::Button, 0, person});
  for (Row& row : extra) rows.push_back(std::move(row));
  return rows;
}

// Each link names node 0 as its parent, so these rows only make sense appended to a page that
// starts with its document.
std::vector<Row> links(std::size_t count) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < count; ++i) rows.push_back({Role::Link, 0, "Page " + std::to_string(i)});
  return rows;
}

// Parents are not shifted. An appended article keeps parent 1 for its paragraphs, which then
// points at the second row of the first page; the wall cases only need the number of visible nodes
// to be right.
std::vector<Row> joined(std::vector<Row> rows, const std::vector<Row>& more) {
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

// A page asking for a secret field that is no password, beside the given buttons.
std::vector<Row> secret_field_page(std::string field, std::vector<Row> more) {
  // The secret field must stay at index 1, because the hooks that disable it, unbox it or change
  // its role address it by that index.
  std::vector<Row> rows = {
      {Role::Document, {}, "Shop"},
      {Role::Textbox, 0, std::move(field), {}, {}, kOpFill, LandmarkKind::None, Sensitivity::Secret},
  };
  for (Row& row : more) rows.push_back(std::move(row));
  return rows;
}

// The two expectations are separate because they can differ: a one-time code with a Verify button
// gives SignInWall from page_wall while sign_in_wall_shown stays false.
struct Wall {
  const char* label;
  std::vector<Row> rows;
  bool sign_in_wall;
  PageWall wall;
  std::function<void(SemanticSnapshot&)> change = {};
};

TEST(PageWall, SignInChooserHumanCheckAndSecureForms) {
  // Adds the captcha as a second frame, leaving the top frame as the case wrote it, so a human
  // check is found only if later frames are looked at.
  const auto second_frame = [](SemanticSnapshot& page) {
    page.frames.push_back(frame_holding({frame_boundary("reCAPTCHA challenge expires in two minutes")}));
  };
  // Limits are tested from both sides. At 30 links a page is no longer taken for an account
  // chooser, at 29 it still is. Without a password field a sign-in page may have 160 visible
  // nodes: 3 rows plus article(155) make 160, article(157) makes 162. When several walls apply,
  // sign-in comes before a human check, and a human check before payment.
  const Wall cases[] = {
      {"a closable sign-in dialog over a public page",
       with_dialog(article(20),
                   {{Role::Heading, {}, "Sign in"},
                    {Role::Password, {}, "Password", {}, {}, kOpFill, LandmarkKind::None, Sensitivity::Secret},
                    button("Sign in"),
                    button("Close")}),
       false, NoWall},
      {"the sign-in form as the page", sign_in_form(), true, SignInWall},
      {"an account chooser with four accounts", chooser(), true, SignInWall},
      {"a chooser with a search box goes to the sign-in test", chooser({{Role::Searchbox, 0, "Search"}}), false,
       NoWall},
      {"a chooser with 30 links goes to the sign-in test", chooser(links(30)), false, NoWall},
      {"which a password field on it decides",
       chooser(joined(links(30), {button("Sign in"), {Role::Password, 0, "Password"}})), true, SignInWall},
      {"a chooser with 29 links is still one", chooser(links(29)), true, SignInWall},
      {"over 160 visible nodes without a password field",
       joined({{Role::Document, {}, "Log in"}, {Role::Heading, 0, "Log in"}, {Role::Textbox, 0, "E-mail"}},
              article(157)),
       false, NoWall},
      {"160 visible nodes with an identity field",
       joined({{Role::Document, {}, "Log in"}, {Role::Heading, 0, "Log in"}, {Role::Textbox, 0, "E-mail"}},
              article(155)),
       true, SignInWall},
      {"over 160 visible nodes with a password field", joined(sign_in_form(), article(160)), true, SignInWall},
      {"a sign-in form asking a non-public field",
       {{Role::Document},
        {Role::Heading, 0, "Sign in"},
        {Role::Textbox, 0, "Code", {}, {}, kOpFill, LandmarkKind::None, Sensitivity::Sensitive}},
       true,
       SignInWall},
      {"a sign-in heading beside a public field of no identity word",
       {{Role::Document}, {Role::Heading, 0, "Sign in"}, {Role::Textbox, 0, "Your name"}},
       false,
       NoWall},
      {"a sign-in link is no sign-in wall",
       {{Role::Document}, {Role::Link, 0, "Sign in"}, {Role::Password, 0, "Password"}},
       false,
       NoWall},
      {"a card field and Place order", secret_field_page("Card number", {button("Place order")}), false, PaymentWall},
      {"a card field under a Checkout heading",
       secret_field_page("Number", {{Role::Heading, 0, "Checkout"}, button("Continue")}), false, PaymentWall},
      {"a one-time code and Verify", secret_field_page("One-time code", {button("Verify")}), false, SignInWall},
      {"30 links whatever the fields", secret_field_page("Card number", joined(links(30), {button("Place order")})),
       false, NoWall},
      {"a disabled secret field", secret_field_page("Card number", {button("Pay")}), false, NoWall,
       [](SemanticSnapshot& page) { page.frames[0].nodes[1].states = kStateDisabled; }},
      {"a secret field without a box", secret_field_page("Card number", {button("Pay")}), false, NoWall,
       [](SemanticSnapshot& page) { page.frames[0].nodes[1].rect.reset(); }},
      {"a secret field that cannot be filled", secret_field_page("Card number", {button("Pay")}), false, NoWall,
       [](SemanticSnapshot& page) { page.frames[0].nodes[1].operations = kOpClick; }},
      {"a password field is a sign-in test's, not a secure form's", secret_field_page("Card number", {button("Pay")}),
       false, NoWall, [](SemanticSnapshot& page) { page.frames[0].nodes[1].role = Role::Password; }},
      {"a captcha frame in another frame", article(3), false, HumanCheckWall, second_frame},
      {"a captcha frame on a sign-in wall", sign_in_form(), true, SignInWall, second_frame},
      {"a captcha before a payment form", secret_field_page("Card number", {button("Place order")}), false,
       HumanCheckWall, second_frame},
      {"a snapshot without frames", {}, false, NoWall, [](SemanticSnapshot& page) { page.frames.clear(); }},
      {"an empty top frame", {}, false, NoWall},
  };
  for (const Wall& c : cases) {
    // Empty rows still give one frame without nodes, which is a different case from a snapshot
    // whose frames were cleared; both must end in no wall.
    SemanticSnapshot page = page_of(nodes_of(c.rows));
    if (c.change) c.change(page);
    EXPECT_EQ(sign_in_wall_shown(page), c.sign_in_wall) << c.label;
    EXPECT_EQ(page_wall(page), c.wall) << c.label;
    // Checked in one direction only: a sign-in wall implies that the page asks for sign-in, but a
    // page can ask through a header link alone.
    if (c.sign_in_wall) EXPECT_TRUE(page_asks_sign_in(page)) << c.label;
  }
}

TEST(PageAsksSignIn, AHeaderSignInControlDecidesByTheAccountControls) {
  // The landmarks have operations 0, so they are never controls themselves. Each takes its index
  // from where a case places it, and the rows below it name that index as parent.
  const Row banner = {Role::Landmark, 0, {}, {}, {}, 0, LandmarkKind::Banner};
  const Row navigation = {Role::Landmark, 0, {}, {}, {}, 0, LandmarkKind::Navigation};
  const Row body = {Role::Landmark, 0, {}, {}, {}, 0, LandmarkKind::Main};
  // A sign-in control counts only inside a banner or navigation, at any depth, as the button three
  // levels down shows. One in the body is skipped and the search goes on. An account control
  // anywhere on the page cancels the request, while plain text about an account does not.
  const struct {
    const char* label;
    std::vector<Row> rows;
    bool asks;
  } cases[] = {
      {"a header sign-in link with an account button elsewhere",
       {{Role::Document}, banner, {Role::Link, 1, "Sign in"}, body, {Role::Button, 3, "Account"}},
       false},
      {"without the account button", {{Role::Document}, banner, {Role::Link, 1, "Sign in"}, body}, true},
      {"deep in the navigation",
       {{Role::Document}, navigation, {Role::List, 1}, {Role::ListItem, 2}, {Role::Button, 3, "Log in"}},
       true},
      {"a sign-in link in the body does not decide", {{Role::Document}, body, {Role::Link, 1, "Sign in"}}, false},
      {"so a later header link does",
       {{Role::Document}, body, {Role::Link, 1, "Sign in"}, banner, {Role::Link, 3, "Login"}},
       true},
      {"an account text that is no control does not sign in",
       {{Role::Document}, banner, {Role::Link, 1, "Sign in"}, {Role::Paragraph, 0, "Your account"}},
       true},
      {"a header with no sign-in control", {{Role::Document}, banner, {Role::Link, 1, "Home"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(page_asks_sign_in(page_of(nodes_of(c.rows))), c.asks) << c.label;
  // A snapshot with no frames has no top frame to read and must answer no.
  EXPECT_FALSE(page_asks_sign_in(SemanticSnapshot{}));
}

TEST(FramePresence, LooksAtEveryFrame) {
  SemanticSnapshot page = page_of(nodes_of(article(2)));
  EXPECT_FALSE(card_frame_present(page));
  EXPECT_FALSE(human_check_frame_present(page));
  // A title of just "Card" is too little to count as a card field, so the second frame changes
  // nothing. The match comes from the third, which shows that the search does not stop at an
  // earlier boundary.
  page.frames.push_back(frame_holding({frame_boundary("Card")}));
  EXPECT_FALSE(card_frame_present(page));
  page.frames.push_back(frame_holding({frame_boundary("Secure card number input")}));
  EXPECT_TRUE(card_frame_present(page));
  EXPECT_FALSE(human_check_frame_present(page));
  // Unlike a captcha frame, which makes a wall by itself, a card frame is only reported by its own
  // check.
  EXPECT_EQ(page_wall(page), NoWall) << "a card frame alone is no wall";
}

}  // namespace page_walls_test
