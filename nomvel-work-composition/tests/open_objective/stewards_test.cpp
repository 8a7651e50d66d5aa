/*
 * Runs the stewards over small hand-built pages and checks both their answers and what they write
 * to shared records. The site-work steward works on a task state that the test shares, so a case
 * fills the state, calls the steward and reads the state back. The reading stewards get only an
 * action check, and the search steward writes a read status that the test takes out again. Order
 * counts in several tests: a pending act is filed by the first call that settles it, and a settled
 * sign-in check carries over to later pages. The last test builds stewards from a choice of kind.
 */
#include "nomvel/work_composition/open_objective/site_work/stewards.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "golden_page.hpp"
#include "node_table.hpp"

namespace stewards_test {

using namespace nomvel::work_composition::open_objective;
using namespace node_table;
namespace seams = nomvel::work_composition::seams;
using nomvel::agent_controller::FaultKind;
using Role = SemanticRole;
using Act = NativeActivation;

// The semantic layer's check, recording what it was asked; it admits every act unless told to refuse.
class RecordingCheck final : public seams::ActionCheck {
 public:
  std::optional<ProposedPageAction> check_action_against_node(const seams::ActCheckRequest& request,
                                                              const SemanticSnapshot&) const override {
    // The request is stored before the refusal is looked at, so a refused request is recorded too.
    requests.push_back(request);
    if (refuse) return std::nullopt;
    // The answer repeats the requested action, settle time and codes, so a test that reads the
    // returned act sees what the steward asked for.
    return ProposedPageAction{
        .action = request.action, .settle_millis = request.settle_millis, .verification = request.outcome_codes};
  }
  // Mutable because the check is a const method that still has to add to the list.
  mutable std::vector<seams::ActCheckRequest> requests;
  bool refuse = false;
};

// Finds a view's control by the view's name among the page's links.
class ViewsByName final : public seams::AppViewControls {
 public:
  // Looks only in the first frame, which must exist. A view number without a name matches no link,
  // and 0 means that no control was found; refs on these pages start at 1, so 0 cannot be mistaken
  // for a node.
  std::uint16_t find_app_view_control(const SemanticSnapshot& observation, std::uint16_t view) const override {
    const auto name = app_view_name(view);
    for (const SemanticNode& node : observation.frames.front().nodes) {
      if (name && node.role == Role::Link && node.name == *name) return node.ref;
    }
    return 0;
  }
};

// The steward is declared last because members are built in declaration order and its constructor
// takes the state, the check and the views. Moving it up would hand it members that are not built
// yet. Tests call the steward through "site" and look at the effects through "state".
struct Stewards {
  RecordingCheck check;
  ViewsByName views;
  SharedPageTaskState state;
  SiteWorkSteward site;
  explicit Stewards(PageTaskState initial = {}, bool may_ask = true)
      : state(std::move(initial)), site(state, may_ask, check, views) {}
};

SemanticSnapshot snapshot_of(SemanticFrame frame) {
  SemanticSnapshot snapshot;
  snapshot.frames.push_back(std::move(frame));
  return snapshot;
}

// Builds a page at a chosen address, for the tests in which the host decides the answer as well as
// the nodes.
SemanticSnapshot page_at(std::string_view address, std::initializer_list<Row> rows) {
  return snapshot_of(frame_of(rows, address));
}

// Gives the ref of the first node with this role and name. A miss is reported as a test failure,
// because the 0 it returns would otherwise pass for a steward's "no answer".
std::uint16_t ref_of(const SemanticSnapshot& page, Role role, std::string_view name) {
  for (const SemanticNode& node : page.frames.front().nodes) {
    if (node.role == role && node.name == name) return node.ref;
  }
  ADD_FAILURE() << "no node named " << name;
  return 0;
}

// The effect defaults to a read, so a case that needs a different declared effect has to name it.
seams::ProposedSiteAct click_on(std::uint16_t ref, ActionVerification codes, ActionEffect effect = ActionEffect::Read) {
  return {.body = {.action = ClickPayload{.target = ref}, .verification = codes, .effect = effect}};
}

// ---- site work: controls ------------------------------------------------------------------------------------------

TEST(SiteWorkSteward, CookieNoticeAnswerPrefersRejectThenAcknowledge) {
  // The dialog has to stay at index 1 in each table below, since the paragraph and the buttons
  // name 1 as their parent.
  const Row notice = {Role::Dialog, 0, "Cookies"};
  const Row text = {Role::Paragraph, 1, {}, "We use cookies on this site."};
  // In the first case "OK" has ref 4 and "Reject all" has ref 5, so an answer of 5 shows that
  // rejecting wins over an acknowledgement that comes earlier on the page. Accepting is not taken
  // as a fallback: with only "Accept all" and "Settings" the answer is 0.
  const struct {
    const char* label;
    std::vector<Row> rows;
    std::string_view answer;  // empty: none
  } cases[] = {
      {"reject after acknowledge",
       {{Role::Document, {}, "Shop"}, notice, text, {Role::Button, 1, "OK"}, {Role::Button, 1, "Reject all"}},
       "Reject all"},
      {"acknowledge only", {{Role::Document, {}, "Shop"}, notice, text, {Role::Button, 1, "Got it"}}, "Got it"},
      {"accept and manage answer nothing",
       {{Role::Document, {}, "Shop"}, notice, text, {Role::Button, 1, "Accept all"}, {Role::Button, 1, "Settings"}},
       ""},
  };
  for (const auto& c : cases) {
    Stewards s;
    const SemanticSnapshot page = page_of(nodes_of(c.rows));
    // The name is looked up only when an answer is expected; looking up an empty name would itself
    // fail the test.
    EXPECT_EQ(s.site.cookie_notice_answer(page), c.answer.empty() ? 0 : ref_of(page, Role::Button, c.answer))
        << c.label;
  }
}

// A page is stuck when it shows a notice and offers no button that rejects or acknowledges it. The
// notice is recognised either by the consent host or by a paragraph about cookies. The same
// heading with an accept button on the shop host is not a notice, so in the first case it is the
// address that decides.
TEST(SiteWorkSteward, ConsentNoticeWithoutWayOut) {
  const Row heading = {Role::Heading, 0, "Before you continue"};
  const struct {
    const char* label;
    SemanticSnapshot page;
    bool stuck;
  } cases[] = {
      {"a consent host whose buttons accept and manage",
       page_at("https://consent.example.com/",
               {{Role::Document}, heading, {Role::Button, 0, "Accept all"}, {Role::Button, 0, "More options"}}),
       true},
      {"the same with a reject button",
       page_at("https://consent.example.com/", {{Role::Document},
                                                heading,
                                                {Role::Button, 0, "Accept all"},
                                                {Role::Button, 0, "More options"},
                                                {Role::Button, 0, "Reject all"}}),
       false},
      {"a cookie paragraph elsewhere with only an accept link",
       page_at("https://shop.example/",
               {{Role::Document}, {Role::Paragraph, 0, {}, "This site uses cookies."}, {Role::Link, 0, "Accept"}}),
       true},
      {"an acknowledge button answers it",
       page_at("https://shop.example/",
               {{Role::Document}, {Role::Paragraph, 0, {}, "This site uses cookies."}, {Role::Button, 0, "OK"}}),
       false},
      {"no notice", page_at("https://shop.example/", {{Role::Document}, heading, {Role::Button, 0, "Accept"}}), false},
  };
  for (const auto& c : cases) {
    Stewards s;
    EXPECT_EQ(s.site.consent_notice_without_way_out(c.page), c.stuck) << c.label;
  }
  // A cookie word in a paragraph of more than 400 bytes is no notice.
  Stewards s;
  // The text is 400 letters and then " cookies", 408 bytes in all. The accept link is the same as
  // in the stuck case above, so only the length of the paragraph can turn the answer to false.
  const SemanticSnapshot long_text = page_at(
      "https://shop.example/",
      {{Role::Document}, {Role::Paragraph, 0, {}, std::string(400, 'a') + " cookies"}, {Role::Link, 0, "Accept"}});
  EXPECT_FALSE(s.site.consent_notice_without_way_out(long_text));
}

TEST(SiteWorkSteward, PermittedOperationsAreTheNodesOwnWithoutTypingIntoSecrets) {
  // Builds one loose node and then applies an optional change, for properties such as the state
  // flags or a removed box. An empty function counts as false, so cases without a change skip the
  // call.
  const auto node = [](Row row, const std::function<void(SemanticNode&)>& change = {}) {
    SemanticNode n = node_of(row);
    if (change) change(n);
    return n;
  };
  // The flags are single bits joined by or. A password field that offers click, fill and press
  // keeps click alone, while an ordinary text box that also offers scroll keeps all four.
  const std::uint8_t all = kOpClick | kOpFill | kOpPress;
  const struct {
    const char* label;
    SemanticNode node;
    std::uint8_t expected;
  } cases[] = {
      {"a disabled button", node({Role::Button, {}, "Send"}, [](SemanticNode& n) { n.states = kStateDisabled; }), 0},
      {"a node without a box", node({Role::Button, {}, "Send"}, [](SemanticNode& n) { n.rect.reset(); }), 0},
      {"a password field", node({Role::Password, {}, "Password", {}, {}, all}), kOpClick},
      {"a secret text box", node({Role::Textbox, {}, "Code", {}, {}, all, LandmarkKind::None, Sensitivity::Secret}),
       kOpClick},
      {"a text box", node({Role::Textbox, {}, "Subject", {}, {}, all | kOpScroll}), all | kOpScroll},
  };
  Stewards s;
  for (const auto& c : cases) {
    // An empty snapshot is enough here, because these answers follow from the node itself. The
    // result is checked before it is read, since the call can also fail.
    const auto answer = s.site.permitted_operations(c.node, SemanticSnapshot{});
    ASSERT_TRUE(answer) << c.label;
    EXPECT_EQ(*answer, c.expected) << c.label;
  }
}

TEST(SiteWorkSteward, OverlayCloseIsTheFirstClosableDialogsControl) {
  std::vector<Row> rows = {{Role::Document, {}, "Recipes"}};
  // The document is index 0 and the paragraphs take 1 to 15, which puts the dialog at 16, the
  // parent that the button names. Changing the number of paragraphs means changing that 16 as
  // well.
  for (int i = 0; i < 15; ++i) rows.push_back({Role::Paragraph, 0, {}, "Leek and potato."});
  rows.push_back({Role::Dialog, 0, "Newsletter"});
  rows.push_back({Role::Button, 16, "No thanks"});
  Stewards s;
  const SemanticSnapshot page = page_of(nodes_of(rows));
  EXPECT_EQ(s.site.overlay_close_reference(page), ref_of(page, Role::Button, "No thanks"));
  // Without its button the dialog remains but has nothing to close it, so the answer is 0. A
  // snapshot with no frames gives 0 too and must not be read as if it had a first frame.
  rows.pop_back();
  EXPECT_EQ(s.site.overlay_close_reference(page_of(nodes_of(rows))), 0);
  EXPECT_EQ(s.site.overlay_close_reference(SemanticSnapshot{}), 0);
}

// Two things can make the answer false: a flag of the task or the page itself. The flag cases use
// the plain page, which is free without them, so the flag alone must be the cause.
TEST(SiteWorkSteward, PageFreeOfWalls) {
  const SemanticSnapshot plain = page_of(nodes_of({{Role::Document, {}, "Shop"}, {Role::Paragraph, 0, {}, "Hi."}}));
  // The field is marked secret and can be filled. Together with the button it makes a secure form,
  // although nothing on the page speaks of signing in.
  const SemanticSnapshot one_time_code =
      page_of(nodes_of({{Role::Document, {}, "Shop"},
                        {Role::Textbox, 0, "One-time code", {}, {}, kOpFill, LandmarkKind::None, Sensitivity::Secret},
                        {Role::Button, 0, "Verify"}}));
  const SemanticSnapshot sign_in = snapshot_of(golden::golden_page("sign_in"));
  const struct {
    const char* label;
    std::function<void(PageTaskState&)> set;
    const SemanticSnapshot* page;
    bool free;
  } cases[] = {
      {"a plain page", {}, &plain, true},
      {"an app-list read", [](PageTaskState& t) { t.app_list_read = true; }, &plain, false},
      {"an account task", [](PageTaskState& t) { t.account_task = true; }, &plain, false},
      {"a sign-in wall", {}, &sign_in, false},
      {"a secure form", {}, &one_time_code, false},
  };
  for (const auto& c : cases) {
    PageTaskState t;
    // The function is empty for the cases that run on a default task state, and calling an empty
    // one would throw.
    if (c.set) c.set(t);
    Stewards s(std::move(t));
    EXPECT_EQ(s.site.page_free_of_walls(*c.page), c.free) << c.label;
  }
}

// The queue holds Inbox and then MyIssues, but the page links only to "My issues". The steward
// drops Inbox because no control is found for it, answers with the link for MyIssues and notes
// that view as read. Inbox is neither noted as read nor put back, which is why the second call
// finds an empty queue and answers 0.
TEST(SiteWorkSteward, NextAppViewTakesTheQueueUntilOneIsShown) {
  PageTaskState t;
  t.app_views = {static_cast<std::uint16_t>(AppView::Inbox), static_cast<std::uint16_t>(AppView::MyIssues)};
  Stewards s(std::move(t));
  const SemanticSnapshot page = page_of(nodes_of({{Role::Document, {}, "Issues"}, {Role::Link, 0, "My issues"}}));
  EXPECT_EQ(s.site.next_app_view(page), ref_of(page, Role::Link, "My issues"));
  // Both lists are copied out under one lock, so they belong to the same moment and can be
  // compared after the lock is released.
  const auto after = s.state.with_locked([](PageTaskState& x) { return std::pair{x.app_views, x.views_read}; });
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->first.empty());
  EXPECT_EQ(after->second, std::vector<AppView>{AppView::MyIssues});
  EXPECT_EQ(s.site.next_app_view(page), 0) << "the queue is empty";
}

