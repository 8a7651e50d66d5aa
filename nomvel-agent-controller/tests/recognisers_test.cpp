/*
 * Checks the page recognisers against small hand-built snapshots, so no browser, network or real
 * time is involved. A test makes nodes, gives some of them a box, puts them in one frame and hands
 * the snapshot, or a single node, to the function under test. The larger tests walk tables whose
 * rows sit on both sides of a limit, such as 289 and 290 wide, so a shifted threshold breaks a
 * named row. The tests share no mutable state and can run in any order.
 */
#include "nomvel/agent_controller/recognisers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nomvel::agent_controller {
namespace {

using SR = SnapshotRole;

// Sets just the role and the two texts. Box, states, secret mark and destination keep their
// defaults, so a test that depends on one of them has to set it on the returned node.
SnapshotNode recogniser_node(SR role, std::optional<std::string> name = std::nullopt,
                             std::optional<std::string> second = std::nullopt) {
  SnapshotNode node;
  node.role = role;
  node.name = std::move(name);
  node.second_text = std::move(second);
  return node;
}

// Takes the node by value, so the caller's node stays without a box. The default width of 300 lies
// above the 290 at which the recaptcha row turns from Suspect to Wall.
SnapshotNode recogniser_boxed(SnapshotNode node, float width = 300) {
  node.box = SnapshotNodeBox{0, 0, width, 80};
  return node;
}

// Puts all nodes in a single frame. A snapshot with no frame at all cannot be made here, which is
// why the tables use a plain SemanticSnapshot{} for that case.
SemanticSnapshot recogniser_page(std::vector<SnapshotNode> nodes) {
  SemanticSnapshot snapshot;
  snapshot.frames.push_back(SnapshotFrame{std::move(nodes)});
  return snapshot;
}

std::vector<SnapshotNode> recogniser_copies(const SnapshotNode& node, std::size_t count) {
  return std::vector<SnapshotNode>(count, node);
}

TEST(BotWallTest, SignsFollowTheirPhrasesLimitsAndTheBarePageRule) {
  const auto robot = recogniser_node(SR::paragraph, "are you a robot");
  const auto document = recogniser_node(SR::document);
  const auto frame = recogniser_node(SR::frame_boundary);
  SnapshotNode stated = recogniser_node(SR::button);
  // Sets bit 1 and leaves bit 0 clear. The row using this button has three nodes, the same number
  // as the heading row, so the state and not the node count is what it exercises.
  stated.states = 0b10;
  struct Case {
    const char* name;
    SemanticSnapshot snapshot;
    BotWallSign sign;
  };
  // The long-text rows count bytes: "are you a robot" is 15, so 82 more make 97 and the phrase is
  // ignored, while 81 more make 96 and it still gives Wall. Likewise 64 bytes of text stop a page
  // from being bare and 63 do not.
  const Case cases[] = {
      {"49 nodes with a sure phrase", recogniser_page(recogniser_copies(robot, 49)), BotWallSign::Clear},
      {"5 nodes with a sure phrase", recogniser_page(recogniser_copies(robot, 5)), BotWallSign::Wall},
      {"a bare document and frame", recogniser_page({document, frame}), BotWallSign::Suspect},
      {"a heading makes it a page", recogniser_page({document, frame, recogniser_node(SR::heading)}),
       BotWallSign::Clear},
      {"a node with a first state flag makes it a page", recogniser_page({document, frame, stated}),
       BotWallSign::Clear},
      {"five nodes are more than a bare frame",
       recogniser_page({document, frame, recogniser_node(SR::group), recogniser_node(SR::group),
                        recogniser_node(SR::group)}),
       BotWallSign::Clear},
      {"no frame boundary", recogniser_page({document, recogniser_node(SR::group)}), BotWallSign::Clear},
      {"no frames at all", SemanticSnapshot{}, BotWallSign::Clear},
      {"client challenge alone", recogniser_page({recogniser_node(SR::heading, "Client Challenge")}),
       BotWallSign::Clear},
      {"client challenge while verifying",
       recogniser_page({recogniser_node(SR::heading, "client challenge"),
                        recogniser_node(SR::paragraph, "Verifying your browser, please hold")}),
       BotWallSign::Suspect},
      {"verifying alone", recogniser_page({recogniser_node(SR::paragraph, "example.test is verifying your browser")}),
       BotWallSign::Clear},
      {"97 bytes starting with a sure phrase",
       recogniser_page({recogniser_node(SR::paragraph, "are you a robot" + std::string(82, 'x'))}), BotWallSign::Clear},
      {"96 bytes starting with a sure phrase",
       recogniser_page({recogniser_node(SR::paragraph, "are you a robot" + std::string(81, 'x'))}), BotWallSign::Wall},
      {"case and blanks around a sure phrase", recogniser_page({recogniser_node(SR::paragraph, "  Press AND hold  ")}),
       BotWallSign::Wall},
      {"a sure phrase in the second text", recogniser_page({recogniser_node(SR::button, "Go", "I'm not a robot")}),
       BotWallSign::Wall},
      {"a weak phrase", recogniser_page({recogniser_node(SR::paragraph, "Just a moment...")}), BotWallSign::Suspect},
      {"recaptcha 289 wide", recogniser_page({recogniser_boxed(recogniser_node(SR::frame_boundary, "ReCAPTCHA"), 289)}),
       BotWallSign::Suspect},
      {"recaptcha 290 wide", recogniser_page({recogniser_boxed(recogniser_node(SR::frame_boundary, "ReCAPTCHA"), 290)}),
       BotWallSign::Wall},
      {"recaptcha without a box", recogniser_page({recogniser_node(SR::frame_boundary, "recaptcha")}),
       BotWallSign::Suspect},
      {"a device check frame", recogniser_page({recogniser_node(SR::frame_boundary, "Device check")}),
       BotWallSign::Suspect},
      {"an hcaptcha frame", recogniser_page({recogniser_node(SR::frame_boundary, "widget containing hCaptcha")}),
       BotWallSign::Wall},
      {"a bare frame with 64 bytes of text",
       recogniser_page({document, recogniser_node(SR::frame_boundary, std::string(64, 'a'))}),
       BotWallSign::Clear},
      {"a bare frame with 63 bytes of text",
       recogniser_page({document, recogniser_node(SR::frame_boundary, std::string(63, 'a'))}),
       BotWallSign::Suspect},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assess_bot_wall(c.snapshot), c.sign) << c.name;
  }
  // The settle wait's reading: Suspect 0, Wall 1, Clear 2.
  EXPECT_EQ(classify_page_substance(recogniser_page({document, frame})), 0);
  EXPECT_EQ(classify_page_substance(recogniser_page(recogniser_copies(robot, 5))), 1);
  // A snapshot without frames reads the same as a page with real content, not as a suspect one.
  EXPECT_EQ(classify_page_substance(SemanticSnapshot{}), 2);
}

