/*
 * Checks the rules that decide when an approval already held may stand for a new act, and when two
 * prepared acts count as the same one. Small builders fill in plausible requests and acts, and
 * each test runs them through a table in which one row differs from its neighbour by little more
 * than the field under test. The later tests cover the two supports of that decision: a digest
 * that must point to exactly one node, and a domain that must equal the site of an address. The
 * tests share no state, so they can run in any order.
 */
#include "nomvel/work_composition/open_objective/consent/consent_reuse.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "node_table.hpp"
#include "nomvel/work_composition/open_objective/site_work/steward_digests.hpp"

namespace consent_reuse_test {

using namespace nomvel::work_composition::open_objective;
using namespace nomvel::work_composition::seams;
using namespace node_table;
using Role = SemanticRole;
using Act = NativeActivation;

// The cut falls at the first separate "to" or "on", and everything after it is kept: "Go to page
// on site" yields "page on site", not "site". "Sendto Ann" has no such word and yields nothing. A
// label that stops right after the word, like "Reply to ", yields an empty recipient, which
// callers must tell apart from no recipient.
TEST(RecipientOfLabel, TakesThePartAfterToThenOn) {
  const struct {
    const char* label;
    std::optional<std::string_view> expected;
  } cases[] = {
      {"Send to Ann", "Ann"}, {"Post on Team board", "Team board"}, {"Go to page on site", "page on site"},
      {"Send", std::nullopt}, {"Sendto Ann", std::nullopt},         {"Reply to ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(recipient_of_label(c.label), c.expected) << c.label;
}

// Builds a held approval of class 0 whose target name is fixed to "Send". Tests that need another
// class overwrite effect_class afterwards, and HeldDiffers relies on the fixed name when it
// compares targets.
ConsentRequest held_send(std::string label, std::optional<std::string> content,
                         std::vector<std::string> recipients = {}) {
  ConsentRequest held;
  held.effect_class = 0;
  held.target_label = std::move(label);
  held.target_name = "Send";
  held.content = std::move(content);
  held.recipients = std::move(recipients);
  return held;
}

// The pending act of a case; its target name plays no part in the cover test.
PendingAct pending_of(std::string_view label, std::optional<std::string_view> content,
                      std::span<const std::string> recipients = {}, std::uint8_t effect_class = 0) {
  // The parameters are views and a span, which own nothing, so callers keep the recipient vectors
  // in named locals that outlive the table.
  PendingAct pending;
  pending.effect_class = effect_class;
  pending.label = label;
  pending.content = content;
  pending.recipients = recipients;
  return pending;
}

// Cover needs all parts to agree at once: class 0, the recipient part of the label, the recipient
// list and the content. The verb is free, so "Send to Ann" covers "Reply to Ann". Content missing
// on either side means no cover, because there is then no message to compare.
TEST(HeldCoversMessage, SameRecipientPartRecipientsAndContent) {
  const std::vector<std::string> ann{"ann@x.com"};
  const std::vector<std::string> bob{"bob@x.com"};
  const std::vector<std::string> both{"bob@x.com", "ann@x.com"};
  // Three entries but two distinct addresses, in another order than in the vector above:
  // recipients are compared as a set, so neither order nor repetition may matter.
  const std::vector<std::string> both_again{"ann@x.com", "bob@x.com", "ann@x.com"};
  const struct {
    const char* label;
    std::optional<ConsentRequest> held;
    PendingAct pending;
    bool covered;
  } cases[] = {
      {"reply to the same person with the same message", held_send("Send to Ann", "hi"),
       pending_of("Reply to Ann", "hi"), true},
      {"another person", held_send("Send to Ann", "hi"), pending_of("Send to Bob", "hi"), false},
      {"one label names a person, the other none", held_send("Send to Ann", "hi"), pending_of("Send", "hi"), false},
      {"another message", held_send("Send to Ann", "hi"), pending_of("Send to Ann", "hello"), false},
      {"the held approval has no content", held_send("Send to Ann", std::nullopt), pending_of("Send to Ann", "hi"),
       false},
      {"the pending act has no content", held_send("Send to Ann", "hi"), pending_of("Send to Ann", std::nullopt),
       false},
      {"the pending act is a purchase", held_send("Send to Ann", "hi"), pending_of("Send to Ann", "hi", {}, 1), false},
      {"no held approval", std::nullopt, pending_of("Send to Ann", "hi"), false},
      {"a plain Send with the To field changed", held_send("Send", "hi", ann), pending_of("Send", "hi", bob), false},
      {"a plain Send to the recipients shown", held_send("Send", "hi", ann), pending_of("Send", "hi", ann), true},
      {"a recipient added", held_send("Send", "hi", ann), pending_of("Send", "hi", both), false},
      {"the same recipients in another order, one twice", held_send("Send", "hi", both),
       pending_of("Send", "hi", both_again), true},
  };
  for (const auto& c : cases) EXPECT_EQ(held_covers_message(c.held, c.pending), c.covered) << c.label;
  // Here both sides have class 1 and agree in everything else, which shows that matching classes
  // are not enough: a purchase is not covered as a message.
  ConsentRequest held_purchase = held_send("Send to Ann", "hi");
  held_purchase.effect_class = 1;
  EXPECT_FALSE(held_covers_message(held_purchase, pending_of("Send to Ann", "hi", {}, 1)));
}

// A held approval of class 0, 1 or 2 differs as soon as the pending class or the target name is
// not equal to its own. Held classes 3 and 7 are not bound this way, so even "Delete" in class 0
// does not differ from a held 3. With nothing held there is nothing to differ from, and the answer
// is false.
TEST(HeldDiffers, BindsClassesUpToTwoToTheirClassAndTarget) {
  const auto held_of = [](std::uint8_t effect_class) {
    ConsentRequest held = held_send("Send to Ann", "hi");
    held.effect_class = effect_class;
    return std::optional<ConsentRequest>(held);
  };
  const struct {
    const char* label;
    std::optional<ConsentRequest> held;
    std::uint8_t pending_class;
    std::string_view pending_name;
    bool differs;
  } cases[] = {
      {"no held approval", std::nullopt, 1, "Buy", false},
      {"the same class and target", held_of(0), 0, "Send", false},
      {"class 0 held, class 1 pending", held_of(0), 1, "Send", true},
      {"another target name", held_of(0), 0, "Send now", true},
      {"a longer name that starts alike", held_of(2), 2, "Sendx", true},
      {"class 2 against class 2", held_of(2), 2, "Send", false},
      {"class 3 held, anything pending", held_of(3), 0, "Delete", false},
      {"class 7 held", held_of(7), 1, "Buy", false},
  };
  for (const auto& c : cases) EXPECT_EQ(held_differs(c.held, c.pending_class, c.pending_name), c.differs) << c.label;
}

// The binding value fills the whole look_binding, so 1 against 2 stands for the same act prepared
// on two different looks.
PreparedSiteAct prepared(ActApproval approval, std::uint8_t binding = 1) {
  PreparedSiteAct act;
  act.body.action = ClickPayload{};
  act.target_description = "button Send";
  act.look_binding.fill(binding);
  act.declared_effect = 3;
  act.approval = approval;
  return act;
}

// The two comparisons ignore different things. same_prepared_act overlooks the approval but not
// the look; same_act_on_new_look overlooks the look but wants consents with equal keys on both
// sides. Two acts approved as proposed therefore fail the second test even when nothing else but
// the look changed.
TEST(PreparedActComparisons, WhatEachIgnores) {
  const ActConsent consent{.kind = 1, .key = {7}, .value = {1}, .count = 1, .stamp = 10};
  // Value and stamp change while the key stays {7}, so this consent must still count as equal by
  // key.
  ActConsent same_key = consent;
  same_key.value = {2};
  same_key.stamp = 11;
  ActConsent other_key = consent;
  other_key.key = {8};
  const std::function<void(PreparedSiteAct&)> other_body = [](PreparedSiteAct& a) {
    a.body.action = FillPayload{.text = "x"};
  };
  const struct {
    const char* label;
    PreparedSiteAct a;
    PreparedSiteAct b;
    bool same;
    bool same_on_new_look;
  } cases[] = {
      {"only the approvals differ", prepared(ApprovedAsProposed{}), prepared(consent), true, false},
      {"equal consent keys on another look", prepared(consent, 1), prepared(same_key, 2), false, true},
      {"equal consent keys on the same look", prepared(consent), prepared(same_key), true, true},
      {"other consent keys", prepared(consent, 1), prepared(other_key, 2), false, false},
      {"both approved as proposed on another look", prepared(ApprovedAsProposed{}, 1),
       prepared(ApprovedAsProposed{}, 2), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_prepared_act(c.a, c.b), c.same) << c.label;
    EXPECT_EQ(same_act_on_new_look(c.a, c.b), c.same_on_new_look) << c.label;
  }
  // Starts from the pair that same_act_on_new_look accepts, equal keys on looks 1 and 2, so the
  // one field changed next is what turns the answer to false.
  PreparedSiteAct changed = prepared(same_key, 2);
  other_body(changed);
  EXPECT_FALSE(same_prepared_act(prepared(consent), changed));
  EXPECT_FALSE(same_act_on_new_look(prepared(consent), changed)) << "the act body counts";
  // Rebuilt before each change, otherwise the earlier difference would remain and hide whether the
  // new field counts.
  changed = prepared(same_key, 2);
  changed.declared_effect = 4;
  EXPECT_FALSE(same_act_on_new_look(prepared(consent), changed)) << "the declared effect counts";
  changed = prepared(same_key, 2);
  changed.target_description = "button Send now";
  EXPECT_FALSE(same_act_on_new_look(prepared(consent), changed)) << "the target description counts";
}

// A digest is usable only if exactly one node of the frame has it; zero and two both give false.
// Nodes 1 and 2 are alike and sit under the same parent, so they share a digest, while node 4 has
// the same name but a dialog as parent.
TEST(DigestNamesOneNode, CountsTheNodesWithTheDigest) {
  SemanticSnapshot page = page_of(nodes_of({
      {Role::Document, {}, "Drafts"},
      {Role::Button, 0, "Delete", {}, Act::PlainButton},
      {Role::Button, 0, "Delete", {}, Act::PlainButton},
      {Role::Dialog, 0, "Old draft"},
      {Role::Button, 3, "Delete", {}, Act::PlainButton},
  }));
  const SemanticFrame& frame = page.frames[0];
  const ClickPayload click{};
  EXPECT_FALSE(digest_names_one_node(click, frame, act_digest(click, frame.nodes[1], frame)))
      << "two identical Delete buttons";
  EXPECT_TRUE(digest_names_one_node(click, frame, act_digest(click, frame.nodes[4], frame)))
      << "the one inside the dialog";
  // Works on a copy without its last node, the dialog's button. The digest still comes from the
  // full frame, and the two remaining Delete buttons must not be taken for it.
  SemanticFrame gone = frame;
  gone.nodes.pop_back();
  EXPECT_FALSE(digest_names_one_node(click, gone, act_digest(click, frame.nodes[4], frame))) << "none";
}

// The domain must equal the registrable part of the host. Since co.uk is a public suffix,
// shop.example.co.uk belongs to example.co.uk, and the full host name does not match. about:blank
// has no host and so no site that could match.
TEST(RegistrableDomainMatches, ComparesWithTheAddressSite) {
  const nomvel::url::Url address = *nomvel::url::parse("https://shop.example.co.uk/basket");
  EXPECT_TRUE(registrable_domain_matches("example.co.uk", address));
  EXPECT_FALSE(registrable_domain_matches("shop.example.co.uk", address));
  EXPECT_FALSE(registrable_domain_matches(std::nullopt, address));
  EXPECT_FALSE(registrable_domain_matches("", *nomvel::url::parse("about:blank")));
}

}  // namespace consent_reuse_test