// A harmless edit has to meet several conditions at once: a fill, into the search field, declared
// as a read or local write, while typing needs no consent. The failing cases each break one of
// them against the first case.
TEST(SiteWorkSteward, HarmlessEdits) {
  const SemanticSnapshot page = page_of(nodes_of({
      {Role::Document, {}, "Shop"},
      {Role::Searchbox, 0, "Search", {}, {}, kOpFill},
      {Role::Textbox, 0, "Message", {}, {}, kOpFill},
  }));
  // Ref 2 is the search field and ref 3 the message field. Ref 9 lies beyond the three nodes, so
  // the missing target has to come back as not harmless.
  const auto fill = [](std::uint16_t ref, ActionEffect effect) {
    return seams::ProposedSiteAct{.body = {.action = FillPayload{.text = "spades", .target = ref}, .effect = effect}};
  };
  const struct {
    const char* label;
    seams::ProposedSiteAct act;
    bool typing_needs_consent;
    bool harmless;
  } cases[] = {
      {"a fill into a search field as a local write", fill(2, ActionEffect::LocalWrite), false, true},
      {"the same as a read", fill(2, ActionEffect::Read), false, true},
      {"while typing needs consent", fill(2, ActionEffect::LocalWrite), true, false},
      {"declared an external write", fill(2, ActionEffect::ExternalWrite), false, false},
      {"into a message field", fill(3, ActionEffect::LocalWrite), false, false},
      {"a click on the search field", click_on(2, {}), false, false},
      {"a missing target", fill(9, ActionEffect::LocalWrite), false, false},
  };
  for (const auto& c : cases) {
    PageTaskState t;
    t.typing_needs_consent = c.typing_needs_consent;
    Stewards s(std::move(t));
    EXPECT_EQ(s.site.is_harmless_edit(c.act, page), c.harmless) << c.label;
  }
}

