/*
 * Checks how a proposed act on a page is approved or refused, and how the question put to a person
 * is built. Short row tables become page looks, the review runs on one together with a shared task
 * state, and the cases compare both the returned fault and what the review left in that state. The
 * state carries the exchange: a denied review may write a consent request, a yes to it lets the
 * next review of the same act pass, and that review records a pending outcome. The later cases
 * depend on this order, ending with a steward that files a message as sent and then refuses to
 * send it again.
 */
#include "nomvel/work_composition/open_objective/consent/act_review.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "node_table.hpp"
#include "nomvel/work_composition/open_objective/site_work/steward_digests.hpp"
#include "nomvel/work_composition/open_objective/site_work/stewards.hpp"

namespace act_review_test {

using namespace nomvel::work_composition::open_objective;
using namespace nomvel::work_composition::seams;
using namespace node_table;
using nomvel::agent_controller::ControllerFaultKind;
using nomvel::agent_controller::EffectClass;
using nomvel::agent_controller::FaultKind;
using Role = SemanticRole;
using Effect = ActionEffect;

// Puts the children as siblings in one group under the document. The document is index 0 and the
// group index 1, so the first child is index 2. Refs count from 1 in a default look, which makes
// that child ref 3; the literal refs in the cases below rest on this.
std::vector<Row> beside(std::vector<Row> children, std::optional<std::string> group_name = {}) {
  std::vector<Row> rows = {{Role::Document}, {.role = Role::Group, .parent = 0, .name = std::move(group_name)}};
  for (Row& child : children) {
    // Any parent the caller set is overwritten, so the helper builds only flat groups. A deeper
    // tree has to be written out row by row, as the cookie dialog is.
    child.parent = 1;
    rows.push_back(std::move(child));
  }
  return rows;
}

// Writes the high four bits first and keeps both digits: 0x8d gives "8d" and 0x0a gives "0a". A
// 32-byte digest therefore becomes exactly 64 characters.
std::string fmt_hex(std::uint8_t byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[byte >> 4], kDigits[byte & 15]};
}

// Leaves the parent unset, since the callers pass the row through beside, which fills it in.
Row button(std::string name) {
  return {.role = Role::Button, .name = std::move(name), .activation = NativeActivation::PlainButton};
}

// Builds a look with one frame and shifts its refs so that they start at first_ref. With 101 the
// node that was ref 5 becomes 105, which lets a case show the same page again under fresh refs.
SemanticSnapshot look_of(std::span<const Row> rows, std::uint16_t first_ref = 1) {
  SemanticSnapshot look;
  look.frames.push_back(frame_of(rows));
  for (SemanticNode& node : look.frames[0].nodes) {
    node.ref = static_cast<std::uint16_t>(node.ref + first_ref - 1);
    // The key follows the shifted ref, so it moves between looks too and cannot serve to recognise
    // a node from an earlier one.
    node.runtime_key = node.ref;
  }
  return look;
}
// Lets a case pass a braced row list directly. The explicit span picks the overload above; passing
// the vector on as it is would call this function again without end.
SemanticSnapshot look_of(const std::vector<Row>& rows, std::uint16_t first_ref = 1) {
  return look_of(std::span<const Row>(rows), first_ref);
}

// The marker is the approval the proposal claims for itself. It stays 0 except in the cases that
// check that a claimed approval does not replace a person's consent.
ProposedSiteAct act_of(PageActionPayload action, Effect effect, std::uint16_t marker = 0) {
  ProposedSiteAct act;
  act.body.action = std::move(action);
  act.body.effect = effect;
  act.approval_marker = marker;
  return act;
}
ProposedSiteAct click(std::uint16_t ref, Effect effect) { return act_of(ClickPayload{.target = ref}, effect); }

// The site name has to equal the one given to compose_consent_request in request_for. It can
// appear in the question, and earlier acts are matched by question, so a different name could stop
// a seeded act from matching.
SharedPageTaskState state_of(bool external_writes = false) {
  return SharedPageTaskState(new_page_task_state("shop.example", external_writes, false));
}

ControllerFaultKind fault(FaultKind kind) { return ControllerFaultKind::of(kind); }
// Carries the effect the review wants declared, so a case checks which class is demanded and not
// merely that the declared one was refused.
ControllerFaultKind effect_required(EffectClass effect) {
  return ControllerFaultKind::with(FaultKind::EffectRequired, effect);
}

// The answer of a review: the fault, or none for an approval.
std::optional<ControllerFaultKind> fault_of(const std::expected<PreparedSiteAct, ControllerFaultKind>& review) {
  // Turning an approval into nullopt lets one table column hold both results, with a single
  // comparison for each case.
  if (review) return std::nullopt;
  return review.error();
}

