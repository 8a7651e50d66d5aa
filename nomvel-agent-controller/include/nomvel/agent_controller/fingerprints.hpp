#pragma once
// The fingerprints by which the controller recognises a text or a node again from one look to the next: SipHash-1-3
// with both keys zero, so a fingerprint is the same in every run and can be compared with one kept from before.
// They are not secrets and guard against no adversary; they only tell equal inputs from most unequal ones.

#include <cstdint>
#include <span>
#include <string_view>

#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"

namespace nomvel::agent_controller {

// SipHash-1-3 of the bytes under the 128-bit key (k0, k1).
std::uint64_t sip_hash_1_3(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// The page model's display text of a role.
std::string_view snapshot_role_text(SnapshotRole role);

// The text's bytes followed by 0xFF.
std::uint64_t text_fingerprint(std::string_view text);
// The role's display text and 0xFF, then whether the node has a name as a 64-bit little-endian 1 or 0, then the
// name's bytes and 0xFF when it has one: a nameless node never meets a node with an empty name.
std::uint64_t node_fingerprint(const SnapshotNode& node);

}  // namespace nomvel::agent_controller
