/*
 * Computes two digests, one of a proposed tool call and one of the page it would act on, so that
 * calls can be compared by content. Element refs are never hashed as numbers: each is looked up in
 * the snapshot and replaced by its frame and node position. The proposal is hashed first, and a
 * ref that isn't found, or a tool without a hashing rule, ends the work with no identity. A single
 * action takes the same path, wrapped as a batch of one.
 */
#include "nomvel/agentic/agent_protocol/progress_identity.hpp"

#include <array>
#include <string>
#include <string_view>

#include "nomvel/agentic/agent_protocol/digest_tags.hpp"
#include "observation/digest_writer.hpp"

#include "agent_protocol/progress_names.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

using observation::DigestWriter;

// Indexed by the value of typed_call_tool, so the order must follow that enum. These spellings go
// into the digest: renaming or reordering an entry changes the identity of calls already hashed.
constexpr std::array<std::string_view, kBrowserToolCount> kProgressToolNames = {
    "Navigate", "Back", "Forward", "Reload",  "Snapshot",   "Locate",       "Act",
    "FillForm", "Wait", "Read",    "Extract", "Screenshot", "ShowForHuman", "ResumeAfterHuman",
};
// Indexed by an action's key value. name_of uses at(), so a value past the last entry throws
// instead of reading beyond the array.
constexpr std::array<std::string_view, 14> kProgressKeyNames = {
    "Enter",      "Escape", "Space", "Tab",    "ArrowUp",  "ArrowDown", "ArrowLeft",
    "ArrowRight", "Home",   "End",   "PageUp", "PageDown", "Backspace", "Delete",
};

using progress_names::name_of;

// Both indexes are zero-based and node counts within its own frame, so the third node of the first
// frame is {0, 2}.
struct ProgressPosition {
  std::uint64_t frame = 0;
  std::uint64_t node = 0;
};

// A linear scan rather than the ref table: the digest names the first carrier, whatever the table says.
std::optional<ProgressPosition> progress_position(const observation::SemanticSnapshot& snapshot, std::uint16_t ref) {
  for (std::size_t f = 0; f < snapshot.frames.size(); ++f) {
    const auto& nodes = snapshot.frames[f].nodes;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      if (nodes[n].ref == ref) return ProgressPosition{f, n};
    }
  }
  return std::nullopt;
}

// Writes the operation name, then the target position, then whatever the kind adds. Effect and
// settle time are not hashed, so two actions differing only in those give the same bytes.
bool hash_progress_action(DigestWriter& writer, const observation::SemanticSnapshot& snapshot,
                          const TypedAction& action) {
  writer.text(name_of(progress_names::kOperations, action.kind));
  if (!hash_ref_position(writer, snapshot, action.target)) return false;
  switch (action.kind) {
    case ActionKind::Click: break;
    case ActionKind::Fill: writer.text(action.value); break;
    case ActionKind::Select:
      // The chosen option is a ref too, so it must resolve in the same snapshot, and its position
      // follows the target's.
      if (!hash_ref_position(writer, snapshot, action.option)) return false;
      break;
    case ActionKind::Press: writer.text(name_of(kProgressKeyNames, action.key)); break;
    case ActionKind::Scroll: {
      // Direction and amount are joined into one text, for example "Down:HalfPage".
      std::string scroll(name_of(progress_names::kDirections, action.direction));
      scroll += ':';
      scroll += name_of(progress_names::kAmounts, action.amount);
      writer.text(scroll);
      break;
    }
  }
  return true;
}