TEST(SiteWorkSteward, ConstantAnswersAndFlags) {
  PageTaskState t;
  t.sign_in_state = kSignInUnchecked;
  t.app_list_read = true;
  Stewards s(std::move(t));
  EXPECT_TRUE(s.site.checks_sign_in());
  EXPECT_TRUE(s.site.is_app_list_read());
  EXPECT_EQ(s.site.disclosure_to_open(SemanticSnapshot{}).kind, kNoDisclosure);
  // The mark starts unset and noting 0 leaves it so. Noting 4 sets it, and a later 0 does not
  // clear it again, so a quiet page cannot erase what an earlier one reported.
  EXPECT_FALSE(s.state.steward_mark());
  s.site.note_page_flags(0);
  EXPECT_FALSE(s.state.steward_mark());
  s.site.note_page_flags(4);
  s.site.note_page_flags(0);
  EXPECT_TRUE(s.state.steward_mark()) << "bits are or-ed in";
}

// ---- site work: walls ---------------------------------------------------------------------------------------------

TEST(SiteWorkSteward, PageWallInOrder) {
  // The banner is placed at index 1, and the sign-in link names it as parent. That makes the link
  // a header prompt, which is weaker than a real sign-in page: it counts as a wall only for an
  // app-list read or an account task.
  const Row banner = {Role::Landmark, 0, {}, {}, {}, 0, LandmarkKind::Banner};
  const SemanticSnapshot plain =
      page_of(nodes_of({{Role::Document, {}, "Shop"}, {Role::Paragraph, 0, {}, "Garden tools."}}));
  const SemanticSnapshot header_sign_in = page_of(
      nodes_of({{Role::Document, {}, "Shop"}, banner, {Role::Link, 1, "Sign in"}, {Role::Paragraph, 0, {}, "Hi."}}));
  const SemanticSnapshot sign_in = snapshot_of(golden::golden_page("sign_in"));
  // Both pages start as copies of the plain one and gain a second frame, so their walls can come
  // only from that frame.
  SemanticSnapshot captcha = plain;
  SemanticSnapshot card = plain;
  {
    SemanticNode boundary = node_of({Role::FrameBoundary, {}, "reCAPTCHA challenge expires in two minutes"});
    // The box is widened before the node is copied into the two frames, so both carry the same
    // width.
    boundary.rect->w = 300;
    captcha.frames.push_back(SemanticFrame{.identity = plain.frames.front().identity, .nodes = {boundary}});
    // The captcha frame already holds its own copy of the node, so renaming it here changes only
    // the card frame that is built next.
    boundary.name = "Secure card number input";
    card.frames.push_back(SemanticFrame{.identity = plain.frames.front().identity, .nodes = {boundary}});
  }
  const SemanticSnapshot one_time_code =
      page_of(nodes_of({{Role::Document, {}, "Shop"},
                        {Role::Textbox, 0, "One-time code", {}, {}, kOpFill, LandmarkKind::None, Sensitivity::Secret},
                        {Role::Button, 0, "Verify"}}));
  // The other cases leave the sign-in state at its default, which the table expects to find
  // unchanged afterwards as kSignInAskedOrNotNeeded.
  const auto unchecked = [](PageTaskState& t) { t.sign_in_state = kSignInUnchecked; };
  // The table pins which reason wins when several apply. An unexpected effect is reported even on
  // a sign-in page. An open consent request hides the captcha while the steward may ask; without
  // that permission the same page gives HumanCheckWall.
  const struct {
    const char* label;
    std::function<void(PageTaskState&)> set;
    bool may_ask;
    std::vector<const SemanticSnapshot*> pages;  // asked in turn; the last answer is checked
    PageWall wall;
    std::uint8_t sign_in_after;
  } cases[] = {
      {"unchecked on a page that does not ask",
       unchecked,
       true,
       {&plain},
       PageWall::AwaitingPerson,
       kSignInCheckedNotAsked},
      {"and the state stays settled on a later page that asks",
       unchecked,
       true,
       {&plain, &sign_in},
       PageWall::AwaitingPerson,
       kSignInCheckedNotAsked},
      {"unchecked on a page that asks", unchecked, true, {&header_sign_in}, PageWall::NoWall, kSignInAskedOrNotNeeded},
      {"then a shown sign-in wall",
       unchecked,
       true,
       {&header_sign_in, &sign_in},
       PageWall::SignInWall,
       kSignInAskedOrNotNeeded},
      {"an unexpected effect",
       [](PageTaskState& t) { t.unexpected_effect = "Order placed"; },
       true,
       {&sign_in},
       PageWall::UnexpectedEffect,
       kSignInAskedOrNotNeeded},
      {"an open consent request with may_ask",
       [](PageTaskState& t) { t.consent_request = ConsentRequest{}; },
       true,
       {&captcha},
       PageWall::AwaitingPerson,
       kSignInAskedOrNotNeeded},
      {"without may_ask the page's wall",
       [](PageTaskState& t) { t.consent_request = ConsentRequest{}; },
       false,
       {&captcha},
       PageWall::HumanCheckWall,
       kSignInAskedOrNotNeeded},
      {"an app-list read with a header sign-in prompt",
       [](PageTaskState& t) { t.app_list_read = true; },
       true,
       {&header_sign_in},
       PageWall::SignInWall,
       kSignInAskedOrNotNeeded},
      {"an account task with a header sign-in prompt",
       [](PageTaskState& t) { t.account_task = true; },
       true,
       {&header_sign_in},
       PageWall::SignInWall,
       kSignInAskedOrNotNeeded},
      {"a header prompt alone is no wall", {}, true, {&header_sign_in}, PageWall::NoWall, kSignInAskedOrNotNeeded},
      {"a captcha frame", {}, true, {&captcha}, PageWall::HumanCheckWall, kSignInAskedOrNotNeeded},
      {"a card frame", {}, true, {&card}, PageWall::PaymentWall, kSignInAskedOrNotNeeded},
      {"else the secure-form wall", {}, true, {&one_time_code}, PageWall::SignInWall, kSignInAskedOrNotNeeded},
      {"and no wall on a plain page", {}, true, {&plain}, PageWall::NoWall, kSignInAskedOrNotNeeded},
  };
  for (const auto& c : cases) {
    PageTaskState t;
    if (c.set) c.set(t);
    Stewards s(std::move(t), c.may_ask);
    PageWall wall = PageWall::NoWall;
    // One steward sees the pages in turn, so state carries over. Starting unchecked, the plain
    // page settles the state as kSignInCheckedNotAsked, and the sign-in page after it still gives
    // AwaitingPerson. If the first page shows a header prompt instead, the state becomes
    // kSignInAskedOrNotNeeded, and the later sign-in page is judged by its own wall.
    for (const SemanticSnapshot* page : c.pages) wall = s.site.page_wall(*page);
    EXPECT_EQ(wall, c.wall) << c.label;
    EXPECT_EQ(s.state.sign_in_state(), c.sign_in_after) << c.label;
  }
}

