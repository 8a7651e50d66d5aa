/*
 * Checks how a control on a page is recognised as an answer to a cookie notice.
 * consent_control_kind judges a node by its role and label alone; consent_control_in_notice also
 * wants a notice around it, and consent_notice_span gives that notice as a range of node
 * positions. The notice may be an ancestor, the whole page, or the run of nodes between nearby
 * cookie text and the control. Pages are built as flat row lists in which a parent is the index of
 * an earlier row, so the helpers' row positions matter to the tests that edit or index them.
 */
#include "nomvel/work_composition/open_objective/consent/consent_controls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_table.hpp"

namespace consent_controls_test {

using namespace nomvel::work_composition::open_objective;
using namespace node_table;
using Role = SemanticRole;
using enum ConsentControl;

TEST(ConsentControlKind, ReadsTheLabelInListOrder) {
  struct Case {
    Role role;
    std::optional<std::string> name;
    std::optional<std::string> text;
    ConsentControl kind;
  };
  // Order decides when a label fits several kinds: reject wins over manage, and manage over
  // accept. "OK" and "Continue" count as the whole label but not as the start of a longer one.
  // Buttons and links can qualify; the heading and checkbox rows do not, even with the words
  // "Accept all".
  const Case cases[] = {
      {Role::Button, "Reject all and manage settings", {}, Reject},
      {Role::Button, "Accept or manage cookies", {}, Manage},
      {Role::Button, "Accept", "all cookies", Accept},
      {Role::Link, "I agree", {}, Accept},
      {Role::Button, "OK", {}, Acknowledge},
      {Role::Button, "Got it!", {}, Acknowledge},
      {Role::Link, "Continue", {}, Acknowledge},
      {Role::Button, "OK, take me to the shop", {}, NotConsent},
      {Role::Button, "Continue shopping", {}, NotConsent},
      {Role::Button, "Odrzuć wszystkie", {}, Reject},
      {Role::Button, "Alle akzeptieren", {}, Accept},
      {Role::Button, "Zarządzaj", {}, Manage},
      // A label is the name and the text, each after one space: 79 bytes of name make an 80-byte label.
      {Role::Button, "Accept " + std::string(72, 'x'), {}, Accept},
      {Role::Button, "Accept " + std::string(73, 'x'), {}, NotConsent},
      {Role::Button, "Accept", std::string(73, 'x'), NotConsent},
      {Role::Heading, "Accept all", {}, NotConsent},
      {Role::Checkbox, "Accept all", {}, NotConsent},
      {Role::Button, "   ", {}, NotConsent},
      {Role::Button, {}, {}, NotConsent},
      // A label that commits to more than a cookie answer answers no notice.
      {Role::Button, "Agree and pay", {}, NotConsent},
      {Role::Button, "Accept and send", {}, NotConsent},
      {Role::Button, "Accept and add to cart", {}, NotConsent},
      {Role::Button, "Decline and delete account", {}, NotConsent},
      {Role::Button, "Accept all", {}, Accept},
      {Role::Button, "Reject all", {}, Reject},
  };
  for (const Case& c : cases) {
    // Name and text stay optional up to here, so the row with neither shows that a node without a
    // label is no control.
    const SemanticNode node = nodes_of({{.role = c.role, .name = c.name, .text = c.text}}).front();
    EXPECT_EQ(consent_control_kind(node), c.kind) << c.name.value_or("(none)") << " / " << c.text.value_or("");
  }
}

// A document holding a container of `size` nodes (itself counted): a cookie paragraph first, fillers, and the
// control last, so the control lies far from the cookie text.
std::vector<Row> page_with_container(Role container, std::size_t size, std::string_view control,
                                     std::optional<Role> extra = std::nullopt) {
  // Row 0 is the document, row 1 the container and row 2 the cookie text.
  std::vector<Row> rows = {{Role::Document},
                           {.role = container, .parent = 0},
                           {.role = Role::Paragraph, .parent = 1, .text = "We use cookies to improve the site."}};
  // The extra field lands in row 3, where the typed-input test sets its sensitivity.
  if (extra) rows.push_back({.role = *extra, .parent = 1, .name = "Field"});
  while (rows.size() < size) rows.push_back({.role = Role::Paragraph, .parent = 1, .text = "Details."});
  // The filler stops at `size` rows, document included, so this button makes `size` + 1 rows and
  // the container spans exactly `size`. For 80, the container is row 1 and the button row 80.
  rows.push_back({.role = Role::Button, .parent = 1, .name = std::string(control)});
  return rows;
}

TEST(ConsentNotice, AncestorSpanBoundsByRole) {
  struct Case {
    Role container;
    std::size_t size;  // nodes of the container's span
    ConsentControl kind;
  };
  // A dialog may span up to 400 nodes, inclusive. A plain group passes at 80 and fails at 350, a
  // size at which a dialog still passes.
  const Case cases[] = {
      {Role::Dialog, 350, Reject}, {Role::Dialog, 400, Reject},    {Role::Dialog, 401, NotConsent},
      {Role::Group, 80, Reject},   {Role::Group, 350, NotConsent},
  };
  for (const Case& c : cases) {
    const SemanticFrame frame = frame_of(page_with_container(c.container, c.size, "Reject all"));
    // Guards the page helper's arithmetic; a miscount by one would move the 400/401 boundary
    // without notice.
    ASSERT_EQ(frame.nodes.size(), c.size + 1);
    const SemanticNode& control = frame.nodes.back();
    EXPECT_EQ(consent_control_in_notice(control, frame), c.kind) << c.size;
    // The span is half-open: it starts at the container in row 1 and ends one past the last node.
    if (c.kind != NotConsent) {
      EXPECT_EQ(consent_notice_span(control, frame), (std::pair<std::size_t, std::size_t>{1, c.size + 1}));
    }
  }
}

TEST(ConsentNotice, LargePlainContainerIsFoundThroughASmallerAncestorOrTheBannerText) {
  // The same 350 nodes with the button inside a small cookie box, and with the cookie text just above it.
  std::vector<Row> boxed = page_with_container(Role::Group, 350, "Reject all");
  // The last row, 350, turns from button into box, and the two rows pushed next become its
  // children at 351 and 352. Hence the span from 350 to 353, while the outer group is too large to
  // serve.
  boxed.back() = {.role = Role::Group, .parent = 1};
  boxed.push_back({.role = Role::Paragraph, .parent = 350, .text = "Cookie choices"});
  boxed.push_back({.role = Role::Button, .parent = 350, .name = "Reject all"});
  const SemanticFrame in_box = frame_of(boxed);
  EXPECT_EQ(consent_control_in_notice(in_box.nodes.back(), in_box), Reject);
  EXPECT_EQ(consent_notice_span(in_box.nodes.back(), in_box), (std::pair<std::size_t, std::size_t>{350, 353}));

  std::vector<Row> beside = page_with_container(Role::Group, 350, "Reject all");
  // There are 351 rows with the button at 350, so this is row 348, two before it. The notice then
  // runs from the text through the button, not over the group. The wording also shows that
  // "privacy" serves as well as "cookie".
  beside[beside.size() - 3].text = "Your privacy matters to us.";
  const SemanticFrame flat = frame_of(beside);
  EXPECT_EQ(consent_control_in_notice(flat.nodes.back(), flat), Reject);
  EXPECT_EQ(consent_notice_span(flat.nodes.back(), flat), (std::pair<std::size_t, std::size_t>{348, 351}));
}

TEST(ConsentNotice, TypedInputDisqualifiesAChoiceDoesNot) {
  struct Case {
    std::optional<Role> extra;
    Sensitivity sensitivity;
    ConsentControl kind;
  };
  // Fields that take typed text rule the dialog out by role alone, even when marked public. A
  // combobox or checkbox is a choice and does no harm, unless it is marked secret.
  const Case cases[] = {
      {std::nullopt, Sensitivity::Public, Reject},         {Role::Textbox, Sensitivity::Public, NotConsent},
      {Role::Password, Sensitivity::Public, NotConsent},   {Role::Searchbox, Sensitivity::Public, NotConsent},
      {Role::Spinbutton, Sensitivity::Public, NotConsent}, {Role::Combobox, Sensitivity::Public, Reject},
      {Role::Checkbox, Sensitivity::Public, Reject},       {Role::Checkbox, Sensitivity::Secret, NotConsent},
  };
  for (const Case& c : cases) {
    std::vector<Row> rows = page_with_container(Role::Dialog, 40, "Reject all", c.extra);
    // Row 3 is the extra field; without one it is a filler paragraph, so it is left untouched.
    if (c.extra) rows[3].sensitivity = c.sensitivity;
    const SemanticFrame frame = frame_of(rows);
    EXPECT_EQ(consent_control_in_notice(frame.nodes.back(), frame), c.kind)
        << static_cast<int>(c.extra.value_or(Role::Group)) << " " << static_cast<int>(c.sensitivity);
  }
}

TEST(ConsentNotice, ConsentHostAndCookieHeadingMakeThePageTheNotice) {
  // A page of 200 nodes (too many for a plain container) whose controls lie far from any cookie text.
  const auto page = [](std::optional<std::string> heading, std::size_t size, std::optional<Role> extra) {
    // The heading sits in row 1, and the fillers avoid cookie words, so the address or the heading
    // has to make the page a notice.
    std::vector<Row> rows = {{Role::Document}, {.role = Role::Heading, .parent = 0, .name = heading}};
    if (extra) rows.push_back({.role = *extra, .parent = 0, .name = "E-mail"});
    while (rows.size() < size - 1) rows.push_back({.role = Role::Paragraph, .parent = 0, .text = "We and partners."});
    // The filler stops one row short, so the document spans exactly `size` nodes with this button
    // last.
    rows.push_back({.role = Role::Button, .parent = 0, .name = "Accept all"});
    return rows;
  };
  struct Case {
    std::string_view address;
    std::optional<std::string> heading;
    std::size_t size;
    std::optional<Role> extra;
    ConsentControl kind;
  };
  // The host has to begin with the label "consent": "myconsent" does not count. On another host
  // the heading must speak of cookies. Either way the page is held to the limits of a dialog, 400
  // nodes and no typed input.
  const Case cases[] = {
      {"https://consent.example.com/", "Before you continue", 200, {}, Accept},
      {"https://consent.example.com/", "Before you continue", 400, {}, Accept},
      {"https://consent.example.com/", "Before you continue", 401, {}, NotConsent},
      {"https://consent.example.com/", "Before you continue", 200, Role::Textbox, NotConsent},
      {"https://consent.example.com/", "Before you continue", 200, Role::Combobox, Accept},
      {"https://myconsent.example.com/", "Before you continue", 200, {}, NotConsent},
      {"https://shop.example/", "Before you continue", 200, {}, NotConsent},
      {"https://shop.example/", "Cookie settings", 200, {}, Accept},
      {"https://shop.example/", "Cookie settings", 401, {}, NotConsent},
      // A cookie heading whose page fails the notice test is not retried as a consent host.
      {"https://consent.example.com/", "Cookie settings", 200, Role::Textbox, NotConsent},
  };
  for (const Case& c : cases) {
    const SemanticFrame frame = frame_of(page(c.heading, c.size, c.extra), c.address);
    EXPECT_EQ(consent_control_in_notice(frame.nodes.back(), frame), c.kind)
        << c.address << " " << c.heading.value_or("") << " " << c.size;
  }
}

TEST(ConsentNotice, FlatBannerTakesCookieTextTwelveBackOrThreeAhead) {
  // A body of 100 sibling nodes: no ancestor is small enough, so only the text beside the control can make it one.
  const auto banner = [](std::size_t cookie_at, std::size_t control_at, std::string control) {
    // The root is a group, not a document, so the whole-page route is not what these cases
    // exercise.
    std::vector<Row> rows = {{Role::Group}};
    for (std::size_t i = 1; i < 100; ++i) rows.push_back({.role = Role::Paragraph, .parent = 0, .text = "Offers."});
    rows[cookie_at].text = "This site uses cookies for analytics.";
    rows[control_at] = {.role = Role::Link, .parent = 0, .name = std::move(control)};
    return rows;
  };
  struct Case {
    std::size_t cookie_at;
    std::size_t control_at;
    std::string control;
    ConsentControl kind;
  };
  // Distance is counted in rows: 40 to 52 is twelve back and passes, 40 to 53 is thirteen and
  // fails. Ahead of the control, 56 is three away and passes, 57 is four and fails.
  const Case cases[] = {
      {40, 52, "Accept", Accept},
      {40, 53, "Accept", NotConsent},
      {56, 53, "Accept", Accept},
      {57, 53, "Accept", NotConsent},
      {40, 41, "Manage", Manage},
      {40, 41, "OK", Acknowledge},
      // The fallback needs the whole label to be a consent phrase.
      {40, 41, "Accept the offer", NotConsent},
  };
  for (const Case& c : cases) {
    const SemanticFrame frame = frame_of(banner(c.cookie_at, c.control_at, c.control));
    EXPECT_EQ(consent_control_in_notice(frame.nodes[c.control_at], frame), c.kind)
        << c.control << " at " << c.control_at << ", cookie text at " << c.cookie_at;
  }

  // The run between the cookie text and the control must itself take no input.
  std::vector<Row> rows = banner(40, 52, "Accept");
  // The same rows without this field give Accept in the first case above, so the textbox alone
  // causes the refusal.
  rows[45] = {.role = Role::Textbox, .parent = 0, .name = "E-mail"};
  const SemanticFrame with_field = frame_of(rows);
  EXPECT_EQ(consent_control_in_notice(with_field.nodes[52], with_field), NotConsent);
}

TEST(ConsentNotice, ParentChainsOutsideTheListEndTheWalk) {
  SemanticFrame frame = frame_of({{Role::Dialog},
                                  {.role = Role::Paragraph, .parent = 0, .text = "Cookies"},
                                  {.role = Role::Button, .parent = 0, .name = "Reject all"}});
  // A copy, so the frame stays intact for the check on its own button. Parent 40 lies beyond the
  // three nodes, and the walk has to end there without reading it.
  SemanticNode stray = frame.nodes[2];
  stray.parent = 40;
  stray.ref = 99;
  EXPECT_EQ(consent_notice_span(stray, frame), std::nullopt);
  EXPECT_EQ(consent_control_in_notice(frame.nodes[2], frame), Reject);
  // A loop of parents, which the wire never gives, still ends: here in no notice at all.
  frame.nodes[1].text = "Hello";
  // The button's parent is 0 and now 0's parent is the button. The cookie text had to go first:
  // with it, the dialog would match at the first step and the loop would never be walked.
  frame.nodes[0].parent = 2;
  EXPECT_EQ(consent_control_in_notice(frame.nodes[2], frame), NotConsent);
}

}  // namespace consent_controls_test
