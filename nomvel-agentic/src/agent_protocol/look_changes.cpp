/*
 * Renders the difference between two page observations as line-based text: a header, one F line
 * per frame, a D entry per node change and an R line per changed ref. The whole difference is
 * validated first, and the writers then dereference optional fields on the strength of that pass.
 * Text goes into one size-limited buffer, with write results passed through NOMVEL_BLOCK_WRITE.
 * Refs from the earlier observation carry an "old:" prefix, so they cannot be confused with
 * current ones.
 */
#include "nomvel/agentic/agent_protocol/look_changes.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <variant>

#include "agent_protocol/text_blocks.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

namespace obs = observation;
using text_blocks::inconsistent;
using text_blocks::Written;
using Kind = obs::NodeChangeKind;

// Indexed by the numeric value of the change kind, so the order must follow the enumerators.
// render_look_changes checks the range before an entry is written.
constexpr std::array<std::string_view, 5> kKindNames = {"add", "remove", "change", "move", "change_move"};
constexpr std::array<std::string_view, 3> kSensitivityNames = {"public", "sensitive", "secret"};

// The changed-field names in the order they are written, with their mask bits.
struct ChangedName {
  std::uint16_t bit;
  std::string_view name;
};
// This order governs the "changed=" list alone; write_changed writes the values themselves in an
// order of its own.
constexpr std::array<ChangedName, 12> kChangedNames = {{
    {obs::kChangedName, "name"},
    {obs::kChangedText, "text"},
    {obs::kChangedValue, "value"},
    {obs::kChangedStates, "states"},
    {obs::kChangedOperations, "ops"},
    {obs::kChangedSensitivity, "sensitivity"},
    {obs::kChangedSource, "trust"},
    {obs::kChangedRect, "geometry"},
    {obs::kChangedHeadingLevel, "heading_level"},
    {obs::kChangedLandmark, "landmark_kind"},
    {obs::kChangedDestination, "link_destination"},
    {obs::kChangedImageSource, "image_source"},
}};

Written write_number(BoundedTextBuffer& out, std::string_view key, std::uint64_t value) {
  NOMVEL_BLOCK_WRITE(out.write(key));
  return out.write_decimal(value);
}

// Ref 12 under the key " old=" is written as " old=old:@a12" in the old form, and under " ref=" as
// " ref=@a12" in the current form.
Written write_ref(BoundedTextBuffer& out, std::string_view key, std::uint16_t ref, bool old_form) {
  NOMVEL_BLOCK_WRITE(out.write(key));
  NOMVEL_BLOCK_WRITE(out.write(old_form ? "old:@a" : "@a"));
  return out.write_decimal(ref);
}

// Ref 0 stands for no node and is written as a dash, as for a node without a parent.
Written write_optional_ref(BoundedTextBuffer& out, std::string_view key, std::uint16_t ref, bool old_form) {
  if (ref == 0) {
    NOMVEL_BLOCK_WRITE(out.write(key));
    return out.write("-");
  }
  return write_ref(out, key, ref, old_form);
}

Written write_quoted_or_dash(BoundedTextBuffer& out, std::string_view key, std::optional<std::string_view> text) {
  NOMVEL_BLOCK_WRITE(out.write(key));
  return text ? write_escaped_prompt_text(out, *text) : out.write("-");
}

// The view borrows the string inside the optional, so it must be used while the node is alive.
std::optional<std::string_view> text_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

std::optional<std::string_view> href_of(const std::optional<url::Url>& address) {
  return address ? std::optional<std::string_view>(address->href()) : std::nullopt;
}

Written write_sensitivity_and_source(BoundedTextBuffer& out, const obs::SemanticNode& node) {
  NOMVEL_BLOCK_WRITE(out.write(" q="));
  // The remainder keeps the index inside the three names whatever number the enum holds.
  NOMVEL_BLOCK_WRITE(out.write(kSensitivityNames[static_cast<std::size_t>(node.sensitivity) % 3]));
  return out.write(node.source == obs::kNodeSourcePage ? " src=page" : " src=browser");
}

// The landmark part keeps its line break: the look-difference grammar writes it so.
Written write_landmark(BoundedTextBuffer& out, obs::LandmarkKind kind) {
  NOMVEL_BLOCK_WRITE(out.write("\n landmark="));
  return out.write(kind == obs::LandmarkKind::None ? std::string_view("-") : landmark_kind_name(kind));
}

