#include "nomvel/agent_controller/fingerprints.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/reference_sip_hash.hpp"

namespace nomvel::agent_controller {
namespace {

using testing::reference_sip_hash_1_3;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(FingerprintTest, TextAndNodeFingerprintsHashTheirFramedBytes) {
  auto text_bytes = bytes_of("Checkout");
  text_bytes.push_back(0xFF);
  EXPECT_EQ(text_fingerprint("Checkout"), reference_sip_hash_1_3(text_bytes));
  EXPECT_NE(text_fingerprint(""), text_fingerprint("\xFF"));

  SnapshotNode named;
  named.role = SnapshotRole::menu_item;
  named.name = "Open";
  std::vector<std::uint8_t> node_bytes = bytes_of("menu_item");
  node_bytes.push_back(0xFF);
  const std::array<std::uint8_t, 8> one{1, 0, 0, 0, 0, 0, 0, 0};
  node_bytes.insert(node_bytes.end(), one.begin(), one.end());
  for (const auto byte : bytes_of("Open")) node_bytes.push_back(byte);
  node_bytes.push_back(0xFF);
  EXPECT_EQ(node_fingerprint(named), reference_sip_hash_1_3(node_bytes));

  SnapshotNode nameless;
  nameless.role = SnapshotRole::button;
  SnapshotNode empty_name = nameless;
  empty_name.name = "";
  EXPECT_NE(node_fingerprint(nameless), node_fingerprint(empty_name));
  // Only the role and the name count.
  SnapshotNode valued = nameless;
  valued.second_text = "9";
  valued.id = 7;
  EXPECT_EQ(node_fingerprint(nameless), node_fingerprint(valued));
  SnapshotNode link = nameless;
  link.role = SnapshotRole::link;
  EXPECT_NE(node_fingerprint(nameless), node_fingerprint(link));
}

TEST(FingerprintTest, RoleTextsFollowTheRoleBytes) {
  EXPECT_EQ(snapshot_role_text(SnapshotRole::group), "group");
  EXPECT_EQ(snapshot_role_text(SnapshotRole::spinbutton), "spinbutton");
  EXPECT_EQ(snapshot_role_text(SnapshotRole::cell), "cell");
  EXPECT_EQ(snapshot_role_text(SnapshotRole::frame_boundary), "frame_boundary");
  EXPECT_EQ(snapshot_role_text(static_cast<SnapshotRole>(30)), "");
}

}  // namespace
}  // namespace nomvel::agent_controller