// Refs run from 1 in row order: the dialog is 2, the paragraph 3, "Accept all" 4 and "Reject all"
// 5.
const std::vector<Row> kCookieDialog = {
    {Role::Document},
    {.role = Role::Dialog, .parent = 0, .name = "Cookies"},
    {.role = Role::Paragraph, .parent = 1, .text = "We use cookies to improve the site."},
    {.role = Role::Button, .parent = 1, .name = "Accept all", .activation = NativeActivation::PlainButton},
    {.role = Role::Button, .parent = 1, .name = "Reject all", .activation = NativeActivation::PlainButton},
};

// A composer: the addressees as list items, the message box and its send button (ref 4 plus the number of
// addressees; its index in the frame is one less).
std::vector<Row> composer(std::vector<std::string> recipients, std::optional<std::string> box_name = "Message",
                          std::string send = "Send") {
  // With no recipients the box is ref 3 and the button ref 4. One recipient moves them to 4 and 5,
  // two move them to 5 and 6.
  std::vector<Row> children;
  for (std::string& r : recipients) children.push_back({.role = Role::ListItem, .text = std::move(r)});
  // The box always holds "Hello there", which is the message content that the later cases expect
  // to find in requests and outcomes.
  children.push_back({.role = Role::Textbox, .name = std::move(box_name), .value = "Hello there"});
  children.push_back(button(std::move(send)));
  return beside(std::move(children));
}

TEST(ReviewProposedAct, RefusesBeforeLookingAtConsent) {
  // The password field is ref 3, the secret text box 4 and the link 5. The frame has five nodes,
  // so ref 40 is outside it.
  const std::vector<Row> form = beside({{.role = Role::Password, .name = "Password"},
                                        {.role = Role::Textbox, .name = "Card", .sensitivity = Sensitivity::Secret},
                                        {.role = Role::Link, .name = "Read more"}});
  const struct {
    const char* what;
    SemanticSnapshot look;
    ProposedSiteAct act;
    ControllerFaultKind expected;
  } cases[] = {
      {"no frame", SemanticSnapshot{}, click(1, Effect::Read), fault(FaultKind::Contract)},
      {"target not in the main frame", look_of(form), click(40, Effect::Read), fault(FaultKind::Contract)},
      {"fill a password", look_of(form), act_of(FillPayload{.text = "hunter2", .target = 3}, Effect::LocalWrite),
       fault(FaultKind::ActionDenied)},
      {"press in a password", look_of(form), act_of(PressPayload{.target = 3, .key = PressKey::Enter}, Effect::Read),
       fault(FaultKind::ActionDenied)},
      {"fill a secret node", look_of(form), act_of(FillPayload{.text = "4111", .target = 4}, Effect::LocalWrite),
       fault(FaultKind::ActionDenied)},
      {"capability boundary with no consent needed", look_of(form), click(5, Effect::CapabilityBoundary),
       fault(FaultKind::ActionDenied)},
  };
  for (const auto& c : cases) {
    // Each case gets a new state, so a request or flag left by one review cannot change the result
    // of the next.
    const SharedPageTaskState state = state_of();
    EXPECT_EQ(fault_of(review_proposed_act(state, true, c.act, c.look)), c.expected) << c.what;
    // These refusals are final: no request is left that a person could answer to let the act
    // through.
    EXPECT_FALSE(state.peek_consent_request()) << c.what;
  }
  // A click on a password field is no typing into it: the link beside it still reads.
  const SharedPageTaskState state = state_of();
  EXPECT_TRUE(review_proposed_act(state, true, click(5, Effect::Read), look_of(form)));
}

// Accepting is denied while a reject button stands beside it. Rejecting passes without consent,
// but only when declared as a read: a stronger declaration is sent back with the effect to use
// instead, and is not quietly lowered.
TEST(ReviewProposedAct, CookieNoticeAllowsOnlyRefusingAsARead) {
  const struct {
    const char* what;
    ProposedSiteAct act;
    std::optional<ControllerFaultKind> expected;
  } cases[] = {
      {"accept while reject is offered", click(4, Effect::Read), fault(FaultKind::ActionDenied)},
      {"reject declared read", click(5, Effect::Read), std::nullopt},
      {"reject declared external write", click(5, Effect::ExternalWrite), effect_required(EffectClass::Read)},
      {"Enter on reject", act_of(PressPayload{.target = 5, .key = PressKey::Enter}, Effect::Read), std::nullopt},
  };
  for (const auto& c : cases) {
    const SharedPageTaskState state = state_of();
    const auto review = review_proposed_act(state, true, c.act, look_of(kCookieDialog));
    EXPECT_EQ(fault_of(review), c.expected) << c.what;
    if (review) {
      // No person was asked, so the approval is the plain kind and not an ActConsent.
      EXPECT_EQ(review->approval, ActApproval(ApprovedAsProposed{})) << c.what;
      EXPECT_EQ(review->body.effect, Effect::Read) << c.what;
      // The approved body comes back with its target set to 0, so a caller cannot take the ref to
      // act on from the body.
      EXPECT_EQ(page_action_target(review->body.action), 0) << c.what;
    }
  }
}