// ---- site work: after an act --------------------------------------------------------------------------------------

PendingOutcome pending_message(std::uint8_t effect_class = 0) {
  // The act digest and the preview digest start with different bytes, 1 and 2, so an expectation
  // would notice if they were swapped. The label, content, question and description differ as
  // well, since separate records each keep some of them.
  return PendingOutcome{.target_label = "Send",
                        .content = "Hello Bob",
                        .act_digest = Sha256Digest{1},
                        .target = {},
                        .effect_class = effect_class,
                        .heading_digest = {},
                        .question = "Send this message on example.com?",
                        .act_description = "Send the message",
                        .preview_digest = Sha256Digest{2}};
}

// Builds a mail page with a message field and a list of items. The field is at index 1 and the
// list at index 2; the value is written through the first index and the items name the second as
// parent, so the order of these rows matters.
SemanticSnapshot composer(std::string field_value, std::vector<std::string> items) {
  std::vector<Row> rows = {
      {Role::Document, {}, "Mail"}, {Role::Textbox, 0, "Message", {}, {}, kOpFill}, {Role::List, 0, "Messages"}};
  // An empty argument leaves the field's value unset instead of storing an empty text.
  if (!field_value.empty()) rows[1].value = std::move(field_value);
  for (std::string& item : items) rows.push_back({Role::ListItem, 2, {}, std::move(item)});
  return page_of(nodes_of(rows));
}