// Describes a new node in full but leaves out what it does not have. That differs from
// write_changed, which must spell out an empty field because the reader knew an earlier value.
Written write_added(BoundedTextBuffer& out, const obs::SemanticNode& node) {
  NOMVEL_BLOCK_WRITE(write_sensitivity_and_source(out, node));
  if (node.role == obs::SemanticRole::Heading && node.heading_level) {
    NOMVEL_BLOCK_WRITE(write_number(out, " level=", *node.heading_level));
  }
  if (node.role == obs::SemanticRole::Landmark && node.landmark != obs::LandmarkKind::None) {
    NOMVEL_BLOCK_WRITE(write_landmark(out, node.landmark));
  }
  if (node.destination) NOMVEL_BLOCK_WRITE(write_quoted_or_dash(out, " destination=", node.destination->href()));
  // Only the presence of an image source is told; its address is not written.
  if (node.image_source) NOMVEL_BLOCK_WRITE(out.write(" image_source_available=true"));
  NOMVEL_BLOCK_WRITE(write_node_disclosure(out, node));
  NOMVEL_BLOCK_WRITE(write_node_states(out, node.states));
  NOMVEL_BLOCK_WRITE(write_allowed_ops(out, node.operations));
  if (node.name) NOMVEL_BLOCK_WRITE(write_quoted_or_dash(out, " name=", *node.name));
  if (node.text) NOMVEL_BLOCK_WRITE(write_quoted_or_dash(out, " text=", *node.text));
  if (!std::holds_alternative<obs::NoValue>(node.value)) {
    NOMVEL_BLOCK_WRITE(out.write(" value="));
    NOMVEL_BLOCK_WRITE(write_raw_value(out, node.value));
  }
  return {};
}

// Lists the names of the changed fields, then their new values. A field that has become empty is
// shown with a dash: if name and states changed and both are now empty, the result is "
// changed=name,states name=- states=-". A geometry change appears in the list alone, as no value
// is written for it.
Written write_changed(BoundedTextBuffer& out, const obs::SemanticNode& node, std::uint16_t mask) {
  NOMVEL_BLOCK_WRITE(out.write(" changed="));
  // Tracks whether a name was already written, so commas fall between names and not before the
  // first.
  bool first = true;
  for (const ChangedName& changed : kChangedNames) {
    if ((mask & changed.bit) == 0) continue;
    if (!first) NOMVEL_BLOCK_WRITE(out.write(","));
    NOMVEL_BLOCK_WRITE(out.write(changed.name));
    first = false;
  }
  if (mask & obs::kChangedName) NOMVEL_BLOCK_WRITE(write_quoted_or_dash(out, " name=", text_of(node.name)));
  if (mask & obs::kChangedDestination) {
    NOMVEL_BLOCK_WRITE(write_quoted_or_dash(out, " destination=", href_of(node.destination)));
  }
  if (mask & obs::kChangedImageSource) {
    NOMVEL_BLOCK_WRITE(out.write(node.image_source ? " image_source_available=true" : " image_source_available=false"));
  }
  if (mask & obs::kChangedText) NOMVEL_BLOCK_WRITE(write_quoted_or_dash(out, " text=", text_of(node.text)));
  if (mask & obs::kChangedValue) {
    NOMVEL_BLOCK_WRITE(out.write(" value="));
    NOMVEL_BLOCK_WRITE(std::holds_alternative<obs::NoValue>(node.value) ? out.write("-")
                                                                        : write_raw_value(out, node.value));
  }
  if (mask & obs::kChangedStates) {
    NOMVEL_BLOCK_WRITE(node.states == 0 ? out.write(" states=-") : write_node_states(out, node.states));
  }
  if (mask & obs::kChangedOperations) {
    NOMVEL_BLOCK_WRITE(node.operations == 0 ? out.write(" ops=-") : write_allowed_ops(out, node.operations));
  }
  if (mask & obs::kChangedSensitivity) {
    NOMVEL_BLOCK_WRITE(out.write(" q="));
    NOMVEL_BLOCK_WRITE(out.write(kSensitivityNames[static_cast<std::size_t>(node.sensitivity) % 3]));
  }
  if (mask & obs::kChangedSource) {
    NOMVEL_BLOCK_WRITE(out.write(node.source == obs::kNodeSourcePage ? " src=page" : " src=browser"));
  }
  if (mask & obs::kChangedLandmark) NOMVEL_BLOCK_WRITE(write_landmark(out, node.landmark));
  if (mask & obs::kChangedHeadingLevel) {
    if (node.heading_level) {
      NOMVEL_BLOCK_WRITE(write_number(out, " level=", *node.heading_level));
    } else {
      NOMVEL_BLOCK_WRITE(out.write(" level=-"));
    }
  }
  return {};
}

