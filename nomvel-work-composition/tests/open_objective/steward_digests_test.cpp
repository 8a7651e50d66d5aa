/*
 * Pins the digests of page acts and page headings to fixed hex values and checks which changes to
 * a page alter an act's digest. The act tests share one small shop page, and a helper hashes an
 * act together with one node of its frame. The golden values fix the byte layout, so a changed
 * tag, length prefix or order of parts shows up as a mismatch. The other comparisons pair equal
 * with unequal digests and so do not depend on the exact layout.
 */
#include "nomvel/work_composition/open_objective/site_work/steward_digests.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "node_table.hpp"

namespace steward_digests_test {

using namespace nomvel::work_composition::open_objective;
using namespace node_table;
using Role = SemanticRole;
using Act = NativeActivation;

std::string hex(const Sha256Digest& digest) {
  std::string out;
  for (const std::uint8_t byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    out += pair;
  }
  return out;
}

// Two dialogs, each with a "Buy" button, and a message field.
SemanticFrame shop_frame(const char* address = "https://shop.example/cart#top") {
  // The trailing numbers are node indexes, and a row's second field is its parent's index. Refs
  // count from 1, so the button at index 2 is target 3.
  SemanticSnapshot page = page_of(nodes_of({
      {Role::Document, {}, "Shop"},                           // 0
      {Role::Dialog, 0, "Checkout"},                          // 1
      {Role::Button, 1, "Buy", {}, Act::PlainButton},         // 2
      {Role::Dialog, 0, "Cart"},                              // 3
      {Role::Button, 3, "Buy", {}, Act::PlainButton},         // 4
      {Role::Textbox, 0, "Message", {}, Act::None, kOpFill},  // 5
  }));
  page.frames[0].identity.origin = *nomvel::url::parse(address);
  return page.frames[0];
}

// The node is picked by index and not by the act's own target ref, so a test can vary the two
// apart.
Sha256Digest digest_of(const PageActionPayload& act, std::size_t node, const SemanticFrame& frame) {
  return act_digest(act, frame.nodes[node], frame);
}

TEST(ActDigest, GoldenVectorOfAClickInADialog) {
  // Tag "nomvel-site-act-v01" and a zero byte, then each part after its big-endian u64 length: the address without
  // its fragment, "click", "14", "", "button|1|-", " Buy", "dialog|8", "Checkout", "document|8", "Shop".
  const SemanticFrame frame = shop_frame();
  EXPECT_EQ(hex(digest_of(ClickPayload{.target = 3}, 2, frame)),
            "6a6aa1782d19625812760ea6046ec8e10be0ff6e6f63f9af453c02ed8d144e99");
  // The tag has 19 visible characters, and the zero byte that ends it is the twentieth.
  EXPECT_EQ(kActDigestTag.size(), 20u);
  EXPECT_EQ(kActDigestTag.back(), '\0');
}

TEST(ActDigest, NamesTheActAndItsTargetNotTheLook) {
  const SemanticFrame frame = shop_frame();
  SemanticFrame new_look = frame;
  for (SemanticNode& node : new_look.nodes) {
    // Ref 3 becomes 43 here, which is why the second click below aims at 43.
    node.ref = static_cast<std::uint16_t>(node.ref + 40);
    node.runtime_key += 900;
    node.rect = NodeRect{0, 300, 80, 20};
  }
  const ClickPayload click{.target = 3};
  EXPECT_EQ(digest_of(click, 2, frame), digest_of(ClickPayload{.target = 43}, 2, new_look))
      << "other refs, keys and boxes";
  EXPECT_NE(digest_of(click, 2, frame), digest_of(click, 4, frame)) << "the same label in another dialog";
  EXPECT_NE(digest_of(FillPayload{.text = "a", .target = 6}, 5, frame),
            digest_of(FillPayload{.text = "b", .target = 6}, 5, frame));
  EXPECT_NE(digest_of(PressPayload{.target = 6, .key = PressKey::Enter}, 5, frame),
            digest_of(PressPayload{.target = 6, .key = PressKey::Escape}, 5, frame));
  // The click still carries target 3 but is hashed with node 5, so both sides describe the message
  // field and differ in the operation.
  EXPECT_NE(digest_of(click, 5, frame), digest_of(FillPayload{.text = "", .target = 6}, 5, frame))
      << "the operation is part of it";
  EXPECT_EQ(digest_of(click, 2, shop_frame("https://shop.example/cart#a")),
            digest_of(click, 2, shop_frame("https://shop.example/cart")));
  EXPECT_NE(digest_of(click, 2, shop_frame("https://shop.example/cart")),
            digest_of(click, 2, shop_frame("https://shop.example/basket")));
}

TEST(HeadingDigest, GoldenVectors) {
  Sha256Digest identity{};
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(i);
  // The paragraph named "Page title" is hashed ahead of the heading that precedes it in the tree,
  // and the second heading, "Later", adds nothing.
  SemanticSnapshot page = page_of(nodes_of({
      {Role::Document, {}, "Shop"},
      {Role::Heading, 0, "Offers"},
      {Role::Paragraph, 0, "Page title", "Spring sale"},
      {Role::Heading, 0, "Later"},
  }));
  // The identity, " Page title Spring sale" and a zero byte, " Offers" and a zero byte.
  EXPECT_EQ(hex(heading_digest(identity, page.frames[0])),
            "b91067145f6035f642e9c2a814c202ec212967b3f5bc900a7a6fca503a2b6990");
  // With no heading and no "Page title" paragraph, nothing follows the 32 identity bytes.
  SemanticSnapshot bare = page_of(nodes_of({{Role::Document, {}, "Shop"}, {Role::Paragraph, 0, "Page"}}));
  EXPECT_EQ(hex(heading_digest(identity, bare.frames[0])),
            "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd")
      << "the SHA-256 of the identity alone";
}

}  // namespace steward_digests_test
