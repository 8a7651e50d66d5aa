#include "nomvel/work_composition/open_objective/site_work/node_selection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "node_table.hpp"
#include "nomvel/work_composition/open_objective/read_interactions/element_tests.hpp"

namespace node_selection_test {

using namespace nomvel::work_composition::open_objective;
using namespace node_table;
using Role = SemanticRole;
using Act = NativeActivation;

// A stand-in for the consent rules' notice kind, by the control's exact name.
std::uint8_t kind_by_name(const SemanticNode& node, const SemanticFrame&) {
  static const std::map<std::string, std::uint8_t> kinds = {
      {"Reject all", 0}, {"OK", 1}, {"Accept all", 2}, {"Manage settings", 3}};
  const auto found = node.name ? kinds.find(*node.name) : kinds.end();
  return found == kinds.end() ? kConsentKindNone : found->second;
}

std::vector<SemanticNode> notice(std::initializer_list<const char*> buttons) {
  std::vector<Row> rows{
      {Role::Document, {}, "Shop"}, {Role::Dialog, 0, "Notice"}, {Role::Paragraph, 1, {}, "We use cookies."}};
  for (const char* name : buttons) rows.push_back({Role::Button, 1, name, {}, Act::PlainButton});
  std::vector<SemanticNode> nodes;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SemanticNode node = node_of(rows[i]);
    node.ref = static_cast<std::uint16_t>(i + 1);
    node.runtime_key = node.ref;
    node.depth = i == 0 ? 0 : (i == 1 ? 1 : 2);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

TEST(PickConsentAnswer, RejectBeforeAcknowledgeAmongUsableControls) {
  const NodeAnswer fallback{99, 7};
  const auto change = [](std::size_t i, std::function<void(SemanticNode&)> f) {
    return [i, f](std::vector<SemanticNode>& nodes) { f(nodes[i]); };
  };
  const struct {
    const char* label;
    std::vector<SemanticNode> nodes;
    NodeAnswer expected;
    std::function<void(std::vector<SemanticNode>&)> edit = {};
  } cases[] = {
      {"accept and OK: the acknowledging control", notice({"Accept all", "OK"}), {5, 1}},
      {"reject after it wins", notice({"Accept all", "OK", "Reject all"}), {6, 0}},
      {"reject before it wins", notice({"Reject all", "Accept all", "OK"}), {4, 0}},
      {"a disabled reject control",
       notice({"OK", "Reject all"}),
       {4, 1},
       change(4, [](SemanticNode& n) { n.states = kStateDisabled; })},
      {"a reject control without a box",
       notice({"OK", "Reject all"}),
       {4, 1},
       change(4, [](SemanticNode& n) { n.rect.reset(); })},
      {"a reject control that is not public",
       notice({"OK", "Reject all"}),
       {4, 1},
       change(4, [](SemanticNode& n) { n.sensitivity = Sensitivity::Sensitive; })},
      {"a reject control that takes no click",
       notice({"OK", "Reject all"}),
       {4, 1},
       change(4, [](SemanticNode& n) { n.operations = kOpScroll; })},
      {"only accept and manage: the default unchanged", notice({"Accept all", "Manage settings"}), fallback},
  };
  for (const auto& c : cases) {
    std::vector<SemanticNode> nodes = c.nodes;
    if (c.edit) c.edit(nodes);
    const SemanticSnapshot page = page_of(nodes);
    EXPECT_EQ(pick_consent_answer(page.frames[0].nodes, page.frames[0], fallback, kind_by_name), c.expected) << c.label;
  }
}

TEST(PickReadNoticeAnswer, RejectButtonBeforeAcceptButtonInsideACookieDialog) {
  const NodeAnswer fallback{0, 9};
  const struct {
    const char* label;
    std::vector<SemanticNode> nodes;
    NodeAnswer expected;
  } cases[] = {
      {"accept then reject", notice({"Accept all", "Reject all"}), {5, kNoticeRankReject}},
      {"accept only", notice({"Manage settings", "Accept all"}), {5, kNoticeRankAccept}},
      {"no ranked button", notice({"Manage settings", "Newsletter"}), fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_read_notice_answer(page_of(c.nodes), fallback), c.expected) << c.label;

  std::vector<SemanticNode> no_cookies = notice({"Accept all", "Reject all"});
  no_cookies[2].text = "Sign up for our letters.";
  EXPECT_EQ(pick_read_notice_answer(page_of(no_cookies), fallback), fallback) << "a dialog without cookie words";
  std::vector<SemanticNode> disabled = notice({"Accept all", "Reject all"});
  disabled[4].states = kStateDisabled;
  EXPECT_EQ(pick_read_notice_answer(page_of(disabled), fallback), (NodeAnswer{4, kNoticeRankAccept}));
  EXPECT_EQ(pick_read_notice_answer(SemanticSnapshot{}, fallback), fallback) << "no frame";
}

TEST(PickOverlayClose, FirstBoxedCandidateThatIsNoConsentControl) {
  SemanticSnapshot page = page_of(notice({"Accept all", "Close", "No thanks", "OK"}));
  const SemanticFrame& frame = page.frames[0];
  page.frames[0].nodes[4].rect.reset();  // "Close" has no box
  const struct {
    const char* label;
    std::vector<std::size_t> candidates;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"the consent control and the unboxed one are passed over", {3, 4, 5, 6}, 5},
      {"only consent controls", {3, 6}, std::nullopt},
      {"an index past the list", {40, 5}, 5},
      {"no candidates", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_overlay_close(frame, c.candidates, kind_by_name), c.expected) << c.label;
}

SemanticNode field(std::size_t value_bytes, const char* name = "Message") {
  SemanticNode node = node_of({Role::Textbox, {}, name, {}, Act::None, kOpFill});
  node.value = std::string(value_bytes, 'x');
  return node;
}

TEST(LongestTextEntry, ContentEditableHostThenLengthThenTheLaterNode) {
  SemanticNode host = node_of({Role::Group, {}, "Editor"});
  host.editable = EditableStructure{.child_count = 1, .child_kinds = kChildKindText};
  host.value = std::string(10, 'h');
  SemanticNode plain = node_of({Role::Paragraph, {}, "Body"});
  plain.value = std::string(900, 'p');
  const auto is_search = [](const SemanticNode& node) { return node.name == "Search"; };
  const struct {
    const char* label;
    std::vector<SemanticNode> nodes;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"the longer value", {field(40), field(120)}, 1},
      {"the content-editable host beats both", {field(40), host, field(120)}, 1},
      {"equal lengths: the later", {field(60), field(60)}, 1},
      {"a search field is never taken", {field(500, "Search"), field(3)}, 1},
      {"a node that takes no text", {plain, field(3)}, 1},
      {"no value", {field(0)}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<TextEntry> entry = longest_text_entry(c.nodes, is_search);
    ASSERT_EQ(entry.has_value(), c.expected.has_value()) << c.label;
    if (!entry) continue;
    EXPECT_EQ(entry->index, *c.expected) << c.label;
    EXPECT_EQ(entry->value, *value_text(c.nodes[*c.expected])) << c.label;
  }
}

TEST(FieldHoldsText, PrefixOfAtLeast24BytesOrTheWholeText) {
  const std::string expected(200, 'e');
  const auto frame_with = [](std::string value, Sensitivity sensitivity = Sensitivity::Public) {
    SemanticNode node = node_of({Role::Textbox, {}, "Message", {}, Act::None, kOpFill});
    node.value = std::move(value);
    node.sensitivity = sensitivity;
    return page_of({std::move(node)}).frames[0];
  };
  const std::string long_value(5000, 'a');
  const struct {
    const char* label;
    SemanticFrame frame;
    std::string text;
    bool holds;
  } cases[] = {
      {"its first 30 bytes", frame_with(expected.substr(0, 30)), expected, true},
      {"its first 10 bytes", frame_with(expected.substr(0, 10)), expected, false},
      {"an exact 10-byte match", frame_with("abcdefghij"), "abcdefghij", true},
      {"an empty value", frame_with(""), "abc", false},
      {"an empty text", frame_with("abc"), "", false},
      {"compared on the first 4,096 bytes", frame_with(long_value), std::string(4096, 'a') + "b", true},
      {"a difference inside them", frame_with(long_value), std::string(4000, 'a') + "b", false},
      {"a field that is not public", frame_with(expected, Sensitivity::Sensitive), expected, false},
  };
  for (const auto& c : cases) {
    const SemanticFrame frames[] = {page_of({}).frames[0], c.frame};
    EXPECT_EQ(field_holds_text(frames, c.text), c.holds) << c.label;
  }
}

TEST(PageTexts, AddressesItemsAndLines) {
  std::vector<SemanticNode> nodes = nodes_of({
      {Role::Paragraph, {}, {}, "Write to Ann@x.com"},
      {Role::Paragraph, {}, "ann@x.com"},
      {Role::Paragraph, {}, {}, "Only here: eve@x.com"},
      {Role::Textbox, {}, "To"},
      {Role::Textbox, {}, "Cc"},
  });
  nodes[2].sensitivity = Sensitivity::Secret;
  nodes[3].value = std::string("cy@x.com");
  nodes[4].value = std::string("tom@x.com");
  EXPECT_EQ(page_email_addresses(nodes, 4, {"zed@x.com", "cy@x.com"}),
            (std::vector<std::string>{"zed@x.com", "cy@x.com", "ann@x.com"}));

  const std::vector<std::string> current{"Message sent", "Hello", "Reply sent", "Note sent"};
  const std::vector<std::string> baseline{"Message sent"};
  const auto completion = [](std::string_view text) { return text.ends_with(" sent"); };
  EXPECT_EQ(first_new_item(current, baseline, completion), "Reply sent");
  EXPECT_EQ(first_new_item(baseline, baseline, completion), std::nullopt);

  const std::vector<SemanticNode> composer =
      nodes_of({{Role::Textbox, {}, "To Ann"}, {Role::Button, {}, "Send"}, {Role::Textbox, {}, "To Bob"}});
  const auto name_after_to = [](const SemanticNode& node) -> std::optional<std::string> {
    if (node.role != Role::Textbox || !node.name || !node.name->starts_with("To ")) return std::nullopt;
    return node.name->substr(3);
  };
  EXPECT_EQ(recipient_names(std::span(composer).first(2), composer[2], name_after_to),
            (std::vector<std::string>{"Ann", "Bob"}));

  const std::vector<std::string> texts{"a@b", "none", "@", "x"};
  EXPECT_EQ(texts_with_at_sign(texts), (std::vector<std::string_view>{"a@b", "@"}));

  const ConsentDetail details[] = {{"Price", "12 EUR"}, {"To", "Ann"}};
  EXPECT_EQ(detail_lines("Order", details), (std::vector<std::string>{"Order", "Price: 12 EUR", "To: Ann"}));
  EXPECT_EQ(detail_lines(std::nullopt, std::span(details).first(1)), (std::vector<std::string>{"Price: 12 EUR"}));

  const std::pair<std::string, std::string> exchanges[] = {{"hi", "hello"}, {"", "ok"}};
  EXPECT_EQ(transcript_lines(exchanges),
            (std::vector<std::string>{"Person: hi\nNomvel: hello", "Person: \nNomvel: ok"}));
}

TEST(PageTexts, MentionsOfCookiesAndCommitments) {
  EXPECT_TRUE(mentions_cookies("We use cookies", "Newsletter")) << "the first text decides when it matches";
  EXPECT_TRUE(mentions_cookies("Newsletter", "Cookies"));
  EXPECT_FALSE(mentions_cookies(std::nullopt, std::nullopt));
  EXPECT_TRUE(mentions_commitment("Please SIGN IN to see prices", std::nullopt));
  EXPECT_TRUE(mentions_commitment("Prices", "Place order"));
  EXPECT_FALSE(mentions_commitment("signing in", "confirm."));
}

class Requests : public nomvel::work_composition::seams::PageAssistRequests {
 public:
  std::optional<nomvel::work_composition::seams::PageAssistRequestTexts> find(
      const nomvel::work_composition::seams::PageAssistRequestKey& key) const override {
    if (key.conversation == "c1" && key.request == 2) return {{"Styling the page", "ended"}};
    return std::nullopt;
  }
};

TEST(PageAssistTexts, RequestNoticesOfKnownKeys) {
  using nomvel::work_composition::seams::PageAssistRequestKey;
  const PageAssistRequestKey keys[] = {{"c1", 1}, {"c1", 2}, {"c2", 2}};
  const auto notices = pending_request_notices(keys, Requests{});
  ASSERT_EQ(notices.size(), 1u) << "unknown keys give no notice";
  EXPECT_EQ(notices[0].title, "Styling the page");
}

}  // namespace node_selection_test
