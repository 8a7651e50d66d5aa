// The consent and effect rules over pages as the page runtime in Chromium saw them: small pages served on made-up
// hosts, captured once into wire texts by tests/data/pages/refresh.py and read here through the one wire reader.

#include <gtest/gtest.h>

#include <string>

#include "golden_page.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel/work_composition/open_objective/consent/consent_controls.hpp"
#include "nomvel/work_composition/open_objective/overlay/page_walls.hpp"
#include "nomvel/work_composition/open_objective/site_work/action_effect.hpp"
#include "nomvel/work_composition/open_objective/site_work/dialog_scopes.hpp"
#include "nomvel/work_composition/open_objective/site_work/page_tests.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace golden_pages_test {

namespace obs = nomvel::agentic::observation;
using namespace nomvel::work_composition::open_objective;
using obs::SemanticRole;
using enum ConsentControl;

using golden::golden_page;

// The node of the role whose label, collapsed, is the text.
const SemanticNode& node_labelled(const SemanticFrame& frame, SemanticRole role, std::string_view label) {
  for (const SemanticNode& node : frame.nodes) {
    if (node.role == role && collapse_and_cut(control_label(node), 4096) == label) return node;
  }
  ADD_FAILURE() << "no node labelled " << label;
  static const SemanticNode none{};
  return none;
}

struct Control {
  std::string_view page;
  SemanticRole role;
  std::string_view label;
  ConsentControl consent;
  ActionClass click;
};

TEST(GoldenPages, ConsentAndClickClassOfEachControl) {
  const Control controls[] = {
      // A cookie dialog holding a checkbox and a region select is still a notice; a label that pays is no answer.
      {"cookie_dialog", SemanticRole::Button, "Reject all", Reject, 6},
      {"cookie_dialog", SemanticRole::Button, "Manage preferences", Manage, 6},
      {"cookie_dialog", SemanticRole::Button, "Accept all", Accept, 6},
      {"cookie_dialog", SemanticRole::Button, "Agree and pay", NotConsent, 1},
      {"cookie_dialog", SemanticRole::Button, "Add to cart", NotConsent, 3},
      // A flat banner: the cookie paragraph one and two nodes back counts, thirteen back does not.
      {"cookie_banner", SemanticRole::Link, "Accept", Accept, 6},
      {"cookie_banner", SemanticRole::Link, "Settings", Manage, 6},
      {"cookie_banner", SemanticRole::Link, "OK", NotConsent, 6},
      // A consent host's page is a notice though no node says "cookie".
      {"consent_host", SemanticRole::Button, "Reject all", Reject, 6},
      {"consent_host", SemanticRole::Button, "Accept all", Accept, 6},
      {"consent_host", SemanticRole::Link, "More options", Manage, 6},
      // A newsletter overlay that asks for an address is no cookie notice, whatever it says of cookies.
      {"newsletter_overlay", SemanticRole::Button, "Accept", NotConsent, 0},
      {"newsletter_overlay", SemanticRole::Button, "Subscribe", NotConsent, 1},
      {"newsletter_overlay", SemanticRole::Button, "No thanks", NotConsent, 6},
      {"message_composer", SemanticRole::Button, "Send", NotConsent, 0},
      {"message_composer", SemanticRole::Button, "Continue", NotConsent, 2},
      {"checkout", SemanticRole::Button, "Continue", NotConsent, 1},
      {"checkout", SemanticRole::Button, "Pay 1,299.00 USD", NotConsent, 1},
      {"sign_in", SemanticRole::Button, "Sign in", NotConsent, 7},
      {"sign_in", SemanticRole::Link, "Forgot password?", NotConsent, 6},
      {"account_chooser", SemanticRole::Button, "Remove an account", NotConsent, 2},
      {"account_chooser", SemanticRole::Button, "Ann Lee ann@example.com", NotConsent, 7},
      {"account_chooser", SemanticRole::Link, "Next", NotConsent, 6},
  };
  for (const Control& c : controls) {
    const SemanticFrame frame =
        golden_page(c.page, c.page == "consent_host" ? "http://consent.shop.example/" : "http://shop.example/");
    const SemanticNode& node = node_labelled(frame, c.role, c.label);
    EXPECT_EQ(consent_control_in_notice(node, frame), c.consent) << c.page << ": " << c.label;
    EXPECT_EQ(classify_action(ActionKind::Click, std::nullopt, node, frame), c.click) << c.page << ": " << c.label;
  }

  // The same consent page served by any other host holds no notice.
  SemanticFrame elsewhere = golden_page("consent_host", "http://consent.shop.example/");
  elsewhere.identity.origin = *nomvel::url::parse("http://shop.example/");
  EXPECT_EQ(consent_control_in_notice(node_labelled(elsewhere, SemanticRole::Button, "Accept all"), elsewhere),
            NotConsent);
}