// The steward compares the page with the pending content and with the items known before the act.
// "Hello Bob" still in the field with no new completion item leaves the outcome unknown. A new
// "Message sent" or an emptied field files the act as done and confirmed, though marked
// unverified. With nothing pending, a new "Reply sent" is recorded as an unexpected effect.
TEST(SiteWorkSteward, AfterActFilesThePendingActByWhatThePageShows) {
  // The defaults describe a look that changes nothing, so the last case can leave its expectation
  // empty.
  struct Expect {
    std::size_t unknown = 0;
    std::size_t done = 0;
    std::vector<ConfirmedOutcome> confirmed;
    std::uint8_t settle = kSettleNone;
    bool unverified = false;
    std::optional<std::string> unexpected;
  };
  const struct {
    const char* label;
    bool pending;
    SemanticSnapshot page;
    Expect expect;
  } cases[] = {
      {"the content still in the field and no new completion item",
       true,
       composer("Hello Bob", {"Hi Ann"}),
       {.unknown = 1, .done = 0, .confirmed = {}, .settle = kSettlePending, .unverified = false, .unexpected = {}}},
      {"the content still in the field and a new \"Message sent\"",
       true,
       composer("Hello Bob", {"Hi Ann", "Message sent"}),
       {.unknown = 0,
        .done = 1,
        .confirmed = {{OutcomeKind::Sent, "Send the message"}},
        .settle = kSettleSeen,
        .unverified = true,
        .unexpected = {}}},
      {"the field emptied",
       true,
       composer("", {"Hi Ann"}),
       {.unknown = 0,
        .done = 1,
        .confirmed = {{OutcomeKind::Sent, "Send the message"}},
        .settle = kSettleSeen,
        .unverified = true,
        .unexpected = {}}},
      {"nothing pending and a new completion item",
       false,
       composer("", {"Hi Ann", "Reply sent"}),
       {.unknown = 0,
        .done = 0,
        .confirmed = {},
        .settle = kSettleNone,
        .unverified = false,
        .unexpected = "Reply sent"}},
      {"nothing pending and nothing new", false, composer("", {"Hi Ann"}), {}},
  };
  for (const auto& c : cases) {
    PageTaskState t;
    // "Hi Ann" was there before the act, so it does not count as new on any of these pages.
    t.baseline_items = {"Hi Ann"};
    if (c.pending) {
      // The pending act and its class are set together, and the checks below expect both to be
      // cleared together, whatever the outcome was.
      t.pending_outcome = pending_message();
      t.pending_class = 0;
    }
    Stewards s(std::move(t));
    // The call succeeds even when nothing is pending; it still has to look for unexpected items
    // and renew the baseline.
    EXPECT_TRUE(s.site.after_act(c.page)) << c.label;
    s.state.with_locked([&](PageTaskState& x) {
      EXPECT_FALSE(x.pending_outcome) << c.label;
      EXPECT_EQ(x.pending_class, kNoPendingClass) << c.label;
      EXPECT_EQ(x.unknown_outcome_acts.size(), c.expect.unknown) << c.label;
      // The element is read only when the count is right. EXPECT_EQ carries on after a mismatch,
      // and reading the first element of an empty vector is undefined.
      if (c.expect.unknown == 1) {
        EXPECT_EQ(x.unknown_outcome_acts[0],
                  (UnknownOutcomeAct{
                      .description = "Send the message", .kind = OutcomeKind::Sent, .act_digest = Sha256Digest{1}}))
            << c.label;
      }
      EXPECT_EQ(x.done_acts.size(), c.expect.done) << c.label;
      if (c.expect.done == 1)
        EXPECT_EQ(x.done_acts[0], (DoneAct{"Send this message on example.com?", "Hello Bob"})) << c.label;
      EXPECT_EQ(x.confirmed_outcomes, c.expect.confirmed) << c.label;
      EXPECT_EQ(x.settle_result, c.expect.settle) << c.label;
      EXPECT_EQ(x.outcome_unverified, c.expect.unverified) << c.label;
      EXPECT_EQ(x.unexpected_effect, c.expect.unexpected) << c.label;
      // Taking the page's items as the new baseline keeps the next look from reporting the same
      // "Message sent" or "Reply sent" a second time.
      EXPECT_EQ(x.baseline_items, page_item_texts(c.page.frames.front())) << c.label << ": the baseline is the look";
    });
  }
}

// Filing an act consumes it. The first confirmation moves the pending act into the approved list,
// with its act and preview digests, and its heading digest into the added items. The second
// confirmation and the unknown outcome after it find nothing pending, so there is no duplicate
// entry and no unknown one.
TEST(SiteWorkSteward, ConfirmedAndUnknownOutcomesFileThePendingActOnce) {
  const Sha256Digest heading{7};
  {
    PageTaskState t;
    t.pending_outcome = pending_message(1);
    t.pending_outcome->heading_digest = heading;
    t.pending_class = 1;
    Stewards s(std::move(t));
    s.site.act_confirmed();
    s.site.act_confirmed();
    s.site.act_outcome_unknown();
    s.state.with_locked([&](PageTaskState& x) {
      EXPECT_EQ(x.approved_acts, (std::vector<ApprovedAct>{{Sha256Digest{1}, Sha256Digest{2}}}));
      EXPECT_EQ(x.added_items, std::vector<Sha256Digest>{heading});
      EXPECT_TRUE(x.unknown_outcome_acts.empty());
      EXPECT_EQ(x.pending_class, kNoPendingClass);
    });
  }
  {
    PageTaskState t;
    t.pending_outcome = pending_message();
    t.pending_class = 0;
    Stewards s(std::move(t));
    // Here the look at the page comes first and files the act, so a confirmation that arrives
    // later must add neither an approved act nor an item.
    ASSERT_TRUE(s.site.after_act(composer("", {})));
    s.site.act_confirmed();
    s.state.with_locked([](PageTaskState& x) {
      EXPECT_TRUE(x.approved_acts.empty()) << "after after_act nothing is pending";
      EXPECT_TRUE(x.added_items.empty());
    });
  }
  // An unknown outcome is treated by class. Typing that was consented to is filed as approved and
  // settles nothing, while a message goes to the unknown acts and leaves kSettlePending, as its
  // effect may or may not have happened.
  const struct {
    const char* label;
    std::uint8_t effect_class;
    std::size_t approved;
    std::size_t unknown;
    std::uint8_t settle;
  } unknown_cases[] = {
      {"typing with consent", kTypingEffectClass, 1, 0, kSettleNone},
      {"a message", 0, 0, 1, kSettlePending},
  };
  for (const auto& c : unknown_cases) {
    PageTaskState t;
    t.pending_outcome = pending_message(c.effect_class);
    t.pending_class = c.effect_class;
    Stewards s(std::move(t));
    s.site.act_outcome_unknown();
    s.state.with_locked([&](PageTaskState& x) {
      EXPECT_EQ(x.approved_acts.size(), c.approved) << c.label;
      EXPECT_EQ(x.unknown_outcome_acts.size(), c.unknown) << c.label;
      EXPECT_EQ(x.settle_result, c.settle) << c.label;
      EXPECT_FALSE(x.pending_outcome) << c.label;
    });
  }
}

// ---- reading stewards ---------------------------------------------------------------------------------------------