// A wrong declaration is answered with the class that fits the control, whether it was too strong,
// as with a read link declared a purchase, or too weak, as with an edit key declared a read. The
// edit key also shows that the surroundings count: a plain text box needs only a local write,
// while an editable group leads to the need for consent.
TEST(ReviewProposedAct, DeclaredEffectsMustFitTheControl) {
  const Row editor = {.role = Role::Group, .name = "Body", .editable = true};
  const std::vector<Row> link = beside({{.role = Role::Link, .name = "Read more"}});
  const std::vector<Row> next = beside({button("Next")});
  const std::vector<Row> live = beside({editor});
  const std::vector<Row> title = beside({{.role = Role::Textbox, .name = "Title"}});
  const auto backspace = [](std::uint16_t ref, Effect effect) {
    return act_of(PressPayload{.target = ref, .key = PressKey::Backspace}, effect);
  };
  const struct {
    const char* what;
    std::vector<Row> rows;
    ProposedSiteAct act;
    std::optional<ControllerFaultKind> expected;
    bool consent_requested;
  } cases[] = {
      {"a read link declared purchase", link, click(3, Effect::Purchase), effect_required(EffectClass::Read), false},
      {"a plain Next declared communication", next, click(3, Effect::Communication),
       effect_required(EffectClass::LocalWrite), false},
      {"an edit key in a live document", live, backspace(3, Effect::ExternalWrite), fault(FaultKind::ActionDenied),
       true},
      {"an edit key in a plain field declared read", title, backspace(3, Effect::Read),
       effect_required(EffectClass::LocalWrite), false},
      {"an edit key in a plain field declared local write", title, backspace(3, Effect::LocalWrite), std::nullopt,
       false},
      {"a send approved as proposed", composer({}), act_of(ClickPayload{.target = 4}, Effect::Communication, 2),
       fault(FaultKind::ActionDenied), true},
  };
  for (const auto& c : cases) {
    const SharedPageTaskState state = state_of();
    EXPECT_EQ(fault_of(review_proposed_act(state, true, c.act, look_of(c.rows))), c.expected) << c.what;
    // The flag and the written request are separate facts. In the live document and the
    // self-approved send, consent was needed and the flag is set, yet no request is left to
    // answer. Code that reads the flag must not assume a request exists.
    EXPECT_EQ(state.with_locked([](PageTaskState& s) { return s.consent_requested; }).value(), c.consent_requested)
        << c.what;
    EXPECT_FALSE(state.peek_consent_request()) << c.what;
  }
}

TEST(ReviewProposedAct, NamedRecipientMustBeOnThePageBeforeAnyOtherCheck) {
  const std::vector<Row> to_bob = composer({"To: bob@x.com"});
  const std::vector<Row> to_ann = composer({"To: ann@x.com"});
  const auto review = [](const std::vector<Row>& rows, bool typed_known) {
    SharedPageTaskState state(with_person_addresses(new_page_task_state("shop.example", false, false), {"ann@x.com"}));
    // The state is changed under its lock through the same call that the checks use to read it.
    state.with_locked([typed_known](PageTaskState& s) {
      s.typed_known_address = typed_known;
      s.refused_acts.push_back({});  // a refused act that is not this one changes nothing
    });
    // Marker 2 would refuse too, but the recipient comes first.
    ProposedSiteAct act = act_of(ClickPayload{.target = 5}, Effect::Communication, 2);
    return fault_of(review_proposed_act(state, true, act, look_of(rows)));
  };
  EXPECT_EQ(review(to_bob, false), fault(FaultKind::WrongRecipient));
  EXPECT_EQ(review(to_ann, false), fault(FaultKind::ActionDenied));
  EXPECT_EQ(review(to_bob, true), fault(FaultKind::ActionDenied));
}

