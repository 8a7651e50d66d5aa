#pragma once
// Whether a proposed step would make progress: a pair of digests per proposal, one of the page as observed (its
// content, image sources and node rectangles) and one of the proposed call with every ref resolved to the place of
// its node in the current snapshot. Two proposals with equal pairs are the same step on the same page; the
// controller refuses to run such a step again.

#include <cstdint>
#include <functional>
#include <optional>

#include "nomvel/agentic/agent_protocol/model_offer.hpp"
#include "nomvel/agentic/agent_protocol/tool_calls.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {
class DigestWriter;
}  // namespace nomvel::agentic::observation

namespace nomvel::agentic::agent_protocol {

struct ProgressIdentity {
  Digest page{};
  Digest proposal{};
  friend bool operator==(const ProgressIdentity&, const ProgressIdentity&) = default;
};

// What the page digest takes of the observation: a frame's identity fields written into the digest, and the digest
// of a frame's semantic content.
using FrameIdentityWriter = std::function<void(const observation::SemanticFrame&, observation::DigestWriter&)>;
using FrameContentDigest = std::function<Digest(const observation::SemanticFrame&)>;

struct PageProgressFields {
  FrameIdentityWriter frame_identity;
  FrameContentDigest frame_content;
};

// None for a tool other than snapshot, locate, act and fill_form, and for a proposal with a ref no node of the
// snapshot carries.
std::optional<ProgressIdentity> progress_identity_digests(const TypedToolCall& proposal,
                                                          const observation::SemanticSnapshot& snapshot,
                                                          const PageProgressFields& page);

// One page action, as the single action of an act proposal.
std::optional<ProgressIdentity> action_progress_identity(const TypedAction& action,
                                                         const observation::SemanticSnapshot& snapshot,
                                                         const PageProgressFields& page);

// The place of the first node that carries the ref, frames and nodes scanned in order: the frame's index and the
// node's, each as 64 bits. False, with nothing written, when no node carries it.
bool hash_ref_position(observation::DigestWriter& writer, const observation::SemanticSnapshot& snapshot,
                       std::uint16_t ref);
// The scope's kind (one byte, 0 initial .. 6 text_search), then its anchor's place and its window or query.
bool hash_snapshot_scope(observation::DigestWriter& writer, const observation::SemanticSnapshot& snapshot,
                         const TypedScope& scope);

}  // namespace nomvel::agentic::agent_protocol