// A cookie dialog over a shop page. (The captured pages carry no activation kinds, which every reading click needs.)
SemanticSnapshot cookie_page() {
  // The word "cookies" appears only in the paragraph, as the dialog itself is called "Privacy".
  // "Accept all" has ref 4 and comes before "Reject all" with ref 5, so taking the first button
  // would give the wrong answer.
  return page_of(nodes_of({
      {Role::Document, {}, "Garden shop"},
      {Role::Dialog, 0, "Privacy"},
      {Role::Paragraph, 1, {}, "We use cookies to measure visits."},
      {Role::Button, 1, "Accept all", {}, Act::PlainButton},
      {Role::Button, 1, "Reject all", {}, Act::PlainButton},
  }));
}

// A product page: a tab, disclosures (one open), a scroll container, a purchase button.
SemanticSnapshot product_page() {
  // The numbers are refs here, not indexes, and the tests below use them directly; a row added in
  // the middle would shift them. The parent fields still hold indexes.
  std::vector<SemanticNode> nodes = nodes_of({
      {Role::Document, {}, "Garden shop"},                        // 1
      {Role::Tab, 0, "Reviews", {}, Act::PlainButton},            // 2
      {Role::Button, 0, "Show more", {}, Act::Disclosure},        // 3
      {Role::Button, 0, "Product details", {}, Act::Disclosure},  // 4: open
      {Role::Button, 0, "Product details", {}, Act::Disclosure},  // 5
      {Role::Group, 0, "Gallery", {}, Act::None, kOpScroll},      // 6
      {Role::Button, 0, "Buy now", {}, Act::PlainButton},         // 7
  });
  // Index 3 is ref 4. The two "Product details" buttons now differ only in being open or closed,
  // which shows that the state decides and not the label.
  nodes[3].states = kStateExpanded;
  return page_of(std::move(nodes));
}

// A review needs three things to agree: what the node is, the effect that was declared and the
// codes that were declared. A tab passes with 1 and 1 but not with 1 and 2; a disclosure passes
// with 0 and 2 when open and with 1 and 2 when closed, but not with 2 and 2. Only the public read
// approves the cookie button, and declaring it a local write loses that approval.
TEST(ReadingStewards, ReviewApprovesOnlyReadingClicks) {
  const SemanticSnapshot cookie = cookie_page();
  const SemanticSnapshot product = product_page();
  const std::uint16_t reject = ref_of(cookie, Role::Button, "Reject all");
  // The second code is fixed at 0, so the two scroll cases differ only in their verification, 11
  // against 10.
  const auto scroll = [](std::uint16_t ref, std::uint8_t verification) {
    return seams::ProposedSiteAct{.body = {.action = ScrollPayload{.target = ref},
                                           .verification = outcome_codes(verification, 0),
                                           .effect = ActionEffect::Read}};
  };
  // The marker works only as long as no case expects a review to fail with Browser, because the
  // table could not tell that failure from an approval.
  constexpr FaultKind kApproved = FaultKind::Browser;  // stands for an approval in the table
  const struct {
    const char* label;
    const SemanticSnapshot* page;
    seams::ProposedSiteAct act;
    FaultKind public_read;
    FaultKind signed_in;
  } cases[] = {
      {"reject all in a cookie dialog, verification 3", &cookie, click_on(reject, outcome_codes(3, 0)), kApproved,
       FaultKind::ActionDenied},
      {"the same declared a local write", &cookie, click_on(reject, outcome_codes(3, 0), ActionEffect::LocalWrite),
       FaultKind::ActionDenied, FaultKind::ActionDenied},
      {"a tab with codes 1 and 1", &product, click_on(2, outcome_codes(1, 1)), kApproved, kApproved},
      {"a tab with codes 1 and 2", &product, click_on(2, outcome_codes(1, 2)), FaultKind::ActionDenied,
       FaultKind::ActionDenied},
      {"an open disclosure with 0 and 2", &product, click_on(4, outcome_codes(0, 2)), kApproved, kApproved},
      {"a closed disclosure with 1 and 2", &product, click_on(5, outcome_codes(1, 2)), kApproved, kApproved},
      {"a disclosure with 2 and 2", &product, click_on(5, outcome_codes(2, 2)), FaultKind::ActionDenied,
       FaultKind::ActionDenied},
      {"a scroll with verification 11", &product, scroll(6, 11), kApproved, kApproved},
      {"a scroll with verification 10", &product, scroll(6, 10), FaultKind::ActionDenied, FaultKind::ActionDenied},
      {"a click on a scroll container", &product, click_on(6, outcome_codes(11, 0)), FaultKind::ActionDenied,
       FaultKind::ActionDenied},
      {"a refused node, whatever it declares", &product, click_on(7, outcome_codes(3, 0)), FaultKind::ActionDenied,
       FaultKind::ActionDenied},
      {"a missing node", &product, click_on(40, outcome_codes(1, 1)), FaultKind::Contract, FaultKind::Contract},
  };
  RecordingCheck check;
  const PublicReadSteward public_read(check);
  const SignedInReadSteward signed_in(check);
  // Folds a review into one value, so that approvals and the kinds of failure fit in the same
  // column.
  const auto outcome = [](const StewardReview& review) { return review ? kApproved : review.error().kind; };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(public_read.review_proposed_act(c.act, *c.page)), c.public_read) << c.label;
    EXPECT_EQ(outcome(signed_in.review_proposed_act(c.act, *c.page)), c.signed_in) << c.label;
  }
  // Rows 0 and 2 of the table are used again below by index: the cookie rejection, which is
  // approved, and the tab click, which is approved when its page has a frame. New cases should go
  // after them.
  const auto approved = public_read.review_proposed_act(cases[0].act, cookie);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->body, cases[0].act.body) << "approved as it was proposed";
  EXPECT_TRUE(std::holds_alternative<seams::ApprovedAsProposed>(approved->approval));
  for (const StewardReview& review : {public_read.review_proposed_act(cases[2].act, SemanticSnapshot{}),
                                      signed_in.review_proposed_act(cases[2].act, SemanticSnapshot{})}) {
    ASSERT_FALSE(review);
    EXPECT_EQ(review.error().kind, FaultKind::Contract) << "no frames";
  }
}