// Checks how the wording is chosen. A question names the most telling thing the page offers, such
// as a recipient, a composer title, an amount or a heading, and falls back to the site name. The
// description is built separately from the kind of act and the control's label.
TEST(ComposeConsentRequest, QuestionsAndDescriptions) {
  const std::string long_label(41, 'x');
  const Row heading = {.role = Role::Heading, .name = "Old draft"};
  // The acts take a ref while the target column takes an index, and the ref is one higher: tap(6)
  // goes with target 5. A row where the two disagree would describe one control and act on
  // another.
  const auto fill = [](std::uint16_t ref) { return PageActionPayload(FillPayload{.text = "Ann", .target = ref}); };
  const auto press_enter = [](std::uint16_t ref) {
    return PageActionPayload(PressPayload{.target = ref, .key = PressKey::Enter});
  };
  const auto tap = [](std::uint16_t ref) { return PageActionPayload(ClickPayload{.target = ref}); };
  const struct {
    const char* what;
    std::vector<Row> rows;
    std::size_t target;
    PageActionPayload act;
    std::uint8_t effect_class;
    const char* question;
    std::string description;
  } cases[] = {
      {"two recipients", composer({"a@x.com", "b@x.com"}), 5, tap(6), 0, "Send to a@x.com and 1 more as you?",
       "press Send"},
      {"one recipient", composer({"To: a@x.com"}), 4, tap(5), 0, "Send to a@x.com as you?", "press Send"},
      {"a titled composer", composer({}, "Message #general"), 3, tap(4), 0, "Send to #general as you?", "press Send"},
      {"no recipient, no title", composer({}, "Write here"), 3, tap(4), 0, "Send on shop.example as you?",
       "press Send"},
      {"a 41-byte label", composer({}, "Write here", long_label), 3, tap(4), 0, "Send on shop.example as you?",
       "press " + long_label},
      {"a text box target", composer({}, "Write here", "Post"), 2, press_enter(3), 0, "Send on shop.example as you?",
       "press Enter in Write here"},
      {"an amount beside", beside({{.role = Role::Paragraph, .text = "Total: 1,299.00 USD"}, button("Book")}), 3,
       tap(4), 1, "Book for 1,299.00 USD?", "press Book"},
      {"no amount", beside({{.role = Role::Paragraph, .text = "Two nights"}, button("Book")}), 3, tap(4), 1,
       "Book on shop.example?", "press Book"},
      {"under a heading", beside({heading, button("Delete")}), 3, tap(4), 2, "Delete Old draft?", "press Delete"},
      {"a save", beside({{.role = Role::Textbox, .name = "Name"}}), 2, fill(3), 3, "Save changes on shop.example?",
       "type into Name"},
      {"a live edit", beside({{.role = Role::Textbox}}), 2, fill(3), 4, "Save changes on shop.example?",
       "type into the page"},
      {"typing", beside({{.role = Role::Searchbox, .name = "Search"}}), 2, press_enter(3), 5, "Type on shop.example?",
       "press Enter in Search"},
      {"an unnamed button", beside({{.role = Role::Button}}), 2, tap(3), 3, "Save changes on shop.example?",
       "press the control"},
  };
  for (const auto& c : cases) {
    const SemanticFrame frame = frame_of(c.rows);
    const ConsentRequest request =
        compose_consent_request(c.act, c.effect_class, c.target, frame, "shop.example", false, {});
    EXPECT_EQ(request.question, c.question) << c.what;
    EXPECT_EQ(request.act_description, c.description) << c.what;
    EXPECT_EQ(request.effect_class, c.effect_class) << c.what;
    // Classes 4 and 5 are the live edits; 0 to 3 are not.
    EXPECT_EQ(request.live_edit, c.effect_class >= 4) << c.what;
    EXPECT_EQ(request.site_name, "shop.example") << c.what;
    // The act digest depends on the act, the target node and the frame. The preview digest below
    // covers the shown texts instead, so the two can change independently.
    EXPECT_EQ(request.act_digest, act_digest(c.act, frame.nodes[c.target], frame)) << c.what;
    EXPECT_EQ(request.preview_digest,
              preview_digest(request.question, request.act_description, request.content, request.details))
        << c.what;
  }
}

// The page shows no recipient, so the question may use the names typed by the task, but only when
// the flag is true. The address is chosen although "#launch" comes first in the list, and the
// channel is not counted as "1 more". With the flag false the names are ignored and the question
// falls back to the site.
TEST(ComposeConsentRequest, RecipientsTheTaskTypedWhenThePageShowsNone) {
  const SemanticFrame frame = frame_of(composer({}, "Write here"));
  const std::vector<std::string> named = {"#launch", "ann@x.com"};
  const PageActionPayload act = ClickPayload{.target = 4};
  EXPECT_EQ(compose_consent_request(act, 0, 3, frame, "shop.example", true, named).question,
            "Send to ann@x.com as you?");
  EXPECT_EQ(compose_consent_request(act, 0, 3, frame, "shop.example", false, named).question,
            "Send on shop.example as you?");
}