// The earlier parent is given in the old form, for example " from_p=old:@a3 from_i=0" for the
// first child of old node 3.
Written write_moved(BoundedTextBuffer& out, const obs::NodeMovement& movement) {
  NOMVEL_BLOCK_WRITE(write_optional_ref(out, " from_p=", movement.previous_parent_ref, true));
  return write_number(out, " from_i=", movement.previous_position);
}

// Whether the entry's fields fit its kind.
bool fits_kind(const obs::NodeChange& change) {
  const bool moves = change.kind == Kind::Moved || change.kind == Kind::ChangedAndMoved;
  const bool changes = change.kind == Kind::ContentChanged || change.kind == Kind::ChangedAndMoved;
  // A removed node exists only in the earlier observation, so it must have an old ref and neither
  // a current ref nor a node.
  if (change.kind == Kind::Removed) return change.previous_ref != 0 && change.current_ref == 0 && !change.node;
  if (change.current_ref == 0 || !change.placement) return false;
  // Movement data must be present exactly for the two moving kinds; a stray movement on another
  // kind is refused as well.
  if (moves != change.movement.has_value()) return false;
  // An added node has no past, so an old ref or changed fields contradict its kind. The node's own
  // ref and role must also agree with the entry, because the entry's values are the ones written.
  if (change.kind == Kind::Added) {
    return change.previous_ref == 0 && change.changed_fields == 0 && change.node &&
           change.node->ref == change.current_ref && change.node->role == change.role;
  }
  if (changes) {
    return change.changed_fields != 0 && change.node && change.node->ref == change.current_ref &&
           change.node->role == change.role;
  }
  // Only a pure move gets here, and a changed field would make it the combined kind.
  return change.changed_fields == 0;
}

// Must be called after fits_kind has accepted the change and its frame was found. Removing node 7
// from the first frame starts the line with "D remove f=f1 old=old:@a7", followed by the role.
Written write_entry(BoundedTextBuffer& out, const obs::NodeChange& change, std::size_t frame) {
  NOMVEL_BLOCK_WRITE(out.write("D "));
  NOMVEL_BLOCK_WRITE(out.write(kKindNames[static_cast<std::size_t>(change.kind)]));
  NOMVEL_BLOCK_WRITE(write_number(out, " f=f", frame));
  if (change.kind == Kind::Removed) {
    NOMVEL_BLOCK_WRITE(write_ref(out, " old=", change.previous_ref, true));
  } else {
    // The old ref is zero for an added node and is then left out.
    if (change.previous_ref != 0) NOMVEL_BLOCK_WRITE(write_ref(out, " old=", change.previous_ref, true));
    NOMVEL_BLOCK_WRITE(write_ref(out, " ref=", change.current_ref, false));
    NOMVEL_BLOCK_WRITE(write_optional_ref(out, " p=", change.placement->parent_ref, false));
    NOMVEL_BLOCK_WRITE(write_number(out, " i=", change.placement->sibling_position));
  }
  NOMVEL_BLOCK_WRITE(out.write(" r="));
  NOMVEL_BLOCK_WRITE(out.write(semantic_role_name(change.role)));
  switch (change.kind) {
    case Kind::Added:
      NOMVEL_BLOCK_WRITE(write_added(out, *change.node));
      break;
    case Kind::ContentChanged:
      NOMVEL_BLOCK_WRITE(write_changed(out, *change.node, change.changed_fields));
      break;
    case Kind::Moved:
      NOMVEL_BLOCK_WRITE(write_moved(out, *change.movement));
      break;
    case Kind::ChangedAndMoved:
      NOMVEL_BLOCK_WRITE(write_moved(out, *change.movement));
      NOMVEL_BLOCK_WRITE(write_changed(out, *change.node, change.changed_fields));
      break;
    case Kind::Removed:
      break;
  }
  return out.write("\n");
}

// The 1-based number of the listed frame with that identity, or 0.
std::size_t frame_number(const obs::SemanticDiff& diff, const obs::PageContextIdentity& identity) {
  // Numbers follow the position in diff.frames, the same order in which the F lines are written,
  // so "f=f2" in an entry points to the line "F f2".
  const auto found = std::ranges::find(diff.frames, identity, &obs::FrameDelta::identity);
  return found == diff.frames.end() ? 0 : static_cast<std::size_t>(found - diff.frames.begin()) + 1;
}

}  // namespace