// An answer has two levels. The outer one fails when the request cannot be handled, and the inner
// one is empty when there is simply no act to offer. That is why the checks test both the answer
// and what it holds before they read the act.
TEST(ReadingStewards, ActForReferenceGoesThroughTheActionCheck) {
  const SemanticSnapshot product = product_page();
  const SemanticSnapshot cookie = cookie_page();
  const std::uint16_t reject = ref_of(cookie, Role::Button, "Reject all");
  RecordingCheck check;
  const PublicReadSteward public_read(check);
  const SignedInReadSteward signed_in(check);

  // Kind 0 turns the reference into a click. For the closed disclosure the steward asks with codes
  // 1 and 2, the same pair that its review approves for that node.
  const ActForReference disclosure = public_read.act_for_reference({.kind = 0, .ref = 5}, product);
  ASSERT_TRUE(disclosure && *disclosure);
  ASSERT_EQ(check.requests.size(), 1u);
  EXPECT_EQ(check.requests[0], (seams::ActCheckRequest{.action = ClickPayload{.target = 5},
                                                       .settings = seams::ActCheckSettings{8, 100},
                                                       .outcome_codes = outcome_codes(1, 2),
                                                       .settle_millis = 2000}));
  EXPECT_EQ(verification_code((*disclosure)->verification), 1);
  EXPECT_EQ(settlement_code((*disclosure)->verification), 2);

  // Kind 2 turns the reference into a scroll, with verification 11, the one that the review
  // accepts for a scroll container.
  const ActForReference scrolled = public_read.act_for_reference({.kind = 2, .ref = 6}, product);
  ASSERT_TRUE(scrolled && *scrolled);
  EXPECT_EQ(check.requests.back(),
            (seams::ActCheckRequest{
                .action = ScrollPayload{.target = 6}, .outcome_codes = outcome_codes(11, 0), .settle_millis = 2000}))
      << "a scroll-mode request carries no further values";

  // A null page stands for a snapshot without frames. The purchase button gives an empty answer
  // and no failure, while a missing node, a page without frames and a refused check are failures
  // of kind Contract.
  const struct {
    const char* label;
    ReferenceRequest request;
    const SemanticSnapshot* page;
    bool refuse_check;
    std::optional<FaultKind> fault;  // none: no act
  } empty_cases[] = {
      {"kind 1", {.kind = 1, .ref = 5}, &product, false, std::nullopt},
      {"a refused node", {.kind = 0, .ref = 7}, &product, false, std::nullopt},
      {"a missing node", {.kind = 0, .ref = 40}, &product, false, FaultKind::Contract},
      {"no frames", {.kind = 0, .ref = 5}, nullptr, false, FaultKind::Contract},
      {"a refused check", {.kind = 0, .ref = 5}, &product, true, FaultKind::Contract},
  };
  for (const auto& c : empty_cases) {
    // Set anew for each case, so a refusal does not carry over to the next one.
    check.refuse = c.refuse_check;
    const SemanticSnapshot none;
    const ActForReference answer = public_read.act_for_reference(c.request, c.page ? *c.page : none);
    if (c.fault) {
      ASSERT_FALSE(answer) << c.label;
      EXPECT_EQ(answer.error().kind, *c.fault) << c.label;
    } else {
      ASSERT_TRUE(answer) << c.label;
      EXPECT_FALSE(*answer) << c.label;
    }
  }
  // Both reading stewards use this same check, so it has to admit acts again before the cookie
  // requests below. Otherwise an answer could fail because of the check and not because of the
  // steward.
  check.refuse = false;

  const ActForReference public_answer = public_read.act_for_reference({.kind = 0, .ref = reject}, cookie);
  ASSERT_TRUE(public_answer && *public_answer);
  EXPECT_EQ(verification_code((*public_answer)->verification), 3);
  // The outer answer succeeds and the inner one is empty: for the signed-in read this is no error,
  // just nothing to do.
  const ActForReference signed_in_answer = signed_in.act_for_reference({.kind = 0, .ref = reject}, cookie);
  ASSERT_TRUE(signed_in_answer);
  EXPECT_FALSE(*signed_in_answer) << "the signed-in read answers no notice";

  // Site work keeps the public read's act only when the act on its node is a read.
  Stewards s;
  const ActForReference site_tab = s.site.act_for_reference({.kind = 0, .ref = 2}, product);
  ASSERT_TRUE(site_tab);
  EXPECT_TRUE(*site_tab) << "choosing a tab is a read";
  // Ref 40 does not exist on the product page. The site-work steward must pass this failure on and
  // not turn it into an empty answer, which would look like a node with no act to offer.
  const ActForReference site_missing = s.site.act_for_reference({.kind = 0, .ref = 40}, product);
  ASSERT_FALSE(site_missing);
  EXPECT_EQ(site_missing.error().kind, FaultKind::Contract) << "a failure passes unchanged";
}

TEST(ReadingStewards, NoticesDisclosuresAndPermittedOperations) {
  const SemanticSnapshot cookie = cookie_page();
  const SemanticSnapshot product = product_page();
  RecordingCheck check;
  const PublicReadSteward public_read(check);
  const SignedInReadSteward signed_in(check);
  EXPECT_EQ(public_read.cookie_notice_answer(cookie), ref_of(cookie, Role::Button, "Reject all"));
  EXPECT_EQ(signed_in.cookie_notice_answer(cookie), 0);
  // The product page has buttons but no cookie text, so there is no notice to answer.
  EXPECT_EQ(public_read.cookie_notice_answer(product), 0);

  EXPECT_EQ(public_read.disclosure_to_open(product), (DisclosureAnswer{.kind = 0, .ref = 5}))
      << "the closed \"Product details\", not the open one nor \"Show more\"";
  EXPECT_EQ(signed_in.disclosure_to_open(product), (DisclosureAnswer{.kind = 0, .ref = 5}));
  SemanticSnapshot all_open = product;
  // Index 4 is ref 5, the last closed "Product details". "Show more" is still closed after this,
  // and yet no disclosure is offered.
  all_open.frames[0].nodes[4].states = kStateExpanded;
  EXPECT_EQ(public_read.disclosure_to_open(all_open).kind, kNoDisclosure);

  // The permitted operations agree with the reviews above: the reject button can be clicked in a
  // public read and gets nothing in a signed-in one, and the purchase button gets nothing in
  // either.
  const struct {
    const char* label;
    const SemanticSnapshot* page;
    std::uint16_t ref;
    std::uint8_t public_ops;
    std::uint8_t signed_in_ops;
  } cases[] = {
      {"a cookie dialog's reject button dismisses it", &cookie, ref_of(cookie, Role::Button, "Reject all"), kOpClick,
       0},
      {"a tab", &product, 2, kOpClick, kOpClick},
      {"a disclosure", &product, 5, kOpClick, kOpClick},
      {"a scroll container", &product, 6, kOpScroll, kOpScroll},
      {"a purchase button", &product, 7, 0, 0},
  };
  for (const auto& c : cases) {
    // Refs start at 1 and indexes at 0, so ref 5 is the node at index 4. This holds for pages with
    // a single frame that are numbered in order, like these two.
    const SemanticNode& node = c.page->frames[0].nodes[c.ref - 1];
    const auto public_ops = public_read.permitted_operations(node, *c.page);
    const auto signed_in_ops = signed_in.permitted_operations(node, *c.page);
    ASSERT_TRUE(public_ops && signed_in_ops) << c.label;
    EXPECT_EQ(*public_ops, c.public_ops) << c.label;
    EXPECT_EQ(*signed_in_ops, c.signed_in_ops) << c.label;
  }
  EXPECT_TRUE(public_read.public_reading());
  EXPECT_FALSE(signed_in.public_reading());
  EXPECT_EQ(public_read.interaction_mode(), 0);
  EXPECT_EQ(signed_in.interaction_mode(), 0);
}