TEST(ComposeConsentRequest, ContentDetailsAndBounds) {
  // The message of a send is the composer's longest entry.
  {
    const SemanticFrame frame = frame_of(composer({}, "Write here"));
    const ConsentRequest request =
        compose_consent_request(ClickPayload{.target = 4}, 0, 3, frame, "shop.example", false, {});
    // For a send, content is the bare message, while the same box also appears as a detail under
    // its own name.
    EXPECT_EQ(request.content, "Hello there");
    EXPECT_TRUE(request.details.size() == 1 && request.details[0].label == "Write here");
  }
  // Details: colon texts split and trimmed, fields by name and value, at most 12, secrets and the target left out.
  std::vector<Row> rows;
  rows.push_back({.role = Role::Textbox, .name = "Card", .sensitivity = Sensitivity::Secret, .value = "4111"});
  rows.push_back({.role = Role::Paragraph, .text = "No colon here"});
  rows.push_back({.role = Role::Paragraph, .text = "Price:  12 EUR "});
  rows.push_back({.role = Role::Spinbutton, .name = "Nights", .value = "2"});
  // Together with Price and Nights these make 16 possible details, so the limit of 12 is passed
  // and the list ends at "Row 9".
  for (int i = 0; i < 14; ++i) rows.push_back({.role = Role::Cell, .text = "Row " + std::to_string(i) + ": x"});
  // The name is 106 bytes long, which tests the bound on the target label, and it contains a colon
  // like the detail texts although it belongs to the target.
  rows.push_back(button(std::string(100, 'b') + ": Save"));
  const SemanticFrame frame = frame_of(beside(rows));
  // The button was added last, so it is the last node: 19 children after the document and the
  // group give 21 nodes and target index 20.
  const std::size_t target = frame.nodes.size() - 1;
  const ConsentRequest request = compose_consent_request(ClickPayload{.target = frame.nodes[target].ref}, 3, target,
                                                         frame, "shop.example", false, {});
  ASSERT_EQ(request.details.size(), kMaxConsentDetails);
  EXPECT_EQ(request.details[0], (ConsentDetail{"Price", "12 EUR"}));
  EXPECT_EQ(request.details[1], (ConsentDetail{"Nights", "2"}));
  EXPECT_EQ(request.details[2], (ConsentDetail{"Row 0", "x"}));
  for (const ConsentDetail& d : request.details) EXPECT_NE(d.value, "4111");
  EXPECT_LE(request.target_label.size(), kConsentLabelBytes);
  ASSERT_TRUE(request.content);
  // With neither a message nor typed text, the content is made of the details as "label: value"
  // lines. The first line takes 13 bytes and the line break one, which leaves "Nigh" to fill the
  // 18 compared here.
  EXPECT_EQ(request.content->substr(0, 18), "Price: 12 EUR\nNigh");

  // A recipient long enough to carry the question past 300 bytes.
  const std::string long_address = std::string(400, 'a') + "@x.com";
  const SemanticFrame long_to = frame_of(composer({"To: " + long_address}));
  const ConsentRequest asked =
      compose_consent_request(ClickPayload{.target = 5}, 0, 4, long_to, "shop.example", false, {});
  EXPECT_EQ(asked.question.size(), kConsentTextBytes);
  EXPECT_EQ(asked.question.substr(0, 10), "Send to aa");
  EXPECT_EQ(asked.recipients, std::vector<std::string>{long_address});

  // A typed text is content up to 4,096 bytes.
  const SemanticFrame editor = frame_of(beside({{.role = Role::Textbox, .name = "Body"}}));
  const ConsentRequest typed = compose_consent_request(FillPayload{.text = std::string(5000, 'a'), .target = 3}, 5, 2,
                                                       editor, "shop.example", false, {});
  ASSERT_TRUE(typed.content);
  EXPECT_EQ(typed.content->size(), kConsentContentBytes);
  EXPECT_TRUE(typed.live_edit);
}

// The fixed hex value pins the exact byte layout that is hashed; a change in field order or
// separators fails here even if the digests still differ from one another. The other checks change
// one part at a time.
TEST(PreviewDigest, GoldenVectorAndEveryShownPartCounts) {
  const std::vector<ConsentDetail> details = {{"Price", "12 EUR"}};
  const Sha256Digest digest = preview_digest("Send to a@x.com as you?", "press Send", "Hi", details);
  std::string hex;
  for (std::uint8_t byte : digest) hex += fmt_hex(byte);
  EXPECT_EQ(hex, "8dc174a56869e686ebd10eda76971f5201d4e80a6f5d0dd62e31f1f3e541974d");
  EXPECT_NE(digest, preview_digest("Send to a@x.com as you?", "press Send", std::nullopt, details));
  EXPECT_NE(digest, preview_digest("Send to a@x.com as you?", "press Send", "Hi", {}));
  EXPECT_NE(digest, preview_digest("Send to a@x.com as you?", "press SendHi", "", details));
  // Joined together, "Price1" and "2 EUR" give the same text as "Price" and "12 EUR". The digest
  // must still differ, so the boundary between label and value has to be part of what is hashed.
  const std::vector<ConsentDetail> moved = {{"Price1", "2 EUR"}};
  EXPECT_NE(digest, preview_digest("Send to a@x.com as you?", "press Send", "Hi", moved));
}