// Returns false when no identity can be given. By then the writer may already hold the tag, the
// name and earlier actions, so the caller must discard that digest.
bool hash_progress_proposal(DigestWriter& writer, const TypedToolCall& proposal,
                            const observation::SemanticSnapshot& snapshot) {
  writer.domain_tag(kProposalProgressDigestTag);
  writer.text(name_of(kProgressToolNames, typed_call_tool(proposal)));
  if (const auto* look = std::get_if<SnapshotCall>(&proposal))
    return hash_snapshot_scope(writer, snapshot, look->scope);
  if (const auto* locate = std::get_if<LocateCall>(&proposal)) {
    writer.text(locate->query);
    return hash_snapshot_scope(writer, snapshot, locate->scope);
  }
  if (const auto* act = std::get_if<ActCall>(&proposal)) {
    // Actions are hashed in batch order, so the same actions in another order give a different
    // digest.
    for (const TypedAction& action : act->batch.actions) {
      if (!hash_progress_action(writer, snapshot, action)) return false;
    }
    return true;
  }
  if (const auto* form = std::get_if<FillFormCall>(&proposal)) {
    for (const FormPlanField& field : form->plan.fields) {
      if (!hash_ref_position(writer, snapshot, field.target)) return false;
      writer.text(field.value);
    }
    // A submit ref of 0 means the form has none: nothing is written and the call still counts as
    // resolved.
    return form->plan.submit == 0 || hash_ref_position(writer, snapshot, form->plan.submit);
  }
  // Tools such as Navigate or Wait end here and get no identity.
  return false;
}

void hash_progress_page(DigestWriter& writer, const observation::SemanticSnapshot& snapshot,
                        const PageProgressFields& page) {
  writer.domain_tag(kPageProgressDigestTag);
  for (const observation::SemanticFrame& frame : snapshot.frames) {
    page.frame_identity(frame, writer);
    // The content callback returns a finished digest, which is fed in as raw bytes after the
    // frame's identity.
    const Digest content = page.frame_content(frame);
    writer.raw(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    for (const observation::SemanticNode& node : frame.nodes) {
      if (node.image_source) writer.text(node.image_source->href());
      writer.optional_rect(node.rect);
    }
  }
}

}  // namespace

// Writes nothing when the ref is not in the snapshot; otherwise two integers, frame first.
bool hash_ref_position(DigestWriter& writer, const observation::SemanticSnapshot& snapshot, std::uint16_t ref) {
  const auto position = progress_position(snapshot, ref);
  if (!position) return false;
  writer.u64(position->frame);
  writer.u64(position->node);
  return true;
}

bool hash_snapshot_scope(DigestWriter& writer, const observation::SemanticSnapshot& snapshot, const TypedScope& scope) {
  // The kind byte comes first, so scopes of different kinds on the same target stay distinct. An
  // initial scope has no target and stops there without a lookup.
  writer.u8(static_cast<std::uint8_t>(scope.kind));
  if (scope.kind == observation::ScopeKind::Initial) return true;
  if (!hash_ref_position(writer, snapshot, scope.target)) return false;
  if (scope.kind == observation::ScopeKind::SurroundingText) {
    writer.u16(scope.before_bytes);
    writer.u16(scope.after_bytes);
  } else if (scope.kind == observation::ScopeKind::TextSearch) {
    writer.text(scope.query);
  }
  return true;
}

std::optional<ProgressIdentity> progress_identity_digests(const TypedToolCall& proposal,
                                                          const observation::SemanticSnapshot& snapshot,
                                                          const PageProgressFields& page) {
  bool resolved = false;
  const Digest proposal_digest = observation::digest_of(
      [&](DigestWriter& writer) { resolved = hash_progress_proposal(writer, proposal, snapshot); });
  // The flag is set inside the hashing callback, so it can only be read after digest_of has run.
  // Leaving here also spares hashing the whole page.
  if (!resolved) return std::nullopt;
  const Digest page_digest =
      observation::digest_of([&](DigestWriter& writer) { hash_progress_page(writer, snapshot, page); });
  // Both members are digests, so swapping them would still compile; the page comes first.
  return ProgressIdentity{page_digest, proposal_digest};
}

// The result equals that of an act call holding just this action. The other batch fields are
// filled in to make a complete call, but the hashing above reads only the actions.
std::optional<ProgressIdentity> action_progress_identity(const TypedAction& action,
                                                         const observation::SemanticSnapshot& snapshot,
                                                         const PageProgressFields& page) {
  ActCall act;
  act.batch.actions.push_back(action);
  act.batch.effect = action.effect;
  act.batch.settle_millis = action.settle_millis;
  act.batch.fill_bytes = action.value.size();
  return progress_identity_digests(TypedToolCall{std::move(act)}, snapshot, page);
}

}  // namespace nomvel::agentic::agent_protocol
