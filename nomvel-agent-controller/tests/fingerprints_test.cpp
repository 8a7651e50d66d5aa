#include "nomvel/agent_controller/fingerprints.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace nomvel::agent_controller {
namespace {

// OpenSSL's SipHash run with one compression and three finalisation rounds and the zero key: an implementation
// written apart from ours.
std::uint64_t reference_sip_hash_1_3(std::span<const std::uint8_t> bytes) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned int size = 8, c_rounds = 1, d_rounds = 3;
  const std::array<unsigned char, 16> key{};
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_END};
  std::array<unsigned char, 8> out{};
  std::size_t out_size = 0;
  const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, bytes.data(), bytes.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &out_size, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out_size, 8u);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(out[i]) << (8 * i);
  return value;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(FingerprintTest, SipHashMatchesAnIndependentImplementationAtEveryTailLength) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t length = 0; length <= 33; ++length) {
    EXPECT_EQ(sip_hash_1_3(bytes), reference_sip_hash_1_3(bytes)) << length;
    bytes.push_back(static_cast<std::uint8_t>(length * 37 + 1));
  }
}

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