// The request the review composes for an act on the look, as the person would be shown it.
ConsentRequest request_for(const ProposedSiteAct& act, std::uint8_t effect_class, const SemanticSnapshot& look) {
  const SemanticFrame& frame = look.frames[0];
  const std::uint16_t ref = page_action_target(act.body.action);
  // Relies on refs being consecutive from the first node: ref 105 in a look that starts at 101
  // gives index 4. A ref below the first would wrap round to a huge index, so the act must target
  // a node of this look.
  const std::size_t index = ref - frame.nodes[0].ref;
  return compose_consent_request(act.body.action, effect_class, index, frame, "shop.example", false, {});
}

// Seeds the state with one earlier act at a time and checks the result, whether a held approval
// survives and whether a new question is written. A finished act is matched by question and
// content together, an unknown outcome by act digest, and an earlier approval by both digests.
// Even an approved delete must still be declared destructive.
TEST(ReviewProposedAct, ChecksAgainstEarlierActsInOrder) {
  const SemanticSnapshot send_look = look_of(composer({"To: a@x.com"}));
  const ProposedSiteAct send = click(5, Effect::Communication);
  const ConsentRequest send_request = request_for(send, 0, send_look);
  const SemanticSnapshot delete_look =
      look_of(beside({{.role = Role::Heading, .name = "Old draft"}, button("Delete")}));
  const ProposedSiteAct remove = click(4, Effect::Destructive);
  const ConsentRequest delete_request = request_for(remove, 2, delete_look);

  // These copies change one field and keep their old digests, so the differing results show that
  // the review compares the fields themselves and does not rely on the digests alone.
  ConsentRequest other_target = delete_request;
  other_target.target_name = "Delete all";
  ConsentRequest other_message = send_request;
  other_message.content = "Another message";
  ConsentRequest other_class = send_request;
  other_class.effect_class = 1;
  const struct {
    const char* what;
    SemanticSnapshot look;
    ProposedSiteAct act;
    std::function<void(PageTaskState&)> before;
    std::optional<ControllerFaultKind> expected;
    bool held_after;
    bool request_written;
  } cases[] = {
      {"done before", send_look, send,
       [&](PageTaskState& s) {
         s.done_acts.push_back({send_request.question, send_request.content});
       },
       fault(FaultKind::AlreadyDone), false, false},
      {"done with another content", send_look, send,
       [&](PageTaskState& s) {
         s.done_acts.push_back({send_request.question, "Other"});
       },
       fault(FaultKind::ActionDenied), false, true},
      {"outcome unknown", send_look, send,
       [&](PageTaskState& s) {
         s.unknown_outcome_acts.push_back({"Send", OutcomeKind::Sent, send_request.act_digest});
       },
       fault(FaultKind::OutcomeUnknown), false, false},
      {"approved before", delete_look, remove,
       [&](PageTaskState& s) {
         s.approved_acts.push_back({delete_request.act_digest, delete_request.preview_digest});
       },
       std::nullopt, false, false},
      {"approved before, declared as a read", delete_look, click(4, Effect::Read),
       [&](PageTaskState& s) {
         s.approved_acts.push_back({delete_request.act_digest, delete_request.preview_digest});
       },
       effect_required(EffectClass::Destructive), false, false},
      {"a held approval that covers it", delete_look, remove,
       [&](PageTaskState& s) { s.held_approval = delete_request; }, std::nullopt, false, false},
      {"a held message that covers it", send_look, send, [&](PageTaskState& s) { s.held_approval = send_request; },
       std::nullopt, false, false},
      {"a held approval of another target", delete_look, remove,
       [&](PageTaskState& s) { s.held_approval = other_target; }, fault(FaultKind::ActionDenied), true, false},
      {"a held approval of another class", send_look, send, [&](PageTaskState& s) { s.held_approval = other_class; },
       fault(FaultKind::ActionDenied), true, false},
      {"a held approval of another message", send_look, send,
       [&](PageTaskState& s) { s.held_approval = other_message; }, fault(FaultKind::ActionDenied), false, true},
      {"refused before", delete_look, remove,
       [&](PageTaskState& s) { s.refused_acts.push_back(delete_request.act_digest); }, fault(FaultKind::ActionDenied),
       false, false},
      {"nothing before", delete_look, remove, [](PageTaskState&) {}, fault(FaultKind::ActionDenied), false, true},
  };
  // A held approval that fits is used up. One for another target or class denies the act but stays
  // held, and nothing new is asked. One for another message is dropped and a new question is
  // written, because the person agreed to different words. An act refused earlier is denied
  // without asking again.
  for (const auto& c : cases) {
    const SharedPageTaskState state = state_of();
    state.with_locked(c.before);
    const auto review = review_proposed_act(state, true, c.act, c.look);
    EXPECT_EQ(fault_of(review), c.expected) << c.what;
    // Copies the whole state out under the lock, so the checks below all read one consistent
    // moment.
    const PageTaskState after = state.with_locked([](PageTaskState& s) { return s; }).value();
    EXPECT_EQ(after.held_approval.has_value(), c.held_after) << c.what;
    EXPECT_EQ(after.consent_request.has_value(), c.request_written) << c.what;
    // A pending outcome exists exactly when the review approved, so a denied act leaves nothing to
    // be followed up.
    EXPECT_EQ(after.pending_outcome.has_value(), review.has_value()) << c.what;
    if (review) EXPECT_TRUE(std::holds_alternative<ActConsent>(review->approval)) << c.what;
  }
}