TEST(BotWallTest, EachSignHasItsSettleSchedule) {
  using Ms = std::vector<std::uint32_t>;
  struct Case {
    BotWallSign sign;
    bool extended;
    Ms waits;
  };
  // The extended flag changes the Suspect rows alone, from 2 seconds in total to 6. Clear waits 9
  // seconds in three growing steps either way, and Wall has no waits because its schedule is
  // empty.
  const Case cases[] = {
      {BotWallSign::Clear, false, {2'000, 3'000, 4'000}},
      {BotWallSign::Clear, true, {2'000, 3'000, 4'000}},
      {BotWallSign::Suspect, false, {1'000, 1'000}},
      {BotWallSign::Suspect, true, {1'000, 1'000, 1'000, 1'000, 1'000, 1'000}},
      {BotWallSign::Wall, false, {}},
      {BotWallSign::Wall, true, {}},
  };
  for (const auto& c : cases) {
    const auto schedule = page_settle_schedule(c.sign, c.extended);
    EXPECT_EQ(Ms(schedule.begin(), schedule.end()), c.waits) << static_cast<int>(c.sign) << " " << c.extended;
  }
}

TEST(PageRecognisersTest, LoadingSignInAndLinkTestsKeepToTheirRoles) {
  struct LoadingCase {
    SnapshotNode node;
    bool loading;
  };
  // The first two rows carry the same text and differ in role, so the role decides. The upper-case
  // Polish row needs case folding beyond ASCII, since Ł is a two-byte character.
  const LoadingCase loading_cases[] = {
      {recogniser_node(SR::status, "Loading…"), true},
      {recogniser_node(SR::paragraph, "Loading…"), false},
      {recogniser_node(SR::progress, "Wird geladen"), true},
      {recogniser_node(SR::status, std::nullopt, "  ładowanie …"), true},
      {recogniser_node(SR::status, "ŁADOWANIE"), true},
      {recogniser_node(SR::status, "loading" + std::string(58, 'x')), false},  // 65 bytes
      {recogniser_node(SR::status, "loading" + std::string(57, 'x')), true},   // 64 bytes
      {recogniser_node(SR::status, "Done"), false},
  };
  for (const auto& c : loading_cases) {
    EXPECT_EQ(is_loading_indicator(c.node), c.loading) << c.node.name.value_or(c.node.second_text.value_or(""));
  }

  struct WordCase {
    std::string_view word;
    bool sign_in;
  };
  // Both functions must agree on each word. The match covers the whole word without regard to
  // case, and nothing is trimmed: one extra letter or a trailing blank is enough to fail.
  for (const auto& c : {WordCase{"SIGN-IN", true}, WordCase{"sso", true}, WordCase{"accountchooser", true},
                        WordCase{"sign-inx", false}, WordCase{"login ", false}, WordCase{"", false}}) {
    EXPECT_EQ(is_sign_in_word(c.word), c.sign_in) << c.word;
    EXPECT_EQ(is_sign_in_segment(c.word), c.sign_in) << c.word;
  }

  // The name holds no sign-in word, so this row passes through its secret mark. The plain "Search"
  // textbox, which has a box but no mark, is its counterpart.
  SnapshotNode secret_box = recogniser_boxed(recogniser_node(SR::textbox, "Your answer"));
  secret_box.secret = true;
  struct FieldCase {
    const char* name;
    SnapshotNode node;
    bool field;
  };
  const FieldCase field_cases[] = {
      {"a boxed password", recogniser_boxed(recogniser_node(SR::password)), true},
      {"a password without a box", recogniser_node(SR::password), false},
      {"a textbox named Email", recogniser_boxed(recogniser_node(SR::textbox, "Work Email address")), true},
      {"a textbox named Email without a box", recogniser_node(SR::textbox, "Email"), false},
      {"a textbox with the secret mark", secret_box, true},
      {"a plain textbox", recogniser_boxed(recogniser_node(SR::textbox, "Search")), false},
      {"a button named Email", recogniser_boxed(recogniser_node(SR::button, "Email")), false},
  };
  for (const auto& c : field_cases) EXPECT_EQ(is_sign_in_field(c.node), c.field) << c.name;

  SnapshotNode link = recogniser_node(SR::link, "Docs");
  // The destination is compared exactly: a capital letter or a trailing slash makes it another
  // address.
  link.destination = "https://example.test/docs";
  EXPECT_TRUE(links_to(link, "https://example.test/docs"));
  EXPECT_FALSE(links_to(link, "https://example.test/Docs"));
  EXPECT_FALSE(links_to(link, "https://example.test/docs/"));
  // The two copies below each change one property of a link that matches, so a failure points at
  // the secret mark or at the role.
  SnapshotNode secret_link = link;
  secret_link.secret = true;
  EXPECT_FALSE(links_to(secret_link, "https://example.test/docs"));
  SnapshotNode button = link;
  button.role = SR::button;
  EXPECT_FALSE(links_to(button, "https://example.test/docs"));

  const std::vector<SnapshotNode> nodes{recogniser_node(SR::group), recogniser_node(SR::paragraph, "abc", "de"),
                                        recogniser_node(SR::paragraph, std::nullopt, "ł")};
  // Adds 3 for "abc", 2 for "de" and 2 for "ł", which is one character but two bytes in UTF-8. The
  // group and the missing name add nothing.
  EXPECT_EQ(total_text_bytes(nodes), 7u);

  constexpr std::string_view phrases[] = {"just", "a"};
  // The text starts with a no-break space, two bytes in UTF-8, so trimming ASCII blanks alone
  // would leave it in front of the phrase.
  EXPECT_TRUE(starts_with_any("\u00A0 JUST in", phrases));
  EXPECT_FALSE(starts_with_any("b", phrases));
}

}  // namespace
}  // namespace nomvel::agent_controller
