#include "nomvel/agent_controller/fingerprints.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <vector>

namespace nomvel::agent_controller {

namespace {

constexpr std::uint8_t kFingerprintEnd = 0xFF;

// The page model's role names, in the role byte's order.
constexpr std::array<std::string_view, 30> kRoleTexts = {
    "group",       "document",  "landmark",  "heading",  "paragraph", "link",           "button", "textbox",
    "password",    "searchbox", "checkbox",  "radio",    "combobox",  "listbox",        "option", "spinbutton",
    "slider",      "tab",       "menu_item", "dialog",   "list",      "list_item",      "table",  "row",
    "cell_header", "cell",      "image",     "progress", "status",    "frame_boundary",
};

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  // One compression round per word: the "1" of SipHash-1-3.
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

std::uint64_t load_le64(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return word;
}

void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(kFingerprintEnd);
}

}  // namespace

std::uint64_t sip_hash_1_3(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1) {
  SipState state{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                 k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) state.absorb(load_le64(bytes.data() + at, 8));
  const std::uint64_t last =
      load_le64(bytes.data() + whole, bytes.size() - whole) | (static_cast<std::uint64_t>(bytes.size()) << 56);
  state.absorb(last);
  state.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::string_view snapshot_role_text(SnapshotRole role) {
  const auto index = static_cast<std::size_t>(role);
  return index < kRoleTexts.size() ? kRoleTexts[index] : std::string_view{};
}

std::uint64_t text_fingerprint(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() + 1);
  append_text(bytes, text);
  return sip_hash_1_3(bytes);
}

std::uint64_t node_fingerprint(const SnapshotNode& node) {
  std::vector<std::uint8_t> bytes;
  append_text(bytes, snapshot_role_text(node.role));
  const std::uint64_t present = node.name ? 1 : 0;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(present >> (8 * i)));
  if (node.name) append_text(bytes, *node.name);
  return sip_hash_1_3(bytes);
}

}  // namespace nomvel::agent_controller