// With external writes allowed, adding to the cart needs no question but must still be declared as
// an external write. The item is told apart by the digest of the heading "Blue mug", and a second
// add under the same heading is refused as already done.
TEST(ReviewProposedAct, SiteWritesWithExternalWritesAllowed) {
  const SemanticSnapshot shop = look_of(
      {{Role::Document},
       {.role = Role::Heading, .parent = 0, .name = "Blue mug"},
       {.role = Role::Group, .parent = 0},
       {.role = Role::Button, .parent = 2, .name = "Add to cart", .activation = NativeActivation::PlainButton}});
  const SharedPageTaskState state = state_of(true);
  // This refusal records no item; otherwise the correctly declared click that follows would
  // already count as a repeat.
  EXPECT_EQ(fault_of(review_proposed_act(state, true, click(4, Effect::Read), shop)),
            effect_required(EffectClass::ExternalWrite));
  const auto first = review_proposed_act(state, true, click(4, Effect::ExternalWrite), shop);
  ASSERT_TRUE(first);
  const PageTaskState after = state.with_locked([](PageTaskState& s) { return s; }).value();
  ASSERT_TRUE(after.pending_outcome && after.pending_outcome->heading_digest);
  // The item is recorded at approval, before any result of the click is known.
  EXPECT_EQ(after.added_items, std::vector<Sha256Digest>{*after.pending_outcome->heading_digest});
  EXPECT_EQ(after.pending_class, 3);
  EXPECT_EQ(fault_of(review_proposed_act(state, true, click(4, Effect::ExternalWrite), shop)),
            fault(FaultKind::AlreadyDone));
}