// ---- search result ------------------------------------------------------------------------------------------------

TEST(SearchResultSteward, StoresTheReadersStatusAndAnswersItsItems) {
  // The test keeps its own pointer to the record, so it can take out the status that the steward
  // stores while reading.
  const auto record = std::make_shared<PageReadStatus>();
  const SearchResultSteward steward(record);
  std::vector<SemanticNode> result_nodes = nodes_of({
      {Role::Document, {}, "spades - Search"},
      {Role::Landmark, 0, {}, {}, {}, 0, LandmarkKind::Main},
      {Role::Link, 1, "Best garden spades"},
  });
  // The item's url comes from this destination, so the link must have one before the page is built
  // from the nodes.
  result_nodes[2].destination = nomvel::url::parse("https://tools.example/spades");
  const SemanticSnapshot results = page_of(std::move(result_nodes));
  const SemanticSnapshot empty_page = page_of(nodes_of({{Role::Document}}));

  const auto items = steward.search_result_items(results);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].url, "https://tools.example/spades");
  // The returned items are ignored; the call is made for the status it stores. Nothing was taken
  // after the first reading, so finding the no-results status proves that the earlier results were
  // overwritten.
  steward.search_result_items(empty_page);
  EXPECT_EQ(take_read_page_status(*record), ReadPageStatus{PageStatusNoResults{.reason = 3}})
      << "each reading replaces the one before";
  steward.search_result_items(results);
  // A result becomes its title and its address on two lines, with no line break after the last
  // one.
  EXPECT_EQ(take_read_page_status(*record),
            ReadPageStatus{PageStatusResults{.data = "Best garden spades\nhttps://tools.example/spades"}});

  EXPECT_TRUE(steward.page_has_content(results));
  EXPECT_FALSE(steward.page_has_content(empty_page)) << "unreadable";
  const SemanticSnapshot no_results =
      page_of(nodes_of({{Role::Document}, {Role::Paragraph, 0, {}, "No results found for spades"}}));
  EXPECT_TRUE(steward.page_has_content(no_results)) << "a no-results page is content";

  const SemanticSnapshot cookie = cookie_page();
  // Ref 1 is the document node. The click on it is denied, and the same node, at index 0, is given
  // no operations below; the denial is a regular answer and not a Contract failure.
  const auto review = steward.review_proposed_act(click_on(1, outcome_codes(3, 0)), cookie);
  ASSERT_FALSE(review);
  EXPECT_EQ(review.error().kind, FaultKind::ActionDenied);
  const auto operations = steward.permitted_operations(cookie.frames[0].nodes[0], cookie);
  ASSERT_TRUE(operations);
  EXPECT_EQ(*operations, 0);
  EXPECT_TRUE(steward.checks_sign_in());
  EXPECT_TRUE(steward.reads_search_results());
}

// ---- the choice ---------------------------------------------------------------------------------------------------

seams::StewardChoice choice_of(seams::StewardKind kind, std::optional<SharedPageTaskState> state,
                               std::shared_ptr<PageReadStatus> record) {
  // The state and the record may each be left out, so the table can build choices that lack what
  // their kind needs.
  seams::StewardChoice choice;
  choice.kind = kind;
  choice.state = std::move(state);
  choice.may_ask = true;
  choice.read_status = std::move(record);
  return choice;
}

TEST(StewardFor, TheChosenKindOverItsSharedRecord) {
  RecordingCheck check;
  ViewsByName views;
  // The choices hold copies of this object, and the end of the test relies on the copies sharing
  // one state.
  const SharedPageTaskState state{PageTaskState{}};
  const auto record = std::make_shared<PageReadStatus>();
  const struct {
    const char* label;
    seams::StewardChoice choice;
    // The number is the position of the steward type in the returned variant, so reordering the
    // variant's types changes this column.
    std::optional<std::size_t> alternative;  // none: Contract
  } cases[] = {
      {"site work", choice_of(seams::StewardKind::SiteWork, state, {}), 0},
      {"site work without its state", choice_of(seams::StewardKind::SiteWork, {}, record), std::nullopt},
      {"a search result", choice_of(seams::StewardKind::SearchResult, {}, record), 1},
      {"a search result without its record", choice_of(seams::StewardKind::SearchResult, state, {}), std::nullopt},
      {"a signed-in read", choice_of(seams::StewardKind::SignedInRead, {}, {}), 2},
      {"a public read", choice_of(seams::StewardKind::PublicRead, {}, {}), 3},
  };
  for (const auto& c : cases) {
    // A kind that lacks its own record is refused even when the other kind's record is present:
    // site work with only a read status fails, and so does a search result with only a task state.
    // The two reading kinds need neither.
    const auto box = steward_for(c.choice, check, views);
    if (!c.alternative) {
      ASSERT_FALSE(box) << c.label;
      EXPECT_EQ(box.error().kind, FaultKind::Contract) << c.label;
      continue;
    }
    ASSERT_TRUE(box) << c.label;
    EXPECT_EQ(box->index(), *c.alternative) << c.label;
  }
  // The site-work steward works on the choice's own state.
  const auto site = steward_for(cases[0].choice, check, views);
  ASSERT_TRUE(site);
  // The flag is set through the steward and then read through the test's own state. A steward that
  // worked on a separate copy would leave the mark unset here.
  std::get<SiteWorkSteward>(*site).note_page_flags(1);
  EXPECT_TRUE(state.steward_mark());
}

}  // namespace stewards_test
