/*
 * Turns page text and nodes into 64-bit SipHash values, closing each hashed text with an end byte
 * so that neighbouring parts cannot run together.
 */
#include "nomvel/agent_controller/fingerprints.hpp"

#include <array>
#include <cstddef>

#include "nomvel/agent_controller/sip_hash.hpp"

namespace nomvel::agent_controller {

namespace {

// This byte cannot occur in well-formed UTF-8, so such text cannot imitate the end mark.
constexpr std::uint8_t kFingerprintEnd = 0xFF;

// The page model's role names, in the role byte's order.
constexpr std::array<std::string_view, 30> kRoleTexts = {
    "group",       "document",  "landmark",  "heading",  "paragraph", "link",           "button", "textbox",
    "password",    "searchbox", "checkbox",  "radio",    "combobox",  "listbox",        "option", "spinbutton",
    "slider",      "tab",       "menu_item", "dialog",   "list",      "list_item",      "table",  "row",
    "cell_header", "cell",      "image",     "progress", "status",    "frame_boundary",
};
static_assert(kRoleTexts.size() == static_cast<std::size_t>(SnapshotRole::frame_boundary) + 1);

void append_text(SipHash13& hash, std::string_view text) {
  hash.update(text);
  hash.update_byte(kFingerprintEnd);
}

}  // namespace

std::string_view snapshot_role_text(SnapshotRole role) {
  const auto index = static_cast<std::size_t>(role);
  // An out-of-range role yields an empty view, which node_fingerprint still hashes as a closed,
  // empty text.
  return index < kRoleTexts.size() ? kRoleTexts[index] : std::string_view{};
}

std::uint64_t text_fingerprint(std::string_view text) {
  SipHash13 hash;
  append_text(hash, text);
  return hash.finish();
}

std::uint64_t node_fingerprint(const SnapshotNode& node) {
  SipHash13 hash;
  append_text(hash, snapshot_role_text(node.role));
  // The flag keeps a missing name apart from an empty one.
  hash.update_u64(node.name ? 1 : 0);
  if (node.name) append_text(hash, *node.name);
  return hash.finish();
}

}  // namespace nomvel::agent_controller