// Returns the text with its counts, or an error if the difference contradicts itself or cannot be
// written. Nothing is rendered before the checks have passed.
std::expected<RenderedLookChanges, ObservationTextError> render_look_changes(const obs::SemanticDiff& diff,
                                                                             std::uint32_t limit) {
  // The header prints the summary's counts, so they must equal the lists that are written below
  // it.
  if (diff.summary.records != diff.changes.size() || diff.summary.ref_changes != diff.ref_changes.size() ||
      diff.frames.size() > kMaxLookChangeFrames) {
    return inconsistent();
  }
  std::uint32_t secret_nodes = 0;
  for (const obs::NodeChange& change : diff.changes) {
    // The range test comes first because the kind later serves as an array index. Frame number 0
    // means the change names a frame that is not listed.
    if (static_cast<std::size_t>(change.kind) >= kKindNames.size() || !fits_kind(change) ||
        frame_number(diff, change.frame) == 0) {
      return inconsistent();
    }
    // Counts secret nodes only for the kinds that write the node's contents. The test also keeps
    // the dereference away from removed and moved entries, which may have no node.
    const bool added_or_changed = change.kind != Kind::Removed && change.kind != Kind::Moved;
    if (added_or_changed && change.node->sensitivity == obs::Sensitivity::Secret) ++secret_nodes;
  }
  for (const obs::RefChange& rebase : diff.ref_changes) {
    if (frame_number(diff, rebase.frame) == 0) return inconsistent();
  }

  BoundedTextBuffer out = new_render_buffer(kLookChangesInitialBytes, limit);
  // With two entries and one rebase between generations 4 and 5, the header reads "CDIFF3
  // content=untrusted from_generation=4 to_generation=5 entries=2 rebases=1".
  NOMVEL_BLOCK_WRITE(write_number(out, "CDIFF3 content=untrusted from_generation=", diff.previous_generation));
  NOMVEL_BLOCK_WRITE(write_number(out, " to_generation=", diff.current_generation));
  NOMVEL_BLOCK_WRITE(write_number(out, " entries=", diff.summary.records));
  NOMVEL_BLOCK_WRITE(write_number(out, " rebases=", diff.summary.ref_changes));
  NOMVEL_BLOCK_WRITE(out.write("\n"));
  for (std::size_t i = 0; i < diff.frames.size(); ++i) {
    const obs::FrameDelta& frame = diff.frames[i];
    NOMVEL_BLOCK_WRITE(write_number(out, "F f", i + 1));
    NOMVEL_BLOCK_WRITE(write_quoted_or_dash(out, " origin=", frame.identity.origin.href()));
    NOMVEL_BLOCK_WRITE(out.write(" trust="));
    NOMVEL_BLOCK_WRITE(out.write(page_trust_name(frame.identity.trust)));
    NOMVEL_BLOCK_WRITE(write_number(out, " from_snapshot=", frame.previous_generation));
    NOMVEL_BLOCK_WRITE(write_number(out, " snapshot=", frame.current_generation));
    NOMVEL_BLOCK_WRITE(out.write("\n"));
  }
  for (const obs::NodeChange& change : diff.changes) {
    NOMVEL_BLOCK_WRITE(write_entry(out, change, frame_number(diff, change.frame)));
  }
  // A rebase line such as "R f=f1 old=old:@a3 ref=@a5" links an old ref to its current one and
  // says nothing about content.
  for (const obs::RefChange& rebase : diff.ref_changes) {
    NOMVEL_BLOCK_WRITE(write_number(out, "R f=f", frame_number(diff, rebase.frame)));
    NOMVEL_BLOCK_WRITE(write_ref(out, " old=", rebase.previous_ref, true));
    NOMVEL_BLOCK_WRITE(write_ref(out, " ref=", rebase.current_ref, false));
    NOMVEL_BLOCK_WRITE(out.write("\n"));
  }

  // Counted from the finished text, because a landmark part adds a line break inside its entry, so
  // the number of entries does not give the number of lines.
  const auto lines = text_blocks::line_count(out.text());
  if (!lines) return inconsistent();
  // Must be read before take() moves the text out of the buffer.
  const auto length = static_cast<std::uint32_t>(out.text().size());
  return RenderedLookChanges{.text = std::move(out).take(),
                             .length = length,
                             .lines = *lines,
                             .entries = diff.summary.records,
                             .rebases = diff.summary.ref_changes,
                             .frames = static_cast<std::uint8_t>(diff.frames.size()),
                             .secret_nodes = static_cast<std::uint16_t>(secret_nodes)};
}

}  // namespace nomvel::agentic::agent_protocol
