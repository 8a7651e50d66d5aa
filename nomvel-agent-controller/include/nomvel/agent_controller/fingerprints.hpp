#pragma once
// The fingerprints by which the controller recognises a text or a node again from one look to the next: the
// controller's SipHash-1-3 with both keys zero, so a fingerprint is the same in every run and can be compared with
// one kept from before. They are not secrets and guard against no adversary; they only tell equal inputs from most
// unequal ones.

#include <cstdint>
#include <string_view>

#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"

namespace nomvel::agent_controller {

// The page model's display text of a role: the role names the model-facing forms use; empty past the last role.
std::string_view snapshot_role_text(SnapshotRole role);

// The text's bytes followed by 0xFF.
std::uint64_t text_fingerprint(std::string_view text);
// The role's display text and 0xFF, then whether the node has a name as a 64-bit little-endian 1 or 0, then the
// name's bytes and 0xFF when it has one: a nameless node never meets a node with an empty name.
std::uint64_t node_fingerprint(const SnapshotNode& node);

}  // namespace nomvel::agent_controller