TEST(ReviewProposedAct, ConsentExchangeOverTwoLooks) {
  const SharedPageTaskState state = state_of();
  const SemanticSnapshot first_look = look_of(composer({"To: a@x.com"}));
  EXPECT_EQ(fault_of(review_proposed_act(state, true, click(5, Effect::Communication), first_look)),
            fault(FaultKind::ActionDenied));
  const std::optional<ConsentRequest> asked = state.peek_consent_request();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->question, "Send to a@x.com as you?");
  EXPECT_EQ(asked->content, "Hello there");
  // The answer has to come between the two reviews: it turns the written request into the approval
  // that the second review uses.
  ASSERT_TRUE(state.answer_consent_request(true));

  // The same act on a fresh look, where every ref has moved.
  const SemanticSnapshot second_look = look_of(composer({"To: a@x.com"}), 101);
  const auto review = review_proposed_act(state, true, click(105, Effect::Communication), second_look);
  // The message is evaluated only if the check fails, which matters because error() may be called
  // only when the review holds no approval.
  ASSERT_TRUE(review) << static_cast<int>(review.error().kind);
  ASSERT_TRUE(std::holds_alternative<ActConsent>(review->approval));
  EXPECT_EQ(std::get<ActConsent>(review->approval).kind, 0);
  EXPECT_EQ(review->declared_effect, static_cast<std::uint8_t>(Effect::Communication));
  const PageTaskState after = state.with_locked([](PageTaskState& s) { return s; }).value();
  // The approval is spent by the act it let through, so one yes does not cover a second send.
  EXPECT_FALSE(after.held_approval);
  ASSERT_TRUE(after.pending_outcome);
  EXPECT_EQ(after.pending_outcome->target_label, "Send");
  EXPECT_EQ(after.pending_outcome->content, "Hello there");
  // The refs moved by 100 between the looks and the digest is still the same, so it cannot depend
  // on refs. Without that, an approval could not be matched on a fresh look.
  EXPECT_EQ(after.pending_outcome->act_digest, asked->act_digest);
  EXPECT_EQ(after.pending_outcome->target, asked->target);
  EXPECT_EQ(after.pending_outcome->effect_class, 0);
  EXPECT_EQ(after.pending_class, 0);
  // The list items present before the send are kept as a baseline, against which a later look can
  // show a new entry.
  EXPECT_EQ(after.baseline_items, std::vector<std::string>{"To: a@x.com"});
  EXPECT_EQ(after.pending_outcome->question, asked->question);
  EXPECT_EQ(after.pending_outcome->act_description, asked->act_description);
  EXPECT_EQ(after.pending_outcome->preview_digest, asked->preview_digest);

  // A review that cannot find its target leaves the pending outcome; the next one that does clears it first.
  EXPECT_EQ(fault_of(review_proposed_act(state, true, click(999, Effect::Read), second_look)),
            fault(FaultKind::Contract));
  EXPECT_TRUE(state.with_locked([](PageTaskState& s) { return s.pending_outcome.has_value(); }).value());
  // The approval is already spent, so the answer is a plain denial and not a demand for the right
  // effect. The declaration is faulted only once consent is in place, as in the case of the
  // approved delete declared as a read.
  EXPECT_EQ(fault_of(review_proposed_act(state, true, click(105, Effect::Read), second_look)),
            fault(FaultKind::ActionDenied));
  EXPECT_FALSE(state.with_locked([](PageTaskState& s) { return s.pending_outcome.has_value(); }).value());
}

// When the review may not ask, it neither replaces nor clears a request that is already waiting.
// It still sets consent_requested, so the caller can tell that consent was what the act lacked.
TEST(ReviewProposedAct, WithoutMayAskNothingIsWritten) {
  const SharedPageTaskState state = state_of();
  ConsentRequest earlier;
  earlier.question = "Delete Old draft?";
  state.with_locked([&earlier](PageTaskState& s) { s.consent_request = earlier; });
  EXPECT_EQ(
      fault_of(review_proposed_act(state, false, click(5, Effect::Communication), look_of(composer({"a@x.com"})))),
      fault(FaultKind::ActionDenied));
  EXPECT_EQ(state.peek_consent_request(), earlier);
  EXPECT_TRUE(state.with_locked([](PageTaskState& s) { return s.consent_requested; }).value());
}

// Stands in for the check that the steward's constructor requires, and returns no action for any
// request.
class NoActionCheck final : public ActionCheck {
 public:
  std::optional<ProposedPageAction> check_action_against_node(const ActCheckRequest&,
                                                              const SemanticSnapshot&) const override {
    return std::nullopt;
  }
};
class NoAppViews final : public AppViewControls {
 public:
  // Refs in these looks start at 1, so 0 matches no node.
  std::uint16_t find_app_view_control(const SemanticSnapshot&, std::uint16_t) const override { return 0; }
};

// Runs the whole path through the steward: ask, answer, approve, observe the page, and refuse the
// repeat.
TEST(ReviewProposedAct, AMessageTheStewardFiledAsSentIsNotSentAgain) {
  const SharedPageTaskState state = state_of();
  const NoActionCheck check;
  const NoAppViews views;
  const SiteWorkSteward steward(state, true, check, views);
  const SemanticSnapshot look = look_of(composer({"To: a@x.com"}));
  ASSERT_EQ(fault_of(steward.review_proposed_act(click(5, Effect::Communication), look)),
            fault(FaultKind::ActionDenied));
  ASSERT_TRUE(state.answer_consent_request(true));
  ASSERT_TRUE(steward.review_proposed_act(click(5, Effect::Communication), look));

  // The page lists the message as sent while the box still shows its text.
  ASSERT_TRUE(steward.after_act(look_of(composer({"To: a@x.com", "Message sent"}))));
  EXPECT_EQ(state.outcome_lines(), std::vector<std::string>{"Sent on the page: press Send"});
  // Uses the old look again, with the same recipient and message, so question and content equal
  // those of the finished send. The text still in the box does not make it a new message.
  EXPECT_EQ(fault_of(steward.review_proposed_act(click(5, Effect::Communication), look)),
            fault(FaultKind::AlreadyDone));
}

}  // namespace act_review_test
