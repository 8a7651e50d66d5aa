/*
 * Builds, edits, stores and reloads one work environment, held as a plain snapshot value; nothing
 * here keeps state between calls. An edit passes a shape check, is applied to a copy, and that
 * copy is returned only if the whole snapshot still holds together. A checkpoint replaces just the
 * view and is guarded by the view's own revision, apart from the environment's. For storage the
 * view and the rest become two texts, which a load joins again before running the same
 * whole-snapshot check. The digests and the receipt answer let a repeated request be recognised
 * from its JSON text.
 */
#include "nomvel/core/work/environment_checks.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "nomvel/core/work/links.hpp"
#include "nomvel/core/work/local.hpp"

namespace nomvel::core::work::environment {

namespace {

// The identifiers an edit may need.
struct NewEnvironmentIds {
  // An edit uses at most one of these: Add takes the element, CreateArea the area and Relate the
  // relation. The caller supplies all three every time, and the unused ones are dropped.
  ids::WorkElementId element;
  ids::WorkAreaId area;
  ids::WorkRelationId relation;
};

WorkCheck title_text(std::string_view text) { return check_text_limit(text, kEnvironmentTitleBytes); }

// Both ends are included, and so are both bounds in `side_fits`.
bool coordinate_fits(std::int32_t v) { return v >= -kCanvasCoordinateMax && v <= kCanvasCoordinateMax; }
bool side_fits(std::uint16_t v, std::uint16_t min, std::uint16_t max) { return v >= min && v <= max; }

// Two references stand for the same thing when their kind and identifying fields agree: a folder by its path and a
// link by its address, whatever they are called; the other kinds are nothing but identifiers and indexes.
bool same_thing(const WorkEnvironmentReference& a, const WorkEnvironmentReference& b) {
  // This has to come first: `std::get` on `b` below throws when `b` holds another kind.
  if (a.index() != b.index()) return false;
  if (const auto* folder = std::get_if<reference::Folder>(&a))
    return folder->path == std::get<reference::Folder>(b).path;
  if (const auto* link = std::get_if<reference::Link>(&a)) return link->url == std::get<reference::Link>(b).url;
  return a == b;
}

// Equal for two references exactly when `same_thing` holds, so a whole environment is checked through one hash set.
std::string thing_key(const WorkEnvironmentReference& ref) {
  // The kind's index leads the key, so a folder and a link whose texts happen to be equal still
  // get different keys.
  std::string key(1, static_cast<char>('0' + ref.index()));
  if (const auto* folder = std::get_if<reference::Folder>(&ref)) return key.append(folder->path);
  if (const auto* link = std::get_if<reference::Link>(&ref)) return key.append(link->url);
  json::append(key, ref);
  return key;
}

// What makes a relation unique: both ends, in order, and the kind. Its identifier and origin are
// left out, so two relations that differ only in those count as the same link.
struct RelationLink {
  ids::WorkElementId from;
  ids::WorkElementId to;
  WorkRelationKind kind;
  friend bool operator==(const RelationLink&, const RelationLink&) = default;
};
struct RelationLinkHash {
  std::size_t operator()(const RelationLink& l) const noexcept {
    const std::hash<ids::WorkElementId> h;
    // Weighting `from` by 31 keeps the two directions apart: with element hashes 2 and 3, one way
    // gives 65 and the other 95. The factor 8 then leaves the low three bits for the kind, so 65
    // with kind 1 becomes 521. Collisions cost only time, as equality decides.
    return (h(l.from) * 31 + h(l.to)) * 8 + static_cast<std::size_t>(l.kind);
  }
};

WorkCheck reference_is_valid(const WorkEnvironmentReference& ref) {
  if (const auto* folder = std::get_if<reference::Folder>(&ref)) {
    NOMVEL_WORK_CHECK(is_valid_work_path_text(folder->path));
    return check_text_limit(folder->name, kFolderNameBytes);
  }
  if (const auto* link = std::get_if<reference::Link>(&ref)) {
    if (!parse_work_url(link->url)) return kInvalid;
    return title_text(link->title);
  }
  return kAccepted;
}

// The pointer leads into the snapshot's own list, so use it before anything is added to or erased
// from that list. The same goes for the two lookups below.
WorkEnvironmentElement* find_element(WorkEnvironmentSnapshot& s, const ids::WorkElementId& id) {
  const auto it = std::find_if(s.elements.begin(), s.elements.end(), [&](const auto& e) { return e.id == id; });
  return it == s.elements.end() ? nullptr : &*it;
}

WorkArea* find_area(WorkEnvironmentSnapshot& s, const ids::WorkAreaId& id) {
  const auto it = std::find_if(s.areas.begin(), s.areas.end(), [&](const auto& a) { return a.id == id; });
  return it == s.areas.end() ? nullptr : &*it;
}

WorkDecision* find_decision(WorkEnvironmentSnapshot& s, const ids::WorkElementId& element) {
  const auto it =
      std::find_if(s.decisions.begin(), s.decisions.end(), [&](const auto& d) { return d.element == element; });
  return it == s.decisions.end() ? nullptr : &*it;
}

// False when the revision has no successor.
bool bump(WorkRevision& revision) {
  const auto next = revision.next();
  if (!next) return false;
  revision = *next;
  return true;
}

// Applies one edit to `s` in place; `s` is a copy the caller discards on refusal.
WorkCheck change(WorkEnvironmentSnapshot& s, const WorkEnvironmentEdit& edit, const NewEnvironmentIds& fresh) {
  // Handlers check only what they need to pick an answer such as NotFound or Conflict. Wider
  // rules, such as an area having to exist, are left to the snapshot check that
  // `apply_environment_edit` runs afterwards.
  struct Visitor {
    WorkEnvironmentSnapshot& s;
    const NewEnvironmentIds& fresh;

    WorkCheck operator()(const edit::Rename& e) const {
      s.title = e.title;
      return kAccepted;
    }
    WorkCheck operator()(const edit::SetLifecycle& e) const {
      s.lifecycle = e.lifecycle;
      return kAccepted;
    }
    WorkCheck operator()(const edit::Add& e) const {
      // The duplicate scan runs before the capacity test, so adding a known thing to a full
      // environment answers Conflict. A link with a known address but a new title is a duplicate
      // too.
      for (const auto& element : s.elements) {
        if (same_thing(element.reference, e.reference)) return kConflict;
      }
      if (s.elements.size() >= kEnvironmentElementsMax) return kCapacity;
      s.elements.push_back({fresh.element, e.reference, e.area});
      return kAccepted;
    }
    WorkCheck operator()(const edit::Remove& e) const {
      // Looked up first so that an unknown element neither erases anything nor moves the view
      // revision.
      if (!find_element(s, e.element)) return kNotFound;
      std::erase_if(s.elements, [&](const auto& x) { return x.id == e.element; });
      // Placements, relations and decisions name the element by identifier; one left behind would
      // make the snapshot check refuse the whole edit.
      std::erase_if(s.view.placements, [&](const auto& p) { return p.element == e.element; });
      std::erase_if(s.relations, [&](const auto& r) { return r.from == e.element || r.to == e.element; });
      std::erase_if(s.decisions, [&](const auto& d) { return d.element == e.element; });
      // The view revision moves even if the element had no placement. A checkpoint still expecting
      // the earlier revision then gets Conflict, instead of submitting a layout from before the
      // removal.
      return bump(s.view.revision) ? kAccepted : kCapacity;
    }
    WorkCheck operator()(const edit::CreateArea& e) const {
      if (s.areas.size() >= kEnvironmentAreasMax) return kCapacity;
      s.areas.push_back({fresh.area, e.title});
      return kAccepted;
    }
    WorkCheck operator()(const edit::RenameArea& e) const {
      WorkArea* area = find_area(s, e.area);
      if (!area) return kNotFound;
      area->title = e.title;
      return kAccepted;
    }
    WorkCheck operator()(const edit::RemoveArea& e) const {
      if (!find_area(s, e.area)) return kNotFound;
      std::erase_if(s.areas, [&](const auto& a) { return a.id == e.area; });
      for (auto& element : s.elements) {
        // Elements outlive their area and merely become unassigned.
        if (element.area == e.area) element.area.reset();
      }
      // Unlike removing an element, this moves the view revision only when the view really held a
      // placement for the area.
      if (std::erase_if(s.view.areas, [&](const auto& p) { return p.area == e.area; }) > 0) {
        if (!bump(s.view.revision)) return kCapacity;
      }
      return kAccepted;
    }
    WorkCheck operator()(const edit::AssignArea& e) const {
      WorkEnvironmentElement* element = find_element(s, e.element);
      if (!element) return kNotFound;
      // The area is not looked up here; one that does not exist surfaces later as Invalid, not
      // NotFound.
      element->area = e.area;
      return kAccepted;
    }
    WorkCheck operator()(const edit::Relate& e) const {
      // Capacity is tested before duplicates, the reverse of Add: repeating a relation in a full
      // list answers Capacity.
      if (s.relations.size() >= kEnvironmentRelationsMax) return kCapacity;
      for (const auto& r : s.relations) {
        // Direction and kind both count, so A to B and B to A may coexist, as may two kinds
        // between the same pair.
        if (r.from == e.from && r.to == e.to && r.kind == e.relation) return kConflict;
      }
      // Missing ends are not noticed here; the snapshot check refuses them as Invalid.
      s.relations.push_back({fresh.relation, e.from, e.to, e.relation, origin::User{}});
      return kAccepted;
    }
    WorkCheck operator()(const edit::Unrelate& e) const {
      return std::erase_if(s.relations, [&](const auto& r) { return r.id == e.relation; }) > 0 ? kAccepted : kNotFound;
    }
    WorkCheck operator()(const edit::Decide& e) const {
      if (!find_element(s, e.element)) return kNotFound;
      // An element has at most one decision, so a second one overwrites the choice. Because this
      // precedes the capacity test, a choice can still be changed when the list is full.
      if (WorkDecision* decision = find_decision(s, e.element)) {
        decision->choice = e.choice;
        return kAccepted;
      }
      if (s.decisions.size() >= kEnvironmentDecisionsMax) return kCapacity;
      s.decisions.push_back({e.element, e.choice});
      return kAccepted;
    }
    WorkCheck operator()(const edit::Undecide& e) const {
      return std::erase_if(s.decisions, [&](const auto& d) { return d.element == e.element; }) > 0 ? kAccepted
                                                                                                   : kNotFound;
    }
    WorkCheck operator()(const edit::NameLink& e) const {
      WorkEnvironmentElement* element = find_element(s, e.element);
      // A missing element and an element that is not a link get the same NotFound. The title plays
      // no part in `same_thing`, so renaming cannot create a duplicate.
      auto* link = element ? std::get_if<reference::Link>(&element->reference) : nullptr;
      if (!link) return kNotFound;
      link->title = e.title;
      return kAccepted;
    }
  };
  // The visitor has no catch-all, so a new kind of edit does not compile until it gets a handler
  // here.
  return std::visit(Visitor{s, fresh}, edit);
}

// Checks that need only the edit itself, run before any snapshot is copied.
struct EditShape {
  WorkCheck operator()(const edit::Rename& e) const { return title_text(e.title); }
  WorkCheck operator()(const edit::CreateArea& e) const { return title_text(e.title); }
  WorkCheck operator()(const edit::RenameArea& e) const { return title_text(e.title); }
  WorkCheck operator()(const edit::NameLink& e) const { return title_text(e.title); }
  WorkCheck operator()(const edit::Decide& e) const { return title_text(e.choice); }
  WorkCheck operator()(const edit::Add& e) const { return reference_is_valid(e.reference); }
  // Refused here, so relating an element to itself is Invalid even when the relation list is full.
  WorkCheck operator()(const edit::Relate& e) const { return e.from == e.to ? kInvalid : kAccepted; }
  // Catches the edits without a check of their own; the exact overloads above win over it. A new
  // kind of edit lands here silently and is accepted until it gets its own overload.
  WorkCheck operator()(const auto&) const { return kAccepted; }
};

}  // namespace

// Reports the first problem found, so the order of the tests decides the answer: a card that is
// both repeated and out of range is DuplicateElement. Whether the placed elements and areas exist
// is not known here; `environment_snapshot_is_valid` checks that.
ViewFit check_work_object_geometry(const WorkEnvironmentView& view) {
  if (!coordinate_fits(view.x) || !coordinate_fits(view.y)) return ViewFit::Position;
  if (!side_fits(view.zoom_milli, kZoomMilliMin, kZoomMilliMax)) return ViewFit::Zoom;
  // Bounding the counts first also bounds the two sets built below.
  if (view.placements.size() > kEnvironmentElementsMax || view.areas.size() > kEnvironmentAreasMax) {
    return ViewFit::TooMany;
  }
  std::unordered_set<ids::WorkElementId> placed;
  for (const auto& p : view.placements) {
    if (!placed.insert(p.element).second) return ViewFit::DuplicateElement;
    if (!coordinate_fits(p.x) || !coordinate_fits(p.y)) return ViewFit::Position;
    if (!side_fits(p.width, kCardWidthMin, kCardSideMax) || !side_fits(p.height, kCardHeightMin, kCardSideMax)) {
      return ViewFit::ElementSize;
    }
    // Scheme 1 says nothing about how x and y are read, so such a card has no place on the canvas.
    if (p.revision != 0 && p.revision != 2 && p.revision != 3) return ViewFit::PlacementScheme;
  }
  std::unordered_set<ids::WorkAreaId> areas;
  for (const auto& p : view.areas) {
    if (!areas.insert(p.area).second) return ViewFit::DuplicateArea;
    if (!coordinate_fits(p.x) || !coordinate_fits(p.y)) return ViewFit::Position;
    if (!side_fits(p.width, kAreaWidthMin, kAreaSideMax) || !side_fits(p.height, kAreaHeightMin, kAreaSideMax)) {
      return ViewFit::AreaSize;
    }
  }
  return ViewFit::Fits;
}

WorkCheck environment_edit_is_valid(const WorkEnvironmentEdit& edit) {
  // Every refusal of an edit's shape is `Invalid`, whatever the text check underneath answered.
  return std::visit(EditShape{}, edit) ? kAccepted : kInvalid;
}

// Looks at the call alone, without the stored environment, so an accepted call can still be
// refused when it is applied.
WorkCheck environment_call_is_valid(const WorkEnvironmentCall& call) {
  struct Visitor {
    WorkCheck operator()(const call::Checkpoint& c) const {
      if (check_work_object_geometry(c.view) != ViewFit::Fits) return kInvalid;
      // The view carries a revision of its own, which must agree with the one the caller says it
      // expects.
      return c.view.revision == c.expected ? kAccepted : kConflict;
    }
    WorkCheck operator()(const call::Open&) const { return kAccepted; }
    WorkCheck operator()(const call::Read&) const { return kAccepted; }
    WorkCheck operator()(const call::List& c) const {
      return c.limit >= 1 && c.limit <= kEnvironmentListLimitMax ? kAccepted : kInvalid;
    }
    WorkCheck operator()(const call::Command& c) const {
      if (const auto* create = std::get_if<intent::Create>(&c.intent)) return title_text(create->title);
      // Anything but Create is taken to be Edit; `std::get` would throw on a third kind of intent.
      return environment_edit_is_valid(std::get<intent::Edit>(c.intent).edit);
    }
  };
  return std::visit(Visitor{}, call);
}

// The result has no elements, areas, relations or decisions, and both its revisions start at the
// default value.
std::expected<WorkEnvironmentSnapshot, WorkRefusal> new_work_environment(ids::WorkEnvironmentId id,
                                                                         core::ids::ProfileId profile,
                                                                         core::ids::SpaceId space,
                                                                         std::string_view title) {
  if (!title_text(title)) return std::unexpected(WorkRefusal::Invalid);
  WorkEnvironmentSnapshot s;
  s.version = kWorkEnvironmentVersion;
  s.id = id;
  s.profile = profile;
  s.space = space;
  s.title = std::string(title);
  s.lifecycle = WorkLifecycle::Active;
  s.revision = WorkRevision{};
  s.view = neutral_work_environment_view();
  return s;
}

std::expected<WorkEnvironmentSnapshot, WorkRefusal> apply_environment_edit(const WorkEnvironmentSnapshot& snapshot,
                                                                           const WorkEnvironmentEdit& edit,
                                                                           ids::WorkElementId new_element,
                                                                           ids::WorkAreaId new_area,
                                                                           ids::WorkRelationId new_relation) {
  if (const WorkCheck c = environment_edit_is_valid(edit); !c) return std::unexpected(c.refusal());
  // An archived environment is read-only until it is made active again.
  if (snapshot.lifecycle == WorkLifecycle::Archived && !std::holds_alternative<edit::SetLifecycle>(edit)) {
    return std::unexpected(WorkRefusal::Conflict);
  }
  WorkEnvironmentSnapshot changed = snapshot;
  if (const WorkCheck c = change(changed, edit, {new_element, new_area, new_relation}); !c) return std::unexpected(c.refusal());
  // Every accepted edit counts, even one that writes the value already there, such as renaming to
  // the current title.
  if (!bump(changed.revision)) return std::unexpected(WorkRefusal::Capacity);
  // Catches what the handlers let through: unknown areas, missing relation ends, and supplied
  // identifiers that are already taken.
  if (const WorkCheck c = environment_snapshot_is_valid(changed); !c) return std::unexpected(c.refusal());
  return changed;
}

// The rules shared by edits, checkpoints, writing and reading; a rule tightened here also makes
// stored environments that break it unreadable. Every refusal is Invalid. The order matters, since
// areas must be collected before elements refer to them, and elements before relations, decisions
// and placements do.
WorkCheck environment_snapshot_is_valid(const WorkEnvironmentSnapshot& s) {
  if (!title_text(s.title) || s.version != kWorkEnvironmentVersion) return kInvalid;
  // Lists exactly at their limit pass. Testing sizes first keeps the sets below bounded.
  if (s.elements.size() > kEnvironmentElementsMax || s.areas.size() > kEnvironmentAreasMax ||
      s.relations.size() > kEnvironmentRelationsMax || s.decisions.size() > kEnvironmentDecisionsMax) {
    return kInvalid;
  }
  std::unordered_set<ids::WorkAreaId> areas(s.areas.size());
  for (const auto& area : s.areas) {
    if (!title_text(area.title) || !areas.insert(area.id).second) return kInvalid;
  }
  std::unordered_set<ids::WorkElementId> elements(s.elements.size());
  std::unordered_set<std::string> things(s.elements.size());
  for (const auto& element : s.elements) {
    if (!elements.insert(element.id).second) return kInvalid;
    if (element.area && !areas.contains(*element.area)) return kInvalid;
    // Two links with one address are refused even if their titles and element identifiers differ.
    if (!things.insert(thing_key(element.reference)).second) return kInvalid;
  }
  std::unordered_set<ids::WorkRelationId> relation_ids(s.relations.size());
  std::unordered_set<RelationLink, RelationLinkHash> links(s.relations.size());
  for (const auto& r : s.relations) {
    if (!relation_ids.insert(r.id).second) return kInvalid;
    if (r.from == r.to || !elements.contains(r.from) || !elements.contains(r.to)) return kInvalid;
    if (!links.insert({r.from, r.to, r.kind}).second) return kInvalid;
  }
  std::unordered_set<ids::WorkElementId> decided(s.decisions.size());
  for (const auto& d : s.decisions) {
    if (!title_text(d.choice) || !elements.contains(d.element) || !decided.insert(d.element).second) {
      return kInvalid;
    }
  }
  // Repeated placements are already refused by the geometry check, so the loops below test only
  // that each one names something that exists. An element without a placement is fine.
  if (check_work_object_geometry(s.view) != ViewFit::Fits) return kInvalid;
  for (const auto& p : s.view.placements) {
    if (!elements.contains(p.element)) return kInvalid;
  }
  for (const auto& p : s.view.areas) {
    if (!areas.contains(p.area)) return kInvalid;
  }
  return kAccepted;
}

// Serves both as the view of a new environment and as the filler in a stored body.
WorkEnvironmentView neutral_work_environment_view() {
  return WorkEnvironmentView{WorkRevision{}, 0, 0, kDefaultZoomMilli, {}, {}};
}

namespace {
// Every stored text starts with room for a small record and grows from there.
constexpr std::size_t kStoredTextReserve = 128;

// The digests are taken over this text as well, so a change in how a value is written also changes
// its digest.
template <class T>
std::string stored_text(const T& value) {
  std::string out;
  out.reserve(kStoredTextReserve);
  json::append(out, value);
  return out;
}
}  // namespace

std::expected<WorkEnvironmentTexts, WorkRefusal> write_work_environment_texts(const WorkEnvironmentSnapshot& snapshot) {
  // Checked before writing, because `read_stored_work_environment` applies the same rules and size
  // limits and would refuse the row later.
  if (!environment_snapshot_is_valid(snapshot)) return std::unexpected(WorkRefusal::Invalid);
  WorkEnvironmentTexts texts;
  texts.view = stored_text(snapshot.view);
  if (texts.view.size() > kViewJsonMaxBytes) return std::unexpected(WorkRefusal::Capacity);
  // Written from a copy without the geometry, so the body's bytes never depend on the view.
  WorkEnvironmentSnapshot content = snapshot;
  content.view = neutral_work_environment_view();
  texts.body = stored_text(content);
  if (texts.body.size() > kEnvironmentContentJsonMaxBytes) return std::unexpected(WorkRefusal::Capacity);
  return texts;
}

std::expected<WorkEnvironmentSnapshot, StoredEnvironmentFault> read_stored_work_environment(
    const StoredWorkEnvironment& row, const core::ids::ProfileId& profile) {
  // Sizes are tested before parsing, so an oversized row costs no JSON work.
  if (row.body.size() > kEnvironmentContentJsonMaxBytes || row.view.size() > kViewJsonMaxBytes) {
    return std::unexpected(StoredEnvironmentFault::TooLarge);
  }
  auto snapshot = json::read<WorkEnvironmentSnapshot>(row.body, json::persisted);
  auto view = json::read<WorkEnvironmentView>(row.view, json::persisted);
  if (!snapshot || !view) return std::unexpected(StoredEnvironmentFault::Unreadable);
  // Replaces whatever view the body held. This must precede the validity check, which compares the
  // placements with the body's elements.
  snapshot->view = std::move(*view);
  if (!environment_snapshot_is_valid(*snapshot)) return std::unexpected(StoredEnvironmentFault::Refused);
  // The row repeats identifiers and revisions that are also inside the texts; any disagreement
  // refuses the load. The profile comes from the caller, so another profile's environment ends
  // here too.
  if (snapshot->id != row.id || snapshot->profile != profile || snapshot->space != row.space ||
      snapshot->revision.value() != row.revision || snapshot->view.revision.value() != row.view_revision) {
    return std::unexpected(StoredEnvironmentFault::Mismatch);
  }
  return std::move(*snapshot);
}

std::expected<Sha256Digest, WorkRefusal> work_environment_command_digest(const WorkEnvironmentIntent& intent) {
  const std::string text = stored_text(intent);
  if (text.size() > kEnvironmentContentJsonMaxBytes) return std::unexpected(WorkRefusal::Capacity);
  return sha256_digest(text);
}

std::expected<Sha256Digest, WorkRefusal> work_environment_checkpoint_digest(WorkRevision expected,
                                                                            const WorkEnvironmentView& view) {
  const std::string text = stored_text(view);
  // `expected` is only tested for having a successor; it is not itself part of the digested text.
  if (text.size() > kViewJsonMaxBytes || !expected.next()) return std::unexpected(WorkRefusal::Capacity);
  return sha256_digest(text);
}

CheckpointReplay answer_from_checkpoint_receipt(const WorkCheckpointReceipt& receipt, const Sha256Digest& digest,
                                                WorkRevision expected, WorkRevision current_view_revision) {
  // The digest is compared first, so a different view is OtherView whatever the revisions say.
  if (receipt.digest != digest) return CheckpointReplay::OtherView;
  const auto applied = expected.next();
  // A recorded checkpoint must have moved the view past `expected`. If 4 is expected and 5 follows
  // it, the receipt must name 5 and the current revision must be above 4: 9 is a Replay, while 4
  // is Damaged because the recorded step never reached the view.
  if (!applied || receipt.applied_revision != applied->value() || current_view_revision <= expected) {
    return CheckpointReplay::Damaged;
  }
  return CheckpointReplay::Replay;
}

std::expected<WorkEnvironmentSnapshot, WorkRefusal> apply_environment_checkpoint(const WorkEnvironmentSnapshot& snapshot,
                                                                                 WorkRevision expected,
                                                                                 const WorkEnvironmentView& view) {
  const auto applied = expected.next();
  if (!applied) return std::unexpected(WorkRefusal::Capacity);
  // A view revision other than the expected one means the layout changed in between, so the
  // checkpoint is refused instead of overwriting it.
  if (snapshot.lifecycle == WorkLifecycle::Archived || snapshot.view.revision != expected) {
    return std::unexpected(WorkRefusal::Conflict);
  }
  WorkEnvironmentSnapshot changed = snapshot;
  changed.view = view;
  // The revision that came with the view is overwritten by the successor of `expected`. The
  // environment's own revision stays as it was, since only the layout changed.
  changed.view.revision = *applied;
  // The full check is needed because the new view may place elements or areas this environment
  // does not have.
  if (!environment_snapshot_is_valid(changed)) return std::unexpected(WorkRefusal::Invalid);
  return changed;
}

}  // namespace nomvel::core::work::environment
