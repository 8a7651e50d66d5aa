/*
 * Checks the functions that judge an observed page: whether it shows a bot wall, is loading, blank
 * or still drawing, whether two observations describe one page, and which link may be followed.
 * The tests build small snapshots with page_node and page_of and compare answers on both sides of
 * a limit, so a moved threshold fails here. The text matchers are tried alone first, then through
 * the page predicate that applies them to node names and values. Link candidates need more than a
 * snapshot, so they run against a fake page state source and a fake navigation policy joined in a
 * BrowserContextState.
 */
#include "nomvel/agent_controller/page_predicates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/agent_controller/seams/navigation_admission.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"
#include "support/controller_fakes.hpp"
#include "support/snapshot_builders.hpp"

namespace nomvel::agent_controller {
namespace {

using SR = SnapshotRole;
using testing::page_node;
using testing::page_of;

// Puts an empty slot before the text, so a match also shows that the matcher passes over a missing
// text instead of stopping there.
bool bot_wall_text(std::string_view text) {
  const std::array<OptionalText, 2> texts{std::nullopt, text};
  return is_bot_wall_text(texts);
}
bool workspace_loading_text(std::string_view text) {
  const std::array<OptionalText, 1> texts{text};
  return is_workspace_loading_text(texts);
}

TEST(PagePredicateTest, BotWallAndWorkspaceLoadingTexts) {
  // The phrase has 13 bytes, so 84 more make 97, one past the longest text that still counts as a
  // wall. The table cuts the same string to 96 bytes and expects a match.
  const std::string long_denial = "access denied" + std::string(84, 'x');
  ASSERT_EQ(long_denial.size(), 97u);
  // Both matchers ignore letter case and surrounding spaces. A wall phrase has to open the text
  // but may be followed by more, while a loading text has to match as a whole, with closing dots
  // or an ellipsis accepted: "LOADING." passes and "loading data" does not. The bytes E2 80 A6 are
  // the UTF-8 ellipsis.
  const struct {
    std::string text;
    bool bot_wall;
    bool loading;
  } cases[] = {
      {"JUST A MOMENT...", true, false},
      {"  Just a moment, please  ", true, false},
      {"Please wait: just a moment", false, false},
      {long_denial, false, false},
      {long_denial.substr(0, 96), true, false},
      {"Loading\xE2\x80\xA6", false, true},
      {"LOADING.", false, true},
      {" loading your workspace... ", false, true},
      {"loading data", false, false},
      {"Lädt", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bot_wall_text(c.text), c.bot_wall) << c.text;
    EXPECT_EQ(workspace_loading_text(c.text), c.loading) << c.text;
  }
  const std::string_view phrases[] = {
      "just a moment",
      "performing security verification",
      "verify you are human",
      "verifying you are human",
      "please verify you are human",
      "checking your browser",
      "checking if the site connection is secure",
      "enable javascript and cookies to continue",
      "let's confirm you are human",
      "confirm you are human",
      "pardon our interruption",
      "attention required",
      "access denied",
      "please complete the security check",
      "press & hold",
      "human verification",
      "are you a human",
      "prove you are human",
  };
  // The suffix leaves the phrase at the start and stays below the 96-byte limit: the longest
  // phrases have 41 bytes, 51 with the suffix. The prefix moves the phrase off the start, which is
  // enough to refuse it.
  for (const auto phrase : phrases) {
    EXPECT_TRUE(bot_wall_text(std::string(phrase) + " then more")) << phrase;
    EXPECT_FALSE(bot_wall_text(std::string("x ") + std::string(phrase))) << phrase;
  }
  EXPECT_FALSE(is_bot_wall_text(std::array<OptionalText, 2>{}));
}

TEST(PagePredicateTest, SnapshotLookups) {
  // The excluded link stands before the usable one and shares its address, and other_case differs
  // from it by one capital letter. A lookup that ignored exclusion or folded case would return
  // index 2 or 3 instead of 4.
  auto excluded_link = page_node(SR::link, "Home", 3);
  excluded_link.destination = "https://a.example/";
  excluded_link.excluded = true;
  auto link = page_node(SR::link, "Home", 4);
  link.destination = "https://a.example/";
  auto other_case = page_node(SR::link, "Home", 5);
  other_case.destination = "https://A.example/";
  // Both document nodes carry reference 1. The one with a parent comes first in the page, so the
  // lookup has to skip it to reach the parentless one at index 1.
  auto nested_document = page_node(SR::document, std::nullopt, 1);
  nested_document.parent = 0;
  auto document = page_node(SR::document, std::nullopt, 1);
  auto fill_frame = page_node(SR::frame_boundary, std::nullopt, 6);
  fill_frame.operations = 1u << page_operation::kFill;
  auto button = page_node(SR::button, "Go", 7);
  button.operations = 1u << page_operation::kClick;
  button.second_text = "ok";
  // The pointer checks below depend on positions in this list: link is at index 4, the option at
  // 7, the button at 8. Adding or moving a node means updating those indices, the reference lists
  // and the totals together.
  const auto page = page_of({nested_document, document, excluded_link, other_case, link, fill_frame,
                             page_node(SR::landmark, "main", 8), page_node(SR::option, "A", 9), button,
                             page_node(SR::landmark, "nav", 10), page_node(SR::frame_boundary, "f", 11)});
  const auto& nodes = page.frames[0].nodes;

  EXPECT_EQ(find_link_by_address(page, "https://a.example/"), &nodes[4]);
  // Addresses are compared as exact text, so dropping the final slash finds nothing.
  EXPECT_EQ(find_link_by_address(page, "https://a.example"), nullptr);
  EXPECT_EQ(find_document_node(page, 1), &nodes[1]);
  EXPECT_EQ(find_option_node(page, 9), &nodes[7]);
  // Reference 8 exists but belongs to a landmark. The role has to match as well as the number,
  // otherwise the answer is null.
  EXPECT_EQ(find_option_node(page, 8), nullptr);
  EXPECT_EQ(find_section_start(page), &nodes[8]);
  // The second argument caps the result: 0 gives an empty list, 1 keeps the first landmark in page
  // order, and 9 returns the two that exist.
  EXPECT_EQ(landmark_references(nodes, 0), std::vector<std::uint16_t>{});
  EXPECT_EQ(landmark_references(nodes, 1), std::vector<std::uint16_t>{8});
  EXPECT_EQ(landmark_references(nodes, 9), (std::vector<std::uint16_t>{8, 10}));
  EXPECT_EQ(frame_boundary_references(nodes), (std::vector<std::uint16_t>{6, 11}));
  EXPECT_EQ(node_count(page), 11u);
  // Three "Home" links give 12 bytes, then main 4, A 1, Go 2, its value ok 2, nav 3 and f 1, in
  // total 25. The excluded link is part of the sum.
  EXPECT_EQ(snapshot_text_bytes(page), 4u * 3 + 4 + 1 + 2 + 2 + 3 + 1);  // names and the one value

  std::vector<std::uint16_t> visited;
  // Records which nodes the walk offers. Since it returns false, the walk's own result stays false
  // even though node 4 was found, so that result tells what the visitor answered and not whether a
  // node matched.
  const auto visit_all = [&](const SnapshotNode& node) {
    visited.push_back(node.id);
    return false;
  };
  EXPECT_FALSE(visit_nodes_with_reference(page, 4, visit_all));
  EXPECT_FALSE(visit_nodes_with_reference(page, 1, visit_all));  // no address
  EXPECT_EQ(visited, std::vector<std::uint16_t>{4});
  // Reference 3 is the excluded link: exclusion hides a node from the address lookup but not from
  // this walk.
  EXPECT_TRUE(visit_nodes_with_reference(page, 3, [](const SnapshotNode&) { return true; }));

  // A dialog anywhere, or one excluded node, is a covering layer.
  EXPECT_TRUE(has_dialog_or_excluded_node(page));
  EXPECT_FALSE(has_dialog_or_excluded_node(page_of({link, button})));
  // The dialog goes into the second frame, because a check that looked at the main frame alone
  // would miss it.
  auto two_frames = page_of({link});
  two_frames.frames.push_back(SnapshotFrame{{page_node(SR::dialog)}});
  EXPECT_TRUE(has_dialog_or_excluded_node(two_frames));
}

TEST(PagePredicateTest, PermittedOperationsAndSignInPaths) {
  SnapshotNode node;
  node.operations = 0b0000'1011;  // 0, 1, 3
  const std::uint8_t all[] = {3, 0, 1, 2, 9};
  // An operation stays when both the node's bits and the mask hold it, and the answer keeps the
  // order of the requested list: {3, 0, 1, 2, 9} becomes {3, 0, 1}. Setting the flag drops
  // operation 0, and the mask 0b11 drops 3.
  EXPECT_EQ(permitted_operations(node, all, 0xFF, false), (std::vector<std::uint8_t>{3, 0, 1}));
  EXPECT_EQ(permitted_operations(node, all, 0xFF, true), (std::vector<std::uint8_t>{3, 1}));
  EXPECT_EQ(permitted_operations(node, all, 0b0000'0011, false), (std::vector<std::uint8_t>{0, 1}));

  // A whole path segment has to match, in any letter case and at any depth, with or without a
  // leading slash. That is why "login-help" is refused although it begins with a sign-in word.
  EXPECT_TRUE(is_sign_in_path("/account/Login"));
  EXPECT_TRUE(is_sign_in_path("oauth"));
  EXPECT_FALSE(is_sign_in_path("/login-help/faq"));
  EXPECT_FALSE(is_sign_in_path("/"));
}

TEST(PagePredicateTest, MainFrameChangesOnlyWithinOnePage) {
  const ObservedPageRecord page{{1, 2}, 9, {{{5}, 0, 3, "https://a.example/"}, {{6}, 1, 1, "https://b.example/"}}};
  // The page, document and frame-list variants are copied from grown, whose node count already
  // differs. They would report a change if their second difference did not stop the comparison, so
  // each false result tests its own guard. other_frame_only starts from page, because a change in
  // a second frame alone has to be ignored.
  auto grown = page;
  grown.frames[0].node_count = 4;
  auto other_frame_only = page;
  other_frame_only.frames[1].address = "https://c.example/";
  auto other_page = grown;
  other_page.page_identity[1] = 3;
  auto other_document = grown;
  other_document.document_key = 10;
  auto fewer_frames = grown;
  fewer_frames.frames.pop_back();
  const ObservedPageRecord empty{{1, 2}, 9, {}};
  EXPECT_FALSE(main_frame_changed(page, page));
  EXPECT_TRUE(main_frame_changed(page, grown));
  EXPECT_FALSE(main_frame_changed(page, other_frame_only));
  EXPECT_FALSE(main_frame_changed(page, other_page));
  EXPECT_FALSE(main_frame_changed(page, other_document));
  EXPECT_FALSE(main_frame_changed(page, fewer_frames));
  // Without frames there is no main frame to compare, and the answer is false.
  EXPECT_FALSE(main_frame_changed(empty, empty));

  auto snapshot = page_of({page_node(SR::link), page_node(SR::paragraph)});
  snapshot.frames[0].identity = {5};
  snapshot.frames[0].position = 2;
  snapshot.frames[0].address = "https://a.example/";
  // The node count in the summary comes from the two nodes present; identity, position and address
  // are carried over from the frame.
  EXPECT_EQ(frame_summaries(snapshot), (std::vector<PageFrameSummary>{{{5}, 2, 2, "https://a.example/"}}));
}

TEST(PagePredicateTest, BotWallPages) {
  const auto frame = page_node(SR::frame_boundary);
  const auto wall_name = page_node(SR::heading, "Verify you are human");
  const auto plain = page_node(SR::paragraph, "Welcome");
  const std::string text_63(63, 'a');
  // Without a wall phrase, a page counts as a wall when it has a frame boundary, at most four
  // nodes and less than 64 bytes of text. "Welcome" has 7 bytes, so the second row reaches 63 + 7
  // + 7 = 77 and fails, while the third has 21 and passes.
  const struct {
    const char* label;
    std::vector<SnapshotNode> nodes;
    bool wall;
  } cases[] = {
      {"lone frame", {frame}, true},
      {"four nodes with a frame and 63 bytes", {frame, page_node(SR::paragraph, text_63), plain, plain}, false},
      {"four nodes with a frame and little text", {frame, plain, plain, plain}, true},
      {"four nodes without a frame", {plain, plain, plain, plain}, false},
      {"five nodes with a frame", {frame, plain, plain, plain, plain}, false},
      {"a frame beside 63 bytes", {frame, page_node(SR::paragraph, text_63)}, true},
      {"a frame beside 64 bytes", {frame, page_node(SR::paragraph, text_63 + "a")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(page_shows_bot_wall(page_of(c.nodes)), c.wall) << c.label;

  // A wall phrase needs no frame boundary but is accepted only on pages of up to 48 nodes. The 47
  // plain nodes plus the heading reach that limit, and one more node at the front passes it.
  std::vector<SnapshotNode> nodes(47, plain);
  nodes.push_back(wall_name);
  EXPECT_TRUE(page_shows_bot_wall(page_of(nodes)));
  nodes.insert(nodes.begin(), plain);
  EXPECT_FALSE(page_shows_bot_wall(page_of(nodes)));  // 49 nodes
  // The phrase may also stand in a node's second text. Five nodes without a frame boundary rule
  // out the small-page route, so the true result can come only from that text.
  auto valued = plain;
  valued.second_text = "Checking your browser before accessing";
  EXPECT_TRUE(page_shows_bot_wall(page_of({plain, plain, plain, plain, valued})));
}

TEST(PagePredicateTest, LoadingPages) {
  auto spinner = page_node(SR::progress);
  spinner.progress_indeterminate = true;
  auto bar = spinner;
  bar.progress_indeterminate = false;
  auto named_spinner = spinner;
  named_spinner.name = "busy";
  auto action = page_node(SR::button, "Save");
  action.operations = 1u << page_operation::kPress;
  auto excluded_action = action;
  excluded_action.excluded = true;
  auto scroll_only = action;
  scroll_only.operations = 1u << 4;
  const auto plain = page_node(SR::paragraph, "Text");
  const auto loading = page_node(SR::status, "Loading\xE2\x80\xA6");

  // Seventeen plain nodes are already too many for the route where a loading text alone decides.
  // Spinners still decide on a large page: three against two actions is loading, three against
  // three is not.
  std::vector<SnapshotNode> large(17, plain);
  auto large_loading = large;
  large_loading.push_back(loading);
  auto large_spinners = large;
  large_spinners.insert(large_spinners.end(), {spinner, spinner, spinner, action, action});
  auto large_spinners_outnumbered = large_spinners;
  large_spinners_outnumbered.push_back(action);

  // At least three spinners are needed, and they have to outnumber the actions. A spinner counts
  // when it is indeterminate and unnamed, so the row with bar and named_spinner has two, not four.
  // In the row with excluded and scroll-only buttons, one of four buttons counts, and three
  // spinners exceed it.
  const struct {
    const char* label;
    std::vector<SnapshotNode> nodes;
    bool loading;
  } cases[] = {
      {"three spinners, nothing to act on", {spinner, spinner, spinner}, true},
      {"two spinners", {spinner, spinner}, false},
      {"three spinners, three actions", {spinner, spinner, spinner, action, action, action}, false},
      {"excluded and scroll-only actions do not count",
       {spinner, spinner, spinner, action, excluded_action, scroll_only, scroll_only},
       true},
      {"determinate or named progress does not count", {spinner, spinner, bar, named_spinner}, false},
      {"a small page saying it loads", {plain, loading}, true},
      {"a large page saying it loads", large_loading, false},
      {"a large page with more spinners than actions", large_spinners, true},
      {"a large page with as many actions", large_spinners_outnumbered, false},
      {"an ordinary small page", {plain, action}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(page_looks_loading(page_of(c.nodes)), c.loading) << c.label;
  // The same words count in a status node and not in a paragraph, so ordinary prose about
  // searching does not make a page look busy.
  EXPECT_TRUE(any_loading_indicator(page_of({plain, page_node(SR::status, "Searching flights")})));
  EXPECT_FALSE(any_loading_indicator(page_of({page_node(SR::paragraph, "Searching flights")})));
}

TEST(PagePredicateTest, BlankPagesCountNodesFrameBoundariesAndText) {
  const std::string text63(63, 'x');
  // Blank means at most three nodes, less than 64 bytes of text and no frame boundary. The rows
  // break one condition at a time; a frame boundary is enough on its own, as its content may lie
  // in another frame. A snapshot with no frames at all is blank too.
  const struct {
    const char* name;
    SemanticSnapshot snapshot;
    bool blank;
  } cases[] = {
      {"empty", SemanticSnapshot{}, true},
      {"three nodes, 63 bytes",
       page_of({page_node(SR::paragraph, text63), page_node(SR::group, {}), page_node(SR::group, {})}), true},
      {"three nodes, 64 bytes",
       page_of({page_node(SR::paragraph, text63 + "x"), page_node(SR::group, {}), page_node(SR::group, {})}), false},
      {"a frame boundary",
       page_of({page_node(SR::group, {}), page_node(SR::frame_boundary, {}), page_node(SR::group, {})}), false},
      {"four nodes",
       page_of(
           {page_node(SR::group, {}), page_node(SR::group, {}), page_node(SR::group, {}), page_node(SR::group, {})}),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_looks_blank(c.snapshot), c.blank) << c.name;
}

TEST(PagePredicateTest, APageStillDrawingIsSmallAskedForEarlyAndLeftToTheController) {
  // Nodes count across frames: 20 in the first and 3 in the second make 23.
  SemanticSnapshot small = page_of(std::vector<SnapshotNode>(20));
  small.frames.push_back(SnapshotFrame{std::vector<SnapshotNode>(3)});
  SemanticSnapshot larger = small;
  // larger is a copy, so this extra node brings it to 24 and leaves small at 23.
  larger.frames.back().nodes.emplace_back();
  // The first row meets the four conditions together: reason 2, fewer than two earlier asks, fewer
  // than 24 nodes and verdict 7. The asks value counts from zero, so 2 is the third ask and ends
  // the waiting.
  const struct {
    const char* name;
    std::uint8_t reason;
    std::uint8_t asks;
    const SemanticSnapshot* snapshot;
    std::uint8_t verdict;
    bool drawing;
  } cases[] = {
      {"reason 2, first ask, 23 nodes, verdict 7", 2, 0, &small, 7, true},
      {"the second ask", 2, 1, &small, 7, true},
      {"the third ask", 2, 2, &small, 7, false},
      {"24 nodes", 2, 0, &larger, 7, false},
      {"another reason", 0, 0, &small, 7, false},
      {"a verdict of its own", 2, 0, &small, 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_still_drawing(c.reason, c.asks, *c.snapshot, c.verdict), c.drawing) << c.name;
  }
}

TEST(PagePredicateTest, SameObservedPageNeedsEveryFrameLookedAtAgain) {
  PageObservation first;
  first.page_identity = {1, 2};
  first.context_identity = 3;
  first.document_identity = 4;
  first.snapshot_generation = 10;
  first.snapshot = page_of({page_node(SR::link)});
  first.snapshot.frames[0].identity = {7};
  first.snapshot.frames[0].generation = 5;
  first.snapshot.frames.push_back(SnapshotFrame{{}, {8}, 2});
  // A valid second look has the same identities and node counts, but its snapshot generation and
  // the generation of each frame have moved forward: 10 to 11, 5 to 6 and 2 to 3.
  auto later = first;
  later.snapshot_generation = 11;
  later.snapshot.frames[0].generation = 6;
  later.snapshot.frames[1].generation = 3;
  EXPECT_TRUE(same_observed_page(first, later));

  const auto context_fault = std::unexpected(ControllerFaultKind::of(FaultKind::Context));
  // Each change spoils one property of a fresh copy of later, and the answer is a Context fault
  // whichever it is. Frame generations have to rise strictly: staying at 2 is refused, and so is
  // going back from 5 to 4.
  const struct {
    const char* label;
    void (*change)(PageObservation&);
  } changes[] = {
      {"same snapshot generation", [](PageObservation& o) { o.snapshot_generation = 10; }},
      {"a frame generation that stays", [](PageObservation& o) { o.snapshot.frames[1].generation = 2; }},
      {"a frame generation that goes back", [](PageObservation& o) { o.snapshot.frames[0].generation = 4; }},
      {"another page", [](PageObservation& o) { o.page_identity[0] = 9; }},
      {"another context", [](PageObservation& o) { o.context_identity = 9; }},
      {"another document", [](PageObservation& o) { o.document_identity = 9; }},
      {"another frame", [](PageObservation& o) { o.snapshot.frames[0].identity = {9}; }},
      {"another node count", [](PageObservation& o) { o.snapshot.frames[1].nodes.emplace_back(); }},
      {"a frame fewer", [](PageObservation& o) { o.snapshot.frames.pop_back(); }},
  };
  for (const auto& c : changes) {
    auto changed = later;
    c.change(changed);
    EXPECT_EQ(same_observed_page(first, changed), context_fault) << c.label;
  }
}

// Stands in for the navigation policy. Its verdict and web_class are set by the test, and the
// scope holds every host except outside.example.
class FakeNavigationAdmission final : public NavigationAdmission {
 public:
  std::optional<url::Url> parse_web_url(std::string_view text) override {
    // The text is recorded before parsing, so refused links are listed too and a test can see the
    // exact string handed over.
    parsed.emplace_back(text);
    auto address = url::parse(text);
    if (!address || (address->scheme() != "https" && address->scheme() != "http")) return std::nullopt;
    return address;
  }
  std::uint8_t admit_navigation(const url::Url&) override { return verdict; }
  bool address_in_class(std::uint8_t address_class, const url::Url&) override {
    return address_class == kWebAddressClass && web_class;
  }
  bool scope_contains(const WorkPageState&, const url::Url& address) override {
    return address.host() != "outside.example";
  }
  std::vector<std::string> parsed;
  std::uint8_t verdict = kNavigationAdmitted;
  bool web_class = true;
};

TEST(PagePredicateTest, CandidateNavigationAddress) {
  const auto pages = std::make_shared<testing::FakePageStateSource>();
  const auto policy = std::make_shared<FakeNavigationAdmission>();
  BrowserContextState state;
  state.page_states = pages;
  state.navigation = policy;
  // The fakes are shared by the rows and changed in place, so each row has to start from this
  // state, or one refusal would leak into the next.
  const auto reset = [&] {
    pages->state.state = kPageStateReady;
    pages->state.address = url::parse("https://a.example/list");
    policy->verdict = kNavigationAdmitted;
    policy->web_class = true;
    policy->parsed.clear();
  };
  const auto candidate = [&](std::string_view link) -> std::optional<std::string> {
    const auto address = candidate_navigation_address(state, link);
    if (!address) return std::nullopt;
    return std::string(address->href());
  };

  // A fragment starting with "#/" or "#!" is kept, as such links can select a view within an
  // application. A plain anchor is cut off before the link is compared with the current page, so
  // "/list#top" becomes "/list", where the page already is, and gives no candidate.
  const struct {
    const char* link;
    std::optional<std::string> answer;
  } links[] = {
      {"https://a.example/item/1", "https://a.example/item/1"},
      {"https://a.example/app#/orders", "https://a.example/app#/orders"},
      {"https://a.example/app#!orders", "https://a.example/app#!orders"},
      {"https://a.example/item/1#top", "https://a.example/item/1"},
      {"https://a.example/list#top", std::nullopt},  // the current page once its anchor goes
      {"https://outside.example/", std::nullopt},
      {"mailto:a@a.example", std::nullopt},
  };
  for (const auto& l : links) {
    reset();
    EXPECT_EQ(candidate(l.link), l.answer) << l.link;
  }
  reset();
  candidate("https://a.example/item/1#top");
  // The anchor is already gone when the policy parses the link, and one parse is enough.
  EXPECT_EQ(policy->parsed, std::vector<std::string>{"https://a.example/item/1"});

  // The link is one that the table above accepts, so the single change in each row is what turns
  // the answer to none.
  const struct {
    const char* label;
    void (*change)(WorkPageState&, FakeNavigationAdmission&);
  } refusals[] = {
      {"page state not ready", [](WorkPageState& s, FakeNavigationAdmission&) { s.state = 2; }},
      {"no page", [](WorkPageState& s, FakeNavigationAdmission&) { s.address.reset(); }},
      {"policy answer 3", [](WorkPageState&, FakeNavigationAdmission& p) { p.verdict = 3; }},
      {"policy answer 5", [](WorkPageState&, FakeNavigationAdmission& p) { p.verdict = 5; }},
      {"not a web address", [](WorkPageState&, FakeNavigationAdmission& p) { p.web_class = false; }},
  };
  for (const auto& r : refusals) {
    reset();
    r.change(pages->state, *policy);
    EXPECT_EQ(candidate("https://a.example/item/1"), std::nullopt) << r.label;
  }
  reset();
  // A context without a navigation policy gives no candidate, even with a ready page: a missing
  // policy is not read as permission.
  BrowserContextState without_policy;
  without_policy.page_states = pages;
  EXPECT_EQ(candidate_navigation_address(without_policy, "https://a.example/item/1"), std::nullopt);
}

}  // namespace
}  // namespace nomvel::agent_controller