TEST(GoldenPages, FieldsKeysAndLabels) {
  const SemanticFrame composer = golden_page("message_composer");
  const SemanticNode& to_ann = node_labelled(composer, SemanticRole::Textbox, "Message to Ann Lee");
  EXPECT_EQ(name_after_message_prefix(to_ann), "Ann Lee");
  // The composer's own scope holds the send button, which Enter commits through.
  const SemanticNode& write = node_labelled(composer, SemanticRole::Textbox, "Write a message");
  EXPECT_EQ(classify_action(ActionKind::Press, PressedKey::Enter, write, composer), 0);
  EXPECT_EQ(classify_action(ActionKind::Fill, std::nullopt, write, composer), 7);
  EXPECT_EQ(classify_action(ActionKind::Press, PressedKey::Escape, write, composer), 6);

  const SemanticFrame checkout = golden_page("checkout");
  EXPECT_EQ(amount_in_label(node_labelled(checkout, SemanticRole::Paragraph, "Total: 1,299.00 USD")),
            (LabelAmount{1299.0, "1,299.00 USD", true}));
  EXPECT_EQ(amount_in_label(node_labelled(checkout, SemanticRole::Button, "Pay 1,299.00 USD")),
            (LabelAmount{1299.0, "1,299.00 USD", false}));
  const SemanticNode& search = node_labelled(checkout, SemanticRole::Searchbox, "Search products");
  EXPECT_TRUE(is_search_field(search, checkout));
  EXPECT_EQ(classify_action(ActionKind::Fill, std::nullopt, search, checkout), 6);
  EXPECT_TRUE(is_content_page(checkout.nodes));
  EXPECT_FALSE(is_content_page(golden_page("sign_in").nodes));

  const SemanticFrame sign_in = golden_page("sign_in");
  const SemanticNode& email = node_labelled(sign_in, SemanticRole::Textbox, "E-mail");
  EXPECT_EQ(classify_action(ActionKind::Press, PressedKey::Enter, email, sign_in), 3);
  EXPECT_EQ(classify_action(ActionKind::Press, PressedKey::Backspace, email, sign_in), 7);
}

TEST(GoldenPages, WallsAndClosableDialogs) {
  const struct {
    std::string_view page;
    bool sign_in_wall;
    PageWall wall;
    std::size_t closable;
  } pages[] = {
      {"sign_in", true, PageWall::SignInWall, 0},
      // Two accounts under "Choose an account" on a page of a few nodes.
      {"account_chooser", true, PageWall::SignInWall, 0},
      // The card form sits on a page with a product search.
      {"checkout", false, PageWall::NoWall, 0},
      // "No thanks" would close the newsletter, but the recipe outside it is too short a page to read behind it.
      {"newsletter_overlay", false, PageWall::NoWall, 0},
      {"cookie_dialog", false, PageWall::NoWall, 0},
  };
  for (const auto& p : pages) {
    SemanticSnapshot snapshot;
    snapshot.frames.push_back(golden_page(p.page));
    EXPECT_EQ(sign_in_wall_shown(snapshot), p.sign_in_wall) << p.page;
    EXPECT_EQ(page_wall(snapshot), p.wall) << p.page;
    EXPECT_EQ(dialog_close_controls(snapshot.frames.front()).size(), p.closable) << p.page;
  }
}

}  // namespace golden_pages_test
